// Writers that commit out of the order of their log ids, against real
// databases: every committed change reaches every receiver once, in id
// order, whatever the order in which held ids end and whenever the engine
// starts or stops.
//
// Each logged statement inserts its change number K into T_APPLIED on the
// receiver, whose trigger numbers the rows as they arrive (POS); on the
// sender the writer's transaction notes K with its log id in T_WRITES. The
// receiver's K in POS order must equal the sender's committed K in log id
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/appcontext.h"
#include "sync/threadsync.h"
#include "tests/support/childprocess.h"
#include "tests/support/testdb.h"
#include "tests/support/testlog.h"

namespace vesmer::sync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test::WaitUntil;

[[maybe_unused]] auto* gLog = test::UseTestLog("applyorder.log");

const char* const kReceiverTable =
    "CREATE TABLE T_APPLIED (LANE INTEGER NOT NULL, K INTEGER NOT NULL, POS INTEGER);"
    "CREATE SEQUENCE GEN_T_APPLIED;"
    "SET TERM ^ ;"
    "CREATE TRIGGER T_APPLIED_BI FOR T_APPLIED BEFORE INSERT AS BEGIN NEW.POS = NEXT VALUE FOR GEN_T_APPLIED; END^"
    "SET TERM ; ^";
const char* const kSenderTable = "CREATE TABLE T_WRITES (LANE INTEGER NOT NULL, K INTEGER NOT NULL, LOG_ID INTEGER);";

std::vector<int64_t> Column(const test::TestDatabase& db, const std::string& sql) {
  fb::TFbAttachment att = db.Connect();
  fb::TFbTransaction tr = att.StartTransaction();
  fb::TFbStatement st = att.Prepare(tr, sql);
  fb::TFbResultSet rs = st.Open(tr);
  std::vector<int64_t> out;
  while (rs.Next()) out.push_back(rs.Row()[0].AsInt64());
  tr.Commit();
  return out;
}

// A receiving database: the changes of a lane in the order they arrived.
struct TReceiver {
  explicit TReceiver(const std::string& stem) : Db({"replication.sql"}, stem) { Db.Exec(kReceiverTable); }
  std::vector<int64_t> Arrived(int lane) const {
    return Column(Db, "SELECT K FROM T_APPLIED WHERE LANE = " + std::to_string(lane) + " ORDER BY POS");
  }
  test::TestDatabase Db;
};

// A sending database with its writers' own attachments.
class TSender {
 public:
  TSender(const std::string& stem, int lane) : Db({"replication.sql"}, stem), FLane(lane) { Db.Exec(kSenderTable); }

  void Register(const std::string& alias, const test::TestDatabase& receiver) {
    const auto& env = Db.Env();
    Db.Exec("INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) VALUES ('" + alias + "', '" +
            receiver.Dsn() + "', '" + env.User + "', '" + env.Password + "', 0);");
  }
  TSyncSettings Settings() const {
    TSyncSettings s;
    s.Dsn = Db.Dsn();
    s.User = Db.Env().User;
    s.Password = Db.Env().Password;
    s.RetryInterval = 1;
    s.AttemptPauseMs = 200;
    s.StatementTimeout = 30;
    return s;
  }
  // Logs change `k` in the writer's transaction as the logging triggers do:
  // the log row, its note, and the event (delivered at the commit).
  int32_t Write(fb::TFbAttachment& att, fb::TFbTransaction& tr, int k) {
    fb::TFbStatement log = att.Prepare(tr, "INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL) RETURNING ID");
    log.Set("SQL", "INSERT INTO T_APPLIED (LANE, K) VALUES (" + std::to_string(FLane) + ", " + std::to_string(k) + ")");
    const auto id = static_cast<int32_t>(log.ExecuteReturning(tr)[0].AsInt64());
    fb::TFbStatement note = att.Prepare(tr, "INSERT INTO T_WRITES (LANE, K, LOG_ID) VALUES (:L, :K, :ID)");
    note.Set("L", FLane);
    note.Set("K", k);
    note.Set("ID", id);
    note.Execute(tr);
    att.ExecuteImmediate(tr, "EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
    return id;
  }
  // The committed changes in log id order.
  std::vector<int64_t> Committed() const {
    return Column(Db, "SELECT K FROM T_WRITES WHERE LANE = " + std::to_string(FLane) + " ORDER BY LOG_ID");
  }

  test::TestDatabase Db;

 private:
  int FLane;
};

// What arrived, against what was committed: each once, in id order.
void ExpectEveryChangeOnceInOrder(const std::vector<int64_t>& committed, const std::vector<int64_t>& arrived,
                                  const std::string& what) {
  EXPECT_EQ(arrived, committed) << what;
  if (arrived == committed) return;
  std::vector<int64_t> a = arrived, c = committed;
  std::sort(a.begin(), a.end());
  std::sort(c.begin(), c.end());
  std::vector<int64_t> missing, extra;
  std::set_difference(c.begin(), c.end(), a.begin(), a.end(), std::back_inserter(missing));
  std::set_difference(a.begin(), a.end(), c.begin(), c.end(), std::back_inserter(extra));
  auto list = [](const std::vector<int64_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < 50; ++i) s += " " + std::to_string(v[i]);
    return s;
  };
  ADD_FAILURE() << what << ": " << committed.size() << " committed, " << arrived.size() << " arrived; missing:"
                << list(missing) << "; not committed or twice:" << list(extra);
}

