/*
 * Starts the REST service: the entry point hands the generic service host a daemon whose factory
 * builds the worker thread.
 */
#include "rest/threadmain.h"

#include "framework/logger.h"
#include "rest/importworker.h"
#include "rest/vesrestconfig.h"

namespace vesmer::rest {

using framework::Logger;

const platform::TServiceDefinition TVesrestDaemon::kDefinition{"vesrest", "Vesrest Daemon",
                                                                "A REST API service for Vesmer database", false};

TDaemonWorkerThread::TDaemonWorkerThread() : TServiceWorker("Starting daemon worker thread") {
  Logger().Log(framework::llDebug, "Creating daemon worker thread");
}

// An import holds a lease on one of the database worker's attachments, which it must return before
// they go.
void TDaemonWorkerThread::BeforeDBWorkerStop() { ImportThreads().StopAll(); }

TVesrestDaemon::TVesrestDaemon()
    : TWorkerDaemon("Vesrest", [] { return std::make_unique<TDaemonWorkerThread>(); }) {}

int VesrestMain(int argc, char** argv) {
  TVesrestDaemon daemon;
  // The lambda delays reading LogFile until the host calls it, after configuration.
  return framework::ServiceMain(argc, argv, TVesrestDaemon::kDefinition, daemon,
                                [] { framework::InitLogger(AppConfig().LogFile); });
}

}  // namespace vesmer::rest
