#pragma once
// A TCP relay of the test's own, in a child process: loopback connections to
// Port() are passed on to a target port. Pause() stops the child (SIGSTOP),
// so what goes through it hangs as over a dead network; Resume() lets it go on.
// Exchanges() counts the round trips made through it: on each connection,
// every time the client sends after the server has answered (or first).
// SetRate() slows it to a link of that many bytes a second (both directions
// together).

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
  // Round trips so far, over all connections. Read it once the client has
  // its answer: by then the relay has seen the whole exchange.
  uint64_t Exchanges() const;
  // Bytes a second passed on, over all connections; 0: as fast as it can.
  void SetRate(uint64_t bytesPerSecond);

 private:
  pid_t FChild = -1;
  uint16_t FPort = 0;
  void* FShared = nullptr;  // the counter and the rate, shared with the child
};

}  // namespace vesmer::test
