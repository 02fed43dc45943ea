#pragma once
// Compressed answers as a fiscal server sends them: raw deflate data and a
// gzip member around it.

#include <zlib.h>

#include <cstdint>
#include <string>

namespace vesmer::test {

inline std::string RawDeflate(const std::string& data) {
  z_stream s{};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A gzip member: flags 0 gives the plain 10-byte header; FNAME, FEXTRA,
// FCOMMENT and FHCRC add their fields.
inline std::string Gzip(const std::string& data, unsigned flags = 0) {
  std::string out("\x1f\x8b\x08", 3);
  out += static_cast<char>(flags);
  out += std::string("\0\0\0\0\0\x03", 6);
  if (flags & 0x04) out += std::string("\x04\x00" "ab\0c", 6);
  if (flags & 0x08) out += std::string("answer.txt\0", 11);
  if (flags & 0x10) out += std::string("a comment\0", 10);
  if (flags & 0x02) out += std::string("\x12\x34", 2);
  out += RawDeflate(data);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  uint32_t size = static_cast<uint32_t>(data.size());
  for (uint32_t v : {crc, size})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace vesmer::test
