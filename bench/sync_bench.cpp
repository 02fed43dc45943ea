// Replay rate of the replication engine (sync/threadsync.h) against the limit,
// two plain replay loops of the same logged statements through the access
// layer; scripts/bench_sync.sh runs it:
//
//   bench_sync run [--rows N] [--timeout S] [--record FILE] [--log FILE] [--async-writes]
//   bench_sync drop --record FILE
//
// run: a fresh sending database gets N rows in RPL_LOG (default 100000),
// written straight into the table (no trigger, no event), each an
// UPDATE OR INSERT of a row of R_STORAGES with Cyrillic text, the ids cycling
// over 1..5000 so most of them change a row that is there already.
//
//   engine  two fresh receivers registered in RPL_DATABASES with LAST_ID 0;
//           TDBWorkerThread is started and finds both behind. The time runs
//           from Start() until RPL_DATABASES shows both at the end of the log
//           (asked every 50 ms on an attachment of its own); the process's
//           VmRSS is sampled at the same time, its growth over the value
//           before Start() is reported.
//   direct  two more fresh receivers, one thread each with its own attachment
//           (WIN1251), every statement in id order in a transaction of its own:
//           EXECUTE PROCEDURE SET_REPLICATING_NOW('1') (prepared once), the
//           statement, commit. The texts are read from the sender before the
//           clock starts.
//
// All four receivers must end with the same rows in R_STORAGES, the rows the
// log describes; otherwise the run fails. Each timed run may take S seconds
// (default 1200). Every database is named in FILE before it is created and
// is dropped at the end, also when the run fails. SIGINT and SIGTERM end
// the run, but the client library closes every connection on them first, so
// then (as after a kill) drop removes what the run left behind. --log writes
// the engine's log there. The last line is the verdict on engine/direct
// (direct time over engine time, target >= 0.5).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchargs.h"
#include "bench/db_server.h"
#include "framework/logger.h"
#include "sync/threadsync.h"

namespace {

using namespace vesmer;
using bench::TArgs;

constexpr int kKeys = 5000;        // R_STORAGES ids the statements cycle over
constexpr int kFillChunk = 10000;  // log rows per filling transaction
constexpr double kRatioTarget = 0.5;
constexpr int64_t kMemoryTargetKiB = 64 * 1024;

volatile std::sig_atomic_t gSignal = 0;
void OnSignal(int signal) { gSignal = signal; }

void CheckInterrupted() {
  if (gSignal != 0) throw std::runtime_error("interrupted by signal " + std::to_string(gSignal));
}

// Key and text of statement `i` (1-based); the last statement of a key holds
// the name its row ends with.
int KeyOf(int i) { return (i - 1) % kKeys + 1; }
std::string NameOf(int i) { return "Склад №" + std::to_string(KeyOf(i)) + " 'кв' : тест " + std::to_string(i); }

// The fresh databases of the run, each named in the record file once made.
class TDatabases {
 public:
  TDatabases(std::string record, bool asyncWrites) : FRecord(std::move(record)), FAsync(asyncWrites) {}
  bench::TBenchDatabase& Make(const std::string& stem) {
    CheckInterrupted();
    FItems.push_back(std::make_unique<bench::TBenchDatabase>("sync-bench-" + stem, bench::DbScript("replication.sql"),
                                                             FAsync, FRecord));
    return *FItems.back();
  }

