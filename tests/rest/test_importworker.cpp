/*
 * Runs the import worker against scripted rows and a fake database, then compares the job's JSON,
 * the lines handed to the database and the order of its calls with expected text. Most tests call
 * the worker on the test's own thread, so the outcome is complete when the call returns. The stop
 * tests instead start it on a registry thread and end it midway through the rows. Tests of size,
 * memory and pace pass real CSV text and leave the reader to the worker. Fixed ids in the fake
 * database make each path recognizable in the expected strings.
 */
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/logger.h"
#include "rest/importworker.h"
#include "tests/rest/peakmemory.h"
#include "tests/support/tempdir.h"
#include "tests/support/testlog.h"

namespace vesmer::rest {
namespace {

using json = nlohmann::ordered_json;

// One log file for the whole test process; each test reads its own lines.
[[maybe_unused]] auto* gLog = test::UseTestLog("importworker.log");

std::string LogText() { return test::TestLogText(); }

// Rows as a test lists them, with merged cells and cell styles per row.
class TScriptedReader : public TDocumentReader {
 public:
  // One row of the script. Merged and Styles are keyed by zero-based column, and a column not
  // listed counts as unmerged with default attributes, so plain rows need nothing but their cells.
  struct TRow {
    TRow(TCSVRow cells, std::set<int32_t> merged = {}, std::map<int32_t, TCellAttributes> styles = {})
        : Cells(std::move(cells)), Merged(std::move(merged)), Styles(std::move(styles)) {}
    TCSVRow Cells;
    std::set<int32_t> Merged;
    std::map<int32_t, TCellAttributes> Styles;
  };
  explicit TScriptedReader(std::vector<TRow> rows) : FRows(std::move(rows)) {}
  // Hands out the next row and makes it the one the cell queries answer for. At the end it clears
  // the caller's row and returns false, while FCurrent stays on the last row read.
  bool ReadRow(TCSVRow& row) override {
    if (FNext >= FRows.size()) {
      row.clear();
      return false;
    }
    FCurrent = FNext++;
    row = FRows[FCurrent].Cells;
    return true;
  }
  // Answers for the row ReadRow returned last. Before the first read FCurrent is the largest
  // size_t, so the bound check fails and the answer is false instead of an access outside FRows.
  bool IsMergedCell(int32_t column) override { return FCurrent < FRows.size() && FRows[FCurrent].Merged.count(column); }
  TCellAttributes GetCellAttributes(int32_t column) override {
    if (FCurrent >= FRows.size()) return {};
    auto it = FRows[FCurrent].Styles.find(column);
    return it == FRows[FCurrent].Styles.end() ? TCellAttributes() : it->second;
  }

 private:
  std::vector<TRow> FRows;
  size_t FNext = 0;
  // The largest size_t stands for "no row read yet": it is never below FRows.size(), which both
  // cell queries test first.
  size_t FCurrent = static_cast<size_t>(-1);
};

// A database that answers from fixed data and records what the import writes.
class TRecordingDatabase : public TImportDatabase {
 public:
  std::string Config;
  // One column list serves invoices and price lists, so it holds both DELIVERY_ID and PRICE_ID.
  // Its order matters: the unknown-field error lists the valid names in this order.
  std::optional<TColumnList> LineColumns = TColumnList{"ID=integer", "DELIVERY_ID=integer", "PRICE_ID=integer",
                                                       "NAME=string",  "PRICE=number",        "QUANT=number",
                                                       "TOVAR_ID=integer", "GROUP_ID=integer", "ARTICLE=string"};
  // The id given to every new document. It comes back as DELIVERY_ID or PRICE_ID in the recorded
  // lines and as "document 77" in the log.
  int32_t HeaderId = 77;
  std::vector<json> Headers, Lines;
  std::vector<std::string> Calls;
  // Set to false, this makes each insert report failure, but the line is still added to Lines
  // first. Lines therefore shows what was attempted, not what was accepted.
  bool LineResult = true;
  std::map<std::string, int32_t> KnownItems;  // bar code -> id

