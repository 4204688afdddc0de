// quorvane-check's verdict against real coturns in the cases operators meet: loss through a
// bandwidth limit and a packet filter, a far server behind a slow path, a wrong external-ip
// seen from an echo peer, and allocation quotas. Runs are timed and rely on quotas, so the file
// runs alone (RUN_SERIAL).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/checkrun.h"
#include "tests/support/coturn.h"
#include "tests/support/exporter.h"
#include "tests/support/json.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/udpproxy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Check;
using testsupport::Coturn;
using testsupport::CoturnOptions;
using testsupport::Json;
using testsupport::LineStartingWith;
using testsupport::ParsedJson;
using testsupport::Plus;
using testsupport::RunResult;
using testsupport::SecretFiles;
using testsupport::StageOf;

std::string turnURI(int port) { return "turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"; }

// The credentials of the tests' coturns, from a file of files.
std::vector<std::string> credentials(SecretFiles& files) {
  return {"--user", testsupport::TurnUser, "--password-file", files.Write(testsupport::TurnPassword() + "\n")};
}

// ---------------------------------------------------------------------------------------------
// Loss.

// coturn's bandwidth limit of 200 bytes a second lets the first datagrams through and drops
// most of the rest: the check fails on loss above the limit, in every format, and passes once
// the limit allows that much.
TEST(Loss, BandwidthLimitFailsAboveTheThreshold) {
  CoturnOptions limited;
  limited.extra = {"--max-bps", "200"};
  Coturn server(limited);
  if (!server.Ready()) GTEST_SKIP() << server.Why();
  SecretFiles files;
  const auto creds = credentials(files);
  const std::string target = turnURI(server.Port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string cause;  // empty: passed
  };
  const Case cases[] = {
      {"default limit", {"--count", "10"}, 1, "relay_loss"},
      {"limit 100%", {"--count", "10", "--max-loss", "100"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Check(Plus(Plus({"--format", "json"}, c.args), Plus(creds, {target})));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_EQ(StageOf(t, "relay check")["outcome"].text, "ok") << r.out;
    EXPECT_GE(t["datagrams"]["sent"].number - t["datagrams"]["received"].number, 2) << r.out;
    if (c.cause.empty()) {
      EXPECT_TRUE(t["cause"].IsNull()) << r.out;
    } else {
      EXPECT_EQ(t["cause"]["id"].text, c.cause) << r.out;
      EXPECT_NE(t["cause"]["text"].text.find("above --max-loss 10%"), std::string::npos) << r.out;
      EXPECT_NE(t["cause"]["change"].text.find("max-bps"), std::string::npos) << r.out;
    }

    auto nagios = Check(Plus(Plus({"--format", "nagios"}, c.args), Plus(creds, {target})));
    EXPECT_EQ(nagios.status, c.cause.empty() ? 0 : 2) << nagios.out;
    EXPECT_EQ(nagios.out.rfind(c.cause.empty() ? "TURN OK - " : "TURN CRITICAL - ", 0), 0u) << nagios.out;
  }

  // The exporter's modules: the default limit and max_loss.
  const std::string config = files.Write(
      "modules:\n"
      "  strict:\n    user: demo\n    password_file: " + files.Write(testsupport::TurnPassword() + "\n") +
      "\n    count: 10\n    allowed_targets: [\"" + target + "\"]\n"
      "  lenient:\n    user: demo\n    password_file: " + files.Write(testsupport::TurnPassword() + "\n") +
      "\n    count: 10\n    max_loss: 100\n    allowed_targets: [\"" + target + "\"]\n");
  testsupport::Exporter exporter(config);
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const auto strict = exporter.Probe("strict", target);
  EXPECT_EQ(testsupport::SampleValue(strict.body, "probe_success"), "0") << strict.body;
  EXPECT_NE(strict.body.find("cause=\"relay_loss\"} 1"), std::string::npos) << strict.body;
  const auto lenient = exporter.Probe("lenient", target);
  EXPECT_EQ(testsupport::SampleValue(lenient.body, "probe_success"), "1") << lenient.body;
}

// A packet filter in a network namespace drops every fourth datagram between the relays as it
// arrives (a drop on the way out would fail coturn's send, which then stops relaying): of ten
// echoes, five are lost, on the way out or back. Above the default limit that fails; 60% lets it pass.
TEST(Loss, PacketFilterFailsAboveTheThresholdAndPassesBelow) {
  if (!testsupport::HaveNft()) GTEST_SKIP() << "nft is not installed";
  testsupport::Netns ns;
  if (!ns.Ready()) GTEST_SKIP() << "no network namespace here: " << ns.Why();
  CoturnOptions inside;
  inside.netns = &ns;
  inside.extra = {"--min-port", "40000", "--max-port", "40999"};
  Coturn server(inside);
  ASSERT_TRUE(server.Ready()) << server.Why();
  ASSERT_EQ(ns.Nft("table inet loss {\n"
                   "  counter dropped {}\n"
                   "  chain in {\n"
                   "    type filter hook input priority 0;\n"
                   "    udp sport 40000-40999 udp dport 40000-40999 numgen inc mod 4 == 0 counter name dropped drop\n"
                   "  }\n"
                   "}\n"),
            "");
  SecretFiles files;
  const auto creds = credentials(files);
  const std::pair<const char*, int> cases[] = {{"10", 1}, {"60", 0}};
  for (const auto& [maxLoss, status] : cases) {
    SCOPED_TRACE(std::string("--max-loss ") + maxLoss);
    auto r = ns.Run(testsupport::CheckBinary(),
                    Plus({"--format", "json", "-t", "5", "--count", "10", "--max-loss", maxLoss},
                         Plus(creds, {turnURI(server.Port())})),
                    {"TZ=UTC"}, testsupport::CheckRunLimit);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_EQ(t["datagrams"]["sent"].number, 10) << r.out;
    EXPECT_EQ(t["datagrams"]["received"].number, 5) << r.out;
    if (status == 0) {
      EXPECT_TRUE(t["cause"].IsNull()) << r.out;
    } else {
      EXPECT_EQ(t["cause"]["id"].text, "relay_loss") << r.out;
      EXPECT_NE(t["cause"]["text"].text.find("5 datagrams of 10 relayed did not come back (50% loss"),
                std::string::npos)
          << r.out;
    }
  }
  EXPECT_GT(ns.NftCounter("loss", "dropped"), 0);
}

// ---------------------------------------------------------------------------------------------
// A far server: every answer comes a round trip late through a relay on loopback. The wait for
// echoes follows the round trips the check measured, so nothing is counted lost.
TEST(FarServer, PassesWithoutLossWithinTheTimeLimit) {
  Coturn server;
  if (!server.Ready()) GTEST_SKIP() << server.Why();
  SecretFiles files;
  const auto creds = credentials(files);
  struct Case {
    std::chrono::milliseconds roundTrip;
    std::string timeout;
  };
  const Case cases[] = {{300ms, "10"}, {2000ms, "30"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.roundTrip.count()) + " ms");
    testsupport::UDPProxyOptions slow;
    slow.roundTrip = c.roundTrip;
    testsupport::DelayingUDPProxy proxy(server.Port(), slow);
    ASSERT_NE(proxy.Port(), 0);
    const auto start = std::chrono::steady_clock::now();
    auto r = testsupport::RunCheck(Plus({"--format", "json", "-t", c.timeout}, Plus(creds, {turnURI(proxy.Port())})),
                                   {"TZ=UTC"}, 60s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LT(took, std::chrono::seconds(std::stoi(c.timeout)) + 2s);
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_EQ(t["datagrams"]["received"].number, 5) << r.out;
    // An echo crosses the slow path twice.
    EXPECT_GE(t["rtt_seconds"]["min"].number, 2 * static_cast<double>(c.roundTrip.count()) / 1000) << r.out;
  }
}

// ---------------------------------------------------------------------------------------------
// External-ip seen from the echo peer. In a namespace with no route out, coturn relays from the
// private 10.0.0.1 and advertises the external-ip given; the echo peer on 10.0.0.2 says where the
// relay's datagrams came from. An address no link carries fails, naming both; the relay
// address itself passes.
TEST(ExternalIP, EchoPeerSeesTheRelayAddress) {
  testsupport::Netns ns;
  if (!ns.Ready()) GTEST_SKIP() << "no network namespace here: " << ns.Why();
  for (const char* a : {"10.0.0.1/32", "10.0.0.2/32"}) {
    const auto added = ns.Run("ip", {"addr", "add", a, "dev", "lo"}, {}, 10s);
    ASSERT_EQ(added.status, 0) << added.out << added.err;
  }
  const auto route = ns.Run("ip", {"route", "get", "192.0.2.1"}, {}, 10s);
  ASSERT_NE(route.status, 0) << "the namespace has a route out: " << route.out;

  std::vector<CoturnOptions> options(2);
  for (auto& o : options) {
    o.netns = &ns;
    o.relayIP = "10.0.0.1";
  }
  options[0].externalIP = "10.99.0.1";
  options[1].externalIP = "10.0.0.1";
  auto servers = testsupport::StartCoturns(options);
  for (const auto& s : servers) ASSERT_TRUE(s->Ready()) << s->Why();

  testsupport::RunOptions run;
  run.limit = 60s;
  const auto echoArgs = ns.Command({testsupport::CheckBinary(), "--echo", "10.0.0.2:7000"});
  testsupport::Started echo(echoArgs.front(), {echoArgs.begin() + 1, echoArgs.end()}, run);
  ASSERT_GT(echo.Pid(), 0);

  SecretFiles files;
  const auto creds = credentials(files);
  struct Case {
    const char* name;
    const Coturn& server;
    int status;
  };
  const Case cases[] = {{"an address no link carries", *servers[0], 1}, {"the relay address", *servers[1], 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r;
    // The echo peer may still be starting: a run without its answers is tried again.
    for (int attempt = 0; attempt < 10; ++attempt) {
      r = ns.Run(testsupport::CheckBinary(),
                 Plus({"-t", "5", "--peer", "10.0.0.2:7000"}, Plus(creds, {turnURI(c.server.Port())})), {"TZ=UTC"},
                 testsupport::CheckRunLimit);
      if (r.out.find("no data came back from the echo peer") == std::string::npos &&
          r.out.find("no answer to the peer's Binding request") == std::string::npos && r.out.find(" 5 received") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_NE(LineStartingWith(r.out, "  relay check").find("; the peer saw the relay at 10.0.0.1:"),
                std::string::npos)
          << r.out;
      continue;
    }
    const std::regex cause(
        "  cause: the echo peer 10\\.0\\.0\\.2:7000 saw the relayed datagrams come from 10\\.0\\.0\\.1:([0-9]+), but the "
        "server hands out 10\\.99\\.0\\.1:\\1 as the relayed address: peers send to 10\\.99\\.0\\.1 and never reach "
        "the relay; the server's external-ip should be 10\\.0\\.0\\.1 \\(coturn external-ip=10\\.0\\.0\\.1/PRIVATE, "
        "PRIVATE its relay address\\)");
    EXPECT_TRUE(std::regex_search(r.out, cause)) << r.out;
    EXPECT_NE(LineStartingWith(r.out, "  change: ").find("external-ip=PUBLIC/PRIVATE"), std::string::npos) << r.out;
  }
}

// ---------------------------------------------------------------------------------------------
// One service of the two disabled: the check asks the other one once, on the same transport,
// and at the time limit names what the server does answer instead of calling it down.
TEST(DisabledService, NamesTheServiceThatAnswers) {
  std::vector<CoturnOptions> options(3);
  options[0].extra = {"--stun-only"};
  options[1].stun = false;
  options[2].extra = {"--secure-stun"};
  auto servers = testsupport::StartCoturns(options);
  for (const auto& s : servers) {
    if (!s->Ready()) GTEST_SKIP() << s->Why();
  }
  SecretFiles files;
  const auto creds = credentials(files);
  struct Case {
    std::string target;
    std::string cause;
    std::string text;
  };
  const std::string port0 = std::to_string(servers[0]->Port()), port1 = std::to_string(servers[1]->Port()),
                    port2 = std::to_string(servers[2]->Port());
  const Case cases[] = {
      {"turn:127.0.0.1:" + port0, "turn_disabled",
       "the server answers STUN but TURN is disabled here: no answer to the Allocate from 127.0.0.1:" + port0 +
           ", while a Binding request on the same transport was answered"},
      {"turn:127.0.0.1:" + port0 + "?transport=tcp", "turn_disabled", "the server answers STUN but TURN is disabled"},
      {"stun:127.0.0.1:" + port1, "stun_disabled",
       "the server answers TURN but STUN is disabled here: no answer to the Binding request to 127.0.0.1:" + port1 +
           ", while an Allocate on the same transport was answered"},
      {"stun:127.0.0.1:" + port2, "stun_credentials_required", "the server asks for credentials to answer a Binding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Check(Plus({"--format", "json", "-t", "3"}, Plus(creds, {c.target})));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_EQ(t["cause"]["id"].text, c.cause) << r.out;
    EXPECT_NE(t["cause"]["text"].text.find(c.text), std::string::npos) << r.out;
  }
}

// ---------------------------------------------------------------------------------------------
// Quotas: the answer (486) does not say which quota was reached; the cause says what the run held
// on the server at the time, so that the check's own allocations are not blamed on others.
TEST(Quota, SaysWhatTheRunHeld) {
  std::vector<CoturnOptions> options(3);
  options[0].userQuota = 1;
  options[1].extra = {"--total-quota", "1"};
  options[2].userQuota = 4;
  auto servers = testsupport::StartCoturns(options);
  for (const auto& s : servers) {
    if (!s->Ready()) GTEST_SKIP() << s->Why();
  }
  SecretFiles files;
  const auto creds = credentials(files);
  const std::string ownOnly =
      "the server refused the second allocation (486 Allocation Quota Reached); at the time this run held 1 "
      "allocation of this check and 0 allocations of this run's other checks on 127.0.0.1:";
  for (const auto* s : {servers[0].get(), servers[1].get()}) {
    SCOPED_TRACE("port " + std::to_string(s->Port()));
    auto r = Check(Plus({"--format", "json"}, Plus(creds, {turnURI(s->Port())})));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_EQ(t["cause"]["id"].text, "quota") << r.out;
    EXPECT_NE(t["cause"]["text"].text.find(ownOnly), std::string::npos) << r.out;
    for (const char* quota : {"user-quota", "total-quota"}) {
      EXPECT_NE(t["cause"]["text"].text.find(quota), std::string::npos) << r.out;
      EXPECT_NE(t["cause"]["change"].text.find(quota), std::string::npos) << r.out;
    }
  }

  // Four targets of one server at once need eight allocations: those refused say how many the
  // run's other checks held.
  const std::string target = turnURI(servers[2]->Port());
  auto r = Check(Plus({"--format", "json"}, Plus(creds, {target, target, target, target})));
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc, 4));
  // A refusal can come just after the others released theirs (coturn frees them at its next
  // tick), so it is enough that one of them found the others holding some.
  int refused = 0, blamedOthers = 0;
  const std::regex others("allocations? of this run's other checks on 127\\.0\\.0\\.1:");
  const std::regex someOthers("held (1 allocation of this check and )?[1-9] allocations? of this run.s other checks");
  for (const auto& t : doc["targets"].items) {
    if (t["ok"].boolean) continue;
    ++refused;
    EXPECT_EQ(t["cause"]["id"].text, "quota") << r.out;
    EXPECT_TRUE(std::regex_search(t["cause"]["text"].text, others)) << t["cause"]["text"].text;
    if (std::regex_search(t["cause"]["text"].text, someOthers)) ++blamedOthers;
  }
  EXPECT_GT(refused, 0) << r.out;
  EXPECT_GT(blamedOthers, 0) << r.out;
}

}  // namespace