// The six writers: a, c1, x, c2, y, c3 take their ids in that order while
// the engine is stopped; a, x and y stay open, the c's commit. The engine
// starts, and a, x and y end one after another (commit or rollback) 3 s
// apart, so the engine sees each state and has time to pass what it should
// not. One lane per order of ending;
// across the lanes every held writer commits and rolls back, first, second
// and last. The lanes run at once, each with its own sender and engine, on
// two receivers they share.
struct TEnding {
  std::array<int, 3> Order;     // indexes into {a, x, y}
  std::array<bool, 3> Commits;  // by index into {a, x, y}
};

TEST(ApplyOrder, SixWritersOnRealDatabasesForEveryOrderInWhichTheHeldIdsEnd) {
  const std::vector<TEnding> endings = {
      {{0, 1, 2}, {false, true, true}},   // the order first seen: a rolled back, then x, then y committed
      {{0, 1, 2}, {true, false, false}},
      {{0, 2, 1}, {true, true, true}},
      {{1, 0, 2}, {false, true, true}},
      {{1, 2, 0}, {true, false, true}},
      {{2, 0, 1}, {true, false, true}},
      {{2, 1, 0}, {false, true, false}},
      {{2, 1, 0}, {true, true, true}},
  };
  TReceiver a("order-a");
  TReceiver b("order-b");
  std::vector<std::thread> lanes;
  std::mutex reportLock;
  std::vector<std::string> reports;
  for (size_t lane = 0; lane < endings.size(); ++lane) {
    lanes.emplace_back([&, lane] {
      const TEnding& ending = endings[lane];
      const int l = static_cast<int>(lane);
      TSender sender("order-sender", l);
      sender.Register("A", a.Db);
      sender.Register("B", b.Db);
      std::array<fb::TFbAttachment, 3> holders = {sender.Db.Connect(), sender.Db.Connect(), sender.Db.Connect()};
      std::array<fb::TFbTransaction, 3> held;
      fb::TFbAttachment own = sender.Db.Connect();
      int k = 0;
      std::array<int32_t, 3> heldIds{};
      for (int h = 0; h < 3; ++h) {
        held[h] = holders[h].StartTransaction();
        heldIds[h] = sender.Write(holders[h], held[h], ++k);
        fb::TFbTransaction c = own.StartTransaction();
        sender.Write(own, c, ++k);
        c.Commit();
      }
      framework::TSharedAppContext ctx;
      auto worker = std::make_unique<TDBWorkerThread>(&ctx, sender.Settings());
      worker->Start();
      // Both executors wait behind a, with c1..c3 loaded past it.
      framework::TWorkerStatus entry;
      const bool waiting = WaitUntil([&] {
        int found = 0;
        for (const char* alias : {"A", "B"})
          for (const auto& r : worker->Receivers())
            if (r.Alias == alias && ctx.TryGetWorkerStatus(TReceiverExecutorThread::NameFor(r.Id, alias), entry) &&
                entry.StatusMessage == "Waiting for ID=" + std::to_string(heldIds[0]))
              ++found;
        return found == 2;
      }, seconds(60));
      std::string what = "lane " + std::to_string(lane) + " (ending";
      for (int i = 0; i < 3; ++i) {
        const int h = ending.Order[static_cast<size_t>(i)];
        what += std::string(" ") + "axy"[h] + (ending.Commits[static_cast<size_t>(h)] ? "+" : "-");
      }
      what += ")";
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(milliseconds(3000));
        const auto h = static_cast<size_t>(ending.Order[static_cast<size_t>(i)]);
        if (ending.Commits[h])
          held[h].Commit();
        else
          held[h].Rollback();
      }
      const std::vector<int64_t> committed = sender.Committed();
      const bool arrived = WaitUntil([&] { return a.Arrived(l) == committed && b.Arrived(l) == committed; },
                                     seconds(60), milliseconds(200));
      std::this_thread::sleep_for(milliseconds(500));  // nothing more comes
      worker.reset();
      std::lock_guard<std::mutex> lock(reportLock);
      if (!waiting) reports.push_back(what + ": the executors never waited behind a");
      if (!arrived) reports.push_back(what + ": not every change arrived");
      ExpectEveryChangeOnceInOrder(committed, a.Arrived(l), what + " on A");
      ExpectEveryChangeOnceInOrder(committed, b.Arrived(l), what + " on B");
    });
  }
  for (auto& t : lanes) t.join();
  for (const std::string& r : reports) ADD_FAILURE() << r;
}

