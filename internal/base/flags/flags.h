// Command-line options: one or two dashes, name=value, and a fixed message for every mistake.
// Waiting: nothing here waits.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/errors/errors.h"

namespace flags {

// The cause texts that follow a bad value in the invalid-value messages.
inline constexpr std::string_view ParseErrorText = "parse error";
inline constexpr std::string_view RangeErrorText = "value out of range";

// A table of options, each bound to a field of the caller by one or more names. The fields
// keep whatever the caller put there (the defaults) until an option sets them. The names are
// not copied: they must outlive the Set (string literals do).
class Set {
 public:
  // A boolean option: without a value it sets true; "-name=word" sets a boolean word.
  void Bool(bool* field, std::initializer_list<std::string_view> names);
  // A text option: takes "-name=value" or the next argument, whatever it is.
  void Text(std::string* field, std::initializer_list<std::string_view> names);
  // A signed 64-bit integer option, read like a text option and converted by ParseInt.
  void Int(int64_t* field, std::initializer_list<std::string_view> names);

  // Applies the options at the front of args and returns the arguments that follow them:
  // those from the first non-option argument (a lone "-" included) on, or those after "--".
  // The first malformed option ends parsing with its message; fields set before it stay set.
  errors::Expected<std::vector<std::string>> Parse(std::span<const std::string> args) const;

 private:
  using Field = std::variant<bool*, std::string*, int64_t*>;
  void add(Field field, std::initializer_list<std::string_view> names);
  const Field* find(std::string_view name) const;

  std::vector<std::pair<std::string_view, Field>> options_;
};

// Reads a boolean word: 1 t T true TRUE True, or 0 f F false FALSE False; else nullopt.
std::optional<bool> ParseBool(std::string_view s);

// Reads a signed 64-bit integer: optional sign, base prefix 0x 0b 0o (either case) or a
// leading 0 for octal, single underscores between digits or after a prefix. Fails with
// RangeErrorText outside the int64 range, else with ParseErrorText.
errors::Expected<int64_t> ParseInt(std::string_view s);

}  // namespace flags
