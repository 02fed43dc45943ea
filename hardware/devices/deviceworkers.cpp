/*
 * Drives the life of a device worker's thread: register in the shared context, initialise, repeat
 * ProcessStep until stopped, finalise, unregister. Execute is the outer frame and Run holds the
 * loop; a failed InitDevice leaves the worker listed with its error and idle, while a step that
 * fails is called again after a pause. What other threads learn about a worker goes through
 * Context, which may be null. Waits made for requests are separate: they sleep in PauseRequest and
 * are woken by CancelWaits.
 */
#include "hardware/devices/deviceworkers.h"

#include <algorithm>

#include "framework/inifile.h"
#include "framework/jsonutil.h"
#include "framework/logger.h"

namespace vesmer::hardware {

using framework::llError;
using framework::llInfo;
using framework::Logger;

TDeviceWorkerThread::TDeviceWorkerThread(const TDeviceConfig& config, framework::TSharedAppContext* context)
    : Config(config), DeviceName(config.Name), Context(context) {}

// Derived classes make these two calls in their own destructors as well, since their members are
// already destroyed when this one runs; for them this is a harmless second stop.
TDeviceWorkerThread::~TDeviceWorkerThread() {
  Terminate();
  WaitFor();
}

std::string TDeviceWorkerThread::GetProperty(const std::string& key, const std::string& defaultValue) const {
  return Config.Property(key, defaultValue);
}

void TDeviceWorkerThread::IncrementEvents(int32_t count) {
  if (Context != nullptr) Context->AddWorkerEvents(DeviceName, count);
}

void TDeviceWorkerThread::SetStatus(framework::TStatus status, const std::string& message) {
  if (Context != nullptr) Context->SetWorkerStatus(DeviceName, status, message);
}

void TDeviceWorkerThread::ReportDeviceMissing() {
  framework::TWorkerStatus entry;
  // Only a missing or OK entry is overwritten, so an earlier error text stays: a worker still at
  // "Running" changes to "Not found", one already at "Terminated" keeps that.
  if (Context != nullptr && (!Context->TryGetWorkerStatus(DeviceName, entry) || entry.Status == framework::stOK))
    SetStatus(framework::stError, "Not found");
}

void LogDeviceRefusal(const std::string& deviceName, const std::string& reason) {
  framework::RefusalLines().Log(framework::llWarn,
                                framework::FormatText("Request for device %s refused: %s", deviceName.c_str(),
                                                      reason.c_str()),
                                framework::TRepeatedLines::kOtherCauses);
}

std::string RefuseDeviceRequest(const std::string& deviceName, const std::string& reason) {
  LogDeviceRefusal(deviceName, reason);
  // The JSON is joined by hand, so the reason must be escaped or a quote in it would break the
  // answer.
  return "{\"error\":\"Device busy\",\"message\":\"" + framework::JsonEscape(reason) + "\"}";
}

void TDeviceWorkerThread::CancelWaits() {
  {
    // Setting the flag under the lock means a waiter cannot test it, miss the notification and
    // then sleep on.
    std::lock_guard<std::mutex> lock(FCancelLock);
    FWaitsCancelled.store(true, std::memory_order_release);
  }
  FCancelCond.notify_all();
}

// True means the wait was cut short, false that the whole time passed. A pause of 250 ms sleeps in
// slices of at most 100, 100 and 50 ms; an early wake-up does no harm, as the rest is worked out
// again from the fixed end time.
bool TDeviceWorkerThread::PauseRequest(std::chrono::milliseconds time) {
  // The stop of the worker wakes only the worker's own waits: it is looked
  // at every 100 ms.
  constexpr std::chrono::milliseconds kTerminateCheck{100};
  const auto until = std::chrono::steady_clock::now() + time;
  std::unique_lock<std::mutex> lock(FCancelLock);
  for (;;) {
    if (WaitsCancelled() || Terminated()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    FCancelCond.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kTerminateCheck));
  }
}

std::string DeviceAddressOf(const TDeviceConfig& config) {
  return config.Property(framework::SameText(config.Type, "prro") ? "key_path" : "device", "N/A");
}

std::string TDeviceWorkerThread::GetDeviceAddress() const { return DeviceAddressOf(Config); }

