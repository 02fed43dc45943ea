#pragma once
// A thin seam over the part of libusb-1.0 that the USB HID scanner uses, so
// tests can script devices. Every result is libusb's own int code (0 or a
// positive count on success, a negative LIBUSB_ERROR_* value on failure), so a
// scripted backend returns exactly what libusb would.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesmer::hardware {

// Opaque references: libusb's own pointers in the real backend, tokens in a
// scripted one.
using TUsbDevice = void*;
using TUsbHandle = void*;

// One device of the bus as its device descriptor names it.
struct TUsbDeviceEntry {
  TUsbDevice Device = nullptr;
  uint16_t VendorId = 0;
  uint16_t ProductId = 0;
};

struct TUsbEndpointInfo {
  uint8_t Address = 0;     // bEndpointAddress: bit 7 set for IN
  uint8_t Attributes = 0;  // bmAttributes: bits 0..1 the transfer type (3 interrupt)
};

// One alternate setting of one interface of the active configuration.
struct TUsbInterfaceInfo {
  uint8_t Number = 0;            // bInterfaceNumber
  uint8_t AlternateSetting = 0;  // bAlternateSetting
  std::vector<TUsbEndpointInfo> Endpoints;
};

class IUsbBackend {
 public:
  virtual ~IUsbBackend() = default;

  // Sets up the backend's context (libusb_init); ends it again (libusb_exit).
  virtual int Init() = 0;
  virtual void Exit() = 0;

  // The devices of the bus in the bus's order (libusb_get_device_list with
  // each device's descriptor); a device whose descriptor cannot be read is
  // left out. Answers the number of devices or an error code. The devices stay
  // valid until FreeDeviceList; a device opened before that stays open.
  virtual int GetDeviceList(std::vector<TUsbDeviceEntry>& devices) = 0;
  virtual void FreeDeviceList() = 0;

  virtual int Open(TUsbDevice device, TUsbHandle& handle) = 0;
  virtual void Close(TUsbHandle handle) = 0;

  // Every alternate setting of every interface of the device's active
  // configuration (libusb_get_active_config_descriptor).
  virtual int GetActiveConfigInterfaces(TUsbHandle handle, std::vector<TUsbInterfaceInfo>& interfaces) = 0;

  virtual int ClaimInterface(TUsbHandle handle, int interfaceNumber) = 0;
  virtual int ReleaseInterface(TUsbHandle handle, int interfaceNumber) = 0;

  // LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER.
  virtual bool CanDetachKernelDriver() = 0;
  // 1 when a kernel driver holds the interface, 0 when none, else an error code.
  virtual int KernelDriverActive(TUsbHandle handle, int interfaceNumber) = 0;
  virtual int DetachKernelDriver(TUsbHandle handle, int interfaceNumber) = 0;

  // libusb_interrupt_transfer: transferred is the count of bytes moved, also
  // on a time-out.
  virtual int InterruptTransfer(TUsbHandle handle, uint8_t endpoint, uint8_t* data, int length, int& transferred,
                                unsigned int timeoutMs) = 0;

  // libusb_error_name: "LIBUSB_ERROR_ACCESS", "LIBUSB_ERROR_TIMEOUT", ...
  virtual std::string ErrorName(int code) const = 0;
};

// libusb-1.0 itself, with a context of its own.
class TLibUsbBackend : public IUsbBackend {
 public:
  TLibUsbBackend() = default;
  ~TLibUsbBackend() override;
  TLibUsbBackend(const TLibUsbBackend&) = delete;
  TLibUsbBackend& operator=(const TLibUsbBackend&) = delete;

  int Init() override;
  void Exit() override;
  int GetDeviceList(std::vector<TUsbDeviceEntry>& devices) override;
  void FreeDeviceList() override;
  int Open(TUsbDevice device, TUsbHandle& handle) override;
  void Close(TUsbHandle handle) override;
  int GetActiveConfigInterfaces(TUsbHandle handle, std::vector<TUsbInterfaceInfo>& interfaces) override;
  int ClaimInterface(TUsbHandle handle, int interfaceNumber) override;
  int ReleaseInterface(TUsbHandle handle, int interfaceNumber) override;
  bool CanDetachKernelDriver() override;
  int KernelDriverActive(TUsbHandle handle, int interfaceNumber) override;
  int DetachKernelDriver(TUsbHandle handle, int interfaceNumber) override;
  int InterruptTransfer(TUsbHandle handle, uint8_t endpoint, uint8_t* data, int length, int& transferred,
                        unsigned int timeoutMs) override;
  std::string ErrorName(int code) const override;

 private:
  void* FContext = nullptr;  // libusb_context*
  void* FList = nullptr;     // libusb_device** of the last GetDeviceList
};

}  // namespace vesmer::hardware
