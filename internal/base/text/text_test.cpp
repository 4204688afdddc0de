/*
 * Table-driven tests of the text helpers. Each case passes one input to Quote, EscapeControls,
 * ToLower, Decimal, Hex or FoldRepeats and compares the result with the exact string expected, so
 * any change to an escape form or to the folding order shows up here.
 */
#include "internal/base/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace text {
namespace {

TEST(Quote, EscapesLikeTheCommandLineMessagesShowIt) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"\tx", R"("\tx")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // a three-byte sequence cut after two
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // an overlong form neither
      {"grüße µ €", "\"grüße µ €\""},
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space is not the plain space
      {"\xe2\x80\x8b", R"("\u200b")"},       // zero-width space, a format character
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is a symbol
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    // Traces the wanted text, so a failing check names its case.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(EscapeControls, EscapesOnlyControlsAndInvalidBytes) {
  EXPECT_EQ(EscapeControls("plain \"text\" µ\\"), "plain \"text\" µ\\");
  EXPECT_EQ(EscapeControls("a\x1b[2Jb\r\n\t\x7f"), "a\\x1b[2Jb\\r\\n\\t\\x7f");
  EXPECT_EQ(EscapeControls("\xc2\x9b\xff\xe2\x82"), "\\u009b\\xff\\xe2\\x82");
}

TEST(ToLower, MapsEveryCharacterAndKeepsInvalidBytes) {
  EXPECT_EQ(ToLower("JSON"), "json");
  EXPECT_EQ(ToLower("XmL"), "xml");
  EXPECT_EQ(ToLower("ÄÖÜ"), "äöü");
  EXPECT_EQ(ToLower("T\xffP"), "t\xffp");
}

TEST(Numbers, PrintInDecimalAndLowerCaseHex) {
  EXPECT_EQ(Decimal(-3), "-3");
  // INT64_MIN is the one value whose magnitude does not fit in int64_t.
  EXPECT_EQ(Decimal(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Hex(0x2112A442), "2112a442");
  EXPECT_EQ(Hex(0), "0");
}

TEST(FoldRepeats, KeepsTheFirstPlaceAndCounts) {
  struct Case {
    std::string name;
    std::vector<std::string> lines, want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"all different", {"a", "b"}, {"a", "b"}},
      {"repeats apart", {"a", "b", "a", "a"}, {"a (3 times)", "b"}},
      {"repeats together", {"b", "b", "a"}, {"b (2 times)", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FoldRepeats(c.lines), c.want);
  }
}

}  // namespace
}  // namespace text
