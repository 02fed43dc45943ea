#include "rest/threadsync.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "rest/import/numbertext.h"
#include "rest/vesrestconfig.h"

namespace vesmer::rest {

using framework::Logger;
using framework::llError;
using framework::llInfo;

namespace {

enum class TKind { Integer, Number, Boolean, String };

TKind KindOf(const fb::TFbColumn& c) {
  switch (c.SqlType) {
    case fb::kSqlShort:
    case fb::kSqlLong:
      return c.Scale < 0 ? TKind::Number : TKind::Integer;
    case fb::kSqlInt64:
      return c.Scale < 0 ? TKind::Number : TKind::String;  // BIGINT travels as text
    case fb::kSqlFloat:
    case fb::kSqlDouble:
    case fb::kSqlDFloat:
      return TKind::Number;
    case fb::kSqlBoolean:
      return TKind::Boolean;
    default:
      return TKind::String;
  }
}

TDBWorkerThread::TSettings SettingsFromConfig() {
  TVesrestConfig& config = AppConfig();
  TDBWorkerThread::TSettings s;
  s.Dsn = config.Dsn;
  s.User = config.User;
  s.Password = config.Password;
  s.RetryInterval = config.RetryInterval;
  return s;
}

}  // namespace

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const char* ColumnKind(const fb::TFbColumn& column) {
  switch (KindOf(column)) {
    case TKind::Integer: return "integer";
    case TKind::Number: return "number";
    case TKind::Boolean: return "boolean";
    case TKind::String: return "string";
  }
  return "string";
}

nlohmann::ordered_json FieldToJSON(const fb::TFbField& field) {
  switch (KindOf(field.Column())) {
    case TKind::Integer: return field.IsNull() ? 0 : field.AsInt64();
    case TKind::Number: {
      if (field.IsNull()) return 0.0;
      double value = field.AsDouble();
      if (field.Column().SqlType == fb::kSqlFloat) {
        // A single-precision value as it was stored (0.93, not 0.9300000071525574).
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value));
        std::from_chars(buf, res.ptr, value);
      }
      return value;
    }
    case TKind::Boolean: return field.IsNull() ? false : field.AsBool();
    case TKind::String: return field.IsNull() ? std::string() : field.AsText();
  }
  return nullptr;
}

TValueError::TValueError(const std::string& field, const std::string& reason)
    : TFieldError("Field " + field + ": " + reason), FField(field), FReason(reason) {}

