#include "hardware/fiscalexchange.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/base64.h"
#include "framework/inifile.h"
#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "hardware/devices/deviceprro.h"
#include "platform/encoding.h"

#ifndef VESHARD_FISCAL_BASE_URL
#define VESHARD_FISCAL_BASE_URL "http://localhost:8609/fs"
#endif

namespace vesmer::hardware {

using framework::FormatText;
using framework::llInfo;
using framework::llWarn;
using framework::Logger;

namespace {

void GlobalCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct TTransfer {
  TFiscalHttpAnswer* Answer = nullptr;
  const std::atomic<bool>* Cancel = nullptr;
  size_t HeaderBytes = 0;    // of every status line, header and trailer so far
  bool HeadersEnded = false; // the blank line after the current answer's headers came
  std::string TooLarge;      // what passed its bound
};

// Called by the client about once a second while a transfer waits, and
// whenever data moves: a non-zero answer gives the transfer up.
int CheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const TTransfer*>(user);
  return transfer->Cancel != nullptr && transfer->Cancel->load(std::memory_order_acquire) ? 1 : 0;
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<TTransfer*>(user);
  const size_t bytes = size * count;
  if (transfer->Answer->Body.size() + bytes > kMaxFiscalAnswerBytes) {
    transfer->TooLarge = "body";
    return 0;
  }
  transfer->Answer->Body.append(data, bytes);
  return bytes;
}

// Header lines of every answer; a status line starts the headers afresh (an
// interim answer is followed by the final one). Lines after the blank line
// that ends an answer's headers are trailers of a chunked body: they are
// not headers and replace none.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<TTransfer*>(user);
  auto* answer = transfer->Answer;
  const size_t bytes = size * count;
  transfer->HeaderBytes += bytes;
  if (transfer->HeaderBytes > kMaxFiscalHeaderBytes) {
    transfer->TooLarge = "header section";
    return 0;
  }
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    answer->Headers.clear();
    answer->Reason.clear();
    answer->Status = 0;
    transfer->HeadersEnded = false;
    size_t codeStart = line.find(' ');
    if (codeStart != std::string_view::npos) {
      const std::string_view rest = line.substr(codeStart + 1);
      int32_t code = 0;
      for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
      answer->Status = code;
      size_t reasonStart = line.find(' ', codeStart + 1);
      if (reasonStart != std::string_view::npos) answer->Reason = std::string(line.substr(reasonStart + 1));
    }
    return bytes;
  }
  if (line.empty()) {
    transfer->HeadersEnded = true;
    return bytes;
  }
  if (transfer->HeadersEnded) return bytes;  // a trailer
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    answer->Headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(framework::Trim(line.substr(colon + 1))));
  return bytes;
}

}  // namespace

std::string FiscalBaseUrl() {
  const char* value = std::getenv(kFiscalBaseUrlVariable);
  if (value != nullptr && *value != '\0') return value;
  return VESHARD_FISCAL_BASE_URL;
}

std::string TFiscalHttpAnswer::Header(std::string_view name) const {
  std::string value;
  for (const auto& [k, v] : Headers)
    if (framework::SameText(k, name)) value = std::string(framework::Trim(v));
  return value;
}

TFiscalHttpClient::TFiscalHttpClient() {
  GlobalCurlInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  FHandle = curl;
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Encoding: gzip", "Content-Type: application/octet-stream",
                        "Connection: keep-alive", "Expect:"})
    headers = curl_slist_append(headers, h);
  FHeaderList = headers;
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, FErrorBuffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckCancel);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  // No proxy unless one is configured (none taken from the environment).
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  SetTimeout(30000);
}

TFiscalHttpClient::~TFiscalHttpClient() {
  curl_easy_cleanup(static_cast<CURL*>(FHandle));
  curl_slist_free_all(static_cast<curl_slist*>(FHeaderList));
}

void TFiscalHttpClient::SetTimeout(int32_t timeoutMs) { FTimeoutMs = timeoutMs > 0 ? timeoutMs : 30000; }

void TFiscalHttpClient::SetCancelFlag(const std::atomic<bool>* flag) { FCancel = flag; }

