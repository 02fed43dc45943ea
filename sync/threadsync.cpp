/*
 * Keeps the sender database attached and runs one executor for each receiver that has log rows to
 * apply. Database alerts are just queued by their handler; the worker thread drains the queue,
 * pings the sender and looks for pending rows at intervals, which covers receivers that an alert
 * did not get going. Requests borrow the sender attachment through UseSender, while a watchdog
 * times the calls. FSenderLock covers calls on the sender attachment, FReceiverLock the receiver
 * list, and FExecutorLock the executors and their restart times; where the last two nest,
 * FReceiverLock is taken first.
 */
#include "sync/threadsync.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "framework/basethreadapi.h"
#include "framework/inifile.h"
#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "sync/vessynconfig.h"

namespace vesmer::sync {

using framework::llDebug;
using framework::llError;
using framework::llInfo;
using framework::llWarn;
using framework::FormatText;
using framework::Logger;
using framework::stError;
using framework::stOK;
using framework::stUnknown;
using framework::stWarning;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// --- TDBWorkerThread ---

TDBWorkerThread::TDBWorkerThread(framework::TSharedAppContext* context)
    : TDBWorkerThread(context, TSyncSettings::FromConfig()) {}

TDBWorkerThread::TDBWorkerThread(framework::TSharedAppContext* context, TSyncSettings settings)
    : AppContext(context), FSettings(std::move(settings)), FEntry(context, kWorkerName) {
  // Limits of zero or less are replaced before the watchdog starts, because WatchCalls reads the
  // settings from its own thread without a lock. They must not change afterwards. ConnectAttempts
  // falls back to a single attempt, not to its default of five.
  if (FSettings.StatementTimeout <= 0) FSettings.StatementTimeout = 60;
  if (FSettings.LoadLimit <= 0) FSettings.LoadLimit = 10000;
  if (FSettings.BatchSize <= 0) FSettings.BatchSize = 1000;
  if (FSettings.ConnectAttempts <= 0) FSettings.ConnectAttempts = 1;
  if (FSettings.PingInterval <= 0) FSettings.PingInterval = 5;
  FWatchdog = std::make_unique<TCallWatchdog>([this] { WatchCalls(); });
  FWatchdog->Start();
}

TDBWorkerThread::~TDBWorkerThread() {
  // Joining the worker first ends the loop that starts executors; otherwise one could be added
  // after StopExecutors has walked the list.
  Terminate();
  WaitFor();
  StopExecutors();
  // The subscription goes before the queue its handler fills; the watchdog
  // stays until the sender attachment is closed.
  CloseSender();
  FWatchdog->Terminate();
  FWatchdog->WaitFor();
}

void TDBWorkerThread::StopExecutors() {
  // The wait at the end releases this lock while it sleeps, which lets UnregisterExecutor empty
  // the list and notify. With no executors the wait returns at once.
  std::unique_lock<std::mutex> lock(FExecutorLock);
  Logger().LogFmt(llDebug, "TDBWorkerThread.Destroy: Terminating %d executor threads.",
                  static_cast<int>(FExecutors.size()));
  for (TReceiverExecutorThread* e : FExecutors) {
    // The flag is set before the wake, so an executor that wakes finds it and does not go back to
    // waiting for work.
    e->Terminate();
    e->Wake();
  }
  // Executors remove themselves when they are destroyed; the watchdog cuts
  // short a call that holds one up.
  FExecutorsGone.wait(lock, [this] { return FExecutors.empty(); });
  Logger().Log(llDebug, "TDBWorkerThread.Destroy: All executor threads have terminated.");
}


void TDBWorkerThread::WatchCalls() {
  const auto now = steady_clock::now();
  const seconds limit(FSettings.StatementTimeout);
  std::vector<std::string> lines;
  // Looked at without FSenderLock: a call that hangs holds that lock, and waiting for it here
  // would stop the watchdog from cutting the call.
  for (TWatchedAttachment* sender : {&FSender, &FProbe}) {
    std::string line = sender->Watch(now, limit, Terminated(), "sender database");
    if (!line.empty()) lines.push_back(std::move(line));
  }
  FEntry.ShowHang(HangText(FSender, now, FSettings.PingDeadline(), "sender"));
  {
    std::lock_guard<std::mutex> lock(FExecutorLock);
    // An executor's own flag counts as a stop too, so the call of a removed receiver's executor is
    // cut while the worker itself runs on.
    for (TReceiverExecutorThread* e : FExecutors) e->WatchCalls(now, limit, Terminated() || e->Terminated(), lines);
  }
  // Written after FExecutorLock is released, so that slow log output does not hold up executors
  // that register or leave.
  for (const auto& l : lines) Logger().Log(llWarn, l);
}

// Does no database work of its own: it queues the alert and wakes the worker, which handles it in
// ProcessEvents on its own thread.
void TDBWorkerThread::HandleEventAlert(const std::string& eventName, int32_t count) {
  {
    std::lock_guard<std::mutex> lock(FEventLock);
    FEventQueue.emplace_back(eventName, count);
    if (AppContext != nullptr) AppContext->AddWorkerEvents(kWorkerName, count);
  }
  Wake();
}

void TDBWorkerThread::ConnectSender() {
  FConnecting = true;
  FEntry.Set(stUnknown, FSettings.Dsn);
  Logger().LogFmt(llInfo, "Attempting to connect to sender database %s...", FSettings.Dsn.c_str());
  // Connects before taking FSenderLock. A slow attempt then does not block requests on the lock;
  // they find the sender not attached and are refused at once.
  fb::TFbAttachment database = fb::TFbAttachment::Connect(FSettings.SenderParams());
  {
    std::lock_guard<std::timed_mutex> lock(FSenderLock);
    FSender.Attach(std::move(database));
  }
  // A second attachment, for the worker's pings while a request holds the
  // first (see PingSender). Without it those pings wait for the request.
  try {
    fb::TFbConnectParams probe = FSettings.SenderParams();
    // The probe gets the ping deadline in place of the longer connect time-out: with a
    // PingInterval of 5 it may take 4 s, not 10, since the worker can do without it.
    probe.ConnectTimeout = static_cast<int>(FSettings.PingDeadline().count());
    FProbe.Attach(fb::TFbAttachment::Connect(probe));
  } catch (const std::exception&) {
  }
  FConnecting = false;
  Logger().Log(llInfo, "Sender DB connected.");
  FEntry.Set(stOK, "Listening for events");
  // The receiver list must be in place before the subscription, because an alert is handled by
  // going through that list.
  LoadReceivers(true);
  {
    std::lock_guard<std::timed_mutex> lock(FSenderLock);
    TWatchedAttachment::TCall call(FSender);
    FEvents = fb::TFbEvents(FSender.Db(), {"replicate"}, [this](const std::string& name, uint32_t count) {
      // The count arrives unsigned and is capped before the conversion: 3000000000 becomes
      // 2147483647 instead of turning negative.
      HandleEventAlert(name, static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX)));
    });
  }
  Logger().Log(llInfo, "Subscribed to database events.");
  // Runs after the subscription is made, so rows logged before it are found here and later ones
  // raise an alert. The other order would leave a gap between the two.
  StartPendingExecutors(true);
}

