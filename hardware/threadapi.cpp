/*
 * Serves the HTTP API of the hardware service: token administration, fiscal registers, printers,
 * scales, scanners, redirects and the event socket address. RegisterRoutes ties URL patterns to
 * handlers; Authorize turns the X-API-KEY header into a role, and the handlers that restrict
 * access compare that role before touching anything. Device handlers share one path: answer with
 * the redirect if the name belongs to a redirect device, otherwise look the device up by kind,
 * read the body if there is one, then pass the work to the device thread. Helpers that return
 * nothing, or true for a redirect, have already written the response, so the caller must return at
 * once.
 */
#include "hardware/threadapi.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include "framework/base64.h"
#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "framework/whitelist.h"
#include "hardware/devices/deviceprinter.h"
#include "hardware/devices/deviceprro.h"
#include "hardware/devices/devicescales.h"
#include "hardware/devices/devicescanner.h"
#include "hardware/tokens.h"
#include "hardware/veshardconfig.h"

namespace vesmer::hardware {

using framework::JsonEscape;
using framework::llError;
using framework::llWarn;
using framework::Logger;
using framework::THttpRequest;
using framework::THttpResponse;
using json = nlohmann::ordered_json;

namespace {

// Sent with status 403 by the role checks in the handlers, where the caller has a valid token but
// the wrong role; a missing token is answered 401 with another body.
const char kUnauthorized[] = "{\"error\":\"Unauthorized\"}";
const char kNotAnObject[] = "{\"error\":\"Invalid JSON payload, expected an object.\"}";

// 127.0.0.0/8.
bool IsLoopback(const std::string& address) {
  // Starts false, so an address that does not parse counts as not loopback.
  bool ok = false;
  const uint32_t ip = framework::ParseIPv4(address, &ok);
  return ok && (ip >> 24) == 127;
}

// The body as a JSON value; a body that is not JSON is answered 400 with the
// reader's message and gives nothing. Without room in the request memory for
// its values, framework::TMemoryBusy goes on to the dispatch (503).
std::optional<json> ReadBody(const THttpRequest& request, THttpResponse& response) {
  // Only JSON errors are turned into an answer here; anything else thrown while reading passes
  // through to the caller.
  try {
    return framework::ReadJsonBody(request);
  } catch (const json::exception& e) {
    // The parser's message can quote pieces of the body, including quotation marks, so it has to
    // be escaped before it goes into a JSON string.
    framework::TBaseApiThread::SendJSON(
        response, "{\"error\":\"Invalid JSON\", \"message\":\"" + JsonEscape(e.what()) + "\"}", 400);
    return std::nullopt;
  }
}

// A member as text: a string as it is, another scalar in its JSON form,
// absent (or an object or array) as the empty text.
std::string TextMember(const json& object, const char* name) {
  auto it = object.find(name);
  // Null is treated like an absent member, so callers need a single empty() test for missing, null
  // and "" alike.
  if (it == object.end() || it->is_object() || it->is_array() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A number or boolean becomes its JSON spelling: 5 gives "5" and true gives "true".
  return framework::JsonDump(*it);
}

// The longest body of a route that carries a Base64 text of at most
// `decoded` bytes: the text twice over (room for line breaks and JSON
// escapes within it) and 64 KiB for the rest of the object.
constexpr uint64_t Base64BodyBound(size_t decoded) { return 2 * framework::Base64EncodedSize(decoded) + 64 * 1024; }

// A path number (decimal digits) as a signed 64-bit integer.
std::optional<int64_t> PathNumber(const std::string& digits) {
  int64_t value = 0;
  // from_chars neither skips blanks nor throws. 9223372036854775807 is the largest value accepted;
  // one more sets ec to result_out_of_range.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The pointer test refuses trailing characters: "12a" converts to 12 without an error but stops
  // before the end. An empty text fails through ec.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// One entry of the token list. A token without an expiry gets the number 0 in "expires", any other
// a formatted date text, so a client must accept both types.
json TokenJSON(const std::string& token, const TTokenInfo& info) {
  json o;
  o["token"] = token;
  o["role"] = info.Role;
  o["description"] = info.Description;
  o["created"] = FormatTokenDateTime(info.Created);
  if (info.NeverExpires())
    o["expires"] = 0;
  else
    o["expires"] = FormatTokenDateTime(info.Expires);
  return o;
}

}  // namespace

THttpServerThread::THttpServerThread(TVeshardAppContext* context) : TBaseApiThread(context) {}

// The roles a stored token may carry. "Empty", which Authorize gives to the first local caller, is
// deliberately not among them: no token can then pass for a tokenless caller in HandleInitialise.
bool THttpServerThread::IsKnownRole(const std::string& role) {
  return role == "administrator" || role == "worker" || role == "probationer";
}

// Fills `role` on success and `reason` on refusal. Both are cleared first, so nothing from an
// earlier request survives in the caller's strings.
bool THttpServerThread::Authorize(const THttpRequest& request, std::string& role, std::string& reason) {
  role.clear();
  reason.clear();
  // The first token of a new installation is given to this machine only:
  // another host could otherwise take the administrator's place.
  if (request.Url == "/api/admin/initialise" && IsLoopback(request.RemoteAddr) && !IsTokenDatabaseInitialised()) {
    // A marker rather than a real role; HandleInitialise tests for it to tell this caller from one
    // with a token. It matches none of the roles the other handlers compare with.
    role = "Empty";
    return true;
  }
  const std::string token = request.GetHeader("X-API-KEY");
  if (token.empty()) {
    reason = "API token required";
    return false;
  }
  TTokenInfo info;
  // A store that cannot be read throws TTokenStoreError: logged by the store
  // with its path, answered 500 with its what(), which names none.
  if (!FindToken(token, info)) {
    reason = "Token not found";
    return false;
  }
  // A stored token whose role is not recognised is refused with the same reason as an unknown
  // token; only the log shows the difference. Without this check the role would reach handlers
  // that refuse just certain roles, such as the ZRep test for "probationer", and pass them.
  if (!IsKnownRole(info.Role)) {
    Logger().LogFmt(llWarn, "Token with the unknown role \"%s\" refused", info.Role.c_str());
    reason = "Token not found";
    return false;
  }
  role = info.Role;
  return true;
}

// Each capture group of a pattern becomes one entry of the handler's `params`, in order. Device
// handlers rely on the name being group 1, read as params.at(0), so a group added in front of it
// would break them.
void THttpServerThread::RegisterRoutes() {
  TBaseApiThread::RegisterRoutes();
  using T = THttpServerThread;
  AddRoute("GET", "/api/admin/initialise", "^/api/admin/initialise$", Bind(&T::HandleInitialise),
           "Initialise the application database (one-time operation)", "", "InitResponse");
  AddRoute("GET", "/api/admin/tokens", "^/api/admin/tokens$", Bind(&T::HandleListTokens), "List all active API tokens",
           "", "TokenList");
  AddRoute("POST", "/api/admin/tokens", "^/api/admin/tokens$", Bind(&T::HandleCreateToken), "Create a new API token",
           "TokenRequest", "TokenCreated");
  // The pattern admits only hex digits and hyphens, so a token written with other characters does
  // not match this route and never reaches RevokeToken.
  AddRoute("DELETE", "/api/admin/token/{token}", "^/api/admin/token/([a-fA-F0-9\\-]+)$", Bind(&T::HandleRevokeToken),
           "Revoke an existing API token", "", "OkResponse");
  AddRoute("GET", "/api/scaner/{DeviceName}/status", "^/api/scaner/([^/]+)/status$", Bind(&T::HandleScannerStatus),
           "Get the status of a scaner");
  // Makes one handler per register command, all ending in HandlePrroCommand. The lambda keeps the
  // bare pointer `name`, which stays valid after registration because string literals are passed;
  // a pointer to a temporary text would dangle. It also keeps `this`, so the routes must not be
  // called once this object is gone.
  auto command = [this](const char* name) {
    return [this, name](const std::vector<std::string>& p, const std::string& r, const THttpRequest&,
                        THttpResponse& s) { HandlePrroCommand(name, p, r, s); };
  };
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/ServerState", "^/api/prro/([^/]+)/cmd/ServerState$",
           command("ServerState"), "Get UTO Server State");
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/LastShiftTotals/{fn}", "^/api/prro/([^/]+)/cmd/LastShiftTotals/(\\d+)$",
           command("LastShiftTotals"), "Get Last Shift Totals");
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/TransactionsRegistrarState/{fn}",
           "^/api/prro/([^/]+)/cmd/TransactionsRegistrarState/(\\d+)$", command("TransactionsRegistrarState"),
           "Get Transactions Registrar State");
  // For /api/prro/X/cmd/Check/4000/17 the params are "X", "4000" and "17", and the command runs
  // with the numbers 4000 and 17. The \d+ groups guarantee digits but not that they fit 64 bits;
  // HandlePrroCommand checks that.
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/Check/{fn}/{docid}", "^/api/prro/([^/]+)/cmd/Check/(\\d+)/(\\d+)$",
           command("Check"), "Get a specific fiscal check");
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/Documents/{fn}/{docid}",
           "^/api/prro/([^/]+)/cmd/Documents/(\\d+)/(\\d+)$", command("Documents"), "Get list of documents in a shift");
  AddRoute("GET", "/api/prro/{DeviceName}/cmd/ZRep/{fn}/{docid}", "^/api/prro/([^/]+)/cmd/ZRep/(\\d+)/(\\d+)$",
           command("ZRep"), "Get a specific Z-Report");
  // A document larger than the register signs, or a print job larger than
  // a queue holds, is refused before its body is read.
  framework::THttpBodyRule& document =
      AddRoute("POST", "/api/prro/{DeviceName}/doc", "^/api/prro/([^/]+)/doc$", Bind(&T::HandlePrroDocument),
               "Send a signed document to a PRRO device", "PrroDocument")
          .Body;
  // As an example of the bound, 3000 decoded bytes are 4000 Base64 characters, which allows a body
  // of 2 * 4000 + 65536 = 73536 bytes.
  document.MaxBody = Base64BodyBound(kMaxFiscalDocumentBytes);
  // Puts early refusals through FiscalErrorBody instead of the general error form. The two texts
  // are joined as "error: message", or the error stands alone when the message is empty.
  document.Refuse = [](int status, const std::string& error, const std::string& message, THttpResponse& resp) {
    SendJSON(resp, FiscalErrorBody(message.empty() ? error : error + ": " + message, status), status);
  };
  framework::THttpBodyRule& print =
      AddRoute("POST", "/api/printer/{DeviceName}/print", "^/api/printer/([^/]+)/print$", Bind(&T::HandlePrint),
               "Send a print job to a specified printer device", "PrintJob", "OkResponse")
          .Body;
  print.MaxBody = Base64BodyBound(TQueuedPrinterThread::MaxQueuedBytes);
  // A body refused early for its size gets the same 413 answer as a job that Enqueue reports as
  // TooLarge, so a client handles one case. Other refusals keep the framework's form.
  print.Refuse = [](int status, const std::string& error, const std::string& message, THttpResponse& resp) {
    if (status == 413)
      SendJSON(resp, "{\"error\":\"Print job too large\"}", 413);
    else
      framework::RefuseBody(nullptr, status, error, message, resp);
  };
  AddRoute("GET", "/api/scales/{DeviceName}/weight", "^/api/scales/([^/]+)/weight$", Bind(&T::HandleWeight),
           "Get current weight from a scale device", "", "WeightResponse");
  AddRoute("GET", "/api/device/{DeviceName}/redirect", "^/api/device/([^/]+)/redirect$", Bind(&T::HandleGetRedirect),
           "Get redirect URL and name for a redirect device", "", "RedirectResponse");
  AddRoute("GET", "/api/events", "^/api/events$", Bind(&T::HandleEvents), "Get event socket connection address", "",
           "EventsAddress");
}

