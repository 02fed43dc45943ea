/*
 * Serves TCP clients with text lines: status, pings and, for the client holding the scan rights,
 * scanned codes. The server's thread listens, admits, broadcasts and checks pings; each client's
 * own thread reads and writes its socket, so others queue a line and wake it through an eventfd.
 * FLock guards the client lists, scan owner and ping state, FQueueLock one client's queue.
 * SendLine may take FLock to remove an overfull client, so call it without FLock held. A leaving
 * client moves from FClients to FFinished and is released once its thread has ended.
 */
#include "hardware/eventsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "hardware/veshardconfig.h"
#include "hardware/veshardcontext.h"

namespace vesmer::hardware {

using framework::llError;
using framework::llInfo;
using framework::llWarn;
using framework::Logger;
using namespace std::chrono_literals;

namespace {

// These carry no line end; SendLine appends the CR LF.
const char* const kPing = "{\"type\":\"ping\"}";
const char* const kAck = "{\"type\":\"ack\"}";
const char* const kShutdown = "{\"type\":\"shutdown\"}";

// How long a client waits for data before looking at its stop flag.
constexpr int kReadWaitMs = 500;
// How long the rest of a started line may take to arrive.
constexpr auto kLineWait = 100ms;
// How long queued lines may take to go out when the server shuts down.
constexpr auto kShutdownFlush = 500ms;
// Silence after a ping that drops the client.
constexpr auto kPingTimeout = 2s;

std::string ErrnoText(int error) { return std::strerror(error); }

// Blanks and control characters removed at both ends.
std::string Trimmed(const std::string& text) {
  // The casts matter where char is signed: a byte from 0x80 up would be negative there, and UTF-8
  // letters at either end would be cut off as if they were blanks.
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return text.substr(begin, end - begin);
}

// True for an object whose "type" is the text "act", whatever else it holds. Malformed JSON, an
// array or a numeric "type" gives false, which leaves the client connected.
bool IsClaim(const std::string& line) {
  try {
    nlohmann::ordered_json value = framework::ParseJsonLimited(line);
    if (!value.is_object()) return false;
    auto it = value.find("type");
    return it != value.end() && it->is_string() && it->get<std::string>() == "act";
  } catch (const nlohmann::ordered_json::exception&) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TEventClientThread

TEventClientThread::TEventClientThread(TEventSocketServer* owner, int socket, std::string peerAddress,
                                       int32_t peerPort)
    : PeerAddress(std::move(peerAddress)),
      PeerPort(peerPort),
      LastActivity(TClock::now()),
      FOwner(owner),
      FSocket(socket),
      FWakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // The destructor does not run when a constructor throws, so the socket is closed here. errno is
  // saved first because close may change it.
  if (FWakeFd < 0) {
    const int error = errno;
    ::close(FSocket);
    throw std::runtime_error("eventfd: " + ErrnoText(error));
  }
}

// The thread is joined before its descriptors are closed: the system may reuse a closed number at
// once, and a running poll or send would then hit a stranger's file. The last reference must
// therefore not be let go on the client's own thread.
TEventClientThread::~TEventClientThread() {
  Stop();
  WaitFor();
  ::close(FSocket);
  ::close(FWakeFd);
}

std::string TEventClientThread::PeerText() const { return PeerAddress + ":" + std::to_string(PeerPort); }

// Adds one to the eventfd's counter, which ends the poll in Execute. Several wake-ups before the
// thread looks add up and are taken by a single read.
void TEventClientThread::WakeUp() {
  const uint64_t one = 1;
  // A full counter already wakes the thread.
  [[maybe_unused]] ssize_t n = ::write(FWakeFd, &one, sizeof one);
}

// The flush wish is recorded before Terminate, so that a thread that sees the stop finds it set. A
// client dropped for a full queue has nothing left to flush.
void TEventClientThread::Stop(bool flush) {
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (flush && !FDropped) FFlushOnStop = true;
  }
  Terminate();
  WakeUp();
}

// Callable from any thread: it just queues the line, and the client's thread sends it. Lines
// offered after a stop are ignored, so a farewell has to be queued before Stop is called.
void TEventClientThread::SendLine(const std::string& text) {
  if (Terminated()) return;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (FDropped) return;
    // The two extra bytes are the CR LF: a text of 100 bytes counts as 102.
    const size_t size = text.size() + 2;
    if (FQueueBytes + size > TEventSocketServer::MaxSendQueue) {
      // FDropped stays set for good, so nothing can enter the emptied queue again. Removal waits
      // until FQueueLock is released, as it takes the server's FLock.
      FDropped = true;
      FFlushOnStop = false;
      FQueue.clear();
      FQueueBytes = 0;
      FFrontWritten = 0;
      dropped = true;
    } else {
      FQueue.push_back(text + "\r\n");
      FQueueBytes += size;
    }
  }
  if (dropped) {
    Logger().LogFmt(llWarn, "Event socket: client %s dropped (send queue full)", PeerText().c_str());
    Stop();
    // Leaves the list and gives up the scan rights now, not when the thread
    // gets round to it.
    FOwner->RemoveClient(this);
    return;
  }
  WakeUp();
}

