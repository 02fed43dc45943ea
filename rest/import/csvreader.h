#pragma once
// CSV text as rows of fields. The bytes are taken as UTF-8 as they stand (no
// code page conversion); a UTF-8 byte-order mark at the very start is dropped.
// Lines end in CR LF, LF or CR, mixed as they come. Blank lines are skipped.
// The delimiter (";", tab or ",") is chosen once, from the first non-blank
// line. Double quotes protect delimiters; a quoted field cannot span lines.
// Rows keep to the row bounds of filereader.h; a row is numbered by its line
// in the text (blank lines count), so a message points at the line to fix.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rest/import/filereader.h"

namespace vesmer::rest {

class TCSVReader {
 public:
  // Reads from the start of the bytes, which must outlive the reader.
  explicit TCSVReader(std::string_view stream);

  // The next non-blank line split into fields; false (and an empty row) at
  // the end of the text. Throws TDocumentError for a row beyond the bounds.
  bool ReadRow(TCSVRow& row);
  // The next line without its line end; false (and an empty line) when the
  // position is already at the end.
  bool ReadLine(std::string& line);
  // Chooses the delimiter from a line: ";" when semicolons outside quotes are
  // at least as many as commas and as tabs, else a tab when tabs are at least
  // as many as commas, else ",". A line with none of them gives ";".
  void DetectDelimiter(std::string_view line);
  // Fields at every delimiter outside quotes, each through Unquote: n
  // delimiters give n + 1 fields. Throws TDocumentError, naming the line as
  // row `lineNumber`, at the first row bound passed: no field is copied
  // beyond it.
  TCSVRow SplitLine(std::string_view line, uint64_t lineNumber = 1) const;
  // Trimmed; when then at least two characters long and wrapped in double
  // quotes, the quotes go and each doubled quote inside becomes one.
  static std::string Unquote(std::string_view field);

  char Delimiter() const { return FDelimiter; }
  bool DelimiterDetected() const { return FDelimiterDetected; }

 private:
  // The next line as a view of the text.
  bool NextLine(std::string_view& line);

  std::string_view FStream;
  size_t FPosition = 0;
  uint64_t FLineNumber = 0;  // lines read so far
  char FDelimiter = ',';
  bool FDelimiterDetected = false;
};

class TCsvDocumentReader : public TDocumentReader {
 public:
  explicit TCsvDocumentReader(std::string_view stream) : FCSVReader(stream) {}
  bool ReadRow(TCSVRow& row) override { return FCSVReader.ReadRow(row); }

 private:
  TCSVReader FCSVReader;
};

}  // namespace vesmer::rest
