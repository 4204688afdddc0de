/*
 * Parses one whole JSON text into a Value tree by recursive descent over a single cursor, pos_.
 * Parse first checks the text against MaxSize; then value looks at the next character and hands
 * off to object, array, string, number or literal, and object and array call value again for each
 * member or element. The first failure goes through fail, which stores a "line L, column C:
 * reason" message for the current pos_ and returns false. Every caller then returns false at once,
 * and Document turns the stored message into the error. Numbers keep their literal text beside the
 * double.
 */
#include "internal/check/jsonread/jsonread.h"

#include <cstdlib>
#include <optional>

#include "internal/base/text/text.h"

namespace jsonread {
namespace {

// A recursive descent over the text; the first error stops it and is kept with its place.
class reader {
 public:
  explicit reader(std::string_view text) : in_(text) {}

  // Only whitespace may follow the value: for "1 2" the space is skipped and the error points at
  // the '2', column 3.
  errors::Expected<Value> Document() {
    skipSpace();
    Value v;
    if (!value(v, 0)) return err();
    skipSpace();
    if (pos_ != in_.size()) {
      fail("text after the value");
      return err();
    }
    return v;
  }

 private:
  // Meaningful only after fail has filled error_.
  errors::Error err() const { return errors::NewError(errors::Kind::Other, error_); }

  // Records the first error at the current position; returns false for the caller to pass on.
  bool fail(std::string_view reason) {
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < pos_ && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    error_ = "line " + std::to_string(line) + ", column " + std::to_string(pos_ - lineStart + 1) + ": " +
             std::string(reason);
    return false;
  }
  bool atEnd() const { return pos_ >= in_.size(); }
  // Callers check atEnd first; peek does not.
  char peek() const { return in_[pos_]; }
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  // A word cut off by the end of input just mismatches. The error names the word's first
  // character, because pos_ has not moved: "[tru]" gives "unexpected character 't'" at column 2.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return fail("unexpected character " + shown());
    pos_ += word.size();
    return true;
  }
  std::string shown() const {
    const unsigned char c = static_cast<unsigned char>(peek());
    // Printable ASCII is quoted; any other byte is shown as two hex digits, padded with a zero, so
    // a line feed reads 0x0a.
    if (c >= 0x20 && c < 0x7f) return "'" + std::string(1, static_cast<char>(c)) + "'";
    return "0x" + (c < 0x10 ? std::string("0") : std::string()) + text::Hex(c);
  }

  // depth counts containers. value passes depth+1 to object or array, and they pass their own
  // depth to their children, so the outermost container is at 1. With 33 '[' the 33rd is rejected
  // at column 33, before it is consumed.
  bool value(Value& v, int depth) {
    if (atEnd()) return fail("unexpected end of input");
    switch (peek()) {
      case '{':
        return object(v, depth + 1);
      case '[':
        return array(v, depth + 1);
      case '"':
        v.kind = Value::Kind::String;
        return string(v.text);
      case 't':
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = Value::Kind::Bool;
        // boolean stays at the fresh Value's default, false.
        return literal("false");
      case 'n':
        v.kind = Value::Kind::Null;
        return literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(v);
        return fail("unexpected character " + shown());
    }
  }

  // Entered with pos_ on '{'. After a ',' a key must follow, so a trailing comma fails as
  // "expected a string as a member's key". Repeated keys are appended, not merged.
  bool object(Value& v, int depth) {
    if (depth > MaxDepth) return fail("nesting deeper than " + std::to_string(MaxDepth));
    v.kind = Value::Kind::Object;
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (atEnd()) return fail("unexpected end of input");
      if (peek() != '"') return fail("expected a string as a member's key");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      if (peek() != ':') return fail("expected ':' after a member's key");
      ++pos_;
      skipSpace();
      Value member;
      if (!value(member, depth)) return false;
      v.members.emplace_back(std::move(key), std::move(member));
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("expected ',' or '}' after a member");
      ++pos_;
      skipSpace();
    }
  }

