// The scales against a pseudo terminal: the test plays the scale on the
// master side, answering each request the worker sends to the slave side.
#include <pty.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/resourcegate.h"
#include "hardware/devices/devicescales.h"
#include "hardware/veshardcontext.h"
#include "tests/hardware/devicetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"
#include "tests/support/testlog.h"

namespace vesmer::hardware {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Nothing reads the pointer. The tests below search the log through test::TestLogText(), so they
// look for whole lines carrying their own device names.
[[maybe_unused]] auto* gLog = test::UseTestLog("scales.log");

using test::Entry;
using test::TPty;

// The length is given because the text begins with zero bytes: built from the pointer alone, the
// string would end at the first of them and be empty.
const std::string VTA16Request("\x00\x00\x03", 3);
const std::string DigiDSRequest("\x05", 1);

// Appending char by char keeps zero bytes inside the string, and the cast lets values above 127 be
// written as plain numbers: 255 becomes the byte FF.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

TDeviceConfig Scales(const std::string& name, const std::vector<std::pair<std::string, std::string>>& properties) {
  return test::DeviceConfig(name, "scales", "", properties);
}

// A piece of an answer, sent after a pause.
struct TPiece {
  // The pause comes before the piece it belongs to, the first piece included, so a pause on the
  // first piece delays the whole answer.
  std::string Bytes;
  std::chrono::milliseconds PauseBefore{0};
};
using TAnswer = std::vector<TPiece>;

// One request as the scale saw it.
struct TExchange {
  std::string Request;
  Clock::time_point Arrived;
  Clock::time_point Answered;  // the last piece sent
};

// Plays the scale on the master side of a pty: takes requests of a fixed size
// and answers each with what `answer` gives for its number (0 for the first);
// an empty answer is silence.
class TScaleDouble {
 public:
  using TAnswerFor = std::function<TAnswer(size_t index)>;

  // The pty is held by reference and the thread starts reading it at once, so the pty has to be
  // declared before the double and outlive it.
  TScaleDouble(TPty& pty, size_t requestSize, TAnswerFor answer)
      : FPty(pty), FRequestSize(requestSize), FAnswer(std::move(answer)), FThread([this](std::stop_token stop) {
          Run(stop);
        }) {}
  ~TScaleDouble() { Stop(); }

  // The stop is looked at only between requests, so this may wait out a 20 ms receive or the
  // pauses of an answer under way. After the join nothing reads the pty and the records no longer
  // change. A second call finds nothing to join, which lets the destructor follow an explicit
  // Stop.
  void Stop() {
    FThread.request_stop();
    if (FThread.joinable()) FThread.join();
  }
  // A copy taken under the lock, so a test may look through it while the thread is still adding
  // exchanges.
  std::vector<TExchange> Exchanges() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FExchanges;
  }
  size_t Count() const { return Exchanges().size(); }
  // Requests that came while an answer was still being sent.
  int Overlaps() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FOverlaps;
  }
  // Bytes that came without making up a whole request.
  std::string Partial() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FPartial;
  }

 private:
  void Run(const std::stop_token& stop) {
    std::string request;
    while (!stop.stop_requested()) {
      // Asks only for the bytes still missing, so two requests sent back to back are not merged.
      // The request may already be complete here, when its bytes were collected during the
      // previous answer. The short wait keeps the loop responsive to a stop.
      if (request.size() < FRequestSize) request += FPty.Receive(FRequestSize - request.size(), 20ms);
      {
        std::lock_guard<std::mutex> lock(FLock);
        // Published on each turn, so bytes of an unfinished request show up in Partial() even if
        // the rest never comes.
        FPartial = request;
      }
      if (request.size() < FRequestSize) continue;
      // Answered starts as the zero time point and stays so until the whole answer is out; a test
      // can wait for it to change.
      TExchange exchange{request, Clock::now(), {}};
      size_t index;
      {
        std::lock_guard<std::mutex> lock(FLock);
        // The index is taken before the push, so the first exchange gets 0. Clearing FPartial
        // under the same lock means no reader sees a request both recorded and still partial.
        index = FExchanges.size();
        FExchanges.push_back(exchange);
        FPartial.clear();
      }
      // Emptied before the answer starts, because bytes that arrive between the pieces are
      // gathered here as the beginning of the next request.
      request.clear();
      bool first = true;
      for (const auto& piece : FAnswer(index)) {
        // Slept without the lock, so Count() and Exchanges() do not hang for the length of a
        // pause.
        std::this_thread::sleep_for(piece.PauseBefore);
        // The look for early bytes is made just before the second and later pieces. An answer in
        // one piece therefore cannot count an overlap, and a test of overlaps has to split its
        // answers.
        if (!first) {
          // A request in the middle of an answer: two exchanges at once.
          std::string early = FPty.Receive(FRequestSize - request.size(), 0ms);
          if (!early.empty()) {
            std::lock_guard<std::mutex> lock(FLock);
            ++FOverlaps;
          }
          // Early bytes are counted but not dropped: they still make up the next request, so the
          // exchange count stays right even when an overlap happens.
          request += early;
        }
        first = false;
        FPty.Send(piece.Bytes);
      }
      {
        std::lock_guard<std::mutex> lock(FLock);
        // Reached for a silent answer too, where it follows the arrival at once. The entry is
        // found by index, since only this thread adds to the vector.
        FExchanges[index].Answered = Clock::now();
      }
    }
  }

  TPty& FPty;
  const size_t FRequestSize;
  const TAnswerFor FAnswer;
  mutable std::mutex FLock;
  std::vector<TExchange> FExchanges;
  std::string FPartial;
  int FOverlaps = 0;
  std::jthread FThread;  // last: starts when the rest is ready
};

