// Timing of the probes against silent servers: when the test ends and when the TURN client
// retransmits. These run alone (RUN_SERIAL), so that other tests do not disturb the clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/fakeserver.h"
#include "tests/support/process.h"
#include "tests/support/report.h"
#include "tests/support/turnreplies.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::FakeUDPServer;
using Reply = FakeUDPServer::Reply;

testsupport::RunResult turnProbe(int port, const std::string& limit) {
  return testsupport::RunQuorvane({"-t", "127.0.0.1:" + std::to_string(port), "-u", testsupport::FakeUser, "-p",
                                   testsupport::FakePassword, "-T", limit});
}

TEST(STUNProbe, SilentServerEndsAtTheTimeLimit) {
  FakeUDPServer server([](const Bytes&, int) { return std::vector<Reply>{}; });
  auto r = testsupport::RunQuorvane({"-s", "127.0.0.1:" + std::to_string(server.Port()), "-T", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testsupport::Field(r.out, "Error"), "failed to read response: context deadline exceeded");
  EXPECT_GE(r.elapsed, std::chrono::seconds(1));
  // The process's own start and exit are included; the benchmarks measure the precision itself.
  EXPECT_LT(r.elapsed, 1250ms);
  EXPECT_THAT(testsupport::Field(r.out, "Duration"), ::testing::MatchesRegex("1\\.[0-9]+s"));
}

// The first Allocate's send times, relative to the first, against the retransmission schedule.
void expectSchedule(const FakeUDPServer& server, const std::vector<int>& wantMS) {
  auto got = server.Received();
  ASSERT_EQ(got.size(), wantMS.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, got[0].bytes) << "retransmissions repeat the same bytes";
    const auto ms = std::chrono::duration<double, std::milli>(got[i].at - got[0].at).count();
    EXPECT_NEAR(ms, wantMS[i], 20) << "send " << i;
  }
}

TEST(TURNProbe, SilentServerMeetsTheDeadlineAfterSixSends) {
  FakeUDPServer server([](const Bytes&, int) { return std::vector<Reply>{}; });
  auto r = turnProbe(server.Port(), "5");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testsupport::Field(r.out, "Error"), "failed to allocate relay address: context deadline exceeded");
  EXPECT_GE(r.elapsed, 5s);
  EXPECT_LT(r.elapsed, 5500ms);
  expectSchedule(server, {0, 200, 600, 1400, 3000, 4600});
}

TEST(TURNProbe, SilentServerRunsOutOfRetransmissions) {
  FakeUDPServer server([](const Bytes&, int) { return std::vector<Reply>{}; });
  auto r = turnProbe(server.Port(), "10");
  EXPECT_EQ(r.status, 1);
  auto got = server.Received();
  ASSERT_FALSE(got.empty());
  auto id = stunmsg::Decode(got[0].bytes)->transactionID;
  EXPECT_EQ(testsupport::Field(r.out, "Error"),
            "failed to allocate relay address: all retransmissions failed for " + stunmsg::Base64(id));
  EXPECT_GE(r.elapsed, 7800ms);
  EXPECT_LT(r.elapsed, 8300ms);
  expectSchedule(server, {0, 200, 600, 1400, 3000, 4600, 6200});
}

}  // namespace
