/*
 * Signs data for fiscal registers through a signature library that the whole process shares and
 * that holds one register's key at a time. Each register has its own id, and the module's state
 * records whose key is loaded, so a signing first puts its own key and certificate folder back
 * when another register used the library last. The start-up loads the library, reads the key and
 * judges its expiry; signings then take the same library lock, and the stop removes the key if it
 * is still this register's. Key and remote status texts are kept apart from the settings, and a
 * change to them is published to the application context.
 */
#include "hardware/devices/deviceprro.h"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <stdexcept>

#include "framework/base64.h"
#include "framework/inifile.h"
#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "hardware/devices/serialline.h"
#include "platform/encoding.h"
#include "platform/folders.h"

namespace vesmer::hardware {

using framework::FormatText;
using framework::llDebug;
using framework::llInfo;
using framework::llWarn;
using framework::Logger;

namespace {

// The module's state: the library lock, whether EUInitialize succeeded, and
// which register's key and certificate folder the library holds (0: none
// known). The module's end runs at process exit.
struct TSignModule {
  // Guards the two fields below and the calls into the library. It is a timed mutex so that a
  // stopping register can give up waiting for it.
  std::timed_mutex Lock;
  bool Initialised = false;
  uint64_t CurrentKeyOwner = 0;
  ~TSignModule() { Finish(); }
  // Takes the lock itself, and the mutex is not recursive, so a caller must not hold it.
  // EUFinalize needs the library still loaded, so it comes before the unload. Clearing the flag
  // and the owner lets a later start-up initialise the library again.
  void Finish() {
    std::lock_guard<std::timed_mutex> lock(Lock);
    if (Initialised) {
      if (TEUSignInterface* eu = GetEUSignInterface()) eu->EUFinalize();
      Initialised = false;
    }
    CurrentKeyOwner = 0;
    UnloadEUSignLibrary();
  }
};

// A function-local static is built on the first call, safely even when threads race for it, and is
// destroyed at exit.
TSignModule& SignModule() {
  static TSignModule module;
  return module;
}

// Starts at 1 because 0 in CurrentKeyOwner means that no register's key is known to be loaded.
std::atomic<uint64_t> NextKeyOwnerId{1};

struct TErrorText {
  const char* Title;
  const char* Explanation;  // nullptr: a title only
};

// Shared by codes 5 and 10, the two failures of HTTP transfer.
const char* const kServerUnreachable =
    "Сервер ЦСК не доступний (проблеми з комунікаційними засобами) або не пройдено автентифікацію на "
    "proxy-сервері";

// Built once on first use and only read afterwards, so lookups need no lock. Codes have gaps;
// GetEUErrorText answers a missing one with an empty text.
const std::map<uint32_t, TErrorText>& ErrorTexts() {
  static const std::map<uint32_t, TErrorText> texts = {
      {1, {"Операція не підтримується", nullptr}},
      {2, {"Невірний параметр", "Функції бібліотеки передано невірне значення параметра"}},
      {3, {"Виникла помилка при завантаженні базових бібліотек",
           "Одна з бібліотек криптографічного захисту відсутня або пошкоджена"}},
      {4, {"Виникла помилка при зчитуванні параметрів з системного реєстру",
           "Параметри бібліотеки відсутні або пошкоджені"}},
      {5, {"Виникла помилка при передачі запиту на сервер ЦСК за протоколом HTTP", kServerUnreachable}},
      {6, {"Виникла помилка при виділенні пам'яті", nullptr}},
      {7, {"Перелічення закінчено", "Більше елементів немає"}},
      {8, {"Автентифікація на proxy-сервері не можлива",
           "Невірне ім'я користувача чи пароль для proxy-сервера"}},
      {9, {"Діалог з оператором не підтримується",
           "Операція потребує участі оператора, що не можливо в цьому режимі роботи"}},
      {10, {"Виникла помилка при завантаженні файлу з HTTP-сервера", kServerUnreachable}},
      {11, {"Виникла помилка при записі параметрів у системний реєстр", nullptr}},
      {12, {"Операція відмінена оператором", "Оператор відмовився від виконання операції"}},
      {13, {"Доступ до сервера ЦСК не можливий (увімкнено offline-режим)", nullptr}},
      {17, {"Виникла помилка при роботі з носіями ключової інформації",
            "Носій ключової інформації не знайдено або він не підтримується"}},
      {18, {"Виникла помилка при доступі до носія ключової інформації",
            "Носій ключової інформації недоступний або зайнятий іншою програмою"}},
      {19, {"Виникла помилка при зчитуванні особистого ключа з носія ключової інформації",
            "Особистий ключ на НКІ відсутній або пошкоджений"}},
      {20, {"Виникла помилка при записі особистого ключа на носій ключової інформації", nullptr}},
      {21, {"Носій ключової інформації не підтримує знищення даних", nullptr}},
      {22, {"Виникла помилка при видаленні особистого ключа з носія ключової інформації", nullptr}},
      {23, {"Виникла помилка при очищенні носія ключової інформації", nullptr}},
      {24, {"Виникла помилка при відкритті особистого ключа (невірний пароль чи ключ пошкоджений)",
            "Особистий ключ зчитаний з носія або пошкоджений або вказано невірний пароль його захисту"}},
      {33, {"Виникла помилка при розборі даних (пошкоджені дані чи невірний формат)",
            "Дані пошкоджені або мають невірний формат"}},
      {34, {"Виникла помилка при виконанні криптоперетворень", "Помилка криптографічного перетворення даних"}},
      {35, {"Невірний підпис", "Підпис не відповідає даним або пошкоджений"}},
      {36, {"Виникла помилка при автентифікації (дані автентифікації пошкоджені)",
            "Дані автентифікації пошкоджені або не відповідають ключу"}},
      {37, {"Власник особистого ключа відсутній у списку одержувачів зашифрованих даних",
            "Дані зашифровані не для власника цього особистого ключа"}},
      {49, {"Виникла помилка при роботі з файловим сховищем сертифікатів та СВС",
            "Файлове сховище сертифікатів недоступне або пошкоджене"}},
      {50, {"Сертифікат пошкоджений", "Сертифікат пошкоджений або має невірний формат"}},
      {51, {"Сертифікат не знайдено", "Сертифікат відсутній у файловому сховищі"}},
      {52, {"Сертифікат не чинний за строком дії", "Строк дії сертифіката закінчився або ще не настав"}},
      {53, {"Сертифікат не чинний (при перевірці за допомогою СВС)",
            "Сертифікат скасований або блокований згідно зі списком відкликаних сертифікатів"}},
      {54, {"СВС пошкоджений", "Список відкликаних сертифікатів пошкоджений"}},
      {55, {"Не знайдено діючих СВС", "Чинні списки відкликаних сертифікатів відсутні у файловому сховищі"}},
      {65, {"Виникла помилка при отриманні позначки часу", "TSP-сервер недоступний або відповів помилкою"}},
      {66, {"Відповідь від TSP-сервера пошкоджена", nullptr}},
      {67, {"Сертифікат TSP-сервера не знайдено", "Сертифікат TSP-сервера відсутній у файловому сховищі"}},
      {68, {"Сертифікат TSP-сервера не чинний",
            "Строк дії сертифіката TSP-сервера закінчився або сертифікат скасований"}},
      {81, {"Виникла помилка при спробі отримати статус сертифіката за протоколом OCSP",
            "OCSP-сервер недоступний або відповів помилкою"}},
      {82, {"Відповідь від OCSP-сервера пошкоджена", nullptr}},
      {83, {"Сертифікат не чинний (при перевірці за протоколом OCSP)",
            "Сертифікат скасований або блокований згідно з відповіддю OCSP-сервера"}},
      {84, {"Сертифікат OCSP-сервера не знайдено", "Сертифікат OCSP-сервера відсутній у файловому сховищі"}},
      {85, {"Сертифікат OCSP-сервера не чинний",
            "Строк дії сертифіката OCSP-сервера закінчився або сертифікат скасований"}},
      {97, {"Виникла помилка при роботі з LDAP-сервером", "LDAP-сервер недоступний або відповів помилкою"}},
      {0xFFFE, {"Бібліотеку не ініціалізовано", "Не був викликаний метод Initialize"}},
      {0xFFFF, {"Невідома помилка", "Відмова бібліотеки"}},
  };
  return texts;
}

// Tells UTF-8 from a single-byte code page by lead bytes and their continuation bytes. The
// Windows-1251 bytes CF F0 fail: CF asks for one continuation byte, but F0 is not in 80..BF. Plain
// ASCII and the empty text pass.
bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    // The number of continuation bytes follows from the lead byte: F0..F4 take 3, E0..EF take 2,
    // C2..DF take 1. 99 marks F5..FF, which begin no character, and 80..C1 cannot start one
    // either.
    if (c >= 0xF0 && c <= 0xF4) extra = 3;
    else if (c >= 0xE0) extra = c <= 0xEF ? 2 : 99;
    else if (c >= 0xC2) extra = 1;
    else if (c >= 0x80) return false;
    // The last continuation byte is at i + extra, so a character cut off by the end of the text is
    // refused before the loop reads past it.
    if (extra == 99 || i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// The library's own text for a code, in UTF-8: its texts come in the
// system's code page, taken as Windows-1251 when they are not UTF-8.
std::string LibraryTextUtf8(TEUSignInterface* eu, uint32_t code) {
  // A null description becomes an empty text, which counts as UTF-8 and is returned as it is.
  const char* raw = eu->EUGetErrorDesc(code);
  std::string text = raw ? raw : "";
  if (IsUtf8(text)) return text;
  std::string out;
  size_t at = std::string::npos;
  // When the conversion fails or reports a position in the text, the library's bytes are returned
  // unconverted rather than a partial result.
  if (!platform::ConvertEncoding(text, "UTF-8", "WINDOWS-1251", out, false, &at) || at != std::string::npos)
    return text;
  return out;
}

// A path as configured, made absolute: one that neither starts with "\" or
// "/" nor contains ":" is taken beside the executable.
std::string AbsolutePath(const std::string& path) {
  // The folder and the path are joined with nothing between them, so this relies on ExecutableDir
  // ending in a separator. An empty path stays empty instead of turning into the executable's
  // folder.
  if (path.empty() || path[0] == '/' || path[0] == '\\' || path.find(':') != std::string::npos) return path;
  return platform::ExecutableDir() + path;
}

// Checks the fields before they are formatted or passed to mktime, which would silently carry an
// excess day into the next month. A record of zeros fails on its year. Seconds are not looked at,
// as the formatting and the moment leave them out too.
bool ValidDateTime(const TEUSystemTime& t) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.Year < 1 || t.Year > 9999 || t.Month < 1 || t.Month > 12 || t.Hour > 23 || t.Minute > 59) return false;
  int days = kDays[t.Month - 1];
  // The Gregorian rule: 2000 is a leap year because it divides by 400, while 1900 divides by 100
  // but not by 400 and keeps 28 days in February.
  bool leap = (t.Year % 4 == 0 && t.Year % 100 != 0) || t.Year % 400 == 0;
  if (t.Month == 2 && leap) days = 29;
  return t.Day >= 1 && t.Day <= days;
}

// "yyyy-mm-dd hh:nn:ss", the time left out at midnight exactly.
std::string FormatExpiry(const TEUSystemTime& t) {
  std::string date = FormatText("%04u-%02u-%02u", unsigned(t.Year), unsigned(t.Month), unsigned(t.Day));
  if (t.Hour == 0 && t.Minute == 0) return date;
  // The seconds are written as a fixed "00", so 9:05 gives " 09:05:00".
  return date + FormatText(" %02u:%02u:00", unsigned(t.Hour), unsigned(t.Minute));
}

// The moment as local time, seconds since the epoch.
std::time_t LocalMoment(const TEUSystemTime& t) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = t.Year - 1900;
  tm.tm_mon = t.Month - 1;
  tm.tm_mday = t.Day;
  tm.tm_hour = t.Hour;
  tm.tm_min = t.Minute;
  // A negative value lets mktime work out whether daylight saving applies at that moment; 0 would
  // shift summer times by an hour.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Releases the owner record's texts however the key reading ends.
class TOwnerInfoGuard {
 public:
  // Made right after the read call, before its code is checked, so a failed read is released too.
  // The record must outlive the guard, and the library lock must be held until the guard ends; at
  // both uses the declaration order or the caller's lock ensures this.
  TOwnerInfoGuard(TEUSignInterface* eu, TEUCertOwnerInfo* info) : FEU(eu), FInfo(info) {}
  ~TOwnerInfoGuard() { FEU->EUFreeCertOwnerInfo(FInfo); }
  // A copy would free the same record twice.
  TOwnerInfoGuard(const TOwnerInfoGuard&) = delete;
  TOwnerInfoGuard& operator=(const TOwnerInfoGuard&) = delete;

