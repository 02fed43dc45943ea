// The USB HID barcode scanner: keyboard report decoding, and the listening
// pass against a scripted USB bus (what it reads, reports, retries and frees).
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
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
#include "tests/hardware/scriptedusb.h"
#include "tests/support/childprocess.h"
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
using test::TScriptedHidScanner;
using test::TScriptedTransfer;
using test::TScriptedUsbBus;
using test::TScriptedUsbDevice;
using test::Typed;

// The initialiser runs for its effect, before the tests: it sets up the log that Logged and
// CountLogged search further down. The pointer is not read again, hence maybe_unused. Most tests
// give their scanner a name of its own, so a logged line can be told from one left by another
// test.
[[maybe_unused]] auto* gLog = test::UseTestLog("hidscanner.log");

// These two must stay equal to the hex strings in the defaults of HidScanner, "0c2e" and "0b6a". A
// default Scanner() is found by a default configuration only as long as both sides agree.
constexpr uint16_t kVendor = 0x0C2E;
constexpr uint16_t kProduct = 0x0B6A;

TDeviceConfig HidScanner(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& properties = {
                             {"vendor_id", "0c2e"}, {"product_id", "0b6a"}}) {
  return test::DeviceConfig(name, "scaner", "hid", properties);
}

// Appends one byte at a time because reports are full of zeros. Building the string from a plain
// literal would stop at the first zero byte, so {0, 0, 0x04} would come out empty instead of three
// bytes long.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// A scanner as such devices come: interface 0 with an alternate setting 1
// listed first, and beside the Interrupt IN endpoint 0x81 an OUT and a bulk
// IN endpoint that must not be read.
TScriptedUsbDevice Scanner(uint16_t vendor = kVendor, uint16_t product = kProduct) {
  TScriptedUsbDevice d;
  d.VendorId = vendor;
  d.ProductId = product;
  // Each entry is interface number, alternate setting, endpoints. Bit 0x80 of an endpoint address
  // marks IN, so 0x02 is OUT and 0x81 is IN. A scanner that took the first interface listed would
  // read 0x83, one that ignored the transfer type 0x82, and one that went on to interface 1 would
  // read 0x84; the listening test expects 0x81.
  d.Interfaces = {
      {0, 1, {{0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT}}},
      {0, 0,
       {{0x02, LIBUSB_TRANSFER_TYPE_INTERRUPT}, {0x82, LIBUSB_TRANSFER_TYPE_BULK},
        {0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT}}},
      {1, 0, {{0x84, LIBUSB_TRANSFER_TYPE_INTERRUPT}}},
  };
  return d;
}

// The bus is shared between the test, which scripts it and reads its call list, and the worker,
// which uses it from its own thread. Shared ownership lets a test look at the calls after the
// scanner is destroyed.
std::shared_ptr<TScriptedUsbBus> BusWith(std::vector<TScriptedUsbDevice> devices) {
  auto bus = std::make_shared<TScriptedUsbBus>();
  bus->SetDevices(std::move(devices));
  return bus;
}

bool WaitStatus(const framework::TSharedAppContext& ctx, const std::string& name, framework::TStatus status,
                const std::string& message, std::chrono::milliseconds timeout = 5s) {
  // Status and text are compared from one and the same snapshot, taken afresh at each poll.
  // Waiting for the status alone would not do, since a retrying worker can keep stError while its
  // message changes from one failure to the next.
  return test::WaitUntil(
      [&] {
        auto e = Entry(ctx, name);
        return e.Status == status && e.StatusMessage == message;
      },
      timeout);
}

// Every status text a worker showed, in order (so a text that was shown
// only for a while is seen however late the test looks).
class TStatusHistory {
 public:
  TStatusHistory(framework::TSharedAppContext& ctx, std::string name) : FCtx(ctx), FName(std::move(name)) {
    // The callback captures this, so the object must stay where it was built, and the context must
    // outlive it. Create it before the scanner: the tests expect "Unknown/Initialising" as the
    // first text, which a history attached later would miss.
    ctx.SetOnStatusChange([this](framework::TSharedAppContext* sender) {
      framework::TWorkerStatus e;
      // With no status to be had for the name there is nothing to record, so a worker that is gone
      // adds no text.
      if (!sender->TryGetWorkerStatus(FName, e)) return;
      const std::string text = std::string(framework::StatusToStr(e.Status)) + "/" + e.StatusMessage;
      // The callback may run on the worker's thread while the test reads, so FTexts is touched
      // under the lock here and in both readers.
      std::lock_guard<std::mutex> lock(FLock);
      // Only a repeat of the last text is left out, so a notification that does not alter status
      // or message adds nothing. A text that comes back after another one is recorded again.
      if (FTexts.empty() || FTexts.back() != text) FTexts.push_back(text);
    });
  }
  // Unhooks the callback before the members go. The scanner should be declared after the history,
  // so that it is destroyed first and its last status changes still find a live object.
  ~TStatusHistory() { FCtx.SetOnStatusChange(nullptr); }
  bool Seen(const std::string& text) const {
    std::lock_guard<std::mutex> lock(FLock);
    return std::find(FTexts.begin(), FTexts.end(), text) != FTexts.end();
  }
  // Returns a copy, so that the caller can compare it without the lock while the worker goes on
  // adding texts.
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FTexts;
  }

 private:
  framework::TSharedAppContext& FCtx;
  const std::string FName;
  mutable std::mutex FLock;
  std::vector<std::string> FTexts;
};

