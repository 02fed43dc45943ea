#include "framework/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include "platform/folders.h"

namespace vesmer::framework {

const char* LogLevelToStr(TLogLevel level) {
  switch (level) {
    case llDebug: return "DEBUG";
    case llInfo: return "INFO ";
    case llWarn: return "WARN ";
    case llError: return "ERROR";
  }
  return "?????";
}

std::string LogTimestamp() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  // The date and time up to the second change once a second: each thread
  // keeps the last ones it wrote rather than convert the time every line.
  thread_local time_t second = -1;
  thread_local char prefix[64];
  if (tv.tv_sec != second) {
    struct tm lt {};
    ::localtime_r(&tv.tv_sec, &lt);
    std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.", lt.tm_year + 1900, lt.tm_mon + 1,
                  lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    second = tv.tv_sec;
  }
  const int ms = static_cast<int>(tv.tv_usec / 1000);
  std::string out(prefix);
  out.push_back(static_cast<char>('0' + ms / 100));
  out.push_back(static_cast<char>('0' + ms / 10 % 10));
  out.push_back(static_cast<char>('0' + ms % 10));
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence that starts at text[at] (no
// overlong form, no surrogate, nothing past U+10FFFF); 0 when none does.
size_t Utf8SequenceAt(std::string_view text, size_t at) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

// Appends a message as one line of the log (see logger.h): the bytes that
// could break the line, or that are not text, as escapes, and backslashes
// doubled, so that every escape in the log is the logger's own. At most
// `limit` bytes are appended, never part of a character or of an escape;
// returns how many bytes of `text` they show.
size_t AppendEscaped(std::string& out, std::string_view text, size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t start = out.size();
  size_t plain = 0;  // start of the run of bytes that pass unchanged
  size_t at = 0;
  // Whether `more` bytes still fit after what is appended and the run.
  auto fits = [&](size_t more) { return out.size() - start + (at - plain) + more <= limit; };
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (((c >= 0x20 && c < 0x7F) || c == '\t') && c != '\\') {
      if (!fits(1)) break;
      ++at;
      continue;
    }
    size_t length = 1;
    if (c >= 0x80) {
      length = Utf8SequenceAt(text, at);
      const auto second = length > 1 ? static_cast<unsigned char>(text[at + 1]) : 0;
      const bool breaks = (length == 2 && c == 0xC2 && second < 0xA0) ||  // U+0080 to U+009F
                          (length == 3 && c == 0xE2 && second == 0x80 &&
                           (text[at + 2] == '\xA8' || text[at + 2] == '\xA9'));  // U+2028, U+2029
      if (length > 0 && !breaks) {
        if (!fits(length)) break;
        at += length;
        continue;
      }
      if (length == 0) length = 1;
    }
    size_t shown = 0;
    for (size_t k = at; k < at + length; ++k) shown += text[k] == '\r' || text[k] == '\n' || text[k] == '\\' ? 2 : 4;
    if (!fits(shown)) break;
    out.append(text, plain, at - plain);
    for (size_t k = at; k < at + length; ++k) {
      const auto b = static_cast<unsigned char>(text[k]);
      if (b == '\r') {
        out.append("\\r");
      } else if (b == '\n') {
        out.append("\\n");
      } else if (b == '\\') {
        out.append("\\\\");
      } else {
        out.append("\\x");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
    }
    at += length;
    plain = at;
  }
  out.append(text, plain, at - plain);
  return at;
}

// Returns how many bytes were written; fewer than size means a failure (errno).
size_t WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Opens a log file for appending (an existing log is never emptied) and tells
// its size. -1 with errno set when it cannot be opened or is no regular file.
int OpenForAppend(const std::string& path, uint64_t& size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  struct stat st {};
  int error = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

}  // namespace

std::vector<std::string> LogFolderCandidates() {
  std::vector<std::string> folders;
  if (auto pd = platform::KnownFolder(platform::kProgramData)) folders.push_back(platform::JoinPath(*pd, "Vesmer/Logs"));
  folders.push_back(platform::JoinPath(platform::ExecutableDir(), "Logs"));
  if (auto la = platform::KnownFolder(platform::kLocalAppData)) folders.push_back(platform::JoinPath(*la, "Vesmer/Logs"));
  return folders;
}

TThreadSafeLogger::TThreadSafeLogger(const std::string& fileName)
    : TThreadSafeLogger(fileName, LogFolderCandidates()) {}

TThreadSafeLogger::TThreadSafeLogger(const std::string& fileName, const std::vector<std::string>& folders) {
  bool opened = false;
  if (!fileName.empty() && fileName.front() == '/') {
    // A full path is used as it stands.
    auto slash = fileName.rfind('/');
    opened = TryOpenLogFile(fileName.substr(0, slash + 1), fileName.substr(slash + 1));
  } else {
    for (const auto& folder : folders) {
      if (TryOpenLogFile(folder, fileName)) {
        opened = true;
        break;
      }
    }
  }
  FEnabled = opened;
  FConsole = platform::IsStdOutConsole();
  if (!opened) {
    std::fputs("Logger disabled: Cannot create log file in any of the attempted paths.\n", stdout);
    std::fflush(stdout);
  }
}

TThreadSafeLogger::~TThreadSafeLogger() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FFile >= 0) ::close(FFile);
  FFile = -1;
  FEnabled = false;
}