// The bytes are captured by copy, because the returned function is called long after the argument,
// often a temporary, is gone.
TScaleDouble::TAnswerFor Always(const std::string& bytes) {
  return [bytes](size_t) { return TAnswer{{bytes}}; };
}
TScaleDouble::TAnswerFor Silent() {
  return [](size_t) { return TAnswer{}; };
}

// Start() returns before the port is open, as the worker opens it on its own thread. Tests wait
// here first, so that a "timeout" later comes from the exchange and not from a closed port.
bool WaitConnected(const TScalesWorkerThread& s) {
  return test::WaitUntil([&] { return s.Connected(); }, 5s);
}

// A text shorter than the prefix compares as different, so it needs no check of its own.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The six bytes are taken from last to first and each is written as an unpadded decimal number. So
// 5, 2, 1, 0, 0, 0 gives "000125", a byte 0A adds two characters and makes the result seven long,
// and 255, 12, 0, 0, 0, 100 gives "100", "000", "12", "255" joined. Any length tried other than
// six gives "timeout".
TEST(ScalesAnswers, VTA16) {
  const struct {
    std::string Answer;
    std::string Weight;
  } cases[] = {
      {Bytes({5, 2, 1, 0, 0, 0}), "000125"},
      {Bytes({0x0A, 0, 0, 0, 0, 0}), "0000010"},
      {Bytes({0, 0, 0, 0, 0x0A, 0}), "0100000"},
      {Bytes({0, 0, 0, 0, 0, 0}), "000000"},
      {Bytes({9, 8, 7, 6, 5, 4}), "456789"},
      {Bytes({255, 12, 0, 0, 0, 100}), "10000012255"},
      {Bytes({5, 2, 1, 0, 0}), "timeout"},
      {Bytes({5, 2, 1, 0, 0, 0, 0}), "timeout"},
      {"", "timeout"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVTA16Answer(c.Answer), c.Weight) << c.Weight;
}

// An answer needs eleven bytes: a three-byte header and eight bytes of weight, of which only the
// digits are kept. " 12.345 " gives "12345" and "-0.500kg" gives "0500", with the leading zero
// left in. A good header without digits gives an empty weight, which is a different result from
// "timeout".
TEST(ScalesAnswers, DigiDS) {
  const struct {
    const char* Name;
    std::string Answer;
    std::string Weight;
  } cases[] = {
      {"@B header", "@B\r 12.345 ", "12345"},
      {"BB header", "BB\r 12.345 ", "12345"},
      {"sign and unit go", "BB\r-0.500kg", "0500"},
      {"blanks and control bytes trimmed", "@B\r\t 7.1\x01  ", "71"},
      {"bytes after the eleventh ignored", "@B\r 12.345 99", "12345"},
      {"no digits: empty weight", "@B\r   -.   ", ""},
      {"all blank: empty weight", "@B\r        ", ""},
      {"another header", "@A\r 12.345 ", "timeout"},
      {"header without CR", "@B\n 12.345 ", "timeout"},
      {"lower-case header", "bb\r 12.345 ", "timeout"},
      {"header late", " @B\r12.345 ", "timeout"},
      {"ten bytes", "@B\r 12.345", "timeout"},
      {"header only", "@B\r", "timeout"},
      {"nothing", "", "timeout"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDigiDSAnswer(c.Answer), c.Weight) << c.Name;
}

TEST(Scales, OneWeighingPerModel) {
  const struct {
    const char* Name;
    const char* Model;
    std::string Request;
    TAnswer Answer;
    std::string Weight;
    // A lower bound only, set 10 ms under the nominal time: 140 ms for a pause of 150 ms, 490 ms
    // for the 500 ms an exchange waits for its answer. Zero means the time is not checked.
    std::chrono::milliseconds AtLeast;  // how long the exchange waited at least
  } cases[] = {
      {"VTA16", "VTA16", VTA16Request, {{Bytes({5, 2, 1, 0, 0, 0})}}, "000125", 0ms},
      {"VTA16 lower case", "vta16", VTA16Request, {{Bytes({5, 2, 1, 0, 0, 0})}}, "000125", 0ms},
      {"VTA16 byte 0A", "VTA16", VTA16Request, {{Bytes({0x0A, 1, 0, 0, 0, 0})}}, "0000110", 0ms},
      {"VTA16 in two pieces", "VTA16", VTA16Request, {{Bytes({5, 2, 1})}, {Bytes({0, 0, 0}), 150ms}}, "000125",
       140ms},
      {"VTA16 five bytes only", "VTA16", VTA16Request, {{Bytes({5, 2, 1, 0, 0})}}, "timeout", 490ms},
      {"VTA16 silent", "VTA16", VTA16Request, {}, "timeout", 490ms},
      {"VTA16 sixth byte too late", "VTA16", VTA16Request, {{Bytes({5, 2, 1, 0, 0})}, {Bytes({0}), 800ms}},
       "timeout", 490ms},
      {"DigiDS", "DigiDS", DigiDSRequest, {{"@B\r 12.345 "}}, "12345", 0ms},
      {"DigiDS BB", "DigiDS", DigiDSRequest, {{"BB\r  0.750 "}}, "0750", 0ms},
      {"DigiDS lower case", "digids", DigiDSRequest, {{"@B\r 12.345 "}}, "12345", 0ms},
      {"DigiDS in two pieces", "DigiDS", DigiDSRequest, {{"@B\r 12"}, {".345 ", 150ms}}, "12345", 140ms},
      {"DigiDS other header", "DigiDS", DigiDSRequest, {{"@A\r 12.345 "}}, "timeout", 0ms},
      {"DigiDS without digits", "DigiDS", DigiDSRequest, {{"@B\r  -.kg  "}}, "", 0ms},
      {"DigiDS ten bytes", "DigiDS", DigiDSRequest, {{"@B\r 12.345"}}, "timeout", 490ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The order of these objects matters: they go in reverse, so the worker ends first, then the
    // double that reads the pty, then the pty, and last the context the worker refers to.
    TVeshardAppContext ctx;
    TPty pty;
    TScaleDouble scale(pty, c.Request.size(), [&](size_t) { return c.Answer; });
    TScalesWorkerThread s(Scales("scale", {{"device", pty.SlaveName()}, {"model", c.Model}}), &ctx);
    s.Start();
    ASSERT_TRUE(WaitConnected(s));
    const auto start = Clock::now();
    // ReadWeight makes a single exchange without retrying, which is why exactly one request is
    // expected below even for the cases that end in "timeout".
    EXPECT_EQ(s.ReadWeight(), c.Weight);
    EXPECT_GE(Clock::now() - start, c.AtLeast);
    // Joins the double's thread, so the exchanges and the partial bytes read below belong to the
    // same final state.
    scale.Stop();
    const auto exchanges = scale.Exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].Request, c.Request);
    EXPECT_EQ(scale.Partial(), "") << "nothing else sent";
    EXPECT_EQ(Entry(ctx, "scale").Status, framework::stOK) << "weighings change no status";
    EXPECT_EQ(Entry(ctx, "scale").TotalEvents, 0) << "and count no events";
  }
}

TEST(Scales, WhatCameBeforeTheRequestIsDiscarded) {
  TVeshardAppContext ctx;
  TPty pty;
  // The first answer is one byte short; its sixth byte comes after the
  // exchange has given up.
  TScaleDouble scale(pty, 3, [](size_t index) {
    // 700 ms is past the 500 ms an exchange waits, so the sixth byte cannot complete the first
    // answer and is left lying in the line.
    if (index == 0) return TAnswer{{Bytes({9, 9, 9, 9, 9})}, {Bytes({9}), 700ms}};
    return TAnswer{{Bytes({5, 2, 1, 0, 0, 0})}};
  });
  TScalesWorkerThread s(Scales("stale", {{"device", pty.SlaveName()}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitConnected(s));
  EXPECT_EQ(s.ReadWeight(), "timeout");
  // Answered is set only after the late byte has been sent; without this wait the second request
  // could go out before there is anything stale to discard.
  ASSERT_TRUE(test::WaitUntil([&] { return scale.Exchanges()[0].Answered != Clock::time_point{}; }, 5s));
  std::this_thread::sleep_for(100ms);  // the late byte crosses the pty
  // Were the late 9 kept, the six bytes read would be 9, 5, 2, 1, 0, 0 and the weight "001259".
  EXPECT_EQ(s.ReadWeight(), "000125") << "not shifted by the late byte";
}

TEST(Scales, AnUnknownModelSendsNothing) {
  TVeshardAppContext ctx;
  TPty pty;
  // A request size of one makes the double count any single byte as a request, so nothing the
  // worker might send goes unnoticed.
  TScaleDouble scale(pty, 1, Always("@B\r 12.345 "));
  TScalesWorkerThread s(Scales("other", {{"device", pty.SlaveName()}, {"model", "Mettler"}}), &ctx);
  s.Start();
  // The port is opened even for a model that is not known; it is the weighing that fails.
  ASSERT_TRUE(WaitConnected(s));
  EXPECT_EQ(s.ReadWeight(), "timeout");
  EXPECT_EQ(s.ReadWeight(), "timeout");
  // Gives a byte sent by mistake the time to reach the double before the count is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(scale.Count(), 0u);
  EXPECT_EQ(scale.Partial(), "");
}

TEST(Scales, NoTimeLimitMeansNoWeighing) {
  for (const char* limit : {"0", "-1", "-5000"}) {
    SCOPED_TRACE(limit);
    TVeshardAppContext ctx;
    TPty pty;
    TScaleDouble scale(pty, 3, Always(Bytes({5, 2, 1, 0, 0, 0})));
    TScalesWorkerThread s(Scales("nolimit", {{"device", pty.SlaveName()}, {"timeout", limit}}), &ctx);
    s.Start();
    ASSERT_TRUE(WaitConnected(s));
    // GetWeight checks the limit before its first exchange, so with zero or less no request goes
    // out at all.
    EXPECT_EQ(s.GetWeight(), "timeout");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(scale.Count(), 0u);
    EXPECT_EQ(scale.Partial(), "");
    // ReadWeight does not look at the limit. Its success shows that the silence above came from
    // the limit and not from a dead line.
    EXPECT_EQ(s.ReadWeight(), "000125") << "the scale itself answers";
  }
}

TEST(Scales, RetriesWithGrowingPausesUntilWholeSecondsPass) {
  // The time is counted in whole seconds: a limit gives up only at the first
  // check after the whole seconds that reach it.
  const struct {
    const char* Limit;
    // The limit is in milliseconds but the elapsed time moves in steps of 1000: for 2500, two
    // seconds count as 2000 and are not enough, so it takes three. For 1001, one second is 1000,
    // still short, so it takes two.
    std::chrono::seconds AtLeast;
  } cases[] = {{"2500", 3s}, {"2100", 3s}, {"1001", 2s}};
  // The order of members matters when a check fails early: the future goes before the worker, and
  // its destructor waits for the running weighing, so the call does not outlive the worker, the
  // double or the pty.
  struct TRun {
    TPty Pty;
    std::unique_ptr<TScaleDouble> Scale;
    std::unique_ptr<TScalesWorkerThread> Worker;
    std::future<std::string> Weighing;
    // Written by the weighing's thread and read only after get() has returned, which orders the
    // two without a lock.
    Clock::duration Elapsed{};
  };
  TVeshardAppContext ctx;
  std::vector<std::unique_ptr<TRun>> runs;
  // The silent scales are weighed side by side.
  for (const auto& c : cases) {
    auto run = std::make_unique<TRun>();
    run->Scale = std::make_unique<TScaleDouble>(run->Pty, 3, Silent());
    // The limit is made part of the name because the workers share one context, where each needs
    // an entry of its own.
    run->Worker = std::make_unique<TScalesWorkerThread>(
        Scales(std::string("silent") + c.Limit, {{"device", run->Pty.SlaveName()}, {"timeout", c.Limit}}), &ctx);
    run->Worker->Start();
    ASSERT_TRUE(WaitConnected(*run->Worker));
    runs.push_back(std::move(run));
  }
  // Started only when all ports are open, so no measured time includes an opening. The raw pointer
  // is captured by value, as the loop variable changes with each turn.
  for (auto& run : runs)
    run->Weighing = std::async(std::launch::async, [r = run.get()] {
      const auto start = Clock::now();
      std::string weight = r->Worker->GetWeight();
      r->Elapsed = Clock::now() - start;
      return weight;
    });
  // Each attempt waits 500 ms for its answer, then pauses 100, 300, 500, ... ms.
  const std::chrono::milliseconds pauses[] = {100ms, 300ms, 500ms, 700ms, 900ms};
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].Limit);
    EXPECT_EQ(runs[i]->Weighing.get(), "timeout");
    EXPECT_GE(runs[i]->Elapsed, cases[i].AtLeast);
    runs[i]->Scale->Stop();
    const auto exchanges = runs[i]->Scale->Exchanges();
    ASSERT_GE(exchanges.size(), 2u);
    // Also keeps the index below in range: with at most five exchanges, pauses[k - 1] goes no
    // further than the fourth entry.
    ASSERT_LE(exchanges.size(), 5u);
    for (size_t k = 1; k < exchanges.size(); ++k) {
      SCOPED_TRACE(k);
      // The 30 ms of slack are for the arrival times, which the double's thread takes: a request
      // noticed late makes the gap to the next one look shorter.
      EXPECT_GE(exchanges[k].Arrived - exchanges[k - 1].Arrived, 500ms + pauses[k - 1] - 30ms);
    }
  }
}

