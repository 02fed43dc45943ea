// The event socket over loopback: what a client receives, what its lines do,
// who may connect, and how slow, silent and hostile clients are handled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/eventsocket.h"
#include "hardware/veshardconfig.h"
#include "hardware/veshardcontext.h"
#include "tests/hardware/devicetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/lineclient.h"
#include "tests/support/serviceharness.h"
#include "tests/support/testlog.h"

namespace vesmer::hardware {
namespace {

using namespace std::chrono_literals;
using test::TLineClient;
using test::WaitUntil;

[[maybe_unused]] auto* gLog = test::UseTestLog("eventsocket.log");

const std::string kAck = "{\"type\":\"ack\"}";
const std::string kPing = "{\"type\":\"ping\"}";
const std::string kShutdown = "{\"type\":\"shutdown\"}";
const std::string kClaim = "{\"type\":\"act\"}\r\n";

bool LogHas(const std::string& text) { return test::Logged(text); }
bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 30s) {
  return WaitUntil([&] { return LogHas(text); }, timeout);
}

std::string ScanLine(const std::string& device, const std::string& code) {
  return "{ \"type\" : \"scan\", \"device\" : \"" + device + "\", \"data\" : \"" + code + "\" }";
}

bool IsStatus(const std::optional<std::string>& line) {
  return line && line->rfind("{ ", 0) == 0 && line->find("\"type\" : \"status\"") != std::string::npos;
}

// The context and a listening server wired to it as the service wires them.
struct TServer {
  explicit TServer(int pingIdle = 30, const std::string& whitelist = "127.0.0.1", size_t maxClients = 256,
                   bool enabled = true, int port = 0) {
    Server = std::make_unique<TEventSocketServer>(&Context, "10.0.0.5", port, enabled, pingIdle, whitelist,
                                                  maxClients);
    Context.SetOnStatusChange([this](framework::TSharedAppContext* sender) { Server->HandleStatusChange(sender); });
    Context.SetOnScan([this](const std::string& d, const std::string& c) { Server->HandleScan(d, c); });
    Server->Start();
    if (enabled && port == 0) {
      EXPECT_TRUE(WaitUntil([&] { return Server->BoundPort() != 0; }, 30s));
    }
  }
  ~TServer() { Stop(); }
  void Stop() {
    Context.SetOnStatusChange(nullptr);
    Context.SetOnScan(nullptr);
    Server.reset();
  }
  int Port() const { return Server->BoundPort(); }
  // A client that has its status line (so the server has it listed).
  std::unique_ptr<TLineClient> Connect(const std::string& local = "", int receiveBuffer = 0) {
    auto c = std::make_unique<TLineClient>(Port(), local, receiveBuffer);
    EXPECT_TRUE(IsStatus(c->ReadLine()));
    return c;
  }
  // Connects and claims; returns once the ack is there.
  std::unique_ptr<TLineClient> Owner() {
    auto c = Connect();
    c->Send(kClaim);
    EXPECT_EQ(c->ReadLine(), kAck);
    return c;
  }

