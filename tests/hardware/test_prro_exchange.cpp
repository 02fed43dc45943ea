// The fiscal register's exchange with a scripted fake fiscal server on
// loopback (VESHARD_FISCAL_BASE_URL points at it): request bytes and headers,
// tries and pauses, answers and their decoding, tickets, remote status and
// the worker status they give, one exchange at a time per register.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/base64.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/jsonutil.h"
#include "framework/resourcegate.h"
#include "hardware/fiscalexchange.h"
#include "tests/hardware/gziptest.h"
#include "tests/hardware/prrotest.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/serviceharness.h"
#include "tests/support/testlog.h"

namespace vesmer::test {
namespace {

using hardware::TPrroResponse;
using hardware::TPrroWorkerThread;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

[[maybe_unused]] auto* gLog = UseTestLog("prro_exchange_tests.log");

// uncompress reads the zlib format and not gzip's, so the helper also pins how the body is packed.
// It needs its output space beforehand: a text over 1,048,576 bytes would fail the expectation and
// come back empty. `size` goes in as the capacity and comes out as the true length.
std::string Inflate(const std::string& zlibData) {
  std::vector<char> out(1 << 20);
  uLongf size = out.size();
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(zlibData.data()),
                      zlibData.size());
  EXPECT_EQ(rc, Z_OK) << "the body is a zlib stream";
  return rc == Z_OK ? std::string(out.data(), size) : std::string();
}

std::string Base64(const std::string& bytes) { return framework::Base64Encode(bytes); }

// Kind keeps its default, an ordinary HTTP reply. A test that passes no headers gets an answer
// without a content type, and a 200 of that sort is searched for an XML ticket.
TFakeAnswer Reply(int status, const std::string& reason, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  TFakeAnswer a;
  a.Status = status;
  a.Reason = reason;
  a.Body = body;
  a.Headers = std::move(headers);
  return a;
}

// For the outcomes that are no HTTP answer, such as Stall and Close, where status and body play no
// part.
TFakeAnswer Kind(TFakeAnswer::TKind kind) {
  TFakeAnswer a;
  a.Kind = kind;
  return a;
}

// With this type a 200 body goes to the caller as text, its line ends changed to CRLF. Without it
// the register looks for a ticket and answers with an error object when it finds none.
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

// The expected error object as exact text. ordered_json writes the members in the order they are
// set here, so that order is part of what the tests compare, and JsonSpaced gives the form {
// "result" : "Error", ... }.
std::string ErrorBody(const std::string& message, int status) {
  json o;
  o["result"] = "Error";
  o["message"] = message;
  o["status_code"] = status;
  return framework::JsonSpaced(o);
}

// Counts lines, not occurrences: a line that holds the part twice counts once. The checks on tries
// rely on that, as a failed try is one log line.
size_t CountLines(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (const auto& line : TextLines(text))
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

// A SOCKS5 proxy of the test's own on loopback: it takes the user name and
// password method when the client offers it, records what the client sent
// (method, user, password, the name it asked for) and relays the connection
// to the named port on loopback, whatever the name.
class TFakeSocksProxy {
 public:
  // What one connection asked for. Method stays -1 until a client has been served as far as its
  // request, which tells "the proxy was not used" from method 0, no authentication.
  struct TSeen {
    int Method = -1;
    std::string User, Password, Host;
    int Port = 0;
  };

  // The port in `addr` is 0, so the system picks a free one and getsockname reads it back. The
  // thread starts last, when the socket listens and FPort is set, because Run uses the listener at
  // once.
  TFakeSocksProxy() {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(FListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FListener, 16);
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&addr), &length);
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  // The order matters. Shutting the listener down wakes the accept in Run, which then returns; the
  // descriptor is closed after the join, so its number cannot be given to another socket while the
  // thread still uses it. A connection still being relayed can hold the join up until it closes or
  // is silent for five seconds.
  ~TFakeSocksProxy() {
    ::shutdown(FListener, SHUT_RDWR);
    FThread.join();
    ::close(FListener);
  }
  uint16_t Port() const { return FPort; }
  // Returns a copy taken under the lock, since the proxy's thread may write FSeen for a later
  // connection meanwhile.
  TSeen Seen() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FSeen;
  }

 private:
  // TCP may deliver a message in pieces, so it reads on until `size` bytes are there. It gives
  // false on five seconds of silence, a closed connection or an error, and the buffer may then be
  // partly filled. A size of 0 succeeds without reading.
  static bool ReadExactly(int fd, void* buffer, size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(fd, p, size, 0);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // SOCKS5 writes a user name, a password and a host name alike: one byte of length, then that
  // many bytes, so 255 at the most. A length that does not arrive gives an empty text.
  static std::string ReadText(int fd) {
    unsigned char length = 0;
    if (!ReadExactly(fd, &length, 1)) return {};
    std::string text(length, '\0');
    ReadExactly(fd, text.data(), length);
    return text;
  }
  // Serves one client at a time, which is all the tests need.
  void Run() {
    for (;;) {
      int client = ::accept(FListener, nullptr, nullptr);
      // A failed accept is how the thread learns of the destructor's shutdown.
      if (client < 0) return;
      Serve(client);
      ::close(client);
    }
  }
  // Takes one client through greeting, optional login, request and relay. An early return leaves
  // the closing of `client` to Run and FSeen as it was, so a broken handshake shows up in the test
  // as a connection not seen.
  void Serve(int client) {
    TSeen seen;
    unsigned char head[2];
    if (!ReadExactly(client, head, 2) || head[0] != 5) return;
    std::string methods(head[1], '\0');
    ReadExactly(client, methods.data(), methods.size());
    // The client lists the methods it can use, and the proxy prefers 2, user name and password.
    // Offered 0 and 2 it picks 2, offered 0 alone it picks 0, so the method seen tells whether the
    // register had credentials to give.
    seen.Method = methods.find('\x02') != std::string::npos ? 2 : 0;
    const unsigned char choice[2] = {5, static_cast<unsigned char>(seen.Method)};
    ::send(client, choice, 2, MSG_NOSIGNAL);
    if (seen.Method == 2) {
      unsigned char version;
      ReadExactly(client, &version, 1);
      seen.User = ReadText(client);
      seen.Password = ReadText(client);
      // Version 1 of the login exchange and status 0, success. The proxy accepts whatever
      // credentials arrive; the test compares them afterwards.
      const unsigned char ok[2] = {1, 0};
      ::send(client, ok, 2, MSG_NOSIGNAL);
    }
    unsigned char request[4];
    // The four bytes are version, command, a reserved one and the address type. Command 1,
    // connect, is the one served.
    if (!ReadExactly(client, request, 4) || request[1] != 1) return;
    if (request[3] == 3) {
      seen.Host = ReadText(client);
    } else {
      // Type 3 is a name, handled above. An address means that the client resolved the name
      // itself, and this text then fails the test's comparison. The 16 bytes of an IPv6 or 4 of an
      // IPv4 address are read to reach the port behind them.
      seen.Host = "(address)";
      unsigned char address[16];
      ReadExactly(client, address, request[3] == 4 ? 16 : 4);
    }
    unsigned char port[2];
    ReadExactly(client, port, 2);
    // The port comes with its high byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
    seen.Port = port[0] << 8 | port[1];
    {
      // Stored before the reply goes out, so once the register has its answer through the proxy,
      // Seen already shows this connection. The inner block frees the lock before the connect.
      std::lock_guard<std::mutex> lock(FLock);
      FSeen = seen;
    }
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(seen.Port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The name is recorded but not looked up; the target is loopback, whatever was asked for. That
    // is why a name that does not exist can still lead to the fake server.
    const bool connected = ::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const unsigned char reply[10] = {5, static_cast<unsigned char>(connected ? 0 : 5), 0, 1, 127, 0, 0, 1, 0, 0};
    ::send(client, reply, sizeof reply, MSG_NOSIGNAL);
    char buffer[16384];
    // After a failed connect the loop is skipped and the client has the refusal alone.
    while (connected) {
      pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
      if (::poll(p, 2, 5000) <= 0) break;
      // Any event counts, a hang-up too: the recv that follows then gives 0 or an error and ends
      // the relay. When both sides are ready the client goes first and the target gets its turn on
      // the next pass.
      int from = p[0].revents ? client : target, to = from == client ? target : client;
      ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      // One side closing ends both directions, which suits exchanges where the server's close
      // marks the end.
      if (n <= 0) break;
      ::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    ::close(target);
  }

  int FListener = -1;
  uint16_t FPort = 0;
  std::thread FThread;
  // Guards FSeen, which the proxy's thread writes and the test's thread reads; mutable so that the
  // const Seen can lock it.
  mutable std::mutex FLock;
  TSeen FSeen;
};

// The rig of the register tests with a fake fiscal server added. A test scripts answers on
// FServer, sends through a register and then reads the recorded requests, the register's remote
// status and the log.
class PrroExchangeTest : public PrroRig {
 protected:
  // FServer is a member and so already has its port here. The variable is set before a test can
  // start a register, which keeps exchanges away from a real server.
  PrroExchangeTest() { FEnv.Set(hardware::kFiscalBaseUrlVariable, FServer.Url("/fs")); }

  // The key expires far in the future, so a worker status other than OK comes from the exchange
  // and not from the key. The owner is "Owner " plus the name, which shows in the signed text
  // whose key was used.
  TPrroWorkerThread& Register(const TProps& overrides = {}, const std::string& name = "reg") {
    return StartRegister(name, Props(Key(name + ".key", "Owner " + name, "expires=2099-06-30 14:05\n"), overrides));
  }
  // What the double signed, as the server received it.
  static std::string Signed(const std::string& cn, const std::string& data) { return "SIGNED:" + cn + "\n" + data; }

  TFakeHttpServer FServer;
};

TEST_F(PrroExchangeTest, CommandsAreSentAsSignedCompressedWindows1251Text) {
  TPrroWorkerThread& reg = Register();
  // What First and Second stand for depends on the command, and numbers it does not use are
  // dropped: "serverstate" is given 5 and 6 and sends neither. That row also shows that a command
  // is recognised in any letter case but sent as written. "Original" is a bare true for Check and
  // the text "true" for ZREP.
  struct TCase {
    std::string Command;
    int64_t First, Second;
    std::string Sent;  // the command text; a regular expression when it starts with "^"
  } cases[] = {
      {"ServerState", 0, 0, R"({ "Command" : "ServerState" })"},
      {"serverstate", 5, 6, R"({ "Command" : "serverstate" })"},
      {"TransactionsRegistrarState", 4000123, 0, R"({ "Command" : "TransactionsRegistrarState", "NumFiscal" : "4000123" })"},
      {"LastShiftTotals", -7, 0, R"({ "Command" : "LastShiftTotals", "NumFiscal" : "-7" })"},
      {"Check", 401, 17, R"({ "Command" : "Check", "RegistrarNumFiscal" : "401", "NumFiscal" : "17", "Original" : true })"},
      {"ZREP", 401, 17, R"({ "Command" : "ZREP", "RegistrarNumFiscal" : "401", "NumFiscal" : "17", "Original" : "true" })"},
      {"Documents", 9223372036854775807LL, 3, R"({ "Command" : "Documents", "NumFiscal" : "9223372036854775807", "OpenShiftFiscalNum" : "3" })"},
      {"Shifts", 12, 0,
       R"re(^\{ "Command" : "Shifts", "NumFiscal" : "12", "From" : "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)", "To" : "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)" \}$)re"},
  };
  FServer.SetDefault(Reply(200, "OK", R"({"ok":true})", kJson));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    // Counts are compared with the value before the call, because the server keeps the requests of
    // the earlier rows.
    const size_t before = FServer.RequestCount();
    TPrroResponse r = reg.ExecuteCommand(c.Command, c.First, c.Second);
    EXPECT_EQ(r.StatusCode, 200);
    // The server sent no line end; the register gives each line of a text answer a CRLF, the last
    // one included.
    EXPECT_EQ(r.Body, "{\"ok\":true}\r\n");
    ASSERT_EQ(FServer.RequestCount(), before + 1);
    const TFakeRequest q = FServer.Requests().back();
    EXPECT_EQ(q.Method, "POST");
    EXPECT_EQ(q.Target, "/fs/cmd");
    EXPECT_EQ(q.Version, "HTTP/1.0");
    EXPECT_EQ(q.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(q.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(q.Header("Host"), "127.0.0.1:" + std::to_string(FServer.Port()));
    // The length is that of the signed and compressed body, not of the command text.
    EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.Body.size()));
    EXPECT_EQ(q.Header("Connection"), "keep-alive");
    const std::string sent = Inflate(q.Body);
    ASSERT_THAT(sent, StartsWith("SIGNED:Owner reg\n"));
    // Drops the double's first line, 7 + 9 + 1 = 17 bytes here, and leaves the command as it was
    // signed.
    const std::string text = sent.substr(std::string("SIGNED:Owner reg\n").size());
    // Commands without a time in them are compared byte for byte; "Shifts" contains the current
    // time and needs the pattern.
    if (c.Sent[0] != '^') {
      EXPECT_EQ(text, c.Sent);
      continue;
    }
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text, parts, std::regex(c.Sent))) << text;
    // "From" is three days before "To", both local times.
    std::time_t moments[2];
    for (int i = 0; i < 2; ++i) {
      std::tm tm{};
      ASSERT_NE(strptime(parts[i + 1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
      // -1 lets mktime find out for each moment whether summer time applies, so a clock change
      // within the three days does not spoil the difference of 259,200 seconds.
      tm.tm_isdst = -1;
      moments[i] = std::mktime(&tm);
    }
    EXPECT_EQ(moments[1] - moments[0], 3 * 24 * 3600);
  }
  // An unknown command is answered without a request.
  const size_t before = FServer.RequestCount();
  TPrroResponse r = reg.ExecuteCommand("Receipts", 1, 2);
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.Body, ErrorBody("Unknown command: Receipts", 500));
  EXPECT_EQ(FServer.RequestCount(), before);
  EXPECT_THAT(TestLogText(), HasSubstr("Generating error response for reg: 500 - Unknown command: Receipts"));
  json events = json::parse(FContext.GetStatusJSON());
  for (const auto& w : events["workers"])
    if (w["workerName"] == "reg") {
      // Eight commands that were sent and the unknown one make 9: a command refused on the spot
      // counts as an event too.
      EXPECT_EQ(w["totalEvents"], std::size(cases) + 1);
    }
}