void TFiscalHttpClient::SetSocksProxy(const std::string& host, int32_t port, const std::string& user,
                                      const std::string& password) {
  CURL* curl = static_cast<CURL*>(FHandle);
  curl_easy_setopt(curl, CURLOPT_PROXY, host.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(port));
  // Names are resolved by the proxy.
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME));
  if (!user.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
  }
}

TFiscalHttpAnswer TFiscalHttpClient::Post(const std::string& url, const std::string& body, int32_t timeoutMs) {
  CURL* curl = static_cast<CURL*>(FHandle);
  TFiscalHttpAnswer answer;
  TTransfer transfer;
  transfer.Answer = &answer;
  transfer.Cancel = FCancel;
  if (FCancel != nullptr && FCancel->load(std::memory_order_acquire)) {
    answer.Cancelled = true;
    answer.ErrorText = "cancelled";
    return answer;
  }
  FErrorBuffer[0] = '\0';
  const long ms = timeoutMs > 0 ? std::min<long>(timeoutMs, FTimeoutMs) : FTimeoutMs;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  const CURLcode rc = curl_easy_perform(curl);
  // The client refuses by itself a header line longer than it holds (as
  // "out of memory"): before the headers ended, that is a header section
  // past its bound as well.
  if (rc == CURLE_OUT_OF_MEMORY && transfer.TooLarge.empty() && !transfer.HeadersEnded)
    transfer.TooLarge = "header section";
  if (!transfer.TooLarge.empty()) {
    // An answer all the same (cut off where it passed the bound), never
    // tried again as one that did not come.
    answer.Answered = true;
    answer.TooLarge = transfer.TooLarge;
    answer.Body.clear();
    answer.Body.shrink_to_fit();
    return answer;
  }
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    answer.Status = static_cast<int32_t>(status);
    answer.Answered = status > 0;
    if (answer.Answered) return answer;
  }
  long requestSize = 0;
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestSize);
  answer.Answered = false;
  answer.Status = 0;
  answer.TimedOut = rc == CURLE_OPERATION_TIMEDOUT;
  answer.Cancelled = rc == CURLE_ABORTED_BY_CALLBACK;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
    case CURLE_ABORTED_BY_CALLBACK:
      // Given up at a stop: the request reached the server only when it
      // went out.
      answer.Connected = requestSize > 0;
      break;
    default:
      // A time-out before the request went out made no connection that
      // counts; every other failure happened on a connection.
      answer.Connected = rc != CURLE_OPERATION_TIMEDOUT || requestSize > 0;
      break;
  }
  if (FErrorBuffer[0] != '\0')
    answer.ErrorText = FErrorBuffer;
  else
    answer.ErrorText = curl_easy_strerror(rc);
  answer.Headers.clear();
  answer.Body.clear();
  return answer;
}

std::string Utf8ToWindows1251(std::string_view text) {
  // A character the code page lacks (or a byte that is not UTF-8) is left out.
  std::string out;
  if (!platform::ConvertEncoding(text, "WINDOWS-1251", "UTF-8", out, true))
    throw std::runtime_error("iconv cannot convert UTF-8 to WINDOWS-1251");
  return out;
}

std::string ZlibCompress(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                     static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) throw std::runtime_error("Compression failed");
  out.resize(size);
  return out;
}

std::string InflateGzipBody(std::string_view body, std::size_t limit) {
  // RFC 1952: ID1 ID2 CM FLG MTIME(4) XFL OS, then the optional fields.
  size_t pos = 10;
  const unsigned flags = body.size() > 3 ? static_cast<unsigned char>(body[3]) : 0;
  auto need = [&](size_t bytes) {
    if (pos + bytes > body.size()) throw TDecompressionError("truncated gzip header");
  };
  if (body.size() < 10) throw TDecompressionError("truncated gzip header");
  if (flags & 0x04) {  // FEXTRA
    need(2);
    size_t length = static_cast<unsigned char>(body[pos]) | (static_cast<unsigned char>(body[pos + 1]) << 8);
    pos += 2;
    need(length);
    pos += length;
  }
  for (unsigned flag : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & flag)) continue;
    size_t end = body.find('\0', pos);
    if (end == std::string_view::npos) throw TDecompressionError("truncated gzip header");
    pos = end + 1;
  }
  if (flags & 0x02) {  // FHCRC
    need(2);
    pos += 2;
  }

  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw TDecompressionError("inflate cannot start");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + pos));
  stream.avail_in = static_cast<uInt>(body.size() - pos);
  std::string out;
  char chunk[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string message = rc == Z_BUF_ERROR ? "unexpected end of compressed data"
                            : stream.msg != nullptr ? stream.msg
                                                    : "invalid compressed data";
      inflateEnd(&stream);
      throw TDecompressionError(message);
    }
    const size_t produced = sizeof chunk - stream.avail_out;
    if (out.size() + produced > limit) {
      inflateEnd(&stream);
      throw TInflatedTooLarge("body over " + std::to_string(limit) + " bytes once inflated");
    }
    out.append(chunk, produced);
  }
  inflateEnd(&stream);
  return out;
}

