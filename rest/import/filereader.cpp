/*
 * Keeps a row within the shared size bounds and picks the reader for a file type. A bound passed
 * ends in a TDocumentError naming the row.
 */
#include "rest/import/filereader.h"

#include <algorithm>

#include "rest/import/readers.h"

namespace vesmer::rest {

void TRowBounds::AddCell(size_t column, size_t bytes) {
  // AddField passes the count so far as the column, so 16,384 fields fit and the next one throws.
  if (column >= kImportMaxFields) TooManyFields();
  if (bytes > kImportMaxCellBytes) CellTooLarge(column);
  // Gaps count: a first cell at column 4 makes 5 fields, and a later one at column 2 leaves 5.
  FFields = std::max(FFields, column + 1);
  FBytes += bytes;
  // The sum cannot wrap: at most 16 MiB before, plus at most 1 MiB from this cell.
  if (FBytes > kImportMaxRowBytes) RowTooLarge();
}

void TRowBounds::TooManyFields() const {
  throw TDocumentError("Row " + std::to_string(FRow) + " has more than " + std::to_string(kImportMaxFields) +
                       " fields");
}

void TRowBounds::CellTooLarge(size_t column) const {
  throw TDocumentError("Row " + std::to_string(FRow) + ", column " + std::to_string(column + 1) +
                       ": a cell larger than " + std::to_string(kImportMaxCellBytes >> 20) + " MiB");
}

void TRowBounds::RowTooLarge() const {
  throw TDocumentError("Row " + std::to_string(FRow) + " holds more than " + std::to_string(kImportMaxRowBytes >> 20) +
                       " MiB of text");
}

bool TDocumentReader::IsMergedCell(int32_t) { return false; }

TCellAttributes TDocumentReader::GetCellAttributes(int32_t) { return {}; }

std::unique_ptr<TDocumentReader> CreateDocumentReader(const std::string& fileType, std::string_view bytes,
                                                      const std::string& sheet) {
  if (fileType == "xml") return CreateXmlDocumentReader(bytes);
  if (fileType == "xlsx") return CreateXlsxDocumentReader(bytes, sheet);
  if (fileType == "xls") return CreateXlsDocumentReader(bytes, sheet);
  if (fileType == "csv") return CreateCsvDocumentReader(bytes);
  // Callers must test for null, as Analyse does.
  return nullptr;
}

}  // namespace vesmer::rest
