// quorvane-check: checks STUN and TURN servers given as URIs, all at once on one event loop, and
// reports every target's stages, figures and the likely cause of a failure.
//
// The command line, the credentials, the run driver and the writing of reports live here; the
// checks, diagnoses and report texts are layers under internal/.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "check/cli.h"
#include "internal/check/checkreport/checkreport.h"
#include "internal/check/credentials/credentials.h"
#include "internal/base/deadline/deadline.h"
#include "internal/check/diagnosis/diagnosis.h"
#include "internal/check/echopeer/echopeer.h"
#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/export/exporter/exporter.h"
#include "internal/base/flags/flags.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/check/turncheck/turncheck.h"
#include "internal/check/stuncheck/stuncheck.h"
#include "internal/check/targetfile/targetfile.h"
#include "internal/check/targeturi/targeturi.h"
#include "internal/base/task/task.h"
#include "internal/base/text/text.h"
#include "internal/check/tls/tls.h"
#include "internal/check/jobpool/jobpool.h"

namespace {

using errors::Error;
using errors::Expected;
using errors::NewError;

constexpr std::string_view programName = cli::ProgramName;
constexpr std::string_view exporterName = "quorvane-check-exporter";
constexpr std::string_view version = QUORVANE_VERSION;
constexpr std::string_view commit = QUORVANE_COMMIT;
constexpr std::string_view buildDate = QUORVANE_BUILD_DATE;

// Exit statuses.
constexpr int exitPassed = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

// Checks in flight at once unless told otherwise, and of the TURN checks at most perServer against
// one server, so that a fleet check does not itself use up the user quota it would then report.
// The exporter keeps the same bounds.
constexpr int64_t defaultParallel = exporter::DefaultParallel;
constexpr size_t perServer = exporter::DefaultPerServer;
// The run's own bound beyond each check's limit: by then every check has been told to stop,
// releasing what it holds without waiting for answers.
constexpr auto stopMargin = std::chrono::milliseconds(500);

constexpr std::string_view helpText =
    "Usage: quorvane-check [options] URI...\n"
    "       quorvane-check --config FILE [--listen ADDR:PORT] [--parallel N]\n"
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
    "  -t, --timeout SECONDS      limit of each target's whole check (default 10)\n"
    "  -l, --local-ip IP          local address to send from\n"
    "      --user NAME            TURN user name\n"
    "      --password-file FILE   file holding the TURN password (or QUORVANE_PASSWORD)\n"
    "      --secret-file FILE     shared secret of the TURN REST API (or QUORVANE_SECRET): the user\n"
    "                             name becomes EXPIRY:NAME, the password an HMAC of it\n"
    "      --ttl SECONDS          lifetime of REST API credentials (default 86400)\n"
    "      --rest-separator SEP   between expiry and user in REST API user names (default \":\")\n"
    "      --count N              datagrams carried each way by the relay check (default 5)\n"
    "      --no-relay-check       only allocate and release on TURN targets\n"
    "      --peer HOST:PORT       relay check through one allocation to this UDP echo peer (one\n"
    "                             that answers each datagram to its source, as --echo does)\n"
    "      --family ipv4|ipv6     ask TURN servers for relays of this family\n"
    "                             (REQUESTED-ADDRESS-FAMILY; default: the server's, IPv4)\n"
    "      --parallel N           checks in flight at once (default 50; TURN: 4 at most per server)\n"
    "      --format FORMAT        text (default), json, nagios or openmetrics\n"
    "  -w, --warning RTT[,TOTAL]  nagios: warning ranges for the relay round-trip time and\n"
    "                             the total time of a target, in seconds (\"0.05,5\")\n"
    "  -c, --critical RTT[,TOTAL] nagios: critical ranges, likewise\n"
    "      --connect-to HOST[:PORT]\n"
    "                             dial this address instead of the target's (one node behind\n"
    "                             round-robin DNS or a proxy); names and certificates stay the target's\n"
    "      --echo ADDR:PORT       be a UDP echo peer for relay checks from elsewhere, until a\n"
    "                             signal: answers each datagram to its source, at a bounded rate\n"
    "\n"
    "TLS and DTLS (stuns: and turns:):\n"
    "      --sni NAME             server name to send and to verify the certificate against\n"
    "                             (default: the target's host name; none for an IP address)\n"
    "      --alpn                 offer the application protocol \"stun.turn\" (RFC 7443)\n"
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
    "      --config-check         check FILE, print its warnings and exit\n"
    "\n"
    "  -h, --help                 print this help and exit\n"
    "  -V, --version              print the version and exit\n"
    "\n"
    "One trailing line feed in a password or secret file is not part of it. Passwords and secrets\n"
    "never appear in any output.\n"
    "\n"
    "Exit status: 0 when every target passed, 1 when one failed, 2 for a usage error; with\n"
    "--format nagios the plugin states: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (usage errors).\n"
    "The exporter: 0 once stopped by SIGTERM or SIGINT, 1 when it cannot listen, 2 for an invalid\n"
    "config (--config-check: 0 when FILE is valid, 2 when not).\n";

// Whether the command line asks for the nagios format anywhere: a monitoring system reads a
// usage error as UNKNOWN only when it comes in the plugin's form, even when the mistake stands
// before --format.
bool wantsNagios(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-format=nagios" || (a == "-format" && i + 1 < args.size() && args[i + 1] == "nagios")) return true;
  }
  return false;
}

