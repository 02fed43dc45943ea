// The raw HID scanner against a FIFO standing in for /dev/hidraw*: the test
// holds the FIFO open for writing and writes 8-byte keyboard reports.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/devices/devicescanner.h"
#include "hardware/veshardcontext.h"
#include "tests/hardware/devicetest.h"
#include "tests/hardware/scriptedusb.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/testlog.h"

namespace vesmer::hardware {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using TScan = std::pair<std::string, std::string>;
using test::Entry;
using test::KeyReport;
using test::ReleaseReport;
using test::TScanLog;
using test::Typed;

// Nothing reads this pointer; it is a global so that its initializer sets up the log before a test
// runs. The line counts below search for a test's own scanner name or path, so a new test should
// bring its own names too.
[[maybe_unused]] auto* gLog = test::UseTestLog("hidrawscanner.log");

// An empty property list is allowed here and is how the test of a missing device is built.
TDeviceConfig RawScanner(const std::string& name, const std::vector<std::pair<std::string, std::string>>& properties) {
  return test::DeviceConfig(name, "scaner", "devfile", properties);
}

// Turns separate reports into the bytes of a single write. Reports hold zero bytes, so they are
// joined as strings with a length and must not pass through C strings.
std::string Joined(const std::vector<std::string>& reports) {
  std::string all;
  for (const auto& r : reports) all += r;
  return all;
}

// The writing end of a FIFO, opened read-write so that opening never waits.
class TFifoWriter {
 public:
  // Being read-write, this descriptor is also a reader: written bytes wait in the FIFO until the
  // scanner takes them, and a write does not fail for want of a reader. It is a writer as well, so
  // the scanner sees no end of file until it is closed.
  explicit TFifoWriter(const std::string& path) : FFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (FFd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  ~TFifoWriter() { Close(); }
  // A copy would close the same descriptor number a second time, perhaps after it had been given
  // to something else.
  TFifoWriter(const TFifoWriter&) = delete;
  TFifoWriter& operator=(const TFifoWriter&) = delete;

  // Returns once all bytes are in the FIFO. A short write goes on from where it stopped, a signal
  // just repeats the call, and a full FIFO makes it wait, since the descriptor is a blocking one.
  // After Close it throws, because -1 is no descriptor.
  void Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(FFd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
  }
  // The -1 makes a repeated call do nothing, such as the destructor's after an explicit Close.
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
};

// Throws if the name already exists, so a name can be used once per directory.
std::string MakeFifo(const test::TempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
  return path;
}

// Polls the info rather than the registry entry, whose message may be left over from an earlier
// failure. It gives false after 5 seconds, so callers assert on it before they write or take the
// device away.
bool WaitListening(const THidrawScannerThread& s) {
  return test::WaitUntil([&] { return s.GetInfoJSON()["status"] == "OK"; }, 5s);
}

using test::CountLogged;
using test::Logged;

// Every case runs with its own context, directory, FIFO and scanner, so neither half a code nor an
// event count carries over to the next.
TEST(HidrawScanner, ReportsToCodes) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Writes;  // each written on its own, a little apart
    std::vector<std::string> Codes;
  };
  // The report of the key that types "1", cut up and repeated by the cases. The split case writes
  // 3 bytes, then the remaining 5 with 7 of the release, then 1: 16 bytes, two whole reports. The
  // "1" comes out right only if a partial report is kept between reads.
  const std::string report1 = KeyReport(0, {0x1E});
  // Some results are easy to break. Enter alone still delivers a scan, with an empty code. A
  // report repeated without a release types its key again, hence "11". An Enter with another key
  // after it in the same report does not end the code but stays inside it, so 0x1F, 0x28, 0x04
  // followed by a lone Enter gives one code, "2\ra".
  const TCase cases[] = {
      {"one report per write", Typed("12345\r"), {"12345"}},
      {"all reports in one write", {Joined(Typed("A1\rb2\r"))}, {"A1", "b2"}},
      {"reports split across writes",
       {report1.substr(0, 3), report1.substr(3) + ReleaseReport().substr(0, 7), std::string(1, '\0'),
        Joined(Typed("\r"))},
       {"1"}},
      {"Enter alone", Typed("\r"), {""}},
      {"releases only", {ReleaseReport(), ReleaseReport()}, {}},
      {"the same key twice", {report1, report1, KeyReport(0, {0x28})}, {"11"}},
      {"blanks trimmed", Typed(" \ta b \r"), {"a b"}},
      {"Enter then a key in one report", {KeyReport(0, {0x1F, 0x28, 0x04}), KeyReport(0, {0x28})}, {"2\ra"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TVeshardAppContext ctx;
    TScanLog scans(ctx);
    test::TempDir dir;
    const std::string path = MakeFifo(dir, "hidraw0");
    // The writer is opened before the scanner starts: with no writing end open, a FIFO's reader
    // either waits in open or reads end of file at once.
    TFifoWriter writer(path);
    // Declared last and so destroyed first, while the context and the FIFO it works with still
    // exist.
    THidrawScannerThread s(RawScanner("raw", {{"device", path}}), &ctx);
    s.Start();
    ASSERT_TRUE(WaitListening(s));
    for (const auto& w : c.Writes) {
      writer.Write(w);
      // Gives the scanner time to read each write by itself; without the pause the FIFO could hand
      // over several as one, and the split case would test nothing.
      std::this_thread::sleep_for(20ms);
    }
    // A last code shows that everything before it was read.
    writer.Write(Joined(Typed("0\r")));
    // With no codes expected, as for releases only, this waits for the closing "0" alone. A
    // surplus code would come ahead of it and show up in the comparison of the whole list.
    ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == c.Codes.size() + 1; }, 5s)) << scans.Count();
    std::vector<TScan> expected;
    for (const auto& code : c.Codes) expected.emplace_back("raw", code);
    expected.emplace_back("raw", "0");
    EXPECT_EQ(scans.Scans(), expected);
    EXPECT_EQ(Entry(ctx, "raw").TotalEvents, static_cast<int64_t>(expected.size()));
  }
}