TEST_F(PrroExchangeTest, DocumentsAreSentInWindows1251WithoutMissingCharacters) {
  TPrroWorkerThread& reg = Register();
  FServer.SetDefault(Reply(200, "OK", R"({"ok":1})", kJson));
  // The tick mark has no place in Windows-1251. It is left out without a substitute, so its two
  // neighbouring blanks meet in the expected bytes, while "ї" becomes 0xBF.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><CHECK><CHECKHEAD><ORDERNUM>77</ORDERNUM></CHECKHEAD>"
      "<NAME>Хліб ✓ їжа</NAME></CHECK>";
  // The line breaks around the Base64 text must not disturb the decoding, as clients may wrap it.
  TPrroResponse r = reg.PostDocument("\n" + Base64(xml) + "\r\n");
  EXPECT_EQ(r.StatusCode, 200);
  ASSERT_EQ(FServer.RequestCount(), 1u);
  const TFakeRequest q = FServer.Requests()[0];
  EXPECT_EQ(q.Target, "/fs/doc");
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><CHECK><CHECKHEAD><ORDERNUM>77</ORDERNUM></CHECKHEAD>"
      "<NAME>\xD5\xEB\xB3\xE1  \xBF\xE6\xE0</NAME></CHECK>";
  EXPECT_EQ(Inflate(q.Body), Signed("Owner reg", expected));
  EXPECT_THAT(TestLogText(), HasSubstr("Posting document 77 via device reg"));

  // Without "<ORDERNUM>" no posting line.
  const size_t lines = CountLines(TestLogText(), "Posting document");
  reg.PostDocument(Base64("<?xml version=\"1.0\"?><ZREP></ZREP>"));
  EXPECT_EQ(CountLines(TestLogText(), "Posting document"), lines);
  EXPECT_EQ(Inflate(FServer.Requests()[1].Body), Signed("Owner reg", "<?xml version=\"1.0\"?><ZREP></ZREP>"));
}

// One scripted course of tries and its outcome as seen by the caller, the server, the remote
// status, the worker status and the log. Requests counts what reached the server, so it can be
// smaller than the number of tries the settings allow.
struct TTryCase {
  const char* Label;
  std::string Path;                  // "/cmd" or "/doc"
  std::string Retries;               // "http_retries"
  std::vector<TFakeAnswer> Script;   // then the default: a stall
  int Status;
  std::string Body;                  // exact; or the beginning when it ends in "*"
  size_t Requests;
  std::string Remote;
  framework::TStatus WorkerStatus;
  size_t Warnings;                   // "Retrying" lines
};

