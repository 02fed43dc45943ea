#pragma once
// The API-key check of the services whose clients authorise with the one
// configured key (the REST and synchronisation services): the "X-API-KEY"
// header must equal the configured key, which gives the role
// "administrator"; while no key is configured every request is refused.

#include <string>
#include <string_view>

#include "framework/basethreadapi.h"
#include "framework/baseconfig.h"

namespace vesmer::framework {

// Compares in time that depends only on the lengths, never on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The check itself; reasons "API token required", "API key is not set",
// "API key does not match".
bool CheckApiKey(const THttpRequest& request, const std::string& configuredKey, std::string& role,
                 std::string& reason);

// The API thread of a service whose clients authorise with the API key and
// whose handlers call one database worker.
template <class TWorker>
class TApiKeyApiThread : public TBaseApiThread {
 public:
  TApiKeyApiThread(TWorker* dbWorker, TSharedAppContext* context)
      : TBaseApiThread(context), DBWorker(dbWorker) {}

 protected:
  bool Authorize(const THttpRequest& request, std::string& role, std::string& reason) override {
    TBaseConfig* config = GConfig();
    return CheckApiKey(request, config != nullptr ? config->ApiKey : std::string(), role, reason);
  }

  TWorker* DBWorker;
};

}  // namespace vesmer::framework