// Writers at random for about half a minute: short and long holds, one in
// five rolled back, a bulk writer, one hold of 20 s; the engine stopped and
// started again twice meanwhile. Both receivers then hold every committed
// change once, in id order.
TEST(ApplyOrder, RandomWritersWithHoldsRollbacksAndRestarts) {
  TReceiver a("random-a");
  TReceiver b("random-b");
  TSender sender("random-sender", 0);
  sender.Register("A", a.Db);
  sender.Register("B", b.Db);
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0}, rollbacks{0};
  std::mutex failLock;
  std::string failure;
  auto writer = [&](unsigned seed, bool bulk, int longHoldMs) {
    std::mt19937 rnd(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd); };
    try {
      fb::TFbAttachment att = sender.Db.Connect();
      while (!stop) {
        fb::TFbTransaction tr = att.StartTransaction();
        const int rows = bulk ? pick(100, 400) : pick(1, 3);
        for (int i = 0; i < rows; ++i) sender.Write(att, tr, ++next);
        const int kind = pick(0, 99);
        int hold = kind < 50 ? pick(0, 50) : (kind < 80 ? pick(300, 3000) : pick(3000, 10000));
        if (longHoldMs > 0) hold = longHoldMs;
        if (bulk) hold = pick(0, 500);
        for (int waited = 0; waited < hold && !stop; waited += 50) std::this_thread::sleep_for(milliseconds(50));
        if (pick(0, 99) < 20) {
          tr.Rollback();
          ++rollbacks;
        } else {
          tr.Commit();
          ++commits;
        }
        std::this_thread::sleep_for(milliseconds(bulk ? pick(1000, 3000) : pick(0, 200)));
        if (longHoldMs > 0) longHoldMs = 0;
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(failLock);
      failure += std::string(e.what()) + "\n";
    }
  };
  framework::TSharedAppContext ctx;
  auto worker = std::make_unique<TDBWorkerThread>(&ctx, sender.Settings());
  worker->Start();
  std::vector<std::thread> writers;
  for (unsigned w = 0; w < 8; ++w) writers.emplace_back(writer, 100 + w, false, 0);
  writers.emplace_back(writer, 200, true, 0);
  writers.emplace_back(writer, 300, false, 20000);
  const auto start = steady_clock::now();
  // Stopped and started again twice while the writers go on.
  for (int restart = 0; restart < 2; ++restart) {
    std::this_thread::sleep_for(seconds(8));
    worker.reset();
    std::this_thread::sleep_for(milliseconds(1500));
    worker = std::make_unique<TDBWorkerThread>(&ctx, sender.Settings());
    worker->Start();
  }
  std::this_thread::sleep_for(seconds(30) - (steady_clock::now() - start));
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_TRUE(failure.empty()) << failure;
  const std::vector<int64_t> committed = sender.Committed();
  const bool arrived = WaitUntil([&] { return a.Arrived(0).size() >= committed.size() &&
                                              b.Arrived(0).size() >= committed.size(); },
                                 seconds(120), milliseconds(250));
  std::this_thread::sleep_for(milliseconds(1500));  // nothing more comes
  worker.reset();
  std::printf("%d transactions committed (%zu changes), %d rolled back\n", commits.load(), committed.size(),
              rollbacks.load());
  EXPECT_TRUE(arrived) << "not every change arrived within two minutes";
  EXPECT_GT(committed.size(), 500u);
  EXPECT_GT(rollbacks.load(), 10);
  ExpectEveryChangeOnceInOrder(committed, a.Arrived(0), "A");
  ExpectEveryChangeOnceInOrder(committed, b.Arrived(0), "B");
}

}  // namespace
}  // namespace vesmer::sync
