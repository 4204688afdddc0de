/*
 * Table tests of the flags package. Each Parse case builds a fresh Fields with its Set, parses an
 * argument list and compares every field and the returned arguments, or, for bad input, the exact
 * error message. ParseInt and ParseBool are checked directly, for the inputs they accept and those
 * they reject.
 */
#include "internal/base/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flags {
namespace {

// The fields and names of the program's own option table, with its defaults.
struct Fields {
  // The text fields default to empty; protocol, timeout and the booleans have defaults that the
  // cases compare against.
  std::string stunServer, turnServer, username, password;
  std::string protocol = "udp";
  int64_t timeout = 5;
  bool batch = false, showVersion = false;

  // The Set holds pointers into this Fields, so it may be used only while this object lives. The
  // cases call it on the very Fields they then inspect.
  Set set() {
    Set s;
    s.Text(&stunServer, {"stun-server", "s"});
    s.Text(&turnServer, {"turn-server", "t"});
    s.Text(&username, {"username", "u"});
    s.Text(&password, {"password", "p"});
    s.Text(&protocol, {"protocol", "P"});
    s.Int(&timeout, {"timeout", "T"});
    s.Bool(&batch, {"batch", "b"});
    s.Bool(&showVersion, {"version", "v"});
    return s;
  }
};

using Args = std::vector<std::string>;

TEST(Parse, AppliesOptionsAndReturnsTheRest) {
  struct Case {
    std::string name;
    Args args;
    Fields want;
    Args rest;
  };
  // Starts from the defaults and applies one change, so a case's expected fields differ from the
  // defaults only where it says.
  auto with = [](auto change) {
    Fields f;
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, Fields{}, {}},
      {"short name", {"-s", "a"}, with([](Fields& f) { f.stunServer = "a"; }), {}},
      {"short name, two dashes", {"--s", "a"}, with([](Fields& f) { f.stunServer = "a"; }), {}},
      {"long name, one dash", {"-stun-server", "a"}, with([](Fields& f) { f.stunServer = "a"; }), {}},
      {"long name with value", {"--stun-server=a"}, with([](Fields& f) { f.stunServer = "a"; }), {}},
      {"value split at the first =", {"-s=a=b"}, with([](Fields& f) { f.stunServer = "a=b"; }), {}},
      {"empty attached value", {"-P="}, with([](Fields& f) { f.protocol = ""; }), {}},
      {"last occurrence wins across names",
       {"-s", "a", "--stun-server", "b", "-P", "tcp", "-protocol=x"},
       with([](Fields& f) {
         // "-s" and "--stun-server" share one field, so the later "b" replaces "a"; "-protocol=x"
         // likewise replaces "tcp".
         f.stunServer = "b";
         f.protocol = "x";
       }),
       {}},
      {"text takes the next argument whatever it is",
       {"-u", "-p", "word"},
       with([](Fields& f) { f.username = "-p"; }),
       {"word"}},
      {"text takes an empty next argument", {"-u", "", "x"}, with([](Fields&) {}), {"x"}},
      {"integer takes a negative next argument", {"-T", "-3"}, with([](Fields& f) { f.timeout = -3; }), {}},
      {"integer with attached hex", {"-T=0x1E"}, with([](Fields& f) { f.timeout = 30; }), {}},
      {"integer with underscores", {"--timeout", "1_000"}, with([](Fields& f) { f.timeout = 1000; }), {}},
      {"integer leading zero is octal", {"-T", "010"}, with([](Fields& f) { f.timeout = 8; }), {}},
      {"boolean alone is true", {"-b", "-v"}, with([](Fields& f) { f.batch = f.showVersion = true; }), {}},
      {"boolean false word", {"-b", "-b=false"}, with([](Fields&) {}), {}},
      {"boolean true word", {"--batch=T"}, with([](Fields& f) { f.batch = true; }), {}},
      {"boolean never takes the next argument", {"-b", "false"}, with([](Fields& f) { f.batch = true; }), {"false"}},
      {"double dash stops and is dropped", {"--"}, with([](Fields&) {}), {}},
      {"options after double dash are left",
       {"-b", "--", "-s", "x"},
       with([](Fields& f) { f.batch = true; }),
       {"-s", "x"}},
      {"a word stops", {"a", "-s", "b"}, with([](Fields&) {}), {"a", "-s", "b"}},
      {"a lone dash stops", {"-b", "-", "-v"}, with([](Fields& f) { f.batch = true; }), {"-", "-v"}},
      {"an empty argument stops", {"", "-v"}, with([](Fields&) {}), {"", "-v"}},
      {"second double dash is left", {"--", "--"}, with([](Fields&) {}), {"--"}},
  };
  // Every case runs on fresh defaults, so no value set by one case carries over into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields got;
    // The Set is a temporary that lives until the end of this statement, which covers the whole
    // Parse.
    auto rest = got.set().Parse(c.args);
    // Each case here must parse; a failure prints the parser's message.
    ASSERT_TRUE(rest) << rest.Err().Message();
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(got.stunServer, c.want.stunServer);
    EXPECT_EQ(got.turnServer, c.want.turnServer);
    EXPECT_EQ(got.username, c.want.username);
    EXPECT_EQ(got.password, c.want.password);
    EXPECT_EQ(got.protocol, c.want.protocol);
    EXPECT_EQ(got.timeout, c.want.timeout);
    EXPECT_EQ(got.batch, c.want.batch);
    EXPECT_EQ(got.showVersion, c.want.showVersion);
  }
}

