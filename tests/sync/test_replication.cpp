// The replication engine against a real server: one sending database, two
// receiving ones, the engine in this process. Replayed statements are
// relative (QTY = QTY + 1), so a statement applied twice or passed over shows
// in the receiver's QTY.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fb/fbscript.h"
#include "framework/logger.h"
#include "sync/threadsync.h"
#include "tests/support/tcprelay.h"
#include "tests/support/tempdir.h"
#include "tests/support/childprocess.h"
#include "tests/support/testdb.h"
#include "tests/support/testlog.h"

namespace vesmer::sync {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

[[maybe_unused]] auto* gLog = test::UseTestLog("replication.log");

// Where the running test's lines begin: run whole, the program's tests share
// one log.
size_t gLogStart = 0;
class TLogMark : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { gLogStart = test::TestLogText().size(); }
};
[[maybe_unused]] const bool gLogMarked = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new TLogMark);
  return true;
}();

// The running test's lines of the log.
std::string LogText() {
  std::string text = test::TestLogText();
  return text.size() >= gLogStart ? text.substr(gLogStart) : text;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

using test::WaitUntil;

// Until the worker has subscribed to the event for the given time.
bool WaitListening(size_t times = 1) {
  return WaitUntil([times] { return CountOf(LogText(), "Subscribed to database events.") >= times; }, seconds(15));
}

const char* const kKillOthers =
    "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0";

const char* const kTargetTable =
    "CREATE TABLE T_TARGET (ID INTEGER NOT NULL PRIMARY KEY, QTY INTEGER DEFAULT 0 NOT NULL, NAME VARCHAR(100));"
    "INSERT INTO T_TARGET (ID, QTY) VALUES (1, 0);";

// One database of the rig with an attachment of the test's own.
struct TRigDb {
  explicit TRigDb(const std::string& stem) : Db({"schema.sql", "replication.sql"}, stem), Att(Db.Connect()) {}

  int64_t Scalar(const std::string& sql) {
    fb::TFbTransaction tr = Att.StartTransaction();
    fb::TFbRow row = Att.Prepare(tr, sql).ExecuteReturning(tr);
    int64_t v = row[0].IsNull() ? -1 : row[0].AsInt64();
    tr.Commit();
    return v;
  }
  std::string Text(const std::string& sql) {
    fb::TFbTransaction tr = Att.StartTransaction();
    fb::TFbRow row = Att.Prepare(tr, sql).ExecuteReturning(tr);
    std::string v = row[0].AsText();
    tr.Commit();
    return v;
  }
  int64_t Qty() { return Scalar("SELECT QTY FROM T_TARGET WHERE ID = 1"); }
  // One statement on the test's own attachment, committed.
  void Run(const std::string& sql) {
    fb::TFbTransaction tr = Att.StartTransaction();
    Att.ExecuteImmediate(tr, sql);
    tr.Commit();
  }

  test::TestDatabase Db;
  fb::TFbAttachment Att;
};

// A sender and two receivers, A and B, with the table the log changes.
class ReplicationTest : public testing::Test {
 protected:
  ReplicationTest() : Sender("sync-sender"), A("sync-a"), B("sync-b") {
    A.Db.Exec(kTargetTable);
    B.Db.Exec(kTargetTable);
  }

  // Registers a receiver; returns its id.
  int32_t AddReceiver(const std::string& alias, const std::string& dbName, std::optional<int32_t> lastId = 0) {
    fb::TFbTransaction tr = Sender.Att.StartTransaction();
    fb::TFbStatement st = Sender.Att.Prepare(
        tr, "INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) "
            "VALUES (:A, :N, :U, :P, :L) RETURNING ID");
    st.Set("A", alias);
    st.Set("N", dbName);
    st.Set("U", Sender.Db.Env().User);
    st.Set("P", Sender.Db.Env().Password);
    st.Set("L", lastId ? fb::TFbValue(*lastId) : fb::TFbValue(0));
    auto id = static_cast<int32_t>(st.ExecuteReturning(tr)[0].AsInt64());
    if (!lastId) {
      // The insert trigger fills a missing position; a NULL one comes from an update.
      fb::TFbStatement clear = Sender.Att.Prepare(tr, "UPDATE RPL_DATABASES SET LAST_ID = NULL WHERE ID = :ID");
      clear.Set("ID", id);
      clear.Execute(tr);
    }
    tr.Commit();
    return id;
  }
  void AddBoth() {
    IdA = AddReceiver("A", A.Db.Dsn());
    IdB = AddReceiver("B", B.Db.Dsn());
  }

  // Logs a statement as the logging triggers do (with the event, unless not
  // asked for); returns its id.
  int32_t Log(const std::string& sql, bool event = true) {
    fb::TFbTransaction tr = Sender.Att.StartTransaction();
    int32_t id = Log(tr, sql, event);
    tr.Commit();
    return id;
  }
  int32_t Log(fb::TFbTransaction& tr, const std::string& sql, bool event = true) {
    fb::TFbStatement st = Sender.Att.Prepare(tr, "INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL) RETURNING ID");
    st.Set("SQL", sql);
    auto id = static_cast<int32_t>(st.ExecuteReturning(tr)[0].AsInt64());
    if (event) Sender.Att.ExecuteImmediate(tr, "EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
    return id;
  }
  void LogIncrements(int count, bool event = true) {
    fb::TFbTransaction tr = Sender.Att.StartTransaction();
    for (int i = 0; i < count; ++i) Log(tr, "UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1", event && i == 0);
    tr.Commit();
  }

  int64_t LastId(int32_t receiver) {
    return Sender.Scalar("SELECT LAST_ID FROM RPL_DATABASES WHERE ID = " + std::to_string(receiver));
  }
  int64_t LogRows() { return Sender.Scalar("SELECT COUNT(*) FROM RPL_LOG"); }

  TSyncSettings Settings() {
    TSyncSettings s;
    s.Dsn = Sender.Db.Dsn();
    s.User = Sender.Db.Env().User;
    s.Password = Sender.Db.Env().Password;
    s.RetryInterval = 1;
    s.PingInterval = 5;  // pings cut after 4 s: none cut on a loaded machine
    s.IdleTimeout = 60;
    s.AttemptPauseMs = 200;
    s.StatementTimeout = 15;
    return s;
  }
  std::unique_ptr<TDBWorkerThread> StartEngine(const TSyncSettings& settings) {
    auto worker = std::make_unique<TDBWorkerThread>(&Ctx, settings);
    worker->Start();
    return worker;
  }

  json ReceiverJSON(TDBWorkerThread& worker, int32_t id) {
    for (const auto& r : json::parse(worker.GetReceiversJSON()))
      if (r["id"] == id) return r;
    return json();
  }
  framework::TWorkerStatus Entry(const std::string& name) {
    framework::TWorkerStatus e;
    e.StatusMessage = "(absent)";
    Ctx.TryGetWorkerStatus(name, e);
    return e;
  }
  static std::string ExecutorName(int32_t id, const std::string& alias) {
    return "Executor-" + std::to_string(id) + " (" + alias + ")";
  }

  TRigDb Sender;
  TRigDb A;
  TRigDb B;
  int32_t IdA = 0;
  int32_t IdB = 0;
  framework::TSharedAppContext Ctx;
};

TEST_F(ReplicationTest, PendingRowsAtStartThenAlertsWakeTheIdleExecutors) {
  AddBoth();
  B.Db.Exec("DROP TABLE RPL_APPLIED;");  // an older receiver: the engine makes it
  LogIncrements(3, false);
  auto worker = StartEngine(Settings());
  ASSERT_TRUE(WaitUntil([&] { return A.Qty() == 3 && B.Qty() == 3; }, seconds(20))) << LogText();
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == 3 && LastId(IdB) == 3 && LogRows() == 0; }, seconds(10)))
      << "progress recorded and the log purged\n" << LogText();
  EXPECT_NE(LogText().find("Receiver A has pending RPL_LOG records. Starting executor."), std::string::npos);
  EXPECT_NE(LogText().find("Receiver B: table RPL_APPLIED created."), std::string::npos);
  EXPECT_EQ(B.Scalar("SELECT LAST_ID FROM RPL_APPLIED"), 3);
  // The counters follow the progress record.
  EXPECT_TRUE(WaitUntil([&] { return ReceiverJSON(*worker, IdA)["sqlExecuted"] == 3; }, seconds(5)));
  json a = ReceiverJSON(*worker, IdA);
  EXPECT_EQ(a["lastID"], 3);
  EXPECT_EQ(a["execCalls"], 1);
  EXPECT_EQ(a["sqlExecuted"], 3);
  EXPECT_EQ(a["status"], "connected");
  EXPECT_FALSE(a.contains("lastError"));
  EXPECT_EQ(a["dbName"], A.Db.Dsn());
  EXPECT_EQ(worker->GetReceiversJSON().find(Sender.Db.Env().Password), std::string::npos);
  EXPECT_EQ(json::parse(worker->GetStatusJSON())["status"], "connected");
  const int64_t eventsBefore = Entry(TDBWorkerThread::kWorkerName).TotalEvents;

  {
    // The worker blocks on the sender lock at its next ping; three alerts
    // arrive meanwhile and are served by one pass.
    auto hold = worker->LockSender();
    std::this_thread::sleep_for(milliseconds(2500));
    LogIncrements(1, false);
    worker->HandleEventAlert("replicate", 1);
    worker->HandleEventAlert("replicate", 2);
    worker->HandleEventAlert("replicate", 1);
  }
  ASSERT_TRUE(WaitUntil([&] { return A.Qty() == 4 && B.Qty() == 4; }, seconds(10))) << LogText();
  EXPECT_EQ(CountOf(LogText(), "Processing 3 DB Event(s)..."), 1u) << LogText();
  EXPECT_EQ(Entry(TDBWorkerThread::kWorkerName).TotalEvents, eventsBefore + 4);
  EXPECT_EQ(ReceiverJSON(*worker, IdA)["execCalls"], 1) << "the idle executor was woken, no second one started";
  EXPECT_EQ(ReceiverJSON(*worker, IdB)["execCalls"], 1);

  // A real alert from a committed change.
  LogIncrements(2);
  ASSERT_TRUE(WaitUntil([&] { return A.Qty() == 6 && B.Qty() == 6; }, seconds(10))) << LogText();
  EXPECT_EQ(ReceiverJSON(*worker, IdA)["execCalls"], 1);
  worker.reset();
  EXPECT_EQ(LogText().find(Sender.Db.Env().Password), std::string::npos) << "no password in the log";
}

