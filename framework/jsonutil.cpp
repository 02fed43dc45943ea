#include "framework/jsonutil.h"

namespace vesmer::framework {

std::string JsonEscape(std::string_view text) {
  std::string quoted = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string JsonDump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string JsonError(std::string_view text) { return "{\"error\":\"" + JsonEscape(text) + "\"}"; }

}  // namespace vesmer::framework
