// A stand-in for the signature library, for tests only. It is built as
// "libEUSignCP.so" from our own header and follows a small contract:
//
// - A key file is text, one name=value a line: "password", "cn", and
//   optionally "expires" (yyyy-mm-dd hh:nn, passed on as plain numbers even
//   when no such date exists), "sign_error" (a code that signing answers)
//   and "sign_delay_ms" (how long each signing takes, as a library that
//   hangs on its server would).
// - EUReadPrivateKeyFile: no such file gives 19, another password 24;
//   otherwise the key becomes the current one (a failed read keeps the
//   previous key) and the owner record carries its "cn".
// - EUEnumOwnCertificates: no current key or no "expires" gives 51.
// - EUSignDataInternal: Base64 of "SIGNED:" + cn + "\n" + the data; no key
//   gives 19; "sign_error" gives that code.
// - EUSetFileStoreSettings: a folder that does not exist gives 49 (the empty
//   text passes).
// - EUGetErrorDesc: "error <code>".
// - With the environment variable VESTEST_EU_LOG naming a file, every call
//   appends a line with its name; EUReadPrivateKeyFile adds a blank and the
//   path, EUSignDataInternal a blank and the signing key's cn.
// - With the environment variable VESTEST_EU_FAIL holding "name=code" pairs
//   separated by commas, EUInitialize and EUGetFileStoreSettings answer the
//   code given for their name (a start-up that the library refuses).
// Everything else succeeds with plausible values.
//
// Built without the macro EUSIGN_DOUBLE_COMPLETE it lacks EUGetJKSPrivateKeyFile,
// as a library that the loader must refuse.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "hardware/eusign.h"

// Answers the calls of a signature library from process-wide state, so that tests can drive
// reading a key, enumerating its certificate and signing with it. Reading a key file sets the
// current key; enumeration and signing work from that key until it is replaced, reset or
// finalized. Each export takes one mutex and logs its name before doing its work. Results handed
// out are heap copies that the caller returns through the matching free call, while error texts
// stay owned here. C linkage and default visibility keep the export names unmangled and findable
// by symbol lookup.
#define EU_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vesmer::hardware;

namespace {

// What one key file supplied. It is filled completely before it becomes the current key, so
// signing and enumeration need no further look at the file.
struct TDoubleKey {
  std::string Path;
  std::string Password;
  std::string CommonName;
  // Kept apart from Expiry because an all-zero date can also come from an "expires" line that did
  // not parse. Such a key still has a certificate to enumerate.
  bool HasExpiry = false;
  int Expiry[5] = {0, 0, 0, 0, 0};  // year, month, day, hour, minute
  // Zero means that signing goes ahead; another value is returned by signing as it stands.
  uint32_t SignError = 0;
  unsigned SignDelayMs = 0;
};

struct TFileStore {
  std::string Folder;
  // In the order of the parameters of the get and set calls, from checkCRLs to expireTime, so
  // index 6 (3600 at the start) is expireTime. Both functions rely on this order.
  int32_t Settings[7] = {1, 1, 0, 1, 1, 1, 3600};
};

// Guards all the state below and also the log, since exports call Log while holding it. It is not
// recursive, so an export must not call another export.
std::mutex StateMutex;
// Only EUIsInitialized reads this; the other exports do not depend on it.
bool Initialized = false;
std::optional<TDoubleKey> CurrentKey;
TFileStore FileStore;
// Owns the texts whose pointers EUGetErrorDesc hands out. Entries are not erased, and map nodes do
// not move when others are added, so those pointers stay valid while the library is loaded.
std::map<uint32_t, std::string> ErrorTexts;

// Opens and closes the file on each call, so the line is written out before the export goes on. A
// test can therefore see a signing call that is still waiting in its delay.
void Log(const std::string& line) {
  const char* logPath = std::getenv("VESTEST_EU_LOG");
  if (!logPath || !*logPath) return;
  std::ofstream out(logPath, std::ios::app | std::ios::binary);
  out << line << '\n';
}

// Uses malloc because the results are released with std::free, here or through EUFreeMemory. The
// extra byte carries the terminating zero, so an empty text still gets an allocation of its own.
char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Takes the pointer by reference to clear the caller's member. A second release of the same record
// then frees null, which does nothing.
void FreeText(char*& text) {
  std::free(text);
  text = nullptr;
}

// Also strips "\r", which matters because key files are read in binary mode and may have Windows
// line ends. For "  cn \r" begin is 2 and end is 3, so the result is "cn"; a text of blanks only
// gives an empty one.
std::string Trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The code VESTEST_EU_FAIL gives for a function, or 0.
uint32_t ForcedError(const std::string& name) {
  const char* setting = std::getenv("VESTEST_EU_FAIL");
  if (!setting) return 0;
  std::string pairs = setting;
  std::size_t pos = 0;
  // The last pair has no comma after it, so end becomes the size and pos the size plus one, which
  // ends the loop.
  while (pos <= pairs.size()) {
    std::size_t end = pairs.find(',', pos);
    if (end == std::string::npos) end = pairs.size();
    std::string pair = pairs.substr(pos, end - pos);
    std::size_t equals = pair.find('=');
    // Names are trimmed, so a blank after a comma is allowed, and the first match wins. Base 0
    // accepts hexadecimal and octal: "EUInitialize=0x21" gives 33. A code of 0 is the same as no
    // entry.
    if (equals != std::string::npos && Trim(pair.substr(0, equals)) == name)
      return uint32_t(std::strtoul(pair.substr(equals + 1).c_str(), nullptr, 0));
    pos = end + 1;
  }
  return 0;
}

// Reads the name=value lines of a key file; nothing when it cannot be read.
std::optional<std::map<std::string, std::string>> ReadKeyFile(const char* path) {
  if (!path || !*path) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t equals = line.find('=');
    // Lines without "=" are skipped, so blank lines and free text do no harm.
    if (equals == std::string::npos) continue;
    // Splits at the first "=", so "cn=a=b" gives the value "a=b". A name that appears twice keeps
    // its last value.
    values[Trim(line.substr(0, equals))] = Trim(line.substr(equals + 1));
  }
  return values;
}