bool TEventClientThread::HasPending() {
  std::lock_guard<std::mutex> lock(FQueueLock);
  return !FQueue.empty();
}

// Sends queued lines in order until the queue is empty or the socket takes no more. FFrontWritten
// remembers how much of the front line is out: if 30 of 100 bytes went, the next call starts at
// byte 30. False means the connection failed.
bool TEventClientThread::WritePending() {
  std::unique_lock<std::mutex> lock(FQueueLock);
  while (!FQueue.empty()) {
    // The line stays in the queue while it is written, so a drop cannot free
    // it underneath: copy what goes out (lines are small) and write unlocked.
    const std::string& front = FQueue.front();
    std::string chunk = front.substr(FFrontWritten);
    lock.unlock();
    // The accepted socket is in blocking mode, so MSG_DONTWAIT keeps a slow client from holding
    // the thread; MSG_NOSIGNAL turns a broken connection into an error code instead of SIGPIPE.
    ssize_t n = ::send(FSocket, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    const int error = errno;
    lock.lock();
    if (n < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return true;
      lock.unlock();
      Logger().LogFmt(llWarn, "Event socket: send error to %s: %s", PeerText().c_str(), ErrnoText(error).c_str());
      Terminate();
      return false;
    }
    if (FQueue.empty()) return true;  // dropped meanwhile
    FFrontWritten += static_cast<size_t>(n);
    if (FFrontWritten < FQueue.front().size()) return true;  // the socket is full
    // A line counts against the queue's bound in full until its last byte is out.
    FQueueBytes -= FQueue.front().size();
    FQueue.pop_front();
    FFrontWritten = 0;
  }
  return true;
}

// The limit covers the whole queue, not each line: the time left is worked out anew for every
// poll. What has not gone out by then is given up.
void TEventClientThread::Flush(std::chrono::milliseconds limit) {
  const auto deadline = TClock::now() + limit;
  while (HasPending()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) return;
    pollfd p{FSocket, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if (!WritePending()) return;
  }
}

// Moves what the socket holds into FInput without waiting. Closed also stands for a receive error,
// and lines received before it remain in FInput for the caller.
TEventClientThread::TRead TEventClientThread::ReceiveAvailable() {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(FSocket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      FInput.append(buffer, static_cast<size_t>(n));
      // A line (without its end) may not pass the bound.
      const size_t lineEnd = FInput.find('\n');
      // The first line alone is measured: up to its end when that has arrived, otherwise
      // everything collected so far, so an endless line is caught without its end.
      const size_t pending = lineEnd == std::string::npos ? FInput.size() : lineEnd;
      if (pending > TEventSocketServer::MaxLineLength) return TRead::TooLong;
      // The rest waits in the socket until these lines are handled.
      if (static_cast<size_t>(n) < sizeof buffer || FInput.size() > TEventSocketServer::MaxLineLength)
        return TRead::Lines;
      continue;
    }
    if (n == 0) return TRead::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TRead::Lines;
    return TRead::Closed;
  }
}