TEST(Scales, AWeightAfterSilentAttempts) {
  TVeshardAppContext ctx;
  TPty pty;
  TScaleDouble scale(pty, 1, [](size_t index) {
    // The third attempt comes after about 1400 ms, well within the default limit of 5000 ms.
    if (index < 2) return TAnswer{};
    return TAnswer{{"@B\r  42.0  "}};
  });
  TScalesWorkerThread s(Scales("late", {{"device", pty.SlaveName()}, {"model", "DigiDS"}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitConnected(s));
  // The field "  42.0  " loses its blanks and its point, which leaves "420".
  EXPECT_EQ(s.GetWeight(), "420");
  EXPECT_EQ(scale.Count(), 3u);
}

TEST(Scales, ConcurrentRequestsTakeTurns) {
  TVeshardAppContext ctx;
  TPty pty;
  // Each answer in two pieces with a pause between, both marked with the
  // exchange's number: exchanges running at the same time would take each
  // other's pieces.
  TScaleDouble scale(pty, 3, [](size_t index) {
    const int n = static_cast<int>(index) + 1;
    // For n = 1 the bytes are 1, 1, 0, 0, 0, 1, read backwards as "100011". Pieces from two
    // different exchanges would mix their numbers and give a weight that is not in the expected
    // list.
    return TAnswer{{Bytes({n, n, 0})}, {Bytes({0, 0, n}), 100ms}};
  });
  TScalesWorkerThread s(Scales("shared", {{"device", pty.SlaveName()}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitConnected(s));
  constexpr int Callers = 4;
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < Callers; ++i) calls.push_back(std::async(std::launch::async, [&] { return s.GetWeight(); }));
  std::vector<std::string> weights;
  for (auto& call : calls) weights.push_back(call.get());
  // Sorted because the order in which the callers get their turn is not fixed; only the set of
  // weights is.
  std::sort(weights.begin(), weights.end());
  EXPECT_EQ(weights, (std::vector<std::string>{"100011", "200022", "300033", "400044"}));
  const auto exchanges = scale.Exchanges();
  ASSERT_EQ(exchanges.size(), size_t{Callers}) << "one exchange each";
  for (const auto& e : exchanges) EXPECT_EQ(e.Request, VTA16Request);
  EXPECT_EQ(scale.Overlaps(), 0) << "each request waited for the answer before it";
}

TEST(Scales, AStopEndsAWeighing) {
  TVeshardAppContext ctx;
  TPty pty;
  TScaleDouble scale(pty, 3, Silent());
  TScalesWorkerThread s(Scales("stopped", {{"device", pty.SlaveName()}, {"timeout", "60000"}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitConnected(s));
  auto weighing = std::async(std::launch::async, [&] { return s.GetWeight(); });
  // Two requests mean the first attempt has already failed and the weighing is in its retry loop
  // when the stop comes.
  ASSERT_TRUE(test::WaitUntil([&] { return scale.Count() >= 2; }, 10s));
  s.Terminate();
  ASSERT_EQ(weighing.wait_for(10s), std::future_status::ready) << "ended well before its 60 s";
  EXPECT_EQ(weighing.get(), "timeout");
  // Terminate only asks for the end. The port is closed and the entry removed by the time the
  // worker has finished, so the checks below need this wait.
  s.WaitFor();
  EXPECT_FALSE(s.Connected()) << "closed at the end";
  EXPECT_EQ(Entry(ctx, "stopped").StatusMessage, "(absent)");
  // Taken after the worker has ended, so any later request would show as a difference.
  const size_t count = scale.Count();
  EXPECT_EQ(s.ReadWeight(), "timeout");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(scale.Count(), count) << "nothing sent after the end";
}

// Requests for a silent scale hold no more than their share: two weigh in
// turns, four wait for a place, the others are refused at once; a stop ends
// the weighings and lets the waiting callers go.
TEST(Scales, AFewCallersWeighAtATimeAndAStopLetsTheWaitingGo) {
  TVeshardAppContext ctx;
  TPty pty;
  TScaleDouble scale(pty, 3, Silent());
  TScalesWorkerThread s(Scales("silent", {{"device", pty.SlaveName()}, {"timeout", "60000"}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitConnected(s));
  auto weigh = [&s] {
    std::string refusal;
    // An empty result means the caller was refused and the reason is in the string. A weighing
    // that was let in but failed returns the text "timeout", so the two outcomes stay apart.
    std::optional<std::string> weight = s.Weigh(refusal);
    return weight ? *weight : "refused: " + refusal;
  };
  const size_t share = TScalesWorkerThread::WeighingHolders + TScalesWorkerThread::WeighingWaiters;
  std::vector<std::future<std::string>> calls;
  for (size_t i = 0; i < share; ++i) calls.push_back(std::async(std::launch::async, weigh));
  // Each caller weighing or waiting holds a share of the handler pool.
  ASSERT_TRUE(test::WaitUntil([&] { return framework::OutsideWaits().InUse() == share; }, 30s));
  EXPECT_EQ(weigh(), "refused: Device silent is busy");
  // A wait of zero only asks for the state: none of the six places was freed by the refusal.
  for (auto& c : calls) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);

  // Called without Terminate, so the release of the callers is tested apart from the end of the
  // worker.
  s.CancelWaits();
  std::map<std::string, size_t> results;
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(10s), std::future_status::ready) << "ended well before its 60 s";
    ++results[c.get()];
  }
  // Callers already weighing end with the usual "timeout", while those waiting for a place are
  // refused with a reason. A result that did not occur reads as zero from the map and fails the
  // comparison.
  EXPECT_EQ(results["timeout"], TScalesWorkerThread::WeighingHolders);
  EXPECT_EQ(results["refused: Device silent is stopping"], TScalesWorkerThread::WeighingWaiters);
  // The cancelling lasts: a new caller is refused as well, although the places are free again.
  EXPECT_EQ(weigh(), "refused: Device silent is stopping");
}

// The scale behind a symbolic link, the way udev names a USB serial adapter.
class TLinkedScale {
 public:
  // FPty is created by its member initializer, which runs before this body, so there is a slave
  // name to link to.
  explicit TLinkedScale(const std::string& link) : FLink(link) { PointTo(FPty->SlaveName()); }
  ~TLinkedScale() { ::unlink(FLink.c_str()); }

  TPty& Pty() { return *FPty; }
  // A new device behind the link; the old one stays as it is.
  void Replace() {
    // The old pty is kept open, because closing its master would hang up the line and the worker
    // could notice that instead of the changed link.
    FOld.push_back(std::move(FPty));
    FPty = std::make_unique<TPty>();
    PointTo(FPty->SlaveName());
  }
  // The link points elsewhere at once (no moment without it).
  void PointTo(const std::string& target) {
    // symlink fails on a name that exists, so the link is made under a second name and then
    // renamed over the first, which replaces it in one step. It works as well when the first link
    // has been removed.
    const std::string temporary = FLink + ".new";
    ::unlink(temporary.c_str());
    ASSERT_EQ(::symlink(target.c_str(), temporary.c_str()), 0);
    ASSERT_EQ(::rename(temporary.c_str(), FLink.c_str()), 0);
  }

 private:
  std::string FLink;
  std::unique_ptr<TPty> FPty = std::make_unique<TPty>();
  std::vector<std::unique_ptr<TPty>> FOld;
};

enum class TGoing { MasterClosed, LinkRemoved, LinkRepointed };

TEST(Scales, ADeviceGoingAwayAndComingBack) {
  const struct {
    const char* Name;
    TGoing How;
  } cases[] = {
      {"the device hangs up", TGoing::MasterClosed},
      {"the link is removed", TGoing::LinkRemoved},
      {"the link leads to another device", TGoing::LinkRepointed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TVeshardAppContext ctx;
    test::TempDir dir;
    const std::string link = dir / "scale0";
    TLinkedScale device(link);
    // This device weighs "000001" and its replacement "000002", so the weight tells which of the
    // two answered.
    auto scale = std::make_unique<TScaleDouble>(device.Pty(), 3, Always(Bytes({1, 0, 0, 0, 0, 0})));
    TScalesWorkerThread s(Scales("moving", {{"device", link}}), &ctx);
    s.Start();
    ASSERT_TRUE(WaitConnected(s));
    EXPECT_EQ(s.GetWeight(), "000001");
    // The double has to stop reading before its master is closed or its device is replaced.
    scale->Stop();

    // Stays empty for the hung-up device, whose message is checked by its beginning only.
    std::string message;
    switch (c.How) {
      case TGoing::MasterClosed:
        device.Pty().CloseMaster();
        EXPECT_EQ(s.ReadWeight(), "timeout");
        ASSERT_TRUE(test::WaitUntil([&] { return !s.Connected(); }, 5s));
        ASSERT_TRUE(test::WaitUntil(
            [&] { return StartsWith(Entry(ctx, "moving").StatusMessage, "Failed to connect: "); }, 5s));
        EXPECT_EQ(Entry(ctx, "moving").Status, framework::stError);
        break;
      case TGoing::LinkRemoved:
        ASSERT_EQ(::unlink(link.c_str()), 0);
        message = "Failed to connect: Cannot open " + link + ": No such file or directory";
        // The removed link is noticed although the old device is still open and has not hung up:
        // the worker watches the path as well as the line.
        ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "moving").StatusMessage == message; }, 5s));
        EXPECT_EQ(Entry(ctx, "moving").Status, framework::stError);
        EXPECT_FALSE(s.Connected());
        EXPECT_FALSE(s.GetInfoJSON()["connected"].get<bool>());
        EXPECT_EQ(s.ReadWeight(), "timeout");
        EXPECT_NE(test::TestLogText().find("Serial device " + link + " for scales moving was disconnected."),
                  std::string::npos);
        break;
      case TGoing::LinkRepointed:
        // Straight to the new device below, without a moment in error.
        message = "Running";
        break;
    }

    device.Replace();
    // Until the switch to the new device, requests may still go to the old one, where the stopped
    // double answers nothing. GetWeight outlasts that by retrying, which a single ReadWeight would
    // not.
    TScaleDouble replacement(device.Pty(), 3, Always(Bytes({2, 0, 0, 0, 0, 0})));
    // The weighing retries until the worker has opened the new device.
    EXPECT_EQ(s.GetWeight(), "000002");
    EXPECT_TRUE(s.Connected());
    EXPECT_EQ(Entry(ctx, "moving").Status, framework::stOK);
    // The message is left as it was (a hung-up device may have been tried
    // again meanwhile, with a text of its own).
    if (c.How == TGoing::MasterClosed)
      EXPECT_TRUE(StartsWith(Entry(ctx, "moving").StatusMessage, "Failed to connect: "))
          << Entry(ctx, "moving").StatusMessage;
    else
      EXPECT_EQ(Entry(ctx, "moving").StatusMessage, message);
  }
}

TEST(Scales, StatusWhileThePortCannotBeUsed) {
  TPty pty;
  test::TempDir dir;
  const struct {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Properties;
    // Compared as a beginning, so a case may leave out the system's own error text, as the one for
    // /dev/null does. Bad line settings are reported without "Failed to connect: ".
    std::string Message;
  } cases[] = {
      {"missing path",
       {{"device", dir / "ttyUSB7"}},
       "Failed to connect: Cannot open " + (dir / "ttyUSB7") + ": No such file or directory"},
      {"not a terminal", {{"device", "/dev/null"}}, "Failed to connect: Cannot set up /dev/null: "},
      {"a rate the line cannot take",
       {{"device", pty.SlaveName()}, {"baudrate", "12345"}},
       "Cannot configure " + pty.SlaveName() + ": unsupported baud rate 12345: Invalid argument"},
      {"three stop bits",
       {{"device", pty.SlaveName()}, {"stopbits", "3"}},
       "Cannot configure " + pty.SlaveName() + ": unsupported stop bits 3: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TVeshardAppContext ctx;
    TScalesWorkerThread s(Scales("broken", c.Properties), &ctx);
    s.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "broken").Status == framework::stError; }, 5s));
    EXPECT_TRUE(StartsWith(Entry(ctx, "broken").StatusMessage, c.Message)) << Entry(ctx, "broken").StatusMessage;
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(s.ReadWeight(), "timeout");
  }
}