namespace {

// What a parameter's column keeps, as far as numbers go.
enum class TTarget { Exact, Approximate, Text, Other };

TTarget TargetOf(const fb::TFbColumn& c) {
  switch (c.SqlType) {
    case fb::kSqlShort:
    case fb::kSqlLong:
    case fb::kSqlInt64:
      return TTarget::Exact;  // SMALLINT, INTEGER, BIGINT, and NUMERIC/DECIMAL stored in them
    case fb::kSqlFloat:
    case fb::kSqlDouble:
    case fb::kSqlDFloat:
      return TTarget::Approximate;
    case fb::kSqlVarying:
    case fb::kSqlText:
      return TTarget::Text;
    case fb::kSqlBlob:
      return c.SubType == 1 ? TTarget::Text : TTarget::Other;
    default:
      return TTarget::Other;
  }
}

// The stored integers of an exact column (before its scale applies).
struct TStoredRange {
  int64_t Min, Max;
};

TStoredRange StoredRange(const fb::TFbColumn& c) {
  if (c.SqlType == fb::kSqlShort) return {INT16_MIN, INT16_MAX};
  if (c.SqlType == fb::kSqlLong) return {INT32_MIN, INT32_MAX};
  return {INT64_MIN, INT64_MAX};
}

int Decimals(const fb::TFbColumn& c) { return c.Scale < 0 ? -c.Scale : 0; }

// A stored integer read at the column's scale, as text ("-327.68").
std::string ScaledText(int64_t stored, int decimals) {
  std::string digits = std::to_string(stored);
  if (decimals == 0) return digits;
  bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  if (digits.size() <= static_cast<size_t>(decimals)) digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
  digits.insert(digits.size() - static_cast<size_t>(decimals), ".");
  return negative ? "-" + digits : digits;
}

std::string ExactColumnText(const fb::TFbColumn& c) {
  const TStoredRange range = StoredRange(c);
  const int decimals = Decimals(c);
  std::string kind = decimals == 0 ? "whole numbers" : "numbers with at most " + std::to_string(decimals) + " decimals";
  return "(" + kind + " from " + ScaledText(range.Min, decimals) + " to " + ScaledText(range.Max, decimals) + ")";
}

// Digits a double-precision number carries exactly: every decimal number of
// at most so many significant digits comes back from the nearest double.
constexpr size_t kExactDoubleDigits = 15;

// Refuses a number (exactly as given) that the exact column does not store
// as that same number; `shown` is the value as the message gives it. The
// integer stored for it (before the column's scale applies).
int64_t CheckExact(const TDecimal& d, const fb::TFbColumn& c, const std::string& shown, const std::string& name) {
  if (d.IsZero()) return 0;
  const int decimals = Decimals(c);
  // The stored integer is Digits × 10^shift.
  const int64_t shift = d.Exponent + decimals;
  if (shift < 0) {
    throw TValueError(name, shown + (decimals == 0 ? " is not a whole number, as its column needs "
                                                   : " has more decimals than its column keeps ") +
                                ExactColumnText(c));
  }
  const TStoredRange range = StoredRange(c);
  // Magnitudes up to 10^19 - 1 fit 64 unsigned bits.
  if (static_cast<int64_t>(d.Digits.size()) + shift <= 19) {
    uint64_t stored = 0;
    for (char digit : d.Digits) stored = stored * 10 + static_cast<uint64_t>(digit - '0');
    for (int64_t i = 0; i < shift; ++i) stored *= 10;
    if (d.Negative && stored <= static_cast<uint64_t>(-(range.Min + 1)) + 1) return static_cast<int64_t>(0 - stored);
    if (!d.Negative && stored <= static_cast<uint64_t>(range.Max)) return static_cast<int64_t>(stored);
  }
  throw TValueError(name, shown + " is outside the range of its column " + ExactColumnText(c));
}

// An integer checked against an exact column; whole-number columns, the
// most common, without a detour through text.
void CheckExact(bool negative, uint64_t magnitude, const fb::TFbColumn& c, const std::string& name) {
  const TStoredRange range = StoredRange(c);
  if (Decimals(c) == 0 && (negative ? magnitude <= static_cast<uint64_t>(-(range.Min + 1)) + 1
                                    : magnitude <= static_cast<uint64_t>(range.Max)))
    return;
  std::string digits = (negative ? "-" : "") + std::to_string(magnitude);
  CheckExact(*ReadDecimal(digits), c, digits, name);
}

// The shortest text that reads back as the same double ("0.1", "9.3e+18").
std::string ShortestText(double v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// A text in a message: quoted, and cut short when long.
std::string ShownText(const std::string& text) {
  constexpr size_t kShown = 40;
  return "\"" + (text.size() <= kShown ? text : text.substr(0, kShown) + "...") + "\"";
}

void CheckApproximate(double v, const fb::TFbColumn& c, const std::string& shown, const std::string& name) {
  const double limit = c.SqlType == fb::kSqlFloat ? std::numeric_limits<float>::max() : std::numeric_limits<double>::max();
  if (std::isfinite(v) && std::fabs(v) <= limit) return;
  throw TValueError(name, shown + " is outside the range of its column (floating-point numbers up to " +
                              ShortestText(limit) + " in size)");
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool SameParamName(std::string_view param, std::string_view key) {
  if (!key.empty() && key.front() == ':') key.remove_prefix(1);
  return param.size() == key.size() &&
         std::equal(param.begin(), param.end(), key.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
         });
}

}  // namespace

fb::TFbValue JsonToParam(const nlohmann::ordered_json& value, const fb::TFbColumn& target, const std::string& name) {
  const TTarget kind = TargetOf(target);
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return nullptr;
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: {
      int64_t v = value.get<int64_t>();
      if (kind == TTarget::Exact)
        CheckExact(v < 0, v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v), target, name);
      if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
      return v;
    }
    case nlohmann::ordered_json::value_t::number_unsigned: {
      uint64_t v = value.get<uint64_t>();
      if (kind == TTarget::Exact) CheckExact(false, v, target, name);
      if (v <= static_cast<uint64_t>(INT32_MAX)) return static_cast<int32_t>(v);
      if (v <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v);
      if (kind == TTarget::Text) return std::to_string(v);
      return static_cast<double>(v);
    }
    case nlohmann::ordered_json::value_t::number_float: {
      const double v = value.get<double>();
      const std::string shown = ShortestText(v);
      if (kind == TTarget::Exact) {
        // The number is the decimal the double stands for: the shortest
        // that reads back as it. Past 15 significant digits that may not be
        // what was written.
        const TDecimal d = *ReadDecimal(shown);
        if (d.Digits.size() > kExactDoubleDigits)
          throw TValueError(name, shown + " has more significant digits than a number with a fraction or an exponent "
                                          "carries exactly (" + std::to_string(kExactDoubleDigits) +
                                          "); send it without them, or as a text");
        const int64_t stored = CheckExact(d, target, shown, name);
        // Sent as exactly that number (the double itself may be another
        // one: 9.2e18 is not): a whole number as one, a fraction as its
        // decimal text, which the server reads exactly.
        if (Decimals(target) > 0) return d.Plain();
        return stored;
      }
      if (kind == TTarget::Approximate) CheckApproximate(v, target, shown, name);
      if (kind == TTarget::Text) return shown;
      return v;
    }
    case nlohmann::ordered_json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (kind != TTarget::Exact && kind != TTarget::Approximate) return text;
      // A text in number form (blanks around it as the server allows) is the
      // number it writes; other texts go as they are, for the server to read
      // or refuse.
      std::string_view trimmed = TrimSpaces(text);
      auto d = ReadDecimal(trimmed);
      if (!d && IsDecimalNumber(trimmed))
        throw TValueError(name, ShownText(text) + " has an exponent beyond any number a column holds");
      if (!d) return text;
      if (kind == TTarget::Exact) {
        // Sent as the number checked, not left to another reading of the text.
        const int64_t stored = CheckExact(*d, target, ShownText(text), name);
        if (Decimals(target) > 0) return d->Plain();
        return stored;
      }
      // Past a double's range either way (1e400, 1e-400) the server refuses it.
      double v = 0;
      auto res = std::from_chars(trimmed.data() + (trimmed[0] == '+' ? 1 : 0), trimmed.data() + trimmed.size(), v);
      CheckApproximate(res.ec == std::errc() ? v : HUGE_VAL, target, ShownText(text), name);
      return text;
    }
    default: throw std::invalid_argument("A parameter value must be a number, a text, a boolean or null");
  }
}