TEST_F(ReplicationTest, AFailedStatementKeepsWhatWentBeforeAndTheNextExecutorResumesThere) {
  AddBoth();
  auto worker = StartEngine(Settings());
  ASSERT_TRUE(WaitListening());
  fb::TFbTransaction tr = Sender.Att.StartTransaction();
  Log(tr, "UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1", false);
  const int32_t second = Log(tr, "UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1", false);
  // Only B has the table; the literal is a secret that must not reach the log.
  const int32_t third = Log(tr, "INSERT INTO T_ONLY_B (ID, NOTE) VALUES (1, 'pin 8841 : it''s secret')", false);
  Log(tr, "UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1", false);
  Log(tr, "UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1", true);
  B.Db.Exec("CREATE TABLE T_ONLY_B (ID INTEGER, NOTE VARCHAR(60));");
  tr.Commit();

  ASSERT_TRUE(WaitUntil([&] { return B.Qty() == 4; }, seconds(10))) << LogText();
  const std::string name = ExecutorName(IdA, "A");
  // One snapshot of the entry: the pending-work check starts the next try
  // every second, and its executor writes the entry anew. The details follow
  // the status a moment later.
  framework::TWorkerStatus e;
  ASSERT_TRUE(WaitUntil([&] {
    e = Entry(name);
    return e.Status == framework::stError && !e.Details.empty();
  }, seconds(10))) << LogText();
  EXPECT_EQ(A.Qty(), 2) << "the statements before the failing one stay applied";
  EXPECT_EQ(LastId(IdA), second);
  const std::string failedAt = "Failed at ID=" + std::to_string(third) + ": ";
  EXPECT_EQ(e.StatusMessage.rfind(failedAt, 0), 0u) << e.StatusMessage;
  EXPECT_EQ(e.Details, "{\"sqlExecuted\":2}");
  const std::string lastError = ReceiverJSON(*worker, IdA).value("lastError", "");
  EXPECT_EQ(lastError.rfind("ID=" + std::to_string(third) + ": ", 0), 0u) << lastError;
  // Held there: "error" until the statement goes through.
  EXPECT_EQ(ReceiverJSON(*worker, IdA)["status"], "error");
  ASSERT_TRUE(WaitUntil([&] { return ReceiverJSON(*worker, IdA)["execCalls"] >= 2; }, seconds(30)))
      << "the pending-work check tries again";
  EXPECT_EQ(ReceiverJSON(*worker, IdA)["status"], "error");
  EXPECT_EQ(ReceiverJSON(*worker, IdA).value("lastError", "").rfind("ID=" + std::to_string(third) + ": ", 0), 0u);
  EXPECT_TRUE(WaitUntil([&] { return Entry(name).Status == framework::stError; }, seconds(30)))
      << "the failed executor's entry outlives it";
  const std::string log = LogText();
  EXPECT_NE(log.find("Failed statement ID=" + std::to_string(third) + " for receiver A: "), std::string::npos);
  EXPECT_NE(log.find("Failing SQL: INSERT INTO T_ONLY_B (ID, NOTE) VALUES (1, '?')"), std::string::npos) << log;
  EXPECT_NE(log.find("Batch for receiver A stopped: 2 executed, failed at ID=" + std::to_string(third) + "."),
            std::string::npos);
  EXPECT_EQ(log.find("8841"), std::string::npos) << "no literal of a failed statement in the log";
  EXPECT_EQ(log.find("secret"), std::string::npos);

  // Mended receiver: the next executor starts with the failed statement.
  A.Db.Exec("CREATE TABLE T_ONLY_B (ID INTEGER, NOTE VARCHAR(60));");
  worker->HandleEventAlert("replicate", 1);
  ASSERT_TRUE(WaitUntil([&] { return A.Qty() == 4; }, seconds(10))) << LogText();
  EXPECT_EQ(A.Scalar("SELECT COUNT(*) FROM T_ONLY_B"), 1);
  EXPECT_TRUE(WaitUntil([&] { return ReceiverJSON(*worker, IdA)["status"] == "connected"; }, seconds(10)));
  EXPECT_FALSE(ReceiverJSON(*worker, IdA).contains("lastError")) << "cleared once applied";
  EXPECT_EQ(Entry(name).Status, framework::stOK);
}

// The statement's bytes and the server's message are WIN1251 (the
// connection's character set): the failure lines, the receiver's last error
// and its registry entry show them as UTF-8, Cyrillic readable.
TEST_F(ReplicationTest, AFailingStatementsLinesShowItsCyrillicAsUtf8) {
  AddBoth();
  B.Db.Exec("CREATE TABLE \"ТОВАР\" (ID INTEGER NOT NULL PRIMARY KEY, \"НАЗВА\" VARCHAR(20));");
  auto worker = StartEngine(Settings());
  ASSERT_TRUE(WaitListening());
  const int32_t id = Log("INSERT INTO \"ТОВАР\" (ID, \"НАЗВА\") VALUES (1, 'Склад №7')");
  ASSERT_TRUE(WaitUntil([&] { return B.Scalar("SELECT COUNT(*) FROM \"ТОВАР\"") == 1; }, seconds(20))) << LogText();
  ASSERT_TRUE(WaitUntil([&] { return ReceiverJSON(*worker, IdA).contains("lastError"); }, seconds(20))) << LogText();
  const std::string lastError = ReceiverJSON(*worker, IdA)["lastError"];
  EXPECT_EQ(lastError.rfind("ID=" + std::to_string(id) + ": ", 0), 0u) << lastError;
  EXPECT_NE(lastError.find("ТОВАР"), std::string::npos) << lastError;
  EXPECT_NE(Entry(ExecutorName(IdA, "A")).StatusMessage.find("ТОВАР"), std::string::npos);
  const std::string log = LogText();
  const std::string failed = "Failed statement ID=" + std::to_string(id) + " for receiver A: ";
  const size_t at = log.find(failed);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("Table unknown"), std::string::npos) << line;
  EXPECT_NE(line.find("ТОВАР"), std::string::npos) << line;
  EXPECT_EQ(line.find("\\x"), std::string::npos) << "no byte escaped: " << line;
  EXPECT_NE(log.find("Failing SQL: INSERT INTO \"ТОВАР\" (ID, \"НАЗВА\") VALUES (1, '?')"), std::string::npos) << log;
  EXPECT_EQ(log.find("Склад"), std::string::npos) << "no literal of a failed statement in the log";
}

