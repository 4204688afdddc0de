// quorvane-check against real coturn servers on loopback, one server per configuration:
// static users, loopback peers refused, REST credentials, a wrong external IP, an open relay
// and allocation quotas. Runs are timed, signalled and limited by quotas, so the file runs
// alone (RUN_SERIAL).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/ipaddr/ipaddr.h"
#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/checkrun.h"
#include "tests/support/coturn.h"
#include "tests/support/fakeserver.h"
#include "tests/support/json.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/turnreplies.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Check;
using testsupport::Coturn;
using testsupport::StartsWith;
using testsupport::EchoOf;
using testsupport::CoturnOptions;
using testsupport::EndsWith;
using testsupport::Json;
using testsupport::LineStartingWith;
using testsupport::Lines;
using testsupport::ParsedJson;
using testsupport::Plus;
using testsupport::RunResult;
using testsupport::SecretFiles;
using testsupport::StageNames;
using testsupport::StageOf;

// Only the fixed start of the no_data cause is matched: the relayed addresses that follow it carry
// ports the server picks, so they differ from run to run.
const std::string noDataText = "no data came back through the relays (relayed ";

// ---------------------------------------------------------------------------------------------
// Text reports.

// The text after "cause: " on the cause line, or "<missing>".
std::string CauseLine(const std::string& out) {
  // Lines are scanned in order and the first match is returned, so with several failing targets
  // this is the first one's cause.
  for (const auto& l : Lines(out)) {
    auto at = l.find("cause: ");
    // "cause: " must be the first non-space text of the line, so the words inside another line's
    // text never count; at + 7 skips the seven characters of "cause: ". Example: "  cause: wrong
    // password" gives at 2, which is also the first non-space index, and the result "wrong
    // password".
    if (at != std::string::npos && l.find_first_not_of(' ') == at) return l.substr(at + 7);
  }
  // A sentinel that no real cause text equals, so EXPECT_NE against it fails with the whole output
  // shown.
  return "<missing>";
}

// A time stamp of RFC 3339 in UTC, seconds from now.
std::string UTCStamp(long fromNow) {
  // fromNow may be negative, which gives a stamp in the past, as the expired REST case needs.
  const std::time_t t = std::time(nullptr) + fromNow;
  std::tm tm{};
  // gmtime_r fills the caller's tm and keeps no shared static buffer, so the stamp is UTC whatever
  // TZ the test runs under.
  gmtime_r(&t, &tm);
  char buf[32];
  // Every field is zero-padded to a fixed width, so two such stamps compare as strings in time
  // order; the REST tests rely on this for EXPECT_GE and EXPECT_LE on std::string.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Whole seconds with a literal Z only: fractions or numeric offsets do not match. It is used whole
// with regex_match, and inside a cause line with regex_search.
const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// Runs args in both formats with every log scope at its most verbose and expects secret nowhere
// in the output. A log variable's value is "all" or a list of scopes, so "all" is what turns
// the debug lines on; the debug lines must then be there.
void ExpectNeverShown(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& secret) {
  // The secret must stay hidden in both the text and the JSON report, which are produced by
  // separate code.
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE("format " + format);
    // The debug and trace variables are appended to the case's own environment, so a case that
    // passes the secret through the environment still gets full logging.
    auto r = Check(Plus({"--format", format}, args), Plus(env, {"QUORVANE_LOG_DEBUG=all", "QUORVANE_LOG_TRACE=all"}));
    // The run may pass or fail; only a status of -1 fails here, and what the output contains is
    // checked next.
    EXPECT_NE(r.status, -1) << r.err;
    // Without debug lines the secret check below would pass even if logging were off entirely, so
    // their presence is required first.
    EXPECT_NE(r.err.find(" DEBUG: "), std::string::npos) << "no debug lines:\n" << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << "stdout shows it:\n" << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << "stderr shows it:\n" << r.err;
  }
}

// ---------------------------------------------------------------------------------------------
// One coturn per configuration, shared by the cases of a suite. Self::Options() says how.

template <typename Self>
class SharedCoturn : public ::testing::Test {
 protected:
  // Runs once per suite. server() is a function-local static inside a template, so each Self gets
  // its own instance and the suites never share a server.
  static void SetUpTestSuite() { server() = std::make_unique<Coturn>(Self::Options()); }
  // Destroying the Coturn at the end of each suite keeps its server from outliving its suite's
  // cases.
  static void TearDownTestSuite() { server().reset(); }
  void SetUp() override {
    // The null test covers a suite whose SetUpTestSuite left no server; with it, every case body
    // can call server() freely because it is known to be present and ready.
    if (!server() || !server()->Ready()) GTEST_SKIP() << (server() ? server()->Why() : "no server");
  }

  // A function-local static needs no out-of-class definition for each instantiation of the
  // template.
  static std::unique_ptr<Coturn>& server() {
    static std::unique_ptr<Coturn> s;
    return s;
  }
  // The port comes from the running server, so a target is only valid after SetUpTestSuite has
  // succeeded.
  static std::string hostPort() { return "127.0.0.1:" + std::to_string(server()->Port()); }
  // scheme:127.0.0.1:port?transport=t, the canonical form of a target.
  static std::string uri(const std::string& scheme, const std::string& transport = "udp") {
    return scheme + ":" + hostPort() + "?transport=" + transport;
  }

  // A new SecretFiles for each case, so files written by one case are not seen by the next.
  SecretFiles files_;
};

// Long-term credentials: user demo with TurnPassword().
class StaticUsers : public SharedCoturn<StaticUsers> {
 public:
  // Compared with LoopbackPeersRefused only the fourth value differs, true here; QuotaOfOne and
  // QuotaOfTwo change only the first.
  static CoturnOptions Options() { return {0, "", nullptr, true}; }

 protected:
  std::vector<std::string> credentials() {
    // Each call writes a fresh file, so calling credentials() twice in a case makes two files with
    // the same content.
    return {"--user", testsupport::TurnUser, "--password-file", files_.Write(testsupport::TurnPassword() + "\n")};
  }
};

