/*
 * Feeds byte strings to the CSV reader and compares the rows, lines, delimiters and errors that
 * come back. Most tests go in through CreateDocumentReader, as an import would, while a few build
 * TCSVReader directly to check its single steps: splitting lines, choosing the delimiter,
 * splitting fields and removing quotes. The order in the reader matters: the first line that is
 * not blank fixes the delimiter, and every later row is split by it. The last tests check the
 * bounds on fields, cells and rows, and the memory used when a row breaks them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rest/import/csvreader.h"
#include "rest/import/filereader.h"
#include "tests/rest/peakmemory.h"

namespace vesmer::rest {
namespace {

using Rows = std::vector<TCSVRow>;

Rows ReadAll(const std::string& bytes) {
  auto reader = CreateDocumentReader("csv", bytes, "");
  EXPECT_NE(reader, nullptr);
  Rows rows;
  TCSVRow row;
  while (reader->ReadRow(row)) rows.push_back(row);
  // The call that returns false must also clear the row, so the last row read is not left behind
  // for a caller to take twice.
  EXPECT_TRUE(row.empty());
  return rows;
}

struct CsvCase {
  const char* Name;
  // A std::string rather than a C string, so that a case can hold a NUL byte with its length
  // given.
  std::string Bytes;
  Rows Expected;
};

// googletest finds this overload by argument-dependent lookup and shows the name of a failing case
// instead of its raw bytes.
void PrintTo(const CsvCase& c, std::ostream* os) { *os << c.Name; }

class ImportCsvRows : public testing::TestWithParam<CsvCase> {};

TEST_P(ImportCsvRows, AreReadAsExpected) {
  const auto& c = GetParam();
  EXPECT_EQ(ReadAll(c.Bytes), c.Expected);
}

const std::string kBom = "\xEF\xBB\xBF";

// The quote edge case holds three fields. Two quotes are an empty field. In the second, the
// semicolon is inside quotes and the doubled quote becomes one, giving a semicolon and a quote. In
// the third, six quotes lose the outer pair and the remaining four become two. The blank-line
// check comes before splitting, which is why a line of tabs gives no row even when tab is the
// delimiter, whereas a line of semicolons gives empty fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportCsvRows,
    testing::Values(
        // --- empty and blank input
        CsvCase{"empty stream", "", {}},
        CsvCase{"blank and whitespace-only lines", "\n\r\n \t \r\x01\n", {}},
        CsvCase{"only a byte-order mark", kBom, {}},

        // --- the delimiter, chosen from the first non-blank line
        CsvCase{"semicolons", "a;b;c\n1;2;3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
        CsvCase{"commas", "a,b,c\n1,2,3", {{"a", "b", "c"}, {"1", "2", "3"}}},
        CsvCase{"tabs", "a\tb\n1\t2", {{"a", "b"}, {"1", "2"}}},
        CsvCase{"one semicolon and one comma: semicolon", "a;b,c\n", {{"a", "b,c"}}},
        CsvCase{"one comma and one tab, no semicolon: tab", "a,b\tc\n", {{"a,b", "c"}}},
        CsvCase{"one of each: semicolon", "a,b;c\td\n", {{"a,b", "c\td"}}},
        CsvCase{"more commas than tabs: comma", "a,b,c\td\n", {{"a", "b", "c\td"}}},
        CsvCase{"more tabs than semicolons and commas: tab", "a;b\tc\td\n", {{"a;b", "c", "d"}}},
        CsvCase{"delimiters inside quotes are not counted", "\"a;b;c\",d\n", {{"a;b;c", "d"}}},
        CsvCase{"a title without delimiters makes every row a single field",
                "Price list 2024\nName,Price\nMilk,12.5\n", {{"Price list 2024"}, {"Name,Price"}, {"Milk,12.5"}}},
        CsvCase{"detected once: later lines do not change it", "a;b\nc,d;e\n", {{"a", "b"}, {"c,d", "e"}}},
        CsvCase{"blank lines before the first row do not decide", "\n  \na,b\n", {{"a", "b"}}},

        // --- fields
        CsvCase{"n delimiters give n + 1 fields; empty fields stay", "a;;b;\n;\n", {{"a", "", "b", ""}, {"", ""}}},
        CsvCase{"a line of delimiters gives empty fields", "x;y;z\n;;\n", {{"x", "y", "z"}, {"", "", ""}}},
        CsvCase{"blanks around fields go, blanks inside quotes stay", "  a ; \" b \" ;\tc\t\n", {{"a", " b ", "c"}}},
        CsvCase{"a quoted field with commas between two others", "x,\"1,5\",y\n", {{"x", "1,5", "y"}}},
        CsvCase{"a doubled quote inside quotes is one quote", "\"a \"\"b\"\" c\";d\n", {{"a \"b\" c", "d"}}},
        CsvCase{"a single quote inside quotes stays", "x;\"a\"b\"\n", {{"x", "a\"b"}}},
        CsvCase{"quote edge cases", "\"\";\";\"\"\";\"\"\"\"\"\"\n", {{"", ";\"", "\"\""}}},
        CsvCase{"an empty quoted field", "\"\",x\n", {{"", "x"}}},
        CsvCase{"quotes not around the whole field stay", "a\"b\";\"c\"d\n", {{"a\"b\"", "\"c\"d"}}},
        CsvCase{"a field of one quote", "x;\"\n", {{"x", "\""}}},
        CsvCase{"a quoted field cannot span lines", "\"a\nb\";c\n", {{"\"a"}, {"b\";c"}}},
        CsvCase{"bytes are taken as they stand", "\xD0\xA6\xD1\x96\xD0\xBD\xD0\xB0;\xFF\xFE\n",
                {{"\xD0\xA6\xD1\x96\xD0\xBD\xD0\xB0", "\xFF\xFE"}}},
        CsvCase{"a NUL byte is part of its field", std::string("a\0b;c\n", 6), {{std::string("a\0b", 3), "c"}}},

        // --- line ends
        CsvCase{"CR only", "a;b\r1;2\r", {{"a", "b"}, {"1", "2"}}},
        CsvCase{"CR LF", "a;b\r\n1;2\r\n", {{"a", "b"}, {"1", "2"}}},
        CsvCase{"mixed line ends, no end on the last line", "a;b\r\n1;2\r3;4\n5;6", {{"a", "b"}, {"1", "2"}, {"3", "4"}, {"5", "6"}}},
        CsvCase{"LF CR is two line ends", "a;b\n\r1;2", {{"a", "b"}, {"1", "2"}}},
        CsvCase{"blank lines between rows count for nothing", "a;b\n\n \t \r\n\r1;2\n\n", {{"a", "b"}, {"1", "2"}}},
        CsvCase{"a tab-only line is blank even with a tab delimiter", "a\tb\n\t\t\n\t\tx\n", {{"a", "b"}, {"", "", "x"}}},

        // --- byte-order mark
        CsvCase{"a byte-order mark at the start is dropped", kBom + "Name;Price\nMilk;12\n",
                {{"Name", "Price"}, {"Milk", "12"}}},
        CsvCase{"a byte-order mark then a blank line", kBom + "\r\nName,Price\n", {{"Name", "Price"}}},
        CsvCase{"a byte-order mark further on is kept", "a;b\n" + kBom + "c;d\n", {{"a", "b"}, {kBom + "c", "d"}}},
        CsvCase{"a second byte-order mark stays", kBom + kBom + "x;y\n", {{kBom + "x", "y"}}}));

struct LineCase {
  const char* Name;
  std::string Bytes;
  std::vector<std::string> Lines;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.Name; }

class ImportCsvLines : public testing::TestWithParam<LineCase> {};

TEST_P(ImportCsvLines, AreSplitAtEveryLineEnd) {
  const auto& c = GetParam();
  // Built directly because ReadLine works below ReadRow: here blank lines are still returned and
  // blanks are not trimmed.
  TCSVReader reader(c.Bytes);
  std::vector<std::string> lines;
  std::string line;
  while (reader.ReadLine(line)) lines.push_back(line);
  EXPECT_EQ(line, "");
  EXPECT_EQ(lines, c.Lines);
}

// In CR CR LF the first CR ends a line by itself and the second pairs with the LF, so "a", an
// empty line and "b" come out. A line end closes a line and does not open another, hence "a" with
// a final LF is one line.
INSTANTIATE_TEST_SUITE_P(Cases, ImportCsvLines,
                         testing::Values(LineCase{"empty", "", {}}, LineCase{"no line end", "a", {"a"}},
                                         LineCase{"a final line end adds no line", "a\n", {"a"}},
                                         LineCase{"blank lines are lines", "\n\n", {"", ""}},
                                         LineCase{"CR LF is one line end", "a\r\nb", {"a", "b"}},
                                         LineCase{"CR CR LF is two", "a\r\r\nb", {"a", "", "b"}},
                                         LineCase{"a CR at the very end", "a\r", {"a"}},
                                         LineCase{"LF CR is two", "a\n\rb", {"a", "", "b"}},
                                         LineCase{"blanks stay on the line", " a \t\r", {" a \t"}},
                                         LineCase{"a byte-order mark is not on the first line",
                                                  "\xEF\xBB\xBF" "a\n", {"a"}}));

TEST(ImportCsvReader, DelimiterIsDetectedFromTheFirstRowOnly) {
  TCSVReader reader("\n\na,b\nc;d;e\n");
  EXPECT_FALSE(reader.DelimiterDetected());
  // Before any row is read the delimiter is a comma, but a first row without delimiters switches
  // it to a semicolon, as the table below shows.
  EXPECT_EQ(reader.Delimiter(), ',');
  TCSVRow row;
  ASSERT_TRUE(reader.ReadRow(row));
  EXPECT_TRUE(reader.DelimiterDetected());
  EXPECT_EQ(reader.Delimiter(), ',');
  ASSERT_TRUE(reader.ReadRow(row));
  // The comma from the first row still holds, so this line of semicolons stays one field.
  EXPECT_EQ(row, (TCSVRow{"c;d;e"}));
  EXPECT_FALSE(reader.ReadRow(row));
  EXPECT_TRUE(row.empty());
  // Reading on after the end is allowed and keeps returning false.
  EXPECT_FALSE(reader.ReadRow(row));
}

// On equal counts semicolon wins over tab and comma, and tab wins over comma; with nothing to
// count the result is semicolon. Each quote flips between inside and outside, so an unclosed quote
// hides all delimiters after it.
TEST(ImportCsvReader, DetectDelimiterTable) {
  struct {
    const char* Line;
    char Delimiter;
  } cases[] = {{"", ';'},          {"abc", ';'},       {"a,b", ','},        {"a;b", ';'},   {"a\tb", '\t'},
               {"a,b;c", ';'},     {"a,b\tc", '\t'},   {"a,b,c\td", ','},   {"a\t;b", ';'}, {"\"a,b\";c", ';'},
               {"\"a;b\",c", ','}, {"\"x\"\"y,z\"", ';'},  // the second quote reopens: the comma is inside
               {"\"a,b", ';'}};
  for (const auto& c : cases) {
    TCSVReader reader("");
    reader.DetectDelimiter(c.Line);
    EXPECT_EQ(reader.Delimiter(), c.Delimiter) << '"' << c.Line << '"';
  }
}

// Outer blanks go first, then one enclosing pair of quotes, then doubled quotes inside become
// single. Three quotes leave one after the pair is removed; four leave two, which collapse to one,
// so both give the same text. A lone quote is no pair and stays.
TEST(ImportCsvReader, UnquoteTable) {
  struct {
    const char* Field;
    const char* Text;
  } cases[] = {{"", ""},
               {"  ", ""},
               {" a b ", "a b"},
               {"\"", "\""},
               {"\"\"", ""},
               {"\"\"\"", "\""},
               {"\"\"\"\"", "\""},
               {"\" a \"", " a "},
               {" \"a\" ", "a"},
               {"\"a\"\"\"\"b\"", "a\"\"b"},
               {"\"a\"b\"", "a\"b"},
               {"\"a", "\"a"},
               {"a\"", "a\""},
               {"'a'", "'a'"}};
  for (const auto& c : cases) EXPECT_EQ(TCSVReader::Unquote(c.Field), c.Text) << '"' << c.Field << '"';
}

TEST(ImportCsvReader, LongLinesAndManyFields) {
  std::string line(1 << 20, 'x');
  // One delimiter fewer than the bound gives exactly the largest permitted row. Semicolons are
  // needed, since the first line has no delimiter and so selects them.
  std::string many(kImportMaxFields - 1, ';');
  Rows rows = ReadAll(line + "\n" + many + "\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], TCSVRow{line}) << "a cell of 1 MiB is allowed";
  EXPECT_EQ(rows[1].size(), kImportMaxFields);
}

// The error of the first row beyond the bounds, or "" when every row reads.
std::string BoundError(const std::string& bytes) {
  auto reader = CreateDocumentReader("csv", bytes, "");
  TCSVRow row;
  try {
    while (reader->ReadRow(row)) {
    }
  } catch (const TDocumentError& e) {
    return e.what();
  }
  return "";
}

TEST(ImportCsvReader, RowsBeyondTheBoundsNameTheirLine) {
  const std::string mib(1 << 20, 'x');
  // 16384 delimiters make 16385 fields, one too many.
  EXPECT_EQ(BoundError("a;b\n\n\r\n" + std::string(kImportMaxFields, ';') + "\n"),
            "Row 4 has more than 16384 fields") << "blank lines count";
  EXPECT_EQ(BoundError("a;" + mib + "x;c\n"), "Row 1, column 2: a cell larger than 1 MiB");
  // The doubled quote adds one byte to the full MiB, so the bound applies to the text after
  // unquoting.
  EXPECT_EQ(BoundError("a;\"" + mib + "\"\"\"\n"), "Row 1, column 2: a cell larger than 1 MiB");
  // Doubled quotes: twice the bytes in the file, 1 MiB in the cell.
  std::string quoted = "\"";
  for (size_t i = 0; i < (1u << 20); ++i) quoted += "\"\"";
  EXPECT_EQ(BoundError("a;" + quoted + "\"\n"), "");
  EXPECT_EQ(BoundError("a;" + quoted + "\"\"\"\n"), "Row 1, column 2: a cell larger than 1 MiB");
  std::string heavy;
  // Each of the 17 cells is just within the cell bound, so only the total for the row can fail.
  for (int i = 0; i < 17; ++i) heavy += mib + ";";
  EXPECT_EQ(BoundError("a\n" + heavy + "\n"), "Row 2 holds more than 16 MiB of text");
  TCSVReader reader("");
  // Nothing has been detected yet, so the initial comma splits this line.
  EXPECT_THROW(reader.SplitLine(std::string(kImportMaxFields, ',')), TDocumentError);
}

// A line of 64 MiB of delimiters would be 64 million fields: the row ends at
// the bound, in the memory of one bounded row.
TEST(ImportCsvReader, ALineOfDelimitersTakesLittleMemory) {
  const std::string bytes(64u << 20, ';');
  std::string error;
  // The input exists before the measurement starts, so the growth is what reading adds to it.
  const long growth = test::PeakGrowthMiB([&] { error = BoundError(bytes); });
  EXPECT_EQ(error, "Row 1 has more than 16384 fields");
  EXPECT_LT(growth, 16) << "peak memory growth in MiB";
}

TEST(ImportCsvReader, CellQuestionsHaveTheEmptyAnswers) {
  auto reader = CreateDocumentReader("csv", "a;b\n", "");
  TCSVRow row;
  ASSERT_TRUE(reader->ReadRow(row));
  EXPECT_FALSE(reader->IsMergedCell(0));
  TCellAttributes a = reader->GetCellAttributes(0);
  EXPECT_EQ(a.BgColor, "");
  EXPECT_EQ(a.FontColor, "");
  EXPECT_EQ(a.FontSize, 0);
  EXPECT_EQ(a.FontName, "");
  EXPECT_FALSE(a.Bold);
  EXPECT_FALSE(a.Italic);
}

// The type is not case-folded, and an unknown one gives a null reader rather than an exception.
TEST(ImportCsvReader, FileTypeIsComparedExactly) {
  EXPECT_NE(CreateDocumentReader("csv", "a", ""), nullptr);
  EXPECT_EQ(CreateDocumentReader("CSV", "a", ""), nullptr);
  EXPECT_EQ(CreateDocumentReader("", "a", ""), nullptr);
  EXPECT_EQ(CreateDocumentReader("txt", "a", ""), nullptr);
}

}  // namespace
}  // namespace vesmer::rest
