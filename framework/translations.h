#pragma once
// Endpoint and response descriptions in English or Ukrainian, chosen by the
// request's Accept-Language header.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesmer::framework {

inline constexpr int kLangEnglish = 0;
inline constexpr int kLangUkrainian = 1;

// 1 when any item of the header (quality values ignored) is "uk" or "uk-ua".
int ParseAcceptLanguage(std::string_view header);
// The Ukrainian text of a known English text for language 1; otherwise the
// text as given.
std::string Translate(const std::string& english, int language);
size_t TranslationCount();

}  // namespace vesmer::framework