// The keys set here are the schema names given to AddRoute in RegisterRoutes; a name changed in
// one place must be changed in the other.
void THttpServerThread::RegisterSchemas(json& schemas) {
  TBaseApiThread::RegisterSchemas(schemas);
  // Builds an object schema in which every property is a string. "required" is left out when the
  // list is empty; a property of another type is added by the caller afterwards, as for "port".
  auto object = [](std::initializer_list<const char*> names, std::vector<std::string> required = {}) {
    json o;
    o["type"] = "object";
    o["properties"] = json::object();
    for (const char* name : names) o["properties"][name] = StringSchema();
    if (!required.empty()) o["required"] = required;
    return o;
  };
  schemas["TokenInfo"] = object({"token", "role", "description", "created", "expires"});
  schemas["TokenList"] = ArraySchema("TokenInfo");
  schemas["TokenRequest"] = object({"role", "description", "expires"}, {"role", "description"});
  schemas["TokenCreated"] = object({"status", "message", "token", "expires"});
  schemas["InitResponse"] = object({"status", "message", "admin_token"});
  schemas["PrroDocument"] = object({"xmlcontent"}, {"xmlcontent"});
  schemas["PrintJob"] = object({"content"}, {"content"});
  schemas["WeightResponse"] = object({"status", "weight", "message"});
  schemas["RedirectResponse"] = object({"redirect_url", "redirect_name"});
  json events = object({"host"});
  events["properties"]["port"] = IntegerSchema();
  schemas["EventsAddress"] = events;
}

