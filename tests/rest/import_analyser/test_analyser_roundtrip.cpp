// A proposed configuration imports the file it was proposed for: the
// analyser and the import agree on headers, group rows, font sizes and
// numbers, and the import of a price list through a test database completes
// with every goods row a line in its group.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rest/import/importanalyser.h"
#include "rest/import/importconfig.h"
#include "rest/importworker.h"
#include "rest/threadsync.h"
#include "tests/rest/import_analyser/analyserfixtures.h"
#include "tests/rest/workersettings.h"

namespace vesmer::rest {
namespace {

using json = nlohmann::ordered_json;
using test::kCsvPricelist;
using test::kPriceBodyColumns;

// One analysis with everything it was made from. Bytes is declared before Analyser and so is
// destroyed after it, which keeps the text alive for as long as the analyser can read it.
struct TAnalysis {
  std::string Bytes;
  std::unique_ptr<TImportAnalyser> Analyser;
  std::string Yaml;
  std::vector<std::string> Headers;
  std::string FileType;
  TImportConfig Config;
};

// Runs the analyser and parses its proposal, so the tests compare the analyser with the
// configuration the import would read. An empty type leaves the file type to be detected, and
// std::nullopt as schema stands for an analysis without the table's column list.
std::unique_ptr<TAnalysis> Analyse(const std::string& bytes, const std::string& type,
                                   const std::optional<TColumnList>& schema = kPriceBodyColumns) {
  auto a = std::make_unique<TAnalysis>();
  a->Bytes = bytes;
  // The analyser is given the copy in the heap-allocated struct, not the parameter: callers pass
  // temporaries, and returning the unique_ptr does not move the string.
  a->Analyser = std::make_unique<TImportAnalyser>(a->Bytes, type, 0, schema);
  a->Analyser->Analyse(a->Yaml, a->Headers, a->FileType);
  a->Config.Parse(a->Yaml);
  return a;
}

// The import's questions about one scanned row, answered as the file's reader
// answered the analyser.
class TScannedRowReader : public TDocumentReader {
 public:
  // Keeps a reference, so the row has to outlive the reader. ImportTakesAsGroupRow builds both
  // within one call.
  explicit TScannedRowReader(const TScannedRow& row) : FRow(row) {}
  // There is no next row to give: the cells go to IsGroupRow as an argument, and the reader is
  // there for the questions about merging and style.
  bool ReadRow(TCSVRow& row) override {
    row.clear();
    return false;
  }
  // A scanned row carries its merge flag and attributes for the first column, the one the proposed
  // rules name in detect_column. Other columns answer as unmerged and unstyled.
  bool IsMergedCell(int32_t column) override { return column == 0 && FRow.Merged; }
  TCellAttributes GetCellAttributes(int32_t column) override {
    return column == 0 ? FRow.Attributes : TCellAttributes();
  }

