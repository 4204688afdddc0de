// The command line of the real binary: messages, precedence, screens and exit statuses.
// Nothing here sends to any address but loopback: every run that gets past validation binds
// to a local address the machine does not have, so the probes fail before sending.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using testing::MatchesRegex;
using testsupport::RunQuorvane;

// Prefix of every error line the binary writes to stderr; both the option errors and the
// report-write failure below start with it.
const std::string redCross = "\x1b[31m\u2717\x1b[0m ";

// A red-cross line of an option or validation error.
std::string usageError(const std::string& message) { return redCross + message + "\n\n"; }

// Concatenates n copies of s, giving an empty string for n of zero or less. The banner and rule
// characters are multi-byte UTF-8, so std::string(n, c) cannot build them.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// s followed by spaces up to column (1-based) of the next text; s is plain ASCII.
std::string padTo(const std::string& s, size_t column) { return s + std::string(column - 1 - s.size(), ' '); }

// A help-screen section title: the heading between a start escape and a reset escape, then a
// newline.
std::string bold(const std::string& heading) { return "\x1b[1m" + heading + "\x1b[0m\n"; }

// The boxed title that both the welcome and help screens start with, after a blank line. Each
// inner row must fill the 42 border characters: 11 + 15 + 16 = 42 for the name row and 5 + 24 + 13
// = 42 for the subtitle row. Changing either text means adjusting its padding.
std::string banner() {
  return "\n"
         "  \u2554" +
         repeat("\u2550", 42) + "\u2557\n" + "  \u2551" + std::string(11, ' ') + "Q U O R V A N E" +
         std::string(16, ' ') + "\u2551\n" + "  \u2551" + std::string(5, ' ') + "STUN / TURN server probe" +
         std::string(13, ' ') + "\u2551\n" + "  \u255a" + repeat("\u2550", 42) + "\u255d\n";
}

// Expected stdout when the binary gets no arguments at all. It is byte-exact, so the first usage
// line's description starts at column 43 while the second usage line and the default-port note
// start at column 44. For example, "  Usage:  quorvane -s <stun-server>" is 35 characters and gets
// 7 spaces.
std::string welcomeScreen() {
  return banner() + "\n" + padTo("  Usage:  quorvane -s <stun-server>", 43) + "test a STUN server\n" +
         padTo("          quorvane -t <turn-server> ...", 44) + "test a TURN server\n" + "\n" + "  Quick start " +
         repeat("\u2500", 45) + "\n" + "  quorvane -s stun.l.google.com:19302\n" +
         padTo("  quorvane -s stun.example.com", 44) + "(default port 3478)\n" +
         "  quorvane -s stun.example.com -o json\n" + "  quorvane -t turn.example.com -u user -p pass\n" + "\n" +
         "  Run  quorvane --help   for the full option reference.\n" + "\n";
}

// An option line of the help screen: the description starts at column 36.
std::string option(const std::string& left, const std::string& description) {
  // For "      --help" (12 characters) this adds 23 spaces, so every description lines up at
  // column 36.
  return padTo(left, 36) + description + "\n";
}

// The full option reference. The cases below expect it on stderr, not stdout, with status 0, even
// when a server or an invalid format is also given. Groups are separated by blank lines and each
// opens with a section title.
std::string helpScreen() {
  return banner() + "\n" + bold("USAGE") + "  quorvane [options]\n\n" + bold("STUN OPTIONS") +
         option("  -s, --stun-server <host[:port]>", "STUN server address (default port: 3478)") + "\n" +
         bold("TURN OPTIONS") +
         option("  -t, --turn-server <host[:port]>", "TURN server address (default port: 3478)") +
         option("  -u, --username   <string>", "TURN username (required)") +
         option("  -p, --password   <string>", "TURN password (required)") +
         option("  -P, --protocol   udp|tcp", "transport protocol (default: udp)") + "\n" + bold("OUTPUT") +
         option("  -o, --output  text|json|xml", "output format (default: text)") +
         option("  -b, --batch", "combined JSON/XML batch report") + "\n" + bold("GENERAL") +
         option("  -T, --timeout  <seconds>", "request timeout (default: 5)") +
         option("  -l, --local-ip <ip>", "bind to specific local IP") +
         option("  -v, --version", "print version and exit") + option("      --help", "show this help") + "\n" +
         bold("EXAMPLES") +
         "  quorvane -s stun.l.google.com:19302\n"
         "  quorvane -s stun.example.com -o json\n"
         "  quorvane -t turn.example.com -u alice -p secret123\n"
         "  quorvane -s stun.example.com -t turn.example.com -u alice -p secret123 -o xml -b\n";
}

