/*
 * Talks HTTP to a loopback port over plain sockets, with one connection per request. HttpRequest
 * puts the text together and passes it through RawExchange to RawBytes, which sends it, reads
 * until the peer closes and leaves the parsing to ParseReply. PostStreamed takes its own path, a
 * poll loop that both sends and receives, and ends in the same parser. A failed connection isn't
 * thrown; it shows as status 0 or an empty answer.
 */
#include "tests/support/httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/inifile.h"

namespace vesmer::test {

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (framework::SameText(k, name)) return v;
  }
  return {};
}

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawAnswer RawBytes(uint16_t port, const std::string& requestBytes, int timeoutMs) {
  RawAnswer answer;
  int fd = ConnectLoopback(port);
  if (fd < 0) return answer;
  size_t sent = 0;
  while (sent < requestBytes.size()) {
    ssize_t n = ::send(fd, requestBytes.data() + sent, requestBytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<size_t>(n);
  }
  // Read even after a failed send, since an early refusal may already be waiting in the socket.
  answer.Bytes = ReadUntilClosed(fd, timeoutMs, &answer.Closed);
  ::close(fd);
  return answer;
}

std::string ReadUntilClosed(int fd, int timeoutMs, bool* closed) {
  std::string raw;
  char buf[65536];
  if (closed != nullptr) *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time-out starts afresh with each wait, so a peer that trickles bytes can hold the call
    // for longer than `timeoutMs`.
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // A receive error such as a reset counts as closed too; a time-out leaves the flag false.
      if (closed != nullptr) *closed = true;
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  return raw;
}

HttpReply RawExchange(uint16_t port, const std::string& requestBytes, int timeoutMs) {
  return ParseReply(RawBytes(port, requestBytes, timeoutMs).Bytes);
}

HttpReply ParseReply(const std::string& raw) {
  HttpReply reply;
  auto headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 && raw.compare(0, 9, "HTTP/1.0 ") != 0) return reply;
  if (headEnd == std::string::npos) return reply;
  reply.Status = std::atoi(raw.c_str() + 9);
  // Starts after the status line. With no headers, headEnd is that same CR LF, so pos lies beyond
  // it and the loop is skipped.
  size_t pos = raw.find("\r\n") + 2;
  while (pos < headEnd) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      reply.Headers.emplace_back(line.substr(0, colon), std::string(framework::Trim(line.substr(colon + 1))));
    }
    pos = eol + 2;
  }
  reply.Body = raw.substr(headEnd + 4);
  std::string length = reply.Header("Content-Length");
  // Bytes beyond the declared length are dropped: 8 received with Content-Length 5 leave 5. A
  // short body stays short, and a length that isn't a number makes stoul throw.
  if (!length.empty()) reply.Body.resize(std::min<size_t>(reply.Body.size(), std::stoul(length)));
  return reply;
}

HttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST or PUT without a body still declares length 0.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return RawExchange(port, req);
}

HttpReply PostStreamed(uint16_t port, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const StreamedBody& body,
                       int timeoutMs, size_t* sentOut) {
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.Size()) + "\r\n\r\n";
  const size_t total = head.size() + body.Size();
  // Byte `at` of the request, in runs.
  std::string block(256 * 1024, body.Fill);
  // Maps an offset to the rest of the run it falls in. With a head of 100 bytes, a Prefix of 10
  // and Count 300000, offset 110 gives 262144 fill bytes and offset 262254 the last 37856. A
  // partial send thus needs no bookkeeping beyond `sent`.
  auto piece = [&](size_t at, std::string& out) {
    out.clear();
    if (at < head.size()) {
      out.assign(head, at, std::string::npos);
      return;
    }
    at -= head.size();
    if (at < body.Prefix.size()) {
      out.assign(body.Prefix, at, std::string::npos);
      return;
    }
    at -= body.Prefix.size();
    if (at < body.Count) {
      out.assign(block, 0, std::min(block.size(), body.Count - at));
      return;
    }
    at -= body.Count;
    out.assign(body.Suffix, at, std::string::npos);
  };
  HttpReply reply;
  int fd = ConnectLoopback(port);
  if (fd < 0) return reply;
  size_t sent = 0;
  std::string raw;
  std::string chunk;
  bool closed = false;
  int idleMs = 0;
  while (!closed && idleMs < timeoutMs) {
    // Once an answer byte has come, the rest of the body is held back and POLLOUT is no longer
    // asked for, as a writable socket would make poll return at once.
    const bool sending = sent < total && raw.empty();
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) {
      idleMs += 100;
      continue;
    }
    idleMs = 0;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        raw.append(buf, static_cast<size_t>(n));
        // A whole answer: nothing more is needed from the server.
        HttpReply whole = ParseReply(raw);
        const std::string length = whole.Header("Content-Length");
        // This early exit needs a Content-Length; an answer without one is read until the server
        // closes.
        if (whole.Status != 0 && !length.empty() && whole.Body.size() >= std::stoul(length)) break;
      } else if (n == 0 || errno != EAGAIN) {
        closed = true;
      }
    }
    if (sending && (p.revents & POLLOUT) != 0) {
      piece(sent, chunk);
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (sentOut != nullptr) *sentOut = sent;
  return ParseReply(raw);
}

std::string MultipartBody(const std::vector<MultipartPart>& parts, std::string& contentType) {
  const std::string boundary = "----vesmer-test-boundary-7d1f";
  contentType = "multipart/form-data; boundary=" + boundary;
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.Name + "\"";
    if (!p.FileName.empty()) body += "; filename=\"" + p.FileName + "\"";
    body += "\r\n";
    if (!p.ContentType.empty()) body += "Content-Type: " + p.ContentType + "\r\n";
    // Data goes in as it stands, so it must not contain the boundary.
    body += "\r\n" + p.Data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

}  // namespace vesmer::test
