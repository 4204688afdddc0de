#include "internal/check/turncheck/turncheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/eventloop/eventloop.h"
#include "tests/support/coturn.h"
#include "tests/support/fakeserver.h"
#include "tests/support/tlsfixtures.h"
#include "tests/support/turnreplies.h"

namespace turncheck {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  char two[4];
  for (uint8_t c : b) {
    std::snprintf(two, sizeof two, "%02x ", c);
    out += two;
  }
  return out;
}

// clang-format off
constexpr uint8_t probeBytes[] = {
    0x51, 0x52, 0x56, 0x43,  // "QRVC"
    0x00, 0x00, 0x00, 0x07,  // sequence number 7
    0x00, 0x00, 0x01, 0x02,  // send time, high half
    0x03, 0x04, 0x05, 0x06,  // send time, low half
};
constexpr uint8_t probeBadMarker[] = {
    0x01, 0x02, 0x03, 0x04,  // not "QRVC"
    0x00, 0x00, 0x00, 0x07,
    0x00, 0x00, 0x01, 0x02,
    0x03, 0x04, 0x05, 0x06,
};
constexpr uint8_t probeLong[] = {
    0x51, 0x52, 0x56, 0x43,  // "QRVC"
    0x00, 0x00, 0x00, 0x07,
    0x00, 0x00, 0x01, 0x02,
    0x03, 0x04, 0x05, 0x06,
    0x00, 0x00, 0x00, 0x00,  // four bytes too many
};
// clang-format on

TEST(Probe, RoundTrips) {
  const Probe want{7, 0x0000010203040506ULL};
  auto got = EncodeProbe(want);
  ASSERT_EQ(hex(got), hex(probeBytes));
  auto back = DecodeProbe(got);
  ASSERT_TRUE(back) << back.Err().Message();
  EXPECT_EQ(*back, want);
}