// A load of a thousand statements goes in one transaction; one that fails in
// the middle sends the load back one statement at a time, which stops at
// exactly that statement with everything before it applied once.
TEST_F(ReplicationTest, AFailingStatementInTheMiddleOfAThousandStopsExactlyThere) {
  AddBoth();
  B.Db.Exec("CREATE TABLE T_ONLY_B (ID INTEGER, NOTE VARCHAR(60));");
  fb::TFbTransaction tr = Sender.Att.StartTransaction();
  std::vector<int32_t> ids;
  for (int i = 1; i <= 1000; ++i)
    ids.push_back(Log(tr, i == 500 ? "INSERT INTO T_ONLY_B (ID, NOTE) VALUES (1, 'x')"
                                   : "UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1",
                      false));
  tr.Commit();
  const int32_t failing = ids[499];
  auto worker = StartEngine(Settings());
  ASSERT_TRUE(WaitUntil([&] { return B.Qty() == 999 && LastId(IdB) == ids.back(); }, seconds(30))) << LogText();
  const std::string name = ExecutorName(IdA, "A");
  framework::TWorkerStatus e;  // one snapshot, as above
  ASSERT_TRUE(WaitUntil([&] {
    e = Entry(name);
    return e.Status == framework::stError && !e.Details.empty();
  }, seconds(30))) << LogText();
  EXPECT_EQ(A.Qty(), 499) << "every statement before the failing one, once";
  EXPECT_EQ(LastId(IdA), ids[498]);
  EXPECT_EQ(A.Scalar("SELECT LAST_ID FROM RPL_APPLIED"), ids[498]);
  EXPECT_EQ(e.StatusMessage.rfind("Failed at ID=" + std::to_string(failing) + ": ", 0), 0u) << e.StatusMessage;
  EXPECT_EQ(e.Details, "{\"sqlExecuted\":499}");
  const std::string log = LogText();
  EXPECT_NE(log.find("Processing 1000 items from the queue for receiver A."), std::string::npos);
  // Once per try (the pending-work check tries again every second), each
  // try stopping at the same statement.
  const size_t tries = CountOf(log, "Failed statement ID=" + std::to_string(failing) + " for receiver A: ");
  EXPECT_GE(tries, 1u) << log;
  EXPECT_EQ(CountOf(log, "Batch for receiver A stopped: "), tries) << log;
  EXPECT_NE(log.find("Failing SQL: INSERT INTO T_ONLY_B (ID, NOTE) VALUES (1, '?')"), std::string::npos);
  EXPECT_NE(log.find("Batch for receiver A stopped: 499 executed, failed at ID=" + std::to_string(failing) + "."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Batch execution for receiver B completed: 1000 statements."), std::string::npos) << log;
  // Held there: the next executor begins with the same statement and fails again.
  worker->HandleEventAlert("replicate", 1);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(LogText(), "Failed statement ID=" + std::to_string(failing)) >= 2; },
                        seconds(30)))
      << LogText();
  EXPECT_EQ(A.Qty(), 499);
  A.Db.Exec("CREATE TABLE T_ONLY_B (ID INTEGER, NOTE VARCHAR(60));");
  worker->HandleEventAlert("replicate", 1);
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == ids.back(); }, seconds(30))) << LogText();
  EXPECT_EQ(A.Qty(), 999);
  EXPECT_EQ(A.Scalar("SELECT COUNT(*) FROM T_ONLY_B"), 1);
}

// rpl_databases is read again every retry interval: a receiver added while
// the engine runs gets the log, one removed leaves the list and its executor ends.
TEST_F(ReplicationTest, ReceiversAddedAndRemovedWhileRunningAreTakenUp) {
  IdA = AddReceiver("A", A.Db.Dsn());
  auto worker = StartEngine(Settings());
  LogIncrements(2);
  ASSERT_TRUE(WaitUntil([&] { return A.Qty() == 2; }, seconds(30))) << LogText();
  // Registered at the end of the log; a change without an alert: the
  // reading of the list finds it behind.
  IdB = AddReceiver("B", B.Db.Dsn(), static_cast<int32_t>(Sender.Scalar("SELECT MAX(ID) FROM RPL_LOG")));
  LogIncrements(1, false);
  ASSERT_TRUE(WaitUntil([&] { return B.Qty() == 1 && A.Qty() == 3; }, seconds(30))) << LogText();
  EXPECT_EQ(json::parse(worker->GetReceiversJSON()).size(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return ReceiverJSON(*worker, IdA)["sqlExecuted"] == 3; }, seconds(10)))
      << "the counters of a receiver that stays are kept";
  const std::string nameA = ExecutorName(IdA, "A");
  ASSERT_TRUE(WaitUntil([&] { return Entry(nameA).StatusMessage != "(absent)"; }, seconds(10)));
  Sender.Run("DELETE FROM RPL_DATABASES WHERE ID = " + std::to_string(IdA));
  ASSERT_TRUE(WaitUntil([&] { return json::parse(worker->GetReceiversJSON()).size() == 1; }, seconds(30)));
  EXPECT_EQ(ReceiverJSON(*worker, IdB)["id"], IdB);
  EXPECT_TRUE(WaitUntil([&] { return Entry(nameA).StatusMessage == "(absent)"; }, seconds(30)))
      << "the removed receiver's executor ended: " << Entry(nameA).StatusMessage;
  EXPECT_NE(LogText().find("Receiver A was removed from RPL_DATABASES; its executor ends."), std::string::npos);
  LogIncrements(1);
  ASSERT_TRUE(WaitUntil([&] { return B.Qty() == 2; }, seconds(30))) << LogText();
  EXPECT_EQ(A.Qty(), 3);
}

// Stops the engine while A applies, then runs it again; and the record of
// progress on the sender fails for a while.
TEST_F(ReplicationTest, ExactlyOnceAcrossAStopMidBatchAndLostProgressRecords) {
  IdA = AddReceiver("A", A.Db.Dsn());
  Sender.Db.Exec(
      "CREATE TABLE T_FAIL (ON_ INTEGER);"
      "INSERT INTO T_FAIL VALUES (0);"
      "CREATE EXCEPTION E_NO_PROGRESS 'progress refused';"
      "SET TERM ^ ;"
      "CREATE TRIGGER RPL_DATABASES_NO_PROGRESS FOR RPL_DATABASES BEFORE UPDATE AS "
      "BEGIN IF ((SELECT ON_ FROM T_FAIL) = 1) THEN EXCEPTION E_NO_PROGRESS; END^"
      "SET TERM ; ^");
  const int rows = 600;
  LogIncrements(rows, false);
  TSyncSettings s = Settings();
  s.LoadLimit = 100;
  {
    auto worker = StartEngine(s);
    ASSERT_TRUE(WaitUntil([&] { return A.Qty() >= 150; }, seconds(30))) << LogText();
  }
  const int64_t afterStop = A.Qty();
  EXPECT_LT(afterStop, rows) << "stopped mid-way";
  EXPECT_EQ(afterStop, A.Scalar("SELECT LAST_ID FROM RPL_APPLIED"));

  Sender.Db.Exec("UPDATE T_FAIL SET ON_ = 1;");
  {
    auto worker = StartEngine(s);
    ASSERT_TRUE(WaitUntil([&] { return A.Qty() >= afterStop + 200; }, seconds(30))) << LogText();
  }
  EXPECT_NE(LogText().find("Failed to update sender state for receiver A: "), std::string::npos);
  const int64_t recorded = LastId(IdA);
  EXPECT_LT(recorded, A.Qty()) << "the sender's record stayed behind";

  Sender.Db.Exec("UPDATE T_FAIL SET ON_ = 0;");
  auto worker = StartEngine(s);
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == rows; }, seconds(30))) << LogText();
  EXPECT_EQ(A.Qty(), rows) << "every statement once";
  EXPECT_NE(LogText().find("Receiver A has applied up to ID="), std::string::npos);
}

TEST_F(ReplicationTest, ExactlyOnceWhenTheReceiverAttachmentIsCutMidBatch) {
  IdA = AddReceiver("A", A.Db.Dsn());
  const int rows = 1500;
  LogIncrements(rows, false);
  auto worker = StartEngine(Settings());
  ASSERT_TRUE(WaitUntil([&] { return A.Qty() >= 100; }, seconds(30))) << LogText();
  // Every attachment but the test's own is the engine's.
  A.Run(kKillOthers);
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == rows; }, seconds(60))) << LogText();
  EXPECT_EQ(A.Qty(), rows) << LogText();
  EXPECT_GE(ReceiverJSON(*worker, IdA)["execCalls"].get<int>(), 2) << "a new executor finished the work";
}

// A applied 1 to 3, but the sender never heard of it (a crash between the
// two): the same sending database, by its creation time kept beside the
// position, or with no time kept (a receiver from before it was kept).
class ReplicationAheadTest : public ReplicationTest, public testing::WithParamInterface<bool> {};

TEST_P(ReplicationAheadTest, AReceiverAheadOfItsRecordedPositionSkipsWhatItHas) {
  const bool timeKept = GetParam();
  IdA = AddReceiver("A", A.Db.Dsn());
  LogIncrements(5, false);
  const std::string senderName = Sender.Text("SELECT RDB$GET_CONTEXT('SYSTEM', 'DB_NAME') FROM RDB$DATABASE");
  const std::string created = Sender.Text("SELECT CAST(MON$CREATION_DATE AS VARCHAR(40)) FROM MON$DATABASE");
  A.Db.Exec("UPDATE T_TARGET SET QTY = 3;");
  fb::TFbTransaction tr = A.Att.StartTransaction();
  fb::TFbStatement st =
      A.Att.Prepare(tr, "INSERT INTO RPL_APPLIED (SENDER, LAST_ID, SENDER_CREATED) VALUES (:S, 3, :C)");
  st.Set("S", senderName);
  st.Set("C", timeKept ? fb::TFbValue(created) : fb::TFbValue(nullptr));
  st.Execute(tr);
  tr.Commit();
  TSyncSettings s = Settings();
  s.LoadBytes = 1;  // one statement per load
  auto worker = StartEngine(s);
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == 5; }, seconds(20))) << LogText();
  EXPECT_EQ(A.Qty(), 5);
  // The counters follow the progress record.
  EXPECT_TRUE(WaitUntil([&] { return ReceiverJSON(*worker, IdA)["sqlExecuted"] == 2; }, seconds(5)))
      << ReceiverJSON(*worker, IdA).dump();
  EXPECT_NE(LogText().find("Receiver A has applied up to ID=3 already; continuing from there."), std::string::npos);
  EXPECT_EQ(A.Text("SELECT SENDER_CREATED FROM RPL_APPLIED"), created) << "kept from now on";
}