std::string BoundedText(std::string_view text, TTextUse use, std::size_t limit) {
  // What a byte may become once escaped, at most: JSON writes a quote, a
  // backslash and the control characters with a short escape of two bytes or
  // "\u00XX", and a byte that is not UTF-8 as U+FFFD; the log writes a
  // control byte, and a byte that may not be UTF-8, as "\xNN", and a
  // backslash doubled.
  auto cost = [use](unsigned char c) -> size_t {
    if (use == TTextUse::Json) {
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
      if (c < 0x20) return 6;
      return c >= 0x80 ? 3 : 1;
    }
    if (c == '\\' || c == '\r' || c == '\n') return 2;
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return 4;
    return 1;
  };
  auto costOf = [&cost](std::string_view part) {
    size_t total = 0;
    for (char c : part) total += cost(static_cast<unsigned char>(c));
    return total;
  };
  if (costOf(text) <= limit) return std::string(text);
  // Room for the tail, whose count has at most as many digits as the size.
  const size_t room = limit - std::min(limit, costOf("\u2026 (" + std::to_string(text.size()) + " more bytes)"));
  size_t taken = 0, at = 0;
  for (; at < text.size(); ++at) {
    const size_t next = taken + cost(static_cast<unsigned char>(text[at]));
    if (next > room) break;
    taken = next;
  }
  const std::string_view kept = framework::Utf8Prefix(text, at);
  return std::string(kept) + "\u2026 (" + std::to_string(text.size() - kept.size()) + " more bytes)";
}

