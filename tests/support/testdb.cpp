/*
 * Creates a database under a path of its own, fills it by running the named scripts in the order
 * given, and drops it in the destructor. Creation and later connections share Params, so both use
 * the same server, user and password.
 */
#include "tests/support/testdb.h"

#include "fb/fbscript.h"
#include "tests/support/tempdir.h"

namespace vesmer::test {

std::string ReadDbScript(const std::string& name) { return ReadFile(std::string(VESMER_SOURCE_DIR) + "/db/" + name); }

// FPath is built from FEnv and FDsn from both, so the members must stay declared in that order.
TestDatabase::TestDatabase(const std::vector<std::string>& scripts, const std::string& stem)
    : FEnv(GetFbTestEnv()), FPath(UniqueDatabasePath(FEnv, stem)), FDsn(FEnv.Host + ":" + FPath) {
  fb::TFbAttachment att = fb::TFbAttachment::Create(Params(), {"WIN1251", 0});
  for (const auto& s : scripts) fb::RunSqlScript(att, ReadDbScript(s));
}

TestDatabase::~TestDatabase() {
  try {
    fb::TFbAttachment att = Connect();
    att.DropDatabase();
  } catch (...) {
    // A test that failed midway may leave attachments open; the file stays.
  }
}

fb::TFbConnectParams TestDatabase::Params() const {
  fb::TFbConnectParams p;
  p.Database = FDsn;
  p.User = FEnv.User;
  p.Password = FEnv.Password;
  return p;
}

fb::TFbAttachment TestDatabase::Connect() const {
  return fb::TFbAttachment::Connect(Params());
}

void TestDatabase::Exec(const std::string& sql) const {
  fb::TFbAttachment att = Connect();
  fb::RunSqlScript(att, sql);
}

}  // namespace vesmer::test