// Asks the scanner itself and not the context's entry. The entry already shows OK with "Running"
// before the device is opened, as the histories below show, while the scanner's own status is
// "Error" until it has claimed the interface and found its endpoint.
bool WaitListening(const THidScannerThread& s) {
  return test::WaitUntil([&] { return s.GetInfoJSON()["status"] == "OK"; }, 5s);
}

using test::CountLogged;
using test::Logged;

// ---- decoding ----

TEST(KeyboardReport, DecodesTheUsLayout) {
  struct TCase {
    const char* Name;
    std::string Report;
    std::string Text;
  };
  // Byte 0 holds the modifiers, byte 1 is skipped, and each byte from the third on is a key usage.
  // Shift is 0x02 (left) or 0x20 (right), so {0x02, 0, 0x04} is "A" and {0, 0, 0x04} is "a". 0xDD
  // sets the six other modifier bits and gives lower case. Usages without a character and zeros
  // add nothing and do not end the report, as {0, 0, 0, 0x04, 0, 0x05} giving "ab" shows. With
  // fewer than three bytes there is no key to decode.
  const TCase cases[] = {
      {"left shift A", Bytes({0x02, 0, 0x04, 0, 0, 0, 0, 0}), "A"},
      {"right shift exclamation", Bytes({0x20, 0, 0x1E, 0, 0, 0, 0, 0}), "!"},
      {"shift keypad 1", Bytes({0x02, 0, 0x59, 0, 0, 0, 0, 0}), "1"},
      {"lower a", Bytes({0, 0, 0x04}), "a"},
      {"lower z", Bytes({0, 0, 0x1D, 0, 0, 0, 0, 0}), "z"},
      {"shift Z", Bytes({0x22, 0, 0x1D}), "Z"},
      {"letters in order", Bytes({0, 0, 0x0B, 0x08, 0x0F, 0x0F, 0x12, 0}), "hello"},
      {"digits", Bytes({0, 0, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}), "1234567890"},
      {"shifted digits", Bytes({0x02, 0, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}),
       "!@#$%^&*()"},
      {"controls and punctuation",
       Bytes({0, 0, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
              0x38}),
       "\r\x1b\b\t -=[]\\#;'`,./"},
      {"shifted punctuation",
       Bytes({0x20, 0, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
              0x38}),
       "\r\x1b\b\t _+{}|~:\"~<>?"},
      {"keypad", Bytes({0, 0, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x62,
                        0x63}),
       "/*-+\r1234567890."},
      {"keypad ignores shift", Bytes({0x22, 0, 0x54, 0x55, 0x56, 0x57, 0x58, 0x61, 0x62, 0x63}), "/*-+\r90."},
      {"other modifiers do not shift", Bytes({0xDD, 0, 0x04, 0x1E}), "a1"},
      {"usages without a character",
       Bytes({0x02, 0, 0x01, 0x02, 0x03, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x4F, 0x53, 0x64, 0x65, 0x80, 0xE0, 0xE1, 0xFF}),
       ""},
      {"zeros between keys", Bytes({0, 0, 0, 0x04, 0, 0x05}), "ab"},
      {"reserved byte ignored", Bytes({0, 0x04, 0x05}), "b"},
      {"Enter then a key", Bytes({0, 0, 0x28, 0x04}), "\ra"},
      {"three bytes", Bytes({0, 0, 0x27}), "0"},
      {"two bytes", Bytes({0x02, 0x04}), ""},
      {"one byte", Bytes({0x04}), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DecodeKeyboardReport(c.Report), c.Text);
  }
}

// ---- the listening pass ----

