// quorvane: probes a STUN server, a TURN server or both, and reports what it found.
//
// The command line, its checks, the version line and the two screens live here, and so does
// the run driver that calls the probes one after the other and hands their results to the
// report writers.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/deadline/deadline.h"
#include "internal/base/errors/errors.h"
#include "internal/base/flags/flags.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/sockets/sockets.h"
#include "internal/output/formatter.h"
#include "internal/base/startup/startup.h"
#include "internal/stun/client.h"
#include "internal/base/text/text.h"
#include "internal/turn/client.h"

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "1.0.1"
#endif
#ifndef QUORVANE_COMMIT
#define QUORVANE_COMMIT "unknown"
#endif
#ifndef QUORVANE_BUILD_DATE
#define QUORVANE_BUILD_DATE "unknown"
#endif

namespace {

using errors::Error;
using errors::Expected;
using errors::NewError;

constexpr std::string_view version = QUORVANE_VERSION;
constexpr std::string_view commit = QUORVANE_COMMIT;
constexpr std::string_view buildDate = QUORVANE_BUILD_DATE;

constexpr std::string_view defaultPort = "3478";

#ifdef QUORVANE_LOOKUP_FROM_BINDIR
// Linked statically, quorvane cannot load the resolver's modules: where nsswitch.conf names
// one, a name is looked up by the lookup program, beside it in a build tree, where the package
// installs it otherwise.
constexpr std::string_view lookupPrograms[] = {"quorvane-lookup", QUORVANE_LOOKUP_FROM_BINDIR};
#endif

// Writes all of s to fd. Nothing useful can be done when the terminal or pipe refuses the
// bytes, so a failure is dropped.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr std::string_view redCross = "\x1b[31m\u2717\x1b[0m ";

// Some messages carry an argument as it was typed (an unknown flag's name): its control
// characters are escaped, so that none reaches the terminal as a control sequence.

// An option or validation error: a blank line follows it.
void writeUsageError(const Error& err) {
  writeAll(2, std::string(redCross) + text::EscapeControls(err.Message()) + "\n\n");
}

// A failure of the run itself.
void writeRunError(const Error& err) {
  writeAll(2, std::string(redCross) + text::EscapeControls(err.Message()) + "\n");
}

constexpr std::string_view outOfMemoryText = "out of memory";

// The line for memory that ran out, composed on the stack: allocating it could fail again.
void writeOutOfMemory() {
  char line[redCross.size() + outOfMemoryText.size() + 1];
  std::memcpy(line, redCross.data(), redCross.size());
  std::memcpy(line + redCross.size(), outOfMemoryText.data(), outOfMemoryText.size());
  line[sizeof line - 1] = '\n';
  writeAll(2, std::string_view(line, sizeof line));
}

// The text of an exception that ended the run, lower case at the start like our other texts.
Error exceptionError(const std::exception& e) {
  std::string what = e.what();
  if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z') what[0] = static_cast<char>(what[0] - 'A' + 'a');
  return NewError(what);
}

void writeVersion() {
  writeAll(1, "quorvane v" + std::string(version) + "  commit=" + std::string(commit) +
                  "  built=" + std::string(buildDate) + "\n");
}

// The screens. Every frame line is 46 columns wide: two spaces, the frame and 42 columns inside.
constexpr std::string_view banner =
    "\n"
    "  \u2554\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2557\n"
    "  \u2551           Q U O R V A N E                \u2551\n"
    "  \u2551     STUN / TURN server probe             \u2551\n"
    "  \u255a\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u255d\n";

constexpr std::string_view welcomeBody =
    "\n"
    "  Usage:  quorvane -s <stun-server>       test a STUN server\n"
    "          quorvane -t <turn-server> ...    test a TURN server\n"
    "\n"
    "  Quick start "
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n"
    "  quorvane -s stun.l.google.com:19302\n"
    "  quorvane -s stun.example.com             (default port 3478)\n"
    "  quorvane -s stun.example.com -o json\n"
    "  quorvane -t turn.example.com -u user -p pass\n"
    "\n"
    "  Run  quorvane --help   for the full option reference.\n"
    "\n";

constexpr std::string_view helpBody =
    "\n"
    "\x1b[1mUSAGE\x1b[0m\n"
    "  quorvane [options]\n"
    "\n"
    "\x1b[1mSTUN OPTIONS\x1b[0m\n"
    "  -s, --stun-server <host[:port]>  STUN server address (default port: 3478)\n"
    "\n"
    "\x1b[1mTURN OPTIONS\x1b[0m\n"
    "  -t, --turn-server <host[:port]>  TURN server address (default port: 3478)\n"
    "  -u, --username   <string>        TURN username (required)\n"
    "  -p, --password   <string>        TURN password (required)\n"
    "  -P, --protocol   udp|tcp         transport protocol (default: udp)\n"
    "\n"
    "\x1b[1mOUTPUT\x1b[0m\n"
    "  -o, --output  text|json|xml      output format (default: text)\n"
    "  -b, --batch                      combined JSON/XML batch report\n"
    "\n"
    "\x1b[1mGENERAL\x1b[0m\n"
    "  -T, --timeout  <seconds>         request timeout (default: 5)\n"
    "  -l, --local-ip <ip>              bind to specific local IP\n"
    "  -v, --version                    print version and exit\n"
    "      --help                       show this help\n"
    "\n"
    "\x1b[1mEXAMPLES\x1b[0m\n"
    "  quorvane -s stun.l.google.com:19302\n"
    "  quorvane -s stun.example.com -o json\n"
    "  quorvane -t turn.example.com -u alice -p secret123\n"
    "  quorvane -s stun.example.com -t turn.example.com -u alice -p secret123 -o xml -b\n";

// The welcome screen, on standard output, for a start without arguments.
void showWelcome() { writeAll(1, std::string(banner) + std::string(welcomeBody)); }

// The full option reference, on standard error.
void usage() { writeAll(2, std::string(banner) + std::string(helpBody)); }

// The run configuration. An empty text means the option was not given.
struct config {
  std::string stunServer;
  std::string turnServer;
  std::string username;
  std::string password;
  std::string protocol = "udp";
  std::string outputFormat = "text";
  int64_t timeout = 5;
  std::string localIP;
  bool showVersion = false;
  bool showHelp = false;
  bool batch = false;

