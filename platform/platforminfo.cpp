/*
 * Judges a candidate executable in two independent ways: by its header bytes, without running it,
 * and by a trial run in a child process. The trial reads the child's standard output through a
 * pipe until it closes or a limit is passed, then collects the exit status. A set Reason goes with
 * each failed run.
 */
#include "platform/platforminfo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sysinfo.h"

namespace vesmer::platform {

std::string GetPlatformString() { return std::string(PlatformOS()) + "-" + PlatformArch(); }

nlohmann::ordered_json GetPlatformJSON() { return {{"os", PlatformOS()}, {"arch", PlatformArch()}}; }

bool IsELF64(std::string_view bytes) {
  if (bytes.size() < 64) return false;  // an ELF64 header is 64 bytes
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') return false;
  if (b[4] != 2 || b[5] != 1) return false;  // 64-bit, little-endian
  // The fields are little-endian: bytes 3E 00 give 0x3E | 0, which is 62.
  unsigned type = b[16] | (b[17] << 8);
  unsigned machine = b[18] | (b[19] << 8);
  return (type == 2 || type == 3) && machine == 62;  // executable or PIE; EM_X86_64
}

TTestRunResult TestExecutable(const std::string& path, std::chrono::milliseconds timeLimit, size_t maxOutput) {
  TTestRunResult result;
  int out[2];
  // Both pipe ends close by themselves at exec; the copy dup2 puts on standard output does not
  // carry the flag and stays open in the program.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.Reason = std::string("cannot make a pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    result.Reason = std::string("cannot start: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so anything it starts is killed with it
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
    // the program too.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const char* argv[] = {path.c_str(), "--version", nullptr};
    ::execv(path.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  size_t total = 0;
  bool killed = false;
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.Reason = "no answer within the time limit";
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A timeout returns to the top of the loop, where the deadline check sets the reason.
    if (rc <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file arrives once no write end is open, which is why the parent closed its own copy
    // before reading.
    if (n <= 0) break;  // output closed
    // After 256 bytes the output is still read and counted but no longer kept: with 200 stored, a
    // read of 100 adds 56. Reading on keeps the child from blocking on a full pipe.
    if (result.Output.size() < 256) result.Output.append(buf, std::min<size_t>(static_cast<size_t>(n), 256 - result.Output.size()));
    total += static_cast<size_t>(n);
    if (total > maxOutput) {
      result.Reason = "too much output";
      killed = true;
      break;
    }
  }
  ::close(out[0]);
  if (killed) ::kill(-pid, SIGKILL);
  // The output is closed or the program was killed: it ends now or very soon.
  int status = 0;
  // A program may close its output and keep running, so the wait for its exit has a limit of its
  // own.
  auto waitUntil = std::chrono::steady_clock::now() + (killed ? std::chrono::seconds(5) : timeLimit);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > waitUntil) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (result.Reason.empty()) result.Reason = "no answer within the time limit";
      killed = true;
      break;
    }
    ::usleep(10000);
  }
  if (killed) return result;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A program ended by a signal has no exit code and shows as -1; 127 can mean that exec failed.
    result.Reason = "exit code " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return result;
  }
  if (result.Output.empty()) {
    result.Reason = "printed nothing";
    return result;
  }
  result.Passed = true;
  return result;
}

}  // namespace vesmer::platform