bool TThreadSafeLogger::TryOpenLogFile(const std::string& folder, const std::string& fileName) {
  if (fileName.empty()) return false;
  std::string path = platform::JoinPath(folder, fileName);
  // A name with sub-folders gets them made too.
  auto slash = path.rfind('/');
  if (slash != std::string::npos && !platform::MakeDirs(path.substr(0, slash == 0 ? 1 : slash))) return false;
  int fd = OpenForAppend(path, FSize);
  if (fd < 0) return false;
  FFile = fd;
  FPath = path;
  return true;
}

void TThreadSafeLogger::SetRotation(uint64_t maxBytes, int keep) {
  std::lock_guard<std::mutex> lock(FLock);
  FRotateBytes = maxBytes;
  FKeep = keep < 1 ? 1 : keep;
}

void TThreadSafeLogger::Rotate() {
  auto numbered = [this](int n) { return FPath + "." + std::to_string(n); };
  // Oldest first: name.<keep-1> replaces name.<keep>, ..., the file itself
  // becomes name.1. A missing one is a gap, not a failure.
  int error = 0;
  bool moved = false;
  for (int n = FKeep; n >= 1; --n) {
    moved = ::rename((n > 1 ? numbered(n - 1) : FPath).c_str(), numbered(n).c_str()) == 0 || errno == ENOENT;
    if (!moved) error = errno;
  }
  uint64_t size = 0;
  int fd = moved ? OpenForAppend(FPath, size) : -1;
  if (moved && fd < 0) error = errno;
  if (fd >= 0) {
    ::close(FFile);
    FFile = fd;
  }
  // Without a fresh file the old descriptor goes on (under its old or its new
  // name) and counting starts again, so the next attempt comes a full limit
  // later rather than on every line.
  FSize = size;
  if (error != 0 && !FRotateErrorReported) {
    FRotateErrorReported = true;
    std::fprintf(stderr, "Log rotation of \"%s\" failed: %s\n", FPath.c_str(), std::strerror(error));
  }
}

void TThreadSafeLogger::Log(TLogLevel level, std::string_view message) noexcept {
  if (!FEnabled) return;
  try {
    std::string line = LogTimestamp();
    line.append(" [").append(LogLevelToStr(level)).append("] ");
    // Escaped, the message takes at most kMaxMessageBytes; what did not fit
    // is counted in bytes of the message.
    const size_t shown = AppendEscaped(line, message, kMaxMessageBytes);
    if (shown < message.size())
      line.append("\u2026 (").append(std::to_string(message.size() - shown)).append(" more bytes)");
    std::lock_guard<std::mutex> lock(FLock);
    if (FFile < 0) return;
    line.append("\r\n");
    // A line longer than the limit still goes whole into an empty file.
    if (FSize > 0 && FSize + line.size() > FRotateBytes) Rotate();
    // One write per line on an O_APPEND descriptor: the line reaches the
    // operating system whole, with nothing buffered in the process.
    size_t written = WriteAll(FFile, line.data(), line.size());
    FSize += written;
    if (written < line.size() && !FWriteErrorReported) {
      FWriteErrorReported = true;
      std::fprintf(stderr, "Log write to \"%s\" failed: %s\n", FPath.c_str(), std::strerror(errno));
    }
    if (FConsole) {
      line.resize(line.size() - 2);
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  } catch (...) {
    // Out of memory while building the line: the line is lost, nothing else.
  }
}

std::string FormatTextV(const char* pattern, va_list args) {
  // Most texts fit a small buffer: formatted once.
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(small, sizeof small, pattern, copy);
  va_end(copy);
  if (size < 0) return pattern;
  if (static_cast<size_t>(size) < sizeof small) return std::string(small, static_cast<size_t>(size));
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), pattern, args);
  text.resize(static_cast<size_t>(size));
  return text;
}

