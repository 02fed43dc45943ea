#pragma once
// Firebird access layer: attachments, transactions, statements with :NAME
// parameters, result rows with typed accessors, over libfbclient's object API.
//
// Every object owns its Firebird interface and gives it back in its
// destructor; all are movable, none copyable (rows are plain values and can be
// copied). Failures are thrown as TFbError.
//
// Threads: an attachment, with the transactions, statements and result sets
// made from it, is used by one thread at a time; callers that share one
// attachment between threads hold their own lock around each use. Event
// notifications (fbevents.h) arrive on the client library's own thread.
//
// Lifetimes: transactions, statements, result sets and event subscriptions
// should end before the attachment they came from. A detach with a
// transaction still open fails, and the attachment is then closed by force
// (the server rolls the transaction back); objects that outlive their
// attachment stay safe to destroy, and their calls fail with TFbError. A
// result set needs its transaction while it reads (text blobs are read as rows
// are fetched).
//
// Text: parameters are sent and columns (text blobs too) are received as
// UTF-8, also on a connection with another character set: the server converts
// between UTF-8, the connection's character set and the column's. Statement
// text is UTF-8 too: it is converted to the connection's character set before
// it is sent. A character the connection's set lacks therefore cannot pass
// (UTF8, the default, has them all). OCTETS and NONE text and binary blobs
// pass as raw bytes. The messages of the errors the server reports (which
// it writes in the connection's character set) are made UTF-8 too.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fb/fberror.h"

namespace Firebird {
class IAttachment;
class ITransaction;
class IStatement;
class IResultSet;
class IMessageMetadata;
}  // namespace Firebird

namespace vesmer::fb {

namespace detail {
struct TOutputLayout;
}

// SQL types of column metadata (ibase.h's SQL_* codes, nullable bit removed).
inline constexpr unsigned kSqlVarying = 448;
inline constexpr unsigned kSqlText = 452;
inline constexpr unsigned kSqlDouble = 480;
inline constexpr unsigned kSqlFloat = 482;
inline constexpr unsigned kSqlLong = 496;
inline constexpr unsigned kSqlShort = 500;
inline constexpr unsigned kSqlTimestamp = 510;
inline constexpr unsigned kSqlBlob = 520;
inline constexpr unsigned kSqlDFloat = 530;
inline constexpr unsigned kSqlArray = 540;
inline constexpr unsigned kSqlTime = 560;
inline constexpr unsigned kSqlDate = 570;
inline constexpr unsigned kSqlInt64 = 580;
inline constexpr unsigned kSqlBoolean = 32764;
inline constexpr unsigned kSqlNull = 32766;

// The iconv name of a Firebird character set ("WIN1251": "CP1251") that is
// neither UTF-8 nor raw bytes; empty for those (and for sets this layer does
// not know, which pass as they are).
std::string TextEncodingOf(const std::string& charset);

struct TFbConnectParams {
  std::string Database;          // "host:path-or-alias" ("host/port:..." for another port)
  std::string User;
  std::string Password;
  std::string Charset = "UTF8";  // connection character set; empty: none asked (NONE)
  std::string Role;              // empty: none
  int ConnectTimeout = 0;        // seconds to wait for the server; 0: the client's default
};

struct TFbCreateOptions {
  std::string DefaultCharset;  // the database's default character set; empty: NONE
  int PageSize = 0;            // bytes; 0: the server's default
};

enum class TFbIsolation {
  ReadCommitted,  // sees rows committed by others as they commit (record version)
  Snapshot,       // concurrency: a stable view from the transaction's start
};

struct TFbTransactionOptions {
  TFbIsolation Isolation = TFbIsolation::ReadCommitted;
  bool ReadOnly = false;
  bool Wait = true;     // false: NO WAIT, a conflicting lock fails at once
  int LockTimeout = 0;  // with Wait, seconds until a conflicting lock fails; 0: wait without limit
  // Read committed only. false (NO RECORD_VERSION): a row whose newest version
  // is not committed yet is not read past; the read waits for its writer, or
  // with NO WAIT fails at once as a lock conflict.
  bool RecordVersion = true;
};

// A parameter value; its type is the type sent to the server, which converts
// it to the parameter's own type. Text is UTF-8; a text bound to a BLOB
// parameter becomes a new blob.
using TFbValue = std::variant<std::nullptr_t, bool, int32_t, int64_t, double, std::string>;

// One output column as the statement describes it (before any conversion this
// layer asks for when it fetches).
struct TFbColumn {
  std::string Name;      // field name (empty for expressions)
  std::string Alias;     // the name the column is returned under
  std::string Relation;  // table or view (empty for expressions)
  unsigned SqlType = 0;  // kSql* code
  int SubType = 0;       // blobs: 0 binary, 1 text
  int Scale = 0;         // NUMERIC/DECIMAL: minus the number of decimals
  unsigned Length = 0;   // bytes in the connection's character set
  unsigned CharsetId = 0;
  bool Nullable = false;
};

struct TFbDate {
  unsigned Year = 0, Month = 0, Day = 0;
};
struct TFbTime {
  unsigned Hour = 0, Minute = 0, Second = 0, Fraction = 0;  // Fraction in 1/10000 s
};
struct TFbTimestamp {
  TFbDate Date;
  TFbTime Time;
};

// A fetched value: nothing (NULL), an integer (SMALLINT, INTEGER, BIGINT,
// NUMERIC and DECIMAL unscaled: the column's Scale applies), a floating point
// number, a boolean, text or blob content, a date, a time, a timestamp.
using TFbCell = std::variant<std::monostate, int64_t, double, bool, std::string, TFbDate, TFbTime, TFbTimestamp>;

// One value of a row with its column. A view: valid while the row lives.
class TFbField {
 public:
  TFbField(const TFbColumn& column, const TFbCell& value) : FColumn(&column), FValue(&value) {}
  const TFbColumn& Column() const { return *FColumn; }
  const TFbCell& Value() const { return *FValue; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(*FValue); }

