/*
 * Runs a service's HTTP API on its own thread. Start fills the route table once, then Execute
 * creates the server and gives it three callbacks. A connection passes the address gate, a request
 * then goes through CheckAccess before its body is read, and HandleRequest finds the route and
 * calls its handler. The route table is read without a lock, so it must be complete before the
 * server runs. StopServer or an accepted upgrade ends Execute's loop, which then writes the
 * counted log lines and stops the server.
 */
#include "framework/basethreadapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "framework/appversion.h"
#include "framework/baseconfig.h"
#include "framework/inifile.h"
#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "framework/translations.h"
#include "framework/upgrade.h"
#include "platform/folders.h"
#include "platform/platforminfo.h"
#include "platform/sysinfo.h"

namespace vesmer::framework {

// The reason goes JSON-escaped into the 503 body, plain into the message text, and alone into
// FReason.
TDatabaseUnavailable::TDatabaseUnavailable(const std::string& why)
    : THttpError(503, "{\"error\":\"Database not available\", \"message\":\"" + JsonEscape(why) + "\"}",
                 "Database not available: " + why),
      FReason(why) {}

TBaseApiThread::TBaseApiThread(TSharedAppContext* context) : Context(context) {
  TBaseConfig* config = GConfig();
  WhitelistEntries = ParseWhitelist(config != nullptr ? config->Whitelist : std::string("127.0.0.1"));
  ServerOptions.Port = static_cast<uint16_t>(config != nullptr ? config->Port : 4600);
}

TBaseApiThread::~TBaseApiThread() {
  {
    // Execute sets and takes FServer on its own thread, so the pointer is touched under the lock.
    // The thread must have ended before the members it uses are destroyed, hence the wait at the
    // end.
    std::lock_guard<std::mutex> lock(FServerLock);
    if (FServer) FServer->StopAccepting();
  }
  Terminate();
  WaitFor();
}

void TBaseApiThread::Start() {
  // Routes are added before the thread exists, so requests can read FRoutes without a lock. The
  // flag keeps a second Start from adding them twice.
  if (!FRoutesRegistered) {
    FRoutesRegistered = true;
    RegisterRoutes();
  }
  TThread::Start();
}

namespace {

// Writes a file with execute permission, replacing any file of that name.
void WriteExecutable(const std::string& path, const std::string& data) {
  // The data goes to a temporary name in the same folder and is renamed at the end, so a reader of
  // `path` sees the former file or the whole new one, never a part.
  std::string temp = path + ".part";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) throw std::runtime_error(temp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal interrupted the write before any byte went out; the same piece is tried again. A
    // short write is handled by `done`, which moves on by what was written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close and unlink, which may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::runtime_error(temp + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0755);
  // The data is flushed to disk before the rename puts it under the final name. The tests run left
  // to right, so the rename is reached only when the flush and the close succeeded.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error(path + ": " + std::strerror(err));
  }
}

// Error over Warning over OK over Unknown.
int StatusRank(const std::string& status) {
  if (status == "Error") return 3;
  if (status == "Warning") return 2;
  if (status == "OK") return 1;
  return 0;
}

}  // namespace

// Puts together the status document: the context's entries first, then version and platform, then
// an overall status that is the worst among the workers. Without a context, or with no workers,
// the overall status stays "Unknown".
void TBaseApiThread::BuildStatus(nlohmann::ordered_json& status) {
  if (Context != nullptr) {
    nlohmann::ordered_json context = Context->GetStatusJSON();
    for (auto it = context.begin(); it != context.end(); ++it) status[it.key()] = std::move(it.value());
  }
  status["version"] = AppVersion();
  status["platform"] = platform::GetPlatformJSON();
  std::string overall = "Unknown";
  if (status.contains("workers") && status["workers"].is_array()) {
    for (const auto& w : status["workers"]) {
      std::string s = w.contains("status") && w["status"].is_string() ? w["status"].get<std::string>() : "Unknown";
      // Only a strictly higher rank replaces the result. Workers with "OK", "Warning", "OK" rank
      // 1, 2, 1 and give "Warning"; one "OK" beside an "Unknown" gives "OK".
      if (StatusRank(s) > StatusRank(overall)) overall = s;
    }
  }
  status["status"] = overall;
}

// Fills the named schemas that SchemaRef points to. The names must match those given to AddRoute
// and used in ErrorResponseRef, or the document would hold references that lead nowhere.
void TBaseApiThread::RegisterSchemas(nlohmann::ordered_json& schemas) {
  auto object = [](nlohmann::ordered_json properties, std::vector<std::string> required) {
    nlohmann::ordered_json o;
    o["type"] = "object";
    o["properties"] = std::move(properties);
    if (!required.empty()) o["required"] = required;
    return o;
  };
  nlohmann::ordered_json p;
  p["error"] = StringSchema();
  p["message"] = StringSchema();
  schemas["ErrorResponse"] = object(p, {"error"});
  // `p` was passed by value and still holds the former properties, so it starts again from an
  // empty object; otherwise the error fields would appear in the next schema.
  p = nlohmann::ordered_json::object();
  p["status"] = StringSchema();
  p["message"] = StringSchema();
  schemas["OkResponse"] = object(p, {"status"});
  p = nlohmann::ordered_json::object();
  for (const char* name : {"workerName", "status", "statusMessage", "device", "deviceType", "deviceSubtype",
                           "lastActivity"})
    p[name] = StringSchema();
  p["totalEvents"] = IntegerSchema();
  p["lastEventTimestamp"] = StringSchema();
  schemas["WorkerStatus"] = object(p, {});
  p = nlohmann::ordered_json::object();
  for (const char* name : {"status", "version", "startupTimestamp", "currentTimestamp"}) p[name] = StringSchema();
  p["workers"] = ArraySchema("WorkerStatus");
  schemas["StatusResponse"] = object(p, {});
}

