#pragma once
// Text from one character encoding to another, through iconv.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesmer::platform {

// Converts `text` from the encoding `from` to `to` (iconv names: "UTF-8",
// "WINDOWS-1251", "CP1251", ...). False, with `out` untouched, when iconv
// does not know the pair. Otherwise true and `out` holds the converted text:
// with `skipInvalid` a sequence that does not convert (a character the target
// lacks, or bytes that are not text of `from`; for UTF-8 input the whole
// sequence) is left out and the rest converted; without it the conversion
// stops there and `*stoppedAt` gets its byte offset. `*stoppedAt` is npos when
// everything converted.
bool ConvertEncoding(std::string_view text, const char* to, const char* from, std::string& out, bool skipInvalid,
                     size_t* stoppedAt = nullptr);

}  // namespace vesmer::platform
