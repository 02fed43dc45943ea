// Numbers sent to the reference books through the running vesrest program:
// every integer kind of the books' columns (SMALLINT, INTEGER, BIGINT, and
// NUMERIC stored in each of them) at its limits, one past them, in exponent
// form and as JSON texts. What is stored is read back from the database
// after every accepted and every refused value: a value is stored as the
// number sent, or refused with 400 naming the field and nothing changes.

#include <gtest/gtest.h>

#include "tests/rest/e2e/vesrest_harness.h"

namespace vesmer::test {
namespace {

using json = nlohmann::ordered_json;

// Writes numbers into four reference books over HTTP and compares the replies with what the
// database then holds. A table of cases pairs each JSON value with the text its column should show
// afterwards, or with null for a refusal, and one loop runs them all against a single prepared row
// per book. The database is shared by the suite and the row keeps its last accepted value, so each
// case reads the column before and after its own request. A service process runs for each test,
// and its log is searched for handler errors once it has stopped.
class VesrestNumbers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    db = new TestDatabase({"schema.sql"}, "e2e-numbers");
    // The PUT requests and Where() rely on this ID, 7001, being present in all four tables.
    db->Exec(
        "INSERT INTO R_TOVAR (ID, NAME, EAN13) VALUES (7001, 'n', 1);"
        "INSERT INTO R_WORKERS (ID, LOGIN, PASS, RIGHTS) VALUES (7001, 'w', 'p', 0);"
        "INSERT INTO R_CONTRAGENTS (ID, NAME, ALIAS, CTYPE) VALUES (7001, 'c', 'c', 0);"
        "INSERT INTO R_GROUPS (ID, NAME, PARENT) VALUES (7001, 'g', 0);");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    ASSERT_NO_THROW(service.Start(VesrestSettings::For(*db)));
    // Requests wait until the column lists are loaded, as the refusals tested here quote the range
    // and decimals of the column.
    ASSERT_TRUE(service.WaitForLog("Table schemas loaded")) << service.Diagnostics();
  }
  void TearDown() override {
    // Stopped before the log is searched, so that lines written during the shutdown are included.
    auto exit = service.Stop(SIGTERM);
    ASSERT_TRUE(exit.has_value()) << "vesrest did not stop\n" << service.Diagnostics();
    // A refused value is the client's fault, never a handler's failure.
    EXPECT_EQ(service.LogText().find("Handler error"), std::string::npos) << service.LogText();
  }

  static TestDatabase* db;
  VesrestProcess service;
};
TestDatabase* VesrestNumbers::db = nullptr;

struct TBook {
  const char* Path;
  const char* Table;
  // Pasted between "{" and a comma, so it must hold at least one complete member, without braces
  // or a trailing comma: {"NAME":"x","TOVAR_TYPE":32768}. With nullptr the creation check is
  // skipped and refusals are tested by PUT alone.
  const char* CreateBody;  // members a new row needs besides the column under test ("" when none)
};
const TBook kGoods{"goods", "R_TOVAR", R"("NAME":"x")"};
const TBook kWorkers{"workers", "R_WORKERS", nullptr};
const TBook kContragents{"contragents", "R_CONTRAGENTS", nullptr};
const TBook kCategories{"categories", "R_GROUPS", R"("NAME":"x")"};

struct TCase {
  const TBook* Book;
  const char* Column;
  // Goes into the body unquoted, so a JSON text carries its own quotes: 32767 is sent as a number,
  // "32767" in a raw string as a text.
  const char* Value;   // the JSON value as sent
  // Compared as text, so the column's decimals count: 327 sent to a column with two decimals reads
  // back as 327.00.
  const char* Stored;  // what the column then holds; nullptr: refused
};

