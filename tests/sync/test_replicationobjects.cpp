// The receiving side's record of applied changes in db/replication.sql.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesmer::test
