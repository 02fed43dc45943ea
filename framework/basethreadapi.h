#pragma once
// The HTTP side of every service: a thread that owns the HTTP server and, for
// every request, checks the client address and the caller's authorisation,
// picks the route and turns failures into JSON answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/appcontext.h"
#include "framework/httpserver.h"
#include "framework/logger.h"
#include "framework/quietlog.h"
#include "framework/regex.h"
#include "framework/thread.h"
#include "framework/whitelist.h"

namespace vesmer::framework {

// Thrown by a handler, or by what it calls, to answer with that status and
// JSON body (a service whose database is out of reach answers 503, say).
class THttpError : public std::runtime_error {
 public:
  THttpError(int status, std::string body, const std::string& message)
      : std::runtime_error(message), FStatus(status), FBody(std::move(body)) {}
  int Status() const { return FStatus; }
  const std::string& Body() const { return FBody; }

 private:
  int FStatus;
  std::string FBody;
};

// A database the request needs cannot be reached, or did not answer in time:
// 503 {"error":"Database not available", "message":"<why>"}.
class TDatabaseUnavailable : public THttpError {
 public:
  explicit TDatabaseUnavailable(const std::string& why);
  // Why, without the "Database not available" of what().
  const std::string& Reason() const { return FReason; }

 private:
  std::string FReason;
};

// Path parameters (the pattern's capture groups in order), the caller's role,
// the request and the response to fill.
using TRouteHandler = std::function<void(const std::vector<std::string>& params, const std::string& role,
                                         const THttpRequest& request, THttpResponse& response)>;

struct TRoute {
  std::string Method;          // matched without letter case
  std::string Path;            // OpenAPI form, e.g. "/api/references/goods/{id}"
  std::unique_ptr<TRegex> Regex;  // anchored pattern; capture groups are path parameters
  TRouteHandler Handler;
  std::string Description;
  std::string RequestSchema;
  std::string ResponseSchema;
  std::string QueryParams;     // "page:integer;limit:integer"
  bool Quiet = false;          // polling route
  THttpBodyRule Body;          // its body's bound and the form of refusals before it is read
};

class TBaseApiThread : public TThread {
 public:
  explicit TBaseApiThread(TSharedAppContext* context);
  ~TBaseApiThread() override;

  // Registers the routes (the derived class's included), then starts the body.
  void Start();
  // Stops accepting connections and tells the thread to end; the owner then
  // waits for it (WaitFor).
  void StopServer();

  // The access check on a request's head, before its body is read: the
  // whitelist, then the authorisation. On success the role is kept in the
  // request; otherwise the refusal is in the response.
  bool CheckAccess(THttpRequest& request, THttpResponse& response);
  // Answers one request on a handler thread (checking access first when that
  // has not been done).
  void HandleRequest(const THttpRequest& request, THttpResponse& response);
  // A method or request target as the log shows it: values of the query
  // parameters apikey, api_key, key, token and password as "***", a token in
  // the path /api/admin/token/{token} as its first 8 characters and "...",
  // and cut with "…" past kLogTextLimit characters.
  static std::string LogSafe(std::string_view text);
  static constexpr size_t kLogTextLimit = 2000;
  // Body, status and Content-Type "application/json".
  static void SendJSON(THttpResponse& response, const std::string& content, int statusCode);

  bool IsIPAllowed(const std::string& clientAddress) const;
  // The whitelist as the server asks it on accept: a refused address is
  // logged ("IP %s is not allowed", at most once a second per address with
  // the count of those left out) and false.
  bool CheckAddress(const std::string& clientAddress) const;

  // Stops the waits of handlers on outside resources (closing their gates,
  // cancelling their calls), so that a stop does not wait for a resource
  // that hangs. StopServer calls it; a service's worker may call it earlier
  // in its own stop. Each canceller runs once, in the order added.
  void CancelWaits();
  // Adds a canceller (before Start or at any time; one added after
  // CancelWaits has run is run at once).
  void OnCancelWaits(std::function<void()> cancel);
  const std::vector<TRoute>& Routes() const { return FRoutes; }

  // Waits until the server listens (true) or could not listen (false).
  bool WaitUntilListening(std::chrono::milliseconds timeout);
  // The port the server listens on; 0 before it listens.
  uint16_t ListeningPort() const { return FListeningPort.load(); }
  // Why the server could not listen; empty while it listens or has not tried.
  std::string ListenError() const;

  // Set by an accepted upgrade: ends serving like a stop request.
  std::atomic<bool> UpgradeRequested{false};
  // True once the thread has ended with handlers its server's stop had to
  // leave running: they may still use this object, the context and whatever
  // the routes reach, so the owner frees none of it.
  bool HandlersLeftRunning() const { return FHandlersLeft.load(); }

  // Connection limits of the server; set before Start.
  THttpServerOptions ServerOptions;
  // Period of the polling summaries; set before Start.
  std::chrono::milliseconds QuietPeriod{std::chrono::seconds(30)};
  // Most polling keys counted at once; older idle keys make room.
  static constexpr size_t kQuietLogLimit = 1000;

