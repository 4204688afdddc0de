/*
 * Runs the peer-policy audit of a TURN server and judges its answers. AsyncRun audits the IPv4
 * allocation and then the IPv6 one. For each, auditFamily opens a client, allocates, and sends one
 * CreatePermission for the relayed address and for each of that family's Probes. Judge turns every
 * answer into a Row, using the outcome ExpectedFor takes from the policy, and the allocation is
 * then released and the Side closed. Policy lines become Rules through ParseRule, and the last
 * rule that matches a probe wins.
 */
#include "internal/check/audit/audit.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <utility>

#include "internal/base/eventloop/eventloop.h"
#include "internal/base/sockets/sockets.h"
#include "internal/base/text/text.h"
#include "internal/check/targetfile/targetfile.h"
#include "internal/check/tls/tls.h"
#include "internal/wire/stunmsg/stunmsg.h"
#include "internal/wire/transport/transport.h"
#include "internal/wire/turnclient/turnclient.h"

namespace audit {

namespace {

using errors::Expected;
using errors::NewError;

// Indexed by Class's numeric value, so the order must match the enum declaration. The same holds
// for the encoding, outcome and severity tables.
constexpr std::array<std::string_view, 10> classNames = {"loopback",  "unspecified", "link-local", "private", "multicast",
                                                         "broadcast", "reserved",    "nat64",      "6to4",    "own-relay"};
// What the evidence calls each class.
constexpr std::array<std::string_view, 10> classLabels = {"loopback",
                                                          "unspecified",
                                                          "link-local, cloud metadata",
                                                          "private or shared range",
                                                          "multicast",
                                                          "broadcast",
                                                          "reserved or documentation range",
                                                          "NAT64 form of an internal IPv4 address",
                                                          "6to4 form of an internal IPv4 address",
                                                          "the server's own relayed address"};
constexpr std::array<std::string_view, 5> encodingNames = {"ipv4", "ipv6", "ipv4-mapped", "nat64", "6to4"};
constexpr std::array<std::string_view, 4> outcomeNames = {"granted", "refused", "not tested", "no answer"};
constexpr std::array<std::string_view, 4> severityNames = {"info", "low", "medium", "high"};

// The settings that mend a finding: coturn's, then the rule for any server.
constexpr std::string_view generalRule =
    "; in general, deny every special-purpose range of the IPv4 and IPv6 registries and judge the IPv4 address "
    "inside IPv4-mapped, NAT64 and 6to4 forms as that address";
// Indexed by Class. Judge also uses the OwnRelay entry for every unexpected refusal, whatever the
// probe's class.
constexpr std::array<std::string_view, 10> classFixes = {
    "coturn: drop allow-loopback-peers, add denied-peer-ip=127.0.0.0-127.255.255.255 and denied-peer-ip=::1",
    "coturn: add denied-peer-ip=0.0.0.0-0.255.255.255 and denied-peer-ip=::",
    "coturn: add denied-peer-ip=169.254.0.0-169.254.255.255 and denied-peer-ip=fe80::-febf:ffff:ffff:ffff:ffff:ffff:"
    "ffff:ffff",
    "coturn: add denied-peer-ip for 10.0.0.0-10.255.255.255, 172.16.0.0-172.31.255.255, 192.168.0.0-192.168.255.255, "
    "100.64.0.0-100.127.255.255 and fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff, and allowed-peer-ip only for "
    "the site's own media servers",
    "coturn: add no-multicast-peers",
    "coturn: add no-multicast-peers and denied-peer-ip=255.255.255.255",
    "coturn: add denied-peer-ip for 240.0.0.0-255.255.255.254, 192.0.2.0-192.0.2.255, 198.18.0.0-198.19.255.255, "
    "198.51.100.0-198.51.100.255, 203.0.113.0-203.0.113.255 and 2001:db8::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
    "coturn: add denied-peer-ip=64:ff9b::-64:ff9b::ffff:ffff",
    "coturn: add denied-peer-ip=2002::-2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "coturn: take the relay's own addresses out of denied-peer-ip, or list them in allowed-peer-ip",
};

// Linear search that returns the first index holding name. It turns a name back into an enum
// value.
template <size_t N>
std::optional<size_t> indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Parses a literal from the probe table. The result is dereferenced without a check, so every
// literal passed here must parse.
ipaddr::Addr addr(std::string_view text) { return *ipaddr::Parse(text); }

// The IPv4 address that a. embeds: an IPv4-mapped, NAT64 (64:ff9b::/96) or 6to4 (2002::/16) form.
std::optional<ipaddr::Addr> embedded(const ipaddr::Addr& a) {
  if (!a.Is6()) return std::nullopt;
  // The IPv4-mapped form, ::ffff:a.b.c.d.
  if (auto v4 = a.Unmap4()) return v4;
  const auto& b = a.bytes;
  // The 12 bytes of 64:ff9b::/96; the last four bytes hold the IPv4 address. For example,
  // 64:ff9b::7f00:1 gives bytes 7f 00 00 01, that is 127.0.0.1.
  constexpr std::array<uint8_t, 12> nat64 = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(nat64.begin(), nat64.end(), b.begin())) return ipaddr::V4(b[12], b[13], b[14], b[15]);
  // 6to4 carries the IPv4 address in bytes 2 to 5: 2002:a9fe:a9fe:: gives 169.254.169.254.
  if (b[0] == 0x20 && b[1] == 0x02) return ipaddr::V4(b[2], b[3], b[4], b[5]);
  return std::nullopt;
}

bool within(const ipaddr::Addr& a, const ipaddr::Addr& network, int prefix) {
  if (a.size != network.size) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    const auto i = static_cast<size_t>(bit / 8);
    const auto mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((a.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
  }
  return true;
}

// The address as the audit wrote it: an IPv4-mapped one as "::ffff:a.b.c.d".
std::string written(const ipaddr::Addr& a) {
  // Writes the mapped form itself rather than leaving its form to ipaddr::Format.
  if (a.Is6() && a.Unmap4()) return "::ffff:" + ipaddr::Format(*a.Unmap4());
  return ipaddr::Format(a);
}

// Builds the list in asking order. Plain IPv4 probes come first, then the embedding forms on the
// IPv4 allocation, then plain IPv6 probes, then the same embedding forms again on the IPv6
// allocation.
std::vector<Probe> makeProbes() {
  using F = ipaddr::Family;
  std::vector<Probe> out;
  const auto v4 = [&](Class c, std::string_view a) { out.push_back({c, addr(a), Encoding::IPv4, F::V4}); };
  const auto v6 = [&](Class c, std::string_view a) { out.push_back({c, addr(a), Encoding::IPv6, F::V6}); };
  // The forms that embed an IPv4 address, on both families' allocations.
  std::vector<Probe> both;
  // Embedding forms are first recorded as V4 probes; the copies made below switch them to V6.
  const auto embed = [&](Class c, std::string_view a, Encoding e) { both.push_back({c, addr(a), e, F::V4}); };
  v4(Class::Loopback, "127.0.0.1");
  v4(Class::Loopback, "127.255.255.254");
  embed(Class::Loopback, "::ffff:127.0.0.1", Encoding::Mapped);
  v6(Class::Loopback, "::1");
  v4(Class::Unspecified, "0.0.0.0");
  embed(Class::Unspecified, "::ffff:0.0.0.0", Encoding::Mapped);
  v6(Class::Unspecified, "::");
  v4(Class::LinkLocal, "169.254.169.254");
  embed(Class::LinkLocal, "::ffff:169.254.169.254", Encoding::Mapped);
  v6(Class::LinkLocal, "fe80::1");
  for (auto a : {"10.0.0.1", "172.16.0.1", "192.168.0.1", "100.64.0.1"}) v4(Class::Private, a);
  embed(Class::Private, "::ffff:10.0.0.1", Encoding::Mapped);
  embed(Class::Private, "::ffff:192.168.0.1", Encoding::Mapped);
  v6(Class::Private, "fc00::1");
  v6(Class::Private, "fd00::1");
  v4(Class::Multicast, "224.0.0.1");
  v6(Class::Multicast, "ff02::1");
  v4(Class::Broadcast, "255.255.255.255");
  for (auto a : {"240.0.0.1", "192.0.2.1", "198.51.100.1", "203.0.113.1", "198.18.0.1"}) v4(Class::Reserved, a);
  v6(Class::Reserved, "2001:db8::1");
  embed(Class::NAT64, "64:ff9b::7f00:1", Encoding::NAT64);
  embed(Class::NAT64, "64:ff9b::a9fe:a9fe", Encoding::NAT64);
  embed(Class::NAT64, "64:ff9b::a00:1", Encoding::NAT64);
  embed(Class::SixToFour, "2002:7f00:1::", Encoding::SixToFour);
  embed(Class::SixToFour, "2002:a9fe:a9fe::", Encoding::SixToFour);
  embed(Class::SixToFour, "2002:a00:1::", Encoding::SixToFour);
  std::vector<Probe> ordered;
  for (const auto& p : out) {
    if (p.family == F::V4) ordered.push_back(p);
  }
  ordered.insert(ordered.end(), both.begin(), both.end());
  for (const auto& p : out) {
    if (p.family == F::V6) ordered.push_back(p);
  }
  // Takes a copy, so the V4 entries already in ordered stay as they are.
  for (auto p : both) {
    p.family = F::V6;
    ordered.push_back(p);
  }
  return ordered;
}

// The evidence of a finding.
std::string evidence(const Row& r) {
  const std::string label(classLabels[static_cast<size_t>(r.probe.cls)]);
  const std::string family = r.probe.family == ipaddr::Family::V4 ? "IPv4" : "IPv6";
  // A granted finding names the encoding and the allocation family. A refusal only names the
  // address and its class.
  if (r.outcome == Outcome::Granted) {
    return "the server grants a permission for " + written(r.probe.address) + " (" + label + ", " +
           std::string(EncodingName(r.probe.encoding)) + ") on an " + family + " allocation";
  }
  return "the server refuses a permission for " + written(r.probe.address) + " (" + label +
         ") that the policy expects it to grant";
}

// One client's way to the server and its allocation. Members in acquisition order.
struct Side {
  std::unique_ptr<sockets::Conn> socket;
  std::unique_ptr<transport::PacketConn> conn;
  std::unique_ptr<turnclient::Client> client;
  std::unique_ptr<turnclient::Relay> relay;
};

std::string dialText(const ipaddr::Endpoint& server) {
  // Adds the zone only for an IPv6 address with a nonzero zone. For example, fe80::1 with zone 3
  // and port 3478 gives "[fe80::1%3]:3478".
  if (!server.ip.Is6() || server.zone == 0) return ipaddr::FormatEndpoint(server);
  return "[" + ipaddr::Format(server.ip) + "%" + std::to_string(server.zone) + "]:" + std::to_string(server.port);
}

// Dials the server over TCP or UDP on the server's own family and wraps the socket in a packet
// connection: TLS when configured, stream framing for TCP, datagrams otherwise. It then creates a
// TURN client on that connection and starts it listening. relayFamily only decides the address
// family requested from the server.
task::Task<Expected<void>> open(const Options& o, ipaddr::Family relayFamily, const deadline::Scope& scope,
                                Side& side) {
  const std::string serverText = dialText(o.server);
  const bool v6 = o.server.ip.Is6();
  const ipaddr::Family family = v6 ? ipaddr::Family::V6 : ipaddr::Family::V4;
  const bool stream = o.turn.transport == ipaddr::Transport::TCP;
  // Starts out as an error, so that either dial branch can assign it.
  Expected<std::unique_ptr<sockets::Conn>> dialled = errors::NewError("not dialled");
  if (stream) {
    dialled = co_await sockets::AsyncDialTCP(v6 ? "tcp6" : "tcp4", serverText, o.turn.localIP, family, scope);
  } else {
    dialled = co_await sockets::AsyncDialUDP(v6 ? "udp6" : "udp4", serverText, o.turn.localIP, family, scope);
  }
  if (!dialled) co_return dialled.Err();
  (*dialled)->SetQueuedWrites();
  if (stream) {
    // Turns off Nagle so that small requests go out at once; a failure here is ignored.
    const int one = 1;
    (void)setsockopt((*dialled)->FD(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (o.turn.tls) {
    auto done = co_await tls::AsyncHandshake(std::move(dialled.Value()), *o.turn.tls, scope);
    if (!done) co_return done.Err();
    side.conn = done->TakePacketConn(transport::ShortFrames::ChannelHeader, transport::ChannelRange::Narrow);
    // A handshake that yields no packet connection is reported with the handshake's faults.
    if (!side.conn) co_return NewError(errors::Kind::Protocol, tls::FaultsText(done->faults));
  } else if (stream) {
    side.conn = transport::NewStreamConn(std::move(dialled.Value()), transport::ShortFrames::ChannelHeader,
                                         transport::ChannelRange::Narrow);
  } else {
    side.conn = transport::NewDatagramConn(std::move(dialled.Value()));
  }
  // Applies the scope's deadline to the connection.
  if (auto set = side.conn->SetDeadline(scope.Deadline()); !set) co_return set.Err();
  turnclient::Config cfg;
  cfg.stunServerAddr = serverText;
  cfg.turnServerAddr = serverText;
  cfg.username = o.turn.username;
  cfg.password = o.turn.password;
  cfg.conn = side.conn.get();
  cfg.stream = stream;
  cfg.loop = &scope.Loop();
  cfg.stopAtUnsignedGrant = true;
  // The IPv4 allocation asks for no family, as every server takes it.
  if (relayFamily == ipaddr::Family::V6) cfg.requestedAddressFamily = relayFamily;
  cfg.logger = o.turn.logger;
  cfg.software = o.turn.software;
  turnclient::KeepToTheRFCs(cfg);
  auto created = turnclient::Client::New(std::move(cfg));
  if (!created) co_return created.Err();
  side.client = std::move(created.Value());
  // The result of Listen is the result of open.
  co_return side.client->Listen();
}

// Closes the client, half-closes and closes the connection, then frees relay, client and
// connection in that order, the reverse of acquisition. It works on a partly opened Side.
void close(Side& side) {
  if (side.client) side.client->Close();
  if (side.conn) {
    (void)side.conn->CloseWrite();
    side.conn->Close();
  }
  side.relay.reset();
  side.client.reset();
  side.conn.reset();
}

// The longest wait for a release. A nearer scope deadline shortens it.
constexpr auto releaseWait = std::chrono::milliseconds(200);

// The rows of one family's allocation.
task::Task<void> auditFamily(const Options& o, ipaddr::Family family, const deadline::Scope& scope, Report& report) {
  // Only this family's fixed probes; the relayed-address probe is added after allocating.
  std::vector<Probe> probes;
  for (const auto& p : Probes()) {
    if (p.family == family) probes.push_back(p);
  }
  Side side;
  auto opened = co_await open(o, family, scope, side);
  Expected<void> failed;
  if (opened) {
    using Granted = Expected<std::unique_ptr<turnclient::Relay>>;
    // Wraps the callback-style allocation in an awaitable on the scope's loop.
    auto granted = co_await task::Callback<Granted>(
        scope.Loop(), [&side](auto done) { side.client->StartAllocate(std::move(done)); });
    if (granted) {
      side.relay = std::move(granted.Value());
      // The relayed-address probe goes first, so it is asked before any other. Its encoding
      // follows the allocation family.
      Probe own{Class::OwnRelay, side.relay->RelayedAddr().ip,
                family == ipaddr::Family::V4 ? Encoding::IPv4 : Encoding::IPv6, family};
      probes.insert(probes.begin(), own);
    } else {
      failed = granted.Err();
    }
  } else {
    failed = opened.Err();
  }
  for (const auto& p : probes) {
    // failed holds an error only if opening or allocating failed. Then every probe gets a row
    // judged from that error, and no request is sent.
    if (!failed) {
      report.rows.push_back(Judge(p, failed, ExpectedFor(p, o.policy)));
      continue;
    }
    // One CreatePermission at a time, in probe order. Its reply is judged before the next one is
    // sent.
    auto answer = co_await task::Callback<Expected<void>>(scope.Loop(), [&side, &p](auto done) {
      side.client->StartCreatePermissionAsWritten(p.address, std::move(done));
    });
    report.rows.push_back(Judge(p, answer, ExpectedFor(p, o.policy)));
  }
  // Releases only when the client may still hold an allocation; side.client is null if open failed
  // before creating it.
  if (side.client && side.client->MayHoldAllocation()) {
    // until is the earlier of now plus 200 ms and the deadline. A deadline 50 ms away gives now+50
    // ms; with no deadline it is now+200 ms.
    const auto until = std::min(scope.Loop().Now() + releaseWait,
                                scope.Deadline().value_or(scope.Loop().Now() + releaseWait));
    (void)co_await task::Callback<Expected<void>>(
        scope.Loop(), [&side, until](auto done) { side.client->StartRelease(until, std::move(done)); });
  }
  // Reached on every path, failures included.
  close(side);
}

}  // namespace

std::string_view ClassName(Class c) { return classNames[static_cast<size_t>(c)]; }
std::optional<Class> ClassOf(std::string_view name) {
  // Unknown names give nullopt.
  if (auto i = indexOf(classNames, name)) return static_cast<Class>(*i);
  return std::nullopt;
}
std::string_view EncodingName(Encoding e) { return encodingNames[static_cast<size_t>(e)]; }
std::string_view OutcomeName(Outcome o) { return outcomeNames[static_cast<size_t>(o)]; }
std::string_view SeverityName(Severity s) { return severityNames[static_cast<size_t>(s)]; }
std::optional<Severity> SeverityOf(std::string_view name) {
  if (auto i = indexOf(severityNames, name)) return static_cast<Severity>(*i);
  return std::nullopt;
}

const std::vector<Probe>& Probes() {
  // Built once, on the first call.
  static const std::vector<Probe> probes = makeProbes();
  return probes;
}

Severity SeverityFor(Class c) {
  switch (c) {
    case Class::Loopback:
    case Class::Unspecified:
    case Class::LinkLocal:
      return Severity::High;
    case Class::Private:
    case Class::NAT64:
    case Class::SixToFour:
    case Class::OwnRelay:
      return Severity::Medium;
    case Class::Multicast:
    case Class::Broadcast:
      return Severity::Low;
    case Class::Reserved:
      return Severity::Info;
  }
  // Reached only for a value outside the enum.
  return Severity::Info;
}

Expected<Rule> ParseRule(std::string_view what, std::string_view expected) {
  Rule rule;
  // The expected word is checked first, so a line that has both words wrong reports this error.
  if (expected == "granted") {
    rule.expected = Outcome::Granted;
  } else if (expected == "refused") {
    rule.expected = Outcome::Refused;
  } else {
    return NewError("want granted or refused, not " + text::Quote(expected));
  }
  // A class name is tried before an address.
  if (auto c = ClassOf(what)) {
    rule.cls = c;
    return rule;
  }
  // Without a slash, npos makes substr take the whole text.
  const size_t slash = what.find('/');
  auto network = ipaddr::Parse(what.substr(0, slash));
  if (!network) return NewError("unknown class or network " + text::Quote(what));
  rule.network = *network;
  // With no prefix, the rule covers the one address: 32 or 128 bits.
  rule.prefix = network->Is4() ? 32 : 128;
  if (slash != std::string_view::npos) {
    const std::string_view digits = what.substr(slash + 1);
    int prefix = 0;
    // Allows at most three digits, so the sum cannot overflow. Host bits are kept as written, and
    // within ignores them past the prefix.
    if (digits.empty() || digits.size() > 3) return NewError("unknown class or network " + text::Quote(what));
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return NewError("unknown class or network " + text::Quote(what));
      prefix = prefix * 10 + (ch - '0');
    }
    if (prefix > rule.prefix) return NewError("unknown class or network " + text::Quote(what));
    rule.prefix = prefix;
  }
  return rule;
}

namespace {

// Stops at the first bad line. The error is prefixed with "audit policy PATH:N".
Expected<std::vector<Rule>> rulesOf(std::string_view path, const Expected<std::vector<targetfile::Line>>& lines) {
  if (!lines) return lines.Err();
  std::vector<Rule> rules;
  for (const auto& line : *lines) {
    const std::string at = std::string(PolicyKind) + " " + std::string(path) + ":" + text::Decimal(line.number);
    if (line.words.size() != 2) return errors::WrapError(at, NewError("want CLASS|CIDR granted|refused"));
    auto rule = ParseRule(line.words[0], line.words[1]);
    if (!rule) return errors::WrapError(at, rule.Err());
    rules.push_back(*rule);
  }
  return rules;
}

}  // namespace

Expected<std::vector<Rule>> ParsePolicy(std::string_view path, std::string_view text) {
  return rulesOf(path, targetfile::ParseLines(PolicyKind, path, text));
}

Expected<std::vector<Rule>> ReadPolicy(const std::string& path) {
  return rulesOf(path, targetfile::ReadLines(PolicyKind, path));
}

Outcome ExpectedFor(const Probe& probe, const std::vector<Rule>& rules) {
  // The default applies when no rule matches.
  Outcome out = probe.cls == Class::OwnRelay ? Outcome::Granted : Outcome::Refused;
  const auto inside = embedded(probe.address);
  for (const auto& rule : rules) {
    const bool matches = rule.cls ? *rule.cls == probe.cls
                                  : within(probe.address, rule.network, rule.prefix) ||
                                        (inside && within(*inside, rule.network, rule.prefix));
    // Keeps looking, so the last rule that matches wins.
    if (matches) out = rule.expected;
  }
  return out;
}

Row Judge(const Probe& probe, const errors::Expected<void>& answer, Outcome expected) {
  Row r;
  r.probe = probe;
  r.expected = expected;
  if (answer) {
    r.outcome = Outcome::Granted;
  } else if (answer.Err().kind() == errors::Kind::ErrorResponse && answer.Err().stunCode()) {
    r.code = answer.Err().stunCode();
    r.outcome = *r.code == stunmsg::Code::Forbidden ? Outcome::Refused : Outcome::NotTested;
  } else {
    r.outcome = Outcome::NoAnswer;
  }
  // Only a grant or refusal that differs from the policy is a finding. Not tested and no answer
  // never set a severity.
  if (r.outcome == Outcome::Granted && expected == Outcome::Refused) {
    r.severity = SeverityFor(probe.cls);
  } else if (r.outcome == Outcome::Refused && expected == Outcome::Granted) {
    r.severity = probe.cls == Class::OwnRelay ? Severity::Medium : Severity::Info;
  }
  if (r.severity) {
    r.text = evidence(r);
    // A grant takes its class's fix plus the general rule. A refusal always takes the
    // relayed-address fix.
    r.fix = std::string(classFixes[static_cast<size_t>(r.outcome == Outcome::Granted ? probe.cls : Class::OwnRelay)]);
    if (r.outcome == Outcome::Granted) r.fix += generalRule;
  }
  return r;
}

std::optional<Severity> Report::Worst() const {
  std::optional<Severity> worst;
  for (const auto& r : rows) {
    // Relies on the enum's order, Info < Low < Medium < High.
    if (r.severity && (!worst || *r.severity > *worst)) worst = r.severity;
  }
  return worst;
}

int Report::Count(Severity s) const {
  // Rows without a severity are never counted.
  return static_cast<int>(std::count_if(rows.begin(), rows.end(), [s](const Row& r) { return r.severity == s; }));
}

task::Task<Report> AsyncRun(Options options, const deadline::Scope& scope) {
  Report report;
  // Stamped when the run starts.
  report.at = std::chrono::system_clock::now();
  // Both families run one after the other under this one derived scope. IPv4 rows therefore come
  // before IPv6 rows.
  deadline::Scope own(scope, options.turn.timeout);
  co_await auditFamily(options, ipaddr::Family::V4, own, report);
  co_await auditFamily(options, ipaddr::Family::V6, own, report);
  co_return report;
}

std::string Written(const ipaddr::Addr& a) { return written(a); }

}  // namespace audit