void TDBWorkerThread::CloseSender() noexcept {
  FConnecting = false;
  // Needs no FSenderLock: the probe is attached and pinged on the worker's thread, and the
  // destructor gets here after that thread has been joined.
  FProbe.Close(true);
  std::lock_guard<std::timed_mutex> lock(FSenderLock);
  {
    // The inner scope ends the watched call before the attachment is closed. The events are
    // cancelled first because they were subscribed over this attachment.
    TWatchedAttachment::TCall call(FSender);
    FEvents.Cancel();
  }
  FSender.Close();
}

void TDBWorkerThread::UseSender(framework::TResourceGate* gate, milliseconds wait,
                                const std::function<void(fb::TFbAttachment&)>& body) {
  using framework::TDatabaseUnavailable;
  const std::string name = "The sender database";
  const auto start = steady_clock::now();
  // Declared before the lock and so destroyed after it: the sender is free again by the time the
  // gate lets the next request through.
  std::optional<framework::TGatePass> turn;
  if (gate != nullptr) {
    turn.emplace(*gate, wait);
    if (!*turn) throw TDatabaseUnavailable(gate->RefusalText(turn->Why(), wait));
  }
  // The gate and the lock share one time budget. With a wait of 10000 ms, a turn that took 4000 ms
  // to get leaves 6000 ms for the lock; a budget already used up counts as zero.
  const auto left = wait - std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  auto lock = TryLockSender(std::max(left, milliseconds(0)));
  if (!lock.owns_lock())
    throw TDatabaseUnavailable(name + " did not come free within " + std::to_string(wait.count()) + " ms");
  // Asked with the lock held: whoever had it before (the worker's ping, a
  // request whose call was cut) has declared a connection that went.
  if (!FSender.IsAttached()) throw TDatabaseUnavailable(name + " is not connected");
  // A sender that stops answering under the body is found by the worker's
  // probe (see PingSender), which cuts the body's call short.
  TWatchedAttachment::TCall call(FSender);
  try {
    body(FSender.Db());
  } catch (const TDatabaseUnavailable&) {
    // The body's own limit closed the connection under its call.
    FSender.MarkGone();
    throw;
  } catch (const fb::TFbError& e) {
    // The reason for a cut is asked before the error is examined, so that a call ended by a stop
    // or a time limit is reported as such and not as a lost connection.
    switch (call.CutShort()) {
      case TWatchedAttachment::TCut::Stop:
        throw TDatabaseUnavailable(name + " is stopping");
      case TWatchedAttachment::TCut::Limit:
        throw TDatabaseUnavailable(name + " did not answer within " + std::to_string(call.CutAfter().count()) +
                                   " s");
      case TWatchedAttachment::TCut::None:
        break;
    }
    // Other database errors, such as a failing statement, go to the caller unchanged, and the
    // attachment stays in use.
    if (!e.IsConnectionLost()) throw;
    // The worker's next PingSender finds the sender not attached and returns false, which makes
    // Execute close it and connect again.
    FSender.MarkGone();
    throw TDatabaseUnavailable(name + " connection was lost");
  }
}

