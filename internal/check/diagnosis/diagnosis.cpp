/*
 * Turns the result of a STUN or TURN check into at most one failing cause plus separate warnings,
 * each a catalogue id with a sentence naming the addresses, codes and figures involved. A static
 * catalogue pairs every id with what it means and what to change, and Find and ChangeFor look
 * entries up by id. ForTURN and ForSTUN take the failed stage and its recorded error and try
 * classifiers in a fixed order: specific error responses first, then TLS, stream and transport
 * causes, and finally the generic "failed" cause, so an earlier test always wins. ForCertificate,
 * ForLoss and TURNWarnings judge the certificate's remaining days, relay loss and the echo peer's
 * view apart from the failing stage.
 */
#include "internal/check/diagnosis/diagnosis.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "internal/base/errors/errors.h"
#include "internal/wire/stunmsg/stunmsg.h"

namespace diagnosis {
namespace {

// The catalogue, in the order of the README's causes table. Ids of TLS faults are tls::CauseID's.
constexpr CatalogueEntry catalogue[] = {
    {"open_relay", "the first, unauthenticated Allocate was granted",
     "require credentials for every allocation (coturn: lt-cred-mech or use-auth-secret, and remove no-auth)"},
    {"credentials_required", "401 to the Allocate, and the check was given no credentials",
     "give the check a user and its password (--user with --password-file) or the shared secret (--secret-file)"},
    {"wrong_credentials", "401 to the signed Allocate",
     "check the password (or --password-file) against the server's user database, and the server's realm"},
    {"rest_credentials_refused", "401 to the signed Allocate made with TURN REST API credentials",
     "check that --secret-file holds the server's static-auth-secret, and that the clocks of this host and the "
     "server agree"},
    {"quota", "486 Allocation Quota Reached to an Allocate",
     "raise coturn's user-quota (allocations one user may hold at once) or total-quota (allocations the whole "
     "server may hold at once), the answer does not say which was reached; each relay check holds two allocations "
     "at once (one with --peer): check fewer targets of this server at once (--per-server) or free stale "
     "allocations"},
    {"peer_refused", "403 to CreatePermission",
     "let the server relay to that address (coturn: allowed-peer-ip, denied-peer-ip, and allow-loopback-peers for "
     "127.0.0.0/8), or point --peer at an address it relays to"},
    {"allocation_forbidden", "403 to an Allocate",
     "let this client's address allocate: take it out of the server's denied client ranges and access lists"},
    {"allocation_mismatch", "437 to an Allocate, also when made again from a new local port",
     "look for a NAT or load balancer between the check and the server that maps two ports to one, or restart a "
     "server that keeps allocations it should have freed"},
    {"stale_nonce", "438 to a signed request, also after one retry with the new nonce",
     "set the server's clock right (NTP), and give the servers of a cluster the same nonce secret"},
    {"wrong_credentials_for_allocation", "441 to a request of an allocation made with the same credentials",
     "look for a NAT between the check and the server that gives two clients one address and port, or servers of a "
     "cluster that disagree about an allocation"},
    {"unsupported_transport", "442 to an Allocate",
     "enable UDP relaying in the server's configuration (coturn: remove no-udp-relay)"},
    {"address_family_unsupported", "440 to an Allocate",
     "give the server a relay address of the family asked for (coturn: relay-ip), or ask for the other family "
     "(--family)"},
    {"insufficient_capacity", "508 to an Allocate, CreatePermission or ChannelBind",
     "widen the server's relay port range (coturn: min-port, max-port) and raise its limits on allocations and "
     "permissions"},
    {"alternate_server", "300 Try Alternate with an ALTERNATE-SERVER",
     "check the server named, or give clients its address; the check does not follow redirects"},
    {"no_data", "allocations and channel made, none of the datagrams came back",
     "open the server's relay port range (coturn: min-port to max-port, UDP) in its firewall; with an echo peer "
     "(--peer), also between the server and the peer, and check that the peer runs"},
    {"relay_loss", "datagrams came back, but more were lost than --max-loss allows",
     "look for what drops relayed datagrams: a bandwidth limit on the server (coturn: max-bps, bps-capacity), a "
     "firewall's rate limit, a congested link; or raise --max-loss"},
    {"external_ip_unset", "a private relayed address from a server reached at a public one",
     "set coturn's external-ip=PUBLIC/PRIVATE (the public address peers reach, then the private relay address); "
     "when it is set to a private address, set its first part to the public one"},
    {"external_ip_mismatch", "the echo peer saw the relay at another address than the relayed address",
     "set coturn's external-ip=PUBLIC/PRIVATE with PUBLIC the address the echo peer saw and PRIVATE the relay "
     "address (relay-ip); with several relay addresses, one external-ip for each"},
    {"peer_link_local", "warning: the relay reached a --peer in a link-local range, where cloud metadata services live",
     "deny link-local peers (coturn: denied-peer-ip=169.254.0.0-169.254.255.255 and "
     "denied-peer-ip=fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff), and point --peer at an echo peer outside them"},
    {"external_ip_unjudged", "warning: the echo peer saw a private address while the server handed out a public one",
     "run the echo peer (--echo) on a host outside the server's network and point --peer at it"},
    {"turn_disabled", "no answer to the Allocate, while a Binding on the same transport was answered",
     "enable TURN on this listener (coturn: remove stun-only), or check it as a STUN server (stun:)"},
    {"stun_disabled", "no answer to the Binding, while an Allocate on the same transport was answered",
     "enable STUN on this listener (coturn: remove no-stun), or check it as a TURN server (turn:)"},
    {"stun_credentials_required", "401 to the Binding request",
     "answer Binding requests without credentials (coturn: remove secure-stun), so that clients learn their address"},
    {"no_answer", "no answer from the server within the time limit",
     "check that the server runs and listens on this address, port and transport, and that no firewall drops the "
     "traffic; a slow path needs a longer -t"},
    {"connection_refused", "the port refused: a TCP reset, or over UDP an ICMP port unreachable",
     "start the server, or point the check at the port it listens on (coturn: listening-port)"},
    {"stream_closed", "the server closed the stream after the connect: its end, a reset, a TLS fatal alert",
     "read the server's log for why it closed the connection; a TLS alert names the fault"},
    {"invalid_frame", "bytes on a TCP or TLS stream that begin no STUN or ChannelData message",
     "check that a STUN/TURN server, not another service, listens on this port"},
    {"failed", "any other failure: the stage that failed and its error",
     "read the stage's error in the report; the diagnostic log (QUORVANE_LOG_DEBUG=all) shows each exchange"},
    {"not_run", "the check could not be started", "read the error given with it"},
    {"not_run_queued", "the target waited for a place among the checks towards its server past the run's limit",
     "raise --run-timeout or --per-server, lower -t, or split the list into several runs"},
    {"not_run_resources", "the check ran out of this host's own resources: descriptors, memory, socket buffers",
     "raise the hard limit of open files (ulimit -Hn; the program raises its soft limit to it) or lower --parallel"},
    {"cert_expired", "the certificate's end date has passed", "renew the certificate and reload the server"},
    {"cert_not_yet_valid", "the certificate's start date is still to come",
     "set the server's (or this host's) clock right, or serve a certificate valid now"},
    {"unknown_issuer", "no trusted authority issued the certificate",
     "serve a certificate from an authority the clients trust, or give the check that authority (--ca-file)"},
    {"no_intermediate", "the issuer is unknown and the server sent its certificate alone",
     "for a private CA, give its certificate to the check with --ca-file; for a public one, have the server send "
     "the full chain (coturn's cert= file holds the certificate, then the intermediates: fullchain.pem)"},
    {"name_mismatch", "the name asked for is not in the certificate",
     "serve a certificate for the name clients use, or check the name it covers (--sni)"},
    {"cert_invalid", "the certificate does not verify for another reason", "serve a valid certificate"},
    {"handshake_failure", "the TLS or DTLS handshake failed",
     "compare the server's TLS versions and ciphers with the client's; the alert names the fault"},
    {"no_tls_listener",
     "a stuns:/turns: target where nothing speaks TLS: refused, closed without a TLS record, or the hello never "
     "answered",
     "point the stuns:/turns: target at the server's TLS port (coturn's tls-listening-port, 5349 by default), or "
     "use stun:/turn: for a plain port; over TCP a port that takes the connection but never answers the hello is "
     "no TLS listener"},
    {"tls_not_stun", "the handshake completed, then nothing answered the first STUN request as STUN",
     "point the target at the STUN/TURN server's own TLS port, or have the TLS router in front (SNI/ALPN on 443) send "
     "this name, or ALPN \"stun.turn\"/\"stun.nat-discovery\" (--alpn), to the STUN/TURN server"},
    {"cert_expiring", "fewer days left on the certificate than --cert-warn or --cert-critical",
     "renew the certificate and reload the server"},
    // What --ice-servers finds in the list an application hands its clients.
    {"ice_credentials_expired", "the TURN REST API expiry in an entry's user name has passed",
     "have the application mint credentials per request, with the server's shared secret, and keep no old answer"},
    {"ice_credentials_expiring", "the TURN REST API expiry in an entry's user name is less than an hour away",
     "give the credentials a longer lifetime in the application (Synapse turn_user_lifetime), or fetch a fresher list"},
    {"ice_ttl_mismatch", "an entry's ttl is 0 or less, or disagrees with the expiry its user name carries",
     "announce as ttl the lifetime the application mints the credentials with: clients refresh by it"},
    {"ice_no_tcp_route", "the list has no turns: URI and no turn: URI with transport=tcp",
     "advertise turns:HOST:443?transport=tcp or turn:HOST:3478?transport=tcp too"},
    {"ice_duplicate_uri", "the list gives a URI again", "give each URI once"},
    {"ice_unknown_scheme", "the list has a URI that is not stun:, stuns:, turn: or turns:",
     "advertise only STUN and TURN URIs: a browser refuses the whole configuration for one it cannot read"},
    {"ice_invalid_uri", "the list has a stun: or turn: URI that does not parse",
     "correct the URI the application is configured with"},
    {"ice_not_checked", "the list has more than 64 URIs", "check the rest with --targets, or advertise fewer"},
};

}  // namespace

// Returns a view over the static array, so the entries outlive every caller and keep the
// catalogue's order.
std::span<const CatalogueEntry> Catalogue() { return catalogue; }

// Linear search by exact id over the whole catalogue; if an id appeared twice, the first entry
// would win. The returned pointer aims into the static array, so it stays valid for the program's
// life.
const CatalogueEntry* Find(std::string_view id) {
  for (const auto& e : catalogue) {
    if (e.id == id) return &e;
  }
  // An id missing from the catalogue gives null, which callers must test before use.
  return nullptr;
}

// The catalogue's remedy for an id, or an empty view when the id is unknown, so a caller can print
// it without checking for null.
std::string_view ChangeFor(std::string_view id) {
  const auto* e = Find(id);
  return e ? e->change : std::string_view();
}

namespace {

using turncheck::Stage;

// What mends each cause of a secured target's transport and certificate, by id.
// The stage as the report shows it: the allocation under test is "allocate", the parts of
// the relay check are named within it.
std::string reportName(Stage s) {
  // Only the first allocation reports as the plain stage "allocate"; the second allocation, the
  // permission, the channel and the round trip are grouped as "relay check, " followed by the
  // stage's own StageName.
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
  // Names the request behind the stage for the texts of 300 and 508 answers; a stage that sends
  // none of these three requests falls back to its report name, so the text still says where it
  // failed.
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
  // Only these two kinds count as transport causes; any other kind gives nothing, and the caller
  // goes on to the generic cause. The stage name goes into the timeout text so the report shows
  // which wait ran out.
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
  // The error's own message is kept after the stage, so the text of a TLS alert, or of the bytes
  // that broke framing, reaches the report.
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
  // Plain targets never get a TLS cause here, so their failures pass on to the later classifiers.
  if (!secured) return std::nullopt;
  // The faults' own text: a handshake that the deadline ended has the scope's error on its stage.
  if (handshake && !faults.empty()) return Cause{std::string(tls::CauseID(faults.front().cause)), tls::FaultsText(faults)};
  // A refused connect to a secured target reads as no TLS listener instead of connection_refused,
  // because both ForTURN and ForSTUN call this before transportCause. A handshake with no recorded
  // faults gives nothing here and falls through.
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
  // Holds only the part that differs by error kind; the shared id and opening words come from
  // TLSNotSTUNID and TLSNotSTUNHead.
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
      // Any other kind, such as an error response, shows that the server did answer in STUN, so
      // this cause does not apply.
      return std::nullopt;
  }
  return Cause{std::string(TLSNotSTUNID), std::string(TLSNotSTUNHead) + what};
}

// The last fallback of both check kinds: id "failed" with the stage and the error's message, so a
// stage S with message M reads "S: M".
Cause generic(std::string_view stage, const errors::Error& error) {
  return Cause{"failed", std::string(stage) + ": " + error.Message()};
}

// The failure of the stage that failed; a failed stage always records one.
const errors::Error& failureOf(const stagetimer::StageResult& stage) {
  // A function-local static, so the returned reference stays valid after the call; a stage whose
  // error is empty reads as "no error recorded" instead of being dereferenced.
  static const errors::Error none("no error recorded");
  return stage.error ? *stage.error : none;
}

}  // namespace

