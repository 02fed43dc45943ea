/*
 * Turns the raw bytes of an HTTP/1.x request into its parts without touching a socket: the input
 * comes as views, and a refusal goes back as a status with its reason. FindHeadEnd tells when a
 * head is complete, ParseRequestHead splits it into a THttpHead, CheckRequestHead validates that
 * and may rewrite its target, and GetBodyFraming reads from its headers how the body is delimited.
 * A chunked body then goes through TChunkedDecoder::Feed piece by piece. MultipartBoundary and
 * ParseMultipart work on a form's content type and its whole body. Between calls only the decoder
 * keeps state of its own; FindHeadEnd's resume position is held by the caller.
 */
#include "framework/httpparse.h"

#include <algorithm>
#include <cctype>

#include "framework/httpserver.h"
#include "framework/inifile.h"

namespace vesmer::framework {

namespace {

// Takes an unsigned char because std::isalnum is undefined for the negative values a plain char
// can have.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// An empty string is no token, so a header line that starts with its colon is refused, and so is
// one with a blank before the colon ("Host : a").
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits off the next line (without its LF and a CR before it).
std::string_view NextLine(std::string_view& rest) {
  // Without an LF the whole remainder is the last line and `rest` becomes empty, so loops that run
  // until `rest` is empty end. A lone LF ends a line just as CR LF does.
  auto lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// The value 0 to 15 of a hex digit in either case, or -1, which callers test with "< 0".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

THttpFault Fault(int status, std::string reason) { return THttpFault{status, std::move(reason)}; }

// Items of a comma-separated header value, blanks trimmed, empty ones skipped.
std::vector<std::string_view> ListItems(std::string_view value) {
  // The items are views into `value` and hold only as long as its text does. "5, ,6" gives "5" and
  // "6"; "," gives nothing, so callers must expect an empty list.
  std::vector<std::string_view> items;
  while (true) {
    auto comma = value.find(',');
    std::string_view item = TrimOws(value.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace

// Returns the offset just past the blank line that ends the head, or npos when more data is
// needed. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the lines start at 0, 16 and 25, the last LF is
// at 26 and the result is 27. The caller passes the same `from` again with the grown buffer, so
// finished lines are not scanned twice.
size_t FindHeadEnd(std::string_view data, size_t& from) {
  size_t pos = from;
  while (true) {
    auto lf = data.find('\n', pos);
    if (lf == std::string_view::npos) {
      // Resume at the start of the unfinished line.
      from = pos;
      return std::string_view::npos;
    }
    std::string_view line = data.substr(pos, lf - pos);
    // A blank line at offset 0 does not count as the end: no request line has come before it.
    if ((line.empty() || line == "\r") && pos > 0) return lf + 1;
    pos = lf + 1;
  }
}

// Returns nothing on success. On a fault `out` may be partly filled, so it must not be used then.
std::optional<THttpFault> ParseRequestHead(std::string_view head, THttpHead& out) {
  std::string_view rest = head;
  std::string_view line = NextLine(rest);
  // Request line: method SP target SP version, nothing else.
  auto sp1 = line.find(' ');
  // When there is no first space, sp2 becomes npos too, so the one test below covers both missing
  // spaces. It also refuses a third space, hence "GET  / HTTP/1.1" with a doubled blank.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Fault(400, "Malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return Fault(400, "Malformed request line");
  // Control characters and DEL are refused; bytes from 0x80 up pass, as the loop variable is
  // unsigned.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return Fault(400, "Malformed request line");
  }
  if (version == "HTTP/1.1") {
    out.Minor = 1;
  } else if (version == "HTTP/1.0") {
    // A version of the right form but another number ("HTTP/2.0") answers 505; anything else, such
    // as "HTTP/2" or "http/1.1", is a malformed line and answers 400.
    out.Minor = 0;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(version[5])) &&
             version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7]))) {
    return Fault(505, "HTTP version not supported");
  } else {
    return Fault(400, "Malformed request line");
  }
  out.Method.assign(method);
  out.Target.assign(target);
  // Clears what an earlier request may have left in a reused `out`.
  out.Headers.clear();
  while (!rest.empty()) {
    line = NextLine(rest);
    if (line.empty()) break;
    // A line that starts with a blank would continue the previous header's value; such folding is
    // refused, not joined.
    if (line.front() == ' ' || line.front() == '\t') return Fault(400, "Malformed header line");
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
      return Fault(400, "Malformed header line");
    std::string_view value = TrimOws(line.substr(colon + 1));
    // Tabs may stand inside a value. NextLine drops only one CR, so a value ending in "\r\r\n"
    // still holds a CR here and is refused.
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return Fault(400, "Malformed header line");
    }
    // Repeated names stay separate entries in the order received; CheckRequestHead and
    // GetBodyFraming need to see the duplicates.
    out.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return std::nullopt;
}

namespace {

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// A sub-delimiter of a URI, all but the comma: a host is a single name.
bool IsSubDelimButComma(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ';': case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Accepts a name or bracketed literal with an optional port. `at` ends up just past the name: 1
// for "a:8080", 5 for "[::1]:80". Only the characters are checked, not whether a literal is a real
// address or a port is in range; "a:" with no digits passes, an empty value does not.
bool IsValidHost(std::string_view value) {
  size_t at = 0;
  if (!value.empty() && value.front() == '[') {
    // An IP literal: [v6 address] or [vX.future form].
    auto close = value.find(']');
    // close == 1 is the empty literal "[]".
    if (close == std::string_view::npos || close == 1) return false;
    for (unsigned char c : value.substr(1, close - 1)) {
      if (!IsUnreserved(c) && !IsSubDelimButComma(c) && c != ':') return false;
    }
    at = close + 1;
  } else {
    while (at < value.size() && value[at] != ':') {
      const auto c = static_cast<unsigned char>(value[at]);
      if (c == '%') {
        // A percent sign needs two hex digits after it: "%41" passes, while in "%4" at + 2 reaches
        // the size and the host is refused before reading past the end.
        if (at + 2 >= value.size() || HexValue(value[at + 1]) < 0 || HexValue(value[at + 2]) < 0) return false;
        at += 3;
        continue;
      }
      if (!IsUnreserved(c) && !IsSubDelimButComma(c)) return false;
      ++at;
    }
    if (at == 0) return false;  // no name at all
  }
  if (at == value.size()) return true;
  // After a closing bracket only a port may follow, so "[::1]x" is refused.
  if (value[at] != ':') return false;
  for (unsigned char c : value.substr(at + 1)) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

// Works on a head that ParseRequestHead has filled. Routing must use head.Target only after this
// call, since an absolute target is reduced here to its path and query.
std::optional<THttpFault> CheckRequestHead(THttpHead& head) {
  size_t hosts = 0;
  const std::string* host = nullptr;
  for (const auto& header : head.Headers) {
    if (SameText(header.first, "Host")) {
      ++hosts;
      host = &header.second;
    }
  }
  if (hosts > 1) return Fault(400, "More than one Host header");
  // HTTP/1.0 requests may come without a Host header; one that is sent is still checked.
  if (hosts == 0 && head.Minor >= 1) return Fault(400, "Missing Host header");
  if (host != nullptr && !IsValidHost(*host)) return Fault(400, "Invalid Host header");
  // The absolute form (what a client sends through a proxy) names the
  // authority in the target: the request is the one of its path and query.
  std::string_view target = head.Target;
  const auto scheme = target.find("://");
  if (!target.empty() && target.front() != '/' && scheme != std::string_view::npos &&
      (SameText(target.substr(0, scheme), "http") || SameText(target.substr(0, scheme), "https"))) {
    std::string_view rest = target.substr(scheme + 3);
    // npos is the largest value, so min gives whichever of the two comes first, or npos when
    // neither is there and the rest is all authority.
    const auto pathAt = std::min(rest.find('/'), rest.find('?'));
    const std::string_view authority = rest.substr(0, pathAt);
    // No user information: a name and a password have no place in a target.
    if (authority.find('@') != std::string_view::npos || !IsValidHost(authority))
      return Fault(400, "Malformed request line");
    std::string origin = pathAt == std::string_view::npos ? std::string() : std::string(rest.substr(pathAt));
    if (origin.empty() || origin.front() != '/') origin.insert(0, "/");
    head.Target = std::move(origin);
  }
  return std::nullopt;
}

// Decides between a chunked body, one of known length, and neither, when `out` stays at its
// defaults. maxBody bounds only the declared length here; for a chunked body the limit is applied
// in TChunkedDecoder::Feed.
std::optional<THttpFault> GetBodyFraming(const THttpHead& head, uint64_t maxBody, TBodyFraming& out) {
  out = TBodyFraming();
  bool hasLength = false;
  bool tooLarge = false;
  std::string length;  // the digits, leading zeros dropped
  bool hasCoding = false;
  for (const auto& [name, value] : head.Headers) {
    if (SameText(name, "Content-Length")) {
      auto items = ListItems(value);
      if (items.empty()) return Fault(400, "Invalid Content-Length");
      for (std::string_view item : items) {
        for (char c : item) {
          if (c < '0' || c > '9') return Fault(400, "Invalid Content-Length");
        }
        while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
        // Repeated lengths are accepted when they agree, in one header or several. Leading zeros
        // are gone by now, so "5, 05" is one length of 5, while "5, 6" conflicts.
        if (hasLength && item != length) return Fault(400, "Conflicting Content-Length");
        hasLength = true;
        length.assign(item);
      }
    } else if (SameText(name, "Transfer-Encoding")) {
      auto items = ListItems(value);
      // Only a single "chunked" is understood: a second header, an empty value or "gzip, chunked"
      // all answer 501.
      if (hasCoding || items.size() != 1 || !SameText(items.front(), "chunked"))
        return Fault(501, "Transfer-Encoding not supported");
      hasCoding = true;
    }
  }
  // With both present, two readers of the same bytes could disagree on where the body ends and the
  // next request begins, so neither is preferred.
  if (hasCoding && hasLength) return Fault(400, "Both Content-Length and Transfer-Encoding");
  if (hasCoding) {
    out.Chunked = true;
    return std::nullopt;
  }
  if (hasLength) {
    uint64_t n = 0;
    for (char c : length) {
      unsigned digit = static_cast<unsigned>(c - '0');
      // Tests before multiplying that n * 10 + digit still fits. For 18446744073709551616 the last
      // step has n = 1844674407370955161 and a bound of 1844674407370955160, so it counts as too
      // large instead of wrapping to 0.
      if (n > (UINT64_MAX - digit) / 10) {
        tooLarge = true;
        break;
      }
      n = n * 10 + digit;
    }
    if (tooLarge || n > maxBody) return Fault(413, "Request body too large");
    out.Length = n;
  }
  return std::nullopt;
}

// Decodes as much of `data` as it can and appends the content to `body`. The position in the
// format survives between calls, so input may be cut anywhere; the caller drops `consumed` bytes
// and passes what follows next time. "5\r\nhello\r\n0\r\n\r\n" runs sSize, sData, sDataEnd, sSize,
// sTrailer and sDone, leaving "hello".
TChunkedDecoder::TResult TChunkedDecoder::Feed(std::string_view data, size_t& consumed, std::string& body,
                                                uint64_t maxBody) {
  constexpr size_t kMaxLine = 4096;        // a size line with its extensions
  constexpr size_t kMaxTrailer = 16384;    // all trailer lines together
  size_t pos = 0;
  // Each return goes through here, so `consumed` is set for failures as well.
  auto result = [&](TResult r) {
    consumed = pos;
    return r;
  };
  // Collects one line into FLine; true when it is complete.
  auto readLine = [&](size_t limit, bool& overflow) {
    auto lf = data.find('\n', pos);
    size_t end = lf == std::string_view::npos ? data.size() : lf;
    // An unfinished line stays in FLine and the next call appends to it; a state that has used its
    // line must leave FLine empty for the following one.
    FLine.append(data.substr(pos, end - pos));
    pos = lf == std::string_view::npos ? data.size() : lf + 1;
    overflow = FLine.size() > limit;
    if (lf == std::string_view::npos) return false;
    if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
    return true;
  };
  // sDone needs no input: without the second condition a body ending exactly with the data would
  // be reported as unfinished.
  while (pos < data.size() || FState == sDone) {
    switch (FState) {
      case sSize: {
        bool overflow = false;
        bool complete = readLine(kMaxLine, overflow);
        // Checked before completeness, so a line that never ends fails once it passes the limit.
        if (overflow) return result(crMalformed);
        if (!complete) return result(crMore);
        std::string_view line = FLine;
        auto semi = line.find(';');
        std::string_view digits = TrimOws(line.substr(0, semi));
        // Fifteen hex digits are 60 bits, so the sum below cannot overflow 64 bits. Leading zeros
        // count towards the fifteen.
        if (digits.empty() || digits.size() > 15) return result(crMalformed);
        uint64_t size = 0;
        for (char c : digits) {
          int v = HexValue(c);
          if (v < 0) return result(crMalformed);
          size = size * 16 + static_cast<uint64_t>(v);
        }
        FLine.clear();
        if (size == 0) {
          FState = sTrailer;
        } else {
          // The first test keeps maxBody - size from wrapping. With maxBody 10 and 8 bytes already
          // in `body`, a chunk of 3 fails, as 8 > 7. The chunk is refused on its announced size,
          // before its data is taken.
          if (size > maxBody || body.size() > maxBody - size) return result(crTooLarge);
          FRemaining = size;
          FState = sData;
        }
        break;
      }
      case sData: {
        // A chunk may arrive over several calls; FRemaining carries what is still due.
        size_t take = static_cast<size_t>(std::min<uint64_t>(FRemaining, data.size() - pos));
        body.append(data.substr(pos, take));
        pos += take;
        FRemaining -= take;
        if (FRemaining == 0) FState = sDataEnd;
        break;
      }
      case sDataEnd: {
        bool overflow = false;
        bool complete = readLine(2, overflow);
        // Nothing but a line end may follow a chunk's data. On success FLine is already empty,
        // ready for the next size line.
        if (overflow || (complete && !FLine.empty())) return result(crMalformed);
        if (!complete) return result(crMore);
        FState = sSize;
        break;
      }
      case sTrailer: {
        bool overflow = false;
        size_t before = pos;
        bool complete = readLine(kMaxTrailer, overflow);
        // Counts line ends too and adds up over all trailer lines and calls, so many short lines
        // meet the same limit as one long line.
        FTrailerBytes += pos - before;
        if (overflow || FTrailerBytes > kMaxTrailer) return result(crMalformed);
        if (!complete) return result(crMore);
        if (FLine.empty()) {
          FState = sDone;
        } else {
          // Trailer fields are dropped; they never reach the request's headers.
          FLine.clear();
        }
        break;
      }
      case sDone:
        // pos stays where the body ended, so bytes of a following request are not counted as
        // consumed.
        return result(crDone);
    }
  }
  return result(crMore);
}

// Compares whole list items, so "upgrade" is found in "keep-alive, upgrade" but not in
// "upgrade-x".
bool HeaderHasToken(std::string_view value, std::string_view token) {
  for (std::string_view item : ListItems(value)) {
    if (SameText(item, token)) return true;
  }
  return false;
}

// Returns an empty string when there is no usable boundary, which ParseMultipart refuses. The
// first step skips the media type up to its semicolon.
std::string MultipartBoundary(std::string_view contentType) {
  std::string_view rest = contentType;
  while (true) {
    auto semi = rest.find(';');
    if (semi == std::string_view::npos) return {};
    rest.remove_prefix(semi + 1);
    // `rest` is left at the start of this parameter, so on `continue` the next search finds the
    // semicolon that ends it.
    std::string_view item = TrimOws(rest.substr(0, rest.find(';')));
    auto eq = item.find('=');
    if (eq == std::string_view::npos || !SameText(TrimOws(item.substr(0, eq)), "boundary")) continue;
    std::string_view value = TrimOws(item.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 200) return {};
    return std::string(value);
  }
}

namespace {

// A parameter of a Content-Disposition value (name="x"; filename="y").
std::optional<std::string> DispositionParam(std::string_view value, std::string_view name) {
  // Returns nullopt for a missing parameter but an empty string for filename="", a difference
  // ParseMultipart uses to tell files from fields.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    auto eq = value.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = TrimOws(value.substr(pos, eq - pos));
    pos = eq + 1;
    std::string text;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        text.push_back(value[pos++]);
      }
      if (pos >= value.size()) return std::nullopt;
      ++pos;
      // Resumes at the first semicolon after the closing quote; those inside the quotes were
      // already taken as text.
      pos = value.find(';', pos);
    } else {
      auto semi = value.find(';', pos);
      text.assign(TrimOws(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos)));
      pos = semi;
    }
    if (SameText(key, name)) return text;
  }
  return std::nullopt;
}

}  // namespace