TEST(HidScanner, ReportsToCodes) {
  // One key going down, with no release report after it, so that cases can put reports back to
  // back or set a gap on a single one.
  auto press = [](char c) {
    auto [mod, usage] = test::KeyOf(c);
    return TScriptedTransfer{LIBUSB_SUCCESS, KeyReport(mod, {usage})};
  };
  auto typed = [](const std::string& text) {
    std::vector<TScriptedTransfer> t;
    for (const auto& r : Typed(text)) t.push_back({LIBUSB_SUCCESS, r});
    return t;
  };
  auto join = [](std::vector<std::vector<TScriptedTransfer>> parts) {
    std::vector<TScriptedTransfer> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Takes the transfer by value, so the gap is set on a copy and belongs to this one report.
  auto after = [](std::chrono::milliseconds gap, TScriptedTransfer t) {
    t.Advance = gap;
    return t;
  };
  struct TCase {
    const char* Name;
    std::vector<TScriptedTransfer> Transfers;
    std::vector<std::string> Codes;
  };
  // A code closes when Enter is the last character of a report. After "1", the report {0x28, 0x04}
  // decodes to "\ra", so the code stays open as "1\ra" until a later Enter. The pause since the
  // last report with text counts in whole seconds, and two drop what was collected: 1999 ms counts
  // as one and keeps "12", 2000 ms drops "12" and leaves "3". Two pauses of 1500 ms around a
  // release add up to 3000 ms, as the release does not restart the count.
  const TCase cases[] = {
      {"keys 1 to 5 and Enter", typed("12345\r"), {"12345"}},
      {"Enter alone gives an empty code", typed("\r"), {""}},
      {"two codes", typed("A1\rb2\r"), {"A1", "b2"}},
      {"releases only", {{LIBUSB_SUCCESS, ReleaseReport()}, {LIBUSB_SUCCESS, ReleaseReport()}}, {}},
      {"same key twice without release", {press('7'), press('7'), press('\r')}, {"77"}},
      {"Enter then a key in one report does not close",
       join({typed("1"), {{LIBUSB_SUCCESS, KeyReport(0, {0x28, 0x04})}}}), {}},
      {"a later Enter closes it", join({typed("1"), {{LIBUSB_SUCCESS, KeyReport(0, {0x28, 0x04})}}, typed("\r")}),
       {"1\ra"}},
      {"blanks trimmed at both ends only", typed(" \t a b\t \r"), {"a b"}},
      {"only blanks", typed("  \r"), {""}},
      {"several keys in one report", {{LIBUSB_SUCCESS, KeyReport(0x02, {0x04, 0x05, 0x06, 0x28})}}, {"ABC"}},
      {"a report longer than 8 bytes", {{LIBUSB_SUCCESS, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x1E, 0x1F, 0x28})}}, {"12"}},
      {"a short report is skipped", {{LIBUSB_SUCCESS, Bytes({0x02, 0x04})}, press('5'), press('\r')}, {"5"}},
      {"2 s later a new code starts", {press('1'), press('2'), after(2000ms, press('3')), press('\r')}, {"3"}},
      {"1.5 s later the code goes on", {press('1'), after(1500ms, press('2')), press('\r')}, {"12"}},
      {"1.999 s is one whole second", {press('1'), after(1999ms, press('2')), press('\r')}, {"12"}},
      {"releases do not count as reports for the gap",
       {press('1'), after(1500ms, {LIBUSB_SUCCESS, ReleaseReport()}), after(1500ms, press('2')), press('\r')},
       {"2"}},
      {"a late Enter alone", {press('1'), after(3000ms, press('\r'))}, {""}},
      {"a timed-out transfer is skipped with its bytes",
       {{LIBUSB_ERROR_TIMEOUT, KeyReport(0, {0x1E})}, press('2'), press('\r')}, {"2"}},
      {"an empty transfer is skipped", {{LIBUSB_SUCCESS, ""}, press('3'), press('\r')}, {"3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Context, bus and scanner are new for each case, so neither an open code nor an event count
    // carries over to the next one.
    TVeshardAppContext ctx;
    TScanLog scans(ctx);
    auto bus = BusWith({Scanner()});
    TScriptedHidScanner s(HidScanner("hid"), &ctx, bus);
    s.Start();
    ASSERT_TRUE(WaitListening(s));
    bus->PushAll(c.Transfers);
    // Waits for the script to be used up instead of for a number of scans, because some cases
    // expect no code at all and would have nothing to count.
    ASSERT_TRUE(bus->WaitIdle(5s));
    std::vector<TScan> expected;
    for (const auto& code : c.Codes) expected.emplace_back("hid", code);
    EXPECT_EQ(scans.Scans(), expected);
    // Empty codes count as events too: "Enter alone" expects a total of 1.
    EXPECT_EQ(Entry(ctx, "hid").TotalEvents, static_cast<int64_t>(c.Codes.size()));
    // Also shows that timeouts, empty transfers and short reports do not end the pass, for a
    // second pass would open the device again.
    EXPECT_EQ(bus->CountCalls("Open #0"), 1u) << "one pass";
  }
}

TEST(HidScanner, ListensOnTheInterruptInEndpointAndLogs) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  // Another product of the vendor comes first on the bus.
  auto bus = BusWith({Scanner(kVendor, 0x0001), Scanner(0x05E0, kProduct), Scanner()});
  TScriptedHidScanner s(HidScanner("front"), &ctx, bus);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  EXPECT_EQ(Entry(ctx, "front").Status, framework::stOK);
  EXPECT_EQ(Entry(ctx, "front").StatusMessage, "Running") << "the first opening keeps the base's message";
  for (const auto& r : Typed("12345\r")) bus->Push({LIBUSB_SUCCESS, r});
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 5s));
  EXPECT_EQ(scans.Scans()[0], TScan("front", "12345"));
  // The device offers four other endpoints; 0x81 is the one that is interrupt, IN and on interface
  // 0 with alternate setting 0.
  EXPECT_EQ(bus->LastEndpoint(), 0x81);
  EXPECT_EQ(bus->LastLength(), 128);
  // The timeout is in milliseconds. It bounds how long a single read can hold the worker when
  // nothing is scanned.
  EXPECT_EQ(bus->LastTimeout(), 500u);
  const auto calls = bus->Calls();
  // Devices #0 and #1 each match just one of the two ids and are passed over without being opened.
  // The list is freed after the opening, since libusb's device pointers are needed until then, and
  // before the configuration is read.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
            (std::vector<std::string>{"Init", "List", "Open #2", "FreeList", "Config", "Claim 0"}));
  // The ids are logged in upper case without leading zeros, so 0x0C2E reads C2E. The error for a
  // device not found writes them as 0c2e instead.
  EXPECT_TRUE(Logged("[INFO ] Found HID device front (C2E:B6A)."));
  EXPECT_TRUE(Logged("[INFO ] Device front: claimed interface and endpoint. Listening for scans..."));
  EXPECT_TRUE(Logged("[DEBUG] Got HID barcode from front: 12345"));
  const auto e = Entry(ctx, "front");
  EXPECT_EQ(e.TotalEvents, 1);
  EXPECT_NE(e.LastEventTimestamp, framework::TDateTime{});
}

