#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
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

// How deep objects and arrays of JSON read from a client may nest; the
// outermost object or array is level 1.
inline constexpr int kJsonMaxDepth = 64;
// Members one object read from a client may have.
inline constexpr size_t kJsonMaxMembers = 10000;

// A heap block of n bytes as glibc's malloc hands it out: 8 bytes of
// bookkeeping, rounded up to 16, 32 at the least.
constexpr size_t HeapBlock(size_t n) { return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }
// What a string's text of `capacity` bytes takes beyond the string object:
// nothing while it fits the object's own buffer (15 bytes in libstdc++).
constexpr size_t TextBlock(size_t capacity) { return capacity > 15 ? HeapBlock(capacity + 1) : 0; }

// Memory the parsed values of a JSON text from a client may take: a base and
// so much per byte of text, so that a body costs memory in proportion to its
// size whatever its shape (a text of empty arrays takes about twenty times
// its size as values, one of long strings about one time).
inline constexpr size_t kJsonMemoryBase = 64u * 1024 * 1024;
inline constexpr size_t kJsonMemoryPerByte = 2;
size_t JsonMemoryBudget(size_t textBytes);
// The heap memory a value holds below its own 16 bytes: the blocks of its
// strings, arrays and objects as the allocator hands them out (with their
// bookkeeping and rounding), whole capacities counted. Does not recurse.
size_t JsonMemoryUse(const nlohmann::ordered_json& value);

// JSON text from a client as a value, in one pass that never holds more than
// maxDepth open objects and arrays: it stops at the first object or array
// that would open at level maxDepth + 1. Same values as
// nlohmann::ordered_json::parse (member order kept, a repeated name replaces
// the earlier value in place). Throws nlohmann::ordered_json::parse_error for
// text that is not JSON and for nesting past the limit (what() then ends in
// "nesting deeper than <maxDepth> levels", with the line and column of the
// refused '{' or '['; or in "more than 10000 members in an object"; or in
// "values taking more than <N> MiB of memory for <M> bytes of text" once the
// values built so far take more than `memoryBudget` bytes as JsonMemoryUse
// counts them, 0 standing for JsonMemoryBudget(text.size())), and
// nlohmann::ordered_json::out_of_range for a number no double holds; so one
// catch of nlohmann::ordered_json::exception covers every refusal. Reading
// never recurses, and neither does freeing the value.
// `watch`, when given, is told the memory of the values built so far each
// time it has grown by kJsonWatchStep bytes more; what it throws ends the
// reading and reaches the caller.
using TJsonMemoryWatch = std::function<void(size_t used)>;
inline constexpr size_t kJsonWatchStep = 1024 * 1024;
[[nodiscard]] nlohmann::ordered_json ParseJsonLimited(std::string_view text, int maxDepth = kJsonMaxDepth,
                                                      size_t memoryBudget = 0, const TJsonMemoryWatch& watch = {});

}  // namespace vesmer::framework
