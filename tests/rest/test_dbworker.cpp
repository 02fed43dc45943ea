/*
 * Runs TDBWorkerThread against real Firebird databases made from schema.sql and checks its
 * queries, schema lists, transactions, reconnects and network cost. Most tests use the DBWorker
 * fixture, which keeps one database for the suite and gives each test a fresh worker; rows and
 * tables left by one test are there for the next, so names and ids are kept apart. Requests
 * connect by themselves, and Start is called only where the keeper thread matters. Tests that
 * damage the schema, count attachments or go through a TTcpRelay make their own database. A second
 * attachment serves as the outside witness of what was committed or killed.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <firebird/Interface.h>
#include <gtest/gtest.h>
#include <ibase.h>

#include "framework/baseconfig.h"
#include "rest/threadsync.h"
#include "rest/vesrestconfig.h"
#include "tests/rest/workersettings.h"
#include "tests/support/tcprelay.h"

namespace vesmer::rest {
namespace {

using json = nlohmann::ordered_json;

class DBWorker : public testing::Test {
 protected:
  // The database is created once, since the tests share it. It has to outlive every worker that is
  // attached to it, which holds because TearDown drops the worker before the suite's teardown
  // deletes the database.
  static void SetUpTestSuite() { db = new test::TestDatabase({"schema.sql"}, "dbworker"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  // The worker is not started here. The first request opens an attachment on demand, so most tests
  // run without the keeper thread.
  void SetUp() override { worker = std::make_unique<TDBWorkerThread>(&ctx, test::WorkerSettings(*db)); }
  void TearDown() override { worker.reset(); }
  static test::TestDatabase* db;
  // The worker keeps a pointer to this context, so the context is declared first and is destroyed
  // last.
  framework::TSharedAppContext ctx;
  std::unique_ptr<TDBWorkerThread> worker;
};
test::TestDatabase* DBWorker::db = nullptr;

TEST_F(DBWorker, ColumnKindsValuesAndNulls) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so it shows whether
  // a BIGINT survives the trip. The second row sets one column to NULL and leaves the others NULL
  // by default.
  db->Exec(
      "RECREATE TABLE T_KINDS (C_SMALL SMALLINT, C_INT INTEGER, C_BIG BIGINT, C_NUM NUMERIC(15,2), "
      "C_NUM4 NUMERIC(4,2), C_DEC DECIMAL(18,4), C_FLOAT FLOAT, C_DOUBLE DOUBLE PRECISION, C_DATE DATE, "
      "C_TIME TIME, C_TS TIMESTAMP, C_CHAR CHAR(3), C_VAR VARCHAR(20), C_BLOB BLOB SUB_TYPE TEXT, "
      "C_BOOL BOOLEAN);"
      "INSERT INTO T_KINDS VALUES (-7, 42, 9007199254740993, 1234.5, 12.34, 1.2345, 0.93, 2.25, '2026-12-17', "
      "'13:45:10', '2026-12-17 13:45:10', 'ab', 'Склад', 'Опис товару', TRUE);"
      "INSERT INTO T_KINDS (C_INT) VALUES (NULL);");
  // NULLS LAST fixes the order: the filled row is rows[0] and the row of NULLs is rows[1].
  auto rows = worker->QueryToJSON("SELECT * FROM T_KINDS ORDER BY C_INT NULLS LAST");
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the dumped text checks column order and JSON types along with the values. BIGINT
  // comes as a string, FLOAT 0.93 without the digits a widened float would show, and CHAR(3) keeps
  // its padding blank.
  EXPECT_EQ(rows[0].dump(),
            R"({"C_SMALL":-7,"C_INT":42,"C_BIG":"9007199254740993","C_NUM":1234.5,"C_NUM4":12.34,"C_DEC":1.2345,)"
            R"("C_FLOAT":0.93,"C_DOUBLE":2.25,"C_DATE":"2026-12-17","C_TIME":"13:45:10","C_TS":"2026-12-17 13:45:10",)"
            R"("C_CHAR":"ab ","C_VAR":"Склад","C_BLOB":"Опис товару","C_BOOL":true})");
  // A NULL does not become a JSON null: it takes the empty value of its column's type, so 0, 0.0,
  // "" or false. Callers of QueryToJSON cannot tell a NULL from a stored zero or empty text.
  EXPECT_EQ(rows[1].dump(),
            R"({"C_SMALL":0,"C_INT":0,"C_BIG":"","C_NUM":0.0,"C_NUM4":0.0,"C_DEC":0.0,"C_FLOAT":0.0,"C_DOUBLE":0.0,)"
            R"("C_DATE":"","C_TIME":"","C_TS":"","C_CHAR":"","C_VAR":"","C_BLOB":"","C_BOOL":false})");
  // No rows give an empty array, not a JSON null, so a caller can iterate over the result without
  // a check.
  EXPECT_EQ(worker->QueryToJSON("SELECT * FROM T_KINDS WHERE 1 = 0"), json::array());
}

TEST_F(DBWorker, SchemaCacheOfTheTenTables) {
  // The first check that needs the lists loads them: no field passes unchecked
  // while the service is still connecting.
  std::string message;
  EXPECT_FALSE(worker->ValidateFields("R_TOVAR", json{{"nope", 1}}, message));
  EXPECT_EQ(message, "Unknown field: nope");
  // The table name is matched without regard to letter case; the lists themselves hold "NAME=type"
  // entries.
  auto goods = worker->GetTableSchema("r_tovar");
  ASSERT_TRUE(goods.has_value());
  EXPECT_NE(std::find(goods->begin(), goods->end(), "ID=integer"), goods->end());
  EXPECT_NE(std::find(goods->begin(), goods->end(), "NAME=string"), goods->end());
  EXPECT_NE(std::find(goods->begin(), goods->end(), "EAN13=string"), goods->end()) << "BIGINT travels as text";
  for (const char* t : TDBWorkerThread::kSchemaTables) EXPECT_TRUE(worker->GetTableSchema(t).has_value()) << t;
  // A table outside kSchemaTables has no list. ValidateFields then has nothing to check against
  // and lets any field through, as the last check of this test shows.
  EXPECT_FALSE(worker->GetTableSchema("VW_INC_DELIVERYBODY").has_value());

  // "name" matches the column NAME in spite of its case, and the message gives the unknown field
  // as the caller spelled it.
  EXPECT_FALSE(worker->ValidateFields("R_TOVAR", json{{"name", "x"}, {"Price2", 1}}, message));
  EXPECT_EQ(message, "Unknown field: Price2");
  // message still holds the error of the previous call, so the empty string afterwards shows that
  // a successful check clears it.
  EXPECT_TRUE(worker->ValidateFields("R_TOVAR", json{{"name", "x"}}, message));
  EXPECT_EQ(message, "");
  EXPECT_TRUE(worker->ValidateFields("VW_INC_DELIVERYBODY", json{{"anything", 1}}, message));
}

TEST_F(DBWorker, StatementsParametersAndRollback) {
  int32_t id = worker->ExecReturningID("INSERT INTO R_MEASURES (NAME, SHORT_NAME) VALUES (:name, :short) RETURNING ID",
                                       json{{"name", "кілограм"}, {"short", "кг"}});
  EXPECT_GT(id, 0);
  auto rows = worker->QueryToJSON("SELECT NAME, SHORT_NAME FROM R_MEASURES WHERE ID = :id", json{{"id", id}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["NAME"], "кілограм");
  // A JSON null is bound as SQL NULL. ExecSQL returns the number of rows changed, and an UPDATE
  // that matches none returns 0 without an error.
  EXPECT_EQ(worker->ExecSQL("UPDATE R_MEASURES SET SHORT_NAME = :s WHERE ID = :id", json{{"s", nullptr}, {"id", id}}),
            1);
  EXPECT_EQ(worker->ExecSQL("UPDATE R_MEASURES SET SHORT_NAME = 'x' WHERE ID = -1"), 0);
  // A statement that fails halfway leaves nothing behind.
  auto before = worker->QueryToJSON("SELECT COUNT(*) AS N FROM R_MEASURES")[0]["N"];
  try {
    // Integer division turns each relation id below 1000 into 0, so the rows are all named
    // "dup-0". The first goes in, the second breaks the unique name, and the count taken before
    // and after tells whether the first was undone.
    worker->ExecSQL(
        "INSERT INTO R_MEASURES (NAME) SELECT 'dup-' || (RDB$RELATION_ID / 1000) FROM RDB$RELATIONS ROWS 3");
    FAIL() << "the second row repeats the unique name";
  } catch (const fb::TFbError& e) {
    EXPECT_TRUE(e.IsUniqueViolation()) << e.what();
  }
  EXPECT_EQ(worker->QueryToJSON("SELECT COUNT(*) AS N FROM R_MEASURES")[0]["N"], before);
  EXPECT_THROW(worker->QueryToJSON("SELECT NOPE FROM R_MEASURES"), fb::TFbError);
  // An array has no SQL counterpart. It is refused as std::invalid_argument, which keeps a
  // caller's mistake apart from TFbError, the server's refusal.
  EXPECT_THROW(worker->ExecSQL("UPDATE R_MEASURES SET NAME = :n", json{{"n", json::array()}}), std::invalid_argument);
}

TEST_F(DBWorker, CyrillicTextBlobIntoAWin1251Column) {
  // The Cyrillic letters and the quotation marks also exist in windows-1251, so the text can be
  // converted both ways without loss and must come back byte for byte.
  std::string yaml = "import_type: pricelist\n# Прайс постачальника «Тест»\nsheet: Аркуш1\n";
  int32_t id = worker->ExecReturningID(
      "INSERT INTO S_BLOCKYAML (NAME, BLOCK_CONTENT) VALUES (:name, :content) RETURNING ID",
      json{{"name", "Прайс"}, {"content", yaml}});
  auto rows = worker->QueryToJSON("SELECT BLOCK_CONTENT FROM S_BLOCKYAML WHERE ID = :id", json{{"id", id}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["BLOCK_CONTENT"], yaml);
}

TEST_F(DBWorker, KeeperConnectsAndReportsInTheContext) {
  worker->Start();
  framework::TWorkerStatus st;
  // The keeper connects on its own thread, so the status is polled, for about five seconds at
  // most. The checks after the loop decide the test; running out of tries is not a failure by
  // itself.
  for (int i = 0; i < 100 && !(ctx.TryGetWorkerStatus("DBWorker", st) && st.Status == framework::stOK); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(worker->IsConnected());
  ASSERT_TRUE(ctx.TryGetWorkerStatus("DBWorker", st));
  EXPECT_EQ(st.Status, framework::stOK);
  EXPECT_EQ(st.StatusMessage, "Connected");
}

TEST_F(DBWorker, ReconnectsAfterTheServerDropsTheAttachment) {
  // Opens the worker's attachment, so that there is one to kill.
  worker->QueryToJSON("SELECT 1 AS X FROM RDB$DATABASE");
  // Kill every attachment of this database but the one that does the killing.
  fb::TFbAttachment admin = db->Connect();
  {
    fb::TFbTransaction tr = admin.StartTransaction();
    fb::TFbStatement st = admin.Prepare(
        tr, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
    EXPECT_GE(st.Execute(tr), 1u);
    tr.Commit();
  }
  // The call that meets the dead attachment must itself succeed: the reconnect happens inside it
  // and the caller sees no error.
  auto rows = worker->QueryToJSON("SELECT 2 AS X FROM RDB$DATABASE");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["X"], 2);
}

TEST_F(DBWorker, ManyThreadsAtOnce) {
  worker->Start();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::set<int32_t> ids;
  std::mutex idsLock;
  // Eight threads with twenty inserts each make the 160 ids expected below. The thread and loop
  // numbers are part of each name, which keeps the names unique and lets a thread check that it
  // got its own row back.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // An exception that leaves a thread function ends the whole process, so failures are
        // counted here and judged after the join.
        try {
          int32_t id = worker->ExecReturningID("INSERT INTO R_STORAGES (NAME) VALUES (:n) RETURNING ID",
                                               json{{"n", "s" + std::to_string(t) + "-" + std::to_string(i)}});
          auto rows = worker->QueryToJSON("SELECT NAME FROM R_STORAGES WHERE ID = :id", json{{"id", id}});
          if (rows.size() != 1 || rows[0]["NAME"] != "s" + std::to_string(t) + "-" + std::to_string(i)) ++failures;
          // std::set is not safe for concurrent inserts. The lock is taken after the database
          // calls, so it does not make the threads wait for each other's statements.
          std::lock_guard<std::mutex> lock(idsLock);
          ids.insert(id);
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ids.size(), 160u);
}

TEST(DBWorkerSchemas, AllTenOrNoneAndRetriedUntilComplete) {
  test::TestDatabase db({"schema.sql"}, "dbworker-partial");
  db.Exec("DROP TABLE INC_PRICEBODY;");
  framework::TSharedAppContext ctx;
  TDBWorkerThread worker(&ctx, test::WorkerSettings(db));
  // The query does not touch the dropped table. It fails because the schema lists are loaded with
  // the connection, and one missing table spoils the load.
  EXPECT_THROW(worker.QueryToJSON("SELECT 1 AS X FROM RDB$DATABASE"), fb::TFbError);
  EXPECT_FALSE(worker.GetTableSchema("R_TOVAR").has_value()) << "nine of ten lists are not kept";
  db.Exec("CREATE TABLE INC_PRICEBODY (ID INTEGER NOT NULL, PRICE DOUBLE PRECISION);");
  // No restart is needed: the failed load is tried again by the next request, which now finds the
  // ten tables. The recreated table's list has just its two new columns, so it was read from the
  // database at this point.
  EXPECT_EQ(worker.QueryToJSON("SELECT 1 AS X FROM RDB$DATABASE").size(), 1u);
  EXPECT_TRUE(worker.GetTableSchema("R_TOVAR").has_value());
  EXPECT_EQ(*worker.GetTableSchema("INC_PRICEBODY"), (TColumnList{"ID=integer", "PRICE=number"}));
}

TEST(DBWorkerUnreachable, FailsWithTheConnectionErrorAndRetries) {
  framework::TSharedAppContext ctx;
  TDBWorkerThread::TSettings s;
  s.Dsn = "127.0.0.1/1:/nonexistent/none.fdb";  // nothing listens on port 1
  s.User = "U";
  s.Password = "P";
  // The long pause matters to the end of this test: Terminate has to cut it short, or WaitFor
  // would far exceed the two seconds allowed.
  s.RetryInterval = 0;  // counts as 10 seconds
  TDBWorkerThread worker(&ctx, s);
  worker.Start();
  try {
    worker.QueryToJSON("SELECT 1 FROM RDB$DATABASE");
    ADD_FAILURE() << "no error";
  } catch (const TDatabaseUnavailable& e) {
    // The exception carries a ready HTTP answer, a status and a JSON body. Its message contains
    // the server's address, which shows that the cause of the failure is passed on.
    EXPECT_EQ(e.Status(), 503);
    EXPECT_EQ(json::parse(e.Body())["error"], "Database not available");
    EXPECT_NE(json::parse(e.Body())["message"].get<std::string>().find("127.0.0.1"), std::string::npos) << e.Body();
  }
  framework::TWorkerStatus st;
  for (int i = 0; i < 100 && !ctx.TryGetWorkerStatus("DBWorker", st); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(st.Status, framework::stError);
  EXPECT_FALSE(st.StatusMessage.empty());
  auto t0 = std::chrono::steady_clock::now();
  // Terminate only asks the thread to stop; WaitFor returns once it has, so the time is measured
  // across both.
  worker.Terminate();
  worker.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "a stop does not wait out the pause";
}

// Attachments of the database other than the caller's own.
int64_t OtherAttachments(fb::TFbAttachment& admin) {
  // Firebird fixes the contents of the MON$ tables at their first use in a transaction. A new
  // transaction for each call is what makes repeated counts follow the real state.
  fb::TFbTransaction tr = admin.StartTransaction();
  fb::TFbStatement st = admin.Prepare(
      tr, "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
  return st.ExecuteReturning(tr)[0].AsInt64();
}

// Ends the attachment with the lowest id, leaving the caller's own and the remaining ones alone.
// Exactly one row must be deleted, so the helper also fails when there was nothing to kill.
void KillOneOtherAttachment(fb::TFbAttachment& admin) {
  fb::TFbTransaction tr = admin.StartTransaction();
  fb::TFbStatement st = admin.Prepare(
      tr,
      "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = (SELECT MIN(MON$ATTACHMENT_ID) FROM MON$ATTACHMENTS "
      "WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0)");
  EXPECT_EQ(st.Execute(tr), 1u);
  tr.Commit();
}

TEST_F(DBWorker, PreparedStatementsAreKeptPerAttachmentAndRenewedAfterAReconnect) {
  // A statement that fails to prepare is not kept: once the table exists, the
  // same text works.
  EXPECT_THROW(worker->QueryToJSON("SELECT * FROM LATE_TABLE"), fb::TFbError);
  // Created through the test database's own connection, after the worker has already failed on the
  // same SQL text.
  db->Exec("CREATE TABLE LATE_TABLE (ID INTEGER);");
  db->Exec("INSERT INTO LATE_TABLE (ID) VALUES (1);");
  EXPECT_EQ(worker->QueryToJSON("SELECT * FROM LATE_TABLE").dump(), R"([{"ID":1}])");
  // The prepared statement goes with its attachment: after the server drops
  // the attachments, the changed table is seen in full.
  fb::TFbAttachment admin = db->Connect();
  {
    fb::TFbTransaction tr = admin.StartTransaction();
    admin.Prepare(tr, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0")
        .Execute(tr);
    tr.Commit();
  }
  db->Exec("ALTER TABLE LATE_TABLE ADD NAME VARCHAR(10);");
  db->Exec("UPDATE LATE_TABLE SET NAME = 'x';");
  EXPECT_EQ(worker->QueryToJSON("SELECT * FROM LATE_TABLE").dump(), R"([{"ID":1,"NAME":"x"}])");
  worker.reset();  // its prepared statements hold the table
  db->Exec("DROP TABLE LATE_TABLE;");
}

TEST_F(DBWorker, ReadsRunInReadOnlyTransactions) {
  worker->QueryToJSON("SELECT 1 AS X FROM RDB$DATABASE");
  // A statement that writes through QueryToJSON must say so.
  try {
    // The text starts with SELECT, but the procedure it selects from writes. The worker does not
    // work this out from the text: it runs the query read-only and the server refuses.
    worker->QueryToJSON("SELECT TOVAR_ID FROM IMPORT_SETITEM(0, 'ro', NULL, NULL, NULL, NULL, 0, 0)");
    ADD_FAILURE() << "a write ran in a read-only transaction";
  } catch (const fb::TFbError& e) {
    EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
  }
  // The access mode is the third argument, hence the empty parameter object. With TAccess::Write
  // the same procedure runs and returns the id of the item.
  auto rows = worker->QueryToJSON("SELECT TOVAR_ID FROM IMPORT_SETITEM(0, 'rw', NULL, NULL, NULL, NULL, 0, 0)", json::object(),
                                  TDBWorkerThread::TAccess::Write);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0]["TOVAR_ID"].get<int64_t>(), 0);
}

TEST(DBWorkerPool, ConcurrentRequestsRunOnSeveralAttachmentsAndSurviveOneKilled) {
  test::TestDatabase db({"schema.sql"}, "dbworker-pool");
  framework::TSharedAppContext ctx;
  auto settings = test::WorkerSettings(db);
  // Half as many attachments as threads, so requests have to share the pool and wait for a free
  // one.
  settings.Attachments = 4;
  TDBWorkerThread worker(&ctx, settings);
  EXPECT_EQ(worker.PoolSize(), 4u);
  fb::TFbAttachment admin = db.Connect();
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  std::string lastFailure;
  std::mutex failureLock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Runs until stop is set, so load is kept up before, during and after the kill. The thread
      // number and the counter form the name, such as "p3-17", and no two inserts collide.
      for (int i = 0; !stop; ++i) {
        try {
          int32_t id = worker.ExecReturningID("INSERT INTO R_STORAGES (NAME) VALUES (:n) RETURNING ID",
                                              json{{"n", "p" + std::to_string(t) + "-" + std::to_string(i)}});
          auto rows = worker.QueryToJSON("SELECT NAME FROM R_STORAGES WHERE ID = :id", json{{"id", id}});
          if (rows.size() != 1) throw std::runtime_error("row not found");
          ++done;
        } catch (const std::exception& e) {
          ++failures;
          // lastFailure is a plain string written by several threads, hence the lock. It is read
          // without one after the threads are joined.
          std::lock_guard<std::mutex> lock(failureLock);
          lastFailure = e.what();
        }
      }
    });
  }
  // Waits for at most 400 * 25 ms = 10 seconds and then returns without a word. The check of done
  // at the end of the test turns a stall into a failure.
  auto waitDone = [&](int n) {
    for (int i = 0; i < 400 && done < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  };
  waitDone(200);
  // Two is enough to prove parallel work, since the count is a sample of a moving state. The upper
  // bound is the pool size; the admin attachment leaves itself out of the count.
  EXPECT_GE(OtherAttachments(admin), 2) << "requests run side by side on several attachments";
  EXPECT_LE(OtherAttachments(admin), 4);
  // The count is taken just before the kill, so the 200 further requests had to finish with one
  // attachment lost.
  int before = done;
  KillOneOtherAttachment(admin);
  waitDone(before + 200);
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_GE(done, before + 200) << "the others went on";
  // Only a write whose commit met the killed connection may fail (its outcome is unknown).
  EXPECT_LE(failures, 1) << lastFailure;
}

TEST(DBWorkerHung, StatementsOnAHungServerAnswer503AndTheServiceRecovers) {
  test::TTcpRelay relay(3050);  // forked before the client library starts its threads
  test::TestDatabase db({"schema.sql"}, "dbworker-hung");
  const std::string& dsn = db.Dsn();
  framework::TSharedAppContext ctx;
  auto settings = test::WorkerSettings(db);
  settings.Dsn = "127.0.0.1/" + std::to_string(relay.Port()) + ":" + dsn.substr(dsn.find(':') + 1);
  settings.StatementTimeout = 2;
  settings.ConnectTimeout = 3;
  settings.Attachments = 2;
  TDBWorkerThread worker(&ctx, settings);
  worker.Start();
  // Connects while the relay still passes data. The next query then hangs in a statement on an
  // open attachment, and not in a connection attempt.
  EXPECT_EQ(worker.QueryToJSON("SELECT 1 AS X FROM RDB$DATABASE").size(), 1u);

  relay.Pause();
  auto t0 = std::chrono::steady_clock::now();
  try {
    worker.QueryToJSON("SELECT COUNT(*) AS N FROM R_TOVAR");
    ADD_FAILURE() << "answered through a paused relay";
  } catch (const TDatabaseUnavailable& e) {
    EXPECT_EQ(e.Status(), 503);
    EXPECT_EQ(json::parse(e.Body())["error"], "Database not available") << e.Body();
  }
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, std::chrono::seconds(12)) << "the statement limit and a short grace, not for ever";
  framework::TWorkerStatus st;
  // The status is read once, without polling: by the time the caller has its 503, the context must
  // already show the error.
  ASSERT_TRUE(ctx.TryGetWorkerStatus("DBWorker", st));
  EXPECT_EQ(st.Status, framework::stError);
  EXPECT_FALSE(st.StatusMessage.empty());

  relay.Resume();
  bool served = false;
  // The first tries may still fail while the worker replaces its attachments, so errors are
  // swallowed and the query is repeated up to 40 times with a pause of 250 ms.
  for (int i = 0; i < 40 && !served; ++i) {
    try {
      served = worker.QueryToJSON("SELECT 3 AS X FROM RDB$DATABASE").size() == 1;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  EXPECT_TRUE(served) << "serves again without a restart";
  // A served request does not mean that the status has been updated yet, so it is given about four
  // more seconds.
  for (int i = 0; i < 40 && !(ctx.TryGetWorkerStatus("DBWorker", st) && st.Status == framework::stOK); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(st.Status, framework::stOK) << st.StatusMessage;
}

// Connects anew for each count, so it sees what is committed and not what a worker still holds in
// an open transaction. The match is by prefix: "blk-5" would count "blk-50" and "blk-500" as well.
int64_t CountStorages(const test::TestDatabase& db, const std::string& prefix) {
  fb::TFbAttachment a = db.Connect();
  fb::TFbTransaction tr = a.StartTransaction();
  fb::TFbStatement st = a.Prepare(tr, "SELECT COUNT(*) FROM R_STORAGES WHERE NAME STARTING WITH :P");
  st.Set("P", prefix);
  return st.ExecuteReturning(tr)[0].AsInt64();
}

TEST_F(DBWorker, ImportWorkCommitsInBlocksAndUndoesOnlyRefusedRows) {
  auto settings = test::WorkerSettings(*db);
  settings.ImportBlockTime = std::chrono::minutes(10);  // blocks by their rows here
  // Replaces the fixture's worker, because settings are handed over at construction.
  worker = std::make_unique<TDBWorkerThread>(&ctx, settings);
  const int block = settings.ImportBlockRows;
  const int rows = block + 10;
  worker->BeginImportWork();
  int refused = 0;
  for (int i = 1; i <= rows; ++i) {
    // Each row runs between BeginRow and EndRow, and EndRow(false) takes back what the row wrote.
    // For row 500 that includes its first insert, which had succeeded.
    worker->BeginRow();
    bool keep = true;
    try {
      worker->ExecSQL("INSERT INTO R_STORAGES (NAME) VALUES (:N)", json{{"N", "blk-" + std::to_string(i)}});
      // Row 500 writes, then meets a refusal: the whole row goes, nothing else.
      if (i == 500) worker->ExecSQL("INSERT INTO R_STORAGES (ID, NAME) VALUES ('not a number', 'x')");
    } catch (const fb::TFbError&) {
      keep = false;
      ++refused;
    }
    worker->EndRow(keep);
    // Refused rows do not count towards a block. With a block of 1,000, row 500 is refused, so row
    // 1,000 is only the 999th kept one and row 1,001 completes the block. The count then equals
    // block exactly, with nothing of a later row in it.
    if (i == block + 1) {
      // The first block (1,000 kept rows) is committed: another attachment sees it.
      EXPECT_EQ(CountStorages(*db, "blk-"), block);
    }
  }
  // A row left open when the import ends (a failure) is undone.
  worker->BeginRow();
  worker->ExecSQL("INSERT INTO R_STORAGES (NAME) VALUES ('blk-open')");
  // Commits the kept rows of the unfinished block and drops the row that has no EndRow. With a
  // block of 1,000 that leaves 1,010 - 1 = 1,009 rows.
  worker->EndImportWork();
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(CountStorages(*db, "blk-"), rows - 1) << "the rows before and after the refused one stay";
  // This is a prefix count as well. It stands for row 500 alone as long as fewer than 5,000 rows
  // are written.
  EXPECT_EQ(CountStorages(*db, "blk-500"), 0);
  EXPECT_EQ(CountStorages(*db, "blk-open"), 0);
  // Afterwards statements run on their own again.
  worker->ExecSQL("INSERT INTO R_STORAGES (NAME) VALUES ('blk-after')");
  EXPECT_EQ(CountStorages(*db, "blk-after"), 1);
}

TEST_F(DBWorker, ImportWorkCommitsABlockOnceItIsOldEnough) {
  auto settings = test::WorkerSettings(*db);
  // Far more rows than the test writes, so age is the only thing that can complete a block here.
  settings.ImportBlockRows = 1000000;
  settings.ImportBlockTime = std::chrono::milliseconds(200);
  worker = std::make_unique<TDBWorkerThread>(&ctx, settings);
  worker->BeginImportWork();
  for (const char* name : {"old-1", "old-2"}) {
    worker->BeginRow();
    worker->ExecSQL("INSERT INTO R_STORAGES (NAME) VALUES (:N)", json{{"N", name}});
    worker->EndRow(true);
    // After "old-1" the block is only just begun and nothing is committed, so the count is 0. The
    // sleep takes it past 200 ms, and the EndRow of "old-2" finds it old enough and commits both
    // rows together.
    EXPECT_EQ(CountStorages(*db, "old-"), name == std::string("old-1") ? 0 : 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  worker->EndImportWork();
  EXPECT_EQ(CountStorages(*db, "old-"), 2);
}

// ---- the kept read transaction ----

// A worker of one attachment, so that every read runs on the same one.
TDBWorkerThread::TSettings OneAttachment(const test::TestDatabase& db) {
  auto settings = test::WorkerSettings(db);
  settings.Attachments = 1;
  return settings;
}

TEST_F(DBWorker, AReadSeesWhatAnotherAttachmentCommittedAMomentBefore) {
  worker = std::make_unique<TDBWorkerThread>(&ctx, OneAttachment(*db));
  db->Exec("INSERT INTO R_STORAGES (ID, NAME) VALUES (7101, 'seen-before')");
  const std::string read = "SELECT NAME FROM R_STORAGES WHERE ID = 7101";
  EXPECT_EQ(worker->QueryToJSON(read).dump(), R"([{"NAME":"seen-before"}])");  // the read transaction stays open
  fb::TFbAttachment other = db->Connect();
  // Two rounds show that each commit becomes visible and not merely the first one after the
  // transaction was opened. The query text stays the same, so an answer kept from an earlier read
  // would show.
  for (const char* name : {"seen-after", "seen-again"}) {
    fb::TFbTransaction tr = other.StartTransaction();
    fb::TFbStatement st = other.Prepare(tr, "UPDATE R_STORAGES SET NAME = :N WHERE ID = 7101");
    st.Set("N", std::string(name));
    st.Execute(tr);
    tr.Commit();
    EXPECT_EQ(worker->QueryToJSON(read).dump(), std::string(R"([{"NAME":")") + name + R"("}])")
        << "the commit shows in the very next read";
  }
}

TEST_F(DBWorker, TheKeptReadTransactionIsRenewedOnceItIsOld) {
  auto settings = OneAttachment(*db);
  settings.ReadRenewal = std::chrono::milliseconds(300);
  // The reads' clock is the test's: what is old does not hang on how busy
  // the machine is.
  auto ticks = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  // The counter is captured as a shared pointer because the worker is destroyed in TearDown, after
  // the locals of this test are gone, and may still hold this function.
  settings.ReadClock = [ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks->load()));
  };
  auto step = [&](std::chrono::milliseconds by) {
    *ticks += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  };
  worker = std::make_unique<TDBWorkerThread>(&ctx, settings);
  // The server's own transaction number tells whether two reads shared a transaction. It is a
  // BIGINT and so arrives as text.
  auto transaction = [&] {
    return worker->QueryToJSON("SELECT CURRENT_TRANSACTION AS T FROM RDB$DATABASE")[0]["T"].get<std::string>();
  };
  const std::string first = transaction();
  EXPECT_EQ(transaction(), first) << "kept open between reads";
  // At 299 ms the transaction is kept and at 300 ms it is replaced, so the renewal begins when the
  // age reaches ReadRenewal, not after it is passed.
  step(std::chrono::milliseconds(299));
  EXPECT_EQ(transaction(), first) << "kept until it is old";
  step(std::chrono::milliseconds(1));
  const std::string renewed = transaction();
  EXPECT_NE(renewed, first);
  EXPECT_EQ(transaction(), renewed);
  // The old one was ended, not left open beside the new one.
  fb::TFbAttachment other = db->Connect();
  fb::TFbTransaction tr = other.StartTransaction();
  fb::TFbStatement st = other.Prepare(tr, "SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$TRANSACTION_ID = :T");
  st.Set("T", static_cast<int64_t>(std::stoll(first)));
  // Zero for the old transaction and, below, one for the new: the first has ended and the second
  // is still open after its read.
  EXPECT_EQ(st.ExecuteReturning(tr)[0].AsInt64(), 0);
  st.Set("T", static_cast<int64_t>(std::stoll(renewed)));
  EXPECT_EQ(st.ExecuteReturning(tr)[0].AsInt64(), 1);
  tr.Commit();
}

// For the first `StaleFor` reads, the server refuses the read as it does
// when the kept transaction's handle went stale; counts the reads that ran in
// a kept transaction.
class TStaleReadsWorker : public TDBWorkerThread {
 public:
  using TDBWorkerThread::TDBWorkerThread;
  std::atomic<int> Reads{0};
  int StaleFor = 0;

 protected:
  // Called before each read in a kept transaction, so Reads counts the tries. With StaleFor at 1,
  // the first try compares 0 < 1 and throws, and the second compares 1 < 1 and goes through.
  void BeforeKeptRead(fb::TFbAttachment&, fb::TFbTransaction&) override {
    if (Reads++ < StaleFor)
      throw fb::TFbError("invalid transaction handle (expecting explicit transaction start)", {isc_bad_trans_handle},
                         -901, "08003");
  }
};

TEST_F(DBWorker, OnlyAReadRefusedInAStaleTransactionIsRunAgainOnce) {
  TStaleReadsWorker stale(&ctx, OneAttachment(*db));
  const std::string read = "SELECT CURRENT_TRANSACTION AS T FROM RDB$DATABASE";
  const json kept = stale.QueryToJSON(read);  // connects and opens the kept transaction
  // The same transaction number twice: the second read ran in the transaction the first had left
  // open.
  EXPECT_EQ(stale.QueryToJSON(read), kept);

  // Stale once: run again in a new transaction, and answered.
  stale.Reads = 0;
  stale.StaleFor = 1;
  const json renewed = stale.QueryToJSON(read);
  // Two tries for one call: the refused one and its repetition.
  EXPECT_EQ(stale.Reads, 2);
  EXPECT_NE(renewed, kept) << "the second try runs in a new transaction";

  // Stale again on the second try: the failure goes to the caller; no third try.
  stale.Reads = 0;
  stale.StaleFor = 2;
  try {
    stale.QueryToJSON(read);
    ADD_FAILURE() << "read in a stale transaction";
  } catch (const fb::TFbError& e) {
    EXPECT_TRUE(e.IsHandleStale()) << e.what();
  }
  EXPECT_EQ(stale.Reads, 2);

  // Refused for their own reasons: run once, not again.
  stale.StaleFor = 0;
  // A failed conversion, a missing table and a missing column. None of them is a stale handle, so
  // a second try would only repeat the error, and the count must stay at one.
  for (const char* refused : {"SELECT CAST('abc' AS INTEGER) AS X FROM RDB$DATABASE", "SELECT * FROM NO_SUCH_TABLE",
                              "SELECT X FROM RDB$DATABASE"}) {
    SCOPED_TRACE(refused);
    stale.Reads = 0;
    EXPECT_THROW(stale.QueryToJSON(refused), fb::TFbError);
    EXPECT_EQ(stale.Reads, 1);
  }
  EXPECT_EQ(stale.QueryToJSON("SELECT 5 AS X FROM RDB$DATABASE").dump(), R"([{"X":5}])") << "and reads go on";
}

// ---- exchanges with the server ----

// A plain client of libfbclient's object API alone, no code of the access
// layer: a statement prepared once, its id bound by position, each run in a
// transaction of its own (start, execute, commit).
class TPlainClient {
 public:
  // The status wrapper throws on a failed call, so the results are used without checks. FInput
  // describes the single parameter used by both Run and Read, a 32-bit id; it is built once and
  // does not depend on the statement.
  TPlainClient(const std::string& dsn, const test::FbTestEnv& env)
      : FMaster(Firebird::fb_get_master_interface()), FStatus(FMaster->getStatus()), FSt(FStatus) {
    Firebird::IXpbBuilder* dpb = FMaster->getUtilInterface()->getXpbBuilder(&FSt, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&FSt, isc_dpb_user_name, env.User.c_str());
    dpb->insertString(&FSt, isc_dpb_password, env.Password.c_str());
    dpb->insertString(&FSt, isc_dpb_lc_ctype, "UTF8");
    Firebird::IProvider* provider = FMaster->getDispatcher();
    FAttachment = provider->attachDatabase(&FSt, dsn.c_str(), dpb->getBufferLength(&FSt), dpb->getBuffer(&FSt));
    provider->release();
    dpb->dispose();
    Firebird::IMetadataBuilder* b = FMaster->getMetadataBuilder(&FSt, 1);
    // The lowest bit of a Firebird type code marks the value as nullable, so SQL_LONG + 1 is a
    // nullable 32-bit integer.
    b->setType(&FSt, 0, SQL_LONG + 1);
    b->setLength(&FSt, 0, 4);
    FInput = b->getMetadata(&FSt);
    b->release();
  }
  // The order matters: the kept read transaction and the statements belong to the attachment and
  // go before the detach, and the status is disposed of last because the calls above report
  // through it. FReads is null if Read was never used.
  ~TPlainClient() {
    if (FReads != nullptr) FReads->commit(&FSt);
    for (auto& [sql, statement] : FStatements) statement->free(&FSt);
    FInput->release();
    FAttachment->detach(&FSt);
    FStatus->dispose();
  }
  // Runs the statement with "?" bound to the id; with RETURNING, true when
  // it returned a value, else true.
  bool Run(const std::string& sql, int32_t id) {
    const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_write,
                                 isc_tpb_wait};
    Firebird::ITransaction* tr = FAttachment->startTransaction(&FSt, sizeof tpb, tpb);
    // A reference into the map: a new text yields a null slot, and the assignment below stores the
    // prepared statement there. Later runs of the same text skip the prepare.
    Firebird::IStatement*& statement = FStatements[sql];
    if (statement == nullptr) {
      // The prefetch flag brings the metadata along with the prepare, so asking for the output
      // format later does not add an exchange to the count.
      statement = FAttachment->prepare(&FSt, tr, 0, sql.c_str(), 3, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    }
    // Filled with zeros, which also sets the null indicator to "not null"; only the id has to be
    // copied in.
    std::vector<unsigned char> in(FInput->getMessageLength(&FSt), 0);
    std::memcpy(in.data() + FInput->getOffset(&FSt, 0), &id, sizeof id);
    const bool bound = sql.find('?') != std::string::npos;
    Firebird::IMessageMetadata* out = statement->getOutputMetadata(&FSt);
    std::vector<unsigned char> buffer(out->getMessageLength(&FSt) + 8);
    const bool returning = out->getCount(&FSt) > 0;
    const unsigned nullOffset = returning ? out->getNullOffset(&FSt, 0) : 0;
    statement->execute(&FSt, tr, bound ? FInput : nullptr, bound ? in.data() : nullptr, returning ? out : nullptr,
                       returning ? buffer.data() : nullptr);
    tr->commit(&FSt);
    out->release();
    // "UPDATE ... RETURNING 1" gives 1 for a row found and NULL when no row matched, so the null
    // indicator tells the two apart. Without output columns it stays 0 and the result is true.
    int16_t null = 0;
    if (returning) std::memcpy(&null, buffer.data() + nullOffset, sizeof null);
    return null == 0;
  }

  // Reads every row of the query with "?" bound to the id, in a read-only
  // transaction kept open across calls, blobs segment by segment; the rows.
  size_t Read(const std::string& sql, int32_t id) {
    const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_read,
                                 isc_tpb_wait};
    // Opened by the first call and left open until the destructor, so a measured read pays for
    // neither a start nor a commit.
    if (FReads == nullptr) FReads = FAttachment->startTransaction(&FSt, sizeof tpb, tpb);
    Firebird::IStatement*& statement = FStatements[sql];
    if (statement == nullptr) {
      statement = FAttachment->prepare(&FSt, FReads, 0, sql.c_str(), 3, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    }
    std::vector<unsigned char> in(FInput->getMessageLength(&FSt), 0);
    std::memcpy(in.data() + FInput->getOffset(&FSt, 0), &id, sizeof id);
    Firebird::IMessageMetadata* out = statement->getOutputMetadata(&FSt);
    std::vector<unsigned char> row(out->getMessageLength(&FSt));
    // The id is passed in each case, unlike in Run, so the query must have its one "?".
    Firebird::IResultSet* rs = statement->openCursor(&FSt, FReads, FInput, in.data(), out, 0);
    size_t rows = 0;
    while (rs->fetchNext(&FSt, row.data()) == Firebird::IStatus::RESULT_OK) {
      ++rows;
      for (unsigned i = 0; i < out->getCount(&FSt); ++i) {
        int16_t null = 0;
        std::memcpy(&null, row.data() + out->getNullOffset(&FSt, i), sizeof null);
        // Clearing the lowest bit drops the nullable mark, so one comparison covers both forms of
        // the blob type. A NULL blob has no id to open.
        if ((out->getType(&FSt, i) & ~1u) != SQL_BLOB || null != 0) continue;
        ISC_QUAD blobId;
        std::memcpy(&blobId, row.data() + out->getOffset(&FSt, i), sizeof blobId);
        Firebird::IBlob* blob = FAttachment->openBlob(&FSt, FReads, &blobId, 0, nullptr);
        char segment[32768];
        unsigned got = 0;
        // RESULT_SEGMENT means that the segment is longer than the buffer and its rest comes with
        // the next call, so it continues the loop just as RESULT_OK does. The text itself is not
        // kept.
        for (;;) {
          int rc = blob->getSegment(&FSt, sizeof segment, segment, &got);
          if (rc != Firebird::IStatus::RESULT_OK && rc != Firebird::IStatus::RESULT_SEGMENT) break;
        }
        blob->close(&FSt);
      }
    }
    rs->close(&FSt);
    out->release();
    return rows;
  }

 private:
  // Members are initialised in this order, and each of the first three is made from the one before
  // it: the master gives the status, and the wrapper is built on the status.
  Firebird::IMaster* FMaster;
  Firebird::IStatus* FStatus;
  Firebird::ThrowStatusWrapper FSt;
  Firebird::ITransaction* FReads = nullptr;
  Firebird::IAttachment* FAttachment = nullptr;
  Firebird::IMessageMetadata* FInput = nullptr;
  // One prepared statement for each SQL text, owned by this object and freed in the destructor.
  std::map<std::string, Firebird::IStatement*> FStatements;
};

TEST(DBWorkerExchanges, NoMoreExchangesThanAPlainClientAndMissingIdsToldApart) {
  test::TTcpRelay relay(3050);
  test::TestDatabase db({"schema.sql"}, "dbworker-exchanges");
  const std::string& dsn = db.Dsn();
  const std::string relayed = "127.0.0.1/" + std::to_string(relay.Port()) + ":" + dsn.substr(dsn.find(':') + 1);
  framework::TSharedAppContext ctx;
  auto settings = test::WorkerSettings(db);
  settings.Dsn = relayed;
  // With one attachment the measured run finds the statement that the unmeasured run prepared.
  // With more it could land on an attachment that has to prepare it first.
  settings.Attachments = 1;
  TDBWorkerThread worker(&ctx, settings);  // not started: no keeper's checks in between
  TPlainClient plain(relayed, db.Env());

  // Each case: the worker's operation and the plain client's statement (with
  // the id it binds) for the same work, run once unmeasured (both prepare)
  // and then measured.
  struct TCase {
    std::string What;
    // Captures the worker and the counters by reference, so a case is valid only within this test.
    std::function<bool()> Worker;
    std::string Plain;
    std::function<int32_t()> PlainId;
    bool Expected;
  };
  const json name{{"NAME", "exchanges"}};
  // Wraps a constant id as a function, since PlainId is called anew for each run.
  const auto fixed = [](int32_t id) { return [id] { return id; }; };
  std::vector<TCase> cases;
  // The statement has no "?", so the id 0 is ignored.
  cases.push_back({"insert", [&] { return worker.CreateGood(json{{"NAME", "g"}, {"GROUP_ID", 0}}) == R"({"status":"ok"})"; },
                   "INSERT INTO R_TOVAR (NAME, GROUP_ID) VALUES ('g', 0)", fixed(0), true});
  db.Exec("INSERT INTO R_TOVAR (ID, NAME, GROUP_ID) VALUES (9001, 'kept', 0)");
  cases.push_back({"update", [&] { return worker.UpdateGood(9001, name); },
                   "UPDATE R_TOVAR SET NAME = 'exchanges' WHERE ID = ? RETURNING 1", fixed(9001), true});
  // Rows for the deletes, one for each run of either side.
  for (int id = 9010; id < 9014; ++id)
    db.Exec("INSERT INTO R_TOVAR (ID, NAME, GROUP_ID) VALUES (" + std::to_string(id) + ", 'gone', 0)");
  // Both sides draw from this counter. The worker deletes 9010 unmeasured and 9012 measured, the
  // plain client 9011 and 9013, so each of the four runs finds its row.
  int32_t nextRow = 9010;
  cases.push_back({"delete", [&] { return worker.DeleteGood(nextRow++); }, "DELETE FROM R_TOVAR WHERE ID = ? RETURNING 1",
                   [&] { return nextRow++; }, true});
  // Every book: a change and a delete of an id no row has are told apart.
  const int32_t missing = 2000000000;
  const std::vector<std::pair<std::string, std::function<bool()>>> updates = {
      {"R_CONTRAGENTS", [&] { return worker.UpdateContragent(missing, name); }},
      {"R_GROUPS", [&] { return worker.UpdateCategory(missing, name); }},
      {"R_TOVAR", [&] { return worker.UpdateGood(missing, name); }},
      {"R_MEASURES", [&] { return worker.UpdateUnit(missing, name); }},
      {"R_STORAGES", [&] { return worker.UpdateWarehouse(missing, name); }},
      {"R_WORKERS", [&] { return worker.UpdateWorker(missing, name); }}};
  const std::vector<std::pair<std::string, std::function<bool()>>> deletes = {
      {"R_CONTRAGENTS", [&] { return worker.DeleteContragent(missing); }},
      {"R_GROUPS", [&] { return worker.DeleteCategory(missing); }},
      {"R_TOVAR", [&] { return worker.DeleteGood(missing); }},
      {"R_MEASURES", [&] { return worker.DeleteUnit(missing); }},
      {"R_STORAGES", [&] { return worker.DeleteWarehouse(missing); }},
      {"R_WORKERS", [&] { return worker.DeleteWorker(missing); }}};
  for (const auto& [table, op] : updates) {
    cases.push_back({"update of a missing id in " + table, op,
                     "UPDATE " + table + " SET NAME = 'exchanges' WHERE ID = ? RETURNING 1", fixed(missing), false});
  }
  for (const auto& [table, op] : deletes) {
    cases.push_back({"delete of a missing id in " + table, op, "DELETE FROM " + table + " WHERE ID = ? RETURNING 1",
                     fixed(missing), false});
  }

  // A read: the row with its text blob, in the kept read transaction.
  db.Exec("UPDATE R_TOVAR SET DESCRIPTION = 'Опис для читання' WHERE ID = 9001");
  {
    SCOPED_TRACE("read");
    const std::string get = "SELECT * FROM R_TOVAR WHERE ID = ?";
    // The unmeasured round: both sides prepare the query and open their kept read transaction, so
    // that the measured round compares the reads alone.
    ASSERT_TRUE(worker.GetGood(9001).has_value());
    ASSERT_EQ(plain.Read(get, 9001), 1u);
    const uint64_t start = relay.Exchanges();
    EXPECT_TRUE(worker.GetGood(9001).has_value());
    const uint64_t workerExchanges = relay.Exchanges() - start;
    EXPECT_EQ(plain.Read(get, 9001), 1u);
    // The relay keeps one running total for both clients, so the worker's share is taken off. From
    // 100 at the start, 103 after the worker and 106 at the end, each side used 3.
    const uint64_t plainExchanges = relay.Exchanges() - start - workerExchanges;
    EXPECT_EQ(workerExchanges, plainExchanges) << "the worker's exchanges against the plain client's";
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    // The unmeasured run must already give the expected result, or the comparison below would set
    // two different kinds of work side by side.
    ASSERT_EQ(c.Worker(), c.Expected);
    ASSERT_EQ(plain.Run(c.Plain, c.PlainId()), c.Expected);
    const uint64_t start = relay.Exchanges();
    EXPECT_EQ(c.Worker(), c.Expected);
    const uint64_t workerExchanges = relay.Exchanges() - start;
    EXPECT_EQ(plain.Run(c.Plain, c.PlainId()), c.Expected);
    const uint64_t plainExchanges = relay.Exchanges() - start - workerExchanges;
    EXPECT_EQ(workerExchanges, plainExchanges) << "the worker's exchanges against the plain client's";
    // Guards the comparison above against being true as 0 == 0, should the traffic not pass
    // through the relay.
    EXPECT_GE(plainExchanges, 1u) << "the relay counts";
  }
}

TEST_F(DBWorker, AChangeByAnIdThatIsNotUniqueChangesEveryRowItNames) {
  // ID has no key or unique constraint, so two rows can share the id 1.
  db->Exec("CREATE TABLE DUP_IDS (ID INTEGER, NAME VARCHAR(20))");
  db->Exec("INSERT INTO DUP_IDS (ID, NAME) VALUES (1, 'a')");
  db->Exec("INSERT INTO DUP_IDS (ID, NAME) VALUES (1, 'b')");
  db->Exec("INSERT INTO DUP_IDS (ID, NAME) VALUES (2, 'c')");
  // Both rows with the id 1 are changed and the one with 2 is left alone. The result says whether
  // at least one row was found, not how many.
  EXPECT_TRUE(worker->UpdateRecord("DUP_IDS", 1, json{{"NAME", "z"}}));
  EXPECT_EQ(worker->QueryToJSON("SELECT NAME FROM DUP_IDS ORDER BY ID, NAME").dump(),
            R"([{"NAME":"z"},{"NAME":"z"},{"NAME":"c"}])");
  EXPECT_FALSE(worker->UpdateRecord("DUP_IDS", 3, json{{"NAME", "z"}}));
  // Deletes both rows in one call, so the second delete of the same id finds nothing and returns
  // false.
  EXPECT_TRUE(worker->DeleteRecord("DUP_IDS", 1));
  EXPECT_EQ(worker->QueryToJSON("SELECT NAME FROM DUP_IDS").dump(), R"([{"NAME":"c"}])");
  EXPECT_FALSE(worker->DeleteRecord("DUP_IDS", 1));
  worker.reset();  // its prepared statements hold the table
  db->Exec("DROP TABLE DUP_IDS");
}

}  // namespace
}  // namespace vesmer::rest
