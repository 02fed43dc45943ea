#pragma once
// A TCP relay of the test's own, in a child process: loopback connections to
// Port() are passed on to a target port. Pause() stops the child (SIGSTOP),
// so what goes through it hangs as over a dead network; Resume() lets it go on.

#include <sys/types.h>

#include <cstdint>

namespace vesmer::test {

class TTcpRelay {
 public:
  explicit TTcpRelay(uint16_t targetPort);
  ~TTcpRelay();
  TTcpRelay(const TTcpRelay&) = delete;
  TTcpRelay& operator=(const TTcpRelay&) = delete;

  uint16_t Port() const { return FPort; }
  void Pause();
  void Resume();

 private:
  pid_t FChild = -1;
  uint16_t FPort = 0;
};

}  // namespace vesmer::test
