/*
 * Gathers the Firebird test settings by reading a name=value file first and laying environment
 * variables over it, and makes database paths in the configured folder that differ from call to
 * call.
 */
#include "tests/support/fbtestenv.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

namespace vesmer::test {

FbTestEnv GetFbTestEnv() {
  std::map<std::string, std::string> values;
  const char* file = std::getenv("VESMER_FB_ENV_FILE");
  std::ifstream in(file != nullptr ? file : "/etc/vesmer-test/firebird.env");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first '=' only, so a password may hold one: A=b=c gives b=c. Nothing is
    // trimmed.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char* name : {"VESMER_FB_HOST", "VESMER_FB_USER", "VESMER_FB_PASSWORD", "VESMER_FB_DIR"}) {
    if (const char* v = std::getenv(name)) values[name] = v;
  }
  FbTestEnv env{values["VESMER_FB_HOST"], values["VESMER_FB_USER"], values["VESMER_FB_PASSWORD"],
                values["VESMER_FB_DIR"]};
  // An empty password passes; host, user and folder must be there.
  if (env.Host.empty() || env.User.empty() || env.Dir.empty())
    throw std::runtime_error("Firebird test settings missing: run scripts/setup.sh");
  return env;
}

std::string UniqueDatabasePath(const FbTestEnv& env, const std::string& stem) {
  static std::atomic<int> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter separates calls within one clock tick.
  return env.Dir + "/" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(now) + "-" +
         std::to_string(counter++) + ".fdb";
}

}  // namespace vesmer::test
