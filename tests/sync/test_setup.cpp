// Replication set-up through the sender worker against a real server: the
// logged tables listed once, their logging installed in the same transaction,
// and every failure answered as JSON.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fb/fbevents.h"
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

[[maybe_unused]] auto* gLog = test::UseTestLog("setup.log");

const char* const kOkBody = R"({"status":"ok", "message":"Replication initialised"})";
const char* const kWarningBody = R"({"status": "warning", "message": "Replication is already initialized"})";

// The logged tables and their IS_DOCHEADER flags, in the order they are listed.
const std::vector<std::pair<std::string, int>> kExpectedTables = {
    {"cr_group_tags", 0}, {"cr_tovar_tags", 0}, {"c_docum", 0}, {"c_eanserial", 0}, {"c_grouptovar", 0},
    {"inc_delivery", 1}, {"inc_order", 1}, {"inc_price", 0}, {"inc_return", 1}, {"int_move", 1},
    {"int_off", 1}, {"int_revision", 1}, {"m_money", 0}, {"out_bill", 1}, {"out_check", 1},
    {"out_delivery", 1}, {"out_order", 1}, {"out_return", 1}, {"r_banks", 0}, {"r_cachedesks", 0},
    {"r_contragents", 0}, {"r_contragents_subtypes", 0}, {"r_currencies", 0}, {"r_currency_courses", 0},
    {"r_groups", 0}, {"r_prices", 0}, {"r_storages", 0}, {"r_tovar", 0}, {"r_workers", 0},
    {"s_cash", 0}, {"s_discounts", 0}, {"s_netmarket", 0}, {"s_selections", 0}, {"s_tovarcredyt", 0},
    {"tag_names", 0}, {"tag_values", 0},
};

// The logging triggers on a database made from schema.sql: the listed tables
// it has, and the lines table of INC_DELIVERY (a document header).
const std::set<std::string> kExpectedTriggers = {
    "RPL$CR_TOVAR_TAGS", "RPL$INC_DELIVERY", "RPL$INC_DELIVERYBODY", "RPL$INC_PRICE",
    "RPL$R_CONTRAGENTS", "RPL$R_GROUPS",     "RPL$R_STORAGES",       "RPL$R_TOVAR",
    "RPL$R_WORKERS",     "RPL$TAG_NAMES",    "RPL$TAG_VALUES",
};

using test::WaitUntil;

struct TAnswer {
  int Status = 0;
  std::string Body;
};

class ReplicationSetupTest : public testing::Test {
 protected:
  ReplicationSetupTest() : Sender({"schema.sql", "replication.sql"}, "setup-sender"), Att(Sender.Connect()) {}

  TSyncSettings Settings(const std::string& dsn) const {
    TSyncSettings s;
    s.Dsn = dsn;
    s.User = Sender.Env().User;
    s.Password = Sender.Env().Password;
    s.RetryInterval = 1;
    s.PingInterval = 1;
    s.StatementTimeout = 30;
    return s;
  }
  // A worker on the test's sender, attached.
  std::unique_ptr<TDBWorkerThread> StartWorker() {
    auto worker = std::make_unique<TDBWorkerThread>(&Ctx, Settings(Sender.Dsn()));
    worker->Start();
    EXPECT_TRUE(WaitUntil([&] { return worker->Sender().IsAttached(); }, seconds(15)));
    return worker;
  }
  static TAnswer Initialize(TDBWorkerThread& worker) {
    TAnswer a;
    worker.InitializeReplication(a.Body, a.Status);
    return a;
  }

  int64_t Scalar(const std::string& sql) {
    fb::TFbTransaction tr = Att.StartTransaction();
    int64_t v = Att.Prepare(tr, sql).ExecuteReturning(tr)[0].AsInt64();
    tr.Commit();
    return v;
  }
  void Run(const std::string& sql) {
    fb::TFbTransaction tr = Att.StartTransaction();
    Att.ExecuteImmediate(tr, sql);
    tr.Commit();
  }
  std::vector<std::pair<std::string, int>> ListedTables() {
    std::vector<std::pair<std::string, int>> out;
    fb::TFbTransaction tr = Att.StartTransaction();
    fb::TFbStatement st =
        Att.Prepare(tr, "SELECT TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER FROM RPL_TABLES ORDER BY RDB$DB_KEY");
    fb::TFbResultSet rs = st.Open(tr);
    while (rs.Next()) {
      EXPECT_EQ(rs.Row()[1].AsInt64(), 1) << rs.Row()[0].AsText();
      out.emplace_back(rs.Row()[0].AsText(), static_cast<int>(rs.Row()[2].AsInt64()));
    }
    rs.Close();
    tr.Commit();
    return out;
  }
  std::set<std::string> LoggingTriggers() {
    std::set<std::string> out;
    fb::TFbTransaction tr = Att.StartTransaction();
    fb::TFbStatement st = Att.Prepare(
        tr, "SELECT TRIM(RDB$TRIGGER_NAME) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING WITH 'RPL$'");
    fb::TFbResultSet rs = st.Open(tr);
    while (rs.Next()) out.insert(rs.Row()[0].AsText());
    rs.Close();
    tr.Commit();
    return out;
  }

