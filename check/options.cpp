/*
 * Turns the program's arguments into a checked plan of targets, and the plan's results into a
 * report and exit status. Parse fills a CommandLine from flags and target URIs, and ModeOf picks
 * help, version, exporter, echo or check from it. MakePlan validates the options through
 * commonSettings, resolves credentials from files or the environment, and gathers targets from a
 * targets file, an ICE servers list and the URIs. Many targets share one Settings through a
 * pointer to const, so ExpandAddresses, ExpandSRV and PairNodes copy it before changing anything
 * per node. Summarize then chooses the exit status and the text for the plan's format.
 */
#include "check/options.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "check/cli.h"
#include "internal/base/flags/flags.h"
#include "internal/base/text/text.h"
#include "internal/check/iceservers/iceservers.h"
#include "internal/check/targetfile/targetfile.h"
#include "internal/check/tls/tls.h"
#include "internal/check/turncheck/turncheck.h"

namespace cli {
namespace {

using errors::Error;
using errors::Expected;
using errors::NewError;

// Reads "10", "2.5", "0.3": a positive number of seconds up to a day; what names the value in
// an error ("timeout", "run timeout").
Expected<std::chrono::nanoseconds> parseSeconds(const std::string& s, std::string_view what = "timeout") {
  // Only digits and dots pass, so signs, exponents, hex, "inf" and "nan" are turned away before
  // strtod, which would otherwise accept them. For example, "1e3" is rejected here.
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos || s.front() == '.') {
    return NewError("invalid " + std::string(what) + " \"" + s + "\": want a number of seconds");
  }
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The end pointer catches text such as "1.2.3", where strtod stops at the second dot. The
  // negated test rejects both 0 and NaN.
  if (end != s.c_str() + s.size() || !(v > 0) || v > 86400) {
    return NewError("invalid " + std::string(what) + " \"" + s + "\": want more than 0 and at most 86400 seconds");
  }
  // For example, "2.5" gives 2,500,000,000 ns. The cast drops any fraction of a nanosecond.
  return std::chrono::nanoseconds(static_cast<int64_t>(v * 1e9));
}

// Reads "90s", "20ms", "5m", "1h", "2.5" (seconds): a positive time; nullopt when it is none.
std::optional<std::chrono::nanoseconds> parseTime(const std::string& s) {
  // A unit counts only when a digit stands right before it. So for "20ms" the "s" entry fails
  // because 'm' precedes it, and the "ms" entry matches. Text with no unit keeps the 1e9 scale and
  // is read as seconds.
  static constexpr std::pair<std::string_view, double> units[] = {
      {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  std::string number = s;
  double scale = 1e9;
  for (const auto& [unit, nanos] : units) {
    if (s.size() > unit.size() && s.ends_with(unit) &&
        std::isdigit(static_cast<unsigned char>(s[s.size() - unit.size() - 1]))) {
      number = s.substr(0, s.size() - unit.size());
      scale = nanos;
      break;
    }
  }
  // An unknown suffix such as "5d" stays in number and fails this character test, so the whole
  // text is rejected.
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos || number.front() == '.') {
    return std::nullopt;
  }
  char* end = nullptr;
  const double v = std::strtod(number.c_str(), &end);
  // Beyond a day nothing is allowed anyway; the bound keeps the product in range.
  if (end != number.c_str() + number.size() || !(v > 0) || v * scale > 86400e9) return std::nullopt;
  // For example, "5m" gives 5 × 60e9 = 3e11 ns, and "1h" gives 3.6e12 ns.
  return std::chrono::nanoseconds(static_cast<int64_t>(v * scale));
}

// The shape of the relay check's datagrams that cl asks for.
Expected<turncheck::Shape> shapeOf(const CommandLine& cl) {
  // An option counts as given when it differs from a default-built CommandLine. So --count set to
  // its default value does not clash with --duration.
  const CommandLine defaults;
  turncheck::Shape shape;
  if (!cl.rate.empty() && !cl.interval.empty()) return NewError("--rate and --interval exclude each other");
  if (!cl.duration.empty() && cl.count != defaults.count) return NewError("--count and --duration exclude each other");
  if (cl.burst < 1 || cl.burst > 1000) return NewError("invalid --burst " + std::to_string(cl.burst) + ": want 1 to 1000");
  shape.burst = static_cast<int>(cl.burst);
  // The bounds here keep the cast in range. turncheck::CheckShape at the end judges the finished
  // shape as a whole.
  if (cl.size < 0 || cl.size > 65535) return NewError("invalid --size " + std::to_string(cl.size) + ": want 16 to 8192 bytes");
  shape.size = static_cast<size_t>(cl.size);
  if (!cl.interval.empty()) {
    auto t = parseTime(cl.interval);
    if (!t) return NewError("invalid --interval " + text::Quote(cl.interval) + ": want a time such as 20ms or 1s");
    shape.interval = *t;
  }
  // A worked example: with --burst 4 and --rate 100, the interval is 1e9 × 4 / 100 = 40 ms, so a
  // burst of 4 goes out every 40 ms.
  if (!cl.rate.empty()) {
    char* end = nullptr;
    const double r = std::strtod(cl.rate.c_str(), &end);
    // This uses the same digits-and-dots rule as parseSeconds, with an upper limit of a million
    // datagrams a second.
    if (cl.rate.find_first_not_of("0123456789.") != std::string::npos || end != cl.rate.c_str() + cl.rate.size() ||
        !(r > 0) || r > 1e6) {
      return NewError("invalid --rate " + text::Quote(cl.rate) + ": want datagrams a second");
    }
    // The rate counts datagrams: a burst of n goes every n datagrams' time.
    shape.interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * static_cast<double>(shape.burst) / r));
  }
  // commonSettings has already rejected counts outside 1 to 100000 before calling here. The clamp
  // keeps the int cast in range regardless. --duration below replaces the count.
  shape.count = static_cast<int>(std::clamp<int64_t>(cl.count, 0, 100000));
  if (!cl.duration.empty()) {
    auto d = parseTime(cl.duration);
    if (!d) return NewError("invalid --duration " + text::Quote(cl.duration) + ": want a time such as 90s, 5m or 1h");
    // This rounds up to whole intervals, with at least one burst. For example, 90s at a 20 ms
    // interval is 4500 bursts; with --burst 2 the count becomes 9000.
    const int64_t bursts = std::max<int64_t>(1, (*d + shape.interval - std::chrono::nanoseconds(1)) / shape.interval);
    // The product is bounded before it is cast to int.
    if (bursts * shape.burst > 100000000) return NewError("sending for " + cl.duration + " is over 1 h");
    shape.count = static_cast<int>(bursts * shape.burst);
  }
  // The shape is validated here with true. MakePlan validates it again with false for each TURN
  // target that is not over TCP.
  if (auto ok = turncheck::CheckShape(shape, true); !ok) return errors::WrapError("invalid relay check", ok.Err());
  return shape;
}