std::string JoinLinesCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      out.append(text.substr(start, i - start));
      out += "\r\n";
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) {
    out.append(text.substr(start));
    out += "\r\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// The register's exchanges.

namespace {

std::string LocalIsoTime(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return FormatText("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                    tm.tm_min, tm.tm_sec);
}

// The text between the first `open` and the following `close` (to the end
// when `close` is missing, or empty per `emptyWithoutClose`); nullopt when
// there is no `open`.
std::optional<std::string> Between(const std::string& text, const std::string& open, const std::string& close,
                                   bool emptyWithoutClose) {
  size_t start = text.find(open);
  if (start == std::string::npos) return std::nullopt;
  start += open.size();
  size_t end = text.find(close, start);
  if (end == std::string::npos) return emptyWithoutClose ? std::string() : text.substr(start);
  return text.substr(start, end - start);
}

}  // namespace

std::string TPrroWorkerThread::BuildCommandJSON(const std::string& command, int64_t firstNumber,
                                                int64_t secondNumber) const {
  using framework::SameText;
  nlohmann::ordered_json object;
  object["Command"] = command;
  const std::string first = std::to_string(firstNumber);
  const std::string second = std::to_string(secondNumber);
  if (SameText(command, "ServerState")) {
  } else if (SameText(command, "TransactionsRegistrarState") || SameText(command, "LastShiftTotals")) {
    object["NumFiscal"] = first;
  } else if (SameText(command, "Check")) {
    object["RegistrarNumFiscal"] = first;
    object["NumFiscal"] = second;
    object["Original"] = true;
  } else if (SameText(command, "Documents")) {
    object["NumFiscal"] = first;
    object["OpenShiftFiscalNum"] = second;
  } else if (SameText(command, "Shifts")) {
    const std::time_t now = std::time(nullptr);
    object["NumFiscal"] = first;
    object["From"] = LocalIsoTime(now - 3 * 24 * 3600);
    object["To"] = LocalIsoTime(now);
  } else if (SameText(command, "ZRep")) {
    object["RegistrarNumFiscal"] = first;
    object["NumFiscal"] = second;
    object["Original"] = "true";
  } else {
    throw std::runtime_error("Unknown command: " + command);
  }
  return framework::JsonSpaced(object);
}

std::string FiscalErrorBody(const std::string& message, int32_t status) {
  nlohmann::ordered_json object;
  object["result"] = "Error";
  object["message"] = message;
  object["status_code"] = status;
  return framework::JsonSpaced(object);
}

TPrroResponse TPrroWorkerThread::MakeErrorResponse(const std::string& message, int32_t status) const {
  // Joined whole: the server's text may hold a NUL byte, which "%s" would end at.
  Logger().Log(llWarn, FormatText("Generating error response for %s: %d - ", DeviceName.c_str(), status) +
                           BoundedText(message, TTextUse::Log, kMaxLogTextBytes));
  return ErrorObject(message, status);
}

TPrroResponse TPrroWorkerThread::ErrorObject(const std::string& message, int32_t status) {
  return TPrroResponse{FiscalErrorBody(BoundedText(message, TTextUse::Json, kMaxTillTextBytes), status), status};
}

TPrroResponse TPrroWorkerThread::TooLargeResponse(const std::string& what, int32_t status) const {
  // As a status that cannot be passed on: "status_code" says what the
  // server gave (502 when not even its status line could be taken).
  TPrroResponse error = MakeErrorResponse("Answer too large: " + what, status > 0 ? status : 502);
  error.StatusCode = 502;
  return error;
}

TPrroResponse TPrroWorkerThread::ParseTicket(const std::string& text, int32_t status) const {
  std::string kept;
  kept.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 9 || c == 10 || c == 13 || (c >= 32 && c <= 126)) kept += ch;
  }
  std::string closing;
  for (const auto& [root, close] : {std::pair<const char*, const char*>{"<TICKET", "</TICKET>"},
                                    {"<ZREP", "</ZREP>"},
                                    {"<RECEIPT", "</RECEIPT>"},
                                    {"<CHECK", "</CHECK>"}}) {
    if (kept.find(root) != std::string::npos) {
      closing = close;
      break;
    }
  }
  const size_t start = kept.find("<?xml");
  const size_t end = closing.empty() || start == std::string::npos ? std::string::npos : kept.find(closing, start);
  if (end == std::string::npos) return MakeErrorResponse("Could not parse XML ticket from response", status);
  const std::string ticket = kept.substr(start, end + closing.size() - start);
  // Passed on whole or not at all: a ticket cut short is no ticket.
  if (BoundedText(ticket, TTextUse::Json, kMaxTillTextBytes).size() != ticket.size()) {
    TPrroResponse error = MakeErrorResponse(
        FormatText("Ticket too large: %zu bytes, at most %zu once escaped", ticket.size(), kMaxTillTextBytes), status);
    error.StatusCode = 502;
    return error;
  }

  nlohmann::ordered_json object;
  if (auto taxNumber = Between(ticket, "<ORDERTAXNUM>", "</ORDERTAXNUM>", false)) {
    Logger().Log(llInfo, "Received document with tax number " + BoundedText(*taxNumber, TTextUse::Log, kMaxLogTextBytes) +
                             " from device " + DeviceName);
    object["ordertaxnum"] = *taxNumber;
  } else {
    object["ordertaxnum"] = nullptr;
  }
  object["result"] = "OK";
  object["message"] = ticket;
  return TPrroResponse{framework::JsonSpaced(object), status};
}

TPrroResponse TPrroWorkerThread::ExecuteCommand(const std::string& command, int64_t firstNumber,
                                                int64_t secondNumber) {
  IncrementEvents(1);
  const auto start = TClock::now();
  try {
    const std::string text = BuildCommandJSON(command, firstNumber, secondNumber);
    return SendRequest("/cmd", Utf8ToWindows1251(text), start);
  } catch (const std::exception& e) {
    return MakeErrorResponse(e.what(), 500);
  }
}

