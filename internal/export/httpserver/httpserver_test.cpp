/*
 * Checks an HTTP/1.1 server in two layers: first the pure parsing functions PercentDecode,
 * ParseQuery and ParseRequest on in-memory strings against their Limits, then a Server on real
 * loopback sockets. For the socket tests the fixture runs an eventloop::Loop on the test's own
 * thread while a blocking Client runs on a std::jthread. serve ties the two together with a Wakeup
 * that makes the loop re-check its stop condition and a ten-second guard timer. Handlers run on
 * the loop's thread, and tests that keep a Responder past the handler send through it later, from
 * a timer or from a Wakeup built by onLoop. Further checks read /proc/self/fd to count the
 * process's sockets and cover which addresses Server::Listen accepts and refuses.
 */
#include "internal/export/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Params = std::vector<std::pair<std::string, std::string>>;

// ---- the pure parts ----

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  // Each case runs through PercentDecode; a non-empty wantError means the call must fail with
  // exactly that message, and want is then unused.
  struct Case {
    std::string in;
    bool plusIsSpace;
    std::string want;
    std::string wantError;
  };
  // Error positions count from 1 at the offending '%': in "100%" the '%' is byte 4, in "ok%g1"
  // byte 3. '+' becomes a space only when plusIsSpace is set, and %00 decodes to a real NUL byte,
  // so want uses the two-argument string constructor to keep it.
  const Case cases[] = {
      {"turn%3Ahost%3a3478", false, "turn:host:3478", ""},
      {"a+b%2Bc", true, "a b+c", ""},
      {"a+b", false, "a+b", ""},
      {"%00%ff", false, std::string("\0\xff", 2), ""},
      {"100%", false, "", "invalid percent escape at byte 4"},
      {"%4", false, "", "invalid percent escape at byte 1"},
      {"ok%g1", false, "", "invalid percent escape at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = PercentDecode(c.in, c.plusIsSpace);
    if (!c.wantError.empty()) {
      // ASSERT ends this case's checks before the dereference below could touch a failed result;
      // continue moves on to the next case.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseQuery, KeepsOrderAndRepeatsAndCountsErrorsFromTheQueryStart) {
  // Pairs come out in input order with repeats kept: a bare "flag" gets an empty value, the empty
  // piece between "&&" yields nothing, "=v" keeps an empty name and "k=" an empty value.
  auto got = ParseQuery("target=stun%3Ahost&module=a+b&flag&&target=turn%3Ah&=v&k=");
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_EQ(
      *got,
      (Params{{"target", "stun:host"}, {"module", "a b"}, {"flag", ""}, {"target", "turn:h"}, {"", "v"}, {"k", ""}}));

  // The error position is counted over the whole query, not within the value: the '%' of "%zz" is
  // byte 7 of "a=1&b=%zz".
  auto bad = ParseQuery("a=1&b=%zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Err().Message(), "invalid percent escape at byte 7");
}

TEST(ParseRequest, ReadsHeadBodyAndLeavesThePipelinedRest) {
  const std::string input =
      "\r\n"                                            // an empty line before is skipped
      "POST http://exporter:9100/probe?m=x HTTP/1.1\n"  // absolute form, LF alone ends a line
      "Host: exporter:9100\r\n"
      "content-length: 5\r\n"
      "X-Spaces: \t  inner  value \t\r\n"
      "\r\n"
      "hello"
      "GET /next HTTP/1.1\r\n";  // the next request, not yet whole
  // Limits{} are the defaults, ample for this input.
  auto p = ParseRequest(input, Limits{});
  ASSERT_EQ(p.state, Parsed::State::Complete) << p.reason;
  // size is how many bytes the first request used, head and body together, so a caller can drop
  // them and parse the pipelined rest from there.
  EXPECT_EQ(p.size, input.find("GET /next"));
  EXPECT_EQ(p.request.method, "POST");
  // For an absolute-form target the raw target is kept as sent, while path and query are split out
  // of it.
  EXPECT_EQ(p.request.target, "http://exporter:9100/probe?m=x");
  EXPECT_EQ(p.request.path, "/probe");
  EXPECT_EQ(p.request.query, (Params{{"m", "x"}}));
  EXPECT_EQ(p.request.body, "hello");
  // Header lookup ignores case, and values lose spaces and tabs at both ends but keep the inner
  // run of spaces.
  EXPECT_EQ(p.request.Header("Content-Length"), "5");
  EXPECT_EQ(p.request.Header("x-spaces"), "inner  value");
  EXPECT_EQ(p.request.Header("missing"), std::nullopt);
  // HTTP/1.1 with no Connection field means the connection stays open.
  EXPECT_TRUE(p.request.keepAlive);

  // The leftover head has no blank line yet, so the parser asks for more input rather than
  // refusing.
  auto rest = ParseRequest(std::string_view(input).substr(p.size), Limits{});
  EXPECT_EQ(rest.state, Parsed::State::Incomplete);
}

TEST(ParseRequest, SaysWhenToLookAgain) {
  Limits limits;
  limits.maxRequestLine = 100;
  limits.maxHeaderBytes = 200;
  struct Case {
    std::string name;
    std::string input;
    std::size_t need;
  };
  // need is how many bytes of input the parser wants before it can decide. A request line may take
  // maxRequestLine plus 2 for its CRLF, so "GET /pa" asks for 102; header fields may take
  // maxHeaderBytes plus 2 past the 16-byte "GET / HTTP/1.1\r\n", so 16 + 202; a body asks for its
  // 48-byte head plus the Content-Length of 10.
  const Case cases[] = {
      {"in the request line: when it would be too long", "GET /pa", 102},
      {"in the header fields: when they would be too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Long: ab", 16 + 202},
      {"in the body: when it is all in", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345", 48 + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseRequest(c.input, limits);
    // These inputs stay within every limit so far, so they must not be refused.
    ASSERT_EQ(p.state, Parsed::State::Incomplete) << p.reason;
    EXPECT_EQ(p.need, c.need);
  }
}

TEST(ParseRequest, RefusesWithStatusAndReason) {
  // With these small limits, 40 'a's push the request line past 40 bytes, 30 leading newlines plus
  // the 25-byte "GET /abcdefghijk HTTP/1.1" pass it too, Host and a field of 50 'a's pass 60
  // header bytes, and Host plus three more fields make four lines against 3.
  Limits limits;
  limits.maxRequestLine = 40;
  limits.maxHeaderBytes = 60;
  limits.maxHeaderLines = 3;
  limits.maxBodyBytes = 10;
  struct Case {
    std::string name;
    std::string input;
    int status;
    std::string reason;
  };
  const std::string host = "Host: h\r\n";
  // Limits also trip before a line end arrives, so an unfinished line cannot grow without bound. A
  // Content-Length too large for any integer counts as too large a body (413), not as malformed,
  // while differing repeated lengths and a negative one are malformed (400).
  const Case cases[] = {
      {"request line over the limit", "GET /" + std::string(40, 'a') + " HTTP/1.1\r\n", 414, "request line too long"},
      {"request line over the limit before its end", "GET /" + std::string(40, 'a'), 414, "request line too long"},
      {"empty lines count to the request line", std::string(30, '\n') + "GET /abcdefghijk HTTP/1.1\r\n", 414,
       "request line too long"},
      {"header bytes over the limit", "GET / HTTP/1.1\r\n" + host + "X-A: " + std::string(50, 'a') + "\r\n", 431,
       "header fields too large"},
      {"header bytes over the limit before the line end", "GET / HTTP/1.1\r\nX-A: " + std::string(60, 'a'), 431,
       "header fields too large"},
      {"too many header lines", "GET / HTTP/1.1\r\n" + host + "A: 1\r\nB: 2\r\nC: 3\r\n", 431,
       "header fields too large"},
      {"binary garbage", std::string("\x16\x03\x01\x00\xa5\x01\n", 7), 400, "malformed request line"},
      {"no version", "GET /\r\n\r\n", 400, "malformed request line"},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400, "malformed request line"},
      {"lower-case version", "GET / http/1.1\r\n\r\n", 400, "malformed request line"},
      {"space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400, "malformed request line"},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400, "malformed request line"},
      {"bare CR in the request line", "GET /\r HTTP/1.1\r\n\r\n", 400, "malformed request line"},
      {"HTTP/2", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "HTTP version not supported"},
      {"unknown method", "BREW /pot HTTP/1.1\r\n" + host + "\r\n", 501, "method not implemented"},
      {"CONNECT", "CONNECT evil.example:443 HTTP/1.1\r\n" + host + "\r\n", 501, "method not implemented"},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400, "malformed header field"},
      {"folded line", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n  2\r\n\r\n", 400, "malformed header field"},
      {"no colon", "GET / HTTP/1.1\r\n" + host + "garbage\r\n\r\n", 400, "malformed header field"},
      {"NUL in a value", "GET / HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 11), 400,
       "malformed header field"},
      {"target not a path", "GET probe HTTP/1.1\r\n" + host + "\r\n", 400, "malformed request target"},
      {"fragment in the target", "GET /p#x HTTP/1.1\r\n" + host + "\r\n", 400, "malformed request target"},
      {"bad escape in the path", "GET /a%2 HTTP/1.1\r\n" + host + "\r\n", 400,
       "path: invalid percent escape at byte 3"},
      {"bad escape in the query", "GET /p?t=%zz HTTP/1.1\r\n" + host + "\r\n", 400,
       "query: invalid percent escape at byte 3"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, "missing or repeated Host header field"},
      {"two Host fields", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400, "missing or repeated Host header field"},
      {"chunked body", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 411,
       "chunked request bodies are not supported; send Content-Length"},
      {"other coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 501,
       "transfer codings are not supported"},
      {"Content-Length not a number", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400,
       "invalid Content-Length"},
      {"Content-Length twice, differing",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, "invalid Content-Length"},
      {"body over the limit", "POST / HTTP/1.1\r\n" + host + "Content-Length: 11\r\n\r\n", 413,
       "request body too large"},
      {"Content-Length past any integer",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", 413, "request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseRequest(c.input, limits);
    // Every case must be refused outright, never left Incomplete; status is the HTTP code the
    // refusal carries and reason the text explaining it.
    ASSERT_EQ(p.state, Parsed::State::Refused);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.reason, c.reason);
  }
}

// ---- over real sockets ----

struct Reply {
  // Stays 0 until Read parses a status line.
  int status = 0;
  // Fields in the order received, duplicates kept.
  std::vector<Field> headers;
  std::string body;

  // Returns the first field whose name matches without regard to case, the same matching the
  // server's Request::Header shows in the tests above.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& f : headers) {
      if (strcasecmp(f.name.c_str(), std::string(name).c_str()) == 0) return f.value;
    }
    return std::nullopt;
  }
};

// A plain blocking client on 127.0.0.1, for a thread of its own. Every receive gives up after
// five seconds, so that a server that fails to answer fails the test instead of hanging it.
class Client {
 public:
  // From source (host order), any loopback address; 0 lets the kernel choose 127.0.0.1.
  explicit Client(uint16_t port, int receiveBuffer = 0, in_addr_t source = 0) {
    // Only connect's outcome is kept; a test that needs to know checks Connected.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding first fixes the source address, so a test can make connections come from another
    // loopback address such as 127.0.0.2.
    if (source != 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      // source arrives in host order, hence htonl.
      from.sin_addr.s_addr = htonl(source);
      bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    timeval tv{5, 0};
    // With SO_RCVTIMEO, recv fails after five seconds with nothing received, which fill and
    // ClosedByServer then treat as the end.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A small receive buffer lets a test stop reading and make the server's writes back up.
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a send on a connection the server already closed into an error instead
      // of a SIGPIPE that would end the whole test process.
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may refuse before reading it all
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One response; nullopt when the connection ended or the wait timed out first.
  std::optional<Reply> Read(bool headRequest = false) {
    // The head ends at the first blank line; bytes are appended until it appears or fill fails.
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    std::string_view head(buf_.data(), end);
    const std::size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // Requiring 12 bytes guarantees the three status digits at offsets 9 to 11 exist: "HTTP/1.1
    // 200" is exactly 12.
    if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(statusLine.substr(9, 3)));
    head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
    while (!head.empty()) {
      const std::size_t e = std::min(head.find("\r\n"), head.size());
      std::string_view line = head.substr(0, e);
      // Each field is split at its first ": ", the form in which this server writes fields.
      const std::size_t colon = line.find(": ");
      r.headers.push_back(Field{std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
      head.remove_prefix(std::min(e + 2, head.size()));
    }
    // Only the head and its blank line are consumed here; what follows is body or the next
    // pipelined response, and stays in buf_.
    buf_.erase(0, end + 4);
    std::size_t length = 0;
    // A HEAD response carries the length its GET would have but no body, so the length is ignored
    // then; a response with no Content-Length is read as having an empty body.
    if (auto cl = r.Header("Content-Length"); cl && !headRequest) length = std::stoul(*cl);
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    // Bytes past the length stay buffered for the next Read.
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Whether the server ends the connection (an end of stream or a reset) before the receive
  // times out; what arrives meanwhile is dropped.
  bool ClosedByServer() {
    for (;;) {
      char b[4096];
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      // recv returns 0 at an orderly end of stream.
      if (n == 0) return true;
      // The five-second receive timeout sets errno to EAGAIN or EWOULDBLOCK, so a server that
      // keeps the connection open yields false.
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Whether nothing arrives within wait.
  bool Quiet(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 only when the wait ran out with nothing readable; an arrival, an end of
    // stream or an error all make it nonzero.
    return poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

  void Close() {
    // Resetting fd_ to -1 makes Close idempotent, so an explicit Close followed by the destructor
    // closes the descriptor once.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    char b[4096];
    const ssize_t n = recv(fd_, b, sizeof b, 0);
    // End of stream, an error and the receive timeout all end the wait the same way.
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Builds a complete HTTP/1.1 GET head with a Host field; each field in moreFields must already end
// in CRLF, since only the closing blank line is added.
std::string get(std::string_view target, std::string_view moreFields = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(moreFields) + "\r\n";
}

// Status and content type are left at Response's defaults, which the tests observe as status 200.
Response text(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}

// A server on a loop run by the test's own thread; clients run on a thread of their own.
class HTTPServer : public ::testing::Test {
 protected:
  void listen(Handler handler, Options options = {}) {
    auto s = Server::Listen(loop, "127.0.0.1:0", std::move(handler), options);
    ASSERT_TRUE(s) << s.Err().Message();
    server = std::move(*s);
    ASSERT_NE(server->Port(), 0);
  }

  // Runs the loop until client, on a thread of its own, has returned and until() holds, or
  // ten seconds have passed.
  void serve(const std::function<void()>& client, const std::function<bool()>& until = nullptr) {
    // done is written by the client thread and read by the loop's predicate, hence atomic.
    std::atomic<bool> done{false};
    // The wakeup's callback does nothing: Notify only makes RunUntil check its predicate again
    // once done is set.
    auto wake = eventloop::Wakeup::New(loop, [] {});
    ASSERT_TRUE(wake) << wake.Err().Message();
    bool expired = false;
    eventloop::Timer guard;
    // The guard bounds the whole exchange; if it fires, the predicate ends the loop and the
    // assertion below reports it.
    guard.Start(loop, loop.Now() + 10s, [&expired] { expired = true; });
    {
      // The thread is declared after wake and guard, so its destructor joins it before they are
      // destroyed, and the client can still call Notify until it returns. Even after an expiry,
      // leaving this scope waits for the client, whose five-second receive timeouts bound that
      // wait.
      std::jthread thread([&] {
        client();
        done = true;
        (*wake)->Notify();
      });
      // until runs on the loop's thread, so it can read server state that only the loop changes.
      auto ran = loop.RunUntil([&] { return expired || (done && (!until || until())); });
      ASSERT_TRUE(ran) << ran.Err().Message();
      ASSERT_FALSE(expired) << "the exchange did not end within 10 s";
    }
  }

  // Runs fn on the loop's thread when a client thread calls Notify.
  std::unique_ptr<eventloop::Wakeup> onLoop(std::function<void()> fn) {
    // On failure the test is marked failed and nullptr returned; Notify is called from the client
    // thread while fn runs on the loop's.
    auto w = eventloop::Wakeup::New(loop, std::move(fn));
    EXPECT_TRUE(w) << w.Err().Message();
    return w ? std::move(*w) : nullptr;
  }

  eventloop::Loop loop;
  std::unique_ptr<Server> server;
};

TEST_F(HTTPServer, HandsAGetWithItsQueryToTheHandler) {
  std::optional<Request> seen;
  // The handler runs on the loop's thread, and serve returns only after the client thread has
  // finished, so seen needs no lock.
  listen([&](const Request& r, Responder answer) {
    seen = r;
    Response resp = text("probe ok\n");
    resp.contentType = "text/plain; version=0.0.4";
    resp.headers.push_back(Field{"Cache-Control", "no-store"});
    answer.Send(std::move(resp));
  });
  const uint16_t port = server->Port();
  std::optional<Reply> reply;
  serve([&] {
    Client c(port);
    // The query mixes %3A escapes, '+', %2B and a bare name, to check decoding end to end.
    c.Send(get("/probe?target=turn%3Aturn1.example.org%3A3478&module=turn_relay&note=a+b%2Bc&flag",
               "X-Prometheus-Scrape-Timeout-Seconds: 9.5\r\n"));
    reply = c.Read();
  });

  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; version=0.0.4");
  // Content-Length is filled in from the body: "probe ok\n" is 9 bytes.
  EXPECT_EQ(reply->Header("Content-Length"), "9");
  EXPECT_EQ(reply->Header("Cache-Control"), "no-store");
  // A kept-alive HTTP/1.1 answer carries no Connection field.
  EXPECT_EQ(reply->Header("Connection"), std::nullopt);
  EXPECT_TRUE(reply->Header("Date"));
  EXPECT_EQ(reply->body, "probe ok\n");

  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->path, "/probe");
  EXPECT_EQ(
      seen->query,
      (Params{{"target", "turn:turn1.example.org:3478"}, {"module", "turn_relay"}, {"note", "a b+c"}, {"flag", ""}}));
  EXPECT_EQ(seen->Param("module"), "turn_relay");
  EXPECT_EQ(seen->Header("x-prometheus-scrape-timeout-seconds"), "9.5");
  // The peer is the client's loopback address and its ephemeral port.
  EXPECT_EQ(seen->peer.ip, ipaddr::V4(127, 0, 0, 1));
  EXPECT_NE(seen->peer.port, 0);
}

TEST_F(HTTPServer, KeepsTheConnectionOpenAsTheClientAsks) {
  struct Case {
    std::string name;
    std::string request;
    bool keptOpen;
    std::optional<std::string> connectionField;
  };
  // Connection is sent back only when it departs from the version's default: "close" for HTTP/1.1,
  // "keep-alive" for HTTP/1.0. Tokens match without regard to case, "close" wins among several,
  // and HTTP/1.0 needs no Host field.
  const Case cases[] = {
      {"HTTP/1.1 stays open", get("/"), true, std::nullopt},
      {"HTTP/1.1 with close", get("/", "Connection: close\r\n"), false, "close"},
      {"close among other options", get("/", "Connection: keep-alive, Close\r\n"), false, "close"},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", false, "close"},
      {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, "keep-alive"},
  };
  listen([](const Request& r, Responder answer) { answer.Send(text(r.path)); });
  const uint16_t port = server->Port();
  // Each case opens a fresh connection; the server keeps serving across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve([&] {
      Client client(port);
      client.Send(c.request);
      auto first = client.Read();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->Header("Connection"), c.connectionField);
      if (!c.keptOpen) {
        EXPECT_TRUE(client.ClosedByServer());
        return;
      }
      // A second request on the same connection shows it really stayed open.
      client.Send(get("/second"));
      auto second = client.Read();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "/second");
    });
  }
}

TEST_F(HTTPServer, AnswersPipelinedRequestsInOrderOneAtATime) {
  std::vector<std::string> events;
  eventloop::Timer later;
  // The Responder is copied into the timer's callback, so the answer can be sent after the handler
  // has returned.
  listen([&](const Request& r, Responder answer) {
    events.push_back("handle " + r.path);
    if (r.path != "/slow") {
      answer.Send(text(r.path));
      return;
    }
    later.Start(loop, loop.Now() + 50ms, [&events, answer] {
      events.push_back("answer /slow");
      answer.Send(text("/slow"));
    });
  });
  const uint16_t port = server->Port();
  std::vector<std::string> bodies;
  serve([&] {
    Client c(port);
    // Both requests go out in one send, so the server receives them pipelined.
    c.Send(get("/slow") + get("/fast"));
    for (int i = 0; i < 2; ++i) {
      auto r = c.Read();
      ASSERT_TRUE(r);
      bodies.push_back(r->body);
    }
  });
  EXPECT_EQ(bodies, (std::vector<std::string>{"/slow", "/fast"}));
  // "handle /fast" comes after "answer /slow": the next pipelined request is not handed to the
  // handler until the previous one is answered, which keeps answers in request order.
  EXPECT_EQ(events, (std::vector<std::string>{"handle /slow", "answer /slow", "handle /fast"}));
}

TEST_F(HTTPServer, AnswersLaterAndOnlyOnce) {
  std::optional<Responder> held;
  eventloop::Timer later;
  std::vector<bool> openBeforeAfterAgain;
  listen([&](const Request& r, Responder answer) {
    if (r.path == "/now") {
      answer.Send(text("now"));
      return;
    }
    // A copy of the Responder keeps the request open until one of the copies sends.
    held = answer;
    later.Start(loop, loop.Now() + 100ms, [&] {
      openBeforeAfterAgain.push_back(held->Open());
      held->Send(text("later"));
      openBeforeAfterAgain.push_back(held->Open());
      held->Send(text("twice"));  // ignored: this request has its answer
    });
  });
  const uint16_t port = server->Port();
  std::vector<std::string> bodies;
  Clock::duration waited{};
  serve([&] {
    Client c(port);
    const auto start = Clock::now();
    c.Send(get("/slow"));
    auto first = c.Read();
    waited = Clock::now() - start;
    ASSERT_TRUE(first);
    bodies.push_back(first->body);
    c.Send(get("/now"));
    auto second = c.Read();
    ASSERT_TRUE(second);
    bodies.push_back(second->body);
  });
  // The first answer cannot arrive before the 100 ms timer has fired.
  EXPECT_GE(waited, 100ms);
  EXPECT_EQ(bodies, (std::vector<std::string>{"later", "now"}));
  // Open is true while the request awaits its answer and false once sent; the second Send writes
  // nothing, as the next Read proves by getting "now" rather than "twice".
  EXPECT_EQ(openBeforeAfterAgain, (std::vector<bool>{true, false}));
}

TEST_F(HTTPServer, AnswerAfterTheClientLeftDoesNothing) {
  std::optional<Responder> held;
  std::promise<void> handled;
  listen([&](const Request&, Responder answer) {
    held = answer;
    handled.set_value();
  });
  const uint16_t port = server->Port();
  serve(
      [&] {
        Client c(port);
        c.Send(get("/probe?target=stun%3A127.0.0.1"));
        // The client closes only after the handler has run, so held is set by then.
        ASSERT_EQ(handled.get_future().wait_for(5s), std::future_status::ready);
        c.Close();
      },
      [&] { return server->Connections() == 0; });
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->Open());
  held->Send(text("too late"));  // the connection is gone: nothing to write to, nothing freed twice
  server.reset();
  held->Send(text("later still"));  // and so is the server
  EXPECT_FALSE(held->Open());
}

TEST_F(HTTPServer, RefusesHostileRequestsAndCloses) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  std::string manyFields;
  // 101 short fields plus Host, past the default field count.
  for (int i = 0; i < 101; ++i) manyFields += "X-F" + std::to_string(i) + ": 1\r\n";
  std::string largeFields;
  // Twenty fields of about a thousand bytes each, together past the default header byte limit.
  for (int i = 0; i < 20; ++i) largeFields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  // Each case trips one of the server's default limits or rules; every refusal must carry
  // Connection: close and be followed by the server closing. In the chunked case the body is
  // already sent in full, yet the head alone decides.
  const Case cases[] = {
      {"request line over 8 KiB", get("/" + std::string(9000, 'a')), 414},
      {"request line over 8 KiB with no end yet", "GET /" + std::string(9000, 'a'), 414},
      {"header fields over 16 KiB", get("/", largeFields), 431},
      {"more than 100 header fields", get("/", manyFields), 431},
      {"garbage", "\x01\x02garbage\xff\r\n\r\n", 400},
      {"invalid escape in the query", get("/probe?target=%zz"), 400},
      {"unknown method", "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n", 501},
      {"chunked body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
      {"body over 64 KiB", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b'),
       413},
  };
  int handled = 0;
  listen([&handled](const Request&, Responder answer) {
    ++handled;
    answer.Send(text("handled"));
  });
  const uint16_t port = server->Port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(
        [&] {
          Client client(port);
          client.Send(c.bytes);
          auto reply = client.Read();
          ASSERT_TRUE(reply);
          EXPECT_EQ(reply->status, c.status);
          EXPECT_EQ(reply->Header("Connection"), "close");
          EXPECT_TRUE(client.ClosedByServer());
        },
        [&] { return server->Connections() == 0; });
  }
  // No refused request ever reaches the handler.
  EXPECT_EQ(handled, 0);
}

TEST_F(HTTPServer, AcceptsABodyWithinTheLimit) {
  std::string body;
  listen([&body](const Request& r, Responder answer) {
    body = r.body;
    answer.Send(text("ok"));
  });
  const uint16_t port = server->Port();
  // Exactly 64 KiB, the largest body the default limit lets through.
  const std::string sent(64 * 1024, 'b');
  serve([&] {
    Client c(port);
    c.Send("POST /reload HTTP/1.1\r\nHost: h\r\nContent-Length: 65536\r\n\r\n" + sent);
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  });
  EXPECT_EQ(body, sent);
}

TEST_F(HTTPServer, ClosesSlowClientsAtTheirTimeouts) {
  Options o;
  o.requestTimeout = 300ms;
  o.idleTimeout = 300ms;
  struct Case {
    std::string name;
    std::function<void(Client&)> act;  // what the client does before it waits
  };
  // The byte-at-a-time case sends 30 bytes 20 ms apart, about 600 ms in all, so the connection
  // outlasts the 300 ms request timeout even though bytes keep arriving, and the server must close
  // it anyway. The last case covers a connection kept alive after an answer and then left idle.
  const Case cases[] = {
      {"half a request, then silence", [](Client& c) { c.Send("GET /probe HT"); }},
      {"a byte at a time, past the request timeout",
       [](Client& c) {
         for (char b : std::string("GET /probe?target=x HTTP/1.1\r\n")) {
           c.Send(std::string_view(&b, 1));
           std::this_thread::sleep_for(20ms);
         }
       }},
      {"a connection that never sends", [](Client&) {}},
      {"a kept-alive connection left idle",
       [](Client& c) {
         c.Send(get("/"));
         ASSERT_TRUE(c.Read());
       }},
  };
  listen([](const Request&, Responder answer) { answer.Send(text("ok")); }, o);
  const uint16_t port = server->Port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::duration held{};
    serve([&] {
      Client client(port);
      const auto start = Clock::now();
      c.act(client);
      EXPECT_TRUE(client.ClosedByServer());
      held = Clock::now() - start;
    });
    // At least 300 ms shows the server did not close early; under 3 s shows it closed well before
    // the client's own five-second receive timeout.
    EXPECT_GE(held, 300ms);
    EXPECT_LT(held, 3s);
  }
}

TEST_F(HTTPServer, ClosesAClientThatDoesNotReadItsAnswer) {
  Options o;
  o.writeTimeout = 300ms;
  const std::string big(8 << 20, 'x');  // more than the socket buffers on both sides hold
  std::optional<Clock::time_point> answered;
  listen(
      [&](const Request&, Responder answer) {
        Response r = text(big);
        answered = Clock::now();
        answer.Send(std::move(r));
      },
      o);
  const uint16_t port = server->Port();
  // A 4096-byte receive buffer and a client that never reads make the server's write stall once
  // the buffers on both sides fill.
  Client c(port, 4096);
  // The client lambda returns right after sending; serve then waits for the handler's answer and
  // for the server to drop the connection. c lives in the test's scope, so this side keeps the
  // connection open throughout.
  serve([&] { c.Send(get("/metrics")); }, [&] { return answered && server->Connections() == 0; });
  // held runs from the handler's answer to when serve saw zero connections, so it must reach
  // writeTimeout yet stay below the 3 s bound.
  const auto held = Clock::now() - *answered;
  EXPECT_GE(held, 300ms);
  EXPECT_LT(held, 3s);
}

TEST_F(HTTPServer, AtTheConnectionLimitClosesTheLongestIdleKeptAliveConnection) {
  Options o;
  // With a limit of 3, older, kept and asking fill it, and late is the fourth.
  o.maxConnections = 3;
  listen([](const Request& r, Responder answer) { answer.Send(text(r.path)); }, o);
  const uint16_t port = server->Port();
  serve([&] {
    Client older(port);
    older.Send(get("/older"));
    ASSERT_TRUE(older.Read());
    Client kept(port);
    kept.Send(get("/kept"));
    ASSERT_TRUE(kept.Read());  // idle too, but since later
    Client asking(port);
    asking.Send("GET /asking HTTP/1.1\r\n");  // a request begun: never closed for another
    Client late(port);
    late.Send(get("/late"));
    auto reply = late.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/late");
    // Room for late was made by closing older, the connection idle longest, while asking's
    // unfinished request survived to be completed below.
    EXPECT_TRUE(older.ClosedByServer());
    asking.Send("Host: h\r\n\r\n");
    auto asked = asking.Read();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->body, "/asking");
  });
}

TEST_F(HTTPServer, ServesMoreThanAThousandKeptAliveConnections) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Raises the soft descriptor limit to the hard one, since 1100 clients in this process need a
  // descriptor for each end.
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  constexpr std::size_t clients = 1100;  // each takes a descriptor on both sides
  // The 64 spare cover the listener and the other descriptors of the process.
  if (lim.rlim_cur < 2 * clients + 64) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
  listen([](const Request& r, Responder answer) { answer.Send(text(r.path)); });
  const uint16_t port = server->Port();
  std::size_t answered = 0;
  serve([&] {
    std::vector<std::unique_ptr<Client>> all;
    // All 1100 connect before any request, so the server must hold them all at once within its
    // default connection limit.
    for (std::size_t i = 0; i < clients; ++i) all.push_back(std::make_unique<Client>(port));
    for (int round = 0; round < 2; ++round) {
      // Every request of a round is sent before any answer is read, and the second round reuses
      // each connection, so all must have been kept alive.
      for (auto& c : all) c->Send(get("/probe"));
      for (auto& c : all) {
        auto r = c->Read();
        if (r && r->status == 200) ++answered;
      }
    }
  });
  EXPECT_EQ(answered, 2 * clients);
}