  // A new warehouse is logged into RPL_LOG and posts "replicate" at commit.
  void ExpectStorageInsertLogged(const std::string& name) {
    const int64_t before = Scalar("SELECT COUNT(*) FROM RPL_LOG WHERE TABLE_NAME = 'R_STORAGES'");
    fb::TFbEvents events(Att, {"replicate"});
    std::this_thread::sleep_for(milliseconds(300));  // the first delivery only sets the start
    fb::TFbAttachment writer = Sender.Connect();
    fb::TFbTransaction tr = writer.StartTransaction();
    fb::TFbStatement st = writer.Prepare(tr, "INSERT INTO R_STORAGES (NAME) VALUES (:NAME)");
    st.Set("NAME", name);
    st.Execute(tr);
    tr.Commit();
    EXPECT_TRUE(events.WaitForCount("replicate", 1, seconds(10)));
    events.Cancel();
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_LOG WHERE TABLE_NAME = 'R_STORAGES'"), before + 1);
  }

  static std::string LogText() { return test::TestLogText(); }

  test::TestDatabase Sender;
  fb::TFbAttachment Att;
  framework::TSharedAppContext Ctx;
};

TEST_F(ReplicationSetupTest, FirstCallListsTheTablesAndInstallsTheirLogging) {
  auto worker = StartWorker();
  TAnswer a = Initialize(*worker);
  EXPECT_EQ(a.Status, 201);
  EXPECT_EQ(a.Body, kOkBody);
  EXPECT_EQ(ListedTables(), kExpectedTables);
  EXPECT_EQ(LoggingTriggers(), kExpectedTriggers);
  ExpectStorageInsertLogged("Main warehouse");
}

TEST_F(ReplicationSetupTest, SecondCallWarnsAndChangesNothing) {
  auto worker = StartWorker();
  ASSERT_EQ(Initialize(*worker).Status, 201);
  // A trigger dropped since: the second call does not install again.
  Run("DROP TRIGGER \"RPL$TAG_NAMES\"");
  TAnswer a = Initialize(*worker);
  EXPECT_EQ(a.Status, 201);
  EXPECT_EQ(a.Body, kWarningBody);
  EXPECT_EQ(ListedTables(), kExpectedTables);
  std::set<std::string> expected = kExpectedTriggers;
  expected.erase("RPL$TAG_NAMES");
  EXPECT_EQ(LoggingTriggers(), expected);
}

TEST_F(ReplicationSetupTest, TwoCallsAtOnceInstallOnce) {
  auto worker = StartWorker();
  TAnswer first;
  TAnswer second;
  std::thread one([&] { first = Initialize(*worker); });
  std::thread two([&] { second = Initialize(*worker); });
  one.join();
  two.join();
  EXPECT_EQ(first.Status, 201);
  EXPECT_EQ(second.Status, 201);
  const std::multiset<std::string> bodies = {first.Body, second.Body};
  EXPECT_EQ(bodies, (std::multiset<std::string>{kOkBody, kWarningBody}));
  EXPECT_EQ(ListedTables(), kExpectedTables);
  EXPECT_EQ(LoggingTriggers(), kExpectedTriggers);
}