// Needs the base class to run first, since it works on the "workers" array found in `status`
// afterwards. Entries that do not have the expected shape are left as they are.
void THttpServerThread::BuildStatus(json& status) {
  TBaseApiThread::BuildStatus(status);
  if (!status.contains("workers") || !status["workers"].is_array()) return;
  for (auto& w : status["workers"]) {
    if (!w.is_object() || !w.contains("workerName") || !w["workerName"].is_string()) continue;
    // An unknown name gives a null pointer, and dynamic_cast of null is null again, so one test
    // covers both a missing device and one of another kind.
    auto* prro = dynamic_cast<TPrroWorkerThread*>(HardwareContext()->GetDevice(w["workerName"].get<std::string>()));
    if (prro == nullptr) continue;
    // ordered_json keeps members in insertion order: erasing first moves the new "details" to the
    // end of the entry, while a plain assignment would keep its old place.
    w.erase("details");
    w["details"] = prro->GetDetailsJSON();
  }
}

// Returns true once it has answered for a redirect device. On false the response is untouched, and
// the caller goes on to its own lookup, which tells an unknown name from a wrong kind. It has to
// run before FindDevice, which would otherwise answer 400 for a redirect device.
bool THttpServerThread::HandleRedirectDevice(const std::string& deviceName, THttpResponse& response) {
  auto* redirect = dynamic_cast<TRedirectDeviceThread*>(HardwareContext()->GetDevice(deviceName));
  if (redirect == nullptr) return false;
  SendJSON(response,
           "{\"redirect\": true, \"redirect_url\": \"" + JsonEscape(redirect->RedirectUrl()) +
               "\", \"redirect_name\": \"" + JsonEscape(redirect->RedirectName()) + "\"}",
           200);
  return true;
}