// The plugin's service name: STUN when every target given is a STUN one.
std::string_view nagiosService(const std::vector<std::string>& args) {
  bool any = false;
  for (const auto& a : args) {
    const std::string lower = text::ToLower(a);
    if (lower.starts_with("turn")) return "TURN";
    any = any || lower.starts_with("stun");
  }
  return any ? "STUN" : "TURN";
}

// Set once the command line is known, so that every usage error takes the right form.
bool nagiosUsage = false;
std::string_view nagiosUsageService = "TURN";

int usageError(std::string_view message) {
  if (nagiosUsage) {
    (void)cli::WriteAll(1, checkreport::NagiosUsageError(nagiosUsageService, message));
    return checkreport::NagiosUnknown;
  }
  cli::WriteError(std::string(message) + " (see --help)");
  return exitUsage;
}

enum class Format { Text, JSON, Nagios, OpenMetrics };

struct Config {
  std::string timeout = "10";
  std::string localIP;
  std::string user;
  std::string passwordFile;
  std::string secretFile;
  std::string targetsFile;
  std::string echo;
  std::string peer;
  std::string family;
  std::string connectTo;
  std::string sni;
  bool alpn = false;
  std::string caFile;
  bool insecure = false;
  int64_t certWarn = diagnosis::CertificateWindows{}.warnDays;
  int64_t certCritical = diagnosis::CertificateWindows{}.criticalDays;
  int64_t ttl = credentials::DefaultTTL.count();
  std::string restSeparator = std::string(credentials::DefaultSeparator);
  int64_t count = 5;
  bool noRelayCheck = false;
  int64_t parallel = defaultParallel;
  std::string format = "text";
  std::string warning;
  std::string critical;
  std::string listen;
  std::string configFile;
  bool configCheck = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> uris;
};