TEST_F(HTTPServer, SlowClientsOfOneAddressLeaveRoomForOthers) {
  Options o;
  o.maxConnections = 64;
  o.maxHalfOpenPerPeer = 16;
  listen([](const Request& r, Responder answer) { answer.Send(text(r.path)); }, o);
  const uint16_t port = server->Port();
  int answered = 0;
  serve([&] {
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 300; ++i) {
      slow.push_back(std::make_unique<Client>(port, 0, INADDR_LOOPBACK + 1));
      slow.back()->Send("GET /metrics HTTP/1.1\r\nHo");
    }
    for (const char* path : {"/metrics", "/-/healthy", "/metrics"}) {
      Client c(port);
      // Connection: close keeps each of these from holding a slot afterwards.
      c.Send(get(path, "Connection: close\r\n"));
      auto r = c.Read();
      if (r && r->status == 200 && r->body == path) ++answered;
    }
  });
  EXPECT_EQ(answered, 3);
}

TEST_F(HTTPServer, AtTheConnectionLimitWithNoneIdleNewClientsWait) {
  Options o;
  // A single slot, kept busy by the /hold request.
  o.maxConnections = 1;
  std::optional<Responder> held;
  std::promise<void> holding;
  listen(
      [&](const Request& r, Responder answer) {
        if (r.path != "/hold") {
          answer.Send(text(r.path));
          return;
        }
        held = answer;
        holding.set_value();
      },
      o);
  // The answer is sent on the loop's thread through a wakeup; the client thread only decides when.
  auto release = onLoop([&held] { held->Send(text("/hold")); });
  const uint16_t port = server->Port();
  serve([&] {
    Client first(port);
    first.Send(get("/hold"));
    ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);
    Client second(port);  // the kernel completes the handshake; the server does not take it yet
    second.Send(get("/second"));
    // While first's request is in flight and no kept-alive connection is idle, the server leaves
    // second unaccepted, so nothing comes back within 300 ms.
    EXPECT_TRUE(second.Quiet(300ms));
    release->Notify();
    auto answered = first.Read();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, "/hold");
    // second is answered only once first's request has finished.
    auto reply = second.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/second");
  });
}

