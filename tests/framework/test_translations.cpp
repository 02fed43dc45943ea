/*
 * Pins how a request header becomes a language number and how that number selects a text: 1 gives
 * Ukrainian, 0 leaves the English as it is. The English text itself is the lookup key, so a text
 * without an entry comes back unchanged.
 */
#include <gtest/gtest.h>

#include "framework/translations.h"

namespace vesmer::framework {
namespace {

struct LanguageCase {
  const char* Header;
  int Language;
};
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << '"' << c.Header << '"'; }

class AcceptLanguage : public testing::TestWithParam<LanguageCase> {};

TEST_P(AcceptLanguage, Chooses) { EXPECT_EQ(ParseAcceptLanguage(GetParam().Header), GetParam().Language); }

// Weights play no part: "uk;q=0.1" after two English items and even "uk-ua;q=0" give 1. An item
// has to be uk or uk-UA as a whole, in either case, so "ukr" and "uk-UA-x" give 0.
INSTANTIATE_TEST_SUITE_P(Headers, AcceptLanguage,
                         testing::Values(LanguageCase{"uk", 1}, LanguageCase{"UK", 1}, LanguageCase{"uk-UA", 1},
                                         LanguageCase{"en-US,en;q=0.9,uk;q=0.1", 1},
                                         LanguageCase{"en-US, \tuk ;q=0.5", 1}, LanguageCase{"uk-ua;q=0", 1},
                                         LanguageCase{"ru-UA", 0}, LanguageCase{"ukr", 0}, LanguageCase{"en", 0},
                                         LanguageCase{"", 0}, LanguageCase{"uk-UA-x", 0},
                                         LanguageCase{"en uk", 0}, LanguageCase{",,uk,", 1}));

TEST(Translate, ExactEnglishKeysOnly) {
  // The count is exact: adding or removing a translation means changing this number too.
  EXPECT_EQ(TranslationCount(), 43u);
  EXPECT_EQ(Translate("List all endpoints with methods and descriptions", 1),
            "Перелік усіх ендпоінтів з методами та описами");
  EXPECT_EQ(Translate("Get the status of a scaner", 1), "Отримати статус сканера");
  EXPECT_EQ(Translate("Get the status of a scanner", 1), "Get the status of a scanner");
  EXPECT_EQ(Translate("Unprocessable entity - business rule violation", 1),
            "Необроблюваний запит — порушення бізнес-правила");
  EXPECT_EQ(Translate("resource not found", 1), "resource not found");
  EXPECT_EQ(Translate("Resource not found ", 1), "Resource not found ");
  EXPECT_EQ(Translate("Resource not found", 1), "Ресурс не знайдено");
  EXPECT_EQ(Translate("Resource not found", 0), "Resource not found");
  // A language number without a table falls back to the English key.
  EXPECT_EQ(Translate("Resource not found", 2), "Resource not found");
}

}  // namespace
}  // namespace vesmer::framework
