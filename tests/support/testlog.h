#pragma once
// For tests that read what the code under test logs: the process's one log
// file, in a fresh folder. A test sees the lines written since it began, so
// it reads the same whether it runs in a process of its own (as under ctest)
// or after others in one process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "framework/logger.h"
#include "tests/support/tempdir.h"

namespace vesmer::test {

namespace detail {

// Where the running test's lines begin: the log file and its size then.
struct TLogMark {
  std::string Path;
  size_t Offset = 0;
};
inline TLogMark& LogMark() {
  static TLogMark mark;
  return mark;
}

class TLogMarkListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& /*test*/) override {
    TLogMark& mark = LogMark();
    mark.Path = framework::Logger().FilePath();
    std::error_code error;
    const auto size = std::filesystem::file_size(mark.Path, error);
    mark.Offset = error ? 0 : static_cast<size_t>(size);
  }
};

}  // namespace detail

class TestLogEnvironment : public testing::Environment {
 public:
  explicit TestLogEnvironment(std::string fileName) : FFileName(std::move(fileName)) {}
  void SetUp() override {
    FDir = std::make_unique<TempDir>();
    framework::InitLogger(*FDir / FFileName);
  }

 private:
  std::string FFileName;
  std::unique_ptr<TempDir> FDir;
};

// Opens the log for the whole test program; at namespace scope:
//   [[maybe_unused]] auto* gLog = test::UseTestLog("name.log");
inline testing::Environment* UseTestLog(const std::string& fileName) {
  testing::UnitTest::GetInstance()->listeners().Append(new detail::TLogMarkListener);
  return testing::AddGlobalTestEnvironment(new TestLogEnvironment(fileName));
}

// The log as written since the running test began (all of it when the log
// file is not the one open then, or was rotated since).
inline std::string TestLogText() {
  const std::string& path = framework::Logger().FilePath();
  std::string text = ReadFile(path);
  const detail::TLogMark& mark = detail::LogMark();
  if (path == mark.Path && mark.Offset <= text.size()) text.erase(0, mark.Offset);
  return text;
}

// Whether the log holds the text, and how often.
inline bool Logged(const std::string& text) { return TestLogText().find(text) != std::string::npos; }
inline size_t CountLogged(const std::string& text) {
  const std::string log = TestLogText();
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The lines of a log text that hold `part`, and how many events they stand
// for: a line of repeated lines stands for itself and the N of its
// " (N more since)", or of a shared line's " (N more from other addresses)"
// and the like.
struct TRepeatedCount {
  size_t Lines = 0;
  uint64_t Events = 0;
  uint64_t MostLeftOut = 0;
};
inline TRepeatedCount CountRepeated(const std::string& log, const std::string& part) {
  TRepeatedCount counted;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(part) == std::string::npos) continue;
    uint64_t leftOut = 0;
    const auto open = line.rfind(" (");
    if (open != std::string::npos && !line.empty() && line.back() == ')') {
      const std::string tail = line.substr(open + 2);
      const auto digits = tail.find_first_not_of("0123456789");
      if (digits > 0 && digits != std::string::npos && tail.compare(digits, 6, " more ") == 0)
        leftOut = std::stoull(tail.substr(0, digits));
    }
    ++counted.Lines;
    counted.Events += 1 + leftOut;
    counted.MostLeftOut = std::max(counted.MostLeftOut, leftOut);
  }
  return counted;
}

}  // namespace vesmer::test
