// Reference-book queries of the database worker and the statement builders
// for payloads.
#include <cctype>

#include "framework/jsonutil.h"
#include "rest/threadsync.h"

namespace vesmer::rest {

using json = nlohmann::ordered_json;

namespace {

// The column of the list that the key names (letter case ignored), or empty.
std::string ColumnFor(const TColumnList& columns, const std::string& key) {
  // The closing "=" makes this a whole-name match: key "name" becomes "NAME=" and finds the entry
  // "NAME=...", while "nam" becomes "NAM=" and does not. The name is returned without the "=".
  std::string prefix = Upper(key) + "=";
  for (const auto& entry : columns) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(0, prefix.size() - 1);
  }
  return {};
}

// A payload member by the column it names.
struct TMember {
  // The name as the column list has it, not the client's spelling; it goes into the SQL text.
  std::string Column;
  std::string Key;  // as sent
  json Value;
};

// Payload members by column, in payload order; a later key for the same
// column replaces the earlier value in place.
std::vector<TMember> MapPayload(const TColumnList& columns, const json& payload) {
  std::vector<TMember> out;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    std::string column = ColumnFor(columns, it.key());
    // The API tells the two exception types apart: TFieldError for an unknown name is answered
    // with 400, std::invalid_argument for a nested value with 422.
    if (column.empty()) throw TFieldError("Unknown field: " + it.key());
    if (it.value().is_structured()) throw std::invalid_argument("A parameter value must be a number, a text, a boolean or null");
    auto same = std::find_if(out.begin(), out.end(), [&](const TMember& m) { return m.Column == column; });
    if (same != out.end()) {
      // {"name":"a","NAME":"b"} ends as one member with key "NAME" and value "b", in the place of
      // the first. Two members would name the column twice in one statement.
      same->Key = it.key();
      same->Value = it.value();
    } else {
      out.push_back({column, it.key(), it.value()});
    }
  }
  return out;
}

// Column of R_WORKERS that ListWorkers and GetWorker drop from the rows they return.
constexpr const char* kWorkerSecret = "PASS";

}  // namespace


// Builds the SQL text and its parameters in one pass, so the column list and the value list stay
// in step. For R_CONTRAGENTS, {"name":"X"} gives INSERT INTO R_CONTRAGENTS (NAME) VALUES
// (:P_NAME), with P_NAME = "X" in Params and the pair (P_NAME, name) in Fields.
TDBWorkerThread::TPayloadStatement TDBWorkerThread::InsertStatement(const std::string& table, const json& payload) {
  TPayloadStatement statement;
  std::string columns, values;
  for (auto& m : MapPayload(ColumnsOf(table), payload)) {
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += m.Column;
    values += ":P_" + m.Column;
    statement.Params["P_" + m.Column] = std::move(m.Value);
    statement.Fields.emplace_back("P_" + m.Column, std::move(m.Key));
  }
  statement.Sql = "INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")";
  return statement;
}

std::string TDBWorkerThread::InsertRecord(const std::string& table, const json& payload) {
  int32_t count = InsertStatement(table, payload).Run([this](const std::string& sql, const json& params) {
    return ExecInsert(sql, params);
  });
  // The success text must stay equal to kOk in the API, since CreateBook compares the two to
  // choose between 200 and 422.
  return count < 1 ? "{\"error\":\"Insert failed\"}" : "{\"status\":\"ok\"}";
}

// Returns what ExecById reports for the row; the API answers false with 404. Columns absent from
// the payload stay out of the SET list.
bool TDBWorkerThread::UpdateRecord(const std::string& table, int32_t id, const json& payload) {
  TPayloadStatement statement;
  std::string set;
  for (auto& m : MapPayload(ColumnsOf(table), payload)) {
    if (!set.empty()) set += ", ";
    set += m.Column + " = :P_" + m.Column;
    statement.Params["P_" + m.Column] = std::move(m.Value);
    statement.Fields.emplace_back("P_" + m.Column, std::move(m.Key));
  }
  // Named apart from the column parameters: a payload that sets ID itself uses P_ID, so {"ID":7}
  // for row 5 gives SET ID = :P_ID WHERE ID = :P_ID_PARAM with the values 7 and 5.
  statement.Params["P_ID_PARAM"] = id;
  statement.Sql = "UPDATE " + table + " SET " + set + " WHERE ID = :P_ID_PARAM";
  return statement.Run([this](const std::string& sql, const json& params) { return ExecById(sql, params); });
}

// The table name is joined into the SQL text as it stands, so callers pass fixed names, as the
// book methods below do. Offset 40 and limit 20 return rows 41 to 60 in ID order.
json TDBWorkerThread::ListRecords(const std::string& table, int32_t offset, int32_t limit) {
  // Ordered by ID so that consecutive pages neither repeat nor skip rows.
  return QueryToJSON("SELECT FIRST :LIMIT_P SKIP :OFFSET_P * FROM " + table + " ORDER BY ID",
                     json{{"LIMIT_P", limit}, {"OFFSET_P", offset}});
}

