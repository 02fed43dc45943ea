#pragma once
// The goods history check (TDBWorkerThread::CheckCommodity) and its helpers.
//
// Its waits are bounded: a turn at the sender database and at the receiver
// databases through their gates, the sender lock within what is left of that
// turn's wait (TDBWorkerThread::UseSender), a receiver's attachment within
// its connect time, and every
// query within its own limit (a watcher closes the connection of a query
// that runs past it). A database that is not reached in time answers 503
// {"error":"Database not available", "message":...}. A side with more rows
// than the check compares is refused after counting them, before any row is
// read.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fb/fbdatabase.h"
#include "framework/basethreadapi.h"
#include "framework/resourcegate.h"

namespace vesmer::sync {

class TDBWorkerThread;

// A quantity as the pattern "#.###" writes it: at most three decimals,
// rounded half away from zero, no trailing zeros, no zero before the point,
// "." as the point (2.5 -> "2.5", 0.5 -> ".5", -0.5 -> "-.5", 3 -> "3",
// 1.23456 -> "1.235"); a value that rounds to zero gives "".
std::string FormatAmount(double value);

// A history row's text, the one the comparison goes by: exactly
// framework::JsonSpaced(row), written without the serializer for a flat
// object of plain ASCII texts and integers.
std::string HistoryRowText(const nlohmann::ordered_json& row);

// The longest histories the check compares: rows on one side, and cells of
// the (rows + 1) x (rows + 1) table of the comparison.
inline constexpr size_t kMaxHistoryRows = 100000;
inline constexpr uint64_t kMaxHistoryCells = 100000000;

// The database calls of the running checks, so that a stop cuts them short.
class TCheckCalls {
 public:
  // Closes the connection of every running call, and of every later one as
  // soon as it starts, until Reopen.
  void CancelAll();
  void Reopen();
  bool Cancelled();

  // The calls on one connection watched for the length of a scope, by one
  // thread: a call that runs past `limit` from its Rearm (or from the start),
  // or any at CancelAll, has the connection closed (the call then fails at
  // once).
  class TDeadline {
   public:
    TDeadline(TCheckCalls* calls, fb::TFbCancelHandle handle, std::chrono::milliseconds limit);
    ~TDeadline();
    TDeadline(const TDeadline&) = delete;
    TDeadline& operator=(const TDeadline&) = delete;
    // The next call gets the whole limit.
    void Rearm();
    // The limit ran out, or a stop cut the call short.
    bool Expired();
    bool Stopped();

   private:
    void Watch();
    // A stop cuts the call short.
    void Fire();

    TCheckCalls* FCalls;
    fb::TFbCancelHandle FHandle;
    const std::chrono::milliseconds FLimit;
    std::mutex FLock;
    std::condition_variable FCond;
    std::chrono::steady_clock::time_point FUntil;
    bool FDone = false;
    bool FExpired = false;
    bool FStopped = false;
    std::thread FThread;
    friend class TCheckCalls;
  };

 private:
  std::mutex FLock;
  std::vector<TDeadline*> FRunning;
  bool FCancelled = false;
};

// How a check waits.
struct TCheckOptions {
  // The turns at the databases (none: no turn is taken).
  framework::TResourceGate* SenderGate = nullptr;
  framework::TResourceGate* ReceiverGate = nullptr;
  // A stop cancels these (none: only the limits end a call).
  TCheckCalls* Calls = nullptr;
  // For a turn at the sender (the gate and the sender lock together) and
  // for one at the receivers.
  std::chrono::milliseconds TurnWait{10000};
  // A receiver's attachment, in whole seconds.
  int ConnectSeconds = 10;
  // Each query on either side.
  std::chrono::milliseconds QueryLimit{30000};
  // Test seam: called once a receiver's attachment is made.
  std::function<void(const std::string& dbName)> AfterConnect;
};

// The check with these waits (TDBWorkerThread::CheckCommodity uses the
// defaults without gates).
std::string CheckCommodity(TDBWorkerThread& worker, int32_t id, const TCheckOptions& options);

}  // namespace vesmer::sync
