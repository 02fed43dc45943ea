#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pty.h>
#include <poll.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/logger.h"
#include "platform/folders.h"
#include "tests/support/tempdir.h"

namespace vesmer::framework {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
  return count;
}

// Runs body in a child process. Gives its exit code (-1 when it did not exit
// normally) and what it wrote to standard error.
std::pair<int, std::string> RunInChild(const std::function<int()>& body) {
  int err[2];
  if (::pipe(err) != 0) return {-1, "pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err[0]);
    ::dup2(err[1], STDERR_FILENO);
    ::_exit(body());
  }
  ::close(err[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, text};
  return {WEXITSTATUS(status), text};
}

// Rotation tests log "t<thread> n<number> x..." lines of varying length.
void LogNumbered(TThreadSafeLogger& log, int thread, int number) {
  log.LogFmt(llInfo, "t%d n%d %s", thread, number, std::string(static_cast<size_t>(number % 40), 'x').c_str());
}

struct TNumberedLine {
  int Thread;
  int Number;
};

// The numbered lines of one log file, which must hold whole lines only and be
// no larger than limit.
std::vector<TNumberedLine> ParseNumbered(const std::string& text, uint64_t limit) {
  EXPECT_LE(text.size(), limit);
  EXPECT_TRUE(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) << text;
  static const std::regex shape(R"(^\S+ \S+ \[INFO \] t(\d+) n(\d+) x*$)");
  std::vector<TNumberedLine> out;
  for (const auto& line : Lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, shape)) {
      out.push_back({std::stoi(m[1]), std::stoi(m[2])});
    } else {
      ADD_FAILURE() << "not a whole line: " << line;
    }
  }
  return out;
}

// The numbered lines of path.<keep> ... path.1 and path, oldest first, with
// files that do not exist skipped. Each thread's numbers must run on without a
// gap; a thread's first kept line may be any number.
std::vector<TNumberedLine> KeptInOrder(const std::string& path, int keep, uint64_t limit) {
  std::vector<TNumberedLine> all;
  for (int n = keep; n >= 0; --n) {
    std::string name = n > 0 ? path + "." + std::to_string(n) : path;
    if (!std::filesystem::is_regular_file(name)) continue;
    for (const auto& line : ParseNumbered(test::ReadFile(name), limit)) all.push_back(line);
  }
  std::vector<int> last(64, -1);
  for (const auto& line : all) {
    int& previous = last.at(static_cast<size_t>(line.Thread));
    if (previous >= 0) {
      EXPECT_EQ(line.Number, previous + 1) << "thread " << line.Thread;
    }
    previous = line.Number;
  }
  return all;
}

TEST(Logger, LineFormatAndLevelTexts) {
  test::TempDir tmp;
  TThreadSafeLogger log("x.log", {tmp.Path()});
  ASSERT_TRUE(log.Enabled());
  log.Log(llDebug, "d");
  log.Log(llInfo, "i");
  log.Log(llWarn, "100% sure");
  log.Log(llError, "e");
  log.LogFmt(llInfo, "port %d of %s, 5%%", 7003, "vesrest");
  std::string text = test::ReadFile(tmp / "x.log");
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 5u);
  std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(.{5})\] (.*)$)");
  const char* levels[] = {"DEBUG", "INFO ", "WARN ", "ERROR", "INFO "};
  const char* messages[] = {"d", "i", "100% sure", "e", "port 7003 of vesrest, 5%"};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(m[1], levels[i]);
    EXPECT_EQ(m[2], messages[i]);
  }
}

// The message part of the one line a logger wrote for `message`.
std::string LoggedAs(const std::string& message) {
  test::TempDir dir;
  TThreadSafeLogger log("one.log", {dir.Path()});
  log.Log(llInfo, message);
  const std::string text = test::ReadFile(log.FilePath());
  auto lines = Lines(text);
  EXPECT_EQ(lines.size(), 1u) << text;
  EXPECT_TRUE(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
  const std::string prefix = "[INFO ] ";
  if (lines.size() != 1 || lines[0].compare(24, prefix.size(), prefix) != 0) return "(no line)";
  return lines[0].substr(24 + prefix.size());
}

// UTF-8 of one code point.
std::string Utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string HexEscapes(const std::string& bytes) {
  std::string out;
  char buf[8];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "\\x%02X", b);
    out += buf;
  }
  return out;
}