bool TDBWorkerThread::PingSender() {
  // Tried, not waited for: a request stuck on a silent server holds this lock, and the worker
  // would be stuck behind it without ever asking the probe.
  std::unique_lock<std::timed_mutex> lock(FSenderLock, std::try_to_lock);
  if (lock.owns_lock()) {
    // A request found its connection gone: attached anew.
    if (!FSender.IsAttached()) return false;
    // Declared gone before the lock is given up: a request waiting for it
    // finds the sender not connected, not a dead handle.
    return PingOver(FSender, [this] { FSender.MarkGone(); });
  }
  // A request holds the sender attachment, perhaps in a call that waits on a
  // silent server: the server is asked over the second attachment. One that
  // does not answer there either is gone, and the request's call is cut
  // short (a server that is only busy answers, and the call goes on).
  if (!FProbe.IsAttached()) return true;
  // A false result takes Execute to CloseSender, which waits for FSenderLock. Cutting the
  // request's call is what makes it give up that lock.
  return PingOver(FProbe, [this] { FSender.CutSilent(); });
}

bool TDBWorkerThread::PingOver(TWatchedAttachment& attachment, const std::function<void()>& gone) {
  try {
    TWatchedAttachment::TCall call(attachment, FSettings.PingDeadline());
    attachment.Db().Ping();
    return true;
  } catch (const std::exception& e) {
    // The watched call has ended by now, since leaving the try block destroyed it; the handler may
    // therefore change the attachment's state.
    gone();
    FEntry.Set(stError, e.what());
    return false;
  }
}

