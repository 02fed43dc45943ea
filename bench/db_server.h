#pragma once
// What the database benchmarks share: where the local Firebird server is,
// a fresh database made from db/schema.sql and dropped at the end, the record
// file of the databases a run makes and the drop of what it names, a receiver
// registered in a sender's RPL_DATABASES, a stopwatch, the process's CPU time
// and its memory figures.
//
// Where the server is and as whom to create databases: the VESMER_FB_HOST,
// VESMER_FB_USER, VESMER_FB_PASSWORD and VESMER_FB_DIR variables, else the
// file that scripts/setup.sh writes (/etc/vesmer-test/firebird.env, or the
// file named by VESMER_FB_ENV_FILE).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <firebird/Interface.h>
#include <ibase.h>

#include "fb/fbdatabase.h"
#include "fb/fbscript.h"

#ifndef VESMER_SOURCE_DIR
#error "VESMER_SOURCE_DIR must name the source tree (db/schema.sql is read from it)"
#endif

namespace vesmer::bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system CPU time of the process so far.
inline double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct TServer {
  std::string Host, User, Password, Dir;
};

inline TServer ServerSettings() {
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

// The whole file in one allocation of its size (no second copy on the way, so
// the process's peak memory holds the file once).
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    throw std::runtime_error("cannot read " + path);
  return bytes;
}

// The text of db/`name` of the source tree.
inline std::string DbScript(const std::string& name) {
  return ReadFileBytes(std::string(VESMER_SOURCE_DIR) + "/db/" + name);
}

// Where a new database named after `stem` goes, as the server's test user:
// "host:dir/stem-pid-clock.fdb".
inline fb::TFbConnectParams NewDatabaseParams(const std::string& stem) {
  const TServer server = ServerSettings();
  fb::TFbConnectParams p;
  p.Database = server.Host + ":" + server.Dir + "/" + stem + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(Clock::now().time_since_epoch().count()) + ".fdb";
  p.User = server.User;
  p.Password = server.Password;
  return p;
}

// Appends `database` as a line of the record file, at once.
inline void RecordDatabase(const std::string& record, const std::string& database) {
  std::ofstream out(record, std::ios::app);
  out << database << '\n';
  if (!out.flush()) throw std::runtime_error("cannot write " + record);
}

