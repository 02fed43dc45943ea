#pragma once
// The fiscal register's side of its exchange with the tax authority's fiscal
// server: the HTTP client (libcurl: HTTP/1.0 POSTs of a zlib body, a time-out,
// an optional SOCKS5 proxy) and the conversions the exchange needs (UTF-8 to
// Windows-1251, zlib, gzip answers, Base64, line ends). The exchange itself is
// part of TPrroWorkerThread (hardware/devices/deviceprro.h).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesmer::hardware {

// Environment variable (and CMake cache variable) of the fiscal server's base
// address; commands go to it followed by "/cmd", documents by "/doc".
inline constexpr const char* kFiscalBaseUrlVariable = "VESHARD_FISCAL_BASE_URL";

// The base address: the environment variable when set and not empty, else
// the address the program was built with.
std::string FiscalBaseUrl();

// The most an answer's body may take, as received and once inflated (and
// its text once its lines end in CR LF); and its header section (the status
// line, the headers and any trailers, of interim answers too). An answer
// past either is cut off where it passes and answered 502.
inline constexpr std::size_t kMaxFiscalAnswerBytes = 8u * 1024 * 1024;
inline constexpr std::size_t kMaxFiscalHeaderBytes = 64u * 1024;

// What one POST came back with.
struct TFiscalHttpAnswer {
  // A whole answer arrived (status line, headers, body).
  bool Answered = false;
  int32_t Status = 0;
  // The status line's text after the code.
  std::string Reason;
  // The headers of the final answer, in order, names as sent. Trailers of a
  // chunked body are not among them: they never replace a header.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // An answer that began (its status is known when its status line came) but
  // passed a bound and was cut off there: what passed ("body" or "header
  // section"); its body is empty. Empty for an answer taken whole.
  std::string TooLarge;
  // Without an answer: the socket error was a time-out.
  bool TimedOut = false;
  // Without an answer: a connection was made and the request may have
  // reached the server (false for refused, unresolved names or proxy, and a
  // time-out before the request went out).
  bool Connected = false;
  // Without an answer: the client's text for the socket error.
  std::string ErrorText;
  // Without an answer: the transfer was given up because the cancel flag
  // was set.
  bool Cancelled = false;

  // The value of the last header of that name (ASCII letter case ignored),
  // blanks around it removed; empty when absent.
  std::string Header(std::string_view name) const;
};

// One HTTP client, reused for every exchange of a register (its connection
// may be kept between them). Not for two threads at once: the register runs
// one exchange at a time.
class TFiscalHttpClient {
 public:
  TFiscalHttpClient();
  ~TFiscalHttpClient();
  TFiscalHttpClient(const TFiscalHttpClient&) = delete;
  TFiscalHttpClient& operator=(const TFiscalHttpClient&) = delete;

  // Bounds each POST (connecting, sending and waiting for the whole answer);
  // a time that is not positive gives 30000 ms.
  void SetTimeout(int32_t timeoutMs);
  // Connections go through the SOCKS5 proxy at host:port, names resolved by
  // the proxy; a non-empty user adds the user name and password.
  void SetSocksProxy(const std::string& host, int32_t port, const std::string& user, const std::string& password);

  // A transfer in progress is given up within a second once `flag` is set
  // (checked from the client's progress callback); nullptr: never.
  void SetCancelFlag(const std::atomic<bool>* flag);

  // POSTs `body` to `url` as HTTP/1.0 with keep-alive; the extra headers are
  // exactly "Content-Encoding: gzip" and the content type
  // "application/octet-stream" (plus the client's own host, length, accept
  // and connection headers). A positive `timeoutMs` bounds this POST in
  // place of the client's time-out when it is shorter.
  TFiscalHttpAnswer Post(const std::string& url, const std::string& body, int32_t timeoutMs = 0);

 private:
  void* FHandle = nullptr;        // CURL*
  void* FHeaderList = nullptr;    // curl_slist*
  long FTimeoutMs = 30000;
  const std::atomic<bool>* FCancel = nullptr;
  char FErrorBuffer[256 + 1] = {};
};

// Raised when an answer cannot be inflated.
class TDecompressionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when an answer inflates past its bound.
class TInflatedTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text in Windows-1251; characters that the code page lacks, and bytes
// that are not UTF-8, are left out.
std::string Utf8ToWindows1251(std::string_view text);

// A zlib stream (RFC 1950) of the data at zlib's default level.
std::string ZlibCompress(std::string_view data);

// The data of a gzip member (RFC 1952): the 10-byte header and whichever of
// the optional fields its flags announce (extra, name, comment, header CRC)
// are skipped, the rest is inflated as raw deflate data up to its end (the
// trailer is not checked). Throws TInflatedTooLarge past `limit` bytes, and
// TDecompressionError with the reason the data cannot be inflated.
std::string InflateGzipBody(std::string_view body, std::size_t limit = kMaxFiscalAnswerBytes);

// The text split into lines at CR LF, CR or LF and joined again with CR LF
// after every line, the last one included ("" stays "").
std::string JoinLinesCRLF(std::string_view text);

// An outside text (a server's answer, a document's number) as a message or a
// member of an answer carries it: whole when it takes at most `limit` bytes
// once escaped (as JSON for an answer, as the log escapes it for a log
// line), else cut between characters where it would pass that, and ended by
// "\u2026 (N more bytes)".
enum class TTextUse { Json, Log };
std::string BoundedText(std::string_view text, TTextUse use, std::size_t limit);
// The bounds of what an answer to the till carries of such a text (its JSON
// under 1 MiB) and of what a log line does (the line under 70,000 bytes).
inline constexpr std::size_t kMaxTillTextBytes = 1024u * 1024 - 4096;
inline constexpr std::size_t kMaxLogTextBytes = 64000;

}  // namespace vesmer::hardware
