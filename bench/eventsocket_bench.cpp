// Scans through the event socket under load: codes written to a serial
// scanner on a pseudo-terminal until the owning client has read every scan
// line, (a) with the owner as the only client and no status changes, and
// (b) with the owner, idle clients that answer pings and a status change
// every 100 ms. Both set-ups live in this process, each with its own context,
// scanner and server; rounds alternate and the best time of each counts.
//
//   eventsocket_bench run [--codes N] [--clients N] [--rounds N] [--log FILE]
//
// The last line is the verdict:
//   PASS: loaded/alone = R (target >= 0.9)   (or MISS: ...)
// with R the loaded rate over the rate alone.

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchargs.h"
#include "framework/logger.h"
#include "hardware/devices/devicescanner.h"
#include "hardware/eventsocket.h"
#include "hardware/veshardcontext.h"
#include "tests/support/lineclient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vesmer::hardware::TEventSocketServer;
using vesmer::hardware::TSerialScannerThread;
using vesmer::hardware::TVeshardAppContext;
using vesmer::test::TLineClient;

// The unrounded ratio is held against this, so 0.896 prints as 0.90 and is still a MISS.
constexpr double kTarget = 0.9;
// Sent once by the first client of each set-up, right after it connects; idle clients never send
// it.
const std::string kClaim = "{\"type\":\"act\"}\r\n";

// Gives a 13-character code: round 1, i 42 becomes "4800100000042". The round is part of the code,
// so a line left over from another round cannot pass for an expected one.
std::string Code(int round, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "48%03d%08d", round % 1000, i);
  return text;
}

