/*
 * Supplies workbook bytes and opened readers to the sheet tests by having a Python script write
 * the files. SheetFixture goes through FixtureFolder, whose first call creates the shared folder
 * and fills it, and OpenSheet puts a reader on the bytes that come back. A failed script or an
 * unknown name ends in a runtime_error.
 */
#include "tests/rest/import_sheets/sheetfixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "tests/support/tempdir.h"

namespace vesmer::test {

namespace {

// Fixtures written only on demand: they take a second or more each.
const std::set<std::string> kLarge = {"bomb.xlsx", "lying_bomb.xlsx", "two_part_bomb.xlsx", "difat_loop.xls",
                                      "many_cells.xlsx", "many_parts.xlsx", "bloated_styles.xlsx"};

// With empty names the script gets the folder alone; otherwise it is asked for the named file.
void RunScript(const std::string& folder, const std::string& names) {
  const std::string command = std::string(VESMER_PYTHON3) + " " + VESMER_SHEET_FIXTURES_SCRIPT + " " + folder +
                              (names.empty() ? "" : " " + names);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make_fixtures.py failed: " + command);
}

const std::string& FixtureFolder() {
  static std::unique_ptr<TempDir> dir;
  static std::once_flag once;
  // If the script throws, call_once leaves the flag unset and the next caller tries again with a
  // new folder.
  std::call_once(once, [] {
    dir = std::make_unique<TempDir>();
    RunScript(dir->Path(), "");
  });
  return dir->Path();
}

}  // namespace

std::string SheetFixture(const std::string& name) {
  const std::string path = FixtureFolder() + "/" + name;
  if (kLarge.count(name) != 0 && !std::filesystem::exists(path)) RunScript(FixtureFolder(), name);
  if (!std::filesystem::exists(path)) throw std::runtime_error("no fixture " + name);
  return ReadFile(path);
}

TOpenedSheet OpenSheet(const std::string& type, const std::string& file, const std::string& sheet) {
  TOpenedSheet opened;
  // The reader needs these bytes at a fixed address; held by pointer, they stay put when the
  // struct is moved.
  opened.Bytes = std::make_shared<std::string>(SheetFixture(file));
  opened.Reader = rest::CreateDocumentReader(type, *opened.Bytes, sheet);
  if (!opened.Reader) throw std::runtime_error("no reader for " + type);
  return opened;
}

std::vector<rest::TCSVRow> ReadAllRows(rest::TDocumentReader& reader) {
  std::vector<rest::TCSVRow> rows;
  rest::TCSVRow row;
  while (reader.ReadRow(row)) rows.push_back(row);
  EXPECT_TRUE(row.empty()) << "the row after the last must be empty";
  return rows;
}

}  // namespace vesmer::test
