#pragma once

#include <optional>
#include <string>

namespace vesmer::platform {

// The version text built into the executable ("major.minor.patch.build"), or
// nothing when no version was compiled in.
std::optional<std::string> ReadVersionResource();

}  // namespace vesmer::platform
