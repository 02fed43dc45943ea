#include "framework/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <time.h>
#include <unordered_map>
#include <unordered_set>

#include "framework/httpparse.h"
#include "framework/inifile.h"
#include "framework/jsonutil.h"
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

void RefuseBody(const THttpBodyRule* rule, int status, const std::string& error, const std::string& message,
                THttpResponse& response) {
  if (rule != nullptr && rule->Refuse) {
    rule->Refuse(status, error, message, response);
    return;
  }
  response.Status = status;
  response.ContentType = "application/json";
  response.Body = "{\"error\":\"" + JsonEscape(error) + "\"";
  if (!message.empty()) response.Body += ", \"message\":\"" + JsonEscape(message) + "\"";
  response.Body += "}";
}

nlohmann::ordered_json ReadJsonBody(const THttpRequest& request) {
  // Beyond the body, the share holds as much again for the reader's copy of
  // the longest string, and then the values as they grow.
  const size_t base = (kBodyShare - 1) * request.Body.size();
  return ParseJsonLimited(request.Body, kJsonMaxDepth, 0, [&request, base](size_t used) {
    if (!request.Memory.GrowTo(base + used + kJsonWatchStep))
      throw TMemoryBusy(MemoryBusyText(request.Memory.Budget()));
  });
}

namespace {
std::atomic<bool> gHandlersLeft{false};
}  // namespace

bool HandlersLeftRunning() { return gHandlersLeft.load(); }

void KeepForLife(const void* object) {
  static std::mutex* lock = new std::mutex();
  static std::vector<const void*>* kept = new std::vector<const void*>();
  std::lock_guard<std::mutex> guard(*lock);
  kept->push_back(object);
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

enum class TConnState {
  Head,   // waiting for (the rest of) a request head
  Body,   // reading the body of Request
  Write,  // sending an answer
  Drain,  // answered and closing: what the client still sends is dropped
};

// One client connection. It is either armed in the epoll set (one-shot) or
// held by the one thread that took its event, which holds Lock meanwhile; a
// handler runs on that thread. The deadline sweep only looks at connections
// nobody holds.
struct TConn {
  std::mutex Lock;
  int Fd = -1;
  std::string RemoteAddr;
  TConnState State = TConnState::Head;
  // Bytes of a request are due: the header deadline runs (a kept-alive
  // connection waits under the idle deadline until a byte arrives).
  bool Started = true;
  bool PeerClosed = false;  // the client will send nothing more
  bool Kicked = false;      // past its deadline: closed by the next thread that takes it
  bool InFlight = false;    // counted among the requests a stop waits for
  bool KeepAlive = true;
  bool CloseAfterWrite = false;
  bool HeadOnly = false;    // the answer is to a HEAD request
  bool Ending = false;      // answered for the last time: counted among what a stop lets finish
  bool TurnedAway = false;  // refused on accept: it only drains, and holds no slot
  bool StopWoken = false;   // a stop has woken it to be answered
  TClock::time_point Deadline;
  // The body being read: its bound (the announced length, or what a chunked
  // one may reach), and the rate window it must keep (see MinBodyRate).
  uint64_t BodyMost = 0;
  TClock::time_point BodyPause;   // the pause deadline, from its last bytes
  TClock::time_point WindowEnd;
  uint64_t WindowBytes = 0;
  std::string In;  // received, not yet consumed
  size_t ScanFrom = 0;
  std::unique_ptr<THttpRequest> Request;  // the request whose body is being read
  TBodyFraming Framing;
  TChunkedDecoder Chunks;
  std::string Out;
  size_t OutPos = 0;
  size_t Dropped = 0;
};

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kReadPerEvent = 1024 * 1024;  // then other sockets get their turn
// A draining connection is closed once it has dropped this much, even
// before kDrainTime is over: a client that reads its answer stops sending.
constexpr size_t kDrainLimit = 8 * 1024 * 1024;
constexpr auto kSweepPeriod = std::chrono::milliseconds(100);
// How often a stop looks again at connections a thread held.
constexpr auto kStopRound = std::chrono::milliseconds(20);
// How long a thread waits on its client's next request before handing the
// connection back to the epoll set.
constexpr auto kLinger = std::chrono::milliseconds(2);
// Request and answer bytes after which freed memory is handed back to the
// system, once nothing is in flight (or at the latest every kTrimPeriod).
constexpr size_t kTrimAfterBytes = 4 * 1024 * 1024;
constexpr auto kTrimPeriod = std::chrono::seconds(5);

// The allocator of the process: blocks of 1 MiB and more (bodies, answers,
// large arrays) come from their own mappings and go back to the system when
// freed, and free memory at the top of the heap is returned past 4 MiB. The
// rest (many small values) is returned by malloc_trim after large requests.
void TuneAllocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  });
}

