/*
 * Builds a test configuration on port 0 with the caller's whitelist and moves it into the
 * framework's global configuration.
 */
#include "tests/support/keyapi.h"

#include "framework/baseconfig.h"

namespace vesmer::test {

void UseTestConfig(const std::string& whitelist) {
  auto config = std::make_unique<framework::TBaseConfig>("test.ini");
  config->Port = 0;
  config->Whitelist = whitelist;
  config->ApiKey = "secret-key-never-shown";
  framework::SetGConfig(std::move(config));
}

}  // namespace vesmer::test
