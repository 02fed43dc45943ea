#include "hardware/devices/deviceprinter.h"

#include <fcntl.h>
#include <poll.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/jsonutil.h"
#include "framework/logger.h"
#include "hardware/devices/serialline.h"

namespace vesmer::hardware {

using framework::llDebug;
using framework::llError;
using framework::llInfo;
using framework::llWarn;
using framework::Logger;
using json = nlohmann::ordered_json;

namespace {

constexpr int kDefaultWidth = 40;

// A line width: a value below 1 would never finish cutting a line, and a
// huge one would make every hyphen line that long.
int LineWidth(int width) {
  if (width < 1) return kDefaultWidth;
  return std::min(width, TQueuedPrinterThread::MaxWidth);
}

std::string ErrnoText(int error) { return std::strerror(error); }

// ---------------------------------------------------------------------------
// Reading a job. Every member is optional; one of another type than the one
// expected counts as absent for its value while its presence still counts.

const json* Member(const json* object, const char* name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

bool Has(const json* object, const char* name) { return Member(object, name) != nullptr; }

std::string Str(const json* object, const char* name) {
  const json* v = Member(object, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

double Num(const json* object, const char* name) {
  const json* v = Member(object, name);
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

// A scalar as text: a string as it is, other scalars in their JSON form.
std::optional<std::string> ScalarText(const json* v) {
  if (v == nullptr || v->is_object() || v->is_array()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return framework::JsonDump(*v);
}

// The parts of a job the renderers use.
struct TJob {
  json Root;
  bool Receipt = false;
  const json* Header = nullptr;   // an object, or none
  const json* Content = nullptr;  // an array, or none
  const json* Footer = nullptr;   // an object, or none

  // False when the text is JSON but not an object.
  bool Parse(const std::string& text) {
    Root = framework::ParseJsonLimited(text);
    if (!Root.is_object()) return false;
    const std::optional<std::string> type = ScalarText(Member(Member(&Root, "meta"), "type"));
    Receipt = type && *type == "receipt";
    const json* header = Member(&Root, "header");
    Header = header != nullptr && header->is_object() ? header : nullptr;
    const json* content = Member(&Root, "content");
    Content = content != nullptr && content->is_array() ? content : nullptr;
    const json* footer = Member(&Root, "footer");
    Footer = footer != nullptr && footer->is_object() ? footer : nullptr;
    return true;
  }

  // The content's element at `index`, which must be an object.
  static const json& Item(const json& content, size_t index) {
    const json& item = content[index];
    if (!item.is_object())
      throw std::runtime_error("content item " + std::to_string(index + 1) + " is not an object");
    return item;
  }

  std::optional<std::string> Barcode() const {
    if (Footer == nullptr) return std::nullopt;
    return ScalarText(Member(Member(Header, "barcode"), "value"));
  }
  std::optional<std::string> Qr() const {
    if (Footer == nullptr) return std::nullopt;
    return ScalarText(Member(Member(Footer, "qr"), "value"));
  }
};

// A number as "%1.2f" gives it (with "." as the decimal separator).
// to_chars rounds exactly as printf does, without its locale and parsing.
std::string Money(double value) {
  char text[400];  // the largest double takes 309 digits before the point
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "0.00";
  return std::string(text, end);
}

// "%s x %1.2f = %1.2f" or "%s x %1.2f".
std::string AmountText(const json& item) {
  std::string text = Str(&item, "amount");
  text += " x ";
  text += Money(Num(&item, "price"));
  if (Has(&item, "total")) {
    text += " = ";
    text += Money(Num(&item, "total"));
  }
  return text;
}

std::string Pair(const json* object) { return Str(object, "name") + ": " + Str(object, "value"); }

// Lines of at most `width` bytes: a longer text becomes several (a cut may
// fall inside a UTF-8 sequence).
template <typename TEmit>
void CutLines(const std::string& text, int width, TEmit emit) {
  const size_t w = static_cast<size_t>(width);
  if (text.size() <= w) {
    emit(text);
    return;
  }
  for (size_t at = 0; at < text.size(); at += w) emit(text.substr(at, w));
}

}  // namespace

// ---------------------------------------------------------------------------
// The queue

TQueuedPrinterThread::TQueuedPrinterThread(const TDeviceConfig& config, framework::TSharedAppContext* context)
    : TDeviceWorkerThread(config, context) {}

namespace {

// Counts what nlohmann::ordered_json would allocate for the values read.
// Each value is a 16-byte slot in its container (twice that, and the key's
// pair for an object member, to allow for a vector's spare capacity); an
// object, an array and a string value are each a heap block of their own; a
// text past the short-string buffer takes its bytes on the heap too.
class TParsedSizeEstimate : public nlohmann::json_sax<json> {
 public:
  size_t Total = 0;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t& value) override {
    Value();
    Total += framework::HeapBlock(sizeof(std::string)) + framework::TextBlock(value.size());
    return true;
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    Value();
    Total += framework::HeapBlock(kVector);
    FArrays.push_back(false);
    return true;
  }
  bool key(string_t& name) override {
    Total += 2 * (sizeof(std::string) + sizeof(json)) + framework::TextBlock(name.size());
    return true;
  }
  bool end_object() override {
    FArrays.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value();
    Total += framework::HeapBlock(kVector);
    FArrays.push_back(true);
    return true;
  }
  bool end_array() override {
    FArrays.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static constexpr size_t kVector = 24;  // begin, end, capacity

  // The slot of a value: in an array, twice for the spare capacity; an
  // object member's slot was counted with its key; the top value's is its own.
  bool Value() {
    if (FArrays.empty())
      Total += sizeof(json);
    else if (FArrays.back())
      Total += 2 * sizeof(json);
    return true;
  }

  std::vector<bool> FArrays;  // the open containers: true for an array
};

}  // namespace

size_t ParsedJsonSizeEstimate(const std::string& text) {
  TParsedSizeEstimate estimate;
  try {
    json::sax_parse(text, &estimate);
  } catch (const json::exception&) {
    // Counted up to the failure, like a reading that fails there.
  }
  return estimate.Total;
}

size_t TQueuedPrinterThread::JobMemory(const std::string& job) { return job.size() + ParsedJsonSizeEstimate(job); }

void TQueuedPrinterThread::StartupFailed(const std::string& message) {
  FStartupFailed.store(true, std::memory_order_release);
  TDeviceWorkerThread::StartupFailed(message);
}

void TQueuedPrinterThread::OutputFailed(const std::string& status) {
  FOutputFailed = true;
  SetStatus(framework::stError, status);
}

void TQueuedPrinterThread::OutputSucceeded() {
  if (!FOutputFailed) return;
  FOutputFailed = false;
  SetStatus(framework::stOK, "Running");
}

TEnqueueResult TQueuedPrinterThread::Enqueue(const std::string& job, std::string* message) {
  framework::TWorkerStatus entry;
  if (FStartupFailed.load(std::memory_order_acquire)) {
    if (message != nullptr)
      *message = Context != nullptr && Context->TryGetWorkerStatus(DeviceName, entry) ? entry.StatusMessage : "";
    return TEnqueueResult::NotReady;
  }
  // A text past the bound is too large whatever it holds: not read at all.
  const size_t memory = job.size() > MaxQueuedBytes ? job.size() : JobMemory(job);
  if (memory > MaxQueuedBytes) return TEnqueueResult::TooLarge;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (FClosed) {
      if (message != nullptr) *message = "Printer stopped";
      return TEnqueueResult::NotReady;
    }
    if (FQueue.size() >= MaxQueuedJobs || memory > MaxQueuedBytes - FQueuedBytes) return TEnqueueResult::Full;
    FQueue.push_back(TQueuedJob{job, memory});
    FQueuedBytes += memory;
  }
  IncrementEvents(1);
  return TEnqueueResult::Queued;
}

size_t TQueuedPrinterThread::QueuedJobs() const {
  std::lock_guard<std::mutex> lock(FQueueLock);
  return FQueue.size();
}

bool TQueuedPrinterThread::PrintNext() {
  std::optional<TQueuedJob> job;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (FQueue.empty()) return false;
    job = std::move(FQueue.front());
    FQueue.pop_front();
  }
  try {
    PrintJob(job->Text);
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "Error processing print job for %s: %s", DeviceName.c_str(), e.what());
  }
  // The job counts until its printing is over.
  const size_t memory = job->Memory;
  job.reset();
  std::lock_guard<std::mutex> lock(FQueueLock);
  FQueuedBytes -= std::min(memory, FQueuedBytes);
  return true;
}

void TQueuedPrinterThread::ProcessStep() {
  PrintNext();
  Pause(PassPause);
}

bool TQueuedPrinterThread::PrintingGivenUp() {
  if (!Terminated()) return false;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t deadline = 0;
  // The grace is counted from the first look after the stop began.
  const int64_t first = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(StopGrace).count();
  if (FStopDeadline.compare_exchange_strong(deadline, first)) deadline = first;
  return now >= deadline;
}

void TQueuedPrinterThread::FinalizeDevice() {
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    FClosed = true;  // nothing more is taken
  }
  // Every job answered "Job queued" is printed before the printer closes,
  // one after another, as long as the stop's grace lasts.
  while (!PrintingGivenUp() && PrintNext()) {
  }
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    dropped = FQueue.size();
    FQueue.clear();
    FQueuedBytes = 0;
  }
  if (dropped > 0) Logger().LogFmt(llWarn, "Print queue of %s dropped %zu jobs", DeviceName.c_str(), dropped);
  TDeviceWorkerThread::FinalizeDevice();
}

// ---------------------------------------------------------------------------
// The test printer

std::string RenderText(const std::string& jobText, int width) {
  width = LineWidth(width);
  try {
    TJob job;
    if (!job.Parse(jobText)) return "";
    std::string out;
    auto add = [&](const std::string& text) {
      CutLines(text, width, [&](const std::string& line) {
        out += line;
        out += "\r\n";
      });
    };
    const std::string hyphens(static_cast<size_t>(width), '-');

    if (job.Header != nullptr) {
      for (const char* name : {"rro_orgname", "rro_pointaddr", "title"})
        if (Has(job.Header, name)) add(Str(job.Header, name));
      if (Has(job.Header, "date") || Has(job.Header, "time"))
        add(Str(job.Header, "date") + " " + Str(job.Header, "time"));
    }
    add(hyphens);
    if (job.Content != nullptr) {
      for (size_t i = 0; i < job.Content->size(); ++i) {
        const json& item = TJob::Item(*job.Content, i);
        if (job.Receipt) {
          add(Str(&item, "name"));
          add(AmountText(item));
        } else {
          add(Pair(&item));
        }
      }
    }
    add(hyphens);
    if (job.Footer != nullptr) {
      if (job.Receipt) {
        add("TOTAL: " + Str(job.Footer, "total"));
        if (Has(job.Footer, "cash")) add("CASH: " + Str(job.Footer, "cash"));
        if (Has(job.Footer, "card")) add("CARD: " + Str(job.Footer, "card"));
      } else {
        add(Pair(job.Footer));
      }
      if (auto barcode = job.Barcode()) add("Barcode: " + *barcode);
      if (auto qr = job.Qr()) add("QR: " + *qr);
    }
    return out;
  } catch (const std::exception& e) {
    return std::string("Error formatting job: ") + e.what();
  }
}

TDummyPrinterThread::~TDummyPrinterThread() {
  Terminate();
  WaitFor();
}

std::string TDummyPrinterThread::TargetDir() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FTargetDir;
}

