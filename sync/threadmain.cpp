#include "sync/threadmain.h"

#include "framework/logger.h"
#include "sync/vessynconfig.h"

namespace vesmer::sync {

using framework::Logger;

// The service also accepts pause and continue, which change nothing but the
// state the service host reports.
const platform::TServiceDefinition TVessynDaemon::kDefinition{
    "vessyn", "Vessyn Daemon", "A service to synchronise changes between Vesmer databases", true};

TVessynDaemon::TVessynDaemon()
    : TWorkerDaemon("Vessyn", [] { return std::make_unique<TDaemonWorkerThread>(); }) {}

int VessynMain(int argc, char** argv) {
  TVessynDaemon daemon;
  return framework::ServiceMain(argc, argv, TVessynDaemon::kDefinition, daemon, [] {
    framework::InitLogger(AppConfig().LogFile);
    Logger().Log(framework::llInfo, "Starting app");
    // Where the service definition is made.
    Logger().Log(framework::llDebug, "Creating TVessynDamonMapper");
    Logger().Log(framework::llDebug, "Created TVessynDamonMapper");
  });
}

}  // namespace vesmer::sync