// "http_retries" counts the tries after the first: 2 allows three, 0 one, and -1 none at all. A
// command is tried again after silence, a 5xx or a closed connection. A document that may have
// reached the server is sent once, because the server could register it twice.
TEST_F(PrroExchangeTest, TriesEndAsTheirLastOutcomeSays) {
  TPrroWorkerThread& reg = Register({{"timeout_ms", "400"}, {"http_retry_delay_ms", "30"}});
  // The number of retries is a start-up setting, so each value has a register of its own.
  TPrroWorkerThread& noTries = Register({{"timeout_ms", "400"}, {"http_retries", "-1"}}, "none");
  TPrroWorkerThread& oneTry = Register({{"timeout_ms", "400"}, {"http_retries", "0"}}, "once");
  const auto stall = Kind(TFakeAnswer::Stall);
  const auto close = Kind(TFakeAnswer::Close);
  const auto busy = Reply(503, "Service Unavailable", "busy");
  const std::string json200 = R"({"state":"up"})";
  // Warnings counts failed tries, the last one included: three stalls give three lines although no
  // fourth try follows. "503 then 200" gives one line and two requests. The row with negative
  // retries makes no try, so its socket message has nothing after the colon.
  const std::vector<TTryCase> cases = {
      {"stall three times", "/cmd", "2", {stall, stall, stall}, 504, ErrorBody("Request Timeout after all retries", 504),
       3, "Timeout", framework::stWarning, 3},
      {"no retries", "/cmd", "0", {stall}, 504, ErrorBody("Request Timeout after all retries", 504), 1, "Timeout",
       framework::stWarning, 1},
      {"negative retries", "/cmd", "-1", {}, 500, ErrorBody("Socket Error after all retries: ", 500), 0,
       "Connection Error", framework::stWarning, 0},
      {"404 stops", "/cmd", "2", {Reply(404, "Not Found", "no such thing\n")}, 404,
       ErrorBody("no such thing\r\n", 404), 1, "Client Error: 404", framework::stWarning, 0},
      {"404 without a body gives the reason", "/cmd", "2", {Reply(404, "Not Found", "")}, 404,
       ErrorBody("Not Found\r\n", 404), 1, "Client Error: 404", framework::stWarning, 0},
      {"201 is not a ticket", "/cmd", "2", {Reply(201, "Created", "made")}, 201, ErrorBody("made\r\n", 201), 1, "OK",
       framework::stOK, 0},
      {"503 three times", "/cmd", "2", {busy, busy, busy}, 503, ErrorBody("busy\r\n", 503), 3, "Server Error: 503",
       framework::stWarning, 3},
      {"503 then 200", "/cmd", "2", {busy, Reply(200, "OK", json200, kJson)}, 200, json200 + "\r\n", 2, "OK",
       framework::stOK, 1},
      {"closed three times", "/cmd", "2", {close, close, close}, 500,
       ErrorBody("Socket Error after all retries: *", 500), 3, "Connection Error", framework::stWarning, 3},
      {"document after a stall is sent once", "/doc", "2", {stall}, 504,
       ErrorBody("Request Timeout after all retries", 504), 1, "Timeout", framework::stWarning, 1},
      {"document after a 503 is sent once", "/doc", "2", {busy}, 503, ErrorBody("busy\r\n", 503), 1,
       "Server Error: 503", framework::stWarning, 1},
      {"document after a close is sent once", "/doc", "2", {close}, 500,
       ErrorBody("Socket Error after all retries: *", 500), 1, "Connection Error", framework::stWarning, 1},
  };
  FServer.SetDefault(stall);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    // Picks the register that was started with this row's number of retries.
    TPrroWorkerThread& r = c.Retries == "2" ? reg : c.Retries == "0" ? oneTry : noTries;
    FServer.Script(c.Script);
    const size_t before = FServer.RequestCount();
    // Cuts the log so that lines of earlier rows are not counted; the whole test writes to one
    // log.
    const size_t logBefore = TestLogText().size();
    TPrroResponse answer = c.Path == "/cmd" ? r.ExecuteCommand("ServerState", 0, 0) : r.PostDocument(Base64("<X/>"));
    EXPECT_EQ(answer.StatusCode, c.Status);
    if (c.Body.find("*") != std::string::npos) {
      // The text after the colon comes from the socket layer and is not fixed here. The beginning
      // must match, and the body must be longer than one with an empty text.
      const std::string head = c.Body.substr(0, c.Body.find("*"));
      EXPECT_THAT(answer.Body, StartsWith(head));
      EXPECT_GT(answer.Body.size(), ErrorBody("Socket Error after all retries: ", 500).size()) << "a socket text";
    } else {
      EXPECT_EQ(answer.Body, c.Body);
    }
    EXPECT_EQ(FServer.RequestCount() - before, c.Requests);
    EXPECT_EQ(r.RemoteStatus(), c.Remote);
    // The message joins the key's status and the remote status, and the worker status takes the
    // worse side: the key is fine here, so it follows the exchange.
    const framework::TWorkerStatus entry = EntryOf(r.DeviceName);
    EXPECT_EQ(entry.Status, c.WorkerStatus);
    EXPECT_EQ(entry.StatusMessage, "OK - Expires at 2099-06-30 14:05:00 " + c.Remote);
    const std::string log = TestLogText().substr(logBefore);
    EXPECT_EQ(CountLines(log, "Retrying ("), c.Warnings) << log;
    // Holds for the document row too: the line "Retrying (1/2)" is written for a failed try even
    // where the document is then not sent again.
    for (const auto& script : c.Script)
      if (script.Status == 503 && script.Kind == TFakeAnswer::Reply) {
        EXPECT_THAT(log, HasSubstr("Request for device " + r.DeviceName + " failed with server error 503. Retrying (1/2)..."));
      }
    // Any scripted answer left over must not leak into the next case.
    ASSERT_EQ(FServer.RequestCount() - before, c.Requests);
    // Tries after a 5xx or no answer come after the pause ("http_retry_delay_ms" 30).
    const auto requests = FServer.Requests();
    // Starts at the row's second request, so the gap to the row before it is not judged. After a
    // stall the gap also contains the time-out, which is why this is a lower bound.
    for (size_t i = before + 1; i < requests.size(); ++i)
      EXPECT_GE(requests[i].Received - requests[i - 1].Received, std::chrono::milliseconds(30));
  }
}

// A server's status that cannot go to the caller soundly (an interim one, one
// without a body, one HTTP does not have) is a bad answer from upstream: 502
// with the error object, whose "status_code" keeps what the server said.
TEST_F(PrroExchangeTest, StatusesThatCannotBePassedOnAreABadGateway) {
  // Five seconds of time-out against the four allowed below: a register that waited for a further
  // answer after an interim status would break the limit.
  TPrroWorkerThread& reg = Register({{"timeout_ms", "5000"}});
  struct TCase {
    int Status;
    std::string Reason;
    int Answered;         // the status the caller gets
    std::string Message;  // the error object's "message"
  } cases[] = {
      {101, "Switching Protocols", 502, "body\r\n"},
      {204, "No Content", 502, "No Content\r\n"},
      {205, "Reset Content", 502, "body\r\n"},
      {304, "Not Modified", 502, "Not Modified\r\n"},
      {600, "Beyond", 502, "body\r\n"},
      {999, "Far Beyond", 502, "body\r\n"},
      // Statuses that carry a body pass as they are.
      {201, "Created", 201, "body\r\n"},
      {206, "Partial Content", 206, "body\r\n"},
      {404, "Not Found", 404, "body\r\n"},
      {451, "Unavailable For Legal Reasons", 451, "body\r\n"},
  };
  // Documents and commands must agree here, although they differ in how they are tried again.
  for (const bool document : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.Status) + (document ? " document" : " command"));
      FServer.Script({Reply(c.Status, c.Reason, "body")});
      const size_t before = FServer.RequestCount();
      const auto start = std::chrono::steady_clock::now();
      TPrroResponse r = document ? reg.PostDocument(Base64("<X/>")) : reg.ExecuteCommand("ServerState", 0, 0);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "no wait for another answer";
      // One request for each status, 600 and 999 among them: a status past the 5xx range is no
      // reason for another try.
      EXPECT_EQ(FServer.RequestCount() - before, 1u);
      EXPECT_EQ(r.StatusCode, c.Answered);
      // Read as a fiscal error object.
      const json body = json::parse(r.Body);
      EXPECT_EQ(body["result"], "Error");
      // The two numbers differ on purpose: for a 204 the caller gets 502 as the HTTP status, and
      // "status_code" in the body still says 204.
      EXPECT_EQ(body["status_code"], c.Status);
      // A body the client may not show (204, 304) is not read; the reason is.
      if (c.Status != 204 && c.Status != 304) {
        EXPECT_EQ(body["message"], c.Message);
      }
      // The remote status goes by the server's own number: 204 and 205 count as "OK" although the
      // caller gets 502, and 101 and 600 are shown as "Client Error".
      const bool success = c.Status >= 200 && c.Status <= 299;
      EXPECT_EQ(reg.RemoteStatus(), success ? "OK" : "Client Error: " + std::to_string(c.Status));
    }
  }
}

