#include "hardware/tokens.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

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

// What reading a file that should be a regular one gave.
enum class TFileRead { Read, Missing, Failed };

// A file descriptor closed at the end of its scope.
struct TFd {
  int Fd = -1;
  TFd() = default;
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

// Where the store's file is. The path itself; or, when the path is a
// symbolic link (a store kept on another volume, say), the file it leads
// to, every link followed: the store is read there and written there, in
// that file's own folder, and the link stays. False, with `reason`, when a
// link leads nowhere (dangling, a loop). `linked` tells a link.
bool StoreFileOf(const std::string& path, std::string& target, bool& linked, std::string& reason) {
  struct stat st {};
  linked = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (!linked) {
    target = path;
    return true;
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    reason = "its symbolic link cannot be followed: " + ErrnoText(errno);
    return false;
  }
  target = resolved;
  std::free(resolved);
  return true;
}

// Opens a file that should be a regular one, its status into `st`. Opened
// without blocking and without following a symbolic link, so that a FIFO
// or a device in its place cannot hold the store's lock (and every request)
// for ever and a link cannot send the store elsewhere. On Failed, `reason`
// says why.
TFileRead OpenRegularFile(const std::string& path, TFd& file, struct stat& st, std::string& reason) {
  file.Fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (file.Fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return TFileRead::Missing;
    reason = err == ELOOP ? "it is a symbolic link" : "it cannot be opened: " + ErrnoText(err);
    return TFileRead::Failed;
  }
  if (::fstat(file.Fd, &st) != 0) {
    reason = ErrnoText(errno);
    return TFileRead::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "it is not a regular file";
    return TFileRead::Failed;
  }
  return TFileRead::Read;
}

// The whole of an opened regular file into `text`; on Failed, `reason`.
TFileRead ReadWhole(const TFd& file, const struct stat& st, std::string& text, std::string& reason) {
  if (st.st_size > kMaxTokenFileBytes) {
    reason = "it is too large";
    return TFileRead::Failed;
  }
  text.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.Fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = ErrnoText(errno);
      return TFileRead::Failed;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxTokenFileBytes)) {
      reason = "it is too large";
      return TFileRead::Failed;
    }
  }
  return TFileRead::Read;
}

// The token file's text (through its symbolic link when it is one);
// nothing when there is no file. Throws TTokenStoreError when something is
// there that cannot be read.
std::optional<std::string> ReadTokenFile(const std::string& path) {
  std::string text, reason, target;
  bool linked = false;
  if (!StoreFileOf(path, target, linked, reason)) ReadFailed(path, reason);
  struct stat st {};
  TFd file;
  TFileRead read = OpenRegularFile(target, file, st, reason);
  if (read == TFileRead::Missing) {
    if (!linked) return std::nullopt;
    read = TFileRead::Failed;
    reason = "the file its symbolic link leads to is gone";
  }
  if (read == TFileRead::Read) read = ReadWhole(file, st, text, reason);
  if (read != TFileRead::Read) ReadFailed(path, reason);
  return text;
}

// What a token file's text holds.
enum class TStoreText {
  Store,     // the "tokens" object, every entry read into `tokens`
  NoTokens,  // JSON, but not an object with a "tokens" object
  Invalid,   // not JSON, or an entry that cannot be read (`fault` says why)
};

TStoreText ParseStoreText(const std::string& text, TTokenMap& tokens, std::string& fault) {
  json doc;
  try {
    doc = framework::ParseJsonLimited(text);
  } catch (const json::exception& e) {
    fault = std::string("it is not JSON: ") + e.what();
    return TStoreText::Invalid;
  }
  if (!doc.is_object()) return TStoreText::NoTokens;
  auto found = doc.find("tokens");
  if (found == doc.end() || !found->is_object()) return TStoreText::NoTokens;
  tokens.clear();
  for (const auto& [token, entry] : found->items()) {
    if (!entry.is_object()) {
      fault = "it holds an entry that is not an object";
      return TStoreText::Invalid;
    }
    TTokenInfo info;
    if (!ReadTextMember(entry, "role", info.Role) || !ReadTextMember(entry, "description", info.Description)) {
      fault = "it holds a role or description that is not a text";
      return TStoreText::Invalid;
    }
    info.Created = ReadCreated(entry);
    info.Expires = ReadExpires(entry);
    tokens.insert_or_assign(token, std::move(info));
  }
  return TStoreText::Store;
}

// Whether anything at all is at `path`: a file of any kind, a folder, or a
// symbolic link, dangling or not. When that cannot be told (the folder
// cannot be searched), something is taken to be there, so that nothing is
// put in its place.
bool EntryExists(const std::string& path) {
  struct stat st {};
  if (path.empty()) return false;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// A write's temporary file lies beside the file under "." + the file's name
// + kTempMarker + six letters and digits (mkostemp's): hidden, and a name
// no one else gives a file. (Writes of earlier versions used the file's
// name, "." and six letters and digits: a name an operator gives a copy too,
// so such files are never taken for leftovers.)
constexpr const char* kTempMarker = ".vesmer-write.";
constexpr size_t kTempRandom = 6;

std::string TempTemplate(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, nameAt) + "." + path.substr(nameAt) + kTempMarker + std::string(kTempRandom, 'X');
}

