#include "rest/vesrestconfig.h"

#include <stdexcept>

namespace vesmer::rest {

TVesrestConfig::TVesrestConfig(std::string fileName) : TBaseConfig(std::move(fileName)) {
  TVesrestConfig::SetDefaults();
}

void TVesrestConfig::SetDefaults() {
  TBaseConfig::SetDefaults();
  Port = 7003;
  LogFile = "vesrest.log";
  Dsn = kDefaultDsn;
  User = kDefaultUser;
  Password = kDefaultPassword;
  RetryInterval = kDefaultRetryInterval;
}

void TVesrestConfig::LoadFromIni(const framework::TIniFile& ini) {
  TBaseConfig::LoadFromIni(ini);
  Dsn = ini.ReadString("database", "dsn", kDefaultDsn);
  User = ini.ReadString("database", "user", kDefaultUser);
  Password = ini.ReadString("database", "password", kDefaultPassword);
  RetryInterval = ini.ReadInteger("database", "retryinterval", kDefaultRetryInterval);
}

void TVesrestConfig::SaveToIni(framework::TIniFile& ini) const {
  TBaseConfig::SaveToIni(ini);
  ini.WriteString("database", "dsn", Dsn);
  ini.WriteString("database", "user", User);
  ini.WriteString("database", "password", Password);
  ini.WriteInteger("database", "retryinterval", RetryInterval);
}

nlohmann::ordered_json TVesrestConfig::ToJSON() const {
  nlohmann::ordered_json out = TBaseConfig::ToJSON();
  nlohmann::ordered_json db;
  db["dsn"] = Dsn;
  db["user"] = User;
  db["retryinterval"] = RetryInterval;
  out["database"] = std::move(db);
  return out;
}

TVesrestConfig& AppConfig() {
  if (framework::GConfig() == nullptr) {
    framework::SetGConfig(std::make_unique<TVesrestConfig>("vesrest.ini"));
    framework::GConfig()->Load();
  }
  auto* config = dynamic_cast<TVesrestConfig*>(framework::GConfig());
  if (config == nullptr) throw std::logic_error("The global configuration is not the REST service's");
  return *config;
}

}  // namespace vesmer::rest