  // NULL gives 0, false or "". A value of a kind that has no such form (a date
  // as a number, text that is not a number) throws TFbError.
  // Numbers with decimals are rounded half away from zero; text is parsed.
  int64_t AsInt64() const;
  double AsDouble() const;
  // Booleans; numbers (non-zero is true); the texts TRUE/FALSE/1/0 in any case.
  bool AsBool() const;
  // Every kind: integers as digits, NUMERIC/DECIMAL with exactly Scale
  // decimals ("12.50"), floating point numbers in their shortest exact form,
  // DATE "yyyy-mm-dd", TIME "hh:nn:ss", TIMESTAMP "yyyy-mm-dd hh:nn:ss",
  // BOOLEAN "TRUE"/"FALSE", text and blobs as their content.
  std::string AsText() const;

 private:
  const TFbColumn* FColumn;
  const TFbCell* FValue;
};

// One fetched row (blobs already read). Copyable.
class TFbRow {
 public:
  TFbRow() = default;
  size_t Size() const { return FCells.size(); }
  const std::vector<TFbColumn>& Columns() const;
  TFbField operator[](size_t index) const;
  // By alias, else by field name, letter case ignored; throws TFbError when absent.
  TFbField operator[](std::string_view name) const;
  // Index of the column by alias, else by field name (letter case ignored); -1 when absent.
  int IndexOf(std::string_view name) const;

 private:
  friend class TFbStatement;
  friend class TFbResultSet;
  std::shared_ptr<const detail::TOutputLayout> FLayout;
  std::vector<TFbCell> FCells;
};

class TFbTransaction {
 public:
  TFbTransaction() = default;
  ~TFbTransaction();  // rolls back when still active (failures ignored)
  TFbTransaction(TFbTransaction&& other) noexcept;
  TFbTransaction& operator=(TFbTransaction&& other) noexcept;
  TFbTransaction(const TFbTransaction&) = delete;
  TFbTransaction& operator=(const TFbTransaction&) = delete;

  bool IsActive() const { return FTransaction != nullptr; }
  // Commit and Rollback end the transaction; when they fail it stays active
  // (so it can still be rolled back). The retaining forms keep it open.
  void Commit();
  void Rollback();
  // Rolls back when still active; a failure only ends the transaction here.
  void RollbackIfActive() noexcept;
  void CommitRetaining();
  void RollbackRetaining();
  Firebird::ITransaction* Handle() const { return FTransaction; }

