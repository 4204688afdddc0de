// quorvane-check against ProcessOne's p1-stun (Debian's erlang-p1-stun), a TURN server
// independent of coturn, on loopback: one server per configuration, shared by the cases of a
// suite. With an empty turn_blacklist p1-stun relays between two allocations on 127.0.0.1, so
// the relay check runs on the test machine's own loopback, without a network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/checkrun.h"
#include "tests/support/json.h"
#include "tests/support/p1stun.h"
#include "tests/support/process.h"

namespace {

using testsupport::Check;
using testsupport::EndsWith;
using testsupport::Json;
using testsupport::LineStartingWith;
using testsupport::Lines;
using testsupport::P1Stun;
using testsupport::P1StunOptions;
using testsupport::ParsedJson;
using testsupport::Plus;
using testsupport::StageNames;
using testsupport::StageOf;
using testsupport::StartsWith;

// ---------------------------------------------------------------------------------------------
// One p1-stun per configuration, shared by the cases of a suite. Self::Options() says how.

template <typename Self>
class SharedP1Stun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server() = std::make_unique<P1Stun>(Self::Options()); }
  static void TearDownTestSuite() { server().reset(); }
  void SetUp() override {
    if (!server()->Ready()) GTEST_SKIP() << server()->Why();
    secrets_.emplace("quorvane-check-p1stun-test");
    ASSERT_TRUE(secrets_->Made());
  }
  void TearDown() override { secrets_.reset(); }

  static std::unique_ptr<P1Stun>& server() {
    static std::unique_ptr<P1Stun> s;
    return s;
  }
  static std::string hostPort() { return "127.0.0.1:" + std::to_string(server()->Port()); }
  // scheme:127.0.0.1:port?transport=t, the canonical form of a target.
  static std::string uri(const std::string& scheme, const std::string& transport = "udp") {
    return scheme + ":" + hostPort() + "?transport=" + transport;
  }

  // --user and --password-file of the server's user, with its password unless another is given.
  std::vector<std::string> credentials(const std::string& password = Self::Options().password) {
    return {"--user", Self::Options().user, "--password-file", secrets_->Write(password + "\n")};
  }

 private:
  std::optional<testsupport::SecretFiles> secrets_;
};

// Long-term credentials of user demo; every address admitted as client and peer.
class P1StunUsers : public SharedP1Stun<P1StunUsers> {
 public:
  static P1StunOptions Options() { return {}; }
};

TEST_F(P1StunUsers, TurnPassesWithTheRelayCheckOverUDPAndTCP) {
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    const std::string target = uri("turn", transport);

    auto r = Check(Plus({"--format", "json"}, Plus(credentials(), {target})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    EXPECT_EQ(doc["passed"].number, 1);
    const Json& t = doc["targets"][0];
    EXPECT_EQ(t["target"].text, target);
    EXPECT_EQ(t["transport"].text, transport);
    EXPECT_TRUE(t["ok"].boolean) << r.out;
    EXPECT_EQ(t["server"].text, hostPort());
    EXPECT_TRUE(StartsWith(t["local"].text, "127.0.0.1:")) << t["local"].text;
    ASSERT_EQ(t["relayed"].items.size(), 2u) << r.out;
    for (const auto& a : t["relayed"].items) EXPECT_TRUE(StartsWith(a.text, "127.0.0.1:")) << a.text;
    EXPECT_NE(t["relayed"][0].text, t["relayed"][1].text);
    EXPECT_EQ(StageNames(t), (std::vector<std::string>{"resolve", "connect", "allocate", "relay check", "release"}));
    for (const auto& s : t["stages"].items) EXPECT_EQ(s["outcome"].text, "ok") << s["name"].text << "\n" << r.out;
    for (const auto& s : StageOf(t, "relay check")["steps"].items) {
      EXPECT_EQ(s["outcome"].text, "ok") << s["name"].text << "\n" << r.out;
    }
    EXPECT_EQ(t["datagrams"]["sent"].number, 5);
    EXPECT_EQ(t["datagrams"]["received"].number, 5);
    EXPECT_EQ(t["datagrams"]["loss_ratio"].number, 0);
    EXPECT_EQ(t["release"].text, "answered");
    EXPECT_TRUE(t.Has("cause"));
    EXPECT_TRUE(t["cause"].IsNull()) << r.out;

    auto text = Check(Plus(credentials(), {target}));
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_TRUE(EndsWith(LineStartingWith(text.out, target), "PASS")) << text.out;
    EXPECT_NE(LineStartingWith(text.out, "  relay check").find("5 sent, 5 received, 0% loss"), std::string::npos)
        << text.out;
    EXPECT_EQ(Lines(text.out).back(), "1 target: 1 passed, 0 failed");
  }
}

TEST_F(P1StunUsers, StunPassesWithTheMappedAddressLocal) {
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    const std::string target = uri("stun", transport);
    auto r = Check({"--format", "json", "-l", "127.0.0.1", target});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_EQ(t["target"].text, target);
    EXPECT_EQ(t["kind"].text, "stun");
    EXPECT_TRUE(t["ok"].boolean) << r.out;
    EXPECT_TRUE(StartsWith(t["local"].text, "127.0.0.1:")) << t["local"].text;
    EXPECT_EQ(t["mapped"].text, t["local"].text);
    EXPECT_EQ(StageNames(t), (std::vector<std::string>{"resolve", "connect", "binding"}));
    for (const auto& s : t["stages"].items) EXPECT_EQ(s["outcome"].text, "ok") << s["name"].text;
    EXPECT_TRUE(t["cause"].IsNull()) << r.out;
  }
}

