// The database side of the REST benchmark (scripts/bench_rest.sh):
//
//   rest_bench prepare --ini FILE --port N --key K --log FILE [--rows N] [--async-writes]
//       creates a database from db/schema.sql with N goods (default 5000) and
//       writes a vesrest.ini for it (mode 0600); prints "MIN_ID n",
//       "MAX_ID n", "ROWS n" and "FORCED_WRITES 0|1". With --async-writes the
//       database's forced writes are switched off.
//   rest_bench limit --ini FILE --work get|list|create|update --threads N
//                    --min-id LO --max-id HI [--seconds S] [--warmup S] [--tag T]
//                    [--via plain|layer]
//       the limit: the work of one vesrest request done the best direct way
//       with the same client library, from N threads, each with its own
//       attachment and its statement prepared once; prints "calls_per_s x",
//       "calls n" (both of the measured window) and "text_bytes n" (what the
//       reads fetched), and fails when any call failed. With --via plain (the
//       default) the calls are libfbclient's object API alone
//       (bench/plain_client.h: values bound by position into a message laid
//       out once, rows read from the message as the server describes it);
//       with --via layer they go through the project's access layer
//       (fb/fbdatabase.h), to show what that layer costs.
//   rest_bench serve --ini FILE [--port N]
//       the ceiling of any HTTP service doing this work: a bare HTTP/1.1
//       server on 127.0.0.1 (port 0, the default, takes a free one; prints
//       "PORT n" once listening) with a thread per connection, each with the
//       plain client's attachment and statements (kept for the next
//       connection when it closes), that runs the limit's call
//       for every request and answers 200 with a body of vesrest's size:
//       GET .../goods/{id} get, GET .../goods?... list, POST create (a name
//       of its own, the body is read and not parsed), PUT .../goods/{id}
//       update; no JSON, no log, no routing beyond that. An update of no row
//       is answered 404, a failed call 500. Runs until killed.
//   rest_bench drop --ini FILE
//       drops the database named by the file
//
// The limit runs the statements vesrest runs for the requests (the texts
// TDBWorkerThread builds in rest/references.cpp), with the parameters bound
// as vesrest binds JSON values (integers as INTEGER, fractions as DOUBLE,
// strings as text):
//
//   get     GET /api/references/goods/{id}, random ids from LO to HI:
//             SELECT * FROM R_TOVAR WHERE ID = :ID
//   list    GET /api/references/goods?page=1&limit=100:
//             SELECT FIRST :LIMIT_P SKIP :OFFSET_P * FROM R_TOVAR ORDER BY ID
//   create  POST /api/references/goods with {"NAME", "ARTICLE", "GROUP_ID",
//           "MEASURE_ID", "PRICE_OUT"}, a new name each call:
//             INSERT INTO R_TOVAR (NAME, ARTICLE, GROUP_ID, MEASURE_ID, PRICE_OUT)
//             VALUES (:P_NAME, :P_ARTICLE, :P_GROUP_ID, :P_MEASURE_ID, :P_PRICE_OUT)
//   update  PUT /api/references/goods/{id} with {"NAME"}:
//             UPDATE R_TOVAR SET NAME = :P_NAME WHERE ID = :P_ID_PARAM RETURNING 1
//           (the returned value, NULL when no row had that id, tells a
//           changed row from a missing one in the statement's own answer)
//
// Each call: reads in the thread's read-only read-committed transaction,
// kept open between calls (renewed every 10 s, as vesrest renews its own),
// every row fetched and every field read (the layer: as text); writes in a
// read-write read-committed transaction of their own, which waits up to 15 s
// for a lock (vesrest's default) and commits. An insert of one row either
// succeeds or fails: no count of affected rows is asked. Updates: thread t of N owns the t-th of N equal slices
// of LO..HI and walks it in a scattered order that visits every id of the
// slice once before any again, so no two threads ever update the same row.
//
// The counting window opens after the warm-up, once every thread has
// connected and prepared its statement; connecting is not measured.
//
// Where the Firebird server is and as whom to create databases: the
// VESMER_FB_HOST, VESMER_FB_USER, VESMER_FB_PASSWORD and VESMER_FB_DIR
// variables, else the file that scripts/setup.sh writes
// (/etc/vesmer-test/firebird.env, or the file named by VESMER_FB_ENV_FILE).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fb/fbdatabase.h"
#include "bench/benchargs.h"
#include "bench/db_server.h"
#include "bench/plain_client.h"
#include "bench/serviceini.h"
#include "fb/fbscript.h"
#include "framework/inifile.h"

