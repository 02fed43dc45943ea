#pragma once
// Database events (POST_EVENT): a subscription to a set of event names on one
// attachment. Each delivery from the server is counted per name and the
// subscription is queued again at once, so no posting is missed between two
// deliveries. The first delivery after subscribing only sets the starting
// counts (postings before the subscription are not counted).
//
// Threads: deliveries, and so the handler, run on the client library's own
// event thread, never on the thread that uses the attachment. The handler
// must be short and must not cancel or destroy its own subscription; it may
// read the counts. Re-queueing goes through the attachment from that thread,
// which the client library serialises with the attachment's other calls.
// Cancel (and the destructor) belong to the attachment's user thread, like
// every other call on the attachment; once Cancel returns the handler is not
// called again, and destroying the subscription is safe even while the client
// library still holds on to it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesmer::fb {

class TFbAttachment;

namespace detail {
class TEventSink;
}

class TFbEvents {
 public:
  // Called once per delivery for each name whose count grew, with the growth.
  using THandler = std::function<void(const std::string& name, uint32_t count)>;

  TFbEvents() = default;
  // Subscribes to the names (1 to 255 bytes each, letter case matters) on an
  // attached database; throws TFbError when the server refuses.
  TFbEvents(TFbAttachment& attachment, const std::vector<std::string>& names, THandler handler = {});
  ~TFbEvents();  // cancels
  TFbEvents(TFbEvents&& other) noexcept;
  TFbEvents& operator=(TFbEvents&& other) noexcept;
  TFbEvents(const TFbEvents&) = delete;
  TFbEvents& operator=(const TFbEvents&) = delete;

  // Ends the subscription (failures of the server call ignored); idempotent.
  void Cancel();
  // Subscribed and not cancelled, and no re-queue has failed. A lost
  // connection shows on the attachment (Ping, a failing statement), not here:
  // cancel the subscription then and subscribe again on a new attachment.
  bool IsActive() const;
  // Postings of the name counted since the subscription (0 for other names).
  uint64_t Count(std::string_view name) const;
  // Waits until Count(name) reaches `atLeast`; false on timeout or when the
  // subscription ends first.
  bool WaitForCount(std::string_view name, uint64_t atLeast, std::chrono::milliseconds timeout) const;

 private:
  detail::TEventSink* FSink = nullptr;
};

}  // namespace vesmer::fb
