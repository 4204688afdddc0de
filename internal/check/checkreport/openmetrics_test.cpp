/*
 * Tests the OpenMetrics exposition of check results. The expected output is written one family at
 * a time, in a fixed order. Each family has HELP and TYPE lines, plus a UNIT line for seconds and
 * ratios, and the output ends with "# EOF". Every sample carries the target, its 1-based position
 * in the input, its kind and its transport as labels, and a family with no samples is left out
 * entirely. The streaming writer must produce the same bytes as the one-shot function, and label
 * values must be escaped.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/check/checkreport/checkreport.h"
#include "internal/check/checkreport/testfixtures.h"

namespace checkreport {
namespace {

using namespace testfixtures;

// The expected text shows several rules. Durations appear in seconds (120 ms is 0.12). Positions
// follow the order of the input list. The relay_check stage reads 0.102, which equals the sum of
// AllocateB, Permissions, ChannelBind and RoundTrip (1 + 0.5 + 0.5 + 100 ms). The loss ratio reads
// 0.2 because 4 of 5 datagrams came back.
TEST(OpenMetrics, WritesEveryFamilyOfAPassAndAFailure) {
  // The failing TCP target shows only the stages that ran: resolve, connect and allocate. It has
  // no relay samples, and only it gets a probe_failure_cause sample, valued 1 and named by the
  // cause id in a label.
  EXPECT_EQ(OpenMetrics({PassingTURN(), FailingTURN()}),
            R"(# HELP probe_success whether the check of the target passed (1) or failed (0)
# TYPE probe_success gauge
probe_success{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp"} 1
probe_success{target="turn:127.0.0.1:3478?transport=tcp",position="2",kind="turn",transport="tcp"} 0
# HELP probe_duration_seconds the wall time of the whole check of the target
# TYPE probe_duration_seconds gauge
# UNIT probe_duration_seconds seconds
probe_duration_seconds{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp"} 0.12
probe_duration_seconds{target="turn:127.0.0.1:3478?transport=tcp",position="2",kind="turn",transport="tcp"} 0.002
# HELP probe_stage_duration_seconds the time of each stage of the check that ran
# TYPE probe_stage_duration_seconds gauge
# UNIT probe_stage_duration_seconds seconds
probe_stage_duration_seconds{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp",stage="resolve"} 0.00005
probe_stage_duration_seconds{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp",stage="connect"} 0.0002
probe_stage_duration_seconds{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp",stage="allocate"} 0.00275
probe_stage_duration_seconds{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp",stage="relay_check"} 0.102
probe_stage_duration_seconds{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp",stage="release"} 0.00025
probe_stage_duration_seconds{target="turn:127.0.0.1:3478?transport=tcp",position="2",kind="turn",transport="tcp",stage="resolve"} 0.00005
probe_stage_duration_seconds{target="turn:127.0.0.1:3478?transport=tcp",position="2",kind="turn",transport="tcp",stage="connect"} 0.0003
probe_stage_duration_seconds{target="turn:127.0.0.1:3478?transport=tcp",position="2",kind="turn",transport="tcp",stage="allocate"} 0.001
# HELP probe_relay_rtt_seconds the round-trip times of the datagrams relayed and echoed back
# TYPE probe_relay_rtt_seconds gauge
# UNIT probe_relay_rtt_seconds seconds
probe_relay_rtt_seconds{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp",stat="min"} 0.01
probe_relay_rtt_seconds{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp",stat="avg"} 0.012
probe_relay_rtt_seconds{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp",stat="max"} 0.015
probe_relay_rtt_seconds{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp",stat="mdev"} 0.0015
# HELP probe_relay_loss_ratio the share of the relayed datagrams that did not come back
# TYPE probe_relay_loss_ratio gauge
# UNIT probe_relay_loss_ratio ratio
probe_relay_loss_ratio{target="turn:127.0.0.1:3478?transport=udp",position="1",kind="turn",transport="udp"} 0.2
# HELP probe_failure_cause the likely cause of a failed check, named by the cause label
# TYPE probe_failure_cause gauge
probe_failure_cause{target="turn:127.0.0.1:3478?transport=tcp",position="2",kind="turn",transport="tcp",cause="wrong_credentials"} 1
# EOF
)");
}

TEST(OpenMetrics, LeavesOutFamiliesWithoutSamples) {
  // An empty list gives nothing but the terminator, which proves that even the HELP and TYPE lines
  // of an empty family are left out.
  EXPECT_EQ(OpenMetrics({}), "# EOF\n");
  const std::string got = OpenMetrics({PassingSTUN()});
  // A STUN check keeps its own stage names, here "binding", and its kind label reads stun. Its 500
  // us reads 0.0005.
  EXPECT_NE(got.find("probe_stage_duration_seconds{target=\"stun:127.0.0.1:3478?transport=udp\",position=\"1\","
                     "kind=\"stun\",transport=\"udp\",stage=\"binding\"} 0.0005\n"),
            std::string::npos)
      << got;
  // A passing STUN check has no relay and no cause, so these three family names must not appear
  // anywhere, not even in a HELP line.
  for (const char* absent : {"probe_relay_rtt_seconds", "probe_relay_loss_ratio", "probe_failure_cause"}) {
    EXPECT_EQ(got.find(absent), std::string::npos) << absent << "\n" << got;
  }
}

TEST(OpenMetrics, CarriesTheCertificatesExpiryAndTheWarnings) {
  const std::string got = OpenMetrics({PassingTURNS()});
  // The target keeps its turns scheme, while the kind label still reads "turn" and the transport
  // reads tcp.
  const std::string labels = R"(target="turns:localhost:5349?transport=tcp",position="1",kind="turn",transport="tcp")";
  for (const std::string& want : {
           "probe_stage_duration_seconds{" + labels + ",stage=\"handshake\"} 0.003\n",
           "# TYPE probe_tls_cert_expiry_timestamp_seconds gauge\n# UNIT probe_tls_cert_expiry_timestamp_seconds "
           "seconds\nprobe_tls_cert_expiry_timestamp_seconds{" + labels + "} 1798761600\n",
           "probe_tls_version_info{" + labels + ",version=\"TLS1.2\",cipher=\"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\"} 1\n",
           "probe_warning{" + labels + ",warning=\"cert_expiring\"} 1\n",
       }) {
    // Each expected piece pins one rule. The handshake stage appears among the stages. The expiry
    // timestamp is the certificate's second count, written as an integer. Version and cipher
    // travel as labels on a sample of 1. Each warning id becomes a warning label.
    EXPECT_NE(got.find(want), std::string::npos) << want << "\n" << got;
  }

  // A failed check has its cause and its warnings both.
  auto failed = PassingTURNS();
  failed.ok = false;
  // Only the cause id reaches the output, as the cause label. The expected lines carry no trace of
  // its text.
  failed.cause = diagnosis::Cause{"auth_failed", "wrong password"};
  const std::string failedGot = OpenMetrics({failed});
  for (const std::string& want : {"probe_failure_cause{" + labels + ",cause=\"auth_failed\"} 1\n",
                                  "probe_warning{" + labels + ",warning=\"cert_expiring\"} 1\n"}) {
    EXPECT_NE(failedGot.find(want), std::string::npos) << want << "\n" << failedGot;
  }
}

// Streamed, probe_success follows the targets as they are added, and the other families come
// whole at the end: the same exposition, never held whole.
TEST(OpenMetrics, StreamsTheFirstFamilyAsTargetsAreAdded) {
  std::vector<std::string> pieces;
  // Each piece is copied out of the view as it arrives, so the test does not rely on how long the
  // view stays valid.
  OpenMetricsStream stream([&pieces](std::string_view piece) { pieces.emplace_back(piece); });
  const std::vector<targetcheck::Result> all = {PassingTURN(), FailingTURN()};
  stream.Add(all[0]);
  stream.Add(all[1]);
  // Two Adds give exactly two pieces. The second is the TCP target's line alone, so the first must
  // hold the probe_success HELP and TYPE lines together with the first sample.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1],
            "probe_success{target=\"turn:127.0.0.1:3478?transport=tcp\",position=\"2\",kind=\"turn\","
            "transport=\"tcp\"} 0\n");
  // Close takes the full list because every later family lists all targets before the next family
  // starts. They can only be written once every result is known.
  stream.Close(all);
  std::string whole;
  for (const auto& p : pieces) whole += p;
  // The joined pieces must equal the one-shot output byte for byte.
  EXPECT_EQ(whole, OpenMetrics(all));
  EXPECT_EQ(pieces.back(), "# EOF\n");
}

TEST(OpenMetrics, EscapesLabelValues) {
  auto failing = FailingTURN();
  // The id holds a backslash, a double quote and a newline: the three characters that OpenMetrics
  // label values escape.
  failing.cause->id = "back\\slash \"quoted\"\nnext line";
  const std::string got = OpenMetrics({failing});
  EXPECT_NE(got.find(",cause=\"back\\\\slash \\\"quoted\\\"\\nnext line\"} 1\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace checkreport
