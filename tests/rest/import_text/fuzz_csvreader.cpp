// Any bytes read as CSV give rows, never an error; every row has a field.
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
  while (reader->ReadRow(row)) {
    if (row.empty()) __builtin_trap();
    (void)reader->IsMergedCell(0);
    (void)reader->GetCellAttributes(0);
    // Every line of at least one byte at most: a row per line end and one more.
    if (++rows > size) __builtin_trap();
  }
  if (!row.empty()) __builtin_trap();
  return 0;
}