// A refused connection means that nothing was sent, so even a document can be tried again without
// the risk of registering it twice.
TEST_F(PrroExchangeTest, RefusedConnectionsAreTriedAgainForCommandsAndDocuments) {
  TPrroWorkerThread& reg = Register({{"http_retry_delay_ms", "10"}});
  // The address is changed after the register has started and still takes effect, so it is not
  // fixed at start-up.
  FEnv.Set(hardware::kFiscalBaseUrlVariable, "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/fs");
  for (const bool document : {false, true}) {
    const size_t logBefore = TestLogText().size();
    TPrroResponse r = document ? reg.PostDocument(Base64("<X/>")) : reg.ExecuteCommand("ServerState", 0, 0);
    EXPECT_EQ(r.StatusCode, 500);
    EXPECT_THAT(r.Body, StartsWith(R"({ "result" : "Error", "message" : "Socket Error after all retries: )"));
    EXPECT_EQ(reg.RemoteStatus(), "Connection Error");
    const std::string log = TestLogText().substr(logBefore);
    // One try and two retries, each with its line. The counter in the text runs one past the
    // limit, hence "(3/2)" for the last.
    EXPECT_EQ(CountLines(log, "Request for device reg failed with socket error: "), 3u) << log;
    EXPECT_THAT(log, HasSubstr("Retrying (3/2)..."));
  }
  EXPECT_EQ(EntryOf("reg").Status, framework::stWarning);
}

TEST_F(PrroExchangeTest, AnswersAreDecodedAndTicketsFound) {
  TPrroWorkerThread& reg = Register();
  // Bytes with a NUL among them, then Cyrillic text; put on both sides of a ticket they show that
  // the XML is cut out of what surrounds it. The length is given because the literal would end at
  // the NUL.
  const std::string junk = std::string("\x30\x82\x01\x00\x06\x09", 6) + "Підпис";
  // Covers how a 200 is read. JSON passes as text. In other answers the ticket runs from "<?xml"
  // to the first closing tag, so the "<ZREP>" after it is left out, and Cyrillic inside it is
  // dropped. A ticket without a tax number gives null. The value "application/json" is matched by
  // letter case, while that of Content-Encoding is trimmed and read in any case.
  struct TCase {
    const char* Label;
    TFakeAnswer Answer;
    int Status;
    std::string Body;
    std::string Remote;
  } cases[] = {
      {"json with a charset", Reply(200, "OK", "{\"a\":1,\n\"b\":\"ї\"}", {{"Content-Type", "application/json; charset=utf-8"}}),
       200, "{\"a\":1,\r\n\"b\":\"ї\"}\r\n", "OK"},
      {"letter case of the type counts", Reply(200, "OK", "{}", {{"Content-Type", "Application/JSON"}}), 200,
       ErrorBody("Could not parse XML ticket from response", 200), "OK"},
      {"ticket", Reply(200, "OK", junk + "<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>TX-1</ORDERTAXNUM></TICKET>" + junk),
       200, R"({ "ordertaxnum" : "TX-1", "result" : "OK", "message" : "<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>TX-1</ORDERTAXNUM></TICKET>" })",
       "OK"},
      {"z report", Reply(200, "OK", "<?xml?>\r\n<ZREP><ORDERTAXNUM>Z9</ORDERTAXNUM></ZREP>\n<ZREP>"), 200,
       R"({ "ordertaxnum" : "Z9", "result" : "OK", "message" : "<?xml?>\r\n<ZREP><ORDERTAXNUM>Z9</ORDERTAXNUM></ZREP>" })",
       "OK"},
      {"receipt, Cyrillic dropped", Reply(200, "OK", junk + "<?xml?><RECEIPT><N>Хліб1</N></RECEIPT>"), 200,
       R"({ "ordertaxnum" : null, "result" : "OK", "message" : "<?xml?><RECEIPT><N>1</N></RECEIPT>" })", "OK"},
      {"check", Reply(200, "OK", "<?xml?><CHECK><ORDERTAXNUM>C-5</ORDERTAXNUM></CHECK>"), 200,
       R"({ "ordertaxnum" : "C-5", "result" : "OK", "message" : "<?xml?><CHECK><ORDERTAXNUM>C-5</ORDERTAXNUM></CHECK>" })",
       "OK"},
      {"no ticket", Reply(200, "OK", "<?xml?><OTHER/>"), 200,
       ErrorBody("Could not parse XML ticket from response", 200), "OK"},
      {"no closing tag", Reply(200, "OK", "<?xml?><TICKET>"), 200,
       ErrorBody("Could not parse XML ticket from response", 200), "OK"},
      {"gzip", Reply(200, "OK", Gzip("{\"z\":1}"), {{"Content-Type", "application/json"}, {"Content-Encoding", " GZip "}}),
       200, "{\"z\":1}\r\n", "OK"},
      {"gzip with a file name", Reply(200, "OK", Gzip("{\"z\":2}", 0x08), {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}),
       200, "{\"z\":2}\r\n", "OK"},
      {"gzip with every optional field", Reply(200, "OK", Gzip("{\"z\":3}", 0x1E), {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}),
       200, "{\"z\":3}\r\n", "OK"},
      {"gzip that does not inflate", Reply(200, "OK", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\xff\xff\xff", 13), {{"Content-Encoding", "gzip"}}),
       500, "", "Decompression Error"},
      {"gzip too large", Reply(200, "OK", Gzip(std::string(9 * 1024 * 1024, 'a')), {{"Content-Encoding", "gzip"}}),
       502, ErrorBody("Answer too large: body over 8388608 bytes once inflated", 200), "Decompression Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    FServer.Script({c.Answer});
    TPrroResponse r = reg.ExecuteCommand("ServerState", 0, 0);
    EXPECT_EQ(r.StatusCode, c.Status);
    // An empty Body marks the row whose message ends in the decompressor's own text; only its
    // beginning is compared.
    if (c.Body.empty())
      EXPECT_THAT(r.Body, StartsWith(R"({ "result" : "Error", "message" : "Decompression error: )"));
    else
      EXPECT_EQ(r.Body, c.Body);
    EXPECT_EQ(reg.RemoteStatus(), c.Remote);
  }
  const std::string log = TestLogText();
  EXPECT_THAT(log, HasSubstr("Received document with tax number TX-1 from device reg"));
  EXPECT_THAT(log, HasSubstr("Device reg received response code: 200"));
  // The last row ended in a decompression error, and the worker status follows the latest
  // exchange.
  EXPECT_EQ(EntryOf("reg").Status, framework::stWarning);
}

TEST_F(PrroExchangeTest, RegisterWhoseKeyFailedRefusesWithoutSending) {
  // A register with a working key runs beside the bad one, so there is another key with which a
  // careless signature could have succeeded.
  Register({}, "good");
  TPrroWorkerThread& bad = Register({{"key_password", "wrong"}}, "bad");
  TPrroResponse r = bad.ExecuteCommand("ServerState", 0, 0);
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.Body, ErrorBody("Private key of bad is not loaded", 500));
  EXPECT_EQ(bad.RemoteStatus(), "Internal Error");
  // The refusal comes at the signing step, before a connection is made.
  EXPECT_EQ(FServer.RequestCount(), 0u);
  const auto eu = EuLog();
  EXPECT_EQ(std::count_if(eu.begin(), eu.end(), [](const std::string& l) { return l.rfind("EUSignDataInternal", 0) == 0; }), 0);
  // The failed start stays visible; the message now carries the texts.
  const framework::TWorkerStatus entry = EntryOf("bad");
  // A remote trouble alone would be a warning; the key's failure weighs more and must not be
  // lowered by it.
  EXPECT_EQ(entry.Status, framework::stError);
  EXPECT_EQ(entry.StatusMessage, "Error: " + hardware::GetEUErrorText(24) + " Internal Error");
}

TEST_F(PrroExchangeTest, TwoRegistersSendUnderTheirOwnKeys) {
  TPrroWorkerThread& a = Register({}, "A");
  TPrroWorkerThread& b = Register({}, "B");
  FServer.SetDefault(Reply(200, "OK", "{}", kJson));
  a.ExecuteCommand("ServerState", 0, 0);
  b.ExecuteCommand("ServerState", 0, 0);
  // Going back to A after B makes the register load its key again, and through the document path
  // this time.
  a.PostDocument(Base64("<D/>"));
  const auto q = FServer.Requests();
  // The calls follow one another, so the recorded requests are in the order of the calls and can
  // be told apart by index.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(Inflate(q[0].Body), Signed("Owner A", R"({ "Command" : "ServerState" })"));
  EXPECT_EQ(Inflate(q[1].Body), Signed("Owner B", R"({ "Command" : "ServerState" })"));
  EXPECT_EQ(Inflate(q[2].Body), Signed("Owner A", "<D/>"));
}

TEST_F(PrroExchangeTest, ExchangesOnOneRegisterNeverOverlapAndRegistersDoNotWait) {
  TPrroWorkerThread& a = Register({}, "A");
  TPrroWorkerThread& b = Register({}, "B");
  TFakeAnswer slow = Reply(200, "OK", "{}", kJson);
  // The delay keeps an exchange open for 300 ms, long enough for a second one to overlap it if
  // nothing holds it back.
  slow.DelayMs = 300;
  FServer.SetDefault(slow);
  // Runs two exchanges at the same moment and gives the number that ended with 200. The counter is
  // atomic because both threads add to it.
  auto runPair = [](TPrroWorkerThread& first, TPrroWorkerThread& second) {
    std::atomic<int> ok{0};
    std::thread t1([&] { ok += first.ExecuteCommand("ServerState", 0, 0).StatusCode == 200; });
    std::thread t2([&] { ok += second.ExecuteCommand("LastShiftTotals", 1, 0).StatusCode == 200; });
    t1.join();
    t2.join();
    return ok.load();
  };
  // The pair on one register goes first, while the server has not yet seen two requests at once;
  // both must succeed, one after the other.
  EXPECT_EQ(runPair(a, a), 2);
  EXPECT_EQ(FServer.MaxConcurrent(), 1) << "one exchange at a time on a register";
  // Two registers each hold their own exchange: the server sees both at once.
  EXPECT_EQ(runPair(a, b), 2);
  EXPECT_EQ(FServer.MaxConcurrent(), 2);
}

TEST_F(PrroExchangeTest, ThroughASocks5ProxyThatResolvesTheName) {
  TFakeSocksProxy proxy;
  FServer.SetDefault(Reply(200, "OK", "{}", kJson));
  // The name exists only for the proxy.
  FEnv.Set(hardware::kFiscalBaseUrlVariable, "http://fiscal.server.invalid:" + std::to_string(FServer.Port()) + "/fs");
  // Without credentials the login step is skipped and method 0 is chosen; with them the register
  // must offer method 2 and pass both texts unchanged.
  struct TCase {
    TProps Proxy;
    int Method;
    std::string User, Password;
  } cases[] = {
      {{{"proxy_address", "127.0.0.1"}, {"proxy_port", std::to_string(proxy.Port())}}, 0, "", ""},
      {{{"proxy_address", "127.0.0.1"}, {"proxy_port", std::to_string(proxy.Port())}, {"proxy_user", "till"},
        {"proxy_pass", "proxy-Secret-77"}},
       2, "till", "proxy-Secret-77"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method);
    // A new register for each row, since the proxy is part of the settings given at the start.
    TPrroWorkerThread& reg = Register(c.Proxy, "p" + std::to_string(++n));
    const size_t before = FServer.RequestCount();
    TPrroResponse r = reg.ExecuteCommand("ServerState", 0, 0);
    EXPECT_EQ(r.StatusCode, 200) << r.Body;
    EXPECT_EQ(FServer.RequestCount(), before + 1);
    const auto seen = proxy.Seen();
    EXPECT_EQ(seen.Method, c.Method);
    // The proxy must be asked for the name itself. A register that resolved names locally would
    // fail before it reached the proxy, as ".invalid" is reserved for names that do not exist.
    EXPECT_EQ(seen.Host, "fiscal.server.invalid");
    EXPECT_EQ(seen.Port, FServer.Port());
    EXPECT_EQ(seen.User, c.User);
    EXPECT_EQ(seen.Password, c.Password);
    EXPECT_EQ(FServer.Requests().back().Header("Host"), "fiscal.server.invalid:" + std::to_string(FServer.Port()));
  }
  // A proxy port of 0 means no proxy, even with an address: the name cannot be resolved.
  TPrroWorkerThread& direct =
      Register({{"proxy_address", "127.0.0.1"}, {"proxy_port", "0"}, {"http_retries", "0"}}, "direct");
  // With no retries a single failed attempt decides. The 500 shows that the address alone did not
  // turn the proxy on.
  EXPECT_EQ(direct.ExecuteCommand("ServerState", 0, 0).StatusCode, 500);
  EXPECT_EQ(direct.RemoteStatus(), "Connection Error");
  EXPECT_EQ(TestLogText().find("proxy-Secret-77"), std::string::npos);
}

// A UTF-16 text (little-endian, with its byte-order mark) of ASCII `text`.
std::string Utf16(const std::string& text) {
  // The length is given so that the mark is exactly two bytes. Each ASCII character is followed by
  // a zero byte, so "10" becomes 31 00 30 00.
  std::string out("\xFF\xFE", 2);
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

// A probationer may send only documents of type 100, judged on the very bytes
// that are signed and sent: what the conversion to Windows-1251 leaves out
// cannot hide a header, and the document must be plain XML, which every
// reader (the fiscal server's too) reads as the check does.
TEST_F(PrroExchangeTest, AProbationersDocumentIsJudgedOnTheBytesThatAreSent) {
  TPrroWorkerThread& reg = Register();
  FServer.SetDefault(Reply(200, "OK", R"({"ok":1})", kJson));
  // Xml is the text before the conversion, so a row can look harmless and still be refused for
  // what the conversion makes of it, or the other way round.
  struct TCase {
    const char* Name;
    std::string Xml;
    bool Allowed;
  };
  // Some rows make sense only after conversion. "DOC一TYPE" loses its middle character and becomes
  // DOCTYPE with the type 0. "п»ї" turns into EF BB BF, the UTF-8 mark. The reference 4294967345
  // is 2^32 + 49, and 49 is the digit 1 for a reader that wraps. In the last row 65,535 bytes
  // precede the type, so "1" ends the first 64 KiB and "00" begins the next.
  const std::vector<TCase> cases = {
      {"plain 100", "<CHECK><CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECKHEAD></CHECK>", true},
      {"plain 0", "<CHECK><CHECKHEAD><DOCTYPE>0</DOCTYPE></CHECKHEAD></CHECK>", false},
      {"a header hidden by a character the code page lacks",
       "<CHECK><CHECKHEAD><DOC一TYPE>0</DOC一TYPE></CHECKHEAD><X><DOCTYPE>100</DOCTYPE></X></CHECK>", false},
      {"a header hidden by an invalid byte",
       "<CHECK><CHECKHEAD><DOC\xffTYPE>0</DOC\xffTYPE></CHECKHEAD><X><DOCTYPE>100</DOCTYPE></X></CHECK>", false},
      {"a type split by a comment", "<CHECK><CHECKHEAD><DOCTYPE>100<!-- -->0</DOCTYPE></CHECKHEAD></CHECK>", false},
      {"a type with an element inside", "<CHECK><DOCTYPE>100<B/></DOCTYPE></CHECK>", false},
      {"another type under a namespace prefix",
       "<CHECK xmlns:t=\"urn:t\"><t:DOCTYPE>0</t:DOCTYPE><DOCTYPE>100</DOCTYPE></CHECK>", false},
      // A DOM sees a CDATA node, not text: nothing but the text 100.
      {"100 in CDATA", "<CHECK><DOCTYPE><![CDATA[100]]></DOCTYPE></CHECK>", false},
      {"Cyrillic text beside 100",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><CHECK><DOCTYPE>100</DOCTYPE><NAME>Хліб</NAME></CHECK>",
       true},
      // Plain XML: the declaration, predefined entities and character
      // references read alike everywhere.
      {"declared windows-1251",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><CHECK><CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECKHEAD></CHECK>",
       true},
      {"declared UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><CHECK><DOCTYPE>100</DOCTYPE></CHECK>",
       true},
      {"declared without an encoding", "<?xml version=\"1.0\"?><CHECK><DOCTYPE>100</DOCTYPE></CHECK>", true},
      {"a UTF-8 byte-order mark before the declaration (not sent)",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><CHECK><DOCTYPE>100</DOCTYPE></CHECK>", true},
      {"predefined entities and character references",
       "<CHECK a=\"&quot;&#x41;\"><NAME>A &amp; B &lt;C&gt; &apos;&#1111;</NAME><DOCTYPE>&#49;0&#x30;</DOCTYPE></CHECK>",
       true},
      {"a comment before the root", "<!-- till 1 --><CHECK><DOCTYPE>100</DOCTYPE></CHECK>", true},
      {"0 in character references", "<CHECK><DOCTYPE>&#48;</DOCTYPE></CHECK>", false},
      // Not plain: what a reader would read differently.
      {"an internal entity holding the header's type",
       "<!DOCTYPE CHECK [<!ENTITY h \"<DOCTYPE>0</DOCTYPE>\">]><CHECK><CHECKHEAD>&h;</CHECKHEAD><X><DOCTYPE>100</DOCTYPE></X></CHECK>",
       false},
      {"an entity holding the whole header",
       "<!DOCTYPE CHECK [<!ENTITY h \"<CHECKHEAD><DOCTYPE>0</DOCTYPE></CHECKHEAD>\">]><CHECK>&h;<DOCTYPE>100</DOCTYPE></CHECK>",
       false},
      {"an entity written in character references",
       "<!DOCTYPE CHECK [<!ENTITY h \"&#60;DOCTYPE&#62;0&#60;/DOCTYPE&#62;\">]><CHECK><CHECKHEAD>&h;</CHECKHEAD>"
       "<DOCTYPE>100</DOCTYPE></CHECK>",
       false},
      {"an external entity",
       "<!DOCTYPE CHECK [<!ENTITY h SYSTEM \"http://127.0.0.1:1/head.xml\">]><CHECK>&h;<DOCTYPE>100</DOCTYPE></CHECK>",
       false},
      {"an external DTD", "<!DOCTYPE CHECK SYSTEM \"check.dtd\"><CHECK><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"an entity reference without a DTD", "<CHECK><CHECKHEAD>&h;</CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"an entity reference in an attribute", "<CHECK a=\"&h;\"><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a lone ampersand", "<CHECK><NAME>A & B</NAME><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a NUL with a second document after it",
       std::string("<CHECK><DOCTYPE>100</DOCTYPE></CHECK>") + '\0' + "<CHECK><DOCTYPE>0</DOCTYPE></CHECK>", false},
      {"a UTF-7 declaration",
       "<?xml version=\"1.0\" encoding=\"UTF-7\"?><CHECK><DOCTYPE>100</DOCTYPE>"
       "+ADw-CHECKHEAD+AD4-+ADw-DOCTYPE+AD4-0+ADw-/DOCTYPE+AD4-+ADw-/CHECKHEAD+AD4-</CHECK>",
       false},
      {"a UTF-16 declaration", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><CHECK><DOCTYPE>100</DOCTYPE></CHECK>",
       false},
      {"a UTF-16 document without a declaration", Utf16("<CHECK><DOCTYPE>100</DOCTYPE></CHECK>"), false},
      {"an EBCDIC signature", "Lo§”<CHECK><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a processing instruction", "<?xml-stylesheet href=\"c.xsl\"?><CHECK><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a processing instruction inside", "<CHECK><?till x?><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a declaration not at the start", " <?xml version=\"1.0\"?><CHECK><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a declaration in capitals", "<?XML version=\"1.0\"?><CHECK><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a second declaration", "<?xml version=\"1.0\"?><CHECK><DOCTYPE>100</DOCTYPE></CHECK><?xml version=\"1.0\"?>",
       false},
      // Read differently by other readers: a conforming one refuses them, or
      // sees another text than 100.
      {"a type split by a comment in the middle", "<CHECK><DOCTYPE>10<!-- x -->0</DOCTYPE></CHECK>", false},
      {"a type partly in CDATA", "<CHECK><DOCTYPE>1<![CDATA[00]]></DOCTYPE></CHECK>", false},
      {"a processing instruction inside the type", "<CHECK><DOCTYPE>10<?x y?>0</DOCTYPE></CHECK>", false},
      {"a type with blanks", "<CHECK><DOCTYPE> 100 </DOCTYPE></CHECK>", false},
      // Accepted only by a lenient reader.
      {"a character reference that wraps to 1", "<CHECK><DOCTYPE>&#4294967345;00</DOCTYPE></CHECK>", false},
      {"a reference to a surrogate", "<CHECK><NAME>&#xD800;</NAME><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a reference to a character XML does not have", "<CHECK><NAME>&#1;</NAME><DOCTYPE>100</DOCTYPE></CHECK>",
       false},
      {"< in an attribute value", "<CHECK a=\"<\"><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"-- in a comment", "<CHECK><!-- a -- b --><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"two root elements", "<CHECK><DOCTYPE>100</DOCTYPE></CHECK><CHECK><DOCTYPE>0</DOCTYPE></CHECK>", false},
      {"text before the root", "x<CHECK><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"text after the root", "<CHECK><DOCTYPE>100</DOCTYPE></CHECK>x", false},
      {"a duplicate attribute", "<CHECK a=\"1\" a=\"2\"><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a duplicate encoding",
       "<?xml version=\"1.0\" encoding=\"windows-1251\" encoding=\"UTF-8\"?><CHECK><DOCTYPE>100</DOCTYPE></CHECK>",
       false},
      {"a raw control character", "<CHECK><NAME>\x01</NAME><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"]]> in text", "<CHECK><NAME>a]]>b</NAME><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"an unclosed element", "<CHECK><DOCTYPE>100</DOCTYPE>", false},
      {"mismatched tags", "<CHECK><DOCTYPE>100</DOCTYPE></CHEC>", false},
      {"XML 1.1", "<?xml version=\"1.1\"?><CHECK><DOCTYPE>100</DOCTYPE></CHECK>", false},
      // Read in the encoding the document declares, as every conforming
      // reader reads it: UTF-8 unless it says windows-1251.
      {"Cyrillic without a declaration (sent as Windows-1251, read as UTF-8)",
       "<CHECK><DOCTYPE>100</DOCTYPE><NAME>Хліб</NAME></CHECK>", false},
      {"Cyrillic declared UTF-8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CHECK><DOCTYPE>100</DOCTYPE><NAME>Хліб</NAME></CHECK>", false},
      {"text that is sent as a UTF-8 byte-order mark",
       "п»ї<?xml version=\"1.0\" encoding=\"windows-1251\"?><CHECK><DOCTYPE>100</DOCTYPE></CHECK>", false},
      {"a Cyrillic element name", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><ЧЕК><DOCTYPE>100</DOCTYPE></ЧЕК>",
       true},
      {"the type across the reader's pieces",
       "<CHECK><P>" + std::string(65535 - std::string("<CHECK><P></P><DOCTYPE>").size(), 'x') +
           "</P><DOCTYPE>100</DOCTYPE></CHECK>",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t before = FServer.RequestCount();
    const size_t euBefore = EuLog().size();
    // The second argument marks the sender as a probationer; the calls further down leave it out
    // and are not judged.
    TPrroResponse r = reg.PostDocument(Base64(c.Xml), true);
    if (!c.Allowed) {
      // This refusal is the plain "Unauthorized" object and not a fiscal error object with
      // "result" and "status_code".
      EXPECT_EQ(r.StatusCode, 403);
      EXPECT_EQ(r.Body, "{\"error\":\"Unauthorized\"}");
      EXPECT_EQ(FServer.RequestCount(), before) << "nothing is sent";
      // The judgement comes before the signature, so the library must not have been asked to sign:
      // a signed document must not exist even unsent.
      for (const auto& line : EuLogSince(euBefore)) EXPECT_EQ(line.find("Sign"), std::string::npos) << line;
      continue;
    }
    EXPECT_EQ(r.StatusCode, 200) << r.Body;
    ASSERT_EQ(FServer.RequestCount(), before + 1);
    const std::string sent = Inflate(FServer.Requests().back().Body);
    // What arrives has to be the converted text and nothing else. Running the check again on the
    // bytes after the signature's first line proves that the judged text and the sent one agree.
    EXPECT_EQ(sent, Signed("Owner reg", hardware::Utf8ToWindows1251(c.Xml)));
    EXPECT_TRUE(hardware::IsTypeHundredDocument(sent.substr(sent.find('\n') + 1)));
  }
  // A worker's documents go whatever they hold.
  EXPECT_EQ(reg.PostDocument(Base64(cases[2].Xml)).StatusCode, 200);
  // Looked up by name, so it does not depend on the row's place. The text is ASCII, so the
  // conversion leaves it as it is and the sent bytes can be compared with Xml directly.
  for (const auto& c : cases)
    if (std::string(c.Name) == "an internal entity holding the header's type") {
      EXPECT_EQ(reg.PostDocument(Base64(c.Xml)).StatusCode, 200);
      EXPECT_EQ(Inflate(FServer.Requests().back().Body), Signed("Owner reg", c.Xml));
    }
}

// A document past 8 MiB once decoded is refused before it is signed; one at
// the bound goes.
TEST_F(PrroExchangeTest, ALargeDocumentIsRefusedBeforeItIsSigned) {
  TPrroWorkerThread& reg = Register();
  FServer.SetDefault(Reply(200, "OK", R"({"ok":1})", kJson));
  const size_t bound = hardware::kMaxFiscalDocumentBytes;
  const std::string head = "<CHECK><DOCTYPE>100</DOCTYPE><P>";
  const std::string tail = "</P></CHECK>";
  // Builds a valid document of exactly `size` bytes. Head and tail take 32 + 12 = 44, so one byte
  // over the bound needs 8,388,565 fill characters.
  auto document = [&](size_t size) { return head + std::string(size - head.size() - tail.size(), 'x') + tail; };

  const size_t euBefore = EuLog().size();
  const std::string tooLarge = Base64(document(bound + 1));
  // The type is 100, so a probationer may send this document; its size is the sole reason for the
  // 413.
  TPrroResponse r = reg.PostDocument(tooLarge, true);
  EXPECT_EQ(r.StatusCode, 413);
  EXPECT_EQ(r.Body, ErrorBody("Document too large: 8388609 bytes, at most 8388608", 413));
  // Line breaks between the Base64 lines do not count.
  std::string wrapped;
  // The usual wrapped form, 76 characters and a CRLF. The text grows, but the decoded size stays
  // the same, and the bound is on that size.
  for (size_t at = 0; at < tooLarge.size(); at += 76) wrapped += tooLarge.substr(at, 76) + "\r\n";
  EXPECT_EQ(reg.PostDocument(wrapped).StatusCode, 413);
  EXPECT_EQ(FServer.RequestCount(), 0u);
  for (const auto& line : EuLogSince(euBefore)) EXPECT_EQ(line.find("Sign"), std::string::npos) << line;

  // The bound itself is allowed: 8,388,608 bytes pass and 8,388,609 do not.
  TPrroResponse atBound = reg.PostDocument(Base64(document(bound)), true);
  EXPECT_EQ(atBound.StatusCode, 200) << atBound.Body;
  EXPECT_EQ(FServer.RequestCount(), 1u);
}

// One exchange at a time on a register, a few callers waiting for their
// turn up to the register's time-out, the others refused at once; a stop
// ends the exchange and the waits.
TEST_F(PrroExchangeTest, CallersWaitForTheirTurnWithinBoundsAndAStopLetsThemGo) {
  // Thirty seconds and a server that does not answer: within the test nothing ends by itself, so
  // what ends is ended by a refusal or by the stop.
  TPrroWorkerThread& reg = Register({{"timeout_ms", "30000"}, {"http_retries", "0"}});
  FServer.SetDefault(Kind(TFakeAnswer::Stall));
  // Refusals are fiscal error objects, like every other fiscal failure.
  const std::string busy = ErrorBody("Device reg is busy", 503);
  const std::string stopping = ErrorBody("Device reg is stopping", 503);

  auto first = std::async(std::launch::async, [&] { return reg.ExecuteCommand("ServerState", 0, 0); });
  // The first call must have its turn before the others start; otherwise one of them could take it
  // and the counts below would not hold.
  ASSERT_TRUE(WaitUntil([&] { return FServer.RequestCount() == 1; }, std::chrono::seconds(30)));
  // Taken from the class, so the test follows if the number of waiting places changes.
  const size_t waiters = TPrroWorkerThread::ExchangeWaiters;
  std::vector<std::future<TPrroResponse>> waiting;
  for (size_t i = 0; i < waiters; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return reg.ExecuteCommand("ServerState", 0, 0); }));
  // Once all the waiting places are taken (each holds a share of the
  // handler pool), a caller is refused at once.
  ASSERT_TRUE(WaitUntil([&] { return framework::OutsideWaits().InUse() == 1 + waiters; }, std::chrono::seconds(30)));
  const auto refusedAt = std::chrono::steady_clock::now();
  TPrroResponse refused = reg.ExecuteCommand("ServerState", 0, 0);
  // Well under the 30 s time-out, so the caller was turned away and did not wait for a place.
  EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, std::chrono::seconds(5));
  EXPECT_EQ(refused.StatusCode, 503);
  EXPECT_EQ(refused.Body, busy);
  const json read = json::parse(refused.Body);
  EXPECT_EQ(read["result"], "Error");
  EXPECT_EQ(read["status_code"], 503);
  EXPECT_EQ(read["message"], "Device reg is busy");
  EXPECT_THAT(TestLogText(), HasSubstr("Request for device reg refused: Device reg is busy"));
  // A wait of zero tells whether a result is there yet. The refusal must not have pushed out a
  // caller that was already waiting.
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  reg.CancelWaits();
  const auto stopStart = std::chrono::steady_clock::now();
  TPrroResponse cancelled = first.get();
  // Two texts tell the callers apart: the one whose exchange was under way was cancelled, the
  // waiting ones did not get to start.
  EXPECT_EQ(cancelled.StatusCode, 503);
  EXPECT_EQ(cancelled.Body, ErrorBody("Exchange cancelled: the service is stopping", 503));
  for (auto& w : waiting) {
    TPrroResponse r = w.get();
    EXPECT_EQ(r.StatusCode, 503);
    EXPECT_EQ(r.Body, stopping);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(10));
  // The stop lasts: a caller that comes later is refused too, although the register is free by
  // now.
  EXPECT_EQ(reg.ExecuteCommand("ServerState", 0, 0).Body, stopping);
  // None of the waiting, refused or late calls reached the server.
  EXPECT_EQ(FServer.RequestCount(), 1u);
}