  // After a ',' value is called directly, so "[1,]" fails in value with "unexpected character
  // ']'".
  bool array(Value& v, int depth) {
    if (depth > MaxDepth) return fail("nesting deeper than " + std::to_string(MaxDepth));
    v.kind = Value::Kind::Array;
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Value item;
      if (!value(item, depth)) return false;
      v.items.push_back(std::move(item));
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("expected ',' or ']' after an element");
      ++pos_;
      skipSpace();
    }
  }

  // Four hex digits after "\u"; nullopt after recording the error.
  std::optional<char32_t> hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) {
        fail("unexpected end of input");
        return std::nullopt;
      }
      const char c = peek();
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) {
        fail("expected 4 hex digits after \\u");
        return std::nullopt;
      }
      v = v * 16 + static_cast<char32_t>(d);
      ++pos_;
    }
    return v;
  }

  // Entered with pos_ on the opening quote; decoded bytes are appended to out. For a byte of 0x80
  // or above, only a result of Invalid with size 1 is rejected, and otherwise r.size bytes are
  // copied unchanged.
  bool string(std::string& out) {
    ++pos_;
    for (;;) {
      if (atEnd()) return fail("unexpected end of input in a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character " + shown() + " in a string");
      if (c >= 0x80) {
        const auto r = text::DecodeRune(in_.substr(pos_));
        if (r.value == text::Invalid && r.size == 1) return fail("invalid UTF-8 in a string");
        out.append(in_.substr(pos_, r.size));
        pos_ += r.size;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const size_t escape = pos_;
      ++pos_;
      if (atEnd()) return fail("unexpected end of input in a string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          continue;
        case 'b':
          out += '\b';
          continue;
        case 'f':
          out += '\f';
          continue;
        case 'n':
          out += '\n';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 't':
          out += '\t';
          continue;
        case 'u':
          break;
        default:
          // Steps back onto the escape letter, so the error both names it and places it: "\\x" at
          // column 4.
          --pos_;
          return fail("invalid escape " + shown());
      }
      auto unit = hex4();
      if (!unit) return false;
      char32_t cp = *unit;
      // Quotes the four digits of the first escape as written, even when the second one is the bad
      // half.
      const auto unpaired = [&] {
        pos_ = escape;
        return fail("unpaired surrogate \\u" + std::string(in_.substr(escape + 2, 4)));
      };
      if (cp >= 0xDC00 && cp <= 0xDFFF) return unpaired();
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (in_.substr(pos_, 2) != "\\u") return unpaired();
        pos_ += 2;
        auto low = hex4();
        if (!low) return false;
        if (*low < 0xDC00 || *low > 0xDFFF) return unpaired();
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      }
      text::AppendRune(out, cp);
    }
  }

  // Follows JSON's grammar: an optional '-', then either a lone '0' or a run of digits, an
  // optional fraction with at least one digit, and an optional exponent. "[1.]" fails at the ']',
  // column 4. Whatever follows is left to the caller.
  bool number(Value& v) {
    const size_t start = pos_;
    const auto digits = [&] {
      const size_t from = pos_;
      while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ > from;
    };
    if (peek() == '-') ++pos_;
    if (atEnd() || peek() < '0' || peek() > '9') return fail("expected a digit");
    if (peek() == '0') {
      ++pos_;
      if (!atEnd() && peek() >= '0' && peek() <= '9') return fail("leading zero in a number");
    } else {
      digits();
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return fail("expected a digit");
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return fail("expected a digit");
    }
    v.kind = Value::Kind::Number;
    v.text = std::string(in_.substr(start, pos_ - start));
    // strtod reads the C locale's numbers, which JSON's grammar is a part of; a number too large
    // for a double is kept as infinity, its literal intact.
    v.number = std::strtod(v.text.c_str(), nullptr);
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Linear scan that returns the first match, so among repeated keys the earliest wins.
const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Object breaks to the final return, which also covers any value outside the enum.
std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "a boolean";
    case Value::Kind::Number:
      return "a number";
    case Value::Kind::String:
      return "a string";
    case Value::Kind::Array:
      return "an array";
    case Value::Kind::Object:
      break;
  }
  return "an object";
}

errors::Expected<Value> Parse(std::string_view text) {
  // Checked before any reading, so this error carries no place.
  if (text.size() > MaxSize) {
    return errors::NewError(errors::Kind::Other, "document larger than " + std::to_string(MaxSize) + " bytes");
  }
  return reader(text).Document();
}

}  // namespace jsonread
