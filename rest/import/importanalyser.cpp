#include "rest/import/importanalyser.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "framework/inifile.h"
#include "rest/import/numbertext.h"

namespace vesmer::rest {

using framework::SameText;
using framework::Trim;

const std::vector<std::string_view> TImportAnalyser::NameKeywords = {"name",         "назва", "номенклатура",
                                                                     "найменування", "товар", "продукт"};
const std::vector<std::string_view> TImportAnalyser::DescriptionKeywords = {"характеристика", "опис", "description",
                                                                            "характеристики"};
const std::vector<std::string_view> TImportAnalyser::PriceKeywords = {"price", "ціна"};

namespace {

constexpr const char* kEol = "\r\n";

// Fields that the processing rules may write into a row, and the group
// fields: a column's own field must never share one of these names, or its
// value and the rule's (or the heading's) would become one entry of the row.
const std::vector<std::string> kReservedNames = {"TOVAR_ID", "GROUP_ID", "level1", "level2", "level3",
                                                 "level4",   "level5",   "level6", "level7", "level8"};

// The line's own key and the key of its document: a supplier's column may not
// feed them.
bool IsKeyColumn(std::string_view name) { return SameText(name, "ID") || SameText(name, "PRICE_ID"); }

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Lower case of a code point from the Latin-1 supplement or the Cyrillic block.
uint32_t LowerCodePoint(uint32_t cp) {
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;  // Ѐ..Џ (Є, І, Ї, Ў included)
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;  // А..Я
  if ((cp >= 0x460 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x4BF) || (cp >= 0x4D0 && cp <= 0x4FF)) {
    return (cp % 2 == 0) ? cp + 1 : cp;  // pairs: upper case even, lower case odd (Ґ -> ґ)
  }
  if (cp >= 0x4C1 && cp <= 0x4CE) return (cp % 2 == 1) ? cp + 1 : cp;
  if (cp == 0x4C0) return 0x4CF;
  return cp;
}

// The text with its Latin and Cyrillic letters in lower case; every other
// byte, invalid sequences included, stays as it is.
std::string LowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      uint32_t lower = LowerCodePoint(cp);  // stays below U+0800: two bytes again
      out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Cells whose text, trimmed of blanks and control characters, is not empty;
// the whole row counts, as it does when the import tells group rows.
int32_t FilledCells(const TCSVRow& cells) {
  int32_t n = 0;
  for (const auto& cell : cells) {
    if (!Trim(cell).empty()) ++n;
  }
  return n;
}

// A header made visible for a comment line: line breaks and other control
// characters as escapes, so that it stays on its line.
std::string VisibleText(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool ContainsSameText(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameText(n, name); });
}

}  // namespace

TImportAnalyser::TImportAnalyser(std::string_view stream, std::string fileType, int32_t sheet,
                                 std::optional<std::vector<std::string>> schema)
    : FStream(stream), FFileType(std::move(fileType)), FSheet(sheet), FSchema(std::move(schema)) {}

void TImportAnalyser::Analyse(std::string& yaml, std::vector<std::string>& headers, std::string& fileType) {
  yaml.clear();
  headers.clear();
  FRows.clear();
  FHeaderRow = 0;
  FColumnCount = 0;
  FKinds.clear();
  FFieldNames.clear();
  FSchemaKinds.clear();
  FRepeats.clear();
  FSamples.clear();
  FLevels.clear();

  FDetectedFileType = FFileType.empty() ? DetectFileType(FStream) : FFileType;
  fileType = FDetectedFileType;

  // The reader is freed on every way out, a reader's failure included.
  auto reader = CreateDocumentReader(FDetectedFileType, FStream, std::to_string(FSheet));
  if (!reader) return;
  ScanRows(*reader);
  reader.reset();
  if (FRows.empty()) return;
  FindHeaderRow();
  if (FColumnCount == 0) return;
  ClassifyColumns();
  CollectColumnSamples();
  DetectHierarchy();
  yaml = GenerateYaml();
  headers = FRows[static_cast<size_t>(FHeaderRow)].Cells;
}

std::string TImportAnalyser::DetectFileType(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == 'K') return "xlsx";
  if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\xD0\xCF\x11\xE0", 4)) return "xls";
  if (!bytes.empty() && bytes[0] == '<') return "xml";
  return "csv";
}

void TImportAnalyser::ScanRows(TDocumentReader& reader) {
  TCSVRow cells;
  size_t bytes = 0;
  while (static_cast<int32_t>(FRows.size()) < kMaxRows && reader.ReadRow(cells)) {
    for (const auto& cell : cells) bytes += sizeof cell + cell.size();
    if (bytes > kMaxScanBytes) {
      throw TDocumentError("The first " + std::to_string(FRows.size() + 1) + " rows of the file hold more than " +
                           std::to_string(kMaxScanBytes >> 20) + " MiB of text");
    }
    TScannedRow row;
    row.Cells = std::move(cells);
    row.Merged = reader.IsMergedCell(0);
    row.Attributes = reader.GetCellAttributes(0);
    FRows.push_back(std::move(row));
    cells = TCSVRow();
  }
}

