#pragma once
// The event socket: local programs connect over TCP and receive, one JSON
// object per CR LF line, the service's status document (on connect and after
// every status change) and, for the one client that claimed the scan rights,
// every barcode read by a scanner.
//
// The server thread accepts, broadcasts and pings; every client has a thread
// of its own that reads the client's lines and writes the client's outgoing
// queue. Nobody else ever writes to a socket, so a slow or stuck client holds
// up nobody but itself: a client whose queue outgrows its bound is dropped.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/appcontext.h"
#include "framework/logger.h"
#include "framework/thread.h"
#include "framework/whitelist.h"

namespace vesmer::hardware {

class TVeshardAppContext;
class TEventSocketServer;

class TEventClientThread : public framework::TThread {
 public:
  using TClock = std::chrono::steady_clock;

  // Takes the accepted socket. Start() begins reading.
  TEventClientThread(TEventSocketServer* owner, int socket, std::string peerAddress, int32_t peerPort);
  ~TEventClientThread() override;

  // Queues the text and a CR LF for this client's thread to write. Never
  // blocks on the network; a queue that would pass its bound drops the client.
  void SendLine(const std::string& text);
  // Tells the thread to stop and wakes it. With flush, what is queued is
  // still written (for a bounded time) before the socket is closed.
  void Stop(bool flush = false);
  // "address:port".
  std::string PeerText() const;

  const std::string PeerAddress;
  const int32_t PeerPort;

  // Guarded by the server's lock.
  TClock::time_point LastActivity;
  bool PingSent = false;
  TClock::time_point PingTime;

 protected:
  void Execute() override;

 private:
  enum class TRead { Lines, Closed, TooLong };
  // Receives what is there; Closed on end of stream or an error.
  TRead ReceiveAvailable();
  // Handles every whole line buffered; false when one of them ends the client.
  bool HandleLines();
  // Receives and handles what came; false when the client is to end.
  bool ReadAndHandle();
  // Waits briefly for the end of a started line: Lines once it is there,
  // Closed when it did not come in time or the stream ended, TooLong.
  TRead AwaitLineEnd();
  // Writes what the socket takes now; false on a send error.
  bool WritePending();
  bool HasPending();
  // Writes the queue out on stop, waiting at most the given time.
  void Flush(std::chrono::milliseconds limit);
  void WakeUp();

  TEventSocketServer* FOwner;
  int FSocket;
  int FWakeFd;
  std::string FInput;

  std::mutex FQueueLock;
  std::deque<std::string> FQueue;  // whole lines with their CR LF
  size_t FQueueBytes = 0;
  size_t FFrontWritten = 0;  // bytes of the first line already written
  bool FDropped = false;
  bool FFlushOnStop = false;
};

class TEventSocketServer : public framework::TThread {
 public:
  // At most this many clients at once; more are closed at once.
  static constexpr size_t MaxClients = 256;
  // A client line longer than this ends the client.
  static constexpr size_t MaxLineLength = 64 * 1024;
  // Bytes a client may have queued before it is dropped.
  static constexpr size_t MaxSendQueue = 1024 * 1024;
  // Connections taken in one turn at most, so a flood cannot hold the
  // server thread from its broadcasts and pings.
  static constexpr size_t MaxAcceptsPerTurn = 4 * MaxClients;
  // Between attempts to listen when the port cannot be had.
  static constexpr std::chrono::seconds ListenRetry{5};
  // Registry name of the entry shown while the port cannot be had.
  static constexpr const char* WorkerName = "Event socket";

  // The whitelist text admits peers as the HTTP API's does; so does each of
  // this machine's own interface addresses (that address alone). Start() begins
  // listening (when enabled). Port 0 takes any free port (see BoundPort).
  TEventSocketServer(TVeshardAppContext* context, std::string host, int32_t port, bool enabled, int32_t pingIdle,
                     const std::string& whitelist, size_t maxClients = MaxClients);
  // Stops the thread, sends every client the shutdown line, stops the clients
  // and waits for each of their threads.
  ~TEventSocketServer() override;

  // The context's notifications.
  void HandleStatusChange(framework::TSharedAppContext* sender);
  void HandleScan(const std::string& deviceName, const std::string& code);

  // Called by client threads.
  void ClaimScanRights(TEventClientThread* client);
  void RemoveClient(TEventClientThread* client);
  // The client's own line arrived: it is alive.
  void MarkActive(TEventClientThread* client);

  // The port listened on, 0 while not listening.
  int32_t BoundPort() const { return FBoundPort.load(); }
  size_t ClientCount() const;

  TVeshardAppContext* const Context;
  const std::string Host;
  const int32_t Port;
  const bool Enabled;
  const int32_t PingIdle;

 protected:
  void Execute() override;

 private:
  using TClientPtr = std::shared_ptr<TEventClientThread>;

  // Tries to listen; on failure logs (once per distinct failure) and shows
  // the failure in the worker registry.
  bool Listen();
  // The status document on one line.
  std::string StatusLine() const;
  // One turn: takes the pending connections, admitting or refusing each.
  void AcceptClient();
  // Gives an admitted connection its thread and its first status line.
  void AdmitClient(int socket, const std::string& address, int32_t port);
  void BroadcastStatus(const std::string& line);
  void CheckPings();
  // Joins and frees the threads of clients that have left.
  void ReapClients();
  // The client among the connected ones, or end; with FLock held.
  std::vector<TClientPtr>::iterator FindClient(TEventClientThread* client);

  // Refused connections' lines, at most one a second per address and cause
  // (with the count of those left out); flushed every turn and at the end.
  framework::TRepeatedLines FRefusalLines;
  std::vector<framework::TIPEntry> FWhitelist;
  size_t FMaxClients;
  int FListenSocket = -1;
  std::atomic<int32_t> FBoundPort{0};
  std::atomic<bool> FStatusChanged{false};
  std::string FListenError;  // the last failure logged

  mutable std::mutex FLock;
  std::vector<TClientPtr> FClients;   // connected
  std::vector<TClientPtr> FFinished;  // left, thread not yet joined
  TClientPtr FScanOwner;  // always one of FClients, or none
};

}  // namespace vesmer::hardware
