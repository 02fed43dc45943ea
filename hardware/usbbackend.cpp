/*
 * Carries the USB calls over to libusb and hands back its int codes. The object keeps one context
 * and at most one device list: Init makes the context, GetDeviceList fills the list, Open turns an
 * entry of it into a handle, and the transfer and interface calls work on that handle. Init has to
 * succeed before devices are listed, and an entry has to be opened before the list is freed or
 * fetched again.
 */
#include "hardware/usbbackend.h"

#include <libusb-1.0/libusb.h>

namespace vesmer::hardware {

namespace {

libusb_context* Ctx(void* p) { return static_cast<libusb_context*>(p); }
libusb_device_handle* Dev(TUsbHandle h) { return static_cast<libusb_device_handle*>(h); }

}  // namespace

TLibUsbBackend::~TLibUsbBackend() {
  FreeDeviceList();
  Exit();
}

int TLibUsbBackend::Init() {
  if (FContext != nullptr) return LIBUSB_SUCCESS;
  libusb_context* ctx = nullptr;
  int rc = libusb_init(&ctx);
  if (rc == LIBUSB_SUCCESS) FContext = ctx;
  return rc;
}

void TLibUsbBackend::Exit() {
  if (FContext == nullptr) return;
  // The list goes before the context, because its devices belong to that context.
  FreeDeviceList();
  libusb_exit(Ctx(FContext));
  FContext = nullptr;
}

int TLibUsbBackend::GetDeviceList(std::vector<TUsbDeviceEntry>& devices) {
  devices.clear();
  FreeDeviceList();
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(Ctx(FContext), &list);
  if (count < 0) return static_cast<int>(count);
  // The list is kept until FreeDeviceList, since the entries filled in below are bare pointers to
  // its devices.
  FList = list;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) != LIBUSB_SUCCESS) continue;
    devices.push_back({list[i], desc.idVendor, desc.idProduct});
  }
  // This can be less than count: five devices, one with an unreadable descriptor, give 4.
  return static_cast<int>(devices.size());
}

void TLibUsbBackend::FreeDeviceList() {
  if (FList == nullptr) return;
  // The 1 also drops the list's reference on each device; an open handle holds a reference of its
  // own and so stays usable.
  libusb_free_device_list(static_cast<libusb_device**>(FList), 1);
  FList = nullptr;
}

int TLibUsbBackend::Open(TUsbDevice device, TUsbHandle& handle) {
  libusb_device_handle* h = nullptr;
  int rc = libusb_open(static_cast<libusb_device*>(device), &h);
  handle = rc == LIBUSB_SUCCESS ? h : nullptr;
  return rc;
}

void TLibUsbBackend::Close(TUsbHandle handle) {
  if (handle != nullptr) libusb_close(Dev(handle));
}

// Flattens interfaces and their alternate settings into one list, so an interface with two
// settings gives two entries with the same Number. The values are copied because the descriptor is
// freed before returning.
int TLibUsbBackend::GetActiveConfigInterfaces(TUsbHandle handle, std::vector<TUsbInterfaceInfo>& interfaces) {
  interfaces.clear();
  libusb_config_descriptor* config = nullptr;
  int rc = libusb_get_active_config_descriptor(libusb_get_device(Dev(handle)), &config);
  if (rc != LIBUSB_SUCCESS) return rc;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      TUsbInterfaceInfo info;
      info.Number = alt.bInterfaceNumber;
      info.AlternateSetting = alt.bAlternateSetting;
      for (int e = 0; e < alt.bNumEndpoints; ++e)
        info.Endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
      interfaces.push_back(std::move(info));
    }
  }
  libusb_free_config_descriptor(config);
  return LIBUSB_SUCCESS;
}

int TLibUsbBackend::ClaimInterface(TUsbHandle handle, int interfaceNumber) {
  return libusb_claim_interface(Dev(handle), interfaceNumber);
}

int TLibUsbBackend::ReleaseInterface(TUsbHandle handle, int interfaceNumber) {
  return libusb_release_interface(Dev(handle), interfaceNumber);
}

bool TLibUsbBackend::CanDetachKernelDriver() {
  return libusb_has_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER) != 0;
}

int TLibUsbBackend::KernelDriverActive(TUsbHandle handle, int interfaceNumber) {
  return libusb_kernel_driver_active(Dev(handle), interfaceNumber);
}

int TLibUsbBackend::DetachKernelDriver(TUsbHandle handle, int interfaceNumber) {
  return libusb_detach_kernel_driver(Dev(handle), interfaceNumber);
}

int TLibUsbBackend::InterruptTransfer(TUsbHandle handle, uint8_t endpoint, uint8_t* data, int length,
                                      int& transferred, unsigned int timeoutMs) {
  // Zeroed first, so that a call failing before any data moves does not leave the caller's old
  // count.
  transferred = 0;
  return libusb_interrupt_transfer(Dev(handle), endpoint, data, length, &transferred, timeoutMs);
}

std::string TLibUsbBackend::ErrorName(int code) const { return libusb_error_name(code); }

}  // namespace vesmer::hardware
