#pragma once
// INI files as the services use them: sections and keys matched without letter
// case, values kept as written (quotes included), ";" comment lines, and the
// order of sections and keys kept when the file is written back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesmer::framework {

class TIniFile {
 public:
  TIniFile() = default;

  // Reads a file; throws std::runtime_error when it cannot be read.
  static TIniFile LoadFromFile(const std::string& path);
  static TIniFile Parse(std::string_view text);

  // The file's text: "[section]" lines, "key=value" lines, comment lines as
  // they are, one empty line between sections, "\n" line ends.
  std::string ToText() const;
  // Writes the file with the given permission bits (kept private by default:
  // configuration files hold keys and passwords). Throws std::runtime_error.
  void SaveToFile(const std::string& path, unsigned mode = 0600) const;

  bool ValueExists(std::string_view section, std::string_view key) const;
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key, const std::string& fallback) const;
  // A value that is not a whole number in the 32-bit range gives the fallback.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;
  // True when the value begins with "1"; any other value is false; an absent
  // or empty key gives the fallback.
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;

  // Sets a key (replacing its value when present). A key that begins with ";"
  // is a comment: it is written as the bare line.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  std::vector<std::string> Sections() const;
  // Key names of a section in file order, comments left out.
  std::vector<std::string> Keys(std::string_view section) const;
  // Keys with their values in file order, comments left out; a key written
  // twice comes twice (the reading functions above see only the first).
  std::vector<std::pair<std::string, std::string>> Values(std::string_view section) const;

 private:
  struct Entry {
    std::string Key;
    std::string Value;
    bool Comment = false;
  };
  struct Section {
    std::string Name;
    std::vector<Entry> Entries;
  };
  const Entry* Find(std::string_view section, std::string_view key) const;
  Section& SectionFor(std::string_view section);

  std::vector<Section> FSections;
};

// ASCII letter-case-insensitive equality.
bool SameText(std::string_view a, std::string_view b);
// The longest start of a UTF-8 text of at most `bytes` bytes that ends
// between characters.
inline std::string_view Utf8Prefix(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}
// True when `text` begins with `prefix`, letter case ignored (ASCII).
inline bool StartsText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}
// Blanks and control characters removed from both ends.
std::string_view Trim(std::string_view s);
// A whole text as a 32-bit signed integer (optional sign, leading blanks
// skipped); nothing when it does not convert or leaves the range.
std::optional<int32_t> ParseInt32(const std::string& text);

}  // namespace vesmer::framework