// Expected stdout for -v and its other spellings. The commit and build fields read unknown in the
// binary these tests run.
const std::string versionLine = "quorvane v1.0.1  commit=unknown  built=unknown\n";

// One run of the binary: its arguments, plus the exact exit status, stdout and stderr it must
// produce.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

// Runs the binary once per case and compares all three results exactly. The trace prints the
// argument list, because one test holds many cases and a failure must say which one.
void expectRuns(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = RunQuorvane(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Parse errors name the flag with a single leading dash even when it was written with two, e.g.
// --foo=bar is reported as -foo, and combined short flags such as -bv are not split. Anything left
// after the flags is refused as unexpected, naming the first leftover, including everything after
// a bare -- and a lone -. Control bytes, invalid UTF-8 and quotes in the quoted value are shown
// escaped.
TEST(CommandLine, ReportsOptionErrors) {
  // In {-u, -p, word} the value of -u is the string -p, so word is the leftover. In {-b, false} a
  // boolean flag takes no separate value, so false is the leftover.
  expectRuns({
      {{"---s"}, 1, "", usageError("bad flag syntax: ---s")},
      {{"-=x"}, 1, "", usageError("bad flag syntax: -=x")},
      {{"--foo=bar"}, 1, "", usageError("flag provided but not defined: -foo")},
      {{"-bv"}, 1, "", usageError("flag provided but not defined: -bv")},
      {{"-b=yes"}, 1, "", usageError("invalid boolean value \"yes\" for -b: parse error")},
      {{"--help=\x01"}, 1, "", usageError("invalid boolean value \"\\x01\" for -help: parse error")},
      {{"-s"}, 1, "", usageError("flag needs an argument: -s")},
      {{"-b", "--local-ip"}, 1, "", usageError("flag needs an argument: -local-ip")},
      {{"-T", "5s"}, 1, "", usageError("invalid value \"5s\" for flag -T: parse error")},
      {{"--timeout", "1.5"}, 1, "", usageError("invalid value \"1.5\" for flag -timeout: parse error")},
      {{"-T", "99999999999999999999"},
       1,
       "",
       usageError("invalid value \"99999999999999999999\" for flag -T: value out of range")},
      {{"-b", "false"}, 1, "", usageError("unexpected argument: \"false\"")},
      {{"-u", "-p", "word"}, 1, "", usageError("unexpected argument: \"word\"")},
      {{"--", "-s", "x"}, 1, "", usageError("unexpected argument: \"-s\"")},
      {{"192.0.2.1", "-s", "x"}, 1, "", usageError("unexpected argument: \"192.0.2.1\"")},
      {{"-b", "-", "-v"}, 1, "", usageError("unexpected argument: \"-\"")},
      {{""}, 1, "", usageError("unexpected argument: \"\"")},
      {{"\tx"}, 1, "", usageError("unexpected argument: \"\\tx\"")},
      {{"caf\xc3\xa9\xff\u200b\"\\"}, 1, "", usageError("unexpected argument: \"caf\xc3\xa9\\xff\\u200b\\\"\\\\\"")},
  });
}

// The first run also carries an invalid protocol, yet only the credentials message appears,
// because credentials are checked before the protocol and the message names the options without
// quoting any value.
TEST(CommandLine, NeverShowsThePassword) {
  auto r = RunQuorvane({"-p", "hunter2", "-t", "127.0.0.1:1", "-P", "sctp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, usageError("-u/--username and -p/--password are required when testing a TURN server"));
  // Here the -P value happens to equal the password. The protocol error quotes it as a protocol
  // value, since the message is built from -P alone.
  r = RunQuorvane({"-u", "a", "-p", "hunter2", "-t", "127.0.0.1:1", "-P", "hunter2"});
  EXPECT_EQ(r.err, usageError("protocol must be 'udp' or 'tcp', got \"hunter2\""));
}

// Precedence: an option parse error first, then -v (even beside -h or invalid values), then help,
// then validation. Only an empty argument list gets the welcome screen. -version=True shows that
// the single-dash long form and an explicit boolean both parse. -v=false -h=0 turns both off, so
// that run falls through to validation.
TEST(CommandLine, AnswersVersionHelpAndWelcomeInOrder) {
  expectRuns({
      {{"-v"}, 0, versionLine, ""},
      {{"--version"}, 0, versionLine, ""},
      {{"-version=True"}, 0, versionLine, ""},
      // The version line needs no server and skips validation.
      {{"-v", "-o", "yaml", "-T", "0"}, 0, versionLine, ""},
      {{"-h", "-v"}, 0, versionLine, ""},
      {{"-v", "-h"}, 0, versionLine, ""},
      // An option error comes first of all.
      {{"-v", "-x"}, 1, "", usageError("flag provided but not defined: -x")},
      {{"-h", "-T", "x"}, 1, "", usageError("invalid value \"x\" for flag -T: parse error")},
      {{"-v", "extra"}, 1, "", usageError("unexpected argument: \"extra\"")},
      {{"-h"}, 0, "", helpScreen()},
      {{"--help"}, 0, "", helpScreen()},
      {{"-h", "-t", "127.0.0.1:1"}, 0, "", helpScreen()},
      {{"-s", "127.0.0.1:1", "-o", "yaml", "--h"}, 0, "", helpScreen()},
      {{"-v=false", "-h=0"}, 1, "", usageError("at least one of -s/--stun-server or -t/--turn-server is required")},
      {{}, 0, welcomeScreen(), ""},
  });
}

// Checks run in a fixed order and only the first failure is reported: a server, then TURN
// credentials, the protocol (only with a TURN server), the output format, the timeout, and last
// the local IP. An empty server value counts as none. Protocol and format accept any letter case
// ('TCP', 'JSON', 'Xml' pass) but not surrounding whitespace.
TEST(CommandLine, ValidatesInOrder) {
  const std::string noServer = "at least one of -s/--stun-server or -t/--turn-server is required";
  const std::string noCredentials = "-u/--username and -p/--password are required when testing a TURN server";
  const std::string s = "127.0.0.1:1";  // never reached: validation fails first
  // -T takes integer literals with a base prefix and underscores, so -0x_1 parses and then fails
  // the one-second minimum. The local IP must be a bare address, so a zone suffix, brackets, a
  // hostname or a zero-padded octet is refused.
  expectRuns({
      {{"--"}, 1, "", usageError(noServer)},
      {{"-b"}, 1, "", usageError(noServer)},
      {{"-s=", "--turn-server="}, 1, "", usageError(noServer)},
      {{"-s", s, "--stun-server", ""}, 1, "", usageError(noServer)},
      {{"-t", s}, 1, "", usageError(noCredentials)},
      {{"-t", s, "-u", "a"}, 1, "", usageError(noCredentials)},
      {{"-t", s, "-p", "b"}, 1, "", usageError(noCredentials)},
      // Only the first failing check is reported.
      {{"-t", s, "-u", "a", "-o", "yaml", "-T", "0"}, 1, "", usageError(noCredentials)},
      {{"-t", s, "-u", "a", "-p", "b", "-P", "sctp", "-o", "yaml"},
       1,
       "",
       usageError("protocol must be 'udp' or 'tcp', got \"sctp\"")},
      {{"-t", s, "-u", "a", "-p", "b", "-P", "Udp\n"},
       1,
       "",
       usageError("protocol must be 'udp' or 'tcp', got \"Udp\\n\"")},
      // Without a TURN server the protocol is not looked at.
      {{"-s", s, "-P", "sctp", "-o", "yaml"},
       1,
       "",
       usageError("output format must be 'text', 'json', or 'xml', got \"yaml\"")},
      {{"-t", s, "-u", "a", "-p", "b", "-P", "TCP", "-o", "\t"},
       1,
       "",
       usageError("output format must be 'text', 'json', or 'xml', got \"\\t\"")},
      {{"-s", s, "-o", "\xff"}, 1, "", usageError("output format must be 'text', 'json', or 'xml', got \"\\xff\"")},
      {{"-s", s, "-o", ""}, 1, "", usageError("output format must be 'text', 'json', or 'xml', got \"\"")},
      {{"-s", s, "-o", "JSON", "-T", "0"}, 1, "", usageError("timeout must be at least 1 second")},
      {{"-s", s, "-o", "Xml", "-T", "-3", "-l", "x"}, 1, "", usageError("timeout must be at least 1 second")},
      {{"-s", s, "-T", "-0x_1"}, 1, "", usageError("timeout must be at least 1 second")},
      {{"-s", s, "-l", "fe80::1%lo"}, 1, "", usageError("local IP must be a valid IP address, got \"fe80::1%lo\"")},
      {{"-s", s, "-l", "localhost"}, 1, "", usageError("local IP must be a valid IP address, got \"localhost\"")},
      {{"-s", s, "-l", "192.0.2.01"}, 1, "", usageError("local IP must be a valid IP address, got \"192.0.2.01\"")},
      {{"-s", s, "-l", "[::1]"}, 1, "", usageError("local IP must be a valid IP address, got \"[::1]\"")},
  });
}

// Escapes the characters that mean something in a regular expression.
std::string literal(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Matches the rest of one non-empty line, for values that change between runs such as timestamps,
// durations and system dial errors. MatchesRegex must match the whole output, so every line needs
// a pattern.
const std::string anyLine = "[^\n]+\n";

// A failed STUN report in text, for the given server.
std::string failedSTUNReport(const std::string& server) {
  // The whole text report of one failed probe: labels padded to a common width, the server given
  // literally, and only the fixed prefix of the dial error checked.
  return "=== STUN Test Result ===\n"
         "Timestamp:  " +
         anyLine + "Server:     " + literal(server) +
         "\n"
         "Duration:   " +
         anyLine +
         "Status:     FAILED\n"
         "Error:      failed to dial UDP: " +
         anyLine + "------------------------\n";
}

// The local address 2001:db8::1 is not on this machine, so nothing can be sent from it.
const std::string foreignLocalIP = "2001:db8::1";

// A port of 3478 is added only when none is given. A bare IPv6 address gains brackets, and an
// empty port after a colon is kept as written, e.g. localhost: stays localhost:. Every run binds
// to foreignLocalIP, so the dial fails locally; it exits 1 and still prints a full report naming
// the completed address.
TEST(RunDriver, CompletesServerAddressesWithTheDefaultPort) {
  struct PortCase {
    std::string server, probed;
  };
  const std::vector<PortCase> cases = {
      {"127.0.0.1", "127.0.0.1:3478"},
      {"::1", "[::1]:3478"},
      {"[::1]", "[::1]:3478"},
      {"[::1]:5349", "[::1]:5349"},
      {"127.0.0.1:5349", "127.0.0.1:5349"},
      {"localhost", "localhost:3478"},
      {"localhost:5349", "localhost:5349"},
      {"localhost:", "localhost:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto r = RunQuorvane({"-s", c.server, "-l", foreignLocalIP, "-T", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, MatchesRegex(failedSTUNReport(c.probed)));
    EXPECT_EQ(r.err, "");
  }
}

// The largest signed 64-bit value, in hex with underscores, passes both parsing and validation.
// The run still ends at the local dial failure, so this timeout is never waited out.
TEST(RunDriver, AcceptsTheLargestTimeout) {
  auto r = RunQuorvane({"-s", "127.0.0.1", "-l", foreignLocalIP, "-T", "0x7fff_ffff_ffff_ffff"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, MatchesRegex(failedSTUNReport("127.0.0.1:3478")));
  EXPECT_EQ(r.err, "");
}

// Both probes run and both failures are printed, one after the other, and the exit status is 1.
// The TURN probe refuses the IPv6 local address before connecting, so its whole error is
// predictable and is matched as fixed text.
TEST(RunDriver, WritesEveryReportAndFailsWhenATestFailed) {
  const std::vector<std::string> both = {"-s", "127.0.0.1", "-t",  "127.0.0.1", "-u",           "a",  "-p",
                                         "b",  "-P",        "TCP", "-l",        foreignLocalIP, "-T", "2"};
  // Passed through literal so the message is matched as fixed text inside the larger pattern.
  const std::string turnError =
      literal("failed to connect to TURN server: TURN requires a valid IPv4 local IP, got \"" + foreignLocalIP + "\"");

  auto r = RunQuorvane(both);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // -P TCP is reported in lower case. TURN labels are padded wider than STUN ones, and each report
  // ends with its own dashed rule.
  EXPECT_THAT(r.out, MatchesRegex(failedSTUNReport("127.0.0.1:3478") +
                                  "=== TURN Test Result ===\n"
                                  "Timestamp:    " +
                                  anyLine +
                                  "Server:       127\\.0\\.0\\.1:3478\n"
                                  "Protocol:     tcp\n"
                                  "Duration:     " +
                                  anyLine +
                                  "Status:       FAILED\n"
                                  "Error:        " +
                                  turnError +
                                  "\n"
                                  "--------------------------\n"));

  // The same arguments plus -b give a single combined text report. Its summary counts both
  // failures: 2 total, 0 successful, 2 failed.
  auto batch = both;
  batch.push_back("-b");
  r = RunQuorvane(batch);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, MatchesRegex("=== Quorvane Batch Report ===\n"
                                  "Generated: " +
                                  anyLine +
                                  "Total: 2 \\| Successful: 0 \\| Failed: 2\n"
                                  "\n"
                                  "--- STUN Results ---\n"
                                  "\\[1\\] Server: 127\\.0\\.0\\.1:3478 \\| Duration: " +
                                  anyLine + "    FAILED: failed to dial UDP: " + anyLine +
                                  "\n"
                                  "--- TURN Results ---\n"
                                  "\\[1\\] Server: 127\\.0\\.0\\.1:3478 \\| Protocol: tcp \\| Duration: " +
                                  anyLine + "    FAILED: " + turnError +
                                  "\n"
                                  "-----------------------------\n"));
}

// A UDP socket on loopback that stands in for a TURN server and only counts what arrives.
class SilentServer {
 public:
  // Binds a non-blocking socket to port 0 on loopback and reads back the port the system chose. If
  // any step fails, it records a test failure and leaves port_ at 0.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot open a loopback UDP socket";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    // Only a descriptor that was opened is closed.
    if (fd_ >= 0) ::close(fd_);
  }
  // The host:port form the binary takes after -t.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Peeks at one byte without removing it. The socket is non-blocking, so recv returns at once: -1
  // while nothing has arrived, and zero or more once a datagram is queued. The check can therefore
  // be repeated.
  bool Received() const {
    char b[1];
    return ::recv(fd_, b, sizeof b, MSG_PEEK) >= 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Stdout is /dev/full, so writing the STUN report fails. The binary must put the write error after
// the red cross on stderr, exit 1, and not start the TURN probe. Because TURN defaults to UDP, a
// started probe would leave a datagram at the silent server.
TEST(RunDriver, StopsWhenAReportCannotBeWritten) {
  SilentServer turnServer;
  testsupport::RunOptions options;
  options.stdoutPath = "/dev/full";
  // The STUN request goes to a closed loopback port and is refused at once.
  auto r =
      testsupport::RunWith(testsupport::QuorvaneBinary(),
                           {"-s", "127.0.0.1:1", "-t", turnServer.Address(), "-u", "a", "-p", "b", "-T", "1"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, redCross + "format error: write /dev/stdout: no space left on device\n");
  EXPECT_FALSE(turnServer.Received()) << "the TURN test ran after the STUN report failed";
}

// With only -t, the JSON batch report has no stun_results key at all, rather than an empty array,
// and the summary counts the one failed TURN test. JSON in capitals is accepted as the format.
TEST(RunDriver, BatchReportOfTURNAloneHasNoSTUNSection) {
  auto r = RunQuorvane({"-t", "127.0.0.1", "-u", "a", "-p", "b", "-l", foreignLocalIP, "-b", "-o", "JSON"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // The TURN entries are matched loosely as one or more lines indented by four spaces, since their
  // content varies. The rest is fixed, key order included.
  EXPECT_THAT(r.out, MatchesRegex("\\{\n"
                                  "  \"generated_at\": " +
                                  anyLine +
                                  "  \"turn_results\": \\[\n"
                                  "(    " +
                                  anyLine +
                                  ")+"
                                  "  \\],\n"
                                  "  \"summary\": \\{\n"
                                  "    \"total_tests\": 1,\n"
                                  "    \"successful\": 0,\n"
                                  "    \"failed\": 1\n"
                                  "  \\}\n"
                                  "\\}\n"));
}

}  // namespace