INSTANTIATE_TEST_SUITE_P(CreationTime, ReplicationAheadTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Kept" : "NotKept"; });

// The sending database is restored from a backup made when A had applied up
// to 3; A went on to 5 meanwhile. The restored sender hands out 4 and 5
// again, for new changes: they are applied, with a warning, not passed over
// as applied before. A restore with gbak changes the sender's creation time
// (kept beside A's position); a file copy put back keeps it, and the rows at
// A's position tell (the sender's row 5 is not the one A applied).
class ReplicationRestoreTest : public ReplicationTest {
 protected:
  // `backup` is taken after 3 changes, `restore` puts it back after 2 more.
  void ExpectTheRestoredSendersRowsApplied(const std::function<void()>& backup, const std::function<void()>& restore) {
    IdA = AddReceiver("A", A.Db.Dsn());
    {
      auto worker = StartEngine(Settings());
      LogIncrements(3);
      ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == 3 && LogRows() == 0; }, seconds(30))) << LogText();
    }
    const std::string created = Sender.Text("SELECT CAST(MON$CREATION_DATE AS VARCHAR(40)) FROM MON$DATABASE");
    Sender.Att.Detach();
    backup();
    if (HasFatalFailure()) return;
    Sender.Att = Sender.Db.Connect();
    {
      auto worker = StartEngine(Settings());
      LogIncrements(2);
      ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == 5; }, seconds(30))) << LogText();
    }
    EXPECT_EQ(A.Qty(), 5);
    Sender.Att.Detach();
    restore();
    if (HasFatalFailure()) return;
    Sender.Att = Sender.Db.Connect();
    ASSERT_EQ(LastId(IdA), 3) << "the sender as it was";
    std::printf("the restored sender's creation time is %s\n",
                Sender.Text("SELECT CAST(MON$CREATION_DATE AS VARCHAR(40)) FROM MON$DATABASE") == created ? "kept"
                                                                                                       : "new");
    auto worker = StartEngine(Settings());
    LogIncrements(3);  // ids 4, 5 and 6 again
    ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == 6; }, seconds(30))) << LogText();
    EXPECT_EQ(A.Qty(), 8) << "the three new changes applied, none passed over";
    EXPECT_EQ(A.Scalar("SELECT LAST_ID FROM RPL_APPLIED"), 6);
    const std::string log = LogText();
    const std::string warning =
        "Receiver A records ID=5 as applied, ahead of the sender's record ID=3 for it; the sending database was "
        "restored or made anew since, so its rows after ID=3 are applied.";
    const size_t at = log.find(warning);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at) - 1).find("WARN"), std::string::npos);
    EXPECT_EQ(log.find("applied already; passed over"), std::string::npos);
    // Shown while the executor waits for more.
    const std::string name = ExecutorName(IdA, "A");
    EXPECT_TRUE(WaitUntil([&] { return Entry(name).Status == framework::stWarning; }, seconds(30)))
        << Entry(name).StatusMessage;
    EXPECT_EQ(Entry(name).StatusMessage, "Sender restored: receiver position ID=5 reset to ID=3");
  }
  // One of the server's tools, run with the test's login.
  void Tool(const std::string& tool, std::vector<std::string> args) {
    const auto& env = Sender.Db.Env();
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const std::string& a : {std::string("-user"), env.User, std::string("-password"), env.Password})
      argv.push_back(a);
    test::ProgramResult r = test::RunProgram("/usr/bin/" + tool, argv, {}, milliseconds(60000));
    ASSERT_EQ(r.Exit.ExitCode, 0) << tool << ": " << r.Out << r.Err;
  }
  std::string SenderPath() const { return Sender.Db.Dsn().substr(Sender.Db.Dsn().find(':') + 1); }
};

TEST_F(ReplicationRestoreTest, ARestoredSenderHandsOutIdsAgainAndTheirRowsAreApplied) {
  test::TempDir dir;
  const std::string backup = dir / "sender.fbk";
  ExpectTheRestoredSendersRowsApplied([&] { Tool("gbak", {"-b", Sender.Db.Dsn(), backup}); },
                                      [&] { Tool("gbak", {"-rep", backup, Sender.Db.Dsn()}); });
}

// The database file copied while it is shut down, and put back later: the
// creation time stays.
TEST_F(ReplicationRestoreTest, ASenderPutBackFromAFileCopyHandsOutIdsAgainAndTheirRowsAreApplied) {
  test::TempDir dir;
  const std::string copy = dir / "sender.fdb";
  auto whileShut = [&](const std::function<void()>& body) {
    Tool("gfix", {"-shut", "full", "-force", "0", Sender.Db.Dsn()});
    if (HasFatalFailure()) return;
    body();
    Tool("gfix", {"-online", Sender.Db.Dsn()});
  };
  // Written into the file in place: it keeps the server's owner and mode.
  auto copyBytes = [](const std::string& from, const std::string& to) {
    const std::string bytes = test::ReadFile(from);
    ASSERT_GT(bytes.size(), 0u) << from;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << to;
  };
  ExpectTheRestoredSendersRowsApplied([&] { whileShut([&] { copyBytes(SenderPath(), copy); }); },
                                      [&] { whileShut([&] { copyBytes(copy, SenderPath()); }); });
}

// An id taken before a higher one and committed after it.
TEST_F(ReplicationTest, AHeldLowerIdIsWaitedForAndAppliedFirst) {
  IdA = AddReceiver("A", A.Db.Dsn());
  TSyncSettings s = Settings();
  EXPECT_EQ(s.HeldWarnAfter, 60) << "a minute unless a test says otherwise";
  s.HeldWarnAfter = 2;
  auto worker = StartEngine(s);
  ASSERT_TRUE(WaitListening());
  // An unrelated transaction stays open throughout.
  fb::TFbAttachment other = Sender.Db.Connect();
  fb::TFbTransaction unrelated = other.StartTransaction();
  other.ExecuteImmediate(unrelated, "INSERT INTO RPL_TABLES (TABLE_NAME) VALUES ('UNRELATED')");

  fb::TFbAttachment writer = Sender.Db.Connect();
  fb::TFbTransaction held = writer.StartTransaction();
  fb::TFbStatement ins = writer.Prepare(held, "INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL) RETURNING ID");
  ins.Set("SQL", "UPDATE T_TARGET SET QTY = 10 WHERE ID = 1");
  const auto low = static_cast<int32_t>(ins.ExecuteReturning(held)[0].AsInt64());
  const int32_t high = Log("UPDATE T_TARGET SET QTY = QTY * 2 WHERE ID = 1");
  ASSERT_GT(high, low);
  const std::string name = ExecutorName(IdA, "A");
  ASSERT_TRUE(WaitUntil([&] { return Entry(name).StatusMessage == "Waiting for ID=" + std::to_string(low); },
                        seconds(10)))
      << Entry(name).StatusMessage;
  EXPECT_EQ(Entry(name).Status, framework::stWarning);
  const std::string warning = "for ID=" + std::to_string(low) + ", which an open transaction on the sender holds.";
  ASSERT_TRUE(WaitUntil([&] { return LogText().find(warning) != std::string::npos; }, seconds(30))) << LogText();
  const std::string log = LogText();
  const size_t at = log.find(warning);
  const size_t line = log.rfind('\n', at) + 1;
  EXPECT_NE(log.substr(line, at - line).find("WARN"), std::string::npos) << log.substr(line, at - line);
  EXPECT_NE(log.substr(line, at - line).find("Receiver A has waited "), std::string::npos);
  EXPECT_EQ(A.Qty(), 0) << "the higher id waits for the lower";
  writer.ExecuteImmediate(held, "EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
  held.Commit();
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == high; }, seconds(10))) << LogText();
  EXPECT_EQ(A.Qty(), 20) << "lower first, then the higher";

  // Rolled back: the higher one goes once the holder has ended.
  fb::TFbTransaction lost = writer.StartTransaction();
  fb::TFbStatement ins2 = writer.Prepare(lost, "INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL) RETURNING ID");
  ins2.Set("SQL", "UPDATE T_TARGET SET QTY = 1000 WHERE ID = 1");
  ins2.ExecuteReturning(lost);
  const int32_t after = Log("UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1");
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(A.Qty(), 20) << "held while the writer may still commit";
  lost.Rollback();
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == after; }, seconds(10))) << LogText();
  EXPECT_EQ(A.Qty(), 21);
  unrelated.Rollback();
}

// The page fetches so far of the attachments to the sender other than the
// given ones (the test's own): the engine's.
int64_t EngineFetches(fb::TFbAttachment& att, const std::vector<int64_t>& own) {
  std::string exclude;
  for (int64_t id : own) exclude += " AND a.MON$ATTACHMENT_ID <> " + std::to_string(id);
  fb::TFbTransaction tr = att.StartTransaction();  // a new snapshot of the MON$ tables
  const int64_t fetches =
      att.Prepare(tr, "SELECT COALESCE(SUM(io.MON$PAGE_FETCHES), 0) FROM MON$ATTACHMENTS a "
                      "JOIN MON$IO_STATS io ON io.MON$STAT_ID = a.MON$STAT_ID "
                      "WHERE a.MON$SYSTEM_FLAG = 0" + exclude)
          .ExecuteReturning(tr)[0]
          .AsInt64();
  tr.Commit();
  return fetches;
}

