// quorvane-check against stuns: and turns: targets: coturn servers on loopback, each with a
// certificate of its own (good, expired, not yet valid, for another name, without its
// intermediate), and fake servers that fail the handshake. Every server answers on 127.0.0.1
// only, and no name but the certificates' own is ever looked up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/checkrun.h"
#include "tests/support/coturn.h"
#include "tests/support/fakeserver.h"
#include "tests/support/http.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/tlsfixtures.h"

namespace {

using testsupport::Check;
using testsupport::EndsWith;
using testsupport::Json;
using testsupport::Lines;
using testsupport::LineStartingWith;
using testsupport::ParsedJson;
using testsupport::Plus;
using testsupport::SecretFiles;
using testsupport::StageNames;
using testsupport::StageOf;
using testsupport::StartsWith;
using testsupport::TestCertificates;

// The end of the validity of every certificate that is valid now.
constexpr const char* goodNotAfter = "2099-12-31T23:59:59Z";

// The text after "cause: " on the cause line of a text report, or "<missing>".
std::string CauseLine(const std::string& out) {
  for (const auto& l : Lines(out)) {
    if (StartsWith(l, "  cause: ")) return l.substr(9);
  }
  return "<missing>";
}

// Seconds since the Unix epoch of an RFC 3339 time in UTC ("2099-12-31T23:59:59Z"); -1 when it
// is not one.
int64_t UnixSeconds(const std::string& rfc3339) {
  std::tm tm{};
  const char* end = strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return -1;
  return static_cast<int64_t>(timegm(&tm));
}

// The value of the first sample of an OpenMetrics exposition whose line starts with head (a
// metric name and "{"), and whose labels hold every one of labels; -1 when there is none (the
// samples looked at here are never negative).
double Sample(const std::string& exposition, const std::string& head, const std::vector<std::string>& labels = {}) {
  for (const auto& l : Lines(exposition)) {
    if (!StartsWith(l, head)) continue;
    const auto close = l.rfind("} ");
    if (close == std::string::npos) continue;
    const std::string set = l.substr(0, close);
    if (!std::all_of(labels.begin(), labels.end(),
                     [&set](const std::string& label) { return set.find(label) != std::string::npos; })) {
      continue;
    }
    return std::strtod(l.c_str() + close + 2, nullptr);
  }
  return -1;
}

// The two ways to a secured server: TLS over TCP, DTLS over UDP.
struct Transport {
  const char* name;     // as the report's "transport" says it
  const char* query;    // what the URI adds for it
  const char* version;  // what the handshake agrees on with coturn
};
constexpr Transport transports[] = {{"tcp", "", "TLS1.2"}, {"udp", "?transport=udp", "DTLS1.2"}};

// ---------------------------------------------------------------------------------------------
// The coturn servers the tests share, one for each certificate.

using Server = testsupport::CertifiedCoturns::Server;
using enum testsupport::CertifiedCoturns::Server;

class Secured : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new testsupport::CertifiedCoturns(false); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    if (!servers_->Ready()) GTEST_SKIP() << servers_->Why();
  }

  static std::string TLSPort(Server s) { return std::to_string(servers_->Get(s).TLSPort()); }
  // scheme:127.0.0.1:<TLS port> and the transport's query.
  static std::string Target(const std::string& scheme, Server s, const Transport& tr) {
    return scheme + ":127.0.0.1:" + TLSPort(s) + tr.query;
  }
  // The canonical form of that target, as the reports name it.
  static std::string Canonical(const std::string& scheme, Server s, const Transport& tr) {
    return scheme + ":127.0.0.1:" + TLSPort(s) + "?transport=" + tr.name;
  }
  // The static user of every server, and --ca-file of the test CA.
  std::vector<std::string> Trusting() {
    if (passwordFile_.empty()) passwordFile_ = files_.Write(testsupport::TurnPassword() + "\n");
    return {"--user", testsupport::TurnUser, "--password-file", passwordFile_, "--ca-file", servers_->Certs().CAFile()};
  }

  static inline testsupport::CertifiedCoturns* servers_ = nullptr;

  SecretFiles files_;
  std::string passwordFile_;
};

