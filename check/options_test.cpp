/*
 * Tests the command-line layer: Parse turns an argument list into a command line, ModeOf picks the
 * run mode from it, and MakePlan validates every option and builds a Plan whose targets each carry
 * shared settings and credentials. UsageFormOf and UsageError decide how a usage mistake is
 * printed, even when Parse itself fails. ExpandAddresses and ExpandSRV fan one planned target out
 * into several, and Summarize ends the report in the chosen format. The Files fixture gives each
 * test a private temporary folder and runs MakePlan against a fake environment, collecting its
 * warnings. Most tests are case tables, each case named by SCOPED_TRACE.
 */
#include "check/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace cli {
namespace {

using namespace std::chrono_literals;

// A folder of its own for the files a test writes, removed afterwards.
class Files : public ::testing::Test {
 protected:
  // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable array and
  // not a string literal. ASSERT_NE stops the test here if the folder cannot be made.
  void SetUp() override {
    char dir[] = "/tmp/quorvane-options-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // dir_ keeps the name mkdtemp filled in; Write, Path and TearDown all build on it.
    dir_ = dir;
  }
  // remove_all deletes the folder together with every file the test wrote into it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes content to the file name in the folder, readable by its owner alone unless mode says
  // otherwise, and returns its path.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    // The temporary ofstream is flushed and closed at the end of this statement, so chmod then
    // acts on the complete file. The default 0600 keeps MakePlan's readable-by-others warning
    // quiet unless a test asks for another mode.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Only builds the name and creates nothing, so the missing-file cases can point at a file that
  // does not exist.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // MakePlan of args with the environment env; the warnings go to warnings_.
  errors::Expected<Plan> PlanOf(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {}) {
    // env_ and warnings_ are fields because the lambdas below capture this, and they must outlive
    // the MakePlan call. Both are reset on each call so one case cannot leak into the next.
    env_ = env;
    warnings_.clear();
    // A Parse error returns before MakePlan runs, so a case's expected message may come from
    // either step.
    auto cl = Parse(args);
    if (!cl) return cl.Err();
    // The environment lookup returns nullptr for an unset name, in the manner of getenv. Warnings
    // go to warnings_, and the last member is the software string that MakePlanKeepsTheDefaults
    // finds in every target's settings.
    const Surroundings around{
        [this](const char* name) -> const char* {
          // The returned c_str points into env_, which stays unchanged for the whole MakePlan
          // call, so the pointer stays valid.
          auto it = env_.find(name);
          return it == env_.end() ? nullptr : it->second.c_str();
        },
        [this](const std::string& w) { warnings_.push_back(w); },
        "quorvane-check 9.8.7",
    };
    return MakePlan(*cl, around);
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> warnings_;
};

// Joins the arguments with spaces for SCOPED_TRACE. An empty list gives just "arguments:", and an
// empty argument shows up as a double space.
std::string shown(const std::vector<std::string>& args) {
  std::string out = "arguments:";
  for (const auto& a : args) out += " " + a;
  return out;
}

// Options may come before, between or after the URIs. "--" ends option parsing, so the words after
// it are URIs even when they look like flags. A value may follow as the next word or after "=".
// The timeout stays as text here, and MakePlan checks it later.
TEST(Parse, TakesOptionsAroundTheURIs) {
  auto cl = Parse({"stun:a", "-t", "3", "turn:b", "--format=json", "--no-relay-check", "--", "--count", "x"});
  ASSERT_TRUE(cl) << cl.Err().Message();
  EXPECT_EQ(cl->uris, (std::vector<std::string>{"stun:a", "turn:b", "--count", "x"}));
  EXPECT_EQ(cl->timeout, "3");
  EXPECT_EQ(cl->format, "json");
  EXPECT_TRUE(cl->noRelayCheck);
  // --count was not given, so it keeps its default of 5.
  EXPECT_EQ(cl->count, 5);
}

// Each message names the flag with a single dash, whatever form was typed. --count is parsed as a
// number here already, unlike --timeout.
TEST(Parse, RefusesWhatNoOptionTakes) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus", "stun:a"}, "flag provided but not defined: -bogus"},
      {{"stun:a", "--count", "many"}, "invalid value \"many\" for flag -count: parse error"},
      {{"stun:a", "--timeout"}, "flag needs an argument: -timeout"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(shown(args));
    auto cl = Parse(args);
    ASSERT_FALSE(cl);
    EXPECT_EQ(cl.Err().Message(), want);
  }
}

// UsageFormOf reads the raw arguments without Parse, so it still works when Parse fails (the
// --bogus case). Nagios form needs a format option of nagios before any "--", in any dash or "="
// form. A dangling --format with no value does not count. The service is STUN only when every
// target is stun or stuns, in any case. A mix of targets, or no target at all, gives TURN.
TEST(UsageFormOf, FollowsTheFormatAndTheTargetsAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool nagios;
    std::string service;
  };
  const Case cases[] = {
      {{"stun:h"}, false, "STUN"},
      {{"--bogus", "--format", "nagios", "stun:h"}, true, "STUN"},
      {{"-format=nagios", "STUNS:h"}, true, "STUN"},
      {{"turns:h", "--format=nagios", "--cert-warn", "x"}, true, "TURN"},
      {{"stun:h", "turn:h", "--format", "nagios"}, true, "TURN"},
      {{"--format", "nagios"}, true, "TURN"},
      {{"--format", "json", "stun:h"}, false, "STUN"},
      {{"--", "--format", "nagios", "stun:h"}, false, "STUN"},
      {{"--format"}, false, "TURN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    const auto form = UsageFormOf(c.args);
    EXPECT_EQ(form.nagios, c.nagios);
    EXPECT_EQ(form.service, c.service);
  }
}

// The plain form goes to fd 2 with status 2 and points at --help. The nagios form goes to fd 1
// with status 3, the plugin status for UNKNOWN, as "SERVICE UNKNOWN - message".
TEST(UsageError, WritesThePluginsFormOrAMessage) {
  const auto plain = UsageError(UsageForm{false, "STUN"}, "no target given");
  EXPECT_EQ(plain.fd, 2);
  EXPECT_EQ(plain.text, "quorvane-check: no target given (see --help)\n");
  EXPECT_EQ(plain.status, 2);
  const auto nagios = UsageError(UsageForm{true, "STUN"}, "no target given");
  EXPECT_EQ(nagios.fd, 1);
  EXPECT_EQ(nagios.text, "STUN UNKNOWN - no target given\n");
  EXPECT_EQ(nagios.status, 3);
  // Neither form lets a message add a line.
  EXPECT_EQ(UsageError(UsageForm{}, "unexpected argument: \"a\nb\"").text,
            "quorvane-check: unexpected argument: \"a\\nb\" (see --help)\n");
  EXPECT_EQ(UsageError(UsageForm{true, "TURN"}, "a\nb").text, "TURN UNKNOWN - a\\nb\n");
}

// -h and -V win over every other option and target. --config gives Exporter unless targets or
// per-check options come with it, and --listen, --max-connections and --config-check all need
// --config. --echo refuses targets, whether given as URIs or through --targets. No arguments at
// all still give Check; the missing-target error comes later from MakePlan.
TEST(ModeOf, TakesTheFirstModeAskedForWithItsOptions) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Mode> want;
    std::string wantError;
  };
  const Case cases[] = {
      {{"-h", "--config", "q.yml", "stun:h"}, Mode::Help, ""},
      {{"-V", "--echo", "x"}, Mode::Version, ""},
      {{"--config", "q.yml", "--listen", "127.0.0.1:1", "--parallel", "3", "--config-check"}, Mode::Exporter, ""},
      {{"--config", "q.yml", "stun:h"}, std::nullopt, "--config takes no targets: each /probe request names one"},
      {{"--config", "q.yml", "-t", "5"},
       std::nullopt,
       "--timeout does not go with --config: the config's modules say how to check"},
      {{"--config", "q.yml", "--format", "json", "--insecure"},
       std::nullopt,
       "--insecure does not go with --config: the config's modules say how to check"},
      {{"--config", "q.yml", "--no-software"},
       std::nullopt,
       "--no-software does not go with --config: the config's modules say how to check"},
      {{"--config", "q.yml", "--parallel", "0"}, std::nullopt, "invalid parallel 0: want 1 to 10000"},
      {{"--config", "q.yml", "--run-timeout", "5"},
       std::nullopt,
       "--run-timeout does not go with --config: the config's modules say how to check"},
      {{"--listen", "127.0.0.1:1"}, std::nullopt, "--listen goes with --config FILE"},
      {{"--max-connections", "10"}, std::nullopt, "--max-connections goes with --config FILE"},
      {{"--config", "q.yml", "--max-connections", "10000"}, Mode::Exporter, ""},
      {{"--config", "q.yml", "--max-connections", "0"}, std::nullopt, "invalid max-connections 0: want 1 to 1000000"},
      {{"--config-check", "stun:h"}, std::nullopt, "--config-check goes with --config FILE"},
      {{"--echo", "127.0.0.1:7"}, Mode::Echo, ""},
      {{"--echo", "127.0.0.1:7", "stun:h"}, std::nullopt, "--echo takes no targets"},
      {{"--echo", "127.0.0.1:7", "--targets", "t.txt"}, std::nullopt, "--echo takes no targets"},
      {{"stun:h"}, Mode::Check, ""},
      {{}, Mode::Check, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    auto cl = Parse(c.args);
    // Every case parses, so each expected error comes from ModeOf.
    ASSERT_TRUE(cl) << cl.Err().Message();
    auto got = ModeOf(*cl);
    // Success and failure are compared first, so a wrong outcome prints the error instead of
    // dereferencing it.
    ASSERT_EQ(static_cast<bool>(got), c.want.has_value()) << (got ? "" : got.Err().Message());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
}

// Only a numeric IP with a port from 1 to 65535 is accepted, and an IPv6 address goes in brackets.
// Host names, a missing port and a "+" sign before the port are all refused. An accepted address
// formats back to the same text.
TEST(EchoAddress, TakesAnIPAndAPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:7000", "127.0.0.1:7000"},
      {"[::1]:65535", "[::1]:65535"},
      {"localhost:7000", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:+7", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = EchoAddress(text);
    // An empty expected text marks a case that must be refused.
    if (want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), "invalid echo address \"" + text + "\": want IP:PORT, [IPv6]:PORT");
      continue;
    }
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(ipaddr::FormatEndpoint(*got), want);
  }
}

