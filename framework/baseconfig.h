#pragma once
// The configuration every service shares: one INI file, section "main" with
// the port, API key, client whitelist and log file name. Each service derives
// its own class and adds its sections.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/inifile.h"

namespace vesmer::framework {

class TBaseConfig {
 public:
  // Stores the file name (without folder) and sets the base defaults. A
  // derived constructor calls its own SetDefaults: a base constructor cannot
  // run a derived override.
  explicit TBaseConfig(std::string fileName);
  virtual ~TBaseConfig() = default;

  virtual void LoadFromIni(const TIniFile& ini);
  virtual void SaveToIni(TIniFile& ini) const;
  virtual void SetDefaults();
  // The configuration without its secrets (no API key, no passwords).
  virtual nlohmann::ordered_json ToJSON() const;

  // Finds and reads the file, or writes a default one; messages go to
  // standard output (the logger does not exist yet).
  void Load();

  // Full path of the first configuration file that exists, or empty.
  std::string FindConfigFile() const;
  // The folder in which a new configuration file is made.
  static std::string GetConfigDir();
  // The file that was read or written by Load, empty when none.
  const std::string& LoadedPath() const { return FLoadedPath; }

  std::string FileName;
  int32_t Port = 4600;
  std::string LogFile = "vesmer.log";
  std::string ApiKey;
  std::string Whitelist = "127.0.0.1";

 private:
  std::string FLoadedPath;
};

// The process's configuration; empty until a service's AppConfig accessor
// creates it (or a test installs one).
TBaseConfig* GConfig();
// Installs the global configuration (the previous one, if any, is freed).
void SetGConfig(std::unique_ptr<TBaseConfig> config);

// The service's configuration of class T: created with that file name and
// loaded on first use; later calls return the same object. Another class in
// GConfig is a programming error (std::logic_error).
template <class T>
T& ServiceConfig(const char* fileName) {
  if (GConfig() == nullptr) {
    SetGConfig(std::make_unique<T>(fileName));
    GConfig()->Load();
  }
  auto* config = dynamic_cast<T*>(GConfig());
  if (config == nullptr) throw std::logic_error(std::string("The global configuration is not the one of ") + fileName);
  return *config;
}

}  // namespace vesmer::framework
