// A service for the service-host tests: it reports each call on standard
// output. TESTPROG_FAIL_START=1 makes Start fail; TESTPROG_SELF_STOP=1 makes
// the service ask for its own stop once started.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/servicehost.h"

namespace {

class TTestDaemon : public vesmer::platform::TServiceDaemon {
 public:
  bool Start() override {
    Say("start");
    if (std::getenv("TESTPROG_FAIL_START") != nullptr) return false;
    if (std::getenv("TESTPROG_SELF_STOP") != nullptr) {
      std::thread([] { vesmer::platform::RequestServiceStop(); }).detach();
    }
    return true;
  }
  bool Stop() override { return Say("stop"); }
  bool ShutDown() override {
    Stop();
    return Say("shutdown");
  }
  bool Pause() override { return Say("pause"); }
  bool Continue() override { return Say("continue"); }

 private:
  static bool Say(const char* what) {
    std::printf("%s\n", what);
    std::fflush(stdout);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  vesmer::platform::InitNetwork();
  vesmer::platform::TServiceDefinition def{"testsvc", "Test Daemon", "A service for tests",
                                           std::getenv("TESTPROG_PAUSE") != nullptr};
  TTestDaemon daemon;
  return vesmer::platform::RunServiceApplication(def, daemon, argc, argv);
}
