/*
 * Stands in for libusb below the HID scanner, so a test can play out plug-in, claim and read
 * sequences without hardware. The scanner owns a thin backend that forwards to a bus object, while
 * the test holds the same bus through a shared pointer and sets results on it from its own thread.
 * Transfer results pass through a queue: the test pushes, the scanner's read blocks until
 * something is queued or the timeout ends, and WaitIdle tells the test when the reader has come
 * back for more. Gaps between reports are scripted as clock advances, which the scanner subclass
 * reads through Now(), so no real waiting is needed to test them. The helpers at the end turn text
 * into keyboard reports to push.
 */
#pragma once
// A scripted USB bus for the HID scanner: devices with their interfaces, the
// results of claims and kernel-driver detaches, and a queue of transfer
// results that a test fills while the scanner reads. Every call except the
// transfers is recorded; the bus also keeps a clock that transfers move on.

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/logger.h"
#include "hardware/devices/devicescanner.h"
#include "hardware/usbbackend.h"

namespace vesmer::test {

// A device is known by its position in the list given to SetDevices; that index appears in the
// call log, as in "Open #0". OpenResult and ConfigResult are separate so that a device can open
// and still fail when its interfaces are read.
struct TScriptedUsbDevice {
  uint16_t VendorId = 0;
  uint16_t ProductId = 0;
  int OpenResult = LIBUSB_SUCCESS;
  int ConfigResult = LIBUSB_SUCCESS;
  std::vector<hardware::TUsbInterfaceInfo> Interfaces;
};

// What one transfer gives: its result, the bytes it moved, and how far the
// bus's clock moves on before they are handed over.
struct TScriptedTransfer {
  // Result does not decide whether Data is delivered: bytes are copied even with an error code, so
  // a timeout that carried part of a report can be scripted.
  int Result = LIBUSB_SUCCESS;
  std::string Data;
  // Added to the bus's clock only; the transfer itself is not delayed by it.
  std::chrono::milliseconds Advance{0};
};

class TScriptedUsbBus {
 public:
  using TClock = std::chrono::steady_clock;

  void SetInitResult(int rc) {
    std::lock_guard<std::mutex> lock(FLock);
    FInitResult = rc;
  }
  void SetListResult(int rc) {
    std::lock_guard<std::mutex> lock(FLock);
    FListResult = rc;
  }
  // Replaces the whole list. Tokens hold only an index, so a handle opened earlier then means
  // whatever device now has that position.
  void SetDevices(std::vector<TScriptedUsbDevice> devices) {
    std::lock_guard<std::mutex> lock(FLock);
    FDevices = std::move(devices);
  }
  // Results of the next claims, in order; afterwards claims succeed.
  void QueueClaimResults(std::vector<int> results) {
    std::lock_guard<std::mutex> lock(FLock);
    // Appended, so two calls add up. After queueing {LIBUSB_ERROR_BUSY, 0} the first claim fails
    // as busy, the second succeeds from the queue, and later ones succeed because it is empty.
    FClaimResults.insert(FClaimResults.end(), results.begin(), results.end());
  }
  // Unlike the claim results these are not used up: each query or detach gets the same answer
  // until the next call here.
  void SetKernelDriver(bool canDetach, int active, int detachResult) {
    std::lock_guard<std::mutex> lock(FLock);
    FCanDetach = canDetach;
    FKernelActive = active;
    FDetachResult = detachResult;
  }

  void Push(TScriptedTransfer transfer) {
    std::lock_guard<std::mutex> lock(FLock);
    FTransfers.push_back(std::move(transfer));
    // The reader in Transfer and a test in WaitIdle sleep on the same condition variable, so all
    // waiters are woken and each checks its own condition.
    FChanged.notify_all();
  }
  void PushAll(const std::vector<TScriptedTransfer>& transfers) {
    // The lock is taken for each item, not for the batch, so a running reader may take the first
    // transfer before the last one is queued.
    for (const auto& t : transfers) Push(t);
  }