// Polls every 10 ms. The probe comes before the deadline check, so it runs at least once even with
// a zero limit, and a condition met during the last sleep still counts.
template <typename TProbe>
bool WaitFor(TProbe probe, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!probe()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A pseudo-terminal whose slave is the scanner's device.
class TPtyPair {
 public:
  TPtyPair() {
    if (::openpty(&FMaster, &FSlave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    // The slave stays open here as well, although the scanner opens the device by this name, so
    // the terminal is never without an open slave.
    Name = ::ttyname(FSlave);
  }
  ~TPtyPair() {
    ::close(FMaster);
    ::close(FSlave);
  }
  // Repeats after partial writes. A write blocks while the terminal's buffer is full, so the
  // scanner sets the pace and Run has to call this from a thread of its own.
  void Write(const std::string& data) const {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(FMaster, data.data() + done, data.size() - done);
      if (n <= 0) throw std::runtime_error("write to the pseudo-terminal failed");
      done += static_cast<size_t>(n);
    }
  }
  std::string Name;

 private:
  int FMaster = -1;
  int FSlave = -1;
};

vesmer::hardware::TDeviceConfig ScannerConfig(const std::string& name, const std::string& path) {
  vesmer::hardware::TDeviceConfig c;
  c.Name = name;
  c.Type = "scaner";
  c.Subtype = "serial";
  c.Section = "device_" + name;
  c.Properties = std::make_shared<const vesmer::hardware::TDeviceProperties>(
      vesmer::hardware::TDeviceProperties{{"device", path}, {"baudrate", "115200"}});
  return c;
}

// One service's worth: context, event socket, serial scanner, the owner and
// the idle clients. One thread reads for every client: it answers pings and
// checks the owner's scan lines against the codes written.
class TSetup {
 public:
  // Order matters: the callbacks are set before the server starts, the scanner opens only once a
  // port is bound, and the reader runs before the first client is added, so early clients get
  // their pings answered while the others still connect. The owner is added first because ReadAll
  // knows it by index 0.
  TSetup(const std::string& name, int idleClients) : FName(name) {
    FServer = std::make_unique<TEventSocketServer>(&FContext, "127.0.0.1", 0, true, 1, "127.0.0.1");
    FContext.SetOnStatusChange([this](vesmer::framework::TSharedAppContext* s) { FServer->HandleStatusChange(s); });
    FContext.SetOnScan([this](const std::string& d, const std::string& c) { FServer->HandleScan(d, c); });
    FServer->Start();
    if (!WaitFor([&] { return FServer->BoundPort() != 0; }, 5s)) throw std::runtime_error("no event socket");
    FScanner = std::make_unique<TSerialScannerThread>(ScannerConfig(name, FPty.Name), &FContext);
    FScanner->Start();
    if (!WaitFor([&] { return FScanner->Connected(); }, 5s)) throw std::runtime_error("scanner did not open");

    FReader = std::thread([this] { ReadAll(); });
    Add(true);
    for (int i = 0; i < idleClients; ++i) Add(false);
    // Timing must not begin while clients are still joining: with 99 idle clients this waits for a
    // count of 100.
    if (!WaitFor([&] { return FServer->ClientCount() == static_cast<size_t>(idleClients) + 1; }, 60s))
      throw std::runtime_error(FName + ": clients did not connect");
  }
  // The reader goes first because it uses the clients. The scanner ends and the callbacks are
  // cleared before the server is destroyed, since both callbacks dereference FServer.
  ~TSetup() {
    FStop = true;
    if (FReader.joinable()) FReader.join();
    FScanner.reset();
    FContext.SetOnStatusChange(nullptr);
    FContext.SetOnScan(nullptr);
    FServer.reset();
  }

  // Seconds from the first byte written to the last scan line read.
  double Run(int round, int codes, bool statusChanges) {
    // The whole input is built before the clock starts, each code ended by a carriage return, so
    // formatting costs no measured time.
    std::string input;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FExpected.clear();
      for (int i = 0; i < codes; ++i) {
        FExpected.push_back(Code(round, i));
        input += FExpected.back() + "\r";
      }
      FGot = 0;
    }
    std::atomic<bool> done{false};
    std::thread ticker;
    if (statusChanges)
      ticker = std::thread([&] {
        for (int tick = 0; !done; ++tick) {
          // The text differs at every tick, so no two successive calls report the same status.
          FContext.SetWorkerStatus("load", vesmer::framework::stOK, "tick " + std::to_string(tick));
          std::this_thread::sleep_for(100ms);
        }
      });
    const auto start = Clock::now();
    std::thread writer([&] { FPty.Write(input); });
    std::string failure;
    {
      std::unique_lock<std::mutex> lock(FLock);
      size_t seen = 0;
      // Each wake-up with progress starts a new 10 s wait, so the limit is on a stall and not on
      // the round: a million codes at 1000 a second take about 1000 s and still pass.
      while (FFailure.empty() && FGot < FExpected.size()) {
        seen = FGot;
        // Ten seconds without progress end the run.
        if (!FProgress.wait_for(lock, 10s, [&] { return !FFailure.empty() || FGot != seen; })) {
          FFailure = "the owner stopped receiving after " + std::to_string(FGot) + " of " + std::to_string(codes);
        }
      }
      failure = FFailure;
    }
    // Taken before the joins, as the ticker may sleep up to 100 ms more before it sees done.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    writer.join();
    if (ticker.joinable()) ticker.join();
    if (!failure.empty()) throw std::runtime_error(FName + ": " + failure);
    // A round in which the server lost a client would have carried less load than claimed, so it
    // is rejected. FClients is read without the lock because only the constructor adds to it.
    if (FServer->ClientCount() != FClients.size())
      throw std::runtime_error(FName + ": " + std::to_string(FServer->ClientCount()) + " clients left of " +
                               std::to_string(FClients.size()));
    return seconds;
  }

 private:
  // Connects and sends the claim before the client enters FClients, so the reader cannot use it at
  // the same time.
  void Add(bool owner) {
    auto c = std::make_unique<TLineClient>(FServer->BoundPort());
    if (owner) c->Send(kClaim);
    std::lock_guard<std::mutex> lock(FLock);
    FClients.push_back(std::move(c));
  }

  // The poll set is rebuilt on each pass. FClients only grows while this runs, so fds[i] and
  // FClients[i] stay the same client although the lock is released during the poll; a client added
  // meanwhile joins on the next pass.
  void ReadAll() {
    while (!FStop) {
      std::vector<pollfd> fds;
      {
        std::lock_guard<std::mutex> lock(FLock);
        for (auto& c : FClients) fds.push_back({c->Socket(), POLLIN, 0});
      }
      // The 50 ms limit bounds how long a stop or a newly added client goes unnoticed.
      if (fds.empty() || ::poll(fds.data(), fds.size(), 50) <= 0) {
        if (fds.empty()) std::this_thread::sleep_for(10ms);
        continue;
      }
      std::lock_guard<std::mutex> lock(FLock);
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        TLineClient& c = *FClients[i];
        // One poll result can stand for many lines, so they are taken without waiting until none
        // is left.
        while (auto line = c.ReadLine(0ms)) {
          if (*line == "{\"type\":\"ping\"}") c.Send("pong\r\n");
          if (i != 0 || line->find("\"type\" : \"scan\"") == std::string::npos) continue;
          // Lines must come in the order written: with FGot at 3 in round 1 only "4800100000003"
          // passes, so a lost, repeated or swapped code fails at once. The size check comes first
          // to guard the index and to catch a line beyond the last code.
          if (FGot >= FExpected.size() ||
              line->find("\"data\" : \"" + FExpected[FGot] + "\"") == std::string::npos) {
            FFailure = "unexpected scan line " + *line;
          } else {
            ++FGot;
          }
          FProgress.notify_all();
        }
        // Reported only when no failure is recorded yet, so the disconnection does not replace an
        // earlier cause.
        if (c.Closed() && FFailure.empty()) {
          FFailure = "client " + std::to_string(i) + " was disconnected";
          FProgress.notify_all();
        }
      }
    }
  }

  std::string FName;
  TVeshardAppContext FContext;
  TPtyPair FPty;
  std::unique_ptr<TEventSocketServer> FServer;
  std::unique_ptr<TSerialScannerThread> FScanner;
  std::thread FReader;
  std::atomic<bool> FStop{false};

  // Guards the clients, the expected codes, FGot and FFailure, which the reader shares with the
  // thread in Run.
  std::mutex FLock;
  std::condition_variable FProgress;
  std::vector<std::unique_ptr<TLineClient>> FClients;  // the owner first
  std::vector<std::string> FExpected;
  // Counts the scan lines matched in this round and is also the index of the next expected code.
  size_t FGot = 0;
  // Never cleared: once set, a later Run throws it without waiting.
  std::string FFailure;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto args = vesmer::bench::ParseModeArgs(
        argc, argv, "usage: eventsocket_bench run [--codes N] [--clients N] [--rounds N] [--log FILE]");
    if (args.Mode != "run") throw std::runtime_error("unknown mode " + args.Mode);
    const int codes = args.GetInt("codes", 20000, 100, 1000000);
    // The owner is included, so 100 means 99 idle clients and 1 means none.
    const int clients = args.GetInt("clients", 100, 1, 256);
    const int rounds = args.GetInt("rounds", 3, 1, 20);
    if (!args.Get("log").empty()) vesmer::framework::InitLogger(args.Get("log"));

    std::printf("%d codes per round, %d rounds; loaded: %d clients (%d idle, pinged every second), a status change "
                "every 100 ms\n",
                codes, rounds, clients, clients - 1);
    std::fflush(stdout);
    TSetup alone("alone", 0);
    TSetup loaded("loaded", clients - 1);
    double bestAlone = 1e9;
    double bestLoaded = 1e9;
    for (int round = 0; round < rounds; ++round) {
      // Even numbers go to one set-up and odd ones to the other: the third round uses 4 and 5.
      const double a = alone.Run(2 * round, codes, false);
      const double l = loaded.Run(2 * round + 1, codes, true);
      std::printf("round %d: alone %.3f s (%.0f codes/s), loaded %.3f s (%.0f codes/s)\n", round + 1, a, codes / a,
                  l, codes / l);
      std::fflush(stdout);
      bestAlone = std::min(bestAlone, a);
      bestLoaded = std::min(bestLoaded, l);
    }
    // The code counts are equal and cancel out, so the ratio of rates is the inverse ratio of
    // times: 2.0 s alone and 2.5 s loaded give 0.80, a MISS.
    const double ratio = bestAlone / bestLoaded;
    std::printf("best: alone %.0f codes/s, loaded %.0f codes/s\n", codes / bestAlone, codes / bestLoaded);
    std::printf("%s: loaded/alone = %.2f (target >= %.1f)\n", ratio >= kTarget ? "PASS" : "MISS", ratio, kTarget);
    // A MISS also exits with 0; only an error gives 1, so a caller has to read the verdict line.
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "eventsocket_bench: %s\n", e.what());
    return 1;
  }
}
