/*
 * Starts programs with fork and exec, follows them with waitpid and collects how they ended. Start
 * prepares all memory in the parent, forks, and learns over a pipe whether exec worked. Running,
 * Wait and Kill share the stored exit: whichever reaps the child first records it, and later calls
 * use the record, since a process can be reaped only once. RunProgram combines these steps for a
 * program that should end by itself.
 */
#include "tests/support/childprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/tempdir.h"

extern char** environ;

namespace vesmer::test {

void SleepFor(std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); }

std::string ChildExit::Describe() const {
  if (Exited) return "exit code " + std::to_string(ExitCode);
  if (Signaled) return std::string("signal ") + std::to_string(Signal) + " (" + ::strsignal(Signal) + ")";
  return "not ended";
}

namespace {

// Decodes a waitpid status. The exit code and the signal number are meaningful only after the
// matching test, so just one pair is filled in.
ChildExit FromStatus(int status) {
  ChildExit e;
  if (WIFEXITED(status)) {
    e.Exited = true;
    e.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.Signaled = true;
    e.Signal = WTERMSIG(status);
  }
  return e;
}

// Copies the inherited entries except those named in the changes, then appends the changes that
// have a value. Dropping the old entry first avoids duplicates, and a name mapped to nullopt
// simply stays out.
std::vector<std::string> BuildEnvironment(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (changes.find(name) == changes.end()) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The pointers lead into the given strings, so the vector must outlive them and stay unchanged.
// The closing nullptr is the end mark execve needs.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (FPid > 0 && !FExit) Kill();
}

void ChildProcess::Start(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
                         const std::string& outFile, const std::string& errFile, const std::string& workDir) {
  if (FPid > 0 && !FExit) throw std::runtime_error("the child is still running");
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> argTexts = args;
  // A non-empty list is used whole as argv, so it has to bring its own argv[0].
  if (argTexts.empty()) argTexts.push_back(program);
  std::vector<std::string> envTexts = BuildEnvironment(env);
  std::vector<char*> argv = PointersTo(argTexts);
  std::vector<char*> envp = PointersTo(envTexts);
  std::string out = outFile.empty() ? "/dev/null" : outFile;
  std::string err = errFile.empty() ? "/dev/null" : errFile;

  int execPipe[2];
  // Close-on-exec makes the pipe report the result: a successful exec closes the child's end and
  // the parent reads end of file, while a failed one leaves it open for the error number.
  if (::pipe2(execPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(execPipe[0]);
    ::close(execPipe[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Nothing goes into the pipe on this path, so the parent sees it later as exit code 126.
    if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
    // Start the program with default signal handling and no blocked signals,
    // as a service manager would, and without the test's open descriptors.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // The calls for SIGKILL and SIGSTOP fail, which doesn't matter because those can't be changed
    // anyway.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    int keep = execPipe[1];
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep) ::close(fd);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    // Saved at once, before another call can overwrite errno.
    int code = errno;
    ssize_t ignored = ::write(keep, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  }
  ::close(execPipe[1]);
  int code = 0;
  ssize_t n;
  // Blocks until exec succeeds or fails. The parent has closed its own write end above; otherwise
  // end of file would never arrive.
  do {
    n = ::read(execPipe[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(execPipe[0]);
  FPid = pid;
  FExit.reset();
  if (n > 0) {
    // Reaps the child that exited with 127, so no zombie stays behind the exception.
    Wait(std::chrono::milliseconds(5000));
    throw std::runtime_error("cannot run " + program + ": " + std::strerror(code));
  }
}

bool ChildProcess::Running() {
  if (FPid <= 0 || FExit) return false;
  int status = 0;
  pid_t r = ::waitpid(FPid, &status, WNOHANG);
  if (r == FPid) {
    FExit = FromStatus(status);
    return false;
  }
  return true;
}

bool ChildProcess::SendSignal(int signal) {
  // Running() reaps a child that has ended, so no signal goes to a process number the system may
  // have given to another process.
  if (!Running()) return false;
  return ::kill(FPid, signal) == 0;
}

// Polls every 10 ms because waitpid has no timeout. The status is tested before the deadline, so a
// zero timeout still checks once.
std::optional<ChildExit> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (FPid <= 0) return std::nullopt;
  if (FExit) return FExit;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(FPid, &status, WNOHANG);
    if (r == FPid) {
      FExit = FromStatus(status);
      return FExit;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Kill() {
  if (FPid <= 0 || FExit) return;
  ::kill(FPid, SIGKILL);
  int status = 0;
  // May block, but SIGKILL can't be caught or ignored; the loop only repeats a wait that a signal
  // interrupted.
  while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
  FExit = FromStatus(status);
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
                         std::chrono::milliseconds timeout) {
  // Declared before the child and so destroyed after it: the folder outlives the process writing
  // into it.
  TempDir dir;
  ChildProcess child;
  child.Start(program, args, env, dir / "out", dir / "err");
  ProgramResult result;
  auto exit = child.Wait(timeout);
  if (!exit) {
    result.TimedOut = true;
    child.Kill();
    // Kill has already recorded the exit, so this returns it at once.
    exit = child.Wait(std::chrono::milliseconds(5000));
  }
  if (exit) result.Exit = *exit;
  result.Out = ReadFile(dir / "out");
  result.Err = ReadFile(dir / "err");
  return result;
}

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vesmer::test
