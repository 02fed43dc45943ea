// The frontier alone, against a scripted sender: a log whose ids writers take
// from a generator, write (held: an open writer), commit or roll back, in
// every order, between any two of the frontier's questions. Whatever the
// order, every committed row is handed out once, in id order, and none is
// handed out while an id below it may still come.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/logfrontier.h"

namespace vesmer::sync {
namespace {

using std::chrono::milliseconds;
using TClock = TLogFrontier::TClock;

// The sending database's log as its writers leave it.
class TScriptedLog : public TLogSource {
 public:
  enum class TState {
    Taken,       // the generator gave the id; its row is not written yet
    Written,     // the row is written, its writer is open
    Committed,
    RolledBack,  // or never written: the id never comes
  };

  size_t LoadLimit = 10000;
  // Called before every question, with its number (from 0): writers may end
  // between any two of them.
  std::function<void(int)> BeforeCall;
  // A question that fails (the connection went): throws.
  std::function<bool(int)> FailCall;
  int Calls = 0;
  int Reads = 0;
  int Counts = 0;
  // The widest range of ids the last questions covered.
  int32_t LastCountFrom = 0, LastCountTo = 0;

  int32_t Take() {
    FIds[++FNext] = TState::Taken;
    return FNext;
  }
  void Write(int32_t id) { FIds.at(id) = TState::Written; }
  void Commit(int32_t id) { FIds.at(id) = TState::Committed; }
  void RollBack(int32_t id) { FIds.at(id) = TState::RolledBack; }
  // Taken and written at once, as one statement of the logging does it.
  int32_t Log() {
    const int32_t id = Take();
    Write(id);
    return id;
  }
  TState State(int32_t id) const { return FIds.at(id); }
  int32_t Top() const { return FNext; }
  std::vector<int32_t> CommittedIds() const {
    std::vector<int32_t> ids;
    for (const auto& [id, state] : FIds)
      if (state == TState::Committed) ids.push_back(id);
    return ids;
  }

  std::vector<TSQLItem> Read(int32_t from, int32_t to, bool& cut) override {
    Question();
    ++Reads;
    std::vector<TSQLItem> rows;
    cut = false;
    for (auto it = FIds.upper_bound(from); it != FIds.end() && it->first <= to && !cut; ++it) {
      if (it->second != TState::Committed) continue;
      rows.emplace_back(it->first, "R" + std::to_string(it->first));
      cut = rows.size() >= LoadLimit;
    }
    return rows;
  }
  int64_t Count(int32_t from, int32_t to) override {
    Question();
    ++Counts;
    LastCountFrom = from;
    LastCountTo = to;
    int64_t rows = 0;
    for (auto it = FIds.upper_bound(from); it != FIds.end() && it->first <= to; ++it) {
      if (it->second == TState::Written) return -1;
      if (it->second == TState::Committed) ++rows;
    }
    return rows;
  }

 private:
  void Question() {
    const int call = Calls++;
    if (BeforeCall) BeforeCall(call);
    if (FailCall && FailCall(call)) throw std::runtime_error("the connection to the sender was lost");
  }

  std::map<int32_t, TState> FIds;
  int32_t FNext = 0;
};

// An executor over the scripted log: asks, applies what it is handed, and
// checks at every row that nothing below it may still come.
class TRun {
 public:
  explicit TRun(TScriptedLog& log, size_t maxRows = 10000, size_t maxBytes = 16u << 20)
      : FLog(log), FMaxRows(maxRows), FMaxBytes(maxBytes), FFrontier(0, maxRows, maxBytes) {}

  TClock::time_point Now() const { return FNow; }
  void Pass(milliseconds time) { FNow += time; }
  void At(int ms) { FNow = TClock::time_point{} + milliseconds(ms); }
  TLogFrontier& Frontier() { return FFrontier; }
  const std::vector<int32_t>& Applied() const { return FApplied; }

