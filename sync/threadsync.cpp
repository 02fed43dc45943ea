#include "sync/threadsync.h"

#include <algorithm>
#include <charconv>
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

namespace {


// Statement transactions: a snapshot that never waits for a lock.
fb::TFbTransactionOptions WriteNoWait() { return {fb::TFbIsolation::Snapshot, false, false, 0}; }

fb::TFbTransactionOptions ReadCommittedRead() { return {fb::TFbIsolation::ReadCommitted, true, true, 0}; }

const char* const kGuardTable =
    "CREATE TABLE RPL_APPLIED (SENDER VARCHAR(255) NOT NULL, LAST_ID INTEGER NOT NULL, "
    "APPLIED_AT TIMESTAMP, SENDER_CREATED VARCHAR(40), CONSTRAINT PK_RPL_APPLIED PRIMARY KEY (SENDER))";
const char* const kGuardCreatedColumn = "ALTER TABLE RPL_APPLIED ADD SENDER_CREATED VARCHAR(40)";

// The log rows after :FROM_ID up to :TO_ID: their statements as the bytes the sender
// wrote (OCTETS, so nothing converts them), and their parameter values where
// the sender's log has them.
std::string LogQuery(int limit, bool withParams) {
  return "SELECT FIRST " + std::to_string(limit) +
         " id, IIF(OCTET_LENGTH(rpl_sql) <= 4000, CAST(rpl_sql AS VARCHAR(4000) CHARACTER SET OCTETS), NULL), "
         "IIF(OCTET_LENGTH(rpl_sql) > 4000, CAST(rpl_sql AS BLOB SUB_TYPE BINARY), NULL), " +
         std::string(withParams ? "rpl_params" : "CAST(NULL AS BLOB SUB_TYPE BINARY)") +
         " FROM rpl_log WHERE id > :FROM_ID AND id <= :TO_ID ORDER BY id";
}

TSQLItem LoggedItem(const fb::TFbRow& row) {
  return TSQLItem(static_cast<int32_t>(row[0].AsInt64()), row[row[1].IsNull() ? 2 : 1].AsText(), row[3].AsText());
}

// Runs a logged statement on the receiver as the sender wrote it, with its
// parameter values bound.
void RunLogged(fb::TFbAttachment& db, fb::TFbTransaction& tr, const TSQLItem& item) {
  db.ExecuteBytes(tr, item.SQL, SplitParams(item.Params));
}

}  // namespace

std::vector<std::string_view> SplitParams(std::string_view params) {
  std::vector<std::string_view> out;
  while (!params.empty()) {
    size_t length = 0;
    const char* begin = params.data();
    const char* end = begin + params.size();
    const auto r = std::from_chars(begin, end, length);
    const size_t head = static_cast<size_t>(r.ptr - begin) + 1;
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':' || length > params.size() - head)
      throw std::runtime_error("the statement's parameter values (rpl_params) are malformed");
    out.push_back(params.substr(head, length));
    params.remove_prefix(head + length);
  }
  return out;
}

std::string MaskSQL(const std::string& sql) {
  std::string out;
  out.reserve(std::min<size_t>(sql.size(), 600));
  size_t i = 0;
  while (i < sql.size() && out.size() <= 500) {
    char c = sql[i];
    if (c != '\'') {
      out += c;
      ++i;
      continue;
    }
    // A literal runs to the next quote that is not doubled.
    size_t j = i + 1;
    while (j < sql.size()) {
      if (sql[j] == '\'') {
        if (j + 1 < sql.size() && sql[j + 1] == '\'') {
          j += 2;
          continue;
        }
        break;
      }
      ++j;
    }
    out += "'?'";
    i = j + 1;
  }
  return std::string(framework::Utf8Prefix(out, 500));
}

TSyncSettings TSyncSettings::FromConfig() {
  const TVessynConfig& config = AppConfig();
  TSyncSettings s;
  s.Dsn = config.Dsn;
  s.User = config.User;
  s.Password = config.Password;
  s.RetryInterval = config.RetryInterval;
  s.IdleTimeout = config.IdleTimeout;
  return s;
}

// --- TWatchedAttachment ---

void TWatchedAttachment::Attach(fb::TFbAttachment database) {
  std::lock_guard<std::mutex> lock(FLock);
  FDatabase = std::move(database);
  FCancel = FDatabase.CancelHandle();
  FAttached.store(FDatabase.IsAttached(), std::memory_order_release);
}

void TWatchedAttachment::Close() noexcept {
  if (FDatabase.IsAttached()) {
    // Watched like any call: a detach that waits on a dead network is cut short.
    TCall call(*this);
    try {
      FDatabase.Detach();
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> lock(FLock);
  FCancel = fb::TFbCancelHandle();
  FAttached.store(false, std::memory_order_release);
}

TWatchedAttachment::TCall::TCall(TWatchedAttachment& owner, seconds deadline) : FOwner(owner) {
  std::lock_guard<std::mutex> lock(FOwner.FLock);
  FOwner.FBusy = true;
  FOwner.FBusySince = steady_clock::now();
  FOwner.FDeadline = deadline;
  FOwner.FCancelled = TCut::None;
}

TWatchedAttachment::TCut TWatchedAttachment::TCall::CutShort() const {
  std::lock_guard<std::mutex> lock(FOwner.FLock);
  return FOwner.FCancelled;
}

seconds TWatchedAttachment::Hung(steady_clock::time_point now, seconds stall) const {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FBusy) return seconds(0);
  if (FDeadline.count() > 0) stall = std::min(stall, FDeadline);
  const auto waited = std::chrono::duration_cast<seconds>(now - FBusySince);
  return waited >= stall && waited.count() > 0 ? waited : seconds(0);
}

bool TWatchedAttachment::Answering(steady_clock::time_point now, seconds stall) const {
  return IsAttached() && Hung(now, stall).count() == 0;
}

TWatchedAttachment::TCall::~TCall() {
  std::lock_guard<std::mutex> lock(FOwner.FLock);
  FOwner.FBusy = false;
}

std::string TWatchedAttachment::Watch(steady_clock::time_point now, seconds limit, bool stopping,
                                      const std::string& what) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FBusy || FCancelled != TCut::None) return {};
  // A ping has its own deadline; while the engine stops, a call gets a second.
  if (FDeadline.count() > 0) limit = std::min(limit, FDeadline);
  auto allowed = stopping ? std::chrono::duration_cast<steady_clock::duration>(seconds(1))
                          : std::chrono::duration_cast<steady_clock::duration>(limit);
  if (now - FBusySince < allowed) return {};
  CutLocked(stopping ? TCut::Stop : TCut::Limit);
  if (stopping) return {};
  return FormatText("A call to the %s did not finish within %d s; its connection was closed", what.c_str(),
                static_cast<int>(limit.count()));
}

void TWatchedAttachment::Cut() {
  std::lock_guard<std::mutex> lock(FLock);
  CutLocked(TCut::Stop);
}

