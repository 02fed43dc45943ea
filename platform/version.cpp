/*
 * Supplies the version text fixed at compile time by the VESMER_VERSION macro.
 */
#include "platform/version.h"

namespace vesmer::platform {

std::optional<std::string> ReadVersionResource() {
#ifdef VESMER_VERSION
  return std::string(VESMER_VERSION);
#else
  return std::nullopt;
#endif
}

}  // namespace vesmer::platform
