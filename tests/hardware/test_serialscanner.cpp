// The serial barcode scanner against a pseudo terminal: what it reads, what
// it reports and how it shows in the worker registry.
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hardware/devices/devicescanner.h"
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
using TScan = std::pair<std::string, std::string>;

// The initialiser runs before the first test starts, so the log is set up by then. The pointer
// itself is not used again, hence maybe_unused.
[[maybe_unused]] auto* gLog = test::UseTestLog("scanner.log");

using test::TPty;

TDeviceConfig Scanner(const std::string& name, const std::vector<std::pair<std::string, std::string>>& properties) {
  return vesmer::test::DeviceConfig(name, "scaner", "serial", properties);
}

using vesmer::test::Entry;

using vesmer::test::TScanLog;

// A step of the input: bytes to send, or a pause.
struct TInput {
  std::string Bytes;
  std::chrono::milliseconds Pause{0};
};

// Codes lists what must be reported, in order. An empty list means that the input must produce no
// scan.
struct TCase {
  const char* Name;
  std::vector<TInput> Input;
  std::vector<std::string> Codes;
};

// Takes byte values as numbers, so that zero, control bytes and values above 127 can be mixed
// freely. A literal would be cut at the zero.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

bool WaitListening(const TSerialScannerThread& s) {
  // "OK" appears once the device is open, so tests wait for it before sending. The 30 s limit is
  // only for slow machines, as the wait ends as soon as the status changes.
  return test::WaitUntil([&] { return s.GetInfoJSON()["status"] == "OK"; }, 30s);
}