namespace {

// The device of that name when it is of kind T; otherwise answers 404 or 400
// and gives nullptr.
template <class T>
T* FindDevice(TVeshardAppContext* context, const std::string& name, THttpResponse& response, const char* notFound,
              const char* wrongKind) {
  TDeviceWorkerThread* device = context->GetDevice(name);
  if (device == nullptr) {
    framework::TBaseApiThread::SendJSON(response, notFound, 404);
    return nullptr;
  }
  // The stored type is the common base class, so the kind is known only at run time. After a
  // failed cast the 400 is written and the null pointer returned, which callers take as "already
  // answered".
  auto* typed = dynamic_cast<T*>(device);
  if (typed == nullptr) framework::TBaseApiThread::SendJSON(response, wrongKind, 400);
  return typed;
}

}  // namespace

void THttpServerThread::HandleInitialise(const std::vector<std::string>&, const std::string& role,
                                         const THttpRequest& req, THttpResponse& resp) {
  // A caller let in without a token because no store existed, whose store
  // came into place meanwhile (another initialisation won): answered as
  // the token check answers a caller without a token now.
  auto refuseTokenless = [&] {
    Logger().LogFmt(llWarn, "%s %s from %s: not authorized: %s", LogSafe(req.Method).c_str(), LogSafe(req.Url).c_str(),
                    req.RemoteAddr.c_str(), "API token required");
    SendJSON(resp, "{\"error\":\"API token required\"}", 401);
  };
  // Tells a caller admitted by the loopback exception from one with a valid token. The first gets
  // 401 if the store exists by now, the second 403.
  const bool tokenless = role == "Empty";
  if (IsTokenDatabaseInitialised()) {
    if (tokenless) return refuseTokenless();
    Logger().Log(llWarn, "Attempt to reinitialise existing token database.");
    SendJSON(resp, "{\"error\":\"Forbidden\", \"message\":\"Database is already initialised.\"}", 403);
    return;
  }
  std::string token;
  if (InitialiseTokenDatabase(token)) {
    SendJSON(resp,
             "{\"status\":\"ok\",\"message\":\"Token database initialised.\",\"admin_token\":\"" + JsonEscape(token) +
                 "\"}",
             201);
    return;
  }
  // The check above and the creation are separate steps, so another request can create the store
  // between them. A tokenless caller whose creation failed is therefore answered as if the store
  // had been there at the start.
  if (tokenless) return refuseTokenless();
  Logger().Log(llError, "Failed to initialise token database.");
  SendJSON(resp, "{\"error\":\"Internal Server Error\", \"message\":\"Failed to create database.\"}", 500);
}