// Handles each complete line in FInput and leaves an unfinished tail for the next read. False
// tells the caller to end the client.
bool TEventClientThread::HandleLines() {
  size_t start = 0;
  for (;;) {
    const size_t end = FInput.find('\n', start);
    if (end == std::string::npos) break;
    const std::string line = Trimmed(FInput.substr(start, end - start));
    start = end + 1;
    // A line of nothing but blanks or control characters, such as a bare CR LF, ends the
    // connection.
    if (line.empty()) {
      FInput.erase(0, start);
      return false;
    }
    // Any line with content counts as a sign of life, so a reply to a ping needs no particular
    // form.
    FOwner->MarkActive(this);
    if (IsClaim(line)) FOwner->ClaimScanRights(this);
    // The acknowledgement of a claim can overfill the queue and stop this very client; its
    // remaining lines are then discarded.
    if (Terminated()) break;
  }
  FInput.erase(0, start);
  return true;
}

// The deadline is fixed at entry, so a client sending one byte at a time cannot stretch it. A
// timeout and a stop both give Closed, which ends the client.
TEventClientThread::TRead TEventClientThread::AwaitLineEnd() {
  const auto deadline = TClock::now() + kLineWait;
  while (!Terminated()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) break;
    pollfd p{FSocket, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const TRead got = ReceiveAvailable();
    if (got != TRead::Lines) return got;
    if (FInput.find('\n') != std::string::npos) return TRead::Lines;
  }
  return TRead::Closed;  // the line did not arrive whole in time
}

bool TEventClientThread::ReadAndHandle() {
  TRead got = ReceiveAvailable();
  if (got != TRead::TooLong) {
    // Lines already here are handled before a closed stream ends the client.
    if (!HandleLines() || got == TRead::Closed) return false;
    if (FInput.empty()) return true;
    // A line has begun: the rest of it must come soon.
    got = AwaitLineEnd();
    if (got == TRead::Lines) return HandleLines();
    if (got == TRead::Closed) return false;
  }
  Logger().LogFmt(llWarn, "Event socket: client %s sent a line longer than %zu bytes", PeerText().c_str(),
                  TEventSocketServer::MaxLineLength);
  return false;
}

// The loop runs until a stop, a lost connection or input that ends the client. Each of these leads
// to the same exit below, where the thread takes itself off the server's list.
void TEventClientThread::Execute() {
  bool flush = false;
  while (!Terminated()) {
    // POLLOUT is asked for just while lines wait: an idle socket is nearly always writable, and
    // poll would return at once on every pass.
    const bool pending = HasPending();
    pollfd fds[2] = {{FSocket, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0}, {FWakeFd, POLLIN, 0}};
    int ready = ::poll(fds, 2, kReadWaitMs);
    if (ready < 0 && errno != EINTR) break;
    // Reading resets the counter, without which poll would keep returning at once. It comes before
    // WritePending, so a line queued after the read raises the counter anew and is not overlooked.
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(FWakeFd, &count, sizeof count);
    }
    if (Terminated()) break;
    if (!WritePending()) break;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

    if (!ReadAndHandle()) break;
  }
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    flush = FFlushOnStop;
  }
  if (flush) Flush(kShutdownFlush);
  Logger().LogFmt(llInfo, "Event socket: client %s disconnected", PeerText().c_str());
  FOwner->RemoveClient(this);
  ::shutdown(FSocket, SHUT_RDWR);
}

// ---------------------------------------------------------------------------
// TEventSocketServer

TEventSocketServer::TEventSocketServer(TVeshardAppContext* context, std::string host, int32_t port, bool enabled,
                                       int32_t pingIdle, const std::string& whitelist, size_t maxClients)
    : Context(context),
      Host(std::move(host)),
      Port(port),
      Enabled(enabled),
      PingIdle(pingIdle),
      FWhitelist(framework::ParseWhitelist(whitelist)),
      FMaxClients(maxClients) {}