  std::string GetImportConfig(const std::string&) override { return Config; }
  std::optional<TColumnList> GetTableSchema(const std::string&) override { return LineColumns; }
  // A missing header is recorded as an empty object, so Headers gets one entry per call either
  // way.
  int32_t InsertDeliveryHeader(const std::optional<json>& h) override {
    Headers.push_back(h.value_or(json::object()));
    return HeaderId;
  }
  bool InsertDeliveryLine(const json& line) override {
    // As the database worker refuses a value its column would store as
    // another number, before the statement.
    if (line.value("PRICE", "") == "12.345") throw TValueError("PRICE", "\"12.345\" has more decimals than its column keeps");
    // A line refused by the exception above never gets here, so it leaves no trace in Lines,
    // unlike one refused through LineResult.
    Lines.push_back(line);
    return LineResult;
  }
  // Price list documents share the invoice code and its vectors, so a test reads Lines the same
  // way for both types. The two are told apart by the id field inside the line.
  int32_t InsertPriceHeader(const std::optional<json>& h) override { return InsertDeliveryHeader(h); }
  bool InsertPriceLine(const json& line) override { return InsertDeliveryLine(line); }
  // Returns 500 where SetItem returns 600, so the id in a line tells which call made the item. An
  // empty name gives 0, meaning no item.
  int32_t CreateItem(const std::string& name) override {
    Calls.push_back("CreateItem " + name);
    return name.empty() ? 0 : 500;
  }
  // Only the bar code decides the result. Name, article and contragent are just written into
  // Calls, so a test can check what the worker asked for; 0 means not found.
  int32_t FindItem(const std::string& barcode, const std::string& name, const std::string& article,
                   int32_t contragent) override {
    Calls.push_back("FindItem " + barcode + "|" + name + "|" + article + "|" + std::to_string(contragent));
    auto it = KnownItems.find(barcode);
    return it == KnownItems.end() ? 0 : it->second;
  }
  // Records the group, name and type alone; the other arguments are dropped, so no test can see
  // them through Calls.
  int32_t SetItem(int32_t group, const std::string& name, const std::string&, const std::string&,
                  const std::string&, const std::string&, int32_t, int32_t type) override {
    Calls.push_back("SetItem " + std::to_string(group) + " " + name + " " + std::to_string(type));
    return 600;
  }
  // Derives the id from the number of non-empty names: {"Dairy", ""} gives 41, {"Dairy", "Cheese"}
  // gives 42, and all empty gives the root. The recorded path keeps a slash for an empty name, as
  // in "Dairy//", so a cleared level stays visible.
  int32_t ResolveGroupPath(const std::vector<std::string>& names, int32_t root) override {
    std::string path;
    for (const auto& n : names) path += n + "/";
    Calls.push_back("ResolveGroupPath " + path + " " + std::to_string(root));
    int32_t depth = 0;
    for (const auto& n : names) depth += n.empty() ? 0 : 1;
    return depth == 0 ? root : 40 + depth;
  }
  bool SetItemTag(int32_t goods, const std::string& tag, const std::string& value) override {
    Calls.push_back("SetItemTag " + std::to_string(goods) + " " + tag + "=" + value);
    return true;
  }
};

// Holds copies, because the database and job store that RunImport works with are gone once it
// returns.
struct Outcome {
  json Job;
  std::vector<json> Lines;
  std::vector<std::string> Calls;
};

// Runs one import from start to end on the calling thread. The document text is empty because
// ReaderFactory supplies the rows, and "1" is the configuration id that the not-found error
// quotes.
Outcome RunImport(const std::string& config, std::vector<TScriptedReader::TRow> rows,
                  std::optional<json> header = json::object(), bool lineResult = true) {
  TRecordingDatabase db;
  db.Config = config;
  db.LineResult = lineResult;
  // The single bar code FindItem knows; any other, an empty one included, is answered with 0.
  db.KnownItems["4820000000017"] = 11;
  TImportJobStore store;
  auto job = store.CreateJob();
  TImportWorkerThread worker(job, "", "1", std::move(header), &db, &store);
  // Each call builds a new reader from a copy of the rows, so every pass over the file starts at
  // the first row. Capturing by reference is enough here because Run ends before rows goes out of
  // scope.
  worker.ReaderFactory = [&rows](const TImportConfig&) { return std::make_unique<TScriptedReader>(rows); };
  worker.Run();
  return {json::parse(store.GetJobJSON(job->Id)), db.Lines, db.Calls};
}

// Each mapping reads field, then column heading. The text ends inside mapping_rules, so a test can
// append an indented line to map one more field, or an unindented key to open the next section.
const char* kInvoice =
    "import_type: invoice\n"
    "file_type: csv\n"
    "mapping_rules:\n"
    "  NAME: Name\n"
    "  PRICE: Price\n";

TEST(ImportWorker, MapsRowsIntoLinesAfterTitleRows) {
  auto r = RunImport(kInvoice, {{{"Invoice 12 of 2026-03-01"}},
                                {{"Price", "Name", "Extra"}},
                                {{"10,5", "Milk", "x"}},
                                {{"3"}},
                                {{"", ""}}});
  EXPECT_EQ(r.Job["status"], "completed");
  EXPECT_EQ(r.Job["total"], 3);
  EXPECT_EQ(r.Job["imported"], 3);
  ASSERT_EQ(r.Lines.size(), 3u);
  // PRICE comes before NAME because fields follow the file's columns, not the order of the
  // mapping; ordered_json keeps that order visible in dump(). Without a processing rule the price
  // stays the text of the cell.
  EXPECT_EQ(r.Lines[0].dump(), R"({"DELIVERY_ID":77,"PRICE":"10,5","NAME":"Milk"})");
  EXPECT_EQ(r.Lines[1].dump(), R"({"DELIVERY_ID":77,"PRICE":"3"})") << "a short row maps what it has";
  EXPECT_EQ(r.Lines[2].dump(), R"({"DELIVERY_ID":77,"PRICE":"","NAME":""})") << "empty cells still make a line";
}

struct FailureCase {
  const char* Name;
  std::string Config;
  std::vector<TScriptedReader::TRow> Rows;
  const char* Error;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.Name; }

class ImportWorkerFailures : public testing::TestWithParam<FailureCase> {};

// These errors end the whole job, unlike row errors, which leave it "completed" with an entry in
// "errors".
TEST_P(ImportWorkerFailures, JobFails) {
  auto r = RunImport(GetParam().Config, GetParam().Rows);
  EXPECT_EQ(r.Job["status"], "failed");
  EXPECT_EQ(r.Job["error"], GetParam().Error);
}

// Cases with no rows fail on the configuration itself. The header cases show that every mapped
// heading must be present and match exactly: one missing or one trailing space is enough to reject
// the row. In the last case the mapped DELIVERY_ID collides with the id the worker puts into each
// line, which fails the job and not just the row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportWorkerFailures,
    testing::Values(
        FailureCase{"noConfiguration", "", {}, "Import configuration not found: 1"},
        FailureCase{"unknownType", "import_type: Invoice\n", {}, "Unknown import type: Invoice"},
        FailureCase{"missingType", "file_type: csv\n", {}, "Unknown import type: "},
        FailureCase{"unknownFields",
                    "import_type: invoice\nmapping_rules:\n  NAME: Name\n  COLOUR: Colour\n"
                    "processing_rules:\n  WEIGHT:\n    rule: ensure_number\n",
                    {},
                    "Unknown field(s) in import config: COLOUR, WEIGHT. Valid fields: ID, DELIVERY_ID, PRICE_ID, "
                    "NAME, PRICE, QUANT, TOVAR_ID, GROUP_ID, ARTICLE"},
        FailureCase{"noHeaderRow", kInvoice, {{{"Name", "Cost"}}, {{"Milk", "1"}}}, "Header row not found"},
        FailureCase{"headerWithTrailingSpace", kInvoice, {{{"Name ", "Price"}}}, "Header row not found"},
        FailureCase{"lineNamedLikeTheId",
                    "import_type: invoice\nmapping_rules:\n  DELIVERY_ID: Doc\n  NAME: Name\n",
                    {{{"Doc", "Name"}}, {{"5", "Milk"}}},
                    "Duplicate field DELIVERY_ID in the line (the document keeps 0 lines)"}));

TEST(ImportWorker, RowErrorsKeepTheCountsBalanced) {
  std::string config = std::string(kInvoice) +
                       "processing_rules:\n"
                       "  TOVAR_ID:\n"
                       "    rule: find_or_create_item\n"
                       "    params:\n"
                       "      name_field: NAME\n";
  // A contragent that is no number makes the item rule fail on every row.
  auto r = RunImport(config, {{{"Name", "Price", "Note"}}, {{"Milk", "1"}}, {{"", "", "x"}}},
                     json{{"EXT_CONTRAGENT", "abc"}});
  EXPECT_EQ(r.Job["status"], "completed");
  EXPECT_EQ(r.Job["total"], 2);
  // Two data rows came in, so imported plus skipped must give 2, whichever way each row went.
  EXPECT_EQ(r.Job["imported"].get<int>() + r.Job["skipped"].get<int>(), 2);
  ASSERT_EQ(r.Job["errors"].size(), 2u);
  EXPECT_EQ(r.Job["errors"][0]["row"], 2) << "rows count from the header row";
  EXPECT_EQ(r.Job["errors"][0]["reason"],
            "Rule find_or_create_item failed for field TOVAR_ID: EXT_CONTRAGENT is not an integer");

  // With nothing mapped, the first row still serves as the header: of the two rows given, one is
  // counted as skipped.
  auto noMapping = RunImport("import_type: invoice\n", {{{"A", "B"}}, {{"1", "2"}}});
  EXPECT_EQ(noMapping.Job["skipped"], 1);
  EXPECT_EQ(noMapping.Job["errors"][0]["reason"], "No mapped fields found");

  auto refused = RunImport(kInvoice, {{{"Name", "Price"}}, {{"Milk", "1"}}}, json::object(), false);
  EXPECT_EQ(refused.Job["errors"][0].dump(), R"({"row":2,"reason":"Database insert failed"})");

  // A value refused for its column is that row's error; the import goes on.
  auto value = RunImport(kInvoice, {{{"Name", "Price"}}, {{"Milk", "12.345"}}, {{"Tea", "2"}}});
  EXPECT_EQ(value.Job["status"], "completed");
  EXPECT_EQ(value.Job["imported"], 1);
  EXPECT_EQ(value.Job["errors"][0].dump(),
            R"({"row":2,"reason":"Field PRICE: \"12.345\" has more decimals than its column keeps"})");
  // The refused Milk row threw before it was recorded, so Tea is the only line here.
  ASSERT_EQ(value.Lines.size(), 1u);
  EXPECT_EQ(value.Lines[0]["NAME"], "Tea");
}