// Reads "10", "2.5", "0": a percentage from 0 to 100.
std::optional<double> parsePercent(const std::string& s) {
  // This uses the same character rule as parseSeconds, but 0 is allowed here. For example, "2.5"
  // gives 2.5.
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos || s.front() == '.') return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || v < 0 || v > 100) return std::nullopt;
  return v;
}

// Used both by commonSettings for check runs and by ModeOf for the exporter, so both modes get the
// same bounds.
Expected<void> checkParallel(int64_t parallel) {
  if (parallel < 1 || parallel > 10000) {
    return NewError("invalid parallel " + std::to_string(parallel) + ": want 1 to 10000");
  }
  return {};
}

// Checks --connect-to's text: a host name or IP address, with an optional port.
Expected<void> checkConnectTo(const std::string& text) {
  // Every error message quotes the whole option text.
  const auto bad = [&text](std::string_view why) {
    return NewError("invalid --connect-to " + text::Quote(text) + ": " + std::string(why));
  };
  // host starts as the whole text for the case where the text cannot be split into host and port.
  std::string host = text, port;
  if (auto hp = ipaddr::SplitHostPort(text)) {
    host = hp->host;
    port = hp->port;
    // The five-digit limit keeps stoi within int before the range test. For example, "[::1]:3478"
    // passes with port 3478.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return bad("want a port from 1 to 65535");
    }
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return bad("want HOST[:PORT]");
  // Anything from '%' on is cut off before parsing. So a scoped address like "fe80::1%eth0" is
  // judged by its address part.
  if (ipaddr::Parse(host.substr(0, host.find('%')))) return {};
  // A name, as a target's host may be one.
  if (!targeturi::Parse("stun:" + host)) return bad("want a host name or an IP address");
  return {};
}

// The options of a check run that the exporter's modules set instead: the first one given, or
// empty when none is.
std::string checkOptionGiven(const CommandLine& cl) {
  // Each entry compares against a default-built CommandLine or tests for emptiness. The order of
  // the table decides which option the error names when several are given.
  const CommandLine defaults;
  const std::pair<bool, std::string_view> options[] = {
      {cl.timeout != defaults.timeout, "--timeout"},
      {!cl.localIP.empty(), "--local-ip"},
      {!cl.user.empty(), "--user"},
      {!cl.passwordFile.empty(), "--password-file"},
      {!cl.secretFile.empty(), "--secret-file"},
      {!cl.targetsFile.empty(), "--targets"},
      {!cl.iceServersFile.empty(), "--ice-servers"},
      {!cl.echo.empty(), "--echo"},
      {!cl.peer.empty(), "--peer"},
      {!cl.family.empty(), "--family"},
      {!cl.connectTo.empty(), "--connect-to"},
      {cl.eachAddress, "--each-address"},
      {cl.srv, "--srv"},
      {cl.wantIPv6, "--want-ipv6"},
      {cl.cross, "--cross"},
      {!cl.sni.empty(), "--sni"},
      {cl.alpn, "--alpn"},
      {!cl.caFile.empty(), "--ca-file"},
      {cl.insecure, "--insecure"},
      {cl.certWarn != defaults.certWarn, "--cert-warn"},
      {cl.certCritical != defaults.certCritical, "--cert-critical"},
      {cl.ttl != defaults.ttl, "--ttl"},
      {cl.restSeparator != defaults.restSeparator, "--rest-separator"},
      {cl.count != defaults.count, "--count"},
      {cl.size != defaults.size, "--size"},
      {!cl.rate.empty(), "--rate"},
      {!cl.interval.empty(), "--interval"},
      {cl.burst != defaults.burst, "--burst"},
      {!cl.duration.empty(), "--duration"},
      {cl.dontFragment, "--dont-fragment"},
      {!cl.maxLoss.empty(), "--max-loss"},
      {cl.noRelayCheck, "--no-relay-check"},
      {cl.noSoftware, "--no-software"},
      {cl.audit, "--audit"},
      {!cl.auditPolicy.empty(), "--audit-policy"},
      {cl.perServer != defaults.perServer, "--per-server"},
      {cl.runTimeout != defaults.runTimeout, "--run-timeout"},
      {cl.format != defaults.format, "--format"},
      {!cl.warning.empty(), "--warning"},
      {!cl.critical.empty(), "--critical"},
  };
  for (const auto& [given, name] : options) {
    // Only the first option given is reported. The empty string returned below tells ModeOf that
    // none was given.
    if (given) return std::string(name);
  }
  return "";
}

