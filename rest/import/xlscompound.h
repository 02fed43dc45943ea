#pragma once
// The compound file (OLE2 structured storage) that holds an xls workbook's
// "Workbook" stream, and that an encrypted xlsx file is packed in. Every
// sector chain is followed with checks: sectors beyond the file, chains that
// loop, chains shorter than their stream, and tables that point nowhere end
// in TDocumentError instead of a hang or a crash.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesmer::rest {

class TSpreadHeld;

class TCompoundFile {
 public:
  // True when the bytes begin with the compound file signature.
  static bool HasSignature(std::string_view bytes);

  // Reads the header, the sector tables and the directory. The bytes must
  // outlive the object, `held` too: it counts the tables, the directory, the
  // mini stream and every stream gathered into storage, as their memory is
  // taken (a hostile file may point many of them at the same sectors).
  TCompoundFile(std::string_view bytes, TSpreadHeld& held);

  // Whether the root storage holds a stream of this name (letter case ignored).
  bool HasStream(std::string_view name) const;
  // The whole stream of the root storage; throws TDocumentError when absent
  // or damaged. A stream whose sectors follow one another in the file is
  // returned as a view of the file's bytes; any other is gathered into
  // `storage`, which the view then shows.
  std::string_view ReadStream(std::string_view name, std::string& storage) const;

 private:
  struct TEntry {
    std::string Name;  // UTF-8
    uint8_t Type = 0;  // 1 storage, 2 stream, 5 root
    uint32_t Left = 0, Right = 0, Child = 0;
    uint32_t Start = 0;
    uint64_t Size = 0;
  };

  [[noreturn]] static void Damaged(const std::string& what);
  // The sectors of a chain in order, checked; `count` is the number of
  // sectors the chain must at least hold (0: until its end).
  std::vector<uint32_t> Chain(const std::vector<uint32_t>& table, uint32_t start, uint64_t count,
                              uint64_t limit, const char* what) const;
  void ReadSector(uint32_t sector, std::string& out, size_t bytes) const;
  const TEntry* FindRootStream(std::string_view name) const;

  std::string_view FBytes;
  TSpreadHeld& FHeld;
  uint32_t FSectorSize = 512;
  uint32_t FMiniSectorSize = 64;
  uint32_t FMiniCutoff = 4096;
  uint64_t FFileSectors = 0;
  bool FVersion3 = true;
  std::vector<uint32_t> FFat;
  std::vector<uint32_t> FMiniFat;
  std::vector<TEntry> FEntries;
  std::string FMiniStream;
};

}  // namespace vesmer::rest
