#pragma once
// The hardware service's HTTP API thread: the base routes, the token routes
// and the device routes, authorised by the tokens of the token store.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/basethreadapi.h"
#include "hardware/veshardcontext.h"

namespace vesmer::hardware {

class THttpServerThread : public framework::TBaseApiThread {
 public:
  explicit THttpServerThread(TVeshardAppContext* context);

  // The roles a token may carry.
  static bool IsKnownRole(const std::string& role);

 protected:
  // The base document, then each fiscal register's details.
  void BuildStatus(nlohmann::ordered_json& status) override;
  void RegisterSchemas(nlohmann::ordered_json& schemas) override;
  // The token of "X-API-KEY"; while no token store exists, the one request
  // that creates it (from this machine only) goes through as "Empty".
  bool Authorize(const framework::THttpRequest& request, std::string& role, std::string& reason) override;
  void RegisterRoutes() override;

  // Answers for a redirect device of that name; false when there is none.
  bool HandleRedirectDevice(const std::string& deviceName, framework::THttpResponse& response);

#define VESMER_HANDLER(name)                                                                                    \
  void name(const std::vector<std::string>& params, const std::string& role, const framework::THttpRequest& req, \
            framework::THttpResponse& resp)
  VESMER_HANDLER(HandleInitialise);
  VESMER_HANDLER(HandleListTokens);
  VESMER_HANDLER(HandleCreateToken);
  VESMER_HANDLER(HandleRevokeToken);
  VESMER_HANDLER(HandleScannerStatus);
  VESMER_HANDLER(HandlePrroDocument);
  VESMER_HANDLER(HandlePrint);
  VESMER_HANDLER(HandleWeight);
  VESMER_HANDLER(HandleGetRedirect);
  VESMER_HANDLER(HandleEvents);
#undef VESMER_HANDLER
  void HandlePrroCommand(const std::string& command, const std::vector<std::string>& params, const std::string& role,
                         framework::THttpResponse& resp);

 private:
  TVeshardAppContext* HardwareContext() const { return static_cast<TVeshardAppContext*>(Context); }
};

}  // namespace vesmer::hardware
