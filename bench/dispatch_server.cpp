// Benchmark server: one fixed JSON route served through the framework's API
// thread, i.e. whitelist check, API key authorisation, route matching and the
// handler, on top of the framework's HTTP server (event threads, handler pool).
// Beside it, GET /api/hung waits on an outside resource that has hung, through
// a resource gate as the services' database and device routes do (4 holders,
// 16 waiting up to 5 s, under the process-wide share of outside waits):
// holders hang until POST /api/hung/release lets the current ones go (or the
// stop cancels them) and answer 503; the others get 503 from the gate.
//
//   bench_dispatch_server [--port N] [--key KEY] [--max-connections N] [--threads N] [--log FILE]
//
// Listens on 127.0.0.1 only. Port 0 (the default) takes a free port. Once
// listening it prints "PORT <n>" on standard output, then runs until SIGTERM
// or SIGINT. Without --log the global logger is never created, so every log
// call returns at once; --log FILE (an absolute path) opens the normal log
// file there to measure the cost of the per-request lines.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/ping_body.h"
#include "framework/baseconfig.h"
#include "framework/basethreadapi.h"
#include "framework/httpserver.h"
#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "framework/resourcegate.h"
#include "platform/servicehost.h"

namespace {

using vesmer::framework::GConfig;
using vesmer::framework::TBaseApiThread;
using vesmer::framework::TBaseConfig;
using vesmer::framework::THttpRequest;
using vesmer::framework::THttpResponse;
using vesmer::framework::TGatePass;
using vesmer::framework::TResourceGate;

// A peer that accepted the call and never answers: a call waits until the
// bench lets the calls of the moment go, or the stop cancels them.
class THungResource {
 public:
  void Call() {
    std::unique_lock<std::mutex> lock(FLock);
    const unsigned long generation = FGeneration;
    FCond.wait(lock, [&] { return FGeneration != generation || FCancelled; });
  }
  void ReleaseCalls() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      ++FGeneration;
    }
    FCond.notify_all();
  }
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FCancelled = true;
    }
    FCond.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  unsigned long FGeneration = 0;
  bool FCancelled = false;
};

THungResource gHung;
TResourceGate gHungGate("The hung resource", 4, 16, &vesmer::framework::OutsideWaits());
constexpr std::chrono::milliseconds kHungDeadline{5000};

void SendUnavailable(THttpResponse& resp, const std::string& message) {
  TBaseApiThread::SendJSON(
      resp, "{\"error\":\"Resource not available\", \"message\":\"" + vesmer::framework::JsonEscape(message) + "\"}", 503);
}

class TBenchApiThread final : public TBaseApiThread {
 public:
  TBenchApiThread() : TBaseApiThread(nullptr) {}

 protected:
  // The same check the services make: the X-API-KEY header against the
  // configured key gives the administrator role.
  bool Authorize(const THttpRequest& request, std::string& role, std::string& reason) override {
    const TBaseConfig* config = GConfig();
    if (config != nullptr && !config->ApiKey.empty() && request.GetHeader("X-API-KEY") == config->ApiKey) {
      role = "administrator";
      return true;
    }
    reason = "Invalid API key";
    return false;
  }

  void RegisterRoutes() override {
    TBaseApiThread::RegisterRoutes();
    AddRoute(
        "GET", "/api/ping", "^/api/ping$",
        [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse& resp) {
          SendJSON(resp, vesmer::bench::kPingBody, 200);
        },
        "Ping");
    AddRoute(
        "GET", "/api/hung", "^/api/hung$",
        [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse& resp) {
          TGatePass pass(gHungGate, kHungDeadline);
          if (!pass) {
            SendUnavailable(resp, gHungGate.RefusalText(pass.Why(), kHungDeadline));
            return;
          }
          gHung.Call();
          SendUnavailable(resp, "The hung resource did not answer");
        },
        "Waits on a hung resource");
    AddRoute(
        "POST", "/api/hung/release", "^/api/hung/release$",
        [](const std::vector<std::string>&, const std::string&, const THttpRequest&, THttpResponse& resp) {
          gHung.ReleaseCalls();
          SendJSON(resp, "{\"status\":\"ok\"}", 200);
        },
        "Lets the calls to the hung resource go");
  }
};

[[noreturn]] void Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--port N] [--key KEY] [--max-connections N] [--threads N] [--log FILE]\n",
               program);
  std::exit(2);
}

unsigned long ParseNumber(const char* program, const char* text, unsigned long max) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > max) Usage(program);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  unsigned long maxConnections = 10000;
  unsigned long threads = 0;  // the server's default
  std::string key = "bench-key";
  std::string logFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) Usage(argv[0]);
    const char* value = argv[++i];
    if (arg == "--port") {
      port = ParseNumber(argv[0], value, 65535);
    } else if (arg == "--key") {
      key = value;
    } else if (arg == "--max-connections") {
      maxConnections = ParseNumber(argv[0], value, 100000);
    } else if (arg == "--threads") {
      threads = ParseNumber(argv[0], value, 64);
    } else if (arg == "--log") {
      logFile = value;
    } else {
      Usage(argv[0]);
    }
  }
  if (key.empty() || (!logFile.empty() && logFile.front() != '/')) Usage(argv[0]);

  // Every thread made from here on inherits the blocked signals, so only the
  // sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  vesmer::platform::InitNetwork();

  if (!logFile.empty()) vesmer::framework::InitLogger(logFile);

  auto config = std::make_unique<TBaseConfig>("bench.ini");
  config->Port = static_cast<int32_t>(port);
  config->Whitelist = "127.0.0.1";
  config->ApiKey = key;
  vesmer::framework::SetGConfig(std::move(config));

  int rc = 0;
  {
    TBenchApiThread thread;
    thread.ServerOptions.BindAddress = "127.0.0.1";
    thread.ServerOptions.MaxConnections = static_cast<unsigned>(maxConnections);
    if (threads > 0) thread.ServerOptions.HandlerThreads = static_cast<unsigned>(threads);
    thread.OnCancelWaits([] {
      gHungGate.Close();
      gHung.Cancel();
    });
    thread.Start();
    if (!thread.WaitUntilListening(std::chrono::seconds(5))) {
      std::fprintf(stderr, "cannot listen: %s\n", thread.ListenError().c_str());
      rc = 1;
    } else {
      std::printf("PORT %u\n", static_cast<unsigned>(thread.ListeningPort()));
      std::fflush(stdout);
      int received = 0;
      sigwait(&stopSignals, &received);
    }
    thread.StopServer();
    thread.WaitFor();
  }
  return rc;
}
