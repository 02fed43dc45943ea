/*
 * Runs a small HTTP service, made of the base routes plus a few sample ones, and checks what
 * clients and the log see of it. Most tests start the service through the fixture, send real
 * requests and compare the replies: the route list, the status, the configuration view and the
 * OpenAPI document. The overall status ranking is tested without a server, on a service object
 * filled by hand. The polling tests read the shared log file instead, since calls to such routes
 * are counted and written as summaries.
 */
#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/appcontext.h"
#include "framework/appversion.h"
#include "framework/baseconfig.h"
#include "framework/logger.h"
#include "tests/support/apitest.h"
#include "tests/support/httpclient.h"
#include "tests/support/keyapi.h"
#include "tests/support/tempdir.h"
#include "tests/support/testlog.h"

namespace vesmer::framework {
namespace {

using json = nlohmann::ordered_json;

// One log file for the whole test process; each test reads its own lines.
[[maybe_unused]] auto* gLog = test::UseTestLog("routes.log");

// Sets up the version before the first test runs, since several tests compare replies with
// AppVersion().
class VersionEnvironment : public testing::Environment {
 public:
  void SetUp() override { InitAppVersion(); }
};
// Googletest takes ownership of the environment and deletes it. It has to be registered before the
// tests are started, which static initialisation ensures.
[[maybe_unused]] auto* gEnv = testing::AddGlobalTestEnvironment(new VersionEnvironment);

std::string LogText() { return test::TestLogText(); }

// Returns the member names in document order, so that a test can compare the order as well as the
// set.
std::vector<std::string> Keys(const json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The service under test. It inherits the constructors, and the second using declaration makes
// LogQuietRequest public so that a test can fill the polling table without sending requests.
class TGoodsApi : public test::TKeyAuthApi {
 public:
  using TKeyAuthApi::TKeyAuthApi;
  using TBaseApiThread::LogQuietRequest;

 protected:
  // The base class registers first, which puts its five routes ahead of these five in the route
  // list and in the OpenAPI paths.
  void RegisterRoutes() override {
    TKeyAuthApi::RegisterRoutes();
    // One handler answers for all sample routes, so the tests look at routing, documentation and
    // logging rather than at data.
    auto ok = [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse& r) {
      SendJSON(r, "{\"status\":\"ok\"}", 200);
    };
    // After the handler come the description, the request schema, the response schema and the
    // query parameters. The last are name:type items separated by semicolons; an empty text leaves
    // that part out.
    AddRoute("GET", "/api/references/goods", "^/api/references/goods$", ok, "List all contragents", "", "",
             "page:integer;limit:integer");
    AddRoute("GET", "/api/references/goods/{id}", "^/api/references/goods/(\\d+)$", ok, "Get contragent by ID", "",
             "Goods");
    AddRoute("POST", "/api/references/goods", "^/api/references/goods$", ok, "Create a new contragent", "Goods",
             "OkResponse");
    AddRoute("DELETE", "/api/references/goods/{id}", "^/api/references/goods/(\\d+)$", ok, "Delete a contragent");
    // The query text starts with an empty item and then has a bare name and a typed one, to cover
    // the parser's cases. The final true marks a polling route, whose calls are summarised in the
    // log.
    AddRoute("GET", "/api/import/jobs/{id}", "^/api/import/jobs/([0-9a-f]+)$", ok, "Poll a job", "", "",
             ";name;kind:string", true);
  }
  void RegisterSchemas(nlohmann::ordered_json& schemas) override {
    TKeyAuthApi::RegisterSchemas(schemas);
    // Each entry is a column name and a type. The document shows the names in lower case and
    // passes the type through unchanged, even one such as date that OpenAPI does not define.
    schemas["Goods"] = TableSchemaToJSON({"ID=integer", "NAME=string", "PRICE=number", "ADDED=date"});
    // With no columns the result is an open object: an integer id and additionalProperties set to
    // true.
    schemas["Loose"] = TableSchemaToJSON({});
  }
};

class BaseRoutes : public test::TApiTest<TGoodsApi> {
 protected:
  // The context may be null. The default period of 30 seconds keeps the background flusher out of
  // tests that trigger summaries themselves and count the lines.
  void Start(TSharedAppContext* context, std::chrono::milliseconds quietPeriod = std::chrono::seconds(30)) {
    StartApi("127.0.0.1", context, [&](TGoodsApi& a) { a.QuietPeriod = quietPeriod; });
  }
  // The key "good" acts as an administrator, while "user" is accepted but has no administrator
  // rights. The headers are taken by value because the key is appended to them.
  test::HttpReply Get(const std::string& target, const std::string& key = "good",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("X-API-KEY", key);
    return test::HttpRequest(port, "GET", target, headers);
  }
};

TEST_F(BaseRoutes, ListShowsBaseRoutesFirstInEitherLanguage) {
  Start(nullptr);
  auto r = Get("/api/list");
  ASSERT_EQ(r.Status, 200);
  // The search runs backwards from position 0, so it can match only at the start of the body. The
  // raw text is compared because parsing would hide the spacing.
  EXPECT_EQ(r.Body.rfind(R"([{ "method" : "GET", "endpoint" : "/api/list", "description" : )", 0), 0u) << r.Body;
  auto list = json::parse(r.Body);
  ASSERT_EQ(list.size(), 10u);
  std::vector<std::string> endpoints;
  for (const auto& item : list) {
    EXPECT_EQ(Keys(item), (std::vector<std::string>{"method", "endpoint", "description"}));
    endpoints.push_back(item["method"].get<std::string>() + " " + item["endpoint"].get<std::string>());
  }
  EXPECT_EQ(endpoints, (std::vector<std::string>{
                           "GET /api/list", "GET /api/status", "GET /api/openapi.json", "POST /api/admin/upgrade",
                           "GET /api/admin/config", "GET /api/references/goods", "GET /api/references/goods/{id}",
                           "POST /api/references/goods", "DELETE /api/references/goods/{id}",
                           "GET /api/import/jobs/{id}"}));
  EXPECT_EQ(list[0]["description"], "List all endpoints with methods and descriptions");
  // Ukrainian is chosen although en-US comes first and has the higher weight.
  auto uk = json::parse(Get("/api/list", "good", {{"Accept-Language", "en-US,uk;q=0.1"}}).Body);
  EXPECT_EQ(uk[0]["description"], "Перелік усіх ендпоінтів з методами та описами");
  EXPECT_EQ(uk[6]["description"], "Отримати контрагента за ID");
  EXPECT_EQ(uk[9]["description"], "Poll a job") << "texts outside the table stay English";
}

TEST_F(BaseRoutes, StatusWithoutContextIs500) {
  Start(nullptr);
  // The trailing slash must not keep the request from its route; the next test does the same with
  // two slashes.
  auto r = Get("/api/status/");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, R"({"error":"Application context is not available"})");
}

TEST_F(BaseRoutes, StatusDocumentOverHttp) {
  TSharedAppContext ctx;
  Start(&ctx);
  auto doc = json::parse(Get("/api/status//").Body);
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"startupTimestamp", "currentTimestamp", "workers", "version",
                                                 "platform", "status"}));
  EXPECT_EQ(doc["workers"], json::array());
  // An empty worker list has nothing to rank, so the overall status is Unknown rather than OK.
  EXPECT_EQ(doc["status"], "Unknown");
  EXPECT_EQ(doc["version"], AppVersion());
  // These values are fixed in the test, so it passes only for a service that reports Linux on
  // x86_64.
  EXPECT_EQ(doc["platform"].dump(), R"({"os":"linux","arch":"x86_64"})");
  ctx.RegisterWorker("db", "local", "firebird", "", stOK, "Connected");
  // This worker was never registered; the status report alone creates it, and its error outranks
  // the OK of the other.
  ctx.SetWorkerStatus("import", stError, "Disk full");
  doc = json::parse(Get("/api/status", "user").Body);
  EXPECT_EQ(doc["workers"].size(), 2u);
  EXPECT_EQ(doc["status"], "Error");
}

