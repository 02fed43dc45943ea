// The veshard program as a whole: the first token, who may call what, the
// token file, the device routes, the event socket and how the service starts
// and stops, with a test printer, a scanner and scales on pseudo-terminals.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "framework/base64.h"
#include "hardware/devices/deviceprro.h"
#include "hardware/veshardconfig.h"
#include "tests/hardware/gziptest.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/lineclient.h"
#include "tests/support/pty.h"
#include "tests/support/serviceharness.h"

namespace vesmer::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Fixed tokens written into tokens.json before the service starts.
const std::string kAdmin = "0A0A0A0A-0000-4000-8000-00000000000A";
const std::string kWorker = "0B0B0B0B-0000-4000-8000-00000000000B";
const std::string kProbationer = "0C0C0C0C-0000-4000-8000-00000000000C";
const std::string kCashier = "0D0D0D0D-0000-4000-8000-00000000000D";  // a role the service does not know
const std::string kExpired = "0E0E0E0E-0000-4000-8000-00000000000E";
const std::string kBadDate = "0F0F0F0F-0000-4000-8000-00000000000F";  // an expiry nobody can read

std::string TokenEntry(const std::string& token, const std::string& role, const std::string& expires) {
  return "\"" + token + "\" : { \"role\" : \"" + role + "\", \"description\" : \"" + role +
         "\", \"created\" : \"2026-01-02 03:04:05\", \"expires\" : " + expires + " }";
}

std::string HandWrittenTokens() {
  return "{ \"tokens\" : { " + TokenEntry(kAdmin, "administrator", "0") + ", " +
         TokenEntry(kWorker, "worker", "\"2999-12-31T23:00:00\"") + ", " +
         TokenEntry(kProbationer, "probationer", "\"\"") + ", " + TokenEntry(kCashier, "cashier", "0") + ", " +
         TokenEntry(kExpired, "administrator", "\"2020-01-01\"") + ", " +
         TokenEntry(kBadDate, "administrator", "\"31/12/2999\"") + " } }\n";
}

class Veshard : public testing::Test {
 public:
  void StartTokenless() { StartService(""); }

  Veshard() : service("veshard", VESHARD_BINARY) {}

  // Starts the service with the devices; tokens.json as given ("" for none).
  void StartService(const std::string& tokensJson, const std::string& whitelist = "127.0.0.1",
                    const std::string& moreDevices = "") {
    if (!tokensJson.empty()) {
      std::filesystem::create_directories(service.LocalAppData() + "/Vesmer");
      WriteFile(TokenFile(), tokensJson);
    }
    eventPort = static_cast<int>(FreeLoopbackPort());
    ServiceSettings s;
    s.Whitelist = whitelist;
    s.MainExtra = "event_socket_host=127.0.0.1\r\nevent_socket_port=" + std::to_string(eventPort) + "\r\n";
    s.ExtraIni = "[device_printer]\r\nname=printer\r\ntype=printer\r\nsubtype=dummy\r\ntarget_dir=" + PrintDir() +
                 "\r\n[device_scanner]\r\nname=scanner\r\ntype=SCANER\r\nsubtype=Serial\r\ndevice=" +
                 scannerPty.SlaveName() + "\r\n[device_scales]\r\nname=scales\r\ntype=scales\r\ndevice=" +
                 scalesPty.SlaveName() + "\r\ntimeout=0\r\n[device_redir]\r\nname=redir\r\ntype=printer\r\n" +
                 "subtype=redirect\r\nredirect_url=http://10.0.0.9:4601\r\nredirect_name=front desk\r\n" + moreDevices;
    s.Env = env;
    service.Start(s);
  }

  std::string TokenFile() const { return service.LocalAppData() + "/Vesmer/tokens.json"; }

  // The INI section of a fiscal register on the signature library's double
  // (its key file "till.key", with `keyExtra` among its lines, and its
  // certificate folder made here), with `settings` added.
  std::string RegisterIni(const std::string& name, const std::string& settings, const std::string& keyExtra = "") {
    const std::string key = service.Dir() / "till.key";
    WriteFile(key, "password=till-Secret-1\ncn=Till One\n" + keyExtra);
    std::filesystem::create_directories(service.Dir() / "certs");
    return "[device_" + name + "]\r\nname=" + name + "\r\ntype=prro\r\nkey_path=" + key +
           "\r\nkey_password=till-Secret-1\r\ncerts_path=" + (service.Dir() / "certs") +
           "\r\nlib_path=" VESTEST_EUSIGN_DOUBLE_DIR "\r\n" + settings;
  }
  std::string PrintDir() const { return service.Dir() / "prints"; }

  // Starts the service with a register "till" whose every signing takes
  // `signMs`, the signature library's calls logged; then posts a document as
  // a worker and returns the call once the signing has begun.
  std::future<HttpReply> StartSigningSlowly(const std::string& settings, int signMs,
                                            const std::string& xml = "<CHECK/>") {
    const std::string euLog = service.Dir() / "eusign.log";
    env["VESTEST_EU_LOG"] = euLog;
    StartService(HandWrittenTokens(), "127.0.0.1",
                 RegisterIni("till", settings, "sign_delay_ms=" + std::to_string(signMs) + "\n"));
    auto signing = std::async(std::launch::async, [this, xml] {
      return Call("POST", "/api/prro/till/doc", kWorker, "{\"xmlcontent\":\"" + framework::Base64Encode(xml) + "\"}");
    });
    EXPECT_TRUE(WaitUntil(
        [&] {
          return std::filesystem::exists(euLog) && ReadFile(euLog).find("EUSignDataInternal Till One") != std::string::npos;
        },
        30s))
        << service.Diagnostics();
    return signing;
  }

  HttpReply Call(const std::string& method, const std::string& target, const std::string& token,
                 const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("X-API-KEY", token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return HttpRequest(service.Port(), method, target, headers, body);
  }

  TPty scannerPty;
  TPty scalesPty;
  ServiceProcess service;
  EnvChanges env;  // more for the program's environment
  int eventPort = 0;
};

// ---- the first token -------------------------------------------------------------------------

TEST_F(Veshard, TheFirstTokenIsGivenOnceAndOnlyOnTheExactPath) {
  StartService("");
  EXPECT_EQ(Call("GET", "/api/admin/initialise/", "").Status, 401);
  EXPECT_EQ(Call("GET", "/api/admin/initialise?x=1", "").Status, 401);
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));

  HttpReply first = Call("GET", "/api/admin/initialise", "");
  ASSERT_EQ(first.Status, 201) << first.Body;
  json body = json::parse(first.Body);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["message"], "Token database initialised.");
  const std::string token = body["admin_token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << token;

  HttpReply again = Call("GET", "/api/admin/initialise", "");
  EXPECT_EQ(again.Status, 401);
  EXPECT_EQ(again.Body, "{\"error\":\"API token required\"}");
  HttpReply withToken = Call("GET", "/api/admin/initialise", token);
  EXPECT_EQ(withToken.Status, 403);
  EXPECT_EQ(withToken.Body, "{\"error\":\"Forbidden\", \"message\":\"Database is already initialised.\"}");
  EXPECT_TRUE(service.WaitForLog("Attempt to reinitialise existing token database."));

  // The file: one spaced line, the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(TokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(TokenFile());
  EXPECT_EQ(text.rfind("{ \"tokens\" : { \"" + token + "\" : { \"role\" : \"administrator\", \"description\" : "
                       "\"Initial administrator token\", \"created\" : \"", 0),
            0u)
      << text;
  const std::string end = "\"expires\" : 0 } } }\n";
  EXPECT_TRUE(text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) << text;
}

TEST_F(Veshard, TwentyFirstRequestsAtOnceGiveOneToken) {
  StartService("");
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return Call("GET", "/api/admin/initialise", "").Status; }));
  std::map<int, int> statuses;
  for (auto& c : calls) ++statuses[c.get()];
  // The others have no token: whether they lost the race before or after
  // the token check, they are told so.
  EXPECT_EQ(statuses[201], 1);
  EXPECT_EQ(statuses[401], 19);
}