 private:
  const TScannedRow& FRow;
};

// Whether one of the configuration's hierarchy rules takes the row.
bool ImportTakesAsGroupRow(const TImportConfig& config, const TScannedRow& row) {
  // The rules are tried in order and the first match settles it, so a row that no level describes
  // is a goods row for the import.
  TScannedRowReader reader(row);
  for (const auto& rule : config.HierarchyRules) {
    if (TImportWorkerThread::IsGroupRow(reader, row.Cells, rule)) return true;
  }
  return false;
}

// Compares both sides row by row: the analyser's own IsGroupRow against the import's IsGroupRow
// run with the parsed rules. A difference would turn a heading into goods, or goods into a
// heading.
void ExpectSameGroupRows(const TAnalysis& a) {
  const auto& rows = a.Analyser->Rows();
  int groups = 0;
  // The scan starts below the header, because a title row above it with one filled cell would look
  // like a heading.
  for (size_t r = static_cast<size_t>(a.Analyser->HeaderRow()) + 1; r < rows.size(); ++r) {
    bool group = TImportAnalyser::IsGroupRow(rows[r]);
    groups += group ? 1 : 0;
    EXPECT_EQ(ImportTakesAsGroupRow(a.Config, rows[r]), group) << "row " << r << ": " << rows[r].Cells.at(0);
  }
  // Without this check a file in which neither side finds a heading would pass without testing
  // anything.
  EXPECT_GT(groups, 0);
}

TEST(ImportAnalyserAgreement, GroupRowsAreTheImportsGroupRows) {
  ExpectSameGroupRows(*Analyse(kCsvPricelist, "csv"));
  ExpectSameGroupRows(*Analyse(test::AnalyserWorkbook("pricelist.xlsx"), "xlsx"));
  // A row with one filled cell under the header and one beyond its width is
  // a goods row for both.
  auto a = Analyse("Назва;Ціна\nМолочне\nМолоко;30\nКефір;;;;у пляшці\n;;\nХліб;20\n", "csv");
  ExpectSameGroupRows(*a);
  // Row 3 is the Кефір row, counting the header as row 0. Its fifth cell lies beyond the two
  // header columns but still counts as filled.
  EXPECT_FALSE(TImportAnalyser::IsGroupRow(a->Analyser->Rows()[3]));
}

TEST(ImportAnalyserAgreement, FontSizesMatchTheRowsTheyCameFrom) {
  auto a = Analyse(test::AnalyserWorkbook("sizes.xlsx"), "xlsx");
  // The workbook has group rows in nine styles and the analyser proposes at most eight levels, so
  // the style of size 18 is left without a rule.
  ASSERT_EQ(a->Config.HierarchyRules.size(), 8u);
  int checked = 0;
  for (const auto& row : a->Analyser->Rows()) {
    if (!TImportAnalyser::IsGroupRow(row) || row.Attributes.FontSize == 18) continue;
    // The rule holds the size as rounded text, for instance 9.33 for 9.333, while the row keeps
    // the number it was read with. The import's comparison has to bridge that difference, or a
    // level would miss its own rows.
    std::string size = TImportAnalyser::FontSizeText(row.Attributes.FontSize);
    for (const auto& rule : a->Config.HierarchyRules) {
      if (rule.FontSize != size) continue;
      EXPECT_TRUE(TImportWorkerThread::MatchCellStyle(row.Attributes, rule))
          << row.Attributes.FontSize << " against font_size " << rule.FontSize;
      ++checked;
    }
  }
  // Eight rows with one rule each give 8. A lower count means that some row's size text is in no
  // rule, a higher one that two rules share a size.
  EXPECT_EQ(checked, 8) << "each level matches the rows it came from";
  // The ninth style has no level: its row is a goods row for the import.
  for (const auto& row : a->Analyser->Rows()) {
    if (row.Attributes.FontSize == 18) {
      EXPECT_FALSE(ImportTakesAsGroupRow(a->Config, row));
    }
  }
}

// With one sample per file the column is numeric exactly when that sample is, so the 70 per cent
// threshold plays no part. For example "1 2 3" becomes 123 and is a number, while "1,234.50"
// becomes 1.234.50 and is not.
TEST(ImportAnalyserAgreement, NumericSamplesAreNumbersForEnsureNumber) {
  for (const std::string sample : {"12,50", "1 200,00", "abc", "7", "1,234.50", "1\u00A0200", " 3 ", "\t5", "5\n",
                                   "-0,5", "1e3", ".5", "12,5,0", "1 2 3", "+4"}) {
    // XML keeps a cell's text as it is written.
    auto a = Analyse("<r><i><Name>x</Name><Val>" + sample + "</Val></i></r>", "xml");
    ASSERT_EQ(a->Analyser->Samples().size(), 2u);
    ASSERT_EQ(a->Analyser->Samples()[1], std::vector<std::string>{sample});
    // A result of "0" is taken to mean that the text is no number, so a sample whose value really
    // is zero cannot be added to the list.
    EXPECT_EQ(a->Analyser->IsNumericColumn(1), TImportWorkerThread::RuleEnsureNumber(sample) != "0")
        << "[" << sample << "] gives " << TImportWorkerThread::RuleEnsureNumber(sample);
  }
}

// ---- through the import into a test database ------------------------------------

class ImportAnalyserRoundTrip : public testing::Test {
 protected:
  // One database serves the whole suite, and the lines of earlier tests stay in it. Each test
  // therefore needs a DOC_NUM of its own to find its lines again.
  static void SetUpTestSuite() {
    db = new test::TestDatabase({"schema.sql"}, "analyser");
    // The proposed tag rules use the header text as the tag name. These two names match the
    // headers Бренд and Опис, whose values the tests read back with TagOf.
    db->Exec(
        "INSERT INTO TAG_NAMES (NAME) VALUES ('Бренд');"
        "INSERT INTO TAG_NAMES (NAME) VALUES ('Опис');");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    // Each test gets a fresh worker on the shared database.
    worker = std::make_unique<TDBWorkerThread>(nullptr, test::WorkerSettings(*db));
    worker->ColumnsOf("INC_PRICEBODY");  // connects and caches the column lists
  }

