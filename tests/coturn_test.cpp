// The binary against a real coturn on loopback: exact reports in every format and mode.
#include "tests/support/coturn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/process.h"
#include "tests/support/report.h"

namespace {

using testsupport::Coturn;
using testsupport::RunQuorvane;

// Replaces what differs from run to run (times, durations, ports the system picks) by
// fixed marks, so that whole reports can be compared.
std::string normalise(std::string s) {
  // Timestamps with whole seconds and a Z suffix; run() passes TZ=UTC to every run.
  static const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  // The label is captured and written back as $1, so only the number and unit become DUR. For
  // example, "Duration:   12.3ms" becomes "Duration:   DUR". The units covered are ns, µs, ms and
  // s.
  static const std::regex duration(R"(((Duration: +|"duration": "|<duration>|Duration: ))[0-9.]+(ns|µs|ms|s))");
  static const std::regex port(
      R"((Public Port:|Relayed Port: |"public_port": |"relayed_port": |<PublicPort>|<RelayedPort>|127\.0\.0\.1:)\d+)");
  s = std::regex_replace(s, timestamp, "TIME");
  s = std::regex_replace(s, duration, "$1DUR");
  s = std::regex_replace(s, port, "$1PORT");
  return s;
}

// Creates a fresh server for each test with the quota from userQuota(). addr_ is its IPv4 loopback
// address.
class WithCoturn : public ::testing::Test {
 protected:
  // Read in SetUp rather than in a constructor, so the override in WithQuotaOfOne takes effect.
  // The value is handed to Coturn unchanged.
  virtual int userQuota() const { return 0; }
  void SetUp() override {
    server_ = std::make_unique<Coturn>(userQuota());
    // Skipping in SetUp skips the test body, so tests need no check of their own.
    if (!server_->Ready()) GTEST_SKIP() << server_->Why();
    addr_ = "127.0.0.1:" + std::to_string(server_->Port());
  }
  // Every run gets TZ=UTC, which the timestamp pattern in normalise relies on.
  testsupport::RunResult run(std::vector<std::string> args) { return RunQuorvane(args, {"TZ=UTC"}); }
  // Credentials the server accepts. The protocol is passed through unchanged, and udp is the
  // default.
  std::vector<std::string> turnArgs(const std::string& protocol = "udp") {
    return {"-t", addr_, "-u", testsupport::TurnUser, "-p", testsupport::TurnPassword(), "-P", protocol};
  }

  std::unique_ptr<Coturn> server_;
  std::string addr_;
};

