/*
 * Checks Parse on one document that holds every kind of value and a repeated key, and on a table
 * of malformed inputs. For each of those the exact error text, with its line and column, is
 * compared.
 */
#include "internal/check/jsonread/jsonread.h"

#include <gtest/gtest.h>

#include <string>

namespace jsonread {
namespace {

TEST(Parse, ReadsEveryKindOfValue) {
  auto got = Parse(" {\"a\": [1, -2.5e1, \"x\\u00e9\\ud83d\\ude00\\n\", true, false, null], \"b\": {}, \"a\": []}\r\n");
  ASSERT_TRUE(got) << got.Err().Message();
  ASSERT_EQ(got->kind, Value::Kind::Object);
  ASSERT_EQ(got->members.size(), 3u);
  // Find returns the first "a", the six-element array, not the later empty one.
  const Value* a = got->Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 6u);
  EXPECT_EQ(a->items[0].number, 1);
  EXPECT_EQ(a->items[0].text, "1");
  // strtod reads -2.5e1 as -25.
  EXPECT_EQ(a->items[1].number, -25);
  // e9 becomes two UTF-8 bytes and the surrogate pair four, exactly as written here.
  EXPECT_EQ(a->items[2].text, "x\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_TRUE(a->items[3].boolean);
  EXPECT_EQ(a->items[4].kind, Value::Kind::Bool);
  EXPECT_EQ(a->items[5].kind, Value::Kind::Null);
  // members[2] is the second "a"; an empty array proves it was kept rather than overwritten.
  EXPECT_EQ(got->members[2].second.kind, Value::Kind::Array);  // a repeated key is kept
  EXPECT_EQ(got->Find("c"), nullptr);
}

TEST(Parse, RejectsWhatIsNotStrictJSON) {
  // deep opens one array more than MaxDepth; deepEnough nests exactly MaxDepth arrays and must
  // parse.
  const std::string deep(MaxDepth + 1, '[');
  const std::string deepEnough = std::string(MaxDepth, '[') + std::string(MaxDepth, ']');
  ASSERT_TRUE(Parse(deepEnough));
  struct {
    std::string name, in, wantError;
  } cases[] = {
      {"empty", "", "line 1, column 1: unexpected end of input"},
      {"trailing comma", "[1,]", "line 1, column 4: unexpected character ']'"},
      {"missing comma", "{\"a\":1\n \"b\":2}", "line 2, column 2: expected ',' or '}' after a member"},
      {"unquoted key", "{a:1}", "line 1, column 2: expected a string as a member's key"},
      {"missing colon", "{\"a\" 1}", "line 1, column 6: expected ':' after a member's key"},
      {"comment", "[1] // x", "line 1, column 5: text after the value"},
      {"two values", "1 2", "line 1, column 3: text after the value"},
      {"leading zero", "[01]", "line 1, column 3: leading zero in a number"},
      {"bare point", "[1.]", "line 1, column 4: expected a digit"},
      {"plus sign", "[+1]", "line 1, column 2: unexpected character '+'"},
      {"NaN", "NaN", "line 1, column 1: unexpected character 'N'"},
      {"single quotes", "['a']", "line 1, column 2: unexpected character '''"},
      {"raw line feed", "[\"a\nb\"]", "line 1, column 4: control character 0x0a in a string"},
      {"bad escape", "[\"\\x\"]", "line 1, column 4: invalid escape 'x'"},
      {"short unicode escape", "[\"\\u12\"]", "line 1, column 7: expected 4 hex digits after \\u"},
      {"lone high surrogate", "[\"\\ud800x\"]", "line 1, column 3: unpaired surrogate \\ud800"},
      {"lone low surrogate", "[\"\\udc00\"]", "line 1, column 3: unpaired surrogate \\udc00"},
      {"invalid UTF-8", "[\"\xc3\x28\"]", "line 1, column 3: invalid UTF-8 in a string"},
      {"overlong UTF-8", "[\"\xc0\xaf\"]", "line 1, column 3: invalid UTF-8 in a string"},
      {"unterminated string", "[\"abc", "line 1, column 6: unexpected end of input in a string"},
      {"unclosed array", "[1", "line 1, column 3: unexpected end of input"},
      {"misspelt literal", "[tru]", "line 1, column 2: unexpected character 't'"},
      {"too deep", deep, "line 1, column 33: nesting deeper than 32"},
      {"too large", std::string(MaxSize + 1, ' '), "document larger than 1048576 bytes"},
  };
  // Every case must fail with exactly the expected message. SCOPED_TRACE names the case in any
  // failure report.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
}

}  // namespace
}  // namespace jsonread