void TWatchedAttachment::CutLocked(TCut why) {
  if (!FBusy || FCancelled != TCut::None) return;
  // The connection is closed on the client's side: a call that waits on a
  // dead network, or on a server that stopped reading, returns at once. (A
  // cancel request would go over that same connection and wait behind it.)
  // Nobody may use the attachment after it.
  FCancelled = why;
  FAttached.store(false, std::memory_order_release);
  FCancel.Cancel(true);
}

// --- TWorkerEntry ---

void TWorkerEntry::Set(framework::TStatus status, const std::string& message) {
  std::lock_guard<std::mutex> lock(FLock);
  FStatus = status;
  if (!message.empty()) FMessage = message;
  FHang.clear();
  if (FContext != nullptr) FContext->SetWorkerStatus(FName, status, message);
}

void TWorkerEntry::ShowHang(const std::string& text) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FClosed || text == FHang) return;
  FHang = text;
  if (FContext == nullptr) return;
  if (!text.empty())
    FContext->SetWorkerStatus(FName, stWarning, text);
  else
    FContext->SetWorkerStatus(FName, FStatus, FMessage);
}

void TWorkerEntry::Close() {
  std::lock_guard<std::mutex> lock(FLock);
  FClosed = true;
}

// --- TDBWorkerThread ---

class TDBWorkerThread::TWatchdog : public framework::TThread {
 public:
  explicit TWatchdog(TDBWorkerThread& owner) : framework::TThread(256 * 1024), FOwner(owner) {}

 protected:
  void Execute() override {
    while (!WaitForTerminate(milliseconds(250))) FOwner.WatchCalls();
  }

 private:
  TDBWorkerThread& FOwner;
};

TDBWorkerThread::TDBWorkerThread(framework::TSharedAppContext* context)
    : TDBWorkerThread(context, TSyncSettings::FromConfig()) {}

TDBWorkerThread::TDBWorkerThread(framework::TSharedAppContext* context, TSyncSettings settings)
    : AppContext(context), FSettings(std::move(settings)), FEntry(context, kWorkerName) {
  if (FSettings.StatementTimeout <= 0) FSettings.StatementTimeout = 60;
  if (FSettings.LoadLimit <= 0) FSettings.LoadLimit = 10000;
  if (FSettings.BatchSize <= 0) FSettings.BatchSize = 1000;
  if (FSettings.ConnectAttempts <= 0) FSettings.ConnectAttempts = 1;
  if (FSettings.PingInterval <= 0) FSettings.PingInterval = 5;
  FWatchdog = std::make_unique<TWatchdog>(*this);
  FWatchdog->Start();
}

TDBWorkerThread::~TDBWorkerThread() {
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
  std::unique_lock<std::mutex> lock(FExecutorLock);
  Logger().LogFmt(llDebug, "TDBWorkerThread.Destroy: Terminating %d executor threads.",
                  static_cast<int>(FExecutors.size()));
  for (TReceiverExecutorThread* e : FExecutors) {
    e->Terminate();
    e->Wake();
  }
  // Executors remove themselves when they are destroyed; the watchdog cuts
  // short a call that holds one up.
  FExecutorsGone.wait(lock, [this] { return FExecutors.empty(); });
  Logger().Log(llDebug, "TDBWorkerThread.Destroy: All executor threads have terminated.");
}

namespace {

// What the registry shows while a call on `attachment` hangs; empty while
// none does.
std::string HangText(const TWatchedAttachment& attachment, steady_clock::time_point now, seconds stall,
                     const char* database) {
  const seconds hung = attachment.Hung(now, stall);
  if (hung.count() == 0) return {};
  return FormatText("The %s database has not answered for %d s", database, static_cast<int>(hung.count()));
}

}  // namespace

void TDBWorkerThread::WatchCalls() {
  const auto now = steady_clock::now();
  const seconds limit(FSettings.StatementTimeout);
  std::vector<std::string> lines;
  std::string line = FSender.Watch(now, limit, Terminated(), "sender database");
  if (!line.empty()) lines.push_back(std::move(line));
  FEntry.ShowHang(HangText(FSender, now, FSettings.PingDeadline(), "sender"));
  {
    std::lock_guard<std::mutex> lock(FExecutorLock);
    for (TReceiverExecutorThread* e : FExecutors) e->WatchCalls(now, limit, Terminated() || e->Terminated(), lines);
  }
  for (const auto& l : lines) Logger().Log(llWarn, l);
}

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
  fb::TFbAttachment database = fb::TFbAttachment::Connect(FSettings.SenderParams());
  {
    std::lock_guard<std::timed_mutex> lock(FSenderLock);
    FSender.Attach(std::move(database));
  }
  FConnecting = false;
  Logger().Log(llInfo, "Sender DB connected.");
  FEntry.Set(stOK, "Listening for events");
  LoadReceivers();
  {
    std::lock_guard<std::timed_mutex> lock(FSenderLock);
    TWatchedAttachment::TCall call(FSender);
    FEvents = fb::TFbEvents(FSender.Db(), {"replicate"}, [this](const std::string& name, uint32_t count) {
      HandleEventAlert(name, static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX)));
    });
  }
  Logger().Log(llInfo, "Subscribed to database events.");
  StartPendingExecutors();
}

