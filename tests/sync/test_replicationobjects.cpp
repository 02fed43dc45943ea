// The replication objects of db/replication.sql: the receiving side's record
// of applied changes, and what RPL_INSTALL logs or refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fb/fberror.h"
#include "tests/support/testdb.h"

namespace vesmer::test {
namespace {

TEST(ReplicationObjects, AppliedPositionsOnePerSender) {
  TestDatabase db({"schema.sql", "replication.sql"}, "rpl-objects");
  db.Exec("INSERT INTO RPL_APPLIED (SENDER, LAST_ID, APPLIED_AT) VALUES ('/db/main.fdb', 41, CURRENT_TIMESTAMP);");
  fb::TFbAttachment a = db.Connect();
  fb::TFbTransaction tr = a.StartTransaction();
  // The guarded move forward that an applied change makes in its own transaction.
  fb::TFbStatement move = a.Prepare(
      tr, "UPDATE RPL_APPLIED SET LAST_ID = :ID, APPLIED_AT = CURRENT_TIMESTAMP WHERE SENDER = :SENDER AND LAST_ID < :ID");
  move.Set("SENDER", "/db/main.fdb");
  move.Set("ID", 42);
  EXPECT_EQ(move.Execute(tr), 1u);
  EXPECT_EQ(move.Execute(tr), 0u) << "the same change again moves nothing";
  tr.Commit();
  EXPECT_THROW(db.Exec("INSERT INTO RPL_APPLIED (SENDER, LAST_ID) VALUES ('/db/main.fdb', 1);"), fb::TFbError)
      << "one row per sender";
  EXPECT_THROW(db.Exec("INSERT INTO RPL_APPLIED (SENDER) VALUES ('/db/other.fdb');"), fb::TFbError)
      << "a position is always known";
}

struct TInstallCase {
  const char* Name;
  const char* Ddl;        // the logged table T (and what it needs), statements ending with ;
  const char* Refusal;    // what RPL_INSTALL's error says, or nullptr: logged
  const char* Matching;   // logged: the key the statements name
  const char* Insert;     // logged: a row to write
};

// A table is logged only with a key that names one row: its primary key, else a
// unique constraint, else a unique index, on columns that are all NOT NULL. A
// stored column the log cannot carry refuses the table too. Either way the
// refusal names what is refused, and leaves nothing installed. A document
// header's lines table is held to the same rule.
TEST(ReplicationObjects, InstallLogsATableOnlyWithAKeyAndColumnsItCanCarry) {
  const std::vector<TInstallCase> cases = {
      {"no key at all", "CREATE TABLE T (A INTEGER, B VARCHAR(10));",
       "Table T has no key that names one row: neither a primary key nor a unique constraint or unique index on NOT "
       "NULL columns",
       nullptr, nullptr},
      {"an ID that is not unique", "CREATE TABLE T (ID INTEGER NOT NULL, NAME VARCHAR(10)); CREATE INDEX IX_T ON T (ID);",
       "Table T has no key that names one row", nullptr, nullptr},
      {"a unique constraint on a nullable column",
       "CREATE TABLE T (ID INTEGER NOT NULL, CODE VARCHAR(10), CONSTRAINT UQ_T UNIQUE (CODE));",
       "Table T has no key that names one row", nullptr, nullptr},
      {"a unique index with a nullable column",
       "CREATE TABLE T (ID INTEGER NOT NULL, CODE VARCHAR(10)); CREATE UNIQUE INDEX UX_T ON T (ID, CODE);",
       "Table T has no key that names one row", nullptr, nullptr},
      {"an inactive unique index",
       "CREATE TABLE T (ID INTEGER NOT NULL, B INTEGER); CREATE UNIQUE INDEX UX_T ON T (ID); "
       "ALTER INDEX UX_T INACTIVE;",
       "Table T has no key that names one row", nullptr, nullptr},
      {"a unique expression index",
       "CREATE TABLE T (ID INTEGER NOT NULL, NAME VARCHAR(10) NOT NULL); "
       "CREATE UNIQUE INDEX UX_T ON T COMPUTED BY (UPPER(NAME));",
       "Table T has no key that names one row", nullptr, nullptr},
      {"a unique constraint on a NOT NULL column",
       "CREATE TABLE T (ID INTEGER, CODE VARCHAR(10) NOT NULL, CONSTRAINT UQ_T UNIQUE (CODE));", nullptr,
       "MATCHING (\"CODE\")", "INSERT INTO T (CODE) VALUES ('a');"},
      {"a unique index on columns NOT NULL by their domain",
       "CREATE DOMAIN D_CODE AS VARCHAR(10) NOT NULL; CREATE TABLE T (ID INTEGER, A D_CODE, B D_CODE); "
       "CREATE UNIQUE INDEX UX_T ON T (B, A);",
       nullptr, "MATCHING (\"B\", \"A\")", "INSERT INTO T (A, B) VALUES ('a', 'b');"},
      {"a primary key before a unique constraint of fewer columns",
       "CREATE TABLE T (A INTEGER NOT NULL, B INTEGER NOT NULL, C INTEGER NOT NULL, "
       "CONSTRAINT PK_T PRIMARY KEY (A, B), CONSTRAINT UQ_T UNIQUE (C));",
       nullptr, "MATCHING (\"A\", \"B\")", "INSERT INTO T (A, B, C) VALUES (1, 2, 3);"},
      {"a unique constraint before a unique index, the fewest columns first",
       "CREATE TABLE T (A INTEGER NOT NULL, B INTEGER NOT NULL, C INTEGER NOT NULL, "
       "CONSTRAINT UQ_T_AB UNIQUE (A, B), CONSTRAINT UQ_T_C UNIQUE (C)); CREATE UNIQUE INDEX UX_T ON T (B);",
       nullptr, "MATCHING (\"C\")", "INSERT INTO T (A, B, C) VALUES (1, 2, 3);"},
      {"an array column", "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, A INTEGER[3]);",
       "Column T.A cannot be logged: it is an array", nullptr, nullptr},
      {"an array column without a key", "CREATE TABLE T (ID INTEGER, A VARCHAR(5)[2, 0:1]);",
       "Column T.A cannot be logged: it is an array", nullptr, nullptr},
      {"a column named with a character WIN1251 lacks",
       "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, \"\xe5\x90\x8d\xe5\x89\x8d\" VARCHAR(10));",
       "Column 2 of T cannot be logged: its name has a character that WIN1251 lacks", nullptr, nullptr},
      {"a BLOB of a user-defined subtype and a computed column",
       "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, U BLOB SUB_TYPE -5, C COMPUTED BY (ID + 1));", nullptr,
       "MATCHING (\"ID\")", "INSERT INTO T (ID, U) VALUES (1, NULL);"},
  };
  TestDatabase db({"schema.sql", "replication.sql"}, "rpl-install");
  for (const TInstallCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The table of the case before goes, with its logging and its log.
    if (&c != &cases.front())
      db.Exec("DELETE FROM RPL_TABLES; EXECUTE PROCEDURE RPL_INSTALL; DELETE FROM RPL_LOG; DROP TABLE T;");
    db.Exec(c.Ddl);
    db.Exec("INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('t', 1, 0);");
    std::string message;
    try {
      db.Exec("EXECUTE PROCEDURE RPL_INSTALL;");
    } catch (const fb::TFbError& e) {
      message = e.what();
    }
    fb::TFbAttachment att = db.Connect();
    fb::TFbTransaction tr = att.StartTransaction();
    const int64_t triggers =
        att.Prepare(tr, "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = 'RPL$T'").ExecuteReturning(tr)[0]
            .AsInt64();
    tr.Commit();
    if (c.Refusal != nullptr) {
      EXPECT_NE(message.find(c.Refusal), std::string::npos) << message;
      EXPECT_NE(message.find("E_RPL_SETUP"), std::string::npos) << message;
      EXPECT_EQ(triggers, 0) << "a refused table is not logged";
      continue;
    }
    ASSERT_EQ(message, "") << "refused";
    EXPECT_EQ(triggers, 1);
    // A row written and deleted: both statements name the key.
    db.Exec(c.Insert);
    db.Exec("DELETE FROM T;");
    tr = att.StartTransaction();
    fb::TFbStatement st = att.Prepare(tr, "SELECT OPERATION, CAST(RPL_SQL AS VARCHAR(4000)) FROM RPL_LOG ORDER BY ID");
    fb::TFbResultSet rs = st.Open(tr);
    std::vector<std::string> log;
    while (rs.Next()) log.push_back(rs.Row()[0].AsText() + " " + rs.Row()[1].AsText());
    rs.Close();
    tr.Commit();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find(c.Matching), std::string::npos) << log[0];
    EXPECT_EQ(log[1].rfind("D DELETE FROM \"T\" WHERE ", 0), 0u) << log[1];
  }

  // A document header's lines table is held to the same rule, and named.
  db.Exec("DELETE FROM RPL_TABLES; EXECUTE PROCEDURE RPL_INSTALL; DROP TABLE T;"
          "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY); CREATE TABLE TBODY (DOC_ID INTEGER, N INTEGER);"
          "INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('T', 1, 1);");
  std::string message;
  try {
    db.Exec("EXECUTE PROCEDURE RPL_INSTALL;");
  } catch (const fb::TFbError& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("Table TBODY has no key that names one row"), std::string::npos) << message;
}

}  // namespace
}  // namespace vesmer::test