// The whole exchange, the wait for the turn included, keeps within the tries
// and the time-out: a caller that waited has less time for its own tries.
TEST_F(PrroExchangeTest, AnExchangeEndsWithinItsTriesAndTimeOut) {
  // The first caller's time is 1000 ms for a try, 500 ms of pause and 1000 ms for the second try,
  // 2500 ms together. Another caller waits for its turn no longer than the 1000 ms time-out.
  TPrroWorkerThread& reg = Register({{"timeout_ms", "1000"}, {"http_retries", "1"}, {"http_retry_delay_ms", "500"}});
  FServer.SetDefault(Kind(TFakeAnswer::Stall));
  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return reg.ExecuteCommand("ServerState", 0, 0); });
  // Makes sure that the first call holds the register before the second one, made on this thread,
  // asks for it.
  ASSERT_TRUE(WaitUntil([&] { return FServer.RequestCount() == 1; }, std::chrono::seconds(30)));
  // Its turn comes after the first's 2.5 s only when it may wait that long:
  // here it may not (1 s), and it is refused.
  TPrroResponse second = reg.ExecuteCommand("ServerState", 0, 0);
  EXPECT_EQ(second.StatusCode, 503);
  EXPECT_EQ(second.Body, ErrorBody("Device reg did not come free within 1000 ms", 503));
  TPrroResponse r = first.get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.StatusCode, 504);
  EXPECT_EQ(r.Body, ErrorBody("Request Timeout after all retries", 504));
  // Both requests belong to the first call; the second gave up without sending.
  EXPECT_EQ(FServer.RequestCount(), 2u);
  // A hundred milliseconds under the computed 2500, as leeway for timers; a register that skipped
  // the pause or the retry would finish well before.
  EXPECT_GE(took, std::chrono::milliseconds(2400));
  EXPECT_EQ(reg.RemoteStatus(), "Timeout");
}

