#include <charconv>
#include <cmath>

#include "internal/base/jsonxml/jsonxml.h"

namespace jsonxml {

// In a file of its own: the floating-point formatting of the standard library brings the
// rounding-mode calls of libm with it, which a program that writes no number must not link.
Value Value::Number(double d) {
  if (!std::isfinite(d)) return Value(Kind::Null);
  Value v(Kind::Number);
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  v.string_.assign(buf, ec == std::errc() ? end : buf);
  return v;
}

}  // namespace jsonxml
