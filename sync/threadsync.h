#pragma once
// The replication engine. The sender worker (TDBWorkerThread) keeps one
// attachment to the sending database, listens for its "replicate" event and
// keeps one executor (TReceiverExecutorThread) per receiving database busy:
// each executor has its own attachments, loads the logged statements its
// receiver lacks, and replays them there in transactions of up to a thousand
// statements (one statement per transaction after a failure, to stop at
// exactly the failing one).
//
// Nothing is applied twice: the receiver's table RPL_APPLIED holds, per
// sending database, the last log id applied there, moved forward in the same
// transaction as the statements it records. Nothing is passed over: an id
// that a writer still holds stops the executor below it until the writer
// ends (the rows loaded past it are kept meanwhile, and only that id is asked
// about), and a sender restored from a backup (told by its creation time, kept
// beside the position) has its ids applied again. Ids of rolled-back writers
// are passed together once they have stayed empty for a second.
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

// One logged statement to replay: its bytes as the sender wrote them, and the
// values of its ? parameters (rpl_params: each value's length in decimal
// digits, a colon and its bytes), empty when it has none.
struct TSQLItem {
  TSQLItem(int32_t id, std::string sql, std::string params = {})
      : Id(id), SQL(std::move(sql)), Params(std::move(params)) {}
  int32_t Id = 0;
  std::string SQL;
  std::string Params;
  // The bytes it holds, as the bounds of a load count them.
  size_t Size() const { return SQL.size() + Params.size(); }
};

// The parameter values of a logged statement, split; throws
// std::runtime_error when they are malformed.
std::vector<std::string_view> SplitParams(std::string_view params);

class TReceiverExecutorThread;

// What the engine runs with: the sending database and the timings. The
// service takes them from its configuration; tests shorten the timings.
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
  int StatementTimeout = 60;    // s one database call may run before it is cancelled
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

// An attachment whose running call the engine's watchdog may cut short. The
// owning thread alone attaches, uses and closes it; the watchdog only reads
// the start time of the running call and closes its connection.
class TWatchedAttachment {
 public:
  // Why the running call's connection was closed.
  enum class TCut { None, Limit, Stop };

  fb::TFbAttachment& Db() { return FDatabase; }
  // Attached, and its connection not known to be gone.
  bool IsAttached() const { return FAttached.load(std::memory_order_acquire); }
  void Attach(fb::TFbAttachment database);
  // Detaches; failures ignored.
  void Close() noexcept;
  // Its connection is gone (lost, or closed under a call): nobody is to use
  // it until the owner closes it and attaches anew.
  void MarkGone() { FAttached.store(false, std::memory_order_release); }

  // Marks a database call for the length of a scope.
  class TCall {
   public:
    // A call with `deadline` (a ping) is cut short past it, and the
    // attachment counts as not answering meanwhile.
    explicit TCall(TWatchedAttachment& owner, std::chrono::seconds deadline = std::chrono::seconds(0));
    ~TCall();
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;
    // Whether (and why) this call's connection was closed under it.
    TCut CutShort() const;

   private:
    TWatchedAttachment& FOwner;
  };

  // Watchdog: the connection of a call running past `limit` (or past a
  // second while the engine stops) is closed, so the call fails at once.
  // Returns a line to log, or empty.
  std::string Watch(std::chrono::steady_clock::time_point now, std::chrono::seconds limit, bool stopping,
                    const std::string& what);
  // The running call's connection is closed now, whatever its age (the
  // service stops).
  void Cut();
  // How long the running call has gone without an answer, when that is
  // `stall` or more (a hung call); else 0.
  std::chrono::seconds Hung(std::chrono::steady_clock::time_point now, std::chrono::seconds stall) const;
  // Attached, and no call running for `stall` or longer (a ping past its own
  // deadline too): a hung call shows long before the statement limit cuts it.
  bool Answering(std::chrono::steady_clock::time_point now, std::chrono::seconds stall) const;