  // True once every queued transfer was taken and the reader waits for the
  // next one (so everything before it has been handled).
  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(FLock);
    // Both conditions are needed. An empty queue alone may mean that the reader is still handling
    // the last report; a waiting reader alone may be one that was notified by Push but has not yet
    // woken to take it. False means that the timeout passed first.
    return FChanged.wait_for(lock, timeout, [this] { return FTransfers.empty() && FReaderWaiting; });
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(FLock);
    // Returned as a copy made under the lock, so a test can inspect it while the scanner goes on
    // adding calls.
    return FCalls;
  }
  size_t CountCalls(const std::string& call) const {
    // Calls() takes the lock itself and std::mutex is not recursive, so no lock may be held here.
    // The whole text has to match: "Claim 1" does not count "Claim 10".
    auto calls = Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }

  // What the last transfer asked for.
  int LastLength() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FLastLength;
  }
  unsigned int LastTimeout() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FLastTimeout;
  }
  int LastEndpoint() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FLastEndpoint;
  }

  TClock::time_point Now() const {
    std::lock_guard<std::mutex> lock(FLock);
    // Moves only when Transfer hands over a queued result; real time and read timeouts leave it
    // where it is.
    return FNow;
  }

  // ---- the backend's side ----

  int Init() { return Record("Init", FInitResult); }
  void Exit() { Record("Exit", 0); }

  int GetDeviceList(std::vector<hardware::TUsbDeviceEntry>& devices) {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back("List");
    devices.clear();
    // Only a negative result counts as a failure, and the caller's list is already empty by then.
    // Zero or a positive value is ignored, and the number of scripted devices is returned instead.
    if (FListResult < 0) return FListResult;
    for (size_t i = 0; i < FDevices.size(); ++i)
      devices.push_back({Token(i), FDevices[i].VendorId, FDevices[i].ProductId});
    return static_cast<int>(devices.size());
  }
  void FreeDeviceList() { Record("FreeList", 0); }

  int Open(hardware::TUsbDevice device, hardware::TUsbHandle& handle) {
    std::lock_guard<std::mutex> lock(FLock);
    const size_t index = Index(device);
    FCalls.push_back("Open #" + std::to_string(index));
    // A null or stale token gives an index outside the list and is answered as a missing device
    // instead of reading past the end.
    const int rc = index < FDevices.size() ? FDevices[index].OpenResult : LIBUSB_ERROR_NO_DEVICE;
    // The handle is the device token itself, which lets Close and GetActiveConfigInterfaces
    // recover the index from it. A failed open gives null.
    handle = rc == LIBUSB_SUCCESS ? device : nullptr;
    return rc;
  }
  void Close(hardware::TUsbHandle handle) { Record("Close #" + std::to_string(Index(handle)), 0); }

  int GetActiveConfigInterfaces(hardware::TUsbHandle handle, std::vector<hardware::TUsbInterfaceInfo>& interfaces) {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back("Config");
    const size_t index = Index(handle);
    // On either failure the caller's interface list is left as it was.
    if (index >= FDevices.size()) return LIBUSB_ERROR_NO_DEVICE;
    if (FDevices[index].ConfigResult != LIBUSB_SUCCESS) return FDevices[index].ConfigResult;
    interfaces = FDevices[index].Interfaces;
    return LIBUSB_SUCCESS;
  }

  int ClaimInterface(int number) {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back("Claim " + std::to_string(number));
    // Queued results are used in order of the claims, whatever interface number is asked for.
    if (FClaimResults.empty()) return LIBUSB_SUCCESS;
    const int rc = FClaimResults.front();
    FClaimResults.pop_front();
    return rc;
  }
  int ReleaseInterface(int number) { return Record("Release " + std::to_string(number), 0); }
  bool CanDetach() {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back("CanDetach");
    return FCanDetach;
  }
  int KernelDriverActive(int number) {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back("KernelDriverActive " + std::to_string(number));
    return FKernelActive;
  }
  int Detach(int number) {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back("Detach " + std::to_string(number));
    return FDetachResult;
  }

  int Transfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, unsigned int timeoutMs) {
    std::unique_lock<std::mutex> lock(FLock);
    FLastEndpoint = endpoint;
    FLastLength = length;
    FLastTimeout = timeoutMs;
    transferred = 0;
    // Set and announced under the lock before the wait starts, so a test in WaitIdle looks again
    // exactly when the reader has finished the previous report.
    FReaderWaiting = true;
    FChanged.notify_all();
    const bool got =
        FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !FTransfers.empty(); });
    FReaderWaiting = false;
    // The timeout runs in real time, and the scripted clock does not move for it.
    if (!got) return LIBUSB_ERROR_TIMEOUT;
    TScriptedTransfer t = std::move(FTransfers.front());
    FTransfers.pop_front();
    // Moved before the data is returned, so the scanner's first Now() after the read already
    // includes the gap. With Advance of 50 ms, two successive reads are seen 50 ms apart.
    FNow += t.Advance;
    // Bytes beyond the caller's buffer are lost, since the transfer has left the queue: 10 bytes
    // read with length 8 give 8, and the other 2 do not come with the next read.
    transferred = static_cast<int>(std::min<size_t>(t.Data.size(), static_cast<size_t>(length)));
    if (transferred > 0) std::memcpy(data, t.Data.data(), static_cast<size_t>(transferred));
    return t.Result;
  }

 private:
  // One is added so that device 0 does not become a null pointer, which stands for no handle.
  // Index takes it off again; for null it wraps round to the largest size_t, which fails the range
  // checks.
  static hardware::TUsbDevice Token(size_t index) { return reinterpret_cast<hardware::TUsbDevice>(index + 1); }
  static size_t Index(void* token) { return reinterpret_cast<size_t>(token) - 1; }

  // Takes the lock itself, so a method that already holds it has to push to FCalls directly or it
  // would deadlock.
  int Record(const std::string& call, int rc) {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back(call);
    return rc;
  }

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  int FInitResult = LIBUSB_SUCCESS;
  int FListResult = LIBUSB_SUCCESS;
  std::vector<TScriptedUsbDevice> FDevices;
  std::deque<int> FClaimResults;
  bool FCanDetach = true;
  int FKernelActive = 0;
  int FDetachResult = LIBUSB_SUCCESS;
  std::deque<TScriptedTransfer> FTransfers;
  bool FReaderWaiting = false;
  std::vector<std::string> FCalls;
  int FLastLength = 0;
  unsigned int FLastTimeout = 0;
  int FLastEndpoint = 0;
  // Starts an hour after the clock's epoch, so a default-constructed time point lies well in the
  // past and cannot be mistaken for the current time.
  TClock::time_point FNow = TClock::time_point(std::chrono::hours(1));
};

