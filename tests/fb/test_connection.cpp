// Attachments: connect parameters, refused logins, a killed attachment, lock
// conflicts between two attachments.

#include <gtest/gtest.h>

#include <ibase.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fb/fbdatabase.h"
#include "fb/fbevents.h"
#include "platform/encoding.h"
#include "platform/folders.h"
#include "tests/fb/fbfixture.h"

namespace {

using namespace vesmer::fb;
using namespace std::chrono_literals;

class FbConnectionDb : public vesmer::test::FbDatabaseTest {};

TEST_F(FbConnectionDb, ConnectOptionsAreAccepted) {
  TFbConnectParams p = FParams;
  p.ConnectTimeout = 3;
  p.Charset = "WIN1251";
  auto db = TFbAttachment::Connect(p);
  db.Ping();
  // The filter on CURRENT_CONNECTION is needed because the fixture's attachment, opened as UTF8,
  // is listed in MON$ATTACHMENTS as well.
  EXPECT_EQ(Scalar(db, "SELECT TRIM(C.RDB$CHARACTER_SET_NAME) FROM MON$ATTACHMENTS A JOIN RDB$CHARACTER_SETS C "
                      "ON C.RDB$CHARACTER_SET_ID = A.MON$CHARACTER_SET_ID "
                      "WHERE A.MON$ATTACHMENT_ID = CURRENT_CONNECTION"),
            "WIN1251");
  // This is the database's default set, given by the fixture when it created the database; it does
  // not depend on the connection's Charset.
  EXPECT_EQ(Scalar(db, "SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE"), "WIN1251");
  EXPECT_EQ(Scalar(db, "SELECT CURRENT_USER FROM RDB$DATABASE"), FEnv.User);
  db.Detach();
  EXPECT_FALSE(db.IsAttached());
  EXPECT_THROW(db.Ping(), TFbError);
}

TEST_F(FbConnectionDb, StatementTextArrivesInTheConnectionsCharacterSet) {
  Exec({"CREATE TABLE T_TEXT (ID INTEGER, NAME VARCHAR(40))"});
  // The letters № and ґ exist in WIN1251 as well as in UTF-8, so both connections can carry the
  // name; the quotes and the colon test how the text is parsed.
  const std::string name = "Склад №7 «ґ» 'x':y";
  for (const char* charset : {"WIN1251", "UTF8"}) {
    TFbConnectParams p = FParams;
    p.Charset = charset;
    auto db = TFbAttachment::Connect(p);
    TFbTransaction tr = db.StartTransaction();
    // Cuts the name before its first quote and appends the rest with each quote doubled, so 'x':y
    // becomes ''x'':y and a last quote closes the literal.
    std::string literal = "'" + name.substr(0, name.find('\'')) + "''x'':y'";
    db.ExecuteImmediate(tr, "INSERT INTO T_TEXT (ID, NAME) VALUES (1, " + literal + ")");
    // Here :ID is a parameter but :y stands inside a literal, so the search for named parameters
    // must pass over quoted text.
    TFbStatement st = db.Prepare(tr, "INSERT INTO T_TEXT (ID, NAME) VALUES (:ID, " + literal + ")");
    st.Set("ID", 2);
    st.Execute(tr);
    tr.Commit();
    // Read back on the fixture's UTF8 connection: the same text, byte for byte.
    EXPECT_EQ(Scalar(FDb, "SELECT MIN(NAME) FROM T_TEXT WHERE ID = 1"), name) << charset;
    // An aggregate returns one row even when nothing matches, so a lost insert shows up as a wrong
    // value and not as a query without a row.
    EXPECT_EQ(Scalar(FDb, "SELECT MAX(NAME) FROM T_TEXT WHERE ID = 2"), name) << charset;
    // Both rounds use ids 1 and 2 and the table has no key, so rows left here would mix into the
    // next round's answers.
    Exec({"DELETE FROM T_TEXT"});
  }
  // A letter the connection's set lacks is refused, not sent as something else.
  TFbConnectParams p = FParams;
  p.Charset = "WIN1251";
  auto db = TFbAttachment::Connect(p);
  TFbTransaction tr = db.StartTransaction();
  EXPECT_THROW(db.ExecuteImmediate(tr, "INSERT INTO T_TEXT (ID, NAME) VALUES (3, '中')"), TFbError);
  EXPECT_THROW(db.Prepare(tr, "SELECT '中' FROM RDB$DATABASE"), TFbError);
}

// The server writes names and values into its messages in the connection's
// character set: the messages come out UTF-8 whatever the connection, from
// statements, prepared statements and commits alike.
TEST_F(FbConnectionDb, ErrorMessagesAreUtf8WhateverTheConnectionsCharacterSet) {
  Exec({"CREATE TABLE \"ТОВАР\" (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20) NOT NULL UNIQUE)",
        "INSERT INTO \"ТОВАР\" VALUES (1, 'Склад')"});
  for (const char* charset : {"WIN1251", "UTF8"}) {
    auto db = Connect(charset);
    // Runs a call that must fail and looks for `part` in the UTF-8 message. A call that returns is
    // reported too, so a missing error cannot pass unnoticed.
    auto expectMessage = [&](auto&& call, const std::string& part) {
      try {
        call();
        ADD_FAILURE() << charset << ": no error";
      } catch (const TFbError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(part), std::string::npos) << charset << ": " << message;
      }
    };
    TFbTransaction tr = db.StartTransaction();
    expectMessage([&] { db.ExecuteImmediate(tr, "SELECT * FROM \"НЕМАЄ\""); }, "НЕМАЄ");
    expectMessage([&] { db.Prepare(tr, "SELECT * FROM \"НЕМАЄ\""); }, "НЕМАЄ");
    TFbStatement insert = db.Prepare(tr, "INSERT INTO \"ТОВАР\" VALUES (:ID, :NAME)");
    // Id 2 is free and the name is taken, so it is the UNIQUE constraint on NAME that refuses the
    // row, not the primary key.
    insert.Set("ID", 2);
    insert.Set("NAME", "Склад");
    expectMessage([&] { insert.Execute(tr); }, "on table \"ТОВАР\"");
    // The same statement is executed again to look at another part of the message: a failed
    // execution leaves the statement, its parameters and the transaction usable.
    expectMessage([&] { insert.Execute(tr); }, "'Склад'");
    // Bytes go as they stand, in the connection's character set.
    std::string bytes = "INSERT INTO \"ТОВАР\" VALUES (1, 'x')";
    // The literal is UTF-8 in this source, so only the WIN1251 round has to convert it before the
    // bytes are sent.
    if (std::string(charset) == "WIN1251") {
      std::string win1251;
      ASSERT_TRUE(vesmer::platform::ConvertEncoding(bytes, "CP1251", "UTF-8", win1251, false));
      bytes = win1251;
    }
    expectMessage([&] { db.ExecuteBytes(tr, bytes); }, "\"ТОВАР\"");
    tr.Rollback();
  }
}