 private:
  fb::TFbAttachment FDatabase;       // the owning thread's alone
  fb::TFbCancelHandle FCancel;       // the watchdog's way in (FLock)
  std::atomic<bool> FAttached{false};
  mutable std::mutex FLock;  // FCancel, FBusy, FBusySince, FDeadline, FCancelled
  std::chrono::steady_clock::time_point FBusySince{};
  std::chrono::seconds FDeadline{0};  // of the running call; 0: the engine's statement limit
  bool FBusy = false;
  TCut FCancelled = TCut::None;  // of the running call

  // With FLock held: closes the running call's connection, if a call runs
  // and it was not closed already.
  void CutLocked(TCut why);
};

// A worker's entry in the registry: the status its own thread sets, and over
// it, while one of the worker's database calls hangs, a warning that the
// engine's watchdog shows (the thread cannot: it waits in the call).
class TWorkerEntry {
 public:
  TWorkerEntry(framework::TSharedAppContext* context, std::string name)
      : FContext(context), FName(std::move(name)) {}
  // The worker's own status; a hang shown over it ends (the worker runs).
  void Set(framework::TStatus status, const std::string& message);
  // Watchdog: a non-empty text shows as a warning over the worker's status;
  // empty brings the worker's own status back.
  void ShowHang(const std::string& text);
  // No hang is shown any more (the entry is about to go, or stays as it is).
  void Close();

 private:
  framework::TSharedAppContext* FContext;
  const std::string FName;
  std::mutex FLock;  // the fields below, and the entry's writes
  framework::TStatus FStatus = framework::stUnknown;
  std::string FMessage;
  std::string FHang;  // shown now
  bool FClosed = false;
};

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
  bool MayLeave(TReceiverExecutorThread* executor, bool idle);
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
  class TWatchdog;

  void ConnectSender();
  void CloseSender() noexcept;
  void LoadReceivers();
  // Takes up receivers added to or removed from rpl_databases meanwhile; the
  // counters of those that stay are kept.
  void ReloadReceivers();
  void ProcessEvents();
  void StartPendingExecutors();
  // Wakes the receiver's live executor, or starts one.
  void WakeOrStart(const TDBReceiver& receiver, bool logStart);
  bool PingSender();
  void WatchCalls();
  void StopExecutors();
  template <class TBody>
  void WithReceiver(int32_t receiverId, TBody body);

  framework::TSharedAppContext* AppContext;
  TSyncSettings FSettings;
  TWorkerEntry FEntry;  // "DBWorker"

  std::timed_mutex FSenderLock;
  TWatchedAttachment FSender;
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

  std::mutex FEventLock;
  std::vector<TEventData> FEventQueue;

  std::unique_ptr<TWatchdog> FWatchdog;
};

// Replays the log on one receiver. Made by the sender worker with new and
// started with StartFreeOnTerminate: it connects, loads and applies on its own
// thread, and deletes itself when it ends; its registration in the worker's
// executor list (from construction to destruction) is what the worker waits on.
class TReceiverExecutorThread : public framework::TThread {
 public:
  TReceiverExecutorThread(const TDBReceiver& receiver, TDBWorkerThread* owner, std::string senderDsn,
                          std::string senderUser, std::string senderPassword,
                          framework::TSharedAppContext* context);
  ~TReceiverExecutorThread() override;

  // "Executor-<id> (<alias>)": its name in the worker registry.
  static std::string NameFor(int32_t receiverId, const std::string& alias);
  // Any thread.
  void Wake();
  int32_t ReceiverId() const { return FReceiverId; }
  const std::string& WorkerName() const { return FWorkerName; }
  // Both databases are connected.
  bool IsConnected() const { return FConnected.load(std::memory_order_acquire); }
  // Connected, and neither database has left a call (a ping, a statement of
  // a batch, a load) unanswered for the ping's deadline.
  bool IsAnswering(std::chrono::steady_clock::time_point now) const {
    const std::chrono::seconds stall = FOwner->Settings().PingDeadline();
    return IsConnected() && FSenderDb.Answering(now, stall) && FReceiverDb.Answering(now, stall);
  }

  // The sender worker's executor list lock guards these.
  bool Leaving = false;  // has decided to end: no wake reaches it any more
  bool WakePending() const { return FWakeSet.load(std::memory_order_acquire); }