namespace {

using namespace vesmer;
using Clock = std::chrono::steady_clock;

using bench::TArgs;

TArgs ParseArgs(int argc, char** argv) {
  TArgs a = bench::ParseModeArgs(argc, argv, "usage: rest_bench prepare|limit|serve|drop --ini FILE [options]",
                                 {"async-writes"});
  if (a.Get("ini").empty()) throw std::runtime_error("--ini is required");
  return a;
}

using bench::ParamsFromIni;

int Prepare(const TArgs& args) {
  const int rows = args.GetInt("rows", 5000, 1, 1000000);
  const int port = args.GetInt("port", 0, 1, 65535);
  if (port == 0 || args.Get("key").empty() || args.Get("log").empty())
    throw std::runtime_error("prepare needs --port, --key and --log");
  fb::TFbConnectParams p = bench::NewDatabaseParams("rest-bench");
  {
    fb::TFbAttachment att = fb::TFbAttachment::Create(p, {"WIN1251", 0});
    fb::RunSqlScript(att, bench::DbScript("schema.sql"));
    fb::TFbTransaction tr = att.StartTransaction();
    att.ExecuteImmediate(tr,
                         "INSERT INTO R_GROUPS (ID, NAME, PARENT) VALUES (1, 'Напої', 0)");
    att.ExecuteImmediate(tr, "INSERT INTO R_MEASURES (ID, NAME, SHORT_NAME, CODE) VALUES (1, 'штука', 'шт', '2009')");
    att.ExecuteImmediate(tr, "INSERT INTO R_CONTRAGENTS (ID, NAME, ALIAS, CTYPE) VALUES (1, 'ТОВ Постачальник', 'П', 1)");
    fb::TFbStatement st = att.Prepare(
        tr,
        "INSERT INTO R_TOVAR (NAME, SECNAME, ARTICLE, EAN13, GROUP_ID, MEASURE_ID, CAGENT_ID, PRICE_IN, PRICE_OUT, "
        "WEIGHT, DESCRIPTION) VALUES (:NAME, :SECNAME, :ARTICLE, :EAN13, 1, 1, 1, :PRICE_IN, :PRICE_OUT, :WEIGHT, "
        ":DESCRIPTION)");
    for (int i = 1; i <= rows; ++i) {
      st.Set("NAME", "Товар тестовий №" + std::to_string(i));
      st.Set("SECNAME", "Test item " + std::to_string(i));
      st.Set("ARTICLE", "ART-" + std::to_string(100000 + i));
      st.Set("EAN13", static_cast<int64_t>(4820000000000LL + i));
      st.Set("PRICE_IN", 10.0 + i % 100);
      st.Set("PRICE_OUT", 12.5 + i % 100);
      st.Set("WEIGHT", 0.25 * (i % 8));
      st.Set("DESCRIPTION", std::string("Опис товару для перевірки швидкості, рядок ") + std::to_string(i));
      st.Execute(tr);
    }
    tr.Commit();
  }
  if (args.Has("async-writes")) bench::SetAsyncWrites(p);
  bench::WriteServiceIni(args.Get("ini"), port, args.Get("key"), args.Get("log"), p);

  fb::TFbAttachment att = fb::TFbAttachment::Connect(p);
  fb::TFbTransaction tr = att.StartTransaction();
  fb::TFbStatement q = att.Prepare(tr, "SELECT MIN(ID), MAX(ID), COUNT(*) FROM R_TOVAR");
  fb::TFbResultSet rs = q.Open(tr);
  if (!rs.Next()) throw std::runtime_error("no goods");
  std::printf("MIN_ID %lld\nMAX_ID %lld\nROWS %lld\n", static_cast<long long>(rs.Row()[0].AsInt64()),
              static_cast<long long>(rs.Row()[1].AsInt64()), static_cast<long long>(rs.Row()[2].AsInt64()));
  rs.Close();
  fb::TFbStatement fw = att.Prepare(tr, "SELECT MON$FORCED_WRITES FROM MON$DATABASE");
  fb::TFbResultSet fwRows = fw.Open(tr);
  if (fwRows.Next()) std::printf("FORCED_WRITES %lld\n", static_cast<long long>(fwRows.Row()[0].AsInt64()));
  fwRows.Close();
  tr.Commit();
  return 0;
}

// ---- the limit ----

enum class TWork { Get, List, Create, Update };

TWork WorkFromName(const std::string& name) {
  if (name == "get") return TWork::Get;
  if (name == "list") return TWork::List;
  if (name == "create") return TWork::Create;
  if (name == "update") return TWork::Update;
  throw std::runtime_error("--work must be get, list, create or update");
}

// The statements of TDBWorkerThread (rest/references.cpp) for the goods book:
// GetRecord, ListRecords, InsertStatement for the create payload, UpdateRecord
// for {"NAME"}.
const char* SqlOf(TWork work) {
  switch (work) {
    case TWork::Get: return "SELECT * FROM R_TOVAR WHERE ID = :ID";
    case TWork::List: return "SELECT FIRST :LIMIT_P SKIP :OFFSET_P * FROM R_TOVAR ORDER BY ID";
    case TWork::Create:
      return "INSERT INTO R_TOVAR (NAME, ARTICLE, GROUP_ID, MEASURE_ID, PRICE_OUT) "
             "VALUES (:P_NAME, :P_ARTICLE, :P_GROUP_ID, :P_MEASURE_ID, :P_PRICE_OUT)";
    case TWork::Update: return "UPDATE R_TOVAR SET NAME = :P_NAME WHERE ID = :P_ID_PARAM RETURNING 1";
  }
  return "";
}

// One thread's calls, the same work either way.
class TCalls {
 public:
  virtual ~TCalls() = default;
  // Reads: the rows read (bytes grows by what they held).
  virtual size_t Get(int32_t id, size_t& bytes) = 0;
  virtual size_t List(size_t& bytes) = 0;
  virtual void Create(const std::string& name, const std::string& article) = 0;
  // False when no row has the id.
  virtual bool Update(int32_t id, const std::string& name) = 0;
  // After a failed call: the reads' transaction is renewed by the next read.
  virtual void Reset() noexcept = 0;
};

constexpr auto kReadRenewal = std::chrono::seconds(10);  // as vesrest renews its own

// Through the project's access layer.
class TLayerCalls : public TCalls {
 public:
  TLayerCalls(const fb::TFbConnectParams& params, TWork work) : FAtt(fb::TFbAttachment::Connect(params)) {
    fb::TFbTransaction tr = FAtt.StartTransaction();
    FSt = FAtt.Prepare(tr, SqlOf(work));
    tr.Commit();
  }
  ~TLayerCalls() override {
    FReads.RollbackIfActive();
    FSt = fb::TFbStatement();
    try {
      FAtt.Detach();
    } catch (const std::exception&) {
    }
  }
  size_t Get(int32_t id, size_t& bytes) override {
    FSt.ClearParams();
    FSt.Set("ID", id);
    return ReadAll(bytes);
  }
  size_t List(size_t& bytes) override {
    FSt.ClearParams();
    FSt.Set("LIMIT_P", int32_t{100});
    FSt.Set("OFFSET_P", int32_t{0});
    return ReadAll(bytes);
  }
  void Create(const std::string& name, const std::string& article) override {
    fb::TFbTransaction tr = FAtt.StartTransaction(kWriteOptions);
    FSt.ClearParams();
    FSt.Set("P_NAME", name);
    FSt.Set("P_ARTICLE", article);
    FSt.Set("P_GROUP_ID", int32_t{1});
    FSt.Set("P_MEASURE_ID", int32_t{1});
    FSt.Set("P_PRICE_OUT", 19.99);
    FSt.ExecuteUncounted(tr);
    tr.Commit();
  }
  bool Update(int32_t id, const std::string& name) override {
    fb::TFbTransaction tr = FAtt.StartTransaction(kWriteOptions);
    FSt.ClearParams();
    FSt.Set("P_NAME", name);
    FSt.Set("P_ID_PARAM", id);
    const bool changed = !FSt.ExecuteReturning(tr)[0].IsNull();
    tr.Commit();
    return changed;
  }
  void Reset() noexcept override { FReads.RollbackIfActive(); }

