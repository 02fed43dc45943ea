#pragma once
// Thread base: construct, then Start() (so a base constructor never runs a
// derived override); a terminate flag with an interruptible wait; WaitFor joins.
// An owner terminates and waits for a thread before destroying it.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vesmer::framework {

class TThread {
 public:
  static constexpr size_t kDefaultStack = 4 * 1024 * 1024;

  explicit TThread(size_t stackSize = kDefaultStack);
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the thread body; throws std::runtime_error when no thread can be made.
  void Start();
  // Starts the thread body on a thread that deletes this object when the body
  // has returned (the object must come from new). Nobody may wait for it or
  // touch it after it may have ended; it tells its owner itself, from its
  // destructor. When no thread can be made, throws and the object stays the
  // caller's.
  void StartFreeOnTerminate();
  // Sets the terminate flag and wakes the thread's waits.
  void Terminate();
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Waits until the thread body has returned (no-op when never started).
  void WaitFor();
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }

 protected:
  virtual void Execute() = 0;
  // Sleeps up to the given time or until Terminate or Wake; returns Terminated().
  bool WaitForTerminate(std::chrono::milliseconds timeout);
  // Wakes a WaitForTerminate without setting the terminate flag.
  void Wake();

 private:
  static void* Trampoline(void* self);

  size_t FStackSize;
  pthread_t FHandle{};
  bool FStarted = false;
  bool FFreeOnTerminate = false;
  bool FJoined = false;
  std::mutex FJoinLock;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::mutex FWaitLock;
  std::condition_variable FWaitCond;
  bool FWakeFlag = false;
};

}  // namespace vesmer::framework
