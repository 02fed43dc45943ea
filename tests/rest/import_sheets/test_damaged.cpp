// Damaged and hostile workbooks end in a TDocumentError that says what is
// wrong: never a crash, a hang or memory without bound.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "rest/import/filereader.h"
#include "rest/import/spreadreader.h"
#include "tests/rest/import_sheets/sheetfixtures.h"
#include "tests/rest/peakmemory.h"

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
      {"xlsx", "too_long_text.xlsx", "Row 1, column 1: a cell larger than 1 MiB"},
      {"xlsx", "shared_amplified.xlsx", "Row 1 holds more than 16 MiB of text"},
      {"xlsx", "format_amplified.xlsx", "Row 2, column 2: a cell larger than 1 MiB"},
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
      {"xls", "wide_row.xls", "Row 3 has more than 16384 fields"},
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

// Files small on disk that would take far more memory: ten million blank
// cells (160 MB of cell records), a shared string of almost 1 MiB shown in
// twenty cells of a row, and six million cell formats (a parsed styles part
// of some 400 MB). Each ends in its error within the memory an import may
// take beyond the file.
TEST(DamagedXlsx, FilesThatWouldOutgrowMemoryAreRefused) {
  for (const auto& [file, message] :
       {std::pair{"many_cells.xlsx", "The workbook is too large: its cells, texts and styles take more than 128 MiB "
                                     "of memory"},
        std::pair{"shared_amplified.xlsx", "Row 1 holds more than 16 MiB of text"},
        std::pair{"bloated_styles.xlsx", "its part xl/styles.xml takes more than 96 MiB of memory to read"}}) {
    SCOPED_TRACE(file);
    const std::string bytes = test::SheetFixture(file);
    std::string error;
    const long growth = test::PeakGrowthMiB([&] { error = ErrorOf({"xlsx", file, ""}); });
    EXPECT_NE(error.find(message), std::string::npos) << error;
    EXPECT_LT(growth, test::kImportMemoryMiB) << "peak memory growth in MiB";
  }
}

// Rows of 15 MiB, each in other columns: the row read into keeps no more
// than one row's worth, not the largest cell of every column.
TEST(XlsxReader, LargeCellsInShiftingColumnsDoNotPileUp) {
  auto opened = test::OpenSheet("xlsx", "shifting_wide_cells.xlsx");
  size_t rows = 0;
  const long growth = test::PeakGrowthMiB([&] {
    TCSVRow row;
    while (opened.Reader->ReadRow(row)) {
      ++rows;
      EXPECT_EQ(row[15 * (rows - 1)].size(), (1u << 20) - 100);
    }
  });
  EXPECT_EQ(rows, 100u);
  EXPECT_LT(growth, 64) << "peak memory growth in MiB";
}

// An archive of many parts would take some 300 bytes a part to open.
TEST(DamagedXlsx, AnArchiveOfTooManyPartsIsRefused) {
  ExpectErrors({{"xlsx", "many_parts.xlsx", "too large: its archive claims 70005 parts, more than 65535"}});
}

TEST(SpreadHeld, CountsUpToTheBound) {
  TSpreadHeld held;
  held.Add(kSpreadMaxHeld - sizeof(std::string) - 1);
  held.AddText("1");
  EXPECT_EQ(held.Bytes(), kSpreadMaxHeld) << "up to the bound is allowed";
  EXPECT_THROW(held.Add(1), TDocumentError);
  TSpreadWorkbook book;
  TSpreadWorksheet sheet("S", &book.Held);
  TSpreadCell cell;
  cell.Col = static_cast<uint16_t>(kSpreadMaxCols - 1);
  sheet.AddCell(cell);
  EXPECT_EQ(book.Held.Bytes(), sizeof(TSpreadCell));
  sheet.Texts.Add("abc");
  book.SharedStrings.Add("de");
  EXPECT_EQ(book.Held.Bytes(), sizeof(TSpreadCell) + 2 * sizeof(std::string_view) + 5);
  cell.Col = static_cast<uint16_t>(kSpreadMaxCols);
  cell.Row = 4;
  try {
    sheet.AddCell(cell);
    FAIL() << "no error";
  } catch (const TDocumentError& e) {
    EXPECT_STREQ(e.what(), "Row 5 has more than 16384 fields");
  }
}

}  // namespace
}  // namespace vesmer::rest
