#pragma once
// The synchronisation service's worker thread and daemon: the worker owns the
// context, the replication sender worker and the HTTP API thread while the
// service runs.

#include <chrono>
#include <thread>

#include "framework/servicemain.h"
#include "sync/threadapi.h"
#include "sync/threadsync.h"

namespace vesmer::sync {

class TDaemonWorkerThread : public framework::TServiceWorker<THttpServerThread, TDBWorkerThread> {
 public:
  TDaemonWorkerThread() : TServiceWorker("Starting worker thread") {}

 protected:
  // The server's stop cuts the requests that wait on a database; they are
  // cut again while it ends (a set-up that reached the sender only after the
  // first cut is cut too), so that it does not wait for a database that hangs.
  void StopApi() override {
    if (!HttpServer) return;
    HttpServer->StopServer();
    while (!HttpServer->Finished()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      HttpServer->CutDatabaseWaits();
    }
    HttpServer->WaitFor();
    HttpServer.reset();
  }
};

class TVessynDaemon : public framework::TWorkerDaemon {
 public:
  static const platform::TServiceDefinition kDefinition;
  TVessynDaemon();
};

// The program: version switch, configuration, logger, network, service host.
int VessynMain(int argc, char** argv);

}  // namespace vesmer::sync
