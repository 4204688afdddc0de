// Fuzz target: the report writers (output::Formatter) fed records whose texts and numbers come
// from the input, for STUN, TURN and batch reports in JSON, XML and text. The JSON and XML are
// read back by strict readers written here, which accept only valid UTF-8, the exact layout and
// the escapes that the output rules allow; what they read must be the record, with the keys or
// elements in order and each text as given (bytes outside UTF-8, and characters that XML cannot
// carry, as U+FFFD). A writer that fails at a chosen write must stop the output there. The
// duration and timestamp texts are checked on times from the input too.
//
// Input: one byte (bits 0-1: json, xml, text, or a format name in capitals; bits 2-3: STUN,
// TURN, batch; bits 4-6: the writer fails at that write, 0 for never), one byte of list sizes for
// a batch, then the records' fields: a byte for Success, a length byte and bytes per text, a
// byte (0: zero) and 8 bytes per integer.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "internal/output/formatter.h"

namespace {

using fuzzcheck::Show;

// ---- what the output must hold ----

struct Node {
  // String is the default kind, so a default-constructed Node is an empty string; readJSON relies
  // on this when it reads a string value.
  enum class Kind { String, Integer, Bool, Object, Array } kind = Kind::String;
  std::string text;  // String: the value as it must read back
  int64_t integer = 0;
  bool boolean = false;
  // keys and values are parallel: keys[i] names values[i], and add is the only place that grows
  // them, so their lengths stay equal.
  std::vector<std::string> keys;  // Object: the keys; Array: "" for each element
  std::vector<Node> values;
};

// Appends the key and the value together so the two parallel vectors stay aligned; arrays pass ""
// as the key.
void add(Node& parent, std::string key, Node value) {
  parent.keys.push_back(std::move(key));
  parent.values.push_back(std::move(value));
}

// Passes a predicate that rejects no character, so unlike leaf, every character that decodes is
// expected back unchanged in the JSON.
Node jsonString(std::string_view s) {
  Node n;
  n.text = fuzzcheck::Sanitize(s, [](char32_t) { return false; });
  return n;
}
Node jsonInteger(int64_t v) {
  Node n;
  n.kind = Node::Kind::Integer;
  n.integer = v;
  return n;
}
Node jsonBool(bool v) {
  Node n;
  n.kind = Node::Kind::Bool;
  n.boolean = v;
  return n;
}

// An element holds either text or children; readXML fills text only when no line feed follows the
// start tag.
struct Element {
  std::string name;
  std::string text;  // as it must read back
  std::vector<Element> children;
};

// Characters that XML 1.0 cannot carry: controls other than tab, line feed and carriage
// return, and U+FFFE and U+FFFF (surrogates never decode).
bool notXMLChar(char32_t c) { return (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c == 0xFFFE || c == 0xFFFF; }

// Builds a childless element whose expected text has been run through Sanitize with notXMLChar, so
// characters XML cannot carry are expected in their replaced form.
Element leaf(std::string name, std::string_view text) {
  return Element{std::move(name), fuzzcheck::Sanitize(text, notXMLChar), {}};
}

// A record kind's fields: JSON key, XML name, whether left out when empty, and the value.
struct FieldSpec {
  const char* key;
  const char* element;
  // Only omittable fields that hold "" (Text) or 0 (Integer) are left out; see omitted.
  bool omittable;
  // Chooses which of text, integer and boolean holds the value; the other two keep their defaults.
  enum { Text, Integer, Bool } type;
  std::string text;
  int64_t integer = 0;
  bool boolean = false;
};

// The order of the entries is the order the keys and elements must appear in. The Bool entry
// spells out "" and 0 so that aggregate initialisation reaches boolean, while Text entries stop at
// text and leave integer at 0.
std::vector<FieldSpec> fieldsOf(const output::STUNResult& r) {
  return {
      {"success", "success", false, FieldSpec::Bool, "", 0, r.Success},
      {"server", "server", false, FieldSpec::Text, r.Server},
      {"duration", "duration", false, FieldSpec::Text, r.Duration},
      {"public_ip", "PublicIP", true, FieldSpec::Text, r.PublicIP},
      {"public_port", "PublicPort", true, FieldSpec::Integer, "", r.PublicPort},
      {"nat_type", "NATType", true, FieldSpec::Text, r.NATType},
      {"local_ip", "LocalIP", true, FieldSpec::Text, r.LocalIP},
      {"error", "Error", true, FieldSpec::Text, r.Error},
      {"timestamp", "timestamp", false, FieldSpec::Text, r.Timestamp},
  };
}

std::vector<FieldSpec> fieldsOf(const output::TURNResult& r) {
  return {
      {"success", "success", false, FieldSpec::Bool, "", 0, r.Success},
      {"server", "server", false, FieldSpec::Text, r.Server},
      {"duration", "duration", false, FieldSpec::Text, r.Duration},
      {"relayed_ip", "RelayedIP", true, FieldSpec::Text, r.RelayedIP},
      {"relayed_port", "RelayedPort", true, FieldSpec::Integer, "", r.RelayedPort},
      {"lifetime", "Lifetime", true, FieldSpec::Text, r.Lifetime},
      {"local_ip", "LocalIP", true, FieldSpec::Text, r.LocalIP},
      {"protocol", "protocol", false, FieldSpec::Text, r.Protocol},
      {"error", "Error", true, FieldSpec::Text, r.Error},
      {"timestamp", "timestamp", false, FieldSpec::Text, r.Timestamp},
  };
}

// Bool fields are never left out, even when marked omittable. Integers go only at exactly 0, so
// PublicPort 0 vanishes while -1 stays.
bool omitted(const FieldSpec& f) {
  if (!f.omittable) return false;
  return f.type == FieldSpec::Text ? f.text.empty() : f.type == FieldSpec::Integer && f.integer == 0;
}

Node jsonRecord(const std::vector<FieldSpec>& fields) {
  Node obj;
  obj.kind = Node::Kind::Object;
  for (const auto& f : fields) {
    if (omitted(f)) continue;
    Node v = f.type == FieldSpec::Text      ? jsonString(f.text)
             : f.type == FieldSpec::Integer ? jsonInteger(f.integer)
                                            : jsonBool(f.boolean);
    add(obj, f.key, std::move(v));
  }
  return obj;
}

// XML carries every value as text: integers in decimal via to_string, booleans as "true" or
// "false". For example, RelayedPort 3478 is expected as the text "3478".
Element xmlRecord(const char* name, const std::vector<FieldSpec>& fields) {
  Element e{name, "", {}};
  for (const auto& f : fields) {
    if (omitted(f)) continue;
    std::string v = f.type == FieldSpec::Text      ? f.text
                    : f.type == FieldSpec::Integer ? std::to_string(f.integer)
                                                   : (f.boolean ? "true" : "false");
    e.children.push_back(leaf(f.element, v));
  }
  return e;
}

// generated_at comes first and summary last. stun_results and turn_results are present only when
// their list is non-empty, while summary is always written.
Node jsonBatch(const output::BatchReport& r) {
  Node obj;
  obj.kind = Node::Kind::Object;
  add(obj, "generated_at", jsonString(r.GeneratedAt));
  auto list = [&](const char* key, const auto& records) {
    if (records.empty()) return;
    Node arr;
    arr.kind = Node::Kind::Array;
    for (const auto& rec : records) add(arr, "", jsonRecord(fieldsOf(rec)));
    add(obj, key, std::move(arr));
  };
  list("stun_results", r.STUN);
  list("turn_results", r.TURN);
  Node summary;
  summary.kind = Node::Kind::Object;
  add(summary, "total_tests", jsonInteger(r.Summary.TotalTests));
  add(summary, "successful", jsonInteger(r.Summary.Successful));
  add(summary, "failed", jsonInteger(r.Summary.Failed));
  add(obj, "summary", std::move(summary));
  return obj;
}

// Unlike the JSON, STUNResults and TURNResults are always expected, with no children when their
// list is empty.
Element xmlBatch(const output::BatchReport& r) {
  Element e{"BatchReport", "", {}};
  e.children.push_back(leaf("generated_at", r.GeneratedAt));
  Element stun{"STUNResults", "", {}};
  for (const auto& s : r.STUN) stun.children.push_back(xmlRecord("STUNResult", fieldsOf(s)));
  e.children.push_back(std::move(stun));
  Element turn{"TURNResults", "", {}};
  for (const auto& t : r.TURN) turn.children.push_back(xmlRecord("TURNResult", fieldsOf(t)));
  e.children.push_back(std::move(turn));
  Element summary{"Summary", "", {}};
  summary.children.push_back(leaf("TotalTests", std::to_string(r.Summary.TotalTests)));
  summary.children.push_back(leaf("Successful", std::to_string(r.Summary.Successful)));
  summary.children.push_back(leaf("Failed", std::to_string(r.Summary.Failed)));
  e.children.push_back(std::move(summary));
  return e;
}

// ---- strict readers ----

// Reads a document and fails the run at the first byte that the output rules do not allow.
class Cursor {
 public:
  // doc_ keeps the whole document so that Pos can report an offset, while s_ shrinks as input is
  // consumed.
  explicit Cursor(std::string_view doc) : doc_(doc), s_(doc) {}
  // substr clamps to what remains, so a rest shorter than p simply fails to match.
  bool Starts(std::string_view p) const { return s_.substr(0, p.size()) == p; }
  void Expect(std::string_view p) {
    FUZZ_CHECK(Starts(p), "expected " + Show(p) + " at " + std::to_string(Pos()) + ": " + Show(context()));
    s_.remove_prefix(p.size());
  }
  bool Empty() const { return s_.empty(); }
  // Returns '\0' at the end, which none of the readers' character tests accept, so their scanning
  // loops stop there.
  char Peek() const { return s_.empty() ? '\0' : s_[0]; }
  // n must not exceed the remaining size; callers pass only lengths already matched or decoded.
  void Skip(size_t n) { s_.remove_prefix(n); }
  std::string_view Rest() const { return s_; }
  // The byte offset from the start. For example, a 100-byte document with 60 bytes left is at 40.
  size_t Pos() const { return doc_.size() - s_.size(); }
  // Never returns, so the readers call it inside a condition and then carry on as if the check had
  // passed.
  [[noreturn]] void Bad(const std::string& why) const {
    fuzzcheck::Fail(why.c_str(), __FILE__, __LINE__, "at " + std::to_string(Pos()) + ": " + Show(context()));
  }

 private:
  std::string context() const { return std::string(s_.substr(0, 40)); }
  std::string_view doc_;
  std::string_view s_;
};

// Two spaces per level; depth 3 gives six spaces.
std::string indent(int depth) { return std::string(static_cast<size_t>(depth) * 2, ' '); }

// Reads one character at a time. Raw characters are copied byte for byte, and escapes are decoded
// and appended as UTF-8.
std::string readJSONString(Cursor& c) {
  c.Expect("\"");
  std::string out;
  for (;;) {
    if (c.Empty()) c.Bad("unterminated JSON string");
    auto ch = fuzzcheck::DecodeUTF8(c.Rest());
    if (ch.value == '"') {
      c.Skip(1);
      return out;
    }
    if (ch.value != '\\') {
      // These characters may appear only as escapes, so a raw '<', control character or line
      // separator stops the run.
      if (ch.value < 0x20 || ch.value == '<' || ch.value == '>' || ch.value == '&' || ch.value == 0x2028 ||
          ch.value == 0x2029) {
        c.Bad("character that must be escaped");
      }
      out.append(c.Rest().substr(0, ch.size));
      c.Skip(ch.size);
      continue;
    }
    // Up to six bytes: the backslash, 'u' and four hex digits, or fewer near the end.
    std::string_view e = c.Rest().substr(0, 6);
    static constexpr std::string_view shortEscapes = "\"\\btnfr";
    // Lined up by index with shortEscapes: for example, "\t" finds 't' at index 3 and appends 9.
    static constexpr char shortChars[] = {'"', '\\', 8, 9, 10, 12, 13};
    if (e.size() >= 2 && shortEscapes.find(e[1]) != std::string_view::npos) {
      out += shortChars[shortEscapes.find(e[1])];
      c.Skip(2);
      continue;
    }
    if (e.size() < 6 || e[1] != 'u') c.Bad("unknown JSON escape");
    unsigned v = 0;
    for (char h : e.substr(2)) {
      if (h >= '0' && h <= '9') {
        v = v * 16 + static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v = v * 16 + static_cast<unsigned>(h - 'a' + 10);
      } else {
        c.Bad("\\u escape not in lower-case hexadecimal");
      }
    }
    bool allowed = (v < 0x20 && v != 8 && v != 9 && v != 10 && v != 12 && v != 13) || v == '<' || v == '>' ||
                   v == '&' || v == 0x2028 || v == 0x2029;
    if (!allowed) c.Bad("\\u escape of a character that is written as it is");
    fuzzcheck::AppendUTF8(out, v);
    c.Skip(6);
  }
}

// The layout expected: a container opens, each member follows on its own line indented one level
// deeper, a comma directly follows each value but the last, and the closer sits on its own line at
// the container's level. Empty containers are "{}" and "[]".
Node readJSON(Cursor& c, int depth) {
  Node n;
  char p = c.Peek();
  if (p == '"') {
    n.text = readJSONString(c);
    return n;
  }
  if (p == 't' || p == 'f') {
    n.kind = Node::Kind::Bool;
    n.boolean = p == 't';
    c.Expect(n.boolean ? "true" : "false");
    return n;
  }
  // Only integers are read; a '.' or exponent after the digits is left for the next Expect to
  // reject.
  if (p == '-' || (p >= '0' && p <= '9')) {
    n.kind = Node::Kind::Integer;
    std::string digits;
    if (p == '-') {
      digits += '-';
      c.Skip(1);
    }
    while (c.Peek() >= '0' && c.Peek() <= '9') {
      digits += c.Peek();
      c.Skip(1);
    }
    std::string_view d(digits);
    if (d.starts_with('-')) d.remove_prefix(1);
    // Refuses a lone "-" and leading zeros such as "007".
    if (d.empty() || (d.size() > 1 && d[0] == '0')) c.Bad("malformed JSON number");
    n.integer = std::stoll(digits);
    // The round trip also catches "-0": it reads as 0, which prints "0", not "-0".
    if (std::to_string(n.integer) != digits) c.Bad("JSON number out of range or not canonical");
    return n;
  }
  if (p != '{' && p != '[') c.Bad("unexpected JSON value");
  bool object = p == '{';
  n.kind = object ? Node::Kind::Object : Node::Kind::Array;
  c.Skip(1);
  const char close = object ? '}' : ']';
  // An empty container closes at once, with no line feed inside it.
  if (c.Peek() == close) {
    c.Skip(1);
    return n;
  }
  for (;;) {
    c.Expect("\n" + indent(depth + 1));
    std::string key;
    if (object) {
      key = readJSONString(c);
      c.Expect(": ");
    }
    add(n, key, readJSON(c, depth + 1));
    // The comma follows the value directly, and the next line feed is checked on the next pass.
    if (c.Starts(",")) {
      c.Skip(1);
      continue;
    }
    c.Expect("\n" + indent(depth) + close);
    return n;
  }
}

// Recursive. The path grows by key and index so a failure message names where the two trees part.
void compareJSON(const Node& got, const Node& want, const std::string& path) {
  FUZZ_CHECK(got.kind == want.kind, "JSON kind differs at " + path);
  switch (want.kind) {
    case Node::Kind::String:
      FUZZ_CHECK(got.text == want.text,
                 "JSON text at " + path + " reads " + Show(got.text) + ", want " + Show(want.text));
      return;
    case Node::Kind::Integer:
      FUZZ_CHECK(got.integer == want.integer, "JSON number at " + path);
      return;
    case Node::Kind::Bool:
      FUZZ_CHECK(got.boolean == want.boolean, "JSON boolean at " + path);
      return;
    default:
      break;
  }
  // Objects and arrays are compared alike; arrays hold "" keys, so this checks the element count
  // and the key order.
  FUZZ_CHECK(got.keys.size() == want.keys.size(), "JSON member count at " + path);
  for (size_t i = 0; i < want.keys.size(); ++i) {
    FUZZ_CHECK(got.keys[i] == want.keys[i], "JSON key " + Show(got.keys[i]) + " at " + path + ", want " + want.keys[i]);
    compareJSON(got.values[i], want.values[i], path + "/" + want.keys[i] + std::to_string(i));
  }
}

// Accepts only ASCII letters and '_', which covers every name the expected trees use.
std::string readXMLName(Cursor& c) {
  std::string name;
  while ((c.Peek() >= 'A' && c.Peek() <= 'Z') || (c.Peek() >= 'a' && c.Peek() <= 'z') || c.Peek() == '_') {
    name += c.Peek();
    c.Skip(1);
  }
  if (name.empty()) c.Bad("empty XML element name");
  return name;
}

// Reads up to the next '<' or the end. Only the eight entities listed are accepted, so "&#xA;"
// becomes a line feed while "&quot;" or a raw '&' stops the run.
std::string readXMLText(Cursor& c) {
  std::string out;
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},   {"&#34;", '"'},
      {"&#39;", '\''}, {"&#x9;", '\t'}, {"&#xA;", '\n'}, {"&#xD;", '\r'},
  };
  while (!c.Empty() && c.Peek() != '<') {
    if (c.Peek() == '&') {
      bool known = false;
      for (const auto& [entity, ch] : entities) {
        if (c.Starts(entity)) {
          out += ch;
          c.Skip(entity.size());
          known = true;
          break;
        }
      }
      if (!known) c.Bad("unknown or raw '&' in XML character data");
      continue;
    }
    auto ch = fuzzcheck::DecodeUTF8(c.Rest());
    // Tab, line feed and carriage return are below 0x20, so they too must arrive as entities.
    if (ch.value < 0x20 || ch.value == '>' || ch.value == '"' || ch.value == '\'' || ch.value == 0xFFFE ||
        ch.value == 0xFFFF) {
      c.Bad("character that must be escaped or replaced in XML character data");
    }
    out.append(c.Rest().substr(0, ch.size));
    c.Skip(ch.size);
  }
  return out;
}

