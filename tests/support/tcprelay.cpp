#include "tests/support/tcprelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vesmer::test {

namespace {

// What the relay and its child share.
struct TShared {
  std::atomic<uint64_t> Exchanges{0};
  std::atomic<uint64_t> Rate{0};  // bytes a second; 0: unlimited
};

int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps until the link has carried `bytes` more at the shared rate.
void Pace(TShared* shared, int64_t& next, size_t bytes) {
  const uint64_t rate = shared->Rate.load();
  if (rate == 0) return;
  const int64_t now = MonotonicNs();
  next = std::max(next, now) + static_cast<int64_t>(bytes * 1000000000ull / rate);
  if (next <= now) return;
  timespec ts{static_cast<time_t>((next - now) / 1000000000), static_cast<long>((next - now) % 1000000000)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The child's loop: one thread, poll over the listener and every pair. It
// allocates nothing (the parent may have had other threads inside malloc when
// it forked).
[[noreturn]] void Relay(int listener, uint16_t target, TShared* shared) {
  constexpr int kMaxFd = 1024;
  static int peer[kMaxFd];  // each side to the other, -1 when unused
  static bool isClient[kMaxFd];  // the side that connected to the relay
  static bool replied[kMaxFd];  // by client fd: the server spoke last
  static pollfd fds[kMaxFd];
  static char buffer[64 * 1024];
  int64_t next = 0;  // when the link is free again (rate limited)
  for (int& p : peer) p = -1;
  while (true) {
    nfds_t n = 0;
    fds[n++] = {listener, POLLIN, 0};
    for (int fd = 0; fd < kMaxFd; ++fd) {
      if (peer[fd] >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      int client = ::accept(listener, nullptr, nullptr);
      int server = client >= 0 && client < kMaxFd ? ConnectTo(target) : -1;
      if (server >= 0 && server < kMaxFd) {
        // Passed on as it comes: no wait for an acknowledgement between pieces.
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        peer[client] = server;
        peer[server] = client;
        isClient[client] = true;
        isClient[server] = false;
        replied[client] = true;
      } else {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
      }
    }
    for (nfds_t i = 1; i < n; ++i) {
      int from = fds[i].fd;
      if (fds[i].revents == 0 || peer[from] < 0) continue;
      int to = peer[from];
      // A slowed link passes small pieces, so its pace stays even.
      const size_t want = shared->Rate.load() != 0 ? 8 * 1024 : sizeof buffer;
      ssize_t got = ::recv(from, buffer, want, 0);
      if (got > 0) {
        int clientFd = isClient[from] ? from : to;
        if (isClient[from] && replied[clientFd]) shared->Exchanges.fetch_add(1);
        replied[clientFd] = !isClient[from];
        Pace(shared, next, static_cast<size_t>(got));
      }
      if (got <= 0 || ::send(to, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
        ::close(from);
        ::close(to);
        peer[from] = -1;
        peer[to] = -1;
      }
    }
  }
}

}  // namespace

TTcpRelay::TTcpRelay(uint16_t targetPort) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
  }
  FPort = ntohs(addr.sin_port);
  FShared = ::mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (FShared == MAP_FAILED) throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
  auto* shared = new (FShared) TShared();
  FChild = ::fork();
  if (FChild < 0) throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
  if (FChild == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    Relay(listener, targetPort, shared);
  }
  ::close(listener);
}

TTcpRelay::~TTcpRelay() {
  if (FChild > 0) {
    ::kill(FChild, SIGKILL);
    ::waitpid(FChild, nullptr, 0);
  }
  if (FShared != nullptr) ::munmap(FShared, sizeof(TShared));
}

uint64_t TTcpRelay::Exchanges() const { return static_cast<const TShared*>(FShared)->Exchanges.load(); }

void TTcpRelay::SetRate(uint64_t bytesPerSecond) { static_cast<TShared*>(FShared)->Rate.store(bytesPerSecond); }

void TTcpRelay::Pause() { ::kill(FChild, SIGSTOP); }

void TTcpRelay::Resume() { ::kill(FChild, SIGCONT); }

}  // namespace vesmer::test
