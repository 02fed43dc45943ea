// Compiles a pattern once with PCRE2 and then searches texts with it. The constructor either
// leaves a compiled pattern in FCode or throws, and a move hands FCode over, leaving null in the
// source. Match takes that null as no match; otherwise it writes its offsets into match data made
// for the one call.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "framework/regex.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace vesmer::framework {

TRegex::TRegex(const std::string& pattern) : FPattern(pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  FCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &err, &offset, nullptr);
  if (FCode == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw std::invalid_argument("Bad pattern \"" + pattern + "\" at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(msg));
  }
  pcre2_jit_compile(FCode, PCRE2_JIT_COMPLETE);  // interpreted matching when JIT is unavailable
}

TRegex::~TRegex() {
  if (FCode != nullptr) pcre2_code_free(FCode);
}

TRegex::TRegex(TRegex&& other) noexcept : FPattern(std::move(other.FPattern)), FCode(other.FCode) { other.FCode = nullptr; }

TRegex& TRegex::operator=(TRegex&& other) noexcept {
  if (this != &other) {
    if (FCode != nullptr) pcre2_code_free(FCode);
    FPattern = std::move(other.FPattern);
    FCode = other.FCode;
    other.FCode = nullptr;
  }
  return *this;
}

bool TRegex::Match(std::string_view subject, std::vector<std::string>* groups) const {
  if (FCode == nullptr) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(FCode, nullptr), &pcre2_match_data_free);
  if (!md) return false;
  int rc = pcre2_match(FCode, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), nullptr);
  // Negative means no match or a failed search, such as a match limit reached; both give false and
  // leave the old content of groups in place.
  if (rc < 0) return false;
  if (groups != nullptr) {
    groups->clear();
    uint32_t count = pcre2_get_ovector_count(md.get());
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // Pair 0 is the whole match, so groups start at pair 1. For (a)|(b) on "xb", pair 1 is unset
    // and pair 2 is 1 to 2, which gives "" and "b".
    for (uint32_t i = 1; i < count; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) {
        groups->emplace_back();
      } else {
        groups->emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      }
    }
  }
  return true;
}

}  // namespace vesmer::framework
