#include "hardware/devices/devicescanner.h"

#include <sys/stat.h>

#include <charconv>
#include <stdexcept>

#include "framework/inifile.h"
#include "framework/logger.h"

namespace vesmer::hardware {

using framework::llDebug;
using framework::llError;
using framework::llInfo;
using framework::llWarn;
using framework::Logger;

namespace {

// The whole text as a decimal integer, else the default.
int IntOr(const std::string& text, int defaultValue) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return defaultValue;
  return value;
}

// A file or device (not a folder) is there; symlinks are followed.
bool PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::string RequiredDeviceMessage(const std::string& name) {
  return "Required property \"device\" not found in config for " + name + ".";
}

}  // namespace

TSerialScannerThread::TSerialScannerThread(const TDeviceConfig& config, framework::TSharedAppContext* context)
    : TDeviceWorkerThread(config, context),
      BaudRate(IntOr(GetProperty("baudrate", "9600"), 9600)),
      DataBits(IntOr(GetProperty("bits", "8"), 8)),
      Parity([this] {
        std::string p = GetProperty("parity", "N");
        return p.empty() ? 'N' : p[0];  // an empty value means no parity
      }()),
      StopBits(IntOr(GetProperty("stopbits", "1"), 1)),
      SoftFlow(framework::SameText(GetProperty("softflow", "false"), "true")),
      HardFlow(framework::SameText(GetProperty("hardflow", "false"), "true")) {}

TSerialScannerThread::~TSerialScannerThread() {
  // Stop here: the base's stop would come after this object's parts are gone.
  Terminate();
  WaitFor();
}

nlohmann::ordered_json TSerialScannerThread::GetInfoJSON() const {
  nlohmann::ordered_json info = TDeviceWorkerThread::GetInfoJSON();
  info["status"] = FConnected.load() ? "OK" : "Error";
  info["baudrate"] = BaudRate;
  info["bits"] = DataBits;
  info["parity"] = std::string(1, Parity);
  info["stopbits"] = StopBits;
  info["softflow"] = SoftFlow;
  info["hardflow"] = HardFlow;
  return info;
}

void TSerialScannerThread::InitDevice() {
  // The base logs the failure and keeps the worker listed as "Error" with
  // this text, idle until the service stops.
  if (GetProperty("device").empty()) throw std::runtime_error(RequiredDeviceMessage(DeviceName));
}

TSerialSettings TSerialScannerThread::Settings() const {
  TSerialSettings s;
  s.BaudRate = BaudRate;
  s.DataBits = DataBits;
  s.Parity = Parity;
  s.StopBits = StopBits;
  s.XonXoff = SoftFlow;
  s.RtsCts = HardFlow;
  return s;
}

void TSerialScannerThread::SetStatus(framework::TStatus status, const std::string& message) {
  if (Context != nullptr) Context->SetWorkerStatus(DeviceName, status, message);
}

void TSerialScannerThread::ProcessStep() {
  const std::string path = GetProperty("device");
  if (path.empty()) {
    // InitDevice does not let the worker get here without a path.
    Logger().LogFmt(llError, "%s", RequiredDeviceMessage(DeviceName).c_str());
    Pause(std::chrono::seconds(1));
    return;
  }

  if (!PathExists(path)) {
    framework::TWorkerStatus entry;
    if (Context != nullptr && (!Context->TryGetWorkerStatus(DeviceName, entry) || entry.Status == framework::stOK))
      SetStatus(framework::stError, "Not found");
    FConnected = false;
    Pause(std::chrono::seconds(1));
    return;
  }

  TCodeBuffer buffer;
  TSerialPort port;
  try {
    port.Open(path);
    port.Configure(Settings());
    FConnected = true;
    SetStatus(framework::stOK, "");
    Logger().LogFmt(llInfo, "Opened serial device %s for scanner %s", path.c_str(), DeviceName.c_str());

    bool vanished = false;
    while (!Terminated()) {
      if (!PathExists(path)) {
        vanished = true;
        break;
      }
      size_t waiting = port.BytesWaiting();
      if (waiting > 0) TakeBytes(buffer, port.Read(waiting, CodeGap));
      CheckGap(buffer);
      if (Pause(PollInterval)) break;
    }
    if (vanished)
      Logger().LogFmt(llWarn, "Serial device %s for scanner %s was disconnected.", path.c_str(),
                      DeviceName.c_str());
  } catch (const TSerialError& e) {
    Logger().LogFmt(llWarn, "Serial exception for device %s on %s: %s", DeviceName.c_str(), path.c_str(), e.what());
    SetStatus(framework::stError, e.what());
    Pause(std::chrono::seconds(1));
  } catch (...) {
    FConnected = false;
    SetStatus(framework::stError, "Terminated");
    throw;
  }
  // A code still being collected is dropped with the buffer.
  FConnected = false;
  SetStatus(framework::stError, "Terminated");
  port.Close();
}

void TSerialScannerThread::TakeBytes(TCodeBuffer& buffer, const std::string& bytes) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 13 || b == 10) {
      if (buffer.Overflow) {
        buffer.Overflow = false;
        buffer.LastChar.reset();
      } else if (!buffer.Code.empty()) {
        Deliver(buffer, "EOL");
      }
    } else if (b >= 32 && b <= 126) {
      buffer.LastChar = std::chrono::steady_clock::now();
      if (buffer.Overflow) continue;
      if (buffer.Code.size() >= MaxCodeLength) {
        Logger().LogFmt(llWarn, "Device %s: code longer than %zu bytes dropped", DeviceName.c_str(), MaxCodeLength);
        buffer.Code.clear();
        buffer.Overflow = true;
        continue;
      }
      buffer.Code += ch;
    }
    // Control characters and bytes from 127 up are dropped.
  }
}

void TSerialScannerThread::CheckGap(TCodeBuffer& buffer) {
  if (!buffer.LastChar) return;
  const auto silence =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *buffer.LastChar);
  if (silence <= CodeGap) return;
  if (buffer.Overflow) {
    // The end of the run that was too long.
    buffer.Overflow = false;
    buffer.LastChar.reset();
  } else if (!buffer.Code.empty()) {
    Deliver(buffer, "Timeout");
  }
}

void TSerialScannerThread::Deliver(TCodeBuffer& buffer, const char* how) {
  const std::string code = std::move(buffer.Code);
  buffer.Code.clear();
  buffer.LastChar.reset();
  Logger().LogFmt(llDebug, "Got serial barcode from %s (%s): %s", DeviceName.c_str(), how, code.c_str());
  if (Context != nullptr) Context->NotifyScan(DeviceName, code);
  IncrementEvents(1);
}

}  // namespace vesmer::hardware
