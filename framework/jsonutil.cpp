#include "framework/jsonutil.h"

namespace vesmer::framework {

std::string JsonEscape(std::string_view text) {
  std::string quoted = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string JsonDump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

void WriteSpaced(const nlohmann::ordered_json& value, std::string& out) {
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{ ";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += '"';
      out += JsonEscape(it.key());
      out += "\" : ";
      WriteSpaced(it.value(), out);
    }
    out += " }";
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      WriteSpaced(item, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

}  // namespace

std::string JsonSpaced(const nlohmann::ordered_json& value) {
  std::string out;
  WriteSpaced(value, out);
  return out;
}

std::string JsonError(std::string_view text) { return "{\"error\":\"" + JsonEscape(text) + "\"}"; }

}  // namespace vesmer::framework
