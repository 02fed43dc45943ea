// Documents, stock, imports and analysis over HTTP, against the real program.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/rest/e2e/vesrest_harness.h"

namespace vesmer::test {
namespace {

using json = nlohmann::ordered_json;

// Sends invoice, price-list, stock, import and analysis requests to a running service and checks
// the replies, reading the database directly where a reply can't show what was stored. One
// database, built from the schema and demo scripts, serves the whole suite, so rows imported by
// one test remain for later ones, while a service process is started and stopped around each test.
// Uploads share a helper that builds the multipart body, and an accepted import is followed by
// polling its job until it completes or fails.
class VesrestDocuments : public testing::Test {
 protected:
  static void SetUpTestSuite() { db = new TestDatabase({"schema.sql", "demo.sql"}, "e2e-docs"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override { service.Start(VesrestSettings::For(*db)); }
  void TearDown() override { service.Stop(SIGTERM); }

  HttpReply Upload(const std::string& target, const std::vector<MultipartPart>& parts) {
    // Filled in by MultipartBody: the header has to name the same boundary the body was built
    // with, so both come from one call.
    std::string type;
    std::string body = MultipartBody(parts, type);
    return service.Request("POST", target, body, true, {{"Content-Type", type}});
  }
  // Polls the job until it ends.
  json WaitForJob(const std::string& route, const std::string& id) {
    json job;
    // At most 200 rounds with a 50 ms pause, about 10 s plus the requests themselves. When they
    // run out, the last state seen is returned, and the caller's check of "status" fails on it.
    for (int i = 0; i < 200; ++i) {
      HttpReply r = service.Get(route + id);
      // A failed look-up ends the polling at once. The object returned has no "status", so the
      // caller's comparison fails and its dump shows the HTTP code and body.
      if (r.Status != 200) return json{{"http", r.Status}, {"body", r.Body}};
      job = json::parse(r.Body);
      if (job["status"] == "completed" || job["status"] == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return job;
  }

  static TestDatabase* db;
  VesrestProcess service;
};
TestDatabase* VesrestDocuments::db = nullptr;

TEST_F(VesrestDocuments, InvoiceAndPricelistWithTheirLines) {
  HttpReply r = service.Get("/api/documents/invoices/1");
  ASSERT_EQ(r.Status, 200) << r.Body;
  // Checked on the raw text because parsing drops the spacing. rfind with position 0 matches at
  // the start only, so this is a prefix test.
  EXPECT_EQ(r.Body.rfind("{\"header\":{ \"ID\" : 1, ", 0), 0u) << r.Body.substr(0, 80);
  json invoice = json::parse(r.Body);
  EXPECT_EQ(invoice["header"]["ID"], 1);
  ASSERT_EQ(invoice["lines"].size(), 3u);
  // Starting from 0 with a strict comparison demands positions of 1 or more, rising and without
  // duplicates.
  int previous = 0;
  for (const auto& line : invoice["lines"]) {
    EXPECT_GT(line["PAPER_POS"].get<int>(), previous) << "lines by position";
    previous = line["PAPER_POS"].get<int>();
  }
  json price = json::parse(service.Get("/api/documents/pricelists/1").Body);
  EXPECT_EQ(price["lines"].size(), 3u);
  // 999 is a plain id without a row. 99999999999 is past 32 bits and would become 1215752191 if
  // cut to them; it must be answered as not found too.
  for (const char* missing : {"/api/documents/invoices/999", "/api/documents/pricelists/999",
                              "/api/documents/invoices/99999999999"}) {
    r = service.Get(missing);
    EXPECT_EQ(r.Status, 404) << missing;
    EXPECT_EQ(r.Body, R"({"error":"Not found"})");
  }
}

TEST_F(VesrestDocuments, StockPagingAndParameters) {
  json all = json::parse(service.Get("/api/reports/stock").Body);
  ASSERT_GE(all.size(), 2u);
  EXPECT_TRUE(all[0].contains("TOVAR_ID") && all[0].contains("STORAGE")) << all[0].dump();
  // Pages count from 1: with a limit of 1, page 1 skips no row and page 2 skips one, so they must
  // equal rows 0 and 1 of the full list.
  json first = json::parse(service.Get("/api/reports/stock?page=1&limit=1").Body);
  json second = json::parse(service.Get("/api/reports/stock?page=2&limit=1").Body);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0], all[0]);
  EXPECT_EQ(second[0], all[1]);
  EXPECT_EQ(service.Get("/api/reports/stock?page=1000&limit=1000").Body, "[]");
  // The query with two faults expects the groupId message alone, which fixes the order of the
  // checks. 1001 is one past the largest limit accepted.
  struct {
    const char* Query;
    const char* Error;
  } bad[] = {
      {"groupId=-1", "Invalid parameter: groupId must be a non-negative integer"},
      {"groupId=-1&page=0", "Invalid parameter: groupId must be a non-negative integer"},
      {"storageId=x", "Invalid parameter: storageId must be a non-negative integer"},
      {"page=0", "Invalid parameter: page must be a positive integer"},
      {"limit=1001", "Invalid parameter: limit must be between 1 and 1000"},
  };
  for (const auto& b : bad) {
    HttpReply r = service.Get(std::string("/api/reports/stock?") + b.Query);
    EXPECT_EQ(r.Status, 400) << b.Query;
    EXPECT_EQ(json::parse(r.Body)["error"], b.Error) << b.Query;
  }
}

TEST_F(VesrestDocuments, UploadRefusals) {
  HttpReply r = Upload("/api/documents/invoices/import", {{"block_id", "", "", "2"}});
  EXPECT_EQ(r.Status, 422);
  EXPECT_EQ(r.Body, R"({"error":"No file uploaded"})");
  r = service.Request("POST", "/api/documents/pricelists/import", "{}");
  EXPECT_EQ(r.Status, 422) << "a body that is no form holds no file";
  r = Upload("/api/documents/invoices/import", {{"file", "a.csv", "text/csv", "x"}});
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, R"({"error":"block_id is required"})");
  r = Upload("/api/documents/invoices/import",
             {{"file", "a.csv", "text/csv", "x"}, {"block_id", "", "", "2"}, {"foo", "", "", "1"}});
  EXPECT_EQ(r.Status, 400);
  std::string error = json::parse(r.Body)["error"];
  EXPECT_EQ(error.rfind("Unknown field: FOO. Valid fields: ID, DOC_NUM, ", 0), 0u) << error;
  // An integer header field holding a number no 32-bit integer is (once
  // stored as 0): refused naming the field, no job. Text that is no number
  // is still 0 (below).
  const std::string jobs = "SELECT COUNT(*) FROM INC_DELIVERY";
  // Counted before the refused uploads and compared after the last of them. A fixed number would
  // not do, since other tests import into the same table.
  const auto headers = QueryValue(*db, jobs);
  // One past each end of the 32-bit range, a fraction, and a whole number in exponent form (ten
  // billion) that is too large.
  for (const char* value : {"2147483648", "-2147483649", "1.5", "1e10"}) {
    r = Upload("/api/documents/invoices/import",
               {{"file", "a.csv", "text/csv", "x"}, {"block_id", "", "", "2"}, {"storage_id", "", "", value}});
    EXPECT_EQ(r.Status, 400) << value;
    EXPECT_EQ(json::parse(r.Body)["error"].get<std::string>().rfind("Field STORAGE_ID: \"", 0), 0u) << r.Body;
  }
  // 1e999 is beyond the largest double, about 1.8e308, so it has no finite value to store.
  r = Upload("/api/documents/invoices/import",
             {{"file", "a.csv", "text/csv", "x"}, {"block_id", "", "", "2"}, {"summa", "", "", "1e999"}});
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, R"({"error":"Field SUMMA: the number is not finite"})");
  EXPECT_EQ(QueryValue(*db, jobs), headers);
  r = service.Get("/api/documents/invoices/import/{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, R"({"error":"Job not found"})");
  EXPECT_EQ(service.Get("/api/documents/pricelists/import/analyse").Status, 404) << "GET is a job look-up";
}

TEST_F(VesrestDocuments, InvoiceImportIsPolledToCompletion) {
  // Demo configuration 2 imports an invoice from CSV.
  std::string csv = QueryValue(*db, "SELECT BLOCK_CONTENT FROM S_BLOCKYAML WHERE ID = 2").value_or("");
  ASSERT_NE(csv.find("invoice"), std::string::npos) << csv;
  // Semicolons separate the columns and commas mark decimals: 2 x 41,90 = 83,80. The second row
  // has no barcode. Two rows under the heading give the total of 2 expected below.
  std::string file =
      "№;Штрихкод;Товар;Кількість;Ціна;Сума\r\n"
      "1;4820000000017;Молоко;2;41,90;83,80\r\n"
      "2;;Новий товар;1;38,50;38,50\r\n";
  std::vector<MultipartPart> parts{{"file", "inv.csv", "text/csv", file},
                                   {"block_id", "", "", "2"},
                                   {"doc_num", "", "", "E2E-1"},
                                   {"storage_id", "", "", "1x"},
                                   {"file", "", "", "a text field named like the file"}};
  HttpReply first = Upload("/api/documents/invoices/import", parts);
  ASSERT_EQ(first.Status, 202) << first.Body;
  json accepted = json::parse(first.Body);
  EXPECT_EQ(accepted["status"], "accepted");
  HttpReply second = Upload("/api/documents/invoices/import", parts);
  ASSERT_EQ(second.Status, 202);
  EXPECT_NE(json::parse(second.Body)["job_id"], accepted["job_id"]) << "every upload is its own job";
  json job = WaitForJob("/api/documents/invoices/import/", accepted["job_id"]);
  EXPECT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["total"], 2);
  // How the rows divide depends on the goods already present, so just the sum is fixed: a row
  // counts as imported or as skipped, not both.
  EXPECT_EQ(job["imported"].get<int>() + job["skipped"].get<int>(), job["total"].get<int>());
  // The price-list route finds the same job: one store.
  EXPECT_EQ(service.Get("/api/documents/pricelists/import/" + accepted["job_id"].get<std::string>()).Status, 200);
  // Header fields: upper-cased names, typed by the column ("1x" into an integer column is 0, stored as NULL).
  auto storage = QueryValue(*db, "SELECT COALESCE(STORAGE_ID, 0) FROM INC_DELIVERY WHERE DOC_NUM = 'E2E-1' ROWS 1");
  // Shows that a delivery numbered E2E-1 exists; COALESCE keeps a NULL storage from looking like a
  // missing row. Both uploads carry that number, hence ROWS 1.
  ASSERT_TRUE(storage.has_value());
}

TEST_F(VesrestDocuments, AnalysisProposesAConfiguration) {
  // The title line comes before the column names, so the analysis has to find the heading in the
  // second line rather than take the first.
  std::string csv = "Прайс на березень\nНазва;Ціна;Артикул\nМолоко;41,90;M-1\nКефір;38,50;K-2\n";
  HttpReply r = Upload("/api/documents/pricelists/import/analyse", {{"file", "p.csv", "text/csv", csv}});
  ASSERT_EQ(r.Status, 200) << r.Body;
  json result = json::parse(r.Body);
  EXPECT_EQ(result["file_type"], "csv");
  EXPECT_EQ(result["headers"], json::parse(R"(["Назва","Ціна","Артикул"])"));
  std::string yaml = result["yaml"];
  EXPECT_NE(yaml.find("import_type: pricelist"), std::string::npos) << yaml;
  EXPECT_EQ(Upload("/api/documents/pricelists/import/analyse", {{"x", "", "", "1"}}).Status, 422);
}

TEST_F(VesrestDocuments, OpenApiDocumentIsValidAndNamesWhatRepliesCarry) {
  // The document is built from the cached column lists (it never waits for
  // the database): they are there once the service has loaded them.
  ASSERT_TRUE(service.WaitForLog("Table schemas loaded", std::chrono::seconds(30))) << service.Diagnostics();
  HttpReply r = service.Get("/api/openapi.json");
  ASSERT_EQ(r.Status, 200);
  json doc = json::parse(r.Body);
  // An exact count: adding or removing a schema in the service means changing this sum as well.
  EXPECT_EQ(doc["components"]["schemas"].size(), 4u + 23u);
  json good = doc["components"]["schemas"]["Good"]["properties"];
  EXPECT_TRUE(good.contains("NAME") && good.contains("PRICE_OUT")) << good.dump();
  // Checked one way: a key in the reply must be documented, but a documented property may be
  // absent from the reply.
  json row = json::parse(service.Get("/api/references/goods/1").Body);
  for (auto it = row.begin(); it != row.end(); ++it) EXPECT_TRUE(good.contains(it.key())) << it.key();
  WriteFile(service.Dir() / "openapi.json", r.Body);
  // Needs node on the PATH. Both output streams go to validate.txt, which is printed if the exit
  // status isn't 0; a shell that can't find node fails here too.
  std::string cmd = "node " VESMER_SOURCE_DIR "/tests/support/openapi_validate.js " + (service.Dir() / "openapi.json") +
                    " > " + (service.Dir() / "validate.txt") + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(service.Dir() / "validate.txt");
}

}  // namespace
}  // namespace vesmer::test
