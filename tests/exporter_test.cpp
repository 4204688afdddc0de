// quorvane-check as a Prometheus exporter against a real coturn on loopback: probes of every
// path, over TLS and DTLS too, a failure with its cause, bad and hostile requests, secrets, reloads, termination with
// allocations in flight and probes that share a check. The last two use a server that allows two
// allocations per user, exactly what one relay check needs, and time the exporter's stop, so the
// file runs alone (RUN_SERIAL).
#include "tests/support/exporter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/checkrun.h"
#include "tests/support/coturn.h"
#include "tests/support/fakeserver.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/tlsfixtures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Coturn;
using testsupport::CoturnOptions;
using testsupport::HTTPResponse;
using testsupport::Plus;
using testsupport::SampleValue;
using testsupport::SecretFiles;

constexpr std::string_view textFormat = "text/plain; version=0.0.4; charset=utf-8";
const std::string wrongPassword = "wrong-password-4f1d9c";

class ExporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server() = std::make_unique<Coturn>(); }
  static void TearDownTestSuite() { server().reset(); }
  static std::unique_ptr<Coturn>& server() {
    static std::unique_ptr<Coturn> s;
    return s;
  }

  void SetUp() override {
    if (!server()->Ready()) GTEST_SKIP() << server()->Why();
    ASSERT_TRUE(files_.Made());
    passwordFile_ = files_.Write(testsupport::TurnPassword() + "\n");
    wrongFile_ = files_.Write(wrongPassword + "\n");
    configPath_ = files_.Write(config(server()->Port()));
  }

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(server()->Port()); }
  std::string uri(const std::string& scheme, const std::string& transport = "udp") const {
    return scheme + ":" + hostPort() + "?transport=" + transport;
  }

  // Modules for every path against the server on port: STUN, TURN with the relay check (also
  // longer ones, for termination and sharing), TURN with a wrong password.
  std::string config(int port, const std::string& more = "") const {
    const std::string server = "turn:127.0.0.1:" + std::to_string(port);
    const std::string allowed = "[\"" + server + "\", \"" + server + "?transport=tcp\"]";
    auto turn = [&allowed](const std::string& name, const std::string& passwordFile, const std::string& settings) {
      return "  " + name + ":\n    user: demo\n    password_file: " + passwordFile + "\n" + settings +
             "    allowed_targets: " + allowed + "\n";
    };
    return "modules:\n  stun:\n    timeout: 3s\n" + turn("turn", passwordFile_, "    timeout: 5s\n") +
           turn("turn_long", passwordFile_, "    count: 200\n    timeout: 15s\n") +
           turn("turn_shared", passwordFile_, "    count: 40\n") + turn("turn_wrong", wrongFile_, "") + more;
  }

  SecretFiles files_{"quorvane-exporter-test"};
  std::string passwordFile_, wrongFile_, configPath_;
};

TEST_F(ExporterTest, ProbesPassOverEveryPath) {
  testsupport::Exporter exporter(configPath_);
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const std::pair<std::string, std::string> cases[] = {
      {"stun", uri("stun")},
      {"stun", uri("stun", "tcp")},
      {"turn", "turn:" + hostPort()},
      {"turn", uri("turn", "tcp")},
  };
  for (const auto& [module, target] : cases) {
    SCOPED_TRACE(module + " " + target);
    const HTTPResponse r = exporter.Probe(module, target);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(r.Header("Content-Type"), textFormat);
    EXPECT_EQ(SampleValue(r.body, "probe_success"), "1") << r.body;
    EXPECT_NE(SampleValue(r.body, "probe_duration_seconds"), "<missing>") << r.body;
    if (module == "turn") {
      // The relay check ran: its stage and its round trips are there.
      EXPECT_NE(r.body.find("stage=\"relay_check\"} "), std::string::npos) << r.body;
      EXPECT_EQ(SampleValue(r.body, "probe_relay_loss_ratio"), "0") << r.body;
    }
  }
  EXPECT_EQ(exporter.Stop().status, 0);
}