std::optional<int64_t> ReadExactNumber(const std::string& text, const fb::TFbColumn& target, const std::string& name) {
  auto d = ReadDecimal(TrimSpaces(text));
  if (!d) return std::nullopt;
  return CheckExact(*d, target, ShownText(text), name);
}

void BindParams(fb::TFbStatement& statement, const nlohmann::ordered_json& params) {
  if (!params.is_object()) return;
  static const fb::TFbColumn kUndescribed;
  for (auto it = params.begin(); it != params.end(); ++it) {
    std::optional<fb::TFbValue> bound;
    // A name that stands in several places is checked against each.
    for (const auto& target : statement.Params()) {
      if (!SameParamName(target.Name, it.key())) continue;
      fb::TFbValue v = JsonToParam(it.value(), target, it.key());
      if (!bound) bound = std::move(v);
    }
    // A name the statement lacks: Set says so.
    statement.Set(it.key(), bound ? std::move(*bound) : JsonToParam(it.value(), kUndescribed, it.key()));
  }
}

// One attachment of the pool. It is used by the one thread that acquired it;
// the watchdog only reads the clock of its running statement and may cancel it.
struct TDBWorkerThread::TSession {
  fb::TFbAttachment Database;  // replaced or closed only under HandleLock
  // What the watchdog cancels through: the attachment's, kept until its
  // detach has returned (HandleLock).
  fb::TFbCancelHandle CancelHandle;
  std::mutex HandleLock;
  std::map<std::string, fb::TFbStatement, std::less<>> Statements;  // by SQL text
  // The reads' transaction: read-only read committed, kept open between
  // statements (it holds nothing back), renewed after a failure and when
  // older than the settings' ReadRenewal.
  fb::TFbTransaction ReadTransaction;
  std::chrono::steady_clock::time_point ReadSince;
  int64_t BusySince = 0;  // steady-clock ticks while a statement runs, else 0 (HandleLock)
  int Cancelled = 0;      // for the running statement: 1 cancel asked, 2 connection closed (HandleLock)

  void BeginWatch() {
    std::lock_guard<std::mutex> lock(HandleLock);
    BusySince = std::chrono::steady_clock::now().time_since_epoch().count();
    if (BusySince == 0) BusySince = 1;
    Cancelled = 0;
  }
  // How the statement was cancelled (0: it was not).
  int EndWatch() {
    std::lock_guard<std::mutex> lock(HandleLock);
    BusySince = 0;
    return Cancelled;
  }
};

namespace {

// Ends the watch of a session's statement when it goes out of scope.
template <class TSession>
struct TWatchEnd {
  TSession& Session;
  ~TWatchEnd() { Session.EndWatch(); }
};

}  // namespace

// Hands out a free attachment for the length of one piece of work. A request
// thread first takes a turn of the requests' gate (refused at once when the
// gate is full or closed, after RequestWait when no turn comes); background
// work (imports) waits for an attachment up to the statement time-out.
class TDBWorkerThread::TLease {
 public:
  explicit TLease(TDBWorkerThread& owner) : FOwner(owner) {
    const auto start = std::chrono::steady_clock::now();
    if (FBackground) {
      const auto wait = std::chrono::seconds(owner.FSettings.StatementTimeout);
      FSession = &owner.AcquireSession(start + wait, wait);
      return;
    }
    const auto wait = owner.FSettings.RequestWait;
    FPass.emplace(*owner.FRequestGate, wait);
    if (!*FPass) throw TDatabaseUnavailable(owner.FRequestGate->RefusalText(FPass->Why(), wait));
    FSession = &owner.AcquireSession(start + wait, wait);
  }
  ~TLease() { FOwner.ReleaseSession(*FSession); }
  TLease(const TLease&) = delete;
  TLease& operator=(const TLease&) = delete;
  TSession& operator*() const { return *FSession; }

 private:
  TDBWorkerThread& FOwner;
  std::optional<framework::TGatePass> FPass;
  TSession* FSession = nullptr;
};

class TDBWorkerThread::TWatchdog : public framework::TThread {
 public:
  explicit TWatchdog(TDBWorkerThread& owner) : framework::TThread(256 * 1024), FOwner(owner) {}

 protected:
  void Execute() override {
    while (!WaitForTerminate(std::chrono::milliseconds(200))) FOwner.WatchStatements();
  }