 private:
  TEUSignInterface* FEU;
  TEUCertOwnerInfo* FInfo;
};

}  // namespace

// The mutex that SignData, SignLibraryInitialised and FinalizeSignLibrary take themselves; a
// thread holding it must not call them, or it would wait for itself.
std::timed_mutex& SignLibraryLock() { return SignModule().Lock; }

bool SignLibraryInitialised() {
  std::lock_guard<std::timed_mutex> lock(SignModule().Lock);
  return SignModule().Initialised;
}

void FinalizeSignLibrary() { SignModule().Finish(); }

// Joins title and explanation with ". "; code 1 has no explanation and gives its title alone.
std::string GetEUErrorText(uint32_t code) {
  const auto& texts = ErrorTexts();
  auto it = texts.find(code);
  if (it == texts.end()) return {};
  std::string text = it->second.Title;
  if (it->second.Explanation) text += std::string(". ") + it->second.Explanation;
  return text;
}

// The id drawn here identifies this register for its whole life, even when its start-up runs
// again. The HTTP client gets the address of the cancel flag, so a cancel set later on another
// thread reaches an exchange already running.
TPrroWorkerThread::TPrroWorkerThread(const TDeviceConfig& config, framework::TSharedAppContext* context)
    : TDeviceWorkerThread(config, context),
      FKeyOwnerId(NextKeyOwnerId.fetch_add(1)),
      FExchangeGate("Device " + config.Name, 1, ExchangeWaiters, &framework::OutsideWaits()),
      FHttp(std::make_unique<TFiscalHttpClient>()) {
  SignModule();  // the module exists before any register and ends after them
  FHttp->SetCancelFlag(&WaitsCancelledFlag());
}

