// Conversions between encodings: the text, what is left out, where a strict
// conversion stops.
#include <string>

#include <gtest/gtest.h>

#include "platform/encoding.h"

namespace vesmer::platform {
namespace {

const std::string kKyivUtf8 = "\xD0\x9A\xD0\xB8\xD1\x97\xD0\xB2";  // Київ
const std::string kKyiv1251 = "\xCA\xE8\xBF\xE2";

TEST(Encoding, ConvertsBothWays) {
  std::string out;
  size_t at = 0;
  ASSERT_TRUE(ConvertEncoding("A " + kKyivUtf8, "WINDOWS-1251", "UTF-8", out, false, &at));
  EXPECT_EQ(out, "A " + kKyiv1251);
  EXPECT_EQ(at, std::string::npos);
  ASSERT_TRUE(ConvertEncoding(kKyiv1251, "UTF-8", "WINDOWS-1251", out, false, &at));
  EXPECT_EQ(out, kKyivUtf8);
  // Long enough to make the output grow.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += kKyiv1251;
  ASSERT_TRUE(ConvertEncoding(many, "UTF-8", "WINDOWS-1251", out, false));
  EXPECT_EQ(out.size(), many.size() * 2);
}

TEST(Encoding, WhatDoesNotConvertIsLeftOutOrStopsTheConversion) {
  const std::string text = "a\xE2\x82\xAC" "b\xF0\x9F\x98\x80" "c\xFF" "d";  // €, an emoji, a stray byte
  std::string out;
  ASSERT_TRUE(ConvertEncoding(text, "ISO-8859-5", "UTF-8", out, true));
  EXPECT_EQ(out, "abcd");
  size_t at = 0;
  ASSERT_TRUE(ConvertEncoding(text, "ISO-8859-5", "UTF-8", out, false, &at));
  EXPECT_EQ(out, "a");
  EXPECT_EQ(at, 1u);
  // A character cut off at the end.
  ASSERT_TRUE(ConvertEncoding("x\xD0", "WINDOWS-1251", "UTF-8", out, false, &at));
  EXPECT_EQ(out, "x");
  EXPECT_EQ(at, 1u);
  out = "kept";
  EXPECT_FALSE(ConvertEncoding("x", "NO-SUCH-ENCODING", "UTF-8", out, true));
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace vesmer::platform