TEST(HidScanner, ACodeCannotForgeALogLine) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  auto bus = BusWith({Scanner()});
  TScriptedHidScanner s(HidScanner("forge"), &ctx, bus);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  // Enter and a key in one report do not end the code, so it holds a CR;
  // the Escape key gives ESC.
  for (const auto& r : Typed("1")) bus->Push({LIBUSB_SUCCESS, r});
  // 0x28 is Enter and 0x1F is the key 2, so this report adds "\r2". With the "1" before it and the
  // "026-12-18" after it, the code holds a CR followed by what looks like the start of a log line.
  bus->Push({LIBUSB_SUCCESS, KeyReport(0, {0x28, 0x1F})});
  for (const auto& r : Typed("026-12-18 00:00:00.000 [ERROR] FORGED\x1b[2J\r")) bus->Push({LIBUSB_SUCCESS, r});
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 5s));
  // The listener gets the code unaltered, with the raw CR and ESC inside. Only the closing Enter
  // is gone.
  EXPECT_EQ(scans.Scans()[0], TScan("forge", "1\r2026-12-18 00:00:00.000 [ERROR] FORGED\x1b[2J"));
  // In the log the CR appears as the two characters \r and the ESC as \x1B, so the code stays on
  // one line. The real CR LF at the end of the text searched for is the end of the log line.
  EXPECT_TRUE(Logged("[DEBUG] Got HID barcode from forge: 1\\r2026-12-18 00:00:00.000 [ERROR] FORGED\\x1B[2J\r\n"));
  EXPECT_FALSE(Logged("\r2026-12-18 00:00:00.000 [ERROR] FORGED"));
}

TEST(HidScanner, OpenFailuresAreRetried) {
  TVeshardAppContext ctx;
  // The vendor matches but the product does not, which must count as not found.
  auto bus = BusWith({Scanner(kVendor, 0x0001)});
  TScriptedHidScanner s(HidScanner("late"), &ctx, bus);
  s.Start();
  ASSERT_TRUE(WaitStatus(ctx, "late", framework::stError, "LibUSB error: Couldn't find or open device 0c2e:0b6a"));
  EXPECT_EQ(s.GetInfoJSON()["status"], "Error");
  // Unplugged again before the bus can be read.
  bus->SetListResult(LIBUSB_ERROR_NO_MEM);
  ASSERT_TRUE(WaitStatus(ctx, "late", framework::stError, "LibUSB error: Get device list: LIBUSB_ERROR_NO_MEM"));
  // This device has the right ids but refuses to be opened, so the pass gets one step further than
  // before and fails with another message.
  auto refused = Scanner();
  refused.OpenResult = LIBUSB_ERROR_ACCESS;
  bus->SetDevices({refused});
  bus->SetListResult(LIBUSB_SUCCESS);
  ASSERT_TRUE(WaitStatus(ctx, "late", framework::stError, "LibUSB error: Open: LIBUSB_ERROR_ACCESS"));
  EXPECT_EQ(bus->CountCalls("Close #0"), 0u) << "nothing to close";
  bus->SetDevices({Scanner()});
  // The same worker goes through all three failures and then listens, without being started again.
  ASSERT_TRUE(WaitListening(s));
  EXPECT_EQ(Entry(ctx, "late").Status, framework::stOK);
  EXPECT_EQ(Entry(ctx, "late").StatusMessage, "LibUSB error: Open: LIBUSB_ERROR_ACCESS") << "message left in place";
  EXPECT_FALSE(s.Finished());
}

