/*
 * Runs CheckApiKey over a table of header and configured key pairs, then tests ConstantTimeEquals
 * directly. Each row becomes one run of the parameterised test, which builds a request with at
 * most one header and compares the result, the reason and the role. The row's name serves as the
 * test's name suffix.
 */
#include <gtest/gtest.h>

#include "framework/apikey.h"

namespace vesmer::framework {
namespace {

struct KeyCase {
  const char* Name;
  const char* Header;  // nullptr: no header
  const char* Configured;
  bool Ok;
  const char* Reason;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.Name; }

class ApiKey : public testing::TestWithParam<KeyCase> {};

TEST_P(ApiKey, Outcome) {
  const auto& c = GetParam();
  framework::THttpRequest req;
  if (c.Header != nullptr) req.Headers.emplace_back("x-api-key", c.Header);
  // Both outputs start with a junk value, so a call that left one of them untouched would fail
  // below; a refusal must empty the role, not merely skip it.
  std::string role = "stale", reason = "stale";
  EXPECT_EQ(CheckApiKey(req, c.Configured, role, reason), c.Ok);
  EXPECT_EQ(reason, c.Reason);
  EXPECT_EQ(role, c.Ok ? "administrator" : "");
}

// The first row has neither header nor configured key and expects the header's reason, which fixes
// the order of the two checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiKey,
    testing::Values(KeyCase{"missingHeaderFirst", nullptr, "", false, "API token required"},
                    KeyCase{"emptyHeader", "", "k", false, "API token required"},
                    KeyCase{"noKeyConfigured", "anything", "", false, "API key is not set"},
                    KeyCase{"letterCase", "Secret", "secret", false, "API key does not match"},
                    KeyCase{"prefix", "secre", "secret", false, "API key does not match"},
                    KeyCase{"longer", "secret2", "secret", false, "API key does not match"},
                    KeyCase{"blanksNotTrimmed", "secret ", "secret", false, "API key does not match"},
                    KeyCase{"match", "secret", "secret", true, ""}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.Name); });

TEST(ApiKeyCompare, EqualOnlyWhenSameBytes) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  // The explicit length 2 keeps the zero byte in the view. A comparison that stopped at the zero,
  // as strcmp does, would wrongly find the two equal.
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("a\0", 2), "a"));
}

}  // namespace
}  // namespace vesmer::framework
