// quorvane-check: checks STUN and TURN servers given as URIs, all at once on one event loop, and
// reports every target's stages, figures and the likely cause of a failure.
//
// The command line is read and planned in check/options.cpp, and each target checked and judged
// by targetcheck; here the run's steps are put together: the checks on one loop, bounded in
// number, stopped by a signal, and the reports written in the order the targets were given.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check/cli.h"
#include "check/options.h"
#include "internal/base/deadline/deadline.h"
#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/secret/secret.h"
#include "internal/base/sockets/sockets.h"
#include "internal/base/task/task.h"
#include "internal/base/text/text.h"
#include "internal/check/checkreport/checkreport.h"
#include "internal/check/echopeer/echopeer.h"
#include "internal/check/jobpool/jobpool.h"
#include "internal/check/srvlookup/srvlookup.h"
#include "internal/check/targetcheck/targetcheck.h"
#include "internal/export/exporter/exporter.h"

namespace {

constexpr std::string_view programName = cli::ProgramName;
constexpr std::string_view exporterName = "quorvane-check-exporter";
constexpr std::string_view version = QUORVANE_VERSION;
constexpr std::string_view commit = QUORVANE_COMMIT;
constexpr std::string_view buildDate = QUORVANE_BUILD_DATE;

static_assert(cli::DefaultParallel == exporter::DefaultParallel);
static_assert(cli::DefaultPerServer == exporter::DefaultPerServer);
// Once the run's limit has passed, the checks still running are told to stop, releasing what
// they hold without waiting for answers; one that has not ended this much later is left behind.
constexpr auto stopMargin = std::chrono::milliseconds(500);
// The error of a stage that the run's limit cut short.
constexpr std::string_view runLimitText = "the run's limit passed";

constexpr std::string_view helpText =
    "Usage: quorvane-check [options] URI...\n"
    "       quorvane-check --config FILE [--listen ADDR:PORT] [--web-config FILE] [--max-connections N] [--parallel N]\n"
    "       quorvane-check --config FILE --config-check\n"
    "\n"
    "Checks STUN and TURN servers: that a STUN server maps this host, and that a TURN server grants\n"
    "allocations and relays data both ways between two of them. Every target gets each stage with\n"
    "its time, and a failed one the likely cause.\n"
    "\n"
    "Targets (RFC 7064/7065 URIs; default port 3478, transport udp; for stuns: and turns:\n"
    "port 5349 over TLS, or DTLS with transport=udp):\n"
    "  stun:HOST[:PORT][?transport=udp|tcp]   stuns:HOST[:PORT][?transport=udp|tcp]\n"
    "  turn:HOST[:PORT][?transport=udp|tcp]   turns:HOST[:PORT][?transport=udp|tcp]\n"
    "  IPv6 addresses in brackets: turn:[2001:db8::1]:3478, a zone as %25: stun:[fe80::1%25eth0]\n"
    "\n"
    "Options:\n"
    "      --targets FILE         more targets, one URI a line, # comments; a line may carry its own\n"
    "                             user=NAME and password-file=FILE or secret-file=FILE\n"
    "      --ice-servers FILE     check what an application hands its clients: a JSON list of ICE\n"
    "                             servers (WebRTC iceServers, Matrix turnServer; - for standard\n"
    "                             input), each URI with its entry's credentials; also reports\n"
    "                             expired credentials, ttl, duplicates, no TCP route (64 URIs at most)\n"
    "  -t, --timeout SECONDS      limit of each target's whole check, from its start (default 10)\n"
    "      --run-timeout SECONDS  limit of the whole run (default 60): a target still waiting for a\n"
    "                             place when its own limit no longer fits in it is not run\n"
    "                             (not_run_queued)\n"
    "  -l, --local-ip IP          local address to send from\n"
    "      --user NAME            TURN user name\n"
    "      --password-file FILE   file holding the TURN password (or QUORVANE_PASSWORD)\n"
    "      --secret-file FILE     shared secret of the TURN REST API (or QUORVANE_SECRET): the user\n"
    "                             name becomes EXPIRY:NAME, the password an HMAC of it\n"
    "      --ttl SECONDS          lifetime of REST API credentials (default 86400)\n"
    "      --rest-separator SEP   between expiry and user in REST API user names (default \":\")\n"
    "      --count N              datagrams carried each way by the relay check (default 5)\n"
    "      --duration TIME        send for this long instead of a count (90s, 5m, 1h; at most 1h)\n"
    "      --size BYTES           bytes of each datagram (default 16; at most 1400 over UDP, 8192\n"
    "                             over TCP and TLS)\n"
    "      --interval TIME        between bursts (default 20ms)\n"
    "      --rate N               datagrams a second, instead of --interval\n"
    "      --burst N              datagrams sent back to back at each interval (default 1)\n"
    "      --dont-fragment        ask TURN servers to relay with the DF bit set (DONT-FRAGMENT)\n"
    "                             Bounds: per target at most 200 datagrams/s and 2 Mbit/s each way;\n"
    "                             per run 10 Mbit/s in all (targets beyond it wait, and say so);\n"
    "                             --timeout runs on top of the time the sends take, and so does\n"
    "                             the default --run-timeout\n"
    "      --max-loss PERCENT     fail the relay check above this loss, once 2 datagrams or more\n"
    "                             are lost (default 10; means what it says from --count 10 on)\n"
    "      --no-relay-check       only allocate and release on TURN targets\n"
    "      --audit                after each TURN check, audit the server's peer policy: which\n"
    "                             loopback, unspecified, link-local, private, multicast, reserved,\n"
    "                             NAT64 and 6to4 addresses (each in IPv4, IPv6 and IPv4-mapped\n"
    "                             forms) it grants permissions for, by CreatePermission alone on\n"
    "                             allocations of its own; nothing is ever sent to those addresses\n"
    "      --audit-policy FILE    the site's intent: CLASS|CIDR granted|refused a line, # comments\n"
    "      --audit-fail SEVERITY  fail the run on an audit finding of this severity or above:\n"
    "                             high, medium, low or info (default high)\n"
    "      --no-software          send no SOFTWARE attribute (by default every request names\n"
    "                             quorvane-check and its version)\n"
    "      --peer HOST:PORT       relay check through one allocation to this UDP echo peer (one\n"
    "                             that answers each datagram to its source, as --echo does)\n"
    "      --family ipv4|ipv6     ask TURN servers for relays of this family\n"
    "                             (REQUESTED-ADDRESS-FAMILY; default: the server's, IPv4)\n"
    "      --parallel N           checks in flight at once (default 50)\n"
    "      --per-server N         TURN checks in flight towards one server address, each holding up\n"
    "                             to two allocations (default 4, at most 64)\n"
    "      --format FORMAT        text (default), json, nagios or openmetrics\n"
    "  -w, --warning RANGES       nagios: warning ranges by metric, \"rtt=100,loss=5,total=8000\":\n"
    "                             relay round-trip time and total time in ms, loss in %;\n"
    "                             or RTT[,TOTAL] in seconds (\"0.05,5\")\n"
    "  -c, --critical RANGES      nagios: critical ranges, likewise\n"
    "      --connect-to HOST[:PORT]\n"
    "                             dial this address instead of the target's (one node behind\n"
    "                             round-robin DNS or a proxy); names and certificates stay the target's\n"
    "      --each-address         check every A and AAAA answer of each target's host as a node of\n"
    "                             its own, \"turn:HOST (ADDRESS)\" (16 per name at most; no AAAA is\n"
    "                             a note)\n"
    "      --want-ipv6            with --each-address: a name without AAAA is a warning\n"
    "      --cross                with --each-address or --srv: each node's relay check makes its\n"
    "                             second allocation on the next node of the name, so that one\n"
    "                             node's relay must reach the other's\n"
    "      --srv                  check every SRV record of each target's service (_turn._udp,\n"
    "                             _turn._tcp, _turns._tcp, _turns._udp; _stun..., _stuns...) in\n"
    "                             priority then weight order, \"URI (TARGET:PORT)\" (16 per service\n"
    "                             at most); NAPTR is not consulted; stuns:/turns: verify the\n"
    "                             certificate against the record's target unless --sni is given\n"
    "      --echo ADDR:PORT       be a UDP echo peer for relay checks from elsewhere, until a\n"
    "                             signal: answers each datagram to its source, at a bounded rate\n"
    "                             (a STUN Binding request with the address it came from)\n"
    "\n"
    "TLS and DTLS (stuns: and turns:):\n"
    "      --sni NAME             server name to send and to verify the certificate against\n"
    "                             (default: the target's host name; none for an IP address)\n"
    "      --alpn                 offer the usage's application protocol (RFC 7443):\n"
    "                             \"stun.turn\" for turns:, \"stun.nat-discovery\" for stuns:\n"
    "      --ca-file FILE         trust the CA certificates of this PEM file, not the system's\n"
    "      --insecure             report certificate faults without failing the check\n"
    "      --cert-warn DAYS       warn when the certificate has fewer days left (default 14)\n"
    "      --cert-critical DAYS   fail when it has fewer days left (default 3)\n"
    "\n"
    "Prometheus exporter:\n"
    "      --config FILE          serve HTTP as a Prometheus exporter with the modules of this YAML\n"
    "                             file: /probe?module=NAME&target=URI checks one target and answers\n"
    "                             its metrics, /metrics has the exporter's own, / the recent probes;\n"
    "                             SIGHUP or POST /-/reload reads FILE again, SIGTERM stops\n"
    "      --listen ADDR:PORT     the exporter's address (default 127.0.0.1:9799)\n"
    "      --web-config FILE      the exporter's TLS and basic authentication (Prometheus web config)\n"
    "      --max-connections N    the exporter's client connections at once (default 4096); the\n"
    "                             descriptor limit is raised to match\n"
    "      --config-check         check FILE, print its warnings and exit\n"
    "\n"
    "  -h, --help                 print this help and exit\n"
    "  -V, --version              print the version and exit\n"
    "\n"
    "One trailing line feed in a password or secret file is not part of it. A file others than\n"
    "its owner and group may read gets a warning (in the long output with --format nagios).\n"
    "Passwords and secrets never appear in any output.\n"
    "\n"
    "Exit status: 0 when every target passed, 1 when one failed, 2 for a usage error; with\n"
    "--format nagios the plugin states: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (usage errors).\n"
    "The exporter: 0 once stopped by SIGTERM or SIGINT, 1 when it cannot listen, 2 for an invalid\n"
    "config (--config-check: 0 when FILE is valid, 2 when not).\n";

// The exporter is a program of its own beside this one (in the build tree) or in the library
// folder of programs (installed), so that a check does not pay at start-up for what only the
// exporter uses: the YAML parser and the iostreams it initialises. Its path follows from this
// program's own.
std::string exporterPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, static_cast<size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  for (const std::string& candidate : {dir + std::string(exporterName), dir + QUORVANE_EXPORTER_FROM_BINDIR}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs the exporter (or its config check) in place of this process, with the settings given.
int execExporter(const cli::CommandLine& cl) {
  const std::string path = exporterPath();
  if (path.empty()) {
    cli::WriteError(std::string(exporterName) + " not found beside " + std::string(programName) + " nor in " +
                    QUORVANE_EXPORTER_FROM_BINDIR);
    return cli::ExitFailed;
  }
  std::vector<std::string> args = {std::string(programName), "--config", cl.configFile, "--parallel",
                                   std::to_string(cl.parallel)};
  if (!cl.listen.empty()) args.insert(args.end(), {"--listen", cl.listen});
  if (!cl.webConfig.empty()) args.insert(args.end(), {"--web-config", cl.webConfig});
  if (cl.maxConnections > 0) args.insert(args.end(), {"--max-connections", std::to_string(cl.maxConnections)});
  if (cl.configCheck) args.push_back("--config-check");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  cli::WriteError("run " + path + ": " + errors::SystemText(errno));
  return cli::ExitFailed;
}

// Runs as a UDP echo peer on listen until SIGINT, SIGTERM or SIGHUP, then says what it did.
int runEcho(const ipaddr::Endpoint& listen) {
  eventloop::Loop loop;
  echopeer::Options o;
  o.listen = listen;
  auto server = echopeer::Server::Start(loop, o);
  if (!server) {
    cli::WriteError(server.Err().Message());
    return cli::ExitFailed;
  }
  int caught = 0;
  auto signals = eventloop::Signals::Catch(loop, {SIGINT, SIGTERM, SIGHUP}, [&caught](int signo) { caught = signo; });
  if (!signals) {
    cli::WriteError(signals.Err().Message());
    return cli::ExitFailed;
  }
  (void)cli::WriteAll(2, std::string(programName) + ": echo peer on " + ipaddr::FormatEndpoint((*server)->LocalAddr()) +
                             ", until SIGINT or SIGTERM\n");
  auto ran = loop.RunUntil([&caught] { return caught != 0; });
  (void)cli::WriteAll(2, std::string(programName) + ": " + echopeer::FormatCounters((*server)->Stats()) + "\n");
  if (!ran) {
    cli::WriteError(ran.Err().Message());
    return cli::ExitFailed;
  }
  return cli::ExitPassed;
}

// One target's check, its result kept in results' slot i once it ends.
task::Task<void> checkInto(std::shared_ptr<std::vector<targetcheck::Result>> results, size_t i,
                           cli::PlannedTarget planned, const deadline::Scope& scope) {
  (*results)[i] = co_await targetcheck::Run(std::move(planned.target), std::move(planned.settings), scope);
}

// The addresses of one target's host, in answers' slot i, within the target's own time limit.
task::Task<void> resolveInto(std::shared_ptr<std::vector<std::vector<ipaddr::Addr>>> answers, size_t i,
                             std::string hostport, std::chrono::nanoseconds timeout, const deadline::Scope& root) {
  deadline::Scope scope(root, timeout);
  auto found = co_await sockets::AsyncResolve(std::move(hostport), std::nullopt, scope);
  if (!found) co_return;
  for (const auto& e : *found) (*answers)[i].push_back(e.ip);
}

// The SRV records of one target's service, in answers' slot i, within the target's own time
// limit; a failed lookup leaves the slot empty and its error in errs' slot i.
task::Task<void> lookupSRVInto(std::shared_ptr<std::vector<srvlookup::Answer>> answers,
                               std::shared_ptr<std::vector<std::string>> errs, size_t i, std::string name,
                               std::chrono::nanoseconds timeout, const deadline::Scope& root) {
  deadline::Scope scope(root, timeout);
  auto found = co_await srvlookup::AsyncLookup(std::move(name), scope);
  if (!found) {
    (*errs)[i] = found.Err().Message();
    co_return;
  }
  (*answers)[i] = std::move(*found);
}

// With --each-address, every target named by a host name becomes one target for each address
// of the host (cli::ExpandAddresses); with --srv, one for each SRV record of its service
// (cli::ExpandSRV). A host that does not resolve keeps its one target, whose check then says
// why. The lookups run at once on a loop of their own, before any check.
void expandNodes(cli::Plan& plan, std::vector<std::string>& notes, std::vector<std::string>& warnings) {
  if (!plan.eachAddress && !plan.srv) return;
  const size_t n = plan.targets.size();
  auto addrs = std::make_shared<std::vector<std::vector<ipaddr::Addr>>>(n);
  auto records = std::make_shared<std::vector<srvlookup::Answer>>(n);
  auto errs = std::make_shared<std::vector<std::string>>(n);
  std::vector<bool> named(n, false);
  eventloop::Loop loop;
  deadline::Scope root(loop);
  size_t pending = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto& planned = plan.targets[i];
    if (ipaddr::Parse(planned.target.host)) continue;
    named[i] = true;
    ++pending;
    const auto done = [&pending](std::exception_ptr) { --pending; };
    if (plan.srv) {
      task::Start(lookupSRVInto(records, errs, i, cli::SRVName(planned), planned.settings->timeout, root), done);
    } else {
      task::Start(resolveInto(addrs, i, planned.target.HostPort(), planned.settings->timeout, root), done);
    }
  }
  if (pending > 0) (void)loop.RunUntil([&pending] { return pending == 0; });
  std::vector<cli::PlannedTarget> expanded;
  for (size_t i = 0; i < n; ++i) {
    auto& planned = plan.targets[i];
    if (!named[i] || (plan.eachAddress && (*addrs)[i].empty())) {
      expanded.push_back(std::move(planned));
      continue;
    }
    if (!(*errs)[i].empty()) {
      warnings.push_back(planned.target.Canonical() + ": " + (*errs)[i] + ": the host itself is checked");
      expanded.push_back(std::move(planned));
      continue;
    }
    auto nodes = plan.srv ? cli::ExpandSRV(planned, (*records)[i], notes, warnings)
                          : cli::ExpandAddresses(planned, (*addrs)[i], plan.wantIPv6, notes, warnings);
    if (plan.cross && targetcheck::IsTURN(planned.target)) cli::PairNodes(nodes);
    for (auto& t : nodes) expanded.push_back(std::move(t));
  }
  plan.targets = std::move(expanded);
}

// The report written as the targets end, each in the order given: the text format's lines, the
// JSON document and the OpenMetrics exposition stream; the plugin's output needs every target
// and is written at the end. What the targets that ended together add goes out in one write at
// Flush. A write that fails stops further writing and is remembered.
class reportWriter {
 public:
  explicit reportWriter(const cli::Plan& plan)
      : plan_(plan), json_(sink()), openMetrics_(sink()) {}

