// The device worker base, the redirect device and the hardware context, with
// a scripted device class.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "hardware/devices/deviceworkers.h"
#include "hardware/veshardcontext.h"
#include "tests/hardware/devicetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/testlog.h"

namespace vesmer::hardware {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Set up during static initialisation, before the first test runs. The call matters, not the
// pointer; the tests read the log back with TestLogText().
[[maybe_unused]] auto* gLog = test::UseTestLog("devices.log");

TDeviceConfig Device(const std::string& name, const std::string& type, const std::string& subtype,
                     const std::vector<std::pair<std::string, std::string>>& properties) {
  return vesmer::test::DeviceConfig(name, type, subtype, properties);
}

// Fails its start-up or its steps as told.
class TScriptedDevice : public TDeviceWorkerThread {
 public:
  using TDeviceWorkerThread::TDeviceWorkerThread;
  // Stops the thread while this class's overrides and counters still exist; in the base destructor
  // they would already be gone. Tests that stop the device themselves reach these calls a second
  // time.
  ~TScriptedDevice() override {
    Terminate();
    WaitFor();
  }
  // A plain string read by the worker's thread, so it has to be set before Start(). The counters
  // are atomic because tests read them while the thread runs.
  std::string InitFailure;
  std::atomic<int> StepsToFail{0};
  std::atomic<int> Steps{0};
  std::atomic<int> Finalized{0};

 protected:
  void InitDevice() override {
    if (!InitFailure.empty()) throw std::runtime_error(InitFailure);
  }
  void ProcessStep() override {
    // Counted before the possible failure, so a step that throws is included.
    ++Steps;
    if (StepsToFail > 0) {
      // Used up one per step: with 1, the first step throws and the second reaches the pause.
      --StepsToFail;
      throw std::runtime_error("port vanished");
    }
    Pause(2s);  // a device that waits for its hardware
  }
  void FinalizeDevice() override { ++Finalized; }
};

using vesmer::test::Entry;

TEST(DeviceWorker, AFailedStartUpShowsTheErrorAndIdlesUntilTheStop) {
  TVeshardAppContext ctx;
  // Declared after the context, so it is destroyed first and its thread ends while the context it
  // reports to still exists.
  TScriptedDevice d(Device("scan1", "scaner", "serial", {{"device", "/dev/ttyS9"}}), &ctx);
  d.InitFailure = "Cannot open /dev/ttyS9";
  d.Start();
  // The status is set from the worker's thread, so the test polls for it.
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "scan1").Status == framework::stError; }, 5s));
  EXPECT_EQ(Entry(ctx, "scan1").StatusMessage, "Cannot open /dev/ttyS9");
  // The address is published even though the device never opened, so the status still shows which
  // port failed.
  EXPECT_EQ(Entry(ctx, "scan1").Device, "/dev/ttyS9");
  // Gives a wrongly started step time to show up; Steps staying at 0 proves that a failed start-up
  // does not lead into the step loop.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(d.Steps.load(), 0) << "not tried again";
  const auto stopAt = std::chrono::steady_clock::now();
  d.Terminate();
  d.WaitFor();
  // The idle wait has to be woken by the stop. A loop that only looked at the flag after a long
  // sleep would miss this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 100ms);
  // Clean-up runs exactly once even when InitDevice threw, so a FinalizeDevice override has to
  // cope with a device that was only partly set up.
  EXPECT_EQ(d.Finalized.load(), 1);
  EXPECT_EQ(Entry(ctx, "scan1").StatusMessage, "(absent)") << "entry removed at the end";
  const std::string log = test::TestLogText();
  EXPECT_NE(log.find("Failed to initialize device scan1: Cannot open /dev/ttyS9"), std::string::npos);
  EXPECT_NE(log.find("Device thread shutting down for scan1."), std::string::npos);
}

// A failing step, unlike a failing start-up, does not end the work: the error is published and
// logged, and the step is called again after a pause.
TEST(DeviceWorker, AFailingStepIsLoggedAndTheDeviceRunsOn) {
  TVeshardAppContext ctx;
  TScriptedDevice d(Device("scales", "scales", "dummy", {}), &ctx);
  d.StepsToFail = 1;
  d.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "scales").Status == framework::stError; }, 5s));
  EXPECT_EQ(Entry(ctx, "scales").StatusMessage, "port vanished");
  // No property here gives an address, so the placeholder is shown.
  EXPECT_EQ(Entry(ctx, "scales").Device, "N/A");
  // Step 1 threw, so a count of 2 means that the loop called again. The device is then inside its
  // own 2 s pause, which the stop below has to cut short.
  ASSERT_TRUE(test::WaitUntil([&] { return d.Steps.load() >= 2; }, 10s)) << "called again after the pause";
  EXPECT_NE(test::TestLogText().find("Device thread scales failed: port vanished"), std::string::npos);
  // A stop in the middle of the device's own wait.
  const auto stopAt = std::chrono::steady_clock::now();
  d.Terminate();
  d.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 100ms);
  EXPECT_EQ(Entry(ctx, "scales").StatusMessage, "(absent)");
}