// A module with a TURN REST API shared secret: each probe makes its credentials from it.
TEST_F(ExporterTest, RestCredentialsFromASharedSecretPass) {
  const std::string secret = "shared-secret-7c2e91";
  CoturnOptions o;
  o.staticAuthSecret = secret;
  Coturn rest(o);
  ASSERT_TRUE(rest.Ready()) << rest.Why();
  const std::string target = "turn:127.0.0.1:" + std::to_string(rest.Port()) + "?transport=udp";
  testsupport::Exporter exporter(
      files_.Write("modules:\n  rest:\n    user: monitor\n    secret_file: " + files_.Write(secret + "\n") +
                   "\n    ttl: 1h\n    allowed_targets: [\"" + target + "\"]\n"));
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const HTTPResponse r = exporter.Probe("rest", target, true);
  EXPECT_EQ(SampleValue(r.body, "probe_success"), "1") << r.body;
  EXPECT_NE(r.body.find("credentials: TURN REST API credentials from the shared secret of secret file "),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
}

TEST_F(ExporterTest, WrongPasswordFailsWithItsCause) {
  testsupport::Exporter exporter(configPath_);
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const HTTPResponse r = exporter.Probe("turn_wrong", uri("turn"));
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(SampleValue(r.body, "probe_success"), "0") << r.body;
  EXPECT_NE(r.body.find("\nprobe_failure_cause{cause=\"wrong_credentials\"} 1\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\nprobe_target_info{kind=\"turn\",transport=\"udp\"} 1\n"), std::string::npos) << r.body;
}

TEST_F(ExporterTest, BadAndHostileRequestsAreRefusedWithTheReason) {
  testsupport::Exporter exporter(configPath_);
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    std::string name;
    std::string request;
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"no module", "GET /probe?target=stun%3A127.0.0.1 HTTP/1.1\r\n" + host + "\r\n", 400,
       "parameter \"module\" is missing\n"},
      {"unknown module", "GET /probe?module=%3Cb%3E&target=stun:127.0.0.1 HTTP/1.1\r\n" + host + "\r\n", 400,
       "unknown module \"<b>\"\n"},
      {"no target", "GET /probe?module=stun HTTP/1.1\r\n" + host + "\r\n", 400, "parameter \"target\" is missing\n"},
      {"malformed target", "GET /probe?module=stun&target=stun:%0a HTTP/1.1\r\n" + host + "\r\n", 400,
       "invalid target \"stun:\\n\": invalid character \"\\n\" in host \"\\n\"\n"},
      {"a target the module does not allow",
       "GET /probe?module=turn&target=turn:192.0.2.1 HTTP/1.1\r\n" + host + "\r\n", 400,
       "module \"turn\" does not allow target \"turn:192.0.2.1:3478?transport=udp\"\n"},
      {"a broken percent escape", "GET /probe?module=stun&target=%zz HTTP/1.1\r\n" + host + "\r\n", 400, ""},
      {"a request line over the limit", "GET /probe?x=" + std::string(10000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       414, ""},
      {"too many header lines",
       [&] {
         std::string r = "GET / HTTP/1.1\r\n" + host;
         for (int i = 0; i < 200; ++i) r += "X-" + std::to_string(i) + ": y\r\n";
         return r + "\r\n";
       }(),
       431, ""},
      {"a TLS client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HTTPResponse r = testsupport::HTTPExchange(exporter.Port(), c.request, 5s);
    EXPECT_EQ(r.status, c.wantStatus) << r.error << r.body;
    if (!c.wantBody.empty()) {
      EXPECT_EQ(r.body, c.wantBody);
    }
  }
  // None of it stopped the exporter.
  EXPECT_EQ(SampleValue(exporter.Probe("stun", uri("stun")).body, "probe_success"), "1");
  EXPECT_EQ(exporter.Stop().status, 0);
}

// Every answer, with the debug log (the probe's and its TURN clients' lines) and the diagnostic
// log of every scope at its most verbose, and the exporter's standard error: no password anywhere.
TEST_F(ExporterTest, NoSecretInAnyAnswerOrLog) {
  testsupport::Exporter exporter(configPath_, {"QUORVANE_LOG_DEBUG=all", "QUORVANE_LOG_TRACE=all"});
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  std::vector<HTTPResponse> answers = {
      exporter.Probe("turn", uri("turn"), true),
      exporter.Probe("turn", uri("turn", "tcp"), true),
      exporter.Probe("turn_wrong", uri("turn"), true),
      exporter.Probe("turn_wrong", uri("turn"), false, {"Accept: application/openmetrics-text"}),
      testsupport::HTTPGet(exporter.Port(), "/metrics"),
      testsupport::HTTPGet(exporter.Port(), "/"),
  };
  EXPECT_NE(answers[0].body.find("\n# turn:" + hostPort() + "?transport=udp  PASS\n"), std::string::npos)
      << answers[0].body;
  EXPECT_NE(answers[2].body.find("\n# probe INFO: "), std::string::npos) << answers[2].body;
  // The TURN clients' exchanges, signed requests included, are in the probe's own log.
  EXPECT_NE(answers[2].body.find("\n# probe DEBUG: "), std::string::npos) << answers[2].body;
  EXPECT_NE(answers[0].body.find("MESSAGE-INTEGRITY"), std::string::npos) << answers[0].body;
  const auto r = exporter.Stop();
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& secret : {testsupport::TurnPassword(), wrongPassword}) {
    for (const auto& a : answers) {
      EXPECT_EQ(a.body.find(secret), std::string::npos) << a.body;
    }
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  }
}

