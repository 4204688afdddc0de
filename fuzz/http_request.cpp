// Fuzz target: the exporter's HTTP request reader (httpserver::ParseRequest) and its percent and
// query decoding (httpserver::PercentDecode, httpserver::ParseQuery).
//
// Input: one byte choosing the mode, then its bytes.
//   0: raw bytes, read as a connection's input under small limits. Whatever the verdict, it is
//      checked against the rules of HTTP/1.1 as written here from RFC 9110 and 9112: a complete
//      request's method is a token, its target visible ASCII, each field name a token and each
//      value free of controls and of white space at its ends, its body as long as its
//      Content-Length, its path and query what an independent decoder makes of the target; the
//      verdict stays the same for the bytes it took alone and with more bytes after them; an
//      incomplete one stays incomplete until the bytes it asked for are in; a refusal stays a
//      refusal.
//   1: a request built here from the input's choices (method, path and query bytes, header
//      fields with spaces and tabs around their values, Connection, a body, CRLF or LF line
//      ends), encoded here: it must read back as exactly what was built.
//   2: bytes, percent-encoded here in a way the input chooses (each byte plain where it may be,
//      or as %XX in either case): PercentDecode must give back the bytes; and the raw bytes
//      themselves, whose decoding succeeds or fails where an escape is or is not %XX.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "internal/export/httpserver/httpserver.h"

namespace {

using fuzzcheck::Reader;
using fuzzcheck::Show;
using httpserver::Parsed;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- the rules, as RFC 9110 writes them ----

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~"
//       / DIGIT / ALPHA
bool tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tchar(c)) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The position (from 0) of the first "%" that is not followed by two hexadecimal digits.
std::optional<size_t> badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) return i;
    i += 2;
  }
  return std::nullopt;
}

// Decoding as a reader of URLs does it: %XX is the byte XX, and in a query "+" is a space.
std::optional<std::string> decode(std::string_view s, bool plusIsSpace) {
  if (badEscape(s)) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// A query's name=value pairs, split at "&" and "=" before decoding; empty pieces are none.
std::optional<Pairs> decodeQuery(std::string_view q) {
  Pairs out;
  while (true) {
    const size_t amp = q.find('&');
    const std::string_view piece = q.substr(0, amp);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      auto name = decode(piece.substr(0, eq), true);
      auto value = decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
      if (!name || !value) return std::nullopt;
      out.emplace_back(*name, *value);
    }
    if (amp == std::string_view::npos) return out;
    q.remove_prefix(amp + 1);
  }
}

bool sameRequest(const httpserver::Request& a, const httpserver::Request& b) {
  return a.method == b.method && a.target == b.target && a.path == b.path && a.query == b.query &&
         a.minorVersion == b.minorVersion && a.headers == b.headers && a.body == b.body && a.keepAlive == b.keepAlive;
}

std::string describe(const Parsed& p) {
  switch (p.state) {
    case Parsed::State::Incomplete:
      return "incomplete, need " + std::to_string(p.need);
    case Parsed::State::Refused:
      return "refused " + std::to_string(p.status) + " " + Show(p.reason);
    case Parsed::State::Complete:
      return "complete, " + std::to_string(p.size) + " bytes, " + p.request.method + " " + Show(p.request.target);
  }
  return "?";
}

// ---- mode 0: raw input ----