TPrroResponse TPrroWorkerThread::PostDocument(const std::string& base64Xml, bool typeHundredOnly) {
  IncrementEvents(1);
  const auto start = TClock::now();
  try {
    const size_t size = framework::Base64DecodedSize(base64Xml);
    if (size > kMaxFiscalDocumentBytes)
      return MakeErrorResponse(FormatText("Document too large: %zu bytes, at most %zu", size, kMaxFiscalDocumentBytes),
                               413);
    std::string xml = framework::Base64Decode(base64Xml);
    const std::optional<std::string> orderNumber = Between(xml, "<ORDERNUM>", "</ORDERNUM>", true);
    // What is checked is what is signed and sent: the text after the
    // conversion, which leaves out what the code page lacks.
    const std::string converted = Utf8ToWindows1251(xml);
    std::string().swap(xml);
    if (typeHundredOnly && !IsTypeHundredDocument(converted)) return TPrroResponse{"{\"error\":\"Unauthorized\"}", 403};
    if (orderNumber)
      Logger().Log(llInfo, "Posting document " + BoundedText(*orderNumber, TTextUse::Log, kMaxLogTextBytes) +
                               " via device " + DeviceName);
    return SendRequest("/doc", converted, start);
  } catch (const std::exception& e) {
    return MakeErrorResponse(e.what(), 500);
  }
}

TPrroResponse TPrroWorkerThread::AnswerResponse(const TFiscalHttpAnswer& answer) {
  Logger().LogFmt(llInfo, "Device %s received response code: %d", DeviceName.c_str(), answer.Status);
  const std::string bound = std::to_string(kMaxFiscalAnswerBytes) + " bytes";
  if (!answer.TooLarge.empty())
    return TooLargeResponse(answer.TooLarge + " over " +
                                (answer.TooLarge == "body" ? bound : std::to_string(kMaxFiscalHeaderBytes) + " bytes"),
                            answer.Status);
  std::string text;
  if (framework::SameText(answer.Header("Content-Encoding"), "gzip")) {
    try {
      text = JoinLinesCRLF(InflateGzipBody(answer.Body));
    } catch (const TInflatedTooLarge& e) {
      SetPrroStatus("", "Decompression Error");
      return TooLargeResponse(e.what(), answer.Status);
    }
  } else {
    text = JoinLinesCRLF(answer.Body);
  }
  // Line ends written as CR LF may double the text.
  if (text.size() > kMaxFiscalAnswerBytes) return TooLargeResponse("text over " + bound, answer.Status);
  if (text.empty()) text = answer.Reason + "\r\n";
  if (answer.Status == 200) {
    if (answer.Header("Content-Type").find("application/json") != std::string::npos)
      return TPrroResponse{text, 200};
    return ParseTicket(text, 200);
  }
  TPrroResponse error = MakeErrorResponse(text, answer.Status);
  // The server's status goes to the caller as it is only when it is a final
  // status that may carry this body: an interim one (1xx) would leave the
  // caller waiting for the real answer, and 204, 205 and 304 carry none.
  // Those, and a status HTTP does not have, are a bad answer from upstream;
  // "status_code" still says what the server gave.
  const int32_t status = answer.Status;
  if (status < 200 || status > 599 || status == 204 || status == 205 || status == 304) error.StatusCode = 502;
  return error;
}

TPrroResponse TPrroWorkerThread::SendRequest(const std::string& path, const std::string& data) {
  return SendRequest(path, data, TClock::now());
}

