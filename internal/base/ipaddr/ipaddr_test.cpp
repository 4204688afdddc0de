/*
 * Table-driven tests for the ipaddr functions. Each test builds its inputs, either text fed to
 * Parse or byte arrays built by hand, and compares a printed form or a predicate with an expected
 * value. Parse and Format are checked together, so an accepted text is judged by how Format prints
 * it back rather than by its bytes. SplitHostPort is checked both on the split text and on the
 * exact message it leaves in a SplitError.
 */
#include "internal/base/ipaddr/ipaddr.h"

#include <gtest/gtest.h>

namespace ipaddr {
namespace {

TEST(Parse, AcceptsStrictForms) {
  struct Case {
    std::string in;
    std::string printed;  // Format of the result
  };
  // "1:2:3:4:5:6:7::" shows that "::" may stand for a single zero group on input, while Format
  // writes that group as "0" because it shortens only runs of two or more.
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"192.0.2.1", "192.0.2.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.100.200", "10.0.100.200"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::A", "2001:db8::a"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
  };
  // ASSERT rather than EXPECT, since dereferencing got for a rejected text would be undefined; the
  // failure ends the test at that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Parse(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Format(*got), c.printed);
  }
}

// The rejects cover the strict IPv4 rules (four fields, no leading zero, at most 255, no stray dot
// or space), IPv6 shape errors (a lone edge colon, two "::", too many or too few groups, a
// five-digit group, dotted IPv4 anywhere but the last 32 bits) and text with a zone, brackets or a
// port.
TEST(Parse, RejectsEverythingElse) {
  const char* cases[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.00",
      "256.1.1.1",
      "1.2.3.4.",
      ".1.2.3.4",
      "1.2..4",
      "1234.1.1.1",
      "1.2.3.-4",
      " 1.2.3.4",
      "1.2.3.4 ",
      "localhost",
      ":",
      ":::",
      ":1::2",
      "1::2:",
      "1::2::3",
      "12345::1",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:01.2.3.4",
      "::ffff:1.2.3",
      "1.2.3.4::",
      "::1.2.3.4:5",
      "g::1",
      "fe80::1%eth0",
      "[::1]",
      "[::1]:80",
      "1.2.3.4:80",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(Parse(c).has_value());
  }
}

TEST(Format, FollowsRFC5952) {
  // Packs each 16-bit group high byte first, so {0x2001, 0xdb8} gives bytes 20 01 0d b8; groups
  // not listed stay zero because bytes starts zeroed.
  auto v6 = [](std::initializer_list<uint16_t> groups) {
    Addr a;
    a.size = 16;
    size_t i = 0;
    for (uint16_t g : groups) {
      a.bytes[i++] = static_cast<uint8_t>(g >> 8);
      a.bytes[i++] = static_cast<uint8_t>(g);
    }
    return a;
  };
  struct Case {
    Addr in;
    std::string want;
  };
  // The "::" choice: with two-group zero runs at groups 2-3 and 5-6 the first wins, a three-group
  // run beats an earlier single zero, and a lone zero group is never shortened. Only the ::ffff:
  // prefix prints dotted, and an Addr with size 0 prints as the empty string.
  const Case cases[] = {
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},     // first of equal runs
      {v6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), "2001:db8:0:1::1"},       // longest run wins
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // single zero group
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {v6({0xabcd, 0x0a00, 0x00b0, 0, 0, 0, 0, 0x000c}), "abcd:a00:b0::c"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "1.2.3.4"},
      {v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304"},
      {v6({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), "::ffff:0:102:304"},
      {V4(192, 0, 2, 1), "192.0.2.1"},
      {Addr{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Format(c.in), c.want);
  }
}

// Only the ::ffff: form counts as mapped, not ::a.b.c.d. IsUnspecified holds for the all-zero
// address of either family and its mapped form, but not for a default Addr, whose size is 0.
TEST(Addr, MappedAndUnspecified) {
  auto mapped = *Parse("::ffff:192.0.2.1");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6OrIs4());
  EXPECT_EQ(mapped.Unmap4(), V4(192, 0, 2, 1));
  EXPECT_FALSE(Parse("::192.0.2.1")->Is4In6OrIs4());
  EXPECT_FALSE(Parse("2001:db8::1")->Unmap4().has_value());

  EXPECT_TRUE(Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(Parse("::")->IsUnspecified());
  EXPECT_TRUE(Parse("::ffff:0.0.0.0")->IsUnspecified());
  EXPECT_FALSE(Parse("::1")->IsUnspecified());
  EXPECT_FALSE(Addr{}.IsUnspecified());
}

TEST(Addr, IsGlobal) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},        {"11.0.0.1", true},      {"100.63.255.255", true}, {"172.32.0.1", true},
      {"10.1.2.3", false},      {"172.16.0.1", false},   {"172.31.255.255", false}, {"192.168.1.1", false},
      {"127.0.0.2", false},     {"100.64.0.1", false},   {"169.254.1.1", false},    {"0.0.0.0", false},
      {"192.0.2.1", false},     {"224.0.0.1", false},    {"255.255.255.255", false}, {"198.19.0.1", false},
      {"2a00:1450::1", true},   {"::ffff:8.8.8.8", true}, {"::ffff:10.0.0.1", false}, {"::1", false},
      {"::", false},            {"fd00::1", false},      {"fe80::1", false},        {"ff02::1", false},
      {"2001:db8::1", false},   {"2001:4860::1", true},
  };
  for (const auto& [text, want] : cases) {
    auto a = Parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->IsGlobal(), want) << text;
  }
  EXPECT_FALSE(Addr{}.IsGlobal());
}

// The mapped address is written without brackets because it prints in dotted form; ports 0 and
// 65535 check both ends of the range.
TEST(FormatEndpoint, BracketsIPv6Only) {
  EXPECT_EQ(FormatEndpoint({V4(127, 0, 0, 1), 3478}), "127.0.0.1:3478");
  EXPECT_EQ(FormatEndpoint({*Parse("::ffff:127.0.0.1"), 80}), "127.0.0.1:80");
  EXPECT_EQ(FormatEndpoint({*Parse("::1"), 0}), "[::1]:0");
  EXPECT_EQ(FormatEndpoint({*Parse("2001:db8::1"), 65535}), "[2001:db8::1]:65535");
}

// The port may be empty ("host:") and so may the host (":80", "[]:80"); text inside brackets, zone
// included, is kept as is. A bare IPv6 address has too many colons, and anything after "]" other
// than ":port" is a missing port.
TEST(SplitHostPort, SplitsLikeADialler) {
  struct Case {
    std::string in;
    std::string host, port, err;
  };
  const Case cases[] = {
      {"127.0.0.1:3478", "127.0.0.1", "3478", ""},
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"host:", "host", "", ""},
      {":80", "", "80", ""},
      {"[]:80", "", "80", ""},
      {"host", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"::1", "", "", "too many colons in address"},
      {"a:b:c", "", "", "too many colons in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b]:80", "", "", "unexpected '[' in address"},
      {"ab]:80", "", "", "unexpected ']' in address"},
      {"[a[b]:80", "", "", "unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    SplitError err;
    auto got = SplitHostPort(c.in, &err);
    // For a case with an expected message, only the absence of a result and the message are
    // checked; host and port are not read.
    if (!c.err.empty()) {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(err.message, c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << err.message;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace ipaddr