  // What one import leaves to check: the analysis, the job's final state and the stored lines in
  // the order of their IDs.
  struct TImported {
    std::unique_ptr<TAnalysis> Analysis;
    json Job;
    json Lines;
  };

  // Analyses the file with the database's column list, stores the proposed
  // text in S_BLOCKYAML, imports the file with it and reads the lines back.
  TImported AnalyseAndImport(const std::string& file, const std::string& type, const std::string& docNum) {
    TImported out;
    auto schema = worker->GetTableSchema("INC_PRICEBODY");
    // EXPECT is used because this function returns a value, and the ASSERT macros work only in
    // functions returning void.
    EXPECT_TRUE(schema.has_value());
    out.Analysis = Analyse(file, type, schema);
    int32_t block = worker->ExecReturningID(
        "INSERT INTO S_BLOCKYAML (NAME, BLOCK_CONTENT) VALUES (:P_NAME, :P_CONTENT) RETURNING ID",
        json{{"P_NAME", docNum}, {"P_CONTENT", out.Analysis->Yaml}});
    // The text goes through the database before it is used, so a change to its line ends or
    // Cyrillic letters would show here and not as a puzzling import result.
    EXPECT_EQ(worker->GetImportConfig(std::to_string(block)), out.Analysis->Yaml) << "stored as proposed";
    TImportJobStore store;
    auto job = store.CreateJob();
    TImportWorkerThread importer(job, file, std::to_string(block), json{{"DOC_NUM", docNum}}, worker.get(), &store);
    // Run is called directly and the job is read straight after it, so the import has to be
    // finished when Run returns.
    importer.Run();
    out.Job = json::parse(store.GetJobJSON(job->Id));
    // The left joins keep a line whose group or goods item is missing, so it shows up as a null
    // name and not as a missing line. The aliases keep the joined names apart from the line's own
    // NAME.
    out.Lines = worker->QueryToJSON(
        "SELECT B.*, G.NAME AS GROUP_NAME, G.PARENT AS GROUP_PARENT, P.NAME AS PARENT_NAME, T.NAME AS TOVAR_NAME, "
        "T.GROUP_ID AS TOVAR_GROUP "
        "FROM INC_PRICEBODY B JOIN INC_PRICE D ON D.ID = B.PRICE_ID "
        "LEFT JOIN R_GROUPS G ON G.ID = B.GROUP_ID LEFT JOIN R_GROUPS P ON P.ID = G.PARENT "
        "LEFT JOIN R_TOVAR T ON T.ID = B.TOVAR_ID WHERE D.DOC_NUM = :DOC ORDER BY B.ID",
        json{{"DOC", docNum}});
    return out;
  }