TEST_F(ExporterTest, ReloadRefusesABrokenConfigAndKeepsServing) {
  testsupport::Exporter exporter(configPath_);
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  // The config file itself is replaced, as an editor would.
  std::string text = config(server()->Port(), "  inline:\n    user: demo\n    password: hunter2\n");
  ASSERT_EQ(::rename(files_.Write(text).c_str(), configPath_.c_str()), 0);
  const HTTPResponse refused = testsupport::HTTPDo(exporter.Port(), "POST", "/-/reload");
  EXPECT_EQ(refused.status, 500);
  const std::string where = configPath_ + ":26:5: module inline: password is not accepted inline";
  EXPECT_EQ(refused.body.rfind("reload config: " + where, 0), 0u) << refused.body;
  EXPECT_EQ(SampleValue(exporter.Probe("stun", uri("stun")).body, "probe_success"), "1");
  EXPECT_EQ(exporter.Probe("inline", uri("stun")).body, "unknown module \"inline\"\n");
  const auto metrics = testsupport::HTTPGet(exporter.Port(), "/metrics").body;
  EXPECT_EQ(SampleValue(metrics, "quorvane_check_config_last_reload_successful"), "0") << metrics;

  // SIGHUP takes a good one.
  ASSERT_EQ(::rename(files_.Write(config(server()->Port(), "  added: {timeout: 2s}\n")).c_str(), configPath_.c_str()),
            0);
  ASSERT_EQ(::kill(exporter.Pid(), SIGHUP), 0);
  HTTPResponse added;
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    added = exporter.Probe("added", uri("stun"));
    if (added.status == 200) break;
  }
  EXPECT_EQ(SampleValue(added.body, "probe_success"), "1") << added.body;
  const auto r = exporter.Stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(where), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
}

// Whether the process has GnuTLS mapped.
bool loadedGnuTLS(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libgnutls") != std::string::npos) return true;
  }
  return false;
}