// The order matters: the server's loop ends first, so no client is admitted any more; the shutdown
// line is queued while clients still accept lines; then they are stopped and joined. FLock is free
// during the joins because each ending client thread needs it in RemoveClient.
TEventSocketServer::~TEventSocketServer() {
  Terminate();
  WaitFor();
  BroadcastStatus(kShutdown);
  std::vector<TClientPtr> clients;
  {
    std::lock_guard<std::mutex> lock(FLock);
    clients = FClients;
    clients.insert(clients.end(), FFinished.begin(), FFinished.end());
  }
  // All are told to stop before the first is waited for, so their flushes run side by side: ten
  // stalled clients take about half a second together, not five.
  for (auto& c : clients) c->Stop(true);
  for (auto& c : clients) c->WaitFor();
  {
    std::lock_guard<std::mutex> lock(FLock);
    FClients.clear();
    FFinished.clear();
    FScanOwner.reset();
  }
  clients.clear();  // closes the sockets
  if (FListenSocket >= 0) ::close(FListenSocket);
}

std::string TEventSocketServer::StatusLine() const {
  return Context != nullptr ? Context->GetStatusJSON() : std::string("{ \"type\" : \"status\" }");
}

size_t TEventSocketServer::ClientCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FClients.size();
}

// Leaves just a mark for the server's loop, so the caller does not wait for clients. Several
// changes between two turns become one broadcast.
void TEventSocketServer::HandleStatusChange(framework::TSharedAppContext* /*sender*/) {
  Logger().Log(llInfo, "Status change detected");
  FStatusChanged = true;
}