  // The value of the goods item's tag, or "".
  std::string TagOf(int64_t goodsId, const std::string& tag) {
    // CR_TOVAR_TAGS holds the ID of the value, not its text, hence the second join through
    // TAG_VALUES.
    json rows = worker->QueryToJSON(
        "SELECT V.TAG_VALUE FROM CR_TOVAR_TAGS C JOIN TAG_NAMES N ON N.ID = C.TAG_ID "
        "JOIN TAG_VALUES V ON V.ID = C.TAG_VALUE WHERE C.TOVAR_ID = :T AND N.NAME = :N",
        json{{"T", goodsId}, {"N", tag}});
    return rows.empty() ? std::string() : rows[0]["TAG_VALUE"].get<std::string>();
  }

  // The total counts goods rows, not headings: the CSV list with three goods under two headings
  // gives 3. Since nothing may be skipped, the imported count has to equal the total.
  static void ExpectCompleted(const json& job, int total) {
    EXPECT_EQ(job["status"], "completed") << job.dump();
    EXPECT_EQ(job["total"], total);
    EXPECT_EQ(job["imported"].get<int>() + job["skipped"].get<int>(), job["total"].get<int>());
    EXPECT_EQ(job["skipped"], 0) << job.dump();
  }

  static test::TestDatabase* db;
  std::unique_ptr<TDBWorkerThread> worker;
};
// A static data member that is not inline needs this definition outside the class, or the program
// does not link.
test::TestDatabase* ImportAnalyserRoundTrip::db = nullptr;

TEST_F(ImportAnalyserRoundTrip, CsvPriceList) {
  auto r = AnalyseAndImport(kCsvPricelist, "", "ANALYSER-CSV");
  ExpectCompleted(r.Job, 3);
  ASSERT_EQ(r.Lines.size(), 3u) << r.Lines.dump();
  // The rows stand in file order, because the lines are compared with them by index.
  struct {
    const char* Name;
    double Price;
    const char* Group;
    const char* Description;
  } expected[] = {{"Гречка 1кг", 47.5, "Крупи", "Ядриця"},
                  {"Рис 1кг", 55, "Крупи", "Довгозернистий"},
                  {"Борошно 2кг", 38.2, "Борошно", "Вищий ґатунок"}};
  for (size_t i = 0; i < 3; ++i) {
    const json& line = r.Lines[i];
    SCOPED_TRACE(line.dump());
    EXPECT_EQ(line["TOVAR_NAME"], expected[i].Name);
    EXPECT_GT(line["TOVAR_ID"].get<int64_t>(), 0);
    EXPECT_DOUBLE_EQ(line["PRICE"].get<double>(), expected[i].Price);
    EXPECT_EQ(line["UNIT"], "уп");
    EXPECT_EQ(line["GROUP_NAME"], expected[i].Group) << "the heading above the row";
    EXPECT_EQ(line["GROUP_PARENT"], 0) << "a top-level category";
    EXPECT_EQ(line["TOVAR_GROUP"], line["GROUP_ID"]) << "the goods item is made in that category";
    EXPECT_EQ(line["NAME"], "") << "the name feeds the goods item; the line has no column for it";
    EXPECT_EQ(TagOf(line["TOVAR_ID"].get<int64_t>(), "Опис"), expected[i].Description);
  }
  // The first two goods share a heading and must share one category; the third follows the next
  // heading and must have another.
  EXPECT_EQ(r.Lines[0]["GROUP_ID"], r.Lines[1]["GROUP_ID"]);
  EXPECT_NE(r.Lines[0]["GROUP_ID"], r.Lines[2]["GROUP_ID"]);
}

TEST_F(ImportAnalyserRoundTrip, XlsxPriceListWithTwoGroupLevels) {
  // The type is left empty, so the workbook has to be recognised by its first bytes.
  auto r = AnalyseAndImport(test::AnalyserWorkbook("pricelist.xlsx"), "", "ANALYSER-XLSX");
  EXPECT_EQ(r.Analysis->FileType, "xlsx");
  // Two levels make the first-level heading the parent of the second. The Соки line, for example,
  // has to end up in a group whose parent is Напої.
  ASSERT_EQ(r.Analysis->Analyser->Levels().size(), 2u);
  ExpectCompleted(r.Job, 5);
  ASSERT_EQ(r.Lines.size(), 5u) << r.Lines.dump();
  struct {
    const char* Name;
    const char* Ean;
    double Price;
    double Rrp;
    const char* Group;
    const char* Parent;
    const char* Brand;
  } expected[] = {{"Крупа гречана 1кг", "4820000000031", 47.5, 62.9, "Крупи", "Бакалія", "Козуб"},
                  {"Рис довгозернистий 1кг", "4820000000055", 55, 71.5, "Крупи", "Бакалія", "Козуб"},
                  {"Борошно пшеничне 2кг", "4820000000048", 38.2, 52, "Борошно", "Бакалія", "Сто пудів"},
                  {"Сік яблучний 1л", "4820000000123", 41.9, 54.5, "Соки", "Напої", "Сандора"},
                  {"Сік томатний 1л", "4820000000130", 39.99, 49.9, "Соки", "Напої", "Сандора"}};
  for (size_t i = 0; i < 5; ++i) {
    const json& line = r.Lines[i];
    SCOPED_TRACE(line.dump());
    EXPECT_EQ(line["TOVAR_NAME"], expected[i].Name);
    EXPECT_EQ(line["EAN13"], expected[i].Ean);
    EXPECT_DOUBLE_EQ(line["PRICE"].get<double>(), expected[i].Price);
    EXPECT_DOUBLE_EQ(line["PRICE_RRP"].get<double>(), expected[i].Rrp);
    EXPECT_EQ(line["GROUP_NAME"], expected[i].Group) << "the second-level heading";
    EXPECT_EQ(line["PARENT_NAME"], expected[i].Parent) << "under the first-level heading";
    EXPECT_EQ(line["TOVAR_GROUP"], line["GROUP_ID"]);
    EXPECT_EQ(TagOf(line["TOVAR_ID"].get<int64_t>(), "Бренд"), expected[i].Brand);
  }
}

TEST_F(ImportAnalyserRoundTrip, WithoutColumnList) {
  // Analysed while the database was not connected: every other column is a
  // tag column, and the proposal still imports.
  auto a = Analyse(kCsvPricelist, "csv", std::nullopt);
  // The steps of AnalyseAndImport are repeated here because that helper passes the database's
  // column list to the analysis.
  int32_t block = worker->ExecReturningID(
      "INSERT INTO S_BLOCKYAML (NAME, BLOCK_CONTENT) VALUES ('no list', :P_CONTENT) RETURNING ID",
      json{{"P_CONTENT", a->Yaml}});
  TImportJobStore store;
  auto job = store.CreateJob();
  TImportWorkerThread importer(job, kCsvPricelist, std::to_string(block), json{{"DOC_NUM", "ANALYSER-NOLIST"}},
                               worker.get(), &store);
  importer.Run();
  ExpectCompleted(json::parse(store.GetJobJSON(job->Id)), 3);
  json lines = worker->QueryToJSON(
      "SELECT B.UNIT, B.PRICE FROM INC_PRICEBODY B JOIN INC_PRICE D ON D.ID = B.PRICE_ID "
      "WHERE D.DOC_NUM = 'ANALYSER-NOLIST' ORDER BY B.ID");
  ASSERT_EQ(lines.size(), 3u);
  // The column's values go to a virtual field that the line does not store. The price is found by
  // its header keyword and needs no column list, so it still arrives.
  EXPECT_EQ(lines[0]["UNIT"], "") << "UNIT is a tag column now";
  EXPECT_DOUBLE_EQ(lines[0]["PRICE"].get<double>(), 47.5);
}

}  // namespace
}  // namespace vesmer::rest