void TDBWorkerThread::CloseSender() noexcept {
  FConnecting = false;
  std::lock_guard<std::timed_mutex> lock(FSenderLock);
  {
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
  std::optional<framework::TGatePass> turn;
  if (gate != nullptr) {
    turn.emplace(*gate, wait);
    if (!*turn) throw TDatabaseUnavailable(gate->RefusalText(turn->Why(), wait));
  }
  const auto left = wait - std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  auto lock = TryLockSender(std::max(left, milliseconds(0)));
  if (!lock.owns_lock())
    throw TDatabaseUnavailable(name + " did not come free within " + std::to_string(wait.count()) + " ms");
  // Asked with the lock held: whoever had it before (the worker's ping, a
  // request whose call was cut) has declared a connection that went.
  if (!FSender.IsAttached()) throw TDatabaseUnavailable(name + " is not connected");
  TWatchedAttachment::TCall call(FSender);
  try {
    body(FSender.Db());
  } catch (const TDatabaseUnavailable&) {
    // The body's own limit closed the connection under its call.
    FSender.MarkGone();
    throw;
  } catch (const fb::TFbError& e) {
    switch (call.CutShort()) {
      case TWatchedAttachment::TCut::Stop:
        throw TDatabaseUnavailable(name + " is stopping");
      case TWatchedAttachment::TCut::Limit:
        throw TDatabaseUnavailable(name + " did not answer within " + std::to_string(FSettings.StatementTimeout) +
                                   " s");
      case TWatchedAttachment::TCut::None:
        break;
    }
    if (!e.IsConnectionLost()) throw;
    FSender.MarkGone();
    throw TDatabaseUnavailable(name + " connection was lost");
  }
}

bool TDBWorkerThread::PingSender() {
  std::lock_guard<std::timed_mutex> lock(FSenderLock);
  // A request found its connection gone: attached anew.
  if (!FSender.IsAttached()) return false;
  try {
    TWatchedAttachment::TCall call(FSender, FSettings.PingDeadline());
    FSender.Db().Ping();
    return true;
  } catch (const std::exception& e) {
    // Declared gone before the lock is given up: a request waiting for it
    // finds the sender not connected, not a dead handle.
    FSender.MarkGone();
    FEntry.Set(stError, e.what());
    return false;
  }
}

void TDBWorkerThread::Execute() {
  while (!Terminated()) {
    try {
      if (!FSender.IsAttached()) ConnectSender();
      auto nextPing = steady_clock::now() + seconds(1);
      auto nextPending = steady_clock::now() + seconds(FSettings.RetrySeconds());
      bool lost = false;
      while (!Terminated()) {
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
          ReloadReceivers();
          StartPendingExecutors();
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
    while (!Terminated() && steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now());
      WaitForTerminate(std::min(left, milliseconds(250)));
    }
  }
  FEntry.Close();
  if (AppContext != nullptr) AppContext->UnregisterWorker(kWorkerName);
}

void TDBWorkerThread::LoadReceivers() {
  TDBReceiverList list;
  {
    std::lock_guard<std::timed_mutex> lock(FSenderLock);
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
  std::lock_guard<std::mutex> lock(FReceiverLock);
  FReceivers = std::move(list);
}

void TDBWorkerThread::ReloadReceivers() {
  TDBReceiverList previous = Receivers();
  LoadReceivers();
  std::vector<TDBReceiver> gone;
  {
    std::lock_guard<std::mutex> lock(FReceiverLock);
    for (TDBReceiver& r : FReceivers) {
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
    }
    // A failed executor's entry outlives it; a removed receiver has none.
    if (AppContext != nullptr)
      AppContext->UnregisterWorker(TReceiverExecutorThread::NameFor(p.Id, p.Alias));
  }
}

bool TDBWorkerThread::IsRemoved(int32_t receiverId) const {
  std::lock_guard<std::mutex> lock(FReceiverLock);
  return FRemoved.count(receiverId) != 0;
}

TDBReceiverList TDBWorkerThread::Receivers() const {
  std::lock_guard<std::mutex> lock(FReceiverLock);
  return FReceivers;
}

void TDBWorkerThread::ProcessEvents() {
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(FEventLock);
    count = FEventQueue.size();
    FEventQueue.clear();
  }
  if (count == 0) return;
  Logger().LogFmt(llInfo, "Processing %d DB Event(s)...", static_cast<int>(count));
  for (const TDBReceiver& r : Receivers()) WakeOrStart(r, false);
}

void TDBWorkerThread::StartPendingExecutors() {
  const TDBReceiverList receivers = Receivers();
  if (receivers.empty()) return;
  std::set<int32_t> pending;
  {
    std::lock_guard<std::timed_mutex> lock(FSenderLock);
    TWatchedAttachment::TCall call(FSender);
    fb::TFbTransaction tr = FSender.Db().StartTransaction(ReadCommittedRead());
    fb::TFbStatement st = FSender.Db().Prepare(
        tr, "SELECT d.id FROM rpl_databases d WHERE EXISTS (SELECT 1 FROM rpl_log l WHERE l.id > COALESCE(d.last_id, 0))");
    fb::TFbResultSet rs = st.Open(tr);
    while (rs.Next()) pending.insert(static_cast<int32_t>(rs.Row()[0].AsInt64()));
    rs.Close();
    tr.Commit();
  }
  for (const TDBReceiver& r : receivers)
    if (pending.count(r.Id) != 0) WakeOrStart(r, true);
}

void TDBWorkerThread::WakeOrStart(const TDBReceiver& receiver, bool logStart) {
  {
    std::lock_guard<std::mutex> lock(FExecutorLock);
    for (TReceiverExecutorThread* e : FExecutors) {
      // An executor that has decided to end is passed over: a wake would be lost on it.
      if (e->ReceiverId() == receiver.Id && !e->Terminated() && !e->Leaving) {
        e->Wake();
        return;
      }
    }
  }
  if (Terminated()) return;
  if (logStart)
    Logger().LogFmt(llInfo, "Receiver %s has pending RPL_LOG records. Starting executor.", receiver.Alias.c_str());
  auto* executor = new TReceiverExecutorThread(receiver, this, FSettings.Dsn, FSettings.User, FSettings.Password,
                                               AppContext);
  try {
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
  IncExecCalls(executor->ReceiverId());
}

void TDBWorkerThread::UnregisterExecutor(TReceiverExecutorThread* executor) {
  std::lock_guard<std::mutex> lock(FExecutorLock);
  FExecutors.erase(std::remove(FExecutors.begin(), FExecutors.end(), executor), FExecutors.end());
  if (FExecutors.empty()) FExecutorsGone.notify_all();
}

bool TDBWorkerThread::MayLeave(TReceiverExecutorThread* executor, bool idle) {
  std::lock_guard<std::mutex> lock(FExecutorLock);
  if (idle && executor->WakePending() && !executor->Terminated()) return false;
  executor->Leaving = true;
  return true;
}

template <class TBody>
void TDBWorkerThread::WithReceiver(int32_t receiverId, TBody body) {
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
  WithReceiver(receiverId, [&text](TDBReceiver& r) { r.LastError = text; });
}

void TDBWorkerThread::SetReceiverLastId(int32_t receiverId, int32_t lastId) {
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
  return FGuardWarned.insert(receiverId).second;
}

std::string TDBWorkerThread::GetStatusJSON() const {
  nlohmann::ordered_json out;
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
  std::lock_guard<std::mutex> receiverLock(FReceiverLock);
  std::lock_guard<std::mutex> executorLock(FExecutorLock);
  for (const TDBReceiver& r : FReceivers) {
    nlohmann::ordered_json item;
    item["id"] = r.Id;
    item["dbName"] = r.DbName;
    item["lastID"] = r.LastId;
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
    item["status"] = status;
    item["execCalls"] = r.ExecCalls;
    item["sqlExecuted"] = r.SqlExecuted;
    if (!r.LastError.empty()) item["lastError"] = r.LastError;
    out.push_back(std::move(item));
  }
  return framework::JsonSpaced(out);
}

// --- TReceiverExecutorThread ---

TReceiverExecutorThread::TReceiverExecutorThread(const TDBReceiver& receiver, TDBWorkerThread* owner,
                                                 std::string senderDsn, std::string senderUser,
                                                 std::string senderPassword, framework::TSharedAppContext* context)
    : AppContext(context),
      FWorkerName(NameFor(receiver.Id, receiver.Alias)),
      FEntry(context, FWorkerName),
      FReceiverId(receiver.Id),
      FLastId(receiver.LastId),
      FAlias(receiver.Alias),
      FOwner(owner) {
  const TSyncSettings& s = owner->Settings();
  FSenderParams = s.ConnectParams(std::move(senderDsn), std::move(senderUser), std::move(senderPassword));
  FReceiverParams = s.ConnectParams(receiver.DbName, receiver.DbUser, receiver.DbPass);
  SetStatus(stUnknown, "Sender DB: " + FSenderParams.Database);
  owner->RegisterExecutor(this);
}

TReceiverExecutorThread::~TReceiverExecutorThread() {
  FEntry.Close();
  if ((!FFailed || FOwner->IsRemoved(FReceiverId)) && AppContext != nullptr) AppContext->UnregisterWorker(FWorkerName);
  FGuardStatement = fb::TFbStatement();
  FCountStatement = fb::TFbStatement();
  FLoadStatement = fb::TFbStatement();
  FPositionStatement = fb::TFbStatement();
  FMoveStatement = fb::TFbStatement();
  FReplicatingStatement = fb::TFbStatement();
  FReceiverDb.Close();
  FSenderDb.Close();
  // Last: the worker waits for this before it goes.
  FOwner->UnregisterExecutor(this);
}

std::string TReceiverExecutorThread::NameFor(int32_t receiverId, const std::string& alias) {
  return FormatText("Executor-%d (%s)", static_cast<int>(receiverId), alias.c_str());
}

void TReceiverExecutorThread::Wake() {
  {
    std::lock_guard<std::mutex> lock(FWakeLock);
    FWakeSet = true;
  }
  FWakeCond.notify_all();
}

bool TReceiverExecutorThread::WaitForWake(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(FWakeLock);
  return FWakeCond.wait_for(lock, timeout, [this] { return FWakeSet.load() || Terminated(); }) && FWakeSet.load();
}

void TReceiverExecutorThread::SetStatus(framework::TStatus status, const std::string& message) {
  FEntry.Set(status, message);
}

void TReceiverExecutorThread::WatchCalls(steady_clock::time_point now, seconds limit, bool stopping,
                                         std::vector<std::string>& lines) {
  std::string line = FSenderDb.Watch(now, limit, stopping, "sender database of receiver " + FAlias);
  if (!line.empty()) lines.push_back(std::move(line));
  line = FReceiverDb.Watch(now, limit, stopping, "receiver database " + FAlias);
  if (!line.empty()) lines.push_back(std::move(line));
  // A batch, a load or a ping that hangs shows within the ping's deadline;
  // the statement limit above still decides when it is cut.
  const seconds stall = FOwner->Settings().PingDeadline();
  std::string hang = HangText(FReceiverDb, now, stall, "receiver");
  if (hang.empty()) hang = HangText(FSenderDb, now, stall, "sender");
  FEntry.ShowHang(hang);
}

bool TReceiverExecutorThread::ConnectDatabase(TWatchedAttachment& database, const fb::TFbConnectParams& params,
                                              const std::string& name) {
  const TSyncSettings& s = FOwner->Settings();
  SetStatus(stUnknown, name + " DB: " + params.Database);
  for (int attempt = 1; attempt <= s.ConnectAttempts && !Terminated(); ++attempt) {
    try {
      database.Attach(fb::TFbAttachment::Connect(params));
      Logger().LogFmt(llInfo, "Executor thread connected to %s DB (%s).", name.c_str(), params.Database.c_str());
      return true;
    } catch (const std::exception& e) {
      Logger().LogFmt(llWarn, "Executor connection attempt %d to %s DB failed: %s", attempt, name.c_str(), e.what());
      SetStatus(stWarning, e.what());
      // The pause ends early on a stop.
      std::unique_lock<std::mutex> lock(FWakeLock);
      FWakeCond.wait_for(lock, milliseconds(s.AttemptPauseMs), [this] { return Terminated(); });
    }
  }
  SetStatus(stError, "Connection failed to " + name);
  Logger().LogFmt(llWarn, "Executor failed to connect to %s DB after %d attempts.", name.c_str(), s.ConnectAttempts);
  return false;
}

// Where to start and how to record what is applied: the sending database's
// name keys the receiver's RPL_APPLIED row, which holds the last id applied
// and the sending database's creation time. A restore (or a database made
// anew) changes that time, and then hands out again ids the receiver has
// passed: a position ahead of the sender's record then means new rows, not
// rows applied before. Also whether the sender's log has the parameter values
// of its statements (a log made by an older version has not).
void TReceiverExecutorThread::PrepareReceiver() {
  std::string senderCreated;
  {
    TWatchedAttachment::TCall call(FSenderDb);
    fb::TFbTransaction tr = FSenderDb.Db().StartTransaction(ReadCommittedRead());
    fb::TFbStatement st = FSenderDb.Db().Prepare(
        tr, "SELECT RDB$GET_CONTEXT('SYSTEM', 'DB_NAME'), CAST(m.MON$CREATION_DATE AS VARCHAR(40)), "
            "(SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'RPL_LOG' "
            "AND RDB$FIELD_NAME = 'RPL_PARAMS') FROM MON$DATABASE m");
    fb::TFbRow row = st.ExecuteReturning(tr);
    FSenderName = row[0].AsText();
    senderCreated = row[1].AsText();
    FLogParams = row[2].AsInt64() > 0;
    tr.Commit();
  }
  fb::TFbAttachment& db = FReceiverDb.Db();
  TWatchedAttachment::TCall call(FReceiverDb);
  FGuard = false;
  bool created = false;  // RPL_APPLIED keeps the sender's creation time
  try {
    fb::TFbTransaction tr = db.StartTransaction(WriteNoWait());
    fb::TFbStatement exists =
        db.Prepare(tr, "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'RPL_APPLIED'");
    if (exists.ExecuteReturning(tr)[0].AsInt64() == 0) {
      db.ExecuteImmediate(tr, kGuardTable);
      tr.Commit();
      Logger().LogFmt(llInfo, "Receiver %s: table RPL_APPLIED created.", FAlias.c_str());
    } else {
      tr.Commit();
    }
    FGuard = true;
    tr = db.StartTransaction(WriteNoWait());
    fb::TFbStatement column = db.Prepare(
        tr, "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'RPL_APPLIED' "
            "AND RDB$FIELD_NAME = 'SENDER_CREATED'");
    if (column.ExecuteReturning(tr)[0].AsInt64() == 0) {
      // A table made before the creation time was kept.
      db.ExecuteImmediate(tr, kGuardCreatedColumn);
      tr.Commit();
    } else {
      tr.Commit();
    }
    created = true;
  } catch (const std::exception& e) {
    if (FOwner->FirstGuardWarning(FReceiverId))
      Logger().LogFmt(llWarn,
                      FGuard ? "Receiver %s cannot keep the sending database's creation time in RPL_APPLIED (%s): "
                               "a restored sender is not told from a lost progress record."
                             : "Receiver %s has no usable RPL_APPLIED table (%s): a statement whose commit is not "
                               "confirmed may be applied again.",
                      FAlias.c_str(), e.what());
    if (!FGuard) return;
  }
  fb::TFbTransaction tr = db.StartTransaction(WriteNoWait());
  fb::TFbStatement read = db.Prepare(
      tr, created ? "SELECT LAST_ID, SENDER_CREATED FROM RPL_APPLIED WHERE SENDER = :SENDER"
                  : "SELECT LAST_ID, CAST(NULL AS VARCHAR(40)) FROM RPL_APPLIED WHERE SENDER = :SENDER");
  read.Set("SENDER", FSenderName);
  fb::TFbResultSet rs = read.Open(tr);
  auto record = [&](int32_t lastId) {
    fb::TFbStatement st = db.Prepare(
        tr, created ? "UPDATE OR INSERT INTO RPL_APPLIED (SENDER, LAST_ID, APPLIED_AT, SENDER_CREATED) "
                      "VALUES (:SENDER, :LAST_ID, CURRENT_TIMESTAMP, :CREATED) MATCHING (SENDER)"
                    : "UPDATE OR INSERT INTO RPL_APPLIED (SENDER, LAST_ID, APPLIED_AT) "
                      "VALUES (:SENDER, :LAST_ID, CURRENT_TIMESTAMP) MATCHING (SENDER)");
    st.Set("SENDER", FSenderName);
    st.Set("LAST_ID", lastId);
    if (created) st.Set("CREATED", senderCreated);
    st.Execute(tr);
  };
  if (!rs.Next()) {
    rs.Close();
    record(FLastId);
    tr.Commit();
    return;
  }
  const int32_t position = static_cast<int32_t>(rs.Row()[0].AsInt64());
  const bool known = !rs.Row()[1].IsNull();
  const bool sameSender = known && rs.Row()[1].AsText() == senderCreated;
  rs.Close();
  if (position <= FLastId) {
    record(position);  // the creation time noted
    tr.Commit();
    return;
  }
  if (known && !sameSender) {
    // The sender's log was begun again below the receiver's position: its
    // ids past its own record of the receiver are new rows.
    Logger().LogFmt(llWarn,
                    "Receiver %s records ID=%d as applied, ahead of the sender's record ID=%d for it; the sending "
                    "database was restored or made anew since, so its rows after ID=%d are applied.",
                    FAlias.c_str(), static_cast<int>(position), static_cast<int>(FLastId),
                    static_cast<int>(FLastId));
    FNotice = FormatText("Sender restored: receiver position ID=%d reset to ID=%d", static_cast<int>(position),
                         static_cast<int>(FLastId));
    SetStatus(stWarning, FNotice);
    record(FLastId);
    tr.Commit();
    return;
  }
  tr.Commit();
  // The receiver is further than the sender has recorded: the record of its
  // progress was lost (a crash between the two). With the sender's creation
  // time unknown, trusted only when the log still reaches that far.
  int64_t maxId = position;
  if (!known) {
    TWatchedAttachment::TCall senderCall(FSenderDb);
    fb::TFbTransaction str = FSenderDb.Db().StartTransaction(ReadCommittedRead());
    fb::TFbStatement st = FSenderDb.Db().Prepare(str, "SELECT COALESCE(MAX(id), 0) FROM rpl_log");
    maxId = st.ExecuteReturning(str)[0].AsInt64();
    str.Commit();
  }
  tr = db.StartTransaction(WriteNoWait());
  if (maxId >= position) {
    Logger().LogFmt(llInfo, "Receiver %s has applied up to ID=%d already; continuing from there.", FAlias.c_str(),
                    static_cast<int>(position));
    record(position);
    tr.Commit();
    FLastId = position;
    WriteProgress(position);
    FOwner->SetReceiverLastId(FReceiverId, position);
  } else {
    Logger().LogFmt(llWarn,
                    "Receiver %s records ID=%d as applied, beyond the end of the sender's log (ID=%d); "
                    "starting from ID=%d.",
                    FAlias.c_str(), static_cast<int>(position), static_cast<int>(maxId), static_cast<int>(FLastId));
    record(FLastId);
    tr.Commit();
  }
}

// Records the receiver's progress on the sending database and removes the
// log rows every receiver has applied. Failures are logged; the next batch
// writes again.
void TReceiverExecutorThread::WriteProgress(int32_t lastApplied) {
  TWatchedAttachment::TCall call(FSenderDb);
  fb::TFbTransaction tr;
  try {
    tr = FSenderDb.Db().StartTransaction(WriteNoWait());
    fb::TFbStatement up =
        FSenderDb.Db().Prepare(tr, "UPDATE rpl_databases SET last_id = :LAST_EXECUTED_ID WHERE id = :DATABASE_ID");
    up.Set("LAST_EXECUTED_ID", lastApplied);
    up.Set("DATABASE_ID", FReceiverId);
    up.Execute(tr);
    tr.Commit();
    tr = FSenderDb.Db().StartTransaction(WriteNoWait());
    // A receiver without a recorded position lacks the whole log.
    fb::TFbStatement purge = FSenderDb.Db().Prepare(
        tr, "DELETE FROM rpl_log WHERE id <= (SELECT MIN(COALESCE(last_id, 0)) FROM rpl_databases)");
    purge.Execute(tr);
    tr.Commit();
  } catch (const std::exception& e) {
    Logger().LogFmt(llWarn, "Failed to update sender state for receiver %s: %s", FAlias.c_str(), e.what());
    tr.RollbackIfActive();
  }
}

// Counts the log rows with ids in (from, to] in a transaction that does not
// read past a row whose writer is still open: such a row throws a lock
// conflict (answered as -1).
int64_t TReceiverExecutorThread::CountLogRows(int32_t from, int32_t to) {
  try {
    TWatchedAttachment::TCall call(FSenderDb);
    fb::TFbTransactionOptions options{fb::TFbIsolation::ReadCommitted, true, false, 0};
    options.RecordVersion = false;
    fb::TFbTransaction tr = FSenderDb.Db().StartTransaction(options);
    if (FCountStatement.Sql().empty())
      FCountStatement =
          FSenderDb.Db().Prepare(tr, "SELECT COUNT(*) FROM rpl_log WHERE id > :FROM_ID AND id <= :TO_ID");
    FCountStatement.Set("FROM_ID", from);
    FCountStatement.Set("TO_ID", to);
    const int64_t rows = FCountStatement.ExecuteReturning(tr)[0].AsInt64();
    tr.Commit();
    return rows;
  } catch (const fb::TFbError& e) {
    if (e.IsLockConflict()) return -1;
    throw;
  }
}

// The ids missing below the highest one loaded are gaps: ids a rolled-back
// transaction took, or ids of writers still open, whose rows may come. All
// gaps are probed by one count over the loaded range; only when a writer
// holds an id there is the lowest held gap looked for. A gap that has been
// empty for a second is passed (an id is taken just before its row is
// written). Answers the index of the first gap not to pass (gaps.size():
// none), or -1 when rows arrived in the gaps and the load must be read again.
ptrdiff_t TReceiverExecutorThread::ProbeGaps(const std::vector<std::pair<int32_t, int32_t>>& gaps,
                                             bool& heldByWriter) {
  heldByWriter = false;
  const int32_t top = FQueue.back().Id;
  const int64_t rows = CountLogRows(FLastId, top);
  if (rows > static_cast<int64_t>(FQueue.size())) return -1;
  size_t held = gaps.size();
  if (rows < 0) {
    // The lowest gap whose range up from the position meets an open writer.
    size_t lo = 0, hi = gaps.size() - 1;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (CountLogRows(FLastId, gaps[mid].second) < 0)
        hi = mid;
      else
        lo = mid + 1;
    }
    held = lo;
    heldByWriter = true;
  }
  const auto now = steady_clock::now();
  size_t unconfirmed = held;
  for (size_t k = 0; k < held; ++k) {
    auto it = FEmptySince.emplace(gaps[k].first, now).first;
    if (unconfirmed == held && now - it->second < milliseconds(900)) unconfirmed = k;
  }
  if (unconfirmed < held) {
    heldByWriter = false;
    return static_cast<ptrdiff_t>(unconfirmed);
  }
  if (held < gaps.size()) FEmptySince.erase(gaps[held].first);
  return static_cast<ptrdiff_t>(held);
}

bool TReceiverExecutorThread::ReadLog(int32_t from, int32_t to) {
  const TSyncSettings& s = FOwner->Settings();
  TWatchedAttachment::TCall call(FSenderDb);
  fb::TFbTransaction tr = FSenderDb.Db().StartTransaction(ReadCommittedRead());
  // Statements of a usual length come as text in the row; only longer ones
  // are read as blobs, which costs round trips of their own.
  if (FLoadStatement.Sql().empty())
    FLoadStatement = FSenderDb.Db().Prepare(tr, LogQuery(s.LoadLimit, FLogParams));
  FLoadStatement.Set("FROM_ID", from);
  FLoadStatement.Set("TO_ID", to);
  fb::TFbResultSet rs = FLoadStatement.Open(tr);
  bool stopped = false;
  size_t read = 0;
  size_t text = 0;
  while (!stopped && rs.Next()) {
    FQueue.push_back(LoggedItem(rs.Row()));
    text += FQueue.back().Size();
    // The rest follows after this batch.
    stopped = ++read >= static_cast<size_t>(s.LoadLimit) || text >= s.LoadBytes;
  }
  rs.Close();
  tr.Commit();
  return stopped;
}

bool TReceiverExecutorThread::SettleGaps() {
  // Ids are taken before the rows commit: a missing id may belong to a
  // writer that has not committed yet, and is not passed while it may.
  std::vector<std::pair<int32_t, int32_t>> gaps;
  int32_t prev = FLastId;
  for (const TSQLItem& item : FQueue) {
    if (item.Id != prev + 1) gaps.emplace_back(prev + 1, item.Id - 1);
    prev = item.Id;
  }
  int32_t heldId = 0;
  bool heldByWriter = false;
  if (!gaps.empty()) {
    const ptrdiff_t stop = ProbeGaps(gaps, heldByWriter);
    if (stop < 0) return false;
    if (static_cast<size_t>(stop) < gaps.size()) {
      // The rows past the gap are kept until it is done with.
      heldId = gaps[static_cast<size_t>(stop)].first;
      FHeldEnd = gaps[static_cast<size_t>(stop)].second;
      auto past = std::find_if(FQueue.begin(), FQueue.end(), [heldId](const TSQLItem& i) { return i.Id > heldId; });
      FKept.assign(std::make_move_iterator(past), std::make_move_iterator(FQueue.end()));
      FQueue.erase(past, FQueue.end());
      FKeptFull = FQueueFull;
      FQueueFull = false;
    }
  }
  // Gaps behind the position are done with.
  FEmptySince.erase(FEmptySince.begin(), FEmptySince.upper_bound(FLastId));
  NoteHeld(heldId, heldByWriter);
  return true;
}

void TReceiverExecutorThread::LoadQueue() {
  FKept.clear();
  for (int round = 0;; ++round) {
    FQueue.clear();
    FQueueFull = ReadLog(FLastId, INT32_MAX);
    if (SettleGaps()) return;
    if (round < 3) continue;
    // Rows keep arriving inside the gaps; take what is certain.
    FQueue.clear();
    FQueueFull = false;
    NoteHeld(FLastId + 1, false);
    return;
  }
}

void TReceiverExecutorThread::NextQueue() {
  if (FHeldId == 0 || FKept.empty()) {
    LoadQueue();
    return;
  }
  // Only the held gap is asked about: it is held while a writer that took
  // one of its ids is open (the count then meets its row and fails).
  FQueue.clear();
  FQueueFull = false;
  const int64_t rows = CountLogRows(FLastId, FHeldEnd);
  if (rows < 0) {
    NoteHeld(FHeldId, true);
    return;
  }
  // Done with: what its writers committed goes before the kept rows, within
  // the bounds of one load.
  const TSyncSettings& s = FOwner->Settings();
  bool full = false;
  if (rows > 0) full = ReadLog(FLastId, FHeldEnd);
  size_t text = 0;
  for (const TSQLItem& item : FQueue) text += item.Size();
  std::vector<TSQLItem> kept = std::move(FKept);
  FKept.clear();
  FQueueFull = FKeptFull;
  for (TSQLItem& item : kept) {
    if (full || FQueue.size() >= static_cast<size_t>(s.LoadLimit) || text >= s.LoadBytes) {
      FQueueFull = true;  // the rest is read again after this batch
      break;
    }
    text += item.Size();
    FQueue.push_back(std::move(item));
  }
  FQueueFull = FQueueFull || full;
  if (!SettleGaps()) LoadQueue();
}

// Keeps the time since a writer has held the id the executor waits for, and
// warns once it has waited past the limit (and again each further limit).
void TReceiverExecutorThread::NoteHeld(int32_t heldId, bool byWriter) {
  const auto now = steady_clock::now();
  if (heldId != FHeldId || !byWriter) {
    FHeldSince = now;
    FHeldWarnings = 0;
  }
  FHeldId = heldId;
  if (heldId == 0 || !byWriter) return;
  const seconds limit(std::max(1, FOwner->Settings().HeldWarnAfter));
  const auto waited = std::chrono::duration_cast<seconds>(now - FHeldSince);
  if (waited >= limit * (FHeldWarnings + 1)) {
    ++FHeldWarnings;
    Logger().LogFmt(llWarn, "Receiver %s has waited %d s for ID=%d, which an open transaction on the sender holds.",
                    FAlias.c_str(), static_cast<int>(waited.count()), static_cast<int>(heldId));
  }
}

// The statements of the queue from b.Done up to `end` in one transaction,
// with the position in RPL_APPLIED moved in it. False when the transaction
// failed and was undone (b unchanged); true when it committed or a stop cut
// it short.
bool TReceiverExecutorThread::ApplyTogether(size_t end, TBatchState& b) {
  fb::TFbAttachment& db = FReceiverDb.Db();
  fb::TFbTransaction tr;
  size_t done = b.Done;
  int32_t applied = 0;
  int32_t last = b.LastApplied;
  try {
    {
      TWatchedAttachment::TCall call(FReceiverDb);
      tr = db.StartTransaction(WriteNoWait());
    }
    int64_t position = INT64_MIN;
    if (FGuard) {
      // Takes the receiver's row of RPL_APPLIED for this transaction: what is
      // at or below its position was applied before.
      TWatchedAttachment::TCall call(FReceiverDb);
      if (FPositionStatement.Sql().empty())
        FPositionStatement = db.Prepare(
            tr, "UPDATE RPL_APPLIED SET APPLIED_AT = CURRENT_TIMESTAMP WHERE SENDER = :SENDER RETURNING LAST_ID");
      FPositionStatement.Set("SENDER", FSenderName);
      fb::TFbRow row = FPositionStatement.ExecuteReturning(tr);
      if (row[0].IsNull()) throw std::runtime_error("the receiver's row of RPL_APPLIED is missing");
      position = row[0].AsInt64();
    }
    {
      TWatchedAttachment::TCall call(FReceiverDb);
      if (FReplicatingStatement.Sql().empty())
        FReplicatingStatement = db.Prepare(tr, "EXECUTE PROCEDURE set_replicating_now('1')");
      FReplicatingStatement.Execute(tr);
    }
    for (; done < end; ++done) {
      if (Terminated()) break;  // a stop keeps what is done and ends between two statements
      const TSQLItem& item = FQueue[done];
      if (item.Id <= position) {
        Logger().LogFmt(llDebug, "Receiver %s has ID=%d applied already; passed over.", FAlias.c_str(),
                        static_cast<int>(item.Id));
      } else {
        TWatchedAttachment::TCall call(FReceiverDb);
        RunLogged(db, tr, item);
        ++applied;
      }
      last = item.Id;
    }
    TWatchedAttachment::TCall call(FReceiverDb);
    if (FGuard && last > position) {
      if (FMoveStatement.Sql().empty())
        FMoveStatement = db.Prepare(
            tr, "UPDATE RPL_APPLIED SET LAST_ID = :ID, APPLIED_AT = CURRENT_TIMESTAMP WHERE SENDER = :SENDER");
      FMoveStatement.Set("ID", last);
      FMoveStatement.Set("SENDER", FSenderName);
      FMoveStatement.Execute(tr);
    }
    tr.Commit();
  } catch (const std::exception&) {
    {
      TWatchedAttachment::TCall call(FReceiverDb);
      tr.RollbackIfActive();
    }
    return Terminated();  // cut short by the stop: nothing of it counts
  }
  b.Done = done;
  b.Applied += applied;
  b.LastApplied = last;
  return true;
}

// The statements from b.Done up to `end`, each in a transaction of its own;
// stops at the first that fails.
void TReceiverExecutorThread::ApplyOneByOne(size_t end, TBatchState& b) {
  fb::TFbAttachment& db = FReceiverDb.Db();
  for (; b.Done < end; ++b.Done) {
    const TSQLItem& item = FQueue[b.Done];
    // A stop ends the batch between two statements.
    if (Terminated()) break;
    TWatchedAttachment::TCall call(FReceiverDb);  // the rollback of a failure too
    fb::TFbTransaction tr;
    try {
      tr = db.StartTransaction(WriteNoWait());
      bool already = false;
      if (FGuard) {
        // The position moves and the transaction is marked as a replay in one
        // call; a position already there or beyond means applied before.
        if (FGuardStatement.Sql().empty())
          FGuardStatement = db.Prepare(
              tr,
              "EXECUTE BLOCK (ID INTEGER = :ID, SENDER VARCHAR(255) = :SENDER) RETURNS (MOVED INTEGER) AS BEGIN "
              "UPDATE RPL_APPLIED SET LAST_ID = :ID, APPLIED_AT = CURRENT_TIMESTAMP "
              "WHERE SENDER = :SENDER AND LAST_ID < :ID; MOVED = ROW_COUNT; "
              "IF (MOVED > 0) THEN EXECUTE PROCEDURE set_replicating_now('1'); SUSPEND; END");
        FGuardStatement.Set("ID", item.Id);
        FGuardStatement.Set("SENDER", FSenderName);
        already = FGuardStatement.ExecuteReturning(tr)[0].AsInt64() == 0;
      } else {
        if (FReplicatingStatement.Sql().empty())
          FReplicatingStatement = db.Prepare(tr, "EXECUTE PROCEDURE set_replicating_now('1')");
        FReplicatingStatement.Execute(tr);
      }
      if (already) {
        tr.Rollback();
        Logger().LogFmt(llDebug, "Receiver %s has ID=%d applied already; passed over.", FAlias.c_str(),
                        static_cast<int>(item.Id));
      } else {
        RunLogged(db, tr, item);
        tr.Commit();
        ++b.Applied;
      }
      b.LastApplied = item.Id;
    } catch (const std::exception& e) {
      tr.RollbackIfActive();
      if (Terminated()) break;  // cut short by the stop: not a failure of the statement
      b.Failed = true;
      b.FailedId = item.Id;
      b.Failure = e.what();
      Logger().LogFmt(llWarn, "Failed statement ID=%d for receiver %s: %s", static_cast<int>(item.Id),
                      FAlias.c_str(), e.what());
      Logger().LogFmt(llWarn, "Failing SQL: %s", MaskSQL(item.SQL).c_str());
      break;
    }
  }
}

bool TReceiverExecutorThread::ExecuteBatch() {
  if (!IsConnected()) return false;
  if (FQueue.empty()) {
    if (FHeldId == 0)
      Logger().LogFmt(llInfo, "Executor thread for receiver %s: No new SQL statements to execute.", FAlias.c_str());
    return true;
  }
  SetStatus(stOK, FormatText("%d SQL statements", static_cast<int>(FQueue.size())));
  Logger().LogFmt(llInfo, "Processing %d items from the queue for receiver %s.", static_cast<int>(FQueue.size()),
                  FAlias.c_str());
  TBatchState b;
  const size_t chunk = static_cast<size_t>(FOwner->Settings().BatchSize);
  // Transactions of up to `chunk` statements; a transaction that fails is
  // undone whole and its statements go again one at a time, so the batch
  // stops at exactly the failing one with everything before it applied.
  while (b.Done < FQueue.size() && !b.Failed && !Terminated()) {
    const size_t end = std::min(FQueue.size(), b.Done + chunk);
    if (!ApplyTogether(end, b)) ApplyOneByOne(end, b);
  }
  const size_t done = b.Done;
  const int32_t lastApplied = b.LastApplied;
  const int32_t applied = b.Applied;
  const bool failed = b.Failed;
  const int32_t failedId = b.FailedId;
  const std::string& failure = b.Failure;
  if (done > 0) {
    WriteProgress(lastApplied);
    FLastId = lastApplied;
    FOwner->SetReceiverLastId(FReceiverId, lastApplied);
  }
  FOwner->AddSqlExecuted(FReceiverId, applied);
  // The statement it was held at has gone through.
  if (done > 0) FOwner->SetReceiverError(FReceiverId, std::string());
  FQueue.erase(FQueue.begin(), FQueue.begin() + static_cast<std::ptrdiff_t>(done));
  if (failed) {
    FFailed = true;
    FOwner->SetReceiverError(FReceiverId, FormatText("ID=%d: %s", static_cast<int>(failedId), failure.c_str()));
    SetStatus(stError, FormatText("Failed at ID=%d: %s", static_cast<int>(failedId), failure.c_str()));
    if (AppContext != nullptr)
      AppContext->SetWorkerDetails(
          FWorkerName, FormatText("{\"sqlExecuted\":%d}", static_cast<int>(FOwner->GetSqlExecuted(FReceiverId))));
    Logger().LogFmt(llWarn, "Batch for receiver %s stopped: %d executed, failed at ID=%d.", FAlias.c_str(),
                    static_cast<int>(applied), static_cast<int>(failedId));
    return false;
  }
  Logger().LogFmt(llInfo, "Batch execution for receiver %s completed: %d statements.", FAlias.c_str(),
                  static_cast<int>(applied));
  SetStatus(stOK, FormatText("%d SQL statements executed", static_cast<int>(applied)));
  return true;
}

bool TReceiverExecutorThread::CheckConnections() {
  if (!FSenderDb.IsAttached() || !FReceiverDb.IsAttached()) return false;
  const seconds deadline = FOwner->Settings().PingDeadline();
  TWatchedAttachment::TCall senderCall(FSenderDb, deadline);
  TWatchedAttachment::TCall receiverCall(FReceiverDb, deadline);
  fb::TFbTransaction str;
  fb::TFbTransaction rtr;
  try {
    str = FSenderDb.Db().StartTransaction(ReadCommittedRead());
    FSenderDb.Db().Prepare(str, "SELECT 1 FROM RDB$DATABASE").ExecuteReturning(str);
    str.Commit();
    rtr = FReceiverDb.Db().StartTransaction(ReadCommittedRead());
    FReceiverDb.Db().Prepare(rtr, "SELECT 1 FROM RDB$DATABASE").ExecuteReturning(rtr);
    rtr.Commit();
    return true;
  } catch (const std::exception& e) {
    Logger().LogFmt(llWarn, "Connection check failed for receiver %s: %s", FAlias.c_str(), e.what());
    str.RollbackIfActive();
    rtr.RollbackIfActive();
    return false;
  }
}

void TReceiverExecutorThread::Execute() {
  Logger().LogFmt(llInfo, "Executor thread for receiver %s started.", FAlias.c_str());
  const uint32_t idleLimit = static_cast<uint32_t>(FOwner->Settings().IdleTimeout) * 1000u;
  bool connected = ConnectDatabase(FSenderDb, FSenderParams, "Sender") &&
                   ConnectDatabase(FReceiverDb, FReceiverParams, "Receiver");
  if (connected) {
    Logger().Log(llInfo, "Loading initial SQL queue");
    SetStatus(stOK, "Loading initial SQL queue");
    try {
      PrepareReceiver();
      LoadQueue();
    } catch (const std::exception& e) {
      Logger().LogFmt(llWarn, "Executor for receiver %s could not load its queue: %s", FAlias.c_str(), e.what());
      FOwner->MayLeave(this, false);
      SetStatus(stError, e.what());
      return;
    }
    FConnected = true;
  } else if (!Terminated()) {
    Logger().Log(llWarn, "Initial connection failed");
    SetStatus(stError, "Initial connection failed");
  }
  if (!connected) {
    FOwner->MayLeave(this, false);
    if (!Terminated()) {
      Logger().LogFmt(llWarn, "Executor for receiver %s not connected on start. Terminating.", FAlias.c_str());
      SetStatus(stError, "Not connected on start");
    }
    return;
  }
  try {
    // Full loads are followed by the next at once; a stop loads nothing more.
    bool ok = ExecuteBatch();
    while (ok && FQueueFull && !Terminated()) {
      NextQueue();
      ok = ExecuteBatch();
    }
    if (!ok) {
      FOwner->MayLeave(this, false);
      Logger().LogFmt(llWarn, "Initial batch execution failed for receiver %s. Terminating.", FAlias.c_str());
      return;
    }
    uint32_t idle = 0;
    while (!Terminated()) {
      if (FHeldId != 0)
        SetStatus(stWarning, FormatText("Waiting for ID=%d", static_cast<int>(FHeldId)));
      else if (!FNotice.empty())
        SetStatus(stWarning, FNotice);
      else
        SetStatus(stOK, FormatText("Timeout in %d s", static_cast<int>((idleLimit - std::min(idle, idleLimit)) / 1000)));
      bool woken = WaitForWake(milliseconds(1000));
      if (Terminated()) break;
      if (woken || FHeldId != 0) {
        if (woken) {
          idle = 0;
          {
            std::lock_guard<std::mutex> lock(FWakeLock);
            FWakeSet = false;
          }
          Logger().LogFmt(llDebug, "Executor for receiver %s woken up for new work.", FAlias.c_str());
          // New rows may follow those kept behind a held id.
          if (!FKept.empty()) FKeptFull = true;
        }
        do {
          NextQueue();
          ok = ExecuteBatch();
        } while (ok && FQueueFull && !Terminated());
        if (!ok) {
          FOwner->MayLeave(this, false);
          Logger().LogFmt(llWarn, "Batch execution failed for receiver %s. Terminating.", FAlias.c_str());
          break;
        }
        continue;
      }
      idle += 1000;
      if (idle >= idleLimit) {
        if (FOwner->Settings().BeforeIdleLeave) FOwner->Settings().BeforeIdleLeave(*this);
        // A wake that came meanwhile keeps the executor; else no wake reaches it any more.
        if (!FOwner->MayLeave(this, true)) continue;
        Logger().LogFmt(llInfo, "Executor for receiver %s idle timeout after %u ms. Terminating.", FAlias.c_str(),
                        idleLimit);
        SetStatus(stError, "Idle timeout");
        break;
      }
      if (!CheckConnections()) {
        FOwner->MayLeave(this, false);
        Logger().LogFmt(llWarn, "Connection check failed for receiver %s during idle. Terminating.", FAlias.c_str());
        SetStatus(stError, "Connection check failed");
        break;
      }
    }
  } catch (const std::exception& e) {
    // The log could not be read: the sending database is away.
    Logger().LogFmt(llWarn, "Executor for receiver %s could not load its queue: %s", FAlias.c_str(), e.what());
  }
  FOwner->MayLeave(this, false);
  Logger().LogFmt(llInfo, "Executor thread for receiver %s stopped.", FAlias.c_str());
}

}  // namespace vesmer::sync
