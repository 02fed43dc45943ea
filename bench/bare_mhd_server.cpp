// Benchmark baseline: plain libmicrohttpd in the framework server's mode
// (epoll event threads, as many as the framework server runs, the same
// connection limit and idle timeout), answering every request with the ping
// body on the event thread itself: no request copy, no handler pool, no
// whitelist, no authorisation, no routing.
//
//   bench_bare_mhd_server [--port N] [--max-connections N] [--threads N]
//
// Listens on 127.0.0.1 only. Port 0 (the default) takes a free port. Once
// listening it prints "PORT <n>" on standard output, then runs until SIGTERM
// or SIGINT.

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/ping_body.h"

namespace {

[[noreturn]] void Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--port N] [--max-connections N] [--threads N]\n", program);
  std::exit(2);
}

unsigned long ParseNumber(const char* program, const char* text, unsigned long max) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > max) Usage(program);
  return value;
}

// The usual libmicrohttpd pattern: the first call only marks the request, the
// answer is queued once the whole request (headers and any body) is in. The
// response object is shared by all connections; the library counts its users.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char*, const char*, const char*, const char*,
                  size_t* uploadSize, void** reqCls) {
  static int started;
  if (*reqCls != &started) {
    *reqCls = &started;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  return MHD_queue_response(connection, MHD_HTTP_OK, static_cast<MHD_Response*>(cls));
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  unsigned long maxConnections = 10000;
  // The framework server's default: one event thread per processor, up to four.
  unsigned long threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) Usage(argv[0]);
    const char* value = argv[++i];
    if (arg == "--port") {
      port = ParseNumber(argv[0], value, 65535);
    } else if (arg == "--max-connections") {
      maxConnections = ParseNumber(argv[0], value, 100000);
    } else if (arg == "--threads") {
      threads = ParseNumber(argv[0], value, 64);
      if (threads == 0) Usage(argv[0]);
    } else {
      Usage(argv[0]);
    }
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  MHD_Response* response = MHD_create_response_from_buffer(
      sizeof vesmer::bench::kPingBody - 1, const_cast<char*>(vesmer::bench::kPingBody), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr ||
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, vesmer::bench::kPingContentType) != MHD_YES) {
    std::fprintf(stderr, "cannot create the response\n");
    return 1;
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, static_cast<uint16_t>(port), nullptr, nullptr, &Answer,
      response, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(threads),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(maxConnections),
      MHD_OPTION_CONNECTION_TIMEOUT, 60u,
      MHD_OPTION_END);
  if (daemon == nullptr) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%lu\n", port);
    MHD_destroy_response(response);
    return 1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  std::printf("PORT %u\n", info != nullptr ? static_cast<unsigned>(info->port) : static_cast<unsigned>(port));
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);

  MHD_stop_daemon(daemon);
  MHD_destroy_response(response);
  return 0;
}
