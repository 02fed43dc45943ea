// The HTTP front door under hostile and careless clients: malformed framing,
// refused clients with large bodies, slow and idle sockets by the thousand,
// handlers that wait, and what reaches the log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/appcontext.h"
#include "framework/baseconfig.h"
#include "framework/basethreadapi.h"
#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "framework/resourcegate.h"
#include "framework/servicemain.h"
#include "platform/sysinfo.h"
#include "tests/support/apitest.h"
#include "tests/support/httpclient.h"
#include "tests/support/keyapi.h"
#include "tests/support/tempdir.h"
#include "tests/support/testlog.h"

namespace vesmer::framework {
namespace {

using nlohmann::json;
using test::HttpRequest;
using Clock = std::chrono::steady_clock;

// One log file for the whole test process; each test reads its own lines.
[[maybe_unused]] auto* gLog = test::UseTestLog("frontdoor.log");

std::string LogText() { return test::TestLogText(); }

// Lets tests hold handlers inside the pool until they say so.
struct TLatch {
  std::mutex Lock;
  std::condition_variable Cond;
  int Waiting = 0;
  bool Open = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(Lock);
    ++Waiting;
    Cond.notify_all();
    Cond.wait(lock, [this] { return Open; });
    --Waiting;
  }
  void WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(Lock);
    Cond.wait_for(lock, std::chrono::seconds(10), [&] { return Waiting >= n; });
  }
  int CountWaiting() {
    std::lock_guard<std::mutex> lock(Lock);
    return Waiting;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(Lock);
    Open = true;
    Cond.notify_all();
  }
};
TLatch* gLatch = nullptr;
// The outside resource of the gated route.
TResourceGate* gGate = nullptr;

class TFrontApi : public test::TKeyAuthApi {
 public:
  using TKeyAuthApi::TKeyAuthApi;

 protected:
  void RegisterRoutes() override {
    TBaseApiThread::RegisterRoutes();
    AddRoute("GET", "/api/first", "^/api/first$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse& resp) {
               SendJSON(resp, "{\"first\":true}", 200);
             },
             "First");
    AddRoute("GET", "/api/query", "^/api/query$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse& resp) {
               SendJSON(resp, "{}", 200);
             },
             "Query");
    AddRoute("POST", "/api/body", "^/api/body$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest& req, THttpResponse& resp) {
               SendJSON(resp, json{{"size", req.Body.size()}, {"body", req.Body.substr(0, 16)}}.dump(), 200);
             },
             "Body");
    AddRoute("POST", "/api/json", "^/api/json$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest& req, THttpResponse& resp) {
               // As the services' JSON routes read their bodies.
               try {
                 nlohmann::ordered_json value = ReadJsonBody(req);
                 SendJSON(resp, json{{"items", value.size()}, {"fields", req.Fields.size()}}.dump(), 200);
               } catch (const nlohmann::ordered_json::exception& e) {
                 SendJSON(resp, JsonError(std::string("Invalid JSON: ") + e.what()), 400);
               }
             },
             "JSON body");
    // A route whose work is bounded: a body past 1 MiB is refused before it
    // is read, and its refusals have a form of their own.
    THttpBodyRule& bounded = AddRoute(
        "POST", "/api/bounded", "^/api/bounded$",
        [](const std::vector<std::string>&, const std::string&, const THttpRequest& req, THttpResponse& resp) {
          nlohmann::ordered_json value = ReadJsonBody(req);
          SendJSON(resp, json{{"items", value.size()}}.dump(), 200);
        },
        "Bounded JSON body").Body;
    bounded.MaxBody = 1024 * 1024;
    bounded.Refuse = [](int status, const std::string& error, const std::string& message, THttpResponse& resp) {
      SendJSON(resp, json{{"result", "Error"}, {"message", error + ": " + message}, {"status_code", status}}.dump(),
               status);
    };
    AddRoute("GET", "/api/gated", "^/api/gated$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse& resp) {
               const auto deadline = std::chrono::seconds(60);
               TGatePass pass(*gGate, deadline);
               if (!pass) {
                 SendJSON(resp,
                          json{{"error", "Device busy"}, {"message", gGate->RefusalText(pass.Why(), deadline)}}.dump(),
                          503);
                 return;
               }
               SendJSON(resp, "{\"gated\":true}", 200);
             },
             "Waits on an outside resource");
    AddRoute("POST", "/api/bodyblock", "^/api/bodyblock$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest& req, THttpResponse& resp) {
               gLatch->Wait();
               SendJSON(resp, json{{"size", req.Body.size()}}.dump(), 200);
             },
             "Takes a body, then blocks until released");
    AddRoute("GET", "/api/refusals", "^/api/refusals$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse& resp) {
               // As a device refuses the requests that wait for it.
               gLatch->Wait();
               for (int i = 0; i < 50; ++i)
                 RefusalLines().Log(llWarn, "Request for device stop-test refused: Device stop-test is busy",
                                    TRepeatedLines::kOtherCauses);
               SendJSON(resp, "{\"refused\":50}", 200);
             },
             "Blocks until released, then logs refusals");
    AddRoute("GET", "/api/block", "^/api/block$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse& resp) {
               gLatch->Wait();
               SendJSON(resp, "{\"released\":true}", 200);
             },
             "Blocks until released");
  }
};

class FrontDoor : public test::TApiTest<TFrontApi> {
 protected:
  static void SetUpTestSuite() { platform::RaiseOpenFileLimit(); }
  void Start(const std::string& whitelist = "127.0.0.1", std::function<void(THttpServerOptions&)> tune = {}) {
    StartApi(whitelist, nullptr, [&](TFrontApi& a) {
      if (tune) tune(a.ServerOptions);
    });
  }
  test::HttpReply Get(const std::string& target) { return HttpRequest(port, "GET", target, {{"X-API-KEY", "good"}}); }
  // For tests that ask /api/status (the API is stopped before it goes).
  TSharedAppContext Context;
};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// ---- framing -----------------------------------------------------------------------

struct FramingCase {
  const char* Name;
  std::string Request;
  const char* StatusLine;
  const char* Body;  // exact body, or nullptr to skip
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.Name; }

const std::string kPost = "POST /api/body HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\n";

class Framing : public FrontDoor, public testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, OneWellFormedAnswerThenClose) {
  Start("127.0.0.1", [](THttpServerOptions& o) { o.MaxBodySize = 1024 * 1024; });
  const auto& c = GetParam();
  auto answer = test::RawBytes(port, c.Request, 5000);
  EXPECT_EQ(answer.Bytes.substr(0, answer.Bytes.find("\r\n")), c.StatusLine) << answer.Bytes;
  EXPECT_EQ(Occurrences(answer.Bytes, "HTTP/1."), 1u) << "answered once: " << answer.Bytes;
  EXPECT_TRUE(answer.Closed) << "the server closes the connection";
  auto reply = test::ParseReply(answer.Bytes);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  EXPECT_FALSE(json::parse(reply.Body, nullptr, false).is_discarded()) << reply.Body;
  if (c.Body != nullptr) {
    EXPECT_EQ(reply.Body, c.Body);
  }
}

