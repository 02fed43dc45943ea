// Fuzz target: any bytes read as an xls workbook either give rows or end in
// TDocumentError; each row's merge and style questions are asked too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rest/import/filereader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const char* sheet : {"", "1"}) {
    try {
      auto reader = vesmer::rest::CreateDocumentReader("xls", bytes, sheet);
      vesmer::rest::TCSVRow row;
      while (reader->ReadRow(row)) {
        // The first columns, the last one and one beyond: a row may be
        // thousands of columns wide.
        const auto width = static_cast<int32_t>(row.size());
        for (int32_t c : {-1, 0, 1, 2, 3, width / 2, width - 1, width}) {
          reader->IsMergedCell(c);
          reader->GetCellAttributes(c);
        }
      }
    } catch (const vesmer::rest::TDocumentError&) {
    }
  }
  return 0;
}
