#include "hardware/devices/devicescanner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "framework/logger.h"

namespace vesmer::hardware {

using framework::llDebug;
using framework::llError;
using framework::llInfo;
using framework::llWarn;
using framework::Logger;

namespace {

// A file or device (not a folder) is there; symlinks are followed.
bool PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::string RequiredDeviceMessage(const std::string& name) {
  return "Required property \"device\" not found in config for " + name + ".";
}

// A USB id: hexadecimal digits without prefix, in either case ("0c2e", "C2E").
// Anything else, or a value past 16 bits, fails with the conversion error
// that names the value as a hex literal.
uint16_t HexId(const std::string& text) {
  unsigned int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 16);
  if (text.empty() || ec != std::errc() || ptr != end || value > 0xFFFF)
    throw std::invalid_argument("'$" + text + "' is not a valid integer value");
  return static_cast<uint16_t>(value);
}

std::string HexText(uint16_t id) { return framework::FormatText("$%X", static_cast<unsigned>(id)); }

// Keyboard/Keypad page usages 0x04..0x43 in the US layout; 0 is no character.
constexpr char kNormalKeys[64] = {
    'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 13,  27,  8,   9,   ' ', '-', '=', '[',
    ']', '\\', '#', ';', '\'', '`', ',', '.', '/', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0};
constexpr char kShiftedKeys[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V',
    'W', 'X', 'Y', 'Z', '!', '@', '#', '$', '%', '^', '&', '*', '(', ')', 13,  27,  8,   9,   ' ', '_', '+', '{',
    '}', '|', '~', ':', '"', '~', '<', '>', '?', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0};
// Keypad usages 0x54..0x63, the same with or without shift.
constexpr char kKeypadKeys[16] = {'/', '*', '-', '+', 13, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '.'};

constexpr uint8_t kShiftMask = 0x22;  // left and right shift
constexpr uint8_t kFirstKeyUsage = 0x04;
constexpr uint8_t kFirstKeypadUsage = 0x54;
constexpr uint8_t kLastKeypadUsage = 0x63;

}  // namespace

std::string DecodeKeyboardReport(std::string_view report) {
  std::string text;
  if (report.size() < 3) return text;
  const bool shift = (static_cast<uint8_t>(report[0]) & kShiftMask) != 0;
  const char* table = shift ? kShiftedKeys : kNormalKeys;
  for (size_t i = 2; i < report.size(); ++i) {
    const auto usage = static_cast<uint8_t>(report[i]);
    char ch = 0;
    if (usage >= kFirstKeypadUsage && usage <= kLastKeypadUsage)
      ch = kKeypadKeys[usage - kFirstKeypadUsage];
    else if (usage >= kFirstKeyUsage && usage < kFirstKeyUsage + sizeof(kNormalKeys))
      ch = table[usage - kFirstKeyUsage];
    if (ch != 0) text += ch;
  }
  return text;
}

TSerialScannerThread::TSerialScannerThread(const TDeviceConfig& config, framework::TSharedAppContext* context)
    : TDeviceWorkerThread(config, context), TSerialLineProperties(config) {}

TSerialScannerThread::~TSerialScannerThread() {
  // Stop here: the base's stop would come after this object's parts are gone.
  Terminate();
  WaitFor();
}

nlohmann::ordered_json TSerialScannerThread::GetInfoJSON() const {
  nlohmann::ordered_json info = TDeviceWorkerThread::GetInfoJSON();
  info["status"] = FConnected.load() ? "OK" : "Error";
  AddLineInfo(info);
  return info;
}

void TSerialScannerThread::InitDevice() {
  // The base logs the failure and keeps the worker listed as "Error" with
  // this text, idle until the service stops.
  if (GetProperty("device").empty()) throw std::runtime_error(RequiredDeviceMessage(DeviceName));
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
    ReportDeviceMissing();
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

// ---- keyboard reports to codes ----

void TKeyboardScannerThread::TakeReport(TReportCode& code, std::string_view report) {
  // Key releases (and reports too short to hold a key) carry nothing.
  if (std::all_of(report.begin() + std::min<size_t>(2, report.size()), report.end(),
                  [](char b) { return b == 0; }))
    return;
  const auto now = Now();
  if (code.LastReport && std::chrono::duration_cast<std::chrono::seconds>(now - *code.LastReport).count() > 1) {
    // A new scan: what was collected before is lost.
    code.Code.clear();
    code.Overflow = false;
  }
  code.LastReport = now;
  const std::string text = DecodeKeyboardReport(report);
  const bool closes = !text.empty() && text.back() == '\r';
  if (code.Overflow) {
    if (closes) code.Overflow = false;  // the end of the run that was too long
    return;
  }
  // The closing CR does not count against the length.
  if (code.Code.size() + text.size() - (closes ? 1 : 0) > MaxCodeLength) {
    Logger().LogFmt(llWarn, "Device %s: code longer than %zu bytes dropped", DeviceName.c_str(), MaxCodeLength);
    code.Code.clear();
    code.Overflow = !closes;
    return;
  }
  code.Code += text;
  if (!code.Code.empty() && code.Code.back() == '\r') Deliver(code);
}

void TKeyboardScannerThread::Deliver(TReportCode& code) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) < 33; };
  std::string text = std::move(code.Code);
  code.Code.clear();
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  const auto last = std::find_if_not(text.rbegin(), std::string::reverse_iterator(first), blank).base();
  text = std::string(first, last);
  // An empty code is reported like any other.
  Logger().LogFmt(llDebug, "Got HID barcode from %s: %s", DeviceName.c_str(), text.c_str());
  if (Context != nullptr) Context->NotifyScan(DeviceName, text);
  IncrementEvents(1);
}