 private:
  static constexpr fb::TFbTransactionOptions kReadOptions{fb::TFbIsolation::ReadCommitted, true, true, 15};
  static constexpr fb::TFbTransactionOptions kWriteOptions{fb::TFbIsolation::ReadCommitted, false, true, 15};
  size_t ReadAll(size_t& bytes) {
    const auto now = Clock::now();
    if (FReads.IsActive() && now - FReadsSince >= kReadRenewal) FReads.Commit();
    if (!FReads.IsActive()) {
      FReads = FAtt.StartTransaction(kReadOptions);
      FReadsSince = now;
    }
    size_t rows = 0;
    fb::TFbResultSet rs = FSt.Open(FReads);
    while (rs.Next()) {
      const fb::TFbRow& row = rs.Row();
      for (size_t i = 0; i < row.Size(); ++i) bytes += row[i].AsText().size();
      ++rows;
    }
    return rows;
  }
  fb::TFbAttachment FAtt;
  fb::TFbStatement FSt;
  fb::TFbTransaction FReads;
  Clock::time_point FReadsSince;
};

// libfbclient's object API alone.
class TPlainCalls : public TCalls {
 public:
  using TInput = bench::plain::TInput;
  TPlainCalls(const fb::TFbConnectParams& params, TWork work)
      : FClient(params.Database, params.User, params.Password) {
    using K = TInput::TKind;
    switch (work) {
      case TWork::Get: FIn = TInput({{K::Int32}}); break;
      case TWork::List: FIn = TInput({{K::Int32}, {K::Int32}}); break;
      case TWork::Create:
        FIn = TInput({{K::Text, 1000}, {K::Text, 200}, {K::Int32}, {K::Int32}, {K::Double}});
        break;
      case TWork::Update: FIn = TInput({{K::Text, 1000}, {K::Int32}}); break;
    }
    Firebird::ITransaction* tr = FClient.Start(false);
    try {
      FSt = FClient.Prepare(tr, bench::plain::Positional(SqlOf(work)));
    } catch (...) {
      bench::plain::TClient::Rollback(tr);
      throw;
    }
    bench::plain::TClient::Commit(tr);
    FOut = bench::plain::TOutput(FSt);
  }
  ~TPlainCalls() override { Reset(); }
  size_t Get(int32_t id, size_t& bytes) override {
    FIn.SetInt32(0, id);
    return FClient.ReadAll(FSt, Reads(), FIn, FOut, bytes);
  }
  size_t List(size_t& bytes) override {
    FIn.SetInt32(0, 100);
    FIn.SetInt32(1, 0);
    return FClient.ReadAll(FSt, Reads(), FIn, FOut, bytes);
  }
  void Create(const std::string& name, const std::string& article) override {
    FIn.SetText(0, name);
    FIn.SetText(1, article);
    FIn.SetInt32(2, 1);
    FIn.SetInt32(3, 1);
    FIn.SetDouble(4, 19.99);
    Write(nullptr);
  }
  bool Update(int32_t id, const std::string& name) override {
    FIn.SetText(0, name);
    FIn.SetInt32(1, id);
    Write(&FOut);
    return !FOut.IsNull(0);
  }
  void Reset() noexcept override {
    if (FReads != nullptr) bench::plain::TClient::Rollback(std::exchange(FReads, nullptr));
  }

