/*
 * Checks what the analyser proposes for a file, without a database. Most tests pass a small text
 * or a fixture workbook to Analyse, which runs the analyser, parses the proposed YAML and hands
 * back both for comparison. The analyser's results, such as field names, kinds, samples and
 * levels, are read after that run. Its static helpers are tested directly with single values. Two
 * tests compare whole proposals as text, so a change in wording, section order or line ends shows
 * there first, while ExpectSoundConfiguration checks that the parsed text keeps its meaning.
 */
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rest/import/importanalyser.h"
#include "rest/import/importconfig.h"
#include "tests/rest/import_analyser/analyserfixtures.h"
#include "tests/rest/peakmemory.h"

namespace vesmer::rest {
namespace {

using test::kCsvPricelist;
using test::kPriceBodyColumns;

// One analysis; the file's bytes live as long as the analyser reading them.
struct TAnalysis {
  // Declared ahead of Analyser so that it is destroyed later. The struct lives on the heap, so the
  // string keeps its address when Analyse returns.
  std::string Bytes;
  std::unique_ptr<TImportAnalyser> Analyser;
  std::string Yaml;
  std::vector<std::string> Headers;
  std::string FileType;
  TImportConfig Config;  // the proposed text, parsed
};

// The defaults suit the common case, a CSV text analysed with the table's column list. Parsing is
// part of each run, so a proposal that the configuration parser rejects with an exception fails
// the test that made it, whatever that test looks at.
std::unique_ptr<TAnalysis> Analyse(const std::string& bytes, const std::string& type = "csv", int32_t sheet = 0,
                                   std::optional<std::vector<std::string>> schema = kPriceBodyColumns) {
  auto a = std::make_unique<TAnalysis>();
  a->Bytes = bytes;
  a->Analyser = std::make_unique<TImportAnalyser>(a->Bytes, type, sheet, std::move(schema));
  a->Analyser->Analyse(a->Yaml, a->Headers, a->FileType);
  a->Config.Parse(a->Yaml);
  return a;
}

// The field name and kind that a lone header gets.
struct FieldCase {
  const char* Header;
  const char* Field;
  TColumnKind Kind;
  // False passes std::nullopt as the column list, as when the table's columns are not known.
  bool WithSchema = true;
};

// Lets GoogleTest name a failing case by its header; without it the parameter would be printed as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const FieldCase& c) { return os << c.Header; }

class ImportAnalyserFieldNames : public testing::TestWithParam<FieldCase> {};

TEST_P(ImportAnalyserFieldNames, HeaderGivesField) {
  const FieldCase& c = GetParam();
  // The file is one header row without goods, so the result rests on the header and the column
  // list alone. The optional is spelled out because a vector and std::nullopt have no common type
  // for the conditional.
  auto a = Analyse(std::string(c.Header) + "\n", "csv", 0,
                   c.WithSchema ? std::optional<std::vector<std::string>>(kPriceBodyColumns) : std::nullopt);
  ASSERT_EQ(a->Analyser->FieldNames().size(), 1u);
  EXPECT_EQ(a->Analyser->FieldNames()[0], c.Field);
  EXPECT_EQ(a->Analyser->Kinds()[0], c.Kind);
}

// The outcome depends on the header being alone. PRICE_RRP contains the price keyword and takes
// PRICE here, but behind another price column it goes to its own table column, as in the xlsx
// proposal below. "Price description" matches two keyword groups, and description wins.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportAnalyserFieldNames,
    testing::Values(
        // Name keywords come first, then description, then price, then the table's columns.
        FieldCase{"Назва", "item_name", ckItemName}, FieldCase{"Найменування товару", "item_name", ckItemName},
        FieldCase{"НОМЕНКЛАТУРА", "item_name", ckItemName}, FieldCase{"PRODUCT NAME", "item_name", ckItemName},
        FieldCase{"Продукт", "item_name", ckItemName}, FieldCase{"Опис товару", "item_name", ckItemName},
        FieldCase{"Назва (опис)", "item_name", ckItemName}, FieldCase{"Опис", "item_desc", ckDescription},
        FieldCase{"ХАРАКТЕРИСТИКИ", "item_desc", ckDescription}, FieldCase{"Description", "item_desc", ckDescription},
        FieldCase{"Price description", "item_desc", ckDescription}, FieldCase{"Ціна", "PRICE", ckPrice},
        FieldCase{"ЦІНА (грн)", "PRICE", ckPrice}, FieldCase{"Retail price", "PRICE", ckPrice},
        FieldCase{"PRICE_RRP", "PRICE", ckPrice}, FieldCase{"ean13", "EAN13", ckSchema},
        FieldCase{"Note", "NOTE", ckSchema}, FieldCase{"stock_qty", "STOCK_QTY", ckSchema},
        FieldCase{"Tovar_Id", "TOVAR_ID", ckSchema},
        // The line's key and its document's key are never fed from a file.
        FieldCase{"ID", "id", ckTag}, FieldCase{"Price_ID", "PRICE", ckPrice},
        FieldCase{"Unit of measure", "unit_of_measure", ckTag}, FieldCase{"Brand (EU)", "brand_eu", ckTag},
        FieldCase{"Бренд", "col", ckTag}, FieldCase{"Артикул / Article", "article", ckTag},
        // Without the column list every other column is a tag column.
        FieldCase{"EAN13", "ean13", ckTag, false}, FieldCase{"Ціна", "PRICE", ckPrice, false},
        // A column's own field never takes the name of a rule's field or of a group level.
        FieldCase{"TOVAR_ID", "tovar_id_2", ckTag, false}, FieldCase{"group id", "group_id_2", ckTag, false},
        FieldCase{"Level1", "level1_2", ckTag}));

// ASCII letters and digits are kept in lower case, and each run of other characters becomes one
// underscore, dropped at either end. In "Brand (EU)" the blank and the bracket together give one
// underscore, and the closing bracket gives none.
TEST(ImportAnalyser, MakeFieldName) {
  EXPECT_EQ(TImportAnalyser::MakeFieldName("Unit of measure"), "unit_of_measure");
  EXPECT_EQ(TImportAnalyser::MakeFieldName("Brand (EU)"), "brand_eu");
  EXPECT_EQ(TImportAnalyser::MakeFieldName("2nd price"), "f_2nd_price");
  // Cyrillic letters count as separators, so nothing is left of this header and the fallback name
  // is used.
  EXPECT_EQ(TImportAnalyser::MakeFieldName("Бренд"), "col");
  EXPECT_EQ(TImportAnalyser::MakeFieldName(""), "col");
  EXPECT_EQ(TImportAnalyser::MakeFieldName("  --A--  "), "a");
  EXPECT_EQ(TImportAnalyser::MakeFieldName("Вага, kg"), "kg");
  EXPECT_EQ(TImportAnalyser::MakeFieldName(std::string(40, 'X')), std::string(30, 'x'));
  EXPECT_EQ(TImportAnalyser::MakeFieldName(std::string(29, 'a') + "-b"), std::string(29, 'a'))
      << "the 30th character is the separator, which is dropped at the end";
  // The cut to 30 characters comes before the prefix: 32 digits become 30, and f_ makes the result
  // 32 long. A name that begins with a digit can therefore exceed 30 characters.
  EXPECT_EQ(TImportAnalyser::MakeFieldName("12345678901234567890123456789012"), "f_123456789012345678901234567890");
}

TEST(ImportAnalyser, KeywordsIgnoreLetterCaseInCyrillicAndLatin) {
  EXPECT_TRUE(TImportAnalyser::ContainsAnyKeyword("НАЗВА", TImportAnalyser::NameKeywords));
  EXPECT_TRUE(TImportAnalyser::ContainsAnyKeyword("Ціна", TImportAnalyser::PriceKeywords));
  EXPECT_TRUE(TImportAnalyser::ContainsAnyKeyword("ЦІНА", TImportAnalyser::PriceKeywords)) << "І is U+0406";
  EXPECT_TRUE(TImportAnalyser::ContainsAnyKeyword("PrIcE", TImportAnalyser::PriceKeywords));
  EXPECT_FALSE(TImportAnalyser::ContainsAnyKeyword("Вартість", TImportAnalyser::PriceKeywords));
  // The bytes include a broken two-byte sequence and a lead byte at the very end. Lower-casing
  // must neither fail on them nor read past the end.
  EXPECT_FALSE(TImportAnalyser::ContainsAnyKeyword(std::string("\xFF\xC3N\xD0", 4), TImportAnalyser::NameKeywords))
      << "bytes that are no UTF-8 are kept as they are";
}

TEST(ImportAnalyser, KeywordPrecedenceAcrossColumns) {
  // Two price columns: the first is the price; the second is looked up in the
  // column list (PRICE is the price's already) and becomes a tag column.
  auto a = Analyse("Ціна;Price;Ціна опт;Назва;Опис;Назва товару\n");
  // The name price would differ from PRICE in letter case alone, so it gets a number. A second
  // name column is treated differently from a second price: it keeps its kind and gets
  // item_name_2.
  EXPECT_EQ(a->Analyser->FieldNames(),
            (std::vector<std::string>{"PRICE", "price_2", "col", "item_name", "item_desc", "item_name_2"}));
  EXPECT_EQ(a->Analyser->Kinds(),
            (std::vector<TColumnKind>{ckPrice, ckTag, ckTag, ckItemName, ckDescription, ckItemName}));
  // A repeated header gets no field: the import would fill the first
  // column's field from both columns.
  a = Analyse("Назва;Ціна;Назва\n");
  EXPECT_EQ(a->Analyser->FieldNames(), (std::vector<std::string>{"item_name", "PRICE", ""}));
  // The left-out column is reported as a YAML comment with column numbers counted from 1, so the
  // person reading the proposal can find it in the file.
  EXPECT_NE(a->Yaml.find("    PRICE: Ціна\r\n    # column 3 left out, its header repeats that of column 1 (the import "
                         "fills one field from both, the later column wins)\r\nvirtual_fields:\r\n    - item_name\r\n"
                         "processing_rules:"),
            std::string::npos)
      << a->Yaml;
  // Cyrillic headers that match nothing.
  a = Analyse("Бренд;Країна;Колір\n");
  EXPECT_EQ(a->Analyser->FieldNames(), (std::vector<std::string>{"col", "col_2", "col_3"}));
  // A table column fed by the first of two equal headers; a tag column before
  // it does not take the table column's name.
  a = Analyse("Note:;UNIT;Unit;NOTE\n");
  // "Note:" is no table column because of its colon, and its own name note would clash with NOTE,
  // which the fourth header feeds. Table columns therefore have to be settled for the whole row
  // before tag columns are named.
  EXPECT_EQ(a->Analyser->FieldNames(), (std::vector<std::string>{"note_2", "UNIT", "unit_2", "NOTE"}));
  EXPECT_EQ(a->Analyser->Kinds(), (std::vector<TColumnKind>{ckTag, ckSchema, ckTag, ckSchema}));
  EXPECT_EQ(a->Analyser->SchemaKinds(), (std::vector<std::string>{"", "string", "", "string"}));
}

TEST(ImportAnalyser, FileTypeFromTheFirstBytes) {
  EXPECT_EQ(TImportAnalyser::DetectFileType("PK\x03\x04"), "xlsx");
  EXPECT_EQ(TImportAnalyser::DetectFileType(std::string("\xD0\xCF\x11\xE0\xA1\xB1", 6)), "xls");
  // Three of the signature's bytes are not enough, so a short or cut-off file falls back to csv.
  // The single "P" and the empty text below check the same for inputs shorter than a signature.
  EXPECT_EQ(TImportAnalyser::DetectFileType(std::string("\xD0\xCF\x11", 3)), "csv");
  EXPECT_EQ(TImportAnalyser::DetectFileType("<?xml version=\"1.0\"?>"), "xml");
  EXPECT_EQ(TImportAnalyser::DetectFileType("\xEF\xBB\xBFНазва;Ціна"), "csv");
  EXPECT_EQ(TImportAnalyser::DetectFileType("P"), "csv");
  EXPECT_EQ(TImportAnalyser::DetectFileType(""), "csv");

  auto a = Analyse("\xEF\xBB\xBFНазва;Ціна\nМолоко;30\n", "");
  EXPECT_EQ(a->FileType, "csv");
  // The byte order mark must not stay in the first header, or neither the name keyword's column
  // nor its mapping would carry the plain text Назва.
  EXPECT_EQ(a->Headers, (std::vector<std::string>{"Назва", "Ціна"}));
  a = Analyse("<prices><item><Name>Milk</Name><Price>30</Price></item></prices>", "");
  EXPECT_EQ(a->FileType, "xml");
  EXPECT_EQ(a->Headers, (std::vector<std::string>{"Name", "Price"}));
  EXPECT_NE(a->Yaml.find("file_type: xml\r\n"), std::string::npos);

  std::string yaml = "x", type;
  std::vector<std::string> headers{"x"};
  std::string damaged = "PK\x03\x04 not a workbook";
  // The analyser is called directly because the helper would lose the output arguments when the
  // exception passes through it.
  TImportAnalyser analyser(damaged, "", 0, std::nullopt);
  EXPECT_THROW(analyser.Analyse(yaml, headers, type), TDocumentError);
  // The type is set before the workbook is opened, so a caller can still tell the user what kind
  // of file failed.
  EXPECT_EQ(type, "xlsx");
}

// A type without a reader and a file without rows are no errors: the type is reported, while the
// text and headers stay empty. The helper parses that empty text too, so the configuration has to
// accept it.
TEST(ImportAnalyser, NothingToProposeWithoutReaderRowsOrCells) {
  auto a = Analyse("Назва;Ціна\n", "ods");
  EXPECT_EQ(a->FileType, "ods");
  EXPECT_EQ(a->Yaml, "");
  EXPECT_TRUE(a->Headers.empty());
  a = Analyse("\r\n   \r\n", "csv");
  EXPECT_EQ(a->FileType, "csv");
  EXPECT_EQ(a->Yaml, "");
  EXPECT_TRUE(a->Headers.empty());
}

// The header is the row with the highest score, where a text cell counts 2 and a number 1.
TEST(ImportAnalyser, HeaderRowBelowTitleRows) {
  // A title (2) above a header of five texts (10).
  auto a = Analyse("Прайс-лист на березень 2026 року\nНазва;Артикул;Ціна;Бренд;Країна\nМолоко;M-1;30,5;Галичина;UA\n");
  EXPECT_EQ(a->Analyser->HeaderRow(), 1);
  EXPECT_EQ(a->Analyser->ColumnCount(), 5);
  EXPECT_EQ(a->Headers, (std::vector<std::string>{"Назва", "Артикул", "Ціна", "Бренд", "Країна"}));

  // Numbers score less than texts: a goods row with numbers loses to the header.
  a = Analyse("Постачальник;ТОВ Зерно\nДата;01.03.2026\nNAME;PRICE;QTY\nMilk;12.5;3\nBread;1e3;-2\n");
  EXPECT_EQ(a->Analyser->HeaderRow(), 2);

  // Equal scores: the earliest row wins; a row of numbers ties with a row of texts of half its width.
  a = Analyse("1;2;3;4;5;6\nA;B;C\n");
  EXPECT_EQ(a->Analyser->HeaderRow(), 0);

  // Only the first 20 rows are candidates.
  std::string text;
  // Each of these rows holds one text and scores 2. The row added after them would win with 6 but
  // is the twenty-first, so the first of the equal rows is chosen.
  for (int i = 0; i < 20; ++i) text += "Рядок " + std::to_string(i) + "\n";
  text += "Назва;Ціна;Бренд\n";
  a = Analyse(text);
  EXPECT_EQ(a->Analyser->HeaderRow(), 0);

  // Rows of empty cells only: the first row, with its cells, is the header.
  a = Analyse(";;;\n;;\n");
  EXPECT_EQ(a->Analyser->HeaderRow(), 0);
  EXPECT_EQ(a->Analyser->ColumnCount(), 4);
  // The mapping and processing sections are expected as bare keys with nothing under them, and the
  // parser has to accept that, since the helper has already parsed this text.
  EXPECT_EQ(a->Yaml,
            "---\r\n# Auto-generated by Vesrest import analyser. Review before use.\r\nimport_type: pricelist\r\n"
            "file_type: csv\r\nmapping_rules:\r\nvirtual_fields:\r\n    - level1\r\nprocessing_rules:\r\n"
            "hierarchy_rules:\r\n    - group_field: level1\r\n"
            "      detect_column: 0\r\n      detect_method: single_value\r\n...\r\n")
      << "the row of empty cells after the header is a group row";
}

TEST(ImportAnalyser, NumberDetection) {
  for (const char* n : {"0", "12", "-3", "+4", "12.5", ".5", "5.", "1e3", "1.5E-7", "-0.5"}) {
    EXPECT_TRUE(TImportAnalyser::IsDecimalNumber(n)) << n;
  }
  // The last few are texts that strtod would accept in whole or in part, such as 0x10, inf, nan
  // and 12abc. Taking them for numbers would give a text column a number rule.
  for (const char* n : {"", "-", ".", "12,5", "1 200", "1.2.3", "1e", "e3", "0x10", "inf", "nan", "12abc"}) {
    EXPECT_FALSE(TImportAnalyser::IsDecimalNumber(n)) << n;
  }

  // 12,50 and 1 200,00 are numbers once the first comma is a point and the
  // spaces are gone; abc is not: 2 of 3 is below 70 per cent.
  auto a = Analyse("Код;Вага\nA;12,50\nB;1 200,00\nC;abc\n");
  ASSERT_EQ(a->Analyser->Samples().size(), 2u);
  EXPECT_EQ(a->Analyser->Samples()[1], (std::vector<std::string>{"12,50", "1 200,00", "abc"}));
  EXPECT_FALSE(a->Analyser->IsNumericColumn(1));
  EXPECT_EQ(a->Yaml.find("processing_rules:"), std::string::npos);
  // A fourth sample 7: 3 of 4.
  a = Analyse("Код;Вага\nA;12,50\nB;1 200,00\nC;abc\nD;7\n");
  // Three of four is 75 per cent, which is above the threshold.
  EXPECT_TRUE(a->Analyser->IsNumericColumn(1));
  EXPECT_FALSE(a->Analyser->IsNumericColumn(0));
  // Neither header has a Latin letter, so they are named col and col_2; the weights are in the
  // second.
  EXPECT_NE(a->Yaml.find("processing_rules:\r\n    col_2: ensure_number\r\n"), std::string::npos) << a->Yaml;
  // Only the first comma becomes a point; a no-break space is no blank, as for ensure_number.
  a = Analyse("Код;Вага\nA;1,234,5\nB;1\u00A0200\nC;7\n");
  // Of the three samples only 7 is a number: 1,234,5 turns into 1.234,5 with a comma left over,
  // and the no-break space stays inside 1 200.
  EXPECT_FALSE(a->Analyser->IsNumericColumn(1));
  // A number column of the table is normalised whatever its samples.
  a = Analyse("Код;STOCK_QTY;NOTE\nA;many;x\n");
  // The column list decides for a table column, so even the sample "many" leads to the rule. NOTE
  // is a string column and gets none.
  EXPECT_NE(a->Yaml.find("processing_rules:\r\n    STOCK_QTY: ensure_number\r\n"), std::string::npos) << a->Yaml;
}

TEST(ImportAnalyser, ProposedTextForCsv) {
  auto a = Analyse(kCsvPricelist);
  EXPECT_EQ(a->FileType, "csv");
  // The headers are returned as read, including the last one with its trailing blank, although the
  // proposal leaves that column out.
  EXPECT_EQ(a->Headers,
            (std::vector<std::string>{"Назва товару", "Опис", "Ціна", "Ціна опт", "UNIT", "Вага, кг", "Примітка "}));
  // GROUP_ID comes before TOVAR_ID, whose group_field parameter refers to it. UNIT is a table
  // column, so it is neither virtual nor a tag. The second price column is a tag column, but its
  // samples are numbers and it is normalised like the price.
  EXPECT_EQ(a->Yaml,
            "---\r\n"
            "# Auto-generated by Vesrest import analyser. Review before use.\r\n"
            "import_type: pricelist\r\n"
            "file_type: csv\r\n"
            "mapping_rules:\r\n"
            "    item_name: Назва товару\r\n"
            "    item_desc: Опис\r\n"
            "    PRICE: Ціна\r\n"
            "    col: Ціна опт\r\n"
            "    UNIT: UNIT\r\n"
            "    col_2: Вага, кг\r\n"
            "    # column 7 left out, no mapping can match its header \"Примітка \" (a line break, or blanks at its "
            "ends)\r\n"
            "virtual_fields:\r\n"
            "    - item_name\r\n"
            "    - item_desc\r\n"
            "    - col\r\n"
            "    - col_2\r\n"
            "    - level1\r\n"
            "processing_rules:\r\n"
            "    GROUP_ID:\r\n"
            "        rule: resolve_group_path\r\n"
            "        params:\r\n"
            "            fields: level1\r\n"
            "            root_group_id: 0\r\n"
            "    TOVAR_ID:\r\n"
            "        rule: find_or_create_item\r\n"
            "        params:\r\n"
            "            name_field: item_name\r\n"
            "            group_field: GROUP_ID\r\n"
            "            tovar_type: 1\r\n"
            "    PRICE: ensure_number\r\n"
            "    col: ensure_number\r\n"
            "    col_2: ensure_number\r\n"
            "hierarchy_rules:\r\n"
            "    - group_field: level1\r\n"
            "      detect_column: 0\r\n"
            "      detect_method: single_value\r\n"
            "tag_rules:\r\n"
            "    - tag_name: Опис\r\n"
            "      source_field: item_desc\r\n"
            "    - tag_name: Ціна опт\r\n"
            "      source_field: col\r\n"
            "    - tag_name: Вага, кг\r\n"
            "      source_field: col_2\r\n"
            "...\r\n");
}

TEST(ImportAnalyser, ProposedTextForXlsx) {
  auto a = Analyse(test::AnalyserWorkbook("pricelist.xlsx"), "");
  EXPECT_EQ(a->FileType, "xlsx");
  // Two rows precede the header, which is therefore the third row, index 2.
  EXPECT_EQ(a->Analyser->HeaderRow(), 2);
  EXPECT_EQ(a->Headers, (std::vector<std::string>{"Найменування", "Артикул", "EAN13", "Ціна, грн", "PRICE_RRP", "Бренд",
                                                  "Примітка\n(коментар)", "Країна "}));
  // The line break in the seventh header is written as \n inside the comment, because a real one
  // would end the comment and leave stray text in the YAML. EAN13 holds digits but is a table
  // column, so its samples earn it no number rule. The second level has no bg_color line, and its
  // rule then sets no condition on the background.
  EXPECT_EQ(a->Yaml,
            "---\r\n"
            "# Auto-generated by Vesrest import analyser. Review before use.\r\n"
            "import_type: pricelist\r\n"
            "file_type: xlsx\r\n"
            "mapping_rules:\r\n"
            "    item_name: Найменування\r\n"
            "    col: Артикул\r\n"
            "    EAN13: EAN13\r\n"
            "    PRICE: Ціна, грн\r\n"
            "    PRICE_RRP: PRICE_RRP\r\n"
            "    col_2: Бренд\r\n"
            "    # column 7 left out, no mapping can match its header \"Примітка\\n(коментар)\" (a line break, or "
            "blanks at its ends)\r\n"
            "    # column 8 left out, no mapping can match its header \"Країна \" (a line break, or blanks at its "
            "ends)\r\n"
            "virtual_fields:\r\n"
            "    - item_name\r\n"
            "    - col\r\n"
            "    - col_2\r\n"
            "    - level1\r\n"
            "    - level2\r\n"
            "processing_rules:\r\n"
            "    GROUP_ID:\r\n"
            "        rule: resolve_group_path\r\n"
            "        params:\r\n"
            "            fields: level1;level2\r\n"
            "            root_group_id: 0\r\n"
            "    TOVAR_ID:\r\n"
            "        rule: find_or_create_item\r\n"
            "        params:\r\n"
            "            name_field: item_name\r\n"
            "            group_field: GROUP_ID\r\n"
            "            tovar_type: 1\r\n"
            "    PRICE: ensure_number\r\n"
            "    PRICE_RRP: ensure_number\r\n"
            "hierarchy_rules:\r\n"
            "    - group_field: level1\r\n"
            "      detect_column: 0\r\n"
            "      detect_method: merged_cells\r\n"
            "      bg_color: FFFF00\r\n"
            "      font_color: 000000\r\n"
            "      bold: true\r\n"
            "      font_size: 12\r\n"
            "    - group_field: level2\r\n"
            "      detect_column: 0\r\n"
            "      detect_method: single_value\r\n"
            "      font_color: 0000FF\r\n"
            "      bold: true\r\n"
            "      font_size: 10.5\r\n"
            "tag_rules:\r\n"
            "    - tag_name: Артикул\r\n"
            "      source_field: col\r\n"
            "    - tag_name: Бренд\r\n"
            "      source_field: col_2\r\n"
            "...\r\n");
}

TEST(ImportAnalyser, SheetLine) {
  auto a = Analyse("Назва;Ціна\n", "csv", 0);
  // Sheet 0 is the default and is not written, so the proposal stays free of a setting that
  // changes nothing.
  EXPECT_EQ(a->Yaml.find("sheet:"), std::string::npos);
  a = Analyse("Назва;Ціна\n", "csv", 2);
  EXPECT_NE(a->Yaml.find("file_type: csv\r\nsheet: 2\r\nmapping_rules:\r\n"), std::string::npos);
  EXPECT_EQ(a->Config.Sheet, "2");
  // A workbook without that sheet is read from its first.
  a = Analyse(test::AnalyserWorkbook("pricelist.xlsx"), "xlsx", 5);
  // The proposal keeps the number that was asked for, although the rows came from the first sheet,
  // as the header row shows.
  EXPECT_EQ(a->Config.Sheet, "5");
  EXPECT_EQ(a->Analyser->HeaderRow(), 2);
}

TEST(ImportAnalyser, NoProcessingWithoutNamePriceLevelsOrNumbers) {
  // Both goods rows have two filled cells, so no row is a heading, and A-1 is no number. The
  // processing and hierarchy sections are then missing altogether, keys included.
  auto a = Analyse("Код;Бренд\nA-1;Галичина\nA-2;Яготинське\n");
  EXPECT_EQ(a->Yaml,
            "---\r\n# Auto-generated by Vesrest import analyser. Review before use.\r\nimport_type: pricelist\r\n"
            "file_type: csv\r\nmapping_rules:\r\n    col: Код\r\n    col_2: Бренд\r\nvirtual_fields:\r\n"
            "    - col\r\n    - col_2\r\ntag_rules:\r\n    - tag_name: Код\r\n      source_field: col\r\n"
            "    - tag_name: Бренд\r\n      source_field: col_2\r\n...\r\n");
}

TEST(ImportAnalyser, HeadersThatNoMappingCanMatchAreLeftOut) {
  // A quoted CSV field keeps its blanks; a field of blanks only is no empty header either.
  auto a = Analyse("Назва;\" Ціна\";\"   \";;Бренд\nМолоко;30\n");
  // The empty fourth header is left out without a comment, unlike the two with blanks, and Бренд
  // still gets col because columns left out use up no name.
  EXPECT_EQ(a->Analyser->FieldNames(), (std::vector<std::string>{"item_name", "", "", "", "col"}));
  // A column left out counts as a tag column even if its header contains a keyword, so " Ціна"
  // does not become the price.
  EXPECT_EQ(a->Analyser->Kinds(), (std::vector<TColumnKind>{ckItemName, ckTag, ckTag, ckTag, ckTag}));
  EXPECT_NE(a->Yaml.find("mapping_rules:\r\n    item_name: Назва\r\n"
                         "    # column 2 left out, no mapping can match its header \" Ціна\" (a line break, or blanks "
                         "at its ends)\r\n"
                         "    # column 3 left out, no mapping can match its header \"   \" (a line break, or blanks at "
                         "its ends)\r\n"
                         "    col: Бренд\r\nvirtual_fields:\r\n"),
            std::string::npos)
      << a->Yaml;
  EXPECT_EQ(a->Yaml.find("PRICE"), std::string::npos) << "no price column is proposed";
  EXPECT_EQ(a->Config.MappingRules.Count(), 2u);

  // A tab inside a header reads back unchanged, so it is mapped as it is.
  a = Analyse("Назва;Ціна\tопт\nМолоко;30\n");
  // The value is read from the parsed configuration, so this covers both writing the tab and
  // reading it back.
  EXPECT_EQ(a->Config.MappingRules.Value("PRICE"), "Ціна\tопт");

  // A header can be mapped if it is not empty, has no blank, tab or line break at its ends and no
  // line break inside. Other control characters inside are allowed, as the next case shows.
  EXPECT_TRUE(TImportAnalyser::IsMappableHeader("Ціна, грн"));
  EXPECT_TRUE(TImportAnalyser::IsMappableHeader("a\x01z"));
  EXPECT_FALSE(TImportAnalyser::IsMappableHeader(""));
  EXPECT_FALSE(TImportAnalyser::IsMappableHeader("Ціна "));
  EXPECT_FALSE(TImportAnalyser::IsMappableHeader("\tЦіна"));
  EXPECT_FALSE(TImportAnalyser::IsMappableHeader("Ціна\r"));
  EXPECT_FALSE(TImportAnalyser::IsMappableHeader("Ціна\nгрн"));
  EXPECT_FALSE(TImportAnalyser::IsMappableHeader("Ціна\rгрн"));
}

// Whatever the file, the proposed text parses into what the analyser meant:
// each mapping's source is the header cell exactly, every field is virtual or
// a column of the table, and group fields never reach the line.
void ExpectSoundConfiguration(const TAnalysis& a) {
  // Names and headers run in parallel by column index, so names[i] belongs to Headers[i].
  const auto& names = a.Analyser->FieldNames();
  size_t mapped = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // An empty name marks a column that was left out, which must have no mapping; the count after
    // the loop confirms that none was added.
    if (names[i].empty()) continue;
    ++mapped;
    EXPECT_EQ(a.Config.MappingRules.Value(names[i]), a.Headers[i]) << names[i];
    // The import looks a field up by its header. If two mapped columns had the same header, one of
    // them would get the other's field here.
    EXPECT_EQ(a.Config.GetTargetForSource(a.Headers[i]), names[i]) << "duplicate header " << a.Headers[i];
  }
  EXPECT_EQ(a.Config.MappingRules.Count(), mapped);
  std::vector<std::string> fields;
  a.Config.GetMappedTargets(fields);
  a.Config.GetProcessingFields(fields);
  for (const auto& f : fields) {
    bool column = false;
    // An entry of the column list starts with the column name and an equals sign. With the sign in
    // the search, PRICE does not match the entry of PRICE_RRP, and rfind with position 0 tests the
    // start of the entry alone.
    for (const auto& c : kPriceBodyColumns) column = column || c.rfind(f + "=", 0) == 0;
    EXPECT_TRUE(column || a.Config.IsVirtualField(f)) << f;
  }
  // A group field that were not virtual would be written to the line as a column the table does
  // not have.
  for (const auto& rule : a.Config.HierarchyRules) EXPECT_TRUE(a.Config.IsVirtualField(rule.GroupField));
  ASSERT_EQ(a.Config.HierarchyRules.size(), a.Analyser->Levels().size());
  for (size_t i = 0; i < a.Config.TagRules.size(); ++i) {
    EXPECT_TRUE(a.Config.IsVirtualField(a.Config.TagRules[i].SourceField));
  }
}

