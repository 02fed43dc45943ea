#pragma once
// Helpers shared by the access layer's sources; not part of its interface.

#include <firebird/Interface.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "fb/fberror.h"

namespace vesmer::fb::detail {

Firebird::IMaster* Master();
Firebird::IUtil* Util();

// The error a failed Firebird call left in the status. Its message is made
// UTF-8 from `encoding` (iconv name), the character set of the connection
// whose server sent it, when given.
TFbError MakeError(Firebird::IStatus* status, const std::string* encoding = nullptr);

// A call of this thread returned without an error (see TFbProgress).
void NoteProgress() noexcept;

// Status wrapper whose failed calls throw TFbError (Firebird's own
// ThrowStatusWrapper throws FbException).
class TStatusWrapper : public Firebird::BaseStatusWrapper<TStatusWrapper> {
 public:
  TStatusWrapper(Firebird::IStatus* status, const std::string* encoding)
      : BaseStatusWrapper(status), FEncoding(encoding) {}
  static void checkException(TStatusWrapper* wrapper);

 private:
  const std::string* FEncoding;  // the messages' character set (see MakeError); not owned
};

// One status object for a series of calls; `encoding` (not owned: it must
// outlive the object) is the character set of the connection the calls go
// to, for the messages of their errors.
class TStatus {
 public:
  explicit TStatus(const std::string* encoding = nullptr) : FStatus(Master()->getStatus()), FWrapper(FStatus, encoding) {}
  ~TStatus() { FStatus->dispose(); }
  TStatus(const TStatus&) = delete;
  TStatus& operator=(const TStatus&) = delete;
  TStatusWrapper* Ptr() { return &FWrapper; }

 private:
  Firebird::IStatus* FStatus;
  TStatusWrapper FWrapper;
};

// Owns one reference to a Firebird interface (or a disposable object) and releases it on destruction.
// Take() hands the pointer over, e.g. to a call that releases it on success.
template <class T>
class TRef {
 public:
  TRef() = default;
  explicit TRef(T* p) : FPtr(p) {}
  ~TRef() { Reset(); }
  TRef(const TRef&) = delete;
  TRef& operator=(const TRef&) = delete;
  TRef(TRef&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
  TRef& operator=(TRef&& other) noexcept {
    if (this != &other) {
      Reset();
      FPtr = std::exchange(other.FPtr, nullptr);
    }
    return *this;
  }
  void Reset(T* p = nullptr) {
    if (FPtr != nullptr) {
      if constexpr (requires(T* t) { t->release(); }) {
        FPtr->release();
      } else {
        FPtr->dispose();  // builders are disposable, not reference counted
      }
    }
    FPtr = p;
  }
  T* Take() { return std::exchange(FPtr, nullptr); }
  T* Get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }

 private:
  T* FPtr = nullptr;
};

inline std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Character set ids of the system table RDB$CHARACTER_SETS used here.
inline constexpr unsigned kCharsetNone = 0;
inline constexpr unsigned kCharsetOctets = 1;
inline constexpr unsigned kCharsetUtf8 = 4;

}  // namespace vesmer::fb::detail