int64_t AttachmentId(fb::TFbAttachment& att) {
  fb::TFbTransaction tr = att.StartTransaction();
  const int64_t id = att.Prepare(tr, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE").ExecuteReturning(tr)[0].AsInt64();
  tr.Commit();
  return id;
}

// While a writer holds a low id, the executor keeps the ten thousand rows it
// loaded past it and asks only about that id: the sender's page fetches stay
// at the cost of that question, not of reading the load again every second.
TEST_F(ReplicationTest, AnExecutorWaitingBehindAHeldIdKeepsItsLoadAndCostsTheSenderLittle) {
  IdA = AddReceiver("A", A.Db.Dsn());
  auto worker = StartEngine(Settings());
  ASSERT_TRUE(WaitListening());
  fb::TFbAttachment writer = Sender.Db.Connect();
  fb::TFbTransaction held = writer.StartTransaction();
  fb::TFbStatement ins = writer.Prepare(held, "INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL) RETURNING ID");
  ins.Set("SQL", "UPDATE T_TARGET SET QTY = 1000 WHERE ID = 1");
  const auto low = static_cast<int32_t>(ins.ExecuteReturning(held)[0].AsInt64());
  Sender.Run("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 10000) DO BEGIN "
             "INSERT INTO RPL_LOG (RPL_SQL) VALUES ('UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1'); I = I + 1; "
             "END POST_EVENT 'replicate'; END");
  const std::string name = ExecutorName(IdA, "A");
  ASSERT_TRUE(WaitUntil([&] { return Entry(name).StatusMessage == "Waiting for ID=" + std::to_string(low); },
                        seconds(30)))
      << Entry(name).StatusMessage;
  const std::vector<int64_t> own = {AttachmentId(Sender.Att), AttachmentId(writer)};
  std::this_thread::sleep_for(milliseconds(1500));
  const int64_t before = EngineFetches(Sender.Att, own);
  const auto from = steady_clock::now();
  std::this_thread::sleep_for(seconds(5));
  const int64_t after = EngineFetches(Sender.Att, own);
  const double perSecond =
      static_cast<double>(after - before) / std::chrono::duration<double>(steady_clock::now() - from).count();
  std::printf("sender page fetches while an executor waits behind 10000 loaded rows: %.0f/s (target < 2000/s)\n",
              perSecond);
  // Reading the load again every second took some 77,000 a second.
  EXPECT_LT(perSecond, 2000);
  EXPECT_EQ(A.Qty(), 0) << "the rows past the held id wait for it";
  EXPECT_EQ(LastId(IdA), low - 1);

  writer.ExecuteImmediate(held, "EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
  held.Commit();
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == low + 10000; }, seconds(60))) << LogText();
  EXPECT_EQ(A.Qty(), 11000) << "the held statement first, then each of the kept ones once";
  EXPECT_EQ(ReceiverJSON(*worker, IdA)["execCalls"], 1);
}

// A gap of two ids, each held by a writer of its own: the one that commits
// first does not end the wait; once both have ended their rows go first, in
// id order, then the row that waited behind them.
TEST_F(ReplicationTest, AGapHeldByTwoWritersIsAppliedInOrderOnceBothEnd) {
  IdA = AddReceiver("A", A.Db.Dsn());
  auto worker = StartEngine(Settings());
  ASSERT_TRUE(WaitListening());
  fb::TFbAttachment first = Sender.Db.Connect();
  fb::TFbAttachment second = Sender.Db.Connect();
  auto take = [](fb::TFbAttachment& att, fb::TFbTransaction& tr, const std::string& sql) {
    fb::TFbStatement st = att.Prepare(tr, "INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL) RETURNING ID");
    st.Set("SQL", sql);
    return static_cast<int32_t>(st.ExecuteReturning(tr)[0].AsInt64());
  };
  fb::TFbTransaction one = first.StartTransaction();
  fb::TFbTransaction two = second.StartTransaction();
  const int32_t a = take(first, one, "UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1");
  const int32_t b = take(second, two, "UPDATE T_TARGET SET QTY = QTY * 10 WHERE ID = 1");
  const int32_t c = Log("UPDATE T_TARGET SET QTY = QTY + 3 WHERE ID = 1");
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  const std::string name = ExecutorName(IdA, "A");
  ASSERT_TRUE(WaitUntil([&] { return Entry(name).StatusMessage == "Waiting for ID=" + std::to_string(a); },
                        seconds(30)))
      << Entry(name).StatusMessage;
  two.Commit();
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(A.Qty(), 0) << "the first id is still held";
  EXPECT_EQ(Entry(name).StatusMessage, "Waiting for ID=" + std::to_string(a));
  one.Commit();
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == c; }, seconds(30))) << LogText();
  EXPECT_EQ(A.Qty(), 13) << "(0 + 1) * 10 + 3: each once, in id order";
}

// A held gap wider than a load: once its writer commits, its rows are read
// within the load's bounds and the kept rows are read again after them. Each
// statement moves QTY on only from the value the one before it leaves, so
// the end value says every one went once, in id order.
TEST_F(ReplicationTest, AHeldGapWiderThanALoadIsReadWithinTheLoadsBounds) {
  IdA = AddReceiver("A", A.Db.Dsn());
  TSyncSettings s = Settings();
  s.LoadLimit = 100;
  auto worker = StartEngine(s);
  ASSERT_TRUE(WaitListening());
  auto step = [](int k) {
    return "UPDATE T_TARGET SET QTY = " + std::to_string(k) + " WHERE ID = 1 AND QTY = " + std::to_string(k - 1);
  };
  fb::TFbAttachment writer = Sender.Db.Connect();
  fb::TFbTransaction held = writer.StartTransaction();
  fb::TFbStatement ins = writer.Prepare(held, "INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL) RETURNING ID");
  ins.Set("SQL", step(1));
  const auto low = static_cast<int32_t>(ins.ExecuteReturning(held)[0].AsInt64());
  for (int k = 2; k <= 150; ++k) {
    ins.Set("SQL", step(k));
    ins.ExecuteReturning(held);
  }
  fb::TFbTransaction tr = Sender.Att.StartTransaction();
  int32_t last = 0;
  for (int k = 151; k <= 250; ++k) last = Log(tr, step(k), k == 250);
  tr.Commit();
  const std::string name = ExecutorName(IdA, "A");
  ASSERT_TRUE(WaitUntil([&] { return Entry(name).StatusMessage == "Waiting for ID=" + std::to_string(low); },
                        seconds(30)))
      << Entry(name).StatusMessage;
  held.Commit();
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == last; }, seconds(60))) << LogText();
  EXPECT_EQ(A.Qty(), 250);
}

// Ids taken by transactions that rolled back never come: forty of them
// between forty changes cost one look, not a second each (38 s before).
TEST_F(ReplicationTest, FortyRolledBackGapsAmongFortyChangesArePassedTogether) {
  AddBoth();
  auto worker = StartEngine(Settings());
  ASSERT_TRUE(WaitListening());
  fb::TFbAttachment writer = Sender.Db.Connect();
  int32_t last = 0;
  for (int i = 0; i < 40; ++i) {
    fb::TFbTransaction undone = writer.StartTransaction();
    fb::TFbStatement st = writer.Prepare(undone, "INSERT INTO RPL_LOG (RPL_SQL) VALUES (:SQL)");
    st.Set("SQL", "UPDATE T_TARGET SET QTY = QTY + 1000 WHERE ID = 1");
    st.Execute(undone);
    undone.Rollback();
    last = Log("UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1", i == 39);
  }
  const auto start = steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == last && LastId(IdB) == last; }, seconds(30))) << LogText();
  std::printf("forty gaps passed in %.1f s\n",
              std::chrono::duration<double>(steady_clock::now() - start).count());
  EXPECT_EQ(A.Qty(), 40);
  EXPECT_EQ(B.Qty(), 40);
  EXPECT_EQ(LastId(IdA), last);
}

TEST_F(ReplicationTest, LaggingAndUnknownPositionsKeepTheirRowsAndTextArrivesAsWritten) {
  IdA = AddReceiver("A", A.Db.Dsn());
  // B cannot be reached and has no recorded position.
  IdB = AddReceiver("B", Sender.Db.Env().Host + ":/nonexistent/b.fdb", std::nullopt);
  const std::string name = "Склад №7 'Центр': 10:30";
  Log("UPDATE T_TARGET SET NAME = 'Склад №7 ''Центр'': 10:30', QTY = QTY + 1 WHERE ID = 1");
  LogIncrements(2);
  auto worker = StartEngine(Settings());
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == 3; }, seconds(20))) << LogText();
  EXPECT_EQ(A.Qty(), 3);
  EXPECT_EQ(A.Text("SELECT NAME FROM T_TARGET WHERE ID = 1"), name);
  EXPECT_EQ(A.Text("SELECT CAST(NAME AS VARCHAR(100) CHARACTER SET OCTETS) FROM T_TARGET WHERE ID = 1"),
            Sender.Text("SELECT CAST(CAST('" + std::string("Склад №7 ''Центр'': 10:30") +
                        "' AS VARCHAR(100) CHARACTER SET WIN1251) AS VARCHAR(100) CHARACTER SET OCTETS) "
                        "FROM RDB$DATABASE"))
      << "the same WIN1251 bytes";
  EXPECT_EQ(LogRows(), 3) << "B lacks every row";

  // B lags at 1: rows after it stay, the first goes.
  Sender.Db.Exec("UPDATE RPL_DATABASES SET LAST_ID = 1 WHERE ALIAS = 'B';");
  LogIncrements(1);
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == 4; }, seconds(10))) << LogText();
  ASSERT_TRUE(WaitUntil([&] { return LogRows() == 3; }, seconds(5)));
  EXPECT_EQ(Sender.Scalar("SELECT MIN(ID) FROM RPL_LOG"), 2);
}

