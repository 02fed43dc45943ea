#pragma once
// A test API thread serving on a free loopback port for the length of a test.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/appcontext.h"
#include "framework/baseconfig.h"
#include "tests/support/keyapi.h"

namespace vesmer::test {

template <class TApi>
class TApiTest : public testing::Test {
 protected:
  // Installs a test configuration with that whitelist, makes the API over the
  // context, lets `tune` set it up and starts it.
  void StartApi(const std::string& whitelist, framework::TSharedAppContext* context,
                const std::function<void(TApi&)>& tune = {}) {
    UseTestConfig(whitelist);
    api = std::make_unique<TApi>(context);
    if (tune) tune(*api);
    api->Start();
    ASSERT_TRUE(api->WaitUntilListening(std::chrono::seconds(5))) << api->ListenError();
    port = api->ListeningPort();
  }
  void TearDown() override {
    if (api) {
      api->StopServer();
      api->WaitFor();
    }
    framework::SetGConfig(nullptr);
  }
  std::unique_ptr<TApi> api;
  uint16_t port = 0;
};

}  // namespace vesmer::test