  Expected<void> validate();
};

bool isIP(std::string_view s) { return ipaddr::Parse(s).has_value(); }

// addr with port appended when it carries none. A bare IPv6 address gains brackets.
std::string ensurePort(const std::string& addr, std::string_view port) {
  if (addr.empty()) return addr;
  if (isIP(addr)) {
    if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + std::string(port);
    return addr + ":" + std::string(port);
  }
  if (addr.find('[') != std::string::npos) {
    if (addr.find("]:") != std::string::npos) return addr;
    return addr + ":" + std::string(port);
  }
  if (addr.find(':') != std::string::npos) return addr;
  return addr + ":" + std::string(port);
}

Expected<config> parseFlags(std::span<const std::string> args) {
  config cfg;
  flags::Set set;
  set.Text(&cfg.stunServer, {"stun-server", "s"});
  set.Text(&cfg.turnServer, {"turn-server", "t"});
  set.Text(&cfg.username, {"username", "u"});
  set.Text(&cfg.password, {"password", "p"});
  set.Text(&cfg.protocol, {"protocol", "P"});
  set.Text(&cfg.outputFormat, {"output", "o"});
  set.Int(&cfg.timeout, {"timeout", "T"});
  set.Text(&cfg.localIP, {"local-ip", "l"});
  set.Bool(&cfg.showVersion, {"version", "v"});
  set.Bool(&cfg.showHelp, {"help", "h"});
  set.Bool(&cfg.batch, {"batch", "b"});

  auto rest = set.Parse(args);
  if (!rest) return rest.Err();
  if (!rest->empty()) return NewError("unexpected argument: " + text::Quote(rest->front()));

  cfg.stunServer = ensurePort(cfg.stunServer, defaultPort);
  cfg.turnServer = ensurePort(cfg.turnServer, defaultPort);
  return cfg;
}

// Checks the configuration before anything is sent, and puts the protocol and the output
// format in lower case. The password is never part of a message.
Expected<void> config::validate() {
  if (stunServer.empty() && turnServer.empty()) {
    return NewError("at least one of -s/--stun-server or -t/--turn-server is required");
  }
  if (!turnServer.empty()) {
    if (username.empty() || password.empty()) {
      return NewError("-u/--username and -p/--password are required when testing a TURN server");
    }
    std::string p = text::ToLower(protocol);
    if (p != "udp" && p != "tcp") {
      return NewError("protocol must be 'udp' or 'tcp', got " + text::Quote(protocol));
    }
    protocol = p;
  }
  std::string f = text::ToLower(outputFormat);
  if (f != "text" && f != "json" && f != "xml") {
    return NewError("output format must be 'text', 'json', or 'xml', got " + text::Quote(outputFormat));
  }
  outputFormat = f;
  if (timeout <= 0) return NewError("timeout must be at least 1 second");
  if (!localIP.empty() && !isIP(localIP)) {
    return NewError("local IP must be a valid IP address, got " + text::Quote(localIP));
  }
  return {};
}

// The time limit of one test. Limits beyond what a count of nanoseconds can hold become
// the longest such count.
std::chrono::nanoseconds testSpan(int64_t seconds) {
  constexpr int64_t perSecond = 1'000'000'000;
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  if (seconds > most / perSecond) return std::chrono::nanoseconds(most);
  return std::chrono::nanoseconds(seconds * perSecond);
}

Error formatError(const Error& cause) { return errors::WrapError("format error", cause); }

// Runs the requested tests, STUN first, and writes their reports. A failed test is reported
// like any other and then ends the process with status 1, after all output.
Expected<void> run(const config& cfg) {
  output::FDWriter stdoutWriter(1, "/dev/stdout");
  output::Formatter formatter = output::NewFormatter(output::ParseFormat(cfg.outputFormat), stdoutWriter);
  const std::chrono::nanoseconds span = testSpan(cfg.timeout);
  eventloop::Loop loop;
  const deadline::Scope root(loop);

  std::vector<output::STUNResult> stunResults;
  std::vector<output::TURNResult> turnResults;
  bool failed = false;

  if (!cfg.stunServer.empty()) {
    stun::Result r = stun::NewClient(cfg.stunServer, span, cfg.localIP).Test(root);
    stunResults.push_back(output::NewSTUNResult(r.Success, r.Server, r.Duration, r.PublicIP, r.NATType, r.LocalIP,
                                                r.Error, r.PublicPort));
    if (!cfg.batch) {
      if (auto written = formatter.FormatSTUN(stunResults.back()); !written) return formatError(written.Err());
    }
    failed = !r.Success;
  }

  if (!cfg.turnServer.empty()) {
    turn::Result r =
        turn::NewClient(cfg.turnServer, cfg.username, cfg.password, cfg.protocol, span, cfg.localIP).Test(root);
    turnResults.push_back(output::NewTURNResult(r.Success, r.Server, r.Duration, r.RelayedIP, r.Lifetime, r.LocalIP,
                                                r.Protocol, r.Error, r.RelayedPort));
    if (!cfg.batch) {
      if (auto written = formatter.FormatTURN(turnResults.back()); !written) return formatError(written.Err());
    }
    if (!r.Success) failed = true;
  }

  if (cfg.batch) {
    output::BatchSummary summary;
    for (const auto& r : stunResults) ++(r.Success ? summary.Successful : summary.Failed);
    for (const auto& r : turnResults) ++(r.Success ? summary.Successful : summary.Failed);
    summary.TotalTests = static_cast<int64_t>(stunResults.size() + turnResults.size());
    output::BatchReport report{output::TimestampText(std::chrono::system_clock::now()), std::move(stunResults),
                               std::move(turnResults), summary};
    if (auto written = formatter.FormatBatch(report); !written) return formatError(written.Err());
  }

  if (failed) std::exit(1);
  return {};
}

int runMain(int argc, char** argv) {
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + argc);

  auto cfg = parseFlags(args);
  if (!cfg) {
    writeUsageError(cfg.Err());
    return 1;
  }
  if (cfg->showVersion) {
    writeVersion();
    return 0;
  }
  if (cfg->showHelp) {
    usage();
    return 0;
  }
  if (args.empty()) {
    showWelcome();
    return 0;
  }
  if (auto valid = cfg->validate(); !valid) {
    writeUsageError(valid.Err());
    return 1;
  }
  if (auto ran = run(*cfg); !ran) {
    writeRunError(ran.Err());
    return 1;
  }
  return 0;
}

}  // namespace

// Memory or another resource that runs out where no probe turns it into a result ends the
// run with its line and status 1, never with an abort.
int main(int argc, char** argv) {
  startup::PrepareProcess();
#ifdef QUORVANE_LOOKUP_FROM_BINDIR
  sockets::UseLookupProgram(lookupPrograms);
#endif
  try {
    return runMain(argc, argv);
  } catch (const std::bad_alloc&) {
    writeOutOfMemory();
  } catch (const std::exception& e) {
    writeRunError(exceptionError(e));
  }
  return 1;
}
