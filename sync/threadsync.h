#pragma once
// The replication engine. The sender worker (TDBWorkerThread, this file)
// keeps one attachment to the sending database, listens for its "replicate"
// event and keeps one executor (TReceiverExecutorThread, receiverexecutor.h)
// per receiving database busy: each executor has its own attachments, loads
// the logged statements its receiver lacks, and replays them there in
// transactions of up to a thousand statements (one statement per transaction
// after a failure, to stop at exactly the failing one). What an executor may
// apply next is decided by its TLogFrontier (logfrontier.h); every database
// call is watched (callwatch.h); the timings are TSyncSettings
// (syncsettings.h).
//
// Nothing is applied twice: the receiver's table RPL_APPLIED holds, per
// sending database, the last log id applied there, moved forward in the same
// transaction as the statements it records. Nothing is passed over: an id
// missing below a row that is there is waited for until a count shows that no
// open writer holds it and no row came there, twice a moment apart (the
// rows past it are kept meanwhile, and only the held gap is asked about);
// and a sender restored from a backup (told by its creation time, or by the
// row at the receiver's position, both kept beside the position) has its ids
// applied again.
//
// Locks, always taken in this order: the sender lock (the sender attachment
// and its transactions), the receiver list lock, the executor list lock, a
// registry entry's lock (TWorkerEntry).
// Nobody waits for a database while holding the receiver or executor list lock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fb/fbdatabase.h"
#include "fb/fbevents.h"
#include "framework/appcontext.h"
#include "framework/resourcegate.h"
#include "framework/thread.h"
#include "sync/callwatch.h"
#include "sync/receiverexecutor.h"
#include "sync/syncsettings.h"

namespace vesmer::sync {

// One received alert of a database event.
struct TEventData {
  TEventData(std::string eventName, int32_t count) : EventName(std::move(eventName)), Count(count) {}
  std::string EventName;
  int32_t Count = 0;
};

// One receiving database (a row of rpl_databases) with its counters since the
// list was loaded.
struct TDBReceiver {
  int32_t Id = 0;
  std::string Alias;
  std::string DbName;
  std::string DbUser;
  std::string DbPass;
  int32_t LastId = 0;  // NULL in rpl_databases reads as 0: the receiver lacks the whole log
  int32_t ExecCalls = 0;
  int32_t SqlExecuted = 0;
  std::string LastError;  // "ID=<id>: <message>" of the last failed statement
};
using TDBReceiverList = std::vector<TDBReceiver>;

// The sender worker: registry entry "DBWorker".
class TDBWorkerThread : public framework::TThread {
 public:
  static constexpr const char* kWorkerName = "DBWorker";

  explicit TDBWorkerThread(framework::TSharedAppContext* context);
  TDBWorkerThread(framework::TSharedAppContext* context, TSyncSettings settings);
  // Stops the thread, ends every executor and waits for them, then closes.
  ~TDBWorkerThread() override;

  // Called by the event subscription on the client library's thread: queues
  // the alert and wakes the worker.
  void HandleEventAlert(const std::string& eventName, int32_t count);

  // {"status", "currentTimestamp", "startupTimestamp"} in the spaced form.
  std::string GetStatusJSON() const;
  // [{"id", "dbName", "lastID", "status", "execCalls", "sqlExecuted", "lastError"?}, ...]
  std::string GetReceiversJSON() const;

  // A copy of the receiver list.
  TDBReceiverList Receivers() const;
  // The sender attachment for work of other threads (set-up, checks): held
  // from the start of a transaction to its end. Not attached while the
  // worker is between connections.
  std::unique_lock<std::timed_mutex> LockSender() { return std::unique_lock<std::timed_mutex>(FSenderLock); }
  // The same, waiting at most `wait`; the lock is not owned when the wait
  // ran out (the sender attachment is held by a call that has not ended).
  std::unique_lock<std::timed_mutex> TryLockSender(std::chrono::milliseconds wait) {
    return std::unique_lock<std::timed_mutex>(FSenderLock, wait);
  }
  TWatchedAttachment& Sender() { return FSender; }

  // How long a request waits for its turn at the sender (its gate's and the
  // sender lock's together).
  static constexpr std::chrono::milliseconds kSenderWait{10000};
  // For requests (the set-up, the history check): `body` on the sender
  // attachment, after a turn at `gate` (none: no turn) and the sender lock,
  // both within `wait`. Throws framework::TDatabaseUnavailable (503) when
  // they do not come within the wait, when the sender is not connected, and
  // when its connection goes while the body runs (lost, or closed by a limit
  // or by the stop): the attachment is then left for the worker to attach
  // anew, and no later request meets it. Other failures pass as they are.
  void UseSender(framework::TResourceGate* gate, std::chrono::milliseconds wait,
                 const std::function<void(fb::TFbAttachment&)>& body);

