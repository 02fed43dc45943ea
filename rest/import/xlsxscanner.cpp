/*
 * Pulls XML markup from a byte source piece by piece and reports start tags, end tags and text as
 * events, without building a tree. Next drives it: it looks at the bytes at FPos, asks FindFrom or
 * FindTagEnd for the end of the piece, and Fill drops consumed bytes and requests more. The
 * event's details stay in FName, FAttrs and FText until the following Next, so read them through
 * Attr, RawAttr or AppendText before that. Nesting is not checked. DecodeXlsxEscapes is a separate
 * pass over finished text.
 */
#include "rest/import/xlsxscanner.h"

#include <cstring>

#include "rest/import/filereader.h"
#include "rest/import/spreadreader.h"

namespace vesmer::rest {

namespace {

// Texts come in chunks of about this size; one tag, comment, CDATA section
// or declaration may not be longer than kMaxMarkup.
constexpr size_t kTextChunk = 1 << 20;
constexpr size_t kMaxMarkup = 16 << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Drops the prefix without resolving it: "x:row" and "row" both give "row", whatever namespace the
// prefix is bound to.
std::string_view LocalName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends text with character references decoded and line ends normalised.
void AppendDecoded(std::string_view raw, std::string& out) {
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    // Only a literal CR is normalised; one written as "&#13;" goes through the reference branch
    // below and stays a CR.
    if (c == '\r') {
      out.push_back('\n');
      i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c != '&') {
      const size_t next = raw.find_first_of("&\r", i);
      const size_t end = next == std::string_view::npos ? raw.size() : next;
      out.append(raw.substr(i, end - i));
      i = end;
      continue;
    }
    const size_t semi = raw.find(';', i + 1);
    // With no semicolon within 12 characters the ampersand is taken as plain text. The longest
    // ordinary reference, such as "&#x10FFFF;", needs 9.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back('&');
      ++i;
      continue;
    }
    const std::string_view entity = raw.substr(i + 1, semi - i - 1);
    if (entity == "lt") {
      out.push_back('<');
    } else if (entity == "gt") {
      out.push_back('>');
    } else if (entity == "amp") {
      out.push_back('&');
    } else if (entity == "quot") {
      out.push_back('"');
    } else if (entity == "apos") {
      out.push_back('\'');
    } else if (entity.size() >= 2 && entity[0] == '#') {
      // "&#x41;" gives 4 * 16 + 1 = 65, the letter A.
      uint32_t cp = 0;
      bool ok = true;
      if (entity[1] == 'x' || entity[1] == 'X') {
        ok = entity.size() > 2;
        for (size_t k = 2; ok && k < entity.size(); ++k) {
          const int h = HexValue(entity[k]);
          ok = h >= 0;
          cp = cp * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
        }
      } else {
        for (size_t k = 1; ok && k < entity.size(); ++k) {
          ok = entity[k] >= '0' && entity[k] <= '9';
          cp = cp * 10 + static_cast<uint32_t>(entity[k] - '0');
        }
      }
      // A bad digit or a missing number: only the ampersand is emitted here, and the loop then
      // copies the rest, so "&#xZZ;" comes out unchanged.
      if (!ok) {
        out.push_back('&');
        ++i;
        continue;
      }
      // Surrogate values are not characters on their own and have no valid UTF-8 form, hence
      // U+FFFD.
      AppendCodePoint(out, (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp);
    } else {
      // No DTD is read, so no other entity is known: the text stays as written.
      out.append(raw.substr(i, semi - i + 1));
    }
    i = semi + 1;
  }
}

}  // namespace

TXlsxScanner::TXlsxScanner(TSource source, std::string partName)
    : FSource(std::move(source)), FPart(std::move(partName)) {}

// Always throws, so callers may use a position right after checking it against npos.
void TXlsxScanner::Damaged(const char* what) const {
  throw TDocumentError("The xlsx file is damaged: " + FPart + ": " + what);
}

// Erasing the consumed prefix moves the unread bytes to index 0. Absolute indexes and views into
// FBuf are void after this call; loops that refill keep offsets relative to FPos instead. Once the
// source reports its end, it is not asked again.
bool TXlsxScanner::Fill() {
  if (FEof) return false;
  if (FPos > 0) {
    FBuf.erase(0, FPos);
    FPos = 0;
  }
  if (!FSource(FBuf)) {
    FEof = true;
    return false;
  }
  return true;
}

