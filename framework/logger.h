#pragma once
// The one log file of a service. Every thread writes through the global
// logger, one line at a time: "yyyy-mm-dd hh:nn:ss.zzz [LEVEL] message".
// The file is rotated by size: name.1 ... name.5 hold the older lines.
//
// A message is one line whatever it holds, so no text that reaches a message
// (a client's request target, a device's data, a server's answer) can forge a
// line of its own: CR and LF are written as \r and \n, the other bytes below
// 32 (tab excepted) and 127 as \xNN, and so are bytes that are not UTF-8,
// the C1 control characters (U+0080 to U+009F) and the Unicode line and
// paragraph separators (U+2028, U+2029), byte by byte, and a backslash as
// \\, so that every escape in the log is the logger's own. Every other UTF-8
// character, Cyrillic included, is written as it is. Callers pass texts
// unchanged.

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesmer::framework {

enum TLogLevel { llDebug = 0, llInfo = 1, llWarn = 2, llError = 3 };

// The five-character level text: "DEBUG", "INFO ", "WARN ", "ERROR".
const char* LogLevelToStr(TLogLevel level);

// printf-style formatting into a string (the logger's LogFmt uses it); a
// pattern that cannot be formatted comes back as it stands.
std::string FormatText(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* pattern, va_list args);

// "yyyy-mm-dd hh:nn:ss.zzz" of the current local time.
std::string LogTimestamp();

// The folders a log file is looked for in, in order: $ProgramData/Vesmer/Logs,
// "Logs" beside the executable, $LOCALAPPDATA/Vesmer/Logs (unset variables skipped).
std::vector<std::string> LogFolderCandidates();

class TThreadSafeLogger {
 public:
  // Opens (appends to) the log file in the first folder that works:
  // $ProgramData/Vesmer/Logs, "Logs" beside the executable, then
  // $LOCALAPPDATA/Vesmer/Logs. A file name that is an absolute path is used as
  // it stands. When nothing works the logger stays disabled.
  explicit TThreadSafeLogger(const std::string& fileName);
  // Tries the given folders in order instead of the standard ones.
  TThreadSafeLogger(const std::string& fileName, const std::vector<std::string>& folders);
  // A disabled logger: writes nothing, opens nothing.
  TThreadSafeLogger() = default;
  virtual ~TThreadSafeLogger();
  TThreadSafeLogger(const TThreadSafeLogger&) = delete;
  TThreadSafeLogger& operator=(const TThreadSafeLogger&) = delete;

  // Writes one line, the message escaped as above; never throws. A failing
  // write is reported once on standard error and later lines are still
  // attempted. Escaped, a message takes at most kMaxMessageBytes of its line
  // (cut between characters and escapes); what did not fit ends it as
  // "\u2026 (N more bytes)", N counting bytes of the message: an outside text
  // (a server's error body, say) makes no line of megabytes.
  static constexpr size_t kMaxMessageBytes = 64 * 1024;
  void Log(TLogLevel level, std::string_view message) noexcept;
  // printf-style formatting, then Log. A "%s" text ends at its first NUL
  // byte: a text from outside that may hold one is joined into a message for
  // Log, which shows the NUL as \x00.
  void LogFmt(TLogLevel level, const char* pattern, ...) noexcept __attribute__((format(printf, 3, 4)));

  // Rotation by size: a line that would take the file past maxBytes first
  // moves the file to name.1 (name.1 to name.2 and so on, name.<keep> falls
  // off) and starts a fresh file under the name. keep is at least 1. A failed
  // rotation is reported once on standard error; logging goes on in whatever
  // file is still open and the next attempt comes after another maxBytes.
  static constexpr uint64_t kDefaultRotateBytes = 100ull * 1024 * 1024;
  static constexpr int kDefaultKeep = 5;
  void SetRotation(uint64_t maxBytes, int keep = kDefaultKeep);

  bool Enabled() const { return FEnabled; }
  // Full path of the open log file, empty while disabled.
  const std::string& FilePath() const { return FPath; }

 private:
  bool TryOpenLogFile(const std::string& folder, const std::string& fileName);
  // Called under FLock when the next line does not fit any more.
  void Rotate();

  std::mutex FLock;
  int FFile = -1;
  bool FEnabled = false;
  bool FConsole = false;  // lines are echoed to standard output, a terminal
  bool FWriteErrorReported = false;
  bool FRotateErrorReported = false;
  // Bytes counted toward the limit: the size of the open file (from fstat at
  // open) plus the lines written since; a failed rotation starts it again.
  uint64_t FSize = 0;
  uint64_t FRotateBytes = kDefaultRotateBytes;
  int FKeep = kDefaultKeep;
  std::string FPath;
};

// Lines that repeat under one key, such as a refused client's address or the
// cause of a refusal, so that a flood of them cannot push the rest of the log
// out: the message is its own key. The first line of a key is written at
// once; later ones at most once per interval, with the number of those left
// out since the key's previous line appended as " (N more since)", so that
// each written line stands for itself and the N left out before it. The
// count of a burst's end is written by the next line of its key or by Flush,
// which the owner calls about once per interval and at its stop (each API
// thread does so every second for its own and for RefusalLines(), and the
// service's worker once more when every part has stopped); the destructor
// flushes what is left.
//
// All keys together write at most maxLines lines per interval (a stop's
// Flush(true) aside, which writes every count left). At most maxKeys keys are
// held; past them, and past the lines of an interval, keys of one kind share
// an entry, named by the caller ("from other addresses" unless it says
// otherwise): its line is a message it stands for, with " (N more from other
// addresses)" counting the others. Once an interval is over, the oldest
// counts left out get lines of their own and the rest join their kind's
// shared line. So a flood from any number of addresses writes a few lines a
// second, holds a bounded table, and has every line counted in the log
// within about an interval.
class TRepeatedLines {
 public:
  static constexpr size_t kDefaultMaxKeys = 128;
  static constexpr size_t kDefaultMaxLines = 4;
  // What a shared entry counts unless the caller names it: the repeated
  // refusals that come by the thousand are those of client addresses.
  static constexpr const char* kOtherAddresses = "from other addresses";
  static constexpr const char* kOtherCauses = "with other causes";
  // The clock the intervals are measured by: the steady clock unless given
  // (tests step one of their own).
  using TNow = std::function<std::chrono::steady_clock::time_point()>;
  explicit TRepeatedLines(std::chrono::milliseconds interval = std::chrono::seconds(1),
                          size_t maxKeys = kDefaultMaxKeys, TThreadSafeLogger* log = nullptr,
                          size_t maxLines = kDefaultMaxLines, TNow now = {});
  ~TRepeatedLines();
  TRepeatedLines(const TRepeatedLines&) = delete;
  TRepeatedLines& operator=(const TRepeatedLines&) = delete;

  // Writes the message as a line at that level, or counts it. `others` names
  // the kind of key, as its shared line counts them: " (N more <others>)".
  void Log(TLogLevel level, const std::string& message) noexcept;
  void Log(TLogLevel level, const std::string& message, std::string_view others) noexcept;
  // Writes the counts left out whose interval has passed (within the lines
  // of the interval) and forgets the keys that were quiet for a whole
  // interval; with `all`, writes every count now and forgets every key (a
  // stop).
  void Flush(bool all = false) noexcept;
  // Keys held (the shared entries not counted).
  size_t Keys();

 private:
  using TClock = std::chrono::steady_clock;
  struct TEntry {
    TLogLevel Level = llInfo;
    size_t Kind = 0;               // its kind's place in FKinds
    TClock::time_point Written{};  // of its last line; none yet: the epoch
    TClock::time_point Pending{};  // of the first line left out since
    uint64_t LeftOut = 0;          // lines counted since
    std::string Last;              // a shared entry's message to write (a key's is the key)
  };
  struct TKind {
    std::string Others;  // " (N more <Others>)"
    TEntry Shared;
  };
  // Writes `message` as a line standing for itself and `leftOut` more (of
  // its kind, for a shared entry), and starts the entry's next interval.
  void Write(TEntry& entry, const std::string& message, uint64_t leftOut, bool shared, TClock::time_point now);
  // Flush's work, under FLock: WriteLeftOut, then Forget.
  void Sweep(bool all, TClock::time_point now);
  // Begins the next interval of lines once the current one has passed;
  // true when it did.
  bool StartInterval(TClock::time_point now);
  // Drops the keys that were quiet for a whole interval (all quiet keys).
  void Forget(bool all, TClock::time_point now);
  // Writes the counts left out whose interval has passed: the oldest keys on
  // lines of their own, the rest on their kind's shared line, within the
  // lines of the interval (every count, each key on its own, at a stop).
  void WriteLeftOut(bool all, TClock::time_point now);
  size_t KindOf(std::string_view others);
  TThreadSafeLogger& Out();

  const std::chrono::milliseconds FInterval;
  const size_t FMaxKeys;
  const size_t FMaxLines;
  TThreadSafeLogger* const FLog;  // nullptr: the global Logger()
  const TNow FNow;
  std::mutex FLock;
  std::unordered_map<std::string, TEntry> FEntries;
  std::vector<TKind> FKinds;    // a handful: each caller names its own
  TClock::time_point FWindow{};  // start of the interval whose lines are counted
  size_t FWindowLines = 0;
};

// The process-wide repeated lines of refusals that are logged away from a
// request's own road (a device's turn refused, say).
TRepeatedLines& RefusalLines();

// Creates the global logger once; later calls change nothing.
void InitLogger(const std::string& fileName);
// The global logger. Before InitLogger it is a disabled logger that writes
// nothing, so early or test code may log safely.
TThreadSafeLogger& Logger();

}  // namespace vesmer::framework
