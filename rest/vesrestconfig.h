#pragma once
// Configuration of the REST service: "vesrest.ini", section "main" of the
// framework plus section "database" with the connection settings.

#include <cstdint>
#include <string>

#include "framework/baseconfig.h"

namespace vesmer::rest {

class TVesrestConfig : public framework::TBaseConfig {
 public:
  static constexpr const char* kDefaultDsn = "localhost:vesmer";
  static constexpr const char* kDefaultUser = "SYSDBA";
  // The product's installations are set up with this password; it is only the
  // default of the setting and is never shown or logged.
  static constexpr const char* kDefaultPassword = "pondcrest";
  static constexpr int32_t kDefaultRetryInterval = 10;

  explicit TVesrestConfig(std::string fileName = "vesrest.ini");

  void LoadFromIni(const framework::TIniFile& ini) override;
  void SaveToIni(framework::TIniFile& ini) const override;
  void SetDefaults() override;
  nlohmann::ordered_json ToJSON() const override;

  std::string Dsn;
  std::string User;
  std::string Password;
  int32_t RetryInterval = kDefaultRetryInterval;
};

// The service's configuration: created and loaded on first use.
TVesrestConfig& AppConfig();

}  // namespace vesmer::rest
