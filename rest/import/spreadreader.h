#pragma once
// The workbook reader behind TDocumentReader for xlsx and xls files, and the
// workbook model both file formats load into.
//
// A workbook keeps its sheet names, its styles (number formats compiled once,
// fonts, solid background colours resolved to RRGGBB), its shared strings and
// the cells of the one worksheet that was chosen; the other sheets are only
// named. Cells are held as small fixed records sorted by row and column; texts
// live in string pools, and display texts are made when a row is read.

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rest/import/filereader.h"
#include "rest/import/numformat.h"

namespace vesmer::rest {

// Limits against hostile files. The area bounds the time a sheet takes to
// read; what a loaded workbook holds (cells, texts, styles, names, merged
// ranges) is counted against kSpreadMaxHeld, so that a file small on disk or
// in its zip cannot grow without bound in memory; rows keep to the row
// bounds of filereader.h, a sheet's columns being the fields of a row.
inline constexpr uint64_t kSpreadMaxCells = 50'000'000;           // rows x columns of a sheet's area
inline constexpr uint64_t kSpreadMaxUnpacked = 256ull << 20;      // bytes unpacked from one xlsx file
inline constexpr uint64_t kSpreadMaxPartBytes = 32ull << 20;      // one small xlsx part (workbook, styles, ...)
inline constexpr size_t kSpreadMaxPartParsed = 96u << 20;         // the parsed form of one small xlsx part
inline constexpr uint64_t kSpreadMaxHeld = 128ull << 20;          // what a loaded workbook holds
inline constexpr uint32_t kSpreadMaxRows = 1'048'576;
inline constexpr uint32_t kSpreadMaxCols = static_cast<uint32_t>(kImportMaxFields);
// Spreadsheet programs write number format codes of at most 255 characters;
// a longer one is damage and reads as General.
inline constexpr size_t kSpreadMaxFormatCode = 1024;

// The memory a loaded workbook holds, counted as things are added to it.
class TSpreadHeld {
 public:
  // Counts more; throws TDocumentError past kSpreadMaxHeld.
  void Add(uint64_t bytes);
  // Counts a text kept in the workbook.
  void AddText(std::string_view text) { Add(sizeof(std::string) + text.size()); }
  uint64_t Bytes() const { return FBytes; }

