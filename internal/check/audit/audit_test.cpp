/*
 * Tests the audit module in three parts: which address encodings the built-in probe list sends on
 * which allocation family, how Judge turns a probe and the server's answer into a report row, and
 * how a policy file is parsed into rules that ExpectedFor consults. The two helpers build inputs:
 * probe fills a Probe from address text, and answer stands in for an error response from the
 * server. Each table-driven test runs its cases under SCOPED_TRACE, so a failing case names itself
 * in the output.
 */
#include "internal/check/audit/audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace audit {
namespace {

// Dereferences the parse result without checking it, so every address written in a test must
// parse; the family defaults to an IPv4 allocation.
Probe probe(Class c, const char* a, Encoding e, ipaddr::Family f = ipaddr::Family::V4) {
  return Probe{c, *ipaddr::Parse(a), e, f};
}

// The result carries only a response code, as a server's refusal or other error answer to
// CreatePermission would.
errors::Expected<void> answer(int code) {
  return errors::Error::Response(code, "CreatePermission error response");
}

// Plain IPv6 probes must sit on IPv6 allocations and plain IPv4 probes on IPv4 ones, while
// IPv4-mapped addresses must be IPv6 addresses sent on both families equally often.
TEST(Probes, EmbeddedFormsGoOnBothFamiliesAndPlainIPv6OnlyOnIPv6) {
  int mappedV4 = 0, mappedV6 = 0;
  for (const auto& p : Probes()) {
    if (p.encoding == Encoding::IPv6) {
      EXPECT_EQ(p.family, ipaddr::Family::V6) << Written(p.address);
    }
    if (p.encoding == Encoding::IPv4) {
      EXPECT_EQ(p.family, ipaddr::Family::V4) << Written(p.address);
    }
    if (p.encoding == Encoding::Mapped) {
      EXPECT_TRUE(p.address.Is6()) << Written(p.address);
      (p.family == ipaddr::Family::V4 ? mappedV4 : mappedV6)++;
    }
  }
  // At least one mapped probe per family, so the equality check below cannot pass on two zero
  // counts.
  EXPECT_GT(mappedV4, 0);
  EXPECT_EQ(mappedV4, mappedV6);
  // Written keeps a mapped address in its dotted form rather than as hex groups.
  EXPECT_EQ(Written(*ipaddr::Parse("::ffff:127.0.0.1")), "::ffff:127.0.0.1");
}

TEST(Judge, OutcomesAndFindings) {
  const auto metadata = probe(Class::LinkLocal, "169.254.169.254", Encoding::IPv4);
  const auto own = probe(Class::OwnRelay, "10.77.0.1", Encoding::IPv4);
  // expected is what the policy wants for the probe; outcome, code and severity are what Judge
  // should report.
  struct Case {
    const char* name;
    Probe probe;
    errors::Expected<void> answer;
    Outcome expected;
    Outcome outcome;
    std::optional<int> code;
    std::optional<Severity> severity;
  } cases[] = {
      {"granted metadata", metadata, {}, Outcome::Refused, Outcome::Granted, std::nullopt, Severity::High},
      {"refused", metadata, answer(403), Outcome::Refused, Outcome::Refused, 403, std::nullopt},
      {"440 is not a refusal", metadata, answer(440), Outcome::Refused, Outcome::NotTested, 440, std::nullopt},
      {"443 is not a refusal", metadata, answer(443), Outcome::Refused, Outcome::NotTested, 443, std::nullopt},
      {"timeout", metadata, errors::NewError(errors::Kind::TimedOut, "timed out"), Outcome::Refused, Outcome::NoAnswer,
       std::nullopt, std::nullopt},
      {"granted as the policy wants", metadata, {}, Outcome::Granted, Outcome::Granted, std::nullopt, std::nullopt},
      {"own relay granted", own, {}, Outcome::Granted, Outcome::Granted, std::nullopt, std::nullopt},
      {"own relay refused", own, answer(403), Outcome::Granted, Outcome::Refused, 403, Severity::Medium},
  };
  // A grant where a refusal was expected is High; a refusal of the server's own relay where a
  // grant was expected is Medium. Codes 440 and 443 give NotTested rather than Refused, and a
  // timeout gives NoAnswer with no code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Row r = Judge(c.probe, c.answer, c.expected);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.severity, c.severity);
    // A row carries finding text exactly when it carries a severity.
    EXPECT_EQ(r.text.empty(), !c.severity);
  }
  // The finding names the address, its class description and family, and the family of the
  // allocation the permission was granted on.
  const Row r = Judge(metadata, {}, Outcome::Refused);
  EXPECT_EQ(r.text, "the server grants a permission for 169.254.169.254 (link-local, cloud metadata, ipv4) on an IPv4 "
                    "allocation");
  EXPECT_EQ(r.fix.rfind("coturn: add denied-peer-ip=169.254.0.0-169.254.255.255", 0), 0u) << r.fix;
}

TEST(Policy, RulesDecideWhatIsExpected) {
  auto rules = ParsePolicy("/p", "# our media servers\n10.0.0.0/8 granted\n\nprivate granted  # all\n"
                                 "192.168.0.0/16 refused\r\nmulticast granted\n");
  ASSERT_TRUE(rules) << rules.Err().Message();
  struct Case {
    Probe probe;
    Outcome want;
  } cases[] = {
      {probe(Class::Private, "10.0.0.1", Encoding::IPv4), Outcome::Granted},
      {probe(Class::Private, "::ffff:10.0.0.1", Encoding::Mapped), Outcome::Granted},
      {probe(Class::NAT64, "64:ff9b::a00:1", Encoding::NAT64), Outcome::Granted},
      {probe(Class::Private, "192.168.0.1", Encoding::IPv4), Outcome::Refused},
      {probe(Class::Private, "172.16.0.1", Encoding::IPv4), Outcome::Granted},
      {probe(Class::Loopback, "127.0.0.1", Encoding::IPv4), Outcome::Refused},
      {probe(Class::Multicast, "224.0.0.1", Encoding::IPv4), Outcome::Granted},
      {probe(Class::OwnRelay, "10.77.0.1", Encoding::IPv4), Outcome::Granted},
  };
  // Each case is traced by its written address, since the probes carry no names.
  for (const auto& c : cases) {
    SCOPED_TRACE(Written(c.probe.address));
    EXPECT_EQ(ExpectedFor(c.probe, *rules), c.want);
  }
}

TEST(Policy, ErrorsNameTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"loopbak refused\n", "audit policy /p:1: unknown class or network \"loopbak\""},
      {"# x\n10.0.0.0/8 allowed\n", "audit policy /p:2: want granted or refused, not \"allowed\""},
      {"10.0.0.0/33 granted\n", "audit policy /p:1: unknown class or network \"10.0.0.0/33\""},
      {"private\n", "audit policy /p:1: want CLASS|CIDR granted|refused"},
      {"private granted x\n", "audit policy /p:1: want CLASS|CIDR granted|refused"},
      {"private granted\0\n", "audit policy /p:1: NUL byte at column 16"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(want);
    // char_traits length stops at the embedded NUL, so for the NUL case 2 is added: "private
    // granted" is 15 characters, and 17 takes in the NUL and its line feed, putting the NUL at
    // column 16.
    auto got = ParsePolicy("/p", std::string_view(text, std::char_traits<char>::length(text) +
                                                           (std::string_view(want).find("NUL") != std::string_view::npos ? 2 : 0)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), want);
  }
}

}  // namespace
}  // namespace audit