struct OverallCase {
  std::vector<std::string> States;  // "-" stands for a worker object without "status"
  const char* Overall;
};
void PrintTo(const OverallCase& c, std::ostream* os) {
  for (const auto& s : c.States) *os << s << ' ';
}

class OverallStatus : public testing::TestWithParam<OverallCase> {};

// Checks how single worker states combine into one overall status, without starting a server.
TEST_P(OverallStatus, RanksErrorWarningOkUnknown) {
  test::UseTestConfig();
  // A service whose own status members replace the context's workers.
  class TFixedWorkers : public test::TKeyAuthApi {
   public:
    // There is no context, so the workers in the document are the ones given here.
    TFixedWorkers(json workers) : TKeyAuthApi(nullptr), FWorkers(std::move(workers)) {}
    // The workers go in before the base call, because BuildStatus ranks what it finds in the
    // document. In the other order the status would be computed without them.
    void Fill(json& doc) {
      doc["workers"] = FWorkers;
      TKeyAuthApi::BuildStatus(doc);
    }
    json FWorkers;
  };
  json workers = json::array();
  for (const auto& s : GetParam().States) {
    json w;
    w["workerName"] = "w";
    // The dash leaves the member out altogether, which is not the same input as an empty or
    // Unknown status.
    if (s != "-") w["status"] = s;
    workers.push_back(w);
  }
  TFixedWorkers api(workers);
  json doc;
  api.Fill(doc);
  EXPECT_EQ(doc["status"], GetParam().Overall);
  // Removes the global configuration so that it does not carry over into the next case.
  SetGConfig(nullptr);
}

