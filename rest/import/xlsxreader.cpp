// The xlsx (Office Open XML) workbook reader: the zip container through
// libzip over the uploaded bytes, the small parts (relationships, workbook,
// styles, theme) through pugixml, and the large parts (shared strings and the
// chosen sheet) through the streaming scanner, so that neither is held whole.
//
// Every part is unpacked in chunks and counted while it is inflated: one
// small part may not pass kSpreadMaxPartBytes, and all parts together not
// kSpreadMaxUnpacked, whatever sizes the archive declares.

#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <unordered_map>

#include "rest/import/readers.h"
#include "rest/import/spreadreader.h"
#include "rest/import/xlscompound.h"
#include "rest/import/xlsxscanner.h"
#include "rest/import/xmlbudget.h"

namespace vesmer::rest {

namespace {

constexpr size_t kChunk = 256 << 10;
// The longest shared string (a cell holds 32767 characters). A longer one than
// a cell may hold is refused where a cell shows it, which names the cell.
constexpr size_t kMaxText = 4 << 20;

[[noreturn]] void Damaged(const std::string& what) { throw TDocumentError("The xlsx file is damaged: " + what); }

[[noreturn]] void Encrypted() {
  throw TDocumentError("The xlsx file is encrypted (protected by a password); save it without a password");
}

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

[[noreturn]] void ThrowZipError(int code, const std::string& part) {
  switch (code) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      Encrypted();
    case ZIP_ER_COMPNOTSUPP:
      throw TDocumentError("The xlsx file uses a compression method that cannot be read (" + part + ")");
    case ZIP_ER_CRC:
      Damaged(part + ": checksum error");
    default:
      Damaged(part + ": " + ZipErrorText(code));
  }
}

// libzip takes some 300 bytes for each entry of the central directory while
// it opens an archive, so an archive that claims more parts than any
// workbook has is refused first.
constexpr uint64_t kMaxParts = 65'535;

uint64_t LittleEndian(std::string_view bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i > 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i - 1]);
  return v;
}

// The most entries that any end-of-central-directory record libzip might
// choose claims: each one within reach of the end (a comment is at most
// 65535 bytes), and the zip64 record that a locator before it points at.
uint64_t ClaimedParts(std::string_view bytes) {
  constexpr std::string_view kEnd("PK\x05\x06", 4), kLocator("PK\x06\x07", 4), kEnd64("PK\x06\x06", 4);
  constexpr size_t kEndSize = 22, kLocatorSize = 20, kEnd64Size = 56;
  uint64_t most = 0;
  const size_t from = bytes.size() > kEndSize + 65535 ? bytes.size() - kEndSize - 65535 : 0;
  for (size_t at = bytes.rfind(kEnd); at != std::string_view::npos && at >= from;
       at = at == 0 ? std::string_view::npos : bytes.rfind(kEnd, at - 1)) {
    if (bytes.size() - at < kEndSize) continue;
    most = std::max(most, LittleEndian(bytes, at + 10, 2));
    if (at < kLocatorSize || bytes.substr(at - kLocatorSize, 4) != kLocator) continue;
    const uint64_t end64 = LittleEndian(bytes, at - kLocatorSize + 8, 8);
    if (bytes.size() >= kEnd64Size && end64 <= bytes.size() - kEnd64Size && bytes.substr(end64, 4) == kEnd64) {
      most = std::max(most, LittleEndian(bytes, end64 + 32, 8));
    }
  }
  return most;
}