void checkRaw(std::string_view input) {
  httpserver::Limits limits;
  limits.maxRequestLine = 256;
  limits.maxHeaderBytes = 512;
  limits.maxHeaderLines = 8;
  limits.maxBodyBytes = 64;
  const Parsed p = httpserver::ParseRequest(input, limits);
  const std::string more = "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n";

  if (p.state == Parsed::State::Refused) {
    constexpr int statuses[] = {400, 411, 413, 414, 431, 501, 505};
    FUZZ_CHECK(std::find(std::begin(statuses), std::end(statuses), p.status) != std::end(statuses),
               describe(p));
    FUZZ_CHECK(!p.reason.empty(), describe(p));
    const Parsed later = httpserver::ParseRequest(std::string(input) + more, limits);
    FUZZ_CHECK(later.state == Parsed::State::Refused && later.status == p.status && later.reason == p.reason,
               "a refusal changed with more input: " + describe(p) + " then " + describe(later));
    return;
  }
  if (p.state == Parsed::State::Incomplete) {
    FUZZ_CHECK(p.need > input.size(), describe(p) + " with " + std::to_string(input.size()) + " bytes in");
    // Bytes without a line feed, short of what it asked for, change nothing.
    const size_t pad = std::min<size_t>(p.need - input.size() - 1, 300);
    const Parsed later = httpserver::ParseRequest(std::string(input) + std::string(pad, 'x'), limits);
    FUZZ_CHECK(later.state == Parsed::State::Incomplete, describe(p) + " became " + describe(later) + " after " +
                                                             std::to_string(pad) + " more bytes without a line feed");
    return;
  }

  const auto& r = p.request;
  FUZZ_CHECK(p.size <= input.size(), describe(p));
  FUZZ_CHECK(token(r.method), "method " + Show(r.method));
  FUZZ_CHECK(!r.target.empty(), describe(p));
  for (char c : r.target) FUZZ_CHECK(c > 0x20 && c < 0x7f, "target " + Show(r.target));
  FUZZ_CHECK(r.minorVersion == 0 || r.minorVersion == 1, describe(p));
  size_t hosts = 0;
  std::optional<std::string> length;
  for (const auto& f : r.headers) {
    FUZZ_CHECK(token(f.name), "field name " + Show(f.name));
    for (char c : f.value) {
      const auto u = static_cast<unsigned char>(c);
      FUZZ_CHECK((u >= 0x20 || c == '\t') && u != 0x7f, "field value " + Show(f.value));
    }
    FUZZ_CHECK(f.value.empty() || (f.value.front() != ' ' && f.value.front() != '\t' && f.value.back() != ' ' &&
                                   f.value.back() != '\t'),
               "field value with white space at an end: " + Show(f.value));
    std::string lower;
    for (char c : f.name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "host") ++hosts;
    if (lower == "content-length") length = f.value;
    FUZZ_CHECK(lower != "transfer-encoding", "a request with Transfer-Encoding was taken");
  }
  FUZZ_CHECK(hosts == 1 || (hosts == 0 && r.minorVersion == 0), "Host fields: " + std::to_string(hosts));
  size_t want = 0;
  if (length) {
    const size_t digits = length->find_first_not_of('0');
    want = digits == std::string::npos ? 0 : std::stoull(length->substr(digits, 18));
  }
  FUZZ_CHECK(r.body.size() == want,
             "body of " + std::to_string(r.body.size()) + " bytes, Content-Length " + (length ? *length : "none"));
  FUZZ_CHECK(input.substr(p.size - r.body.size(), r.body.size()) == r.body, "the body is not the last bytes taken");
  if (r.target.front() == '/') {
    const size_t question = r.target.find('?');
    auto path = decode(std::string_view(r.target).substr(0, question), false);
    FUZZ_CHECK(path && *path == r.path, "path " + Show(r.path) + " of target " + Show(r.target));
    auto query = decodeQuery(question == std::string::npos ? "" : std::string_view(r.target).substr(question + 1));
    FUZZ_CHECK(query && *query == r.query, "query of target " + Show(r.target));
  }
  // The bytes it took read alone as the same request, and more after them change nothing.
  const Parsed alone = httpserver::ParseRequest(input.substr(0, p.size), limits);
  FUZZ_CHECK(alone.state == Parsed::State::Complete && alone.size == p.size && sameRequest(alone.request, r),
             describe(p) + ", but its own bytes read " + describe(alone));
  const Parsed followed = httpserver::ParseRequest(std::string(input.substr(0, p.size)) + more, limits);
  FUZZ_CHECK(followed.state == Parsed::State::Complete && followed.size == p.size && sameRequest(followed.request, r),
             describe(p) + ", but with a request after it " + describe(followed));
}

// ---- mode 1: a request built here ----

constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"};

// Bytes as a URL carries them: unreserved ones plain, the rest as %XX in the case chosen.
std::string encode(std::string_view bytes, Reader& in, bool query) {
  static constexpr char upper[] = "0123456789ABCDEF", lower[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$'()*,;:@/").find(c) != std::string_view::npos;
    const uint8_t how = in.U8();
    if (plain && (how & 1)) {
      out += c;
    } else if (query && c == ' ' && (how & 2)) {
      out += '+';
    } else {
      const char* digits = how & 4 ? upper : lower;
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 0xF];
    }
  }
  return out;
}

