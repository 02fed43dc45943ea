#pragma once
// Summarised logging of polling endpoints: the first call of a key is logged,
// later calls are counted, and a flusher thread writes one summary line per
// key and period.

#include <chrono>
#include <cstdint>
#include <functional>

#include "framework/appcontext.h"
#include "framework/thread.h"

namespace vesmer::framework {

struct TQuietLogEntry {
  int32_t Count = 0;
  TDateTime FirstTime{};
  TDateTime LastTime{};
};

class TQuietLogFlusher : public TThread {
 public:
  // Calls the callback once per period until terminated; a stop is noticed
  // within 100 milliseconds.
  explicit TQuietLogFlusher(std::function<void()> callback,
                            std::chrono::milliseconds period = std::chrono::seconds(30));
  ~TQuietLogFlusher() override;

 protected:
  void Execute() override;

 private:
  std::function<void()> FCallback;
  std::chrono::milliseconds FPeriod;
};

// "hh:nn:ss" in local time.
std::string FormatTime(TDateTime when);

}  // namespace vesmer::framework