int TDummyPrinterThread::Width() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FWidth;
}

void TDummyPrinterThread::InitDevice() {
  const std::string dir = GetProperty("target_dir");
  if (!dir.empty()) {
    std::error_code ignored;  // a folder that cannot be made fails each job instead
    std::filesystem::create_directories(dir, ignored);
  }
  const int width = LineWidth(IntOr(GetProperty("width", "40"), kDefaultWidth));
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTargetDir = dir;
    FWidth = width;
  }
  Logger().LogFmt(llDebug, "Initializing dummy printer %s. Target dir: %s, Width: %d", DeviceName.c_str(),
                  dir.c_str(), width);
}

void TDummyPrinterThread::PrintJob(const std::string& job) {
  std::string text = RenderText(job, Width());
  const std::string dir = TargetDir();
  if (dir.empty()) {
    Logger().LogFmt(llInfo, "Dummy printer %s (no target_dir):\r\n%s", DeviceName.c_str(), text.c_str());
    return;
  }
  if (!text.empty() && (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)) text += "\r\n";

  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  const std::string base = (std::filesystem::path(dir) / framework::FormatText("print_%s_%03d", stamp, millis)).string();

  std::string path;
  try {
    path = SaveReceipt(dir, base, text);
  } catch (const std::exception& e) {
    OutputFailed(std::string("Cannot save a receipt: ") + e.what());
    throw std::runtime_error("Cannot save a receipt in \"" + dir + "\": " + e.what());
  }
  OutputSucceeded();
  Logger().LogFmt(llInfo, "Dummy printer %s saved job to %s", DeviceName.c_str(), path.c_str());
}

