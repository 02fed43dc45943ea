// The xls (BIFF8, Excel 97 and later) workbook reader: the "Workbook" stream
// of the compound file, read as records. The globals give the date system,
// fonts, number formats, cell formats (XF), the palette, the sheet list and
// the shared strings; then only the chosen sheet's records are read.
//
// Every record is checked against the stream's end and against the length
// its fields need, so a truncated or hostile file ends in TDocumentError.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rest/import/readers.h"
#include "rest/import/spreadreader.h"
#include "rest/import/xlscompound.h"

namespace vesmer::rest {

namespace {

enum : uint16_t {
  rtFormula = 0x0006,
  rtEof = 0x000A,
  rtDateMode = 0x0022,
  rtFilePass = 0x002F,
  rtFont = 0x0031,
  rtContinue = 0x003C,
  rtPalette = 0x0092,
  rtBoundSheet = 0x0085,
  rtMulRk = 0x00BD,
  rtMulBlank = 0x00BE,
  rtRString = 0x00D6,
  rtXf = 0x00E0,
  rtMergeCells = 0x00E5,
  rtSst = 0x00FC,
  rtLabelSst = 0x00FD,
  rtBlank = 0x0201,
  rtNumber = 0x0203,
  rtLabel = 0x0204,
  rtBoolErr = 0x0205,
  rtString = 0x0207,
  rtRk = 0x027E,
  rtFormat = 0x041E,
  rtBof = 0x0809,
};

[[noreturn]] void Damaged(const std::string& what) { throw TDocumentError("The xls file is damaged: " + what); }

struct TRecord {
  uint16_t Type = 0;
  std::string_view Data;
};

uint16_t U16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | (static_cast<uint8_t>(b[off + 1]) << 8));
}

uint32_t U32(std::string_view b, size_t off) {
  return static_cast<uint32_t>(U16(b, off)) | (static_cast<uint32_t>(U16(b, off + 2)) << 16);
}

