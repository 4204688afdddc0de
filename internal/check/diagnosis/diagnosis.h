// The likely cause of a failed check, named in words an operator acts on.
// Waiting: nothing here waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/check/turncheck/turncheck.h"
#include "internal/check/tls/tls.h"
#include "internal/check/stuncheck/stuncheck.h"

namespace diagnosis {

// A cause: a stable identifier for machines ("peer_refused") and its text for people.
struct Cause {
  std::string id;
  std::string text;
  friend bool operator==(const Cause&, const Cause&) = default;
};

// The texts whose words are fixed.
inline constexpr std::string_view NoDataText =
    "no data came back through the relays: the relay ports may be blocked, the network may not hairpin, or the "
    "server's \"external-ip\" may be wrong";
// After "no data came back from the echo peer 192.0.2.7:7000: ".
inline constexpr std::string_view NoEchoFromPeerText =
    "the peer may not be running or may not reach back, the relay ports may be blocked, or the server may not relay "
    "to the peer's address";
inline constexpr std::string_view OpenRelayText =
    "\"open relay\": anyone can use this server: it granted an allocation to a request without credentials";

// A secured target whose handshake completed and whose first request got no STUN answer:
// "the TLS port answers, but not with STUN: nothing came back to the STUN request in time".
inline constexpr std::string_view TLSNotSTUNID = "tls_not_stun";
inline constexpr std::string_view TLSNotSTUNHead = "the TLS port answers, but not with STUN: ";

// What to change for the causes of a secured target's transport and certificate, by cause id
// ("no_tls_listener", "tls_not_stun", "no_intermediate", ...); empty for any other id.
std::string_view TLSCauseChange(std::string_view id);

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
                             std::chrono::system_clock::time_point now);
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
