// Replay rate of the replication engine (sync/threadsync.h) against the limit,
// two plain replay loops of the same logged statements through the access
// layer; scripts/bench_sync.sh runs it:
//
//   bench_sync run [--rows N] [--runs R] [--old-rows M] [--timeout S] [--record FILE] [--log FILE]
//                  [--async-writes]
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
//   direct  (the limit) two more fresh receivers, one thread each with its
//           own attachment (WIN1251), the statements in id order in
//           transactions of 1,000: EXECUTE PROCEDURE SET_REPLICATING_NOW('1')
//           (prepared once), the statements, commit. The texts are read from
//           the sender before the clock starts.
//   one by one  once, on the first M statements (default 5000): the same
//           direct loop with one transaction per statement, the way the
//           engine replayed before (and faster than it did: the figure is
//           the old engine's upper bound).
//
// The engine and direct runs alternate R times (default 3), each on fresh
// databases. Every receiver must end with the rows the log describes;
// otherwise the run fails. Each timed run may take S seconds (default 1200).
// Every database is named in FILE before it is created and is dropped at the
// end, also when the run fails. SIGINT and SIGTERM end the run, but the
// client library closes every connection on them first, so then (as after a
// kill) drop removes what the run left behind. --log writes the engine's log
// there. The last two lines are the verdicts on the medians: engine/direct
// (direct time over engine time, target >= 0.5) and the engine's statements
// per second over the one-by-one figure (target >= 10).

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
constexpr double kSpeedupTarget = 10;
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
void ReplayDirect(fb::TFbConnectParams params, const std::vector<std::string>& texts, size_t count, size_t perTransaction,
                  std::atomic<bool>& stop, std::string& failure) {
  try {
    params.Charset = "WIN1251";
    fb::TFbAttachment att = fb::TFbAttachment::Connect(params);
    fb::TFbTransaction tr = att.StartTransaction();
    fb::TFbStatement mark = att.Prepare(tr, "EXECUTE PROCEDURE SET_REPLICATING_NOW('1')");
    tr.Commit();
    for (size_t from = 0; from < count; from += perTransaction) {
      if (stop.load(std::memory_order_relaxed)) return;
      tr = att.StartTransaction();
      mark.Execute(tr);
      for (size_t i = from; i < std::min(count, from + perTransaction); ++i) att.ExecuteImmediate(tr, texts[i]);
      tr.Commit();
    }
  } catch (const std::exception& e) {
    failure = e.what();
    stop = true;
  }
}