class TZipArchive {
 public:
  explicit TZipArchive(std::string_view bytes) {
    if (const uint64_t parts = ClaimedParts(bytes); parts > kMaxParts) {
      throw TDocumentError("The xlsx file is too large: its archive claims " + std::to_string(parts) +
                           " parts, more than " + std::to_string(kMaxParts));
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
      zip_error_fini(&error);
      throw TDocumentError("The xlsx file cannot be opened");
    }
    FZip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (FZip == nullptr) {
      const int code = zip_error_code_zip(&error);
      zip_error_fini(&error);
      zip_source_free(source);
      if (code == ZIP_ER_NOZIP) {
        if (bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
          Damaged("the zip archive is truncated (its directory is missing)");
        }
        throw TDocumentError("The file is not an xlsx workbook (not a zip archive)");
      }
      Damaged("the zip archive cannot be read: " + ZipErrorText(code));
    }
    zip_error_fini(&error);
  }
  ~TZipArchive() {
    if (FZip != nullptr) zip_discard(FZip);
  }
  TZipArchive(const TZipArchive&) = delete;
  TZipArchive& operator=(const TZipArchive&) = delete;

  zip_int64_t Locate(const std::string& name) const {
    if (name.empty()) return -1;
    zip_int64_t index = zip_name_locate(FZip, name.c_str(), 0);
    if (index < 0) index = zip_name_locate(FZip, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) {
      std::string backslashed = name;
      std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
      index = zip_name_locate(FZip, backslashed.c_str(), ZIP_FL_NOCASE);
    }
    return index;
  }
  bool Has(const std::string& name) const { return Locate(name) >= 0; }

  // The size the archive declares for a part (not to be trusted), 0 if unknown.
  uint64_t DeclaredSize(const std::string& name) const {
    const zip_int64_t index = Locate(name);
    zip_stat_t st;
    zip_stat_init(&st);
    if (index < 0 || zip_stat_index(FZip, static_cast<zip_uint64_t>(index), 0, &st) != 0) return 0;
    return (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  }

  // Reads a part in chunks; each chunk is counted against the part's limit
  // and the archive's total.
  class TEntry {
   public:
    TEntry(TZipArchive& archive, const std::string& name, uint64_t limit)
        : FArchive(archive), FName(name), FLimit(limit) {
      const zip_int64_t index = archive.Locate(name);
      if (index < 0) Damaged("the part " + name + " is missing");
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(archive.FZip, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
          (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
        Encrypted();
      }
      FFile = zip_fopen_index(archive.FZip, static_cast<zip_uint64_t>(index), 0);
      if (FFile == nullptr) ThrowZipError(zip_error_code_zip(zip_get_error(archive.FZip)), name);
    }
    ~TEntry() {
      if (FFile != nullptr) zip_fclose(FFile);
    }
    TEntry(const TEntry&) = delete;
    TEntry& operator=(const TEntry&) = delete;

    // Appends the next chunk; false at the end of the part.
    bool Next(std::string& buffer) {
      if (FDone) return false;
      const size_t old = buffer.size();
      buffer.resize(old + kChunk);
      const zip_int64_t got = zip_fread(FFile, buffer.data() + old, kChunk);
      if (got < 0) {
        buffer.resize(old);
        ThrowZipError(zip_error_code_zip(zip_file_get_error(FFile)), FName);
      }
      buffer.resize(old + static_cast<size_t>(got));
      if (got == 0) {
        FDone = true;
        return false;
      }
      FRead += static_cast<uint64_t>(got);
      FArchive.FUnpacked += static_cast<uint64_t>(got);
      if (FRead > FLimit) {
        throw TDocumentError("The xlsx file is too large: its part " + FName + " unpacks to more than " +
                             std::to_string(FLimit >> 20) + " MiB");
      }
      if (FArchive.FUnpacked > kSpreadMaxUnpacked) {
        throw TDocumentError("The xlsx file is too large: it unpacks to more than " +
                             std::to_string(kSpreadMaxUnpacked >> 20) + " MiB");
      }
      return true;
    }

   private:
    TZipArchive& FArchive;
    std::string FName;
    uint64_t FLimit;
    zip_file_t* FFile = nullptr;
    uint64_t FRead = 0;
    bool FDone = false;
  };

  std::string Read(const std::string& name, uint64_t limit = kSpreadMaxPartBytes) {
    TEntry entry(*this, name, limit);
    std::string data;
    while (entry.Next(data)) {
    }
    return data;
  }

 private:
  zip_t* FZip = nullptr;
  uint64_t FUnpacked = 0;
};

// ---------------------------------------------------------------------------
// pugixml helpers: names compared without their namespace prefix.

std::string_view Local(const char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node Child(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && Local(c.name()) == name) return c;
  }
  return {};
}

pugi::xml_attribute Attr(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (Local(a.name()) == name) return a;
  }
  return {};
}