  TVeshardAppContext Context;
  std::unique_ptr<TEventSocketServer> Server;
};

TEST(EventSocket, StatusIsTheFirstLineEvenWhenTheClientClaimsAtOnce) {
  TServer s;
  s.Context.RegisterWorker("scan1", "/dev/ttyS0", "scaner", "serial", framework::stOK, "Running");
  ASSERT_TRUE(WaitForLog("Broadcasting status change for 0 clients"));
  TLineClient c(s.Port());
  ASSERT_TRUE(c.Send(kClaim));
  auto first = c.ReadLine();
  ASSERT_TRUE(IsStatus(first)) << first.value_or("(none)");
  EXPECT_NE(first->find("\"workerName\" : \"scan1\""), std::string::npos) << *first;
  EXPECT_EQ(c.ReadLine(), kAck);
  EXPECT_TRUE(LogHas("Event socket: listening on port 0, advertised as 10.0.0.5:0"));
  EXPECT_TRUE(WaitForLog("connected (1 total)"));
}

TEST(EventSocket, StatusChangesAreBroadcastToEveryClient) {
  TServer s;
  auto a = s.Connect();
  auto b = s.Connect();
  s.Context.RegisterWorker("scale", "/dev/ttyS1", "scales", "cas", framework::stOK, "first");
  s.Context.SetWorkerStatus("scale", framework::stWarning, "third");
  for (auto* c : {a.get(), b.get()}) {
    // Changes in one turn may come as one document: read up to the latest.
    std::optional<std::string> line;
    bool latest = false;
    while (!latest && (line = c->ReadLine())) {
      ASSERT_TRUE(IsStatus(line)) << *line;
      latest = line->find("\"third\"") != std::string::npos;
    }
    EXPECT_TRUE(latest);
  }
  EXPECT_TRUE(LogHas("Status change detected"));
  EXPECT_TRUE(LogHas("Broadcasting status change for 2 clients"));
}

TEST(EventSocket, SilentClientIsPingedThenDropped_AnsweringClientStays) {
  TServer s(1);
  auto silent = s.Connect();
  auto alive = s.Connect();
  EXPECT_EQ(silent->ReadLine(), kPing);
  EXPECT_EQ(alive->ReadLine(), kPing);
  alive->Send("still here\r\n");
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_TRUE(WaitForLog("dropped (ping timeout)"));
  // The answering client is pinged again later rather than dropped.
  EXPECT_EQ(alive->ReadLine(), kPing);
  alive->Send("{\"type\":\"pong\"}\r\n");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(alive->Closed());
  EXPECT_EQ(s.Server->ClientCount(), 1u);
}

// Lines that must not claim; each is followed by a real claim in the same
// packet, so a wrong claim shows as a second ack ahead of the scan.
TEST(EventSocket, OnlyAnObjectWithTypeActClaims) {
  const std::vector<std::string> notClaims = {
      "{\"type\":\"ACT\"}", "{\"type\":\"act \"}", "\"act\"", "act", "[{\"type\":\"act\"}]",
      "{\"type\":[\"act\"]}", "{\"kind\":\"act\"}", "{\"type\":\"act\"", std::string(70, '[')};
  for (const auto& line : notClaims) {
    SCOPED_TRACE(line);
    TServer s;
    auto c = s.Connect();
    c->Send(line + "\r\n" + kClaim);
    ASSERT_EQ(c->ReadLine(), kAck);
    s.Context.NotifyScan("scan1", "4820000000001");
    EXPECT_EQ(c->ReadLine(), ScanLine("scan1", "4820000000001"));
  }
}

TEST(EventSocket, SeveralLinesInOnePacketAreEachHandled) {
  TServer s;
  auto c = s.Connect();
  c->Send("hello\r\n{\"type\":\"act\"}\r\n{\"type\":\"act\"}\n{\"type\":\"act\"}\r\n");
  EXPECT_EQ(c->ReadLine(), kAck);
  EXPECT_EQ(c->ReadLine(), kAck);
  EXPECT_EQ(c->ReadLine(), kAck);
  EXPECT_TRUE(WaitForLog("scan rights claimed by 127.0.0.1:"));
  // Claiming again logs nothing more.
  EXPECT_EQ(test::TestLogText().find("Event socket: scan rights 127"), std::string::npos);
}

TEST(EventSocket, ScansGoToTheLastClaimerOnly_AndAreDroppedWhenItLeaves) {
  TServer s;
  auto a = s.Owner();
  auto b = s.Owner();
  EXPECT_TRUE(WaitForLog(" -> 127.0.0.1:"));
  s.Context.NotifyScan("scan1", "111");
  EXPECT_EQ(b->ReadLine(), ScanLine("scan1", "111"));

  b->Close();
  EXPECT_TRUE(WaitForLog("Event socket: scan rights released (owner disconnected)"));
  s.Context.NotifyScan("scan1", "222");
  EXPECT_TRUE(LogHas("Event socket: scan \"222\" from scan1 dropped (no active owner)"));
  // A gets nothing of it: its next line after claiming again is the next scan.
  a->Send(kClaim);
  EXPECT_EQ(a->ReadLine(), kAck);
  s.Context.NotifyScan("scan2", "333\"\\");
  EXPECT_EQ(a->ReadLine(), ScanLine("scan2", "333\\\"\\\\"));
  EXPECT_TRUE(LogHas("Event socket: scan \"111\" from scan1 -> 127.0.0.1:"));
}

// What ends a client: each case is sent after a status line was read.
TEST(EventSocket, LinesThatEndTheClient) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::chrono::milliseconds PauseThen{0};
    std::string Rest;
  };
  const std::vector<TCase> cases = {
      {"empty line", "\r\n", 0ms, ""},
      {"blank line", "  \t \r\n", 0ms, ""},
      {"controls only", "\x01\x02\r\n", 0ms, ""},
      {"line not whole in time", "{\"type\":", 400ms, "\"act\"}\r\n"},
      {"line over 64 KiB", std::string(70000, 'x'), 0ms, "\r\n"},
      {"end of stream after a line", "alive\r\n", 0ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServer s;
    auto client = s.Connect();
    client->Send(c.Text);
    if (c.PauseThen.count() > 0) std::this_thread::sleep_for(c.PauseThen);
    if (!c.Rest.empty()) client->Send(c.Rest);
    if (std::string(c.Name) == "end of stream after a line") ::shutdown(client->Socket(), SHUT_WR);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return s.Server->ClientCount() == 0; }, 30s));
  }
  EXPECT_TRUE(LogHas("sent a line longer than 65536 bytes"));
  EXPECT_TRUE(LogHas("Event socket: client 127.0.0.1:"));
  EXPECT_TRUE(LogHas(" disconnected"));
}

