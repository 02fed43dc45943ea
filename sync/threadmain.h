#pragma once
// The synchronisation service's worker thread and daemon: the worker owns the
// context, the replication sender worker and the HTTP API thread while the
// service runs.

#include "framework/servicemain.h"
#include "sync/threadapi.h"
#include "sync/threadsync.h"

namespace vesmer::sync {

class TDaemonWorkerThread : public framework::TServiceWorker<THttpServerThread, TDBWorkerThread> {
 public:
  TDaemonWorkerThread() : TServiceWorker("Starting worker thread") {}
};

class TVessynDaemon : public framework::TWorkerDaemon {
 public:
  static const platform::TServiceDefinition kDefinition;
  TVessynDaemon();
};

// The program: version switch, configuration, logger, network, service host.
int VessynMain(int argc, char** argv);

}  // namespace vesmer::sync
