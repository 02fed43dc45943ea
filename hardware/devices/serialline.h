#pragma once
// The line settings of a device on a serial port (scanner, scales), read from
// the device's properties the same way for every such device.

#include <string>

#include <nlohmann/json.hpp>

#include "hardware/serialport.h"
#include "hardware/veshardconfig.h"

namespace vesmer::hardware {

// The whole text as a 32-bit decimal integer (sign and leading blanks
// allowed), else the default.
int IntOr(const std::string& text, int defaultValue);

// A base of the serial device workers: the line settings are theirs as
// public fields.
struct TSerialLineProperties {
  // "baudrate" (9600), "bits" (8), the first character of "parity" ("N"; an
  // empty value means no parity), "stopbits" (1), "softflow" and "hardflow"
  // ("true" in any letter case; false). A number that is not a whole decimal
  // integer gives the default.
  explicit TSerialLineProperties(const TDeviceConfig& config);

  // The settings for TSerialPort::Configure.
  TSerialSettings Settings() const;
  // Appends "baudrate", "bits", "parity", "stopbits", "softflow", "hardflow".
  void AddLineInfo(nlohmann::ordered_json& info) const;

  const int BaudRate;
  const int DataBits;
  const char Parity;
  const int StopBits;
  const bool SoftFlow;
  const bool HardFlow;
};

}  // namespace vesmer::hardware