void THttpServerThread::HandleListTokens(const std::vector<std::string>&, const std::string& role, const THttpRequest&,
                                         THttpResponse& resp) {
  if (role != "administrator") {
    SendJSON(resp, kUnauthorized, 403);
    return;
  }
  // Starting from an explicit array makes an empty store answer [] and not null.
  json list = json::array();
  for (const auto& [token, info] : ListTokens()) list.push_back(TokenJSON(token, info));
  SendJSON(resp, framework::JsonDump(list), 200);
}

// Every field is checked before CreateToken is called, so a refused request leaves no token
// behind.
void THttpServerThread::HandleCreateToken(const std::vector<std::string>&, const std::string& role,
                                          const THttpRequest& req, THttpResponse& resp) {
  if (role != "administrator") {
    SendJSON(resp, kUnauthorized, 403);
    return;
  }
  std::optional<json> body = ReadBody(req, resp);
  if (!body) return;
  if (!body->is_object()) {
    SendJSON(resp, kNotAnObject, 400);
    return;
  }
  // TextMember accepts scalars as well as strings, so a description sent as the number 7 is stored
  // as "7".
  const std::string newRole = TextMember(*body, "role");
  const std::string description = TextMember(*body, "description");
  const std::string expiresText = TextMember(*body, "expires");
  if (newRole.empty() || description.empty()) {
    SendJSON(resp, "{\"error\":\"Fields 'role' and 'description' are mandatory.\"}", 400);
    return;
  }
  if (!IsKnownRole(newRole)) {
    SendJSON(resp, "{\"error\":\"Invalid role specified.\"}", 400);
    return;
  }
  // Stays at the zero time only if "expires" is missing, null, an object, an array or an empty
  // string. Any other value must parse: the number 0 arrives here as the text "0" and goes to the
  // parser too.
  TTokenTime expires = kZeroDateTime;
  if (!expiresText.empty()) {
    std::optional<TTokenTime> parsed = ParseTokenDateTime(expiresText);
    if (!parsed) {
      SendJSON(resp, "{\"error\":\"Invalid date format for field 'expires'.\"}", 400);
      return;
    }
    expires = *parsed;
  }
  const std::string token = CreateToken(newRole, description, expires);
  SendJSON(resp,
           "{\"status\":\"ok\",\"message\":\"Token created successfully.\",\"token\":\"" + JsonEscape(token) +
               "\",\"expires\":\"" + JsonEscape(FormatTokenDateTime(expires)) + "\"}",
           201);
}

void THttpServerThread::HandleRevokeToken(const std::vector<std::string>& params, const std::string& role,
                                          const THttpRequest&, THttpResponse& resp) {
  if (role != "administrator") {
    SendJSON(resp, kUnauthorized, 403);
    return;
  }
  // The result decides between 200 and 404, so a client can tell a revoked token from one that was
  // not in the store.
  if (RevokeToken(params.at(0)))
    SendJSON(resp, "{\"status\":\"ok\", \"message\":\"Token revoked.\"}", 200);
  else
    SendJSON(resp, "{\"error\":\"Token not found.\"}", 404);
}

void THttpServerThread::HandleScannerStatus(const std::vector<std::string>& params, const std::string&,
                                            const THttpRequest&, THttpResponse& resp) {
  const std::string& name = params.at(0);
  if (HandleRedirectDevice(name, resp)) return;
  TDeviceWorkerThread* device = HardwareContext()->GetDevice(name);
  if (device == nullptr) {
    SendJSON(resp, "{\"error\":\"Scanner device not found\"}", 404);
    return;
  }
  // Three unrelated thread classes count as scanners, which is why FindDevice, made for a single
  // type, is not used. A new scanner class has to be added to this test or its status is answered
  // 400.
  if (dynamic_cast<TSerialScannerThread*>(device) == nullptr && dynamic_cast<THidScannerThread*>(device) == nullptr &&
      dynamic_cast<THidrawScannerThread*>(device) == nullptr) {
    SendJSON(resp, "{\"error\":\"Device is not a scanner\"}", 400);
    return;
  }
  SendJSON(resp, framework::JsonDump(device->GetInfoJSON()), 200);
}