// A good server over TLS and DTLS, as a TURN server with its relay check and as a STUN server:
// the handshake's own stage, the certificate's facts in JSON and the text report.
TEST_F(Secured, PassesOverTLSAndDTLS) {
  struct Case {
    std::string scheme;
    std::vector<std::string> stages;
  };
  const Case cases[] = {
      {"turns", {"resolve", "connect", "handshake", "allocate", "relay check", "release"}},
      {"stuns", {"resolve", "connect", "handshake", "binding"}},
  };
  for (const auto& c : cases) {
    for (const auto& tr : transports) {
      const std::string target = Target(c.scheme, Good, tr);
      SCOPED_TRACE(target);
      auto r = Check(Plus({"--format", "json"}, Plus(Trusting(), {target})));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      Json doc;
      ASSERT_TRUE(ParsedJson(r, doc, 1));
      const Json& t = doc["targets"][0];
      EXPECT_TRUE(t["ok"].boolean) << r.out;
      EXPECT_EQ(t["target"].text, Canonical(c.scheme, Good, tr));
      EXPECT_EQ(t["transport"].text, tr.name);
      EXPECT_EQ(t["server"].text, "127.0.0.1:" + TLSPort(Good));
      EXPECT_EQ(StageNames(t), c.stages);
      for (const auto& s : t["stages"].items) EXPECT_EQ(s["outcome"].text, "ok") << s["name"].text << "\n" << r.out;
      EXPECT_TRUE(t["cause"].IsNull()) << r.out;
      EXPECT_EQ(t["warnings"].kind, Json::Kind::Array);
      EXPECT_TRUE(t["warnings"].items.empty()) << r.out;
      if (c.scheme == "turns") {
        EXPECT_EQ(t["datagrams"]["received"].number, 5) << r.out;
      } else {
        EXPECT_EQ(t["mapped"].text, t["local"].text) << r.out;
      }

      const Json& tls = t["tls"];
      EXPECT_EQ(tls["tls_version"].text, tr.version);
      EXPECT_TRUE(StartsWith(tls["cipher"].text, "TLS_")) << tls["cipher"].text;
      EXPECT_TRUE(tls["alpn"].IsNull()) << r.out;
      EXPECT_EQ(tls["subject"].text, TestCertificates::ServerSubject);
      EXPECT_EQ(tls["issuer"].text, TestCertificates::ServerIssuer);
      ASSERT_EQ(tls["names"].items.size(), 2u) << r.out;
      EXPECT_EQ(tls["names"][0].text, "localhost");
      EXPECT_EQ(tls["names"][1].text, "127.0.0.1");
      EXPECT_EQ(tls["not_before"].text, "2000-01-01T00:00:00Z");
      EXPECT_EQ(tls["not_after"].text, goodNotAfter);
      EXPECT_EQ(tls["chain_length"].number, 2);
      ASSERT_EQ(tls["days_left"].kind, Json::Kind::Number) << r.out;
      EXPECT_GT(tls["days_left"].number, 0);
      EXPECT_TRUE(tls["verified"].boolean);
      EXPECT_EQ(tls["faults"].kind, Json::Kind::Array);
      EXPECT_TRUE(tls["faults"].items.empty()) << r.out;

      auto text = Check(Plus(Trusting(), {target}));
      EXPECT_EQ(text.status, 0) << text.out << text.err;
      EXPECT_TRUE(EndsWith(LineStartingWith(text.out, Canonical(c.scheme, Good, tr)), "PASS")) << text.out;
      const std::string handshake = LineStartingWith(text.out, "  handshake ");
      EXPECT_NE(handshake.find(" ok "), std::string::npos) << text.out;
      EXPECT_NE(handshake.find(std::string(tr.version) + ", TLS_"), std::string::npos) << text.out;
      const std::regex certificate(std::string("  certificate  ") +
                                   "CN=localhost,O=Quorvane Tests for localhost, "
                                   "127\\.0\\.0\\.1; issued by CN=Quorvane Test Intermediate,O=Quorvane Tests; "
                                   "chain of 2; expires " +
                                   goodNotAfter + " \\(\\d+ days left\\)");
      EXPECT_TRUE(std::regex_match(LineStartingWith(text.out, "  certificate "), certificate)) << text.out;
      EXPECT_EQ(LineStartingWith(text.out, "  warning: "), "<missing>") << text.out;
      EXPECT_EQ(Lines(text.out).back(), "1 target: 1 passed, 0 failed");
    }
  }
}

// What follows the issuer's name when a certificate comes alone: both ways out.
const std::string loneCertificate =
    ": the server sent its certificate alone; if that issuer is a private CA, trust its certificate (--ca-file), else "
    "have the server send the full chain (its certificate and the intermediates)";