// Reads a password or secret file, with a warning when others than its owner and its group may
// read it.
Expected<credentials::Secret> readSecret(credentials::FileKind kind, const std::string& path,
                                         const Surroundings& around) {
  // The warning needs three things: the permission check succeeded, it found the file readable by
  // others, and a warn callback is set. When the permission check itself fails, nothing is said
  // and the file is still read.
  if (auto wide = credentials::ReadableByOthers(kind, path); wide && *wide && around.warn) {
    around.warn(credentials::ReadableWarning(kind, path));
  }
  return credentials::ReadSecretFile(kind, path);
}

// Where passwords and secrets come from: a file named by an option, or the environment.
struct Sources {
  // globalSources sets at most one of the two: one file option, or one environment variable, since
  // both variables together are an error.
  std::optional<credentials::Secret> password, secret;
};

// The sources of the command line and the environment.
Expected<Sources> globalSources(const CommandLine& cl, const Surroundings& around) {
  // This test runs first, so the two options are rejected before either file is read.
  if (!cl.passwordFile.empty() && !cl.secretFile.empty()) {
    return NewError("--password-file and --secret-file exclude each other");
  }
  Sources src;
  // A file given on the command line wins: the environment is then not read at all.
  if (!cl.passwordFile.empty()) {
    auto p = readSecret(credentials::FileKind::Password, cl.passwordFile, around);
    if (!p) return p.Err();
    src.password = std::move(p.Value());
    return src;
  }
  if (!cl.secretFile.empty()) {
    auto s = readSecret(credentials::FileKind::SharedSecret, cl.secretFile, around);
    if (!s) return s.Err();
    src.secret = std::move(s.Value());
    return src;
  }
  // Without an env lookup in around, a lookup that finds nothing is used, so no variable is ever
  // seen.
  auto env = credentials::ReadEnvironment(around.env ? around.env : [](const char*) -> const char* { return nullptr; });
  if (env.password && env.sharedSecret) {
    return NewError(std::string(credentials::PasswordVariable) + " and " + credentials::SecretVariable +
                    " are both set: keep one");
  }
  src.secret = std::move(env.sharedSecret);
  src.password = std::move(env.password);
  return src;
}

using SharedCredentials = std::shared_ptr<const targetcheck::Credentials>;

// The credentials of user from src; nullptr when there are none to give. A password from the
// environment counts only with a user, so that an exported variable does not stop a check
// without credentials (of an open relay, say).
Expected<SharedCredentials> makeCredentials(const CommandLine& cl, const std::string& user, const Sources& src,
                                            bool passwordFromFile) {
  // c is filled first and returned only when credentials apply; otherwise it is dropped.
  auto c = std::make_shared<targetcheck::Credentials>();
  c->user = user;
  // A password from a file applies even without a user, and then fails with the error below. A
  // password from the environment with no user is skipped. In that case src holds no secret, so
  // the result is nullptr and the check runs without credentials.
  if (src.password && (!user.empty() || passwordFromFile)) {
    if (user.empty()) return NewError("a password needs --user");
    // src stays const; each Credentials gets a Secret built from the source's view.
    c->password = credentials::Secret(src.password->View());
    return SharedCredentials(std::move(c));
  }
  // A shared secret works with an empty user too. Its ttl (in seconds) and separator come from the
  // command line.
  if (src.secret) {
    c->sharedSecret = credentials::Secret(src.secret->View());
    c->ttl = std::chrono::seconds(cl.ttl);
    c->separator = cl.restSeparator;
    // Each check makes its own credentials when it starts. Making them once now finds what
    // would stop every check (an empty separator, an expiry out of range) before any starts.
    auto trial =
        credentials::NewRESTCredentials(*c->sharedSecret, user, std::chrono::system_clock::now(), c->ttl, c->separator);
    // This returns the error that every check would meet, so the run stops before any target is
    // contacted.
    if (!trial) return trial.Err();
    return SharedCredentials(std::move(c));
  }
  if (!user.empty()) {
    return NewError("--user needs --password-file, --secret-file, " + std::string(credentials::PasswordVariable) +
                    " or " + credentials::SecretVariable);
  }
  // An empty pointer means the checks send no credentials.
  return SharedCredentials();
}

// The credentials of a line of the targets file that names its own.
Expected<SharedCredentials> lineCredentials(const CommandLine& cl, const targetfile::Entry& e, const Sources& global,
                                            const Surroundings& around) {
  // Every error is prefixed with "targets file PATH:LINE", naming the line that caused it.
  auto where = [&e, &cl](const Error& err) {
    return errors::WrapError("targets file " + cl.targetsFile + ":" + std::to_string(e.line), err);
  };
  Sources own;
  // When a line names both a password file and a secret file, the password file wins and the
  // secret file is not read.
  if (!e.passwordFile.empty()) {
    auto p = readSecret(credentials::FileKind::Password, e.passwordFile, around);
    if (!p) return where(p.Err());
    own.password = std::move(p.Value());
  } else if (!e.secretFile.empty()) {
    auto s = readSecret(credentials::FileKind::SharedSecret, e.secretFile, around);
    if (!s) return where(s.Err());
    own.secret = std::move(s.Value());
  }
  // A line's own file replaces the global sources entirely. Otherwise the global sources are used
  // with the line's user. For example, a line naming only a user picks up a password from the
  // environment.
  const bool ownFiles = own.password || own.secret;
  // passwordFromFile holds when either the line or the command line names a password file.
  auto made = makeCredentials(cl, e.user, ownFiles ? own : global, !e.passwordFile.empty() || !cl.passwordFile.empty());
  if (!made) return where(made.Err());
  return made;
}

