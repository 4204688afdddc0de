/*
 * Parses STUN and TURN target URIs into Target values. Parse hands the text to parseURI, which
 * splits off the scheme and rejects a user part, "//" and a fragment. It then fills the port and
 * transport defaults for the scheme. parseHostPort reads a bracketed IPv6 address with an optional
 * zone, or a DNS name or dotted IPv4, and then an optional port. parseQuery may then replace the
 * transport. Parse wraps every failure with the URI, redacted by shownURI, and HostPort and
 * Canonical write the parsed fields back as text, bracketing any host that holds ":".
 */
#include "internal/check/targeturi/targeturi.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/text/text.h"

namespace targeturi {

namespace {

using errors::Error;
using errors::Expected;
using errors::NewError;

std::string q(std::string_view s) { return text::Quote(s); }

// The texts of the errors, each whole in one place. A quoted part is user input.
Error errInvalidTarget(std::string_view shown, Error reason) {
  return errors::WrapError("invalid target " + q(shown), std::move(reason));
}
Error errMissingScheme() { return NewError("missing scheme: write stun:, stuns:, turn: or turns: before the host"); }
Error errUnknownScheme(std::string_view s) {
  return NewError("unknown scheme " + q(s) + ": want stun, stuns, turn or turns");
}
Error errUserPart() {
  return NewError("user part is not allowed: give credentials with --user, --password-file or --secret-file");
}
Error errDoubleSlash(Scheme s) {
  return NewError("unexpected \"//\" after the scheme: write " + std::string(SchemeName(s)) + ":host[:port]");
}
Error errFragment(std::string_view s) { return NewError("fragment " + q(s) + " is not allowed"); }
Error errPath(std::string_view s) { return NewError("path " + q(s) + " is not allowed"); }
Error errMissingHost() { return NewError("missing host"); }
Error errBareIPv6() { return NewError("IPv6 address must be in brackets, as in [2001:db8::1]:3478"); }
Error errMissingBracket() { return NewError("missing \"]\" after IPv6 address"); }
Error errAfterIPv6(std::string_view s) { return NewError("unexpected text after IPv6 address: " + q(s)); }
Error errInvalidIPv6(std::string_view s) { return NewError("invalid IPv6 address " + q(s)); }
Error errInvalidIPv4(std::string_view s) { return NewError("invalid IPv4 address " + q(s)); }
Error errZoneEscape() { return NewError("zone must follow \"%25\", as in [fe80::1%25eth0]"); }
Error errEmptyZone() { return NewError("empty zone after \"%25\""); }
Error errInvalidZone(std::string_view zone) {
  return NewError("invalid zone " + q(zone) + ": want letters, digits, \"-\", \".\", \"_\" or \"~\"");
}
Error errZoneNotLinkLocal(std::string_view zone, std::string_view host) {
  return NewError("zone " + q(zone) + " given for " + q(host) + ", which is not link-local (fe80::/10)");
}
Error errInvalidCharacter(std::string_view c, std::string_view host) {
  return NewError("invalid character " + q(c) + " in host " + q(host));
}
Error errPercentInHost(std::string_view host) { return NewError("percent-encoding is not allowed in host " + q(host)); }
Error errEmptyLabel(std::string_view host) { return NewError("empty label in host " + q(host)); }
Error errLongLabel(std::string_view host) { return NewError("label longer than 63 characters in host " + q(host)); }
Error errLongHost() { return NewError("host longer than 253 characters"); }
Error errMissingPort() { return NewError("missing port after \":\""); }
Error errInvalidPort(std::string_view s) { return NewError("invalid port " + q(s) + ": want 1-65535"); }
Error errPortRange(std::string_view s) { return NewError("port " + q(s) + " out of range 1-65535"); }
Error errPortZero() { return NewError("port 0 is not allowed: want 1-65535"); }
Error errEmptyQuery() { return NewError("empty query after \"?\""); }
Error errEmptyParameter() { return NewError("empty parameter in query"); }
Error errNoValue(std::string_view name) { return NewError("parameter " + q(name) + " has no value"); }
Error errGivenTwice(std::string_view name) { return NewError("parameter " + q(name) + " given twice"); }
Error errUnknownParameter(std::string_view name) {
  return NewError("unknown parameter " + q(name) + ": want transport");
}
Error errInvalidTransport(std::string_view s) { return NewError("invalid transport " + q(s) + ": want udp or tcp"); }

// This replaces credentials in the URI shown in errors, as shownURI builds it.
constexpr std::string_view redacted = "***";
constexpr std::string_view transportParameter = "transport";
constexpr std::string_view zoneEscape = "%25";
constexpr size_t maxLabel = 63;
constexpr size_t maxName = 253;
constexpr uint32_t maxPort = 65535;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// Unlike isUnreserved, this does not accept "~", so a "~" in a bare host name is reported as an
// invalid character.
bool isNameCharacter(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_'; }

bool allOf(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// Only ASCII letters fold: a Unicode mapping would let other characters pass for them.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The match ignores ASCII case, so "TURNS" and "Turns" both give Scheme::TURNS, and any other text
// gives nullopt.
std::optional<Scheme> lookupScheme(std::string_view s) {
  const std::string lower = asciiLower(s);
  for (Scheme scheme : {Scheme::STUN, Scheme::STUNS, Scheme::TURN, Scheme::TURNS}) {
    if (lower == SchemeName(scheme)) return scheme;
  }
  return std::nullopt;
}

// A password must not reach a terminal or a log, so an error names the URI with everything
// between the scheme and the last "@" before the query replaced.
std::string shownURI(std::string_view uri) {
  // The "@" is looked for only before the "?". For "turn:alice:pw@h?x=@" that is the one after
  // "pw", and the colon found is the scheme's, so the result is "turn:***@h?x=@". Text with no ":"
  // before the "@", such as "a@b", becomes "***@b".
  const size_t at = uri.substr(0, uri.find('?')).rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  const size_t colon = uri.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(redacted) + std::string(uri.substr(at));
  return std::string(uri.substr(0, colon + 1)) + std::string(redacted) + std::string(uri.substr(at));
}

// A name whose last label is a number is taken for an IPv4 address by the resolver
// ("1.2.3", "0x7f.1", "2130706433"), so such a name must be dotted IPv4 and nothing looser.
bool looksNumeric(std::string_view name) {
  // One trailing dot is dropped first. So "a.1." ends in "1" and counts as numeric, while
  // "example.com." ends in "com" and does not. "0x" followed by hex digits also counts.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const size_t dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (last.empty()) return false;
  if (allOf(last, isDigit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && allOf(last.substr(2), isHexDigit);
}

// Text such as "::1" or "2001:db8::1:3478", an IPv6 address written without brackets.
bool looksLikeBareIPv6(std::string_view s) {
  // Anything from "%" or "/" on is ignored, and text with fewer than two colons, such as
  // "host:3478", is not treated as IPv6. The second parse drops the text after the last ":" as
  // though it were a port.
  s = s.substr(0, s.find_first_of("%/"));
  if (std::count(s.begin(), s.end(), ':') < 2) return false;
  if (auto a = ipaddr::Parse(s); a && a->Is6()) return true;
  auto a = ipaddr::Parse(s.substr(0, s.rfind(':')));
  return a && a->Is6();
}

// fe80::/10 means a first byte of 0xfe and a second byte whose top two bits are 10, so fe80
// through febf.
bool isLinkLocal(const ipaddr::Addr& a) { return a.Is6() && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80; }

std::string formatIPv6(const ipaddr::Addr& a) {
  // Format writes a mapped address as bare IPv4, which would change the family in brackets.
  if (a.Is4In6OrIs4()) return "::ffff:" + ipaddr::Format(a);
  return ipaddr::Format(a);
}

struct Host {
  std::string name;
  std::string zone;
};

// The text between the brackets: an IPv6 address, then optionally "%25" and a zone.
Expected<Host> parseIPLiteral(std::string_view literal) {
  // For "fe80::1%25eth0" the address text is "fe80::1" and the zone is "eth0". For "fe80::1%eth0"
  // the zone does not start with "%25", so the zone-escape error is returned.
  const size_t percent = literal.find('%');
  const std::string_view addrText = literal.substr(0, percent);
  auto addr = ipaddr::Parse(addrText);
  if (!addr || !addr->Is6()) return errInvalidIPv6(addrText);
  Host host{formatIPv6(*addr), ""};
  if (percent == std::string_view::npos) return host;

  std::string_view zone = literal.substr(percent);
  if (!zone.starts_with(zoneEscape)) return errZoneEscape();
  zone.remove_prefix(zoneEscape.size());
  if (zone.empty()) return errEmptyZone();
  // Interface names need no escapes; a decoded "%", "]" or "/" would only confuse a dialler.
  if (!allOf(zone, isUnreserved)) return errInvalidZone(zone);
  // The kernel ignores the zone of a global address, so a zone there would be silently lost.
  if (!isLinkLocal(*addr)) return errZoneNotLinkLocal(zone, host.name);
  host.zone = zone;
  return host;
}

// A host without brackets: a DNS name or dotted IPv4.
Expected<Host> parseName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (isNameCharacter(name[i])) continue;
    if (name[i] == '%') return errPercentInHost(name);
    // The offending character is quoted as a whole UTF-8 sequence where it decodes as one, and as
    // at least one byte otherwise.
    const size_t size = std::max<size_t>(text::DecodeRune(name.substr(i)).size, 1);
    return errInvalidCharacter(name.substr(i, size), name);
  }
  if (looksNumeric(name)) {
    auto addr = ipaddr::Parse(name);
    if (!addr || !addr->Is4()) return errInvalidIPv4(name);
    return Host{ipaddr::Format(*addr), ""};
  }

  // One final dot is the root label: the name is fully qualified, and stays so.
  std::string_view labels = name;
  // name is never empty here, because parseHostPort turns an empty host into a missing-host error
  // before calling this.
  if (labels.back() == '.') labels.remove_suffix(1);
  // The 253 limit is checked after the root dot is removed, so that dot does not count against it.
  if (labels.size() > maxName) return errLongHost();
  // Labels are walked from left to right. A leading dot, as in ".a", or a doubled dot, as in
  // "a..b", yields an empty label.
  while (true) {
    const size_t dot = labels.find('.');
    const std::string_view label = labels.substr(0, dot);
    if (label.empty()) return errEmptyLabel(name);
    if (label.size() > maxLabel) return errLongLabel(name);
    if (dot == std::string_view::npos) break;
    labels.remove_prefix(dot + 1);
  }
  return Host{asciiLower(name), ""};
}

// A URI port is decimal, so leading zeros are read as decimal too, never as octal.
Expected<uint16_t> parsePort(std::string_view s) {
  if (s.empty()) return errMissingPort();
  if (!allOf(s, isDigit)) return errInvalidPort(s);
  // Checking the bound after each digit keeps value within uint32_t, however many digits follow.
  // "03478" gives 3478, "99999" stops as out of range, and "0" or "000" reach the zero check.
  uint32_t value = 0;
  for (char c : s) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > maxPort) return errPortRange(s);
  }
  if (value == 0) return errPortZero();
  return static_cast<uint16_t>(value);
}

// The query: "&"-separated name=value pairs, of which transport is the only one known.
Expected<std::optional<Transport>> parseQuery(std::string_view query) {
  if (query.empty()) return errEmptyQuery();
  std::optional<Transport> transport;
  // The name is checked before the "=". So "foo" is an unknown parameter and "transport" alone has
  // no value. "transport=" fails as an invalid transport, and a second transport, even one with
  // the same value, is given twice.
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (param.empty()) return errEmptyParameter();
    const size_t eq = param.find('=');
    const std::string_view name = param.substr(0, eq);
    if (asciiLower(name) != transportParameter) return errUnknownParameter(name);
    if (eq == std::string_view::npos) return errNoValue(name);
    if (transport) return errGivenTwice(name);
    const std::string_view value = param.substr(eq + 1);
    const std::string lower = asciiLower(value);
    if (lower == TransportName(Transport::UDP)) {
      transport = Transport::UDP;
    } else if (lower == TransportName(Transport::TCP)) {
      transport = Transport::TCP;
    } else {
      return errInvalidTransport(value);
    }
    if (amp == std::string_view::npos) return transport;
    query.remove_prefix(amp + 1);
  }
}

// Everything between the scheme's ":" and the query: the host, then optionally ":" and a port.
Expected<Target> parseHostPort(std::string_view s, Target t) {
  // This runs before the missing-host test, so "::1", which starts with ":", gets the brackets
  // hint instead of "missing host".
  if (!s.starts_with('[') && looksLikeBareIPv6(s)) return errBareIPv6();
  if (s.empty() || s[0] == ':' || s[0] == '/') return errMissingHost();
  std::string_view after;
  if (s[0] == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return errMissingBracket();
    auto host = parseIPLiteral(s.substr(1, close - 1));
    if (!host) return host.Err();
    t.host = std::move(host->name);
    t.zone = std::move(host->zone);
    after = s.substr(close + 1);
    // Only ":" or "/" may follow "]". A "/" is passed on, so the final check below reports it as a
    // path.
    if (!after.empty() && after[0] != ':' && after[0] != '/') return errAfterIPv6(after);
  } else {
    const size_t end = s.find_first_of(":/");
    auto host = parseName(s.substr(0, end));
    if (!host) return host.Err();
    t.host = std::move(host->name);
    after = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }

  if (after.starts_with(':')) {
    after.remove_prefix(1);
    // find gives npos when there is no "/", so min keeps the port text to the end of after.
    const size_t slash = std::min(after.find('/'), after.size());
    auto port = parsePort(after.substr(0, slash));
    if (!port) return port.Err();
    t.port = *port;
    after.remove_prefix(slash);
  }
  if (!after.empty()) return errPath(after);
  return t;
}

Expected<Target> parseURI(std::string_view uri) {
  const size_t colon = uri.find(':');
  const std::string_view schemeText = uri.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : uri.substr(colon + 1);
  const std::optional<Scheme> scheme = lookupScheme(schemeText);
  if (!scheme) {
    // "host:3478" and "[::1]:3478" are an address with no scheme in front, not a scheme "host".
    if (colon == std::string_view::npos || schemeText.empty() || schemeText[0] == '[' ||
        (!rest.empty() && allOf(rest, isDigit))) {
      return errMissingScheme();
    }
    return errUnknownScheme(schemeText);
  }
  // The "@" is looked for only before "?", matching shownURI's redaction, so an "@" in the query
  // goes on to parseQuery.
  if (rest.substr(0, rest.find('?')).find('@') != std::string_view::npos) return errUserPart();
  if (rest.starts_with("//")) return errDoubleSlash(*scheme);
  // The fragment is searched across the query too, so "stun:h?transport=udp#x" fails here.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) return errFragment(rest.substr(hash));

  Target t;
  t.scheme = *scheme;
  t.secure = *scheme == Scheme::STUNS || *scheme == Scheme::TURNS;
  t.port = t.secure ? DefaultSecurePort : DefaultPort;
  t.transport = t.secure ? Transport::TCP : Transport::UDP;
  // original keeps the URI exactly as given, before any case folding or address formatting.
  t.original = std::string(uri);

  const size_t question = rest.find('?');
  auto parsed = parseHostPort(rest.substr(0, question), std::move(t));
  // A failure from the host or port, or a URI with no "?", returns here without reading any query.
  if (!parsed || question == std::string_view::npos) return parsed;
  auto transport = parseQuery(rest.substr(question + 1));
  if (!transport) return transport.Err();
  // The scheme's default transport stays unless the query named one.
  if (*transport) parsed->transport = **transport;
  return parsed;
}

}  // namespace

