/*
 * Checks the JSON helpers by comparing them with the nlohmann library itself: the spaced writer
 * against text put together from dump(), and the limited parser against json::parse for values,
 * member order and error messages. Small builders make texts of a chosen depth, member count or
 * item count, so the expected column or size follows by arithmetic. The parser's three bounds, on
 * nesting, on members in one object and on memory for values, are tested on both sides of the
 * limit, and the refusals are expected as library exceptions.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/jsonutil.h"

namespace vesmer::framework {
namespace {

using json = nlohmann::ordered_json;

TEST(JsonSpaced, WriterForm) {
  // The nested braces make an object, not an array, since the library reads a list of pairs that
  // start with a string as members.
  EXPECT_EQ(JsonSpaced(json{{"Command", "ServerState"}}), R"({ "Command" : "ServerState" })");
  json doc;
  doc["a"] = 1;
  doc["b"] = json::array({1, "x", true, nullptr});
  doc["c"] = json::object();
  doc["d"] = json::array();
  doc["e"] = {{"q\"uote", "line\nbreak/slash"}};
  doc["f"] = 2.5;
  // In the raw string \" and \n are two characters, a backslash and a letter or quote, which is
  // the escaped form the JSON text must hold. Empty containers take no inner blanks, and arrays
  // have none inside their brackets.
  EXPECT_EQ(JsonSpaced(doc),
            R"({ "a" : 1, "b" : [1, "x", true, null], "c" : {}, "d" : [], "e" : { "q\"uote" : "line\nbreak/slash" }, "f" : 2.5 })");
  // The added blanks must not change the value: reading the text back gives the same document.
  EXPECT_EQ(json::parse(JsonSpaced(doc)), doc);
}

// Every key and scalar stands exactly as dump() writes it on its own, for
// texts that need escaping or replacing and numbers of every kind.
TEST(JsonSpaced, KeysAndScalarsAsDumpWritesThem) {
  // The expected text is built in this order, which works because ordered_json keeps members as
  // they were inserted. The names must stay distinct, or an assignment would overwrite a member
  // instead of adding one.
  const std::vector<std::pair<std::string, json>> members = {
      {"ID", 15},
      {"NAME", "Товар тестовий №5"},
      {"Назва", "x"},
      {"bad \xFF key", "bad \xC3 value"},
      {"tab\tkey", "control \x01\x1f and \x7f"},
      {"back\\slash", "quote \" and / slash"},
      {"PRICE", 15.0},
      {"TINY", 0.1},
      {"HUGE", 1e300},
      {"NEG_ZERO", -0.0},
      {"BIG", std::numeric_limits<int64_t>::min()},
      {"UBIG", std::numeric_limits<uint64_t>::max()},
      {"FLAG", false},
      {"NOTHING", nullptr},
      {"", ""},
  };
  json doc = json::object();
  std::string expected = "{ ";
  for (const auto& [key, value] : members) {
    doc[key] = value;
    // The text starts as the two characters "{ ", so a longer one already holds a member and needs
    // a separator.
    if (expected.size() > 2) expected += ", ";
    // The key is wrapped in a json value so that it is quoted and escaped like a string. The
    // replace handler is needed for the rows with bad UTF-8: dump() throws on them by default.
    expected += json(key).dump(-1, ' ', false, json::error_handler_t::replace) + " : " +
                value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  expected += " }";
  EXPECT_EQ(JsonSpaced(doc), expected);
  // The same object must come out unchanged inside an array, so the form doesn't depend on the
  // level.
  EXPECT_EQ(JsonSpaced(json::array({doc, json::array({1.5, "Склад"})})), "[" + expected + ", [1.5, \"Склад\"]]");
}

TEST(JsonEscape, AlwaysValidJson) {
  EXPECT_EQ(JsonEscape("a\"b\\c\x01"), "a\\\"b\\\\c\\u0001");
  // The lone byte 0xFF can't occur in UTF-8; it becomes U+FFFD, written as EF BF BD. Left as it
  // was, it would make the parse in the next check throw.
  EXPECT_EQ(JsonError("bad \xFF byte"), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
  EXPECT_NO_THROW(json::parse(JsonError("bad \xFF byte")));
  EXPECT_EQ(JsonEscape("Склад"), "Склад");
}

// ---- ParseJsonLimited ----------------------------------------------------------------

// depth arrays, one inside the other, around inner.
std::string Arrays(int depth, const std::string& inner = "1") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}
// depth objects {"a": ...}, one inside the other, around inner.
std::string Objects(int depth, const std::string& inner = "1") {
  std::string out;
  // A level opens with five characters, so the bracket of level n stands at column 5 * (n - 1) +
  // 1: level 65 is at 321. The expected columns rely on this width.
  for (int i = 0; i < depth; ++i) out += R"({"a":)";
  return out + inner + std::string(static_cast<size_t>(depth), '}');
}
// depth levels alternating [ and {"k": ..., starting with an array.
std::string Mixed(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : R"({"k":)";
    close += i % 2 == 0 ? ']' : '}';
  }
  // The closers were collected outermost first and must be written innermost first, hence the
  // reversal. Mixed(3) gives [{"k":[null]}].
  return open + "null" + std::string(close.rbegin(), close.rend());
}

// Parses and drops the value: for the cases that must throw.
void Parse(std::string_view text, int maxDepth = kJsonMaxDepth, size_t memoryBudget = 0) {
  json ignored = ParseJsonLimited(text, maxDepth, memoryBudget);
}

// One text for the depth test. Column is read only when Accepted is false, so accepted rows carry
// 0.
struct DepthCase {
  const char* Name;
  std::string Text;
  bool Accepted;
  size_t Column;  // of the refused bracket (line 1)
};

TEST(ParseJsonLimited, SixtyFourLevelsAndNoMore) {
  // Columns count the characters before the refused bracket, plus one. In "65 mixed" the 64 levels
  // before it are 32 arrays of one character and 32 objects of five, so it stands at 193. In
  // "third sibling too deep" the outer bracket and two siblings of 127 characters with their
  // commas take 257, and the 64th bracket after them, level 65 with the outer array, is at 321.
  const DepthCase cases[] = {
      {"63 arrays", Arrays(63), true, 0},
      {"64 arrays", Arrays(64), true, 0},
      {"65 arrays", Arrays(65), false, 65},
      {"64 arrays, empty innermost", Arrays(64, ""), true, 0},
      {"65 arrays, empty innermost", Arrays(65, ""), false, 65},
      {"63 objects", Objects(63), true, 0},
      {"64 objects", Objects(64), true, 0},
      {"65 objects", Objects(65), false, 5 * 64 + 1},
      {"64 objects, empty innermost", Objects(63, "{}"), true, 0},
      {"65 objects, empty innermost", Objects(64, "{}"), false, 5 * 64 + 1},
      {"64 mixed", Mixed(64), true, 0},
      {"65 mixed", Mixed(65), false, 32 * 1 + 32 * 5 + 1},
      {"66 mixed", Mixed(66), false, 32 * 1 + 32 * 5 + 1},
      {"deep value after a member, 64 levels", R"({"B":1,"A":)" + Arrays(63) + "}", true, 0},
      {"deep value after a member, 65 levels", R"({"B":1,"A":)" + Arrays(64) + "}", false, 11 + 64},
      {"deep value before a member, 64 levels", R"({"A":)" + Arrays(63) + R"(,"B":1})", true, 0},
      {"deep value before a member, 65 levels", R"({"A":)" + Arrays(64) + R"(,"B":1})", false, 5 + 64},
      {"deep value before a member, 66 levels", R"({"A":)" + Arrays(65) + R"(,"B":1})", false, 5 + 64},
      {"object in 63 arrays", Arrays(63, R"({"x":1})"), true, 0},
      {"object in 64 arrays", Arrays(64, R"({"x":1})"), false, 65},
      // Depth falls again as containers close: siblings each 64 deep are fine.
      {"three 63-level siblings in an array", "[" + Arrays(63) + "," + Arrays(63) + "," + Arrays(63) + "]", true, 0},
      {"three 63-level members", R"({"a":)" + Arrays(63) + R"(,"b":)" + Objects(63) + R"(,"c":)" + Arrays(63) + "}",
       true, 0},
      {"third sibling too deep", "[" + Arrays(63) + "," + Arrays(63) + "," + Arrays(64) + "]", false,
       2 * (2 * 63 + 1) + 2 + 1 + 64},
      {"scalar", "42", true, 0},
      {"text", R"("[[[[")", true, 0},
      {"brackets inside texts do not count", Arrays(64, R"("[[[{{{")"), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Accepted) {
      json value;
      ASSERT_NO_THROW(value = ParseJsonLimited(c.Text));
      EXPECT_EQ(value, json::parse(c.Text)) << "the same value as the library's own parser";
      // Compared as text too, so that a difference in member order or number form shows.
      EXPECT_EQ(value.dump(), json::parse(c.Text).dump()) << "members in the same order";
      continue;
    }
    try {
      Parse(c.Text);
      // Adds a failure without leaving the test, so the remaining cases still run; FAIL() would
      // return here.
      ADD_FAILURE() << "accepted";
    } catch (const json::parse_error& e) {
      EXPECT_EQ(e.id, 101);
      // The byte position equals the column only because these texts have no line break.
      EXPECT_EQ(e.byte, c.Column);
      EXPECT_EQ(std::string(e.what()), "[json.exception.parse_error.101] parse error at line 1, column " +
                                           std::to_string(c.Column) + ": nesting deeper than 64 levels");
    }
  }
}

TEST(ParseJsonLimited, RefusalMessageNamesLineAndColumn) {
  const std::string text = "{\n  \"A\": " + Arrays(65) + ",\n  \"B\": 1\n}";
  try {
    Parse(text);
    FAIL() << "accepted";
  } catch (const json::exception& e) {  // the one catch a caller needs
    // The second line has seven characters before the first array bracket. The object is level 1,
    // so the 64th array is level 65, at column 7 + 64 = 71.
    EXPECT_STREQ(e.what(), "[json.exception.parse_error.101] parse error at line 2, column 71: nesting deeper than "
                           "64 levels");
  }
}

TEST(ParseJsonLimited, HugeDepthIsRefusedAtTheFirstLevelTooDeep) {
  const int depth = 100000;
  const struct {
    const char* Name;
    std::string Text;
    size_t Column;
  } cases[] = {
      {"arrays", Arrays(depth), 65},
      {"objects", Objects(depth), 5 * 64 + 1},
      {"mixed", Mixed(depth), 32 * 1 + 32 * 5 + 1},
      {"after a member", R"({"A":)" + Arrays(depth) + R"(,"B":1})", 5 + 64},
      {"unclosed", std::string(depth, '['), 65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The clock starts after the texts are built, so only the parse and its checks are timed.
    const auto start = std::chrono::steady_clock::now();
    try {
      Parse(c.Text);
      ADD_FAILURE() << "accepted";
    } catch (const json::parse_error& e) {
      // The columns are those of texts just one level too deep, so the remaining levels play no
      // part in the refusal. The unclosed text shows that a missing end isn't reported first.
      EXPECT_EQ(e.byte, c.Column) << "stops at the first container too deep";
      EXPECT_NE(std::string(e.what()).find("nesting deeper than 64 levels"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  // Reading stops at the refused bracket: what follows it is never looked at.
  try {
    Parse(std::string(65, '[') + "not json at all");
    FAIL() << "accepted";
  } catch (const json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("nesting deeper than 64 levels"), std::string::npos) << e.what();
  }
}

TEST(ParseJsonLimited, SameValuesAndErrorsAsTheLibraryParser) {
  const char* good[] = {
      R"({"b":1,"a":[1,2.5,-3,"x",true,false,null],"c":{}})",
      R"({"a":1,"b":2,"a":3})",  // a repeated name replaces the earlier value in place
      R"(  {"NAME" : "Склад", "N":18446744073709551615, "M":-9223372036854775808, "F":1e300}  )",
      "\xEF\xBB\xBF{\"bom\":1}",
      "[]",
      "{}",
      "null",
      R"("\u0041\ud83d\ude00")",
  };
  for (const char* text : good) {
    SCOPED_TRACE(text);
    json mine;
    ASSERT_NO_THROW(mine = ParseJsonLimited(text));
    // Comparing dumps covers member order and the way numbers are kept, including the largest
    // unsigned and smallest signed 64-bit values.
    EXPECT_EQ(mine.dump(), json::parse(text).dump());
  }
  const char* bad[] = {"", "   ", R"({"NAME":)", R"({"NAME":"x")", "{NAME: 1}", R"({"NAME":"x"} trailing)",
                       R"({"NAME":"x",})", "[1,]", "\"\xFF\"", R"({"MARKUP":1e400})", "[-1e999]"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // The library's own message is taken at run time, so the test holds no copy of its wording.
    std::string expected;
    try {
      json ignored = json::parse(text);
    } catch (const json::exception& e) {
      expected = e.what();
    }
    // An empty message would mean the library accepted the text, leaving nothing to compare with.
    ASSERT_FALSE(expected.empty());
    try {
      Parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const json::exception& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
  // The loop catches the common base class, so the exact types are checked here: a number too
  // large for a double is out_of_range, while a cut text is a parse_error.
  EXPECT_THROW(Parse("[1e400]"), json::out_of_range);
  EXPECT_THROW(Parse("[1,"), json::parse_error);
}

TEST(ParseJsonLimited, OtherLimits) {
  EXPECT_EQ(ParseJsonLimited("[[1]]", 2), json::parse("[[1]]"));
  try {
    Parse("[[[1]]]", 2);
    FAIL() << "accepted";
  } catch (const json::parse_error& e) {
    EXPECT_STREQ(e.what(), "[json.exception.parse_error.101] parse error at line 1, column 3: nesting deeper than 2 "
                           "levels");
  }
  // A scalar opens no container and passes even at depth 0, where an empty array is already one
  // level too many.
  EXPECT_EQ(ParseJsonLimited("7", 0), 7);
  EXPECT_THROW(Parse("[]", 0), json::parse_error);
}

TEST(ParseJsonLimited, ObjectMembersAreBounded) {
  // Builds {"k0":0,"k1":1,"k2":2} for three distinct members, or {"k0":0,"k0":1,"k0":2} when one
  // name is repeated.
  auto object = [](size_t members, bool repeatOneName) {
    std::string text = "{";
    for (size_t i = 0; i < members; ++i) {
      if (i > 0) text += ',';
      text += "\"k" + std::to_string(repeatOneName ? 0 : i) + "\":" + std::to_string(i);
    }
    return text + "}";
  };
  EXPECT_EQ(ParseJsonLimited(object(kJsonMaxMembers, false)).size(), kJsonMaxMembers);
  // Together the two objects hold twice the bound, so a count carried over from the first would
  // refuse the second.
  EXPECT_EQ(ParseJsonLimited("[" + object(kJsonMaxMembers, false) + "," + object(kJsonMaxMembers, false) + "]").size(), 2u)
      << "the bound is per object";
  try {
    Parse(object(kJsonMaxMembers + 1, false));
    FAIL() << "accepted";
  } catch (const json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("more than 10000 members in an object"), std::string::npos) << e.what();
  }
  // A repeated name counts every time: the walk over the members is what costs.
  EXPECT_THROW(Parse(object(kJsonMaxMembers + 1, true)), json::parse_error);
  // Two million members (the kind of body that kept a handler busy for hours)
  // are refused at the first one past the bound.
  EXPECT_THROW(Parse(object(2000000, false)), json::parse_error);
}

// ---- the memory budget -----------------------------------------------------------------

// count items, comma-separated, in one array.
std::string ArrayOf(const std::string& item, size_t count) {
  // A count of 0 gives the empty array.
  std::string text = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  return text + "]";
}

TEST(ParseJsonLimited, CountsTheMemoryOfItsValuesExactly) {
  // The texts vary what has to be allocated: containers, numbers held in their slot, and strings
  // on both sides of fifteen bytes, up to which libstdc++ stores the characters inside the string
  // object.
  const std::string texts[] = {
      ArrayOf("[]", 10000),
      ArrayOf("[[[]],{}]", 3000),
      ArrayOf("12345", 10000),
      ArrayOf(R"("ab")", 10000),
      ArrayOf(R"("a string longer than fifteen bytes")", 2000),
      ArrayOf(R"({"k":1,"v":"x","a long member name, past fifteen bytes":[1,2,3]})", 2000),
      R"({"a":1,"b":"x"})",
      R"("text")",
      "7",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    // Measured on the library's own result, so the parser's running count is held against an
    // independent value.
    const size_t use = JsonMemoryUse(json::parse(text));
    json value;
    ASSERT_NO_THROW(value = ParseJsonLimited(text, kJsonMaxDepth, use)) << "exactly the budget fits";
    EXPECT_EQ(JsonMemoryUse(value), use);
    // The lone number uses 0 bytes; subtracting one would wrap around to the largest size_t.
    if (use > 0) {
      try {
        Parse(text, kJsonMaxDepth, use - 1);
        ADD_FAILURE() << "a byte less is accepted";
      } catch (const json::parse_error& e) {
        // The message gives the budget in whole MiB, rounded down, and these budgets are all under
        // one MiB.
        EXPECT_NE(std::string(e.what()).find("values taking more than 0 MiB of memory for " +
                                             std::to_string(text.size()) + " bytes of text"),
                  std::string::npos)
            << e.what();
      }
    }
  }
  // What it counts is what the allocator gives: at least the 16 bytes of a
  // slot per array item, 32 per string or container.
  EXPECT_GE(JsonMemoryUse(json::parse(ArrayOf("[]", 1000))), 1000u * (16 + 32));
  EXPECT_GE(JsonMemoryUse(json::parse(ArrayOf("0", 1000))), 1000u * 16);
  // A number on its own sits inside the json value and allocates nothing.
  EXPECT_EQ(JsonMemoryUse(json::parse("7")), 0u);
}

TEST(ParseJsonLimited, TheDefaultBudgetFollowsTheTextSize) {
  EXPECT_EQ(JsonMemoryBudget(0), 64u * 1024 * 1024);
  EXPECT_EQ(JsonMemoryBudget(100000000), 64u * 1024 * 1024 + 200000000u);
  // Eight million bytes of empty arrays would take some 130 MiB as values:
  // past 64 MiB and two bytes a byte.
  const std::string dense = ArrayOf("[]", 2700000);
  // The text is 8,100,001 bytes, so the budget is 67,108,864 + 16,200,002 = 83,308,866 bytes,
  // shown as 79 MiB. At 48 bytes or more an item, the 2.7 million empty arrays need at least
  // 129,600,000.
  try {
    Parse(dense);
    FAIL() << "accepted";
  } catch (const json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("values taking more than 79 MiB of memory for " +
                                         std::to_string(dense.size()) + " bytes of text"),
              std::string::npos)
        << e.what();
  }
  // Long strings take about their own size: a large body of them passes.
  const std::string sparse = ArrayOf(std::string("\"") + std::string(200, 's') + "\"", 60000);
  // The text is 12,180,001 bytes, which allows about 91 million, while an item needs its slot, its
  // string object and some 200 characters.
  EXPECT_EQ(ParseJsonLimited(sparse).size(), 60000u);
  EXPECT_LE(JsonMemoryUse(ParseJsonLimited(sparse)), JsonMemoryBudget(sparse.size()));
}

}  // namespace
}  // namespace vesmer::framework
