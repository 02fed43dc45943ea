#pragma once
// Receipt printers. A print job is a JSON text that the print route queues
// and the printer's own thread renders and outputs, one job at a time: the
// test printer as a text file, the ESC/POS printer as command bytes written
// to its device.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "hardware/devices/deviceworkers.h"

namespace vesmer::hardware {

// Why a job was not queued.
enum class TEnqueueResult {
  Queued,
  NotReady,  // the printer's worker is in error (or has stopped)
  Full,      // too many jobs or bytes waiting
  TooLarge,  // the job alone takes more than a queue may hold: it never fits
};

// What a print job's JSON takes in memory once parsed, estimated from the
// text in one pass that builds nothing (the values, their containers and
// their heap texts, with room for the containers' growth). Text that is not
// JSON counts up to the point where its reading fails.
size_t ParsedJsonSizeEstimate(const std::string& text);

class TQueuedPrinterThread : public TDeviceWorkerThread {
 public:
  // Bounds of what one printer keeps waiting.
  static constexpr size_t MaxQueuedJobs = 1000;
  static constexpr size_t MaxQueuedBytes = 64 * 1024 * 1024;
  // Between two passes of the queue.
  static constexpr std::chrono::milliseconds PassPause{100};
  // At a stop, how long the jobs still queued get to be printed (one after
  // another, without the pause); what is left then is dropped.
  static constexpr std::chrono::seconds StopGrace{5};
  // Line widths: "width" above this takes this.
  static constexpr int MaxWidth = 1000;

  // What a job holds in memory while it waits and is printed: its text and
  // its parsed form. Counted against MaxQueuedBytes.
  static size_t JobMemory(const std::string& job);

  TQueuedPrinterThread(const TDeviceConfig& config, framework::TSharedAppContext* context);

  // Called on request threads; never waits for printing. On NotReady,
  // `message` is the worker's status message. A job is refused while the
  // worker's start-up has failed (it would never be printed), not while a
  // single job failed.
  TEnqueueResult Enqueue(const std::string& job, std::string* message = nullptr);
  size_t QueuedJobs() const;

 protected:
  // Prints the oldest job, if any, then pauses.
  void ProcessStep() override;
  // Takes no more jobs, prints those queued within the stop's grace, and
  // drops what is left then (WARN "Print queue of %s dropped %zu jobs").
  void FinalizeDevice() override;
  // True once the stop's grace for printing has run out (counted from the
  // first call after the stop began): a job being written gives up.
  bool PrintingGivenUp();
  // Renders and outputs one job; throws on failure.
  virtual void PrintJob(const std::string& job) = 0;
  void StartupFailed(const std::string& message) override;
  // A job's output failed: the worker's status is "Error" with `status`
  // until an output succeeds again (OutputSucceeded), which sets "OK"
  // "Running" back. Called from PrintJob, on the printer's thread.
  void OutputFailed(const std::string& status);
  void OutputSucceeded();

 private:
  struct TQueuedJob {
    std::string Text;
    size_t Memory = 0;  // JobMemory(Text)
  };
  // Prints the oldest job; false when there was none.
  bool PrintNext();
  mutable std::mutex FQueueLock;
  std::deque<TQueuedJob> FQueue;
  // JobMemory of the queued jobs and of the one being printed.
  size_t FQueuedBytes = 0;
  std::atomic<bool> FStartupFailed{false};
  bool FClosed = false;  // the worker is ending: nothing more is taken
  std::atomic<int64_t> FStopDeadline{0};  // end of the stop's grace (steady clock ticks), 0: not yet
  // The last output failed; the status says so. The printer's own thread
  // alone prints, so it alone reads and writes this.
  bool FOutputFailed = false;
};

// The test printer's text: a JSON object rendered as lines of at most
// `width` bytes, each followed by CR LF; not an object gives the empty text;
// a failure gives "Error formatting job: " and the failure's text.
std::string RenderText(const std::string& job, int width);

class TDummyPrinterThread : public TQueuedPrinterThread {
 public:
  using TQueuedPrinterThread::TQueuedPrinterThread;
  ~TDummyPrinterThread() override;

  std::string TargetDir() const;
  int Width() const;

 protected:
  void InitDevice() override;
  // Writes print_<local time>.txt into the target folder (a name in use gets
  // _1, _2, ...), or logs the text when there is no folder. A receipt that
  // cannot be saved leaves no file and sets the status "Error" "Cannot save
  // a receipt: <reason>" until one is saved again.
  void PrintJob(const std::string& job) override;
  // Writes the whole text to the file; throws the reason when it cannot.
  virtual void WriteReceipt(int fd, const std::string& text);

 private:
  // The receipt complete under the first free name from `base`; its path.
  std::string SaveReceipt(const std::string& dir, const std::string& base, const std::string& text);

  mutable std::mutex FLock;  // the settings are read by request threads
  std::string FTargetDir;
  int FWidth = 40;
};

// What the ESC/POS rendering depends on.
struct TEscPosSettings {
  std::string DeviceName;  // for log lines
  int Width = 40;
  std::string CodePage;  // empty: no code page command
  bool SoftRender = false;
  int FeedLines = 3;
};

// ESC/POS bytes of one job; never throws (a failure is logged and the bytes
// rendered before it are returned).
std::string RenderEscPos(const std::string& job, const TEscPosSettings& settings);
// The raster image block of a QR code (level M, smallest version, one dot a
// module, no quiet zone), from the centre command to the left command.
std::string RenderQrRaster(const std::string& value);

class TEscposPrinterThread : public TQueuedPrinterThread {
 public:
  // A write to the device not done within this fails.
  static constexpr std::chrono::seconds WriteTimeout{10};

  using TQueuedPrinterThread::TQueuedPrinterThread;
  ~TEscposPrinterThread() override;

  TEscPosSettings Settings() const;
  std::string DevicePath() const;

 protected:
  void InitDevice() override;
  // Renders the job and writes it to the device in one go. A job that
  // cannot be written whole (the device cannot be opened, a write fails or
  // stops short) sets the status "Error" "Cannot print a receipt: <reason>"
  // until a job is written again.
  void PrintJob(const std::string& job) override;

 private:
  mutable std::mutex FLock;  // the settings are read by request threads
  std::string FDevicePath;
  TEscPosSettings FSettings;
};

}  // namespace vesmer::hardware