void TDummyPrinterThread::WriteReceipt(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(ErrnoText(errno));
    if (n == 0) throw std::runtime_error(ErrnoText(EIO));
    done += static_cast<size_t>(n);
  }
}

std::string TDummyPrinterThread::SaveReceipt(const std::string& dir, const std::string& base, const std::string& text) {
  // The receipt is written where no one sees it (a file without a name, or
  // a hidden temporary one) and gets its name only once it is complete, so
  // a failed write leaves nothing that looks like a receipt.
  std::string temp;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    temp = (std::filesystem::path(dir) / ".print_XXXXXX").string();
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) ::fchmod(fd, 0644);
  }
  if (fd < 0) throw std::runtime_error(ErrnoText(errno));
  auto discard = [&] {
    ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
  };
  try {
    WriteReceipt(fd, text);
    if (::fsync(fd) != 0) throw std::runtime_error(ErrnoText(errno));
  } catch (...) {
    discard();
    throw;
  }
  // A name in use (another job in the same millisecond, another printer in
  // the same folder) gets a number; a link never replaces a file.
  const std::string source = temp.empty() ? "/proc/self/fd/" + std::to_string(fd) : temp;
  std::string path;
  for (int n = 0;; ++n) {
    path = n == 0 ? base + ".txt" : base + "_" + std::to_string(n) + ".txt";
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), temp.empty() ? AT_SYMLINK_FOLLOW : 0) == 0) break;
    const int error = errno;
    if (error != EEXIST || n >= 1000) {
      discard();
      throw std::runtime_error(ErrnoText(error));
    }
  }
  discard();
  return path;
}

