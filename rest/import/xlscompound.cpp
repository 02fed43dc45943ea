/*
 * Opens a compound file from bytes in memory and hands out its root streams by name. The
 * constructor works in a fixed order, since later steps need earlier ones: header fields, the
 * sector table, the directory, then the mini stream with its own table. Afterwards a lookup walks
 * the directory tree below the root entry, and ReadStream takes the data from the mini stream or
 * from ordinary sectors, depending on the stream's size. Both paths get their sector numbers from
 * Chain, and a stream's size is checked and counted in FHeld before memory is reserved for it.
 */
#include "rest/import/xlscompound.h"

#include <algorithm>
#include <cstring>

#include "rest/import/filereader.h"
#include "rest/import/spreadreader.h"

namespace vesmer::rest {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kFreeSector = 0xFFFFFFFFu;
// Table values above this one are markers, not sector numbers, so a chain that reaches one other
// than kEndOfChain is broken.
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFAu;
// A directory index, not a sector number, although it has the same value as kFreeSector.
constexpr uint32_t kNoStream = 0xFFFFFFFFu;
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// The bytes go through uint8_t so that values from 0x80 up are not sign-extended. Neither this nor
// U32 checks the offset; callers must have made sure the bytes are there.
uint16_t U16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | (static_cast<uint8_t>(b[off + 1]) << 8));
}

uint32_t U32(std::string_view b, size_t off) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[off])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[off + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[off + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[off + 3])) << 24);
}

// Only a to z change; the bytes of other UTF-8 letters stay as they are, so those letters still
// compare by case.
std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool TCompoundFile::HasSignature(std::string_view bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kSignature, 8) == 0;
}

void TCompoundFile::Damaged(const std::string& what) {
  throw TDocumentError("The file is damaged: its compound file structure is broken (" + what + ")");
}

void TCompoundFile::ReadSector(uint32_t sector, std::string& out, size_t bytes) const {
  // The header takes up the space of one whole sector, hence the + 1: with 512-byte sectors,
  // sector 0 starts at byte 512 and sector 3 at 2048.
  const uint64_t offset = (static_cast<uint64_t>(sector) + 1) * FSectorSize;
  if (offset >= FBytes.size()) Damaged("sector " + std::to_string(sector) + " lies beyond the end of the file");
  // The file's last sector may be cut short. That is accepted as long as the bytes asked for are
  // present.
  const uint64_t available = std::min<uint64_t>(FBytes.size() - offset, FSectorSize);
  if (available < bytes) Damaged("the file is truncated");
  out.append(FBytes.data() + offset, bytes);
}

std::vector<uint32_t> TCompoundFile::Chain(const std::vector<uint32_t>& table, uint32_t start, uint64_t count,
                                           uint64_t limit, const char* what) const {
  std::vector<uint32_t> sectors;
  if (start == kEndOfChain || (count == 0 && start == kFreeSector)) return sectors;
  // Below this bound a sector number is a valid index into both the table and `seen`. The table
  // alone would not do as a limit, because it can have entries for sectors past the end of the
  // file.
  const uint64_t bound = std::min<uint64_t>(table.size(), limit);
  std::vector<bool> seen(static_cast<size_t>(bound), false);
  uint32_t s = start;
  for (;;) {
    if (s > kMaxRegularSector) Damaged(std::string("the sector chain of ") + what + " is broken");
    if (s >= bound) Damaged(std::string("the sector chain of ") + what + " points outside the file");
    if (seen[s]) Damaged(std::string("the sector chain of ") + what + " loops");
    seen[s] = true;
    sectors.push_back(s);
    // Links after the needed number of sectors are neither followed nor checked.
    if (count > 0 && sectors.size() >= count) break;
    s = table[s];
    if (s == kEndOfChain) break;
  }
  if (count > 0 && sectors.size() < count) {
    Damaged(std::string("the sector chain of ") + what + " is shorter than its size");
  }
  return sectors;
}