  // Executors report here.
  void RegisterExecutor(TReceiverExecutorThread* executor);
  void UnregisterExecutor(TReceiverExecutorThread* executor);
  void IncExecCalls(int32_t receiverId);
  void AddSqlExecuted(int32_t receiverId, int32_t count);
  void SetReceiverError(int32_t receiverId, const std::string& text);
  void SetReceiverLastId(int32_t receiverId, int32_t lastId);
  int32_t GetSqlExecuted(int32_t receiverId) const;
  // True the first time it is asked for the receiver (a warning is then due).
  bool FirstGuardWarning(int32_t receiverId);
  // Under the executor list lock: decide whether the executor may end now.
  // An executor with a wake waiting stays when it asks to end by idle time.
  // One that ends at a failure holds back its receiver's next executor (see
  // TRestart).
  bool MayLeave(TReceiverExecutorThread* executor, bool idle);
  // The pause after the end of a receiver's executor that failed `failures`
  // times in a row: 1 s, doubling with each failure, at most `retry`.
  static std::chrono::seconds RetryPause(int failures, std::chrono::seconds retry);
  // The receiver is no longer in rpl_databases.
  bool IsRemoved(int32_t receiverId) const;

  framework::TSharedAppContext* Context() const { return AppContext; }
  const TSyncSettings& Settings() const { return FSettings; }
  bool Stopping() const { return Terminated(); }

  // Lists the logged tables in RPL_TABLES and installs their logging
  // (RPL_INSTALL), in one transaction on the sender attachment; a database
  // whose RPL_TABLES has rows is left as it is. Answers 201 with
  // {"status":"ok"...} or {"status": "warning"...}, or 500 with
  // {"status":"error","message":"<class> - <message>"}; 503 with
  // {"status":"error","message":"<why>"} when the sender is not to be had
  // (see UseSender, which it waits through with `gate` and `wait`). Never
  // throws.
  void InitializeReplication(std::string& body, int& status, framework::TResourceGate* gate = nullptr,
                             std::chrono::milliseconds wait = kSenderWait);
  // For the service's stop: the set-up's call on the sender attachment ends
  // at once, the one running now (or the call it waits behind) and any that
  // begins later, which is cut as it begins.
  void CutSetUp();

  // The movements of one goods item (M_TOVAR) on the sender against each
  // receiver: per receiver the edit distance between the two histories and
  // the edits. Failures (a receiver out of reach too) are thrown.
  std::string CheckCommodity(int32_t id);
  // The item's M_TOVAR rows in date order, as JSON objects, read in a
  // transaction of its own.
  static nlohmann::ordered_json GetCommodityHistory(fb::TFbAttachment& database, int32_t id);
  // Edit distance between two row lists (rows compared by their spaced JSON
  // text) and the edits that turn `sender` into `receiver`, "; "-separated.
  // Throws std::runtime_error for lists too long to compare.
  static int32_t LevenshteinDistance(const nlohmann::ordered_json& sender, const nlohmann::ordered_json& receiver,
                                     std::string& operations);

 protected:
  void Execute() override;

 private:
  void ConnectSender();
  void CloseSender() noexcept;
  // `wait`: for the sender attachment; else false when a request holds it.
  bool LoadReceivers(bool wait);
  // Takes up receivers added to or removed from rpl_databases meanwhile; the
  // counters of those that stay are kept. False (nothing done) while a
  // request holds the sender attachment.
  bool ReloadReceivers();
  void ProcessEvents();
  // `wait` as for LoadReceivers (nothing done while a request holds it).
  void StartPendingExecutors(bool wait);
  // Wakes the receiver's live executor, or starts one.
  void WakeOrStart(const TDBReceiver& receiver, bool logStart);
  // Pings the sender; while a request holds the sender attachment, asks over
  // the probe attachment instead. False: the sender is gone.
  bool PingSender();
  // One ping over `attachment`; on a failure `gone` runs and the entry shows
  // the failure.
  bool PingOver(TWatchedAttachment& attachment, const std::function<void()>& gone);
  void WatchCalls();
  void StopExecutors();
  template <class TBody>
  void WithReceiver(int32_t receiverId, TBody body);

  framework::TSharedAppContext* AppContext;
  TSyncSettings FSettings;
  TWorkerEntry FEntry;  // "DBWorker"

  std::timed_mutex FSenderLock;
  TWatchedAttachment FSender;
  TWatchedAttachment FProbe;  // the worker's thread alone: its pings while a request holds FSender
  std::mutex FSetUpCutLock;
  bool FSetUpCut = false;  // FSetUpCutLock
  fb::TFbEvents FEvents;
  std::atomic<bool> FConnecting{false};

  mutable std::mutex FReceiverLock;
  TDBReceiverList FReceivers;
  std::set<int32_t> FGuardWarned;
  std::set<int32_t> FRemoved;  // receivers taken out of rpl_databases while the worker runs

  mutable std::mutex FExecutorLock;
  std::condition_variable FExecutorsGone;
  std::vector<TReceiverExecutorThread*> FExecutors;
  // When a receiver's next executor may start. After one that failed (a
  // statement, a connection, a load), not before the retry interval since
  // the last start, nor before a pause since the failure that grows with
  // each failure in a row (RetryPause): a receiver held at a failing
  // statement starts at most one executor per retry interval, and a long
  // call that failed is tried again after 1 s, 2 s, 4 s ... up to the retry
  // interval.
  struct TRestart {
    std::chrono::steady_clock::time_point LastStart{};
    std::chrono::steady_clock::time_point NotBefore{};
    int Failures = 0;  // in a row, without a statement applied
  };
  std::map<int32_t, TRestart> FRestarts;  // FExecutorLock

  std::mutex FEventLock;
  std::vector<TEventData> FEventQueue;

  std::unique_ptr<TCallWatchdog> FWatchdog;
};

}  // namespace vesmer::sync