// ---------------------------------------------------------------------------
// ESC/POS

namespace {

const char kInit[] = "\x1B\x40";
const char kCentre[] = "\x1B\x61\x01";
const char kLeft[] = "\x1B\x61\x00";
const char kBoldOn[] = "\x1B\x45\x01";
const char kBoldOff[] = "\x1B\x45\x00";
const char kQrModule[] = "\x1D\x28\x6B\x03\x00\x31\x43\x04";
const char kQrLevelL[] = "\x1D\x28\x6B\x03\x00\x31\x45\x30";
const char kQrPrint[] = "\x1D\x28\x6B\x03\x00\x31\x51\x30";
const char kCut[] = "\x1D\x56\x42\x00";

// The command's bytes (the arrays hold NUL bytes, so their length counts).
template <size_t N>
std::string Cmd(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

// The longest values whose length fields hold them.
constexpr size_t kMaxBarcode = 255;
constexpr size_t kMaxQr = 65535 - 3;

// Text for a printed line: control bytes would reach the printer as
// commands, so they go (UTF-8 bytes from 80 up stay).
std::string Printable(const std::string& text) {
  if (std::none_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
      }))
    return text;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) out += c;
  }
  return out;
}

class TEscPosWriter {
 public:
  TEscPosWriter(std::string& out, int width) : FOut(out), FWidth(width) {}
  void Line(const std::string& text, bool centred = false) {
    if (centred) FOut += Cmd(kCentre);
    CutLines(Printable(text), FWidth, [&](const std::string& piece) {
      FOut += piece;
      FOut += '\n';
    });
    if (centred) FOut += Cmd(kLeft);
  }
  void Raw(const std::string& bytes) { FOut += bytes; }

 private:
  std::string& FOut;
  int FWidth;
};

}  // namespace

