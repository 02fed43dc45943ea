#pragma once
// For tests that read what the code under test logs: the process's one log
// file, in a fresh folder (under ctest each test runs in a process of its own,
// so the log holds that test's lines alone).

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "framework/logger.h"
#include "tests/support/tempdir.h"

namespace vesmer::test {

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
  return testing::AddGlobalTestEnvironment(new TestLogEnvironment(fileName));
}

// The log as written so far.
inline std::string TestLogText() { return ReadFile(framework::Logger().FilePath()); }

// Whether the log holds the text, and how often.
inline bool Logged(const std::string& text) { return TestLogText().find(text) != std::string::npos; }
inline size_t CountLogged(const std::string& text) {
  const std::string log = TestLogText();
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

}  // namespace vesmer::test
