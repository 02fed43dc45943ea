#pragma once

#include <optional>
#include <string>

namespace vesmer::framework {

// The service's version text: "N/A" until InitAppVersion runs.
const std::string& AppVersion();

// Reads the version built into the executable. Never throws.
void InitAppVersion();

// The version rules: an empty value gives "0.0.0.0", an unreadable one
// "Error reading version".
std::string VersionFromResource(const std::optional<std::string>& fileVersion);

}  // namespace vesmer::framework
