// The running vesrest program with its database hung (a paused TCP relay
// between the service and the server): the requests that wait on it are all
// answered 503, the routes that wait on nothing answer at once, and a stop
// ends the service in a bounded time.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rest/e2e/vesrest_harness.h"
#include "tests/support/tcprelay.h"
#include "tests/support/testlog.h"

namespace vesmer::test {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 100;

std::string GetBytes(const std::string& target, const std::string& key) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: " + key + "\r\nConnection: close\r\n\r\n";
}

// kClients requests for goods by id, each on a connection of its own, run
// on threads; the answers are kept by client.
class WaitingClients {
 public:
  WaitingClients(uint16_t port, const std::string& key) {
    for (int i = 0; i < kClients; ++i) {
      FThreads.emplace_back([this, port, key, i] {
        ++FStarted;
        // Idle time allowed per read: past the statement time-out and its grace.
        FReplies[static_cast<size_t>(i)] =
            ParseReply(RawBytes(port, GetBytes("/api/references/goods/" + std::to_string(i + 1), key), 120000).Bytes);
        ++FDone;
      });
    }
  }
  ~WaitingClients() { Join(); }
  void Join() {
    for (auto& t : FThreads) {
      if (t.joinable()) t.join();
    }
  }
  int Done() const { return FDone.load(); }
  int Started() const { return FStarted.load(); }
  const std::vector<HttpReply>& Replies() const { return FReplies; }

 private:
  std::vector<std::thread> FThreads;
  std::vector<HttpReply> FReplies = std::vector<HttpReply>(kClients);
  std::atomic<int> FStarted{0};
  std::atomic<int> FDone{0};
};

// Every client was answered 503 {"error":"Database not available","message":...}.
void ExpectAllUnavailable(const WaitingClients& clients) {
  std::map<int, int> statuses;
  for (const auto& r : clients.Replies()) {
    ++statuses[r.Status];
    if (r.Status != 503) continue;
    json body = json::parse(r.Body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.Body;
    EXPECT_EQ(body.value("error", ""), "Database not available") << r.Body;
    EXPECT_FALSE(body.value("message", "").empty()) << r.Body;
  }
  EXPECT_EQ(statuses[503], kClients) << "status 0 is a connection closed without an answer; statuses: "
                                     << [&] {
                                          std::string s;
                                          for (auto [k, v] : statuses) s += std::to_string(k) + "x" + std::to_string(v) + " ";
                                          return s;
                                        }();
}

TEST(VesrestHungDatabase, WaitingClientsAreAnsweredAndTheRoutesThatWaitOnNothingStayQuick) {
  TTcpRelay relay(3050);  // forked before the client library starts its threads
  TestDatabase db({"schema.sql"}, "e2e-hung");
  VesrestSettings settings = VesrestSettings::For(db);
  const std::string& dsn = db.Dsn();
  settings.Dsn = "127.0.0.1/" + std::to_string(relay.Port()) + ":" + dsn.substr(dsn.find(':') + 1);
  VesrestProcess service;
  ASSERT_NO_THROW(service.Start(settings));
  ASSERT_TRUE(service.WaitForLog("Table schemas loaded", std::chrono::seconds(30))) << service.Diagnostics();
  ASSERT_EQ(service.Get("/api/references/goods").Status, 200) << service.Diagnostics();

  relay.Pause();
  const size_t logBefore = service.LogText().size();
  {
    WaitingClients clients(service.Port(), service.ApiKey());
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (clients.Started() < kClients && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // their requests are in
    for (const char* target : {"/api/status", "/api/list", "/api/openapi.json", "/api/admin/config"}) {
      auto t0 = Clock::now();
      HttpReply r = service.Get(target);
      auto took = Clock::now() - t0;
      EXPECT_EQ(r.Status, 200) << target << ": " << r.Body;
      EXPECT_LT(took, std::chrono::seconds(1)) << target << " waited for the database";
    }
    // Statement time-out (30 s) and the grace of its cancel, then some.
    deadline = Clock::now() + std::chrono::seconds(90);
    while (clients.Done() < kClients && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clients.Join();
    ExpectAllUnavailable(clients);
  }
  // Each refusal is in the log once: in a line of its cause, or in the
  // count of those left out that such a line carries (written within about
  // a second of the last one). A few lines, not one per client.
  TRepeatedCount refusals;
  EXPECT_TRUE(WaitUntil(
      [&] {
        refusals = CountRepeated(service.LogText().substr(logBefore), "[ERROR] Handler error: Database not available: ");
        return refusals.Events >= kClients;
      },
      std::chrono::seconds(30)))
      << service.LogText().substr(logBefore);
  EXPECT_EQ(refusals.Events, static_cast<uint64_t>(kClients));
  EXPECT_LE(refusals.Lines, 25u) << service.LogText().substr(logBefore);
  EXPECT_GT(refusals.MostLeftOut, 0u) << "a line says how many were left out";
  std::printf("[ FIGURES  ] %d refused clients of a hung database: %zu log lines\n", kClients, refusals.Lines);
  // The status shows what is stuck.
  json status = json::parse(service.Get("/api/status").Body, nullptr, false);
  EXPECT_NE(status.dump().find("DBWorker"), std::string::npos) << status.dump();

  // A stop with clients waiting on the hung database: they are answered and
  // the service ends well within a service manager's patience.
  {
    WaitingClients clients(service.Port(), service.ApiKey());
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (clients.Started() < kClients && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto t0 = Clock::now();
    auto exit = service.Stop(SIGTERM, std::chrono::seconds(60));
    auto took = Clock::now() - t0;
    ASSERT_TRUE(exit.has_value()) << "vesrest did not stop\n" << service.Diagnostics();
    EXPECT_TRUE(exit->Exited && exit->ExitCode == 0) << exit->Describe();
    EXPECT_LT(took, std::chrono::seconds(15)) << service.Diagnostics();
    clients.Join();
    ExpectAllUnavailable(clients);
  }
  relay.Resume();
}

}  // namespace
}  // namespace vesmer::test
