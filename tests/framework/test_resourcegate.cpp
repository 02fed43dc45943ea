/*
 * Exercises a gate that admits a fixed number of holders, queues a fixed number of waiters and
 * refuses further callers with a reason. Calls meant to block run through std::async, and
 * WaitForWaiters confirms they are queued before the test moves on. Every successful Enter is
 * matched by a Leave, called directly or made by a TGatePass going out of scope.
 */
#include "framework/resourcegate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using vesmer::framework::TGatePass;
using vesmer::framework::TResourceGate;
using TRefusal = TResourceGate::TRefusal;

namespace {

// Waits (up to 30 s) until the gate has so many waiters.
bool WaitForWaiters(TResourceGate& gate, size_t n) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (gate.Waiting() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(ResourceGate, HoldersThenWaitersThenBusy) {
  TResourceGate gate("The database", 2, 1);
  TRefusal why;
  ASSERT_TRUE(gate.Enter(0ms, &why));
  ASSERT_TRUE(gate.Enter(0ms, &why));
  EXPECT_EQ(gate.InUse(), 2u);
  // The one waiting place: this one waits for a turn, which comes when a holder leaves.
  auto waiter = std::async(std::launch::async, [&] { return gate.Enter(30s); });
  ASSERT_TRUE(WaitForWaiters(gate, 1));
  // The queue is full: refused at once, whatever the deadline.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.Enter(30s, &why));
  EXPECT_EQ(why, TRefusal::Busy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(gate.RefusalText(why, 30s), "The database is busy");
  gate.Leave();
  EXPECT_TRUE(waiter.get());
  // One Leave took the count from 2 to 1 and the waiter brought it back to 2; get() ensures that
  // has happened.
  EXPECT_EQ(gate.InUse(), 2u);
  gate.Leave();
  gate.Leave();
  EXPECT_EQ(gate.InUse(), 0u);
}

TEST(ResourceGate, WaitEndsAtItsDeadline) {
  TResourceGate gate("The register", 1, 4);
  ASSERT_TRUE(gate.Enter(0ms));
  TRefusal why;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.Enter(200ms, &why));
  // Allows 10 ms of slack below the 200 ms deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_EQ(why, TRefusal::Timeout);
  EXPECT_EQ(gate.RefusalText(why, 200ms), "The register did not come free within 200 ms");
  EXPECT_EQ(gate.Waiting(), 0u);
  gate.Leave();
}

TEST(ResourceGate, CloseWakesEveryWaiterAndRefusesAfter) {
  TResourceGate gate("The database", 1, 8);
  ASSERT_TRUE(gate.Enter(0ms));
  std::vector<std::future<TRefusal>> waiters;
  for (int i = 0; i < 8; ++i)
    waiters.push_back(std::async(std::launch::async, [&] {
      TRefusal why = TRefusal::None;
      gate.Enter(60s, &why);
      return why;
    }));
  ASSERT_TRUE(WaitForWaiters(gate, 8));
  auto start = std::chrono::steady_clock::now();
  gate.Close();
  for (auto& w : waiters) EXPECT_EQ(w.get(), TRefusal::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  TRefusal why;
  EXPECT_FALSE(gate.Enter(0ms, &why));
  EXPECT_EQ(why, TRefusal::Closed);
  // The holder from before Close still gives its place back; without this the only place would
  // stay taken and the Enter after Reopen would fail.
  gate.Leave();
  gate.Reopen();
  EXPECT_TRUE(gate.Enter(0ms));
  gate.Leave();
}

TEST(ResourceGate, ParentShareBoundsEveryChild) {
  TResourceGate share("The service", 3, 0);
  TResourceGate a("Register A", 1, 5, &share);
  TResourceGate b("Register B", 1, 5, &share);
  ASSERT_TRUE(a.Enter(0ms));
  ASSERT_TRUE(b.Enter(0ms));
  // One place of the share is left: a waiter of A takes it while it waits.
  auto waiter = std::async(std::launch::async, [&] { return a.Enter(30s); });
  ASSERT_TRUE(WaitForWaiters(a, 1));
  // Two holders plus A's waiter make 3, so B is refused although its own five waiting places are
  // empty.
  EXPECT_EQ(share.InUse(), 3u);
  TRefusal why;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.Enter(30s, &why));  // the share is full: no wait at all
  EXPECT_EQ(why, TRefusal::Busy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  a.Leave();
  EXPECT_TRUE(waiter.get());
  a.Leave();
  b.Leave();
  EXPECT_EQ(share.InUse(), 0u);
}

TEST(ResourceGate, PassReleasesOnScopeEnd) {
  TResourceGate gate("The scale", 1, 0);
  {
    TGatePass pass(gate, 0ms);
    ASSERT_TRUE(pass);
    // With no waiting places the 100 ms is not used, hence Busy and not Timeout.
    TGatePass second(gate, 100ms);
    EXPECT_FALSE(second);
    EXPECT_EQ(second.Why(), TRefusal::Busy);
  }
  EXPECT_EQ(gate.InUse(), 0u);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // At most 28 of the 32 threads wait behind 4 holders, so the 64 waiting places cannot fill.
  TResourceGate wide("The database", 4, 64);
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        TGatePass pass(wide, 30s);
        if (!pass) continue;
        int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads seen: with now 3 and seen 2, if another thread stores 4, seen
        // becomes 4 and the loop ends.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Counted down before pass is destroyed, so inside never exceeds the real holders.
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(wide.InUse(), 0u);
}