std::string FormatText(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  std::string text = FormatTextV(pattern, args);
  va_end(args);
  return text;
}

void TThreadSafeLogger::LogFmt(TLogLevel level, const char* pattern, ...) noexcept {
  if (!FEnabled) return;
  va_list args;
  va_start(args, pattern);
  try {
    Log(level, FormatTextV(pattern, args));
  } catch (...) {
    // Out of memory while building the line: the line is lost, nothing else.
  }
  va_end(args);
}

TRepeatedLines::TRepeatedLines(std::chrono::milliseconds interval, size_t maxKeys, TThreadSafeLogger* log,
                               size_t maxLines, TNow now)
    : FInterval(interval),
      FMaxKeys(maxKeys),
      FMaxLines(std::max<size_t>(1, maxLines)),
      FLog(log),
      FNow(now ? std::move(now) : TNow([] { return TClock::now(); })) {}

TRepeatedLines::~TRepeatedLines() { Flush(true); }

TThreadSafeLogger& TRepeatedLines::Out() { return FLog != nullptr ? *FLog : Logger(); }

void TRepeatedLines::Write(TEntry& entry, const std::string& message, uint64_t leftOut, bool shared,
                           TClock::time_point now) {
  if (leftOut == 0) {
    Out().Log(entry.Level, message);
  } else {
    Out().Log(entry.Level, message + " (" + std::to_string(leftOut) + " more " +
                               (shared ? FKinds[entry.Kind].Others : std::string("since")) + ")");
  }
  entry.Written = now;
  entry.LeftOut = 0;
  entry.Last.clear();
  ++FWindowLines;
}

size_t TRepeatedLines::KindOf(std::string_view others) {
  for (size_t k = 0; k < FKinds.size(); ++k) {
    if (FKinds[k].Others == others) return k;
  }
  // Callers name their kinds with fixed texts; a bound all the same.
  constexpr size_t kMostKinds = 16;
  if (FKinds.size() >= kMostKinds) return FKinds.size() - 1;
  FKinds.push_back(TKind{std::string(others), {}});
  FKinds.back().Shared.Kind = FKinds.size() - 1;
  return FKinds.size() - 1;
}

void TRepeatedLines::Log(TLogLevel level, const std::string& message) noexcept {
  Log(level, message, kOtherAddresses);
}

void TRepeatedLines::Log(TLogLevel level, const std::string& message, std::string_view others) noexcept {
  try {
    std::lock_guard<std::mutex> lock(FLock);
    const auto now = FNow();
    // A new interval: quiet keys make room, and once this line is placed the
    // counts left out go out.
    const bool fresh = StartInterval(now);
    if (fresh) Forget(false, now);
    const size_t kind = KindOf(others);
    TEntry* entry = nullptr;
    bool shared = false;
    auto it = FEntries.find(message);
    if (it != FEntries.end()) {
      entry = &it->second;
    } else if (FEntries.size() < FMaxKeys) {
      entry = &FEntries[message];
      entry->Kind = kind;
    } else {
      entry = &FKinds[kind].Shared;
      shared = true;
    }
    entry->Level = level;
    if (now - entry->Written >= FInterval && FWindowLines < FMaxLines) {
      Write(*entry, message, entry->LeftOut, shared, now);
    } else {
      if (entry->LeftOut++ == 0) entry->Pending = now;
      // A key's own text is the key; a shared entry keeps the latest.
      if (shared) entry->Last = message;
    }
    if (fresh) WriteLeftOut(false, now);
  } catch (...) {
    // Out of memory: the line is lost, nothing else.
  }
}

