/*
 * Feeds XML documents, written as byte strings, to CreateDocumentReader and compares the rows that
 * ReadRow hands out with the expected table. Two parameterised suites carry the small cases:
 * ImportXmlRows drains a reader through ReadAll, and ImportXmlErrors expects the creation itself
 * to throw TDocumentError. The single tests build large or deep documents and check bounds, error
 * texts and, through test::PeakGrowthMiB, how far memory rises; XmlError serves those that compare
 * a whole message. Each test makes its own reader, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rest/import/filereader.h"
#include "tests/rest/peakmemory.h"

namespace vesmer::rest {
namespace {

using Rows = std::vector<TCSVRow>;

// Besides collecting the rows, this checks how a reader ends: the ReadRow that returns false must
// also leave the row empty, and a further call must return false again. One row object is reused
// for the whole document, so cells left over from an earlier row would show up in the comparison.
Rows ReadAll(const std::string& bytes) {
  auto reader = CreateDocumentReader("xml", bytes, "");
  EXPECT_NE(reader, nullptr);
  Rows rows;
  TCSVRow row;
  while (reader->ReadRow(row)) rows.push_back(row);
  EXPECT_TRUE(row.empty());
  EXPECT_FALSE(reader->ReadRow(row));
  return rows;
}

// Expected holds the header as its first row, so a document of two records has three rows here. An
// empty Expected means that not even a header comes out.
struct XmlCase {
  const char* Name;
  std::string Bytes;
  Rows Expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name for a
// failing parameter instead of a dump of its bytes.
void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.Name; }

class ImportXmlRows : public testing::TestWithParam<XmlCase> {};

TEST_P(ImportXmlRows, AreReadAsExpected) {
  const auto& c = GetParam();
  EXPECT_EQ(ReadAll(c.Bytes), c.Expected);
}

const std::string kTwoItems =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<items>\n"
    "  <item>\n"
    "    <name>Milk</name>\n"
    "    <price>12.50</price>\n"
    "  </item>\n"
    "  <item>\n"
    "    <name>Bread</name>\n"
    "    <price>8</price>\n"
    "  </item>\n"
    "</items>\n";

// The first record is used twice, once for the header names and once for its own cells. A cell is
// looked up by name without regard to letter case and the last match wins: with the header "a",
// "A" and the elements 1 and 2, both columns read "2". The UTF-16 case gives its length, 46,
// because the text is full of zero bytes that would end a plain C string; its bytes 26 04 are
// U+0426 in little-endian order, which is D0 A6 in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportXmlRows,
    testing::Values(
        XmlCase{"header from the first record, then every record",
                kTwoItems,
                {{"name", "price"}, {"Milk", "12.50"}, {"Bread", "8"}}},
        XmlCase{"a root without records gives no rows", "<items> text <!-- none --></items>", {}},
        XmlCase{"a first record without fields gives empty rows", "<r><a/><b><x>1</x></b></r>", {{}, {}, {}}},
        XmlCase{"text and comments beside records are not records",
                "<r>x<!--c--><i><a>1</a></i>y<?pi?><i><a>2</a></i></r>",
                {{"a"}, {"1"}, {"2"}}},
        XmlCase{"record element names do not matter", "<r><one><a>1</a></one><two><a>2</a></two></r>",
                {{"a"}, {"1"}, {"2"}}},
        XmlCase{"a missing element gives an empty cell", "<r><i><a>1</a><b>2</b></i><i><b>3</b></i></r>",
                {{"a", "b"}, {"1", "2"}, {"", "3"}}},
        XmlCase{"an element the first record lacks is ignored", "<r><i><a>1</a></i><i><z>9</z><a>2</a></i></r>",
                {{"a"}, {"1"}, {"2"}}},
        XmlCase{"cells follow the header's order, not the record's",
                "<r><i><a>1</a><b>2</b></i><i><b>4</b><a>3</a></i></r>",
                {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
        XmlCase{"a later element of the same name wins, letter case ignored",
                "<r><i><a>1</a></i><i><a>x</a><A>y</A></i></r>",
                {{"a"}, {"1"}, {"y"}}},
        XmlCase{"names in other letter case match the header", "<r><i><Name>1</Name></i><i><NAME>2</NAME></i></r>",
                {{"Name"}, {"1"}, {"2"}}},
        XmlCase{"Cyrillic names match in other letter case",
                "<r><i><Назва>1</Назва><ЦІНА>2</ЦІНА></i><i><НАЗВА>3</НАЗВА><ціна>4</ціна></i></r>",
                {{"Назва", "ЦІНА"}, {"1", "2"}, {"3", "4"}}},
        XmlCase{"header names that differ in letter case read the same element",
                "<r><i><a>1</a><A>2</A></i></r>",
                {{"a", "A"}, {"2", "2"}}},
        XmlCase{"names keep their prefixes", "<r xmlns:p='urn:x'><i><p:a>1</p:a><a>2</a></i></r>",
                {{"p:a", "a"}, {"1", "2"}}},
        XmlCase{"attributes are ignored", "<r n='1'><i id='5' a='x'><a lang='uk'>v</a><b c='d'/></i></r>",
                {{"a", "b"}, {"v", ""}}},
        XmlCase{"CDATA is text", "<r><i><a><![CDATA[a < b & c]]></a></i></r>", {{"a"}, {"a < b & c"}}},
        XmlCase{"nested text in document order", "<r><i><a>x<b>y<c>z</c></b>w<![CDATA[v]]></a></i></r>",
                {{"a"}, {"xyzwv"}}},
        XmlCase{"comments and processing instructions inside a field are skipped",
                "<r><i><a>x<!-- c -->y<?p q?>z</a></i></r>",
                {{"a"}, {"xyz"}}},
        XmlCase{"text is not trimmed", "<r><i><a>  A  </a><b>\n 1 \n</b></i></r>", {{"a", "b"}, {"  A  ", "\n 1 \n"}}},
        XmlCase{"an element of blanks keeps them", "<r><i><a>   </a></i></r>", {{"a"}, {"   "}}},
        XmlCase{"indentation between child elements is not text",
                "<r><i><a>\n  <f>A</f>\n  <l>B</l>\n</a></i></r>",
                {{"a"}, {"AB"}}},
        XmlCase{"predefined and character references are decoded",
                "<r><i><a>&lt;&amp;&gt;&quot;&apos;&#1062;&#x456;</a></i></r>",
                {{"a"}, {"<&>\"'Ці"}}},
        XmlCase{"an undefined entity reference stays as written", "<r><i><a>&nbsp;x</a></i></r>", {{"a"}, {"&nbsp;x"}}},
        XmlCase{"CR LF in text becomes LF", "<r><i><a>1\r\n2</a></i></r>", {{"a"}, {"1\n2"}}},
        XmlCase{"a document type without entities is accepted",
                "<?xml version='1.0'?><!DOCTYPE r SYSTEM \"http://example.invalid/r.dtd\"><r><i><a>1</a></i></r>",
                {{"a"}, {"1"}}},
        XmlCase{"a UTF-8 byte-order mark", "\xEF\xBB\xBF<r><i><a>\xD0\xA6</a></i></r>", {{"a"}, {"\xD0\xA6"}}},
        XmlCase{"UTF-16 with a byte-order mark",
                std::string("\xFF\xFE<\0r\0>\0<\0i\0>\0<\0a\0>\0&\x04<\0/\0a\0>\0<\0/\0i\0>\0<\0/\0r\0>\0", 46),
                {{"a"}, {"\xD0\xA6"}}},
        XmlCase{"windows-1251 declared",
                "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r><i><\xD6\xB3\xED\xE0>\xCC\xEE\xEB\xEE\xEA\xEE"
                "</\xD6\xB3\xED\xE0></i></r>",
                {{"Ціна"}, {"Молоко"}}},
        XmlCase{"the encoding name in any letter case, single quotes",
                "<?xml version='1.0' encoding='Windows-1251' standalone='yes'?><r><i><a>\xB2</a></i></r>",
                {{"a"}, {"І"}}},
        XmlCase{"a declared UTF-8 is read as it stands", "<?xml version='1.0' encoding='utf-8'?><r><i><a>\xC3\xA9</a></i></r>",
                {{"a"}, {"\xC3\xA9"}}}));

// No expected rows or message: a case passes on the type of the exception alone.
struct BadXmlCase {
  const char* Name;
  std::string Bytes;
};

void PrintTo(const BadXmlCase& c, std::ostream* os) { *os << c.Name; }

class ImportXmlErrors : public testing::TestWithParam<BadXmlCase> {};

// ReadRow is not called, so the error has to come out while the reader is created. A caller learns
// of a broken document before it has taken a single row from it.
TEST_P(ImportXmlErrors, FailWithADocumentError) {
  const auto& c = GetParam();
  EXPECT_THROW(CreateDocumentReader("xml", c.Bytes, ""), TDocumentError);
}

// Each level repeats the one below ten times, and lol9 refers straight to lol3: 10 * 10 * 10 * 10
// = 10,000 times "lol", or 30,000 characters. That is small enough to expand, so the refusal
// cannot rest on memory running out.
const std::string kBillionLaughs =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE lolz [\n"
    " <!ENTITY lol \"lol\">\n"
    " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
    " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
    " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
    " <!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
    "]>\n"
    "<lolz><i><a>&lol9;</a></i></lolz>\n";

// An empty or blank stream is an error, while a root without records is a valid document of no
// rows. The entity cases are refused for declaring entities, however little they would expand to;
// a document type that declares none is accepted in ImportXmlRows. The last two cases keep an
// unknown encoding name apart from a known one whose bytes do not fit it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportXmlErrors,
    testing::Values(BadXmlCase{"empty stream", ""}, BadXmlCase{"only blanks", " \n\t "},
                    BadXmlCase{"only a declaration", "<?xml version=\"1.0\"?>"},
                    BadXmlCase{"not XML at all", "Name;Price\nMilk;12\n"},
                    BadXmlCase{"an unclosed element", "<r><i><a>1</a></i>"},
                    BadXmlCase{"mismatched tags", "<r><i><a>1</b></i></r>"},
                    BadXmlCase{"a bad tag name", "<r><1a/></r>"},
                    BadXmlCase{"an unclosed attribute", "<r a=\"1><i/></r>"},
                    BadXmlCase{"two root elements", "<r><i><a>1</a></i></r><r/>"},
                    BadXmlCase{"a document type inside an element", "<r><!DOCTYPE x><i/></r>"},
                    BadXmlCase{"an entity expansion bomb", kBillionLaughs},
                    BadXmlCase{"an external entity",
                               "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><i><a>&x;</a></i></r>"},
                    BadXmlCase{"a parameter entity",
                               "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY x 'y'>\"> %p;]><r><i><a>&x;</a></i></r>"},
                    BadXmlCase{"an encoding nobody knows",
                               "<?xml version='1.0' encoding='x-no-such-charset'?><r><i><a>1</a></i></r>"},
                    BadXmlCase{"bytes outside the declared encoding",
                               "<?xml version='1.0' encoding='US-ASCII'?><r><i><a>\xFF</a></i></r>"}));

// The suite above would accept a TDocumentError for whatever reason; the word "entities" shows
// that this document is refused for its declarations and not for some other fault.
TEST(ImportXmlReader, EntityBombErrorNamesTheCause) {
  try {
    CreateDocumentReader("xml", kBillionLaughs, "");
    FAIL() << "no error";
  } catch (const TDocumentError& e) {
    EXPECT_NE(std::string(e.what()).find("entities"), std::string::npos) << e.what();
  }
}

TEST(ImportXmlReader, ParseErrorSaysWhereItIs) {
  try {
    CreateDocumentReader("xml", "<r><i></r>", "");
    FAIL() << "no error";
  } catch (const TDocumentError& e) {
    EXPECT_NE(std::string(e.what()).find("not well-formed"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("offset"), std::string::npos) << e.what();
  }
}

// The half million levels lie inside one field, so a walk that called itself for each level would
// need as many stack frames. The text at the bottom must still reach column "a", and the "1" in
// column "b" shows that the walk finds its way back up to the next field.
TEST(ImportXmlReader, DeepNestingInsideAFieldIsReadWithoutRecursion) {
  const int depth = 500000;
  std::string doc = "<r><i><a>";
  for (int i = 0; i < depth; ++i) doc += "<n>";
  doc += "deep";
  for (int i = 0; i < depth; ++i) doc += "</n>";
  doc += "</a><b>1</b></i></r>";
  EXPECT_EQ(ReadAll(doc), (Rows{{"a", "b"}, {"deep", "1"}}));
}

// The outermost element is the root, the second the record and the third its one field, named "n".
// The remaining levels belong to that field's content and hold no text, hence the empty cell.
TEST(ImportXmlReader, DeepNestingOfRecordsAndRootIsHarmless) {
  const int depth = 500000;
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<n>";
  for (int i = 0; i < depth; ++i) doc += "</n>";
  // The root's only record is nested deep down; its one child is the header.
  EXPECT_EQ(ReadAll(doc), (Rows{{"n"}, {""}}));
}

// The header alone is within kImportMaxFields and the document is under 100 KB, yet it stands for
// 64 million cells. The bound must therefore weigh columns against records, and do so at creation,
// before a row is built.
TEST(ImportXmlReader, WideHeaderOverManyEmptyRecordsIsRefused) {
  // 8000 columns times 8000 records: each row would be 8000 cells wide.
  std::string doc = "<r><i>";
  for (int i = 0; i < 8000; ++i) doc += "<c" + std::to_string(i) + "/>";
  doc += "</i>";
  for (int i = 0; i < 8000; ++i) doc += "<i/>";
  doc += "</r>";
  EXPECT_THROW(CreateDocumentReader("xml", doc, ""), TDocumentError);
}

// The header is taken first, so count starts at 0 with the first record and equals the number
// written in it. The size is asserted rather than expected because row[0] is read right after it.
TEST(ImportXmlReader, ManyRecordsAreRead) {
  std::string doc = "<r>";
  for (int i = 0; i < 100000; ++i) doc += "<i><n>" + std::to_string(i) + "</n><p>1</p></i>";
  doc += "</r>";
  auto reader = CreateDocumentReader("xml", doc, "");
  TCSVRow row;
  ASSERT_TRUE(reader->ReadRow(row));
  int count = 0;
  while (reader->ReadRow(row)) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0], std::to_string(count));
    ++count;
  }
  EXPECT_EQ(count, 100000);
}

// The error of the document, or of its first row beyond the bounds; "" when
// every row reads.
std::string XmlError(const std::string& bytes) {
  // Creation and reading share one try block because either may throw. The rows are dropped as
  // they come, so a memory measurement around this function does not include a collected table.
  try {
    auto reader = CreateDocumentReader("xml", bytes, "");
    TCSVRow row;
    while (reader->ReadRow(row)) {
    }
  } catch (const TDocumentError& e) {
    return e.what();
  }
  return "";
}

TEST(ImportXmlReader, RowsBeyondTheBoundsNameTheirRow) {
  auto fields = [](size_t count) {
    std::string doc = "<r><i>";
    for (size_t i = 0; i < count; ++i) doc += "<c" + std::to_string(i) + "/>";
    return doc + "</i></r>";
  };
  // The pair fixes the limit as inclusive: exactly kImportMaxFields columns pass and one more
  // fails.
  EXPECT_EQ(XmlError(fields(kImportMaxFields)), "");
  EXPECT_EQ(XmlError(fields(kImportMaxFields + 1)), "Row 1 has more than 16384 fields") << "the header is row 1";

  // Exactly 1,048,576 bytes, the largest cell still accepted. The cases below go one byte over it,
  // by a nested "y" in a value and by a leading "x" in a header name.
  const std::string mib(1 << 20, 'x');
  EXPECT_EQ(XmlError("<r><i><a/><b/></i><i><b>" + mib + "</b></i></r>"), "");
  // The header is row 1, the first record row 2 and the empty record row 3, which makes the long
  // cell row 4. Records without fields are counted too.
  EXPECT_EQ(XmlError("<r><i><a/><b/></i><i/><i><b>" + mib + "<n>y</n></b></i></r>"),
            "Row 4, column 2: a cell larger than 1 MiB")
      << "the text of nested elements counts";
  EXPECT_EQ(XmlError("<r><i><" + mib + "/></i></r>"), "");
  EXPECT_EQ(XmlError("<r><i><a/><x" + mib + "/></i></r>"), "Row 1, column 2: a cell larger than 1 MiB");

  // One element read by sixteen header columns of the same name.
  std::string doc = "<r><i>";
  // Seventeen columns named "a" all read the one element of 1 MiB, so the row would hold 17 MiB
  // against the bound of 16, although no cell is too large by itself.
  for (int i = 0; i < 17; ++i) doc += "<a/>";
  doc += "</i><i><a>" + mib + "</a></i></r>";
  std::string error;
  // The document takes little more than 1 MiB, so the growth measured here tells whether the
  // copies were made before the row was refused.
  const long growth = test::PeakGrowthMiB([&] { error = XmlError(doc); });
  EXPECT_EQ(error, "Row 3 holds more than 16 MiB of text");
  EXPECT_LT(growth, 64) << "peak memory growth in MiB";
}

// Forty-eight MiB of empty elements would take some 800 MiB parsed: the
// document is refused within the memory an import may take.
TEST(ImportXmlReader, ADocumentTooLargeToParseIsRefused) {
  std::string doc = "<r><i>";
  // 48u << 20 is 50,331,648 bytes, at four bytes an element about 12.6 million of them, each one a
  // field of the single record.
  doc.reserve(48u << 20);
  while (doc.size() < (48u << 20)) doc += "<a/>";
  doc += "</i></r>";
  std::string error;
  const long growth = test::PeakGrowthMiB([&] { error = XmlError(doc); });
  EXPECT_EQ(error, "XML document too large: reading it takes more than 160 MiB of memory");
  EXPECT_LT(growth, test::kImportMemoryMiB) << "peak memory growth in MiB";
}

// A price list of 30 MiB in windows-1251 is converted and read within the
// same memory.
TEST(ImportXmlReader, ALargeDocumentInALegacyEncodingIsRead) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><items>";
  int records = 0;
  // The loop stops at the first record that takes the document past 30 MiB, so records is known
  // only afterwards. Each Cyrillic letter is one byte here and two in UTF-8, so the converted text
  // is larger than the input.
  while (doc.size() < (30u << 20)) {
    doc += "<item><code>" + std::to_string(records++) +
           "</code><name>\xCC\xEE\xEB\xEE\xEA\xEE 2,5%</name><price>12.50</price></item>\n";
  }
  doc += "</items>";
  int rows = 0;
  const long growth = test::PeakGrowthMiB([&] {
    auto reader = CreateDocumentReader("xml", doc, "");
    TCSVRow row;
    while (reader->ReadRow(row)) ++rows;
  });
  // One row more than the records, for the header.
  EXPECT_EQ(rows, records + 1);
  EXPECT_LT(growth, test::kImportMemoryMiB) << "peak memory growth in MiB";
}

// A type that is not recognised gives a null pointer and not an exception, so callers have to
// lower the case of a file extension first.
TEST(ImportXmlReader, TheFileTypeIsLowerCase) { EXPECT_EQ(CreateDocumentReader("XML", "<r/>", ""), nullptr); }

}  // namespace
}  // namespace vesmer::rest
