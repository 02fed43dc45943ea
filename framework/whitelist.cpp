/*
 * Decides whether a client's IPv4 address is admitted by a written list. ParseWhitelist turns the
 * text into entries whose addresses are plain 32-bit numbers, and IsIPAllowed brings the client
 * address into the same form, so each check is an integer comparison. Both rely on ParseIPv4, and
 * an address it rejects admits nobody.
 */
#include "framework/whitelist.h"

#include <charconv>

#include "framework/inifile.h"
#include "framework/logger.h"

namespace vesmer::framework {

namespace {

// A decimal number of at most `maxDigits` digits, nothing else.
bool ParseSmallNumber(std::string_view text, size_t maxDigits, int& out) {
  if (text.empty() || text.size() > maxDigits) return false;
  for (char c : text) {
    // This also rejects a minus sign, which from_chars would accept.
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

uint32_t ParseIPv4(std::string_view text, bool* ok) {
  if (ok != nullptr) *ok = false;
  uint32_t result = 0;
  int parts = 0;
  while (true) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    int value = 0;
    if (++parts > 4 || !ParseSmallNumber(part, 3, value) || value > 255) return 0;
    result = (result << 8) | static_cast<uint32_t>(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts != 4) return 0;
  if (ok != nullptr) *ok = true;
  return result;
}

uint32_t PrefixToMask(int prefixLength) {
  if (prefixLength < 0 || prefixLength > 32) prefixLength = 32;
  // Shifting a 32-bit value by 32 is undefined, so 0 is handled apart; 24 gives 0xFFFFFF00.
  if (prefixLength == 0) return 0;
  return 0xFFFFFFFFu << (32 - prefixLength);
}

std::vector<TIPEntry> ParseWhitelist(std::string_view text) {
  std::vector<TIPEntry> entries;
  while (true) {
    auto sep = text.find(';');
    std::string_view item = Trim(text.substr(0, sep));
    if (!item.empty()) {
      TIPEntry e;
      e.Text = std::string(item);
      auto hyphen = item.find('-');
      auto slash = item.find('/');
      bool ok = false;
      if (slash != std::string_view::npos) {
        e.Kind = ekSubnet;
        int prefix = 0;
        bool prefixOk = ParseSmallNumber(item.substr(slash + 1), 2, prefix) && prefix <= 32;
        e.Mask = PrefixToMask(prefix);
        e.Network = ParseIPv4(item.substr(0, slash), &ok) & e.Mask;
        ok = ok && prefixOk;
      } else if (hyphen != std::string_view::npos) {
        e.Kind = ekRange;
        std::string_view start = item.substr(0, hyphen);
        e.RangeStart = ParseIPv4(start, &ok);
        auto lastDot = start.rfind('.');
        bool endOk = false;
        std::string endText = std::string(start.substr(0, lastDot == std::string_view::npos ? 0 : lastDot + 1)) +
                              std::string(item.substr(hyphen + 1));
        e.RangeEnd = ParseIPv4(endText, &endOk);
        ok = ok && endOk && e.RangeStart <= e.RangeEnd;
      } else {
        e.Kind = ekSingle;
        e.IP = ParseIPv4(item, &ok);
      }
      e.Valid = ok;
      if (!ok) Logger().LogFmt(llWarn, "Whitelist item \"%s\" is not valid and admits nobody", e.Text.c_str());
      entries.push_back(std::move(e));
    }
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return entries;
}

bool IsIPAllowed(const std::vector<TIPEntry>& entries, std::string_view clientAddress) {
  bool ok = false;
  uint32_t ip = ParseIPv4(clientAddress, &ok);
  if (!ok) return false;
  for (const auto& e : entries) {
    if (!e.Valid) continue;
    switch (e.Kind) {
      case ekSingle:
        if (ip == e.IP) return true;
        break;
      case ekRange:
        if (ip >= e.RangeStart && ip <= e.RangeEnd) return true;
        break;
      case ekSubnet:
        if ((ip & e.Mask) == e.Network) return true;
        break;
    }
  }
  return false;
}

}  // namespace vesmer::framework
