#pragma once
// How far the process's peak resident memory rises while a function runs, in
// MiB. The peak is reset first (/proc/self/clear_refs), so what the test
// built before, the file under test among it, does not count.

#include <fstream>
#include <string>

namespace vesmer::test {

// VmHWM of /proc/self/status in KiB.
inline long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

template <typename F>
long PeakGrowthMiB(F run) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long start = PeakResidentKiB();
  run();
  return (PeakResidentKiB() - start) / 1024;
}

// What an import or an analysis may take beyond the file.
inline constexpr long kImportMemoryMiB = 256;

}  // namespace vesmer::test
