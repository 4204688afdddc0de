// Fuzz target: the command line. Arbitrary argument lists (the input split at NUL bytes) go
// through the program's own parseFlags and validate, which main.cpp keeps in an anonymous
// namespace; this file includes main.cpp, built with main renamed, to reach them. Each outcome
// is compared with a model of the option rules written here, every quoted text is read back and
// must be valid, printable UTF-8, and changing the password never changes any message.
#include <arpa/inet.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "main.cpp"

namespace {

using fuzzcheck::Show;

// ---- quoted text, read back ----

// Whether quoting may show c as it is: a letter, mark, number, punctuation or symbol, or the
// ASCII space. The categories are ICU's, a reading of the Unicode Character Database made apart
// from utf8proc, which the quoting itself asks.
bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::optional<uint32_t> hexValue(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;  // lower case only
    }
  }
  return v;
}

// Quoted text is valid UTF-8 that shows no control character and no unprintable one, uses
// each escape exactly where the quoting rules call for it, and reads back to the original.
void checkQuoted(const std::string& original) {
  const std::string q = text::Quote(original);
  FUZZ_CHECK(fuzzcheck::ValidUTF8(q), "quoted text is not UTF-8: " + Show(q));
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', "not between double quotes: " + Show(q));
  std::string_view s(q);
  s = s.substr(1, s.size() - 2);
  std::string back;
  while (!s.empty()) {
    auto c = fuzzcheck::DecodeUTF8(s);
    if (c.value != '\\') {
      FUZZ_CHECK(c.value != '"' && printable(c.value) && c.value != 0x7F, "unescaped character in " + Show(q));
      back.append(s.substr(0, c.size));
      s.remove_prefix(c.size);
      continue;
    }
    FUZZ_CHECK(s.size() >= 2, "dangling backslash in " + Show(q));
    char e = s[1];
    static constexpr std::string_view named = "abfnrtv";
    static constexpr char namedChars[] = {7, 8, 12, 10, 13, 9, 11};
    if (auto at = named.find(e); at != std::string_view::npos) {
      back += namedChars[at];
      s.remove_prefix(2);
    } else if (e == '\\' || e == '"') {
      back += e;
      s.remove_prefix(2);
    } else if (e == 'x') {
      auto v = hexValue(s.substr(2, 2));
      FUZZ_CHECK(s.size() >= 4 && v, "bad \\x escape in " + Show(q));
      bool control =
          (*v < 0x20 && std::string_view(namedChars, 7).find(static_cast<char>(*v)) == std::string_view::npos) ||
          *v == 0x7F;
      // A byte of 0x80 or more is escaped only where it does not begin valid UTF-8 in the original.
      bool strayByte = *v >= 0x80 && fuzzcheck::DecodeUTF8(std::string_view(original).substr(back.size())).size == 0;
      FUZZ_CHECK(control || strayByte, "needless \\x escape in " + Show(q));
      back += static_cast<char>(*v);
      s.remove_prefix(4);
    } else if (e == 'u' || e == 'U') {
      size_t digits = e == 'u' ? 4 : 8;
      auto v = hexValue(s.substr(2, digits));
      FUZZ_CHECK(s.size() >= 2 + digits && v, "bad \\u escape in " + Show(q));
      FUZZ_CHECK((e == 'u') == (*v < 0x10000) && *v >= 0x80 && *v <= 0x10FFFF && !(*v >= 0xD800 && *v <= 0xDFFF) &&
                     !printable(*v),
                 "needless or wrong \\u escape in " + Show(q));
      fuzzcheck::AppendUTF8(back, *v);
      s.remove_prefix(2 + digits);
    } else {
      FUZZ_CHECK(false, "unknown escape in " + Show(q));
    }
  }
  FUZZ_CHECK(back == original, "quoted text " + Show(q) + " reads back as " + Show(back) + ", not " + Show(original));
}

// ---- IP address texts ----

// The system's reading of an address text, as an independent judge of the program's.
std::optional<ipaddr::Addr> systemParse(const std::string& s) {
  ipaddr::Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.size = 4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.size = 16;
    return a;
  }
  return std::nullopt;
}

void checkAddressText(const std::string& s) {
  auto mine = ipaddr::Parse(s);
  auto system = systemParse(s);
  FUZZ_CHECK(mine.has_value() == system.has_value(),
             Show(s) + (mine ? " is an address only to the program" : " is an address only to the system"));
  if (mine) FUZZ_CHECK(*mine == *system, Show(s) + " reads as a different address");
}

// ---- the option rules ----

// Go's reading of a signed 64-bit integer with base prefixes and underscores.
struct IntResult {
  int64_t value = 0;
  std::string error;
};

