/*
 * Keeps a locked map from device names to their worker threads and uses it to enrich the shared
 * status document. GetStatusJSON takes the base document, looks up each worker by name, adds the
 * details of those that offer them and sums up the states through OverallStatus. The map stores
 * bare pointers and does not own the workers.
 */
#include "hardware/veshardcontext.h"

#include "framework/appversion.h"
#include "framework/jsonutil.h"
#include "hardware/devices/deviceworkers.h"

namespace vesmer::hardware {

void TVeshardAppContext::RegisterDevice(const std::string& name, TDeviceWorkerThread* device) {
  std::lock_guard<std::mutex> lock(FDevicesLock);
  FDevices[name] = device;
}

void TVeshardAppContext::UnregisterDevice(const std::string& name) {
  std::lock_guard<std::mutex> lock(FDevicesLock);
  FDevices.erase(name);
}

void TVeshardAppContext::ClearDevices() {
  std::lock_guard<std::mutex> lock(FDevicesLock);
  FDevices.clear();
}

TDeviceWorkerThread* TVeshardAppContext::GetDevice(const std::string& name) const {
  std::lock_guard<std::mutex> lock(FDevicesLock);
  auto it = FDevices.find(name);
  return it == FDevices.end() ? nullptr : it->second;
}

// The worst state wins, in the order Error, Warning, OK, Unknown: OK, Unknown and Warning together
// give "Warning". An empty array gives "Unknown".
std::string OverallStatus(const nlohmann::ordered_json& workers) {
  std::string overall = "Unknown";
  if (!workers.is_array()) return overall;
  for (const auto& w : workers) {
    std::string status = w.is_object() ? w.value("status", "Unknown") : "Unknown";
    if (status == "Error") {
      overall = "Error";
    } else if (status == "Warning") {
      if (overall != "Error") overall = "Warning";
    } else if (status == "OK") {
      if (overall == "Unknown") overall = "OK";
    }
  }
  return overall;
}

std::string TVeshardAppContext::GetStatusJSON() const {
  nlohmann::ordered_json doc = TSharedAppContext::GetStatusJSON();
  doc["type"] = "status";
  doc["version"] = framework::AppVersion();
  if (doc.contains("workers") && doc["workers"].is_array()) {
    for (auto& w : doc["workers"]) {
      if (!w.is_object()) continue;
      // An unregistered name gives null, and the cast then gives null too, as it does for a worker
      // without IDeviceDetails; both keep their entry unchanged.
      auto* details = dynamic_cast<const IDeviceDetails*>(GetDevice(w.value("workerName", "")));
      if (details == nullptr) continue;
      // Assigning to an existing key of an ordered object would keep its old place; erasing first
      // moves the details to the end.
      w.erase("details");
      w["details"] = details->GetDetailsJSON();
    }
  }
  doc["status"] = OverallStatus(doc.contains("workers") ? doc["workers"] : nlohmann::ordered_json());
  return framework::JsonSpaced(doc);
}

}  // namespace vesmer::hardware
