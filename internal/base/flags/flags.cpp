/*
 * Binds command-line options to fields of the caller and reads them from an argument list. A Set
 * keeps a flat list of (name, field pointer) pairs, and Parse walks the arguments from the front,
 * finds each name by a linear scan and writes through the pointer. The kind of field held in the
 * variant decides how the value is read: bare or with "=word" for booleans, and attached or from
 * the next argument for text and integers. Integers go through ParseInt, which strips the sign,
 * reads the magnitude with parseMagnitude and then checks the int64 range. Each kind of mistake is
 * built by one helper, so its message text is fixed.
 */
#include "internal/base/flags/flags.h"

#include <limits>

#include "internal/base/text/text.h"

namespace flags {
namespace {

using errors::Error;
using errors::NewError;

Error badSyntax(std::string_view arg) { return NewError("bad flag syntax: " + std::string(arg)); }

Error notDefined(std::string_view name) { return NewError("flag provided but not defined: -" + std::string(name)); }

Error invalidBool(std::string_view value, std::string_view name) {
  return NewError("invalid boolean value " + text::Quote(value) + " for -" + std::string(name) + ": " +
                  std::string(ParseErrorText));
}

Error needsArgument(std::string_view name) { return NewError("flag needs an argument: -" + std::string(name)); }

Error invalidValue(std::string_view value, std::string_view name, const Error& cause) {
  return NewError("invalid value " + text::Quote(value) + " for flag -" + std::string(name) + ": " + cause.Message());
}

// Setting bit 0x20 turns an ASCII capital into its small letter, so 'X' (0x58) becomes 'x' (0x78);
// other characters change too, but only letters land in 'a' to 'z' afterwards.
char lower(char c) { return static_cast<char>(c | 0x20); }

bool isBasePrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x');
}

// Underscores may only stand between two digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (isBasePrefix(s)) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Hex letters count as digits only after a 0x prefix; underscoresOK checks only where the
    // underscores stand, while parseMagnitude checks the digits themselves.
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Whatever follows an underscore must be a digit.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", ends in the '_' state and fails.
  return saw != '_';
}

// The magnitude of an unsigned number in the given base or, with base 0, in the base its
// prefix selects. Digits are checked and accumulated left to right, so an overflow is
// reported even when a bad character follows it; misplaced underscores are checked last.
errors::Expected<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return NewError(std::string(ParseErrorText));
  const std::string_view whole = s;
  unsigned base = 10;
  // A 0 followed by b, o or x and at least one more character selects that base. Any other leading
  // 0 means octal and only the 0 is dropped: "010" reads as 8. "0x" alone is also read as octal,
  // so 'x' becomes digit 33 and fails as a parse error, while a lone "0" leaves nothing to read
  // and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  // If n is at least cutoff, n*base would exceed the uint64 range. In base 10 the cutoff is
  // 1844674407370955162, so any n of that size or more times 10 overflows. The check on the sum
  // below catches the remaining case, in which only adding the digit wraps.
  const uint64_t cutoff = max / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d = 0;
    // Underscores are skipped here, and where they stand is checked once against the whole text,
    // prefix included.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return NewError(std::string(ParseErrorText));
    }
    if (d >= base) return NewError(std::string(ParseErrorText));
    if (n >= cutoff) return NewError(std::string(RangeErrorText));
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return NewError(std::string(RangeErrorText));
    n = n1;
  }
  // whole still holds the prefix, so one underscore may follow it, as in "0x_1f".
  if (underscores && !underscoresOK(whole)) return NewError(std::string(ParseErrorText));
  return n;
}

}  // namespace

void Set::add(Field field, std::initializer_list<std::string_view> names) {
  if (options_.empty()) options_.reserve(32);
  for (auto name : names) options_.emplace_back(name, field);
}

void Set::Bool(bool* field, std::initializer_list<std::string_view> names) { add(field, names); }
void Set::Text(std::string* field, std::initializer_list<std::string_view> names) { add(field, names); }
void Set::Int(int64_t* field, std::initializer_list<std::string_view> names) { add(field, names); }

// Names are matched exactly and with case, so "S" does not find "s". The first entry with the name
// wins.
const Set::Field* Set::find(std::string_view name) const {
  for (const auto& [n, field] : options_) {
    if (n == name) return &field;
  }
  return nullptr;
}

errors::Expected<std::vector<std::string>> Set::Parse(std::span<const std::string> args) const {
  size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    // An empty argument, a lone "-" or a word without a leading dash ends the options and is
    // returned to the caller.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    // A bare "--" is consumed and ends the options, so everything after it is returned untouched,
    // even a second "--".
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++next;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // A third dash or an '=' right after the dashes leaves no name, so "---s" and "-=x" are syntax
    // errors. name cannot be empty here, because a "--" with nothing after it was handled above.
    if (name[0] == '-' || name[0] == '=') return badSyntax(arg);
    ++next;

    std::string_view value;
    bool hasValue = false;
    // The text is split at the first '=', so "-s=a=b" sets the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }

    const Field* field = find(name);
    if (!field) return notDefined(name);

    // A boolean never takes the next argument: "-b false" sets true and leaves "false" in the
    // rest.
    if (auto* b = std::get_if<bool*>(field)) {
      if (!hasValue) {
        **b = true;
        continue;
      }
      auto word = ParseBool(value);
      if (!word) return invalidBool(value, name);
      **b = *word;
      continue;
    }

    // Text and integer options without an attached value take the next argument even when it
    // starts with a dash, as in "-T -3".
    if (!hasValue) {
      if (next == args.size()) return needsArgument(name);
      value = args[next++];
    }
    if (auto* s = std::get_if<std::string*>(field)) {
      **s = std::string(value);
      continue;
    }
    auto n = ParseInt(value);
    if (!n) return invalidValue(value, name, n.Err());
    *std::get<int64_t*>(*field) = *n;
  }
  // next counts every argument consumed, a "--" included.
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
}

std::optional<bool> ParseBool(std::string_view s) {
  for (auto word : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == word) return true;
  }
  for (auto word : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == word) return false;
  }
  return std::nullopt;
}

errors::Expected<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return NewError(std::string(ParseErrorText));
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseMagnitude(s);
  if (!magnitude) return magnitude.Err();
  // limit is 2^63: a positive value may be at most 2^63-1, a negative magnitude at most 2^63.
  constexpr uint64_t limit = uint64_t{1} << 63;
  if (!negative && *magnitude >= limit) return NewError(std::string(RangeErrorText));
  if (negative && *magnitude > limit) return NewError(std::string(RangeErrorText));
  // 0 - magnitude wraps in unsigned arithmetic to the two's-complement bits, so a magnitude of
  // 2^63 converts to INT64_MIN.
  if (negative) return static_cast<int64_t>(0 - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

}  // namespace flags