// The exchange succeeds only while FStopBegan is still 0, so the first call fixes when the stop
// began and repeated calls do not prolong the grace in FinalizeDevice. The time is stored before
// the waits are cancelled, so it is already there when they end.
void TPrroWorkerThread::CancelWaits() {
  int64_t none = 0;
  FStopBegan.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count());
  TDeviceWorkerThread::CancelWaits();  // a running exchange sees it and ends
  FExchangeGate.Close();
}

// The thread runs this class's overrides, so it is stopped and awaited while they and the fields
// still exist. Taking FExchangeLock then waits for whoever still holds it before the client goes.
TPrroWorkerThread::~TPrroWorkerThread() {
  Terminate();
  WaitFor();
  std::lock_guard<std::mutex> exchange(FExchangeLock);
  FHttp.reset();
}

// Like the getters after it, returns a copy made under the lock, as InitDevice rewrites the
// settings while other threads may read them.
std::string TPrroWorkerThread::KeyPath() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FKeyPath;
}
std::string TPrroWorkerThread::CertsPath() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FCertsPath;
}
std::string TPrroWorkerThread::LibPath() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FLibPath;
}
int32_t TPrroWorkerThread::TimeoutMs() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FTimeoutMs;
}
int32_t TPrroWorkerThread::HttpRetries() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FHttpRetries;
}
int32_t TPrroWorkerThread::HttpRetryDelayMs() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FHttpRetryDelayMs;
}