size_t TXlsxScanner::FindFrom(size_t from, std::string_view terminator) {
  // `from` counts from FPos, which a refill moves.
  size_t offset = from;
  for (;;) {
    const size_t hit = FBuf.find(terminator, FPos + offset);
    if (hit != std::string::npos) return hit;
    const size_t have = FBuf.size() - FPos;
    if (have > kMaxMarkup) Damaged("a tag, comment or CDATA section is too long");
    // Steps back far enough to catch a terminator split by the refill: with 100 bytes held and
    // "-->" wanted, the search resumes at 98.
    offset = have >= terminator.size() ? have - terminator.size() + 1 : 0;
    // Keeps the opener out of the match. With just "<!--" held, the line above gives 2, and a
    // following ">" would then complete a false "-->" from the opener's own dashes.
    if (offset < from) offset = from;
    if (!Fill()) return std::string::npos;
  }
}

size_t TXlsxScanner::FindTagEnd(size_t from) {
  size_t offset = from;
  // A ">" inside a quoted value does not end the tag. The quote state lives outside the loop
  // because a value may span a refill.
  char quote = 0;
  for (;;) {
    const size_t size = FBuf.size();
    for (size_t i = FPos + offset; i < size; ++i) {
      const char c = FBuf[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i;
      }
    }
    offset = size - FPos;
    if (offset > kMaxMarkup) Damaged("a tag is too long");
    if (!Fill()) return std::string::npos;
  }
}

TXlsxScanner::TEvent TXlsxScanner::Next() {
  // Second half of a self-closing tag: FName still holds the name set by the start event, so
  // callers see the same pair as for separate tags.
  if (FPendingEnd) {
    FPendingEnd = false;
    FAttrs = {};
    return TEvent::evEnd;
  }
  for (;;) {
    // Nine is the length of "<![CDATA[", the longest opener compared below. At the end of input a
    // shorter remainder is accepted as it is.
    if (FPos >= FBuf.size() || (FBuf.size() - FPos < 9 && !FEof)) {
      if (!Fill() && FPos >= FBuf.size()) return TEvent::evEof;
      // Fill can succeed without adding bytes, so the buffer is tested again before FPos is read.
      if (FPos >= FBuf.size()) continue;
    }
    if (FBuf[FPos] != '<') {
      // Text up to the next tag; a long text comes in chunks (never cut
      // inside a character reference or a CR LF pair), so that blanks
      // between elements, however many, are not gathered in memory.
      size_t scanned = 0;
      size_t end = std::string::npos;
      for (;;) {
        const size_t lt = FBuf.find('<', FPos + scanned);
        if (lt != std::string::npos || FEof) {
          end = lt == std::string::npos ? FBuf.size() : lt;
          break;
        }
        const size_t pending = FBuf.size() - FPos;
        if (pending >= kTextChunk) {
          size_t cut = FBuf.size();
          const size_t amp = FBuf.rfind('&');
          // AppendDecoded accepts references of up to 13 characters, so an ampersand among the
          // last 15 is left for the next chunk. A buffer ending in "&am" is cut before the "&".
          if (amp != std::string::npos && amp >= FPos && cut - amp < 16) cut = amp;
          // If CR and LF fell into different chunks, each would become a line feed of its own.
          if (cut > FPos && FBuf[cut - 1] == '\r') --cut;
          if (cut > FPos) {
            end = cut;
            break;
          }
        }
        scanned = pending;
        Fill();
      }
      FText = std::string_view(FBuf).substr(FPos, end - FPos);
      FTextIsCData = false;
      FPos = end;
      return TEvent::evText;
    }
    const std::string_view head = std::string_view(FBuf).substr(FPos, 9);
    if (head.substr(0, 2) == "<?") {
      const size_t end = FindFrom(2, "?>");
      if (end == std::string::npos) Damaged("unterminated processing instruction");
      FPos = end + 2;
      continue;
    }
    if (head.substr(0, 4) == "<!--") {
      const size_t end = FindFrom(4, "-->");
      if (end == std::string::npos) Damaged("unterminated comment");
      FPos = end + 3;
      continue;
    }
    if (head == "<![CDATA[") {
      const size_t end = FindFrom(9, "]]>");
      if (end == std::string::npos) Damaged("unterminated CDATA section");
      FText = std::string_view(FBuf).substr(FPos + 9, end - FPos - 9);
      FTextIsCData = true;
      FPos = end + 3;
      return TEvent::evText;
    }
    if (head.substr(0, 2) == "<!") {
      // A document type declaration: skipped, internal subset included.
      size_t offset = 2;
      // Brackets are counted so that a ">" closing a declaration inside the internal subset does
      // not end the outer one, as in "<!DOCTYPE a [<!ELEMENT b ANY>]>".
      int depth = 0;
      for (;;) {
        size_t i = FPos + offset;
        bool done = false;
        for (; i < FBuf.size(); ++i) {
          if (FBuf[i] == '[') ++depth;
          if (FBuf[i] == ']') --depth;
          if (FBuf[i] == '>' && depth <= 0) {
            done = true;
            break;
          }
        }
        if (done) {
          FPos = i + 1;
          break;
        }
        offset = FBuf.size() - FPos;
        if (offset > kMaxMarkup) Damaged("a declaration is too long");
        if (!Fill()) Damaged("unterminated declaration");
      }
      continue;
    }
    const size_t end = FindTagEnd(1);
    if (end == std::string::npos) Damaged("unterminated tag");
    std::string_view tag = std::string_view(FBuf).substr(FPos + 1, end - FPos - 1);
    // Moving FPos leaves FBuf alone, so the tag view stays valid for the rest of this call.
    FPos = end + 1;
    if (!tag.empty() && tag[0] == '/') {
      tag.remove_prefix(1);
      while (!tag.empty() && IsSpace(tag.back())) tag.remove_suffix(1);
      FName = LocalName(tag);
      FAttrs = {};
      return TEvent::evEnd;
    }
    bool selfClosing = false;
    // The slash goes before the name is split off: "<x:c r="A1"/>" yields the name "c" and the
    // attributes " r="A1"", and "<c/>" does not yield "c/".
    if (!tag.empty() && tag.back() == '/') {
      selfClosing = true;
      tag.remove_suffix(1);
    }
    size_t nameEnd = 0;
    while (nameEnd < tag.size() && !IsSpace(tag[nameEnd])) ++nameEnd;
    if (nameEnd == 0) Damaged("element without a name");
    FName = LocalName(tag.substr(0, nameEnd));
    FAttrs = tag.substr(nameEnd);
    FPendingEnd = selfClosing;
    return TEvent::evStart;
  }
}