// The outer loop makes one connection per turn and the inner loop serves it until it is lost or
// the worker is stopped. A lost connection and an exception both close the sender and go through
// the same pause before the next attempt.
void TDBWorkerThread::Execute() {
  while (!Terminated()) {
    try {
      if (!FSender.IsAttached()) ConnectSender();
      auto nextPing = steady_clock::now() + seconds(1);
      auto nextPending = steady_clock::now() + seconds(FSettings.RetrySeconds());
      bool lost = false;
      while (!Terminated()) {
        // The wake from HandleEventAlert is there to end this wait early. Without alerts the loop
        // turns about once a second, which is also the finest step at which pings and pending
        // checks can fall due.
        WaitForTerminate(milliseconds(1000));
        if (Terminated()) break;
        ProcessEvents();
        auto now = steady_clock::now();
        if (now >= nextPing) {
          if (!PingSender()) {
            lost = true;
            break;
          }
          // Every second: a ping that hangs shows within the ping interval.
          nextPing = steady_clock::now() + seconds(1);
        }
        if (now >= nextPending) {
          // Receivers added meanwhile, and those that were away when their
          // alert came, are behind.
          // Put off while a request holds the sender attachment: the
          // worker goes on pinging meanwhile.
          if (ReloadReceivers()) StartPendingExecutors(false);
          // Moved on even when the reload was put off: with an interval of 10 s, the next try
          // comes 10 s later, not on the next turn.
          nextPending = steady_clock::now() + seconds(FSettings.RetrySeconds());
        }
      }
      if (lost) {
        CloseSender();
        Logger().Log(llWarn, "Connection to sender database lost unexpectedly.");
      }
    } catch (const std::exception& e) {
      FConnecting = false;
      Logger().Log(llError, std::string("Database connection error: ") + e.what());
      FEntry.Set(stError, e.what());
      CloseSender();
    }
    if (Terminated()) break;
    const int32_t pause = FSettings.RetrySeconds();
    FEntry.Set(stWarning, FormatText("Next attempt in %d s", static_cast<int>(pause)));
    Logger().LogFmt(llWarn, "Retrying connection in %d seconds...", static_cast<int>(pause));
    const auto until = steady_clock::now() + seconds(pause);
    // An alert's wake may end a single wait early, so the deadline is tested again each time and
    // the pause keeps its full length. A stop is noticed between the waits.
    while (!Terminated() && steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now());
      WaitForTerminate(std::min(left, milliseconds(250)));
    }
  }
  FEntry.Close();
  if (AppContext != nullptr) AppContext->UnregisterWorker(kWorkerName);
}

bool TDBWorkerThread::LoadReceivers(bool wait) {
  // Filled aside and swapped in at the end, so a query that fails halfway leaves the previous list
  // whole.
  TDBReceiverList list;
  {
    std::unique_lock<std::timed_mutex> lock(FSenderLock, std::defer_lock);
    if (wait)
      lock.lock();
    else if (!lock.try_lock())
      return false;
    TWatchedAttachment::TCall call(FSender);
    fb::TFbTransaction tr = FSender.Db().StartTransaction(ReadCommittedRead());
    fb::TFbStatement st =
        FSender.Db().Prepare(tr, "SELECT id, alias, dbname, dbuser, dbpass, last_id FROM rpl_databases");
    fb::TFbResultSet rs = st.Open(tr);
    while (rs.Next()) {
      const fb::TFbRow& row = rs.Row();
      TDBReceiver r;
      r.Id = static_cast<int32_t>(row[0].AsInt64());
      r.Alias = row[1].AsText();
      r.DbName = row[2].AsText();
      r.DbUser = row[3].AsText();
      r.DbPass = row[4].AsText();
      r.LastId = static_cast<int32_t>(row[5].AsInt64());
      list.push_back(std::move(r));
    }
    rs.Close();
    tr.Commit();
  }
  // FSenderLock has been released by now, so readers of the list are not held up by a database
  // call.
  std::lock_guard<std::mutex> lock(FReceiverLock);
  FReceivers = std::move(list);
  return true;
}