 private:
  friend class TFbAttachment;
  TFbTransaction(Firebird::ITransaction* transaction, std::string textEncoding)
      : FTransaction(transaction), FTextEncoding(std::move(textEncoding)) {}
  friend class TFbStatement;
  Firebird::ITransaction* ActiveHandle() const;
  Firebird::ITransaction* FTransaction = nullptr;
  std::string FTextEncoding;  // of its attachment (see TFbAttachment)
};

// A cursor over the rows of a SELECT (or a selectable procedure).
class TFbResultSet {
 public:
  TFbResultSet() = default;
  ~TFbResultSet();
  TFbResultSet(TFbResultSet&& other) noexcept;
  TFbResultSet& operator=(TFbResultSet&& other) noexcept;
  TFbResultSet(const TFbResultSet&) = delete;
  TFbResultSet& operator=(const TFbResultSet&) = delete;

  // Fetches the next row into Row(); false (and the cursor closed) at the end.
  bool Next();
  const TFbRow& Row() const { return FRow; }
  const std::vector<TFbColumn>& Columns() const;
  void Close();

 private:
  friend class TFbStatement;
  void Release() noexcept;
  Firebird::IAttachment* FAttachment = nullptr;    // own reference (blobs)
  Firebird::ITransaction* FTransaction = nullptr;  // own reference (blobs)
  Firebird::IResultSet* FCursor = nullptr;
  std::string FTextEncoding;  // of its attachment (see TFbAttachment)
  std::shared_ptr<const detail::TOutputLayout> FLayout;
  std::vector<unsigned char> FBuffer;
  TFbRow FRow;
};

// A prepared statement with :NAME parameters (fbsql.h). Each name is bound
// once with Set, whatever the number of its occurrences; values stay bound
// across executions until set again or cleared.
class TFbStatement {
 public:
  TFbStatement() = default;
  ~TFbStatement();
  TFbStatement(TFbStatement&& other) noexcept;
  TFbStatement& operator=(TFbStatement&& other) noexcept;
  TFbStatement(const TFbStatement&) = delete;
  TFbStatement& operator=(const TFbStatement&) = delete;

  const std::string& Sql() const { return FSql; }  // the text sent to the server
  const std::vector<std::string>& ParamNames() const { return FNames; }  // upper case
  const std::vector<TFbColumn>& Columns() const;
  // The parameters as the server described them when it prepared the
  // statement: one per occurrence, in order, each named by its :NAME (upper
  // case) and typed as the server will convert a bound value to.
  const std::vector<TFbColumn>& Params() const { return FParams; }

  // Binds a value to every occurrence of the name (letter case ignored);
  // throws TFbError when the statement has no such parameter.
  // The name may be given with its colon.
  void Set(std::string_view name, TFbValue value);
  void ClearParams();

  // Each execution throws TFbError naming the first parameter without a value.
  // Runs a statement that opens no cursor; returns the number of rows it
  // inserted, updated or deleted (asked of the server: one more exchange).
  uint64_t Execute(TFbTransaction& transaction);
  // Runs a statement that opens no cursor, in one exchange with the server:
  // for statements whose effect the caller knows when they succeed (an
  // INSERT ... VALUES stores its one row or fails) or does not need.
  void ExecuteUncounted(TFbTransaction& transaction);
  // Runs a statement that gives one row (INSERT ... RETURNING, EXECUTE
  // PROCEDURE with outputs, a singleton SELECT) and returns that row.
  TFbRow ExecuteReturning(TFbTransaction& transaction);
  // Opens a cursor on a SELECT (also SELECT * FROM a selectable procedure).
  TFbResultSet Open(TFbTransaction& transaction);

 private:
  friend class TFbAttachment;
  struct TInput;
  void Release() noexcept;
  TInput BuildInput(Firebird::ITransaction* transaction);
  Firebird::IAttachment* FAttachment = nullptr;  // own reference (blobs)
  Firebird::IStatement* FStatement = nullptr;
  std::string FTextEncoding;  // of its attachment (see TFbAttachment)
  std::string FSql;
  std::vector<std::string> FPositions;  // name of each "?"
  std::vector<std::string> FNames;      // distinct names
  std::vector<std::optional<TFbValue>> FValues;  // per distinct name; empty: not bound
  Firebird::IMessageMetadata* FInputMeta = nullptr;  // as prepared
  std::vector<TFbColumn> FParams;                    // as prepared, per occurrence
  std::shared_ptr<const detail::TOutputLayout> FLayout;
};

// Answers to the calls this thread makes, for a watchdog that tells a call
// waiting on a silent server from a long one that moves data: while a
// TFbProgress lives, every call of this thread into the client library that
// returns without an error (a statement run, a row fetched, each blob
// segment written or read) stores the time it returned (steady clock ticks)
// in `stamp`. Scopes nest: the innermost one is stamped.
class TFbProgress {
 public:
  explicit TFbProgress(std::atomic<int64_t>& stamp);
  ~TFbProgress();
  TFbProgress(const TFbProgress&) = delete;
  TFbProgress& operator=(const TFbProgress&) = delete;