// The device is never started: properties and description come from the configuration alone.
TEST(DeviceWorker, PropertiesAndDescription) {
  TVeshardAppContext ctx;
  TScriptedDevice d(Device("prro1", "PRRO", "", {{"key_path", "/keys/k.jks"}, {"Key_Password", "s3cret"},
                                                  {"proxy_pass", "p"}, {"empty", ""}, {"baudrate", "9600"}}),
                    &ctx);
  EXPECT_EQ(d.GetDeviceAddress(), "/keys/k.jks") << "a register shows its key";
  // A property that is present but empty wins over the default; the default is for absent ones.
  EXPECT_EQ(d.GetProperty("empty", "x"), "");
  EXPECT_EQ(d.GetProperty("Baudrate", "none"), "none") << "exact keys";
  json info = d.GetInfoJSON();
  EXPECT_EQ(info["name"], "prro1");
  EXPECT_EQ(info["type"], "PRRO");
  // Five properties go in and three come out. The check below shows that Key_Password is among
  // those left out, so its capitals do not get it past the filter.
  EXPECT_EQ(info["properties"].size(), 3u) << info.dump();
  EXPECT_EQ(info.dump().find("s3cret"), std::string::npos);
}

TEST(RedirectDevice, PublishesWhereTheDeviceIs) {
  TVeshardAppContext ctx;
  TRedirectDeviceThread r(
      Device("far", "printer", "redirect", {{"redirect_url", "http://10.0.0.7:4601"}, {"redirect_name", "p2"}}),
      &ctx);
  // Lacks the required address, to show that the failure is published under its own name while the
  // other redirect runs normally.
  TRedirectDeviceThread broken(Device("lost", "printer", "redirect", {}), &ctx);
  r.Start();
  broken.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "far").StatusMessage == "Running"; }, 5s));
  EXPECT_EQ(Entry(ctx, "far").Device, "http://10.0.0.7:4601");
  // Both sides are parsed, so spacing in the published text does not matter.
  EXPECT_EQ(json::parse(Entry(ctx, "far").Details), json::parse(R"({"redirect_url":"http://10.0.0.7:4601","redirect_name":"p2"})"));
  EXPECT_EQ(r.RedirectUrl(), "http://10.0.0.7:4601");
  EXPECT_EQ(r.RedirectName(), "p2");
  // A separate wait, because the two devices start in threads of their own and either may be
  // first.
  ASSERT_TRUE(test::WaitUntil([&] { return Entry(ctx, "lost").Status == framework::stError; }, 5s));
  EXPECT_EQ(Entry(ctx, "lost").StatusMessage, "Required property \"redirect_url\" not found in config");
  EXPECT_EQ(Entry(ctx, "lost").Device, "N/A");
}

TEST(VeshardContext, OverallStateOfTheWorkers) {
  struct TCase {
    std::vector<const char*> Statuses;
    const char* Overall;
  };
  // The worst status wins, and Unknown counts only when there is nothing else: OK, Warning and
  // Unknown give Warning. Several mixes appear in both orders, so a result that depended on the
  // first or last worker would fail.
  const TCase cases[] = {
      {{}, "Unknown"},
      {{"Unknown", "Unknown"}, "Unknown"},
      {{"OK", "Unknown"}, "OK"},
      {{"Unknown", "OK"}, "OK"},
      {{"OK", "Warning", "Unknown"}, "Warning"},
      {{"Warning", "Unknown", "OK"}, "Warning"},
      {{"OK", "Error", "Warning"}, "Error"},
      {{"Error", "Warning"}, "Error"},
      {{"Warning", "Error"}, "Error"},
  };
  for (const auto& c : cases) {
    json workers = json::array();
    for (const char* s : c.Statuses) workers.push_back({{"workerName", "w"}, {"status", s}});
    EXPECT_EQ(OverallStatus(workers), c.Overall) << workers.dump();
  }
}

// A device with details of its own making, like the fiscal register.
class TRegisterLike : public TScriptedDevice, public IDeviceDetails {
 public:
  using TScriptedDevice::TScriptedDevice;
  // Fixed values that differ from the details stored in the context below, so the test can tell
  // which of the two reached the document.
  json GetDetailsJSON() const override { return json{{"shift", "open"}, {"receipts", 3}}; }
};

TEST(VeshardContext, DevicesByExactNameAndTheStatusDocument) {
  TVeshardAppContext ctx;
  TRegisterLike reg(Device("prro", "prro", "", {}), &ctx);
  // The context is given the device's address, and the lookup below has to return that same
  // object. The name matches by exact case.
  ctx.RegisterDevice("prro", &reg);
  EXPECT_EQ(ctx.GetDevice("prro"), &reg);
  EXPECT_EQ(ctx.GetDevice("PRRO"), nullptr);
  ctx.RegisterWorker("prro", "N/A", "prro", "", framework::stOK, "Running");
  // Stored details that must not appear: for a device that implements IDeviceDetails, the document
  // takes what GetDetailsJSON() returns.
  ctx.SetWorkerDetails("prro", R"({"old":true})");
  ctx.RegisterWorker("scan", "/dev/ttyS0", "scaner", "serial", framework::stWarning, "No data");
  const std::string text = ctx.GetStatusJSON();
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  json doc = json::parse(text);
  std::vector<std::string> keys;
  // ordered_json keeps the order of the text, so this checks the order of the top-level keys as
  // well as their names.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"startupTimestamp", "currentTimestamp", "workers", "type", "version",
                                            "status"}));
  EXPECT_EQ(doc["type"], "status");
  // One worker is OK and the other Warning, so the worse one gives the overall status.
  EXPECT_EQ(doc["status"], "Warning");
  // Workers are found by name, so the test does not depend on their order in the array.
  for (const auto& w : doc["workers"]) {
    if (w["workerName"] == "prro") {
      EXPECT_EQ(w["details"], json({{"shift", "open"}, {"receipts", 3}}));
    }
  }
}

}  // namespace
}  // namespace vesmer::hardware