// The settings of every target of cl but their credentials; its values checked.
Expected<targetcheck::Settings> commonSettings(const CommandLine& cl) {
  // The checks run in this order, so the first bad option found is the one reported.
  targetcheck::Settings s;
  auto timeout = parseSeconds(cl.timeout);
  if (!timeout) return timeout.Err();
  s.timeout = *timeout;
  // The count is checked before shapeOf, whose clamp then never changes a valid count.
  if (cl.count < 1 || cl.count > 100000)
    return NewError("invalid count " + std::to_string(cl.count) + ": want 1 to 100000");
  auto shape = shapeOf(cl);
  if (!shape) return shape.Err();
  s.count = shape->count;
  s.size = shape->size;
  s.burst = shape->burst;
  s.interval = shape->interval;
  s.dontFragment = cl.dontFragment;
  if (!cl.maxLoss.empty()) {
    auto loss = parsePercent(cl.maxLoss);
    if (!loss) return NewError("invalid --max-loss " + text::Quote(cl.maxLoss) + ": want a percentage from 0 to 100");
    s.maxLossPercent = *loss;
  }
  // Each call makes a new Ledger for the settings it returns.
  s.ledger = std::make_shared<turncheck::Ledger>();
  if (auto ok = checkParallel(cl.parallel); !ok) return ok.Err();
  if (!cl.localIP.empty()) {
    s.localIP = ipaddr::Parse(cl.localIP);
    if (!s.localIP) return NewError("invalid local IP \"" + cl.localIP + "\"");
  }
  if (!cl.peer.empty()) {
    if (cl.noRelayCheck) return NewError("--peer and --no-relay-check exclude each other");
    ipaddr::SplitError splitErr;
    auto hp = ipaddr::SplitHostPort(cl.peer, &splitErr);
    // Both parts must be present: "HOST:" or a bare host is rejected.
    if (!hp || hp->host.empty() || hp->port.empty())
      return NewError("invalid peer \"" + cl.peer + "\": want HOST:PORT");
  }
  // This is copied even when empty, meaning no peer was given.
  s.peer = cl.peer;
  s.relayCheck = !cl.noRelayCheck;
  // An empty --family leaves relayFamily at its Settings default.
  if (cl.family == "ipv4") {
    s.relayFamily = ipaddr::Family::V4;
  } else if (cl.family == "ipv6") {
    s.relayFamily = ipaddr::Family::V6;
  } else if (!cl.family.empty()) {
    return NewError("invalid family \"" + cl.family + "\": want ipv4 or ipv6");
  }
  if (!cl.connectTo.empty()) {
    if (cl.eachAddress) return NewError("--connect-to and --each-address exclude each other");
    if (cl.srv) return NewError("--connect-to and --srv exclude each other");
  }
  if (cl.eachAddress && cl.srv) return NewError("--each-address and --srv exclude each other");
  if (cl.cross && !cl.eachAddress && !cl.srv) return NewError("--cross needs --each-address or --srv");
  if (cl.cross && !cl.peer.empty()) return NewError("--cross and --peer exclude each other");
  if (cl.cross && cl.noRelayCheck) return NewError("--cross and --no-relay-check exclude each other");
  if (!cl.connectTo.empty()) {
    // The text is checked after the combination rules, so a clash between options is reported
    // first.
    if (auto ok = checkConnectTo(cl.connectTo); !ok) return ok.Err();
  }
  s.connectTo = cl.connectTo;
  // Both certificate windows are counted in days, and each must be between 0 and 36500.
  for (auto [value, name] : {std::pair{cl.certWarn, "--cert-warn"}, std::pair{cl.certCritical, "--cert-critical"}}) {
    if (value < 0 || value > 36500) {
      return NewError("invalid " + std::string(name) + " " + std::to_string(value) + ": want 0 to 36500 days");
    }
  }
  s.windows = diagnosis::CertificateWindows{cl.certWarn, cl.certCritical};
  // access only tests that this process can read the file; MakePlan later checks that GnuTLS can
  // use it. errno holds the reason access gave.
  if (!cl.caFile.empty() && ::access(cl.caFile.c_str(), R_OK) != 0) {
    return NewError("invalid --ca-file " + text::Quote(cl.caFile) + ": " + errors::SystemText(errno));
  }
  s.tls = targetcheck::TLSSettings{cl.sni, cl.caFile, cl.alpn, cl.insecure};
  if (!cl.audit && !cl.auditPolicy.empty()) return NewError("--audit-policy goes with --audit");
  // This is validated even without --audit, which lets MakePlan dereference SeverityOf's result
  // without a check.
  if (!audit::SeverityOf(cl.auditFail)) {
    return NewError("invalid --audit-fail " + text::Quote(cl.auditFail) + ": want high, medium, low or info");
  }
  if (cl.audit) {
    // emplace sets default audit rules; a policy file, when named, replaces them.
    s.audit.emplace();
    if (!cl.auditPolicy.empty()) {
      auto rules = audit::ReadPolicy(cl.auditPolicy);
      if (!rules) return rules.Err();
      s.audit = std::move(rules.Value());
    }
  }
  return s;
}

}  // namespace