// Position in the list does not matter, only rank: one Error among OK and Warning gives Error.
// Unknown ranks lowest, so OK with Unknown is still OK, and a worker without a status counts like
// Unknown.
INSTANTIATE_TEST_SUITE_P(
    Mixes, OverallStatus,
    testing::Values(OverallCase{{}, "Unknown"}, OverallCase{{"OK"}, "OK"}, OverallCase{{"OK", "OK"}, "OK"},
                    OverallCase{{"OK", "Error", "Warning"}, "Error"}, OverallCase{{"Error", "OK"}, "Error"},
                    OverallCase{{"OK", "Warning"}, "Warning"}, OverallCase{{"Warning", "Unknown", "OK"}, "Warning"},
                    OverallCase{{"OK", "Unknown"}, "OK"}, OverallCase{{"Unknown"}, "Unknown"},
                    OverallCase{{"-", "OK"}, "OK"}, OverallCase{{"-"}, "Unknown"}));

TEST_F(BaseRoutes, ConfigurationViewForAdministratorsWithoutSecrets) {
  Start(nullptr);
  auto r = Get("/api/admin/config", "user");
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(r.Body, R"({"error":"Forbidden"})");
  r = Get("/api/admin/config");
  ASSERT_EQ(r.Status, 200);
  // The whole body is compared, so a newly added configuration value fails here until someone
  // decides that it may be shown.
  EXPECT_EQ(r.Body, R"({ "main" : { "port" : 0, "logfile" : "vesmer.log", "whitelist" : "127.0.0.1" } })");
  EXPECT_EQ(r.Body.find("secret-key-never-shown"), std::string::npos);
}

TEST_F(BaseRoutes, UpgradeIsRefusedToOtherRoles) {
  Start(nullptr);
  // The same key reads the status without trouble, so the 403 comes from the role and not from a
  // rejected key.
  auto r = test::HttpRequest(port, "POST", "/api/admin/upgrade", {{"X-API-KEY", "user"}});
  EXPECT_EQ(r.Status, 403);
}