TEST(Logger, OutsideTextIsEscapedToOneLine) {
  struct TCase {
    std::string In;
    std::string Out;
  };
  const TCase cases[] = {
      {"plain text, UTF-8: \xD0\x96\xD1\x96 stays", "plain text, UTF-8: \xD0\x96\xD1\x96 stays"},
      {"Склад №5 — ✓ 😀", "Склад №5 — ✓ 😀"},
      {"not UTF-8: \x80\xFF", "not UTF-8: \\x80\\xFF"},
      {"tab\tstays", "tab\tstays"},
      {"a\r\nb", "a\\r\\nb"},
      {"\n", "\\n"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x01\x1b[31m\x1f\x7f", "\\x01\\x1B[31m\\x1F\\x7F"},
      // A backslash is doubled: every escape in the log is the logger's.
      {"back\\slash \\n \\x41 \\\\", "back\\\\slash \\\\n \\\\x41 \\\\\\\\"},
      {"", ""},
      // Line breaks of Unicode and the C1 controls, NEL and CSI among them.
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\xC2\x9B" "2J", "a\\xC2\\x85b\\xE2\\x80\\xA8c\\xE2\\x80\\xA9d\\xC2\\x9B2J"},
      {"\xC2\xA0 and \xE2\x80\xA7 and \xE2\x80\xAA stay", "\xC2\xA0 and \xE2\x80\xA7 and \xE2\x80\xAA stay"},
      // Forms that are not UTF-8: overlong (CR, LF and '/'), surrogates,
      // past U+10FFFF, cut short, a stray continuation byte.
      {"\xC0\x8D\xC0\x8A\xE0\x80\xAF", "\\xC0\\x8D\\xC0\\x8A\\xE0\\x80\\xAF"},
      {"\xED\xA0\x80\xED\xBF\xBF", "\\xED\\xA0\\x80\\xED\\xBF\\xBF"},
      {"\xF4\x90\x80\x80\xF5\x80\x80\x80", "\\xF4\\x90\\x80\\x80\\xF5\\x80\\x80\\x80"},
      {"\xD0 \xE2\x80 \xF0\x9F\x98", "\\xD0 \\xE2\\x80 \\xF0\\x9F\\x98"},
      {"\xE2\x80\r\n", "\\xE2\\x80\\r\\n"},
      {"\x80" "a", "\\x80a"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedAs(c.In), c.Out) << c.In;

  // Through the logger a forged line stays inside the real one.
  test::TempDir dir;
  TThreadSafeLogger log("escape.log", {dir.Path()});
  log.LogFmt(llWarn, "Client text: %s", "x\r\n2026-01-01 00:00:00.000 [ERROR] forged");
  log.Log(llError, "x\n2026-01-01 00:00:00.000 [ERROR] forged too\r");
  auto lines = Lines(test::ReadFile(log.FilePath()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), "[WARN ] Client text: x\\r\\n2026-01-01 00:00:00.000 [ERROR] forged");
  EXPECT_EQ(lines[1].substr(24), "[ERROR] x\\n2026-01-01 00:00:00.000 [ERROR] forged too\\r");
}

TEST(Logger, EveryByteValue) {
  // Each byte alone between two letters: only printable ASCII and tab are
  // written as they are; a byte from 0x80 up is no UTF-8 on its own.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    std::string expected;
    if (b == '\r') {
      expected = "\\r";
    } else if (b == '\n') {
      expected = "\\n";
    } else if (b == '\\') {
      expected = "\\\\";
    } else if ((b >= 0x20 && b < 0x7F) || b == '\t') {
      expected = std::string(1, c);
    } else {
      expected = HexEscapes(std::string(1, c));
    }
    EXPECT_EQ(LoggedAs(std::string("a") + c + "z"), "a" + expected + "z") << "byte " << b;
  }
  // Every byte after every lead byte, as the second byte of a sequence (a
  // message per lead byte, each well within a line).
  for (int lead = 0xC0; lead < 0x100; ++lead) {
    std::string pairs, expectedPairs;
    for (int next = 0; next < 0x100; ++next) {
      const std::string two{static_cast<char>(lead), static_cast<char>(next)};
      const bool letter = lead >= 0xC2 && lead <= 0xDF && next >= 0x80 && next <= 0xBF;
      const bool control = lead == 0xC2 && next < 0xA0;
      std::string second = std::string(1, static_cast<char>(next));
      if (next == '\r') second = "\\r";
      if (next == '\n') second = "\\n";
      if (next == '\\') second = "\\\\";
      if ((next < 0x20 && next != '\t' && next != '\r' && next != '\n') || next >= 0x7F) second = HexEscapes(second);
      pairs += two + " ";
      expectedPairs += (letter && !control ? two : letter ? HexEscapes(two) : HexEscapes(two.substr(0, 1)) + second) + " ";
    }
    EXPECT_EQ(LoggedAs(pairs), expectedPairs) << "lead byte " << lead;
  }
}

TEST(Logger, EveryCodePointOfUnicode) {
  // Every code point but the surrogates, each followed by a blank, in lines
  // of 8192 code points: the line breaks and controls escaped byte by byte,
  // all the rest as it stands.
  test::TempDir dir;
  TThreadSafeLogger log("unicode.log", {dir.Path()});
  std::vector<std::string> expected;
  std::string message, shown;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) {
      const std::string bytes = Utf8(cp);
      message += bytes;
      if (cp == '\r') {
        shown += "\\r";
      } else if (cp == '\n') {
        shown += "\\n";
      } else if (cp == '\\') {
        shown += "\\\\";
      } else if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
        shown += HexEscapes(bytes);
      } else {
        shown += bytes;
      }
      message += ' ';
      shown += ' ';
    }
    if (cp % 8192 == 8191 && !message.empty()) {
      ASSERT_LE(message.size(), TThreadSafeLogger::kMaxMessageBytes);
      log.Log(llInfo, message);
      expected.push_back(shown);
      message.clear();
      shown.clear();
    }
  }
  const auto lines = Lines(test::ReadFile(log.FilePath()));
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].size() > 32 && lines[i].compare(24, 8, "[INFO ] ") == 0) << i;
    EXPECT_TRUE(lines[i].substr(32) == expected[i]) << "line " << i << " from U+" << std::hex << i * 8192;
    // No byte below 32 but tab in the file.
    for (unsigned char c : lines[i]) ASSERT_TRUE(c >= 0x20 || c == '\t') << static_cast<int>(c);
  }
}