template <typename F>
void ForChildren(pugi::xml_node node, std::string_view name, F f) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && Local(c.name()) == name) f(c);
  }
}

// A small part, unpacked whole and parsed in place within kSpreadMaxPartParsed.
class TPartXml {
 public:
  TPartXml(TZipArchive& zip, const std::string& part) : FData(zip.Read(part)) {
    TXmlBudget budget(kSpreadMaxPartParsed);
    const pugi::xml_parse_result result =
        FDocument.load_buffer_inplace(FData.data(), FData.size(), pugi::parse_default);
    if (budget.Exceeded()) {
      throw TDocumentError("The xlsx file is too large: its part " + part + " takes more than " +
                           std::to_string(kSpreadMaxPartParsed >> 20) + " MiB of memory to read");
    }
    if (!result) Damaged(part + ": " + result.description());
  }
  const pugi::xml_document& Document() const { return FDocument; }
  pugi::xml_node Root() const { return FDocument.document_element(); }

 private:
  std::string FData;  // the parsed document points into it
  pugi::xml_document FDocument;
};

bool ParseUint(std::string_view text, uint32_t& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return false;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

uint32_t AttrUint(pugi::xml_node node, std::string_view name, uint32_t fallback) {
  pugi::xml_attribute a = Attr(node, name);
  uint32_t v = 0;
  return (a && ParseUint(a.value(), v)) ? v : fallback;
}

bool ParseDouble(std::string_view text, double& value) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

bool IsTrue(std::string_view v) { return v == "1" || v == "true"; }

// Paths inside the package: targets relative to the folder of the part that
// names them.
std::string FolderOf(const std::string& part) {
  const size_t slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

std::string ResolvePart(const std::string& folder, std::string target) {
  std::replace(target.begin(), target.end(), '\\', '/');
  std::string path = (!target.empty() && target[0] == '/') ? target.substr(1) : folder + target;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string segment = path.substr(start, slash - start);
    if (segment == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!segment.empty() && segment != ".") {
      parts.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

struct TRelationship {
  std::string Type;  // the last segment of the type URI ("worksheet", "styles", ...)
  std::string Target;
};

std::string RelsPartOf(const std::string& part) {
  const std::string folder = FolderOf(part);
  return folder + "_rels/" + part.substr(folder.size()) + ".rels";
}

// The relationships of a part, counted in what the workbook holds.
std::map<std::string, TRelationship> ReadRelationships(TZipArchive& zip, const std::string& part, TSpreadHeld& held) {
  std::map<std::string, TRelationship> rels;
  const std::string relsPart = RelsPartOf(part);
  if (!zip.Has(relsPart)) return rels;
  const TPartXml doc(zip, relsPart);
  const std::string folder = FolderOf(part);
  for (pugi::xml_node root = doc.Document().first_child(); root; root = root.next_sibling()) {
    if (root.type() != pugi::node_element) continue;
    ForChildren(root, "Relationship", [&](pugi::xml_node r) {
      if (std::string_view(Attr(r, "TargetMode").value()) == "External") return;
      std::string type = Attr(r, "Type").value();
      const size_t slash = type.rfind('/');
      if (slash != std::string::npos) type.erase(0, slash + 1);
      TRelationship& rel = rels[Attr(r, "Id").value()];
      rel = {type, ResolvePart(folder, Attr(r, "Target").value())};
      held.AddText(rel.Type);
      held.AddText(rel.Target);
      held.AddText(Attr(r, "Id").value());
    });
  }
  return rels;
}

// ---------------------------------------------------------------------------

class TXlsxLoader {
 public:
  explicit TXlsxLoader(std::string_view bytes) : FZip(bytes) {}

  std::unique_ptr<TSpreadWorkbook> Load(const std::string& sheet) {
    FBook = std::make_unique<TSpreadWorkbook>();
    const std::string workbookPart = FindWorkbookPart();
    const TPartXml doc(FZip, workbookPart);
    pugi::xml_node root = doc.Root();
    if (Local(root.name()) != "workbook") Damaged(workbookPart + ": no workbook element");
    const auto rels = ReadRelationships(FZip, workbookPart, FBook->Held);

    pugi::xml_node pr = Child(root, "workbookPr");
    FBook->Date1904 = pr && IsTrue(Attr(pr, "date1904").value());

    std::vector<std::string> sheetRels;
    ForChildren(Child(root, "sheets"), "sheet", [&](pugi::xml_node s) {
      FBook->SheetNames.emplace_back(Attr(s, "name").value());
      sheetRels.emplace_back(Attr(s, "id").value());
      FBook->Held.AddText(FBook->SheetNames.back());
      FBook->Held.AddText(sheetRels.back());
    });

    std::string stylesPart;
    std::string stringsPart;
    std::string themePart;
    for (const auto& [id, rel] : rels) {
      if (rel.Type == "styles") stylesPart = rel.Target;
      if (rel.Type == "sharedStrings") stringsPart = rel.Target;
      if (rel.Type == "theme") themePart = rel.Target;
    }
    const std::string folder = FolderOf(workbookPart);
    if (stylesPart.empty() && FZip.Has(folder + "styles.xml")) stylesPart = folder + "styles.xml";
    if (stringsPart.empty() && FZip.Has(folder + "sharedStrings.xml")) stringsPart = folder + "sharedStrings.xml";
    if (themePart.empty() && FZip.Has(folder + "theme/theme1.xml")) themePart = folder + "theme/theme1.xml";

    if (!themePart.empty() && FZip.Has(themePart)) ReadTheme(themePart);
    if (!stylesPart.empty() && FZip.Has(stylesPart)) ReadStyles(stylesPart);
    if (FBook->Styles.empty()) FBook->Styles.emplace_back();

    const int32_t chosen = ChooseSpreadSheet(FBook->SheetNames, sheet);
    if (chosen < 0) return std::move(FBook);
    FBook->Sheet = std::make_unique<TSpreadWorksheet>(FBook->SheetNames[static_cast<size_t>(chosen)], &FBook->Held);
    const auto rel = rels.find(sheetRels[static_cast<size_t>(chosen)]);
    if (rel == rels.end()) Damaged("the sheet \"" + FBook->Sheet->Name + "\" has no part");
    // Chart and dialog sheets hold no cells.
    if (rel->second.Type != "worksheet") return std::move(FBook);
    if (!stringsPart.empty() && FZip.Has(stringsPart)) ReadSharedStrings(stringsPart);
    ReadSheet(rel->second.Target, *FBook->Sheet);
    return std::move(FBook);
  }

 private:
  std::string FindWorkbookPart() {
    std::string part;
    if (FZip.Has("_rels/.rels")) {
      const TPartXml doc(FZip, "_rels/.rels");
      ForChildren(doc.Root(), "Relationship", [&](pugi::xml_node r) {
        std::string_view type = Attr(r, "Type").value();
        const size_t slash = type.rfind('/');
        if (slash != std::string_view::npos) type.remove_prefix(slash + 1);
        if (part.empty() && type == "officeDocument") part = ResolvePart("", Attr(r, "Target").value());
      });
    }
    if (part.empty() || !FZip.Has(part)) part = "xl/workbook.xml";
    if (!FZip.Has(part)) {
      if (FZip.Has("EncryptedPackage")) Encrypted();
      throw TDocumentError("The file is not an xlsx workbook: the archive holds no workbook part");
    }
    return part;
  }

  // The theme's colour scheme, in the order that theme colour indexes count:
  // light 1, dark 1, light 2, dark 2, six accents, hyperlink, followed hyperlink.
  void ReadTheme(const std::string& part) {
    const TPartXml doc(FZip, part);
    pugi::xml_node scheme;
    // The scheme sits at theme/themeElements/clrScheme.
    pugi::xml_node elements = Child(doc.Root(), "themeElements");
    scheme = Child(elements, "clrScheme");
    if (!scheme) return;
    static const std::array<std::string_view, 12> kNames = {"lt1",     "dk1",     "lt2",     "dk2",
                                                            "accent1", "accent2", "accent3", "accent4",
                                                            "accent5", "accent6", "hlink",   "folHlink"};
    for (size_t i = 0; i < kNames.size(); ++i) {
      pugi::xml_node entry = Child(scheme, kNames[i]);
      if (!entry) continue;
      pugi::xml_node value = entry.first_child();
      while (value && value.type() != pugi::node_element) value = value.next_sibling();
      if (!value) continue;
      std::string rgb;
      if (Local(value.name()) == "srgbClr") {
        rgb = Attr(value, "val").value();
      } else if (Local(value.name()) == "sysClr") {
        rgb = Attr(value, "lastClr").value();
        if (rgb.empty()) rgb = std::string_view(Attr(value, "val").value()) == "window" ? "FFFFFF" : "000000";
      }
      FTheme[i] = NormaliseRgb(rgb);
    }
  }

  static std::string NormaliseRgb(std::string rgb) {
    if (rgb.size() > 6) rgb.erase(0, rgb.size() - 6);
    if (rgb.size() != 6) return {};
    for (auto& c : rgb) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    }
    return rgb;
  }

  // A colour element: rgb, theme or indexed, with an optional tint; `autoColor`
  // for "automatic" and for an element that names none.
  std::string ResolveColor(pugi::xml_node color, const std::string& autoColor) const {
    if (!color) return autoColor;
    std::string rgb;
    if (pugi::xml_attribute a = Attr(color, "rgb")) {
      rgb = NormaliseRgb(a.value());
    } else if (Attr(color, "theme")) {
      const uint32_t index = AttrUint(color, "theme", 9999);
      if (index < FTheme.size()) rgb = FTheme[index];
    } else if (Attr(color, "indexed")) {
      const uint32_t index = AttrUint(color, "indexed", 9999);
      if (index < FPalette.size() && !FPalette[index].empty()) {
        rgb = FPalette[index];
      } else {
        rgb = (index == 64) ? autoColor : SpreadPaletteColor(index);
      }
    } else {
      return autoColor;
    }
    if (rgb.empty()) return rgb;
    if (pugi::xml_attribute tint = Attr(color, "tint")) rgb = SpreadTintColor(rgb, tint.as_double());
    return rgb;
  }

  void ReadStyles(const std::string& part) {
    const TPartXml doc(FZip, part);
    pugi::xml_node root = doc.Root();
    TSpreadHeld& held = FBook->Held;

    ForChildren(Child(Child(root, "colors"), "indexedColors"), "rgbColor", [&](pugi::xml_node c) {
      FPalette.push_back(NormaliseRgb(Attr(c, "rgb").value()));
      held.AddText(FPalette.back());
    });

    std::unordered_map<uint32_t, std::string> codes;
    ForChildren(Child(root, "numFmts"), "numFmt", [&](pugi::xml_node f) {
      std::string& code = codes[AttrUint(f, "numFmtId", 0)];
      code = Attr(f, "formatCode").value();
      held.AddText(code);
    });

    ForChildren(Child(root, "fonts"), "font", [&](pugi::xml_node f) {
      TSpreadFont font;
      auto flag = [&](std::string_view name) {
        pugi::xml_node n = Child(f, name);
        if (!n) return false;
        pugi::xml_attribute v = Attr(n, "val");
        return !v || IsTrue(v.value());
      };
      font.Bold = flag("b");
      font.Italic = flag("i");
      if (pugi::xml_node sz = Child(f, "sz")) font.Size = Attr(sz, "val").as_double();
      pugi::xml_node name = Child(f, "name");
      if (!name) name = Child(f, "rFont");
      if (name) font.Name = Attr(name, "val").value();
      font.Color = ResolveColor(Child(f, "color"), "000000");
      if (font.Color.empty()) font.Color = "000000";
      held.Add(sizeof font + font.Name.size());
      FBook->Fonts.push_back(std::move(font));
    });

    std::vector<std::string> fills;
    ForChildren(Child(root, "fills"), "fill", [&](pugi::xml_node f) {
      std::string bg;
      pugi::xml_node pattern = Child(f, "patternFill");
      if (pattern && std::string_view(Attr(pattern, "patternType").value()) == "solid") {
        bg = ResolveColor(Child(pattern, "fgColor"), "000000");
      }
      held.AddText(bg);
      fills.push_back(std::move(bg));
    });

    ForChildren(Child(root, "cellXfs"), "xf", [&](pugi::xml_node x) {
      TSpreadStyle style;
      const uint32_t formatId = AttrUint(x, "numFmtId", 0);
      const auto custom = codes.find(formatId);
      // 14 and 22 show the system's short date whatever code a file gives them.
      const bool systemDate = formatId == 14 || formatId == 22;
      style.Format = FBook->AddFormat((custom != codes.end() && !systemDate) ? custom->second
                                                                             : BuiltInNumberFormatCode(formatId));
      const uint32_t fontId = AttrUint(x, "fontId", 0);
      style.Font = (fontId != 0 && fontId < FBook->Fonts.size()) ? static_cast<int32_t>(fontId) : -1;
      const uint32_t fillId = AttrUint(x, "fillId", 0);
      if (fillId < fills.size()) style.BgColor = fills[fillId];
      held.Add(sizeof style);
      FBook->Styles.push_back(std::move(style));
    });
    FBook->DefaultStyle = 0;
    FBook->DropDefaultFonts();
  }

  void ReadSharedStrings(const std::string& part) {
    TZipArchive::TEntry entry(FZip, part, kSpreadMaxUnpacked);
    TXlsxScanner scanner([&](std::string& buffer) { return entry.Next(buffer); }, part);
    std::string text;
    bool inItem = false;
    bool inText = false;
    int32_t phonetic = 0;
    for (;;) {
      const auto ev = scanner.Next();
      if (ev == TXlsxScanner::TEvent::evEof) break;
      if (ev == TXlsxScanner::TEvent::evStart) {
        const std::string_view name = scanner.Name();
        if (name == "si") {
          inItem = true;
          text.clear();
        } else if (name == "rPh") {
          ++phonetic;
        } else if (name == "t" && inItem && phonetic == 0) {
          inText = true;
        }
      } else if (ev == TXlsxScanner::TEvent::evText) {
        if (inText) {
          scanner.AppendText(text);
          if (text.size() > kMaxText) Damaged(part + ": a text is longer than a cell can hold");
        }
      } else {
        const std::string_view name = scanner.Name();
        if (name == "t") {
          inText = false;
        } else if (name == "rPh") {
          --phonetic;
        } else if (name == "si" && inItem) {
          DecodeXlsxEscapes(text);
          FBook->SharedStrings.Add(text);
          inItem = false;
        }
      }
    }
  }

  static bool ParseCellRef(std::string_view ref, uint32_t& row, uint32_t& col) {
    size_t i = 0;
    if (i < ref.size() && ref[i] == '$') ++i;
    uint64_t c = 0;
    size_t letters = 0;
    while (i < ref.size() && letters < 8) {
      char ch = ref[i];
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (ch < 'A' || ch > 'Z') break;
      c = c * 26 + static_cast<uint64_t>(ch - 'A' + 1);
      ++letters;
      ++i;
    }
    if (letters == 0) return false;
    if (i < ref.size() && ref[i] == '$') ++i;
    uint64_t r = 0;
    size_t digits = 0;
    while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9' && digits < 12) {
      r = r * 10 + static_cast<uint64_t>(ref[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || i != ref.size() || r == 0) return false;
    if (c > kSpreadMaxCols || r > kSpreadMaxRows) {
      throw TDocumentError("The xlsx file is damaged: cell reference " + std::string(ref) +
                           " lies beyond the largest sheet (1048576 rows x 16384 columns)");
    }
    row = static_cast<uint32_t>(r - 1);
    col = static_cast<uint32_t>(c - 1);
    return true;
  }

  void ReadSheet(const std::string& part, TSpreadWorksheet& ws) {
    // A cell takes 25 to 40 bytes of XML as a rule; the guess only sets aside
    // room, and ReserveCells bounds it.
    ws.ReserveCells(std::min<uint64_t>(FZip.DeclaredSize(part), kSpreadMaxUnpacked) / 32);
    TZipArchive::TEntry entry(FZip, part, kSpreadMaxUnpacked);
    TXlsxScanner scanner([&](std::string& buffer) { return entry.Next(buffer); }, part);
    using TEvent = TXlsxScanner::TEvent;

    int64_t rowIndex = -1;
    uint32_t nextCol = 0;
    bool inCell = false;
    bool inValue = false;
    bool inInline = false;
    bool inText = false;
    int32_t phonetic = 0;
    TSpreadCell cell;
    std::string type;
    std::string value;
    std::string inlineText;
    bool hasValue = false;
    bool hasInline = false;
    std::string_view raw;

    for (;;) {
      const TEvent ev = scanner.Next();
      if (ev == TEvent::evEof) break;
      if (ev == TEvent::evText) {
        if (inValue) {
          scanner.AppendText(value);
        } else if (inText) {
          scanner.AppendText(inlineText);
        }
        if (value.size() > kImportMaxCellBytes || inlineText.size() > kImportMaxCellBytes) {
          TRowBounds(cell.Row + 1ull).CellTooLarge(cell.Col);
        }
        continue;
      }
      const std::string_view name = scanner.Name();
      if (ev == TEvent::evStart) {
        if (name == "c") {
          inCell = true;
          cell = TSpreadCell();
          uint32_t r = 0;
          uint32_t c = 0;
          if (scanner.RawAttr("r", raw) && ParseCellRef(raw, r, c)) {
            cell.Row = r;
            cell.Col = static_cast<uint16_t>(c);
            nextCol = c + 1;
          } else {
            if (nextCol >= kSpreadMaxCols) Damaged(part + ": too many cells in a row");
            cell.Row = static_cast<uint32_t>(rowIndex < 0 ? 0 : rowIndex);
            cell.Col = static_cast<uint16_t>(nextCol++);
          }
          uint32_t style = 0;
          if (scanner.RawAttr("s", raw) && ParseUint(raw, style)) {
            cell.Style = static_cast<uint16_t>(std::min(style, kSpreadNoStyle));
          }
          type.clear();
          if (scanner.RawAttr("t", raw)) type.assign(raw);
          value.clear();
          inlineText.clear();
          hasValue = false;
          hasInline = false;
        } else if (name == "row") {
          uint32_t r = 0;
          if (scanner.RawAttr("r", raw) && ParseUint(raw, r) && r >= 1) {
            if (r > kSpreadMaxRows) Damaged(part + ": row " + std::to_string(r) + " lies beyond the largest sheet");
            rowIndex = r - 1;
          } else {
            ++rowIndex;
            if (rowIndex >= kSpreadMaxRows) Damaged(part + ": too many rows");
          }
          nextCol = 0;
        } else if (inCell && name == "v") {
          inValue = true;
          hasValue = true;
        } else if (inCell && name == "is") {
          inInline = true;
          hasInline = true;
        } else if (inInline && name == "rPh") {
          ++phonetic;
        } else if (inInline && name == "t" && phonetic == 0) {
          inText = true;
        } else if (name == "mergeCell") {
          std::string_view ref;
          if (scanner.RawAttr("ref", ref)) {
            const size_t colon = ref.find(':');
            uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
            if (colon != std::string_view::npos && ParseCellRef(ref.substr(0, colon), r1, c1) &&
                ParseCellRef(ref.substr(colon + 1), r2, c2)) {
              ws.AddMerge(r1, c1, r2, c2);
            }
          }
        }
        continue;
      }
      // evEnd
      if (name == "v") {
        inValue = false;
      } else if (name == "t") {
        inText = false;
      } else if (name == "rPh") {
        if (phonetic > 0) --phonetic;
      } else if (name == "is") {
        inInline = false;
      } else if (name == "c" && inCell) {
        inCell = false;
        inValue = false;
        inInline = false;
        FinishCell(cell, type, value, inlineText, hasValue, hasInline, ws);
      }
    }
  }

  void FinishCell(TSpreadCell& cell, const std::string& type, std::string& value, std::string& inlineText,
                  bool hasValue, bool hasInline, TSpreadWorksheet& ws) {
    if (type == "inlineStr" || (type.empty() && hasInline && !hasValue)) {
      DecodeXlsxEscapes(inlineText);
      cell.Kind = TSpreadCellKind::ckText;
      cell.Index = ws.Texts.Add(inlineText);
    } else if (!hasValue) {
      cell.Kind = TSpreadCellKind::ckBlank;
      if (type == "str") {
        cell.Kind = TSpreadCellKind::ckText;
        cell.Index = ws.Texts.Add("");
      }
    } else if (type == "s") {
      uint32_t index = 0;
      if (ParseUint(value, index) && index < FBook->SharedStrings.Count()) {
        cell.Kind = TSpreadCellKind::ckSharedString;
        cell.Index = index;
      } else {
        cell.Kind = TSpreadCellKind::ckText;
        cell.Index = ws.Texts.Add("");
      }
    } else if (type == "str") {
      DecodeXlsxEscapes(value);
      cell.Kind = TSpreadCellKind::ckText;
      cell.Index = ws.Texts.Add(value);
    } else if (type == "b") {
      cell.Kind = TSpreadCellKind::ckBoolean;
      cell.Index = (value == "1" || value == "true" || value == "TRUE") ? 1 : 0;
    } else if (type == "e") {
      cell.Kind = TSpreadCellKind::ckError;
      cell.Index = ws.Texts.Add(value);
    } else if (type == "d") {
      double serial = 0;
      if (IsoTextToSerial(value, FBook->Date1904, serial)) {
        cell.Kind = TSpreadCellKind::ckDate;
        cell.Number = serial;
      } else {
        cell.Kind = TSpreadCellKind::ckText;
        cell.Index = ws.Texts.Add(value);
      }
    } else {
      double number = 0;
      if (ParseDouble(value, number)) {
        cell.Kind = TSpreadCellKind::ckNumber;
        cell.Number = number;
      } else if (value.find_first_not_of(" \t\r\n") == std::string::npos) {
        cell.Kind = TSpreadCellKind::ckBlank;
      } else {
        cell.Kind = TSpreadCellKind::ckText;
        cell.Index = ws.Texts.Add(value);
      }
    }
    ws.AddCell(cell);
  }

  TZipArchive FZip;
  std::unique_ptr<TSpreadWorkbook> FBook;
  std::array<std::string, 12> FTheme;
  std::vector<std::string> FPalette;  // indexedColors of the styles part, when given
};

}  // namespace

std::unique_ptr<TDocumentReader> CreateXlsxDocumentReader(std::string_view bytes, const std::string& sheet) {
  if (TCompoundFile::HasSignature(bytes)) {
    TSpreadHeld held;
    TCompoundFile file(bytes, held);
    if (file.HasStream("EncryptedPackage")) Encrypted();
    throw TDocumentError("The file is not an xlsx workbook: it is an OLE compound file (perhaps an xls workbook)");
  }
  if (bytes.empty()) throw TDocumentError("The file is not an xlsx workbook: it is empty");
  TXlsxLoader loader(bytes);
  return std::make_unique<TSpreadDocumentReader>(loader.Load(sheet));
}

}  // namespace vesmer::rest
