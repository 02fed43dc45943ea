#include "framework/httpserver.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>

#include "framework/inifile.h"
#include "framework/logger.h"

namespace vesmer::framework {

std::string THttpRequest::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (SameText(k, name)) return v;
  }
  return {};
}

bool THttpRequest::HasHeader(std::string_view name) const {
  for (const auto& h : Headers) {
    if (SameText(h.first, name)) return true;
  }
  return false;
}

std::string THttpRequest::GetQuery(std::string_view name) const {
  for (const auto& [k, v] : Query) {
    if (k == name) return v;
  }
  return {};
}

bool THttpRequest::HasQuery(std::string_view name) const {
  for (const auto& q : Query) {
    if (q.first == name) return true;
  }
  return false;
}

std::string THttpRequest::GetField(std::string_view name) const {
  for (const auto& [k, v] : Fields) {
    if (k == name) return v;
  }
  return {};
}

const THttpFormFile* THttpRequest::GetFile(std::string_view fieldName) const {
  for (const auto& f : Files) {
    if (f.FieldName == fieldName) return &f;
  }
  return nullptr;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(UrlDecode(item), std::string());
    } else {
      out.emplace_back(UrlDecode(item.substr(0, eq)), UrlDecode(item.substr(eq + 1)));
    }
  }
  return out;
}

namespace {

struct TRequestState {
  THttpRequest Request;
  bool Started = false;
  bool Refused = false;   // an error answer is queued already
  bool BadForm = false;   // form data that did not parse: 400 at the end
  bool Dispatched = false;  // handed to the handler; in flight until completed
  size_t Received = 0;
  MHD_PostProcessor* Post = nullptr;
  bool LastPartWasFile = false;

  ~TRequestState() {
    if (Post != nullptr) MHD_destroy_post_processor(Post);
  }
};

class TMhdServer final : public THttpServer {
 public:
  TMhdServer(const THttpServerOptions& options, THttpHandler handler)
      : FOptions(options), FHandler(std::move(handler)) {}
  ~TMhdServer() override { Stop(); }

  bool Start(std::string& error) override {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(FOptions.Port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!FOptions.BindAddress.empty() && inet_pton(AF_INET, FOptions.BindAddress.c_str(), &addr.sin_addr) != 1) {
      error = "Invalid bind address \"" + FOptions.BindAddress + "\"";
      return false;
    }
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
                     MHD_USE_ERROR_LOG;
    {
      std::lock_guard<std::mutex> lock(FErrorLock);
      FStartError.clear();
    }
    FDaemon = MHD_start_daemon(
        flags, FOptions.Port, nullptr, nullptr, &TMhdServer::Access, this,
        MHD_OPTION_EXTERNAL_LOGGER, &TMhdServer::LibraryLog, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(FOptions.MaxConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(FOptions.ConnectionTimeout),
        MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(FOptions.ThreadStackSize),
        MHD_OPTION_URI_LOG_CALLBACK, &TMhdServer::UriLog, this,
        MHD_OPTION_NOTIFY_COMPLETED, &TMhdServer::Completed, this,
        MHD_OPTION_UNESCAPE_CALLBACK, &TMhdServer::NoUnescape, this,
        MHD_OPTION_END);
    if (FDaemon == nullptr) {
      std::lock_guard<std::mutex> lock(FErrorLock);
      error = FStartError.empty() ? "cannot listen on port " + std::to_string(FOptions.Port) : FStartError;
      return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(FDaemon, MHD_DAEMON_INFO_BIND_PORT);
    FBoundPort = info != nullptr ? info->port : FOptions.Port;
    return true;
  }

  void StopAccepting() override {
    std::lock_guard<std::mutex> lock(FLock);
    if (FDaemon == nullptr || FQuiesced) return;
    MHD_socket fd = MHD_quiesce_daemon(FDaemon);
    if (fd != MHD_INVALID_SOCKET) ::close(fd);
    FQuiesced = true;
  }

  void Stop() override {
    StopAccepting();
    MHD_Daemon* daemon = nullptr;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FStopping = true;
      // Requests already in a handler finish their answer first.
      FIdle.wait_for(lock, std::chrono::seconds(30), [this] { return FInFlight == 0; });
      daemon = FDaemon;
      FDaemon = nullptr;
    }
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }

  uint16_t BoundPort() const override { return FBoundPort; }

 private:
  static void* UriLog(void*, const char* uri, MHD_Connection*) {
    auto* state = new (std::nothrow) TRequestState();
    if (state != nullptr) {
      try {
        state->Request.Url = uri != nullptr ? uri : "";
      } catch (...) {
      }
    }
    return state;
  }

  static size_t NoUnescape(void*, MHD_Connection*, char* s) { return std::char_traits<char>::length(s); }

  static void LibraryLog(void* cls, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto* self = static_cast<TMhdServer*>(cls);
    {
      std::lock_guard<std::mutex> lock(self->FErrorLock);
      self->FStartError = text;
    }
    Logger().LogFmt(llDebug, "HTTP: %s", text.c_str());
  }

  static void Completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    auto* state = static_cast<TRequestState*>(*con_cls);
    if (state != nullptr && state->Dispatched) {
      // The answer has been sent (or the connection is gone): a stop may go on.
      auto* self = static_cast<TMhdServer*>(cls);
      {
        std::lock_guard<std::mutex> lock(self->FLock);
        --self->FInFlight;
      }
      self->FIdle.notify_all();
    }
    delete state;
    *con_cls = nullptr;
  }

