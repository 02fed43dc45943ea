#include "framework/jsonutil.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace vesmer::framework {

std::string JsonEscape(std::string_view text) {
  std::string quoted = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string JsonDump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

using TJson = nlohmann::ordered_json;

// What the value itself points to, its items and members not included.
size_t OwnMemory(const TJson& value) {
  switch (value.type()) {
    case TJson::value_t::string:
      return HeapBlock(sizeof(TJson::string_t)) + TextBlock(value.get_ref<const TJson::string_t&>().capacity());
    case TJson::value_t::array:
      return HeapBlock(sizeof(TJson::array_t)) +
             HeapBlock(value.get_ref<const TJson::array_t&>().capacity() * sizeof(TJson));
    case TJson::value_t::object: {
      const auto& members = value.get_ref<const TJson::object_t&>();
      size_t bytes = HeapBlock(sizeof(TJson::object_t)) + HeapBlock(members.capacity() * sizeof(TJson::object_t::value_type));
      for (const auto& m : members) bytes += TextBlock(m.first.capacity());
      return bytes;
    }
    case TJson::value_t::binary:
      return HeapBlock(sizeof(TJson::binary_t)) + HeapBlock(value.get_binary().capacity());
    default:
      return 0;
  }
}

// Keys and scalars are written by one serializer for the whole document,
// exactly as dump() writes them, without a serializer and a string per value.
// Write recurses once per level of the value. What it is given is the
// services' own documents and values read from clients by ParseJsonLimited,
// so no deeper than kJsonMaxDepth.
class TSpacedWriter {
 public:
  explicit TSpacedWriter(std::string& out)
      : FOut(out),
        FScalars(nlohmann::detail::output_adapter<char, std::string>(out), ' ', TJson::error_handler_t::replace) {}

  void Write(const TJson& value) {
    if (value.is_object()) {
      if (value.empty()) {
        FOut += "{}";
        return;
      }
      FOut += "{ ";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) FOut += ", ";
        first = false;
        WriteKey(it.key());
        FOut += " : ";
        Write(it.value());
      }
      FOut += " }";
    } else if (value.is_array()) {
      FOut += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) FOut += ", ";
        first = false;
        Write(item);
      }
      FOut += ']';
    } else {
      FScalars.dump(value, false, false, 0);
    }
  }

 private:
  void WriteKey(const std::string& key) {
    // Printable ASCII without quote or backslash stands as it is.
    bool plain =
        std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
      FScalars.dump(TJson(key), false, false, 0);
      return;
    }
    FOut += '"';
    FOut += key;
    FOut += '"';
  }

  std::string& FOut;
  nlohmann::detail::serializer<TJson> FScalars;
};

// Walks the text for nlohmann's lexer and leaves the end of what the lexer
// has read in *ReadTo, so that a refusal raised by the builder below can name
// its place. The lexer takes one character at a time and reads no further
// than the token it hands on, so when the builder hears of a '{' or '[' the
// bracket is the last character read.
class TTrackedChars {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TTrackedChars(const char* at, const char** readTo) : At(at), ReadTo(readTo) {}
  reference operator*() const { return *At; }
  TTrackedChars& operator++() {
    *ReadTo = ++At;
    return *this;
  }
  TTrackedChars operator++(int) {
    TTrackedChars before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TTrackedChars& a, const TTrackedChars& b) { return a.At == b.At; }

 private:
  const char* At;
  const char** ReadTo;
};

// Builds the value from nlohmann's SAX events with an explicit stack of the
// open objects and arrays, refusing the one that would go past the limit.
// Values go where nlohmann's own DOM builder puts them, so the result equals
// what ordered_json::parse gives for the same text.
class TLimitedBuilder {
 public:
  using json = nlohmann::ordered_json;

