// Fuzz target: the check's target URIs (targeturi::Parse).
//
// Input: one byte choosing the mode, then its bytes.
//   even: a URI built here from the input's choices, as RFC 7064 and 7065 write them: scheme in
//         any case; a DNS name (lower-cased when read), a dotted IPv4 address, or an IPv6
//         address that the system writes (inet_ntop) in brackets; a port, with leading zeros or
//         none; a transport parameter in any case or none (UDP for stun: and turn:, TCP for
//         stuns: and turns:). It must read as exactly that. With a user part before the host it
//         must be refused, and the refusal must not show the password.
//   odd:  raw bytes. A target read from them reads back the same from its canonical form; its
//         host is what the system reads as an IPv4 or IPv6 address (inet_pton), or a DNS name
//         of valid labels in lower case; a refusal names the URI.
#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzzcheck.h"
#include "internal/check/targeturi/targeturi.h"

namespace {

using fuzzcheck::Reader;
using fuzzcheck::Show;
using targeturi::Scheme;
using targeturi::Transport;

constexpr struct {
  std::string_view name;
  Scheme scheme;
  bool secure;
} schemes[] = {
    {"stun", Scheme::STUN, false},
    {"stuns", Scheme::STUNS, true},
    {"turn", Scheme::TURN, false},
    {"turns", Scheme::TURNS, true},
};

std::string withCase(std::string_view s, uint8_t how) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    if ((how >> (i % 8) & 1) && out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A DNS name of 1 to 4 labels of letters, digits, "-" and "_", 1 to 20 bytes each.
std::string dnsName(Reader& in) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::string name;
  const size_t labels = in.U8() % 4 + 1;
  for (size_t l = 0; l < labels; ++l) {
    if (l) name += '.';
    const size_t n = in.U8() % 20 + 1;
    for (size_t i = 0; i < n; ++i) name += alphabet[in.U8() % alphabet.size()];
  }
  // A last label that reads as a number (decimal, or hexadecimal after "0x") makes an IPv4
  // address, or a malformed one: a top-level domain begins with a letter.
  const size_t last = name.rfind('.') + 1;
  if (!std::isalpha(static_cast<unsigned char>(name[last]))) name.insert(last, "x");
  return name;
}

void checkBuilt(Reader& in) {
  const auto& s = schemes[in.U8() % 4];
  const uint8_t choice = in.U8();
  std::string host, written;
  switch (choice % 3) {
    case 0:
      written = dnsName(in);
      host = lower(written);
      break;
    case 1: {
      char text[INET_ADDRSTRLEN];
      const uint8_t b[4] = {in.U8(), in.U8(), in.U8(), in.U8()};
      inet_ntop(AF_INET, b, text, sizeof text);
      written = host = text;
      break;
    }
    case 2: {
      uint8_t b[16];
      for (auto& x : b) x = in.U8();
      // The zeros-then-IPv4 forms that glibc writes with a dotted tail are left out, but for
      // IPv4-mapped addresses, whose form is fixed; and no link-local address, which may take a zone.
      if (choice & 0x80) {
        for (int i = 0; i < 10; ++i) b[i] = 0;
        b[10] = b[11] = 0xff;
      } else {
        b[0] = static_cast<uint8_t>(b[0] | 0x20);
      }
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, b, text, sizeof text);
      host = text;
      written = "[" + withCase(text, in.U8()) + "]";
      break;
    }
  }
  uint16_t port = s.secure ? targeturi::DefaultSecurePort : targeturi::DefaultPort;
  std::string uri = withCase(s.name, in.U8()) + ":";
  const uint8_t userChoice = in.U8();
  constexpr std::string_view password = "pw-9f3c1e";
  if (userChoice % 8 == 0) uri += "demo:" + std::string(password) + "@";
  uri += written;
  if (in.U8() & 1) {
    port = static_cast<uint16_t>(in.U16() % 65535 + 1);
    uri += ":" + std::string(in.U8() % 3, '0') + std::to_string(port);
  }
  Transport transport = s.secure ? Transport::TCP : Transport::UDP;
  if (const uint8_t t = in.U8(); t % 3 != 0) {
    transport = t % 3 == 1 ? Transport::UDP : Transport::TCP;
    uri += "?" + withCase("transport", in.U8()) + "=" + withCase(t % 3 == 1 ? "udp" : "tcp", in.U8());
  }

  auto got = targeturi::Parse(uri);
  if (userChoice % 8 == 0) {
    FUZZ_CHECK(!got, Show(uri) + " has a user part and was taken");
    FUZZ_CHECK(got.Err().Message().find(password) == std::string::npos,
               "the refusal shows the password: " + Show(got.Err().Message()));
    return;
  }
  FUZZ_CHECK(got.HasValue(), Show(uri) + ": " + got.Err().Message());
  FUZZ_CHECK(got->scheme == s.scheme && got->secure == s.secure && got->host == host && got->zone.empty() &&
                 got->port == port && got->transport == transport && got->original == uri,
             Show(uri) + " reads as " + Show(got->Canonical()) + ", host " + Show(got->host));
}

bool dnsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void checkRaw(std::string_view uri) {
  auto got = targeturi::Parse(uri);
  if (!got) {
    FUZZ_CHECK(got.Err().Message().starts_with("invalid target \""), Show(got.Err().Message()));
    return;
  }
  const auto& t = *got;
  FUZZ_CHECK(t.original == uri, Show(uri));
  FUZZ_CHECK(t.secure == (t.scheme == Scheme::STUNS || t.scheme == Scheme::TURNS), Show(uri));
  FUZZ_CHECK(t.port >= 1, Show(uri));
  uint8_t bytes[16];
  if (t.host.find(':') != std::string::npos) {
    FUZZ_CHECK(inet_pton(AF_INET6, t.host.c_str(), bytes) == 1, "host " + Show(t.host) + " of " + Show(uri));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes, text, sizeof text);
    const bool compatible = std::string_view(text).find('.') != std::string_view::npos &&
                            !std::string_view(text).starts_with("::ffff:");
    if (!compatible) FUZZ_CHECK(t.host == text, "host " + Show(t.host) + ", the system writes " + Show(text));
  } else if (t.host.find_first_not_of("0123456789.") == std::string::npos) {
    FUZZ_CHECK(inet_pton(AF_INET, t.host.c_str(), bytes) == 1, "host " + Show(t.host) + " of " + Show(uri));
  } else {
    FUZZ_CHECK(t.zone.empty() && !t.host.empty() && t.host.size() <= 253, "host " + Show(t.host));
    // A name may end in the dot of the root, as a fully qualified one does.
    const std::string name = t.host.ends_with('.') ? t.host : t.host + ".";
    size_t label = 0;
    for (char c : name) {
      if (c == '.') {
        FUZZ_CHECK(label >= 1 && label <= 63, "label in host " + Show(t.host));
        label = 0;
        continue;
      }
      FUZZ_CHECK(dnsLabelChar(c), "host " + Show(t.host));
      ++label;
    }
  }
  auto again = targeturi::Parse(t.Canonical());
  FUZZ_CHECK(again.HasValue(), "canonical form " + Show(t.Canonical()) + ": " + again.Err().Message());
  targeturi::Target same = *again;
  same.original = t.original;
  FUZZ_CHECK(same == t, Show(uri) + " and its canonical form " + Show(t.Canonical()) + " read otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(std::span<const uint8_t>(data, size));
  if (in.U8() % 2 == 0) {
    checkBuilt(in);
  } else {
    auto rest = in.Rest();
    checkRaw(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}