 private:
  TDBWorkerThread& FOwner;
};

// The lines of one import: its attachment, its open transaction and whether
// a row's savepoint is open.
struct TDBWorkerThread::TImportWork {
  TDBWorkerThread* Owner = nullptr;
  std::unique_ptr<TLease> Lease;
  fb::TFbTransaction Transaction;
  bool RowOpen = false;
  bool RowSavepoint = false;  // the open row is under the savepoint
  int RowsInBlock = 0;
  std::chrono::steady_clock::time_point BlockStart;
};

thread_local TDBWorkerThread::TImportWork* TDBWorkerThread::FThreadWork = nullptr;
thread_local bool TDBWorkerThread::FBackground = false;

TDBWorkerThread::TBackgroundScope::TBackgroundScope() : FWas(FBackground) { FBackground = true; }
TDBWorkerThread::TBackgroundScope::~TBackgroundScope() { FBackground = FWas; }

TDBWorkerThread::TDBWorkerThread(framework::TSharedAppContext* context)
    : TDBWorkerThread(context, SettingsFromConfig()) {}

TDBWorkerThread::TDBWorkerThread(framework::TSharedAppContext* context, TSettings settings)
    : AppContext(context), FSettings(std::move(settings)) {
  if (FSettings.StatementTimeout <= 0) FSettings.StatementTimeout = 30;
  // Two attachments per processor by default: while one waits for its
  // answer on the network, the server works on another's.
  size_t count = FSettings.Attachments > 0 ? static_cast<size_t>(FSettings.Attachments)
                                           : std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 4, 32);
  for (size_t i = 0; i < count; ++i) {
    FSessions.push_back(std::make_unique<TSession>());
    FIdle.push_back(FSessions.back().get());
  }
  // Every attachment may serve a request; the rest of the slots queue.
  FRequestGate = std::make_unique<framework::TResourceGate>(
      "The database", count, FSettings.RequestSlots > count ? FSettings.RequestSlots - count : 0);
  FWatchdog = std::make_unique<TWatchdog>(*this);
  FWatchdog->Start();
}

TDBWorkerThread::~TDBWorkerThread() {
  BeginStop();
  Terminate();
  WaitFor();
  // Detaching waits on the server too: the watchdog stays to cut it short.
  for (auto& session : FSessions) {
    session->BeginWatch();
    DropSession(*session);
    session->EndWatch();
  }
  FWatchdog->Terminate();
  FWatchdog->WaitFor();
}

void TDBWorkerThread::BeginStop() {
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t running = 0;
  if (!FStopSince.compare_exchange_strong(running, now == 0 ? 1 : now)) return;
  FRequestGate->Close();
  {
    std::lock_guard<std::mutex> lock(FPoolLock);  // no waiter misses the news
  }
  FPoolCond.notify_all();
}

