#pragma once
// The binding of EUSignCP, the outside qualified-electronic-signature library
// that the software fiscal register signs with. The library is loaded at run
// time ("libEUSignCP.so") and reached only through TEUSignInterface, a table
// of its exported functions filled by name.
//
// The prototypes and records below are the plain C interface the register
// relies on: every function returns a 32-bit error code (0 is success, any
// other value the library's own code) unless it returns nothing; texts are
// NUL-terminated; whatever the library hands out is released through the
// library's own freeing functions, never by the caller's allocator.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesmer::hardware {

// File name of the library; the loader puts it after the configured folder.
inline constexpr const char* kEUSignLibraryName = "libEUSignCP.so";

// Size of the text buffer that receives the certificate file store's folder.
inline constexpr std::size_t kEUFileStorePathSize = 1041;

// Error codes the register meets most (the full list is the register's table).
inline constexpr uint32_t kEUErrorNone = 0;
inline constexpr uint32_t kEUErrorBadParameter = 2;
inline constexpr uint32_t kEUErrorEnumFinished = 7;
inline constexpr uint32_t kEUErrorKeyRead = 19;
inline constexpr uint32_t kEUErrorKeyOpen = 24;
inline constexpr uint32_t kEUErrorFileStore = 49;
inline constexpr uint32_t kEUErrorCertNotFound = 51;
inline constexpr uint32_t kEUErrorNotInitialized = 0xFFFE;
inline constexpr uint32_t kEUErrorUnknown = 0xFFFF;

extern "C" {

// A moment as the library gives it: plain numbers, not checked to form a
// valid date (a caller that needs a date-time must check them itself).
struct TEUSystemTime {
  uint16_t Year;
  uint16_t Month;      // 1..12
  uint16_t DayOfWeek;  // 0 = Sunday
  uint16_t Day;        // 1..31
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint16_t Milliseconds;
};

// Owner of the private key just read. The caller provides the record; the
// library fills it, and EUFreeCertOwnerInfo releases the texts it points to
// (the record itself stays the caller's).
struct TEUCertOwnerInfo {
  int32_t IsFilled;
  char* Issuer;
  char* IssuerCN;
  char* Serial;
  char* Subject;
  char* SubjectCN;  // the subject's common name
  char* SubjectOrg;
  char* SubjectOrgUnit;
  char* SubjectTitle;
  char* SubjectFullName;
  char* SubjectEDRPOUCode;
  char* SubjectDRFOCode;
};

// One own certificate. The library allocates the record; the caller releases
// it, texts and all, with EUFreeCertificateInfoEx.
struct TEUCertificateInfoEx {
  int32_t IsFilled;
  uint32_t Version;
  char* Issuer;
  char* IssuerCN;
  char* Serial;
  char* Subject;
  char* SubjectCN;
  TEUSystemTime CertBeginTime;
  TEUSystemTime CertEndTime;
  int32_t PrivateKeyTimesAvailable;
  TEUSystemTime PrivateKeyBeginTime;
  TEUSystemTime PrivateKeyEndTime;  // end of the private key's validity
  uint32_t PublicKeyBits;
};

// Starts the library; once per process.
typedef uint32_t (*TEUInitialize)(void);
// Non-zero while the library is initialised.
typedef int32_t (*TEUIsInitialized)(void);
// Ends the library's work; at process end.
typedef void (*TEUFinalize)(void);

// Settings of the certificate file store. `fileStorePath` is a zero-filled
// buffer of kEUFileStorePathSize bytes that receives the folder; the seven
// 32-bit settings are written through the pointers.
typedef uint32_t (*TEUGetFileStoreSettings)(char* fileStorePath, int32_t* checkCRLs, int32_t* autoRefresh,
                                            int32_t* ownCRLsOnly, int32_t* fullAndDeltaCRLs,
                                            int32_t* autoDownloadCRLs, int32_t* saveLoadedCerts,
                                            int32_t* expireTime);
// Sets the file store: the folder (empty text: none) and the seven settings.
typedef uint32_t (*TEUSetFileStoreSettings)(const char* fileStorePath, int32_t checkCRLs, int32_t autoRefresh,
                                            int32_t ownCRLsOnly, int32_t fullAndDeltaCRLs,
                                            int32_t autoDownloadCRLs, int32_t saveLoadedCerts,
                                            int32_t expireTime);

// Reads a private key file with its password; on success that key is the
// one the library signs with, and `ownerInfo` describes its owner.
typedef uint32_t (*TEUReadPrivateKeyFile)(const char* privateKeyFileName, const char* password,
                                          TEUCertOwnerInfo* ownerInfo);
// Releases what EUReadPrivateKeyFile put into the owner record.
typedef void (*TEUFreeCertOwnerInfo)(TEUCertOwnerInfo* ownerInfo);

// The own certificate at `index` (0 for the key read last).
typedef uint32_t (*TEUEnumOwnCertificates)(uint32_t index, TEUCertificateInfoEx** info);
// Releases a record from EUEnumOwnCertificates.
typedef void (*TEUFreeCertificateInfoEx)(TEUCertificateInfoEx* info);

// Signs `data` with the current key; the signature carries the data and,
// with `appendCert`, the signer's certificate. It is given as Base64 text in
// `signedDataBase64` and/or as bytes in `signedData`/`signedDataLength`
// (either may be null); each is released with EUFreeMemory.
typedef uint32_t (*TEUSignDataInternal)(int32_t appendCert, const uint8_t* data, uint32_t dataLength,
                                        char** signedDataBase64, uint8_t** signedData,
                                        uint32_t* signedDataLength);
// Releases memory that the library handed out.
typedef void (*TEUFreeMemory)(void* memory);

// The library's text for an error code (system code page); owned by the
// library, never freed by the caller.
typedef const char* (*TEUGetErrorDesc)(uint32_t errorCode);

// Forgets the current private key.
typedef void (*TEUResetPrivateKey)(void);

// Takes the private key at `keyIndex` out of a JKS container as a key file in
// memory, released with EUFreeMemory.
typedef uint32_t (*TEUGetJKSPrivateKeyFile)(const uint8_t* jksData, uint32_t jksDataLength, uint32_t keyIndex,
                                            uint8_t** privateKeyFile, uint32_t* privateKeyFileLength);

}  // extern "C"