// The base refuses everyone: until a derived class supplies its own rule, each request that passes
// the address check is answered with 401 and this reason.
bool TBaseApiThread::Authorize(const THttpRequest&, std::string& role, std::string& reason) {
  role = "unimplemented";
  reason = "This function should be implemented in descendants.";
  return false;
}

// The order of registration matters, as FindRoute takes the first route that matches. The two
// admin routes check the role inside their handlers; the others accept any role that Authorize
// lets through.
void TBaseApiThread::RegisterRoutes() {
  AddRoute("GET", "/api/list", "^/api/list$", Bind(&TBaseApiThread::HandleListRoutes),
           "List all endpoints with methods and descriptions");
  AddRoute("GET", "/api/status", "^/api/status$", Bind(&TBaseApiThread::HandleStatus), "Get status of the application",
           "", "StatusResponse");
  AddRoute("GET", "/api/openapi.json", "^/api/openapi.json$", Bind(&TBaseApiThread::HandleOpenAPI),
           "Get OpenAPI 3.0.0 specification");
  AddRoute("POST", "/api/admin/upgrade", "^/api/admin/upgrade$", Bind(&TBaseApiThread::HandleUpgrade),
           "Upgrade the application binary", "", "OkResponse");
  AddRoute("GET", "/api/admin/config", "^/api/admin/config$", Bind(&TBaseApiThread::HandleConfig),
           "Get current application configuration");
}

void TBaseApiThread::HandleListRoutes(const std::vector<std::string>&, const std::string&,
                                      const THttpRequest& request, THttpResponse& response) {
  int language = ParseAcceptLanguage(request.GetHeader("Accept-Language"));
  auto list = nlohmann::ordered_json::array();
  // Walks the live route table, so routes of a derived class are listed too, in the order they
  // were added. Only the description depends on the client's language.
  for (const auto& route : FRoutes) {
    nlohmann::ordered_json item;
    item["method"] = route.Method;
    item["endpoint"] = route.Path;
    item["description"] = Translate(route.Description, language);
    list.push_back(std::move(item));
  }
  SendJSON(response, JsonSpaced(list), 200);
}

void TBaseApiThread::HandleStatus(const std::vector<std::string>&, const std::string&, const THttpRequest&,
                                  THttpResponse& response) {
  // BuildStatus can do without a context, but would then give a document with no workers that
  // looks like a valid answer; the client gets an error instead.
  if (Context == nullptr) {
    SendJSON(response, "{\"error\":\"Application context is not available\"}", 500);
    return;
  }
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  BuildStatus(status);
  SendJSON(response, JsonSpaced(status), 200);
}

void TBaseApiThread::HandleOpenAPI(const std::vector<std::string>&, const std::string&, const THttpRequest& request,
                                   THttpResponse& response) {
  SendJSON(response, JsonSpaced(BuildOpenAPI(request.GetHeader("Accept-Language"))), 200);
}

void TBaseApiThread::HandleUpgrade(const std::vector<std::string>&, const std::string& role,
                                   const THttpRequest& request, THttpResponse& response) {
  // Checked before the flag below, so a request without the role neither takes it nor learns
  // whether an upgrade is running.
  if (role != "administrator") {
    SendJSON(response, "{\"error\":\"Forbidden\"}", 403);
    return;
  }
  // One upgrade at a time: two scripts must never race over the executables.
  static std::atomic<bool> running{false};
  // exchange sets the flag and returns the former value in one step, so of two simultaneous
  // requests exactly one sees false and goes on.
  if (running.exchange(true)) {
    SendJSON(response, "{\"error\":\"Upgrade already in progress\"}", 409);
    return;
  }
  bool accepted = false;
  try {
    accepted = PerformUpgrade(request, response);
  } catch (...) {
    // Without this reset every later upgrade would get 409 until the process restarts. The
    // exception goes on to HandleRequest, which turns it into an error answer.
    running = false;
    throw;
  }
  // PerformUpgrade has already filled the response with the refusal; only the flag has to be given
  // back, so that the client can try again.
  if (!accepted) {
    running = false;
    return;
  }
  Logger().Log(llInfo, "Upgrade request successful, application will shut down shortly.");
  // Execute looks at this flag about every 100 ms and stops the server once it is set.
  UpgradeRequested = true;  // stays "in progress" while the service stops
}