TPrroResponse TPrroWorkerThread::SendRequest(const std::string& path, const std::string& data,
                                             TClock::time_point start) {
  using std::chrono::milliseconds;
  int32_t retries, retryDelayMs, timeoutMs;
  {
    std::lock_guard<std::mutex> lock(FSettingsLock);
    retries = FHttpRetries;
    retryDelayMs = std::max(FHttpRetryDelayMs, 0);
    timeoutMs = FTimeoutMs > 0 ? FTimeoutMs : 30000;
  }
  const int64_t tries = std::max<int64_t>(static_cast<int64_t>(retries) + 1, 0);
  // The whole exchange, from the call on: every try and every pause (held
  // to a week, which the clock's range takes whatever the settings).
  constexpr int64_t kLongestExchangeMs = 7LL * 24 * 3600 * 1000;
  const int64_t budgetMs = std::min<int64_t>(
      tries * timeoutMs + std::max<int64_t>(tries - 1, 0) * static_cast<int64_t>(retryDelayMs),
      kLongestExchangeMs);
  const auto deadline = start + milliseconds(budgetMs);
  auto left = [&deadline] {
    return std::max(std::chrono::duration_cast<milliseconds>(deadline - TClock::now()), milliseconds(0));
  };

  // One exchange at a time on a register: they share the client and the
  // texts. A caller waits for its turn at most the register's time-out.
  const milliseconds turnWait = std::min(milliseconds(timeoutMs), left());
  framework::TGatePass turn(FExchangeGate, turnWait);
  if (!turn) {
    // Refused in the form of every other fiscal failure.
    const std::string reason = FExchangeGate.RefusalText(turn.Why(), turnWait);
    LogDeviceRefusal(DeviceName, reason);
    return ErrorObject(reason, 503);
  }
  std::lock_guard<std::mutex> exchange(FExchangeLock);

  // A document the server may have registered is never sent again: the
  // caller checks it ("Check", "Documents") before sending it once more.
  const bool isDocument = path == "/doc";
  try {
    const std::string body = ZlibCompress(SignData(data));
    const std::string url = FiscalBaseUrl() + path;

    TFiscalHttpAnswer last;
    bool stopped = false;
    bool outOfTime = false;
    for (int64_t i = 1; i <= tries && !stopped; ++i) {
      if (WaitsCancelled()) {
        last.Cancelled = true;
        break;
      }
      const milliseconds remaining = left();
      if (remaining.count() <= 0) {
        outOfTime = true;
        break;
      }
      SetPrroStatus("", "Sending...");
      last = FHttp->Post(url, body, static_cast<int32_t>(std::min<int64_t>(remaining.count(), timeoutMs)));
      if (last.Cancelled) break;
      if (last.Answered && last.Status >= 200 && last.Status <= 299) {
        SetPrroStatus("", "OK");
        stopped = true;
      } else if (last.Answered && last.Status >= 500 && last.Status <= 599) {
        SetPrroStatus("", FormatText("Server Error: %d", last.Status));
        Logger().LogFmt(llWarn, "Request for device %s failed with server error %d. Retrying (%lld/%d)...",
                        DeviceName.c_str(), last.Status, static_cast<long long>(i), retries);
        if (isDocument) stopped = true;
      } else if (last.Answered) {
        SetPrroStatus("", FormatText("Client Error: %d", last.Status));
        stopped = true;
      } else {
        SetPrroStatus("", "Connection Error");
        Logger().LogFmt(llWarn, "Request for device %s failed with socket error: %s. Retrying (%lld/%d)...",
                        DeviceName.c_str(), last.ErrorText.c_str(), static_cast<long long>(i), retries);
        if (isDocument && last.Connected) stopped = true;
      }
      // A stopping service makes no further tries.
      if (!stopped && retries >= i && PauseRequest(std::min(milliseconds(retryDelayMs), left()))) {
        if (WaitsCancelled()) last.Cancelled = true;
        stopped = true;
      }
    }

    if (last.Cancelled) {
      if (isDocument && last.Connected) {
        // The server may hold the document, and may register it: the caller
        // is told as after a time-out once it was sent, and checks before it
        // sends it again (a 503 would invite a second registration).
        Logger().LogFmt(llWarn, "Exchange for device %s given up at the stop after the document was sent",
                        DeviceName.c_str());
        SetPrroStatus("", "Timeout");
        return MakeErrorResponse("Request Timeout after all retries", 504);
      }
      SetPrroStatus("", "Connection Error");
      return MakeErrorResponse("Exchange cancelled: the service is stopping", 503);
    }
    if (!last.Answered || outOfTime) {
      if (last.TimedOut || outOfTime) {
        SetPrroStatus("", "Timeout");
        return MakeErrorResponse("Request Timeout after all retries", 504);
      }
      SetPrroStatus("", "Connection Error");
      return MakeErrorResponse("Socket Error after all retries: " + last.ErrorText, 500);
    }
    return AnswerResponse(last);
  } catch (const TDecompressionError& e) {
    SetPrroStatus("", "Decompression Error");
    return MakeErrorResponse(std::string("Decompression error: ") + e.what(), 500);
  } catch (const std::exception& e) {
    SetPrroStatus("", "Internal Error");
    return MakeErrorResponse(e.what(), 500);
  }
}

}  // namespace vesmer::hardware
