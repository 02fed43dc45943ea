/*
 * Drives the service host from outside: a helper program runs as a child process, its printed
 * calls are awaited, signals are sent, and the whole output and the exit code are compared. Child
 * owns the process and the read end of the pipe. A test constructs it, waits with WaitFor,
 * signals, then calls Exit, which drains the pipe so that Text is complete. The install tests look
 * at the unit file instead.
 */
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/servicehost.h"
#include "tests/support/tempdir.h"

namespace vesmer::platform {
namespace {

// The helper program has to be in the folder of the test binary; ExecutableDir ends in a slash, so
// the name is appended directly.
const std::string kProg = ExecutableDir() + "servicehost_testprog";

// The test program running as a child, its standard output on a pipe.
class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    FPid = ::fork();
    if (FPid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::close(out[0]);
      // putenv keeps the pointer and does not copy, so the strings in env have to stay alive until
      // execv.
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(kProg.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The test runner may block signals; the program must start with a clean mask.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(kProg.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FOut = out[0];
  }
  ~Child() {
    if (FPid > 0 && !FReaped) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    ::close(FOut);
  }
  // Reads until the output holds `text` or the time runs out.
  bool WaitFor(const std::string& text, int ms = 5000) {
    // The deadline is set once, so output arriving in small pieces does not extend the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (FText.find(text) == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{FOut, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char buf[512];
      ssize_t n = ::read(FOut, buf, sizeof buf);
      if (n <= 0) return FText.find(text) != std::string::npos;
      FText.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Signal(int sig) { ::kill(FPid, sig); }
  int Exit() {
    // The helper does not print this character, so WaitFor reads on to the end of output and Text
    // also gets the lines printed while stopping.
    WaitFor("\x01", 5000);  // drain to end of output
    int status = 0;
    ::waitpid(FPid, &status, 0);
    // Once reaped, the process id can be given to another process, so the destructor must not
    // signal it.
    FReaped = true;
    // Death by a signal gives -1, which no normal exit code can equal; 127 is what the child
    // returns when execv fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Text() const { return FText; }

 private:
  pid_t FPid = -1;
  int FOut = -1;
  bool FReaped = false;
  std::string FText;
};

struct SignalCase {
  int Signal;
  const char* Output;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << strsignal(c.Signal); }

class ServiceHostSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(ServiceHostSignals, RunUntilTold) {
  Child child({"--run"});
  ASSERT_TRUE(child.WaitFor("start\n"));
  child.Signal(GetParam().Signal);
  EXPECT_EQ(child.Exit(), 0);
  EXPECT_EQ(child.Text(), GetParam().Output);
}

// SIGPWR prints stop before shutdown because ShutDown in the helper calls Stop itself.
INSTANTIATE_TEST_SUITE_P(Signals, ServiceHostSignals,
                         testing::Values(SignalCase{SIGTERM, "start\nstop\n"}, SignalCase{SIGINT, "start\nstop\n"},
                                         SignalCase{SIGPWR, "start\nstop\nshutdown\n"}));

TEST(ServiceHost, NoSwitchRunsTooAndHangupIsIgnored) {
  Child child({});
  ASSERT_TRUE(child.WaitFor("start\n"));
  child.Signal(SIGHUP);
  child.Signal(SIGUSR1);  // pause is not accepted by this service
  // Gives the host time to act on both signals, so that a wrong reaction would show in the output
  // before SIGTERM ends the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Exit(), 0);
  EXPECT_EQ(child.Text(), "start\nstop\n");
}

TEST(ServiceHost, PauseAndContinueWhenAccepted) {
  Child child({"-r"}, {"TESTPROG_PAUSE=1"});
  ASSERT_TRUE(child.WaitFor("start\n"));
  child.Signal(SIGUSR1);
  // Each answer is awaited before the next signal, as signals pending together need not arrive in
  // the order sent.
  ASSERT_TRUE(child.WaitFor("pause\n"));
  child.Signal(SIGUSR2);
  ASSERT_TRUE(child.WaitFor("continue\n"));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Exit(), 0);
  EXPECT_EQ(child.Text(), "start\npause\ncontinue\nstop\n");
}

TEST(ServiceHost, FailedStartEndsWithAnError) {
  Child child({"--run"}, {"TESTPROG_FAIL_START=1"});
  EXPECT_EQ(child.Exit(), 1);
  EXPECT_NE(child.Text().find("Service \"testsvc\" failed to start"), std::string::npos) << child.Text();
}

TEST(ServiceHost, TheServiceCanAskForItsOwnStop) {
  Child child({"--run"}, {"TESTPROG_SELF_STOP=1"});
  EXPECT_EQ(child.Exit(), 0);
  EXPECT_EQ(child.Text(), "start\nstop\n");
}

TEST(ServiceHost, InstallAndUninstallAUnit) {
  test::TempDir tmp;
  // The slash binds tighter than the plus: the path is joined first, then the variable name is put
  // in front.
  std::string env = "VESMER_UNIT_DIR=" + tmp / "units";
  {
    Child child({"--install"}, {env});
    EXPECT_EQ(child.Exit(), 0) << child.Text();
  }
  std::string unit = test::ReadFile(tmp / "units/testsvc.service");
  // These values must match the definition in the helper program; false fits because
  // TESTPROG_PAUSE is not set here.
  EXPECT_EQ(unit, ServiceUnitText({"testsvc", "Test Daemon", "A service for tests", false}, kProg));
  EXPECT_NE(unit.find("ExecStart=\"" + kProg + "\" --run\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=always\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  {
    Child child({"-u"}, {env});
    EXPECT_EQ(child.Exit(), 0) << child.Text();
  }
  EXPECT_FALSE(FileExists(tmp / "units/testsvc.service"));
  {
    Child child({"--uninstall"}, {env});
    EXPECT_EQ(child.Exit(), 0) << "uninstalling twice is harmless";
  }
}

TEST(ServiceHost, UnitTextQuotesOddPaths) {
  // A percent sign starts a specifier in a unit file, so 100% has to come out as 100%%.
  std::string text = ServiceUnitText({"x", "X", "d", false}, "/opt/my \"svc\"/100%/x");
  EXPECT_NE(text.find("ExecStart=\"/opt/my \\\"svc\\\"/100%%/x\" --run\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vesmer::platform
