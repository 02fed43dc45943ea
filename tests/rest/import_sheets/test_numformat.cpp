/*
 * Checks the text a cell shows for a number, date or string, and how tint colours, palette colours
 * and the choice of a sheet are worked out, by comparing tables of inputs with expected results.
 * Number and date rows are parameters of NumberFormatText, and its single parameterised body sends
 * each through Render. The other table tests loop over local cases and put the case into
 * SCOPED_TRACE, so that a failure names its row.
 */
#include <gtest/gtest.h>

#include <string>

#include "rest/import/numformat.h"
#include "rest/import/spreadreader.h"

namespace vesmer::rest {
namespace {

struct FormatCase {
  const char* Code;
  double Value;
  const char* Expected;
  bool Date1904 = false;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FormatCase.
// It makes a failing parameter print as its format code and value instead of raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << '"' << c.Code << "\" " << c.Value; }

// The code is compiled afresh on each call, and the formatter writes into a string that starts
// empty, so cases cannot affect one another.
std::string Render(const std::string& code, double value, bool date1904 = false) {
  std::string out;
  TNumberFormat::Compile(code).FormatNumber(value, date1904, out);
  return out;
}

class NumberFormatText : public testing::TestWithParam<FormatCase> {};

TEST_P(NumberFormatText, IsWhatASpreadsheetShows) {
  const auto& c = GetParam();
  EXPECT_EQ(Render(c.Code, c.Value, c.Date1904), c.Expected);
}

// General shows at most 15 significant digits: 0.1 + 0.2 is 0.30000000000000004 as a double but
// gives "0.3", and a third gives fifteen threes. Negative zero loses its sign, and an empty code
// acts as General.
INSTANTIATE_TEST_SUITE_P(General, NumberFormatText, testing::Values(
    FormatCase{"General", 12, "12"},
    FormatCase{"General", 12.5, "12.5"},
    FormatCase{"General", 0.1, "0.1"},
    FormatCase{"General", 0.1 + 0.2, "0.3"},
    FormatCase{"General", -3, "-3"},
    FormatCase{"General", -0.0, "0"},
    FormatCase{"General", 1.0 / 3, "0.333333333333333"},
    FormatCase{"General", 123456789012, "123456789012"},
    FormatCase{"General", 4820000123456, "4820000123456"},
    FormatCase{"General", 1234.5678, "1234.5678"},
    FormatCase{"General", 0.000123, "0.000123"},
    FormatCase{"General", 1e20, "1E+20"},
    FormatCase{"General", 1.5e-11, "1.5E-11"},
    FormatCase{"", 7.25, "7.25"},
    FormatCase{"@", 42, "42"}));

// Thousands separators are never shown: "1,000.00" would not read back as a number.
INSTANTIATE_TEST_SUITE_P(Numbers, NumberFormatText, testing::Values(
    FormatCase{"0", 2.5, "3"},
    FormatCase{"0", -2.5, "-3"},
    FormatCase{"0.00", 2.675, "2.68"},
    FormatCase{"0.00", 1234.5, "1234.50"},
    FormatCase{"#,##0.00", 1234.5, "1234.50"},
    FormatCase{"#,##0.00", 1000, "1000.00"},
    FormatCase{"#,##0.00", 999.999, "1000.00"},
    FormatCase{"#,##0.00", 1234567.891, "1234567.89"},
    FormatCase{"#,##0.00", -1234.567, "-1234.57"},
    FormatCase{"#,##0.00", -0.001, "0.00"},
    FormatCase{"#,##0", 999.5, "1000"},
    FormatCase{"#,##0,", 1234567, "1235"},
    FormatCase{"0.0,,", 1234567, "1.2"},
    FormatCase{"#,##0.00_);(#,##0.00)", 5, "5.00"},
    FormatCase{"#,##0.00_);(#,##0.00)", -5, "(5.00)"},
    FormatCase{"#,##0.00_);[Red](#,##0.00)", -1234.5, "(1234.50)"},
    FormatCase{"0.00;-0.00;\"zero\"", 0, "zero"},
    FormatCase{"0.00;-0.00;\"zero\"", -2, "-2.00"},
    FormatCase{"\"Qty: \"0", 7, "Qty: 7"},
    FormatCase{"0 \"pcs\"", 3, "3 pcs"},
    FormatCase{"0\\ \\k\\g", 3, "3 kg"},
    FormatCase{"[Red]0.00", 1.5, "1.50"},
    FormatCase{"[>=100]\"big\";\"small\"", 150, "big"},
    FormatCase{"[>=100]\"big\";\"small\"", 5, "small"},
    FormatCase{"0.00 [$€-407]", 3, "3.00 €"},
    FormatCase{"000-000", 12345, "012-345"},
    FormatCase{"#.##", 0.5, ".5"},
    FormatCase{"0.#", 2, "2."},
    FormatCase{"0.0#", 1.25, "1.25"},
    FormatCase{"0.0#", 1.5, "1.5"},
    FormatCase{".00", 12.5, "12.50"},
    FormatCase{"0%", 0.256, "26%"},
    FormatCase{"0.00%", 0.12345, "12.35%"},
    FormatCase{"0.00E+00", 12345, "1.23E+04"},
    FormatCase{"0.00E+00", 0.00012, "1.20E-04"},
    FormatCase{"0.00E+00", 99999, "1.00E+05"},
    FormatCase{"##0.0E+0", 12345, "12.3E+3"},
    FormatCase{"# ?/?", 1.5, "1 1/2"},
    FormatCase{"# ?/?", 3, "3"},
    FormatCase{"# ?" "?/?" "?", 0.333, "1/3"},
    FormatCase{"?/?", 0.75, "3/4"},
    FormatCase{"# ?/8", 2.375, "2 3/8"},
    FormatCase{"_(* #,##0.00_);_(* (#,##0.00);_(* \"-\"??_);_(@_)", 1234.5, "1234.50"}));

INSTANTIATE_TEST_SUITE_P(DatesAndTimes, NumberFormatText, testing::Values(
    FormatCase{"dd.mm.yyyy", 45366, "15.03.2024"},
    FormatCase{"m/d/yy", 45366, "3/15/24"},
    FormatCase{"yyyy-mm-dd", 45366, "2024-03-15"},
    FormatCase{"d mmmm yyyy", 45366, "15 March 2024"},
    FormatCase{"ddd, mmm d", 45366, "Fri, Mar 15"},
    FormatCase{"dddd", 45366, "Friday"},
    FormatCase{"mmmmm", 45366, "M"},
    FormatCase{"hh:mm", 0.75, "18:00"},
    FormatCase{"hh:mm", 45366.390625, "09:22"},
    FormatCase{"h:mm AM/PM", 0.75, "6:00 PM"},
    FormatCase{"h:mm AM/PM", 0, "12:00 AM"},
    FormatCase{"h:mm a/p", 0.25, "6:00 a"},
    FormatCase{"hh:mm:ss", 0.999999, "00:00:00"},
    FormatCase{"yyyy-mm-dd hh:mm", 45366.999999, "2024-03-16 00:00"},
    FormatCase{"[h]:mm", 1.5, "36:00"},
    FormatCase{"[mm]:ss", 0.5, "720:00"},
    FormatCase{"mm:ss.0", 1.25 / 86400, "00:01.3"},
    FormatCase{"[$-F800]dddd, mmmm dd, yyyy", 45366, "2024-03-15"},
    FormatCase{"[$-F400]h:mm:ss AM/PM", 0.75, "18:00:00"},
    FormatCase{"[$-409]d-mmm-yy", 45366, "15-Mar-24"},
    FormatCase{"dd/mm/yyyy", -1, "-1"},
    FormatCase{"yyyy-mm-dd", 3000000, "3000000"}));

// The 1900 date system keeps the fictitious 1900-02-29 (serial 60); the 1904
// system counts from 1904-01-01.
INSTANTIATE_TEST_SUITE_P(DateSystems, NumberFormatText, testing::Values(
    FormatCase{"yyyy-mm-dd", 0, "1900-01-00"},
    FormatCase{"yyyy-mm-dd", 1, "1900-01-01"},
    FormatCase{"yyyy-mm-dd", 59, "1900-02-28"},
    FormatCase{"yyyy-mm-dd", 60, "1900-02-29"},
    FormatCase{"yyyy-mm-dd", 61, "1900-03-01"},
    FormatCase{"ddd yyyy-mm-dd", 61, "Thu 1900-03-01"},
    FormatCase{"yyyy-mm-dd", 2958465, "9999-12-31"},
    FormatCase{"yyyy-mm-dd", 0, "1904-01-01", true},
    FormatCase{"yyyy-mm-dd", 43904, "2024-03-15", true},
    FormatCase{"ddd", 43904, "Fri", true}));

TEST(BuiltInNumberFormats, ShowTheSystemDateAndPlainNumbers) {
  struct Case {
    uint32_t Id;
    double Value;
    const char* Expected;
  };
  // Ids 14 and 22 give the date in year-month-day order. Id 45 shows half an hour as "30:00",
  // while id 46 counts elapsed hours, so 1.5 days are "36:00:00". Id 160 shows its number as
  // General would.
  const Case cases[] = {
      {0, 12.5, "12.5"},         {1, 12.5, "13"},           {2, 12.5, "12.50"},
      {3, 1234567, "1234567"},   {4, 1234.5, "1234.50"},    {9, 0.5, "50%"},
      {10, 0.5, "50.00%"},       {11, 1234, "1.23E+03"},    {12, 0.5, "1/2"},
      {14, 45366, "2024-03-15"}, {15, 45366, "15-Mar-24"},  {16, 45366, "15-Mar"},
      {17, 45366, "Mar-24"},     {18, 0.75, "6:00 PM"},     {20, 0.75, "18:00"},
      {21, 0.75, "18:00:00"},    {22, 45366.75, "2024-03-15 18:00"},
      {37, -5, "(5)"},           {45, 0.5 / 24, "30:00"},   {46, 1.5, "36:00:00"},
      {49, 5, "5"},              {160, 5.5, "5.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Id);
    EXPECT_EQ(Render(BuiltInNumberFormatCode(c.Id), c.Value), c.Expected);
  }
}

TEST(NumberFormatText, TextCellsUseTheTextSection) {
  struct Case {
    const char* Code;
    const char* Text;
    const char* Expected;
  };
  // The fourth section of a code is for text, with @ standing for the text itself. A code without
  // that section passes the text through unchanged, while ";;;" has an empty one and shows
  // nothing.
  const Case cases[] = {
      {"General", "abc", "abc"},
      {"@", "abc", "abc"},
      {"0.00", "abc", "abc"},
      {"0;-0;0;\"Item: \"@", "abc", "Item: abc"},
      {";;;", "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    std::string out;
    TNumberFormat::Compile(c.Code).FormatText(c.Text, out);
    EXPECT_EQ(out, c.Expected);
  }
}

TEST(IsoDates, BecomeSerials) {
  double serial = 0;
  // Success is asserted before the serial is compared, because the variable is reused and would
  // otherwise still hold the previous result.
  ASSERT_TRUE(IsoTextToSerial("2024-03-15", false, serial));
  EXPECT_EQ(serial, 45366);
  ASSERT_TRUE(IsoTextToSerial("2024-03-15T18:00:00", false, serial));
  EXPECT_DOUBLE_EQ(serial, 45366.75);
  ASSERT_TRUE(IsoTextToSerial("2024-03-15", true, serial));
  // The same day is 1462 lower in the 1904 system: 45366 - 1462 = 43904.
  EXPECT_EQ(serial, 43904);
  ASSERT_TRUE(IsoTextToSerial("1900-01-01", false, serial));
  EXPECT_EQ(serial, 1);
  // Text in another date order and a month of 13 are both refused by returning false.
  EXPECT_FALSE(IsoTextToSerial("15.03.2024", false, serial));
  EXPECT_FALSE(IsoTextToSerial("2024-13-01", false, serial));
}

// A negative tint darkens and a positive one lightens. For white with a tint of about -0.15, each
// channel is 255 * 0.85 = 216.75, rounded to 217, which is D9.
TEST(SpreadColours, TintsAndPaletteMatchSpreadsheetPrograms) {
  struct Case {
    const char* Rgb;
    double Tint;
    const char* Expected;
  };
  // Shades of the Office theme's accents as spreadsheet programs show them.
  const Case cases[] = {
      {"4F81BD", 0.3999755851924192, "95B3D7"}, {"4F81BD", 0.7999816888943144, "DCE6F1"},
      {"4F81BD", 0.5999938962981048, "B8CCE4"}, {"4F81BD", -0.249977111117893, "366092"},
      {"4F81BD", -0.499984740745262, "244062"}, {"C0504D", -0.249977111117893, "963634"},
      {"C0504D", 0.5999938962981048, "E6B8B7"}, {"FFFFFF", -0.0499893185216834, "F2F2F2"},
      {"FFFFFF", -0.1499984740745262, "D9D9D9"}, {"FF0000", 0, "FF0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Rgb) + " " + std::to_string(c.Tint));
    EXPECT_EQ(SpreadTintColor(c.Rgb, c.Tint), c.Expected);
  }
  // Indexes 5 and 13 give the same yellow because the first eight palette entries are repeated in
  // the next eight. An index without a colour, such as 100, gives an empty string.
  EXPECT_EQ(SpreadPaletteColor(5), "FFFF00");
  EXPECT_EQ(SpreadPaletteColor(13), "FFFF00");
  EXPECT_EQ(SpreadPaletteColor(22), "C0C0C0");
  EXPECT_EQ(SpreadPaletteColor(64), "000000");
  EXPECT_EQ(SpreadPaletteColor(65), "FFFFFF");
  EXPECT_EQ(SpreadPaletteColor(100), "");
}

TEST(SpreadSheetChoice, FollowsTheSheetText) {
  const std::vector<std::string> names = {"Прайс", "Second", "Третій"};
  struct Case {
    const char* Sheet;
    int32_t Expected;
  };
  // A number is a zero-based position and other text is a name compared without regard to case,
  // Cyrillic included. Whatever matches no sheet falls back to the first: a position past the end,
  // a negative one, "1.5", an unknown name or a number too large for an integer.
  const Case cases[] = {
      {"", 0},       {"0", 0},      {"1", 1},       {"2", 2},      {"3", 0},       {"-1", 0},
      {" 1 ", 1},    {"+2", 2},     {"1.5", 0},     {"second", 1}, {"SECOND", 1},  {"третій", 2},
      {"ТРЕТІЙ", 2}, {"прайс", 0},  {"nosuch", 0},  {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sheet);
    EXPECT_EQ(ChooseSpreadSheet(names, c.Sheet), c.Expected);
  }
  // With no sheets there is no first one to fall back to, so the answer is -1 and a caller has to
  // check for it before indexing.
  EXPECT_EQ(ChooseSpreadSheet({}, "1"), -1);
}

}  // namespace
}  // namespace vesmer::rest