std::optional<json> TDBWorkerThread::GetRecord(const std::string& table, int32_t id) {
  json rows = QueryToJSON("SELECT * FROM " + table + " WHERE ID = :ID", json{{"ID", id}});
  // An empty result becomes nullopt, which the API answers with 404; rows[0] needs this check.
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

bool TDBWorkerThread::DeleteRecord(const std::string& table, int32_t id) {
  return ExecById("DELETE FROM " + table + " WHERE ID = :ID", json{{"ID", id}});
}

// Lists leave as finished JSON text, single rows as JSON values that the API turns into text. The
// signatures of these five methods fit the member pointers of a TBook, and the other books repeat
// the pattern.
std::string TDBWorkerThread::ListContragents(int32_t o, int32_t l) { return framework::JsonSpaced(ListRecords("R_CONTRAGENTS", o, l)); }
std::optional<json> TDBWorkerThread::GetContragent(int32_t id) { return GetRecord("R_CONTRAGENTS", id); }
std::string TDBWorkerThread::CreateContragent(const json& p) { return InsertRecord("R_CONTRAGENTS", p); }
bool TDBWorkerThread::UpdateContragent(int32_t id, const json& p) { return UpdateRecord("R_CONTRAGENTS", id, p); }
bool TDBWorkerThread::DeleteContragent(int32_t id) { return DeleteRecord("R_CONTRAGENTS", id); }

std::string TDBWorkerThread::ListCategories(int32_t o, int32_t l) { return framework::JsonSpaced(ListRecords("R_GROUPS", o, l)); }
std::optional<json> TDBWorkerThread::GetCategory(int32_t id) { return GetRecord("R_GROUPS", id); }
std::string TDBWorkerThread::CreateCategory(const json& p) { return InsertRecord("R_GROUPS", p); }
bool TDBWorkerThread::UpdateCategory(int32_t id, const json& p) { return UpdateRecord("R_GROUPS", id, p); }
bool TDBWorkerThread::DeleteCategory(int32_t id) { return DeleteRecord("R_GROUPS", id); }

std::string TDBWorkerThread::ListGoods(int32_t o, int32_t l) { return framework::JsonSpaced(ListRecords("R_TOVAR", o, l)); }
std::optional<json> TDBWorkerThread::GetGood(int32_t id) { return GetRecord("R_TOVAR", id); }
std::string TDBWorkerThread::CreateGood(const json& p) { return InsertRecord("R_TOVAR", p); }
bool TDBWorkerThread::UpdateGood(int32_t id, const json& p) { return UpdateRecord("R_TOVAR", id, p); }
bool TDBWorkerThread::DeleteGood(int32_t id) { return DeleteRecord("R_TOVAR", id); }

std::string TDBWorkerThread::ListUnits(int32_t o, int32_t l) { return framework::JsonSpaced(ListRecords("R_MEASURES", o, l)); }
std::optional<json> TDBWorkerThread::GetUnit(int32_t id) { return GetRecord("R_MEASURES", id); }
std::string TDBWorkerThread::CreateUnit(const json& p) { return InsertRecord("R_MEASURES", p); }
bool TDBWorkerThread::UpdateUnit(int32_t id, const json& p) { return UpdateRecord("R_MEASURES", id, p); }
bool TDBWorkerThread::DeleteUnit(int32_t id) { return DeleteRecord("R_MEASURES", id); }

std::string TDBWorkerThread::ListWarehouses(int32_t o, int32_t l) { return framework::JsonSpaced(ListRecords("R_STORAGES", o, l)); }
std::optional<json> TDBWorkerThread::GetWarehouse(int32_t id) { return GetRecord("R_STORAGES", id); }
std::string TDBWorkerThread::CreateWarehouse(const json& p) { return InsertRecord("R_STORAGES", p); }
bool TDBWorkerThread::UpdateWarehouse(int32_t id, const json& p) { return UpdateRecord("R_STORAGES", id, p); }
bool TDBWorkerThread::DeleteWarehouse(int32_t id) { return DeleteRecord("R_STORAGES", id); }

// The query selects all columns, so the secret one is removed here, before the rows become text.
// Erasing a key that a row lacks does nothing.
std::string TDBWorkerThread::ListWorkers(int32_t o, int32_t l) {
  json rows = ListRecords("R_WORKERS", o, l);
  for (auto& row : rows) row.erase(kWorkerSecret);
  return framework::JsonSpaced(rows);
}
std::optional<json> TDBWorkerThread::GetWorker(int32_t id) {
  auto row = GetRecord("R_WORKERS", id);
  if (row) row->erase(kWorkerSecret);
  return row;
}
std::string TDBWorkerThread::CreateWorker(const json& p) { return InsertRecord("R_WORKERS", p); }
bool TDBWorkerThread::UpdateWorker(int32_t id, const json& p) { return UpdateRecord("R_WORKERS", id, p); }
bool TDBWorkerThread::DeleteWorker(int32_t id) { return DeleteRecord("R_WORKERS", id); }

}  // namespace vesmer::rest
