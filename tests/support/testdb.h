#pragma once
// A fresh WIN1251 database on the local test server, made from the project's
// SQL scripts and dropped at the end.

#include <string>
#include <vector>

#include "fb/fbdatabase.h"
#include "tests/support/fbtestenv.h"

namespace vesmer::test {

class TestDatabase {
 public:
  // Scripts are names in db/ ("schema.sql", "replication.sql", "demo.sql").
  explicit TestDatabase(const std::vector<std::string>& scripts = {"schema.sql"}, const std::string& stem = "test");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // "host:path" as a service's configuration names it.
  const std::string& Dsn() const { return FDsn; }
  const FbTestEnv& Env() const { return FEnv; }
  fb::TFbConnectParams Params() const;
  // A new attachment of its own (UTF8).
  fb::TFbAttachment Connect() const;
  // Runs statements, each committed (DDL, test rows).
  void Exec(const std::string& sql) const;

 private:
  FbTestEnv FEnv;
  std::string FPath;
  std::string FDsn;
};

// The text of a file under db/.
std::string ReadDbScript(const std::string& name);

}  // namespace vesmer::test
