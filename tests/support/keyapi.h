#pragma once
// A test service on the API thread base: the key "good" gives the role
// "administrator", the key "user" the role "operator"; anything else is refused.

#include "framework/basethreadapi.h"

namespace vesmer::test {

class TKeyAuthApi : public framework::TBaseApiThread {
 public:
  using TBaseApiThread::TBaseApiThread;
  using TBaseApiThread::AddRoute;
  using TBaseApiThread::BuildStatus;

 protected:
  bool Authorize(const framework::THttpRequest& request, std::string& role, std::string& reason) override {
    std::string key = request.GetHeader("X-API-KEY");
    if (key == "good" || key == "user") {
      role = key == "good" ? "administrator" : "operator";
      return true;
    }
    reason = "Invalid \"API\" key";
    return false;
  }
};

// Installs a configuration listening on a free port with the given whitelist.
void UseTestConfig(const std::string& whitelist = "127.0.0.1");

}  // namespace vesmer::test
