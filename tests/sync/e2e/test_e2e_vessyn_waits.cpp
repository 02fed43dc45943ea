// The vessyn program with its sending database hung (a relay between them,
// paused): the routes that work on the database take bounded turns, every
// request is answered, the routes that wait on nothing answer at once, and a
// stop ends the program in time.

#include <signal.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/serviceharness.h"
#include "tests/support/tcprelay.h"

namespace vesmer::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

class VessynProcess : public ServiceProcess {
 public:
  VessynProcess() : ServiceProcess("vessyn", VESSYN_BINARY) {}
};

// Requests sent at once on threads of their own, each answer kept.
class TRequests {
 public:
  TRequests(const VessynProcess& service, const std::string& method, const std::string& target, int count) {
    for (int i = 0; i < count; ++i)
      FThreads.emplace_back([this, &service, method, target, i] {
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nX-API-KEY: " +
                                    service.ApiKey() + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        HttpReply r = RawExchange(service.Port(), request, 90000);
        std::lock_guard<std::mutex> lock(FLock);
        FReplies.push_back(std::move(r));
      });
  }
  ~TRequests() { Join(); }
  const std::vector<HttpReply>& Join() {
    for (auto& t : FThreads)
      if (t.joinable()) t.join();
    return FReplies;
  }

 private:
  std::mutex FLock;
  std::vector<std::thread> FThreads;
  std::vector<HttpReply> FReplies;
};

// The time a GET takes, with its answer.
std::chrono::milliseconds Timed(const VessynProcess& service, const std::string& target, int* status) {
  const auto start = steady_clock::now();
  HttpReply r = service.Get(target);
  *status = r.Status;
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
}

TEST(VessynWaits, StatusAnswersWhileTheSenderHangsAndTheStopIsBounded) {
  TTcpRelay relay(3050);  // forked before the client library starts its threads
  TestDatabase sender({"schema.sql", "replication.sql"}, "e2e-waits-sender");
  ServiceSettings settings = ServiceSettings::For(sender);
  settings.Dsn = "127.0.0.1/" + std::to_string(relay.Port()) + ":" + sender.Dsn().substr(sender.Dsn().find(':') + 1);
  // A history that takes a while to read.
  {
    fb::TFbAttachment att = sender.Connect();
    fb::TFbTransaction tr = att.StartTransaction();
    att.ExecuteImmediate(tr, "INSERT INTO R_TOVAR (ID, NAME) VALUES (1, 'Item')");
    att.ExecuteImmediate(tr,
                         "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 100000) DO BEGIN "
                         "INSERT INTO M_TOVAR (ID, TOVAR_ID, DATE_OP, AMOUNT, DOC_ID) VALUES (:I + 1, 1, '2024-01-01', "
                         "1, :I); I = I + 1; END END");
    tr.Commit();
  }
  VessynProcess service;
  service.Start(settings);
  ASSERT_TRUE(service.WaitForLog("Subscribed to database events.", 30s)) << service.Diagnostics();
  {
    HttpReply r = service.Get("/api/repl/check/1");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(json::parse(r.Body)["sender_length"], "100000");
  }

  relay.Pause();
  const auto hungAt = steady_clock::now();
  {
    TRequests checks(service, "GET", "/api/repl/check/1", 20);
    TRequests setups(service, "POST", "/api/repl/initialize", 4);
    std::this_thread::sleep_for(500ms);
    // The routes that wait on nothing.
    for (int round = 0; round < 5; ++round) {
      for (const char* target : {"/api/repl/status", "/api/status", "/api/list", "/api/repl/receivers"}) {
        int status = 0;
        const auto took = Timed(service, target, &status);
        EXPECT_EQ(status, 200) << target;
        EXPECT_LT(took, 1000ms) << target;
      }
      std::this_thread::sleep_for(1s);
    }
    // Every request is answered 503 with its route's body and why: refused
    // a turn, or the sender hung under it, or gone when its turn came; never
    // a dead database handle.
    auto expectReason = [](const json& body, const std::string& raw) {
      ASSERT_TRUE(body.contains("message") && body["message"].is_string()) << raw;
      const std::string message = body["message"].get<std::string>();
      EXPECT_EQ(message.rfind("The sender database ", 0), 0u) << raw;
      EXPECT_EQ(message.find("handle"), std::string::npos) << raw;
    };
    for (const HttpReply& r : checks.Join()) {
      EXPECT_EQ(r.Status, 503) << r.Body;
      if (r.Status != 503) continue;
      const json body = json::parse(r.Body);
      EXPECT_EQ(body["error"], "Database not available") << r.Body;
      expectReason(body, r.Body);
    }
    for (const HttpReply& r : setups.Join()) {
      // The set-up's own form.
      EXPECT_EQ(r.Status, 503) << r.Body;
      if (r.Status != 503) continue;
      const json body = json::parse(r.Body);
      EXPECT_EQ(body.size(), 2u) << r.Body;
      EXPECT_EQ(body["status"], "error") << r.Body;
      expectReason(body, r.Body);
    }
    // Within the turn's wait (10 s), not a query's limit: a request whose
    // call hangs under it is cut when its wait is over.
    EXPECT_LT(steady_clock::now() - hungAt, 20s);
  }

  // A stop while a check reads the sender's history (its query hung) and
  // others wait for their turn: cut short, not waited for.
  relay.Resume();
  ASSERT_TRUE(WaitUntil([&] { return service.Get("/api/repl/check/1").Status == 200; }, 90s, 500ms))
      << service.Diagnostics();
  TRequests reading(service, "GET", "/api/repl/check/1", 1);
  std::this_thread::sleep_for(700ms);
  relay.Pause();
  TRequests late(service, "GET", "/api/repl/check/1", 6);
  std::this_thread::sleep_for(1s);
  const auto stopAt = steady_clock::now();
  std::optional<ChildExit> exit = service.Stop(SIGTERM, 40s);
  ASSERT_TRUE(exit.has_value()) << service.Diagnostics();
  EXPECT_LT(steady_clock::now() - stopAt, 15s) << service.Diagnostics();
  for (const HttpReply& r : late.Join()) EXPECT_NE(r.Status, 200) << r.Body;
  reading.Join();
  relay.Resume();
}

