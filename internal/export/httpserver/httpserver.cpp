#include "internal/export/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "internal/base/text/text.h"

namespace httpserver {

using errors::NewError;
using errors::WrapError;

namespace {

using namespace std::chrono_literals;

// The methods handed to handlers; any other well-formed method is answered 501. CONNECT is
// left out: this server tunnels nothing.
constexpr std::string_view knownMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"};

// Reasons given with a refusal, as the body of the answer.
constexpr std::string_view malformedRequestLine = "malformed request line";
constexpr std::string_view malformedTarget = "malformed request target";
constexpr std::string_view malformedField = "malformed header field";
constexpr std::string_view requestLineTooLong = "request line too long";
constexpr std::string_view headerFieldsTooLarge = "header fields too large";
constexpr std::string_view versionNotSupported = "HTTP version not supported";
constexpr std::string_view methodNotImplemented = "method not implemented";
constexpr std::string_view hostRequired = "missing or repeated Host header field";
constexpr std::string_view chunkedNotSupported = "chunked request bodies are not supported; send Content-Length";
constexpr std::string_view codingNotSupported = "transfer codings are not supported";
constexpr std::string_view invalidContentLength = "invalid Content-Length";
constexpr std::string_view bodyTooLarge = "request body too large";
constexpr std::string_view invalidResponse = "invalid response";

// Fields that only the server writes, since they frame the message.
constexpr std::string_view framingFields[] = {"content-length", "transfer-encoding", "connection"};

constexpr std::size_t readChunk = 16 * 1024;
// How long accepting rests after the process or system ran out of descriptors or memory, so
// that a pending connection does not spin the loop.
constexpr auto acceptRetryDelay = 100ms;

bool isTChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTChar); }

// A control character other than the horizontal tab.
bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn with each element of a comma-separated field value, trimmed; empty ones skipped.
template <class F>
void forEachElement(std::string_view value, F fn) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view element = trimSpace(value.substr(0, comma));
    if (!element.empty()) fn(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes s, which starts at byte offset of the text that errors count in.
errors::Expected<std::string> decodePercent(std::string_view s, bool plusIsSpace, std::size_t offset) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return NewError("invalid percent escape at byte " + std::to_string(offset + i + 1));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Parsed refuse(int status, std::string_view reason) {
  Parsed p;
  p.state = Parsed::State::Refused;
  p.status = status;
  p.reason = std::string(reason);
  return p;
}

Parsed incomplete(std::size_t need) {
  Parsed p;
  p.need = need;
  return p;
}

// One line of input: its text without the line end, and where the next line starts.
struct Line {
  std::string_view text;
  std::size_t next;
};

// The line starting at from, or nullopt when its line feed has not arrived.
std::optional<Line> lineAt(std::string_view input, std::size_t from) {
  const std::size_t lf = input.find('\n', from);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view text = input.substr(from, lf - from);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return Line{text, lf + 1};
}

// "HTTP/1.1" and the like: the minor version of HTTP/1.x, or -1 when malformed and -2 when
// well-formed but not HTTP/1.
int minorVersionOf(std::string_view v) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return -1;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return -1;
  if (v[5] != '1') return -2;
  return v[7] == '0' ? 0 : 1;
}

// Splits the target into its path and query; origin-form, absolute-form and "*".
bool splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  if (target.find('#') != std::string_view::npos) return false;
  if (target == "*") {
    path = target;
    query = {};
    return true;
  }
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && equalFold(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      const std::size_t end = rest.find_first_of("/?");
      if (end == 0) return false;  // no authority
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      if (rest.empty() || rest.front() == '?') {
        path = "/";
        query = rest.empty() ? std::string_view() : rest.substr(1);
        return true;
      }
      break;
    }
  }
  if (rest.empty() || rest.front() != '/') return false;
  const std::size_t q = rest.find('?');
  path = rest.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  return true;
}