 private:
  std::atomic<int64_t>* FOuter;
};

// A hold on an attachment for another thread, so it can cancel what runs
// there: also while the attachment is being detached, and harmlessly after.
class TFbCancelHandle {
 public:
  TFbCancelHandle() = default;
  ~TFbCancelHandle();
  TFbCancelHandle(TFbCancelHandle&& other) noexcept;
  TFbCancelHandle& operator=(TFbCancelHandle&& other) noexcept;
  TFbCancelHandle(const TFbCancelHandle&) = delete;
  TFbCancelHandle& operator=(const TFbCancelHandle&) = delete;

  // As TFbAttachment::Cancel; false when there is nothing to cancel.
  bool Cancel(bool abort) noexcept;

 private:
  friend class TFbAttachment;
  explicit TFbCancelHandle(Firebird::IAttachment* attachment);
  Firebird::IAttachment* FAttachment = nullptr;  // own reference
};

class TFbAttachment {
 public:
  TFbAttachment() = default;
  ~TFbAttachment();  // detaches (failures ignored)
  TFbAttachment(TFbAttachment&& other) noexcept;
  TFbAttachment& operator=(TFbAttachment&& other) noexcept;
  TFbAttachment(const TFbAttachment&) = delete;
  TFbAttachment& operator=(const TFbAttachment&) = delete;

  static TFbAttachment Connect(const TFbConnectParams& params);
  // Creates the database (dialect 3) and stays attached to it.
  static TFbAttachment Create(const TFbConnectParams& params, const TFbCreateOptions& options = {});

  // True while this object holds an attachment; says nothing of the server
  // side (Ping does).
  bool IsAttached() const { return FAttachment != nullptr; }
  // Ends the attachment. Afterwards the object is detached even when the call
  // fails, as it does while a transaction is open: the connection is then
  // closed by force once nothing else of it is in use.
  void Detach();
  // Drops the database and ends the attachment; on failure both stay.
  void DropDatabase();
  // Asks the server; throws TFbError (IsConnectionLost()) when it is gone.
  void Ping();
  // From another thread, while this attachment runs a statement: asks the
  // server to cancel it (the statement then fails with TFbError IsCancelled()),
  // or with `abort`, closes the client's side of the connection at once, so a
  // call that waits on a dead network returns (IsConnectionLost()). Never
  // throws; false when the request could not be made.
  bool Cancel(bool abort) noexcept;
  // A handle for Cancel from another thread that stays safe to use while this
  // object detaches (Cancel on the object itself must not race Detach).
  TFbCancelHandle CancelHandle() const;

  TFbTransaction StartTransaction(const TFbTransactionOptions& options = {});
  // Runs a statement without parameters or result rows (DDL, PSQL blocks);
  // the text goes to the server as it stands.
  void ExecuteImmediate(TFbTransaction& transaction, const std::string& sql);
  // Runs a statement given as bytes in the connection's character set: sent
  // as they stand and of exactly their length (NUL bytes too, no conversion).
  // Its ? parameters, if it has any, must be BLOBs: each takes the next of
  // `blobs`, written as a new blob of exactly those bytes. (The server takes
  // a text BLOB parameter as text in the connection's character set and
  // converts it to its column's; CAST(? AS BLOB SUB_TYPE BINARY) keeps the
  // bytes as they are.)
  void ExecuteBytes(TFbTransaction& transaction, std::string_view sql, const std::vector<std::string_view>& blobs = {});
  // Prepares a statement with :NAME parameters.
  TFbStatement Prepare(TFbTransaction& transaction, std::string_view sql);

  Firebird::IAttachment* Handle() const { return FAttachment; }

 private:
  TFbAttachment(Firebird::IAttachment* attachment, const std::string& charset);
  Firebird::IAttachment* ActiveHandle() const;
  // Statement text (UTF-8) as the server reads it: in the connection's
  // character set.
  std::string StatementText(std::string_view sql) const;
  Firebird::IAttachment* FAttachment = nullptr;
  // iconv name of the connection's character set; empty: UTF-8 or raw
  // bytes. The server's messages come in it too, and are made UTF-8.
  std::string FTextEncoding;
};

}  // namespace vesmer::fb
