/*
 * Turns a command line into one of three actions: write a systemd unit, remove it, or run the
 * daemon. Running means blocking the control signals, starting the daemon and then waiting on the
 * calling thread, which turns each signal into a daemon call. Installing and removing share the
 * unit path and call systemctl only where systemd runs and VESMER_UNIT_DIR is not set.
 */
#include "platform/servicehost.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "platform/sysinfo.h"

namespace vesmer::platform {

namespace {

enum class TMode { Run, Install, Uninstall };

// The first install or uninstall switch wins; other arguments, --run among them, are passed over
// and lead to Run.
TMode ParseMode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-i" || a == "--install") return TMode::Install;
    if (a == "-u" || a == "--uninstall") return TMode::Uninstall;
  }
  return TMode::Run;
}

// Runs a program with arguments, without a shell; returns its exit code or -1.
int RunProgram(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The pointers refer to the strings in `args`, and execvp needs the closing null to find the
    // end of the list.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal handler can interrupt the wait while the child still runs, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// systemd unit files take a path in double quotes with \ and " escaped.
std::string QuoteForUnit(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    // systemd reads % as the start of a specifier, so it is doubled: /opt/50%/a becomes
    // "/opt/50%%/a".
    if (c == '%') {
      out += "%%";
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

int Install(const TServiceDefinition& def) {
  std::string dir = ServiceUnitDir();
  std::string path = JoinPath(dir, def.Name + ".service");
  if (!MakeDirs(dir)) {
    std::fprintf(stderr, "Cannot create the unit folder \"%s\"\n", dir.c_str());
    return 1;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ServiceUnitText(def, ExecutablePath());
  out.close();
  // Buffered text may reach the disk only at close, so the stream is tested after it; a full disk
  // would otherwise go unnoticed.
  if (!out) {
    std::fprintf(stderr, "Cannot write the unit file \"%s\"\n", path.c_str());
    return 1;
  }
  ::chmod(path.c_str(), 0644);
  if (SystemdAvailable() && std::getenv("VESMER_UNIT_DIR") == nullptr) {
    // systemd must reload its units before it is asked to enable the new one.
    RunProgram({"systemctl", "daemon-reload"});
    if (RunProgram({"systemctl", "enable", def.Name + ".service"}) != 0) {
      std::fprintf(stderr, "The unit \"%s\" was written but could not be enabled\n", path.c_str());
      return 1;
    }
  }
  std::printf("Service \"%s\" installed: %s\n", def.Name.c_str(), path.c_str());
  return 0;
}

// The order matters: disable comes before the file is removed, because systemctl reads the
// [Install] section to find the links to delete, and the reload comes last. A unit file that is
// already gone counts as success, so the call can be repeated.
int Uninstall(const TServiceDefinition& def) {
  std::string path = JoinPath(ServiceUnitDir(), def.Name + ".service");
  if (SystemdAvailable() && std::getenv("VESMER_UNIT_DIR") == nullptr) {
    RunProgram({"systemctl", "disable", def.Name + ".service"});
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "Cannot remove the unit file \"%s\": %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  if (SystemdAvailable() && std::getenv("VESMER_UNIT_DIR") == nullptr) RunProgram({"systemctl", "daemon-reload"});
  std::printf("Service \"%s\" uninstalled\n", def.Name.c_str());
  return 0;
}

int Run(const TServiceDefinition& def, TServiceDaemon& daemon) {
  // Every thread the service creates inherits this mask, so the control
  // signals reach only the sigwait below.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGPWR, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
  // This has to come before Start: a thread created earlier would keep the old mask and could be
  // ended by a control signal.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (!daemon.Start()) {
    std::fprintf(stderr, "Service \"%s\" failed to start\n", def.Name.c_str());
    return 1;
  }
  for (;;) {
    int sig = 0;
    // A signal that arrives during Start stays pending and is taken here. The daemon's calls run
    // on this thread one after another, so a second signal waits until the first is handled.
    if (sigwait(&set, &sig) != 0) continue;
    switch (sig) {
      case SIGTERM:
      case SIGINT:
        return daemon.Stop() ? 0 : 1;
      case SIGPWR:
        return daemon.ShutDown() ? 0 : 1;
      case SIGUSR1:
        // Without AcceptPauseContinue the signal is still consumed, so it does not end the process
        // by its default action.
        if (def.AcceptPauseContinue) daemon.Pause();
        break;
      case SIGUSR2:
        if (def.AcceptPauseContinue) daemon.Continue();
        break;
      default:
        break;  // SIGHUP: a closed terminal does not end the service
    }
  }
}

}  // namespace

std::string ServiceUnitDir() {
  const char* dir = std::getenv("VESMER_UNIT_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/etc/systemd/system";
}

// systemd creates this folder early in boot when it is the init system, so its presence shows more
// than an installed systemctl would.
bool SystemdAvailable() {
  struct stat st {};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Restart=always brings the service back even after a clean exit, including one begun by
// RequestServiceStop, but not after systemctl stop. TimeoutStopSec gives the daemon 120 seconds to
// stop before systemd kills it.
std::string ServiceUnitText(const TServiceDefinition& def, const std::string& executable) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + def.DisplayName + " - " + def.Description + "\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + QuoteForUnit(executable) + " --run\n";
  text += "Restart=always\n";
  text += "RestartSec=5\n";
  text += "KillSignal=SIGTERM\n";
  text += "TimeoutStopSec=120\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

int RunServiceApplication(const TServiceDefinition& definition, TServiceDaemon& daemon, int argc, char** argv) {
  switch (ParseMode(argc, argv)) {
    case TMode::Install: return Install(definition);
    case TMode::Uninstall: return Uninstall(definition);
    case TMode::Run: return Run(definition, daemon);
  }
  return 1;
}

// The signal goes to the whole process and is picked up by the sigwait in Run, so this returns
// without waiting for the stop.
void RequestServiceStop() { ::kill(::getpid(), SIGTERM); }

void InitNetwork() {
  ::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
}

}  // namespace vesmer::platform
