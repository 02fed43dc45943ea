#include "hardware/tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "platform/folders.h"
#include "platform/guid.h"

namespace vesmer::hardware {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kTokenFileName = "tokens.json";
constexpr const char* kZeroDateText = "1899-12-30";
// The file is our own, but it is read from disk: a file past this size is
// refused rather than read into memory.
constexpr off_t kMaxTokenFileBytes = 64 * 1024 * 1024;

std::string ErrnoText(int err) { return std::strerror(err); }

// The store's faults are logged here with the file's path; what reaches a
// client says only which way the store failed.
[[noreturn]] void ReadFailed(const std::string& path, const std::string& reason) {
  std::string detail = "Token store \"" + path + "\" cannot be read: " + reason;
  framework::Logger().Log(framework::llError, detail);
  throw TTokenStoreError(std::move(detail));
}

[[noreturn]] void WriteFailed(const std::string& path, const std::string& reason) {
  std::string detail = "Token store \"" + path + "\" cannot be written: " + reason;
  framework::Logger().Log(framework::llError, detail);
  throw TTokenStoreWriteError(std::move(detail));
}

// An expiry that was stored but cannot be read: one second after the zero
// date, long past, and written back as a text that reads as this moment.
TTokenTime UnreadableExpiry() {
  auto t = ParseTokenDateTime("1899-12-30 00:00:01");
  if (t) return *t;
  return TTokenTime{std::chrono::sys_days{std::chrono::year{1899} / 12 / 30}} + std::chrono::seconds{1};
}

// "role" and "description": a text as it stands, a number or a boolean as its
// JSON text, absent or null as the empty text. An object or an array cannot
// be read as a text: false.
bool ReadTextMember(const json& entry, const char* name, std::string& out) {
  out.clear();
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return true;
  if (it->is_string()) {
    out = it->get<std::string>();
    return true;
  }
  if (it->is_structured()) return false;
  out = it->dump();
  return true;
}

// "created": a date-time text; anything else (absent, empty, unreadable) is
// the zero date.
TTokenTime ReadCreated(const json& entry) {
  auto it = entry.find("created");
  if (it == entry.end() || !it->is_string()) return kZeroDateTime;
  return ParseTokenDateTime(it->get<std::string>()).value_or(kZeroDateTime);
}

// "expires": absent, null, empty, the number 0 or the text "0" mean no
// expiry; a date-time text is the expiry; anything else counts as expired,
// so that a token whose expiry cannot be read is not valid for ever.
TTokenTime ReadExpires(const json& entry) {
  auto it = entry.find("expires");
  if (it == entry.end() || it->is_null()) return kZeroDateTime;
  if (it->is_number()) return it->get<double>() == 0 ? kZeroDateTime : UnreadableExpiry();
  if (!it->is_string()) return UnreadableExpiry();
  std::string text = it->get<std::string>();
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return kZeroDateTime;
  size_t last = text.find_last_not_of(' ');
  if (text.compare(first, last - first + 1, "0") == 0) return kZeroDateTime;
  auto parsed = ParseTokenDateTime(text);
  return parsed ? *parsed : UnreadableExpiry();
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads the whole file. Nothing when it does not exist; throws
// TTokenStoreError when it exists but cannot be read. Opened without
// blocking, so that a FIFO or a device in its place cannot hold the store's
// lock (and every request) for ever; only a regular file is read.
std::optional<std::string> ReadTokenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    ReadFailed(path, "it cannot be opened: " + ErrnoText(err));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) ReadFailed(path, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) ReadFailed(path, "it is not a regular file");
  if (st.st_size > kMaxTokenFileBytes) ReadFailed(path, "it is too large");
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ReadFailed(path, ErrnoText(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxTokenFileBytes)) ReadFailed(path, "it is too large");
  }
  return text;
}

// The suffix mkostemp gives the temporary file of a write: six letters and
// digits.
constexpr const char* kTempSuffix = ".XXXXXX";