bool TDBWorkerThread::ReloadReceivers() {
  // Copied before the load replaces the list, because rows from the table carry no counters or
  // error text; these are carried over by id below.
  TDBReceiverList previous = Receivers();
  if (!LoadReceivers(false)) return false;
  std::vector<TDBReceiver> gone;
  {
    std::lock_guard<std::mutex> lock(FReceiverLock);
    for (TDBReceiver& r : FReceivers) {
      // An id that is in the table again no longer counts as removed.
      FRemoved.erase(r.Id);
      for (const TDBReceiver& p : previous) {
        if (p.Id != r.Id) continue;
        // The executors keep the position in memory current.
        r.LastId = p.LastId;
        r.ExecCalls = p.ExecCalls;
        r.SqlExecuted = p.SqlExecuted;
        r.LastError = p.LastError;
        break;
      }
    }
    // Finds the ids that have gone: with 1, 2 and 3 before and 1, 3 and 4 now, 2 is marked as
    // removed and its executor ended, while 4 keeps the values just read.
    for (const TDBReceiver& p : previous) {
      bool kept = false;
      for (const TDBReceiver& r : FReceivers) kept = kept || r.Id == p.Id;
      if (!kept) {
        FRemoved.insert(p.Id);
        gone.push_back(p);
      }
    }
  }
  for (const TDBReceiver& p : gone) {
    Logger().LogFmt(llInfo, "Receiver %s was removed from RPL_DATABASES; its executor ends.", p.Alias.c_str());
    {
      std::lock_guard<std::mutex> lock(FExecutorLock);
      for (TReceiverExecutorThread* e : FExecutors) {
        if (e->ReceiverId() != p.Id) continue;
        e->Terminate();
        e->Wake();
      }
      // Drops the failure count and pause, so a receiver added later under the same id can start
      // at once.
      FRestarts.erase(p.Id);
    }
    // A failed executor's entry outlives it; a removed receiver has none.
    if (AppContext != nullptr)
      AppContext->UnregisterWorker(TReceiverExecutorThread::NameFor(p.Id, p.Alias));
  }
  return true;
}

bool TDBWorkerThread::IsRemoved(int32_t receiverId) const {
  std::lock_guard<std::mutex> lock(FReceiverLock);
  return FRemoved.count(receiverId) != 0;
}

TDBReceiverList TDBWorkerThread::Receivers() const {
  // Returns a copy, so callers can go through it and take other locks without holding this one.
  std::lock_guard<std::mutex> lock(FReceiverLock);
  return FReceivers;
}

void TDBWorkerThread::ProcessEvents() {
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(FEventLock);
    // Alerts are merged: three in the queue lead to one pass over the receivers. An alert does not
    // say whom it concerns, so each receiver's executor is woken or started.
    count = FEventQueue.size();
    FEventQueue.clear();
  }
  if (count == 0) return;
  Logger().LogFmt(llInfo, "Processing %d DB Event(s)...", static_cast<int>(count));
  for (const TDBReceiver& r : Receivers()) WakeOrStart(r, false);
}

void TDBWorkerThread::StartPendingExecutors(bool wait) {
  const TDBReceiverList receivers = Receivers();
  if (receivers.empty()) return;
  std::set<int32_t> pending;
  {
    std::unique_lock<std::timed_mutex> lock(FSenderLock, std::defer_lock);
    if (wait)
      lock.lock();
    else if (!lock.try_lock())
      return;
    TWatchedAttachment::TCall call(FSender);
    fb::TFbTransaction tr = FSender.Db().StartTransaction(ReadCommittedRead());
    // A null last_id counts as 0, so a receiver with no position yet is pending as soon as the log
    // has a row with a positive id. One at 120 is pending once row 121 is visible, but not while
    // 120 is the highest.
    fb::TFbStatement st = FSender.Db().Prepare(
        tr, "SELECT d.id FROM rpl_databases d WHERE EXISTS (SELECT 1 FROM rpl_log l WHERE l.id > COALESCE(d.last_id, 0))");
    fb::TFbResultSet rs = st.Open(tr);
    while (rs.Next()) pending.insert(static_cast<int32_t>(rs.Row()[0].AsInt64()));
    rs.Close();
    tr.Commit();
  }
  // Starts executors after FSenderLock is released. An id that the query returned but the copied
  // list lacks is passed over until a reload brings it in.
  for (const TDBReceiver& r : receivers)
    if (pending.count(r.Id) != 0) WakeOrStart(r, true);
}