TDBWorkerThread::TSession& TDBWorkerThread::AcquireSession(std::chrono::steady_clock::time_point deadline,
                                                           std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(FPoolLock);
  if (!FPoolCond.wait_until(lock, deadline, [this] { return !FIdle.empty() || Stopping(); })) {
    throw TDatabaseUnavailable("No database connection came free within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
  }
  if (Stopping()) throw TDatabaseUnavailable(FRequestGate->RefusalText(framework::TResourceGate::TRefusal::Closed, wait));
  TSession* session = FIdle.back();
  FIdle.pop_back();
  return *session;
}

TDBWorkerThread::TSession* TDBWorkerThread::TryAcquireSession() {
  std::lock_guard<std::mutex> lock(FPoolLock);
  if (FIdle.empty()) return nullptr;
  TSession* session = FIdle.back();
  FIdle.pop_back();
  return session;
}

void TDBWorkerThread::ReleaseSession(TSession& session) {
  {
    std::lock_guard<std::mutex> lock(FPoolLock);
    FIdle.push_back(&session);
  }
  FPoolCond.notify_one();
}

bool TDBWorkerThread::IsConnected() {
  for (auto& session : FSessions) {
    std::lock_guard<std::mutex> lock(session->HandleLock);
    if (session->Database.IsAttached()) return true;
  }
  return false;
}

void TDBWorkerThread::DropSession(TSession& session) {
  // Statements and the reads' transaction go before the attachment they
  // belong to.
  session.Statements.clear();
  session.ReadTransaction.RollbackIfActive();
  fb::TFbAttachment old;
  {
    std::lock_guard<std::mutex> lock(session.HandleLock);
    old = std::move(session.Database);
  }
  try {
    old.Detach();
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(session.HandleLock);
  session.CancelHandle = fb::TFbCancelHandle();
}

void TDBWorkerThread::ReportHealthy() {
  if (FHealthy.exchange(true)) return;
  if (AppContext != nullptr) AppContext->SetWorkerStatus(kWorkerName, framework::stOK, "Connected");
}

void TDBWorkerThread::ReportFailure(const std::string& why) {
  FHealthy = false;
  if (AppContext != nullptr) AppContext->SetWorkerStatus(kWorkerName, framework::stError, why);
}

void TDBWorkerThread::EnsureReady(TSession& session) {
  if (!session.Database.IsAttached()) {
    if (Stopping())
      throw TDatabaseUnavailable(FRequestGate->RefusalText(framework::TResourceGate::TRefusal::Closed, {}));
    fb::TFbConnectParams p;
    p.Database = FSettings.Dsn;
    p.User = FSettings.User;
    p.Password = FSettings.Password;
    p.Charset = "UTF8";
    p.ConnectTimeout = FSettings.ConnectTimeout;
    fb::TFbAttachment database;
    try {
      database = fb::TFbAttachment::Connect(p);
    } catch (const fb::TFbError& e) {
      ReportFailure(e.what());
      throw TDatabaseUnavailable(e.what());
    }
    {
      std::lock_guard<std::mutex> lock(session.HandleLock);
      session.CancelHandle = database.CancelHandle();
      session.Database = std::move(database);
    }
    Logger().Log(llInfo, "Connected to database: " + FSettings.Dsn);
  }
  if (!FSchemasLoaded.load(std::memory_order_acquire)) LoadSchemas(session.Database);
}

void TDBWorkerThread::LoadSchemas(fb::TFbAttachment& database) {
  // All ten lists or none: a partly known table would let unknown fields through.
  std::map<std::string, TColumnList> loaded;
  fb::TFbTransaction tr = database.StartTransaction({fb::TFbIsolation::ReadCommitted, true, true, FSettings.LockTimeout});
  for (const char* table : kSchemaTables) loaded[table] = LoadTableSchema(database, tr, table);
  tr.Commit();
  std::lock_guard<std::mutex> lock(FSchemaLock);
  if (FSchemasLoaded.load()) return;
  Schemas = std::move(loaded);
  FSchemasLoaded.store(true, std::memory_order_release);
  Logger().Log(llInfo, "Table schemas loaded");
}

TColumnList TDBWorkerThread::LoadTableSchema(fb::TFbAttachment& database, fb::TFbTransaction& transaction,
                                             const std::string& table) {
  fb::TFbStatement st = database.Prepare(transaction, "SELECT FIRST 0 * FROM " + table);
  TColumnList list;
  for (const auto& c : st.Columns()) list.push_back(Upper(c.Alias.empty() ? c.Name : c.Alias) + "=" + ColumnKind(c));
  return list;
}

const TColumnList* TDBWorkerThread::FindSchema(const std::string& table) const {
  auto it = Schemas.find(Upper(table));
  return it == Schemas.end() ? nullptr : &it->second;
}

void TDBWorkerThread::EnsureSchemas() {
  if (FSchemasLoaded.load(std::memory_order_acquire)) return;
  // Not loaded yet (the service is starting, or the database is away): try
  // now; when the database cannot be reached the checks go on without them.
  try {
    TLease lease(*this);
    EnsureReady(*lease);
  } catch (const std::exception&) {
  }
}

bool TDBWorkerThread::ValidateFields(const std::string& table, const nlohmann::ordered_json& payload,
                                     std::string& message) {
  message.clear();
  EnsureSchemas();
  std::lock_guard<std::mutex> lock(FSchemaLock);
  const TColumnList* list = FindSchema(table);
  if (list == nullptr || !payload.is_object()) return true;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    std::string prefix = Upper(it.key()) + "=";
    bool found = false;
    for (const auto& entry : *list) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        found = true;
        break;
      }
    }
    if (!found) {
      message = "Unknown field: " + it.key();
      return false;
    }
  }
  return true;
}

std::optional<TColumnList> TDBWorkerThread::CachedTableSchema(const std::string& table) {
  std::lock_guard<std::mutex> lock(FSchemaLock);
  const TColumnList* list = FindSchema(table);
  if (list == nullptr) return std::nullopt;
  return *list;
}

std::optional<TColumnList> TDBWorkerThread::GetTableSchema(const std::string& table) {
  EnsureSchemas();
  return CachedTableSchema(table);
}

TDBWorkerThread::TImportWork* TDBWorkerThread::CurrentWork() const {
  return FThreadWork != nullptr && FThreadWork->Owner == this ? FThreadWork : nullptr;
}

template <class TBody>
decltype(auto) TDBWorkerThread::WithSession(TBody&& body) {
  if (TImportWork* work = CurrentWork()) return body(**work->Lease);
  TLease lease(*this);
  return body(*lease);
}

const TColumnList& TDBWorkerThread::ColumnsOf(const std::string& table) {
  // A list once known is never changed or dropped, so a reference to it
  // stays good for the worker's life; an import's lines look it up without
  // copying it.
  auto known = [&]() -> const TColumnList* {
    std::lock_guard<std::mutex> lock(FSchemaLock);
    if (const TColumnList* list = FindSchema(table)) return list;
    auto it = FOtherSchemas.find(Upper(table));
    return it != FOtherSchemas.end() ? &it->second : nullptr;
  };
  if (const TColumnList* list = known()) return *list;
  return WithSession([&](TSession& session) -> const TColumnList& {
    EnsureReady(session);
    if (const TColumnList* list = known()) return *list;
    fb::TFbTransaction tr =
        session.Database.StartTransaction({fb::TFbIsolation::ReadCommitted, true, true, FSettings.LockTimeout});
    TColumnList list = LoadTableSchema(session.Database, tr, table);
    tr.Commit();
    std::lock_guard<std::mutex> lock(FSchemaLock);
    // Another thread may have loaded it meanwhile: the list already there stays.
    return FOtherSchemas.emplace(Upper(table), std::move(list)).first->second;
  });
}