// ---- USB HID through libusb ----

THidScannerThread::THidScannerThread(const TDeviceConfig& config, framework::TSharedAppContext* context,
                                     std::unique_ptr<IUsbBackend> backend)
    : TKeyboardScannerThread(config, context),
      VendorId(HexId(GetProperty("vendor_id", "0"))),
      ProductId(HexId(GetProperty("product_id", "0"))),
      FUsb(backend ? std::move(backend) : std::make_unique<TLibUsbBackend>()) {
  const int rc = FUsb->Init();
  if (rc != LIBUSB_SUCCESS) throw std::runtime_error("Cannot initialise libusb: " + FUsb->ErrorName(rc));
}

THidScannerThread::~THidScannerThread() {
  // Stop here: the thread uses the USB context, which ends below.
  Terminate();
  WaitFor();
  FUsb->Exit();
}

nlohmann::ordered_json THidScannerThread::GetInfoJSON() const {
  nlohmann::ordered_json info = TDeviceWorkerThread::GetInfoJSON();
  info["vendor_id"] = HexText(VendorId);
  info["product_id"] = HexText(ProductId);
  info["status"] = FConnected.load() ? "OK" : "Error";
  return info;
}

bool THidScannerThread::OpenDevice(TUsbHandle& handle) {
  handle = nullptr;
  std::vector<TUsbDeviceEntry> devices;
  std::string failure;
  int rc = FUsb->GetDeviceList(devices);
  if (rc < 0) {
    failure = "Get device list: " + FUsb->ErrorName(rc);
  } else {
    // Several devices with the same ids: the first of the bus's list.
    auto it = std::find_if(devices.begin(), devices.end(), [this](const TUsbDeviceEntry& d) {
      return d.VendorId == VendorId && d.ProductId == ProductId;
    });
    if (it == devices.end()) {
      failure = framework::FormatText("Couldn't find or open device %.4x:%.4x", static_cast<unsigned>(VendorId),
                                      static_cast<unsigned>(ProductId));
    } else {
      rc = FUsb->Open(it->Device, handle);
      if (rc != LIBUSB_SUCCESS) {
        handle = nullptr;
        failure = "Open: " + FUsb->ErrorName(rc);
      }
    }
    FUsb->FreeDeviceList();
  }
  if (failure.empty()) return true;
  // Kept until the next pass.
  SetStatus(framework::stError, "LibUSB error: " + failure);
  return false;
}

