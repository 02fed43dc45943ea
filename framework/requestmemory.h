#pragma once
// The memory that the HTTP requests of the whole process may hold at once:
// their bodies and what handlers build from them (the JSON values read from
// a body, the files split out of a form). Every request takes its share
// for the body it has received, a step ahead of its bytes, before they are
// read; one that does not fit waits a moment, or is refused, instead of
// taking the process past what the machine has. So the
// memory of requests in flight is bounded by one number, however many
// clients send large bodies at once, and whatever threads answer them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vesmer::framework {

class TMemoryBudget {
 public:
  explicit TMemoryBudget(size_t capacity);
  TMemoryBudget(const TMemoryBudget&) = delete;
  TMemoryBudget& operator=(const TMemoryBudget&) = delete;

  size_t Capacity() const { return FCapacity; }
  size_t InUse();
  // Takes `bytes`: at once while they fit; otherwise, while fewer than
  // kWaiters wait already, waits up to `wait` for others to give some back.
  // False, with nothing taken, when they do not come (always for more than
  // the capacity).
  bool Take(size_t bytes, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  void Give(size_t bytes);

  // Requests that may wait for room at once: each holds a thread of a pool
  // meanwhile, so only a few, and briefly.
  static constexpr size_t kWaiters = 4;

 private:
  const size_t FCapacity;
  std::mutex FLock;
  std::condition_variable FCond;
  size_t FInUse = 0;
  size_t FWaiting = 0;
};

// The process's budget: a quarter of the memory the process may use (the
// machine's, or its control group's), at most 1 GiB; the environment
// variable VESMER_REQUEST_MEMORY_MIB, when set to a whole number of MiB,
// gives another size.
TMemoryBudget& RequestMemory();
inline constexpr const char* kRequestMemoryVariable = "VESMER_REQUEST_MEMORY_MIB";
// The size that the machine and the environment give.
size_t RequestMemorySize();

// The part of a budget one request holds; given back when it goes.
class TMemoryShare {
 public:
  TMemoryShare() = default;
  explicit TMemoryShare(TMemoryBudget& budget) : FBudget(&budget) {}
  ~TMemoryShare() { Release(); }
  TMemoryShare(TMemoryShare&& other) noexcept;
  TMemoryShare& operator=(TMemoryShare&& other) noexcept;
  TMemoryShare(const TMemoryShare&) = delete;
  TMemoryShare& operator=(const TMemoryShare&) = delete;

  // Holds at least `bytes` in all, taking what is missing from the budget
  // (the process's when none was given), waiting up to `wait` for it. False,
  // with the share unchanged, when it does not come.
  bool GrowTo(size_t bytes, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  size_t Size() const { return FSize; }
  // Moves `bytes` of this share (at most what it holds) into a new share,
  // for what goes on holding them after the request (an import's file).
  TMemoryShare Split(size_t bytes);
  TMemoryBudget& Budget() const { return FBudget != nullptr ? *FBudget : RequestMemory(); }
  void Release();

 private:
  TMemoryBudget* FBudget = nullptr;
  size_t FSize = 0;
};

// A request's share could not grow while a handler read its body: answered
// 503 with Retry-After, in the route's own form.
class TMemoryBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why a request found no room in the budget.
std::string MemoryBusyText(const TMemoryBudget& budget);

}  // namespace vesmer::framework