// One attempt to open the port; on failure the socket is closed and set back to -1, which makes
// Execute try again after ListenRetry.
bool TEventSocketServer::Listen() {
  auto fail = [this](const std::string& what, int error) {
    const std::string text = what + ": " + ErrnoText(error);
    // A repeated failure with the same text is reported once; a different cause is reported again.
    if (text != FListenError) {
      Logger().LogFmt(llError, "Event socket: cannot listen on port %d: %s", Port, text.c_str());
      FListenError = text;
      if (Context != nullptr)
        Context->RegisterWorker(WorkerName, "0.0.0.0:" + std::to_string(Port), "", "", framework::stError,
                                "Event socket: cannot listen on port " + std::to_string(Port) + ": " + text);
    }
    if (FListenSocket >= 0) ::close(FListenSocket);
    FListenSocket = -1;
    return false;
  };

  FListenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (FListenSocket < 0) return fail("socket", errno);
  // Lets a restarted service bind the port while connections of the previous run are still in
  // TIME_WAIT.
  int on = 1;
  ::setsockopt(FListenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(Port));
  // The cast above keeps 16 bits, so 70000 would become port 4464; this check stops such a value
  // before bind.
  if (Port < 0 || Port > 65535) return fail("bind", EINVAL);
  if (::bind(FListenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("bind", errno);
  if (::listen(FListenSocket, SOMAXCONN) != 0) return fail("listen", errno);
  // With Port 0 the system picks a free port, and getsockname tells which one.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(FListenSocket, reinterpret_cast<sockaddr*>(&bound), &length);
  FBoundPort = ntohs(bound.sin_port);
  if (!FListenError.empty() && Context != nullptr) Context->UnregisterWorker(WorkerName);
  FListenError.clear();
  Logger().LogFmt(llInfo, "Event socket: listening on port %d, advertised as %s:%d", Port, Host.c_str(), Port);
  return true;
}

void TEventSocketServer::Execute() {
  // The thread stays alive without opening a port until it is told to stop.
  if (!Enabled) {
    Logger().Log(llInfo, "Event socket: disabled");
    while (!WaitForTerminate(500ms)) {
    }
    return;
  }
  auto nextListen = TEventClientThread::TClock::now();
  while (!Terminated()) {
    if (FListenSocket < 0 && TEventClientThread::TClock::now() >= nextListen) {
      if (!Listen()) nextListen = TEventClientThread::TClock::now() + ListenRetry;
    }
    if (FListenSocket >= 0) AcceptClient();
    // The mark is cleared before the status is read, so a change arriving in between causes
    // another broadcast next turn. Clients admitted just above are already listed and get this one
    // too.
    if (FStatusChanged.exchange(false)) {
      Logger().Log(llInfo, "Status changed");
      BroadcastStatus(StatusLine());
    }
    CheckPings();
    ReapClients();
    FRefusalLines.Flush();
    WaitForTerminate(100ms);
  }
  FRefusalLines.Flush(true);
  Logger().Log(llInfo, "Event socket: server stopped");
}

// Takes waiting connections without blocking, at most MaxAcceptsPerTurn of them, so that a flood
// of connections cannot hold up broadcasts and pings.
void TEventSocketServer::AcceptClient() {
  // Full since the last turn: whatever waits is refused now. Otherwise
  // connections are admitted until the bound is reached, and the rest wait
  // for the next turn, by which clients that came and went have left.
  const bool full = ClientCount() >= FMaxClients;
  std::optional<std::vector<std::string>> ownAddresses;  // read once a turn, when needed
  for (size_t taken = 0; taken < MaxAcceptsPerTurn; ++taken) {
    if (!full && ClientCount() >= FMaxClients) return;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int socket = ::accept4(FListenSocket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (socket < 0) {
      // A peer that gave up before being taken leaves the rest waiting.
      if (errno == ECONNABORTED || errno == EINTR) continue;
      return;  // nothing pending, or no room for another descriptor now
    }
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);

    // The whitelist is asked first; the machine's own addresses are looked up just for a client it
    // does not cover.
    bool allowed = framework::IsIPAllowed(FWhitelist, text);
    if (!allowed) {
      // A client on this machine that connects to one of its interface
      // addresses (the advertised host) comes from that very address.
      if (!ownAddresses) ownAddresses = LocalIPv4Addresses();
      allowed = std::find(ownAddresses->begin(), ownAddresses->end(), text) != ownAddresses->end();
    }
    // Refusals come once per connection, as fast as a client reconnects:
    // their lines are bounded per address (the port changes every time).
    if (!allowed) {
      ::close(socket);
      FRefusalLines.Log(llWarn, framework::FormatText("Event socket: client %s refused (not in whitelist)", text));
      continue;
    }
    // Reached at the bound when the turn began full; if a client has left since then, the newcomer
    // is admitted after all.
    if (ClientCount() >= FMaxClients) {
      ::close(socket);
      FRefusalLines.Log(llWarn, framework::FormatText("Event socket: client %s refused (%zu clients connected)", text,
                                                      FMaxClients));
      continue;
    }
    AdmitClient(socket, text, ntohs(address.sin_port));
  }
}

void TEventSocketServer::AdmitClient(int socket, const std::string& address, int32_t port) {
  TClientPtr client;
  // The socket passes to the client object here: when eventfd fails, its constructor has closed
  // the socket before throwing.
  try {
    client = std::make_shared<TEventClientThread>(this, socket, address, port);
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Event socket: client %s:%d refused: %s", address.c_str(), static_cast<int>(port),
                    e.what());
    return;
  }
  // Queued before the client's thread reads anything, so it goes out first.
  client->SendLine(StatusLine());
  size_t total = 0;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FClients.push_back(client);
    total = FClients.size();
  }
  // The client is listed before its thread starts, because a thread that ended at once would
  // otherwise find no entry to remove. If the start fails, the entry is taken back here.
  try {
    client->Start();
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Event socket: client %s refused: %s", client->PeerText().c_str(), e.what());
    std::lock_guard<std::mutex> lock(FLock);
    FClients.erase(std::remove(FClients.begin(), FClients.end(), client), FClients.end());
    return;
  }
  Logger().LogFmt(llInfo, "Event socket: client %s connected (%zu total)", client->PeerText().c_str(), total);
}

// Sends from a copy of the list: an overfull client is removed inside SendLine, which takes FLock
// and changes FClients.
void TEventSocketServer::BroadcastStatus(const std::string& line) {
  std::vector<TClientPtr> clients;
  {
    std::lock_guard<std::mutex> lock(FLock);
    clients = FClients;
  }
  Logger().LogFmt(llInfo, "Broadcasting status change for %zu clients", clients.size());
  for (auto& c : clients) c->SendLine(line);
}

