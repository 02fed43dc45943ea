#pragma once
// A bounded share of the HTTP handler pool for the requests that wait on one
// outside resource (a database, a fiscal server, a device). The server has a
// fixed number of handler threads; a handler that waits holds one of them. So
// every wait on something outside goes through a gate:
//
//  - the process-wide gate `OutsideWaits()` admits at most so many handlers
//    waiting on anything outside at once, never all of the pool, and never
//    queues (a full share is refused at once), so the routes that wait on
//    nothing (status, list, openapi, config, ...) always find a thread;
//  - a resource's own gate admits `holders` users of the resource at once and
//    lets `waiters` more queue for a turn up to a deadline; past the deadline,
//    with its queue full, or once closed (a stop), it refuses.
//
// A refused request is answered 503 with its route's body by the caller.
// Close() refuses everything from then on and wakes every waiter, so a stop
// never waits for a queue to drain.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace vesmer::framework {

class TResourceGate {
 public:
  enum class TRefusal { None, Busy, Timeout, Closed };

  // `holders` at least 1; `waiters` may be 0 (a try-only gate). A parent, when
  // given, is entered first without waiting and left last: the child's turn
  // counts against the parent's share too.
  TResourceGate(std::string name, size_t holders, size_t waiters, TResourceGate* parent = nullptr);
  TResourceGate(const TResourceGate&) = delete;
  TResourceGate& operator=(const TResourceGate&) = delete;

  // Takes a turn, waiting up to `deadline` when every holder's place is taken
  // and there is room to wait. On refusal returns false and says why.
  bool Enter(std::chrono::milliseconds deadline, TRefusal* why = nullptr);
  // Gives back a turn taken by Enter.
  void Leave();
  // Refuses from now on and wakes every waiter (which then return Closed).
  void Close();
  // Admits again after Close (a service started again in one process).
  void Reopen();

  const std::string& Name() const { return FName; }
  size_t Holders() const { return FHolders; }
  size_t Waiters() const { return FWaiters; }
  size_t InUse();
  size_t Waiting();
  bool IsClosed();

  // A short English text for a refusal ("... is busy", "... did not come free
  // within N ms", "... is stopping").
  std::string RefusalText(TRefusal why, std::chrono::milliseconds deadline) const;

 private:
  const std::string FName;
  const size_t FHolders;
  const size_t FWaiters;
  TResourceGate* const FParent;
  std::mutex FLock;
  std::condition_variable FCond;
  size_t FInUse = 0;
  size_t FWaiting = 0;
  bool FClosed = false;
};

// A turn held for the scope: released on destruction when it was taken.
class TGatePass {
 public:
  TGatePass(TResourceGate& gate, std::chrono::milliseconds deadline) : FGate(gate) {
    FTaken = gate.Enter(deadline, &FWhy);
  }
  ~TGatePass() {
    if (FTaken) FGate.Leave();
  }
  TGatePass(const TGatePass&) = delete;
  TGatePass& operator=(const TGatePass&) = delete;

  explicit operator bool() const { return FTaken; }
  TResourceGate::TRefusal Why() const { return FWhy; }

 private:
  TResourceGate& FGate;
  TResourceGate::TRefusal FWhy = TResourceGate::TRefusal::None;
  bool FTaken = false;
};

// The handler threads of every HTTP server of this process (see
// THttpServerOptions::HandlerThreads), and how many of them stay for the
// routes that wait on nothing.
constexpr size_t kHandlerThreads = 32;
constexpr size_t kHandlerThreadsKept = 8;

// The process-wide share of the handler pool that may wait on anything
// outside at once: kHandlerThreads - kHandlerThreadsKept, no queue. Gates of
// outside resources name it as their parent.
TResourceGate& OutsideWaits();

}  // namespace vesmer::framework
