// Rows, merged cells, cell attributes and sheet choice of workbooks written
// by openpyxl / xlwt (basic.*) and of files put together part by part or
// record by record (crafted.*), which hold what those writers cannot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rest/import/spreadreader.h"
#include "tests/rest/import_sheets/sheetfixtures.h"

namespace vesmer::rest {
namespace {

using Rows = std::vector<TCSVRow>;
using test::OpenSheet;
using test::ReadAllRows;

const char* const kFormats[] = {"xlsx", "xls"};

std::string Basic(const std::string& type) { return "basic." + type; }

TSpreadDocumentReader& Spread(TDocumentReader& reader) {
  auto* spread = dynamic_cast<TSpreadDocumentReader*>(&reader);
  if (spread == nullptr) throw std::runtime_error("not a workbook reader");
  return *spread;
}

// The same sheet written by openpyxl and by xlwt: a bold yellow heading merged
// across five columns, numbers in "#,##0.00", dates in several formats, an
// empty middle row, a cell merged down and one merged across.
TEST(SpreadReader, BasicWorkbookRowsReadAsShown) {
  for (const std::string type : kFormats) {
    SCOPED_TRACE(type);
    auto opened = OpenSheet(type, Basic(type));
    const Rows expected = {
        {"Молочні продукти", "", "", "", ""},
        {"Молоко 2.5%", "1234.50", "15.03.2024", "12", "0.1"},
        {"", "", "", "", ""},
        {"Кефір", "1000.00", "3/15/24", "12.5", "2024-01-02"},
        {"pattern", "09:30", "26%", "TRUE", "4820000123456"},
        {"italic red", "down", "-1234.57", "1234567.89", type == "xlsx" ? "theme" : "green"},
        {"", "", "across", "", ""},
        {"last", "", "", "", "12:00 PM"},
    };
    EXPECT_EQ(ReadAllRows(*opened.Reader), expected);
    TCSVRow row{"stale"};
    EXPECT_FALSE(opened.Reader->ReadRow(row));
    EXPECT_TRUE(row.empty());
    EXPECT_EQ(Spread(*opened.Reader).LastRow, 7);
    EXPECT_EQ(Spread(*opened.Reader).LastCol, 4);
  }
}

// Merged only across columns counts, for every cell of the range on the row
// just read; a range merged down one column does not.
TEST(SpreadReader, MergedCellsAcrossColumnsOnly) {
  struct Case {
    int32_t Row;
    int32_t Col;
    bool Merged;
  };
  const Case cases[] = {
      {0, 0, true},  {0, 2, true},  {0, 4, true},  {0, 5, false}, {0, -1, false}, {1, 0, false},
      {5, 1, false}, {6, 1, false}, {6, 2, true},  {6, 3, true},  {6, 4, false},  {7, 1, false},
  };
  for (const std::string type : kFormats) {
    SCOPED_TRACE(type);
    auto opened = OpenSheet(type, Basic(type));
    TDocumentReader& reader = *opened.Reader;
    EXPECT_FALSE(reader.IsMergedCell(0)) << "before the first row";
    TCSVRow row;
    for (int32_t r = 0; reader.ReadRow(row); ++r) {
      for (const auto& c : cases) {
        if (c.Row != r) continue;
        SCOPED_TRACE("row " + std::to_string(c.Row) + " column " + std::to_string(c.Col));
        EXPECT_EQ(reader.IsMergedCell(c.Col), c.Merged);
      }
    }
  }
}

struct AttrCase {
  int32_t Row;
  int32_t Col;
  TCellAttributes Expected;
};

void ExpectAttributes(TDocumentReader& reader, const std::vector<AttrCase>& cases) {
  const TCellAttributes before = reader.GetCellAttributes(0);
  EXPECT_EQ(before.BgColor, "");
  EXPECT_EQ(before.FontSize, 0);
  TCSVRow row;
  for (int32_t r = 0; reader.ReadRow(row); ++r) {
    for (const auto& c : cases) {
      if (c.Row != r) continue;
      SCOPED_TRACE("row " + std::to_string(c.Row) + " column " + std::to_string(c.Col));
      const TCellAttributes got = reader.GetCellAttributes(c.Col);
      EXPECT_EQ(got.BgColor, c.Expected.BgColor);
      EXPECT_EQ(got.FontColor, c.Expected.FontColor);
      EXPECT_DOUBLE_EQ(got.FontSize, c.Expected.FontSize);
      EXPECT_EQ(got.FontName, c.Expected.FontName);
      EXPECT_EQ(got.Bold, c.Expected.Bold);
      EXPECT_EQ(got.Italic, c.Expected.Italic);
    }
  }
}

TEST(SpreadReader, BasicWorkbookCellAttributes) {
  for (const std::string type : kFormats) {
    SCOPED_TRACE(type);
    const std::string heading = type == "xlsx" ? "Calibri" : "Arial";
    const std::vector<AttrCase> cases = {
        {0, 0, {"FFFF00", "000000", 11, heading, true, false}},  // solid yellow, bold 11 points
        {1, 0, {}},                                               // the default font: no font fields
        {1, 1, {}},
        {2, 0, {}},                                               // no cell in the empty row
        {4, 0, {}},                                               // a patterned fill is no background
        {5, 0, {"", "FF0000", 9, "Times New Roman", false, true}},
        {5, 4, {type == "xlsx" ? "95B3D7" : "00FF00", "", 0, "", false, false}},  // theme accent 1 lighter 40%
        {7, 9, {}},                                               // beyond the last column
    };
    auto opened = OpenSheet(type, Basic(type));
    ExpectAttributes(*opened.Reader, cases);
  }
}

TEST(SpreadReader, SheetsByIndexNameAndFallback) {
  struct Case {
    const char* Sheet;
    const char* Name;
    const char* FirstCell;
  };
  const Case cases[] = {
      {"", "Прайс", "Молочні продукти"}, {"0", "Прайс", "Молочні продукти"}, {"1", "Second", "second"},
      {"2", "Третій", "third"},           {"3", "Прайс", "Молочні продукти"}, {"-1", "Прайс", "Молочні продукти"},
      {"second", "Second", "second"},     {"SECOND", "Second", "second"},     {"третій", "Третій", "third"},
      {"ТРЕТІЙ", "Третій", "third"},      {"nosuch", "Прайс", "Молочні продукти"},
  };
  for (const std::string type : kFormats) {
    for (const auto& c : cases) {
      SCOPED_TRACE(type + " sheet \"" + c.Sheet + "\"");
      auto opened = OpenSheet(type, Basic(type), c.Sheet);
      EXPECT_EQ(Spread(*opened.Reader).Worksheet->Name, c.Name);
      TCSVRow row;
      ASSERT_TRUE(opened.Reader->ReadRow(row));
      EXPECT_EQ(row.at(0), c.FirstCell);
    }
    auto second = OpenSheet(type, Basic(type), "1");
    EXPECT_EQ(ReadAllRows(*second.Reader), (Rows{{"second", "42"}}));
  }
}

// Shared strings with rich text, phonetic runs, escapes, references and
// CDATA; inline strings; formula results; booleans and errors; the 1904 date
// system; custom and built-in formats; cells without references; rows out of
// order; a value hidden under a merged range; prefixed element names.
TEST(XlsxReader, CraftedPartsReadAsShown) {
  auto opened = OpenSheet("xlsx", "crafted.xlsx");
  const Rows expected = {
      {"plain", "Bold Normal", "a\tb_x0041_", "<tag> & \xD0\xA2\xD1\x96", "", "cdata <kept>"},
      {"inline", "formula text", "TRUE", "#DIV/0!", "2", ""},
      {"3.14", "01.01.1904", "(1234.50)", "1.235E+04", "Qty: 7", "2024-03-15 12:00"},
      {"36:00:00", "2 3/4", "zero", "-2.00", "2024-03-15", "2024-03-15"},
      {"", "", "", "", "", ""},
      {"styled", "", "1234567", "12.35%", "5", "6"},
      {"7", "", "", "", "", ""},
      {"", "", "", "", "", ""},
  };
  EXPECT_EQ(ReadAllRows(*opened.Reader), expected);
}

TEST(XlsxReader, CraftedAttributesAndMerges) {
  const std::vector<AttrCase> cases = {
      {0, 0, {}},
      {5, 0, {"ABCDEF", "000000", 12, "Calibri", true, false}},  // indexed fill from the file's palette
      {5, 1, {"963634", "CC0000", 10.5, "Arial", false, true}},  // theme fill with tint; b val="0"
      {5, 2, {"", "366092", 11, "Calibri", false, false}},       // gradient fill; theme font colour with tint
      {5, 3, {}},                                                // gray125 pattern
      {5, 5, {}},                                                // a style index beyond the styles
      {7, 1, {"963634", "CC0000", 10.5, "Arial", false, true}},  // a blank cell keeps its style
  };
  auto opened = OpenSheet("xlsx", "crafted.xlsx");
  ExpectAttributes(*opened.Reader, cases);

  auto again = OpenSheet("xlsx", "crafted.xlsx");
  TDocumentReader& reader = *again.Reader;
  TCSVRow row;
  std::vector<std::vector<bool>> merged;
  while (reader.ReadRow(row)) merged.push_back({reader.IsMergedCell(0), reader.IsMergedCell(1), reader.IsMergedCell(2)});
  ASSERT_EQ(merged.size(), 8u);
  EXPECT_EQ(merged[5], (std::vector<bool>{true, true, false}));
  EXPECT_EQ(merged[6], (std::vector<bool>{false, false, false})) << "merged down only";
  EXPECT_EQ(merged[7], (std::vector<bool>{false, false, false}));
}

TEST(XlsxReader, ChartSheetsHoldNoRowsAndTargetsResolve) {
  auto chart = OpenSheet("xlsx", "crafted.xlsx", "1");
  EXPECT_EQ(Spread(*chart.Reader).Worksheet->Name, "Chart");
  EXPECT_EQ(Spread(*chart.Reader).LastRow, -1);
  EXPECT_EQ(Spread(*chart.Reader).LastCol, -1);
  EXPECT_TRUE(ReadAllRows(*chart.Reader).empty());
  EXPECT_FALSE(chart.Reader->IsMergedCell(0));

  auto last = OpenSheet("xlsx", "crafted.xlsx", "last");
  EXPECT_EQ(ReadAllRows(*last.Reader), (Rows{{"", ""}, {"", "last"}}));
}

TEST(XlsxReader, LongTextsCrossTheScannersChunks) {
  auto opened = OpenSheet("xlsx", "long_text.xlsx");
  const Rows rows = ReadAllRows(*opened.Reader);
  ASSERT_EQ(rows.size(), 1u);
  std::string expected;
  for (int i = 0; i < 200000; ++i) expected += "x&y\n";
  EXPECT_EQ(rows[0].at(0).size(), expected.size());
  EXPECT_TRUE(rows[0].at(0) == expected);
  EXPECT_EQ(rows[0].at(1), "1");
}

TEST(XlsxReader, EntitiesAreNotExpanded) {
  auto opened = OpenSheet("xlsx", "entity.xlsx");
  EXPECT_EQ(ReadAllRows(*opened.Reader), (Rows{{"&lol2;"}}));
}

// SST strings split over CONTINUE records (8-bit then 16-bit characters),
// rich text and phonetic blocks; LABEL, RK and MULRK numbers, MULBLANK,
// BOOLERR, formula results (number, text in a STRING record, boolean, error);
// a PALETTE that changes colour 10; an embedded chart; merged cells.
TEST(XlsReader, CraftedRecordsReadAsShown) {
  auto opened = OpenSheet("xls", "crafted.xls");
  const Rows expected = {
      {"Група", "", "", "", ""},
      {"Split string across records: abcdefghijabcdefghijabcdefghijПривіт, світ", "1234.50", "42", "1.23", ""},
      {"1.5", "7", "-2.50", "TRUE", ""},
      {"", "", "", "", ""},
      {"2.5", "formula text", "FALSE", "#N/A", ""},
      {"#DIV/0!", "label text", "", "", "15.03.2024"},
      {"1900-02-29", "18:00", "2024-03-15", "Rich text", ""},
  };
  EXPECT_EQ(ReadAllRows(*opened.Reader), expected);
}

TEST(XlsReader, CraftedAttributesAndMerges) {
  const std::vector<AttrCase> cases = {
      {0, 0, {"FFFF00", "000000", 11, "Arial", true, false}},
      {1, 0, {}},
      {5, 0, {"", "123456", 9, "Times New Roman", false, true}},  // colour 10 as the PALETTE record sets it
      {5, 2, {"", "123456", 9, "Times New Roman", false, true}},  // MULBLANK cells keep their format
      {6, 3, {"123456", "", 0, "", false, false}},
  };
  auto opened = OpenSheet("xls", "crafted.xls");
  ExpectAttributes(*opened.Reader, cases);

  auto again = OpenSheet("xls", "crafted.xls");
  TDocumentReader& reader = *again.Reader;
  TCSVRow row;
  std::vector<std::vector<bool>> merged;
  while (reader.ReadRow(row)) merged.push_back({reader.IsMergedCell(0), reader.IsMergedCell(3), reader.IsMergedCell(4)});
  ASSERT_EQ(merged.size(), 7u);
  EXPECT_EQ(merged[0], (std::vector<bool>{true, true, false}));
  EXPECT_EQ(merged[1], (std::vector<bool>{false, false, false})) << "merged down only";
  EXPECT_EQ(merged[2], (std::vector<bool>{false, false, false}));
}

TEST(XlsReader, SheetListLeavesOutModules) {
  struct Case {
    const char* Sheet;
    const char* Name;
    Rows Expected;
  };
  const Case cases[] = {
      {"1", "Chart", {}},
      {"2", "Third", {{"Third sheet"}}},
      {"third", "Third", {{"Third sheet"}}},
      {"module", "Дані", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sheet);
    auto opened = OpenSheet("xls", "crafted.xls", c.Sheet);
    EXPECT_EQ(Spread(*opened.Reader).Worksheet->Name, c.Name);
    if (std::string(c.Name) != "Дані") {
      EXPECT_EQ(ReadAllRows(*opened.Reader), c.Expected);
    }
  }
}

TEST(XlsReader, SmallFilesAndTheDate1904System) {
  struct Case {
    const char* File;
    Rows Expected;
  };
  const Case cases[] = {
      {"mini.xls", {{"mini"}, {"2024-03-15"}}},       // the workbook stream lives in the mini stream
      {"date1904.xls", {{"1904-01-01"}, {"2024-03-15"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    auto opened = OpenSheet("xls", c.File);
    EXPECT_EQ(ReadAllRows(*opened.Reader), c.Expected);
  }
}

// A declared dimension of a million rows and thousands of columns is not
// believed: the rows come from the cells that are there.
TEST(SpreadReader, DeclaredDimensionIsNotAllocated) {
  for (const std::string type : kFormats) {
    SCOPED_TRACE(type);
    auto opened = OpenSheet(type, "huge_dimension." + type);
    EXPECT_EQ(Spread(*opened.Reader).LastRow, 1);
    EXPECT_EQ(Spread(*opened.Reader).LastCol, 1);
    EXPECT_EQ(ReadAllRows(*opened.Reader), (Rows{{"1", ""}, {"", "2"}}));
  }
}

}  // namespace
}  // namespace vesmer::rest
