#pragma once
// Checks of request payloads, paging and stock-report parameters. Each returns
// true, or false with the message to answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/inifile.h"

namespace vesmer::rest {

inline constexpr int32_t kMaxPageLimit = 1000;

bool ValidatePayload(const std::optional<nlohmann::ordered_json>& payload, std::string& message);
// Required names are matched exactly (letter case significant); null counts as present.
bool ValidateRequiredFields(const std::optional<nlohmann::ordered_json>& payload,
                            const std::vector<std::string>& required, std::string& message);
// Empty texts give page 1 and limit 100; the page is checked first. A page
// whose offset ((page - 1) x limit) leaves the 32-bit range is refused too.
bool ValidatePagination(const std::string& pageText, const std::string& limitText, int32_t& page, int32_t& limit,
                        std::string& message);
bool ValidateStockParams(const std::string& groupText, const std::string& storageText, int32_t& groupId,
                         int32_t& storageId, std::string& message);

using framework::ParseInt32;

}  // namespace vesmer::rest