TEST(HidrawScanner, LogsAndTheInfo) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  test::TempDir dir;
  const std::string path = MakeFifo(dir, "hidraw1");
  TFifoWriter writer(path);
  THidrawScannerThread s(RawScanner("desk", {{"device", path}}), &ctx);
  EXPECT_EQ(s.GetInfoJSON()["status"], "Error") << "not yet open";
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  EXPECT_EQ(Entry(ctx, "desk").Status, framework::stOK);
  EXPECT_EQ(Entry(ctx, "desk").StatusMessage, "Running");
  EXPECT_EQ(Entry(ctx, "desk").Device, path);
  writer.Write(Joined(Typed("77\r")));
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 5s));
  EXPECT_TRUE(Logged("[INFO ] Opened raw HID device " + path + " for scanner desk"));
  EXPECT_TRUE(Logged("[DEBUG] Got HID barcode from desk: 77"));
  json info = s.GetInfoJSON();
  std::vector<std::string> keys;
  // The JSON type keeps insertion order, so this comparison checks the order of the keys as well
  // as their names.
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "subtype", "properties", "status"}));
  EXPECT_EQ(info["subtype"], "devfile");
  EXPECT_EQ(info["status"], "OK");
  EXPECT_EQ(Entry(ctx, "desk").TotalEvents, 1);
}

TEST(HidrawScanner, APathMissingShowsNotFoundUntilItAppears) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  test::TempDir dir;
  THidrawScannerThread s(RawScanner("absent", {{"device", dir / "hidraw2"}}), &ctx);
  s.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "absent").Status == framework::stError; }, 5s));
  EXPECT_EQ(Entry(ctx, "absent").StatusMessage, "Not found");
  EXPECT_EQ(s.GetInfoJSON()["status"], "Error");
  const std::string path = MakeFifo(dir, "hidraw2");
  TFifoWriter writer(path);
  ASSERT_TRUE(WaitListening(s));
  EXPECT_EQ(Entry(ctx, "absent").Status, framework::stOK);
  // Recovery changes the status but not the text, so an entry can be OK and still say "Not found".
  // Whether the scanner works must be judged by the status.
  EXPECT_EQ(Entry(ctx, "absent").StatusMessage, "Not found") << "message left in place";
  writer.Write(Joined(Typed("5\r")));
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 5s));
  EXPECT_EQ(scans.Scans()[0], TScan("absent", "5"));
}

