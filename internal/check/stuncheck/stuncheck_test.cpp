/*
 * Tests run Run against fake STUN servers on loopback and against a real server started by
 * testsupport::Coturn, over UDP and TCP and, with certificates, over TLS and DTLS. FakeServer
 * wraps one testsupport fake per transport and feeds it a Replies function, which gets each
 * request with its index and returns the bytes to send back, so a case can send strangers,
 * undecodable messages or silence before the real answer. runOnOwnLoop gives every check a fresh
 * loop and parent scope and then requires the loop to hold no timers or watches. expectFailedAt
 * checks the order of stages, and several tests also compare open descriptors before and after a
 * check to show nothing stays open.
 */
#include "internal/check/stuncheck/stuncheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/eventloop/eventloop.h"
#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/coturn.h"
#include "tests/support/fakeserver.h"
#include "tests/support/tlsfixtures.h"
#include "tests/support/turnreplies.h"

namespace stuncheck {
namespace {

using std::chrono::milliseconds;
using testsupport::Bytes;

// clang-format off
// Success responses whose transaction ID is left zero, for withID to fill in.
constexpr uint8_t mappedOnly[] = {
    0x01, 0x01, 0x00, 0x0c,  // Binding success response, 12 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x00, 0x00, 0x00, 0x00,  // transaction ID
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x08,  // MAPPED-ADDRESS, 8 bytes
    0x00, 0x01, 0x0d, 0x96,  // IPv4, port 3478
    0xc0, 0x00, 0x02, 0x01,  // 192.0.2.1
};
constexpr uint8_t mappedAndXORMapped[] = {
    0x01, 0x01, 0x00, 0x18,  // Binding success response, 24 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x00, 0x00, 0x00, 0x00,  // transaction ID
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x08,  // MAPPED-ADDRESS, 8 bytes
    0x00, 0x01, 0x00, 0x50,  // IPv4, port 80
    0x0a, 0x00, 0x00, 0x01,  // 10.0.0.1
    0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS, 8 bytes
    0x00, 0x01, 0x2c, 0x84,  // IPv4, port 3478
    0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1
};
constexpr uint8_t truncatedAttribute[] = {
    0x01, 0x01, 0x00, 0x04,  // Binding success response, 4 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x00, 0x00, 0x00, 0x00,  // transaction ID
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
    0x80, 0x22, 0x00, 0x08,  // SOFTWARE, 8 bytes, none of which follow
};
// clang-format on

// bytes with the transaction ID of request.
Bytes withID(std::span<const uint8_t> bytes, const Bytes& request) {
  // Copies the template, then overwrites its zeroed transaction ID, which ends the header: with
  // STUN's 20-byte header and 12-byte ID that is bytes 8 to 19. Without this the check would
  // ignore the reply as another transaction's.
  Bytes out(bytes.begin(), bytes.end());
  const auto id = testsupport::TransactionIDOf(request);
  std::copy(id.begin(), id.end(), out.begin() + (stunmsg::HeaderSize - stunmsg::TransactionIDSize));
  return out;
}

Bytes success(const Bytes& request) {
  return testsupport::BindingSuccess(testsupport::TransactionIDOf(request), testsupport::XORMapped192);
}

// What a fake server sends back to the request numbered index, from 0.
using Replies = std::function<std::vector<Bytes>(const Bytes& request, int index)>;

// A fake STUN server on 127.0.0.1 over one transport.
class FakeServer {
 public:
  // Exactly one of udp_ and tcp_ is set. replies is captured by value because the fakes call it
  // after the constructor returns; over UDP each Bytes becomes one datagram of its own.
  FakeServer(Transport t, Replies replies) {
    if (t == Transport::UDP) {
      udp_ = std::make_unique<testsupport::FakeUDPServer>([replies](const Bytes& request, int index) {
        std::vector<testsupport::FakeUDPServer::Reply> out;
        for (auto& b : replies(request, index)) out.push_back({std::move(b)});
        return out;
      });
      return;
    }
    // Over TCP each connection reads one STUN frame at a time, numbering them from 0; an empty
    // frame ends the connection, as does a failed write. Every reply to a request is written back
    // to back, so the check meets them in order on the stream.
    tcp_ = std::make_unique<testsupport::FakeTCPServer>([replies](int fd, std::stop_token stop) {
      for (int index = 0;; ++index) {
        Bytes request = testsupport::ReadSTUNFrame(fd, stop);
        if (request.empty()) return;
        for (const auto& b : replies(request, index)) {
          if (!testsupport::WriteAll(fd, b)) return;
        }
      }
    });
  }
  // Takes the port from whichever fake the constructor made.
  std::string Address() const { return "127.0.0.1:" + std::to_string(udp_ ? udp_->Port() : tcp_->Port()); }
  // The requests that came over UDP.
  std::vector<testsupport::FakeUDPServer::Datagram> Received() const {
    // Only the UDP fake records requests; over TCP this is always empty.
    return udp_ ? udp_->Received() : std::vector<testsupport::FakeUDPServer::Datagram>{};
  }

