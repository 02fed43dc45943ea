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

#include <nlohmann/json.hpp>

#include "framework/requestmemory.h"
#include "framework/resourcegate.h"

namespace vesmer::framework {

struct THttpFormFile {
  std::string FieldName;
  std::string FileName;
  std::string ContentType;
  std::string Data;
};

struct THttpResponse;

// What the access check tells the server about the body of a request it
// lets in, from the route the request goes to.
struct THttpBodyRule {
  // The longest body the route takes (its work is bounded by less than the
  // server's MaxBodySize); 0: the server's limit.
  uint64_t MaxBody = 0;
  // Fills the answer to a body refused before it is read, in the route's own
  // form: 413 past MaxBody (or past what the request memory could ever
  // hold), 503 while the request memory has no room for it (the server adds
  // Retry-After). `error` is the short text, `message` says more. Empty:
  // {"error": error, "message": message}, without "message" when it is empty.
  std::function<void(int status, const std::string& error, const std::string& message, THttpResponse& response)>
      Refuse;
};

// A refusal in the form a body rule gives, or the default form.
void RefuseBody(const THttpBodyRule* rule, int status, const std::string& error, const std::string& message,
                THttpResponse& response);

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
  const THttpBodyRule* BodyRule = nullptr;  // owned by the route; nullptr: the server's limits
  // What the request holds of the process's request memory: its body, the
  // files split out of it, the JSON values read from it (ReadJsonBody grows
  // it). Given back when the request goes.
  mutable TMemoryShare Memory;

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
  // Open connections of one client address at most, counted on accept
  // before a byte is read; further ones get the same 503. 0: a quarter of
  // the connections (2,500 of the 10,000), so that no address holds them all.
  unsigned MaxConnectionsPerAddress = 0;
  // From the first byte of a request (or the connection's start) until its
  // head is complete.
  std::chrono::milliseconds HeaderTimeout{std::chrono::seconds(10)};
  // Longest pause while a body arrives or an answer is taken.
  std::chrono::milliseconds BodyTimeout{std::chrono::seconds(30)};
  // The slowest a body may arrive: in each BodyRateWindow from its start, at
  // least MinBodyRate bytes a second on the average, unless it is whole;
  // else 408. A slow client cannot hold its connection and its share of the
  // request memory for hours.
  uint64_t MinBodyRate = 16 * 1024;
  std::chrono::milliseconds BodyRateWindow{std::chrono::seconds(10)};
  // A kept-alive connection between requests.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(60)};
  size_t MaxHeaderSize = 64 * 1024;         // request line and headers; larger: 431
  size_t MaxBodySize = 256u * 1024 * 1024;  // larger bodies get 413
  // The memory requests may hold, shared with every server of the process:
  // a body holds kBodyShare times what it has received, taken a step ahead
  // of the bytes as they are read (and room for its first piece is looked
  // for before "100 Continue" is sent), waiting up to MemoryWait for room;
  // without room it is answered 503 with
  // Retry-After. A body that could never fit is 413 at once (a chunked one
  // once it has grown past what could fit). nullptr: RequestMemory().
  TMemoryBudget* Memory = nullptr;
  std::chrono::milliseconds MemoryWait{std::chrono::seconds(1)};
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

// A request's share of the request memory per byte of its body: the body
// itself, the copy a reader makes of its longest text (a JSON string, a
// file split out of a form) and the value or stream built from it.
inline constexpr size_t kBodyShare = 3;
// A body's room is taken this much at its first bytes, then doubled as
// they come, up to its length: a client that sends a byte holds a few KiB.
inline constexpr size_t kFirstBodyPiece = 4 * 1024;
// How long a connection that is answered and closed before its body is read
// (or refused at accept) goes on reading what its client still sends, and
// dropping it (8 MiB at most), so that the client can read the answer before
// the close.
inline constexpr std::chrono::seconds kDrainTime{2};
// Connections refused at accept that drain at once; past that they are
// closed at once.
inline constexpr size_t kMaxRefusedDraining = 1024;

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
  // True when Stop had to leave threads in handlers that did not return in
  // time: the server stays (it is never freed) for them, and so must
  // everything those handlers can reach.
  virtual bool LeftHandlersRunning() const = 0;
};

// True once any server of the process has left handlers running.
bool HandlersLeftRunning();
// Notes an object that is never freed, for handlers left running: it stays
// reachable (a leak checker does not count it) for the life of the process.
void KeepForLife(const void* object);

std::unique_ptr<THttpServer> CreateHttpServer(const THttpServerOptions& options, THttpHandler handler,
                                              THttpGate gate = {});

// The body as JSON (ParseJsonLimited), its values counted in the request's
// share of the request memory beyond the body and the copy the reader makes
// of its longest text. Throws as ParseJsonLimited does, and TMemoryBusy when
// the share cannot grow.
nlohmann::ordered_json ReadJsonBody(const THttpRequest& request);

// Percent-decoding of a query component ("+" is a blank).
std::string UrlDecode(std::string_view text);
// Splits "a=1&b=2" into decoded pairs.
std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view query);

}  // namespace vesmer::framework
