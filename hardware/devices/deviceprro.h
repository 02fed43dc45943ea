#pragma once
// The software fiscal register (device type "prro"). Its thread reads the
// settings, loads the signature library, points the library's certificate
// store at the register's folder, reads the register's private key and judges
// its expiry; then it idles. The register's work comes from the fiscal routes
// on the HTTP connection threads: commands and documents are converted to
// Windows-1251, signed with the register's key, compressed and POSTed to the
// fiscal server (ExecuteCommand, PostDocument; fiscalexchange.cpp).
//
// The library keeps one key and one certificate folder for the whole
// process. Every call into it runs under SignLibraryLock, and SignData puts
// this register's folder and key back into the library when another
// register's are current, so each register signs with its own key.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/resourcegate.h"
#include "hardware/devices/deviceworkers.h"
#include "hardware/eusign.h"
#include "hardware/fiscalexchange.h"
#include "hardware/veshardcontext.h"

namespace vesmer::hardware {

// What an exchange answers the route with.
struct TPrroResponse {
  std::string Body;        // JSON text
  int32_t StatusCode = 0;  // HTTP status
};

// The process-wide lock held for every call into the signature library.
std::timed_mutex& SignLibraryLock();
// True once EUInitialize has succeeded in this process.
bool SignLibraryInitialised();
// The module's end (also run at process exit): EUFinalize when the library was
// initialised, then the library is let go.
void FinalizeSignLibrary();

// The largest fiscal document (decoded) that is signed and sent.
inline constexpr std::size_t kMaxFiscalDocumentBytes = 8u * 1024 * 1024;

// The register's error object {"result": "Error", "message", "status_code"}
// as the answers of its routes carry it.
std::string FiscalErrorBody(const std::string& message, int32_t status);

// A document a probationer may send, judged on its Windows-1251 bytes (the
// form that is signed and sent) by a conforming XML reader (expat), so that
// every reader reads it alike: well-formed XML 1.0 as a whole, read in the
// encoding it declares (windows-1251, or UTF-8, the default); no NUL, no
// byte-order mark, no DTD, no reference but the five predefined entities and
// character references, no processing instruction; and whose DOCTYPE
// elements (with a namespace prefix too), one at least, each hold exactly the
// text 100 and nothing else (no comment, CDATA section or element).
// (doctypecheck.cpp)
bool IsTypeHundredDocument(const std::string& windows1251Xml);

// Title of a library error code, with ". " and its explanation when it has
// one; empty for a code not in the table.
std::string GetEUErrorText(uint32_t code);

class TPrroWorkerThread : public TDeviceWorkerThread, public IDeviceDetails {
 public:
  TPrroWorkerThread(const TDeviceConfig& config, framework::TSharedAppContext* context);
  ~TPrroWorkerThread() override;

  // The signature of `data` by this register's key (bytes that carry the data
  // and the signer's certificate). Throws when it cannot sign.
  std::string SignData(const std::string& data);

  // Stores each text that is not empty and publishes the register's worker
  // status and details.
  void SetPrroStatus(const std::string& keyStatus, const std::string& remoteStatus);
  // {"device", "key_status", "remote_status"[, "key_expiry_date"]}.
  nlohmann::ordered_json GetDetailsJSON() const override;

  // The exchanges; neither throws. One runs at a time on a register; a few
  // more callers wait for their turn up to the register's time-out, others
  // are refused at once (503, the error object with the refusal's text, and
  // WARN "Request for device %s refused: %s"). Each exchange, preparation
  // included, ends within (tries x timeout_ms + the pauses) of its call.
  TPrroResponse ExecuteCommand(const std::string& command, int64_t firstNumber, int64_t secondNumber);
  // With `typeHundredOnly` (a probationer's document) the document is sent
  // only when the bytes to be signed pass IsTypeHundredDocument; otherwise
  // 403 {"error":"Unauthorized"}. A document past kMaxFiscalDocumentBytes
  // once decoded is refused 413 before anything is signed.
  TPrroResponse PostDocument(const std::string& base64Xml, bool typeHundredOnly = false);

  // One exchange on "/cmd" or "/doc": take the register's turn, sign,
  // compress, POST with tries, decode the answer. Never throws.
  TPrroResponse SendRequest(const std::string& path, const std::string& data);

