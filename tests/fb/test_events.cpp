// Database events: deliveries counted per name, re-queued after each one,
// cancelled and destroyed safely.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fb/fbdatabase.h"
#include "fb/fbevents.h"
#include "tests/fb/fbfixture.h"

namespace {

using namespace vesmer::fb;
using namespace std::chrono_literals;

class FbEventsDb : public vesmer::test::FbDatabaseTest {
 protected:
  // Posts the events from another attachment and commits (events are sent at commit).
  static void Post(TFbAttachment& db, const std::vector<std::string>& names) {
    // Puts the names into one block, so a single commit sends them together. They are quoted as
    // they stand and must not contain a quote.
    std::string sql = "EXECUTE BLOCK AS BEGIN ";
    for (const auto& n : names) sql += "POST_EVENT '" + n + "'; ";
    sql += "END";
    auto tra = db.StartTransaction();
    db.ExecuteImmediate(tra, sql);
    tra.Commit();
  }
};

// Collects deliveries made on the client library's thread while the test reads them on its own,
// hence the lock. The tests pass it with std::ref, because its mutex makes it impossible to copy
// and they must read the same object.
struct Received {
  std::mutex Lock;
  std::vector<std::pair<std::string, uint32_t>> Calls;
  std::thread::id Thread;
  void operator()(const std::string& name, uint32_t count) {
    std::lock_guard g(Lock);
    Calls.emplace_back(name, count);
    Thread = std::this_thread::get_id();
  }
  size_t Size() {
    std::lock_guard g(Lock);
    return Calls.size();
  }
};

TEST_F(FbEventsDb, CommittedPostReachesTheSubscriberEachTime) {
  auto poster = Connect();
  // Posted before the subscription: the first delivery only sets the start.
  Post(poster, {"replicate"});

  // Declared before the subscription and so destroyed after it: the handler never refers to a dead
  // object.
  Received got;
  TFbEvents events(FDb, {"replicate", "other"}, std::ref(got));
  ASSERT_TRUE(events.IsActive());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events.Count("replicate"), 0u);

  Post(poster, {"replicate"});
  // Each post is waited for before the next; two posts in quick succession could arrive as one
  // delivery with a count of 2, and the list expected below would not match.
  ASSERT_TRUE(events.WaitForCount("replicate", 1, 10s));
  Post(poster, {"replicate"});
  ASSERT_TRUE(events.WaitForCount("replicate", 2, 10s));

  // Not delivered before the commit, and names not subscribed are not counted.
  {
    auto tra = poster.StartTransaction();
    poster.ExecuteImmediate(tra, "EXECUTE BLOCK AS BEGIN POST_EVENT 'other'; POST_EVENT 'unrelated'; END");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events.Count("other"), 0u);
    tra.Commit();
  }
  ASSERT_TRUE(events.WaitForCount("other", 1, 10s));
  EXPECT_EQ(events.Count("replicate"), 2u);
  EXPECT_EQ(events.Count("unrelated"), 0u);

  std::lock_guard g(got.Lock);
  const std::vector<std::pair<std::string, uint32_t>> expected = {{"replicate", 1}, {"replicate", 1}, {"other", 1}};
  EXPECT_EQ(got.Calls, expected);
  EXPECT_NE(got.Thread, std::this_thread::get_id()) << "delivered on the client library's thread";
}

TEST_F(FbEventsDb, NoDeliveryAfterCancelAndSafeDestruction) {
  auto poster = Connect();
  Received got;
  auto events = std::make_unique<TFbEvents>(FDb, std::vector<std::string>{"replicate"}, std::ref(got));
  Post(poster, {"replicate"});
  ASSERT_TRUE(events->WaitForCount("replicate", 1, 10s));

  events->Cancel();
  EXPECT_FALSE(events->IsActive());
  // Taken after Cancel, so a delivery under way until then is included; from here on the number
  // must stand still.
  size_t calls = got.Size();
  Post(poster, {"replicate"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(got.Size(), calls);
  EXPECT_EQ(events->Count("replicate"), 1u);
  events->Cancel();  // again: nothing
  events.reset();

  // The attachment still works after the subscription is gone.
  EXPECT_EQ(Scalar("SELECT 1 FROM RDB$DATABASE"), "1");
}

TEST_F(FbEventsDb, DestroyWhileEventsArrive) {
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::thread poster([&] {
    auto db = Connect();
    while (!stop) {
      Post(db, {"replicate"});
      ++posted;
    }
  });
  for (int i = 0; i < 20; ++i) {
    // Outlives the subscription, so it can be read after the destruction, and a late call would
    // still count into a live variable.
    std::atomic<int> calls{0};
    {
      TFbEvents events(FDb, {"replicate"}, [&](const std::string&, uint32_t) { ++calls; });
      // Lifetimes of 0, 5, 10 and 15 ms in turn let the destruction meet deliveries at different
      // stages.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i % 4)));
    }  // destroyed without an explicit Cancel, deliveries possibly under way
    int after = calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, after) << "handler called after destruction";
  }
  // A last subscription sees the postings that keep coming.
  TFbEvents events(FDb, {"replicate"});
  // The poster stops only after this wait, since the first delivery merely sets the start and a
  // later post has to follow.
  EXPECT_TRUE(events.WaitForCount("replicate", 1, 10s));
  events.Cancel();
  stop = true;
  poster.join();
  EXPECT_GT(posted, 0);
}

TEST_F(FbEventsDb, RejectsBadNames) {
  // No name, an empty name, and one of 256 letters, one more than the single length byte of an
  // event block can express.
  for (const auto& names : {std::vector<std::string>{}, std::vector<std::string>{""},
                            std::vector<std::string>{std::string(256, 'e')}}) {
    EXPECT_THROW(TFbEvents(FDb, names), TFbError);
  }
  TFbAttachment detached;
  EXPECT_THROW(TFbEvents(detached, {"replicate"}), TFbError);
}

}  // namespace