TEST(EventSocket, PeersOutsideTheWhitelistAreRefused) {
  TServer s(30, "127.0.0.1");
  TLineClient stranger(s.Port(), "127.0.0.2");
  EXPECT_TRUE(stranger.WaitClosed());
  EXPECT_TRUE(WaitForLog("Event socket: client 127.0.0.2 refused (not in whitelist)"));
  auto local = s.Connect("127.0.0.1");  // still admitted
  EXPECT_EQ(s.Server->ClientCount(), 1u);

  TServer wide(30, "127.0.0.0/8");
  auto admitted = wide.Connect("127.0.0.2");
  EXPECT_EQ(wide.Server->ClientCount(), 1u);
}

// With the service's defaults a client on this machine connects to the
// advertised host, one of the machine's own addresses, and so comes from that
// address: it is admitted beside the whitelist. Only the addresses themselves
// are: loopback's is 127.0.0.1, and the rest of its network stays out.
TEST(EventSocket, TheMachinesOwnAddressesAreAdmitted_NotTheirNetworks) {
  const TVeshardConfig defaults;
  std::vector<std::string> own;
  for (const auto& address : LocalIPv4Addresses())
    if (address.rfind("127.", 0) != 0) own.push_back(address);
  if (own.empty()) GTEST_SKIP() << "this machine has no IPv4 address but loopback";
  ASSERT_EQ(defaults.Whitelist, "127.0.0.1");

  TServer s(30, defaults.Whitelist);
  std::vector<std::unique_ptr<TLineClient>> clients;
  for (const auto& address : own) {
    SCOPED_TRACE(address);
    clients.push_back(std::make_unique<TLineClient>(s.Port(), "", 0, address));
    ASSERT_TRUE(IsStatus(clients.back()->ReadLine()));
    clients.back()->Send(kClaim);
    EXPECT_EQ(clients.back()->ReadLine(), kAck);
    // The server saw the client come from that address (the claim is logged before the ack).
    EXPECT_TRUE(LogHas("claimed by " + address + ":") || LogHas(" -> " + address + ":"));
  }
  EXPECT_NE(std::find(own.begin(), own.end(), defaults.EventSocketHost), own.end()) << defaults.EventSocketHost;

  TLineClient stranger(s.Port(), "127.0.0.2");
  EXPECT_TRUE(stranger.WaitClosed());
  EXPECT_TRUE(WaitForLog("Event socket: client 127.0.0.2 refused (not in whitelist)"));
  EXPECT_EQ(s.Server->ClientCount(), own.size());
}

