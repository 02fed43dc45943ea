#pragma once
// Barcode scanners. The serial scanner reads characters from a serial port:
// a CR or LF ends a code, and so does a pause in the flow of characters. The
// USB HID scanner (through libusb) and the raw HID scanner (a /dev/hidraw*
// file) read keyboard reports: the Enter key ends a code.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hardware/devices/deviceworkers.h"
#include "hardware/devices/serialline.h"
#include "hardware/serialport.h"
#include "hardware/usbbackend.h"

namespace vesmer::hardware {

class TSerialScannerThread : public TDeviceWorkerThread, public TSerialLineProperties {
 public:
  // How often the port is polled.
  static constexpr std::chrono::milliseconds PollInterval{20};
  // Silence that closes a code without a line end (more than this).
  static constexpr std::chrono::milliseconds CodeGap{75};
  // The longest code kept; a longer run without an end is dropped.
  static constexpr size_t MaxCodeLength = 4096;

  TSerialScannerThread(const TDeviceConfig& config, framework::TSharedAppContext* context);
  ~TSerialScannerThread() override;

  // {"name", "type", "subtype", "properties", "status", "baudrate", "bits",
  // "parity", "stopbits", "softflow", "hardflow"}.
  nlohmann::ordered_json GetInfoJSON() const override;

  bool Connected() const { return FConnected.load(); }

 protected:
  // Only checks that the port is configured: without "device" the worker
  // stays listed as failed and idles.
  void InitDevice() override;
  // One listening pass: open the port, read codes until the path vanishes or
  // the thread is stopped, close it.
  void ProcessStep() override;

 private:
  // State of the code being collected during one pass.
  struct TCodeBuffer {
    std::string Code;
    // The last kept character; empty while nothing is collected.
    std::optional<std::chrono::steady_clock::time_point> LastChar;
    // A run past MaxCodeLength: the rest of it is skipped up to its end.
    bool Overflow = false;
  };

  void TakeBytes(TCodeBuffer& buffer, const std::string& bytes);
  void CheckGap(TCodeBuffer& buffer);
  void Deliver(TCodeBuffer& buffer, const char* how);

  // Written by the worker's thread only, read by request threads.
  std::atomic<bool> FConnected{false};
};

// The characters of one USB HID boot keyboard report (byte 0 the modifiers,
// byte 1 reserved, bytes 2 on the usages of the pressed keys) in the US
// layout; shift is either shift key (mask 0x22). Shorter than 3 bytes: "".
std::string DecodeKeyboardReport(std::string_view report);

// What the two keyboard-report scanners share: turning reports into codes.
class TKeyboardScannerThread : public TDeviceWorkerThread {
 public:
  // The longest code kept; a longer run is dropped up to its Enter.
  static constexpr size_t MaxCodeLength = 4096;

  using TDeviceWorkerThread::TDeviceWorkerThread;

 protected:
  using TClock = std::chrono::steady_clock;

  // The code being collected during one pass.
  struct TReportCode {
    std::string Code;
    // When the last report was decoded; empty before the first.
    std::optional<TClock::time_point> LastReport;
    // A run past MaxCodeLength: the rest of it is skipped up to its end.
    bool Overflow = false;
  };

  // The time the gap between reports is measured with.
  virtual TClock::time_point Now() const { return TClock::now(); }

  // Takes one report: key releases are skipped; after more than one whole
  // second without a report the code starts anew; a text ending with CR is a
  // code, delivered with its blanks and control characters trimmed.
  void TakeReport(TReportCode& code, std::string_view report);

 private:
  void Deliver(TReportCode& code);
};

class THidScannerThread : public TKeyboardScannerThread {
 public:
  // Transfers: the buffer size and the wait for a report.
  static constexpr int ReportBufferSize = 128;
  static constexpr unsigned int TransferTimeoutMs = 500;
  // Waits before the next pass: after an open or claim failure, and after a
  // missing interface or endpoint.
  static constexpr std::chrono::milliseconds OpenRetryDelay{2000};
  static constexpr std::chrono::milliseconds SetupRetryDelay{5000};

  // Reads "vendor_id" and "product_id" (hex digits without prefix) and sets
  // up the USB context; throws on a bad id or a context that cannot be made.
  // Without a backend, libusb itself is used.
  THidScannerThread(const TDeviceConfig& config, framework::TSharedAppContext* context,
                    std::unique_ptr<IUsbBackend> backend = nullptr);
  ~THidScannerThread() override;

  // {"name", "type", "subtype", "properties", "vendor_id", "product_id", "status"}.
  nlohmann::ordered_json GetInfoJSON() const override;

  bool Connected() const { return FConnected.load(); }

  const uint16_t VendorId;
  const uint16_t ProductId;

 protected:
  void InitDevice() override {}
  // One listening pass: open the device, claim its interface, read reports
  // until a read error or a stop, release and close.
  void ProcessStep() override;

 private:
  // Opens the first device with the ids; false (status set) on failure.
  bool OpenDevice(TUsbHandle& handle);
  // Claims the interface, detaching a kernel driver that holds it; answers
  // libusb's code of the last failed step, or 0.
  int Claim(TUsbHandle handle, int interfaceNumber);
  void Listen(TUsbHandle handle, uint8_t endpoint);

  std::unique_ptr<IUsbBackend> FUsb;
  std::atomic<bool> FConnected{false};
};

// A raw HID device file (/dev/hidraw*, property "device") of a scanner in
// keyboard mode: 8-byte boot keyboard reports.
class THidrawScannerThread : public TKeyboardScannerThread {
 public:
  static constexpr size_t ReportSize = 8;
  static constexpr std::chrono::milliseconds PollInterval{500};
  // The wait before the next pass after a missing path or a lost device.
  static constexpr std::chrono::milliseconds RetryDelay{1000};

  THidrawScannerThread(const TDeviceConfig& config, framework::TSharedAppContext* context);
  ~THidrawScannerThread() override;

  // {"name", "type", "subtype", "properties", "status"}.
  nlohmann::ordered_json GetInfoJSON() const override;

  bool Connected() const { return FConnected.load(); }

 protected:
  // Without "device" the worker stays listed as failed and idles.
  void InitDevice() override;
  // One listening pass: open the file, read reports until it ends, fails,
  // vanishes or the thread is stopped, close it.
  void ProcessStep() override;

 private:
  // Reads what is waiting; false when the device has ended or failed.
  bool ReadReports(int fd, bool hangUp, std::string& pending, TReportCode& code);

  std::atomic<bool> FConnected{false};
};

}  // namespace vesmer::hardware
