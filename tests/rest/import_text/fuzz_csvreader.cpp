// Any bytes read as CSV give rows of at least one field, at most as many as a
// row may have, or end with TDocumentError at a row beyond the bounds; any
// other exception escapes and is reported as a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rest/import/filereader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesmer::rest;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reader = CreateDocumentReader("csv", bytes, "");
  if (!reader) __builtin_trap();
  TCSVRow row;
  size_t rows = 0;
  try {
    while (reader->ReadRow(row)) {
      if (row.empty() || row.size() > kImportMaxFields) __builtin_trap();
      (void)reader->IsMergedCell(0);
      (void)reader->GetCellAttributes(0);
      // Every line of at least one byte at most: a row per line end and one more.
      if (++rows > size) __builtin_trap();
    }
  } catch (const TDocumentError&) {
    return 0;
  }
  if (!row.empty()) __builtin_trap();
  return 0;
}
