#include "rest/threadmain.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "framework/appversion.h"
#include "framework/logger.h"
#include "rest/importworker.h"
#include "rest/vesrestconfig.h"

namespace vesmer::rest {

using framework::Logger;
using framework::llDebug;
using framework::llError;
using framework::llInfo;

const platform::TServiceDefinition TVesrestDaemon::kDefinition{"vesrest", "Vesrest Daemon",
                                                                "A REST API service for Vesmer database", false};

TDaemonWorkerThread::TDaemonWorkerThread() { Logger().Log(llDebug, "Creating daemon worker thread"); }

TDaemonWorkerThread::~TDaemonWorkerThread() {
  Terminate();
  WaitFor();
  AppContext.reset();
  Logger().Log(llInfo, "Daemon worker thread destroyed");
}

void TDaemonWorkerThread::StopHttpServer() {
  if (!HttpServer) return;
  HttpServer->StopServer();
  HttpServer->WaitFor();
  HttpServer.reset();
}

void TDaemonWorkerThread::StopDBWorker() {
  if (!DBWorker) return;
  DBWorker->Terminate();
  DBWorker->WaitFor();
  DBWorker.reset();
}

void TDaemonWorkerThread::Execute() {
  Logger().Log(llInfo, "Starting daemon worker thread");
  try {
    AppContext = std::make_unique<framework::TSharedAppContext>();
    DBWorker = std::make_unique<TDBWorkerThread>(AppContext.get());
    DBWorker->Start();
    HttpServer = std::make_unique<THttpServerThread>(DBWorker.get(), AppContext.get());
    HttpServer->Start();
  } catch (const std::exception& e) {
    // What was made is stopped below, before the context goes.
    Logger().LogFmt(llError, "Worker thread start-up failed: %s", e.what());
    Terminate();
  }
  while (!Terminated()) {
    WaitForTerminate(std::chrono::milliseconds(100));
    if (HttpServer && HttpServer->UpgradeRequested.load() && HttpServer->Finished()) {
      // An accepted upgrade: the service stops as on a stop request.
      platform::RequestServiceStop();
      break;
    }
  }
  Logger().Log(llInfo, "Stopping HTTP server from worker thread");
  StopHttpServer();
  // Running imports end between two rows; none may outlive the database worker.
  ImportThreads().StopAll();
  Logger().Log(llInfo, "Stopping DB worker thread");
  StopDBWorker();
  Logger().Log(llInfo, "Worker thread terminated");
}

bool TVesrestDaemon::Start() {
  Logger().Log(llDebug, "Starting Vesrest daemon");
  try {
    Worker = std::make_unique<TDaemonWorkerThread>();
    Worker->Start();
    Logger().LogFmt(llInfo, "Daemon started, PID=%d", static_cast<int>(::getpid()));
    return true;
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Staring daemon error: %s", e.what());
    Worker.reset();
    return false;
  }
}

bool TVesrestDaemon::Stop() {
  if (Worker) {
    Worker->Terminate();
    Worker->WaitFor();
    Worker.reset();
  }
  Logger().Log(llInfo, "Vesrest daemon stopped");
  return true;
}

bool TVesrestDaemon::ShutDown() {
  bool result = Stop();
  Logger().Log(llInfo, "Vesrest daemon shut down");
  return result;
}

int VesrestMain(int argc, char** argv) {
  framework::InitAppVersion();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
      std::printf("%s\n", framework::AppVersion().c_str());
      return 0;
    }
  }
  TVesrestConfig& config = AppConfig();
  framework::InitLogger(config.LogFile);
  platform::InitNetwork();
  TVesrestDaemon daemon;
  return platform::RunServiceApplication(TVesrestDaemon::kDefinition, daemon, argc, argv);
}

}  // namespace vesmer::rest
