// XML import files: the root element's child elements are the records, the
// child elements of a record its fields. The first record's field names make
// the header row, which is returned first; then every record gives one row
// with a cell per header name. Attributes play no part.
//
// The document is parsed by pugixml, which never reads a DTD and expands no
// entity of its own: a document that declares entities is refused. The
// parsed form (with a converted copy of a legacy encoding) is held within
// kMaxXmlParsed, and rows keep to the row bounds: the header is row 1, the
// n-th record row n + 1.

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/inifile.h"
#include "rest/import/filereader.h"
#include "rest/import/readers.h"
#include "rest/import/xmlbudget.h"

namespace vesmer::rest {

namespace {

// Rows times columns beyond which a document is refused: every record gives a
// row as wide as the header, so a long header over many empty records would
// otherwise cost time far beyond the size of the file.
constexpr uint64_t kMaxXmlCells = 50'000'000;

// The memory a parsed document may take: a typical document takes about four
// times its size (the copy pugixml parses and its nodes), a hostile one up to
// sixteen times.
constexpr size_t kMaxXmlParsed = 160u << 20;

[[noreturn]] void ThrowTooLarge() {
  throw TDocumentError("XML document too large: reading it takes more than " + std::to_string(kMaxXmlParsed >> 20) +
                       " MiB of memory");
}

// ASCII letters and the Cyrillic capitals (Ukrainian and Russian) of UTF-8
// text to lower case; every other byte stays. Used to match element names
// without regard to letter case.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      continue;
    }
    if ((c == 0xD0 || c == 0xD1 || c == 0xD2) && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      unsigned cp = ((c & 0x1Fu) << 6) | (d & 0x3Fu);
      if ((d & 0xC0u) == 0x80u) {
        if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;        // Ѐ..Џ (Є, І, Ї)
        else if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;   // А..Я
        else if (cp == 0x490) cp = 0x491;                  // Ґ
        out.push_back(static_cast<char>(0xC0u | (cp >> 6)));
        out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The encoding named by the XML declaration, or empty when there is none.
std::string DeclaredEncoding(std::string_view bytes) {
  if (bytes.substr(0, 5) != "<?xml") return std::string();
  auto end = bytes.find("?>");
  if (end == std::string_view::npos) return std::string();
  std::string_view decl = bytes.substr(0, end);
  auto at = decl.find("encoding");
  if (at == std::string_view::npos) return std::string();
  std::string_view rest = framework::Trim(decl.substr(at + 8));
  if (rest.empty() || rest.front() != '=') return std::string();
  rest = framework::Trim(rest.substr(1));
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::string();
  auto close = rest.find(rest.front(), 1);
  if (close == std::string_view::npos) return std::string();
  return std::string(rest.substr(1, close - 1));
}

// The bytes of a single-byte or other legacy encoding converted to UTF-8,
// within the budget. A first pass through a small buffer measures the text,
// so that the second writes it into room of exactly its size.
std::string ToUtf8(std::string_view bytes, const std::string& encoding, TXmlBudget& budget) {
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) throw TDocumentError("Unsupported XML encoding: " + encoding);
  std::unique_ptr<void, int (*)(iconv_t)> closer(cd, iconv_close);
  // Converts everything into `out`, or measures it when `out` is null.
  auto convert = [&](std::string* out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char scratch[64 << 10];
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    size_t total = 0;
    bool flushing = false;  // all input taken: the shift state is closed last
    while (true) {
      char* dst = out != nullptr ? out->data() + total : scratch;
      const size_t room = out != nullptr ? out->size() - total : sizeof scratch;
      size_t dstLeft = room;
      const size_t rc =
          flushing ? iconv(cd, nullptr, nullptr, &dst, &dstLeft) : iconv(cd, &in, &inLeft, &dst, &dstLeft);
      total += room - dstLeft;
      if (rc != static_cast<size_t>(-1)) {
        if (flushing) return total;
        flushing = true;
        continue;
      }
      if (errno == E2BIG && out == nullptr) continue;
      throw TDocumentError("XML text is not valid " + encoding + " at byte " + std::to_string(bytes.size() - inLeft));
    }
  };
  const size_t size = convert(nullptr);
  if (!budget.Take(size)) ThrowTooLarge();
  std::string out(size, '\0');
  convert(&out);
  return out;
}

class TXmlDocumentReader : public TDocumentReader {
 public:
  explicit TXmlDocumentReader(std::string_view bytes);
  bool ReadRow(TCSVRow& row) override;

  // The text of the element's text and CDATA descendants in document order,
  // not trimmed; false, with the text cut short, as soon as it would pass
  // `limit` bytes. Walks the tree without recursion, whatever its depth.
  static bool GetNodeText(pugi::xml_node element, size_t limit, std::string& text);

 private:
  std::string FConverted;  // a legacy encoding as UTF-8, parsed in place
  pugi::xml_document Document;
  std::vector<pugi::xml_node> Records;
  TCSVRow Headers;
  size_t RecordIndex = 0;
  bool HeaderDone = false;
  // Folded header name -> slot; every header column reads its name's slot.
  std::unordered_map<std::string, size_t> FSlotOfName;
  std::vector<size_t> FColumnSlot;
  std::vector<size_t> FSlotColumn;  // slot -> its first header column
};

TXmlDocumentReader::TXmlDocumentReader(std::string_view bytes) {
  // Whitespace-only text is kept where it is an element's only content (an
  // element holding blanks), not where it merely indents child elements. The
  // text that starts an element is kept in the element itself, which halves
  // the nodes of a typical document.
  const unsigned options =
      pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_doctype | pugi::parse_embed_pcdata;

  TXmlBudget budget(kMaxXmlParsed);
  bool converted = false;
  std::string_view source = bytes;
  pugi::xml_encoding encoding = pugi::encoding_auto;
  if (source.substr(0, 3) == "\xEF\xBB\xBF") {
    source.remove_prefix(3);
    encoding = pugi::encoding_utf8;
  } else {
    // UTF-16 and UTF-32 are recognised by their first bytes; everything else
    // is UTF-8 unless its declaration names another encoding.
    std::string declared = DeclaredEncoding(source);
    if (declared.empty() || framework::SameText(declared, "UTF-8") || framework::SameText(declared, "UTF8")) {
      if (source.substr(0, 5) == "<?xml") encoding = pugi::encoding_utf8;
    } else if (!framework::StartsText(declared, "UTF-16") && !framework::StartsText(declared, "UTF-32") &&
               !framework::StartsText(declared, "UCS-")) {
      FConverted = ToUtf8(source, declared, budget);
      converted = true;
    }
  }
  const pugi::xml_parse_result result =
      converted ? Document.load_buffer_inplace(FConverted.data(), FConverted.size(), options, pugi::encoding_utf8)
                : Document.load_buffer(source.data(), source.size(), options, encoding);
  if (budget.Exceeded()) ThrowTooLarge();
  if (!result) {
    throw TDocumentError(std::string("XML document is not well-formed: ") + result.description() + " at offset " +
                         std::to_string(result.offset));
  }

  pugi::xml_node root;
  for (pugi::xml_node n : Document.children()) {
    if (n.type() == pugi::node_doctype) {
      // Entities are never expanded; a document that relies on them would be
      // read wrongly, and one built to expand without end is an attack.
      if (std::string_view(n.value()).find("<!ENTITY") != std::string_view::npos) {
        throw TDocumentError("XML document declares entities, which are not accepted");
      }
    } else if (n.type() == pugi::node_element) {
      if (root) throw TDocumentError("XML document is not well-formed: more than one root element");
      root = n;
    }
  }

  for (pugi::xml_node record : root.children()) {
    if (record.type() != pugi::node_element) continue;
    if (!budget.Take(sizeof record)) ThrowTooLarge();
    Records.push_back(record);
  }
  if (Records.empty()) return;

  TRowBounds header(1);
  for (pugi::xml_node field : Records.front().children()) {
    if (field.type() != pugi::node_element) continue;
    const std::string_view name = field.name();
    header.AddField(name.size());
    Headers.emplace_back(name);
  }
  if (static_cast<uint64_t>(Records.size()) * Headers.size() > kMaxXmlCells) {
    throw TDocumentError("XML document too large: " + std::to_string(Records.size()) + " records of " +
                         std::to_string(Headers.size()) + " fields");
  }
  FColumnSlot.reserve(Headers.size());
  for (const std::string& name : Headers) {
    auto [it, added] = FSlotOfName.try_emplace(FoldCase(name), FSlotOfName.size());
    if (added) FSlotColumn.push_back(FColumnSlot.size());
    FColumnSlot.push_back(it->second);
  }
}

bool TXmlDocumentReader::GetNodeText(pugi::xml_node element, size_t limit, std::string& text) {
  text.clear();
  // An element's value is the text it starts with (kept in the element).
  auto add = [&](const char* value) {
    const std::string_view v(value);
    if (v.size() > limit - text.size()) return false;
    text.append(v);
    return true;
  };
  if (!add(element.value())) return false;
  pugi::xml_node node = element.first_child();
  while (node) {
    const pugi::xml_node_type type = node.type();
    if ((type == pugi::node_pcdata || type == pugi::node_cdata || type == pugi::node_element) && !add(node.value())) {
      return false;
    }
    if (type == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != element && !node.next_sibling()) node = node.parent();
    if (node == element) break;
    node = node.next_sibling();
  }
  return true;
}

bool TXmlDocumentReader::ReadRow(TCSVRow& row) {
  row.clear();
  if (Records.empty()) return false;
  if (!HeaderDone) {
    HeaderDone = true;
    row = Headers;
    return true;
  }
  if (RecordIndex >= Records.size()) return false;

  TRowBounds bounds(RecordIndex + 2);
  std::vector<std::string> slots(FSlotOfName.size());
  // Every slot is at least once in the row: slots past the row's bound are
  // refused before the row is built.
  size_t slotBytes = 0;
  std::string text;
  for (pugi::xml_node field : Records[RecordIndex].children()) {
    if (field.type() != pugi::node_element) continue;
    auto it = FSlotOfName.find(FoldCase(field.name()));
    if (it == FSlotOfName.end()) continue;
    std::string& slot = slots[it->second];
    if (!GetNodeText(field, kImportMaxCellBytes, text)) bounds.CellTooLarge(FSlotColumn[it->second]);
    slotBytes = slotBytes - slot.size() + text.size();
    if (slotBytes > kImportMaxRowBytes) bounds.RowTooLarge();
    slot.swap(text);
  }
  row.reserve(Headers.size());
  for (size_t slot : FColumnSlot) {
    bounds.AddField(slots[slot].size());
    row.push_back(slots[slot]);
  }
  ++RecordIndex;
  return true;
}

}  // namespace

std::unique_ptr<TDocumentReader> CreateXmlDocumentReader(std::string_view bytes) {
  return std::make_unique<TXmlDocumentReader>(bytes);
}

}  // namespace vesmer::rest
