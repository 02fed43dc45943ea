// The database side of the benchmark of vessyn's read routes
// (scripts/bench_sync_http.sh), and their limit:
//
//   sync_http_bench prepare --ini FILE --port N --key K --log FILE --record FILE
//       creates a sending database and two receivers from db/schema.sql and
//       db/replication.sql, registers the receivers in the sender's
//       RPL_DATABASES (their "host:path", the server's test user, LAST_ID 0)
//       and writes a vessyn.ini for the sender (mode 0600); every database is
//       named in the record file before it is created
//   sync_http_bench direct --ini FILE --threads N [--seconds S] [--warmup S] [--log FILE]
//       the limit: one TDBWorkerThread with the settings vessyn reads from
//       that file, started and waited for until it is connected and holds
//       both receivers; then N threads call GetReceiversJSON() in a loop, and
//       afterwards, the same way, GetStatusJSON(). Prints per call
//       "<receivers|status>_calls_per_s x", "..._calls n" (of the measured
//       window), "..._cpu_us x" (the process's CPU time per call) and
//       "..._bytes n" (the length of one answer); fails when a call failed,
//       or the worker lost its connection or a receiver meanwhile.
//       --log writes the worker's log there.
//   sync_http_bench drop --record FILE
//       drops every database of the record file that is still there
//
// The counting window opens after the warm-up (default 1 s), once every
// thread runs; starting and connecting the worker are not measured.
//
// Where the Firebird server is and as whom to create databases: see
// bench/db_server.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/benchargs.h"
#include "bench/db_server.h"
#include "bench/serviceini.h"
#include "framework/inifile.h"
#include "framework/logger.h"
#include "sync/threadsync.h"
#include "sync/vessynconfig.h"

namespace {

using namespace vesmer;
using bench::TArgs;

constexpr int kReceivers = 2;
constexpr int kConnectSeconds = 60;  // for the worker to connect and load its receivers

// A new WIN1251 database with the service's schema and the replication
// objects, left on the server (the record file names it for the drop).
fb::TFbConnectParams MakeDatabase(const std::string& stem, const std::string& record) {
  bench::TBenchDatabase db("sync-http-bench-" + stem, bench::DbScript("replication.sql"), false, record);
  return db.Keep();
}

int Prepare(const TArgs& args) {
  const int port = args.GetInt("port", 0, 1, 65535);
  const std::string ini = args.Get("ini"), key = args.Get("key"), log = args.Get("log"), record = args.Get("record");
  if (port == 0 || ini.empty() || key.empty() || log.empty() || record.empty())
    throw std::runtime_error("prepare needs --ini, --port, --key, --log and --record");
  const fb::TFbConnectParams sender = MakeDatabase("sender", record);
  std::vector<fb::TFbConnectParams> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(MakeDatabase("receiver-" + std::to_string(i + 1), record));

  fb::TFbAttachment att = fb::TFbAttachment::Connect(sender);
  for (size_t i = 0; i < receivers.size(); ++i)
    bench::RegisterReceiver(att, std::string(1, static_cast<char>('A' + i)), receivers[i]);
  att.Detach();

  bench::WriteServiceIni(ini, port, key, log, sender, "[remote]\r\nidletimeout=60\r\n");
  std::printf("RECEIVERS %zu\n", receivers.size());
  return 0;
}

// ---- the limit ----

// The worker's own view: connected to the sender, with both receivers loaded.
bool WorkerReady(const sync::TDBWorkerThread& worker) {
  const auto status = nlohmann::json::parse(worker.GetStatusJSON());
  const auto receivers = nlohmann::json::parse(worker.GetReceiversJSON());
  return status.value("status", "") == "connected" && receivers.is_array() &&
         receivers.size() == static_cast<size_t>(kReceivers);
}

struct alignas(64) TThreadState {
  std::atomic<long long> Calls{0};
};

struct TCallResult {
  double CallsPerSecond = 0, CpuMicroseconds = 0;
  long long Calls = 0;
};

// `threads` threads call `call` in a loop: `warmup` seconds, then `seconds`
// counted.
TCallResult MeasureCalls(const std::function<std::string()>& call, int threads, int warmup, int seconds) {
  std::vector<std::unique_ptr<TThreadState>> states;
  for (int t = 0; t < threads; ++t) states.push_back(std::make_unique<TThreadState>());
  std::atomic<bool> stop{false};
  std::atomic<long long> failures{0};
  std::atomic<size_t> bytes{0};
  std::mutex failureLock;
  std::string firstFailure;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::atomic<long long>& calls = states[static_cast<size_t>(t)]->Calls;
      size_t answered = 0;  // what the calls returned, so that none is left out as unused
      while (!stop.load(std::memory_order_relaxed)) {
        try {
          const std::string answer = call();
          if (answer.empty()) throw std::runtime_error("an empty answer");
          answered += answer.size();
          calls.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::exception& e) {
          if (failures.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(failureLock);
            firstFailure = e.what();
          }
        }
      }
      bytes += answered;
    });
  }
  auto sum = [&] {
    long long total = 0;
    for (const auto& s : states) total += s->Calls.load(std::memory_order_relaxed);
    return total;
  };
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  const long long before = sum();
  const double cpuBefore = bench::CpuSeconds();
  const auto opened = bench::Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long after = sum();
  const double cpu = bench::CpuSeconds() - cpuBefore;
  const double elapsed = bench::SecondsSince(opened);
  stop = true;
  for (auto& th : pool) th.join();
  if (failures.load() > 0)
    throw std::runtime_error(std::to_string(failures.load()) + " calls failed, the first: " + firstFailure);
  if (bytes.load() == 0) throw std::runtime_error("no call answered");
  TCallResult r;
  r.Calls = after - before;
  r.CallsPerSecond = static_cast<double>(r.Calls) / elapsed;
  r.CpuMicroseconds = r.Calls > 0 ? cpu * 1e6 / static_cast<double>(r.Calls) : 0;
  return r;
}

