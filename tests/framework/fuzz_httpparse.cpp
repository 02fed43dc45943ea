// Any bytes through the request parsers the way the server chains them: the
// head end (searched in one go and in pieces), the request head, the body
// framing, the chunked decoder (fed in pieces and in one go) and form data.
//
// The first byte picks the piece sizes and the body limit; the rest is the
// input. Input that parses as a head sends what follows it through the
// framing it announces; other input goes to the chunked decoder and to the
// multipart parser (boundary "XyZ") as it is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/httpparse.h"
#include "framework/httpserver.h"
#include "framework/inifile.h"

namespace {

using namespace vesmer::framework;

#define CHECK(cond)               \
  do {                            \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// Piece sizes from 1 to `most`, from a small generator seeded by the input.
struct TPieces {
  uint32_t State;
  size_t Most;
  size_t Next() {
    State = State * 1103515245u + 12345u;
    return 1 + (State >> 16) % Most;
  }
};

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

void CheckHeadEnd(std::string_view data, size_t end, TPieces pieces) {
  CHECK(end == std::string_view::npos || (end >= 2 && end <= data.size() && data[end - 1] == '\n'));
  // Arriving in pieces finds the same end.
  size_t scan = 0;
  size_t n = 0;
  size_t found = std::string_view::npos;
  while (true) {
    found = FindHeadEnd(data.substr(0, n), scan);
    CHECK(scan <= n);
    if (found != std::string_view::npos || n == data.size()) break;
    n = std::min(data.size(), n + pieces.Next());
  }
  CHECK(found == end);
}

void CheckHead(const THttpHead& head) {
  CHECK(!head.Method.empty());
  CHECK(!head.Target.empty());
  CHECK(head.Minor == 0 || head.Minor == 1);
  for (unsigned char c : head.Target) CHECK(c > 0x20 && c != 0x7F);
  for (const auto& [name, value] : head.Headers) {
    CHECK(!name.empty());
    CHECK(value.empty() || (!IsSpaceOrTab(value.front()) && !IsSpaceOrTab(value.back())));
    for (unsigned char c : value) CHECK(c >= 0x20 || c == '\t');
  }
}

struct TChunkRun {
  TChunkedDecoder::TResult Result = TChunkedDecoder::crMore;
  std::string Body;
  size_t Used = 0;  // bytes of the input taken
};

// Feeds `data` to a decoder in pieces the way the server does, with a buffer
// that keeps what was not consumed.
TChunkRun Dechunk(std::string_view data, uint64_t maxBody, TPieces* pieces) {
  TChunkedDecoder decoder;
  TChunkRun run;
  std::string buffer;
  size_t from = 0;
  while (true) {
    size_t take = pieces ? std::min(data.size() - from, pieces->Next()) : data.size() - from;
    buffer.append(data.substr(from, take));
    from += take;
    size_t consumed = SIZE_MAX;
    run.Result = decoder.Feed(buffer, consumed, run.Body, maxBody);
    CHECK(consumed <= buffer.size());
    CHECK(run.Body.size() <= maxBody);
    if (run.Result == TChunkedDecoder::crMore) CHECK(consumed == buffer.size());
    buffer.erase(0, consumed);
    if (run.Result != TChunkedDecoder::crMore || from == data.size()) break;
  }
  run.Used = from - buffer.size();
  return run;
}

TChunkRun CheckChunked(std::string_view data, uint64_t maxBody, TPieces pieces) {
  TChunkRun whole = Dechunk(data, maxBody, nullptr);
  TChunkRun split = Dechunk(data, maxBody, &pieces);
  // Where the input is cut does not change the outcome.
  CHECK(split.Result == whole.Result);
  CHECK(split.Body == whole.Body);
  if (whole.Result == TChunkedDecoder::crDone) CHECK(split.Used == whole.Used);
  if (whole.Result == TChunkedDecoder::crMore) CHECK(whole.Used == data.size());
  return whole;
}

void CheckMultipart(std::string_view body, const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<THttpFormFile> files;
  bool ok = ParseMultipart(body, boundary, fields, files);
  if (!ok) return;
  CHECK(!boundary.empty());
  // A value follows a line end, so it neither holds nor starts a delimiter.
  const std::string separator = "\r\n--" + boundary;
  auto holdsDelimiter = [&](const std::string& value) {
    return value.find(separator) != std::string::npos || value.compare(0, separator.size() - 2, separator, 2) == 0;
  };
  size_t total = 0;
  for (const auto& [name, value] : fields) {
    CHECK(!holdsDelimiter(value));
    CHECK(body.find(value) != std::string_view::npos);
    total += value.size();
  }
  for (const auto& f : files) {
    CHECK(!holdsDelimiter(f.Data));
    CHECK(body.find(f.Data) != std::string_view::npos);
    total += f.Data.size();
  }
  CHECK(total <= body.size());
}

void Run(std::string_view input, uint8_t control) {
  TPieces pieces{control, static_cast<size_t>(1 + (control & 0x1F))};
  const uint64_t maxBody = (control & 0x20) ? 64 : 4096;

  // Helpers: every byte and a status out of the input.
  for (unsigned char c : input.substr(0, 64)) {
    int v = HexValue(static_cast<char>(c));
    CHECK(v >= -1 && v < 16);
  }
  CHECK(HttpReasonPhrase(input.size() > 1 ? ((static_cast<uint8_t>(input[0]) << 8) | static_cast<uint8_t>(input[1]))
                                          : 0) != nullptr);

  // The server drops blank lines before a request line.
  std::string_view data = input;
  while (!data.empty() && (data.front() == '\r' || data.front() == '\n')) data.remove_prefix(1);

  size_t scan = 0;
  size_t end = FindHeadEnd(data, scan);
  CHECK(scan <= data.size());
  CheckHeadEnd(data, end, pieces);

  THttpHead head;
  std::string_view headText = end == std::string_view::npos ? data : data.substr(0, end);
  auto fault = ParseRequestHead(headText, head);
  if (fault) {
    CHECK(fault->Status == 400 || fault->Status == 505);
    CHECK(!fault->Reason.empty());
  } else {
    CheckHead(head);
    // The checks past the syntax: a refusal is 400; an accepted target is
    // in origin form when it was in absolute form, no longer than it was.
    THttpHead checked = head;
    auto refused = CheckRequestHead(checked);
    if (refused) {
      CHECK(refused->Status == 400);
      CHECK(!refused->Reason.empty());
    } else {
      CHECK(checked.Method == head.Method);
      CHECK(checked.Target.size() <= head.Target.size() + 1);
      if (checked.Target != head.Target) CHECK(!checked.Target.empty() && checked.Target.front() == '/');
    }
  }

  if (end == std::string_view::npos || fault) {
    // No usable head: the bytes as a chunked body and as form data.
    CheckChunked(input, maxBody, pieces);
    CheckMultipart(input, "XyZ");
    (void)MultipartBoundary(input.substr(0, input.find('\n')));
    return;
  }

  TBodyFraming framing;
  fault = GetBodyFraming(head, maxBody, framing);
  if (fault) {
    CHECK(fault->Status == 400 || fault->Status == 413 || fault->Status == 501);
    CHECK(!fault->Reason.empty());
    return;
  }
  std::string_view rest = data.substr(end);
  std::string body;
  if (framing.Chunked) {
    CHECK(framing.Length == 0);
    TChunkRun run = CheckChunked(rest, maxBody, pieces);
    if (run.Result != TChunkedDecoder::crDone) return;
    body = std::move(run.Body);
  } else {
    CHECK(framing.Length <= maxBody);
    if (rest.size() < framing.Length) return;
    body.assign(rest.substr(0, framing.Length));
  }
  std::string contentType;
  for (const auto& [name, value] : head.Headers) {
    if (contentType.empty() && SameText(name, "Content-Type")) contentType = value;
  }
  std::string boundary = MultipartBoundary(contentType);
  CHECK(boundary.size() <= 200);
  CheckMultipart(body, boundary.empty() ? std::string("XyZ") : boundary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try {
    Run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0]);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