bool IsTempName(const std::string& name, const std::string& fileName) {
  const size_t suffix = std::strlen(kTempSuffix);
  if (name.size() != fileName.size() + suffix || name.compare(0, fileName.size(), fileName) != 0 ||
      name[fileName.size()] != '.')
    return false;
  for (size_t i = fileName.size() + 1; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Replaces the file by a complete new one: a private temporary file beside
// it, flushed to disk, then renamed over it, so that a crash leaves either
// the old file or the new one. Throws TTokenStoreWriteError.
void ReplaceFile(const std::string& path, const std::string& content) {
  std::string folder = FolderOf(path);
  if (!platform::MakeDirs(folder)) WriteFailed(path, "its folder cannot be made");
  std::string temp = path + kTempSuffix;
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) WriteFailed(path, std::string("temporary file: ") + ErrnoText(errno));
  auto discard = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    WriteFailed(path, std::string(what) + ": " + ErrnoText(err));
  };
  if (::fchmod(fd, 0600) != 0) discard("mode", errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) discard("fsync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    WriteFailed(path, std::string("close: ") + ErrnoText(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    WriteFailed(path, std::string("rename: ") + ErrnoText(err));
  }
  // The new name must reach the disk as well; the file itself is already
  // complete there, so a failure here is not one of the write.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

TTokenTime TokenTimeNow() { return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

std::string FormatTokenDateTime(TTokenTime value) {
  if (value == kZeroDateTime) return kZeroDateText;
  auto secs = std::chrono::floor<std::chrono::seconds>(value);
  auto millis = value - secs;
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  struct tm lt {};
  if (::localtime_r(&t, &lt) == nullptr) return kZeroDateText;
  int year = lt.tm_year + 1900;
  if (year < 1 || year > 9999) return kZeroDateText;
  char buf[32];
  if (lt.tm_hour == 0 && lt.tm_min == 0 && lt.tm_sec == 0 && millis.count() == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, lt.tm_mon + 1, lt.tm_mday);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                  lt.tm_min, lt.tm_sec);
  }
  return buf;
}