TEST(HidScanner, AMissingInterfaceWaitsFiveSecondsAndIsRetried) {
  TVeshardAppContext ctx;
  auto d = Scanner();
  // Both interfaces have an Interrupt IN endpoint, so only their numbers can rule them out: the
  // first has alternate setting 1 instead of 0, the second is interface 1 instead of 0.
  d.Interfaces = {{0, 1, {{0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT}}}, {1, 0, {{0x82, LIBUSB_TRANSFER_TYPE_INTERRUPT}}}};
  auto bus = BusWith({d});
  TStatusHistory history(ctx, "noitf");
  TScriptedHidScanner s(HidScanner("noitf"), &ctx, bus);
  s.Start();
  ASSERT_TRUE(WaitStatus(ctx, "noitf", framework::stError, "Interface error"));
  EXPECT_TRUE(Logged("[ERROR] Device noitf: could not find a suitable interface on the HID device."));
  // Swapped while the worker sits out its wait, so that the next pass finds a usable device.
  bus->SetDevices({Scanner()});
  // Ten seconds cover the five-second wait and the reopening. The text is "OK/Terminated" because
  // the new pass sets the status to OK but leaves the message of the pass that ended.
  ASSERT_TRUE(test::WaitUntil([&] { return history.Seen("OK/Terminated"); }, 10s));
  EXPECT_EQ(history.Texts(), (std::vector<std::string>{"Unknown/Initialising", "OK/Running", "Error/Interface error",
                                                       "Error/Terminated", "OK/Terminated"}));
  ASSERT_TRUE(WaitListening(s));
  const auto calls = bus->Calls();
  // The interface is looked for before anything is claimed, so the handle is closed straight after
  // the configuration is read.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
            (std::vector<std::string>{"Init", "List", "Open #0", "FreeList", "Config", "Close #0"}))
      << "nothing claimed, so nothing released";
  EXPECT_EQ(bus->CountCalls("Release 0"), 0u);
}

TEST(HidScanner, AMissingEndpointWaitsFiveSecondsReleasesAndCloses) {
  TVeshardAppContext ctx;
  auto d = Scanner();
  // An OUT interrupt endpoint and a bulk IN endpoint: neither will do.
  d.Interfaces = {{0, 0, {{0x01, LIBUSB_TRANSFER_TYPE_INTERRUPT}, {0x82, LIBUSB_TRANSFER_TYPE_BULK}}}};
  auto bus = BusWith({d});
  TStatusHistory history(ctx, "noep");
  TScriptedHidScanner s(HidScanner("noep"), &ctx, bus);
  s.Start();
  ASSERT_TRUE(WaitStatus(ctx, "noep", framework::stError, "Endpoint error"));
  EXPECT_TRUE(Logged("[ERROR] Device noep: could not find an Interrupt IN endpoint on the interface."));
  // The pass ends only after its five-second wait, hence the longer limit.
  ASSERT_TRUE(test::WaitUntil([&] { return history.Seen("Error/Terminated"); }, 10s));
  const auto texts = history.Texts();
  ASSERT_GE(texts.size(), 4u);
  // The device stays unusable and the worker goes on trying, so later passes may add texts. Only
  // the first four are certain.
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4),
            (std::vector<std::string>{"Unknown/Initialising", "OK/Running", "Error/Endpoint error", "Error/Terminated"}));
  const auto calls = bus->Calls();
  ASSERT_GE(calls.size(), 8u);
  // Here the interface was claimed before the endpoint was found missing, so it has to be
  // released, and before the close.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 8),
            (std::vector<std::string>{"Init", "List", "Open #0", "FreeList", "Config", "Claim 0", "Release 0",
                                      "Close #0"}));
  // A successful claim is not enough: without an endpoint the scanner's own status does not become
  // OK.
  EXPECT_EQ(s.GetInfoJSON()["status"], "Error");
}

