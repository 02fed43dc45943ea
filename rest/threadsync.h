#pragma once
// The REST service's one door to its database: it keeps a small pool of
// attachments (two per processor, 4 to 32), each with its prepared
// statements, caches the column lists of the ten tables, and runs every
// statement of the service on whichever attachment is free, each in a
// transaction of its own (read-only for reads). A thread keeps the connection
// checked; a watchdog cancels statements that run too long.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fb/fbdatabase.h"
#include "framework/appcontext.h"
#include "framework/basethreadapi.h"
#include "framework/resourcegate.h"
#include "framework/thread.h"

namespace vesmer::rest {

// Handler threads of the REST service's HTTP server. Each request that waits
// for the database holds one; more of them than the shared default, so that
// as many clients as the pool serves at once can all queue for an attachment
// for a short while (a request refused at once under an ordinary load is no
// answer), while framework::kHandlerThreadsKept stay for the routes that
// wait on nothing.
inline constexpr unsigned kRestHandlerThreads = 64;

// "NAME=kind" entries, kind "integer", "number", "boolean" or "string".
using TColumnList = std::vector<std::string>;

// A table or column name in upper case, as column lists hold them.
std::string Upper(std::string s);
// The column-list kind of a result column.
const char* ColumnKind(const fb::TFbColumn& column);
// A field as a JSON value by its column's kind; NULL gives 0, false or "".
nlohmann::ordered_json FieldToJSON(const fb::TFbField& field);

using framework::TDatabaseUnavailable;

// A payload key that is no column of the target table.
class TFieldError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value its parameter cannot take as the same number: an integer outside
// the column's range, a fraction where the column keeps whole numbers, more
// decimals than the column keeps. "Field <field>: <reason>".
class TValueError : public TFieldError {
 public:
  TValueError(const std::string& field, const std::string& reason);
  const std::string& Field() const { return FField; }
  const std::string& Reason() const { return FReason; }

 private:
  std::string FField;
  std::string FReason;
};

// A JSON value as the value of a statement parameter that the server
// described as `target` (its type and scale), named `name` in a refusal.
// Integers, 64-bit integers, doubles, texts, booleans and null. A number, or
// a text in number form, goes to a whole-number or NUMERIC/DECIMAL parameter
// only when the column stores exactly that number, and then as that number
// (else TValueError, before anything is sent); one beyond a floating-point
// parameter's range is refused too; a number for a text parameter goes as
// its JSON text. Throws std::invalid_argument for objects and arrays.
fb::TFbValue JsonToParam(const nlohmann::ordered_json& value, const fb::TFbColumn& target, const std::string& name);
// A text in number form (blanks around it allowed) as the integer an exact
// column of that type and scale stores for it; nothing for a text that is
// not a number; TValueError when the column would store another number.
std::optional<int64_t> ReadExactNumber(const std::string& text, const fb::TFbColumn& target, const std::string& name);
// Binds every member of `params` to the statement's parameter of that name.
void BindParams(fb::TFbStatement& statement, const nlohmann::ordered_json& params);

// What an import needs of the database; the database worker provides it, and
// tests can stand in for it.
class TImportDatabase {
 public:
  virtual ~TImportDatabase() = default;
  virtual std::string GetImportConfig(const std::string& blockId) = 0;
  virtual std::optional<TColumnList> GetTableSchema(const std::string& table) = 0;
  virtual int32_t InsertDeliveryHeader(const std::optional<nlohmann::ordered_json>& header) = 0;
  virtual bool InsertDeliveryLine(const nlohmann::ordered_json& line) = 0;
  virtual int32_t InsertPriceHeader(const std::optional<nlohmann::ordered_json>& header) = 0;
  virtual bool InsertPriceLine(const nlohmann::ordered_json& line) = 0;
  virtual int32_t CreateItem(const std::string& name) = 0;
  virtual int32_t FindItem(const std::string& barcode, const std::string& name, const std::string& article,
                           int32_t contragentId) = 0;
  virtual int32_t SetItem(int32_t groupId, const std::string& name, const std::string& secondName,
                          const std::string& shortDescription, const std::string& article,
                          const std::string& barcode, int32_t contragentId, int32_t goodsType) = 0;
  virtual int32_t ResolveGroupPath(const std::vector<std::string>& names, int32_t rootId) = 0;
  virtual bool SetItemTag(int32_t goodsId, const std::string& tagName, const std::string& tagValue) = 0;

