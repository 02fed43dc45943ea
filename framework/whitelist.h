#pragma once
// Client address whitelist: ";"-separated items, each a single IPv4 address
// ("127.0.0.1"), a range whose last number is replaced after the hyphen
// ("192.168.1.1-10") or a subnet ("192.168.0.0/24").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesmer::framework {

enum TEntryKind { ekSingle = 0, ekRange = 1, ekSubnet = 2 };

struct TIPEntry {
  TEntryKind Kind = ekSingle;
  uint32_t IP = 0;
  uint32_t RangeStart = 0;
  uint32_t RangeEnd = 0;
  uint32_t Network = 0;
  uint32_t Mask = 0;
  // False for an item that did not parse: it admits nobody.
  bool Valid = true;
  std::string Text;  // the item as written, for messages
};

// Dotted IPv4 text to a number (first number in the highest byte). A text
// that is not four decimal numbers of 0..255 gives 0 and sets *ok to false.
uint32_t ParseIPv4(std::string_view text, bool* ok = nullptr);
// Prefix length to mask: 0 gives 0, n gives n one-bits; outside 0..32 gives 32.
uint32_t PrefixToMask(int prefixLength);
// One entry per non-empty item, in the order written. Items that do not parse
// are kept as invalid entries (admitting nobody) and each is logged once as WARN.
std::vector<TIPEntry> ParseWhitelist(std::string_view text);
// True when any entry admits the client address; an empty list admits nobody.
bool IsIPAllowed(const std::vector<TIPEntry>& entries, std::string_view clientAddress);

}  // namespace vesmer::framework