// A receiver that stops answering in the middle of a batch: both status
// routes show it within the ping interval (5 s by default), before the
// statement limit (60 s) would cut its call; back, the batch goes on.
TEST(VessynWaits, AReceiverHungInTheMiddleOfABatchShowsInBothStatusRoutes) {
  TTcpRelay relay(3050);  // forked before the client library starts its threads
  TestDatabase sender({"schema.sql", "replication.sql"}, "e2e-hung-sender");
  TestDatabase receiver({"schema.sql", "replication.sql"}, "e2e-hung-b");
  auto exec = [](const TestDatabase& db, const std::string& sql) {
    fb::TFbAttachment att = db.Connect();
    fb::TFbTransaction tr = att.StartTransaction();
    att.ExecuteImmediate(tr, sql);
    tr.Commit();
  };
  exec(receiver, "CREATE TABLE T_TARGET (ID INTEGER NOT NULL PRIMARY KEY, QTY INTEGER DEFAULT 0 NOT NULL)");
  exec(receiver, "INSERT INTO T_TARGET (ID, QTY) VALUES (1, 0)");
  const std::string relayed =
      "127.0.0.1/" + std::to_string(relay.Port()) + ":" + receiver.Dsn().substr(receiver.Dsn().find(':') + 1);
  exec(sender, "INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) VALUES ('B', '" + relayed + "', '" +
                   receiver.Env().User + "', '" + receiver.Env().Password + "', 0)");
  const int rows = 5000;
  exec(sender, "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " + std::to_string(rows) +
                   ") DO BEGIN INSERT INTO RPL_LOG (RPL_SQL) VALUES ('UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1'); "
                   "I = I + 1; END END");
  auto qty = [&] { return std::stoll(QueryValue(receiver, "SELECT QTY FROM T_TARGET WHERE ID = 1").value_or("-1")); };
  VessynProcess service;
  service.Start(ServiceSettings::For(sender));
  ASSERT_TRUE(WaitUntil([&] { return qty() >= 100; }, 60s, 20ms)) << service.Diagnostics();
  relay.Pause();
  const auto pausedAt = steady_clock::now();
  ASSERT_LT(qty(), rows) << "the batch had ended before the receiver went silent";
  auto listed = [&] {
    json receivers = json::parse(service.Get("/api/repl/receivers").Body);
    return receivers.empty() ? std::string() : receivers[0]["status"].get<std::string>();
  };
  auto entry = [&] {
    const json status = json::parse(service.Get("/api/status").Body);
    for (const json& w : status["workers"])
      if (w["workerName"].get<std::string>().rfind("Executor-", 0) == 0) return w;
    return json::object();
  };
  ASSERT_TRUE(WaitUntil([&] { return listed() != "connected"; }, 30s, 100ms));
  const double listedAfter = std::chrono::duration<double>(steady_clock::now() - pausedAt).count();
  ASSERT_TRUE(WaitUntil([&] { return entry().value("status", "") == "Warning"; }, 30s, 100ms))
      << service.Get("/api/status").Body;
  const double shownAfter = std::chrono::duration<double>(steady_clock::now() - pausedAt).count();
  const json hung = entry();
  std::printf("receiver hung mid-batch: /api/repl/receivers %s after %.1f s, /api/status %s \"%s\" after %.1f s\n",
              listed().c_str(), listedAfter, hung["status"].get<std::string>().c_str(),
              hung["statusMessage"].get<std::string>().c_str(), shownAfter);
  // Shown by the hang check (the call unanswered for the ping's deadline,
  // 4 s), long before the statement limit (60 s) could cut it; the margin
  // is for a loaded machine.
  EXPECT_LT(listedAfter, 5.0 + 10.0) << "within the ping interval, give or take the machine's load";
  EXPECT_LT(shownAfter, 5.0 + 10.0);
  EXPECT_EQ(listed(), "disconnected");
  const std::string hungFor = "The receiver database has not answered for ";
  const std::string message = hung["statusMessage"].get<std::string>();
  ASSERT_EQ(message.rfind(hungFor, 0), 0u) << hung.dump();
  EXPECT_GE(std::stoi(message.substr(hungFor.size())), 4) << "not before the deadline";
  HttpReply overall = service.Get("/api/status");
  EXPECT_NE(json::parse(overall.Body)["status"], "OK") << overall.Body;
  relay.Resume();
  ASSERT_TRUE(WaitUntil([&] { return qty() == rows; }, 120s, 100ms)) << service.Diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return listed() == "connected"; }, 30s, 100ms));
  // The counters follow the batch's end.
  json back;
  EXPECT_TRUE(WaitUntil([&] {
    back = json::parse(service.Get("/api/repl/receivers").Body)[0];
    return back["sqlExecuted"] == rows;
  }, 30s, 100ms)) << back.dump();
  EXPECT_EQ(back["execCalls"], 1) << "its call was not cut: the same executor went on";
}

}  // namespace
}  // namespace vesmer::test
