// Document and stock queries of the database worker.
#include "framework/jsonutil.h"
#include "rest/threadsync.h"

namespace vesmer::rest {

using json = nlohmann::ordered_json;

namespace {

// Both queries bind the same :ID, and the lines are queried only after a header row was found. An
// empty string, not an empty JSON object, tells the caller there is no such document.
std::string Document(TDBWorkerThread& worker, const std::string& headerSql, const std::string& linesSql, int32_t id) {
  json params{{"ID", id}};
  json header = worker.QueryToJSON(headerSql, params);
  if (header.empty()) return {};
  json lines = worker.QueryToJSON(linesSql, params);
  // Only the first header row is used, so "header" is a single row and not a list.
  return "{\"header\":" + framework::JsonSpaced(header[0]) + ",\"lines\":" + framework::JsonSpaced(lines) + "}";
}

}  // namespace

std::string TDBWorkerThread::GetInvoice(int32_t id) {
  return Document(*this, "SELECT * FROM INC_DELIVERY WHERE ID = :ID",
                  "SELECT * FROM INC_DELIVERYBODY WHERE DELIVERY_ID = :ID ORDER BY PAPER_POS", id);
}

std::string TDBWorkerThread::GetPricelist(int32_t id) {
  return Document(*this, "SELECT * FROM INC_PRICE WHERE ID = :ID",
                  "SELECT * FROM INC_PRICEBODY WHERE PRICE_ID = :ID ORDER BY ID", id);
}

// The limit and offset select one page: offset 50 with limit 25 skips 50 rows and returns rows 51
// to 75 as SELECT_RESTS yields them.
std::string TDBWorkerThread::GetStock(int32_t groupId, int32_t storageId, int32_t offset, int32_t limit) {
  return framework::JsonSpaced(
      QueryToJSON("SELECT FIRST :LIMIT_P SKIP :OFFSET_P * FROM SELECT_RESTS(:GROUP_ID, :STORAGE_ID)",
                  json{{"GROUP_ID", groupId}, {"STORAGE_ID", storageId}, {"LIMIT_P", limit}, {"OFFSET_P", offset}}));
}

}  // namespace vesmer::rest