// A thousand connections at once are taken in a turn or a few, so a client
// that comes right after them is served at once, not after a turn for each.
// The flood comes from a stranger (every one refused) and from an admitted
// host whose connections leave at once (each admitted, up to the bound).
TEST(EventSocket, AFreshClientIsServedRightAfterAThousandConnections) {
  constexpr int kFlood = 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2 * kFlood) GTEST_SKIP() << "too few file descriptors allowed: " << files.rlim_cur;

  struct TCase {
    const char* Name;
    std::string From;
    bool HoldOpen;
  };
  const std::vector<TCase> cases = {{"strangers that stay", "127.0.0.2", true},
                                    {"admitted clients that leave at once", "127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServer s;
    std::vector<std::unique_ptr<TLineClient>> flood;
    for (int i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<TLineClient>(s.Port(), c.From));
      if (!c.HoldOpen) flood.back()->Close();
    }
    // A client that finds the server full is refused; it tries again.
    const auto start = std::chrono::steady_clock::now();
    bool served = false;
    int tries = 0;
    while (!served && std::chrono::steady_clock::now() - start < 30s) {
      TLineClient fresh(s.Port());
      ++tries;
      served = IsStatus(fresh.ReadLine());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("[ measured ] %s: fresh client served %lld ms after the flood (%d tries)\n", c.Name,
                static_cast<long long>(took.count()), tries);
    EXPECT_TRUE(served);
    // One turn a connection would take 100 s; a loaded machine may be slow.
    EXPECT_LT(took, 10s);
  }
  EXPECT_TRUE(LogHas("Event socket: client 127.0.0.2 refused (not in whitelist)"));
}

// Refused connections from one address, as fast as a client reconnects,
// write at most a line a second for that address (the port changes with
// every connection and is not part of the line), each with the count of
// those it stands for; every refusal is counted by the end.
TEST(EventSocket, RefusalsOfOneAddressWriteAtMostALineASecond) {
  TServer s(30, "127.0.0.1");
  const std::string line = "Event socket: client 127.0.0.2 refused (not in whitelist)";
  const size_t logBefore = test::TestLogText().size();
  const auto start = std::chrono::steady_clock::now();
  int refused = 0;
  while (std::chrono::steady_clock::now() - start < 3s) {
    // A burst at a time, each connection closed by the server before the next.
    std::vector<std::unique_ptr<TLineClient>> burst;
    for (int i = 0; i < 50; ++i) burst.push_back(std::make_unique<TLineClient>(s.Port(), "127.0.0.2"));
    for (auto& stranger : burst) ASSERT_TRUE(stranger->WaitClosed());
    refused += static_cast<int>(burst.size());
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  s.Stop();  // the counts still held are written
  size_t lines = 0;
  uint64_t counted = 0;
  for (const std::string& l : test::SplitLogLines(test::TestLogText().substr(logBefore))) {
    const size_t at = l.find(line);
    if (at == std::string::npos) continue;
    ++lines;
    ++counted;
    const std::string rest = l.substr(at + line.size());
    if (!rest.empty()) {
      ASSERT_EQ(rest.rfind(" (", 0), 0u) << l;
      counted += std::stoull(rest.substr(2));
      EXPECT_EQ(rest.substr(rest.find(' ', 2)), " more since)") << l;
    }
  }
  std::printf("[ measured ] %d refused connections in %lld s: %zu lines\n", refused,
              static_cast<long long>(took.count()), lines);
  EXPECT_GE(refused, 100);
  EXPECT_LE(lines, static_cast<size_t>(took.count()) + 3);
  EXPECT_EQ(counted, static_cast<uint64_t>(refused));
}

TEST(EventSocket, ClientsBeyondTheLimitAreClosedAtOnce) {
  TServer s(30, "127.0.0.1", 2);
  auto a = s.Connect();
  auto b = s.Connect();
  TLineClient c(s.Port());
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitForLog("refused (2 clients connected)"));
  b->Close();
  ASSERT_TRUE(WaitUntil([&] { return s.Server->ClientCount() == 1; }, 30s));
  auto d = s.Connect();  // room again
  EXPECT_EQ(s.Server->ClientCount(), 2u);
}

