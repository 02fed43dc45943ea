#pragma once
// The vesrest program under the service harness.

#include "tests/support/serviceharness.h"

namespace vesmer::test {

// The program under test, as built.
const char* VesrestBinary();

using VesrestSettings = ServiceSettings;

class VesrestProcess : public ServiceProcess {
 public:
  VesrestProcess() : ServiceProcess("vesrest", VesrestBinary()) {}
};

inline EnvChanges VesrestEnvironment(const std::string& localAppData, const std::string& unitDir) {
  return ServiceEnvironment(localAppData, unitDir);
}

}  // namespace vesmer::test