THttpResponse FaultResponse(int status, const std::string& reason) {
  THttpResponse r;
  r.Status = status;
  r.ContentType = "application/json";
  r.Body = JsonError(reason);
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

const std::string& ForbiddenAnswer() {
  static const std::string answer = SerializeResponse(FaultResponse(403, "Forbidden"), true, false);
  return answer;
}

// The server: a pool of threads waiting together on one epoll set. A thread
// takes one event at a time, works on that connection (reading, parsing, the
// handler, writing), serves the client's next request too when it comes
// within a moment, and arms the connection again. So idle sockets hold no
// thread, and a handler that waits holds up only its own connection: the
// others are served by the rest of the pool.
class TEpollServer final : public THttpServer {
 public:
  TEpollServer(const THttpServerOptions& options, THttpHandler handler, THttpGate gate)
      : FOptions(options), FHandler(std::move(handler)), FGate(std::move(gate)) {}
  ~TEpollServer() override { Stop(); }

  bool Start(std::string& error) override;
  void StopAccepting() override;
  void Stop() override;
  uint16_t BoundPort() const override { return FBoundPort; }
  // True when a stop had to leave pool threads in their handlers: the
  // object must then outlive them, so it is never freed.
  bool LeftHandlersRunning() const override { return FLeftBehind.load(); }

 private:
  static void* ThreadMain(void* self);
  void Serve();
  void Sweep();
  void AcceptSome();
  // Accepts one connection while the process is out of descriptors, only to
  // close it: the client learns at once instead of waiting in the backlog.
  void ShedOneConnection();
  // Answers a client refused on accept and lets it drain (see kDrainTime),
  // or closes it at once when kMaxRefusedDraining others drain already.
  void TurnAway(int fd, const std::string& answer);

  // All of these run on the thread that holds the connection; `lock` is its
  // lock, released by Close (which frees the connection) or by Release.
  void Work(TConn& c, uint32_t events, std::unique_lock<std::mutex>& lock);
  void ReadIn(TConn& c);
  void Process(TConn& c);
  bool BeginRequest(TConn& c, size_t headEnd);
  // Readies the request's share of the request memory for a body of
  // `length` bytes (0: chunked): its bound, and room for its first piece;
  // false when it was refused (and answered: 413, or 503 without room).
  bool TakeBodyShare(TConn& c, THttpRequest& r, uint64_t length);
  // Answers a request whose body is not read, in its route's form.
  void RefuseUnread(TConn& c, const THttpBodyRule* rule, int status, const std::string& error,
                  const std::string& message);
  // Room in the body for `more` bytes: its capacity and the request's share
  // of the request memory (kBodyShare times it) grow ahead of the bytes, up
  // to the body's bound, waiting up to MemoryWait. False when there is none
  // (the request is answered 503).
  bool RoomForBody(TConn& c, THttpRequest& r, size_t more);
  // Whether a body keeps the floor rate; at the end of its window a new one
  // begins when it did. The connection's deadline follows.
  bool KeepsRate(TConn& c, TClock::time_point now);
  bool ReadBody(TConn& c);
  // After bytes of a body that is not whole yet: true while it keeps the
  // floor rate; else it is answered 408 (false).
  bool MoreBodyDue(TConn& c);
  void Dispatch(TConn& c, std::unique_ptr<THttpRequest> request);
  void Answer(THttpRequest& request, THttpResponse& response);
  void Respond(TConn& c, const THttpResponse& resp, bool close);
  void Fail(TConn& c, int status, const std::string& reason) { Respond(c, FaultResponse(status, reason), true); }
  bool Flush(TConn& c);
  void AfterWrite(TConn& c);
  void EndInFlight(TConn& c);
  // The connection's last answer is on its way: a stop lets it finish.
  void MarkEnding(TConn& c);
  // Part of a request has come, or its body is being read.
  static bool MidRequest(const TConn& c) {
    return c.State == TConnState::Body || (c.State == TConnState::Head && c.Started && !c.In.empty());
  }
  // A request a stop caught before it was whole (part of it read, or bytes
  // of it waiting in the socket): it is to be answered 503, and the stop
  // waits for that answer within its grace. The caller holds its lock.
  void MarkForStop(TConn& c) {
    c.StopWoken = true;
    MarkEnding(c);
  }
  // Wakes such a request (the caller holds the connection's lock but need
  // not be the thread working on it): with its reading side shut it is ready
  // for the next thread that takes it. Only the thread that holds a
  // connection ever arms it, so no two threads take the same one. True when
  // it was woken now.
  bool WakeForStop(TConn& c) {
    if (c.StopWoken || c.TurnedAway || (c.State != TConnState::Head && c.State != TConnState::Body)) return false;
    if (!MidRequest(c)) {
      // A kept-alive connection between requests is woken by its next byte
      // (and answered 503 then); one whose first bytes no thread has read
      // yet is woken here.
      int unread = 0;
      if (!c.Started || ::ioctl(c.Fd, FIONREAD, &unread) != 0 || unread <= 0) return false;
    }
    MarkForStop(c);
    ::shutdown(c.Fd, SHUT_RD);
    return true;
  }
  // One round of waking the requests a stop caught half-read; true when a
  // connection was held by a thread (to be looked at again).
  bool WakeHalfRead() {
    bool held = false;
    std::lock_guard<std::mutex> registry(FConnsLock);
    for (TConn* c : FConns) {
      if (!c->Lock.try_lock()) {
        held = true;
        continue;
      }
      std::lock_guard<std::mutex> locked(c->Lock, std::adopt_lock);
      if (c->Fd >= 0) WakeForStop(*c);
    }
    return held;
  }
  // A connection of that address counted against its share; false when the
  // address holds its share already.
  bool TakeAddressSlot(const std::string& address);
  void LeaveAddressSlot(const std::string& address);
  // After an answer on a kept-alive connection: waits a little for the
  // client's next request on this thread, which is still warm, instead of
  // handing the connection back to the epoll set. True when bytes (or the
  // client's end) arrived; false when the connection goes back to the set.
  bool AwaitNextRequest(TConn& c);
  // Arms the connection for its next event and lets it go.
  void Release(TConn& c, std::unique_lock<std::mutex>& lock);
  void Close(TConn& c, std::unique_lock<std::mutex>& lock);

  const THttpServerOptions FOptions;
  const THttpHandler FHandler;
  const THttpGate FGate;
  int FEpoll = -1;
  int FListenFd = -1;
  int FStopFd = -1;
  char FListenTag = 0;
  char FStopTag = 0;
  uint16_t FBoundPort = 0;
  size_t FConnectionLimit = 0;
  size_t FAddressLimit = 0;
  std::mutex FAddressLock;
  std::unordered_map<std::string, size_t> FPerAddress;  // open connections by client address
  std::atomic<bool> FAccepting{false};
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FQuit{false};
  // Idle pool threads: at most kListeners wait on the epoll set (which wakes
  // its waiters in turn, the longest waiting first); the others are parked
  // here and the one parked last is woken first. A light load is so served by
  // the same few threads, warm, rather than by each thread of the pool in turn.
  struct TParked {
    std::condition_variable Cond;
    bool Turn = false;  // a listening turn was handed over (and counted)
  };
  static constexpr unsigned kListeners = 2;
  std::mutex FIdleLock;
  std::vector<TParked*> FParked;  // FIdleLock
  std::atomic<unsigned> FListening{0};  // changed under FIdleLock
  // A listening turn for the calling thread: at once while fewer than
  // kListeners wait on the epoll set, else parked until one is handed over;
  // false after half a second without one, or when the server quits.
  bool TakeListenTurn();
  // Ends the calling thread's wait on the epoll set; when it took work and no
  // thread is left waiting there, the thread parked last takes its turn.
  void LeaveListening(bool tookWork);
  // Threads waiting on one client's next request (AwaitNextRequest), at
  // most FLingerLimit: the rest of the pool stays on the epoll set.
  std::atomic<unsigned> FLingering{0};
  unsigned FLingerLimit = 0;
  std::atomic<size_t> FOpen{0};
  std::atomic<size_t> FTurnedAway{0};  // refused on accept, draining
  size_t FTurnedAwayLimit = 0;
  std::atomic<size_t> FBytesSinceTrim{0};
  bool FStopped = false;
  std::atomic<bool> FLeftBehind{false};
  std::mutex FStateLock;
  std::mutex FReserveLock;
  int FReserveFd = -1;
  std::mutex FConnsLock;
  std::unordered_set<TConn*> FConns;  // owned
  std::vector<pthread_t> FThreads;
  std::thread FSweeper;
  std::mutex FSweepLock;
  std::condition_variable FSweepCond;
  std::mutex FFlightLock;
  std::condition_variable FFlightCond;
  int FInFlight = 0;
  int FEnding = 0;  // connections with Ending set; FFlightLock
};

bool TEpollServer::Start(std::string& error) {
  TuneAllocator();
  std::lock_guard<std::mutex> lock(FStateLock);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(FOptions.Port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!FOptions.BindAddress.empty() && inet_pton(AF_INET, FOptions.BindAddress.c_str(), &addr.sin_addr) != 1) {
    error = "Invalid bind address \"" + FOptions.BindAddress + "\"";
    return false;
  }
  // Connections stay below the open-file limit, with room for the service's
  // own files, database connections and logs.
  rlimit files{};
  size_t fileLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<size_t>(files.rlim_cur)
                         : 1024;
  size_t room = fileLimit > 1024 ? 256 : fileLimit / 4;
  FConnectionLimit = std::max<size_t>(1, std::min<size_t>(FOptions.MaxConnections, fileLimit - room));
  FAddressLimit = FOptions.MaxConnectionsPerAddress > 0
                      ? std::min<size_t>(FOptions.MaxConnectionsPerAddress, FConnectionLimit)
                      : std::max<size_t>(1, FConnectionLimit / 4);
  // Clients refused on accept drain on half of the descriptors left over.
  FTurnedAwayLimit = std::min<size_t>(kMaxRefusedDraining, (fileLimit - FConnectionLimit) / 2);

  auto fail = [&](const std::string& why) {
    error = why;
    FQuit = true;
    return false;
  };
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  FStopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (FEpoll < 0 || FStopFd < 0 || FListenFd < 0) return fail(std::strerror(errno));
  int one = 1;
  if (::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(FListenFd, SOMAXCONN) != 0)
    return fail(std::strerror(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&bound), &len);
  FBoundPort = ntohs(bound.sin_port);
  FReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: once written, every waiting thread sees it
  ev.data.ptr = &FStopTag;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FStopFd, &ev) != 0) return fail(std::strerror(errno));
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &FListenTag;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FListenFd, &ev) != 0) return fail(std::strerror(errno));
  FAccepting = true;
  FLingerLimit = std::max(1u, FOptions.HandlerThreads) / 2;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(FOptions.ThreadStackSize, PTHREAD_STACK_MIN));
  for (unsigned i = 0; i < std::max(1u, FOptions.HandlerThreads); ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, &TEpollServer::ThreadMain, this) != 0) {
      pthread_attr_destroy(&attr);
      FAccepting = false;
      return fail("cannot start the server's threads");
    }
    FThreads.push_back(t);
  }
  pthread_attr_destroy(&attr);
  FSweeper = std::thread([this] { Sweep(); });
  return true;
}

