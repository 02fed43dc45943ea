#pragma once
// A scripted HTTP server on loopback for tests and benchmarks that stand in
// for an outside server: each request is read whole (head and
// Content-Length body), recorded, and answered by the next scripted answer
// (or the default one when the script has run out). An answer can be a reply
// (status, reason, headers, body as bytes), a stall (nothing is sent until the
// client gives up or the server stops) or a close without a word. Every
// connection is served by a thread of its own and closed after its answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesmer::test {

struct TFakeAnswer {
  // Raw: `Body` is sent as the whole answer, status line and headers
  // included, as it stands (a chunked body with trailers, say).
  enum TKind { Reply, Stall, Close, Raw };
  TKind Kind = Reply;
  int Status = 200;
  std::string Reason = "OK";
  // Sent as given; "Content-Length" and "Connection: close" are added.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Waited before answering (replies only).
  int DelayMs = 0;
};

struct TFakeRequest {
  std::string Method;
  std::string Target;
  std::string Version;  // "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // When the whole request had arrived.
  std::chrono::steady_clock::time_point Received;
  // The value of the first header of that name (ASCII letter case ignored), or "".
  std::string Header(const std::string& name) const;
};

class TFakeHttpServer {
 public:
  TFakeHttpServer();
  ~TFakeHttpServer();
  TFakeHttpServer(const TFakeHttpServer&) = delete;
  TFakeHttpServer& operator=(const TFakeHttpServer&) = delete;

  uint16_t Port() const { return FPort; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path = "") const;

  // The answers for the next requests, in order (appended to what is left).
  void Script(const std::vector<TFakeAnswer>& answers);
  // The answer once the script has run out (at first: 200 with an empty body).
  void SetDefault(const TFakeAnswer& answer);

  std::vector<TFakeRequest> Requests() const;
  size_t RequestCount() const;
  // The most requests that were being answered at one time.
  int MaxConcurrent() const { return FMaxConcurrent.load(); }

 private:
  void Accept();
  void Serve(int fd);
  bool WaitReadable(int fd, int timeoutMs) const;

  int FListener = -1;
  int FStopPipe[2] = {-1, -1};
  uint16_t FPort = 0;
  std::thread FAcceptThread;
  mutable std::mutex FLock;
  int FConnections = 0;  // connection threads still running
  std::condition_variable FConnectionsDone;
  std::deque<TFakeAnswer> FScript;
  TFakeAnswer FDefault;
  std::vector<TFakeRequest> FRequests;
  std::atomic<int> FInFlight{0};
  std::atomic<int> FMaxConcurrent{0};
};

// A port of loopback on which nothing listens (bound, then let go).
uint16_t ClosedLoopbackPort();

}  // namespace vesmer::test