Expected<CommandLine> Parse(const std::vector<std::string>& args) {
  CommandLine cl;
  flags::Set set;
  // Each call binds a CommandLine field to a long name and, for some, a short one.
  set.Text(&cl.timeout, {"timeout", "t"});
  set.Text(&cl.localIP, {"local-ip", "l"});
  set.Text(&cl.user, {"user"});
  set.Text(&cl.passwordFile, {"password-file"});
  set.Text(&cl.secretFile, {"secret-file"});
  set.Text(&cl.targetsFile, {"targets"});
  set.Text(&cl.iceServersFile, {"ice-servers"});
  set.Text(&cl.echo, {"echo"});
  set.Text(&cl.peer, {"peer"});
  set.Text(&cl.family, {"family"});
  set.Text(&cl.connectTo, {"connect-to"});
  set.Bool(&cl.eachAddress, {"each-address"});
  set.Bool(&cl.srv, {"srv"});
  set.Bool(&cl.wantIPv6, {"want-ipv6"});
  set.Bool(&cl.cross, {"cross"});
  set.Text(&cl.sni, {"sni"});
  set.Bool(&cl.alpn, {"alpn"});
  set.Text(&cl.caFile, {"ca-file"});
  set.Bool(&cl.insecure, {"insecure"});
  set.Int(&cl.certWarn, {"cert-warn"});
  set.Int(&cl.certCritical, {"cert-critical"});
  set.Int(&cl.ttl, {"ttl"});
  set.Text(&cl.restSeparator, {"rest-separator"});
  set.Int(&cl.count, {"count"});
  set.Int(&cl.size, {"size"});
  set.Text(&cl.rate, {"rate"});
  set.Text(&cl.interval, {"interval"});
  set.Int(&cl.burst, {"burst"});
  set.Text(&cl.duration, {"duration"});
  set.Bool(&cl.dontFragment, {"dont-fragment"});
  set.Text(&cl.maxLoss, {"max-loss"});
  set.Bool(&cl.noRelayCheck, {"no-relay-check"});
  set.Bool(&cl.noSoftware, {"no-software"});
  set.Bool(&cl.audit, {"audit"});
  set.Text(&cl.auditPolicy, {"audit-policy"});
  set.Text(&cl.auditFail, {"audit-fail"});
  set.Int(&cl.parallel, {"parallel"});
  set.Int(&cl.perServer, {"per-server"});
  set.Text(&cl.runTimeout, {"run-timeout"});
  set.Text(&cl.format, {"format"});
  set.Text(&cl.warning, {"warning", "w"});
  set.Text(&cl.critical, {"critical", "c"});
  set.Text(&cl.listen, {"listen"});
  set.Text(&cl.webConfig, {"web-config"});
  set.Int(&cl.maxConnections, {"max-connections"});
  set.Text(&cl.configFile, {"config"});
  set.Bool(&cl.configCheck, {"config-check"});
  set.Bool(&cl.help, {"help", "h"});
  set.Bool(&cl.version, {"version", "V"});
  // Everything after the first "--" becomes a target without being read as flags.
  auto dashes = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> rest(args.begin(), dashes);
  while (!rest.empty()) {
    // set.Parse returns the arguments it did not take, and the front of those is the next target,
    // so flags may follow targets. For example, ["-t","5","stun:a","--count","3"] gives timeout
    // "5", uris ["stun:a"] and count 3.
    auto left = set.Parse(rest);
    if (!left) return left.Err();
    rest = std::move(left.Value());
    // When nothing is left, every argument before "--" was taken as a flag or its value.
    if (rest.empty()) break;
    cl.uris.push_back(rest.front());
    rest.erase(rest.begin());
  }
  if (dashes != args.end()) cl.uris.insert(cl.uris.end(), dashes + 1, args.end());
  return cl;
}

// Reads the raw arguments, so it still works when Parse has failed and a usage error must be
// shaped.
UsageForm UsageFormOf(const std::vector<std::string>& args) {
  UsageForm form;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The search for the format stops at "--", since targets follow it.
    if (a == "--") break;
    // "--format" is reduced to "-format", so one-dash and two-dash spellings match alike.
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-format=nagios" || (a == "-format" && i + 1 < args.size() && args[i + 1] == "nagios")) {
      form.nagios = true;
      break;
    }
  }
  bool anySTUN = false;
  // This loop scans every argument, including those after "--", case-insensitively. Any argument
  // starting with "turn" keeps the default service, so ["stun:a","turn:b"] is not reported as
  // STUN.
  for (const auto& a : args) {
    const std::string lower = text::ToLower(a);
    if (lower.starts_with("turn")) return form;
    anySTUN = anySTUN || lower.starts_with("stun");
  }
  if (anySTUN) form.service = "STUN";
  return form;
}

UsageOutput UsageError(const UsageForm& form, std::string_view message) {
  // With --format nagios a usage error becomes a Nagios line with the UNKNOWN status; otherwise it
  // is an error line with a pointer to --help and ExitUsage.
  if (form.nagios)
    return UsageOutput{1, checkreport::NagiosUsageError(form.service, message), checkreport::NagiosUnknown};
  return UsageOutput{2, ErrorLine(std::string(message) + " (see --help)"), ExitUsage};
}