// Compares the whole normalised output for text, JSON, XML and both batch forms. XML is given in
// capitals to show the format name ignores case. On loopback the public address equals the local
// one and the NAT type is unknown. XML batch keeps an empty TURNResults element, while text batch
// omits the TURN section.
TEST_F(WithCoturn, STUNReportsInEveryFormat) {
  struct Case {
    std::vector<std::string> extra;
    std::string want;
  };
  const Case cases[] = {
      {{},
       "=== STUN Test Result ===\n"
       "Timestamp:  TIME\n"
       "Server:     127.0.0.1:PORT\n"
       "Duration:   DUR\n"
       "Status:     SUCCESS\n"
       "Public IP:  127.0.0.1\n"
       "Public Port:PORT\n"
       "Local IP:   127.0.0.1\n"
       "NAT Type:   unknown\n"
       "------------------------\n"},
      {{"-o", "json"},
       "{\n"
       "  \"success\": true,\n"
       "  \"server\": \"127.0.0.1:PORT\",\n"
       "  \"duration\": \"DUR\",\n"
       "  \"public_ip\": \"127.0.0.1\",\n"
       "  \"public_port\": PORT,\n"
       "  \"nat_type\": \"unknown\",\n"
       "  \"local_ip\": \"127.0.0.1\",\n"
       "  \"timestamp\": \"TIME\"\n"
       "}\n"},
      {{"-o", "XML"},
       "<STUNResult>\n"
       "  <success>true</success>\n"
       "  <server>127.0.0.1:PORT</server>\n"
       "  <duration>DUR</duration>\n"
       "  <PublicIP>127.0.0.1</PublicIP>\n"
       "  <PublicPort>PORT</PublicPort>\n"
       "  <NATType>unknown</NATType>\n"
       "  <LocalIP>127.0.0.1</LocalIP>\n"
       "  <timestamp>TIME</timestamp>\n"
       "</STUNResult>\n"},
      {{"-b"},
       "=== Quorvane Batch Report ===\n"
       "Generated: TIME\n"
       "Total: 1 | Successful: 1 | Failed: 0\n"
       "\n"
       "--- STUN Results ---\n"
       "[1] Server: 127.0.0.1:PORT | Duration: DUR\n"
       "    Public: 127.0.0.1:PORT | NAT: unknown | Local: 127.0.0.1\n"
       "\n"
       "-----------------------------\n"},
      {{"-b", "-o", "xml"},
       "<BatchReport>\n"
       "  <generated_at>TIME</generated_at>\n"
       "  <STUNResults>\n"
       "    <STUNResult>\n"
       "      <success>true</success>\n"
       "      <server>127.0.0.1:PORT</server>\n"
       "      <duration>DUR</duration>\n"
       "      <PublicIP>127.0.0.1</PublicIP>\n"
       "      <PublicPort>PORT</PublicPort>\n"
       "      <NATType>unknown</NATType>\n"
       "      <LocalIP>127.0.0.1</LocalIP>\n"
       "      <timestamp>TIME</timestamp>\n"
       "    </STUNResult>\n"
       "  </STUNResults>\n"
       "  <TURNResults></TURNResults>\n"
       "  <Summary>\n"
       "    <TotalTests>1</TotalTests>\n"
       "    <Successful>1</Successful>\n"
       "    <Failed>0</Failed>\n"
       "  </Summary>\n"
       "</BatchReport>\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-s", addr_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(normalise(r.out), c.want);
  }
}

// A local address of the other family from the server makes the dial fail with exit 1, and the
// report then has no Local IP line, expected as <missing>. When the probe succeeds, the public IP
// must equal the local one.
TEST_F(WithCoturn, STUNOverIPv6AndWithALocalAddress) {
  if (!server_->HasIPv6()) GTEST_SKIP() << "no ::1 on this machine";
  const std::string v6 = "[::1]:" + std::to_string(server_->Port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string localIP;
    std::string errorPrefix;
  };
  const Case cases[] = {
      {{"-s", v6}, 0, "::1", ""},
      {{"-s", v6, "-l", "::1"}, 0, "::1", ""},
      {{"-s", addr_, "-l", "127.0.0.1"}, 0, "127.0.0.1", ""},
      {{"-s", v6, "-l", "127.0.0.1"}, 1, "<missing>", "failed to dial UDP: "},
      {{"-s", addr_, "-l", "::1"}, 1, "<missing>", "failed to dial UDP: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(testsupport::Field(r.out, "Local IP"), c.localIP);
    if (!c.errorPrefix.empty()) {
      // rfind at position 0 is a prefix test: it returns 0 only when Error starts with the prefix.
      EXPECT_EQ(testsupport::Field(r.out, "Error").rfind(c.errorPrefix, 0), 0u) << r.out;
    }
    if (c.status == 0) {
      EXPECT_EQ(testsupport::Field(r.out, "Public IP"), c.localIP);
    }
  }
}

TEST_F(WithCoturn, TURNAllocatesOverUDPAndTCP) {
  for (const std::string protocol : {"udp", "tcp"}) {
    for (const std::string local : {"", "127.0.0.1", "::ffff:127.0.0.1"}) {
      SCOPED_TRACE(protocol + " from " + local);
      auto args = turnArgs(protocol);
      if (!local.empty()) args.insert(args.end(), {"-l", local});
      auto r = run(args);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(normalise(r.out),
                "=== TURN Test Result ===\n"
                "Timestamp:    TIME\n"
                "Server:       127.0.0.1:PORT\n"
                "Protocol:     " +
                    protocol +
                    "\n"
                    "Duration:     DUR\n"
                    "Status:       SUCCESS\n"
                    "Relayed IP:   127.0.0.1\n"
                    "Relayed Port: PORT\n"
                    "Lifetime:     unknown\n"
                    "Local IP:     127.0.0.1\n"
                    "--------------------------\n");
    }
  }
}

// Each error names the stage that failed. Allocation fails for a wrong password or unknown user
// (401), whatever the protocol's case; connection fails for a refused TCP port or an IPv6 local
// address. The wrong password starts with wrong-, so its absence from stdout shows it was not
// printed.
TEST_F(WithCoturn, TURNFailuresCarryTheirStage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Must have no listener, as the connection refused message below requires.
  const int refused = testsupport::ClosedTCPPort();
  const Case cases[] = {
      {{"-t", addr_, "-u", testsupport::TurnUser, "-p", "wrong-" + testsupport::TurnPassword()},
       "failed to allocate relay address: Allocate error response (error 401: Unauthorized)"},
      {{"-t", addr_, "-u", "nobody", "-p", "x", "-P", "TCP"},
       "failed to allocate relay address: Allocate error response (error 401: Unauthorized)"},
      {{"-t", "127.0.0.1:" + std::to_string(refused), "-u", "a", "-p", "b", "-P", "tcp"},
       "failed to connect to TURN server: dial tcp4 127.0.0.1:" + std::to_string(refused) +
           ": connect: connection refused"},
      {{"-t", addr_, "-u", "a", "-p", "b", "-l", "::1"},
       "failed to connect to TURN server: TURN requires a valid IPv4 local IP, got \"::1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::Field(r.out, "Status"), "FAILED");
    EXPECT_EQ(testsupport::Field(r.out, "Error"), c.error);
    EXPECT_EQ(r.out.find("wrong-"), std::string::npos) << "the password must not be printed";
  }
}

// A server that lets each user hold one allocation at a time. coturn frees an allocation
// whose lifetime was set to 0 at its next one-second tick; one that is never released
// stays for its whole lifetime (600 s).
class WithQuotaOfOne : public WithCoturn {
 protected:
  int userQuota() const override { return 1; }

  // Runs the TURN probe until it succeeds, for at most a few seconds.
  bool allocatesWithin(std::chrono::milliseconds limit, const std::string& protocol) {
    // The do-while runs at least once, even with a zero limit. The 200 ms pause gives the server's
    // one-second tick time to free the allocation released by the previous run.
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (run(turnArgs(protocol)).status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
};

// Allocates over a socket of its own and never releases, as a client that dies would.
bool allocateAndForget(int port) {
  // Blocking socket with a one-second receive timeout, so a lost reply ends the exchange instead
  // of hanging.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Sends one request and decodes one reply. Any send, receive or decode failure gives nullopt.
  auto exchange = [fd](const std::vector<uint8_t>& req) -> std::optional<stunmsg::Message> {
    if (send(fd, req.data(), req.size(), 0) < 0) return std::nullopt;
    uint8_t buf[1500];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    auto m = stunmsg::Decode(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    return m ? std::optional(*m) : std::nullopt;
  };
  // clang-format off
  const uint8_t udp[4] = {
      0x11, 0x00, 0x00, 0x00,  // REQUESTED-TRANSPORT value: UDP, 3 reserved bytes
  };
  // clang-format on
  const uint16_t allocate = stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Request);
  // An Allocate without credentials. The reply must carry realm and nonce, which the second
  // request echoes back with the username and a MESSAGE-INTEGRITY keyed from user, realm and
  // password.
  auto first = exchange(
      stunmsg::Builder(allocate, *stunmsg::NewTransactionID()).Add(stunmsg::AttrRequestedTransport, udp).Bytes());
  bool ok = false;
  if (first && first->Find(stunmsg::AttrNonce) && first->Find(stunmsg::AttrRealm)) {
    const auto& r = first->Find(stunmsg::AttrRealm)->value;
    const auto& n = first->Find(stunmsg::AttrNonce)->value;
    std::string realm(r.begin(), r.end());
    auto key = stunmsg::LongTermKey(testsupport::TurnUser, realm, testsupport::TurnPassword());
    auto second = exchange(stunmsg::Builder(allocate, *stunmsg::NewTransactionID())
                               .Add(stunmsg::AttrRequestedTransport, udp)
                               .Add(stunmsg::AttrUsername, std::string_view(testsupport::TurnUser))
                               .Add(stunmsg::AttrRealm, std::span<const uint8_t>(r))
                               .Add(stunmsg::AttrNonce, std::span<const uint8_t>(n))
                               .AddMessageIntegrity(key)
                               .Bytes());
    // Only a success-class reply counts. The socket is then closed without releasing the
    // allocation, so it stays on the server.
    ok = second && stunmsg::ClassOf(second->type) == stunmsg::Class::Success;
  }
  close(fd);
  return ok;
}

// With a quota of one, three probes in a row, switching protocol, can each allocate only if the
// previous run released its allocation. Afterwards, an allocation that is never released blocks
// the next probe with 486, and retries for 3 s keep failing, which shows this check can fail.
TEST_F(WithQuotaOfOne, TURNReleasesItsAllocation) {
  for (const std::string protocol : {"udp", "tcp", "udp"}) {
    SCOPED_TRACE(protocol);
    EXPECT_TRUE(allocatesWithin(std::chrono::seconds(3), protocol));
  }
  // The same check fails when an allocation is left behind.
  ASSERT_TRUE(allocatesWithin(std::chrono::seconds(3), "udp"));
  // Covers the server's one-second tick that frees the last probe's allocation, so
  // allocateAndForget does not meet the quota itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(allocateAndForget(server_->Port()));
  auto r = run(turnArgs());
  EXPECT_EQ(testsupport::Field(r.out, "Error"),
            "failed to allocate relay address: Allocate error response (error 486: Allocation Quota Reached)");
  EXPECT_FALSE(allocatesWithin(std::chrono::seconds(3), "udp"));
}

// Without -b the two reports follow each other, STUN first, with the TURN header right after the
// STUN rule. With -b -o json, one document holds both results and the summary.
TEST_F(WithCoturn, BothProbesInOneRun) {
  std::vector<std::string> args = {"-s", addr_};
  auto turn = turnArgs("tcp");
  args.insert(args.end(), turn.begin(), turn.end());

  auto perTest = run(args);
  EXPECT_EQ(perTest.status, 0) << perTest.out;
  EXPECT_EQ(perTest.out.find("=== STUN Test Result ==="), 0u);
  EXPECT_NE(perTest.out.find("------------------------\n=== TURN Test Result ===\n"), std::string::npos);

  args.insert(args.end(), {"-b", "-o", "json"});
  auto batch = run(args);
  EXPECT_EQ(batch.status, 0) << batch.out;
  EXPECT_EQ(normalise(batch.out),
            "{\n"
            "  \"generated_at\": \"TIME\",\n"
            "  \"stun_results\": [\n"
            "    {\n"
            "      \"success\": true,\n"
            "      \"server\": \"127.0.0.1:PORT\",\n"
            "      \"duration\": \"DUR\",\n"
            "      \"public_ip\": \"127.0.0.1\",\n"
            "      \"public_port\": PORT,\n"
            "      \"nat_type\": \"unknown\",\n"
            "      \"local_ip\": \"127.0.0.1\",\n"
            "      \"timestamp\": \"TIME\"\n"
            "    }\n"
            "  ],\n"
            "  \"turn_results\": [\n"
            "    {\n"
            "      \"success\": true,\n"
            "      \"server\": \"127.0.0.1:PORT\",\n"
            "      \"duration\": \"DUR\",\n"
            "      \"relayed_ip\": \"127.0.0.1\",\n"
            "      \"relayed_port\": PORT,\n"
            "      \"lifetime\": \"unknown\",\n"
            "      \"local_ip\": \"127.0.0.1\",\n"
            "      \"protocol\": \"tcp\",\n"
            "      \"timestamp\": \"TIME\"\n"
            "    }\n"
            "  ],\n"
            "  \"summary\": {\n"
            "    \"total_tests\": 2,\n"
            "    \"successful\": 2,\n"
            "    \"failed\": 0\n"
            "  }\n"
            "}\n");

  // A STUN failure and a TURN success: both reported, status 1.
  std::vector<std::string> mixed = {"-s", "127.0.0.1:" + std::to_string(testsupport::ClosedTCPPort()), "-b"};
  mixed.insert(mixed.end(), turn.begin(), turn.end());
  auto m = run(mixed);
  EXPECT_EQ(m.status, 1);
  // A STUN failure next to a TURN success still reports both, and the failure alone makes the
  // status 1.
  EXPECT_NE(m.out.find("Total: 2 | Successful: 1 | Failed: 1\n"), std::string::npos) << m.out;
}

}  // namespace
