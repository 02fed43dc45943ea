/*
 * Keeps one parsed worksheet in memory and hands it out row by row as display texts, with merge
 * and style queries beside them. Cells and merges may be added in any order; Finish, which the
 * reader's constructor calls, sorts the cells and sets the sheet's extent. ReadRow then moves a
 * cell cursor and the merge events forward together, so rows come once and downwards, and the
 * queries answer for the row read last. Texts lie in append-only blocks and are named by index,
 * while a shared byte count is charged as texts, formats, cells and merges come in. The remaining
 * functions decode text, fold letter case, choose a sheet and compute colours.
 */
#include "rest/import/spreadreader.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vesmer::rest {

// ---------------------------------------------------------------------------
// Strings

namespace {

constexpr size_t kHugePage = 2u << 20;
constexpr size_t kSmallPage = 4096;
// From this size on an array gets a region of its own.
constexpr size_t kRegionBytes = 4u << 20;
// The room of a row's text kept from one row for the next.
constexpr size_t kKeptCellRoom = 256;

// Rounds up to whole small pages, so 5000 bytes become 8192. Allocation and release both go
// through it, which keeps the unmapped length equal to the mapped one.
size_t RegionBytes(size_t bytes) { return (bytes + kSmallPage - 1) / kSmallPage * kSmallPage; }

}  // namespace

// Small arrays come from operator new, large ones from a mapping of their own that starts on a 2
// MiB boundary, as huge pages need. The caller has to keep the byte count, because SpreadFree
// needs it again.
void* SpreadAllocate(size_t bytes) {
  if (bytes < kRegionBytes) return ::operator new(bytes);
  const size_t size = RegionBytes(bytes);
  // One huge page more than needed is mapped, so an aligned start with `size` bytes after it
  // exists wherever the kernel places the region.
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  // Rounds the start up to the next 2 MiB boundary: 0x7f0000101000 becomes 0x7f0000200000. The
  // pages before it and those after the wanted size go back at once, leaving just the range that
  // SpreadFree will unmap.
  const uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// `bytes` must be the count given to SpreadAllocate: it decides between operator delete and
// munmap, and a count from the other side of kRegionBytes would release the memory the wrong way.
void SpreadFree(void* memory, size_t bytes) noexcept {
  if (memory == nullptr) return;
  if (bytes < kRegionBytes) {
    ::operator delete(memory);
    return;
  }
  ::munmap(memory, RegionBytes(bytes));
}

// A total exactly at the limit passes; one byte more throws. Callers charge before they store, so
// the exception comes before the memory is taken.
void TSpreadHeld::Add(uint64_t bytes) {
  FBytes += bytes;
  if (FBytes > kSpreadMaxHeld) {
    throw TDocumentError("The workbook is too large: its cells, texts and styles take more than " +
                         std::to_string(kSpreadMaxHeld >> 20) + " MiB of memory");
  }
}

TSpreadStrings::~TSpreadStrings() {
  for (const TBlock& block : FBlocks) SpreadFree(block.Data, block.Size);
}

char* TSpreadStrings::NewBlock(size_t size) {
  // Room in the list comes first: once the block is allocated, push_back can no longer throw and
  // leave it without an owner.
  FBlocks.reserve(FBlocks.size() + 1);
  char* data = static_cast<char*>(SpreadAllocate(size));
  FBlocks.push_back({data, size});
  return data;
}

// Copies the text and returns its position in FViews. Equal texts are stored again, so indexes
// simply follow the order of adding. Blocks are never moved or shrunk, which keeps earlier views
// valid while both lists grow.
uint32_t TSpreadStrings::Add(std::string_view text) {
  if (FHeld != nullptr) FHeld->Add(sizeof(std::string_view) + text.size());
  if (text.size() > FLeft) {
    // With FNextBlock at 1 MiB and 100 KiB left, a text of 300 KiB reaches the quarter and gets
    // its own block, while one of 150 KiB starts a new shared block and gives up the 100 KiB. The
    // waste per shared block thus stays below the size of the text that did not fit.
    if (text.size() >= FNextBlock / 4 && FLeft > 0) {
      // A long text gets a block of its own; the current block stays in use.
      char* own = NewBlock(text.size());
      std::memcpy(own, text.data(), text.size());
      FViews.emplace_back(own, text.size());
      return static_cast<uint32_t>(FViews.size() - 1);
    }
    // A text longer than the planned block makes the block as large as itself. The planned size
    // doubles each time up to 8 MiB, so many texts need few allocations.
    const size_t size = std::max(FNextBlock, text.size());
    FNext = NewBlock(size);
    FLeft = size;
    FNextBlock = std::min<size_t>(FNextBlock * 2, 8u << 20);
  }
  // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!text.empty()) std::memcpy(FNext, text.data(), text.size());
  FViews.emplace_back(FNext, text.size());
  FNext += text.size();
  FLeft -= text.size();
  return static_cast<uint32_t>(FViews.size() - 1);
}

// The count is a hint. It is capped so that an exaggerated one cannot claim much memory up front;
// past the cap the vector grows as usual.
void TSpreadStrings::Reserve(size_t count) { FViews.reserve(std::min<size_t>(count, 4'000'000)); }

// Writes a code point as UTF-8: 0x20AC gives the bytes E2 82 AC. Values past 0x10FFFF become
// U+FFFD. Surrogates are not filtered here, so AppendUtf16 replaces unpaired ones before it calls.
void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out += "\xEF\xBF\xBD";
  }
}