  // An import's lines as one piece of work: what the calling thread runs
  // between BeginImportWork and EndImportWork goes into one transaction that
  // is committed in blocks; each row between BeginRow and EndRow is under a
  // savepoint, undone when the row is not kept. EndRow gives the number of
  // kept rows that it committed (a block ended with that row; 0 otherwise).
  // EndImportWork undoes a row still open, commits the kept rows not yet
  // committed (also when the import ends in a failure) and ends the work; it
  // gives the rows it committed, and throws when that commit fails (the work
  // has ended all the same, and those rows are gone). By default (a stand-in
  // without transactions) every kept row counts as committed at once.
  virtual void BeginImportWork() {}
  // `severalStatements`: the row may run more than one statement (rules
  // that look goods, groups or tags up); a row of one needs no savepoint.
  virtual void BeginRow(bool severalStatements = true) { (void)severalStatements; }
  virtual int32_t EndRow(bool keep) { return keep ? 1 : 0; }
  virtual int32_t EndImportWork() { return 0; }
};

class TDBWorkerThread : public framework::TThread, public TImportDatabase {
 public:
  static constexpr const char* kWorkerName = "DBWorker";
  static constexpr std::array<const char*, 10> kSchemaTables = {
      "R_CONTRAGENTS", "R_GROUPS",         "R_TOVAR",   "R_MEASURES",   "R_STORAGES",
      "R_WORKERS",     "INC_DELIVERY", "INC_DELIVERYBODY", "INC_PRICE", "INC_PRICEBODY"};

  struct TSettings {
    std::string Dsn;
    std::string User;
    std::string Password;
    int32_t RetryInterval = 10;  // seconds; 0 or less counts as 10
    int ConnectTimeout = 5;      // seconds to wait for the server when connecting
    int LockTimeout = 15;        // seconds a statement waits for a locked row
    int StatementTimeout = 30;   // seconds a statement may run before it is cancelled
    int Attachments = 0;         // attachments of the pool; 0: two per processor, 4 to 32
    // Requests (threads of the HTTP pool) that may wait on the database at
    // once, using an attachment or queued for one; past it a request is
    // answered 503 at once. A queued request waits at most RequestWait.
    size_t RequestSlots = kRestHandlerThreads - framework::kHandlerThreadsKept;
    std::chrono::milliseconds RequestWait{5000};
    // An import's rows are committed in blocks of so many kept rows, or
    // after so long, whichever comes first.
    int ImportBlockRows = 1000;
    std::chrono::milliseconds ImportBlockTime{1000};
    // How long an attachment's read transaction, kept open between reads,
    // serves them before the next read starts a new one, by the clock given
    // (the steady clock when none is; tests step their own).
    std::chrono::milliseconds ReadRenewal{10000};
    std::function<std::chrono::steady_clock::time_point()> ReadClock;
  };
  // Reads run in read-only transactions; statements that may write do not.
  enum class TAccess { Read, Write };

  // Takes its settings from the service's configuration; Start() begins the
  // connection keeper.
  explicit TDBWorkerThread(framework::TSharedAppContext* context);
  TDBWorkerThread(framework::TSharedAppContext* context, TSettings settings);
  ~TDBWorkerThread() override;

  // The service is stopping: no new wait for the database is admitted (those
  // queued are refused at once), no attachment is opened any more, and a
  // statement still running a second after this call is cancelled (its
  // connection closed a second later when the server does not answer the
  // cancel). Imports still finish the statements of their open block.
  void BeginStop();
  bool Stopping() const { return FStopSince.load() != 0; }