TEST(SerialScanner, BytesAndPausesToCodes) {
  // Each \r or \n ends a code, and an empty one is not reported, so the \n of "A1\r\n" adds
  // nothing. Silence ends a code too: 30 ms is too short for that and 150 ms is enough. Bytes 32
  // (space) and 126 (tilde) are kept, while the control bytes, 127 and the higher values listed
  // are dropped.
  const TCase cases[] = {
      {"one code", {{"123\r\n"}}, {"123"}},
      {"single bytes", {{Bytes({'1', '2', '3', 13, 10})}}, {"123"}},
      {"two codes at once", {{"A1\r\nB2\r\n"}}, {"A1", "B2"}},
      {"line ends alone", {{"\r\n\r\n"}}, {}},
      {"LF only", {{"X9\n"}}, {"X9"}},
      {"closed by silence", {{"12"}, {"", 150ms}}, {"12"}},
      {"a short pause continues", {{"1"}, {"", 30ms}, {"2"}, {"", 150ms}}, {"12"}},
      {"silence then another code", {{"AB"}, {"", 150ms}, {"CD\r"}}, {"AB", "CD"}},
      {"control bytes dropped", {{Bytes({'4', 0, 1, 9, 27, '2', 127, 128, 200, 255, 13})}}, {"42"}},
      {"only dropped bytes", {{Bytes({7, 127, 255, 13, 10})}}, {}},
      {"space and tilde kept", {{" ~\r"}}, {" ~"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The order of these declarations matters: the scanner is destroyed first, while the context
    // it points to, the scan log and the pty still exist.
    TVeshardAppContext ctx;
    TScanLog scans(ctx);
    TPty pty;
    TSerialScannerThread s(Scanner("scan", {{"device", pty.SlaveName()}}), &ctx);
    s.Start();
    ASSERT_TRUE(WaitListening(s));
    for (const auto& in : c.Input) {
      if (!in.Bytes.empty()) pty.Send(in.Bytes);
      if (in.Pause.count() > 0) std::this_thread::sleep_for(in.Pause);
    }
    // The result is left unchecked because the comparison below says more on failure. For cases
    // without codes the condition holds at once, and the pause that follows is what catches
    // unwanted scans.
    test::WaitUntil([&] { return scans.Count() >= c.Codes.size(); }, 30s);
    std::this_thread::sleep_for(200ms);  // nothing more comes
    std::vector<TScan> expected;
    for (const auto& code : c.Codes) expected.emplace_back("scan", code);
    EXPECT_EQ(scans.Scans(), expected);
    // Events count reported codes, not reads or line ends: "line ends alone" must leave the total
    // at 0.
    EXPECT_EQ(Entry(ctx, "scan").TotalEvents, static_cast<int64_t>(c.Codes.size()));
  }
}

TEST(SerialScanner, LogsHowEachCodeEnded) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  TPty pty;
  TSerialScannerThread s(Scanner("logscan", {{"device", pty.SlaveName()}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  EXPECT_EQ(Entry(ctx, "logscan").Status, framework::stOK);
  EXPECT_EQ(Entry(ctx, "logscan").StatusMessage, "Running") << "the first opening keeps the base's message";
  pty.Send("777\r\n");
  // Sent without a line end, so only silence can close this code. That is what the log marks as
  // (Timeout), against (EOL) for 777.
  pty.Send("88");
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 2; }, 30s));
  const std::string log = test::TestLogText();
  EXPECT_NE(log.find("Opened serial device " + pty.SlaveName() + " for scanner logscan"), std::string::npos) << log;
  EXPECT_NE(log.find("Got serial barcode from logscan (EOL): 777"), std::string::npos) << log;
  EXPECT_NE(log.find("Got serial barcode from logscan (Timeout): 88"), std::string::npos) << log;
  framework::TWorkerStatus e = Entry(ctx, "logscan");
  EXPECT_EQ(e.TotalEvents, 2);
  // A default TDateTime would mean that no event time was ever recorded.
  EXPECT_NE(e.LastEventTimestamp, framework::TDateTime{});
}

TEST(SerialScanner, ACodeTooLongIsDroppedWithAWarning) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  TPty pty;
  TSerialScannerThread s(Scanner("longscan", {{"device", pty.SlaveName()}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  // Exactly 4096 bytes is still a valid code, as the limit applies only to what is longer.
  pty.Send(std::string(4096, 'a') + "\r\n");
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 30s));
  EXPECT_EQ(scans.Scans()[0].second, std::string(4096, 'a')) << "the longest code kept";
  // The whole run up to its line end must go. If only the excess were cut or the buffer merely
  // reset, a piece of the b's would be reported before OK.
  pty.Send(std::string(5000, 'b') + "\r\nOK\r\n");
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 2; }, 30s));
  std::this_thread::sleep_for(200ms);
  // An ASSERT, because the next line indexes the second scan.
  ASSERT_EQ(scans.Count(), 2u);
  EXPECT_EQ(scans.Scans()[1].second, "OK") << "nothing of the long run reported";
  // A long run closed by silence instead of a line end.
  pty.Send(std::string(4200, 'c'));
  // This silence has to end the dropped run. Otherwise the Z that follows would count as its tail
  // and be lost with it.
  std::this_thread::sleep_for(300ms);
  pty.Send("Z\r");
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 3; }, 30s));
  EXPECT_EQ(scans.Scans()[2].second, "Z");
  const std::string log = test::TestLogText();
  const std::string warn = "[WARN ] Device longscan: code longer than 4096 bytes dropped";
  const size_t first = log.find(warn);
  ASSERT_NE(first, std::string::npos) << log.substr(0, 2000);
  const size_t second = log.find(warn, first + 1);
  ASSERT_NE(second, std::string::npos);
  // Two runs were too long, 5000 and 4200 bytes, so exactly two warnings are expected. Each search
  // starts one past the previous hit so as not to find it again.
  EXPECT_EQ(log.find(warn, second + 1), std::string::npos) << "once per long run";
}

TEST(SerialScanner, TheLinkVanishing) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  TPty pty;
  test::TempDir dir;
  const std::string link = dir / "scanner";
  // The scanner is given a link so that its path can disappear while the pty stays open.
  ASSERT_EQ(::symlink(pty.SlaveName().c_str(), link.c_str()), 0);
  TSerialScannerThread s(Scanner("gone", {{"device", link}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  pty.Send("1\r");
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 30s));
  // Removing the link doesn't disturb the open descriptor, and reads from it raise no error. The
  // scanner can notice this only by checking the path.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "gone").StatusMessage == "Terminated"; }, 30s));
  EXPECT_EQ(Entry(ctx, "gone").Status, framework::stError);
  EXPECT_EQ(s.GetInfoJSON()["status"], "Error");
  EXPECT_NE(test::TestLogText().find("Serial device " + link + " for scanner gone was disconnected."),
            std::string::npos);
  // Missing while not "OK": the status stays as it was.
  std::this_thread::sleep_for(1200ms);
  // The pause gives the scanner time to look for the path again. "Not found", the message for a
  // path missing at start, must not replace "Terminated".
  EXPECT_EQ(Entry(ctx, "gone").StatusMessage, "Terminated");
  // Back again: "OK" with the message left in place.
  ASSERT_EQ(::symlink(pty.SlaveName().c_str(), link.c_str()), 0);
  // Waits on Status, since the message stays "Terminated" after recovery and cannot show that the
  // scanner is listening again.
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "gone").Status == framework::stOK; }, 30s));
  EXPECT_EQ(Entry(ctx, "gone").StatusMessage, "Terminated");
  pty.Send("2\n");
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 2; }, 30s));
  EXPECT_EQ(scans.Scans()[1].second, "2");
}

