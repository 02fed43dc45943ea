#pragma once
// Files for the price-list analyser tests: the workbooks written by
// make_workbooks.py, the CSV price list, and the column list of INC_PRICEBODY.

#include <string>
#include <vector>

namespace vesmer::test {

// The bytes of a workbook written by make_workbooks.py ("pricelist.xlsx",
// "sizes.xlsx"). The script runs once per test program.
std::string AnalyserWorkbook(const std::string& name);

// A supplier's price list in CSV: a title row, a header row and two groups
// of goods under heading rows with one filled cell.
extern const std::string kCsvPricelist;

// INC_PRICEBODY as the database worker lists it.
extern const std::vector<std::string> kPriceBodyColumns;

}  // namespace vesmer::test