TCompoundFile::TCompoundFile(std::string_view bytes, TSpreadHeld& held) : FBytes(bytes), FHeld(held) {
  if (!HasSignature(bytes)) throw TDocumentError("The file is not a compound file (no signature)");
  if (bytes.size() < 512) Damaged("the header is truncated");
  const uint16_t sectorShift = U16(bytes, 0x1E);
  const uint16_t miniShift = U16(bytes, 0x20);
  if (sectorShift != 9 && sectorShift != 12) Damaged("unknown sector size");
  if (miniShift != 6) Damaged("unknown mini sector size");
  FSectorSize = 1u << sectorShift;
  FVersion3 = sectorShift == 9;
  FMiniSectorSize = 1u << miniShift;
  const uint32_t cutoff = U32(bytes, 0x38);
  // A cutoff outside 64 bytes to 1 MiB is replaced by the usual 4096 rather than refused.
  FMiniCutoff = (cutoff >= 64 && cutoff <= (1u << 20)) ? cutoff : 4096;
  // Sectors after the header, a partial last one included: 1300 bytes with 512-byte sectors give
  // 2, the second holding 276 bytes.
  FFileSectors = bytes.size() > FSectorSize ? (bytes.size() - FSectorSize + FSectorSize - 1) / FSectorSize : 0;

  // The sector allocation table: its sectors are listed by the header's 109
  // entries and then by the chain of DIFAT sectors.
  const uint32_t fatSectors = U32(bytes, 0x2C);
  // This check bounds the count before it sizes the reservation and the loops below.
  if (fatSectors > FFileSectors) Damaged("more table sectors than the file holds");
  FHeld.Add(static_cast<uint64_t>(fatSectors) * (sizeof(uint32_t) + FSectorSize));  // the list and the table
  std::vector<uint32_t> fatList;
  // The 109 entries end exactly at byte 512 (0x4C + 4 * 109), within the length checked above.
  for (uint32_t i = 0; i < 109 && fatList.size() < fatSectors; ++i) {
    fatList.push_back(U32(bytes, 0x4C + 4 * i));
  }
  uint32_t difat = U32(bytes, 0x44);
  // The last entry of a DIFAT sector links to the next one, which leaves 127 table sectors listed
  // in a 512-byte sector.
  const uint32_t perDifat = FSectorSize / 4 - 1;
  std::vector<bool> difatSeen(static_cast<size_t>(FFileSectors), false);
  std::string sector;
  // Runs only when the header's entries were too few, so a bad DIFAT start in a smaller file goes
  // unnoticed.
  while (fatList.size() < fatSectors) {
    if (difat > kMaxRegularSector || difat >= FFileSectors) Damaged("the DIFAT chain points outside the file");
    if (difatSeen[difat]) Damaged("the DIFAT chain loops");
    difatSeen[difat] = true;
    sector.clear();
    ReadSector(difat, sector, FSectorSize);
    for (uint32_t i = 0; i < perDifat && fatList.size() < fatSectors; ++i) fatList.push_back(U32(sector, 4 * i));
    difat = U32(sector, 4 * perDifat);
  }
  FFat.reserve(static_cast<size_t>(fatSectors) * (FSectorSize / 4));
  for (uint32_t s : fatList) {
    if (s > kMaxRegularSector || s >= FFileSectors) Damaged("a table sector lies outside the file");
    sector.clear();
    ReadSector(s, sector, FSectorSize);
    for (uint32_t i = 0; i < FSectorSize / 4; ++i) FFat.push_back(U32(sector, 4 * i));
  }

  // The directory.
  std::string dir;
  // The directory's length is not taken from the header; count 0 follows its chain to the end
  // marker.
  for (uint32_t s : Chain(FFat, U32(bytes, 0x30), 0, FFileSectors, "the directory")) {
    FHeld.Add(FSectorSize);
    ReadSector(s, dir, FSectorSize);
  }
  // Every record is kept, whatever its type, because Left, Right and Child are positions in this
  // list.
  for (size_t off = 0; off + 128 <= dir.size(); off += 128) {
    FHeld.Add(sizeof(TEntry) + 64);
    TEntry e;
    const uint16_t nameBytes = std::min<uint16_t>(U16(dir, off + 0x40), 64);
    // The stored length includes the terminating zero unit: "Workbook" has 18 bytes, giving 8
    // units.
    const size_t units = nameBytes >= 2 ? nameBytes / 2 - 1 : 0;
    AppendUtf16(e.Name, reinterpret_cast<const uint8_t*>(dir.data() + off), units, true);
    e.Type = static_cast<uint8_t>(dir[off + 0x42]);
    e.Left = U32(dir, off + 0x44);
    e.Right = U32(dir, off + 0x48);
    e.Child = U32(dir, off + 0x4C);
    e.Start = U32(dir, off + 0x74);
    e.Size = U32(dir, off + 0x78);
    // With 512-byte sectors the high half of the size is ignored, as some writers leave garbage
    // there.
    if (!FVersion3) e.Size |= static_cast<uint64_t>(U32(dir, off + 0x7C)) << 32;
    FEntries.push_back(std::move(e));
  }
  if (FEntries.empty() || FEntries[0].Type != 5) Damaged("no root entry");

  // The mini stream (held by the root entry) and its allocation table.
  const TEntry& root = FEntries[0];
  const uint64_t maxBytes = FFileSectors * FSectorSize;
  // Without a mini stream both FMiniStream and FMiniFat stay empty, and ReadStream then refuses
  // any non-empty stream below the cutoff.
  if (root.Size > 0 && root.Start != kEndOfChain) {
    if (root.Size > maxBytes) Damaged("the mini stream is larger than the file");
    const uint64_t need = (root.Size + FSectorSize - 1) / FSectorSize;
    FHeld.Add(root.Size);
    for (uint32_t s : Chain(FFat, root.Start, need, FFileSectors, "the mini stream")) {
      // The last sector gives only the remainder: a size of 1200 is read as 512, 512 and 176
      // bytes.
      const uint64_t left = root.Size - FMiniStream.size();
      ReadSector(s, FMiniStream, static_cast<size_t>(std::min<uint64_t>(left, FSectorSize)));
    }
    std::string miniFat;
    for (uint32_t s : Chain(FFat, U32(bytes, 0x3C), 0, FFileSectors, "the mini sector table")) {
      FHeld.Add(2 * FSectorSize);  // the sectors and the table read from them
      ReadSector(s, miniFat, FSectorSize);
    }
    FMiniFat.reserve(miniFat.size() / 4);
    for (size_t off = 0; off + 4 <= miniFat.size(); off += 4) FMiniFat.push_back(U32(miniFat, off));
  }
}

