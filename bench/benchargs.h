#pragma once
// The command line of a benchmark program: a mode, then "--name value" pairs
// and "--name" switches of no value.

#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace vesmer::bench {

struct TArgs {
  std::string Mode;
  std::map<std::string, std::string> Options;
  std::set<std::string> Switches;  // those given
  bool Has(const std::string& name) const { return Switches.count(name) != 0; }
  std::string Get(const std::string& name, const std::string& fallback = {}) const {
    auto it = Options.find(name);
    return it == Options.end() ? fallback : it->second;
  }
  int GetInt(const std::string& name, int fallback, int low, int high) const {
    auto it = Options.find(name);
    if (it == Options.end()) return fallback;
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    if (end == it->second.c_str() || *end != '\0' || v < low || v > high)
      throw std::runtime_error("--" + name + " must be a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high));
    return static_cast<int>(v);
  }
};

// argv[1] is the mode; `usage` is thrown when it is missing. The names of
// `switches` take no value.
inline TArgs ParseModeArgs(int argc, char** argv, const std::string& usage,
                           const std::set<std::string>& switches = {}) {
  TArgs a;
  if (argc < 2) throw std::runtime_error(usage);
  a.Mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0 && switches.count(arg.substr(2)) != 0) {
      a.Switches.insert(arg.substr(2));
      continue;
    }
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("bad argument " + arg);
    a.Options[arg.substr(2)] = argv[++i];
  }
  return a;
}

}  // namespace vesmer::bench