// Finds the first attribute whose local name matches, so pass "id", not "r:id". The value is still
// undecoded, and is left untouched when the result is false.
bool TXlsxScanner::RawAttr(std::string_view name, std::string_view& value) const {
  std::string_view a = FAttrs;
  size_t i = 0;
  while (i < a.size()) {
    while (i < a.size() && IsSpace(a[i])) ++i;
    if (i >= a.size()) break;
    const size_t nameStart = i;
    while (i < a.size() && a[i] != '=' && !IsSpace(a[i])) ++i;
    const std::string_view attrName = a.substr(nameStart, i - nameStart);
    while (i < a.size() && IsSpace(a[i])) ++i;
    if (i >= a.size() || a[i] != '=') return false;  // not well-formed: treat as absent
    ++i;
    while (i < a.size() && IsSpace(a[i])) ++i;
    if (i >= a.size() || (a[i] != '"' && a[i] != '\'')) return false;
    const char quote = a[i++];
    const size_t valueStart = i;
    while (i < a.size() && a[i] != quote) ++i;
    if (i >= a.size()) return false;
    if (LocalName(attrName) == name) {
      value = a.substr(valueStart, i - valueStart);
      return true;
    }
    ++i;
  }
  return false;
}

// On false, value keeps its old content, so a caller can preset a default.
bool TXlsxScanner::Attr(std::string_view name, std::string& value) const {
  std::string_view raw;
  if (!RawAttr(name, raw)) return false;
  value.clear();
  AppendDecoded(raw, value);
  return true;
}

// Appends because one element's text may arrive as several events, split by chunks, comments or
// CDATA. References are not decoded in CDATA: "&lt;" stays four characters there.
void TXlsxScanner::AppendText(std::string& out) const {
  if (FTextIsCData) {
    out.append(FText);
  } else {
    AppendDecoded(FText, out);
  }
}

// Replaces "_xHHHH_" escapes, each a UTF-16 unit. Needs the complete text, since chunk cuts may
// fall inside an escape. Output is not scanned again, so "_x005F_x000D_" becomes the literal
// "_x000D_".
void DecodeXlsxEscapes(std::string& text) {
  size_t pos = text.find("_x");
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  auto unit = [&](size_t at, uint32_t& u) {
    if (at + 7 > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') return false;
    u = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const int h = HexValue(text[k]);
      if (h < 0) return false;
      u = u * 16 + static_cast<uint32_t>(h);
    }
    return true;
  };
  while (pos != std::string::npos) {
    uint32_t u = 0;
    if (!unit(pos, u)) {
      // Copies just the underscore and the text before it, because a real escape may begin within
      // the next few characters, as in "_x_x0041_".
      out.append(text, i, pos + 1 - i);
      i = pos + 1;
      pos = text.find("_x", i);
      continue;
    }
    out.append(text, i, pos - i);
    size_t next = pos + 7;
    if (u >= 0xD800 && u <= 0xDBFF) {
      uint32_t low = 0;
      if (unit(next, low) && low >= 0xDC00 && low <= 0xDFFF) {
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Without a low half
        // the high one becomes U+FFFD, and whatever follows is examined on its own.
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        next += 7;
      } else {
        u = 0xFFFD;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    AppendCodePoint(out, u);
    i = next;
    pos = text.find("_x", i);
  }
  out.append(text, i, std::string::npos);
  text = std::move(out);
}

}  // namespace vesmer::rest