bool TRepeatedLines::StartInterval(TClock::time_point now) {
  if (now - FWindow < FInterval) return false;
  FWindow = now;
  FWindowLines = 0;
  return true;
}

void TRepeatedLines::Forget(bool all, TClock::time_point now) {
  // Quiet for a whole interval: its next line is due at once anyway.
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    const TEntry& entry = it->second;
    it = entry.LeftOut == 0 && (all || now - entry.Written >= FInterval) ? FEntries.erase(it) : std::next(it);
  }
}

void TRepeatedLines::WriteLeftOut(bool all, TClock::time_point now) {
  auto due = [&](const TEntry& e) { return all || now - e.Written >= FInterval; };
  auto older = [](const TEntry* a, const TEntry* b) { return a->Pending < b->Pending; };
  // A count left out is written as the last line left out (which stands for
  // itself) with the others as its count.
  std::vector<TEntry*> keys;
  for (auto& [message, entry] : FEntries) {
    if (entry.LeftOut > 0 && due(entry)) {
      entry.Last = message;
      keys.push_back(&entry);
    }
  }
  std::sort(keys.begin(), keys.end(), older);
  size_t alone = keys.size();  // the oldest, on lines of their own
  if (!all) {
    const size_t room = FMaxLines > FWindowLines ? FMaxLines - FWindowLines : 0;
    // The shared lines that the keys past the first n join, with those due.
    auto sharedLines = [&](size_t n) {
      std::vector<bool> kinds(FKinds.size(), false);
      for (const TKind& k : FKinds) kinds[k.Shared.Kind] = k.Shared.LeftOut > 0 && due(k.Shared);
      for (size_t i = n; i < keys.size(); ++i) {
        const size_t kind = keys[i]->Kind;
        kinds[kind] = kinds[kind] || due(FKinds[kind].Shared);
      }
      return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), true));
    };
    while (alone > 0 && alone + sharedLines(alone) > room) --alone;
    for (size_t i = alone; i < keys.size(); ++i) {
      TEntry& key = *keys[i];
      TEntry& shared = FKinds[key.Kind].Shared;
      if (shared.LeftOut == 0 || key.Pending < shared.Pending) shared.Pending = key.Pending;
      shared.LeftOut += key.LeftOut;
      shared.Level = key.Level;
      if (shared.Last.empty()) shared.Last = key.Last;
      key.LeftOut = 0;
      key.Last.clear();
    }
  }
  for (size_t i = 0; i < alone; ++i) {
    const std::string message = std::move(keys[i]->Last);
    Write(*keys[i], message, keys[i]->LeftOut - 1, false, now);
  }
  std::vector<TEntry*> shared;
  for (TKind& k : FKinds) {
    if (k.Shared.LeftOut > 0 && due(k.Shared)) shared.push_back(&k.Shared);
  }
  std::sort(shared.begin(), shared.end(), older);
  for (TEntry* entry : shared) {
    if (!all && FWindowLines >= FMaxLines) break;
    const std::string message = entry->Last;  // cleared by the write
    Write(*entry, message, entry->LeftOut - 1, true, now);
  }
}

void TRepeatedLines::Sweep(bool all, TClock::time_point now) {
  StartInterval(now);
  WriteLeftOut(all, now);
  Forget(all, now);
  if (all) {
    FEntries.clear();
    FKinds.clear();
  }
}

void TRepeatedLines::Flush(bool all) noexcept {
  try {
    std::lock_guard<std::mutex> lock(FLock);
    Sweep(all, FNow());
  } catch (...) {
  }
}

size_t TRepeatedLines::Keys() {
  std::lock_guard<std::mutex> lock(FLock);
  return FEntries.size();
}

TRepeatedLines& RefusalLines() {
  static TRepeatedLines* lines = new TRepeatedLines();  // lives until the process ends
  return *lines;
}

namespace {
std::once_flag gLoggerOnce;
TThreadSafeLogger* gLogger = nullptr;  // lives until the process ends
}  // namespace

void InitLogger(const std::string& fileName) {
  std::call_once(gLoggerOnce, [&] { gLogger = new TThreadSafeLogger(fileName); });
}

TThreadSafeLogger& Logger() {
  if (gLogger != nullptr) return *gLogger;
  static TThreadSafeLogger* disabled = new TThreadSafeLogger();
  return *disabled;
}

}  // namespace vesmer::framework
