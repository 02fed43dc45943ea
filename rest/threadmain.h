#pragma once
// The REST service's worker thread and daemon: the worker owns the context,
// the database worker and the HTTP API thread while the service runs.

#include "framework/servicemain.h"
#include "rest/threadapi.h"
#include "rest/threadsync.h"

namespace vesmer::rest {

class TDaemonWorkerThread : public framework::TServiceWorker<THttpServerThread, TDBWorkerThread> {
 public:
  TDaemonWorkerThread();

 protected:
  // Running imports end between two rows; none may outlive the database worker.
  void BeforeDBWorkerStop() override;
};

class TVesrestDaemon : public framework::TWorkerDaemon {
 public:
  static const platform::TServiceDefinition kDefinition;
  TVesrestDaemon();
};

// The program: version switch, configuration, logger, network, service host.
int VesrestMain(int argc, char** argv);

}  // namespace vesmer::rest