// Reads a logged message back: the logger's escapes (\r, \n, \\, \xNN)
// give the bytes they stand for; any other backslash is no escape of the
// logger's. False when the text is no escaped message.
bool Unescape(const std::string& shown, std::string& out) {
  out.clear();
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out += shown[i];
      continue;
    }
    if (i + 1 >= shown.size()) return false;
    const char kind = shown[++i];
    if (kind == 'r') {
      out += '\r';
    } else if (kind == 'n') {
      out += '\n';
    } else if (kind == '\\') {
      out += '\\';
    } else if (kind == 'x' && i + 2 < shown.size() && std::isxdigit(static_cast<unsigned char>(shown[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(shown[i + 2]))) {
      out += static_cast<char>(std::stoi(shown.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// A logged message as its shown part and the count of its tail: "<shown>"
// or "<shown>\u2026 (N more bytes)".
std::pair<std::string, uint64_t> SplitTail(const std::string& logged) {
  static const std::string kOpen = "\u2026 (", kClose = " more bytes)";
  const auto open = logged.rfind(kOpen);
  if (open == std::string::npos || logged.size() < kClose.size() ||
      logged.compare(logged.size() - kClose.size(), kClose.size(), kClose) != 0)
    return {logged, 0};
  const std::string digits = logged.substr(open + kOpen.size(), logged.size() - kClose.size() - open - kOpen.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return {logged, 0};
  return {logged.substr(0, open), std::stoull(digits)};
}

TEST(Logger, AMessageOfMegabytesIsCut) {
  const size_t limit = TThreadSafeLogger::kMaxMessageBytes;
  EXPECT_EQ(LoggedAs(std::string(limit, 'x')), std::string(limit, 'x'));
  EXPECT_EQ(LoggedAs(std::string(limit + 1, 'x')), std::string(limit, 'x') + "\u2026 (1 more bytes)");
  // Escaped, a message takes at most the limit: control bytes four each.
  EXPECT_EQ(LoggedAs(std::string(64u << 20, '\x1b')), HexEscapes(std::string(limit / 4, '\x1b')) + "\u2026 (" +
                                                         std::to_string((64u << 20) - limit / 4) + " more bytes)");
  // Cut between characters: a two-byte letter across the limit goes whole.
  std::string cyrillic = std::string(limit - 1, 'a') + "\xD0\x96" + "tail";
  EXPECT_EQ(LoggedAs(cyrillic), std::string(limit - 1, 'a') + "\u2026 (6 more bytes)");
  // ...and between escapes: no escape is cut in two.
  std::string nearEnd = std::string(limit - 2, 'a') + "\x01" + "b";
  EXPECT_EQ(LoggedAs(nearEnd), std::string(limit - 2, 'a') + "\u2026 (2 more bytes)");
  EXPECT_EQ(LoggedAs(std::string(limit - 2, 'a') + "\\b"), std::string(limit - 2, 'a') + "\\\\" + "\u2026 (1 more bytes)");
  // Bytes that are no UTF-8 are escaped one by one, as many as fit.
  std::string stray = std::string(limit + 10, '\x80');
  EXPECT_EQ(LoggedAs(stray), HexEscapes(std::string(limit / 4, '\x80')) + "\u2026 (" +
                                 std::to_string(limit + 10 - limit / 4) + " more bytes)");
}

// 256 KiB of every control byte and of backslashes, as an outside text may
// hold them: the line shows at most 64 KiB of escapes and a tail, and what it
// shows reads back as the start of the message, byte for byte.
TEST(Logger, ControlBytesAndBackslashesReadBackAsTheyWere) {
  std::string controls;
  for (size_t i = 0; controls.size() < 256 * 1024; ++i) {
    const int b = static_cast<int>(i % 34);
    controls += b < 32 ? static_cast<char>(b) : b == 32 ? '\x7f' : '\\';
  }
  const std::string backslashes = "C:\\new\\table.csv \\n \\r\\n \\x0A \\\\ \\u2028 end\\";
  for (const std::string& message : {controls, backslashes, backslashes + controls}) {
    const std::string logged = LoggedAs(message);
    const auto [shown, more] = SplitTail(logged);
    EXPECT_LE(shown.size(), TThreadSafeLogger::kMaxMessageBytes);
    EXPECT_EQ(shown.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
    std::string back;
    ASSERT_TRUE(Unescape(shown, back)) << shown.substr(0, 200);
    ASSERT_LE(more, message.size());
    EXPECT_EQ(back.size() + more, message.size());
    EXPECT_TRUE(back == message.substr(0, back.size())) << "what the line shows is the message's start";
    if (message.size() > TThreadSafeLogger::kMaxMessageBytes) {
      EXPECT_GT(more, 0u);
      // It stops only where the next escape would not fit.
      EXPECT_GT(shown.size() + 4, TThreadSafeLogger::kMaxMessageBytes);
    }
  }
  EXPECT_EQ(LoggedAs(backslashes),
            "C:\\\\new\\\\table.csv \\\\n \\\\r\\\\n \\\\x0A \\\\\\\\ \\\\u2028 end\\\\");
}

// ---- repeated lines -------------------------------------------------------------------

// The lines of a log file with their message and the count each stands for:
// itself and the N of " (N more since)".
struct TCounted {
  std::string Message;  // without the count
  uint64_t Stands = 1;
};

std::vector<TCounted> CountedLines(const std::string& text) {
  static const std::regex shape(R"(^\S+ \S+ \[.{5}\] (.*?)(?: \((\d+) more (?:since|from other addresses|with other causes)\))?$)");
  std::vector<TCounted> out;
  for (const auto& line : Lines(text)) {
    std::smatch m;
    if (!std::regex_match(line, m, shape)) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    out.push_back({m[1], m[2].matched ? 1 + std::stoull(m[2]) : 1});
  }
  return out;
}

// How many lines of each message the log stands for.
std::map<std::string, uint64_t> Totals(const std::vector<TCounted>& lines) {
  std::map<std::string, uint64_t> totals;
  for (const auto& l : lines) totals[l.Message] += l.Stands;
  return totals;
}

TEST(RepeatedLines, TheFirstAtOnceThenOnceAnIntervalWithTheCount) {
  test::TempDir dir;
  TThreadSafeLogger log("rep.log", {dir.Path()});
  const auto interval = std::chrono::milliseconds(300);
  TRepeatedLines lines(interval, 8, &log);

  const auto start = std::chrono::steady_clock::now();
  lines.Log(llWarn, "IP 127.0.0.2 is not allowed");
  auto now = CountedLines(test::ReadFile(log.FilePath()));
  ASSERT_EQ(now.size(), 1u) << "the first is written at once";
  EXPECT_EQ(now[0].Message, "IP 127.0.0.2 is not allowed");
  EXPECT_EQ(now[0].Stands, 1u);

  // A burst: a few lines at most, whatever its size.
  constexpr int kBurst = 20000;
  for (int i = 1; i < kBurst; ++i) lines.Log(llWarn, "IP 127.0.0.2 is not allowed");
  lines.Log(llError, "Handler error: Database not available: The database is busy");
  const auto took = std::chrono::steady_clock::now() - start;
  now = CountedLines(test::ReadFile(log.FilePath()));
  const auto allowed = static_cast<size_t>(took / interval) + 1;
  EXPECT_LE(now.size(), allowed + 1);
  EXPECT_EQ(now.back().Message, "Handler error: Database not available: The database is busy")
      << "another key's first line is not held back";

  // The next line of the key, an interval later, carries the count.
  std::this_thread::sleep_for(interval + std::chrono::milliseconds(50));
  lines.Log(llWarn, "IP 127.0.0.2 is not allowed");
  const std::string text = test::ReadFile(log.FilePath());
  now = CountedLines(text);
  EXPECT_EQ(Totals(now)["IP 127.0.0.2 is not allowed"], static_cast<uint64_t>(kBurst + 1)) << text;
  EXPECT_NE(text.find("[WARN ] IP 127.0.0.2 is not allowed ("), std::string::npos) << text;
  EXPECT_EQ(now.back().Message, "IP 127.0.0.2 is not allowed");
  EXPECT_GT(now.back().Stands, 1u);
}

// A clock the test moves: TRepeatedLines measures its intervals by it, so
// what a test proves does not hang on how busy the machine is.
struct TStepClock {
  std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::now();
  TRepeatedLines::TNow Reader() {
    return [this] { return Now; };
  }
  void Step(std::chrono::milliseconds by) { Now += by; }
};

TEST(RepeatedLines, ABurstsLastCountIsFlushedAndQuietKeysGo) {
  test::TempDir dir;
  TThreadSafeLogger log("flush.log", {dir.Path()});
  const auto interval = std::chrono::milliseconds(200);
  TStepClock clock;
  TRepeatedLines lines(interval, 8, &log, TRepeatedLines::kDefaultMaxLines, clock.Reader());
  for (int i = 0; i < 5; ++i) lines.Log(llWarn, "IP 10.0.0.1 is not allowed");
  lines.Log(llWarn, "IP 10.0.0.2 is not allowed");
  EXPECT_EQ(lines.Keys(), 2u);
  clock.Step(interval - std::chrono::milliseconds(1));
  lines.Flush();  // within the interval: nothing yet
  EXPECT_EQ(CountedLines(test::ReadFile(log.FilePath())).size(), 2u);

  clock.Step(std::chrono::milliseconds(1));
  lines.Flush();
  auto now = CountedLines(test::ReadFile(log.FilePath()));
  ASSERT_EQ(now.size(), 3u);
  // The last one left out stands for itself and the three before it.
  EXPECT_EQ(now[2].Message, "IP 10.0.0.1 is not allowed");
  EXPECT_EQ(now[2].Stands, 4u);
  EXPECT_EQ(Totals(now)["IP 10.0.0.1 is not allowed"], 5u);
  // 10.0.0.2 was quiet a whole interval: forgotten. 10.0.0.1 just wrote.
  EXPECT_EQ(lines.Keys(), 1u);
  clock.Step(interval);
  lines.Flush();
  EXPECT_EQ(lines.Keys(), 0u);
  EXPECT_EQ(CountedLines(test::ReadFile(log.FilePath())).size(), 3u) << "nothing left to write";

  // A stop writes what is left at once; so does the end of the object.
  lines.Log(llWarn, "IP 10.0.0.3 is not allowed");
  lines.Log(llWarn, "IP 10.0.0.3 is not allowed");
  lines.Log(llWarn, "IP 10.0.0.3 is not allowed");
  lines.Flush(true);
  EXPECT_EQ(lines.Keys(), 0u);
  {
    TRepeatedLines ending(std::chrono::seconds(60), 8, &log);
    ending.Log(llWarn, "IP 10.0.0.4 is not allowed");
    ending.Log(llWarn, "IP 10.0.0.4 is not allowed");
  }
  const std::string text = test::ReadFile(log.FilePath());
  auto totals = Totals(CountedLines(text));
  EXPECT_EQ(totals["IP 10.0.0.3 is not allowed"], 3u) << text;
  EXPECT_EQ(totals["IP 10.0.0.4 is not allowed"], 2u) << text;
  EXPECT_NE(text.find("[WARN ] IP 10.0.0.3 is not allowed (1 more since)\r\n"), std::string::npos) << text;
}

TEST(RepeatedLines, ManyKeysHoldABoundedTableAndWriteBoundedLines) {
  test::TempDir dir;
  TThreadSafeLogger log("many.log", {dir.Path()});
  constexpr size_t kKeys = 16;
  TRepeatedLines lines(std::chrono::seconds(30), kKeys, &log);
  constexpr int kAddresses = 5000;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kAddresses; ++i) lines.Log(llWarn, "IP 10.1." + std::to_string(i) + " is not allowed");
  }
  EXPECT_EQ(lines.Keys(), kKeys);
  auto now = CountedLines(test::ReadFile(log.FilePath()));
  // The lines of one interval, whatever the number of keys.
  EXPECT_EQ(now.size(), TRepeatedLines::kDefaultMaxLines);
  lines.Flush(true);
  const std::string text = test::ReadFile(log.FilePath());
  now = CountedLines(text);
  // At the stop, every held key's count and the shared entry's.
  EXPECT_LE(now.size(), TRepeatedLines::kDefaultMaxLines + kKeys + 1);
  uint64_t total = 0;
  for (const auto& l : now) total += l.Stands;
  EXPECT_EQ(total, 3u * kAddresses) << "every line is counted once";
  // The shared entry says what its count stands for.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[WARN \] IP 10\.1\.\d+ is not allowed \(\d+ more from other addresses\)\r\n)")))
      << text;
}

// A flood from a thousand addresses for a minute (of the test's clock),
// mixed with the refusals of a hung resource: a few lines a second in all,
// each shared count named for its kind, every refusal counted once, and all
// of it in the log at the stop.
TEST(RepeatedLines, AThousandAddressesWriteAFewLinesASecond) {
  test::TempDir dir;
  TThreadSafeLogger log("thousand.log", {dir.Path()});
  TStepClock clock;
  TRepeatedLines lines(std::chrono::seconds(1), TRepeatedLines::kDefaultMaxKeys, &log,
                       TRepeatedLines::kDefaultMaxLines, clock.Reader());
  constexpr int kSeconds = 60, kAddresses = 1000, kCauses = 300;
  uint64_t events = 0;
  std::vector<size_t> linesAt;  // lines written by the end of each second
  for (int second = 0; second < kSeconds; ++second) {
    for (int step = 0; step < 10; ++step) {
      for (int a = 0; a < kAddresses; a += 10) {
        lines.Log(llWarn, "IP 10.2." + std::to_string((a + step + second) % kAddresses) + " is not allowed");
        ++events;
      }
      for (int c = step; c < kCauses; c += 10) {
        lines.Log(llError, "Handler error: Database not available: cause " + std::to_string(c),
                  TRepeatedLines::kOtherCauses);
        ++events;
      }
      clock.Step(std::chrono::milliseconds(100));
      if (step == 9) lines.Flush();
    }
    linesAt.push_back(CountedLines(test::ReadFile(log.FilePath())).size());
  }
  // Each second's lines, after the first: within the lines of an interval
  // (and one more where an interval's start falls inside the second).
  for (size_t s = 1; s < linesAt.size(); ++s)
    EXPECT_LE(linesAt[s] - linesAt[s - 1], 2 * TRepeatedLines::kDefaultMaxLines) << "second " << s;
  const std::string during = test::ReadFile(log.FilePath());
  EXPECT_LT(during.size(), static_cast<size_t>(kSeconds) * 1024) << "bytes a second, not kilobytes";
  // Within two intervals of the flood's end every refusal is in the log,
  // counted once, without a stop.
  for (int i = 0; i < 2; ++i) {
    clock.Step(std::chrono::seconds(1));
    lines.Flush();
  }
  const std::string text = test::ReadFile(log.FilePath());
  uint64_t total = 0;
  for (const auto& l : CountedLines(text)) total += l.Stands;
  EXPECT_EQ(total, events) << "every refusal counted once";
  EXPECT_LE(CountedLines(text).size() - CountedLines(during).size(), 2 * TRepeatedLines::kDefaultMaxLines);
  lines.Flush(true);
  EXPECT_EQ(test::ReadFile(log.FilePath()), text) << "nothing was left for the stop";
  EXPECT_NE(text.find(" more from other addresses)\r\n"), std::string::npos);
  EXPECT_NE(text.find(" more with other causes)\r\n"), std::string::npos);
  // A shared line stands for one kind: an address's count never names causes.
  EXPECT_FALSE(std::regex_search(text, std::regex(R"(IP [^\r]*more with other causes)")));
  EXPECT_FALSE(std::regex_search(text, std::regex(R"(Handler error[^\r]*more from other addresses)")));
}

TEST(RepeatedLines, ManyThreadsCountEveryLineOnce) {
  test::TempDir dir;
  TThreadSafeLogger log("mt.log", {dir.Path()});
  constexpr int kThreads = 8, kEach = 3000;
  {
    TRepeatedLines lines(std::chrono::milliseconds(20), 4, &log);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&lines, t] {
        for (int i = 0; i < kEach; ++i) {
          lines.Log(llWarn, "cause " + std::to_string((t + i) % 6));
          if (i % 500 == 0) lines.Flush();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  auto totals = Totals(CountedLines(test::ReadFile(log.FilePath())));
  uint64_t total = 0;
  for (const auto& [message, count] : totals) total += count;
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads) * kEach);
}

TEST(Logger, AppendsToAnExistingFile) {
  test::TempDir tmp;
  test::WriteFile(tmp / "keep.log", "earlier line\r\n");
  {
    TThreadSafeLogger log("keep.log", {tmp.Path()});
    log.Log(llInfo, "first run");
  }
  {
    TThreadSafeLogger log("keep.log", {tmp.Path()});
    log.Log(llInfo, "second run");
  }
  auto lines = Lines(test::ReadFile(tmp / "keep.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_NE(lines[1].find("first run"), std::string::npos);
  EXPECT_NE(lines[2].find("second run"), std::string::npos);
}

TEST(Logger, FallsBackThroughTheFolders) {
  test::TempDir tmp;
  test::WriteFile(tmp / "notadir", "x");
  // The first two candidates cannot be folders (a file stands in the way).
  TThreadSafeLogger log("svc.log", {tmp / "notadir/Vesmer/Logs", tmp / "notadir/Logs", tmp / "local/Vesmer/Logs"});
  ASSERT_TRUE(log.Enabled());
  EXPECT_EQ(log.FilePath(), tmp / "local/Vesmer/Logs/svc.log");
  log.Log(llInfo, "here");
  EXPECT_NE(test::ReadFile(tmp / "local/Vesmer/Logs/svc.log").find("here"), std::string::npos);
}

TEST(Logger, DisabledWhenNoFolderWorksAndThenSilent) {
  test::TempDir tmp;
  test::WriteFile(tmp / "f", "x");
  testing::internal::CaptureStdout();
  TThreadSafeLogger log("svc.log", {tmp / "f/a", tmp / "f/b"});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(log.Enabled());
  EXPECT_EQ(out, "Logger disabled: Cannot create log file in any of the attempted paths.\n");
  log.Log(llError, "nothing");  // must not crash or write
  EXPECT_EQ(log.FilePath(), "");
}

TEST(Logger, CandidateFoldersFollowTheEnvironment) {
  test::EnvGuard env;
  env.Set("ProgramData", "/srv/pd");
  env.Set("LOCALAPPDATA", "/home/u/local");
  auto folders = LogFolderCandidates();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], "/srv/pd/Vesmer/Logs");
  EXPECT_EQ(folders[1], platform::ExecutableDir() + "Logs");
  EXPECT_EQ(folders[2], "/home/u/local/Vesmer/Logs");
  env.Set("ProgramData", std::nullopt);
  env.Set("LOCALAPPDATA", "");
  folders = LogFolderCandidates();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], platform::ExecutableDir() + "Logs");
}

TEST(Logger, FullPathAndSubfolderNames) {
  test::TempDir tmp;
  {
    TThreadSafeLogger log(tmp / "abs/dir/a.log", {tmp / "unused"});
    ASSERT_TRUE(log.Enabled());
    EXPECT_EQ(log.FilePath(), tmp / "abs/dir/a.log");
  }
  {
    TThreadSafeLogger log("sub/b.log", {tmp / "base"});
    ASSERT_TRUE(log.Enabled());
    EXPECT_EQ(log.FilePath(), tmp / "base/sub/b.log");
  }
}

TEST(Logger, ManyThreadsNeverInterleave) {
  test::TempDir tmp;
  TThreadSafeLogger log("mt.log", {tmp.Path()});
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      std::string pad(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.LogFmt(llInfo, "t%d n%d %s", t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(test::ReadFile(tmp / "mt.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex shape(R"(^\S+ \S+ \[INFO \] t(\d) n(\d+) ([a-z])\3{199}$)");
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str()[0], 'a' + t);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines stay in its order
  }
}

TEST(Logger, WriteFailureIsReportedOnceAndLoggingGoesOn) {
  test::TempDir tmp;
  auto [code, errText] = RunInChild([&tmp] {
    std::signal(SIGXFSZ, SIG_IGN);
    TThreadSafeLogger log("full.log", {tmp.Path()});
    struct rlimit lim {300, 300};
    ::setrlimit(RLIMIT_FSIZE, &lim);  // the "disk" fills after a few lines
    for (int i = 0; i < 50; ++i) log.LogFmt(llInfo, "line %d with some text to fill the file", i);
    return log.Enabled() ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Occurrences(errText, "Log write to"), 1u) << errText;
  EXPECT_LE(test::ReadFile(tmp / "full.log").size(), 300u);
}

TEST(Logger, RotationKeepsFiveFilesOfWholeLinesInOrder) {
  test::TempDir tmp;
  constexpr uint64_t kLimit = 1024;
  constexpr int kCount = 400;  // about 24 KB: far more than six files' worth
  const std::string path = tmp / "rot.log";
  TThreadSafeLogger log("rot.log", {tmp.Path()});
  log.SetRotation(kLimit);
  for (int i = 0; i < kCount; ++i) LogNumbered(log, 0, i);

  for (int n = 1; n <= 5; ++n) EXPECT_TRUE(std::filesystem::is_regular_file(path + "." + std::to_string(n))) << n;
  EXPECT_FALSE(std::filesystem::exists(path + ".6"));
  auto kept = KeptInOrder(path, 5, kLimit);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().Number, kCount - 1);  // the newest line is in the file itself
  EXPECT_GT(kept.front().Number, 0);          // the oldest lines are gone
  // Each older file was rotated only when the next line no longer fitted.
  for (int n = 5; n >= 1; --n) {
    std::string older = test::ReadFile(path + "." + std::to_string(n));
    std::string newer = test::ReadFile(n > 1 ? path + "." + std::to_string(n - 1) : path);
    EXPECT_GT(older.size() + newer.find("\r\n") + 2, kLimit) << n;
  }
}

TEST(Logger, RotationUnderManyThreadsLosesAndSplitsNoLine) {
  test::TempDir tmp;
  constexpr uint64_t kLimit = 4096;
  constexpr int kThreads = 8, kLines = 300;
  const std::string path = tmp / "mtrot.log";
  TThreadSafeLogger log("mtrot.log", {tmp.Path()});
  log.SetRotation(kLimit);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) LogNumbered(log, t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(std::filesystem::is_regular_file(path + ".5"));
  EXPECT_FALSE(std::filesystem::exists(path + ".6"));
  auto kept = KeptInOrder(path, 5, kLimit);
  // Five full files (each over 4096 - 82 bytes, lines of at most 82 bytes).
  EXPECT_GE(kept.size(), 5u * 49);
}

TEST(Logger, FailedRenameKeepsLoggingIntoTheFile) {
  test::TempDir tmp;
  constexpr uint64_t kLimit = 1024;
  const std::string path = tmp / "busy.log";
  // Non-empty folders in the way: no file can be renamed over them.
  for (int n = 1; n <= 5; ++n) {
    std::filesystem::create_directory(path + "." + std::to_string(n));
    test::WriteFile(path + "." + std::to_string(n) + "/x", "x");
  }
  TThreadSafeLogger log("busy.log", {tmp.Path()});
  log.SetRotation(kLimit);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 60; ++i) EXPECT_NO_THROW(LogNumbered(log, 0, i));
  std::string errText = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Occurrences(errText, "Log rotation of \"" + path + "\" failed"), 1u) << errText;
  auto lines = ParseNumbered(test::ReadFile(path), UINT64_MAX);
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_EQ(lines.back().Number, 59);

  // With the way clear, rotation picks up again and no line is lost.
  for (int n = 1; n <= 5; ++n) std::filesystem::remove_all(path + "." + std::to_string(n));
  for (int i = 60; i < 100; ++i) LogNumbered(log, 0, i);
  EXPECT_TRUE(std::filesystem::is_regular_file(path + ".1"));
  auto kept = KeptInOrder(path, 5, UINT64_MAX);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front().Number, 0);
}

TEST(Logger, FailedReopenKeepsWritingToTheOldDescriptor) {
  test::TempDir tmp;
  const std::string path = tmp / "nofd.log";
  auto [code, errText] = RunInChild([&tmp] {
    TThreadSafeLogger log("nofd.log", {tmp.Path()});
    log.SetRotation(1024);
    LogNumbered(log, 0, 0);
    // No descriptor above the ones open now: the fresh file cannot be opened.
    int lowest = ::open("/dev/null", O_RDONLY);
    ::close(lowest);
    struct rlimit lim {static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
    for (int i = 1; i < 30; ++i) LogNumbered(log, 0, i);  // 1655 bytes: one rotation
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Occurrences(errText, "Log rotation of"), 1u) << errText;
  EXPECT_FALSE(std::filesystem::exists(path));
  auto kept = KeptInOrder(path, 5, UINT64_MAX);
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_EQ(kept.front().Number, 0);
}

TEST(Logger, NearlyFullFileRotatesOnTheFirstLineThatCrosses) {
  test::TempDir tmp;
  const std::string path = tmp / "near.log";
  std::string earlier;
  while (earlier.size() < 900) earlier += "earlier line\r\n";
  test::WriteFile(path, earlier);
  TThreadSafeLogger log("near.log", {tmp.Path()});
  log.SetRotation(1024);
  log.Log(llInfo, "fits");  // 38 bytes: still within the limit
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  log.Log(llInfo, std::string(60, 'y'));  // 94 bytes: past it
  std::string rotated = test::ReadFile(path + ".1");
  EXPECT_EQ(rotated.substr(0, earlier.size()), earlier);
  auto rotatedLines = Lines(rotated.substr(earlier.size()));
  ASSERT_EQ(rotatedLines.size(), 1u);
  EXPECT_NE(rotatedLines[0].find("[INFO ] fits"), std::string::npos);
  auto current = Lines(test::ReadFile(path));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_NE(current[0].find(std::string(60, 'y')), std::string::npos);
}

TEST(Logger, EchoesToATerminalButNotToAPipe) {
  test::TempDir tmp;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TThreadSafeLogger log("tty.log", {tmp.Path()});
    log.Log(llWarn, "seen on the console");
    log.Log(llWarn, "cleared\x1b[2J\r\n2026-01-01 00:00:00.000 [ERROR] forged\x07");
    ::_exit(0);
  }
  std::string screen;
  char buf[1024];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(screen.find("[WARN ] seen on the console"), std::string::npos) << screen;
  EXPECT_NE(test::ReadFile(tmp / "tty.log").find("[WARN ] seen on the console\r\n"), std::string::npos);
  // The console gets the same escaped line as the file: no escape sequence,
  // no line of its own.
  const std::string escaped = "[WARN ] cleared\\x1B[2J\\r\\n2026-01-01 00:00:00.000 [ERROR] forged\\x07";
  EXPECT_NE(screen.find(escaped), std::string::npos) << screen;
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  EXPECT_EQ(screen.find('\x07'), std::string::npos) << screen;
  EXPECT_NE(test::ReadFile(tmp / "tty.log").find(escaped + "\r\n"), std::string::npos);

  // Standard output of the test itself is not a terminal under ctest.
  if (!platform::IsStdOutConsole()) {
    testing::internal::CaptureStdout();
    TThreadSafeLogger log("pipe.log", {tmp.Path()});
    log.Log(llInfo, "file only");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

}  // namespace
}  // namespace vesmer::framework
