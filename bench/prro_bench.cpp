// ServerState round trips per second through the fiscal register's
// ExecuteCommand (the command built, converted to Windows-1251, signed on the
// signature library's test double, compressed, POSTed, the answer decoded,
// the status published and logged) against a plain libcurl loop that POSTs
// the same signed and compressed body to the same fake fiscal server on
// loopback with the same client settings.
//
//   prro_bench run [--requests N] [--rounds N]
//
// Each round times N round trips of each; the best round of each counts.
// The last line is the verdict:
//   PASS: ExecuteCommand/curl = R (target >= 0.7)   (or MISS: ...)

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/benchargs.h"
#include "framework/logger.h"
#include "hardware/devices/deviceprro.h"
#include "hardware/fiscalexchange.h"
#include "hardware/veshardcontext.h"
#include "tests/support/fakehttpserver.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTarget = 0.7;

// Returning the full size tells libcurl that the data was consumed; any other count would fail the
// transfer. Without a callback, libcurl would write each answer to stdout.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The floor: one reused libcurl handle posting the body as the register does.
class TPlainClient {
 public:
  TPlainClient(const std::string& url, const std::string& body) : FBody(body) {
    FCurl = curl_easy_init();
    if (!FCurl) throw std::runtime_error("curl_easy_init failed");
    // HTTP/1.0 closes after each answer by default, so keep-alive is asked for explicitly. The
    // empty "Expect:" stops libcurl from adding that header and perhaps waiting for a 100
    // Continue.
    for (const char* h : {"Content-Encoding: gzip", "Content-Type: application/octet-stream",
                          "Connection: keep-alive", "Expect:"})
      FHeaders = curl_slist_append(FHeaders, h);
    curl_easy_setopt(FCurl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(FCurl, CURLOPT_NOSIGNAL, 1L);
    // An empty string turns proxies off, including those named in environment variables, so the
    // loopback traffic stays direct.
    curl_easy_setopt(FCurl, CURLOPT_PROXY, "");
    curl_easy_setopt(FCurl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, FHeaders);
    // libcurl keeps only this pointer, so the body must live in FBody as long as the handle is
    // used. The explicit size below is needed because compressed data may contain zero bytes.
    curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, FBody.data());
    curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FBody.size()));
    curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(FCurl, CURLOPT_TIMEOUT_MS, 30000L);
  }
  ~TPlainClient() {
    // The handle refers to the header list without copying it, so the handle goes first.
    curl_easy_cleanup(FCurl);
    curl_slist_free_all(FHeaders);
  }
  void RoundTrip() {
    // CURLE_OK only means that the transfer completed, whatever the HTTP status, hence the
    // separate check for 200.
    if (curl_easy_perform(FCurl) != CURLE_OK) throw std::runtime_error("plain POST failed");
    long status = 0;
    curl_easy_getinfo(FCurl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw std::runtime_error("plain POST answered " + std::to_string(status));
  }

 private:
  CURL* FCurl = nullptr;
  curl_slist* FHeaders = nullptr;
  std::string FBody;
};

