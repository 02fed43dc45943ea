#pragma once
// A deliberately plain HTTP/1.1 client over a real loopback socket, so tests
// control every byte of the request (method case, raw targets, bodies).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vesmer::test {

struct HttpReply {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Header(const std::string& name) const;
};

// Sends the bytes as they stand and reads the answer until the server closes
// the connection. Status 0 when nothing (or no valid answer) came back.
HttpReply RawExchange(uint16_t port, const std::string& requestBytes, int timeoutMs = 10000);

struct RawAnswer {
  std::string Bytes;    // everything the server sent
  bool Closed = false;  // the server closed the connection (rather than a time-out)
};
// Like RawExchange, without parsing: the bytes as they came.
RawAnswer RawBytes(uint16_t port, const std::string& requestBytes, int timeoutMs = 10000);
// Reads until the peer closes or nothing comes for `timeoutMs`.
std::string ReadUntilClosed(int fd, int timeoutMs, bool* closed = nullptr);
// The status, headers and body of one answer (status 0 when it is none).
HttpReply ParseReply(const std::string& raw);

// Builds a request with Host, Connection: close and Content-Length.
HttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& body = std::string());

struct MultipartPart {
  std::string Name;
  std::string FileName;  // empty: a plain field
  std::string ContentType;
  std::string Data;
};
// A multipart/form-data body; the boundary is returned through `contentType`.
std::string MultipartBody(const std::vector<MultipartPart>& parts, std::string& contentType);

// Connects and returns the socket (for idle/slow-client tests), or -1.
int ConnectLoopback(uint16_t port);

// A large body made as it is sent: `Prefix`, `Count` times `Fill`, `Suffix`.
struct StreamedBody {
  std::string Prefix;
  char Fill = 'A';
  size_t Count = 0;
  std::string Suffix;
  size_t Size() const { return Prefix.size() + Count + Suffix.size(); }
};
// Posts the body as a client that reads while it sends, as curl does: an
// answer that comes before the body is through ends the sending. The reply
// (status 0 when none came within `timeoutMs` of the last progress);
// `sent` tells how much of the request went out.
HttpReply PostStreamed(uint16_t port, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const StreamedBody& body,
                       int timeoutMs = 60000, size_t* sent = nullptr);

}  // namespace vesmer::test
