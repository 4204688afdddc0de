#include "internal/base/ipaddr/ipaddr.h"

#include <algorithm>
#include <cstddef>

namespace ipaddr {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address: 80 zero bits, then 16 one bits.
constexpr std::array<uint8_t, 12> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr size_t groupCount = 8;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads dotted decimal IPv4 into out: four fields of one to three digits, 0-255, and no
// leading zero, so that 01.2.3.4 is not taken for an octal form.
bool parse4(std::string_view s, uint8_t* out) {
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    // At most three digits are read, so in "1234.0.0.0" the loop stops after "123", and the next
    // step finds '4' where a dot should be.
    while (pos < s.size() && isDigit(s[pos]) && pos - start < 3) {
      value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || value > 255) return false;
    if (digits > 1 && s[start] == '0') return false;
    out[field] = static_cast<uint8_t>(value);
  }
  // Text left over after the fourth field fails.
  return pos == s.size();
}

bool parse6(std::string_view s, Addr& addr) {
  uint8_t* out = addr.bytes.data();
  size_t filled = 0;  // bytes written so far
  int ellipsis = -1;  // byte offset of "::", if any
  size_t pos = 0;

  // A leading "::" puts the zeros at byte 0; text that is only "::" ends here.
  if (s.substr(0, 2) == "::") {
    ellipsis = 0;
    pos = 2;
    if (pos == s.size()) {
      addr.size = 16;
      return true;
    }
  }
  while (pos < s.size()) {
    // One group of hex digits, or the dotted IPv4 tail.
    size_t start = pos;
    int value = 0;
    // A group is one to four hex digits.
    while (pos < s.size() && hexValue(s[pos]) >= 0 && pos - start < 4) {
      value = value * 16 + hexValue(s[pos]);
      ++pos;
    }
    if (pos == start) return false;
    if (pos < s.size() && s[pos] == '.') {
      // The IPv4 tail ends the address and takes two groups.
      if (filled + 4 > 16) return false;
      if (!parse4(s.substr(start), out + filled)) return false;
      filled += 4;
      pos = s.size();
      break;
    }
    // A fifth hex digit is left over after four were read.
    if (pos < s.size() && hexValue(s[pos]) >= 0) return false;  // five or more digits
    if (filled + 2 > 16) return false;
    out[filled++] = static_cast<uint8_t>(value >> 8);
    out[filled++] = static_cast<uint8_t>(value);
    if (pos == s.size()) break;
    if (s[pos] != ':') return false;
    ++pos;
    // A second colon marks where the zeros go, as a byte offset; a second "::" in the same address
    // fails.
    if (pos < s.size() && s[pos] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = static_cast<int>(filled);
      ++pos;
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return false;  // a single trailing colon
    }
  }

  // Without "::" all 16 bytes must be given. With it, the bytes after the mark move to the end and
  // the gap is zeroed. For "1::2": filled is 4 and ellipsis is 2, so bytes 2-3 move to 14-15 and
  // bytes 2-13 become 0.
  if (ellipsis < 0) {
    if (filled != 16) return false;
  } else {
    // "::" stands for at least one group of zeros.
    if (filled >= 16) return false;
    size_t gap = 16 - filled;
    std::copy_backward(out + ellipsis, out + filled, out + 16);
    std::fill(out + ellipsis, out + ellipsis + gap, 0);
  }
  addr.size = 16;
  return true;
}

}  // namespace

bool Addr::Is4In6OrIs4() const { return Unmap4().has_value(); }