void* TEpollServer::ThreadMain(void* self) {
  static_cast<TEpollServer*>(self)->Serve();
  return nullptr;
}

bool TEpollServer::TakeListenTurn() {
  std::unique_lock<std::mutex> lock(FIdleLock);
  if (FListening < kListeners) {
    ++FListening;
    return true;
  }
  TParked self;
  FParked.push_back(&self);
  self.Cond.wait_for(lock, std::chrono::milliseconds(500), [&] { return self.Turn || FQuit.load(); });
  if (self.Turn) return true;
  FParked.erase(std::find(FParked.begin(), FParked.end(), &self));
  return false;
}

void TEpollServer::LeaveListening(bool tookWork) {
  std::lock_guard<std::mutex> lock(FIdleLock);
  --FListening;
  if (!tookWork || FListening > 0 || FParked.empty()) return;
  TParked* next = FParked.back();
  FParked.pop_back();
  next->Turn = true;
  ++FListening;
  // Under the lock: the parked thread cannot have left (and its entry gone).
  next->Cond.notify_one();
}

void TEpollServer::Serve() {
  while (!FQuit.load()) {
    if (!TakeListenTurn()) continue;
    // One event at a time: a connection taken is worked on at once, never
    // left waiting behind another one's handler.
    epoll_event ev{};
    int n = ::epoll_wait(FEpoll, &ev, 1, 500);
    LeaveListening(n > 0 && ev.data.ptr != &FStopTag);
    if (n < 0 && errno != EINTR) {
      Logger().LogFmt(llError, "HTTP server wait failed: %s", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (n <= 0 || ev.data.ptr == &FStopTag) continue;
    if (ev.data.ptr == &FListenTag) {
      AcceptSome();
      continue;
    }
    auto* c = static_cast<TConn*>(ev.data.ptr);
    std::unique_lock<std::mutex> lock(c->Lock);
    Work(*c, ev.events, lock);
  }
}

void TEpollServer::AcceptSome() {
  for (int i = 0; i < 64 && FAccepting.load(); ++i) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) ShedOneConnection();
      break;
    }
    char text[INET_ADDRSTRLEN] = {0};
    if (addr.sin_family != AF_INET || inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) text[0] = 0;
    if (FOptions.AddressGate) {
      // A client that is not let in costs no slot, buffer or thread: it is
      // told so without a byte being read and closed at once.
      bool allowed = false;
      try {
        allowed = FOptions.AddressGate(text);
      } catch (...) {
        allowed = false;
      }
      if (!allowed) {
        TurnAway(fd, ForbiddenAnswer());
        continue;
      }
    }
    // One address holds no more than its share of the connections, counted
    // before a byte is read: what it opens beyond is turned away.
    if (FOpen.load() >= FConnectionLimit || !TakeAddressSlot(text)) {
      TurnAway(fd, SerializeResponse(FaultResponse(503, "Too many connections"), true, false));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new TConn();
    c->Fd = fd;
    c->RemoteAddr = text;
    c->Deadline = TClock::now() + FOptions.HeaderTimeout;
    {
      std::lock_guard<std::mutex> lock(FConnsLock);
      FConns.insert(c);
    }
    ++FOpen;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = c;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::unique_lock<std::mutex> lock(c->Lock);
      Close(*c, lock);
    }
  }
  if (FAccepting.load()) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &FListenTag;
    ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, FListenFd, &ev);
  }
}

