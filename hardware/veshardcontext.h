#pragma once
// The hardware service's context: the shared worker registry plus the device
// threads by device name, and the service's own status document with an
// overall state.

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/appcontext.h"

namespace vesmer::hardware {

class TDeviceWorkerThread;

// A device whose status entry shows details of its own making (the fiscal
// register): the hardware status document asks it for them.
class IDeviceDetails {
 public:
  virtual ~IDeviceDetails() = default;
  virtual nlohmann::ordered_json GetDetailsJSON() const = 0;
};

class TVeshardAppContext : public framework::TSharedAppContext {
 public:
  // The registry holds the threads, not owns them. A thread registered under
  // the name already is replaced.
  void RegisterDevice(const std::string& name, TDeviceWorkerThread* device);
  void UnregisterDevice(const std::string& name);
  // Before the threads are freed.
  void ClearDevices();
  // Exactly that name (letter case significant), or nullptr.
  TDeviceWorkerThread* GetDevice(const std::string& name) const;
  // {"startupTimestamp", "currentTimestamp", "workers", "type":"status",
  // "version", "status": the overall state} on one line in the spaced form.
  std::string GetStatusJSON() const;

 private:
  mutable std::mutex FDevicesLock;
  std::map<std::string, TDeviceWorkerThread*> FDevices;
};

// "Error" when any worker is in error, else "Warning" when any is warned,
// else "OK" when any is OK, else "Unknown".
std::string OverallStatus(const nlohmann::ordered_json& workers);

}  // namespace vesmer::hardware
