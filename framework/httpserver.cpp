#include "framework/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "framework/httpparse.h"
#include "framework/inifile.h"
#include "framework/logger.h"

namespace vesmer::framework {

std::string THttpRequest::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (SameText(k, name)) return v;
  }
  return {};
}

bool THttpRequest::HasHeader(std::string_view name) const {
  for (const auto& h : Headers) {
    if (SameText(h.first, name)) return true;
  }
  return false;
}

std::string THttpRequest::GetQuery(std::string_view name) const {
  for (const auto& [k, v] : Query) {
    if (k == name) return v;
  }
  return {};
}

bool THttpRequest::HasQuery(std::string_view name) const {
  for (const auto& q : Query) {
    if (q.first == name) return true;
  }
  return false;
}

std::string THttpRequest::GetField(std::string_view name) const {
  for (const auto& [k, v] : Fields) {
    if (k == name) return v;
  }
  return {};
}

const THttpFormFile* THttpRequest::GetFile(std::string_view fieldName) const {
  for (const auto& f : Files) {
    if (f.FieldName == fieldName) return &f;
  }
  return nullptr;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(UrlDecode(item), std::string());
    } else {
      out.emplace_back(UrlDecode(item.substr(0, eq)), UrlDecode(item.substr(eq + 1)));
    }
  }
  return out;
}


namespace {

using TClock = std::chrono::steady_clock;

class TEpollServer;
class TEventLoop;
struct TConn;

// One request on its way through a handler thread.
struct TJob {
  TConn* Conn = nullptr;
  TEventLoop* Loop = nullptr;
  THttpRequest Request;
  THttpResponse Response;
  bool KeepAlive = true;
};

enum class TConnState {
  Head,   // waiting for (the rest of) a request head
  Body,   // reading the body of the request in Job
  Busy,   // the request is with a handler thread
  Write,  // sending an answer
  Drain,  // answered and closing: what the client still sends is dropped
  Closed  // gone; freed once no handler refers to it
};

struct TConn {
  int Fd = -1;
  TEventLoop* Loop = nullptr;
  std::string RemoteAddr;
  TConnState State = TConnState::Head;
  // Bytes of a request are due: the header deadline runs (a kept-alive
  // connection waits under the idle deadline until a byte arrives).
  bool Started = true;
  bool PeerClosed = false;  // the client will send nothing more
  bool InFlight = false;    // counted among the requests a stop waits for
  bool CloseAfterWrite = false;
  bool HeadOnly = false;    // the answer is to a HEAD request
  TClock::time_point Deadline;
  uint32_t Interest = 0;
  std::string In;  // received, not yet consumed
  size_t ScanFrom = 0;
  std::unique_ptr<TJob> Job;  // the request whose body is being read
  TBodyFraming Framing;
  TChunkedDecoder Chunks;
  std::string Out;
  size_t OutPos = 0;
  size_t Dropped = 0;
};

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kReadPerEvent = 1024 * 1024;        // then other sockets get their turn
constexpr size_t kDrainLimit = 1024 * 1024;          // dropped at most before closing
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kSweepPeriod = std::chrono::milliseconds(100);

std::string JsonFault(const std::string& reason) {
  std::string out = "{\"error\":\"";
  for (char c : reason) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"}";
}

THttpResponse FaultResponse(int status, const std::string& reason) {
  THttpResponse r;
  r.Status = status;
  r.ContentType = "application/json";
  r.Body = JsonFault(reason);
  return r;
}

// A header value without line breaks, so no handler can split an answer.
void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  out.append("\r\n");
}

std::string SerializeResponse(const THttpResponse& resp, bool close, bool headOnly) {
  std::string out;
  out.reserve(resp.Body.size() + 256);
  out.append("HTTP/1.1 ").append(std::to_string(resp.Status)).append(" ").append(HttpReasonPhrase(resp.Status));
  out.append("\r\n");
  if (!resp.ContentType.empty()) AppendHeader(out, "Content-Type", resp.ContentType);
  for (const auto& [k, v] : resp.Headers) {
    if (SameText(k, "Content-Length") || SameText(k, "Connection") || SameText(k, "Transfer-Encoding")) continue;
    AppendHeader(out, k, v);
  }
  AppendHeader(out, "Content-Length", std::to_string(resp.Body.size()));
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (!headOnly) out.append(resp.Body);
  return out;
}

