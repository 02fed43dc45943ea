#pragma once
// A compiled PCRE2 pattern shared by many threads: each match gets its own
// match data, so the pattern object is never written after compilation.

#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace vesmer::framework {

class TRegex {
 public:
  // Throws std::invalid_argument when the pattern does not compile.
  explicit TRegex(const std::string& pattern);
  ~TRegex();
  TRegex(TRegex&& other) noexcept;
  TRegex& operator=(TRegex&& other) noexcept;
  TRegex(const TRegex&) = delete;
  TRegex& operator=(const TRegex&) = delete;

  // True when the pattern matches; groups receives capture groups 1..n
  // (an unset group gives an empty text).
  bool Match(std::string_view subject, std::vector<std::string>* groups = nullptr) const;
  const std::string& Pattern() const { return FPattern; }

 private:
  std::string FPattern;
  pcre2_real_code_8* FCode = nullptr;
};

}  // namespace vesmer::framework