int THidScannerThread::Claim(TUsbHandle handle, int interfaceNumber) {
  int rc = FUsb->ClaimInterface(handle, interfaceNumber);
  if (rc != LIBUSB_ERROR_BUSY || !FUsb->CanDetachKernelDriver() ||
      FUsb->KernelDriverActive(handle, interfaceNumber) != 1)
    return rc;
  // The kernel's keyboard driver holds the scanner: take it over.
  rc = FUsb->DetachKernelDriver(handle, interfaceNumber);
  if (rc != LIBUSB_SUCCESS) return rc;
  return FUsb->ClaimInterface(handle, interfaceNumber);
}

void THidScannerThread::ProcessStep() {
  FConnected = false;
  TUsbHandle handle = nullptr;
  if (!OpenDevice(handle)) {
    Pause(OpenRetryDelay);
    return;
  }
  Logger().LogFmt(llInfo, "Found HID device %s (%X:%X).", DeviceName.c_str(), static_cast<unsigned>(VendorId),
                  static_cast<unsigned>(ProductId));

  int claimed = -1;  // the interface to release
  auto cleanUp = [&] {
    FConnected = false;
    SetStatus(framework::stError, "Terminated");
    if (claimed >= 0) FUsb->ReleaseInterface(handle, claimed);
    FUsb->Close(handle);
  };
  try {
    std::vector<TUsbInterfaceInfo> interfaces;
    const TUsbInterfaceInfo* itf = nullptr;
    // An unreadable configuration offers no interface either.
    if (FUsb->GetActiveConfigInterfaces(handle, interfaces) == LIBUSB_SUCCESS) {
      auto it = std::find_if(interfaces.begin(), interfaces.end(), [](const TUsbInterfaceInfo& i) {
        return i.Number == 0 && i.AlternateSetting == 0;
      });
      if (it != interfaces.end()) itf = &*it;
    }
    if (itf == nullptr) {
      Logger().LogFmt(llError, "Device %s: could not find a suitable interface on the HID device.",
                      DeviceName.c_str());
      SetStatus(framework::stError, "Interface error");
      Pause(SetupRetryDelay);
      cleanUp();
      return;
    }

    const int rc = Claim(handle, itf->Number);
    if (rc != LIBUSB_SUCCESS) {
      // The claim's failure stays visible until the next pass tries again.
      const std::string name = FUsb->ErrorName(rc);
      Logger().LogFmt(llWarn, "Device %s: could not claim interface: %s", DeviceName.c_str(), name.c_str());
      SetStatus(framework::stError, "LibUSB error: Claim: " + name);
      Pause(OpenRetryDelay);
      FUsb->Close(handle);
      return;
    }
    claimed = itf->Number;

    auto ep = std::find_if(itf->Endpoints.begin(), itf->Endpoints.end(), [](const TUsbEndpointInfo& e) {
      return (e.Address & LIBUSB_ENDPOINT_IN) != 0 &&
             (e.Attributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_INTERRUPT;
    });
    if (ep == itf->Endpoints.end()) {
      Logger().LogFmt(llError, "Device %s: could not find an Interrupt IN endpoint on the interface.",
                      DeviceName.c_str());
      SetStatus(framework::stError, "Endpoint error");
      Pause(SetupRetryDelay);
      cleanUp();
      return;
    }

    Logger().LogFmt(llInfo, "Device %s: claimed interface and endpoint. Listening for scans...", DeviceName.c_str());
    SetStatus(framework::stOK, "");
    FConnected = true;
    Listen(handle, ep->Address);
  } catch (...) {
    cleanUp();
    throw;
  }
  // A code still being collected is dropped.
  cleanUp();
}

void THidScannerThread::Listen(TUsbHandle handle, uint8_t endpoint) {
  TReportCode code;
  uint8_t buffer[ReportBufferSize];
  while (!Terminated()) {
    int got = 0;
    const int rc = FUsb->InterruptTransfer(handle, endpoint, buffer, ReportBufferSize, got, TransferTimeoutMs);
    if (rc == LIBUSB_ERROR_TIMEOUT) continue;
    if (rc != LIBUSB_SUCCESS) {
      Logger().LogFmt(llWarn, "Device %s: USB read error: %s. Assuming device disconnected.", DeviceName.c_str(),
                      FUsb->ErrorName(rc).c_str());
      return;
    }
    if (got <= 0) continue;
    TakeReport(code, std::string_view(reinterpret_cast<const char*>(buffer), std::min(got, ReportBufferSize)));
  }
}

// ---- raw HID device file ----

THidrawScannerThread::THidrawScannerThread(const TDeviceConfig& config, framework::TSharedAppContext* context)
    : TKeyboardScannerThread(config, context) {}

THidrawScannerThread::~THidrawScannerThread() {
  Terminate();
  WaitFor();
}

nlohmann::ordered_json THidrawScannerThread::GetInfoJSON() const {
  nlohmann::ordered_json info = TDeviceWorkerThread::GetInfoJSON();
  info["status"] = FConnected.load() ? "OK" : "Error";
  return info;
}

void THidrawScannerThread::InitDevice() {
  if (GetProperty("device").empty()) throw std::runtime_error(RequiredDeviceMessage(DeviceName));
}

void THidrawScannerThread::ProcessStep() {
  const std::string path = GetProperty("device");
  if (path.empty()) {
    // InitDevice does not let the worker get here without a path.
    Logger().LogFmt(llError, "%s", RequiredDeviceMessage(DeviceName).c_str());
    Pause(RetryDelay);
    return;
  }

  if (!PathExists(path)) {
    ReportDeviceMissing();
    FConnected = false;
    Pause(RetryDelay);
    return;
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    const std::string text = "Cannot open " + path + ": " + std::strerror(error);
    // Logged once while the same failure repeats every pass.
    framework::TWorkerStatus entry;
    if (Context == nullptr || !Context->TryGetWorkerStatus(DeviceName, entry) || entry.StatusMessage != text)
      Logger().LogFmt(llWarn, "Raw HID device for scanner %s: %s", DeviceName.c_str(), text.c_str());
    FConnected = false;
    SetStatus(framework::stError, text);
    Pause(RetryDelay);
    return;
  }
  Logger().LogFmt(llInfo, "Opened raw HID device %s for scanner %s", path.c_str(), DeviceName.c_str());
  SetStatus(framework::stOK, "");
  FConnected = true;

  auto cleanUp = [&] {
    FConnected = false;
    SetStatus(framework::stError, "Terminated");
    ::close(fd);
  };
  bool lost = false;
  try {
    TReportCode code;
    std::string pending;  // the start of a report not yet whole
    while (!Terminated()) {
      if (!PathExists(path)) {
        lost = true;
        break;
      }
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(PollInterval.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        lost = true;
        break;
      }
      if (n == 0) continue;
      if ((p.revents & POLLNVAL) != 0 || !ReadReports(fd, (p.revents & (POLLHUP | POLLERR)) != 0, pending, code)) {
        lost = true;
        break;
      }
    }
  } catch (...) {
    cleanUp();
    throw;
  }
  if (lost)
    Logger().LogFmt(llWarn, "Raw HID device %s for scanner %s was disconnected.", path.c_str(), DeviceName.c_str());
  // A code still being collected is dropped.
  cleanUp();
  // A path that stays but keeps failing is not reopened at once.
  Pause(RetryDelay);
}

bool THidrawScannerThread::ReadReports(int fd, bool hangUp, std::string& pending, TReportCode& code) {
  // A bounded number of reads per wake, so a flood cannot hold off a stop.
  char buffer[512];
  for (int reads = 0; reads < 64 && !Terminated(); ++reads) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n == 0) return false;  // end of file: the writer is gone
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing left to read: fine, unless the device reported a hang-up
      // or an error (which would wake every poll at once from now on).
      return (errno == EAGAIN || errno == EWOULDBLOCK) && !hangUp;
    }
    pending.append(buffer, static_cast<size_t>(n));
    size_t used = 0;
    for (; pending.size() - used >= ReportSize; used += ReportSize)
      TakeReport(code, std::string_view(pending).substr(used, ReportSize));
    pending.erase(0, used);
  }
  return true;
}

}  // namespace vesmer::hardware
