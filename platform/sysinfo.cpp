#include "platform/sysinfo.h"

#include <sys/resource.h>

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

size_t RaiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(-1) : static_cast<size_t>(files.rlim_cur);
}

}  // namespace vesmer::platform