// Formats whole seconds since the epoch in UTC; for a four-digit year the pattern gives 20
// characters, within the 32-byte buffer. gmtime_r fills the caller's own tm, so concurrent calls
// do not share a static one.
std::string RFC3339(std::chrono::sys_seconds t) {
  const std::time_t secs = t.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Collects warnings and at most one failure about the served certificate; a certificate already
// past its end date gets no cause from this function.
CertificateVerdict ForCertificate(const std::optional<tls::Facts>& facts, const std::vector<tls::Fault>& faults,
                                  bool insecure, const CertificateWindows& windows,
                                  std::chrono::system_clock::time_point now) {
  CertificateVerdict v;
  // With verification turned off, certificate faults that would otherwise fail the check are still
  // reported, but only as warnings; faults of other kinds are dropped here.
  if (insecure) {
    for (const auto& f : faults) {
      if (tls::IsCertificateCause(f.cause)) v.warnings.push_back({std::string(tls::CauseID(f.cause)), f.text});
    }
  }
  // Without facts or a certificate, only those warnings come back.
  if (!facts || !facts->certificate) return v;
  const auto notAfter = facts->certificate->notAfter;
  if (notAfter <= now) return v;
  const int64_t days = tls::DaysLeft(notAfter, now);
  // No window reached returns early: with warnDays 30 and criticalDays 7, 40 days left gives
  // nothing, 20 days left a warning below 30, and 5 days left a critical finding below 7.
  if (days >= windows.warnDays && days >= windows.criticalDays) return v;
  const bool critical = days < windows.criticalDays;
  // The text names the window that was crossed: the critical one when below it, otherwise the
  // warning one, with "day" for exactly one day.
  Cause c{"cert_expiring", "certificate expires in " + std::to_string(days) + (days == 1 ? " day" : " days") + ", on " +
                               tls::FormatTime(notAfter) + " (" + (critical ? "critical" : "warning") +
                               " below " + std::to_string(critical ? windows.criticalDays : windows.warnDays) +
                               " days)"};
  // A critical expiry fails the check only when verification is on; with insecure set it joins the
  // warnings, like the faults above.
  if (critical && !insecure) {
    v.failure = std::move(c);
  } else {
    v.warnings.push_back(std::move(c));
  }
  return v;
}

namespace {

// The count with the matching noun: plural(1, "datagram", "datagrams") gives "1 datagram",
// plural(0, ...) gives "0 datagrams".
std::string plural(int n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The 486's text: what the run held on the server at that moment, and both quotas.
std::string quotaText(const turncheck::Result& r, turncheck::Stage stage) {
  // "the second" only when the relay check's second allocation was refused, that is while the
  // first one was held; every other stage says "an".
  std::string text = "the server refused " + std::string(stage == Stage::AllocateB ? "the second" : "an") +
                     " allocation (486 Allocation Quota Reached)";
  // Without the held counts, the text only names both quotas.
  if (r.quotaHeld) {
    const auto& q = *r.quotaHeld;
    std::vector<std::string> held;
    if (q.own > 0) held.push_back(plural(q.own, "allocation of this check", "allocations of this check"));
    if (q.others) held.push_back(plural(*q.others, "allocation of this run's other checks", "allocations of this run's other checks"));
    // Others known and both counts zero reads as "held no other allocation", e.g. own 0 and others
    // 0.
    if (q.others && q.own == 0 && *q.others == 0) {
      text += "; this run held no other allocation on " + ipaddr::FormatEndpoint(r.server) + " at the time";
    } else if (!held.empty()) {
      text += "; at the time this run held " + held.front() + (held.size() > 1 ? " and " + held.back() : "") +
              " on " + ipaddr::FormatEndpoint(r.server);
    }
  }
  return text + ": the user's quota (coturn user-quota) or the server's total (total-quota) is reached, the answer "
                "does not say which";
}

// The relayed address beside the server's: "relayed 10.0.0.5:50000 and 10.0.0.5:50002, server
// 11.0.0.1:3478".
std::string addressesText(const turncheck::Result& r) {
  // Lists the relayed endpoints A then B, skipping any whose address is empty (size 0) and joining
  // two with "and".
  std::string relayed;
  for (const auto* e : {&r.relayedA, &r.relayedB}) {
    if (e->ip.size == 0) continue;
    relayed += (relayed.empty() ? "" : " and ") + ipaddr::FormatEndpoint(*e);
  }
  return "relayed " + relayed + ", server " + ipaddr::FormatEndpoint(r.server);
}

// The address the echo peer saw against the relayed address: a cause when the peer can judge
// and they differ.
std::optional<Cause> externalIPCause(const turncheck::Result& r) {
  // Only a peer that reported what it saw, and a first relayed address that exists, can be judged;
  // only relayedA is compared.
  if (r.peerView != turncheck::PeerView::Seen || r.relayedA.ip.size == 0) return std::nullopt;
  const auto& saw = r.peerSaw;
  const auto& relayed = r.relayedA;
  // The same address and port means the relayed address peers are told is the one they reach.
  if (saw == relayed) return std::nullopt;
  // A peer inside the server's network sees the private side of a public relayed address;
  // that is a warning, not a mismatch.
  if (!saw.ip.IsGlobal() && relayed.ip.IsGlobal()) return std::nullopt;
  // The suggested external-ip is the address the peer saw, the one from which relayed datagrams
  // actually arrived.
  return Cause{"external_ip_mismatch",
               "the echo peer " + ipaddr::FormatEndpoint(r.peer) + " saw the relayed datagrams come from " +
                   ipaddr::FormatEndpoint(saw) + ", but the server hands out " + ipaddr::FormatEndpoint(relayed) +
                   " as the relayed address: peers send to " + ipaddr::Format(relayed.ip) +
                   " and never reach the relay; the server's external-ip should be " + ipaddr::Format(saw.ip) +
                   " (coturn external-ip=" + ipaddr::Format(saw.ip) +
                   "/PRIVATE, PRIVATE its relay address)"};
}

}  // namespace

std::optional<Cause> ForLoss(const turncheck::Result& r, const Limits& limits) {
  // With nothing sent there is no share of losses to judge.
  if (r.sent == 0) return std::nullopt;
  const int lost = r.sent - r.received;
  const double percent = r.Loss() * 100;
  // Both must hold: at least MinLostToFail datagrams lost, and a percentage strictly above the
  // limit, so a handful of losses never fails however large its share. Written as a negated
  // comparison, a NaN percentage does not fail either.
  if (lost < MinLostToFail || !(percent > limits.maxLossPercent)) return std::nullopt;
  char figures[96];
  // %.0f rounds the share to whole percent and %g prints the limit without trailing zeros, e.g.
  // "12% loss, above --max-loss 5%".
  std::snprintf(figures, sizeof figures, "%.0f%% loss, above --max-loss %g%%", percent, limits.maxLossPercent);
  return Cause{"relay_loss", plural(lost, "datagram", "datagrams") + " of " + std::to_string(r.sent) +
                                 " relayed did not come back (" + figures + ") through " +
                                 (r.peer.ip.size != 0 ? "the echo peer " + ipaddr::FormatEndpoint(r.peer) + " and "
                                                      : std::string()) +
                                 addressesText(r)};
}

// Findings that do not fail the check; the result may hold any number of them alongside whatever
// cause ForTURN gives.
std::vector<Cause> TURNWarnings(const turncheck::Result& r) {
  std::vector<Cause> out;
  // The exact case externalIPCause skips: the peer saw a different, non-global address while the
  // relayed one is global, so a mismatch cannot be told from a peer inside the server's network.
  if (r.peerView == turncheck::PeerView::Seen && r.relayedA.ip.size != 0 && r.peerSaw != r.relayedA &&
      !r.peerSaw.ip.IsGlobal() && r.relayedA.ip.IsGlobal()) {
    out.push_back(Cause{"external_ip_unjudged",
                        "the echo peer " + ipaddr::FormatEndpoint(r.peer) + " saw the relayed datagrams come from the "
                        "private " + ipaddr::FormatEndpoint(r.peerSaw) + " while the server hands out the public " +
                        ipaddr::FormatEndpoint(r.relayedA) +
                        ": the peer sits inside the server's network and cannot judge external-ip"});
  }
  // A relay that reaches link-local peers reaches the cloud metadata service too.
  if (r.peer.ip.size != 0 && r.received > 0) {
    // Only a peer that answered (received > 0) proves the relay reached it. An IPv4-mapped IPv6
    // peer is unmapped first, so it is tested against the IPv4 range.
    const ipaddr::Addr peer = r.peer.ip.Unmap4().value_or(r.peer.ip);
    const bool linkLocal = peer.Is4() ? peer.bytes[0] == 169 && peer.bytes[1] == 254
                                      : peer.bytes[0] == 0xfe && (peer.bytes[1] & 0xc0) == 0x80;
    if (linkLocal) {
      out.push_back(Cause{"peer_link_local", "the relay reached the peer " + ipaddr::FormatEndpoint(r.peer) +
                                                 " in a link-local range, where cloud metadata services live "
                                                 "(169.254.169.254): the server's peer policy lets clients reach them"});
    }
  }
  return out;
}

// Returns the first cause in a fixed order: open relay, relayed-address findings, loss when
// nothing failed, then the failed stage's error response, TLS, stream, transport and generic
// causes.
std::optional<Cause> ForTURN(const turncheck::Result& r, const Credentials& creds,
                             std::chrono::system_clock::time_point now, const Limits& limits) {
  // An open relay outranks everything else, even a later failure, since the first Allocate was
  // granted without credentials.
  if (r.openRelay) return Cause{"open_relay", std::string(OpenRelayText)};

  // A relayed address that only the server's own network reaches, handed out by a server that
  // the Internet reaches: peers elsewhere cannot send to it, whatever the relay check saw here.
  for (const auto* relayed : {&r.relayedA, &r.relayedB}) {
    // Both relayed addresses are tried and the first private one from a public server returns; a
    // server reached at a private address is never judged here.
    if (relayed->ip.size == 0 || relayed->ip.IsGlobal() || !r.server.ip.IsGlobal()) continue;
    return Cause{"external_ip_unset", "the relayed address " + ipaddr::FormatEndpoint(*relayed) +
                                          " is private while the server's address " +
                                          ipaddr::FormatEndpoint(r.server) +
                                          " is public: peers outside the server's network cannot send to it; the "
                                          "server's external-ip is unset or names a private address"};
  }
  // Runs before the failure check, so a wrong external-ip is reported even when every stage
  // passed.
  if (auto c = externalIPCause(r)) return c;
  // With no failed stage, relay loss is the only cause left, or none.
  if (!r.failed) return ForLoss(r, limits);

  const Stage stage = *r.failed;
  // The error recorded for the stage that failed; failureOf supplies a placeholder when none was
  // stored.
  const errors::Error& error = failureOf(r.At(stage));
  const std::string name = reportName(stage);
  // Most codes below are read only as answers to an Allocate, either the first or the second.
  const bool allocating = stage == Stage::AllocateA || stage == Stage::AllocateB;
  // The code of the error response that ended the stage, if one did.
  const std::optional<int> code =
      error.kind() == errors::Kind::ErrorResponse ? error.stunCode() : std::optional<int>();
  using Code = stunmsg::Code;

  // With turnDisabled known, no answer to the first Allocate means a listener without TURN, not a
  // timeout; it is tested before any code.
  if (stage == Stage::AllocateA && r.turnDisabled) {
    return Cause{"turn_disabled", "the server answers STUN but TURN is disabled here: no answer to the Allocate "
                                  "from " + ipaddr::FormatEndpoint(r.server) +
                                      ", while a Binding request on the same transport was answered"};
  }
  // A 401 with an empty user means no credentials were given; this must precede the next test,
  // which matches every 401 on an Allocate.
  if (allocating && code == Code::Unauthorized && creds.user.empty()) {
    return Cause{"credentials_required",
                 "the server asks for credentials (401) and none were given: use --user with --password-file, "
                 "or --secret-file"};
  }
  if (allocating && code == Code::Unauthorized) {
    // A stored expiry selects the shared-secret text, which prints the expiry both in RFC 3339 and
    // as seconds since the epoch.
    if (creds.restExpiry) {
      std::string text =
          "wrong shared secret or clock skew: the server refused the time-limited credentials (401) of user \"" +
          creds.user + "\", whose expiry is " + RFC3339(*creds.restExpiry) + " (" +
          std::to_string(creds.restExpiry->time_since_epoch().count()) + ")";
      // Marks an expiry at or before now, so the reader sees the credentials had already run out
      // when refused.
      if (*creds.restExpiry <= now) text += ", which has passed";
      return Cause{"rest_credentials_refused", text};
    }
    return Cause{"wrong_credentials",
                 "wrong password or realm: the server refused the signed Allocate (401) of user \"" + creds.user + "\""};
  }
  // 486 is read only on an Allocate; quotaText says which allocation and what the run held.
  if (allocating && code == Code::AllocationQuotaReached) return Cause{"quota", quotaText(r, stage)};
  // A 300 is reported at any stage, but only when the answer named a server; one without it falls
  // through to the later tests.
  if (code == Code::TryAlternate && r.alternateServer) {
    return Cause{"alternate_server", "the server redirects to " + ipaddr::FormatEndpoint(*r.alternateServer) +
                                         " (300 Try Alternate to " + requestName(stage) +
                                         "): it sends its clients to that server, which the check does not "
                                         "follow; check that one, or give clients its address"};
  }
  // 403 to an Allocate refuses this client; 403 to CreatePermission is read further down as
  // peer_refused.
  if (allocating && code == Code::Forbidden) {
    return Cause{"allocation_forbidden",
                 "the server refuses allocations to this client's address" +
                     (r.localA.ip.size != 0 ? " " + ipaddr::Format(r.localA.ip) : std::string()) +
                     " (403 to Allocate): its denied client ranges or an access list include it"};
  }
  if (allocating && code == Code::AllocationMismatch) {
    return Cause{"allocation_mismatch",
                 "the server holds an allocation for this client's address and port already (437 Allocation "
                 "Mismatch), also on a retry from a new local port: a NAT or load balancer in between may map "
                 "both ports to one, or the server keeps allocations it should have freed"};
  }
  // 438 is reported at any stage, not only on an Allocate.
  if (code == Code::StaleNonce) {
    return Cause{"stale_nonce",
                 "the server keeps refusing its own nonces (438 Stale Nonce), also one it has just handed out: "
                 "check its clock, and that the servers of a cluster share their nonce secret"};
  }
  // 441 is likewise reported at any stage.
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
    // No family asked for, so the text assumes the server's default family, IPv4.
    if (!r.relayFamily) {
      return Cause{"address_family_unsupported",
                   "the server has no relay address of its default family, IPv4 (440 Address Family not Supported to "
                   "an Allocate that asked for no family): give the server an IPv4 relay address, or ask for IPv6 "
                   "relays (--family ipv6)"};
    }
    const std::string asked = familyName(*r.relayFamily);
    // The other family to suggest: V6 asked gives IPv4, anything else gives IPv6.
    const std::string other =
        familyName(*r.relayFamily == ipaddr::Family::V6 ? ipaddr::Family::V4 : ipaddr::Family::V6);
    return Cause{"address_family_unsupported",
                 "the server does not relay the address family asked for (440 Address Family not Supported to "
                 "Allocate): " +
                     asked + " relays, from a server without an " + asked + " relay address; ask for " + other +
                     " relays, or give the server an " + asked + " relay address"};
  }
  // 508 can answer any of the three requests; requestName says which one.
  if (code == Code::InsufficientCapacity) {
    return Cause{"insufficient_capacity", "the server is out of capacity (508 Insufficient Capacity to " +
                                              requestName(stage) +
                                              "): it has no relay ports, permissions or channels left; check its "
                                              "relay port range and its limits on allocations and permissions"};
  }
  if (stage == Stage::Permissions && code == Code::Forbidden) {
    // Names the refused peer's address when recorded, otherwise a generic phrase.
    const std::string refused = r.refusedPeer.ip.size != 0 ? ipaddr::Format(r.refusedPeer.ip) : "the peer address";
    return Cause{"peer_refused",
                 "the server refuses to relay to " + refused +
                     " (403 Forbidden to CreatePermission): its denied peer ranges (coturn denied-peer-ip) include "
                     "it, or it is a loopback or private address the server does not relay to"};
  }
  // Only a round trip with nothing back is no_data; one with some datagrams back that still failed
  // falls through to the later tests.
  if (stage == Stage::RoundTrip && r.received == 0) {
    // With an echo peer the datagrams went by way of that peer, so the text names it and the first
    // relayed address.
    if (r.peer.ip.size != 0) {
      return Cause{"no_data", "no data came back from the echo peer " + ipaddr::FormatEndpoint(r.peer) +
                                  " through the relayed address " + ipaddr::FormatEndpoint(r.relayedA) + " (server " +
                                  ipaddr::FormatEndpoint(r.server) + "): " + std::string(NoEchoFromPeerText)};
    }
    std::string text = "no data came back through the relays (" + addressesText(r) +
                       "): the datagrams went out to the server and none came back";
    const bool elsewhere = r.relayedA.ip.size != 0 && r.relayedA.ip != r.server.ip;
    text += elsewhere ? "; the relayed addresses are not the server's address, and the server may not reach "
                        "them (a wrong external-ip, or relay ports closed between its own addresses)"
                      : "; the server's relay ports may be closed by a firewall on the server";
    return Cause{"no_data", text};
  }
  // TLS causes come before stream and transport ones, so a secured handshake with faults names its
  // first fault and a refused secured connect is no TLS listener.
  if (auto c = securedCause(r.secured, stage == Stage::Handshake, stage == Stage::Connect, r.tlsFaults, error)) return c;
  // Only after a completed handshake and with no challenge to the first Allocate: a 401 challenge
  // is STUN, which shows the listener does speak it.
  if (r.secured && stage == Stage::AllocateA && !r.challenge && r.At(Stage::Handshake).outcome == stagetimer::Outcome::OK) {
    if (auto c = notSTUNCause(error)) return c;
  }
  if (auto c = streamCause(name, error)) return c;
  // Timeouts and refusals count as transport causes only up to and including the Allocates; at a
  // later relay stage they fall to the generic cause.
  if (stage == Stage::Resolve || stage == Stage::Connect || stage == Stage::Handshake || allocating) {
    if (auto c = transportCause(name, error)) return c;
  }
  return generic(name, error);
}

// The same order as ForTURN without the TURN-only codes; a check with no failed stage gives no
// cause.
std::optional<Cause> ForSTUN(const stuncheck::Result& r) {
  if (!r.failed) return std::nullopt;
  const std::string name(stuncheck::StageName(*r.failed));
  const errors::Error& error = failureOf(r.At(*r.failed));
  // A Binding that went unanswered while an Allocate was answered on the same transport points at
  // a listener without STUN, so this outranks the timeout reading.
  if (*r.failed == stuncheck::Stage::Binding && r.stunDisabled) {
    return Cause{"stun_disabled", "the server answers TURN but STUN is disabled here: no answer to the Binding "
                                  "request to " + ipaddr::FormatEndpoint(r.server) +
                                      ", while an Allocate on the same transport was answered"};
  }
  // A 401 to the Binding means the server wants credentials even for STUN.
  if (*r.failed == stuncheck::Stage::Binding && error.kind() == errors::Kind::ErrorResponse &&
      error.stunCode() == stunmsg::Code::Unauthorized) {
    return Cause{"stun_credentials_required",
                 "the server asks for credentials to answer a Binding request (401): STUN without credentials is "
                 "disabled here"};
  }
  if (auto c = securedCause(r.secured, *r.failed == stuncheck::Stage::Handshake, *r.failed == stuncheck::Stage::Connect,
                            r.tlsFaults, error)) {
    return c;
  }
  // As in ForTURN, only after a completed handshake does a failed Binding suggest that another
  // service holds the TLS port.
  if (r.secured && *r.failed == stuncheck::Stage::Binding &&
      r.At(stuncheck::Stage::Handshake).outcome == stagetimer::Outcome::OK) {
    if (auto c = notSTUNCause(error)) return c;
  }
  if (auto c = streamCause(name, error)) return c;
  // Unlike ForTURN, a timeout or refusal at any stage becomes no_answer or connection_refused.
  if (auto c = transportCause(name, error)) return c;
  return generic(name, error);
}

}  // namespace diagnosis