TEST_F(ReplicationSetupTest, FailingInstallRollsBackTheListAndCanBeRetried) {
  // A listed table the log has no key for (no primary key, no unique
  // constraint or index): RPL_INSTALL_TABLE refuses it by name.
  Run("CREATE TABLE C_DOCUM (ID VARCHAR(8) NOT NULL, NAME VARCHAR(20))");
  auto worker = StartWorker();
  TAnswer a = Initialize(*worker);
  EXPECT_EQ(a.Status, 500);
  json body;
  ASSERT_NO_THROW(body = json::parse(a.Body)) << a.Body;
  ASSERT_EQ(body.size(), 2u) << a.Body;
  EXPECT_EQ(body["status"], "error");
  const std::string message = body["message"].get<std::string>();
  EXPECT_EQ(message.rfind("TFbError - ", 0), 0u) << message;
  EXPECT_NE(message.find("Table C_DOCUM has no key that names one row"), std::string::npos)
      << message;
  EXPECT_NE(message.find('\n'), std::string::npos) << message;
  EXPECT_NE(message.find("'RPL_INSTALL_TABLE'"), std::string::npos) << message;
  EXPECT_NE(LogText().find("[ERROR] Error on replication init. TFbError: "), std::string::npos);
  // Nothing of the failed call stays.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_TABLES"), 0);
  EXPECT_TRUE(LoggingTriggers().empty());

  // Fixed, the next call installs; a key of binary text named with both
  // kinds of quotes is logged too.
  Run("DROP TABLE C_DOCUM");
  Run("CREATE TABLE C_DOCUM (\"KEY \"\"Q\"\" 'S'\" CHAR(8) CHARACTER SET OCTETS NOT NULL PRIMARY KEY, "
      "NAME VARCHAR(20))");
  a = Initialize(*worker);
  EXPECT_EQ(a.Status, 201);
  EXPECT_EQ(a.Body, kOkBody);
  EXPECT_EQ(ListedTables(), kExpectedTables);
  std::set<std::string> expected = kExpectedTriggers;
  expected.insert("RPL$C_DOCUM");
  EXPECT_EQ(LoggingTriggers(), expected);
  ExpectStorageInsertLogged("Second warehouse");
  Run("INSERT INTO C_DOCUM (\"KEY \"\"Q\"\" 'S'\", NAME) VALUES (x'00FF27', 'x')");
  Run("DELETE FROM C_DOCUM");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_LOG WHERE TABLE_NAME = 'C_DOCUM' AND RPL_SQL CONTAINING "
                   "'\"KEY \"\"Q\"\" ''S''\"'"),
            2);
}

const char* const kStoppingBody = R"({"status":"error","message":"The sender database is stopping"})";

// The stop's cut: a set-up that reaches the sender after it is cut as it
// begins, and one waiting in the database (here on a row another attachment
// holds) ends at once, each answered 503 in the set-up's form; neither
// leaves anything behind.
TEST_F(ReplicationSetupTest, TheStopsCutEndsASetUpThatComesLaterAndARunningOne) {
  {
    auto worker = StartWorker();
    worker->CutSetUp();  // nothing runs yet: the attachment stays as it is
    TAnswer later = Initialize(*worker);
    EXPECT_EQ(later.Status, 503) << later.Body;
    EXPECT_EQ(later.Body, kStoppingBody);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_TABLES"), 0);
  }

  // The engine's own limit on a call stays far beyond the wait below.
  TSyncSettings settings = Settings(Sender.Dsn());
  settings.StatementTimeout = 300;
  TDBWorkerThread worker(&Ctx, settings);
  worker.Start();
  ASSERT_TRUE(WaitUntil([&] { return worker.Sender().IsAttached(); }, seconds(30)));
  fb::TFbTransaction holder = Att.StartTransaction();
  Att.ExecuteImmediate(holder, "INSERT INTO RPL_TABLES (TABLE_NAME) VALUES ('cr_group_tags')");
  std::atomic<bool> ended{false};
  TAnswer running;
  std::thread setUp([&] {
    running = Initialize(worker);
    ended = true;
  });
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_FALSE(ended.load()) << "the set-up waits on the held row";
  worker.CutSetUp();
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, seconds(30)));
  holder.Rollback();  // lets an uncut set-up go on, so that it ends
  setUp.join();
  EXPECT_EQ(running.Status, 503) << running.Body;
  EXPECT_EQ(running.Body, kStoppingBody);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_TABLES"), 0);
  EXPECT_TRUE(LoggingTriggers().empty());
}

// The sender not to be had: 503 in the set-up's form, with the reason; the
// failure logged as any other.
TEST_F(ReplicationSetupTest, SenderNotConnectedAnswersAnError) {
  const std::string missing = Sender.Env().Host + ":" + Sender.Env().Dir + "/no-such-sender-database.fdb";
  TDBWorkerThread worker(&Ctx, Settings(missing));
  worker.Start();
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_FALSE(worker.Sender().IsAttached());
  TAnswer a = Initialize(worker);
  EXPECT_EQ(a.Status, 503);
  EXPECT_EQ(a.Body, R"({"status":"error","message":"The sender database is not connected"})");
  EXPECT_NE(LogText().find("[ERROR] Error on replication init. TDatabaseUnavailable: The sender database is not "
                           "connected"),
            std::string::npos);

  // A flood of refused set-ups writes its line at most once a second, with
  // the count of those left out: every refusal is counted once.
  constexpr int kMore = 50;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMore; ++i) EXPECT_EQ(Initialize(worker).Status, 503);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  framework::RefusalLines().Flush(true);
  const test::TRepeatedCount counted =
      test::CountRepeated(LogText(), "[ERROR] Error on replication init. TDatabaseUnavailable: The sender database is not "
                                     "connected");
  EXPECT_EQ(counted.Events, static_cast<uint64_t>(kMore + 1)) << LogText();
  EXPECT_LE(counted.Lines, static_cast<size_t>(seconds.count()) + 3) << LogText();
}