// Checks the upload, saves it beside the running executable, runs it once and starts a script for
// the rest. Each `return false` comes after a complete error answer; true means that the script
// was started. The checks on the form and the data come before the first write, so an upload
// refused by them leaves nothing on disk.
bool TBaseApiThread::PerformUpgrade(const THttpRequest& request, THttpResponse& response) {
  Logger().Log(llInfo, "Starting upgrade process");
  if (request.Files.empty()) {
    SendJSON(response, "{\"error\":\"No file uploaded\"}", 422);
    return false;
  }
  const THttpFormFile& file = request.Files.front();
  std::string platformText = request.GetField("platform");
  if (platformText.empty()) {
    SendJSON(response, "{\"error\":\"Platform not specified\"}", 422);
    return false;
  }
  std::string own = platform::GetPlatformString();
  if (!SameText(platformText, own)) {
    // Built whole, not through "%s", so that a NUL byte in the field shows.
    Logger().Log(llWarn, "Platform mismatch. Client: " + platformText + ", Server: " + own);
    SendJSON(response, "{\"error\":\"Platform mismatch\",\"expected\":\"" + JsonEscape(own) + "\"}", 422);
    return false;
  }
  std::string md5 = request.GetField("md5");
  if (md5.empty()) {
    Logger().Log(llWarn, "Upgrade request: MD5 hash missing");
    SendJSON(response, "{\"error\":\"MD5 hash missing\"}", 422);
    return false;
  }
  std::string digest;
  try {
    digest = Md5Hex(file.Data);
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Failed to calculate MD5: %s", e.what());
    SendJSON(response, "{\"error\":\"Failed to process binary\"}", 500);
    return false;
  }
  if (!SameText(digest, md5)) {
    Logger().Log(llError, "MD5 mismatch. Expected: " + md5 + ", Got: " + digest);
    SendJSON(response, "{\"error\":\"MD5 mismatch\"}", 422);
    return false;
  }
  // A matching digest only shows that the upload arrived as the client sent it; this looks at the
  // content itself, before it is saved with execute permission.
  if (!platform::IsELF64(file.Data)) {
    Logger().LogFmt(llError, "Binary header mismatch. Expected platform: %s", own.c_str());
    SendJSON(response, "{\"error\":\"Binary is not for platform " + JsonEscape(own) + "\"}", 422);
    return false;
  }
  std::string exePath = platform::ExecutablePath();
  std::string folder = platform::ExecutableDir();
  // Needs ExecutableDir to be the leading part of ExecutablePath, with its final slash:
  // "/opt/app/svc" less "/opt/app/" leaves "svc". The paths below are joined without a separator
  // and rely on the same slash, giving "/opt/app/svc_new".
  std::string exeName = exePath.substr(folder.size());
  std::string newName = exeName + "_new";
  std::string newPath = folder + newName;
  try {
    WriteExecutable(newPath, file.Data);
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Failed to save new binary: %s", e.what());
    SendJSON(response, "{\"error\":\"Failed to save binary\"}", 500);
    return false;
  }
  // The saved file is run on this machine before anything replaces the current executable; one
  // that fails is removed again and the service goes on as it was.
  platform::TTestRunResult run = platform::TestExecutable(newPath);
  if (!run.Passed) {
    Logger().LogFmt(llError, "New binary failed --version check: %s", newPath.c_str());
    std::remove(newPath.c_str());
    SendJSON(response, "{\"error\":\"Binary failed version check\"}", 422);
    return false;
  }
  std::string scriptPath = folder + "upgrade.sh";
  // The script gets both file names, the id of this process and the command for the restart, since
  // the running service cannot finish its own replacement.
  TUpgradeScript script;
  script.ExecutableName = exeName;
  script.NewName = newName;
  script.ServicePid = static_cast<int>(::getpid());
  script.RestartCommand = RestartCommandFor(exeName, exeName);
  WriteExecutable(scriptPath, UpgradeScriptText(script));
  Logger().LogFmt(llInfo, "Upgrade binary prepared. Batch file: %s", scriptPath.c_str());
  // Filled in before the script starts. Should the start throw, HandleRequest overwrites this
  // answer with an error and HandleUpgrade frees the flag.
  SendJSON(response, "{\"status\":\"ok\", \"message\":\"Upgrade initiated\"}", 201);
  StartDetachedScript(scriptPath, folder);
  return true;
}

void TBaseApiThread::HandleConfig(const std::vector<std::string>&, const std::string& role, const THttpRequest&,
                                  THttpResponse& response) {
  if (role != "administrator") {
    SendJSON(response, "{\"error\":\"Forbidden\"}", 403);
    return;
  }
  TBaseConfig* config = GConfig();
  // ToJSON rather than the INI text, as it leaves out the API key. Without a configuration the
  // answer is an empty object, still with status 200.
  SendJSON(response, JsonSpaced(config != nullptr ? config->ToJSON() : nlohmann::ordered_json::object()), 200);
}

// ---- OpenAPI document -------------------------------------------------------

nlohmann::ordered_json TBaseApiThread::SchemaRef(const std::string& name) {
  // The JSON library reads a braced list of pairs whose first item is a string as an object, so
  // this is {"$ref": "..."}; the small schema helpers below depend on the same rule.
  return {{"$ref", "#/components/schemas/" + name}};
}

nlohmann::ordered_json TBaseApiThread::StringSchema() { return {{"type", "string"}}; }
nlohmann::ordered_json TBaseApiThread::IntegerSchema() { return {{"type", "integer"}}; }
nlohmann::ordered_json TBaseApiThread::NumberSchema() { return {{"type", "number"}}; }

