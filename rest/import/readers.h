/*
 * Declares the factory functions that turn the bytes of a document into a reader behind the common
 * TDocumentReader interface; the two that take a sheet get it as text.
 */
#pragma once
// Constructors of the concrete readers, used by CreateDocumentReader.

#include <memory>
#include <string>
#include <string_view>

#include "rest/import/filereader.h"

namespace vesmer::rest {

std::unique_ptr<TDocumentReader> CreateCsvDocumentReader(std::string_view bytes);
std::unique_ptr<TDocumentReader> CreateXmlDocumentReader(std::string_view bytes);
std::unique_ptr<TDocumentReader> CreateXlsxDocumentReader(std::string_view bytes, const std::string& sheet);
std::unique_ptr<TDocumentReader> CreateXlsDocumentReader(std::string_view bytes, const std::string& sheet);

}  // namespace vesmer::rest
