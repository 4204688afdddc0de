// quorvane-check --ice-servers against a coturn that takes TURN REST API credentials from its
// shared secret: lists of each shape made here, as an application would hand them out, and the
// exporter's module key ice_servers_file.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/check/credentials/credentials.h"
#include "tests/support/checkrun.h"
#include "tests/support/coturn.h"
#include "tests/support/exporter.h"
#include "tests/support/process.h"

namespace {

using testsupport::Check;
using testsupport::Coturn;
using testsupport::CoturnOptions;
using testsupport::Json;
using testsupport::SecretFiles;

const std::string sharedSecret = "ice-shared-secret-40d1";

// A user name and password as an application mints them from secret, valid for ttl from now.
struct Minted {
  std::string user, password;
};
Minted mint(const std::string& secret, std::chrono::seconds ttl = std::chrono::hours(24)) {
  // Credentials are minted for user "alice" from the given secret, valid for ttl from now; a
  // different secret gives a pair that a coturn holding sharedSecret should refuse.
  auto c = credentials::NewRESTCredentials(credentials::Secret(secret), "alice", std::chrono::system_clock::now(), ttl,
                                           ":");
  // On failure the empty Minted makes entry write the URLs with no username or credential, as the
  // STUN entries are meant to be written.
  if (!c) return {};
  return {c->username, std::string(c->password.View())};
}

// One entry of a list in WebRTC's form.
std::string entry(const std::vector<std::string>& urls, const Minted& m) {
  std::string out = "{\"urls\":[";
  // URLs are quoted but not escaped: {"a","b"} gives {"urls":["a","b"]. Every URL must therefore
  // be free of quotes and backslashes.
  for (size_t i = 0; i < urls.size(); ++i) out += (i ? ",\"" : "\"") + urls[i] + "\"";
  out += "]";
  // An empty user name leaves out both fields, so entry(urls, {}) gives an entry without
  // credentials.
  if (!m.user.empty()) out += ",\"username\":\"" + m.user + "\",\"credential\":\"" + m.password + "\"";
  return out + "}";
}

// One coturn serves every test of the suite. Each test writes its own lists through files_.
class ICEServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoturnOptions o;
    o.staticAuthSecret = sharedSecret;
    // The static auth secret makes coturn take REST API credentials derived from sharedSecret,
    // which mint reproduces.
    server() = std::make_unique<Coturn>(o);
  }
  // Resetting the pointer destroys the shared Coturn once the last test of the suite has run.
  static void TearDownTestSuite() { server().reset(); }
  // The function-local static holds the server between SetUpTestSuite and TearDownTestSuite, so
  // each test reaches the same instance.
  static std::unique_ptr<Coturn>& server() {
    static std::unique_ptr<Coturn> s;
    return s;
  }
  // A coturn that failed to start fails each test here, with its reason, before any check is run.
  void SetUp() override {
    ASSERT_TRUE(server()->Ready()) << server()->Why();
    ASSERT_TRUE(files_.Made());
  }
  std::string uri(const std::string& scheme, const std::string& transport) const {
    return scheme + ":127.0.0.1:" + std::to_string(server()->Port()) + "?transport=" + transport;
  }
  SecretFiles files_{"quorvane-ice-test"};
};

// Each target's URI, entry, verdict and cause id of a JSON report.
std::vector<std::string> verdicts(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& t : doc["targets"].items) {
    // The entry number is the 1-based position in the list. A line reads, for example, "<uri>
    // entry 2 failed rest_credentials_refused"; targets that passed carry no cause.
    out.push_back(t["target"].text + " entry " + std::to_string(static_cast<int>(t["entry"].number)) +
                  (t["ok"].boolean ? " ok" : " failed " + t["cause"]["id"].text));
  }
  return out;
}

// The ids of every target's warnings, in order.
std::vector<std::string> warningIDs(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& t : doc["targets"].items) {
    for (const auto& w : t["warnings"].items) out.push_back(w["id"].text);
  }
  return out;
}