nlohmann::ordered_json TBaseApiThread::ArraySchema(const std::string& name) {
  nlohmann::ordered_json o;
  o["type"] = "array";
  o["items"] = SchemaRef(name);
  return o;
}

// Describes one error status: the text belongs to the status, while the body refers to the shared
// "ErrorResponse" schema that RegisterSchemas defines.
nlohmann::ordered_json TBaseApiThread::ErrorResponseRef(const std::string& description) {
  nlohmann::ordered_json o;
  o["description"] = description;
  o["content"]["application/json"]["schema"] = SchemaRef("ErrorResponse");
  return o;
}

// Builds an object schema from lines of the form name=type: "OrderId=integer" becomes "orderid"
// with type integer, or keeps its case with keepNames. Names that are equal after lower-casing
// share one property, and the last line wins.
nlohmann::ordered_json TBaseApiThread::TableSchemaToJSON(const std::vector<std::string>& fields, bool keepNames) {
  nlohmann::ordered_json o;
  o["type"] = "object";
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  // With no field list the schema stays open: it names an integer "id" and allows whatever else
  // the object holds.
  if (fields.empty()) {
    properties["id"] = IntegerSchema();
    o["properties"] = std::move(properties);
    o["additionalProperties"] = true;
    return o;
  }
  for (const auto& line : fields) {
    auto eq = line.find('=');
    std::string name = line.substr(0, eq);
    std::string type = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (!keepNames) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (type == "integer") {
      properties[name] = IntegerSchema();
    } else if (type == "number") {
      properties[name] = NumberSchema();
    } else {
      properties[name] = {{"type", type}};
    }
  }
  o["properties"] = std::move(properties);
  return o;
}

// Groups routes in the document by the segment after "/api". "/api/admin/config" splits into "",
// "api", "admin" and "config", and the third part gives "admin". Short paths, names with a dot
// such as "openapi.json", "list" and "status" fall under "system".
std::string TBaseApiThread::GetRouteTag(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    auto slash = path.find('/', pos);
    parts.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  std::string segment = parts.size() > 2 ? parts[2] : std::string();
  for (char& c : segment) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (segment.empty() || segment.find('.') != std::string::npos || segment == "list" || segment == "status")
    return "system";
  return segment;
}

// Derives the documented errors from the method and the path. A GET without path parameters gets
// 401, 403 and 500; a DELETE with one gets 401, 403, 404, 409, 422 and 500; only methods that send
// a body add 400. Methods are compared in upper case, as AddRoute receives them here.
void TBaseApiThread::AddStandardErrors(nlohmann::ordered_json& responses, const std::string& method, bool hasParams,
                                       int language) {
  bool writes = method == "POST" || method == "PUT" || method == "PATCH";
  bool changes = writes || method == "DELETE";
  auto add = [&](const char* code, const char* text) { responses[code] = ErrorResponseRef(Translate(text, language)); };
  if (writes) add("400", "Bad request - invalid input");
  add("401", "Unauthorized - missing or invalid API key");
  add("403", "Forbidden - insufficient permissions");
  if (hasParams) add("404", "Resource not found");
  if (changes) add("409", "Conflict - key or referential integrity violation");
  if (changes) add("422", "Unprocessable entity - business rule violation");
  add("500", "Internal server error");
}

