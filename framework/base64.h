#pragma once
// Base64 (RFC 4648, with "=" padding).

#include <cstddef>
#include <string>
#include <string_view>

namespace vesmer::framework {

std::string Base64Encode(std::string_view data);
// Characters outside the alphabet (line breaks, blanks, anything else) are
// skipped; decoding ends at the first "=". Trailing bits that make no whole
// byte are dropped.
std::string Base64Decode(std::string_view text);
// How many bytes Base64Decode gives for the text, without decoding it.
size_t Base64DecodedSize(std::string_view text);
// How long the Base64 text of `bytes` bytes is, padding included.
constexpr size_t Base64EncodedSize(size_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace vesmer::framework
