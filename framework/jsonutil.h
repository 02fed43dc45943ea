#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesmer::framework {

// The text escaped for use inside a JSON string value (no surrounding quotes);
// invalid UTF-8 becomes U+FFFD, so the result is always valid JSON.
std::string JsonEscape(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string JsonDump(const nlohmann::ordered_json& value);

// One line in the writer's spaced form used for documents built from JSON
// objects: "{ " and " }" around an object's members, " : " between a name and
// its value, ", " between members and array items ({} and [] when empty).
std::string JsonSpaced(const nlohmann::ordered_json& value);

// {"error":"<text>"}
std::string JsonError(std::string_view text);

}  // namespace vesmer::framework
