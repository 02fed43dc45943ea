#pragma once
// A forward-only XML scanner for the large parts of an xlsx workbook (sheets
// and shared strings). It pulls the part's bytes in chunks while it scans, so
// a sheet is never held whole in memory, and hands out elements and texts one
// at a time: element names without their namespace prefix, attribute values
// and texts with the predefined and numeric character references decoded; a
// long text comes as several text events in a row. It
// loads no DTD and expands no other entity. Damaged XML (an unterminated tag,
// comment or CDATA section) ends in TDocumentError.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vesmer::rest {

class TXlsxScanner {
 public:
  // Appends the next chunk of the part to the buffer; false at the end.
  using TSource = std::function<bool(std::string& buffer)>;

  enum class TEvent { evStart, evEnd, evText, evEof };

  TXlsxScanner(TSource source, std::string partName);

  TEvent Next();
  // The element of the last evStart / evEnd, without prefix.
  std::string_view Name() const { return FName; }
  // An attribute of the last evStart by name without prefix; false when absent.
  bool Attr(std::string_view name, std::string& value) const;
  // The raw attribute value (character references not decoded), or nullopt-like
  // false when absent; cheaper for numbers and cell references.
  bool RawAttr(std::string_view name, std::string_view& value) const;
  // Appends the decoded text of the last evText.
  void AppendText(std::string& out) const;

 private:
  [[noreturn]] void Damaged(const char* what) const;
  bool Fill();
  // Position of `terminator` at or after `from`, reading more as needed;
  // npos when the part ends first.
  size_t FindFrom(size_t from, std::string_view terminator);
  size_t FindTagEnd(size_t from);

  TSource FSource;
  std::string FPart;
  std::string FBuf;
  size_t FPos = 0;
  bool FEof = false;
  bool FPendingEnd = false;
  std::string_view FName;
  std::string_view FAttrs;
  std::string_view FText;
  bool FTextIsCData = false;
};

// Decodes the _xHHHH_ character escapes of SpreadsheetML texts in place.
void DecodeXlsxEscapes(std::string& text);

}  // namespace vesmer::rest
