// Base64 both ways, and what the decoder passes over.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/base64.h"

namespace vesmer::framework {
namespace {

TEST(Base64, KnownValuesBothWays) {
  // The first seven rows have lengths 0 to 6, so each remainder by 3 and its padding occurs. The
  // last row needs its explicit length to keep the leading zero byte, and its bits reach both +
  // and / in the output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain);
  }
}

TEST(Base64, DecoderSkipsWhatIsNotInTheAlphabetAndStopsAtPadding) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(Base64Decode(" Z m 9 v * "), "foo");
  // The first = ends decoding, so the complete group after it is ignored.
  EXPECT_EQ(Base64Decode("Zm8=Zm9v"), "fo");
  EXPECT_EQ(Base64Decode("Zm9vY"), "foo");  // a lone sixth of a byte is dropped
  EXPECT_EQ(Base64Decode("!!!"), "");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

// The size must follow the decoder's own rules, not the text length: "Zm9vYg" has 6 characters or
// 36 bits, which give 4 whole bytes, and "Zm8=Zm9v" gives 2.
TEST(Base64, DecodedSizeIsWhatTheDecoderGives) {
  for (const char* text : {"", "Zg==", "Zm8=", "Zm9v", "Zm9vY", "Zm9vYg", "Zm9vYmE", "Zm9v\r\nYmFy", " Z m 9 v * ",
                           "Zm8=Zm9v", "!!!", "AP/+AP/+A"}) {
    EXPECT_EQ(Base64DecodedSize(text), Base64Decode(text).size()) << text;
  }
}

}  // namespace
}  // namespace vesmer::framework