TEST(SerialScanner, TheMasterClosing) {
  TVeshardAppContext ctx;
  TPty pty;
  test::TempDir dir;
  const std::string link = dir / "scanner";
  ASSERT_EQ(::symlink(pty.SlaveName().c_str(), link.c_str()), 0);
  TSerialScannerThread s(Scanner("hungup", {{"device", link}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  // This time the link stays in its folder and the line behind it goes. The outcome must be the
  // same as for a removed link.
  pty.CloseMaster();
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "hungup").StatusMessage == "Terminated"; }, 30s));
  EXPECT_EQ(Entry(ctx, "hungup").Status, framework::stError);
  EXPECT_EQ(s.GetInfoJSON()["status"], "Error");
}

TEST(SerialScanner, APathMissingAtStartUp) {
  TVeshardAppContext ctx;
  test::TempDir dir;
  TSerialScannerThread s(Scanner("absent", {{"device", dir / "nothing"}}), &ctx);
  s.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "absent").Status == framework::stError; }, 30s));
  EXPECT_EQ(Entry(ctx, "absent").StatusMessage, "Not found");
  // The registry shows the configured path even though nothing was ever opened there.
  EXPECT_EQ(Entry(ctx, "absent").Device, dir / "nothing");
  EXPECT_EQ(s.GetInfoJSON()["status"], "Error");
  // A folder is no device either.
  TSerialScannerThread f(Scanner("folder", {{"device", dir.Path()}}), &ctx);
  f.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "folder").Status == framework::stError; }, 30s));
  // The folder does exist, so the path merely being there isn't enough to count as a device.
  EXPECT_EQ(Entry(ctx, "folder").StatusMessage, "Not found");
  const auto stopAt = Clock::now();
  s.Terminate();
  s.WaitFor();
  // A stop must interrupt the wait between two looks at the path, not sit it out.
  EXPECT_LT(Clock::now() - stopAt, 100ms) << "the wait for the path ends at the stop";
  EXPECT_EQ(Entry(ctx, "absent").StatusMessage, "(absent)");
}

TEST(SerialScanner, WithoutADeviceItStaysListedAsFailedAndIdles) {
  TVeshardAppContext ctx;
  TSerialScannerThread s(Scanner("nodev", {{"baudrate", "9600"}}), &ctx);
  // An empty device value must be treated like a missing property and end in the same message.
  TSerialScannerThread empty(Scanner("emptydev", {{"device", ""}}), &ctx);
  s.Start();
  empty.Start();
  const std::string message = "Required property \"device\" not found in config for nodev.";
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "nodev").Status == framework::stError; }, 30s));
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "emptydev").Status == framework::stError; }, 30s));
  // Long enough to see that the failed state lasts and that the thread doesn't end shortly after
  // reporting it.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Entry(ctx, "nodev").Status, framework::stError) << "still listed";
  EXPECT_EQ(Entry(ctx, "nodev").StatusMessage, message);
  EXPECT_EQ(Entry(ctx, "nodev").Device, "N/A");
  EXPECT_EQ(Entry(ctx, "emptydev").StatusMessage, "Required property \"device\" not found in config for emptydev.");
  // The thread has to keep running for the entry to stay visible: after Terminate and WaitFor
  // below, the entry reads "(absent)".
  EXPECT_FALSE(s.Finished()) << "idle, not ended";
  const std::string log = test::TestLogText();
  EXPECT_NE(log.find("[ERROR] Failed to initialize device nodev: " + message), std::string::npos) << log;
  const auto stopAt = Clock::now();
  s.Terminate();
  s.WaitFor();
  EXPECT_LT(Clock::now() - stopAt, 100ms);
  EXPECT_EQ(Entry(ctx, "nodev").StatusMessage, "(absent)");
}