  // While one lives on a thread, that thread's waits for an attachment are
  // background work (an import): they do not take a turn of the requests'
  // gate, and wait up to the statement time-out.
  class TBackgroundScope {
   public:
    TBackgroundScope();
    ~TBackgroundScope();
    TBackgroundScope(const TBackgroundScope&) = delete;
    TBackgroundScope& operator=(const TBackgroundScope&) = delete;

   private:
    bool FWas;
  };

  // True when every key of the payload is a column of the table, or the table
  // has no cached list; otherwise false with "Unknown field: <key>".
  bool ValidateFields(const std::string& table, const nlohmann::ordered_json& payload, std::string& message);
  // A copy of the table's cached column list; nothing when it has none.
  std::optional<TColumnList> GetTableSchema(const std::string& table) override;
  // The cached column list alone: never waits for the database (nothing
  // while the lists have not been loaded).
  std::optional<TColumnList> CachedTableSchema(const std::string& table);

  // One JSON object per row, members named by the columns. A statement that
  // returns rows and writes (a procedure that inserts) says TAccess::Write.
  nlohmann::ordered_json QueryToJSON(const std::string& sql,
                                     const nlohmann::ordered_json& params = nlohmann::ordered_json::object(),
                                     TAccess access = TAccess::Read);
  // Rows inserted, updated or deleted.
  int32_t ExecSQL(const std::string& sql, const nlohmann::ordered_json& params = nlohmann::ordered_json::object());
  // The first column of the one row the statement returns (INSERT ... RETURNING ID).
  int32_t ExecReturningID(const std::string& sql,
                          const nlohmann::ordered_json& params = nlohmann::ordered_json::object());

  // True while an attachment of the pool is open.
  bool IsConnected();
  // Attachments in the pool (not all need be open).
  size_t PoolSize() const { return FSessions.size(); }

  // The column list of any table or view: the ten tables from the cache,
  // others loaded on first use. The name is the code's own, never a client's.
  // The list stays as it is while the worker lives.
  const TColumnList& ColumnsOf(const std::string& table);

  // INSERT and UPDATE built from a payload. Column names come from the
  // table's column list, never from the payload's text; a key that is no
  // column throws TFieldError ("Unknown field: <key>").
  // {"status":"ok"}, or {"error":"Insert failed"} when no row was inserted.
  std::string InsertRecord(const std::string& table, const nlohmann::ordered_json& payload);
  bool UpdateRecord(const std::string& table, int32_t id, const nlohmann::ordered_json& payload);

  // Reference books: a page of rows (ordered by ID), one row, delete.
  nlohmann::ordered_json ListRecords(const std::string& table, int32_t offset, int32_t limit);
  std::optional<nlohmann::ordered_json> GetRecord(const std::string& table, int32_t id);
  bool DeleteRecord(const std::string& table, int32_t id);

  std::string ListContragents(int32_t offset, int32_t limit);
  std::optional<nlohmann::ordered_json> GetContragent(int32_t id);
  std::string CreateContragent(const nlohmann::ordered_json& payload);
  bool UpdateContragent(int32_t id, const nlohmann::ordered_json& payload);
  bool DeleteContragent(int32_t id);
  std::string ListCategories(int32_t offset, int32_t limit);
  std::optional<nlohmann::ordered_json> GetCategory(int32_t id);
  std::string CreateCategory(const nlohmann::ordered_json& payload);
  bool UpdateCategory(int32_t id, const nlohmann::ordered_json& payload);
  bool DeleteCategory(int32_t id);
  std::string ListGoods(int32_t offset, int32_t limit);
  std::optional<nlohmann::ordered_json> GetGood(int32_t id);
  std::string CreateGood(const nlohmann::ordered_json& payload);
  bool UpdateGood(int32_t id, const nlohmann::ordered_json& payload);
  bool DeleteGood(int32_t id);
  std::string ListUnits(int32_t offset, int32_t limit);
  std::optional<nlohmann::ordered_json> GetUnit(int32_t id);
  std::string CreateUnit(const nlohmann::ordered_json& payload);
  bool UpdateUnit(int32_t id, const nlohmann::ordered_json& payload);
  bool DeleteUnit(int32_t id);
  std::string ListWarehouses(int32_t offset, int32_t limit);
  std::optional<nlohmann::ordered_json> GetWarehouse(int32_t id);
  std::string CreateWarehouse(const nlohmann::ordered_json& payload);
  bool UpdateWarehouse(int32_t id, const nlohmann::ordered_json& payload);
  bool DeleteWarehouse(int32_t id);
  // The workers' "PASS" column is written but never read back.
  std::string ListWorkers(int32_t offset, int32_t limit);
  std::optional<nlohmann::ordered_json> GetWorker(int32_t id);
  std::string CreateWorker(const nlohmann::ordered_json& payload);
  bool UpdateWorker(int32_t id, const nlohmann::ordered_json& payload);
  bool DeleteWorker(int32_t id);