bool TEpollServer::TakeAddressSlot(const std::string& address) {
  std::lock_guard<std::mutex> lock(FAddressLock);
  size_t& open = FPerAddress[address];
  if (open >= FAddressLimit) return false;
  ++open;
  return true;
}

void TEpollServer::LeaveAddressSlot(const std::string& address) {
  std::lock_guard<std::mutex> lock(FAddressLock);
  auto it = FPerAddress.find(address);
  if (it == FPerAddress.end()) return;
  if (--it->second == 0) FPerAddress.erase(it);
}

void TEpollServer::TurnAway(int fd, const std::string& answer) {
  SendOnce(fd, answer);
  // Closed now, a client still sending would be reset, often before it has
  // read the answer; so its end stays open a while, reading and dropping.
  if (FTurnedAway.load() >= FTurnedAwayLimit || ::shutdown(fd, SHUT_WR) != 0) {
    ::close(fd);
    return;
  }
  auto* c = new TConn();
  c->Fd = fd;
  c->TurnedAway = true;
  c->State = TConnState::Drain;
  c->Deadline = TClock::now() + kDrainTime;
  ++FTurnedAway;
  {
    std::lock_guard<std::mutex> lock(FConnsLock);
    FConns.insert(c);
  }
  std::unique_lock<std::mutex> lock(c->Lock);
  MarkEnding(*c);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Close(*c, lock);
    return;
  }
  lock.unlock();
}