TEST_F(HTTPServer, StopLetsTheRequestInFlightFinishAndClosesTheRest) {
  std::optional<Responder> held;
  std::promise<void> holding;
  listen([&](const Request&, Responder answer) {
    held = answer;
    holding.set_value();
  });
  std::promise<void> stopped;
  // Stop runs on the loop's thread; stopped tells the client thread it has returned.
  auto stop = onLoop([&] {
    server->Stop();
    stopped.set_value();
  });
  auto release = onLoop([&held] { held->Send(text("finished")); });
  const uint16_t port = server->Port();
  serve(
      [&] {
        Client busy(port);
        busy.Send(get("/hold"));
        ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);
        Client idle(port);
        stop->Notify();
        ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
        // idle has no request in flight, so Stop closes it at once.
        EXPECT_TRUE(idle.ClosedByServer());
        // After Stop a new connection attempt fails.
        EXPECT_FALSE(Client(port).Connected());
        release->Notify();
        auto reply = busy.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "finished");
        // The request in flight still gets its answer, marked Connection: close, and then that
        // connection is closed too.
        EXPECT_EQ(reply->Header("Connection"), "close");
        EXPECT_TRUE(busy.ClosedByServer());
      },
      [&] { return server->Connections() == 0; });
}

TEST_F(HTTPServer, ShapesTheAnswer) {
  // GetOnly wraps the handler so that methods other than GET and HEAD get 405 with an Allow field,
  // and HEAD gets GET's answer without the body.
  listen(GetOnly([](const Request& r, Responder answer) {
    if (r.path == "/forged") {
      Response forged = text("x");
      // A value holding CRLF would end the head early and start another response in the stream, so
      // the server must refuse to send it.
      forged.headers.push_back(Field{"X-A", "1\r\n\r\nHTTP/1.1 200 OK"});
      answer.Send(std::move(forged));
      return;
    }
    if (r.path == "/empty") {
      Response none;
      none.status = 204;
      answer.Send(std::move(none));
      return;
    }
    answer.Send(text("twelve bytes"));
  }));
  const uint16_t port = server->Port();
  struct Case {
    std::string name;
    std::string request;
    bool head;
    int status;
    std::optional<std::string> length;
    std::optional<std::string> allow;
    std::string body;
  };
  // Lengths traced: "twelve bytes" is 12, "method not allowed\n" 19 and "invalid response\n" 17. A
  // 204 carries neither body nor Content-Length, and the forged answer is replaced by a 500 that
  // drops the handler's fields, so X-A never appears.
  const Case cases[] = {
      {"GET", get("/"), false, 200, "12", std::nullopt, "twelve bytes"},
      {"HEAD: the length of GET's body, no body", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", true, 200, "12", std::nullopt,
       ""},
      {"POST to a GET resource", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", false, 405, "19",
       "GET, HEAD", "method not allowed\n"},
      {"204: no body and no length", get("/empty"), false, 204, std::nullopt, std::nullopt, ""},
      {"a field with a line break becomes 500", get("/forged"), false, 500, "17", std::nullopt, "invalid response\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve([&] {
      Client client(port);
      client.Send(c.request);
      auto reply = client.Read(c.head);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->Header("Content-Length"), c.length);
      EXPECT_EQ(reply->Header("Allow"), c.allow);
      EXPECT_EQ(reply->Header("X-A"), std::nullopt);
      EXPECT_EQ(reply->body, c.body);
      // A normal answer read next shows that HEAD and 204 left no stray body bytes on the wire.
      client.Send(get("/"));  // the connection still frames answers right
      auto next = client.Read();
      // After the 500 the server closes the connection, so the follow-up gets no answer.
      if (c.status == 500) {
        EXPECT_FALSE(next);
        return;
      }
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "twelve bytes");
    });
  }
}

