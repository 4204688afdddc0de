/*
 * Tests for jsonxml: table-driven checks of both escapers, each appending after a fixed prefix to
 * show that the functions append rather than replace, and whole-document comparisons of rendered
 * JSON values and XML element trees, including number forms, non-finite numbers and empty
 * containers.
 */
#include "internal/base/jsonxml/jsonxml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace jsonxml {
namespace {

// name only labels the trace; cases whose input holds a NUL byte build in with an explicit length
// so the string is not cut at it.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(AppendJSONString, EscapesByTheTable) {
  // The bad-input cases expect one U+FFFD per bad byte: a cut three-byte sequence gives two, an
  // overlong pair gives two, a lone byte gives one, while a real U+FFFD is copied unchanged.
  const EscapeCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other control bytes", std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"slash, apostrophe and delete unchanged", "/'\x7f", "\"/'\x7f\""},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"micro sign unchanged", "512.3\xC2\xB5s", "\"512.3\xC2\xB5s\""},
      {"replacement character unchanged", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"four-byte character unchanged", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"stray continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"sequence cut after two bytes", "\xE2\x82z", "\"\xEF\xBF\xBD\xEF\xBF\xBDz\""},
      {"cut sequence at the end", "x\xE2\x82", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"lone byte FF", "\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from "prefix:" shows that out is appended to and that earlier text is kept.
    std::string out = "prefix:";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

TEST(AppendXMLText, EscapesByTheTable) {
  // Unlike JSON, control bytes become U+FFFD rather than escapes, and the line separator passes
  // unchanged.
  const EscapeCase cases[] = {
      {"plain", "abc", "abc"},
      {"markup characters", "&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
      {"allowed whitespace", "\t\n\r", "&#x9;&#xA;&#xD;"},
      {"other control bytes", std::string("\x00\x01\x1b\x1f", 4), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"delete and slash unchanged", "/\x7f", "/\x7f"},
      {"noncharacters FFFE and FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"micro sign unchanged", "1.5\xC2\xB5s", "1.5\xC2\xB5s"},
      {"line separator unchanged", "\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"replacement character unchanged", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"sequence cut after two bytes", "\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"stray continuation byte", "a\x80", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix:";
    AppendXMLText(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

TEST(RenderJSON, IndentsNestedObjectsAndArrays) {
  // Chained Set and Append work because each returns the container by reference; INT64_MAX checks
  // that integers print all 19 digits exactly.
  auto inner = Value::Object();
  inner.Set("n", Value::Integer(-7)).Set("ok", Value::Bool(false));
  auto list = Value::Array();
  list.Append(std::move(inner)).Append(Value::String("x"));
  auto doc = Value::Object();
  doc.Set("a\"key", Value::String("v")).Set("list", std::move(list)).Set("big", Value::Integer(INT64_MAX));
  EXPECT_EQ(Render(doc),
            "{\n"
            "  \"a\\\"key\": \"v\",\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"n\": -7,\n"
            "      \"ok\": false\n"
            "    },\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"big\": 9223372036854775807\n"
            "}");
}

TEST(RenderJSON, WritesNumbersShortestAndNonFiniteAsNull) {
  // Numbers are written in fixed notation: 1e-7 as 0.0000001 and 3 without a decimal point; NaN
  // and infinity come out as null, the same as Value::Null.
  auto arr = Value::Array();
  arr.Append(Value::Number(0.00125))
      .Append(Value::Number(1e-7))
      .Append(Value::Number(3))
      .Append(Value::Number(-0.5))
      .Append(Value::Number(std::nan("")))
      .Append(Value::Number(HUGE_VAL))
      .Append(Value::Null());
  EXPECT_EQ(Render(arr), "[\n  0.00125,\n  0.0000001,\n  3,\n  -0.5,\n  null,\n  null,\n  null\n]");
}

TEST(RenderJSON, WritesEmptyContainersOnOneLine) {
  // Empty containers print as {} and [] both inside an object and as the whole document.
  auto doc = Value::Object();
  doc.Set("o", Value::Object()).Set("a", Value::Array());
  EXPECT_EQ(Render(doc), "{\n  \"o\": {},\n  \"a\": []\n}");
  EXPECT_EQ(Render(Value::Object()), "{}");
}

TEST(RenderXML, IndentsChildrenAndKeepsLeavesOnOneLine) {
  // Elements with neither text nor children, such as Empty and List, print their start tag
  // directly followed by the end tag.
  Element child("Item");
  child.Add(Element("Name", "a<b")).Add(Element("Empty"));
  Element root("Root");
  root.Add(std::move(child)).Add(Element("List")).Add(Element("Count", "0"));
  EXPECT_EQ(Render(root),
            "<Root>\n"
            "  <Item>\n"
            "    <Name>a&lt;b</Name>\n"
            "    <Empty></Empty>\n"
            "  </Item>\n"
            "  <List></List>\n"
            "  <Count>0</Count>\n"
            "</Root>");
  EXPECT_EQ(Render(Element("Leaf", "x")), "<Leaf>x</Leaf>");
}

}  // namespace
}  // namespace jsonxml
