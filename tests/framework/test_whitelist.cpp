/*
 * Checks how a semicolon-separated list of IPv4 addresses, ranges and subnets is parsed and how a
 * client address is matched against it. The case table sends each list through both steps, while
 * the WhitelistParse tests look at the parsed entries and the number helpers directly. An item
 * that cannot be read stays in the result as an invalid entry that matches nobody, so a typing
 * error never widens access and the items beside it still work.
 */
#include <gtest/gtest.h>

#include "framework/whitelist.h"

namespace vesmer::framework {
namespace {

struct WhitelistCase {
  const char* List;
  const char* Client;
  bool Allowed;
};

void PrintTo(const WhitelistCase& c, std::ostream* os) { *os << '"' << c.List << "\" ? " << c.Client; }

class Whitelist : public testing::TestWithParam<WhitelistCase> {};

TEST_P(Whitelist, Admits) {
  const auto& c = GetParam();
  EXPECT_EQ(IsIPAllowed(ParseWhitelist(c.List), c.Client), c.Allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Whitelist,
    testing::Values(
        // single addresses
        WhitelistCase{"127.0.0.1", "127.0.0.1", true}, WhitelistCase{"127.0.0.1", "127.0.0.2", false},
        WhitelistCase{"127.0.0.1", "192.168.0.10", false},
        // ranges: the text after the hyphen replaces the last number
        WhitelistCase{"192.168.1.1-10", "192.168.1.1", true}, WhitelistCase{"192.168.1.1-10", "192.168.1.5", true},
        WhitelistCase{"192.168.1.1-10", "192.168.1.10", true}, WhitelistCase{"192.168.1.1-10", "192.168.1.11", false},
        WhitelistCase{"192.168.1.1-10", "192.168.0.200", false},
        // subnets, the network masked
        WhitelistCase{"192.168.0.0/24", "192.168.0.0", true}, WhitelistCase{"192.168.0.0/24", "192.168.0.255", true},
        WhitelistCase{"192.168.0.0/24", "192.168.1.0", false}, WhitelistCase{"10.1.2.3/16", "10.1.0.0", true},
        WhitelistCase{"10.1.2.3/16", "10.1.255.255", true}, WhitelistCase{"10.1.2.3/16", "10.2.0.0", false},
        WhitelistCase{"0.0.0.0/0", "203.0.113.9", true}, WhitelistCase{"10.0.0.7/32", "10.0.0.7", true},
        WhitelistCase{"10.0.0.7/32", "10.0.0.8", false},
        // several items, blanks and empty items
        WhitelistCase{"127.0.0.1; 192.168.0.0/16", "192.168.5.5", true},
        WhitelistCase{" 127.0.0.1 ;\t10.0.0.1-3 ;", "10.0.0.3", true},
        WhitelistCase{"10.0.0.1;10.0.0.2", "10.0.0.2", true},
        WhitelistCase{"", "127.0.0.1", false}, WhitelistCase{" ; ;; ", "127.0.0.1", false},
        // items that do not parse admit nobody, never everybody
        WhitelistCase{"192.168.0.0/abc", "192.168.0.7", false}, WhitelistCase{"192.168.0.0/33", "192.168.0.7", false},
        WhitelistCase{"192.168.0.0/-1", "192.168.0.7", false}, WhitelistCase{"300.1.1.1", "44.1.1.1", false},
        WhitelistCase{"1.2.3", "0.1.2.3", false}, WhitelistCase{"hostname", "0.0.0.0", false},
        WhitelistCase{"::1", "0.0.0.0", false}, WhitelistCase{"10.0.0.5-10.0.0.20", "10.0.0.7", false},
        WhitelistCase{"10.0.0.9-3", "10.0.0.5", false}, WhitelistCase{"10.0.0.1-256", "10.0.0.5", false},
        WhitelistCase{"bad;127.0.0.1", "127.0.0.1", true},
        // client addresses that are not dotted quads
        WhitelistCase{"0.0.0.0", "::1", false}, WhitelistCase{"127.0.0.1", "", false}));

TEST(WhitelistParse, EntriesInOrderWithKindsAndValues) {
  auto e = ParseWhitelist("127.0.0.1;192.168.1.1-10;10.1.2.3/16;x");
  // The unreadable "x" counts as an entry too. ASSERT stops the test here, since the lines below
  // index all four.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].Kind, ekSingle);
  EXPECT_EQ(e[0].IP, 0x7F000001u);
  EXPECT_EQ(e[1].Kind, ekRange);
  EXPECT_EQ(e[1].RangeStart, 0xC0A80101u);
  // The 10 after the hyphen replaces the last byte: C0A80101 becomes C0A8010A.
  EXPECT_EQ(e[1].RangeEnd, 0xC0A8010Au);
  EXPECT_EQ(e[2].Kind, ekSubnet);
  EXPECT_EQ(e[2].Network, 0x0A010000u);
  EXPECT_EQ(e[2].Mask, 0xFFFF0000u);
  EXPECT_FALSE(e[3].Valid);
  EXPECT_TRUE(e[0].Valid && e[1].Valid && e[2].Valid);
}

TEST(WhitelistParse, MasksAndAddresses) {
  // Zero is an edge case of its own, as shifting a 32-bit value by 32 is undefined in C++.
  EXPECT_EQ(PrefixToMask(0), 0u);
  EXPECT_EQ(PrefixToMask(24), 0xFFFFFF00u);
  EXPECT_EQ(PrefixToMask(32), 0xFFFFFFFFu);
  // A prefix outside 0 to 32 gives the full mask, the narrowest one, which covers a single
  // address.
  EXPECT_EQ(PrefixToMask(33), 0xFFFFFFFFu);
  EXPECT_EQ(PrefixToMask(-1), 0xFFFFFFFFu);
  bool ok = true;
  EXPECT_EQ(ParseIPv4("1.2.3.4", &ok), 0x01020304u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ParseIPv4("1.2.3.4.5", &ok), 0u);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ParseIPv4("1..3.4", &ok), 0u);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace vesmer::framework
