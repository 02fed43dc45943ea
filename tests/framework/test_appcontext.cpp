/*
 * Exercises the shared registry of worker states and its callbacks, first from one thread and then
 * from several. Workers are registered, updated and removed, and the outcome is read back mostly
 * from the JSON status document. The later tests fix the locking rules: a listener may call back
 * into the context, may remove itself, and has finished by the time another thread's clearing call
 * returns. Counts of notifications show which calls report a change and which do not.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "framework/appcontext.h"

namespace vesmer::framework {
namespace {

// Takes a fresh snapshot on each call, so a value read earlier does not follow later changes. An
// unknown name gives JSON null, which the tests check with is_null.
nlohmann::ordered_json Worker(const TSharedAppContext& ctx, const std::string& name) {
  auto doc = ctx.GetStatusJSON();
  for (const auto& w : doc["workers"]) {
    if (w["workerName"] == name) return w;
  }
  return nullptr;
}

TEST(AppContext, StatusDocumentShapeAndMemberOrder) {
  TSharedAppContext ctx;
  auto empty = ctx.GetStatusJSON();
  EXPECT_EQ(empty["workers"], nlohmann::ordered_json::array());
  ctx.RegisterWorker("db", "127.0.0.1:/data/shop.fdb", "firebird", "3.0", stOK, "Connected");
  auto doc = ctx.GetStatusJSON();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // The ordered JSON type keeps insertion order, so this compares the order in which the members
  // were written. A sorting JSON type would put currentTimestamp first.
  EXPECT_EQ(keys, (std::vector<std::string>{"startupTimestamp", "currentTimestamp", "workers"}));
  EXPECT_EQ(doc["startupTimestamp"].get<std::string>().size(), 19u);
  auto w = doc["workers"][0];
  keys.clear();
  for (auto it = w.begin(); it != w.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"workerName", "status", "statusMessage", "device", "deviceType",
                                            "deviceSubtype", "lastActivity", "totalEvents", "lastEventTimestamp"}));
  EXPECT_EQ(w["status"], "OK");
  EXPECT_EQ(w["statusMessage"], "Connected");
  EXPECT_EQ(w["device"], "127.0.0.1:/data/shop.fdb");
  EXPECT_EQ(w["totalEvents"], 0);
  EXPECT_EQ(w["lastEventTimestamp"], "n/a");
}

TEST(AppContext, RegistryRules) {
  TSharedAppContext ctx;
  // A status report for an unknown name creates a bare entry.
  ctx.SetWorkerStatus("scanner", stWarning, "No port");
  auto w = Worker(ctx, "scanner");
  EXPECT_EQ(w["status"], "Warning");
  EXPECT_EQ(w["device"], "");
  // The bare entry has the same members as a registered one, with an empty device and zero events.
  EXPECT_EQ(w["totalEvents"], 0);
  EXPECT_EQ(w["lastEventTimestamp"], "n/a");
  // An empty message keeps the previous one.
  ctx.SetWorkerStatus("scanner", stError, "");
  EXPECT_EQ(Worker(ctx, "scanner")["statusMessage"], "No port");
  EXPECT_EQ(Worker(ctx, "scanner")["status"], "Error");
  // Events count only for registered names.
  ctx.AddWorkerEvents("nobody", 5);
  EXPECT_TRUE(Worker(ctx, "nobody").is_null());
  ctx.AddWorkerEvents("scanner", 3);
  ctx.AddWorkerEvents("scanner", 2);
  EXPECT_EQ(Worker(ctx, "scanner")["totalEvents"], 5);
  EXPECT_NE(Worker(ctx, "scanner")["lastEventTimestamp"], "n/a");
  // Details: JSON nests, anything else is left out silently.
  ctx.SetWorkerDetails("scanner", R"({"port":"/dev/ttyS0","baud":9600})");
  EXPECT_EQ(Worker(ctx, "scanner")["details"]["baud"], 9600);
  // Registering again resets the events and keeps the details.
  ctx.RegisterWorker("scanner", "/dev/ttyS0", "scanner", "serial", stOK, "");
  w = Worker(ctx, "scanner");
  EXPECT_EQ(w["totalEvents"], 0);
  EXPECT_EQ(w["details"]["port"], "/dev/ttyS0");
  // The registration passed an empty message, and here too the earlier text survives.
  EXPECT_EQ(w["statusMessage"], "No port");
  ctx.SetWorkerDetails("scanner", "not json {");
  // Text that does not parse also removes the details stored before; the old port and baud do not
  // linger.
  EXPECT_FALSE(Worker(ctx, "scanner").contains("details"));
  TWorkerStatus copy;
  EXPECT_TRUE(ctx.TryGetWorkerStatus("scanner", copy));
  EXPECT_EQ(copy.DeviceSubtype, "serial");
  EXPECT_FALSE(ctx.TryGetWorkerStatus("printer", copy));
  ctx.UnregisterWorker("scanner");
  EXPECT_EQ(ctx.GetStatusJSON()["workers"].size(), 0u);
}

TEST(AppContext, NotificationsAfterChangesButNotForEvents) {
  TSharedAppContext ctx;
  int changes = 0;
  ctx.SetOnStatusChange([&](TSharedAppContext* sender) {
    // The listener gets the context itself as its argument, so one function could serve several
    // contexts.
    EXPECT_EQ(sender, &ctx);
    ++changes;
  });
  ctx.RegisterWorker("a", "", "", "", stOK, "");
  ctx.SetWorkerStatus("a", stOK, "x");
  ctx.SetWorkerDetails("a", "{}");
  ctx.AddWorkerEvents("a", 1);
  ctx.UnregisterWorker("a");
  ctx.UnregisterWorker("never-registered");
  // Register, status, details and two unregister calls make 5. AddWorkerEvents adds nothing, while
  // unregistering a name that was never there still notifies.
  EXPECT_EQ(changes, 5);
  std::string scanned;
  ctx.SetOnScan([&](const std::string& device, const std::string& data) { scanned = device + "=" + data; });
  ctx.NotifyScan("COM3", "4820000000001");
  EXPECT_EQ(scanned, "COM3=4820000000001");
  ctx.SetOnScan(nullptr);
  // With the listener cleared this call must do nothing, so the text of the first scan stays in
  // place.
  ctx.NotifyScan("COM3", "x");
  EXPECT_EQ(scanned, "COM3=4820000000001");
}

TEST(AppContext, ListenerMayCallBackIntoTheContext) {
  TSharedAppContext ctx;
  std::vector<size_t> seen;
  ctx.SetOnStatusChange([&](TSharedAppContext* sender) {
    seen.push_back(sender->GetStatusJSON()["workers"].size());  // takes the lock again: no deadlock
    TWorkerStatus w;
    sender->TryGetWorkerStatus("a", w);
    // Clearing from another thread waits for a running listener; from inside the listener that
    // wait could never end, so this call has to return at once.
    if (seen.size() == 2) sender->SetOnStatusChange(nullptr);  // clears itself from inside
  });
  ctx.RegisterWorker("a", "", "", "", stOK, "");
  ctx.RegisterWorker("b", "", "", "", stOK, "");
  ctx.RegisterWorker("c", "", "", "", stOK, "");
  // Each entry is the worker count at the time of the call, so the change is already stored when
  // the listener runs. The third registration finds no listener.
  EXPECT_EQ(seen, (std::vector<size_t>{1, 2}));
}

// A listener often captures objects by reference, so its owner must be able to clear it and then
// destroy them. That works only if clearing blocks until a call in progress on another thread has
// ended.
TEST(AppContext, ClearingWaitsForARunningNotification) {
  TSharedAppContext ctx;
  std::atomic<bool> inside{false};
  std::atomic<bool> listenerDone{false};
  std::atomic<bool> calledAfterClear{false};
  std::atomic<bool> cleared{false};
  ctx.SetOnStatusChange([&](TSharedAppContext*) {
    if (cleared) calledAfterClear = true;
    inside = true;
    // The sleep holds the listener open long enough for the main thread to reach the clearing call
    // while it still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    listenerDone = true;
  });
  auto worker = std::async(std::launch::async, [&] { ctx.SetWorkerStatus("w", stOK, ""); });
  while (!inside) std::this_thread::yield();
  ctx.SetOnStatusChange(nullptr);
  // Set after the clearing call has returned, so a listener run that sees it true began too late.
  cleared = true;
  EXPECT_TRUE(listenerDone) << "clearing returned while the listener still ran";
  worker.get();
  ctx.SetWorkerStatus("w", stOK, "");
  EXPECT_FALSE(calledAfterClear);
}

TEST(AppContext, ManyThreadsReportAtOnce) {
  TSharedAppContext ctx;
  std::atomic<int> notified{0};
  ctx.SetOnStatusChange([&](TSharedAppContext* sender) {
    // Reading the document inside the listener makes the notifying threads compete for the lock as
    // well, which would expose a deadlock.
    sender->GetStatusJSON();
    ++notified;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&ctx, t] {
      std::string name = "w" + std::to_string(t);
      ctx.RegisterWorker(name, "", "", "", stOK, "");
      for (int i = 0; i < 200; ++i) {
        ctx.AddWorkerEvents(name, 1);
        ctx.SetWorkerStatus(name, i % 2 ? stWarning : stOK, "tick");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto doc = ctx.GetStatusJSON();
  ASSERT_EQ(doc["workers"].size(), 8u);
  for (const auto& w : doc["workers"]) EXPECT_EQ(w["totalEvents"], 200);
  // Each of the 8 threads registers once and sets the status 200 times, giving 8 * 201 = 1608
  // notifications. The 1600 event calls are silent, and none may be lost or merged.
  EXPECT_EQ(notified, 8 * 201);
}

}  // namespace
}  // namespace vesmer::framework