void TDBWorkerThread::WakeOrStart(const TDBReceiver& receiver, bool logStart) {
  {
    std::lock_guard<std::mutex> lock(FExecutorLock);
    for (TReceiverExecutorThread* e : FExecutors) {
      // An executor that has decided to end is passed over: a wake would be lost on it.
      if (e->ReceiverId() == receiver.Id && !e->Terminated() && !e->Leaving) {
        // Woken under the lock that MayLeave also takes: the executor either finds this wake
        // pending and stays, or has already set Leaving and was passed over above. No wake falls
        // between the two.
        e->Wake();
        return;
      }
    }
    // After a failure the next executor waits its turn (see TRestart).
    TRestart& restart = FRestarts[receiver.Id];
    const auto now = steady_clock::now();
    // A receiver without an earlier failure has an unset NotBefore, which lies in the past, so its
    // first executor starts at once.
    if (now < restart.NotBefore || Terminated()) return;
    restart.LastStart = now;
  }
  if (logStart)
    Logger().LogFmt(llInfo, "Receiver %s has pending RPL_LOG records. Starting executor.", receiver.Alias.c_str());
  // Created after FExecutorLock is released, since RegisterExecutor takes the same lock and it
  // cannot be taken twice by one thread.
  auto* executor = new TReceiverExecutorThread(receiver, this, FSettings.Dsn, FSettings.User, FSettings.Password,
                                               AppContext);
  try {
    // Once started, the executor frees itself and must not be touched here again. If the start
    // throws, no thread owns it, so it is deleted below.
    executor->StartFreeOnTerminate();
  } catch (...) {
    delete executor;
    throw;
  }
}

void TDBWorkerThread::RegisterExecutor(TReceiverExecutorThread* executor) {
  {
    std::lock_guard<std::mutex> lock(FExecutorLock);
    FExecutors.push_back(executor);
  }
  // Called after FExecutorLock is released: this takes FReceiverLock, and GetReceiversJSON takes
  // the two in the opposite order, so nesting them here could deadlock.
  IncExecCalls(executor->ReceiverId());
}

void TDBWorkerThread::UnregisterExecutor(TReceiverExecutorThread* executor) {
  std::lock_guard<std::mutex> lock(FExecutorLock);
  FExecutors.erase(std::remove(FExecutors.begin(), FExecutors.end(), executor), FExecutors.end());
  // Notified with the lock held, so StopExecutors cannot return, and the worker cannot be
  // destroyed, until this call is done with the condition variable.
  if (FExecutors.empty()) FExecutorsGone.notify_all();
}

bool TDBWorkerThread::MayLeave(TReceiverExecutorThread* executor, bool idle) {
  std::lock_guard<std::mutex> lock(FExecutorLock);
  // False tells an idle executor that work arrived while it was deciding, and it must go on. One
  // that was told to terminate may leave regardless of a pending wake.
  if (idle && executor->WakePending() && !executor->Terminated()) return false;
  // The outcome is recorded on the first permitted call alone, so asking again does not count one
  // failure twice.
  if (!executor->Leaving) {
    // The next executor of a receiver held at a failure waits.
    TRestart& restart = FRestarts[executor->ReceiverId()];
    if (executor->EndsInFailure()) {
      // Progress before the failure starts the count afresh at 1; repeated failures at the same
      // place raise it and lengthen the pause.
      restart.Failures = executor->Progressed() ? 1 : restart.Failures + 1;
      const seconds retry(FSettings.RetrySeconds());
      // The later of two times holds. With a retry of 10 s and a third failure, whose pause is 4
      // s, an executor that failed 2 s after its start is followed no sooner than 10 s after that
      // start; one that failed after 60 s, at 64 s.
      restart.NotBefore = std::max(restart.LastStart + retry, steady_clock::now() + RetryPause(restart.Failures, retry));
    } else {
      restart = TRestart{restart.LastStart, {}, 0};
    }
  }
  executor->Leaving = true;
  return true;
}

seconds TDBWorkerThread::RetryPause(int failures, seconds retry) {
  if (failures <= 0) return seconds(0);
  // Doubles from one second: with a retry of 10 s the pauses are 1, 2, 4, 8 and then 10 s. The
  // exponent stops at 20, so a long run of failures cannot overflow the shift.
  const seconds pause(int64_t{1} << std::min(failures - 1, 20));
  return std::min(pause, retry);
}

template <class TBody>
void TDBWorkerThread::WithReceiver(int32_t receiverId, TBody body) {
  // The body runs with FReceiverLock held and must not call a method that takes it. An unknown id
  // does nothing, so late reports from a removed receiver's executor are dropped.
  std::lock_guard<std::mutex> lock(FReceiverLock);
  for (TDBReceiver& r : FReceivers) {
    if (r.Id == receiverId) {
      body(r);
      return;
    }
  }
}

