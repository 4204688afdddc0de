/*
 * Checks that NewClient replaces a non-positive limit. Also checks that Test fails with the
 * expected text when the parent scope has already ended or the local IP does not parse. In each
 * such case the failure comes before any datagram is sent, and the result keeps Server and
 * Duration but no success fields.
 */
#include "internal/stun/client.h"

#include <gtest/gtest.h>

namespace stun {
namespace {

using namespace std::chrono_literals;

TEST(NewClient, ReplacesANonPositiveLimitByThreeSeconds) {
  EXPECT_EQ(NewClient("127.0.0.1:1", 0ns, "").timeout(), 3s);
  EXPECT_EQ(NewClient("127.0.0.1:1", -5s, "").timeout(), 3s);
  EXPECT_EQ(NewClient("127.0.0.1:1", 1ns, "").timeout(), 1ns);
}

TEST(Test, FailuresBeforeAnythingIsSent) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  struct Case {
    std::string name;
    std::string localIP;
    bool parentEnded;
    std::string want;
  };
  const Case cases[] = {
      {"scope ended already", "", true, "context deadline exceeded"},
      {"local IP with a zone", "fe80::1%lo", false, "invalid local IP: \"fe80::1%lo\""},
      {"local IP that is a name", "local\thost", false, "invalid local IP: \"local\\thost\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0ns gives a scope that has ended at construction, while 1h keeps the scope live so only the
    // local IP can fail.
    deadline::Scope parent(root, c.parentEnded ? 0ns : 1h);
    // Port 1 on loopback is never reached in these cases, since each one fails before dialling.
    Result r = NewClient("127.0.0.1:1", 1s, c.localIP).Test(parent);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, c.want);
    EXPECT_EQ(r.Server, "127.0.0.1:1");
    // Duration is filled even when Test fails at once.
    EXPECT_FALSE(r.Duration.empty());
    // These fields are only written on success, so a failed test leaves them at their defaults.
    EXPECT_TRUE(r.PublicIP.empty() && r.NATType.empty() && r.LocalIP.empty());
    EXPECT_EQ(r.PublicPort, 0);
  }
}

}  // namespace
}  // namespace stun
