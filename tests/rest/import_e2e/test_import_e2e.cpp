// Imports on the real database: a CSV invoice through the view, an xlsx price
// list with group levels and tags.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "rest/importworker.h"
#include "tests/support/tempdir.h"
#include "tests/rest/workersettings.h"
#include "tests/support/tcprelay.h"

namespace vesmer::rest {
namespace {

using json = nlohmann::ordered_json;

// The suite shares one database, and rows a test writes stay for the tests after it. That is why
// each import here has its own DOC_NUM and the document queries filter by it; a new test needs a
// number not yet taken. The worker and the job store belong to the fixture object, which gtest
// builds anew for each test.
class ImportOnDatabase : public testing::Test {
 protected:
  static void SetUpTestSuite() { db = new test::TestDatabase({"schema.sql"}, "import-e2e"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    worker = std::make_unique<TDBWorkerThread>(nullptr, test::WorkerSettings(*db));
  }
  // Stores the configuration, runs the import to its end, returns the job.
  json Import(const std::string& config, const std::string& file, json header = json::object()) {
    // The import finds its configuration by the ID of a stored row, passed as text, so the row has
    // to exist before the import is built.
    int32_t block = worker->ExecReturningID(
        "INSERT INTO S_BLOCKYAML (NAME, BLOCK_CONTENT) VALUES ('test', :c) RETURNING ID", json{{"c", config}});
    auto job = store.CreateJob();
    // Run is called directly and does the work on this thread, so the job has ended when it
    // returns and needs no polling. The import gets plain pointers to the worker and the store;
    // both are fixture members and outlive this local object.
    TImportWorkerThread import(job, file, std::to_string(block), header, worker.get(), &store);
    import.Run();
    return json::parse(store.GetJobJSON(job->Id));
  }
  json Rows(const std::string& sql, const json& params = json::object()) { return worker->QueryToJSON(sql, params); }

  static test::TestDatabase* db;
  std::unique_ptr<TDBWorkerThread> worker;
  TImportJobStore store;
};
test::TestDatabase* ImportOnDatabase::db = nullptr;

TEST_F(ImportOnDatabase, CsvInvoiceThroughTheView) {
  // Mapping rules go from a database field to the heading of its column. TOVAR_ID has no column:
  // its rule works it out from NAME and ARTICLE, which are mapped above.
  std::string config =
      "import_type: invoice\n"
      "file_type: csv\n"
      "mapping_rules:\n"
      "  NAME: Назва\n"
      "  ARTICLE: Артикул\n"
      "  QUANT: Кількість\n"
      "  PRICE: Ціна\n"
      "processing_rules:\n"
      "  TOVAR_ID:\n"
      "    rule: find_or_create_item\n"
      "    params:\n"
      "      name_field: NAME\n"
      "      article_field: ARTICLE\n";
  // The headings stand on the third line, below a byte order mark, a title and a blank line, so
  // the table's start has to be found. The rows mix decimal commas, a quoted name holding the
  // separator and a thousands space.
  std::string csv =
      "\xEF\xBB\xBF" "Накладна № 15 від 01.03.2026\r\n"
      "\r\n"
      "Назва;Артикул;Кількість;Ціна\r\n"
      "Молоко 2,5%;MD-0101;10;41,90\r\n"
      "\"Кефір; 1%\";MD-0205;5;38,50\r\n"
      "Сметана;SM-1;2;1 000,00\r\n";
  json job = Import(config, csv, json{{"DOC_NUM", "ПН-15"}});
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["total"], 3);
  // A row is either imported or skipped, so the two counts must add up to the total. The next
  // check then leaves zero for skipped.
  EXPECT_EQ(job["imported"].get<int>() + job["skipped"].get<int>(), 3);
  EXPECT_EQ(job["imported"], 3);
  json header = Rows("SELECT ID FROM INC_DELIVERY WHERE DOC_NUM = 'ПН-15'");
  ASSERT_EQ(header.size(), 1u);
  // PAPER_POS puts the lines in the order of the file, which the indexes below rely on.
  json lines = Rows("SELECT NAME, QUANT, PRICE, TOVAR_ID, PAPER_POS FROM INC_DELIVERYBODY WHERE DELIVERY_ID = :ID "
                    "ORDER BY PAPER_POS",
                    json{{"ID", header[0]["ID"]}});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["NAME"], "Молоко 2,5%");
  EXPECT_EQ(lines[0]["QUANT"], 10.0);
  // "41,90" is read with a decimal comma. In the same way "1 000,00" loses its space and becomes
  // 1000 in the third line.
  EXPECT_EQ(lines[0]["PRICE"], 41.9);
  EXPECT_EQ(lines[1]["NAME"], "Кефір; 1%");
  EXPECT_EQ(lines[2]["PRICE"], 1000.0);
  for (const auto& l : lines) EXPECT_GT(l["TOVAR_ID"].get<int>(), 0) << "every line has its goods item";
}

TEST_F(ImportOnDatabase, ARowRefusedInsideABlockIsARowErrorAndTheOthersStay) {
  std::string config =
      "import_type: invoice\n"
      "file_type: csv\n"
      "mapping_rules:\n"
      "  NAME: Name\n"
      "  QUANT: Quant\n"
      "processing_rules:\n"
      "  TOVAR_ID:\n"
      "    rule: find_or_create_item\n"
      "    params:\n"
      "      name_field: NAME\n";
  // 1,500 rows: the refused one (a name longer than any goods name may be)
  // sits in the first block, rows after it fill the second.
  std::string csv = "Name;Quant\r\n";
  // Row 700 gets a name of 300 characters and the others a short unique one, so 1499 of the 1500
  // can be stored. With the heading as row 1, data row 700 is reported as row 701.
  for (int i = 1; i <= 1500; ++i) {
    csv += (i == 700 ? std::string(300, 'X') : "block item " + std::to_string(i)) + ";1\r\n";
  }
  json job = Import(config, csv, json{{"DOC_NUM", "BLOCKS-1"}});
  // The dump is cut to 2000 characters so that a failure with many row errors stays readable.
  ASSERT_EQ(job["status"], "completed") << job.dump().substr(0, 2000);
  EXPECT_EQ(job["imported"], 1499);
  EXPECT_EQ(job["skipped"], 1);
  ASSERT_EQ(job["errors"].size(), 1u);
  EXPECT_EQ(job["errors"][0]["row"], 701) << "the header is row 1";
  EXPECT_NE(job["errors"][0]["reason"].get<std::string>().find("Rule find_or_create_item failed"), std::string::npos);
  json header = Rows("SELECT ID FROM INC_DELIVERY WHERE DOC_NUM = 'BLOCKS-1'");
  ASSERT_EQ(header.size(), 1u);
  json count = Rows("SELECT COUNT(*) AS N FROM INC_DELIVERYBODY WHERE DELIVERY_ID = :ID",
                    json{{"ID", header[0]["ID"]}});
  EXPECT_EQ(count[0]["N"], "1499");  // BIGINT travels as text
  // Items 699 and 701 sit on both sides of the refused row, and 1500 is the last. Finding all
  // three shows that the refusal undid neither the rows before it nor the ones after it.
  EXPECT_EQ(Rows("SELECT COUNT(*) AS N FROM INC_DELIVERYBODY WHERE DELIVERY_ID = :ID AND NAME IN ('block item 699', "
                 "'block item 701', 'block item 1500')",
                 json{{"ID", header[0]["ID"]}})[0]["N"],
            "3");
  // The refused row must leave no goods item behind either, not just no invoice line.
  EXPECT_EQ(Rows("SELECT COUNT(*) AS N FROM R_TOVAR WHERE NAME STARTING WITH 'XXXX'")[0]["N"], "0");
}

TEST_F(ImportOnDatabase, XlsxPriceListWithGroupLevelsAndTags) {
  test::TempDir tmp;
  std::string cmd = "/usr/bin/python3 " VESMER_TEST_DIR "/make_pricelist.py " + (tmp / "price.xlsx");
  // The script writes the workbook that the import reads; a non-zero status ends the test here
  // instead of in a confusing read error later.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  db->Exec("INSERT INTO TAG_NAMES (NAME) VALUES ('Штрихкод');");
  // Values build on one another here. Headings in column 0 fill level1 (merged, bold, size 12) and
  // level2 (bold, size 10), GROUP_ID is resolved from these two, and TOVAR_ID takes GROUP_ID as
  // its group. The barcode serves both the item lookup and the tag.
  std::string config =
      "import_type: pricelist\n"
      "file_type: xlsx\n"
      "mapping_rules:\n"
      "  NAME: Назва\n"
      "  PRICE: Ціна\n"
      "  barcode: Штрихкод\n"
      "virtual_fields:\n"
      "  - level1\n"
      "  - level2\n"
      "  - barcode\n"
      "hierarchy_rules:\n"
      "  - group_field: level1\n"
      "    detect_column: 0\n"
      "    detect_method: merged_cells\n"
      "    bold: true\n"
      "    font_size: 12\n"
      "  - group_field: level2\n"
      "    detect_column: 0\n"
      "    bold: true\n"
      "    font_size: 10\n"
      "processing_rules:\n"
      "  PRICE:\n"
      "    rule: ensure_number\n"
      "  GROUP_ID:\n"
      "    rule: resolve_group_path\n"
      "    params:\n"
      "      fields: level1;level2\n"
      "  TOVAR_ID:\n"
      "    rule: find_or_create_item\n"
      "    params:\n"
      "      name_field: NAME\n"
      "      ean13_field: barcode\n"
      "      group_field: GROUP_ID\n"
      "tag_rules:\n"
      "  - tag_name: Штрихкод\n"
      "    source_field: barcode\n";
  json job = Import(config, test::ReadFile(tmp / "price.xlsx"), json{{"DOC_NUM", "PL-1"}});
  ASSERT_EQ(job["status"], "completed") << job.dump();
  // The group headings are not counted: the total is the four goods rows, with none skipped.
  EXPECT_EQ(job["total"], 4);
  EXPECT_EQ(job["imported"], 4);
  EXPECT_EQ(job["skipped"], 0);
  // The left joins keep a line whose group was not resolved, so a missing group shows up as a
  // wrong name below and not as a missing line.
  json lines = Rows(
      "SELECT B.NAME, B.PRICE, G.NAME AS GRP, P.NAME AS PARENT_NAME, B.TOVAR_ID FROM INC_PRICEBODY B "
      "JOIN INC_PRICE H ON H.ID = B.PRICE_ID LEFT JOIN R_GROUPS G ON G.ID = B.GROUP_ID "
      "LEFT JOIN R_GROUPS P ON P.ID = G.PARENT WHERE H.DOC_NUM = 'PL-1' ORDER BY B.ID");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["NAME"], "Молоко 2,5%");
  EXPECT_EQ(lines[0]["GRP"], "Молочні продукти");
  EXPECT_EQ(lines[1]["NAME"], "Сир Гауда");
  EXPECT_EQ(lines[1]["PRICE"], 1234.5) << "a #,##0.00 price of 1,000 or more keeps its value";
  // This line lies under a level-2 heading, so its group is the inner one and the level-1 group is
  // the parent. The first line has no level-2 heading above it and belongs to the level-1 group
  // itself.
  EXPECT_EQ(lines[1]["GRP"], "Сири");
  EXPECT_EQ(lines[1]["PARENT_NAME"], "Молочні продукти");
  EXPECT_EQ(lines[3]["NAME"], "Вода 1,5 л");
  EXPECT_EQ(lines[3]["GRP"], "Напої") << "a level-1 heading ends the level-2 group";
  // This query has no document filter and reads the tags of the whole database, so another test
  // that stores tags would change the count. Two of the four goods carry a barcode.
  json tags = Rows(
      "SELECT T.NAME, V.TAG_VALUE FROM CR_TOVAR_TAGS C JOIN TAG_VALUES V ON V.ID = C.TAG_VALUE "
      "JOIN R_TOVAR T ON T.ID = C.TOVAR_ID ORDER BY V.TAG_VALUE");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0]["TAG_VALUE"], "4820000000017");
  EXPECT_EQ(tags[1]["NAME"], "Сир Бри");
}