  // Documents: {"header":<row>,"lines":[<rows>]}, or empty text when there is
  // no such document. Stock: one page of SELECT_RESTS rows as a JSON array.
  std::string GetInvoice(int32_t id);
  std::string GetPricelist(int32_t id);
  std::string GetStock(int32_t groupId, int32_t storageId, int32_t offset, int32_t limit);

  // Import: the stored configuration, document headers and lines, goods
  // items, group paths and tags.
  std::string GetImportConfig(const std::string& blockId) override;
  int32_t InsertDeliveryHeader(const std::optional<nlohmann::ordered_json>& header) override;
  bool InsertDeliveryLine(const nlohmann::ordered_json& line) override;
  int32_t InsertPriceHeader(const std::optional<nlohmann::ordered_json>& header) override;
  bool InsertPriceLine(const nlohmann::ordered_json& line) override;
  int32_t CreateItem(const std::string& name) override;
  int32_t FindItem(const std::string& barcode, const std::string& name, const std::string& article,
                   int32_t contragentId) override;
  int32_t SetItem(int32_t groupId, const std::string& name, const std::string& secondName,
                  const std::string& shortDescription, const std::string& article, const std::string& barcode,
                  int32_t contragentId, int32_t goodsType) override;
  int32_t ResolveGroupPath(const std::vector<std::string>& names, int32_t rootId) override;
  bool SetItemTag(int32_t goodsId, const std::string& tagName, const std::string& tagValue) override;
  void BeginImportWork() override;
  void BeginRow(bool severalStatements = true) override;
  int32_t EndRow(bool keep) override;
  int32_t EndImportWork() override;

 protected:
  void Execute() override;
  // Called before each read that runs in an attachment's kept read
  // transaction; a TFbError thrown here is taken as the read's own failure
  // (tests stand in here for a server that finds the transaction stale).
  virtual void BeforeKeptRead(fb::TFbAttachment& database, fb::TFbTransaction& transaction) {
    (void)database;
    (void)transaction;
  }

 private:
  struct TSession;
  class TLease;
  class TWatchdog;
  struct TImportWork;

  // The import work of the calling thread on this worker, if any.
  TImportWork* CurrentWork() const;
  // Runs `body` with an attachment: the calling thread's import work's, else a free one.
  template <class TBody>
  decltype(auto) WithSession(TBody&& body);
  // Runs `body` (given the work's attachment) inside the import's transaction
  // under the watchdog; a cancelled statement or a lost connection throws
  // TDatabaseUnavailable.
  template <class TBody>
  auto InImportWork(TImportWork& work, TBody&& body);
  void ExecuteInWork(TImportWork& work, const char* sql);
  // Commits the import work's block and, with `next`, starts the next one;
  // the kept rows it committed.
  int32_t CommitBlock(TImportWork& work, bool next);