// Each case spoils the fixture's working parameters in its own way and names the Firebird code
// expected in the error.
TEST_F(FbConnectionDb, RefusedConnectionsGiveClearErrors) {
  struct Case {
    const char* What;
    std::function<void(TFbConnectParams&)> Change;
    intptr_t Code;
  };
  const Case cases[] = {
      {"wrong password", [](TFbConnectParams& p) { p.Password += "x"; }, isc_login},
      {"unknown user", [](TFbConnectParams& p) { p.User = "NO_SUCH_USER_X"; }, isc_login},
      {"no such database", [](TFbConnectParams& p) { p.Database += ".missing"; }, isc_io_error},
      {"nothing listens on the port",
       [](TFbConnectParams& p) {
         p.Database = "127.0.0.1/1:" + p.Database.substr(p.Database.find(':') + 1);
         p.ConnectTimeout = 2;
       },
       isc_network_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TFbConnectParams p = FParams;
    c.Change(p);
    auto started = std::chrono::steady_clock::now();
    try {
      TFbAttachment::Connect(p);
      ADD_FAILURE() << "connected";
    } catch (const TFbError& e) {
      EXPECT_TRUE(e.HasCode(c.Code)) << e.what();
      EXPECT_GT(std::string(e.what()).size(), 10u);
      // In the wrong-password case the text sent is the real password plus x, so this search would
      // find it in the message there too.
      EXPECT_EQ(std::string(e.what()).find(FEnv.Password), std::string::npos) << "the password is not shown";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST_F(FbConnectionDb, KilledAttachmentReportsConnectionLost) {
  // One probe is a bare ping, the other goes through transaction, prepare and execute, since the
  // loss may surface in a different call for each.
  const std::function<void(TFbAttachment&)> probes[] = {
      [](TFbAttachment& db) { db.Ping(); },
      [](TFbAttachment& db) {
        auto tra = db.StartTransaction();
        auto stmt = db.Prepare(tra, "SELECT COUNT(*) FROM RDB$RELATIONS");
        stmt.ExecuteReturning(tra);
      },
  };
  for (size_t i = 0; i < std::size(probes); ++i) {
    SCOPED_TRACE(i);
    auto victim = Connect();
    std::string id = Scalar(victim, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    // The subscription is open when the attachment dies, so its cancelling can be tried at the end
    // of the round.
    TFbEvents events(victim, {"replicate"});
    victim.Ping();

    auto tra = FDb.StartTransaction();
    // Firebird ends an attachment when its row is deleted from MON$ATTACHMENTS; the id was read by
    // the victim itself beforehand.
    auto kill = FDb.Prepare(tra, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :ID");
    kill.Set("ID", std::stoll(id));
    EXPECT_EQ(kill.Execute(tra), 1u);
    tra.Commit();

    try {
      probes[i](victim);
      ADD_FAILURE() << "the killed attachment still answers";
    } catch (const TFbError& e) {
      EXPECT_TRUE(e.IsConnectionLost()) << e.what();
      EXPECT_FALSE(e.IsLockConflict());
    }
    // Later calls keep saying so (the client library then reports the handle itself as dead).
    try {
      victim.Ping();
      ADD_FAILURE() << "the killed attachment answers a second time";
    } catch (const TFbError& e) {
      EXPECT_TRUE(e.IsConnectionLost()) << e.what();
    }
    // A subscription on the dead attachment can still be cancelled and destroyed.
    events.Cancel();
    EXPECT_FALSE(events.IsActive());
  }
  // The killer's own attachment is unaffected.
  FDb.Ping();
}

TEST_F(FbConnectionDb, ObjectsOutlivingTheirAttachmentFailCleanly) {
  // Leaves out the server's own system attachments. Scalar runs it in a new transaction each time,
  // which matters because a transaction keeps seeing its first snapshot of the MON$ tables.
  const char* countSql = "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0";
  // Round 1 leaves only a transaction behind, round 2 adds a statement with an open cursor, round
  // 3 an event subscription as well.
  for (int objects = 1; objects <= 3; ++objects) {
    SCOPED_TRACE(objects);
    {
      auto db = std::make_unique<TFbAttachment>(Connect());
      auto tra = db->StartTransaction();
      TFbStatement stmt;
      TFbResultSet rs;
      std::unique_ptr<TFbEvents> events;
      if (objects >= 2) {
        stmt = db->Prepare(tra, "SELECT RDB$RELATION_NAME FROM RDB$RELATIONS");
        rs = stmt.Open(tra);
        ASSERT_TRUE(rs.Next());
      }
      if (objects >= 3) events = std::make_unique<TFbEvents>(*db, std::vector<std::string>{"replicate"});
      // The two are the fixture's attachment and `db`.
      EXPECT_EQ(Scalar(countSql), "2");
      // Detaching with the transaction open fails; the attachment is given up all the same.
      EXPECT_THROW(db->Detach(), TFbError);
      EXPECT_FALSE(db->IsAttached());
      db.reset();
      if (objects >= 2) {
        EXPECT_THROW(stmt.Execute(tra), TFbError);
        EXPECT_THROW(rs.Next(), TFbError);
      }
      EXPECT_THROW(tra.Commit(), TFbError);
    }
    // Once its objects are gone the connection is closed.
    std::string count;
    // Closing may take the server a moment, so the count is asked up to 50 times, 100 ms apart,
    // about 5 s in all.
    for (int w = 0; w < 50 && (count = Scalar(countSql)) != "1"; ++w) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count, "1");
  }
}

TEST_F(FbConnectionDb, SecondWriterGetsLockConflict) {
  Exec({"CREATE TABLE STOCK (ID INTEGER NOT NULL PRIMARY KEY, QTY INTEGER)", "INSERT INTO STOCK VALUES (1, 10)"});
  struct Case {
    const char* What;
    TFbTransactionOptions Options;
    std::chrono::milliseconds MinWait;
    std::chrono::milliseconds MaxWait;
  };
  TFbTransactionOptions noWait;
  noWait.Wait = false;
  TFbTransactionOptions timeout;
  timeout.LockTimeout = 3;
  TFbTransactionOptions snapshot;
  snapshot.Isolation = TFbIsolation::Snapshot;
  snapshot.Wait = false;
  // The server counts lock timeouts in whole seconds from an unaligned start.
  const Case cases[] = {{"no wait", noWait, 0ms, 1000ms},
                        {"lock timeout 3 s", timeout, 1500ms, 6000ms},
                        {"snapshot, no wait", snapshot, 0ms, 1000ms}};

  auto other = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // The first update stays uncommitted until the second writer has been refused, so the row is
    // locked during the whole attempt.
    auto first = FDb.StartTransaction();
    auto upd1 = FDb.Prepare(first, "UPDATE STOCK SET QTY = QTY - 1 WHERE ID = 1");
    EXPECT_EQ(upd1.Execute(first), 1u);

    auto second = other.StartTransaction(c.Options);
    auto upd2 = other.Prepare(second, "UPDATE STOCK SET QTY = QTY - 2 WHERE ID = :ID");
    upd2.Set("ID", 1);
    auto started = std::chrono::steady_clock::now();
    try {
      upd2.Execute(second);
      ADD_FAILURE() << "both updated the row";
    } catch (const TFbError& e) {
      EXPECT_TRUE(e.IsLockConflict()) << e.what();
      EXPECT_FALSE(e.IsConnectionLost());
      EXPECT_FALSE(e.IsUniqueViolation());
    }
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, c.MinWait);
    EXPECT_LT(waited, c.MaxWait);
    second.Rollback();
    first.Commit();
  }
  // Each of the three rounds commits the -1 and rolls back the other transaction: 10 - 3 = 7.
  EXPECT_EQ(Scalar("SELECT QTY FROM STOCK"), "7");
}

TEST_F(FbConnectionDb, ReadOnlyTransactionRefusesWrites) {
  Exec({"CREATE TABLE T (ID INTEGER)"});
  TFbTransactionOptions ro;
  ro.ReadOnly = true;
  auto tra = FDb.StartTransaction(ro);
  EXPECT_EQ(Scalar(FDb, "SELECT COUNT(*) FROM T"), "0");
  EXPECT_THROW(FDb.ExecuteImmediate(tra, "INSERT INTO T VALUES (1)"), TFbError);
}

// Stands outside the fixture because it creates and drops its own database.
TEST(FbDatabaseLifecycle, CreateWithOptionsAndDrop) {
  auto env = vesmer::test::GetFbTestEnv();
  std::string path = vesmer::test::UniqueDatabasePath(env, "fbcreate");
  TFbConnectParams p;
  p.Database = env.Host + ":" + path;
  p.User = env.User;
  p.Password = env.Password;
  TFbCreateOptions options;
  options.DefaultCharset = "UTF8";
  options.PageSize = 16384;
  {
    auto db = TFbAttachment::Create(p, options);
    auto tra = db.StartTransaction();
    auto stmt = db.Prepare(tra, "SELECT MON$PAGE_SIZE, MON$SQL_DIALECT, "
                                "(SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE) FROM MON$DATABASE");
    auto row = stmt.ExecuteReturning(tra);
    EXPECT_EQ(row[0].AsInt64(), 16384);
    // The dialect is not set in the options, so 3 is what Create uses by itself.
    EXPECT_EQ(row[1].AsInt64(), 3);
    EXPECT_EQ(row[2].AsText(), "UTF8");
    tra.Commit();
    // Creating it again fails: it exists.
    EXPECT_THROW(TFbAttachment::Create(p, options), TFbError);
    // Moving the attachment keeps it working; the moved-from one is empty.
    TFbAttachment moved = std::move(db);
    EXPECT_FALSE(db.IsAttached());
    moved.DropDatabase();
    EXPECT_FALSE(moved.IsAttached());
  }
  // Looks on this machine's disk, so the server must run here too.
  EXPECT_FALSE(vesmer::platform::FileExists(path));
}

// A call that runs on another thread is cut short through a cancel handle;
// the handle stays harmless once the attachment is gone.
TEST_F(FbConnectionDb, ACancelHandleClosesTheConnectionOfARunningCall) {
  auto db = Connect();
  TFbCancelHandle handle = db.CancelHandle();
  // Half a second lets the main thread get into the loop before the connection is cut.
  std::thread cutter([&handle] {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(handle.Cancel(true));
  });
  const auto start = std::chrono::steady_clock::now();
  TFbTransaction tr = db.StartTransaction();
  try {
    // Ten thousand million rounds would run far beyond the 30 s allowed below, so only the cut can
    // end the call in time.
    db.ExecuteImmediate(tr, "EXECUTE BLOCK AS DECLARE I BIGINT = 0; BEGIN WHILE (I < 10000000000) DO I = I + 1; END");
    ADD_FAILURE() << "the loop was not cut short";
  } catch (const TFbError& e) {
    EXPECT_TRUE(e.IsConnectionLost()) << e.what();
  }
  cutter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The transaction's connection is gone, so the rollback may fail; both outcomes are accepted.
  try {
    tr.Rollback();
  } catch (const TFbError&) {
  }
  db.Detach();
  handle.Cancel(true);  // after the detach: nothing happens
  // A handle that was never tied to an attachment has nothing to cancel and says so with false.
  EXPECT_FALSE(TFbCancelHandle().Cancel(false));
}

// Read committed without record versions stops at a row another transaction
// has written and not committed; with them, it reads past it.
TEST_F(FbConnectionDb, NoRecordVersionConflictsOnAnUncommittedRow) {
  Exec({"CREATE TABLE T_RV (ID INTEGER)"});
  auto writer = Connect();
  TFbTransaction held = writer.StartTransaction();
  writer.ExecuteImmediate(held, "INSERT INTO T_RV VALUES (1)");
  auto reader = Connect();
  TFbTransactionOptions options{TFbIsolation::ReadCommitted, true, false, 0};
  TFbTransaction plain = reader.StartTransaction(options);
  // With record versions the uncommitted insert is simply not seen, so the count is 0.
  EXPECT_EQ(reader.Prepare(plain, "SELECT COUNT(*) FROM T_RV").ExecuteReturning(plain)[0].AsInt64(), 0);
  plain.Commit();
  options.RecordVersion = false;
  TFbTransaction strict = reader.StartTransaction(options);
  try {
    reader.Prepare(strict, "SELECT COUNT(*) FROM T_RV").ExecuteReturning(strict);
    ADD_FAILURE() << "read past an uncommitted row";
  } catch (const TFbError& e) {
    EXPECT_TRUE(e.IsLockConflict()) << e.what();
  }
  strict.Rollback();
  held.Rollback();
  // The same strict options now read without a conflict, which shows that the open writer caused
  // it and that its row is gone.
  TFbTransaction after = reader.StartTransaction(options);
  EXPECT_EQ(reader.Prepare(after, "SELECT COUNT(*) FROM T_RV").ExecuteReturning(after)[0].AsInt64(), 0);
  after.Commit();
}

}  // namespace
