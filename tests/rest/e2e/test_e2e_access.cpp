// The running vesrest program: who may call it (API key, whitelist), how
// paths and methods reach the routes, and the form of its answers.

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "tests/rest/e2e/vesrest_harness.h"

namespace vesmer::test {
namespace {

using json = nlohmann::ordered_json;

// All tests of the suite share one database, while each test gets a new fixture object and so its
// own service process. Rows written by one test therefore stay visible to the tests that run after
// it.
class VesrestAccess : public testing::Test {
 protected:
  static void SetUpTestSuite() { db = new TestDatabase({"schema.sql"}, "e2e-access"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  // Runs after each test, so a clean exit on SIGTERM is checked along with whatever the test
  // itself was about. Tests that never start the shared member, such as the one that tries several
  // whitelists, skip this part.
  void TearDown() override {
    if (service.Child().Running()) {
      auto exit = service.Stop(SIGTERM);
      ASSERT_TRUE(exit.has_value()) << "vesrest did not stop\n" << service.Diagnostics();
      EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();
    }
  }
  void StartService(const VesrestSettings& settings) {
    // The assertion leaves only this helper: a failed start is recorded, and the calling test goes
    // on with its next line.
    ASSERT_NO_THROW(service.Start(settings));
  }
  void StartService() { StartService(VesrestSettings::For(*db)); }

  static TestDatabase* db;
  VesrestProcess service;
};
TestDatabase* VesrestAccess::db = nullptr;

// ---- API key -------------------------------------------------------------------

TEST_F(VesrestAccess, RightKeyReachesStatusListAndBooks) {
  StartService();
  for (const char* target : {"/api/status", "/api/list", "/api/references/contragents", "/api/references/categories",
                             "/api/references/goods", "/api/references/units", "/api/references/warehouses",
                             "/api/references/workers", "/api/admin/config", "/api/openapi.json"}) {
    HttpReply r = service.Get(target);
    EXPECT_EQ(r.Status, 200) << target << ": " << r.Body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << target;
  }
}

TEST_F(VesrestAccess, MissingHeaderAnswersTokenRequired) {
  StartService();
  // The path without a route answers 401 as well, which shows that the key is checked before the
  // route is looked up.
  for (const char* target : {"/api/status", "/api/references/goods", "/no/such/path"}) {
    // The false keeps the harness from adding the right key by itself; tests that send a key of
    // their own pass it the same way, with the header in the last argument.
    HttpReply r = service.Request("GET", target, "", false);
    EXPECT_EQ(r.Status, 401) << target;
    EXPECT_EQ(r.Body, R"({"error":"API token required"})") << target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  // An empty header counts as none.
  HttpReply r = service.Request("GET", "/api/status", "", false, {{"X-API-KEY", ""}});
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Body, R"({"error":"API token required"})");
  // Each refusal is a warning with the method, the URL as received, the client and the reason.
  r = service.Request("GET", "/api/references/goods?page=2", "", false);
  EXPECT_EQ(r.Status, 401);
  bool found = false;
  for (const auto& line : SplitLogLines(service.LogText())) {
    // Lines that do not parse as log entries are skipped, so only the exact message counts. The
    // query string has to be in it, since the URL is logged as received.
    auto parsed = ParseLogLine(line);
    if (parsed && parsed->Message == "GET /api/references/goods?page=2 from 127.0.0.1: not authorized: API token required") {
      found = true;
      // The level is padded to the five characters of DEBUG, hence the blank after WARN.
      EXPECT_EQ(parsed->Level, "WARN ");
    }
  }
  EXPECT_TRUE(found) << service.LogText();
}

TEST_F(VesrestAccess, WrongKeyAnswersDoesNotMatch) {
  StartService();
  const std::string key = service.ApiKey();
  std::string upper = key, lower = key;
  // toupper and tolower are undefined for negative values, so each character goes through unsigned
  // char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The configured key must contain both upper and lower case letters. Otherwise one of the two
  // variants would be the right key, and the loop below would expect a refusal where access is
  // granted.
  ASSERT_NE(upper, key);
  ASSERT_NE(lower, key);
  // (Blanks around a header value belong to the HTTP syntax, not to the value.)
  const std::vector<std::string> wrong = {"nope", upper, lower, key + "x", key.substr(0, key.size() - 1),
                                          "x" + key.substr(1), key + key, key.substr(1)};
  // The near misses aim at different comparison errors: a longer or a shortened key would pass a
  // comparison of the common prefix only, and the one with its first character replaced has the
  // right length but the wrong content.
  for (const auto& k : wrong) {
    HttpReply r = service.Request("GET", "/api/status", "", false, {{"X-API-KEY", k}});
    EXPECT_EQ(r.Status, 401) << "key \"" << k << "\"";
    EXPECT_EQ(r.Body, R"({"error":"API key does not match"})") << "key \"" << k << "\"";
  }
  // The header name itself is not case-sensitive.
  HttpReply r = service.Request("GET", "/api/status", "", false, {{"x-api-key", key}});
  EXPECT_EQ(r.Status, 200) << r.Body;
  // A refused request is logged as a warning with its reason.
  EXPECT_NE(service.LogText().find("not authorized: API key does not match"), std::string::npos);
  // Two of the refused keys, the one with an x appended and the doubled one, contain the whole
  // right key. Writing a refused value to the log would therefore fail here as well.
  EXPECT_EQ(service.LogText().find(key), std::string::npos) << "the key must not be logged";
}

TEST_F(VesrestAccess, KeyNotConfiguredRefusesEveryKey) {
  VesrestSettings settings = VesrestSettings::For(*db);
  // With no key configured nothing can match, so the service has to refuse every caller instead of
  // letting everyone in.
  settings.ApiKey = "";
  StartService(settings);
  // The last value is two quote characters, which is not an empty header; an empty one would be
  // answered as a missing token.
  for (const char* k : {"anything", "e2e-Key-5mQ2", "\"\""}) {
    HttpReply r = service.Request("GET", "/api/status", "", false, {{"X-API-KEY", k}});
    EXPECT_EQ(r.Status, 401) << k;
    EXPECT_EQ(r.Body, R"({"error":"API key is not set"})") << k;
  }
  // The missing header is tested first.
  HttpReply r = service.Request("GET", "/api/status", "", false);
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Body, R"({"error":"API token required"})");
}

// ---- whitelist -----------------------------------------------------------------

TEST_F(VesrestAccess, WhitelistWithoutLoopbackForbidsEveryKey) {
  VesrestSettings settings = VesrestSettings::For(*db);
  settings.Whitelist = "10.0.0.1; 192.168.0.0/16; 127.0.0.2-9";
  StartService(settings);
  // The address is checked before the key: the right key, a wrong key and no
  // key all get 403.
  for (int variant = 0; variant < 3; ++variant) {
    // Variant 0 sends the right key, 1 a wrong one and 2 none. All three get the same body, so a
    // caller from a forbidden address learns nothing about its key.
    HttpReply r = variant == 0   ? service.Request("GET", "/api/status")
                  : variant == 1 ? service.Request("GET", "/api/status", "", false, {{"X-API-KEY", "wrong"}})
                                 : service.Request("GET", "/api/status", "", false);
    EXPECT_EQ(r.Status, 403) << "variant " << variant << ": " << r.Body;
    EXPECT_EQ(r.Body, R"({"error":"Forbidden"})") << "variant " << variant;
  }
  // Another method on another path gets the same refusal, so the address check does not depend on
  // the route.
  HttpReply r = service.Request("DELETE", "/api/references/goods/1");
  EXPECT_EQ(r.Status, 403);
  EXPECT_NE(service.LogText().find("IP 127.0.0.1 is not allowed"), std::string::npos) << service.LogText();
}

TEST_F(VesrestAccess, WhitelistRangeAndSubnetAdmitLoopback) {
  // The first list has the client on the lower bound of a range, the second inside a subnet, and
  // the third shows that blanks around an entry and empty entries are ignored.
  for (const char* list : {"10.1.1.1;127.0.0.1-5", "127.0.0.0/8", "  ; 192.168.1.1 ;127.0.0.1 "}) {
    // The whitelist is part of the settings given at start, so each list needs a process of its
    // own. The fixture's member stays unused here.
    VesrestProcess svc;
    VesrestSettings settings = VesrestSettings::For(*db);
    settings.Whitelist = list;
    ASSERT_NO_THROW(svc.Start(settings));
    HttpReply r = svc.Get("/api/status");
    EXPECT_EQ(r.Status, 200) << "whitelist \"" << list << "\": " << r.Body;
    // TearDown looks only at the fixture's own service, so this process is stopped and its exit
    // code checked here.
    auto exit = svc.Stop(SIGTERM);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->ExitCode, 0);
  }
}

TEST_F(VesrestAccess, EmptyWhitelistForbidsEveryone) {
  VesrestSettings settings = VesrestSettings::For(*db);
  // Only blank entries remain after splitting at the semicolon. A list without addresses admits
  // nobody; it does not switch the check off.
  settings.Whitelist = " ; ";
  StartService(settings);
  HttpReply r = service.Get("/api/status");
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(r.Body, R"({"error":"Forbidden"})");
}

// ---- paths and methods ---------------------------------------------------------------

struct RouteCase {
  const char* Method;
  const char* Target;
  int Status;        // kRouted: any answer but the unknown endpoint
  const char* Body;  // exact body; nullptr: not compared
};
// Negative, so that it cannot collide with a real HTTP status in the table.
constexpr int kRouted = -1;

TEST_F(VesrestAccess, PathsAndMethodsReachTheirRoutes) {
  StartService();
  // Many cases below read this row, and the refused changes must leave it as it is, which is
  // checked at the end. The id is chosen to match the wrapped value 4294967308 - 4294967296 = 12.
  db->Exec("INSERT INTO R_MEASURES (ID, NAME) VALUES (12, 'route-unit');");
  const char* kUnknown = R"({"error":"Unknown endpoint"})";
  const char* kNotFound = R"({"error":"Not found"})";
  // Ids are decimal digits only. 012 is read as 12, while a sign, a point or a letter makes the
  // path unknown. An id that is well formed but has no row gives Not found, which tells the two
  // refusals apart. 2147483648 is one more than the largest signed 32-bit number, so it checks the
  // edge of the range.
  const RouteCase cases[] = {
      {"GET", "/api/status", 200, nullptr},
      {"GET", "/api/status/", 200, nullptr},
      {"GET", "/api/status//", 200, nullptr},
      {"GET", "/api/status?x=1", 200, nullptr},
      {"GET", "/api/status/?x=1", 200, nullptr},
      // Routes match methods without letter case.
      {"get", "/api/status", 200, nullptr},
      {"Get", "/api/list", 200, nullptr},
      // A target in absolute form is routed by its path.
      {"GET", "http://127.0.0.1/api/references/units/12?x=1", 200, nullptr},
      {"GET", "http://127.0.0.1/API/STATUS", 404, kUnknown},
      {"GET", "/API/STATUS", 404, kUnknown},
      {"GET", "/", 404, kUnknown},
      {"GET", "//", 404, kUnknown},
      {"GET", "/api", 404, kUnknown},
      {"GET", "/api/references/units/12", 200, nullptr},
      {"GET", "/api/references/units/12/", 200, nullptr},
      {"GET", "/api/references/units/012", 200, nullptr},
      {"get", "/api/references/units/12", 200, nullptr},
      {"delete", "/api/references/units/99999999999", 404, kNotFound},
      {"GET", "/api/references/units/13", 404, kNotFound},
      {"GET", "/api/references/units/0", 404, kNotFound},
      // Eleven digits leave the 32-bit range: no row has such an id.
      {"GET", "/api/references/units/99999999999", 404, kNotFound},
      {"GET", "/api/references/units/2147483648", 404, kNotFound},
      {"GET", "/api/references/units/4294967308", 404, kNotFound},  // 2^32 + 12 must not reach row 12
      {"PUT", "/api/references/units/99999999999", 404, kNotFound},
      {"DELETE", "/api/references/units/99999999999", 404, kNotFound},
      {"DELETE", "/api/references/units/4294967308", 404, kNotFound},
      {"GET", "/api/references/units/abc", 404, kUnknown},
      {"GET", "/api/references/units/12abc", 404, kUnknown},
      {"GET", "/api/references/units/-1", 404, kUnknown},
      {"GET", "/api/references/units/+1", 404, kUnknown},
      {"GET", "/api/references/units/1.5", 404, kUnknown},
      {"GET", "/api/references/units/%31%32", 404, kUnknown},  // no percent-decoding
      {"GET", "/api/references/units/12/x", 404, kUnknown},
      {"DELETE", "/api/references/units", 404, kUnknown},
      {"POST", "/api/references/units/12", 404, kUnknown},
      {"PATCH", "/api/references/units/12", 404, kUnknown},
      {"PUT", "/api/references/units", 404, kUnknown},
      {"POST", "/api/status", 404, kUnknown},
      {"GET", "/api/references/Units", 404, kUnknown},
      {"GET", "/api/references", 404, kUnknown},
      // Documents, stock and imports: only whether a route takes the request.
      {"GET", "/api/documents/invoices/5", kRouted, nullptr},
      {"POST", "/api/documents/invoices/import", kRouted, nullptr},
      {"GET", "/api/documents/invoices/import/a/b", kRouted, nullptr},
      {"GET", "/api/documents/invoices/import", 404, kUnknown},
      {"GET", "/api/reports/stock", kRouted, nullptr},
      {"GET", "/api/documents/pricelists/7", kRouted, nullptr},
      {"POST", "/api/documents/pricelists/import", kRouted, nullptr},
      {"POST", "/api/documents/pricelists/import/analyse", kRouted, nullptr},
      {"GET", "/api/documents/pricelists/import/analyse", kRouted, nullptr},
      {"GET", "/api/documents/invoices/x", 404, kUnknown},
      {"PUT", "/api/documents/invoices/5", 404, kUnknown},
  };
  for (const auto& c : cases) {
    // PUT gets a valid record, so that a 404 for a missing row is not mixed up with a complaint
    // about the body.
    std::string body = std::string(c.Method) == "PUT" ? R"({"NAME":"x"})" : "";
    HttpReply r = service.Request(c.Method, c.Target, body);
    if (c.Status == kRouted) {
      // These routes may answer with an error of their own, as the document asked for need not
      // exist. It is enough that there is an answer, that it is JSON and that it is not the
      // unknown endpoint body.
      EXPECT_NE(r.Status, 0) << c.Method << " " << c.Target;
      EXPECT_NE(r.Body, kUnknown) << c.Method << " " << c.Target;
      EXPECT_TRUE(json::accept(r.Body)) << c.Method << " " << c.Target << ": " << r.Body;
      continue;
    }
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Target << ": " << r.Body;
    if (c.Body != nullptr) {
      EXPECT_EQ(r.Body, c.Body) << c.Method << " " << c.Target;
    }
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.Method << " " << c.Target;
  }
  // Routed requests and unknown endpoints are logged with the URL as received.
  const std::string log = service.LogText();
  // Log lines end in CR LF, and including that in the search pins the end of the line: nothing may
  // follow the client address. The trailing slash and the query are expected just as they were
  // sent.
  EXPECT_NE(log.find("[DEBUG] Incoming GET request /api/status/?x=1 from 127.0.0.1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] Incoming GET request /api/references/units/12 from 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] Incoming get request /api/references/units/12 from 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] Incoming GET request /api/references/units/12?x=1 from 127.0.0.1\r\n"), std::string::npos)
      << "the absolute form is logged as its path and query";
  // An unknown endpoint is logged in the same form, with the remark in brackets as the only
  // difference.
  EXPECT_NE(log.find("[DEBUG] Incoming PATCH request /api/references/units/12 from 127.0.0.1 (unknown endpoint)\r\n"),
            std::string::npos);
  // Nothing above changed the row.
  EXPECT_EQ(QueryValue(*db, "SELECT NAME FROM R_MEASURES WHERE ID = 12").value_or(""), "route-unit");
  HttpReply row = service.Get("/api/references/units/12/");
  ASSERT_EQ(row.Status, 200);
  EXPECT_EQ(json::parse(row.Body)["ID"], 12);
}

TEST_F(VesrestAccess, EndpointListShowsTheRouteTableInOrder) {
  StartService();
  HttpReply r = service.Get("/api/list");
  ASSERT_EQ(r.Status, 200);
  json list = json::parse(r.Body);
  ASSERT_TRUE(list.is_array());
  // 5 general entries, then 6 books with 5 routes each make 35; the other 8 fill the indexes 35 to
  // 42. A new route changes this sum and, if put before the end, the fixed indexes below.
  ASSERT_EQ(list.size(), 5u + 38u) << r.Body;
  // The text can be compared because ordered_json keeps the members in the order received; a
  // sorting type would write them back differently.
  EXPECT_EQ(r.Body, SpacedForm(list));
  const char* base[] = {"/api/list", "/api/status", "/api/openapi.json", "/api/admin/upgrade", "/api/admin/config"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(list[i]["endpoint"], base[i]);
  const char* books[] = {"contragents", "categories", "goods", "units", "warehouses", "workers"};
  const char* methods[] = {"GET", "GET", "POST", "PUT", "DELETE"};
  for (size_t b = 0; b < 6; ++b) {
    std::string path = std::string("/api/references/") + books[b];
    for (size_t m = 0; m < 5; ++m) {
      // For example, PUT for goods has b = 2 and m = 3, which gives index 5 + 10 + 3 = 18.
      const json& item = list[5 + b * 5 + m];
      EXPECT_EQ(item["method"], methods[m]) << path;
      // Listing (m = 0) and creating (m = 2) work on the whole book; reading, changing and
      // deleting one row need the id.
      EXPECT_EQ(item["endpoint"], (m == 0 || m == 2) ? path : path + "/{id}");
    }
  }
  EXPECT_EQ(list[5]["description"], "List all contractors");
  EXPECT_EQ(list[42]["endpoint"], "/api/documents/pricelists/import/{job_id}");
}

// ---- answer forms ----------------------------------------------------------------

TEST_F(VesrestAccess, StatusIsTheSpacedDocumentWithAConnectedWorker) {
  StartService();
  // The status is read just once below, so the test first waits for the log to show that the
  // database work of the start is done. Without this, the worker might not be connected yet.
  ASSERT_TRUE(service.WaitForLog("Table schemas loaded")) << service.Diagnostics();
  HttpReply r = service.Get("/api/status");
  ASSERT_EQ(r.Status, 200);
  json status = json::parse(r.Body);
  EXPECT_EQ(r.Body, SpacedForm(status)) << "documents built from JSON objects are written in the spaced form";
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  // The order of the members is part of what is checked, not only their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"startupTimestamp", "currentTimestamp", "workers", "version", "platform",
                                            "status"}));
  ASSERT_TRUE(status["workers"].is_array());
  bool found = false;
  for (const auto& w : status["workers"]) {
    // Other workers may be listed too; only the database worker has to be there and connected.
    if (w["workerName"] == "DBWorker") {
      found = true;
      EXPECT_EQ(w["status"], "OK");
      EXPECT_EQ(w["statusMessage"], "Connected");
    }
  }
  EXPECT_TRUE(found) << r.Body;
  EXPECT_EQ(status["status"], "OK");
}