 private:
  std::string FRecord;
  bool FAsync;
  std::vector<std::unique_ptr<bench::TBenchDatabase>> FItems;
};

const fb::TFbTransactionOptions kReadOptions{fb::TFbIsolation::ReadCommitted, true, true, 15};

// Writes the log in transactions of kFillChunk rows, on the server.
void FillLog(bench::TBenchDatabase& sender, int rows) {
  fb::TFbAttachment att = sender.Connect();
  for (int from = 0; from < rows; from += kFillChunk) {
    CheckInterrupted();
    const int to = std::min(rows, from + kFillChunk);
    fb::TFbTransaction tr = att.StartTransaction();
    att.ExecuteImmediate(
        tr, "EXECUTE BLOCK AS\n"
            "  DECLARE I INTEGER = " + std::to_string(from) + ";\n"
            "  DECLARE K INTEGER;\n"
            "BEGIN\n"
            "  WHILE (I < " + std::to_string(to) + ") DO\n"
            "  BEGIN\n"
            "    I = I + 1;\n"
            "    K = MOD(I - 1, " + std::to_string(kKeys) + ") + 1;\n"
            "    INSERT INTO RPL_LOG (RPL_SQL, TABLE_NAME, OPERATION)\n"
            "    VALUES ('UPDATE OR INSERT INTO R_STORAGES (ID, NAME) VALUES (' || :K ||\n"
            "            ', ''Склад №' || :K || ' ''''кв'''' : тест ' || :I || ''') MATCHING (ID)',\n"
            "            'R_STORAGES', 'I');\n"
            "  END\n"
            "END");
    tr.Commit();
  }
}

// The rows of R_STORAGES as "ID<tab>NAME" lines, in id order.
std::string Content(const bench::TBenchDatabase& db) {
  fb::TFbAttachment att = db.Connect();
  fb::TFbTransaction tr = att.StartTransaction(kReadOptions);
  fb::TFbStatement st = att.Prepare(tr, "SELECT ID, NAME FROM R_STORAGES ORDER BY ID");
  fb::TFbResultSet rs = st.Open(tr);
  std::string text;
  while (rs.Next()) text += rs.Row()[0].AsText() + '\t' + rs.Row()[1].AsText() + '\n';
  return text;
}

std::string ExpectedContent(int rows) {
  std::string text;
  for (int k = 1; k <= std::min(rows, kKeys); ++k) {
    const int last = k + (rows - k) / kKeys * kKeys;
    text += std::to_string(k) + '\t' + NameOf(last) + '\n';
  }
  return text;
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

struct TEngineResult {
  double Seconds = 0, Cpu = 0, StopSeconds = 0, FirstProgress = 0;
  std::vector<double> Done;  // per receiver, seconds from Start()
  int64_t RssBeforeKiB = 0, RssPeakKiB = 0;
};

TEngineResult RunEngine(bench::TBenchDatabase& sender, int timeout) {
  framework::TSharedAppContext context;
  sync::TSyncSettings settings;
  settings.Dsn = sender.Params().Database;
  settings.User = sender.Params().User;
  settings.Password = sender.Params().Password;
  settings.RetryInterval = 1;
  settings.IdleTimeout = 60;
  fb::TFbAttachment poll = sender.Connect();
  fb::TFbTransaction tr = poll.StartTransaction(kReadOptions);
  const int64_t lastId = poll.Prepare(tr, "SELECT MAX(ID) FROM RPL_LOG").ExecuteReturning(tr)[0].AsInt64();
  fb::TFbStatement progress = poll.Prepare(tr, "SELECT ID, LAST_ID FROM RPL_DATABASES ORDER BY ID");
  tr.Commit();

  TEngineResult r;
  auto worker = std::make_unique<sync::TDBWorkerThread>(&context, settings);
  r.RssBeforeKiB = r.RssPeakKiB = bench::ProcStatusKiB("VmRSS");
  const double cpu = bench::CpuSeconds();
  const auto start = bench::Clock::now();
  worker->Start();
  std::map<int64_t, double> done;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.RssPeakKiB = std::max(r.RssPeakKiB, bench::ProcStatusKiB("VmRSS"));
    tr = poll.StartTransaction(kReadOptions);
    fb::TFbResultSet rs = progress.Open(tr);
    size_t receivers = 0;
    while (rs.Next()) {
      ++receivers;
      const int64_t id = rs.Row()[0].AsInt64();
      if (r.FirstProgress == 0 && rs.Row()[1].AsInt64() > 0) r.FirstProgress = bench::SecondsSince(start);
      if (rs.Row()[1].AsInt64() >= lastId && !done.count(id)) done[id] = bench::SecondsSince(start);
    }
    tr.Commit();
    if (receivers > 0 && done.size() == receivers) break;
    if (gSignal != 0 || bench::SecondsSince(start) > timeout) {
      std::fprintf(stderr, "receivers: %s\n", worker->GetReceiversJSON().c_str());
      CheckInterrupted();
      throw std::runtime_error("the engine did not finish within " + std::to_string(timeout) + " s");
    }
  }
  r.Seconds = bench::SecondsSince(start);
  r.Cpu = bench::CpuSeconds() - cpu;
  for (const auto& d : done) r.Done.push_back(d.second);
  const auto stopping = bench::Clock::now();
  worker.reset();
  r.StopSeconds = bench::SecondsSince(stopping);
  return r;
}

std::vector<std::string> ReadLog(bench::TBenchDatabase& sender) {
  fb::TFbAttachment att = sender.Connect();
  fb::TFbTransaction tr = att.StartTransaction(kReadOptions);
  fb::TFbStatement st = att.Prepare(tr, "SELECT RPL_SQL FROM RPL_LOG ORDER BY ID");
  fb::TFbResultSet rs = st.Open(tr);
  std::vector<std::string> texts;
  while (rs.Next()) texts.push_back(rs.Row()[0].AsText());
  return texts;
}

// Replays every statement on the receiver, as a loop of its own; sets `failure`
// (and stops) on an error, stops when `stop` is set.
void ReplayDirect(fb::TFbConnectParams params, const std::vector<std::string>& texts, std::atomic<bool>& stop,
                  std::string& failure) {
  try {
    params.Charset = "WIN1251";
    fb::TFbAttachment att = fb::TFbAttachment::Connect(params);
    fb::TFbTransaction tr = att.StartTransaction();
    fb::TFbStatement mark = att.Prepare(tr, "EXECUTE PROCEDURE SET_REPLICATING_NOW('1')");
    tr.Commit();
    for (const std::string& sql : texts) {
      if (stop.load(std::memory_order_relaxed)) return;
      tr = att.StartTransaction();
      mark.Execute(tr);
      att.ExecuteImmediate(tr, sql);
      tr.Commit();
    }
  } catch (const std::exception& e) {
    failure = e.what();
    stop = true;
  }
}

double RunDirect(const bench::TBenchDatabase& a, const bench::TBenchDatabase& b, const std::vector<std::string>& texts,
                 int timeout, double& cpuSeconds) {
  std::atomic<bool> stop{false};
  std::string failA, failB;
  const double cpu = bench::CpuSeconds();
  const auto start = bench::Clock::now();
  std::thread ta(ReplayDirect, a.Params(), std::cref(texts), std::ref(stop), std::ref(failA));
  std::thread tb(ReplayDirect, b.Params(), std::cref(texts), std::ref(stop), std::ref(failB));
  std::thread watch([&] {
    while (!stop && bench::SecondsSince(start) < timeout && gSignal == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  ta.join();
  tb.join();
  const double seconds = bench::SecondsSince(start);
  cpuSeconds = bench::CpuSeconds() - cpu;
  const bool finished = !stop.exchange(true);
  watch.join();
  if (!failA.empty() || !failB.empty()) throw std::runtime_error("direct replay failed: " + failA + " " + failB);
  CheckInterrupted();
  if (!finished) throw std::runtime_error("the direct replay did not finish within " + std::to_string(timeout) + " s");
  return seconds;
}

double MiB(int64_t kib) { return static_cast<double>(kib) / 1024.0; }

int Run(const TArgs& args) {
  const int rows = args.GetInt("rows", 100000, 1000, 1000000);
  const int timeout = args.GetInt("timeout", 1200, 10, 3600);
  if (!args.Get("log").empty()) framework::InitLogger(args.Get("log"));
  const bool asyncWrites = args.Has("async-writes");
  TDatabases dbs(args.Get("record"), asyncWrites);

  auto made = bench::Clock::now();
  bench::TBenchDatabase& sender = dbs.Make("sender");
  bench::TBenchDatabase& engineA = dbs.Make("engine-a");
  bench::TBenchDatabase& engineB = dbs.Make("engine-b");
  FillLog(sender, rows);
  // Read now: the engine clears the log rows every receiver has applied.
  const std::vector<std::string> texts = ReadLog(sender);
  if (static_cast<int>(texts.size()) != rows)
    throw std::runtime_error("the log holds " + std::to_string(texts.size()) + " rows");
  {
    fb::TFbAttachment att = sender.Connect();
    bench::RegisterReceiver(att, "A", engineA.Params());
    bench::RegisterReceiver(att, "B", engineB.Params());
  }
  std::printf("sender, two receivers and %d log rows made in %.1f s (forced writes %s)\n", rows,
              bench::SecondsSince(made), asyncWrites ? "off" : "as the server gives them");
  std::fflush(stdout);

  const TEngineResult engine = RunEngine(sender, timeout);
  const std::string expected = ExpectedContent(rows);
  auto check = [&](const bench::TBenchDatabase& db, const char* name) {
    const std::string got = Content(db);
    if (got != expected)
      throw std::runtime_error(std::string(name) + " holds other rows than the log gives (" +
                               std::to_string(std::count(got.begin(), got.end(), '\n')) + " rows, hash " +
                               std::to_string(Fnv1a(got)) + "; expected " + std::to_string(std::min(rows, kKeys)) +
                               " rows, hash " + std::to_string(Fnv1a(expected)) + ")");
  };
  check(engineA, "engine receiver A");
  check(engineB, "engine receiver B");
  std::printf(
      "engine  %9.0f statements/s per receiver  %8.3f s (first progress at %.2f s, receivers done at "
      "%.3f s and %.3f s), CPU %.2f s, stopped in %.3f s\n",
      rows / engine.Seconds, engine.Seconds, engine.FirstProgress, engine.Done.at(0), engine.Done.at(1), engine.Cpu,
      engine.StopSeconds);
  std::fflush(stdout);
  engineA.Drop();
  engineB.Drop();

  bench::TBenchDatabase& directA = dbs.Make("direct-a");
  bench::TBenchDatabase& directB = dbs.Make("direct-b");
  double directCpu = 0;
  const double direct = RunDirect(directA, directB, texts, timeout, directCpu);
  check(directA, "direct receiver A");
  check(directB, "direct receiver B");
  std::printf("direct  %9.0f statements/s per receiver  %8.3f s, CPU %.2f s\n", rows / direct, direct, directCpu);
  std::printf("all four receivers hold the same %d rows of R_STORAGES (hash %016llx)\n", std::min(rows, kKeys),
              static_cast<unsigned long long>(Fnv1a(expected)));

  const int64_t growth = engine.RssPeakKiB - engine.RssBeforeKiB;
  std::printf("engine memory: VmRSS %.1f MiB before Start(), peak %.1f MiB during the run\n", MiB(engine.RssBeforeKiB),
              MiB(engine.RssPeakKiB));
  std::printf("%s: engine memory growth = %.1f MB (target < 64)\n", growth < kMemoryTargetKiB ? "PASS" : "MISS",
              MiB(growth));
  const double ratio = std::round(direct / engine.Seconds * 100) / 100;  // judged as printed
  std::printf("%s: engine/direct = %.2f (target >= 0.5)\n", ratio >= kRatioTarget ? "PASS" : "MISS", ratio);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  try {
    const TArgs args = bench::ParseModeArgs(argc, argv, "usage: bench_sync run|drop [options]", {"async-writes"});
    if (args.Mode == "run") return Run(args);
    if (args.Mode == "drop") return bench::DropRecorded(args.Get("record"), "bench_sync", true);
    throw std::runtime_error("the mode is run or drop, not " + args.Mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sync: %s\n", e.what());
    return 1;
  }
}