double F64(std::string_view b, size_t off) {
  uint64_t bits = static_cast<uint64_t>(U32(b, off)) | (static_cast<uint64_t>(U32(b, off + 4)) << 32);
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void Need(const TRecord& r, size_t bytes) {
  if (r.Data.size() < bytes) {
    char type[8];
    std::snprintf(type, sizeof type, "%04X", r.Type);
    Damaged(std::string("record 0x") + type + " is truncated");
  }
}

class TRecordStream {
 public:
  explicit TRecordStream(std::string_view data) : FData(data) {}

  bool Next(TRecord& r) {
    if (FPos >= FData.size()) return false;
    if (FData.size() - FPos < 4) Damaged("the last record is truncated");
    r.Type = U16(FData, FPos);
    const uint16_t length = U16(FData, FPos + 2);
    if (FData.size() - FPos - 4 < length) Damaged("the last record is truncated");
    r.Data = FData.substr(FPos + 4, length);
    FPos += 4 + static_cast<size_t>(length);
    return true;
  }
  // The type of the next record, or 0 at the end.
  uint16_t PeekType() const { return FData.size() - FPos >= 4 ? U16(FData, FPos) : 0; }
  size_t Size() const { return FData.size(); }
  void Seek(size_t pos) {
    if (pos >= FData.size()) Damaged("a sheet starts beyond the end of the workbook stream");
    FPos = pos;
  }

 private:
  std::string_view FData;
  size_t FPos = 0;
};

// Reads a record and its CONTINUE records as one: characters that cross into
// a CONTINUE record are preceded there by a fresh option byte.
class TContinuedReader {
 public:
  void Add(std::string_view segment) {
    FSegments.push_back(segment);
    FBytes += segment.size();
  }
  size_t Bytes() const { return FBytes; }
  // Collects the CONTINUE records that follow in the stream.
  void AddContinues(TRecordStream& stream) {
    TRecord r;
    while (stream.PeekType() == rtContinue && stream.Next(r)) Add(r.Data);
  }
  bool AtEnd() {
    while (FSegment < FSegments.size() && FPos >= FSegments[FSegment].size()) {
      ++FSegment;
      FPos = 0;
    }
    return FSegment >= FSegments.size();
  }
  uint8_t U8() {
    if (AtEnd()) Damaged("a string runs past its record");
    return static_cast<uint8_t>(FSegments[FSegment][FPos++]);
  }
  uint16_t U16v() {
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  uint32_t U32v() {
    const uint32_t lo = U16v();
    return lo | (static_cast<uint32_t>(U16v()) << 16);
  }
  void Skip(uint64_t count) {
    while (count > 0) {
      if (AtEnd()) Damaged("a string runs past its record");
      const uint64_t take = std::min<uint64_t>(count, FSegments[FSegment].size() - FPos);
      FPos += static_cast<size_t>(take);
      count -= take;
    }
  }
  void Chars(uint32_t count, bool wide, std::string& out) {
    while (count > 0) {
      if (FSegment >= FSegments.size()) Damaged("a string runs past its record");
      if (FPos >= FSegments[FSegment].size()) {
        // The characters go on in the next CONTINUE record, which starts
        // with its own option byte (8-bit or 16-bit characters).
        ++FSegment;
        FPos = 0;
        if (FSegment >= FSegments.size()) Damaged("a string runs past its record");
        if (FSegments[FSegment].empty()) continue;
        wide = (static_cast<uint8_t>(FSegments[FSegment][FPos++]) & 1) != 0;
        continue;
      }
      const std::string_view seg = FSegments[FSegment];
      const size_t unit = wide ? 2 : 1;
      const size_t fit = (seg.size() - FPos) / unit;
      if (fit == 0) Damaged("a string is cut inside a character");
      const auto n = static_cast<uint32_t>(std::min<size_t>(fit, count));
      AppendUtf16(out, reinterpret_cast<const uint8_t*>(seg.data() + FPos), n, wide);
      FPos += n * unit;
      count -= n;
    }
  }
  // XLUnicodeString (16-bit count) or, with rich text and phonetic blocks,
  // XLUnicodeRichExtendedString.
  void String(std::string& out, bool shortCount = false) {
    const uint32_t count = shortCount ? U8() : U16v();
    const uint8_t flags = U8();
    const bool wide = (flags & 0x01) != 0;
    uint32_t runs = 0;
    uint32_t ext = 0;
    if ((flags & 0x08) != 0) runs = U16v();
    if ((flags & 0x04) != 0) ext = U32v();
    Chars(count, wide, out);
    Skip(static_cast<uint64_t>(runs) * 4);
    Skip(ext);
  }

 private:
  std::vector<std::string_view> FSegments;
  size_t FBytes = 0;
  size_t FSegment = 0;
  size_t FPos = 0;
};

// A string inside one record, starting at `off`.
std::string RecordString(const TRecord& r, size_t off, bool shortCount) {
  TContinuedReader reader;
  reader.Add(r.Data.substr(std::min(off, r.Data.size())));
  std::string out;
  reader.String(out, shortCount);
  return out;
}

double RkValue(uint32_t rk) {
  double v = 0;
  if ((rk & 0x02) != 0) {
    v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 0x01) != 0 ? v / 100 : v;
}

const char* ErrorText(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return "#ERROR!";
  }
}

struct TRawFont {
  TSpreadFont Font;
  uint16_t Color = 0;
};

struct TRawXf {
  uint16_t Font = 0;
  uint16_t Format = 0;
  bool IsStyle = false;
  uint8_t Pattern = 0;
  uint8_t Fore = 0;
};

struct TSheetEntry {
  uint32_t Position = 0;
  uint8_t Type = 0;
};

class TXlsLoader {
 public:
  // Loads into `book`, which may already count the compound file in what it holds.
  TXlsLoader(std::string_view stream, std::unique_ptr<TSpreadWorkbook> book)
      : FStream(stream), FBook(std::move(book)) {}

  std::unique_ptr<TSpreadWorkbook> Load(const std::string& sheet) {
    ReadGlobals();
    const int32_t chosen = ChooseSpreadSheet(FBook->SheetNames, sheet);
    if (chosen >= 0) {
      FBook->Sheet = std::make_unique<TSpreadWorksheet>(FBook->SheetNames[static_cast<size_t>(chosen)], &FBook->Held);
      ReadSheet(FSheets[static_cast<size_t>(chosen)], *FBook->Sheet);
    }
    return std::move(FBook);
  }

 private:
  std::string PaletteColor(uint32_t index) const {
    if (index >= 8 && index - 8 < FPalette.size()) return FPalette[index - 8];
    return SpreadPaletteColor(index);
  }

  void ReadGlobals() {
    TRecord r;
    if (!FStream.Next(r) || r.Type != rtBof) throw TDocumentError("The file is not an xls workbook (no BOF record)");
    Need(r, 4);
    const uint16_t version = U16(r.Data, 0);
    if (version != 0x0600) {
      throw TDocumentError("The xls file was written by a version of Excel older than Excel 97 and cannot be read; "
                           "save it as an Excel 97-2003 or xlsx workbook");
    }
    std::unordered_map<uint16_t, std::string> formats;
    std::vector<TRawFont> fonts;
    std::vector<TRawXf> xfs;
    TSpreadHeld& held = FBook->Held;
    while (FStream.Next(r)) {
      if (r.Type == rtEof) break;
      switch (r.Type) {
        case rtFilePass:
          throw TDocumentError("The xls file is encrypted (protected by a password); save it without a password");
        case rtDateMode:
          Need(r, 2);
          FBook->Date1904 = U16(r.Data, 0) != 0;
          break;
        case rtFont: {
          Need(r, 15);
          TRawFont f;
          f.Font.Size = U16(r.Data, 0) / 20.0;
          f.Font.Italic = (U16(r.Data, 2) & 0x02) != 0;
          f.Color = U16(r.Data, 4);
          f.Font.Bold = U16(r.Data, 6) >= 700;
          f.Font.Name = RecordString(r, 14, true);
          // The font is kept twice: as read, and in the workbook.
          held.Add(2 * (sizeof f + f.Font.Name.size()));
          fonts.push_back(std::move(f));
          break;
        }
        case rtFormat: {
          Need(r, 5);
          std::string& code = formats[U16(r.Data, 0)];
          code = RecordString(r, 2, false);
          held.AddText(code);
          break;
        }
        case rtXf: {
          Need(r, 20);
          TRawXf x;
          x.Font = U16(r.Data, 0);
          x.Format = U16(r.Data, 2);
          x.IsStyle = (U16(r.Data, 4) & 0x0004) != 0;
          x.Pattern = static_cast<uint8_t>(U32(r.Data, 14) >> 26);
          x.Fore = static_cast<uint8_t>(U16(r.Data, 18) & 0x7F);
          // Kept as read, and as the workbook's style.
          held.Add(sizeof x + sizeof(TSpreadStyle));
          xfs.push_back(x);
          break;
        }
        case rtPalette: {
          Need(r, 2);
          const uint16_t count = U16(r.Data, 0);
          Need(r, 2 + 4 * static_cast<size_t>(count));
          FPalette.clear();
          for (uint16_t i = 0; i < count; ++i) {
            const size_t off = 2 + 4 * static_cast<size_t>(i);
            FPalette.push_back(SpreadHexColor(static_cast<uint8_t>(r.Data[off]), static_cast<uint8_t>(r.Data[off + 1]),
                                              static_cast<uint8_t>(r.Data[off + 2])));
          }
          break;
        }
        case rtBoundSheet: {
          Need(r, 8);
          TSheetEntry e;
          e.Position = U32(r.Data, 0);
          e.Type = static_cast<uint8_t>(r.Data[5]);
          if (e.Type == 6) break;  // a Visual Basic module, not a sheet
          FSheets.push_back(e);
          FBook->SheetNames.push_back(RecordString(r, 6, true));
          held.Add(sizeof e);
          held.AddText(FBook->SheetNames.back());
          break;
        }
        case rtSst: {
          Need(r, 8);
          TContinuedReader reader;
          reader.Add(r.Data.substr(8));
          reader.AddContinues(FStream);
          const uint32_t unique = U32(r.Data, 4);
          // Each text takes at least three bytes of the records.
          FBook->SharedStrings.Reserve(std::min<size_t>(unique, reader.Bytes() / 3));
          std::string text;
          for (uint32_t i = 0; i < unique && !reader.AtEnd(); ++i) {
            text.clear();
            reader.String(text);
            FBook->SharedStrings.Add(text);
          }
          break;
        }
        default:
          break;
      }
    }

    for (TRawFont& f : fonts) {
      std::string color = f.Color == 0x7FFF ? std::string("000000") : PaletteColor(f.Color);
      f.Font.Color = color.empty() ? "000000" : color;
      FBook->Fonts.push_back(f.Font);
    }
    bool haveDefault = false;
    for (size_t i = 0; i < xfs.size(); ++i) {
      const TRawXf& x = xfs[i];
      TSpreadStyle style;
      const auto custom = formats.find(x.Format);
      const bool systemDate = x.Format == 14 || x.Format == 22;
      style.Format = FBook->AddFormat((custom != formats.end() && !systemDate) ? custom->second
                                                                               : BuiltInNumberFormatCode(x.Format));
      // Font records are numbered without index 4.
      if (x.Font != 0 && x.Font != 4) {
        const uint32_t index = x.Font < 4 ? x.Font : x.Font - 1u;
        if (index < FBook->Fonts.size()) style.Font = static_cast<int32_t>(index);
      }
      if (x.Pattern == 1) style.BgColor = x.Fore == 64 ? std::string("000000") : PaletteColor(x.Fore);
      FBook->Styles.push_back(std::move(style));
      if (!x.IsStyle && !haveDefault) {
        FBook->DefaultStyle = static_cast<uint32_t>(i);
        haveDefault = true;
      }
    }
    if (FBook->Styles.empty()) FBook->Styles.emplace_back();
    FBook->DropDefaultFonts();
  }

  void AddPendingFormula(TSpreadWorksheet& ws, std::string_view text) {
    if (!FPendingFormula) return;
    TSpreadCell cell = *FPendingFormula;
    FPendingFormula.reset();
    cell.Index = ws.Texts.Add(text);
    ws.AddCell(cell);
  }

  void ReadSheet(const TSheetEntry& entry, TSpreadWorksheet& ws) {
    FStream.Seek(entry.Position);
    TRecord r;
    if (!FStream.Next(r) || r.Type != rtBof) Damaged("the sheet \"" + ws.Name + "\" does not start with a BOF record");
    Need(r, 4);
    if (U16(r.Data, 2) == 0x0020) return;  // a chart sheet: no cells
    // A cell record takes 14 to 20 bytes as a rule.
    ws.ReserveCells((FStream.Size() - entry.Position) / 16);
    int32_t depth = 1;
    auto cellAt = [](const TRecord& rec, TSpreadCellKind kind) {
      TSpreadCell c;
      c.Row = U16(rec.Data, 0);
      c.Col = U16(rec.Data, 2);
      c.Style = U16(rec.Data, 4);
      c.Kind = kind;
      return c;
    };
    while (FStream.Next(r)) {
      if (r.Type == rtBof) {
        ++depth;  // an embedded chart's records, skipped
        continue;
      }
      if (r.Type == rtEof) {
        if (--depth == 0) break;
        continue;
      }
      if (depth > 1) continue;
      if (r.Type == rtString) {
        TContinuedReader reader;
        reader.Add(r.Data);
        reader.AddContinues(FStream);
        std::string text;
        reader.String(text);
        AddPendingFormula(ws, text);
        continue;
      }
      switch (r.Type) {
        case rtLabelSst: {
          Need(r, 10);
          TSpreadCell c = cellAt(r, TSpreadCellKind::ckSharedString);
          c.Index = U32(r.Data, 6);
          if (c.Index >= FBook->SharedStrings.Count()) {
            c.Kind = TSpreadCellKind::ckText;
            c.Index = ws.Texts.Add("");
          }
          AddPendingFormula(ws, "");
          ws.AddCell(c);
          break;
        }
        case rtLabel:
        case rtRString: {
          Need(r, 9);
          TSpreadCell c = cellAt(r, TSpreadCellKind::ckText);
          c.Index = ws.Texts.Add(RecordString(r, 6, false));
          AddPendingFormula(ws, "");
          ws.AddCell(c);
          break;
        }
        case rtNumber: {
          Need(r, 14);
          TSpreadCell c = cellAt(r, TSpreadCellKind::ckNumber);
          c.Number = F64(r.Data, 6);
          AddPendingFormula(ws, "");
          ws.AddCell(c);
          break;
        }
        case rtRk: {
          Need(r, 10);
          TSpreadCell c = cellAt(r, TSpreadCellKind::ckNumber);
          c.Number = RkValue(U32(r.Data, 6));
          AddPendingFormula(ws, "");
          ws.AddCell(c);
          break;
        }
        case rtMulRk: {
          Need(r, 12);
          AddPendingFormula(ws, "");
          const size_t count = (r.Data.size() - 6) / 6;
          const uint16_t row = U16(r.Data, 0);
          const uint16_t first = U16(r.Data, 2);
          for (size_t i = 0; i < count; ++i) {
            TSpreadCell c;
            c.Row = row;
            if (first + i > 0xFFFF) Damaged("a row of numbers runs past the last column");
            c.Col = static_cast<uint16_t>(first + i);
            c.Style = U16(r.Data, 4 + 6 * i);
            c.Kind = TSpreadCellKind::ckNumber;
            c.Number = RkValue(U32(r.Data, 6 + 6 * i));
            ws.AddCell(c);
          }
          break;
        }
        case rtBlank: {
          Need(r, 6);
          AddPendingFormula(ws, "");
          ws.AddCell(cellAt(r, TSpreadCellKind::ckBlank));
          break;
        }
        case rtMulBlank: {
          Need(r, 8);
          AddPendingFormula(ws, "");
          const size_t count = (r.Data.size() - 6) / 2;
          const uint16_t row = U16(r.Data, 0);
          const uint16_t first = U16(r.Data, 2);
          for (size_t i = 0; i < count; ++i) {
            TSpreadCell c;
            c.Row = row;
            if (first + i > 0xFFFF) Damaged("a row of blank cells runs past the last column");
            c.Col = static_cast<uint16_t>(first + i);
            c.Style = U16(r.Data, 4 + 2 * i);
            c.Kind = TSpreadCellKind::ckBlank;
            ws.AddCell(c);
          }
          break;
        }
        case rtBoolErr: {
          Need(r, 8);
          AddPendingFormula(ws, "");
          TSpreadCell c = cellAt(r, TSpreadCellKind::ckBoolean);
          const auto value = static_cast<uint8_t>(r.Data[6]);
          if (r.Data[7] != 0) {
            c.Kind = TSpreadCellKind::ckError;
            c.Index = ws.Texts.Add(ErrorText(value));
          } else {
            c.Index = value != 0 ? 1 : 0;
          }
          ws.AddCell(c);
          break;
        }
        case rtFormula: {
          Need(r, 14);
          AddPendingFormula(ws, "");
          TSpreadCell c = cellAt(r, TSpreadCellKind::ckNumber);
          if (U16(r.Data, 12) == 0xFFFF) {
            const auto kind = static_cast<uint8_t>(r.Data[6]);
            const auto value = static_cast<uint8_t>(r.Data[8]);
            if (kind == 0) {
              c.Kind = TSpreadCellKind::ckText;  // the text comes in the STRING record that follows
              FPendingFormula = c;
              break;
            }
            if (kind == 1) {
              c.Kind = TSpreadCellKind::ckBoolean;
              c.Index = value != 0 ? 1 : 0;
            } else if (kind == 2) {
              c.Kind = TSpreadCellKind::ckError;
              c.Index = ws.Texts.Add(ErrorText(value));
            } else {
              c.Kind = TSpreadCellKind::ckText;
              c.Index = ws.Texts.Add("");
            }
          } else {
            c.Number = F64(r.Data, 6);
          }
          ws.AddCell(c);
          break;
        }
        case rtMergeCells: {
          Need(r, 2);
          const size_t count = std::min<size_t>(U16(r.Data, 0), (r.Data.size() - 2) / 8);
          for (size_t i = 0; i < count; ++i) {
            const size_t off = 2 + 8 * i;
            ws.AddMerge(U16(r.Data, off), U16(r.Data, off + 4), U16(r.Data, off + 2), U16(r.Data, off + 6));
          }
          break;
        }
        default:
          break;
      }
    }
    AddPendingFormula(ws, "");
  }

  TRecordStream FStream;
  std::unique_ptr<TSpreadWorkbook> FBook;
  std::vector<TSheetEntry> FSheets;
  std::vector<std::string> FPalette;  // colours 8.. from the PALETTE record
  std::optional<TSpreadCell> FPendingFormula;
};

}  // namespace

