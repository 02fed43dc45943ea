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
  FAttached.store(FDatabase.IsAttached(), std::memory_order_release);
}

void TWatchedAttachment::Close() noexcept {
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

TWatchedAttachment::TCall::TCall(TWatchedAttachment& owner, seconds deadline) : FOwner(owner) {
  std::lock_guard<std::mutex> lock(FOwner.FLock);
  FOwner.FBusy = true;
  FOwner.FBusySince = steady_clock::now();
  FOwner.FDeadline = deadline;
  FOwner.FCancelled = TCut::None;
}

TWatchedAttachment::TCut TWatchedAttachment::TCall::CutShort() const {
  std::lock_guard<std::mutex> lock(FOwner.FLock);
  return FOwner.FCancelled;
}

seconds TWatchedAttachment::Hung(steady_clock::time_point now, seconds stall) const {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FBusy) return seconds(0);
  if (FDeadline.count() > 0) stall = std::min(stall, FDeadline);
  const auto waited = std::chrono::duration_cast<seconds>(now - FBusySince);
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
  auto allowed = stopping ? std::chrono::duration_cast<steady_clock::duration>(seconds(1))
                          : std::chrono::duration_cast<steady_clock::duration>(limit);
  if (now - FBusySince < allowed) return {};
  CutLocked(stopping ? TCut::Stop : TCut::Limit);
  if (stopping) return {};
  return FormatText("A call to the %s did not finish within %d s; its connection was closed", what.c_str(),
                static_cast<int>(limit.count()));
}

void TWatchedAttachment::Cut() {
  std::lock_guard<std::mutex> lock(FLock);
  CutLocked(TCut::Stop);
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