// A client on another address of this machine gets no first token.
TEST_F(Veshard, TheFirstTokenIsForThisMachineOnly) {
  std::string other;
  for (const auto& a : hardware::LocalIPv4Addresses())
    if (a.rfind("127.", 0) != 0) other = a;
  if (other.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  StartService("", "127.0.0.1;" + other);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(service.Port());
  ::inet_pton(AF_INET, other.c_str(), &a.sin_addr);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << other;
  const std::string request = "GET /api/admin/initialise HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(s, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  HttpReply r = ParseReply(ReadUntilClosed(s, 10000));
  ::close(s);
  EXPECT_EQ(r.Status, 401) << r.Body;
  EXPECT_EQ(r.Body, "{\"error\":\"API token required\"}");
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
}

// ---- who may call what -----------------------------------------------------------------------

TEST_F(Veshard, RoleMatrix) {
  StartService(HandWrittenTokens());
  const std::string printBody = "{\"content\":\"" + framework::Base64Encode("{}") + "\"}";
  const std::string tokenBody = "{\"role\":\"worker\",\"description\":\"till 2\"}";
  struct TRoute {
    std::string Method, Target, Body;
    int Admin, Worker, Probationer;  // expected; everyone else gets 401
  };
  const std::vector<TRoute> routes = {
      {"GET", "/api/list", "", 200, 200, 200},
      {"GET", "/api/status", "", 200, 200, 200},
      {"GET", "/api/openapi.json", "", 200, 200, 200},
      {"POST", "/api/admin/upgrade", "", 422, 403, 403},
      {"GET", "/api/admin/config", "", 200, 403, 403},
      {"GET", "/api/admin/initialise", "", 403, 403, 403},
      {"GET", "/api/admin/tokens", "", 200, 403, 403},
      {"POST", "/api/admin/tokens", tokenBody, 201, 403, 403},
      {"DELETE", "/api/admin/token/0123-ABCD", "", 404, 403, 403},
      {"GET", "/api/scaner/scanner/status", "", 200, 200, 200},
      {"GET", "/api/prro/none/cmd/ServerState", "", 404, 404, 404},
      {"GET", "/api/prro/none/cmd/LastShiftTotals/1", "", 404, 404, 404},
      {"GET", "/api/prro/none/cmd/TransactionsRegistrarState/1", "", 404, 404, 404},
      {"GET", "/api/prro/none/cmd/Check/1/2", "", 404, 404, 404},
      {"GET", "/api/prro/none/cmd/Documents/1/2", "", 404, 404, 404},
      {"GET", "/api/prro/none/cmd/ZRep/1/2", "", 404, 404, 403},
      {"POST", "/api/prro/none/doc", "{\"xmlcontent\":\"eA==\"}", 404, 404, 404},
      {"POST", "/api/printer/printer/print", printBody, 200, 200, 200},
      {"GET", "/api/scales/scales/weight", "", 200, 200, 200},
      {"GET", "/api/device/redir/redirect", "", 200, 200, 200},
      {"GET", "/api/events", "", 200, 200, 200},
  };
  ASSERT_EQ(routes.size(), 21u);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"no token", ""}, {"wrong token", "11111111-2222-4333-8444-555555555555"}, {"unknown role", kCashier},
      {"expired", kExpired}, {"unreadable expiry", kBadDate}, {"lower case", ""}};
  for (const auto& r : routes) {
    SCOPED_TRACE(r.Method + " " + r.Target);
    const std::pair<std::string, int> allowed[] = {
        {kAdmin, r.Admin}, {kWorker, r.Worker}, {kProbationer, r.Probationer}};
    for (const auto& [token, status] : allowed) {
      HttpReply reply = Call(r.Method, r.Target, token, r.Body);
      EXPECT_EQ(reply.Status, status) << token << ": " << reply.Body;
      if (status == 403 && r.Target != "/api/admin/initialise" && r.Target.rfind("/api/admin/upgrade", 0) != 0 &&
          r.Target.rfind("/api/admin/config", 0) != 0) {
        EXPECT_EQ(reply.Body, "{\"error\":\"Unauthorized\"}");
      }
    }
    for (const auto& [name, token] : refused) {
      std::string t = name == "lower case" ? std::string("0a0a0a0a-0000-4000-8000-00000000000a") : token;
      HttpReply reply = Call(r.Method, r.Target, t, r.Body);
      EXPECT_EQ(reply.Status, 401) << name << ": " << reply.Body;
      EXPECT_EQ(reply.Body, t.empty() ? "{\"error\":\"API token required\"}" : "{\"error\":\"Token not found\"}")
          << name;
    }
  }
  EXPECT_TRUE(service.WaitForLog("Token with the unknown role \"cashier\" refused"));
  // The expired tokens went from the file when they were refused.
  const std::string file = ReadFile(TokenFile());
  EXPECT_EQ(file.find(kExpired), std::string::npos);
  EXPECT_EQ(file.find(kBadDate), std::string::npos);
  EXPECT_NE(file.find(kCashier), std::string::npos);
}