std::unique_ptr<TDocumentReader> CreateXlsDocumentReader(std::string_view bytes, const std::string& sheet) {
  if (bytes.empty()) throw TDocumentError("The file is not an xls workbook: it is empty");
  if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
    throw TDocumentError("The file is not an xls workbook: it is a zip archive (perhaps an xlsx workbook)");
  }
  if (!TCompoundFile::HasSignature(bytes)) {
    throw TDocumentError("The file is not an xls workbook (it is not a compound file)");
  }
  auto book = std::make_unique<TSpreadWorkbook>();
  TCompoundFile file(bytes, book->Held);
  if (file.HasStream("EncryptedPackage")) {
    throw TDocumentError("The file is an encrypted (password-protected) xlsx workbook; save it without a password");
  }
  if (!file.HasStream("Workbook")) {
    if (file.HasStream("Book")) {
      throw TDocumentError("The xls file was written by a version of Excel older than Excel 97 and cannot be read; "
                           "save it as an Excel 97-2003 or xlsx workbook");
    }
    throw TDocumentError("The file is not an xls workbook: it holds no Workbook stream");
  }
  std::string storage;
  const std::string_view stream = file.ReadStream("Workbook", storage);
  TXlsLoader loader(stream, std::move(book));
  return std::make_unique<TSpreadDocumentReader>(loader.Load(sheet));
}

}  // namespace vesmer::rest