TEST_F(VesrestAccess, ConfigurationViewShowsNoSecrets) {
  StartService();
  HttpReply r = service.Get("/api/admin/config");
  ASSERT_EQ(r.Status, 200);
  json config = json::parse(r.Body);
  EXPECT_EQ(r.Body, SpacedForm(config));
  EXPECT_EQ(config["main"]["port"], service.Port());
  EXPECT_EQ(config["database"]["dsn"], db->Dsn());
  EXPECT_EQ(config["database"]["retryinterval"], 1);
  // The whole text is searched for the values as well as for the member names, so a secret shown
  // under another name would be found too.
  EXPECT_EQ(r.Body.find(service.ApiKey()), std::string::npos);
  EXPECT_EQ(r.Body.find("apikey"), std::string::npos);
  EXPECT_EQ(r.Body.find("password"), std::string::npos);
  EXPECT_EQ(r.Body.find(db->Env().Password), std::string::npos);
}


// ---- large bodies --------------------------------------------------------------------

// Eight clients at once post bodies of 24 MB, first as records with a long
// note, then as uploads, with 96 MiB set aside for all requests: each gets an
// answer, the status route answers meanwhile, the memory stays within a
// bound scaled to the budget and goes back afterwards.
TEST_F(VesrestAccess, ConcurrentLargeBodiesStayWithinTheRequestMemory) {
  VesrestSettings settings = VesrestSettings::For(*db);
  // This number also appears in the expected busy text and in the bound on memory growth below, so
  // all three have to change together.
  settings.Env["VESMER_REQUEST_MEMORY_MIB"] = "96";
  StartService(settings);
  const std::string busy =
      R"({"error":"Service busy", "message":"Requests in progress hold the 96 MiB set aside for request bodies"})";
  // One round of posts: Body builds the request body for the client with the given number, and
  // Accepted is the status of a request that was let in.
  struct TPhase {
    const char* Name;
    std::string Target;
    std::string ContentType;
    std::function<StreamedBody(int)> Body;
    int Accepted;
  };
  // The upload bodies capture this by reference, so it has to outlive the loop over the phases.
  // The file content is a run of the letter c, which cannot contain the boundary.
  const std::string boundary = "b7Q1";
  const std::vector<TPhase> phases = {
      {"records", "/api/references/warehouses", "application/json",
       [](int i) {
         // The parts are a head, a fill character with its count, and a tail. Client 3 sends
         // {"NAME":"large 3","NOTE":"nnn..."} with 24000000 times n, so the text stays valid JSON
         // and each client has a name of its own.
         return StreamedBody{R"({"NAME":"large )" + std::to_string(i) + R"(","NOTE":")", 'n', 24000000, R"("})"};
       },
       200},
      {"uploads", "/api/documents/invoices/import", "multipart/form-data; boundary=" + boundary,
       [&](int) {
         return StreamedBody{"--" + boundary + "\r\nContent-Disposition: form-data; name=\"block_id\"\r\n\r\n999999\r\n--" +
                                 boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.csv\"\r\n"
                                 "Content-Type: text/csv\r\n\r\n",
                             'c', 24000000, "\r\n--" + boundary + "--\r\n"};
       },
       202},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.Name);
    // All eight bodies together are 192 million bytes, about 183 MiB, so the budget of 96 MiB
    // cannot hold them at the same time.
    ConcurrentPosts run = PostAtOnce(service, 8, phase.Target,
                                     {{"X-API-KEY", service.ApiKey()}, {"Content-Type", phase.ContentType}}, phase.Body);
    int accepted = 0;
    for (const auto& r : run.Replies) {
      if (r.Status == phase.Accepted) {
        ++accepted;
      } else {
        // A request that does not fit has to be refused properly, with a hint when to retry. A
        // dropped connection would fail here, because it brings no 503.
        EXPECT_EQ(r.Status, 503) << "every client gets an answer: " << r.Body;
        EXPECT_EQ(r.Header("Retry-After"), "1");
        EXPECT_EQ(r.Body, busy);
      }
    }
    // How many get in depends on how the requests overlap, so only the lower limit is fixed.
    EXPECT_GE(accepted, 1);
    EXPECT_EQ(run.StatusFailures, 0);
    // Never queued behind the bodies (those take seconds); the margin is for
    // a loaded machine of two cores.
    EXPECT_LT(run.SlowestStatus, std::chrono::seconds(3));
    // The bound is 2 * 96 + 64 = 256 MiB: twice the budget, plus a fixed allowance that does not
    // grow with it.
    EXPECT_LT(run.PeakGrowth, 2 * 96 + 64) << "MiB above " << run.ResidentBefore;
    // Memory goes back with some delay, so this waits up to 30 seconds for it. One body is about
    // 22.9 MiB, so a limit of 20 would reveal even a single one still held.
    const long kept =
        WaitForResidentBelow(service, run.ResidentBefore + 20, std::chrono::seconds(30)) - run.ResidentBefore;
    EXPECT_LT(kept, 20) << "MiB kept: less than one body";
    // Printed on success too, so the measured values can be compared between runs. The kept amount
    // has a sign because the process may end up smaller than before the round.
    std::printf("[ MEMORY   ] vesrest, 8 x 24 MB %s at once (96 MiB budget): %d accepted, peak +%ld MiB, slowest "
                "status %lld ms, kept %+ld MiB\n",
                phase.Name, accepted, run.PeakGrowth, static_cast<long long>(run.SlowestStatus.count()), kept);
  }
}

}  // namespace
}  // namespace vesmer::test