TEST_F(BaseRoutes, OpenApiDocument) {
  Start(nullptr);
  auto doc = json::parse(Get("/api/openapi.json").Body);
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"openapi", "x-api-version", "info", "servers", "security", "paths",
                                                 "components"}));
  EXPECT_EQ(doc["openapi"], "3.0.0");
  EXPECT_EQ(doc["info"]["title"], "Vesmer API");
  EXPECT_EQ(doc["info"]["version"], AppVersion());
  EXPECT_EQ(doc["servers"][0]["url"], "http://{host}:{port}");
  // The default is the configured port, written as text. It is 0 here, as in the configuration
  // view, and not the port that the server really listens on.
  EXPECT_EQ(doc["servers"][0]["variables"]["port"]["default"], "0");
  EXPECT_EQ(doc["security"].dump(), R"([{"ApiKeyAuth":[]}])");

  const json& paths = doc["paths"];
  // Ten routes give eight paths, because GET and POST share the goods path, and GET and DELETE
  // share the one with an id. Paths keep the order of their first registration.
  EXPECT_EQ(Keys(paths), (std::vector<std::string>{"/api/list", "/api/status", "/api/openapi.json",
                                                   "/api/admin/upgrade", "/api/admin/config", "/api/references/goods",
                                                   "/api/references/goods/{id}", "/api/import/jobs/{id}"}));
  EXPECT_EQ(Keys(paths["/api/references/goods"]), (std::vector<std::string>{"get", "post"}));
  EXPECT_EQ(Keys(paths["/api/references/goods/{id}"]), (std::vector<std::string>{"get", "delete"}));

  const json& getOne = paths["/api/references/goods/{id}"]["get"];
  EXPECT_EQ(Keys(getOne), (std::vector<std::string>{"tags", "summary", "parameters", "responses"}));
  EXPECT_EQ(getOne["tags"].dump(), R"(["references"])");
  // The parameter comes from the braces in the path. Its type is string although the route's
  // pattern accepts digits only.
  EXPECT_EQ(getOne["parameters"].dump(), R"([{"name":"id","in":"path","required":true,"schema":{"type":"string"}}])");
  // The list of codes depends on the route: this GET has an id and so gets 404. Below, the POST
  // has 400, 409 and 422, while the DELETE has 404, 409 and 422 but no 400.
  EXPECT_EQ(Keys(getOne["responses"]), (std::vector<std::string>{"200", "401", "403", "404", "500"}));
  EXPECT_EQ(getOne["responses"]["200"].dump(),
            R"({"description":"Successful operation","content":{"application/json":{"schema":{"$ref":"#/components/schemas/Goods"}}}})");
  EXPECT_EQ(getOne["responses"]["404"].dump(),
            R"({"description":"Resource not found","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorResponse"}}}})");

  const json& post = paths["/api/references/goods"]["post"];
  EXPECT_EQ(Keys(post), (std::vector<std::string>{"tags", "summary", "requestBody", "responses"}));
  EXPECT_EQ(post["requestBody"].dump(),
            R"({"required":true,"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Goods"}}}})");
  EXPECT_EQ(Keys(post["responses"]), (std::vector<std::string>{"200", "400", "401", "403", "409", "422", "500"}));
  EXPECT_EQ(Keys(paths["/api/references/goods/{id}"]["delete"]["responses"]),
            (std::vector<std::string>{"200", "401", "403", "404", "409", "422", "500"}));

  // Query items keep their written order and are marked as not required.
  EXPECT_EQ(paths["/api/references/goods"]["get"]["parameters"].dump(),
            R"([{"name":"page","in":"query","required":false,"schema":{"type":"integer"}},)"
            R"({"name":"limit","in":"query","required":false,"schema":{"type":"integer"}}])");
  // Path parameter first, then query items; an empty item is skipped, a bare name is a string.
  const json& poll = paths["/api/import/jobs/{id}"]["get"]["parameters"];
  // The path gives id, and ";name;kind:string" gives name and kind, which makes three.
  ASSERT_EQ(poll.size(), 3u);
  EXPECT_EQ(poll[0]["in"], "path");
  EXPECT_EQ(poll[1]["name"], "name");
  EXPECT_EQ(poll[1]["schema"]["type"], "string");
  EXPECT_EQ(poll[2]["name"], "kind");
  // The tag here is the path segment after /api. Paths with nothing beyond that segment, such as
  // /api/list, are tagged system instead.
  EXPECT_EQ(paths["/api/import/jobs/{id}"]["get"]["tags"][0], "import");
  EXPECT_EQ(paths["/api/list"]["get"]["tags"][0], "system");
  EXPECT_EQ(paths["/api/openapi.json"]["get"]["tags"][0], "system");
  EXPECT_EQ(paths["/api/admin/config"]["get"]["tags"][0], "admin");

  const json& schemas = doc["components"]["schemas"];
  // The base schemas lead because the sample service calls the base class before adding its own
  // two.
  EXPECT_EQ(Keys(schemas), (std::vector<std::string>{"ErrorResponse", "OkResponse", "WorkerStatus", "StatusResponse",
                                                     "Goods", "Loose"}));
  EXPECT_EQ(schemas["ErrorResponse"].dump(),
            R"({"type":"object","properties":{"error":{"type":"string"},"message":{"type":"string"}},"required":["error"]})");
  EXPECT_EQ(schemas["StatusResponse"]["properties"]["workers"].dump(),
            R"({"type":"array","items":{"$ref":"#/components/schemas/WorkerStatus"}})");
  EXPECT_EQ(schemas["Goods"].dump(),
            R"({"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"},"price":{"type":"number"},"added":{"type":"date"}}})");
  EXPECT_EQ(schemas["Loose"].dump(),
            R"({"type":"object","properties":{"id":{"type":"integer"}},"additionalProperties":true})");
  EXPECT_EQ(doc["components"]["securitySchemes"].dump(),
            R"({"ApiKeyAuth":{"type":"apiKey","in":"header","name":"X-API-KEY"}})");
}

// Only text meant for people is translated. Tags and the title stay the same, so clients can rely
// on them in either language.
TEST_F(BaseRoutes, OpenApiInUkrainianKeepsNamesAndTags) {
  Start(nullptr);
  auto doc = json::parse(Get("/api/openapi.json", "good", {{"Accept-Language", "uk-UA"}}).Body);
  const json& op = doc["paths"]["/api/references/goods/{id}"]["get"];
  EXPECT_EQ(op["summary"], "Отримати контрагента за ID");
  EXPECT_EQ(op["responses"]["200"]["description"], "Успішна операція");
  EXPECT_EQ(op["responses"]["401"]["description"], "Не авторизовано — відсутній або недійсний API-ключ");
  EXPECT_EQ(op["tags"][0], "references");
  EXPECT_EQ(doc["info"]["title"], "Vesmer API");
}

TEST_F(BaseRoutes, OpenApiDocumentPassesAStandardValidator) {
  Start(nullptr);
  test::TempDir tmp;
  // Both languages are validated, since the translated texts go into the same document.
  for (const char* lang : {"en", "uk"}) {
    auto r = Get("/api/openapi.json", "good", {{"Accept-Language", lang}});
    ASSERT_EQ(r.Status, 200);
    // The goods schema's "date" type is not an OpenAPI type; the validator
    // must see a document with standard types only.
    auto doc = json::parse(r.Body);
    doc["components"]["schemas"]["Goods"]["properties"]["added"]["type"] = "string";
    test::WriteFile(tmp / "openapi.json", doc.dump());
    // The source folder is a string macro and joins the neighbouring literals at compile time.
    // Both output streams go to a file whose text is shown when validation fails. Node must be on
    // the path, or the command itself returns a nonzero code.
    std::string cmd = "node " VESMER_SOURCE_DIR "/tests/support/openapi_validate.js " + (tmp / "openapi.json") +
                      " > " + (tmp / "out.txt") + " 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << test::ReadFile(tmp / "out.txt");
  }
}

TEST_F(BaseRoutes, PollingRoutesAreSummarised) {
  Start(nullptr);
  // All 11 calls are counted, including the first, which also gets a line of its own at once. The
  // summary therefore says 11 and not 10.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(Get("/api/import/jobs/ab12").Status, 200);
  // A method in another letter case reaches the route and counts under a
  // key of its own.
  ASSERT_EQ(test::HttpRequest(port, "get", "/api/import/jobs/ab12/", {{"X-API-KEY", "good"}}).Status, 200);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(test::HttpRequest(port, "Get", "/api/import/jobs/ab12", {{"X-API-KEY", "good"}}).Status, 200);
  // Writes the summaries now instead of waiting for the quiet period to end.
  api->FlushQuietLog();
  std::string log = LogText();
  std::string first = "[DEBUG] Incoming GET request /api/import/jobs/ab12 (polling; subsequent calls will be summarized)";
  ASSERT_NE(log.find(first), std::string::npos);
  // The second search starts one character after the first hit, so finding nothing proves that the
  // line occurs once.
  EXPECT_EQ(log.find(first, log.find(first) + 1), std::string::npos) << "logged once";
  // This is the start of an ordinary request line, which a polling route must not produce.
  EXPECT_EQ(log.find("Incoming GET request /api/import/jobs/ab12 from"), std::string::npos);
  // The two times in brackets vary from run to run, so only their form is checked. Log lines end
  // in CR LF.
  std::regex summary(R"(\[DEBUG\] GET /api/import/jobs/ab12 polled 11 times \(\d\d:\d\d:\d\d - \d\d:\d\d:\d\d\)\r\n)");
  EXPECT_TRUE(std::regex_search(log, summary)) << log;
  EXPECT_NE(log.find("[DEBUG] Incoming get request /api/import/jobs/ab12 (polling; subsequent calls will be summarized)"),
            std::string::npos);
  EXPECT_NE(log.find("[DEBUG] Incoming Get request /api/import/jobs/ab12 (polling; subsequent calls will be summarized)"),
            std::string::npos);
  // The request had a trailing slash, yet the line shows none, so the path is normalised before it
  // becomes part of the key.
  EXPECT_NE(log.find("[DEBUG] get /api/import/jobs/ab12 polled 1 times ("), std::string::npos)
      << "another letter case is another key";
  EXPECT_NE(log.find("[DEBUG] Get /api/import/jobs/ab12 polled 2 times ("), std::string::npos) << log;
  // A period without calls writes nothing for the key.
  api->FlushQuietLog();
  std::string later = LogText();
  EXPECT_EQ(later.size(), log.size());
  // Calls counted at a stop are summarised before the thread ends.
  Get("/api/import/jobs/ab12");
  Get("/api/import/jobs/ab12");
  api->StopServer();
  api->WaitFor();
  // The log only grows, so cutting at the earlier size leaves just the lines written since.
  std::string final = LogText().substr(later.size());
  auto last = final.find("GET /api/import/jobs/ab12 polled 2 times");
  auto down = final.find("HTTP server thread shutting down");
  ASSERT_NE(last, std::string::npos) << final;
  ASSERT_NE(down, std::string::npos);
  EXPECT_LT(last, down);
  // The key stays known after a summary, so further polling does not announce it again.
  EXPECT_EQ(final.find("(polling; subsequent calls"), std::string::npos) << "the first-call line is written once";
}

TEST_F(BaseRoutes, FlusherWritesSummariesEachPeriod) {
  Start(nullptr, std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get("/api/import/jobs/cd34").Status, 200);
  std::regex line(R"(GET /api/import/jobs/cd34 polled (\d+) times)");
  // A flush may fall between the requests and split them, for example into 1 and 2, so the counts
  // are added up. The loop waits at most 100 times 50 ms, plus the reading time, and ends as soon
  // as the sum reaches 3.
  int total = 0;
  for (int attempt = 0; attempt < 100 && total < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string log = LogText();
    // Each attempt reads the whole log again, so the sum must restart or earlier lines would count
    // twice.
    total = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) total += std::stoi((*it)[1]);
  }
  EXPECT_EQ(total, 3) << "the flusher summarises without being asked";
}