// `count` is in characters: `units` must hold that many bytes when narrow and twice as many when
// wide, low byte first. A narrow byte is the code point itself, so 0xE9 comes out as C3 A9.
void AppendUtf16(std::string& out, const uint8_t* units, size_t count, bool wide) {
  if (!wide) {
    for (size_t i = 0; i < count; ++i) {
      const uint8_t c = units[i];
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        AppendCodePoint(out, c);
      }
    }
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = units[2 * i] | (static_cast<uint32_t>(units[2 * i + 1]) << 8);
    // A high surrogate and the low one after it make one code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. When the next unit is no low surrogate, only the high one is
    // replaced and the next unit is decoded by itself.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const uint32_t low = units[2 * i + 2] | (static_cast<uint32_t>(units[2 * i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Reached by a low surrogate without a high one before it, or by a high one that is the last
      // unit.
      u = 0xFFFD;
    }
    AppendCodePoint(out, u);
  }
}

// ---------------------------------------------------------------------------
// Letter case

namespace {

// Maps capitals of Latin, Greek and Cyrillic ranges to their small letters, one code point to one;
// the rest comes back unchanged. It serves comparison, so both sides have to go through it.
uint32_t FoldCodePoint(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // 0xD7 is the multiplication sign and has no small form, though it lies among the capitals.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  // In these runs capitals are even and the small letter follows, so 0x100 becomes 0x101; in the
  // runs of the next test capitals are odd. The dotted and dotless i at 0x130 and 0x131 are left
  // out, as they are not a pair of each other.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return (c % 2 == 0) ? c + 1 : c;
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  // This row of Cyrillic capitals lies 0x50 before its small letters, not 0x20: 0x401 becomes
  // 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
  return c;
}

}  // namespace

// Decodes UTF-8, folds each code point and encodes it again. Bytes that form no sequence are
// copied as they are, so a damaged name still matches itself.
std::string FoldSpreadText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    }
    // The length is tested before the following bytes are read, so a sequence cut off at the end
    // of the text is not read past it. `len` is still 0 for a byte that cannot start a sequence,
    // such as a lone 0x80.
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cb = static_cast<uint8_t>(text[i + k]);
      valid = (cb & 0xC0) == 0x80;
      cp = (cp << 6) | (cb & 0x3F);
    }
    // Just one byte is passed over, so a valid character right after the broken one is still
    // recognised.
    if (!valid) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    AppendCodePoint(out, FoldCodePoint(cp));
    i += len;
  }
  return out;
}