std::vector<TCase> Cases() {
  return {
      // SMALLINT
      {&kGoods, "TOVAR_TYPE", "32767", "32767"},
      {&kGoods, "TOVAR_TYPE", "32768", nullptr},
      {&kGoods, "TOVAR_TYPE", "-32768", "-32768"},
      {&kGoods, "TOVAR_TYPE", "-32769", nullptr},
      {&kGoods, "TOVAR_TYPE", "3.2767e4", "32767"},
      {&kGoods, "TOVAR_TYPE", "3.2768e4", nullptr},
      {&kGoods, "TOVAR_TYPE", "-3.2769E+4", nullptr},
      {&kGoods, "TOVAR_TYPE", R"("32767")", "32767"},
      {&kGoods, "TOVAR_TYPE", R"("32768")", nullptr},
      {&kGoods, "TOVAR_TYPE", R"(" -32769 ")", nullptr},
      {&kGoods, "TOVAR_TYPE", R"("3.2768e4")", nullptr},
      {&kGoods, "TOVAR_TYPE", "1.5", nullptr},
      {&kGoods, "TOVAR_TYPE", R"("1.5")", nullptr},
      {&kGoods, "TOVAR_TYPE", "2.0", "2"},
      {&kGoods, "TOVAR_TYPE", "-0", "0"},
      {&kGoods, "TOVAR_TYPE", "-0.0", "0"},
      {&kCategories, "SORT_ORDER", "32767", "32767"},
      {&kCategories, "SORT_ORDER", "32768", nullptr},
      // INTEGER
      {&kWorkers, "RIGHTS", "2147483647", "2147483647"},
      {&kWorkers, "RIGHTS", "2147483648", nullptr},
      {&kWorkers, "RIGHTS", "-2147483648", "-2147483648"},
      {&kWorkers, "RIGHTS", "-2147483649", nullptr},
      {&kWorkers, "RIGHTS", "2.147483647e9", "2147483647"},
      {&kWorkers, "RIGHTS", "2.147483648e9", nullptr},
      {&kWorkers, "RIGHTS", R"("2147483647")", "2147483647"},
      {&kWorkers, "RIGHTS", R"("2147483648")", nullptr},
      {&kWorkers, "RIGHTS", R"("-2147483649")", nullptr},
      {&kWorkers, "RIGHTS", "4294967296", nullptr},
      {&kWorkers, "RIGHTS", "0.5", nullptr},
      // BIGINT
      {&kGoods, "EAN13", "9223372036854775807", "9223372036854775807"},
      {&kGoods, "EAN13", "9223372036854775808", nullptr},
      {&kGoods, "EAN13", "-9223372036854775808", "-9223372036854775808"},
      {&kGoods, "EAN13", "-9223372036854775809", nullptr},
      {&kGoods, "EAN13", "18446744073709551615", nullptr},
      {&kGoods, "EAN13", "18446744073709551616", nullptr},
      {&kGoods, "EAN13", "9.2e18", "9200000000000000000"},
      {&kGoods, "EAN13", "9.3e18", nullptr},
      {&kGoods, "EAN13", "-9.3e18", nullptr},
      {&kGoods, "EAN13", "9.223372036854775807e18", nullptr},  // the double is 2^63
      {&kGoods, "EAN13", "9007199254740993.0", nullptr},      // the double is 2^53
      {&kGoods, "EAN13", "4820000000017.0", "4820000000017"},
      {&kGoods, "EAN13", R"("9223372036854775807")", "9223372036854775807"},
      {&kGoods, "EAN13", R"("9223372036854775808")", nullptr},
      {&kGoods, "EAN13", R"("-9223372036854775809")", nullptr},
      {&kGoods, "EAN13", R"("9.2e18")", "9200000000000000000"},
      {&kGoods, "EAN13", R"("9.3e18")", nullptr},
      // NUMERIC(4,2), stored as SMALLINT
      {&kCategories, "MARKUP", "327.67", "327.67"},
      {&kCategories, "MARKUP", "327.68", nullptr},
      {&kCategories, "MARKUP", "-327.68", "-327.68"},
      {&kCategories, "MARKUP", "-327.69", nullptr},
      {&kCategories, "MARKUP", "3.2767e2", "327.67"},
      {&kCategories, "MARKUP", "3.2768E2", nullptr},
      {&kCategories, "MARKUP", "327", "327.00"},
      {&kCategories, "MARKUP", "328", nullptr},
      {&kCategories, "MARKUP", R"("327.67")", "327.67"},
      {&kCategories, "MARKUP", R"("327.68")", nullptr},
      {&kCategories, "MARKUP", "1.005", nullptr},
      {&kCategories, "MARKUP", R"("1.005")", nullptr},
      {&kCategories, "MARKUP", "0.1", "0.10"},
      {&kCategories, "MARKUP", R"("12.50")", "12.50"},
      // NUMERIC(5,2), stored as INTEGER
      {&kContragents, "DISCOUNT", "21474836.47", "21474836.47"},
      {&kContragents, "DISCOUNT", "21474836.48", nullptr},
      {&kContragents, "DISCOUNT", "-21474836.48", "-21474836.48"},
      {&kContragents, "DISCOUNT", "-21474836.49", nullptr},
      {&kContragents, "DISCOUNT", "2.147483647e7", "21474836.47"},
      {&kContragents, "DISCOUNT", "2.147483648e7", nullptr},
      {&kContragents, "DISCOUNT", R"("21474836.48")", nullptr},
      {&kContragents, "DISCOUNT", "2.555", nullptr},
      // NUMERIC(15,2), stored as BIGINT
      {&kGoods, "PRICE_OUT", "92233720368547758", "92233720368547758.00"},
      {&kGoods, "PRICE_OUT", "92233720368547759", nullptr},
      {&kGoods, "PRICE_OUT", "-92233720368547758", "-92233720368547758.00"},
      {&kGoods, "PRICE_OUT", "-92233720368547759", nullptr},
      {&kGoods, "PRICE_OUT", R"("92233720368547758.07")", "92233720368547758.07"},
      {&kGoods, "PRICE_OUT", R"("92233720368547758.08")", nullptr},
      {&kGoods, "PRICE_OUT", R"("-92233720368547758.08")", "-92233720368547758.08"},
      {&kGoods, "PRICE_OUT", R"("-92233720368547758.09")", nullptr},
      {&kGoods, "PRICE_OUT", "92233720368547758.07", nullptr},  // more digits than a double carries
      {&kGoods, "PRICE_OUT", "9.2e16", "92000000000000000.00"},
      {&kGoods, "PRICE_OUT", "9.3e16", nullptr},
      {&kGoods, "PRICE_OUT", "1e-2", "0.01"},
      {&kGoods, "PRICE_OUT", "1e-3", nullptr},
      {&kGoods, "PRICE_OUT", "19.99", "19.99"},
      {&kGoods, "PRICE_OUT", "0.30000000000000004", nullptr},
      // floating-point columns keep their own precision, within their range
      {&kGoods, "WEIGHT", "1e300", nullptr},
      {&kGoods, "WEIGHT", R"("1e39")", nullptr},
      {&kGoods, "WEIGHT", "0.5", "0.5"},
      {&kGoods, "MIN_REST", "1e300", "1e+300"},
  };
}