// Runs one named register command. The first of `params` is the device; up to two more are its
// numbers.
void THttpServerThread::HandlePrroCommand(const std::string& command, const std::vector<std::string>& params,
                                          const std::string& role, THttpResponse& resp) {
  // Tested before the device lookup, so a probationer gets 403 for a Z-report even when the name
  // is unknown or belongs to a redirect.
  if (command == "ZRep" && role == "probationer") {
    SendJSON(resp, kUnauthorized, 403);
    return;
  }
  const std::string& name = params.at(0);
  if (HandleRedirectDevice(name, resp)) return;
  auto* prro = FindDevice<TPrroWorkerThread>(HardwareContext(), name, resp, "{\"error\":\"PRRO device not found\"}",
                                             "{\"error\":\"Device is not a PRRO worker\"}");
  if (prro == nullptr) return;
  // Numbers absent from the path stay 0: ServerState runs with 0 and 0, LastShiftTotals with its
  // one number and 0.
  int64_t numbers[2] = {0, 0};
  // Starts at 1 to skip the device name, and the limit of 2 keeps the index inside the array
  // whatever a route captures.
  for (size_t i = 1; i < params.size() && i <= 2; ++i) {
    std::optional<int64_t> n = PathNumber(params[i]);
    if (!n) {
      SendJSON(resp, "{\"error\":\"Number out of range\"}", 400);
      return;
    }
    numbers[i - 1] = *n;
  }
  TPrroResponse answer = prro->ExecuteCommand(command, numbers[0], numbers[1]);
  // The register supplies both body and status code, and they are passed on unchanged.
  SendJSON(resp, answer.Body, answer.StatusCode);
}

// The device is settled before the JSON is parsed, so a redirect or a wrong name is answered
// without building a value from a large document.
void THttpServerThread::HandlePrroDocument(const std::vector<std::string>& params, const std::string& role,
                                           const THttpRequest& req, THttpResponse& resp) {
  const std::string& name = params.at(0);
  if (HandleRedirectDevice(name, resp)) return;
  auto* prro = FindDevice<TPrroWorkerThread>(HardwareContext(), name, resp, "{\"error\":\"PRRO device not found\"}",
                                             "{\"error\":\"Device is not a PRRO worker\"}");
  if (prro == nullptr) return;
  std::optional<json> body = ReadBody(req, resp);
  if (!body) return;
  if (!body->is_object()) {
    SendJSON(resp, kNotAnObject, 400);
    return;
  }
  auto it = body->find("xmlcontent");
  // Taken out of the value, not copied: it may be megabytes.
  const std::string content = it != body->end() && it->is_string() ? std::move(it->get_ref<std::string&>()) : "";
  // A missing field, a value that is not a string and an empty string all end here with the same
  // answer.
  if (content.empty()) {
    SendJSON(resp, "{\"error\":\"Missing 'xmlcontent' field in JSON payload.\"}", 400);
    return;
  }
  // A probationer's document is checked by the register on the bytes it
  // would sign and send.
  TPrroResponse answer = prro->PostDocument(content, role == "probationer");
  SendJSON(resp, answer.Body, answer.StatusCode);
}