// Statements longer than those read in the row come whole.
TEST_F(ReplicationTest, LongStatementsArriveWhole) {
  IdA = AddReceiver("A", A.Db.Dsn());
  std::string padding;
  for (int i = 0; i < 5000; ++i) padding += "ж";
  Log("UPDATE T_TARGET SET QTY = QTY + 1, NAME = 'довгий' WHERE ID = 1 AND '" + padding + "' <> ''");
  Log("UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1");
  auto worker = StartEngine(Settings());
  ASSERT_TRUE(WaitUntil([&] { return LastId(IdA) == 2; }, seconds(20))) << LogText();
  EXPECT_EQ(A.Qty(), 2);
  EXPECT_EQ(A.Text("SELECT NAME FROM T_TARGET WHERE ID = 1"), "довгий");
}

TEST_F(ReplicationTest, TheSenderAttachmentCutIsNoticedAndReconnected) {
  AddBoth();
  auto worker = StartEngine(Settings());
  LogIncrements(1);
  ASSERT_TRUE(WaitUntil([&] { return A.Qty() == 1 && B.Qty() == 1; }, seconds(20))) << LogText();
  Sender.Run(kKillOthers);
  ASSERT_TRUE(WaitUntil([&] { return LogText().find("Connection to sender database lost unexpectedly.") !=
                                     std::string::npos; },
                        seconds(10)))
      << LogText();
  ASSERT_TRUE(WaitListening(2));
  EXPECT_TRUE(WaitUntil([&] { return json::parse(worker->GetStatusJSON())["status"] == "connected"; }, seconds(30)));
  LogIncrements(2);
  ASSERT_TRUE(WaitUntil([&] { return A.Qty() == 3 && B.Qty() == 3; }, seconds(20))) << LogText();
}

TEST(ReplicationSilentReceiver, OthersGoOnAndTheStopIsBounded) {
  test::TTcpRelay relay(3050);  // forked before the client library starts its threads
  TRigDb sender("sync-sender");
  TRigDb a("sync-a");
  TRigDb b("sync-b");
  a.Db.Exec(kTargetTable);
  b.Db.Exec(kTargetTable);
  const std::string silentDsn = "127.0.0.1/" + std::to_string(relay.Port()) + ":" +
                                b.Db.Dsn().substr(b.Db.Dsn().find(':') + 1);
  relay.Pause();
  const auto& env = sender.Db.Env();
  sender.Db.Exec("INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) VALUES ('A', '" + a.Db.Dsn() +
                 "', '" + env.User + "', '" + env.Password + "', 0);"
                 "INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) VALUES ('B', '" + silentDsn +
                 "', '" + env.User + "', '" + env.Password + "', 0);");
  framework::TSharedAppContext ctx;
  TSyncSettings s;
  s.Dsn = sender.Db.Dsn();
  s.User = env.User;
  s.Password = env.Password;
  s.RetryInterval = 1;
  auto worker = std::make_unique<TDBWorkerThread>(&ctx, s);
  worker->Start();
  std::this_thread::sleep_for(milliseconds(1500));
  sender.Db.Exec("INSERT INTO RPL_LOG (RPL_SQL) VALUES ('UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1');");
  sender.Run("EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
  EXPECT_TRUE(WaitUntil([&] { return a.Qty() == 1; }, milliseconds(2000))) << "A is not held up by B\n" << LogText();
  const std::string receivers = worker->GetReceiversJSON();
  EXPECT_NE(receivers.find("\"connecting\""), std::string::npos) << receivers;
  const auto stopAt = steady_clock::now();
  worker.reset();
  EXPECT_LT(steady_clock::now() - stopAt, seconds(15));
  relay.Resume();
}

// A sender and its one receiver B, reached through a relay of the test's own.
struct TRelayedReceiver {
  TRelayedReceiver() : Sender("sync-sender"), B("sync-b") {
    B.Db.Exec(kTargetTable);
    const auto& env = Sender.Db.Env();
    const std::string relayed =
        "127.0.0.1/" + std::to_string(Relay.Port()) + ":" + B.Db.Dsn().substr(B.Db.Dsn().find(':') + 1);
    Sender.Db.Exec("INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) VALUES ('B', '" + relayed +
                   "', '" + env.User + "', '" + env.Password + "', 0);");
  }
  TSyncSettings Settings() const {
    TSyncSettings s;
    s.Dsn = Sender.Db.Dsn();
    s.User = Sender.Db.Env().User;
    s.Password = Sender.Db.Env().Password;
    return s;
  }

  test::TTcpRelay Relay{3050};  // forked before the client library starts its threads
  TRigDb Sender;
  TRigDb B;
};

// The receiver goes silent after its executor connected: the stop still ends it.
TEST(ReplicationSilentReceiver, AStopEndsAnExecutorWaitingOnADeadNetwork) {
  TRelayedReceiver rig;
  test::TTcpRelay& relay = rig.Relay;
  TRigDb& b = rig.B;
  rig.Sender.Db.Exec("INSERT INTO RPL_LOG (RPL_SQL) VALUES ('UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1');");
  framework::TSharedAppContext ctx;
  TSyncSettings s = rig.Settings();
  s.PingInterval = 3;
  auto worker = std::make_unique<TDBWorkerThread>(&ctx, s);
  worker->Start();
  ASSERT_TRUE(WaitUntil([&] { return b.Qty() == 1; }, seconds(20))) << LogText();
  auto statusOfB = [&] { return json::parse(worker->GetReceiversJSON())[0]["status"].get<std::string>(); };
  ASSERT_TRUE(WaitUntil([&] { return statusOfB() == "connected"; }, seconds(30)));
  relay.Pause();  // the executor's idle check now waits on a dead network
  const auto pausedAt = steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return statusOfB() != "connected"; }, seconds(30)));
  std::printf("hung receiver shown %s after %.1f s (ping interval 3 s)\n", statusOfB().c_str(),
              std::chrono::duration<double>(steady_clock::now() - pausedAt).count());
  std::this_thread::sleep_for(milliseconds(500));
  const auto stopAt = steady_clock::now();
  worker.reset();
  EXPECT_LT(steady_clock::now() - stopAt, seconds(15));
  relay.Resume();
}

// The receiver stops answering in the middle of a batch: the receiver list
// and the executor's entry show it within the ping interval, while the
// statement limit alone decides when the call is cut (here it is not: the
// receiver comes back first and the batch goes on).
TEST(ReplicationSilentReceiver, AReceiverHungInTheMiddleOfABatchShowsWithinThePingInterval) {
  TRelayedReceiver rig;
  test::TTcpRelay& relay = rig.Relay;
  TRigDb& b = rig.B;
  const int rows = 5000;
  rig.Sender.Run("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " + std::to_string(rows) +
                 ") DO BEGIN INSERT INTO RPL_LOG (RPL_SQL) VALUES ('UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1'); "
                 "I = I + 1; END END");
  framework::TSharedAppContext ctx;
  TSyncSettings s = rig.Settings();
  s.PingInterval = 3;      // a call unanswered for 2 s shows
  s.StatementTimeout = 60;  // and is cut after a minute
  s.BatchSize = 20;
  auto worker = std::make_unique<TDBWorkerThread>(&ctx, s);
  worker->Start();
  auto receiverB = [&] { return json::parse(worker->GetReceiversJSON())[0]; };
  // Paused while the batch runs: rows applied, not all of them.
  ASSERT_TRUE(WaitUntil([&] { return b.Qty() >= 100; }, seconds(60))) << LogText();
  relay.Pause();
  const std::string name = "Executor-" + receiverB()["id"].dump() + " (B)";
  const auto pausedAt = steady_clock::now();
  const int64_t appliedAtPause = b.Qty();
  ASSERT_LT(appliedAtPause, rows) << "the batch had ended before the receiver went silent";
  EXPECT_TRUE(WaitUntil([&] { return receiverB()["status"] != "connected"; }, seconds(30)));
  const double listed = std::chrono::duration<double>(steady_clock::now() - pausedAt).count();
  framework::TWorkerStatus entry;
  EXPECT_TRUE(WaitUntil([&] {
    ctx.TryGetWorkerStatus(name, entry);
    return entry.Status == framework::stWarning;
  }, seconds(30))) << entry.StatusMessage;
  const double entered = std::chrono::duration<double>(steady_clock::now() - pausedAt).count();
  std::printf("receiver hung mid-batch: listed %s after %.1f s, entry \"%s\" after %.1f s (ping interval 3 s)\n",
              receiverB()["status"].get<std::string>().c_str(), listed, entry.StatusMessage.c_str(), entered);
  // Shown by the hang check (the call unanswered for the ping's deadline,
  // 2 s), long before the statement limit (60 s) could cut it; the margin
  // is for a loaded machine.
  EXPECT_LT(listed, 3.0 + 10.0) << "within the ping interval, give or take the machine's load";
  EXPECT_LT(entered, 3.0 + 10.0);
  const std::string hungFor = "The receiver database has not answered for ";
  ASSERT_EQ(entry.StatusMessage.rfind(hungFor, 0), 0u) << entry.StatusMessage;
  EXPECT_GE(std::stoi(entry.StatusMessage.substr(hungFor.size())), 2) << "not before the deadline";
  EXPECT_EQ(receiverB()["status"], "disconnected");
  // The statement limit decides the cut: not the display.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(LogText().find("A call to the receiver database B did not finish"), std::string::npos) << LogText();
  relay.Resume();
  ASSERT_TRUE(WaitUntil([&] { return b.Qty() == rows; }, seconds(120))) << LogText();
  EXPECT_TRUE(WaitUntil([&] { return receiverB()["status"] == "connected"; }, seconds(30)));
  EXPECT_EQ(receiverB()["execCalls"], 1) << "the same executor went on with its batch";
  EXPECT_TRUE(WaitUntil([&] {
    ctx.TryGetWorkerStatus(name, entry);
    return entry.Status == framework::stOK;
  }, seconds(30))) << entry.StatusMessage;
  worker.reset();
  EXPECT_EQ(b.Qty(), rows) << "each statement once";
}

