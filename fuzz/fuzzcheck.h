// What the fuzz targets share: checks that stop the run with a readable reason, a strict UTF-8
// reader written independently of the text layer, and a way to show bytes in a report.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace fuzzcheck {

// Reports a broken property and aborts, which libFuzzer records as a crash with this input.
[[noreturn]] inline void Fail(const char* what, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "\n%s:%d: property violated: %s\n%s\n", file, line, what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// The detail is only built when the check fails.
#define FUZZ_CHECK(cond, detail)                                         \
  do {                                                                   \
    if (!(cond)) ::fuzzcheck::Fail(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// The bytes as text a terminal can show: printable ASCII as is, everything else as \xNN.
inline std::string Show(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out + "\"";
}

inline std::string Show(std::span<const uint8_t> b) {
  return Show(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// One character of UTF-8 at the start of s: its value and length, or length 0 when the bytes
// there are not the shortest encoding of a Unicode scalar value (surrogates excluded).
struct Char {
  char32_t value;
  size_t size;
};

inline Char DecodeUTF8(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t v;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    v = v << 6 | (b(i) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {0, 0};
  return {v, n};
}

inline bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Char c = DecodeUTF8(s);
    if (c.size == 0) return false;
    s.remove_prefix(c.size);
  }
  return true;
}

// s with every byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD, and
// every valid character for which replace(c) holds replaced too.
template <class Pred>
std::string Sanitize(std::string_view s, Pred replace) {
  std::string out;
  while (!s.empty()) {
    Char c = DecodeUTF8(s);
    if (c.size == 0 || replace(c.value)) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(c.size == 0 ? 1 : c.size);
      continue;
    }
    out.append(s.substr(0, c.size));
    s.remove_prefix(c.size);
  }
  return out;
}

// Appends c in UTF-8.
inline void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads a big-endian number from the input, or the given default once the input is used up.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool Empty() const { return in_.empty(); }
  size_t Left() const { return in_.size(); }
  uint8_t U8(uint8_t otherwise = 0) {
    if (in_.empty()) return otherwise;
    uint8_t v = in_[0];
    in_ = in_.subspan(1);
    return v;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  // Up to n bytes.
  std::span<const uint8_t> Bytes(size_t n) {
    n = std::min(n, in_.size());
    auto out = in_.first(n);
    in_ = in_.subspan(n);
    return out;
  }
  std::span<const uint8_t> Rest() { return Bytes(in_.size()); }

 private:
  std::span<const uint8_t> in_;
};

}  // namespace fuzzcheck