// Visits the whole sibling tree instead of searching by name order, so a wrongly sorted directory
// still works. Child links below the root's own are not followed, which keeps streams inside
// nested storages out. `seen` stops links that form a circle. The pointer stays valid because
// FEntries no longer changes after construction.
const TCompoundFile::TEntry* TCompoundFile::FindRootStream(std::string_view name) const {
  const std::string wanted = UpperAscii(name);
  std::vector<bool> seen(FEntries.size(), false);
  std::vector<uint32_t> stack;
  stack.push_back(FEntries[0].Child);
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    if (id == kNoStream || id >= FEntries.size() || seen[id]) continue;
    seen[id] = true;
    const TEntry& e = FEntries[id];
    if (e.Type == 2 && UpperAscii(e.Name) == wanted) return &e;
    stack.push_back(e.Left);
    stack.push_back(e.Right);
  }
  return nullptr;
}

bool TCompoundFile::HasStream(std::string_view name) const { return FindRootStream(name) != nullptr; }

// FHeld only grows, so each call that gathers a stream counts its size again, even for the same
// stream; a view of the file's bytes costs nothing.
std::string_view TCompoundFile::ReadStream(std::string_view name, std::string& storage) const {
  const TEntry* e = FindRootStream(name);
  if (e == nullptr) throw TDocumentError("The file holds no \"" + std::string(name) + "\" stream");
  storage.clear();
  if (e->Size == 0) return {};
  const std::string what = "the stream \"" + e->Name + "\"";
  // Small streams live in 64-byte pieces of the mini stream and are chained through FMiniFat: 100
  // bytes need 2 pieces, the second giving 36.
  if (e->Size < FMiniCutoff) {
    if (e->Size > FMiniStream.size()) Damaged(what + " is larger than the mini stream");
    const uint64_t need = (e->Size + FMiniSectorSize - 1) / FMiniSectorSize;
    const uint64_t miniSectors = (FMiniStream.size() + FMiniSectorSize - 1) / FMiniSectorSize;
    FHeld.Add(e->Size);
    storage.reserve(static_cast<size_t>(e->Size));
    for (uint32_t s : Chain(FMiniFat, e->Start, need, miniSectors, what.c_str())) {
      const uint64_t offset = static_cast<uint64_t>(s) * FMiniSectorSize;
      const uint64_t left = e->Size - storage.size();
      const uint64_t take = std::min<uint64_t>(left, FMiniSectorSize);
      // The mini stream need not end on a piece boundary, so a valid piece number can still reach
      // past its end.
      if (offset + take > FMiniStream.size()) Damaged(what + " runs past the mini stream");
      storage.append(FMiniStream, static_cast<size_t>(offset), static_cast<size_t>(take));
    }
    return storage;
  }
  // Checked before the rounding below, so a huge size cannot overflow it.
  if (e->Size > FFileSectors * FSectorSize) Damaged(what + " runs past the end of the file");
  const uint64_t need = (e->Size + FSectorSize - 1) / FSectorSize;
  const std::vector<uint32_t> sectors = Chain(FFat, e->Start, need, FFileSectors, what.c_str());
  bool contiguous = true;
  // Sectors 5, 6, 7 can be returned as one view; 5, 6, 9 have to be gathered.
  for (size_t i = 1; i < sectors.size() && contiguous; ++i) contiguous = sectors[i] == sectors[i - 1] + 1;
  const uint64_t offset = (static_cast<uint64_t>(sectors[0]) + 1) * FSectorSize;
  if (contiguous) {
    // The size check above counts a partial last sector as whole, so the exact end is compared
    // here.
    if (offset + e->Size > FBytes.size()) Damaged("the file is truncated");
    return FBytes.substr(static_cast<size_t>(offset), static_cast<size_t>(e->Size));
  }
  FHeld.Add(e->Size);
  storage.reserve(static_cast<size_t>(e->Size));
  for (uint32_t s : sectors) {
    const uint64_t left = e->Size - storage.size();
    ReadSector(s, storage, static_cast<size_t>(std::min<uint64_t>(left, FSectorSize)));
  }
  return storage;
}

}  // namespace vesmer::rest