  // One look, as an executor takes it after a wake or a second: the rows
  // handed out are applied, and while more can be loaded at once it asks
  // again. `keep` rows of the first hand-out are applied (all when
  // negative: a failing statement or a stop applies fewer, and the executor
  // ends there). False when a question failed.
  bool Step(int keep = -1) {
    for (int round = 0; round < 1000; ++round) {
      std::vector<TSQLItem> rows;
      try {
        rows = FFrontier.Next(FLog, FNow);
      } catch (const std::runtime_error&) {
        return false;
      }
      const size_t n = keep < 0 ? rows.size() : std::min(rows.size(), static_cast<size_t>(keep));
      int32_t last = FFrontier.Position();
      for (size_t i = 0; i < n; ++i) {
        Apply(rows[i]);
        last = rows[i].Id;
      }
      FFrontier.Applied(last);
      if (keep >= 0 || !FFrontier.More()) break;
    }
    return true;
  }
  // The executor ends and a new one starts from the position applied.
  void Restart() { FFrontier = TLogFrontier(FApplied.empty() ? 0 : FApplied.back(), FMaxRows, FMaxBytes); }

  // Every committed row handed out once, in id order.
  void ExpectAll(const std::string& what) const {
    const std::vector<int32_t> committed = FLog.CommittedIds();
    EXPECT_EQ(FApplied, committed) << what;
    if (FApplied != committed) {
      std::vector<int32_t> missing;
      std::set_difference(committed.begin(), committed.end(), FApplied.begin(), FApplied.end(),
                          std::back_inserter(missing));
      std::string text;
      for (int32_t id : missing) text += " " + std::to_string(id);
      ADD_FAILURE() << what << ": not handed out:" << text << "; position " << FFrontier.Position()
                    << ", waiting for " << FFrontier.WaitingFor() << ", kept " << FFrontier.Kept();
    }
  }

 private:
  void Apply(const TSQLItem& row) {
    ASSERT_EQ(row.SQL, "R" + std::to_string(row.Id));
    ASSERT_EQ(FLog.State(row.Id), TScriptedLog::TState::Committed) << "row " << row.Id;
    const int32_t before = FApplied.empty() ? 0 : FApplied.back();
    ASSERT_GT(row.Id, before) << "handed out twice or out of order";
    // Everything below it is applied or can never come.
    for (int32_t id = before + 1; id < row.Id; ++id)
      ASSERT_EQ(FLog.State(id), TScriptedLog::TState::RolledBack)
          << "ID=" << id << " passed over while its writer may still commit, to hand out " << row.Id;
    FApplied.push_back(row.Id);
  }