  static MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    headers->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
  }

  static MHD_Result PostIterator(void* cls, MHD_ValueKind, const char* key, const char* filename,
                                 const char* contentType, const char*, const char* data, uint64_t off, size_t size) {
    auto* state = static_cast<TRequestState*>(cls);
    THttpRequest& r = state->Request;
    try {
      if (filename != nullptr) {
        if (off == 0 || !state->LastPartWasFile || r.Files.empty()) {
          r.Files.push_back({key != nullptr ? key : "", filename, contentType != nullptr ? contentType : "", {}});
        }
        r.Files.back().Data.append(data != nullptr ? data : "", size);
        state->LastPartWasFile = true;
      } else {
        if (off == 0 || state->LastPartWasFile || r.Fields.empty()) r.Fields.emplace_back(key != nullptr ? key : "", "");
        r.Fields.back().second.append(data != nullptr ? data : "", size);
        state->LastPartWasFile = false;
      }
    } catch (...) {
      return MHD_NO;
    }
    return MHD_YES;
  }

  static MHD_Result Queue(MHD_Connection* connection, const THttpResponse& resp) {
    MHD_Response* r =
        MHD_create_response_from_buffer(resp.Body.size(), const_cast<char*>(resp.Body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    if (!resp.ContentType.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, resp.ContentType.c_str());
    for (const auto& [k, v] : resp.Headers) MHD_add_response_header(r, k.c_str(), v.c_str());
    MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(resp.Status), r);
    MHD_destroy_response(r);
    return rc;
  }

  static MHD_Result QueueError(MHD_Connection* connection, int status, const char* body) {
    THttpResponse resp;
    resp.Status = status;
    resp.ContentType = "application/json";
    resp.Body = body;
    return Queue(connection, resp);
  }

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                           const char* uploadData, size_t* uploadSize, void** conCls) {
    auto* self = static_cast<TMhdServer*>(cls);
    auto* state = static_cast<TRequestState*>(*conCls);
    if (state == nullptr) return MHD_NO;
    if (state->Refused) {
      // The refusal is queued; the rest of the body is dropped unread.
      *uploadSize = 0;
      return MHD_YES;
    }
    try {
      if (!state->Started) {
        state->Started = true;
        THttpRequest& r = state->Request;
        r.Method = method != nullptr ? method : "";
        if (r.Url.empty() && url != nullptr) r.Url = url;
        auto q = r.Url.find('?');
        r.Path = r.Url.substr(0, q);
        if (q != std::string::npos) r.Query = ParseQueryString(std::string_view(r.Url).substr(q + 1));
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &TMhdServer::CollectHeader, &r.Headers);
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (info != nullptr && info->client_addr != nullptr && info->client_addr->sa_family == AF_INET) {
          char text[INET_ADDRSTRLEN] = {0};
          const auto* sin = reinterpret_cast<const sockaddr_in*>(info->client_addr);
          inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
          r.RemoteAddr = text;
        }
        std::string length = r.GetHeader("Content-Length");
        if (!length.empty()) {
          char* end = nullptr;
          unsigned long long n = std::strtoull(length.c_str(), &end, 10);
          if (end == nullptr || *end != '\0' || n > self->FOptions.MaxBodySize) {
            state->Refused = true;
            return QueueError(connection, 413, "{\"error\":\"Request body too large\"}");
          }
          r.Body.reserve(std::min<size_t>(n, 1024 * 1024));
        }
        std::string type = r.GetHeader("Content-Type");
        auto starts = [&](const char* prefix) {
          return type.size() >= std::char_traits<char>::length(prefix) &&
                 SameText(std::string_view(type).substr(0, std::char_traits<char>::length(prefix)), prefix);
        };
        if (starts("multipart/form-data") || starts("application/x-www-form-urlencoded")) {
          state->Post = MHD_create_post_processor(connection, 64 * 1024, &TMhdServer::PostIterator, state);
          if (state->Post == nullptr) {
            state->Refused = true;
            return QueueError(connection, 400, "{\"error\":\"Malformed form data\"}");
          }
        }
        return MHD_YES;
      }
      if (*uploadSize > 0) {
        state->Received += *uploadSize;
        if (state->Received > self->FOptions.MaxBodySize) return MHD_NO;  // chunked body past the limit: drop the connection
        if (state->Post != nullptr) {
          if (!state->BadForm && MHD_post_process(state->Post, uploadData, *uploadSize) != MHD_YES) {
            state->BadForm = true;
          }
        } else {
          state->Request.Body.append(uploadData, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
      }
    } catch (...) {
      return MHD_NO;
    }
    if (state->Post != nullptr) {
      if (MHD_destroy_post_processor(state->Post) != MHD_YES) state->BadForm = true;
      state->Post = nullptr;
    }
    if (state->BadForm) {
      state->Refused = true;
      return QueueError(connection, 400, "{\"error\":\"Malformed form data\"}");
    }
    return self->Dispatch(connection, *state);
  }

  MHD_Result Dispatch(MHD_Connection* connection, TRequestState& state) {
    const THttpRequest& request = state.Request;
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FStopping) return MHD_NO;
      ++FInFlight;
      state.Dispatched = true;  // counted until the completion notice
    }
    THttpResponse response;
    try {
      FHandler(request, response);
    } catch (const std::exception& e) {
      Logger().LogFmt(llError, "HTTP request failed outside its handler: %s", e.what());
      response = THttpResponse();
      response.Status = 500;
      response.ContentType = "application/json";
      response.Body = "{\"error\":\"Internal server error\"}";
    } catch (...) {
      response = THttpResponse();
      response.Status = 500;
      response.ContentType = "application/json";
      response.Body = "{\"error\":\"Internal server error\"}";
    }
    return Queue(connection, response);
  }

  THttpServerOptions FOptions;
  THttpHandler FHandler;
  MHD_Daemon* FDaemon = nullptr;
  uint16_t FBoundPort = 0;
  std::mutex FLock;
  std::condition_variable FIdle;
  int FInFlight = 0;
  bool FStopping = false;
  bool FQuiesced = false;
  std::mutex FErrorLock;
  std::string FStartError;  // the library's last message, for a failed start
};

}  // namespace

std::unique_ptr<THttpServer> CreateHttpServer(const THttpServerOptions& options, THttpHandler handler) {
  return std::make_unique<TMhdServer>(options, std::move(handler));
}

}  // namespace vesmer::framework