// A probationer may send only documents of type 100, read as XML; the same
// documents from a worker go to the register whatever they hold.
TEST_F(Veshard, ProbationerDocumentsAreCheckedAsXml) {
  StartService(HandWrittenTokens(), "127.0.0.1", RegisterIni("till", "timeout_ms=2000\r\nhttp_retries=0\r\n"));
  auto doc = [](const std::string& xml) { return "{\"xmlcontent\":\"" + framework::Base64Encode(xml) + "\"}"; };
  struct TCase {
    const char* Name;
    std::string Xml;
    bool Allowed;
  };
  const std::vector<TCase> cases = {
      {"type 100", "<CHECK><CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECKHEAD></CHECK>", true},
      {"two of type 100", "<CHECK><DOCTYPE>100</DOCTYPE><X><DOCTYPE>100</DOCTYPE></X></CHECK>", true},
      {"type 0", "<CHECK><CHECKHEAD><DOCTYPE>0</DOCTYPE></CHECKHEAD></CHECK>", false},
      {"100 only in a comment", "<CHECK><!-- <DOCTYPE>100</DOCTYPE> --><DOCTYPE>1</DOCTYPE></CHECK>", false},
      {"100 and another type", "<CHECK><DOCTYPE>100</DOCTYPE><DOCTYPE>101</DOCTYPE></CHECK>", false},
      {"no type", "<CHECK/>", false},
      {"not XML", "<DOCTYPE>100</DOCTYPE", false},
      {"100 as an attribute", "<CHECK DOCTYPE=\"100\"/>", false},
      // What is sent is the Windows-1251 text, which leaves these out.
      {"a header hidden by a character the code page lacks",
       "<CHECK><CHECKHEAD><DOC一TYPE>0</DOC一TYPE></CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a header hidden by an invalid byte",
       "<CHECK><CHECKHEAD><DOC\xffTYPE>0</DOC\xffTYPE></CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a type split by a comment", "<CHECK><DOCTYPE>100<!-- -->1</DOCTYPE></CHECK>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    HttpReply p = Call("POST", "/api/prro/till/doc", kProbationer, doc(c.Xml));
    if (c.Allowed) {
      EXPECT_NE(p.Status, 403) << p.Body;
      EXPECT_NE(p.Status, 0);
    } else {
      EXPECT_EQ(p.Status, 403);
      EXPECT_EQ(p.Body, "{\"error\":\"Unauthorized\"}");
    }
    HttpReply w = Call("POST", "/api/prro/till/doc", kWorker, doc(c.Xml));
    EXPECT_NE(w.Status, 403) << w.Body;
  }
  // Bodies and numbers the routes refuse before the register is asked.
  HttpReply broken = Call("POST", "/api/prro/till/doc", kWorker, "{\"xmlcontent\":");
  EXPECT_EQ(broken.Status, 400);
  EXPECT_EQ(broken.Body.rfind("{\"error\":\"Invalid JSON\", \"message\":\"", 0), 0u) << broken.Body;
  EXPECT_EQ(Call("POST", "/api/prro/till/doc", kWorker, "{\"xmlcontent\":\"\"}").Body,
            "{\"error\":\"Missing 'xmlcontent' field in JSON payload.\"}");
  for (const char* target : {"/api/prro/till/cmd/Check/1/9223372036854775808",
                             "/api/prro/till/cmd/LastShiftTotals/99999999999999999999"}) {
    HttpReply r = Call("GET", target, kWorker);
    EXPECT_EQ(r.Status, 400) << target;
    EXPECT_EQ(r.Body, "{\"error\":\"Number out of range\"}");
  }
  EXPECT_NE(Call("GET", "/api/prro/till/cmd/Check/1/9223372036854775807", kWorker).Status, 400);
  // A document past 8 MiB is refused before it is signed.
  const std::string large = "<CHECK><DOCTYPE>100</DOCTYPE><P>" + std::string(8u << 20, 'x') + "</P></CHECK>";
  HttpReply tooLarge = Call("POST", "/api/prro/till/doc", kProbationer, doc(large));
  EXPECT_EQ(tooLarge.Status, 413);
  EXPECT_EQ(tooLarge.Body, "{ \"result\" : \"Error\", \"message\" : \"Document too large: " +
                               std::to_string(large.size()) + " bytes, at most 8388608\", \"status_code\" : 413 }");

  // The register is on the status document with its details.
  json status = json::parse(Call("GET", "/api/status", kWorker).Body);
  bool found = false;
  for (const auto& w : status["workers"])
    if (w["workerName"] == "till") {
      found = true;
      EXPECT_TRUE(w.contains("details") && w["details"].is_object()) << w.dump();
    }
  EXPECT_TRUE(found) << status.dump();
  EXPECT_EQ(service.LogText().find("till-Secret-1"), std::string::npos) << "a key password in the log";
  HttpReply config = Call("GET", "/api/admin/config", kAdmin);
  EXPECT_EQ(config.Body.find("till-Secret-1"), std::string::npos) << config.Body;
}

// ---- tokens over HTTP ------------------------------------------------------------------------

TEST_F(Veshard, TokenLifecycle) {
  StartService(HandWrittenTokens());
  HttpReply created = Call("POST", "/api/admin/tokens", kAdmin,
                           "{\"role\":\"probationer\",\"description\":\"trainee\",\"expires\":\"2030-01-31T18:00:00\"}");
  ASSERT_EQ(created.Status, 201) << created.Body;
  json c = json::parse(created.Body);
  EXPECT_EQ(c["status"], "ok");
  EXPECT_EQ(c["message"], "Token created successfully.");
  EXPECT_EQ(c["expires"], "2030-01-31 18:00:00");
  const std::string token = c["token"];
  HttpReply forever = Call("POST", "/api/admin/tokens", kAdmin, "{\"role\":\"worker\",\"description\":\"till\"}");
  EXPECT_EQ(json::parse(forever.Body)["expires"], "1899-12-30");

  HttpReply list = Call("GET", "/api/admin/tokens", kAdmin);
  ASSERT_EQ(list.Status, 200);
  std::map<std::string, json> byToken;
  for (const auto& t : json::parse(list.Body)) byToken[t["token"]] = t;
  EXPECT_EQ(byToken.count(kExpired), 0u);  // already left out of the list
  ASSERT_EQ(byToken.count(token), 1u);
  EXPECT_EQ(byToken[token].dump(), json::parse("{\"token\":\"" + token +
                                               "\",\"role\":\"probationer\",\"description\":\"trainee\",\"created\":" +
                                               byToken[token]["created"].dump() +
                                               ",\"expires\":\"2030-01-31 18:00:00\"}")
                                       .dump());
  EXPECT_EQ(byToken[kAdmin]["expires"], 0);
  EXPECT_EQ(byToken[kWorker]["expires"], "2999-12-31 23:00:00");
  EXPECT_EQ(byToken[kAdmin]["created"], "2026-01-02 03:04:05");

  // The new token works, is revoked, and is gone after a restart too.
  EXPECT_EQ(Call("GET", "/api/status", token).Status, 200);
  EXPECT_EQ(Call("DELETE", "/api/admin/token/" + token, kAdmin).Status, 200);
  EXPECT_EQ(Call("DELETE", "/api/admin/token/" + token, kAdmin).Status, 404);
  EXPECT_EQ(Call("GET", "/api/status", token).Status, 401);
  EXPECT_EQ(service.LogText().find(token), std::string::npos) << "a whole token in the log";
  EXPECT_NE(service.LogText().find("/api/admin/token/" + token.substr(0, 8) + "..."), std::string::npos);
  EXPECT_EQ(ReadFile(TokenFile()).find(token), std::string::npos);

  struct TBad {
    std::string Body;
    int Status;
    std::string Answer;
  };
  const std::vector<TBad> bad = {
      {"{\"role\":\"worker\"", 400, ""},
      {"[1]", 400, "{\"error\":\"Invalid JSON payload, expected an object.\"}"},
      {"{\"role\":\"worker\"}", 400, "{\"error\":\"Fields 'role' and 'description' are mandatory.\"}"},
      {"{\"role\":\"boss\",\"description\":\"x\"}", 400, "{\"error\":\"Invalid role specified.\"}"},
      {"{\"role\":\"worker\",\"description\":\"x\",\"expires\":\"tomorrow\"}", 400,
       "{\"error\":\"Invalid date format for field 'expires'.\"}"},
  };
  for (const auto& b : bad) {
    HttpReply r = Call("POST", "/api/admin/tokens", kAdmin, b.Body);
    EXPECT_EQ(r.Status, b.Status) << b.Body;
    if (!b.Answer.empty()) {
      EXPECT_EQ(r.Body, b.Answer);
    } else {
      EXPECT_EQ(r.Body.rfind("{\"error\":\"Invalid JSON\", \"message\":\"", 0), 0u) << r.Body;
    }
  }
}

TEST_F(Veshard, ATokenFileThatCannotBeReadRefusesEverything) {
  StartService("{ \"tokens\" : ");
  HttpReply r = Call("GET", "/api/status", kAdmin);
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "{\"error\":\"Internal server error\", \"message\":\"Token store cannot be read\"}");
  EXPECT_TRUE(service.WaitForLog("Token store "));
  EXPECT_EQ(Call("GET", "/api/admin/initialise", "").Status, 401);
}

// Something other than a regular file where the token file belongs: every
// request is refused (nothing waits on it), the answer names no path, the
// log does, the first initialisation neither creates nor replaces anything,
// and the service stops on time.
enum class TInPlace { Fifo, Folder, DanglingLink };

void RefusesEverythingWithoutWaiting(Veshard& t, TInPlace kind) {
  t.StartTokenless();
  std::filesystem::create_directories(t.service.LocalAppData() + "/Vesmer");
  const std::string file = t.service.LocalAppData() + "/Vesmer/tokens.json";
  std::string reason = "it is not a regular file";
  switch (kind) {
    case TInPlace::Fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case TInPlace::Folder:
      std::filesystem::create_directories(file);
      break;
    case TInPlace::DanglingLink:
      ASSERT_EQ(::symlink("gone/tokens.json", file.c_str()), 0);
      reason = std::string("its symbolic link cannot be followed: ") + std::strerror(ENOENT);
      break;
  }
  struct stat before {};
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);
  HttpReply r = HttpRequest(t.service.Port(), "GET", "/api/status", {{"X-API-KEY", kAdmin}});
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "{\"error\":\"Internal server error\", \"message\":\"Token store cannot be read\"}");
  EXPECT_TRUE(t.service.WaitForLog("Token store \"" + file + "\" cannot be read: " + reason));
  EXPECT_EQ(HttpRequest(t.service.Port(), "GET", "/api/admin/tokens", {{"X-API-KEY", kAdmin}}).Status, 500);
  // A store is there, though it cannot be read: no first token.
  HttpReply init = HttpRequest(t.service.Port(), "GET", "/api/admin/initialise", {});
  EXPECT_EQ(init.Status, 401);
  EXPECT_EQ(init.Body, "{\"error\":\"API token required\"}");
  EXPECT_EQ(HttpRequest(t.service.Port(), "GET", "/api/admin/initialise", {{"X-API-KEY", kAdmin}}).Status, 500);
  struct stat after {};
  ASSERT_EQ(::lstat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the entry was replaced";
  EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
  const auto stopStart = std::chrono::steady_clock::now();
  auto exit = t.service.Stop(SIGTERM, 30s);
  ASSERT_TRUE(exit.has_value()) << t.service.Diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 15s);
  EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();
}

TEST_F(Veshard, ATokenFileThatIsAFifoRefusesEverythingWithoutWaiting) {
  RefusesEverythingWithoutWaiting(*this, TInPlace::Fifo);
}
TEST_F(Veshard, ATokenFileThatIsAFolderRefusesEverything) { RefusesEverythingWithoutWaiting(*this, TInPlace::Folder); }
TEST_F(Veshard, ATokenFileThatIsADanglingLinkRefusesEverything) {
  RefusesEverythingWithoutWaiting(*this, TInPlace::DanglingLink);
}

