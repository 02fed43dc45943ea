#include "fb/fbevents.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "fb/fbdatabase.h"
#include "fb/fbinternal.h"

namespace vesmer::fb {

namespace detail {

// The callback object handed to the client library. It is reference counted:
// the subscriber holds one reference and the client library may hold more, so
// it outlives the subscriber when a delivery is still under way.
//
// The event parameter block is the one isc_event_block builds: a version byte,
// then per name a length byte, the name and a 32-bit little-endian count. The
// server answers with the same block holding its current counts; the
// difference to the counts last seen is what was posted in between.
class TEventSink final : public Firebird::IEventCallbackImpl<TEventSink, TStatusWrapper> {
 public:
  TEventSink(Firebird::IAttachment* attachment, const std::vector<std::string>& names, TFbEvents::THandler handler)
      : FAttachment(attachment), FNames(names), FCounts(names.size(), 0), FHandler(std::move(handler)) {
    FAttachment->addRef();
    FBlock.push_back(1);  // EPB_version1
    for (const auto& name : FNames) {
      FBlock.push_back(static_cast<unsigned char>(name.size()));
      FBlock.insert(FBlock.end(), name.begin(), name.end());
      FBlock.insert(FBlock.end(), 4, 0);
    }
  }

  void Start() {
    // Held across the call: the first delivery may come before queEvents
    // returns and must find the live request stored.
    std::lock_guard lock(FLock);
    TStatus st;
    FEvents = FAttachment->queEvents(st.Ptr(), this, static_cast<unsigned>(FBlock.size()), FBlock.data());
  }

  void Cancel() noexcept {
    Firebird::IEvents* events = nullptr;
    Firebird::IAttachment* attachment = nullptr;
    {
      std::lock_guard lock(FLock);
      if (FCancelled) return;
      FCancelled = true;
      events = std::exchange(FEvents, nullptr);
      attachment = std::exchange(FAttachment, nullptr);
      FChanged.notify_all();
    }
    // Outside the lock: a delivery waiting for it must be able to finish.
    if (events != nullptr) {
      try {
        TStatus st;
        events->cancel(st.Ptr());  // releases the interface on success
      } catch (const TFbError&) {
        events->release();
      }
    }
    if (attachment != nullptr) attachment->release();
  }

  bool IsActive() const {
    std::lock_guard lock(FLock);
    return !FCancelled && !FEnded;
  }

  uint64_t Count(std::string_view name) const {
    std::lock_guard lock(FLock);
    return CountLocked(name);
  }

  bool WaitForCount(std::string_view name, uint64_t atLeast, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, timeout, [&] { return CountLocked(name) >= atLeast || FCancelled || FEnded; }) &&
           CountLocked(name) >= atLeast;
  }

  // IReferenceCounted
  void addRef() override { FRefs.fetch_add(1, std::memory_order_relaxed); }
  int release() override {
    if (FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
      return 0;
    }
    return 1;
  }

  // IEventCallback: runs on the client library's event thread.
  void eventCallbackFunction(unsigned length, const ISC_UCHAR* data) override {
    std::lock_guard lock(FLock);
    if (FCancelled || FEnded || FReleasing) return;
    if (data == nullptr || length < FBlock.size()) {
      // An empty delivery ends a request: one given back (ignored above) or
      // one the client library ended by itself.
      FEnded = true;
      FChanged.notify_all();
      return;
    }
    std::vector<std::pair<size_t, uint32_t>> posted;
    size_t pos = 1;
    for (size_t i = 0; i < FNames.size(); ++i) {
      pos += 1 + FBlock[pos];
      uint32_t before = ReadCount(FBlock.data() + pos);
      uint32_t now = ReadCount(data + pos);
      if (!FFirst && now != before) {
        FCounts[i] += now - before;
        posted.emplace_back(i, now - before);
      }
      pos += 4;
    }
    std::memcpy(FBlock.data(), data, FBlock.size());
    FFirst = false;

    Firebird::IEvents* spent = std::exchange(FEvents, nullptr);
    try {
      TStatus st;
      FEvents = FAttachment->queEvents(st.Ptr(), this, static_cast<unsigned>(FBlock.size()), FBlock.data());
    } catch (const TFbError&) {
      FEnded = true;
    }
    if (spent != nullptr) {
      // Giving back the fired request delivers an empty notice on this thread.
      FReleasing = true;
      spent->release();
      FReleasing = false;
    }

    if (FHandler) {
      for (const auto& [index, count] : posted) {
        try {
          FHandler(FNames[index], count);
        } catch (...) {
          // An exception must not cross into the client library.
        }
      }
    }
    FChanged.notify_all();
  }

 private:
  ~TEventSink() {
    if (FEvents != nullptr) FEvents->release();
    if (FAttachment != nullptr) FAttachment->release();
  }

  static uint32_t ReadCount(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }

  uint64_t CountLocked(std::string_view name) const {
    uint64_t total = 0;
    for (size_t i = 0; i < FNames.size(); ++i) {
      if (FNames[i] == name) total += FCounts[i];
    }
    return total;
  }

  std::atomic<int> FRefs{1};
  // Recursive: the handler, called with the lock held, may read the counts.
  mutable std::recursive_mutex FLock;
  mutable std::condition_variable_any FChanged;
  Firebird::IAttachment* FAttachment;  // own reference; null once cancelled
  Firebird::IEvents* FEvents = nullptr;
  std::vector<std::string> FNames;
  std::vector<uint64_t> FCounts;
  std::vector<unsigned char> FBlock;  // the request, with the counts last seen
  TFbEvents::THandler FHandler;
  bool FFirst = true;
  bool FCancelled = false;
  bool FEnded = false;
  bool FReleasing = false;  // giving back a spent request
};

}  // namespace detail

TFbEvents::TFbEvents(TFbAttachment& attachment, const std::vector<std::string>& names, THandler handler) {
  if (attachment.Handle() == nullptr) throw TFbError("events need an attached database");
  if (names.empty()) throw TFbError("no event names to subscribe to");
  for (const auto& name : names) {
    if (name.empty() || name.size() > 255) throw TFbError("event name '" + name + "' must have 1 to 255 bytes");
  }
  auto* sink = new detail::TEventSink(attachment.Handle(), names, std::move(handler));
  try {
    sink->Start();
  } catch (...) {
    sink->Cancel();
    sink->release();
    throw;
  }
  FSink = sink;
}

TFbEvents::~TFbEvents() {
  if (FSink != nullptr) {
    FSink->Cancel();
    FSink->release();
  }
}

TFbEvents::TFbEvents(TFbEvents&& other) noexcept : FSink(std::exchange(other.FSink, nullptr)) {}

TFbEvents& TFbEvents::operator=(TFbEvents&& other) noexcept {
  if (this != &other) {
    TFbEvents old(std::move(*this));
    FSink = std::exchange(other.FSink, nullptr);
  }
  return *this;
}

void TFbEvents::Cancel() {
  if (FSink != nullptr) FSink->Cancel();
}

bool TFbEvents::IsActive() const { return FSink != nullptr && FSink->IsActive(); }

uint64_t TFbEvents::Count(std::string_view name) const { return FSink != nullptr ? FSink->Count(name) : 0; }

bool TFbEvents::WaitForCount(std::string_view name, uint64_t atLeast, std::chrono::milliseconds timeout) const {
  return FSink != nullptr && FSink->WaitForCount(name, atLeast, timeout);
}

}  // namespace vesmer::fb
