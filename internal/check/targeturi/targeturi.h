// Check targets given as stun:, stuns:, turn: or turns: URIs: strict parsing and the forms to dial and show.
// Waiting: nothing here waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/ipaddr/ipaddr.h"

namespace targeturi {

// The URI scheme; the "s" forms run over TLS, or DTLS when the transport is UDP.
enum class Scheme { STUN, STUNS, TURN, TURNS };

// The transport protocol under the (D)TLS layer, if any.
using ipaddr::Transport;

inline constexpr uint16_t DefaultPort = 3478;        // stun: and turn:
inline constexpr uint16_t DefaultSecurePort = 5349;  // stuns: and turns:

// The lower-case name of a scheme, as written before the ":": "stun", "stuns", "turn", "turns".
std::string_view SchemeName(Scheme s);
// The lower-case name of a transport, as written after "transport=": "udp" or "tcp".
std::string_view TransportName(Transport t);

// A parsed target. Every field is filled: defaults stand in for what the URI leaves out.
struct Target {
  Scheme scheme = Scheme::STUN;
  bool secure = false;  // true for stuns: and turns:
  // The host without brackets: a DNS name in lower case, dotted IPv4, or IPv6 in its
  // shortest form (an IPv4-mapped one as ::ffff:a.b.c.d); never a zone.
  std::string host;
  std::string zone;  // the interface name of a link-local IPv6 host, decoded from "%25"; else empty
  uint16_t port = DefaultPort;
  Transport transport = Transport::UDP;
  std::string original;  // the text that was parsed, as given

  // "host:port" for a name or IPv4, "[v6]:port" or "[v6%zone]:port" for IPv6, for dialling.
  std::string HostPort() const;
  // scheme:host:port?transport=t with every part written out, IPv6 in brackets and a zone as
  // "%25zone"; Parse reads it back to an equal Target but for original.
  std::string Canonical() const;

  friend bool operator==(const Target&, const Target&) = default;
};

// Reads scheme ":" host [":" port] ["?transport=" udp|tcp]. Scheme and parameter names and
// the transport value are read in any case; the port is decimal, 1-65535, and may have leading
// zeros. The host is a DNS name (letters, digits, "-", "_" and "." in labels of 1-63, 253 at
// most), strict dotted IPv4, or IPv6 in brackets with an optional "%25" zone on a link-local
// address. Nothing else is accepted: no user part, "//", path, fragment, empty or repeated
// parameter. A failure reads "invalid target <quoted URI>: <reason>", the reason kept as the
// cause; a user part shows as "***" in the quoted URI, so that no password does.
errors::Expected<Target> Parse(std::string_view uri);

}  // namespace targeturi