// The status texts have a lock of their own, so reading them does not wait for the settings.
std::string TPrroWorkerThread::KeyStatus() const {
  std::lock_guard<std::mutex> lock(FStatusLock);
  return FKeyStatus;
}

std::string TPrroWorkerThread::RemoteStatus() const {
  std::lock_guard<std::mutex> lock(FStatusLock);
  return FRemoteStatus;
}

// Reads the settings, prepares the HTTP client, then loads the library and the key. A failing step
// throws with the reason, and the steps after it are not run.
void TPrroWorkerThread::InitDevice() {
  std::string keyPath, keyPassword, certsPath, libPath;
  {
    // All settings change under one lock, so a reader cannot meet a half-updated set. The local
    // copies let the slow library work below run without holding it.
    std::lock_guard<std::mutex> lock(FSettingsLock);
    FProxyAddress = GetProperty("proxy_address");
    // A missing or unreadable port becomes 0, which turns the proxy off below even when an address
    // is set.
    FProxyPort = IntOr(GetProperty("proxy_port"), 0);
    FProxyUser = GetProperty("proxy_user");
    FProxyPass = GetProperty("proxy_pass");
    FKeyPath = AbsolutePath(GetProperty("key_path"));
    FKeyPassword = GetProperty("key_password");
    FCertsPath = AbsolutePath(GetProperty("certs_path"));
    FLibPath = GetProperty("lib_path");
    if (FLibPath.empty()) FLibPath = platform::ExecutableDir() + "lib/";
    FTimeoutMs = IntOr(GetProperty("timeout_ms", "30000"), 30000);
    FHttpRetries = IntOr(GetProperty("http_retries", "2"), 2);
    FHttpRetryDelayMs = IntOr(GetProperty("http_retry_delay_ms", "1000"), 1000);
    keyPath = FKeyPath;
    keyPassword = FKeyPassword;
    certsPath = FCertsPath;
    libPath = FLibPath;
  }
  Logger().LogFmt(llDebug, "Initializing PRRO worker for %s.", DeviceName.c_str());
  // Replaces texts left from an earlier start; the start-up is judged only when it has ended.
  SetPrroStatus("Checking...", "Unknown");

  if (!platform::FileExists(keyPath)) throw std::runtime_error("Key file not found: " + keyPath);
  if (keyPassword.empty()) throw std::runtime_error("Required property \"key_password\" not found in config");

  {
    // FExchangeLock is taken before FSettingsLock; another place needing both must keep this order
    // or risk a deadlock. It also keeps the client from being changed in the middle of an
    // exchange.
    std::lock_guard<std::mutex> exchange(FExchangeLock);
    std::lock_guard<std::mutex> lock(FSettingsLock);
    FHttp->SetTimeout(FTimeoutMs);
    if (!FProxyAddress.empty() && FProxyPort > 0)
      FHttp->SetSocksProxy(FProxyAddress, FProxyPort, FProxyUser, FProxyPass);
  }

  std::string commonName;
  std::string expiryLine;
  {
    TSignModule& module = SignModule();
    // Held from the load to the end of the expiry check, because folder, key and own certificates
    // are state of the one library: another register starting or signing in between would mix
    // them.
    std::lock_guard<std::timed_mutex> lock(module.Lock);
    if (!LoadEUSignLibrary(libPath)) throw std::runtime_error("Failed to load EUSignCP library from " + libPath);
    FEU = GetEUSignInterface();
    if (FEU == nullptr) throw std::runtime_error("Failed to get EUSignCP interface");
    // Initialising happens once for all registers. The flag is set only after success, so after a
    // failure the next start-up tries again.
    if (!module.Initialised) {
      uint32_t code = FEU->EUInitialize();
      if (code != kEUErrorNone)
        throw std::runtime_error("Failed to initialize EUSignCP library: " + GetEUErrorText(code));
      module.Initialised = true;
    }

    // The folder read here is not used further. The seven other settings are kept and handed back
    // unchanged with this register's own folder, here and in MakeKeyCurrent.
    char storePath[kEUFileStorePathSize] = {};
    int32_t* s = FStoreSettings;
    uint32_t code = FEU->EUGetFileStoreSettings(storePath, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6]);
    if (code != kEUErrorNone)
      throw std::runtime_error(
          FormatText("Failed to read file storage config: %u - %s", code, GetEUErrorText(code).c_str()));
    // From here the library's folder is no longer the one of the register
    // whose key it may hold.
    module.CurrentKeyOwner = 0;
    code = FEU->EUSetFileStoreSettings(certsPath.c_str(), s[0], s[1], s[2], s[3], s[4], s[5], s[6]);
    if (code != kEUErrorNone)
      throw std::runtime_error(FormatText("Failed to write file storage config: %u - %s", code,
                                          LibraryTextUtf8(FEU, code).c_str()));
    Logger().LogFmt(llInfo, "Cert path set to %s", certsPath.c_str());

    TEUCertOwnerInfo owner{};
    code = FEU->EUReadPrivateKeyFile(keyPath.c_str(), keyPassword.c_str(), &owner);
    TOwnerInfoGuard ownerGuard(FEU, &owner);
    if (code != kEUErrorNone) {
      std::string text = GetEUErrorText(code);
      // The empty remote text leaves the remote status as it was. The key status is set before the
      // throw, so the details show the key's error and not "Checking...".
      SetPrroStatus("Error: " + text, "");
      throw std::runtime_error(
          FormatText("Failed to read private key from %s. Error %u: %s", keyPath.c_str(), code, text.c_str()));
    }
    // Set only after a successful read; MakeKeyCurrent refuses to sign until then.
    FKeyLoaded = true;
    module.CurrentKeyOwner = FKeyOwnerId;

    // JudgeExpiry also fills expiryLine, which stays empty when no valid date was found.
    SetPrroStatus(JudgeExpiry(expiryLine), "");
    // Copied into a string because the guard releases the record's texts at the end of this block.
    commonName = owner.SubjectCN ? owner.SubjectCN : "";
    Logger().LogFmt(llInfo, "Private key loaded successfully for %s: %s", DeviceName.c_str(), commonName.c_str());
    if (!expiryLine.empty()) Logger().Log(llInfo, "Loaded key expires at " + expiryLine);
  }
  Logger().LogFmt(llInfo, "PRRO worker %s initialized successfully.", DeviceName.c_str());
}