// A token file that cannot be written: changes answer 500 without a path, an
// expired token is still not found, and its removal is written once the
// file can be; temporary files that killed writes left are removed at the
// first read, and an operator's copies beside the file stay through starts
// and writes, whatever their names (those of the shape earlier versions
// gave their temporary files too).
TEST_F(Veshard, TokenStoreFaultsNameNoPathAndLeaveNothingBehind) {
  const std::string folder = service.LocalAppData() + "/Vesmer";
  std::filesystem::create_directories(folder);
  const std::string ownLeftover = folder + "/.tokens.json.vesmer-write.Ab3dE9";
  WriteFile(ownLeftover, HandWrittenTokens().substr(0, 30));
  std::vector<std::string> copies;
  for (const char* name : {"tokens.json.backup", "tokens.json.Ab12Cd", "tokens.json.Zq81Pa", "tokens.json.Backup",
                           "tokens.json.bak001", "tokens.json.Dec18a", "tokens.json.v1copy"}) {
    copies.push_back(folder + "/" + name);
    WriteFile(copies.back(), HandWrittenTokens());
    ASSERT_EQ(::chmod(copies.back().c_str(), copies.size() == 2 ? 0644 : 0600), 0);  // as cp -p of the store
  }
  StartService(HandWrittenTokens());
  ASSERT_EQ(Call("GET", "/api/admin/tokens", kAdmin).Status, 200);
  EXPECT_FALSE(std::filesystem::exists(ownLeftover));
  EXPECT_TRUE(service.WaitForLog("Removed " + ownLeftover + ", left by an interrupted token store write"));
  ASSERT_EQ(Call("POST", "/api/admin/tokens", kAdmin, "{\"role\":\"worker\",\"description\":\"till 3\"}").Status, 201);
  for (const auto& copy : copies) EXPECT_EQ(ReadFile(copy), HandWrittenTokens()) << copy;
  // And through another start and write.
  auto stopped = service.Stop(SIGTERM, 30s);
  ASSERT_TRUE(stopped.has_value()) << service.Diagnostics();
  StartService("");
  ASSERT_EQ(Call("POST", "/api/admin/tokens", kAdmin, "{\"role\":\"worker\",\"description\":\"till 4\"}").Status, 201);
  for (const auto& copy : copies) EXPECT_EQ(ReadFile(copy), HandWrittenTokens()) << copy;
  EXPECT_EQ(service.LogText().find("Removed "), std::string::npos) << service.LogText();

  // A folder with something in it where the file belongs: no new file can
  // be renamed over it.
  std::filesystem::remove(TokenFile());
  std::filesystem::create_directories(TokenFile());
  WriteFile(TokenFile() + "/inside", "x");
  HttpReply create =
      Call("POST", "/api/admin/tokens", kAdmin, "{\"role\":\"worker\",\"description\":\"till 2\"}");
  EXPECT_EQ(create.Status, 500);
  EXPECT_EQ(create.Body, "{\"error\":\"Internal server error\", \"message\":\"Token store cannot be written\"}");
  HttpReply revoke = Call("DELETE", "/api/admin/token/" + kWorker, kAdmin);
  EXPECT_EQ(revoke.Body, create.Body);
  for (int i = 0; i < 2; ++i) {
    HttpReply expired = Call("GET", "/api/status", kExpired);
    EXPECT_EQ(expired.Status, 401);
    EXPECT_EQ(expired.Body, "{\"error\":\"Token not found\"}");
  }
  EXPECT_TRUE(service.WaitForLog("Token store \"" + TokenFile() + "\" cannot be written: "));
  EXPECT_EQ(Call("GET", "/api/status", kWorker).Status, 200);

  std::filesystem::remove_all(TokenFile());
  EXPECT_EQ(Call("GET", "/api/status", kExpired).Status, 401);
  const std::string text = ReadFile(TokenFile());
  EXPECT_EQ(text.find(kExpired), std::string::npos) << text;
  EXPECT_NE(text.find(kWorker), std::string::npos) << text;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().find("tokens.json") != std::string::npos)
      left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"tokens.json", "tokens.json.Ab12Cd", "tokens.json.Backup",
                                            "tokens.json.Dec18a", "tokens.json.Zq81Pa", "tokens.json.backup",
                                            "tokens.json.bak001", "tokens.json.v1copy"}));
}

// A store kept on another volume and reached through a symbolic link: every
// request is served from it, and a change is written where the file is,
// the link kept.
TEST_F(Veshard, ALinkedTokenStoreIsReadAndWrittenThroughItsLink) {
  const std::string volume = service.Dir() / "volume";
  std::filesystem::create_directories(volume);
  const std::string real = volume + "/tokens.json";
  WriteFile(real, HandWrittenTokens());
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  std::filesystem::create_directories(service.LocalAppData() + "/Vesmer");
  ASSERT_EQ(::symlink(real.c_str(), TokenFile().c_str()), 0);
  StartTokenless();
  EXPECT_EQ(Call("GET", "/api/status", kWorker).Status, 200);
  EXPECT_EQ(Call("GET", "/api/admin/initialise", "").Status, 401);
  HttpReply created = Call("POST", "/api/admin/tokens", kAdmin, "{\"role\":\"worker\",\"description\":\"till 5\"}");
  ASSERT_EQ(created.Status, 201) << created.Body;
  const std::string token = json::parse(created.Body)["token"];
  EXPECT_EQ(Call("GET", "/api/status", token).Status, 200);
  struct stat link {};
  ASSERT_EQ(::lstat(TokenFile().c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link is kept";
  EXPECT_NE(ReadFile(real).find(token), std::string::npos);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(volume)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"tokens.json"});
}

// ---- device routes ---------------------------------------------------------------------------

TEST_F(Veshard, DeviceRoutesFindTheirKindOfDevice) {
  StartService(HandWrittenTokens());
  struct TCase {
    std::string Method, Target, Body;
    int Status;
    std::string Answer;  // exact, when given
  };
  const std::string print = "{\"content\":\"" + framework::Base64Encode("{\"footer\":{\"name\":\"n\",\"value\":\"v\"}}") + "\"}";
  const std::string redirect = "{\"redirect\": true, \"redirect_url\": \"http://10.0.0.9:4601\", \"redirect_name\": \"front desk\"}";
  const std::vector<TCase> cases = {
      {"GET", "/api/scaner/nothing/status", "", 404, "{\"error\":\"Scanner device not found\"}"},
      {"GET", "/api/scaner/Scanner/status", "", 404, "{\"error\":\"Scanner device not found\"}"},
      {"GET", "/api/scaner/printer/status", "", 400, "{\"error\":\"Device is not a scanner\"}"},
      {"GET", "/api/scaner/redir/status", "", 200, redirect},
      {"GET", "/api/prro/printer/cmd/ServerState", "", 400, "{\"error\":\"Device is not a PRRO worker\"}"},
      {"GET", "/api/prro/redir/cmd/Check/1/2", "", 200, redirect},
      {"POST", "/api/printer/nothing/print", print, 404, "{\"error\":\"Printer device not found\"}"},
      {"POST", "/api/printer/scales/print", print, 400, "{\"error\":\"Device is not a printer\"}"},
      {"POST", "/api/printer/printer/print", "{", 400, ""},
      {"POST", "/api/printer/printer/print", "[]", 400, "{\"error\":\"Invalid JSON payload, expected an object.\"}"},
      {"POST", "/api/printer/printer/print", "{\"content\":\"\"}", 400,
       "{\"error\":\"Missing 'content' field in JSON payload.\"}"},
      {"POST", "/api/printer/printer/print", print, 200, "{\"status\":\"ok\", \"message\":\"Job queued\"}"},
      {"POST", "/api/printer/redir/print", print, 200, redirect},
      {"GET", "/api/scales/scanner/weight", "", 400, "{\"error\":\"Device is not a scale\"}"},
      {"GET", "/api/scales/none/weight", "", 404, "{\"error\":\"Scales device not found\"}"},
      {"GET", "/api/scales/scales/weight", "", 200, "{\"status\":\"error\",\"message\":\"timeout\"}"},
      {"GET", "/api/scales/redir/weight", "", 200, redirect},
      {"GET", "/api/device/redir/redirect", "", 200,
       "{\"redirect_url\":\"http://10.0.0.9:4601\",\"redirect_name\":\"front desk\"}"},
      {"GET", "/api/device/printer/redirect", "", 400, "{\"error\":\"Device is not a redirect\"}"},
      {"GET", "/api/device/none/redirect", "", 404, "{\"error\":\"Device not found\"}"},
      {"GET", "/api/prro/none/cmd/Check/1/99999999999999999999", "", 404, "{\"error\":\"PRRO device not found\"}"},
      {"DELETE", "/api/admin/token/not-a-token!", "", 404, "{\"error\":\"Unknown endpoint\"}"},
      {"GET", "/api/events", "", 200, "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(eventPort) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Target);
    HttpReply r = Call(c.Method, c.Target, kWorker, c.Body);
    EXPECT_EQ(r.Status, c.Status) << r.Body;
    if (!c.Answer.empty()) {
      EXPECT_EQ(r.Body, c.Answer);
    } else {
      EXPECT_EQ(r.Body.rfind("{\"error\":\"Invalid JSON\", \"message\":\"", 0), 0u) << r.Body;
    }
  }
  // The queued job was printed.
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(PrintDir()) && !std::filesystem::is_empty(PrintDir()); },
                        10s));
  // The scanner's description.
  json info = json::parse(Call("GET", "/api/scaner/scanner/status", kWorker).Body);
  EXPECT_EQ(info["name"], "scanner");
  EXPECT_EQ(info["subtype"], "Serial");
  EXPECT_EQ(info["baudrate"], 9600);
}