TEST(HidScanner, AClaimThatFailsIsRetriedWithoutEndingTheWorker) {
  struct TCase {
    const char* Name;
    // Results for the claims in order. They cover the first pass only; once they are used up, a
    // claim succeeds.
    std::vector<int> Claims;
    bool CanDetach;
    // What the query for a kernel driver answers: 1 for active, 0 for none.
    int KernelActive;
    int DetachResult;
    const char* Error;
    std::vector<std::string> Calls;  // after "Config", up to the close
  };
  // Only LIBUSB_ERROR_BUSY leads on to the kernel driver; a refused access ends the pass at once.
  // Each further step depends on the one before, so the call lists grow from case to case. The
  // error shown is that of the last step that failed: when the detach fails it is
  // LIBUSB_ERROR_NOT_FOUND, not the earlier BUSY.
  const TCase cases[] = {
      {"refused", {LIBUSB_ERROR_ACCESS}, true, 1, 0, "LIBUSB_ERROR_ACCESS", {"Claim 0", "Close #0"}},
      {"busy without detach support",
       {LIBUSB_ERROR_BUSY},
       false,
       1,
       0,
       "LIBUSB_ERROR_BUSY",
       {"Claim 0", "CanDetach", "Close #0"}},
      {"busy without a kernel driver",
       {LIBUSB_ERROR_BUSY},
       true,
       0,
       0,
       "LIBUSB_ERROR_BUSY",
       {"Claim 0", "CanDetach", "KernelDriverActive 0", "Close #0"}},
      {"busy and the detach fails",
       {LIBUSB_ERROR_BUSY},
       true,
       1,
       LIBUSB_ERROR_NOT_FOUND,
       "LIBUSB_ERROR_NOT_FOUND",
       {"Claim 0", "CanDetach", "KernelDriverActive 0", "Detach 0", "Close #0"}},
      {"busy after the detach",
       {LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY},
       true,
       1,
       0,
       "LIBUSB_ERROR_BUSY",
       {"Claim 0", "CanDetach", "KernelDriverActive 0", "Detach 0", "Claim 0", "Close #0"}},
  };
  // Every case runs at once: each waits two seconds before its retry.
  struct TRun {
    // The order of the members matters, as they are destroyed from the last to the first: the
    // worker stops before the history it reports to, and both go before the context.
    std::unique_ptr<TVeshardAppContext> Ctx = std::make_unique<TVeshardAppContext>();
    std::shared_ptr<TScriptedUsbBus> Bus = BusWith({Scanner()});
    std::unique_ptr<TStatusHistory> History;
    std::unique_ptr<TScriptedHidScanner> Worker;
  };
  std::vector<TRun> runs(std::size(cases));
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& c = cases[i];
    // Attached before the worker is constructed, so that its first text is caught.
    runs[i].History = std::make_unique<TStatusHistory>(*runs[i].Ctx, "claim" + std::to_string(i));
    // The claim results and the driver's answers have to be in place before Start, since the
    // worker may claim at any moment after it.
    runs[i].Bus->QueueClaimResults(c.Claims);
    runs[i].Bus->SetKernelDriver(c.CanDetach, c.KernelActive, c.DetachResult);
    runs[i].Worker =
        std::make_unique<TScriptedHidScanner>(HidScanner("claim" + std::to_string(i)), runs[i].Ctx.get(), runs[i].Bus);
    runs[i].Worker->Start();
  }
  // The checks run one after another, but the waits overlap. By the time a later case is looked
  // at, its retry is usually over, and the history still holds the texts shown meanwhile.
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.Name);
    const std::string name = "claim" + std::to_string(i);
    auto& r = runs[i];
    // The second pass claims without trouble.
    const std::string shown = std::string("LibUSB error: Claim: ") + c.Error;
    ASSERT_TRUE(test::WaitUntil([&] { return r.History->Seen("OK/" + shown); }, 5s));
    // Until then the claim's failure was shown, and nothing else.
    EXPECT_EQ(r.History->Texts(), (std::vector<std::string>{"Unknown/Initialising", "OK/Running",
                                                            "Error/" + shown, "OK/" + shown}));
    EXPECT_TRUE(Logged("[WARN ] Device " + name + ": could not claim interface: " + c.Error));
    EXPECT_FALSE(r.Worker->Finished());
    auto calls = r.Bus->Calls();
    auto config = std::find(calls.begin(), calls.end(), "Config");
    ASSERT_NE(config, calls.end());
    // Takes as many calls after the first "Config" as the case lists. They are certain to be
    // there, and one more after them, because "OK/" shows only once the second pass has claimed.
    // In the refused case that is config+1 and config+2, and config+3 is the next call.
    std::vector<std::string> firstPass(config + 1, config + 1 + static_cast<std::ptrdiff_t>(c.Calls.size()));
    EXPECT_EQ(firstPass, c.Calls) << "no release of an interface never claimed";
    // The next pass begins with "List" and not "Init": the USB context is kept from pass to pass.
    EXPECT_EQ(*(config + 1 + static_cast<std::ptrdiff_t>(c.Calls.size())), "List") << "then the next pass";
    EXPECT_EQ(r.Bus->CountCalls("Open #0"), 2u);
  }
}

TEST(HidScanner, ABusyInterfaceIsTakenFromTheKernelDriver) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  auto bus = BusWith({Scanner()});
  // One busy result only, so the claim repeated after the detach succeeds within the same pass.
  bus->QueueClaimResults({LIBUSB_ERROR_BUSY});
  bus->SetKernelDriver(true, 1, LIBUSB_SUCCESS);
  TScriptedHidScanner s(HidScanner("kbd"), &ctx, bus);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  auto calls = bus->Calls();
  auto config = std::find(calls.begin(), calls.end(), "Config");
  ASSERT_NE(config, calls.end());
  // Compared up to the end of the list, so any further recorded call after the second claim would
  // fail the test.
  EXPECT_EQ(std::vector<std::string>(config + 1, calls.end()),
            (std::vector<std::string>{"Claim 0", "CanDetach", "KernelDriverActive 0", "Detach 0", "Claim 0"}));
  for (const auto& r : Typed("9\r")) bus->Push({LIBUSB_SUCCESS, r});
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 5s));
  EXPECT_EQ(scans.Scans()[0].second, "9");
}

TEST(HidScanner, AReadErrorEndsThePassAndTheDeviceIsOpenedAgain) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  auto bus = BusWith({Scanner()});
  TScriptedHidScanner s(HidScanner("io"), &ctx, bus);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  for (const auto& r : Typed("12")) bus->Push({LIBUSB_SUCCESS, r});
  // Unlike a timeout, which is skipped, this error makes the worker release, close and open the
  // device again.
  bus->Push({LIBUSB_ERROR_IO, ""});
  // Has to come before the wait for listening. Until the error is read, the scanner still reports
  // OK from its first pass, and WaitListening would return too early.
  ASSERT_TRUE(test::WaitUntil([&] { return bus->CountCalls("Open #0") == 2; }, 5s));
  ASSERT_TRUE(WaitListening(s));
  EXPECT_TRUE(Logged("[WARN ] Device io: USB read error: LIBUSB_ERROR_IO. Assuming device disconnected."));
  EXPECT_EQ(Entry(ctx, "io").Status, framework::stOK);
  EXPECT_EQ(Entry(ctx, "io").StatusMessage, "Terminated") << "the pass ended; the reopening left the message";
  // One release and one close for two openings, since the second pass is still listening.
  EXPECT_EQ(bus->CountCalls("Release 0"), 1u);
  EXPECT_EQ(bus->CountCalls("Close #0"), 1u);
  // The code being collected was dropped with the pass.
  for (const auto& r : Typed("3\r")) bus->Push({LIBUSB_SUCCESS, r});
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 5s));
  // If the collected keys had outlived the pass, the code would be "123".
  EXPECT_EQ(scans.Scans()[0].second, "3");
}

