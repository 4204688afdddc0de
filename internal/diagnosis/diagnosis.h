// The likely cause of a failed check, named in words an operator acts on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/relaycheck/relaycheck.h"
#include "internal/stuncheck/stuncheck.h"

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

// How the TURN check got its credentials.
struct Credentials {
  std::string user;  // the user name sent; empty: none
  // Set for TURN REST API credentials: the expiry written into the user name.
  std::optional<std::chrono::sys_seconds> restExpiry;
};

// The cause of a TURN check's failure, or of a fault that fails it although every stage passed
// (a relayed address that only the server's own network can reach); nullopt for a sound result.
// now tells whether a REST expiry has passed.
std::optional<Cause> ForTURN(const relaycheck::Result& result, const Credentials& creds,
                             std::chrono::system_clock::time_point now);
// The cause of a STUN check's failure; nullopt when it passed.
std::optional<Cause> ForSTUN(const stuncheck::Result& result);

// An RFC 3339 UTC time with seconds: "2026-12-15T12:00:00Z".
std::string RFC3339(std::chrono::sys_seconds t);

}  // namespace diagnosis
