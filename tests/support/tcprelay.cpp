#include "tests/support/tcprelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesmer::test {

namespace {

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

// The child's loop: one thread, poll over the listener and every pair.
[[noreturn]] void Relay(int listener, uint16_t target) {
  std::map<int, int> peer;  // each side to the other
  std::vector<char> buffer(64 * 1024);
  while (true) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const auto& [fd, other] : peer) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      int client = ::accept(listener, nullptr, nullptr);
      int server = client >= 0 ? ConnectTo(target) : -1;
      if (server >= 0) {
        peer[client] = server;
        peer[server] = client;
      } else if (client >= 0) {
        ::close(client);
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0 || peer.count(fds[i].fd) == 0) continue;
      int from = fds[i].fd;
      int to = peer[from];
      ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0 || ::send(to, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        ::close(from);
        ::close(to);
        peer.erase(from);
        peer.erase(to);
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
  FChild = ::fork();
  if (FChild < 0) throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
  if (FChild == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    Relay(listener, targetPort);
  }
  ::close(listener);
}

TTcpRelay::~TTcpRelay() {
  if (FChild > 0) {
    ::kill(FChild, SIGKILL);
    ::waitpid(FChild, nullptr, 0);
  }
}

void TTcpRelay::Pause() { ::kill(FChild, SIGSTOP); }

void TTcpRelay::Resume() { ::kill(FChild, SIGCONT); }

}  // namespace vesmer::test