// A sender, a receiver A reached directly and a receiver B behind a relay
// of the test's own, slowed to a link of about 2 MB/s.
struct TSlowLink {
  static constexpr uint64_t kRate = 2u << 20;
  TSlowLink() : Sender("sync-sender"), A("sync-a"), B("sync-b") {
    A.Db.Exec(kTargetTable);
    B.Db.Exec(kTargetTable);
    const char* blobs = "CREATE TABLE T_BLOBS (ID INTEGER NOT NULL PRIMARY KEY, B1 BLOB SUB_TYPE BINARY, "
                        "B2 BLOB SUB_TYPE BINARY);";
    A.Db.Exec(blobs);
    B.Db.Exec(blobs);
    const auto& env = Sender.Db.Env();
    const std::string relayed =
        "127.0.0.1/" + std::to_string(Relay.Port()) + ":" + B.Db.Dsn().substr(B.Db.Dsn().find(':') + 1);
    for (const auto& [alias, dsn] : {std::pair<std::string, std::string>{"A", A.Db.Dsn()}, {"B", relayed}})
      Sender.Db.Exec("INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) VALUES ('" + alias + "', '" +
                     dsn + "', '" + env.User + "', '" + env.Password + "', 0);");
    Relay.SetRate(kRate);
  }
  TSyncSettings Settings() const {
    TSyncSettings s;
    s.Dsn = Sender.Db.Dsn();
    s.User = Sender.Db.Env().User;
    s.Password = Sender.Db.Env().Password;
    s.RetryInterval = 1;
    s.PingInterval = 3;      // a call silent for 2 s shows as hung
    s.StatementTimeout = 3;  // and one silent for 3 s is cut
    return s;
  }
  // Logs a row of two BLOBs of `size` random bytes each (as parameters, as
  // the logging writes long BLOBs); returns them.
  std::pair<std::string, std::string> LogBlobs(size_t size, uint32_t seed) {
    std::mt19937 rnd(seed);
    std::string b1(size, '\0'), b2(size, '\0');
    for (char& c : b1) c = static_cast<char>(rnd());
    for (char& c : b2) c = static_cast<char>(rnd());
    fb::TFbTransaction tr = Sender.Att.StartTransaction();
    fb::TFbStatement st =
        Sender.Att.Prepare(tr, "INSERT INTO RPL_LOG (RPL_SQL, RPL_PARAMS) VALUES (:SQL, :PARAMS)");
    st.Set("SQL", "UPDATE OR INSERT INTO T_BLOBS (ID, B1, B2) VALUES (1, CAST(? AS BLOB SUB_TYPE BINARY), "
                  "CAST(? AS BLOB SUB_TYPE BINARY)) MATCHING (ID)");
    st.Set("PARAMS", std::to_string(b1.size()) + ":" + b1 + std::to_string(b2.size()) + ":" + b2);
    st.Execute(tr);
    Sender.Att.ExecuteImmediate(tr, "EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
    tr.Commit();
    return {b1, b2};
  }
  static bool Holds(TRigDb& db, const std::pair<std::string, std::string>& blobs) {
    fb::TFbTransaction tr = db.Att.StartTransaction();
    fb::TFbStatement st = db.Att.Prepare(tr, "SELECT B1, B2 FROM T_BLOBS WHERE ID = 1");
    fb::TFbResultSet rs = st.Open(tr);
    const bool same = rs.Next() && rs.Row()[0].AsText() == blobs.first && rs.Row()[1].AsText() == blobs.second;
    rs.Close();
    tr.Commit();
    return same;
  }
  std::unique_ptr<TDBWorkerThread> StartEngine() {
    auto worker = std::make_unique<TDBWorkerThread>(&Ctx, Settings());
    worker->Start();
    return worker;
  }
  int64_t LastIdOfB() { return Sender.Scalar("SELECT LAST_ID FROM RPL_DATABASES WHERE ALIAS = 'B'"); }
  json ReceiverB(TDBWorkerThread& worker) const {
    for (const json& r : json::parse(worker.GetReceiversJSON()))
      if (r["dbName"].get<std::string>().find(std::to_string(Relay.Port())) != std::string::npos) return r;
    return json();
  }

  test::TTcpRelay Relay{3050};  // forked before the client library starts its threads
  TRigDb Sender;
  TRigDb A;
  TRigDb B;
  framework::TSharedAppContext Ctx;
};

// A row of two 6 MB BLOBs to a receiver behind a link of 2 MB/s takes some
// 6 to 10 s: past the call limit (here 3 s; the old fixed limit of 60 s cut
// a row of two 50 MB BLOBs the same way), which measures silence, not the
// length of a transfer that moves data. The receiver shows as connected
// throughout, and the row arrives whole, applied once by one executor.
TEST(ReplicationSlowLink, ALargeRowArrivesThoughItsTransferLastsLongerThanTheCallLimit) {
  TSlowLink rig;
  auto worker = rig.StartEngine();
  ASSERT_TRUE(WaitListening());
  const auto blobs = rig.LogBlobs(6u << 20, 7);
  const auto start = steady_clock::now();
  std::string shown;
  ASSERT_TRUE(WaitUntil([&] {
    const std::string status = rig.ReceiverB(*worker).value("status", "");
    if (status != "connected" && status != "connecting" && shown.empty()) shown = status;
    return rig.LastIdOfB() == 1;
  }, seconds(120), milliseconds(200))) << LogText();
  const double took = std::chrono::duration<double>(steady_clock::now() - start).count();
  std::printf("a row of 2 x 6 MB through a link of 2 MB/s arrived after %.1f s (call limit 3 s)\n", took);
  EXPECT_GT(took, 3.0 * 2) << "the transfer took longer than the call limit";
  EXPECT_TRUE(TSlowLink::Holds(rig.B, blobs)) << "byte for byte";
  EXPECT_TRUE(TSlowLink::Holds(rig.A, blobs));
  EXPECT_EQ(shown, "") << "shown as not answering while data moved";
  EXPECT_EQ(LogText().find("A call to the receiver database B"), std::string::npos) << LogText();
  EXPECT_EQ(rig.ReceiverB(*worker)["execCalls"], 1);
  EXPECT_EQ(rig.B.Scalar("SELECT LAST_ID FROM RPL_APPLIED"), 1);
}

// The link goes silent in the middle of that row: after 3 s without data
// the call is cut, the receiver shows why, and the row is tried again after
// a pause; A goes on meanwhile. Once the link is back the row arrives.
TEST(ReplicationSlowLink, ARowThatStillFailsShowsWhyIsTriedAgainAndTheOthersGoOn) {
  TSlowLink rig;
  auto worker = rig.StartEngine();
  ASSERT_TRUE(WaitListening());
  const auto blobs = rig.LogBlobs(6u << 20, 11);
  // Paused once the transfer to B is under way (A has the row by then).
  ASSERT_TRUE(WaitUntil([&] { return TSlowLink::Holds(rig.A, blobs); }, seconds(60))) << LogText();
  const uint64_t before = rig.Relay.Exchanges();
  ASSERT_TRUE(WaitUntil([&] { return rig.Relay.Exchanges() > before + 20; }, seconds(30)));
  rig.Relay.Pause();
  const auto pausedAt = steady_clock::now();
  json b;
  ASSERT_TRUE(WaitUntil([&] {
    b = rig.ReceiverB(*worker);
    return b.contains("lastError");
  }, seconds(60), milliseconds(100))) << LogText();
  const double cutAfter = std::chrono::duration<double>(steady_clock::now() - pausedAt).count();
  std::printf("a silent link cut after %.1f s (call limit 3 s): %s\n", cutAfter, b["lastError"].dump().c_str());
  EXPECT_EQ(b["status"], "error");
  EXPECT_EQ(b["lastError"].get<std::string>().rfind("ID=1: A call to the receiver database B ", 0), 0u) << b.dump();
  EXPECT_NE(b["lastError"].get<std::string>().find(" for 3 s; its connection was closed"), std::string::npos);
  EXPECT_NE(LogText().find("Failed statement ID=1 for receiver B: A call to the receiver database B moved no data "
                           "for 3 s; its connection was closed"),
            std::string::npos)
      << LogText();
  // A goes on.
  rig.Sender.Run("INSERT INTO RPL_LOG (RPL_SQL) VALUES ('UPDATE T_TARGET SET QTY = QTY + 1 WHERE ID = 1')");
  rig.Sender.Run("EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
  EXPECT_TRUE(WaitUntil([&] { return rig.A.Qty() == 1; }, seconds(10))) << LogText();
  rig.Relay.Resume();
  ASSERT_TRUE(WaitUntil([&] { return rig.LastIdOfB() == 2; }, seconds(120), milliseconds(200))) << LogText();
  EXPECT_TRUE(TSlowLink::Holds(rig.B, blobs));
  EXPECT_EQ(rig.B.Qty(), 1);
  EXPECT_GE(rig.ReceiverB(*worker)["execCalls"].get<int>(), 2) << "the row was tried again";
  EXPECT_TRUE(WaitUntil([&] { return !rig.ReceiverB(*worker).contains("lastError"); }, seconds(10)));
}

// The sending database stops answering while the worker listens.
TEST(ReplicationSilentSender, AHungSenderIsDroppedAndTheStopIsBounded) {
  test::TTcpRelay relay(3050);
  TRigDb sender("sync-sender");
  const auto& env = sender.Db.Env();
  framework::TSharedAppContext ctx;
  TSyncSettings s;
  s.Dsn = "127.0.0.1/" + std::to_string(relay.Port()) + ":" +
          sender.Db.Dsn().substr(sender.Db.Dsn().find(':') + 1);
  s.User = env.User;
  s.Password = env.Password;
  s.PingInterval = 3;  // pings cut after 2 s
  s.StatementTimeout = 30;
  auto worker = std::make_unique<TDBWorkerThread>(&ctx, s);
  worker->Start();
  ASSERT_TRUE(WaitListening());
  std::this_thread::sleep_for(milliseconds(500));  // listening
  ASSERT_TRUE(WaitUntil([&] { return json::parse(worker->GetStatusJSON())["status"] == "connected"; }, seconds(30)));
  relay.Pause();
  const auto pausedAt = steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return json::parse(worker->GetStatusJSON())["status"] != "connected"; }, seconds(30)));
  std::printf("hung sender shown not connected after %.1f s (ping interval 3 s)\n",
              std::chrono::duration<double>(steady_clock::now() - pausedAt).count());
  EXPECT_TRUE(WaitUntil([&] { return LogText().find("Connection to sender database lost unexpectedly.") !=
                                     std::string::npos; },
                        seconds(30)))
      << LogText();
  EXPECT_NE(LogText().find("A call to the sender database did not finish within 2 s"), std::string::npos)
      << "the ping's own deadline, not the statement limit";
  const auto stopAt = steady_clock::now();
  worker.reset();
  EXPECT_LT(steady_clock::now() - stopAt, seconds(15));
  relay.Resume();
}

