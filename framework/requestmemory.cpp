/*
 * Keeps count of bytes against a fixed capacity; it does not allocate the memory it counts. A
 * TMemoryShare calls Take for what it lacks and Give when it is released, so callers need not pair
 * the two themselves. FInUse and FWaiting change under FLock, and Give wakes the callers waiting
 * in Take to test again.
 */
#include "framework/requestmemory.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/sysinfo.h"

namespace vesmer::framework {

TMemoryBudget::TMemoryBudget(size_t capacity) : FCapacity(capacity) {}

size_t TMemoryBudget::InUse() {
  std::lock_guard<std::mutex> lock(FLock);
  return FInUse;
}

bool TMemoryBudget::Take(size_t bytes, std::chrono::milliseconds wait) {
  if (bytes == 0) return true;
  if (bytes > FCapacity) return false;
  std::unique_lock<std::mutex> lock(FLock);
  // FInUse stays within FCapacity, so this subtraction cannot wrap, while FInUse + bytes could.
  // With capacity 100 and 70 in use, 30 fits and 31 does not.
  auto fits = [&] { return bytes <= FCapacity - FInUse; };
  if (!fits()) {
    if (wait.count() <= 0 || FWaiting >= kWaiters) return false;
    ++FWaiting;
    const bool came = FCond.wait_for(lock, wait, fits);
    --FWaiting;
    if (!came) return false;
  }
  FInUse += bytes;
  return true;
}

void TMemoryBudget::Give(size_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FInUse -= std::min(bytes, FInUse);
  }
  // Waiters ask for different amounts: waking just one might pick a request that still does not
  // fit while another would.
  FCond.notify_all();
}

size_t RequestMemorySize() {
  constexpr size_t kMiB = 1024 * 1024;
  if (const char* text = std::getenv(kRequestMemoryVariable); text != nullptr && *text != 0) {
    const std::string value(text);
    if (value.find_first_not_of("0123456789") == std::string::npos && value.size() <= 9) {
      const size_t mib = std::stoul(value);
      if (mib > 0) return mib * kMiB;
    }
  }
  constexpr size_t kMost = 1024 * kMiB;
  // For example, 2 GiB usable gives 512 MiB, 100 MiB is raised to 64 MiB, and 8 GiB is cut to 1
  // GiB.
  const size_t usable = platform::UsableMemory();
  // Without a figure from the system the largest size is taken, as before
  // bodies had a budget at all.
  return usable == 0 ? kMost : std::clamp<size_t>(usable / 4, 64 * kMiB, kMost);
}

TMemoryBudget& RequestMemory() {
  // Never freed: handlers a stop left running may still give theirs back.
  static TMemoryBudget* budget = new TMemoryBudget(RequestMemorySize());
  return *budget;
}

TMemoryShare::TMemoryShare(TMemoryShare&& other) noexcept
    : FBudget(std::exchange(other.FBudget, nullptr)), FSize(std::exchange(other.FSize, 0)) {}

TMemoryShare& TMemoryShare::operator=(TMemoryShare&& other) noexcept {
  if (this != &other) {
    // Gives the present bytes back to their own budget before FBudget is replaced; otherwise they
    // would stay counted as in use.
    Release();
    FBudget = std::exchange(other.FBudget, nullptr);
    FSize = std::exchange(other.FSize, 0);
  }
  return *this;
}

bool TMemoryShare::GrowTo(size_t bytes, std::chrono::milliseconds wait) {
  if (bytes <= FSize) return true;
  TMemoryBudget& budget = Budget();
  if (!budget.Take(bytes - FSize, wait)) return false;
  FBudget = &budget;
  FSize = bytes;
  return true;
}

TMemoryShare TMemoryShare::Split(size_t bytes) {
  TMemoryShare part(Budget());
  // The budget's count stays as it is, since bytes only change holder: splitting 4 from 10 leaves
  // 6, and asking for 15 moves all 10.
  part.FSize = std::min(bytes, FSize);
  FSize -= part.FSize;
  return part;
}

void TMemoryShare::Release() {
  if (FSize > 0 && FBudget != nullptr) FBudget->Give(FSize);
  FSize = 0;
}

std::string MemoryBusyText(const TMemoryBudget& budget) {
  return "Requests in progress hold the " + std::to_string(budget.Capacity() / (1024 * 1024)) +
         " MiB set aside for request bodies";
}

}  // namespace vesmer::framework