// ---- the route list and the OpenAPI document --------------------------------------------------

TEST_F(Veshard, RouteListInEnglishAndUkrainianAndAValidOpenApiDocument) {
  StartService(HandWrittenTokens());
  json en = json::parse(Call("GET", "/api/list", kWorker).Body);
  ASSERT_EQ(en.size(), 21u);
  EXPECT_EQ(en[5]["endpoint"], "/api/admin/initialise");
  EXPECT_EQ(en[20]["endpoint"], "/api/events");
  EXPECT_EQ(en[9]["description"], "Get the status of a scaner");
  HttpReply ukReply = HttpRequest(service.Port(), "GET", "/api/list", {{"X-API-KEY", kWorker}, {"Accept-Language", "uk"}});
  json uk = json::parse(ukReply.Body);
  EXPECT_EQ(uk[9]["description"], "Отримати статус сканера");
  EXPECT_EQ(uk[17]["description"], "Надіслати завдання на друк до принтера");

  HttpReply doc = Call("GET", "/api/openapi.json", kWorker);
  ASSERT_EQ(doc.Status, 200);
  json schemas = json::parse(doc.Body)["components"]["schemas"];
  for (const char* name : {"TokenInfo", "TokenList", "TokenRequest", "TokenCreated", "InitResponse", "PrroDocument",
                           "PrintJob", "WeightResponse", "RedirectResponse", "EventsAddress"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  WriteFile(service.Dir() / "openapi.json", doc.Body);
  std::string cmd = "node " VESMER_SOURCE_DIR "/tests/support/openapi_validate.js " + (service.Dir() / "openapi.json") +
                    " > " + (service.Dir() / "validate.txt") + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(service.Dir() / "validate.txt");
}

// ---- the program -----------------------------------------------------------------------------

TEST_F(Veshard, VersionSwitchWritesNothing) {
  for (const char* arg : {"-v", "--version"}) {
    TempDir dir;
    ChildProcess child;
    child.Start(VESHARD_BINARY, {VESHARD_BINARY, arg}, ServiceEnvironment(dir.Path(), dir / "units"), dir / "out",
                dir / "err", dir.Path());
    auto exit = child.Wait(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();
    EXPECT_FALSE(ReadFile(dir / "out").empty());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      if (e.path().filename() != "out" && e.path().filename() != "err") left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

TEST_F(Veshard, StartAndStopInOrderWithTheEventSocketSayingGoodbye) {
  StartService(HandWrittenTokens(), "127.0.0.1",
               "[device_badhid]\r\nname=badhid\r\ntype=scaner\r\nsubtype=hid\r\nvendor_id=0x0c2e\r\n"
               "[device_dup1]\r\nname=twice\r\ntype=printer\r\nsubtype=dummy\r\n"
               "[device_dup2]\r\nname=twice\r\ntype=printer\r\nsubtype=escpos\r\n"
               "[device_odd]\r\nname=odd\r\ntype=scanner\r\nsubtype=serial\r\n");
  ASSERT_TRUE(WaitUntil(
      [&] {
        try {
          return TLineClient(eventPort).ReadLine(1s).has_value();
        } catch (const std::exception&) {
          return false;
        }
      },
      10s));
  TLineClient client(eventPort);
  auto statusLine = client.ReadLine();
  ASSERT_TRUE(statusLine.has_value());
  json status = json::parse(*statusLine);
  EXPECT_EQ(status["type"], "status");
  client.Send("{\"type\":\"act\"}\r\n");
  // Devices still starting may change their status first.
  std::optional<std::string> ack;
  while ((ack = client.ReadLine()) && ack->rfind("{ ", 0) == 0) {
  }
  EXPECT_EQ(ack, "{\"type\":\"ack\"}");

  // A scan goes to the client holding the rights.
  scannerPty.Send("4820000000001\r\n");
  std::optional<std::string> line;
  while ((line = client.ReadLine()) && line->find("\"scan\"") == std::string::npos) {
  }
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "{ \"type\" : \"scan\", \"device\" : \"scanner\", \"data\" : \"4820000000001\" }");

  // The HID scanner with a bad id is listed as failed; the rest works.
  json http = json::parse(Call("GET", "/api/status", kAdmin).Body);
  bool badListed = false;
  for (const auto& w : http["workers"])
    if (w["workerName"] == "badhid") {
      badListed = true;
      EXPECT_EQ(w["status"], "Error");
      EXPECT_NE(w["statusMessage"].get<std::string>().find("$0x0c2e"), std::string::npos) << w.dump();
    }
  EXPECT_TRUE(badListed) << http.dump();
  EXPECT_EQ(Call("POST", "/api/printer/printer/print", kAdmin, "{\"content\":\"e30=\"}").Status, 200);
  // The last section of the name is the one that runs: an ESC/POS printer
  // without a device, which is not ready.
  HttpReply twice;
  ASSERT_TRUE(WaitUntil(
      [&] {
        twice = Call("POST", "/api/printer/twice/print", kAdmin, "{\"content\":\"e30=\"}");
        return twice.Status == 503;
      },
      10s));
  EXPECT_EQ(twice.Body,
            "{\"error\":\"Printer not ready\", \"message\":\"Required property \\\"device\\\" not found in config\"}");
  // A job that alone takes more than the queue may hold never fits.
  std::string arrays = "[";
  for (int i = 0; i < 1500000; ++i) arrays += i ? ",[]" : "[]";
  arrays += "]";
  HttpReply tooLarge =
      Call("POST", "/api/printer/printer/print", kAdmin, "{\"content\":\"" + framework::Base64Encode(arrays) + "\"}");
  EXPECT_EQ(tooLarge.Status, 413);
  EXPECT_EQ(tooLarge.Body, "{\"error\":\"Print job too large\"}");

  auto exit = service.Stop(SIGTERM);
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();
  while ((line = client.ReadLine()) && *line != "{\"type\":\"shutdown\"}") {
  }
  EXPECT_EQ(line, "{\"type\":\"shutdown\"}");
  EXPECT_TRUE(client.WaitClosed());

  const std::vector<std::string> m = service.LogMessages();
  auto at = [&](const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < m.size(); ++i)
      if (m[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1L;
  };
  const std::vector<std::string> order = {"Starting veshard version ",
                                          "Starting main worker thread",
                                          "Found 8 devices in configuration to create.",
                                          "Failed to create device badhid: ",
                                          "Event socket: listening on port ",
                                          "Stopping HTTP server from main worker",
                                          "Stopping event socket server",
                                          "Event socket: server stopped",
                                          "Broadcasting status change for ",
                                          "Terminating all device threads...",
                                          // A device told to stop may end before the next line.
                                          "Device thread shutting down for printer.",
                                          "Freeing device thread objects...",
                                          "Main worker thread terminated cleanly.",
                                          "Main worker thread destroyed",
                                          "Veshard daemon stopped"};
  long from = 0;
  for (const auto& p : order) {
    long i = at(p, static_cast<size_t>(from));
    EXPECT_GE(i, 0) << "\"" << p << "\" missing or out of order\n" << service.LogText();
    if (i >= 0) from = i + 1;
  }
  const long waiting = at("Waiting for all device threads to stop...");
  EXPECT_GT(waiting, at("Terminating all device threads..."));
  EXPECT_LT(waiting, at("Freeing device thread objects..."));
  EXPECT_GE(at("Duplicate device name twice: only the last section is used."), 0);
  EXPECT_GE(at("Unknown device type/subtype combination for odd: scanner/serial. Skipping."), 0);
}

// ---- a fiscal server that never answers ------------------------------------------------------

// The environment variable set for the test's life (the service inherits it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (FOld)
      ::setenv(FName, FOld->c_str(), 1);
    else
      ::unsetenv(FName);
  }

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

// A fiscal server's interim or body-less status does not go to the client as
// it is (a 101 would leave it waiting for ever): 502, the error object with
// the server's status, and the connection serves the next request.
TEST_F(Veshard, AFiscalStatusThatCannotBePassedOnIsABadGateway) {
  TFakeHttpServer fiscal;
  ScopedEnv url("VESHARD_FISCAL_BASE_URL", fiscal.Url("/fs"));
  StartService(HandWrittenTokens(), "127.0.0.1", RegisterIni("till", "timeout_ms=5000\r\nhttp_retries=0\r\n"));
  const std::string request = "GET /api/prro/till/cmd/ServerState HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: " +
                              kWorker + "\r\n";
  for (const int status : {101, 204, 304, 600, 999}) {
    SCOPED_TRACE(status);
    TFakeAnswer answer;
    answer.Status = status;
    answer.Reason = "Odd";
    answer.Body = "body";
    fiscal.Script({answer, answer});
    // Two requests on one connection: the second is answered too.
    RawAnswer raw = RawBytes(service.Port(), request + "\r\n" + request + "Connection: close\r\n\r\n", 30000);
    EXPECT_TRUE(raw.Closed);
    const std::string head = "HTTP/1.1 502 Bad Gateway\r\n";
    size_t first = raw.Bytes.find(head);
    ASSERT_EQ(first, 0u) << raw.Bytes;
    EXPECT_NE(raw.Bytes.find(head, first + head.size()), std::string::npos) << raw.Bytes;
    EXPECT_NE(raw.Bytes.find("\"status_code\" : " + std::to_string(status) + " }"), std::string::npos) << raw.Bytes;
    EXPECT_EQ(raw.Bytes.find("HTTP/1.1 " + std::to_string(status)), std::string::npos) << raw.Bytes;
  }
}

// A register whose fiscal server takes every request and never answers holds
// one handler thread exchanging and a few waiting for their turn; the other
// callers are told at once that the device is busy, the routes that wait on
// nothing answer at once, and a stop lets every waiting caller go.
TEST_F(Veshard, AFiscalServerThatNeverAnswersHoldsNoMoreThanItsShare) {
  TFakeHttpServer fiscal;
  TFakeAnswer stall;
  stall.Kind = TFakeAnswer::Stall;
  fiscal.SetDefault(stall);
  ScopedEnv url("VESHARD_FISCAL_BASE_URL", fiscal.Url("/fs"));

  StartService(HandWrittenTokens(), "127.0.0.1",
               RegisterIni("quick", "timeout_ms=1500\r\nhttp_retries=1\r\nhttp_retry_delay_ms=1000\r\n") +
                   RegisterIni("till", "timeout_ms=60000\r\nhttp_retries=2\r\n"));
  const auto ready = [&](const std::string& name) {
    return WaitUntil(
        [&] {
          json status = json::parse(Call("GET", "/api/status", kWorker).Body);
          for (const auto& w : status["workers"])
            if (w["workerName"] == name) return w["statusMessage"] == "Running";
          return false;
        },
        30s);
  };
  ASSERT_TRUE(ready("quick")) << service.Diagnostics();
  ASSERT_TRUE(ready("till")) << service.Diagnostics();

  // A caller that cannot wait on the client's side for as long as the
  // register may take.
  const uint16_t port = service.Port();
  auto command = [port](const std::string& device) {
    return RawExchange(port,
                       "GET /api/prro/" + device + "/cmd/ServerState HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: " +
                           kWorker + "\r\nConnection: close\r\n\r\n",
                       120000);
  };
  // A refusal is the fiscal error object, as every other fiscal failure.
  const auto busyBody = [](const std::string& message) {
    return "{ \"result\" : \"Error\", \"message\" : \"" + message + "\", \"status_code\" : 503 }";
  };

  // Past the register's time-out without a turn: refused.
  auto holder = std::async(std::launch::async, command, "quick");
  ASSERT_TRUE(WaitUntil([&] { return fiscal.RequestCount() >= 1; }, 30s));
  const auto waitStart = std::chrono::steady_clock::now();
  std::vector<std::future<HttpReply>> waiters;
  for (int i = 0; i < 2; ++i) waiters.push_back(std::async(std::launch::async, command, "quick"));
  for (auto& w : waiters) {
    HttpReply r = w.get();
    EXPECT_EQ(r.Status, 503);
    EXPECT_EQ(r.Body, busyBody("Device quick did not come free within 1500 ms"));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - waitStart, 1400ms);
  HttpReply held = holder.get();
  EXPECT_EQ(held.Status, 504) << held.Body;
  EXPECT_NE(held.Body.find("Request Timeout after all retries"), std::string::npos) << held.Body;
  EXPECT_EQ(fiscal.RequestCount(), 2u);  // two tries

  // Forty callers of a register whose exchange hangs.
  std::vector<std::future<HttpReply>> calls;
  for (int i = 0; i < 40; ++i) calls.push_back(std::async(std::launch::async, command, "till"));
  ASSERT_TRUE(WaitUntil([&] { return fiscal.RequestCount() >= 3; }, 30s));
  // All but the one exchanging and the eight waiting are refused at once.
  const size_t waiting = hardware::TPrroWorkerThread::ExchangeWaiters;
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t done = 0;
        for (auto& c : calls) done += c.wait_for(0s) == std::future_status::ready;
        return done >= calls.size() - 1 - waiting;
      },
      30s));
  // Meanwhile the routes that wait on nothing answer at once.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/status", ""},
           {"GET", "/api/list", ""},
           {"GET", "/api/admin/tokens", ""},
           {"POST", "/api/printer/printer/print", "{\"content\":\"e30=\"}"}}) {
    const auto t0 = std::chrono::steady_clock::now();
    HttpReply r = Call(method, target, kAdmin, body);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.Status, 200) << target << " " << r.Body;
    EXPECT_LT(took, 1s) << target;
  }
  EXPECT_EQ(fiscal.RequestCount(), 3u) << "one exchange at a time";

  // The stop lets the exchanging caller and the waiting ones go.
  const auto stopStart = std::chrono::steady_clock::now();
  auto exit = service.Stop(SIGTERM, 30s);
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 15s);
  EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();

  std::map<std::string, int> answers;
  for (auto& c : calls) {
    HttpReply r = c.get();
    EXPECT_EQ(r.Status, 503) << r.Body;
    ++answers[r.Body];
  }
  const std::string cancelled =
      "{ \"result\" : \"Error\", \"message\" : \"Exchange cancelled: the service is stopping\", \"status_code\" : 503 }";
  EXPECT_EQ(answers[busyBody("Device till is busy")], static_cast<int>(calls.size() - 1 - waiting));
  EXPECT_EQ(answers[busyBody("Device till is stopping")], static_cast<int>(waiting));
  EXPECT_EQ(answers[cancelled], 1);
  EXPECT_EQ(answers.size(), 3u) << service.LogText();
  EXPECT_TRUE(service.WaitForLog("Request for device till refused: Device till is busy"));
}


