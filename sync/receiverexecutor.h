#pragma once
// The receiver executor: replays the sending database's log on one receiving
// database, with attachments of its own to both (see threadsync.h for the
// engine as a whole).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fb/fbdatabase.h"
#include "framework/appcontext.h"
#include "framework/thread.h"
#include "sync/callwatch.h"
#include "sync/logfrontier.h"
#include "sync/syncsettings.h"

namespace vesmer::sync {

struct TDBReceiver;
class TDBWorkerThread;

// The parameter values of a logged statement, split; throws
// std::runtime_error when they are malformed.
std::vector<std::string_view> SplitParams(std::string_view params);


// Replays the log on one receiver. Made by the sender worker with new and
// started with StartFreeOnTerminate: it connects, loads and applies on its own
// thread, and deletes itself when it ends; its registration in the worker's
// executor list (from construction to destruction) is what the worker waits on.
class TReceiverExecutorThread : public framework::TThread, private TLogSource {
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
  bool IsAnswering(std::chrono::steady_clock::time_point now) const;

  // The sender worker's executor list lock guards these.
  bool Leaving = false;  // has decided to end: no wake reaches it any more
  // It ends at a failure (a statement, a connection, a load), not by its idle
  // time or a stop; and whether it applied anything before.
  bool EndsInFailure() const { return FEndsInFailure; }
  bool Progressed() const { return FProgressed; }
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
  // The next statements to apply into the queue, as the frontier hands
  // them out; the frontier reads and counts the sender's log through Read
  // and Count.
  void NextQueue();
  std::vector<TSQLItem> Read(int32_t from, int32_t to, bool& cut) override;
  int64_t Count(int32_t from, int32_t to) override;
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
  bool FEndsInFailure = false;
  bool FProgressed = false;
  std::string FAlias;
  TDBWorkerThread* FOwner;
  fb::TFbConnectParams FSenderParams;
  fb::TFbConnectParams FReceiverParams;
  TWatchedAttachment FSenderDb;
  TWatchedAttachment FReceiverDb;
  std::vector<TSQLItem> FQueue;
  bool FQueueFull = false;       // more can be loaded at once
  std::unique_ptr<TLogFrontier> FFrontier;  // what may be applied next (made once the position is known)
  int32_t FHeldId = 0;           // the first id the rows kept wait for; 0: none
  std::chrono::steady_clock::time_point FHeldSince{};  // since when a writer holds FHeldId
  int FHeldWarnings = 0;         // warnings given for FHeldId
  fb::TFbStatement FCountStatement;  // log rows in a range of ids, on the sender
  fb::TFbStatement FLoadStatement;   // the log rows in a range of ids, on the sender
  std::atomic<bool> FConnected{false};
  std::string FSenderName;       // the sending database's name, the key in RPL_APPLIED
  std::string FNotice;           // a warning the waiting status shows (a restored sender)
  bool FGuard = false;           // RPL_APPLIED can be used
  bool FLogParams = false;       // the sender's rpl_log has rpl_params
  bool FMarks = false;           // the rows' marks are read and kept with the position in RPL_APPLIED
  fb::TFbStatement FGuardStatement;     // one statement: position moved and replay marked
  fb::TFbStatement FPositionStatement;  // a batch: the position read and its row taken
  fb::TFbStatement FMoveStatement;      // a batch: the position moved
  fb::TFbStatement FReplicatingStatement;

  std::mutex FWakeLock;
  std::condition_variable FWakeCond;
  std::atomic<bool> FWakeSet{false};
};

// The statement as a log line may show it: quoted literals as '?', at most
// 500 bytes (whole characters) of UTF-8.
std::string MaskSQL(const std::string& sql);
// The same for a logged statement's bytes, which are in the connection's
// character set `charset` (identifiers; the literals are masked): made UTF-8.
std::string ShownSQL(const std::string& bytes, const std::string& charset);

}  // namespace vesmer::sync