TEST(HidScanner, ACodeTooLongIsDroppedWithAWarning) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  auto bus = BusWith({Scanner()});
  TScriptedHidScanner s(HidScanner("long"), &ctx, bus);
  s.Start();
  ASSERT_TRUE(WaitListening(s));
  auto pressA = [&](size_t count) {
    // One report for each character and no releases in between; the same key pressed again still
    // counts as a new character.
    for (size_t i = 0; i < count; ++i) bus->Push({LIBUSB_SUCCESS, KeyReport(0, {0x04})});
  };
  auto enter = [&] { bus->Push({LIBUSB_SUCCESS, KeyReport(0, {0x28})}); };
  pressA(4096);
  enter();
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 1; }, 10s));
  EXPECT_EQ(scans.Scans()[0].second, std::string(4096, 'a')) << "the longest code kept";
  // Searched without a device name, so no other scanner in this log may have dropped a long code
  // either.
  EXPECT_EQ(CountLogged("code longer than"), 0u);
  // One too many: the whole run is dropped up to its Enter.
  pressA(4097);
  enter();
  for (const auto& r : Typed("1\r")) bus->Push({LIBUSB_SUCCESS, r});
  // The same with the Enter in the report that goes past the limit.
  pressA(4095);
  // 4095 characters and two more make 4097, one over the limit, and the Enter in the same report
  // ends the run there. Were it overlooked, the "2" that follows would be dropped as part of the
  // long run.
  bus->Push({LIBUSB_SUCCESS, KeyReport(0, {0x04, 0x04, 0x28})});
  for (const auto& r : Typed("2\r")) bus->Push({LIBUSB_SUCCESS, r});
  // The dropped runs deliver nothing to wait for, so the test waits until the script is used up.
  ASSERT_TRUE(bus->WaitIdle(10s));
  EXPECT_EQ(scans.Scans(), (std::vector<TScan>{{"long", std::string(4096, 'a')}, {"long", "1"}, {"long", "2"}}));
  EXPECT_EQ(CountLogged("[WARN ] Device long: code longer than 4096 bytes dropped"), 2u) << "once per long run";
  // A long run ended by a pause: the next scan starts clean.
  pressA(4200);
  // 0x20 is the key 3, sent 2000 ms after the last "a". The pause ends the long run although no
  // Enter came, so this key starts a new code. Without that, it would be dropped along with the
  // run.
  bus->Push({LIBUSB_SUCCESS, KeyReport(0, {0x20}), 2000ms});
  enter();
  ASSERT_TRUE(test::WaitUntil([&] { return scans.Count() == 4; }, 10s));
  EXPECT_EQ(scans.Scans()[3].second, "3");
}

TEST(HidScanner, StoppingReleasesAndClosesTheDevice) {
  TVeshardAppContext ctx;
  TScanLog scans(ctx);
  auto bus = BusWith({Scanner()});
  // Held by pointer so that the test can destroy the scanner while context and bus live on to be
  // examined.
  auto s = std::make_unique<TScriptedHidScanner>(HidScanner("stop"), &ctx, bus);
  s->Start();
  ASSERT_TRUE(WaitListening(*s));
  for (const auto& r : Typed("12")) bus->Push({LIBUSB_SUCCESS, r});
  // Makes sure that "12" has been read before the stop, so the worker is holding an unfinished
  // code when it is destroyed.
  ASSERT_TRUE(bus->WaitIdle(5s));
  s.reset();
  const auto calls = bus->Calls();
  ASSERT_GE(calls.size(), 3u);
  // The order is fixed: the interface is released while the handle is open, and the handle is
  // closed before its context ends.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"Release 0", "Close #0", "Exit"}));
  EXPECT_EQ(bus->CountCalls("Init"), 1u);
  EXPECT_EQ(scans.Count(), 0u) << "a code without Enter is dropped";
  EXPECT_EQ(Entry(ctx, "stop").StatusMessage, "(absent)");
}