  TLimitedBuilder(json& root, std::string_view text, const char* const& readTo, int maxDepth, size_t budget,
                  const TJsonMemoryWatch& watch)
      : Root(root), Text(text), ReadTo(readTo), MaxDepth(maxDepth), Budget(budget), Watch(watch) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool value) { return Put(value); }
  bool number_integer(json::number_integer_t value) { return Put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Put(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return Put(value); }
  bool string(json::string_t& value) { return Counted(Place(value)); }
  bool binary(json::binary_t& value) { return Counted(Place(json::binary(value))); }

  bool start_object(std::size_t) { return Open(json::value_t::object); }
  bool key(json::string_t& name) {
    // Members are found by a walk over the earlier ones, so their number is
    // bounded to keep one body from taking a handler for hours.
    if (++Members.back() > kJsonMaxMembers) Refuse("more than " + std::to_string(kJsonMaxMembers) + " members in an object");
    json& object = *Stack.back();
    const auto& members = object.get_ref<const json::object_t&>();
    const size_t count = members.size();
    const size_t capacity = members.capacity();
    Slot = &object[name];
    if (members.size() != count) {
      Use(TextBlock(members.back().first.capacity()));
      Grown(capacity, members.capacity(), sizeof(json::object_t::value_type));
    }
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(json::value_t::array); }
  bool end_array() { return Close(); }

  // nlohmann hands over the concrete exception (parse_error, out_of_range);
  // it is thrown as that type.
  template <class TException>
  bool parse_error(std::size_t, const std::string&, const TException& error) {
    throw error;
  }

 private:
  // The place of a new value: the root, the end of the innermost open array,
  // or the member the last key named.
  template <class TValue>
  json* Place(TValue&& value) {
    if (Stack.empty()) {
      Root = json(std::forward<TValue>(value));
      return &Root;
    }
    json& parent = *Stack.back();
    if (parent.is_array()) {
      const auto& items = parent.get_ref<const json::array_t&>();
      const size_t capacity = items.capacity();
      parent.emplace_back(std::forward<TValue>(value));
      Grown(capacity, items.capacity(), sizeof(json));
      return &parent.back();
    }
    *Slot = json(std::forward<TValue>(value));
    return Slot;
  }
  template <class TValue>
  bool Put(TValue&& value) {
    Place(std::forward<TValue>(value));
    return true;
  }
  // A value placed that holds memory of its own (a string, an empty object
  // or array just opened).
  bool Counted(const json* value) {
    Use(OwnMemory(*value));
    return true;
  }
  // An array's or object's block grew from one capacity to another.
  void Grown(size_t before, size_t after, size_t itemSize) {
    if (after != before) Use(HeapBlock(after * itemSize) - HeapBlock(before * itemSize));
  }
  void Use(size_t bytes) {
    Used += bytes;
    if (Used > Budget)
      Refuse("values taking more than " + std::to_string(Budget / (1024 * 1024)) + " MiB of memory for " +
             std::to_string(Text.size()) + " bytes of text");
    if (Watch && Used >= Watched + kJsonWatchStep) {
      Watched = Used;
      Watch(Used);
    }
  }
  // A container's address stays valid while it is open: its parent gets no
  // further item or member until it closes.
  bool Open(json::value_t kind) {
    if (Stack.size() >= static_cast<std::size_t>(std::max(MaxDepth, 0)))
      Refuse("nesting deeper than " + std::to_string(MaxDepth) + " levels");
    json* opened = Place(kind);
    Stack.push_back(opened);
    Members.push_back(0);
    return Counted(opened);
  }
  bool Close() {
    Stack.pop_back();
    Members.pop_back();
    return true;
  }
  [[noreturn]] void Refuse(const std::string& why) const {
    const std::size_t read = static_cast<std::size_t>(ReadTo - Text.data());
    const std::string_view before = Text.substr(0, read);
    const std::size_t lastBreak = before.rfind('\n');
    const std::size_t lineStart = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
    nlohmann::detail::position_t at;
    at.chars_read_total = read;
    at.chars_read_current_line = read - lineStart;
    at.lines_read = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    throw json::parse_error::create(101, at, why, nullptr);
  }

  json& Root;
  std::string_view Text;
  const char* const& ReadTo;
  int MaxDepth;
  size_t Budget;
  size_t Used = 0;           // memory of the values so far, as JsonMemoryUse counts it
  const TJsonMemoryWatch& Watch;
  size_t Watched = 0;        // Used when Watch was last told
  std::vector<json*> Stack;  // the open objects and arrays, outermost first
  std::vector<std::size_t> Members;  // members so far of each of them
  json* Slot = nullptr;      // the member the innermost open object's last key named
};

}  // namespace

size_t JsonMemoryBudget(size_t textBytes) { return kJsonMemoryBase + kJsonMemoryPerByte * textBytes; }

size_t JsonMemoryUse(const nlohmann::ordered_json& value) {
  size_t bytes = 0;
  std::vector<const TJson*> pending{&value};
  while (!pending.empty()) {
    const TJson* v = pending.back();
    pending.pop_back();
    bytes += OwnMemory(*v);
    if (v->is_array()) {
      for (const auto& item : *v) pending.push_back(&item);
    } else if (v->is_object()) {
      for (const auto& member : v->get_ref<const TJson::object_t&>()) pending.push_back(&member.second);
    }
  }
  return bytes;
}

nlohmann::ordered_json ParseJsonLimited(std::string_view text, int maxDepth, size_t memoryBudget,
                                        const TJsonMemoryWatch& watch) {
  nlohmann::ordered_json result;
  const char* readTo = text.data();
  TLimitedBuilder builder(result, text, readTo, maxDepth,
                          memoryBudget == 0 ? JsonMemoryBudget(text.size()) : memoryBudget, watch);
  TTrackedChars first(text.data(), &readTo);
  TTrackedChars last(text.data() + text.size(), &readTo);
  nlohmann::ordered_json::sax_parse(first, last, &builder);
  return result;
}

std::string JsonSpaced(const nlohmann::ordered_json& value) {
  std::string out;
  TSpacedWriter(out).Write(value);
  return out;
}

std::string JsonError(std::string_view text) { return "{\"error\":\"" + JsonEscape(text) + "\"}"; }

}  // namespace vesmer::framework
