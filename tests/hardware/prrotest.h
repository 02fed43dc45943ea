#pragma once
// What the fiscal register tests share: key files for the signature
// library's test double (VESTEST_EUSIGN_DOUBLE_DIR), a register started on it
// and waited for, and the double's call log.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hardware/devices/deviceprro.h"
#include "hardware/veshardcontext.h"
#include "tests/hardware/devicetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempdir.h"

namespace vesmer::test {

inline const std::string kDoubleDir = VESTEST_EUSIGN_DOUBLE_DIR;
inline const std::string kKeyPassword = "pw-Key-Secret-4417";

using TProps = std::vector<std::pair<std::string, std::string>>;

// "yyyy-mm-dd hh:nn" of local time `seconds` from now, as a key file's expiry.
inline std::string LocalExpiry(long seconds) {
  std::time_t when = std::time(nullptr) + seconds;
  std::tm tm{};
  localtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PrroRig : public ::testing::Test {
 protected:
  PrroRig() {
    WriteFile(EuLogPath(), "");
    FEnv.Set("VESTEST_EU_LOG", EuLogPath());
    FEnv.Set("VESTEST_EU_FAIL", std::nullopt);
  }
  void TearDown() override {
    FWorkers.clear();
    hardware::FinalizeSignLibrary();
  }

  std::string EuLogPath() const { return FTemp / "eu.log"; }
  std::vector<std::string> EuLog() const { return TextLines(ReadFile(EuLogPath())); }
  // The double's calls after the first `from` lines.
  std::vector<std::string> EuLogSince(size_t from) const {
    std::vector<std::string> lines = EuLog();
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
  }

  // A folder under the test's temporary folder (created), ending without "/".
  std::string Folder(const std::string& name) {
    std::string path = FTemp / name;
    ::mkdir(path.c_str(), 0700);
    return path;
  }

  // A key file for the double; `extra` lines follow password and cn.
  std::string Key(const std::string& name, const std::string& cn, const std::string& extra = "",
                  const std::string& password = kKeyPassword) {
    std::string path = FTemp / name;
    WriteFile(path, "password=" + password + "\ncn=" + cn + "\n" + extra);
    return path;
  }

  // The properties of a register on the double; `overrides` replace or add.
  TProps Props(const std::string& keyPath, const TProps& overrides = {}) {
    TProps props = {{"key_path", keyPath},       {"key_password", kKeyPassword},
                    {"certs_path", Folder("certs")}, {"lib_path", kDoubleDir},
                    {"timeout_ms", "3000"},      {"http_retries", "2"},
                    {"http_retry_delay_ms", "20"}};
    for (const auto& [k, v] : overrides) {
      bool replaced = false;
      for (auto& p : props)
        if (p.first == k) {
          p.second = v;
          replaced = true;
        }
      if (!replaced) props.emplace_back(k, v);
    }
    return props;
  }

  // Starts a register and waits for the end of its start-up.
  hardware::TPrroWorkerThread& StartRegister(const std::string& name, const TProps& props) {
    auto worker = std::make_unique<hardware::TPrroWorkerThread>(DeviceConfig(name, "prro", "", props), &FContext);
    FContext.RegisterDevice(name, worker.get());
    worker->Start();
    bool ended = WaitUntil(
        [&] {
          framework::TWorkerStatus e;
          return FContext.TryGetWorkerStatus(name, e) && e.Status != framework::stUnknown;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(ended) << "start-up of " << name << " did not end";
    FWorkers.push_back(std::move(worker));
    return *FWorkers.back();
  }

  // Stops and frees a register started here.
  void StopRegister(hardware::TPrroWorkerThread& worker) {
    for (auto it = FWorkers.begin(); it != FWorkers.end(); ++it)
      if (it->get() == &worker) {
        FWorkers.erase(it);
        return;
      }
  }

  framework::TWorkerStatus EntryOf(const std::string& name) const { return Entry(FContext, name); }

  TempDir FTemp;
  EnvGuard FEnv;
  hardware::TVeshardAppContext FContext;
  std::vector<std::unique_ptr<hardware::TPrroWorkerThread>> FWorkers;
};

}  // namespace vesmer::test