// Each fault of a certificate as a real server shows it, over TLS and DTLS: the handshake stage
// fails, the cause names the fault, and the certificate's facts are reported all the same.
TEST_F(Secured, NamesEachCertificateFault) {
  struct Case {
    std::string name;
    Server server;
    std::vector<std::string> args;  // besides the target and Trusting()
    std::string id;
    std::string text;  // the start of the cause's text
    std::string subject;
    int chainLength;
  };
  const std::string otherSubject = "CN=" + std::string(testsupport::OtherName) + ",O=Quorvane Tests";
  const Case cases[] = {
      {"expired",
       Expired,
       {},
       "cert_expired",
       std::string("certificate expired on ") + testsupport::ExpiredNotAfter,
       TestCertificates::ServerSubject,
       2},
      {"not yet valid",
       NotYetValid,
       {},
       "cert_not_yet_valid",
       std::string("certificate not valid before ") + testsupport::NotYetValidNotBefore,
       TestCertificates::ServerSubject,
       2},
      {"another CA trusted",
       Good,
       {"--ca-file", servers_->Certs().OtherCAFile()},
       "unknown_issuer",
       "unknown issuer",
       TestCertificates::ServerSubject,
       2},
      {"no intermediate",
       LeafOnly,
       {},
       "no_intermediate",
       std::string("unknown issuer \"") + TestCertificates::ServerIssuer + "\"" + loneCertificate,
       TestCertificates::ServerSubject,
       1},
      {"a private CA without intermediate, not trusted",
       DirectlySigned,
       {"--ca-file", servers_->Certs().OtherCAFile()},
       "no_intermediate",
       std::string("unknown issuer \"") + TestCertificates::CAName + "\"" + loneCertificate,
       TestCertificates::ServerSubject,
       1},
      {"a name the certificate lacks",
       Good,
       {"--sni", testsupport::OtherName},
       "name_mismatch",
       "name mismatch: the certificate covers localhost, 127.0.0.1",
       TestCertificates::ServerSubject,
       2},
      {"a certificate for another name",
       OtherName,
       {"--sni", "localhost"},
       "name_mismatch",
       "name mismatch: the certificate covers other.example",
       otherSubject,
       2},
  };
  for (const auto& c : cases) {
    for (const auto& tr : transports) {
      const std::string target = Target("turns", c.server, tr);
      SCOPED_TRACE(c.name + " over " + tr.name);
      // The case's --ca-file comes after Trusting()'s, and the last one given counts.
      const auto args = Plus(Trusting(), Plus(c.args, {target}));
      auto r = Check(Plus({"--format", "json"}, args));
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      Json doc;
      ASSERT_TRUE(ParsedJson(r, doc, 1));
      const Json& t = doc["targets"][0];
      EXPECT_FALSE(t["ok"].boolean);
      EXPECT_EQ(t["cause"]["id"].text, c.id) << r.out;
      EXPECT_TRUE(StartsWith(t["cause"]["text"].text, c.text)) << t["cause"]["text"].text;
      EXPECT_EQ(StageOf(t, "connect")["outcome"].text, "ok") << r.out;
      EXPECT_EQ(StageOf(t, "handshake")["outcome"].text, "failed") << r.out;
      EXPECT_EQ(StageOf(t, "allocate")["outcome"].text, "not run") << r.out;
      const Json& tls = t["tls"];
      EXPECT_FALSE(tls["verified"].boolean) << r.out;
      ASSERT_EQ(tls["faults"].items.size(), 1u) << r.out;
      EXPECT_EQ(tls["faults"][0]["id"].text, c.id);
      EXPECT_EQ(tls["subject"].text, c.subject);
      EXPECT_EQ(tls["chain_length"].number, c.chainLength);
      EXPECT_EQ(tls["tls_version"].text, tr.version);
      if (c.server == Expired) {
        EXPECT_EQ(tls["not_after"].text, testsupport::ExpiredNotAfter);
        EXPECT_LT(tls["days_left"].number, 0) << r.out;
      }
      EXPECT_TRUE(t["warnings"].items.empty()) << r.out;

      auto text = Check(args);
      EXPECT_EQ(text.status, 1) << text.out << text.err;
      EXPECT_TRUE(EndsWith(LineStartingWith(text.out, Canonical("turns", c.server, tr)), "FAIL")) << text.out;
      EXPECT_NE(LineStartingWith(text.out, "  handshake ").find("FAILED"), std::string::npos) << text.out;
      EXPECT_NE(LineStartingWith(text.out, "  certificate "), "<missing>") << text.out;
      EXPECT_TRUE(StartsWith(CauseLine(text.out), c.text)) << text.out;
    }
  }
}

