#pragma once
// The shared application context: the registry of every worker's state,
// the status document built from it, and the status-change and scan
// notifications.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesmer::framework {

enum TStatus : int32_t { stOK = 0, stWarning = 1, stError = 2, stUnknown = 3 };

// "OK", "Warning", "Error", "Unknown".
const char* StatusToStr(TStatus status);

using TDateTime = std::chrono::system_clock::time_point;
// "yyyy-mm-dd hh:nn:ss" in local time.
std::string FormatDateTime(TDateTime when);

struct TWorkerStatus {
  std::string WorkerName;
  std::string Device;
  std::string DeviceType;
  std::string DeviceSubtype;
  TStatus Status = stOK;
  std::string StatusMessage;
  std::string Details;  // a JSON document, or empty
  TDateTime LastActivity{};
  int64_t TotalEvents = 0;
  TDateTime LastEventTimestamp{};  // the epoch: never
};

class TSharedAppContext {
 public:
  using TStatusChangeEvent = std::function<void(TSharedAppContext* sender)>;
  using TScanEvent = std::function<void(const std::string& device, const std::string& data)>;

  TSharedAppContext();
  virtual ~TSharedAppContext() = default;
  TSharedAppContext(const TSharedAppContext&) = delete;
  TSharedAppContext& operator=(const TSharedAppContext&) = delete;

  void RegisterWorker(const std::string& name, const std::string& device, const std::string& deviceType,
                      const std::string& deviceSubtype, TStatus status, const std::string& statusMessage);
  void SetWorkerStatus(const std::string& name, TStatus status, const std::string& statusMessage);
  void UnregisterWorker(const std::string& name);
  void AddWorkerEvents(const std::string& name, int32_t count);
  void SetWorkerDetails(const std::string& name, const std::string& detailsJson);
  void NotifyScan(const std::string& device, const std::string& data);
  bool TryGetWorkerStatus(const std::string& name, TWorkerStatus& entry) const;
  // The status document: "startupTimestamp", "currentTimestamp", "workers".
  nlohmann::ordered_json GetStatusJSON() const;

  // Assigning or clearing a notification waits until notifications running
  // on other threads have returned, so a listener that is cleared and then
  // freed is never called afterwards. A listener may call back into the
  // context, and may clear notifications itself.
  void SetOnStatusChange(TStatusChangeEvent handler);
  void SetOnScan(TScanEvent handler);

  TDateTime StartupTime() const { return FStartupTime; }

 private:
  void RaiseStatusChange();
  void WaitForOtherNotifications(std::unique_lock<std::mutex>& lock);
  void EnterNotification();
  void LeaveNotification();

  mutable std::mutex FLock;
  std::map<std::string, TWorkerStatus> FWorkers;
  TDateTime FStartupTime;
  TStatusChangeEvent FOnStatusChange;
  TScanEvent FOnScan;
  std::condition_variable FNotifyDone;
  std::vector<std::thread::id> FNotifying;  // threads inside a notification
};

}  // namespace vesmer::framework