TEST_F(StaticUsers, TurnPassesOverUDPAndTCP) {
  struct Case {
    std::string transport;
    std::string given;  // the URI on the command line
  };
  // The UDP case gives the URI without a transport, so the check must fill in udp: the canonical
  // target then gains "?transport=udp" while the uri field keeps the given form.
  const Case cases[] = {{"udp", "turn:" + hostPort()}, {"tcp", uri("turn", "tcp")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string target = uri("turn", c.transport);

    auto r = Check(Plus({"--format", "json"}, Plus(credentials(), {c.given})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    // ParsedJson must succeed for the rest of the case to mean anything, so a failure stops this
    // case here.
    ASSERT_TRUE(ParsedJson(r, doc));
    EXPECT_EQ(doc["passed"].number, 1);
    EXPECT_EQ(doc["failed"].number, 0);
    ASSERT_EQ(doc["targets"].items.size(), 1u);
    const Json& t = doc["targets"][0];
    EXPECT_EQ(t["uri"].text, c.given);
    EXPECT_EQ(t["target"].text, target);
    EXPECT_EQ(t["kind"].text, "turn");
    EXPECT_EQ(t["transport"].text, c.transport);
    EXPECT_TRUE(t["ok"].boolean);
    EXPECT_EQ(t["server"].text, hostPort());
    // rfind with a start position of 0 only looks at position 0, so a result of 0 means the string
    // starts with the prefix.
    EXPECT_EQ(t["local"].text.rfind("127.0.0.1:", 0), 0u) << t["local"].text;
    // Two relayed addresses: the relay check holds two allocations at once and sends between them.
    ASSERT_EQ(t["relayed"].items.size(), 2u);
    for (const auto& a : t["relayed"].items) EXPECT_EQ(a.text.rfind("127.0.0.1:", 0), 0u) << a.text;
    EXPECT_EQ(StageNames(t), (std::vector<std::string>{"resolve", "connect", "allocate", "relay check", "release"}));
    for (const auto& s : t["stages"].items) {
      EXPECT_EQ(s["outcome"].text, "ok") << s["name"].text;
      // Every stage reports its duration as a number, even a stage that took almost no time.
      EXPECT_EQ(s["seconds"].kind, Json::Kind::Number) << s["name"].text;
      EXPECT_FALSE(s.Has("error")) << s["name"].text;
    }
    EXPECT_EQ(t["datagrams"]["sent"].number, 5);
    EXPECT_EQ(t["datagrams"]["received"].number, 5);
    EXPECT_EQ(t["datagrams"]["loss_ratio"].number, 0);
    for (const char* k : {"min", "avg", "max", "mdev"}) {
      EXPECT_EQ(t["rtt_seconds"][k].kind, Json::Kind::Number) << k;
    }
    // Only the order of min and max is checked, since round-trip times on loopback vary from run
    // to run.
    EXPECT_LE(t["rtt_seconds"]["min"].number, t["rtt_seconds"]["max"].number);
    EXPECT_EQ(t["release"].kind, Json::Kind::String);
    // rest_expiry is present only with REST credentials; static credentials must leave it out.
    EXPECT_FALSE(t.Has("rest_expiry"));
    // The cause key is present and null on success; an absent key would fail here even though
    // IsNull might hold.
    EXPECT_TRUE(t.Has("cause"));
    EXPECT_TRUE(t["cause"].IsNull());

    // The text run is given the canonical target, so the PASS line can be found by that exact
    // prefix.
    auto text = Check(Plus(credentials(), {target}));
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_TRUE(EndsWith(LineStartingWith(text.out, target), "PASS")) << text.out;
    // Each stage has its own line indented two spaces under the target line.
    for (const char* stage : {"resolve", "connect", "allocate", "relay check", "release"}) {
      EXPECT_NE(LineStartingWith(text.out, std::string("  ") + stage), "<missing>") << stage << "\n" << text.out;
    }
    EXPECT_NE(text.out.find("5 sent, 5 received, 0% loss"), std::string::npos) << text.out;
    // The summary is the last line, with a singular "target" for one.
    EXPECT_EQ(Lines(text.out).back(), "1 target: 1 passed, 0 failed");
  }
}

TEST_F(StaticUsers, StunPassesWithTheMappedAddressLocal) {
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    const std::string target = uri("stun", transport);
    // On loopback no translation lies between client and server, so the mapped address must equal
    // the local one exactly, port included.
    auto r = Check({"--format", "json", "-l", "127.0.0.1", target});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc));
    const Json& t = doc["targets"][0];
    EXPECT_EQ(t["target"].text, target);
    EXPECT_EQ(t["kind"].text, "stun");
    EXPECT_EQ(t["transport"].text, transport);
    EXPECT_TRUE(t["ok"].boolean);
    EXPECT_EQ(t["server"].text, hostPort());
    EXPECT_EQ(t["local"].text.rfind("127.0.0.1:", 0), 0u) << t["local"].text;
    EXPECT_EQ(t["mapped"].text, t["local"].text);
    EXPECT_EQ(StageNames(t), (std::vector<std::string>{"resolve", "connect", "binding"}));
    for (const auto& s : t["stages"].items) EXPECT_EQ(s["outcome"].text, "ok") << s["name"].text;
    EXPECT_TRUE(t["cause"].IsNull());
    EXPECT_EQ(doc["passed"].number, 1);

    // The text run leaves out -l and still expects a pass and a binding line.
    auto text = Check({target});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_TRUE(EndsWith(LineStartingWith(text.out, target), "PASS")) << text.out;
    EXPECT_NE(LineStartingWith(text.out, "  binding"), "<missing>") << text.out;
    EXPECT_EQ(Lines(text.out).back(), "1 target: 1 passed, 0 failed");
  }
}

// The password from a file with or without one line ending, or from the environment; options
// before or after the URI.
TEST_F(StaticUsers, PasswordSources) {
  const std::string pw = testsupport::TurnPassword();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::string target = uri("turn");
  // The last two cases put the options after the URI, so both option orders are covered.
  const Case cases[] = {
      {"file with LF", {"--user", "demo", "--password-file", files_.Write(pw + "\n"), target}, {}},
      {"file with CRLF", {"--user", "demo", "--password-file", files_.Write(pw + "\r\n"), target}, {}},
      {"file without line end", {target, "--password-file", files_.Write(pw), "--user", "demo"}, {}},
      {"environment", {target, "--user", "demo"}, {"QUORVANE_PASSWORD=" + pw}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the source of the password is under test here, so the relay check is skipped to keep
    // each run short.
    auto r = Check(Plus({"--no-relay-check"}, c.args), c.env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(EndsWith(LineStartingWith(r.out, target), "PASS")) << r.out;
  }
}

// The release stage still runs and passes when the relay check before it is skipped.
TEST_F(StaticUsers, NoRelayCheckSkipsIt) {
  auto r = Check(Plus({"--no-relay-check", "--format", "json"}, Plus(credentials(), {uri("turn")})));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc));
  const Json& t = doc["targets"][0];
  EXPECT_TRUE(t["ok"].boolean);
  EXPECT_EQ(StageOf(t, "allocate")["outcome"].text, "ok");
  EXPECT_EQ(StageOf(t, "relay check")["outcome"].text, "skipped");
  EXPECT_EQ(StageOf(t, "release")["outcome"].text, "ok");
}

// --peer: one allocation, its channel to quorvane-check --echo and back; with the peer gone,
// nothing comes back and the cause names the peer.
TEST_F(StaticUsers, RelayCheckThroughAnEchoPeer) {
  const int port = testsupport::FreePortPair();
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  {
    testsupport::RunOptions options;
    options.limit = 30s;
    testsupport::Started echo(testsupport::CheckBinary(), {"--echo", peer}, options);
    // A non-positive pid means the echo process did not start; Finish() then supplies its stderr
    // for the failure message.
    ASSERT_GT(echo.Pid(), 0) << echo.Finish().err;
    // The check runs only after the peer has echoed once, so a slow start of the peer cannot fail
    // the relay check.
    ASSERT_EQ(EchoOf(port, "ready?"), "ready?");
    for (const std::string transport : {"udp", "tcp"}) {
      SCOPED_TRACE(transport);
      auto r = Check(Plus({"--peer", peer, "--format", "json"}, Plus(credentials(), {uri("turn", transport)})));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      Json doc;
      ASSERT_TRUE(ParsedJson(r, doc));
      const Json& t = doc["targets"][0];
      EXPECT_TRUE(t["ok"].boolean);
      EXPECT_EQ(t["peer"].text, peer);
      // With --peer the check makes a single allocation, so only one relayed address is reported.
      EXPECT_EQ(t["relayed"].items.size(), 1u);
      const Json& check = StageOf(t, "relay check");
      EXPECT_EQ(check["outcome"].text, "ok");
      EXPECT_EQ(check["steps"][0]["outcome"].text, "skipped");  // allocate B
      EXPECT_EQ(t["datagrams"]["received"].number, 5);
    }
    auto text = Check(Plus({"--peer", peer}, Plus(credentials(), {uri("turn")})));
    // The text report names the echo peer ahead of the datagram counts.
    EXPECT_NE(text.out.find("echo peer " + peer + "; 5 sent, 5 received"), std::string::npos) << text.out;
    // SIGTERM ends the echo peer; the test expects it to exit with status 0 afterwards.
    ASSERT_EQ(::kill(echo.Pid(), SIGTERM), 0);
    EXPECT_EQ(echo.Finish().status, 0);
  }
  // -t 3 shortens the time spent waiting for data that the stopped peer can no longer return.
  auto r = Check(Plus({"--peer", peer, "-t", "3"}, Plus(credentials(), {uri("turn")})));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Dots in the peer and the server address are escaped so they match only a literal dot; the
  // relayed port is [0-9]+ because the server picks it. regex_match requires the whole cause line
  // to match.
  const std::regex cause("no data came back from the echo peer " + std::regex_replace(peer, std::regex("\\."), "\\.") +
                          " through the relayed address 127\\.0\\.0\\.1:[0-9]+ \\(server " +
                          std::regex_replace(hostPort(), std::regex("\\."), "\\.") +
                          "\\): the peer may not be running or may not answer, the server's relay ports may be "
                          "blocked, or the server may not relay to the peer's address");
  EXPECT_TRUE(std::regex_match(CauseLine(r.out), cause)) << r.out;
}

