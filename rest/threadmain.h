#pragma once
// The REST service's worker thread and daemon: the worker owns the context,
// the database worker and the HTTP API thread while the service runs.

#include <memory>

#include "framework/appcontext.h"
#include "framework/thread.h"
#include "platform/servicehost.h"
#include "rest/threadapi.h"
#include "rest/threadsync.h"

namespace vesmer::rest {

class TDaemonWorkerThread : public framework::TThread {
 public:
  TDaemonWorkerThread();
  ~TDaemonWorkerThread() override;

  std::unique_ptr<framework::TSharedAppContext> AppContext;
  std::unique_ptr<THttpServerThread> HttpServer;
  std::unique_ptr<TDBWorkerThread> DBWorker;

 protected:
  void Execute() override;

 private:
  void StopHttpServer();
  void StopDBWorker();
};

class TVesrestDaemon : public platform::TServiceDaemon {
 public:
  static const platform::TServiceDefinition kDefinition;

  bool Start() override;
  bool Stop() override;
  bool ShutDown() override;

  std::unique_ptr<TDaemonWorkerThread> Worker;
};

// The program: version switch, configuration, logger, network, service host.
int VesrestMain(int argc, char** argv);

}  // namespace vesmer::rest
