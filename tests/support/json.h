// A small JSON reader for the reports the programs print with --format json.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// One JSON value: its kind and, by kind, the field that holds it.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // Whether the value is null (also a missing member or item).
  bool IsNull() const { return kind == Kind::Null; }
  // Whether an object has a member of that key.
  bool Has(std::string_view key) const;
  // The first member of that key, or a null value when there is none.
  const Json& operator[](std::string_view key) const;
  // The item at i of an array, or a null value past its end.
  const Json& operator[](size_t i) const;
};

// The value of a whole document (whitespace around it allowed), or nullopt when in is not
// JSON. \u escapes of the basic plane become UTF-8.
std::optional<Json> ParseJson(std::string_view in);

}  // namespace testsupport
