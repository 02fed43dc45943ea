#pragma once
// Programs run as child processes by tests: started with their own
// environment, standard output and error captured in files, signalled,
// waited for with a deadline, and killed when a test leaves them behind.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesmer::test {

// Changes to the inherited environment: a value sets the variable, nullopt
// removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// How a child ended.
struct ChildExit {
  bool Exited = false;   // ended by exit(); ExitCode holds the code
  int ExitCode = -1;
  bool Signaled = false; // ended by a signal; Signal holds it
  int Signal = 0;
  std::string Describe() const;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // a child still running is killed (SIGKILL) and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` with the arguments (argv[0] is the program path) in the
  // folder `workDir` (empty: the current one). Standard output and error go
  // to `outFile` and `errFile` (empty: /dev/null); standard input is
  // /dev/null. Throws std::runtime_error when the program cannot be started.
  void Start(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {},
             const std::string& outFile = {}, const std::string& errFile = {}, const std::string& workDir = {});

  pid_t Pid() const { return FPid; }
  bool Running();
  // Sends a signal; false when the child has already ended.
  bool SendSignal(int signal);
  // Waits until the child ends or the timeout passes; nothing on timeout.
  std::optional<ChildExit> Wait(std::chrono::milliseconds timeout);
  // SIGKILL and reap.
  void Kill();

 private:
  pid_t FPid = -1;
  std::optional<ChildExit> FExit;
};

// Runs a program to its end (killed after the timeout) and collects its
// output.
struct ProgramResult {
  ChildExit Exit;
  bool TimedOut = false;
  std::string Out;
  std::string Err;
};
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
                         std::chrono::milliseconds timeout);

// A loopback TCP port that was free a moment ago (bound to port 0, then closed).
uint16_t FreeLoopbackPort();

void SleepFor(std::chrono::milliseconds interval);

// Polls `probe` every `interval` until it returns true or the timeout
// passes; returns the last result.
template <class TProbe>
bool WaitUntil(TProbe&& probe, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(25)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepFor(interval);
  }
}

}  // namespace vesmer::test