TEST_F(StaticUsers, CredentialCauses) {
  struct Case {
    std::string name;
    std::vector<std::string> credentials;
    std::string id;
    std::string text;  // part of the cause's text
  };
  // For "no credentials" the expected text is empty; find("") returns 0, so any cause text is
  // accepted and only the id and the stages are checked for that case.
  const Case cases[] = {
      {"wrong password",
       {"--user", "demo", "--password-file", files_.Write("wrong-Pw-4f9c2e\n")},
       "wrong_credentials",
       "wrong password or realm"},
      {"no credentials", {}, "credentials_required", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Check(Plus({"--format", "json"}, Plus(c.credentials, {uri("turn")})));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc));
    const Json& t = doc["targets"][0];
    EXPECT_FALSE(t["ok"].boolean);
    EXPECT_EQ(t["cause"]["id"].text, c.id) << r.out;
    EXPECT_NE(t["cause"]["text"].text.find(c.text), std::string::npos) << t["cause"]["text"].text;
    const Json& allocate = StageOf(t, "allocate");
    EXPECT_EQ(allocate["outcome"].text, "failed") << r.out;
    // A failed stage must carry a non-empty error alongside the cause.
    EXPECT_FALSE(allocate["error"].text.empty()) << r.out;
    // Stages after a failed allocation are reported as "not run", not "skipped", which is the word
    // used when an option turns them off.
    EXPECT_EQ(StageOf(t, "relay check")["outcome"].text, "not run") << r.out;
    EXPECT_EQ(doc["failed"].number, 1);

    auto text = Check(Plus(c.credentials, {uri("turn")}));
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    EXPECT_TRUE(EndsWith(LineStartingWith(text.out, uri("turn")), "FAIL")) << text.out;
    // The text form marks the failing stage with FAILED on its own line.
    EXPECT_NE(LineStartingWith(text.out, "  allocate").find("FAILED"), std::string::npos) << text.out;
    EXPECT_NE(CauseLine(text.out), "<missing>") << text.out;
    EXPECT_NE(CauseLine(text.out).find(c.text), std::string::npos) << text.out;
    EXPECT_EQ(Lines(text.out).back(), "1 target: 0 passed, 1 failed");
  }
}

TEST_F(StaticUsers, WrongPasswordIsNeverShown) {
  const std::string wrong = "wrong-Pw-4f9c2e";
  // The wrong password is given once through a file over UDP and once through the environment over
  // TCP, so both sources and both transports are covered.
  ExpectNeverShown({"--user", "demo", "--password-file", files_.Write(wrong + "\n"), uri("turn")}, {}, wrong);
  ExpectNeverShown({"--user", "demo", uri("turn", "tcp")}, {"QUORVANE_PASSWORD=" + wrong}, wrong);
}

TEST_F(StaticUsers, SeveralTargetsInOrder) {
  const std::string stun = uri("stun"), turn = uri("turn");
  // The credential options stand between the two URIs; the STUN target needs none and must still
  // pass.
  auto r = Check({stun, "--user", "demo", "--password-file", files_.Write("wrong-Pw-4f9c2e\n"), turn});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto lines = Lines(r.out);
  // lines.size() stands for "not found"; only the first line starting with each target is kept.
  size_t stunAt = lines.size(), turnAt = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(stun, 0) == 0 && stunAt == lines.size()) stunAt = i;
    if (lines[i].rfind(turn, 0) == 0 && turnAt == lines.size()) turnAt = i;
  }
  ASSERT_LT(stunAt, lines.size()) << r.out;
  ASSERT_LT(turnAt, lines.size()) << r.out;
  EXPECT_LT(stunAt, turnAt) << r.out;
  EXPECT_TRUE(EndsWith(lines[stunAt], "PASS")) << r.out;
  EXPECT_TRUE(EndsWith(lines[turnAt], "FAIL")) << r.out;
  // Only the TURN target fails, so the first cause line is that target's.
  EXPECT_NE(CauseLine(r.out).find("wrong password or realm"), std::string::npos) << r.out;
  EXPECT_EQ(lines.back(), "2 targets: 1 passed, 1 failed");

  // The JSON run changes the order, with options after the URIs, and still expects the targets in
  // command-line order.
  auto j = Check({"--format", "json", stun, turn, "--user", "demo", "--password-file", files_.Write("wrong\n")});
  EXPECT_EQ(j.status, 1);
  Json doc;
  ASSERT_TRUE(ParsedJson(j, doc));
  ASSERT_EQ(doc["targets"].items.size(), 2u);
  EXPECT_EQ(doc["targets"][0]["target"].text, stun);
  EXPECT_TRUE(doc["targets"][0]["ok"].boolean);
  EXPECT_EQ(doc["targets"][1]["target"].text, turn);
  EXPECT_FALSE(doc["targets"][1]["ok"].boolean);
  EXPECT_EQ(doc["passed"].number, 1);
  EXPECT_EQ(doc["failed"].number, 1);
}