// One non-blocking attempt, for answers given while turning a client away.
void SendOnce(int fd, const std::string& data) {
  ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)n;
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool HasToken(std::string_view value, std::string_view token) {
  while (true) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (SameText(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

class TEventLoop {
 public:
  explicit TEventLoop(TEpollServer& server) : FServer(server), FBuffer(kReadChunk) {}
  ~TEventLoop();
  bool Init(std::string& error);
  void Start() { FThread = std::thread([this] { Run(); }); }
  void StopAndJoin();
  // From a handler thread: the answer is ready.
  void PostDone(TJob* job);
  int EpollFd() const { return FEpoll; }

 private:
  void Run();
  void Wake();
  void AcceptAll();
  void OnEvent(TConn& c, uint32_t events);
  void ReadIn(TConn& c);
  void Process(TConn& c);
  bool BeginRequest(TConn& c, size_t headEnd);
  bool ReadBody(TConn& c);
  void Dispatch(TConn& c, std::unique_ptr<TJob> job);
  void Finish(TJob* job);
  void Respond(TConn& c, const THttpResponse& resp, bool close);
  void Fail(TConn& c, int status, const std::string& reason) { Respond(c, FaultResponse(status, reason), true); }
  void Flush(TConn& c);
  void CloseConn(TConn& c);
  void EndInFlight(TConn& c);
  void SetInterest(TConn& c, uint32_t events);
  void Sweep(TClock::time_point now);

  TEpollServer& FServer;
  int FEpoll = -1;
  int FWake = -1;
  char FWakeTag = 0;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::vector<char> FBuffer;
  std::unordered_set<TConn*> FConns;  // owned
  std::vector<TConn*> FGraveyard;     // closed during this round; freed after it
  std::mutex FDoneLock;
  std::vector<TJob*> FDone;
};

class TEpollServer final : public THttpServer {
 public:
  TEpollServer(const THttpServerOptions& options, THttpHandler handler, THttpGate gate)
      : Options(options), Handler(std::move(handler)), Gate(std::move(gate)) {}
  ~TEpollServer() override { Stop(); }

  bool Start(std::string& error) override;
  void StopAccepting() override;
  void Stop() override;
  uint16_t BoundPort() const override { return FBoundPort; }
  size_t OpenConnections() const override { return Open.load(); }

  void Enqueue(TJob* job) {
    {
      std::lock_guard<std::mutex> lock(FQueueLock);
      FQueue.push_back(job);
    }
    FQueueCond.notify_one();
  }
  void BeginInFlight() {
    std::lock_guard<std::mutex> lock(FFlightLock);
    ++FInFlight;
  }
  void EndInFlight() {
    {
      std::lock_guard<std::mutex> lock(FFlightLock);
      --FInFlight;
    }
    FFlightCond.notify_all();
  }
  // Accepts one connection while the process is out of descriptors, only to
  // close it: the client learns at once instead of waiting in the backlog.
  void ShedOneConnection();

  const THttpServerOptions Options;
  const THttpHandler Handler;
  const THttpGate Gate;
  int ListenFd = -1;
  char ListenTag = 0;
  size_t ConnectionLimit = 0;
  std::atomic<bool> Accepting{false};
  std::atomic<bool> Stopping{false};
  std::atomic<size_t> Open{0};

 private:
  static void* WorkerMain(void* self);
  void WorkerRun();
  void RunJob(TJob& job);
  void Cleanup();

  uint16_t FBoundPort = 0;
  bool FStopped = false;
  std::mutex FStateLock;
  std::mutex FReserveLock;
  int FReserveFd = -1;
  std::vector<std::unique_ptr<TEventLoop>> FLoops;
  std::vector<pthread_t> FWorkers;
  std::mutex FQueueLock;
  std::condition_variable FQueueCond;
  std::deque<TJob*> FQueue;
  bool FWorkersStop = false;
  std::mutex FFlightLock;
  std::condition_variable FFlightCond;
  int FInFlight = 0;
};

// ---- event loop --------------------------------------------------------------------

TEventLoop::~TEventLoop() {
  for (TJob* job : FDone) delete job;
  for (TConn* c : FConns) {
    if (c->Fd >= 0) {
      ::close(c->Fd);
      --FServer.Open;
    }
    delete c;
  }
  if (FWake >= 0) ::close(FWake);
  if (FEpoll >= 0) ::close(FEpoll);
}

bool TEventLoop::Init(std::string& error) {
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  FWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FEpoll < 0 || FWake < 0) {
    error = std::string("cannot create an event loop: ") + std::strerror(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &FWakeTag;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &ev) != 0) {
    error = std::string("cannot create an event loop: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void TEventLoop::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(FWake, &one, sizeof one);
  (void)n;
}

void TEventLoop::StopAndJoin() {
  FStop = true;
  Wake();
  if (FThread.joinable()) FThread.join();
}

void TEventLoop::PostDone(TJob* job) {
  {
    std::lock_guard<std::mutex> lock(FDoneLock);
    FDone.push_back(job);
  }
  Wake();
}

void TEventLoop::Run() {
  epoll_event events[128];
  TClock::time_point nextSweep = TClock::now() + kSweepPeriod;
  while (!FStop.load()) {
    int n = ::epoll_wait(FEpoll, events, 128, static_cast<int>(kSweepPeriod.count()));
    if (n < 0 && errno != EINTR) {
      Logger().LogFmt(llError, "HTTP event loop failed: %s", std::strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &FServer.ListenTag) {
        AcceptAll();
      } else if (tag == &FWakeTag) {
        uint64_t count = 0;
        ssize_t r = ::read(FWake, &count, sizeof count);
        (void)r;
        std::vector<TJob*> done;
        {
          std::lock_guard<std::mutex> lock(FDoneLock);
          done.swap(FDone);
        }
        for (TJob* job : done) Finish(job);
      } else {
        auto* c = static_cast<TConn*>(tag);
        if (c->State != TConnState::Closed) OnEvent(*c, events[i].events);
      }
    }
    TClock::time_point now = TClock::now();
    if (now >= nextSweep) {
      Sweep(now);
      nextSweep = now + kSweepPeriod;
    }
    for (TConn* c : FGraveyard) {
      FConns.erase(c);
      delete c;
    }
    FGraveyard.clear();
  }
}

void TEventLoop::AcceptAll() {
  for (int i = 0; i < 64 && FServer.Accepting.load(); ++i) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(FServer.ListenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) FServer.ShedOneConnection();
      return;
    }
    if (FServer.Open.load() >= FServer.ConnectionLimit) {
      SendOnce(fd, SerializeResponse(FaultResponse(503, "Too many connections"), true, false));
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new TConn();
    c->Fd = fd;
    c->Loop = this;
    char text[INET_ADDRSTRLEN] = {0};
    if (addr.sin_family == AF_INET && inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr)
      c->RemoteAddr = text;
    c->Deadline = TClock::now() + FServer.Options.HeaderTimeout;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      delete c;
      continue;
    }
    c->Interest = EPOLLIN;
    ++FServer.Open;
    FConns.insert(c);
  }
}

void TEventLoop::SetInterest(TConn& c, uint32_t events) {
  if (c.Interest == events || c.Fd < 0) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &c;
  ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, c.Fd, &ev);
  c.Interest = events;
}

void TEventLoop::EndInFlight(TConn& c) {
  if (!c.InFlight) return;
  c.InFlight = false;
  FServer.EndInFlight();
}

void TEventLoop::CloseConn(TConn& c) {
  if (c.State == TConnState::Closed) return;
  if (c.Fd >= 0) {
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, c.Fd, nullptr);
    ::close(c.Fd);
    c.Fd = -1;
    --FServer.Open;
  }
  EndInFlight(c);
  bool busy = c.State == TConnState::Busy;
  c.State = TConnState::Closed;
  c.Job.reset();
  // A connection whose request is with a handler is freed when it comes back.
  if (!busy) FGraveyard.push_back(&c);
}