 private:
  Firebird::ITransaction* Reads() {
    const auto now = Clock::now();
    if (FReads != nullptr && now - FReadsSince >= kReadRenewal) bench::plain::TClient::Commit(std::exchange(FReads, nullptr));
    if (FReads == nullptr) {
      FReads = FClient.Start(true);
      FReadsSince = now;
    }
    return FReads;
  }
  void Write(bench::plain::TOutput* out) {
    Firebird::ITransaction* tr = FClient.Start(false);
    try {
      bench::plain::TClient::Execute(FSt, tr, FIn, out);
    } catch (...) {
      bench::plain::TClient::Rollback(tr);
      throw;
    }
    bench::plain::TClient::Commit(tr);
  }
  bench::plain::TClient FClient;
  Firebird::IStatement* FSt = nullptr;
  TInput FIn;
  bench::plain::TOutput FOut;
  Firebird::ITransaction* FReads = nullptr;
  Clock::time_point FReadsSince;
};

// A step through 0..size-1 that visits every value once per cycle and puts
// consecutive values far apart: the golden-ratio point of the size, moved up
// to the first number prime to it.
uint64_t ScatterStride(uint64_t size) {
  if (size <= 1) return 1;
  uint64_t stride = size * 618 / 1000 + 1;
  while (std::gcd(stride, size) != 1) ++stride;
  return stride;
}

// What the reads fetched, so that no reading is left out as unused.
std::atomic<size_t> gTextBytes{0};

struct alignas(64) TThreadState {
  std::atomic<long long> Calls{0};
};

struct TLimitRun {
  TWork Work = TWork::Get;
  bool Plain = true;
  fb::TFbConnectParams Params;
  int Threads = 1;
  int32_t MinId = 0, MaxId = 0;
  std::string Tag;

