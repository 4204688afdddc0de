#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/check/checkreport/checkreport.h"
#include "internal/check/checkreport/testfixtures.h"

namespace checkreport {
namespace {

using namespace testfixtures;

Range mustRange(std::string_view text) {
  auto r = ParseRange(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : Range{};
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(ParseRange, ReadsEveryFormAndWritesItBack) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    Range want;
    std::string wantText;
    std::vector<std::pair<double, bool>> alerts;  // value, whether it alerts
  };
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

TEST(ParseThresholdPair, ReadsEitherPart) {
  struct Case {
    std::string_view text;
    std::string wantRTT, wantTotal;  // the ranges written back; "" for none
    std::string wantError;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {",", "", "", ""},
      {"0.05", "0.05", "", ""},
      {",5", "", "5", ""},
      {"0.05,8", "0.05", "8", ""},
      {"@0.1:0.2,~:", "@0.1:0.2", "~:", ""},
      {"1,2,3", "", "", "invalid thresholds \"1,2,3\": more than two ranges"},
      {"x,5", "", "", "invalid range \"x\": not a number: \"x\""},
      {"1,5:1", "", "", "invalid range \"5:1\": the start is above the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseThresholdPair(c.text);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(got->first ? got->first->Text() : "", c.wantRTT);
    EXPECT_EQ(got->second ? got->second->Text() : "", c.wantTotal);
  }
}

TEST(Nagios, WritesStatusLongOutputAndPerfdata) {
  const Thresholds t{mustRange("0.01"), mustRange("0.05"), mustRange("1"), mustRange("5"), {}};
  const auto got = Nagios({PassingTURN(), FailingTURN()}, t);
  EXPECT_EQ(got.status, NagiosCritical);
  EXPECT_EQ(got.text,
            "TURN CRITICAL - 1 of 2 targets failed: turn:127.0.0.1:3478?transport=tcp: wrong password or realm; "
            "turn:127.0.0.1:3478?transport=udp: relay rtt 0.012 s above the warning range | "
            "'t1 resolve'=0.00005s;;;0 't1 connect'=0.0002s;;;0 't1 allocate'=0.00275s;;;0 "
            "'t1 relay_check'=0.102s;;;0 't1 release'=0.00025s;;;0 't1 rtt'=0.012s;0.01;0.05;0 "
            "'t1 loss'=20%;;;0;100 't1 total'=0.12s;1;5;0 "
            "'t2 resolve'=0.00005s;;;0 't2 connect'=0.0003s;;;0 't2 allocate'=0.001s;;;0 't2 total'=0.002s;1;5;0\n"
            "[WARNING] turn:127.0.0.1:3478?transport=udp: passed in 0.120 s, relay rtt 0.012 s, 20% loss; "
            "relay rtt 0.012 s above the warning range\n"
            "[CRITICAL] turn:127.0.0.1:3478?transport=tcp: failed in 0.002 s: wrong password or realm\n");
}

TEST(Nagios, NamesTheServiceSTUNWhenEveryTargetIsSTUN) {
  // Thresholds on the relay RTT have nothing to rate in a STUN check.
  const auto got = Nagios({PassingSTUN()}, Thresholds{mustRange("0.001"), std::nullopt, std::nullopt, std::nullopt, {}});
  EXPECT_EQ(got.status, NagiosOK);
  EXPECT_EQ(got.text,
            "STUN OK - 1 target passed | 't1 resolve'=0.00005s;;;0 't1 connect'=0.0001s;;;0 "
            "'t1 binding'=0.0005s;;;0 't1 total'=0.001s;;;0\n"
            "[OK] stun:127.0.0.1:3478?transport=udp: passed in 0.001 s\n");
}

TEST(Nagios, TakesTheWorstStateOfAnyTarget) {
  const std::string udp = "turn:127.0.0.1:3478?transport=udp";
  struct Case {
    std::string name;
    std::vector<targetcheck::Result> all;
    Thresholds t;
    int wantStatus;
    std::string wantStatusText;  // the first line up to the perfdata
  };
  const std::optional<Range> none;
  const Case cases[] = {
      {"no thresholds", {PassingTURN(), PassingSTUN()}, {}, NagiosOK, "TURN OK - 2 targets passed"},
      {"rtt within the warning range",
       {PassingTURN()},
       {mustRange("0.02"), none, none, none, {}},
       NagiosOK,
       "TURN OK - 1 target passed"},
      {"rtt above the warning range",
       {PassingSTUN(), PassingTURN()},
       {mustRange("0.01"), mustRange("0.05"), none, none, {}},
       NagiosWarning,
       "TURN WARNING - 2 targets passed; " + udp + ": relay rtt 0.012 s above the warning range"},
      {"rtt above both ranges",
       {PassingTURN()},
       {mustRange("0.005"), mustRange("0.01"), none, none, {}},
       NagiosCritical,
       "TURN CRITICAL - 1 target passed; " + udp + ": relay rtt 0.012 s above the critical range"},
      {"rtt inside an @ range",
       {PassingTURN()},
       {mustRange("@0.01:0.02"), none, none, none, {}},
       NagiosWarning,
       "TURN WARNING - 1 target passed; " + udp + ": relay rtt 0.012 s in the warning range"},
      {"total below a lower end",
       {PassingTURN()},
       {none, none, none, mustRange("0.2:"), {}},
       NagiosCritical,
       "TURN CRITICAL - 1 target passed; " + udp + ": total 0.120 s below the critical range"},
      {"rtt and total",
       {PassingTURN()},
       {mustRange("0.01"), none, none, mustRange("0.1"), {}},
       NagiosCritical,
       "TURN CRITICAL - 1 target passed; " + udp +
           ": relay rtt 0.012 s above the warning range, total 0.120 s above the critical range"},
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

TEST(Nagios, WarnsOfACertificateCloseToItsExpiry) {
  const auto got = Nagios({PassingTURNS()}, Thresholds{});
  EXPECT_EQ(got.status, NagiosWarning);
  const std::string uri = "turns:localhost:5349?transport=tcp";
  EXPECT_TRUE(got.text.starts_with("TURN WARNING - 1 target passed; " + uri + ": certificate expires in 10 days | "))
      << got.text;
  for (const char* want : {"'t1 handshake'=0.003s;;;0 ", "'t1 cert_days'=10;14:;3: ",
                           "\n[WARNING] turns:localhost:5349?transport=tcp: passed in 0.130 s, relay rtt 0.012 s, 20% "
                           "loss; certificate expires in 10 days\n"}) {
    EXPECT_NE(got.text.find(want), std::string::npos) << want << "\n" << got.text;
  }

  // A failed check keeps its cause first and the warning after it.
  auto failed = PassingTURNS();
  failed.ok = false;
  failed.cause = diagnosis::Cause{"auth_failed", "wrong password"};
  const auto critical = Nagios({failed}, Thresholds{});
  EXPECT_EQ(critical.status, NagiosCritical);
  EXPECT_NE(critical.text.find("\n[CRITICAL] " + uri + ": failed in 0.130 s, relay rtt 0.012 s, 20% loss: wrong password, "
                                 "certificate expires in 10 days\n"),
            std::string::npos)
      << critical.text;
}

TEST(Nagios, KeepsOutsideTextFromBreakingLinesOrPerfdata) {
  auto failing = FailingTURN();
  failing.cause->text = "reason | with a bar\nand a line";
  const auto got = Nagios({failing}, {});
  EXPECT_EQ(firstLine(got.text),
            "TURN CRITICAL - 1 of 1 target failed: turn:127.0.0.1:3478?transport=tcp: reason / with a bar\\nand a "
            "line | 't1 resolve'=0.00005s;;;0 't1 connect'=0.0003s;;;0 't1 allocate'=0.001s;;;0 "
            "'t1 total'=0.002s;;;0");
  EXPECT_EQ(NagiosUsageError("TURN", "invalid value \"x|y\" for -w"), "TURN UNKNOWN - invalid value \"x/y\" for -w\n");
}

}  // namespace
}  // namespace checkreport
