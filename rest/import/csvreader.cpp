/*
 * Splits delimited text into rows of unquoted cells, one physical line at a time. ReadRow takes
 * lines from NextLine, settles the delimiter on the first line that is not blank and keeps it for
 * the rest. ReadLine moves the same position, so a line it takes is not seen by ReadRow.
 */
#include "rest/import/csvreader.h"

#include <memory>

#include "framework/inifile.h"
#include "rest/import/readers.h"

namespace vesmer::rest {

using framework::Trim;

TCSVReader::TCSVReader(std::string_view stream) : FStream(stream) {
  // Editors on Windows often start UTF-8 files with a byte-order mark; it is
  // not part of the first cell.
  if (FStream.substr(0, 3) == "\xEF\xBB\xBF") FPosition = 3;
}

// Accepts LF, CR and CRLF: for "a\r\nb" the line is "a" and the position moves to 3. Quotes are
// not looked at, so a line break inside a quoted cell ends the row. A final line break adds no
// empty line.
bool TCSVReader::NextLine(std::string_view& line) {
  line = {};
  if (FPosition >= FStream.size()) return false;
  ++FLineNumber;
  size_t eol = FStream.find_first_of("\r\n", FPosition);
  if (eol == std::string_view::npos) {
    line = FStream.substr(FPosition);
    FPosition = FStream.size();
    return true;
  }
  line = FStream.substr(FPosition, eol - FPosition);
  FPosition = eol + 1;
  if (FStream[eol] == '\r' && FPosition < FStream.size() && FStream[FPosition] == '\n') ++FPosition;
  return true;
}

bool TCSVReader::ReadLine(std::string& line) {
  std::string_view view;
  const bool more = NextLine(view);
  line.assign(view);
  return more;
}

bool TCSVReader::ReadRow(TCSVRow& row) {
  row.clear();
  std::string_view line;
  while (NextLine(line)) {
    // Blank lines give no row but were counted, so the line number passed on still matches the
    // text.
    if (Trim(line).empty()) continue;
    if (!FDelimiterDetected) {
      DetectDelimiter(line);
      FDelimiterDetected = true;
    }
    row = SplitLine(line, FLineNumber);
    return true;
  }
  return false;
}

void TCSVReader::DetectDelimiter(std::string_view line) {
  size_t commas = 0, semicolons = 0, tabs = 0;
  bool inQuotes = false;
  for (char c : line) {
    if (c == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes) {
      if (c == ',') ++commas;
      else if (c == ';') ++semicolons;
      else if (c == '\t') ++tabs;
    }
  }
  // Semicolons win ties, and a line without a delimiter gets ';' as well. Quoted text does not
  // count: "a,b";c has one semicolon and no commas.
  if (semicolons >= commas && semicolons >= tabs) {
    FDelimiter = ';';
  } else if (tabs >= commas) {
    FDelimiter = '\t';
  } else {
    FDelimiter = ',';
  }
}

TCSVRow TCSVReader::SplitLine(std::string_view line, uint64_t lineNumber) const {
  TCSVRow fields;
  TRowBounds bounds(lineNumber);
  auto add = [&](std::string_view field) {
    if (fields.size() >= kImportMaxFields) bounds.TooManyFields();
    // Unquoting at most halves a field (a doubled quote becomes one), so a
    // field this long is too large before it is copied.
    if (Trim(field).size() > 2 * kImportMaxCellBytes + 2) bounds.CellTooLarge(fields.size());
    fields.push_back(Unquote(field));
    bounds.AddField(fields.back().size());
  };
  bool inQuotes = false;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      // A doubled quote flips the state twice and leaves it unchanged, so "a""b;c";d splits into
      // two cells, a"b;c and d. After an unclosed quote the rest of the line is one cell.
      inQuotes = !inQuotes;
    } else if (line[i] == FDelimiter && !inQuotes) {
      add(line.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last cell has no delimiter after it; "a;" therefore gives "a" and an empty cell.
  add(line.substr(start));
  return fields;
}

std::string TCSVReader::Unquote(std::string_view field) {
  std::string_view t = Trim(field);
  // Spaces outside the quotes are trimmed, those inside are kept. The size test keeps a lone quote
  // from counting as both opening and closing.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  std::string_view inner = t.substr(1, t.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

std::unique_ptr<TDocumentReader> CreateCsvDocumentReader(std::string_view bytes) {
  return std::make_unique<TCsvDocumentReader>(bytes);
}

}  // namespace vesmer::rest
