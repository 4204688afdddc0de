// Indented JSON documents and XML element trees, written into strings.
// Waiting: nothing here waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jsonxml {

// Appends s as a JSON string, quotes included: \" \\ \b \t \n \f \r, \u00xx for other control
// bytes, \u003c \u003e \u0026 for < > &, \u2028 \u2029; bytes outside valid UTF-8 become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

// Appends s as XML character data: &amp; &lt; &gt; &#34; &#39; &#x9; &#xA; &#xD;; other
// control characters, U+FFFE, U+FFFF and bytes outside valid UTF-8 become U+FFFD.
void AppendXMLText(std::string& out, std::string_view s);

// A JSON value: a string, an integer, a number, a boolean, null, an object with ordered members
// or an array.
class Value {
 public:
  static Value String(std::string s);
  static Value Integer(int64_t v);
  static Value Bool(bool v);
  // A number in the shortest decimal form without exponent that reads back the same ("0.00125",
  // "0.0000001"); a NaN or an infinity, which JSON cannot hold, is written as null.
  static Value Number(double v);
  static Value Null();
  static Value Object();
  static Value Array();

  // Appends a member to an object, after those already there; returns the object.
  Value& Set(std::string key, Value value);
  // Appends an element to an array; returns the array.
  Value& Append(Value value);

 private:
  enum class Kind { String, Integer, Number, Bool, Null, Object, Array };
  struct Member;
  // Defined out of line: here Member is still incomplete, and clang instantiates the
  // members' destructors where a constructor is defined.
  explicit Value(Kind kind);
  void render(std::string& out, int depth) const;
  friend std::string Render(const Value& v);

  Kind kind_;
  std::string string_;  // a String's text, or a Number's decimal form
  int64_t integer_ = 0;
  bool bool_ = false;
  std::vector<Member> members_;
  std::vector<Value> elements_;
};

struct Value::Member {
  std::string key;
  Value value;
};

// The value as a document: one member or element per line, two spaces of indentation per level,
// "key": value, empty containers as {} and []. No line feed after the last closing bracket.
std::string Render(const Value& v);

// An XML element holding either character data or child elements.
class Element {
 public:
  // An element named name with the given character data (none when empty).
  explicit Element(std::string name, std::string text = {});
  // Appends a child element; an element with children writes no character data.
  Element& Add(Element child);

 private:
  void render(std::string& out, int depth) const;
  friend std::string Render(const Element& root);

  std::string name_;
  std::string text_;
  std::vector<Element> children_;
};

// The element as a document without declaration: each element on its own line, two spaces of
// indentation per level, the end tag of a parent on its own line, of a leaf on its start tag's
// line. No line feed after the root's end tag.
std::string Render(const Element& root);

}  // namespace jsonxml