// --peer: one allocation, its channel to quorvane-check --echo on loopback and back.
TEST_F(P1StunUsers, RelayCheckThroughAnEchoPeerPasses) {
  const int port = testsupport::FreePortPair();
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  testsupport::RunOptions options;
  options.limit = std::chrono::seconds(30);
  testsupport::Started echo(testsupport::CheckBinary(), {"--echo", peer}, options);
  ASSERT_GT(echo.Pid(), 0) << echo.Finish().err;
  ASSERT_EQ(testsupport::EchoOf(port, "ready?"), "ready?");
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    auto r = Check(Plus({"--peer", peer, "--format", "json"}, Plus(credentials(), {uri("turn", transport)})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_TRUE(t["ok"].boolean) << r.out;
    EXPECT_EQ(t["peer"].text, peer);
    EXPECT_EQ(t["datagrams"]["received"].number, 5) << r.out;
  }
}

TEST_F(P1StunUsers, NoRelayCheckPasses) {
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    auto r = Check(Plus({"--no-relay-check", "--format", "json"}, Plus(credentials(), {uri("turn", transport)})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_TRUE(t["ok"].boolean) << r.out;
    EXPECT_EQ(t["relayed"].items.size(), 1u) << r.out;
    EXPECT_EQ(StageOf(t, "allocate")["outcome"].text, "ok");
    EXPECT_EQ(StageOf(t, "relay check")["outcome"].text, "skipped");
    EXPECT_EQ(StageOf(t, "release")["outcome"].text, "ok");
    EXPECT_EQ(t["release"].text, "answered");
  }
}

TEST_F(P1StunUsers, CredentialCauses) {
  struct Case {
    std::string name;
    std::vector<std::string> credentials;
    std::string id;
    std::string text;  // part of the cause's text
  };
  const Case cases[] = {
      {"wrong password", credentials("wrong-Pw-4f9c2e"), "wrong_credentials", "wrong password or realm"},
      {"no credentials", {}, "credentials_required", "asks for credentials"},
  };
  for (const auto& c : cases) {
    for (const std::string transport : {"udp", "tcp"}) {
      SCOPED_TRACE(c.name + " over " + transport);
      const std::string target = uri("turn", transport);
      auto r = Check(Plus({"--format", "json"}, Plus(c.credentials, {target})));
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      Json doc;
      ASSERT_TRUE(ParsedJson(r, doc, 1));
      const Json& t = doc["targets"][0];
      EXPECT_FALSE(t["ok"].boolean);
      EXPECT_EQ(t["cause"]["id"].text, c.id) << r.out;
      EXPECT_NE(t["cause"]["text"].text.find(c.text), std::string::npos) << t["cause"]["text"].text;
      EXPECT_EQ(StageOf(t, "allocate")["outcome"].text, "failed") << r.out;
      EXPECT_EQ(StageOf(t, "relay check")["outcome"].text, "not run") << r.out;
      EXPECT_EQ(doc["failed"].number, 1);

      auto text = Check(Plus(c.credentials, {target}));
      EXPECT_EQ(text.status, 1) << text.out << text.err;
      EXPECT_TRUE(EndsWith(LineStartingWith(text.out, target), "FAIL")) << text.out;
      EXPECT_NE(LineStartingWith(text.out, "  cause: ").find(c.text), std::string::npos) << text.out;
    }
  }
}

// The relay sockets are on 127.0.0.2, a range the server refuses as peers (clients come from
// 127.0.0.1, which it admits): both allocations are granted and the permission for the other
// relayed address is refused with 403.
class P1StunBlacklistedRelays : public SharedP1Stun<P1StunBlacklistedRelays> {
 public:
  static P1StunOptions Options() {
    P1StunOptions o;
    o.relayIP = "127.0.0.2";
    o.turnBlacklist = "[{{127,0,0,2}, 32}]";
    return o;
  }
};

TEST_F(P1StunBlacklistedRelays, NamesThePeerRefusal) {
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    auto r = Check(Plus({"--format", "json"}, Plus(credentials(), {uri("turn", transport)})));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_EQ(StageOf(t, "allocate")["outcome"].text, "ok") << r.out;
    EXPECT_TRUE(StartsWith(t["relayed"][0].text, "127.0.0.2:")) << r.out;
    EXPECT_EQ(StageOf(t, "relay check")["outcome"].text, "failed") << r.out;
    EXPECT_NE(StageOf(t, "relay check")["error"].text.find("403"), std::string::npos) << r.out;
    EXPECT_EQ(StageOf(t, "release")["outcome"].text, "ok") << r.out;
    EXPECT_EQ(t["cause"]["id"].text, "peer_refused") << r.out;
  }
}

// At most one allocation at a time ({turn_max_allocations, 1}).
class P1StunQuotaOfOne : public SharedP1Stun<P1StunQuotaOfOne> {
 public:
  static P1StunOptions Options() {
    P1StunOptions o;
    o.extra = "{turn_max_allocations, 1}";
    return o;
  }
};

// p1-stun 1.2.7 (Debian 12) reads turn_max_allocations (it logs a value of 0 as wrong) but
// grants the relay check's second allocation of the same user from the same address all the
// same, so there is no refusal to name there. The test names the cause of one once a p1-stun
// refuses, and is skipped while it does not.
TEST_F(P1StunQuotaOfOne, SecondAllocationRefusalIsNamedTheQuota) {
  auto r = Check(Plus({"--format", "json"}, Plus(credentials(), {uri("turn")})));
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc, 1));
  const Json& t = doc["targets"][0];
  EXPECT_EQ(StageOf(t, "allocate")["outcome"].text, "ok") << r.out;
  if (r.status == 0 && t["relayed"].items.size() == 2) {
    GTEST_SKIP() << "p1-stun granted the second allocation despite {turn_max_allocations, 1}: nothing to name";
  }
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(StageOf(t, "relay check")["outcome"].text, "failed") << r.out;
  EXPECT_EQ(t["cause"]["id"].text, "quota") << r.out;
}

// Anonymous TURN: the server grants allocations to anyone.
class P1StunAnonymous : public SharedP1Stun<P1StunAnonymous> {
 public:
  static P1StunOptions Options() {
    P1StunOptions o;
    o.anonymous = true;
    return o;
  }
};

TEST_F(P1StunAnonymous, IsNamedAnOpenRelay) {
  struct Case {
    std::string name;
    std::vector<std::string> credentials;
  };
  const Case cases[] = {{"without credentials", {}}, {"with credentials", credentials()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Check(Plus({"--format", "json"}, Plus(c.credentials, {uri("turn")})));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_FALSE(t["ok"].boolean);
    EXPECT_EQ(t["cause"]["id"].text, "open_relay") << r.out;
    // The allocation granted to the unsigned request is released again.
    EXPECT_EQ(t["release"].text, "answered") << r.out;

    auto text = Check(Plus(c.credentials, {uri("turn")}));
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    EXPECT_NE(LineStartingWith(text.out, "  cause: ").find("\"open relay\""), std::string::npos) << text.out;
  }
}

}  // namespace