// With PingIdle 30, a client silent for 30 s is pinged, and it is stopped if 2 s more pass without
// a line. Both are noticed at the next turn of the loop, so slightly later. Sending waits until
// FLock is released.
void TEventSocketServer::CheckPings() {
  const auto now = TEventClientThread::TClock::now();
  std::vector<TClientPtr> ping;
  std::vector<TClientPtr> drop;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& c : FClients) {
      if (c->Terminated()) continue;
      if (c->PingSent) {
        if (now - c->PingTime >= kPingTimeout) drop.push_back(c);
      } else if (now - c->LastActivity >= std::chrono::seconds(PingIdle)) {
        c->PingSent = true;
        c->PingTime = now;
        ping.push_back(c);
      }
    }
  }
  for (auto& c : ping) c->SendLine(kPing);
  for (auto& c : drop) {
    Logger().LogFmt(llInfo, "Event socket: client %s dropped (ping timeout)", c->PeerText().c_str());
    c->Stop();
  }
}

// Clients whose threads still run stay in FFinished for a later turn; the others move to a local
// list, so that their destructors run after FLock is released.
void TEventSocketServer::ReapClients() {
  std::vector<TClientPtr> done;
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto finished = std::stable_partition(FFinished.begin(), FFinished.end(),
                                          [](const TClientPtr& c) { return !c->Finished(); });
    done.assign(finished, FFinished.end());
    FFinished.erase(finished, FFinished.end());
  }
  // Each destructor joins a thread that has already returned.
}

// The caller holds FLock, and the iterator is good just as long as it does.
std::vector<TEventSocketServer::TClientPtr>::iterator TEventSocketServer::FindClient(TEventClientThread* client) {
  return std::find_if(FClients.begin(), FClients.end(), [client](const TClientPtr& c) { return c.get() == client; });
}

void TEventSocketServer::MarkActive(TEventClientThread* client) {
  std::lock_guard<std::mutex> lock(FLock);
  client->LastActivity = TEventClientThread::TClock::now();
  client->PingSent = false;
}

// The latest claim wins without asking the previous owner, who is not notified. Repeating a claim
// changes nothing but is acknowledged again.
void TEventSocketServer::ClaimScanRights(TEventClientThread* client) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FindClient(client);
    // A client dropped meanwhile claims nothing.
    if (it != FClients.end()) {
      const TClientPtr previous = FScanOwner;
      FScanOwner = *it;
      if (!previous)
        Logger().LogFmt(llInfo, "Event socket: scan rights claimed by %s", client->PeerText().c_str());
      else if (previous.get() != client)
        Logger().LogFmt(llInfo, "Event socket: scan rights %s -> %s", previous->PeerText().c_str(),
                        client->PeerText().c_str());
    }
  }
  client->SendLine(kAck);
}

// May run twice for one client, first when a full queue drops it and again when its thread ends;
// the second call finds no entry and returns.
void TEventSocketServer::RemoveClient(TEventClientThread* client) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FindClient(client);
  if (it == FClients.end()) return;
  if (FScanOwner.get() == client) {
    FScanOwner.reset();
    Logger().Log(llInfo, "Event socket: scan rights released (owner disconnected)");
  }
  // Added to FFinished before the erase, so that a reference remains while the client's thread is
  // still running.
  FFinished.push_back(*it);
  FClients.erase(it);
}

void TEventSocketServer::HandleScan(const std::string& deviceName, const std::string& code) {
  TClientPtr owner;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The copied pointer keeps the owner alive during the send, even if it disconnects meanwhile.
    // A scan without an owner is not kept for a later one.
    owner = FScanOwner;
  }
  if (!owner) {
    Logger().LogFmt(llInfo, "Event socket: scan \"%s\" from %s dropped (no active owner)", code.c_str(),
                    deviceName.c_str());
    return;
  }
  nlohmann::ordered_json message;
  message["type"] = "scan";
  message["device"] = deviceName;
  message["data"] = code;
  Logger().LogFmt(llInfo, "Event socket: scan \"%s\" from %s -> %s", code.c_str(), deviceName.c_str(),
                  owner->PeerText().c_str());
  owner->SendLine(framework::JsonSpaced(message));
}

}  // namespace vesmer::hardware