// ---- large bodies ----------------------------------------------------------------------------

// A print job's body with the job's Base64 text after `filler` characters
// outside the alphabet (skipped by the decoder): large to read and parse,
// small to print.
StreamedBody LargePrintBody(size_t filler) {
  return StreamedBody{"{\"content\":\"", '.', filler,
                      framework::Base64Encode("{\"footer\":{\"name\":\"n\",\"value\":\"v\"}}") + "\"}"};
}

TEST_F(Veshard, ConcurrentLargeBodiesStayWithinTheRequestMemory) {
  // 96 MiB for all requests: eight bodies of 24 MB, three times that each
  // while read and parsed, take turns or are refused.
  env["VESMER_REQUEST_MEMORY_MIB"] = "96";
  StartService(HandWrittenTokens());
  ConcurrentPosts run = PostAtOnce(service, 8, "/api/printer/printer/print",
                                   {{"X-API-KEY", kProbationer}, {"Content-Type", "application/json"}},
                                   [](int) { return LargePrintBody(24000000); });
  int queued = 0;
  for (const auto& r : run.Replies) {
    if (r.Status == 200) {
      ++queued;
      EXPECT_EQ(r.Body, "{\"status\":\"ok\", \"message\":\"Job queued\"}");
    } else {
      EXPECT_EQ(r.Status, 503) << "every client gets an answer: " << r.Body;
      EXPECT_EQ(r.Header("Retry-After"), "1");
      EXPECT_EQ(r.Body, "{\"error\":\"Service busy\", \"message\":\"Requests in progress hold the 96 MiB set aside "
                        "for request bodies\"}");
    }
  }
  EXPECT_GE(queued, 1);
  EXPECT_EQ(run.StatusFailures, 0);
  // Never queued behind the bodies (those take seconds); the margin is for
  // a loaded machine of two cores.
  EXPECT_LT(run.SlowestStatus, 3s);
  EXPECT_LT(run.PeakGrowth, 2 * 96 + 64) << "MiB above " << run.ResidentBefore;
  const long kept = WaitForResidentBelow(service, run.ResidentBefore + 20, 30s) - run.ResidentBefore;
  EXPECT_LT(kept, 20) << "MiB kept: less than one body";
  std::printf("[ MEMORY   ] veshard, 8 x 24 MB print bodies at once (96 MiB budget): %d queued, peak +%ld MiB, "
              "slowest status %lld ms, kept %+ld MiB\n",
              queued, run.PeakGrowth, static_cast<long long>(run.SlowestStatus.count()), kept);
}