// Every line of a stretch of the log is one message: a time stamp and a
// level first, and no line break, carriage return or escape inside.
void ExpectOneLinePerMessage(const std::string& log) {
  bool wellFormed = false;
  for (const std::string& line : SplitLogLines(log, &wellFormed)) {
    EXPECT_TRUE(ParseLogLine(line).has_value()) << line;
    // The set has four characters, the last a NUL, so its length must be given or the NUL would be
    // left out of the search.
    EXPECT_EQ(line.find_first_of(std::string("\r\n\x1b\0", 4)), std::string::npos) << line;
  }
  EXPECT_TRUE(wellFormed) << "a line without its end: " << log;
}

TEST_F(PrroExchangeTest, TextsFromTheDocumentAndTheServerCannotForgeALine) {
  TPrroWorkerThread& reg = Register({{"http_retries", "0"}});
  // If it were written raw, the break would end the current line and the rest would read as a
  // genuine entry with time stamp and level.
  const std::string forged = "\r\n2026-12-18 00:00:00.000 [ERROR] FORGED";
  // The same text as the log must show it: the break is written as four visible characters, and
  // the rest stays part of the line.
  const std::string shown = "\\r\\n2026-12-18 00:00:00.000 [ERROR] FORGED";
  const size_t logBefore = TestLogText().size();

  // A document's ORDERNUM.
  FServer.Script({Reply(200, "OK", R"({"ok":1})", kJson)});
  // After the false line come an escape sequence that clears a terminal and a NUL with text behind
  // it, 11 bytes in all. The text after the NUL must appear in the log and not be cut off.
  const std::string xml = "<?xml version=\"1.0\"?><CHECK><CHECKHEAD><ORDERNUM>42" + forged +
                          std::string("\x1b[2J\0hidden", 11) + "</ORDERNUM></CHECKHEAD></CHECK>";
  EXPECT_EQ(reg.PostDocument(Base64(xml)).StatusCode, 200);
  // A ticket's ORDERTAXNUM.
  FServer.Script({Reply(200, "OK", "<?xml?><TICKET><ORDERTAXNUM>TX" + forged + "</ORDERTAXNUM></TICKET>")});
  EXPECT_EQ(reg.ExecuteCommand("ServerState", 0, 0).StatusCode, 200);
  // An error body, and a reason phrase (with a bare CR and an escape) that
  // stands for an empty body.
  FServer.Script({Reply(400, "Bad Request", "refused" + forged + std::string("\x1b]0;title\x07\0hidden", 17))});
  EXPECT_EQ(reg.ExecuteCommand("ServerState", 0, 0).StatusCode, 400);
  // The body is empty, so the reason phrase takes its place in the answer and in the log. A
  // carriage return alone must be escaped as well, since a terminal would write over the line.
  FServer.Script({Reply(409, "Conflict\r2026-12-18 00:00:00.000 [ERROR] FORGED\x1b[2K", "")});
  TPrroResponse reason = reg.ExecuteCommand("ServerState", 0, 0);
  EXPECT_EQ(reason.StatusCode, 409);
  EXPECT_EQ(reason.Body, ErrorBody("Conflict\r2026-12-18 00:00:00.000 [ERROR] FORGED\x1b[2K\r\n", 409))
      << "the answer keeps the text; only the log escapes it";

  const std::string log = TestLogText().substr(logBefore);
  ExpectOneLinePerMessage(log);
  EXPECT_THAT(log, HasSubstr("[INFO ] Posting document 42" + shown + "\\x1B[2J\\x00hidden via device reg\r\n"));
  EXPECT_THAT(log, HasSubstr("[INFO ] Received document with tax number TX" + shown + " from device reg\r\n"));
  EXPECT_THAT(log, HasSubstr("[WARN ] Generating error response for reg: 400 - refused" + shown +
                             "\\x1B]0;title\\x07\\x00hidden\\r\\n\r\n"));
  EXPECT_THAT(log, HasSubstr("[WARN ] Generating error response for reg: 409 - Conflict\\r2026-12-18 00:00:00.000 "
                             "[ERROR] FORGED\\x1B[2K\\r\\n\r\n"));
  // One line for each of the four attempts; more would mean that a text was split or logged twice.
  EXPECT_EQ(CountLines(log, "FORGED"), 4u);
}

