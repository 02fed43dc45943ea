#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rest/import/importjobs.h"

namespace vesmer::rest {
namespace {

TEST(ImportJobs, NewJobAndIds) {
  TImportJobStore store;
  auto job = store.CreateJob();
  EXPECT_TRUE(std::regex_match(job->Id, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
      << job->Id;
  EXPECT_EQ(store.GetJobJSON(job->Id),
            "{ \"id\" : \"" + job->Id + "\", \"status\" : \"pending\", \"total\" : 0, \"imported\" : 0, "
            "\"skipped\" : 0, \"errors\" : [] }");
  std::string lower = job->Id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(store.GetJobJSON(lower), "");
  EXPECT_EQ(store.GetJobJSON(job->Id.substr(1, 36)), "");
  std::set<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.insert(store.CreateJob()->Id);
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(ImportJobs, ProgressErrorsAndOutcome) {
  TImportJobStore store;
  auto job = store.CreateJob();
  store.MarkRunning(*job);
  store.SetTotal(*job, 4);
  store.IncImported(*job);
  store.AddRowError(*job, 7, "first \"reason\"\\\n");
  store.AddRowError(*job, 9, "");
  store.AddRowError(*job, 7, "second");
  store.IncImported(*job);
  auto doc = nlohmann::json::parse(store.GetJobJSON(job->Id));
  EXPECT_EQ(doc["status"], "running");
  EXPECT_EQ(doc["total"], 4);
  EXPECT_EQ(doc["imported"], 2);
  EXPECT_EQ(doc["skipped"], 3) << "both reports of row 7 count";
  EXPECT_EQ(doc["errors"].dump(), R"([{"reason":"second","row":7},{"reason":"","row":9}])");
  store.FinishJob(*job, ijsFailed, "");
  doc = nlohmann::json::parse(store.GetJobJSON(job->Id));
  EXPECT_EQ(doc["status"], "failed");
  EXPECT_FALSE(doc.contains("error"));
  store.FinishJob(*job, ijsFailed, "Config \"x\" not found");
  EXPECT_EQ(nlohmann::json::parse(store.GetJobJSON(job->Id))["error"], "Config \"x\" not found");
}

TEST(ImportJobs, FinishedJobsDoNotPileUp) {
  TImportJobStore store(3, std::chrono::hours(1));
  auto running = store.CreateJob();
  store.MarkRunning(*running);
  std::vector<std::shared_ptr<TImportJob>> done;
  for (int i = 0; i < 10; ++i) {
    done.push_back(store.CreateJob());
    store.FinishJob(*done.back(), ijsCompleted, "");
  }
  store.CreateJob();
  EXPECT_LE(store.Count(), 1u + 3u + 1u);
  EXPECT_NE(store.GetJobJSON(running->Id), "") << "a running job is never dropped";
  EXPECT_EQ(store.GetJobJSON(done[0]->Id), "") << "the oldest finished go first";
  EXPECT_NE(store.GetJobJSON(done[9]->Id), "");

  TImportJobStore aging(100, std::chrono::seconds(0));
  auto old = aging.CreateJob();
  aging.FinishJob(*old, ijsCompleted, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  aging.CreateJob();
  EXPECT_EQ(aging.GetJobJSON(old->Id), "");
}

TEST(ImportJobs, ManyThreads) {
  TImportJobStore store;
  auto job = store.CreateJob();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, &job, t] {
      for (int i = 0; i < 500; ++i) {
        store.IncImported(*job);
        store.AddRowError(*job, t * 1000 + i, "r");
        store.GetJobJSON(job->Id);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto doc = nlohmann::json::parse(store.GetJobJSON(job->Id));
  EXPECT_EQ(doc["imported"], 4000);
  EXPECT_EQ(doc["skipped"], 4000);
  EXPECT_EQ(doc["errors"].size(), 4000u);
}

}  // namespace
}  // namespace vesmer::rest
