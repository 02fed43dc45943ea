#pragma once
// A TCP client of a line protocol (CR LF lines) for tests and benchmarks:
// connect to loopback or another address of this machine, optionally from a
// given local address; send raw text; read lines with a time-out; see the
// peer close.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesmer::test {

class TLineClient {
 public:
  // receiveBuffer > 0 sets SO_RCVBUF before connecting (a client that reads
  // slowly then fills up sooner).
  explicit TLineClient(int port, const std::string& localAddress = "", int receiveBuffer = 0,
                       const std::string& remoteAddress = "127.0.0.1") {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) throw std::runtime_error("socket failed");
    if (receiveBuffer > 0) ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!localAddress.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
      if (::bind(FSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(FSocket);
        throw std::runtime_error(std::string("bind failed: ") + std::strerror(error));
      }
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, remoteAddress.c_str(), &remote.sin_addr) != 1) {
      ::close(FSocket);
      throw std::runtime_error("not an IPv4 address: " + remoteAddress);
    }
    if (::connect(FSocket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      const int error = errno;
      ::close(FSocket);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(error));
    }
  }
  ~TLineClient() { Close(); }
  TLineClient(const TLineClient&) = delete;
  TLineClient& operator=(const TLineClient&) = delete;

  void Close() {
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
  }

  // Sends the text as it is (add "\r\n" for a line). False when it could not.
  bool Send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(FSocket, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line without its CR LF, or nothing when none came in time or
  // the peer closed (see Closed()). The default wait suits a loaded machine.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t end = FBuffer.find("\r\n");
      if (end != std::string::npos) {
        std::string line = FBuffer.substr(0, end);
        FBuffer.erase(0, end + 2);
        return line;
      }
      if (FClosed) return std::nullopt;
      // A time-out of zero still takes what has arrived.
      const auto left = std::max<std::chrono::milliseconds::rep>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                 .count());
      pollfd p{FSocket, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::recv(FSocket, chunk, sizeof chunk, 0);
      if (n <= 0) {
        FClosed = true;
        continue;
      }
      FBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // True once the peer has closed (reading and dropping lines until then).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!FClosed && std::chrono::steady_clock::now() < deadline) {
      FBuffer.clear();
      ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
    return FClosed;
  }

  bool Closed() const { return FClosed; }
  int Socket() const { return FSocket; }

 private:
  int FSocket = -1;
  std::string FBuffer;
  bool FClosed = false;
};

}  // namespace vesmer::test