// What a fiscal server answers is bounded where it arrives: 8 MiB of body
// as received and once inflated, 64 KiB of header section; past a bound the
// caller gets 502 with the error object and a short message, at once and
// without another try. What an answer and a log line carry of the server's
// text is bounded as well: the answer's JSON under 1 MiB, a log line under
// 70,000 bytes.
TEST_F(PrroExchangeTest, AnswersPastTheirBoundsAreABadGateway) {
  // The time-out is generous because the large bodies take a while to pass; a refusal must come
  // from a bound and not from the clock.
  TPrroWorkerThread& reg = Register({{"timeout_ms", "20000"}, {"http_retries", "2"}});
  const std::string bomb = Gzip(std::string(64 * 1024 * 1024, 'a'));
  // Checked first, as the compressed body has to stay far below the 8 MiB allowed on receipt. Only
  // then does a refusal prove that the inflated size is bounded too.
  ASSERT_LT(bomb.size(), 128u * 1024);
  std::vector<std::pair<std::string, std::string>> manyHeaders;
  // Each of the headers is small, but 80 of about 1,000 bytes pass 65,536 together: the bound is
  // on the whole section.
  for (int i = 0; i < 80; ++i) manyHeaders.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
  // Each row goes past one bound. Five MiB of bare line feeds are accepted on arrival but would
  // become 10 MiB with CRLF, over the 8 MiB for text. The remote status depends on the server's
  // status and on whether inflating failed, so an oversized header on a 200 still counts as "OK".
  struct TCase {
    const char* Label;
    TFakeAnswer Answer;
    std::string Message;  // the error object's, whose "status_code" is the server's status
    std::string Remote;
  } cases[] = {
      {"a 16 MiB error body", Reply(400, "Bad Request", std::string(16 * 1024 * 1024, 'e')),
       "Answer too large: body over 8388608 bytes", "Client Error: 400"},
      {"a 16 MiB server error body", Reply(500, "Oops", std::string(16 * 1024 * 1024, 'e')),
       "Answer too large: body over 8388608 bytes", "Server Error: 500"},
      {"a gzip bomb", Reply(200, "OK", bomb, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}),
       "Answer too large: body over 8388608 bytes once inflated", "Decompression Error"},
      {"a 200 KB header", Reply(200, "OK", "{}", {{"Content-Type", "application/json"}, {"X-Big", std::string(200000, 'h')}}),
       "Answer too large: header section over 65536 bytes", "OK"},
      {"80 headers of 1 KB", Reply(200, "OK", "{}", manyHeaders), "Answer too large: header section over 65536 bytes",
       "OK"},
      {"line ends that double the text", Reply(200, "OK", std::string(5 * 1024 * 1024, '\n'), kJson),
       "Answer too large: text over 8388608 bytes", "OK"},
  };
  for (const bool document : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Label) + (document ? " (document)" : " (command)"));
      // A 500 for a command is answered by one try and two retries, while a document is sent once.
      const size_t tries = !document && c.Answer.Status == 500 ? 3 : 1;
      FServer.Script(std::vector<TFakeAnswer>(tries, c.Answer));
      const size_t before = FServer.RequestCount();
      TPrroResponse r = document ? reg.PostDocument(Base64("<X/>")) : reg.ExecuteCommand("ServerState", 0, 0);
      EXPECT_EQ(r.StatusCode, 502);
      // The error object keeps the server's status, so a 400 with too large a body gives 502
      // outside and 400 inside.
      EXPECT_EQ(r.Body, ErrorBody(c.Message, c.Answer.Status));
      // A 5xx command is tried again; its answers stay bounded each time.
      EXPECT_EQ(FServer.RequestCount() - before, tries);
      EXPECT_EQ(reg.RemoteStatus(), c.Remote);
    }
  }
  // Trailers of a chunked answer replace no header: a text body stays text
  // (no ticket in it), a JSON one stays JSON and is not inflated.
  TFakeAnswer trailerType;
  // The body of a raw answer holds the complete HTTP text, status line included, which lets the
  // chunks and the trailer be written by hand.
  trailerType.Kind = TFakeAnswer::Raw;
  trailerType.Body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
                     "5\r\nhello\r\n0\r\nContent-Type: application/json\r\n\r\n";
  TFakeAnswer trailerEncoding = trailerType;
  // The body is plain JSON in a chunk of 7 bytes. If the trailer's Content-Encoding were taken as
  // a header, the register would try to inflate it and fail.
  trailerEncoding.Body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n"
                         "7\r\n{\"a\":1}\r\n0\r\nContent-Encoding: gzip\r\n\r\n";
  FServer.Script({trailerType});
  EXPECT_EQ(reg.ExecuteCommand("ServerState", 0, 0).Body, ErrorBody("Could not parse XML ticket from response", 200));
  FServer.Script({trailerEncoding});
  // From here on the name stands for this answer and hides the alias for the JSON type.
  TPrroResponse json = reg.ExecuteCommand("ServerState", 0, 0);
  EXPECT_EQ(json.StatusCode, 200);
  EXPECT_EQ(json.Body, "{\"a\":1}\r\n");
}

