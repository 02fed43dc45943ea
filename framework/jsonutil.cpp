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

// Recurses once per level of the value. What it is given is the services' own
// documents and values read from clients by ParseJsonLimited, so no deeper
// than kJsonMaxDepth.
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

  TLimitedBuilder(json& root, std::string_view text, const char* const& readTo, int maxDepth)
      : Root(root), Text(text), ReadTo(readTo), MaxDepth(maxDepth) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool value) { return Put(value); }
  bool number_integer(json::number_integer_t value) { return Put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Put(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return Put(value); }
  bool string(json::string_t& value) { return Put(value); }
  bool binary(json::binary_t& value) { return Put(json::binary(value)); }

  bool start_object(std::size_t) { return Open(json::value_t::object); }
  bool key(json::string_t& name) {
    // Members are found by a walk over the earlier ones, so their number is
    // bounded to keep one body from taking a handler for hours.
    if (++Members.back() > kJsonMaxMembers) Refuse("more than " + std::to_string(kJsonMaxMembers) + " members in an object");
    Slot = &(*Stack.back())[name];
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
      parent.emplace_back(std::forward<TValue>(value));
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
  // A container's address stays valid while it is open: its parent gets no
  // further item or member until it closes.
  bool Open(json::value_t kind) {
    if (Stack.size() >= static_cast<std::size_t>(std::max(MaxDepth, 0)))
      Refuse("nesting deeper than " + std::to_string(MaxDepth) + " levels");
    Stack.push_back(Place(kind));
    Members.push_back(0);
    return true;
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
  std::vector<json*> Stack;  // the open objects and arrays, outermost first
  std::vector<std::size_t> Members;  // members so far of each of them
  json* Slot = nullptr;      // the member the innermost open object's last key named
};

}  // namespace

nlohmann::ordered_json ParseJsonLimited(std::string_view text, int maxDepth) {
  nlohmann::ordered_json result;
  const char* readTo = text.data();
  TLimitedBuilder builder(result, text, readTo, maxDepth);
  TTrackedChars first(text.data(), &readTo);
  TTrackedChars last(text.data() + text.size(), &readTo);
  nlohmann::ordered_json::sax_parse(first, last, &builder);
  return result;
}

std::string JsonSpaced(const nlohmann::ordered_json& value) {
  std::string out;
  WriteSpaced(value, out);
  return out;
}

std::string JsonError(std::string_view text) { return "{\"error\":\"" + JsonEscape(text) + "\"}"; }

}  // namespace vesmer::framework