// Builds the whole document anew for each call, because the texts follow the client's language.
// Paths come from FRoutes and schemas from RegisterSchemas, so what a derived class adds to either
// appears as well.
nlohmann::ordered_json TBaseApiThread::BuildOpenAPI(const std::string& acceptLanguage) {
  int language = ParseAcceptLanguage(acceptLanguage);
  TBaseConfig* config = GConfig();
  nlohmann::ordered_json doc;
  doc["openapi"] = "3.0.0";
  doc["x-api-version"] = "1";
  doc["info"] = {{"title", "Vesmer API"}, {"version", AppVersion()}};
  nlohmann::ordered_json server;
  server["url"] = "http://{host}:{port}";
  server["variables"]["host"]["default"] = "localhost";
  server["variables"]["port"]["default"] = std::to_string(config != nullptr ? config->Port : 0);
  doc["servers"] = nlohmann::ordered_json::array({server});
  // The nested braces give [{"ApiKeyAuth": []}]. The name must equal the key under
  // "securitySchemes" further down, which says that the key travels in the X-API-KEY header.
  doc["security"] = nlohmann::ordered_json::array({{{"ApiKeyAuth", nlohmann::ordered_json::array()}}});
  nlohmann::ordered_json paths = nlohmann::ordered_json::object();
  static const TRegex kPathParam("\\{([^}]+)\\}");
  for (const auto& route : FRoutes) {
    nlohmann::ordered_json op;
    op["tags"] = nlohmann::ordered_json::array({GetRouteTag(route.Path)});
    op["summary"] = Translate(route.Description, language);
    auto parameters = nlohmann::ordered_json::array();
    std::string_view rest = route.Path;
    while (true) {
      // Collects the names in braces from left to right: "/api/users/{id}/roles/{role}" gives "id"
      // and "role". Empty braces are passed over, and an opening brace without a closing one ends
      // the search.
      auto open = rest.find('{');
      if (open == std::string_view::npos) break;
      auto close = rest.find('}', open + 1);
      if (close == std::string_view::npos) break;
      if (close > open + 1) {
        nlohmann::ordered_json p;
        p["name"] = std::string(rest.substr(open + 1, close - open - 1));
        p["in"] = "path";
        p["required"] = true;
        p["schema"] = StringSchema();
        parameters.push_back(std::move(p));
      }
      rest.remove_prefix(close + 1);
    }
    std::string_view query = route.QueryParams;
    while (!query.empty()) {
      auto semi = query.find(';');
      std::string_view item = query.substr(0, semi);
      // `query` moves on before the item is examined, so the `continue` for an empty name cannot
      // repeat the same item. "from:string;limit:integer;q" gives three optional parameters, the
      // last one a string by default.
      query = semi == std::string_view::npos ? std::string_view() : query.substr(semi + 1);
      auto colon = item.find(':');
      std::string name(item.substr(0, colon));
      std::string type = colon == std::string_view::npos ? "string" : std::string(item.substr(colon + 1));
      if (name.empty()) continue;
      nlohmann::ordered_json p;
      p["name"] = name;
      p["in"] = "query";
      p["required"] = false;
      p["schema"] = {{"type", type}};
      parameters.push_back(std::move(p));
    }
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    if (!route.RequestSchema.empty()) {
      op["requestBody"]["required"] = true;
      op["requestBody"]["content"]["application/json"]["schema"] = SchemaRef(route.RequestSchema);
    }
    nlohmann::ordered_json responses;
    responses["200"]["description"] = Translate("Successful operation", language);
    if (!route.ResponseSchema.empty())
      responses["200"]["content"]["application/json"]["schema"] = SchemaRef(route.ResponseSchema);
    AddStandardErrors(responses, route.Method, route.Path.find('{') != std::string::npos, language);
    op["responses"] = std::move(responses);
    std::string method = route.Method;
    // OpenAPI wants the methods as lower-case keys. Routes with the same path share one entry; if
    // path and method are both repeated, the later route replaces the earlier one here, while
    // FindRoute serves the earlier.
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    paths[route.Path][method] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  nlohmann::ordered_json components;
  components["securitySchemes"]["ApiKeyAuth"] = {{"type", "apiKey"}, {"in", "header"}, {"name", "X-API-KEY"}};
  nlohmann::ordered_json schemas = nlohmann::ordered_json::object();
  RegisterSchemas(schemas);
  components["schemas"] = std::move(schemas);
  doc["components"] = std::move(components);
  return doc;
}

// Requests are matched by `pattern` alone; `path` feeds the route list, the tags and the OpenAPI
// document, so the two have to be changed together. The returned reference lets the caller set
// what has no parameter here, such as Body.
TRoute& TBaseApiThread::AddRoute(const std::string& method, const std::string& path, const std::string& pattern,
                                 TRouteHandler handler, const std::string& description,
                                 const std::string& requestSchema, const std::string& responseSchema,
                                 const std::string& queryParams, bool quiet) {
  TRoute route;
  route.Method = method;
  route.Path = path;
  route.Regex = std::make_unique<TRegex>(pattern);
  route.Handler = std::move(handler);
  route.Description = description;
  route.RequestSchema = requestSchema;
  route.ResponseSchema = responseSchema;
  route.QueryParams = queryParams;
  route.Quiet = quiet;
  FRoutes.push_back(std::move(route));
  return FRoutes.back();
}

// Sets body, status and content type but leaves the headers. Code that replaces a half-built
// answer therefore clears them first.
void TBaseApiThread::SendJSON(THttpResponse& response, const std::string& content, int statusCode) {
  response.Body = content;
  response.Status = statusCode;
  response.ContentType = "application/json";
}

bool TBaseApiThread::IsIPAllowed(const std::string& clientAddress) const {
  // The namespace is needed: inside the class the plain name finds this method, which hides the
  // free function.
  return framework::IsIPAllowed(WhitelistEntries, clientAddress);
}

// Asked twice on a request's way: by the gate when a connection is accepted and again in Admit.
// Refusals go through FRefusalLines, so a client that keeps trying does not fill the log with one
// line for each attempt.
bool TBaseApiThread::CheckAddress(const std::string& clientAddress) const {
  if (IsIPAllowed(clientAddress)) return true;
  FRefusalLines.Log(llWarn, FormatText("IP %s is not allowed", clientAddress.c_str()));
  return false;
}

// Registers a callback that ends a wait. After CancelWaits has run there is nobody left to call
// it, so it is run at once; otherwise a wait begun during the stop would be missed.
void TBaseApiThread::OnCancelWaits(std::function<void()> cancel) {
  std::unique_lock<std::mutex> lock(FCancelLock);
  if (!FWaitsCancelled) {
    FCancellers.push_back(std::move(cancel));
    return;
  }
  // Released first, so that the callback may use this object without locking FCancelLock a second
  // time.
  lock.unlock();
  cancel();
}

void TBaseApiThread::CancelWaits() {
  std::vector<std::function<void()>> cancellers;
  {
    // Setting the flag and taking the list under one lock means that each callback is either in
    // the list taken here or run by OnCancelWaits itself. A second call finds the list empty.
    std::lock_guard<std::mutex> lock(FCancelLock);
    FWaitsCancelled = true;
    cancellers.swap(FCancellers);
  }
  for (auto& cancel : cancellers) {
    // One failing callback must not keep the rest from running, or their waits would go on.
    try {
      cancel();
    } catch (const std::exception& e) {
      Logger().LogFmt(llError, "Cancelling waits failed: %s", e.what());
    }
  }
}

namespace {

// A parameter whose name speaks of a credential in any letter case:
// X-API-KEY, access_token, passwd, client_secret, Authorization, ...
bool IsSecretParam(std::string_view name) {
  // Looks for the words anywhere in the name, so it hides too much rather than too little:
  // "monkey" contains "key" and its value is masked too.
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* secret : {"key", "token", "pass", "secret", "auth"}) {
    if (lower.find(secret) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Makes request text fit for the log: it shortens the input, masks credentials in path and query,
// then cuts the result. "/api/items?id=7&api_key=abc" becomes "/api/items?id=7&api_key=***".
// Masking comes before the final cut, so no cut can separate a value from the name that marks it.
std::string TBaseApiThread::LogSafe(std::string_view text) {
  // Only the part that can show is looked at (with room for masked values,
  // which shrink).
  if (text.size() > 4 * kLogTextLimit + 4) text = text.substr(0, 4 * kLogTextLimit + 4);
  std::string out;
  out.reserve(std::min<size_t>(text.size(), kLogTextLimit) + 8);
  auto q = text.find('?');
  std::string_view path = text.substr(0, q);
  // A token in a path (revoking one) shows its first characters only.
  constexpr std::string_view kTokenPath = "/api/admin/token/";
  if (path.size() > kTokenPath.size() + 8 && path.substr(0, kTokenPath.size()) == kTokenPath) {
    out.append(path.substr(0, kTokenPath.size() + 8));
    out.append("...");
  } else {
    out.append(path);
  }
  if (q != std::string_view::npos) {
    // Values of parameters that carry credentials never reach the log.
    std::string_view query = text.substr(q + 1);
    out.push_back('?');
    bool first = true;
    while (true) {
      auto amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      if (!first) out.push_back('&');
      first = false;
      auto eq = item.find('=');
      // The name is decoded for the test only, so "api%5Fkey" is recognised as "api_key"; the log
      // still shows it as it was sent. An item without "=" has no value to hide and is copied
      // whole.
      if (eq != std::string_view::npos && IsSecretParam(UrlDecode(item.substr(0, eq)))) {
        out.append(item.substr(0, eq + 1));
        out.append("***");
      } else {
        out.append(item);
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (out.size() > kLogTextLimit) {
    // The ellipsis is added after the cut, so the result can be a few bytes longer than
    // kLogTextLimit.
    out.resize(Utf8Prefix(out, kLogTextLimit).size());
    out.append("\u2026");
  }
  return out;
}

void TBaseApiThread::SendInternalError(THttpResponse& response, const std::string& message) {
  // Headers that a handler set before it failed belong to the answer it did not finish.
  response.Headers.clear();
  SendJSON(response, "{\"error\":\"Internal server error\", \"message\":\"" + JsonEscape(message) + "\"}", 500);
}

// Decides whether a client may go on and yields its role. Whenever it returns false the response
// is complete: 403 for the address, 401 with the reason from Authorize for the credentials.
bool TBaseApiThread::Admit(const THttpRequest& request, std::string& role, THttpResponse& response) {
  // The address comes first: a client outside the whitelist learns nothing
  // about keys, whatever it sends.
  if (!CheckAddress(request.RemoteAddr)) {
    SendJSON(response, "{\"error\":\"Forbidden\"}", 403);
    return false;
  }
  std::string reason;
  if (!Authorize(request, role, reason)) {
    Logger().LogFmt(llWarn, "%s %s from %s: not authorized: %s", LogSafe(request.Method).c_str(),
                    LogSafe(request.Url).c_str(), request.RemoteAddr.c_str(), reason.c_str());
    SendJSON(response, JsonError(reason), 401);
    return false;
  }
  return true;
}

// Gives the first route that fits the method and the path, or null. `path` receives the request's
// path without trailing slashes, so "/api/list/" finds "/api/list" while "/" stays as it is. A
// known path with another method also gives null and ends as an unknown endpoint.
const TRoute* TBaseApiThread::FindRoute(const THttpRequest& request, std::string& path,
                                       std::vector<std::string>& params) const {
  path = request.Path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (const auto& route : FRoutes) {
    if (SameText(route.Method, request.Method) && route.Regex->Match(path, &params)) return &route;
  }
  return nullptr;
}

// Runs before the body is read, so a refused client cannot make the service take in a large
// upload. The role and the Admitted mark are kept in the request, which spares HandleRequest a
// second authorization.
bool TBaseApiThread::CheckAccess(THttpRequest& request, THttpResponse& response) {
  try {
    std::string role;
    if (!Admit(request, role, response)) return false;
    request.Role = std::move(role);
    request.Admitted = true;
    // The route's rule for a body, before it is read.
    if (request.HasHeader("Content-Length") || request.HasHeader("Transfer-Encoding")) {
      std::string path;
      std::vector<std::string> params;
      // Points into the route table, which therefore must not change while requests are served.
      // With no matching route the rule stays as it was, and HandleRequest later answers 404.
      if (const TRoute* route = FindRoute(request, path, params)) request.BodyRule = &route->Body;
    }
    return true;
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Request error: %s", e.what());
    SendInternalError(response, e.what());
    return false;
  }
}

// Runs the handler and turns exceptions into answers. The inner try deals with failures of the
// handler; the outer one covers what surrounds it, such as authorization and route matching, so
// that no standard exception reaches the server's code.
void TBaseApiThread::HandleRequest(const THttpRequest& request, THttpResponse& response) {
  try {
    std::string role = request.Role;
    // Requests that came through CheckAccess are already admitted; any other is checked here, so
    // there is no way to a handler without Admit.
    if (!request.Admitted && !Admit(request, role, response)) return;

    std::string path;
    std::vector<std::string> params;
    if (const TRoute* found = FindRoute(request, path, params)) {
      const TRoute& route = *found;
      if (route.Quiet) {
        LogQuietRequest(request.Method, path);
      } else {
        Logger().LogFmt(llDebug, "Incoming %s request %s from %s", LogSafe(request.Method).c_str(),
                        LogSafe(request.Url).c_str(), request.RemoteAddr.c_str());
      }
      try {
        // The clauses below are tried in order and the first that fits is taken, so the special
        // exceptions must stay above the general one, which would answer them all with 500.
        route.Handler(params, role, request, response);
      } catch (const TMemoryBusy& e) {
        // The JSON of its body needed more memory than requests have free.
        response = THttpResponse();
        RefuseBody(&route.Body, 503, "Service busy", e.what(), response);
        // Has to follow the reset above, which would otherwise remove it.
        response.Headers.emplace_back("Retry-After", "1");
      } catch (const THttpError& e) {
        // A refusal (503) comes once per waiting client while a resource
        // hangs: its lines are bounded per cause.
        if (e.Status() == 503) {
          FRefusalLines.Log(llError, FormatText("Handler error: %s", e.what()), TRepeatedLines::kOtherCauses);
        } else {
          Logger().LogFmt(llError, "Handler error: %s", e.what());
        }
        response.Headers.clear();
        SendJSON(response, e.Body(), e.Status());
      } catch (const std::exception& e) {
        Logger().LogFmt(llError, "Handler error: %s", e.what());
        SendInternalError(response, e.what());
      }
      return;
    }
    Logger().LogFmt(llDebug, "Incoming %s request %s from %s (unknown endpoint)", LogSafe(request.Method).c_str(),
                    LogSafe(request.Url).c_str(), request.RemoteAddr.c_str());
    SendJSON(response, "{\"error\":\"Unknown endpoint\"}", 404);
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Request error: %s", e.what());
    SendInternalError(response, e.what());
  }
}

// Keeps polled routes from filling the log: the first call for a method and path is written at
// once, later ones only raise a counter that FlushQuietLog writes out and sets to zero.
void TBaseApiThread::LogQuietRequest(const std::string& rawMethod, const std::string& rawPath) {
  // Cut like every logged target, which also bounds the keys held.
  const std::string method = LogSafe(rawMethod);
  const std::string path = LogSafe(rawPath);
  std::string key = method + " " + path;
  auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(FQuietLock);
  auto it = FQuietLog.find(key);
  if (it == FQuietLog.end()) {
    if (FQuietLog.size() >= kQuietLogLimit) {
      // Keys already summarised and idle since make room; counted calls stay.
      for (auto old = FQuietLog.begin(); old != FQuietLog.end();) {
        old = old->second.Count == 0 ? FQuietLog.erase(old) : std::next(old);
      }
      // If each held key still has calls to report, new paths share one key per method. Their
      // calls are still counted, though no longer told apart, and the map stops growing with each
      // new path.
      if (FQuietLog.size() >= kQuietLogLimit) key = method + " (other polled paths)";
    }
    // Searched again because the key may now be the shared one, which an earlier path may have
    // created.
    it = FQuietLog.find(key);
  }
  if (it == FQuietLog.end()) {
    Logger().LogFmt(llDebug, "Incoming %s request %s (polling; subsequent calls will be summarized)", method.c_str(),
                    path.c_str());
    FQuietLog.emplace(key, TQuietLogEntry{1, now, now});
    return;
  }
  TQuietLogEntry& e = it->second;
  // A zero count means that the last summary has been written, so this call opens a new time span.
  if (e.Count == 0) e.FirstTime = now;
  ++e.Count;
  e.LastTime = now;
}

size_t TBaseApiThread::QuietLogSize() {
  std::lock_guard<std::mutex> lock(FQuietLock);
  return FQuietLog.size();
}

void TBaseApiThread::FlushQuietLog() {
  std::lock_guard<std::mutex> lock(FQuietLock);
  for (auto& [key, e] : FQuietLog) {
    // Entries stay in the map after their summary, so the next poll is counted and not announced
    // as a first call again. LogQuietRequest drops idle ones when it needs room.
    if (e.Count == 0) continue;
    Logger().LogFmt(llDebug, "%s polled %d times (%s - %s)", key.c_str(), e.Count, FormatTime(e.FirstTime).c_str(),
                    FormatTime(e.LastTime).c_str());
    e.Count = 0;
  }
}

// Records how the start ended: a port other than 0 means listening, 0 means failure with its text.
// FListenDone is set in both cases, so a waiting thread also wakes when the start fails.
void TBaseApiThread::SetListenState(uint16_t port, const std::string& error) {
  {
    std::lock_guard<std::mutex> lock(FListenLock);
    FListeningPort = port;
    FListenError = error;
    FListenDone = true;
  }
  FListenCond.notify_all();
}

bool TBaseApiThread::WaitUntilListening(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(FListenLock);
  // The condition is tested before waiting and after each wake-up, so a result recorded before
  // this call is not missed. Both a timeout and a failed start give false; after a failed start
  // ListenError has the text.
  FListenCond.wait_for(lock, timeout, [this] { return FListenDone; });
  return FListenDone && FListeningPort != 0;
}

std::string TBaseApiThread::ListenError() const {
  std::lock_guard<std::mutex> lock(FListenLock);
  return FListenError;
}

// The thread's body: starts the log flushers and the server, idles until told to stop, then takes
// everything down in a fixed order. Errors in the first part are recorded as the listen state, and
// the cleanup below runs in each case.
void TBaseApiThread::Execute() {
  Logger().Log(llInfo, "HTTP server thread starting");
  // Declared outside the try so that the cleanup can still stop the flushers after an exception.
  // One that was not created stays null and is skipped there.
  std::unique_ptr<TQuietLogFlusher> flusher;
  std::unique_ptr<TQuietLogFlusher> refusalFlusher;
  try {
    flusher = std::make_unique<TQuietLogFlusher>([this] { FlushQuietLog(); }, QuietPeriod);
    flusher->Start();
    // The counts of refusals left out are written within about a second of
    // their burst's end, the process-wide ones (devices') too.
    refusalFlusher = std::make_unique<TQuietLogFlusher>(
        [this] {
          FRefusalLines.Flush();
          RefusalLines().Flush();
        },
        std::chrono::seconds(1));
    refusalFlusher->Start();
    // The whitelist runs on accept: a client it refuses is closed before a
    // byte of its request is read.
    THttpServerOptions options = ServerOptions;
    // The options are copied first, so the gate, which captures this object, is set only in the
    // copy given to the server.
    options.AddressGate = [this](const std::string& address) { return CheckAddress(address); };
    auto server = CreateHttpServer(
        options, [this](const THttpRequest& req, THttpResponse& resp) { HandleRequest(req, resp); },
        [this](THttpRequest& req, THttpResponse& resp) { return CheckAccess(req, resp); });
    std::string error;
    if (!server->Start(error)) {
      Logger().LogFmt(llError, "HTTP server could not listen on port %d: %s", static_cast<int>(ServerOptions.Port),
                      error.c_str());
      // A waiting thread gets a text even when the server gave none. The worker's status is set
      // too, so the failure shows in the status document and not only in the log.
      SetListenState(0, error.empty() ? "cannot listen" : error);
      if (Context != nullptr)
        Context->SetWorkerStatus(kWorkerName, stError,
                                 "Cannot listen on port " + std::to_string(ServerOptions.Port) + ": " + error);
    } else {
      {
        // From here on StopServer and the destructor can reach the server from their own threads.
        std::lock_guard<std::mutex> lock(FServerLock);
        FServer = std::move(server);
      }
      Logger().LogFmt(llInfo, "HTTP server active on port %d", static_cast<int>(FServer->BoundPort()));
      // The port really bound is reported, not the configured one; the two differ when port 0 asks
      // the system to choose.
      SetListenState(FServer->BoundPort(), "");
      while (!Terminated() && !UpgradeRequested.load()) WaitForTerminate(std::chrono::milliseconds(100));
    }
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "HTTP server thread error: %s", e.what());
    SetListenState(0, e.what());
  }
  // The flushers' callbacks use this object, so both threads must have ended before Execute
  // returns. The flushes that follow write what was counted since their last round.
  for (auto* running : {&flusher, &refusalFlusher}) {
    if (!*running) continue;
    (*running)->Terminate();
    (*running)->WaitFor();
    running->reset();
  }
  FlushQuietLog();
  FRefusalLines.Flush(true);
  RefusalLines().Flush(true);
  Logger().Log(llInfo, "HTTP server thread shutting down");
  std::unique_ptr<THttpServer> server;
  {
    std::lock_guard<std::mutex> lock(FServerLock);
    // Taken out under the lock but stopped outside it: Stop may take time for running handlers,
    // and StopServer must not be held up meanwhile. It then finds a null pointer and skips the
    // server.
    server = std::move(FServer);
  }
  if (server) {
    server->Stop();
    // The handle goes below; a server that left handlers stays for them.
    FHandlersLeft = server->LeftHandlersRunning();
  }
  // Refusals of the requests the stop still answered, the process-wide ones
  // (a device's turn refused during the stop's grace) too.
  FRefusalLines.Flush(true);
  RefusalLines().Flush(true);
}

// Asks for the stop without waiting for it: new connections end first, then blocked handlers are
// released, then Execute leaves its loop and does the rest. The destructor waits for the thread.
void TBaseApiThread::StopServer() {
  Logger().Log(llInfo, "StopServer: sending dummy connection");
  {
    std::lock_guard<std::mutex> lock(FServerLock);
    if (FServer) FServer->StopAccepting();
  }
  // Comes after StopAccepting, so that few new waits can begin, and lets handlers return early
  // instead of holding up the server's Stop in Execute.
  CancelWaits();
  Terminate();
}

}  // namespace vesmer::framework
