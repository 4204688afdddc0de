/*
 * Checks that the text, JSON, Nagios and OpenMetrics reports carry a target's stages, figures,
 * cause, certificate, warnings and audit findings. turnTarget builds a passing TURN result by
 * hand, with every stage at 250 µs, and each test changes only the fields it needs; testfixtures
 * supplies the TLS targets. The expectations are exact strings, column padding included, so a
 * change to a formatter's widths or wording has to be repeated here. The streaming test also
 * checks that JSONStream's pieces, joined, equal what JSON writes whole.
 */
#include "internal/check/checkreport/checkreport.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/check/checkreport/testfixtures.h"

namespace checkreport {
namespace {

using namespace std::chrono_literals;
using turncheck::Outcome;
using turncheck::Stage;

// The parse result is dereferenced without a check, so this takes only literal addresses that
// parse.
ipaddr::Endpoint ep(const char* ip, uint16_t port) { return ipaddr::Endpoint{*ipaddr::Parse(ip), port}; }

// A TURN check that passed, with every stage OK, five datagrams sent and received (0% loss) and
// both releases answered; tests take it apart from here.
targetcheck::Result turnTarget(const char* uri) {
  targetcheck::Result t;
  t.target = *targeturi::Parse(uri);
  turncheck::Result r;
  r.server = ep("127.0.0.1", 3478);
  r.localA = ep("127.0.0.1", 40000);
  r.relayedA = ep("127.0.0.1", 50000);
  r.relayedB = ep("127.0.0.1", 50002);
  // Every stage takes 0.25 ms, so the relay check, which sums AllocateB, Permissions, ChannelBind
  // and RoundTrip, shows 4 × 0.25 = 1.00 ms.
  for (auto& s : r.stages) s = {Outcome::OK, 250us, std::nullopt};
  r.challenge = 100us;
  r.signedRequest = 150us;
  r.sent = 5;
  r.received = 5;
  // The order is min, avg, max, mdev, which the text prints as 0.100/0.120/0.150/0.015 ms.
  r.rtt = turncheck::RTTStats{100us, 120us, 150us, 15us};
  r.releaseA = r.releaseB = turnclient::ReleaseReport{true, true, false, std::nullopt};
  r.ok = true;
  t.turn = r;
  t.ok = true;
  return t;
}

// The heading uses the canonical URI, which adds the default port 3478 and transport=udp. A plain
// target gets no handshake row.
TEST(Text, WritesEveryStageOfAPassingTURNCheck) {
  EXPECT_EQ(Text(turnTarget("turn:127.0.0.1")),
            "turn:127.0.0.1:3478?transport=udp  PASS\n"
            "  resolve      ok           0.25 ms  127.0.0.1:3478\n"
            "  connect      ok           0.25 ms  from 127.0.0.1:40000\n"
            "  allocate     ok           0.25 ms  relayed 127.0.0.1:50000 (challenge 0.10 ms, signed request 0.15 ms)\n"
            "  relay check  ok           1.00 ms  peer relayed 127.0.0.1:50002; 5 sent, 5 received, 0% loss, rtt "
            "min/avg/max/mdev = 0.100/0.120/0.150/0.015 ms\n"
            "  release      ok           0.25 ms  answered\n");
}

TEST(Text, NamesTheFailedStepAndTheCause) {
  // The upper-case scheme and transport come out lower case in the heading.
  auto t = turnTarget("TURN:127.0.0.1?transport=TCP");
  auto& r = *t.turn;
  r.stages[static_cast<size_t>(Stage::Permissions)] = {Outcome::Failed, 1ms, errors::NewError("client A: CreatePermission error")};
  // Emptied stages add no time, so the relay check is 0.25 (AllocateB) + 1 (Permissions) = 1.25
  // ms, and the row names the failed step and its error.
  r.stages[static_cast<size_t>(Stage::ChannelBind)] = {};
  r.stages[static_cast<size_t>(Stage::RoundTrip)] = {};
  r.sent = r.received = 0;
  r.rtt.reset();
  // Only one release went unanswered, which is enough for the "not all answered in time" wording.
  r.releaseB->answered = false;
  r.failed = Stage::Permissions;
  r.ok = t.ok = false;
  t.cause = diagnosis::Cause{"peer_refused", "the server refuses this peer address"};
  const std::string out = Text(t);
  EXPECT_NE(out.find("turn:127.0.0.1:3478?transport=tcp  FAIL\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  relay check  FAILED       1.25 ms  permissions: client A: CreatePermission error\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  release      ok           0.25 ms  sent, not all answered in time\n"), std::string::npos)
      << out;
  // A failure ends with the cause and then the change that diagnosis gives for the cause's id.
  EXPECT_TRUE(out.ends_with("  cause: the server refuses this peer address\n  change: " +
                            std::string(diagnosis::ChangeFor("peer_refused")) + "\n"))
      << out;
}

TEST(Text, SaysSkippedForARunWithoutRelayCheck) {
  auto t = turnTarget("turn:127.0.0.1");
  // When all four relay stages are skipped they collapse into one "skipped" row with no time.
  for (Stage s : {Stage::AllocateB, Stage::Permissions, Stage::ChannelBind, Stage::RoundTrip}) {
    t.turn->stages[static_cast<size_t>(s)] = {Outcome::Skipped, 0ns, std::nullopt};
  }
  t.turn->sent = t.turn->received = 0;
  EXPECT_NE(Text(t).find("\n  relay check  skipped\n"), std::string::npos) << Text(t);
}

TEST(TextSummary, CountsTargets) {
  // A default Result counts as failed, so the two entries added by resize make it 1 passed, 2
  // failed.
  std::vector<targetcheck::Result> all(1);
  all[0].ok = true;
  EXPECT_EQ(TextSummary(all), "1 target: 1 passed, 0 failed\n");
  // The plural "targets" appears once the count is not one.
  all.resize(3);
  EXPECT_EQ(TextSummary(all), "3 targets: 1 passed, 2 failed\n");
}

// JSON gives times in seconds: the 1 ms relay check is 0.001 and the 100 µs RTT minimum is 0.0001.
TEST(JSON, CarriesFiguresInSecondsAndTheCause) {
  auto pass = turnTarget("turn:127.0.0.1");
  auto fail = turnTarget("turn:127.0.0.1?transport=tcp");
  fail.ok = false;
  // This is Unix seconds, which the JSON writes as an RFC 3339 UTC time.
  fail.restExpiry = std::chrono::sys_seconds(1797422400s);
  // The cause text holds double quotes, to check that they are escaped in the JSON string.
  fail.cause = diagnosis::Cause{"quota", "quota \"reached\""};
  const std::string doc = JSON({pass, fail});
  for (const char* want : {
           "\"uri\": \"turn:127.0.0.1\"",
           "\"target\": \"turn:127.0.0.1:3478?transport=udp\"",
           "\"kind\": \"turn\"",
           "\"relayed\": [\n        \"127.0.0.1:50000\",\n        \"127.0.0.1:50002\"\n      ]",
           "\"name\": \"relay check\",\n          \"outcome\": \"ok\",\n          \"seconds\": 0.001",
           "\"loss_ratio\": 0",
           "\"min\": 0.0001",
           "\"release\": \"answered\"",
           "\"cause\": null",
           "\"rest_expiry\": \"2026-12-16T12:00:00Z\"",
           "\"id\": \"quota\",\n        \"text\": \"quota \\\"reached\\\"\"",
           "\"passed\": 1,\n  \"failed\": 1\n}\n",
       }) {
    EXPECT_NE(doc.find(want), std::string::npos) << want << "\n" << doc;
  }
}

// A TLS fault turns into a "not verified" note on the handshake row. The certificate row and the
// closing warning come from the fixture.
TEST(Text, ShowsTheHandshakeTheCertificateAndTheWarnings) {
  auto t = testfixtures::PassingTURNS();
  t.turn->tlsFaults = {{tls::Cause::NameMismatch, "name mismatch: the certificate covers localhost"}};
  const std::string out = Text(t);
  EXPECT_NE(out.find("  connect      ok           0.20 ms  from 127.0.0.1:40000\n"
                     "  handshake    ok           3.00 ms  TLS1.2, TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384; not "
                     "verified: name mismatch: the certificate covers localhost\n"
                     "  certificate  CN=localhost,O=Example for localhost, 127.0.0.1; issued by CN=Example CA,O=Example; "
                     "chain of 2; expires 2027-01-01T00:00:00Z (10 days left)\n"
                     "  allocate     ok"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("  warning: certificate expires in 10 days\n")) << out;
  // A plain target has no handshake row.
  EXPECT_EQ(Text(testfixtures::PassingTURN()).find("handshake"), std::string::npos);
}

TEST(JSON, CarriesTheCertificatesFactsAndTheWarnings) {
  auto failed = testfixtures::PassingTURNS();
  // Clearing the version and cipher makes them JSON null. Negative days left are written as they
  // are, and cleared warnings become an empty array.
  failed.turn->tls->version.clear();
  failed.turn->tls->cipher.clear();
  failed.turn->tlsFaults = {{tls::Cause::CertExpired, "certificate expired on 2027-01-01T00:00:00Z"}};
  failed.certDaysLeft = -3;
  failed.warnings.clear();
  const std::string doc = JSON({testfixtures::PassingTURNS(), failed, testfixtures::PassingTURN()});
  for (const char* want : {
           "\"tls\": {\n        \"subject\": \"CN=localhost,O=Example\",\n        \"issuer\": \"CN=Example CA,O=Example\",\n"
           "        \"names\": [\n          \"localhost\",\n          \"127.0.0.1\"\n        ],\n"
           "        \"not_before\": \"2026-01-01T00:00:00Z\",\n        \"not_after\": \"2027-01-01T00:00:00Z\",\n"
           "        \"days_left\": 10,\n        \"chain_length\": 2,\n        \"tls_version\": \"TLS1.2\",\n"
           "        \"cipher\": \"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\",\n        \"alpn\": null,\n"
           "        \"verified\": true,\n        \"faults\": []\n      }",
           "\"name\": \"handshake\",\n          \"outcome\": \"ok\",\n          \"seconds\": 0.003",
           "\"warnings\": [\n        {\n          \"id\": \"cert_expiring\",\n          \"text\": \"certificate expires in 10 days\"",
           "\"days_left\": -3,",
           "\"tls_version\": null,",
           "\"verified\": false,\n        \"faults\": [\n          {\n            \"id\": \"cert_expired\",",
           "\"warnings\": []",
       }) {
    EXPECT_NE(doc.find(want), std::string::npos) << want << "\n" << doc;
  }
  // Only secured targets carry the key.
  EXPECT_EQ(JSON({testfixtures::PassingTURN()}).find("\"tls\""), std::string::npos);
}

// Streamed, each target goes out as it is added, and the pieces make the document JSON writes.
TEST(JSON, StreamsEachTargetAsItIsAdded) {
  std::vector<std::string> pieces;
  // The sink keeps each piece separately, so the test can check where one piece ends and the next
  // begins.
  JSONStream stream([&pieces](std::string_view piece) { pieces.emplace_back(piece); });
  const std::vector<targetcheck::Result> all = {testfixtures::PassingTURN(), testfixtures::FailingTURN()};
  stream.Add(all[0]);
  ASSERT_EQ(pieces.size(), 1u);
  // The first Add opens the document as well as writing the first target.
  EXPECT_EQ(pieces[0].rfind("{\n  \"targets\": [\n    {\n      \"uri\": ", 0), 0u) << pieces[0];
  stream.Add(all[1]);
  stream.Close();
  ASSERT_EQ(pieces.size(), 3u);
  // Close writes the counts, which are the only state the stream keeps between calls.
  EXPECT_EQ(pieces[2], "\n  ],\n  \"passed\": 1,\n  \"failed\": 1\n}\n");
  EXPECT_EQ(pieces[0] + pieces[1] + pieces[2], JSON(all));
  // No targets at all: the document still closes.
  pieces.clear();
  JSONStream empty([&pieces](std::string_view piece) { pieces.emplace_back(piece); });
  // Close with no Add before it still writes a whole document, with an empty targets array and
  // zero counts, in one piece.
  empty.Close();
  EXPECT_EQ(pieces, (std::vector<std::string>{"{\n  \"targets\": [],\n  \"passed\": 0,\n  \"failed\": 0\n}\n"}));
}

}  // namespace
}  // namespace checkreport

namespace checkreport {
namespace {

// A passing TURN target whose audit holds one row of each severity given, granted.
targetcheck::Result audited(std::vector<audit::Severity> severities) {
  // The first row is judged from a 403 refusal. Every later row is judged with no error and then
  // has its severity set by hand.
  auto t = testfixtures::PassingTURN();
  audit::Report a;
  // A fixed time, so that probe_audit_timestamp_seconds can be matched exactly below.
  a.at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const audit::Probe metadata{audit::Class::LinkLocal, *ipaddr::Parse("169.254.169.254"), audit::Encoding::IPv4,
                              ipaddr::Family::V4};
  a.rows.push_back(audit::Judge(metadata, errors::Error::Response(403, "Forbidden"), audit::Outcome::Refused));
  for (auto s : severities) {
    audit::Row r = audit::Judge(metadata, {}, audit::Outcome::Refused);
    r.severity = s;
    a.rows.push_back(r);
  }
  t.audit = a;
  return t;
}

TEST(Audit, EveryFormatCarriesTheFindings) {
  // Each case gives the audit's severities and what every format should say about them.
  struct Case {
    const char* name;
    std::vector<audit::Severity> findings;
    int nagios;
    bool failsAtHigh;
    const char* findingsSample;
  } cases[] = {
      {"none", {}, NagiosOK, false, "probe_audit_findings{severity=\"high\"} 0"},
      {"medium", {audit::Severity::Medium}, NagiosWarning, false, "probe_audit_findings{severity=\"medium\"} 1"},
      {"high", {audit::Severity::High, audit::Severity::Low}, NagiosCritical, true,
       "probe_audit_findings{severity=\"high\"} 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<targetcheck::Result> all = {audited(c.findings)};
    EXPECT_EQ(Nagios(all, Thresholds{}, {}).status, c.nagios);
    EXPECT_EQ(AuditFails(all, audit::Severity::High), c.failsAtHigh);
    // Probe labels leave out the target labels, so the samples match as plain substrings.
    const std::string om = OpenMetrics(all, MetricLabels::Probe);
    EXPECT_NE(om.find(c.findingsSample), std::string::npos) << om;
    // probe_audit_peer_allowed is expected to be 1 only when rows beyond the first are present.
    EXPECT_NE(om.find("probe_audit_peer_allowed{class=\"link-local\",encoding=\"ipv4\"} " +
                      std::string(c.findings.empty() ? "0" : "1")),
              std::string::npos)
        << om;
    EXPECT_NE(om.find("probe_audit_timestamp_seconds 1700000000"), std::string::npos) << om;
    const std::string json = JSON(all);
    // Every row is judged Refused, so each case shows "refused" in the JSON and in the text row.
    EXPECT_NE(json.find("\"outcome\": \"refused\""), std::string::npos) << json;
    EXPECT_NE(Text(all[0]).find("  audit        link-local  169.254.169.254          ipv4        ipv4  refused"),
              std::string::npos)
        << Text(all[0]);
  }
}

}  // namespace
}  // namespace checkreport