fb::TFbStatement& TDBWorkerThread::Prepared(TSession& session, fb::TFbTransaction& transaction,
                                            const std::string& sql) {
  auto it = session.Statements.find(sql);
  if (it != session.Statements.end()) {
    it->second.ClearParams();
    return it->second;
  }
  // Statements built from payloads vary with the members given; the cache
  // starts afresh rather than grow without bound.
  constexpr size_t kMaxStatements = 256;
  if (session.Statements.size() >= kMaxStatements) session.Statements.clear();
  fb::TFbStatement statement = session.Database.Prepare(transaction, sql);
  return session.Statements.emplace(sql, std::move(statement)).first->second;
}

template <class TResult, class TBody>
TResult TDBWorkerThread::RunStatement(const std::string& sql, const nlohmann::ordered_json& params, TAccess access,
                                      TBody&& body) {
  auto run = [&](TSession& session, fb::TFbTransaction& tr) {
    fb::TFbStatement& st = Prepared(session, tr, sql);
    // The values go once the statement has run: a cached statement keeps no
    // request's data (a note of 200 MB, say) until its next use.
    struct TLetGo {
      fb::TFbStatement& Statement;
      ~TLetGo() { Statement.ClearParams(); }
    } letGo{st};
    BindParams(st, params);
    return body(st, tr);
  };
  if (TImportWork* work = CurrentWork()) {
    return InImportWork(*work, [&](TSession& session) { return run(session, work->Transaction); });
  }
  TLease lease(*this);
  TSession& session = *lease;
  bool freshRead = false;
  for (int attempt = 0;; ++attempt) {
    EnsureReady(session);
    bool committing = false;
    session.BeginWatch();
    try {
      if (access == TAccess::Read) {
        // A read runs in the attachment's open read-only transaction: no
        // start and no commit to wait for.
        const auto now = FSettings.ReadClock ? FSettings.ReadClock() : std::chrono::steady_clock::now();
        if (session.ReadTransaction.IsActive() && now - session.ReadSince >= FSettings.ReadRenewal) {
          try {
            session.ReadTransaction.Commit();
          } catch (const fb::TFbError&) {
            // Gone stale meanwhile: it holds nothing, a new one follows (a
            // lost connection shows when that one starts).
            session.ReadTransaction.RollbackIfActive();
          }
        }
        if (!session.ReadTransaction.IsActive()) {
          session.ReadTransaction =
              session.Database.StartTransaction({fb::TFbIsolation::ReadCommitted, true, true, FSettings.LockTimeout});
          session.ReadSince = now;
        }
        TResult result;
        try {
          BeforeKeptRead(session.Database, session.ReadTransaction);
          result = run(session, session.ReadTransaction);
        } catch (const fb::TFbError& e) {
          session.ReadTransaction.RollbackIfActive();  // renewed by the next read
          session.Statements.erase(sql);
          // A read refused because the kept transaction or the statement went
          // stale on the server (it ended what it held, say) is prepared
          // afresh and run once more in a new transaction. One refused for
          // its own reason (a bad value, a missing object) fails as it is:
          // running it again would only be refused again.
          if (!freshRead && e.IsHandleStale() && session.EndWatch() == 0) {
            freshRead = true;
            --attempt;  // not a lost connection
            continue;
          }
          throw;
        } catch (...) {
          session.ReadTransaction.RollbackIfActive();
          throw;
        }
        session.EndWatch();
        ReportHealthy();
        return result;
      }
      fb::TFbTransaction tr = session.Database.StartTransaction(
          {fb::TFbIsolation::ReadCommitted, false, true, FSettings.LockTimeout});
      TResult result = run(session, tr);
      committing = true;
      tr.Commit();
      session.EndWatch();
      ReportHealthy();  // the database answers
      return result;
    } catch (const fb::TFbError& e) {
      // The transaction has been rolled back by its destructor (or died with
      // the connection).
      int cancelled = session.EndWatch();
      if (cancelled != 0) {
        DropSession(session);
        if (Stopping()) throw TDatabaseUnavailable("The service is stopping; the statement was cancelled");
        throw TDatabaseUnavailable("The statement did not finish within " + std::to_string(FSettings.StatementTimeout) +
                                   " s and was cancelled");
      }
      if (!e.IsConnectionLost()) throw;
      DropSession(session);
      // A read is run again whenever the connection went; a write only when it
      // went before the commit (after it, whether it took is unknown).
      if (attempt > 0 || (committing && access == TAccess::Write)) {
        ReportFailure(e.what());
        throw TDatabaseUnavailable(e.what());
      }
    } catch (...) {
      session.EndWatch();
      throw;
    }
  }
}