 private:
  std::unique_ptr<testsupport::FakeUDPServer> udp_;
  std::unique_ptr<testsupport::FakeTCPServer> tcp_;
};

// Counts the entries of /proc/self/fd; the iterator's own descriptor is counted in both the before
// and after counts, so their comparison still holds.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Gives "stage: message" for assertion output, or an empty string when no stage failed.
std::string failure(const Result& res) {
  return res.failed ? std::string(StageName(*res.failed)) + ": " + res.At(*res.failed).Message() : "";
}

// Runs a check on a loop of its own, which it leaves empty.
Result runOnOwnLoop(const Options& o, std::chrono::nanoseconds parentTimeout = std::chrono::seconds(10)) {
  eventloop::Loop loop;
  // The root scope is bound to the loop and the parent to parentTimeout, so a case can make the
  // caller's deadline shorter than Options::timeout.
  deadline::Scope root(loop);
  deadline::Scope parent(root, parentTimeout);
  Result res = Run(o, parent);
  // Run must leave nothing on the loop, so any timer or watch left here is a check that did not
  // clean up.
  EXPECT_EQ(loop.Timers(), 0u);
  EXPECT_EQ(loop.Watches(), 0u);
  return res;
}

// The stages before stage passed, stage failed with text, and nothing ran after it.
void expectFailedAt(const Result& res, Stage stage, const std::string& text) {
  EXPECT_FALSE(res.ok);
  ASSERT_TRUE(res.failed);
  EXPECT_EQ(StageName(*res.failed), StageName(stage));
  // For stage Binding this wants Resolve and Connect OK, Handshake Skipped, Binding Failed; for
  // stage Resolve every later stage is NotRun. Plain transports only: a secured one that got past
  // the handshake would show Handshake OK, not Skipped.
  for (size_t i = 0; i < StageCount; ++i) {
    const auto s = static_cast<Stage>(i);
    // A plain transport skips the handshake.
    const Outcome passed = s == Stage::Handshake ? Outcome::Skipped : Outcome::OK;
    const Outcome want = s < stage ? passed : s == stage ? Outcome::Failed : Outcome::NotRun;
    EXPECT_EQ(res.At(s).outcome, want) << StageName(s) << ": " << res.At(s).Message();
  }
  EXPECT_EQ(res.At(stage).Message(), text);
}

class STUNCheckAgainstCoturn : public ::testing::Test {
 protected:
  // One server serves the whole suite; it is made once and deleted in TearDownTestSuite.
  static void SetUpTestSuite() { coturn_ = new testsupport::Coturn(); }
  static void TearDownTestSuite() {
    delete coturn_;
    coturn_ = nullptr;
  }
  void SetUp() override {
    // Each test is skipped, with the fixture's reason, when the server did not start.
    if (!coturn_->Ready()) GTEST_SKIP() << coturn_->Why();
  }

