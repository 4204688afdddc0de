#include "internal/check/targeturi/targeturi.h"

#include <gtest/gtest.h>

#include <string>

namespace targeturi {
namespace {

const std::string label63(63, 'a');
// 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters.
const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');

TEST(Parse, ReadsEveryField) {
  struct Case {
    std::string in;
    Scheme scheme;
    bool secure;
    std::string host;
    std::string zone;
    uint16_t port;
    Transport transport;
    std::string hostPort;
    std::string canonical;
  };
  const Case cases[] = {
      // Defaults of each scheme.
      {"stun:example.org", Scheme::STUN, false, "example.org", "", 3478, Transport::UDP, "example.org:3478",
       "stun:example.org:3478?transport=udp"},
      {"stuns:example.org", Scheme::STUNS, true, "example.org", "", 5349, Transport::TCP, "example.org:5349",
       "stuns:example.org:5349?transport=tcp"},
      {"turn:example.org", Scheme::TURN, false, "example.org", "", 3478, Transport::UDP, "example.org:3478",
       "turn:example.org:3478?transport=udp"},
      {"turns:example.org", Scheme::TURNS, true, "example.org", "", 5349, Transport::TCP, "example.org:5349",
       "turns:example.org:5349?transport=tcp"},
      // Case: scheme, parameter name and value fold; the name is lowered.
      {"STUN:Example.ORG:1234", Scheme::STUN, false, "example.org", "", 1234, Transport::UDP, "example.org:1234",
       "stun:example.org:1234?transport=udp"},
      {"TuRnS:example.org?TRANSPORT=UDP", Scheme::TURNS, true, "example.org", "", 5349, Transport::UDP,
       "example.org:5349", "turns:example.org:5349?transport=udp"},
      {"turn:example.org?transport=TCP", Scheme::TURN, false, "example.org", "", 3478, Transport::TCP,
       "example.org:3478", "turn:example.org:3478?transport=tcp"},
      {"turn:example.org:443?Transport=Tcp", Scheme::TURN, false, "example.org", "", 443, Transport::TCP,
       "example.org:443", "turn:example.org:443?transport=tcp"},
      {"stun:example.org?transport=tcp", Scheme::STUN, false, "example.org", "", 3478, Transport::TCP,
       "example.org:3478", "stun:example.org:3478?transport=tcp"},
      {"stuns:example.org:5350?transport=udp", Scheme::STUNS, true, "example.org", "", 5350, Transport::UDP,
       "example.org:5350", "stuns:example.org:5350?transport=udp"},
      {"turn:example.org:3478?transport=udp", Scheme::TURN, false, "example.org", "", 3478, Transport::UDP,
       "example.org:3478", "turn:example.org:3478?transport=udp"},
      // Ports: bounds, and leading zeros read as decimal.
      {"stun:example.org:1", Scheme::STUN, false, "example.org", "", 1, Transport::UDP, "example.org:1",
       "stun:example.org:1?transport=udp"},
      {"stun:example.org:65535", Scheme::STUN, false, "example.org", "", 65535, Transport::UDP, "example.org:65535",
       "stun:example.org:65535?transport=udp"},
      {"stun:example.org:03478", Scheme::STUN, false, "example.org", "", 3478, Transport::UDP, "example.org:3478",
       "stun:example.org:3478?transport=udp"},
      {"stun:example.org:0000000000000000080", Scheme::STUN, false, "example.org", "", 80, Transport::UDP,
       "example.org:80", "stun:example.org:80?transport=udp"},
      // Names.
      {"stun:localhost", Scheme::STUN, false, "localhost", "", 3478, Transport::UDP, "localhost:3478",
       "stun:localhost:3478?transport=udp"},
      {"stun:example.org.", Scheme::STUN, false, "example.org.", "", 3478, Transport::UDP, "example.org.:3478",
       "stun:example.org.:3478?transport=udp"},
      {"stun:stun_1.example-net.org", Scheme::STUN, false, "stun_1.example-net.org", "", 3478, Transport::UDP,
       "stun_1.example-net.org:3478", "stun:stun_1.example-net.org:3478?transport=udp"},
      {"stun:xn--bcher-kva.example", Scheme::STUN, false, "xn--bcher-kva.example", "", 3478, Transport::UDP,
       "xn--bcher-kva.example:3478", "stun:xn--bcher-kva.example:3478?transport=udp"},
      {"stun:1e100.net", Scheme::STUN, false, "1e100.net", "", 3478, Transport::UDP, "1e100.net:3478",
       "stun:1e100.net:3478?transport=udp"},
      {"stun:0x7f.example.org", Scheme::STUN, false, "0x7f.example.org", "", 3478, Transport::UDP,
       "0x7f.example.org:3478", "stun:0x7f.example.org:3478?transport=udp"},
      {"stun:" + label63, Scheme::STUN, false, label63, "", 3478, Transport::UDP, label63 + ":3478",
       "stun:" + label63 + ":3478?transport=udp"},
      {"stun:" + name253 + ".:7", Scheme::STUN, false, name253 + ".", "", 7, Transport::UDP, name253 + ".:7",
       "stun:" + name253 + ".:7?transport=udp"},
      // IPv4.
      {"stun:192.0.2.1", Scheme::STUN, false, "192.0.2.1", "", 3478, Transport::UDP, "192.0.2.1:3478",
       "stun:192.0.2.1:3478?transport=udp"},
      {"turn:192.0.2.1:19302?transport=tcp", Scheme::TURN, false, "192.0.2.1", "", 19302, Transport::TCP,
       "192.0.2.1:19302", "turn:192.0.2.1:19302?transport=tcp"},
      // IPv6: brackets dropped from the host, shortest form, mapped form kept as IPv6.
      {"stun:[2001:db8::1]", Scheme::STUN, false, "2001:db8::1", "", 3478, Transport::UDP, "[2001:db8::1]:3478",
       "stun:[2001:db8::1]:3478?transport=udp"},
      {"turn:[2001:DB8:0:0:0:0:0:1]:5000?transport=tcp", Scheme::TURN, false, "2001:db8::1", "", 5000, Transport::TCP,
       "[2001:db8::1]:5000", "turn:[2001:db8::1]:5000?transport=tcp"},
      {"stuns:[::1]:65535", Scheme::STUNS, true, "::1", "", 65535, Transport::TCP, "[::1]:65535",
       "stuns:[::1]:65535?transport=tcp"},
      {"stun:[::ffff:192.0.2.1]", Scheme::STUN, false, "::ffff:192.0.2.1", "", 3478, Transport::UDP,
       "[::ffff:192.0.2.1]:3478", "stun:[::ffff:192.0.2.1]:3478?transport=udp"},
      // Zones: kept as written, "%" when dialling, "%25" in the URI.
      {"stun:[fe80::1%25eth0]:3478", Scheme::STUN, false, "fe80::1", "eth0", 3478, Transport::UDP,
       "[fe80::1%eth0]:3478", "stun:[fe80::1%25eth0]:3478?transport=udp"},
      {"turn:[FE80::A%25Wlan-0.1_x~]?transport=tcp", Scheme::TURN, false, "fe80::a", "Wlan-0.1_x~", 3478,
       Transport::TCP, "[fe80::a%Wlan-0.1_x~]:3478", "turn:[fe80::a%25Wlan-0.1_x~]:3478?transport=tcp"},
      {"stun:[fe80::1%253]", Scheme::STUN, false, "fe80::1", "3", 3478, Transport::UDP, "[fe80::1%3]:3478",
       "stun:[fe80::1%253]:3478?transport=udp"},
      {"stun:[febf:ffff::1%25eth0]", Scheme::STUN, false, "febf:ffff::1", "eth0", 3478, Transport::UDP,
       "[febf:ffff::1%eth0]:3478", "stun:[febf:ffff::1%25eth0]:3478?transport=udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Parse(c.in);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->secure, c.secure);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->zone, c.zone);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->transport, c.transport);
    EXPECT_EQ(got->original, c.in);
    EXPECT_EQ(got->HostPort(), c.hostPort);
    EXPECT_EQ(got->Canonical(), c.canonical);

    // The canonical form reads back to the same target.
    auto again = Parse(c.canonical);
    ASSERT_TRUE(again) << again.Err().Message();
    Target want = *got;
    want.original = c.canonical;
    EXPECT_EQ(*again, want);
  }
}

constexpr const char* credentialsReason =
    "user part is not allowed: give credentials with --user, --password-file or --secret-file";

TEST(Parse, RejectsWithReason) {
  struct Case {
    std::string in;
    std::string wantError;
  };
  const Case cases[] = {
      // Scheme.
      {"", "invalid target \"\": missing scheme: write stun:, stuns:, turn: or turns: before the host"},
      {"example.org",
       "invalid target \"example.org\": missing scheme: write stun:, stuns:, turn: or turns: before the host"},
      {"example.org:3478",
       "invalid target \"example.org:3478\": missing scheme: write stun:, stuns:, turn: or turns: before the host"},
      {"192.0.2.1:3478",
       "invalid target \"192.0.2.1:3478\": missing scheme: write stun:, stuns:, turn: or turns: before the host"},
      {"[::1]:3478",
       "invalid target \"[::1]:3478\": missing scheme: write stun:, stuns:, turn: or turns: before the host"},
      {"::1", "invalid target \"::1\": missing scheme: write stun:, stuns:, turn: or turns: before the host"},
      {"http://example.org",
       "invalid target \"http://example.org\": unknown scheme \"http\": want stun, stuns, turn or turns"},
      {"http:", "invalid target \"http:\": unknown scheme \"http\": want stun, stuns, turn or turns"},
      {"stunx:example.org",
       "invalid target \"stunx:example.org\": unknown scheme \"stunx\": want stun, stuns, turn or turns"},
      {" stun:example.org",
       "invalid target \" stun:example.org\": unknown scheme \" stun\": want stun, stuns, turn or turns"},
      {"\u017ftun:example.org",  // long s, whose upper case is S: only ASCII folds
       "invalid target \"\u017ftun:example.org\": unknown scheme \"\u017ftun\": want stun, stuns, turn or turns"},
      // User part: the password never shows.
      {"turn:alice@example.org", std::string("invalid target \"turn:***@example.org\": ") + credentialsReason},
      {"turn:alice:s3cret@example.org:3478",
       std::string("invalid target \"turn:***@example.org:3478\": ") + credentialsReason},
      {"TURN://alice:s3cret@example.org", std::string("invalid target \"TURN:***@example.org\": ") + credentialsReason},
      {"turn:a@b@example.org?transport=udp",
       std::string("invalid target \"turn:***@example.org?transport=udp\": ") + credentialsReason},
      {"turn:@example.org", std::string("invalid target \"turn:***@example.org\": ") + credentialsReason},
      {"http://alice:s3cret@example.org",
       "invalid target \"http:***@example.org\": unknown scheme \"http\": want stun, stuns, turn or turns"},
      {"alice:s3cret@example.org",
       "invalid target \"alice:***@example.org\": unknown scheme \"alice\": want stun, stuns, turn or turns"},
      {"turn:example.org?transport=udp@x",
       "invalid target \"turn:example.org?transport=udp@x\": invalid transport \"udp@x\": want udp or tcp"},
      // "//", path, fragment.
      {"stun://example.org",
       "invalid target \"stun://example.org\": unexpected \"//\" after the scheme: write stun:host[:port]"},
      {"TURNS://example.org:5349",
       "invalid target \"TURNS://example.org:5349\": unexpected \"//\" after the scheme: write turns:host[:port]"},
      {"stun:example.org/", "invalid target \"stun:example.org/\": path \"/\" is not allowed"},
      {"stun:example.org:3478/x", "invalid target \"stun:example.org:3478/x\": path \"/x\" is not allowed"},
      {"stun:[::1]/x?transport=udp", "invalid target \"stun:[::1]/x?transport=udp\": path \"/x\" is not allowed"},
      {"stun:example.org#", "invalid target \"stun:example.org#\": fragment \"#\" is not allowed"},
      {"stun:example.org#x", "invalid target \"stun:example.org#x\": fragment \"#x\" is not allowed"},
      {"stun:example.org?transport=udp#x",
       "invalid target \"stun:example.org?transport=udp#x\": fragment \"#x\" is not allowed"},
      // Host: a name.
      {"stun:", "invalid target \"stun:\": missing host"},
      {"stun::3478", "invalid target \"stun::3478\": missing host"},
      {"stun:?transport=udp", "invalid target \"stun:?transport=udp\": missing host"},
      {"stun:/x", "invalid target \"stun:/x\": missing host"},
      {"stun:exa mple.org", "invalid target \"stun:exa mple.org\": invalid character \" \" in host \"exa mple.org\""},
      {"stun:example.org!", "invalid target \"stun:example.org!\": invalid character \"!\" in host \"example.org!\""},
      {"stun:example.org~", "invalid target \"stun:example.org~\": invalid character \"~\" in host \"example.org~\""},
      {"stun:example.org\n",
       "invalid target \"stun:example.org\\n\": invalid character \"\\n\" in host \"example.org\\n\""},
      {"stun:b\u00fccher.example",
       "invalid target \"stun:b\u00fccher.example\": invalid character \"\u00fc\" in host \"b\u00fccher.example\""},
      {"stun:\xff.example",
       "invalid target \"stun:\\xff.example\": invalid character \"\\xff\" in host \"\\xff.example\""},
      {"stun:ex%61mple.org",
       "invalid target \"stun:ex%61mple.org\": percent-encoding is not allowed in host \"ex%61mple.org\""},
      {"stun:a..b", "invalid target \"stun:a..b\": empty label in host \"a..b\""},
      {"stun:.example.org", "invalid target \"stun:.example.org\": empty label in host \".example.org\""},
      {"stun:example.org..", "invalid target \"stun:example.org..\": empty label in host \"example.org..\""},
      {"stun:.", "invalid target \"stun:.\": empty label in host \".\""},
      {"stun:" + label63 + "a.org", "invalid target \"stun:" + label63 +
                                        "a.org\": label longer than 63 characters in host \"" + label63 + "a.org\""},
      {"stun:a" + name253, "invalid target \"stun:a" + name253 + "\": host longer than 253 characters"},
      // Host: numeric names must be strict dotted IPv4.
      {"stun:1.2.3", "invalid target \"stun:1.2.3\": invalid IPv4 address \"1.2.3\""},
      {"stun:192.0.2.256", "invalid target \"stun:192.0.2.256\": invalid IPv4 address \"192.0.2.256\""},
      {"stun:192.0.2.01", "invalid target \"stun:192.0.2.01\": invalid IPv4 address \"192.0.2.01\""},
      {"stun:192.0.2.1.", "invalid target \"stun:192.0.2.1.\": invalid IPv4 address \"192.0.2.1.\""},
      {"stun:2130706433", "invalid target \"stun:2130706433\": invalid IPv4 address \"2130706433\""},
      {"stun:0x7f.1", "invalid target \"stun:0x7f.1\": invalid IPv4 address \"0x7f.1\""},
      {"stun:example.0X1f", "invalid target \"stun:example.0X1f\": invalid IPv4 address \"example.0X1f\""},
      // Host: IPv6.
      {"stun:::1", "invalid target \"stun:::1\": IPv6 address must be in brackets, as in [2001:db8::1]:3478"},
      {"stun:2001:db8::1:3478",
       "invalid target \"stun:2001:db8::1:3478\": IPv6 address must be in brackets, as in [2001:db8::1]:3478"},
      {"stun:fe80::1%25eth0",
       "invalid target \"stun:fe80::1%25eth0\": IPv6 address must be in brackets, as in [2001:db8::1]:3478"},
      {"stun:[2001:db8::1", "invalid target \"stun:[2001:db8::1\": missing \"]\" after IPv6 address"},
      {"stun:[2001:db8::1?transport=udp]",
       "invalid target \"stun:[2001:db8::1?transport=udp]\": missing \"]\" after IPv6 address"},
      {"stun:[]", "invalid target \"stun:[]\": invalid IPv6 address \"\""},
      {"stun:[192.0.2.1]", "invalid target \"stun:[192.0.2.1]\": invalid IPv6 address \"192.0.2.1\""},
      {"stun:[2001:db8::g]", "invalid target \"stun:[2001:db8::g]\": invalid IPv6 address \"2001:db8::g\""},
      {"stun:[v1.fe80::a+en1]", "invalid target \"stun:[v1.fe80::a+en1]\": invalid IPv6 address \"v1.fe80::a+en1\""},
      {"stun:[example.org]", "invalid target \"stun:[example.org]\": invalid IPv6 address \"example.org\""},
      {"stun:[::1]x", "invalid target \"stun:[::1]x\": unexpected text after IPv6 address: \"x\""},
      {"stun:[::1]]:3478", "invalid target \"stun:[::1]]:3478\": unexpected text after IPv6 address: \"]:3478\""},
      // Zones.
      {"stun:[fe80::1%eth0]",
       "invalid target \"stun:[fe80::1%eth0]\": zone must follow \"%25\", as in [fe80::1%25eth0]"},
      {"stun:[fe80::1%2]", "invalid target \"stun:[fe80::1%2]\": zone must follow \"%25\", as in [fe80::1%25eth0]"},
      {"stun:[fe80::1%25]", "invalid target \"stun:[fe80::1%25]\": empty zone after \"%25\""},
      {"stun:[fe80::1%25eth%2F0]",
       "invalid target \"stun:[fe80::1%25eth%2F0]\": invalid zone \"eth%2F0\": want letters, digits, \"-\", \".\", "
       "\"_\" or \"~\""},
      {"stun:[fe80::1%25eth 0]",
       "invalid target \"stun:[fe80::1%25eth 0]\": invalid zone \"eth 0\": want letters, digits, \"-\", \".\", \"_\" "
       "or \"~\""},
      {"stun:[2001:db8::1%25eth0]",
       "invalid target \"stun:[2001:db8::1%25eth0]\": zone \"eth0\" given for \"2001:db8::1\", which is not "
       "link-local (fe80::/10)"},
      {"stun:[fec0::1%25eth0]",
       "invalid target \"stun:[fec0::1%25eth0]\": zone \"eth0\" given for \"fec0::1\", which is not link-local "
       "(fe80::/10)"},
      {"stun:[ff02::1%25eth0]",
       "invalid target \"stun:[ff02::1%25eth0]\": zone \"eth0\" given for \"ff02::1\", which is not link-local "
       "(fe80::/10)"},
      // Port.
      {"stun:example.org:", "invalid target \"stun:example.org:\": missing port after \":\""},
      {"stun:[::1]:", "invalid target \"stun:[::1]:\": missing port after \":\""},
      {"stun:example.org:?transport=udp",
       "invalid target \"stun:example.org:?transport=udp\": missing port after \":\""},
      {"stun:example.org:x", "invalid target \"stun:example.org:x\": invalid port \"x\": want 1-65535"},
      {"stun:example.org:-1", "invalid target \"stun:example.org:-1\": invalid port \"-1\": want 1-65535"},
      {"stun:example.org:+3478", "invalid target \"stun:example.org:+3478\": invalid port \"+3478\": want 1-65535"},
      {"stun:example.org: 3478", "invalid target \"stun:example.org: 3478\": invalid port \" 3478\": want 1-65535"},
      {"stun:example.org:0x10", "invalid target \"stun:example.org:0x10\": invalid port \"0x10\": want 1-65535"},
      {"stun:example.org:3478:1", "invalid target \"stun:example.org:3478:1\": invalid port \"3478:1\": want 1-65535"},
      {"stun:example.org:%33478", "invalid target \"stun:example.org:%33478\": invalid port \"%33478\": want 1-65535"},
      {"stun:example.org:65536", "invalid target \"stun:example.org:65536\": port \"65536\" out of range 1-65535"},
      {"stun:example.org:99999999999999999999",
       "invalid target \"stun:example.org:99999999999999999999\": port \"99999999999999999999\" out of range 1-65535"},
      {"stun:example.org:0", "invalid target \"stun:example.org:0\": port 0 is not allowed: want 1-65535"},
      {"stun:[::1]:000", "invalid target \"stun:[::1]:000\": port 0 is not allowed: want 1-65535"},
      // Query.
      {"stun:example.org?", "invalid target \"stun:example.org?\": empty query after \"?\""},
      {"stun:example.org?transport=udp&",
       "invalid target \"stun:example.org?transport=udp&\": empty parameter in query"},
      {"stun:example.org?&transport=udp",
       "invalid target \"stun:example.org?&transport=udp\": empty parameter in query"},
      {"stun:example.org?transport",
       "invalid target \"stun:example.org?transport\": parameter \"transport\" has no value"},
      {"stun:example.org?transport=",
       "invalid target \"stun:example.org?transport=\": invalid transport \"\": want udp or tcp"},
      {"stun:example.org?transport=sctp",
       "invalid target \"stun:example.org?transport=sctp\": invalid transport \"sctp\": want udp or tcp"},
      {"stun:example.org?transport=%75dp",
       "invalid target \"stun:example.org?transport=%75dp\": invalid transport \"%75dp\": want udp or tcp"},
      {"stun:example.org?transport=udp?x",
       "invalid target \"stun:example.org?transport=udp?x\": invalid transport \"udp?x\": want udp or tcp"},
      {"stun:example.org?transport=udp ",
       "invalid target \"stun:example.org?transport=udp \": invalid transport \"udp \": want udp or tcp"},
      {"stun:example.org?foo=bar",
       "invalid target \"stun:example.org?foo=bar\": unknown parameter \"foo\": want transport"},
      {"stun:example.org?=udp", "invalid target \"stun:example.org?=udp\": unknown parameter \"\": want transport"},
      {"stun:example.org?%74ransport=udp",
       "invalid target \"stun:example.org?%74ransport=udp\": unknown parameter \"%74ransport\": want transport"},
      {"stun:example.org?transport=udp&foo",
       "invalid target \"stun:example.org?transport=udp&foo\": unknown parameter \"foo\": want transport"},
      {"stun:example.org?transport=udp&transport=udp",
       "invalid target \"stun:example.org?transport=udp&transport=udp\": parameter \"transport\" given twice"},
      {"turn:example.org?transport=udp&TRANSPORT=tcp",
       "invalid target \"turn:example.org?transport=udp&TRANSPORT=tcp\": parameter \"TRANSPORT\" given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Parse(c.in);
    ASSERT_FALSE(got) << got->Canonical();
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
}

TEST(Parse, KeepsTheReasonAsTheCause) {
  auto got = Parse("turn:example.org:0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.Err().Message(), "invalid target \"turn:example.org:0\": port 0 is not allowed: want 1-65535");
  ASSERT_NE(got.Err().Cause(), nullptr);
  EXPECT_EQ(got.Err().Cause()->Message(), "port 0 is not allowed: want 1-65535");
}

TEST(Names, AreTheLowerCaseURIWords) {
  EXPECT_EQ(SchemeName(Scheme::STUN), "stun");
  EXPECT_EQ(SchemeName(Scheme::STUNS), "stuns");
  EXPECT_EQ(SchemeName(Scheme::TURN), "turn");
  EXPECT_EQ(SchemeName(Scheme::TURNS), "turns");
  EXPECT_EQ(TransportName(Transport::UDP), "udp");
  EXPECT_EQ(TransportName(Transport::TCP), "tcp");
}

}  // namespace
}  // namespace targeturi
