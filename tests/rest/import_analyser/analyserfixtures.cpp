/*
 * Supplies data for the import analyser's tests: workbooks that a Python script generates on first
 * use, a sample price list as CSV text, and a list of columns with their types.
 */
#include "tests/rest/import_analyser/analyserfixtures.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tests/support/tempdir.h"

namespace vesmer::test {

std::string AnalyserWorkbook(const std::string& name) {
  static std::unique_ptr<TempDir> dir;
  static std::once_flag once;
  // The script runs once for all workbooks, even with several threads. If it fails, the exception
  // leaves the flag unset and the next call tries again in a new folder.
  std::call_once(once, [] {
    dir = std::make_unique<TempDir>();
    const std::string command =
        std::string(VESMER_PYTHON3) + " " + VESMER_ANALYSER_WORKBOOKS_SCRIPT + " " + dir->Path();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make_workbooks.py failed: " + command);
  });
  const std::string path = *dir / name;
  if (!std::filesystem::exists(path)) throw std::runtime_error("no workbook " + name);
  return ReadFile(path);
}

// Semicolons separate the fields, so a decimal comma as in 47,50 needs no quotes.
const std::string kCsvPricelist =
    "Прайс-лист ТОВ \"Зерно\" від 01.03.2026\r\n"
    "\r\n"
    "Назва товару;Опис;Ціна;Ціна опт;UNIT;Вага, кг;\"Примітка \"\r\n"
    "Крупи;;;;;;\r\n"
    "Гречка 1кг;Ядриця;47,50;45,00;уп;1;\r\n"
    "Рис 1кг;Довгозернистий;55,00;52,00;уп;1;новинка\r\n"
    "Борошно;;;;;;\r\n"
    "Борошно 2кг;Вищий ґатунок;38,20;36,00;уп;2,5;\r\n";

const std::vector<std::string> kPriceBodyColumns = {
    "ID=integer",   "PRICE_ID=integer", "TOVAR_ID=integer", "GROUP_ID=integer", "NAME=string",      "ARTICLE=string",
    "EAN13=string", "UNIT=string",      "PRICE=number",     "PRICE_RRP=number", "STOCK_QTY=number", "NOTE=string"};

}  // namespace vesmer::test