// A statement that fails on A: alerts every tenth of a second do not start
// an executor each; A starts at most one per retry interval (here 2 s), and
// B gets every change meanwhile.
TEST_F(ReplicationTest, AReceiverHeldAtAFailingStatementStartsAtMostOneExecutorPerRetryInterval) {
  AddBoth();
  B.Db.Exec("CREATE TABLE T_ONLY_B (ID INTEGER, NOTE VARCHAR(60));");
  TSyncSettings s = Settings();
  s.RetryInterval = 2;
  auto worker = StartEngine(s);
  ASSERT_TRUE(WaitListening());
  Log("INSERT INTO T_ONLY_B (ID, NOTE) VALUES (1, 'x')");
  ASSERT_TRUE(WaitUntil([&] { return ReceiverJSON(*worker, IdA).contains("lastError"); }, seconds(30))) << LogText();
  const int startsBefore = ReceiverJSON(*worker, IdA)["execCalls"].get<int>();
  const size_t linesBefore = CountOf(LogText(), "Executor thread for receiver A started.");
  const auto from = steady_clock::now();
  int changes = 0;
  while (steady_clock::now() - from < seconds(8)) {
    if (++changes % 5 == 0) LogIncrements(1);
    worker->HandleEventAlert("replicate", 1);
    std::this_thread::sleep_for(milliseconds(100));
  }
  const double window = std::chrono::duration<double>(steady_clock::now() - from).count();
  const int starts = ReceiverJSON(*worker, IdA)["execCalls"].get<int>() - startsBefore;
  std::printf("executors started for a receiver held at a failing statement: %d in %.1f s (retry interval 2 s)\n",
              starts, window);
  EXPECT_LE(starts, static_cast<int>(window / 2) + 1);
  EXPECT_GE(starts, 2) << "it is still tried";
  EXPECT_EQ(CountOf(LogText(), "Executor thread for receiver A started.") - linesBefore, static_cast<size_t>(starts));
  EXPECT_EQ(ReceiverJSON(*worker, IdA)["status"], "error");
  ASSERT_TRUE(WaitUntil([&] { return B.Qty() == changes / 5; }, seconds(10))) << LogText();
  EXPECT_EQ(A.Qty(), 0);
}

TEST(ReplicationRetry, ThePauseAfterAFailureDoublesUpToTheRetryInterval) {
  const struct {
    int Failures;
    int Retry;
    int Pause;
  } cases[] = {{0, 10, 0}, {1, 10, 1}, {2, 10, 2}, {3, 10, 4}, {4, 10, 8}, {5, 10, 10}, {40, 10, 10},
               {1, 1, 1},  {3, 1, 1},  {2, 60, 2}, {7, 60, 60}, {100, 3600, 3600}};
  for (const auto& c : cases)
    EXPECT_EQ(TDBWorkerThread::RetryPause(c.Failures, seconds(c.Retry)), seconds(c.Pause))
        << c.Failures << " failures, retry interval " << c.Retry;
}

TEST_F(ReplicationTest, AWakeForAnExecutorAboutToEndIsNotLost) {
  IdA = AddReceiver("A", A.Db.Dsn());
  TSyncSettings s = Settings();
  s.IdleTimeout = 1;
  s.RetryInterval = 3600;  // no pending-work check to make up for a lost wake
  std::atomic<bool> once{false};
  s.BeforeIdleLeave = [&](const TReceiverExecutorThread& executor) {
    if (once) return;
    once = true;
    // A change and its alert arrive just as the executor decides to end: the
    // worker's wake reaches it before it decides.
    LogIncrements(1);
    EXPECT_TRUE(WaitUntil([&] { return executor.WakePending(); }, seconds(10)));
  };
  auto worker = StartEngine(s);
  ASSERT_TRUE(WaitListening());
  LogIncrements(1);  // starts the executor, which then idles out
  ASSERT_TRUE(WaitUntil([&] { return once.load(); }, seconds(20))) << LogText();
  ASSERT_TRUE(WaitUntil([&] { return A.Qty() == 2; }, seconds(5))) << LogText();
  EXPECT_EQ(ReceiverJSON(*worker, IdA)["execCalls"], 1) << "the woken executor stayed and did the work";
}

TEST(ReplicationMasking, LiteralsAreHiddenAndLongStatementsCut) {
  EXPECT_EQ(MaskSQL("UPDATE R_WORKERS SET PASS = 'x''y:z' WHERE ID = 3"), "UPDATE R_WORKERS SET PASS = '?' WHERE ID = 3");
  EXPECT_EQ(MaskSQL("INSERT INTO T VALUES ('a', 1, 'unterminated"), "INSERT INTO T VALUES ('?', 1, '?'");
  const std::string longSql = "UPDATE T SET A = 1" + std::string(2000, ' ') + "WHERE ID = 'секрет'";
  EXPECT_EQ(MaskSQL(longSql).size(), 500u);
  EXPECT_EQ(MaskSQL(std::string(499, 'x') + "№"), std::string(499, 'x')) << "never half a character";
  // A logged statement's bytes in WIN1251: made UTF-8, then cut.
  const std::string win1251 = "UPDATE \"\xD2\xCE\xC2\xC0\xD0\" SET N = 'x\xE0' WHERE ID = 1";
  EXPECT_EQ(ShownSQL(win1251, "WIN1251"), "UPDATE \"ТОВАР\" SET N = '?' WHERE ID = 1");
  EXPECT_EQ(ShownSQL(std::string(499, 'x') + "\xB9", "WIN1251"), std::string(499, 'x')) << "never half a character";
  EXPECT_EQ(ShownSQL("SELECT '\xFF' FROM \"\xD2\"", "UTF8"), "SELECT '?' FROM \"\xD2\"")
      << "a UTF8 connection's bytes as they are (the logger shows a stray byte escaped)";
}

}  // namespace
}  // namespace vesmer::sync
