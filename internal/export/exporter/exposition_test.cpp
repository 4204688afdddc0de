/*
 * Table-driven checks of the exporter's pure functions, each case run under SCOPED_TRACE with its
 * name so that a failure names its case. They cover the probe timeout arithmetic, Accept header
 * negotiation, the OpenMetrics validator on the check report's own output and on hand-written
 * texts, the conversion to the text format, HTML escaping, and probe parameter parsing against a
 * small YAML config. They also cover how CheckSettings carries a module's TLS, credential and
 * software settings into the settings of a check. Configs and requests come from the local helpers
 * testConfig and probeRequest, and the check reports from checkreport::testfixtures.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/check/checkreport/testfixtures.h"
#include "internal/export/exporter/exporter.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;
using namespace checkreport::testfixtures;

TEST(ProbeTimeout, FollowsTheScrapeTimeoutLessTheMarginWithinTheModulesLimit) {
  struct Case {
    std::string name;
    std::chrono::milliseconds module;
    std::optional<std::string_view> header;
    std::chrono::milliseconds want;
  };
  // With a 5 s module, "3" gives 2500 ms, which shows a 500 ms margin, and "1.75" gives 1250 ms.
  // "0.6" would fall below the floor, so it is raised to MinProbeTimeout. Inputs that decimal
  // refuses, such as "1e1" or "2.", leave the module's timeout.
  const Case cases[] = {
      {"no header", 5s, std::nullopt, 5s},
      {"a longer scrape timeout", 5s, "10", 5s},
      {"a shorter one, less the margin", 5s, "3", 2500ms},
      {"fractions of a second", 5s, "1.75", 1250ms},
      {"white space around it", 5s, " 2 ", 1500ms},
      {"down to the floor, not below", 5s, "0.6", MinProbeTimeout},
      {"the floor does not raise the module's own", 100ms, "0.6", 100ms},
      {"zero is no timeout", 5s, "0", 5s},
      {"negative", 5s, "-1", 5s},
      {"exponent", 5s, "1e1", 5s},
      {"words", 5s, "soon", 5s},
      {"empty", 5s, "", 5s},
      {"a point without digits", 5s, "2.", 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProbeTimeout(c.module, c.header), c.want);
  }
}

TEST(WantsOpenMetrics, OnlyWhenAskedForAtLeastAsMuchAsTheTextFormat) {
  struct Case {
    std::optional<std::string_view> accept;
    bool want;
  };
  // The first header asks for OpenMetrics 1.0.0 at the implied weight of 1, above the text
  // format's 0.5. The equal-weights case shows OpenMetrics winning ties, and the weight 0.4 case
  // shows the text format winning when it is weighted higher.
  const Case cases[] = {
      // What Prometheus 2 sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       true},
      {"application/openmetrics-text", true},
      {"Application/OpenMetrics-Text; Version=\"1.0.0\"; q=0.9", true},
      {"application/openmetrics-text;version=1.0.0;q=0.5, text/plain;q=0.5", true},
      {"text/plain;version=0.0.4;q=0.5,application/openmetrics-text;version=1.0.0;q=0.4", false},
      {"application/openmetrics-text;version=0.0.1", false},
      {"application/openmetrics-text;version=2.0.0", false},
      {"application/openmetrics-text;q=0", false},
      {"application/openmetrics-text;q=bogus", false},
      {"text/plain", false},
      {"*/*", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept ? std::string(*c.accept) : "no header");
    EXPECT_EQ(WantsOpenMetrics(c.accept), c.want);
  }
}

