// Faults of the network under the real binary: packet loss towards a coturn and a resolver
// that never answers. Each test builds a network namespace of its own, so that its filters
// and its resolver configuration touch nothing outside, and skips where namespaces cannot
// be made. They run alone (RUN_SERIAL): they measure how long the runs take.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/report.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Netns;

// Over the time limit, a run may take this long to start, to close its sockets and to end.
constexpr auto margin = 500ms;

#define SKIP_WITHOUT(ns)                                                          \
  if (!(ns).Ready()) GTEST_SKIP() << "no network namespace here: " << (ns).Why(); \
  if (!testsupport::HaveNft()) GTEST_SKIP() << "nft is not installed (Debian package nftables)"

// Replaces the namespace's table "quorvane": every packet to or from the coturn port, and
// every TCP segment to it, goes through the chain lossy, which holds the given rule.
std::string lossRuleset(int port, const std::string& lossy) {
  std::string r = "table inet quorvane {}\ndelete table inet quorvane\n";
  r += "table inet quorvane {\n  counter dropped {}\n";
  r += "  chain lossy {\n    " + lossy + "\n  }\n";
  r += "  chain input {\n    type filter hook input priority 0; policy accept;\n";
  for (const char* match : {"udp dport ", "udp sport ", "tcp dport "}) {
    r += "    " + std::string(match) + std::to_string(port) + " jump lossy\n";
  }
  return r + "  }\n}\n";
}

int countOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// 30% loss in both directions. A random loss (numgen random) would make this test flaky
// rather than a proof: a request and its answer both get through with probability
// 0.7 x 0.7 = 0.49, and a transaction has at most seven sends, so each of the two Allocate
// transactions fails with probability 0.51^7 = 0.9%, and a whole run within 5 s with about
// 4.4% (the sends due after the deadline do not count): one test of five runs in five would
// fail. Instead the filter drops exactly three packets of every ten, counted across
// both directions from the first packet of each run, in patterns that between them lose
// every kind of message: requests, answers, the authenticated request, its success and the
// release. No pattern drops more than three packets in a row, so every run must succeed
// well within its limit, and only by retransmitting.
TEST(PacketLoss, RetransmissionGetsTheAllocationThroughThirtyPercentLoss) {
  Netns ns;
  SKIP_WITHOUT(ns);
  testsupport::Coturn server(testsupport::CoturnOptions{0, "", &ns, true});
  ASSERT_TRUE(server.Ready()) << server.Why();

  struct Case {
    std::string name;
    std::string drops;       // positions mod 10 in the packet sequence
    int minRetransmissions;  // what the pattern forces even if the server were slow to answer
  };
  const Case cases[] = {
      // The first Allocate and two retransmissions of it are lost; the third gets through.
      {"three requests in a row", "{ 0, 1, 2 }", 3},
      // The 401 answer, then the authenticated Allocate, then the release are lost.
      {"an answer, the authenticated request, the release", "{ 1, 4, 7 }", 1},
      // The success answer is lost: the retransmitted request must be answered again.
      {"the success answer", "{ 3, 6, 9 }", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ns.Nft(lossRuleset(server.Port(), "numgen inc mod 10 " + c.drops + " counter name \"dropped\" drop")),
              "");
    auto r = ns.RunQuorvane({"-t", "127.0.0.1:" + std::to_string(server.Port()), "-u", testsupport::TurnUser, "-p",
                             testsupport::TurnPassword(), "-T", "5"},
                            {"QUORVANE_LOG_DEBUG=turnc"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testsupport::Field(r.out, "Status"), "SUCCESS") << r.out;
    EXPECT_GE(countOf(r.err, "retransmitting "), c.minRetransmissions) << r.err;
    EXPECT_GT(ns.NftCounter("quorvane", "dropped"), 0);
  }
}

TEST(PacketLoss, TotalLossEndsAtTheDeadline) {
  Netns ns;
  SKIP_WITHOUT(ns);
  testsupport::Coturn server(testsupport::CoturnOptions{0, "", &ns, true});
  ASSERT_TRUE(server.Ready()) << server.Why();
  ASSERT_EQ(ns.Nft(lossRuleset(server.Port(), "counter name \"dropped\" drop")), "");

  struct Case {
    std::string protocol, error;
  };
  const Case cases[] = {
      {"udp", "failed to allocate relay address: context deadline exceeded"},
      // The handshake itself is lost.
      {"tcp", "failed to connect to TURN server: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto r = ns.RunQuorvane({"-t", "127.0.0.1:" + std::to_string(server.Port()), "-u", testsupport::TurnUser, "-p",
                             testsupport::TurnPassword(), "-P", c.protocol, "-T", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::Field(r.out, "Error"), c.error) << r.out << r.err;
    EXPECT_GE(r.elapsed, 2s);
    EXPECT_LT(r.elapsed, 2s + margin);
  }
  EXPECT_GT(ns.NftCounter("quorvane", "dropped"), 0);
}

// A resolver that takes every query and never answers, with a resolver configuration that
// would let the system wait 30 s per try, five times over.
TEST(Resolver, NameThatNeverResolvesEndsAtTheDeadline) {
  Netns ns(testsupport::SilentResolverConf);
  if (!ns.Ready()) GTEST_SKIP() << "no network namespace here: " << ns.Why();
  int dns = ns.SilentDNSSocket();
  ASSERT_GE(dns, 0);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-s", "probe.invalid"}, "failed to dial UDP: context deadline exceeded"},
      {{"-t", "probe.invalid:3478", "-u", "u", "-p", "p"},
       "failed to connect to TURN server: context deadline exceeded"},
      {{"-t", "probe.invalid", "-u", "u", "-p", "p", "-P", "tcp"},
       "failed to connect to TURN server: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto args = c.args;
    args.insert(args.end(), {"-T", "1"});
    auto r = ns.RunQuorvane(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::Field(r.out, "Error"), c.error) << r.out << r.err;
    EXPECT_GE(r.elapsed, 1s);
    EXPECT_LT(r.elapsed, 1s + margin);
    // The query did reach the silent resolver: the limit, not a refusal, ended the run.
    char query[512];
    ssize_t n = recv(dns, query, sizeof query, MSG_DONTWAIT);
    EXPECT_GT(n, 12);
    EXPECT_NE(std::string(query, static_cast<size_t>(std::max<ssize_t>(n, 0))).find("\x07invalid"), std::string::npos);
    while (recv(dns, query, sizeof query, MSG_DONTWAIT) > 0) {
    }
  }
  close(dns);
}

// A source in nsswitch.conf that the C library has not built in (here one that no package
// provides) has a statically linked quorvane look names up through quorvane-lookup: /etc/hosts
// and DNS answer as before, and the lookup still ends at the time limit.
TEST(Resolver, NsswitchModuleStillResolvesAndEndsAtTheDeadline) {
  Netns ns(testsupport::SilentResolverConf, "hosts: files quorvanetest [NOTFOUND=continue] dns\n");
  if (!ns.Ready()) GTEST_SKIP() << "no network namespace here: " << ns.Why();
  int dns = ns.SilentDNSSocket();
  ASSERT_GE(dns, 0);

  // Nothing listens on the namespace's port 9: the answer is a refusal from 127.0.0.1.
  auto local = ns.RunQuorvane({"-s", "localhost:9", "-T", "2"});
  EXPECT_EQ(local.status, 1);
  EXPECT_THAT(testsupport::Field(local.out, "Error"),
              testing::MatchesRegex("failed to read response: read udp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:9: "
                                    "connection refused"))
      << local.out << local.err;

  auto named = ns.RunQuorvane({"-s", "probe.invalid", "-T", "1"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(testsupport::Field(named.out, "Error"), "failed to dial UDP: context deadline exceeded") << named.out << named.err;
  EXPECT_GE(named.elapsed, 1s);
  EXPECT_LT(named.elapsed, 1s + margin);
  char query[512];
  ssize_t n = recv(dns, query, sizeof query, MSG_DONTWAIT);
  EXPECT_GT(n, 12);
  close(dns);
}

}  // namespace