TEST(Scales, OpensTheLineWithTheConfiguredSettings) {
  TVeshardAppContext ctx;
  TPty pty;
  TScalesWorkerThread s(
      Scales("line", {{"device", pty.SlaveName()}, {"baudrate", "19200"}, {"stopbits", "2"}, {"softflow", "true"}}),
      &ctx);
  s.Start();
  ASSERT_TRUE(WaitConnected(s));
  // The slave's settings are the line's, whichever descriptor asks.
  const int fd = ::open(pty.SlaveName().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  ::close(fd);
  // B19200 is the system's code for the speed and need not equal the number 19200, so the constant
  // is compared.
  EXPECT_EQ(cfgetospeed(&tio), speed_t(B19200));
  EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
  // Compared with both bits, as a test for non-zero would pass with flow control in one direction
  // only.
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
  EXPECT_NE(test::TestLogText().find("Opened serial device " + pty.SlaveName() + " for scales line"),
            std::string::npos);
  EXPECT_EQ(Entry(ctx, "line").StatusMessage, "Running") << "the first opening keeps the base's message";
}

TEST(Scales, WithoutADevicePathItStaysListedAsFailed) {
  TVeshardAppContext ctx;
  TScalesWorkerThread s(Scales("nodev", {{"device", ""}}), &ctx);
  s.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "nodev").Status == framework::stError; }, 5s));
  EXPECT_EQ(Entry(ctx, "nodev").StatusMessage, "Device path is not configured");
  EXPECT_NE(test::TestLogText().find("[ERROR] Failed to initialize device nodev: Device path is not configured"),
            std::string::npos);
  // Leaves the worker time to drop the entry or change its message, if it were going to.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Entry(ctx, "nodev").StatusMessage, "Device path is not configured") << "still listed";
  EXPECT_FALSE(s.Finished()) << "idle, not ended";
  EXPECT_EQ(s.ReadWeight(), "timeout");
  EXPECT_EQ(s.GetInfoJSON()["device"], "");
}

