#pragma once
// The service host: what a service manager does for a service program.
//
//   -r, --run (or no switch)  run in the foreground until SIGTERM or SIGINT
//                             (Stop) or SIGPWR (ShutDown); SIGUSR1 and SIGUSR2
//                             pause and continue a service that accepts them
//   -i, --install             write and enable a systemd unit "<name>.service"
//   -u, --uninstall           disable and remove that unit
//
// The unit folder is /etc/systemd/system unless VESMER_UNIT_DIR names another.

#include <string>

namespace vesmer::platform {

struct TServiceDefinition {
  std::string Name;         // "vesrest"
  std::string DisplayName;  // "Vesrest Daemon"
  std::string Description;
  bool AcceptPauseContinue = false;
};

class TServiceDaemon {
 public:
  virtual ~TServiceDaemon() = default;
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  virtual bool ShutDown() = 0;
  virtual bool Pause() { return true; }
  virtual bool Continue() { return true; }
};

// Handles the switches and runs the service; returns the process exit code.
int RunServiceApplication(const TServiceDefinition& definition, TServiceDaemon& daemon, int argc, char** argv);

// Asks the running service to stop as a stop request of the service manager
// would (used after an accepted self-upgrade).
void RequestServiceStop();

// Process-wide network start-up: a peer that closes a socket must not end the
// process, so SIGPIPE is ignored; the open-file limit is raised to its hard
// limit so thousands of clients can be connected.
void InitNetwork();

// The unit file text for a service whose executable is at `executable`.
std::string ServiceUnitText(const TServiceDefinition& definition, const std::string& executable);
// The folder unit files are written to.
std::string ServiceUnitDir();
// True when systemd runs this machine (so units can be enabled and started).
bool SystemdAvailable();

}  // namespace vesmer::platform