double RunDirect(const bench::TBenchDatabase& a, const bench::TBenchDatabase& b, const std::vector<std::string>& texts,
                 size_t count, size_t perTransaction, int timeout, double& cpuSeconds) {
  std::atomic<bool> stop{false};
  std::string failA, failB;
  const double cpu = bench::CpuSeconds();
  const auto start = bench::Clock::now();
  std::thread ta(ReplayDirect, a.Params(), std::cref(texts), count, perTransaction, std::ref(stop), std::ref(failA));
  std::thread tb(ReplayDirect, b.Params(), std::cref(texts), count, perTransaction, std::ref(stop), std::ref(failB));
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Run(const TArgs& args) {
  const int rows = args.GetInt("rows", 100000, 1000, 1000000);
  const int runs = args.GetInt("runs", 3, 1, 15);
  const int oldRows = std::min(rows, args.GetInt("old-rows", 5000, 100, 1000000));
  const int timeout = args.GetInt("timeout", 1200, 10, 3600);
  if (!args.Get("log").empty()) framework::InitLogger(args.Get("log"));
  const bool asyncWrites = args.Has("async-writes");
  TDatabases dbs(args.Get("record"), asyncWrites);
  const std::string expected = ExpectedContent(rows);
  auto check = [&](const bench::TBenchDatabase& db, const char* name, const std::string& want) {
    const std::string got = Content(db);
    if (got != want)
      throw std::runtime_error(std::string(name) + " holds other rows than the log gives (" +
                               std::to_string(std::count(got.begin(), got.end(), '\n')) + " rows, hash " +
                               std::to_string(Fnv1a(got)) + "; expected " +
                               std::to_string(std::count(want.begin(), want.end(), '\n')) + " rows, hash " +
                               std::to_string(Fnv1a(want)) + ")");
  };

  std::vector<double> engineRates, ratios;
  std::vector<std::string> texts;
  int64_t growthMax = 0;
  for (int run = 1; run <= runs; ++run) {
    auto made = bench::Clock::now();
    const std::string n = std::to_string(run);
    bench::TBenchDatabase& sender = dbs.Make("sender-" + n);
    bench::TBenchDatabase& engineA = dbs.Make("engine-a-" + n);
    bench::TBenchDatabase& engineB = dbs.Make("engine-b-" + n);
    FillLog(sender, rows);
    // Read now: the engine clears the log rows every receiver has applied.
    if (texts.empty()) texts = ReadLog(sender);
    if (static_cast<int>(texts.size()) != rows)
      throw std::runtime_error("the log holds " + std::to_string(texts.size()) + " rows");
    {
      fb::TFbAttachment att = sender.Connect();
      bench::RegisterReceiver(att, "A", engineA.Params());
      bench::RegisterReceiver(att, "B", engineB.Params());
    }
    std::printf("run %d: sender, two receivers and %d log rows made in %.1f s (forced writes %s)\n", run, rows,
                bench::SecondsSince(made), asyncWrites ? "off" : "as the server gives them");
    std::fflush(stdout);

    const TEngineResult engine = RunEngine(sender, timeout);
    check(engineA, "engine receiver A", expected);
    check(engineB, "engine receiver B", expected);
    std::printf(
        "run %d: engine  %9.0f statements/s per receiver  %8.3f s (first progress at %.2f s, receivers done at "
        "%.3f s and %.3f s), CPU %.2f s, stopped in %.3f s\n",
        run, rows / engine.Seconds, engine.Seconds, engine.FirstProgress, engine.Done.at(0), engine.Done.at(1),
        engine.Cpu, engine.StopSeconds);
    std::fflush(stdout);
    growthMax = std::max(growthMax, engine.RssPeakKiB - engine.RssBeforeKiB);
    engineA.Drop();
    engineB.Drop();
    sender.Drop();

    bench::TBenchDatabase& directA = dbs.Make("direct-a-" + n);
    bench::TBenchDatabase& directB = dbs.Make("direct-b-" + n);
    double directCpu = 0;
    const double direct = RunDirect(directA, directB, texts, texts.size(), 1000, timeout, directCpu);
    check(directA, "direct receiver A", expected);
    check(directB, "direct receiver B", expected);
    std::printf("run %d: direct  %9.0f statements/s per receiver  %8.3f s, CPU %.2f s (transactions of 1,000)\n", run,
                rows / direct, direct, directCpu);
    std::printf("run %d: engine/direct = %.2f\n", run, direct / engine.Seconds);
    std::fflush(stdout);
    directA.Drop();
    directB.Drop();
    engineRates.push_back(rows / engine.Seconds);
    ratios.push_back(direct / engine.Seconds);
  }

  // One statement per transaction, on the first statements.
  bench::TBenchDatabase& oldA = dbs.Make("one-by-one-a");
  bench::TBenchDatabase& oldB = dbs.Make("one-by-one-b");
  double oldCpu = 0;
  const double old = RunDirect(oldA, oldB, texts, static_cast<size_t>(oldRows), 1, timeout, oldCpu);
  check(oldA, "one-by-one receiver A", ExpectedContent(oldRows));
  check(oldB, "one-by-one receiver B", ExpectedContent(oldRows));
  const double oldRate = oldRows / old;
  std::printf("one by one  %9.0f statements/s per receiver  %8.3f s for %d statements, CPU %.2f s\n", oldRate, old,
              oldRows, oldCpu);
  std::printf("all receivers hold the rows the log describes (hash %016llx for %d statements)\n",
              static_cast<unsigned long long>(Fnv1a(expected)), rows);

  std::printf("%s: engine memory growth = %.1f MB (target < 64; the largest of %d runs)\n",
              growthMax < kMemoryTargetKiB ? "PASS" : "MISS", MiB(growthMax), runs);
  const double speedup = std::round(Median(engineRates) / oldRate * 10) / 10;  // judged as printed
  std::printf("%s: engine statements/s over one statement per transaction = %.1f (median of %d, target >= 10)\n",
              speedup >= kSpeedupTarget ? "PASS" : "MISS", speedup, runs);
  const double ratio = std::round(Median(ratios) * 100) / 100;  // judged as printed
  std::printf("%s: engine/direct = %.2f (median of %d, target >= 0.5)\n", ratio >= kRatioTarget ? "PASS" : "MISS",
              ratio, runs);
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
