#pragma once
// What the device tests share: a device's configuration as the INI file
// would give it, a worker's registry entry, and the scans a context reports.

#include <memory>
#include <mutex>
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

// Collects what the context reports as scans (device, code).
class TScanLog {
 public:
  using TScan = std::pair<std::string, std::string>;

  explicit TScanLog(framework::TSharedAppContext& ctx) : FCtx(ctx) {
    ctx.SetOnScan([this](const std::string& device, const std::string& data) {
      std::lock_guard<std::mutex> lock(FLock);
      FScans.emplace_back(device, data);
    });
  }
  ~TScanLog() { FCtx.SetOnScan(nullptr); }
  TScanLog(const TScanLog&) = delete;
  TScanLog& operator=(const TScanLog&) = delete;

  std::vector<TScan> Scans() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FScans;
  }
  size_t Count() const { return Scans().size(); }

 private:
  framework::TSharedAppContext& FCtx;
  mutable std::mutex FLock;
  std::vector<TScan> FScans;
};

}  // namespace vesmer::test