  std::vector<std::unique_ptr<TThreadState>> States;
  std::atomic<int> Ready{0};
  std::atomic<bool> Go{false};
  std::atomic<bool> Stop{false};
  std::atomic<long long> Failures{0};
  std::mutex FirstFailureLock;
  std::string FirstFailure;

  void Fail(const std::string& what) {
    if (Failures.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> lock(FirstFailureLock);
      FirstFailure = what;
    }
  }

  long long Sum() const {
    long long total = 0;
    for (const auto& s : States) total += s->Calls.load(std::memory_order_relaxed);
    return total;
  }

  void Worker(int index) {
    std::unique_ptr<TCalls> calls;
    try {
      if (Plain) {
        calls = std::make_unique<TPlainCalls>(Params, Work);
      } else {
        calls = std::make_unique<TLayerCalls>(Params, Work);
      }
    } catch (const std::exception& e) {
      Fail(std::string("connect and prepare: ") + e.what());
      ++Ready;
      return;
    }
    ++Ready;
    while (!Go.load() && !Stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(MaxId) - MinId + 1);
    // Updates: this thread's own slice of the ids.
    const uint64_t sliceSize = span / static_cast<uint64_t>(Threads);
    const int64_t sliceFirst = MinId + static_cast<int64_t>(sliceSize) * index;
    const uint64_t stride = ScatterStride(sliceSize);
    uint64_t position = sliceSize > 0 ? (static_cast<uint64_t>(index) * 7919u) % sliceSize : 0;
    uint64_t random = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(index + 1);
    const std::string namePrefix = "Товар limit " + Tag + "-" + std::to_string(index) + "-";
    std::atomic<long long>& done = States[static_cast<size_t>(index)]->Calls;
    size_t textBytes = 0;
    long long n = 0;

    while (!Stop.load(std::memory_order_relaxed)) {
      ++n;
      try {
        switch (Work) {
          case TWork::Get: {
            random ^= random << 13;
            random ^= random >> 7;
            random ^= random << 17;
            const int32_t id = static_cast<int32_t>(MinId + static_cast<int64_t>(random % span));
            if (calls->Get(id, textBytes) != 1) throw std::runtime_error("good " + std::to_string(id) + " not found");
            break;
          }
          case TWork::List:
            if (calls->List(textBytes) < 1) throw std::runtime_error("the first page is empty");
            break;
          case TWork::Create:
            calls->Create(namePrefix + std::to_string(n),
                          "L-" + Tag + "-" + std::to_string(index) + "-" + std::to_string(n));
            break;
          case TWork::Update: {
            position = (position + stride) % sliceSize;
            const int32_t id = static_cast<int32_t>(sliceFirst + static_cast<int64_t>(position));
            if (!calls->Update(id, namePrefix + std::to_string(n)))
              throw std::runtime_error("good " + std::to_string(id) + " not updated");
            break;
          }
        }
        done.fetch_add(1, std::memory_order_relaxed);
      } catch (const std::exception& e) {
        calls->Reset();
        Fail(e.what());
      }
    }
    gTextBytes += textBytes;
    calls.reset();
  }
};

int Limit(const TArgs& args) {
  TLimitRun run;
  run.Work = WorkFromName(args.Get("work"));
  const std::string via = args.Get("via", "plain");
  if (via != "plain" && via != "layer") throw std::runtime_error("--via must be plain or layer");
  run.Plain = via == "plain";
  run.Threads = args.GetInt("threads", 0, 1, 256);
  const int seconds = args.GetInt("seconds", 5, 1, 600);
  const int warmup = args.GetInt("warmup", 1, 0, 60);
  run.MinId = args.GetInt("min-id", 0, 1, INT32_MAX);
  run.MaxId = args.GetInt("max-id", 0, 1, INT32_MAX);
  run.Tag = args.Get("tag", std::to_string(::getpid()));
  if (run.Threads == 0 || run.MinId == 0 || run.MaxId < run.MinId)
    throw std::runtime_error("limit needs --work, --threads, --min-id and --max-id (min <= max)");
  if (run.Work == TWork::Update && static_cast<int64_t>(run.MaxId) - run.MinId + 1 < run.Threads)
    throw std::runtime_error("updates need at least one id per thread");
  run.Params = ParamsFromIni(args.Get("ini"));
  for (int t = 0; t < run.Threads; ++t) run.States.push_back(std::make_unique<TThreadState>());

  std::vector<std::thread> pool;
  for (int t = 0; t < run.Threads; ++t) pool.emplace_back([&run, t] { run.Worker(t); });
  auto joinAll = [&] {
    run.Stop = true;
    for (auto& th : pool) th.join();
  };
  while (run.Ready.load() < run.Threads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (run.Failures.load() > 0) {
    joinAll();
    throw std::runtime_error(run.FirstFailure);
  }
  run.Go = true;
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  const long long before = run.Sum();
  const auto opened = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long after = run.Sum();
  const auto closed = Clock::now();
  joinAll();
  if (run.Failures.load() > 0)
    throw std::runtime_error(std::to_string(run.Failures.load()) + " calls failed, the first: " + run.FirstFailure);
  const double elapsed = std::chrono::duration<double>(closed - opened).count();
  std::printf("calls_per_s %.2f\ncalls %lld\ntext_bytes %zu\n", static_cast<double>(after - before) / elapsed,
              after - before, gTextBytes.load());
  return 0;
}


// ---- the bare HTTP server ----

// One keep-alive connection: requests read whole (head, then Content-Length
// bytes of body), each answered before the next is read.
// The plain clients of connections gone, kept for the next ones (wrk opens
// new connections for every run; a measured run reuses the warm-up's).
using TServeCalls = std::array<std::unique_ptr<TPlainCalls>, 4>;
std::mutex gSpareLock;
std::vector<TServeCalls> gSpare;

void ServeConnection(int fd, const fb::TFbConnectParams& params) {
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  TServeCalls calls;
  {
    std::lock_guard<std::mutex> lock(gSpareLock);
    if (!gSpare.empty()) {
      calls = std::move(gSpare.back());
      gSpare.pop_back();
    }
  }
  auto finish = [&] {
    ::close(fd);
    std::lock_guard<std::mutex> lock(gSpareLock);
    gSpare.push_back(std::move(calls));
  };
  std::string in;
  char buf[16384];
  long long n = 0;
  auto fill = [&](size_t want) {
    while (in.size() < want) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return false;
      in.append(buf, static_cast<size_t>(r));
    }
    return true;
  };
  for (;;) {
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 65536 || !fill(in.size() + 1)) return finish();
    }
    const std::string head = in.substr(0, headEnd);
    size_t length = 0;
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    if (!fill(headEnd + 4 + length)) return finish();
    in.erase(0, headEnd + 4 + length);
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1), target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const TWork work = method == "POST"  ? TWork::Create
                       : method == "PUT" ? TWork::Update
                       : target.find('?') != std::string::npos ? TWork::List
                                                                : TWork::Get;
    const auto id = static_cast<int32_t>(std::atol(target.c_str() + target.rfind('/') + 1));
    std::string body;
    int status = 200;
    try {
      auto& c = calls[static_cast<int>(work)];
      if (!c) c = std::make_unique<TPlainCalls>(params, work);
      const std::string mark = std::to_string(::getpid()) + "-" + std::to_string(fd) + "-" + std::to_string(++n);
      size_t bytes = 0;
      switch (work) {
        case TWork::Get: c->Get(id, bytes); break;
        case TWork::List: c->List(bytes); break;
        case TWork::Create: c->Create("Товар bare " + mark, "B-" + mark); break;
        case TWork::Update:
          if (!c->Update(id, "Товар bare " + mark)) status = 404;
          break;
      }
      // vesrest's answers: a row of the goods book is about 540 bytes, a
      // page of 100 about 53,000, a change {"status":"ok"}.
      const size_t size = work == TWork::Get ? 540 : work == TWork::List ? 53000 : 15;
      body = "{\"bytes\": " + std::to_string(bytes) + "}";
      body.append(size > body.size() ? size - body.size() : 0, ' ');
    } catch (const std::exception& e) {
      for (auto& c : calls) if (c) c->Reset();
      status = 500;
      body = std::string("{\"error\": \"") + e.what() + "\"}";
    }
    const std::string out = "HTTP/1.1 " + std::to_string(status) +
                            (status == 200 ? " OK" : status == 404 ? " Not Found" : " Internal Server Error") +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) return finish();
      sent += static_cast<size_t>(w);
    }
  }
}

int Serve(const TArgs& args) {
  const int port = args.GetInt("port", 0, 0, 65535);
  const fb::TFbConnectParams params = ParamsFromIni(args.Get("ini"));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 512) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(ServeConnection, fd, params).detach();
  }
}

int Drop(const TArgs& args) {
  fb::TFbAttachment att = fb::TFbAttachment::Connect(ParamsFromIni(args.Get("ini")));
  att.DropDatabase();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    TArgs args = ParseArgs(argc, argv);
    if (args.Mode == "prepare") return Prepare(args);
    if (args.Mode == "limit") return Limit(args);
    if (args.Mode == "drop") return Drop(args);
    if (args.Mode == "serve") return Serve(args);
    throw std::runtime_error("unknown mode " + args.Mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rest_bench: %s\n", e.what());
    return 1;
  }
}