// Held by another call past the wait: 503, and the set-up's own turn given back.
TEST_F(ReplicationSetupTest, ASenderHeldPastTheWaitAnswers503) {
  auto worker = StartWorker();
  framework::TResourceGate gate("The sender database", 1, 0);
  {
    auto hold = worker->LockSender();
    TAnswer a;
    const auto start = steady_clock::now();
    worker->InitializeReplication(a.Body, a.Status, &gate, milliseconds(500));
    EXPECT_LT(steady_clock::now() - start, seconds(10));
    EXPECT_EQ(a.Status, 503);
    EXPECT_EQ(a.Body, R"({"status":"error","message":"The sender database did not come free within 500 ms"})");
    EXPECT_EQ(gate.InUse(), 0u);
  }
  gate.Close();
  TAnswer closed;
  worker->InitializeReplication(closed.Body, closed.Status, &gate, milliseconds(500));
  EXPECT_EQ(closed.Status, 503);
  EXPECT_EQ(closed.Body, kStoppingBody);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_TABLES"), 0);
  gate.Reopen();
  TAnswer a = Initialize(*worker);
  EXPECT_EQ(a.Status, 201) << a.Body;
}

// The sender stops answering (the network to it goes silent) while a
// set-up runs on it: the worker's probe finds it gone and cuts the set-up's
// call, which answers 503 within its wait, not after the statement limit
// (30 s here).
TEST_F(ReplicationSetupTest, ASenderThatStopsAnsweringUnderASetUpAnswers503WithinTheWait) {
  test::TTcpRelay relay(3050);
  TSyncSettings s = Settings("127.0.0.1/" + std::to_string(relay.Port()) + ":" +
                             Sender.Dsn().substr(Sender.Dsn().find(':') + 1));
  s.PingInterval = 3;  // a ping silent for 2 s is cut
  s.RetryInterval = 60;
  auto worker = std::make_unique<TDBWorkerThread>(&Ctx, s);
  worker->Start();
  ASSERT_TRUE(WaitUntil([&] { return LogText().find("Subscribed to database events.") != std::string::npos; },
                        seconds(15)));
  relay.Pause();
  TAnswer a;
  const auto start = steady_clock::now();
  worker->InitializeReplication(a.Body, a.Status);
  const double took = std::chrono::duration<double>(steady_clock::now() - start).count();
  std::printf("a set-up whose sender went silent answered after %.1f s: %s\n", took, a.Body.c_str());
  EXPECT_EQ(a.Status, 503) << a.Body;
  EXPECT_EQ(json::parse(a.Body).value("message", "").rfind("The sender database ", 0), 0u) << a.Body;
  EXPECT_LT(took, 10.0);
  relay.Resume();
  worker.reset();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_TABLES"), 0);
}

// A sender that is only busy (the set-up's insert waits for a row another
// transaction holds) answers the worker's probe: the set-up's call goes on
// and installs once the other transaction ends.
TEST_F(ReplicationSetupTest, ASetUpOnABusySenderIsNotCut) {
  auto worker = StartWorker();
  fb::TFbAttachment other = Sender.Connect();
  fb::TFbTransaction holding = other.StartTransaction();
  other.ExecuteImmediate(holding, "INSERT INTO RPL_TABLES (TABLE_NAME) VALUES ('cr_group_tags')");
  std::thread ender([&] {
    std::this_thread::sleep_for(seconds(4));  // past the ping's deadline of 1 s, several times
    holding.Rollback();
  });
  TAnswer a = Initialize(*worker);
  ender.join();
  EXPECT_EQ(a.Status, 201) << a.Body;
  EXPECT_EQ(a.Body, kOkBody);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_TABLES"), 36);
  EXPECT_EQ(LogText().find("Connection to sender database lost unexpectedly."), std::string::npos) << LogText();
}

}  // namespace
}  // namespace vesmer::sync
