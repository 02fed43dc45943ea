/*
 * Extends the base configuration with the database settings; each override runs the base step
 * first, then the database one.
 */
#include "rest/vesrestconfig.h"

namespace vesmer::rest {

TVesrestConfig::TVesrestConfig(std::string fileName) : TBaseConfig(std::move(fileName)) {
  // The base constructor cannot dispatch to this override, so the defaults are applied here.
  TVesrestConfig::SetDefaults();
}

void TVesrestConfig::SetDefaults() {
  TBaseConfig::SetDefaults();
  // Assigned after the base defaults so that those cannot overwrite them.
  Port = 7003;
  LogFile = "vesrest.log";
  SetDatabaseDefaults();
}

void TVesrestConfig::LoadFromIni(const framework::TIniFile& ini) {
  TBaseConfig::LoadFromIni(ini);
  LoadDatabaseSection(ini);
}

void TVesrestConfig::SaveToIni(framework::TIniFile& ini) const {
  TBaseConfig::SaveToIni(ini);
  SaveDatabaseSection(ini);
}

nlohmann::ordered_json TVesrestConfig::ToJSON() const {
  nlohmann::ordered_json out = TBaseConfig::ToJSON();
  out["database"] = DatabaseJSON();
  return out;
}

TVesrestConfig& AppConfig() { return framework::ServiceConfig<TVesrestConfig>("vesrest.ini"); }

}  // namespace vesmer::rest