// A coturn with the test CA's certificate for localhost, checked over TLS and DTLS with modules
// of every TLS setting. GnuTLS is loaded by the first secured probe, not at start-up.
TEST_F(ExporterTest, SecuredTargetsPassOrFailByTheirCertificate) {
  testsupport::TestCertificates certs;
  if (!certs.Ready()) GTEST_SKIP() << certs.Why();
  CoturnOptions o;
  o.certFile = certs.FullChain();
  o.keyFile = certs.KeyFile();
  Coturn secured(o);
  ASSERT_TRUE(secured.Ready()) << secured.Why();
  const std::string host = "localhost:" + std::to_string(secured.TLSPort());
  const std::string tlsTarget = "turns:" + host + "?transport=tcp", dtlsTarget = "turns:" + host + "?transport=udp";
  auto turn = [&](const std::string& name, const std::string& settings) {
    return "  " + name + ":\n    user: demo\n    password_file: " + passwordFile_ + "\n" + settings +
           "    allowed_targets: [\"" + tlsTarget + "\", \"" + dtlsTarget + "\"]\n";
  };
  testsupport::Exporter exporter(files_.Write(
      "modules:\n  stun_tls:\n    ca_file: " + certs.CAFile() + "\n" +
      turn("turn_tls", "    ca_file: " + certs.CAFile() + "\n    alpn: true\n") + turn("system_trust", "") +
      turn("insecure", "    insecure: true\n")));
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  EXPECT_FALSE(loadedGnuTLS(exporter.Pid()));

  struct Case {
    std::string module, target;
    std::string wantSuccess;
    std::string wantLabel;  // of probe_failure_cause or probe_warning, with its value
  };
  const Case cases[] = {
      {"turn_tls", tlsTarget, "1", ""},
      {"turn_tls", dtlsTarget, "1", ""},
      {"stun_tls", "stuns:" + host, "1", ""},
      {"stun_tls", "stuns:" + host + "?transport=udp", "1", ""},
      // The server sends its chain, whose root the system does not know.
      {"system_trust", tlsTarget, "0", "cause=\"unknown_issuer\"} 1\n"},
      {"insecure", dtlsTarget, "1", "warning=\"unknown_issuer\"} 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + " " + c.target);
    const HTTPResponse r = exporter.Probe(c.module, c.target, true);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(SampleValue(r.body, "probe_success"), c.wantSuccess) << r.body;
    EXPECT_NE(SampleValue(r.body, "probe_tls_cert_expiry_timestamp_seconds"), "<missing>") << r.body;
    if (!c.wantLabel.empty()) {
      EXPECT_NE(r.body.find(c.wantLabel), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(loadedGnuTLS(exporter.Pid()));
  EXPECT_EQ(exporter.Stop().status, 0);
}

// SIGTERM while a relay check holds both allocations of the user's quota: the exporter ends at
// once with status 0, and the allocations are gone, so a full check passes right after.
TEST_F(ExporterTest, TerminationReleasesTheAllocationsInFlight) {
  Coturn quota(2);
  ASSERT_TRUE(quota.Ready()) << quota.Why();
  const std::string target = "turn:127.0.0.1:" + std::to_string(quota.Port()) + "?transport=udp";
  testsupport::Exporter exporter(files_.Write(config(quota.Port())));
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  // 200 datagrams 20 ms apart keep the relay check busy for about 4 s.
  auto inFlight = std::async(std::launch::async, [&] { return exporter.Probe("turn_long", target); });
  std::this_thread::sleep_for(1s);
  const auto metrics = testsupport::HTTPGet(exporter.Port(), "/metrics").body;
  ASSERT_EQ(SampleValue(metrics, "quorvane_check_probes_in_flight"), "1") << metrics;

  ASSERT_EQ(::kill(exporter.Pid(), SIGTERM), 0);
  const auto signalled = Clock::now();
  const auto r = exporter.Stop();
  EXPECT_LT(Clock::now() - signalled, 1500ms) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("exporter stopped by SIGTERM"), std::string::npos) << r.err;
  // The probe in flight got what its check found before it was stopped.
  const HTTPResponse answered = inFlight.get();
  EXPECT_EQ(answered.status, 200) << answered.error;
  EXPECT_EQ(SampleValue(answered.body, "probe_success"), "0") << answered.body;

  const std::vector<std::string> credentials = {"--user", "demo", "--password-file", passwordFile_};
  testsupport::RunResult again;
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    again = testsupport::Check(Plus({"--count", "1"}, Plus(credentials, {target})));
    if (again.status == 0) break;
  }
  EXPECT_EQ(again.status, 0) << "an allocation of the terminated exporter is still held:\n" << again.out;
}

// A scraper that gives up before its answer leaves no check behind: the check stops at once,
// its allocations are released, and the exporter says so.
TEST_F(ExporterTest, ProbeWhoseScraperLeftIsCancelledAndReleases) {
  Coturn quota(2);
  ASSERT_TRUE(quota.Ready()) << quota.Why();
  const std::string target = "turn:127.0.0.1:" + std::to_string(quota.Port()) + "?transport=udp";
  testsupport::Exporter exporter(files_.Write(config(quota.Port())));
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  // The relay check of turn_long takes about 4 s; the scraper leaves after one.
  const std::string request = "GET /probe?module=turn_long&target=" + testsupport::QueryEscape(target) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const HTTPResponse gaveUp = testsupport::HTTPExchange(exporter.Port(), request, 1s);
  ASSERT_EQ(gaveUp.status, 0) << gaveUp.body;
  std::string metrics;
  for (auto until = Clock::now() + 1s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    metrics = testsupport::HTTPGet(exporter.Port(), "/metrics").body;
    if (SampleValue(metrics, "quorvane_check_probes_in_flight") == "0") break;
  }
  EXPECT_EQ(SampleValue(metrics, "quorvane_check_probes_in_flight"), "0") << metrics;
  EXPECT_EQ(SampleValue(metrics, "quorvane_check_probes_cancelled_total{module=\"turn_long\"}"), "1") << metrics;

  const std::vector<std::string> credentials = {"--user", "demo", "--password-file", passwordFile_};
  testsupport::RunResult again;
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    again = testsupport::Check(Plus({"--count", "1"}, Plus(credentials, {target})));
    if (again.status == 0) break;
  }
  EXPECT_EQ(again.status, 0) << "an allocation of the cancelled probe is still held:\n" << again.out;
  const auto stopped = exporter.Stop();
  EXPECT_NE(stopped.err.find("with module turn_long cancelled: every client waiting for it has gone"),
            std::string::npos)
      << stopped.err;
}

// A server that floods the probe with messages it logs leaves the debug answer within the
// log's bounds.
TEST_F(ExporterTest, FloodingServerLeavesTheDebugAnswerBounded) {
  // clang-format off
  const testsupport::Bytes indication = {
      0x00, 0x11, 0x00, 0x00,  // Binding indication, no attributes
      0x21, 0x12, 0xa4, 0x42,  // cookie
      0x01, 0x02, 0x03, 0x04,  // transaction ID
      0x05, 0x06, 0x07, 0x08,
      0x09, 0x0a, 0x0b, 0x0c,
  };
  // clang-format on
  testsupport::FakeUDPServer flood([&indication](const testsupport::Bytes&, int) {
    return std::vector<testsupport::FakeUDPServer::Reply>(20'000, {indication, false});
  });
  const std::string flooding = "turn:127.0.0.1:" + std::to_string(flood.Port());
  testsupport::Exporter exporter(files_.Write(config(
      server()->Port(), "  turn_flood:\n    user: demo\n    password_file: " + passwordFile_ +
                            "\n    timeout: 2s\n    allowed_targets: [\"" + flooding + "\"]\n")));
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const HTTPResponse r = exporter.Probe("turn_flood", flooding + "?transport=udp", true);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(SampleValue(r.body, "probe_success"), "0");
  EXPECT_LT(r.body.size(), 256u * 1024) << r.body.substr(0, 2000);
  EXPECT_NE(r.body.find(" more lines dropped\n"), std::string::npos) << r.body.substr(r.body.size() - 2000);
}

// Two probes of one target at once, as two Prometheus replicas send them: a check of its own
// for each would need four allocations against the quota of two; the shared one needs two.
TEST_F(ExporterTest, ConcurrentIdenticalProbesShareOneCheck) {
  Coturn quota(2);
  ASSERT_TRUE(quota.Ready()) << quota.Why();
  const std::string target = "turn:127.0.0.1:" + std::to_string(quota.Port());
  testsupport::Exporter exporter(files_.Write(config(quota.Port())));
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  // 40 datagrams keep the check busy for about 0.8 s, so that the second probe comes during it.
  auto first = std::async(std::launch::async, [&] { return exporter.Probe("turn_shared", target); });
  std::this_thread::sleep_for(200ms);
  auto second = std::async(std::launch::async, [&] { return exporter.Probe("turn_shared", target); });
  const HTTPResponse a = first.get(), b = second.get();
  EXPECT_EQ(SampleValue(a.body, "probe_success"), "1") << a.body;
  EXPECT_EQ(a.body, b.body);
  const auto metrics = testsupport::HTTPGet(exporter.Port(), "/metrics").body;
  EXPECT_EQ(SampleValue(metrics, "quorvane_check_probes_total"), "1") << metrics;
  EXPECT_NE(metrics.find("quorvane_check_probes_shared_total{module=\"turn_shared\"} 1\n"), std::string::npos)
      << metrics;
}

// /-/healthy and /-/ready once it listens; /health for load balancers: 200 while the server
// runs, and once it has stopped, 503 with the cause from a module that checks anew each time,
// while one whose answers may be a minute old still answers from its last check.
TEST_F(ExporterTest, HealthFollowsTheServerOrAnswersFromARecentCheck) {
  auto own = std::make_unique<Coturn>();
  ASSERT_TRUE(own->Ready()) << own->Why();
  const std::string target = "turn:127.0.0.1:" + std::to_string(own->Port()) + "?transport=udp";
  auto module = [&](const std::string& name, const std::string& maxAge) {
    return "  " + name + ":\n    user: demo\n    password_file: " + passwordFile_ + "\n    health_max_age: " + maxAge +
           "\n    allowed_targets: [\"" + target + "\"]\n";
  };
  testsupport::Exporter exporter(files_.Write("modules:\n" + module("cached", "1m") + module("fresh", "0s")));
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  for (const char* path : {"/-/healthy", "/-/ready"}) {
    const auto r = testsupport::HTTPGet(exporter.Port(), path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, std::string(path + 3) + "\n");
  }
  auto health = [&](const std::string& name) {
    return testsupport::HTTPGet(exporter.Port(), "/health?module=" + name + "&target=" + testsupport::QueryEscape(target));
  };
  struct Case {
    std::string module;
    bool serverRuns;
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"cached", true, 200, "passed\n"},
      {"fresh", true, 200, "passed\n"},
      {"cached", false, 200, "passed\n"},
      {"fresh", false, 503, "connection_refused: the server refused the connection: nothing listens on that port\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + (c.serverRuns ? " while the server runs" : " after it stopped"));
    if (!c.serverRuns) own.reset();
    const auto r = health(c.module);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
  }
  EXPECT_EQ(exporter.Stop().status, 0);
}

// --config-check and the command lines that mix the exporter with a check run.
TEST(ExporterCommandLine, ConfigCheckAndUsageErrors) {
  SecretFiles files("quorvane-exporter-cli");
  ASSERT_TRUE(files.Made());
  const std::string password = files.Write("pw\n");
  const std::string good = files.Write("modules:\n  stun: {}\n  turn:\n    user: demo\n    password_file: " + password +
                                       "\n    allowed_targets: [turn:127.0.0.1]\n");
  const std::string broken = files.Write("modules:\n  stun:\n    timeout: soon\n");
  const std::string wide = files.Write("wide\n");
  ASSERT_EQ(::chmod(wide.c_str(), 0644), 0);
  const std::string warned = files.Write("modules:\n  turn:\n    user: demo\n    password_file: " + wide +
                                         "\n    allowed_targets: [turn:127.0.0.1]\n");
  struct Case {
    std::vector<std::string> args;
    int wantStatus;
    std::string wantOut;  // the whole of stdout
    std::string errMentions;
  };
  const Case cases[] = {
      {{"--config", good, "--config-check"}, 0, good + ": valid, 2 modules: stun, turn\n", ""},
      {{"--config-check", "--config", warned},
       0,
       warned + ": valid, 1 module: turn\n",
       "warning: " + warned + ":4:20: module turn: password file " + wide + " is readable by others"},
      {{"--config", broken, "--config-check"},
       2,
       "",
       broken + ":3:14: module stun: timeout: invalid duration \"soon\""},
      {{"--config", "/nonexistent/q.yml", "--config-check"}, 2, "", "read config file /nonexistent/q.yml"},
      {{"--config", broken}, 2, "", broken + ":3:14"},
      {{"--config-check"}, 2, "", "--config-check goes with --config FILE"},
      {{"--listen", "127.0.0.1:9799", "stun:127.0.0.1"}, 2, "", "--listen goes with --config FILE"},
      {{"--config", good, "stun:127.0.0.1"}, 2, "", "--config takes no targets"},
      {{"--config", good, "--user", "demo"}, 2, "", "--user does not go with --config"},
      {{"--config", good, "--format", "json"}, 2, "", "--format does not go with --config"},
      {{"--config", good, "--listen", "localhost:9799"}, 1, "", "want an IP address"},
  };
  for (const auto& c : cases) {
    std::string shown = "arguments:";
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const auto r = testsupport::Check(c.args);
    EXPECT_EQ(r.status, c.wantStatus) << r.out << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_NE(r.err.find(c.errMentions), std::string::npos) << r.err;
  }
}

}  // namespace
