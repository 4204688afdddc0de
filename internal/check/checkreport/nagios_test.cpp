/*
 * Tests the Nagios plugin output built from target check results. ParseRange reads a Nagios-style
 * range and writes it back in a fixed form. ParseThresholds splits a -w or -c argument into rtt,
 * total and loss ranges. Nagios rates each result against those ranges and returns a status code
 * with text: a status line, perfdata after " | ", then one line per target. The expected strings
 * come from the testfixtures results, whose UDP TURN pass measures a 12 ms relay rtt, 20% loss and
 * 120 ms in total.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/check/checkreport/checkreport.h"
#include "internal/check/checkreport/testfixtures.h"

namespace checkreport {
namespace {

using namespace testfixtures;

// Records a nonfatal failure when the text is not a range, then returns a default Range so the
// test goes on; this lets Thresholds be built inline from literal texts.
Range mustRange(std::string_view text) {
  auto r = ParseRange(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : Range{};
}

// When there is no line feed, find returns npos and substr(0, npos) keeps the whole string.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Each want lists the start, the end, then three flags that these cases tie to a "~" start, an
// open end and a leading "@". A value alerts when it lies outside start..end, ends included, and
// "@" turns this round. For example, "10" does not alert at 0 or 10 but does at -1 and 10.5.
TEST(ParseRange, ReadsEveryFormAndWritesItBack) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    Range want;
    std::string wantText;
    std::vector<std::pair<double, bool>> alerts;  // value, whether it alerts
  };
  // The written-back text is the fixed form, not the input: "0:10" drops its default zero start
  // and becomes "10", and "-.5" becomes "-0.5". An empty alerts list checks only the parse and the
  // text.
  const Case cases[] = {
      {"10", {0, 10, false, false, false}, "10", {{-1, true}, {0, false}, {10, false}, {10.5, true}}},
      {"10:", {10, 0, false, true, false}, "10:", {{9.9, true}, {10, false}, {inf, false}}},
      {"~:10", {0, 10, true, false, false}, "~:10", {{-inf, false}, {10, false}, {11, true}}},
      {"10:20", {10, 20, false, false, false}, "10:20", {{9, true}, {10, false}, {20, false}, {21, true}}},
      {"@10:20", {10, 20, false, false, true}, "@10:20", {{9, false}, {10, true}, {20, true}, {21, false}}},
      {"0.05", {0, 0.05, false, false, false}, "0.05", {{0.05, false}, {0.0501, true}}},
      {"-1.5:-.5", {-1.5, -0.5, false, false, false}, "-1.5:-0.5", {{-1, false}, {0, true}}},
      {"0:10", {0, 10, false, false, false}, "10", {}},
      {"0:", {0, 0, false, true, false}, "0:", {{-0.1, true}, {0, false}}},
      {"@~:", {0, 0, true, true, true}, "@~:", {{-inf, true}, {0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRange(c.text);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->Text(), c.wantText);
    for (auto [value, alerts] : c.alerts) EXPECT_EQ(got->Alerts(value), alerts) << value;
  }
}

// Each message quotes the whole range, then the piece that failed. "1:2:3" splits at the first
// colon only, so "2:3" is the end that is not a number. An empty start (":10") is rejected because
// only "~" stands for no start. Exponents, "inf" and leading spaces are refused as well.
TEST(ParseRange, NamesTheBadRange) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "invalid range \"\": no end given"},
      {"@", "invalid range \"@\": no end given"},
      {"abc", "invalid range \"abc\": not a number: \"abc\""},
      {"20:10", "invalid range \"20:10\": the start is above the end"},
      {"10:~", "invalid range \"10:~\": not a number: \"~\""},
      {":10", "invalid range \":10\": not a number: \"\""},
      {"1e3", "invalid range \"1e3\": not a number: \"1e3\""},
      {"inf", "invalid range \"inf\": not a number: \"inf\""},
      {" 10", "invalid range \" 10\": not a number: \" 10\""},
      {"1:2:3", "invalid range \"1:2:3\": not a number: \"2:3\""},
      {"-", "invalid range \"-\": not a number: \"-\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ParseRange(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), want);
  }
}

// -w and -c, positional (seconds) and named (milliseconds, percent), as the perfdata keeps them.
TEST(ParseThresholds, ReadsPositionalAndNamedForms) {
  struct Case {
    std::string_view text;
    std::string wantRTT, wantTotal, wantLoss;  // the ranges written back, in seconds and %; "" for none
    std::string wantError;
  };
  // Positional ranges fill rtt, then total, in seconds. Named rtt and total are given in
  // milliseconds and written back in seconds, so "rtt=100" becomes "0.1" and "total=@8000:"
  // becomes "@8:". Loss stays in percent. Named entries may come in any order. An empty text or a
  // lone comma gives no range at all.
  const Case cases[] = {
      {"", "", "", "", ""},
      {",", "", "", "", ""},
      {"0.05", "0.05", "", "", ""},
      {",5", "", "5", "", ""},
      {"0.05,8", "0.05", "8", "", ""},
      {"@0.1:0.2,~:", "@0.1:0.2", "~:", "", ""},
      {"rtt=100", "0.1", "", "", ""},
      {"loss=5", "", "", "5", ""},
      {"rtt=100,loss=5", "0.1", "", "5", ""},
      {"total=@8000:,rtt=~:250,loss=10:", "~:0.25", "@8:", "10:", ""},
      {"loss=0", "", "", "0", ""},
      {"1,2,3", "", "", "", "invalid thresholds \"1,2,3\": more than two ranges"},
      {"x,5", "", "", "", "invalid range \"x\": not a number: \"x\""},
      {"1,5:1", "", "", "", "invalid range \"5:1\": the start is above the end"},
      {"jitter=5", "", "", "", "invalid thresholds \"jitter=5\": unknown metric \"jitter\" (want rtt, total or loss)"},
      {"rtt=1,rtt=2", "", "", "", "invalid thresholds \"rtt=1,rtt=2\": rtt given twice"},
      {"rtt=100,5", "", "", "", "invalid thresholds \"rtt=100,5\": named and positional ranges mixed"},
      {"loss=5:1", "", "", "", "invalid range \"5:1\": the start is above the end"},
      {"rtt=", "", "", "", "invalid range \"\": no end given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseThresholds(c.text);
    // A case with an error text expects failure and skips the range checks.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.Err().Message();
    // A range that was not given shows as "", which tells "none" apart from any written range.
    EXPECT_EQ(got->rtt ? got->rtt->Text() : "", c.wantRTT);
    EXPECT_EQ(got->total ? got->total->Text() : "", c.wantTotal);
    EXPECT_EQ(got->loss ? got->loss->Text() : "", c.wantLoss);
  }
}

TEST(Nagios, WritesStatusLongOutputAndPerfdata) {
  // The first two ranges feed the rtt warning and critical fields of the perfdata (";0.01;0.05"),
  // and the next two feed total's (";1;5"). Loss gets none here, so its perfdata keeps only its
  // bounds 0 and 100.
  const Thresholds t{mustRange("0.01"), mustRange("0.05"), mustRange("1"), mustRange("5"), {}, {}, {}};
  // The UDP pass has a 12 ms rtt, above the 10 ms warning range but inside the 50 ms critical one,
  // so it warns. The TCP failure is critical, and the worst state wins. The status line names the
  // failure before the warning. The long output keeps the targets in their input order.
  const auto got = Nagios({PassingTURN(), FailingTURN()}, t);
  EXPECT_EQ(got.status, NagiosCritical);
  EXPECT_EQ(got.text,
            "TURN CRITICAL - 1 of 2 targets failed: turn:127.0.0.1:3478?transport=tcp: wrong password or realm; "
            "turn:127.0.0.1:3478?transport=udp: relay rtt 12.00 ms above the warning range (0 to 10 ms) | "
            "turn_127.0.0.1_3478_udp_resolve=0.00005s;;;0 turn_127.0.0.1_3478_udp_connect=0.0002s;;;0 "
            "turn_127.0.0.1_3478_udp_allocate=0.00275s;;;0 turn_127.0.0.1_3478_udp_relay_check=0.102s;;;0 "
            "turn_127.0.0.1_3478_udp_release=0.00025s;;;0 turn_127.0.0.1_3478_udp_rtt=0.012s;0.01;0.05;0 "
            "turn_127.0.0.1_3478_udp_loss=20%;;;0;100 turn_127.0.0.1_3478_udp_total=0.12s;1;5;0 "
            "turn_127.0.0.1_3478_tcp_resolve=0.00005s;;;0 turn_127.0.0.1_3478_tcp_connect=0.0003s;;;0 "
            "turn_127.0.0.1_3478_tcp_allocate=0.001s;;;0 turn_127.0.0.1_3478_tcp_total=0.002s;1;5;0\n"
            "[WARNING] turn:127.0.0.1:3478?transport=udp: passed in 0.120 s, relay rtt 0.012 s, 20% loss; "
            "relay rtt 12.00 ms above the warning range (0 to 10 ms)\n"
            "[CRITICAL] turn:127.0.0.1:3478?transport=tcp: failed in 0.002 s: wrong password or realm\n");
}

// The service is named STUN only because every target is STUN. The rtt range has no relay rtt to
// rate, so the result is OK and the perfdata carries no thresholds.
TEST(Nagios, NamesTheServiceSTUNWhenEveryTargetIsSTUN) {
  // Thresholds on the relay RTT have nothing to rate in a STUN check.
  const auto got = Nagios({PassingSTUN()}, Thresholds{mustRange("0.001"), std::nullopt, std::nullopt, std::nullopt, {}, {}, {}});
  EXPECT_EQ(got.status, NagiosOK);
  EXPECT_EQ(got.text,
            "STUN OK - 1 target passed | stun_127.0.0.1_3478_udp_resolve=0.00005s;;;0 "
            "stun_127.0.0.1_3478_udp_connect=0.0001s;;;0 stun_127.0.0.1_3478_udp_binding=0.0005s;;;0 "
            "stun_127.0.0.1_3478_udp_total=0.001s;;;0\n"
            "[OK] stun:127.0.0.1:3478?transport=udp: passed in 0.001 s\n");
}

// Each case compares only the status and the status line up to the perfdata.
TEST(Nagios, TakesTheWorstStateOfAnyTarget) {
  const std::string udp = "turn:127.0.0.1:3478?transport=udp";
  struct Case {
    std::string name;
    std::vector<targetcheck::Result> all;
    Thresholds t;
    int wantStatus;
    std::string wantStatusText;  // the first line up to the perfdata
  };
  // An empty optional stands for a range that was not given.
  const std::optional<Range> none;
  // Worked cases with the 12 ms rtt, 120 ms total and 20% loss: "0.005"/"0.01" is exceeded twice,
  // and only the critical range is named. "@0.01:0.02" alerts because 12 ms lies inside it. "0.2:"
  // fails the 120 ms total from below. "~:19.5" is passed by 20%. "20" keeps 20% because the end
  // is included. With no targets the result is UNKNOWN, and a mixed list is still named TURN.
  const Case cases[] = {
      {"no thresholds", {PassingTURN(), PassingSTUN()}, {}, NagiosOK, "TURN OK - 2 targets passed"},
      {"rtt within the warning range",
       {PassingTURN()},
       {mustRange("0.02"), none, none, none, {}, none, none},
       NagiosOK,
       "TURN OK - 1 target passed"},
      {"rtt above the warning range",
       {PassingSTUN(), PassingTURN()},
       {mustRange("0.01"), mustRange("0.05"), none, none, {}, none, none},
       NagiosWarning,
       "TURN WARNING - 2 targets passed; " + udp + ": relay rtt 12.00 ms above the warning range (0 to 10 ms)"},
      {"rtt above both ranges",
       {PassingTURN()},
       {mustRange("0.005"), mustRange("0.01"), none, none, {}, none, none},
       NagiosCritical,
       "TURN CRITICAL - 1 target passed; " + udp + ": relay rtt 12.00 ms above the critical range (0 to 10 ms)"},
      {"rtt inside an @ range",
       {PassingTURN()},
       {mustRange("@0.01:0.02"), none, none, none, {}, none, none},
       NagiosWarning,
       "TURN WARNING - 1 target passed; " + udp + ": relay rtt 12.00 ms in the warning range (10 to 20 ms)"},
      {"total below a lower end",
       {PassingTURN()},
       {none, none, none, mustRange("0.2:"), {}, none, none},
       NagiosCritical,
       "TURN CRITICAL - 1 target passed; " + udp + ": total 120.00 ms below the critical range (200 ms and more)"},
      {"rtt and total",
       {PassingTURN()},
       {mustRange("0.01"), none, none, mustRange("0.1"), {}, none, none},
       NagiosCritical,
       "TURN CRITICAL - 1 target passed; " + udp +
           ": relay rtt 12.00 ms above the warning range (0 to 10 ms), total 120.00 ms above the critical range (0 to "
           "100 ms)"},
      {"loss above the warning range, within the critical one",
       {PassingTURN()},
       {none, none, none, none, {}, mustRange("10"), mustRange("50")},
       NagiosWarning,
       "TURN WARNING - 1 target passed; " + udp + ": loss 20% above the warning range (0 to 10%)"},
      {"loss above the critical range",
       {PassingTURN()},
       {none, none, none, none, {}, mustRange("5"), mustRange("~:19.5")},
       NagiosCritical,
       "TURN CRITICAL - 1 target passed; " + udp + ": loss 20% above the critical range (up to 19.5%)"},
      {"loss within range",
       {PassingTURN()},
       {none, none, none, none, {}, mustRange("20"), none},
       NagiosOK,
       "TURN OK - 1 target passed"},
      {"two failures",
       {FailingTURN(), PassingSTUN(), FailingTURN()},
       {},
       NagiosCritical,
       "TURN CRITICAL - 2 of 3 targets failed: turn:127.0.0.1:3478?transport=tcp: wrong password or realm; "
       "turn:127.0.0.1:3478?transport=tcp: wrong password or realm"},
      {"no targets", {}, {}, NagiosUnknown, "TURN UNKNOWN - no targets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Nagios(c.all, c.t);
    EXPECT_EQ(got.status, c.wantStatus);
    const std::string line = firstLine(got.text);
    EXPECT_EQ(line.substr(0, line.find(" | ")), c.wantStatusText);
  }
}

// No thresholds are set, yet the certificate's 10 days left warn. The cert_days perfdata shows the
// ranges used, "14:" and "3:", and 10 alerts only on the first.
TEST(Nagios, WarnsOfACertificateCloseToItsExpiry) {
  const auto got = Nagios({PassingTURNS()}, Thresholds{});
  EXPECT_EQ(got.status, NagiosWarning);
  const std::string uri = "turns:localhost:5349?transport=tcp";
  EXPECT_TRUE(got.text.starts_with("TURN WARNING - 1 target passed; " + uri + ": certificate expires in 10 days | "))
      << got.text;
  for (const char* want : {"turns_localhost_5349_tcp_handshake=0.003s;;;0 ", "turns_localhost_5349_tcp_cert_days=10;14:;3: ",
                           "\n[WARNING] turns:localhost:5349?transport=tcp: passed in 0.130 s, relay rtt 0.012 s, 20% "
                           "loss; certificate expires in 10 days\n"}) {
    EXPECT_NE(got.text.find(want), std::string::npos) << want << "\n" << got.text;
  }

  // A failed check keeps its cause first and the warning after it.
  auto failed = PassingTURNS();
  // Turning the same TURNS result into a failure checks how the cause and the warning are joined:
  // the cause comes first, then ", " and the warning.
  failed.ok = false;
  failed.cause = diagnosis::Cause{"auth_failed", "wrong password"};
  const auto critical = Nagios({failed}, Thresholds{});
  EXPECT_EQ(critical.status, NagiosCritical);
  EXPECT_NE(critical.text.find("\n[CRITICAL] " + uri + ": failed in 0.130 s, relay rtt 0.012 s, 20% loss: wrong password, "
                                 "certificate expires in 10 days\n"),
            std::string::npos)
      << critical.text;
}

// A "|" in outside text is turned into "/", and a line feed into a literal backslash-n. This keeps
// the status line to one line and leaves " | " marking the start of the perfdata only. The usage
// error is cleaned the same way.
TEST(Nagios, KeepsOutsideTextFromBreakingLinesOrPerfdata) {
  auto failing = FailingTURN();
  failing.cause->text = "reason | with a bar\nand a line";
  const auto got = Nagios({failing}, {});
  EXPECT_EQ(firstLine(got.text),
            "TURN CRITICAL - 1 of 1 target failed: turn:127.0.0.1:3478?transport=tcp: reason / with a bar\\nand a "
            "line | turn_127.0.0.1_3478_tcp_resolve=0.00005s;;;0 turn_127.0.0.1_3478_tcp_connect=0.0003s;;;0 "
            "turn_127.0.0.1_3478_tcp_allocate=0.001s;;;0 turn_127.0.0.1_3478_tcp_total=0.002s;;;0");
  EXPECT_EQ(NagiosUsageError("TURN", "invalid value \"x|y\" for -w"), "TURN UNKNOWN - invalid value \"x/y\" for -w\n");
}

// Labels come from the targets: sanitised, numbered where two would share one, and the same
// whatever the order of the list.
TEST(PerfdataKeys, FollowTheTargetNotItsPlace) {
  // Builds a result with only its target set, since keys depend on the target alone.
  const auto target = [](const char* uri) {
    targetcheck::Result r;
    r.target = *targeturi::Parse(uri);
    return r;
  };
  // The two IPv6 addresses differ, their keys would not: the URIs' order numbers them.
  const std::vector<targetcheck::Result> all = {target("turns:[2001:db8::1]"), target("stun:Example.ORG"),
                                                target("turns:[2001:db8:1::]"), target("turn:127.0.0.1?transport=tcp")};
  // Keys lowercase the host, fill in the default port and transport, and turn the IPv6 colons into
  // underscores. Both addresses thus map to "2001_db8_1". "[2001:db8:1::]" sorts first (":" comes
  // after "1"), so it keeps the plain key and the other one gets "_2".
  const std::vector<std::string> want = {"turns_2001_db8_1_5349_tcp_2", "stun_example.org_3478_udp",
                                         "turns_2001_db8_1_5349_tcp", "turn_127.0.0.1_3478_tcp"};
  EXPECT_EQ(PerfdataKeys(all), want);
  const std::vector<targetcheck::Result> reversed(all.rbegin(), all.rend());
  const std::vector<std::string> wantReversed(want.rbegin(), want.rend());
  // Reversing the list reverses the keys but does not change which target gets "_2".
  EXPECT_EQ(PerfdataKeys(reversed), wantReversed);
}

// Many targets stay within what Nagios Core reads: passing ones are summarised, a failure and
// the run's notes stay whole.
TEST(Nagios, StaysWithinWhatNagiosReads) {
  // The test uses 200 passing targets, with one failure put in at index 100, plus one note from
  // the run, to push the output past the limit.
  std::vector<targetcheck::Result> all;
  for (int i = 0; i < 200; ++i) {
    auto t = PassingTURN();
    t.target = *targeturi::Parse("turn:relay-" + std::to_string(i) + ".example.org");
    all.push_back(std::move(t));
  }
  all.insert(all.begin() + 100, FailingTURN());
  const auto got = Nagios(all, {}, {"password file /etc/q/pw is readable by others"});
  EXPECT_EQ(got.status, NagiosCritical);
  // The whole text must stay below NagiosOutputLimit.
  EXPECT_LT(got.text.size(), NagiosOutputLimit);
  // Splits the text at line feeds, each line ending in one.
  const auto lines = [&got] {
    std::vector<std::string> out;
    for (size_t at = 0; at < got.text.size();) {
      const size_t nl = got.text.find('\n', at);
      out.push_back(got.text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }();
  // Exactly four lines are expected: the status line with its perfdata, the note prefixed
  // "warning:", the whole failure line, and one summary in place of the 200 passing lines.
  ASSERT_EQ(lines.size(), 4u) << got.text;
  EXPECT_TRUE(lines[0].starts_with("TURN CRITICAL - 1 of 201 targets failed: turn:127.0.0.1:3478?transport=tcp: "
                                   "wrong password or realm | turn_127.0.0.1_3478_tcp_resolve="))
      << lines[0];
  EXPECT_EQ(lines[1], "warning: password file /etc/q/pw is readable by others");
  EXPECT_EQ(lines[2], "[CRITICAL] turn:127.0.0.1:3478?transport=tcp: failed in 0.002 s: wrong password or realm");
  EXPECT_EQ(lines[3], "[OK] 200 more targets passed");

  // Failures alone beyond the limit: the status line lists what fits, the long output whole
  // lines while they fit.
  std::vector<targetcheck::Result> failing;
  // With 100 failures there is nothing to summarise, so the status line and the long output must
  // be cut instead.
  for (int i = 0; i < 100; ++i) {
    auto t = FailingTURN();
    t.target = *targeturi::Parse("turn:relay-" + std::to_string(i) + ".example.org?transport=tcp");
    failing.push_back(std::move(t));
  }
  const auto many = Nagios(failing, {});
  EXPECT_EQ(many.status, NagiosCritical);
  EXPECT_LT(many.text.size(), NagiosOutputLimit);
  const std::string head = firstLine(many.text);
  EXPECT_TRUE(head.starts_with("TURN CRITICAL - 100 of 100 targets failed: turn:relay-0.example.org:3478?transport=tcp: "
                               "wrong password or realm; "))
      << head;
  // The status line ends with a pointer to the long output. It drops the perfdata entirely rather
  // than cutting it partway.
  EXPECT_NE(head.find(" more below"), std::string::npos) << head;
  EXPECT_EQ(head.find(" | "), std::string::npos) << head;
  // A closing line says that long output lines were left out.
  EXPECT_TRUE(many.text.ends_with("\n(lines left out: Nagios keeps 8 KB)\n")) << many.text;

  // A few targets keep everything.
  const auto few = Nagios({PassingTURN(), PassingSTUN()}, {});
  EXPECT_NE(few.text.find("turn_127.0.0.1_3478_udp_resolve="), std::string::npos);
  EXPECT_NE(few.text.find("\n[OK] stun:127.0.0.1:3478?transport=udp: passed"), std::string::npos);
}

}  // namespace
}  // namespace checkreport