// --insecure: a certificate for another name passes with a warning that names the fault, in
// every format; a monitoring system sees WARNING.
TEST_F(Secured, InsecureLetsAWrongNamePassWithAWarning) {
  const std::string mismatch = "name mismatch: the certificate covers localhost, 127.0.0.1";
  for (const auto& tr : transports) {
    const std::string target = Target("turns", Good, tr);
    const std::string canonical = Canonical("turns", Good, tr);
    SCOPED_TRACE(target);
    const auto args = Plus(Trusting(), {"--insecure", "--sni", testsupport::OtherName, target});

    auto r = Check(Plus({"--format", "json"}, args));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_TRUE(t["ok"].boolean) << r.out;
    EXPECT_TRUE(t["cause"].IsNull()) << r.out;
    EXPECT_EQ(StageOf(t, "handshake")["outcome"].text, "ok") << r.out;
    EXPECT_EQ(StageOf(t, "relay check")["outcome"].text, "ok") << r.out;
    ASSERT_EQ(t["warnings"].items.size(), 1u) << r.out;
    EXPECT_EQ(t["warnings"][0]["id"].text, "name_mismatch");
    EXPECT_EQ(t["warnings"][0]["text"].text, mismatch);
    EXPECT_FALSE(t["tls"]["verified"].boolean) << r.out;
    ASSERT_EQ(t["tls"]["faults"].items.size(), 1u) << r.out;
    EXPECT_EQ(t["tls"]["faults"][0]["id"].text, "name_mismatch");

    auto text = Check(args);
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_TRUE(EndsWith(LineStartingWith(text.out, canonical), "PASS")) << text.out;
    EXPECT_NE(LineStartingWith(text.out, "  handshake ").find("not verified: " + mismatch), std::string::npos)
        << text.out;
    EXPECT_EQ(LineStartingWith(text.out, "  warning: "), "  warning: " + mismatch) << text.out;
    EXPECT_EQ(CauseLine(text.out), "<missing>") << text.out;

    auto nagios = Check(Plus({"--format", "nagios"}, args));
    EXPECT_EQ(nagios.status, 1) << nagios.out << nagios.err;
    const std::string first = Lines(nagios.out).empty() ? "" : Lines(nagios.out).front();
    EXPECT_TRUE(StartsWith(first, "TURN WARNING - ")) << nagios.out;
    EXPECT_NE(first.find(mismatch), std::string::npos) << nagios.out;
    EXPECT_NE(first.find("_handshake="), std::string::npos) << nagios.out;
    EXPECT_TRUE(std::regex_search(first, std::regex("_cert_days=\\d+;14:;3:( |$)"))) << nagios.out;

    auto metrics = Check(Plus({"--format", "openmetrics"}, args));
    EXPECT_EQ(metrics.status, 0) << metrics.out << metrics.err;
    EXPECT_EQ(Sample(metrics.out, "probe_success{"), 1) << metrics.out;
    EXPECT_EQ(Sample(metrics.out, "probe_warning{", {"warning=\"name_mismatch\""}), 1) << metrics.out;
  }
}

