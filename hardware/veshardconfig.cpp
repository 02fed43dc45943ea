/*
 * Turns the INI file into the service's settings and device list, and back into INI or JSON.
 * Values start from SetDefaults, LoadFromIni replaces those the file gives, and each device
 * section goes through ReadDevice into a TDeviceConfig. Saving writes the device properties in
 * full, while ToJSON leaves out the secret ones. The default event socket host comes from the
 * machine's own network interfaces.
 */
#include "hardware/veshardconfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

namespace vesmer::hardware {

using framework::SameText;

namespace {

// Comment-only sections of a new file, showing which keys a device takes.
struct TExampleSection {
  const char* Name;
  std::vector<const char*> Keys;
};

const std::vector<TExampleSection>& ExampleSections() {
  static const std::vector<TExampleSection> sections = {
      {"device_example_scaner", {"name", "type", "subtype", "device"}},
      {"device_example_prro",
       {"name", "type", "subtype", "key_path", "certs_path", "key_password", "proxy_address", "proxy_port", "http_retries",
        "http_retry_delay_ms", "timeout_ms"}},
      {"device_example_scales", {"name", "type", "device", "model", "timeout"}},
  };
  return sections;
}

// Letter case counts: "Device..." is not a device section.
bool IsDeviceSection(std::string_view section) { return section.substr(0, 6) == "device"; }

// Splits a section into the three fixed fields, whose keys match in any letter case, and the
// remaining properties, whose keys stay as written. The property list therefore holds no "name",
// "type" or "subtype" key, which SaveToIni and ToJSON rely on when they write both groups under
// one section.
TDeviceConfig ReadDevice(const framework::TIniFile& ini, const std::string& section) {
  TDeviceConfig device;
  device.Section = section;
  auto properties = std::make_shared<TDeviceProperties>();
  for (auto& [key, value] : ini.Values(section)) {
    if (SameText(key, "name")) {
      device.Name = std::move(value);
    } else if (SameText(key, "type")) {
      device.Type = std::move(value);
    } else if (SameText(key, "subtype")) {
      device.Subtype = std::move(value);
    } else {
      // A linear search keeps file order, which a map would lose. A repeated key keeps its first
      // place and takes the last value: a=1, b=2, a=3 becomes a=3, b=2. Keys that differ in letter
      // case count as different here.
      auto same = properties->begin();
      while (same != properties->end() && same->first != key) ++same;
      if (same == properties->end()) {
        properties->emplace_back(std::move(key), std::move(value));
      } else {
        std::printf("Duplicate key \"%s\" in section [%s]; the last value is used.\n", key.c_str(), section.c_str());
        std::fflush(stdout);
        same->second = std::move(value);
      }
    }
  }
  // A missing or empty name falls back to the section, so a loaded device has a name whenever its
  // section has one.
  if (device.Name.empty()) device.Name = section;
  device.Properties = std::move(properties);
  return device;
}

}  // namespace

// Properties is dereferenced unchecked and must not be null; the default member value is an empty
// list for that reason. The returned pointer lasts as long as some copy of the device still holds
// the list.
const std::string* TDeviceConfig::FindProperty(std::string_view key) const {
  for (const auto& [k, v] : *Properties) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string TDeviceConfig::Property(std::string_view key, const std::string& fallback) const {
  const std::string* value = FindProperty(key);
  return value == nullptr ? fallback : *value;
}

bool IsSecretDeviceKey(std::string_view key) { return SameText(key, "key_password") || SameText(key, "proxy_pass"); }

// The qualified call names this class's version outright, as virtual dispatch in a constructor
// does not reach a derived override.
TVeshardConfig::TVeshardConfig(std::string fileName) : TBaseConfig(std::move(fileName)) { TVeshardConfig::SetDefaults(); }

void TVeshardConfig::SetDefaults() {
  // The base goes first, so that the port and log file set below replace whatever it chose.
  TBaseConfig::SetDefaults();
  Port = kDefaultPort;
  LogFile = "veshard.log";
  EventSocketEnabled = true;
  EventSocketHost = PickEventSocketHost();
  EventSocketPort = kDefaultEventSocketPort;
  EventSocketPingIdle = kDefaultEventSocketPingIdle;
}

void TVeshardConfig::LoadFromIni(const framework::TIniFile& ini) {
  TBaseConfig::LoadFromIni(ini);
  // The current value serves as the fallback, so a key absent from the file leaves the setting as
  // it was.
  EventSocketEnabled = ini.ReadBool("main", "event_socket", EventSocketEnabled);
  EventSocketHost = ini.ReadString("main", "event_socket_host", EventSocketHost);
  EventSocketPort = ini.ReadInteger("main", "event_socket_port", EventSocketPort);
  EventSocketPingIdle = ini.ReadInteger("main", "event_socket_ping_idle", EventSocketPingIdle);
  // Cleared first, so that loading a second time does not add the same devices again.
  Devices.clear();
  for (const auto& section : ini.Sections()) {
    if (IsDeviceSection(section)) Devices.push_back(ReadDevice(ini, section));
  }
}

void TVeshardConfig::SaveToIni(framework::TIniFile& ini) const {
  TBaseConfig::SaveToIni(ini);
  ini.WriteBool("main", "event_socket", EventSocketEnabled);
  ini.WriteString("main", "event_socket_host", EventSocketHost);
  ini.WriteInteger("main", "event_socket_port", EventSocketPort);
  ini.WriteInteger("main", "event_socket_ping_idle", EventSocketPingIdle);
  if (Devices.empty()) {
    for (const auto& example : ExampleSections()) {
      // The "; " in front of the key makes the line a comment in the INI file, so the examples
      // show key names without setting anything.
      for (const char* key : example.Keys) ini.WriteString(example.Name, std::string("; ") + key, "");
    }
    return;
  }
  for (const auto& device : Devices) {
    // A device without a section gets one with the "device" prefix, which LoadFromIni looks for:
    // the name "till" gives "device_till".
    std::string section = device.Section.empty() ? "device_" + device.Name : device.Section;
    ini.WriteString(section, "name", device.Name);
    ini.WriteString(section, "type", device.Type);
    ini.WriteString(section, "subtype", device.Subtype);
    for (const auto& [key, value] : *device.Properties) ini.WriteString(section, key, value);
  }
}

nlohmann::ordered_json TVeshardConfig::ToJSON() const {
  nlohmann::ordered_json out = TBaseConfig::ToJSON();
  for (const auto& device : Devices) {
    nlohmann::ordered_json item;
    item["name"] = device.Name;
    item["type"] = device.Type;
    item["subtype"] = device.Subtype;
    for (const auto& [key, value] : *device.Properties) {
      // The test ignores letter case, unlike property look-up, so "Key_Password" is left out as
      // well.
      if (!IsSecretDeviceKey(key)) item[key] = value;
    }
    out[device.Section] = std::move(item);
  }
  return out;
}

std::string PickEventSocketHostFrom(const std::vector<std::string>& addresses) {
  std::string fallback;
  for (const auto& raw : addresses) {
    std::string_view address = framework::Trim(raw);
    if (address.empty()) continue;
    if (address.starts_with("192.168.")) return std::string(address);
    // Only the first candidate is remembered, and the loop goes on in case a 192.168. address
    // follows. Given a 127. address, a 10. one and a 192.168. one, the second becomes the fallback
    // but the third is returned.
    if (fallback.empty() && !address.starts_with("127.")) fallback = address;
  }
  return fallback.empty() ? "127.0.0.1" : fallback;
}

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, which PickEventSocketHostFrom turns into the loopback address.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may come without an address, so the null test has to precede the family test;
    // the cast below is valid only for AF_INET.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::string PickEventSocketHost() { return PickEventSocketHostFrom(LocalIPv4Addresses()); }

TVeshardConfig& AppConfig() { return framework::ServiceConfig<TVeshardConfig>("veshard.ini"); }

}  // namespace vesmer::hardware
