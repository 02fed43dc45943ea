#pragma once
// A benchmark's service INI (vesrest.ini, vessyn.ini): written for a database,
// and the database it names read back as connection settings.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fb/fbdatabase.h"
#include "framework/inifile.h"

namespace vesmer::bench {

// Writes the file (mode 0600): [main] with the port, the API key, loopback as
// the whitelist and the log file; [database] with the database and a retry
// interval of 1 s; then `extra` as it stands (further sections, CRLF lines).
inline void WriteServiceIni(const std::string& iniPath, int port, const std::string& key, const std::string& log,
                            const fb::TFbConnectParams& db, const std::string& extra = {}) {
  std::ostringstream ini;
  ini << "[main]\r\nport=" << port << "\r\napikey=" << key << "\r\nwhitelist=127.0.0.1\r\nlogfile=" << log
      << "\r\n[database]\r\ndsn=" << db.Database << "\r\nuser=" << db.User << "\r\npassword=" << db.Password
      << "\r\nretryinterval=1\r\n"
      << extra;
  {
    std::ofstream out(iniPath, std::ios::binary | std::ios::trunc);
    out << ini.str();
    if (!out) throw std::runtime_error("cannot write " + iniPath);
  }
  ::chmod(iniPath.c_str(), 0600);
}

inline fb::TFbConnectParams ParamsFromIni(const std::string& iniPath) {
  framework::TIniFile ini = framework::TIniFile::LoadFromFile(iniPath);
  fb::TFbConnectParams p;
  p.Database = ini.ReadString("database", "dsn", "");
  p.User = ini.ReadString("database", "user", "");
  p.Password = ini.ReadString("database", "password", "");
  if (p.Database.empty()) throw std::runtime_error("no dsn in " + iniPath);
  return p;
}

}  // namespace vesmer::bench