// Judges the first own certificate of the key just read, so the caller must hold the library lock.
// The results begin with "OK", "Warning" or "Error", and Publish derives the worker's state from
// the latter two, so rewording them changes the state. An unknown or invalid date counts as OK and
// records no expiry.
std::string TPrroWorkerThread::JudgeExpiry(std::string& expiry) {
  TEUCertificateInfoEx* info = nullptr;
  uint32_t code = FEU->EUEnumOwnCertificates(0, &info);
  if (code != kEUErrorNone || info == nullptr) {
    if (info) FEU->EUFreeCertificateInfoEx(info);
    return "OK - Expiry date unknown";
  }
  // Copied before the record is freed, as the rest of the method still needs it.
  const TEUSystemTime end = info->PrivateKeyEndTime;
  FEU->EUFreeCertificateInfoEx(info);
  if (!ValidDateTime(end)) return "OK - Invalid expiry date";

  const std::string formatted = FormatExpiry(end);
  {
    std::lock_guard<std::mutex> status(FStatusLock);
    FHasExpiry = true;
    FKeyExpiryDate = FormatText("%04u-%02u-%02u", unsigned(end.Year), unsigned(end.Month), unsigned(end.Day));
  }
  expiry = formatted;
  const double seconds = std::difftime(LocalMoment(end), std::time(nullptr));
  // Whole days, cut towards zero. 882000 seconds left are 10.2 days, so 10 and a warning; 11 full
  // days are OK; 72000 seconds are 0.83 days, so 0, which falls to the last line together with
  // dates already past.
  const long days = static_cast<long>(std::trunc(seconds / 86400.0));
  if (days > 10) return "OK - Expires at " + formatted;
  if (days >= 1) return FormatText("Warning: Expires in %ld days", days);
  return "Error: Expired";
}

