#pragma once
// What the device tests share: a device's configuration as the INI file
// would give it, and a worker's registry entry.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/appcontext.h"
#include "hardware/veshardconfig.h"

namespace vesmer::test {

inline hardware::TDeviceConfig DeviceConfig(const std::string& name, const std::string& type, const std::string& subtype,
                                  const std::vector<std::pair<std::string, std::string>>& properties) {
  hardware::TDeviceConfig c;
  c.Name = name;
  c.Type = type;
  c.Subtype = subtype;
  c.Section = "device_" + name;
  c.Properties = std::make_shared<const hardware::TDeviceProperties>(properties);
  return c;
}

// The worker's entry; StatusMessage "(absent)" when it has none.
inline framework::TWorkerStatus Entry(const framework::TSharedAppContext& ctx, const std::string& name) {
  framework::TWorkerStatus e;
  e.StatusMessage = "(absent)";
  ctx.TryGetWorkerStatus(name, e);
  return e;
}

}  // namespace vesmer::test