void TEpollServer::ShedOneConnection() {
  std::lock_guard<std::mutex> lock(FReserveLock);
  if (FReserveFd < 0) return;
  ::close(FReserveFd);
  int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  FReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void TEpollServer::Sweep() {
  std::unique_lock<std::mutex> wait(FSweepLock);
  TClock::time_point lastTrim = TClock::now();
  while (!FQuit.load()) {
    FSweepCond.wait_for(wait, kSweepPeriod);
    TClock::time_point now = TClock::now();
    if (FBytesSinceTrim.load() >= kTrimAfterBytes) {
      bool idle = false;
      {
        std::lock_guard<std::mutex> flight(FFlightLock);
        idle = FInFlight == 0;
      }
      if (idle || now - lastTrim >= kTrimPeriod) {
        // What large requests and bursts freed goes back to the system.
        FBytesSinceTrim = 0;
        ::malloc_trim(0);
        lastTrim = now = TClock::now();
      }
    }
    std::lock_guard<std::mutex> lock(FConnsLock);
    for (TConn* c : FConns) {
      // A connection held by a thread (in a handler, say) has no deadline.
      if (!c->Lock.try_lock()) continue;
      std::lock_guard<std::mutex> held(c->Lock, std::adopt_lock);
      if (c->Kicked || c->Fd < 0 || now < c->Deadline) continue;
      if (c->State == TConnState::Head || c->State == TConnState::Body) {
        // Bytes that no thread has read yet: the request (or the rest of it)
        // is here and waits for a free thread of the pool. That is not an
        // idle client; its deadline counts again once a thread has read them.
        int unread = 0;
        if (::ioctl(c->Fd, FIONREAD, &unread) == 0 && unread > 0) continue;
      }
      // The end of a body's rate window: it goes on when it kept the rate.
      if (c->State == TConnState::Body && now < c->BodyPause && KeepsRate(*c, now)) continue;
      if (MidRequest(*c)) SendOnce(c->Fd, SerializeResponse(FaultResponse(408, "Request timeout"), true, false));
      // The shutdown wakes the connection's event; the thread that takes it closes it.
      c->Kicked = true;
      ::shutdown(c->Fd, SHUT_RDWR);
    }
  }
}

void TEpollServer::Release(TConn& c, std::unique_lock<std::mutex>& lock) {
  epoll_event ev{};
  ev.events = (c.State == TConnState::Write ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  // Once a stop has begun, a request not yet whole is taken again at once,
  // to be answered (the socket is writable), not left to wait for bytes.
  if (FStopping.load() && MidRequest(c)) {
    if (!c.StopWoken) MarkForStop(c);
    ev.events |= EPOLLOUT;
  }
  ev.data.ptr = &c;
  bool armed = ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, c.Fd, &ev) == 0;
  if (!armed) {
    Close(c, lock);
    return;
  }
  lock.unlock();  // from here on another thread may hold it
}

void TEpollServer::EndInFlight(TConn& c) {
  if (!c.InFlight) return;
  c.InFlight = false;
  {
    std::lock_guard<std::mutex> lock(FFlightLock);
    --FInFlight;
  }
  FFlightCond.notify_all();
}

void TEpollServer::MarkEnding(TConn& c) {
  if (c.Ending) return;
  c.Ending = true;
  std::lock_guard<std::mutex> lock(FFlightLock);
  ++FEnding;
}

void TEpollServer::Close(TConn& c, std::unique_lock<std::mutex>& lock) {
  EndInFlight(c);
  if (c.Ending) {
    c.Ending = false;
    {
      std::lock_guard<std::mutex> flight(FFlightLock);
      --FEnding;
    }
    FFlightCond.notify_all();
  }
  if (c.Fd >= 0) {
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, c.Fd, nullptr);
    ::close(c.Fd);
    c.Fd = -1;
    if (c.TurnedAway) {
      --FTurnedAway;
    } else {
      --FOpen;
      LeaveAddressSlot(c.RemoteAddr);
    }
  }
  {
    std::lock_guard<std::mutex> registry(FConnsLock);
    FConns.erase(&c);
  }
  // Nobody else can reach it now: it is out of the epoll set and the registry.
  lock.unlock();
  delete &c;
}

void TEpollServer::Work(TConn& c, uint32_t events, std::unique_lock<std::mutex>& lock) {
  if (c.Kicked || (events & (EPOLLERR | EPOLLHUP)) != 0) {
    Close(c, lock);
    return;
  }
  // A request caught by a stop before it was whole gets its answer (the
  // stop wakes each of them).
  if (FStopping.load() && (MidRequest(c) || (c.StopWoken && c.State == TConnState::Head)))
    Fail(c, 503, "Service is stopping");
  if (c.State == TConnState::Write) {
    if (Flush(c)) AfterWrite(c);
    if (c.State == TConnState::Head) Process(c);  // requests that came in behind the answered one
  } else {
    ReadIn(c);
  }
  for (;;) {
    // Closed, or a client that stopped sending before its request was whole.
    if (c.Fd < 0 || (c.PeerClosed && (c.State == TConnState::Head || c.State == TConnState::Body)) ||
        (c.State == TConnState::Drain && c.PeerClosed)) {
      Close(c, lock);
      return;
    }
    if (!AwaitNextRequest(c)) break;
    ReadIn(c);
  }
  Release(c, lock);
}

bool TEpollServer::AwaitNextRequest(TConn& c) {
  // Only between requests of a kept-alive client, while few threads linger
  // and another thread waits on the epoll set for everyone else.
  if (c.State != TConnState::Head || !c.In.empty() || c.PeerClosed || FStopping.load() || FListening.load() == 0)
    return false;
  if (FLingering.fetch_add(1) >= FLingerLimit) {
    --FLingering;
    return false;
  }
  pollfd fds[2] = {{c.Fd, POLLIN, 0}, {FStopFd, POLLIN, 0}};
  int n;
  do {
    n = ::poll(fds, 2, static_cast<int>(kLinger.count()));
  } while (n < 0 && errno == EINTR);
  --FLingering;
  return n > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

void TEpollServer::ReadIn(TConn& c) {
  char buffer[kReadChunk];
  size_t total = 0;
  while (total < kReadPerEvent) {
    size_t want = sizeof buffer;
    if (c.State == TConnState::Head) {
      // No more of a head than it may have: the rest waits in the socket.
      size_t limit = FOptions.MaxHeaderSize + 1;
      if (c.In.size() >= limit) break;
      want = std::min(want, limit - c.In.size());
    } else if (c.State == TConnState::Body && !c.Framing.Chunked) {
      // No more than the body still needs: what follows is read once it is
      // answered, so the buffer holds no more than a read's worth.
      if (c.In.size() >= c.Framing.Length) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, c.Framing.Length - c.In.size()));
    }
    ssize_t n = ::recv(c.Fd, buffer, want, 0);
    if (n > 0) {
      total += static_cast<size_t>(n);
      if (c.State == TConnState::Drain) {
        // Dropped as it comes, until the client's end, the drain's time or
        // its bytes are over.
        c.Dropped += static_cast<size_t>(n);
        if (c.Dropped > kDrainLimit) {
          c.PeerClosed = true;
          return;
        }
        continue;
      }
      c.In.append(buffer, static_cast<size_t>(n));
      // Less than asked for: the socket is empty for now (what comes later
      // wakes the connection again), so no read is spent to hear EAGAIN.
      if (static_cast<size_t>(n) < want) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    c.PeerClosed = true;  // end of stream or a failed socket: nothing more comes
    break;
  }
  if (c.State != TConnState::Drain) Process(c);
}