nlohmann::ordered_json TDeviceWorkerThread::GetInfoJSON() const {
  nlohmann::ordered_json info;
  info["name"] = Config.Name;
  info["type"] = Config.Type;
  info["subtype"] = Config.Subtype;
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  for (const auto& [k, v] : *Config.Properties)
    if (!IsSecretDeviceKey(k)) properties[k] = v;
  info["properties"] = std::move(properties);
  return info;
}

void TDeviceWorkerThread::Execute() {
  Logger().LogFmt(llInfo, "Device thread starting for %s", DeviceName.c_str());
  try {
    Run();
  } catch (...) {
    // Run handles what it can; the end below runs in every case.
  }
  Logger().LogFmt(llInfo, "Device thread shutting down for %s.", DeviceName.c_str());
  try {
    // Reached after a failed InitDevice too, so an override must cope with a device that was never
    // opened.
    FinalizeDevice();
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Device %s could not be closed: %s", DeviceName.c_str(), e.what());
  }
  if (Context != nullptr) Context->UnregisterWorker(DeviceName);
}

void TDeviceWorkerThread::StartupSucceeded() {
  if (Context != nullptr) Context->SetWorkerStatus(DeviceName, framework::stOK, "Running");
}

void TDeviceWorkerThread::StartupFailed(const std::string& message) {
  if (Context != nullptr) Context->SetWorkerStatus(DeviceName, framework::stError, message);
}

void TDeviceWorkerThread::Run() {
  try {
    // Registering comes first so that a failing InitDevice has an entry to put its error in.
    if (Context != nullptr)
      Context->RegisterWorker(DeviceName, GetDeviceAddress(), Config.Type, Config.Subtype, framework::stUnknown,
                              "Initialising");
    InitDevice();
    Logger().LogFmt(llInfo, "Device %s initialized successfully.", DeviceName.c_str());
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Failed to initialize device %s: %s", DeviceName.c_str(), e.what());
    StartupFailed(e.what());
    // Returning at once would let Execute unregister the worker and its error would vanish from
    // the list.
    while (!Pause(std::chrono::milliseconds(500))) {
    }
    return;
  }
  StartupSucceeded();
  while (!Terminated()) {
    try {
      ProcessStep();
    } catch (const std::exception& e) {
      // Every device's step can be called again: the device is not lost
      // until the service restarts.
      Logger().LogFmt(llError, "Device thread %s failed: %s", DeviceName.c_str(), e.what());
      // A later good step does not clear this error here; ProcessStep has to set its own status.
      if (Context != nullptr) Context->SetWorkerStatus(DeviceName, framework::stError, e.what());
      if (Pause(std::chrono::seconds(5))) break;
      continue;
    }
    // Keeps a step that returns immediately from spinning: at most about 100 passes a second.
    if (Pause(std::chrono::milliseconds(10))) break;
  }
}

TRedirectDeviceThread::~TRedirectDeviceThread() {
  Terminate();
  WaitFor();
}

std::string TRedirectDeviceThread::RedirectUrl() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FRedirectUrl;
}

std::string TRedirectDeviceThread::RedirectName() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FRedirectName;
}

std::string TRedirectDeviceThread::GetDeviceAddress() const { return GetProperty("redirect_url", "N/A"); }

void TRedirectDeviceThread::InitDevice() {
  std::string url = GetProperty("redirect_url");
  std::string name = GetProperty("redirect_name");
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Stored under the lock because the getters copy these strings on other threads, and before
    // the check, so the name is readable even when the URL is missing.
    FRedirectUrl = url;
    FRedirectName = name;
  }
  if (url.empty()) throw std::runtime_error("Required property \"redirect_url\" not found in config");
  nlohmann::ordered_json details;
  details["redirect_url"] = url;
  details["redirect_name"] = name;
  if (Context != nullptr) Context->SetWorkerDetails(DeviceName, framework::JsonDump(details));
}

// There is no device to serve; the sleep just keeps Run's loop slow until the stop.
void TRedirectDeviceThread::ProcessStep() { Pause(std::chrono::milliseconds(500)); }

}  // namespace vesmer::hardware