TEST_F(ICEServersTest, RightSecretPassesInEveryShape) {
  const Minted m = mint(sharedSecret);
  const std::string udp = uri("turn", "udp"), tcp = uri("turn", "tcp"), stun = uri("stun", "udp");
  const struct {
    std::string name, list;
  } cases[] = {
      {"WebRTC", "{\"iceServers\":[" + entry({stun}, {}) + "," + entry({udp, tcp}, m) + "]}"},
      {"Matrix", "{\"uris\":[\"" + udp + "\",\"" + tcp + "\"],\"username\":\"" + m.user + "\",\"password\":\"" +
                     m.password + "\",\"ttl\":86400}"},
      {"bare list", "[" + entry({stun}, {}) + "," + entry({udp}, m) + "," + entry({tcp}, m) + "]"},
  };
  // Rows follow the order of cases. The Matrix shape is a single entry, so both of its URIs report
  // entry 1.
  const std::vector<std::vector<std::string>> want = {
      {stun + " entry 1 ok", udp + " entry 2 ok", tcp + " entry 2 ok"},
      {udp + " entry 1 ok", tcp + " entry 1 ok"},
      {stun + " entry 1 ok", udp + " entry 2 ok", tcp + " entry 3 ok"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto r = Check({"--ice-servers", files_.Write(cases[i].list), "--format", "json", "-t", "5"});
    Json doc;
    ASSERT_TRUE(testsupport::ParsedJson(r, doc));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(verdicts(doc), want[i]);
    // An empty warning list shows that each shape was read without complaint.
    EXPECT_EQ(warningIDs(doc), std::vector<std::string>{}) << r.out;
  }
}

TEST_F(ICEServersTest, WrongSecretAndDeadPortAreNamedForTheirEntries) {
  const Minted good = mint(sharedSecret), wrong = mint("another-secret");
  // Nothing listens on this port, so its entry is expected to fail with connection_refused rather
  // than with a credentials cause.
  const std::string dead = "turn:127.0.0.1:" + std::to_string(testsupport::ClosedUDPPort()) + "?transport=udp";
  const std::string list = "[" + entry({uri("turn", "tcp")}, good) + "," + entry({uri("turn", "udp")}, wrong) + "," +
                           entry({dead}, good) + "]";
  const std::string path = files_.Write(list);
  const auto r = Check({"--ice-servers", path, "--format", "json", "-t", "5"});
  Json doc;
  ASSERT_TRUE(testsupport::ParsedJson(r, doc, 3));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(verdicts(doc), (std::vector<std::string>{uri("turn", "tcp") + " entry 1 ok",
                                                     uri("turn", "udp") + " entry 2 failed rest_credentials_refused",
                                                     dead + " entry 3 failed connection_refused"}));
  const auto text = Check({"--ice-servers", path, "-t", "5"});
  // The text report names the user of a refused entry but, as CredentialsAppearInNoOutput checks,
  // never its password.
  EXPECT_NE(text.out.find(uri("turn", "udp") + "  FAIL\n  advertised   by entry 2 of the list, user \"" + wrong.user +
                          "\"\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(dead + "  FAIL\n  advertised   by entry 3 of the list"), std::string::npos) << text.out;
}

TEST_F(ICEServersTest, ExpiredTTLWarns) {
  const Minted m = mint(sharedSecret);
  // ttl 0 marks the credentials as expired. The target still passes, but the run exits with status
  // 1 and a Nagios WARNING.
  const std::string list = "{\"uris\":[\"" + uri("turn", "tcp") + "\"],\"username\":\"" + m.user +
                           "\",\"password\":\"" + m.password + "\",\"ttl\":0}";
  const auto r = Check({"--ice-servers", files_.Write(list), "--format", "nagios", "-t", "5"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(testsupport::StartsWith(r.out, "TURN WARNING - 1 target passed; " + uri("turn", "tcp") +
                                                 ": entry 1 has ttl 0: the list says its credentials have expired"))
      << r.out;
}

// The report with its times, ports and addresses left out.
std::string shape(const std::string& report) {
  // Numbers, with an optional fraction and " ms", and runs of two or more spaces each become "#".
  // "12.34 ms" and "3478" both become "#", so timings, ports and column padding may differ between
  // the two runs.
  return std::regex_replace(report, std::regex("[0-9]+(\\.[0-9]+)?( ms)?|  +"), "#");
}

TEST_F(ICEServersTest, StandardInputAndFileGiveTheSameReport) {
  const Minted m = mint(sharedSecret);
  const std::string path =
      files_.Write("[" + entry({uri("stun", "udp")}, {}) + "," + entry({uri("turn", "udp"), "https://x"}, m) + "]");
  const auto fromFile = Check({"--ice-servers", path, "-t", "5"});
  // The shell gives the binary as $0 and the list as $1, and "-" makes the check read the list
  // from its standard input.
  const auto fromInput =
      testsupport::Run("/bin/sh", {"-c", "exec \"$0\" --ice-servers - -t 5 < \"$1\"", testsupport::CheckBinary(), path},
                       {"TZ=UTC"}, testsupport::CheckRunLimit);
  EXPECT_EQ(fromFile.status, 0) << fromFile.out << fromFile.err;
  EXPECT_EQ(fromInput.status, 0) << fromInput.out << fromInput.err;
  // A non-STUN/TURN URL inside an entry is skipped with a warning; the run still exits 0.
  EXPECT_NE(fromFile.out.find("warning: entry 2: \"https://x\" is not a stun:, stuns:, turn: or turns: URI: not checked"),
            std::string::npos)
      << fromFile.out;
  EXPECT_EQ(shape(fromInput.out), shape(fromFile.out));
}

TEST_F(ICEServersTest, AListOfAHundredURIsChecks64) {
  // Ports where nothing listens answer at once, so that the 64 checks end quickly.
  std::vector<std::string> urls;
  // All 100 URLs sit in one entry, on ports 20000 to 20099.
  for (int i = 0; i < 100; ++i) urls.push_back("stun:127.0.0.1:" + std::to_string(20000 + i));
  const auto r = Check({"--ice-servers", files_.Write("[" + entry(urls, {}) + "]"), "--format", "json", "-t", "2"});
  Json doc;
  // Only 64 targets are expected: the 36 URIs past the limit (100 − 64) are reported as a warning
  // on the first target.
  ASSERT_TRUE(testsupport::ParsedJson(r, doc, 64));
  bool said = false;
  for (const auto& w : doc["targets"][0]["warnings"].items) {
    said = said || w["text"].text == "36 of the list's 100 URIs not checked: at most 64 are checked from one list";
  }
  EXPECT_TRUE(said) << r.out;
}

TEST_F(ICEServersTest, CredentialsAppearInNoOutput) {
  const Minted good = mint(sharedSecret), wrong = mint("another-secret");
  const std::string path = files_.Write("[" + entry({uri("turn", "udp")}, good) + "," +
                                        entry({uri("turn", "tcp")}, wrong) + "]");
  // The TCP target carries the wrong credentials, so finding its URI shows that the failing entry
  // is reported in each format. Neither password may appear on stdout or stderr.
  for (const std::string format : {"text", "json", "nagios", "openmetrics"}) {
    SCOPED_TRACE(format);
    const auto r = Check({"--ice-servers", path, "--format", format, "-t", "5"});
    EXPECT_NE(r.out.find(uri("turn", "tcp")), std::string::npos) << r.out;
    for (const auto& secret : {good.password, wrong.password}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }
}

TEST_F(ICEServersTest, ExporterChecksOneURIOfTheListWithItsCredentials) {
  const Minted m = mint(sharedSecret);
  const std::string list = files_.Write("[" + entry({uri("stun", "udp")}, {}) + "," + entry({uri("turn", "udp")}, m) + "]");
  // The module "app" points at the list file by its path through the key ice_servers_file.
  testsupport::Exporter exporter(files_.Write("modules:\n  app:\n    ice_servers_file: " + list + "\n"));
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const auto r = exporter.Probe("app", uri("turn", "udp"), true);
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(testsupport::SampleValue(r.body, "probe_success"), "1") << r.body;
  // The label entry="2" ties the probed TURN URI to its position in the list.
  EXPECT_NE(r.body.find("entry=\"2\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(m.password), std::string::npos) << r.body;
  // A URI that is not in the module's list is answered with 400 and a message naming the list's
  // path, the module and the target.
  const auto other = exporter.Probe("app", uri("turn", "tcp"));
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_EQ(other.body, "ICE servers list " + list + " of module \"app\" does not hold target \"" + uri("turn", "tcp") +
                            "\"\n");
  EXPECT_EQ(exporter.Stop().status, 0);
}

}  // namespace