 private:
  uint64_t FBytes = 0;
};

// Large arrays of a workbook (cells, texts) come straight from the kernel in
// 2 MiB-aligned regions marked for huge pages where the system offers them,
// so that a sheet of a million cells costs a few page faults rather than
// thousands; smaller ones come from operator new.
void* SpreadAllocate(size_t bytes);
void SpreadFree(void* memory, size_t bytes) noexcept;

template <typename T>
struct TSpreadAllocator {
  using value_type = T;
  TSpreadAllocator() = default;
  template <typename U>
  TSpreadAllocator(const TSpreadAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(SpreadAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { SpreadFree(p, n * sizeof(T)); }
  friend bool operator==(const TSpreadAllocator&, const TSpreadAllocator&) { return true; }
};

// Texts stored end to end in blocks that never move; an index gives one
// back. Growing copies nothing.
class TSpreadStrings {
 public:
  // Counts every text it keeps in `held`, when given.
  explicit TSpreadStrings(TSpreadHeld* held = nullptr) : FHeld(held) {}
  TSpreadStrings(const TSpreadStrings&) = delete;
  TSpreadStrings& operator=(const TSpreadStrings&) = delete;
  ~TSpreadStrings();

  uint32_t Add(std::string_view text);
  std::string_view Get(uint32_t index) const { return index < FViews.size() ? FViews[index] : std::string_view(); }
  size_t Count() const { return FViews.size(); }
  // Room for about this many texts (a guess; bounded).
  void Reserve(size_t count);

 private:
  struct TBlock {
    char* Data;
    size_t Size;
  };
  char* NewBlock(size_t size);

  TSpreadHeld* FHeld;
  std::vector<TBlock> FBlocks;
  size_t FNextBlock = 64 << 10;  // blocks double up to 8 MiB
  char* FNext = nullptr;
  size_t FLeft = 0;
  std::vector<std::string_view, TSpreadAllocator<std::string_view>> FViews;
};

struct TSpreadFont {
  std::string Name;
  double Size = 0;
  std::string Color;  // RRGGBB
  bool Bold = false;
  bool Italic = false;
};

// One cell format of the workbook.
struct TSpreadStyle {
  uint32_t Format = 0;  // index into TSpreadWorkbook::Formats
  int32_t Font = -1;    // index into TSpreadWorkbook::Fonts; -1: the default font
  std::string BgColor;  // RRGGBB of a solid fill; empty for none or a pattern
};

enum class TSpreadCellKind : uint8_t {
  ckBlank,         // a formatted cell without a value
  ckNumber,        // Number
  ckDate,          // Number, stored as a date (xlsx t="d")
  ckSharedString,  // Index into the workbook's shared strings
  ckText,          // Index into the sheet's texts
  ckBoolean,       // Index 0 or 1
  ckError,         // Index into the sheet's texts ("#DIV/0!")
};

// Sixteen bytes a cell: a sheet of a million cells takes 16 MB.
struct TSpreadCell {
  union {
    double Number;
    uint32_t Index;
  };
  uint32_t Row : 24 = 0;
  TSpreadCellKind Kind : 8 = TSpreadCellKind::ckBlank;
  uint16_t Col = 0;
  uint16_t Style = 0;  // kSpreadNoStyle and above: the default style
  TSpreadCell() : Number(0) {}
};
static_assert(sizeof(TSpreadCell) == 16);
inline constexpr uint32_t kSpreadNoStyle = 0xFFFF;

struct TSpreadMerge {
  uint32_t Row1 = 0, Row2 = 0, Col1 = 0, Col2 = 0;
};

class TSpreadWorksheet {
 public:
  // Counts its cells, texts and merged ranges in `held`, when given.
  explicit TSpreadWorksheet(std::string name, TSpreadHeld* held = nullptr)
      : Name(std::move(name)), Texts(held), FHeld(held) {}

  // Adds a cell; throws TDocumentError when the sheet's area (highest row x
  // highest column so far) passes kSpreadMaxCells, or the cell lies beyond
  // the fields a row may have.
  void AddCell(const TSpreadCell& cell);
  // Room for about this many cells (a guess from the part's size; bounded).
  void ReserveCells(uint64_t count);
  void AddMerge(uint32_t row1, uint32_t col1, uint32_t row2, uint32_t col2);
  // Sorts the cells by row and column (a later cell replaces an earlier one
  // at the same place) and sets LastRow and LastCol.
  void Finish();

  std::string Name;
  std::vector<TSpreadCell, TSpreadAllocator<TSpreadCell>> Cells;
  TSpreadStrings Texts;
  std::vector<TSpreadMerge> Merges;
  int32_t LastRow = -1;
  int32_t LastCol = -1;

 private:
  TSpreadHeld* FHeld;
  uint32_t FMaxRow = 0;
  uint32_t FMaxCol = 0;
  bool FSorted = true;
};

class TSpreadWorkbook {
 public:
  TSpreadWorkbook();

  // What the workbook and its sheet hold; the loaders count their styles,
  // fonts and names here too.
  TSpreadHeld Held;
  std::vector<std::string> SheetNames;
  bool Date1904 = false;
  std::vector<TNumberFormat> Formats;  // [0] is General
  std::vector<TSpreadFont> Fonts;
  std::vector<TSpreadStyle> Styles;
  uint32_t DefaultStyle = 0;  // the workbook's first cell format
  TSpreadStrings SharedStrings{&Held};
  std::unique_ptr<TSpreadWorksheet> Sheet;  // the chosen sheet, or nothing

  // The index of a compiled format code, compiling it the first time; a
  // code longer than kSpreadMaxFormatCode is General.
  uint32_t AddFormat(const std::string& code);
  // Styles whose font is the default font (font 0) or one just like it get
  // no font of their own (Font -1): some writers copy the default font for
  // every style.
  void DropDefaultFonts();

 private:
  std::unordered_map<std::string, uint32_t> FFormatIndex;
};

// Position of the sheet that the sheet text chooses among `names`: empty:
// the first; a whole number: that position from 0; otherwise the name,
// letter case ignored; the first when nothing matches. -1 when there are no
// sheets.
int32_t ChooseSpreadSheet(const std::vector<std::string>& names, const std::string& sheet);

// Lower-case form of a UTF-8 text for comparisons without letter case (Latin,
// Greek and Cyrillic letters).
std::string FoldSpreadText(std::string_view text);

// Colours: "RRGGBB" from components; the default 64-colour palette of the
// workbook formats (index 64 is the system foreground, black; 65 the system
// background, white; empty for others); a tint (-1..1) applied to a colour as
// spreadsheet programs do, in the HLS space.
std::string SpreadHexColor(uint32_t r, uint32_t g, uint32_t b);
std::string SpreadPaletteColor(uint32_t index);
std::string SpreadTintColor(const std::string& rgb, double tint);

// UTF-16 code units (little-endian bytes or 8-bit "compressed" units) to UTF-8.
void AppendUtf16(std::string& out, const uint8_t* units, size_t count, bool wide);
void AppendCodePoint(std::string& out, uint32_t cp);

class TSpreadDocumentReader : public TDocumentReader {
 public:
  // Takes the loaded workbook (its Sheet already the chosen one).
  explicit TSpreadDocumentReader(std::unique_ptr<TSpreadWorkbook> workbook);
  ~TSpreadDocumentReader() override;

  bool ReadRow(TCSVRow& row) override;
  bool IsMergedCell(int32_t column) override;
  TCellAttributes GetCellAttributes(int32_t column) override;

  // The workbook (owned), the chosen worksheet (the workbook's), the next row
  // to return, the highest row and column holding a cell (-1 without cells).
  std::unique_ptr<TSpreadWorkbook> Workbook;
  TSpreadWorksheet* Worksheet = nullptr;
  int32_t CurrentRow = 0;
  int32_t LastRow = -1;
  int32_t LastCol = -1;

 private:
  // Column counts of merged ranges over the row just read, kept as a
  // Fenwick tree of differences so a range costs O(log columns) per change.
  class TColumnCover {
   public:
    void Reset(int32_t columns) { FTree.assign(static_cast<size_t>(columns) + 2, 0); }
    void Add(int32_t col1, int32_t col2, int32_t delta);
    int32_t At(int32_t col) const;

   private:
    void Point(int32_t index, int32_t delta);
    std::vector<int32_t> FTree;
  };
  struct TMergeEvent {
    uint32_t Row;
    int32_t Col1, Col2;
    int32_t Delta;
    bool Wide;  // spans more than one column
  };

  void AdvanceMerges(int32_t row);
  bool HiddenByMerge(int32_t row, int32_t col) const;
  // The display text of a cell; a text that its format would make larger
  // than a cell may be is refused before it is made.
  void RenderCell(const TSpreadCell& cell, const TRowBounds& bounds, std::string& out) const;

  size_t FNextCell = 0;
  int32_t FRowRead = -1;
  std::vector<int32_t> FRowCells;  // column -> cell index in the row just read, -1 for none
  std::vector<int32_t> FTouched;
  std::vector<TMergeEvent> FMergeEvents;
  size_t FNextEvent = 0;
  TColumnCover FWideCover;  // ranges spanning more than one column
  TColumnCover FAnyCover;   // all ranges
  int32_t FActiveRanges = 0;
  std::vector<uint64_t> FTopLeft;  // sorted (row << 32 | col) of every range's top-left cell
};

}  // namespace vesmer::rest