// The start tag sits at depth*2 spaces. If a line feed follows it, children come one per line one
// level deeper, and the end tag goes on its own line at this indent; otherwise the text runs up to
// the end tag on the same line. An element with no children may be written either way.
Element readXML(Cursor& c, int depth) {
  c.Expect(indent(depth) + "<");
  Element e{readXMLName(c), "", {}};
  c.Expect(">");
  if (c.Starts("\n")) {
    // Stops when the next line is this element's end tag at its own indent.
    while (!c.Starts("\n" + indent(depth) + "</")) {
      c.Expect("\n");
      e.children.push_back(readXML(c, depth + 1));
    }
    c.Expect("\n" + indent(depth));
  } else {
    e.text = readXMLText(c);
  }
  c.Expect("</" + e.name + ">");
  return e;
}

void compareXML(const Element& got, const Element& want, const std::string& path) {
  FUZZ_CHECK(got.name == want.name, "XML element " + got.name + " at " + path + ", want " + want.name);
  FUZZ_CHECK(got.text == want.text,
             "XML text at " + path + "/" + want.name + " reads " + Show(got.text) + ", want " + Show(want.text));
  FUZZ_CHECK(got.children.size() == want.children.size(), "XML child count at " + path + "/" + want.name);
  for (size_t i = 0; i < want.children.size(); ++i)
    compareXML(got.children[i], want.children[i], path + "/" + want.name);
}