// Each mistake found before anything is sent, the first in the order checked.
TEST_F(Files, MakePlanRefusesWhatItCannotCheck) {
  // Both files are written with mode 0600, so no readable-by-others warning gets mixed into these
  // cases.
  const std::string password = Write("pw", "pw\n");
  const std::string secret = Write("secret", "s3cret\n");
  const std::string lineWithoutSecret = Write("line.txt", "stun:a\nturn:b user=x\n");
  // env replaces the process environment for the case, so the QUORVANE_PASSWORD and
  // QUORVANE_SECRET cases do not depend on the shell.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Some cases carry two mistakes to show the order of checks. Format is checked before the
  // timeout (-t 0), and the timeout before the count. Worked bounds: bursts of 3 every 10 ms give
  // 300 datagrams a second. 1400 bytes at 200 a second is 1400×200×8 = 2.24 Mbit/s. 61m is 3660 s.
  // The UDP size error names the target with its default port 3478.
  const Case cases[] = {
      {{"--format", "xml", "-t", "0", "stun:h"}, {}, "invalid format \"xml\": want text, json, nagios or openmetrics"},
      {{"-w", "1", "stun:h"}, {}, "--warning and --critical go with --format nagios"},
      {{"--format", "nagios", "-c", "20:10", "stun:h"}, {}, "invalid range \"20:10\": the start is above the end"},
      {{"-t", "x", "--count", "0", "stun:h"}, {}, "invalid timeout \"x\": want a number of seconds"},
      {{"-t", "86401", "stun:h"}, {}, "invalid timeout \"86401\": want more than 0 and at most 86400 seconds"},
      {{"--count", "0", "turn:h"}, {}, "invalid count 0: want 1 to 100000"},
      // The relay check's bounds: 200 datagrams/s and 2 Mbit/s each way a target, 1 h of sends,
      // 1400 bytes over UDP and 8192 over TCP and TLS.
      {{"--rate", "201", "turn:h"}, {}, "invalid relay check: rate 201.00 datagrams/s is over 200 a second"},
      {{"--interval", "10ms", "--burst", "3", "turn:h"}, {}, "invalid relay check: rate 300.00 datagrams/s is over 200 a second"},
      {{"--size", "1400", "--rate", "200", "turn:h"}, {}, "invalid relay check: rate 2.24 Mbit/s is over 2 Mbit/s each way"},
      {{"--duration", "61m", "turn:h"}, {}, "invalid relay check: sending for 3660 s is over 1 h"},
      {{"--size", "1401", "turn:h"}, {}, "invalid relay check of turn:h:3478?transport=udp: datagram size 1401 is over 1400 bytes, the most over UDP"},
      {{"--size", "8193", "turn:h?transport=tcp"}, {}, "invalid relay check: datagram size 8193 is over 8192 bytes, the most over TCP and TLS"},
      {{"--size", "15", "turn:h"}, {}, "invalid relay check: datagram size 15 is under 16 bytes"},
      {{"--burst", "0", "turn:h"}, {}, "invalid --burst 0: want 1 to 1000"},
      {{"--rate", "5", "--interval", "1s", "turn:h"}, {}, "--rate and --interval exclude each other"},
      {{"--count", "9", "--duration", "1s", "turn:h"}, {}, "--count and --duration exclude each other"},
      {{"--duration", "soon", "turn:h"}, {}, "invalid --duration \"soon\": want a time such as 90s, 5m or 1h"},
      {{"--rate", "x", "turn:h"}, {}, "invalid --rate \"x\": want datagrams a second"},
      {{"--parallel", "10001", "stun:h"}, {}, "invalid parallel 10001: want 1 to 10000"},
      {{"--per-server", "0", "turn:h"}, {}, "invalid per-server 0: want 1 to 64"},
      {{"--per-server", "65", "turn:h"}, {}, "invalid per-server 65: want 1 to 64"},
      {{"--run-timeout", "soon", "stun:h"}, {}, "invalid run timeout \"soon\": want a number of seconds"},
      {{"--run-timeout", "0", "stun:h"}, {}, "invalid run timeout \"0\": want more than 0 and at most 86400 seconds"},
      {{"-l", "fe80::1%lo", "stun:h"}, {}, "invalid local IP \"fe80::1%lo\""},
      {{"--peer", "h:7", "--no-relay-check", "turn:h"}, {}, "--peer and --no-relay-check exclude each other"},
      {{"--peer", "h", "turn:h"}, {}, "invalid peer \"h\": want HOST:PORT"},
      {{"--family", "ipv5", "turn:h"}, {}, "invalid family \"ipv5\": want ipv4 or ipv6"},
      {{"--connect-to", "127.0.0.1:0", "turn:h"},
       {},
       "invalid --connect-to \"127.0.0.1:0\": want a port from 1 to 65535"},
      {{"--connect-to", ":3478", "turn:h"}, {}, "invalid --connect-to \":3478\": want HOST[:PORT]"},
      {{"--connect-to", "10.0.0.1", "--each-address", "turn:h"}, {}, "--connect-to and --each-address exclude each other"},
      {{"--srv", "--connect-to", "10.0.0.1", "turn:h"}, {}, "--connect-to and --srv exclude each other"},
      {{"--connect-to", "no_such!host", "turn:h"},
       {},
       "invalid --connect-to \"no_such!host\": want a host name or an IP address"},
      {{"--cert-warn", "-1", "turns:h"}, {}, "invalid --cert-warn -1: want 0 to 36500 days"},
      {{"--cert-critical", "36501", "turns:h"}, {}, "invalid --cert-critical 36501: want 0 to 36500 days"},
      {{"--ca-file", Path("none.pem"), "turns:h"},
       {},
       "invalid --ca-file \"" + Path("none.pem") + "\": no such file or directory"},
      {{"--password-file", password, "--secret-file", secret, "turn:h"},
       {},
       "--password-file and --secret-file exclude each other"},
      {{"--user", "demo", "--password-file", Path("none"), "turn:h"},
       {},
       "read password file " + Path("none") + ": no such file or directory"},
      {{"--user", "demo", "turn:h"},
       {{"QUORVANE_PASSWORD", "a"}, {"QUORVANE_SECRET", "b"}},
       "QUORVANE_PASSWORD and QUORVANE_SECRET are both set: keep one"},
      {{"--password-file", password, "turn:h"}, {}, "a password needs --user"},
      {{"--user", "demo", "--password-file", password, "--ice-servers", Path("none.json")},
       {},
       "--user does not go with --ice-servers: the list carries its credentials"},
      {{"--ice-servers", Path("none.json")},
       {},
       "read ICE servers list " + Path("none.json") + ": no such file or directory"},
      {{"--user", "demo", "turn:h"},
       {},
       "--user needs --password-file, --secret-file, QUORVANE_PASSWORD or QUORVANE_SECRET"},
      {{"--secret-file", secret, "--rest-separator", "", "turn:h"}, {}, "separator is empty"},
      {{"--secret-file", secret, "--ttl", "9223372036854775807", "turn:h"}, {}, "expiry out of range"},
      {{"--targets", Path("none.txt")}, {}, "read targets file " + Path("none.txt") + ": no such file or directory"},
      {{"--targets", lineWithoutSecret},
       {},
       "targets file " + lineWithoutSecret +
           ":2: --user needs --password-file, --secret-file, QUORVANE_PASSWORD or QUORVANE_SECRET"},
      {{"stun:h", "turn:user@h"},
       {},
       "invalid target \"turn:***@h\": user part is not allowed: give credentials with --user, --password-file or "
       "--secret-file"},
      {{}, {}, "no target given"},
      {{"--sni", "x", "--insecure", "stun:h", "turn:h"}, {}, "--sni goes with stuns: and turns: targets"},
      {{"--cert-critical", "5", "turn:h"}, {}, "--cert-critical goes with stuns: and turns: targets"},
  };
  // Messages are compared whole. A user part inside a target URI is masked as *** in the message,
  // and an error from a targets file is prefixed with the file's name and line number.
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    auto got = PlanOf(c.args, c.env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.want);
  }
}

