#include "sync/receiverexecutor.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "framework/inifile.h"
#include "framework/logger.h"
#include "platform/encoding.h"
#include "sync/threadsync.h"

namespace vesmer::sync {

using framework::llDebug;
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

const char* const kGuardTable =
    "CREATE TABLE RPL_APPLIED (SENDER VARCHAR(255) NOT NULL, LAST_ID INTEGER NOT NULL, "
    "APPLIED_AT TIMESTAMP, SENDER_CREATED VARCHAR(40), LAST_MARK VARCHAR(40), "
    "CONSTRAINT PK_RPL_APPLIED PRIMARY KEY (SENDER))";
// Columns added to a table made by an older version: name, then the DDL.
const std::pair<const char*, const char*> kGuardColumns[] = {
    {"SENDER_CREATED", "ALTER TABLE RPL_APPLIED ADD SENDER_CREATED VARCHAR(40)"},
    {"LAST_MARK", "ALTER TABLE RPL_APPLIED ADD LAST_MARK VARCHAR(40)"},
};

// A log row's mark: when the sender wrote it (CREATED_AT, by its own
// clock), as text; the same id with another mark is another row.
const char* const kMarkColumn = "CAST(created_at AS VARCHAR(40))";

// The log rows after :FROM_ID up to :TO_ID: their statements as the bytes the sender
// wrote (OCTETS, so nothing converts them), their parameter values where
// the sender's log has them, and their marks.
std::string LogQuery(int limit, bool withParams, bool withMarks) {
  return "SELECT FIRST " + std::to_string(limit) +
         " id, IIF(OCTET_LENGTH(rpl_sql) <= 4000, CAST(rpl_sql AS VARCHAR(4000) CHARACTER SET OCTETS), NULL), "
         "IIF(OCTET_LENGTH(rpl_sql) > 4000, CAST(rpl_sql AS BLOB SUB_TYPE BINARY), NULL), " +
         std::string(withParams ? "rpl_params" : "CAST(NULL AS BLOB SUB_TYPE BINARY)") + ", " +
         std::string(withMarks ? kMarkColumn : "CAST(NULL AS VARCHAR(40))") +
         " FROM rpl_log WHERE id > :FROM_ID AND id <= :TO_ID ORDER BY id";
}

TSQLItem LoggedItem(const fb::TFbRow& row) {
  TSQLItem item(static_cast<int32_t>(row[0].AsInt64()), row[row[1].IsNull() ? 2 : 1].AsText(), row[3].AsText());
  item.Mark = row[4].AsText();
  return item;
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

namespace {

// The statement with its quoted literals as '?', stopped a little past
// `bytes` bytes.
std::string MaskLiterals(std::string_view sql, size_t bytes) {
  std::string out;
  out.reserve(std::min<size_t>(sql.size(), bytes + 100));
  size_t i = 0;
  while (i < sql.size() && out.size() <= bytes) {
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
  return out;
}

}  // namespace

std::string MaskSQL(const std::string& sql) { return std::string(framework::Utf8Prefix(MaskLiterals(sql, 500), 500)); }

std::string ShownSQL(const std::string& bytes, const std::string& charset) {
  // The quotes are ASCII in every character set the statement may be in;
  // the literals go before the text is converted.
  std::string masked = MaskLiterals(bytes, 500);
  const std::string encoding = fb::TextEncodingOf(charset);
  std::string utf8;
  if (!encoding.empty() && platform::ConvertEncoding(masked, "UTF-8", encoding.c_str(), utf8, true))
    masked = std::move(utf8);
  return std::string(framework::Utf8Prefix(masked, 500));
}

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

bool TReceiverExecutorThread::IsAnswering(steady_clock::time_point now) const {
  const seconds stall = FOwner->Settings().PingDeadline();
  return IsConnected() && FSenderDb.Answering(now, stall) && FReceiverDb.Answering(now, stall);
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
// name keys the receiver's RPL_APPLIED row, which holds the last id applied,
// that row's mark (when the sender wrote it) and the sending database's
// creation time. A sender restored from a backup hands out again ids the
// receiver has passed: a position ahead of the sender's record then means
// new rows, not rows applied before. A restore with gbak (or a database made
// anew) changes the creation time; a file copy put back keeps it, but its
// log lacks the row at the receiver's position, or has another one there.
// Also whether the sender's log has the parameter values of its statements
// (a log made by an older version has not) and the rows' marks.
void TReceiverExecutorThread::PrepareReceiver() {
  std::string senderCreated;
  bool logMarks = false;
  {
    TWatchedAttachment::TCall call(FSenderDb);
    fb::TFbTransaction tr = FSenderDb.Db().StartTransaction(ReadCommittedRead());
    fb::TFbStatement st = FSenderDb.Db().Prepare(
        tr, "SELECT RDB$GET_CONTEXT('SYSTEM', 'DB_NAME'), CAST(m.MON$CREATION_DATE AS VARCHAR(40)), "
            "(SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'RPL_LOG' "
            "AND RDB$FIELD_NAME = 'RPL_PARAMS'), "
            "(SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'RPL_LOG' "
            "AND RDB$FIELD_NAME = 'CREATED_AT') FROM MON$DATABASE m");
    fb::TFbRow row = st.ExecuteReturning(tr);
    FSenderName = row[0].AsText();
    senderCreated = row[1].AsText();
    FLogParams = row[2].AsInt64() > 0;
    logMarks = row[3].AsInt64() > 0;
    tr.Commit();
  }
  fb::TFbAttachment& db = FReceiverDb.Db();
  TWatchedAttachment::TCall call(FReceiverDb);
  FGuard = false;
  FMarks = false;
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
    // A table made before the creation time and the marks were kept.
    for (const auto& [name, ddl] : kGuardColumns) {
      tr = db.StartTransaction(WriteNoWait());
      fb::TFbStatement column = db.Prepare(
          tr, "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'RPL_APPLIED' "
              "AND RDB$FIELD_NAME = :NAME");
      column.Set("NAME", std::string(name));
      if (column.ExecuteReturning(tr)[0].AsInt64() == 0) db.ExecuteImmediate(tr, ddl);
      tr.Commit();
    }
    created = true;
    FMarks = logMarks;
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
      tr, created ? "SELECT LAST_ID, SENDER_CREATED, LAST_MARK FROM RPL_APPLIED WHERE SENDER = :SENDER"
                  : "SELECT LAST_ID, CAST(NULL AS VARCHAR(40)), CAST(NULL AS VARCHAR(40)) FROM RPL_APPLIED "
                    "WHERE SENDER = :SENDER");
  read.Set("SENDER", FSenderName);
  fb::TFbResultSet rs = read.Open(tr);
  // The position noted with the sender's creation time; a position reset to
  // the sender's record has no mark (that row is not known here).
  auto record = [&](int32_t lastId, bool reset) {
    fb::TFbStatement st = db.Prepare(
        tr, !created ? "UPDATE OR INSERT INTO RPL_APPLIED (SENDER, LAST_ID, APPLIED_AT) "
                       "VALUES (:SENDER, :LAST_ID, CURRENT_TIMESTAMP) MATCHING (SENDER)"
            : reset  ? "UPDATE OR INSERT INTO RPL_APPLIED (SENDER, LAST_ID, APPLIED_AT, SENDER_CREATED, LAST_MARK) "
                       "VALUES (:SENDER, :LAST_ID, CURRENT_TIMESTAMP, :CREATED, NULL) MATCHING (SENDER)"
                     : "UPDATE OR INSERT INTO RPL_APPLIED (SENDER, LAST_ID, APPLIED_AT, SENDER_CREATED) "
                       "VALUES (:SENDER, :LAST_ID, CURRENT_TIMESTAMP, :CREATED) MATCHING (SENDER)");
    st.Set("SENDER", FSenderName);
    st.Set("LAST_ID", lastId);
    if (created) st.Set("CREATED", senderCreated);
    st.Execute(tr);
  };
  if (!rs.Next()) {
    rs.Close();
    record(FLastId, true);
    tr.Commit();
    return;
  }
  const int32_t position = static_cast<int32_t>(rs.Row()[0].AsInt64());
  const bool known = !rs.Row()[1].IsNull();
  const bool sameSender = known && rs.Row()[1].AsText() == senderCreated;
  const std::string mark = rs.Row()[2].AsText();
  rs.Close();
  if (position <= FLastId) {
    record(position, false);  // the creation time noted
    tr.Commit();
    return;
  }
  tr.Commit();
  // The receiver is further than the sender has recorded: the record of its
  // progress was lost (a crash between the two), or the sender went back. In
  // the first case the sender still has the row at the receiver's position
  // (nothing past its record of the receiver is purged), the same row.
  bool restored = known && !sameSender;
  int64_t maxId = position;
  if (!restored && ((FMarks && !mark.empty()) || !known)) {
    TWatchedAttachment::TCall senderCall(FSenderDb);
    fb::TFbTransaction str = FSenderDb.Db().StartTransaction(ReadCommittedRead());
    if (FMarks && !mark.empty()) {
      fb::TFbStatement st =
          FSenderDb.Db().Prepare(str, std::string("SELECT ") + kMarkColumn + " FROM rpl_log WHERE id = :ID");
      st.Set("ID", position);
      fb::TFbResultSet there = st.Open(str);
      restored = !there.Next() || there.Row()[0].AsText() != mark;
      there.Close();
    } else {
      // With neither the creation time nor the mark known, trusted only when
      // the log still reaches that far.
      fb::TFbStatement st = FSenderDb.Db().Prepare(str, "SELECT COALESCE(MAX(id), 0) FROM rpl_log");
      maxId = st.ExecuteReturning(str)[0].AsInt64();
    }
    str.Commit();
  }
  tr = db.StartTransaction(WriteNoWait());
  if (restored) {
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
    record(FLastId, true);
    tr.Commit();
    return;
  }
  if (maxId >= position) {
    Logger().LogFmt(llInfo, "Receiver %s has applied up to ID=%d already; continuing from there.", FAlias.c_str(),
                    static_cast<int>(position));
    record(position, false);
    tr.Commit();
    FLastId = position;
    WriteProgress(position);
    FOwner->SetReceiverLastId(FReceiverId, position);
  } else {
    Logger().LogFmt(llWarn,
                    "Receiver %s records ID=%d as applied, beyond the end of the sender's log (ID=%d); "
                    "starting from ID=%d.",
                    FAlias.c_str(), static_cast<int>(position), static_cast<int>(maxId), static_cast<int>(FLastId));
    record(FLastId, true);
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

// The log rows with ids in (from, to], counted in a transaction that does
// not read past a row whose writer is still open: such a row throws a lock
// conflict (answered as -1).
int64_t TReceiverExecutorThread::Count(int32_t from, int32_t to) {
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

// The committed log rows with ids in (from, to], within the bounds of one
// load (at least one row).
std::vector<TSQLItem> TReceiverExecutorThread::Read(int32_t from, int32_t to, bool& cut) {
  const TSyncSettings& s = FOwner->Settings();
  TWatchedAttachment::TCall call(FSenderDb);
  fb::TFbTransaction tr = FSenderDb.Db().StartTransaction(ReadCommittedRead());
  // Statements of a usual length come as text in the row; only longer ones
  // are read as blobs, which costs round trips of their own.
  if (FLoadStatement.Sql().empty())
    FLoadStatement = FSenderDb.Db().Prepare(tr, LogQuery(s.LoadLimit, FLogParams, FMarks));
  FLoadStatement.Set("FROM_ID", from);
  FLoadStatement.Set("TO_ID", to);
  fb::TFbResultSet rs = FLoadStatement.Open(tr);
  std::vector<TSQLItem> rows;
  cut = false;
  size_t text = 0;
  while (!cut && rs.Next()) {
    rows.push_back(LoggedItem(rs.Row()));
    text += rows.back().Size();
    // The rest follows after this batch.
    cut = rows.size() >= static_cast<size_t>(s.LoadLimit) || text >= s.LoadBytes;
  }
  rs.Close();
  tr.Commit();
  return rows;
}

// The next rows to apply into the queue, as the frontier hands them out.
void TReceiverExecutorThread::NextQueue() {
  FQueue = FFrontier->Next(*this, steady_clock::now());
  FQueueFull = FFrontier->More();
  NoteHeld(FFrontier->WaitingFor(), FFrontier->HeldByWriter());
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
  std::string lastMark;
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
      lastMark = item.Mark;
    }
    TWatchedAttachment::TCall call(FReceiverDb);
    if (FGuard && last > position) {
      if (FMoveStatement.Sql().empty())
        FMoveStatement = db.Prepare(
            tr, FMarks ? "UPDATE RPL_APPLIED SET LAST_ID = :ID, LAST_MARK = :MARK, APPLIED_AT = CURRENT_TIMESTAMP "
                         "WHERE SENDER = :SENDER"
                       : "UPDATE RPL_APPLIED SET LAST_ID = :ID, APPLIED_AT = CURRENT_TIMESTAMP WHERE SENDER = :SENDER");
      FMoveStatement.Set("ID", last);
      if (FMarks) FMoveStatement.Set("MARK", lastMark.empty() ? fb::TFbValue(nullptr) : fb::TFbValue(lastMark));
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
              FMarks ? "EXECUTE BLOCK (ID INTEGER = :ID, SENDER VARCHAR(255) = :SENDER, MARK VARCHAR(40) = :MARK) "
                       "RETURNS (MOVED INTEGER) AS BEGIN "
                       "UPDATE RPL_APPLIED SET LAST_ID = :ID, LAST_MARK = :MARK, APPLIED_AT = CURRENT_TIMESTAMP "
                       "WHERE SENDER = :SENDER AND LAST_ID < :ID; MOVED = ROW_COUNT; "
                       "IF (MOVED > 0) THEN EXECUTE PROCEDURE set_replicating_now('1'); SUSPEND; END"
                     : "EXECUTE BLOCK (ID INTEGER = :ID, SENDER VARCHAR(255) = :SENDER) RETURNS (MOVED INTEGER) AS "
                       "BEGIN UPDATE RPL_APPLIED SET LAST_ID = :ID, APPLIED_AT = CURRENT_TIMESTAMP "
                       "WHERE SENDER = :SENDER AND LAST_ID < :ID; MOVED = ROW_COUNT; "
                       "IF (MOVED > 0) THEN EXECUTE PROCEDURE set_replicating_now('1'); SUSPEND; END");
        FGuardStatement.Set("ID", item.Id);
        FGuardStatement.Set("SENDER", FSenderName);
        if (FMarks) FGuardStatement.Set("MARK", item.Mark.empty() ? fb::TFbValue(nullptr) : fb::TFbValue(item.Mark));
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
      // A call cut by the limit says why, not only that its connection went.
      const std::string cut = FReceiverDb.CutText();
      b.Failure = cut.empty() ? e.what() : cut;
      Logger().LogFmt(llWarn, "Failed statement ID=%d for receiver %s: %s", static_cast<int>(item.Id),
                      FAlias.c_str(), b.Failure.c_str());
      Logger().LogFmt(llWarn, "Failing SQL: %s", ShownSQL(item.SQL, FOwner->Settings().Charset).c_str());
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
    FProgressed = true;
    WriteProgress(lastApplied);
    FLastId = lastApplied;
    FOwner->SetReceiverLastId(FReceiverId, lastApplied);
  }
  FFrontier->Applied(FLastId);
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
  // Each database's call is watched on its own: a hang shows as the one
  // that hangs.
  auto ping = [deadline](TWatchedAttachment& database) {
    TWatchedAttachment::TCall call(database, deadline);
    fb::TFbTransaction tr;
    try {
      tr = database.Db().StartTransaction(ReadCommittedRead());
      database.Db().Prepare(tr, "SELECT 1 FROM RDB$DATABASE").ExecuteReturning(tr);
      tr.Commit();
    } catch (...) {
      tr.RollbackIfActive();
      throw;
    }
  };
  try {
    ping(FSenderDb);
    ping(FReceiverDb);
    return true;
  } catch (const std::exception& e) {
    Logger().LogFmt(llWarn, "Connection check failed for receiver %s: %s", FAlias.c_str(), e.what());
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
      const TSyncSettings& s = FOwner->Settings();
      FFrontier = std::make_unique<TLogFrontier>(FLastId, static_cast<size_t>(s.LoadLimit), s.LoadBytes);
      NextQueue();
    } catch (const std::exception& e) {
      Logger().LogFmt(llWarn, "Executor for receiver %s could not load its queue: %s", FAlias.c_str(), e.what());
      FEndsInFailure = !Terminated();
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
    FEndsInFailure = !Terminated();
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
      FEndsInFailure = true;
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
          // New rows may follow those kept.
          FFrontier->Wake();
        }
        do {
          NextQueue();
          ok = ExecuteBatch();
        } while (ok && FQueueFull && !Terminated());
        if (!ok) {
          FEndsInFailure = true;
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
        FEndsInFailure = !Terminated();
        FOwner->MayLeave(this, false);
        Logger().LogFmt(llWarn, "Connection check failed for receiver %s during idle. Terminating.", FAlias.c_str());
        SetStatus(stError, "Connection check failed");
        break;
      }
    }
  } catch (const std::exception& e) {
    // The log could not be read: the sending database is away.
    Logger().LogFmt(llWarn, "Executor for receiver %s could not load its queue: %s", FAlias.c_str(), e.what());
    FEndsInFailure = !Terminated();
  }
  FOwner->MayLeave(this, false);
  Logger().LogFmt(llInfo, "Executor thread for receiver %s stopped.", FAlias.c_str());
}

}  // namespace vesmer::sync