TEST_F(StaticUsers, MonitoringFormats) {
  const std::string stun = uri("stun"), turn = uri("turn");
  const std::string right = files_.Write(testsupport::TurnPassword() + "\n");
  const std::string wrong = files_.Write("wrong-Pw-4f9c2e\n");
  struct Case {
    std::vector<std::string> args;
    int wantStatus;
    std::string wantStart;  // the start of the status line
  };
  // Exit statuses follow the plugin convention: 0 OK, 1 warning, 2 critical, and the first line's
  // prefix must agree with the status.
  const Case cases[] = {
      {{stun, turn, "--user", "demo", "--password-file", right}, 0, "TURN OK - 2 targets passed | "},
      {{stun}, 0, "STUN OK - 1 target passed | "},
      {{turn, "--user", "demo", "--password-file", wrong}, 2, "TURN CRITICAL - 1 of 1 target failed: " + turn},
      // A warning range that any real round trip is above.
      {{turn, "--user", "demo", "--password-file", right, "-w", "0.000000001"}, 1, "TURN WARNING - 1 target passed; "},
      {{turn, "--user", "demo", "--password-file", right, "-c", ",0.000000001"}, 2, "TURN CRITICAL - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantStart);
    auto r = Check(Plus({"--format", "nagios"}, c.args));
    EXPECT_EQ(r.status, c.wantStatus) << r.out << r.err;
    // rfind with a start position of 0 only looks at position 0, so this checks that the output
    // starts with wantStart.
    EXPECT_EQ(r.out.rfind(c.wantStart, 0), 0u) << r.out;
    // Performance data comes after " | " on the first line; every case, failing ones included,
    // must carry a "_udp_total=" entry.
    EXPECT_NE(Lines(r.out).front().find("_udp_total="), std::string::npos) << r.out;
  }

  // The exposition of a real run, a failure included, as Prometheus's linter reads it.
  auto m = Check({"--format", "openmetrics", stun, turn, "--user", "demo", "--password-file", wrong});
  // One of the two targets fails, so the exit status is 1 in this format as well.
  EXPECT_EQ(m.status, 1) << m.err;
  EXPECT_TRUE(EndsWith(m.out, "# EOF\n")) << m.out;
  // position="2" ties the sample to the TURN target, the second on the command line.
  EXPECT_NE(m.out.find("probe_success{target=\"" + turn + "\",position=\"2\""), std::string::npos) << m.out;
  EXPECT_NE(m.out.find("cause=\"wrong_credentials\"} 1\n"), std::string::npos) << m.out;
  // The in-process checks above run first, so they still count on a machine without promtool.
  if (testsupport::Run("/bin/sh", {"-c", "command -v promtool"}).status != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  const std::string path = files_.Write(m.out);
  // The path goes in as $0 of sh -c, so it is never spliced into the command string itself.
  const auto lint = testsupport::Run("/bin/sh", {"-c", "exec promtool check metrics < \"$0\"", path});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  // The linter must pass and print nothing at all: any warning counts as a failure.
  EXPECT_EQ(lint.out + lint.err, "");
}

TEST_F(StaticUsers, TargetsFileWithCredentialsOfItsOwn) {
  const std::string turn = uri("turn"), stun = uri("stun");
  const std::string right = files_.Write(testsupport::TurnPassword() + "\n");
  const std::string wrong = files_.Write("wrong-Pw-4f9c2e\n");
  // The file mixes a comment line, a blank line, a tab as separator and a trailing "#" comment,
  // and all of these must be accepted.
  const std::string list = files_.Write("# a fleet\n" + turn + " user=demo password-file=" + right + "\n\n" + turn +
                                        "\tuser=demo password-file=" + wrong + "  # the stale one\n" + stun + "\n");
  // The same target twice with different credentials, a STUN target, then one from the command
  // line with the command line's credentials.
  auto r = Check({"--format", "json", "--targets", list, "--user", "demo", "--password-file", right, turn});
  // The second line's wrong password fails one target, so the whole run exits 1.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc));
  const auto& t = doc["targets"].items;
  // Four targets: three from the file, in file order, then the one from the command line.
  ASSERT_EQ(t.size(), 4u) << r.out;
  EXPECT_TRUE(t[0]["ok"].boolean) << r.out;
  EXPECT_EQ(t[1]["cause"]["id"].text, "wrong_credentials") << r.out;
  EXPECT_EQ(t[2]["kind"].text, "stun");
  EXPECT_TRUE(t[3]["ok"].boolean) << r.out;
  // Entries 0, 1 and 3 are the same TURN target with different credentials, and each is checked on
  // its own.
  for (size_t i : {size_t{0}, size_t{1}, size_t{3}}) EXPECT_EQ(t[i]["target"].text, turn);

  // A mistake in the file names its line, and nothing is checked.
  const std::string bad = files_.Write(turn + "\n" + turn + " pasword-file=" + right + "\n");
  // The second line misspells password-file; the file is read before anything is checked, so the
  // error stops the run.
  auto b = Check({"--targets", bad});
  // Status 2 is the usage error status, and stdout stays empty because no target was checked.
  EXPECT_EQ(b.status, 2);
  EXPECT_NE(b.err.find("targets file " + bad + ":2: unknown key \"pasword-file\""), std::string::npos) << b.err;
  EXPECT_EQ(b.out, "");
}

// Under --format nagios the status line comes first and stderr stays empty: a password file its
// group may read is the usual way to hand it to the monitoring user and says nothing; one that
// others may read is told once, in the long output, however many lines name it.
TEST_F(StaticUsers, NagiosKeepsWarningsInTheLongOutput) {
  const std::string turn = uri("turn");
  const std::string group = files_.Write(testsupport::TurnPassword() + "\n");
  // 0640 lets the group read the file but not others, and that must produce no warning.
  ASSERT_EQ(::chmod(group.c_str(), 0640), 0);
  auto g = Check({"--format", "nagios", "--user", "demo", "--password-file", group, turn});
  EXPECT_EQ(g.status, 0) << g.out << g.err;
  EXPECT_TRUE(StartsWith(g.out, "TURN OK - 1 target passed | ")) << g.out;
  EXPECT_EQ(g.out.find("warning:"), std::string::npos) << g.out;
  EXPECT_EQ(g.err, "");

  const std::string open = files_.Write(testsupport::TurnPassword() + "\n");
  // 0644 lets others read the file, which is what brings the warning.
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  std::string lines;
  // Three target lines and the command line all name the same file, four mentions in all, yet the
  // warning must appear only once.
  for (const auto& t : {uri("turn"), uri("turn", "tcp"), uri("stun")}) lines += t + " user=demo password-file=" + open + "\n";
  const std::string list = files_.Write(lines);
  auto o = Check({"--format", "nagios", "--targets", list, "--user", "demo", "--password-file", open});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  const auto out = Lines(o.out);
  ASSERT_GE(out.size(), 2u) << o.out;
  EXPECT_TRUE(StartsWith(out[0], "TURN OK - 3 targets passed | ")) << o.out;
  // The warning is the second line, right after the status line, so the status line stays first.
  EXPECT_EQ(out[1], "warning: password file " + open + " is readable by others") << o.out;
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return StartsWith(l, "warning:"); }), 1)
      << o.out;

  // Other formats say it on stderr, once.
  auto t = Check({"--targets", list, "--user", "demo", "--password-file", open});
  // Outside nagios the single warning goes to stderr with the program's prefix.
  EXPECT_EQ(t.err, "quorvane-check: warning: password file " + open + " is readable by others\n");
}

// Forty targets keep the plugin output within the 8 KB Nagios Core reads, and each target's
// perfdata labels are its own whatever the order of the list.
TEST_F(StaticUsers, NagiosFortyTargetsWithinEightKilobytes) {
  std::vector<std::string> targets;
  for (int i = 0; i < 20; ++i) {
    // Twenty hosts times two schemes give forty targets, all on the server's port.
    targets.push_back("turn:relay-" + std::to_string(i) + ".example.org:" + std::to_string(server()->Port()));
    targets.push_back("stun:relay-" + std::to_string(i) + ".example.org:" + std::to_string(server()->Port()));
  }
  // The names are never looked up: every check dials the server.
  const std::vector<std::string> common = Plus({"--format", "nagios", "--connect-to", hostPort()}, credentials());
  // The labels of the perfdata, each with its target's part.
  const auto labels = [](const std::string& out) {
    std::set<std::string> got;
    const std::string first = Lines(out).front();
    const auto bar = first.find(" | ");
    if (bar == std::string::npos) return got;
    std::istringstream perf(first.substr(bar + 3));
    // stream extraction splits on whitespace, so each item is one perfdata entry.
    for (std::string item; perf >> item;) got.insert(item.substr(0, item.find('=')));
    return got;
  };
  auto forward = Check(Plus(common, targets));
  EXPECT_EQ(forward.status, 0) << forward.out << forward.err;
  EXPECT_TRUE(StartsWith(forward.out, "TURN OK - 40 targets passed")) << forward.out;
  // 8192 bytes is the limit the test holds the whole output under, long output included.
  EXPECT_LT(forward.out.size(), 8192u) << forward.out;
  const std::vector<std::string> reversed(targets.rbegin(), targets.rend());
  auto backward = Check(Plus(common, reversed));
  EXPECT_EQ(backward.status, 0) << backward.out << backward.err;
  EXPECT_LT(backward.out.size(), 8192u) << backward.out;
  const auto got = labels(forward.out);
  // Equal label sets in both orders show that a label depends on its target, not on its place in
  // the list.
  EXPECT_EQ(got, labels(backward.out));
  // A label joins scheme, host, port and transport with underscores; with port 40000 it reads
  // "turn_relay-7.example.org_40000_udp_total".
  EXPECT_TRUE(got.count("turn_relay-7.example.org_" + std::to_string(server()->Port()) + "_udp_total")) << forward.out;
  EXPECT_TRUE(got.count("stun_relay-7.example.org_" + std::to_string(server()->Port()) + "_udp_total")) << forward.out;
}

