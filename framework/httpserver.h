#pragma once
// The small HTTP server the API threads stand on: one thread per connection,
// any method token, the raw request target, the client's IPv4 address, headers,
// query parameters, bodies, and form data with fields and files in arrival order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  uint16_t Port = 0;               // 0: any free port (see BoundPort)
  std::string BindAddress;         // empty: all IPv4 addresses
  unsigned MaxConnections = 200;   // further connections are refused
  unsigned ConnectionTimeout = 60; // seconds a connection may stay idle
  size_t MaxBodySize = 256u * 1024 * 1024;  // larger bodies get 413
  size_t ThreadStackSize = 1024 * 1024;
};

using THttpHandler = std::function<void(const THttpRequest&, THttpResponse&)>;

class THttpServer {
 public:
  virtual ~THttpServer() = default;
  // Starts listening; false with a message when the port cannot be bound.
  virtual bool Start(std::string& error) = 0;
  // Stops accepting new connections; running ones go on.
  virtual void StopAccepting() = 0;
  // Stops accepting, lets requests already in a handler finish their answer,
  // closes every connection and waits for the connection threads.
  virtual void Stop() = 0;
  virtual uint16_t BoundPort() const = 0;
};

// The libmicrohttpd implementation.
std::unique_ptr<THttpServer> CreateHttpServer(const THttpServerOptions& options, THttpHandler handler);

// Percent-decoding of a query component ("+" is a blank).
std::string UrlDecode(std::string_view text);
// Splits "a=1&b=2" into decoded pairs.
std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view query);

}  // namespace vesmer::framework