TEST_F(Veshard, BodiesLongerThanTheirRouteUsesAreRefusedBeforeTheyAreRead) {
  StartService(HandWrittenTokens());
  const std::vector<std::pair<std::string, std::string>> headers = {{"X-API-KEY", kWorker},
                                                                    {"Content-Type", "application/json"}};
  // A print job that no queue could hold.
  size_t sent = 0;
  HttpReply print = PostStreamed(service.Port(), "/api/printer/printer/print", headers, LargePrintBody(200000000),
                                 60000, &sent);
  EXPECT_EQ(print.Status, 413);
  EXPECT_EQ(print.Body, "{\"error\":\"Print job too large\"}");
  EXPECT_LT(sent, 50000000u) << "the client was answered long before its body was through";
  // A document larger than the register signs, in the register's own form.
  const uint64_t most = 2 * framework::Base64EncodedSize(hardware::kMaxFiscalDocumentBytes) + 64 * 1024;
  HttpReply doc = PostStreamed(service.Port(), "/api/prro/till/doc", headers,
                               StreamedBody{"{\"xmlcontent\":\"", 'A', 30000000, "\"}"}, 60000, &sent);
  EXPECT_EQ(doc.Status, 413);
  EXPECT_EQ(doc.Body, "{ \"result\" : \"Error\", \"message\" : \"Request body too large: The body has 30000017 bytes, "
                      "at most " + std::to_string(most) + "\", \"status_code\" : 413 }");
  EXPECT_LT(sent, 15000000u);
  // A refused client reads its answer even when it sends the whole body first.
  const std::string head = "POST /api/printer/printer/print HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + kWorker +
                           "\r\nContent-Length: 200000000\r\n\r\n";
  HttpReply simple = RawExchange(service.Port(), head + std::string(1000000, '.'), 10000);
  EXPECT_EQ(simple.Status, 413);
}

// A stop while one request is being signed by a library that takes its time
// and another's large body is still coming: the body's client is told the
// service is stopping, and what the stop frees is nothing the handler still
// running uses (run under AddressSanitizer, a use after the free ends the
// program with a report).
TEST_F(Veshard, AStopInTheMiddleOfLargeBodiesLeavesNothingHalfUsed) {
  TFakeHttpServer fiscal;
  ScopedEnv url("VESHARD_FISCAL_BASE_URL", fiscal.Url("/fs"));
  // A document of 6 MB, in the register's hands (signing) when the stop comes.
  auto signing = StartSigningSlowly("timeout_ms=2000\r\nhttp_retries=0\r\n", 9000,
                                    "<CHECK><DOCTYPE>0</DOCTYPE><P>" + std::string(6000000, 'x') + "</P></CHECK>");
  ASSERT_FALSE(HasFailure());
  // A print body of 150 MB of which a megabyte has come.
  int fd = ConnectLoopback(service.Port());
  ASSERT_GE(fd, 0);
  const std::string part = "POST /api/printer/printer/print HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + kWorker +
                           "\r\nContent-Length: 150000000\r\n\r\n{\"content\":\"" + std::string(1000000, '.');
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  std::this_thread::sleep_for(300ms);

  const auto stopStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.Child().SendSignal(SIGTERM));
  bool closed = false;
  HttpReply stopped = ParseReply(ReadUntilClosed(fd, 15000, &closed));
  ::close(fd);
  EXPECT_EQ(stopped.Status, 503);
  EXPECT_EQ(stopped.Body, "{\"error\":\"Service is stopping\"}");
  EXPECT_TRUE(closed);
  auto exit = service.Child().Wait(30s);
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 15s);
  EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe() << "\n" << service.Diagnostics();
  EXPECT_EQ(ReadFile(service.StdErrPath()).find("AddressSanitizer"), std::string::npos) << ReadFile(service.StdErrPath());
  EXPECT_NE(service.LogText().find("[ERROR] HTTP server stopped with 1 handlers still running"), std::string::npos)
      << service.LogText();
  // The signing request is answered where the process still can, never
  // half-answered.
  HttpReply signed_ = signing.get();
  EXPECT_TRUE(signed_.Status == 0 || signed_.Status == 503) << signed_.Status << " " << signed_.Body;
}

// ---- what a stop keeps and what it does not wait for ---------------------------------------------

// Jobs answered "Job queued" before a stop are printed before the printer
// closes.
TEST_F(Veshard, PrintJobsQueuedBeforeAStopArePrinted) {
  StartService(HandWrittenTokens());
  const std::string job = "{\"content\":\"" + framework::Base64Encode("{\"footer\":{\"name\":\"n\",\"value\":\"v\"}}") + "\"}";
  for (int i = 0; i < 40; ++i) {
    HttpReply r = Call("POST", "/api/printer/printer/print", kWorker, job);
    ASSERT_EQ(r.Body, "{\"status\":\"ok\", \"message\":\"Job queued\"}");
  }
  auto printed = [&] {
    size_t n = 0;
    if (std::filesystem::exists(PrintDir()))
      for (const auto& e : std::filesystem::directory_iterator(PrintDir())) n += e.path().filename().string().rfind("print_", 0) == 0;
    return n;
  };
  const size_t before = printed();
  auto exit = service.Stop(SIGTERM, 30s);
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();
  std::printf("[ measured ] %zu of 40 jobs printed when the stop came\n", before);
  EXPECT_EQ(printed(), 40u);
  EXPECT_EQ(service.LogText().find("Print queue of printer dropped"), std::string::npos);
}