// TURN over IPv6 and relays of either family, as the server's address and --family say.
TEST_F(StaticUsers, IPv6TransportsAndRelayFamilies) {
  if (!server()->HasIPv6()) GTEST_SKIP() << "the loopback has no ::1";
  const std::string v6 = "turn:[::1]:" + std::to_string(server()->Port());
  const std::string pw = files_.Write(testsupport::TurnPassword() + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string relayedPrefix;  // of both relayed addresses
  };
  // The third case reaches the server over IPv4 yet asks for IPv6 relays, and the fourth does the
  // reverse, so --family sets the relays' family apart from the transport's.
  const Case cases[] = {
      {{v6, "--family", "ipv6"}, "[::1]:"},
      {{v6 + "?transport=tcp", "--family", "ipv6"}, "[::1]:"},
      {{uri("turn"), "--family", "ipv6"}, "[::1]:"},
      {{v6, "--family", "ipv4"}, "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    // The trace shows the target and the family, the first and last arguments of each case.
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    auto r = Check(Plus({"--format", "json", "--user", "demo", "--password-file", pw}, c.args));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc));
    const auto& relayed = doc["targets"][0]["relayed"].items;
    ASSERT_EQ(relayed.size(), 2u) << r.out;
    for (const auto& e : relayed) EXPECT_EQ(e.text.rfind(c.relayedPrefix, 0), 0u) << e.text;
  }
  // An unknown family is a usage error, status 2.
  EXPECT_EQ(Check({"--family", "ipv5", uri("turn")}).status, 2);
}

// Peers on loopback are forbidden: the server refuses the permission the relay check asks for.
class LoopbackPeersRefused : public SharedCoturn<LoopbackPeersRefused> {
 public:
  // Only the fourth value differs from StaticUsers: false here.
  static CoturnOptions Options() { return {0, "", nullptr, false}; }
};

TEST_F(LoopbackPeersRefused, NamesThePeerRefusal) {
  const std::vector<std::string> args = {"--user", "demo", "--password-file",
                                         files_.Write(testsupport::TurnPassword() + "\n"), uri("turn")};
  auto r = Check(Plus({"--format", "json"}, args));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc));
  const Json& t = doc["targets"][0];
  // Allocations are granted; only the permission toward the other relayed address is refused.
  EXPECT_EQ(StageOf(t, "allocate")["outcome"].text, "ok") << r.out;
  EXPECT_EQ(StageOf(t, "relay check")["outcome"].text, "failed") << r.out;
  EXPECT_NE(StageOf(t, "relay check")["error"].text.find("403"), std::string::npos) << r.out;
  EXPECT_EQ(t["cause"]["id"].text, "peer_refused") << r.out;
  // The refused address is B's relayed one, on loopback.
  EXPECT_NE(t["cause"]["text"].text.find("refuses to relay to 127.0.0.1 (403 Forbidden to CreatePermission)"),
            std::string::npos)
      << r.out;
  // The JSON change names allowed-peer-ip, while the text form below is checked for
  // denied-peer-ip.
  EXPECT_NE(t["cause"]["change"].text.find("allowed-peer-ip"), std::string::npos) << r.out;

  auto text = Check(args);
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(LineStartingWith(text.out, "  relay check").find("FAILED"), std::string::npos) << text.out;
  EXPECT_NE(CauseLine(text.out).find("refuses to relay to 127.0.0.1"), std::string::npos) << text.out;
  EXPECT_NE(LineStartingWith(text.out, "  change: ").find("denied-peer-ip"), std::string::npos) << text.out;
}

// REST credentials derived from a shared secret.
class RestCredentials : public SharedCoturn<RestCredentials> {
 public:
  static constexpr const char* secret = "rest-Secret-8d1f3a";
  // The fifth value is the shared secret; the cases derive their credentials from the same
  // constant.
  static CoturnOptions Options() { return {0, "", nullptr, true, secret}; }
};

TEST_F(RestCredentials, SharedSecretPasses) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  // The secret is given from a file or from the environment, and both must pass.
  const Case cases[] = {
      {"file", {"--secret-file", files_.Write(std::string(secret) + "\n")}, {}},
      {"environment", {}, {std::string("QUORVANE_SECRET=") + secret}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no --ttl the expected expiry is a day (86400 s) after the run; stamps taken before and
    // after the run, with 120 s of slack on each side, bound it.
    const std::string earliest = UTCStamp(86400 - 120);
    auto r = Check(Plus({"--format", "json", "--user", "demo", uri("turn")}, c.args), c.env);
    const std::string latest = UTCStamp(86400 + 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc));
    const Json& t = doc["targets"][0];
    EXPECT_TRUE(t["ok"].boolean);
    EXPECT_EQ(StageOf(t, "relay check")["outcome"].text, "ok");
    const std::string expiry = t["rest_expiry"].text;
    EXPECT_TRUE(std::regex_match(expiry, rfc3339)) << expiry;
    // Both strings share the fixed-width UTC form, so string order is time order.
    EXPECT_GE(expiry, earliest);
    EXPECT_LE(expiry, latest);
  }
}

TEST_F(RestCredentials, RefusedCredentialsShowTheExpiry) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    long expiryFromNow;  // the expiry used, seconds from now
  };
  // The wrong secret keeps the default day ahead; the expired case sets --ttl=-3600, so its expiry
  // lies an hour in the past.
  const Case cases[] = {
      {"wrong secret", {"--secret-file", files_.Write("not-the-Secret-2b7e\n")}, 86400},
      {"expired", {"--secret-file", files_.Write(std::string(secret) + "\n"), "--ttl=-3600"}, -3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string earliest = UTCStamp(c.expiryFromNow - 120);
    auto r = Check(Plus({"--format", "json", "--user", "demo", uri("turn")}, c.args));
    const std::string latest = UTCStamp(c.expiryFromNow + 120);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc));
    const Json& t = doc["targets"][0];
    const std::string expiry = t["rest_expiry"].text;
    EXPECT_TRUE(std::regex_match(expiry, rfc3339)) << r.out;
    EXPECT_GE(expiry, earliest);
    EXPECT_LE(expiry, latest);
    EXPECT_EQ(t["cause"]["id"].text, "rest_credentials_refused") << r.out;
    const std::string& cause = t["cause"]["text"].text;
    EXPECT_NE(cause.find("wrong shared secret or clock skew"), std::string::npos) << cause;
    // The cause text repeats the expiry it used, so a reader can compare it with the server's
    // clock.
    EXPECT_NE(cause.find(expiry), std::string::npos) << cause;

    auto text = Check(Plus({"--user", "demo", uri("turn")}, c.args));
    EXPECT_EQ(text.status, 1);
    const std::string line = CauseLine(text.out);
    EXPECT_NE(line.find("wrong shared secret or clock skew"), std::string::npos) << text.out;
    std::smatch m;
    // regex_search finds the stamp anywhere within the text cause line, and it must fall within
    // the same bounds.
    ASSERT_TRUE(std::regex_search(line, m, rfc3339)) << text.out;
    EXPECT_GE(m.str(), earliest);
    EXPECT_LE(m.str(), latest);
  }
}

