// quorvane-check's command line: its options as given (Parse), what it asks the program to do
// (ModeOf), the checks it asks for with their settings and credentials (MakePlan), and the end
// of a run's report (Summarize). Every usage error is found here, before anything is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/check/checkreport/checkreport.h"
#include "internal/check/credentials/credentials.h"
#include "internal/check/diagnosis/diagnosis.h"
#include "internal/check/srvlookup/srvlookup.h"
#include "internal/check/targetcheck/targetcheck.h"
#include "internal/check/targeturi/targeturi.h"

namespace cli {

// The exit statuses of a check run; with the nagios format, the plugin's states instead.
inline constexpr int ExitPassed = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;

// Checks in flight at once unless told otherwise; the bounds are the exporter's.
inline constexpr int64_t DefaultParallel = 50;
// TURN checks in flight towards one server address unless told otherwise, and the most allowed:
// each holds up to two allocations, so that a fleet check does not use up the quota it would
// then report.
inline constexpr int64_t DefaultPerServer = 4;
inline constexpr int64_t MaxPerServer = 64;
// The run's own limit unless told otherwise: by then every target has ended or is reported as
// not run.
inline constexpr std::string_view DefaultRunTimeout = "60";

// The options and URIs of a command line, as given.
struct CommandLine {
  std::string timeout = "10";
  std::string localIP;
  std::string user;
  std::string passwordFile;
  std::string secretFile;
  std::string targetsFile;
  std::string iceServersFile;
  std::string echo;
  std::string peer;
  std::string family;
  std::string connectTo;
  bool eachAddress = false;
  bool srv = false;
  bool wantIPv6 = false;
  bool cross = false;
  std::string sni;
  bool alpn = false;
  std::string caFile;
  bool insecure = false;
  int64_t certWarn = diagnosis::CertificateWindows{}.warnDays;
  int64_t certCritical = diagnosis::CertificateWindows{}.criticalDays;
  int64_t ttl = credentials::DefaultTTL.count();
  std::string restSeparator = std::string(credentials::DefaultSeparator);
  int64_t count = 5;
  // The relay check's datagrams: bytes each, their rate (datagrams a second) or the interval
  // between bursts, datagrams back to back at each, and for how long instead of a count.
  int64_t size = 16;
  std::string rate;
  std::string interval;
  int64_t burst = 1;
  std::string duration;
  bool dontFragment = false;
  std::string maxLoss;  // empty: diagnosis::DefaultMaxLossPercent
  bool noRelayCheck = false;
  bool noSoftware = false;
  bool audit = false;
  std::string auditPolicy;
  std::string auditFail = "high";
  int64_t parallel = DefaultParallel;
  int64_t perServer = DefaultPerServer;
  std::string runTimeout = std::string(DefaultRunTimeout);
  std::string format = "text";
  std::string warning;
  std::string critical;
  std::string listen;
  std::string webConfig;  // the exporter's TLS and basic authentication
  int64_t maxConnections = -1;  // the exporter's connections at once; -1: not given, its default
  std::string configFile;
  bool configCheck = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> uris;
};

// Reads args, the program's name left out. Options may come before, between and after the
// URIs; everything after "--" is a URI. Errors are flags::Set's ("flag provided but not
// defined: -bogus").
errors::Expected<CommandLine> Parse(const std::vector<std::string>& args);

// How args want usage errors written: in the plugin's form when they ask for the nagios format
// anywhere before "--" (a monitoring system reads only that form as UNKNOWN, even when the
// mistake stands before --format), for the service "STUN" when an argument starts with "stun"
// (in any case) and none with "turn", else "TURN".
struct UsageForm {
  bool nagios = false;
  std::string_view service = "TURN";
};
UsageForm UsageFormOf(const std::vector<std::string>& args);

// A usage error as written: on standard output "<service> UNKNOWN - <message>" with the status
// checkreport::NagiosUnknown in the plugin's form, else on standard error
// "quorvane-check: <message> (see --help)" with ExitUsage.
struct UsageOutput {
  int fd = 2;
  std::string text;
  int status = ExitUsage;
};
UsageOutput UsageError(const UsageForm& form, std::string_view message);

// What a command line asks the program to do.
enum class Mode { Help, Version, Exporter, Echo, Check };
// The first of --help, --version, --config (the exporter, its options checked), --echo (without
// targets), or else checks. Errors: "--listen goes with --config FILE", "--config-check goes
// with --config FILE", "--config takes no targets: each /probe request names one",
// "--timeout does not go with --config: the config's modules say how to check" (for the first
// option of a check given), "invalid parallel 0: want 1 to 10000", "--echo takes no targets".
errors::Expected<Mode> ModeOf(const CommandLine& cl);

// --echo's address. Error: "invalid echo address \"x\": want IP:PORT, [IPv6]:PORT".
errors::Expected<ipaddr::Endpoint> EchoAddress(const std::string& text);

// The report's format.
enum class Format { Text, JSON, Nagios, OpenMetrics };

// One target and how it is checked.
struct PlannedTarget {
  targeturi::Target target;
  std::shared_ptr<const targetcheck::Settings> settings;
};

// The checks a command line asks for.
struct Plan {
  Format format = Format::Text;
  checkreport::Thresholds thresholds;  // with the certificate windows of the settings
  size_t parallel = DefaultParallel;
  size_t perServer = DefaultPerServer;  // TURN checks in flight towards one server address
  // The run's limit: targets not started by then are reported as not run, and whatever still
  // runs is told to stop. Unless given, it grows by the time the relay check's sends take beyond
  // the default check's 100 ms.
  std::chrono::nanoseconds runTimeout = std::chrono::seconds(60);
  // The targets of the targets file first, in its order, then those of the ICE servers list,
  // then those of the command line.
  std::vector<PlannedTarget> targets;
  // Each target's host stands for every address it resolves to (--each-address), or for every
  // SRV record of its scheme and transport (--srv): ExpandNodes makes one target of each.
  bool eachAddress = false;
  bool srv = false;
  bool wantIPv6 = false;  // no AAAA answer is a warning, not a note
  // The relay check of each node makes its second allocation on the next node of the same
  // name (the last on the first): PairNodes.
  bool cross = false;
  // Warnings the nagios format puts in its long output, after the status line; MakePlan leaves
  // them to the caller, which gets them through Surroundings::warn.
  std::vector<std::string> notes;
  // With --audit: the least severity of an audit finding that fails the run.
  audit::Severity auditFail = audit::Severity::High;
};

// The most nodes one name stands for that are checked; the rest are reported as not checked.
inline constexpr size_t MaxNodesPerName = 16;

// planned's target once its host resolved to found (in the resolver's order; duplicates count
// once): one target for each address, dialled there and named "URI (ADDRESS)", with the host's
// name still sent by SNI and verified, at most MaxNodesPerName of them. What the run should
// know goes to notes (no AAAA answer; the addresses not checked) and warnings (no AAAA answer
// with wantIPv6).
std::vector<PlannedTarget> ExpandAddresses(const PlannedTarget& planned, const std::vector<ipaddr::Addr>& found,
                                           bool wantIPv6, std::vector<std::string>& notes,
                                           std::vector<std::string>& warnings);

// The SRV owner name that --srv asks for planned's target: _turn._udp, _turn._tcp,
// _turns._tcp, _turns._udp (or _stun..., _stuns...) before its host.
std::string SRVName(const PlannedTarget& planned);

// planned's target once the SRV lookup of SRVName found answer: one target for each record
// (at most MaxNodesPerName), in priority then weight order, dialled at the record's target and
// port and named "URI (TARGET:PORT)"; a stuns: or turns: one verifies the certificate against
// the record's target unless a server name was given (--sni), and its name says which:
// "URI (TARGET:PORT, certificate name NAME)". Without records the target stays as it is, with
// a note.
std::vector<PlannedTarget> ExpandSRV(const PlannedTarget& planned, const srvlookup::Answer& answer,
                                     std::vector<std::string>& notes, std::vector<std::string>& warnings);

// Pairs the nodes of one name for --cross: each node's relay check makes its second allocation
// on the next node (the last on the first), and its name says so: "ADDRESS, crossed with
// OTHER". A name of one node stays as it is.
void PairNodes(std::vector<PlannedTarget>& nodes);

// What MakePlan reads beyond the command line: the environment (QUORVANE_PASSWORD,
// QUORVANE_SECRET), where a warning about a file goes ("password file /x is readable by
// others", once a run for each file), and the program's name and version that its requests carry as SOFTWARE
// ("quorvane-check 1.0.1").
struct Surroundings {
  credentials::Lookup env;
  std::function<void(const std::string& warning)> warn;
  std::string software;
};

// The plan of a command line whose mode is Mode::Check. Its targets share one
// turncheck::Ledger. Every target's requests carry
// around.software as SOFTWARE, none with --no-software. Each target's credentials are its
// targets file line's own (user=, password-file=, secret-file=) or else the command line's:
// --password-file or --secret-file, or else QUORVANE_PASSWORD (only with a user, or with
// --password-file) or QUORVANE_SECRET; a shared secret with --ttl and --rest-separator. For
// stuns: and turns: targets GnuTLS and the trust store are loaded (tls::Prepare), and the CA
// file checked. Errors, the first found in this order, such as:
// "invalid format \"xml\": want text, json, nagios or openmetrics",
// "--warning and --critical go with --format nagios", a range's error,
// "invalid timeout \"x\": want a number of seconds",
// "invalid timeout \"0\": want more than 0 and at most 86400 seconds",
// "invalid count 0: want 1 to 100000", "--count and --duration exclude each other",
// "--rate and --interval exclude each other", "invalid --duration \"x\": want a time such as
// 90s, 5m or 1h" (likewise --interval), "invalid --rate \"x\": want datagrams a second",
// "invalid relay check: <turncheck::CheckShape's error>", "invalid relay check of <URI>:
// <turncheck::CheckShape's error>" (a UDP target's size), "invalid --max-loss \"x\": want a percentage from 0 to
// 100", "invalid parallel 0: want 1 to 10000",
// "invalid per-server 0: want 1 to 64", "invalid run timeout \"x\": want a number of seconds",
// "invalid run timeout \"0\": want more than 0 and at most 86400 seconds",
// "invalid local IP \"x\"", "--peer and --no-relay-check exclude each other",
// the ICE servers list's errors (iceservers::Read, Review), "--user does not go with
// --ice-servers: the list carries its credentials" (likewise --password-file, --secret-file),
// "invalid peer \"x\": want HOST:PORT", "invalid family \"x\": want ipv4 or ipv6",
// "invalid --connect-to \"x\": want a port from 1 to 65535" (or "want HOST[:PORT]",
// "want a host name or an IP address"), "invalid --cert-warn -1: want 0 to 36500 days",
// "invalid --ca-file \"x\": <reason>", "--password-file and --secret-file exclude each other",
// a secret file's error, "QUORVANE_PASSWORD and QUORVANE_SECRET are both set: keep one",
// "a password needs --user", "--user needs --password-file, --secret-file, QUORVANE_PASSWORD or
// QUORVANE_SECRET", REST API credentials that cannot be made ("separator is empty"), the targets
// file's errors (a line's credentials' as "targets file /x:3: <error>"), a URI's error,
// "no target given", "--sni goes with stuns: and turns: targets" (likewise --alpn, --ca-file,
// --insecure, --cert-warn, --cert-critical).
errors::Expected<Plan> MakePlan(const CommandLine& cl, const Surroundings& around);

// The end of a run's report and its exit status, once every target of plan has its result (in
// the plan's order): the summary line after the targets' own lines in the text format, the
// whole JSON or OpenMetrics document, or the plugin's output and state. Outside the nagios
// format the status is ExitFailed when a target failed, else ExitPassed.
struct Summary {
  std::string text;
  int status = ExitPassed;
};
Summary Summarize(const Plan& plan, const std::vector<targetcheck::Result>& results);

}  // namespace cli
