/*
 * Escapes text for JSON strings and XML character data, and writes JSON value trees and XML
 * element trees as indented text. Both escapers pass the input through eachRune, which hands
 * single-byte characters to one callback and multi-byte sequences, or bad bytes one at a time, to
 * another, so each format decides per character. Value::render and Element::render recurse with a
 * depth giving two spaces of indentation per level, and each Render starts them at depth zero into
 * an empty string.
 */
#include "internal/base/jsonxml/jsonxml.h"

#include <utility>

#include "internal/base/text/text.h"

namespace jsonxml {

namespace {

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view hexDigits = "0123456789abcdef";

// Depth 3 writes 6 spaces; depth starts at 0 in Render and only grows by one per nested level.
void appendIndent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// Calls onASCII for each byte below 0x80 and onRune for each longer sequence; a byte outside
// valid UTF-8 arrives as text::Invalid with size 1, so it can be told from a real U+FFFD.
template <class ASCII, class Rune>
void eachRune(std::string_view s, ASCII onASCII, Rune onRune) {
  // Each pass removes at least one byte, so the loop ends on any input, even input that never
  // decodes.
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      onASCII(b);
      s.remove_prefix(1);
      continue;
    }
    auto r = text::DecodeRune(s);
    // A reported size of 0 is taken as 1 so that the loop always advances.
    size_t size = r.size == 0 ? 1 : r.size;
    // A real U+FFFD in the input decodes over three bytes, so only a one-byte Invalid result marks
    // bad input; the tests show a sequence cut after two bytes giving two replacements, one per
    // byte.
    bool invalid = r.value == text::Invalid && size == 1;
    // For bad input the callback gets text::Invalid and just the one byte, so it substitutes
    // instead of copying the byte.
    onRune(invalid ? text::Invalid : r.value, s.substr(0, size), invalid);
    s.remove_prefix(size);
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // The quotes wrap the escaped text, so empty input yields "".
  out += '"';
  eachRune(
      s,
      [&out](unsigned char b) {
        switch (b) {
          case '"':
            out += "\\\"";
            return;
          case '\\':
            out += "\\\\";
            return;
          case '\b':
            out += "\\b";
            return;
          case '\t':
            out += "\\t";
            return;
          case '\n':
            out += "\\n";
            return;
          case '\f':
            out += "\\f";
            return;
          case '\r':
            out += "\\r";
            return;
          default:
            break;
        }
        // < > & are escaped too, which keeps a document safe to embed in HTML.
        if (b < 0x20 || b == '<' || b == '>' || b == '&') {
          out += "\\u00";
          out += hexDigits[b >> 4];
          out += hexDigits[b & 0xF];
          return;
        }
        out += static_cast<char>(b);
      },
      [&out](char32_t c, std::string_view bytes, bool invalid) {
        // Each invalid byte becomes its own U+FFFD, so a cut three-byte sequence of two bytes
        // yields two replacements.
        if (invalid) {
          out += replacementChar;
        } else if (c == 0x2028) {
          out += "\\u2028";  // line separators break JavaScript string literals
        } else if (c == 0x2029) {
          out += "\\u2029";
        } else {
          // Every other multi-byte character is copied as its original bytes, so valid UTF-8
          // passes unchanged.
          out += bytes;
        }
      });
  out += '"';
}

void AppendXMLText(std::string& out, std::string_view s) {
  eachRune(
      s,
      [&out](unsigned char b) {
        // Both quote characters and the three XML whitespace characters become references, so the
        // same output can sit in element content or a quoted attribute.
        switch (b) {
          case '&':
            out += "&amp;";
            return;
          case '<':
            out += "&lt;";
            return;
          case '>':
            out += "&gt;";
            return;
          case '"':
            out += "&#34;";
            return;
          case '\'':
            out += "&#39;";
            return;
          case '\t':
            out += "&#x9;";
            return;
          case '\n':
            out += "&#xA;";
            return;
          case '\r':
            out += "&#xD;";
            return;
          default:
            break;
        }
        // Other control characters are not XML characters at all.
        if (b < 0x20) {
          out += replacementChar;
          return;
        }
        out += static_cast<char>(b);
      },
      [&out](char32_t c, std::string_view bytes, bool invalid) {
        // U+FFFE and U+FFFF are not XML characters and are replaced like bad bytes; the line
        // separators JSON escapes pass through here unchanged.
        if (invalid || c == 0xFFFE || c == 0xFFFF) {
          out += replacementChar;
          return;
        }
        out += bytes;
      });
}

Value::Value(Kind kind) : kind_(kind) {}

Value Value::String(std::string s) {
  Value v(Kind::String);
  v.string_ = std::move(s);
  return v;
}

Value Value::Null() { return Value(Kind::Null); }

Value Value::Integer(int64_t i) {
  Value v(Kind::Integer);
  v.integer_ = i;
  return v;
}

Value Value::Bool(bool b) {
  Value v(Kind::Bool);
  v.bool_ = b;
  return v;
}

Value Value::Object() { return Value(Kind::Object); }

Value Value::Array() { return Value(Kind::Array); }

// Keys are not checked for duplicates: a repeated key gives two members, rendered in the order
// they were set.
Value& Value::Set(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

Value& Value::Append(Value value) {
  elements_.push_back(std::move(value));
  return *this;
}

// An Integer is written through text::Decimal, while a Number writes the decimal text
// Value::Number stored in string_, unchanged.
void Value::render(std::string& out, int depth) const {
  switch (kind_) {
    case Kind::String:
      AppendJSONString(out, string_);
      return;
    case Kind::Integer:
      out += text::Decimal(integer_);
      return;
    case Kind::Number:
      out += string_;
      return;
    case Kind::Bool:
      out += bool_ ? "true" : "false";
      return;
    case Kind::Null:
      out += "null";
      return;
    case Kind::Object:
      out += '{';
      // The separator comes before each member, "\n" for the first and ",\n" for the rest, so no
      // trailing comma is ever written.
      for (size_t i = 0; i < members_.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        appendIndent(out, depth + 1);
        AppendJSONString(out, members_[i].key);
        out += ": ";
        members_[i].value.render(out, depth + 1);
      }
      // An empty object gets neither line feed nor indent, giving "{}" on one line; arrays below
      // do the same.
      if (!members_.empty()) {
        out += '\n';
        appendIndent(out, depth);
      }
      out += '}';
      return;
    case Kind::Array:
      out += '[';
      for (size_t i = 0; i < elements_.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        appendIndent(out, depth + 1);
        elements_[i].render(out, depth + 1);
      }
      if (!elements_.empty()) {
        out += '\n';
        appendIndent(out, depth);
      }
      out += ']';
      return;
  }
}

std::string Render(const Value& v) {
  std::string out;
  v.render(out, 0);
  return out;
}

Element::Element(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}

Element& Element::Add(Element child) {
  children_.push_back(std::move(child));
  return *this;
}

// Each element writes its own indent, so a parent writes only the line feed before each child. A
// leaf's text follows its start tag on the same line; an element with children never writes text_.
void Element::render(std::string& out, int depth) const {
  appendIndent(out, depth);
  out += '<';
  out += name_;
  out += '>';
  if (children_.empty()) {
    AppendXMLText(out, text_);
  } else {
    for (const auto& child : children_) {
      out += '\n';
      child.render(out, depth + 1);
    }
    out += '\n';
    appendIndent(out, depth);
  }
  out += "</";
  out += name_;
  out += '>';
}

std::string Render(const Element& root) {
  std::string out;
  root.render(out, 0);
  return out;
}

}  // namespace jsonxml
