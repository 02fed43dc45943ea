// Any bytes read as XML either give rows of the header's width or fail with
// TDocumentError; any other exception escapes and is reported as a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rest/import/filereader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesmer::rest;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    auto reader = CreateDocumentReader("xml", bytes, "");
    if (!reader) __builtin_trap();
    TCSVRow header, row;
    if (!reader->ReadRow(header)) return 0;
    while (reader->ReadRow(row)) {
      if (row.size() != header.size()) __builtin_trap();
    }
  } catch (const TDocumentError&) {
  }
  return 0;
}
