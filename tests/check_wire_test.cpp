// quorvane-check's STUN and TURN clients on the wire: against coturn through relays that add
// datagrams or break a stream, and against fake servers that stay silent, refuse or only record
// what arrives. What quorvane sends is looked at beside it where the two must differ. Runs are
// timed, so the file runs alone (RUN_SERIAL).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/checkrun.h"
#include "tests/support/coturn.h"
#include "tests/support/exporter.h"
#include "tests/support/fakeserver.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/tcpproxy.h"
#include "tests/support/tlsfixtures.h"
#include "tests/support/udpproxy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::Check;
using testsupport::Coturn;
using testsupport::CoturnOptions;
using testsupport::FakeTCPServer;
using testsupport::FakeUDPServer;
using testsupport::FaultyTCPProxy;
using testsupport::Json;
using testsupport::Lines;
using testsupport::LineStartingWith;
using testsupport::ParsedJson;
using testsupport::Plus;
using testsupport::SecretFiles;
using testsupport::StreamFault;
using testsupport::Units;

// The Allocate error response, which carries the 401 challenge and the 438.
constexpr uint16_t allocateError = 0x0113;
constexpr uint8_t handshakeFailureAlert = 40;

// The cause of a JSON report's only target: "id: text".
std::string CauseOf(const Json& doc) {
  const Json& cause = doc["targets"][0]["cause"];
  if (cause.IsNull()) return "<none>";
  return cause["id"].text + ": " + cause["text"].text;
}

// The version quorvane-check names itself with: the second word of --version's line.
std::string CheckVersion() {
  auto r = testsupport::RunCheck({"--version"});
  const auto words = r.out.substr(0, r.out.find('\n'));
  const auto first = words.find(' ');
  if (first == std::string::npos) return "<none>";
  return words.substr(first + 1, words.find(' ', first + 1) - first - 1);
}

// The SOFTWARE attribute of a message, or nullopt without one (or when it does not decode).
std::optional<std::string> SoftwareOf(const Bytes& msg) {
  auto decoded = stunmsg::Decode(msg);
  if (!decoded) return std::nullopt;
  const auto* a = decoded->Find(stunmsg::AttrSoftware);
  if (!a) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

// Whether a STUN message carries USERNAME: a signed request.
bool Signed(const Bytes& msg) {
  auto decoded = stunmsg::Decode(msg);
  return decoded && decoded->Find(stunmsg::AttrUsername) != nullptr;
}

// One plain coturn (and a TLS one with the test certificates) shared by the suite, and the
// password file of its user.
class Wire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new testsupport::TestCertificates();
    plain_ = new Coturn();
    if (certs_->Ready()) {
      CoturnOptions o;
      o.certFile = certs_->FullChain();
      o.keyFile = certs_->KeyFile();
      secured_ = new Coturn(o);
    }
  }
  static void TearDownTestSuite() {
    delete secured_;
    delete plain_;
    delete certs_;
    secured_ = plain_ = nullptr;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!plain_->Ready()) GTEST_SKIP() << plain_->Why();
    ASSERT_TRUE(files_.Made());
    passwordFile_ = files_.Write(testsupport::TurnPassword() + "\n");
  }

  // The static user's credentials.
  std::vector<std::string> User() const { return {"--user", testsupport::TurnUser, "--password-file", passwordFile_}; }

  static inline testsupport::TestCertificates* certs_ = nullptr;
  static inline Coturn* plain_ = nullptr;
  static inline Coturn* secured_ = nullptr;

  SecretFiles files_{"quorvane-wire-test"};
  std::string passwordFile_;
};

// ---------------------------------------------------------------------------------------------
// UDP: what the server's address sends beside the answers.

