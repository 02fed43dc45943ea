#pragma once
// Barcode scanners. The serial scanner reads characters from a serial port:
// a CR or LF ends a code, and so does a pause in the flow of characters.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "hardware/devices/deviceworkers.h"
#include "hardware/serialport.h"

namespace vesmer::hardware {

class TSerialScannerThread : public TDeviceWorkerThread {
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

  const int BaudRate;
  const int DataBits;
  const char Parity;
  const int StopBits;
  const bool SoftFlow;
  const bool HardFlow;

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

  TSerialSettings Settings() const;
  void TakeBytes(TCodeBuffer& buffer, const std::string& bytes);
  void CheckGap(TCodeBuffer& buffer);
  void Deliver(TCodeBuffer& buffer, const char* how);
  void SetStatus(framework::TStatus status, const std::string& message);

  // Written by the worker's thread only, read by request threads.
  std::atomic<bool> FConnected{false};
};

}  // namespace vesmer::hardware