// Options may come before, between and after the URIs; "--" ends them.
Expected<Config> parseArgs(const std::vector<std::string>& args) {
  Config cfg;
  flags::Set set;
  set.Text(&cfg.timeout, {"timeout", "t"});
  set.Text(&cfg.localIP, {"local-ip", "l"});
  set.Text(&cfg.user, {"user"});
  set.Text(&cfg.passwordFile, {"password-file"});
  set.Text(&cfg.secretFile, {"secret-file"});
  set.Text(&cfg.targetsFile, {"targets"});
  set.Text(&cfg.echo, {"echo"});
  set.Text(&cfg.peer, {"peer"});
  set.Text(&cfg.family, {"family"});
  set.Text(&cfg.connectTo, {"connect-to"});
  set.Text(&cfg.sni, {"sni"});
  set.Bool(&cfg.alpn, {"alpn"});
  set.Text(&cfg.caFile, {"ca-file"});
  set.Bool(&cfg.insecure, {"insecure"});
  set.Int(&cfg.certWarn, {"cert-warn"});
  set.Int(&cfg.certCritical, {"cert-critical"});
  set.Int(&cfg.ttl, {"ttl"});
  set.Text(&cfg.restSeparator, {"rest-separator"});
  set.Int(&cfg.count, {"count"});
  set.Bool(&cfg.noRelayCheck, {"no-relay-check"});
  set.Int(&cfg.parallel, {"parallel"});
  set.Text(&cfg.format, {"format"});
  set.Text(&cfg.warning, {"warning", "w"});
  set.Text(&cfg.critical, {"critical", "c"});
  set.Text(&cfg.listen, {"listen"});
  set.Text(&cfg.configFile, {"config"});
  set.Bool(&cfg.configCheck, {"config-check"});
  set.Bool(&cfg.help, {"help", "h"});
  set.Bool(&cfg.version, {"version", "V"});
  // Everything after a "--" is a URI.
  auto dashes = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> rest(args.begin(), dashes);
  while (!rest.empty()) {
    auto left = set.Parse(rest);
    if (!left) return left.Err();
    rest = std::move(left.Value());
    if (rest.empty()) break;
    cfg.uris.push_back(rest.front());
    rest.erase(rest.begin());
  }
  if (dashes != args.end()) cfg.uris.insert(cfg.uris.end(), dashes + 1, args.end());
  return cfg;
}

// Reads "10", "2.5", "0.3": a positive number of seconds up to a day.
Expected<std::chrono::nanoseconds> parseSeconds(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos || s.front() == '.') {
    return NewError("invalid timeout \"" + s + "\": want a number of seconds");
  }
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !(v > 0) || v > 86400) {
    return NewError("invalid timeout \"" + s + "\": want more than 0 and at most 86400 seconds");
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(v * 1e9));
}

// The credentials of the TURN targets, as the check and the diagnosis use them.
struct TURNCredentials {
  std::string username;
  credentials::Secret password;
  std::optional<std::chrono::sys_seconds> restExpiry;
};

Expected<credentials::Secret> readSecret(credentials::FileKind kind, const std::string& path) {
  if (auto wide = credentials::ReadableByGroupOrOthers(kind, path); wide && *wide) {
    cli::WriteError("warning: " + credentials::ReadableWarning(kind, path));
  }
  return credentials::ReadSecretFile(kind, path);
}

// Where passwords and secrets come from: a file named by an option, or the environment.
struct Sources {
  std::optional<credentials::Secret> password, secret;
};

// The sources of the command line and the environment.
Expected<Sources> globalSources(const Config& cfg) {
  if (!cfg.passwordFile.empty() && !cfg.secretFile.empty()) {
    return NewError("--password-file and --secret-file exclude each other");
  }
  auto env = credentials::ReadEnvironment([](const char* name) { return std::getenv(name); });
  Sources src;
  if (!cfg.passwordFile.empty()) {
    auto p = readSecret(credentials::FileKind::Password, cfg.passwordFile);
    if (!p) return p.Err();
    src.password = std::move(p.Value());
  } else if (!cfg.secretFile.empty()) {
    auto s = readSecret(credentials::FileKind::SharedSecret, cfg.secretFile);
    if (!s) return s.Err();
    src.secret = std::move(s.Value());
  } else if (env.password && env.sharedSecret) {
    return NewError(std::string(credentials::PasswordVariable) + " and " + credentials::SecretVariable +
                    " are both set: keep one");
  } else if (env.sharedSecret) {
    src.secret = std::move(env.sharedSecret);
  } else if (env.password) {
    src.password = std::move(env.password);
  }
  return src;
}

// The credentials of user from src; nullptr when there are none to give. A password from the
// environment counts only with a user, so that an exported variable does not stop a check
// without credentials (of an open relay, say).
Expected<std::shared_ptr<const TURNCredentials>> makeCredentials(const Config& cfg, const std::string& user,
                                                                 const Sources& src, bool passwordFromFile) {
  if (src.password && (!user.empty() || passwordFromFile)) {
    if (user.empty()) return NewError("a password needs --user");
    return std::make_shared<const TURNCredentials>(
        TURNCredentials{user, credentials::Secret(src.password->View()), std::nullopt});
  }
  if (src.secret) {
    auto rest = credentials::NewRESTCredentials(*src.secret, user, std::chrono::system_clock::now(),
                                                std::chrono::seconds(cfg.ttl), cfg.restSeparator);
    if (!rest) return rest.Err();
    return std::make_shared<const TURNCredentials>(
        TURNCredentials{rest->username, std::move(rest->password), rest->expiry});
  }
  if (!user.empty()) {
    return NewError("--user needs --password-file, --secret-file, " + std::string(credentials::PasswordVariable) +
                    " or " + credentials::SecretVariable);
  }
  return std::shared_ptr<const TURNCredentials>();
}