// `name` is `prefix` followed by exactly six letters and digits.
bool IsRandomSuffixed(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kTempRandom || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Puts `temp` in place as `path` unless something is there already; false
// then, with `err` EEXIST. Where the file system cannot rename without
// replacing, a hard link does the same.
bool MoveIntoPlaceNoReplace(const std::string& temp, const std::string& path, int& err) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  if (err != EINVAL && err != ENOSYS) return false;
  if (::link(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    return false;
  }
  ::unlink(temp.c_str());
  return true;
}

// Replaces the file by a complete new one: a private temporary file beside
// it, flushed to disk, then renamed over it, so that a crash leaves either
// the old file or the new one. With `mayReplace` false the new file is put
// in place only where nothing is: false (and nothing written) when something
// is there. Throws TTokenStoreWriteError.
bool ReplaceFile(const std::string& path, const std::string& content, bool mayReplace) {
  std::string folder = FolderOf(path);
  if (!platform::MakeDirs(folder)) WriteFailed(path, "its folder cannot be made");
  // The temporary file stays locked until it is in place or gone: a sweep
  // for leftovers (in this process or another) leaves a locked file alone.
  // A sweep that took it between its creation and the lock has removed it:
  // a new one is made.
  std::string temp;
  TFd file;
  for (;;) {
    temp = TempTemplate(path);
    file.Fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (file.Fd < 0) WriteFailed(path, std::string("temporary file: ") + ErrnoText(errno));
    struct stat st {};
    while (::flock(file.Fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::fstat(file.Fd, &st) == 0 && st.st_nlink > 0) break;
    ::close(file.Fd);
    file.Fd = -1;
  }
  auto discard = [&](const char* what, int err) {
    ::unlink(temp.c_str());
    WriteFailed(path, std::string(what) + ": " + ErrnoText(err));
  };
  if (::fchmod(file.Fd, 0600) != 0) discard("mode", errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(file.Fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(file.Fd) != 0) discard("fsync", errno);
  if (!mayReplace) {
    int err = 0;
    if (!MoveIntoPlaceNoReplace(temp, path, err)) {
      if (err != EEXIST) discard("rename", err);
      ::unlink(temp.c_str());
      return false;
    }
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    discard("rename", errno);
  }
  // Complete on disk (fsync) before it took the name: closing it now (and
  // letting its lock go) cannot fail the write.
  ::close(file.Fd);
  file.Fd = -1;
  // The new name must reach the disk as well; the file itself is already
  // complete there, so a failure here is not one of the write.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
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

bool TTokenStore::IsTokenDatabaseInitialised() const { return EntryExists(FilePath()); }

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
  // file (every token, the owner's alone) for good unless it goes here. Only
  // what a write of this service leaves goes: a regular file under the
  // writes' own hidden name. Anything else an operator keeps beside the
  // store (copies under any name) stays.
  if (path == FSweptPath) return;
  FSweptPath = path;
  std::string target, reason;
  bool linked = false;
  std::vector<std::string> files = {path};
  // A linked store is written beside the file the link leads to.
  if (StoreFileOf(path, target, linked, reason) && linked) files.push_back(target);
  for (const std::string& file : files) {
    const std::string folder = FolderOf(file);
    const size_t slash = file.rfind('/');
    const std::string ownPrefix = "." + file.substr(slash == std::string::npos ? 0 : slash + 1) + kTempMarker;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string leftover = it->path().string();
      if (!IsRandomSuffixed(name, ownPrefix)) continue;
      // Only a regular file is opened at all (opening a device may act on it).
      struct stat st {};
      if (::lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      TFd opened;
      if (OpenRegularFile(leftover, opened, st, reason) != TFileRead::Read) continue;
      // A write still under way holds its file's lock; and the entry must be
      // the file judged here, not one put in its place since.
      struct stat now {};
      if (::flock(opened.Fd, LOCK_EX | LOCK_NB) != 0 || ::lstat(leftover.c_str(), &now) != 0 ||
          now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        continue;
      if (::unlink(leftover.c_str()) == 0)
        framework::Logger().LogFmt(framework::llWarn, "Removed %s, left by an interrupted token store write",
                                   leftover.c_str());
    }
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
  TTokenMap loaded;
  std::string fault;
  switch (ParseStoreText(*text, loaded, fault)) {
    case TStoreText::Invalid:
      ReadFailed(path, fault);
    case TStoreText::NoTokens:
      return;
    case TStoreText::Store:
      break;
  }
  TokenStore = std::move(loaded);
  TokensLoaded.store(true, std::memory_order_release);
}

bool TTokenStore::SaveTokens(const std::string& path, bool mayReplace) {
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
  // A first store goes where nothing is; a store in place is replaced where
  // its file is, through its symbolic link when it has one.
  std::string target = path, reason;
  bool linked = false;
  if (mayReplace && !StoreFileOf(path, target, linked, reason)) WriteFailed(path, reason);
  if (!ReplaceFile(target, framework::JsonSpaced(doc) + "\n", mayReplace)) return false;
  framework::Logger().LogFmt(framework::llInfo, "Initialised token DB in \"%s\"", path.c_str());
  return true;
}

bool TTokenStore::InitialiseTokenDatabase(std::string& token) {
  token.clear();
  std::lock_guard<std::mutex> lock(TokenLock);
  std::string path = FilePath();
  // Whatever is there (a FIFO, a link, a folder, a file that cannot be
  // read) is a store that is not ours to replace.
  if (EntryExists(path)) return false;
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
  bool saved = false;
  try {
    // What came into place since the look above stays as well.
    saved = SaveTokens(path, false);
  } catch (...) {
    TokenStore = std::move(before);
    throw;
  }
  if (!saved) {
    TokenStore = std::move(before);
    return false;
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