std::string Chunked(const std::string& chunks) {
  return kPost + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    testing::Values(
        FramingCase{"length minus one", kPost + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request",
                    R"({"error":"Invalid Content-Length"})"},
        FramingCase{"length with letters", kPost + "Content-Length: 12abc\r\n\r\nhello world!",
                    "HTTP/1.1 400 Bad Request", R"({"error":"Invalid Content-Length"})"},
        FramingCase{"empty length", kPost + "Content-Length: \r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        FramingCase{"length of 2^64", kPost + "Content-Length: 18446744073709551616\r\n\r\n",
                    "HTTP/1.1 413 Content Too Large", R"({"error":"Request body too large"})"},
        FramingCase{"two different lengths", kPost + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nhello",
                    "HTTP/1.1 400 Bad Request", R"({"error":"Conflicting Content-Length"})"},
        FramingCase{"length list that disagrees", kPost + "Content-Length: 5, 3\r\n\r\nhello",
                    "HTTP/1.1 400 Bad Request", R"({"error":"Conflicting Content-Length"})"},
        FramingCase{"same length twice", kPost + "Content-Length: 5\r\nContent-Length: 05\r\nConnection: close\r\n\r\nhello",
                    "HTTP/1.1 200 OK", R"({"body":"hello","size":5})"},
        FramingCase{"gzip coding", kPost + "Transfer-Encoding: gzip\r\n\r\nhello", "HTTP/1.1 501 Not Implemented",
                    R"({"error":"Transfer-Encoding not supported"})"},
        FramingCase{"gzip then chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                    "HTTP/1.1 501 Not Implemented", nullptr},
        FramingCase{"chunked and a length",
                    kPost + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", nullptr},
        FramingCase{"chunked", Chunked("5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n"), "HTTP/1.1 200 OK",
                    R"({"body":"hello world","size":11})"},
        FramingCase{"bad chunk size", Chunked("zz\r\nabc\r\n0\r\n\r\n"), "HTTP/1.1 400 Bad Request",
                    R"({"error":"Malformed chunked body"})"},
        FramingCase{"chunk without its line end", Chunked("3\r\nabcXY0\r\n\r\n"), "HTTP/1.1 400 Bad Request", nullptr},
        FramingCase{"one chunk past the limit", Chunked("100001\r\n"), "HTTP/1.1 413 Content Too Large",
                    R"({"error":"Request body too large"})"},
        FramingCase{"chunks adding up past the limit",
                    Chunked("80000\r\n" + std::string(0x80000, 'a') + "\r\n80001\r\n"),
                    "HTTP/1.1 413 Content Too Large", nullptr},
        FramingCase{"tabs in the request line", "GET\t/api/first\tHTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", R"({"error":"Malformed request line"})"},
        FramingCase{"two blanks in the request line", "GET  /api/first HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", nullptr},
        FramingCase{"control bytes", std::string("\x01\x02garbage garbage\r\n\r\n"), "HTTP/1.1 400 Bad Request",
                    nullptr},
        FramingCase{"one word", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        FramingCase{"no version", "GET /api/first\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        FramingCase{"version 9.9", "GET /api/first HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
                    nullptr},
        FramingCase{"header without a colon", "GET /api/first HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", R"({"error":"Malformed header line"})"},
        FramingCase{"blank before the colon", "GET /api/first HTTP/1.1\r\nHost: x\r\nX-A : b\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", nullptr},
        FramingCase{"folded header", "GET /api/first HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", nullptr},
        FramingCase{"head past 64 KiB", "GET /api/first HTTP/1.1\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n",
                    "HTTP/1.1 431 Request Header Fields Too Large", nullptr},
        FramingCase{"bare line feeds", "\r\nGET /api/first HTTP/1.1\nHost: x\nX-API-KEY: good\nConnection: close\n\n",
                    "HTTP/1.1 200 OK", R"({"first":true})"},
        // Routes match methods without letter case.
        FramingCase{"lower-case method", "get /api/first HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\nConnection: close\r\n\r\n",
                    "HTTP/1.1 200 OK", R"({"first":true})"},
        FramingCase{"method in mixed case", "Post /api/body HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\n"
                    "Content-Length: 3\r\nConnection: close\r\n\r\nabc", "HTTP/1.1 200 OK", R"({"body":"abc","size":3})"},
        FramingCase{"unknown method in lower case", "patch /api/first HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\n"
                    "Connection: close\r\n\r\n", "HTTP/1.1 404 Not Found", R"({"error":"Unknown endpoint"})"},
        // A target in absolute form is served by its path and query.
        FramingCase{"absolute form", "GET http://x:4600/api/first HTTP/1.1\r\nHost: x:4600\r\nX-API-KEY: good\r\n"
                    "Connection: close\r\n\r\n", "HTTP/1.1 200 OK", R"({"first":true})"},
        FramingCase{"absolute form with a body", "POST HTTP://x/api/body?a=1 HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\n"
                    "Content-Length: 3\r\nConnection: close\r\n\r\nabc", "HTTP/1.1 200 OK", R"({"body":"abc","size":3})"},
        FramingCase{"absolute form with user information", "GET http://u:p@x/api/first HTTP/1.1\r\nHost: x\r\n"
                    "X-API-KEY: good\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"Malformed request line"})"},
        FramingCase{"empty Host", "GET /api/first HTTP/1.1\r\nHost:\r\nX-API-KEY: good\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", R"({"error":"Invalid Host header"})"},
        FramingCase{"Host holding a list", "GET /api/first HTTP/1.1\r\nHost: a, b\r\nX-API-KEY: good\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", R"({"error":"Invalid Host header"})"},
        FramingCase{"HTTP/1.1 without Host", "GET /api/first HTTP/1.1\r\nX-API-KEY: good\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", R"({"error":"Missing Host header"})"},
        FramingCase{"two Host headers", "GET /api/first HTTP/1.1\r\nHost: x\r\nHost: y\r\nX-API-KEY: good\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", R"({"error":"More than one Host header"})"},
        FramingCase{"HTTP/1.0 without Host", "GET /api/first HTTP/1.0\r\nX-API-KEY: good\r\n\r\n",
                    "HTTP/1.1 200 OK", R"({"first":true})"}));

TEST_F(FrontDoor, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  std::string one = "GET /api/first HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\n\r\n";
  std::string two = kPost + "Content-Length: 3\r\n\r\nabc";
  std::string three = "GET /api/nothing HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\nConnection: close\r\n\r\n";
  auto answer = test::RawBytes(port, one + two + three, 5000);
  EXPECT_TRUE(answer.Closed);
  auto a = answer.Bytes.find("HTTP/1.1 200 OK");
  auto b = answer.Bytes.find(R"({"body":"abc","size":3})");
  auto c = answer.Bytes.find("HTTP/1.1 404 Not Found");
  ASSERT_NE(a, std::string::npos) << answer.Bytes;
  ASSERT_NE(b, std::string::npos) << answer.Bytes;
  ASSERT_NE(c, std::string::npos) << answer.Bytes;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

// ---- refused before the body ---------------------------------------------------------

struct RefusalCase {
  const char* Whitelist;
  const char* Key;
  const char* StatusLine;
  const char* Body;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.StatusLine; }

class Refusal : public FrontDoor, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, AnsweredAtOnceWithoutReadingTheBody) {
  const auto& c = GetParam();
  Start(c.Whitelist);
  std::string head = "POST /api/body HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + std::string(c.Key) +
                     "\r\nContent-Length: 104857600\r\nExpect: 100-continue\r\n\r\n";
  auto answer = test::RawBytes(port, head, 5000);
  EXPECT_EQ(answer.Bytes.substr(0, answer.Bytes.find("\r\n")), c.StatusLine) << answer.Bytes;
  EXPECT_EQ(answer.Bytes.find("100 Continue"), std::string::npos) << "no invitation to send the body";
  EXPECT_TRUE(answer.Closed) << "then the connection closes";
  EXPECT_EQ(test::ParseReply(answer.Bytes).Body, c.Body);

  // A client that sends its body anyway gets the same answer long before the
  // 100 MiB are through, and the connection ends.
  int fd = test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  head.erase(head.find("Expect: 100-continue\r\n"), 22);
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string block(64 * 1024, 'x');
  size_t sent = 0;
  std::string got;
  bool closed = false;
  while (sent < 104857600 && !closed) {
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN) break;  // reset by the server
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, n > 0 ? 0 : 50) > 0) {
      char buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) closed = true;
      if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
  }
  // A client refused on accept is closed before it is read: its sending
  // fails, and the answer is waiting to be read.
  if (!closed) got += test::ReadUntilClosed(fd, 5000);
  ::close(fd);
  EXPECT_EQ(got.substr(0, got.find("\r\n")), c.StatusLine);
  EXPECT_LT(sent, 104857600u / 4) << "the server stopped taking the body";
}

INSTANTIATE_TEST_SUITE_P(Table, Refusal,
                         testing::Values(RefusalCase{"127.0.0.1", "wrong", "HTTP/1.1 401 Unauthorized",
                                                     R"({"error":"Invalid \"API\" key"})"},
                                         RefusalCase{"10.0.0.1", "good", "HTTP/1.1 403 Forbidden",
                                                     R"({"error":"Forbidden"})"}));

TEST_F(FrontDoor, AnAdmittedClientIsInvitedToSendItsBody) {
  Start();
  int fd = test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string head = kPost + "Content-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  auto reply = test::ParseReply(test::ReadUntilClosed(fd, 5000));
  ::close(fd);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, R"({"body":"hello","size":5})");
}

// ---- slow, idle and waiting ------------------------------------------------------------

// A connection from that loopback address (127.0.0.2 and so on reach the
// server as clients of their own), or -1. Its own port comes from below the
// system's range of ephemeral ports: the thousands of clients these tests
// open must not take the ports that other programs of the machine (other
// tests' services among them) have just found free and are about to bind.
int ConnectFrom(const char* address, uint16_t port) {
  constexpr uint16_t kFirstPort = 10000, kPorts = 22000;  // 10000 to 31999, below 32768
  static std::atomic<unsigned> next{0};
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(kFirstPort + next.fetch_add(1) % kPorts));
    inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0)
      return fd;
    const int error = errno;
    ::close(fd);
    // A port another socket holds: the next one. Anything else is final.
    if (error != EADDRINUSE && error != EADDRNOTAVAIL) return -1;
  }
  return -1;
}