std::optional<TTokenTime> ParseTokenDateTime(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == 'T') c = ' ';
  }
  size_t pos = s.find_first_not_of(' ');
  if (pos == std::string::npos) return std::nullopt;
  size_t end = s.find_last_not_of(' ') + 1;

  auto number = [&](size_t minDigits, size_t maxDigits, int& out) {
    size_t start = pos;
    out = 0;
    while (pos < end && pos - start < maxDigits && s[pos] >= '0' && s[pos] <= '9') out = out * 10 + (s[pos++] - '0');
    return pos - start >= minDigits && !(pos < end && s[pos] >= '0' && s[pos] <= '9');
  };
  auto expect = [&](char c) {
    if (pos >= end || s[pos] != c) return false;
    ++pos;
    return true;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (!number(4, 4, year) || !expect('-') || !number(1, 2, month) || !expect('-') || !number(1, 2, day)) {
    return std::nullopt;
  }
  if (pos < end) {
    if (s[pos] != ' ') return std::nullopt;
    while (pos < end && s[pos] == ' ') ++pos;
    if (!number(1, 2, hour) || !expect(':') || !number(1, 2, minute)) return std::nullopt;
    if (expect(':')) {
      if (!number(1, 2, second)) return std::nullopt;
      if (expect('.')) {
        size_t start = pos;
        if (!number(1, 3, millis)) return std::nullopt;
        for (size_t digits = pos - start; digits < 3; ++digits) millis *= 10;
      }
    }
    if (pos != end) return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (year == 1899 && month == 12 && day == 30 && hour == 0 && minute == 0 && second == 0 && millis == 0) {
    return kZeroDateTime;
  }
  struct tm lt {};
  lt.tm_year = year - 1900;
  lt.tm_mon = month - 1;
  lt.tm_mday = day;
  lt.tm_hour = hour;
  lt.tm_min = minute;
  lt.tm_sec = second;
  lt.tm_isdst = -1;
  errno = 0;
  std::time_t t = ::mktime(&lt);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return TTokenTime{std::chrono::seconds{t}} + std::chrono::milliseconds{millis};
}

std::string GetTokenFilePath() {
  for (const char* variable : {platform::kLocalAppData, platform::kAppData, platform::kProgramData}) {
    if (auto folder = platform::KnownFolder(variable)) {
      return platform::JoinPath(platform::JoinPath(*folder, "Vesmer"), kTokenFileName);
    }
  }
  return platform::JoinPath(platform::ExecutableDir(), kTokenFileName);
}

std::string GenerateToken() { return platform::NewGuidText(); }

TTokenStore::TTokenStore(std::string filePath) : FFixedPath(std::move(filePath)) {}

std::string TTokenStore::FilePath() const { return FFixedPath.empty() ? GetTokenFilePath() : FFixedPath; }

bool TTokenStore::IsTokenDatabaseInitialised() const { return platform::FileExists(FilePath()); }

void TTokenStore::EnsureTokensLoaded() {
  if (TokensLoaded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(TokenLock);
  LoadIfNeeded(FilePath());
}

void TTokenStore::LoadIfNeeded(const std::string& path) {
  if (!TokensLoaded.load(std::memory_order_relaxed)) LoadTokens(path);
}

void TTokenStore::RemoveLeftovers(const std::string& path) {
  // A write killed between its temporary file and the rename leaves that
  // file (every token, the owner's alone) for good unless it goes here.
  if (path == FSweptPath) return;
  FSweptPath = path;
  const std::string folder = FolderOf(path);
  const size_t slash = path.rfind('/');
  const std::string fileName = path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (!IsTempName(name, fileName) || !it->is_regular_file(typeError)) continue;
    const std::string leftover = it->path().string();
    if (::unlink(leftover.c_str()) == 0)
      framework::Logger().LogFmt(framework::llWarn, "Removed %s, left by an interrupted token store write",
                                 leftover.c_str());
  }
}

void TTokenStore::LoadTokens(const std::string& path) {
  TokenStore.clear();
  RemoveLeftovers(path);
  auto text = ReadTokenFile(path);
  if (!text) {
    TokensLoaded.store(true, std::memory_order_release);
    return;
  }
  json doc;
  try {
    doc = framework::ParseJsonLimited(*text);
  } catch (const json::exception& e) {
    ReadFailed(path, std::string("it is not JSON: ") + e.what());
  }
  if (!doc.is_object()) return;
  auto tokens = doc.find("tokens");
  if (tokens == doc.end() || !tokens->is_object()) return;

  TTokenMap loaded;
  for (const auto& [token, entry] : tokens->items()) {
    if (!entry.is_object()) {
      ReadFailed(path, "it holds an entry that is not an object");
    }
    TTokenInfo info;
    if (!ReadTextMember(entry, "role", info.Role) || !ReadTextMember(entry, "description", info.Description)) {
      ReadFailed(path, "it holds a role or description that is not a text");
    }
    info.Created = ReadCreated(entry);
    info.Expires = ReadExpires(entry);
    loaded.insert_or_assign(token, std::move(info));
  }
  TokenStore = std::move(loaded);
  TokensLoaded.store(true, std::memory_order_release);
}

void TTokenStore::SaveTokens(const std::string& path) {
  json tokens = json::object();
  for (const auto& [token, info] : TokenStore) {
    json entry = json::object();
    entry["role"] = info.Role;
    entry["description"] = info.Description;
    entry["created"] = FormatTokenDateTime(info.Created);
    if (info.NeverExpires()) {
      entry["expires"] = 0;
    } else {
      entry["expires"] = FormatTokenDateTime(info.Expires);
    }
    tokens[token] = std::move(entry);
  }
  json doc = json::object();
  doc["tokens"] = std::move(tokens);
  ReplaceFile(path, framework::JsonSpaced(doc) + "\n");
  framework::Logger().LogFmt(framework::llInfo, "Initialised token DB in \"%s\"", path.c_str());
}

bool TTokenStore::InitialiseTokenDatabase(std::string& token) {
  token.clear();
  std::lock_guard<std::mutex> lock(TokenLock);
  std::string path = FilePath();
  if (platform::FileExists(path)) return false;
  RemoveLeftovers(path);
  TTokenMap before = std::move(TokenStore);
  TokenStore.clear();
  std::string created = GenerateToken();
  TTokenInfo info;
  info.Role = "administrator";
  info.Expires = kZeroDateTime;
  info.Created = TokenTimeNow();
  info.Description = "Initial administrator token";
  TokenStore.emplace(created, std::move(info));
  try {
    SaveTokens(path);
  } catch (...) {
    TokenStore = std::move(before);
    throw;
  }
  token = std::move(created);
  return true;
}

std::string TTokenStore::CreateToken(const std::string& role, const std::string& description, TTokenTime expires) {
  std::lock_guard<std::mutex> lock(TokenLock);
  std::string path = FilePath();
  LoadIfNeeded(path);
  std::string token;
  do {
    token = GenerateToken();
  } while (TokenStore.count(token) != 0);
  TTokenInfo info;
  info.Role = role;
  info.Expires = expires;
  info.Created = TokenTimeNow();
  info.Description = description;
  TokenStore.emplace(token, std::move(info));
  try {
    SaveTokens(path);
  } catch (...) {
    TokenStore.erase(token);
    throw;
  }
  return token;
}

bool TTokenStore::RevokeToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(TokenLock);
  std::string path = FilePath();
  LoadIfNeeded(path);
  auto node = TokenStore.extract(token);
  if (node.empty()) return false;
  try {
    SaveTokens(path);
  } catch (...) {
    TokenStore.insert(std::move(node));
    throw;
  }
  return true;
}

