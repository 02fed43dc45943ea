#pragma once
// What the replication engine runs with: the sending database and the
// timings. The service takes them from its configuration; tests shorten the
// timings.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "fb/fbdatabase.h"

namespace vesmer::sync {

class TReceiverExecutorThread;

struct TSyncSettings {
  std::string Dsn;
  std::string User;
  std::string Password;
  int32_t RetryInterval = 10;  // s between connection attempts and between pending-work checks; <= 0: 10
  int32_t IdleTimeout = 60;    // s an executor waits for work before it ends (as an unsigned count of ms)
  std::string Charset = "WIN1251";
  int ConnectTimeout = 10;      // s one connection attempt may take
  int ConnectAttempts = 5;      // per database, for an executor
  int AttemptPauseMs = 1000;    // after each failed executor attempt
  int PingInterval = 5;         // s within which a sender or receiver that stops answering shows as not connected
  int StatementTimeout = 60;    // s a database call may go without an answer or data moving before it is cut
  int LoadLimit = 10000;        // log rows loaded at a time (applied in transactions of BatchSize)
  int BatchSize = 1000;         // statements applied in one receiver transaction
  size_t LoadBytes = 16u << 20; // statement text loaded at a time (at least one row is)
  int HeldWarnAfter = 60;       // s an executor waits for an id an open writer holds before it warns
  // Test seam: called on an executor's thread just before it decides to end
  // after its idle time.
  std::function<void(const TReceiverExecutorThread&)> BeforeIdleLeave;

  // How long a ping may take before its connection is closed: a second is
  // left for the ping to begin.
  std::chrono::seconds PingDeadline() const { return std::chrono::seconds(std::max(1, PingInterval - 1)); }
  // From the service's configuration.
  static TSyncSettings FromConfig();
  // The pause between connection attempts, in seconds.
  int32_t RetrySeconds() const { return RetryInterval > 0 ? RetryInterval : 10; }
  // How to attach a database of the replication: its name and login with the
  // engine's character set and connect time-out.
  fb::TFbConnectParams ConnectParams(std::string database, std::string user, std::string password) const {
    fb::TFbConnectParams p;
    p.Database = std::move(database);
    p.User = std::move(user);
    p.Password = std::move(password);
    p.Charset = Charset;
    p.ConnectTimeout = ConnectTimeout;
    return p;
  }
  fb::TFbConnectParams SenderParams() const { return ConnectParams(Dsn, User, Password); }
};

// The engine's transactions: reads see what is committed as they read and
// change nothing; writes are snapshots that never wait for a lock.
inline fb::TFbTransactionOptions ReadCommittedRead() { return {fb::TFbIsolation::ReadCommitted, true, true, 0}; }
inline fb::TFbTransactionOptions WriteNoWait() { return {fb::TFbIsolation::Snapshot, false, false, 0}; }

}  // namespace vesmer::sync