// An owner that never reads while scans pour in: the scanner's thread is
// never held up, the owner is dropped and gives up the rights, the other
// clients go on.
TEST(EventSocket, AnOwnerThatNeverReadsIsDropped_TheScannerKeepsItsPace) {
  TServer s;
  auto reader = s.Connect();
  auto stuck = s.Connect("", 4096);
  stuck->Send(kClaim);
  ASSERT_TRUE(WaitForLog("scan rights claimed by"));

  const std::string code(200, '7');
  std::thread scanner([&] {
    for (int i = 0; i < 100000; ++i) s.Context.NotifyScan("scan1", code);
  });
  scanner.join();  // would hang on a send that blocks
  EXPECT_TRUE(WaitForLog("dropped (send queue full)"));
  EXPECT_TRUE(LogHas("Event socket: scan rights released (owner disconnected)"));
  EXPECT_TRUE(LogHas("dropped (no active owner)"));
  EXPECT_TRUE(stuck->WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return s.Server->ClientCount() == 1; }, 30s));

  // The other client still gets status documents and may claim.
  s.Context.RegisterWorker("after", "", "", "", framework::stOK, "after the flood");
  std::optional<std::string> line;
  while ((line = reader->ReadLine()) && line->find("after the flood") == std::string::npos) {
  }
  ASSERT_TRUE(line.has_value());
  reader->Send(kClaim);
  EXPECT_EQ(reader->ReadLine(), kAck);
  s.Context.NotifyScan("scan1", "42");
  EXPECT_EQ(reader->ReadLine(), ScanLine("scan1", "42"));
}

TEST(EventSocket, EveryClientGetsTheShutdownLineAtStop) {
  TServer s;
  auto a = s.Owner();
  auto b = s.Connect();
  s.Stop();
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_EQ(c->ReadLine(), kShutdown);
    EXPECT_TRUE(c->WaitClosed());
  }
  const std::string log = test::TestLogText();
  const size_t stopped = log.find("Event socket: server stopped");
  const size_t broadcast = log.find("Broadcasting status change for 2 clients", stopped);
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_NE(broadcast, std::string::npos);
}

TEST(EventSocket, DisabledServerOpensNoPort) {
  const int port = static_cast<int>(test::FreeLoopbackPort());
  TServer s(30, "127.0.0.1", 256, false, port);
  EXPECT_TRUE(WaitForLog("Event socket: disabled"));
  EXPECT_THROW(TLineClient c(port), std::runtime_error);
  EXPECT_EQ(s.Server->BoundPort(), 0);
}

TEST(EventSocket, PortTakenIsReportedAndRetriedUntilFree) {
  // Something else listens on the port.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  TServer s(30, "127.0.0.1", 256, true, port);
  const std::string prefix = "Event socket: cannot listen on port " + std::to_string(port) + ": bind: ";
  ASSERT_TRUE(WaitForLog("[ERROR]"));
  EXPECT_TRUE(WaitForLog(prefix));
  auto entry = test::Entry(s.Context, TEventSocketServer::WorkerName);
  EXPECT_EQ(entry.Status, framework::stError);
  EXPECT_EQ(entry.StatusMessage.rfind(prefix, 0), 0u) << entry.StatusMessage;
  EXPECT_FALSE(LogHas("Event socket: listening"));

  ::close(blocker);
  ASSERT_TRUE(WaitUntil([&] { return s.Server->BoundPort() == port; }, 30s));
  EXPECT_EQ(test::Entry(s.Context, TEventSocketServer::WorkerName).StatusMessage, "(absent)");
  auto c = s.Connect();
  EXPECT_TRUE(LogHas("Event socket: listening on port " + std::to_string(port)));
}

}  // namespace
}  // namespace vesmer::hardware
