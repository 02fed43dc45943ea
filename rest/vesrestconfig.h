#pragma once
// Configuration of the REST service: "vesrest.ini", section "main" of the
// framework plus section "database" with the connection settings.

#include <cstdint>
#include <string>

#include "framework/baseconfig.h"
#include "framework/databaseconfig.h"

namespace vesmer::rest {

class TVesrestConfig : public framework::TBaseConfig, public framework::TDatabaseSection {
 public:
  explicit TVesrestConfig(std::string fileName = "vesrest.ini");

  void LoadFromIni(const framework::TIniFile& ini) override;
  void SaveToIni(framework::TIniFile& ini) const override;
  void SetDefaults() override;
  nlohmann::ordered_json ToJSON() const override;
};

// The service's configuration: created and loaded on first use.
TVesrestConfig& AppConfig();

}  // namespace vesmer::rest
