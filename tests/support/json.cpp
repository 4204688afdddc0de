/*
 * Parses JSON text into a Json tree with a recursive-descent Reader that walks a string_view by
 * index. value dispatches on the first non-space character to object, array, string, a literal or
 * number. Each of these advances at_ past what it consumed and returns false on malformed input.
 * Document then allows only whitespace after the value. Lookups return a shared empty Json for
 * absent keys or indexes, so chained lookups need no checks.
 */
#include "tests/support/json.h"

#include <cstdlib>

namespace testsupport {
namespace {

// A static object, so the references that lookups return to it stay valid.
const Json missing;

// A recursive descent over in, from at onwards.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::optional<Json> Document() {
    Json v;
    if (!value(v)) return std::nullopt;
    space();
    // Trailing text is rejected: "1 2" fails here.
    if (at_ != in_.size()) return std::nullopt;
    return v;
  }

 private:
  void space() {
    while (at_ < in_.size() && (in_[at_] == ' ' || in_[at_] == '\n' || in_[at_] == '\r' || in_[at_] == '\t')) ++at_;
  }
  bool literal(std::string_view word) {
    if (in_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool value(Json& v) {
    space();
    if (at_ >= in_.size()) return false;
    const char c = in_[at_];
    if (c == '{') return object(v);
    if (c == '[') return array(v);
    if (c == '"') {
      v.kind = Json::Kind::String;
      return string(v.text);
    }
    // null leaves v as constructed, with Json's default kind.
    if (literal("null")) return true;
    if (literal("true")) {
      v.kind = Json::Kind::Bool;
      v.boolean = true;
      return true;
    }
    // Only the kind is set for false; boolean keeps the value v was constructed with.
    if (literal("false")) {
      v.kind = Json::Kind::Bool;
      return true;
    }
    return number(v);
  }
  bool number(Json& v) {
    const size_t start = at_;
    while (at_ < in_.size() && std::string_view("+-0123456789.eE").find(in_[at_]) != std::string_view::npos) ++at_;
    if (at_ == start) return false;
    const std::string digits(in_.substr(start, at_ - start));
    char* end = nullptr;
    v.number = std::strtod(digits.c_str(), &end);
    v.kind = Json::Kind::Number;
    return end == digits.c_str() + digits.size();
  }
  bool string(std::string& out) {
    // Callers enter with at_ on the opening quote.
    ++at_;  // the opening quote
    while (at_ < in_.size()) {
      const char c = in_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= in_.size()) return false;
      const char e = in_[at_++];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (at_ + 4 > in_.size()) return false;
          const unsigned cp = static_cast<unsigned>(std::stoul(std::string(in_.substr(at_, 4)), nullptr, 16));
          at_ += 4;
          // Code points of the basic plane as UTF-8; the reports need no more.
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default: return false;
      }
    }
    // Input ended before a closing quote.
    return false;
  }
  bool array(Json& v) {
    v.kind = Json::Kind::Array;
    ++at_;
    space();
    // An empty array is handled before the loop, which expects a value first.
    if (at_ < in_.size() && in_[at_] == ']') return ++at_, true;
    for (;;) {
      Json item;
      if (!value(item)) return false;
      v.items.push_back(std::move(item));
      space();
      if (at_ >= in_.size()) return false;
      if (in_[at_] == ']') return ++at_, true;
      if (in_[at_++] != ',') return false;
    }
  }
  bool object(Json& v) {
    v.kind = Json::Kind::Object;
    ++at_;
    space();
    if (at_ < in_.size() && in_[at_] == '}') return ++at_, true;
    for (;;) {
      space();
      std::string key;
      // Keys must be strings.
      if (at_ >= in_.size() || in_[at_] != '"' || !string(key)) return false;
      space();
      if (at_ >= in_.size() || in_[at_++] != ':') return false;
      Json member;
      if (!value(member)) return false;
      // Members keep their order and duplicates are kept. Has and operator[] find the first one.
      v.members.emplace_back(std::move(key), std::move(member));
      space();
      if (at_ >= in_.size()) return false;
      if (in_[at_] == '}') return ++at_, true;
      if (in_[at_++] != ',') return false;
    }
  }

  std::string_view in_;
  size_t at_ = 0;
};

}  // namespace

bool Json::Has(std::string_view key) const {
  for (const auto& m : members) {
    if (m.first == key) return true;
  }
  return false;
}

const Json& Json::operator[](std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return v;
  }
  return missing;
}

// An out-of-range index gives the shared empty value.
const Json& Json::operator[](size_t i) const { return i < items.size() ? items[i] : missing; }

std::optional<Json> ParseJson(std::string_view in) { return Reader(in).Document(); }

}  // namespace testsupport
