/*
 * Runs iconv in a loop over the whole text, collecting the result in a buffer that grows as
 * needed. Each round ends in one of three ways: the input is used up, the buffer is full and the
 * call is repeated, or a sequence does not convert and is skipped or ends the work.
 */
#include "platform/encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vesmer::platform {

bool ConvertEncoding(std::string_view text, const char* to, const char* from, std::string& out, bool skipInvalid,
                     size_t* stoppedAt) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  const bool utf8Input = ::strcasecmp(from, "UTF-8") == 0 || ::strcasecmp(from, "UTF8") == 0;
  std::string result(text.size() + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  size_t written = 0;
  size_t stopped = std::string::npos;
  while (inLeft > 0) {
    // The pointer is worked out afresh each round because resize may move the buffer; `written` is
    // the offset that survives.
    char* dst = result.data() + written;
    size_t dstLeft = result.size() - written;
    const size_t rc = ::iconv(cd, &in, &inLeft, &dst, &dstLeft);
    written = result.size() - dstLeft;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      result.resize(result.size() * 2);
      continue;
    }
    if (errno == EILSEQ && skipInvalid) {
      size_t skip = 1;
      if (utf8Input) {
        // The lead byte and its continuation bytes: one character.
        const auto c = static_cast<unsigned char>(*in);
        // A lead byte 0xE2 allows 3 bytes, but the loop ends early at a byte that is no
        // continuation, so a broken sequence does not swallow the next character.
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        while (skip < length && skip < inLeft && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) ++skip;
      }
      in += skip;
      inLeft -= skip;
      continue;
    }
    // Not convertible, or a character cut off at the end.
    if (!skipInvalid) stopped = text.size() - inLeft;
    break;
  }
  ::iconv_close(cd);
  result.resize(written);
  out = std::move(result);
  if (stoppedAt != nullptr) *stoppedAt = stopped;
  return true;
}

}  // namespace vesmer::platform