void TEpollServer::Process(TConn& c) {
  while (c.Fd >= 0) {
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
        c.Deadline = TClock::now() + FOptions.HeaderTimeout;
      }
      size_t end = FindHeadEnd(c.In, c.ScanFrom);
      if (end == std::string::npos ? c.In.size() > FOptions.MaxHeaderSize : end > FOptions.MaxHeaderSize) {
        Fail(c, 431, "Request header too large");
        return;
      }
      if (end == std::string::npos) return;
      if (!BeginRequest(c, end)) continue;  // answered: a next request may be waiting
    } else if (c.State == TConnState::Body) {
      if (!ReadBody(c)) continue;
      return;  // more of the body is due
    } else {
      return;
    }
  }
}

// True when the body is to be read next; false when the request was
// answered (or refused) already.
bool TEpollServer::BeginRequest(TConn& c, size_t headEnd) {
  THttpHead head;
  auto fault = ParseRequestHead(std::string_view(c.In).substr(0, headEnd), head);
  c.In.erase(0, headEnd);
  c.ScanFrom = 0;
  TBodyFraming framing;
  if (!fault) fault = CheckRequestHead(head);
  if (!fault) fault = GetBodyFraming(head, FOptions.MaxBodySize, framing);
  if (fault) {
    Fail(c, fault->Status, fault->Reason);
    return false;
  }
  if (FStopping.load()) {
    // Nothing new is begun once a stop has, but an answer all the same.
    Fail(c, 503, "Service is stopping");
    return false;
  }
  auto request = std::make_unique<THttpRequest>();
  THttpRequest& r = *request;
  r.Method = std::move(head.Method);
  r.Url = std::move(head.Target);
  auto q = r.Url.find('?');
  r.Path = r.Url.substr(0, q);
  if (q != std::string::npos) r.Query = ParseQueryString(std::string_view(r.Url).substr(q + 1));
  r.Headers = std::move(head.Headers);
  r.RemoteAddr = c.RemoteAddr;
  std::string connection = r.GetHeader("Connection");
  c.KeepAlive = head.Minor >= 1 ? !HeaderHasToken(connection, "close") : HeaderHasToken(connection, "keep-alive");
  c.HeadOnly = r.Method == "HEAD";
  if (FGate) {
    THttpResponse refusal;
    bool admitted = false;
    try {
      admitted = FGate(r, refusal);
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
    // Refused before a byte of it is read: a body longer than the route
    // takes, or one the request memory has no room for.
    const uint64_t routeMax = r.BodyRule != nullptr ? r.BodyRule->MaxBody : 0;
    if (routeMax > 0 && framing.Length > routeMax) {
      RefuseUnread(c, r.BodyRule, 413, "Request body too large",
                   "The body has " + std::to_string(framing.Length) + " bytes, at most " + std::to_string(routeMax));
      return false;
    }
    if (!TakeBodyShare(c, r, framing.Length)) return false;
    c.Chunks.Reset();
    if (c.In.empty() && HeaderHasToken(r.GetHeader("Expect"), "100-continue"))
      SendOnce(c.Fd, "HTTP/1.1 100 Continue\r\n\r\n");
    c.Request = std::move(request);
    c.State = TConnState::Body;
    const auto now = TClock::now();
    c.BodyPause = now + FOptions.BodyTimeout;
    c.WindowEnd = now + FOptions.BodyRateWindow;
    c.WindowBytes = 0;
    c.Deadline = std::min(c.BodyPause, c.WindowEnd);
    return true;
  }
  Dispatch(c, std::move(request));
  return false;
}

bool TEpollServer::TakeBodyShare(TConn& c, THttpRequest& r, uint64_t length) {
  TMemoryBudget& budget = FOptions.Memory != nullptr ? *FOptions.Memory : RequestMemory();
  r.Memory = TMemoryShare(budget);
  // What could ever fit: a chunked body is refused once it grows past it.
  const uint64_t fits = budget.Capacity() / kBodyShare;
  if (length == 0) {
    const uint64_t routeMax = r.BodyRule != nullptr && r.BodyRule->MaxBody > 0 ? r.BodyRule->MaxBody : UINT64_MAX;
    c.BodyMost = std::min<uint64_t>({routeMax, FOptions.MaxBodySize, fits});
  } else {
    const uint64_t need = length * kBodyShare;
    if (need > budget.Capacity()) {
      // It could never fit: a retry cannot help.
      RefuseUnread(c, r.BodyRule, 413, "Request body too large",
                   "The body needs " + std::to_string(need / (1024 * 1024)) + " MiB of the " +
                       std::to_string(budget.Capacity() / (1024 * 1024)) + " MiB set aside for request bodies");
      return false;
    }
    c.BodyMost = length;
  }
  // Room for its first piece before a byte is asked for (waiting for it a
  // moment); it is taken as the bytes come, so a body that sends nothing
  // holds nothing.
  const size_t first = kBodyShare * static_cast<size_t>(std::min<uint64_t>(c.BodyMost, kFirstBodyPiece));
  if (!budget.Take(first, FOptions.MemoryWait)) {
    RefuseUnread(c, r.BodyRule, 503, "Service busy", MemoryBusyText(budget));
    return false;
  }
  budget.Give(first);
  return true;
}

bool TEpollServer::RoomForBody(TConn& c, THttpRequest& r, size_t more) {
  std::string& body = r.Body;
  const size_t need = body.size() + more;
  if (need <= body.capacity() && r.Memory.Size() >= kBodyShare * need) return true;
  // Doubled ahead of the bytes, so a body is copied a few times at most.
  size_t room = std::max({need, 2 * body.size(), kFirstBodyPiece});
  room = static_cast<size_t>(std::min<uint64_t>(room, std::max<uint64_t>(c.BodyMost, need)));
  if (!r.Memory.GrowTo(kBodyShare * room, FOptions.MemoryWait)) {
    RefuseUnread(c, r.BodyRule, 503, "Service busy", MemoryBusyText(r.Memory.Budget()));
    return false;
  }
  body.reserve(room);
  return true;
}

bool TEpollServer::KeepsRate(TConn& c, TClock::time_point now) {
  if (now >= c.WindowEnd) {
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(FOptions.BodyRateWindow).count();
    if (c.WindowBytes < FOptions.MinBodyRate * static_cast<uint64_t>(window) / 1000) return false;
    c.WindowBytes = 0;
    c.WindowEnd = now + FOptions.BodyRateWindow;
  }
  c.Deadline = std::min(c.BodyPause, c.WindowEnd);
  return true;
}

void TEpollServer::RefuseUnread(TConn& c, const THttpBodyRule* rule, int status, const std::string& error,
                                const std::string& message) {
  THttpResponse response;
  framework::RefuseBody(rule, status, error, message, response);
  if (status == 503) response.Headers.emplace_back("Retry-After", "1");
  Respond(c, response, true);
}

// False once the request is answered; true while more of the body is due.
bool TEpollServer::ReadBody(TConn& c) {
  if (c.In.empty()) return true;
  THttpRequest& r = *c.Request;
  std::string& body = r.Body;
  const size_t before = body.size();
  if (c.Framing.Chunked) {
    // Room for as much as this input could hold, within the bound.
    const size_t more = static_cast<size_t>(std::min<uint64_t>(c.In.size(), c.BodyMost - body.size()));
    if (!RoomForBody(c, r, more)) return false;
    size_t used = 0;
    auto result = c.Chunks.Feed(c.In, used, body, c.BodyMost);
    c.In.erase(0, used);
    if (result == TChunkedDecoder::crMalformed) {
      Fail(c, 400, "Malformed chunked body");
      return false;
    }
    if (result == TChunkedDecoder::crTooLarge) {
      const TMemoryBudget& budget = r.Memory.Budget();
      const uint64_t routeMax = r.BodyRule != nullptr ? r.BodyRule->MaxBody : 0;
      std::string message;
      if (c.BodyMost < FOptions.MaxBodySize && (routeMax == 0 || c.BodyMost < routeMax)) {
        // Past what the request memory could ever hold: a retry cannot help.
        message = "The body needs more than the " + std::to_string(budget.Capacity() / (1024 * 1024)) +
                  " MiB set aside for request bodies";
      } else if (routeMax > 0) {
        message = "The body has more than " + std::to_string(c.BodyMost) + " bytes";
      }
      RefuseUnread(c, r.BodyRule, 413, "Request body too large", message);
      return false;
    }
    c.WindowBytes += body.size() - before;
    if (result == TChunkedDecoder::crMore) return MoreBodyDue(c);
  } else {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(c.Framing.Length, c.In.size()));
    if (!RoomForBody(c, r, take)) return false;
    body.append(c.In, 0, take);
    c.In.erase(0, take);
    c.Framing.Length -= take;
    c.WindowBytes += take;
    if (c.Framing.Length > 0) return MoreBodyDue(c);
  }
  Dispatch(c, std::move(c.Request));
  return false;
}