IntResult referenceParseInt(std::string_view s) {
  const std::string syntax(flags::ParseErrorText), range(flags::RangeErrorText);
  if (s.empty()) return {0, syntax};
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string_view unsignedText = s;
  if (s.empty()) return {0, syntax};
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
      base = lower(s[1]) == 'b' ? 2 : lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  unsigned __int128 n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return {0, syntax};
    }
    if (d >= base) return {0, syntax};
    n = n * base + d;
    // The overflow is reported as soon as it happens, before any later bad character.
    if (n > UINT64_MAX) return {0, range};
  }
  if (underscores) {
    // Underscores only between digits, or right after a base prefix.
    std::string_view u = unsignedText;
    char saw = '^';
    size_t i = 0;
    bool hex = false;
    if (u.size() >= 2 && u[0] == '0' && (lower(u[1]) == 'b' || lower(u[1]) == 'o' || lower(u[1]) == 'x')) {
      i = 2, saw = '0', hex = lower(u[1]) == 'x';
    }
    for (; i < u.size(); ++i) {
      char c = u[i];
      if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
        saw = '0';
      } else if (c == '_') {
        if (saw != '0') return {0, syntax};
        saw = '_';
      } else {
        if (saw == '_') return {0, syntax};
        saw = '!';
      }
    }
    if (saw == '_') return {0, syntax};
  }
  unsigned __int128 limit = negative ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
  if (n > limit) return {0, range};
  return {negative ? static_cast<int64_t>(-static_cast<__int128>(n)) : static_cast<int64_t>(n), ""};
}

enum class Kind { Bool, Text, Int };
enum Field { Stun, Turn, User, Pass, Proto, Output, Local, Timeout, Version, Help, Batch };

struct Option {
  std::string_view name;
  Kind kind;
  Field field;
};

constexpr Option options[] = {
    {"stun-server", Kind::Text, Stun}, {"s", Kind::Text, Stun},          {"turn-server", Kind::Text, Turn},
    {"t", Kind::Text, Turn},           {"username", Kind::Text, User},   {"u", Kind::Text, User},
    {"password", Kind::Text, Pass},    {"p", Kind::Text, Pass},          {"protocol", Kind::Text, Proto},
    {"P", Kind::Text, Proto},          {"output", Kind::Text, Output},   {"o", Kind::Text, Output},
    {"timeout", Kind::Int, Timeout},   {"T", Kind::Int, Timeout},        {"local-ip", Kind::Text, Local},
    {"l", Kind::Text, Local},          {"version", Kind::Bool, Version}, {"v", Kind::Bool, Version},
    {"help", Kind::Bool, Help},        {"h", Kind::Bool, Help},          {"batch", Kind::Bool, Batch},
    {"b", Kind::Bool, Batch},
};

struct Model {
  std::string text[Local + 1] = {"", "", "", "", "udp", "text", ""};
  int64_t timeout = 5;
  bool flag[3] = {false, false, false};  // version, help, batch
  std::string error;
  // Where password values stand: the argument index, and whether the value is attached after '='.
  std::vector<std::pair<size_t, bool>> passwords;
};

std::optional<bool> boolWord(std::string_view s) {
  for (auto w : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == w) return true;
  }
  for (auto w : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == w) return false;
  }
  return std::nullopt;
}

std::string withPort(const std::string& a) {
  if (a.empty()) return a;
  if (systemParse(a)) return a.find(':') != std::string::npos ? "[" + a + "]:3478" : a + ":3478";
  if (a.find('[') != std::string::npos) return a.find("]:") != std::string::npos ? a : a + ":3478";
  return a.find(':') != std::string::npos ? a : a + ":3478";
}

Model modelParse(const std::vector<std::string>& args) {
  Model m;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& a = args[next];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++next;
      break;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') {
      m.error = "bad flag syntax: " + a;
      return m;
    }
    size_t at = next++;
    std::optional<std::string> value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* opt = nullptr;
    for (const auto& o : options) {
      if (o.name == name) opt = &o;
    }
    if (!opt) {
      m.error = "flag provided but not defined: -" + name;
      return m;
    }
    if (opt->kind == Kind::Bool) {
      bool v = true;
      if (value) {
        auto word = boolWord(*value);
        if (!word) {
          m.error = "invalid boolean value " + text::Quote(*value) + " for -" + name + ": parse error";
          return m;
        }
        v = *word;
      }
      m.flag[opt->field - Version] = v;
      continue;
    }
    bool attached = value.has_value();
    if (!value) {
      if (next == args.size()) {
        m.error = "flag needs an argument: -" + name;
        return m;
      }
      at = next;
      value = args[next++];
    }
    if (opt->kind == Kind::Text) {
      m.text[opt->field] = *value;
      if (opt->field == Pass) m.passwords.emplace_back(at, attached);
      continue;
    }
    auto n = referenceParseInt(*value);
    if (!n.error.empty()) {
      m.error = "invalid value " + text::Quote(*value) + " for flag -" + name + ": " + n.error;
      return m;
    }
    m.timeout = n.value;
  }
  if (next < args.size()) {
    m.error = "unexpected argument: " + text::Quote(args[next]);
    return m;
  }
  m.text[Stun] = withPort(m.text[Stun]);
  m.text[Turn] = withPort(m.text[Turn]);
  return m;
}

