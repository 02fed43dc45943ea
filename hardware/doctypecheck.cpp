// A probationer's document read as every conforming XML reader reads it:
// expat, a conforming non-validating XML 1.0 parser, streams through the
// Windows-1251 bytes that would be signed and sent, and the document passes
// only when expat accepts it whole and its DOCTYPE elements each hold the
// one text "100". Expat loads no DTD and no external entity here (a DOCTYPE
// declaration is refused before anything in it is read), so the reading needs
// nothing from outside, and it keeps a few kilobytes whatever the document's
// size.

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/inifile.h"
#include "hardware/devices/deviceprro.h"
#include "platform/encoding.h"

namespace vesmer::hardware {

namespace {

// Bytes handed to the parser at a time: it keeps only what an unfinished
// token needs beyond them.
constexpr size_t kChunk = 64 * 1024;

// The Unicode scalar of each Windows-1251 byte (-1 where the code page has
// none), as expat takes a single-byte encoding.
const std::array<int, 256>& Windows1251Map() {
  static const std::array<int, 256> map = [] {
    std::array<int, 256> m{};
    for (int b = 0; b < 256; ++b) {
      std::string utf32;
      const char byte = static_cast<char>(b);
      m[b] = -1;
      if (!platform::ConvertEncoding(std::string_view(&byte, 1), "UTF-32LE", "WINDOWS-1251", utf32, true) ||
          utf32.size() != 4)
        continue;
      uint32_t scalar = 0;
      for (int k = 3; k >= 0; --k) scalar = scalar << 8 | static_cast<unsigned char>(utf32[k]);
      m[b] = static_cast<int>(scalar);
    }
    return m;
  }();
  return map;
}

// The reading's state, shared by expat's handlers.
struct TReading {
  XML_Parser Parser = nullptr;
  bool Refused = false;  // something no plain document holds
  size_t Types = 0;      // DOCTYPE elements seen
  bool InType = false;   // inside one (nothing may open inside it)
  std::string Text;      // its text so far (a few bytes at most)

  void Refuse() {
    if (Refused) return;
    Refused = true;
    XML_StopParser(Parser, XML_FALSE);
  }
};

TReading& Of(void* data) { return *static_cast<TReading*>(data); }

// Every element named DOCTYPE, with a namespace prefix too (a reader that
// goes by local names sees those as well).
bool IsTypeElement(std::string_view name) {
  const size_t colon = name.rfind(':');
  return (colon == std::string_view::npos ? name : name.substr(colon + 1)) == "DOCTYPE";
}

void OnStart(void* data, const XML_Char* name, const XML_Char**) {
  TReading& r = Of(data);
  if (r.InType) return r.Refuse();  // an element inside the type
  if (!IsTypeElement(name)) return;
  ++r.Types;
  r.InType = true;
  r.Text.clear();
}

void OnEnd(void* data, const XML_Char*) {
  TReading& r = Of(data);
  if (!r.InType) return;
  r.InType = false;
  if (r.Text != "100") r.Refuse();
}

void OnText(void* data, const XML_Char* text, int length) {
  TReading& r = Of(data);
  if (!r.InType) return;
  // The text may come in pieces (around a character reference, say); past
  // three bytes it is not "100" whatever follows.
  if (r.Text.size() + static_cast<size_t>(length) > 3) return r.Refuse();
  r.Text.append(text, static_cast<size_t>(length));
}

void OnComment(void* data, const XML_Char*) {
  TReading& r = Of(data);
  if (r.InType) r.Refuse();  // a comment splits the type's text
}

void OnCdata(void* data) {
  TReading& r = Of(data);
  if (r.InType) r.Refuse();  // a DOM sees a node of another kind
}

// No processing instruction but the XML declaration (which expat does not
// pass here): a reader may act on one.
void OnInstruction(void* data, const XML_Char*, const XML_Char*) { Of(data).Refuse(); }

// No DTD, internal or external: no entity of the document's own, no default
// attribute, nothing fetched.
void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) { Of(data).Refuse(); }

// Never reached without a DTD (an undefined entity is an error of its own);
// refused all the same.
void OnSkippedEntity(void* data, const XML_Char*, int) { Of(data).Refuse(); }

// XML 1.0, and no encoding declared but windows-1251 (the bytes' own) or
// UTF-8 (which a client may leave in place; expat then holds the bytes to it).
void OnDeclaration(void* data, const XML_Char* version, const XML_Char* encoding, int) {
  TReading& r = Of(data);
  if (version != nullptr && std::string_view(version) != "1.0") return r.Refuse();
  if (encoding != nullptr && !framework::SameText(encoding, "windows-1251") && !framework::SameText(encoding, "UTF-8"))
    r.Refuse();
}

// Expat reads UTF-8 (and a few others, refused by the declaration's check)
// itself; windows-1251 is given to it here, every other name is unknown.
int OnUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  if (!framework::SameText(name, "windows-1251")) return XML_STATUS_ERROR;
  const std::array<int, 256>& map = Windows1251Map();
  for (int b = 0; b < 256; ++b) info->map[b] = map[b];
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

struct TParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

bool IsTypeHundredDocument(const std::string& bytes) {
  // A NUL ends the text for some readers and is no XML character; a
  // byte-order mark of UTF-8 or UTF-16 would have a reader take the bytes
  // in another encoding than the one they are sent in.
  if (bytes.find('\0') != std::string::npos) return false;
  for (std::string_view mark : {"\xEF\xBB\xBF", "\xFE\xFF", "\xFF\xFE"})
    if (std::string_view(bytes).substr(0, mark.size()) == mark) return false;

  std::unique_ptr<std::remove_pointer_t<XML_Parser>, TParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return false;
  XML_Parser p = parser.get();
  TReading reading;
  reading.Parser = p;
  XML_SetUserData(p, &reading);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetXmlDeclHandler(p, OnDeclaration);
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_SetCommentHandler(p, OnComment);
  XML_SetStartCdataSectionHandler(p, OnCdata);
  XML_SetProcessingInstructionHandler(p, OnInstruction);
  XML_SetSkippedEntityHandler(p, OnSkippedEntity);
  XML_SetUnknownEncodingHandler(p, OnUnknownEncoding, nullptr);

  size_t at = 0;
  do {
    const size_t length = std::min(kChunk, bytes.size() - at);
    const bool last = at + length == bytes.size();
    if (XML_Parse(p, bytes.data() + at, static_cast<int>(length), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
      return false;
    at += length;
  } while (at < bytes.size());
  return !reading.Refused && reading.Types > 0;
}

}  // namespace vesmer::hardware
