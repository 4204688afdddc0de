/*
 * Runs one target's STUN or TURN check and turns what it found into a verdict. Run builds the TLS
 * options with TLSFor and the dial address with DialAddress, makes TURN credentials with
 * credentialsFor, and awaits turncheck or stuncheck (and, for TURN, the optional audit). It then
 * calls Judge and WithOrigin, in that order. Judge sets ok and cause from the diagnosis, lets
 * resourcesCause replace a server's cause with this host's own, adds the certificate verdict and
 * the TURN warnings, and gives any failure still without a cause NotRunID's. NotRun and
 * NotRunQueued reuse Judge for targets that never started.
 */
#include "internal/check/targetcheck/targetcheck.h"

#include <utility>

namespace targetcheck {
namespace {

using diagnosis::Cause;

// What a TURN check sends as its credentials, and what the diagnosis is told of them.
struct TURNCredentials {
  std::string username;
  std::shared_ptr<const credentials::Secret> password;
  // Passed to Judge so diagnosis::ForTURN can weigh a refusal against the credentials actually
  // sent: a plain user name, or one with a REST API expiry.
  diagnosis::Credentials used;
  // Copied to Result::restExpiry by Run. It is set for credentials made here, and for a password
  // whose origin found an expiry in its user name.
  std::optional<std::chrono::sys_seconds> restExpiry;
};

// Logs on settings' log, when it has one.
template <class... A>
void info(const Settings& settings, logging::At head, const A&... rest) {
  if (settings.log) settings.log->Info(head, rest...);
}

// The credentials a TURN check sends: the password's, or REST API credentials made now from the
// shared secret; none without credentials.
errors::Expected<TURNCredentials> credentialsFor(const Settings& settings) {
  // Left with an empty name and a null password when no credentials are configured, which is what
  // turncheck then receives.
  TURNCredentials out;
  const Credentials* c = settings.credentials.get();
  // A password wins: when both password and sharedSecret are set, the shared secret is ignored.
  if (c && c->password) {
    out.username = c->user;
    out.password = std::make_shared<const credentials::Secret>(c->password->View());
    out.used.user = c->user;
    // A password from an ICE server list may carry a REST-form user name. The list's review found
    // its expiry, and passing it on lets the diagnosis of a refusal know it, as with credentials
    // made here.
    if (settings.origin) {
      out.used.restExpiry = settings.origin->restExpiry;
      out.restExpiry = settings.origin->restExpiry;
    }
    info(settings, "credentials: a user name and its password, from the ", c->source);
    return out;
  }
  if (c && c->sharedSecret) {
    // Made with the current wall time at the check's start, so the expiry is about now plus ttl.
    // With ttl 3600s it lands between the test's before+3600s and after+3600s.
    auto rest = credentials::NewRESTCredentials(*c->sharedSecret, c->user, std::chrono::system_clock::now(), c->ttl,
                                                c->separator);
    // A failure, such as an empty separator, comes back prefixed with MakeRESTText. Run turns it
    // into a NotRunID cause without dialling.
    if (!rest) return errors::WrapError(std::string(MakeRESTText), rest.Err());
    out.username = rest->username;
    out.password = std::make_shared<const credentials::Secret>(std::move(rest->password));
    out.used = diagnosis::Credentials{rest->username, rest->expiry};
    out.restExpiry = rest->expiry;
    // Only the source and the expiry are logged, never the secret or the password made from it.
    info(settings, "credentials: TURN REST API credentials from the shared secret of ", c->source, ", expiring ",
         diagnosis::RFC3339(rest->expiry));
    return out;
  }
  info(settings, "credentials: none");
  return out;
}

// The failed stage's error when it is of kind Exhausted: the check ran out of what this host
// gives it (descriptors, memory), not of anything the server did.
template <class StageResults>
std::optional<Cause> resourcesCause(const StageResults& stages, std::string_view (*nameOf)(size_t)) {
  // Stages are scanned in order and the first Exhausted failure wins. Its message reads "not run:
  // out of resources of this host (STAGE: ERROR)".
  for (size_t i = 0; i < stages.size(); ++i) {
    const auto& st = stages[i];
    // Stages that passed or never ran are skipped, and so are failures without an error.
    if (st.outcome != stagetimer::Outcome::Failed || !st.error || st.error->kind() != errors::Kind::Exhausted) continue;
    return Cause{std::string(NotRunResourcesID),
                 std::string(NotRunResourcesHead) + std::string(nameOf(i)) + ": " + st.error->Message() + ")"};
  }
  return std::nullopt;
}

// Stage results are indexed by the stage enum's value, so the index converts back to name the
// stage.
std::string_view turnStageName(size_t i) { return turncheck::StageName(static_cast<turncheck::Stage>(i)); }
std::string_view stunStageName(size_t i) { return stuncheck::StageName(static_cast<stuncheck::Stage>(i)); }

}  // namespace

bool IsTURN(const targeturi::Target& target) {
  return target.scheme == targeturi::Scheme::TURN || target.scheme == targeturi::Scheme::TURNS;
}

std::string Label(const Result& r) {
  // For a node "a", this gives "<canonical URI> (a)".
  return r.node.empty() ? r.target.Canonical() : r.target.Canonical() + " (" + r.node + ")";
}

std::string DialAddress(const targeturi::Target& target, std::string_view connectTo) {
  // Without connectTo, the target's own host and port are dialled.
  if (connectTo.empty()) return target.HostPort();
  if (auto hp = ipaddr::SplitHostPort(connectTo)) {
    const std::string host = hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
    return host + ":" + hp->port;
  }
  // With no port, any brackets are stripped and then re-added only for a host with a colon. Both
  // "2001:db8::7" and "[2001:db8::7]" become "[2001:db8::7]:3478" on the target's port.
  std::string host(connectTo);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(target.port);
}

std::optional<tls::Options> TLSFor(const targeturi::Target& target, const TLSSettings& settings) {
  // Plain turn: and stun: targets get no TLS options at all, whatever the settings say.
  if (!target.secure) return std::nullopt;
  tls::Options o = tls::ForHost(settings.serverName.empty() ? target.host : settings.serverName);
  o.caFile = settings.caFile;
  // ALPN follows the usage, not the transport: turns: offers the TURN token and stuns: the STUN
  // one.
  if (settings.alpn) o.alpn = IsTURN(target) ? tls::ALPNTURN : tls::ALPNSTUN;
  o.insecure = settings.insecure;
  return o;
}

void JudgeCertificate(Result& r, bool insecure, const diagnosis::CertificateWindows& windows,
                      std::chrono::system_clock::time_point now) {
  // Picks the TLS facts of whichever check ran. A Result with neither has nothing to judge. An
  // unsecured check still reaches ForCertificate, with empty facts.
  const std::optional<tls::Facts>* facts = r.turn ? &r.turn->tls : r.stun ? &r.stun->tls : nullptr;
  if (!facts) return;
  // Days are counted only when a certificate was shown. For example, a now 5.5 days before
  // notAfter gives 5.
  if (*facts && (*facts)->certificate) r.certDaysLeft = tls::DaysLeft((*facts)->certificate->notAfter, now);
  auto verdict =
      diagnosis::ForCertificate(*facts, r.turn ? r.turn->tlsFaults : r.stun->tlsFaults, insecure, windows, now);
  // Assigned, not appended, so earlier warnings are discarded. Judge calls this before it adds the
  // TURN warnings, and WithOrigin adds the origin's warnings afterwards.
  r.warnings = std::move(verdict.warnings);
  if (!verdict.failure) return;
  // A certificate failure fails only a check that passed. A check already failed keeps its own
  // cause and gets this one as a warning.
  if (r.ok) {
    r.ok = false;
    r.cause = std::move(verdict.failure);
    return;
  }
  r.warnings.push_back(std::move(*verdict.failure));
}

void Judge(Result& r, const diagnosis::Credentials& used, bool insecure, const diagnosis::CertificateWindows& windows,
           std::chrono::system_clock::time_point now, const diagnosis::Limits& limits) {
  if (r.turn) {
    // ForTURN can find a cause even when every stage passed, such as relays on private addresses
    // behind a public server address. That cause fails the target.
    r.cause = diagnosis::ForTURN(*r.turn, used, now, limits);
    r.ok = r.turn->ok && !r.cause;
    if (!r.ok) {
      // Only for a failed target: a stage that ran out of this host's resources replaces the
      // server-side cause.
      if (auto own = resourcesCause(r.turn->stages, turnStageName)) r.cause = std::move(own);
    }
  } else if (r.stun) {
    r.cause = diagnosis::ForSTUN(*r.stun);
    // ok follows the check alone; ForSTUN's result only supplies the cause.
    r.ok = r.stun->ok;
    if (!r.ok) {
      if (auto own = resourcesCause(r.stun->stages, stunStageName)) r.cause = std::move(own);
    }
  } else {
    // Neither check ran, so the target fails. A cause set beforehand, such as a credentials error,
    // is kept because nothing here overwrites it.
    r.ok = false;
  }
  JudgeCertificate(r, insecure, windows, now);
  if (r.turn) {
    for (auto& w : diagnosis::TURNWarnings(*r.turn)) r.warnings.push_back(std::move(w));
    const auto& peer = r.turn->peer;
    const ipaddr::Addr ip = peer.ip.Unmap4().value_or(peer.ip);
    // A note is added only when a peer was set, the relay delivered datagrams to it, and its
    // address is not global.
    if (peer.ip.size != 0 && r.turn->received > 0 && !ip.IsGlobal()) {
      // Loopback is 127/8 or ::1; link-local is 169.254/16 or fe80::/10, and gets no note.
      const bool loopback = ip.Is4() ? ip.bytes[0] == 127 : ip == *ipaddr::Parse("::1");
      const bool linkLocal = ip.Is4() ? ip.bytes[0] == 169 && ip.bytes[1] == 254
                                      : ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
      if (!linkLocal) {
        r.notes.push_back("the relay reached the peer " + ipaddr::FormatEndpoint(peer) + (loopback ? " on the server's loopback" : " in a private range") +
                          ": the server's peer policy lets clients reach it");
      }
    }
  }
  // The last step gives every failed Result a cause. A STUN check stopped before any stage failed,
  // and NotRun, end here with NotRunID's cause.
  if (!r.ok && !r.cause) r.cause = diagnosis::Cause{std::string(NotRunID), std::string(NotRunText)};
}

task::Task<Result> Run(targeturi::Target target, std::shared_ptr<const Settings> settings,
                       const deadline::Scope& scope) {
  // The settings pointer lives in the coroutine frame, so s stays valid across every co_await.
  const Settings& s = *settings;
  Result r;
  r.target = std::move(target);
  r.node = s.node;
  const targeturi::Target& t = r.target;
  const auto secured = TLSFor(t, s.tls);
  if (secured) {
    info(s, t.transport == ipaddr::Transport::TCP ? "TLS" : "DTLS", ": server name ", secured->verifyName,
         secured->sni.empty() ? " (an IP address: no SNI)" : "", ", trusting ",
         s.tls.caFile.empty() ? "the system's certificates" : "CA file " + s.tls.caFile,
         secured->alpn.empty() ? "" : ", offering ALPN " + secured->alpn,
         s.tls.insecure ? ", certificate faults reported only" : "");
    // GnuTLS (and the system's certificates) are loaded once, before the first secured check's
    // time is counted. A failure comes again from the handshake, which reports it.
    (void)tls::Prepare(s.tls.caFile);
  }
  // Wall time is read when judging, after the check, for the certificate's days left and the REST
  // expiry's diagnosis.
  const auto now = [] { return std::chrono::system_clock::now(); };
  diagnosis::Credentials used;
  if (IsTURN(t)) {
    auto creds = credentialsFor(s);
    // Credentials that cannot be made end the check before any dial. total stays 0, and Judge
    // keeps this cause because neither turn nor stun is set.
    if (!creds) {
      if (s.log) s.log->Error(creds.Err().Message());
      r.cause = diagnosis::Cause{std::string(NotRunID), creds.Err().Message()};
      Judge(r, used, s.tls.insecure, s.windows, now());
      WithOrigin(r, s.origin);
      co_return r;
    }
    turncheck::Options o;
    o.server = DialAddress(t, s.connectTo);
    o.transport = t.transport;
    o.tls = secured;
    o.username = std::move(creds->username);
    o.password = std::move(creds->password);
    o.localIP = s.localIP;
    o.count = s.count;
    o.size = s.size;
    o.burst = s.burst;
    o.interval = s.interval;
    o.dontFragment = s.dontFragment;
    o.timeout = s.timeout;
    o.relayCheck = s.relayCheck;
    o.peer = s.peer;
    // The second allocation's node follows the same rules as connectTo, taking the target's port
    // when it names none.
    o.crossServer = s.cross.empty() ? "" : DialAddress(t, s.cross);
    o.relayFamily = s.relayFamily;
    o.logger = s.log;
    o.software = s.software;
    o.ledger = s.ledger;
    // used is filled only here, so the early return above judges with empty credentials.
    used = std::move(creds->used);
    r.restExpiry = creds->restExpiry;
    info(s, "TURN check of ", o.server, " over ", targeturi::TransportName(t.transport),
         s.relayCheck ? ", with the relay check of " + std::to_string(o.count) + " datagrams of " +
                           std::to_string(o.size) + " bytes each way"
                      : ", allocation only",
         o.crossServer.empty() ? "" : ", the second allocation on " + o.crossServer);
    // total covers only the check: TLS loading, credential making and the audit fall outside it.
    const auto start = scope.Loop().Now();
    r.turn = co_await turncheck::AsyncRun(o, scope);
    r.total = scope.Loop().Now() - start;
    if (r.turn->strays > 0) info(s, "dropped ", r.turn->strays, " stray messages from the server");
    // The audit needs the server's resolved address, so a check that never found it skips the
    // audit.
    if (s.audit && r.turn->server.ip.size != 0) {
      info(s, "peer-policy audit of ", o.server);
      audit::Options ao;
      // The audit reuses the check's TURN options, credentials included.
      ao.turn = o;
      ao.server = r.turn->server;
      ao.policy = *s.audit;
      r.audit = co_await audit::AsyncRun(std::move(ao), scope);
    }
  } else {
    stuncheck::Options o;
    o.server = DialAddress(t, s.connectTo);
    o.transport = t.transport;
    o.tls = secured;
    o.localIP = s.localIP;
    o.timeout = s.timeout;
    o.software = s.software;
    info(s, "STUN check of ", o.server, " over ", targeturi::TransportName(t.transport));
    const auto start = scope.Loop().Now();
    r.stun = co_await stuncheck::AsyncRun(o, scope);
    r.total = scope.Loop().Now() - start;
  }
  // Only this call passes a loss limit, built from maxLossPercent.
  Judge(r, used, s.tls.insecure, s.windows, now(), diagnosis::Limits{s.maxLossPercent});
  // Runs after Judge, so a list's failure can still fail a target that passed.
  WithOrigin(r, s.origin);
  co_return r;
}

void WithOrigin(Result& r, const std::optional<Origin>& origin) {
  // The origin is recorded even when it adds no warnings and no failure.
  r.origin = origin;
  if (!origin) return;
  r.warnings.insert(r.warnings.end(), origin->warnings.begin(), origin->warnings.end());
  if (!origin->failure) return;
  // A target that already failed keeps its own cause; the list's failure sits beside it as a
  // warning.
  if (!r.ok) {
    r.warnings.push_back(*origin->failure);
    return;
  }
  r.ok = false;
  r.cause = origin->failure;
}

Result NotRun(targeturi::Target target) {
  Result r;
  r.target = std::move(target);
  // With no credentials and zero windows, Judge finds neither check set, fails the target and
  // supplies NotRunID's cause.
  Judge(r, diagnosis::Credentials{}, false, diagnosis::CertificateWindows{0, 0}, std::chrono::system_clock::now());
  return r;
}

Result NotRunQueued(targeturi::Target target, std::string_view server) {
  Result r = NotRun(std::move(target));
  // Replaces NotRun's cause. Server "turn.example.org:3478" gives "not run: waited for a free slot
  // towards turn.example.org:3478 past the run's limit".
  r.cause = Cause{std::string(NotRunQueuedID),
                  std::string(NotRunQueuedHead) + std::string(server) + std::string(NotRunQueuedTail)};
  return r;
}

}  // namespace targetcheck
