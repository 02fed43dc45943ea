#pragma once

#include <string_view>

namespace vesmer::rest {

// A decimal number written with "." as separator: an optional sign, digits
// with at most one point (at least one digit), an optional exponent. The
// import's ensure_number rule and the analyser's number detection share it.
bool IsDecimalNumber(std::string_view text);

}  // namespace vesmer::rest
