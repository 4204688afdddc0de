// Text helpers shared by every layer: quoted text, UTF-8 decoding, lower case, integers.
// Waiting: nothing here waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// The value between double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes, DEL and bytes outside valid UTF-8, \uNNNN or \UNNNNNNNN
// for characters that are not printable (letter, mark, number, punctuation, symbol, space).
std::string Quote(std::string_view s);

// s with its control characters (C0, DEL, C1) and the bytes outside valid UTF-8 escaped as
// Quote escapes them, without the quotes; everything else is unchanged. For text that goes
// to a terminal as it is, so that it cannot move the cursor, forge a line or set a title.
std::string EscapeControls(std::string_view s);

// One step of UTF-8 decoding at the start of s. A byte that does not begin a valid, shortest
// form sequence of a scalar value decodes as {Invalid, 1}. An empty s gives {Invalid, 0}.
struct Rune {
  char32_t value;
  size_t size;
};
inline constexpr char32_t Invalid = 0xFFFD;
Rune DecodeRune(std::string_view s);

// Appends c to out in UTF-8.
void AppendRune(std::string& out, char32_t c);

// The Unicode lower-case mapping of each character; bytes outside valid UTF-8 are kept.
std::string ToLower(std::string_view s);

// The lines with each repeated one kept once, where it first came, followed by its count:
// {"a", "b", "a"} gives {"a (2 times)", "b"}.
std::vector<std::string> FoldRepeats(const std::vector<std::string>& lines);

// A whole number in decimal, with '-' in front when negative.
std::string Decimal(int64_t v);
// A whole number in lower-case hexadecimal, no prefix, no leading zeros.
std::string Hex(uint64_t v);

}  // namespace text