  static testsupport::Coturn* coturn_;
};
testsupport::Coturn* STUNCheckAgainstCoturn::coturn_ = nullptr;

// On loopback nothing translates addresses, so the server sees our own end of the socket.
TEST_F(STUNCheckAgainstCoturn, MapsOurOwnEndpoint) {
  const std::string port = std::to_string(coturn_->Port());
  struct Case {
    const char* name;
    std::string server;
    Transport transport;
    std::optional<ipaddr::Addr> localIP;
    const char* wantServerIP;
    bool needsIPv6;
  };
  const Case cases[] = {
      {"udp", "127.0.0.1:" + port, Transport::UDP, std::nullopt, "127.0.0.1", false},
      {"tcp", "127.0.0.1:" + port, Transport::TCP, std::nullopt, "127.0.0.1", false},
      {"udp by name", "localhost:" + port, Transport::UDP, std::nullopt, "127.0.0.1", false},
      {"tcp by name from IPv4-mapped", "localhost:" + port, Transport::TCP, ipaddr::Parse("::ffff:127.0.0.1"),
       "127.0.0.1", false},
      {"udp over IPv6", "[::1]:" + port, Transport::UDP, std::nullopt, "::1", true},
      {"tcp over IPv6 from ::1", "[::1]:" + port, Transport::TCP, ipaddr::Parse("::1"), "::1", true},
      {"udp over IPv6 with a zone", "[::1%lo]:" + port, Transport::UDP, std::nullopt, "::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The IPv6 cases are passed over on hosts where the server has no IPv6.
    if (c.needsIPv6 && !coturn_->HasIPv6()) continue;
    Options o;
    o.server = c.server;
    o.transport = c.transport;
    o.localIP = c.localIP;
    const size_t descriptors = openDescriptors();
    Result res = runOnOwnLoop(o);
    // Each case's check must close every descriptor it opened.
    EXPECT_EQ(openDescriptors(), descriptors);
    ASSERT_TRUE(res.ok) << failure(res);
    EXPECT_FALSE(res.failed);
    for (const auto& s : res.stages) EXPECT_EQ(s.Message(), "");
    EXPECT_EQ(ipaddr::Format(res.server.ip), c.wantServerIP);
    EXPECT_EQ(res.server.port, coturn_->Port());
    // On loopback our end has the server's address; in the IPv4-mapped case the name is resolved
    // in IPv4, so both are 127.0.0.1.
    EXPECT_EQ(res.local.ip, res.server.ip);
    EXPECT_NE(res.local.port, 0);
    EXPECT_EQ(ipaddr::FormatEndpoint(res.mapped), ipaddr::FormatEndpoint(res.local));
  }
}

// A Binding response of cls without attributes.
Replies bare(stunmsg::Class cls) {
  // A header with the request's ID and no attributes: as an error it fails with plain "Binding
  // error response" (no code to show), as a success with "attribute not found".
  return [cls](const Bytes& request, int) -> std::vector<Bytes> {
    const uint16_t type = stunmsg::MessageType(stunmsg::MethodBinding, cls);
    return {stunmsg::Builder(type, testsupport::TransactionIDOf(request)).Bytes()};
  };
}

TEST(STUNCheck, EndsWithTheAnswerToItsRequest) {
  const Replies errorResponse = [](const Bytes& request, int) -> std::vector<Bytes> {
    return {
        testsupport::ErrorResponse(stunmsg::MethodBinding, testsupport::TransactionIDOf(request), 400, "Bad Request")};
  };
  // A success to another transaction, with another address, and an Allocate error response to
  // this one come first.
  const Replies strangersFirst = [](const Bytes& request, int) -> std::vector<Bytes> {
    auto otherID = testsupport::TransactionIDOf(request);
    // Flipping the first ID byte makes another transaction, so this success, with its other
    // address, must be ignored.
    otherID[0] ^= 0xff;
    return {testsupport::BindingSuccess(otherID, testsupport::XORRelayedAddress(50000)),
            testsupport::ErrorResponse(stunmsg::MethodAllocate, testsupport::TransactionIDOf(request), 437,
                                       "Allocation Mismatch"),
            success(request)};
  };
  const Replies undecodableFirst = [](const Bytes& request, int) -> std::vector<Bytes> {
    // The truncated SOFTWARE attribute does not decode: over UDP it is skipped and the success
    // that follows counts, over TCP it fails the check because the stream cannot go on.
    return {withID(truncatedAttribute, request), success(request)};
  };
  struct Case {
    const char* name;
    Transport transport;
    Replies replies;
    std::string wantError;  // empty: the check passes with wantMapped
    std::string wantMapped;
  };
  const Case cases[] = {
      {"udp error response", Transport::UDP, errorResponse, "Binding error response (error 400: Bad Request)", ""},
      {"tcp error response", Transport::TCP, errorResponse, "Binding error response (error 400: Bad Request)", ""},
      {"error response without ERROR-CODE", Transport::UDP, bare(stunmsg::Class::Error), "Binding error response", ""},
      {"success without an address", Transport::UDP, bare(stunmsg::Class::Success), "attribute not found", ""},
      {"MAPPED-ADDRESS only", Transport::UDP,
       [](const Bytes& request, int) -> std::vector<Bytes> { return {withID(mappedOnly, request)}; }, "",
       "192.0.2.1:3478"},
      {"XOR-MAPPED-ADDRESS over MAPPED-ADDRESS", Transport::TCP,
       [](const Bytes& request, int) -> std::vector<Bytes> { return {withID(mappedAndXORMapped, request)}; }, "",
       "192.0.2.1:3478"},
      {"udp strangers first", Transport::UDP, strangersFirst, "", "192.0.2.1:3478"},
      {"tcp strangers first", Transport::TCP, strangersFirst, "", "192.0.2.1:3478"},
      {"udp undecodable first", Transport::UDP, undecodableFirst, "", "192.0.2.1:3478"},
      {"tcp undecodable first", Transport::TCP, undecodableFirst,
       "BadFormat for attribute/value: buffer length 0 is less than 8 (expected value size for SOFTWARE)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.transport, c.replies);
    Options o;
    o.server = server.Address();
    o.transport = c.transport;
    // Bounds any case that goes wrong to 3 s.
    o.timeout = std::chrono::seconds(3);
    Result res = runOnOwnLoop(o);
    if (!c.wantError.empty()) {
      expectFailedAt(res, Stage::Binding, c.wantError);
      continue;
    }
    EXPECT_TRUE(res.ok) << failure(res);
    EXPECT_EQ(ipaddr::FormatEndpoint(res.mapped), c.wantMapped);
  }
}

TEST(STUNCheck, SendsTheRequestAgainOverUDP) {
  FakeServer server(Transport::UDP, [](const Bytes& request, int index) -> std::vector<Bytes> {
    // The first send goes unanswered, so only the retransmission 0.5 s later is answered.
    if (index == 0) return {};
    return {success(request)};
  });
  Options o;
  o.server = server.Address();
  Result res = runOnOwnLoop(o);
  EXPECT_TRUE(res.ok) << failure(res);
  auto got = server.Received();
  // Two sends and no Allocate: with the default 5 s timeout the Allocate waits min(1000 ms, half
  // of about 5 s) = 1000 ms, and the answer came at about 500 ms.
  ASSERT_EQ(got.size(), 2u);
  // The same transaction, half a second later (loosely: a loaded machine is late).
  EXPECT_EQ(got[0].bytes, got[1].bytes);
  EXPECT_GE(got[1].at - got[0].at, milliseconds(400));
  EXPECT_GE(res.At(Stage::Binding).duration, milliseconds(400));
}

TEST(STUNCheck, EndsAtTheDeadlineWhenTheServerIsSilent) {
  struct Case {
    const char* name;
    Transport transport;
    milliseconds timeout;  // of the check
    milliseconds parent;   // of the caller's scope
  };
  // Either bound, the check's own or the caller's, ends the silent check at 300 ms with the
  // scope's text.
  const Case cases[] = {
      {"udp, its own timeout", Transport::UDP, milliseconds(300), milliseconds(10000)},
      {"tcp, the caller's deadline", Transport::TCP, milliseconds(10000), milliseconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.transport, [](const Bytes&, int) { return std::vector<Bytes>{}; });
    Options o;
    o.server = server.Address();
    o.transport = c.transport;
    o.timeout = c.timeout;
    const auto start = std::chrono::steady_clock::now();
    Result res = runOnOwnLoop(o, c.parent);
    const auto took = std::chrono::steady_clock::now() - start;
    expectFailedAt(res, Stage::Binding, "context deadline exceeded");
    EXPECT_GE(took, milliseconds(300));
    // Far below the 39.5 s transaction time and the 10 s bound of either case, so the shorter
    // deadline ended it.
    EXPECT_LT(took, milliseconds(2000));
    EXPECT_GE(res.At(Stage::Binding).duration, milliseconds(250));
    // The first retransmission would have gone out at 500 ms; at half the time, 150 ms, one
    // Allocate asks whether the server speaks TURN.
    if (c.transport == Transport::UDP) {
      const auto got = server.Received();
      // The Binding, then the Allocate; 0x0003 opens an Allocate request. The silent server
      // answers neither, so stunDisabled stays false. Over TCP no requests are recorded, so this
      // is only checked over UDP.
      ASSERT_EQ(got.size(), 2u);
      ASSERT_GE(got[1].bytes.size(), 2u);
      EXPECT_EQ(got[1].bytes[0], 0x00);
      EXPECT_EQ(got[1].bytes[1], 0x03) << "not an Allocate";
      EXPECT_FALSE(res.stunDisabled);
    }
  }
}

TEST(STUNCheck, StopsBeforeTheBinding) {
  // A port with no listener, so a TCP connect to it is refused.
  const std::string closed = std::to_string(testsupport::ClosedTCPPort());
  struct Case {
    const char* name;
    std::string server;
    Transport transport;
    std::optional<ipaddr::Addr> localIP;
    std::chrono::nanoseconds timeout;
    Stage wantStage;
    std::string wantError;
  };
  // Each case stops at an earlier stage: no port and an IPv6 local address for an IPv4 literal
  // fail to resolve, no time fails before resolving, a closed port fails to connect.
  const Case cases[] = {
      {"no port", "127.0.0.1", Transport::UDP, std::nullopt, std::chrono::seconds(1), Stage::Resolve,
       "address 127.0.0.1: missing port in address"},
      {"IPv6 local, IPv4 server", "127.0.0.1:3478", Transport::UDP, ipaddr::Parse("::1"), std::chrono::seconds(1),
       Stage::Resolve, "address 127.0.0.1: no suitable address found"},
      {"no time", "127.0.0.1:3478", Transport::UDP, std::nullopt, std::chrono::nanoseconds(0), Stage::Resolve,
       "context deadline exceeded"},
      {"refused", "127.0.0.1:" + closed, Transport::TCP, std::nullopt, std::chrono::seconds(1), Stage::Connect,
       "dial tcp 127.0.0.1:" + closed + ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.server = c.server;
    o.transport = c.transport;
    o.localIP = c.localIP;
    o.timeout = c.timeout;
    const size_t descriptors = openDescriptors();
    Result res = runOnOwnLoop(o);
    EXPECT_EQ(openDescriptors(), descriptors);
    expectFailedAt(res, c.wantStage, c.wantError);
    if (c.wantStage == Stage::Connect) {
      // The dialled address is filled in once resolved, though the connect failed.
      EXPECT_EQ(ipaddr::FormatEndpoint(res.server), "127.0.0.1:" + closed);
    }
  }
}

TEST(STUNCheckSecured, MapsOverTLSAndDTLS) {
  testsupport::TestCertificates certs;
  // Without the test certificates the secured tests are skipped.
  if (!certs.Ready()) GTEST_SKIP() << certs.Why();
  testsupport::CoturnOptions co;
  co.certFile = certs.FullChain();
  co.keyFile = certs.KeyFile();
  // A server of this test's own with the certificate and key, apart from the suite's shared one.
  testsupport::Coturn coturn(co);
  if (!coturn.Ready()) GTEST_SKIP() << coturn.Why();
  // The same TLS port serves TLS over TCP and DTLS over UDP; each transport expects its version
  // text in the facts.
  for (auto [t, version] : {std::pair{Transport::TCP, "TLS1.2"}, std::pair{Transport::UDP, "DTLS1.2"}}) {
    SCOPED_TRACE(version);
    Options o;
    o.server = "127.0.0.1:" + std::to_string(coturn.TLSPort());
    o.transport = t;
    o.tls = tls::ForHost("127.0.0.1");
    // Judged by the CA that signed the server's chain, so the handshake passes with no faults.
    o.tls->caFile = certs.CAFile();
    auto res = runOnOwnLoop(o);
    EXPECT_TRUE(res.ok) << (res.failed ? res.At(*res.failed).Message() : "");
    EXPECT_EQ(res.At(Stage::Handshake).outcome, Outcome::OK);
    // The handshake does not change what the server sees: the mapped address is still our own end.
    EXPECT_EQ(res.mapped, res.local);
    ASSERT_TRUE(res.tls);
    EXPECT_EQ(res.tls->version, version);
    EXPECT_TRUE(res.tlsFaults.empty());

    // The same server judged by a CA that did not sign it: the handshake fails, and says why.
    o.tls->caFile = certs.OtherCAFile();
    res = runOnOwnLoop(o);
    // The only fault is the unknown issuer, and its text is the handshake stage's message.
    expectFailedAt(res, Stage::Handshake, "unknown issuer");
    ASSERT_EQ(res.tlsFaults.size(), 1u);
    EXPECT_EQ(res.tlsFaults[0].cause, tls::Cause::UnknownIssuer);
  }
}

}  // namespace
}  // namespace stuncheck
