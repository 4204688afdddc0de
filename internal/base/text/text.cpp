/*
 * Text helpers built on a strict UTF-8 decoder. DecodeRune reads one code point, or reports one
 * Invalid byte for anything malformed. Quote, EscapeControls and ToLower walk a string with it
 * piece by piece, so that malformed bytes are kept or shown as \x escapes and never dropped. Quote
 * escapes whatever is not printable by its utf8proc category, and EscapeControls passes only
 * control and malformed pieces through Quote. The number formatters and FoldRepeats stand on their
 * own.
 */
#include "internal/base/text/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>

namespace text {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation and symbols print as they are; so does the plain
// space. Everything else (other spaces, controls, format characters, unassigned, private
// use) is escaped.
bool isPrint(char32_t r) {
  if (r == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, uint32_t v, int digits) {
  // Writes exactly digits hex digits, most significant first, zero-padded: v=0x1F with digits 4
  // gives "001f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(v >> shift) & 0xF];
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {Invalid, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // cont checks bounds itself, so a lead byte near the end of s gives Invalid instead of reading
  // past the end.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // Each malformed sequence reports size 1, so callers step one byte and try again at the next.
  if (c0 < 0xC2) return {Invalid, 1};  // continuation byte or overlong two-byte lead
  if (c0 < 0xE0) {
    if (!cont(1)) return {Invalid, 1};
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    // E0 needs A0..BF next (no overlong forms); ED needs 80..9F (no surrogates).
    uint8_t lo = c0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = c0 == 0xED ? 0x9F : 0xBF;
    // b does no bounds check, so s.size() < 2 guards b(1), while cont guards the bytes after it.
    if (s.size() < 2 || b(1) < lo || b(1) > hi || !cont(2)) return {Invalid, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    // F0 needs 90..BF next (no overlong forms); F4 needs 80..8F (nothing above U+10FFFF).
    uint8_t lo = c0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 2 || b(1) < lo || b(1) > hi || !cont(2) || !cont(3)) return {Invalid, 1};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4};
  }
  // Leads F5..FF would start a value above U+10FFFF, and so are malformed.
  return {Invalid, 1};
}

void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.value == Invalid && r.size == 1) {
      // Only a real U+FFFD takes three bytes; one byte means it was not valid UTF-8.
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    char32_t c = r.value;
    // A quote and a backslash are escaped first, so that neither is copied raw into the quoted
    // text.
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c != 0x7F && isPrint(c)) {
      out += raw;
    } else if (c == 7) {
      out += "\\a";
    } else if (c == 8) {
      out += "\\b";
    } else if (c == 12) {
      out += "\\f";
    } else if (c == 10) {
      out += "\\n";
    } else if (c == 13) {
      out += "\\r";
    } else if (c == 9) {
      out += "\\t";
    } else if (c == 11) {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  // Most texts are plain printable ASCII, which stays as it is.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    const bool invalid = r.value == Invalid && r.size == 1;
    // C0 controls, DEL and the C1 range 0x80..0x9F all count as controls here.
    const bool control = r.value < 0x20 || (r.value >= 0x7f && r.value <= 0x9f);
    const std::string_view piece = s.substr(0, r.size);
    if (invalid || control) {
      const std::string quoted = Quote(piece);
      // Quote wraps its result in quotes, and dropping the first and last character keeps only the
      // escape: a tab becomes \t.
      out.append(quoted, 1, quoted.size() - 2);
    } else {
      out += piece;
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.value == Invalid && r.size == 1) {
      // A malformed byte is copied unchanged, not replaced.
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    if (r.value < 0x80) {
      char c = static_cast<char>(r.value);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      // A non-ASCII code point is mapped one to one by utf8proc and re-encoded, so its width in
      // bytes may change.
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.value))));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string Decimal(int64_t v) {
  // 24 bytes hold the longest int64, -9223372036854775808 at 20 characters, so to_chars always
  // fits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string Hex(uint64_t v) {
  char buf[24];
  // Lowercase, with no prefix or padding: 255 gives "ff", and the largest value takes 16 digits.
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, res.ptr);
}

// Keeps each distinct line once, in order of first appearance, with a count. The lookup is linear,
// so n lines cost up to n² comparisons. {"a","b","a"} gives {"a (2 times)","b"}.
std::vector<std::string> FoldRepeats(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::vector<size_t> counts;
  for (const auto& line : lines) {
    size_t i = 0;
    while (i < counts.size() && out[i] != line) ++i;
    if (i == counts.size()) {
      out.push_back(line);
      counts.push_back(0);
    }
    ++counts[i];
  }
  for (size_t i = 0; i < out.size(); ++i) {
    // A line seen only once keeps its text as it was.
    if (counts[i] > 1) out[i] += " (" + std::to_string(counts[i]) + " times)";
  }
  return out;
}

}  // namespace text