// The backend the scanner owns; the test keeps the bus.
class TScriptedUsb : public hardware::IUsbBackend {
 public:
  explicit TScriptedUsb(std::shared_ptr<TScriptedUsbBus> bus) : FBus(std::move(bus)) {}

  int Init() override { return FBus->Init(); }
  void Exit() override { FBus->Exit(); }
  int GetDeviceList(std::vector<hardware::TUsbDeviceEntry>& devices) override { return FBus->GetDeviceList(devices); }
  void FreeDeviceList() override { FBus->FreeDeviceList(); }
  int Open(hardware::TUsbDevice device, hardware::TUsbHandle& handle) override { return FBus->Open(device, handle); }
  void Close(hardware::TUsbHandle handle) override { FBus->Close(handle); }
  int GetActiveConfigInterfaces(hardware::TUsbHandle handle,
                                std::vector<hardware::TUsbInterfaceInfo>& interfaces) override {
    return FBus->GetActiveConfigInterfaces(handle, interfaces);
  }
  // The handle is dropped here and in the other interface calls, so the log shows the interface
  // number but not which device it belonged to.
  int ClaimInterface(hardware::TUsbHandle, int number) override { return FBus->ClaimInterface(number); }
  int ReleaseInterface(hardware::TUsbHandle, int number) override { return FBus->ReleaseInterface(number); }
  bool CanDetachKernelDriver() override { return FBus->CanDetach(); }
  int KernelDriverActive(hardware::TUsbHandle, int number) override { return FBus->KernelDriverActive(number); }
  int DetachKernelDriver(hardware::TUsbHandle, int number) override { return FBus->Detach(number); }
  int InterruptTransfer(hardware::TUsbHandle, uint8_t endpoint, uint8_t* data, int length, int& transferred,
                        unsigned int timeoutMs) override {
    return FBus->Transfer(endpoint, data, length, transferred, timeoutMs);
  }
  // Real libusb names, so messages built from scripted codes read as they would with the library.
  std::string ErrorName(int code) const override { return libusb_error_name(code); }

