/*
 * Fills the configuration in layers: the constructor sets defaults, loading overwrites them from
 * the ini file, and the JSON shows the values now held; each step runs the base class first, then
 * adds the database section and the idle time.
 */
#include "sync/vessynconfig.h"

namespace vesmer::sync {

TVessynConfig::TVessynConfig(std::string fileName) : TBaseConfig(std::move(fileName)) {
  // Named with its class because a virtual call in a constructor does not reach a derived class's
  // override.
  TVessynConfig::SetDefaults();
}

void TVessynConfig::SetDefaults() {
  TBaseConfig::SetDefaults();
  Port = 4602;
  LogFile = "vessyn.log";
  SetDatabaseDefaults();
  IdleTimeout = kDefaultIdleTimeout;
}

void TVessynConfig::LoadFromIni(const framework::TIniFile& ini) {
  TBaseConfig::LoadFromIni(ini);
  LoadDatabaseSection(ini);
  IdleTimeout = ini.ReadInteger("remote", "idletimeout", kDefaultIdleTimeout);
}

void TVessynConfig::SaveToIni(framework::TIniFile& ini) const {
  TBaseConfig::SaveToIni(ini);
  SaveDatabaseSection(ini);
  // Only a new default file is written, so the idle time is its default.
  ini.WriteInteger("remote", "idletimeout", kDefaultIdleTimeout);
}

nlohmann::ordered_json TVessynConfig::ToJSON() const {
  nlohmann::ordered_json out = TBaseConfig::ToJSON();
  out["database"] = DatabaseJSON();
  out["remote"]["idletimeout"] = IdleTimeout;
  return out;
}

TVessynConfig& AppConfig() { return framework::ServiceConfig<TVessynConfig>("vessyn.ini"); }

}  // namespace vesmer::sync
