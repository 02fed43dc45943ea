#pragma once
// Configuration of the synchronisation service: "vessyn.ini", section "main"
// of the framework, section "database" with the sending database, and section
// "remote" with the idle time of the receiver executors.

#include <cstdint>
#include <string>

#include "framework/baseconfig.h"
#include "framework/databaseconfig.h"

namespace vesmer::sync {

class TVessynConfig : public framework::TBaseConfig, public framework::TDatabaseSection {
 public:
  static constexpr int32_t kDefaultIdleTimeout = 60;

  explicit TVessynConfig(std::string fileName = "vessyn.ini");

  void LoadFromIni(const framework::TIniFile& ini) override;
  void SaveToIni(framework::TIniFile& ini) const override;
  void SetDefaults() override;
  nlohmann::ordered_json ToJSON() const override;

  // Seconds a receiver executor waits without work before it ends.
  int32_t IdleTimeout = kDefaultIdleTimeout;
};

// The service's configuration: created and loaded on first use.
TVessynConfig& AppConfig();

}  // namespace vesmer::sync