TEST(ImportAnalyser, ProposedTextsParseAsMeant) {
  ExpectSoundConfiguration(*Analyse(kCsvPricelist));
  ExpectSoundConfiguration(*Analyse(test::AnalyserWorkbook("pricelist.xlsx"), "xlsx"));
  ExpectSoundConfiguration(*Analyse(test::AnalyserWorkbook("sizes.xlsx"), "xlsx"));
  // These headers compete for the same names: three that contain the price keyword, three
  // spellings of Note, a column that a rule writes, the two keys, and one named like a group
  // level.
  ExpectSoundConfiguration(*Analyse("Ціна;Price;PRICE_RRP;Note:;NOTE;Note;TOVAR_ID;ID;Price_ID;Назва;level2\n"));

  auto a = Analyse(test::AnalyserWorkbook("pricelist.xlsx"), "xlsx");
  // The pointers refer to rules inside a->Config, so they are valid while this analysis is kept.
  const TProcessingRule* item = a->Config.GetProcessingRule("TOVAR_ID");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Rule, "find_or_create_item");
  ASSERT_TRUE(item->Params.has_value()) << "the goods rule keeps its parameters";
  EXPECT_EQ(item->Params->Value("name_field"), "item_name");
  EXPECT_EQ(item->Params->Value("group_field"), "GROUP_ID");
  EXPECT_EQ(item->Params->Value("tovar_type"), "1");
  const TProcessingRule* group = a->Config.GetProcessingRule("GROUP_ID");
  ASSERT_NE(group, nullptr);
  ASSERT_TRUE(group->Params.has_value());
  // The level fields are joined by semicolons from the outermost level inwards, the order in which
  // the group path is built.
  EXPECT_EQ(group->Params->Value("fields"), "level1;level2");
  EXPECT_EQ(a->Config.ImportType, "pricelist");
  EXPECT_EQ(a->Config.FileType, "xlsx");
}