TEST(Scales, SettingsFromThePropertiesAndTheInfo) {
  TVeshardAppContext ctx;
  // The workers in this test are not started: the settings are read from the properties by the
  // constructor, so no port is opened.
  TScalesWorkerThread d(Scales("defaults", {}), &ctx);
  json info = d.GetInfoJSON();
  std::vector<std::string> keys;
  // ordered_json keeps the order in which keys were added, so this checks the order of the fields
  // as well as their names.
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "subtype", "properties", "connected", "model", "device",
                                            "baudrate", "bits", "parity", "stopbits", "softflow", "hardflow"}));
  EXPECT_EQ(info["name"], "defaults");
  EXPECT_EQ(info["type"], "scales");
  EXPECT_EQ(info["connected"], false);
  EXPECT_EQ(info["model"], "VTA16");
  EXPECT_EQ(info["device"], "/dev/ttyS0");
  EXPECT_EQ(info["baudrate"], 9600);
  EXPECT_EQ(info["bits"], 8);
  EXPECT_EQ(info["parity"], "N");
  EXPECT_EQ(info["stopbits"], 1);
  EXPECT_EQ(info["softflow"], false);
  EXPECT_EQ(info["hardflow"], false);
  EXPECT_EQ(d.Timeout, 5000);

  TScalesWorkerThread c(Scales("custom", {{"device", "/dev/ttyUSB0"}, {"model", "digids"}, {"baudrate", "4800"},
                                          {"bits", "7"}, {"parity", "Even"}, {"stopbits", "2"}, {"softflow", "TRUE"},
                                          {"hardflow", "true"}, {"timeout", "2500"}}),
                        &ctx);
  info = c.GetInfoJSON();
  // The properties keep the configured text, while the fields beside them hold the parsed values:
  // "Even" becomes "E" and "TRUE" becomes true.
  EXPECT_EQ(info["properties"]["timeout"], "2500");
  EXPECT_EQ(info["model"], "digids") << "shown as configured";
  EXPECT_EQ(info["device"], "/dev/ttyUSB0");
  EXPECT_EQ(info["baudrate"], 4800);
  EXPECT_EQ(info["bits"], 7);
  EXPECT_EQ(info["parity"], "E");
  EXPECT_EQ(info["stopbits"], 2);
  EXPECT_EQ(info["softflow"], true);
  EXPECT_EQ(info["hardflow"], true);
  EXPECT_EQ(c.Timeout, 2500);

  const struct {
    const char* Text;
    int32_t Timeout;
  } limits[] = {{"", 5000}, {"abc", 5000}, {"12.5", 5000}, {"3s", 5000}, {"0", 0}, {"-1", -1}, {"10000", 10000}};
  for (const auto& l : limits) {
    TScalesWorkerThread t(Scales("limit", {{"timeout", l.Text}}), &ctx);
    EXPECT_EQ(t.Timeout, l.Timeout) << l.Text;
  }
  TScalesWorkerThread b(Scales("bad", {{"baudrate", "fast"}, {"bits", ""}, {"parity", ""}, {"hardflow", "yes"}}),
                        &ctx);
  // A setting that cannot be read falls back to its own default and does not fail the device. For
  // the flow control "yes" does not count as true.
  EXPECT_EQ(b.BaudRate, 9600);
  EXPECT_EQ(b.DataBits, 8);
  EXPECT_EQ(b.Parity, 'N');
  EXPECT_FALSE(b.HardFlow);
}

}  // namespace
}  // namespace vesmer::hardware
