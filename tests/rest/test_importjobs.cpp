/*
 * Drives TImportJobStore through the life of an import job and checks what a reader of GetJobJSON
 * sees. A job comes from CreateJob, moves on through MarkRunning, SetTotal, IncImported and
 * AddRowError, and ends with FinishJob; the tests change it through the store and read it back by
 * Id. Beyond that sequence they probe the store's bounds: finished jobs dropped by number and age,
 * row errors and reasons held to a limit, calls from several threads, and the cost of one report.
 * No store is shared between tests.
 */
#include <algorithm>
#include <chrono>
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
  // The pattern demands a braced, upper-case GUID of version 4: its third group starts with 4 and
  // its fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(job->Id, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
      << job->Id;
  // Compared as raw text, so spacing and member order count too; comparing parsed documents would
  // miss a change in either.
  EXPECT_EQ(store.GetJobJSON(job->Id),
            "{ \"id\" : \"" + job->Id + "\", \"status\" : \"pending\", \"total\" : 0, \"imported\" : 0, "
            "\"skipped\" : 0, \"errors\" : [] }");
  // An Id matches only as issued: its lower-case form and the form without braces both get the
  // empty string, the answer for an unknown job.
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
  // Row 7 keeps its first place but takes the later reason. nlohmann::json sorts object keys,
  // which puts reason before row here.
  EXPECT_EQ(doc["errors"].dump(), R"([{"reason":"second","row":7},{"reason":"","row":9}])");
  // An empty message leaves the error member out of the document; the second FinishJob below shows
  // that a later message still gets in.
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
  // Holding the pointers keeps done[0]->Id readable after the store has let that job go.
  std::vector<std::shared_ptr<TImportJob>> done;
  for (int i = 0; i < 10; ++i) {
    done.push_back(store.CreateJob());
    store.FinishJob(*done.back(), ijsCompleted, "");
  }
  store.CreateJob();
  // One running job, at most three finished and the pending one just created: 5 at most, of the 12
  // created.
  EXPECT_LE(store.Count(), 1u + 3u + 1u);
  EXPECT_NE(store.GetJobJSON(running->Id), "") << "a running job is never dropped";
  EXPECT_EQ(store.GetJobJSON(done[0]->Id), "") << "the oldest finished go first";
  EXPECT_NE(store.GetJobJSON(done[9]->Id), "");

  TImportJobStore aging(100, std::chrono::seconds(0));
  auto old = aging.CreateJob();
  aging.FinishJob(*old, ijsCompleted, "");
  // With an age limit of zero, the pause makes sure the clock has moved past the finish time
  // before the next CreateJob.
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
        // Row numbers never collide: thread 0 reports 0 to 499, thread 7 reports 7000 to 7499. So
        // 8 * 500 = 4000 distinct rows arrive, and none replaces another.
        store.AddRowError(*job, t * 1000 + i, "r");
        store.GetJobJSON(job->Id);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto doc = nlohmann::ordered_json::parse(store.GetJobJSON(job->Id));
  EXPECT_EQ(doc["imported"], 4000);
  EXPECT_EQ(doc["skipped"], 4000);
  // Which rows are kept depends on how the threads interleave, so only the size and the closing
  // summary are checked. The size is asserted because back() on an empty array is undefined.
  ASSERT_EQ(doc["errors"].size(), kImportMaxRowErrors + 1);
  EXPECT_EQ(doc["errors"].back().dump(), R"({"row":0,"reason":"… and 3000 more row errors"})");
}

TEST(ImportJobs, RowErrorsBeyondTheKeptOnesAreCounted) {
  TImportJobStore store;
  auto job = store.CreateJob();
  EXPECT_EQ(nlohmann::ordered_json::parse(store.GetJobJSON(job->Id))["errors"].dump(), "[]");
  for (int32_t row = 2; row < 2 + 5000; ++row) store.AddRowError(*job, row, "Row " + std::to_string(row));
  store.AddRowError(*job, 5001, "again");       // the row just reported, beyond the kept ones
  store.AddRowError(*job, 2, "first again");    // a kept row
  store.AddRowError(*job, 7000, "one more");
  auto doc = nlohmann::ordered_json::parse(store.GetJobJSON(job->Id));
  EXPECT_EQ(doc["skipped"], 5003) << "every report counts as a skipped row";
  // Rows 2 to 1001 fill the 1000 kept places. Rows 2 up to 5001 make 5000, so 4000 lie beyond; row
  // 7000 adds one, while the repeats of 5001 and 2 add none, giving 4001.
  ASSERT_EQ(doc["errors"].size(), kImportMaxRowErrors + 1);
  EXPECT_EQ(doc["errors"][0].dump(), R"({"row":2,"reason":"first again"})");
  EXPECT_EQ(doc["errors"][999].dump(), R"({"row":1001,"reason":"Row 1001"})");
  EXPECT_EQ(doc["errors"][1000].dump(), R"({"row":0,"reason":"… and 4001 more row errors"})");
  // The members and their types stay those of the schema.
  for (const auto& e : doc["errors"]) {
    ASSERT_EQ(e.size(), 2u);
    EXPECT_TRUE(e["row"].is_number_integer());
    EXPECT_TRUE(e["reason"].is_string());
  }
}

TEST(ImportJobs, LongReasonsAreCutBetweenCharacters) {
  TImportJobStore store;
  auto job = store.CreateJob();
  std::string cyrillic;
  for (int i = 0; i < 1000; ++i) cyrillic += "\xD0\xA6";  // Ц
  // The leading x puts the two-byte letters at odd offsets, so a cut after an even number of bytes
  // would split one and the parse below would throw.
  store.AddRowError(*job, 2, "x" + cyrillic);
  store.AddRowError(*job, 3, std::string(kImportMaxReason, 'y'));
  auto doc = nlohmann::ordered_json::parse(store.GetJobJSON(job->Id));  // strict UTF-8
  const std::string cut = doc["errors"][0]["reason"];
  EXPECT_LE(cut.size(), kImportMaxReason);
  EXPECT_EQ(cut.substr(0, 3), "x\xD0\xA6");
  // The last five bytes are one whole letter (two bytes) and the ellipsis (three), which counts
  // towards the limit.
  EXPECT_EQ(cut.substr(cut.size() - 5), "\xD0\xA6…");
  EXPECT_EQ(doc["errors"][1]["reason"], std::string(kImportMaxReason, 'y')) << "a reason that fits stays whole";
}

// Each row error costs the same whatever came before: ten times the errors
// take about ten times as long (a quadratic store took a hundred times).
TEST(ImportJobs, RowErrorsCostConstantTime) {
  auto seconds = [](int32_t errors) {
    double best = 1e9;
    // The fastest of three runs counts, since other load on the machine can only make a run
    // slower.
    for (int run = 0; run < 3; ++run) {
      TImportJobStore store;
      auto job = store.CreateJob();
      const auto start = std::chrono::steady_clock::now();
      for (int32_t row = 2; row < 2 + errors; ++row) store.AddRowError(*job, row, "No mapped fields found");
      store.GetJobJSON(job->Id);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  };
  const double small = seconds(20'000);
  const double large = seconds(200'000);
  // The bound sits between the ratio of about 10 for linear growth and about 100 for quadratic,
  // leaving room for timing noise.
  EXPECT_LT(large / small, 25) << small << " s and " << large << " s";
}

}  // namespace
}  // namespace vesmer::rest