// Returns -1 only for a workbook without sheets; a request that matches nothing falls back to the
// first sheet. Whole numbers are zero-based positions and are never tried as names: with the
// sheets "2023" and "1", the text "1" gives index 1, and "2023", being out of range, gives 0.
int32_t ChooseSpreadSheet(const std::vector<std::string>& names, const std::string& sheet) {
  if (names.empty()) return -1;
  if (sheet.empty()) return 0;
  std::string_view text(sheet);
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (whole) {
    int64_t position = 0;
    // from_chars reads a minus sign but no plus sign, so the plus is stepped over. Negative
    // numbers and those too long for int64_t end at the first sheet as well.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto res = std::from_chars(begin, text.data() + text.size(), position);
    if (res.ec == std::errc() && position >= 0 && position < static_cast<int64_t>(names.size())) {
      return static_cast<int32_t>(position);
    }
    return 0;
  }
  // The name is compared as given, with its outer blanks, unlike the number above. Of names that
  // differ only in case the first one wins.
  const std::string wanted = FoldSpreadText(sheet);
  for (size_t i = 0; i < names.size(); ++i) {
    if (FoldSpreadText(names[i]) == wanted) return static_cast<int32_t>(i);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Colours

std::string SpreadHexColor(uint32_t r, uint32_t g, uint32_t b) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s(6, '0');
  const uint32_t parts[3] = {r & 0xFF, g & 0xFF, b & 0xFF};
  for (int i = 0; i < 3; ++i) {
    s[static_cast<size_t>(2 * i)] = kHex[parts[i] >> 4];
    s[static_cast<size_t>(2 * i + 1)] = kHex[parts[i] & 0xF];
  }
  return s;
}

// Gives an empty string for an index above 65, so callers can tell "no colour" from black.
std::string SpreadPaletteColor(uint32_t index) {
  static const uint32_t kPalette[64] = {
      0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,  // 0..7
      0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,  // 8..15
      0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080,  // 16..23
      0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF,  // 24..31
      0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF,  // 32..39
      0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99,  // 40..47
      0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696,  // 48..55
      0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333,  // 56..63
  };
  if (index < 64) {
    // The shifts leave higher colour parts in place; SpreadHexColor masks them off.
    const uint32_t c = kPalette[index];
    return SpreadHexColor(c >> 16, c >> 8, c);
  }
  if (index == 64) return "000000";
  if (index == 65) return "FFFFFF";
  return {};
}

// Tints work in the integer hue-lightness-saturation space of the Windows
// colour dialog (240 steps), the lightness truncated, as spreadsheet programs
// compute theme shades: accent 4F81BD lighter 40% is 95B3D7, darker 25% 366092.
std::string SpreadTintColor(const std::string& rgb, double tint) {
  // Written as a negated range test so that a NaN tint also returns the colour unchanged.
  if (rgb.size() != 6 || tint == 0 || !(tint >= -1 && tint <= 1)) return rgb;
  constexpr int32_t kHls = 240;
  constexpr int32_t kRgb = 255;
  const auto value = static_cast<uint32_t>(std::strtoul(rgb.c_str(), nullptr, 16));
  const auto r = static_cast<int32_t>((value >> 16) & 0xFF);
  const auto g = static_cast<int32_t>((value >> 8) & 0xFF);
  const auto b = static_cast<int32_t>(value & 0xFF);
  const int32_t cMax = std::max({r, g, b});
  const int32_t cMin = std::min({r, g, b});
  // Mean of the strongest and weakest channel on the 240 scale, rounded. For 4F81BD these are 189
  // and 79, so l is 126.
  int32_t l = ((cMax + cMin) * kHls + kRgb) / (2 * kRgb);
  // A grey has no hue; this value is a placeholder, which is not read while s is 0.
  int32_t h = kHls * 2 / 3;
  int32_t s = 0;
  if (cMax != cMin) {
    const int32_t d = cMax - cMin;
    // The divisor cannot be 0 here, since the channels differ: they are neither all 0 nor all 255.
    // The example has l above 120, so s is (110 * 240 + 121) / 242 = 109.
    if (l <= kHls / 2) {
      s = (d * kHls + (cMax + cMin) / 2) / (cMax + cMin);
    } else {
      s = (d * kHls + (2 * kRgb - cMax - cMin) / 2) / (2 * kRgb - cMax - cMin);
    }
    // How far each channel lies below the strongest, in units of a sixth of the colour circle
    // (40). For 4F81BD they are 40, 22 and 0; blue is strongest, so h is 160 + 22 - 40 = 142.
    const int32_t rd = ((cMax - r) * (kHls / 6) + d / 2) / d;
    const int32_t gd = ((cMax - g) * (kHls / 6) + d / 2) / d;
    const int32_t bd = ((cMax - b) * (kHls / 6) + d / 2) / d;
    if (r == cMax) {
      h = bd - gd;
    } else if (g == cMax) {
      h = kHls / 3 + rd - bd;
    } else {
      h = 2 * kHls / 3 + gd - rd;
    }
    if (h < 0) h += kHls;
    if (h > kHls) h -= kHls;
  }
  // A negative tint scales the lightness towards 0, a positive one moves it towards 240: 126 at
  // 0.4 gives 75.6 + 96 = 171.6. The cast below cuts this to 171; rounding would give other shades
  // than the ones named above.
  const double lt = tint < 0 ? l * (1 + tint) : l * (1 - tint) + (kHls - kHls * (1 - tint));
  l = std::clamp(static_cast<int32_t>(lt), 0, kHls);
  // Level of one channel at hue hh: it climbs from n1 to n2 over the first sixth of the circle,
  // stays at n2 until the half, falls back until two thirds and stays at n1. The two corrections
  // wrap hues shifted by a third back into 0..240.
  auto hue = [&](int32_t n1, int32_t n2, int32_t hh) {
    if (hh < 0) hh += kHls;
    if (hh > kHls) hh -= kHls;
    if (hh < kHls / 6) return n1 + ((n2 - n1) * hh + kHls / 12) / (kHls / 6);
    if (hh < kHls / 2) return n2;
    if (hh < kHls * 2 / 3) return n1 + ((n2 - n1) * (kHls * 2 / 3 - hh) + kHls / 12) / (kHls / 6);
    return n1;
  };
  int32_t rr = 0;
  int32_t gg = 0;
  int32_t bb = 0;
  if (s == 0) {
    rr = gg = bb = (l * kRgb + kHls / 2) / kHls;
  } else {
    // m2 and m1 are the highest and lowest channel levels. For the lighter example they are 202
    // and 140; red is taken at hue 222, where the level is m1, and 140 scales to 149, the 95 in
    // 95B3D7.
    const int32_t m2 = l <= kHls / 2 ? (l * (kHls + s) + kHls / 2) / kHls : l + s - (l * s + kHls / 2) / kHls;
    const int32_t m1 = 2 * l - m2;
    rr = (hue(m1, m2, h + kHls / 3) * kRgb + kHls / 2) / kHls;
    gg = (hue(m1, m2, h) * kRgb + kHls / 2) / kHls;
    bb = (hue(m1, m2, h - kHls / 3) * kRgb + kHls / 2) / kHls;
  }
  auto clampByte = [](int32_t x) { return static_cast<uint32_t>(std::clamp(x, 0, 255)); };
  return SpreadHexColor(clampByte(rr), clampByte(gg), clampByte(bb));
}

// ---------------------------------------------------------------------------
// Workbook and worksheet

TSpreadWorkbook::TSpreadWorkbook() {
  // Index 0 has to be the general format, because AddFormat returns 0 for a code that is too long.
  Formats.emplace_back();
  FFormatIndex.emplace("General", 0);
}

// Returns the index of the compiled code, compiling equal codes once. The memory is charged before
// compiling, so nothing has been added when the charge throws.
uint32_t TSpreadWorkbook::AddFormat(const std::string& code) {
  if (code.size() > kSpreadMaxFormatCode) return 0;
  auto found = FFormatIndex.find(code);
  if (found != FFormatIndex.end()) return found->second;
  // A compiled code takes a token of some forty bytes for each character at most.
  Held.Add(sizeof(TNumberFormat) + 2 * sizeof(std::string) + 64 * code.size());
  Formats.push_back(TNumberFormat::Compile(code));
  const auto index = static_cast<uint32_t>(Formats.size() - 1);
  FFormatIndex.emplace(code, index);
  return index;
}

// Sets the font index to -1 for styles whose font is the first one, looks the same under another
// index, or does not exist. GetCellAttributes then leaves the font attributes at their defaults,
// so only deviating fonts are reported.
void TSpreadWorkbook::DropDefaultFonts() {
  if (Fonts.empty()) return;
  const TSpreadFont& base = Fonts[0];
  for (TSpreadStyle& style : Styles) {
    if (style.Font < 0 || static_cast<size_t>(style.Font) >= Fonts.size()) {
      style.Font = -1;
      continue;
    }
    const TSpreadFont& f = Fonts[static_cast<size_t>(style.Font)];
    if (style.Font == 0 || (f.Name == base.Name && f.Size == base.Size && f.Color == base.Color &&
                            f.Bold == base.Bold && f.Italic == base.Italic)) {
      style.Font = -1;
    }
  }
}

void TSpreadWorksheet::ReserveCells(uint64_t count) {
  Cells.reserve(static_cast<size_t>(std::min<uint64_t>(count, 4'000'000)));
}

// Cells may come in any order. The checks and the memory charge come before the extent and the
// list change, so a refused cell leaves the sheet as it was.
void TSpreadWorksheet::AddCell(const TSpreadCell& cell) {
  const uint32_t row = cell.Row;
  const uint32_t maxRow = std::max<uint32_t>(FMaxRow, row);
  const uint32_t maxCol = std::max<uint32_t>(FMaxCol, cell.Col);
  // The limit applies to the whole rectangle, not to the stored cells, because ReadRow delivers
  // every row at full width. Two cells at row 999,999, column 0 and row 0, column 9 already count
  // as 10 million. The 64-bit factors keep the product from wrapping.
  if ((static_cast<uint64_t>(maxRow) + 1) * (static_cast<uint64_t>(maxCol) + 1) > kSpreadMaxCells) {
    throw TDocumentError("The sheet \"" + Name + "\" is too large: " + std::to_string(maxRow + 1ull) + " rows x " +
                         std::to_string(maxCol + 1ull) + " columns is more than " +
                         std::to_string(kSpreadMaxCells) + " cells");
  }
  if (cell.Col >= kSpreadMaxCols) TRowBounds(row + 1ull).TooManyFields();
  if (FHeld != nullptr) FHeld->Add(sizeof(TSpreadCell));
  FMaxRow = maxRow;
  FMaxCol = maxCol;
  if (!Cells.empty()) {
    const TSpreadCell& last = Cells.back();
    const uint32_t lastRow = last.Row;
    // A cell at the same place as the last one also counts as unsorted, so that Finish removes the
    // duplicate.
    if (row < lastRow || (row == lastRow && cell.Col <= last.Col)) FSorted = false;
  }
  Cells.push_back(cell);
}

void TSpreadWorksheet::AddMerge(uint32_t row1, uint32_t col1, uint32_t row2, uint32_t col2) {
  // The range, and what the reader keeps of it: two events and its top-left cell.
  if (FHeld != nullptr) FHeld->Add(64);
  // The corners may come in either order; the reader's constructor relies on Row1 <= Row2 and Col1
  // <= Col2.
  TSpreadMerge m;
  m.Row1 = std::min(row1, row2);
  m.Row2 = std::max(row1, row2);
  m.Col1 = std::min(col1, col2);
  m.Col2 = std::max(col1, col2);
  Merges.push_back(m);
}

// Puts the cells in row and column order with one cell per place, as ReadRow's forward cursor
// needs. Cells that arrived in strictly rising order skip this, and so does a second call.
void TSpreadWorksheet::Finish() {
  if (!FSorted) {
    // The sort must be stable: equal places keep their order of adding, which is how the loop
    // below knows the later one.
    std::stable_sort(Cells.begin(), Cells.end(), [](const TSpreadCell& a, const TSpreadCell& b) {
      return a.Row < b.Row || (a.Row == b.Row && a.Col < b.Col);
    });
    // A later cell at the same place replaces the earlier one.
    size_t out = 0;
    // Compacts in place: A1=1, A1=2, B1=3 becomes A1=2, B1=3 with out at 2.
    for (size_t i = 0; i < Cells.size(); ++i) {
      if (out > 0 && Cells[out - 1].Row == Cells[i].Row && Cells[out - 1].Col == Cells[i].Col) {
        Cells[out - 1] = Cells[i];
      } else {
        Cells[out++] = Cells[i];
      }
    }
    Cells.resize(out);
    FSorted = true;
  }
  if (Cells.empty()) {
    LastRow = -1;
    LastCol = -1;
  } else {
    LastRow = static_cast<int32_t>(Cells.back().Row);
    // The last cell in order gives the last row but not the widest one, so the column comes from
    // the maximum kept by AddCell.
    LastCol = static_cast<int32_t>(FMaxCol);
  }
}

// ---------------------------------------------------------------------------
// The reader

void TSpreadDocumentReader::TColumnCover::Point(int32_t index, int32_t delta) {
  // A Fenwick tree, numbered from 1. i & (~i + 1) is the lowest set bit of i, so a change at
  // column 4 goes to the nodes 5, 6, 8, 16 and on to the end. A column past the end changes
  // nothing.
  for (auto i = static_cast<size_t>(index) + 1; i < FTree.size(); i += i & (~i + 1)) FTree[i] += delta;
}

// Stores a range as two differences, which makes the prefix sum at a column the number of ranges
// over it: after Add(1, 3, 1), At gives 1 for columns 1 to 3 and 0 for column 4. A delta of -1
// takes the range out again.
void TSpreadDocumentReader::TColumnCover::Add(int32_t col1, int32_t col2, int32_t delta) {
  Point(col1, delta);
  Point(col2 + 1, -delta);
}

int32_t TSpreadDocumentReader::TColumnCover::At(int32_t col) const {
  int32_t sum = 0;
  // Clears the lowest set bit at each step, so column 4 sums the nodes 5 and 4. The column has to
  // lie inside the tree, as there is no check here.
  for (auto i = static_cast<size_t>(col) + 1; i > 0; i -= i & (~i + 1)) sum += FTree[i];
  return sum;
}

// Without a workbook or sheet Worksheet stays null and ReadRow delivers no rows. Finish has to run
// first: the covers and the clipping of merges depend on the final extent.
TSpreadDocumentReader::TSpreadDocumentReader(std::unique_ptr<TSpreadWorkbook> workbook)
    : Workbook(std::move(workbook)) {
  Worksheet = Workbook ? Workbook->Sheet.get() : nullptr;
  if (Worksheet == nullptr) return;
  Worksheet->Finish();
  LastRow = Worksheet->LastRow;
  LastCol = Worksheet->LastCol;
  if (LastRow < 0) return;
  FRowCells.assign(static_cast<size_t>(LastCol) + 1, -1);
  FWideCover.Reset(LastCol + 1);
  FAnyCover.Reset(LastCol + 1);
  for (const TSpreadMerge& m : Worksheet->Merges) {
    // Ranges that start outside the used area cover no delivered cell, and a range of a single
    // cell hides nothing.
    if (m.Row1 > static_cast<uint32_t>(LastRow) || m.Col1 > static_cast<uint32_t>(LastCol)) continue;
    if (m.Row1 == m.Row2 && m.Col1 == m.Col2) continue;
    const bool wide = m.Col2 > m.Col1;
    const auto col1 = static_cast<int32_t>(m.Col1);
    const auto col2 = static_cast<int32_t>(std::min<uint32_t>(m.Col2, static_cast<uint32_t>(LastCol)));
    // A merge of rows 2 to 4 gives +1 at row 2 and -1 at row 5. One that reaches the last row
    // needs no closing event, as no row follows.
    FMergeEvents.push_back({m.Row1, col1, col2, 1, wide});
    if (m.Row2 < static_cast<uint32_t>(LastRow)) FMergeEvents.push_back({m.Row2 + 1, col1, col2, -1, wide});
    // Row in the high half and column in the low half: the keys sort by place and can be searched
    // in HiddenByMerge.
    FTopLeft.push_back((static_cast<uint64_t>(m.Row1) << 32) | m.Col1);
  }
  std::stable_sort(FMergeEvents.begin(), FMergeEvents.end(),
                   [](const TMergeEvent& a, const TMergeEvent& b) { return a.Row < b.Row; });
  std::sort(FTopLeft.begin(), FTopLeft.end());
}

TSpreadDocumentReader::~TSpreadDocumentReader() = default;

// Applies the events up to `row` once and never takes them back, so rows must be passed in rising
// order.
void TSpreadDocumentReader::AdvanceMerges(int32_t row) {
  while (FNextEvent < FMergeEvents.size() && FMergeEvents[FNextEvent].Row <= static_cast<uint32_t>(row)) {
    const TMergeEvent& e = FMergeEvents[FNextEvent++];
    FAnyCover.Add(e.Col1, e.Col2, e.Delta);
    if (e.Wide) FWideCover.Add(e.Col1, e.Col2, e.Delta);
    FActiveRanges += e.Delta;
  }
}

// True for a cell inside a range that is not the top-left cell of one. The covers must already
// stand at `row`, which is why ReadRow calls AdvanceMerges first. The two cheap tests spare the
// search for most sheets without merges at that place.
bool TSpreadDocumentReader::HiddenByMerge(int32_t row, int32_t col) const {
  if (FActiveRanges <= 0 || FAnyCover.At(col) <= 0) return false;
  const uint64_t key = (static_cast<uint64_t>(row) << 32) | static_cast<uint32_t>(col);
  return !std::binary_search(FTopLeft.begin(), FTopLeft.end(), key);
}

void TSpreadDocumentReader::RenderCell(const TSpreadCell& cell, const TRowBounds& bounds, std::string& out) const {
  static const TNumberFormat kGeneral;
  static const TNumberFormat kDate = TNumberFormat::Compile("yyyy-mm-dd");
  static const TNumberFormat kDateTime = TNumberFormat::Compile("yyyy-mm-dd hh:mm:ss");
  const TSpreadWorkbook& wb = *Workbook;
  const TNumberFormat* format = &kGeneral;
  // A style index out of range falls back to the default style, and if that does not exist either,
  // the general format stays.
  const uint32_t styleIndex = cell.Style < wb.Styles.size() ? cell.Style : wb.DefaultStyle;
  if (styleIndex < wb.Styles.size() && wb.Styles[styleIndex].Format < wb.Formats.size()) {
    format = &wb.Formats[wb.Styles[styleIndex].Format];
  }
  auto text = [&](std::string_view value) {
    // A text section may repeat the text, so the longest possible result is tested before it is
    // built.
    if (format->FormatTextBytes(value.size()) > kImportMaxCellBytes) bounds.CellTooLarge(cell.Col);
    format->FormatText(value, out);
  };
  switch (cell.Kind) {
    case TSpreadCellKind::ckBlank:
      break;
    case TSpreadCellKind::ckNumber:
      format->FormatNumber(cell.Number, wb.Date1904, out);
      break;
    case TSpreadCellKind::ckDate:
      if (format->IsGeneral()) {
        // A date without a date format of its own shows the time only when it has one: in the 1900
        // system 45366 gives "2024-03-15" and 45366.4375 gives "2024-03-15 10:30:00".
        const bool timed = cell.Number != std::floor(cell.Number);
        (timed ? kDateTime : kDate).FormatNumber(cell.Number, wb.Date1904, out);
      } else {
        format->FormatNumber(cell.Number, wb.Date1904, out);
      }
      break;
    case TSpreadCellKind::ckSharedString:
      text(wb.SharedStrings.Get(cell.Index));
      break;
    case TSpreadCellKind::ckText:
      text(Worksheet->Texts.Get(cell.Index));
      break;
    case TSpreadCellKind::ckBoolean:
      out += cell.Index != 0 ? "TRUE" : "FALSE";
      break;
    case TSpreadCellKind::ckError:
      out.append(Worksheet->Texts.Get(cell.Index));
      break;
  }
}

// Delivers the next row, with LastCol + 1 texts even where the sheet has no cells; gaps between
// filled rows come out as rows of empty texts. After the last row it returns false and an empty
// row.
bool TSpreadDocumentReader::ReadRow(TCSVRow& row) {
  if (Worksheet == nullptr || CurrentRow > LastRow) {
    row.clear();
    return false;
  }
  const int32_t r = CurrentRow;
  TRowBounds bounds(static_cast<uint64_t>(r) + 1);
  // The texts of the caller's last row are emptied, not freed: their room
  // serves the new ones. Large room is freed, or rows that each fill other
  // columns would leave every column the room of its largest cell.
  row.resize(static_cast<size_t>(LastCol) + 1);
  for (std::string& text : row) {
    if (text.capacity() > kKeptCellRoom) {
      std::string().swap(text);
    } else {
      text.clear();
    }
  }
  // Resets just the columns the previous row filled, so sparse wide sheets do not pay for their
  // full width.
  for (int32_t c : FTouched) FRowCells[static_cast<size_t>(c)] = -1;
  FTouched.clear();
  AdvanceMerges(r);
  const auto& cells = Worksheet->Cells;
  while (FNextCell < cells.size() && cells[FNextCell].Row <= static_cast<uint32_t>(r)) {
    const TSpreadCell& cell = cells[FNextCell];
    if (cell.Row == static_cast<uint32_t>(r)) {
      // Recorded for hidden cells too: their text stays empty, but GetCellAttributes still finds
      // their own style.
      FRowCells[cell.Col] = static_cast<int32_t>(FNextCell);
      FTouched.push_back(cell.Col);
      if (!HiddenByMerge(r, cell.Col)) {
        RenderCell(cell, bounds, row[cell.Col]);
        bounds.AddCell(cell.Col, row[cell.Col].size());
      }
    }
    ++FNextCell;
  }
  // FRowRead marks the row the queries below speak of, since CurrentRow already points to the next
  // one.
  FRowRead = r;
  ++CurrentRow;
  return true;
}

// True for the cells of ranges spanning several columns, the top-left one included; a range within
// one column does not count. Before the first ReadRow it is false.
bool TSpreadDocumentReader::IsMergedCell(int32_t column) {
  if (FRowRead < 0 || column < 0 || column > LastCol) return false;
  return FWideCover.At(column) > 0;
}

// Describes the row read last, or gives default attributes before the first one. A column without
// a cell takes the workbook's default style, as does a cell whose style index is out of range.
TCellAttributes TSpreadDocumentReader::GetCellAttributes(int32_t column) {
  TCellAttributes attrs;
  if (FRowRead < 0) return attrs;
  const TSpreadWorkbook& wb = *Workbook;
  uint32_t styleIndex = wb.DefaultStyle;
  if (column >= 0 && column <= LastCol && FRowCells[static_cast<size_t>(column)] >= 0) {
    styleIndex = Worksheet->Cells[static_cast<size_t>(FRowCells[static_cast<size_t>(column)])].Style;
    if (styleIndex >= wb.Styles.size()) styleIndex = wb.DefaultStyle;
  }
  if (styleIndex >= wb.Styles.size()) return attrs;
  const TSpreadStyle& style = wb.Styles[styleIndex];
  attrs.BgColor = style.BgColor;
  if (style.Font >= 0 && static_cast<size_t>(style.Font) < wb.Fonts.size()) {
    const TSpreadFont& font = wb.Fonts[static_cast<size_t>(style.Font)];
    attrs.FontColor = font.Color;
    attrs.FontSize = font.Size;
    attrs.FontName = font.Name;
    attrs.Bold = font.Bold;
    attrs.Italic = font.Italic;
  }
  return attrs;
}

}  // namespace vesmer::rest
