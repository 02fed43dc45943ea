#include "platform/sysinfo.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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

namespace {

// A limit file's number; 0 for "max", an empty or unreadable file.
size_t ReadLimit(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  try {
    return static_cast<size_t>(std::stoull(text));
  } catch (...) {
    return 0;
  }
}

std::string ReadAll(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

size_t CgroupMemoryLimit(const std::string& selfCgroup, const std::string& mount) {
  size_t lowest = 0;
  auto take = [&](const std::string& file) {
    const size_t limit = ReadLimit(file);
    if (limit > 0 && (lowest == 0 || limit < lowest)) lowest = limit;
  };
  std::istringstream lines(selfCgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy:controllers:path"; the unified hierarchy (v2) is "0::path".
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    std::string base, file;
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      base = mount;
      file = "memory.max";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      base = mount + "/memory";
      file = "memory.limit_in_bytes";
    } else {
      continue;
    }
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
    // A limit may be set on any group on the way from the root: the lowest holds.
    for (;;) {
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      take(base + (path == "/" ? "" : path) + "/" + file);
      if (path == "/") break;
      path.erase(path.rfind('/') == 0 ? 1 : path.rfind('/'));
    }
  }
  return lowest;
}

size_t UsableMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  size_t memory = pages > 0 && pageSize > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(pageSize) : 0;
  // A service in a container or a unit with MemoryMax= has less: the limit of
  // its own control group, or of one above it.
  const size_t limit = CgroupMemoryLimit(ReadAll("/proc/self/cgroup"), "/sys/fs/cgroup");
  if (limit > 0 && (memory == 0 || limit < memory)) memory = limit;
  return memory;
}

}  // namespace vesmer::platform
