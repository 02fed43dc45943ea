#include <gtest/gtest.h>

#include "framework/jsonutil.h"

namespace vesmer::framework {
namespace {

using json = nlohmann::ordered_json;

TEST(JsonSpaced, WriterForm) {
  EXPECT_EQ(JsonSpaced(json{{"Command", "ServerState"}}), R"({ "Command" : "ServerState" })");
  json doc;
  doc["a"] = 1;
  doc["b"] = json::array({1, "x", true, nullptr});
  doc["c"] = json::object();
  doc["d"] = json::array();
  doc["e"] = {{"q\"uote", "line\nbreak/slash"}};
  doc["f"] = 2.5;
  EXPECT_EQ(JsonSpaced(doc),
            R"({ "a" : 1, "b" : [1, "x", true, null], "c" : {}, "d" : [], "e" : { "q\"uote" : "line\nbreak/slash" }, "f" : 2.5 })");
  EXPECT_EQ(json::parse(JsonSpaced(doc)), doc);
}

TEST(JsonEscape, AlwaysValidJson) {
  EXPECT_EQ(JsonEscape("a\"b\\c\x01"), "a\\\"b\\\\c\\u0001");
  EXPECT_EQ(JsonError("bad \xFF byte"), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
  EXPECT_NO_THROW(json::parse(JsonError("bad \xFF byte")));
  EXPECT_EQ(JsonEscape("Склад"), "Склад");
}

}  // namespace
}  // namespace vesmer::framework