TEST_F(RestCredentials, SecretIsNeverShown) {
  ExpectNeverShown({"--user", "demo", "--secret-file", files_.Write(std::string(secret) + "\n"), uri("turn")}, {},
                   secret);
  ExpectNeverShown({"--user", "demo", uri("turn", "tcp")}, {std::string("QUORVANE_SECRET=") + secret}, secret);
  const std::string wrong = "not-the-Secret-2b7e";
  // The wrong secret ends with CRLF, so stripping the line ending must not leave the secret
  // visible in any form.
  ExpectNeverShown({"--user", "demo", "--secret-file", files_.Write(wrong + "\r\n"), uri("turn")}, {}, wrong);
}

// The server advertises relayed addresses on 127.0.0.2, where nothing listens: allocations are
// granted, and nothing comes back through them.
class WrongExternalIP : public SharedCoturn<WrongExternalIP> {
 public:
  static CoturnOptions Options() { return {0, "", nullptr, true, "", false, "127.0.0.2"}; }
};

TEST_F(WrongExternalIP, NoDataWithinTheTimeLimit) {
  // The run is timed from the outside, since the check has to give up on its own.
  const auto start = Clock::now();
  auto r = Check({"--format", "json", "-t", "3", "--user", "demo", "--password-file",
                  files_.Write(testsupport::TurnPassword() + "\n"), uri("turn")});
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // With -t 3 the whole run, start-up included, must end within 4.5 s, so waiting for data that
  // never comes is bounded by the time limit.
  EXPECT_LT(took, 4500ms);
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc));
  const Json& t = doc["targets"][0];
  EXPECT_EQ(StageOf(t, "allocate")["outcome"].text, "ok") << r.out;
  EXPECT_EQ(t["relayed"].items.size(), 2u) << r.out;
  // Both relayed addresses carry the advertised address, not the one the server listens on.
  for (const auto& a : t["relayed"].items) EXPECT_EQ(a.text.rfind("127.0.0.2:", 0), 0u) << a.text;
  EXPECT_EQ(StageOf(t, "relay check")["outcome"].text, "failed") << r.out;
  // Nothing is received, and that is the cause reported as no_data.
  EXPECT_EQ(t["datagrams"]["received"].number, 0) << r.out;
  EXPECT_EQ(t["cause"]["id"].text, "no_data") << r.out;
  EXPECT_NE(t["cause"]["text"].text.find(noDataText), std::string::npos) << t["cause"]["text"].text;
}

// A UDP socket of ns bound to ip (IPv4) on a port the system picks; -1 on failure.
int BoundUDPSocket(const testsupport::Netns& ns, const char* ip) {
  const int fd = ns.Socket(AF_INET, SOCK_DGRAM);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0 in the zeroed sockaddr, so the system picks it; on any failure the descriptor
  // is closed before returning -1.
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A server reached on a public address that hands out a private relayed address: peers
// elsewhere cannot send to it. A coturn on loopback has no public address, so a fake server
// answers on 11.0.0.1, an address the test's own network namespace gives its loopback: no
// packet leaves the namespace. The fake challenges the first Allocate, grants the signed one
// with the relayed address of the case, and takes the release.
TEST(PublicServer, PrivateRelayedAddressNamesTheUnsetExternalIP) {
  testsupport::Netns ns;
  if (!ns.Ready()) GTEST_SKIP() << "no network namespace here: " << ns.Why();
  // The address is added to the namespace's loopback, so the fake can listen on it without a route
  // outside.
  const auto added = ns.Run("ip", {"addr", "add", "11.0.0.1/32", "dev", "lo"}, {}, 10s);
  ASSERT_EQ(added.status, 0) << added.out << added.err;

  SecretFiles files;
  const std::string passwordFile = files.Write(std::string(testsupport::FakePassword) + "\n");
  struct Case {
    std::string name;
    ipaddr::Endpoint relayed;
    std::string causeID;  // empty when the check passes
  };
  const Case cases[] = {
      {"private relayed address", {ipaddr::V4(10, 0, 0, 5), 50000}, "external_ip_unset"},
      {"public relayed address", {ipaddr::V4(11, 0, 0, 1), 50000}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new socket for each case, so each case gets its own fake server on a fresh port.
    const int fd = BoundUDPSocket(ns, "11.0.0.1");
    ASSERT_GE(fd, 0) << "no socket on 11.0.0.1 in the namespace";
    testsupport::FakeUDPServer server(
        fd, [&c](const testsupport::Bytes& b, int) -> std::vector<testsupport::FakeUDPServer::Reply> {
          const auto r = testsupport::ParseRequest(b);
          const auto& id = r.msg.transactionID;
          switch (stunmsg::MethodOf(r.msg.type)) {
            case stunmsg::MethodAllocate:
              // An unsigned Allocate is challenged, so the check must retry with credentials
              // before it gets an allocation.
              if (!r.authenticated) return {{testsupport::Unauthorized(id)}};
              // The relayed address is XOR-encoded with the request's transaction id, as the
              // success answer must carry it.
              return {{testsupport::AllocateSuccess(id, {.relayed = stunmsg::EncodeXORAddress(c.relayed, id)})}};
            case stunmsg::MethodRefresh:
              // Refresh is answered with success, so the release is "answered".
              return {{testsupport::RefreshSuccess(id)}};
            default:
              // Other methods get no reply.
              return {};
          }
        });
    const std::string hostPort = "11.0.0.1:" + std::to_string(server.Port());
    const std::string relayed = ipaddr::FormatEndpoint(c.relayed);

    auto r = ns.Run(testsupport::CheckBinary(),
                    {"--no-relay-check", "--user", testsupport::FakeUser, "--password-file", passwordFile, "--format",
                     "json", "-t", "3", "turn:" + hostPort},
                    {"TZ=UTC"}, testsupport::CheckRunLimit);
    EXPECT_EQ(r.status, c.causeID.empty() ? 0 : 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc));
    const Json& t = doc["targets"][0];
    EXPECT_EQ(t["server"].text, hostPort) << r.out;
    EXPECT_EQ(t["relayed"][0].text, relayed) << r.out;
    EXPECT_EQ(StageOf(t, "allocate")["outcome"].text, "ok") << r.out;
    EXPECT_EQ(StageOf(t, "release")["outcome"].text, "ok") << r.out;
    EXPECT_EQ(t["release"].text, "answered") << r.out;
    if (c.causeID.empty()) {
      EXPECT_TRUE(t["ok"].boolean) << r.out;
      EXPECT_TRUE(t.Has("cause")) << r.out;
      EXPECT_TRUE(t["cause"].IsNull()) << r.out;
    } else {
      EXPECT_FALSE(t["ok"].boolean) << r.out;
      EXPECT_EQ(t["cause"]["id"].text, c.causeID) << r.out;
      const std::string& text = t["cause"]["text"].text;
      EXPECT_NE(text.find("the server's external-ip is unset or names a private address"), std::string::npos) << text;
      EXPECT_NE(text.find(relayed), std::string::npos) << text;
      EXPECT_NE(text.find(hostPort), std::string::npos) << text;
    }
    // Received() is read after the run; a Refresh among the requests shows the allocation was
    // released, in the failing case as well.
    const auto got = server.Received();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const auto& d) {
      return stunmsg::MethodOf(testsupport::ParseRequest(d.bytes).msg.type) == stunmsg::MethodRefresh;
    })) << "the allocation was not released";
  }
}