TEST_F(ImportOnDatabase, BlankCellsInAPriceListAreNull) {
  std::string config =
      "import_type: pricelist\nfile_type: csv\nmapping_rules:\n  NAME: Name\n  PRICE: Price\n  STOCK_QTY: Stock\n";
  json job = Import(config, "Name,Price,Stock\nA,,\nB,2.5,7\n", json{{"DOC_NUM", "PL-2"}});
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["imported"], 2);
  // Row A has an empty price and row B has 2.5. Were the blank stored as zero, no line would match
  // and the size would be 0.
  json lines = Rows("SELECT B.PRICE FROM INC_PRICEBODY B JOIN INC_PRICE H ON H.ID = B.PRICE_ID "
                    "WHERE H.DOC_NUM = 'PL-2' AND B.PRICE IS NULL");
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace vesmer::rest

namespace vesmer::rest {
namespace {

// The database hangs in the middle of a price list (a paused relay between
// the service and the server): the job fails, and "imported" is what the
// document keeps, as its message says; the block that was never committed is
// not counted.
TEST(ImportOnHungDatabase, ImportedCountsTheCommittedLinesAlone) {
  test::TTcpRelay relay(3050);  // forked before the client library starts its threads
  test::TestDatabase db({"schema.sql"}, "import-hung");
  auto settings = test::WorkerSettings(db);
  const std::string& dsn = db.Dsn();
  settings.Dsn = "127.0.0.1/" + std::to_string(relay.Port()) + ":" + dsn.substr(dsn.find(':') + 1);
  // Small timeouts let a stalled call give up well within the 60 seconds the test waits after the
  // pause.
  settings.StatementTimeout = 2;
  settings.ConnectTimeout = 3;
  settings.ImportBlockTime = std::chrono::minutes(10);  // blocks by their rows alone
  TDBWorkerThread worker(nullptr, settings);
  int32_t block = worker.ExecReturningID(
      "INSERT INTO S_BLOCKYAML (NAME, BLOCK_CONTENT) VALUES ('hung', :c) RETURNING ID",
      json{{"c", "import_type: pricelist\nfile_type: csv\nmapping_rules:\n  NAME: Name\n  PRICE: Price\n"}});
  std::string csv = "Name,Price\n";
  // The list must be long enough for the import to be still running once two blocks are counted;
  // the check on "running" below fails if it is not.
  const int rows = 200000;
  for (int i = 1; i <= rows; ++i) csv += "Item " + std::to_string(i) + "," + std::to_string(i % 100) + ".5\n";

  TImportJobStore store;
  auto job = store.CreateJob();
  TImportWorkerThread import(job, csv, std::to_string(block), json{{"DOC_NUM", "PL-HUNG"}}, &worker, &store);
  import.Start();
  auto jobNow = [&] { return json::parse(store.GetJobJSON(job->Id)); };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto going = [&] {
    const json status = jobNow()["status"];  // read once: it may move from pending to running meanwhile
    return status == "running" || status == "pending";
  };
  // The wait ends on progress, on the job's end or on the deadline. The two assertions after it
  // tell these apart.
  while (jobNow()["imported"].get<int>() < 2 * settings.ImportBlockRows && going() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One snapshot serves both assertions, so the status and the count belong to the same moment.
  const json caught = jobNow();
  ASSERT_EQ(caught["status"], "running") << caught.dump() << ": the file is too short to be caught mid-way";
  ASSERT_GE(caught["imported"].get<int>(), 2 * settings.ImportBlockRows) << caught.dump();
  relay.Pause();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (jobNow()["status"] == "running" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  relay.Resume();
  json done = jobNow();
  ASSERT_EQ(done["status"], "failed") << done.dump();

  // The count is taken over a separate connection in its own transaction, which sees committed
  // lines alone and so gives an independent measure of what was kept.
  fb::TFbAttachment direct = db.Connect();
  fb::TFbTransaction tr = direct.StartTransaction();
  fb::TFbStatement st = direct.Prepare(
      tr, "SELECT COUNT(*) FROM INC_PRICEBODY B JOIN INC_PRICE H ON H.ID = B.PRICE_ID WHERE H.DOC_NUM = 'PL-HUNG'");
  int64_t kept = st.ExecuteReturning(tr)[0].AsInt64();
  tr.Commit();
  // The lines counted before the pause must still be there, and fewer than all rows shows that the
  // import really was cut short.
  EXPECT_GE(kept, 2 * settings.ImportBlockRows);
  EXPECT_LT(kept, rows);
  EXPECT_EQ(done["imported"].get<int64_t>(), kept) << done.dump();
  std::string error = done["error"];
  EXPECT_NE(error.find("(the document keeps " + std::to_string(kept) + " lines)"), std::string::npos) << error;
}

}  // namespace
}  // namespace vesmer::rest
