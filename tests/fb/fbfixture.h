#pragma once
// A fresh database per test on the local Firebird server: created in SetUp
// (default character set WIN1251, a UTF8 connection), dropped in TearDown.

#include <gtest/gtest.h>

#include <string>

#include "fb/fbdatabase.h"
#include "tests/support/fbtestenv.h"

namespace vesmer::test {

class FbDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FEnv = GetFbTestEnv();
    FPath = UniqueDatabasePath(FEnv, "fblayer");
    FParams.Database = FEnv.Host + ":" + FPath;
    FParams.User = FEnv.User;
    FParams.Password = FEnv.Password;
    fb::TFbCreateOptions options;
    options.DefaultCharset = "WIN1251";
    FDb = fb::TFbAttachment::Create(FParams, options);
  }

  // Every other attachment of the test must be gone by now (they are locals
  // of the test body); a main attachment the test has killed is replaced.
  void TearDown() override {
    try {
      try {
        if (FDb.IsAttached()) FDb.Ping();
      } catch (const fb::TFbError&) {
        FDb.Detach();
      }
      if (!FDb.IsAttached()) FDb = Connect();
      FDb.DropDatabase();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping " << FPath << ": " << e.what();
    }
  }

  // Another attachment to the test's database.
  fb::TFbAttachment Connect(const std::string& charset = "UTF8") const {
    fb::TFbConnectParams p = FParams;
    p.Charset = charset;
    return fb::TFbAttachment::Connect(p);
  }

  // Runs statements without parameters (DDL, data set-up) and commits.
  void Exec(std::initializer_list<std::string> sqls) {
    for (const auto& sql : sqls) {
      auto tra = FDb.StartTransaction();
      FDb.ExecuteImmediate(tra, sql);
      tra.Commit();
    }
  }

  // The first column of a one-row query as text, in a transaction of its own.
  std::string Scalar(fb::TFbAttachment& db, const std::string& sql) {
    auto tra = db.StartTransaction();
    auto stmt = db.Prepare(tra, sql);
    std::string text = stmt.ExecuteReturning(tra)[0].AsText();
    tra.Commit();
    return text;
  }
  std::string Scalar(const std::string& sql) { return Scalar(FDb, sql); }

  FbTestEnv FEnv;
  std::string FPath;
  fb::TFbConnectParams FParams;
  fb::TFbAttachment FDb;
};

}  // namespace vesmer::test