std::string textOf(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

void checkBuilt(Reader& in) {
  const std::string method(methods[in.U8() % std::size(methods)]);
  const int minor = in.U8() & 1;
  const std::string eol = in.U8() & 1 ? "\r\n" : "\n";
  // The first "/" stands as it is: a target in origin form begins with it.
  const std::string segments = textOf(in.Bytes(in.U8() % 64));
  const std::string path = "/" + segments;
  std::string target = "/" + encode(segments, in, false);
  Pairs query;
  const size_t params = in.U8() % 5;
  std::string rawQuery;
  for (size_t i = 0; i < params; ++i) {
    std::string name = textOf(in.Bytes(in.U8() % 12)), value = textOf(in.Bytes(in.U8() % 24));
    if (name.empty() && value.empty()) name = "n";
    rawQuery += (i ? "&" : "") + encode(name, in, true) + "=" + encode(value, in, true);
    query.emplace_back(name, value);
  }
  if (params > 0) target += "?" + rawQuery;

  std::vector<httpserver::Field> fields;
  if (minor == 1 || (in.U8() & 1)) fields.push_back({"Host", "example.org"});
  const size_t extra = in.U8() % 6;
  for (size_t i = 0; i < extra; ++i) {
    std::string name = "X-" + std::to_string(i);
    std::string value;
    for (uint8_t b : in.Bytes(in.U8() % 20)) {
      // Visible ASCII and spaces inside, never at an end.
      value += static_cast<char>(b % 95 + 0x20);
    }
    while (!value.empty() && value.back() == ' ') value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    fields.push_back({name, value});
  }
  bool keepAlive = minor == 1;
  switch (in.U8() % 3) {
    case 1:
      fields.push_back({"Connection", "close"});
      keepAlive = false;
      break;
    case 2:
      fields.push_back({"Connection", "keep-alive"});
      keepAlive = true;
      break;
  }
  const std::string body = textOf(in.Bytes(in.U8() % 100));
  if (!body.empty() || (in.U8() & 1)) fields.push_back({"Content-Length", std::to_string(body.size())});

  std::string wire = method + " " + target + " HTTP/1." + std::to_string(minor) + eol;
  for (const auto& f : fields) {
    static constexpr std::string_view around[] = {"", " ", "\t", "  ", " \t "};
    wire += f.name + ":" + std::string(around[in.U8() % 5]) + f.value + std::string(around[in.U8() % 5]) + eol;
  }
  wire += eol + body;
  const Parsed p = httpserver::ParseRequest(wire, httpserver::Limits{});
  FUZZ_CHECK(p.state == Parsed::State::Complete && p.size == wire.size(), Show(wire) + " reads " + describe(p));
  const auto& r = p.request;
  FUZZ_CHECK(r.method == method && r.target == target && r.minorVersion == minor, Show(wire));
  FUZZ_CHECK(r.path == path, "path " + Show(r.path) + ", built " + Show(path));
  FUZZ_CHECK(r.query == query, "query of " + Show(target) + " reads otherwise");
  FUZZ_CHECK(r.headers == fields, "header fields of " + Show(wire) + " read otherwise");
  FUZZ_CHECK(r.body == body && r.keepAlive == keepAlive, Show(wire));
}

// ---- mode 2: percent decoding ----

void checkPercent(Reader& in) {
  const bool plusIsSpace = in.U8() & 1;
  const std::string bytes = textOf(in.Bytes(in.U8()));
  const std::string encoded = encode(bytes, in, plusIsSpace);
  auto back = httpserver::PercentDecode(encoded, plusIsSpace);
  FUZZ_CHECK(back && *back == bytes, Show(encoded) + " decodes to " + (back ? Show(*back) : back.Err().Message()) +
                                         ", not " + Show(bytes));

  const std::string raw = textOf(in.Rest());
  auto got = httpserver::PercentDecode(raw, plusIsSpace);
  if (auto bad = badEscape(raw)) {
    const std::string want = "invalid percent escape at byte " + std::to_string(*bad + 1);
    FUZZ_CHECK(!got && got.Err().Message() == want,
               Show(raw) + ": " + (got ? "decoded" : Show(got.Err().Message())) + ", want " + Show(want));
  } else {
    FUZZ_CHECK(got && *got == *decode(raw, plusIsSpace), Show(raw) + " decodes otherwise");
  }
  auto pairs = httpserver::ParseQuery(raw);
  auto want = decodeQuery(raw);
  FUZZ_CHECK(pairs.HasValue() == want.has_value(), "query " + Show(raw));
  if (pairs) FUZZ_CHECK(*pairs == *want, "query " + Show(raw) + " reads otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(std::span<const uint8_t>(data, size));
  switch (in.U8() % 3) {
    case 0: {
      auto rest = in.Rest();
      checkRaw(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      break;
    }
    case 1:
      checkBuilt(in);
      break;
    case 2:
      checkPercent(in);
      break;
  }
  return 0;
}