Expected<Mode> ModeOf(const CommandLine& cl) {
  // Help is tested before version, and both before anything else, so --help wins over any other
  // option.
  if (cl.help) return Mode::Help;
  if (cl.version) return Mode::Version;
  if (cl.configFile.empty()) {
    if (!cl.listen.empty()) return NewError("--listen goes with --config FILE");
    if (!cl.webConfig.empty()) return NewError("--web-config goes with --config FILE");
    // -1 is the value of --max-connections when it is not given.
    if (cl.maxConnections != -1) return NewError("--max-connections goes with --config FILE");
    if (cl.configCheck) return NewError("--config-check goes with --config FILE");
  } else {
    // Exporter mode takes its targets from /probe requests, so command-line targets and check
    // options are refused.
    if (!cl.uris.empty()) return NewError("--config takes no targets: each /probe request names one");
    if (auto given = checkOptionGiven(cl); !given.empty()) {
      return NewError(given + " does not go with --config: the config's modules say how to check");
    }
    if (auto ok = checkParallel(cl.parallel); !ok) return ok.Err();
    if (cl.maxConnections != -1 && (cl.maxConnections < 1 || cl.maxConnections > 1'000'000)) {
      return NewError("invalid max-connections " + std::to_string(cl.maxConnections) + ": want 1 to 1000000");
    }
    return Mode::Exporter;
  }
  // Echo mode needs no targets, so targets and a targets file are refused with it.
  if (!cl.echo.empty()) {
    if (!cl.uris.empty() || !cl.targetsFile.empty()) return NewError("--echo takes no targets");
    return Mode::Echo;
  }
  return Mode::Check;
}

Expected<ipaddr::Endpoint> EchoAddress(const std::string& text) {
  auto hp = ipaddr::SplitHostPort(text);
  std::optional<ipaddr::Addr> ip = hp ? ipaddr::Parse(hp->host) : std::nullopt;
  int64_t port = -1;
  // The port stays -1 unless it is 1 to 5 digits, which also keeps stoll from overflowing. The
  // host must be an IP literal, not a name. For example, "[::1]:3478" gives ::1 and port 3478.
  if (hp && !hp->port.empty() && hp->port.size() <= 5 &&
      hp->port.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoll(hp->port);
  }
  if (!ip || port < 1 || port > 65535) {
    return NewError("invalid echo address " + text::Quote(text) + ": want IP:PORT, [IPv6]:PORT");
  }
  return ipaddr::Endpoint{*ip, static_cast<uint16_t>(port)};
}

std::vector<PlannedTarget> ExpandAddresses(const PlannedTarget& planned, const std::vector<ipaddr::Addr>& found,
                                           bool wantIPv6, std::vector<std::string>& notes,
                                           std::vector<std::string>& warnings) {
  // Duplicates are dropped and the first order is kept.
  std::vector<ipaddr::Addr> addrs;
  for (const auto& a : found) {
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  const std::string name = planned.target.Canonical();
  // This holds when every address is IPv4 or IPv4-mapped, and also when none was found.
  // --want-ipv6 turns the note into a warning.
  if (std::none_of(addrs.begin(), addrs.end(), [](const ipaddr::Addr& a) { return !a.Is4In6OrIs4(); })) {
    const std::string noAAAA = name + ": " + planned.target.host + " has no AAAA record: no node checked over IPv6";
    (wantIPv6 ? warnings : notes).push_back(noAAAA);
  }
  // Addresses past MaxNodesPerName are named in a warning and left out of the checks.
  if (addrs.size() > MaxNodesPerName) {
    std::string rest;
    for (size_t i = MaxNodesPerName; i < addrs.size(); ++i) rest += (rest.empty() ? "" : ", ") + ipaddr::Format(addrs[i]);
    warnings.push_back(name + ": " + std::to_string(addrs.size()) + " addresses, " +
                       std::to_string(addrs.size() - MaxNodesPerName) + " not checked: " + rest);
    addrs.resize(MaxNodesPerName);
  }
  std::vector<PlannedTarget> out;
  for (const auto& a : addrs) {
    // Each node gets its own copy of the shared settings, dialled at its address, which also
    // labels the node. An empty list of addresses gives no targets.
    auto s = std::make_shared<targetcheck::Settings>(*planned.settings);
    s->connectTo = ipaddr::Format(a);
    s->node = s->connectTo;
    out.push_back(PlannedTarget{planned.target, std::move(s)});
  }
  return out;
}

std::string SRVName(const PlannedTarget& planned) {
  const auto& t = planned.target;
  // For example, a secure TURN target over TCP asks ServiceName for "turns" and "tcp"; a plain
  // STUN target over UDP asks for "stun" and "udp".
  const std::string service = std::string(targetcheck::IsTURN(t) ? "turn" : "stun") + (t.secure ? "s" : "");
  return srvlookup::ServiceName(service, t.transport == ipaddr::Transport::TCP ? "tcp" : "udp", t.host);
}

std::vector<PlannedTarget> ExpandSRV(const PlannedTarget& planned, const srvlookup::Answer& answer,
                                     std::vector<std::string>& notes, std::vector<std::string>& warnings) {
  const std::string name = planned.target.Canonical();
  // With no records, the target is returned as it is, so its host is dialled directly. declined
  // only changes the wording of the note.
  if (answer.records.empty()) {
    notes.push_back(name + ": " + SRVName(planned) +
                    (answer.declined ? " declines the service (target \".\")" : " has no SRV record") +
                    ": the host itself is checked");
    return {planned};
  }
  std::vector<srvlookup::Record> records = answer.records;
  // Records stay in the answer's order, and those past MaxNodesPerName are named in a warning and
  // dropped.
  if (records.size() > MaxNodesPerName) {
    std::string rest;
    for (size_t i = MaxNodesPerName; i < records.size(); ++i) {
      rest += (rest.empty() ? "" : ", ") + records[i].target + ":" + std::to_string(records[i].port);
    }
    warnings.push_back(name + ": " + std::to_string(records.size()) + " SRV records, " +
                       std::to_string(records.size() - MaxNodesPerName) + " not checked: " + rest);
    records.resize(MaxNodesPerName);
  }
  std::vector<PlannedTarget> out;
  for (const auto& r : records) {
    auto s = std::make_shared<targetcheck::Settings>(*planned.settings);
    // A target containing ':' is an IPv6 literal; it gets brackets so that host and port can be
    // told apart. For example, "relay1.host" with port 5349 gives "relay1.host:5349".
    const std::string host = r.target.find(':') != std::string::npos ? "[" + r.target + "]" : r.target;
    s->connectTo = host + ":" + std::to_string(r.port);
    s->node = s->connectTo;
    // For a secure target, the certificate name defaults to the record's target unless --sni gave
    // one, and the node's label shows that name.
    if (planned.target.secure) {
      if (s->tls.serverName.empty()) s->tls.serverName = r.target;
      s->node += ", certificate name " + s->tls.serverName;
    }
    out.push_back(PlannedTarget{planned.target, std::move(s)});
  }
  return out;
}

void PairNodes(std::vector<PlannedTarget>& nodes) {
  // With fewer than two nodes there is nothing to cross with.
  if (nodes.size() < 2) return;
  std::vector<std::string> dialled;
  for (const auto& n : nodes) dialled.push_back(n.settings->connectTo);
  // Each node is crossed with the next, and the last with the first. For nodes A, B and C that
  // gives A with B, B with C, and C with A. Settings are copied because they are shared and const.
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto s = std::make_shared<targetcheck::Settings>(*nodes[i].settings);
    s->cross = dialled[(i + 1) % nodes.size()];
    s->node += ", crossed with " + s->cross;
    nodes[i].settings = std::move(s);
  }
}

