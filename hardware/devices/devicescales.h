#pragma once
// Weighing scales on a serial port. The worker's own thread only opens the
// port and keeps it open; a weighing is one request and answer on the port,
// done on demand by the thread that asks for the weight (an HTTP connection
// thread), retried until the configured time limit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/resourcegate.h"
#include "hardware/devices/deviceworkers.h"
#include "hardware/devices/serialline.h"
#include "hardware/serialport.h"

namespace vesmer::hardware {

// The weight text of a VTA16 answer: the decimal value of each byte from the
// sixth to the first, one after another (05 02 01 00 00 00 gives "000125");
// "timeout" unless the answer has exactly 6 bytes.
std::string ParseVTA16Answer(const std::string& answer);
// The weight text of a DigiDS answer: "@B" or "BB", CR, then 8 bytes of
// weight, trimmed, of which only the digits are kept (" 12.345 " gives
// "12345"; no digits give the empty text). "timeout" for a shorter answer or
// another header.
std::string ParseDigiDSAnswer(const std::string& answer);

class TScalesWorkerThread : public TDeviceWorkerThread, public TSerialLineProperties {
 public:
  // The result of a weighing that got no weight.
  static constexpr const char* NoWeight = "timeout";
  // How long one exchange waits for the answer.
  static constexpr std::chrono::milliseconds AnswerTimeout{500};
  // How often the worker tries to open the port while it is not open.
  static constexpr std::chrono::milliseconds ReconnectInterval{1000};

  TScalesWorkerThread(const TDeviceConfig& config, framework::TSharedAppContext* context);
  ~TScalesWorkerThread() override;

  // The weight text, or "timeout": weighings one after another, with growing
  // pauses (100, 300, ... up to 1100 ms), until one gives a weight, the time
  // limit has passed in whole seconds, or the worker is stopped. A time limit
  // of 0 or less gives "timeout" at once. Called on any thread; weighings of
  // concurrent callers take turns.
  std::string GetWeight();
  // GetWeight for a request: at most two callers weigh at a time and four
  // more wait up to the time limit for a turn; nothing, with the reason in
  // `refusal`, for a caller refused a turn (or when the service is
  // stopping).
  std::optional<std::string> Weigh(std::string& refusal);
  void CancelWaits() override;

  static constexpr size_t WeighingHolders = 2;
  static constexpr size_t WeighingWaiters = 4;
  // One weighing: a request and its answer; the weight text, or "timeout"
  // (also when the port is not open). A device that turns out to be gone is
  // closed, and the worker opens it again.
  std::string ReadWeight();

  // The base's object with "connected", "model", "device", "baudrate",
  // "bits", "parity", "stopbits", "softflow", "hardflow".
  nlohmann::ordered_json GetInfoJSON() const override;

  bool Connected() const { return FConnected.load(); }

  // "model": "VTA16" or "DigiDS", letter case ignored; any other name weighs
  // nothing.
  const std::string Model;
  // "device", "/dev/ttyS0" when absent.
  const std::string DevicePath;
  // "timeout" in milliseconds: the time limit of GetWeight; 5000 when absent
  // or not an integer.
  const int32_t Timeout;

 protected:
  // Fails when "device" is set to nothing.
  void InitDevice() override;
  // Opens the port while it is not open, closes it when its path has gone or
  // leads elsewhere; then sleeps a second.
  void ProcessStep() override;
  void FinalizeDevice() override;

 private:
  // With FLock held.
  std::string ExchangeLocked();
  void OpenLocked();
  void DisconnectLocked(const std::string& reason);

  framework::TResourceGate FGate;
  // Serialises everything done with the port: weighings among themselves and
  // with the worker's opening and closing of it.
  std::mutex FLock;
  TSerialPort FSerial;
  // Set and cleared with FLock held; read without it.
  std::atomic<bool> FConnected{false};
};

}  // namespace vesmer::hardware
