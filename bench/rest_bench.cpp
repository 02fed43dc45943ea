// The database side of the REST benchmark (scripts/bench_rest.sh):
//
//   rest_bench prepare --ini FILE --port N --key K --log FILE [--rows N]
//       creates a database from db/schema.sql with N goods (default 5000) and
//       writes a vesrest.ini for it (mode 0600); prints "MIN_ID n" and
//       "MAX_ID n"
//   rest_bench direct --ini FILE [--threads N] [--seconds S] [--warmup S]
//       calls TDBWorkerThread::GetGood (random ids) and ListGoods(0, 100)
//       from N threads in this process, S seconds each; prints
//       "direct_get <calls/s>" and "direct_list <calls/s>"
//   rest_bench drop --ini FILE
//       drops the database named by the file
//
// Where the Firebird server is and as whom to create databases: the
// VESMER_FB_HOST, VESMER_FB_USER, VESMER_FB_PASSWORD and VESMER_FB_DIR
// variables, else the file that scripts/setup.sh writes
// (/etc/vesmer-test/firebird.env, or the file named by VESMER_FB_ENV_FILE).

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fb/fbdatabase.h"
#include "fb/fbscript.h"
#include "framework/inifile.h"
#include "rest/threadsync.h"

namespace {

using namespace vesmer;
using Clock = std::chrono::steady_clock;

struct TArgs {
  std::string Mode;
  std::map<std::string, std::string> Options;
  std::string Get(const std::string& name, const std::string& fallback = {}) const {
    auto it = Options.find(name);
    return it == Options.end() ? fallback : it->second;
  }
  int GetInt(const std::string& name, int fallback, int low, int high) const {
    auto it = Options.find(name);
    if (it == Options.end()) return fallback;
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    if (end == it->second.c_str() || *end != '\0' || v < low || v > high)
      throw std::runtime_error("--" + name + " must be a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high));
    return static_cast<int>(v);
  }
};

TArgs ParseArgs(int argc, char** argv) {
  TArgs a;
  if (argc < 2) throw std::runtime_error("usage: rest_bench prepare|direct|drop --ini FILE [options]");
  a.Mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("bad argument " + arg);
    a.Options[arg.substr(2)] = argv[++i];
  }
  if (a.Get("ini").empty()) throw std::runtime_error("--ini is required");
  return a;
}

struct TServer {
  std::string Host, User, Password, Dir;
};

TServer ServerSettings() {
  std::map<std::string, std::string> values;
  const char* file = std::getenv("VESMER_FB_ENV_FILE");
  std::ifstream in(file != nullptr ? file : "/etc/vesmer-test/firebird.env");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char* name : {"VESMER_FB_HOST", "VESMER_FB_USER", "VESMER_FB_PASSWORD", "VESMER_FB_DIR"}) {
    if (const char* v = std::getenv(name)) values[name] = v;
  }
  TServer s{values["VESMER_FB_HOST"], values["VESMER_FB_USER"], values["VESMER_FB_PASSWORD"], values["VESMER_FB_DIR"]};
  if (s.Host.empty() || s.User.empty() || s.Dir.empty())
    throw std::runtime_error("Firebird settings missing: run scripts/setup.sh");
  return s;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fb::TFbConnectParams ParamsFromIni(const std::string& iniPath) {
  framework::TIniFile ini = framework::TIniFile::LoadFromFile(iniPath);
  fb::TFbConnectParams p;
  p.Database = ini.ReadString("database", "dsn", "");
  p.User = ini.ReadString("database", "user", "");
  p.Password = ini.ReadString("database", "password", "");
  if (p.Database.empty()) throw std::runtime_error("no dsn in " + iniPath);
  return p;
}

int Prepare(const TArgs& args) {
  const int rows = args.GetInt("rows", 5000, 1, 1000000);
  const int port = args.GetInt("port", 0, 1, 65535);
  if (port == 0 || args.Get("key").empty() || args.Get("log").empty())
    throw std::runtime_error("prepare needs --port, --key and --log");
  TServer server = ServerSettings();
  std::string path = server.Dir + "/rest-bench-" + std::to_string(::getpid()) + "-" +
                     std::to_string(Clock::now().time_since_epoch().count()) + ".fdb";
  fb::TFbConnectParams p;
  p.Database = server.Host + ":" + path;
  p.User = server.User;
  p.Password = server.Password;
  {
    fb::TFbAttachment att = fb::TFbAttachment::Create(p, {"WIN1251", 0});
    fb::RunSqlScript(att, ReadText(std::string(VESMER_SOURCE_DIR) + "/db/schema.sql"));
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
  std::ostringstream ini;
  ini << "[main]\r\nport=" << port << "\r\napikey=" << args.Get("key") << "\r\nwhitelist=127.0.0.1\r\nlogfile="
      << args.Get("log") << "\r\n[database]\r\ndsn=" << p.Database << "\r\nuser=" << p.User
      << "\r\npassword=" << p.Password << "\r\nretryinterval=1\r\n";
  const std::string iniPath = args.Get("ini");
  {
    std::ofstream out(iniPath, std::ios::binary | std::ios::trunc);
    out << ini.str();
    if (!out) throw std::runtime_error("cannot write " + iniPath);
  }
  ::chmod(iniPath.c_str(), 0600);

  fb::TFbAttachment att = fb::TFbAttachment::Connect(p);
  fb::TFbTransaction tr = att.StartTransaction();
  fb::TFbStatement q = att.Prepare(tr, "SELECT MIN(ID), MAX(ID), COUNT(*) FROM R_TOVAR");
  fb::TFbResultSet rs = q.Open(tr);
  if (!rs.Next()) throw std::runtime_error("no goods");
  std::printf("MIN_ID %lld\nMAX_ID %lld\nROWS %lld\n", static_cast<long long>(rs.Row()[0].AsInt64()),
              static_cast<long long>(rs.Row()[1].AsInt64()), static_cast<long long>(rs.Row()[2].AsInt64()));
  rs.Close();
  tr.Commit();
  return 0;
}

// Calls `body` from `threads` threads for `seconds`; returns calls per second.
template <class TBody>
double Measure(int threads, int seconds, TBody&& body) {
  std::atomic<bool> stop{false};
  std::atomic<long long> calls{0};
  std::atomic<long long> failures{0};
  std::vector<std::thread> pool;
  auto started = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(t + 1);
      long long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        try {
          body(state);
          ++mine;
        } catch (const std::exception&) {
          ++failures;
        }
      }
      calls += mine;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  if (failures.load() > 0) throw std::runtime_error(std::to_string(failures.load()) + " calls failed");
  return static_cast<double>(calls.load()) / elapsed;
}

int Direct(const TArgs& args) {
  const int threads = args.GetInt("threads", 8, 1, 256);
  const int seconds = args.GetInt("seconds", 10, 1, 600);
  const int warmup = args.GetInt("warmup", 2, 0, 60);
  fb::TFbConnectParams p = ParamsFromIni(args.Get("ini"));
  rest::TDBWorkerThread::TSettings settings;
  settings.Dsn = p.Database;
  settings.User = p.User;
  settings.Password = p.Password;
  settings.RetryInterval = 1;
  framework::TSharedAppContext context;
  rest::TDBWorkerThread worker(&context, settings);
  worker.Start();

  auto range = worker.QueryToJSON("SELECT MIN(ID) AS LO, MAX(ID) AS HI FROM R_TOVAR");
  const int32_t lo = range.at(0).at("LO").get<int32_t>();
  const int32_t hi = range.at(0).at("HI").get<int32_t>();
  const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
  std::atomic<long long> missing{0};
  auto get = [&](uint64_t r) {
    auto row = worker.GetGood(lo + static_cast<int32_t>(r % span));
    if (!row) ++missing;
  };
  auto list = [&](uint64_t) {
    std::string text = worker.ListGoods(0, 100);
    if (text.size() < 100) ++missing;
  };
  if (warmup > 0) Measure(threads, warmup, get);
  double getRate = Measure(threads, seconds, get);
  if (warmup > 0) Measure(threads, warmup, list);
  double listRate = Measure(threads, seconds, list);
  if (missing.load() > 0) throw std::runtime_error(std::to_string(missing.load()) + " calls found nothing");
  std::printf("direct_get %.2f\ndirect_list %.2f\n", getRate, listRate);
  worker.Terminate();
  worker.WaitFor();
  return 0;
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
    if (args.Mode == "direct") return Direct(args);
    if (args.Mode == "drop") return Drop(args);
    throw std::runtime_error("unknown mode " + args.Mode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rest_bench: %s\n", e.what());
    return 1;
  }
}