 private:
  std::shared_ptr<TScriptedUsbBus> FBus;
};

// The HID scanner on a scripted bus, measuring report gaps with the bus's clock.
class TScriptedHidScanner : public hardware::THidScannerThread {
 public:
  TScriptedHidScanner(const hardware::TDeviceConfig& config, framework::TSharedAppContext* context,
                      std::shared_ptr<TScriptedUsbBus> bus)
      : THidScannerThread(config, context, std::make_unique<TScriptedUsb>(bus)), FBus(std::move(bus)) {}
  // Stopped here, while Now() is still this class's.
  ~TScriptedHidScanner() override {
    Terminate();
    // The thread has to be finished before FBus is destroyed, because Now() goes through it.
    WaitFor();
  }

 protected:
  TClock::time_point Now() const override { return FBus->Now(); }

 private:
  std::shared_ptr<TScriptedUsbBus> FBus;
};

// An 8-byte boot keyboard report.
inline std::string KeyReport(uint8_t modifiers, std::vector<uint8_t> keys) {
  std::string r(8, '\0');
  r[0] = static_cast<char>(modifiers);
  // Byte 1 stays zero and the key usages start at byte 2, leaving room for six; further keys are
  // dropped. Modifier 0x02 with key 0x04 gives 02 00 04 00 00 00 00 00, a capital A.
  for (size_t i = 0; i < keys.size() && i + 2 < r.size(); ++i) r[i + 2] = static_cast<char>(keys[i]);
  return r;
}

// All zeros mean that no key is held. Without it between two equal characters, "11" would look
// like one key kept down.
inline std::string ReleaseReport() { return std::string(8, '\0'); }

// The usage (and shift) of a digit, letter, space or Enter ('\r').
inline std::pair<uint8_t, uint8_t> KeyOf(char c) {
  if (c >= 'a' && c <= 'z') return {0, static_cast<uint8_t>(0x04 + (c - 'a'))};
  if (c >= 'A' && c <= 'Z') return {0x02, static_cast<uint8_t>(0x04 + (c - 'A'))};
  // Usages run from 1 to 9 and then 0, so '9' gives 0x26 and '0', which follows at 0x27, cannot
  // share the formula.
  if (c >= '1' && c <= '9') return {0, static_cast<uint8_t>(0x1E + (c - '1'))};
  if (c == '0') return {0, 0x27};
  if (c == '\r') return {0, 0x28};
  if (c == ' ') return {0, 0x2C};
  if (c == '\t') return {0, 0x2B};
  if (c == '\x1b') return {0, 0x29};
  if (c == '-') return {0, 0x2D};
  if (c == '[') return {0, 0x2F};
  if (c == ']') return {0, 0x30};
  if (c == '.') return {0, 0x37};
  // On a US layout the colon is the semicolon key with shift, hence the modifier.
  if (c == ':') return {0x02, 0x33};
  // A character without a mapping stops the test instead of being left out of the typed text.
  throw std::invalid_argument(std::string("no key for ") + c);
}

// Each character typed as a press and a release.
inline std::vector<std::string> Typed(const std::string& text) {
  std::vector<std::string> reports;
  for (char c : text) {
    auto [mod, usage] = KeyOf(c);
    // "Ab" gives four reports: shift with 0x04, release, 0x05 without shift, release.
    reports.push_back(KeyReport(mod, {usage}));
    reports.push_back(ReleaseReport());
  }
  return reports;
}

}  // namespace vesmer::test
