// IP addresses: strict parsing of address text and printing in the program's forms.
// Waiting: nothing here waits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipaddr {

// An address family.
enum class Family { V4, V6 };

// The transport protocol of a transport address: the address, the port and this.
enum class Transport { UDP, TCP };

// An IPv4 address (4 bytes) or an IPv6 address (16 bytes), in network order.
struct Addr {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;  // 4 or 16; 0 means no address

  bool Is4() const { return size == 4; }
  bool Is6() const { return size == 16; }
  // True for an IPv4 address and for an IPv6 address in the IPv4-mapped form ::ffff:a.b.c.d.
  bool Is4In6OrIs4() const;
  // The IPv4 address this denotes (IPv4, or IPv4-mapped IPv6), else nullopt.
  std::optional<Addr> Unmap4() const;
  bool IsUnspecified() const;
  // Whether the address may be reached across the Internet: false for the special-purpose
  // ranges (private, shared, loopback, link-local, documentation, benchmarking, multicast,
  // reserved; IPv6 unique-local and the like), read through the IPv4-mapped form.
  bool IsGlobal() const;
  friend bool operator==(const Addr&, const Addr&) = default;
};

Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// Parses an IP address text: dotted decimal IPv4 with four fields 0-255 of one to three
// digits and no leading zero, or RFC 4291 IPv6 (optionally ending in dotted IPv4), no
// brackets, no zone. Anything else is nullopt.
std::optional<Addr> Parse(std::string_view s);

// Prints an address: dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 otherwise
// (lower case, no leading zeros, the first longest run of two or more zero groups as "::").
std::string Format(const Addr& a);

// An address with a port.
struct Endpoint {
  Addr ip;
  uint16_t port = 0;
  uint32_t zone = 0;  // the interface of a link-local IPv6 address; never printed
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "a.b.c.d:port" for IPv4 (and IPv4-mapped), "[v6]:port" otherwise.
std::string FormatEndpoint(const Endpoint& e);

// Splits "host:port", "[host]:port" into host and port text, as a dialler reads it.
// Returns nullopt when the text has no port or is malformed; the message says why.
struct HostPort {
  std::string host;
  std::string port;
};
struct SplitError {
  std::string message;  // e.g. "missing port in address"
};
std::optional<HostPort> SplitHostPort(std::string_view s, SplitError* err = nullptr);

}  // namespace ipaddr
