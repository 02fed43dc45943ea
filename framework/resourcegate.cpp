/*
 * Admits a limited number of callers at once and lets some more wait for a place until a deadline.
 * Enter takes the parent's place before its own and hands it back if its own gate then refuses;
 * Leave frees both. The counts and FClosed are guarded by FLock. Each successful Enter needs one
 * Leave, which TGatePass takes care of.
 */
#include "framework/resourcegate.h"

#include <algorithm>
#include <utility>

namespace vesmer::framework {

TResourceGate::TResourceGate(std::string name, size_t holders, size_t waiters, TResourceGate* parent)
    : FName(std::move(name)), FHolders(std::max<size_t>(1, holders)), FWaiters(waiters), FParent(parent) {}

bool TResourceGate::Enter(std::chrono::milliseconds deadline, TRefusal* why) {
  auto refuse = [why](TRefusal r) {
    if (why != nullptr) *why = r;
    return false;
  };
  // The parent's place is kept during the wait below, so queued callers use up the parent's share
  // too.
  if (FParent != nullptr) {
    TRefusal parentWhy = TRefusal::None;
    if (!FParent->Enter(std::chrono::milliseconds(0), &parentWhy))
      return refuse(parentWhy == TRefusal::Closed ? TRefusal::Closed : TRefusal::Busy);
  }
  auto leaveParent = [this] {
    if (FParent != nullptr) FParent->Leave();
  };
  std::unique_lock<std::mutex> lock(FLock);
  if (FClosed) {
    // Unlocking first means the parent's lock is not taken while this gate's lock is held.
    lock.unlock();
    leaveParent();
    return refuse(TRefusal::Closed);
  }
  if (FInUse < FHolders) {
    ++FInUse;
    if (why != nullptr) *why = TRefusal::None;
    return true;
  }
  if (FWaiting >= FWaiters || deadline.count() <= 0) {
    lock.unlock();
    leaveParent();
    return refuse(TRefusal::Busy);
  }
  ++FWaiting;
  bool turn = FCond.wait_for(lock, deadline, [this] { return FClosed || FInUse < FHolders; });
  --FWaiting;
  // The wait also succeeds when the gate closes, so FClosed is tested first: a place that came
  // free meanwhile is still refused.
  if (FClosed || !turn) {
    TRefusal r = FClosed ? TRefusal::Closed : TRefusal::Timeout;
    lock.unlock();
    leaveParent();
    return refuse(r);
  }
  ++FInUse;
  if (why != nullptr) *why = TRefusal::None;
  return true;
}

void TResourceGate::Leave() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FInUse > 0) --FInUse;
  }
  // One place came free and any waiter can use it, so waking one is enough.
  FCond.notify_one();
  if (FParent != nullptr) FParent->Leave();
}

void TResourceGate::Close() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FClosed = true;
  }
  FCond.notify_all();
}

void TResourceGate::Reopen() {
  std::lock_guard<std::mutex> lock(FLock);
  FClosed = false;
}

size_t TResourceGate::InUse() {
  std::lock_guard<std::mutex> lock(FLock);
  return FInUse;
}

size_t TResourceGate::Waiting() {
  std::lock_guard<std::mutex> lock(FLock);
  return FWaiting;
}

bool TResourceGate::IsClosed() {
  std::lock_guard<std::mutex> lock(FLock);
  return FClosed;
}

std::string TResourceGate::RefusalText(TRefusal why, std::chrono::milliseconds deadline) const {
  switch (why) {
    case TRefusal::Busy:
      return FName + " is busy";
    case TRefusal::Timeout:
      return FName + " did not come free within " + std::to_string(deadline.count()) + " ms";
    case TRefusal::Closed:
      return FName + " is stopping";
    case TRefusal::None:
      break;
  }
  return {};
}

TResourceGate& OutsideWaits() {
  // This gives 32 - 8 = 24 places and no queue, so a 25th caller is refused at once.
  static TResourceGate gate("The service", kHandlerThreads - kHandlerThreadsKept, 0);
  return gate;
}

}  // namespace vesmer::framework
