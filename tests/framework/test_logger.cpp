#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pty.h>
#include <poll.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <thread>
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
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    std::signal(SIGXFSZ, SIG_IGN);
    TThreadSafeLogger log("full.log", {tmp.Path()});
    struct rlimit lim {300, 300};
    ::setrlimit(RLIMIT_FSIZE, &lim);  // the "disk" fills after a few lines
    for (int i = 0; i < 50; ++i) log.LogFmt(llInfo, "line %d with some text to fill the file", i);
    ::_exit(log.Enabled() ? 0 : 3);
  }
  ::close(err[1]);
  std::string errText;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) errText.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  size_t first = errText.find("Log write to");
  ASSERT_NE(first, std::string::npos) << errText;
  EXPECT_EQ(errText.find("Log write to", first + 1), std::string::npos) << "reported more than once";
  EXPECT_LE(test::ReadFile(tmp / "full.log").size(), 300u);
}

TEST(Logger, EchoesToATerminalButNotToAPipe) {
  test::TempDir tmp;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TThreadSafeLogger log("tty.log", {tmp.Path()});
    log.Log(llWarn, "seen on the console");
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
