#include "hardware/devices/devicescales.h"

#include <cstdint>
#include <stdexcept>

#include "framework/inifile.h"
#include "framework/logger.h"

namespace vesmer::hardware {

using framework::llInfo;
using framework::llWarn;
using framework::Logger;

namespace {

using Clock = std::chrono::steady_clock;

const std::string VTA16Request("\x00\x00\x03", 3);
constexpr size_t VTA16AnswerSize = 6;
const std::string DigiDSRequest("\x05", 1);
// "@B" or "BB", CR, then 8 bytes of weight.
constexpr size_t DigiDSHeaderSize = 3;
constexpr size_t DigiDSWeightSize = 8;
constexpr size_t DigiDSAnswerSize = DigiDSHeaderSize + DigiDSWeightSize;

// GetWeight's pauses between weighings: from the first, growing by the step
// while below the cap.
constexpr std::chrono::milliseconds FirstPause{100};
constexpr std::chrono::milliseconds PauseStep{200};
constexpr std::chrono::milliseconds PauseCap{1000};

}  // namespace

std::string ParseVTA16Answer(const std::string& answer) {
  if (answer.size() != VTA16AnswerSize) return TScalesWorkerThread::NoWeight;
  std::string weight;
  for (auto it = answer.rbegin(); it != answer.rend(); ++it) weight += std::to_string(static_cast<unsigned char>(*it));
  return weight;
}

std::string ParseDigiDSAnswer(const std::string& answer) {
  if (answer.size() < DigiDSAnswerSize) return TScalesWorkerThread::NoWeight;
  const std::string header = answer.substr(0, DigiDSHeaderSize);
  if (header != "@B\r" && header != "BB\r") return TScalesWorkerThread::NoWeight;
  std::string weight;
  for (char ch : framework::Trim(std::string_view(answer).substr(DigiDSHeaderSize, DigiDSWeightSize)))
    if (ch >= '0' && ch <= '9') weight += ch;
  return weight;
}

TScalesWorkerThread::TScalesWorkerThread(const TDeviceConfig& config, framework::TSharedAppContext* context)
    : TDeviceWorkerThread(config, context),
      TSerialLineProperties(config),
      Model(GetProperty("model", "VTA16")),
      DevicePath(GetProperty("device", "/dev/ttyS0")),
      Timeout(IntOr(GetProperty("timeout", "5000"), 5000)),
      FGate("Device " + config.Name, WeighingHolders, WeighingWaiters, &framework::OutsideWaits()) {}

void TScalesWorkerThread::CancelWaits() {
  FGate.Close();
  TDeviceWorkerThread::CancelWaits();
}

std::optional<std::string> TScalesWorkerThread::Weigh(std::string& refusal) {
  if (Timeout <= 0) return std::string(NoWeight);
  const std::chrono::milliseconds wait(Timeout);
  framework::TGatePass turn(FGate, wait);
  if (!turn) {
    refusal = FGate.RefusalText(turn.Why(), wait);
    return std::nullopt;
  }
  return GetWeight();
}

TScalesWorkerThread::~TScalesWorkerThread() {
  // Stop here: the base's stop would come after this object's parts are gone.
  Terminate();
  WaitFor();
}

nlohmann::ordered_json TScalesWorkerThread::GetInfoJSON() const {
  nlohmann::ordered_json info = TDeviceWorkerThread::GetInfoJSON();
  info["connected"] = FConnected.load();
  info["model"] = Model;
  info["device"] = DevicePath;
  AddLineInfo(info);
  return info;
}

void TScalesWorkerThread::InitDevice() {
  // The base logs the failure and keeps the worker listed as "Error" with
  // this text, idle until the service stops.
  if (DevicePath.empty()) throw std::runtime_error("Device path is not configured");
}

void TScalesWorkerThread::ProcessStep() {
  {
    // Statuses are set with the lock held, so that a weighing that finds the
    // device gone and this step reopening it report in the order they
    // happened. The context never calls back into this object.
    std::lock_guard<std::mutex> lock(FLock);
    if (FConnected && !FSerial.PathStillLeadsHere()) {
      Logger().LogFmt(llWarn, "Serial device %s for scales %s was disconnected.", DevicePath.c_str(),
                      DeviceName.c_str());
      FSerial.Close();
      FConnected = false;
    }
    if (!FConnected) OpenLocked();
  }
  Pause(ReconnectInterval);
}

void TScalesWorkerThread::OpenLocked() {
  try {
    try {
      FSerial.Open(DevicePath);
    } catch (const TSerialError& e) {
      SetStatus(framework::stError, std::string("Failed to connect: ") + e.what());
      return;
    }
    FSerial.Configure(Settings());
    FConnected = true;
    // An empty message leaves the previous one in place.
    SetStatus(framework::stOK, "");
    Logger().LogFmt(llInfo, "Opened serial device %s for scales %s", DevicePath.c_str(), DeviceName.c_str());
  } catch (const std::exception& e) {
    FSerial.Close();
    SetStatus(framework::stError, e.what());
  }
}

void TScalesWorkerThread::DisconnectLocked(const std::string& reason) {
  Logger().LogFmt(llWarn, "Serial device %s for scales %s was disconnected: %s", DevicePath.c_str(),
                  DeviceName.c_str(), reason.c_str());
  FSerial.Close();
  FConnected = false;
  SetStatus(framework::stError, "Failed to connect: " + reason);
}

void TScalesWorkerThread::FinalizeDevice() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FConnected) FSerial.Close();
  FConnected = false;
}

std::string TScalesWorkerThread::ReadWeight() {
  std::lock_guard<std::mutex> lock(FLock);
  return ExchangeLocked();
}

std::string TScalesWorkerThread::ExchangeLocked() {
  if (!FConnected) return NoWeight;
  try {
    FSerial.Flush();
    if (framework::SameText(Model, "VTA16")) {
      FSerial.Write(VTA16Request);
      // Fewer bytes within the time are no answer.
      return ParseVTA16Answer(FSerial.ReadExactly(VTA16AnswerSize, AnswerTimeout));
    }
    if (framework::SameText(Model, "DigiDS")) {
      FSerial.Write(DigiDSRequest);
      return ParseDigiDSAnswer(FSerial.ReadExactly(DigiDSAnswerSize, AnswerTimeout));
    }
  } catch (const TSerialError& e) {
    // Other failures reach the caller.
    if (!e.DeviceGone()) throw;
    DisconnectLocked(e.what());
  }
  return NoWeight;
}

std::string TScalesWorkerThread::GetWeight() {
  if (Timeout <= 0) return NoWeight;
  const auto start = Clock::now();
  auto pause = FirstPause;
  // The time limit is checked in whole seconds: 2500 ms end after 3.
  while (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() * 1000 <
         static_cast<int64_t>(Timeout)) {
    std::string weight = ReadWeight();
    if (weight != NoWeight) return weight;
    // A stop ends the pause, on the caller's thread too.
    if (PauseRequest(pause)) return NoWeight;
    if (pause < PauseCap) pause += PauseStep;
  }
  return NoWeight;
}

}  // namespace vesmer::hardware