// Standard Base64 with padding and without line breaks. Three bytes become four characters: "SIG"
// is 0x534947, which splits into 20, 52, 37 and 7, giving "U0lH".
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended and spoiling the
    // neighbouring bits.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left gives two characters and "==", so "A" becomes "QQ=="; two bytes left give three
  // characters and "=", so "AB" becomes "QUI=". With nothing left neither branch runs.
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Does no calendar check, so month 13 passes through unchanged. Values are narrowed to 16 bits,
// and members not set here stay zero.
TEUSystemTime MakeTime(int year, int month, int day, int hour, int minute) {
  TEUSystemTime time{};
  time.Year = uint16_t(year);
  time.Month = uint16_t(month);
  time.Day = uint16_t(day);
  time.Hour = uint16_t(hour);
  time.Minute = uint16_t(minute);
  return time;
}

}  // namespace

EU_EXPORT uint32_t EUInitialize(void) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUInitialize");
  // A forced code returns before the flag is set, so EUIsInitialized keeps its earlier answer.
  if (uint32_t code = ForcedError("EUInitialize")) return code;
  Initialized = true;
  return kEUErrorNone;
}

EU_EXPORT int32_t EUIsInitialized(void) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUIsInitialized");
  return Initialized ? 1 : 0;
}

// Drops the key but keeps the file store settings and the error texts, so both survive a later
// EUInitialize.
EU_EXPORT void EUFinalize(void) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUFinalize");
  Initialized = false;
  CurrentKey.reset();
}

EU_EXPORT uint32_t EUGetFileStoreSettings(char* fileStorePath, int32_t* checkCRLs, int32_t* autoRefresh,
                                          int32_t* ownCRLsOnly, int32_t* fullAndDeltaCRLs, int32_t* autoDownloadCRLs,
                                          int32_t* saveLoadedCerts, int32_t* expireTime) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUGetFileStoreSettings");
  if (uint32_t code = ForcedError("EUGetFileStoreSettings")) return code;
  if (!fileStorePath || !checkCRLs || !autoRefresh || !ownCRLsOnly || !fullAndDeltaCRLs || !autoDownloadCRLs ||
      !saveLoadedCerts || !expireTime)
    return kEUErrorBadParameter;
  // The caller's buffer must hold kEUFileStorePathSize bytes. A longer folder is cut to leave room
  // for the terminating zero.
  std::size_t length = std::min(FileStore.Folder.size(), kEUFileStorePathSize - 1);
  std::memcpy(fileStorePath, FileStore.Folder.data(), length);
  fileStorePath[length] = '\0';
  int32_t* outputs[7] = {checkCRLs, autoRefresh, ownCRLsOnly, fullAndDeltaCRLs,
                         autoDownloadCRLs, saveLoadedCerts, expireTime};
  for (int i = 0; i < 7; ++i) *outputs[i] = FileStore.Settings[i];
  return kEUErrorNone;
}