int Direct(const TArgs& args) {
  const std::string ini = args.Get("ini");
  const int threads = args.GetInt("threads", 0, 1, 256);
  const int seconds = args.GetInt("seconds", 5, 1, 600);
  const int warmup = args.GetInt("warmup", 1, 0, 60);
  if (ini.empty() || threads == 0) throw std::runtime_error("direct needs --ini and --threads");
  if (!args.Get("log").empty()) framework::InitLogger(args.Get("log"));

  // The settings vessyn takes from the same file (TSyncSettings::FromConfig).
  sync::TVessynConfig config;
  config.LoadFromIni(framework::TIniFile::LoadFromFile(ini));
  sync::TSyncSettings settings;
  settings.Dsn = config.Dsn;
  settings.User = config.User;
  settings.Password = config.Password;
  settings.RetryInterval = config.RetryInterval;
  settings.IdleTimeout = config.IdleTimeout;

  framework::TSharedAppContext context;
  auto worker = std::make_unique<sync::TDBWorkerThread>(&context, settings);
  worker->Start();
  const auto started = bench::Clock::now();
  while (!WorkerReady(*worker)) {
    if (bench::SecondsSince(started) > kConnectSeconds)
      throw std::runtime_error("the worker is not ready after " + std::to_string(kConnectSeconds) +
                               " s: status " + worker->GetStatusJSON() + ", receivers " + worker->GetReceiversJSON());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("connected_s %.3f\n", bench::SecondsSince(started));

  const sync::TDBWorkerThread& w = *worker;
  const struct {
    const char* Name;
    std::function<std::string()> Call;
  } works[] = {{"receivers", [&w] { return w.GetReceiversJSON(); }}, {"status", [&w] { return w.GetStatusJSON(); }}};
  for (const auto& work : works) {
    const TCallResult r = MeasureCalls(work.Call, threads, warmup, seconds);
    if (!WorkerReady(w))
      throw std::runtime_error(std::string("the worker lost its connection or a receiver during the ") + work.Name +
                               " run: " + w.GetStatusJSON() + " " + w.GetReceiversJSON());
    std::printf("%s_calls_per_s %.2f\n%s_calls %lld\n%s_cpu_us %.3f\n%s_bytes %zu\n", work.Name, r.CallsPerSecond,
                work.Name, r.Calls, work.Name, r.CpuMicroseconds, work.Name, work.Call().size());
    std::fflush(stdout);
  }
  worker.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const TArgs args = bench::ParseModeArgs(argc, argv, "usage: sync_http_bench prepare|direct|drop [options]");
    if (args.Mode == "prepare") return Prepare(args);
    if (args.Mode == "direct") return Direct(args);
    if (args.Mode == "drop") return bench::DropRecorded(args.Get("record"), "sync_http_bench", false);
    throw std::runtime_error("the mode is prepare, direct or drop, not " + args.Mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_http_bench: %s\n", e.what());
    return 1;
  }
}