// Content-Length as one decimal number, the same in every field that gives it. More digits
// than fit count as a size over any limit.
enum class LengthVerdict { None, Valid, Invalid, TooLarge };
LengthVerdict contentLength(const std::vector<Field>& headers, std::size_t limit, std::size_t& length) {
  std::optional<std::string_view> seen;
  for (const auto& f : headers) {
    if (!equalFold(f.name, "content-length")) continue;
    if (f.value.empty() || f.value.find_first_not_of("0123456789") != std::string::npos) return LengthVerdict::Invalid;
    if (seen && *seen != f.value) return LengthVerdict::Invalid;
    seen = f.value;
  }
  if (!seen) return LengthVerdict::None;
  std::string_view digits = *seen;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 18) return LengthVerdict::TooLarge;
  length = 0;
  for (char c : digits) length = length * 10 + static_cast<std::size_t>(c - '0');
  return length > limit ? LengthVerdict::TooLarge : LengthVerdict::Valid;
}

// The request's meaning, once its head is in: target, Host, framing, persistence.
Parsed interpret(Request request, std::string_view input, std::size_t bodyStart, const Limits& limits) {
  std::string_view rawPath, rawQuery;
  if (!splitTarget(request.target, rawPath, rawQuery)) return refuse(400, malformedTarget);
  auto path = PercentDecode(rawPath, false);
  if (!path) return refuse(400, "path: " + path.Err().Message());
  auto query = ParseQuery(rawQuery);
  if (!query) return refuse(400, "query: " + query.Err().Message());
  request.path = std::move(*path);
  request.query = std::move(*query);

  std::size_t hosts = 0;
  bool close = false, keepAlive = false;
  std::optional<std::string_view> transferEncoding;
  for (const auto& f : request.headers) {
    if (equalFold(f.name, "host")) ++hosts;
    if (equalFold(f.name, "transfer-encoding")) transferEncoding = f.value;
    if (!equalFold(f.name, "connection")) continue;
    forEachElement(f.value, [&](std::string_view option) {
      close = close || equalFold(option, "close");
      keepAlive = keepAlive || equalFold(option, "keep-alive");
    });
  }
  if (hosts > 1 || (hosts == 0 && request.minorVersion == 1)) return refuse(400, hostRequired);
  if (transferEncoding) {
    std::string_view last;
    forEachElement(*transferEncoding, [&last](std::string_view coding) { last = coding; });
    return equalFold(last, "chunked") ? refuse(411, chunkedNotSupported) : refuse(501, codingNotSupported);
  }
  std::size_t length = 0;
  switch (contentLength(request.headers, limits.maxBodyBytes, length)) {
    case LengthVerdict::Invalid:
      return refuse(400, invalidContentLength);
    case LengthVerdict::TooLarge:
      return refuse(413, bodyTooLarge);
    case LengthVerdict::None:
    case LengthVerdict::Valid:
      break;
  }
  request.keepAlive = !close && (request.minorVersion == 1 || keepAlive);
  const std::size_t end = bodyStart + length;
  if (input.size() < end) return incomplete(end);
  request.body = std::string(input.substr(bodyStart, length));
  Parsed p;
  p.state = Parsed::State::Complete;
  p.request = std::move(request);
  p.size = end;
  return p;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool validResponse(const Response& r) {
  if (r.status < 200 || r.status > 599) return false;
  auto cleanValue = [](std::string_view v) {
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  };
  if (!cleanValue(r.contentType)) return false;
  for (const auto& f : r.headers) {
    if (!isToken(f.name) || !cleanValue(f.value)) return false;
    for (std::string_view framing : framingFields) {
      if (equalFold(f.name, framing)) return false;
    }
  }
  return true;
}

errors::Error sysError(const char* call, int err) { return WrapError(call, errors::SystemError(err)); }

ipaddr::Endpoint endpointOf(const sockaddr_storage& ss) {
  ipaddr::Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e.ip.size = 4;
    std::memcpy(e.ip.bytes.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    e.ip.size = 16;
    std::memcpy(e.ip.bytes.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    e.zone = in6.sin6_scope_id;
    // A client of a dual-stack listener shows as itself, not as ::ffff:a.b.c.d.
    if (auto v4 = e.ip.Unmap4()) e.ip = *v4;
  }
  return e;
}

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& f : headers) {
    if (equalFold(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::Param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

errors::Expected<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  return decodePercent(s, plusIsSpace, 0);
}

errors::Expected<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t offset = 0;  // of the piece in query, so that errors count from the query's start
  while (offset <= query.size()) {
    const std::size_t amp = std::min(query.find('&', offset), query.size());
    const std::string_view piece = query.substr(offset, amp - offset);
    if (!piece.empty()) {
      const std::size_t eq = std::min(piece.find('='), piece.size());
      auto name = decodePercent(piece.substr(0, eq), true, offset);
      if (!name) return name.Err();
      std::string value;
      if (eq < piece.size()) {
        auto decoded = decodePercent(piece.substr(eq + 1), true, offset + eq + 1);
        if (!decoded) return decoded.Err();
        value = std::move(*decoded);
      }
      out.emplace_back(std::move(*name), std::move(value));
    }
    offset = amp + 1;
  }
  return out;
}

Parsed ParseRequest(std::string_view input, const Limits& limits) {
  // Empty lines before the request line are skipped, and count towards its limit.
  std::size_t start = 0;
  while (start < input.size() && (input[start] == '\n' || input.substr(start, 2) == "\r\n")) {
    start += input[start] == '\n' ? std::size_t{1} : std::size_t{2};
  }
  auto requestLine = lineAt(input, start);
  if (!requestLine) {
    if (input.size() >= limits.maxRequestLine + 2) return refuse(414, requestLineTooLong);
    return incomplete(limits.maxRequestLine + 2);
  }
  if (requestLine->text.data() + requestLine->text.size() - input.data() >
      static_cast<std::ptrdiff_t>(limits.maxRequestLine)) {
    return refuse(414, requestLineTooLong);
  }
  const std::string_view lineText = requestLine->text;
  const std::size_t sp1 = lineText.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : lineText.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || lineText.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse(400, malformedRequestLine);
  }
  Request request;
  request.method = std::string(lineText.substr(0, sp1));
  request.target = std::string(lineText.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = lineText.substr(sp2 + 1);
  const bool visibleTarget =
      std::all_of(request.target.begin(), request.target.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  if (!isToken(request.method) || request.target.empty() || !visibleTarget) return refuse(400, malformedRequestLine);
  const int minor = minorVersionOf(version);
  if (minor == -1) return refuse(400, malformedRequestLine);
  if (minor == -2) return refuse(505, versionNotSupported);
  request.minorVersion = minor;
  if (std::find(std::begin(knownMethods), std::end(knownMethods), request.method) == std::end(knownMethods)) {
    return refuse(501, methodNotImplemented);
  }

  const std::size_t headStart = requestLine->next;
  std::size_t at = headStart;
  for (;;) {
    auto line = lineAt(input, at);
    if (!line) {
      if (input.size() >= headStart + limits.maxHeaderBytes + 2) return refuse(431, headerFieldsTooLarge);
      return incomplete(headStart + limits.maxHeaderBytes + 2);
    }
    if (line->text.empty()) return interpret(std::move(request), input, line->next, limits);
    if (line->next - headStart > limits.maxHeaderBytes || request.headers.size() >= limits.maxHeaderLines) {
      return refuse(431, headerFieldsTooLarge);
    }
    // A line that starts with white space continues the one before (obsolete folding), and
    // white space before the colon makes the name ambiguous: both are refused.
    const std::size_t colon = line->text.find(':');
    if (colon == std::string_view::npos || !isToken(line->text.substr(0, colon))) return refuse(400, malformedField);
    const std::string_view value = trimSpace(line->text.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), isControl)) return refuse(400, malformedField);
    request.headers.push_back(Field{std::string(line->text.substr(0, colon)), std::string(value)});
    at = line->next;
  }
}

Handler GetOnly(Handler handler) {
  return [handler = std::move(handler)](const Request& request, Responder responder) {
    if (request.method == "GET" || request.method == "HEAD") {
      handler(request, std::move(responder));
      return;
    }
    Response r;
    r.status = 405;
    r.headers.push_back(Field{"Allow", "GET, HEAD"});
    r.body = "method not allowed\n";
    responder.Send(std::move(r));
  };
}

namespace detail {

// The listener and the connections of a server.
struct ServerState {
  ServerState(eventloop::Loop& on, Handler handle, Options settings)
      : loop(on), handler(std::move(handle)), options(settings) {}
  ~ServerState();

  void acceptable();
  void pauseAccepting();
  void resumeAccepting();
  // The connection to close for a newcomer at the limit, or null when none may go.
  std::shared_ptr<Conn> evictable() const;
  void removed(uint64_t id);
  void closeListener();

  eventloop::Loop& loop;
  Handler handler;
  Options options;
  int listenFD = -1;
  ipaddr::Endpoint address;
  bool stopping = false;
  bool paused = false;
  uint64_t nextConn = 1;
  uint64_t nextRequest = 1;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  eventloop::Watch listenWatch;  // after listenFD: removed before it is closed
  eventloop::Timer acceptRetry;
};

// One client connection. Its callbacks hold a reference to it while they run, so that closing
// it from within one (which drops the server's reference) does not free it under them.
struct Conn : std::enable_shared_from_this<Conn> {
  enum class Phase { Reading, Handling, Writing, Lingering, Closed };

  Conn(ServerState& owner, int descriptor, ipaddr::Endpoint client, uint64_t number)
      : server(&owner), loop(owner.loop), fd(descriptor), peer(client), id(number) {}
  ~Conn() {
    pending.Stop();
    resume.Stop();
    timer.Stop();
    watch.Stop();
    if (fd >= 0) ::close(fd);
  }

  void start() { awaitRequest(); }
  bool idle() const { return phase == Phase::Reading && in.empty(); }
  // Kept alive after an answer, with no byte of the next request.
  bool keptIdle() const { return idle() && served > 0; }
  // Waiting for a request that is not complete: the first one, or a later one begun.
  bool halfOpen() const { return phase == Phase::Reading && (served == 0 || !in.empty()); }
  // Bytes the client sent that are not read yet, in the kernel or in the stream.
  bool unread() const {
    if (stream && stream->Pending()) return true;
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
  }

  // Input the connection may hold: one largest request and one byte more, so that a full
  // buffer always settles the parse. Pipelined requests beyond it wait in the kernel.
  std::size_t inputCap() const {
    const Limits& l = server->options.limits;
    return l.maxRequestLine + 2 + l.maxHeaderBytes + 2 + l.maxBodyBytes + 1;
  }

  void awaitRequest() {
    phase = Phase::Reading;
    need = 0;
    if (in.empty()) {
      idleSince = loop.Now();
      // A new connection has the time of one request to send it, so that holding a place
      // without asking costs a client as much as asking slowly.
      const auto limit = served > 0 ? server->options.idleTimeout : server->options.requestTimeout;
      timer.Start(loop, loop.Now() + limit, [this] { timedOut(); });
      if (server->paused) server->resumeAccepting();
    } else {
      timer.Start(loop, loop.Now() + server->options.requestTimeout, [this] { timedOut(); });
      resume.Start(loop, loop.Now(), [this] {
        auto self = shared_from_this();
        process();
      });
    }
    watchInput();
  }

  void watchInput() {
    watch.Start(loop, fd, stream ? stream->Wants() : POLLIN, [this](short) {
      auto self = shared_from_this();
      readable();
    });
    // Bytes the stream took from the socket already would not make it readable again.
    if (stream && stream->Pending() && !pending.Active()) {
      pending.Start(loop, loop.Now(), [this] {
        auto self = shared_from_this();
        if (watch.Active()) readable();
      });
    }
  }

  long receive(char* buf, std::size_t size) { return stream ? stream->Read(buf, size) : ::recv(fd, buf, size, 0); }
  long transmit(const char* buf, std::size_t size) {
    return stream ? stream->Write(buf, size) : ::send(fd, buf, size, MSG_NOSIGNAL);
  }

  void timedOut() {
    auto self = shared_from_this();
    close();
  }

  void readable() {
    if (phase == Phase::Lingering) {
      drain();
      return;
    }
    const bool wasEmpty = in.empty();
    bool lineFeed = false;
    std::array<char, readChunk> buf;
    while (in.size() < inputCap()) {
      const std::size_t want = std::min(buf.size(), inputCap() - in.size());
      const long n = receive(buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A handshake may have to write before it can read on, and then read again.
        if (stream) watchInput();
        break;
      }
      if (n <= 0) {
        // The client went away, or closed its side: nothing it could still read from us
        // would be awaited.
        close();
        return;
      }
      lineFeed = lineFeed || std::memchr(buf.data(), '\n', static_cast<std::size_t>(n)) != nullptr;
      in.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (in.size() >= inputCap()) watch.Stop();  // the parse below or the answer resumes reading
    // With its input read, this connection may now make room for a waiting newcomer.
    if (server->paused) server->resumeAccepting();
    if (phase != Phase::Reading) return;
    if (wasEmpty && !in.empty() && served > 0) {
      timer.Start(loop, loop.Now() + server->options.requestTimeout, [this] { timedOut(); });
    }
    if (lineFeed || in.size() >= need) process();
  }

  // Parses the buffered input and acts on it: waits, refuses or hands a request over.
  void process() {
    if (phase != Phase::Reading || in.empty()) return;
    Parsed p = ParseRequest(in, server->options.limits);
    switch (p.state) {
      case Parsed::State::Incomplete:
        need = p.need;
        if (!watch.Active()) watchInput();
        return;
      case Parsed::State::Refused: {
        Response r;
        r.status = p.status;
        r.body = p.reason + "\n";
        closeAfter = true;
        headRequest = false;
        minorVersion = 1;
        beginWrite(r);
        return;
      }
      case Parsed::State::Complete:
        break;
    }
    in.erase(0, p.size);
    timer.Stop();
    phase = Phase::Handling;
    request = server->nextRequest++;
    headRequest = p.request.method == "HEAD";
    minorVersion = p.request.minorVersion;
    closeAfter = !p.request.keepAlive;
    p.request.peer = peer;
    // Reading goes on, to learn when the client leaves; what else arrives waits its turn.
    if (in.size() < inputCap()) {
      if (!watch.Active()) watchInput();
    } else {
      watch.Stop();
    }
    // The handler may answer at once, and that may close this connection; nothing here is
    // touched after it returns.
    server->handler(p.request, Responder(weak_from_this(), request));
  }

  void respond(uint64_t answered, Response r) {
    if (phase != Phase::Handling || answered != request) return;
    gone = nullptr;
    if (!validResponse(r)) {
      r = Response{};
      r.status = 500;
      r.body = std::string(invalidResponse) + "\n";
      closeAfter = true;
    }
    beginWrite(r);
  }

  void beginWrite(const Response& r) {
    if (server->stopping) closeAfter = true;
    const bool noBody = r.status == 204 || r.status == 304 || r.status < 200;
    out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(StatusText(r.status)) + "\r\n";
    out += "Date: " + httpDate(std::chrono::system_clock::now()) + "\r\n";
    if (!noBody) {
      if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    if (closeAfter) {
      out += "Connection: close\r\n";
    } else if (minorVersion == 0) {
      out += "Connection: keep-alive\r\n";
    }
    for (const auto& f : r.headers) out += f.name + ": " + f.value + "\r\n";
    out += "\r\n";
    if (!noBody && !headRequest) out += r.body;
    sent = 0;
    phase = Phase::Writing;
    watch.Stop();
    timer.Start(loop, loop.Now() + server->options.writeTimeout, [this] { timedOut(); });
    flush();
  }

  void flush() {
    while (sent < out.size()) {
      const long n = transmit(out.data() + sent, out.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch.Start(loop, fd, stream ? stream->Wants() : POLLOUT, [this](short) {
          auto self = shared_from_this();
          flush();
        });
        return;
      }
      if (n < 0) {
        close();
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
    out.clear();
    out.shrink_to_fit();
    ++served;
    if (closeAfter || server->stopping) {
      linger();
      return;
    }
    awaitRequest();
  }

  // Ends our side and reads what the client still sends until it closes too, or for a while.
  void linger() {
    phase = Phase::Lingering;
    in.clear();
    if (stream) stream->CloseWrite();
    ::shutdown(fd, SHUT_WR);
    timer.Start(loop, loop.Now() + server->options.lingerTimeout, [this] { timedOut(); });
    // What still arrives is dropped unread, past any stream.
    watch.Start(loop, fd, POLLIN, [this](short) {
      auto self = shared_from_this();
      drain();
    });
  }

  void drain() {
    std::array<char, readChunk> buf;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) break;
    }
    close();
  }

  void close() {
    if (phase == Phase::Closed) return;
    const bool awaited = phase == Phase::Handling;
    phase = Phase::Closed;
    pending.Stop();
    resume.Stop();
    timer.Stop();
    watch.Stop();
    stream.reset();
    ::close(fd);
    fd = -1;
    if (server) server->removed(id);
    // Last: the callback may do anything, this connection is done.
    if (auto left = std::exchange(gone, nullptr); awaited && left) left();
  }

  ServerState* server;  // null once the server has gone
  eventloop::Loop& loop;
  int fd;
  const ipaddr::Endpoint peer;
  const uint64_t id;
  Phase phase = Phase::Reading;
  std::string in;        // received, not yet taken by a request
  std::size_t need = 0;  // see Parsed::need; zero until the first parse of a request
  uint64_t request = 0;  // the request awaiting its answer
  bool headRequest = false;
  int minorVersion = 1;
  bool closeAfter = false;
  std::string out;
  std::size_t sent = 0;
  eventloop::TimePoint idleSince{};
  uint64_t served = 0;           // answers written in full
  std::function<void()> gone;    // see Responder::OnGone
  // After fd: gone before it is closed.
  std::unique_ptr<Stream> stream;
  eventloop::Watch watch;
  eventloop::Timer timer;   // the idle, request, write or linger limit of the phase
  eventloop::Timer resume;  // takes up pipelined input at the next round, not in the answer's call
  eventloop::Timer pending;  // reads what the stream holds already, at the next round
};

ServerState::~ServerState() {
  acceptRetry.Stop();
  closeListener();
  for (auto& [id, conn] : conns) conn->server = nullptr;
  conns.clear();
}

void ServerState::closeListener() {
  listenWatch.Stop();
  if (listenFD >= 0) ::close(listenFD);
  listenFD = -1;
}

void ServerState::pauseAccepting() {
  paused = true;
  listenWatch.Stop();
}

void ServerState::resumeAccepting() {
  if (listenFD < 0 || acceptRetry.Active()) return;
  paused = false;
  listenWatch.Start(loop, listenFD, POLLIN, [this](short) { acceptable(); });
}

std::shared_ptr<Conn> ServerState::evictable() const {
  std::shared_ptr<Conn> oldest;
  for (const auto& [id, conn] : conns) {
    if (conn->keptIdle() && (!oldest || conn->idleSince < oldest->idleSince) && !conn->unread()) oldest = conn;
  }
  if (oldest) return oldest;
  // The half-open connections by address; the map is in the order of arrival, so the first
  // of an address is its oldest.
  std::map<std::vector<uint8_t>, std::pair<std::size_t, std::shared_ptr<Conn>>> halfOpen;
  for (const auto& [id, conn] : conns) {
    if (!conn->halfOpen() || conn->unread()) continue;
    const auto& ip = conn->peer.ip;
    auto& [count, first] = halfOpen[std::vector<uint8_t>(ip.bytes.begin(), ip.bytes.begin() + ip.size)];
    if (count++ == 0) first = conn;
  }
  std::size_t most = options.maxHalfOpenPerPeer;
  for (const auto& [addr, entry] : halfOpen) {
    if (entry.first > most) {
      most = entry.first;
      oldest = entry.second;
    }
  }
  return oldest;
}

void ServerState::removed(uint64_t id) {
  conns.erase(id);
  if (paused && conns.size() < options.maxConnections) resumeAccepting();
}

void ServerState::acceptable() {
  while (listenFD >= 0) {
    // At the limit, an idle connection makes room, but only for a client that is there.
    std::shared_ptr<Conn> victim;
    if (conns.size() >= options.maxConnections && !(victim = evictable())) {
      pauseAccepting();
      return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(listenFD, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pauseAccepting();
        acceptRetry.Start(loop, loop.Now() + acceptRetryDelay, [this] { resumeAccepting(); });
      }
      return;
    }
    if (victim) victim->close();
    auto conn = std::make_shared<Conn>(*this, fd, endpointOf(ss), nextConn++);
    if (options.streams) conn->stream = options.streams(fd);
    conns.emplace(conn->id, conn);
    conn->start();
  }
}

}  // namespace detail

void Responder::Send(Response response) const {
  if (auto conn = conn_.lock()) conn->respond(request_, std::move(response));
}

void Responder::OnGone(std::function<void()> gone) const {
  auto conn = conn_.lock();
  if (conn && conn->phase == detail::Conn::Phase::Handling && conn->request == request_) conn->gone = std::move(gone);
}

bool Responder::Open() const {
  auto conn = conn_.lock();
  return conn && conn->phase == detail::Conn::Phase::Handling && conn->request == request_;
}

Server::Server(std::unique_ptr<detail::ServerState> state) : state_(std::move(state)) {}

Server::~Server() = default;

ipaddr::Endpoint Server::Address() const { return state_->address; }

std::size_t Server::Connections() const { return state_->conns.size(); }

void Server::Stop() {
  state_->stopping = true;
  state_->acceptRetry.Stop();
  state_->closeListener();
  // Copied first: closing a connection takes it out of the map.
  std::vector<std::shared_ptr<detail::Conn>> idle;
  for (const auto& [id, conn] : state_->conns) {
    if (conn->idle()) idle.push_back(conn);
  }
  for (auto& conn : idle) conn->close();
}

errors::Expected<std::unique_ptr<Server>> Server::Listen(eventloop::Loop& loop, std::string_view address,
                                                         Handler handler, Options options) {
  const std::string where = "listen on " + std::string(address);
  auto fail = [&where](errors::Error cause) { return WrapError(where, std::move(cause)); };
  ipaddr::SplitError splitErr;
  auto hostPort = ipaddr::SplitHostPort(address, &splitErr);
  if (!hostPort) return fail(NewError(splitErr.message));
  const std::string& portText = hostPort->port;
  uint32_t portValue = 0;
  for (char c : portText) {
    portValue = c >= '0' && c <= '9' && portValue <= 65535 ? portValue * 10 + static_cast<uint32_t>(c - '0') : 65536;
  }
  if (portText.empty() || portValue > 65535) return fail(NewError("invalid port " + text::Quote(portText)));
  const auto port = static_cast<uint16_t>(portValue);

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dualStack = false;
  auto setV4 = [&](const ipaddr::Addr& ip) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.bytes.data(), 4);
    len = sizeof in;
  };
  auto setV6 = [&](const ipaddr::Addr& ip) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, ip.bytes.data(), 16);
    len = sizeof in6;
  };
  if (hostPort->host.empty()) {
    setV6(ipaddr::Addr{.bytes = {}, .size = 16});
    dualStack = true;
  } else {
    auto ip = ipaddr::Parse(hostPort->host);
    if (!ip) return fail(NewError("want an IP address, not " + text::Quote(hostPort->host)));
    if (auto v4 = ip->Unmap4()) {
      setV4(*v4);
    } else {
      setV6(*ip);
      dualStack = ip->IsUnspecified();
    }
  }

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && errno == EAFNOSUPPORT && hostPort->host.empty()) {
    // No IPv6 on this machine: every IPv4 address is what ":PORT" can still mean.
    ss = {};
    setV4(ipaddr::Addr{.bytes = {}, .size = 4});
    dualStack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail(sysError("socket", errno));
  options.maxConnections = std::max<std::size_t>(options.maxConnections, 1);
  auto state = std::make_unique<detail::ServerState>(loop, std::move(handler), options);
  state->listenFD = fd;  // owned from here on

  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return fail(sysError("setsockopt", errno));
  if (ss.ss_family == AF_INET6) {
    const int v6only = dualStack ? 0 : 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) < 0) {
      return fail(sysError("setsockopt", errno));
    }
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) < 0) return fail(sysError("bind", errno));
  if (::listen(fd, SOMAXCONN) < 0) return fail(sysError("listen", errno));
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) < 0) {
    return fail(sysError("getsockname", errno));
  }
  state->address = endpointOf(bound);
  state->resumeAccepting();
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

}  // namespace httpserver