TEST(ImportWorker, GroupRowsRulesAndTags) {
  // The barcode is a virtual field: the item and tag rules can read it, but it must not appear in
  // the line. Level 1 asks for a merged, bold, 12-point cell and level 2 just for a bold one, so a
  // level 1 heading meets both rules and the order of the rules decides.
  std::string config =
      "import_type: pricelist\n"
      "mapping_rules:\n"
      "  NAME: Name\n"
      "  PRICE: Price\n"
      "  barcode: EAN\n"
      "virtual_fields:\n"
      "  - level1\n"
      "  - level2\n"
      "  - barcode\n"
      "hierarchy_rules:\n"
      "  - group_field: level1\n"
      "    detect_column: 0\n"
      "    detect_method: merged_cells\n"
      "    bold: true\n"
      "    font_size: 12\n"
      "  - group_field: level2\n"
      "    detect_column: 0\n"
      "    bold: true\n"
      "processing_rules:\n"
      "  PRICE:\n"
      "    rule: ensure_number\n"
      "  GROUP_ID:\n"
      "    rule: resolve_group_path\n"
      "    params:\n"
      "      fields: level1; level2\n"
      "  TOVAR_ID:\n"
      "    rule: find_or_create_item\n"
      "    params:\n"
      "      name_field: NAME\n"
      "      ean13_field: barcode\n"
      "      group_field: GROUP_ID\n"
      "tag_rules:\n"
      "  - tag_name: Barcode\n"
      "    source_field: barcode\n";
  // Both styles are bold; the font size and the merged cell set level 1 apart from level 2.
  TCellAttributes big, small;
  big.Bold = small.Bold = true;
  big.FontSize = 12.004;  // within a hundredth of a point
  small.FontSize = 10;
  auto r = RunImport(config, {{{"Name", "Price", "EAN"}},
                              {{"Dairy", "note", ""}, {0}, {{0, big}}},
                              {{"Milk", "1 234,50", "4820000000017"}},
                              {{"Cheese"}, {}, {{0, small}}},
                              {{"Brie", "12,5", ""}},
                              {{"Drinks", "", ""}, {0}, {{0, big}}},
                              {{"Water", "abc", ""}}});
  EXPECT_EQ(r.Job["status"], "completed");
  // Six rows follow the header, but the three headings (Dairy, Cheese, Drinks) only set the group,
  // so they count neither in the total nor as imported.
  EXPECT_EQ(r.Job["total"], 3);
  EXPECT_EQ(r.Job["imported"], 3);
  ASSERT_EQ(r.Lines.size(), 3u);
  // "1 234,50" becomes 1234.5, one group name gives 41, and the known bar code gives item 11. Brie
  // sits two levels deep, hence 42, and is made by SetItem, hence 600.
  EXPECT_EQ(r.Lines[0].dump(), R"({"PRICE_ID":77,"NAME":"Milk","PRICE":"1234.5","GROUP_ID":"41","TOVAR_ID":"11"})");
  EXPECT_EQ(r.Lines[1].dump(), R"({"PRICE_ID":77,"NAME":"Brie","PRICE":"12.5","GROUP_ID":"42","TOVAR_ID":"600"})");
  EXPECT_EQ(r.Lines[2].dump(), R"({"PRICE_ID":77,"NAME":"Water","PRICE":"0","GROUP_ID":"41","TOVAR_ID":"600"})")
      << "a level-1 heading clears level 2";
  // The order matters: GROUP_ID is resolved before the item rule, which passes it on to SetItem.
  // Milk is found by bar code, so no SetItem follows, and it is the one row with a tag because the
  // other bar codes are empty.
  std::vector<std::string> expected{
      "ResolveGroupPath Dairy// 0", "FindItem 4820000000017|Milk||0", "SetItemTag 11 Barcode=4820000000017",
      "ResolveGroupPath Dairy/Cheese/ 0", "FindItem |Brie||0", "SetItem 42 Brie 1",
      "ResolveGroupPath Drinks// 0", "FindItem |Water||0", "SetItem 41 Water 1"};
  EXPECT_EQ(r.Calls, expected);
}

