#include "internal/check/diagnosis/diagnosis.h"

#include <ctime>
#include <utility>

#include "internal/base/errors/errors.h"
#include "internal/wire/stunmsg/stunmsg.h"

namespace diagnosis {
namespace {

using turncheck::Stage;

// What mends each cause of a secured target's transport and certificate, by id.
constexpr std::pair<std::string_view, std::string_view> tlsChanges[] = {
    {"no_tls_listener",
     "point the stuns:/turns: target at the server's TLS port (coturn's tls-listening-port, 5349 by default), or "
     "use stun:/turn: for a plain port; over TCP a port that takes the connection but never answers the hello is "
     "no TLS listener"},
    {TLSNotSTUNID,
     "point the target at the STUN/TURN server's own TLS port, or have the TLS router in front (SNI/ALPN on 443) send "
     "this name, or ALPN \"stun.turn\"/\"stun.nat-discovery\" (--alpn), to the STUN/TURN server"},
    {"no_intermediate",
     "for a private CA, give its certificate to the check with --ca-file; for a public one, have the server send "
     "the full chain (coturn's cert= file holds the certificate, then the intermediates: fullchain.pem)"},
};

// The stage as the report shows it: the allocation under test is "allocate", the parts of
// the relay check are named within it.
std::string reportName(Stage s) {
  switch (s) {
    case Stage::AllocateA:
      return "allocate";
    case Stage::AllocateB:
    case Stage::Permissions:
    case Stage::ChannelBind:
    case Stage::RoundTrip:
      return "relay check, " + std::string(turncheck::StageName(s));
    default:
      return std::string(turncheck::StageName(s));
  }
}

// The request whose answer failed the stage: "Allocate", "CreatePermission", "ChannelBind".
std::string requestName(Stage s) {
  switch (s) {
    case Stage::AllocateA:
    case Stage::AllocateB:
      return "Allocate";
    case Stage::Permissions:
      return "CreatePermission";
    case Stage::ChannelBind:
      return "ChannelBind";
    default:
      return reportName(s);
  }
}

// The common causes of a stage that ended without an answer or a connection: the time limit
// passed or the retransmissions ran out (TimedOut), or the port refused (Refused: a TCP reset,
// or over UDP the ICMP answer that nothing listens).
std::optional<Cause> transportCause(std::string_view stage, const errors::Error& error) {
  if (error.kind() == errors::Kind::TimedOut) {
    return Cause{"no_answer", "no answer from the server in time (" + std::string(stage) +
                                  "): it may be down, or a firewall may drop the traffic"};
  }
  if (error.kind() == errors::Kind::Refused) {
    return Cause{"connection_refused", "the server refused the connection: nothing listens on that port"};
  }
  return std::nullopt;
}

// What ended a stage on a stream: the server's end of the connection (a TLS alert among them:
// it closes the session), or what arrived that begins no message, whose framing is then lost.
std::optional<Cause> streamCause(std::string_view stage, const errors::Error& error) {
  if (error.kind() == errors::Kind::Closed) {
    return Cause{"stream_closed", "the server closed the connection (" + std::string(stage) + "): " + error.Message()};
  }
  if (error.kind() == errors::Kind::Framing) {
    return Cause{"invalid_frame", "the server sent what is not a STUN or ChannelData message (" + std::string(stage) +
                                      "): " + error.Message()};
  }
  return std::nullopt;
}

// The words of a relay family.
std::string familyName(ipaddr::Family f) { return f == ipaddr::Family::V6 ? "IPv6" : "IPv4"; }

// The cause of a failed handshake or of a secured connection refused: the first fault's id with
// the stage's text, which names every fault.
std::optional<Cause> securedCause(bool secured, bool handshake, bool connect, const std::vector<tls::Fault>& faults,
                                  const errors::Error& error) {
  if (!secured) return std::nullopt;
  // The faults' own text: a handshake that the deadline ended has the scope's error on its stage.
  if (handshake && !faults.empty()) return Cause{std::string(tls::CauseID(faults.front().cause)), tls::FaultsText(faults)};
  if (connect && error.kind() == errors::Kind::Refused) {
    return Cause{std::string(tls::CauseID(tls::Cause::NoTLSListener)),
                 "no TLS listener: the server refused the connection"};
  }
  return std::nullopt;
}

// A handshake that completed, then no STUN answer to the first request over the session: what
// answers on that TLS port is another service (a web server, or the router in front of one).
// A STUN error response or a challenge would be STUN, and so is not this.
std::optional<Cause> notSTUNCause(const errors::Error& error) {
  std::string what;
  switch (error.kind()) {
    case errors::Kind::TimedOut:
      what = "nothing came back to the STUN request in time";
      break;
    case errors::Kind::Closed:
      what = "the server closed the connection at the STUN request (" + error.Message() + ")";
      break;
    case errors::Kind::Framing:
      what = "it answered what is not STUN (" + error.Message() + ")";
      break;
    default:
      return std::nullopt;
  }
  return Cause{std::string(TLSNotSTUNID), std::string(TLSNotSTUNHead) + what};
}

Cause generic(std::string_view stage, const errors::Error& error) {
  return Cause{"failed", std::string(stage) + ": " + error.Message()};
}

// The failure of the stage that failed; a failed stage always records one.
const errors::Error& failureOf(const stagetimer::StageResult& stage) {
  static const errors::Error none("no error recorded");
  return stage.error ? *stage.error : none;
}

}  // namespace

std::string RFC3339(std::chrono::sys_seconds t) {
  const std::time_t secs = t.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

CertificateVerdict ForCertificate(const std::optional<tls::Facts>& facts, const std::vector<tls::Fault>& faults,
                                  bool insecure, const CertificateWindows& windows,
                                  std::chrono::system_clock::time_point now) {
  CertificateVerdict v;
  if (insecure) {
    for (const auto& f : faults) {
      if (tls::IsCertificateCause(f.cause)) v.warnings.push_back({std::string(tls::CauseID(f.cause)), f.text});
    }
  }
  if (!facts || !facts->certificate) return v;
  const auto notAfter = facts->certificate->notAfter;
  if (notAfter <= now) return v;
  const int64_t days = tls::DaysLeft(notAfter, now);
  if (days >= windows.warnDays && days >= windows.criticalDays) return v;
  const bool critical = days < windows.criticalDays;
  Cause c{"cert_expiring", "certificate expires in " + std::to_string(days) + (days == 1 ? " day" : " days") + ", on " +
                               tls::FormatTime(notAfter) + " (" + (critical ? "critical" : "warning") +
                               " below " + std::to_string(critical ? windows.criticalDays : windows.warnDays) +
                               " days)"};
  if (critical && !insecure) {
    v.failure = std::move(c);
  } else {
    v.warnings.push_back(std::move(c));
  }
  return v;
}

std::optional<Cause> ForTURN(const turncheck::Result& r, const Credentials& creds,
                             std::chrono::system_clock::time_point now) {
  if (r.openRelay) return Cause{"open_relay", std::string(OpenRelayText)};

  // A relayed address that only the server's own network reaches, handed out by a server that
  // the Internet reaches: peers elsewhere cannot send to it, whatever the relay check saw here.
  for (const auto* relayed : {&r.relayedA, &r.relayedB}) {
    if (relayed->ip.size == 0 || relayed->ip.IsGlobal() || !r.server.ip.IsGlobal()) continue;
    return Cause{"external_ip_unset", "the relayed address " + ipaddr::FormatEndpoint(*relayed) +
                                          " is private while the server's address " +
                                          ipaddr::FormatEndpoint(r.server) +
                                          " is public: the server's \"external-ip\" is probably unset"};
  }
  if (!r.failed) return std::nullopt;

  const Stage stage = *r.failed;
  const errors::Error& error = failureOf(r.At(stage));
  const std::string name = reportName(stage);
  const bool allocating = stage == Stage::AllocateA || stage == Stage::AllocateB;
  // The code of the error response that ended the stage, if one did.
  const std::optional<int> code =
      error.kind() == errors::Kind::ErrorResponse ? error.stunCode() : std::optional<int>();
  using Code = stunmsg::Code;

  if (allocating && code == Code::Unauthorized && creds.user.empty()) {
    return Cause{"credentials_required",
                 "the server asks for credentials (401) and none were given: use --user with --password-file, "
                 "or --secret-file"};
  }
  if (allocating && code == Code::Unauthorized) {
    if (creds.restExpiry) {
      std::string text =
          "wrong shared secret or clock skew: the server refused the time-limited credentials (401) of user \"" +
          creds.user + "\", whose expiry is " + RFC3339(*creds.restExpiry) + " (" +
          std::to_string(creds.restExpiry->time_since_epoch().count()) + ")";
      if (*creds.restExpiry <= now) text += ", which has passed";
      return Cause{"rest_credentials_refused", text};
    }
    return Cause{"wrong_credentials",
                 "wrong password or realm: the server refused the signed Allocate (401) of user \"" + creds.user + "\""};
  }
  if (allocating && code == Code::AllocationQuotaReached) {
    return Cause{"quota",
                 "the user's allocation quota is reached (486): other allocations of this user are in use, or "
                 "were not released"};
  }
  if (code == Code::TryAlternate && r.alternateServer) {
    return Cause{"alternate_server", "the server redirects to " + ipaddr::FormatEndpoint(*r.alternateServer) +
                                         " (300 Try Alternate to " + requestName(stage) +
                                         "): it sends its clients to that server, which the check does not "
                                         "follow; check that one, or give clients its address"};
  }
  if (allocating && code == Code::Forbidden) {
    return Cause{"allocation_forbidden",
                 "the server refuses allocations to this client's address (403 to Allocate): its denied client "
                 "ranges or an access list include it"};
  }
  if (allocating && code == Code::AllocationMismatch) {
    return Cause{"allocation_mismatch",
                 "the server holds an allocation for this client's address and port already (437 Allocation "
                 "Mismatch), also on a retry from a new local port: a NAT or load balancer in between may map "
                 "both ports to one, or the server keeps allocations it should have freed"};
  }
  if (code == Code::StaleNonce) {
    return Cause{"stale_nonce",
                 "the server keeps refusing its own nonces (438 Stale Nonce), also one it has just handed out: "
                 "check its clock, and that the servers of a cluster share their nonce secret"};
  }
  if (code == Code::WrongCredentials) {
    return Cause{"wrong_credentials_for_allocation",
                 "the server says the credentials differ from those of the allocation (441 Wrong Credentials) "
                 "although every request used the same ones: another client's allocation may hold this address "
                 "and port (a NAT in between), or the servers of a cluster disagree about it"};
  }
  if (allocating && code == Code::UnsupportedTransportProtocol) {
    return Cause{"unsupported_transport",
                 "the server does not relay UDP (442 Unsupported Transport Protocol): check that UDP relaying is "
                 "enabled in its configuration"};
  }
  if (allocating && code == Code::AddressFamilyNotSupported) {
    if (!r.relayFamily) {
      return Cause{"address_family_unsupported",
                   "the server has no relay address of its default family, IPv4 (440 Address Family not Supported to "
                   "an Allocate that asked for no family): give the server an IPv4 relay address, or ask for IPv6 "
                   "relays (--family ipv6)"};
    }
    const std::string asked = familyName(*r.relayFamily);
    const std::string other =
        familyName(*r.relayFamily == ipaddr::Family::V6 ? ipaddr::Family::V4 : ipaddr::Family::V6);
    return Cause{"address_family_unsupported",
                 "the server does not relay the address family asked for (440 Address Family not Supported to "
                 "Allocate): " +
                     asked + " relays, from a server without an " + asked + " relay address; ask for " + other +
                     " relays, or give the server an " + asked + " relay address"};
  }
  if (code == Code::InsufficientCapacity) {
    return Cause{"insufficient_capacity", "the server is out of capacity (508 Insufficient Capacity to " +
                                              requestName(stage) +
                                              "): it has no relay ports, permissions or channels left; check its "
                                              "relay port range and its limits on allocations and permissions"};
  }
  if (stage == Stage::Permissions && code == Code::Forbidden) {
    return Cause{"peer_refused",
                 "the server refuses this peer address (403 on CreatePermission): its denied peer ranges include "
                 "it, or it is a loopback or private address the server does not relay to"};
  }
  if (stage == Stage::RoundTrip && r.received == 0) {
    if (r.peer.ip.size != 0) {
      return Cause{"no_data", "no data came back from the echo peer " + ipaddr::FormatEndpoint(r.peer) + ": " +
                                  std::string(NoEchoFromPeerText)};
    }
    return Cause{"no_data", std::string(NoDataText)};
  }
  if (auto c = securedCause(r.secured, stage == Stage::Handshake, stage == Stage::Connect, r.tlsFaults, error)) return c;
  if (r.secured && stage == Stage::AllocateA && !r.challenge && r.At(Stage::Handshake).outcome == stagetimer::Outcome::OK) {
    if (auto c = notSTUNCause(error)) return c;
  }
  if (auto c = streamCause(name, error)) return c;
  if (stage == Stage::Resolve || stage == Stage::Connect || stage == Stage::Handshake || allocating) {
    if (auto c = transportCause(name, error)) return c;
  }
  return generic(name, error);
}

std::optional<Cause> ForSTUN(const stuncheck::Result& r) {
  if (!r.failed) return std::nullopt;
  const std::string name(stuncheck::StageName(*r.failed));
  const errors::Error& error = failureOf(r.At(*r.failed));
  if (auto c = securedCause(r.secured, *r.failed == stuncheck::Stage::Handshake, *r.failed == stuncheck::Stage::Connect,
                            r.tlsFaults, error)) {
    return c;
  }
  if (r.secured && *r.failed == stuncheck::Stage::Binding &&
      r.At(stuncheck::Stage::Handshake).outcome == stagetimer::Outcome::OK) {
    if (auto c = notSTUNCause(error)) return c;
  }
  if (auto c = streamCause(name, error)) return c;
  if (auto c = transportCause(name, error)) return c;
  return generic(name, error);
}

std::string_view TLSCauseChange(std::string_view id) {
  for (const auto& [cause, change] : tlsChanges) {
    if (cause == id) return change;
  }
  return "";
}

}  // namespace diagnosis