EU_EXPORT uint32_t EUSetFileStoreSettings(const char* fileStorePath, int32_t checkCRLs, int32_t autoRefresh,
                                          int32_t ownCRLsOnly, int32_t fullAndDeltaCRLs, int32_t autoDownloadCRLs,
                                          int32_t saveLoadedCerts, int32_t expireTime) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUSetFileStoreSettings");
  // A null path counts as the empty text and skips the folder check.
  std::string folder = fileStorePath ? fileStorePath : "";
  if (!folder.empty()) {
    struct stat info {};
    // Returns before anything is stored, so a refused call leaves the folder and all seven
    // settings as they were.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return kEUErrorFileStore;
  }
  FileStore.Folder = folder;
  int32_t settings[7] = {checkCRLs, autoRefresh, ownCRLsOnly, fullAndDeltaCRLs,
                         autoDownloadCRLs, saveLoadedCerts, expireTime};
  std::memcpy(FileStore.Settings, settings, sizeof settings);
  return kEUErrorNone;
}

EU_EXPORT uint32_t EUReadPrivateKeyFile(const char* privateKeyFileName, const char* password,
                                        TEUCertOwnerInfo* ownerInfo) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log(std::string("EUReadPrivateKeyFile ") + (privateKeyFileName ? privateKeyFileName : ""));
  // Clears the record before any failure can return, so the caller never sees old pointers after
  // an error. It frees nothing: a record still holding texts must go through EUFreeCertOwnerInfo
  // first.
  if (ownerInfo) *ownerInfo = TEUCertOwnerInfo{};
  auto values = ReadKeyFile(privateKeyFileName);
  if (!values) return kEUErrorKeyRead;
  TDoubleKey key;
  key.Path = privateKeyFileName;
  // The lookup by brackets adds an empty text when the line is absent, so a file without
  // "password" or "cn" is still readable.
  key.Password = (*values)["password"];
  key.CommonName = (*values)["cn"];
  if (!password || key.Password != password) return kEUErrorKeyOpen;
  if (auto expires = values->find("expires"); expires != values->end()) {
    key.HasExpiry = true;
    int* e = key.Expiry;
    // All five numbers must be read. "2030-02-31 10:00" passes as 2030, 2, 31, 10, 0, while
    // "2030-02-31" alone reads three and is reset to zeros, so no half-read date remains.
    if (std::sscanf(expires->second.c_str(), "%d-%d-%d %d:%d", &e[0], &e[1], &e[2], &e[3], &e[4]) != 5)
      for (int i = 0; i < 5; ++i) e[i] = 0;
  }
  if (auto signError = values->find("sign_error"); signError != values->end())
    key.SignError = uint32_t(std::strtoul(signError->second.c_str(), nullptr, 0));
  if (auto delay = values->find("sign_delay_ms"); delay != values->end())
    key.SignDelayMs = unsigned(std::strtoul(delay->second.c_str(), nullptr, 10));
  // The switch comes after the last check that can fail, which is what keeps the previous key
  // after a failed read.
  CurrentKey = key;
  // The owner record is optional; without it the key is still made current. The texts are separate
  // allocations that belong to the caller until EUFreeCertOwnerInfo.
  if (ownerInfo) {
    ownerInfo->IsFilled = 1;
    ownerInfo->Issuer = CopyText("O=Test CA;CN=Test CA");
    ownerInfo->IssuerCN = CopyText("Test CA");
    ownerInfo->Serial = CopyText("0001");
    ownerInfo->Subject = CopyText("CN=" + key.CommonName);
    ownerInfo->SubjectCN = CopyText(key.CommonName);
    ownerInfo->SubjectOrg = CopyText("");
    ownerInfo->SubjectOrgUnit = CopyText("");
    ownerInfo->SubjectTitle = CopyText("");
    ownerInfo->SubjectFullName = CopyText(key.CommonName);
    ownerInfo->SubjectEDRPOUCode = CopyText("");
    ownerInfo->SubjectDRFOCode = CopyText("");
  }
  return kEUErrorNone;
}