bool TEpollServer::MoreBodyDue(TConn& c) {
  const auto now = TClock::now();
  c.BodyPause = now + FOptions.BodyTimeout;
  if (KeepsRate(c, now)) return true;
  Fail(c, 408, "Request timeout");
  return false;
}

void TEpollServer::Dispatch(TConn& c, std::unique_ptr<THttpRequest> request) {
  if (FStopping.load()) {
    // No new work once a stop has begun, but an answer all the same.
    Respond(c, FaultResponse(503, "Service is stopping"), true);
    return;
  }
  c.InFlight = true;
  {
    std::lock_guard<std::mutex> lock(FFlightLock);
    ++FInFlight;
  }
  THttpResponse response;
  size_t weight = request->Body.size();
  Answer(*request, response);
  for (const auto& f : request->Files) weight += f.Data.size();
  request.reset();
  FBytesSinceTrim += weight + response.Body.size();
  // A client that has half-closed still gets an answer to every request it
  // sent before; the connection closes after the last of them.
  bool more = c.In.find_first_not_of("\r\n") != std::string::npos;
  Respond(c, response, !c.KeepAlive || (c.PeerClosed && !more) || FStopping.load());
}

void TEpollServer::Answer(THttpRequest& r, THttpResponse& resp) {
  try {
    std::string type = r.GetHeader("Content-Type");
    if (StartsText(type, "multipart/form-data")) {
      if (!ParseMultipart(r.Body, MultipartBoundary(type), r.Fields, r.Files)) {
        resp = FaultResponse(400, "Malformed form data");
        return;
      }
      std::string().swap(r.Body);
    } else if (StartsText(type, "application/x-www-form-urlencoded")) {
      // The fields, and the raw body too: many clients send JSON under this
      // type (curl's -d does).
      r.Fields = ParseQueryString(r.Body);
    }
    FHandler(r, resp);
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "HTTP request failed outside its handler: %s", e.what());
    resp = FaultResponse(500, "Internal server error");
  } catch (...) {
    resp = FaultResponse(500, "Internal server error");
  }
}

void TEpollServer::Respond(TConn& c, const THttpResponse& resp, bool close) {
  c.Request.reset();
  c.Out = SerializeResponse(resp, close, c.HeadOnly);
  c.OutPos = 0;
  c.CloseAfterWrite = close;
  if (close) MarkEnding(c);
  c.State = TConnState::Write;
  c.Deadline = TClock::now() + FOptions.BodyTimeout;
  if (Flush(c)) AfterWrite(c);
}