TEST(ImportAnalyser, OneRulePerField) {
  // A table column that a rule already writes gets no second rule.
  auto a = Analyse("Назва;TOVAR_ID;GROUP_ID;Ціна\nГрупа\nМолоко;1;2;30\n");
  std::vector<std::string> fields;
  a->Config.GetProcessingFields(fields);
  // The Група row gives a level and so the GROUP_ID rule, and the name column gives the TOVAR_ID
  // rule. The file's own columns of those names must not add an ensure_number rule on top.
  EXPECT_EQ(fields, (std::vector<std::string>{"GROUP_ID", "TOVAR_ID", "PRICE"}));
  // The column stays mapped; it is the second rule that is left out.
  EXPECT_EQ(a->Config.MappingRules.Value("TOVAR_ID"), "TOVAR_ID");
}

TEST(ImportAnalyser, GroupRows) {
  // A row with one filled cell within the header's width but another beyond
  // it is a goods row, as the import sees it: it counts the whole row.
  auto a = Analyse("Назва;Ціна\nМолочне\nМолоко;30\nКефір;;;;у пляшці\n;;\nХліб;20\n");
  ASSERT_EQ(a->Analyser->Levels().size(), 1u) << "the heading and the row of empty cells share one style";
  // Samples come from goods rows: the heading Молочне and the row of empty cells add nothing,
  // while Кефір counts because of its cell beyond the header.
  EXPECT_EQ(a->Analyser->Samples()[0], (std::vector<std::string>{"Молоко", "Кефір", "Хліб"}));
  EXPECT_EQ(a->Analyser->Levels()[0].DetectMethod, "single_value");
  // CSV carries no styles, so the level's style settings stay empty and the rule rests on the
  // single filled cell.
  EXPECT_EQ(a->Analyser->Levels()[0].FontSize, "");
  EXPECT_EQ(a->Analyser->Levels()[0].Bold, "");

  // Styles: one level per style, at most eight; sizes keep their decimals.
  a = Analyse(test::AnalyserWorkbook("sizes.xlsx"), "xlsx");
  std::vector<std::string> sizes;
  for (const auto& level : a->Analyser->Levels()) sizes.push_back(level.FontSize);
  // The levels follow the order in which their styles appear. The ninth style, of size 18, comes
  // too late and is dropped.
  EXPECT_EQ(sizes, (std::vector<std::string>{"8", "9.33", "10.5", "11.01", "12.75", "14", "15.5", "16"}));
  ASSERT_EQ(a->Analyser->Levels().size(), 8u);
  EXPECT_EQ(a->Analyser->Levels()[7].Name, "level8");
  const TProcessingRule* group = a->Config.GetProcessingRule("GROUP_ID");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->Params->Value("fields"), "level1;level2;level3;level4;level5;level6;level7;level8");
}

