/*
 * Reads and writes the INI settings shared by the services and holds the global configuration
 * object. Load looks for a file in the known folders and then beside the executable; when there is
 * none, it saves the current values as a new one. Errors while reading or saving are printed and
 * the program goes on with the values it has.
 */
#include "framework/baseconfig.h"

#include <cstdio>
#include <exception>
#include <vector>

#include "platform/folders.h"

namespace vesmer::framework {

TBaseConfig::TBaseConfig(std::string fileName) : FileName(std::move(fileName)) { TBaseConfig::SetDefaults(); }

void TBaseConfig::SetDefaults() {
  Port = 4600;
  LogFile = "vesmer.log";
  ApiKey.clear();
  Whitelist = "127.0.0.1";
}

void TBaseConfig::LoadFromIni(const TIniFile& ini) {
  // The current value is the fallback, so a key that the file lacks keeps what SetDefaults gave
  // it.
  Port = ini.ReadInteger("main", "port", Port);
  ApiKey = ini.ReadString("main", "apikey", ApiKey);
  Whitelist = ini.ReadString("main", "whitelist", Whitelist);
  LogFile = ini.ReadString("main", "logfile", LogFile);
}

void TBaseConfig::SaveToIni(TIniFile& ini) const {
  ini.WriteInteger("main", "port", Port);
  ini.WriteString("main", "apikey", ApiKey);
  // A key that starts with ";" and has no value serves as a comment line above the setting it
  // explains.
  ini.WriteString("main", ";whitelist=127.0.0.1;192.168.0.0/24;192.168.1.1-10", "");
  ini.WriteString("main", "whitelist", Whitelist);
  ini.WriteString("main", ";file can be full path, or just filename", "");
  ini.WriteString("main", "logfile", LogFile);
}

nlohmann::ordered_json TBaseConfig::ToJSON() const {
  nlohmann::ordered_json main;
  main["port"] = Port;
  main["logfile"] = LogFile;
  main["whitelist"] = Whitelist;
  nlohmann::ordered_json out;
  out["main"] = std::move(main);
  return out;
}

std::string TBaseConfig::FindConfigFile() const {
  std::vector<std::string> candidates;
  // The order is the priority: the first existing file wins and hides those in later folders. A
  // folder that KnownFolder cannot give is skipped.
  for (const char* var : {platform::kLocalAppData, platform::kAppData, platform::kProgramData}) {
    if (auto folder = platform::KnownFolder(var)) candidates.push_back(platform::JoinPath(platform::JoinPath(*folder, "Vesmer"), FileName));
  }
  candidates.push_back(platform::JoinPath(platform::ExecutableDir(), FileName));
  for (const auto& c : candidates) {
    if (platform::FileExists(c)) return c;
  }
  return {};
}

std::string TBaseConfig::GetConfigDir() {
  // Same folder order as in FindConfigFile, so a file created here is among those it looks for at
  // the next start.
  for (const char* var : {platform::kLocalAppData, platform::kAppData, platform::kProgramData}) {
    if (auto folder = platform::KnownFolder(var)) return platform::JoinPath(*folder, "Vesmer/");
  }
  return platform::ExecutableDir();
}

void TBaseConfig::Load() {
  std::string path = FindConfigFile();
  if (!path.empty()) {
    try {
      LoadFromIni(TIniFile::LoadFromFile(path));
      FLoadedPath = path;
    } catch (const std::exception& e) {
      std::printf("Error loading configuration from \"%s\": %s. Using default settings.\n", path.c_str(), e.what());
    }
    std::fflush(stdout);
    // Returns after a failed read too: an existing file that cannot be loaded is left as it is,
    // not replaced by a default one.
    return;
  }
  std::string dir = GetConfigDir();
  path = platform::JoinPath(dir, FileName);
  std::printf("Configuration file not found. Creating a default one at: \"%s\"\n", path.c_str());
  if (!platform::MakeDirs(dir)) {
    std::printf("Error: Could not create directory \"%s\". Using defaults without saving configuration.\n", dir.c_str());
    std::fflush(stdout);
    return;
  }
  try {
    TIniFile ini;
    SaveToIni(ini);
    // Mode 0600 because the file holds the API key: only its owner may read it.
    ini.SaveToFile(path, 0600);
    FLoadedPath = path;
  } catch (const std::exception& e) {
    std::printf("Error: Could not write configuration file \"%s\": %s. Using defaults without saving configuration.\n",
                path.c_str(), e.what());
  }
  std::fflush(stdout);
}

namespace {
std::unique_ptr<TBaseConfig> gConfig;
}

TBaseConfig* GConfig() { return gConfig.get(); }

void SetGConfig(std::unique_ptr<TBaseConfig> config) { gConfig = std::move(config); }

}  // namespace vesmer::framework
