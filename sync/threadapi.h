#pragma once
// The synchronisation service's HTTP API thread: the base routes, then the
// replication routes under /api/repl, answered from the sender worker.

#include <string>
#include <vector>

#include "framework/apikey.h"
#include "sync/threadsync.h"

namespace vesmer::sync {

class THttpServerThread : public framework::TApiKeyApiThread<TDBWorkerThread> {
 public:
  using TApiKeyApiThread::TApiKeyApiThread;

 protected:
  // The workers of this service have no devices: those members are left out.
  void BuildStatus(nlohmann::ordered_json& status) override;
  void RegisterRoutes() override;

#define VESMER_HANDLER(name)                                                                                    \
  void name(const std::vector<std::string>& params, const std::string& role, const framework::THttpRequest& req, \
            framework::THttpResponse& resp)
  VESMER_HANDLER(HandleReplCheck);
  VESMER_HANDLER(HandleReplCheckAll);
  VESMER_HANDLER(HandleReplStatus);
  VESMER_HANDLER(HandleReplInitialize);
  VESMER_HANDLER(HandleReplReceivers);
  VESMER_HANDLER(HandleReplReceiver);
#undef VESMER_HANDLER
};

}  // namespace vesmer::sync