// clang-format off
const Bytes badCookie = {
    0x01, 0x01, 0x00, 0x00,  // Binding success response, no attributes
    0xde, 0xad, 0xbe, 0xef,  // not the cookie
    0x01, 0x02, 0x03, 0x04,  // transaction ID
    0x05, 0x06, 0x07, 0x08,
    0x09, 0x0a, 0x0b, 0x0c,
};
const Bytes channel5000 = {
    0x50, 0x00, 0x00, 0x04,  // "channel" 0x5000, beyond the numbers a client may bind
    0x01, 0x02, 0x03, 0x04,  // 4 bytes of data
};
// clang-format on

// Each kind of stray datagram after the server's first answer to each client: the check goes on
// and passes, and the reports count the strays, one for each client. A failed run here waited
// for answers that the client no longer read.
TEST_F(Wire, StrayDatagramsAreDroppedAndCounted) {
  const struct {
    const char* name;
    Bytes stray;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x00}},
      {"100 bytes", Bytes(100, 0xab)},
      {"bad cookie", badCookie},
      {"first byte 0x50", channel5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DelayingUDPProxy proxy(plain_->Port(), testsupport::UDPProxyOptions{.strays = {c.stray}});
    ASSERT_NE(proxy.Port(), 0);
    const std::string target = "turn:127.0.0.1:" + std::to_string(proxy.Port());
    auto r = Check(Plus({"--format", "json", "-t", "5"}, Plus(User(), {target})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    EXPECT_TRUE(doc["targets"][0]["ok"].boolean) << CauseOf(doc);
    EXPECT_EQ(doc["targets"][0]["strays"].number, 2) << r.out;
  }

  // The text report says so in a line of its own.
  testsupport::DelayingUDPProxy proxy(plain_->Port(), testsupport::UDPProxyOptions{.strays = {{0x00}, {}}});
  auto r = Check(Plus({"-t", "5"}, Plus(User(), {"turn:127.0.0.1:" + std::to_string(proxy.Port())})));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(LineStartingWith(r.out, "  dropped"),
            "  dropped      4 stray messages from the server: neither a STUN message for this client nor ChannelData "
            "of a bound channel")
      << r.out;
}

// The exporter's debug answer shows the count in the report and in the check's log.
TEST_F(Wire, TheExporterDebugLogCountsStrays) {
  testsupport::DelayingUDPProxy proxy(plain_->Port(), testsupport::UDPProxyOptions{.strays = {{0x00}}});
  const std::string target = "turn:127.0.0.1:" + std::to_string(proxy.Port());
  testsupport::Exporter exporter(files_.Write("modules:\n  turn:\n    user: demo\n    password_file: " + passwordFile_ +
                                              "\n    timeout: 5s\n    allowed_targets: [\"" + target + "\"]\n"));
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const auto r = exporter.Probe("turn", target, true);
  EXPECT_EQ(testsupport::SampleValue(r.body, "probe_success"), "1") << r.body;
  EXPECT_NE(r.body.find("\n#   dropped      2 stray messages from the server"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(" dropped 2 stray messages from the server\n"), std::string::npos) << r.body;
  EXPECT_EQ(exporter.Stop().status, 0);
}

// An ICMP port unreachable ends a check over UDP at once, the TURN check as the STUN check.
TEST_F(Wire, AClosedUDPPortIsRefusedAtOnce) {
  for (const std::string scheme : {"turn", "stun"}) {
    SCOPED_TRACE(scheme);
    const auto started = std::chrono::steady_clock::now();
    auto r = Check(Plus({"--format", "json", "-t", "5"},
                        Plus(User(), {scheme + ":127.0.0.1:" + std::to_string(testsupport::ClosedUDPPort())})));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    EXPECT_EQ(CauseOf(doc), "connection_refused: the server refused the connection: nothing listens on that port");
    EXPECT_LT(took, 1s);
  }
}

// A nonce that goes stale on the way: the first challenge takes 2.5 s through the relay, so
// coturn (whose nonces last a second here) answers the signed Allocate with 438 and a new nonce,
// which the client uses once; the check passes.
TEST(StaleNonce, TheSignedAllocateIsRetriedWithTheNewNonce) {
  CoturnOptions o;
  o.staleNonce = 1;
  Coturn server(o);
  if (!server.Ready()) GTEST_SKIP() << server.Why();
  SecretFiles files("quorvane-wire-test");
  const std::string passwordFile = files.Write(testsupport::TurnPassword() + "\n");
  testsupport::DelayingUDPProxy proxy(
      server.Port(), testsupport::UDPProxyOptions{
                         .heldType = allocateError, .hold = 2500ms, .firstTransactionOnly = true, .strays = {}});
  auto r = Check({"--format", "json", "-t", "10", "--user", testsupport::TurnUser, "--password-file", passwordFile,
                  "turn:127.0.0.1:" + std::to_string(proxy.Port())});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc, 1));
  EXPECT_EQ(CauseOf(doc), "<none>");
  EXPECT_GE(proxy.Held(), 1);
  // Client A's signed Allocates: the one refused as stale, then the one with the new nonce.
  std::set<std::string> nonces;
  for (const auto& d : proxy.FromClients()) {
    auto m = stunmsg::Decode(d.bytes);
    if (!m || m->type != 0x0003 || !Signed(d.bytes)) continue;
    const auto* nonce = m->Find(stunmsg::AttrNonce);
    if (nonce) nonces.emplace(nonce->value.begin(), nonce->value.end());
  }
  EXPECT_GE(nonces.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Streams: a relay that ends them or puts in what the server never sent, after the server's
// first answer. Each is named at once, long before the retransmissions would have run out or
// the limit passed.

TEST_F(Wire, AStreamThatBreaksIsNamedAtOnce) {
  if (!secured_ || !secured_->Ready()) GTEST_SKIP() << (secured_ ? secured_->Why() : certs_->Why());
  const std::string banner = "SSH-2.0-OpenSSH_9.2\r\n";
  // clang-format off
  const Bytes tlsOnPlain = {
      0x16, 0x03, 0x01, 0x00, 0x05,  // a TLS handshake record of 5 bytes
      0x01, 0x00, 0x00, 0x01, 0x00,  // the start of a hello: no STUN cookie where one must be
  };
  // clang-format on
  // clang-format off
  const Bytes forgedRecord = {
      0x17, 0x03, 0x03, 0x00, 0x20,  // application data, TLS 1.2, 32 bytes
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,  // an explicit nonce
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // and bytes no key made
      0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
  };
  // clang-format on
  struct Case {
    const char* name;
    bool tls;
    StreamFault fault;
    Bytes injected;
    std::string wantCause;  // the start of "id: text"
  };
  const Case cases[] = {
      {"the relay closes",
       false,
       StreamFault::Close,
       {},
       "stream_closed: the server closed the connection (allocate): "},
      {"an SSH banner", false, StreamFault::Inject, Bytes(banner.begin(), banner.end()),
       "invalid_frame: the server sent what is not a STUN or ChannelData message (allocate): receive: data is not a "
       "valid TURN frame, no STUN or ChannelData found: it begins 53 53 48 2d 32 2e 30 2d"},
      {"a TLS record on the plain stream", false, StreamFault::Inject, tlsOnPlain,
       "invalid_frame: the server sent what is not a STUN or ChannelData message (allocate): receive: data is not a "
       "valid TURN frame, no STUN or ChannelData found: it begins 16 03 01 00 05 01 00 00"},
      {"ChannelData on channel 0x5000", false, StreamFault::Inject, channel5000,
       "invalid_frame: the server sent what is not a STUN or ChannelData message (allocate): receive: data is not a "
       "valid TURN frame, no STUN or ChannelData found: it begins 50 00 00 04 01 02 03 04"},
      {"TLS: the relay closes",
       true,
       StreamFault::Close,
       {},
       "stream_closed: the server closed the connection (allocate): "},
      {"TLS: a record the server never sent", true, StreamFault::Inject, forgedRecord,
       "invalid_frame: the server sent what is not a STUN or ChannelData message (allocate): "},
      {"TLS: the server's alert at a record it cannot authenticate",
       true,
       StreamFault::CorruptNext,
       {},
       "stream_closed: the server closed the connection (allocate): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyTCPProxy proxy(c.tls ? secured_->TLSPort() : plain_->Port(), c.tls ? Units::TLSRecords : Units::STUN, c.fault,
                         c.injected);
    const std::string target =
        (c.tls ? "turns:127.0.0.1:" : "turn:127.0.0.1:") + std::to_string(proxy.Port()) + "?transport=tcp";
    std::vector<std::string> args = Plus({"--format", "json", "-t", "10"}, User());
    if (c.tls) args = Plus(args, {"--ca-file", certs_->CAFile()});
    const auto started = std::chrono::steady_clock::now();
    auto r = Check(Plus(args, {target}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    EXPECT_EQ(CauseOf(doc).substr(0, c.wantCause.size()), c.wantCause) << CauseOf(doc);
    EXPECT_EQ(proxy.Struck(), 1);
    EXPECT_LT(took, 2s);
  }
}

// The alert and the record that does not authenticate are named in the cause's words.
TEST_F(Wire, TLSFaultsNameTheAlert) {
  if (!secured_ || !secured_->Ready()) GTEST_SKIP() << (secured_ ? secured_->Why() : certs_->Why());
  const struct {
    const char* name;
    StreamFault fault;
    Bytes injected;
    std::string want;
  } cases[] = {
      {"a record no key made",
       StreamFault::Inject,
       {0x17, 0x03, 0x03, 0x00, 0x18, 0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       "decryption has failed (bad record MAC)"},
      {"the server's alert", StreamFault::CorruptNext, {}, "the server sent the fatal alert \"bad record MAC\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyTCPProxy proxy(secured_->TLSPort(), Units::TLSRecords, c.fault, c.injected);
    auto r = Check(Plus({"--format", "json", "-t", "10", "--ca-file", certs_->CAFile()},
                        Plus(User(), {"turns:127.0.0.1:" + std::to_string(proxy.Port())})));
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    EXPECT_NE(CauseOf(doc).find(c.want), std::string::npos) << CauseOf(doc);
  }
}

// Over a stream every request goes out once: a silent server gets client A's first Allocate
// and, a second later, the one Binding that asks whether it speaks STUN, until the limit ends
// the check.
TEST_F(Wire, NothingIsRetransmittedOverTCP) {
  std::mutex mu;
  std::vector<Bytes> received;
  FakeTCPServer silent([&](int fd, std::stop_token stop) {
    for (;;) {
      auto frame = testsupport::ReadSTUNFrame(fd, stop);
      if (frame.empty()) return;
      std::lock_guard lock(mu);
      received.push_back(std::move(frame));
    }
  });
  auto r = Check(Plus({"--format", "json", "-t", "2"},
                      Plus(User(), {"turn:127.0.0.1:" + std::to_string(silent.Port()) + "?transport=tcp"})));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc, 1));
  EXPECT_EQ(CauseOf(doc).substr(0, 10), "no_answer:");
  std::lock_guard lock(mu);
  // The Allocate once; and once, on a connection of its own, the Binding that asks whether the
  // server speaks STUN there.
  std::vector<uint16_t> types;
  for (const auto& frame : received) {
    auto m = stunmsg::Decode(frame);
    ASSERT_TRUE(m);
    types.push_back(m->type);
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), 0x0003), 1) << "a request went out more than once";
  EXPECT_EQ(std::count(types.begin(), types.end(), 0x0001), 1);
  EXPECT_EQ(types.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// What the requests say about the client.

// --alpn offers the token of the usage: "stun.nat-discovery" for STUN, "stun.turn" for TURN.
TEST(ALPN, EachUsageOffersItsToken) {
  std::mutex mu;
  std::string hello;
  FakeTCPServer server([&](int fd, std::stop_token stop) {
    // A TURN check's second connection sends nothing once the first handshake has failed.
    auto record = testsupport::ReadTLSRecord(fd, stop);
    if (record.empty()) return;
    {
      std::lock_guard lock(mu);
      hello.assign(record.begin(), record.end());
    }
    testsupport::WriteAll(fd, testsupport::FatalAlertRecord(handshakeFailureAlert, false));
    testsupport::DrainUntilClosed(fd, stop);
  });
  const struct {
    const char* scheme;
    const char* offered;
    const char* other;
  } cases[] = {{"stuns", "stun.nat-discovery", "stun.turn"}, {"turns", "stun.turn", "stun.nat-discovery"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    auto r = Check(
        {"--alpn", "--insecure", "-t", "3", std::string(c.scheme) + ":127.0.0.1:" + std::to_string(server.Port())});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::lock_guard lock(mu);
    ASSERT_FALSE(hello.empty());
    EXPECT_NE(hello.find(c.offered), std::string::npos);
    EXPECT_EQ(hello.find(c.other), std::string::npos);
    hello.clear();
  }
}

// quorvane-check's requests carry SOFTWARE with its name and version unless --no-software;
// quorvane's never do.
TEST(Software, NamesQuorvaneCheckUnlessTurnedOff) {
  FakeUDPServer silent([](const Bytes&, int) { return std::vector<FakeUDPServer::Reply>{}; });
  SecretFiles files("quorvane-wire-test");
  const std::string passwordFile = files.Write("anything\n");
  const std::string port = std::to_string(silent.Port());
  const std::string software = "quorvane-check " + CheckVersion();
  struct Case {
    const char* name;
    bool quorvane;
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"STUN", false, {"-t", "0.3", "stun:127.0.0.1:" + port}, software},
      {"TURN",
       false,
       {"-t", "0.3", "--user", "demo", "--password-file", passwordFile, "turn:127.0.0.1:" + port},
       software},
      {"STUN, --no-software", false, {"--no-software", "-t", "0.3", "stun:127.0.0.1:" + port}, std::nullopt},
      {"TURN, --no-software",
       false,
       {"--no-software", "-t", "0.3", "--user", "demo", "--password-file", passwordFile, "turn:127.0.0.1:" + port},
       std::nullopt},
      {"quorvane's STUN test", true, {"-s", "127.0.0.1:" + port, "-T", "1"}, std::nullopt},
      {"quorvane's TURN test",
       true,
       {"-t", "127.0.0.1:" + port, "-u", "demo", "-p", "anything", "-T", "1"},
       std::nullopt},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.quorvane ? testsupport::RunQuorvane(c.args) : Check(c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto all = silent.Received();
    ASSERT_GT(all.size(), seen) << "nothing arrived";
    EXPECT_EQ(SoftwareOf(all[seen].bytes), c.want);
    seen = all.size();
  }
}

// The exporter's modules send SOFTWARE too, unless "software: false".
TEST(Software, TheExportersModulesSendItUnlessTurnedOff) {
  FakeUDPServer silent([](const Bytes&, int) { return std::vector<FakeUDPServer::Reply>{}; });
  SecretFiles files("quorvane-wire-test");
  testsupport::Exporter exporter(
      files.Write("modules:\n  named:\n    timeout: 300ms\n  unnamed:\n    timeout: 300ms\n    software: false\n"));
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const std::string target = "stun:127.0.0.1:" + std::to_string(silent.Port());
  const struct {
    const char* module;
    std::optional<std::string> want;
  } cases[] = {{"named", "quorvane-check " + CheckVersion()}, {"unnamed", std::nullopt}};
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const auto r = exporter.Probe(c.module, target);
    EXPECT_EQ(testsupport::SampleValue(r.body, "probe_success"), "0") << r.body;
    const auto all = silent.Received();
    ASSERT_GT(all.size(), seen) << "nothing arrived";
    EXPECT_EQ(SoftwareOf(all[seen].bytes), c.want);
    seen = all.size();
  }
  EXPECT_EQ(exporter.Stop().status, 0);
}

}  // namespace
