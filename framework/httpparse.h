#pragma once
// The byte-level pieces of the HTTP server, kept apart so they can be tested
// and fuzzed on their own: the request head, the body framing, chunked
// bodies and form data. Each refuses malformed input with the status code
// and the reason the client gets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesmer::framework {

struct THttpFormFile;

// A refusal: the status code and the reason for the {"error": ...} body.
struct THttpFault {
  int Status = 400;
  std::string Reason;
};

struct THttpHead {
  std::string Method;
  std::string Target;
  int Minor = 1;  // HTTP/1.<Minor>
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Where the head ends in `data`: the offset just past the blank line that
// closes it (CRLF CRLF, or bare LF line ends), or npos while it is incomplete.
// `from` is where the previous search stopped, so slow clients cost no
// rescans; it is updated.
size_t FindHeadEnd(std::string_view data, size_t& from);

// Parses a complete head (request line and header lines, with or without the
// closing blank line). Strict: one blank between the parts of the request
// line, a token method, a target without blanks or control characters,
// HTTP/1.0 or HTTP/1.1, "name: value" header lines with a token name, no
// line folding.
std::optional<THttpFault> ParseRequestHead(std::string_view head, THttpHead& out);

// What a well-formed head must also be: no more than one Host header,
// exactly one in HTTP/1.1, and a valid one (a host name or address and an
// optional port: not empty, not a list); else 400. A target in absolute form
// ("http://host/path?query") becomes the origin form of its path and query
// ("/path?query"); one with user information or a bad authority is 400.
// Methods are left as they are: routes match them without letter case.
std::optional<THttpFault> CheckRequestHead(THttpHead& head);

// Whether a Host value (or the authority of a target) is one host, a name or
// an IP literal in brackets, with an optional port.
bool IsValidHost(std::string_view value);

struct TBodyFraming {
  bool Chunked = false;
  uint64_t Length = 0;  // when not chunked
};

// How the body is framed: Content-Length (digits only; repeated values must
// agree) or Transfer-Encoding chunked. Anything else is refused: 400 for a
// malformed or conflicting length, 501 for another transfer coding, 413 for
// an announced length above `maxBody`.
std::optional<THttpFault> GetBodyFraming(const THttpHead& head, uint64_t maxBody, TBodyFraming& out);

// Decodes a chunked body as it arrives. Chunk extensions and trailers are
// read and dropped; both are bounded.
class TChunkedDecoder {
 public:
  enum TResult { crMore, crDone, crMalformed, crTooLarge };
  // Consumes what it can of `data` (the count goes to `consumed`) and appends
  // the chunk data to `body`, never beyond `maxBody` bytes in all.
  TResult Feed(std::string_view data, size_t& consumed, std::string& body, uint64_t maxBody);
  void Reset() { *this = TChunkedDecoder(); }

 private:
  enum TState { sSize, sData, sDataEnd, sTrailer, sDone };
  TState FState = sSize;
  std::string FLine;        // the line being read (size line, trailer line)
  uint64_t FRemaining = 0;  // bytes left of the current chunk
  size_t FTrailerBytes = 0;
};

// True when a comma-separated header value (Connection, Expect) holds the
// token, letter case ignored.
bool HeaderHasToken(std::string_view value, std::string_view token);

// The boundary parameter of a multipart Content-Type, or empty.
std::string MultipartBoundary(std::string_view contentType);

// Splits a complete multipart/form-data body into fields and files, in the
// order of the parts. A part with a filename parameter is a file. False when
// the body is not well-formed multipart with that boundary.
bool ParseMultipart(std::string_view body, std::string_view boundary,
                    std::vector<std::pair<std::string, std::string>>& fields, std::vector<THttpFormFile>& files);

// The value of a hexadecimal digit, or -1.
int HexValue(char c);

// The standard reason phrase of a status code ("Unknown" for others).
const char* HttpReasonPhrase(int status);

}  // namespace vesmer::framework
