#pragma once

#include "rest/threadsync.h"
#include "tests/support/testdb.h"

namespace vesmer::test {

// Database worker settings for a test database, with short pauses.
inline rest::TDBWorkerThread::TSettings WorkerSettings(const TestDatabase& db) {
  rest::TDBWorkerThread::TSettings s;
  s.Dsn = db.Dsn();
  s.User = db.Env().User;
  s.Password = db.Env().Password;
  s.RetryInterval = 1;
  s.LockTimeout = 2;
  return s;
}

}  // namespace vesmer::test