// The server's text reaches the caller and the log bounded, whatever bytes it
// holds: control bytes that JSON writes as six and the log as four.
TEST_F(PrroExchangeTest, TheServersTextIsBoundedForTheCallerAndTheLog) {
  TPrroWorkerThread& reg = Register({{"http_retries", "0"}});
  std::string text;
  // Six of seven bytes are control characters, which grow most when escaped. The 8,000,000 bytes
  // stay under the 8 MiB bound, so the answer is accepted, but JSON would need about 42 MB for it
  // whole.
  for (size_t i = 0; text.size() < 8000000; ++i) text += i % 7 == 0 ? 'A' : '\x01';
  FServer.Script({Reply(409, "Conflict", text)});
  const size_t logBefore = TestLogText().size();
  TPrroResponse r = reg.ExecuteCommand("ServerState", 0, 0);
  EXPECT_EQ(r.StatusCode, 409);
  EXPECT_LT(r.Body.size(), 1024u * 1024);
  const json body = json::parse(r.Body);
  const std::string message = body["message"];
  // The text is cut at its end and the cut is announced there, so the reader still gets the
  // beginning, where the cause usually stands.
  EXPECT_EQ(message.rfind(text.substr(0, 1000), 0), 0u) << "the text's beginning";
  EXPECT_THAT(message, ::testing::EndsWith(" more bytes)"));
  EXPECT_EQ(body["status_code"], 409);
  const std::string log = TestLogText().substr(logBefore);
  for (const std::string& line : SplitLogLines(log)) EXPECT_LT(line.size(), 70000u);
  EXPECT_THAT(log, HasSubstr("Generating error response for reg: 409 - A\\x01"));

  // A text that fits is whole, Cyrillic included.
  FServer.Script({Reply(409, "Conflict", "відмова")});
  // Seven Cyrillic letters are far below the bound and must come through unchanged, with the CRLF
  // added.
  EXPECT_EQ(reg.ExecuteCommand("ServerState", 0, 0).Body, ErrorBody("відмова\r\n", 409));
  // A ticket too large to pass whole is not passed at all.
  FServer.Script({Reply(200, "OK", "<?xml?><TICKET>" + std::string(1100000, '"') + "</TICKET>")});
  TPrroResponse ticket = reg.ExecuteCommand("ServerState", 0, 0);
  EXPECT_EQ(ticket.StatusCode, 502);
  // 7 + 8 + 1,100,000 + 9 = 1,100,024 bytes. Each quotation mark takes two once escaped, so the
  // ticket needs over 2.2 million against the 1,044,480 allowed. A shortened ticket would no
  // longer be the document the server issued, so it is refused instead of cut.
  EXPECT_EQ(ticket.Body, ErrorBody("Ticket too large: 1100024 bytes, at most 1044480 once escaped", 200));

  // The limit applies to the escaped size, and room for the note is kept back: 60 - 34 = 26 bytes
  // for JSON and 60 - 31 = 29 for the log. A control byte takes four in the log, so 40 - 29 = 11
  // allows two and leaves 98. With a limit of 3 no text fits and the note stands alone, longer
  // than the limit.
  const struct {
    std::string Text;
    hardware::TTextUse Use;
    size_t Limit;
    std::string Bounded;
  } cuts[] = {
      {"abc", hardware::TTextUse::Json, 3, "abc"},
      {"a\"c", hardware::TTextUse::Json, 3, "\u2026 (3 more bytes)"},
      {std::string(100, 'x'), hardware::TTextUse::Json, 60, std::string(34, 'x') + "\u2026 (66 more bytes)"},
      {std::string(100, 'x'), hardware::TTextUse::Log, 60, std::string(31, 'x') + "\u2026 (69 more bytes)"},
      {std::string(100, '\x01'), hardware::TTextUse::Log, 40, std::string(2, '\x01') + "\u2026 (98 more bytes)"},
      // Never cut inside a character.
      {"ї" + std::string(100, 'x'), hardware::TTextUse::Json, 30, "\u2026 (102 more bytes)"},
      {"ї" + std::string(100, 'x'), hardware::TTextUse::Json, 32, "ї\u2026 (100 more bytes)"},
  };
  for (const auto& c : cuts) {
    const std::string bounded = hardware::BoundedText(c.Text, c.Use, c.Limit);
    EXPECT_EQ(bounded, c.Bounded) << c.Text.substr(0, 10);
  }
}

// A stop while the server may hold a document: the caller is told as after
// a time-out once it was sent (the server may register it; a caller that
// sent again on a 503 would register it twice). A stop before anything was
// sent keeps its 503.
TEST_F(PrroExchangeTest, AStopWhileTheServerHoldsADocumentIsATimeOutNotARefusal) {
  FServer.SetDefault(Kind(TFakeAnswer::Stall));
  TPrroWorkerThread& reg = Register({{"timeout_ms", "30000"}, {"http_retries", "0"}});
  auto held = std::async(std::launch::async, [&] { return reg.PostDocument(Base64("<CHECK/>")); });
  // The request must be with the server before the stop, since that is what decides between 504
  // and 503.
  ASSERT_TRUE(WaitUntil([&] { return FServer.RequestCount() == 1; }, std::chrono::seconds(30)));
  const size_t logBefore = TestLogText().size();
  reg.CancelWaits();
  TPrroResponse r = held.get();
  EXPECT_EQ(r.StatusCode, 504);
  EXPECT_EQ(r.Body, ErrorBody("Request Timeout after all retries", 504));
  // The remote status agrees with what the caller is told, so the stop leaves no trace of its own
  // there.
  EXPECT_EQ(reg.RemoteStatus(), "Timeout");
  EXPECT_THAT(TestLogText().substr(logBefore),
              HasSubstr("Exchange for device reg given up at the stop after the document was sent"));

  // Still being signed when the stop comes: nothing went out.
  TPrroWorkerThread& slow = StartRegister(
      "slow", Props(Key("slow.key", "Owner slow", "sign_delay_ms=1500\n"), {{"timeout_ms", "30000"}}));
  // Taken after both starts, so the wait below cannot be satisfied by an earlier signature.
  const size_t euBefore = EuLog().size();
  auto signing = std::async(std::launch::async, [&] { return slow.PostDocument(Base64("<CHECK/>")); });
  // Waits for the double to log the signing call. Its delay of 1500 ms then leaves time for the
  // stop to arrive while the signature is still being made.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& line : EuLogSince(euBefore))
          if (line.rfind("EUSignDataInternal", 0) == 0) return true;
        return false;
      },
      std::chrono::seconds(30)));
  slow.CancelWaits();
  TPrroResponse refused = signing.get();
  EXPECT_EQ(refused.StatusCode, 503);
  EXPECT_EQ(refused.Body, ErrorBody("Exchange cancelled: the service is stopping", 503));
  // The one request is the first document's; the stop is noticed between signing and sending.
  EXPECT_EQ(FServer.RequestCount(), 1u) << "the signed document was not sent";
}

TEST(PrroConversions, LinesGzipAndBase64) {
  // CR, LF and CRLF each end one line, and a last line without an end gets one. An empty text
  // stays empty, while an empty line in the middle or at the end is kept.
  struct TLines {
    std::string In, Out;
  } lines[] = {{"", ""}, {"a", "a\r\n"}, {"a\n", "a\r\n"}, {"a\r\nb\rc\nd", "a\r\nb\r\nc\r\nd\r\n"},
               {"a\n\n", "a\r\n\r\n"}, {"\r\n", "\r\n"}};
  for (const auto& c : lines) EXPECT_EQ(hardware::JoinLinesCRLF(c.In), c.Out) << c.In;
  // Characters outside the alphabet, here a line feed and an asterisk, are skipped, and the
  // surplus padding does no harm.
  EXPECT_EQ(framework::Base64Decode("SGVs\nbG8*=="), "Hello");
  EXPECT_EQ(framework::Base64Decode(Base64(std::string("\0\x01\xfe", 3))), std::string("\0\x01\xfe", 3));
  EXPECT_EQ(hardware::InflateGzipBody(Gzip("data", 0x04)), "data");
  // A gzip header alone takes 10 bytes, so 8 are a stream that breaks off. That is an error and
  // not an empty result.
  EXPECT_THROW(hardware::InflateGzipBody(Gzip("data").substr(0, 8)), hardware::TDecompressionError);
  // The limit is inclusive: 100 bytes fail against 99 and pass against 100. Going past it has its
  // own exception type, which lets a caller tell it from damaged data.
  EXPECT_THROW(hardware::InflateGzipBody(Gzip(std::string(100, 'x')), 99), hardware::TInflatedTooLarge);
  EXPECT_EQ(hardware::InflateGzipBody(Gzip(std::string(100, 'x')), 100), std::string(100, 'x'));
  // The tick mark and the invalid byte both vanish without a substitute. The literals are split
  // because "b" is a hexadecimal digit and would be read as part of the escape before it.
  EXPECT_EQ(hardware::Utf8ToWindows1251("Aї€✓\xff" "b"), "A\xBF\x88" "b");
}

}  // namespace
}  // namespace vesmer::test