// 4294967296 is 2 to the power 32: cut to 32 bits it would become 0 and pass as "no group". The
// rule must fail instead, and so it must for 1.5, which would otherwise lose its fraction.
TEST(ImportWorkerRules, ANumberNoIdHoldsFailsTheRuleInsteadOfGoingAsAnother) {
  std::string config = std::string(kInvoice) +
                       "  GROUP_ID: Group\n"
                       "processing_rules:\n"
                       "  TOVAR_ID:\n"
                       "    rule: find_or_create_item\n"
                       "    params:\n"
                       "      name_field: NAME\n"
                       "      group_field: GROUP_ID\n";
  auto r = RunImport(config, {{{"Name", "Price", "Group"}}, {{"Milk", "1", "4294967296"}}, {{"Tea", "2", "1.5"}},
                              {{"Salt", "3", "abc"}}, {{"Rice", "4", "7"}}});
  EXPECT_EQ(r.Job["status"], "completed");
  ASSERT_EQ(r.Job["errors"].size(), 2u) << r.Job.dump();
  EXPECT_EQ(r.Job["errors"][0]["reason"],
            "Rule find_or_create_item failed for field TOVAR_ID: Field GROUP_ID: \"4294967296\" is outside the range "
            "of its column (whole numbers from -2147483648 to 2147483647)");
  EXPECT_EQ(r.Job["errors"][1]["reason"],
            "Rule find_or_create_item failed for field TOVAR_ID: Field GROUP_ID: \"1.5\" is not a whole number, as its "
            "column needs (whole numbers from -2147483648 to 2147483647)");
  // Text that is no number still counts as no group; a group id goes as it is.
  std::vector<std::string> expected{"FindItem |Salt||0", "CreateItem Salt", "FindItem |Rice||0", "SetItem 7 Rice 1"};
  // Milk and Tea are absent, so the group is checked before any item lookup. Salt has no usable
  // group and goes through CreateItem, while Rice has group 7 and goes through SetItem.
  EXPECT_EQ(r.Calls, expected);
}