TEST(Probe, RejectsBrokenData) {
  struct Case {
    const char* name;
    std::span<const uint8_t> bytes;
    const char* wantError;
  };
  const Case cases[] = {
      {"empty", {}, "probe: need 16 bytes, have 0"},
      {"short", std::span(probeBytes, 3), "probe: need 16 bytes, have 3"},
      {"one byte short", std::span(probeBytes, 15), "probe: need 16 bytes, have 15"},
      {"bad marker", probeBadMarker, "probe: bad marker 0x01020304"},
      {"too long", probeLong, "probe: 20 bytes, want 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeProbe(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
}

TEST(Summarize, GivesMinAvgMaxAndMeanDeviation) {
  struct Case {
    const char* name;
    std::vector<nanoseconds> samples;
    RTTStats want;
  };
  const Case cases[] = {
      {"one", {milliseconds(5)}, {milliseconds(5), milliseconds(5), milliseconds(5), nanoseconds(0)}},
      {"three",
       {milliseconds(1), milliseconds(2), milliseconds(6)},
       {milliseconds(1), milliseconds(3), milliseconds(6), milliseconds(2)}},
      {"equal",
       {nanoseconds(10), nanoseconds(10)},
       {nanoseconds(10), nanoseconds(10), nanoseconds(10), nanoseconds(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Summarize(c.samples);
    EXPECT_EQ(got.min, c.want.min);
    EXPECT_EQ(got.avg, c.want.avg);
    EXPECT_EQ(got.max, c.want.max);
    EXPECT_EQ(got.mdev, c.want.mdev);
  }
}

// The wait for echoes: four times the path's round trip, never less than the grace.
TEST(ListenWindow, FollowsThePath) {
  const struct {
    milliseconds path;
    milliseconds want;
  } cases[] = {
      {milliseconds(0), milliseconds(500)},
      {milliseconds(100), milliseconds(500)},
      {milliseconds(300), milliseconds(1200)},
      {milliseconds(2000), milliseconds(8000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.count());
    EXPECT_EQ(ListenWindow(c.path, milliseconds(500)), c.want);
  }
}

TEST(StageName, NamesEveryStage) {
  const std::pair<Stage, const char*> cases[] = {
      {Stage::Resolve, "resolve"},         {Stage::Connect, "connect"},          {Stage::Handshake, "handshake"},
      {Stage::AllocateA, "allocate A"},     {Stage::AllocateB, "allocate B"},
      {Stage::Permissions, "permissions"}, {Stage::ChannelBind, "channel bind"}, {Stage::RoundTrip, "round trip"},
      {Stage::Release, "release"},
  };
  for (const auto& [stage, want] : cases) EXPECT_EQ(StageName(stage), want);
}

Options optionsFor(std::string server, Transport t, std::string password = testsupport::TurnPassword()) {
  Options o;
  o.server = std::move(server);
  o.transport = t;
  o.username = testsupport::TurnUser;
  o.password = std::make_shared<const credentials::Secret>(password);
  return o;
}

// How a stage that went well ends over a plain transport: the handshake is skipped.
Outcome passedOutcome(Stage s) { return s == Stage::Handshake ? Outcome::Skipped : Outcome::OK; }

// Only the first stage failed, with text; nothing after it ran.
void expectFailedAt(const Result& res, Stage stage, const std::string& text) {
  EXPECT_FALSE(res.ok);
  ASSERT_TRUE(res.failed);
  EXPECT_EQ(StageName(*res.failed), StageName(stage));
  EXPECT_EQ(res.At(stage).outcome, Outcome::Failed);
  EXPECT_EQ(res.At(stage).Message(), text);
  for (size_t i = static_cast<size_t>(stage) + 1; i + 1 < StageCount; ++i) {
    EXPECT_EQ(res.stages[i].outcome, Outcome::NotRun) << StageName(static_cast<Stage>(i));
  }
}

TEST(Run, RefusesBadInputBeforeConnecting) {
  struct Case {
    const char* name;
    std::string username, password;
    int count;
    std::optional<ipaddr::Addr> localIP;
    std::optional<ipaddr::Family> family;
    std::string server;
    std::string wantError;
  };
  const std::string noIPv6 = "address 127.0.0.1: no suitable address found";
  const Case cases[] = {
      {"no password", "u", "", 5, std::nullopt, std::nullopt, "127.0.0.1:9", std::string(CredentialsText)},
      {"no datagrams", "u", "pw", 0, std::nullopt, std::nullopt, "127.0.0.1:9", std::string(CountText)},
      {"IPv6 local on IPv4", "u", "pw", 5, ipaddr::Parse("::1"), ipaddr::Family::V4, "127.0.0.1:9",
       std::string(LocalIPv4Text)},
      {"IPv4 local on IPv6", "u", "pw", 5, ipaddr::Parse("127.0.0.1"), ipaddr::Family::V6, "[::1]:9",
       std::string(LocalIPv6Text)},
      {"IPv4 server on IPv6", "u", "pw", 5, std::nullopt, ipaddr::Family::V6, "127.0.0.1:9", noIPv6},
      {"IPv6 local takes IPv6 only", "u", "pw", 5, ipaddr::Parse("::1"), std::nullopt, "127.0.0.1:9", noIPv6},
      {"IPv6 server on IPv4", "u", "pw", 5, std::nullopt, ipaddr::Family::V4, "[::1]:9",
       "address ::1: no suitable address found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eventloop::Loop loop;
    deadline::Scope root(loop);
    deadline::Scope scope(root, std::chrono::seconds(1));
    Options o;
    o.server = c.server;
    o.transportFamily = c.family;
    o.username = c.username;
    o.password = std::make_shared<const credentials::Secret>(c.password);
    o.count = c.count;
    o.localIP = c.localIP;
    auto res = turncheck::Run(o, scope);
    expectFailedAt(res, Stage::Resolve, c.wantError);
    EXPECT_EQ(res.At(Stage::Release).outcome, Outcome::NotRun);
  }
}

// A server without IPv6 relays answers an Allocate that asks for one with 440; one that asks
// for nothing, or for IPv4, is granted. REQUESTED-ADDRESS-FAMILY goes in both Allocates exactly
// when Options::relayFamily is set.
TEST(Run, AsksForTheRelayFamilyAndReportsA440) {
  testsupport::FakeUDPServer server([](const testsupport::Bytes& bytes, int) -> std::vector<testsupport::FakeUDPServer::Reply> {
    auto r = testsupport::ParseRequest(bytes);
    const uint16_t method = stunmsg::MethodOf(r.msg.type);
    const auto* family = r.msg.Find(turnclient::AttrRequestedAddressFamily);
    if (method == stunmsg::MethodAllocate && r.authenticated && family && !family->value.empty() &&
        family->value[0] == turnclient::RequestedFamilyIPv6) {
      return {{testsupport::ErrorResponse(method, r.msg.transactionID, 440, "Address Family not Supported")}};
    }
    if (auto a = testsupport::WellBehavedAnswer(bytes)) return {{*a}};
    if (method == stunmsg::MethodRefresh) return {{testsupport::RefreshSuccess(r.msg.transactionID)}};
    return {};
  });
  struct Case {
    const char* name;
    std::optional<ipaddr::Family> family;
    std::optional<uint8_t> wantFamilyByte;  // nullopt: no attribute
    bool wantOK;
  };
  const Case cases[] = {
      {"nothing asked", std::nullopt, std::nullopt, true},
      {"IPv4 asked", ipaddr::Family::V4, turnclient::RequestedFamilyIPv4, true},
      {"IPv6 asked", ipaddr::Family::V6, turnclient::RequestedFamilyIPv6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eventloop::Loop loop;
    deadline::Scope root(loop);
    Options o;
    o.server = "127.0.0.1:" + std::to_string(server.Port());
    o.username = testsupport::FakeUser;
    o.password = std::make_shared<const credentials::Secret>(testsupport::FakePassword);
    o.timeout = std::chrono::seconds(3);
    o.relayCheck = false;
    o.relayFamily = c.family;
    const size_t before = server.Received().size();
    auto res = turncheck::Run(o, root);
    if (c.wantOK) {
      EXPECT_TRUE(res.ok) << (res.failed ? res.At(*res.failed).Message() : "");
      EXPECT_FALSE(res.ErrorCode());
    } else {
      expectFailedAt(res, Stage::AllocateA, "Allocate error response (error 440: Address Family not Supported)");
      EXPECT_EQ(res.ErrorCode(), 440);
      // Refused, the allocation is not held, and nothing is released.
      EXPECT_EQ(res.At(Stage::Release).outcome, Outcome::NotRun);
    }
    auto received = server.Received();
    size_t allocates = 0;
    for (size_t i = before; i < received.size(); ++i) {
      const auto msg = testsupport::ParseRequest(received[i].bytes).msg;
      const auto* attr = msg.Find(turnclient::AttrRequestedAddressFamily);
      if (stunmsg::MethodOf(msg.type) != stunmsg::MethodAllocate) {
        EXPECT_FALSE(attr);
        continue;
      }
      ++allocates;
      if (!c.wantFamilyByte) {
        EXPECT_FALSE(attr);
        continue;
      }
      ASSERT_TRUE(attr);
      EXPECT_EQ(attr->value, (testsupport::Bytes{*c.wantFamilyByte, 0, 0, 0}));
      // Right after REQUESTED-TRANSPORT.
      ASSERT_GE(msg.attributes.size(), 2u);
      EXPECT_EQ(msg.attributes[0].type, stunmsg::AttrRequestedTransport);
      EXPECT_EQ(msg.attributes[1].type, turnclient::AttrRequestedAddressFamily);
    }
    EXPECT_EQ(allocates, 2u);
  }
}

TEST(Run, EndsAtTheDeadlineWhenTheServerIsSilent) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  eventloop::Loop loop;
  deadline::Scope root(loop);
  deadline::Scope scope(root, milliseconds(300));
  auto res = turncheck::Run(optionsFor("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), Transport::UDP), scope);
  close(fd);
  EXPECT_EQ(res.At(Stage::Connect).outcome, Outcome::OK);
  expectFailedAt(res, Stage::AllocateA, "context deadline exceeded");
  // The unsigned Allocate was never answered, so nothing can be held.
  EXPECT_EQ(res.At(Stage::Release).outcome, Outcome::NotRun);
}

TEST(Run, FailsToConnectWhereNothingListens) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  deadline::Scope scope(root, std::chrono::seconds(1));
  const int port = testsupport::ClosedTCPPort();
  auto res = turncheck::Run(optionsFor("127.0.0.1:" + std::to_string(port), Transport::TCP), scope);
  expectFailedAt(res, Stage::Connect,
                 "client A: dial tcp4 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// A fake server that grants every Allocate and answers a release; CreatePermission gets a 403,
// as a server gives for a peer address it does not relay to, or a signed success; ChannelBind a
// signed success. It relays nothing.
testsupport::FakeUDPServer::Handler fakeRelay(bool forbidPermissions) {
  return [forbidPermissions](const testsupport::Bytes& bytes, int) -> std::vector<testsupport::FakeUDPServer::Reply> {
    auto r = testsupport::ParseRequest(bytes);
    if (auto a = testsupport::WellBehavedAnswer(bytes)) return {{*a}};
    const uint16_t method = stunmsg::MethodOf(r.msg.type);
    if (method == stunmsg::MethodRefresh) return {{testsupport::RefreshSuccess(r.msg.transactionID)}};
    if (method != stunmsg::MethodCreatePermission && method != stunmsg::MethodChannelBind) return {};
    if (method == stunmsg::MethodCreatePermission && forbidPermissions) {
      return {{testsupport::ErrorResponse(method, r.msg.transactionID, 403, "Forbidden")}};
    }
    return {{testsupport::SignedSuccess(method, r.msg.transactionID)}};
  };
}

TEST(Run, StopsWhereAFakeServerSaysNo) {
  struct Case {
    const char* name;
    bool forbidPermissions;
    Stage wantStage;
    std::string wantError;
  };
  const Case cases[] = {
      {"peer forbidden", true, Stage::Permissions, "client A: CreatePermission error response (error 403: Forbidden)"},
      {"nothing relayed", false, Stage::RoundTrip, std::string(NoEchoText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeUDPServer server(fakeRelay(c.forbidPermissions));
    eventloop::Loop loop;
    deadline::Scope root(loop);
    Options o;
    o.server = "127.0.0.1:" + std::to_string(server.Port());
    o.username = testsupport::FakeUser;
    o.password = std::make_shared<const credentials::Secret>(testsupport::FakePassword);
    o.timeout = std::chrono::seconds(3);
    o.count = 3;
    o.interval = milliseconds(5);
    o.grace = milliseconds(100);
    auto res = turncheck::Run(o, root);
    for (size_t i = 0; i < static_cast<size_t>(c.wantStage); ++i) {
      EXPECT_EQ(res.stages[i].outcome, passedOutcome(static_cast<Stage>(i)))
          << StageName(static_cast<Stage>(i)) << ": " << res.stages[i].Message();
    }
    expectFailedAt(res, c.wantStage, c.wantError);
    EXPECT_EQ(res.received, 0);
    EXPECT_FALSE(res.rtt);
    EXPECT_EQ(res.At(Stage::Release).outcome, Outcome::OK);
    // Both allocations were released: one Refresh each.
    int refreshes = 0;
    for (const auto& d : server.Received()) {
      refreshes += stunmsg::MethodOf(testsupport::ParseRequest(d.bytes).msg.type) == stunmsg::MethodRefresh;
    }
    EXPECT_EQ(refreshes, 2);
  }
}

TEST(Run, StopsAtAnOpenRelayAndReleasesItsGrant) {
  // Grants every Allocate, signed or not, with a realm and nonce as a careless server might.
  testsupport::FakeUDPServer server([](const testsupport::Bytes& bytes, int) -> std::vector<testsupport::FakeUDPServer::Reply> {
    auto r = testsupport::ParseRequest(bytes);
    const uint16_t method = stunmsg::MethodOf(r.msg.type);
    if (method == stunmsg::MethodAllocate) {
      testsupport::Grant g;
      g.integrity = testsupport::Integrity::None;
      g.withRealmAndNonce = true;
      return {{testsupport::AllocateSuccess(r.msg.transactionID, g)}};
    }
    if (method == stunmsg::MethodRefresh) return {{testsupport::RefreshSuccess(r.msg.transactionID)}};
    return {};
  });
  for (bool withCredentials : {true, false}) {
    SCOPED_TRACE(withCredentials ? "with credentials" : "without");
    eventloop::Loop loop;
    deadline::Scope root(loop);
    Options o;
    o.server = "127.0.0.1:" + std::to_string(server.Port());
    if (withCredentials) {
      o.username = testsupport::FakeUser;
      o.password = std::make_shared<const credentials::Secret>(testsupport::FakePassword);
    }
    o.timeout = std::chrono::seconds(3);
    const size_t before = server.Received().size();
    auto res = turncheck::Run(o, root);
    EXPECT_TRUE(res.openRelay);
    expectFailedAt(res, Stage::AllocateA, std::string(OpenRelayText));
    ASSERT_TRUE(res.releaseA);
    EXPECT_TRUE(res.releaseA->answered);
    // One unsigned Allocate, never a signed one, then one unsigned Refresh.
    auto received = server.Received();
    ASSERT_EQ(received.size() - before, 2u);
    auto allocate = testsupport::ParseRequest(received[before].bytes).msg;
    auto refresh = testsupport::ParseRequest(received[before + 1].bytes).msg;
    EXPECT_EQ(stunmsg::MethodOf(allocate.type), stunmsg::MethodAllocate);
    EXPECT_FALSE(allocate.Find(stunmsg::AttrUsername));
    EXPECT_EQ(stunmsg::MethodOf(refresh.type), stunmsg::MethodRefresh);
    EXPECT_FALSE(refresh.Find(stunmsg::AttrMessageIntegrity));
  }
}

// A UDP server on 127.0.0.1 like testsupport::FakeUDPServer, whose handler also learns the
// port each datagram came from and may answer to any port on 127.0.0.1: enough to tell the
// clients' transports apart and to relay between them.
class PortAwareUDPServer {
 public:
  struct Reply {
    testsupport::Bytes bytes;
    uint16_t to;
  };
  struct Datagram {
    testsupport::Bytes bytes;
    uint16_t from;
  };
  // Runs on the server's thread only.
  using Handler = std::function<std::vector<Reply>(const testsupport::Bytes& bytes, uint16_t from)>;

  explicit PortAwareUDPServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no UDP socket on 127.0.0.1";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~PortAwareUDPServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  PortAwareUDPServer(const PortAwareUDPServer&) = delete;
  PortAwareUDPServer& operator=(const PortAwareUDPServer&) = delete;

  int Port() const { return port_; }
  std::vector<Datagram> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  void serve(const std::stop_token& stop) {
    std::vector<uint8_t> buf(65536);
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      testsupport::Bytes got(buf.begin(), buf.begin() + n);
      {
        std::lock_guard lock(mu_);
        received_.push_back({got, ntohs(from.sin_port)});
      }
      for (const auto& r : handler_(got, ntohs(from.sin_port))) {
        sockaddr_in to = loopback(r.to);
        sendto(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Datagram> received_;
  std::jthread thread_;
};

// The address the scripted server names in its 300 (Try Alternate). It is only data: nothing
// is ever sent to it.
const ipaddr::Endpoint alternate{ipaddr::V4(192, 0, 2, 7), 3478};

// A TURN server that answers as a script says and relays between the clients it granted
// allocations to. The unsigned Allocate gets the 401; the n-th signed Allocate, CreatePermission
// and ChannelBind gets the n-th code of its list (0 or past the end: success). Each grant
// hands out a relayed address 127.0.0.1:50000, :50002, ... on which nothing listens: the
// server takes ChannelData and Send indications itself and passes their data, as a Data
// indication, to the client that holds the peer's relayed address.
struct ScriptedTurn {
  std::vector<int> allocates{}, permissions{}, channelBinds{};
  // Refusals of the unsigned Allocate, in order; 0 or none left: the challenge.
  std::vector<int> unsignedAllocates{};

  std::map<uint16_t, int> seen{};                                        // requests so far, by method
  int unsignedSeen = 0;                                                  // unsigned Allocates so far
  std::map<uint16_t, uint16_t> relayOf{};                                // the relayed port of each client port
  std::map<uint16_t, uint16_t> clientOf{};                               // the client port of each relayed port
  std::map<std::pair<uint16_t, uint16_t>, ipaddr::Endpoint> channels{};  // by client port and channel

  std::vector<PortAwareUDPServer::Reply> operator()(const testsupport::Bytes& bytes, uint16_t from) {
    if (!bytes.empty() && bytes[0] >= 0x40 && bytes[0] <= 0x7f) {
      const auto channel = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
      const size_t length = static_cast<size_t>(bytes[2] << 8 | bytes[3]);
      auto it = channels.find({from, channel});
      if (it == channels.end() || bytes.size() < 4 + length) return {};
      return relay(from, it->second, std::span(bytes).subspan(4, length));
    }
    const auto r = testsupport::ParseRequest(bytes);
    const auto& id = r.msg.transactionID;
    const uint16_t method = stunmsg::MethodOf(r.msg.type);
    if (stunmsg::ClassOf(r.msg.type) == stunmsg::Class::Indication && method == stunmsg::MethodSend) {
      const auto* peer = r.msg.Find(stunmsg::AttrXORPeerAddress);
      const auto* data = r.msg.Find(stunmsg::AttrData);
      if (!peer || !data) return {};
      auto to = stunmsg::DecodeXORAddress(peer->value, id);
      return to ? relay(from, *to, data->value) : std::vector<PortAwareUDPServer::Reply>{};
    }
    if (method == stunmsg::MethodRefresh) return {{testsupport::RefreshSuccess(id), from}};
    if (method == stunmsg::MethodAllocate && !r.authenticated) {
      const size_t n = static_cast<size_t>(unsignedSeen++);
      if (const int code = n < unsignedAllocates.size() ? unsignedAllocates[n] : 0; code != 0) {
        return {{refusal(method, id, code), from}};
      }
      return {{testsupport::Unauthorized(id), from}};
    }
    const std::vector<int>* script = method == stunmsg::MethodAllocate           ? &allocates
                                     : method == stunmsg::MethodCreatePermission ? &permissions
                                     : method == stunmsg::MethodChannelBind      ? &channelBinds
                                                                                 : nullptr;
    if (!script) return {};
    const size_t n = static_cast<size_t>(seen[method]++);
    if (const int code = n < script->size() ? (*script)[n] : 0; code != 0) return {{refusal(method, id, code), from}};
    if (method == stunmsg::MethodAllocate) {
      const auto port = static_cast<uint16_t>(50000 + 2 * relayOf.size());
      relayOf[from] = port;
      clientOf[port] = from;
      return {{testsupport::AllocateSuccess(id, {.relayed = testsupport::XORRelayedAddress(port)}), from}};
    }
    if (method == stunmsg::MethodChannelBind) {
      const auto* number = r.msg.Find(stunmsg::AttrChannelNumber);
      const auto* peer = r.msg.Find(stunmsg::AttrXORPeerAddress);
      if (!number || number->value.size() < 2 || !peer) return {};
      auto to = stunmsg::DecodeXORAddress(peer->value, id);
      if (!to) return {};
      channels[{from, static_cast<uint16_t>(number->value[0] << 8 | number->value[1])}] = *to;
    }
    return {{testsupport::SignedSuccess(method, id), from}};
  }

  static testsupport::Bytes refusal(uint16_t method, const stunmsg::TransactionID& id, int code) {
    switch (code) {
      case 300:
        return testsupport::TryAlternate(id, alternate);
      case 437:
        return testsupport::ErrorResponse(method, id, code, "Allocation Mismatch");
      case 438:
        return testsupport::StaleNonce(method, id, "fedcba9876543210");
      case 508:
        return testsupport::ErrorResponse(method, id, code, "Insufficient Capacity");
      default:
        return testsupport::ErrorResponse(method, id, code, "Refused");
    }
  }

  // data from the client at port from to peer, delivered to the client holding peer's relayed
  // address as coming from the sender's relayed address.
  std::vector<PortAwareUDPServer::Reply> relay(uint16_t from, const ipaddr::Endpoint& peer,
                                               std::span<const uint8_t> data) {
    auto sender = relayOf.find(from);
    auto receiver = clientOf.find(peer.port);
    if (sender == relayOf.end() || receiver == clientOf.end()) return {};
    const ipaddr::Endpoint source{ipaddr::V4(127, 0, 0, 1), sender->second};
    return {{testsupport::DataIndication(source, data), receiver->second}};
  }
};

// The answers no real server is easily made to give: each case scripts the refusals, and the
// check must retry a 437 from a new port once, answer a 438 once with the new nonce (to the
// signed Allocate as to the other signed requests), and report the rest with their codes.
TEST(Run, ErrorAnswersOfAScriptedServer) {
  struct Case {
    const char* name;
    ScriptedTurn script;
    std::optional<Stage> wantFailed;  // nullopt: the check passes
    std::string wantError;
    std::optional<int> wantCode;
    size_t wantSignedAllocates;
    size_t wantPermissions;
    size_t wantRefreshes;
    size_t wantAllocatePorts = wantSignedAllocates;  // the ports the signed Allocates came from
  };
  const std::string mismatch = "Allocate error response (error 437: Allocation Mismatch)";
  const Case cases[] = {
      {"437 to A once: granted from a new port", {.allocates = {437}}, std::nullopt, "", std::nullopt, 3, 2, 2},
      {"437 to B once: granted from a new port", {.allocates = {0, 437}}, std::nullopt, "", std::nullopt, 3, 2, 2},
      {"437 to A twice", {.allocates = {437, 437}}, Stage::AllocateA, mismatch, 437, 2, 0, 0},
      {"437 to B twice", {.allocates = {0, 437, 437}}, Stage::AllocateB, mismatch, 437, 3, 0, 1},
      {"438 to the signed Allocate once: its retry with the new nonce is granted", {.allocates = {438}},
       std::nullopt, "", std::nullopt, 3, 2, 2, 2},
      {"438 to the signed Allocate and to its retry", {.allocates = {438, 438}}, Stage::AllocateA,
       "Allocate error response (error 438: Stale Nonce)", 438, 2, 0, 0, 1},
      {"438 to CreatePermission, and again to its retry", {.permissions = {438, 438}}, Stage::Permissions,
       "client A: CreatePermission error response (error 438: Stale Nonce)", 438, 2, 2, 2},
      {"300 with ALTERNATE-SERVER", {.allocates = {300}}, Stage::AllocateA,
       "Allocate error response (error 300: Try Alternate)", 300, 1, 0, 0},
      // The stage line shows the code of an answer to the unsigned Allocate, as of the signed one.
      {"300 to the unsigned Allocate", {.unsignedAllocates = {300}}, Stage::AllocateA,
       "Allocate error response (error 300: Try Alternate)", 300, 0, 0, 0},
      {"437 to the unsigned Allocate twice", {.unsignedAllocates = {437, 437}}, Stage::AllocateA, mismatch, 437, 0,
       0, 0},
      {"508 to ChannelBind", {.channelBinds = {508}}, Stage::ChannelBind,
       "ChannelBind error response (error 508: Insufficient Capacity)", 508, 2, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortAwareUDPServer server(c.script);
    eventloop::Loop loop;
    deadline::Scope root(loop);
    Options o;
    o.server = "127.0.0.1:" + std::to_string(server.Port());
    o.username = testsupport::FakeUser;
    o.password = std::make_shared<const credentials::Secret>(testsupport::FakePassword);
    o.timeout = std::chrono::seconds(3);
    o.count = 3;
    o.interval = milliseconds(5);
    auto res = turncheck::Run(o, root);
    EXPECT_EQ(loop.Timers(), 0u);
    EXPECT_EQ(loop.Watches(), 0u);
    if (!c.wantFailed) {
      EXPECT_TRUE(res.ok) << (res.failed ? std::string(StageName(*res.failed)) + ": " + res.At(*res.failed).Message() : "");
      EXPECT_EQ(res.received, 3);
    } else {
      expectFailedAt(res, *c.wantFailed, c.wantError);
    }
    EXPECT_EQ(res.ErrorCode(), c.wantCode);
    if (res.ErrorCode() == 300) {
      ASSERT_TRUE(res.alternateServer);
      EXPECT_EQ(ipaddr::FormatEndpoint(*res.alternateServer), "192.0.2.7:3478");
    } else {
      EXPECT_FALSE(res.alternateServer);
    }

    // Every signed Allocate comes after a challenge on its port: a retry after a 437 is a new
    // client on a new transport, one after a 438 the same client with the nonce of the 438.
    std::vector<uint16_t> signedFrom, challengedFrom;
    std::vector<std::string> nonces;
    size_t permissions = 0, refreshes = 0;
    for (const auto& d : server.Received()) {
      const auto r = testsupport::ParseRequest(d.bytes);
      const uint16_t method = stunmsg::MethodOf(r.msg.type);
      if (method == stunmsg::MethodAllocate) {
        if (r.authenticated) {
          EXPECT_NE(std::find(challengedFrom.begin(), challengedFrom.end(), d.from), challengedFrom.end()) << d.from;
          signedFrom.push_back(d.from);
          const auto* nonce = r.msg.Find(stunmsg::AttrNonce);
          nonces.push_back(nonce ? std::string(nonce->value.begin(), nonce->value.end()) : "");
        } else {
          challengedFrom.push_back(d.from);
        }
      }
      permissions += method == stunmsg::MethodCreatePermission;
      refreshes += method == stunmsg::MethodRefresh;
    }
    EXPECT_EQ(signedFrom.size(), c.wantSignedAllocates);
    EXPECT_EQ(std::set<uint16_t>(signedFrom.begin(), signedFrom.end()).size(), c.wantAllocatePorts);
    if (!c.script.allocates.empty() && c.script.allocates[0] == 438) {
      ASSERT_GE(nonces.size(), 2u);
      EXPECT_NE(nonces[0], "fedcba9876543210");
      EXPECT_EQ(nonces[1], "fedcba9876543210");
      EXPECT_EQ(signedFrom[1], signedFrom[0]);
    }
    EXPECT_EQ(permissions, c.wantPermissions);
    EXPECT_EQ(refreshes, c.wantRefreshes);
    // A's end is that of the transport its Allocate last went out on.
    if (signedFrom.empty()) continue;
    const bool retriedA = !c.script.allocates.empty() && c.script.allocates[0] == 437;
    EXPECT_EQ(res.localA.port, signedFrom[retriedA ? 1 : 0]);
  }
}

class AgainstCoturn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { coturn_ = new testsupport::Coturn(); }
  static void TearDownTestSuite() {
    delete coturn_;
    coturn_ = nullptr;
  }
  void SetUp() override {
    if (!coturn_->Ready()) GTEST_SKIP() << coturn_->Why();
  }
  static std::string server() { return "127.0.0.1:" + std::to_string(coturn_->Port()); }

  static testsupport::Coturn* coturn_;
};
testsupport::Coturn* AgainstCoturn::coturn_ = nullptr;

TEST_F(AgainstCoturn, RelaysEveryDatagramBothWays) {
  for (Transport t : {Transport::UDP, Transport::TCP}) {
    SCOPED_TRACE(t == Transport::UDP ? "udp" : "tcp");
    eventloop::Loop loop;
    deadline::Scope root(loop);
    deadline::Scope scope(root, std::chrono::seconds(5));
    auto res = turncheck::Run(optionsFor(server(), t), scope);
    // Nothing of the check stays on the loop.
    EXPECT_EQ(loop.Timers(), 0u);
    EXPECT_EQ(loop.Watches(), 0u);
    for (size_t i = 0; i < StageCount; ++i) {
      SCOPED_TRACE(StageName(static_cast<Stage>(i)));
      EXPECT_EQ(res.stages[i].outcome, passedOutcome(static_cast<Stage>(i))) << res.stages[i].Message();
      EXPECT_EQ(res.stages[i].Message(), "");
      EXPECT_GE(res.stages[i].duration, nanoseconds(0));
    }
    EXPECT_TRUE(res.ok);
    EXPECT_FALSE(res.failed);
    EXPECT_EQ(ipaddr::Format(res.relayedA.ip), "127.0.0.1");
    EXPECT_EQ(ipaddr::Format(res.relayedB.ip), "127.0.0.1");
    EXPECT_NE(res.relayedA.port, 0);
    EXPECT_NE(res.relayedA.port, res.relayedB.port);
    EXPECT_EQ(res.sent, 5);
    EXPECT_EQ(res.received, 5);
    EXPECT_EQ(res.Loss(), 0);
    ASSERT_TRUE(res.rtt);
    EXPECT_GT(res.rtt->min, nanoseconds(0));
    EXPECT_LE(res.rtt->min, res.rtt->avg);
    EXPECT_LE(res.rtt->avg, res.rtt->max);
    EXPECT_LT(res.rtt->max, std::chrono::seconds(1));
    // The datagrams go out one interval apart.
    EXPECT_GE(res.At(Stage::RoundTrip).duration, 4 * milliseconds(20));
    // The Allocate's two halves, and both releases answered.
    ASSERT_TRUE(res.challenge && res.signedRequest);
    EXPECT_LE(*res.challenge + *res.signedRequest, res.At(Stage::AllocateA).duration);
    for (const auto& rel : {res.releaseA, res.releaseB}) {
      ASSERT_TRUE(rel);
      EXPECT_TRUE(rel->sent && rel->answered);
      EXPECT_FALSE(rel->errorCode);
    }
  }
}

// Over IPv6 to [::1] and over IPv4 to 127.0.0.1, with IPv6 relays asked for or not. coturn,
// which relays on 127.0.0.1 and ::1 here, gives IPv6 relays to either transport when asked
// for them, and IPv4 ones, its default, when no family is asked for.
TEST_F(AgainstCoturn, RelaysOverIPv6) {
  if (!coturn_->HasIPv6()) GTEST_SKIP() << "the loopback has no ::1 here";
  struct Case {
    const char* name;
    std::string host;
    Transport transport;
    std::optional<ipaddr::Family> family;
    std::optional<ipaddr::Family> relayFamily;
    std::string wantServer, wantRelayed;
  };
  const Case cases[] = {
      {"udp to ::1, IPv6 relays", "[::1]", Transport::UDP, std::nullopt, ipaddr::Family::V6, "::1", "::1"},
      {"tcp to ::1, IPv6 relays", "[::1]", Transport::TCP, ipaddr::Family::V6, ipaddr::Family::V6, "::1", "::1"},
      {"udp to 127.0.0.1, IPv6 relays", "127.0.0.1", Transport::UDP, ipaddr::Family::V4, ipaddr::Family::V6,
       "127.0.0.1", "::1"},
      {"tcp to 127.0.0.1, IPv6 relays", "127.0.0.1", Transport::TCP, std::nullopt, ipaddr::Family::V6,
       "127.0.0.1", "::1"},
      {"udp to ::1, no family asked", "[::1]", Transport::UDP, ipaddr::Family::V6, std::nullopt, "::1", "127.0.0.1"},
      {"tcp to ::1, IPv4 relays", "[::1]", Transport::TCP, ipaddr::Family::V6, ipaddr::Family::V4, "::1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eventloop::Loop loop;
    deadline::Scope root(loop);
    auto o = optionsFor(c.host + ":" + std::to_string(coturn_->Port()), c.transport);
    o.transportFamily = c.family;
    o.relayFamily = c.relayFamily;
    auto res = turncheck::Run(o, root);
    EXPECT_EQ(loop.Timers(), 0u);
    EXPECT_EQ(loop.Watches(), 0u);
    EXPECT_TRUE(res.ok) << (res.failed ? std::string(StageName(*res.failed)) + ": " + res.At(*res.failed).Message() : "");
    EXPECT_EQ(ipaddr::Format(res.server.ip), c.wantServer);
    EXPECT_EQ(ipaddr::Format(res.localA.ip), c.wantServer);
    EXPECT_EQ(ipaddr::Format(res.relayedA.ip), c.wantRelayed);
    EXPECT_EQ(ipaddr::Format(res.relayedB.ip), c.wantRelayed);
    EXPECT_NE(res.relayedA.port, res.relayedB.port);
    EXPECT_EQ(res.sent, 5);
    EXPECT_EQ(res.received, 5);
    for (const auto& rel : {res.releaseA, res.releaseB}) {
      ASSERT_TRUE(rel);
      EXPECT_TRUE(rel->answered);
      EXPECT_FALSE(rel->errorCode);
    }
  }
}

// A local IP of ::1 makes the transport IPv6 (Any takes its family), sent from there.
TEST_F(AgainstCoturn, SendsFromAnIPv6LocalIP) {
  if (!coturn_->HasIPv6()) GTEST_SKIP() << "the loopback has no ::1 here";
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto o = optionsFor("[::1]:" + std::to_string(coturn_->Port()), Transport::UDP);
  o.localIP = ipaddr::Parse("::1");
  o.relayFamily = ipaddr::Family::V6;
  auto res = turncheck::Run(o, root);
  EXPECT_TRUE(res.ok) << (res.failed ? res.At(*res.failed).Message() : "");
  EXPECT_EQ(ipaddr::FormatEndpoint(res.localA).rfind("[::1]:", 0), 0u) << ipaddr::FormatEndpoint(res.localA);
}

TEST_F(AgainstCoturn, WithoutTheRelayCheckAllocatesOnceAndReleases) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  Options o = optionsFor(server(), Transport::UDP);
  o.relayCheck = false;
  auto res = turncheck::Run(o, root);
  EXPECT_TRUE(res.ok) << (res.failed ? res.At(*res.failed).Message() : "");
  for (Stage s : {Stage::AllocateB, Stage::Permissions, Stage::ChannelBind, Stage::RoundTrip}) {
    EXPECT_EQ(res.At(s).outcome, Outcome::Skipped) << StageName(s);
  }
  EXPECT_EQ(res.relayedB.ip.size, 0);
  EXPECT_EQ(res.At(Stage::Release).outcome, Outcome::OK);
  EXPECT_TRUE(res.releaseA && res.releaseA->answered);
  EXPECT_FALSE(res.releaseB);
}

TEST_F(AgainstCoturn, ResolvesAHostName) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto res = turncheck::Run(optionsFor("localhost:" + std::to_string(coturn_->Port()), Transport::UDP), root);
  EXPECT_TRUE(res.ok) << (res.failed ? res.At(*res.failed).Message() : "");
  EXPECT_EQ(res.received, 5);
}

TEST_F(AgainstCoturn, SendsTheCountAskedFor) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  deadline::Scope scope(root, std::chrono::seconds(5));
  auto o = optionsFor(server(), Transport::UDP);
  o.count = 12;
  o.interval = milliseconds(5);
  auto res = turncheck::Run(o, scope);
  EXPECT_TRUE(res.ok) << (res.failed ? res.At(*res.failed).Message() : "");
  EXPECT_EQ(res.sent, 12);
  EXPECT_EQ(res.received, 12);
}

TEST_F(AgainstCoturn, StopsAtAllocateAWithAWrongPassword) {
  for (Transport t : {Transport::UDP, Transport::TCP}) {
    SCOPED_TRACE(t == Transport::UDP ? "udp" : "tcp");
    eventloop::Loop loop;
    deadline::Scope root(loop);
    deadline::Scope scope(root, std::chrono::seconds(5));
    auto res = turncheck::Run(optionsFor(server(), t, "wrong-password"), scope);
    EXPECT_EQ(res.At(Stage::Connect).outcome, Outcome::OK);
    expectFailedAt(res, Stage::AllocateA, "Allocate error response (error 401: Unauthorized)");
    EXPECT_EQ(res.At(Stage::Release).outcome, Outcome::NotRun);
    EXPECT_EQ(res.sent, 0);
    EXPECT_FALSE(res.rtt);
  }
}

// A server that keeps relays away from loopback peers refuses the permission for the other
// relayed address, which is on loopback here.
TEST(Run, NamesTheRefusedPeerOfARealServer) {
  testsupport::CoturnOptions options;
  options.allowLoopbackPeers = false;
  testsupport::Coturn coturn(options);
  if (!coturn.Ready()) GTEST_SKIP() << coturn.Why();
  for (Transport t : {Transport::UDP, Transport::TCP}) {
    SCOPED_TRACE(t == Transport::UDP ? "udp" : "tcp");
    eventloop::Loop loop;
    deadline::Scope root(loop);
    auto res = turncheck::Run(optionsFor("127.0.0.1:" + std::to_string(coturn.Port()), t), root);
    EXPECT_EQ(res.At(Stage::AllocateB).outcome, Outcome::OK);
    expectFailedAt(res, Stage::Permissions, "client A: CreatePermission error response (error 403: Forbidden IP)");
    EXPECT_EQ(res.At(Stage::Release).outcome, Outcome::OK);
  }
}

TEST_F(AgainstCoturn, ReleasesAfterTheDeadlineWithoutWaiting) {
  // A deadline that passes while the datagrams go out: the round trip fails with the
  // deadline's text, and both allocations are still released.
  eventloop::Loop loop;
  deadline::Scope root(loop);
  deadline::Scope scope(root, milliseconds(400));
  auto o = optionsFor(server(), Transport::UDP);
  o.count = 1000;
  o.interval = milliseconds(10);
  auto res = turncheck::Run(o, scope);
  expectFailedAt(res, Stage::RoundTrip, "context deadline exceeded");
  EXPECT_EQ(res.At(Stage::Release).outcome, Outcome::OK);
  EXPECT_LT(res.At(Stage::Release).duration, milliseconds(50));
  EXPECT_GT(res.received, 0);
}

// With a quota of two allocations for the user, every check after the first can allocate only
// once the ones before released both of theirs, on the path in time and past the deadline.
// Coturn frees a released allocation up to a second later, so a check refused for the quota is
// tried again for a while; an allocation that was not released would stay for its lifetime.
TEST(Run, ReleasesBothAllocationsOnEveryPath) {
  testsupport::Coturn coturn(2);
  if (!coturn.Ready()) GTEST_SKIP() << coturn.Why();
  const std::string server = "127.0.0.1:" + std::to_string(coturn.Port());
  const std::string quotaReached = "Allocate error response (error 486: Allocation Quota Reached)";
  struct Case {
    const char* name;
    Transport transport;
    std::chrono::milliseconds timeout;
    int count;
    bool wantOK;
  };
  const Case cases[] = {
      {"udp in time", Transport::UDP, milliseconds(5000), 5, true},
      {"tcp in time", Transport::TCP, milliseconds(5000), 5, true},
      {"udp past the deadline", Transport::UDP, milliseconds(300), 1000, false},
      {"tcp past the deadline", Transport::TCP, milliseconds(300), 1000, false},
      {"udp after them", Transport::UDP, milliseconds(5000), 5, true},
      {"tcp after them", Transport::TCP, milliseconds(5000), 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result res;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    do {
      eventloop::Loop loop;
      deadline::Scope root(loop);
      // The caller's deadline: the check's own timeout runs on top of its sends.
      deadline::Scope scope(root, c.timeout);
      auto o = optionsFor(server, c.transport);
      o.timeout = c.timeout;
      o.count = c.count;
      res = turncheck::Run(o, scope);
      EXPECT_EQ(loop.Timers(), 0u);
      EXPECT_EQ(loop.Watches(), 0u);
      if (res.At(Stage::AllocateA).Message() != quotaReached) break;
      std::this_thread::sleep_for(milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(res.ok, c.wantOK) << (res.failed ? std::string(StageName(*res.failed)) + ": " + res.At(*res.failed).Message()
                                               : "");
    EXPECT_EQ(res.At(Stage::AllocateB).outcome, Outcome::OK) << res.At(Stage::AllocateB).Message();
    EXPECT_EQ(res.At(Stage::Release).outcome, Outcome::OK) << res.At(Stage::Release).Message();
  }
}

// A coturn with the test CA's certificate for localhost and 127.0.0.1, and one with a
// certificate for another name.
class AgainstSecuredCoturn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new testsupport::TestCertificates();
    if (!certs_->Ready()) return;
    testsupport::CoturnOptions o;
    o.certFile = certs_->FullChain();
    o.keyFile = certs_->KeyFile();
    coturn_ = new testsupport::Coturn(o);
  }
  static void TearDownTestSuite() {
    delete coturn_;
    coturn_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!certs_->Ready()) GTEST_SKIP() << certs_->Why();
    if (!coturn_->Ready()) GTEST_SKIP() << coturn_->Why();
  }
  static Options secured(Transport t, std::string host = "localhost") {
    Options o = optionsFor(host + ":" + std::to_string(coturn_->TLSPort()), t);
    o.tls = tls::ForHost(host);
    o.tls->caFile = certs_->CAFile();
    return o;
  }

  static inline testsupport::TestCertificates* certs_ = nullptr;
  static inline testsupport::Coturn* coturn_ = nullptr;
};

TEST_F(AgainstSecuredCoturn, RelaysOverTLSAndDTLS) {
  for (auto [t, version] : {std::pair{Transport::TCP, "TLS1.2"}, std::pair{Transport::UDP, "DTLS1.2"}}) {
    SCOPED_TRACE(version);
    eventloop::Loop loop;
    deadline::Scope root(loop);
    auto res = turncheck::Run(secured(t), root);
    EXPECT_EQ(loop.Timers(), 0u);
    EXPECT_EQ(loop.Watches(), 0u);
    for (size_t i = 0; i < StageCount; ++i) {
      EXPECT_EQ(res.stages[i].outcome, Outcome::OK) << StageName(static_cast<Stage>(i)) << ": " << res.stages[i].Message();
    }
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.received, res.sent);
    ASSERT_TRUE(res.tls);
    EXPECT_EQ(res.tls->version, version);
    ASSERT_TRUE(res.tls->certificate);
    EXPECT_EQ(res.tls->certificate->subject, testsupport::TestCertificates::ServerSubject);
    EXPECT_EQ(res.tls->chainLength, 2);
    EXPECT_TRUE(res.tlsFaults.empty());
    EXPECT_GT(res.At(Stage::Handshake).duration, nanoseconds(0));
  }
}

TEST_F(AgainstSecuredCoturn, ACertificateFaultFailsTheHandshakeUnlessInsecure) {
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "insecure" : "verifying");
    eventloop::Loop loop;
    deadline::Scope root(loop);
    Options o = secured(Transport::TCP);
    o.tls->verifyName = testsupport::OtherName;
    o.tls->insecure = insecure;
    auto res = turncheck::Run(o, root);
    ASSERT_EQ(res.tlsFaults.size(), 1u);
    EXPECT_EQ(res.tlsFaults[0].cause, tls::Cause::NameMismatch);
    ASSERT_TRUE(res.tls);
    ASSERT_TRUE(res.tls->certificate);
    if (insecure) {
      EXPECT_TRUE(res.ok) << (res.failed ? res.At(*res.failed).Message() : "");
      EXPECT_EQ(res.At(Stage::Handshake).outcome, Outcome::OK);
    } else {
      expectFailedAt(res, Stage::Handshake, res.tlsFaults[0].text);
      // Nothing was allocated, so nothing is released.
      EXPECT_EQ(res.At(Stage::Release).outcome, Outcome::NotRun);
    }
  }
}

TEST_F(AgainstSecuredCoturn, ThePlainPortIsNoTLSListenerOverTCP) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  Options o = secured(Transport::TCP);
  // The plain listener takes TLS too; a closed port refuses the connection.
  o.server = "127.0.0.1:" + std::to_string(testsupport::FreePortPair());
  o.timeout = std::chrono::seconds(2);
  auto res = turncheck::Run(o, root);
  EXPECT_EQ(res.failed, Stage::Connect);
  EXPECT_FALSE(res.tls);
}

// Media-shaped datagrams against a server's bandwidth cap: coturn's --max-bps drops what a
// session takes beyond its bytes a second. Small datagrams stay far below it; 1,200-byte ones
// go through one at a time and are lost once they come in bursts. Every row has its jitter and
// its throughput each way, never above what was offered.
TEST(Run, LossRisesWithBurstsAgainstABandwidthCap) {
  testsupport::CoturnOptions co;
  co.extra = {"--max-bps", "30000"};
  testsupport::Coturn coturn(co);
  if (!coturn.Ready()) GTEST_SKIP() << coturn.Why();
  struct Case {
    const char* name;
    size_t size;
    int burst;
    std::chrono::milliseconds interval;
    int count;
    bool wantLoss;
  };
  const Case cases[] = {
      {"small datagrams", 16, 1, milliseconds(20), 50, false},
      {"media one at a time", 1200, 1, milliseconds(100), 10, false},
      {"media in bursts of 40", 1200, 40, milliseconds(500), 80, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eventloop::Loop loop;
    deadline::Scope root(loop);
    auto o = optionsFor("127.0.0.1:" + std::to_string(coturn.Port()), Transport::UDP);
    o.size = c.size;
    o.burst = c.burst;
    o.interval = c.interval;
    o.count = c.count;
    auto res = turncheck::Run(o, root);
    ASSERT_EQ(res.At(Stage::ChannelBind).outcome, Outcome::OK) << res.At(Stage::ChannelBind).Message();
    EXPECT_EQ(res.sent, c.count);
    EXPECT_EQ(res.size, c.size);
    if (c.wantLoss) {
      EXPECT_GT(res.Loss(), 0.2);
    } else {
      EXPECT_EQ(res.received, c.count);
      EXPECT_TRUE(res.ok);
    }
    ASSERT_TRUE(res.jitter);
    ASSERT_TRUE(res.throughputOut && res.throughputBack);
    // What arrived, over at least the time the sends took: never more than was sent.
    const double offered = static_cast<double>(c.size * 8) * c.burst * 1000.0 / static_cast<double>(c.interval.count());
    EXPECT_LE(*res.throughputOut, offered * 1.01);
    EXPECT_LE(*res.throughputBack, *res.throughputOut * 1.01);
  }
}

// coturn takes DONT-FRAGMENT in the Allocates, over UDP and TCP, and relays 1,400-byte
// datagrams on loopback whole.
TEST_F(AgainstCoturn, RelaysLargeDatagramsWithoutFragmenting) {
  for (Transport t : {Transport::UDP, Transport::TCP}) {
    SCOPED_TRACE(t == Transport::UDP ? "udp" : "tcp");
    eventloop::Loop loop;
    deadline::Scope root(loop);
    auto o = optionsFor(server(), t);
    o.dontFragment = true;
    o.size = MaxSizeUDP;
    auto res = turncheck::Run(o, root);
    EXPECT_TRUE(res.ok) << (res.failed ? res.At(*res.failed).Message() : "");
    EXPECT_EQ(res.received, o.count);
  }
}

}  // namespace
}  // namespace turncheck