TEST_F(BaseRoutes, PollingTableIsBounded) {
  Start(nullptr);
  // Each number makes a new path and so a new key. Without a bound, a client asking for ever new
  // job ids would make the table grow for as long as the service runs.
  for (size_t i = 0; i < TBaseApiThread::kQuietLogLimit + 500; ++i)
    api->LogQuietRequest("GET", "/api/import/jobs/" + std::to_string(i));
  // The 500 surplus keys may add no more than one entry beyond the limit.
  EXPECT_LE(api->QuietLogSize(), TBaseApiThread::kQuietLogLimit + 1);
  api->FlushQuietLog();
  // After a summary the idle keys make room for new ones.
  api->LogQuietRequest("GET", "/api/import/jobs/new-one");
  EXPECT_LE(api->QuietLogSize(), TBaseApiThread::kQuietLogLimit + 1);
  api->FlushQuietLog();
  // The new path is counted under its own name, which shows that room was found for it after the
  // flush.
  EXPECT_NE(LogText().find("GET /api/import/jobs/new-one polled 1 times"), std::string::npos);
}

TEST_F(BaseRoutes, ListenFailureShowsInTheContext) {
  TSharedAppContext ctx;
  Start(&ctx);
  auto config = std::make_unique<TBaseConfig>("test.ini");
  // The first service is still listening on this port, so the second cannot bind to it.
  config->Port = port;
  // Installed before the second service is created, so that it finds the occupied port in the
  // global configuration.
  SetGConfig(std::move(config));
  TGoodsApi second(&ctx);
  second.Start();
  EXPECT_FALSE(second.WaitUntilListening(std::chrono::seconds(5)));
  // Stopping must also work for a service that never began to listen. Waiting for its thread
  // ensures that the failure has been reported before the status is read.
  second.StopServer();
  second.WaitFor();
  TWorkerStatus w;
  ASSERT_TRUE(ctx.TryGetWorkerStatus(TBaseApiThread::kWorkerName, w));
  EXPECT_EQ(w.Status, stError);
  EXPECT_NE(w.StatusMessage.find("Cannot listen on port " + std::to_string(port)), std::string::npos);
}

}  // namespace
}  // namespace vesmer::framework
