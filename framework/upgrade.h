#pragma once
// Replacing the running executable with an uploaded one: the new file is saved
// beside the old as "<name>_new", proven to answer "--version", and a small
// shell script "upgrade.sh" swaps the two once the service has stopped and
// starts it again.

#include <string>
#include <string_view>

namespace vesmer::framework {

// MD5 digest as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

struct TUpgradeScript {
  std::string ExecutableName;  // file name of the running executable
  std::string NewName;         // file name of the new executable beside it
  int ServicePid = 0;          // the process that must end first
  std::string RestartCommand;  // shell command that starts the service again
  int InitialWait = 5;         // seconds before anything is touched
  int StopTries = 60;          // checks, PauseSeconds apart, that the service has ended
  int SwapTries = 30;          // attempts to put the new file in place
  int PauseSeconds = 2;
};

// The script's text (run with the executable's folder as working folder). It
// waits 5 seconds, waits (bounded) for the service process to end, renames the
// new file over the old one in one step (so the old executable is never gone
// before the new one is in place), retrying a bounded number of times, starts
// the service again (the old executable when the swap failed) and deletes
// itself.
std::string UpgradeScriptText(const TUpgradeScript& script);

// The command that starts the service named `serviceName` again: a systemd
// restart when it is installed as a unit, otherwise the executable started in
// the background with --run.
std::string RestartCommandFor(const std::string& serviceName, const std::string& executableName);

// Quotes a text for a POSIX shell.
std::string ShellQuote(std::string_view text);

// Starts "/bin/sh <script>" in the folder, detached from this process (own
// session, no inherited descriptors), without waiting. Throws on failure.
void StartDetachedScript(const std::string& scriptPath, const std::string& folder);

}  // namespace vesmer::framework