void TEventLoop::OnEvent(TConn& c, uint32_t events) {
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    CloseConn(c);
    return;
  }
  if (c.State == TConnState::Write && (events & EPOLLOUT) != 0) {
    Flush(c);
    return;
  }
  if ((events & EPOLLIN) != 0 &&
      (c.State == TConnState::Head || c.State == TConnState::Body || c.State == TConnState::Drain)) {
    ReadIn(c);
  }
}

void TEventLoop::ReadIn(TConn& c) {
  size_t total = 0;
  while (total < kReadPerEvent) {
    ssize_t n = ::recv(c.Fd, FBuffer.data(), FBuffer.size(), 0);
    if (n > 0) {
      total += static_cast<size_t>(n);
      if (c.State == TConnState::Drain) {
        c.Dropped += static_cast<size_t>(n);
        if (c.Dropped > kDrainLimit) {
          CloseConn(c);
          return;
        }
        continue;
      }
      c.In.append(FBuffer.data(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 || c.State == TConnState::Drain) {
      CloseConn(c);
      return;
    }
    c.PeerClosed = true;
    break;
  }
  Process(c);
  // A client that stopped sending before its request was whole is done.
  if (c.PeerClosed && (c.State == TConnState::Head || c.State == TConnState::Body)) CloseConn(c);
}

void TEventLoop::Process(TConn& c) {
  while (true) {
    if (c.State == TConnState::Head) {
      // Blank lines before a request line are skipped.
      size_t skip = 0;
      while (skip < c.In.size() && (c.In[skip] == '\r' || c.In[skip] == '\n')) ++skip;
      if (skip > 0) {
        c.In.erase(0, skip);
        c.ScanFrom = c.ScanFrom > skip ? c.ScanFrom - skip : 0;
      }
      if (c.In.empty()) return;
      if (!c.Started) {
        c.Started = true;
        c.Deadline = TClock::now() + FServer.Options.HeaderTimeout;
      }
      size_t end = FindHeadEnd(c.In, c.ScanFrom);
      if (end == std::string::npos ? c.In.size() > FServer.Options.MaxHeaderSize
                                   : end > FServer.Options.MaxHeaderSize) {
        Fail(c, 431, "Request header too large");
        return;
      }
      if (end == std::string::npos) return;
      if (!BeginRequest(c, end)) return;
    } else if (c.State == TConnState::Body) {
      if (!ReadBody(c)) return;
    } else {
      return;
    }
  }
}

bool TEventLoop::BeginRequest(TConn& c, size_t headEnd) {
  THttpHead head;
  auto fault = ParseRequestHead(std::string_view(c.In).substr(0, headEnd), head);
  c.In.erase(0, headEnd);
  c.ScanFrom = 0;
  TBodyFraming framing;
  if (!fault) fault = GetBodyFraming(head, FServer.Options.MaxBodySize, framing);
  if (fault) {
    Fail(c, fault->Status, fault->Reason);
    return false;
  }
  if (FServer.Stopping.load()) {
    CloseConn(c);
    return false;
  }
  auto job = std::make_unique<TJob>();
  job->Conn = &c;
  job->Loop = this;
  THttpRequest& r = job->Request;
  r.Method = std::move(head.Method);
  r.Url = std::move(head.Target);
  auto q = r.Url.find('?');
  r.Path = r.Url.substr(0, q);
  if (q != std::string::npos) r.Query = ParseQueryString(std::string_view(r.Url).substr(q + 1));
  r.Headers = std::move(head.Headers);
  r.RemoteAddr = c.RemoteAddr;
  std::string connection = r.GetHeader("Connection");
  job->KeepAlive = head.Minor >= 1 ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");
  c.HeadOnly = r.Method == "HEAD";
  if (FServer.Gate) {
    THttpResponse refusal;
    bool admitted = false;
    try {
      admitted = FServer.Gate(r, refusal);
    } catch (const std::exception& e) {
      Logger().LogFmt(llError, "Request error: %s", e.what());
      refusal = FaultResponse(500, "Internal server error");
    } catch (...) {
      refusal = FaultResponse(500, "Internal server error");
    }
    if (!admitted) {
      Respond(c, refusal, true);
      return false;
    }
  }
  c.Framing = framing;
  if (framing.Chunked || framing.Length > 0) {
    c.Chunks.Reset();
    if (c.In.empty() && HasToken(r.GetHeader("Expect"), "100-continue"))
      SendOnce(c.Fd, "HTTP/1.1 100 Continue\r\n\r\n");
    r.Body.reserve(static_cast<size_t>(std::min<uint64_t>(framing.Length, 1024 * 1024)));
    c.Job = std::move(job);
    c.State = TConnState::Body;
    c.Deadline = TClock::now() + FServer.Options.BodyTimeout;
    return true;
  }
  Dispatch(c, std::move(job));
  return false;
}

bool TEventLoop::ReadBody(TConn& c) {
  if (c.In.empty()) return false;
  std::string& body = c.Job->Request.Body;
  c.Deadline = TClock::now() + FServer.Options.BodyTimeout;
  if (c.Framing.Chunked) {
    size_t used = 0;
    auto result = c.Chunks.Feed(c.In, used, body, FServer.Options.MaxBodySize);
    c.In.erase(0, used);
    if (result == TChunkedDecoder::crMalformed) {
      Fail(c, 400, "Malformed chunked body");
      return false;
    }
    if (result == TChunkedDecoder::crTooLarge) {
      Fail(c, 413, "Request body too large");
      return false;
    }
    if (result == TChunkedDecoder::crMore) return false;
  } else {
    size_t take = static_cast<size_t>(std::min<uint64_t>(c.Framing.Length, c.In.size()));
    if (take == c.In.size() && body.empty()) {
      body.swap(c.In);
    } else {
      body.append(c.In, 0, take);
    }
    c.In.erase(0, take);
    c.Framing.Length -= take;
    if (c.Framing.Length > 0) return false;
  }
  Dispatch(c, std::move(c.Job));
  return false;
}

void TEventLoop::Dispatch(TConn& c, std::unique_ptr<TJob> job) {
  if (FServer.Stopping.load()) {
    CloseConn(c);
    return;
  }
  c.State = TConnState::Busy;
  SetInterest(c, 0);
  c.InFlight = true;
  FServer.BeginInFlight();
  FServer.Enqueue(job.release());
}

void TEventLoop::Finish(TJob* done) {
  std::unique_ptr<TJob> job(done);
  TConn& c = *job->Conn;
  if (c.State == TConnState::Closed) {
    // The client left while its request was being answered.
    FConns.erase(&c);
    delete &c;
    return;
  }
  Respond(c, job->Response, !job->KeepAlive || c.PeerClosed || FServer.Stopping.load());
}

void TEventLoop::Respond(TConn& c, const THttpResponse& resp, bool close) {
  c.Job.reset();
  c.Out = SerializeResponse(resp, close, c.HeadOnly);
  c.OutPos = 0;
  c.CloseAfterWrite = close;
  c.State = TConnState::Write;
  c.Deadline = TClock::now() + FServer.Options.BodyTimeout;
  Flush(c);
}

void TEventLoop::Flush(TConn& c) {
  while (c.OutPos < c.Out.size()) {
    ssize_t n = ::send(c.Fd, c.Out.data() + c.OutPos, c.Out.size() - c.OutPos, MSG_NOSIGNAL);
    if (n > 0) {
      c.OutPos += static_cast<size_t>(n);
      c.Deadline = TClock::now() + FServer.Options.BodyTimeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      SetInterest(c, EPOLLOUT);
      return;
    }
    CloseConn(c);
    return;
  }
  std::string().swap(c.Out);
  c.OutPos = 0;
  EndInFlight(c);
  if (c.CloseAfterWrite) {
    if (c.PeerClosed) {
      CloseConn(c);
      return;
    }
    // Closing in two steps lets the answer arrive even when the client is
    // still sending: what it sends meanwhile is read and dropped.
    ::shutdown(c.Fd, SHUT_WR);
    c.In.clear();
    c.State = TConnState::Drain;
    c.Deadline = TClock::now() + kDrainTime;
    SetInterest(c, EPOLLIN);
    return;
  }
  c.State = TConnState::Head;
  c.Started = false;
  c.HeadOnly = false;
  c.Deadline = TClock::now() + FServer.Options.IdleTimeout;
  SetInterest(c, EPOLLIN);
  Process(c);  // a request that came in behind the last one
}

void TEventLoop::Sweep(TClock::time_point now) {
  for (TConn* c : FConns) {
    if (c->State == TConnState::Busy || c->State == TConnState::Closed || now < c->Deadline) continue;
    bool midRequest = (c->State == TConnState::Head && c->Started && !c->In.empty()) || c->State == TConnState::Body;
    if (midRequest) SendOnce(c->Fd, SerializeResponse(FaultResponse(408, "Request timeout"), true, false));
    CloseConn(*c);
  }
}

// ---- server ------------------------------------------------------------------------

void TEpollServer::ShedOneConnection() {
  std::lock_guard<std::mutex> lock(FReserveLock);
  if (FReserveFd < 0) return;
  ::close(FReserveFd);
  int fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  FReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool TEpollServer::Start(std::string& error) {
  std::lock_guard<std::mutex> lock(FStateLock);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Options.Port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!Options.BindAddress.empty() && inet_pton(AF_INET, Options.BindAddress.c_str(), &addr.sin_addr) != 1) {
    error = "Invalid bind address \"" + Options.BindAddress + "\"";
    return false;
  }
  // Connections stay below the open-file limit, with room for the service's
  // own files, database connections and logs.
  rlimit files{};
  size_t fileLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<size_t>(files.rlim_cur)
                         : 1024;
  size_t room = fileLimit > 1024 ? 256 : fileLimit / 4;
  ConnectionLimit = std::max<size_t>(1, std::min<size_t>(Options.MaxConnections, fileLimit - room));

  ListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (ListenFd < 0 || ::setsockopt(ListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(ListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ListenFd, SOMAXCONN) != 0) {
    error = std::strerror(errno);
    Cleanup();
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(ListenFd, reinterpret_cast<sockaddr*>(&bound), &len);
  FBoundPort = ntohs(bound.sin_port);
  FReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  unsigned loops = Options.EventThreads;
  if (loops == 0) loops = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < loops; ++i) {
    auto loop = std::make_unique<TEventLoop>(*this);
    if (!loop->Init(error)) {
      Cleanup();
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &ListenTag;
    if (::epoll_ctl(loop->EpollFd(), EPOLL_CTL_ADD, ListenFd, &ev) != 0) {
      error = std::strerror(errno);
      Cleanup();
      return false;
    }
    FLoops.push_back(std::move(loop));
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(Options.ThreadStackSize, PTHREAD_STACK_MIN));
  for (unsigned i = 0; i < std::max(1u, Options.HandlerThreads); ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, &TEpollServer::WorkerMain, this) != 0) {
      error = "cannot start handler threads";
      pthread_attr_destroy(&attr);
      Cleanup();
      return false;
    }
    FWorkers.push_back(t);
  }
  pthread_attr_destroy(&attr);
  Accepting = true;
  for (auto& loop : FLoops) loop->Start();
  return true;
}

void* TEpollServer::WorkerMain(void* self) {
  static_cast<TEpollServer*>(self)->WorkerRun();
  return nullptr;
}

void TEpollServer::WorkerRun() {
  while (true) {
    TJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(FQueueLock);
      FQueueCond.wait(lock, [this] { return !FQueue.empty() || FWorkersStop; });
      if (FQueue.empty()) return;
      job = FQueue.front();
      FQueue.pop_front();
    }
    RunJob(*job);
    job->Loop->PostDone(job);
  }
}

void TEpollServer::RunJob(TJob& job) {
  THttpRequest& r = job.Request;
  THttpResponse& resp = job.Response;
  try {
    std::string type = r.GetHeader("Content-Type");
    if (StartsWithText(type, "multipart/form-data")) {
      if (!ParseMultipart(r.Body, MultipartBoundary(type), r.Fields, r.Files)) {
        resp = FaultResponse(400, "Malformed form data");
        return;
      }
      std::string().swap(r.Body);
    } else if (StartsWithText(type, "application/x-www-form-urlencoded")) {
      r.Fields = ParseQueryString(r.Body);
      std::string().swap(r.Body);
    }
    Handler(r, resp);
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "HTTP request failed outside its handler: %s", e.what());
    resp = FaultResponse(500, "Internal server error");
  } catch (...) {
    resp = FaultResponse(500, "Internal server error");
  }
}