template <typename TWork>
double Timed(int requests, TWork work) {
  // One clock reading on each side of the whole batch keeps timer overhead out of the single round
  // trips.
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string MakeTempDir() {
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char tmpl[] = "/tmp/vesmer-prro-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vesmer;
  try {
    const auto args = bench::ParseModeArgs(argc, argv, "usage: prro_bench run [--requests N] [--rounds N]");
    if (args.Mode != "run") throw std::runtime_error("unknown mode " + args.Mode);
    const int requests = args.GetInt("requests", 1000, 1, 1000000);
    const int rounds = args.GetInt("rounds", 5, 1, 100);

    const std::string dir = MakeTempDir();
    ::mkdir((dir + "/certs").c_str(), 0700);
    {
      // The inner scope closes the stream, so the key file is fully written before the register
      // starts. Its password matches key_password below.
      std::ofstream key(dir + "/bench.key");
      key << "password=bench-pass\ncn=Bench Owner\nexpires=2099-06-30 14:05\n";
    }
    framework::InitLogger(dir + "/prro_bench.log");
    ::unsetenv("VESTEST_EU_LOG");
    ::unsetenv("VESTEST_EU_FAIL");

    test::TFakeHttpServer server;
    test::TFakeAnswer answer;
    answer.Headers = {{"Content-Type", "application/json"}};
    answer.Body = R"({"Timestamp":"2026-12-17T12:00:00.0000000+02:00"})";
    server.SetDefault(answer);
    ::setenv(hardware::kFiscalBaseUrlVariable, server.Url("/fs").c_str(), 1);

    hardware::TVeshardAppContext context;
    hardware::TDeviceConfig config;
    config.Name = "bench";
    config.Type = "prro";
    config.Section = "device_bench";
    config.Properties = std::make_shared<const hardware::TDeviceProperties>(hardware::TDeviceProperties{
        {"key_path", dir + "/bench.key"},
        {"key_password", "bench-pass"},
        {"certs_path", dir + "/certs"},
        {"lib_path", VESBENCH_EUSIGN_DOUBLE_DIR},
        {"timeout_ms", "30000"}});
    auto reg = std::make_unique<hardware::TPrroWorkerThread>(config, &context);
    // The context gets a raw pointer; ownership stays with reg.
    context.RegisterDevice("bench", reg.get());
    reg->Start();
    // Polls for up to 2000 * 5 ms = 10 s and leaves early once the status begins with the expected
    // prefix; rfind from position 0 is a starts-with test.
    for (int i = 0; i < 2000 && reg->KeyStatus().rfind("OK - Expires at", 0) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (reg->KeyStatus().rfind("OK - Expires at", 0) != 0)
      throw std::runtime_error("the register did not start: " + reg->KeyStatus());

    // The floor posts exactly the body the register sends.
    const std::string command = reg->BuildCommandJSON("ServerState", 0, 0);
    // Signed and compressed once, outside the timed loop, so the plain side pays for transport
    // alone.
    const std::string body = hardware::ZlibCompress(reg->SignData(hardware::Utf8ToWindows1251(command)));
    TPlainClient plain(server.Url("/fs/cmd"), body);

    auto ours = [&] {
      hardware::TPrroResponse r = reg->ExecuteCommand("ServerState", 0, 0);
      if (r.StatusCode != 200) throw std::runtime_error("ExecuteCommand answered " + r.Body);
    };
    // Warm-up of each.
    for (int i = 0; i < 50; ++i) {
      // These 50 calls of each are untimed, but the server counts them.
      ours();
      plain.RoundTrip();
    }
    double bestOurs = 1e9, bestPlain = 1e9;
    for (int r = 0; r < rounds; ++r) {
      // Both sides run in every round, so a slow spell of the machine is less likely to hit just
      // one of them.
      bestPlain = std::min(bestPlain, Timed(requests, [&] { plain.RoundTrip(); }));
      bestOurs = std::min(bestOurs, Timed(requests, ours));
    }
    const size_t seen = server.RequestCount();
    // With the defaults, 2 * (50 + 1000 * 5) = 10100. A different count means that one side sent
    // more or fewer than one request per call, and the timings would not compare like with like.
    const size_t expected = static_cast<size_t>(2 * (50 + requests * rounds));
    if (seen != expected)
      throw std::runtime_error("the server saw " + std::to_string(seen) + " requests, not " + std::to_string(expected));
    const double rateOurs = requests / bestOurs, ratePlain = requests / bestPlain;
    std::printf("%d ServerState round trips, best of %d rounds: ExecuteCommand %.0f/s, plain libcurl %.0f/s\n",
                requests, rounds, rateOurs, ratePlain);
    // The register is destroyed before the signature library is finalized, and the directory with
    // its key and log goes last.
    reg.reset();
    hardware::FinalizeSignLibrary();
    std::filesystem::remove_all(dir);
    // The request count cancels out, leaving bestPlain / bestOurs: 0.20 s against 0.25 s gives
    // 0.80, a PASS. The unrounded ratio is compared, so 0.698 prints as 0.70 yet is a MISS.
    const double ratio = rateOurs / ratePlain;
    std::printf("%s: ExecuteCommand/curl = %.2f (target >= %.1f)\n", ratio >= kTarget ? "PASS" : "MISS", ratio,
                kTarget);
    // A MISS also exits with 0; only an exception gives 1.
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "prro_bench: %s\n", e.what());
    return 1;
  }
}
