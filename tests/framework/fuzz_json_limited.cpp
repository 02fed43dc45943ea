// Any bytes through the bounded JSON parser that reads the bodies of clients.
//
// The first byte picks the limits: bit 6 the standard nesting limit, else its
// low six bits as the limit (0 to 63); bit 7 a small memory budget (64 bytes
// and 16 per byte of text), else the standard one. The rest is the text.
//
// What it holds to: the parser either gives a value or throws one of the
// library's JSON exceptions. A value is the library parser's own (same value,
// same member order) and keeps to every limit; a refusal for nesting or
// members is a text the library parser reads into a value past that limit (or
// fails on further on); any other
// refusal is the library parser's, word for word. The value written back in
// the services' spaced form reads as the same value.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/jsonutil.h"

namespace {

using json = nlohmann::ordered_json;
using namespace vesmer::framework;

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

struct TShape {
  int Depth = 0;        // levels of objects and arrays, the outermost 1
  size_t Members = 0;   // most members of one object
};

// Walks without recursion: the library's value may be far deeper than ours.
TShape ShapeOf(const json& value) {
  TShape shape;
  std::vector<std::pair<const json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, level] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    shape.Depth = std::max(shape.Depth, level + 1);
    if (v->is_object()) shape.Members = std::max(shape.Members, v->size());
    for (const auto& item : *v) pending.emplace_back(&item, level + 1);
  }
  return shape;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

void Run(std::string_view text, uint8_t control) {
  const int maxDepth = (control & 0x40) ? kJsonMaxDepth : (control & 0x3F);
  const size_t budget = (control & 0x80) ? 64 + 16 * text.size() : 0;
  const size_t effectiveBudget = budget == 0 ? JsonMemoryBudget(text.size()) : budget;

  json mine;
  std::string refusal;
  bool outOfRange = false;
  try {
    mine = ParseJsonLimited(text, maxDepth, budget);
  } catch (const json::out_of_range& e) {
    refusal = e.what();
    outOfRange = true;
  } catch (const json::parse_error& e) {
    refusal = e.what();
  }
  // Anything else (another exception type) ends the run as a finding.

  json theirs;
  std::string theirRefusal;
  try {
    theirs = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    theirRefusal = e.what();
  }

  if (refusal.empty()) {
    CHECK(theirRefusal.empty());
    CHECK(mine == theirs);
    CHECK(mine.dump() == theirs.dump());
    const TShape shape = ShapeOf(mine);
    CHECK(shape.Depth <= maxDepth);
    CHECK(shape.Members <= kJsonMaxMembers);
    CHECK(JsonMemoryUse(mine) <= effectiveBudget);
    // Written back in the spaced form, it reads as the same value.
    const std::string spaced = JsonSpaced(mine);
    CHECK(spaced.find('\n') == std::string::npos);
    CHECK(json::parse(spaced) == mine);
    return;
  }

  const std::string depthRefusal = "nesting deeper than " + std::to_string(maxDepth) + " levels";
  const std::string membersRefusal = "more than " + std::to_string(kJsonMaxMembers) + " members in an object";
  const bool forDepth = EndsWith(refusal, depthRefusal);
  const bool forMembers = EndsWith(refusal, membersRefusal);
  const bool forMemory = refusal.find("values taking more than ") != std::string::npos &&
                         EndsWith(refusal, " bytes of text");
  if (!outOfRange && (forDepth || forMembers || forMemory)) {
    // Refused for a limit: the text reads into a value past it, or it fails
    // further on (the limit was met before the fault).
    if (!theirRefusal.empty()) return;
    const TShape shape = ShapeOf(theirs);
    if (forDepth) CHECK(shape.Depth > maxDepth);
    if (forMembers) CHECK(shape.Members > kJsonMaxMembers);
    // Memory is counted as it is taken, a value that a repeated name
    // replaces included, so the finished value may hold less.
    return;
  }
  // Any other refusal is the library's own.
  CHECK(refusal == theirRefusal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try {
    Run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0]);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
