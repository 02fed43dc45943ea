#pragma once
// The small HTTP/1.1 server the API threads stand on. A pool of threads waits
// on one epoll set; a thread takes one ready connection at a time, reads,
// answers (the handler runs there) and writes, waits a moment for that
// client's next request, then waits on the set again. Idle and slow sockets
// cost a descriptor, not a thread, and a handler that waits holds up only its
// own connection. It gives
// handlers any method token, the raw request target, the client's IPv4
// address, headers, query parameters, bodies, and form data with fields and
// files in arrival order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/resourcegate.h"

namespace vesmer::framework {

struct THttpFormFile {
  std::string FieldName;
  std::string FileName;
  std::string ContentType;
  std::string Data;
};

struct THttpRequest {
  std::string Method;      // as received, letter case kept
  std::string Url;         // raw request target, query string included
  std::string Path;        // Url up to the first "?", not decoded
  std::string RemoteAddr;  // client IPv4 address in dotted form
  std::vector<std::pair<std::string, std::string>> Headers;  // in arrival order
  std::vector<std::pair<std::string, std::string>> Query;    // decoded, in order
  std::string Body;  // the raw body, except for form data
  // Form data (multipart/form-data or application/x-www-form-urlencoded).
  std::vector<std::pair<std::string, std::string>> Fields;  // in arrival order
  std::vector<THttpFormFile> Files;                          // in arrival order
  // Set by the access check that runs on the head, before the body is read.
  bool Admitted = false;
  std::string Role;

  // First header of that name (letter case ignored), or empty.
  std::string GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First query parameter of that name (letter case significant), or empty.
  std::string GetQuery(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // First form field of that name, or empty.
  std::string GetField(std::string_view name) const;
  const THttpFormFile* GetFile(std::string_view fieldName) const;
};

struct THttpResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
};

struct THttpServerOptions {
  uint16_t Port = 0;                // 0: any free port (see BoundPort)
  std::string BindAddress;          // empty: all IPv4 addresses
  // Open connections at most; further ones get 503 and are closed. The
  // server keeps it below the open-file limit, with room for other files.
  unsigned MaxConnections = 10000;
  // From the first byte of a request (or the connection's start) until its
  // head is complete.
  std::chrono::milliseconds HeaderTimeout{std::chrono::seconds(10)};
  // Longest pause while a body arrives or an answer is taken.
  std::chrono::milliseconds BodyTimeout{std::chrono::seconds(30)};
  // A kept-alive connection between requests.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(60)};
  size_t MaxHeaderSize = 64 * 1024;         // request line and headers; larger: 431
  size_t MaxBodySize = 256u * 1024 * 1024;  // larger bodies get 413
  unsigned HandlerThreads = kHandlerThreads;  // threads of the pool: requests answered at once
  size_t ThreadStackSize = 4 * 1024 * 1024; // of each of them
  // Asked on accept, before anything is read, with the client's address in
  // dotted form. A refused connection gets a short 403 {"error":"Forbidden"}
  // written without reading and is closed at once: it holds no slot of
  // MaxConnections, no buffer and no thread. Empty: every address is let in.
  std::function<bool(const std::string& clientAddress)> AddressGate;
  // At a stop, how long requests already with a handler get to be answered
  // (requests arriving meanwhile get 503 "Service is stopping"), then how
  // long the pool threads get to end. Threads still in a handler after that
  // are left running: the server keeps what they use and logs how many.
  std::chrono::milliseconds StopGrace{std::chrono::seconds(5)};
  std::chrono::milliseconds StopJoin{std::chrono::seconds(2)};
};

using THttpHandler = std::function<void(const THttpRequest&, THttpResponse&)>;
// The access check: runs once the head has arrived, before any of the body is
// read or "100 Continue" is sent.
// False refuses the request with the response it filled; the connection is
// then closed.
using THttpGate = std::function<bool(THttpRequest&, THttpResponse&)>;

class THttpServer {
 public:
  virtual ~THttpServer() = default;
  // Starts listening; false with a message when the port cannot be bound.
  virtual bool Start(std::string& error) = 0;
  // Stops accepting new connections; running ones go on.
  virtual void StopAccepting() = 0;
  // Stops accepting, lets requests already in a handler finish and their
  // answers be sent (up to StopGrace), closes every connection and waits for
  // its threads (up to StopJoin more).
  virtual void Stop() = 0;
  virtual uint16_t BoundPort() const = 0;
};

std::unique_ptr<THttpServer> CreateHttpServer(const THttpServerOptions& options, THttpHandler handler,
                                              THttpGate gate = {});

// Percent-decoding of a query component ("+" is a blank).
std::string UrlDecode(std::string_view text);
// Splits "a=1&b=2" into decoded pairs.
std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view query);

}  // namespace vesmer::framework
