/*
 * Turns a serial device's text properties into typed line settings once, at construction, and
 * hands them out in two shapes: a TSerialSettings record and JSON fields. Text that is no 32-bit
 * integer falls back to the default, but no range is checked here: "bits" of "99" stays 99.
 */
#include "hardware/devices/serialline.h"

#include <charconv>

#include "framework/inifile.h"

namespace vesmer::hardware {

int IntOr(const std::string& text, int defaultValue) { return framework::ParseInt32(text).value_or(defaultValue); }

namespace {

char ParityOf(const TDeviceConfig& config) {
  const std::string p = config.Property("parity", "N");
  // The first character decides and its case is kept: "Even" gives 'E', "even" gives 'e'.
  return p.empty() ? 'N' : p[0];
}

bool FlagOf(const TDeviceConfig& config, const char* key) {
  return framework::SameText(config.Property(key, "false"), "true");
}

}  // namespace

TSerialLineProperties::TSerialLineProperties(const TDeviceConfig& config)
    : BaudRate(IntOr(config.Property("baudrate", "9600"), 9600)),
      DataBits(IntOr(config.Property("bits", "8"), 8)),
      Parity(ParityOf(config)),
      StopBits(IntOr(config.Property("stopbits", "1"), 1)),
      SoftFlow(FlagOf(config, "softflow")),
      HardFlow(FlagOf(config, "hardflow")) {}

TSerialSettings TSerialLineProperties::Settings() const {
  TSerialSettings s;
  s.BaudRate = BaudRate;
  s.DataBits = DataBits;
  s.Parity = Parity;
  s.StopBits = StopBits;
  s.XonXoff = SoftFlow;
  s.RtsCts = HardFlow;
  return s;
}

void TSerialLineProperties::AddLineInfo(nlohmann::ordered_json& info) const {
  info["baudrate"] = BaudRate;
  info["bits"] = DataBits;
  info["parity"] = std::string(1, Parity);
  info["stopbits"] = StopBits;
  info["softflow"] = SoftFlow;
  info["hardflow"] = HardFlow;
}

}  // namespace vesmer::hardware
