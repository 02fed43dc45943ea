/*
 * Checks, reads and writes decimal numbers as text, without floating point, so no digit is lost.
 * ReadDecimal first lets IsDecimalNumber vouch for the form and can then scan without further
 * checks; Plain turns the result back into text.
 */
#include "rest/import/numbertext.h"


namespace vesmer::rest {

bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass and "." does
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// "0120.50" gives Digits "1205": the leading zero is skipped and the last one only counted. With
// one such zero and two decimals Exponent is 0 + 1 - 2 = -1, which is 120.5.
std::optional<TDecimal> ReadDecimal(std::string_view s) {
  if (!IsDecimalNumber(s)) return std::nullopt;
  TDecimal d;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') d.Negative = s[i++] == '-';
  bool point = false;
  int64_t decimals = 0;  // digits after the point, trailing zeros included
  int64_t zeros = 0;     // zeros after the last non-zero digit, not in Digits
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      point = true;
      continue;
    }
    if (point) ++decimals;
    if (s[i] == '0') {
      if (!d.Digits.empty()) ++zeros;
      continue;
    }
    d.Digits.append(static_cast<size_t>(zeros), '0');
    zeros = 0;
    d.Digits.push_back(s[i]);
  }
  int64_t exponent = 0;
  if (i < s.size()) {
    ++i;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    for (; i < s.size(); ++i) {
      exponent = exponent * 10 + (s[i] - '0');
      // Tested after each digit, so a long exponent cannot overflow.
      if (exponent > TDecimal::kExponentLimit) return std::nullopt;
    }
    if (negative) exponent = -exponent;
  }
  if (d.Digits.empty()) {
    // "-0.00" becomes plain zero, without a sign.
    d.Negative = false;
    return d;
  }
  // The trailing zeros left out of Digits and the decimals written move the
  // power of ten.
  d.Exponent = exponent + zeros - decimals;
  return d;
}

// Digits "12" with Exponent 2 give "1200", "125" with -1 give "12.5", and "7" with -3 give
// "0.007".
std::string TDecimal::Plain() const {
  if (IsZero()) return "0";
  std::string out = Negative ? "-" : "";
  const int64_t n = static_cast<int64_t>(Digits.size());
  if (Exponent >= 0) {
    out += Digits;
    out.append(static_cast<size_t>(Exponent), '0');
  } else if (n + Exponent > 0) {
    out.append(Digits, 0, static_cast<size_t>(n + Exponent));
    out += '.';
    out.append(Digits, static_cast<size_t>(n + Exponent));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-(n + Exponent)), '0');
    out += Digits;
  }
  return out;
}

}  // namespace vesmer::rest