// The socket descriptors of this process, each with whether it is close-on-exec.
std::map<int, bool> sockets() {
  // Linux lists each open descriptor under /proc/self/fd as a symlink, and those of sockets read
  // "socket:" followed by an inode.
  std::map<int, bool> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    // A descriptor closed between the listing and fcntl makes F_GETFD fail and is left out.
    if (flags >= 0) out[fd] = (flags & FD_CLOEXEC) != 0;
  }
  return out;
}

TEST_F(HTTPServer, DestructionClosesEverySocketItOpened) {
  // Taken before listen, so the comparisons below see only what the server and clients add.
  const auto before = sockets();
  std::optional<Responder> held;
  std::promise<void> holding;
  listen([&](const Request&, Responder answer) {
    held = answer;
    holding.set_value();
  });
  const uint16_t port = server->Port();
  // Both connect before serve; idle never sends, so it is accepted with no request.
  Client busy(port), idle(port);
  serve(
      [&] {
        busy.Send(get("/hold"));
        ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);
      },
      [&] { return server->Connections() == 2; });
  const auto during = sockets();
  EXPECT_EQ(during.size(), before.size() + 5);  // the listener, two accepted, two clients
  // Every socket, the server's and the clients' alike, must carry close-on-exec; the clients get
  // it from SOCK_CLOEXEC.
  for (const auto& [fd, closeOnExec] : during) EXPECT_TRUE(closeOnExec) << "descriptor " << fd;
  server.reset();
  busy.Close();
  idle.Close();
  // Once the server is gone and the clients closed, exactly the starting set of sockets remains.
  EXPECT_EQ(sockets(), before);
  held->Send(text("after the server"));  // answers nothing, touches nothing freed
}