void TDBWorkerThread::BeginImportWork() {
  if (CurrentWork() != nullptr) return;
  auto work = std::make_unique<TImportWork>();
  work->Owner = this;
  work->Lease = std::make_unique<TLease>(*this);
  TSession& session = **work->Lease;
  EnsureReady(session);
  work->Transaction =
      session.Database.StartTransaction({fb::TFbIsolation::ReadCommitted, false, true, FSettings.LockTimeout});
  work->BlockStart = std::chrono::steady_clock::now();
  FThreadWork = work.release();
}

template <class TBody>
auto TDBWorkerThread::InImportWork(TImportWork& work, TBody&& body) {
  TSession& session = **work.Lease;
  session.BeginWatch();
  try {
    TWatchEnd<TSession> end{session};
    return body(session);
  } catch (const fb::TFbError& e) {
    // No retry inside the import's transaction (the block would be half
    // gone); a refused statement leaves the transaction usable.
    int cancelled = session.EndWatch();
    if (cancelled == 0 && !e.IsConnectionLost()) throw;
    ReportFailure(e.what());
    throw TDatabaseUnavailable(e.what());
  }
}

void TDBWorkerThread::ExecuteInWork(TImportWork& work, const char* sql) {
  // Prepared once per attachment like every other statement: a row's
  // savepoint costs one exchange, no parse.
  InImportWork(work, [&](TSession& session) { Prepared(session, work.Transaction, sql).Execute(work.Transaction); });
}

void TDBWorkerThread::BeginRow(bool severalStatements) {
  TImportWork* work = CurrentWork();
  if (work == nullptr) return;
  // One statement undoes itself when it fails; only a row of several needs
  // a savepoint. Declaring it again releases the one of the row before.
  if (severalStatements) ExecuteInWork(*work, "SAVEPOINT IMPORT_ROW");
  work->RowOpen = true;
  work->RowSavepoint = severalStatements;
}

int32_t TDBWorkerThread::EndRow(bool keep) {
  TImportWork* work = CurrentWork();
  if (work == nullptr) return keep ? 1 : 0;  // the statement committed on its own
  if (!work->RowOpen) return 0;
  work->RowOpen = false;
  if (!keep) {
    if (work->RowSavepoint) ExecuteInWork(*work, "ROLLBACK TO SAVEPOINT IMPORT_ROW");
    return 0;
  }
  ++work->RowsInBlock;
  if (work->RowsInBlock >= FSettings.ImportBlockRows ||
      std::chrono::steady_clock::now() - work->BlockStart >= FSettings.ImportBlockTime)
    return CommitBlock(*work, true);
  return 0;
}

int32_t TDBWorkerThread::CommitBlock(TImportWork& work, bool next) {
  InImportWork(work, [&](TSession& session) {
    work.Transaction.Commit();
    if (next) {
      work.Transaction =
          session.Database.StartTransaction({fb::TFbIsolation::ReadCommitted, false, true, FSettings.LockTimeout});
    }
  });
  int32_t committed = work.RowsInBlock;
  work.RowsInBlock = 0;
  work.BlockStart = std::chrono::steady_clock::now();
  return committed;
}

int32_t TDBWorkerThread::EndImportWork() {
  std::unique_ptr<TImportWork> work(CurrentWork());
  if (!work) return 0;
  FThreadWork = nullptr;
  TSession& session = **work->Lease;
  try {
    // What the rows kept so far wrote stays, whatever ended the import.
    if (work->RowOpen && work->RowSavepoint) ExecuteInWork(*work, "ROLLBACK TO SAVEPOINT IMPORT_ROW");
    work->RowOpen = false;
    return work->Transaction.IsActive() ? CommitBlock(*work, false) : 0;
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Import rows could not be committed: %s", e.what());
    work->Transaction = fb::TFbTransaction();
    DropSession(session);
    throw;
  }
}

void TDBWorkerThread::WatchStatements() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto limit = std::chrono::seconds(FSettings.StatementTimeout);
  // A statement that ignores the cancel (a dead network) loses its connection a little later.
  const auto grace = std::clamp<std::chrono::seconds>(limit / 6, std::chrono::seconds(1), std::chrono::seconds(5));
  // Once the service stops, a statement gets a second (from the stop, or from
  // its own start when it began later), and one more to answer its cancel.
  const int64_t stopSince = FStopSince.load();
  constexpr auto kStopLimit = std::chrono::seconds(1);
  for (auto& session : FSessions) {
    std::string failure;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(session->HandleLock);
      if (session->BusySince == 0) continue;
      auto running = std::chrono::steady_clock::duration(now - session->BusySince);
      bool cancel = session->Cancelled == 0 && running >= limit;
      bool abort = session->Cancelled == 1 && running >= limit + grace;
      if (stopSince != 0) {
        auto sinceStop = std::chrono::steady_clock::duration(now - std::max(stopSince, session->BusySince));
        const bool stopCancel = session->Cancelled == 0 && sinceStop >= kStopLimit;
        const bool stopAbort = session->Cancelled == 1 && sinceStop >= 2 * kStopLimit;
        stopping = stopCancel || stopAbort;
        cancel = cancel || stopCancel;
        abort = abort || stopAbort;
      }
      if (cancel) {
        session->Cancelled = 1;
        session->CancelHandle.Cancel(false);
        failure = stopping ? "The service is stopping: a running database statement was cancelled"
                           : "A database statement did not finish within " +
                                 std::to_string(FSettings.StatementTimeout) + " s; it was cancelled";
      } else if (abort) {
        session->Cancelled = 2;
        session->CancelHandle.Cancel(true);
        failure = "The database did not answer a cancelled statement; its connection was closed";
      }
    }
    if (failure.empty()) continue;
    if (stopping) {
      Logger().Log(framework::llWarn, failure);
    } else {
      Logger().Log(llError, failure);
      ReportFailure(failure);
    }
  }
}