TEST(ImportWorkerRules, EnsureNumber) {
  // Input and expected text. A comma works as the decimal sign, but comma and point together are
  // not read as a number and give "0". Negative zero loses its sign, and very long or very small
  // numbers come back in exponent form. The literal with two hex escapes is split because an
  // escape would otherwise take in the zeros after it.
  struct {
    const char* In;
    const char* Out;
  } cases[] = {{"1 234,50", "1234.5"}, {"12,50", "12.5"}, {"12.5", "12.5"},   {"100", "100"},
               {"abc", "0"},           {"-0,5", "-0.5"}, {"", "0"},           {"1,234.50", "0"},
               {"1e20", "1E20"},       {"0.00000015", "1.5E-7"}, {"0.00001", "0.00001"},
               {"+7", "7"},            {"0.1", "0.1"},         {"1\xC2\xA0" "000", "0"}, {"5.", "5"}, {".5", "0.5"},
               // every digit stays: the number written back is the number read
               {"123456789012345678", "1.23456789012345678E17"}, {"4820000123456789012", "4.820000123456789012E18"},
               {"999999999999999", "999999999999999"},  {"0,30000000000000004", "0.30000000000000004"},
               {"1e400", "1E400"},     {"-0", "0"},            {"-0,000012", "-0.000012"}, {"00120,500", "120.5"},
               {"1e9999999999999999", "0"}};
  for (const auto& c : cases) EXPECT_EQ(TImportWorkerThread::RuleEnsureNumber(c.In), c.Out) << c.In;
}

