// A strict reader of JSON documents (RFC 8259) that come from outside: bounded in size and
// depth, every error placed at its line and column.
// Waiting: nothing here waits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"

namespace jsonread {

// The largest document read, in bytes.
inline constexpr size_t MaxSize = 1 << 20;
// The deepest nesting of arrays and objects; the outermost one is at depth 1.
inline constexpr int MaxDepth = 32;

// One value of a document; by kind, the field that holds it.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;  // Number: the nearest double
  std::string text;   // String: the decoded UTF-8; Number: the literal as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in document order, keys as decoded

  // The value of the first member named key of an object; nullptr when there is none.
  const Value* Find(std::string_view key) const;
  friend bool operator==(const Value&, const Value&) = default;
};

// "null", "a boolean", "a number", "a string", "an array", "an object".
std::string_view KindName(Value::Kind k);

// The value of a whole document: one value with optional whitespace (space, tab, CR, LF)
// around it. Strings must be valid UTF-8 without raw control characters; \u escapes of
// surrogates must pair. No comments, trailing commas, leading zeros, NaN or other extensions.
// Repeated keys are kept, in order. Errors read "line 3, column 14: <reason>", columns counting
// bytes from 1, such as "expected ',' or '}' after a member", "unexpected end of input",
// "invalid UTF-8 in a string", "control character 0x0a in a string", "invalid escape 'x'",
// "unpaired surrogate \\ud800", "leading zero in a number", "nesting deeper than 32",
// "text after the value"; and "document larger than 1048576 bytes" without a place.
errors::Expected<Value> Parse(std::string_view text);

}  // namespace jsonread