  // For the watchdog, under the executor list lock: cuts calls past their
  // limit and shows a hung one in the registry entry.
  void WatchCalls(std::chrono::steady_clock::time_point now, std::chrono::seconds limit, bool stopping,
                  std::vector<std::string>& lines);

 protected:
  void Execute() override;

 private:
  // How far a batch has come through the queue.
  struct TBatchState {
    size_t Done = 0;          // queue items dealt with (applied, or passed over as applied before)
    int32_t Applied = 0;
    int32_t LastApplied = 0;  // id of the last item dealt with
    bool Failed = false;
    int32_t FailedId = 0;
    std::string Failure;
  };

  bool ConnectDatabase(TWatchedAttachment& database, const fb::TFbConnectParams& params, const std::string& name);
  void PrepareReceiver();
  // The next statements to apply into the queue: a new load, or while an id
  // is held only a look at it (see FKept).
  void NextQueue();
  void LoadQueue();
  // Appends the log rows with ids in (from, to], within the bounds of one
  // load (at least one row); true when it stopped at either bound.
  bool ReadLog(int32_t from, int32_t to);
  // Passes the gaps among the queue's ids that are done with and stops the
  // queue at the first that is not; false when rows came into the gaps
  // meanwhile and the queue is to be read again.
  bool SettleGaps();
  int64_t CountLogRows(int32_t from, int32_t to);
  ptrdiff_t ProbeGaps(const std::vector<std::pair<int32_t, int32_t>>& gaps, bool& heldByWriter);
  void NoteHeld(int32_t heldId, bool byWriter);
  bool ExecuteBatch();
  bool ApplyTogether(size_t end, TBatchState& b);
  void ApplyOneByOne(size_t end, TBatchState& b);
  bool CheckConnections();
  bool WaitForWake(std::chrono::milliseconds timeout);
  void SetStatus(framework::TStatus status, const std::string& message);
  void WriteProgress(int32_t lastApplied);

  framework::TSharedAppContext* AppContext;
  std::string FWorkerName;
  TWorkerEntry FEntry;
  int32_t FReceiverId;
  int32_t FLastId;
  bool FFailed = false;
  std::string FAlias;
  TDBWorkerThread* FOwner;
  fb::TFbConnectParams FSenderParams;
  fb::TFbConnectParams FReceiverParams;
  TWatchedAttachment FSenderDb;
  TWatchedAttachment FReceiverDb;
  std::vector<TSQLItem> FQueue;
  bool FQueueFull = false;       // the last load stopped at the load limit
  int32_t FHeldId = 0;           // the first id of a gap a writer may still fill; 0: none
  int32_t FHeldEnd = 0;          // the gap's last id
  // The rows loaded past the gap at FHeldId, kept while it is held: only the
  // gap is asked about meanwhile, and these follow its rows once it is done.
  std::vector<TSQLItem> FKept;
  bool FKeptFull = false;        // more rows may follow the kept ones
  std::chrono::steady_clock::time_point FHeldSince{};  // since when a writer holds FHeldId
  int FHeldWarnings = 0;         // warnings given for FHeldId
  std::map<int32_t, std::chrono::steady_clock::time_point> FEmptySince;  // gap (first id): first seen empty
  fb::TFbStatement FCountStatement;  // log rows in a range of ids, on the sender
  fb::TFbStatement FLoadStatement;   // the log rows in a range of ids, on the sender
  std::atomic<bool> FConnected{false};
  std::string FSenderName;       // the sending database's name, the key in RPL_APPLIED
  std::string FNotice;           // a warning the waiting status shows (a restored sender)
  bool FGuard = false;           // RPL_APPLIED can be used
  bool FLogParams = false;       // the sender's rpl_log has rpl_params
  fb::TFbStatement FGuardStatement;     // one statement: position moved and replay marked
  fb::TFbStatement FPositionStatement;  // a batch: the position read and its row taken
  fb::TFbStatement FMoveStatement;      // a batch: the position moved
  fb::TFbStatement FReplicatingStatement;

  std::mutex FWakeLock;
  std::condition_variable FWakeCond;
  std::atomic<bool> FWakeSet{false};
};

// The statement as a log line may show it: quoted literals as '?', at most
// 500 characters.
std::string MaskSQL(const std::string& sql);

}  // namespace vesmer::sync
