/*
 * Serves scripted HTTP answers on a loopback port and records the requests it receives. One thread
 * accepts connections and gives each a detached thread, which reads one request, takes the next
 * scripted answer or the default, and closes the connection. A mutex guards the script, the
 * records and the connection count. The stop pipe ends the waits for input and the answer delays,
 * and the destructor waits until the count is zero, because the detached threads use the object.
 */
#include "tests/support/fakehttpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace vesmer::test {

namespace {

// The port stays 0 in the address, so the system picks a free one, and getsockname tells which.
int ListenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has gone
// away into an error return instead of a SIGPIPE that would end the test program.
void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

std::string TFakeRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

TFakeHttpServer::TFakeHttpServer() {
  FListener = ListenLoopback(FPort);
  // Made before the thread starts, because the accept loop polls this pipe from its first round.
  if (::pipe2(FStopPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  FAcceptThread = std::thread([this] { Accept(); });
}

TFakeHttpServer::~TFakeHttpServer() {
  ::close(FStopPipe[1]);  // every wait sees the stop
  // Joined before the count is examined, so no new connection can be added during the wait.
  FAcceptThread.join();
  {
    std::unique_lock<std::mutex> lock(FLock);
    FConnectionsDone.wait(lock, [this] { return FConnections == 0; });
  }
  ::close(FListener);
  ::close(FStopPipe[0]);
}

std::string TFakeHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + path;
}

void TFakeHttpServer::Script(const std::vector<TFakeAnswer>& answers) {
  std::lock_guard<std::mutex> lock(FLock);
  // Appends, so answers from earlier calls that are still unused come first.
  FScript.insert(FScript.end(), answers.begin(), answers.end());
}

void TFakeHttpServer::SetDefault(const TFakeAnswer& answer) {
  std::lock_guard<std::mutex> lock(FLock);
  FDefault = answer;
}

std::vector<TFakeRequest> TFakeHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(FLock);
  // A copy made under the lock, so the caller can examine it while further requests arrive.
  return FRequests;
}

size_t TFakeHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FRequests.size();
}

// True when `fd` has something to read; false on the stop or the time-out.
bool TFakeHttpServer::WaitReadable(int fd, int timeoutMs) const {
  pollfd p[2] = {{fd, POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
  if (::poll(p, 2, timeoutMs) <= 0) return false;
  // The stop wins over data. Closing the write end leaves a lasting hang-up on this end, which
  // every waiting thread sees; a written byte could be consumed by just one.
  if (p[1].revents != 0) return false;
  return p[0].revents != 0;
}

void TFakeHttpServer::Accept() {
  for (;;) {
    if (!WaitReadable(FListener, -1)) return;
    int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(FLock);
      // Counted before the thread exists, so the destructor can't find zero while a connection is
      // about to be served.
      ++FConnections;
    }
    std::thread([this, fd] {
      Serve(fd);
      std::lock_guard<std::mutex> lock(FLock);
      // Notified with the lock held, so the destructor can't go on and destroy the condition
      // variable during the call.
      if (--FConnections == 0) FConnectionsDone.notify_all();
    }).detach();
  }
}

void TFakeHttpServer::Serve(int fd) {
  std::string raw;
  size_t headEnd = std::string::npos;
  char buffer[16384];
  auto readMore = [&] {
    // Ten seconds without data end the reading, so a silent client can't hold the thread for good.
    if (!WaitReadable(fd, 10000)) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    raw.append(buffer, static_cast<size_t>(n));
    return true;
  };
  while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos)
    if (!readMore()) {
      ::close(fd);
      return;
    }
  TFakeRequest request;
  {
    size_t lineEnd = raw.find("\r\n");
    std::string line = raw.substr(0, lineEnd);
    // The target lies between the first and the last blank: in "GET /a HTTP/1.1" they are at 3 and
    // 6, which gives two characters from position 4.
    size_t a = line.find(' '), b = line.rfind(' ');
    request.Method = line.substr(0, a);
    request.Target = a == b ? std::string() : line.substr(a + 1, b - a - 1);
    request.Version = line.substr(b + 1);
    size_t pos = lineEnd + 2;
    // The last header ends at headEnd, after which pos is headEnd + 2 and the loop stops; with no
    // headers it starts there.
    while (pos < headEnd) {
      size_t eol = raw.find("\r\n", pos);
      std::string h = raw.substr(pos, eol - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        size_t v = h.find_first_not_of(' ', colon + 1);
        request.Headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
      }
      pos = eol + 2;
    }
  }
  // A missing header gives an empty text and so length 0, which means no body is awaited.
  const size_t length = std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
  while (raw.size() - (headEnd + 4) < length)
    if (!readMore()) break;
  request.Body = raw.substr(headEnd + 4, length);
  request.Received = std::chrono::steady_clock::now();

  TFakeAnswer answer;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Recorded before any answer goes out, so stalled and dropped requests count as well.
    FRequests.push_back(request);
    if (FScript.empty()) {
      answer = FDefault;
    } else {
      answer = FScript.front();
      FScript.pop_front();
    }
  }
  int now = ++FInFlight;
  // Raises the maximum without a lock. A failed exchange reloads seen with the current value, and
  // the loop ends once that is no longer below now.
  for (int seen = FMaxConcurrent.load(); now > seen && !FMaxConcurrent.compare_exchange_weak(seen, now);) {
  }
  switch (answer.Kind) {
    case TFakeAnswer::Stall:
      // Until the client gives up (its end of the connection closes) or the stop.
      while (WaitReadable(fd, -1) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      break;
    case TFakeAnswer::Close:
      break;
    case TFakeAnswer::Raw:
    case TFakeAnswer::Reply: {
      if (answer.DelayMs > 0) {
        // Waits on the stop pipe instead of sleeping, so the destructor doesn't have to sit out a
        // long delay.
        pollfd p{FStopPipe[0], POLLIN, 0};
        ::poll(&p, 1, answer.DelayMs);
      }
      std::string out;
      // A Raw answer skips the status line and headers and sends Body exactly as given.
      if (answer.Kind == TFakeAnswer::Reply) {
        out = "HTTP/1.0 " + std::to_string(answer.Status) + " " + answer.Reason + "\r\n";
        for (const auto& [k, v] : answer.Headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(answer.Body.size()) + "\r\nConnection: close\r\n\r\n";
      }
      out += answer.Body;
      // Lowered before sending; otherwise a client that reacts quickly could have its next request
      // counted as concurrent with this one.
      --FInFlight;  // answered: the client may send the next request now
      SendAll(fd, out);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      return;
    }
  }
  // Reached by Stall and Close only, since the replies lower the count themselves and return.
  --FInFlight;
  ::close(fd);
}

// Listens once to get a port and closes it again, so a connection there is refused unless another
// program takes the port meanwhile.
uint16_t ClosedLoopbackPort() {
  uint16_t port = 0;
  int fd = ListenLoopback(port);
  ::close(fd);
  return port;
}

}  // namespace vesmer::test