// The worker has no periodic task; signing is done in SignData on the caller's thread. The pause
// keeps the loop from spinning.
void TPrroWorkerThread::ProcessStep() { Pause(std::chrono::milliseconds(500)); }

void TPrroWorkerThread::FinalizeDevice() {
  TSignModule& module = SignModule();
  // A signing in progress holds the library; the stop waits for it no
  // longer than its grace, counted from the moment it began (the waits'
  // cancelling), whatever the library does.
  const int64_t began = FStopBegan.load();
  // Without a recorded stop the grace counts from now. If the stop began 2 seconds ago, only the
  // grace less 2 seconds is left; if it has all passed, the deadline is now and the lock is merely
  // tried.
  const auto now = std::chrono::steady_clock::now();
  const auto from = began != 0 ? std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(began)) : now;
  std::unique_lock<std::timed_mutex> lock(module.Lock, std::defer_lock);
  if (!lock.try_lock_until(std::max(from + StopGrace, now))) {
    Logger().LogFmt(llWarn,
                    "PRRO worker %s: the signature library is still busy at the stop; the private key is left to "
                    "the end of the process",
                    DeviceName.c_str());
    return;
  }
  // Another register may have loaded its key since; resetting then would take away that one's key.
  if (FEU == nullptr || module.CurrentKeyOwner != FKeyOwnerId) return;
  // The library's table is valid only while it is loaded.
  if (GetEUSignInterface() == FEU) FEU->EUResetPrivateKey();
  module.CurrentKeyOwner = 0;
}