// Begins with a space because callers put "SELECT " and a column in front: SELECT EAN13 FROM
// R_TOVAR WHERE ID = 7001.
std::string Where(const TCase& c) { return std::string(" FROM ") + c.Book->Table + " WHERE ID = 7001"; }

TEST_F(VesrestNumbers, EveryIntegerKindIsStoredAsSentOrRefusedNamingTheField) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(std::string(c.Book->Path) + " " + c.Column + " = " + c.Value);
    const std::string column = c.Column;
    // Read anew for each case, since earlier cases change the same row: after 32767 is accepted,
    // the refused 32768 must leave 32767 there.
    const auto before = QueryValue(*db, "SELECT " + column + Where(c));
    const std::string path = std::string("/api/references/") + c.Book->Path;
    // The body is joined as text because building it with the JSON library could rewrite the
    // number: 3.2768e4 would go out as 32768.0, and the exponent form would go untested.
    HttpReply r = service.Request("PUT", path + "/7001", "{\"" + column + "\":" + c.Value + "}");
    const auto after = QueryValue(*db, "SELECT " + column + Where(c));
    if (c.Stored != nullptr) {
      EXPECT_EQ(r.Status, 200) << r.Body;
      // A missing row gives an empty optional, which is unequal to the expected text and so fails
      // as well.
      EXPECT_EQ(after, std::optional<std::string>(c.Stored));
      continue;
    }
    EXPECT_EQ(r.Status, 400) << r.Body;
    // With exceptions off, a body that isn't JSON gives a discarded value, which is no object, so
    // the next check fails and prints the body.
    json body = json::parse(r.Body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error")) << r.Body;
    // Only the start is compared, as the reason after it differs by case. The colon makes sure the
    // whole field name matched.
    EXPECT_EQ(body["error"].get<std::string>().rfind("Field " + column + ": ", 0), 0u) << r.Body;
    EXPECT_EQ(after, before) << "a refused value changed the row";
    // A new row with the value is refused the same way, and none is added.
    if (c.Book->CreateBody != nullptr) {
      // Counts the whole table, because a row added by mistake would have an ID not known here.
      const std::string count = std::string("SELECT COUNT(*) FROM ") + c.Book->Table;
      const auto rows = QueryValue(*db, count);
      r = service.Request("POST", path, std::string("{") + c.Book->CreateBody + ",\"" + column + "\":" + c.Value + "}");
      EXPECT_EQ(r.Status, 400) << r.Body;
      EXPECT_EQ(QueryValue(*db, count), rows) << "a refused value added a row";
    }
  }
}

