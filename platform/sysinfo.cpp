#include "platform/sysinfo.h"

namespace vesmer::platform {

const char* PlatformOS() { return "linux"; }

const char* PlatformArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace vesmer::platform
