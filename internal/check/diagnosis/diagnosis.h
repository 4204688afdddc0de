// The likely cause of a failed check, named in words an operator acts on.
// Waiting: nothing here waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/check/turncheck/turncheck.h"
#include "internal/check/tls/tls.h"
#include "internal/check/stuncheck/stuncheck.h"

namespace diagnosis {

// A cause: a stable identifier for machines ("peer_refused") and its text for people, which
// names the evidence (the addresses, the code, the counts) the check saw.
struct Cause {
  std::string id;
  std::string text;
  friend bool operator==(const Cause&, const Cause&) = default;
};

// What the check knows of each cause it names: its id, what happened in a few words, and what
// to change to mend it, in an operator's words. The reports show the change beside the cause.
struct CatalogueEntry {
  std::string_view id;
  std::string_view happened;
  std::string_view change;
};

// Every cause id the check names, failures and warnings alike, TURN and STUN, TLS and DTLS.
std::span<const CatalogueEntry> Catalogue();
// The entry of id; nullptr for an id the catalogue does not hold.
const CatalogueEntry* Find(std::string_view id);
// What to change for cause id: its entry's change, or "" for an id not in the catalogue.
std::string_view ChangeFor(std::string_view id);

// The relay check's loss limit unless told otherwise, in percent: a call over a relay that
// loses more than this sounds broken.
inline constexpr double DefaultMaxLossPercent = 10;
// A relay check never fails on loss with fewer datagrams lost than this: one datagram lost of
// a handful is chance, not a fault.
inline constexpr int MinLostToFail = 2;

// What a TURN check is judged against beyond its stages.
struct Limits {
  // Loss above this share of the datagrams sent, in percent, fails the check (relay_loss) once
  // at least MinLostToFail datagrams were lost.
  double maxLossPercent = DefaultMaxLossPercent;
};

// The texts whose words are fixed.
// After "no data came back from the echo peer 192.0.2.7:7000 through the relayed address
// 192.0.2.1:50000: ".
inline constexpr std::string_view NoEchoFromPeerText =
    "the peer may not be running or may not answer, the server's relay ports may be blocked, or the server may not "
    "relay to the peer's address";
inline constexpr std::string_view OpenRelayText =
    "\"open relay\": anyone can use this server: it granted an allocation to a request without credentials";
// The relay check's detail when the echo peer sent its Binding request back unanswered.
inline constexpr std::string_view ExternalIPNotCheckedText = "external-ip not checked: the echo peer only echoes";

// A secured target whose handshake completed and whose first request got no STUN answer:
// "the TLS port answers, but not with STUN: nothing came back to the STUN request in time".
inline constexpr std::string_view TLSNotSTUNID = "tls_not_stun";
inline constexpr std::string_view TLSNotSTUNHead = "the TLS port answers, but not with STUN: ";

// How the TURN check got its credentials.
struct Credentials {
  std::string user;  // the user name sent; empty: none
  // Set for TURN REST API credentials: the expiry written into the user name.
  std::optional<std::chrono::sys_seconds> restExpiry;
};

// The cause of a TURN check's failure, or of a fault that fails it although every stage passed
// (a relayed address that only the server's own network can reach); nullopt for a sound result.
// now tells whether a REST expiry has passed.
std::optional<Cause> ForTURN(const turncheck::Result& result, const Credentials& creds,
                             std::chrono::system_clock::time_point now, const Limits& limits = Limits{});
// What is wrong with a TURN check without failing it: an echo peer inside the server's network,
// which cannot judge the relayed address (external_ip_unjudged).
std::vector<Cause> TURNWarnings(const turncheck::Result& result);
// The cause of a relay check that lost too much under limits; nullopt when it did not.
std::optional<Cause> ForLoss(const turncheck::Result& result, const Limits& limits);
// The cause of a STUN check's failure; nullopt when it passed.
std::optional<Cause> ForSTUN(const stuncheck::Result& result);

// Whole days of validity left below which a secured check's certificate warns, and below which
// it fails: with the defaults, 13 days left warn and 2 fail.
struct CertificateWindows {
  int64_t warnDays = 14;
  int64_t criticalDays = 3;
};

// What a secured check's certificate means beyond the handshake's own verdict.
struct CertificateVerdict {
  std::optional<Cause> failure;  // fails a check that passed otherwise
  std::vector<Cause> warnings;   // a passed check passes with these
};
// The verdict on the certificate a handshake showed. A certificate with fewer than criticalDays
// left fails ("cert_expiring"), with fewer than warnDays it warns. With insecure, nothing about
// the certificate fails: the faults the handshake let pass and a critical expiry are warnings.
// Nothing without a certificate, nor for one that has expired (a fault of its own).
CertificateVerdict ForCertificate(const std::optional<tls::Facts>& facts, const std::vector<tls::Fault>& faults,
                                  bool insecure, const CertificateWindows& windows,
                                  std::chrono::system_clock::time_point now);

// An RFC 3339 UTC time with seconds: "2026-12-15T12:00:00Z".
std::string RFC3339(std::chrono::sys_seconds t);

}  // namespace diagnosis