TEST_F(VesrestNumbers, TheFieldIsNamedAsSentAndTheMessageSaysWhy) {
  HttpReply r = service.Request("PUT", "/api/references/goods/7001", R"({"ean13":9223372036854775808})");
  EXPECT_EQ(r.Status, 400);
  // The second literal needs the x delimiter: its text contains )" which would end a plain raw
  // string early.
  EXPECT_EQ(r.Body, R"({"error":"Field ean13: 9223372036854775808 is outside the range of its column )"
                    R"x((whole numbers from -9223372036854775808 to 9223372036854775807)"})x");
  // 1.005 lies within the range, but times 100 it is 100.5, which is not whole, so the message
  // speaks of decimals.
  r = service.Request("PUT", "/api/references/categories/7001", R"({"Markup":1.005})");
  EXPECT_EQ(r.Body, R"({"error":"Field Markup: 1.005 has more decimals than its column keeps )"
                    R"x((numbers with at most 2 decimals from -327.68 to 327.67)"})x");
  // The value was sent as a text, so the message shows it in quotes, escaped inside the JSON
  // reply.
  r = service.Request("PUT", "/api/references/goods/7001", R"({"TOVAR_TYPE":"1.5"})");
  EXPECT_EQ(r.Body, R"({"error":"Field TOVAR_TYPE: \"1.5\" is not a whole number, as its column needs )"
                    R"x((whole numbers from -32768 to 32767)"})x");
  // Texts that hold no number go to the database as before, which judges them.
  r = service.Request("PUT", "/api/references/goods/7001", R"({"ARTICLE":12345678901234567890})");
  // The number is past the signed 64-bit range, which would refuse it for EAN13; a text column has
  // no such limit and keeps all 20 digits.
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(QueryValue(*db, "SELECT ARTICLE FROM R_TOVAR WHERE ID = 7001"), "12345678901234567890");
  // The same number is refused for PRICE_OUT because of its decimals. Here all 17 must survive,
  // not a rounded 0.3.
  r = service.Request("PUT", "/api/references/goods/7001", R"({"ARTICLE":0.30000000000000004})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(QueryValue(*db, "SELECT ARTICLE FROM R_TOVAR WHERE ID = 7001"), "0.30000000000000004")
      << "a number for a text column is stored as its JSON text";
}

}  // namespace
}  // namespace vesmer::test
