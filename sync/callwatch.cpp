#include "sync/callwatch.h"

#include "framework/logger.h"

namespace vesmer::sync {

using framework::FormatText;
using framework::stWarning;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// --- TWatchedAttachment ---

void TWatchedAttachment::Attach(fb::TFbAttachment database) {
  std::lock_guard<std::mutex> lock(FLock);
  FDatabase = std::move(database);
  FCancel = FDatabase.CancelHandle();
  FCutText.clear();
  FAttached.store(FDatabase.IsAttached(), std::memory_order_release);
}

std::string TWatchedAttachment::CutText() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCutText;
}

steady_clock::time_point TWatchedAttachment::SilentSince() const {
  const steady_clock::time_point moved{steady_clock::duration(FMoved.load(std::memory_order_relaxed))};
  return std::max(FBusySince, moved);
}

void TWatchedAttachment::Close(bool abort) noexcept {
  if (abort) {
    std::lock_guard<std::mutex> lock(FLock);
    FCancel.Cancel(true);
  }
  if (FDatabase.IsAttached()) {
    // Watched like any call: a detach that waits on a dead network is cut short.
    TCall call(*this);
    try {
      FDatabase.Detach();
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> lock(FLock);
  FCancel = fb::TFbCancelHandle();
  FAttached.store(false, std::memory_order_release);
}

TWatchedAttachment::TCall::TCall(TWatchedAttachment& owner, seconds deadline)
    : FOwner(owner), FProgress(owner.FMoved) {
  std::lock_guard<std::mutex> lock(FOwner.FLock);
  FOwner.FBusy = true;
  FOwner.FBusySince = steady_clock::now();
  FOwner.FDeadline = deadline;
  FOwner.FCancelled = TCut::None;
  FOwner.FCutAfter = seconds(0);
}

TWatchedAttachment::TCut TWatchedAttachment::TCall::CutShort() const {
  std::lock_guard<std::mutex> lock(FOwner.FLock);
  return FOwner.FCancelled;
}

seconds TWatchedAttachment::TCall::CutAfter() const {
  std::lock_guard<std::mutex> lock(FOwner.FLock);
  return FOwner.FCutAfter;
}

seconds TWatchedAttachment::Hung(steady_clock::time_point now, seconds stall) const {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FBusy) return seconds(0);
  if (FDeadline.count() > 0) stall = std::min(stall, FDeadline);
  const auto waited = std::chrono::duration_cast<seconds>(now - SilentSince());
  return waited >= stall && waited.count() > 0 ? waited : seconds(0);
}

bool TWatchedAttachment::Answering(steady_clock::time_point now, seconds stall) const {
  return IsAttached() && Hung(now, stall).count() == 0;
}

TWatchedAttachment::TCall::~TCall() {
  std::lock_guard<std::mutex> lock(FOwner.FLock);
  FOwner.FBusy = false;
}

std::string TWatchedAttachment::Watch(steady_clock::time_point now, seconds limit, bool stopping,
                                      const std::string& what) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FBusy || FCancelled != TCut::None) return {};
  // A ping has its own deadline; while the engine stops, a call gets a second.
  if (FDeadline.count() > 0) limit = std::min(limit, FDeadline);
  // The limit measures silence: no answer and no data moving. A call that
  // moves data goes on however long it takes, except while the engine stops.
  if (stopping) {
    if (now - FBusySince < seconds(1)) return {};
    CutLocked(TCut::Stop);
    return {};
  }
  const steady_clock::time_point silentSince = SilentSince();
  if (now - silentSince < limit) return {};
  CutLocked(TCut::Limit);
  FCutAfter = limit;
  FCutText = FormatText(silentSince > FBusySince ? "A call to the %s moved no data for %d s; its connection was closed"
                                                 : "A call to the %s did not finish within %d s; its connection was closed",
                        what.c_str(), static_cast<int>(limit.count()));
  return FCutText;
}

void TWatchedAttachment::Cut() {
  std::lock_guard<std::mutex> lock(FLock);
  CutLocked(TCut::Stop);
}

void TWatchedAttachment::CutSilent() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FBusy || FCancelled != TCut::None) return;
  FCutAfter = std::chrono::duration_cast<seconds>(steady_clock::now() - SilentSince());
  CutLocked(TCut::Limit);
}

void TWatchedAttachment::CutLocked(TCut why) {
  if (!FBusy || FCancelled != TCut::None) return;
  // The connection is closed on the client's side: a call that waits on a
  // dead network, or on a server that stopped reading, returns at once. (A
  // cancel request would go over that same connection and wait behind it.)
  // Nobody may use the attachment after it.
  FCancelled = why;
  FAttached.store(false, std::memory_order_release);
  FCancel.Cancel(true);
}

// --- TWorkerEntry ---

void TWorkerEntry::Set(framework::TStatus status, const std::string& message) {
  std::lock_guard<std::mutex> lock(FLock);
  FStatus = status;
  if (!message.empty()) FMessage = message;
  FHang.clear();
  if (FContext != nullptr) FContext->SetWorkerStatus(FName, status, message);
}

void TWorkerEntry::ShowHang(const std::string& text) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FClosed || text == FHang) return;
  FHang = text;
  if (FContext == nullptr) return;
  if (!text.empty())
    FContext->SetWorkerStatus(FName, stWarning, text);
  else
    FContext->SetWorkerStatus(FName, FStatus, FMessage);
}

void TWorkerEntry::Close() {
  std::lock_guard<std::mutex> lock(FLock);
  FClosed = true;
}

std::string HangText(const TWatchedAttachment& attachment, steady_clock::time_point now, seconds stall,
                     const char* database) {
  const seconds hung = attachment.Hung(now, stall);
  if (hung.count() == 0) return {};
  return FormatText("The %s database has not answered for %d s", database, static_cast<int>(hung.count()));
}

void TCallWatchdog::Execute() {
  while (!WaitForTerminate(milliseconds(250))) FWatch();
}

}  // namespace vesmer::sync
