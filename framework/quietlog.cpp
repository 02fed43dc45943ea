/*
 * A thread runs a callback at intervals until it is told to stop, and a helper turns a time into
 * clock text.
 */
#include "framework/quietlog.h"

#include <ctime>

namespace vesmer::framework {

TQuietLogFlusher::TQuietLogFlusher(std::function<void()> callback, std::chrono::milliseconds period)
    : FCallback(std::move(callback)), FPeriod(period) {}

TQuietLogFlusher::~TQuietLogFlusher() {
  // The thread reads FCallback and FPeriod, so it has to end before those members are destroyed.
  Terminate();
  WaitFor();
}

void TQuietLogFlusher::Execute() {
  auto periodStart = std::chrono::steady_clock::now();
  while (!Terminated()) {
    if (WaitForTerminate(std::chrono::milliseconds(100))) break;
    if (std::chrono::steady_clock::now() - periodStart >= FPeriod) {
      FCallback();
      // Timing restarts after the callback returns: with a 30 s period, a 2 s callback runs about
      // every 32 s.
      periodStart = std::chrono::steady_clock::now();
    }
  }
}

std::string FormatTime(TDateTime when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm lt {};
  ::localtime_r(&t, &lt);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.tm_hour % 100, lt.tm_min % 100, lt.tm_sec % 100);
  return buf;
}

}  // namespace vesmer::framework