nlohmann::ordered_json TDBWorkerThread::QueryToJSON(const std::string& sql, const nlohmann::ordered_json& params,
                                                    TAccess access) {
  return RunStatement<nlohmann::ordered_json>(sql, params, access, [](fb::TFbStatement& st, fb::TFbTransaction& tr) {
    auto rows = nlohmann::ordered_json::array();
    fb::TFbResultSet rs = st.Open(tr);
    const auto& columns = rs.Columns();
    while (rs.Next()) {
      const fb::TFbRow& row = rs.Row();
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      for (size_t i = 0; i < columns.size(); ++i) {
        const auto& c = columns[i];
        obj[c.Alias.empty() ? c.Name : c.Alias] = FieldToJSON(row[i]);
      }
      rows.push_back(std::move(obj));
    }
    return rows;
  });
}

int32_t TDBWorkerThread::ExecSQL(const std::string& sql, const nlohmann::ordered_json& params) {
  return RunStatement<int32_t>(sql, params, TAccess::Write, [](fb::TFbStatement& st, fb::TFbTransaction& tr) {
    return static_cast<int32_t>(st.Execute(tr));
  });
}

void TDBWorkerThread::ExecUncounted(const std::string& sql, const nlohmann::ordered_json& params) {
  RunStatement<bool>(sql, params, TAccess::Write, [](fb::TFbStatement& st, fb::TFbTransaction& tr) {
    st.ExecuteUncounted(tr);
    return true;
  });
}

int32_t TDBWorkerThread::ExecInsert(const std::string& sql, const nlohmann::ordered_json& params) {
  // An INSERT ... VALUES stores its one row or fails: the server counts the
  // row also where a view's trigger stores it elsewhere, or not at all. So
  // the count is known once the statement has run, without asking the
  // server for it in an exchange of its own.
  ExecUncounted(sql, params);
  return 1;
}

bool TDBWorkerThread::ExecById(const std::string& sql, const nlohmann::ordered_json& params) {
  // The statement returns a constant for the row it changed, or NULL when no
  // row has the id, in the same exchange that runs it: no count is asked
  // apart. Where ids are not unique the server refuses that form for more
  // than one row (undoing it), and the statement runs as it is, counted.
  try {
    return RunStatement<bool>(sql + " RETURNING 1", params, TAccess::Write,
                              [](fb::TFbStatement& st, fb::TFbTransaction& tr) {
                                fb::TFbRow row = st.ExecuteReturning(tr);
                                return row.Size() > 0 && !row[0].IsNull();
                              });
  } catch (const fb::TFbError& e) {
    if (!e.IsMultipleRows()) throw;
  }
  return ExecSQL(sql, params) > 0;
}

int32_t TDBWorkerThread::ExecReturningID(const std::string& sql, const nlohmann::ordered_json& params) {
  return RunStatement<int32_t>(sql, params, TAccess::Write, [](fb::TFbStatement& st, fb::TFbTransaction& tr) {
    fb::TFbRow row = st.ExecuteReturning(tr);
    if (row.Size() == 0) throw fb::TFbError("The statement returned no id");
    return static_cast<int32_t>(row[0].AsInt64());
  });
}

void TDBWorkerThread::Execute() {
  while (!Terminated()) {
    std::string failure;
    // One free attachment is checked (and opened when none is); busy ones are
    // being used, which checks them well enough.
    if (TSession* session = TryAcquireSession()) {
      session->BeginWatch();
      try {
        bool wasOpen = session->Database.IsAttached();
        EnsureReady(*session);
        try {
          session->Database.Ping();
        } catch (const fb::TFbError& e) {
          if (!wasOpen || !e.IsConnectionLost()) throw;
          DropSession(*session);  // the server dropped it: open a new one
          EnsureReady(*session);
        }
        ReportHealthy();
      } catch (const TDatabaseUnavailable& e) {
        failure = e.Reason();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (session->EndWatch() != 0) DropSession(*session);
      ReleaseSession(*session);
    }
    if (failure.empty()) {
      WaitForTerminate(std::chrono::milliseconds(1000));
      continue;
    }
    Logger().Log(llError, "DB Connection error: " + failure);
    ReportFailure(failure);
    int32_t pause = FSettings.RetryInterval > 0 ? FSettings.RetryInterval : 10;
    WaitForTerminate(std::chrono::seconds(pause));
  }
}

}  // namespace vesmer::rest
