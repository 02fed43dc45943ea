#pragma once
// Row readers over an uploaded import file: CSV text, an XML document, or an
// xlsx or xls workbook. Every reader returns rows of UTF-8 cell texts; the
// workbook reader also answers whether a cell of the last row is merged across
// columns and how it is styled.

#include <cstddef>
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

// Bounds of one row, the same for every reader and whatever the file holds:
// no more fields than a worksheet has columns, no cell above 1 MiB and no row
// above 16 MiB of text. A reader checks them while it builds a row, so a
// hostile row costs no more than these, and ends with TDocumentError naming
// the row (and the column) at the first bound passed.
inline constexpr size_t kImportMaxFields = 16'384;
inline constexpr size_t kImportMaxCellBytes = 1u << 20;
inline constexpr size_t kImportMaxRowBytes = 16u << 20;

// Counts the fields of one row and their bytes while a reader builds it.
// Rows and columns count from 1 in the messages, as a user finds them.
class TRowBounds {
 public:
  explicit TRowBounds(uint64_t row) : FRow(row) {}
  // Counts the field after the last one counted.
  void AddField(size_t bytes) { AddCell(FFields, bytes); }
  // Counts the field at a column (from 0); the columns before it count as
  // fields too.
  void AddCell(size_t column, size_t bytes);
  [[noreturn]] void TooManyFields() const;
  [[noreturn]] void CellTooLarge(size_t column) const;
  [[noreturn]] void RowTooLarge() const;

 private:
  uint64_t FRow;
  size_t FFields = 0;
  size_t FBytes = 0;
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
// file they cannot read; the CSV reader fails only on a row beyond the row
// bounds, when ReadRow reaches it.
std::unique_ptr<TDocumentReader> CreateDocumentReader(const std::string& fileType, std::string_view bytes,
                                                      const std::string& sheet);

}  // namespace vesmer::rest