// A target's credentials, written out: "none", "user demo, password pw", "user demo, shared
// secret s, ttl 60 s, separator /".
std::string describe(const std::shared_ptr<const targetcheck::Credentials>& c) {
  if (!c) return "none";
  std::string out = "user " + c->user;
  if (c->password) out += ", password " + std::string(c->password->View());
  if (c->sharedSecret) {
    out += ", shared secret " + std::string(c->sharedSecret->View()) + ", ttl " + std::to_string(c->ttl.count()) +
           " s, separator " + c->separator;
  }
  return out;
}

TEST_F(Files, MakePlanChoosesEachTargetsCredentials) {
  const std::string password = Write("pw", "pw\n");
  // The secret ends in CR LF but is described as "s3cret", so the line ending is stripped.
  // linePassword has no newline at all and is read as it stands.
  const std::string secret = Write("secret", "s3cret\r\n");
  const std::string linePassword = Write("line.pw", "line-pw");
  const std::string lineSecret = Write("line.secret", "line-secret\n");
  // Line a brings its own user and password file. Line b takes both from the command line, and
  // line c takes only the command line's password. Line d has a secret file and no user.
  const std::string targets = Write("targets.txt",
                                    "turn:a user=line password-file=line.pw\n"
                                    "turn:b\n"
                                    "turn:c user=other\n"
                                    "turn:d secret-file=line.secret\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;  // each target's credentials
  };
  // A password variable without --user gives no credentials, while a password file without --user
  // is an error in the previous test. A secret with no user gets an empty user, a ttl of 86400 s
  // and separator ":". A password file wins over the secret variable. Targets-file lines come
  // before the command line's turn:e.
  const Case cases[] = {
      {"none", {"turn:h"}, {}, {"none"}},
      {"a password file", {"--user", "demo", "--password-file", password, "turn:h"}, {}, {"user demo, password pw"}},
      {"the password's variable",
       {"--user", "demo", "turn:h"},
       {{"QUORVANE_PASSWORD", "env-pw"}},
       {"user demo, password env-pw"}},
      {"the password's variable without a user", {"turn:h"}, {{"QUORVANE_PASSWORD", "env-pw"}}, {"none"}},
      {"a password file before the secret's variable",
       {"--user", "demo", "--password-file", password, "turn:h"},
       {{"QUORVANE_SECRET", "env-secret"}},
       {"user demo, password pw"}},
      {"a secret file",
       {"--user", "demo", "--secret-file", secret, "--ttl", "60", "--rest-separator", "/", "turn:h"},
       {},
       {"user demo, shared secret s3cret, ttl 60 s, separator /"}},
      {"the secret's variable without a user",
       {"turn:h"},
       {{"QUORVANE_SECRET", "env-secret"}},
       {"user , shared secret env-secret, ttl 86400 s, separator :"}},
      {"the lines of a targets file, then the command line's targets",
       {"--targets", targets, "--user", "demo", "--password-file", password, "turn:e"},
       {},
       {"user line, password line-pw", "user demo, password pw", "user other, password pw",
        "user , shared secret line-secret, ttl 86400 s, separator :", "user demo, password pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanOf(c.args, c.env);
    ASSERT_TRUE(plan) << plan.Err().Message();
    std::vector<std::string> got;
    // Targets are read in plan order, so each one lines up with its entry in want.
    for (const auto& t : plan->targets) got.push_back(describe(t.settings->credentials));
    EXPECT_EQ(got, c.want);
  }
}

// Only the bit that lets others read the file triggers the warning: 0644 warns, while 0600 and the
// group-readable 0640 stay quiet.
TEST_F(Files, MakePlanWarnsOfSecretFilesOthersMayRead) {
  const std::string open = Write("open.pw", "pw\n", 0644);
  const std::string closed = Write("closed.pw", "pw\n", 0600);
  const std::string group = Write("group.pw", "pw\n", 0640);
  auto plan = PlanOf({"--user", "demo", "--password-file", open, "turn:h"});
  ASSERT_TRUE(plan) << plan.Err().Message();
  EXPECT_EQ(warnings_, std::vector<std::string>{"password file " + open + " is readable by others"});
  // PlanOf clears warnings_ on each call, so the empty check covers only this call.
  for (const auto& quiet : {closed, group}) {
    plan = PlanOf({"--user", "demo", "--password-file", quiet, "turn:h"});
    ASSERT_TRUE(plan) << plan.Err().Message();
    EXPECT_TRUE(warnings_.empty()) << quiet;
  }
  // A file named by every line of a targets file warns once.
  const std::string targets =
      Write("targets", "turn:a user=demo password-file=" + open + "\nturn:b user=demo password-file=" + open +
                           "\nturn:c user=demo password-file=" + open + "\n", 0600);
  // The open file is named on the command line and on all three lines, yet the warning appears
  // only once.
  plan = PlanOf({"--user", "demo", "--password-file", open, "--targets", targets});
  ASSERT_TRUE(plan) << plan.Err().Message();
  EXPECT_EQ(warnings_, std::vector<std::string>{"password file " + open + " is readable by others"});
}

TEST_F(Files, MakePlanGivesEveryTargetTheCommandLinesSettings) {
  auto plan = PlanOf({"--format",
                      "nagios",
                      "-w",
                      "0.05,5",
                      "-c",
                      ",8",
                      "-t",
                      "2.5",
                      "-l",
                      "127.0.0.1",
                      "--connect-to",
                      "[::1]:3479",
                      "--sni",
                      "turn.example.org",
                      "--alpn",
                      "--insecure",
                      "--cert-warn",
                      "20",
                      "--cert-critical",
                      "4",
                      "--count",
                      "9",
                      "--peer",
                      "127.0.0.1:7000",
                      "--family",
                      "ipv6",
                      "--parallel",
                      "3",
                      "--per-server",
                      "64",
                      "--run-timeout",
                      "1.5",
                      "turns:turn.example.org",
                      "stun:stun.example.org?transport=tcp"});
  ASSERT_TRUE(plan) << plan.Err().Message();
  EXPECT_EQ(plan->format, Format::Nagios);
  EXPECT_EQ(plan->parallel, 3u);
  EXPECT_EQ(plan->perServer, 64u);
  EXPECT_EQ(plan->runTimeout, 1500ms);
  const auto& th = plan->thresholds;
  // Text gives the threshold as written, and "-" stands for an unset one, so a missing threshold
  // fails visibly.
  EXPECT_EQ(th.warnRTT ? th.warnRTT->Text() : "-", "0.05");
  EXPECT_EQ(th.warnTotal ? th.warnTotal->Text() : "-", "5");
  EXPECT_FALSE(th.critRTT);
  EXPECT_EQ(th.critTotal ? th.critTotal->Text() : "-", "8");
  EXPECT_EQ(th.certificate.warnDays, 20);
  EXPECT_EQ(th.certificate.criticalDays, 4);
  ASSERT_EQ(plan->targets.size(), 2u);
  // Canonical adds the default ports, 5349 for turns and 3478 for stun, and the transport. turns
  // defaults to tcp.
  EXPECT_EQ(plan->targets[0].target.Canonical(), "turns:turn.example.org:5349?transport=tcp");
  EXPECT_EQ(plan->targets[1].target.Canonical(), "stun:stun.example.org:3478?transport=tcp");
  for (const auto& t : plan->targets) {
    SCOPED_TRACE(t.target.Canonical());
    const auto& s = *t.settings;
    EXPECT_EQ(s.timeout, 2500ms);
    EXPECT_EQ(s.localIP, ipaddr::Parse("127.0.0.1"));
    EXPECT_EQ(s.connectTo, "[::1]:3479");
    // --sni is copied into the stun target's settings as well, since another target here is a
    // turns: one.
    EXPECT_EQ(s.tls.serverName, "turn.example.org");
    EXPECT_EQ(s.tls.caFile, "");
    EXPECT_TRUE(s.tls.alpn);
    EXPECT_TRUE(s.tls.insecure);
    EXPECT_EQ(s.windows.warnDays, 20);
    EXPECT_EQ(s.windows.criticalDays, 4);
    EXPECT_EQ(s.count, 9);
    EXPECT_TRUE(s.relayCheck);
    EXPECT_EQ(s.peer, "127.0.0.1:7000");
    EXPECT_EQ(s.relayFamily, ipaddr::Family::V6);
    EXPECT_FALSE(s.credentials);
    EXPECT_FALSE(s.log);
  }
}

// The relay check's shape as its options give it: a rate counts datagrams, a burst of n going
// every n datagrams' time, and a duration becomes the count of datagrams sent in it; the run's
// default limit grows with the sends.
TEST_F(Files, MakePlanShapesTheRelayCheck) {
  struct Case {
    std::vector<std::string> args;
    int count;
    size_t size;
    int burst;
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds runTimeout;
  };
  const Case cases[] = {
      {{}, 5, 16, 1, 20ms, 60s},
      {{"--rate", "50", "--burst", "5", "--duration", "2s"}, 100, 16, 5, 100ms, 61900ms},
      {{"--interval", "40ms", "--duration", "1s", "--size", "1200"}, 25, 1200, 1, 40ms, 60900ms},
      {{"--count", "30", "--burst", "3", "--size", "1400"}, 30, 1400, 3, 20ms, 60100ms},
      {{"--duration", "90s", "--run-timeout", "5"}, 4500, 16, 1, 20ms, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto args = c.args;
    args.push_back("turn:h");
    auto plan = PlanOf(args);
    ASSERT_TRUE(plan) << plan.Err().Message();
    // Only one URI is appended to each case, so targets[0] is the only target.
    const auto& s = *plan->targets[0].settings;
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(s.burst, c.burst);
    EXPECT_EQ(s.interval, c.interval);
    EXPECT_EQ(plan->runTimeout, c.runTimeout);
  }
}

// --no-relay-check turns the relay check off. Everything else keeps its default, and software
// comes from the Surroundings string that PlanOf passes.
TEST_F(Files, MakePlanKeepsTheDefaults) {
  auto plan = PlanOf({"turn:h", "--no-relay-check"});
  ASSERT_TRUE(plan) << plan.Err().Message();
  EXPECT_EQ(plan->format, Format::Text);
  EXPECT_EQ(plan->parallel, 50u);
  EXPECT_EQ(plan->perServer, 4u);
  EXPECT_EQ(plan->runTimeout, 60s);
  ASSERT_EQ(plan->targets.size(), 1u);
  const auto& s = *plan->targets[0].settings;
  EXPECT_EQ(s.timeout, 10s);
  EXPECT_FALSE(s.localIP);
  EXPECT_EQ(s.connectTo, "");
  EXPECT_EQ(s.windows.warnDays, 14);
  EXPECT_EQ(s.windows.criticalDays, 3);
  EXPECT_EQ(s.count, 5);
  EXPECT_FALSE(s.relayCheck);
  EXPECT_FALSE(s.relayFamily);
  EXPECT_EQ(s.software, "quorvane-check 9.8.7");
}

// --no-software leaves SOFTWARE out of every target's requests.
TEST_F(Files, MakePlanLeavesSoftwareOutWhenAsked) {
  // Two targets show that the empty software string reaches each of them.
  auto plan = PlanOf({"--no-software", "turn:h", "stun:h"});
  ASSERT_TRUE(plan) << plan.Err().Message();
  ASSERT_EQ(plan->targets.size(), 2u);
  for (const auto& t : plan->targets) EXPECT_EQ(t.settings->software, "") << t.target.Canonical();
}

// One target for each distinct address, dialled there and named by it, with the host's name
// kept for TLS; the missing AAAA is a note, or a warning when IPv6 is wanted.
TEST(ExpandAddresses, MakesOneTargetForEachAddress) {
  auto settings = std::make_shared<targetcheck::Settings>();
  // connectTo starts empty, so the connectTo == node check below shows that ExpandAddresses fills
  // it in for each new target.
  settings->connectTo = "";
  const PlannedTarget planned{*targeturi::Parse("turns:turn.example.test"), settings};
  // Parse's result is dereferenced unchecked, which is fine only for the valid documentation
  // addresses used here.
  const auto addr = [](const char* text) { return *ipaddr::Parse(text); };
  struct Case {
    std::string name;
    std::vector<ipaddr::Addr> found;
    bool wantIPv6;
    std::vector<std::string> nodes, notes, warnings;
  };
  const std::string noAAAA =
      "turns:turn.example.test:5349?transport=tcp: turn.example.test has no AAAA record: no node checked over IPv6";
  const Case cases[] = {
      {"both families, a duplicate",
       {addr("192.0.2.1"), addr("2001:db8::1"), addr("192.0.2.1"), addr("192.0.2.2")},
       false,
       {"192.0.2.1", "2001:db8::1", "192.0.2.2"},
       {},
       {}},
      {"no AAAA", {addr("192.0.2.1")}, false, {"192.0.2.1"}, {noAAAA}, {}},
      {"no AAAA, IPv6 wanted", {addr("192.0.2.1")}, true, {"192.0.2.1"}, {}, {noAAAA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes, warnings, nodes;
    // notes and warnings are passed in as output vectors that ExpandAddresses appends to.
    for (const auto& t : ExpandAddresses(planned, c.found, c.wantIPv6, notes, warnings)) {
      EXPECT_EQ(t.target, planned.target);
      EXPECT_EQ(t.settings->connectTo, t.settings->node);
      // TLS still verifies the host's name, not the IP address the target now dials.
      EXPECT_EQ(targetcheck::TLSFor(t.target, t.settings->tls)->verifyName, "turn.example.test");
      nodes.push_back(t.settings->node);
    }
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// One target for each record in the answer's order; a secured one names the certificate name
// it verifies: the record's target, unless --sni gave one.
TEST(ExpandSRV, MakesOneTargetForEachRecord) {
  const auto settings = std::make_shared<targetcheck::Settings>();
  auto withSNI = std::make_shared<targetcheck::Settings>();
  withSNI->tls.serverName = "turn.example.test";
  // Each record gives priority, weight, port and target host, and the expanded targets follow the
  // answer's order.
  const srvlookup::Answer answer{{{10, 0, 5349, "a.example.test"}, {20, 0, 443, "b.example.test"}}, false};
  struct Case {
    std::string uri;
    std::shared_ptr<targetcheck::Settings> settings;
    std::string srvName;
    std::vector<std::string> nodes;
  };
  // A turn URI with no transport builds a _udp SRV name. The stuns-over-udp case checks only the
  // name, since its empty node list skips expansion.
  const Case cases[] = {
      {"turn:example.test", settings, "_turn._udp.example.test", {"a.example.test:5349", "b.example.test:443"}},
      {"turns:example.test?transport=tcp",
       settings,
       "_turns._tcp.example.test",
       {"a.example.test:5349, certificate name a.example.test", "b.example.test:443, certificate name b.example.test"}},
      {"turns:example.test?transport=tcp",
       withSNI,
       "_turns._tcp.example.test",
       {"a.example.test:5349, certificate name turn.example.test",
        "b.example.test:443, certificate name turn.example.test"}},
      {"stuns:example.test?transport=udp", settings, "_stuns._udp.example.test", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const PlannedTarget planned{*targeturi::Parse(c.uri), c.settings};
    EXPECT_EQ(SRVName(planned), c.srvName);
    if (c.nodes.empty()) continue;
    std::vector<std::string> notes, warnings, nodes;
    // Each node reads "host:port", and a secured target adds its certificate name.
    for (const auto& t : ExpandSRV(planned, answer, notes, warnings)) nodes.push_back(t.settings->node);
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(warnings.empty());
  }
}

// Text format counts passed and failed targets, with status 0 only when all pass and 1 otherwise.
// JSON and OpenMetrics are checked only by how they start. Nagios gives STUN OK with 0, or
// CRITICAL with the failed count and status 2.
TEST(Summarize, EndsTheReportInItsFormat) {
  targetcheck::Result passed;
  passed.target = *targeturi::Parse("stun:127.0.0.1");
  // A passing result sets both its STUN part's ok and the overall ok. The failing one is built by
  // NotRun.
  passed.stun = stuncheck::Result{};
  passed.stun->ok = true;
  passed.ok = true;
  const auto failed = targetcheck::NotRun(*targeturi::Parse("stun:127.0.0.2"));
  struct Case {
    Format format;
    std::vector<targetcheck::Result> results;
    std::string wantStart;
    int wantStatus;
  };
  const Case cases[] = {
      {Format::Text, {passed, passed}, "2 targets: 2 passed, 0 failed\n", 0},
      {Format::Text, {passed, failed}, "2 targets: 1 passed, 1 failed\n", 1},
      {Format::JSON, {failed}, "{", 1},
      {Format::OpenMetrics, {passed}, "# HELP", 0},
      {Format::Nagios, {passed}, "STUN OK - ", 0},
      {Format::Nagios, {passed, failed}, "STUN CRITICAL - 1 of 2 targets failed: ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantStart);
    // Only format is set on the Plan; every other field keeps its default.
    Plan plan;
    plan.format = c.format;
    const auto got = Summarize(plan, c.results);
    // Only the start of the report is compared, and the full text is printed on a mismatch.
    EXPECT_EQ(got.text.substr(0, c.wantStart.size()), c.wantStart) << got.text;
    EXPECT_EQ(got.status, c.wantStatus);
  }
}

}  // namespace
}  // namespace cli
