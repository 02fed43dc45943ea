/*
 * Turns INI text into a list of sections, each with its entries in file order, and turns that list
 * back into text. Parse and WriteString reach a section through SectionFor, which adds it when
 * absent, while the single-value readers go through Find and take the first matching key. Both
 * walk the lists from the start, so a lookup costs time in proportion to the entries. Parsing
 * keeps only section, comment and key lines: blank lines, lines without "=" and whatever stands
 * before the first section are gone when the text is written back.
 */
#include "framework/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesmer::framework {

// Folds only A to Z, whatever the locale; bytes of non-ASCII letters must match exactly.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into the caller's text. The casts matter where char is signed: UTF-8 bytes
// from 0x80 up would be negative there and be cut off as blanks.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

TIniFile TIniFile::LoadFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + path + "\": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + path + "\"");
  return Parse(text.str());
}

TIniFile TIniFile::Parse(std::string_view text) {
  TIniFile ini;
  // A byte order mark left in place would stand before the first "[" and keep that line from being
  // seen as a section.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Section* current = nullptr;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view raw = text.substr(0, eol);
    // The last line may lack a line end; npos + 1 wraps to 0, which would start the same text over
    // without end.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // This also takes off the "\r" of Windows line ends.
    std::string_view line = Trim(raw);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      // A section named again, in any letter case, goes on filling the first one. Adding a section
      // may move the others in memory, so the pointer is taken anew at each header.
      current = &ini.SectionFor(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    if (current == nullptr) continue;  // nothing belongs outside a section
    if (line.front() == ';') {
      current->Entries.push_back({std::string(line), std::string(), true});
      continue;
    }
    // The first "=" splits the line: "a=b=c" gives key "a" and value "b=c".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    current->Entries.push_back({std::string(key), std::string(Trim(line.substr(eq + 1))), false});
  }
  return ini;
}

std::string TIniFile::ToText() const {
  std::string out;
  for (size_t i = 0; i < FSections.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append("[").append(FSections[i].Name).append("]\n");
    // A comment entry holds its whole line in Key, ";" included.
    for (const auto& e : FSections[i].Entries) {
      out.append(e.Key);
      if (!e.Comment) out.append("=").append(e.Value);
      out.push_back('\n');
    }
  }
  return out;
}

void TIniFile::SaveToFile(const std::string& path, unsigned mode) const {
  std::string text = ToText();
  // The mode given here counts only for a new file and is narrowed by the umask; fchmod then sets
  // the exact bits, on an existing file too.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("Cannot create file \"" + path + "\": " + std::strerror(errno));
  ::fchmod(fd, mode);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // One write may take only part of the text, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      int err = errno;
      ::close(fd);
      throw std::runtime_error("Cannot write file \"" + path + "\": " + std::strerror(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) throw std::runtime_error("Cannot write file \"" + path + "\": " + std::strerror(errno));
}

// The pointer holds only until entries or sections are added.
const TIniFile::Entry* TIniFile::Find(std::string_view section, std::string_view key) const {
  for (const auto& s : FSections) {
    if (!SameText(s.Name, section)) continue;
    for (const auto& e : s.Entries) {
      if (!e.Comment && SameText(e.Key, key)) return &e;
    }
  }
  return nullptr;
}

// A new section keeps the spelling it was first given. The reference is good until another section
// is added.
TIniFile::Section& TIniFile::SectionFor(std::string_view section) {
  for (auto& s : FSections) {
    if (SameText(s.Name, section)) return s;
  }
  FSections.push_back({std::string(section), {}});
  return FSections.back();
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return Find(section, key) != nullptr;
}

std::optional<std::string> TIniFile::Get(std::string_view section, std::string_view key) const {
  const Entry* e = Find(section, key);
  if (e == nullptr) return std::nullopt;
  return e->Value;
}

// The fallback is for an absent key only; a key with an empty value gives the empty string.
std::string TIniFile::ReadString(std::string_view section, std::string_view key, const std::string& fallback) const {
  const Entry* e = Find(section, key);
  return e == nullptr ? fallback : e->Value;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const {
  const Entry* e = Find(section, key);
  if (e == nullptr) return fallback;
  std::string_view v = e->Value;
  // from_chars accepts a minus but no plus.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int32_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole value must be used up: "12x" gives the fallback, as does 2147483648.
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return fallback;
  return out;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  const Entry* e = Find(section, key);
  if (e == nullptr || e->Value.empty()) return fallback;
  return e->Value.front() == '1';
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Section& s = SectionFor(section);
  // Comments are appended without a search, so writing the same one twice leaves two lines.
  bool comment = !key.empty() && key.front() == ';';
  if (!comment) {
    for (auto& e : s.Entries) {
      if (!e.Comment && SameText(e.Key, key)) {
        // The key keeps its place and spelling; of duplicates the first changes, the one Find
        // returns.
        e.Value = std::string(value);
        return;
      }
    }
  }
  s.Entries.push_back({std::string(key), comment ? std::string() : std::string(value), comment});
}

// Takes 64 bits, but ReadInteger gives its fallback for a stored value outside 32 bits.
void TIniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

std::vector<std::string> TIniFile::Sections() const {
  std::vector<std::string> out;
  for (const auto& s : FSections) out.push_back(s.Name);
  return out;
}

std::vector<std::string> TIniFile::Keys(std::string_view section) const {
  std::vector<std::string> out;
  for (const auto& s : FSections) {
    if (!SameText(s.Name, section)) continue;
    for (const auto& e : s.Entries) {
      if (!e.Comment) out.push_back(e.Key);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> TIniFile::Values(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : FSections) {
    if (!SameText(s.Name, section)) continue;
    for (const auto& e : s.Entries) {
      if (!e.Comment) out.emplace_back(e.Key, e.Value);
    }
  }
  return out;
}

std::optional<int32_t> ParseInt32(const std::string& text) {
  std::string_view v = text;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // Requiring a digit here refuses a second sign, as in "+-5", which from_chars would accept.
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  // The digits are read without their sign, so 64 bits are needed for "-2147483648": 2147483648
  // fits only after it is negated.
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace vesmer::framework