// A signing that takes 45 s when the stop comes: the stop ends within its
// grace all the same, the key's reset left to the process's end.
TEST_F(Veshard, AStopDuringALongSigningEndsWithinItsGrace) {
  TFakeHttpServer fiscal;
  ScopedEnv url("VESHARD_FISCAL_BASE_URL", fiscal.Url("/fs"));
  auto signing = StartSigningSlowly("timeout_ms=60000\r\nhttp_retries=0\r\n", 45000);
  ASSERT_FALSE(HasFailure());
  const auto stopStart = std::chrono::steady_clock::now();
  auto exit = service.Stop(SIGTERM, 40s);
  const auto took = std::chrono::steady_clock::now() - stopStart;
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  std::printf("[ measured ] stop during a 45 s signing took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();
  const std::string log = service.LogText();
  EXPECT_NE(log.find("[ERROR] HTTP server stopped with 1 handlers still running"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN ] PRRO worker till: the signature library is still busy at the stop; the private key is "
                     "left to the end of the process"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Veshard daemon stopped"), std::string::npos);
  EXPECT_EQ(fiscal.RequestCount(), 0u);
  HttpReply r = signing.get();
  EXPECT_TRUE(r.Status == 0 || r.Status == 503) << r.Status << " " << r.Body;
}

// A stop while the fiscal server holds a document: the till is told as after
// a time-out once it was sent (the document may be registered), not 503,
// which a till may take as "send again".
TEST_F(Veshard, AStopWhileTheServerHoldsADocumentIsATimeOutForTheTill) {
  TFakeHttpServer fiscal;
  TFakeAnswer stall;
  stall.Kind = TFakeAnswer::Stall;
  fiscal.SetDefault(stall);
  ScopedEnv url("VESHARD_FISCAL_BASE_URL", fiscal.Url("/fs"));
  StartService(HandWrittenTokens(), "127.0.0.1", RegisterIni("till", "timeout_ms=60000\r\nhttp_retries=2\r\n"));
  auto held = std::async(std::launch::async, [&] {
    return Call("POST", "/api/prro/till/doc", kWorker, "{\"xmlcontent\":\"" + framework::Base64Encode("<CHECK/>") + "\"}");
  });
  ASSERT_TRUE(WaitUntil([&] { return fiscal.RequestCount() >= 1; }, 30s)) << service.Diagnostics();
  auto exit = service.Stop(SIGTERM, 30s);
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();
  HttpReply r = held.get();
  EXPECT_EQ(r.Status, 504) << r.Body;
  EXPECT_EQ(r.Body, "{ \"result\" : \"Error\", \"message\" : \"Request Timeout after all retries\", \"status_code\" : 504 }");
  EXPECT_EQ(fiscal.RequestCount(), 1u) << "sent once";
}

// ---- large documents and answers --------------------------------------------------------------

// Probationers' documents of 8 MiB, 32 at once: the check that reads each as
// XML keeps within the bodies' share of the request memory (the budget here
// 512 MiB), so the service stays within the budget and 256 MiB.
TEST_F(Veshard, ConcurrentLargeProbationerDocumentsStayWithinTheRequestMemory) {
  TFakeHttpServer fiscal;
  fiscal.SetDefault([] {
    TFakeAnswer a;
    a.Headers = {{"Content-Type", "application/json"}};
    a.Body = "{\"ok\":1}";
    return a;
  }());
  ScopedEnv url("VESHARD_FISCAL_BASE_URL", fiscal.Url("/fs"));
  constexpr long kBudgetMiB = 512;
  env["VESMER_REQUEST_MEMORY_MIB"] = std::to_string(kBudgetMiB);
  StartService(HandWrittenTokens(), "127.0.0.1", RegisterIni("till", "timeout_ms=60000\r\nhttp_retries=0\r\n"));
  // The document: a header of type 100 and 8 MiB of text in all. Its Base64
  // text is mostly "VVVV" (which decodes to "UUU"), streamed by the client.
  std::string head = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><CHECK><CHECKHEAD><DOCTYPE>100</DOCTYPE>"
                     "</CHECKHEAD><P>";
  while (head.size() % 3 != 0) head += ' ';
  const std::string tail = "</P></CHECK>";
  const size_t fill = (hardware::kMaxFiscalDocumentBytes - head.size() - tail.size()) / 3 * 4;
  ASSERT_LE(head.size() + fill / 4 * 3 + tail.size(), hardware::kMaxFiscalDocumentBytes);
  ASSERT_GT(head.size() + fill / 4 * 3 + tail.size(), hardware::kMaxFiscalDocumentBytes - 3);
  const StreamedBody body{"{\"xmlcontent\":\"" + framework::Base64Encode(head), 'V', fill,
                          framework::Base64Encode(tail) + "\"}"};
  ConcurrentPosts run = PostAtOnce(service, 32, "/api/prro/till/doc",
                                   {{"X-API-KEY", kProbationer}, {"Content-Type", "application/json"}},
                                   [&](int) { return body; });
  std::map<int, int> statuses;
  for (const auto& r : run.Replies) {
    ++statuses[r.Status];
    if (r.Status == 200) {
      EXPECT_EQ(r.Body, "{\"ok\":1}\r\n");
    } else {
      EXPECT_EQ(r.Status, 503) << "a busy register or memory, never a refusal of the document: " << r.Body;
    }
  }
  EXPECT_GE(statuses[200], 1);
  EXPECT_EQ(static_cast<size_t>(statuses[200]), fiscal.RequestCount());
  EXPECT_LT(run.PeakGrowth, kBudgetMiB + 256) << "MiB above " << run.ResidentBefore;
  std::printf("[ MEMORY   ] veshard, 32 probationer documents of 8 MiB at once (%ld MiB budget): %d sent, %d busy, "
              "peak +%ld MiB\n",
              kBudgetMiB, statuses[200], statuses[503], run.PeakGrowth);
}

// A fiscal server that answers 64 MiB: an error body, a gzip bomb, an error
// text just under the bound made of bytes that escaping multiplies. The till
// gets 502 with a short message, or the text bounded under 1 MiB; every log
// line stays under 70,000 bytes; the service's peak stays under 256 MiB more.
TEST_F(Veshard, AFiscalServersHugeAnswersAreBoundedForTheTillAndTheLog) {
  TFakeHttpServer fiscal;
  ScopedEnv url("VESHARD_FISCAL_BASE_URL", fiscal.Url("/fs"));
  StartService(HandWrittenTokens(), "127.0.0.1", RegisterIni("till", "timeout_ms=60000\r\nhttp_retries=0\r\n"));
  const long before = service.ReadMemory().Resident;
  const std::string megabytes64(64u << 20, 'e');
  TFakeAnswer errorBody;
  errorBody.Status = 400;
  errorBody.Reason = "Bad Request";
  errorBody.Body = megabytes64;
  TFakeAnswer bomb;
  bomb.Headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  bomb.Body = Gzip(megabytes64);  // about 65 KB
  TFakeAnswer escaped;
  escaped.Status = 409;
  escaped.Reason = "Conflict";
  escaped.Body = std::string(8000000, '\x01');
  struct TCase {
    const char* Name;
    TFakeAnswer Answer;
    int Status;
    std::string Message;  // exact, or the beginning when it ends in "*"
  } cases[] = {
      {"64 MiB error body", errorBody, 502, "Answer too large: body over 8388608 bytes"},
      {"gzip bomb", bomb, 502, "Answer too large: body over 8388608 bytes once inflated"},
      {"8 MB of control bytes", escaped, 409, "\x01\x01*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::printf("[ measured ] %s: %zu bytes sent by the server\n", c.Name, c.Answer.Body.size());
    for (const bool document : {false, true}) {
      fiscal.Script({c.Answer});
      HttpReply r = document ? Call("POST", "/api/prro/till/doc", kWorker,
                                    "{\"xmlcontent\":\"" + framework::Base64Encode("<CHECK/>") + "\"}")
                             : Call("GET", "/api/prro/till/cmd/ServerState", kWorker);
      EXPECT_EQ(r.Status, c.Status) << r.Body.substr(0, 200);
      EXPECT_LT(r.Body.size(), 1024u * 1024) << "bytes to the till";
      const json body = json::parse(r.Body);
      EXPECT_EQ(body["result"], "Error");
      EXPECT_EQ(body["status_code"], c.Answer.Status);
      const std::string message = body["message"];
      if (c.Message.back() == '*')
        EXPECT_EQ(message.rfind(c.Message.substr(0, c.Message.size() - 1), 0), 0u) << message.substr(0, 100);
      else
        EXPECT_EQ(message, c.Message);
      std::printf("[ measured ] %s (%s): %d, %zu bytes to the till\n", c.Name, document ? "document" : "command",
                  r.Status, r.Body.size());
    }
  }
  const long peak = service.ReadMemory().Peak - before;
  size_t longest = 0;
  for (const std::string& line : SplitLogLines(service.LogText())) longest = std::max(longest, line.size());
  std::printf("[ MEMORY   ] veshard, fiscal answers of 64 MiB: peak +%ld MiB, longest log line %zu bytes\n", peak,
              longest);
  EXPECT_LT(peak, 256);
  EXPECT_LT(longest, 70000u);
}

}  // namespace
}  // namespace vesmer::test