// The expiry windows against the good certificate's own days left: one day more than it has
// left warns, or fails when it is the critical window; exactly what it has left does neither.
TEST_F(Secured, ExpiryWindowsWarnAndFail) {
  const std::string target = Target("turns", Good, transports[0]);
  auto first = Check(Plus({"--format", "json", "--no-relay-check"}, Plus(Trusting(), {target})));
  Json doc;
  ASSERT_TRUE(ParsedJson(first, doc, 1));
  ASSERT_EQ(doc["targets"][0]["tls"]["days_left"].kind, Json::Kind::Number) << first.out;
  const auto days = static_cast<int64_t>(doc["targets"][0]["tls"]["days_left"].number);
  ASSERT_GT(days, 0);
  ASSERT_LT(days, 36500) << "the windows cannot reach it";
  const std::string above = std::to_string(days + 1), at = std::to_string(days);

  struct Case {
    std::string name;
    std::vector<std::string> windows;
    std::string warning;  // the id of the one warning, or empty for none
    bool failed;          // the cause is cert_expiring
    std::string words;    // in the text of the warning or the cause
    int nagiosStatus;
    std::string nagiosStart;
    std::string perfWindows;  // the warn and crit fields of the target's cert_days
  };
  const Case cases[] = {
      {"warn window above",
       {"--cert-warn", above},
       "cert_expiring",
       false,
       "(warning below " + above + " days)",
       1,
       "TURN WARNING - ",
       above + ":;3:"},
      {"critical window above",
       {"--cert-warn", above, "--cert-critical", above},
       "",
       true,
       "(critical below " + above + " days)",
       2,
       "TURN CRITICAL - ",
       above + ":;" + above + ":"},
      {"windows at the days left",
       {"--cert-warn", at, "--cert-critical", at},
       "",
       false,
       "",
       0,
       "TURN OK - ",
       at + ":;" + at + ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = Plus({"--no-relay-check"}, Plus(c.windows, Plus(Trusting(), {target})));
    auto r = Check(Plus({"--format", "json"}, args));
    Json got;
    ASSERT_TRUE(ParsedJson(r, got, 1));
    const Json& t = got["targets"][0];
    // A run across the moment the days left drop by one sees one day fewer than the first run.
    if (t["tls"]["days_left"].number != static_cast<double>(days)) GTEST_SKIP() << "the days left changed meanwhile";
    EXPECT_EQ(r.status, c.failed ? 1 : 0) << r.out << r.err;
    EXPECT_EQ(t["ok"].boolean, !c.failed) << r.out;
    EXPECT_EQ(StageOf(t, "handshake")["outcome"].text, "ok") << r.out;
    if (c.failed) {
      EXPECT_EQ(t["cause"]["id"].text, "cert_expiring") << r.out;
      EXPECT_TRUE(StartsWith(t["cause"]["text"].text,
                             "certificate expires in " + std::to_string(days) + " days, on " + goodNotAfter))
          << r.out;
      EXPECT_NE(t["cause"]["text"].text.find(c.words), std::string::npos) << r.out;
    } else {
      EXPECT_TRUE(t["cause"].IsNull()) << r.out;
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(t["warnings"].items.empty()) << r.out;
    } else {
      ASSERT_EQ(t["warnings"].items.size(), 1u) << r.out;
      EXPECT_EQ(t["warnings"][0]["id"].text, c.warning);
      EXPECT_TRUE(StartsWith(t["warnings"][0]["text"].text, "certificate expires in ")) << r.out;
      EXPECT_NE(t["warnings"][0]["text"].text.find(c.words), std::string::npos) << r.out;
    }

    auto nagios = Check(Plus({"--format", "nagios"}, args));
    EXPECT_EQ(nagios.status, c.nagiosStatus) << nagios.out << nagios.err;
    EXPECT_TRUE(StartsWith(nagios.out, c.nagiosStart)) << nagios.out;
    EXPECT_TRUE(std::regex_search(nagios.out, std::regex("_cert_days=\\d+;" + c.perfWindows + "( |\n)")))
        << nagios.out;
  }

  // A check that fails for another reason keeps that cause; the critical expiry is a warning.
  const auto wrong = files_.Write("not-the-password\n");
  auto r = Check(Plus({"--format", "json", "--no-relay-check", "--cert-critical", above},
                      Plus(Trusting(), {"--password-file", wrong, target})));
  Json got;
  ASSERT_TRUE(ParsedJson(r, got, 1));
  const Json& t = got["targets"][0];
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(t["cause"]["id"].text, "cert_expiring") << r.out;
  ASSERT_EQ(t["warnings"].items.size(), 1u) << r.out;
  EXPECT_NE(t["warnings"][0]["text"].text.find("(critical below " + above + " days)"), std::string::npos) << r.out;
}

// The certificate's expiry and the agreed version in the OpenMetrics exposition, as the JSON
// report gives them.
TEST_F(Secured, OpenMetricsCarriesTheCertificateExpiryAndVersion) {
  for (const auto& tr : transports) {
    const std::string target = Target("turns", Good, tr);
    SCOPED_TRACE(target);
    const auto args = Plus({"--no-relay-check"}, Plus(Trusting(), {target}));
    auto r = Check(Plus({"--format", "json"}, args));
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& tls = doc["targets"][0]["tls"];
    const int64_t notAfter = UnixSeconds(tls["not_after"].text);
    ASSERT_GT(notAfter, 0) << r.out;

    auto m = Check(Plus({"--format", "openmetrics"}, args));
    EXPECT_EQ(m.status, 0) << m.out << m.err;
    EXPECT_TRUE(EndsWith(m.out, "# EOF\n")) << m.out;
    const std::string labels = "target=\"" + Canonical("turns", Good, tr) + "\",position=\"1\"";
    EXPECT_EQ(Sample(m.out, "probe_tls_cert_expiry_timestamp_seconds{", {labels}), static_cast<double>(notAfter))
        << m.out;
    EXPECT_EQ(Sample(m.out, "probe_tls_version_info{",
                     {labels, "version=\"" + std::string(tr.version) + "\"", "cipher=\"" + tls["cipher"].text + "\""}),
              1)
        << m.out;
    EXPECT_GE(Sample(m.out, "probe_stage_duration_seconds{", {labels, "stage=\"handshake\""}), 0) << m.out;
    EXPECT_EQ(Sample(m.out, "probe_warning{"), -1) << m.out;
  }
}

// --connect-to dials another address and leaves the name to send and verify the target's:
// other.example, which nothing resolves, is reached on 127.0.0.1, and a certificate for
// localhost there does not cover it.
TEST_F(Secured, ConnectToKeepsTheTargetsName) {
  struct Case {
    std::string name;
    Server server;
    bool withPort;        // --connect-to names the port, or leaves the target's
    std::string causeID;  // empty when the check passes
  };
  const Case cases[] = {
      {"with a port", OtherName, true, ""},
      {"without a port", OtherName, false, ""},
      {"a certificate for localhost", Good, true, "name_mismatch"},
  };
  for (const auto& c : cases) {
    for (const auto& tr : transports) {
      SCOPED_TRACE(c.name + " over " + tr.name);
      const std::string port = TLSPort(c.server);
      const std::string target = "turns:" + std::string(testsupport::OtherName) + ":" + port + tr.query;
      const std::string connectTo = "127.0.0.1" + (c.withPort ? ":" + port : "");
      auto r = Check(Plus({"--format", "json", "--connect-to", connectTo}, Plus(Trusting(), {target})));
      EXPECT_EQ(r.status, c.causeID.empty() ? 0 : 1) << r.out << r.err;
      Json doc;
      ASSERT_TRUE(ParsedJson(r, doc, 1));
      const Json& t = doc["targets"][0];
      EXPECT_EQ(t["target"].text,
                "turns:" + std::string(testsupport::OtherName) + ":" + port + "?transport=" + tr.name);
      EXPECT_EQ(t["server"].text, "127.0.0.1:" + port) << r.out;
      if (c.causeID.empty()) {
        EXPECT_TRUE(t["ok"].boolean) << r.out;
        EXPECT_TRUE(t["tls"]["verified"].boolean) << r.out;
        EXPECT_EQ(t["tls"]["subject"].text, "CN=" + std::string(testsupport::OtherName) + ",O=Quorvane Tests");
        EXPECT_EQ(t["datagrams"]["received"].number, 5) << r.out;
      } else {
        EXPECT_FALSE(t["ok"].boolean) << r.out;
        EXPECT_EQ(t["cause"]["id"].text, c.causeID) << r.out;
      }
    }
  }
}

// --alpn offers "stun.turn", which coturn agrees to.
TEST_F(Secured, AlpnNegotiatesStunTurn) {
  for (const auto& tr : transports) {
    const std::string target = Target("turns", Good, tr);
    SCOPED_TRACE(target);
    auto r = Check(Plus({"--format", "json", "--alpn"}, Plus(Trusting(), {target})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    EXPECT_TRUE(doc["targets"][0]["ok"].boolean) << r.out;
    EXPECT_EQ(doc["targets"][0]["tls"]["alpn"].text, "stun.turn") << r.out;

    auto text = Check(Plus({"--alpn"}, Plus(Trusting(), {target})));
    EXPECT_NE(LineStartingWith(text.out, "  handshake ").find(", ALPN stun.turn"), std::string::npos) << text.out;
  }
}

// GnuTLS is opened on the first handshake's behalf only: a run of plain targets never maps it,
// as the dynamic loader's own account of the files it opens shows.
TEST_F(Secured, OnlySecuredTargetsLoadGnuTLS) {
  const std::vector<std::string> debug = {"LD_DEBUG=files"};
  auto secured = Check(Plus(Trusting(), {Target("stuns", Good, transports[0])}), debug);
  EXPECT_EQ(secured.status, 0) << secured.out << secured.err;
  if (secured.err.find("file=") == std::string::npos) {
    GTEST_SKIP() << "the dynamic loader says nothing of the files it opens here (LD_DEBUG):\n" << secured.err;
  }
  EXPECT_NE(secured.err.find("libgnutls"), std::string::npos) << secured.err;

  const std::string plain = "127.0.0.1:" + std::to_string(servers_->Get(Good).Port());
  for (const std::string& target : {"stun:" + plain, "stun:" + plain + "?transport=tcp"}) {
    SCOPED_TRACE(target);
    auto r = Check({target}, debug);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("file="), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("libgnutls"), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------------------------------------
// Servers that fail the handshake, or are no TLS listener: fake ones on loopback, and a port
// where nothing listens.

// The alert a fake server answers the client's hello with: handshake_failure.
constexpr uint8_t handshakeFailureAlert = 40;

TEST(SecuredFakeServers, NamesTheHandshakeFailureAndTheMissingListener) {
  using testsupport::FakeTCPServer;
  using testsupport::FakeUDPServer;
  // Reads the hello, answers it with the alert, and closes once the client has gone.
  FakeTCPServer alertingTCP([](int fd, std::stop_token stop) {
    if (testsupport::ReadTLSRecord(fd, stop).empty()) return;
    testsupport::WriteAll(fd, testsupport::FatalAlertRecord(handshakeFailureAlert, false));
    testsupport::DrainUntilClosed(fd, stop);
  });
  FakeUDPServer alertingUDP([](const testsupport::Bytes&, int) {
    return std::vector<FakeUDPServer::Reply>{{testsupport::FatalAlertRecord(handshakeFailureAlert, true)}};
  });
  // Accepts and closes at once, before any record.
  FakeTCPServer closing([](int, std::stop_token) {});

  struct Case {
    std::string name;
    std::string target;
    std::string id;
    std::string text;         // the start of the cause's text
    std::string failedStage;  // the stage that fails
  };
  const auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const Case cases[] = {
      {"alert over TLS", "turns:" + at(alertingTCP.Port()), "handshake_failure", "handshake failure: ", "handshake"},
      {"alert over DTLS", "turns:" + at(alertingUDP.Port()) + "?transport=udp", "handshake_failure",
       "handshake failure: ", "handshake"},
      {"alert to a STUN check", "stuns:" + at(alertingTCP.Port()), "handshake_failure",
       "handshake failure: ", "handshake"},
      {"refused", "turns:" + at(testsupport::ClosedTCPPort()), "no_tls_listener", "no TLS listener", "connect"},
      {"refused datagrams", "turns:" + at(testsupport::ClosedUDPPort()) + "?transport=udp", "no_tls_listener", "no TLS listener",
       "handshake"},
      {"closed at once", "turns:" + at(closing.Port()), "no_tls_listener", "no TLS listener", "handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.target);
    const std::vector<std::string> args = {"-t", "5", c.target};
    auto r = Check(Plus({"--format", "json"}, args));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_FALSE(t["ok"].boolean);
    EXPECT_EQ(t["cause"]["id"].text, c.id) << r.out;
    EXPECT_TRUE(StartsWith(t["cause"]["text"].text, c.text)) << t["cause"]["text"].text;
    EXPECT_EQ(StageOf(t, c.failedStage)["outcome"].text, "failed") << r.out;
    // No server showed a certificate.
    EXPECT_TRUE(t["tls"].IsNull() || t["tls"]["subject"].IsNull()) << r.out;

    auto text = Check(args);
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    EXPECT_TRUE(StartsWith(CauseLine(text.out), c.text)) << text.out;
    EXPECT_EQ(LineStartingWith(text.out, "  certificate "), "<missing>") << text.out;
  }
}

// A private CA that signs its servers directly: the server rightly sends its certificate alone,
// and trusting that CA (--ca-file) is all it takes.
TEST_F(Secured, APrivateCAWithoutIntermediatePassesOnceTrusted) {
  for (const auto& tr : transports) {
    const std::string target = Target("turns", DirectlySigned, tr);
    SCOPED_TRACE(target);
    auto r = Check(Plus(Trusting(), {target}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// A plain STUN/TURN port as a turns: target: coturn without TLS resets some connections at the
// hello and keeps others silent until the time runs out; the cause is the same every run.
TEST(SecuredPlainPort, IsNoTLSListenerEveryRun) {
  testsupport::Coturn plain;
  if (!plain.Ready()) GTEST_SKIP() << plain.Why();
  const std::string target = "turns:127.0.0.1:" + std::to_string(plain.Port());
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto r = Check({"--format", "json", "-t", "1", target});
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_EQ(t["cause"]["id"].text, "no_tls_listener") << r.out;
    EXPECT_TRUE(StartsWith(t["cause"]["text"].text, "no TLS listener: the server ")) << r.out;
  }
}

// A TLS port that a web server holds (as a router on 443 would hand it one): the handshake
// completes, then nothing answers STUN. gnutls-serv --http waits for an HTTP request's end,
// which a STUN message never brings.
TEST(SecuredWebServer, IsTLSNotSTUN) {
  TestCertificates certs;
  if (!certs.Ready()) GTEST_SKIP() << certs.Why();
  const int port = testsupport::FreePortPair();
  testsupport::RunOptions o;
  o.limit = std::chrono::seconds(60);
  testsupport::Started web("gnutls-serv", {"--http", "--port", std::to_string(port), "--x509certfile",
                                            certs.FullChain(), "--x509keyfile", certs.KeyFile()},
                           o);
  if (web.Pid() < 0) GTEST_SKIP() << "gnutls-serv could not be started";
  ASSERT_TRUE(testsupport::WaitForListener(port, std::chrono::seconds(5)));
  const std::string at = "127.0.0.1:" + std::to_string(port);
  for (const std::string& target : {"turns:" + at, "stuns:" + at}) {
    SCOPED_TRACE(target);
    auto r = Check({"--format", "json", "-t", "2", "--ca-file", certs.CAFile(), target});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_EQ(StageOf(t, "handshake")["outcome"].text, "ok") << r.out;
    EXPECT_EQ(t["cause"]["id"].text, "tls_not_stun") << r.out;
    EXPECT_EQ(t["cause"]["text"].text,
              "the TLS port answers, but not with STUN: nothing came back to the STUN request in time")
        << r.out;
  }
}

// ---------------------------------------------------------------------------------------------
// Command lines refused before anything is sent.

TEST(SecuredCommandLine, UsageErrors) {
  const std::string target = "turns:127.0.0.1:" + std::to_string(testsupport::ClosedTCPPort());
  struct Case {
    std::vector<std::string> args;
    std::string mentions;  // part of the message
  };
  const Case cases[] = {
      {{"--sni", "x", "stun:127.0.0.1"}, "--sni goes with stuns: and turns: targets"},
      {{"--insecure", "turn:127.0.0.1"}, "--insecure goes with stuns: and turns: targets"},
      {{"--alpn", "stun:127.0.0.1?transport=tcp"}, "--alpn goes with stuns: and turns: targets"},
      {{"--cert-warn", "30", "turn:127.0.0.1"}, "--cert-warn goes with stuns: and turns: targets"},
      {{"--connect-to", "127.0.0.1:99999", target}, "invalid --connect-to \"127.0.0.1:99999\""},
      {{"--connect-to", "127.0.0.1:0", target}, "invalid --connect-to"},
      {{"--connect-to", "[::1", target}, "invalid --connect-to"},
      {{"--cert-warn", "-1", target}, "invalid --cert-warn -1: want 0 to 36500 days"},
      {{"--cert-critical", "36501", target}, "invalid --cert-critical 36501"},
      {{"--cert-warn", "soon", target}, "cert-warn"},
      {{"--ca-file", "/nonexistent/ca.pem", target}, "invalid --ca-file \"/nonexistent/ca.pem\""},
      {{"--ca-file", "/", target}, "invalid --ca-file \"/\": is a directory"},
      {{"--ca-file", "/dev/null", target}, "invalid --ca-file \"/dev/null\": no certificate found"},
  };
  for (const auto& c : cases) {
    std::string shown = "arguments:";
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    auto r = Check(c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(StartsWith(r.err, "quorvane-check: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
  }
  // The windows' ends are allowed.
  for (const std::string days : {"0", "36500"}) {
    EXPECT_NE(Check({"--cert-warn", days, "--cert-critical", days, "-t", "2", target}).status, 2) << days;
  }
}

}  // namespace