// Tracks many client sockets: which the server has closed, and when.
struct TSocketCrowd {
  std::vector<int> Fds;
  std::vector<Clock::time_point> ClosedAt;  // time_point{} while open
  // `count` connections from that loopback address (nullptr: 127.0.0.1).
  explicit TSocketCrowd(uint16_t port, size_t count, const char* from = nullptr) {
    for (size_t i = 0; i < count; ++i) {
      int fd = from != nullptr ? ConnectFrom(from, port) : test::ConnectLoopback(port);
      if (fd < 0) break;
      Fds.push_back(fd);
    }
    ClosedAt.resize(Fds.size());
  }
  ~TSocketCrowd() {
    for (int fd : Fds) ::close(fd);
  }
  void Send(const std::string& bytes) {
    for (size_t i = 0; i < Fds.size(); ++i) {
      if (ClosedAt[i] == Clock::time_point{}) ::send(Fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  // Notes the sockets the server has closed (an answer before the close is read and dropped).
  size_t Poll() {
    std::vector<pollfd> p;
    for (int fd : Fds) p.push_back({fd, POLLIN, 0});
    ::poll(p.data(), p.size(), 0);
    size_t closed = 0;
    for (size_t i = 0; i < Fds.size(); ++i) {
      if (ClosedAt[i] == Clock::time_point{} && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[1024];
        ssize_t n = ::recv(Fds[i], buf, sizeof buf, MSG_DONTWAIT);
        while (n > 0) n = ::recv(Fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) ClosedAt[i] = Clock::now();
      }
      if (ClosedAt[i] != Clock::time_point{}) ++closed;
    }
    return closed;
  }
};

TEST_F(FrontDoor, ThousandsOfIdleAndSlowSocketsLeaveTheDoorOpen) {
  const auto deadline = std::chrono::seconds(3);
  // The crowd comes from an address of its own: one address holds no more
  // than a quarter of the connections.
  Start("127.0.0.1;127.0.0.2;127.0.0.3", [&](THttpServerOptions& o) { o.HeaderTimeout = deadline; });
  auto t0 = Clock::now();
  TSocketCrowd idle(port, 2000, "127.0.0.2");
  TSocketCrowd slow(port, 500, "127.0.0.3");
  ASSERT_EQ(idle.Fds.size(), 2000u);
  ASSERT_EQ(slow.Fds.size(), 500u);
  slow.Send("GET /api/first HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto asked = Clock::now();
  auto reply = Get("/api/first");
  auto took = Clock::now() - asked;
  EXPECT_EQ(reply.Status, 200);
  EXPECT_LT(took, std::chrono::seconds(1)) << "a new client is served at once";
  EXPECT_EQ(idle.Poll(), 0u);
  EXPECT_EQ(slow.Poll(), 0u);

  // The slow clients keep sending header lines; the head must still be whole
  // by the deadline.
  while (Clock::now() - t0 < deadline + std::chrono::seconds(3) && slow.Poll() + idle.Poll() < 2500) {
    slow.Send("X-Slow: 1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(slow.Poll(), 500u) << "slow heads are cut off at the deadline";
  EXPECT_EQ(idle.Poll(), 2000u) << "silent connections too";
  for (auto at : slow.ClosedAt) {
    if (at != Clock::time_point{}) {
      EXPECT_GE(at - t0, deadline - std::chrono::milliseconds(50)) << "not before it";
    }
  }
  EXPECT_EQ(Get("/api/first").Status, 200);
}

TEST_F(FrontDoor, KeptAliveConnectionsIdleUntilTheirOwnDeadline) {
  Start("127.0.0.1", [](THttpServerOptions& o) {
    o.HeaderTimeout = std::chrono::seconds(1);
    o.IdleTimeout = std::chrono::seconds(3);
  });
  int fd = test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string request = "GET /api/first HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\n\r\n";
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  bool closed = false;
  std::string first = test::ReadUntilClosed(fd, 300, &closed);
  EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_FALSE(closed);
  // Past the header deadline the idle connection is still there...
  std::string more = test::ReadUntilClosed(fd, 1800, &closed);
  EXPECT_FALSE(closed) << "idle between requests is not a slow head";
  EXPECT_TRUE(more.empty());
  // ...and it still serves, then closes after the idle time.
  auto asked = Clock::now();
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  std::string second = test::ReadUntilClosed(fd, 300, &closed);
  EXPECT_EQ(second.substr(0, 15), "HTTP/1.1 200 OK");
  test::ReadUntilClosed(fd, 6000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(2900));
  ::close(fd);
}

TEST_F(FrontDoor, ABodyMustKeepMoving) {
  Start("127.0.0.1", [](THttpServerOptions& o) { o.BodyTimeout = std::chrono::seconds(1); });
  // Three bytes of ten, then nothing: the request is given up.
  auto answer = test::RawBytes(port, kPost + "Content-Length: 10\r\n\r\nabc", 5000);
  EXPECT_EQ(answer.Bytes.substr(0, answer.Bytes.find("\r\n")), "HTTP/1.1 408 Request Timeout");
  EXPECT_TRUE(answer.Closed);
  // A body that trickles in, a byte at a time, over longer than the pause
  // allowed, arrives whole.
  int fd = test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string head = kPost + "Content-Length: 8\r\nConnection: close\r\n\r\n";
  ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
  for (char c : std::string("trickled")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
  }
  auto reply = test::ParseReply(test::ReadUntilClosed(fd, 5000));
  ::close(fd);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, R"({"body":"trickled","size":8})");
}

TEST_F(FrontDoor, WaitingHandlersDoNotHoldUpOtherClients) {
  TLatch latch;
  gLatch = &latch;
  Start("127.0.0.1", [](THttpServerOptions& o) { o.HandlerThreads = 4; });
  std::vector<std::future<test::HttpReply>> blocked;
  for (int i = 0; i < 3; ++i) blocked.push_back(std::async(std::launch::async, [this] { return Get("/api/block"); }));
  latch.WaitForWaiting(3);
  ASSERT_EQ(latch.CountWaiting(), 3);
  // Three handlers wait; other clients are answered meanwhile.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get("/api/first").Status, 200);
  EXPECT_EQ(latch.CountWaiting(), 3) << "answered while the others still wait";
  latch.Release();
  for (auto& f : blocked) EXPECT_EQ(f.get().Body, R"({"released":true})");
  gLatch = nullptr;
}

// Idle pool threads mostly wait parked, a few on the sockets: when every
// thread but one is held by a waiting handler, each of them has still been
// handed a request, and the last one answers.
TEST_F(FrontDoor, EveryPoolThreadTakesARequestWhenAllAreNeeded) {
  constexpr int kThreads = 16;
  TLatch latch;
  gLatch = &latch;
  Start("127.0.0.1", [](THttpServerOptions& o) { o.HandlerThreads = kThreads; });
  std::vector<std::future<test::HttpReply>> blocked;
  for (int i = 0; i < kThreads - 1; ++i)
    blocked.push_back(std::async(std::launch::async, [this] { return Get("/api/block"); }));
  for (int i = 0; i < 3 && latch.CountWaiting() < kThreads - 1; ++i) latch.WaitForWaiting(kThreads - 1);
  ASSERT_EQ(latch.CountWaiting(), kThreads - 1);
  EXPECT_EQ(Get("/api/first").Status, 200);
  latch.Release();
  for (auto& f : blocked) EXPECT_EQ(f.get().Body, R"({"released":true})");
  gLatch = nullptr;
}

// Resident memory of this process, in MiB.
long ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// Peak resident memory since the last ResetPeak, in MiB.
long PeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST_F(FrontDoor, ClientsOutsideTheWhitelistAreClosedOnAcceptAndCostNothing) {
  Start("127.0.0.1");
  // One refused client: the short answer, unasked, then the close.
  int one = ConnectFrom("127.0.0.2", port);
  ASSERT_GE(one, 0);
  bool closed = false;
  auto reply = test::ParseReply(test::ReadUntilClosed(one, 30000, &closed));
  ::close(one);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.Status, 403);
  EXPECT_EQ(reply.Body, R"({"error":"Forbidden"})");

  // 2,000 of them, each sending the start of a large head, hold no memory
  // and no slot: an allowed client is served meanwhile.
  const long before = ResidentMiB();
  const std::string part = "POST /api/body HTTP/1.1\r\nX-API-KEY: good\r\nX-Pad: " + std::string(16 * 1024, 'p');
  TSocketCrowd crowd(0, 0);
  for (int i = 0; i < 2000; ++i) {
    int fd = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0) << i;
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    crowd.Fds.push_back(fd);
  }
  crowd.ClosedAt.resize(crowd.Fds.size());
  auto asked = Clock::now();
  EXPECT_EQ(Get("/api/first").Status, 200);
  const auto took = Clock::now() - asked;
  EXPECT_LT(took, std::chrono::seconds(5)) << "the allowed client does not wait behind them";
  EXPECT_TRUE(WaitFor([&] { return crowd.Poll() == 2000; })) << crowd.Poll() << " of 2000 closed";
  EXPECT_LT(ResidentMiB() - before, 64);
  std::printf("[ FIGURES  ] 2000 refused clients: allowed client answered in %lld ms, resident memory %+ld MiB\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              ResidentMiB() - before);
  std::string log = LogText();
  EXPECT_NE(log.find("[WARN ] IP 127.0.0.2 is not allowed\r\n"), std::string::npos);
  EXPECT_EQ(log.find("X-Pad"), std::string::npos);
  EXPECT_EQ(Get("/api/first").Status, 200);
}

// One address opens more sockets than the whole connection table holds, each
// sending a byte of a request and no more: it gets its share of the table,
// the rest is turned away on accept, and another address is answered at once.
TEST_F(FrontDoor, OneAddressHoldingTheTableLeavesRoomForOthers) {
  const size_t files = platform::RaiseOpenFileLimit();
  // The table of 10,000 and 10,100 sockets need some 14,000 descriptors in
  // this process (both ends of what is accepted); a smaller limit scales
  // the table down.
  const unsigned table = files >= 16000 ? 10000 : static_cast<unsigned>(std::max<size_t>(files, 1200) / 2 - 500);
  const size_t hostile = table + 100;
  StartApi("127.0.0.1;127.0.0.2", &Context, [&](TFrontApi& a) {
    a.ServerOptions.MaxConnections = table;
    a.ServerOptions.HeaderTimeout = std::chrono::seconds(120);  // the held stay held while the test looks
  });
  TSocketCrowd crowd(0, 0);
  for (size_t i = 0; i < hostile; ++i) {
    int fd = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0) << i;
    ::send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    crowd.Fds.push_back(fd);
  }
  crowd.ClosedAt.resize(crowd.Fds.size());
  auto asked = Clock::now();
  auto reply = test::HttpRequest(port, "GET", "/api/status", {{"X-API-KEY", "good"}});
  const auto took = Clock::now() - asked;
  EXPECT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_LT(took, std::chrono::seconds(2)) << "another address is answered while one holds its share";
  // A quarter of the table stays with the address; the rest was turned away.
  const size_t share = table / 4;
  EXPECT_TRUE(WaitFor([&] { return crowd.Poll() >= hostile - share; })) << crowd.Poll();
  EXPECT_EQ(crowd.Poll(), hostile - share) << "its share is held, no more and no less";
  // Another client of the same address is turned away with the answer.
  auto more = test::ParseReply(test::ReadUntilClosed(ConnectFrom("127.0.0.2", port), 10000));
  EXPECT_EQ(more.Status, 503);
  EXPECT_EQ(more.Body, R"({"error":"Too many connections"})");
  std::printf("[ FIGURES  ] %zu sockets from one address, table %u: %zu held, another address answered in %lld ms\n",
              hostile, table, hostile - crowd.Poll(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Reads from a kept-alive connection until `what` has come, for up to 30 s.
std::string ReadUntilSeen(int fd, const std::string& what) {
  std::string got;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (got.find(what) == std::string::npos && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(FrontDoor, KeptAliveClientsHoldNoThreadBetweenOrInsideTheirRequests) {
  // Two threads, three kept-alive clients that were answered once: one stays
  // silent, the others send part of their next head and stop. None holds a
  // thread, so a fourth client is answered at once.
  Start("127.0.0.1", [](THttpServerOptions& o) { o.HandlerThreads = 2; });
  const std::string get = "GET /api/first HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\n\r\n";
  const std::string answer = R"({"first":true})";
  int clients[3];
  for (int& fd : clients) {
    fd = test::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    ASSERT_NE(ReadUntilSeen(fd, answer).find(answer), std::string::npos);
  }
  const std::string head = get.substr(0, 20);
  for (int fd : {clients[1], clients[2]})
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  for (int i = 0; i < 20; ++i) {
    auto began = Clock::now();
    EXPECT_EQ(Get("/api/first").Status, 200);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
  }
  // All are still served when they go on.
  const std::string rest = get.substr(head.size());
  for (int fd : {clients[1], clients[2]}) {
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    EXPECT_NE(ReadUntilSeen(fd, answer).find(answer), std::string::npos);
  }
  ASSERT_EQ(::send(clients[0], get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  EXPECT_NE(ReadUntilSeen(clients[0], answer).find(answer), std::string::npos);
  for (int fd : clients) ::close(fd);
}

TEST_F(FrontDoor, EveryRequestBeforeAHalfCloseIsAnswered) {
  Start();
  int fd = test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string get = "GET /api/first HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\n\r\n";
  std::string post = kPost + "Content-Length: 3\r\n\r\nabc";
  std::string all = get + post + get;
  ASSERT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  ::shutdown(fd, SHUT_WR);
  bool closed = false;
  std::string answer = test::ReadUntilClosed(fd, 30000, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Occurrences(answer, "HTTP/1.1 200 OK"), 3u) << answer;
  EXPECT_EQ(Occurrences(answer, R"({"first":true})"), 2u) << answer;
  EXPECT_NE(answer.find(R"({"body":"abc","size":3})"), std::string::npos) << answer;
}

TEST_F(FrontDoor, JsonSentAsAFormStillReachesItsHandler) {
  Start();
  // curl -d sends application/x-www-form-urlencoded unless told otherwise.
  auto r = HttpRequest(port, "POST", "/api/json",
                       {{"X-API-KEY", "good"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                       R"({"a":1,"b":[1,2]})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body, R"({"fields":1,"items":2})");
  // A real form still gives its fields, and its raw text.
  r = HttpRequest(port, "POST", "/api/json",
                  {{"X-API-KEY", "good"}, {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                  "a=1&b=2");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body.rfind(R"({"error":"Invalid JSON: )", 0), 0u) << r.Body;
}

TEST_F(FrontDoor, ARequestWaitingForAThreadOutlivesTheHeadDeadline) {
  TLatch latch;
  gLatch = &latch;
  Start("127.0.0.1", [](THttpServerOptions& o) {
    o.HandlerThreads = 2;
    o.HeaderTimeout = std::chrono::milliseconds(500);
  });
  std::vector<std::future<test::HttpReply>> blocked;
  for (int i = 0; i < 2; ++i) blocked.push_back(std::async(std::launch::async, [this] { return Get("/api/block"); }));
  latch.WaitForWaiting(2);
  ASSERT_EQ(latch.CountWaiting(), 2) << "the whole pool waits";
  // The request arrives whole, but no thread is free to read it until well
  // past the head deadline.
  int fd = test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string request = "GET /api/first HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\nConnection: close\r\n\r\n";
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  latch.Release();
  auto reply = test::ParseReply(test::ReadUntilClosed(fd, 30000));
  ::close(fd);
  EXPECT_EQ(reply.Status, 200) << "answered, not closed unanswered";
  EXPECT_EQ(reply.Body, R"({"first":true})");
  for (auto& f : blocked) EXPECT_EQ(f.get().Status, 200);
  gLatch = nullptr;
}

TEST_F(FrontDoor, ARequestArrivingDuringAStopGets503) {
  TLatch latch;
  gLatch = &latch;
  Start();
  // Kept-alive connections, each answered once.
  std::string first = "GET /api/first HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\n\r\n";
  std::vector<int> kept;
  for (int i = 0; i < 20; ++i) {
    int fd = test::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), 0);
    kept.push_back(fd);
  }
  for (int fd : kept) EXPECT_EQ(ReadUntilSeen(fd, R"({"first":true})").substr(0, 15), "HTTP/1.1 200 OK");
  auto running = std::async(std::launch::async, [this] { return Get("/api/block"); });
  latch.WaitForWaiting(1);
  api->StopServer();
  // While the stop waits for the running handler, a request on a kept-alive
  // connection is answered 503 (tried on one connection after another until
  // the stop has begun).
  test::HttpReply late;
  for (int fd : kept) {
    ASSERT_GT(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), 0);
    late = test::ParseReply(test::ReadUntilClosed(fd, 1000));
    if (late.Status == 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (int fd : kept) ::close(fd);
  EXPECT_EQ(late.Status, 503);
  EXPECT_EQ(late.Body, R"({"error":"Service is stopping"})");
  latch.Release();
  EXPECT_EQ(running.get().Body, R"({"released":true})") << "the running request is answered";
  api->WaitFor();
  EXPECT_EQ(LogText().find("handlers still running"), std::string::npos);
  gLatch = nullptr;
}

TEST_F(FrontDoor, AStopCancelsWaitsAndLeavesHungHandlersBehind) {
  TLatch latch;
  gLatch = &latch;
  TResourceGate gate("The test device", 1, 10);
  gGate = &gate;
  ASSERT_TRUE(gate.Enter(std::chrono::milliseconds(0)));  // the device is taken
  Start("127.0.0.1", [](THttpServerOptions& o) {
    o.StopGrace = std::chrono::milliseconds(500);
    o.StopJoin = std::chrono::milliseconds(500);
  });
  api->OnCancelWaits([&gate] { gate.Close(); });
  auto waiting = std::async(std::launch::async, [this] { return Get("/api/gated"); });
  auto hung = std::async(std::launch::async, [this] { return Get("/api/block"); });
  latch.WaitForWaiting(1);
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 1; }));
  const std::string mark = LogText();
  auto stopped = Clock::now();
  api->StopServer();
  api->WaitFor();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(30)) << "the stop does not wait for the hung handler";
  // The wait on the gate was cancelled and answered; the hung handler was left.
  auto r = waiting.get();
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, R"({"error":"Device busy","message":"The test device is stopping"})");
  EXPECT_NE(LogText().find("[ERROR] HTTP server stopped with 1 handlers still running", mark.size()), std::string::npos);
  // Let go, the left thread finishes its answer on the server it kept.
  latch.Release();
  EXPECT_EQ(hung.get().Body, R"({"released":true})");
  gate.Leave();
  gGate = nullptr;
  gLatch = nullptr;
}

// ---- JSON bodies and memory --------------------------------------------------------------

struct JsonShape {
  const char* Name;
  const char* Item;  // repeated, comma-separated, inside one array
  bool Accepted;     // within the memory budget at 100 MB
};
void PrintTo(const JsonShape& c, std::ostream* os) { *os << c.Name; }

class JsonMemory : public FrontDoor, public testing::WithParamInterface<JsonShape> {};

// Sends the request without copying the body, reads the answer.
test::HttpReply PostBody(uint16_t port, const std::string& target, const std::string& body) {
  int fd = test::ConnectLoopback(port);
  if (fd < 0) return {};
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\nConnection: close\r\n"
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  for (size_t done = 0; sent && done < body.size();) {
    ssize_t n = ::send(fd, body.data() + done, body.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  auto reply = test::ParseReply(test::ReadUntilClosed(fd, 120000));
  ::close(fd);
  return reply;
}

TEST_P(JsonMemory, ABodyCostsMemoryInProportionToItsSize) {
  const auto& c = GetParam();
  Start("127.0.0.1", [](THttpServerOptions& o) { o.BodyTimeout = std::chrono::seconds(120); });
  const size_t size = 100u * 1000 * 1000;
  std::string body = "[";
  body.reserve(size + 64);
  const std::string item = c.Item;
  while (body.size() + item.size() + 2 < size) body.append(item).push_back(',');
  body.append(item).push_back(']');

  const long before = ResidentMiB();
  ResetPeak();
  const long peakBefore = PeakMiB();
  auto r = PostBody(port, "/api/json", body);
  const long peak = PeakMiB() - peakBefore;
  if (c.Accepted) {
    EXPECT_EQ(r.Status, 200) << r.Body.substr(0, 300);
  } else {
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body.rfind(R"({"error":"Invalid JSON: )", 0), 0u) << r.Body;
    EXPECT_NE(r.Body.find("values taking more than "), std::string::npos) << r.Body;
    EXPECT_NE(r.Body.find(" MiB of memory for " + std::to_string(body.size()) + " bytes of text"), std::string::npos)
        << r.Body;
  }
  EXPECT_LT(peak, 512) << "peak growth in MiB";
  // What the request took goes back to the system.
  long retained = 0;
  EXPECT_TRUE(WaitFor([&] { return (retained = ResidentMiB() - before) < 128; })) << retained << " MiB kept";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("[ MEMORY   ] %s: peak +%ld MiB, retained %+ld MiB after a second\n", c.Name, peak, ResidentMiB() - before);
}

INSTANTIATE_TEST_SUITE_P(Shapes, JsonMemory,
                         testing::Values(JsonShape{"nested empty arrays", "[]", false},
                                         JsonShape{"deeper empty arrays", "[[[]]]", false},
                                         JsonShape{"numbers", "7", false},
                                         JsonShape{"short strings", R"("ab")", false},
                                         JsonShape{"objects", R"({"k":1,"v":"x"})", false},
                                         JsonShape{"long strings", R"("0123456789012345678901234567890123456789012345678901234567890123456789")", true}),
                         [](const testing::TestParamInfo<JsonShape>& info) {
                           std::string name;
                           for (const char* p = info.param.Name; *p != 0; ++p) name += std::isalnum(*p) ? *p : '_';
                           return name;
                         });

TEST_F(FrontDoor, MemoryGoesBackAfterABurst) {
  Start();
  // About a megabyte of short strings: some 14 MiB of values per request.
  std::string body = "[";
  while (body.size() < 1000000) body += R"("ab",)";
  body += R"("ab"])";
  const long before = ResidentMiB();
  ResetPeak();
  const long peakBefore = PeakMiB();
  std::vector<std::future<int>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      int ok = 0;
      for (int n = 0; n < 8; ++n) ok += PostBody(port, "/api/json", body).Status == 200 ? 1 : 0;
      return ok;
    }));
  }
  int answered = 0;
  for (auto& c : clients) answered += c.get();
  EXPECT_EQ(answered, 16 * 8);
  const long peak = PeakMiB() - peakBefore;
  long retained = 0;
  EXPECT_TRUE(WaitFor([&] { return (retained = ResidentMiB() - before) < 128; })) << retained << " MiB kept";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("[ MEMORY   ] burst of 128 requests, 16 at once: peak +%ld MiB, retained %+ld MiB after a second\n", peak,
              ResidentMiB() - before);
}


// ---- the memory all requests hold -------------------------------------------------------

constexpr size_t kMiB = 1024 * 1024;

// Sends every byte with blocking writes, as a simple client does, then reads
// the answer until the server closes. A client whose sending fails (the
// server reset the connection) gives up, as most clients do: `sentAll` says
// whether it could send everything.
test::HttpReply SendAllThenRead(int fd, const std::string& head, size_t bodySize, bool* sentAll = nullptr) {
  if (sentAll != nullptr) *sentAll = false;
  if (fd < 0) return {};
  std::string bytes = head + std::string(bodySize, 'x');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (sentAll != nullptr) *sentAll = done == bytes.size();
  auto reply = test::ParseReply(test::ReadUntilClosed(fd, 10000));
  ::close(fd);
  return reply;
}

// A request to `target` whose body of `length` bytes is on its way: the head
// and the first `sent` bytes are out; the socket is returned.
int StartBody(uint16_t port, const std::string& target, size_t length, size_t sent) {
  int fd = test::ConnectLoopback(port);
  if (fd < 0) return -1;
  const std::string bytes = "POST " + target + " HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\nConnection: close\r\n"
                            "Content-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(sent, 'x');
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return fd;
}

// The rest of a body StartBody began, then the answer.
test::HttpReply FinishBody(int fd, size_t rest) { return SendAllThenRead(fd, "", rest); }

TEST_F(FrontDoor, ARouteRefusesALongerBodyBeforeReadingIt) {
  Start();
  // One byte past the route's bound: refused in the route's own form, the
  // body never asked for.
  auto answer = test::RawBytes(port, "POST /api/bounded HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\n"
                                     "Content-Length: 1048577\r\nExpect: 100-continue\r\n\r\n", 5000);
  EXPECT_EQ(answer.Bytes.substr(0, answer.Bytes.find("\r\n")), "HTTP/1.1 413 Content Too Large") << answer.Bytes;
  EXPECT_EQ(answer.Bytes.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(answer.Closed);
  EXPECT_EQ(test::ParseReply(answer.Bytes).Body,
            R"({"message":"Request body too large: The body has 1048577 bytes, at most 1048576","result":"Error",)"
            R"("status_code":413})");
  // A chunked body is cut off where it passes the bound.
  answer = test::RawBytes(port, "POST /api/bounded HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n80000\r\n" + std::string(0x80000, ' ') +
                                "\r\n80001\r\n", 5000);
  EXPECT_EQ(test::ParseReply(answer.Bytes).Body,
            R"({"message":"Request body too large: The body has more than 1048576 bytes","result":"Error",)"
            R"("status_code":413})") << answer.Bytes.substr(0, 200);
  // At the bound it is read and answered.
  std::string body = "[0";
  while (body.size() + 3 < kMiB) body += ",0";
  body.resize(kMiB - 1, ' ');
  body += "]";
  ASSERT_EQ(body.size(), kMiB);
  auto r = HttpRequest(port, "POST", "/api/bounded", {{"X-API-KEY", "good"}}, body);
  EXPECT_EQ(r.Status, 200) << r.Body;
}

TEST_F(FrontDoor, ABodyWaitsBrieflyForRoomInTheRequestMemory) {
  TMemoryBudget budget(30 * kMiB);
  Start("127.0.0.1", [&](THttpServerOptions& o) {
    o.Memory = &budget;
    o.MemoryWait = std::chrono::seconds(30);
  });
  // A body of 8 MiB, all but its last byte received, holds three times its
  // size, 24 MiB.
  int first = StartBody(port, "/api/body", 8 * kMiB, 8 * kMiB - 1);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(WaitFor([&] { return budget.InUse() == 24 * kMiB; })) << budget.InUse();
  // One of 3 MiB (9 MiB once whole) begins in the room left, and waits for
  // more as it grows...
  auto second = std::async(std::launch::async, [&] {
    return test::PostStreamed(port, "/api/body", {{"X-API-KEY", "good"}}, test::StreamedBody{"", 'y', 3 * kMiB, ""});
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "it waits";
  EXPECT_GT(budget.InUse(), 24 * kMiB) << "it holds what it has received";
  // ...and is read once the first is through.
  auto one = FinishBody(first, 1);
  EXPECT_EQ(one.Status, 200);
  EXPECT_EQ(one.Body, R"({"body":"xxxxxxxxxxxxxxxx","size":8388608})");
  auto two = second.get();
  EXPECT_EQ(two.Status, 200) << two.Body;
  EXPECT_EQ(two.Body, R"({"body":"yyyyyyyyyyyyyyyy","size":3145728})");
  EXPECT_TRUE(WaitFor([&] { return budget.InUse() == 0; })) << budget.InUse() << " bytes still held";
}

TEST_F(FrontDoor, ABodyWithoutRoomIsRefused503BeforeItIsRead) {
  TMemoryBudget budget(30 * kMiB);
  Start("127.0.0.1", [&](THttpServerOptions& o) {
    o.Memory = &budget;
    o.MemoryWait = std::chrono::milliseconds(200);
  });
  // What other requests hold: less is left than a body's first piece takes.
  const size_t held = 30 * kMiB - kBodyShare * kFirstBodyPiece + 1;
  ASSERT_TRUE(budget.Take(held));
  // 3 MiB: refused after a moment, before a byte of it is asked for, and
  // told when to try again.
  auto answer = test::RawBytes(port, kPost + "Content-Length: 3145728\r\nExpect: 100-continue\r\n\r\n", 5000);
  EXPECT_EQ(answer.Bytes.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(answer.Closed);
  auto reply = test::ParseReply(answer.Bytes);
  EXPECT_EQ(reply.Status, 503) << answer.Bytes;
  EXPECT_EQ(reply.Header("Retry-After"), "1");
  EXPECT_EQ(reply.Body,
            R"({"error":"Service busy", "message":"Requests in progress hold the 30 MiB set aside for request bodies"})");
  // In a route's own form where it has one.
  reply = test::PostStreamed(port, "/api/bounded", {{"X-API-KEY", "good"}}, test::StreamedBody{"[", '1', kMiB - 2, "]"});
  EXPECT_EQ(reply.Status, 503);
  EXPECT_EQ(reply.Header("Retry-After"), "1");
  EXPECT_EQ(reply.Body,
            R"({"message":"Service busy: Requests in progress hold the 30 MiB set aside for request bodies",)"
            R"("result":"Error","status_code":503})");
  // A body that could never fit is 413 at once: a retry cannot help.
  reply = test::RawExchange(port, kPost + "Content-Length: 11534336\r\n\r\n", 5000);
  EXPECT_EQ(reply.Status, 413);
  EXPECT_EQ(reply.Header("Retry-After"), "");
  EXPECT_EQ(reply.Body, R"({"error":"Request body too large", "message":"The body needs 33 MiB of the 30 MiB set aside for request bodies"})");
  EXPECT_EQ(budget.InUse(), held) << "the refused held nothing";
  // Room for its start, not for the rest: it is read as far as there is
  // room, waits, then is refused; what it held goes back.
  budget.Give(held);
  ASSERT_TRUE(budget.Take(28 * kMiB));
  reply = test::PostStreamed(port, "/api/body", {{"X-API-KEY", "good"}}, test::StreamedBody{"", 'w', 3 * kMiB, ""});
  EXPECT_EQ(reply.Status, 503) << reply.Body;
  EXPECT_EQ(reply.Header("Retry-After"), "1");
  EXPECT_TRUE(WaitFor([&] { return budget.InUse() == 28 * kMiB; })) << budget.InUse();
  // With room, the same request is served.
  budget.Give(28 * kMiB);
  reply = test::PostStreamed(port, "/api/body", {{"X-API-KEY", "good"}}, test::StreamedBody{"", 'z', 3 * kMiB, ""});
  EXPECT_EQ(reply.Status, 200);
  EXPECT_TRUE(WaitFor([&] { return budget.InUse() == 0; })) << budget.InUse();
}

// Sends a chunked body of `total` bytes in chunks of `chunk`, reading while
// it sends: an answer before the end stops the sending. The reply, and in
// `sent` the body bytes that went out.
test::HttpReply PostChunked(uint16_t port, const std::string& target, size_t total, size_t chunk,
                            size_t* sent = nullptr) {
  int fd = test::ConnectLoopback(port);
  if (fd < 0) return {};
  std::string out = "POST " + target + " HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\nConnection: close\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n";
  size_t body = 0, at = 0;
  std::string got;
  bool closed = false;
  auto refill = [&] {
    if (at < out.size() || body >= total) return;
    out.erase(0, at);
    at = 0;
    const size_t n = std::min(chunk, total - body);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, 'c') + "\r\n";
    body += n;
    if (body == total) out += "0\r\n\r\n";
  };
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (!closed && Clock::now() < until) {
    refill();
    pollfd p{fd, static_cast<short>(POLLIN | (at < out.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLIN) != 0) {
      char buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) closed = true;
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      continue;
    }
    if ((p.revents & POLLOUT) != 0) {
      ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) at += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) break;
    }
    if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
  }
  if (!closed) got += test::ReadUntilClosed(fd, 5000);
  ::close(fd);
  if (sent != nullptr) *sent = body;
  return test::ParseReply(got);
}

TEST_F(FrontDoor, AChunkedBodyThatCanNeverFitIs413AndOneThatDoesNotFitYetWaits) {
  TMemoryBudget budget(30 * kMiB);
  Start("127.0.0.1", [&](THttpServerOptions& o) {
    o.Memory = &budget;
    o.MemoryWait = std::chrono::seconds(30);
  });
  // 11 MiB would need 33: refused 413 once it grows past the 10 MiB that
  // could ever fit, without Retry-After (a retry cannot help).
  size_t sent = 0;
  auto reply = PostChunked(port, "/api/body", 11 * kMiB, 64 * 1024, &sent);
  EXPECT_EQ(reply.Status, 413) << reply.Body;
  EXPECT_EQ(reply.Header("Retry-After"), "");
  EXPECT_EQ(reply.Body, R"({"error":"Request body too large", "message":"The body needs more than the 30 MiB set aside for request bodies"})");
  EXPECT_TRUE(WaitFor([&] { return budget.InUse() == 0; })) << budget.InUse();
  // In a route's own form, which a smaller bound of its own keeps.
  reply = PostChunked(port, "/api/bounded", 2 * kMiB, 64 * 1024);
  EXPECT_EQ(reply.Status, 413);
  EXPECT_EQ(reply.Body, R"({"message":"Request body too large: The body has more than 1048576 bytes","result":"Error",)"
                        R"("status_code":413})");
  // 3 MiB while others hold 24: it is read as far as there is room, waits
  // for the rest as a Content-Length body does, and is read once there is.
  ASSERT_TRUE(budget.Take(24 * kMiB));
  auto waiting = std::async(std::launch::async, [&] { return PostChunked(port, "/api/body", 3 * kMiB, 64 * 1024); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "it waits";
  EXPECT_GT(budget.InUse(), 24 * kMiB) << "it holds what it has received";
  budget.Give(24 * kMiB);
  reply = waiting.get();
  EXPECT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_EQ(reply.Body, R"({"body":"cccccccccccccccc","size":3145728})");
  EXPECT_TRUE(WaitFor([&] { return budget.InUse() == 0; })) << budget.InUse();
}

// Two clients announce 42 MiB each under a 128 MiB budget and send a byte
// now and then: they hold what they sent, not what they announced, so other
// clients' bodies are served; and below the floor rate they are ended 408
// once their first window is over.
TEST_F(FrontDoor, SlowAnnouncedBodiesHoldWhatTheySentAndEndAtTheFloorRate) {
  TMemoryBudget budget(128 * kMiB);
  const auto window = std::chrono::seconds(3);
  Start("127.0.0.1", [&](THttpServerOptions& o) {
    o.Memory = &budget;
    o.BodyRateWindow = window;
  });
  const auto began = Clock::now();
  int slow[2];
  for (int& fd : slow) {
    fd = StartBody(port, "/api/body", 42 * kMiB, 1);
    ASSERT_GE(fd, 0);
  }
  ASSERT_TRUE(WaitFor([&] { return budget.InUse() > 0; }));
  EXPECT_LE(budget.InUse(), 2 * kBodyShare * kFirstBodyPiece) << "a byte holds a first piece, not 126 MiB";
  // A hundred more announce a megabyte each and, invited to send it, send
  // nothing: they hold nothing.
  std::vector<int> silent;
  const std::string head = kPost + "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n";
  for (int i = 0; i < 100; ++i) {
    int fd = test::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    ASSERT_NE(ReadUntilSeen(fd, "100 Continue").find("100 Continue"), std::string::npos);
    silent.push_back(fd);
  }
  EXPECT_LE(budget.InUse(), 2 * kBodyShare * kFirstBodyPiece);
  // Eight clients post 1 MB bodies meanwhile: every one is served.
  std::vector<std::future<test::HttpReply>> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(std::async(std::launch::async, [&] {
      return test::PostStreamed(port, "/api/body", {{"X-API-KEY", "good"}}, test::StreamedBody{"", 'o', 1000000, ""});
    }));
  }
  for (auto& f : others) {
    auto r = f.get();
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Body, R"({"body":"oooooooooooooooo","size":1000000})");
  }
  // The slow ones go on sending a byte a second: far below the floor, they
  // are answered 408 when their first window ends.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      for (int fd : slow) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int fd : slow) {
    bool closed = false;
    auto reply = test::ParseReply(test::ReadUntilClosed(fd, 30000, &closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.Status, 408);
    EXPECT_EQ(reply.Body, R"({"error":"Request timeout"})");
  }
  const auto ended = Clock::now() - began;
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  for (int fd : silent) ::close(fd);
  EXPECT_GE(ended, window - std::chrono::milliseconds(100)) << "not before the first window is over";
  EXPECT_TRUE(WaitFor([&] { return budget.InUse() == 0; })) << budget.InUse();
  // A body that keeps the floor rate over several windows is read whole.
  int steady = StartBody(port, "/api/body", 300 * 1024, 0);
  ASSERT_GE(steady, 0);
  for (int i = 0; i < 6; ++i) {
    const std::string piece(50 * 1024, 's');
    ASSERT_EQ(::send(steady, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  auto reply = test::ParseReply(test::ReadUntilClosed(steady, 30000));
  ::close(steady);
  EXPECT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_EQ(reply.Body, R"({"body":"ssssssssssssssss","size":307200})");
}

TEST_F(FrontDoor, JsonValuesPastTheirShareAreRefused503WithoutWaiting) {
  TMemoryBudget budget(64 * kMiB);
  Start("127.0.0.1", [&](THttpServerOptions& o) { o.Memory = &budget; });
  // A megabyte of short strings: some 14 MiB of values, more than the
  // request's share of three times its text.
  std::string body = "[";
  size_t items = 1;
  for (; body.size() < 1000000; ++items) body += R"("ab",)";
  body += R"("ab"])";
  ASSERT_TRUE(budget.Take(56 * kMiB));  // leaves room for the body, not for its values
  auto began = Clock::now();
  auto r = HttpRequest(port, "POST", "/api/bounded", {{"X-API-KEY", "good"}}, body);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(r.Status, 503) << r.Body;
  EXPECT_EQ(r.Header("Retry-After"), "1");
  EXPECT_EQ(r.Body,
            R"({"message":"Service busy: Requests in progress hold the 64 MiB set aside for request bodies",)"
            R"("result":"Error","status_code":503})");
  EXPECT_TRUE(WaitFor([&] { return budget.InUse() == 56 * kMiB; })) << "its share went back";
  budget.Give(56 * kMiB);
  r = HttpRequest(port, "POST", "/api/bounded", {{"X-API-KEY", "good"}}, body);
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body, "{\"items\":" + std::to_string(items) + "}");
  EXPECT_TRUE(WaitFor([&] { return budget.InUse() == 0; })) << budget.InUse();
}

// ---- answers before the body, and the close after them ---------------------------------

TEST_F(FrontDoor, ARefusedClientWithAMegabyteBodyReadsItsAnswer) {
  Start();
  for (int round = 0; round < 5; ++round) {
    // Refused on accept: the client sends its whole request, then reads.
    bool sentAll = false;
    auto reply = SendAllThenRead(ConnectFrom("127.0.0.2", port),
                                 kPost + "Content-Length: 1000000\r\nConnection: close\r\n\r\n", 1000000, &sentAll);
    EXPECT_TRUE(sentAll) << "round " << round << ": the client was reset while it sent";
    EXPECT_EQ(reply.Status, 403) << "round " << round;
    EXPECT_EQ(reply.Body, R"({"error":"Forbidden"})");
    // Refused before its body is read: past the route's bound.
    reply = SendAllThenRead(test::ConnectLoopback(port),
                            "POST /api/bounded HTTP/1.1\r\nHost: x\r\nX-API-KEY: good\r\nContent-Length: 2000000\r\n\r\n",
                            2000000, &sentAll);
    EXPECT_TRUE(sentAll) << "round " << round;
    EXPECT_EQ(reply.Status, 413) << "round " << round;
    // Refused by its key.
    reply = SendAllThenRead(test::ConnectLoopback(port),
                            "POST /api/body HTTP/1.1\r\nHost: x\r\nX-API-KEY: bad\r\nContent-Length: 1000000\r\n\r\n",
                            1000000, &sentAll);
    EXPECT_TRUE(sentAll) << "round " << round;
    EXPECT_EQ(reply.Status, 401) << "round " << round;
  }
}

// ---- a stop in the middle of a body ------------------------------------------------------

TEST_F(FrontDoor, AStopAnswersARequestWhoseBodyIsStillComing) {
  Start();
  // 100 MB announced, a megabyte sent, then the client pauses.
  int fd = StartBody(port, "/api/body", 100000000, kMiB);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string mark = LogText();
  const auto stopped = Clock::now();
  api->StopServer();
  bool closed = false;
  auto reply = test::ParseReply(test::ReadUntilClosed(fd, 10000, &closed));
  ::close(fd);
  EXPECT_EQ(reply.Status, 503);
  EXPECT_EQ(reply.Body, R"({"error":"Service is stopping"})");
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_TRUE(closed);
  api->WaitFor();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(10));
  EXPECT_EQ(LogText().find("handlers still running", mark.size()), std::string::npos);
}

TEST_F(FrontDoor, AHandlerAStopLeavesBehindKeepsItsRequestAndAnswers) {
  TLatch latch;
  gLatch = &latch;
  Start("127.0.0.1", [](THttpServerOptions& o) {
    o.StopGrace = std::chrono::milliseconds(300);
    o.StopJoin = std::chrono::milliseconds(300);
  });
  auto held = std::async(std::launch::async, [this] {
    return test::PostStreamed(port, "/api/bodyblock", {{"X-API-KEY", "good"}}, test::StreamedBody{"", 'b', 20 * kMiB, ""});
  });
  latch.WaitForWaiting(1);
  ASSERT_EQ(latch.CountWaiting(), 1);
  api->StopServer();
  api->WaitFor();
  EXPECT_TRUE(api->HandlersLeftRunning());
  EXPECT_TRUE(HandlersLeftRunning());
  // Its request, body and connection are still there when it goes on.
  latch.Release();
  auto r = held.get();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"({"size":20971520})");
  gLatch = nullptr;
}


// Refusals made while a stop lets handlers finish are counted in the log in
// full once it is over: the process-wide lines are written after the server
// has stopped, not only before.
TEST_F(FrontDoor, RefusalsDuringAStopsGraceReachTheLog) {
  TLatch latch;
  gLatch = &latch;
  Start();
  const size_t logBefore = LogText().size();
  auto running = std::async(std::launch::async, [this] { return Get("/api/refusals"); });
  latch.WaitForWaiting(1);
  ASSERT_EQ(latch.CountWaiting(), 1);
  api->StopServer();
  // The server's stop has begun (it waits for the running handler).
  ASSERT_TRUE(WaitFor([&] { return LogText().find("HTTP server thread shutting down", logBefore) != std::string::npos; }));
  latch.Release();
  EXPECT_EQ(running.get().Body, R"({"refused":50})");
  api->WaitFor();
  const auto counted =
      test::CountRepeated(LogText().substr(logBefore), "[WARN ] Request for device stop-test refused: Device stop-test is busy");
  EXPECT_EQ(counted.Events, 50u) << LogText().substr(logBefore);
  EXPECT_LE(counted.Lines, 2u);
  gLatch = nullptr;
}

// A stop while many half-read requests have bytes arriving: each is answered
// once ("Service is stopping"), and no connection is handed to two threads
// (the sanitizer build runs this test: a connection freed by one thread while
// another waits on it is a report). Hundreds of stops, a few seconds.
TEST(ServerStop, HundredsOfStopsWithBytesStillArrivingHandEachConnectionToOneThread) {
  platform::RaiseOpenFileLimit();
  constexpr int kRounds = 200, kClients = 32;
  const std::string first = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string answer = "HTTP/1.1 200 OK";
  size_t stopping = 0, kept = 0;
  auto slowest = std::chrono::nanoseconds(0);
  for (int round = 0; round < kRounds; ++round) {
    THttpServerOptions o;
    o.BindAddress = "127.0.0.1";
    o.HandlerThreads = 8;
    o.StopGrace = std::chrono::seconds(5);
    o.StopJoin = std::chrono::seconds(5);
    auto server = CreateHttpServer(o, [](const THttpRequest&, THttpResponse& r) {
      r.ContentType = "application/json";
      r.Body = "{}";
    });
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
    // Kept-alive clients, each answered once, then half way into their next
    // request: a head not yet whole, or a body.
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
      int fd = test::ConnectLoopback(server->BoundPort());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
      ASSERT_NE(ReadUntilSeen(fd, "{}").find(answer), std::string::npos);
      const std::string next = i % 2 == 0 ? "GET /x HTTP/1.1\r\nHost: x\r\n"
                                          : "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n";
      ::send(fd, next.data(), next.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    // Bytes keep coming on every connection into the stop, while a quarter
    // of the clients give up and reset theirs; a little into the stop the
    // rest have sent all they will and close their sending side.
    std::atomic<bool> over{false};
    std::thread feed([&] {
      const std::string line = "X-Still: coming\r\n";
      while (!over.load()) {
        for (int fd : fds) ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::yield();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    std::thread finish([&] {
      for (int i = 0; i < kClients; i += 4) {
        linger reset{1, 0};
        ::setsockopt(fds[static_cast<size_t>(i)], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::shutdown(fds[static_cast<size_t>(i)], SHUT_RDWR);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      over = true;
      feed.join();
      for (int fd : fds) ::shutdown(fd, SHUT_WR);
    });
    const auto began = Clock::now();
    server->Stop();
    slowest = std::max(slowest, Clock::now() - began);
    server.reset();
    finish.join();
    for (int i = 0; i < kClients; ++i) {
      const int fd = fds[static_cast<size_t>(i)];
      if (i % 4 != 0) {
        const std::string got = test::ReadUntilClosed(fd, 5000);
        // Answered once, 503.
        EXPECT_EQ(Occurrences(got, "HTTP/1.1 "), 1u) << "round " << round << ": " << got;
        if (got.find(R"({"error":"Service is stopping"})") != std::string::npos) ++stopping;
        ++kept;
      }
      ::close(fd);
    }
  }
  EXPECT_LT(slowest, std::chrono::seconds(5)) << "every stop ended within its grace";
  EXPECT_EQ(stopping, kept) << "every request caught half-read is answered";
  std::printf("[ FIGURES  ] %d stops with %d half-read connections each (a quarter reset meanwhile): %zu of %zu "
              "answered \"Service is stopping\", slowest stop %lld ms\n",
              kRounds, kClients, stopping, kept,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

// A service whose stop leaves a handler running frees nothing that handler
// uses: the API thread, the parts and the context stay, and it answers.
struct TUsedPart {
  std::atomic<bool>* Freed = nullptr;
  std::string Name = "the part";
  ~TUsedPart() { *Freed = true; }
};
TUsedPart* gPart = nullptr;

class TPartApi : public TFrontApi {
 public:
  using TFrontApi::TFrontApi;

 protected:
  void RegisterRoutes() override {
    TFrontApi::RegisterRoutes();
    AddRoute("GET", "/api/part", "^/api/part$",
             [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse& resp) {
               TUsedPart* part = gPart;
               gLatch->Wait();
               SendJSON(resp, json{{"name", part->Name}, {"freed", part->Freed->load()}}.dump(), 200);
             },
             "Uses a part of the service after a wait");
  }
};

class TPartWorker : public TServiceWorkerThread {
 public:
  explicit TPartWorker(std::atomic<bool>* freed) : TServiceWorkerThread("Starting the test worker"), FFreed(freed) {}
  ~TPartWorker() override {
    Terminate();
    WaitFor();
  }
  std::unique_ptr<TPartApi> HttpServer;
  std::unique_ptr<TUsedPart> Part;
  std::atomic<uint16_t> Port{0};

 protected:
  void CreateParts() override {
    Part = std::make_unique<TUsedPart>();
    Part->Freed = FFreed;
    gPart = Part.get();
    HttpServer = std::make_unique<TPartApi>(AppContext.get());
    HttpServer->ServerOptions.StopGrace = std::chrono::milliseconds(300);
    HttpServer->ServerOptions.StopJoin = std::chrono::milliseconds(300);
    HttpServer->Start();
    if (HttpServer->WaitUntilListening(std::chrono::seconds(30))) Port = HttpServer->ListeningPort();
  }
  TBaseApiThread* Api() const override { return HttpServer.get(); }
  void StopApi() override { EndApi(HttpServer); }
  void StopParts() override { FreePart(Part); }

 private:
  std::atomic<bool>* FFreed;
};

TEST(ServiceStop, APartAHandlerLeftRunningUsesIsNotFreed) {
  test::UseTestConfig("127.0.0.1");
  TLatch latch;
  gLatch = &latch;
  std::atomic<bool> freed{false};
  auto worker = std::make_unique<TPartWorker>(&freed);
  worker->Start();
  ASSERT_TRUE(WaitFor([&] { return worker->Port.load() != 0; }));
  const uint16_t port = worker->Port.load();
  auto held = std::async(std::launch::async,
                         [port] { return test::HttpRequest(port, "GET", "/api/part", {{"X-API-KEY", "good"}}); });
  latch.WaitForWaiting(1);
  ASSERT_EQ(latch.CountWaiting(), 1);
  // The whole service stops, its worker freed, while the handler waits.
  worker.reset();
  EXPECT_FALSE(freed.load()) << "the stop freed a part a running handler uses";
  latch.Release();
  auto r = held.get();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"({"freed":false,"name":"the part"})");
  gLatch = nullptr;
  gPart = nullptr;
  SetGConfig(nullptr);
}

// ---- the log ---------------------------------------------------------------------------

struct LogSafeCase {
  std::string In;
  std::string Out;
};

TEST(FrontDoorLog, CredentialsInTheQueryAreMasked) {
  const LogSafeCase cases[] = {
      {"/api/x", "/api/x"},
      {"/api/x?apikey=s1&page=2", "/api/x?apikey=***&page=2"},
      {"/api/x?page=2&API_KEY=s2", "/api/x?page=2&API_KEY=***"},
      {"/api/x?key=s3&token=s4&password=s5&Password=s6", "/api/x?key=***&token=***&password=***&Password=***"},
      {"/api/x?api%5Fkey=s7", "/api/x?api%5Fkey=***"},
      {"/api/x?keys=1&apikey", "/api/x?keys=***&apikey"},
      {"/api/x?X-API-KEY=s8&page=1", "/api/x?X-API-KEY=***&page=1"},
      {"/api/x?access_token=s9&AccessToken=s10", "/api/x?access_token=***&AccessToken=***"},
      {"/api/x?passwd=s11&client_secret=s12&Authorization=s13", "/api/x?passwd=***&client_secret=***&Authorization=***"},
      {"/api/x?PASS=s14&SeCrEt=s15&oauth=s16", "/api/x?PASS=***&SeCrEt=***&oauth=***"},
      {"/api/x?X%2DApi%2DKey=s17", "/api/x?X%2DApi%2DKey=***"},
      {"/api/x?id=5&name=goods&page=2", "/api/x?id=5&name=goods&page=2"},
      {"/api/x?k=1&tok=2&pas=3", "/api/x?k=1&tok=2&pas=3"},
      // Bytes are left to the logger, which escapes them in every line.
      {std::string("/api/x\r\n2026-01-01 00:00:00.000 [ERROR] forged"), "/api/x\r\n2026-01-01 00:00:00.000 [ERROR] forged"},
      {std::string("/api/x?q=a\x01" "b\x7f\tc&token=\x01"), "/api/x?q=a\x01" "b\x7f\tc&token=***"},
      {"/api/x?a=1&&token=", "/api/x?a=1&&token=***"},
      {"/api/x?apikey=a?b=c", "/api/x?apikey=***"},
      {"/api/admin/token/0A1B2C3D-1111-4222-8333-444455556666", "/api/admin/token/0A1B2C3D..."},
      {"/api/admin/token/0A1B2C3D-1?token=x", "/api/admin/token/0A1B2C3D...?token=***"},
      {"/api/admin/token/0A1B2C3D", "/api/admin/token/0A1B2C3D"},
      {"/api/admin/tokens", "/api/admin/tokens"},
  };
  for (const auto& c : cases) EXPECT_EQ(TBaseApiThread::LogSafe(c.In), c.Out) << c.In;
  std::string longUrl = "/api/" + std::string(30000, 'a') + "?apikey=secret";
  std::string logged = TBaseApiThread::LogSafe(longUrl);
  EXPECT_EQ(logged, longUrl.substr(0, 2000) + "\u2026");
  std::string cyrillic = "/" + std::string(2500, 'a');
  cyrillic.replace(1999, 2, "\xD0\x96");  // a two-byte letter across the cut
  EXPECT_EQ(TBaseApiThread::LogSafe(cyrillic), cyrillic.substr(0, 1999) + "\u2026");
}

// The refusal lines since logBefore once they stand for `events` refusals.
// Each refusal is counted once: in a line, or in a line's count, which the
// server writes within about a second of the burst's end.
test::TRepeatedCount WaitUntilCounted(size_t logBefore, const std::string& part, uint64_t events) {
  test::TRepeatedCount counted;
  EXPECT_TRUE(WaitFor([&] {
    counted = test::CountRepeated(LogText().substr(logBefore), part);
    return counted.Events >= events;
  })) << counted.Events << " of " << events << " counted";
  return counted;
}

TEST_F(FrontDoor, ARefusedFloodWritesALineASecondWithTheCount) {
  Start("127.0.0.1");
  const size_t logBefore = LogText().size();
  // A client outside the whitelist connecting as fast as it can for two
  // seconds (at most 4,000 times).
  const auto start = Clock::now();
  uint64_t connections = 0;
  while (Clock::now() - start < std::chrono::seconds(2) && connections < 4000) {
    int fd = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0) << connections;
    ::close(fd);
    ++connections;
  }
  const auto counted = WaitUntilCounted(logBefore, "[WARN ] IP 127.0.0.2 is not allowed", connections);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_EQ(counted.Events, connections);
  EXPECT_LE(counted.Lines, static_cast<size_t>(seconds) + 2) << LogText().substr(logBefore);
  EXPECT_GT(counted.MostLeftOut, 0u) << "a line says how many were left out";
  std::printf("[ FIGURES  ] %llu refused connections in %lld s: %zu log lines\n",
              static_cast<unsigned long long>(connections), static_cast<long long>(seconds), counted.Lines);
  // The first line of the flood came at once and bare.
  EXPECT_NE(LogText().find("[WARN ] IP 127.0.0.2 is not allowed\r\n", logBefore), std::string::npos);
  EXPECT_EQ(Get("/api/first").Status, 200);
}

TEST_F(FrontDoor, RefusalsFromManyAddressesKeepABoundedTable) {
  Start("127.0.0.1");
  const size_t logBefore = LogText().size();
  // 1,200 addresses, each refused three times.
  std::vector<std::string> addresses;
  for (int a = 1; a <= 6; ++a) {
    for (int b = 1; b <= 200; ++b) addresses.push_back("127.0." + std::to_string(a) + "." + std::to_string(b));
  }
  const auto start = Clock::now();
  for (int round = 0; round < 3; ++round) {
    for (const auto& address : addresses) {
      int fd = ConnectFrom(address.c_str(), port);
      ASSERT_GE(fd, 0) << address;
      ::close(fd);
    }
  }
  const uint64_t connections = 3 * addresses.size();
  const auto counted = WaitUntilCounted(logBefore, " is not allowed", connections);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_EQ(counted.Events, connections);
  // All addresses together: a few lines a second (and those of the second
  // the counts came in).
  EXPECT_LE(counted.Lines, TRepeatedLines::kDefaultMaxLines * static_cast<size_t>(seconds + 2));
  // The shared line names what its count stands for.
  EXPECT_TRUE(std::regex_search(LogText().substr(logBefore),
                                std::regex(R"(\[WARN \] IP 127\.0\.\d+\.\d+ is not allowed \(\d+ more from other addresses\)\r\n)")))
      << LogText().substr(logBefore);
  std::printf("[ FIGURES  ] %llu refusals from %zu addresses in %lld s: %zu log lines\n",
              static_cast<unsigned long long>(connections), addresses.size(), static_cast<long long>(seconds),
              counted.Lines);
}

TEST_F(FrontDoor, ARequestTargetCannotForgeALine) {
  Start();
  const size_t logBefore = LogText().size();
  // What a target may hold past the parser: bytes from 0x80 up. Unicode's
  // line breaks and the C1 controls among them are written escaped.
  const std::string target = "/api/query?q=x\xE2\x80\xA8" "2026-01-01T00:00:00.000_[ERROR]_forged\xC2\x85" "a\xC2\x9B" "2J\xFF&n=\xD0\xA1\xD0\xBA";
  EXPECT_EQ(Get(target).Status, 200);
  EXPECT_EQ(Get("/api/nothing" + target.substr(10)).Status, 404);
  HttpRequest(port, "GET", target, {{"X-API-KEY", "nope"}});
  const std::string log = LogText().substr(logBefore);
  const std::string shown =
      "/api/query?q=x\\xE2\\x80\\xA82026-01-01T00:00:00.000_[ERROR]_forged\\xC2\\x85a\\xC2\\x9B2J\\xFF&n=\xD0\xA1\xD0\xBA";
  EXPECT_NE(log.find("[DEBUG] Incoming GET request " + shown + " from 127.0.0.1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] Incoming GET request /api/nothing" + shown.substr(10) + " from 127.0.0.1 (unknown endpoint)\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN ] GET " + shown + " from 127.0.0.1: not authorized: "), std::string::npos) << log;
  for (const char* raw : {"\xE2\x80\xA8", "\xC2\x85", "\xC2\x9B", "\xFF"}) EXPECT_EQ(log.find(raw), std::string::npos);
  // One line per message: every line starts with a time stamp.
  size_t at = 0;
  while (at < log.size()) {
    EXPECT_TRUE(log.size() - at > 24 && std::isdigit(static_cast<unsigned char>(log[at])) && log[at + 4] == '-')
        << log.substr(at, 80);
    at = log.find("\r\n", at);
    if (at == std::string::npos) break;
    at += 2;
  }
}

TEST_F(FrontDoor, TheLogNeverShowsAKeyAndCutsLongTargets) {
  Start();
  Get("/api/query?apikey=SECRET1&page=1&Token=SECRET2");
  HttpRequest(port, "GET", "/api/query?api_key=SECRET3", {{"X-API-KEY", "nope"}});
  std::string longTarget = "/api/query?x=" + std::string(30000, 'q');
  Get(longTarget);
  std::string log = LogText();
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
  EXPECT_NE(log.find("[DEBUG] Incoming GET request /api/query?apikey=***&page=1&Token=*** from 127.0.0.1\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("[WARN ] GET /api/query?api_key=*** from 127.0.0.1: not authorized: Invalid \"API\" key\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("Incoming GET request " + longTarget.substr(0, 2000) + "\u2026 from 127.0.0.1\r\n"),
            std::string::npos);
  EXPECT_EQ(log.find(std::string(2100, 'q')), std::string::npos);
}

}  // namespace
}  // namespace vesmer::framework
