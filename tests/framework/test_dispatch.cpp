/*
 * Runs a real HTTP API server on loopback and checks what it answers and logs. A test starts the
 * server through its fixture, sends requests to the port it got, and compares status, body and log
 * lines, often byte for byte. The routes registered here mostly echo what their handlers received,
 * so a reply shows how the request was matched, split and decoded. The log file and the global
 * configuration are shared by the whole process, so log checks depend on which lines a test reads,
 * and a test that swaps the configuration affects what later servers see.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/baseconfig.h"
#include "framework/basethreadapi.h"
#include "framework/logger.h"
#include "tests/support/apitest.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/keyapi.h"
#include "tests/support/tempdir.h"
#include "tests/support/testlog.h"

namespace vesmer::framework {
namespace {

using nlohmann::json;
using test::HttpRequest;
using test::RawExchange;

// One log file for the whole test process; each test reads its own lines.
[[maybe_unused]] auto* gLog = test::UseTestLog("dispatch.log");

std::string LogText() { return test::TestLogText(); }

// Set by the handler of /api/slow on a server thread and polled by the stop test. It stays true
// once set, so a test that waits on it must clear it before sending its request.
std::atomic<bool> gSlowEntered{false};

class TTestApi : public test::TKeyAuthApi {
 public:
  using TKeyAuthApi::TKeyAuthApi;

 protected:
  // Order matters here: where two routes fit the same method and path, the one added earlier
  // answers.
  void RegisterRoutes() override {
    TBaseApiThread::RegisterRoutes();
    // Builds a handler that reports what it was given. The tag is captured by value because the
    // handler outlives this call. nlohmann::json sorts object keys, so replies read params, role,
    // tag whatever the order of the assignments, and the expected bodies below rely on that.
    auto echo = [](const std::string& tag) {
      return [tag](const std::vector<std::string>& params, const std::string& role, const THttpRequest&,
                   THttpResponse& resp) {
        json out;
        out["tag"] = tag;
        out["params"] = params;
        out["role"] = role;
        SendJSON(resp, out.dump(), 200);
      };
    };
    // Each capture group becomes one entry of params, in order: /api/items/12/parts/abc gives "12"
    // and "abc". An id such as 1x fails the digits group, so the request ends as an unknown
    // endpoint.
    AddRoute("GET", "/api/items/{id}/parts/{part}", "^/api/items/(\\d+)/parts/([a-z]+)$", echo("items"), "Items");
    AddRoute("GET", "/api/raw/{rest}", "^/api/raw/(.*)$", echo("raw"), "Raw");
    AddRoute("GET", "/api/first", "^/api/first$", echo("first"), "First");
    // Same method and pattern as the route above, with another tag: a reply tagged "second" would
    // show that the order of registration no longer decides.
    AddRoute("GET", "/api/first", "^/api/first$", echo("second"), "Never reached");
    AddRoute("POST", "/api/first", "^/api/first$", echo("post"), "Post");
    AddRoute("GET", "/", "^/$", echo("root"), "Root");
    AddRoute("GET", "/api/query", "^/api/query$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest& req, THttpResponse& resp) {
               // Starts as an array so that a request without parameters dumps as [] and not null.
               // Pairs in an array also keep order and repeated names, which an object would lose.
               json out = json::array();
               for (const auto& [k, v] : req.Query) out.push_back({k, v});
               SendJSON(resp, out.dump(), 200);
             },
             "Query", "", "", "page:integer;limit:integer");
    AddRoute("GET", "/api/fail", "^/api/fail$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse&) {
               // The text holds a quote, a backslash and a line break, the characters that need
               // escaping in the JSON reply and would break up a log line.
               throw std::runtime_error("bad \"quote\" \\ and\nline");
             },
             "Fails");
    AddRoute("GET", "/api/busy", "^/api/busy$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest& req, THttpResponse&) {
               // The cause comes from the query, so one route can produce refusals with different
               // texts, which the log test needs to count them apart.
               throw TDatabaseUnavailable(req.GetQuery("cause"));
             },
             "Refused as a hung database refuses");
    AddRoute("POST", "/api/form", "^/api/form$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest& req, THttpResponse& resp) {
               json out;
               out["fields"] = json::array();
               for (const auto& [k, v] : req.Fields) out["fields"].push_back({k, v});
               out["files"] = json::array();
               for (const auto& f : req.Files) {
                 std::string hex;
                 // Two hex digits per byte, high half first: 0xFF gives "ff". The loop variable is
                 // unsigned because a negative char would index outside the digit string. Hex is
                 // used because dump() throws on bytes that are not valid UTF-8.
                 for (unsigned char ch : f.Data) hex += "0123456789abcdef"[ch >> 4], hex += "0123456789abcdef"[ch & 15];
                 out["files"].push_back({f.FieldName, f.FileName, f.ContentType, hex});
               }
               SendJSON(resp, out.dump(), 200);
             },
             "Form");
    AddRoute("POST", "/api/body", "^/api/body$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest& req, THttpResponse& resp) {
               // Only the size and the first 8 bytes go back, enough to show that a body of
               // megabytes arrived whole without echoing it. A shorter body gives what it has.
               SendJSON(resp, json{{"size", req.Body.size()}, {"head", req.Body.substr(0, 8)}}.dump(), 200);
             },
             "Body");
    AddRoute("GET", "/api/slow", "^/api/slow$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse& resp) {
               // Raised before the sleep, so a test that sees it knows the request is inside the
               // handler and has most of the 700 ms left to act.
               gSlowEntered = true;
               std::this_thread::sleep_for(std::chrono::milliseconds(700));
               SendJSON(resp, "{\"slow\":true}", 200);
             },
             "Slow");
  }
};

class Dispatch : public test::TApiTest<TTestApi> {
 protected:
  void Start(const std::string& whitelist = "127.0.0.1", std::function<void(THttpServerOptions&)> tune = {}) {
    StartApi(whitelist, nullptr, [&](TTestApi& a) {
      // The default tune is an empty std::function, and calling that would throw
      // std::bad_function_call.
      if (tune) tune(a.ServerOptions);
    });
  }
  // Sends the key that the API accepts. Tests of refused keys call HttpRequest themselves.
  test::HttpReply Get(const std::string& target, const std::string& method = "GET") {
    return HttpRequest(port, method, target, {{"X-API-KEY", "good"}});
  }
};

struct RouteCase {
  const char* Method;
  const char* Target;
  int Status;
  const char* Body;
};
// GoogleTest finds this by argument-dependent lookup and names a failing case by its method and
// target. Without it the struct would be printed as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.Method << ' ' << c.Target; }

// Dispatch already derives from a test fixture, so only the parameter interface is added;
// TestWithParam would bring in testing::Test a second time.
class DispatchRoutes : public Dispatch, public testing::WithParamInterface<RouteCase> {};

TEST_P(DispatchRoutes, Answer) {
  Start();
  const auto& c = GetParam();
  auto r = Get(c.Target, c.Method);
  EXPECT_EQ(r.Status, c.Status);
  EXPECT_EQ(r.Body, c.Body);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
}

// The cases fix how a target is read. The query and trailing slashes are dropped before matching,
// so // is the root. The path is matched undecoded: %31%32 is not 12 to the digits group, and the
// raw route returns a%20b%2Fc as sent. Query values are decoded, with + as a blank, and a name
// without = gets an empty value. Paths keep their letter case, and a known path with the wrong
// method is 404.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchRoutes,
    testing::Values(
        RouteCase{"GET", "/api/items/12/parts/abc", 200,
                  R"({"params":["12","abc"],"role":"administrator","tag":"items"})"},
        // Routes match methods without letter case.
        RouteCase{"get", "/api/items/12/parts/abc", 200,
                  R"({"params":["12","abc"],"role":"administrator","tag":"items"})"},
        RouteCase{"gEt", "/api/items/12/parts/abc", 200,
                  R"({"params":["12","abc"],"role":"administrator","tag":"items"})"},
        RouteCase{"GET", "/api/items/12/parts/abc/", 200,
                  R"({"params":["12","abc"],"role":"administrator","tag":"items"})"},
        RouteCase{"GET", "/api/items/12/parts/abc//?x=1", 200,
                  R"({"params":["12","abc"],"role":"administrator","tag":"items"})"},
        RouteCase{"GET", "/API/ITEMS/12/parts/abc", 404, R"({"error":"Unknown endpoint"})"},
        RouteCase{"GET", "/api/items/1x/parts/abc", 404, R"({"error":"Unknown endpoint"})"},
        RouteCase{"PATCH", "/api/items/12/parts/abc", 404, R"({"error":"Unknown endpoint"})"},
        RouteCase{"FROBNICATE", "/api/first", 404, R"({"error":"Unknown endpoint"})"},
        RouteCase{"GET", "/api/raw/a%20b%2Fc?q=%41", 200, R"({"params":["a%20b%2Fc"],"role":"administrator","tag":"raw"})"},
        RouteCase{"GET", "/api/items/%31%32/parts/abc", 404, R"({"error":"Unknown endpoint"})"},
        RouteCase{"GET", "/api/first", 200, R"({"params":[],"role":"administrator","tag":"first"})"},
        RouteCase{"POST", "/api/first", 200, R"({"params":[],"role":"administrator","tag":"post"})"},
        RouteCase{"post", "/api/first", 200, R"({"params":[],"role":"administrator","tag":"post"})"},
        RouteCase{"patch", "/api/first", 404, R"({"error":"Unknown endpoint"})"},
        RouteCase{"GET", "/", 200, R"({"params":[],"role":"administrator","tag":"root"})"},
        RouteCase{"GET", "//", 200, R"({"params":[],"role":"administrator","tag":"root"})"},
        RouteCase{"GET", "/api/query?page=2&limit=10&name=a%20b+c&flag", 200,
                  R"([["page","2"],["limit","10"],["name","a b c"],["flag",""]])"},
        RouteCase{"GET", "/api/query/?page=3", 200, R"([["page","3"]])"}));

TEST_F(Dispatch, RequestLinesAreLoggedWithTheRawUrl) {
  Start();
  Get("/api/query?page=1");
  Get("/api/nothing/here?x=%20");
  std::string log = LogText();
  // The line end is part of the searched text, so this also proves that a known route gets no
  // suffix, unlike the unknown endpoint below.
  EXPECT_NE(log.find("[DEBUG] Incoming GET request /api/query?page=1 from 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] Incoming GET request /api/nothing/here?x=%20 from 127.0.0.1 (unknown endpoint)\r\n"),
            std::string::npos);
}

TEST_F(Dispatch, RefusedKeyAnswers401WithTheReason) {
  Start();
  auto r = HttpRequest(port, "GET", "/api/query?x=1", {{"X-API-KEY", "wrong"}});
  EXPECT_EQ(r.Status, 401);
  // Checked twice: the exact bytes show that the quotes in the reason are escaped, and the parsed
  // value shows that a client gets the plain text back.
  EXPECT_EQ(r.Body, R"({"error":"Invalid \"API\" key"})");
  EXPECT_EQ(json::parse(r.Body)["error"], "Invalid \"API\" key");
  EXPECT_NE(LogText().find("[WARN ] GET /api/query?x=1 from 127.0.0.1: not authorized: Invalid \"API\" key\r\n"),
            std::string::npos);
  // Unknown paths are refused the same way: nothing is routed before the key is checked.
  EXPECT_EQ(HttpRequest(port, "GET", "/nowhere").Status, 401);
}

TEST_F(Dispatch, AddressOutsideTheWhitelistGets403WhateverTheKey) {
  Start("10.0.0.1;192.168.0.0/24");
  for (const char* key : {"good", "wrong", ""}) {
    auto r = HttpRequest(port, "GET", "/api/first", {{"X-API-KEY", key}});
    EXPECT_EQ(r.Status, 403) << key;
    EXPECT_EQ(r.Body, R"({"error":"Forbidden"})");
  }
  std::string log = LogText();
  EXPECT_NE(log.find("[WARN ] IP 127.0.0.1 is not allowed\r\n"), std::string::npos);
  EXPECT_EQ(log.find("not authorized"), std::string::npos) << "the key must not be checked for such a client";
}

TEST_F(Dispatch, RefusalsOfAHungResourceWriteALineASecondPerCause) {
  Start();
  // Everything below looks at the log from this offset on, so earlier lines do not enter the
  // counts.
  const size_t logBefore = LogText().size();
  constexpr int kThreads = 16, kEach = 40;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // In any 40 successive values of i, t + i is divisible by 4 exactly 10 times, whatever t
        // is. With 16 threads that makes 160 refusals of the one cause and 480 of the other.
        const char* cause = (t + i) % 4 == 0 ? "did%20not%20come%20free" : "The%20database%20is%20busy";
        auto r = Get(std::string("/api/busy?cause=") + cause);
        if (r.Status == 503 && r.Body.rfind("{\"error\":\"Database not available\", \"message\":\"", 0) == 0) ++refused;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused.load(), kThreads * kEach);
  const std::string busy = "[ERROR] Handler error: Database not available: The database is busy";
  const std::string late = "[ERROR] Handler error: Database not available: did not come free";
  const uint64_t lateCount = kThreads * kEach / 4;
  test::TRepeatedCount busyLines, lateLines;
  // Lines left out are reported later as a count within another line, so the totals are polled
  // until they stand for all 640 refusals.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        const std::string log = LogText().substr(logBefore);
        busyLines = test::CountRepeated(log, busy);
        lateLines = test::CountRepeated(log, late);
        return busyLines.Events + lateLines.Events >= kThreads * kEach;
      },
      std::chrono::seconds(30)));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(busyLines.Events, kThreads * kEach - lateCount);
  EXPECT_EQ(lateLines.Events, lateCount);
  // The elapsed time is cut to whole seconds, so the bound leaves room for the part seconds at
  // both ends: a run of 2.4 s counts as 2 and allows 4 lines.
  EXPECT_LE(busyLines.Lines, static_cast<size_t>(seconds) + 2);
  EXPECT_LE(lateLines.Lines, static_cast<size_t>(seconds) + 2);
  EXPECT_NE(LogText().find(busy + " (", logBefore), std::string::npos) << "the count of those left out";
  // Other failures are each written: they are not a refusal that comes with
  // every waiting client.
  Get("/api/fail");
  Get("/api/fail");
  EXPECT_EQ(test::CountRepeated(LogText().substr(logBefore), "[ERROR] Handler error: bad").Lines, 2u);
}

TEST_F(Dispatch, FailingHandlerGives500WithValidJson) {
  Start();
  auto r = Get("/api/fail");
  EXPECT_EQ(r.Status, 500);
  // rfind with position 0 is a prefix test: it matches only at the very start of the body.
  EXPECT_EQ(r.Body.rfind("{\"error\":\"Internal server error\", \"message\":\"", 0), 0u) << r.Body;
  auto body = json::parse(r.Body);
  EXPECT_EQ(body["error"], "Internal server error");
  EXPECT_EQ(body["message"], "bad \"quote\" \\ and\nline");
  // The line break of the message is written escaped: one event, one log line.
  std::string log = LogText();
  // A backslash is doubled there, so it reads as no escape.
  EXPECT_NE(log.find("[ERROR] Handler error: bad \"quote\" \\\\ and\\nline\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nline"), std::string::npos);
  EXPECT_EQ(Get("/api/first").Status, 200) << "the service goes on after a failing handler";
}

TEST_F(Dispatch, MultipartFieldsAndFilesArriveInOrder) {
  Start();
  std::string type;
  // The length is given because the data begins with a zero byte, which would end a plain C string
  // at once. A line break followed by two dashes looks like the start of a multipart boundary, so
  // a parser that splits there would cut the file short.
  std::string binary("\x00\x01\xFF\r\n--x", 8);
  std::string body = test::MultipartBody({{"block_id", "", "", "7"},
                                          {"file", "price.xlsx", "application/octet-stream", binary},
                                          {"comment", "", "", "Прайс"},
                                          {"file2", "b.csv", "text/csv", "a;b\r\n1;2"},
                                          {"block_id", "", "", "8"}},
                                         type);
  // MultipartBody filled in type, which must go out with the body it was made for. The block_id
  // field is sent twice to show that repeated names are all kept.
  auto r = HttpRequest(port, "POST", "/api/form", {{"X-API-KEY", "good"}, {"Content-Type", type}}, body);
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto out = json::parse(r.Body);
  EXPECT_EQ(out["fields"], json::parse(R"([["block_id","7"],["comment","Прайс"],["block_id","8"]])"));
  ASSERT_EQ(out["files"].size(), 2u);
  EXPECT_EQ(out["files"][0][0], "file");
  EXPECT_EQ(out["files"][0][1], "price.xlsx");
  EXPECT_EQ(out["files"][0][2], "application/octet-stream");
  EXPECT_EQ(out["files"][0][3], "0001ff0d0a2d2d78");
  EXPECT_EQ(out["files"][1], json::parse(R"(["file2","b.csv","text/csv","613b620d0a313b32"])"));
}

TEST_F(Dispatch, UrlEncodedFormFields) {
  Start();
  auto r = HttpRequest(port, "POST", "/api/form",
                       {{"X-API-KEY", "good"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                       "a=1&b=x%20y&a=2");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(json::parse(r.Body)["fields"], json::parse(R"([["a","1"],["b","x y"],["a","2"]])"));
}

TEST_F(Dispatch, LargeBodiesArriveWholeAndOversizedOnesGet413) {
  Start("127.0.0.1", [](THttpServerOptions& o) { o.MaxBodySize = 4 * 1024 * 1024; });
  std::string big(3 * 1024 * 1024, 'z');
  // Replaces exactly 8 bytes with 8, so the size stays 3 MiB and the head is recognisable in the
  // reply.
  big.replace(0, 8, "{\"a\":12}");
  auto r = HttpRequest(port, "POST", "/api/body", {{"X-API-KEY", "good"}}, big);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(json::parse(r.Body)["size"], big.size());
  EXPECT_EQ(json::parse(r.Body)["head"], "{\"a\":12}");
  // Refused on the announced length, before the body is read.
  auto t0 = std::chrono::steady_clock::now();
  // 4194305 is one byte more than the 4 MiB limit. Only three bytes follow, so a server that
  // waited for the whole body would not answer in time.
  r = RawExchange(port,
                  "POST /api/body HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\nContent-Length: 4194305\r\n"
                  "Connection: close\r\n\r\nabc");
  EXPECT_EQ(r.Status, 413);
  EXPECT_EQ(json::parse(r.Body)["error"], "Request body too large");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(Dispatch, DefaultBodyLimitIs256MiB) {
  Start();
  // 268435457 is 256 * 1024 * 1024 + 1, the smallest length past the limit. No body is sent.
  auto r = RawExchange(port,
                       "POST /api/body HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\nContent-Length: 268435457\r\n"
                       "Connection: close\r\n\r\n");
  EXPECT_EQ(r.Status, 413);
}

TEST_F(Dispatch, IdleConnectionsAreClosed) {
  Start("127.0.0.1", [](THttpServerOptions& o) { o.HeaderTimeout = std::chrono::seconds(1); });
  int fd = test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  // Keeps a failing test from hanging: if the server never closes, recv gives up after 10 s with
  // -1, whereas an orderly close returns 0.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto t0 = std::chrono::steady_clock::now();
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  EXPECT_EQ(n, 0) << "the server closes an idle connection";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  ::close(fd);
}

TEST_F(Dispatch, ConnectionsAreBounded) {
  Start("127.0.0.1", [](THttpServerOptions& o) { o.MaxConnections = 2; });
  int a = test::ConnectLoopback(port);
  int b = test::ConnectLoopback(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Gives the server time to accept both silent connections; otherwise the request below might
  // take one of the two places.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto refused = Get("/api/first");
  EXPECT_EQ(refused.Status, 503) << "a third connection is turned away with an answer";
  EXPECT_EQ(refused.Body, R"({"error":"Too many connections"})");
  ::close(a);
  ::close(b);
  int status = 0;
  // The server notices the closed sockets only after a while, so the request is repeated for up to
  // 50 rounds with a pause of 50 ms each.
  for (int i = 0; i < 50 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = Get("/api/first").Status;
  }
  EXPECT_EQ(status, 200) << "served again once connections are free";
}

TEST_F(Dispatch, StopLetsARunningAnswerFinish) {
  Start();
  gSlowEntered = false;
  // launch::async is needed: a deferred call would not run before get(), and the loop below would
  // wait for the flag forever.
  auto pending = std::async(std::launch::async, [this] { return Get("/api/slow"); });
  while (!gSlowEntered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  api->StopServer();
  api->WaitFor();
  auto r = pending.get();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"slow\":true}");
  EXPECT_EQ(Get("/api/first").Status, 0) << "nothing listens after the stop";
  std::string log = LogText();
  auto starting = log.find("[INFO ] HTTP server thread starting");
  auto active = log.find("[INFO ] HTTP server active on port " + std::to_string(port) + "\r\n");
  auto stop = log.find("[INFO ] StopServer: sending dummy connection");
  auto down = log.find("[INFO ] HTTP server thread shutting down");
  // find returns npos, the largest value, for a missing line, which would let some of the order
  // checks below pass. So each line must be found first.
  ASSERT_NE(starting, std::string::npos);
  ASSERT_NE(active, std::string::npos);
  ASSERT_NE(stop, std::string::npos);
  ASSERT_NE(down, std::string::npos);
  EXPECT_LT(starting, active);
  EXPECT_LT(active, stop);
  EXPECT_LT(stop, down);
}

TEST_F(Dispatch, UpgradeRequestEndsServing) {
  Start();
  api->UpgradeRequested = true;
  api->WaitFor();  // ends by itself, no stop request needed
  EXPECT_TRUE(api->Finished());
}

TEST_F(Dispatch, PortInUseIsAnErrorThatShows) {
  Start();
  // The second server takes its port from the global configuration, so that is replaced before it
  // is created. The first server keeps running on the same port.
  auto config = std::make_unique<TBaseConfig>("dispatch.ini");
  config->Port = port;  // taken by the first server
  SetGConfig(std::move(config));
  TTestApi second(nullptr);
  second.Start();
  EXPECT_FALSE(second.WaitUntilListening(std::chrono::seconds(5)));
  EXPECT_FALSE(second.ListenError().empty());
  second.StopServer();
  second.WaitFor();
  EXPECT_NE(LogText().find("[ERROR] HTTP server could not listen on port " + std::to_string(port) + ": "),
            std::string::npos);
  EXPECT_EQ(Get("/api/first").Status, 200) << "the first server is untouched";
}

TEST(DispatchBase, BaseAuthorizeRefusesEveryRequest) {
  auto config = std::make_unique<TBaseConfig>("dispatch.ini");
  // Port 0 lets the system choose a free port, which ListeningPort reports once the server is up.
  config->Port = 0;
  SetGConfig(std::move(config));
  // Adds nothing to the base class, so the base's own authorization answers: a service that
  // forgets to supply one refuses requests and does not admit them.
  class TBare : public TBaseApiThread {
   public:
    using TBaseApiThread::TBaseApiThread;
  } bare(nullptr);
  bare.Start();
  ASSERT_TRUE(bare.WaitUntilListening(std::chrono::seconds(5)));
  auto r = HttpRequest(bare.ListeningPort(), "GET", "/api/status", {{"X-API-KEY", "anything"}});
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Body, R"({"error":"This function should be implemented in descendants."})");
  bare.StopServer();
  bare.WaitFor();
  SetGConfig(nullptr);
}

TEST(DispatchBase, BadRoutePatternIsRefusedAtRegistration) {
  class TBadRoute : public TBaseApiThread {
   public:
    using TBaseApiThread::TBaseApiThread;
    // The pattern has an unclosed group. The error must come from AddRoute itself, with no server
    // started and no request made.
    void Register() { AddRoute("GET", "/x", "^/x(", {}, "bad"); }
  } api(nullptr);
  EXPECT_THROW(api.Register(), std::invalid_argument);
}

}  // namespace
}  // namespace vesmer::framework