TEST(HidScanner, IdsFromThePropertiesAndTheInfo) {
  struct TCase {
    const char* Vendor;  // nullptr: absent
    const char* Product;
    uint16_t VendorId;
    uint16_t ProductId;
    const char* VendorText;
    const char* ProductText;
  };
  // The properties are hex digits without a prefix, in either case. Length does not matter as long
  // as the value fits 16 bits, so "0000FFFF" is accepted. An absent property gives 0. The info
  // shows the ids with a "$", in upper case and without leading zeros.
  const TCase cases[] = {
      {"0c2e", "0b6a", 0x0C2E, 0x0B6A, "$C2E", "$B6A"},
      {"C2E", "b6A", 0x0C2E, 0x0B6A, "$C2E", "$B6A"},
      {"0000FFFF", "1", 0xFFFF, 0x0001, "$FFFF", "$1"},
      {nullptr, nullptr, 0, 0, "$0", "$0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Vendor == nullptr ? "absent" : c.Vendor);
    TVeshardAppContext ctx;
    std::vector<std::pair<std::string, std::string>> props;
    if (c.Vendor != nullptr) props.emplace_back("vendor_id", c.Vendor);
    if (c.Product != nullptr) props.emplace_back("product_id", c.Product);
    // The scanner is never started, so an empty bus will do: ids and info are ready after the
    // construction.
    auto bus = BusWith({});
    TScriptedHidScanner s(HidScanner("ids", props), &ctx, bus);
    EXPECT_EQ(s.VendorId, c.VendorId);
    EXPECT_EQ(s.ProductId, c.ProductId);
    json info = s.GetInfoJSON();
    std::vector<std::string> keys;
    // An ordered_json keeps its keys in the order they were added, so this checks the order of the
    // fields and not just their presence.
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name", "type", "subtype", "properties", "vendor_id", "product_id", "status"}));
    EXPECT_EQ(info["vendor_id"], c.VendorText);
    EXPECT_EQ(info["product_id"], c.ProductText);
    EXPECT_EQ(info["status"], "Error");
    EXPECT_EQ(info["subtype"], "hid");
  }
}

TEST(HidScanner, ABadIdOrContextFailsTheConstruction) {
  struct TCase {
    std::string Key;
    std::string Value;
    std::string Error;
  };
  // The quoted text carries a "$" ahead of the configured value, so "$0b6a" is reported as
  // "$$0b6a". "10000" is valid hex but 65536, one more than 16 bits hold, and gets the same
  // message. An empty value is an error, unlike an absent one, which gives 0.
  const TCase cases[] = {
      {"vendor_id", "0x0c2e", "'$0x0c2e' is not a valid integer value"},
      {"product_id", "$0b6a", "'$$0b6a' is not a valid integer value"},
      {"vendor_id", "", "'$' is not a valid integer value"},
      {"vendor_id", "12g4", "'$12g4' is not a valid integer value"},
      {"product_id", " 0b6a", "'$ 0b6a' is not a valid integer value"},
      {"product_id", "-1", "'$-1' is not a valid integer value"},
      {"vendor_id", "10000", "'$10000' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key + "=" + c.Value);
    TVeshardAppContext ctx;
    auto bus = BusWith({});
    std::vector<std::pair<std::string, std::string>> props{{"vendor_id", "0c2e"}, {"product_id", "0b6a"}};
    // One id is replaced and the other stays valid, so the error can come only from the value
    // under test.
    for (auto& p : props)
      if (p.first == c.Key) p.second = c.Value;
    try {
      TScriptedHidScanner s(HidScanner("bad", props), &ctx, bus);
      ADD_FAILURE() << "constructed";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
    // The ids are checked before libusb is touched, so a constructor that throws here has no
    // context to give back.
    EXPECT_EQ(bus->CountCalls("Init"), 0u) << "no USB context for a bad configuration";
  }
  TVeshardAppContext ctx;
  auto bus = BusWith({});
  // The configuration is good this time, so the construction gets as far as the USB context and
  // fails there.
  bus->SetInitResult(LIBUSB_ERROR_NO_MEM);
  try {
    TScriptedHidScanner s(HidScanner("noctx"), &ctx, bus);
    ADD_FAILURE() << "constructed without a USB context";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("LIBUSB_ERROR_NO_MEM"), std::string::npos) << e.what();
  }
  EXPECT_EQ(bus->CountCalls("Exit"), 0u) << "no context to end";
}

// libusb itself: a device no bus holds is reported as not found; in a
// sandbox without USB the context may not even come up, which must fail the
// construction cleanly.
TEST(HidScanner, WithLibUsbItself) {
  TVeshardAppContext ctx;
  // Declared outside the try block, so that only the construction is guarded; a failure after it
  // is a real one and must not turn into a skip.
  std::unique_ptr<THidScannerThread> s;
  try {
    s = std::make_unique<THidScannerThread>(HidScanner("real", {{"vendor_id", "fffe"}, {"product_id", "fffd"}}),
                                            &ctx);
  } catch (const std::exception& e) {
    // rfind with position 0 is a test for the prefix. The error's name after it depends on the
    // machine, so it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot initialise libusb: LIBUSB_ERROR_", 0), 0u) << e.what();
    // Returns from the test, so the lines below never run with an empty pointer.
    GTEST_SKIP() << "no USB here: " << e.what();
  }
  s->Start();
  ASSERT_TRUE(WaitStatus(ctx, "real", framework::stError, "LibUSB error: Couldn't find or open device fffe:fffd"));
  s.reset();
  EXPECT_EQ(Entry(ctx, "real").StatusMessage, "(absent)");
}

}  // namespace
}  // namespace vesmer::hardware