// The credentials of a line of the targets file that names its own.
Expected<std::shared_ptr<const TURNCredentials>> lineCredentials(const Config& cfg, const targetfile::Entry& e,
                                                                 const Sources& global) {
  auto where = [&e, &cfg](const Error& err) {
    return errors::WrapError("targets file " + cfg.targetsFile + ":" + std::to_string(e.line), err);
  };
  Sources own;
  if (!e.passwordFile.empty()) {
    auto p = readSecret(credentials::FileKind::Password, e.passwordFile);
    if (!p) return where(p.Err());
    own.password = std::move(p.Value());
  } else if (!e.secretFile.empty()) {
    auto s = readSecret(credentials::FileKind::SharedSecret, e.secretFile);
    if (!s) return where(s.Err());
    own.secret = std::move(s.Value());
  }
  const bool ownFiles = own.password || own.secret;
  auto made = makeCredentials(cfg, e.user, ownFiles ? own : global, !e.passwordFile.empty() || !cfg.passwordFile.empty());
  if (!made) return where(made.Err());
  return made;
}

bool isTURN(const targeturi::Target& t) {
  return t.scheme == targeturi::Scheme::TURN || t.scheme == targeturi::Scheme::TURNS;
}

// One target's check, timed as a whole, its result kept in result.
task::Task<void> checkOne(bool turn, const turncheck::Options& turnOptions, const stuncheck::Options& stunOptions,
                          checkreport::TargetResult& result, const deadline::Scope& scope) {
  const auto start = scope.Loop().Now();
  if (turn) {
    result.turn = co_await turncheck::AsyncRun(turnOptions, scope);
  } else {
    result.stun = co_await stuncheck::AsyncRun(stunOptions, scope);
  }
  result.total = scope.Loop().Now() - start;
}

// The address to dial for target: target's own, or --connect-to's HOST[:PORT] (the target's
// port when it names none) as "host:port" or "[v6]:port".
std::string dialAddress(const targeturi::Target& target, const std::string& connectTo) {
  if (connectTo.empty()) return target.HostPort();
  if (auto hp = ipaddr::SplitHostPort(connectTo)) {
    const std::string host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
    return host + ":" + hp->port;
  }
  std::string host = connectTo;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(target.port);
}

// Checks --connect-to's text: a host name or IP address, with an optional port.
Expected<void> checkConnectTo(const std::string& text) {
  const auto bad = [&text](std::string_view why) {
    return NewError("invalid --connect-to " + text::Quote(text) + ": " + std::string(why));
  };
  std::string host = text, port;
  if (auto hp = ipaddr::SplitHostPort(text)) {
    host = hp->host;
    port = hp->port;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return bad("want a port from 1 to 65535");
    }
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return bad("want HOST[:PORT]");
  if (ipaddr::Parse(host.substr(0, host.find('%')))) return {};
  // A name, as a target's host may be one.
  if (!targeturi::Parse("stun:" + host)) return bad("want a host name or an IP address");
  return {};
}