TEST(HidrawScanner, TheWriterClosingEndsThePassAndANewOneIsPickedUp) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  test::TempDir dir;
  const std::string path = MakeFifo(dir, "hidraw3");
  // Held by pointer so that the test can close the writing end midway and later open another.
  auto writer = std::make_unique<TFifoWriter>(path);
  THidrawScannerThread s(RawScanner("plug", {{"device", path}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  // Half a code when the device goes: dropped.
  writer->Write(Joined(Typed("12")));
  // This was the one writing end, so the scanner reads what is left in the FIFO and then meets end
  // of file, which it treats as the device being unplugged.
  writer.reset();
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "plug").StatusMessage == "Terminated"; }, 5s));
  EXPECT_EQ(Entry(ctx, "plug").Status, framework::stError);
  EXPECT_TRUE(Logged("[WARN ] Raw HID device " + path + " for scanner plug was disconnected."));
  writer = std::make_unique<TFifoWriter>(path);
  ASSERT_TRUE(WaitListening(s));
  EXPECT_EQ(Entry(ctx, "plug").StatusMessage, "Terminated") << "the reopening leaves the message";
  writer->Write(Joined(Typed("3\r")));
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 5s));
  // The code is "3" and not "123": the keys typed before the disconnection are not carried into
  // the next pass.
  EXPECT_EQ(scans.Scans()[0].second, "3");
  EXPECT_EQ(CountLogged("Opened raw HID device " + path + " for scanner plug"), 2u);
}

// The writer stays open throughout, so no end of file arrives. The scanner has to notice by itself
// that the configured path is gone, although its open descriptor still works.
TEST(HidrawScanner, ASymlinkThatVanishes) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  test::TempDir dir;
  const std::string fifo = MakeFifo(dir, "hidraw4");
  const std::string link = dir / "scanner";
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  TFifoWriter writer(fifo);
  THidrawScannerThread s(RawScanner("linked", {{"device", link}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  writer.Write(Joined(Typed("1\r")));
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 5s));
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "linked").StatusMessage == "Terminated"; }, 5s));
  EXPECT_EQ(Entry(ctx, "linked").Status, framework::stError);
  EXPECT_EQ(s.GetInfoJSON()["status"], "Error");
  EXPECT_TRUE(Logged("[WARN ] Raw HID device " + link + " for scanner linked was disconnected."));
  // Missing while not "OK": the status stays as it was.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Entry(ctx, "linked").StatusMessage, "Terminated");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WaitListening(s));
  writer.Write(Joined(Typed("2\r")));
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 2; }, 5s));
  EXPECT_EQ(scans.Scans()[1].second, "2");
}

// A regular file stands in for a device that ends right after its data; each pass starts from the
// beginning and delivers the same code again.
TEST(HidrawScanner, AFileThatEndsAtOnceIsReopenedOnlyEverySecond) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  test::TempDir dir;
  const std::string path = dir / "capture";
  test::WriteFile(path, Joined(Typed("5\r")));
  const auto started = std::chrono::steady_clock::now();
  auto s = std::make_unique<THidrawScannerThread>(RawScanner("file", {{"device", path}}), &ctx);
  s->Start();
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() >= 2; }, 10s));
  std::this_thread::sleep_for(1500ms);
  // Stopped before anything is counted, so that openings and scans no longer change and the
  // elapsed time covers them all.
  s.reset();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Every pass reads the file to its end and waits a second before the next.
  const size_t opens = CountLogged("Opened raw HID device " + path + " for scanner file");
  // Openings are at least a second apart and the first may come at once: in 3.6 seconds they can
  // fall at 0, 1, 2 and 3, which is 3 + 1 = 4.
  const auto most = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 1;
  EXPECT_GE(opens, 2u);
  EXPECT_LE(opens, most) << "no spinning on a file that keeps ending";
  for (const auto& scan : scans.Scans()) EXPECT_EQ(scan, TScan("file", "5"));
  // One code per pass (the stop may come between an opening and its read).
  EXPECT_LE(scans.Count(), opens);
  // With 3 openings, 2 or 3 scans pass. Adding one on this side avoids subtracting from an
  // unsigned count, which would wrap at zero.
  EXPECT_GE(scans.Count() + 1, opens);
}

