// Damaged and hostile workbooks end in a TDocumentError that says what is
// wrong: never a crash, a hang or memory without bound.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "rest/import/filereader.h"
#include "tests/rest/import_sheets/sheetfixtures.h"

namespace vesmer::rest {
namespace {

struct DamagedCase {
  const char* Type;
  const char* File;
  const char* Message;  // a part of the error text
  const char* Sheet = "";
};

std::string ErrorOf(const DamagedCase& c) {
  const std::string bytes = test::SheetFixture(c.File);
  try {
    auto reader = CreateDocumentReader(c.Type, bytes, c.Sheet);
    TCSVRow row;
    while (reader->ReadRow(row)) {
    }
  } catch (const TDocumentError& e) {
    return e.what();
  }
  return "(no error)";
}

void ExpectErrors(const std::vector<DamagedCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Type) + " " + c.File);
    const std::string error = ErrorOf(c);
    EXPECT_NE(error.find(c.Message), std::string::npos) << error;
  }
}

TEST(DamagedXlsx, EndWithAClearError) {
  ExpectErrors({
      {"xlsx", "not_zip.xlsx", "not an xlsx workbook (not a zip archive)"},
      {"xlsx", "empty.xlsx", "not an xlsx workbook: it is empty"},
      {"xlsx", "truncated.xlsx", "truncated"},
      {"xlsx", "no_workbook.xlsx", "holds no workbook part"},
      {"xlsx", "bad_workbook_xml.xlsx", "damaged: xl/workbook.xml"},
      {"xlsx", "bad_sheet_xml.xlsx", "unterminated tag"},
      {"xlsx", "missing_sheet.xlsx", "xl/worksheets/sheet2.xml is missing", "1"},
      {"xlsx", "crc.xlsx", "checksum error"},
      {"xlsx", "beyond_sheet.xlsx", "lies beyond the largest sheet"},
      {"xlsx", "too_long_text.xlsx", "a text is longer than a cell can hold"},
      {"xlsx", "huge_area.xlsx", "is too large: 1048576 rows x 16384 columns"},
      {"xlsx", "zip_encrypted.xlsx", "encrypted"},
      {"xlsx", "encrypted.xlsx", "encrypted"},
      {"xlsx", "ole.xlsx", "OLE compound file"},
  });
}

TEST(DamagedXls, EndWithAClearError) {
  ExpectErrors({
      {"xls", "not_ole.xls", "not an xls workbook"},
      {"xls", "empty.xls", "not an xls workbook: it is empty"},
      {"xls", "basic.xlsx", "zip archive"},
      {"xls", "truncated.xls", "runs past the end of the file"},
      {"xls", "truncated_header.xls", "header is truncated"},
      {"xls", "fat_loop.xls", "sector chain of the stream \"Workbook\" loops"},
      {"xls", "fat_out_of_range.xls", "points outside the file"},
      {"xls", "fat_broken.xls", "is broken"},
      {"xls", "dir_loop.xls", "sector chain of the directory loops"},
      {"xls", "minifat_loop.xls", "loops"},
      {"xls", "stream_too_large.xls", "runs past the end of the file"},
      {"xls", "filepass.xls", "encrypted"},
      {"xls", "encrypted_package.xls", "encrypted"},
      {"xls", "biff5_bof.xls", "older than Excel 97"},
      {"xls", "biff5_book.xls", "older than Excel 97"},
      {"xls", "no_workbook.xls", "no Workbook stream"},
      {"xls", "truncated_record.xls", "the last record is truncated"},
      {"xls", "short_record.xls", "record 0x0203 is truncated"},
      {"xls", "sst_truncated.xls", "a string runs past its record"},
      {"xls", "bad_sheet_offset.xls", "a sheet starts beyond the end"},
      {"xls", "huge_area.xls", "is too large: 65536 rows x 65536 columns"},
  });
}

TEST(DamagedXls, LoopingDifatChain) {
  ExpectErrors({{"xls", "difat_loop.xls", "DIFAT chain loops"}});
}

// Zip bombs: one part of 300 MiB, the same with small declared sizes, and two
// parts of 140 MiB. Reading stops at the unpacked limit, soon, and without
// holding what was unpacked.
TEST(DamagedXlsx, ZipBombsStopAtTheUnpackLimit) {
  for (const char* file : {"bomb.xlsx", "lying_bomb.xlsx", "two_part_bomb.xlsx"}) {
    SCOPED_TRACE(file);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = ErrorOf({"xlsx", file, ""});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(error.find("too large: it unpacks to more than 256 MiB"), std::string::npos) << error;
    EXPECT_LT(seconds, 30);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss / 1024, 512) << "peak memory in MiB";
}

}  // namespace
}  // namespace vesmer::rest