void TImportAnalyser::FindHeaderRow() {
  // Texts score 2, numbers 1, empty cells 0; the earliest of the best wins.
  int32_t candidates = std::min<int32_t>(kHeaderCandidates, static_cast<int32_t>(FRows.size()));
  int64_t best = -1;
  FHeaderRow = 0;
  for (int32_t r = 0; r < candidates; ++r) {
    int64_t score = 0;
    for (const auto& cell : FRows[static_cast<size_t>(r)].Cells) {
      std::string_view t = Trim(cell);
      if (t.empty()) continue;
      score += IsDecimalNumber(t) ? 1 : 2;
    }
    if (score > best) {
      best = score;
      FHeaderRow = r;
    }
  }
  FColumnCount = static_cast<int32_t>(FRows[static_cast<size_t>(FHeaderRow)].Cells.size());
}

std::optional<std::pair<std::string, std::string>> TImportAnalyser::FindSchemaColumn(std::string_view header) const {
  if (!FSchema) return std::nullopt;
  std::string key = UpperAscii(Trim(header));
  for (const auto& entry : *FSchema) {
    auto eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    if (!SameText(name, key) || IsKeyColumn(name)) continue;
    std::string kind = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    return std::make_pair(std::string(name), kind);
  }
  return std::nullopt;
}

void TImportAnalyser::ClassifyColumns() {
  const TCSVRow& header = FRows[static_cast<size_t>(FHeaderRow)].Cells;
  const auto count = static_cast<size_t>(FColumnCount);
  FKinds.assign(count, ckTag);
  FFieldNames.assign(count, std::string());
  FSchemaKinds.assign(count, std::string());

  // First the kinds. A header that no mapping can match is treated like an
  // empty one: its column gets no field, so nothing refers to it.
  std::vector<std::string> taken;  // field names in use, letter case ignored
  std::vector<bool> named(count, false);
  FRepeats.assign(count, -1);
  bool havePrice = false;
  for (size_t i = 0; i < count; ++i) {
    const std::string& h = header[i];
    if (h.empty() || !IsMappableHeader(h)) continue;
    // The import fills one field from all columns with the same header (the
    // later column wins), so a repeated header gets no field of its own.
    auto first = std::find(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(i), h);
    if (first != header.begin() + static_cast<std::ptrdiff_t>(i)) {
      FRepeats[i] = static_cast<int32_t>(first - header.begin());
      continue;
    }
    named[i] = true;
    if (ContainsAnyKeyword(h, NameKeywords)) {
      FKinds[i] = ckItemName;
    } else if (ContainsAnyKeyword(h, DescriptionKeywords)) {
      FKinds[i] = ckDescription;
    } else if (!havePrice && ContainsAnyKeyword(h, PriceKeywords)) {
      FKinds[i] = ckPrice;
      FFieldNames[i] = "PRICE";
      taken.emplace_back("PRICE");
      havePrice = true;
    } else if (auto column = FindSchemaColumn(h); column && !ContainsSameText(taken, column->first)) {
      // A table column is fed by one file column only; a later column that
      // names it too (in other letter case) becomes a tag column.
      FKinds[i] = ckSchema;
      FFieldNames[i] = column->first;
      FSchemaKinds[i] = column->second;
      taken.push_back(column->first);
    }
  }

  // Then the names of the other columns, in column order, none of them the
  // name of a table column, the price, a rule's field or a group level.
  for (const auto& reserved : kReservedNames) {
    if (!ContainsSameText(taken, reserved)) taken.push_back(reserved);
  }
  for (size_t i = 0; i < count; ++i) {
    if (!named[i] || FKinds[i] == ckSchema || FKinds[i] == ckPrice) continue;
    std::string name = FKinds[i] == ckItemName      ? std::string("item_name")
                       : FKinds[i] == ckDescription ? std::string("item_desc")
                                                    : MakeFieldName(header[i]);
    std::string unique = name;
    for (int n = 2; ContainsSameText(taken, unique); ++n) unique = name + "_" + std::to_string(n);
    taken.push_back(unique);
    FFieldNames[i] = std::move(unique);
  }
}

bool TImportAnalyser::ContainsAnyKeyword(std::string_view text, const std::vector<std::string_view>& words) {
  std::string lower = LowerUtf8(text);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string TImportAnalyser::MakeFieldName(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (out.size() >= 30) break;
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z')) {
      out.push_back(ch);
    } else if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out = "f_" + out;
  if (out.empty()) out = "col";
  return out;
}