  // Refuses further turns, ends the waiting ones and gives up the exchange
  // in progress (503 "Exchange cancelled: the service is stopping"; a
  // document that may have reached the server: 504 "Request Timeout after
  // all retries", as after a time-out). The stop's grace begins here.
  void CancelWaits() override;

  // How long the register's end waits for a signing in progress, from the
  // beginning of the stop (as long as the HTTP server lets its handlers
  // finish). Past it the library's key is not reset: the process's end
  // takes it.
  static constexpr std::chrono::seconds StopGrace{5};

  // Callers that may wait for a turn besides the one exchanging.
  static constexpr size_t ExchangeWaiters = 8;
  // The command object as spaced JSON text; throws "Unknown command: %s".
  std::string BuildCommandJSON(const std::string& command, int64_t firstNumber, int64_t secondNumber) const;
  // The error object {"result": "Error", "message", "status_code"}, logged.
  TPrroResponse MakeErrorResponse(const std::string& message, int32_t status) const;
  // The same object without the log line.
  static TPrroResponse ErrorObject(const std::string& message, int32_t status);
  // The XML ticket in an answer, as the ticket object; the error object when
  // there is none.
  TPrroResponse ParseTicket(const std::string& text, int32_t status) const;

  std::string KeyStatus() const;
  std::string RemoteStatus() const;

  // Settings, read by InitDevice (empty or default before).
  std::string KeyPath() const;
  std::string CertsPath() const;
  std::string LibPath() const;
  int32_t TimeoutMs() const;
  int32_t HttpRetries() const;
  int32_t HttpRetryDelayMs() const;

 protected:
  void InitDevice() override;
  void ProcessStep() override;
  void FinalizeDevice() override;
  void StartupSucceeded() override;
  void StartupFailed(const std::string& message) override;

 private:
  // Where the register's start-up is, for the worker status.
  enum class TStartup { Running, Succeeded, Failed };

  using TClock = std::chrono::steady_clock;
  TPrroResponse SendRequest(const std::string& path, const std::string& data, TClock::time_point start);
  // The answer of a try that ended the tries with a status.
  TPrroResponse AnswerResponse(const TFiscalHttpAnswer& answer);
  // 502 for an answer past a bound: the error object "Answer too large: "
  // and `what`, its "status_code" the server's status.
  TPrroResponse TooLargeResponse(const std::string& what, int32_t status) const;
  // Under SignLibraryLock: makes this register's folder and key the library's.
  void MakeKeyCurrent();
  // Judges the key's expiry (under SignLibraryLock): the key status, and the
  // expiry date and time in `expiry` when it is known.
  std::string JudgeExpiry(std::string& expiry);
  // Publishes status and details; called with FPublishLock held.
  void Publish();

  // Settings, written by InitDevice on the register's thread and read by
  // the exchanges on connection threads.
  mutable std::mutex FSettingsLock;
  std::string FProxyAddress;
  int32_t FProxyPort = 0;
  std::string FProxyUser;
  std::string FProxyPass;
  std::string FKeyPath;
  std::string FKeyPassword;
  std::string FLibPath;
  std::string FCertsPath;
  int32_t FTimeoutMs = 30000;
  int32_t FHttpRetries = 2;
  int32_t FHttpRetryDelayMs = 1000;

  // Under SignLibraryLock.
  TEUSignInterface* FEU = nullptr;
  bool FKeyLoaded = false;              // this register's key was read
  int32_t FStoreSettings[7] = {};       // the file store's settings as read
  const uint64_t FKeyOwnerId;           // tells the registers apart in the library
  // When the stop began (CancelWaits; steady clock ticks, 0: not yet).
  std::atomic<int64_t> FStopBegan{0};

  // One exchange at a time: the gate bounds who waits for the turn; the
  // lock guards the HTTP client (the holder of the turn, or the start-up).
  framework::TResourceGate FExchangeGate;
  std::mutex FExchangeLock;
  std::unique_ptr<TFiscalHttpClient> FHttp;

  // The published state. FPublishLock keeps publications in order; it is
  // taken before FStatusLock, never after.
  std::mutex FPublishLock;
  mutable std::mutex FStatusLock;
  std::string FKeyStatus;
  std::string FRemoteStatus;
  bool FHasExpiry = false;
  std::string FKeyExpiryDate;  // "yyyy-mm-dd"
  TStartup FStartup = TStartup::Running;
  std::string FStatusMessage;  // the message until the first exchange after the start-up
};

}  // namespace vesmer::hardware
