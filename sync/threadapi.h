#pragma once
// The synchronisation service's HTTP API thread: the base routes, then the
// replication routes under /api/repl, answered from the sender worker.

#include <string>
#include <vector>

#include "framework/apikey.h"
#include "framework/resourcegate.h"
#include "sync/commoditycheck.h"
#include "sync/threadsync.h"

namespace vesmer::sync {

// The routes that work on the databases (the set-up and the history check)
// take turns at them through gates, so that they never hold the whole
// handler pool: "The sender database" admits one request at a time and lets
// seven wait, "The receiver databases" four and four, each wait up to 10 s;
// a request refused its turn answers 503. The other routes wait on nothing.
class THttpServerThread : public framework::TApiKeyApiThread<TDBWorkerThread> {
 public:
  // CutDatabaseWaits is one of the server's cancellers (run by its stop).
  THttpServerThread(TDBWorkerThread* dbWorker, framework::TSharedAppContext* context);

  static constexpr std::chrono::milliseconds kTurnWait{10000};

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

 private:
  // A stop: refuses turns from now on and cuts short the database calls of
  // running requests and of any that reach a database later, so that the
  // server's stop does not wait for them.
  void CutDatabaseWaits();

  framework::TResourceGate FSenderGate{"The sender database", 1, 7, &framework::OutsideWaits()};
  framework::TResourceGate FReceiverGate{"The receiver databases", 4, 4, &framework::OutsideWaits()};
  TCheckCalls FCheckCalls;
};

}  // namespace vesmer::sync