// A server that redirects: a fake one on loopback challenges the first Allocate and answers
// the signed one with a 300 (Try Alternate) naming 192.0.2.7:3478. The check reports that
// address in the cause and never turns to it: the fake gets the two Allocates and nothing else.
TEST(Redirect, TryAlternateNamesTheAlternateServer) {
  const ipaddr::Endpoint alternate{ipaddr::V4(192, 0, 2, 7), 3478};
  testsupport::FakeUDPServer server(
      [&alternate](const testsupport::Bytes& b, int) -> std::vector<testsupport::FakeUDPServer::Reply> {
        const auto r = testsupport::ParseRequest(b);
        // Any other method gets no reply at all, so a Refresh would go unanswered and still be
        // counted below.
        if (stunmsg::MethodOf(r.msg.type) != stunmsg::MethodAllocate) return {};
        if (!r.authenticated) return {{testsupport::Unauthorized(r.msg.transactionID)}};
        return {{testsupport::TryAlternate(r.msg.transactionID, alternate)}};
      });
  SecretFiles files;
  const std::string target = "turn:127.0.0.1:" + std::to_string(server.Port());
  auto r = Check({"--format", "json", "-t", "3", "--user", testsupport::FakeUser, "--password-file",
                  files.Write(std::string(testsupport::FakePassword) + "\n"), target});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc));
  const Json& t = doc["targets"][0];
  EXPECT_FALSE(t["ok"].boolean);
  EXPECT_EQ(StageOf(t, "allocate")["outcome"].text, "failed") << r.out;
  // The error text is compared exactly, code and reason phrase included.
  EXPECT_EQ(StageOf(t, "allocate")["error"].text, "Allocate error response (error 300: Try Alternate)") << r.out;
  EXPECT_EQ(t["cause"]["id"].text, "alternate_server") << r.out;
  EXPECT_NE(t["cause"]["text"].text.find("redirects to 192.0.2.7:3478"), std::string::npos) << t["cause"]["text"].text;
  const auto got = server.Received();
  // Exactly two requests: the challenged and the signed Allocate. Nothing was granted, so no
  // Refresh follows.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& d : got) {
    EXPECT_EQ(stunmsg::MethodOf(testsupport::ParseRequest(d.bytes).msg.type), stunmsg::MethodAllocate);
  }
}

// A server's reason phrase chooses no cause: a Binding answered "500 connection refused" comes
// from a server that listens and answers, so the cause is the error response, never
// connection_refused ("nothing listens on that port").
TEST(Diagnosis, ReasonPhraseChoosesNoCause) {
  // Every request gets the same 500 error; the reason phrase is chosen to look like a refused
  // connection.
  testsupport::FakeUDPServer server([](const testsupport::Bytes& b, int) -> std::vector<testsupport::FakeUDPServer::Reply> {
    const auto r = testsupport::ParseRequest(b);
    return {{testsupport::ErrorResponse(stunmsg::MethodBinding, r.msg.transactionID, 500, "connection refused")}};
  });
  auto r = Check({"--format", "json", "-t", "3", "stun:127.0.0.1:" + std::to_string(server.Port())});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc, 1));
  const Json& t = doc["targets"][0];
  EXPECT_EQ(StageOf(t, "binding")["error"].text, "Binding error response (error 500: connection refused)") << r.out;
  // Only the generic "failed" id is accepted, since the reason phrase must not pick a cause.
  EXPECT_EQ(t["cause"]["id"].text, "failed") << r.out;
  // The cause text is the stage name, ": ", then the stage's error, word for word.
  EXPECT_EQ(t["cause"]["text"].text, "binding: Binding error response (error 500: connection refused)") << r.out;
}

// A TURN server over TCP whose accept queue is full never completes the connection: that is
// silence, one cause whether the check makes one client (--no-relay-check) or two, whose
// failures are named "client A: ...".
TEST(Diagnosis, FullAcceptQueueIsOneCauseWithAndWithoutTheRelayCheck) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A backlog of 0 makes the accept queue as short as the kernel allows, and nothing ever accepts.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof sa;
  // bind used port 0 from the zeroed sockaddr, so getsockname reads back the port the kernel
  // chose.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // Connections that nobody accepts fill the queue; the kernel then drops further handshakes.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking sockets let connect return at once even when a handshake cannot complete.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(fd);
  }
  // The pause lets the fillers' handshakes settle before the check connects.
  std::this_thread::sleep_for(100ms);
  SecretFiles files;
  const std::string password = files.Write(std::string(testsupport::FakePassword) + "\n");
  const std::string target = "turn:127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "?transport=tcp";
  // Both modes must give the single cause no_answer, with one client or with two.
  for (const bool relayCheck : {true, false}) {
    SCOPED_TRACE(relayCheck ? "with the relay check" : "--no-relay-check");
    // -t 1 keeps each of the two runs to about a second against a server that never answers.
    std::vector<std::string> args = {"--format", "json", "-t", "1", "--user", testsupport::FakeUser,
                                     "--password-file", password};
    if (!relayCheck) args.push_back("--no-relay-check");
    args.push_back(target);
    auto r = Check(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    EXPECT_EQ(doc["targets"][0]["cause"]["id"].text, "no_answer") << r.out;
  }
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// An open relay: it grants allocations to anyone.
class OpenRelay : public SharedCoturn<OpenRelay> {
 public:
  // The sixth value, true, is what makes this server an open relay.
  static CoturnOptions Options() { return {0, "", nullptr, true, "", true}; }
};

TEST_F(OpenRelay, IsNamedWithOrWithoutCredentials) {
  // The password is never checked by an open relay; it only serves to show that credentials do not
  // change the verdict.
  const std::string pw = "open-Relay-Pw-71c0";
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"without credentials", {uri("turn")}},
      {"with credentials", {"--user", "demo", "--password-file", files_.Write(pw + "\n"), uri("turn")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Check(Plus({"--format", "json"}, c.args));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc));
    const Json& t = doc["targets"][0];
    EXPECT_FALSE(t["ok"].boolean);
    EXPECT_EQ(t["cause"]["id"].text, "open_relay") << r.out;

    auto text = Check(c.args);
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    // The text form marks the target FAIL even though every stage succeeds.
    EXPECT_TRUE(EndsWith(LineStartingWith(text.out, uri("turn")), "FAIL")) << text.out;
    const std::string line = CauseLine(text.out);
    EXPECT_NE(line.find("\"open relay\""), std::string::npos) << text.out;
    EXPECT_NE(line.find("anyone can use this server"), std::string::npos) << text.out;
  }
  // The password is still never printed, even though the server would accept anyone without it.
  ExpectNeverShown(cases[1].args, {}, pw);
}

// One allocation per user: the relay check's second allocation is refused with 486.
class QuotaOfOne : public SharedCoturn<QuotaOfOne> {
 public:
  // Only the first value differs from StaticUsers: 1.
  static CoturnOptions Options() { return {1, "", nullptr, true}; }
};