// The analysis keeps its first rows: rows that show more than the file
// holds (here fifteen header columns of one name read the same 1 MiB
// element) end it once they hold more than 64 MiB together.
TEST(ImportAnalyser, FirstRowsBeyondTheirBoundEndTheAnalysis) {
  // The first record has fifteen elements of one name and so sets fifteen columns, all of which
  // find the same element in the later records.
  std::string doc = "<r><i>";
  for (int i = 0; i < 15; ++i) doc += "<a/>";
  doc += "</i>";
  // With its tags each record stays just under 1 MiB in the file, but as a row it holds fifteen
  // copies of the text, about 15 MiB.
  for (int i = 0; i < 20; ++i) doc += "<i><a>" + std::string((1 << 20) - 16, 'x') + "</a></i>";
  doc += "</r>";
  std::string error;
  const long growth = test::PeakGrowthMiB([&] {
    // The exception is caught inside the measured call, so the peak memory is still returned and
    // the message can be checked afterwards.
    try {
      Analyse(doc, "xml");
    } catch (const TDocumentError& e) {
      error = e.what();
    }
  });
  // Four large rows make about 60 MiB and the fifth brings the sum to about 75. With the header
  // and the empty record before them, that is row 7.
  EXPECT_EQ(error, "The first 7 rows of the file hold more than 64 MiB of text")
      << "the header, the empty first record, and four of some 15 MiB fit";
  EXPECT_LT(growth, test::kImportMemoryMiB) << "peak memory growth in MiB";

  // That many separators make one field more than the limit allows.
  std::string wide = "a;b\n" + std::string(kImportMaxFields, ';');
  EXPECT_THROW(Analyse(wide), TDocumentError) << "the reader's bounds hold for the analysis";
}

// Sizes are rounded to two decimals and trailing zeros are dropped, so 11.996 becomes 12.00 and is
// written as 12.
TEST(ImportAnalyser, FontSizeText) {
  EXPECT_EQ(TImportAnalyser::FontSizeText(12), "12");
  EXPECT_EQ(TImportAnalyser::FontSizeText(10.5), "10.5");
  EXPECT_EQ(TImportAnalyser::FontSizeText(12.75), "12.75");
  EXPECT_EQ(TImportAnalyser::FontSizeText(9.333), "9.33");
  EXPECT_EQ(TImportAnalyser::FontSizeText(11.996), "12");
  // Zero, negative and undefined sizes give an empty text, which stands for no size, so no
  // font_size condition is made from them.
  EXPECT_EQ(TImportAnalyser::FontSizeText(0), "");
  EXPECT_EQ(TImportAnalyser::FontSizeText(-3), "");
  EXPECT_EQ(TImportAnalyser::FontSizeText(std::numeric_limits<double>::quiet_NaN()), "");
}

}  // namespace
}  // namespace vesmer::rest
