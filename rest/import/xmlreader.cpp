// XML import files: the root element's child elements are the records, the
// child elements of a record its fields. The first record's field names make
// the header row, which is returned first; then every record gives one row
// with a cell per header name. Attributes play no part.
//
// The document is parsed by pugixml, which never reads a DTD and expands no
// entity of its own: a document that declares entities is refused, and the
// parsed form stays within a fixed multiple of the input size.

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

namespace vesmer::rest {

namespace {

// Rows times columns beyond which a document is refused: every record gives a
// row as wide as the header, so a long header over many empty records would
// otherwise cost time far beyond the size of the file.
constexpr uint64_t kMaxXmlCells = 50'000'000;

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

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && framework::SameText(s.substr(0, prefix.size()), prefix);
}

// The bytes of a single-byte or other legacy encoding converted to UTF-8.
std::string ToUtf8(std::string_view bytes, const std::string& encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) throw TDocumentError("Unsupported XML encoding: " + encoding);
  std::unique_ptr<void, int (*)(iconv_t)> closer(cd, iconv_close);
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  size_t done = 0;
  bool flushing = false;  // all input taken: the shift state is closed last
  while (true) {
    char* dst = out.data() + done;
    size_t dstLeft = out.size() - done;
    size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &dstLeft) : iconv(cd, &in, &inLeft, &dst, &dstLeft);
    done = out.size() - dstLeft;
    if (rc != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    throw TDocumentError("XML text is not valid " + encoding + " at byte " + std::to_string(bytes.size() - inLeft));
  }
  out.resize(done);
  return out;
}

class TXmlDocumentReader : public TDocumentReader {
 public:
  explicit TXmlDocumentReader(std::string_view bytes);
  bool ReadRow(TCSVRow& row) override;

  // The text of the element's text and CDATA descendants in document order,
  // not trimmed. Walks the tree without recursion, whatever its depth.
  static std::string GetNodeText(pugi::xml_node element);

 private:
  pugi::xml_document Document;
  std::vector<pugi::xml_node> Records;
  TCSVRow Headers;
  size_t RecordIndex = 0;
  bool HeaderDone = false;
  // Folded header name -> slot; every header column reads its name's slot.
  std::unordered_map<std::string, size_t> FSlotOfName;
  std::vector<size_t> FColumnSlot;
};

TXmlDocumentReader::TXmlDocumentReader(std::string_view bytes) {
  // Whitespace-only text is kept where it is an element's only content (an
  // element holding blanks), not where it merely indents child elements.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_doctype;

  std::string converted;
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
    } else if (!StartsWithNoCase(declared, "UTF-16") && !StartsWithNoCase(declared, "UTF-32") &&
               !StartsWithNoCase(declared, "UCS-")) {
      converted = ToUtf8(source, declared);
      source = converted;
      encoding = pugi::encoding_utf8;
    }
  }

  pugi::xml_parse_result result = Document.load_buffer(source.data(), source.size(), options, encoding);
  converted = std::string();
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
    if (record.type() == pugi::node_element) Records.push_back(record);
  }
  if (Records.empty()) return;

  for (pugi::xml_node field : Records.front().children()) {
    if (field.type() == pugi::node_element) Headers.emplace_back(field.name());
  }
  if (static_cast<uint64_t>(Records.size()) * Headers.size() > kMaxXmlCells) {
    throw TDocumentError("XML document too large: " + std::to_string(Records.size()) + " records of " +
                         std::to_string(Headers.size()) + " fields");
  }
  FColumnSlot.reserve(Headers.size());
  for (const std::string& name : Headers) {
    auto [it, added] = FSlotOfName.try_emplace(FoldCase(name), FSlotOfName.size());
    FColumnSlot.push_back(it->second);
  }
}

std::string TXmlDocumentReader::GetNodeText(pugi::xml_node element) {
  std::string text;
  pugi::xml_node node = element.first_child();
  while (node) {
    const pugi::xml_node_type type = node.type();
    if (type == pugi::node_pcdata || type == pugi::node_cdata) text.append(node.value());
    if (type == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != element && !node.next_sibling()) node = node.parent();
    if (node == element) break;
    node = node.next_sibling();
  }
  return text;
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

  std::vector<std::string> slots(FSlotOfName.size());
  for (pugi::xml_node field : Records[RecordIndex].children()) {
    if (field.type() != pugi::node_element) continue;
    auto it = FSlotOfName.find(FoldCase(field.name()));
    if (it != FSlotOfName.end()) slots[it->second] = GetNodeText(field);
  }
  row.reserve(Headers.size());
  for (size_t slot : FColumnSlot) row.push_back(slots[slot]);
  ++RecordIndex;
  return true;
}

}  // namespace

std::unique_ptr<TDocumentReader> CreateXmlDocumentReader(std::string_view bytes) {
  return std::make_unique<TXmlDocumentReader>(bytes);
}

}  // namespace vesmer::rest
