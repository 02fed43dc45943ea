/*
 * Builds and launches the shell script that replaces the service's executable, and computes MD5
 * digests as hex text. RestartCommandFor picks the command that can go into TUpgradeScript,
 * UpgradeScriptText turns that structure into script text, and StartDetachedScript runs a saved
 * script outside the service's session. The text must be saved in the executable's folder in
 * between, because the script changes to its own folder and uses bare file names.
 */
#include "framework/upgrade.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/folders.h"
#include "platform/servicehost.h"

namespace vesmer::framework {

std::string Md5Hex(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 is not available");
  // In reads of 8192 bytes, as a file would be read.
  for (size_t pos = 0; pos < data.size(); pos += 8192) {
    // substr shortens the last piece: 10000 bytes go in as 8192 and 1808. Empty data skips the
    // loop and still gets a digest.
    std::string_view chunk = data.substr(pos, 8192);
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) != 1) throw std::runtime_error("MD5 update failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw std::runtime_error("MD5 final failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string RestartCommandFor(const std::string& serviceName, const std::string& executableName) {
  std::string unit = platform::JoinPath(platform::ServiceUnitDir(), serviceName + ".service");
  if (platform::SystemdAvailable() && platform::FileExists(unit)) return "systemctl restart " + ShellQuote(serviceName);
  // The relative path relies on the script having changed to the executable's folder.
  return "nohup ./" + ShellQuote(executableName) + " --run >/dev/null 2>&1 &";
}

// With the default limits the script sleeps 5 seconds, then checks the process up to 60 times with
// 59 pauses of 2 seconds, about 123 seconds in all. If the process is still alive, the script
// deletes itself and exits without a swap or restart. RestartCommand is inserted unquoted, so it
// must already be valid shell text.
std::string UpgradeScriptText(const TUpgradeScript& s) {
  std::string name = ShellQuote(s.ExecutableName);
  std::string fresh = ShellQuote(s.NewName);
  std::string pid = std::to_string(s.ServicePid);
  std::string pause = "    sleep " + std::to_string(s.PauseSeconds) + "\n";
  return "#!/bin/sh\n"
         "# Puts the new executable in place once the service has stopped, then starts it again.\n"
         "cd \"$(dirname \"$0\")\" || exit 1\n"
         "sleep " + std::to_string(s.InitialWait) + "\n"
         "tries=0\n"
         "while kill -0 " + pid + " 2>/dev/null; do\n"
         "    tries=$((tries + 1))\n"
         "    if [ \"$tries\" -ge " + std::to_string(s.StopTries) + " ]; then rm -f \"$0\"; exit 1; fi\n" +
         pause +
         "done\n"
         "tries=0\n"
         "until [ -f " + fresh + " ] && mv -f " + fresh + " " + name + "; do\n"
         "    tries=$((tries + 1))\n"
         "    if [ \"$tries\" -ge " + std::to_string(s.SwapTries) + " ]; then break; fi\n" +
         pause +
         "done\n" +
         s.RestartCommand + "\n"
         "rm -f \"$0\"\n";
}

void StartDetachedScript(const std::string& scriptPath, const std::string& folder) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("Cannot start the upgrade script: ") + std::strerror(errno));
  if (pid == 0) {
    // The first child makes a new session and leaves at once, so the script
    // belongs to no one here and outlives the service.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    if (::chdir(folder.c_str()) != 0) ::_exit(1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // The signal mask survives fork and exec, so signals blocked in the service would stay blocked
    // in the script.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const char* argv[] = {"/bin/sh", scriptPath.c_str(), nullptr};
    ::execv("/bin/sh", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  // Reaps the short-lived first child, whose exit status tells whether the second fork worked.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("Cannot start the upgrade script");
}

}  // namespace vesmer::framework