// Makes the library hold this register's key and folder; the caller must hold the library lock and
// keep it through the signing. With registers 1 and 2 signing in turn, each call finds the other's
// id and reads its key file again; repeated signings by one register return early.
void TPrroWorkerThread::MakeKeyCurrent() {
  TSignModule& module = SignModule();
  // A different or null interface means the library was unloaded or replaced since the start-up,
  // so FEU must not be called.
  if (!FKeyLoaded || FEU == nullptr || GetEUSignInterface() != FEU)
    throw std::runtime_error(FormatText("Private key of %s is not loaded", DeviceName.c_str()));
  if (module.CurrentKeyOwner == FKeyOwnerId) return;

  std::string keyPath, keyPassword, certsPath;
  {
    std::lock_guard<std::mutex> lock(FSettingsLock);
    keyPath = FKeyPath;
    keyPassword = FKeyPassword;
    certsPath = FCertsPath;
  }
  // Cleared before anything changes: if a step below throws, no register counts as the owner, and
  // the next signing starts from the key file instead of using a mismatched folder and key.
  module.CurrentKeyOwner = 0;
  FEU->EUResetPrivateKey();
  const int32_t* s = FStoreSettings;
  uint32_t code = FEU->EUSetFileStoreSettings(certsPath.c_str(), s[0], s[1], s[2], s[3], s[4], s[5], s[6]);
  if (code != kEUErrorNone)
    throw std::runtime_error(
        FormatText("Failed to write file storage config: %u - %s", code, LibraryTextUtf8(FEU, code).c_str()));
  TEUCertOwnerInfo owner{};
  code = FEU->EUReadPrivateKeyFile(keyPath.c_str(), keyPassword.c_str(), &owner);
  TOwnerInfoGuard ownerGuard(FEU, &owner);
  if (code != kEUErrorNone)
    throw std::runtime_error(FormatText("Failed to read private key from %s. Error %u: %s", keyPath.c_str(), code,
                                        GetEUErrorText(code).c_str()));
  module.CurrentKeyOwner = FKeyOwnerId;
}

// Returns the signature as raw bytes, decoded from the library's base64 text. One lock covers the
// key switch and the signing, so no other register can change the key between them. Failures are
// thrown, including those of MakeKeyCurrent.
std::string TPrroWorkerThread::SignData(const std::string& data) {
  std::lock_guard<std::timed_mutex> lock(SignModule().Lock);
  MakeKeyCurrent();
  char* base64 = nullptr;
  uint32_t code = FEU->EUSignDataInternal(1, reinterpret_cast<const uint8_t*>(data.data()),
                                          static_cast<uint32_t>(data.size()), &base64, nullptr, nullptr);
  if (code != kEUErrorNone) {
    // The buffer belongs to the library and goes back through its own release call, on failure too
    // if one was given.
    if (base64) FEU->EUFreeMemory(base64);
    const char* text = FEU->EUGetErrorDesc(code);
    throw std::runtime_error(std::string("Failed to sign data. Error: ") + (text ? text : ""));
  }
  if (base64 == nullptr) throw std::runtime_error("EUSign library returned success but provided no signature data.");
  // Decoded into a string of its own before the library's buffer is freed.
  std::string signature = framework::Base64Decode(base64);
  FEU->EUFreeMemory(base64);
  return signature;
}