void THttpServerThread::HandlePrint(const std::vector<std::string>& params, const std::string&,
                                    const THttpRequest& req, THttpResponse& resp) {
  const std::string& name = params.at(0);
  if (HandleRedirectDevice(name, resp)) return;
  auto* printer =
      FindDevice<TQueuedPrinterThread>(HardwareContext(), name, resp, "{\"error\":\"Printer device not found\"}",
                                       "{\"error\":\"Device is not a printer\"}");
  if (printer == nullptr) return;
  // Declared outside the try block so that it outlives the parsed body, which is released at the
  // end of the block, before the content is decoded and queued.
  std::string content;
  try {
    std::optional<json> body = ReadBody(req, resp);
    if (!body) return;
    if (!body->is_object()) {
      SendJSON(resp, kNotAnObject, 400);
      return;
    }
    auto it = body->find("content");
    // Taken out of the value, not copied: it may be megabytes.
    if (it != body->end() && it->is_string()) content = std::move(it->get_ref<std::string&>());
    if (content.empty()) {
      SendJSON(resp, "{\"error\":\"Missing 'content' field in JSON payload.\"}", 400);
      return;
    }
  } catch (const framework::TMemoryBusy&) {
    // Handlers are tried in order, so this one must stay ahead of the general one below, which
    // answers 500.
    throw;  // answered 503 by the dispatch
  } catch (const std::exception& e) {
    // typeid on a reference gives the actual type of the exception, in the compiler's own
    // spelling.
    Logger().LogFmt(llWarn, "Error while handling request: %s %s", typeid(e).name(), e.what());
    SendJSON(resp, "{\"error\":\"Internal error\"}", 500);
    return;
  }
  std::string message;
  // The queue takes the decoded bytes, not the Base64 text. Every outcome has its own answer: 503
  // for a printer that is not ready or a full queue, where trying later can help, and 413 for a
  // job that is too large. `message` is used only for NotReady.
  switch (printer->Enqueue(framework::Base64Decode(content), &message)) {
    case TEnqueueResult::Queued:
      SendJSON(resp, "{\"status\":\"ok\", \"message\":\"Job queued\"}", 200);
      break;
    case TEnqueueResult::NotReady:
      SendJSON(resp, "{\"error\":\"Printer not ready\", \"message\":\"" + JsonEscape(message) + "\"}", 503);
      break;
    case TEnqueueResult::Full:
      SendJSON(resp, "{\"error\":\"Print queue is full\"}", 503);
      break;
    case TEnqueueResult::TooLarge:
      // It would never fit: a retry cannot help.
      SendJSON(resp, "{\"error\":\"Print job too large\"}", 413);
      break;
  }
}

void THttpServerThread::HandleWeight(const std::vector<std::string>& params, const std::string&, const THttpRequest&,
                                     THttpResponse& resp) {
  const std::string& name = params.at(0);
  if (HandleRedirectDevice(name, resp)) return;
  auto* scales = FindDevice<TScalesWorkerThread>(HardwareContext(), name, resp, "{\"error\":\"Scales device not found\"}",
                                                 "{\"error\":\"Device is not a scale\"}");
  if (scales == nullptr) return;
  std::string refusal;
  // Three outcomes come back: no value, with the cause in `refusal`; the text "timeout"; or the
  // weight itself as text.
  const std::optional<std::string> weighed = scales->Weigh(refusal);
  if (!weighed) {
    SendJSON(resp, RefuseDeviceRequest(name, refusal), 503);
    return;
  }
  const std::string& weight = *weighed;
  // A time-out is answered with status 200 and "status":"error", so a client must look at the
  // "status" member and not only at the HTTP code.
  if (weight == "timeout")
    SendJSON(resp, "{\"status\":\"error\",\"message\":\"timeout\"}", 200);
  else
    SendJSON(resp, "{\"status\":\"ok\",\"weight\":\"" + JsonEscape(weight) + "\"}", 200);
}

// Asks for the redirect itself, so here a device of another kind is an error (400). In
// HandleRedirectDevice it only means carrying on, and the answer there has an extra "redirect":
// true that this one lacks.
void THttpServerThread::HandleGetRedirect(const std::vector<std::string>& params, const std::string&,
                                          const THttpRequest&, THttpResponse& resp) {
  auto* redirect = FindDevice<TRedirectDeviceThread>(HardwareContext(), params.at(0), resp,
                                                     "{\"error\":\"Device not found\"}",
                                                     "{\"error\":\"Device is not a redirect\"}");
  if (redirect == nullptr) return;
  SendJSON(resp,
           "{\"redirect_url\":\"" + JsonEscape(redirect->RedirectUrl()) + "\",\"redirect_name\":\"" +
               JsonEscape(redirect->RedirectName()) + "\"}",
           200);
}

void THttpServerThread::HandleEvents(const std::vector<std::string>&, const std::string&, const THttpRequest&,
                                     THttpResponse& resp) {
  const TVeshardConfig& config = AppConfig();
  if (!config.EventSocketEnabled) {
    SendJSON(resp, "{\"error\":\"Event socket not enabled\"}", 404);
    return;
  }
  // The port is written without quotes, as the integer that the EventsAddress schema declares; the
  // host is a string and is escaped.
  SendJSON(resp,
           "{\"host\":\"" + JsonEscape(config.EventSocketHost) + "\",\"port\":" + std::to_string(config.EventSocketPort) +
               "}",
           200);
}

}  // namespace vesmer::hardware