// Runs as a UDP echo peer on listen until SIGINT, SIGTERM or SIGHUP, then says what it did.
int runEcho(const std::string& listen) {
  auto hp = ipaddr::SplitHostPort(listen);
  std::optional<ipaddr::Addr> ip = hp ? ipaddr::Parse(hp->host) : std::nullopt;
  int64_t port = -1;
  if (hp && !hp->port.empty() && hp->port.size() <= 5 &&
      hp->port.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoll(hp->port);
  }
  if (!ip || port < 1 || port > 65535) {
    return usageError("invalid echo address " + text::Quote(listen) + ": want IP:PORT, [IPv6]:PORT");
  }
  eventloop::Loop loop;
  echopeer::Options o;
  o.listen = ipaddr::Endpoint{*ip, static_cast<uint16_t>(port)};
  auto server = echopeer::Server::Start(loop, o);
  if (!server) {
    cli::WriteError(server.Err().Message());
    return exitFailed;
  }
  int caught = 0;
  auto signals = eventloop::Signals::Catch(loop, {SIGINT, SIGTERM, SIGHUP}, [&caught](int signo) { caught = signo; });
  if (!signals) {
    cli::WriteError(signals.Err().Message());
    return exitFailed;
  }
  (void)cli::WriteAll(2, std::string(programName) + ": echo peer on " + ipaddr::FormatEndpoint((*server)->LocalAddr()) +
                        ", until SIGINT or SIGTERM\n");
  auto ran = loop.RunUntil([&caught] { return caught != 0; });
  (void)cli::WriteAll(2, std::string(programName) + ": " + echopeer::FormatCounters((*server)->Stats()) + "\n");
  if (!ran) {
    cli::WriteError(ran.Err().Message());
    return exitFailed;
  }
  return exitPassed;
}

