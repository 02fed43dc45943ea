// Import statements of the database worker.
#include <cctype>
#include <algorithm>
#include <charconv>

#include "framework/logger.h"
#include "rest/threadsync.h"

namespace vesmer::rest {

using json = nlohmann::ordered_json;

namespace {

// Keeps an absent text apart from a given one: an empty string is passed as null, while a text of
// blanks alone counts as given and passes unchanged.
json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// A bar code: NULL when empty, otherwise the decimal 64-bit number, 0 for
// anything that is not one. A number too large for 64 bits stays text, which
// its parameter refuses (never 0 in its place).
json Barcode(const std::string& text) {
  if (text.empty()) return nullptr;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow from_chars still moves ptr past the digits, so this test tells a pure number from
  // one with a tail: "99999999999999999999" stays text, while the same digits followed by "x" go
  // on to the next line and give 0.
  if (ec == std::errc::result_out_of_range && ptr == text.data() + text.size()) return text;
  // The number must fill the whole text, and from_chars skips no blanks and takes no plus sign:
  // "4820000000017" gives the number, " 482" and "482-1" give 0.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

// Zero stands for no row, a missing member and a NULL or non-numeric value alike, so callers need
// only test for an id below 1.
int32_t FirstId(const json& rows, const char* member) {
  if (rows.empty() || !rows[0].contains(member) || !rows[0][member].is_number()) return 0;
  return rows[0][member].get<int32_t>();
}

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace

// A missing block, a NULL content and an empty content all come back as an empty string, which the
// import worker reports as a configuration not found.
std::string TDBWorkerThread::GetImportConfig(const std::string& blockId) {
  json rows = QueryToJSON("SELECT BLOCK_CONTENT FROM S_BLOCKYAML WHERE ID = :BLOCK_ID", json{{"BLOCK_ID", blockId}});
  if (rows.empty() || !rows[0].contains("BLOCK_CONTENT") || !rows[0]["BLOCK_CONTENT"].is_string()) return {};
  return rows[0]["BLOCK_CONTENT"].get<std::string>();
}

// Without header data no statement runs and the result is 0, which the import worker takes as a
// failed header. Otherwise the callback gets the built statement and adds RETURNING ID, so one
// statement both inserts the row and yields its key.
int32_t TDBWorkerThread::InsertDeliveryHeader(const std::optional<json>& header) {
  if (!header || header->empty()) return 0;
  int32_t id = InsertStatement("INC_DELIVERY", *header).Run([this](const std::string& sql, const json& params) {
    return ExecReturningID(sql + " RETURNING ID", params);
  });
  framework::Logger().LogFmt(framework::llInfo, "Added new INC_DELIVERY record with id = %d", id);
  return id;
}

int32_t TDBWorkerThread::InsertPriceHeader(const std::optional<json>& header) {
  if (!header || header->empty()) return 0;
  return InsertStatement("INC_PRICE", *header).Run([this](const std::string& sql, const json& params) {
    return ExecReturningID(sql + " RETURNING ID", params);
  });
}

// The line goes through the view, although the worker checks the field names against the table
// INC_DELIVERYBODY. InsertRecord answers in JSON text, and only this exact answer counts as
// success.
bool TDBWorkerThread::InsertDeliveryLine(const json& line) {
  return InsertRecord("VW_INC_DELIVERYBODY", line) == "{\"status\":\"ok\"}";
}

bool TDBWorkerThread::InsertPriceLine(const json& line) {
  // Lines go straight into the table: an empty text for a column that is not
  // text (a blank price cell, an item that was not found) is NULL there, not
  // a conversion error that would end the whole import.
  const TColumnList& columns = ColumnsOf("INC_PRICEBODY");
  json values = json::object();
  for (auto it = line.begin(); it != line.end(); ++it) {
    bool blank = it.value().is_string() && it.value().get<std::string>().empty();
    // Column entries read NAME=type with the name in capitals, so the key is raised before the
    // search. With "NAME=string" and a numeric PRICE, the line {"name":"", "price":""} keeps the
    // empty name and sends null for the price. A key with no such entry is handled like a column
    // that is not text.
    bool text = std::find(columns.begin(), columns.end(), Upper(it.key()) + "=string") != columns.end();
    values[it.key()] = blank && !text ? json(nullptr) : it.value();
  }
  return InsertRecord("INC_PRICEBODY", values) == "{\"status\":\"ok\"}";
}

int32_t TDBWorkerThread::CreateItem(const std::string& name) {
  if (name.empty()) return 0;
  return ExecReturningID("INSERT INTO R_TOVAR(NAME) VALUES(:P_NAME) RETURNING ID", json{{"P_NAME", name}});
}

// Looks an item up without creating one; 0 means not found. Empty name, article and bar code go as
// null, but an unknown contragent goes as the number 0.
int32_t TDBWorkerThread::FindItem(const std::string& barcode, const std::string& name, const std::string& article,
                                  int32_t contragentId) {
  json rows = QueryToJSON("SELECT TOVAR_ID FROM IMPORT_GETITEM(:EAN13, :ITEM_NAME, :ITEM_ARTICLE, :CAGENT_ID)",
                          json{{"EAN13", Barcode(barcode)},
                               {"ITEM_NAME", TextOrNull(name)},
                               {"ITEM_ARTICLE", TextOrNull(article)},
                               {"CAGENT_ID", contragentId}});
  return FirstId(rows, "TOVAR_ID");
}

int32_t TDBWorkerThread::SetItem(int32_t groupId, const std::string& name, const std::string& secondName,
                                 const std::string& shortDescription, const std::string& article,
                                 const std::string& barcode, int32_t contragentId, int32_t goodsType) {
  json rows = QueryToJSON(
      "SELECT TOVAR_ID FROM IMPORT_SETITEM(:GROUP_ID, :ITEM_NAME, :ITEM_SECNAME, :ITEM_SHORTDESC, :ITEM_ARTICLE, "
      ":ITEM_EAN13, :CAGENT_ID, :TOVAR_TYPE)",
      json{{"GROUP_ID", groupId},
           {"ITEM_NAME", TextOrNull(name)},
           {"ITEM_SECNAME", TextOrNull(secondName)},
           {"ITEM_SHORTDESC", TextOrNull(shortDescription)},
           {"ITEM_ARTICLE", TextOrNull(article)},
           {"ITEM_EAN13", Barcode(barcode)},
           {"CAGENT_ID", contragentId},
           {"TOVAR_TYPE", goodsType}},
      TAccess::Write);  // the procedure creates what it does not find
  return FirstId(rows, "TOVAR_ID");
}

// Walks the path down from rootId, looking for each name only under the group reached before it
// and creating what is missing. For {"Food", "", "Tea"} under root 5 it takes Food below 5, skips
// the blank and takes Tea below Food. A path of blanks alone returns rootId.
int32_t TDBWorkerThread::ResolveGroupPath(const std::vector<std::string>& names, int32_t rootId) {
  int32_t current = rootId;
  for (const auto& raw : names) {
    std::string name = TrimBlanks(raw);
    if (name.empty()) continue;
    json rows = QueryToJSON(
        "SELECT FIRST 1 ID FROM R_GROUPS WHERE NAME = :NAME AND PARENT = :PARENT AND (DELETED = 0 OR DELETED IS NULL)",
        json{{"NAME", name}, {"PARENT", current}});
    int32_t id = FirstId(rows, "ID");
    if (id >= 1) {
      current = id;
      continue;
    }
    // A group marked as deleted does not match the query above, so a new one of the same name is
    // created beside it and the walk goes on below the new one.
    current = ExecReturningID("INSERT INTO R_GROUPS(NAME, PARENT) VALUES(:P_NAME, :P_PARENT) RETURNING ID",
                              json{{"P_NAME", name}, {"P_PARENT", current}});
    // Without this stop a failed creation would hang the remaining names under parent 0, at the
    // top of the tree.
    if (current == 0) break;
  }
  return current;
}

// The tag name must already exist, but its value is added when it is new. The item's link to the
// tag is then replaced; false means no link was written.
bool TDBWorkerThread::SetItemTag(int32_t goodsId, const std::string& tagName, const std::string& tagValue) {
  if (goodsId < 1 || tagName.empty()) return false;
  int32_t tagId = FirstId(QueryToJSON("SELECT FIRST 1 ID FROM TAG_NAMES WHERE NAME = :NAME", json{{"NAME", tagName}}),
                          "ID");
  if (tagId < 1) return false;
  int32_t valueId = FirstId(QueryToJSON("SELECT FIRST 1 ID FROM TAG_VALUES WHERE TAG_ID = :TAG_ID AND TAG_VALUE = :TAG_VALUE",
                                        json{{"TAG_ID", tagId}, {"TAG_VALUE", tagValue}}),
                            "ID");
  if (valueId < 1) {
    valueId = ExecReturningID("INSERT INTO TAG_VALUES(TAG_ID, TAG_VALUE) VALUES(:P_TAG_ID, :P_TAG_VALUE) RETURNING ID",
                              json{{"P_TAG_ID", tagId}, {"P_TAG_VALUE", tagValue}});
  }
  if (valueId < 1) return false;
  // The old link goes first, so an item keeps one value per tag and importing the same item again
  // does not pile up rows.
  ExecUncounted("DELETE FROM CR_TOVAR_TAGS WHERE TOVAR_ID = :TOVAR_ID AND TAG_ID = :TAG_ID",
                json{{"TOVAR_ID", goodsId}, {"TAG_ID", tagId}});
  // TAG_VALUE in this table takes the id of the TAG_VALUES row, not the text itself.
  return ExecInsert("INSERT INTO CR_TOVAR_TAGS(TOVAR_ID, TAG_ID, TAG_VALUE) VALUES(:TOVAR_ID, :TAG_ID, :TAG_VALUE)",
                    json{{"TOVAR_ID", goodsId}, {"TAG_ID", tagId}, {"TAG_VALUE", valueId}}) > 0;
}

}  // namespace vesmer::rest
