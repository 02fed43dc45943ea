#pragma once
// What the database benchmarks share: where the local Firebird server is,
// a fresh database made from db/schema.sql and dropped at the end, a stopwatch
// and the process's memory figures.
//
// Where the server is and as whom to create databases: the VESMER_FB_HOST,
// VESMER_FB_USER, VESMER_FB_PASSWORD and VESMER_FB_DIR variables, else the
// file that scripts/setup.sh writes (/etc/vesmer-test/firebird.env, or the
// file named by VESMER_FB_ENV_FILE).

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
// adds, statements as in a script), dropped when the object goes. Everything
// attached to it must be gone by then, or the drop fails (reported on
// standard error, the file stays in VESMER_FB_DIR).
class TBenchDatabase {
 public:
  // With `asyncWrites` the database's forced writes are switched off first.
  explicit TBenchDatabase(const std::string& stem, const std::string& extraSql = {}, bool asyncWrites = false) {
    TServer server = ServerSettings();
    std::string path = server.Dir + "/" + stem + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(Clock::now().time_since_epoch().count()) + ".fdb";
    FParams.Database = server.Host + ":" + path;
    FParams.User = server.User;
    FParams.Password = server.Password;
    FAdmin = fb::TFbAttachment::Create(FParams, {"WIN1251", 0});
    try {
      if (asyncWrites) SetAsyncWrites(FParams);
      fb::RunSqlScript(FAdmin, ReadFileBytes(std::string(VESMER_SOURCE_DIR) + "/db/schema.sql"));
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