  TScriptedLog& FLog;
  size_t FMaxRows;
  size_t FMaxBytes;
  TLogFrontier FFrontier;
  TClock::time_point FNow{};
  std::vector<int32_t> FApplied;
};

// The issue's order: a (held), c1, x (held), c2, y (held), c3, the executor
// starting while a, x and y are held; the three end by commit or rollback,
// in every order, before any question of the frontier, close together or
// apart. Each run then goes on until all is settled.
TEST(LogFrontierScripted, SixWritersInEveryOrderOfEndingBetweenAnyTwoQuestions) {
  std::array<int, 3> order = {0, 1, 2};
  int runs = 0;
  do {
    for (int outcomes = 0; outcomes < 8; ++outcomes) {
      for (int spacing = 0; spacing <= 3; ++spacing) {
        for (int first = 0; first <= 8; ++first) {
          TScriptedLog log;
          const int32_t a = log.Log();
          log.Commit(log.Log());
          const int32_t x = log.Log();
          log.Commit(log.Log());
          const int32_t y = log.Log();
          log.Commit(log.Log());
          const std::array<int32_t, 3> held = {a, x, y};
          std::vector<int> endAt;
          for (int k = 0; k < 3; ++k) endAt.push_back(first + k * spacing);
          TRun run(log);
          log.BeforeCall = [&](int call) {
            for (int k = 0; k < 3; ++k) {
              if (endAt[k] != call) continue;
              const int32_t id = held[static_cast<size_t>(order[static_cast<size_t>(k)])];
              if ((outcomes >> order[static_cast<size_t>(k)]) & 1)
                log.Commit(id);
              else
                log.RollBack(id);
              run.Frontier().Wake();  // its event; read at the next look
            }
          };
          const std::string what = "order " + std::to_string(order[0]) + std::to_string(order[1]) +
                                   std::to_string(order[2]) + " outcomes " + std::to_string(outcomes) +
                                   " spacing " + std::to_string(spacing) + " first " + std::to_string(first);
          for (int step = 0; step < 40; ++step) {
            ASSERT_TRUE(run.Step()) << what;
            if (testing::Test::HasFatalFailure()) return;
            run.Pass(milliseconds(300));
          }
          run.ExpectAll(what);
          if (testing::Test::HasFailure()) return;
          ++runs;
        }
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(runs, 6 * 8 * 4 * 9);
}

// A held id costs one small count a look, over the held gap alone, whatever
// is kept past it; once its writer ends, its row goes first, then the kept
// ones, each once.
TEST(LogFrontierScripted, AHeldIdIsAskedAboutAloneAndItsRowGoesFirst) {
  TScriptedLog log;
  const int32_t held = log.Log();
  for (int i = 0; i < 1000; ++i) log.Commit(log.Log());
  TRun run(log, 1000);  // a load's worth kept
  ASSERT_TRUE(run.Step());
  EXPECT_TRUE(run.Applied().empty());
  EXPECT_EQ(run.Frontier().WaitingFor(), held);
  EXPECT_TRUE(run.Frontier().HeldByWriter());
  EXPECT_EQ(run.Frontier().Kept(), 1000u);
  for (int look = 0; look < 5; ++look) {
    run.Pass(milliseconds(1000));
    const int reads = log.Reads;
    const int counts = log.Counts;
    run.Frontier().Wake();  // the pending-work check wakes it too
    ASSERT_TRUE(run.Step());
    EXPECT_EQ(log.Reads, reads) << "nothing read again while held (no room: the kept rows fill a load)";
    EXPECT_EQ(log.Counts, counts + 1) << "one count a look";
    EXPECT_EQ(log.LastCountFrom, 0);
    EXPECT_EQ(log.LastCountTo, held) << "over the held gap alone";
  }
  EXPECT_TRUE(run.Applied().empty());
  log.Commit(held);
  run.Frontier().Wake();
  run.Pass(milliseconds(1000));
  ASSERT_TRUE(run.Step());
  ASSERT_EQ(run.Applied().size(), 1001u);
  run.ExpectAll("held, then committed");
}

// Rolled-back ids among committed ones: passed together, after two counts a
// moment apart, never after one.
TEST(LogFrontierScripted, RolledBackIdsArePassedTogetherOnlyOnASecondCount) {
  TScriptedLog log;
  for (int i = 0; i < 40; ++i) {
    log.RollBack(log.Log());
    log.Commit(log.Log());
  }
  TRun run(log);
  ASSERT_TRUE(run.Step());
  EXPECT_TRUE(run.Applied().empty()) << "one count proves nothing";
  EXPECT_EQ(run.Frontier().WaitingFor(), 1);
  EXPECT_FALSE(run.Frontier().HeldByWriter());
  run.Pass(milliseconds(500));
  ASSERT_TRUE(run.Step());
  EXPECT_TRUE(run.Applied().empty()) << "nor two close together";
  run.Pass(milliseconds(500));
  ASSERT_TRUE(run.Step());
  EXPECT_EQ(run.Applied().size(), 40u);
  EXPECT_EQ(run.Frontier().WaitingFor(), 0);
}

// An id taken and not yet written (the moment inside the writer's
// statement) is not passed on one empty count; written and committed within
// the moment, it goes in its place.
TEST(LogFrontierScripted, AnIdTakenButNotYetWrittenIsNotPassedOnOneLook) {
  TScriptedLog log;
  const int32_t slow = log.Take();
  const int32_t after = log.Log();
  log.Commit(after);
  TRun run(log);
  ASSERT_TRUE(run.Step());
  EXPECT_TRUE(run.Applied().empty());
  run.Pass(milliseconds(400));
  log.Write(slow);
  log.Commit(slow);
  ASSERT_TRUE(run.Step());
  run.Pass(milliseconds(1000));
  ASSERT_TRUE(run.Step());
  run.ExpectAll("a slow writer");
  EXPECT_EQ(run.Applied(), (std::vector<int32_t>{slow, after}));
}

// A held gap wider than a load: its rows come within the load's bounds, the
// kept rows are let go and read again, each once, in order.
TEST(LogFrontierScripted, AHeldGapWiderThanALoadStaysWithinTheBounds) {
  TScriptedLog log;
  log.LoadLimit = 100;
  std::vector<int32_t> gap;
  for (int i = 0; i < 150; ++i) gap.push_back(log.Log());
  for (int i = 0; i < 100; ++i) log.Commit(log.Log());
  TRun run(log, 100);
  ASSERT_TRUE(run.Step());
  EXPECT_LE(run.Frontier().Kept(), 100u);
  for (int32_t id : gap) log.Commit(id);
  for (int look = 0; look < 10; ++look) {
    ASSERT_TRUE(run.Step());
    EXPECT_LE(run.Frontier().Kept(), 100u);
    run.Pass(milliseconds(1000));
  }
  run.ExpectAll("a wide gap");
}

// Writers with holds, rollbacks, slow statements and bulk writes; questions
// that fail; executors that restart or apply only part of what they were
// handed; loads of every size. Thousands of runs, each against the rule.
TEST(LogFrontierScripted, RandomWritersFailuresAndRestarts) {
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    std::mt19937 rnd(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rnd) < p; };
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd); };
    TScriptedLog log;
    log.LoadLimit = static_cast<size_t>(pick(1, 30));
    const size_t maxRows = static_cast<size_t>(pick(1, 40));
    const size_t maxBytes = chance(0.2) ? static_cast<size_t>(pick(1, 12)) : (16u << 20);
    TRun run(log, maxRows, maxBytes);
    struct TWriter {
      std::vector<int32_t> Ids;
      int WriteAt = 0;  // ms: the row written (the moment after the id is taken)
      int EndAt = 0;    // ms
      bool Commit = true;
      bool Written = false;
    };
    std::vector<TWriter> writers;
    int now = 0;
    const int writersEnd = pick(2000, 15000);
    auto advance = [&](int upTo) {
      for (TWriter& w : writers) {
        if (!w.Written && w.WriteAt <= upTo) {
          for (int32_t id : w.Ids) log.Write(id);
          w.Written = true;
        }
        if (w.Written && w.EndAt >= 0 && w.EndAt <= upTo) {
          for (int32_t id : w.Ids) w.Commit ? log.Commit(id) : log.RollBack(id);
          w.EndAt = -1;
          if (w.Commit) run.Frontier().Wake();
        }
      }
    };
    log.FailCall = [&](int) { return chance(0.03); };
    log.BeforeCall = [&](int) {
      // Writers start and end between any two questions too.
      if (chance(0.3) && now < writersEnd) {
        TWriter w;
        const int n = chance(0.1) ? pick(5, 40) : pick(1, 3);
        for (int i = 0; i < n; ++i) w.Ids.push_back(log.Take());
        w.WriteAt = now + (chance(0.3) ? pick(0, 600) : 0);
        w.EndAt = w.WriteAt + (chance(0.2) ? pick(1000, 6000) : pick(0, 800));
        w.Commit = !chance(0.2);
        writers.push_back(std::move(w));
      }
      advance(now);
    };
    for (int step = 0; now < writersEnd + 12000; ++step) {
      advance(now);
      const int keep = chance(0.05) ? pick(0, 3) : -1;
      run.Step(keep);
      if (testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "seed " << seed;
        return;
      }
      if (chance(0.03)) run.Restart();
      if (chance(0.2)) run.Frontier().Wake();
      now += pick(20, 700);
      run.At(now);
    }
    // All ended: looks a second apart settle the rest (a gap at a time
    // when a load holds only a few rows).
    log.FailCall = nullptr;
    log.BeforeCall = nullptr;
    advance(INT32_MAX);
    for (int look = 0; look < 1000 && run.Applied() != log.CommittedIds(); ++look) {
      run.Frontier().Wake();
      run.Step();
      run.Pass(milliseconds(1000));
    }
    run.ExpectAll("seed " + std::to_string(seed));
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vesmer::sync