// True once everything is sent; false while the socket takes no more (the
// connection then waits for it) or when the client is gone (PeerClosed, and
// the connection is closed by the thread holding it).
bool TEpollServer::Flush(TConn& c) {
  while (c.OutPos < c.Out.size()) {
    ssize_t n = ::send(c.Fd, c.Out.data() + c.OutPos, c.Out.size() - c.OutPos, MSG_NOSIGNAL);
    if (n > 0) {
      c.OutPos += static_cast<size_t>(n);
      c.Deadline = TClock::now() + FOptions.BodyTimeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // The client is gone: nothing more is sent or read.
    c.PeerClosed = true;
    c.State = TConnState::Drain;
    return false;
  }
  return true;
}

void TEpollServer::AfterWrite(TConn& c) {
  std::string().swap(c.Out);
  c.OutPos = 0;
  EndInFlight(c);
  if (c.CloseAfterWrite) {
    // Closing in two steps lets the answer arrive even when the client is
    // still sending: what it sends meanwhile is read and dropped.
    ::shutdown(c.Fd, SHUT_WR);
    c.In.clear();
    c.State = TConnState::Drain;
    c.Deadline = TClock::now() + kDrainTime;
    return;
  }
  c.State = TConnState::Head;
  c.Started = false;
  c.HeadOnly = false;
  c.Deadline = TClock::now() + FOptions.IdleTimeout;
  // An idle connection keeps no large buffer from its last request.
  if (c.In.empty() && c.In.capacity() > kReadChunk) std::string().swap(c.In);
}

void TEpollServer::StopAccepting() {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (!FAccepting.exchange(false) || FListenFd < 0) return;
  ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, FListenFd, nullptr);
  // New connections are refused from here on; the descriptor is closed once
  // no thread can be using it.
  ::shutdown(FListenFd, SHUT_RDWR);
}

void TEpollServer::Stop() {
  StopAccepting();
  std::lock_guard<std::mutex> lock(FStateLock);
  if (FStopped) return;
  FStopped = true;
  FStopping = true;
  {
    // Requests caught half-read are woken to be answered 503, those a thread
    // held at one round at the next; requests already with a handler are
    // answered first. For a while: the stop waits for those answers (503s
    // among them) to get to their clients.
    const auto until = TClock::now() + FOptions.StopGrace;
    for (;;) {
      const bool held = WakeHalfRead();
      std::unique_lock<std::mutex> flight(FFlightLock);
      if (!held && FInFlight == 0 && FEnding == 0) break;
      const auto now = TClock::now();
      if (now >= until) break;
      FFlightCond.wait_for(flight, std::min<TClock::duration>(until - now, kStopRound));
    }
  }
  FQuit = true;
  {
    std::lock_guard<std::mutex> idle(FIdleLock);
    for (TParked* parked : FParked) parked->Cond.notify_one();
  }
  if (FStopFd >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(FStopFd, &one, sizeof one);
    (void)n;
  }
  // Threads still in a handler once the join time is over are left to it: a
  // handler that waits on something hung must not hold the stop.
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  const long long join = std::chrono::duration_cast<std::chrono::nanoseconds>(FOptions.StopJoin).count();
  until.tv_sec += static_cast<time_t>(join / 1000000000);
  until.tv_nsec += static_cast<long>(join % 1000000000);
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  size_t left = 0;
  for (pthread_t t : FThreads) {
    if (pthread_timedjoin_np(t, nullptr, &until) != 0) {
      pthread_detach(t);
      ++left;
    }
  }
  FThreads.clear();
  FSweepCond.notify_all();
  if (FSweeper.joinable()) FSweeper.join();
  if (left > 0) {
    // What those threads use (their connections, the epoll set, this object)
    // stays; each ends by itself once its handler returns.
    FLeftBehind = true;
    gHandlersLeft = true;
    KeepForLife(this);
    Logger().LogFmt(llError, "HTTP server stopped with %zu handlers still running", left);
    std::lock_guard<std::mutex> registry(FConnsLock);
    for (auto it = FConns.begin(); it != FConns.end();) {
      TConn* c = *it;
      if (!c->Lock.try_lock()) {
        ++it;
        continue;
      }
      if (c->Fd >= 0) ::close(c->Fd);
      c->Fd = -1;
      c->Lock.unlock();
      delete c;
      it = FConns.erase(it);
    }
    for (int* fd : {&FListenFd, &FReserveFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return;
  }
  for (TConn* c : FConns) {
    if (c->Fd >= 0) ::close(c->Fd);
    delete c;
  }
  FConns.clear();
  FOpen = 0;
  for (int* fd : {&FListenFd, &FReserveFd, &FStopFd, &FEpoll}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// What CreateHttpServer hands out: frees the server unless a stop left
// threads in its handlers, which go on using it until they end.
class TServerHandle final : public THttpServer {
 public:
  explicit TServerHandle(TEpollServer* server) : FServer(server) {}
  ~TServerHandle() override {
    FServer->Stop();
    if (!FServer->LeftHandlersRunning()) delete FServer;
  }
  TServerHandle(const TServerHandle&) = delete;
  TServerHandle& operator=(const TServerHandle&) = delete;
  bool Start(std::string& error) override { return FServer->Start(error); }
  void StopAccepting() override { FServer->StopAccepting(); }
  void Stop() override { FServer->Stop(); }
  uint16_t BoundPort() const override { return FServer->BoundPort(); }
  bool LeftHandlersRunning() const override { return FServer->LeftHandlersRunning(); }

 private:
  TEpollServer* const FServer;
};

}  // namespace

std::unique_ptr<THttpServer> CreateHttpServer(const THttpServerOptions& options, THttpHandler handler,
                                              THttpGate gate) {
  return std::make_unique<TServerHandle>(new TEpollServer(options, std::move(handler), std::move(gate)));
}

}  // namespace vesmer::framework