  // Writes the report's part of results[i], the next target in order.
  void Add(const targetcheck::Result& r) {
    anyFailed_ = anyFailed_ || !r.ok;
    switch (plan_.format) {
      case cli::Format::Text:
        write(checkreport::Text(r));
        return;
      case cli::Format::JSON:
        json_.Add(r);
        return;
      case cli::Format::OpenMetrics:
        openMetrics_.Add(r);
        return;
      case cli::Format::Nagios:
        return;
    }
  }
  // Writes what Add has gathered.
  void Flush() {
    if (writeErr_ == 0 && !pending_.empty() && !cli::WriteAll(1, pending_)) writeErr_ = errno != 0 ? errno : EIO;
    pending_.clear();
  }
  // Ends the report once every target is added, and returns the exit status.
  int Close(const std::vector<targetcheck::Result>& all) {
    Flush();
    switch (plan_.format) {
      case cli::Format::JSON:
        json_.Close();
        break;
      case cli::Format::OpenMetrics:
        openMetrics_.Close(all);
        break;
      case cli::Format::Text:
      case cli::Format::Nagios: {
        auto summary = cli::Summarize(plan_, all);
        write(summary.text);
        Flush();
        return summary.status;
      }
    }
    Flush();
    return anyFailed_ || checkreport::AuditFails(all, plan_.auditFail) ? cli::ExitFailed : cli::ExitPassed;
  }
  // The errno of the first write that failed; 0 when none did.
  int WriteError() const { return writeErr_; }