  // Waits for a free attachment of the pool until `deadline`; throws
  // TDatabaseUnavailable when none comes free or the service is stopping.
  TSession& AcquireSession(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds wait);
  TSession* TryAcquireSession();
  void ReleaseSession(TSession& session);
  // Opens the attachment when it is not open and loads the column lists when
  // they are not complete; a connection that fails throws TDatabaseUnavailable.
  void EnsureReady(TSession& session);
  void LoadSchemas(fb::TFbAttachment& database);
  // Loads the column lists when they are not there yet and the database answers.
  void EnsureSchemas();
  TColumnList LoadTableSchema(fb::TFbAttachment& database, fb::TFbTransaction& transaction,
                              const std::string& table);
  // Closes the attachment and forgets its statements.
  void DropSession(TSession& session);
  // The statement prepared on this attachment for that text (prepared now on
  // first use; a statement that fails to prepare is not kept).
  fb::TFbStatement& Prepared(TSession& session, fb::TFbTransaction& transaction, const std::string& sql);
  // Cancels statements past the time-out (called by the watchdog).
  void WatchStatements();
  void ReportHealthy();
  void ReportFailure(const std::string& why);
  // Runs a statement whose count of affected rows is not wanted, in one
  // exchange with the server fewer than ExecSQL.
  void ExecUncounted(const std::string& sql, const nlohmann::ordered_json& params);
  // Runs a single-row INSERT ... VALUES; the rows it inserted.
  int32_t ExecInsert(const std::string& sql, const nlohmann::ordered_json& params);
  // Runs an UPDATE or DELETE of the row with an id; true when it changed one.
  bool ExecById(const std::string& sql, const nlohmann::ordered_json& params);
  // A statement built from a payload: its text, its parameters ("P_" and
  // the column), and for each parameter the payload's key as sent.
  struct TPayloadStatement {
    std::string Sql;
    nlohmann::ordered_json Params = nlohmann::ordered_json::object();
    std::vector<std::pair<std::string, std::string>> Fields;
    // Runs body(Sql, Params); a value refused for a parameter names the
    // field as the payload did.
    template <class TBody>
    auto Run(TBody&& body) const {
      try {
        return body(Sql, Params);
      } catch (const TValueError& e) {
        for (const auto& [param, key] : Fields) {
          if (param == e.Field()) throw TValueError(key, e.Reason());
        }
        throw;
      }
    }
  };
  // "INSERT INTO <table> (<columns>) VALUES (<:P_columns>)" and its parameters.
  TPayloadStatement InsertStatement(const std::string& table, const nlohmann::ordered_json& payload);
  const TColumnList* FindSchema(const std::string& table) const;
  // Runs one statement on a free attachment in a transaction of its own; a
  // lost connection is reopened and the statement run once more, unless the
  // loss came while committing (when the outcome is unknown).
  template <class TResult, class TBody>
  TResult RunStatement(const std::string& sql, const nlohmann::ordered_json& params, TAccess access, TBody&& body);

  framework::TSharedAppContext* AppContext;
  TSettings FSettings;
  std::vector<std::unique_ptr<TSession>> FSessions;
  std::mutex FPoolLock;
  std::condition_variable FPoolCond;
  std::vector<TSession*> FIdle;
  std::atomic<bool> FHealthy{false};
  std::mutex FSchemaLock;  // the column lists below
  std::map<std::string, TColumnList> Schemas;  // upper-case table name -> column list
  std::atomic<bool> FSchemasLoaded{false};  // all ten lists are in Schemas (they are never dropped)
  std::map<std::string, TColumnList> FOtherSchemas;  // tables and views beyond the ten
  std::unique_ptr<TWatchdog> FWatchdog;
  // The turns of request threads at the attachments: as many as there are
  // attachments, the others queued up to RequestWait.
  std::unique_ptr<framework::TResourceGate> FRequestGate;
  std::atomic<int64_t> FStopSince{0};  // steady-clock ticks of BeginStop; 0 while running
  static thread_local TImportWork* FThreadWork;
  static thread_local bool FBackground;
};

}  // namespace vesmer::rest