std::string asciiLower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Validation on a parsed model: the error text, and the protocol and format it leaves.
void modelValidate(Model& m) {
  if (m.text[Stun].empty() && m.text[Turn].empty()) {
    m.error = "at least one of -s/--stun-server or -t/--turn-server is required";
    return;
  }
  if (!m.text[Turn].empty()) {
    if (m.text[User].empty() || m.text[Pass].empty()) {
      m.error = "-u/--username and -p/--password are required when testing a TURN server";
      return;
    }
    std::string p = asciiLower(m.text[Proto]);
    if (p != "udp" && p != "tcp") {
      m.error = "protocol must be 'udp' or 'tcp', got " + text::Quote(m.text[Proto]);
      return;
    }
    m.text[Proto] = p;
  }
  std::string f = asciiLower(m.text[Output]);
  if (f != "text" && f != "json" && f != "xml") {
    m.error = "output format must be 'text', 'json', or 'xml', got " + text::Quote(m.text[Output]);
    return;
  }
  m.text[Output] = f;
  if (m.timeout <= 0) {
    m.error = "timeout must be at least 1 second";
    return;
  }
  if (!m.text[Local].empty() && !systemParse(m.text[Local])) {
    m.error = "local IP must be a valid IP address, got " + text::Quote(m.text[Local]);
  }
}

// The program's parse and validation of args: the message of the first error, or none, and
// the configuration.
struct Outcome {
  std::string error;
  bool parsed = false;
  config cfg;
};

Outcome parseAndValidate(const std::vector<std::string>& args) {
  Outcome out;
  auto cfg = parseFlags(args);
  if (!cfg) {
    out.error = cfg.Err().Message();
    return out;
  }
  out.parsed = true;
  out.cfg = *cfg;
  if (auto valid = out.cfg.validate(); !valid) out.error = valid.Err().Message();
  return out;
}

void compare(const config& c, const Model& m, const char* stage) {
  auto field = [&](const std::string& got, Field f, const char* name) {
    FUZZ_CHECK(got == m.text[f], std::string(stage) + " " + name + " " + Show(got) + ", want " + Show(m.text[f]));
  };
  field(c.stunServer, Stun, "stunServer");
  field(c.turnServer, Turn, "turnServer");
  field(c.username, User, "username");
  field(c.password, Pass, "password");
  field(c.protocol, Proto, "protocol");
  field(c.outputFormat, Output, "outputFormat");
  field(c.localIP, Local, "localIP");
  FUZZ_CHECK(c.timeout == m.timeout, std::string(stage) + " timeout " + std::to_string(c.timeout));
  FUZZ_CHECK(c.showVersion == m.flag[0] && c.showHelp == m.flag[1] && c.batch == m.flag[2],
             std::string(stage) + " boolean options differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (args.size() < 32) {
    auto nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  if (size == 0) args.clear();

  for (const auto& a : args) {
    checkQuoted(a);
    checkAddressText(a);
  }

  Model model = modelParse(args);
  Outcome got = parseAndValidate(args);
  if (!model.error.empty()) {
    FUZZ_CHECK(!got.parsed && got.error == model.error,
               "parse gave " + Show(got.error) + ", the rules " + Show(model.error));
  } else {
    FUZZ_CHECK(got.parsed, "parse failed with " + Show(got.error));
    modelValidate(model);
    FUZZ_CHECK(got.error == model.error, "validation gave " + Show(got.error) + ", the rules " + Show(model.error));
    if (got.error.empty()) compare(got.cfg, model, "validated");
  }

  // No message depends on the password: another password (empty stays empty) gives the same.
  if (!model.passwords.empty()) {
    std::vector<std::string> other = args;
    for (auto [at, attached] : model.passwords) {
      std::string& a = other[at];
      size_t valueAt = attached ? a.find('=', 2) + 1 : 0;
      if (a.size() > valueAt) a.replace(valueAt, std::string::npos, "\x01other\xff" + a.substr(valueAt));
    }
    Outcome changed = parseAndValidate(other);
    FUZZ_CHECK(changed.parsed == got.parsed && changed.error == got.error,
               "the message depends on the password: " + Show(got.error) + " vs " + Show(changed.error));
  }
  return 0;
}