std::string RenderQrRaster(const std::string& value) {
  QRcode* code = nullptr;
  if (!value.empty() && value.size() <= static_cast<size_t>(INT32_MAX))
    code = QRcode_encodeData(static_cast<int>(value.size()), reinterpret_cast<const unsigned char*>(value.data()), 0,
                             QR_ECLEVEL_M);
  const int width = code != nullptr ? code->width : 0;
  const int rows = width;
  const int bytesPerRow = (width + 7) / 8;
  std::string out = Cmd(kCentre);
  out += std::string("\x1D\x76\x30\x00", 4);
  out += static_cast<char>(bytesPerRow % 256);
  out += static_cast<char>(bytesPerRow / 256);
  out += static_cast<char>(rows % 256);
  out += static_cast<char>(rows / 256);
  for (int y = 0; y < rows; ++y) {
    for (int b = 0; b < bytesPerRow; ++b) {
      unsigned char byte = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const int x = b * 8 + bit;
        // Bit 0 of each module of the encoder's map is "dark".
        if (x < width && (code->data[y * width + x] & 1) != 0) byte |= static_cast<unsigned char>(0x80 >> bit);
      }
      out += static_cast<char>(byte);
    }
  }
  if (code != nullptr) QRcode_free(code);
  out += '\n';
  out += Cmd(kLeft);
  return out;
}

std::string RenderEscPos(const std::string& jobText, const TEscPosSettings& settings) {
  const int width = LineWidth(settings.Width);
  std::string out = Cmd(kInit);
  if (!settings.CodePage.empty()) {
    out += "\x1B\x74";
    out += static_cast<char>(IntOr(settings.CodePage, 0) & 0xFF);
  }
  TEscPosWriter w(out, width);
  try {
    TJob job;
    if (!job.Parse(jobText)) return out;
    const std::string hyphens(static_cast<size_t>(width), '-');

    if (job.Header != nullptr) {
      if (Has(job.Header, "rro_orgname")) w.Line(Str(job.Header, "rro_orgname"), true);
      if (Has(job.Header, "rro_pointaddr")) w.Line(Str(job.Header, "rro_pointaddr"), true);
      if (Has(job.Header, "title")) {
        w.Raw(Cmd(kBoldOn));
        w.Line(Str(job.Header, "title"), true);
        w.Raw(Cmd(kBoldOff));
      }
      if (Has(job.Header, "date") || Has(job.Header, "time"))
        w.Line(Str(job.Header, "date") + " " + Str(job.Header, "time"), true);
    }
    w.Line(hyphens);
    if (job.Content != nullptr) {
      for (size_t i = 0; i < job.Content->size(); ++i) {
        const json& item = TJob::Item(*job.Content, i);
        if (!job.Receipt) {
          w.Line(Pair(&item));
          continue;
        }
        w.Line(std::to_string(i + 1) + ". " + Str(&item, "name"));
        const std::string code = Printable(Str(&item, "code"));
        const std::string amount = Printable(AmountText(item));
        const long blanks = std::max<long>(1, static_cast<long>(width) - static_cast<long>(code.size()) -
                                                  static_cast<long>(amount.size()));
        w.Line(code + std::string(static_cast<size_t>(blanks), ' ') + amount);
      }
    }
    w.Line(hyphens);
    if (job.Footer != nullptr) {
      if (job.Receipt) {
        w.Raw(Cmd(kBoldOn));
        w.Line("TOTAL: " + Str(job.Footer, "total"));
        w.Raw(Cmd(kBoldOff));
        if (Has(job.Footer, "cash")) w.Line("CASH: " + Str(job.Footer, "cash"));
        if (Has(job.Footer, "card")) w.Line("CARD: " + Str(job.Footer, "card"));
      } else {
        w.Line(Pair(job.Footer));
      }
      if (auto barcode = job.Barcode()) {
        if (barcode->size() > kMaxBarcode) {
          Logger().LogFmt(llError, "ESC/POS printer %s: %s value too long (%zu bytes), not printed",
                          settings.DeviceName.c_str(), "barcode", barcode->size());
        } else {
          w.Raw(Cmd(kCentre));
          w.Raw(std::string("\x1D\x6B\x49", 3));
          w.Raw(std::string(1, static_cast<char>(barcode->size())));
          w.Raw(*barcode);
          w.Raw("\n");
          w.Raw(Cmd(kLeft));
        }
      }
      if (auto qr = job.Qr()) {
        if (settings.SoftRender) {
          w.Raw(RenderQrRaster(*qr));
        } else if (qr->size() > kMaxQr) {
          Logger().LogFmt(llError, "ESC/POS printer %s: %s value too long (%zu bytes), not printed",
                          settings.DeviceName.c_str(), "QR", qr->size());
        } else {
          const size_t k = qr->size() + 3;
          w.Raw(Cmd(kCentre));
          w.Raw(Cmd(kQrModule));
          w.Raw(Cmd(kQrLevelL));
          w.Raw(std::string("\x1D\x28\x6B", 3));
          w.Raw(std::string(1, static_cast<char>(k % 256)));
          w.Raw(std::string(1, static_cast<char>(k / 256)));
          w.Raw(std::string("\x31\x50\x30", 3));
          w.Raw(*qr);
          w.Raw(Cmd(kQrPrint));
          w.Raw("\n");
          w.Raw(Cmd(kLeft));
        }
      }
    }
    w.Raw(std::string("\x1B\x64", 2));
    w.Raw(std::string(1, static_cast<char>(settings.FeedLines & 0xFF)));
    w.Raw(Cmd(kCut));
  } catch (const std::exception& e) {
    Logger().LogFmt(llError, "ESC/POS format error for %s: %s", settings.DeviceName.c_str(), e.what());
  }
  return out;
}

