#pragma once
// Row readers over an uploaded import file: CSV text, an XML document, or an
// xlsx or xls workbook. Every reader returns rows of UTF-8 cell texts; the
// workbook reader also answers whether a cell of the last row is merged across
// columns and how it is styled.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesmer::rest {

// One row: cell texts (UTF-8), indexed from 0.
using TCSVRow = std::vector<std::string>;

struct TCellAttributes {
  std::string BgColor;    // "FFFF00": solid fills only; empty otherwise
  std::string FontColor;  // same form; empty without a font of the cell's own
  double FontSize = 0;    // points; 0 without a font of the cell's own
  std::string FontName;
  bool Bold = false;
  bool Italic = false;
};

// A file that cannot be read as the chosen kind (not well-formed, damaged,
// encrypted, or beyond the size limits). The message says what is wrong.
class TDocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TDocumentReader {
 public:
  virtual ~TDocumentReader() = default;
  // The next row; false (and an empty row) when there is none.
  virtual bool ReadRow(TCSVRow& row) = 0;
  // Both questions concern the row returned by the last successful ReadRow.
  virtual bool IsMergedCell(int32_t column);
  virtual TCellAttributes GetCellAttributes(int32_t column);
};

// The reader for a file type ("xml", "xlsx", "xls", "csv", compared exactly),
// or nothing for any other type. The bytes must outlive the reader. The XML
// and workbook readers parse everything here and throw TDocumentError on a
// file they cannot read; the CSV reader never fails.
std::unique_ptr<TDocumentReader> CreateDocumentReader(const std::string& fileType, std::string_view bytes,
                                                      const std::string& sheet);

}  // namespace vesmer::rest
