#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesmer::rest {

// A decimal number written with "." as separator: an optional sign, digits
// with at most one point (at least one digit), an optional exponent. The
// import's ensure_number rule and the analyser's number detection share it.
bool IsDecimalNumber(std::string_view text);

// A decimal number exactly as written, whatever its size: the value is
// ±Digits × 10^Exponent.
struct TDecimal {
  bool Negative = false;
  std::string Digits;    // the significant digits: no leading or trailing zeros; empty for zero
  int64_t Exponent = 0;  // 0 for zero
  // Exponents beyond this are not read: no column holds such a number.
  static constexpr int64_t kExponentLimit = 1000000000000000;

  bool IsZero() const { return Digits.empty(); }
  // The power of ten of the leading digit (0 for zero): 2 for 123, -2 for 0.05.
  int64_t Magnitude() const { return IsZero() ? 0 : static_cast<int64_t>(Digits.size()) - 1 + Exponent; }
  // Written out without an exponent ("-12.5", "1200", "0.007", "0"). Only
  // for numbers whose Magnitude() is known to be small.
  std::string Plain() const;
};

// The number a text in IsDecimalNumber's form stands for; nothing for any
// other text (blanks included) and for an exponent beyond kExponentLimit.
std::optional<TDecimal> ReadDecimal(std::string_view text);

}  // namespace vesmer::rest