TEST(SerialScanner, StopsQuicklyWhileListening) {
  TVeshardAppContext ctx;
  TPty pty;
  // Held by a unique_ptr so that the test can choose the moment of destruction and time it.
  auto s = std::make_unique<TSerialScannerThread>(Scanner("quick", {{"device", pty.SlaveName()}}), &ctx);
  s->Start();
  ASSERT_TRUE(WaitListening(*s));
  pty.Send("half");
  // Shorter than the silence that closes a code, so the stop is meant to arrive with "half" still
  // unfinished.
  std::this_thread::sleep_for(30ms);
  const auto stopAt = Clock::now();
  s.reset();  // the destructor stops and waits
  EXPECT_LT(Clock::now() - stopAt, 100ms);
  EXPECT_EQ(Entry(ctx, "quick").StatusMessage, "(absent)");
}

TEST(SerialScanner, SettingsFromThePropertiesAndTheInfo) {
  TVeshardAppContext ctx;
  TSerialScannerThread d(Scanner("defaults", {{"device", "/dev/null-scan"}}), &ctx);
  // The scanner is never started, so these values come from the constructor's reading of the
  // properties, and the status is "Error" until a device has been opened.
  json info = d.GetInfoJSON();
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps the keys in the order they were added, so this comparison fixes the order
  // of the output as well as the set of names.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "subtype", "properties", "status", "baudrate", "bits",
                                            "parity", "stopbits", "softflow", "hardflow"}));
  EXPECT_EQ(info["status"], "Error");
  EXPECT_EQ(info["baudrate"], 9600);
  EXPECT_EQ(info["bits"], 8);
  EXPECT_EQ(info["parity"], "N");
  EXPECT_EQ(info["stopbits"], 1);
  EXPECT_EQ(info["softflow"], false);
  EXPECT_EQ(info["hardflow"], false);

  TSerialScannerThread c(Scanner("custom", {{"device", "/dev/x"}, {"baudrate", "115200"}, {"bits", "7"},
                                            {"parity", "even"}, {"stopbits", "2"}, {"softflow", "TRUE"},
                                            {"hardflow", "True"}}),
                         &ctx);
  info = c.GetInfoJSON();
  EXPECT_EQ(info["baudrate"], 115200);
  EXPECT_EQ(info["bits"], 7);
  // Only the first letter of "even" is kept, with its case unchanged. The port's settings take
  // parity letters in lower case too.
  EXPECT_EQ(info["parity"], "e");
  EXPECT_EQ(info["stopbits"], 2);
  // "TRUE" and "True" both count as true, so case is ignored. The "yes" used further down does
  // not.
  EXPECT_EQ(info["softflow"], true);
  EXPECT_EQ(info["hardflow"], true);

  TSerialScannerThread b(Scanner("bad", {{"device", "/dev/x"}, {"baudrate", "fast"}, {"bits", "8x"},
                                         {"stopbits", ""}, {"parity", ""}, {"softflow", "yes"}}),
                         &ctx);
  // A value that can't be read falls back to the default without an exception: "fast" gives 9600,
  // and an empty parity gives 'N'.
  EXPECT_EQ(b.BaudRate, 9600);
  EXPECT_EQ(b.DataBits, 8);
  EXPECT_EQ(b.StopBits, 1);
  EXPECT_EQ(b.Parity, 'N');
  EXPECT_FALSE(b.SoftFlow);
}

TEST(SerialScanner, ListensWithTheConfiguredLine) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  TPty pty;
  TSerialScannerThread s(
      Scanner("line", {{"device", pty.SlaveName()}, {"baudrate", "19200"}, {"bits", "7"}, {"parity", "O"}}), &ctx);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  pty.Send("L7\r");
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 30s));
  // Shows that a scanner set to 19200 7O opens its line and reads a code over it. The line's
  // attributes themselves are not looked at here.
  EXPECT_EQ(scans.Scans()[0], TScan("line", "L7"));
}

TEST(SerialScanner, ABadLineSettingShowsThePortsError) {
  TVeshardAppContext ctx;
  TPty pty;
  TSerialScannerThread s(Scanner("badline", {{"device", pty.SlaveName()}, {"baudrate", "12345"}}), &ctx);
  s.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "badline").Status == framework::stError; }, 30s));
  // The port's own error comes first, and its text must reach both the registry and the log in the
  // same wording.
  const std::string text = Entry(ctx, "badline").StatusMessage;
  EXPECT_NE(text, "Terminated");
  EXPECT_NE(test::TestLogText().find("Serial exception for device badline on " + pty.SlaveName() + ": " + text),
            std::string::npos);
  // The specific error is only passing: the status message changes to "Terminated" afterwards, so
  // the log is where the reason can still be found.
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "badline").StatusMessage == "Terminated"; }, 30s));
}

}  // namespace
}  // namespace vesmer::hardware