std::optional<Addr> Addr::Unmap4() const {
  if (Is4()) return *this;
  // Only a 16-byte address that starts with the mapped prefix unmaps; the IPv4 address is its last
  // four bytes.
  if (!Is6() || !std::equal(mappedPrefix.begin(), mappedPrefix.end(), bytes.begin())) {
    return std::nullopt;
  }
  return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool Addr::IsUnspecified() const {
  if (size == 0) return false;
  Addr a = Unmap4().value_or(*this);
  return std::all_of(a.bytes.begin(), a.bytes.begin() + a.size, [](uint8_t b) { return b == 0; });
}

namespace {

// A prefix: the first bits bits of addr.
struct Prefix {
  std::array<uint8_t, 16> addr;
  int bits;
};

// Compares bit by bit from the most significant bit of byte 0; a prefix of 0 bits matches
// everything.
bool inPrefix(const Addr& a, const Prefix& p) {
  for (int i = 0; i < p.bits; ++i) {
    const auto byte = static_cast<size_t>(i / 8);
    const int shift = 7 - i % 8;
    if (((a.bytes[byte] >> shift) & 1) != ((p.addr[byte] >> shift) & 1)) return false;
  }
  return true;
}

// The IPv4 ranges that are not reachable across the Internet.
constexpr Prefix nonGlobal4[] = {
    {{0}, 8},              {{10}, 8},           {{100, 64}, 10},     {{127}, 8},         {{169, 254}, 16},
    {{172, 16}, 12},       {{192, 0, 0}, 24},   {{192, 0, 2}, 24},   {{192, 88, 99}, 24}, {{192, 168}, 16},
    {{198, 18}, 15},       {{198, 51, 100}, 24}, {{203, 0, 113}, 24}, {{224}, 4},         {{240}, 4},
};
// And the IPv6 ones; the IPv4-mapped form is read as IPv4 before.
constexpr Prefix nonGlobal6[] = {
    {{}, 127},                              // :: and ::1
    {{0x01, 0x00}, 64},                     // discard-only
    {{0x20, 0x01, 0x00, 0x00}, 23},         // IETF protocol assignments
    {{0x20, 0x01, 0x0d, 0xb8}, 32},         // documentation
    {{0xfc}, 7},                            // unique-local
    {{0xfe, 0x80}, 10},                     // link-local
    {{0xfe, 0xc0}, 10},                     // site-local, deprecated
    {{0xff}, 8},                            // multicast
};

}  // namespace

// IPv4 and mapped addresses are checked against the IPv4 table, all others against the IPv6 table;
// an address is global when no prefix matches.
bool Addr::IsGlobal() const {
  if (size == 0) return false;
  if (auto v4 = Unmap4()) {
    for (const auto& p : nonGlobal4) {
      if (inPrefix(*v4, p)) return false;
    }
    return true;
  }
  for (const auto& p : nonGlobal6) {
    if (inPrefix(*this, p)) return false;
  }
  return true;
}

Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Addr addr;
  addr.bytes[0] = a;
  addr.bytes[1] = b;
  addr.bytes[2] = c;
  addr.bytes[3] = d;
  addr.size = 4;
  return addr;
}

std::optional<Addr> Parse(std::string_view s) {
  Addr addr;
  if (s.find(':') != std::string_view::npos) {
    if (!parse6(s, addr)) return std::nullopt;
    return addr;
  }
  if (!parse4(s, addr.bytes.data())) return std::nullopt;
  addr.size = 4;
  return addr;
}

std::string Format(const Addr& a) {
  if (auto v4 = a.Unmap4()) {
    const auto& b = v4->bytes;
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  }
  if (!a.Is6()) return "";

  std::array<uint16_t, groupCount> groups{};
  for (size_t i = 0; i < groupCount; ++i) {
    groups[i] = static_cast<uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  }
  // The first longest run of two or more zero groups becomes "::".
  size_t bestStart = groupCount, bestLen = 1;
  for (size_t i = 0; i < groupCount;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < groupCount && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }

  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < groupCount; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the whole run; the group after it adds no colon of its own, because out already ends
      // in ':'.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (g >> shift) & 0xf;
      // Leading zero digits are dropped, but the last digit is always written, so a zero group
      // prints as "0".
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      out += hexDigits[digit];
    }
  }
  return out;
}

std::string FormatEndpoint(const Endpoint& e) {
  std::string port = std::to_string(e.port);
  // IPv4 (mapped included) and an address of size 0 are printed bare; IPv6 goes in brackets, as in
  // [::1]:80.
  if (e.ip.Is4In6OrIs4() || e.ip.size == 0) return Format(e.ip) + ":" + port;
  return "[" + Format(e.ip) + "]:" + port;
}

std::optional<HostPort> SplitHostPort(std::string_view s, SplitError* err) {
  auto fail = [err](const char* why) -> std::optional<HostPort> {
    if (err) err->message = why;
    return std::nullopt;
  };
  // The last colon is the one taken to separate the port.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");

  std::string_view host;
  size_t noOpenFrom = 0, noCloseFrom = 0;  // no '[' / ']' may appear from here on
  if (s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail("missing port in address");
    // "[::1]x:80" has something other than a colon after ']' and reports a missing port;
    // "[::1]:80:1" has a colon there that is not the last one and reports too many colons.
    if (end + 1 != colon) {
      // Either ']' is not followed by a colon, or by one that is not the last.
      if (s[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = s.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = s.substr(0, colon);
    // An unbracketed host may not contain a colon, so "::1:80" fails.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // For a bracketed host, no '[' may follow the first character and no ']' may follow the closing
  // one; for others, none may appear at all.
  if (s.find('[', noOpenFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (s.find(']', noCloseFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is not checked: "host:" gives an empty port.
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

}  // namespace ipaddr