 private:
  checkreport::Sink sink() {
    return [this](std::string_view piece) { write(piece); };
  }
  // Gathers piece for Flush; a large gathering goes out at once.
  void write(std::string_view piece) {
    if (writeErr_ != 0) return;
    pending_ += piece;
    if (pending_.size() >= flushBytes) Flush();
  }

  static constexpr size_t flushBytes = 64 * 1024;

  const cli::Plan& plan_;
  checkreport::JSONStream json_;
  checkreport::OpenMetricsStream openMetrics_;
  std::string pending_;
  bool anyFailed_ = false;
  int writeErr_ = 0;
};

// The server a target's TURN check counts against (the address it dials); empty for STUN.
std::string serverKey(const cli::PlannedTarget& planned) {
  return targetcheck::IsTURN(planned.target) ? targetcheck::DialAddress(planned.target, planned.settings->connectTo)
                                             : std::string();
}

// Checks the plan's targets on one loop, at most plan.parallel at once and plan.perServer
// towards one TURN server, writes the report as they end and returns the exit status. Each
// check keeps its own limit from its start; targets still waiting when their limit no longer
// fits before the run's are reported as not run, and at the run's limit what still runs is told
// to stop. A signal stops the checks likewise, and once the report is written ends the process
// as it would have.
int runChecks(const cli::Plan& plan) {
  const size_t n = plan.targets.size();
  // A target whose check never ran keeps the result of one that could not start.
  auto results = std::make_shared<std::vector<targetcheck::Result>>();
  results->reserve(n);
  // A target that never ran still names the entry of the list that advertised it.
  const auto notRun = [&plan](size_t i, targetcheck::Result r) {
    targetcheck::WithOrigin(r, plan.targets[i].settings->origin);
    return r;
  };
  for (size_t i = 0; i < n; ++i) results->push_back(notRun(i, targetcheck::NotRun(plan.targets[i].target)));

  cli::RaiseDescriptorLimit();
  eventloop::Loop loop;
  std::vector<bool> done(n, false);
  size_t written = 0;
  reportWriter report(plan);
  // A check that ran out of memory stops the run: every check is told to stop, releasing what
  // it holds, and the program ends with "out of memory". Another exception fails its target.
  bool outOfMemory = false, stopping = false;
  // Each target's part of the report goes out as soon as every target before it is done.
  auto finish = [&](size_t i, std::exception_ptr failure) {
    if (failure && task::IsOutOfMemory(failure)) {
      outOfMemory = true;
      return;
    }
    if (failure) {
      auto& r = (*results)[i];
      r.ok = false;
      r.cause = diagnosis::Cause{std::string(targetcheck::NotRunID),
                                 "the check broke off: " + task::FailureError(failure).Message()};
    }
    done[i] = true;
    if (outOfMemory) return;
    while (written < n && done[written]) report.Add((*results)[written++]);
  };

  auto pool = jobpool::Pool::New(loop, plan.parallel, finish, plan.perServer);
  if (!pool) {
    cli::WriteError(pool.Err().Message());
    return cli::ExitFailed;
  }
  // Targets that never started: at the run's limit, the address they waited for; after a
  // signal, the signal.
  const auto takeQueued = [&](const std::function<targetcheck::Result(size_t)>& resultOf) {
    for (size_t i : (*pool)->TakeQueued()) {
      (*results)[i] = resultOf(i);
      finish(i, nullptr);
    }
  };
  int caught = 0;
  auto signals = eventloop::Signals::Catch(loop, {SIGINT, SIGTERM, SIGHUP}, [&](int signo) {
    const std::string why = "interrupted by SIG" + std::string(sigabbrev_np(signo) ? sigabbrev_np(signo) : "?");
    if (caught == 0) {
      caught = signo;
      takeQueued([&](size_t i) {
        auto r = targetcheck::NotRun(plan.targets[i].target);
        r.cause->text = "not run: " + why;
        return notRun(i, std::move(r));
      });
    }
    (*pool)->Cancel(why);
  });
  if (!signals) {
    cli::WriteError(signals.Err().Message());
    return cli::ExitFailed;
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& planned = plan.targets[i];
    (*pool)->Add([results, i, planned](const deadline::Scope& scope) { return checkInto(results, i, planned, scope); },
                 serverKey(planned));
  }
  // A target still waiting once its whole limit no longer fits before the run's is not run:
  // started, it would be cut short, and its server blamed for the time it was not given. (The
  // first targets start at once, whatever their limit.) At the run's limit what still runs is
  // told to stop; a check that has not ended a margin later is left behind, so that the run
  // ends whatever happens.
  const auto runStart = loop.Now();
  std::chrono::nanoseconds longest{0};
  for (const auto& planned : plan.targets) longest = std::max(longest, planned.settings->timeout);
  bool abandoned = false;
  eventloop::Timer closing, overall, last;
  closing.Start(loop, runStart + std::max(plan.runTimeout - longest, std::chrono::nanoseconds(0)), [&] {
    takeQueued([&](size_t i) {
      const auto& planned = plan.targets[i];
      return notRun(i, targetcheck::NotRunQueued(planned.target,
                                                 targetcheck::DialAddress(planned.target, planned.settings->connectTo)));
    });
  });
  overall.Start(loop, runStart + plan.runTimeout, [&] {
    (*pool)->Cancel(errors::NewError(errors::Kind::TimedOut, std::string(runLimitText)));
    last.Start(loop, loop.Now() + stopMargin, [&] { abandoned = true; });
  });
  // Before each wait, what the round's ended targets added to the report goes out.
  auto ran = loop.RunUntil([&] {
    report.Flush();
    if (outOfMemory && !stopping) {
      stopping = true;
      (*pool)->Cancel(errors::NewError(errors::Kind::Exhausted, "out of memory"));
    }
    return (*pool)->Pending() == 0 || abandoned;
  });
  if (!ran) {
    cli::WriteError(ran.Err().Message());
    return cli::ExitFailed;
  }
  if (abandoned) {
    // The checks left behind still refer to the loop and the results; the process ends with
    // them, and they are not waited for.
    (void)pool->release();
    for (size_t i = 0; i < n; ++i) {
      if (!done[i]) finish(i, nullptr);
    }
  } else {
    pool->reset();
  }
  if (outOfMemory) {
    cli::WriteOutOfMemory();
    if (caught != 0) {
      signals->reset();
      eventloop::Reraise(caught);
    }
    return cli::ExitFailed;
  }

  const int status = report.Close(*results);
  if (caught != 0) {
    signals->reset();
    eventloop::Reraise(caught);
  }
  if (report.WriteError() != 0) {
    cli::WriteError("write report: " + errors::SystemText(report.WriteError()));
    return plan.format == cli::Format::Nagios ? checkreport::NagiosUnknown : cli::ExitFailed;
  }
  return status;
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + argc);
  // Known before anything else is read, so that every usage error takes the form asked for.
  const cli::UsageForm form = cli::UsageFormOf(args);
  const auto usageError = [&form](std::string_view message) {
    const auto out = cli::UsageError(form, message);
    (void)cli::WriteAll(out.fd, out.text);
    return out.status;
  };
  auto cl = cli::Parse(args);
  if (!cl) return usageError(cl.Err().Message());
  auto mode = cli::ModeOf(*cl);
  if (!mode) return usageError(mode.Err().Message());
  switch (*mode) {
    case cli::Mode::Help:
      (void)cli::WriteAll(1, helpText);
      return cli::ExitPassed;
    case cli::Mode::Version:
      (void)cli::WriteAll(1, std::string(programName) + " " + std::string(version) + " (commit " + std::string(commit) +
                                 ", built " + std::string(buildDate) + ")\n");
      return cli::ExitPassed;
    case cli::Mode::Exporter:
      return execExporter(*cl);
    case cli::Mode::Echo: {
      auto listen = cli::EchoAddress(cl->echo);
      if (!listen) return usageError(listen.Err().Message());
      return runEcho(*listen);
    }
    case cli::Mode::Check:
      break;
  }
  // Warnings wait until the format is known: a monitoring system may take the first line of
  // stderr for the status, so the nagios format puts them in its long output instead.
  std::vector<std::string> warnings;
  const cli::Surroundings around{
      [](const char* name) -> const char* { return std::getenv(name); },
      [&warnings](const std::string& warning) { warnings.push_back(warning); },
      std::string(programName) + " " + std::string(version),
  };
  secret::KeepOutOfCoreFiles();  // the plan reads the passwords and secrets
  auto plan = cli::MakePlan(*cl, around);
  const bool nagios = cl->format == "nagios";
  warnings = text::FoldRepeats(warnings);
  if (!nagios) {
    for (const auto& w : warnings) cli::WriteError("warning: " + w);
  }
  if (!plan) {
    const auto out = cli::UsageError(form, plan.Err().Message());
    std::string text = out.text;
    if (nagios) {
      for (const auto& w : warnings) text += "warning: " + w + "\n";
    }
    (void)cli::WriteAll(out.fd, text);
    return out.status;
  }
  std::vector<std::string> nodeNotes, nodeWarnings;
  expandNodes(*plan, nodeNotes, nodeWarnings);
  for (const auto& w : nodeWarnings) {
    if (!nagios) cli::WriteError("warning: " + w);
    warnings.push_back(w);
  }
  for (const auto& note : nodeNotes) {
    if (!nagios) (void)cli::WriteAll(2, std::string(programName) + ": note: " + note + "\n");
  }
  plan->notes = std::move(warnings);
  return runChecks(*plan);
}

}  // namespace

int main(int argc, char** argv) { return cli::Main(run, argc, argv); }
