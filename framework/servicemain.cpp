#include "framework/servicemain.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/appversion.h"
#include "framework/logger.h"

namespace vesmer::framework {

TServiceWorkerThread::TServiceWorkerThread(std::string startLine) : FLines{std::move(startLine)} {}

TServiceWorkerThread::TServiceWorkerThread(TLines lines) : FLines(std::move(lines)) {}

TServiceWorkerThread::~TServiceWorkerThread() {
  Terminate();
  WaitFor();
  FreePart(AppContext);
  Logger().Log(llInfo, FLines.Destroyed);
}

void TServiceWorkerThread::Execute() {
  Logger().Log(llInfo, FLines.Start);
  try {
    AppContext = MakeContext();
    CreateParts();
  } catch (const std::exception& e) {
    // What was made is stopped below, before the context goes.
    Logger().LogFmt(llError, "Worker thread start-up failed: %s", e.what());
    Terminate();
  }
  while (!Terminated()) {
    WaitForTerminate(std::chrono::milliseconds(100));
    TBaseApiThread* api = Api();
    if (api != nullptr && api->UpgradeRequested.load() && api->Finished()) {
      // An accepted upgrade: the service stops as on a stop request.
      platform::RequestServiceStop();
      break;
    }
  }
  Logger().Log(llInfo, FLines.StoppingApi);
  StopApi();
  StopParts();
  // The counts of refusals left out until the last part stopped.
  RefusalLines().Flush(true);
  Logger().Log(llInfo, FLines.Terminated);
}

bool TWorkerDaemon::Start() {
  Logger().Log(llDebug, FStartLine);
  try {
    Worker = FFactory();
    Worker->Start();
    Logger().LogFmt(llInfo, "Daemon started, PID=%d", static_cast<int>(::getpid()));
    return true;
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Staring daemon error: %s", e.what());
    Worker.reset();
    return false;
  }
}

bool TWorkerDaemon::Stop() {
  if (Worker) {
    Worker->Terminate();
    Worker->WaitFor();
    Worker.reset();
  }
  Logger().LogFmt(llInfo, "%s daemon stopped", FName.c_str());
  return true;
}

bool TWorkerDaemon::ShutDown() {
  bool result = Stop();
  Logger().LogFmt(llInfo, "%s daemon shut down", FName.c_str());
  return result;
}

int ServiceMain(int argc, char** argv, const platform::TServiceDefinition& definition,
                platform::TServiceDaemon& daemon, const std::function<void()>& start) {
  InitAppVersion();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
      std::printf("%s\n", AppVersion().c_str());
      return 0;
    }
  }
  start();
  platform::InitNetwork();
  const int code = platform::RunServiceApplication(definition, daemon, argc, argv);
  // Handlers a stop had to leave running may still use what the program's
  // end would destroy (its static objects): the process ends without
  // destroying anything. The log is written line by line, so nothing is lost.
  if (HandlersLeftRunning()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace vesmer::framework