bool TImportAnalyser::IsMappableHeader(std::string_view header) {
  // The configuration's lines end at CR or LF, and its values are trimmed of
  // characters up to the blank, while the import compares them with the raw
  // cell text.
  if (header.empty() || header.find_first_of("\r\n") != std::string_view::npos) return false;
  return static_cast<unsigned char>(header.front()) > ' ' && static_cast<unsigned char>(header.back()) > ' ';
}

bool TImportAnalyser::IsDecimalNumber(std::string_view s) { return rest::IsDecimalNumber(s); }

std::string TImportAnalyser::FontSizeText(double size) {
  // Two decimals keep the written size within 0.005 points of the cell's,
  // inside the hundredth of a point that the import's comparison allows.
  if (!std::isfinite(size) || size <= 0) return {};
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", size);
  std::string text = buf;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

void TImportAnalyser::CollectColumnSamples() {
  FSamples.assign(static_cast<size_t>(FColumnCount), {});
  for (size_t r = static_cast<size_t>(FHeaderRow) + 1; r < FRows.size(); ++r) {
    const TScannedRow& row = FRows[r];
    if (IsGroupRow(row)) continue;
    size_t width = std::min(row.Cells.size(), static_cast<size_t>(FColumnCount));
    for (size_t c = 0; c < width; ++c) {
      if (!Trim(row.Cells[c]).empty()) FSamples[c].push_back(row.Cells[c]);
    }
  }
}

bool TImportAnalyser::IsGroupRow(const TScannedRow& row) { return FilledCells(row.Cells) < 2 || row.Merged; }

bool TImportAnalyser::IsNumericColumn(int32_t column) const {
  if (column < 0 || static_cast<size_t>(column) >= FSamples.size()) return false;
  // A sample is numeric when ensure_number reads it as a number: the first
  // comma as the decimal point, the spaces (U+0020) dropped; other blanks stay
  // and make it no number, as they do for the import.
  int64_t samples = 0, numeric = 0;
  for (const auto& sample : FSamples[static_cast<size_t>(column)]) {
    if (Trim(sample).empty()) continue;
    ++samples;
    std::string s;
    s.reserve(sample.size());
    bool commaDone = false;
    for (char ch : sample) {
      if (ch == ' ') continue;
      if (ch == ',' && !commaDone) {
        s.push_back('.');
        commaDone = true;
      } else {
        s.push_back(ch);
      }
    }
    if (IsDecimalNumber(s)) ++numeric;
  }
  return samples > 0 && numeric * 10 >= samples * 7;
}

std::string TImportAnalyser::StyleSignature(const TCellAttributes& attributes, bool merged) {
  // The size as the level will carry it, so that two styles are one level
  // exactly when the import cannot tell them apart by their written keys.
  std::string size = FontSizeText(attributes.FontSize);
  if (size.empty()) size = "0";
  std::string sig = attributes.BgColor + "|" + (attributes.Bold ? "1" : "0") + "|" + size + "|" + attributes.FontColor;
  if (merged) sig += "|M";
  return sig;
}

void TImportAnalyser::DetectHierarchy() {
  std::vector<std::string> seen;
  for (size_t r = static_cast<size_t>(FHeaderRow) + 1; r < FRows.size(); ++r) {
    const TScannedRow& row = FRows[r];
    if (!IsGroupRow(row)) continue;
    std::string sig = StyleSignature(row.Attributes, row.Merged);
    if (ContainsSameText(seen, sig) || static_cast<int32_t>(FLevels.size()) >= kMaxLevels) continue;
    seen.push_back(sig);
    THierarchyLevel level;
    level.Name = "level" + std::to_string(FLevels.size() + 1);
    level.DetectColumn = 0;
    level.DetectMethod = row.Merged ? "merged_cells" : "single_value";
    level.BgColor = row.Attributes.BgColor;
    level.FontColor = row.Attributes.FontColor;
    level.Bold = row.Attributes.Bold ? "true" : "";
    level.FontSize = FontSizeText(row.Attributes.FontSize);
    FLevels.push_back(std::move(level));
  }
}

std::string TImportAnalyser::GenerateYaml() const {
  const TCSVRow& header = FRows[static_cast<size_t>(FHeaderRow)].Cells;
  const auto count = static_cast<size_t>(FColumnCount);
  bool hasName = false, hasPrice = false;
  std::vector<std::string> virtualFields;
  std::vector<size_t> tagColumns;
  for (size_t i = 0; i < count; ++i) {
    if (FKinds[i] == ckItemName) hasName = true;
    if (FKinds[i] == ckPrice) hasPrice = true;
    if (FFieldNames[i].empty()) continue;
    if (FKinds[i] == ckItemName || FKinds[i] == ckDescription || FKinds[i] == ckTag) {
      virtualFields.push_back(FFieldNames[i]);
    }
    if (FKinds[i] == ckDescription || FKinds[i] == ckTag) tagColumns.push_back(i);
  }
  // The headings' fields serve the group path only; they are no columns of
  // the line.
  for (const auto& level : FLevels) virtualFields.push_back(level.Name);

  auto isNumberKind = [](const std::string& kind) { return kind == "number" || kind == "integer"; };
  bool processing = hasName || hasPrice || !FLevels.empty();
  for (size_t i = 0; i < count && !processing; ++i) {
    if (FFieldNames[i].empty()) continue;
    if (FKinds[i] == ckSchema && isNumberKind(FSchemaKinds[i])) processing = true;
    if ((FKinds[i] == ckDescription || FKinds[i] == ckTag) && IsNumericColumn(static_cast<int32_t>(i))) {
      processing = true;
    }
  }

  std::string y;
  auto line = [&y](const std::string& text) { y += text + kEol; };
  line("---");
  line("# Auto-generated by Vesrest import analyser. Review before use.");
  line("import_type: pricelist");
  line("file_type: " + FDetectedFileType);
  if (FSheet > 0) line("sheet: " + std::to_string(FSheet));

  line("mapping_rules:");
  for (size_t i = 0; i < count; ++i) {
    if (!FFieldNames[i].empty()) {
      line("    " + FFieldNames[i] + ": " + header[i]);
    } else if (FRepeats[i] >= 0) {
      line("    # column " + std::to_string(i + 1) + " left out, its header repeats that of column " +
           std::to_string(FRepeats[i] + 1) + " (the import fills one field from both, the later column wins)");
    } else if (!header[i].empty()) {
      line("    # column " + std::to_string(i + 1) + " left out, no mapping can match its header \"" +
           VisibleText(header[i]) + "\" (a line break, or blanks at its ends)");
    }
  }

  if (!virtualFields.empty()) {
    line("virtual_fields:");
    for (const auto& f : virtualFields) line("    - " + f);
  }

  if (processing) {
    line("processing_rules:");
    std::vector<std::string> ruled;  // one rule per field: the import applies the first for every repeat
    if (!FLevels.empty() && hasName) {
      std::string fields;
      for (const auto& level : FLevels) fields += (fields.empty() ? "" : ";") + level.Name;
      line("    GROUP_ID:");
      line("        rule: resolve_group_path");
      line("        params:");
      line("            fields: " + fields);
      line("            root_group_id: 0");
      ruled.emplace_back("GROUP_ID");
    }
    if (hasName) {
      line("    TOVAR_ID:");
      line("        rule: find_or_create_item");
      line("        params:");
      line("            name_field: item_name");
      if (!FLevels.empty()) line("            group_field: GROUP_ID");
      line("            tovar_type: 1");
      ruled.emplace_back("TOVAR_ID");
    }
    if (hasPrice) {
      line("    PRICE: ensure_number");
      ruled.emplace_back("PRICE");
    }
    for (size_t i = 0; i < count; ++i) {
      if (FKinds[i] != ckSchema || FFieldNames[i].empty() || !isNumberKind(FSchemaKinds[i])) continue;
      if (ContainsSameText(ruled, FFieldNames[i])) continue;
      line("    " + FFieldNames[i] + ": ensure_number");
      ruled.push_back(FFieldNames[i]);
    }
    for (size_t i = 0; i < count; ++i) {
      if ((FKinds[i] != ckDescription && FKinds[i] != ckTag) || FFieldNames[i].empty()) continue;
      if (!IsNumericColumn(static_cast<int32_t>(i)) || ContainsSameText(ruled, FFieldNames[i])) continue;
      line("    " + FFieldNames[i] + ": ensure_number");
      ruled.push_back(FFieldNames[i]);
    }
  }

  if (!FLevels.empty()) {
    line("hierarchy_rules:");
    for (const auto& level : FLevels) {
      line("    - group_field: " + level.Name);
      line("      detect_column: " + std::to_string(level.DetectColumn));
      line("      detect_method: " + level.DetectMethod);
      if (!level.BgColor.empty()) line("      bg_color: " + level.BgColor);
      if (!level.FontColor.empty()) line("      font_color: " + level.FontColor);
      if (!level.Bold.empty()) line("      bold: " + level.Bold);
      if (!level.FontSize.empty()) line("      font_size: " + level.FontSize);
    }
  }

  if (!tagColumns.empty()) {
    line("tag_rules:");
    for (size_t i : tagColumns) {
      line("    - tag_name: " + header[i]);
      line("      source_field: " + FFieldNames[i]);
    }
  }

  line("...");
  return y;
}

}  // namespace vesmer::rest