bool haveIPv6Loopback() {
  // Binding ::1 on port 0 shows whether IPv6 loopback exists here, without keeping a port.
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

TEST(Listen, BindsTheAddressGivenAndTellsThePort) {
  eventloop::Loop loop;
  struct Case {
    std::string address;
    std::string wantHost;
    bool needsIPv6;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", false},
      {"[::ffff:127.0.0.1]:0", "127.0.0.1", false},
      {"[::1]:0", "::1", true},
      {":0", "::", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // IPv6 cases are skipped quietly on a host without IPv6 loopback.
    if (c.needsIPv6 && !haveIPv6Loopback()) continue;
    auto s = Server::Listen(loop, c.address, [](const Request&, Responder) {});
    ASSERT_TRUE(s) << s.Err().Message();
    EXPECT_EQ(ipaddr::Format((*s)->Address().ip), c.wantHost);
    EXPECT_NE((*s)->Port(), 0);
  }
}

TEST(Listen, RefusesAddressesItCannotListenOn) {
  eventloop::Loop loop;
  auto taken = Server::Listen(loop, "127.0.0.1:0", [](const Request&, Responder) {});
  ASSERT_TRUE(taken) << taken.Err().Message();
  // The port of a listener still open, so binding it again must fail.
  const std::string busy = "127.0.0.1:" + std::to_string((*taken)->Port());
  struct Case {
    std::string address;
    std::string wantError;
  };
  // Each message starts with "listen on" and the address as given; host names are not resolved,
  // and a port must be decimal and no more than 65535.
  const Case cases[] = {
      {"127.0.0.1", "listen on 127.0.0.1: missing port in address"},
      {"localhost:9100", "listen on localhost:9100: want an IP address, not \"localhost\""},
      {"127.0.0.1:65536", "listen on 127.0.0.1:65536: invalid port \"65536\""},
      {"127.0.0.1:http", "listen on 127.0.0.1:http: invalid port \"http\""},
      {"127.0.0.1:", "listen on 127.0.0.1:: invalid port \"\""},
      {busy, "listen on " + busy + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto s = Server::Listen(loop, c.address, [](const Request&, Responder) {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.Err().Message(), c.wantError);
  }
}

}  // namespace
}  // namespace httpserver