TEST_F(QuotaOfOne, SecondAllocationNamesTheQuotaAndTheFirstIsReleased) {
  const std::vector<std::string> args = {"--format", "json", "--user", "demo", "--password-file",
                                         files_.Write(testsupport::TurnPassword() + "\n"), uri("turn")};
  auto r = Check(args);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc));
  // The first allocation succeeds, so the quota refusal happens inside the relay check.
  EXPECT_EQ(StageOf(doc["targets"][0], "allocate")["outcome"].text, "ok") << r.out;
  EXPECT_EQ(doc["targets"][0]["cause"]["id"].text, "quota") << r.out;
  // The check's own first allocation was all the run held.
  EXPECT_NE(doc["targets"][0]["cause"]["text"].text.find(
                "the server refused the second allocation (486 Allocation Quota Reached); at the time this run held 1 "
                "allocation of this check and 0 allocations of this run's other checks on 127.0.0.1:"),
            std::string::npos)
      << r.out;

  // coturn frees a released allocation at its next one-second tick: once it has, the next run
  // gets its first allocation again and meets the quota only with the second.
  const auto until = Clock::now() + 3s;
  RunResult again;
  Json next;
  bool gotFirst = false;
  do {
    again = Check(args);
    // An unparsable run stops the whole case at once, not just this attempt.
    ASSERT_TRUE(ParsedJson(again, next));
    gotFirst = StageOf(next["targets"][0], "allocate")["outcome"].text == "ok";
    if (!gotFirst) std::this_thread::sleep_for(200ms);
  } while (!gotFirst && Clock::now() < until);
  EXPECT_TRUE(gotFirst) << "the first run's allocation is still held:\n" << again.out;
  // Once the first allocation is free, the second is refused again, so the cause stays quota.
  EXPECT_EQ(next["targets"][0]["cause"]["id"].text, "quota") << again.out;

  // Dropping the first two arguments removes "--format json", which gives the text report.
  auto text = Check(std::vector<std::string>(args.begin() + 2, args.end()));
  EXPECT_EQ(text.status, 1);
  // The text cause names the coturn setting behind the refusal.
  EXPECT_NE(CauseLine(text.out).find("coturn user-quota"), std::string::npos) << text.out;
}

// Two allocations per user: exactly what one relay check needs. A run that leaves either
// behind makes the next full run fail on the quota.
class QuotaOfTwo : public SharedCoturn<QuotaOfTwo> {
 public:
  // The first value, 2, is the quota.
  static CoturnOptions Options() { return {2, "", nullptr, true}; }
};

TEST_F(QuotaOfTwo, TerminationDuringTheRelayCheckReleasesBothAllocations) {
  const std::vector<std::string> credentials = {"--user", "demo", "--password-file",
                                                files_.Write(testsupport::TurnPassword() + "\n")};
  testsupport::RunOptions options;
  // limit caps the run at 15 s, so a run that ignores SIGTERM cannot hang the suite.
  options.env = {"TZ=UTC"};
  options.limit = 15s;
  // 200 datagrams 20 ms apart keep the relay check busy for about 4 s.
  testsupport::Started run(testsupport::CheckBinary(),
                           Plus({"-t", "10", "--count", "200"}, Plus(credentials, {uri("turn")})), options);
  ASSERT_GT(run.Pid(), 0) << run.Finish().err;

  // One second in, the run is inside its relay check and holds both allocations.
  std::this_thread::sleep_for(1s);
  // Both allocations are held now: a further one is beyond the quota.
  auto during = Check(Plus({"--format", "json", "--no-relay-check"}, Plus(credentials, {uri("turn")})));
  Json doc;
  ASSERT_TRUE(ParsedJson(during, doc));
  EXPECT_EQ(doc["targets"][0]["cause"]["id"].text, "quota") << "the run did not hold its allocations:\n"
                                                          << during.out;

  // SIGTERM arrives during the relay check, while both allocations are held.
  ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
  const auto signalled = Clock::now();
  auto r = run.Finish();
  // The run must end within 1.5 s of the signal, and with a non-zero status.
  EXPECT_LT(Clock::now() - signalled, 1500ms) << "the run went on after SIGTERM:\n" << r.out << r.err;
  EXPECT_NE(r.status, 0) << r.out << r.err;

  // A full run with --count 1 needs two allocations, so it passes only once both of the killed
  // run's allocations are freed; retries cover the server's delay in freeing them.
  const auto until = Clock::now() + 3s;
  RunResult again;
  do {
    again = Check(Plus({"--count", "1"}, Plus(credentials, {uri("turn")})));
    if (again.status != 0) std::this_thread::sleep_for(200ms);
  } while (again.status != 0 && Clock::now() < until);
  EXPECT_EQ(again.status, 0) << "an allocation of the terminated run is still held:\n" << again.out << again.err;
}

// quorvane-check as the echo peer of relay checks from elsewhere: it answers the source of each
// datagram until a signal ends it, and then says what it did.
TEST(EchoPeer, AnswersTheSourceUntilASignal) {
  // The peer's port comes from FreePortPair; EchoOf uses the same port.
  const int port = testsupport::FreePortPair();
  testsupport::RunOptions options;
  options.limit = 15s;
  testsupport::Started run(testsupport::CheckBinary(), {"--echo", "127.0.0.1:" + std::to_string(port)}, options);
  ASSERT_GT(run.Pid(), 0) << run.Finish().err;

  // The echo returns the same bytes to the sender.
  EXPECT_EQ(EchoOf(port, "ping 1"), "ping 1");

  ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
  auto r = run.Finish();
  // Termination by signal is its normal end, so the exit status is 0, and stderr reports what was
  // received.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("echo peer: received "), std::string::npos) << r.err;
  // --echo together with a target is a usage error.
  EXPECT_EQ(Check({"--echo", "127.0.0.1:1", "stun:127.0.0.1"}).status, 2);
  // --echo without a port is a usage error.
  EXPECT_EQ(Check({"--echo", "localhost"}).status, 2);
}

// Command lines that are refused before anything is sent.
TEST(CheckCommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string mentions;  // part of the message, when it must say something particular
  };
  // An empty "mentions" matches any message, since find("") returns 0; only the status, the prefix
  // and the line count are checked then.
  const Case cases[] = {
      {{"turns://127.0.0.1"}, ""},
      {{"turn:user@127.0.0.1"}, ""},
      {{"turn:127.0.0.1?foo=1"}, ""},
      {{"turn:"}, ""},
      {{"turn:127.0.0.1?transport=sctp"}, ""},
      {{"http://127.0.0.1"}, ""},
      {{"--format", "xml", "stun:127.0.0.1"}, ""},
      {{"--no-such-option", "stun:127.0.0.1"}, ""},
      {{"--parallel", "0", "stun:127.0.0.1"}, "parallel"},
      {{"--peer", "127.0.0.1", "turn:127.0.0.1"}, "HOST:PORT"},
      {{"--peer", "127.0.0.1:7", "--no-relay-check", "turn:127.0.0.1"}, "exclude"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string shown = "arguments:";
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    auto r = Check(c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // The message starts with the program's name.
    EXPECT_EQ(r.err.rfind("quorvane-check: ", 0), 0u) << r.err;
    // Exactly one line on stderr, whatever the mistake.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
  }
}

// A monitoring system reads a usage error as UNKNOWN only in the plugin's own form, also when
// the mistake stands before --format.
TEST(CheckCommandLine, NagiosUsageErrorsAreUnknown) {
  // In plugin form a usage error exits 3 with a single UNKNOWN line on stdout, prefixed by the
  // scheme of the target given; the turns: URI gives TURN.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus", "--format", "nagios", "stun:127.0.0.1"}, "STUN UNKNOWN - "},
      {{"turns:127.0.0.1", "--format=nagios", "--cert-warn", "x"}, "TURN UNKNOWN - "},
      {{"--format", "nagios", "-w", "20:10", "turn:127.0.0.1"}, "TURN UNKNOWN - invalid range"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    auto r = Check(args);
    // 3 is UNKNOWN in the plugin convention, not the usage status 2 of the other formats.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(want, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  // Thresholds belong to the nagios format.
  EXPECT_EQ(Check({"-w", "1", "stun:127.0.0.1"}).status, 2);
}

TEST(CheckCommandLine, HelpAndVersion) {
  // Each help and version flag must exit 0 with something on stdout.
  for (const std::string flag : {"-h", "--help", "-V", "--version"}) {
    SCOPED_TRACE(flag);
    auto r = Check({flag});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
  }
}

}  // namespace