// The options of a check run that the exporter's modules set instead: the first one given, or
// empty when none is.
std::string checkOptionGiven(const Config& cfg) {
  const Config defaults;
  const std::pair<bool, std::string_view> options[] = {
      {cfg.timeout != defaults.timeout, "--timeout"},
      {!cfg.localIP.empty(), "--local-ip"},
      {!cfg.user.empty(), "--user"},
      {!cfg.passwordFile.empty(), "--password-file"},
      {!cfg.secretFile.empty(), "--secret-file"},
      {!cfg.targetsFile.empty(), "--targets"},
      {!cfg.echo.empty(), "--echo"},
      {!cfg.peer.empty(), "--peer"},
      {!cfg.family.empty(), "--family"},
      {!cfg.connectTo.empty(), "--connect-to"},
      {!cfg.sni.empty(), "--sni"},
      {cfg.alpn, "--alpn"},
      {!cfg.caFile.empty(), "--ca-file"},
      {cfg.insecure, "--insecure"},
      {cfg.certWarn != defaults.certWarn, "--cert-warn"},
      {cfg.certCritical != defaults.certCritical, "--cert-critical"},
      {cfg.ttl != defaults.ttl, "--ttl"},
      {cfg.restSeparator != defaults.restSeparator, "--rest-separator"},
      {cfg.count != defaults.count, "--count"},
      {cfg.noRelayCheck, "--no-relay-check"},
      {cfg.format != defaults.format, "--format"},
      {!cfg.warning.empty(), "--warning"},
      {!cfg.critical.empty(), "--critical"},
  };
  for (const auto& [given, name] : options) {
    if (given) return std::string(name);
  }
  return "";
}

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
int execExporter(const Config& cfg) {
  const std::string path = exporterPath();
  if (path.empty()) {
    cli::WriteError(std::string(exporterName) + " not found beside " + std::string(programName) + " nor in " +
               QUORVANE_EXPORTER_FROM_BINDIR);
    return exitFailed;
  }
  std::vector<std::string> args = {std::string(programName), "--config", cfg.configFile, "--parallel",
                                    std::to_string(cfg.parallel)};
  if (!cfg.listen.empty()) args.insert(args.end(), {"--listen", cfg.listen});
  if (cfg.configCheck) args.push_back("--config-check");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  cli::WriteError("run " + path + ": " + errors::SystemText(errno));
  return exitFailed;
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + argc);
  nagiosUsage = wantsNagios(args);
  nagiosUsageService = nagiosService(args);
  auto parsed = parseArgs(args);
  if (!parsed) return usageError(parsed.Err().Message());
  Config& cfg = *parsed;
  if (cfg.help) {
    (void)cli::WriteAll(1, helpText);
    return exitPassed;
  }
  if (cfg.version) {
    (void)cli::WriteAll(1, std::string(programName) + " " + std::string(version) + " (commit " + std::string(commit) +
                          ", built " + std::string(buildDate) + ")\n");
    return exitPassed;
  }

  if (cfg.configFile.empty()) {
    if (!cfg.listen.empty()) return usageError("--listen goes with --config FILE");
    if (cfg.configCheck) return usageError("--config-check goes with --config FILE");
  } else {
    if (!cfg.uris.empty()) return usageError("--config takes no targets: each /probe request names one");
    if (auto given = checkOptionGiven(cfg); !given.empty()) {
      return usageError(given + " does not go with --config: the config's modules say how to check");
    }
    if (cfg.parallel < 1 || cfg.parallel > 10000) {
      return usageError("invalid parallel " + std::to_string(cfg.parallel) + ": want 1 to 10000");
    }
    return execExporter(cfg);
  }

  if (!cfg.echo.empty()) {
    if (!cfg.uris.empty() || !cfg.targetsFile.empty()) return usageError("--echo takes no targets");
    return runEcho(cfg.echo);
  }

  Format format;
  if (cfg.format == "text") {
    format = Format::Text;
  } else if (cfg.format == "json") {
    format = Format::JSON;
  } else if (cfg.format == "nagios") {
    format = Format::Nagios;
  } else if (cfg.format == "openmetrics") {
    format = Format::OpenMetrics;
  } else {
    return usageError("invalid format \"" + cfg.format + "\": want text, json, nagios or openmetrics");
  }
  checkreport::Thresholds thresholds;
  for (auto [text, rtt, total] : {std::tuple{&cfg.warning, &thresholds.warnRTT, &thresholds.warnTotal},
                                  std::tuple{&cfg.critical, &thresholds.critRTT, &thresholds.critTotal}}) {
    if (text->empty()) continue;
    if (format != Format::Nagios) return usageError("--warning and --critical go with --format nagios");
    auto pair = checkreport::ParseThresholdPair(*text);
    if (!pair) return usageError(pair.Err().Message());
    std::tie(*rtt, *total) = *pair;
  }
  auto timeout = parseSeconds(cfg.timeout);
  if (!timeout) return usageError(timeout.Err().Message());
  if (cfg.count < 1 || cfg.count > 100000) return usageError("invalid count " + std::to_string(cfg.count) + ": want 1 to 100000");
  if (cfg.parallel < 1 || cfg.parallel > 10000) {
    return usageError("invalid parallel " + std::to_string(cfg.parallel) + ": want 1 to 10000");
  }
  std::optional<ipaddr::Addr> localIP;
  if (!cfg.localIP.empty()) {
    localIP = ipaddr::Parse(cfg.localIP);
    if (!localIP) return usageError("invalid local IP \"" + cfg.localIP + "\"");
  }
  if (!cfg.peer.empty()) {
    if (cfg.noRelayCheck) return usageError("--peer and --no-relay-check exclude each other");
    ipaddr::SplitError splitErr;
    auto hp = ipaddr::SplitHostPort(cfg.peer, &splitErr);
    if (!hp || hp->host.empty() || hp->port.empty()) {
      return usageError("invalid peer \"" + cfg.peer + "\": want HOST:PORT");
    }
  }
  std::optional<turncheck::RelayFamily> relayFamily;
  if (cfg.family == "ipv4") {
    relayFamily = turncheck::RelayFamily::V4;
  } else if (cfg.family == "ipv6") {
    relayFamily = turncheck::RelayFamily::V6;
  } else if (!cfg.family.empty()) {
    return usageError("invalid family \"" + cfg.family + "\": want ipv4 or ipv6");
  }
  if (!cfg.connectTo.empty()) {
    if (auto ok = checkConnectTo(cfg.connectTo); !ok) return usageError(ok.Err().Message());
  }
  for (auto [value, name] : {std::pair{cfg.certWarn, "--cert-warn"}, std::pair{cfg.certCritical, "--cert-critical"}}) {
    if (value < 0 || value > 36500) {
      return usageError("invalid " + std::string(name) + " " + std::to_string(value) + ": want 0 to 36500 days");
    }
  }
  if (!cfg.caFile.empty()) {
    if (::access(cfg.caFile.c_str(), R_OK) != 0) {
      return usageError("invalid --ca-file " + text::Quote(cfg.caFile) + ": " + errors::SystemText(errno));
    }
  }
  auto global = globalSources(cfg);
  if (!global) return usageError(global.Err().Message());
  auto commandLineCreds = makeCredentials(cfg, cfg.user, *global, !cfg.passwordFile.empty());
  if (!commandLineCreds) return usageError(commandLineCreds.Err().Message());

  // The targets of the file first, in its order, then those of the command line; each with
  // its credentials: its line's own, or the command line's.
  std::vector<targeturi::Target> targets;
  std::vector<std::shared_ptr<const TURNCredentials>> creds;
  if (!cfg.targetsFile.empty()) {
    auto entries = targetfile::Read(cfg.targetsFile);
    if (!entries) return usageError(entries.Err().Message());
    for (const auto& e : *entries) {
      targets.push_back(e.target);
      if (e.user.empty() && e.passwordFile.empty() && e.secretFile.empty()) {
        creds.push_back(*commandLineCreds);
        continue;
      }
      auto own = lineCredentials(cfg, e, *global);
      if (!own) return usageError(own.Err().Message());
      creds.push_back(*own);
    }
  }
  for (const auto& uri : cfg.uris) {
    auto t = targeturi::Parse(uri);
    if (!t) return usageError(t.Err().Message());
    targets.push_back(std::move(t.Value()));
    creds.push_back(*commandLineCreds);
  }
  if (targets.empty()) return usageError("no target given");
  const bool anySecure = std::any_of(targets.begin(), targets.end(), [](const auto& t) { return t.secure; });
  const Config defaults;
  for (auto [given, name] : {std::pair{!cfg.sni.empty(), "--sni"}, std::pair{cfg.alpn, "--alpn"},
                             std::pair{!cfg.caFile.empty(), "--ca-file"}, std::pair{cfg.insecure, "--insecure"},
                             std::pair{cfg.certWarn != defaults.certWarn, "--cert-warn"},
                             std::pair{cfg.certCritical != defaults.certCritical, "--cert-critical"}}) {
    if (given && !anySecure) return usageError(std::string(name) + " goes with stuns: and turns: targets");
  }
  // GnuTLS and the trust store are loaded only for secured targets, before any check starts. A
  // CA file that GnuTLS cannot use is the command line's fault, found before anything is sent;
  // a library that cannot be loaded is each secured target's failure.
  if (anySecure && tls::Prepare(cfg.caFile) && !cfg.caFile.empty()) {
    if (auto usable = tls::CheckCAFile(cfg.caFile); !usable) {
      const errors::Error& why = usable.Err().Cause() ? *usable.Err().Cause() : usable.Err();
      return usageError("invalid --ca-file " + text::Quote(cfg.caFile) + ": " + why.Message());
    }
  }
  const diagnosis::CertificateWindows windows{cfg.certWarn, cfg.certCritical};
  thresholds.certificate = windows;
  // How each secured target's server is reached and judged.
  const auto tlsFor = [&cfg](const targeturi::Target& t) -> std::optional<tls::Options> {
    if (!t.secure) return std::nullopt;
    tls::Options o = tls::ForHost(cfg.sni.empty() ? t.host : cfg.sni);
    o.caFile = cfg.caFile;
    o.offerALPN = cfg.alpn;
    o.insecure = cfg.insecure;
    return o;
  };

  // Every check's options are made here, before any check starts, and live until the last ends.
  const size_t n = targets.size();
  std::vector<checkreport::TargetResult> results(n);
  std::vector<turncheck::Options> turnOptions(n);
  std::vector<stuncheck::Options> stunOptions(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& t = targets[i];
    results[i].target = t;
    if (isTURN(t)) {
      auto& o = turnOptions[i];
      o.server = dialAddress(t, cfg.connectTo);
      o.transport = t.transport == targeturi::Transport::TCP ? turncheck::Transport::TCP : turncheck::Transport::UDP;
      o.tls = tlsFor(t);
      if (const auto& c = creds[i]) {
        o.username = c->username;
        o.password = std::make_shared<const credentials::Secret>(c->password.View());
        results[i].restExpiry = c->restExpiry;
      }
      o.localIP = localIP;
      o.count = static_cast<int>(cfg.count);
      o.timeout = *timeout;
      o.relayCheck = !cfg.noRelayCheck;
      o.peer = cfg.peer;
      o.relayFamily = relayFamily;
    } else {
      auto& o = stunOptions[i];
      o.server = dialAddress(t, cfg.connectTo);
      o.transport = t.transport == targeturi::Transport::TCP ? stuncheck::Transport::TCP : stuncheck::Transport::UDP;
      o.tls = tlsFor(t);
      o.localIP = localIP;
      o.timeout = *timeout;
    }
  }

  cli::RaiseDescriptorLimit();
  eventloop::Loop loop;
  std::vector<bool> done(n, false);
  size_t written = 0;
  bool writeFailed = false;
  int writeErr = 0;
  const auto now = [] { return std::chrono::system_clock::now(); };

  auto finish = [&](size_t i) {
    auto& r = results[i];
    if (r.turn) {
      diagnosis::Credentials used;
      if (const auto& c = creds[i]) used = diagnosis::Credentials{c->username, c->restExpiry};
      r.cause = diagnosis::ForTURN(*r.turn, used, now());
      r.ok = r.turn->ok && !r.cause;
    } else if (r.stun) {
      r.cause = diagnosis::ForSTUN(*r.stun);
      r.ok = r.stun->ok;
    }
    // The certificate's days left, and what they and the faults --insecure let pass mean.
    checkreport::JudgeCertificate(r, cfg.insecure, windows, now());
    if (!r.ok && !r.cause) {
      r.cause = diagnosis::Cause{std::string(checkreport::NotRunID), std::string(checkreport::NotRunText)};
    }
    done[i] = true;
    // Text goes out as soon as every target before it is done, in the order given.
    if (format != Format::Text) return;
    while (written < n && done[written]) {
      if (!writeFailed && !cli::WriteAll(1, checkreport::Text(results[written]))) {
        writeFailed = true;
        writeErr = errno;
      }
      ++written;
    }
  };

  auto pool = jobpool::Pool::New(loop, static_cast<size_t>(cfg.parallel), finish, perServer);
  if (!pool) {
    cli::WriteError(pool.Err().Message());
    return exitFailed;
  }
  int caught = 0;
  auto signals = eventloop::Signals::Catch(loop, {SIGINT, SIGTERM, SIGHUP}, [&](int signo) {
    if (caught == 0) caught = signo;
    (*pool)->Cancel("interrupted by SIG" + std::string(sigabbrev_np(signo) ? sigabbrev_np(signo) : "?"));
  });
  if (!signals) {
    cli::WriteError(signals.Err().Message());
    return exitFailed;
  }
  for (size_t i = 0; i < n; ++i) {
    const bool turn = isTURN(targets[i]);
    (*pool)->Add(
        [&, i, turn](const deadline::Scope& scope) {
          return checkOne(turn, turnOptions[i], stunOptions[i], results[i], scope);
        },
        turn ? turnOptions[i].server : std::string());
  }
  // Each check keeps its own limit; past it and a margin, whatever still runs is told to stop.
  eventloop::Timer overall;
  overall.Start(loop, loop.Now() + *timeout + stopMargin, [&] { (*pool)->Cancel(deadline::Exceeded()); });
  auto ran = loop.RunUntil([&] { return (*pool)->Pending() == 0; });
  if (!ran) {
    cli::WriteError(ran.Err().Message());
    return exitFailed;
  }
  pool->reset();

  std::string tail;
  int status = exitPassed;
  for (const auto& r : results) {
    if (!r.ok) status = exitFailed;
  }
  switch (format) {
    case Format::Text:
      tail = checkreport::TextSummary(results);
      break;
    case Format::JSON:
      tail = checkreport::JSON(results);
      break;
    case Format::OpenMetrics:
      tail = checkreport::OpenMetrics(results);
      break;
    case Format::Nagios: {
      auto report = checkreport::Nagios(results, thresholds);
      tail = std::move(report.text);
      status = report.status;
      break;
    }
  }
  if (!writeFailed && !cli::WriteAll(1, tail)) {
    writeFailed = true;
    writeErr = errno;
  }
  if (caught != 0) {
    signals->reset();
    eventloop::Reraise(caught);
  }
  if (writeFailed) {
    cli::WriteError("write report: " + errors::SystemText(writeErr));
    return format == Format::Nagios ? checkreport::NagiosUnknown : exitFailed;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) { return cli::Main(run, argc, argv); }