void TEpollServer::StopAccepting() {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (!Accepting.exchange(false) || ListenFd < 0) return;
  for (auto& loop : FLoops) ::epoll_ctl(loop->EpollFd(), EPOLL_CTL_DEL, ListenFd, nullptr);
  // New connections are refused from here on; the descriptor is closed once
  // no event thread can be using it.
  ::shutdown(ListenFd, SHUT_RDWR);
}

void TEpollServer::Stop() {
  StopAccepting();
  std::lock_guard<std::mutex> lock(FStateLock);
  if (FStopped) return;
  FStopped = true;
  Stopping = true;
  {
    // Requests already with a handler are answered first.
    std::unique_lock<std::mutex> flight(FFlightLock);
    FFlightCond.wait_for(flight, std::chrono::seconds(30), [this] { return FInFlight == 0; });
  }
  Cleanup();
}

void TEpollServer::Cleanup() {
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    FWorkersStop = true;
  }
  FQueueCond.notify_all();
  for (pthread_t t : FWorkers) pthread_join(t, nullptr);
  FWorkers.clear();
  for (auto& loop : FLoops) loop->StopAndJoin();
  FLoops.clear();
  for (TJob* job : FQueue) delete job;
  FQueue.clear();
  if (ListenFd >= 0) ::close(ListenFd);
  ListenFd = -1;
  if (FReserveFd >= 0) ::close(FReserveFd);
  FReserveFd = -1;
}

}  // namespace

std::unique_ptr<THttpServer> CreateHttpServer(const THttpServerOptions& options, THttpHandler handler,
                                              THttpGate gate) {
  return std::make_unique<TEpollServer>(options, std::move(handler), std::move(gate));
}

}  // namespace vesmer::framework