void TDBWorkerThread::IncExecCalls(int32_t receiverId) {
  WithReceiver(receiverId, [](TDBReceiver& r) { ++r.ExecCalls; });
}

void TDBWorkerThread::AddSqlExecuted(int32_t receiverId, int32_t count) {
  WithReceiver(receiverId, [count](TDBReceiver& r) { r.SqlExecuted += count; });
}

void TDBWorkerThread::SetReceiverError(int32_t receiverId, const std::string& text) {
  // An empty text clears the error, and GetReceiversJSON then stops showing the receiver as
  // failed.
  WithReceiver(receiverId, [&text](TDBReceiver& r) { r.LastError = text; });
}

void TDBWorkerThread::SetReceiverLastId(int32_t receiverId, int32_t lastId) {
  // Changes the position in memory, not the table; ReloadReceivers carries this value over the one
  // it reads.
  WithReceiver(receiverId, [lastId](TDBReceiver& r) { r.LastId = lastId; });
}

int32_t TDBWorkerThread::GetSqlExecuted(int32_t receiverId) const {
  std::lock_guard<std::mutex> lock(FReceiverLock);
  for (const TDBReceiver& r : FReceivers)
    if (r.Id == receiverId) return r.SqlExecuted;
  return 0;
}

bool TDBWorkerThread::FirstGuardWarning(int32_t receiverId) {
  std::lock_guard<std::mutex> lock(FReceiverLock);
  // The insertion succeeds just for an id not yet in the set, so repeated calls for one receiver
  // return false.
  return FGuardWarned.insert(receiverId).second;
}

std::string TDBWorkerThread::GetStatusJSON() const {
  nlohmann::ordered_json out;
  // Read without FSenderLock, so the status is answered even while a request holds the sender in a
  // long call. A connection attempt in progress takes precedence over the state of the attachment.
  out["status"] =
      FConnecting ? "connecting"
                  : (FSender.Answering(steady_clock::now(), FSettings.PingDeadline()) ? "connected" : "disconnected");
  out["currentTimestamp"] = framework::FormatDateTime(std::chrono::system_clock::now());
  out["startupTimestamp"] =
      AppContext != nullptr ? framework::FormatDateTime(AppContext->StartupTime()) : std::string();
  return framework::JsonSpaced(out);
}

std::string TDBWorkerThread::GetReceiversJSON() const {
  auto out = nlohmann::ordered_json::array();
  const auto now = steady_clock::now();
  // Both locks are held so that the counters and executor states belong together. Code that needs
  // both must take them in this order.
  std::lock_guard<std::mutex> receiverLock(FReceiverLock);
  std::lock_guard<std::mutex> executorLock(FExecutorLock);
  for (const TDBReceiver& r : FReceivers) {
    nlohmann::ordered_json item;
    item["id"] = r.Id;
    item["dbName"] = r.DbName;
    item["lastID"] = r.LastId;
    // Stands when the receiver has no executor, which is also the case for one that is up to date
    // and whose executor ended after its idle time.
    const char* status = "disconnected";
    for (const TReceiverExecutorThread* e : FExecutors) {
      if (e->ReceiverId() != r.Id) continue;
      if (e->Terminated() || e->Leaving)
        status = "disconnected";
      else if (e->IsAnswering(now))
        status = "connected";
      else
        status = e->IsConnected() ? "disconnected" : "connecting";  // connected, but a call hangs
      break;
    }
    // Held at a failing statement until it applies.
    if (!r.LastError.empty()) status = "error";
    // A stored error has replaced whatever the executor's state gave, so a receiver whose
    // connection is sound still shows as failed until the error is cleared.
    item["status"] = status;
    item["execCalls"] = r.ExecCalls;
    item["sqlExecuted"] = r.SqlExecuted;
    if (!r.LastError.empty()) item["lastError"] = r.LastError;
    out.push_back(std::move(item));
  }
  return framework::JsonSpaced(out);
}

}  // namespace vesmer::sync
