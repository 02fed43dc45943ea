/*
 * Holds the process's version text in one variable that InitAppVersion fills from the executable's
 * version resource; a read that throws leaves an error text there and does not reach the caller.
 */
#include "framework/appversion.h"

#include "platform/version.h"

namespace vesmer::framework {

namespace {
std::string gAppVersion = "N/A";
}

const std::string& AppVersion() { return gAppVersion; }

std::string VersionFromResource(const std::optional<std::string>& fileVersion) {
  if (!fileVersion) return "Error reading version";
  if (fileVersion->empty()) return "0.0.0.0";
  return *fileVersion;
}

void InitAppVersion() {
  try {
    gAppVersion = VersionFromResource(platform::ReadVersionResource());
  } catch (...) {
    gAppVersion = "Error reading version";
  }
}

}  // namespace vesmer::framework
