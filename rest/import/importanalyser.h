#pragma once
// The price-list analyser: reads the first rows of an uploaded price list,
// picks the header row, classifies every column by keywords and by the
// columns of INC_PRICEBODY, finds group heading rows by their style, and
// proposes an import configuration text for a user to review and store.
//
// What it proposes is written so that the import reads it back as meant:
// every mapped header is one the import can find in the file (the import
// compares a mapping's trimmed value with the raw cell text), group fields
// are virtual, and a group level's font size is written so that the import's
// size comparison accepts the rows it came from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rest/import/filereader.h"

namespace vesmer::rest {

enum TColumnKind : int32_t {
  ckItemName,     // the goods name
  ckDescription,  // a description or characteristics column
  ckPrice,        // the price
  ckSchema,       // a column of INC_PRICEBODY
  ckTag           // anything else: its values become tags
};

// One row read from the start of the file, with the layout of its first cell.
struct TScannedRow {
  TCSVRow Cells;
  bool Merged = false;  // the first cell is merged across columns
  TCellAttributes Attributes;
};

// One group level found among the rows under the header.
struct THierarchyLevel {
  std::string Name;  // "level1" .. "level8"
  int32_t DetectColumn = 0;
  std::string DetectMethod;  // "merged_cells" or "single_value"
  std::string BgColor;
  std::string FontColor;
  std::string Bold;      // "true" or empty
  std::string FontSize;  // points, at most two decimals ("11", "10.5"); empty when unknown
};

class TImportAnalyser {
 public:
  static constexpr int32_t kMaxRows = 70;
  static constexpr int32_t kHeaderCandidates = 20;
  static constexpr int32_t kMaxLevels = 8;
  // What the rows it keeps may hold together (their cells, each a string
  // and its text); each row keeps to the row bounds of filereader.h too.
  static constexpr size_t kMaxScanBytes = 64u << 20;

  // `stream` is the uploaded file; it must outlive the analyser. `fileType` is
  // "xlsx", "xls", "csv", "xml", or empty to tell it from the first bytes.
  // `schema` is the column list of INC_PRICEBODY ("NAME=kind" entries), or
  // nothing while the database is not connected.
  TImportAnalyser(std::string_view stream, std::string fileType, int32_t sheet,
                  std::optional<std::vector<std::string>> schema);

  // The whole analysis. `yaml` and `headers` come back empty when the file
  // type has no reader, the file has no rows, or its header row has no cells;
  // `fileType` is always the type used. A file the reader cannot read throws
  // the reader's error (TDocumentError), and so do first rows that hold more
  // than kMaxScanBytes.
  void Analyse(std::string& yaml, std::vector<std::string>& headers, std::string& fileType);

  // "xlsx" for "PK", "xls" for D0 CF 11 E0, "xml" for "<", else "csv".
  static std::string DetectFileType(std::string_view bytes);
  // Whether the text, lower-cased as UTF-8 (Latin and Cyrillic letters),
  // holds any of the words.
  static bool ContainsAnyKeyword(std::string_view text, const std::vector<std::string_view>& words);
  // A field name from a header: ASCII letters and digits in lower case, runs
  // of anything else as one "_", at most 30 characters; "f_" before a leading
  // digit; "col" when nothing is left.
  static std::string MakeFieldName(std::string_view text);
  // Whether the header, written as a mapping's value, reads back as exactly
  // the same text: it is not empty, holds no line break and has no blank or
  // control character at either end. Only such headers can be mapped.
  static bool IsMappableHeader(std::string_view header);
  // A text that reads as a decimal number with "." as separator (optional
  // sign, digits with at most one point, optional exponent).
  static bool IsDecimalNumber(std::string_view text);
  // A font size as the configuration carries it: at most two decimals, no
  // trailing zeros; empty for a size that is not above 0.
  static std::string FontSizeText(double size);

  static const std::vector<std::string_view> NameKeywords;
  static const std::vector<std::string_view> DescriptionKeywords;
  static const std::vector<std::string_view> PriceKeywords;

  // What the analysis found (valid after Analyse).
  const std::vector<TScannedRow>& Rows() const { return FRows; }
  int32_t HeaderRow() const { return FHeaderRow; }
  int32_t ColumnCount() const { return FColumnCount; }
  const std::vector<TColumnKind>& Kinds() const { return FKinds; }
  const std::vector<std::string>& FieldNames() const { return FFieldNames; }
  const std::vector<std::string>& SchemaKinds() const { return FSchemaKinds; }
  const std::vector<std::vector<std::string>>& Samples() const { return FSamples; }
  const std::vector<THierarchyLevel>& Levels() const { return FLevels; }
  const std::string& DetectedFileType() const { return FDetectedFileType; }
  // At least 70 per cent of the column's samples are numbers as ensure_number
  // reads them (the first comma as the point, spaces dropped).
  bool IsNumericColumn(int32_t column) const;
  // Whether a row under the header heads a group: fewer than two filled
  // cells in the whole row (as the import counts them), or a merged first cell.
  static bool IsGroupRow(const TScannedRow& row);

 private:
  void ScanRows(TDocumentReader& reader);
  void FindHeaderRow();
  void ClassifyColumns();
  void CollectColumnSamples();
  void DetectHierarchy();
  std::string GenerateYaml() const;
  static std::string StyleSignature(const TCellAttributes& attributes, bool merged);
  // The column of the list that a header names, with its kind; nothing when
  // the list lacks it or names the line's own keys.
  std::optional<std::pair<std::string, std::string>> FindSchemaColumn(std::string_view header) const;

  std::string_view FStream;
  std::string FFileType;
  int32_t FSheet;
  std::optional<std::vector<std::string>> FSchema;
  std::vector<TScannedRow> FRows;
  int32_t FHeaderRow = 0;
  int32_t FColumnCount = 0;
  std::vector<TColumnKind> FKinds;
  std::vector<std::string> FFieldNames;
  std::vector<std::string> FSchemaKinds;
  std::vector<int32_t> FRepeats;  // per column: the earlier column with the same header, or -1
  std::vector<std::vector<std::string>> FSamples;
  std::vector<THierarchyLevel> FLevels;
  std::string FDetectedFileType;
};

}  // namespace vesmer::rest
