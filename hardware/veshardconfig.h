#pragma once
// Configuration of the hardware service: "veshard.ini", section "main" of the
// framework with the event socket's four keys, and one device per section
// whose name begins with "device".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/baseconfig.h"

namespace vesmer::hardware {

// A device's other keys with their values, in file order; each key exactly as
// written in the file.
using TDeviceProperties = std::vector<std::pair<std::string, std::string>>;

// One configured device. Copies share the same properties, which nobody
// changes after loading.
struct TDeviceConfig {
  std::string Name;
  std::string Type;
  std::string Subtype;
  // The INI section the device came from, as written in the file.
  std::string Section;
  std::shared_ptr<const TDeviceProperties> Properties = std::make_shared<const TDeviceProperties>();

  // The value of a property (exact key, letter case included), or null.
  const std::string* FindProperty(std::string_view key) const;
  // The value of a property, or the fallback when it is absent.
  std::string Property(std::string_view key, const std::string& fallback = {}) const;
};

// True for the device keys whose values are never shown ("key_password",
// "proxy_pass"), ASCII letter case ignored.
bool IsSecretDeviceKey(std::string_view key);

class TVeshardConfig : public framework::TBaseConfig {
 public:
  static constexpr int32_t kDefaultPort = 4601;
  static constexpr int32_t kDefaultEventSocketPort = 4651;
  static constexpr int32_t kDefaultEventSocketPingIdle = 4;

  explicit TVeshardConfig(std::string fileName = "veshard.ini");

  void LoadFromIni(const framework::TIniFile& ini) override;
  void SaveToIni(framework::TIniFile& ini) const override;
  void SetDefaults() override;
  nlohmann::ordered_json ToJSON() const override;

  // The devices in the order of their sections in the file.
  std::vector<TDeviceConfig> Devices;
  bool EventSocketEnabled = true;
  // The host that clients are told to connect to; the socket itself listens
  // on all addresses.
  std::string EventSocketHost;
  int32_t EventSocketPort = kDefaultEventSocketPort;
  // Seconds of client silence after which the event socket pings the client.
  int32_t EventSocketPingIdle = kDefaultEventSocketPingIdle;
};

// The host to advertise among the given addresses (in order, blanks around
// each removed, empty ones skipped): the first beginning "192.168.", else the
// first not beginning "127.", else "127.0.0.1".
std::string PickEventSocketHostFrom(const std::vector<std::string>& addresses);
// The machine's IPv4 addresses in interface order.
std::vector<std::string> LocalIPv4Addresses();
// The default advertised host, chosen among the machine's IPv4 addresses.
std::string PickEventSocketHost();

// The service's configuration: created and loaded on first use.
TVeshardConfig& AppConfig();

}  // namespace vesmer::hardware