std::string_view SchemeName(Scheme s) {
  switch (s) {
    case Scheme::STUN:
      return "stun";
    case Scheme::STUNS:
      return "stuns";
    case Scheme::TURN:
      return "turn";
    case Scheme::TURNS:
      return "turns";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

std::string_view TransportName(Transport t) {
  switch (t) {
    case Transport::UDP:
      return "udp";
    case Transport::TCP:
      return "tcp";
  }
  return "";
}

// The zone is joined with a bare "%", so fe80::1 with zone eth0 and port 3478 gives
// "[fe80::1%eth0]:3478", and an IPv4 or DNS host gives "host:3478".
std::string Target::HostPort() const {
  const std::string portText = std::to_string(port);
  if (host.find(':') == std::string::npos) return host + ":" + portText;
  if (zone.empty()) return "[" + host + "]:" + portText;
  return "[" + host + "%" + zone + "]:" + portText;
}

// Unlike HostPort, this writes the zone with "%25" and always writes the port and transport, even
// when they were defaults.
std::string Target::Canonical() const {
  std::string out(SchemeName(scheme));
  out += ':';
  if (host.find(':') == std::string::npos) {
    out += host;
  } else if (zone.empty()) {
    out += "[" + host + "]";
  } else {
    out += "[" + host + std::string(zoneEscape) + zone + "]";
  }
  out += ":" + std::to_string(port) + "?" + std::string(transportParameter) + "=";
  out += TransportName(transport);
  return out;
}

// The error names the URI with any user part redacted and keeps parseURI's reason as the cause.
Expected<Target> Parse(std::string_view uri) {
  auto t = parseURI(uri);
  if (t) return t;
  return errInvalidTarget(shownURI(uri), t.Err());
}

}  // namespace targeturi