  // The OpenAPI document for a request with that Accept-Language header.
  nlohmann::ordered_json BuildOpenAPI(const std::string& acceptLanguage);
  // Writes the polling summaries of the period and starts a new one.
  void FlushQuietLog();
  // Number of polling keys held.
  size_t QuietLogSize();
  // Worker name under which a failure to listen is reported in the context.
  static constexpr const char* kWorkerName = "HTTP server";

  // Schema builders for the OpenAPI components.
  static nlohmann::ordered_json SchemaRef(const std::string& name);
  static nlohmann::ordered_json StringSchema();
  static nlohmann::ordered_json IntegerSchema();
  static nlohmann::ordered_json NumberSchema();
  static nlohmann::ordered_json ArraySchema(const std::string& name);
  static nlohmann::ordered_json ErrorResponseRef(const std::string& description);
  // Object schema from "name=type" lines; an empty list gives {"id": integer}
  // with additional properties allowed.
  // Property names are lower-cased unless `keepNames` (replies that carry the
  // column names as the database gives them need them unchanged).
  static nlohmann::ordered_json TableSchemaToJSON(const std::vector<std::string>& fields, bool keepNames = false);
  // "references" for "/api/references/goods/{id}"; "system" for list, status
  // and dotted segments.
  static std::string GetRouteTag(const std::string& path);
  static void AddStandardErrors(nlohmann::ordered_json& responses, const std::string& method, bool hasParams,
                                int language);

 protected:
  // Fills the status document; an override calls the base first.
  virtual void BuildStatus(nlohmann::ordered_json& status);
  // Adds the component schemas; an override calls the base first.
  virtual void RegisterSchemas(nlohmann::ordered_json& schemas);
  // The authorisation hook: the base refuses every request.
  virtual bool Authorize(const THttpRequest& request, std::string& role, std::string& reason);
  virtual void RegisterRoutes();

  void Execute() override;
  // A call of a polling route: logged once, then counted (key: method, blank, path).
  void LogQuietRequest(const std::string& method, const std::string& path);

  void HandleListRoutes(const std::vector<std::string>& params, const std::string& role, const THttpRequest& request,
                        THttpResponse& response);
  void HandleStatus(const std::vector<std::string>& params, const std::string& role, const THttpRequest& request,
                    THttpResponse& response);
  void HandleOpenAPI(const std::vector<std::string>& params, const std::string& role, const THttpRequest& request,
                     THttpResponse& response);
  // Checks, saves and test-runs an uploaded executable and starts the script
  // that swaps it in; fills the response; true when the script was started.
  bool PerformUpgrade(const THttpRequest& request, THttpResponse& response);
  virtual void HandleUpgrade(const std::vector<std::string>& params, const std::string& role,
                             const THttpRequest& request, THttpResponse& response);
  void HandleConfig(const std::vector<std::string>& params, const std::string& role, const THttpRequest& request,
                    THttpResponse& response);
  // Binds a member handler as a route handler.
  template <class T>
  TRouteHandler Bind(void (T::*handler)(const std::vector<std::string>&, const std::string&, const THttpRequest&,
                                        THttpResponse&)) {
    T* self = static_cast<T*>(this);
    return [self, handler](const std::vector<std::string>& p, const std::string& r, const THttpRequest& q,
                           THttpResponse& s) { (self->*handler)(p, r, q, s); };
  }

  // Appends a route; the pattern is compiled here, once. The route is
  // returned to be given more (its body's rule), before the next is added.
  TRoute& AddRoute(const std::string& method, const std::string& path, const std::string& pattern,
                   TRouteHandler handler, const std::string& description, const std::string& requestSchema = "",
                   const std::string& responseSchema = "", const std::string& queryParams = "", bool quiet = false);

  TSharedAppContext* Context;
  std::vector<TIPEntry> WhitelistEntries;

 private:
  void SetListenState(uint16_t port, const std::string& error);
  bool Admit(const THttpRequest& request, std::string& role, THttpResponse& response);
  // The first route whose method (letter case ignored) and pattern match the
  // path (trailing slashes removed), with its path parameters; or nullptr.
  const TRoute* FindRoute(const THttpRequest& request, std::string& path, std::vector<std::string>& params) const;
  static void SendInternalError(THttpResponse& response, const std::string& message);

  std::vector<TRoute> FRoutes;
  bool FRoutesRegistered = false;
  std::mutex FQuietLock;
  std::map<std::string, TQuietLogEntry> FQuietLog;
  // Lines of refusals that repeat with every client: a refused address, a
  // handler's 503 (past the table, counted "from other addresses" and "with
  // other causes"). Written out every second and at the end of serving.
  mutable TRepeatedLines FRefusalLines;
  std::mutex FServerLock;
  std::unique_ptr<THttpServer> FServer;
  std::atomic<uint16_t> FListeningPort{0};
  std::atomic<bool> FHandlersLeft{false};
  std::mutex FCancelLock;
  std::vector<std::function<void()>> FCancellers;
  bool FWaitsCancelled = false;
  mutable std::mutex FListenLock;
  std::condition_variable FListenCond;
  bool FListenDone = false;
  std::string FListenError;
};

}  // namespace vesmer::framework