// Text fields and files are copied out of `body`. Parts are appended as they are read, so after a
// false return both lists may hold the earlier parts and should be ignored.
bool ParseMultipart(std::string_view body, std::string_view boundary,
                    std::vector<std::pair<std::string, std::string>>& fields, std::vector<THttpFormFile>& files) {
  if (boundary.empty()) return false;
  const std::string delimiter = "--" + std::string(boundary);
  // The CR LF before a delimiter belongs to the delimiter, so it does not become part of the
  // preceding data.
  const std::string separator = "\r\n" + delimiter;
  // The first delimiter opens the body (a preamble before it is skipped).
  size_t pos = body.substr(0, delimiter.size()) == delimiter ? 0 : body.find(separator);
  if (pos == std::string_view::npos) return false;
  pos += pos == 0 ? delimiter.size() : separator.size();
  while (true) {
    // Whatever follows the closing delimiter is ignored.
    if (body.substr(pos, 2) == "--") return true;  // the closing delimiter
    // Blanks may follow a delimiter before its line end.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    // The part runs to the next delimiter, and its headers end inside it: a
    // header block never reaches into the next part.
    auto next = body.find(separator, pos);
    // Each part must be followed by a delimiter, so a body cut short is refused even if its last
    // part looks whole.
    if (next == std::string_view::npos) return false;
    std::string_view part = body.substr(pos, next - pos);
    std::string_view headers;
    std::string_view data;
    if (part.substr(0, 2) == "\r\n") {
      data = part.substr(2);  // no headers at all
    } else if (auto headEnd = part.find("\r\n\r\n"); headEnd != std::string_view::npos) {
      // Keeps the line end of the last header and leaves out the blank line: in "A: b\r\n\r\nxyz"
      // headEnd is 4, the headers are the first 6 characters and the data starts at 8.
      headers = part.substr(0, headEnd + 2);
      data = part.substr(headEnd + 4);
    } else if (part.size() >= 2 && part.substr(part.size() - 2) == "\r\n") {
      headers = part;  // the delimiter follows the headers at once: no body
    } else {
      return false;  // the header block does not end
    }
    std::string name;
    std::optional<std::string> fileName;
    std::string contentType;
    bool hasDisposition = false;
    while (!headers.empty()) {
      std::string_view line = NextLine(headers);
      auto colon = line.find(':');
      // A part's header line without a colon is skipped, unlike in the request head, where it is a
      // fault.
      if (colon == std::string_view::npos) continue;
      std::string_view key = TrimOws(line.substr(0, colon));
      std::string_view value = TrimOws(line.substr(colon + 1));
      if (SameText(key, "Content-Disposition")) {
        hasDisposition = true;
        name = DispositionParam(value, "name").value_or("");
        fileName = DispositionParam(value, "filename");
      } else if (SameText(key, "Content-Type")) {
        contentType.assign(value);
      }
    }
    // A part without headers also ends here, as it cannot carry a name.
    if (!hasDisposition) return false;
    // The presence of a filename decides, even an empty one: a form's file input with nothing
    // chosen is still reported as a file.
    if (fileName) {
      files.push_back({std::move(name), std::move(*fileName), std::move(contentType), std::string(data)});
    } else {
      fields.emplace_back(std::move(name), std::string(data));
    }
    // Moves just past the delimiter, where the loop looks for "--" or the next part's line end.
    pos = next + separator.size();
  }
}

// The result is a string literal that the caller must not free, and never null: a status not
// listed here gives "Unknown", so a newly used status needs its line.
const char* HttpReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace vesmer::framework