bool TTokenStore::FindToken(const std::string& token, TTokenInfo& info) {
  std::lock_guard<std::mutex> lock(TokenLock);
  std::string path = FilePath();
  LoadIfNeeded(path);
  auto it = TokenStore.find(token);
  if (it == TokenStore.end()) return false;
  if (it->second.ExpiredAt(TokenTimeNow())) {
    auto node = TokenStore.extract(it);
    try {
      SaveTokens(path);
    } catch (const TTokenStoreWriteError&) {
      // Not found all the same. Memory keeps what the file holds; the next
      // look-up of the token tries the removal again.
      TokenStore.insert(std::move(node));
    }
    return false;
  }
  info = it->second;
  return true;
}

TTokenMap TTokenStore::ListTokens() {
  std::lock_guard<std::mutex> lock(TokenLock);
  LoadIfNeeded(FilePath());
  TTokenTime now = TokenTimeNow();
  TTokenMap out;
  for (const auto& [token, info] : TokenStore) {
    if (!info.ExpiredAt(now)) out.emplace_hint(out.end(), token, info);
  }
  return out;
}

void TTokenStore::Reset() {
  std::lock_guard<std::mutex> lock(TokenLock);
  TokenStore.clear();
  TokensLoaded.store(false, std::memory_order_release);
  FSweptPath.clear();
}

TTokenStore& GlobalTokenStore() {
  static TTokenStore store;
  return store;
}

bool IsTokenDatabaseInitialised() { return GlobalTokenStore().IsTokenDatabaseInitialised(); }
void EnsureTokensLoaded() { GlobalTokenStore().EnsureTokensLoaded(); }
bool InitialiseTokenDatabase(std::string& token) { return GlobalTokenStore().InitialiseTokenDatabase(token); }
std::string CreateToken(const std::string& role, const std::string& description, TTokenTime expires) {
  return GlobalTokenStore().CreateToken(role, description, expires);
}
bool RevokeToken(const std::string& token) { return GlobalTokenStore().RevokeToken(token); }
bool FindToken(const std::string& token, TTokenInfo& info) { return GlobalTokenStore().FindToken(token, info); }
TTokenMap ListTokens() { return GlobalTokenStore().ListTokens(); }
void ResetTokenStoreForTests() { GlobalTokenStore().Reset(); }

}  // namespace vesmer::hardware