TEST(ImportWorkerRules, SimpleRules) {
  TRecordingDatabase db;
  TImportJobStore store;
  // The worker is never run; it exists so that single rules can be applied directly, with an empty
  // row and no header.
  TImportWorkerThread worker(store.CreateJob(), "", "1", std::nullopt, &db, &store);
  TNameValueList row;
  auto rule = [](const char* name, std::optional<TNameValueList> params = std::nullopt) {
    return TProcessingRule{name, std::move(params)};
  };
  // Without parameters the constant rule keeps the incoming value; with a list that lacks "value"
  // it yields an empty string.
  EXPECT_EQ(worker.ApplyProcessingRule("x", rule("constant"), row), "x");
  EXPECT_EQ(worker.ApplyProcessingRule("x", rule("constant", TNameValueList()), row), "");
  TNameValueList value;
  value.Set("value", "UAH");
  EXPECT_EQ(worker.ApplyProcessingRule("x", rule("constant", value), row), "UAH");
  // Rule names are case-sensitive: "Ensure_Number" matches no rule, so "1,5" passes through
  // instead of becoming "1.5". The unknown "translate" below leaves its value alone in the same
  // way.
  EXPECT_EQ(worker.ApplyProcessingRule("1,5", rule("Ensure_Number"), row), "1,5");
  EXPECT_EQ(worker.ApplyProcessingRule("t", rule("translate", value), row), "t");
  std::string today = worker.ApplyProcessingRule("", rule("current_date"), row);
  EXPECT_TRUE(std::regex_match(today, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << today;
  // Without parameters there are no names to resolve, so the root group 0 comes back, while the
  // item rule leaves its value empty.
  EXPECT_EQ(worker.ApplyProcessingRule("", rule("resolve_group_path"), row), "0");
  EXPECT_EQ(worker.ApplyProcessingRule("", rule("find_or_create_item"), row), "");
}

TEST(ImportWorkerGroups, StyleMatching) {
  TCellAttributes a;
  a.BgColor = "FFFF00";
  a.FontSize = 11.005;
  a.FontName = "Arial";
  a.Bold = true;
  // Starts from a fresh rule on each call, so every check below tests one condition alone against
  // the same cell.
  auto match = [&](auto set) {
    THierarchyRule r;
    set(r);
    return TImportWorkerThread::MatchCellStyle(a, r);
  };
  EXPECT_TRUE(match([](THierarchyRule& r) { r.BgColor = "ffff00"; }));
  // Eight digits match the cell's six: the leading pair is left out of the comparison, and so is
  // letter case. A "#" in front is not accepted.
  EXPECT_TRUE(match([](THierarchyRule& r) { r.BgColor = "FFFFFF00"; }));
  EXPECT_FALSE(match([](THierarchyRule& r) { r.BgColor = "#FFFF00"; }));
  // 11 matches the cell's 11.005 because sizes within a hundredth of a point count as equal; 10.5
  // is too far off.
  EXPECT_TRUE(match([](THierarchyRule& r) { r.FontSize = "11"; }));
  EXPECT_FALSE(match([](THierarchyRule& r) { r.FontSize = "10.5"; }));
  EXPECT_TRUE(match([](THierarchyRule& r) { r.FontName = "ARIAL"; }));
  EXPECT_TRUE(match([](THierarchyRule& r) { r.Bold = "yes"; }));
  // The spelling counts: "yes" matches a bold cell but "True" does not.
  EXPECT_FALSE(match([](THierarchyRule& r) { r.Bold = "True"; }));
  EXPECT_TRUE(match([](THierarchyRule& r) { r.Italic = "no"; }));
  // An empty cell at the asked column, or a column past the end, falls back to the first cell with
  // text, trimmed: column 0 is empty here, so "Dairy" is returned. A row of blanks gives an empty
  // string.
  EXPECT_EQ(TImportWorkerThread::GetCellValue({"", "  Dairy ", "x"}, 0), "Dairy");
  EXPECT_EQ(TImportWorkerThread::GetCellValue({" A "}, 5), "A");
  EXPECT_EQ(TImportWorkerThread::GetCellValue({" ", ""}, 0), "");
}

// A database whose line inserts take a while, to catch an import mid-file.
class TSlowDatabase : public TRecordingDatabase {
 public:
  bool InsertDeliveryLine(const json& line) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++Inserted;
    return TRecordingDatabase::InsertDeliveryLine(line);
  }
  // Atomic because the test polls it while the import thread is still inserting. The inherited
  // vectors have no such protection, so read them only after StopAll has returned.
  std::atomic<int> Inserted{0};
};

// An invoice of `count` items after its header, started on a thread of the
// registry, its rows read by a TReader.
template <typename TReader>
std::shared_ptr<TImportJob> StartInvoice(TImportThreadRegistry& registry, TRecordingDatabase& db,
                                         TImportJobStore& store, int count) {
  // Must be set before Start, since from then on the import thread reads the database object.
  db.Config = kInvoice;
  auto job = store.CreateJob();
  std::vector<TScriptedReader::TRow> rows{{{"Name", "Price"}}};
  for (int i = 0; i < count; ++i) rows.push_back({{"Item " + std::to_string(i), "1"}});
  auto thread = std::make_unique<TImportWorkerThread>(job, "", "1", json::object(), &db, &store);
  // Captures the rows by value, unlike RunImport: the thread goes on using the factory after this
  // function has returned.
  thread->ReaderFactory = [rows](const TImportConfig&) { return std::make_unique<TReader>(rows); };
  registry.Start(std::move(thread));
  return job;
}

// The log line of an import that the service's stop ended.
std::string StopLine(const TImportJob& job, int imported, int row) {
  return "[WARN ] Import " + job.Id + " stopped by the service stop: document 77, " + std::to_string(imported) +
         " rows imported, stopped at row " + std::to_string(row) + "\r\n";
}

TEST(ImportThreads, StoppingEndsRunningImportsBetweenRows) {
  // The import thread holds plain pointers to the database and the store. Both are declared before
  // the registry so that they are destroyed after it.
  TSlowDatabase db;
  TImportJobStore store;
  TImportThreadRegistry registry;
  // 500 rows at 20 ms each need at least ten seconds, so a stop after the third insert falls well
  // inside the file.
  auto job = StartInvoice<TScriptedReader>(registry, db, store, 500);
  while (db.Inserted < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  registry.StopAll();
  // This count is final only because StopAll waits for the thread to end. The 100 ms pause further
  // down, five times an insert's delay, would show a thread still at work.
  int afterStop = db.Inserted;
  EXPECT_LT(afterStop, 500);
  EXPECT_EQ(registry.Running(), 0u);
  json doc = json::parse(store.GetJobJSON(job->Id));
  EXPECT_EQ(doc["status"], "failed");
  // "imported" is what was committed, and the failure says what the document keeps.
  EXPECT_EQ(doc["error"], "Import stopped: the service is shutting down (the document keeps " +
                              std::to_string(afterStop) + " lines)");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(db.Inserted, afterStop) << "nothing touches the database once the stop returned";
  // The log says what the stop left in the database: every row so far was
  // imported, and the next one (after the header, row 1) was not.
  EXPECT_EQ(doc["imported"], afterStop);
  // The header is row 1 and item n is in row n + 1. After 4 imported rows, 2 to 5, the stop is
  // reported at row 6, hence the + 2.
  EXPECT_NE(LogText().find(StopLine(*job, afterStop, afterStop + 2)), std::string::npos) << LogText();
}

// A reader whose rows come slowly, to stop an import while it counts them.
class TSlowReader : public TScriptedReader {
 public:
  using TScriptedReader::TScriptedReader;
  bool ReadRow(TCSVRow& row) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++Read;
    return TScriptedReader::ReadRow(row);
  }
  // Static because the readers are made inside the worker's factory, out of the test's reach. It
  // is shared by all instances, so a test must set it to zero before starting an import.
  static inline std::atomic<int> Read{0};
};

TEST(ImportThreads, StoppingWhileTheRowsAreCountedImportsNothing) {
  TRecordingDatabase db;
  TImportJobStore store;
  TImportThreadRegistry registry;
  TSlowReader::Read = 0;
  // Counting 5000 rows at 2 ms each takes about ten seconds, so ending within two shows that the
  // count itself was cut short.
  auto job = StartInvoice<TSlowReader>(registry, db, store, 5000);
  while (TSlowReader::Read < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  registry.StopAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the count ends at the stop";
  EXPECT_TRUE(db.Lines.empty());
  EXPECT_EQ(json::parse(store.GetJobJSON(job->Id))["error"],
            "Import stopped: the service is shutting down (the document keeps 0 lines)");
  // Nothing was imported, so the stop is reported at row 2, the first after the header.
  EXPECT_NE(LogText().find(StopLine(*job, 0, 2)), std::string::npos) << LogText();
}

// The calling thread's processor time in seconds: unlike the wall clock it
// does not grow while a loaded machine runs other work.
double ThreadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// An import of a CSV text through the reader of its file type; `seconds`
// gets the processor time of the import (it runs on this thread).
json ImportText(const std::string& config, const std::string& text, double* seconds = nullptr) {
  // Sets no ReaderFactory, so the worker picks its reader from file_type and parses the text it
  // was given.
  TRecordingDatabase db;
  db.Config = config;
  TImportJobStore store;
  auto job = store.CreateJob();
  TImportWorkerThread worker(job, text, "1", json::object(), &db, &store);
  const double start = ThreadSeconds();
  worker.Run();
  if (seconds != nullptr) *seconds = ThreadSeconds() - start;
  const std::string status = store.GetJobJSON(job->Id);
  EXPECT_LT(status.size(), 200'000u) << "the status stays small";
  return json::parse(status);
}

// Every row an error (no column is mapped): ten times the rows take about
// ten times as long, and the status keeps the first errors and counts the rest.
TEST(ImportWorker, EveryRowAnErrorCostsLinearTime) {
  const char* config = "import_type: invoice\nfile_type: csv\n";
  auto run = [&](int rows) {
    std::string text = "Name;Price\n";
    for (int i = 0; i < rows; ++i) text += "Item " + std::to_string(i) + ";1\n";
    double best = 1e9;
    json job;
    // Takes the fastest of three runs, since outside disturbance can only make a run slower.
    for (int attempt = 0; attempt < 3; ++attempt) {
      double seconds = 0;
      job = ImportText(config, text, &seconds);
      best = std::min(best, seconds);
    }
    EXPECT_EQ(job["status"], "completed");
    EXPECT_EQ(job["skipped"], rows);
    // One entry beyond the limit: the last one is the summary that counts the errors left out.
    EXPECT_EQ(job["errors"].size(), kImportMaxRowErrors + 1);
    EXPECT_EQ(job["errors"][0].dump(), R"({"row":2,"reason":"No mapped fields found"})");
    EXPECT_EQ(job["errors"].back()["reason"],
              "… and " + std::to_string(rows - kImportMaxRowErrors) + " more row errors");
    return best;
  };
  const double small = run(10'000);
  const double large = run(100'000);
  // Linear cost gives a ratio near 10 and quadratic cost one near 100. The bound of 25 leaves room
  // for noise and still tells them apart.
  EXPECT_LT(large / small, 25) << small << " s and " << large << " s";
}

TEST(ImportWorker, RowsBeyondTheReadersBoundsEndTheJob) {
  // The empty second line counts as a row, which makes the line appended below row 4.
  const std::string header = "Name;Price\n\nMilk;1\n";
  // 20,000 delimiters make 20,001 fields, above the limit of 16,384.
  auto wide = ImportText(kInvoice, header + std::string(20'000, ';') + "\n");
  EXPECT_EQ(wide["status"], "failed");
  EXPECT_EQ(wide["error"], "Row 4 has more than 16384 fields") << "rows are the lines of the file";
  EXPECT_EQ(wide["imported"], 0) << "the rows are counted before any is imported";

  // The cell holds 1,048,577 characters, one more than 1 MiB. The error counts columns from 1.
  auto large = ImportText(kInvoice, header + "Bread;" + std::string((1 << 20) + 1, '7') + "\n");
  EXPECT_EQ(large["error"], "Row 4, column 2: a cell larger than 1 MiB");
}

// 64 MiB of ";" once took gigabytes: one string for each field.
TEST(ImportWorker, ALineOfDelimitersTakesLittleMemory) {
  const std::string text(64u << 20, ';');
  json job;
  // The source text is allocated before the measurement starts, so the growth covers just what the
  // import itself takes.
  const long growth = test::PeakGrowthMiB([&] { job = ImportText(kInvoice, text); });
  EXPECT_EQ(job["error"], "Row 1 has more than 16384 fields");
  EXPECT_LT(growth, 64 + test::kImportMemoryMiB) << "the import's copy of the file and what it may take beyond";
}

}  // namespace
}  // namespace vesmer::rest
