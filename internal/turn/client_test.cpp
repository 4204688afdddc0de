/*
 * Checks the client's behaviour that needs no server: how NewClient normalises the protocol and
 * the time limit, the order of connect's checks, and the Result that Test fills in when it fails
 * before any packet is sent. Each table runs its rows under SCOPED_TRACE, so a failing row names
 * itself.
 */
#include "internal/turn/client.h"

#include <gtest/gtest.h>

namespace turn {
namespace {

using namespace std::chrono_literals;

TEST(NewClient, NormalisesProtocolAndLimit) {
  struct Case {
    std::string protocol;
    std::chrono::nanoseconds limit;
    std::string wantProtocol;
    std::chrono::nanoseconds wantLimit;
  };
  const Case cases[] = {
      {"", 2s, "udp", 2s},
      {"TCP", 0ns, "tcp", 5s},
      {"Udp", -1s, "udp", 5s},
      {"sctp", 1ns, "sctp", 1ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    Client cl = NewClient("127.0.0.1:3478", "u", "p", c.protocol, c.limit, "");
    EXPECT_EQ(cl.protocol(), c.wantProtocol);
    EXPECT_EQ(cl.timeout(), c.wantLimit);
  }
}

TEST(Connect, ChecksTheLocalAddressBeforeTheProtocol) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  struct Case {
    std::string protocol;
    std::string localIP;
    std::string want;
  };
  const Case cases[] = {
      {"sctp", "2001:db8::1", "TURN requires a valid IPv4 local IP, got \"2001:db8::1\""},
      {"udp", "::1", "TURN requires a valid IPv4 local IP, got \"::1\""},
      {"tcp", "no\x01pe", "TURN requires a valid IPv4 local IP, got \"no\\x01pe\""},
      {"sctp", "", "unsupported TURN protocol: \"sctp\""},
      {"sctp", "::ffff:127.0.0.1", "unsupported TURN protocol: \"sctp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.localIP);
    auto got = NewClient("127.0.0.1:3478", "u", "p", c.protocol, 1s, c.localIP).connect(root);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.want);
  }
}

TEST(Test, FailuresBeforeTheNetwork) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  struct Case {
    std::string name;
    std::string user, password;
    bool parentEnded;
    std::string want;
  };
  const Case cases[] = {
      {"scope ended already", "u", "p", true, "context deadline exceeded"},
      {"no user name", "", "p", false, "TURN username and password are required"},
      {"no password", "u", "", false, "TURN username and password are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero span makes the parent already ended. One hour keeps it open, so the credential check
    // is what fails.
    deadline::Scope parent(root, c.parentEnded ? 0ns : 1h);
    // Port 1 and mixed-case UDP: every row fails before the network, yet the result still carries
    // the server, the lowered protocol and a duration.
    Result r = NewClient("127.0.0.1:1", c.user, c.password, "UDP", 1s, "").Test(parent);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, c.want);
    EXPECT_EQ(r.Server, "127.0.0.1:1");
    EXPECT_EQ(r.Protocol, "udp");
    EXPECT_FALSE(r.Duration.empty());
    EXPECT_TRUE(r.LocalIP.empty() && r.RelayedIP.empty() && r.Lifetime.empty());
  }
}

}  // namespace
}  // namespace turn