// Frees the texts only, as the record itself belongs to the caller. A text member newly filled by
// EUReadPrivateKeyFile must be added to this list too.
EU_EXPORT void EUFreeCertOwnerInfo(TEUCertOwnerInfo* ownerInfo) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUFreeCertOwnerInfo");
  if (!ownerInfo) return;
  for (char** text : {&ownerInfo->Issuer, &ownerInfo->IssuerCN, &ownerInfo->Serial, &ownerInfo->Subject,
                      &ownerInfo->SubjectCN, &ownerInfo->SubjectOrg, &ownerInfo->SubjectOrgUnit,
                      &ownerInfo->SubjectTitle, &ownerInfo->SubjectFullName, &ownerInfo->SubjectEDRPOUCode,
                      &ownerInfo->SubjectDRFOCode})
    FreeText(*text);
  ownerInfo->IsFilled = 0;
}

EU_EXPORT uint32_t EUEnumOwnCertificates(uint32_t index, TEUCertificateInfoEx** info) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUEnumOwnCertificates");
  if (!info) return kEUErrorBadParameter;
  *info = nullptr;
  // Checked before the index, so without a usable key each index gives the same "not found" code
  // rather than the end of the enumeration.
  if (!CurrentKey || !CurrentKey->HasExpiry) return kEUErrorCertNotFound;
  // A key has one certificate: index 0 returns it and index 1 ends the caller's loop.
  if (index > 0) return kEUErrorEnumFinished;
  // Zeroed memory leaves the members not filled below as null or zero. The record is allocated
  // here, unlike the owner record, so the caller must give it back.
  auto* record = static_cast<TEUCertificateInfoEx*>(std::calloc(1, sizeof(TEUCertificateInfoEx)));
  const int* e = CurrentKey->Expiry;
  record->IsFilled = 1;
  record->Version = 3;
  record->Issuer = CopyText("O=Test CA;CN=Test CA");
  record->IssuerCN = CopyText("Test CA");
  record->Serial = CopyText("0001");
  record->Subject = CopyText("CN=" + CurrentKey->CommonName);
  record->SubjectCN = CopyText(CurrentKey->CommonName);
  record->CertBeginTime = MakeTime(2020, 1, 1, 0, 0);
  record->CertEndTime = MakeTime(e[0], e[1], e[2], e[3], e[4]);
  record->PrivateKeyTimesAvailable = 1;
  record->PrivateKeyBeginTime = MakeTime(2020, 1, 1, 0, 0);
  record->PrivateKeyEndTime = MakeTime(e[0], e[1], e[2], e[3], e[4]);
  record->PublicKeyBits = 256;
  *info = record;
  return kEUErrorNone;
}

// Releases the texts first and then the record itself, so the caller's pointer must not be used
// afterwards.
EU_EXPORT void EUFreeCertificateInfoEx(TEUCertificateInfoEx* info) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUFreeCertificateInfoEx");
  if (!info) return;
  for (char** text : {&info->Issuer, &info->IssuerCN, &info->Serial, &info->Subject, &info->SubjectCN})
    FreeText(*text);
  std::free(info);
}

EU_EXPORT uint32_t EUSignDataInternal(int32_t appendCert, const uint8_t* data, uint32_t dataLength,
                                      char** signedDataBase64, uint8_t** signedData, uint32_t* signedDataLength) {
  (void)appendCert;
  std::lock_guard<std::mutex> lock(StateMutex);
  Log(CurrentKey ? "EUSignDataInternal " + CurrentKey->CommonName : std::string("EUSignDataInternal"));
  // Outputs are cleared ahead of the checks, so after any error the caller finds null and zero
  // instead of stale results.
  if (signedDataBase64) *signedDataBase64 = nullptr;
  if (signedData) *signedData = nullptr;
  if (signedDataLength) *signedDataLength = 0;
  // Null data is accepted only with length 0. The caller must ask for Base64 text, or for raw
  // bytes with both the pointer and the length; asking for both forms fills both.
  if ((!data && dataLength > 0) || (!signedDataBase64 && !(signedData && signedDataLength)))
    return kEUErrorBadParameter;
  if (!CurrentKey) return kEUErrorKeyRead;
  // Sleeps with the mutex held, so other exports called from other threads wait until this signing
  // ends. The delay comes before the error check, so a key can be both slow and failing.
  if (CurrentKey->SignDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(CurrentKey->SignDelayMs));
  if (CurrentKey->SignError != 0) return CurrentKey->SignError;
  // With the cn "Test" and 3 bytes of data this is 7 + 4 + 1 + 3 = 15 bytes, or 20 Base64
  // characters.
  std::string signature = "SIGNED:" + CurrentKey->CommonName + "\n";
  if (dataLength > 0) signature.append(reinterpret_cast<const char*>(data), dataLength);
  if (signedDataBase64) *signedDataBase64 = CopyText(Base64(signature));
  // The raw bytes have no terminating zero, so the length is needed to read them. The prefix and
  // line end alone make 8 bytes, so the allocation is never of size zero.
  if (signedData && signedDataLength) {
    *signedData = static_cast<uint8_t*>(std::malloc(signature.size()));
    std::memcpy(*signedData, signature.data(), signature.size());
    *signedDataLength = uint32_t(signature.size());
  }
  return kEUErrorNone;
}

