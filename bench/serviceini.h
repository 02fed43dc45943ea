#pragma once
// The database a benchmark's vesrest.ini names, as connection settings.

#include <stdexcept>
#include <string>

#include "fb/fbdatabase.h"
#include "framework/inifile.h"

namespace vesmer::bench {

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
