#include "framework/basethreadapi.h"

#include <exception>

#include "framework/baseconfig.h"
#include "framework/inifile.h"
#include "framework/jsonutil.h"
#include "framework/logger.h"

namespace vesmer::framework {

TBaseApiThread::TBaseApiThread(TSharedAppContext* context) : Context(context) {
  TBaseConfig* config = GConfig();
  WhitelistEntries = ParseWhitelist(config != nullptr ? config->Whitelist : std::string("127.0.0.1"));
  ServerOptions.Port = static_cast<uint16_t>(config != nullptr ? config->Port : 4600);
}

TBaseApiThread::~TBaseApiThread() {
  {
    std::lock_guard<std::mutex> lock(FServerLock);
    if (FServer) FServer->StopAccepting();
  }
  Terminate();
  WaitFor();
}

void TBaseApiThread::Start() {
  if (!FRoutesRegistered) {
    FRoutesRegistered = true;
    RegisterRoutes();
  }
  TThread::Start();
}

void TBaseApiThread::BuildStatus(nlohmann::ordered_json&) {}

void TBaseApiThread::RegisterSchemas(nlohmann::ordered_json&) {}

bool TBaseApiThread::Authorize(const THttpRequest&, std::string& role, std::string& reason) {
  role = "unimplemented";
  reason = "This function should be implemented in descendants.";
  return false;
}

void TBaseApiThread::RegisterRoutes() {}

void TBaseApiThread::AddRoute(const std::string& method, const std::string& path, const std::string& pattern,
                              TRouteHandler handler, const std::string& description, const std::string& requestSchema,
                              const std::string& responseSchema, const std::string& queryParams, bool quiet) {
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
}

void TBaseApiThread::SendJSON(THttpResponse& response, const std::string& content, int statusCode) {
  response.Body = content;
  response.Status = statusCode;
  response.ContentType = "application/json";
}

bool TBaseApiThread::IsIPAllowed(const std::string& clientAddress) const {
  return framework::IsIPAllowed(WhitelistEntries, clientAddress);
}

void TBaseApiThread::HandleRequest(const THttpRequest& request, THttpResponse& response) {
  try {
    // The address comes first: a client outside the whitelist learns nothing
    // about keys, whatever it sends.
    if (!IsIPAllowed(request.RemoteAddr)) {
      Logger().LogFmt(llWarn, "IP %s is not allowed", request.RemoteAddr.c_str());
      SendJSON(response, "{\"error\":\"Forbidden\"}", 403);
      return;
    }
    std::string role;
    std::string reason;
    if (!Authorize(request, role, reason)) {
      Logger().LogFmt(llWarn, "%s %s from %s: not authorized: %s", request.Method.c_str(), request.Url.c_str(),
                      request.RemoteAddr.c_str(), reason.c_str());
      SendJSON(response, JsonError(reason), 401);
      return;
    }

    std::string path = request.Path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    std::vector<std::string> params;
    for (const auto& route : FRoutes) {
      if (!SameText(route.Method, request.Method) || !route.Regex->Match(path, &params)) continue;
      if (route.Quiet) {
        LogQuietRequest(request.Method, path);
      } else {
        Logger().LogFmt(llDebug, "Incoming %s request %s from %s", request.Method.c_str(), request.Url.c_str(),
                        request.RemoteAddr.c_str());
      }
      try {
        route.Handler(params, role, request, response);
      } catch (const std::exception& e) {
        Logger().LogFmt(llError, "Handler error: %s", e.what());
        response.Headers.clear();
        SendJSON(response, "{\"error\":\"Internal server error\", \"message\":\"" + JsonEscape(e.what()) + "\"}", 500);
      }
      return;
    }
    Logger().LogFmt(llDebug, "Incoming %s request %s from %s (unknown endpoint)", request.Method.c_str(),
                    request.Url.c_str(), request.RemoteAddr.c_str());
    SendJSON(response, "{\"error\":\"Unknown endpoint\"}", 404);
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Request error: %s", e.what());
    response.Headers.clear();
    SendJSON(response, "{\"error\":\"Internal server error\", \"message\":\"" + JsonEscape(e.what()) + "\"}", 500);
  }
}

void TBaseApiThread::LogQuietRequest(const std::string& method, const std::string& path) {
  Logger().LogFmt(llDebug, "Incoming %s request %s (polling; subsequent calls will be summarized)", method.c_str(),
                  path.c_str());
}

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
  FListenCond.wait_for(lock, timeout, [this] { return FListenDone; });
  return FListenDone && FListeningPort != 0;
}

std::string TBaseApiThread::ListenError() const {
  std::lock_guard<std::mutex> lock(FListenLock);
  return FListenError;
}

void TBaseApiThread::Execute() {
  Logger().Log(llInfo, "HTTP server thread starting");
  try {
    auto server = CreateHttpServer(ServerOptions, [this](const THttpRequest& req, THttpResponse& resp) {
      HandleRequest(req, resp);
    });
    std::string error;
    if (!server->Start(error)) {
      Logger().LogFmt(llError, "HTTP server could not listen on port %d: %s", static_cast<int>(ServerOptions.Port),
                      error.c_str());
      SetListenState(0, error.empty() ? "cannot listen" : error);
    } else {
      {
        std::lock_guard<std::mutex> lock(FServerLock);
        FServer = std::move(server);
      }
      Logger().LogFmt(llInfo, "HTTP server active on port %d", static_cast<int>(FServer->BoundPort()));
      SetListenState(FServer->BoundPort(), "");
      while (!Terminated() && !UpgradeRequested.load()) WaitForTerminate(std::chrono::milliseconds(100));
    }
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "HTTP server thread error: %s", e.what());
    SetListenState(0, e.what());
  }
  Logger().Log(llInfo, "HTTP server thread shutting down");
  std::unique_ptr<THttpServer> server;
  {
    std::lock_guard<std::mutex> lock(FServerLock);
    server = std::move(FServer);
  }
  if (server) server->Stop();
}

void TBaseApiThread::StopServer() {
  Logger().Log(llInfo, "StopServer: sending dummy connection");
  {
    std::lock_guard<std::mutex> lock(FServerLock);
    if (FServer) FServer->StopAccepting();
  }
  Terminate();
}

}  // namespace vesmer::framework
