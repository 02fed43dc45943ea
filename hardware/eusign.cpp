/*
 * Binds a signature library at run time: dlopen finds it, dlsym fills a table of functions, and
 * handle, table and flag are then published together under one mutex. Callers load first and fetch
 * the table afterwards. The pointer they get addresses a static table, whose entries turn null on
 * unloading, and the mutex does not cover calls made through it, so those calls must have ended
 * before the library is unloaded.
 */
#include "hardware/eusign.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

namespace vesmer::hardware {

namespace {

// Process-wide state of the binding, guarded by LibraryMutex.
std::mutex LibraryMutex;
void* LibraryHandle = nullptr;
bool LibraryLoaded = false;
TEUSignInterface Interface{};

void WriteLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// dlerror clears its message when read, so this is called once for each failed dlopen, before any
// other loader call.
std::string LastLoaderError() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

// RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
// the library's symbols from serving libraries loaded later.
void* Open(const std::string& path) { return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

template <class TFunction>
bool Resolve(void* handle, const char* name, TFunction& target) {
  target = reinterpret_cast<TFunction>(::dlsym(handle, name));
  return target != nullptr;
}

// Fills the table in its fixed order; false when any name is missing.
bool ResolveAll(void* handle, TEUSignInterface& table) {
  // With &= each name is looked up even after a miss; one null entry is enough to make the result
  // false.
  bool complete = true;
  complete &= Resolve(handle, "EUInitialize", table.EUInitialize);
  complete &= Resolve(handle, "EUIsInitialized", table.EUIsInitialized);
  complete &= Resolve(handle, "EUFinalize", table.EUFinalize);
  complete &= Resolve(handle, "EUGetFileStoreSettings", table.EUGetFileStoreSettings);
  complete &= Resolve(handle, "EUSetFileStoreSettings", table.EUSetFileStoreSettings);
  complete &= Resolve(handle, "EUReadPrivateKeyFile", table.EUReadPrivateKeyFile);
  complete &= Resolve(handle, "EUFreeCertOwnerInfo", table.EUFreeCertOwnerInfo);
  complete &= Resolve(handle, "EUEnumOwnCertificates", table.EUEnumOwnCertificates);
  complete &= Resolve(handle, "EUFreeCertificateInfoEx", table.EUFreeCertificateInfoEx);
  complete &= Resolve(handle, "EUSignDataInternal", table.EUSignDataInternal);
  complete &= Resolve(handle, "EUFreeMemory", table.EUFreeMemory);
  complete &= Resolve(handle, "EUGetErrorDesc", table.EUGetErrorDesc);
  complete &= Resolve(handle, "EUResetPrivateKey", table.EUResetPrivateKey);
  complete &= Resolve(handle, "EUGetJKSPrivateKeyFile", table.EUGetJKSPrivateKeyFile);
  return complete;
}

}  // namespace

bool LoadEUSignLibrary(const std::string& folder) {
  std::lock_guard<std::mutex> lock(LibraryMutex);
  if (LibraryLoaded) return true;

  const std::string path = folder + kEUSignLibraryName;
  void* handle = Open(path);
  if (!handle) {
    WriteLine("LoadLibrary failed for: " + path);
    WriteLine("Error: " + LastLoaderError());
    handle = Open(kEUSignLibraryName);
    if (!handle) {
      WriteLine(std::string("LoadLibrary failed fallback for: ") + kEUSignLibraryName);
      WriteLine("Error: " + LastLoaderError());
      return false;
    }
  }

  // Filled aside, so that a failed attempt leaves the published table untouched.
  TEUSignInterface table{};
  if (!ResolveAll(handle, table)) {
    // An incomplete library is not kept: the next call starts over.
    ::dlclose(handle);
    return false;
  }
  LibraryHandle = handle;
  Interface = table;
  LibraryLoaded = true;
  return true;
}

TEUSignInterface* GetEUSignInterface() {
  std::lock_guard<std::mutex> lock(LibraryMutex);
  return LibraryLoaded ? &Interface : nullptr;
}

void UnloadEUSignLibrary() {
  std::lock_guard<std::mutex> lock(LibraryMutex);
  // A repeated unload, or one before any load, ends here and dlclose gets no null handle.
  if (!LibraryLoaded) return;
  ::dlclose(LibraryHandle);
  LibraryHandle = nullptr;
  Interface = TEUSignInterface{};
  LibraryLoaded = false;
}

}  // namespace vesmer::hardware
