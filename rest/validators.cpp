/*
 * Turns a request's optional JSON body and raw text parameters into checked values, stopping at
 * the first broken rule. The checks share no state: the caller's message is cleared on entry and
 * stays empty on success, and numeric outputs get their defaults before any text is parsed.
 */
#include "rest/validators.h"

#include <charconv>

namespace vesmer::rest {


bool ValidatePayload(const std::optional<nlohmann::ordered_json>& payload, std::string& message) {
  message.clear();
  // The empty optional is tested first because it must not be dereferenced; arrays, scalars and
  // JSON null get the same message.
  if (!payload || !payload->is_object()) {
    message = "Payload is required";
    return false;
  }
  if (payload->empty()) {
    message = "Payload must contain at least one field";
    return false;
  }
  return true;
}

bool ValidateRequiredFields(const std::optional<nlohmann::ordered_json>& payload,
                            const std::vector<std::string>& required, std::string& message) {
  // Past this call the optional surely holds an object, so the loop may dereference it.
  if (!ValidatePayload(payload, message)) return false;
  for (const auto& name : required) {
    if (!payload->contains(name)) {
      message = "Required field missing: " + name;
      return false;
    }
  }
  return true;
}

bool ValidatePagination(const std::string& pageText, const std::string& limitText, int32_t& page, int32_t& limit,
                        std::string& message) {
  message.clear();
  page = 1;
  limit = 100;
  if (!pageText.empty()) {
    auto p = ParseInt32(pageText);
    if (!p || *p < 1) {
      message = "Invalid parameter: page must be a positive integer";
      return false;
    }
    page = *p;
  }
  if (!limitText.empty()) {
    auto l = ParseInt32(limitText);
    if (!l || *l < 1 || *l > kMaxPageLimit) {
      message = "Invalid parameter: limit must be between 1 and " + std::to_string(kMaxPageLimit);
      return false;
    }
    limit = *l;
  }
  // Widened to 64 bits before multiplying, as the product can overflow int32_t: with limit 1000,
  // page 2147484 gives 2147483000 and passes, page 2147485 gives 2147484000 and is refused.
  if (static_cast<int64_t>(page - 1) * limit > INT32_MAX) {
    message = "Invalid parameter: page must be a positive integer";
    return false;
  }
  return true;
}

bool ValidateStockParams(const std::string& groupText, const std::string& storageText, int32_t& groupId,
                         int32_t& storageId, std::string& message) {
  message.clear();
  // An omitted id stays 0, so callers cannot tell it from an explicit "0".
  groupId = 0;
  storageId = 0;
  if (!groupText.empty()) {
    auto g = ParseInt32(groupText);
    if (!g || *g < 0) {
      message = "Invalid parameter: groupId must be a non-negative integer";
      return false;
    }
    groupId = *g;
  }
  if (!storageText.empty()) {
    auto s = ParseInt32(storageText);
    if (!s || *s < 0) {
      message = "Invalid parameter: storageId must be a non-negative integer";
      return false;
    }
    storageId = *s;
  }
  return true;
}

}  // namespace vesmer::rest
