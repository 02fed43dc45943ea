/*
 * Keeps a table of worker states under one lock and tells a handler when it changes. Registration,
 * removal and changes of status or details edit the table under the lock, release it and then call
 * the status handler on the same thread; scans reach their own handler in the same way without
 * touching the table. Threads inside a handler are listed in FNotifying, so that replacing a
 * handler can wait for calls still running elsewhere.
 */
#include "framework/appcontext.h"

#include <algorithm>
#include <ctime>

#include "framework/jsonutil.h"

namespace vesmer::framework {

const char* StatusToStr(TStatus status) {
  switch (status) {
    case stOK: return "OK";
    case stWarning: return "Warning";
    case stError: return "Error";
    case stUnknown: return "Unknown";
  }
  return "Unknown";
}

std::string FormatDateTime(TDateTime when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm lt {};
  ::localtime_r(&t, &lt);
  char buf[64];
  // The struct counts years from 1900 and months from 0, so March 2024 is held as 124 and 2.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

TSharedAppContext::TSharedAppContext() : FStartupTime(std::chrono::system_clock::now()) {}

// The caller must hold FLock, and must have copied the handler under that same lock; otherwise a
// replacement could slip in between and not wait for this call.
void TSharedAppContext::EnterNotification() { FNotifying.push_back(std::this_thread::get_id()); }

void TSharedAppContext::LeaveNotification() {
  std::lock_guard<std::mutex> lock(FLock);
  // Removes one entry only: a handler that changes a worker's status lists its thread twice, and
  // the outer call must stay listed.
  auto it = std::find(FNotifying.begin(), FNotifying.end(), std::this_thread::get_id());
  if (it != FNotifying.end()) FNotifying.erase(it);
  FNotifyDone.notify_all();
}

void TSharedAppContext::WaitForOtherNotifications(std::unique_lock<std::mutex>& lock) {
  auto self = std::this_thread::get_id();
  // The thread's own entries are passed over, since a handler that replaces a handler would
  // otherwise wait for itself forever. The wait gives up the lock, which LeaveNotification needs.
  // Both events share the list, so a running scan handler also holds up a change of the status
  // handler.
  FNotifyDone.wait(lock, [&] {
    return std::all_of(FNotifying.begin(), FNotifying.end(), [&](std::thread::id id) { return id == self; });
  });
}

void TSharedAppContext::RaiseStatusChange() {
  TStatusChangeEvent handler;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FOnStatusChange) return;
    handler = FOnStatusChange;
    EnterNotification();
  }
  try {
    // Called on a copy and without the lock, so the handler may call back into this object; FLock
    // is not recursive.
    handler(this);
  } catch (...) {
    // Without this an entry would remain after an exception, and another thread setting a handler
    // would wait forever.
    LeaveNotification();
    throw;
  }
  LeaveNotification();
}

void TSharedAppContext::NotifyScan(const std::string& device, const std::string& data) {
  TScanEvent handler;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FOnScan) return;
    handler = FOnScan;
    EnterNotification();
  }
  try {
    handler(device, data);
  } catch (...) {
    LeaveNotification();
    throw;
  }
  LeaveNotification();
}

void TSharedAppContext::SetOnStatusChange(TStatusChangeEvent handler) {
  std::unique_lock<std::mutex> lock(FLock);
  // Stored before the wait, so no new call can pick up the old handler. On return it no longer
  // runs on another thread.
  FOnStatusChange = std::move(handler);
  WaitForOtherNotifications(lock);
}

void TSharedAppContext::SetOnScan(TScanEvent handler) {
  std::unique_lock<std::mutex> lock(FLock);
  FOnScan = std::move(handler);
  WaitForOtherNotifications(lock);
}

void TSharedAppContext::RegisterWorker(const std::string& name, const std::string& device,
                                       const std::string& deviceType, const std::string& deviceSubtype,
                                       TStatus status, const std::string& statusMessage) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Registering a known name again reuses its entry: the event total restarts at 0, while the
    // details, the last event time and, if the new message is empty, the old message stay.
    TWorkerStatus& w = FWorkers[name];
    w.WorkerName = name;
    w.Device = device;
    w.DeviceType = deviceType;
    w.DeviceSubtype = deviceSubtype;
    w.Status = status;
    if (!statusMessage.empty()) w.StatusMessage = statusMessage;
    w.LastActivity = std::chrono::system_clock::now();
    w.TotalEvents = 0;
  }
  RaiseStatusChange();
}

void TSharedAppContext::SetWorkerStatus(const std::string& name, TStatus status, const std::string& statusMessage) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Creates the entry when the name is not registered yet.
    TWorkerStatus& w = FWorkers[name];
    w.WorkerName = name;
    w.Status = status;
    if (!statusMessage.empty()) w.StatusMessage = statusMessage;
    w.LastActivity = std::chrono::system_clock::now();
  }
  RaiseStatusChange();
}

void TSharedAppContext::UnregisterWorker(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FWorkers.erase(name);
  }
  RaiseStatusChange();
}

void TSharedAppContext::AddWorkerEvents(const std::string& name, int32_t count) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FWorkers.find(name);
  // Unknown names are ignored here, not added, and no status event is raised; the new total shows
  // at the next read.
  if (it == FWorkers.end()) return;
  it->second.TotalEvents += count;
  it->second.LastEventTimestamp = std::chrono::system_clock::now();
}

void TSharedAppContext::SetWorkerDetails(const std::string& name, const std::string& detailsJson) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    TWorkerStatus& w = FWorkers[name];
    w.WorkerName = name;
    w.Details = detailsJson;
  }
  RaiseStatusChange();
}

bool TSharedAppContext::TryGetWorkerStatus(const std::string& name, TWorkerStatus& entry) const {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FWorkers.find(name);
  if (it == FWorkers.end()) return false;
  entry = it->second;
  return true;
}

nlohmann::ordered_json TSharedAppContext::GetStatusJSON() const {
  // Held until the document is complete, so all workers are shown as of one moment.
  std::lock_guard<std::mutex> lock(FLock);
  nlohmann::ordered_json doc;
  doc["startupTimestamp"] = FormatDateTime(FStartupTime);
  doc["currentTimestamp"] = FormatDateTime(std::chrono::system_clock::now());
  auto workers = nlohmann::ordered_json::array();
  for (const auto& [name, w] : FWorkers) {
    nlohmann::ordered_json o;
    o["workerName"] = w.WorkerName;
    o["status"] = StatusToStr(w.Status);
    o["statusMessage"] = w.StatusMessage;
    o["device"] = w.Device;
    o["deviceType"] = w.DeviceType;
    o["deviceSubtype"] = w.DeviceSubtype;
    o["lastActivity"] = FormatDateTime(w.LastActivity);
    o["totalEvents"] = w.TotalEvents;
    // A time not later than the clock's epoch counts as no event so far.
    o["lastEventTimestamp"] =
        w.LastEventTimestamp > TDateTime{} ? FormatDateTime(w.LastEventTimestamp) : std::string("n/a");
    if (!w.Details.empty()) {
      // Details that are not JSON (or nest too deep) are left out.
      try {
        o["details"] = ParseJsonLimited(w.Details);
      } catch (const nlohmann::ordered_json::exception&) {
      }
    }
    workers.push_back(std::move(o));
  }
  doc["workers"] = std::move(workers);
  return doc;
}

}  // namespace vesmer::framework