// Meant for the plain buffers from signing and from EUGetJKSPrivateKeyFile. Records with texts
// inside need their own free calls.
EU_EXPORT void EUFreeMemory(void* memory) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUFreeMemory");
  std::free(memory);
}

// The text belongs to ErrorTexts and must not be passed to EUFreeMemory. Asking again for the same
// code finds the existing entry and returns the same pointer.
EU_EXPORT const char* EUGetErrorDesc(uint32_t errorCode) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUGetErrorDesc");
  auto inserted = ErrorTexts.try_emplace(errorCode, "error " + std::to_string(errorCode));
  return inserted.first->second.c_str();
}

// Afterwards signing answers kEUErrorKeyRead and enumeration kEUErrorCertNotFound, until another
// key is read. The initialized flag and the settings stay.
EU_EXPORT void EUResetPrivateKey(void) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUResetPrivateKey");
  CurrentKey.reset();
}

#ifdef EUSIGN_DOUBLE_COMPLETE
EU_EXPORT uint32_t EUGetJKSPrivateKeyFile(const uint8_t* jksData, uint32_t jksDataLength, uint32_t keyIndex,
                                          uint8_t** privateKeyFile, uint32_t* privateKeyFileLength) {
  std::lock_guard<std::mutex> lock(StateMutex);
  Log("EUGetJKSPrivateKeyFile");
  if (!jksData || !privateKeyFile || !privateKeyFileLength) return kEUErrorBadParameter;
  *privateKeyFile = nullptr;
  *privateKeyFileLength = 0;
  // The double's container holds one key: the container's bytes themselves.
  if (keyIndex > 0) return kEUErrorEnumFinished;
  *privateKeyFile = static_cast<uint8_t*>(std::malloc(jksDataLength ? jksDataLength : 1));
  // An empty container still yields a non-null one-byte buffer with length 0, so success can be
  // told from failure by the pointer too. The caller releases it with EUFreeMemory.
  if (jksDataLength) std::memcpy(*privateKeyFile, jksData, jksDataLength);
  *privateKeyFileLength = jksDataLength;
  return kEUErrorNone;
}
// Inside the conditional block because the function is declared here only then. C linkage leaves
// parameter types out of the symbol name, so a mismatch would not show when the symbol is looked
// up; this check stops the build instead.
static_assert(std::is_same_v<decltype(&EUGetJKSPrivateKeyFile), TEUGetJKSPrivateKeyFile>);
#endif

// The exports keep the header's prototypes.
static_assert(std::is_same_v<decltype(&EUInitialize), TEUInitialize>);
static_assert(std::is_same_v<decltype(&EUIsInitialized), TEUIsInitialized>);
static_assert(std::is_same_v<decltype(&EUFinalize), TEUFinalize>);
static_assert(std::is_same_v<decltype(&EUGetFileStoreSettings), TEUGetFileStoreSettings>);
static_assert(std::is_same_v<decltype(&EUSetFileStoreSettings), TEUSetFileStoreSettings>);
static_assert(std::is_same_v<decltype(&EUReadPrivateKeyFile), TEUReadPrivateKeyFile>);
static_assert(std::is_same_v<decltype(&EUFreeCertOwnerInfo), TEUFreeCertOwnerInfo>);
static_assert(std::is_same_v<decltype(&EUEnumOwnCertificates), TEUEnumOwnCertificates>);
static_assert(std::is_same_v<decltype(&EUFreeCertificateInfoEx), TEUFreeCertificateInfoEx>);
static_assert(std::is_same_v<decltype(&EUSignDataInternal), TEUSignDataInternal>);
static_assert(std::is_same_v<decltype(&EUFreeMemory), TEUFreeMemory>);
static_assert(std::is_same_v<decltype(&EUGetErrorDesc), TEUGetErrorDesc>);
static_assert(std::is_same_v<decltype(&EUResetPrivateKey), TEUResetPrivateKey>);
