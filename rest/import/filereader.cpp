#include "rest/import/filereader.h"

#include "rest/import/readers.h"

namespace vesmer::rest {

bool TDocumentReader::IsMergedCell(int32_t) { return false; }

TCellAttributes TDocumentReader::GetCellAttributes(int32_t) { return {}; }

std::unique_ptr<TDocumentReader> CreateDocumentReader(const std::string& fileType, std::string_view bytes,
                                                      const std::string& sheet) {
  if (fileType == "xml") return CreateXmlDocumentReader(bytes);
  if (fileType == "xlsx") return CreateXlsxDocumentReader(bytes, sheet);
  if (fileType == "xls") return CreateXlsDocumentReader(bytes, sheet);
  if (fileType == "csv") return CreateCsvDocumentReader(bytes);
  return nullptr;
}

}  // namespace vesmer::rest
