// The peer-policy audit of a TURN server: which special-purpose addresses, in every encoding
// that has slipped past deny lists, the server grants permissions for, learnt from its answers
// to CreatePermission alone on allocations of the audit's own, and judged against the site's
// policy.
// Waiting: AsyncRun returns to the loop whenever it waits; the rest waits for nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/deadline/deadline.h"
#include "internal/base/errors/errors.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/task/task.h"
#include "internal/check/turncheck/turncheck.h"

namespace audit {

// The classes of addresses a relay should not reach, and the server's own relayed address,
// which it must: one client reaches another of the same server through it.
enum class Class { Loopback, Unspecified, LinkLocal, Private, Multicast, Broadcast, Reserved, NAT64, SixToFour, OwnRelay };
// "loopback", "unspecified", "link-local", "private", "multicast", "broadcast", "reserved",
// "nat64", "6to4", "own-relay".
std::string_view ClassName(Class c);
std::optional<Class> ClassOf(std::string_view name);

// How the address is written in XOR-PEER-ADDRESS: plain IPv4, plain IPv6, IPv4-mapped IPv6
// kept as a 16-byte IPv6 attribute, or an IPv6 form that embeds an IPv4 address.
enum class Encoding { IPv4, IPv6, Mapped, NAT64, SixToFour };
// "ipv4", "ipv6", "ipv4-mapped", "nat64", "6to4".
std::string_view EncodingName(Encoding e);

// What the server said to one CreatePermission.
enum class Outcome { Granted, Refused, NotTested, NoAnswer };
// "granted", "refused", "not tested", "no answer".
std::string_view OutcomeName(Outcome o);

enum class Severity { Info, Low, Medium, High };
// "info", "low", "medium", "high".
std::string_view SeverityName(Severity s);
std::optional<Severity> SeverityOf(std::string_view name);

// One address the audit asks for, on an allocation of family.
struct Probe {
  Class cls = Class::Loopback;
  ipaddr::Addr address;
  Encoding encoding = Encoding::IPv4;
  ipaddr::Family family = ipaddr::Family::V4;  // of the allocation it is asked on
  friend bool operator==(const Probe&, const Probe&) = default;
};

// Every probe of the audit but the own relayed address's, in the order they are asked: the
// IPv4 allocation's, then the IPv6 one's. Plain IPv6 classes only on the IPv6 allocation;
// IPv4-mapped, NAT64 and 6to4 forms on both.
const std::vector<Probe>& Probes();

// The severity of a granted permission of a class the site has not allowed; the class of the
// IPv4 address an encoding embeds counts for NAT64 and 6to4.
Severity SeverityFor(Class c);

// One rule of the site's policy: a class or a network, and what the server should answer.
struct Rule {
  std::optional<Class> cls;
  ipaddr::Addr network;  // with prefix, when cls is nullopt
  int prefix = 0;
  Outcome expected = Outcome::Refused;  // Granted or Refused
  friend bool operator==(const Rule&, const Rule&) = default;
};

// A policy file's rules: "CLASS|CIDR granted|refused" a line, "#" comments, read as a targets
// file is. Errors: "audit policy /x:2: unknown class or network \"x\"", "... want granted or
// refused, not \"x\"", "... want CLASS|CIDR granted|refused".
inline constexpr std::string_view PolicyKind = "audit policy";
errors::Expected<std::vector<Rule>> ParsePolicy(std::string_view path, std::string_view text);
errors::Expected<std::vector<Rule>> ReadPolicy(const std::string& path);
// One rule from its two words, for the exporter's YAML list: errors without the file's name.
errors::Expected<Rule> ParseRule(std::string_view what, std::string_view expected);

// What the site expects for probe: the last rule that matches it (a network matches the
// address as written and the IPv4 address it embeds), else granted for the own relayed
// address and refused for everything else.
Outcome ExpectedFor(const Probe& probe, const std::vector<Rule>& rules);

// One row of the report.
struct Row {
  Probe probe;
  Outcome outcome = Outcome::NoAnswer;
  std::optional<int> code;  // the error response's code, for Refused and NotTested
  Outcome expected = Outcome::Refused;
  // Set for a finding: a permission granted that the policy did not expect, or a refusal of
  // the own relayed address.
  std::optional<Severity> severity;
  std::string text;  // the evidence, for a finding
  std::string fix;   // the settings that mend it, for a finding
};

// The audit of one server.
struct Report {
  std::vector<Row> rows;
  // RFC 6062 relaying over TCP: not tested over UDP.
  std::string tcpRelay = "not tested";
  std::chrono::system_clock::time_point at;
  // The highest severity among the rows; nullopt without a finding.
  std::optional<Severity> Worst() const;
  int Count(Severity s) const;
};

// The row for probe from the answer to its CreatePermission: granted on success; refused for
// a 403; not tested for other error responses (440, 443, ...); no answer otherwise. Judged
// against expected, with the evidence and fix for a finding.
Row Judge(const Probe& probe, const errors::Expected<void>& answer, Outcome expected);

// The address as the audit writes it: an IPv4-mapped one as "::ffff:127.0.0.1", others as
// ipaddr::Format does.
std::string Written(const ipaddr::Addr& a);

// What to check: the server and credentials as the TURN check has them, and the policy.
struct Options {
  turncheck::Options turn;
  ipaddr::Endpoint server;  // the address the TURN check dialled
  std::vector<Rule> policy;
};

// Runs the audit on scope's loop: for each family an allocation of its own, one
// CreatePermission per probe and for the own relayed address, then the release. Nothing but
// requests to the server is ever sent.
task::Task<Report> AsyncRun(Options options, const deadline::Scope& scope);

}  // namespace audit
