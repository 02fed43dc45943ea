#pragma once
// A test of a service's configuration: the application-data folders lead to a
// fresh temporary folder only, and the global configuration goes at the end.

#include <string>

#include <gtest/gtest.h>

#include "framework/baseconfig.h"
#include "platform/folders.h"
#include "tests/support/tempdir.h"

namespace vesmer::test {

class TConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    env.Set("LOCALAPPDATA", tmp.Path());
    env.Set("APPDATA", std::nullopt);
    env.Set("ProgramData", std::nullopt);
  }
  void TearDown() override { framework::SetGConfig(nullptr); }
  // Writes the service's INI file where it is looked for first.
  void WriteIni(const std::string& fileName, const std::string& text) {
    platform::MakeDirs(tmp / "Vesmer");
    WriteFile(tmp / ("Vesmer/" + fileName), text);
  }
  TempDir tmp;
  EnvGuard env;
};

}  // namespace vesmer::test
