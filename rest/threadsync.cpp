#include "rest/threadsync.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "framework/logger.h"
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

fb::TFbValue JsonToParam(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return nullptr;
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: {
      int64_t v = value.get<int64_t>();
      if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
      return v;
    }
    case nlohmann::ordered_json::value_t::number_unsigned: {
      uint64_t v = value.get<uint64_t>();
      if (v <= static_cast<uint64_t>(INT32_MAX)) return static_cast<int32_t>(v);
      if (v <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v);
      return static_cast<double>(v);
    }
    case nlohmann::ordered_json::value_t::number_float: return value.get<double>();
    case nlohmann::ordered_json::value_t::string: return value.get<std::string>();
    default: throw std::invalid_argument("A parameter value must be a number, a text, a boolean or null");
  }
}

TDBWorkerThread::TDBWorkerThread(framework::TSharedAppContext* context)
    : TDBWorkerThread(context, SettingsFromConfig()) {}

TDBWorkerThread::TDBWorkerThread(framework::TSharedAppContext* context, TSettings settings)
    : AppContext(context), FSettings(std::move(settings)) {}

TDBWorkerThread::~TDBWorkerThread() {
  Terminate();
  WaitFor();
  std::lock_guard<std::mutex> lock(Lock);
  DropConnection();
}

bool TDBWorkerThread::IsConnected() {
  std::lock_guard<std::mutex> lock(Lock);
  return Database.IsAttached();
}

void TDBWorkerThread::DropConnection() {
  try {
    Database.Detach();
  } catch (...) {
  }
  Database = fb::TFbAttachment();
}

void TDBWorkerThread::EnsureConnected() {
  if (!Database.IsAttached()) {
    fb::TFbConnectParams p;
    p.Database = FSettings.Dsn;
    p.User = FSettings.User;
    p.Password = FSettings.Password;
    p.Charset = "UTF8";
    p.ConnectTimeout = FSettings.ConnectTimeout;
    Database = fb::TFbAttachment::Connect(p);
    Logger().Log(llInfo, "Connected to database: " + FSettings.Dsn);
    if (AppContext != nullptr) AppContext->SetWorkerStatus(kWorkerName, framework::stOK, "Connected");
  }
  if (Schemas.size() != kSchemaTables.size()) LoadSchemas();
}

void TDBWorkerThread::LoadSchemas() {
  // All ten lists or none: a partly known table would let unknown fields through.
  std::map<std::string, TColumnList> loaded;
  fb::TFbTransaction tr = Database.StartTransaction({fb::TFbIsolation::ReadCommitted, true, true, FSettings.LockTimeout});
  for (const char* table : kSchemaTables) loaded[table] = LoadTableSchema(tr, table);
  tr.Commit();
  Schemas = std::move(loaded);
  Logger().Log(llInfo, "Table schemas loaded");
}

TColumnList TDBWorkerThread::LoadTableSchema(fb::TFbTransaction& transaction, const std::string& table) {
  fb::TFbStatement st = Database.Prepare(transaction, "SELECT FIRST 0 * FROM " + table);
  TColumnList list;
  for (const auto& c : st.Columns()) list.push_back(Upper(c.Alias.empty() ? c.Name : c.Alias) + "=" + ColumnKind(c));
  return list;
}

const TColumnList* TDBWorkerThread::FindSchema(const std::string& table) const {
  auto it = Schemas.find(Upper(table));
  return it == Schemas.end() ? nullptr : &it->second;
}

bool TDBWorkerThread::ValidateFields(const std::string& table, const nlohmann::ordered_json& payload,
                                     std::string& message) {
  message.clear();
  std::lock_guard<std::mutex> lock(Lock);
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

std::optional<TColumnList> TDBWorkerThread::GetTableSchema(const std::string& table) {
  std::lock_guard<std::mutex> lock(Lock);
  const TColumnList* list = FindSchema(table);
  if (list == nullptr) return std::nullopt;
  return *list;
}

template <class TResult, class TBody>
TResult TDBWorkerThread::RunStatement(const std::string& sql, const nlohmann::ordered_json& params, TBody&& body) {
  std::lock_guard<std::mutex> lock(Lock);
  for (int attempt = 0;; ++attempt) {
    EnsureConnected();
    bool committing = false;
    try {
      fb::TFbTransaction tr =
          Database.StartTransaction({fb::TFbIsolation::ReadCommitted, false, true, FSettings.LockTimeout});
      fb::TFbStatement st = Database.Prepare(tr, sql);
      if (params.is_object()) {
        for (auto it = params.begin(); it != params.end(); ++it) st.Set(it.key(), JsonToParam(it.value()));
      }
      TResult result = body(st, tr);
      committing = true;
      tr.Commit();
      return result;
    } catch (const fb::TFbError& e) {
      // The transaction has been rolled back by its destructor (or died with
      // the connection).
      if (!e.IsConnectionLost()) throw;
      DropConnection();
      if (attempt > 0 || committing) throw;
    }
  }
}

nlohmann::ordered_json TDBWorkerThread::QueryToJSON(const std::string& sql, const nlohmann::ordered_json& params) {
  return RunStatement<nlohmann::ordered_json>(sql, params, [](fb::TFbStatement& st, fb::TFbTransaction& tr) {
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
  return RunStatement<int32_t>(sql, params, [](fb::TFbStatement& st, fb::TFbTransaction& tr) {
    return static_cast<int32_t>(st.Execute(tr));
  });
}

int32_t TDBWorkerThread::ExecReturningID(const std::string& sql, const nlohmann::ordered_json& params) {
  return RunStatement<int32_t>(sql, params, [](fb::TFbStatement& st, fb::TFbTransaction& tr) {
    fb::TFbRow row = st.ExecuteReturning(tr);
    if (row.Size() == 0) throw fb::TFbError("The statement returned no id");
    return static_cast<int32_t>(row[0].AsInt64());
  });
}

void TDBWorkerThread::Execute() {
  while (!Terminated()) {
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(Lock);
      try {
        if (Database.IsAttached()) {
          try {
            Database.Ping();
          } catch (const fb::TFbError& e) {
            if (!e.IsConnectionLost()) throw;
            DropConnection();  // reopened just below
          }
        }
        EnsureConnected();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (failure.empty()) {
      WaitForTerminate(std::chrono::milliseconds(1000));
      continue;
    }
    Logger().Log(llError, "DB Connection error: " + failure);
    if (AppContext != nullptr) AppContext->SetWorkerStatus(kWorkerName, framework::stError, failure);
    int32_t pause = FSettings.RetryInterval > 0 ? FSettings.RetryInterval : 10;
    WaitForTerminate(std::chrono::seconds(pause));
  }
}

}  // namespace vesmer::rest