TEST(ValidOpenMetrics, TakesTheChecksExpositionAndRefusesWhatAStrictParserRefuses) {
  auto failing = FailingTURN();
  // A cause id with a backslash, quotes and a line feed puts escaped characters into the report's
  // own output, which must still validate.
  failing.cause->id = "back\\slash \"quoted\"\nnext line";
  EXPECT_TRUE(ValidOpenMetrics(checkreport::OpenMetrics({PassingTURN(), failing, PassingSTUN()})));
  // A report of no checks must validate too.
  EXPECT_TRUE(ValidOpenMetrics(checkreport::OpenMetrics({})));

  // A gauge family with all three kinds of metadata, used as a prefix by several cases.
  const std::string gauge =
      "# HELP a_seconds time\n"
      "# TYPE a_seconds gauge\n"
      "# UNIT a_seconds seconds\n"
      "a_seconds{x=\"1\"} 0.5\n";
  struct Case {
    std::string name;
    std::string text;
    bool want;
  };
  // "a family twice" interrupts a_seconds with b and then returns to it. "a carriage return" fails
  // because trim keeps the "\r", so "1\r" is no number.
  const Case cases[] = {
      {"a gauge with a unit", gauge + "# EOF\n", true},
      {"a counter", "# TYPE c counter\nc_total 1\nc_created 1.7e9\n# EOF\n", true},
      {"a sample without metadata", "x 1 1700000000\n# EOF\n", true},
      {"NaN and infinities", "# TYPE g gauge\ng{a=\"1\"} NaN\ng{a=\"2\"} +Inf\ng{a=\"3\"} -Inf\n# EOF\n", true},
      {"no EOF", gauge, false},
      {"text after EOF", gauge + "# EOF\nx 1\n", false},
      {"a comment of our own", gauge + "# the check passed\n# EOF\n", false},
      {"a bare #", gauge + "#\n# EOF\n", false},
      {"metadata after a sample", "a_seconds 1\n# TYPE a_seconds gauge\n# EOF\n", false},
      {"a family twice", gauge + "b 1\na_seconds{x=\"2\"} 1\n# EOF\n", false},
      {"two TYPE lines", "# TYPE g gauge\n# TYPE g gauge\ng 1\n# EOF\n", false},
      {"an unknown type", "# TYPE g meter\ng 1\n# EOF\n", false},
      {"a unit the name does not end in", "# TYPE g gauge\n# UNIT g seconds\ng 1\n# EOF\n", false},
      {"a counter sample without _total", "# TYPE c counter\nc 1\n# EOF\n", false},
      {"a bad escape in a label", "g{a=\"\\t\"} 1\n# EOF\n", false},
      {"a bad escape in HELP", "# HELP g a \\t b\ng 1\n# EOF\n", false},
      {"a label twice", "g{a=\"1\",a=\"2\"} 1\n# EOF\n", false},
      {"a trailing comma", "g{a=\"1\",} 1\n# EOF\n", false},
      {"an unquoted label value", "g{a=1} 1\n# EOF\n", false},
      {"a label name with a colon", "g{a:b=\"1\"} 1\n# EOF\n", false},
      {"a name starting with a digit", "1g 1\n# EOF\n", false},
      {"a value that is no number", "g 1,5\n# EOF\n", false},
      {"no value", "g\n# EOF\n", false},
      {"two spaces", "g  1\n# EOF\n", false},
      {"bytes outside UTF-8", "g{a=\"\xff\"} 1\n# EOF\n", false},
      {"a carriage return", "g 1\r\n# EOF\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidOpenMetrics(c.text), c.want) << c.text;
  }
}

TEST(TextFormat, DropsUnitsAndEOFAndUnescapesQuotesInHelp) {
  // The HELP text holds an escaped quote, an escaped backslash and \n. The expected output shows
  // only the quote unescaped, and the label value keeps its escaped quote.
  const std::string in =
      "# HELP a_seconds the \\\"time\\\" with a \\\\ and\\na line feed\n"
      "# TYPE a_seconds gauge\n"
      "# UNIT a_seconds seconds\n"
      "a_seconds{x=\"q\\\"\"} 0.5\n"
      "# EOF\n";
  const std::string want =
      "# HELP a_seconds the \"time\" with a \\\\ and\\na line feed\n"
      "# TYPE a_seconds gauge\n"
      "a_seconds{x=\"q\\\"\"} 0.5\n";
  EXPECT_EQ(TextFormat(in), want);

  // Run on a real report, which comes out without UNIT or EOF lines and still carries the
  // probe_success sample for the fixture's target.
  const std::string report = TextFormat(checkreport::OpenMetrics({PassingTURN(), FailingTURN()}));
  EXPECT_EQ(report.find("# UNIT"), std::string::npos) << report;
  EXPECT_EQ(report.find("# EOF"), std::string::npos) << report;
  EXPECT_NE(report.find("probe_success{target=\"turn:127.0.0.1:3478?transport=udp\""), std::string::npos) << report;
}

TEST(EscapeHTML, EscapesMarkupQuotesAndControls) {
  // The control case shows the output of EscapeControls left as it is, since a backslash is not a
  // markup character. An invalid byte becomes \xff in the same way.
  const std::pair<std::string, std::string> cases[] = {
      {"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=udp"},
      {"<script>alert(\"x\")</script>", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
      {"a & b's", "a &amp; b&#39;s"},
      {"line\nbreak\x1b[31m", "line\\nbreak\\x1b[31m"},
      {"\xff", "\\xff"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(EscapeHTML(in), want);
  }
}

// A config with a module without credentials and one whose password comes from the environment.
exporterconfig::Config testConfig() {
  // stun has no credentials and no target list. turn_pw takes its password from the environment
  // and admits two TURN targets on 127.0.0.1.
  constexpr std::string_view yaml =
      "modules:\n"
      "  stun: {timeout: 2s}\n"
      "  turn_pw:\n"
      "    user: demo\n"
      "    password_env: TEST_PASSWORD\n"
      "    allowed_targets: [\"turn:127.0.0.1\", \"turn:127.0.0.1?transport=tcp\"]\n";
  // Answers only TEST_PASSWORD, so loading does not depend on the process environment.
  auto env = [](const char* name) -> const char* {
    return std::string_view(name) == "TEST_PASSWORD" ? "not-to-be-shown" : nullptr;
  };
  auto config = exporterconfig::LoadText(yaml, "/etc/q.yml", env);
  EXPECT_TRUE(config) << config.Err().Message();
  return std::move(config.Value());
}

httpserver::Request probeRequest(std::vector<std::pair<std::string, std::string>> query) {
  httpserver::Request r;
  r.method = "GET";
  r.path = "/probe";
  r.query = std::move(query);
  return r;
}

TEST(ParseProbeParams, RefusesWhatCannotBeCheckedWithTheReason) {
  const auto config = testConfig();
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::string wantError;
  };
  const Case cases[] = {
      {{{"target", "stun:127.0.0.1"}}, "parameter \"module\" is missing"},
      {{{"module", "nope"}, {"target", "stun:127.0.0.1"}}, "unknown module \"nope\""},
      {{{"module", ""}, {"target", "stun:127.0.0.1"}}, "unknown module \"\""},
      {{{"module", "stun"}, {"module", "turn_pw"}, {"target", "stun:127.0.0.1"}},
       "parameter \"module\" is given more than once"},
      {{{"module", "stun"}}, "parameter \"target\" is missing"},
      {{{"module", "stun"}, {"target", "stun:a"}, {"target", "stun:b"}},
       "parameter \"target\" is given more than once"},
      {{{"module", "stun"}, {"target", "http://127.0.0.1/"}},
       "invalid target \"http://127.0.0.1/\": unknown scheme \"http\": want stun, stuns, turn or turns"},
      {{{"module", "turn_pw"}, {"target", "turn:demo:pw@127.0.0.1"}},
       "invalid target \"turn:***@127.0.0.1\": user part is not allowed: give credentials with --user, "
       "--password-file or --secret-file"},
      {{{"module", "turn_pw"}, {"target", "turns:127.0.0.1"}},
       "module \"turn_pw\" does not allow target \"turns:127.0.0.1:5349?transport=tcp\""},
      {{{"module", "turn_pw"}, {"target", "turn:evil.example"}},
       "module \"turn_pw\" does not allow target \"turn:evil.example:3478?transport=udp\""},
      {{{"module", "turn_pw"}, {"target", "turn:127.0.0.1:3479"}},
       "module \"turn_pw\" does not allow target \"turn:127.0.0.1:3479?transport=udp\""},
      {{{"module", "stun"}, {"target", "stun:127.0.0.1"}, {"debug", "yes"}},
       "invalid debug value \"yes\": want true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantError);
    auto got = ParseProbeParams(probeRequest(c.query), config);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }

  // The order of the parameters does not matter, and the canonical target lowercases the scheme
  // and the transport.
  auto ok = ParseProbeParams(
      probeRequest({{"target", "TURN:127.0.0.1:3478?transport=TCP"}, {"module", "turn_pw"}, {"debug", "true"}}),
      config);
  ASSERT_TRUE(ok) << ok.Err().Message();
  EXPECT_EQ(ok->module->name, "turn_pw");
  EXPECT_EQ(ok->target.Canonical(), "turn:127.0.0.1:3478?transport=tcp");
  EXPECT_TRUE(ok->debug);

  // Secured targets are checked as the others are.
  auto secured = ParseProbeParams(probeRequest({{"module", "stun"}, {"target", "stuns:localhost?transport=udp"}}), config);
  ASSERT_TRUE(secured) << secured.Err().Message();
  EXPECT_EQ(secured->target.Canonical(), "stuns:localhost:5349?transport=udp");
}

// The module's TLS settings, as targetcheck::TLSFor turns them into each secured target's.
TEST(CheckSettings, TakeTheModulesTLSSettings) {
  struct Case {
    std::string name;
    std::string target;
    std::string serverName, caFile;
    bool alpn, insecure;
    std::optional<tls::Options> want;
  };
  // A target without TLS gives nullopt. The host, lowercased, becomes both SNI and verify name,
  // and an IP address is used only as the verify name. The module's server name replaces both.
  // ALPN gives "stun.turn" for turns and "stun.nat-discovery" for stuns, and insecure is carried
  // over as given.
  const Case cases[] = {
      {"plain", "turn:turn.example.org", "", "", true, true, std::nullopt},
      {"the target's host", "turns:Turn.Example.org", "", "", false, false,
       tls::Options{"turn.example.org", "turn.example.org", "", "", false}},
      {"an IP address is sent by no SNI", "stuns:[2001:db8::1]?transport=udp", "", "", false, false,
       tls::Options{"", "2001:db8::1", "", "", false}},
      {"the module's name and settings", "turns:192.0.2.1", "turn.example.org", "/etc/ca.pem", true, true,
       tls::Options{"turn.example.org", "turn.example.org", "/etc/ca.pem", "stun.turn", true}},
      {"ALPN for a STUN target", "stuns:192.0.2.1", "", "", true, false,
       tls::Options{"", "192.0.2.1", "", "stun.nat-discovery", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exporterconfig::Module m;
    m.serverName = c.serverName;
    m.caFile = c.caFile;
    m.alpn = c.alpn;
    m.insecure = c.insecure;
    const auto got = targetcheck::TLSFor(*targeturi::Parse(c.target), CheckSettings(m, 1s, nullptr)->tls);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->sni, c.want->sni);
    EXPECT_EQ(got->verifyName, c.want->verifyName);
    EXPECT_EQ(got->caFile, c.want->caFile);
    EXPECT_EQ(got->alpn, c.want->alpn);
    EXPECT_EQ(got->insecure, c.want->insecure);
  }
}

// The module's credentials, relay check and family; never expiry windows.
TEST(CheckSettings, TakeTheModulesCredentialsAndRelayCheck) {
  enum class Secret { None, Password, Shared };
  struct Case {
    std::string name;
    Secret secret;
    std::optional<exporterconfig::Family> family;
    std::optional<ipaddr::Family> wantFamily;
  };
  // The expected family is simply the module's family, or nullopt when the module sets none.
  const Case cases[] = {
      {"no credentials, the server's family", Secret::None, std::nullopt, std::nullopt},
      {"a password, IPv4 relays", Secret::Password, ipaddr::Family::V4, ipaddr::Family::V4},
      {"a shared secret, IPv6 relays", Secret::Shared, ipaddr::Family::V6, ipaddr::Family::V6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exporterconfig::Module m;
    // Values that differ from a fresh Module's show that count, relayCheck, ttl and separator are
    // copied from the module.
    m.count = 7;
    m.relayCheck = false;
    m.family = c.family;
    m.ttl = 3600s;
    m.restSeparator = "/";
    if (c.secret != Secret::None) {
      m.user = "demo";
      m.secretSource = "environment variable TURN_SECRET";
    }
    if (c.secret == Secret::Password) m.password = credentials::Secret("pw");
    if (c.secret == Secret::Shared) m.sharedSecret = credentials::Secret("shared");
    const auto log = std::make_shared<const logging::Logger>("probe", logging::Level::Debug, nullptr);
    const auto got = CheckSettings(m, 2500ms, log);
    EXPECT_EQ(got->timeout, 2500ms);
    EXPECT_EQ(got->log, log);
    EXPECT_EQ(got->count, 7);
    EXPECT_FALSE(got->relayCheck);
    EXPECT_EQ(got->relayFamily, c.wantFamily);
    // Expiry windows stay at zero whatever the module sets, and no connect address or local IP is
    // set.
    EXPECT_EQ(got->windows.warnDays, 0);
    EXPECT_EQ(got->windows.criticalDays, 0);
    EXPECT_TRUE(got->connectTo.empty());
    EXPECT_FALSE(got->localIP);
    // Credentials are present only when the module has a user and a secret.
    ASSERT_EQ(got->credentials != nullptr, c.secret != Secret::None);
    if (c.secret == Secret::None) continue;
    const auto& creds = *got->credentials;
    EXPECT_EQ(creds.user, "demo");
    EXPECT_EQ(creds.source, "environment variable TURN_SECRET");
    EXPECT_EQ(creds.password ? creds.password->View() : "", c.secret == Secret::Password ? "pw" : "");
    EXPECT_EQ(creds.sharedSecret ? creds.sharedSecret->View() : "", c.secret == Secret::Shared ? "shared" : "");
    EXPECT_EQ(creds.ttl, 3600s);
    EXPECT_EQ(creds.separator, "/");
  }
}

// The software text the exporter gives goes into the settings unless the module leaves it out.
TEST(CheckSettings, NameTheSoftwareUnlessTheModuleSaysNot) {
  // The software text passed to CheckSettings appears only when the module's software flag is
  // true, and is empty otherwise.
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "software: true" : "software: false");
    exporterconfig::Module m;
    m.software = named;
    EXPECT_EQ(CheckSettings(m, 1s, nullptr, "quorvane-check 9.8.7")->software, named ? "quorvane-check 9.8.7" : "");
  }
}

}  // namespace
}  // namespace exporter