Expected<Plan> MakePlan(const CommandLine& cl, const Surroundings& caller) {
  // A warning is given once a run, however many lines of a targets file name the same file.
  Surroundings around = caller;
  if (caller.warn) {
    // The set is held by shared_ptr inside the lambda, so every copy of around remembers the same
    // warnings already given.
    around.warn = [told = std::make_shared<std::set<std::string>>(), warn = caller.warn](const std::string& w) {
      if (told->insert(w).second) warn(w);
    };
  }
  Plan plan;
  // The format is read first, because the thresholds below are allowed only with nagios.
  if (cl.format == "text") {
    plan.format = Format::Text;
  } else if (cl.format == "json") {
    plan.format = Format::JSON;
  } else if (cl.format == "nagios") {
    plan.format = Format::Nagios;
  } else if (cl.format == "openmetrics") {
    plan.format = Format::OpenMetrics;
  } else {
    return NewError("invalid format \"" + cl.format + "\": want text, json, nagios or openmetrics");
  }
  auto& th = plan.thresholds;
  // The loop runs once for --warning and once for --critical, each writing the RTT, total and loss
  // ranges of its own level.
  for (auto [given, rtt, total, loss] : {std::tuple{&cl.warning, &th.warnRTT, &th.warnTotal, &th.warnLoss},
                                         std::tuple{&cl.critical, &th.critRTT, &th.critTotal, &th.critLoss}}) {
    if (given->empty()) continue;
    if (plan.format != Format::Nagios) return NewError("--warning and --critical go with --format nagios");
    auto ranges = checkreport::ParseThresholds(*given);
    if (!ranges) return ranges.Err();
    *rtt = ranges->rtt;
    *total = ranges->total;
    *loss = ranges->loss;
  }
  auto common = commonSettings(cl);
  if (!common) return common.Err();
  // With --no-software, software keeps its Settings default.
  if (!cl.noSoftware) common->software = around.software;
  // The dereference relies on commonSettings having already rejected a bad --audit-fail.
  plan.auditFail = *audit::SeverityOf(cl.auditFail);
  plan.parallel = static_cast<size_t>(cl.parallel);
  if (cl.perServer < 1 || cl.perServer > MaxPerServer) {
    return NewError("invalid per-server " + std::to_string(cl.perServer) + ": want 1 to " + std::to_string(MaxPerServer));
  }
  plan.perServer = static_cast<size_t>(cl.perServer);
  auto runTimeout = parseSeconds(cl.runTimeout, "run timeout");
  if (!runTimeout) return runTimeout.Err();
  plan.runTimeout = *runTimeout;
  plan.eachAddress = cl.eachAddress;
  plan.srv = cl.srv;
  plan.wantIPv6 = cl.wantIPv6;
  plan.cross = cl.cross;
  th.certificate = common->windows;

  auto global = globalSources(cl, around);
  if (!global) return global.Err();
  // These credentials are built even when a targets file is given, because lines that name no
  // credentials of their own use them.
  auto commandLineCreds = makeCredentials(cl, cl.user, *global, !cl.passwordFile.empty());
  if (!commandLineCreds) return commandLineCreds.Err();
  const auto settingsWith = [&common](SharedCredentials creds) {
    auto s = std::make_shared<targetcheck::Settings>(*common);
    s->credentials = std::move(creds);
    return std::shared_ptr<const targetcheck::Settings>(std::move(s));
  };
  // One Settings object is shared by every URI target and by every plain line of the targets file.
  const auto commandLineSettings = settingsWith(*commandLineCreds);

  if (!cl.targetsFile.empty()) {
    auto entries = targetfile::Read(cl.targetsFile);
    if (!entries) return entries.Err();
    for (const auto& e : *entries) {
      // A line naming no user, password file or secret file shares the command line's settings.
      if (e.user.empty() && e.passwordFile.empty() && e.secretFile.empty()) {
        plan.targets.push_back(PlannedTarget{e.target, commandLineSettings});
        continue;
      }
      auto own = lineCredentials(cl, e, *global, around);
      if (!own) return own.Err();
      plan.targets.push_back(PlannedTarget{e.target, settingsWith(*own)});
    }
  }
  if (!cl.iceServersFile.empty()) {
    // The list brings its own credentials, so the command line's credential options are refused
    // with it.
    for (auto [given, name] : {std::pair{!cl.user.empty(), "--user"}, std::pair{!cl.passwordFile.empty(), "--password-file"},
                               std::pair{!cl.secretFile.empty(), "--secret-file"}}) {
      if (given) return NewError(std::string(name) + " does not go with --ice-servers: the list carries its credentials");
    }
    auto entries = iceservers::Read(cl.iceServersFile);
    if (!entries) return entries.Err();
    auto advertised = iceservers::Review(*entries, cl.restSeparator, std::chrono::system_clock::now());
    if (!advertised) return advertised.Err();
    // "-" names standard input; the name given here labels the list's targets.
    const std::string name = cl.iceServersFile == "-" ? "standard input" : cl.iceServersFile;
    for (auto& p : iceservers::Plan(name, *entries, std::move(*advertised), *common)) {
      plan.targets.push_back(PlannedTarget{std::move(p.target), std::move(p.settings)});
    }
  }
  // Targets are added in this order: the targets file, then the ICE servers, then the URIs.
  for (const auto& uri : cl.uris) {
    auto t = targeturi::Parse(uri);
    if (!t) return t.Err();
    plan.targets.push_back(PlannedTarget{std::move(t.Value()), commandLineSettings});
  }
  if (plan.targets.empty()) return NewError("no target given");
  // A datagram that fits a stream may be too large for UDP.
  const turncheck::Shape shape{common->count, common->size, common->burst, common->interval};
  for (const auto& t : plan.targets) {
    // Only the relay checks of TURN targets over a transport other than TCP are validated again
    // for datagram limits.
    if (!common->relayCheck || !targetcheck::IsTURN(t.target) || t.target.transport == ipaddr::Transport::TCP) continue;
    if (auto ok = turncheck::CheckShape(shape, false); !ok) {
      return errors::WrapError("invalid relay check of " + t.target.Canonical(), ok.Err());
    }
  }
  // Unless given, the run's limit grows with sends longer than the default relay check's.
  if (cl.runTimeout == DefaultRunTimeout) plan.runTimeout += std::max(std::chrono::nanoseconds(0), shape.SendTime() - turncheck::Shape{}.SendTime());
  const bool anySecure =
      std::any_of(plan.targets.begin(), plan.targets.end(), [](const auto& t) { return t.target.secure; });
  const CommandLine defaults;
  for (auto [given, name] :
       {std::pair{!cl.sni.empty(), "--sni"}, std::pair{cl.alpn, "--alpn"}, std::pair{!cl.caFile.empty(), "--ca-file"},
        std::pair{cl.insecure, "--insecure"}, std::pair{cl.certWarn != defaults.certWarn, "--cert-warn"},
        std::pair{cl.certCritical != defaults.certCritical, "--cert-critical"}}) {
    // TLS options with no stuns: or turns: target among the targets are errors.
    if (given && !anySecure) return NewError(std::string(name) + " goes with stuns: and turns: targets");
  }
  // GnuTLS and the trust store are loaded only for secured targets, before any check starts. A
  // CA file that GnuTLS cannot use is the command line's fault, found before anything is sent;
  // a library that cannot be loaded is each secured target's failure.
  if (anySecure && tls::Prepare(cl.caFile) && !cl.caFile.empty()) {
    if (auto usable = tls::CheckCAFile(cl.caFile); !usable) {
      // The cause, when there is one, is preferred, so the message shows the underlying reason
      // without the wrapping text.
      const Error& why = usable.Err().Cause() ? *usable.Err().Cause() : usable.Err();
      return NewError("invalid --ca-file " + text::Quote(cl.caFile) + ": " + why.Message());
    }
  }
  return plan;
}

Summary Summarize(const Plan& plan, const std::vector<targetcheck::Result>& results) {
  Summary out;
  // The run fails when any result is not ok, or when the audit fails at the plan's --audit-fail
  // severity.
  const bool anyFailed = std::any_of(results.begin(), results.end(), [](const auto& r) { return !r.ok; });
  const bool auditFailed = checkreport::AuditFails(results, plan.auditFail);
  out.status = anyFailed || auditFailed ? ExitFailed : ExitPassed;
  switch (plan.format) {
    case Format::Text:
      out.text = checkreport::TextSummary(results);
      break;
    case Format::JSON:
      out.text = checkreport::JSON(results);
      break;
    case Format::OpenMetrics:
      out.text = checkreport::OpenMetrics(results);
      break;
    case Format::Nagios: {
      auto report = checkreport::Nagios(results, plan.thresholds, plan.notes);
      out.text = std::move(report.text);
      // Nagios replaces the status with its own, which also weighs the --warning and --critical
      // thresholds.
      out.status = report.status;
      break;
    }
  }
  return out;
}

}  // namespace cli
