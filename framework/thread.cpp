/*
 * Runs a derived class's Execute on a POSIX thread that can be asked to stop and woken from its
 * sleep. Start hands the object to Trampoline, which catches what Execute throws, marks the end
 * and may delete the object. Terminate sets the flag and calls Wake, which ends a WaitForTerminate
 * early; WaitFor joins the thread, under a lock.
 */
#include "framework/thread.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "framework/logger.h"

namespace vesmer::framework {

TThread::TThread(size_t stackSize) : FStackSize(stackSize) {}

TThread::~TThread() {
  // Last resort: an owner should already have stopped the thread, because by
  // now the derived object is gone.
  Terminate();
  WaitFor();
}

void* TThread::Trampoline(void* self) {
  auto* t = static_cast<TThread*>(self);
  try {
    t->Execute();
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Thread ended by an unhandled error: %s", e.what());
  } catch (...) {
    Logger().Log(llError, "Thread ended by an unhandled error");
  }
  t->FFinished.store(true, std::memory_order_release);
  if (t->FFreeOnTerminate) {
    // Nobody joins a self-freeing thread, so it is detached to let the system reclaim it.
    pthread_detach(pthread_self());
    {
      std::lock_guard<std::mutex> lock(t->FJoinLock);
      t->FJoined = true;  // the destructor must not join its own thread
    }
    delete t;
  }
  return nullptr;
}

void TThread::Start() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, FStackSize);
  // Set before the thread exists: a self-freeing thread may be gone before
  // pthread_create returns.
  FStarted = true;
  const bool freeOnTerminate = FFreeOnTerminate;
  pthread_t handle{};
  int rc = pthread_create(&handle, &attr, &TThread::Trampoline, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    FStarted = false;
    throw std::runtime_error(std::string("Cannot start thread: ") + std::strerror(rc));
  }
  // Skipped for a self-freeing object, whose memory may already be released; testing the local
  // copy avoids reading it.
  if (!freeOnTerminate) FHandle = handle;
}

void TThread::StartFreeOnTerminate() {
  FFreeOnTerminate = true;
  try {
    Start();
  } catch (...) {
    FFreeOnTerminate = false;
    throw;
  }
}

void TThread::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  Wake();
}

void TThread::Wake() {
  {
    std::lock_guard<std::mutex> lock(FWaitLock);
    FWakeFlag = true;
  }
  FWaitCond.notify_all();
}

bool TThread::WaitForTerminate(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(FWaitLock);
  // The condition is tested before sleeping, so an earlier Wake is not lost.
  FWaitCond.wait_for(lock, timeout, [this] { return FWakeFlag || Terminated(); });
  FWakeFlag = false;
  return Terminated();
}

void TThread::WaitFor() {
  std::lock_guard<std::mutex> lock(FJoinLock);
  // A thread may be joined only once, so later calls return here.
  if (!FStarted || FJoined) return;
  pthread_join(FHandle, nullptr);
  FJoined = true;
}

}  // namespace vesmer::framework