TEST(Parse, ReportsTheFirstMistake) {
  struct Case {
    Args args;
    std::string want;
  };
  // Among the cases: "-bv" is one unknown name and is not split into two booleans. "-S" is unknown
  // because names keep their case. "-help" gets no special treatment. The unknown-name message
  // always shows one dash, even when two were given. Values are shown quoted, with control and
  // non-ASCII bytes escaped.
  const std::vector<Case> cases = {
      {{"---s"}, "bad flag syntax: ---s"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-b", "---", "-x"}, "bad flag syntax: ---"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--foo=bar"}, "flag provided but not defined: -foo"},
      {{"-bv"}, "flag provided but not defined: -bv"},
      {{"-S", "a"}, "flag provided but not defined: -S"},
      {{"-help"}, "flag provided but not defined: -help"},
      {{"-x", "-y"}, "flag provided but not defined: -x"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"--batch="}, "invalid boolean value \"\" for -batch: parse error"},
      {{"-v=\t\xff"}, "invalid boolean value \"\\t\\xff\" for -v: parse error"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--timeout"}, "flag needs an argument: -timeout"},
      {{"-T", "5s"}, "invalid value \"5s\" for flag -T: parse error"},
      {{"--timeout=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -timeout: value out of range"},
      {{"-T", "\"1\""}, "invalid value \"\\\"1\\\"\" for flag -T: parse error"},
  };
  for (const auto& c : cases) {
    // The argument list is printed in the trace, because these cases have no names.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fields f;
    auto rest = f.set().Parse(c.args);
    // Parse must fail at the first mistake.
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.Err().Message(), c.want);
  }
}

TEST(ParseInt, ReadsSignsBasesAndUnderscores) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // "0_10" is the octal 010 with an underscore after the leading zero, and "-0b_1_0" combines a
  // sign, a prefix and underscores. The last three cases are the ends of the int64 range, and the
  // hex one reaches the top through a prefix.
  const std::vector<Case> cases = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"-3", -3},
      {"010", 8},
      {"-010", -8},
      {"00", 0},
      {"0x1E", 30},
      {"0X1e", 30},
      {"0b101", 5},
      {"0B1", 1},
      {"0o17", 15},
      {"0O17", 15},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_10", 8},
      {"-0b_1_0", -2},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt(c.in);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseInt, RejectsMalformedAndOutOfRangeValues) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  // " 1" and "1 " fail because spaces are never skipped. "08" fails because 8 is no octal digit,
  // and "0x" falls back to octal with 'x' as its digit. A non-ASCII character is rejected as well.
  // "0x1_0000_0000_0000_0000" is 2^64, one more than the largest uint64, so it fails in
  // parseMagnitude, before the sign check.
  const std::vector<Case> cases = {
      {"", ParseErrorText},
      {"+", ParseErrorText},
      {"-", ParseErrorText},
      {"--5", ParseErrorText},
      {"5s", ParseErrorText},
      {"1.5", ParseErrorText},
      {" 1", ParseErrorText},
      {"1 ", ParseErrorText},
      {"08", ParseErrorText},
      {"0x", ParseErrorText},
      {"0x_", ParseErrorText},
      {"0xg", ParseErrorText},
      {"0b2", ParseErrorText},
      {"_1", ParseErrorText},
      {"1_", ParseErrorText},
      {"1__0", ParseErrorText},
      {"0x__1", ParseErrorText},
      {"٣", ParseErrorText},
      {"9223372036854775808", RangeErrorText},
      {"-9223372036854775809", RangeErrorText},
      {"99999999999999999999", RangeErrorText},
      {"0x1_0000_0000_0000_0000", RangeErrorText},
      // The overflow is met before the character that would also be wrong.
      {"99999999999999999999x", RangeErrorText},
      {"99999999999999999999_", RangeErrorText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt(c.in);
    ASSERT_FALSE(got);
    // The cause text alone is compared, with no flag name around it.
    EXPECT_EQ(got.Err().Message(), c.want);
  }
}

// Matching is exact: mixed case, spaces and other common words are all rejected.
TEST(ParseBool, AcceptsExactlyTheTwelveWords) {
  for (std::string w : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(w), true) << w;
  for (std::string w : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseBool(w), false) << w;
  for (std::string w : {"", "yes", "tRUE", "true ", "2", "on"}) EXPECT_EQ(ParseBool(w), std::nullopt) << w;
}

}  // namespace
}  // namespace flags
