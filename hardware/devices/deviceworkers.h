#pragma once
// The device workers: one thread per configured device. The base gives every
// device the same life: register with the context, open the device, run its
// loop until the service stops, close it and leave the registry. Device
// classes fill in InitDevice, ProcessStep and FinalizeDevice.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/appcontext.h"
#include "framework/thread.h"
#include "hardware/veshardconfig.h"

namespace vesmer::hardware {

// What the worker registry shows as a configured device's address:
// "key_path" of a "prro", else "device"; "N/A" when absent.
std::string DeviceAddressOf(const TDeviceConfig& config);

// A request for the device that could not take its turn (the device is
// busy, did not come free in time, or the service is stopping): logs WARN
// "Request for device %s refused: %s" (at most once a second for one device
// and reason, with the count of those left out) and gives the 503 body
// {"error":"Device busy","message":<reason>}.
std::string RefuseDeviceRequest(const std::string& deviceName, const std::string& reason);
// The WARN line alone, for a device that answers refusals in a form of its own.
void LogDeviceRefusal(const std::string& deviceName, const std::string& reason);

class TDeviceWorkerThread : public framework::TThread {
 public:
  // Construct, then Start(): the body begins after the whole construction.
  TDeviceWorkerThread(const TDeviceConfig& config, framework::TSharedAppContext* context);
  ~TDeviceWorkerThread() override;

  // The property of exactly that key, or the default when the key is absent
  // (present and empty gives the empty text).
  std::string GetProperty(const std::string& key, const std::string& defaultValue = "") const;
  // Adds to the worker's event total (and its last event time).
  void IncrementEvents(int32_t count);

  // What the worker registry shows as the device: "key_path" of a "prro",
  // else "device"; "N/A" when absent.
  virtual std::string GetDeviceAddress() const;
  // {"name", "type", "subtype", "properties": {...}} without passwords.
  virtual nlohmann::ordered_json GetInfoJSON() const;

  // The service is stopping: waits of request threads on this device end at
  // once and new ones are refused, so that the HTTP server's handlers finish
  // before the devices are stopped. A device whose requests wait on
  // something of its own (a gate, an exchange) ends those waits too.
  virtual void CancelWaits();
  bool WaitsCancelled() const { return FWaitsCancelled.load(std::memory_order_acquire); }
  // The flag itself, for a client library that looks at it while it works.
  const std::atomic<bool>& WaitsCancelledFlag() const { return FWaitsCancelled; }

  const TDeviceConfig Config;
  const std::string DeviceName;

 protected:
  // Reads the settings and opens or checks the device; throws on failure.
  virtual void InitDevice() = 0;
  // One pass of the device's loop; returns often enough for a stop to be seen.
  virtual void ProcessStep() = 0;
  // Closes the device; also called when InitDevice failed.
  virtual void FinalizeDevice() {}
  // The end of the start-up: "OK" with "Running" after InitDevice returned,
  // "Error" with the failure's message after it threw. A device class whose
  // state decides its status reports it here instead.
  virtual void StartupSucceeded();
  virtual void StartupFailed(const std::string& message);

  void Execute() override;
  // The worker's status in the registry (an empty message keeps the last one).
  void SetStatus(framework::TStatus status, const std::string& message);
  // A device file that is not there: shown as "Error" "Not found" when the
  // worker was "OK" (or is not listed); another failure stays on show.
  void ReportDeviceMissing();
  // Sleeps, waking at once on a stop; returns true when the thread is to stop.
  bool Pause(std::chrono::milliseconds time) { return WaitForTerminate(time); }
  // Sleeps on a request's thread; returns true at once when the waits have
  // been cancelled, and within 100 ms when the worker is told to stop.
  bool PauseRequest(std::chrono::milliseconds time);

  framework::TSharedAppContext* Context;

 private:
  void Run();

  std::atomic<bool> FWaitsCancelled{false};
  std::mutex FCancelLock;
  std::condition_variable FCancelCond;
};

// A configured name for a device served elsewhere: it publishes where.
class TRedirectDeviceThread : public TDeviceWorkerThread {
 public:
  using TDeviceWorkerThread::TDeviceWorkerThread;
  ~TRedirectDeviceThread() override;

  std::string RedirectUrl() const;
  std::string RedirectName() const;
  std::string GetDeviceAddress() const override;

 protected:
  void InitDevice() override;
  void ProcessStep() override;

 private:
  mutable std::mutex FLock;  // the two texts are read by request threads while the start-up writes them
  std::string FRedirectUrl;
  std::string FRedirectName;
};

}  // namespace vesmer::hardware