// The drop mode of a benchmark program: drops every database of the record
// file that is still there, as the server's test user (a name that cannot be
// attached to was never made or is gone already). A failed drop is reported
// on standard error after `program`, a done one too with `tellDropped`.
// Returns the exit status: 1 when a database could not be dropped.
inline int DropRecorded(const std::string& record, const char* program, bool tellDropped) {
  if (record.empty()) throw std::runtime_error("drop needs --record");
  std::ifstream in(record);
  const TServer server = ServerSettings();
  fb::TFbConnectParams params;
  params.User = server.User;
  params.Password = server.Password;
  int failed = 0;
  while (std::getline(in, params.Database)) {
    if (params.Database.empty()) continue;
    fb::TFbAttachment att;
    try {
      att = fb::TFbAttachment::Connect(params);
    } catch (const std::exception&) {
      continue;  // never made, or gone already
    }
    try {
      att.DropDatabase();
      if (tellDropped)
        std::fprintf(stderr, "%s: dropped the left-over database %s\n", program, params.Database.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: cannot drop %s: %s\n", program, params.Database.c_str(), e.what());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}

// Registers `receiver` in the sender's RPL_DATABASES under `alias`, with
// LAST_ID 0, in a transaction of its own.
inline void RegisterReceiver(fb::TFbAttachment& sender, const std::string& alias,
                             const fb::TFbConnectParams& receiver) {
  fb::TFbTransaction tr = sender.StartTransaction();
  fb::TFbStatement st = sender.Prepare(
      tr, "INSERT INTO RPL_DATABASES (ALIAS, DBNAME, DBUSER, DBPASS, LAST_ID) VALUES (:ALIAS, :DB, :USR, :PWD, 0)");
  st.Set("ALIAS", alias);
  st.Set("DB", receiver.Database);
  st.Set("USR", receiver.User);
  st.Set("PWD", receiver.Password);
  st.Execute(tr);
  tr.Commit();
}

// Switches the database's forced writes off (the server then leaves flushing
// to the operating system, as "gfix -write async" does), through the services
// manager of the database's server.
inline void SetAsyncWrites(const fb::TFbConnectParams& params) {
  const size_t colon = params.Database.find(':');
  if (colon == std::string::npos) throw std::runtime_error("no server in " + params.Database);
  const std::string service = params.Database.substr(0, colon) + ":service_mgr";
  const std::string file = params.Database.substr(colon + 1);
  Firebird::IMaster* master = Firebird::fb_get_master_interface();
  Firebird::IStatus* status = master->getStatus();
  Firebird::ThrowStatusWrapper st(status);
  Firebird::IXpbBuilder* spb = nullptr;
  Firebird::IService* svc = nullptr;
  std::string failure;
  try {
    Firebird::IUtil* util = master->getUtilInterface();
    spb = util->getXpbBuilder(&st, Firebird::IXpbBuilder::SPB_ATTACH, nullptr, 0);
    spb->insertString(&st, isc_spb_user_name, params.User.c_str());
    spb->insertString(&st, isc_spb_password, params.Password.c_str());
    Firebird::IProvider* provider = master->getDispatcher();
    svc = provider->attachServiceManager(&st, service.c_str(), spb->getBufferLength(&st), spb->getBuffer(&st));
    provider->release();
    spb->dispose();
    spb = util->getXpbBuilder(&st, Firebird::IXpbBuilder::SPB_START, nullptr, 0);
    spb->insertTag(&st, isc_action_svc_properties);
    spb->insertString(&st, isc_spb_dbname, file.c_str());
    const unsigned char mode = isc_spb_prp_wm_async;
    spb->insertBytes(&st, isc_spb_prp_write_mode, &mode, 1);
    svc->start(&st, spb->getBufferLength(&st), spb->getBuffer(&st));
    svc->detach(&st);
    svc = nullptr;
  } catch (const Firebird::FbException& e) {
    char text[512];
    master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    failure = text;
  }
  if (spb != nullptr) spb->dispose();
  if (svc != nullptr) svc->release();
  status->dispose();
  if (!failure.empty()) throw std::runtime_error("cannot switch forced writes off: " + failure);
}

// A new WIN1251 database with the service's schema (and whatever `extraSql`
// adds, statements as in a script), dropped when the object goes unless it is
// kept. Everything attached to it must be gone by then, or the drop fails
// (reported on standard error, the file stays in VESMER_FB_DIR).
class TBenchDatabase {
 public:
  // With `asyncWrites` the database's forced writes are switched off first.
  // A `record` file gets the database's name before it is created, so that a
  // run stopped meanwhile still leaves the name for DropRecorded.
  explicit TBenchDatabase(const std::string& stem, const std::string& extraSql = {}, bool asyncWrites = false,
                          const std::string& record = {})
      : FParams(NewDatabaseParams(stem)) {
    if (!record.empty()) RecordDatabase(record, FParams.Database);
    FAdmin = fb::TFbAttachment::Create(FParams, {"WIN1251", 0});
    try {
      if (asyncWrites) SetAsyncWrites(FParams);
      fb::RunSqlScript(FAdmin, DbScript("schema.sql"));
      if (!extraSql.empty()) fb::RunSqlScript(FAdmin, extraSql);
      // The creating attachment waits idle for the drop; it holds no transaction.
    } catch (...) {
      Drop();
      throw;
    }
  }
  ~TBenchDatabase() { Drop(); }
  TBenchDatabase(const TBenchDatabase&) = delete;
  TBenchDatabase& operator=(const TBenchDatabase&) = delete;

  const fb::TFbConnectParams& Params() const { return FParams; }
  fb::TFbAttachment Connect() const { return fb::TFbAttachment::Connect(FParams); }
  // Leaves the database on the server (detached); its settings.
  fb::TFbConnectParams Keep() {
    FAdmin.Detach();
    return FParams;
  }
  void Drop() noexcept {
    if (!FAdmin.IsAttached()) return;
    try {
      FAdmin.DropDatabase();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the database %s could not be dropped: %s\n", FParams.Database.c_str(), e.what());
      try {
        FAdmin.Detach();
      } catch (...) {
      }
    }
  }

 private:
  fb::TFbConnectParams FParams;
  fb::TFbAttachment FAdmin;
};

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline int64_t ProcStatusKiB(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::atoll(line.c_str() + n + 1);
  }
  return 0;
}

}  // namespace vesmer::bench
