/*
 * Runs the import queries of TDBWorkerThread against a real test database and checks both their
 * results and the rows they leave. The suite creates one database from schema.sql, and each test
 * gets a new worker on it. Rows therefore outlive the test that wrote them, so tests compare
 * counts before and after a call or look only at names and ids of their own. Setup and outside
 * changes go through db->Exec, the calls under test through the worker, and QueryToJSON reads the
 * outcome back.
 */
#include <gtest/gtest.h>

#include "rest/threadsync.h"
#include "tests/rest/workersettings.h"

namespace vesmer::rest {
namespace {

using json = nlohmann::ordered_json;

// The static database must exist before SetUp builds a worker from its settings. GoogleTest
// destroys the fixture object, and the worker with it, after each test, so no worker is left when
// TearDownTestSuite deletes the database.
class ImportQueries : public testing::Test {
 protected:
  static void SetUpTestSuite() { db = new test::TestDatabase({"schema.sql"}, "importq"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    worker = std::make_unique<TDBWorkerThread>(nullptr, test::WorkerSettings(*db));
  }
  // COUNT(*) is a BIGINT, which rows carry as text.
  int64_t Count(const std::string& sql) { return std::stoll(worker->QueryToJSON(sql)[0]["N"].get<std::string>()); }
  static test::TestDatabase* db;
  std::unique_ptr<TDBWorkerThread> worker;
};
test::TestDatabase* ImportQueries::db = nullptr;

TEST_F(ImportQueries, ConfigurationText) {
  db->Exec("INSERT INTO S_BLOCKYAML (ID, NAME, BLOCK_CONTENT) VALUES (501, 'a', 'import_type: invoice');"
           "INSERT INTO S_BLOCKYAML (ID, NAME) VALUES (502, 'empty');");
  // A missing row and a NULL content both give an empty string, so a caller cannot tell them
  // apart; an id that is not a number surfaces as a database error instead.
  EXPECT_EQ(worker->GetImportConfig("501"), "import_type: invoice");
  EXPECT_EQ(worker->GetImportConfig("502"), "") << "NULL content";
  EXPECT_EQ(worker->GetImportConfig("9999"), "");
  EXPECT_THROW(worker->GetImportConfig("abc"), fb::TFbError);
}

TEST_F(ImportQueries, HeadersTakeColumnsFromTheTable) {
  int64_t before = Count("SELECT COUNT(*) AS N FROM INC_DELIVERY");
  EXPECT_EQ(worker->InsertDeliveryHeader(json::object()), 0);
  EXPECT_EQ(worker->InsertDeliveryHeader(std::nullopt), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM INC_DELIVERY"), before) << "an empty header writes nothing";
  // The lower-case member reaches DOC_NUM, so column names match regardless of case.
  int32_t id = worker->InsertDeliveryHeader(json{{"doc_num", "ПН-77"}});
  EXPECT_GT(id, 0);
  EXPECT_EQ(worker->QueryToJSON("SELECT DOC_NUM FROM INC_DELIVERY WHERE ID = :ID", json{{"ID", id}})[0]["DOC_NUM"],
            "ПН-77");
  EXPECT_THROW(worker->InsertDeliveryHeader(json{{"NOT_A_COLUMN", 1}}), TFieldError);
  // A member name is checked as a whole against the columns, so one with SQL in it fails just like
  // an unknown name.
  EXPECT_THROW(worker->InsertPriceHeader(json{{"NAME) VALUES (1); --", 1}}), TFieldError);
  EXPECT_GT(worker->InsertPriceHeader(json{{"DOC_NUM", "P-1"}}), 0);
}

TEST_F(ImportQueries, GoodsItems) {
  EXPECT_EQ(worker->CreateItem(""), 0);
  int32_t id = worker->CreateItem("Сир твердий");
  EXPECT_GT(id, 0);
  db->Exec("UPDATE R_TOVAR SET EAN13 = 4820000001234, ARTICLE = 'ART-9' WHERE ID = " + std::to_string(id) + ";");
  // Empty arguments do not narrow the search: the bar code finds the item alone here, and the
  // article does so in the next call.
  EXPECT_EQ(worker->FindItem("4820000001234", "", "", 0), id) << "found by the bar code alone";
  EXPECT_EQ(worker->FindItem("", "", "ART-9", 0), id);
  EXPECT_EQ(worker->FindItem("48-20", "", "", 0), 0) << "a bar code that is no number is sent as 0";
  EXPECT_EQ(worker->FindItem("", "nothing like it", "", 0), 0);
  int32_t set = worker->SetItem(0, "Новий товар", "", "", "NEW-1", "", 0, 1);
  EXPECT_GT(set, 0);
  // Only the third argument differs from the first call, and the same id comes back.
  EXPECT_EQ(worker->SetItem(0, "Новий товар", "Друга назва", "", "NEW-1", "", 0, 1), set) << "found, not made again";
}

TEST_F(ImportQueries, GroupPaths) {
  EXPECT_EQ(worker->ResolveGroupPath({}, 0), 0);
  // Blank parts are skipped and the others trimmed, so this path means Food, then Dairy. The id
  // returned is that of the last group, as the equal result for the plain path below confirms.
  int32_t dairy = worker->ResolveGroupPath({"Food", "  ", " Dairy "}, 0);
  ASSERT_GT(dairy, 0);
  int64_t groups = Count("SELECT COUNT(*) AS N FROM R_GROUPS");
  EXPECT_EQ(worker->ResolveGroupPath({"Food", "Dairy"}, 0), dairy);
  EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM R_GROUPS"), groups) << "an existing path writes nothing";
  int32_t cheese = worker->ResolveGroupPath({"Food", "Dairy", "Cheese"}, 0);
  // Only Cheese is new here; its PARENT shows that it was hung under the existing Dairy group.
  EXPECT_EQ(worker->QueryToJSON("SELECT PARENT FROM R_GROUPS WHERE ID = :ID", json{{"ID", cheese}})[0]["PARENT"], dairy);
  db->Exec("UPDATE R_GROUPS SET DELETED = 1 WHERE ID = " + std::to_string(cheese) + ";");
  EXPECT_NE(worker->ResolveGroupPath({"Food", "Dairy", "Cheese"}, 0), cheese) << "a deleted group is made anew";
}

TEST_F(ImportQueries, Tags) {
  int32_t item = worker->CreateItem("Tagged");
  EXPECT_FALSE(worker->SetItemTag(item, "no such tag", "x"));
  EXPECT_FALSE(worker->SetItemTag(0, "Brand", "x"));
  db->Exec("INSERT INTO TAG_NAMES (NAME) VALUES ('Brand');");
  EXPECT_TRUE(worker->SetItemTag(item, "Brand", "Галичина"));
  // Setting the same tag again replaces the item's value, so the query below must find one link,
  // holding the later text.
  EXPECT_TRUE(worker->SetItemTag(item, "Brand", "Яготинське"));
  auto links = worker->QueryToJSON(
      "SELECT V.TAG_VALUE FROM CR_TOVAR_TAGS C JOIN TAG_VALUES V ON V.ID = C.TAG_VALUE WHERE C.TOVAR_ID = :ID",
      json{{"ID", item}});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["TAG_VALUE"], "Яготинське");
  // Going back to the first value must link the TAG_VALUES row made earlier, not add a second one
  // with the same text.
  EXPECT_TRUE(worker->SetItemTag(item, "Brand", "Галичина"));
  EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM TAG_VALUES WHERE TAG_VALUE = 'Галичина'"), 1) << "values are reused";
}

TEST_F(ImportQueries, LinesThroughTheViewAndTheTable) {
  int32_t doc = worker->InsertDeliveryHeader(json{{"DOC_NUM", "L-1"}});
  // Numbers may come as text, here even with a decimal comma, as well as JSON numbers like those
  // in the price line below.
  EXPECT_TRUE(worker->InsertDeliveryLine(json{{"DELIVERY_ID", std::to_string(doc)}, {"NAME", "Line"}, {"QUANT", "2"}, {"PRICE", "10,5"}}));
  EXPECT_THROW(worker->InsertDeliveryLine(json{{"NOPE", "1"}}), TFieldError) << "the view's own column list decides";
  int32_t price = worker->InsertPriceHeader(json{{"DOC_NUM", "P-2"}});
  EXPECT_TRUE(worker->InsertPriceLine(json{{"PRICE_ID", price}, {"NAME", "Line"}, {"PRICE", 12.5}}));
  auto lines = worker->GetPricelist(price);
  EXPECT_NE(lines.find("\"PRICE\" : 12.5"), std::string::npos) << lines;
}

TEST_F(ImportQueries, NumbersReachALineAsReadOrTheLineIsRefusedNamingTheField) {
  int32_t price = worker->InsertPriceHeader(json{{"DOC_NUM", "P-3"}});
  auto lines = [&] {
    return Count("SELECT COUNT(*) AS N FROM INC_PRICEBODY WHERE PRICE_ID = " + std::to_string(price));
  };
  auto stored = [&](const char* name) {
    // The cast to text shows the stored decimal exactly; as a double, 92233720368547758.07 would
    // lose its last digits.
    return worker->QueryToJSON("SELECT CAST(PRICE AS VARCHAR(40)) AS P FROM INC_PRICEBODY WHERE NAME = :N",
                               json{{"N", name}})[0]["P"].get<std::string>();
  };
  // Texts in number form, as the import reads cells, are stored as that number.
  EXPECT_TRUE(worker->InsertPriceLine(json{{"PRICE_ID", price}, {"NAME", "a"}, {"PRICE", "1e3"}}));
  EXPECT_EQ(stored("a"), "1000.00");
  // The largest value the column takes: with two decimals it is 9223372036854775807 hundredths,
  // the top of a signed 64-bit integer. The blanks around it are ignored.
  EXPECT_TRUE(worker->InsertPriceLine(json{{"PRICE_ID", price}, {"NAME", "b"}, {"PRICE", " 92233720368547758.07 "}}));
  EXPECT_EQ(stored("b"), "92233720368547758.07");
  // Those the column would store as another number are refused before the
  // statement: more decimals than it keeps, past its range.
  for (const char* text : {"12.345", "92233720368547758.08", "1e17", "-9.3e18"}) {
    SCOPED_TRACE(text);
    try {
      worker->InsertPriceLine(json{{"PRICE_ID", price}, {"NAME", "c"}, {"price", text}});
      // ADD_FAILURE records the miss without leaving the loop, so the remaining texts are still
      // tried.
      ADD_FAILURE() << "not refused";
    } catch (const TValueError& e) {
      EXPECT_EQ(e.Field(), "price") << "named as the line names it";
      EXPECT_EQ(std::string(e.what()).rfind("Field price: \"", 0), 0u) << e.what();
    }
  }
  // Only lines a and b exist, so none of the refused texts left a row behind.
  EXPECT_EQ(lines(), 2);
  // A bar code too large for 64 bits is refused, never sent as 0 (which
  // would find or create an item with no bar code).
  EXPECT_THROW(worker->FindItem("99999999999999999999", "x", "", 0), TValueError);
  // This bar code is one below the smallest signed 64-bit value. Unlike "48-20" in GoodsItems,
  // which becomes 0, a number out of range throws, and no item named x may remain.
  EXPECT_THROW(worker->SetItem(0, "x", "", "", "", "-9223372036854775809", 0, 1), TValueError);
  EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM R_TOVAR WHERE NAME = 'x'"), 0);
  // A header value the column cannot hold is refused naming the field, before any insert.
  int64_t headers = Count("SELECT COUNT(*) AS N FROM INC_DELIVERY");
  EXPECT_THROW(worker->InsertDeliveryHeader(json{{"DOC_NUM", "H"}, {"rate", 1e15}}), TValueError);
  EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM INC_DELIVERY"), headers);
}

}  // namespace
}  // namespace vesmer::rest