TEST(HidrawScanner, APathThatCannotBeOpenedShowsWhy) {
  TVeshardAppContext ctx;
  test::TempDir dir;
  // A socket is there but cannot be opened as a file.
  const std::string path = dir / "sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below also takes the terminating zero.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding creates the socket's entry in the file system. The path then exists, so the scanner
  // gets past "Not found" and fails in the opening itself, with ENXIO.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  THidrawScannerThread s(RawScanner("sock", {{"device", path}}), &ctx);
  s.Start();
  const std::string text = "Cannot open " + path + ": " + std::strerror(ENXIO);
  EXPECT_TRUE(test::WaitUntil([&] { return Entry(ctx, "sock").StatusMessage == text; }, 5s))
      << Entry(ctx, "sock").StatusMessage;
  EXPECT_EQ(Entry(ctx, "sock").Status, framework::stError);
  EXPECT_EQ(s.GetInfoJSON()["status"], "Error");
  EXPECT_TRUE(Logged("[WARN ] Raw HID device for scanner sock: " + text));
  // The next passes fail the same way without repeating the line.
  std::this_thread::sleep_for(2500ms);
  // Several retries fit into the pause; they keep the entry's text while the log still holds a
  // single line.
  EXPECT_EQ(Entry(ctx, "sock").StatusMessage, text);
  EXPECT_EQ(CountLogged("Raw HID device for scanner sock: "), 1u);
  s.Terminate();
  s.WaitFor();
  ::close(fd);
}

// A property that is absent and one that is empty must end in the same message. The thread has to
// go on running, since a destroyed scanner leaves the registry and the failure would no longer be
// listed.
TEST(HidrawScanner, WithoutADeviceItStaysListedAsFailedAndIdles) {
  TVeshardAppContext ctx;
  THidrawScannerThread s(RawScanner("nodev", {}), &ctx);
  THidrawScannerThread empty(RawScanner("emptydev", {{"device", ""}}), &ctx);
  s.Start();
  empty.Start();
  const std::string message = "Required property \"device\" not found in config for nodev.";
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "nodev").Status == framework::stError; }, 5s));
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "emptydev").Status == framework::stError; }, 5s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Entry(ctx, "nodev").StatusMessage, message);
  EXPECT_EQ(Entry(ctx, "emptydev").StatusMessage,
            "Required property \"device\" not found in config for emptydev.");
  EXPECT_FALSE(s.Finished()) << "idle, not ended";
  EXPECT_TRUE(Logged("[ERROR] Failed to initialize device nodev: " + message));
}

TEST(HidrawScanner, StoppingWhileListeningClosesAndLeavesTheRegistry) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  test::TempDir dir;
  const std::string path = MakeFifo(dir, "hidraw5");
  TFifoWriter writer(path);
  auto s = std::make_unique<THidrawScannerThread>(RawScanner("quit", {{"device", path}}), &ctx);
  s->Start();
  ASSERT_TRUE(WaitListening(*s));
  writer.Write(Joined(Typed("4")));
  // Destroying the scanner stops its thread while the writer is still open, so the pass ends by
  // the stop and not by end of file.
  s.reset();
  // "(absent)" is the message Entry gives for a name that is not registered.
  EXPECT_EQ(Entry(ctx, "quit").StatusMessage, "(absent)");
  EXPECT_EQ(scans.Count(), 0u) << "a code without Enter is dropped";
  EXPECT_EQ(CountLogged("for scanner quit was disconnected."), 0u) << "a stop is no disconnection";
}

}  // namespace
}  // namespace vesmer::hardware