// Takes FStatusLock itself, so it must not be called with that lock held. The expiry date appears
// only once JudgeExpiry has found a valid one.
nlohmann::ordered_json TPrroWorkerThread::GetDetailsJSON() const {
  nlohmann::ordered_json details;
  details["device"] = GetDeviceAddress();
  std::lock_guard<std::mutex> lock(FStatusLock);
  details["key_status"] = FKeyStatus;
  details["remote_status"] = FRemoteStatus;
  if (FHasExpiry) details["key_expiry_date"] = FKeyExpiryDate;
  return details;
}

// An empty argument keeps that text, so one side can be updated alone. FPublishLock spans the
// change and its publishing; otherwise two threads could publish in the opposite order and leave
// the older state showing.
void TPrroWorkerThread::SetPrroStatus(const std::string& keyStatus, const std::string& remoteStatus) {
  std::lock_guard<std::mutex> publish(FPublishLock);
  {
    std::lock_guard<std::mutex> lock(FStatusLock);
    if (!keyStatus.empty()) FKeyStatus = keyStatus;
    if (!remoteStatus.empty()) FRemoteStatus = remoteStatus;
    // After the start-up the message follows the texts from the first change on.
    if (FStartup != TStartup::Running) FStatusMessage.clear();
  }
  Publish();
}

// "Running" hides the key and remote texts until the next SetPrroStatus, but not the state: a key
// text of "Warning: Expires in 5 days" still gives a warning.
void TPrroWorkerThread::StartupSucceeded() {
  std::lock_guard<std::mutex> publish(FPublishLock);
  {
    std::lock_guard<std::mutex> lock(FStatusLock);
    FStartup = TStartup::Succeeded;
    FStatusMessage = "Running";
  }
  Publish();
}

// The message gives way to the status texts at the next SetPrroStatus, while the state stays an
// error as long as FStartup is Failed.
void TPrroWorkerThread::StartupFailed(const std::string& message) {
  std::lock_guard<std::mutex> publish(FPublishLock);
  {
    std::lock_guard<std::mutex> lock(FStatusLock);
    FStartup = TStartup::Failed;
    FStatusMessage = message;
  }
  Publish();
}

// Called with FPublishLock held and FStatusLock free, since both this method and GetDetailsJSON
// take the latter. The key text "OK - Expiry date unknown" with the remote text "Sending..." and
// no message gives OK and both texts joined by a space.
void TPrroWorkerThread::Publish() {
  framework::TStatus status = framework::stOK;
  std::string message;
  {
    std::lock_guard<std::mutex> lock(FStatusLock);
    message = FKeyStatus + " " + FRemoteStatus;
    if (FStartup == TStartup::Running) {
      // The state is judged once the start-up has ended.
      status = framework::stUnknown;
    } else {
      if (!FStatusMessage.empty()) message = FStatusMessage;
      // Any remote text but these three counts as trouble, so a new harmless text must be added
      // here or it shows as a warning.
      const bool remoteTrouble = FRemoteStatus != "OK" && FRemoteStatus != "Unknown" && FRemoteStatus != "Sending...";
      // rfind with position 0 tests for a prefix. Errors are checked first, so a failed start-up
      // or key outranks a remote warning.
      if (FStartup == TStartup::Failed || FKeyStatus.rfind("Error", 0) == 0)
        status = framework::stError;
      else if (FKeyStatus.rfind("Warning", 0) == 0 || remoteTrouble)
        status = framework::stWarning;
    }
  }
  // Without an application context there is nowhere to publish; the texts remain readable through
  // the getters.
  if (Context == nullptr) return;
  Context->SetWorkerStatus(DeviceName, status, message);
  Context->SetWorkerDetails(DeviceName, framework::JsonDump(GetDetailsJSON()));
}

}  // namespace vesmer::hardware