// ---- durations and timestamps ----

// The duration text by its rules: whole units with a fraction without trailing zeros.
std::string referenceDuration(int64_t ns) {
  bool negative = ns < 0;
  // The 128-bit type lets the most negative int64 be negated without overflow.
  unsigned __int128 u = negative ? -static_cast<__int128>(ns) : ns;
  auto fraction = [](uint64_t frac, int digits) {
    std::string s = std::to_string(frac);
    // Left-pads to the unit's width, then strips trailing zeros. For example, 5 with 3 digits
    // becomes "005", giving ".005", and 500 becomes ".5"; 0 becomes "" and adds nothing.
    s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? s : "." + s;
  };
  // The cast is within range: the inputs are int64, so hours stay far below 2^64.
  auto whole = [](unsigned __int128 v) { return std::to_string(static_cast<uint64_t>(v)); };
  std::string out;
  if (u == 0) {
    out = "0s";
  } else if (u < 1000) {
    out = whole(u) + "ns";
  } else if (u < 1000000) {
    out = whole(u / 1000) + fraction(static_cast<uint64_t>(u % 1000), 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = whole(u / 1000000) + fraction(static_cast<uint64_t>(u % 1000000), 6) + "ms";
  } else {
    unsigned __int128 secs = u / 1000000000;
    out = whole(secs % 60) + fraction(static_cast<uint64_t>(u % 1000000000), 9) + "s";
    if (secs >= 60) {
      out = whole(secs / 60 % 60) + "m" + out;
      if (secs >= 3600) out = whole(secs / 3600) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

// The same input feeds both checks. duration_cast truncates to the system clock's resolution
// before formatting the timestamp.
void checkTimes(int64_t ns) {
  std::string d = output::DurationText(std::chrono::nanoseconds(ns));
  FUZZ_CHECK(d == referenceDuration(ns), "duration text of " + std::to_string(ns) + "ns: " + Show(d));
  std::string t = output::TimestampText(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns))));
  // 2025-03-01T14:05:09+01:00 or ...Z
  auto digits = [&](size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i) {
      if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  // Checks only the shape: either 20 characters ending in 'Z', or 25 ending in a signed hh:mm
  // offset. The digit values themselves are not range-checked.
  bool shape = t.size() >= 20 && digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) &&
               t[10] == 'T' && digits(11, 2) && t[13] == ':' && digits(14, 2) && t[16] == ':' && digits(17, 2) &&
               ((t.size() == 20 && t[19] == 'Z') ||
                (t.size() == 25 && (t[19] == '+' || t[19] == '-') && digits(20, 2) && t[22] == ':' && digits(23, 2)));
  FUZZ_CHECK(shape, "timestamp text " + Show(t));
}

// ---- the writer and the input ----

class RecordingWriter final : public output::Writer {
 public:
  // failAt counts writes from 1, so 0 never matches and no write fails.
  explicit RecordingWriter(int failAt) : failAt_(failAt) {}
  errors::Expected<void> Write(std::string_view bytes) override {
    // Records each write, the failing one included, so the caller can see that nothing was written
    // after it.
    writes.emplace_back(bytes);
    if (static_cast<int>(writes.size()) == failAt_)
      return errors::NewError("write /dev/stdout: no space left on device");
    return {};
  }
  std::vector<std::string> writes;

 private:
  int failAt_;
};

std::string textField(fuzzcheck::Reader& r) {
  // A length byte, then that many bytes of text.
  auto b = r.Bytes(r.U8());
  return std::string(b.begin(), b.end());
}

// A flag byte of 0 gives 0 without reading more. Otherwise eight bytes follow, most significant
// first: seven 0x00 then 0x01 give 1, and eight 0xFF give -1 through the cast.
int64_t intField(fuzzcheck::Reader& r) {
  if (r.U8() == 0) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | r.U8();
  return static_cast<int64_t>(v);
}

output::STUNResult stunRecord(fuzzcheck::Reader& r) {
  output::STUNResult s;
  // Only the low bit is used, so any byte maps to a valid bool.
  s.Success = r.U8() & 1;
  s.Server = textField(r);
  s.Duration = textField(r);
  s.PublicIP = textField(r);
  s.PublicPort = intField(r);
  s.NATType = textField(r);
  s.LocalIP = textField(r);
  s.Error = textField(r);
  s.Timestamp = textField(r);
  return s;
}

output::TURNResult turnRecord(fuzzcheck::Reader& r) {
  output::TURNResult t;
  t.Success = r.U8() & 1;
  t.Server = textField(r);
  t.Duration = textField(r);
  t.RelayedIP = textField(r);
  t.RelayedPort = intField(r);
  t.Lifetime = textField(r);
  t.LocalIP = textField(r);
  t.Protocol = textField(r);
  t.Error = textField(r);
  t.Timestamp = textField(r);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcheck::Reader r(std::span<const uint8_t>(data, size));
  uint8_t mode = r.U8();
  uint8_t lists = r.U8();
  // mode&3 equal to 3 gives "JSON" in capitals. Below, its output is only required to succeed,
  // because the content checks run for "json" and "xml" only.
  static constexpr const char* formats[] = {"json", "xml", "text", "JSON"};
  const std::string format = formats[mode & 3];
  // Kind 3 takes the same batch branch as 2.
  const int kind = mode >> 2 & 3;
  const int failAt = mode >> 4 & 7;

  RecordingWriter writer(failAt);
  output::Formatter formatter(format, writer);
  errors::Expected<void> result;
  Node wantJSON;
  Element wantXML;
  if (kind == 0) {
    auto rec = stunRecord(r);
    result = formatter.FormatSTUN(rec);
    wantJSON = jsonRecord(fieldsOf(rec));
    wantXML = xmlRecord("STUNResult", fieldsOf(rec));
  } else if (kind == 1) {
    auto rec = turnRecord(r);
    result = formatter.FormatTURN(rec);
    wantJSON = jsonRecord(fieldsOf(rec));
    wantXML = xmlRecord("TURNResult", fieldsOf(rec));
  } else {
    output::BatchReport batch;
    batch.GeneratedAt = textField(r);
    // lists gives up to three STUN records (bits 0-1) and up to three TURN records (bits 2-3).
    for (int i = 0; i < (lists & 3); ++i) batch.STUN.push_back(stunRecord(r));
    for (int i = 0; i < (lists >> 2 & 3); ++i) batch.TURN.push_back(turnRecord(r));
    // Inside a braced initialiser the three calls run left to right, so the input bytes go to
    // TotalTests, Successful and Failed in that order.
    batch.Summary = {intField(r), intField(r), intField(r)};
    result = formatter.FormatBatch(batch);
    wantJSON = jsonBatch(batch);
    wantXML = xmlBatch(batch);
  }
  // Read after the record fields and checked for every mode, before any check on the output.
  checkTimes(intField(r));

  // A failed write is returned unchanged and ends the output.
  const int writes = static_cast<int>(writer.writes.size());
  // The chosen write has happened, and it failed.
  if (failAt != 0 && writes >= failAt) {
    FUZZ_CHECK(!result.HasValue() && result.Err().Message() == "write /dev/stdout: no space left on device",
               "the writer's error was not returned");
    // The write that failed must be the last write.
    FUZZ_CHECK(writes == failAt, "output went on after a failed write");
    return 0;
  }
  FUZZ_CHECK(result.HasValue(), "formatting failed: " + result.Err().Message());
  // Text output, and the capitalised format name, are required only to succeed.
  if (format != "json" && format != "xml") return 0;

  std::string all;
  for (const auto& w : writer.writes) all += w;
  FUZZ_CHECK(fuzzcheck::ValidUTF8(all), "output is not UTF-8: " + Show(all));
  if (format == "json") {
    // JSON must arrive in a single write.
    FUZZ_CHECK(writes == 1, "JSON document in " + std::to_string(writes) + " writes");
    Cursor c(all);
    Node got = readJSON(c, 0);
    // The document must end with exactly one line feed.
    c.Expect("\n");
    FUZZ_CHECK(c.Empty(), "bytes after the JSON document");
    compareJSON(got, wantJSON, "");
    return 0;
  }
  // XML must take at least two writes, with the final write being a lone line feed.
  FUZZ_CHECK(writes >= 2 && writer.writes.back() == "\n", "XML without its own closing line feed write");
  Cursor c(all);
  Element got = readXML(c, 0);
  c.Expect("\n");
  FUZZ_CHECK(c.Empty(), "bytes after the XML document");
  compareXML(got, wantXML, "");
  return 0;
}