// The library's functions as the register calls them, filled by name in this
// order; a library lacking any of them is not used.
struct TEUSignInterface {
  TEUInitialize EUInitialize;
  TEUIsInitialized EUIsInitialized;
  TEUFinalize EUFinalize;
  TEUGetFileStoreSettings EUGetFileStoreSettings;
  TEUSetFileStoreSettings EUSetFileStoreSettings;
  TEUReadPrivateKeyFile EUReadPrivateKeyFile;
  TEUFreeCertOwnerInfo EUFreeCertOwnerInfo;
  TEUEnumOwnCertificates EUEnumOwnCertificates;
  TEUFreeCertificateInfoEx EUFreeCertificateInfoEx;
  TEUSignDataInternal EUSignDataInternal;
  TEUFreeMemory EUFreeMemory;
  TEUGetErrorDesc EUGetErrorDesc;
  TEUResetPrivateKey EUResetPrivateKey;
  TEUGetJKSPrivateKeyFile EUGetJKSPrivateKeyFile;
};

// Loads the library once per process: true at once when it is loaded.
// Otherwise tries `folder` followed by the file name (no separator is added,
// so a folder ends with "/"), then the bare file name through the dynamic
// loader's standard search; each failed attempt writes two lines to standard
// output. True only when every function of the table resolves; otherwise the
// library is let go and a later call tries again from the start.
bool LoadEUSignLibrary(const std::string& folder);

// The table while the library is loaded, else nullptr.
TEUSignInterface* GetEUSignInterface();

// Lets the library go when it is loaded and clears the loaded flag.
void UnloadEUSignLibrary();

}  // namespace vesmer::hardware
