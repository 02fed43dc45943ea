/*
 * Answers the replication routes by handing each request to the sender worker or the commodity
 * check and sending back JSON. The set-up and the check of one commodity reach a database, so they
 * are given this object's gates and a limited wait for a turn. A stop works on the same gates and
 * call registry, which is how it reaches requests already in progress.
 */
#include "sync/threadapi.h"

#include <optional>

#include "framework/inifile.h"
#include "framework/jsonutil.h"

namespace vesmer::sync {

using framework::THttpRequest;
using framework::THttpResponse;
using json = nlohmann::ordered_json;

namespace {

// The id of an id route: 400 answers when it is missing or beyond 32 bits.
std::optional<int32_t> RouteId(const std::vector<std::string>& params, THttpResponse& resp) {
  if (params.empty()) {
    framework::TBaseApiThread::SendJSON(resp, "{\"error\":\"Missing ID parameter\"}", 400);
    return std::nullopt;
  }
  // The route pattern admits a digit run of any length, so 2147483648 gets this far, does not fit
  // in 32 bits and is answered with 400.
  std::optional<int32_t> id = framework::ParseInt32(params[0]);
  if (!id) framework::TBaseApiThread::SendJSON(resp, "{\"error\":\"Invalid ID parameter\"}", 400);
  // An empty result means that the response has been sent already; the caller must return without
  // sending another.
  return id;
}

}  // namespace

THttpServerThread::THttpServerThread(TDBWorkerThread* dbWorker, framework::TSharedAppContext* context)
    : TApiKeyApiThread(dbWorker, context) {
  OnCancelWaits([this] { CutDatabaseWaits(); });
}

void THttpServerThread::CutDatabaseWaits() {
  // The gates close before the calls are cancelled; otherwise a waiting request could take the
  // turn that a cancelled one gives up and start new database work during the stop.
  FSenderGate.Close();
  FReceiverGate.Close();
  FCheckCalls.CancelAll();
  DBWorker->CutSetUp();
}

void THttpServerThread::BuildStatus(json& status) {
  TApiKeyApiThread::BuildStatus(status);
  auto workers = status.find("workers");
  // A status without a workers array stays as the base built it. Erasing a key that an entry does
  // not have changes nothing, so the entries may differ in their members.
  if (workers == status.end() || !workers->is_array()) return;
  for (json& w : *workers) {
    if (!w.is_object()) continue;
    w.erase("device");
    w.erase("deviceType");
    w.erase("deviceSubtype");
  }
}

void THttpServerThread::RegisterRoutes() {
  TApiKeyApiThread::RegisterRoutes();
  AddRoute("GET", "/api/repl/check/{id}", "^/api/repl/check/(\\d+)$", Bind(&THttpServerThread::HandleReplCheck),
           "Check a commodity sales history differences");
  AddRoute("GET", "/api/repl/check_all", "^/api/repl/check_all$", Bind(&THttpServerThread::HandleReplCheckAll),
           "Checking all commodities history differences");
  AddRoute("GET", "/api/repl/status", "^/api/repl/status$", Bind(&THttpServerThread::HandleReplStatus),
           "Get status of the replication");
  AddRoute("POST", "/api/repl/initialize", "^/api/repl/initialize$", Bind(&THttpServerThread::HandleReplInitialize),
           "Initialize a REPL session", "", "OkResponse");
  AddRoute("GET", "/api/repl/receivers", "^/api/repl/receivers$", Bind(&THttpServerThread::HandleReplReceivers),
           "List REPL receivers");
  AddRoute("GET", "/api/repl/receiver/{id}", "^/api/repl/receiver/(\\d+)$",
           Bind(&THttpServerThread::HandleReplReceiver), "Get REPL receiver details by integer ID");
}

void THttpServerThread::HandleReplCheck(const std::vector<std::string>& params, const std::string&,
                                        const THttpRequest&, THttpResponse& resp) {
  std::optional<int32_t> id = RouteId(params, resp);
  if (!id) return;
  TCheckOptions options;
  // These point to the members that CutDatabaseWaits closes and cancels, so a stop reaches a check
  // that is waiting for a turn or is inside a database call.
  options.SenderGate = &FSenderGate;
  options.ReceiverGate = &FReceiverGate;
  options.Calls = &FCheckCalls;
  options.TurnWait = kTurnWait;
  SendJSON(resp, CheckCommodity(*DBWorker, *id, options), 200);
}

void THttpServerThread::HandleReplCheckAll(const std::vector<std::string>&, const std::string&, const THttpRequest&,
                                           THttpResponse& resp) {
  SendJSON(resp, "{\"status\":\"to be implemented\"}", 200);
}

void THttpServerThread::HandleReplStatus(const std::vector<std::string>&, const std::string&, const THttpRequest&,
                                         THttpResponse& resp) {
  SendJSON(resp, DBWorker->GetStatusJSON(), 200);
}

void THttpServerThread::HandleReplInitialize(const std::vector<std::string>&, const std::string&,
                                             const THttpRequest&, THttpResponse& resp) {
  std::string body;
  // Stands as the answer's status unless the set-up replaces it, so leaving it untouched reports a
  // server error rather than a success.
  int status = 500;
  DBWorker->InitializeReplication(body, status, &FSenderGate, kTurnWait);
  SendJSON(resp, body, status);
}

void THttpServerThread::HandleReplReceivers(const std::vector<std::string>&, const std::string&, const THttpRequest&,
                                            THttpResponse& resp) {
  SendJSON(resp, DBWorker->GetReceiversJSON(), 200);
}

void THttpServerThread::HandleReplReceiver(const std::vector<std::string>& params, const std::string&,
                                           const THttpRequest&, THttpResponse& resp) {
  std::optional<int32_t> id = RouteId(params, resp);
  if (id) SendJSON(resp, "{\"id\":" + std::to_string(*id) + ",\"receiver\":null}", 200);
}

}  // namespace vesmer::sync
