#pragma once
// What the service programs share: the worker thread that owns a service's
// parts while it runs and stops them in order, the daemon that starts and
// stops that thread for the service host, and the program's main steps.

#include <functional>
#include <memory>
#include <string>

#include "framework/appcontext.h"
#include "framework/basethreadapi.h"
#include "framework/logger.h"
#include "framework/thread.h"
#include "platform/servicehost.h"

namespace vesmer::framework {

// Makes the shared context and the service's parts when it starts, idles
// until told to stop (or until the API has accepted a self-upgrade, which
// stops the service as a stop request would), then stops the HTTP API first
// and the other parts after it, and frees the context last.
class TServiceWorkerThread : public TThread {
 public:
  // The worker's own log lines.
  struct TLines {
    std::string Start;
    std::string StoppingApi = "Stopping HTTP server from worker thread";
    std::string Terminated = "Worker thread terminated";
    std::string Destroyed = "Daemon worker thread destroyed";
  };

  ~TServiceWorkerThread() override;

  std::unique_ptr<TSharedAppContext> AppContext;

 protected:
  explicit TServiceWorkerThread(std::string startLine);
  explicit TServiceWorkerThread(TLines lines);

  // The service's context; the plain shared one unless a service has its own.
  virtual std::unique_ptr<TSharedAppContext> MakeContext() { return std::make_unique<TSharedAppContext>(); }

  // Makes the parts (the context exists); a failure ends the start-up and
  // what was made is stopped.
  virtual void CreateParts() = 0;
  // The HTTP API thread, when made.
  virtual TBaseApiThread* Api() const = 0;
  // Stops and frees the HTTP API thread (FreePart).
  virtual void StopApi() = 0;
  // Stops and frees the other parts (FreePart), with their log lines.
  virtual void StopParts() = 0;

  // Frees a part that handlers reach (the API thread, a worker, a device),
  // unless the API's stop left handlers running (EndApi learns it): then the
  // part, stopped, is kept for the life of the process, so that no handler
  // uses what was freed.
  template <class T>
  void FreePart(std::unique_ptr<T>& part) {
    if (FKeepParts)
      KeepForLife(part.release());
    else
      part.reset();
  }
  // StopApi's work for an API thread held as `api`: stops it, waits for it,
  // learns whether its stop left handlers running, and frees it (FreePart).
  template <class T>
  void EndApi(std::unique_ptr<T>& api) {
    if (!api) return;
    api->StopServer();
    api->WaitFor();
    FKeepParts = FKeepParts || api->HandlersLeftRunning();
    FreePart(api);
  }

  void Execute() override;

 private:
  TLines FLines;
  bool FKeepParts = false;
};

// The usual parts: a database worker made from the context, and an API
// thread made from the worker and the context.
template <class TApi, class TDb>
class TServiceWorker : public TServiceWorkerThread {
 public:
  explicit TServiceWorker(std::string startLine) : TServiceWorkerThread(std::move(startLine)) {}
  // The thread uses the members below: it ends before they go.
  ~TServiceWorker() override {
    Terminate();
    WaitFor();
  }

  std::unique_ptr<TApi> HttpServer;
  std::unique_ptr<TDb> DBWorker;

 protected:
  void CreateParts() override {
    DBWorker = std::make_unique<TDb>(AppContext.get());
    DBWorker->Start();
    HttpServer = std::make_unique<TApi>(DBWorker.get(), AppContext.get());
    HttpServer->Start();
  }
  TBaseApiThread* Api() const override { return HttpServer.get(); }
  void StopApi() override { EndApi(HttpServer); }
  void StopParts() override {
    BeforeDBWorkerStop();
    Logger().Log(llInfo, "Stopping DB worker thread");
    if (!DBWorker) return;
    DBWorker->Terminate();
    DBWorker->WaitFor();
    FreePart(DBWorker);
  }
  // Work that uses the database worker and must end before it.
  virtual void BeforeDBWorkerStop() {}
};

// Starts the service's worker thread on Start and stops it on Stop and
// ShutDown, with the log lines of "<Name> daemon".
class TWorkerDaemon : public platform::TServiceDaemon {
 public:
  using TFactory = std::function<std::unique_ptr<TServiceWorkerThread>()>;
  // The debug line of a start is "Starting <Name> daemon" unless given.
  TWorkerDaemon(std::string name, TFactory factory, std::string startLine = "")
      : FName(std::move(name)),
        FFactory(std::move(factory)),
        FStartLine(startLine.empty() ? "Starting " + FName + " daemon" : std::move(startLine)) {}

  bool Start() override;
  bool Stop() override;
  bool ShutDown() override;

  std::unique_ptr<TServiceWorkerThread> Worker;

 private:
  std::string FName;
  TFactory FFactory;
  std::string FStartLine;
};

// The program: "--version" or "-v" anywhere prints the version and ends
// before the configuration is touched; then `start` (reads the configuration
// and opens the log), the network start-up and the service host.
int ServiceMain(int argc, char** argv, const platform::TServiceDefinition& definition,
                platform::TServiceDaemon& daemon, const std::function<void()>& start);

}  // namespace vesmer::framework
