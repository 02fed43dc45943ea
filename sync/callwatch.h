#pragma once
// The call watchdog of the replication engine. Every call on a database of
// the replication runs marked (TWatchedAttachment::TCall); a watchdog thread
// looks at the marked calls four times a second, closes the connection of
// one that has gone past its limit (so a call that waits on a dead network
// returns), and shows one that has not answered for a while in its worker's
// registry entry (TWorkerEntry) while the worker itself waits in the call.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "fb/fbdatabase.h"
#include "framework/appcontext.h"
#include "framework/thread.h"

namespace vesmer::sync {

// An attachment whose running call the engine's watchdog may cut short. The
// owning thread alone attaches, uses and closes it; the watchdog only reads
// the start time of the running call and closes its connection.
class TWatchedAttachment {
 public:
  // Why the running call's connection was closed.
  enum class TCut { None, Limit, Stop };

  fb::TFbAttachment& Db() { return FDatabase; }
  // Attached, and its connection not known to be gone.
  bool IsAttached() const { return FAttached.load(std::memory_order_acquire); }
  void Attach(fb::TFbAttachment database);
  // Detaches; failures ignored. With `abort` the connection is closed on
  // the client's side first, so nothing waits on a network that went silent
  // (for an attachment that holds no transaction).
  void Close(bool abort = false) noexcept;
  // Its connection is gone (lost, or closed under a call): nobody is to use
  // it until the owner closes it and attaches anew.
  void MarkGone() { FAttached.store(false, std::memory_order_release); }

  // Marks a database call for the length of a scope.
  class TCall {
   public:
    // A call with `deadline` (a ping) is cut short past it, and the
    // attachment counts as not answering meanwhile.
    explicit TCall(TWatchedAttachment& owner, std::chrono::seconds deadline = std::chrono::seconds(0));
    ~TCall();
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;
    // Whether (and why) this call's connection was closed under it.
    TCut CutShort() const;
    // How long it had gone without an answer or data moving when it was cut.
    std::chrono::seconds CutAfter() const;

   private:
    TWatchedAttachment& FOwner;
    fb::TFbProgress FProgress;  // the answers of the call's thread stamp FMoved
  };

  // Watchdog: the connection of a call that has gone `limit` without an
  // answer or data moving (or has run a second while the engine stops) is
  // closed, so the call fails at once. Returns a line to log, or empty.
  std::string Watch(std::chrono::steady_clock::time_point now, std::chrono::seconds limit, bool stopping,
                    const std::string& what);
  // The running call's connection is closed now, whatever its age (the
  // service stops).
  void Cut();
  // The running call's connection is closed now as by the limit: its server
  // was found not answering elsewhere.
  void CutSilent();
  // Why the last call was cut by the limit (the line logged then); empty
  // when none was since the attachment was made.
  std::string CutText() const;
  // How long the running call has gone without an answer or data moving,
  // when that is `stall` or more (a hung call); else 0.
  std::chrono::seconds Hung(std::chrono::steady_clock::time_point now, std::chrono::seconds stall) const;
  // Attached, and no call running for `stall` or longer (a ping past its own
  // deadline too): a hung call shows long before the statement limit cuts it.
  bool Answering(std::chrono::steady_clock::time_point now, std::chrono::seconds stall) const;

 private:
  fb::TFbAttachment FDatabase;       // the owning thread's alone
  fb::TFbCancelHandle FCancel;       // the watchdog's way in (FLock)
  std::atomic<bool> FAttached{false};
  mutable std::mutex FLock;  // FCancel, FBusy, FBusySince, FDeadline, FCancelled, FCutText
  std::chrono::steady_clock::time_point FBusySince{};
  std::atomic<int64_t> FMoved{0};  // when the running call last got an answer (steady clock ticks)
  std::string FCutText;
  std::chrono::seconds FCutAfter{0};  // the running call's silence when it was cut
  std::chrono::seconds FDeadline{0};  // of the running call; 0: the engine's statement limit
  bool FBusy = false;
  TCut FCancelled = TCut::None;  // of the running call

  // With FLock held: closes the running call's connection, if a call runs
  // and it was not closed already.
  void CutLocked(TCut why);
  // With FLock held: the start of the running call or its last answer.
  std::chrono::steady_clock::time_point SilentSince() const;
};

// What the registry shows while a call on `attachment` hangs ("The <database>
// database has not answered for N s"); empty while none does.
std::string HangText(const TWatchedAttachment& attachment, std::chrono::steady_clock::time_point now,
                     std::chrono::seconds stall, const char* database);

// A worker's entry in the registry: the status its own thread sets, and over
// it, while one of the worker's database calls hangs, a warning that the
// engine's watchdog shows (the thread cannot: it waits in the call).
class TWorkerEntry {
 public:
  TWorkerEntry(framework::TSharedAppContext* context, std::string name)
      : FContext(context), FName(std::move(name)) {}
  // The worker's own status; a hang shown over it ends (the worker runs).
  void Set(framework::TStatus status, const std::string& message);
  // Watchdog: a non-empty text shows as a warning over the worker's status;
  // empty brings the worker's own status back.
  void ShowHang(const std::string& text);
  // No hang is shown any more (the entry is about to go, or stays as it is).
  void Close();

 private:
  framework::TSharedAppContext* FContext;
  const std::string FName;
  std::mutex FLock;  // the fields below, and the entry's writes
  framework::TStatus FStatus = framework::stUnknown;
  std::string FMessage;
  std::string FHang;  // shown now
  bool FClosed = false;
};

// The watchdog thread: runs `watch` four times a second until it is
// terminated.
class TCallWatchdog : public framework::TThread {
 public:
  explicit TCallWatchdog(std::function<void()> watch) : framework::TThread(256 * 1024), FWatch(std::move(watch)) {}

 protected:
  void Execute() override;

 private:
  std::function<void()> FWatch;
};

}  // namespace vesmer::sync
