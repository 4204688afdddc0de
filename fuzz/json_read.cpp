// Fuzz target: the strict JSON reader (jsonread::Parse) against a second reader written here
// another way: an explicit stack instead of recursion, walking the text once and writing what it
// meets as a flat list of events ("{", "k:<key>", "s:<string>", "n:<number as written>", ...).
// Both must accept the same documents; for an accepted one the reader's value, flattened, must
// be those events; a refused one must be placed at a line and column within the text.
//
// Input: the document itself.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "internal/check/jsonread/jsonread.h"

namespace {

using Events = std::vector<std::string>;

// The judge: Run is false when the text is not one strict JSON value within the depth bound.
class judge {
 public:
  explicit judge(std::string_view s) : s_(s) {}

  bool Run(Events& out) {
    // What the stack holds: the open containers, and for an object whether a key is due.
    enum class Open { Array, Object };
    std::vector<Open> stack;
    // After a value inside a container: "," or the closing bracket must follow.
    bool needValue = true;
    bool first = true;  // just after an opening bracket
    space();
    for (;;) {
      if (needValue) {
        if (!stack.empty() && stack.back() == Open::Object) {
          if (first && at('}')) {
            ++i_;
            out.push_back("}");
            stack.pop_back();
            needValue = false;
            first = false;
            goto closed;
          }
          std::string key;
          if (!at('"') || !str(key)) return false;
          out.push_back("k:" + key);
          space();
          if (!at(':')) return false;
          ++i_;
          space();
        } else if (!stack.empty() && first && at(']')) {
          ++i_;
          out.push_back("]");
          stack.pop_back();
          needValue = false;
          first = false;
          goto closed;
        }
        first = false;
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
          case '{':
          case '[':
            if (stack.size() == jsonread::MaxDepth) return false;
            stack.push_back(s_[i_] == '{' ? Open::Object : Open::Array);
            out.push_back(std::string(1, s_[i_]));
            ++i_;
            space();
            first = true;
            continue;
          case '"': {
            std::string v;
            if (!str(v)) return false;
            out.push_back("s:" + v);
            break;
          }
          case 't':
            if (s_.substr(i_, 4) != "true") return false;
            i_ += 4;
            out.push_back("t");
            break;
          case 'f':
            if (s_.substr(i_, 5) != "false") return false;
            i_ += 5;
            out.push_back("f");
            break;
          case 'n':
            if (s_.substr(i_, 4) != "null") return false;
            i_ += 4;
            out.push_back("z");
            break;
          default: {
            const size_t start = i_;
            if (!num()) return false;
            out.push_back("n:" + std::string(s_.substr(start, i_ - start)));
          }
        }
        needValue = false;
      }
    closed:
      space();
      if (stack.empty()) return i_ == s_.size();
      if (at(',')) {
        ++i_;
        space();
        needValue = true;
        continue;
      }
      const char close = stack.back() == Open::Object ? '}' : ']';
      if (!at(close)) return false;
      ++i_;
      out.push_back(std::string(1, close));
      stack.pop_back();
    }
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void space() {
    while (i_ < s_.size() && std::string_view(" \t\r\n").find(s_[i_]) != std::string_view::npos) ++i_;
  }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool num() {
    if (at('-')) ++i_;
    if (!digit()) return false;
    if (at('0')) {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (at('.')) {
      ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    return true;
  }
  // Four hex digits as a number; -1 when they are not.
  long hex() {
    if (s_.size() - i_ < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      const std::string_view digits = "0123456789abcdef";
      const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
      const size_t d = digits.find(lower);
      if (d == std::string_view::npos) return -1;
      v = v * 16 + static_cast<long>(d);
    }
    return v;
  }
  bool str(std::string& out) {
    ++i_;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        const auto ch = fuzzcheck::DecodeUTF8(s_.substr(i_));
        if (ch.size == 0) return false;
        out.append(s_.substr(i_, ch.size));
        i_ += ch.size;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
      if (const size_t k = from.find(e); k != std::string_view::npos) {
        out += to[k];
        continue;
      }
      if (e != 'u') return false;
      long v = hex();
      if (v < 0 || (v >= 0xDC00 && v <= 0xDFFF)) return false;
      if (v >= 0xD800 && v <= 0xDBFF) {
        if (s_.substr(i_, 2) != "\\u") return false;
        i_ += 2;
        const long low = hex();
        if (low < 0xDC00 || low > 0xDFFF) return false;
        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
      }
      fuzzcheck::AppendUTF8(out, static_cast<char32_t>(v));
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

void flatten(const jsonread::Value& v, Events& out) {
  using K = jsonread::Value::Kind;
  switch (v.kind) {
    case K::Null:
      out.push_back("z");
      return;
    case K::Bool:
      out.push_back(v.boolean ? "t" : "f");
      return;
    case K::Number:
      out.push_back("n:" + v.text);
      return;
    case K::String:
      out.push_back("s:" + v.text);
      return;
    case K::Array:
      out.push_back("[");
      for (const auto& item : v.items) flatten(item, out);
      out.push_back("]");
      return;
    case K::Object:
      out.push_back("{");
      for (const auto& [k, m] : v.members) {
        out.push_back("k:" + k);
        flatten(m, out);
      }
      out.push_back("}");
      return;
  }
}

std::string show(const Events& e) {
  std::string out;
  for (const auto& s : e) out += fuzzcheck::Show(s) + " ";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > jsonread::MaxSize) return 0;
  Events want;
  const bool valid = judge(text).Run(want);
  auto got = jsonread::Parse(text);
  FUZZ_CHECK(valid == static_cast<bool>(got),
             "judge " + std::string(valid ? "accepts" : "refuses") + " " + fuzzcheck::Show(text) +
                 (got ? "" : ": " + got.Err().Message()));
  if (!got) {
    const std::string m = got.Err().Message();
    unsigned long line = 0, column = 0;
    FUZZ_CHECK(std::sscanf(m.c_str(), "line %lu, column %lu: ", &line, &column) == 2, m);
    size_t lines = 1;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    FUZZ_CHECK(line >= 1 && line <= lines && column >= 1 && column <= text.size() + 1, m);
    return 0;
  }
  Events have;
  flatten(*got, have);
  FUZZ_CHECK(have == want, "read " + show(have) + "\nwant " + show(want));
  return 0;
}
