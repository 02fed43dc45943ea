#pragma once
// Workbook fixtures of the sheet reader tests: make_fixtures.py writes them
// (with python3-openpyxl and python3-xlwt) into a temporary folder once per
// test process; the large ones are written when a test first asks for them.

#include <memory>
#include <string>
#include <vector>

#include "rest/import/filereader.h"

namespace vesmer::test {

// The bytes of a fixture file, written first when needed.
std::string SheetFixture(const std::string& name);

// A reader over bytes that the reader keeps alive (a reader needs its bytes
// for its lifetime).
struct TOpenedSheet {
  std::shared_ptr<std::string> Bytes;
  std::unique_ptr<rest::TDocumentReader> Reader;
};
TOpenedSheet OpenSheet(const std::string& type, const std::string& file, const std::string& sheet = "");

// Every row the reader gives.
std::vector<rest::TCSVRow> ReadAllRows(rest::TDocumentReader& reader);

}  // namespace vesmer::test