TEscposPrinterThread::~TEscposPrinterThread() {
  Terminate();
  WaitFor();
}

TEscPosSettings TEscposPrinterThread::Settings() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSettings;
}

std::string TEscposPrinterThread::DevicePath() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FDevicePath;
}

void TEscposPrinterThread::InitDevice() {
  const std::string path = GetProperty("device");
  if (path.empty()) throw std::runtime_error("Required property \"device\" not found in config");
  TEscPosSettings s;
  s.DeviceName = DeviceName;
  s.Width = LineWidth(IntOr(GetProperty("width", "40"), kDefaultWidth));
  s.CodePage = GetProperty("codepage");
  s.SoftRender = GetProperty("softrender", "false") == "true";
  s.FeedLines = IntOr(GetProperty("feed_lines", "3"), 3);
  {
    std::lock_guard<std::mutex> lock(FLock);
    FDevicePath = path;
    FSettings = s;
  }
  Logger().LogFmt(llDebug, "Initializing ESC/POS printer %s on %s. Width: %d, CodePage: %s, SoftRender: %s",
                  DeviceName.c_str(), path.c_str(), s.Width, s.CodePage.c_str(), s.SoftRender ? "true" : "false");
}

void TEscposPrinterThread::PrintJob(const std::string& job) {
  const std::string bytes = RenderEscPos(job, Settings());
  const std::string path = DevicePath();
  // Non-blocking: a device or FIFO that takes nothing cannot hold the
  // printer's thread; a missing file is not created.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    Logger().LogFmt(llError, "ESC/POS printer %s failed to open device %s", DeviceName.c_str(), path.c_str());
    OutputFailed("Cannot print a receipt: cannot open " + path + ": " + ErrnoText(error));
    return;
  }
  std::string failure;
  struct stat st {};
  // A plain file holds this job alone, not the tail of a longer one.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) failure = ErrnoText(errno);

  const auto deadline = std::chrono::steady_clock::now() + WriteTimeout;
  size_t done = 0;
  while (failure.empty() && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failure = ErrnoText(errno);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "the device took no data for " + std::to_string(WriteTimeout.count()) + " s (" +
                std::to_string(done) + " of " + std::to_string(bytes.size()) + " bytes written)";
      break;
    }
    if (PrintingGivenUp()) {
      failure = "stopped while writing";
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
  }
  if (::close(fd) != 0 && failure.empty() && errno != EINTR) failure = ErrnoText(errno);
  if (!failure.empty()) {
    Logger().LogFmt(llError, "ESC/POS printer %s failed to write to %s: %s", DeviceName.c_str(), path.c_str(),
                    failure.c_str());
    OutputFailed("Cannot print a receipt: " + failure);
    return;
  }
  OutputSucceeded();
  Logger().LogFmt(llDebug, "ESC/POS printer %s sent %zu bytes to %s", DeviceName.c_str(), bytes.size(), path.c_str());
}

}  // namespace vesmer::hardware
