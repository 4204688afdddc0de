// A small HTTP/1.1 server on the event loop: keep-alive, answers given later, hostile input refused.
// Waiting: reads, writes and answers happen from the loop as the sockets become ready; nothing
// here runs the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/base/ipaddr/ipaddr.h"

namespace httpserver {

// The sizes a request may have. A request over one of them is answered with the status named
// and its connection closed.
struct Limits {
  std::size_t maxRequestLine = 8 * 1024;   // the request line, empty lines before it included: 414
  std::size_t maxHeaderBytes = 16 * 1024;  // the header lines together, line ends included: 431
  std::size_t maxHeaderLines = 100;        // 431
  std::size_t maxBodyBytes = 64 * 1024;    // a Content-Length above it: 413
};

// A connection's bytes through a protocol over its socket, such as TLS. Read and Write answer
// as recv and send do: a count, 0 at the end of the stream, or -1 with errno set, EAGAIN when
// the socket must become ready for Wants() before the same call is made again.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual long Read(char* buf, std::size_t size) = 0;
  virtual long Write(const char* buf, std::size_t size) = 0;
  // What the last call that came back with EAGAIN waits for: POLLIN or POLLOUT.
  virtual short Wants() const = 0;
  // Whether bytes already taken from the socket wait to be read.
  virtual bool Pending() const = 0;
  // Tells the peer that nothing more is sent, without waiting, before the socket's sending
  // side is shut.
  virtual void CloseWrite() = 0;
};

// Makes the stream of a new connection's descriptor (which stays the server's), or null for
// the socket's own bytes. Called from the loop at each accept, so that it may follow a
// configuration that changes while the server runs.
using StreamFactory = std::function<std::unique_ptr<Stream>(int fd)>;

// The default bounds of a server's connections.
inline constexpr std::size_t DefaultMaxConnections = 4096;
inline constexpr std::size_t DefaultMaxHalfOpenPerPeer = 32;

// The limits and timeouts of a server.
struct Options {
  Limits limits;
  // Without one, every connection speaks plain HTTP.
  StreamFactory streams;
  // Connections open at once, at least 1. When a new one arrives at the limit, room is made by
  // closing the kept-alive connection idle the longest (an answer given, no byte of the next
  // request yet); failing that, the oldest half-open connection (no request complete yet) of
  // the address that holds more than maxHalfOpenPerPeer of them. A connection with input not
  // yet read or an answer being written is never closed for another. When nothing may be
  // closed, accepting pauses until a connection closes or goes idle, and new clients wait in
  // the kernel's backlog. Slow clients hold a place no longer than the timeouts below.
  std::size_t maxConnections = DefaultMaxConnections;
  // The half-open connections one client address may hold at the limit before its oldest is
  // closed for a newcomer, so that a few slow clients cannot keep everyone else out.
  std::size_t maxHalfOpenPerPeer = DefaultMaxHalfOpenPerPeer;
  // From a connection's start, or from the first byte of a later request on it, until the
  // request's head and body are in; then the connection is closed.
  std::chrono::milliseconds requestTimeout{10'000};
  // Waiting for the first byte of the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{60'000};
  // From handing a response to the socket until its last byte is out.
  std::chrono::milliseconds writeTimeout{10'000};
  // After a response that closes the connection: how long the client's further input is read
  // and dropped, so that the kernel does not reset the connection before the client has read
  // the answer.
  std::chrono::milliseconds lingerTimeout{2'000};
};

// One header field, as sent (name in its own case, value without the spaces around it).
struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

// A request as the handler gets it; valid during the handler's call only, so an answer given
// later keeps copies of what it needs.
struct Request {
  std::string method;  // as sent; methods are case-sensitive: "GET"
  std::string target;  // the request target as sent: "/probe?target=stun%3Ahost"
  std::string path;    // the target's path, percent-decoded: "/probe"
  // The query's parameters in order, names and values percent-decoded with "+" as a space;
  // "a" alone gives ("a", "").
  std::vector<std::pair<std::string, std::string>> query;
  int minorVersion = 1;  // HTTP/1.<minorVersion>: 0 or 1
  std::vector<Field> headers;
  std::string body;       // the Content-Length bytes; empty without one
  bool keepAlive = true;  // whether the client lets the connection stay open after the answer
  ipaddr::Endpoint peer;  // the client's address

  // The value of the first header field named name, in any case; nullopt when there is none.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The value of the first query parameter named name (exact case); nullopt when there is none.
  std::optional<std::string_view> Param(std::string_view name) const;
};

// An answer. The server adds Content-Length, Date and, when the connection closes, Connection.
struct Response {
  int status = 200;  // 200 to 599
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<Field> headers;  // more fields; names must be tokens, values free of CR, LF and NUL
  std::string body;
};

// The reason phrase of a status: "OK", "Not Found"; "Unknown" for one without a phrase here.
std::string_view StatusText(int status);

namespace detail {
struct Conn;
struct ServerState;
}  // namespace detail

// The way to answer one request, now or later. Copies answer the same request; the first
// answer counts and later ones are ignored. It is used on the loop's thread only (hand results
// of other threads over with eventloop::Wakeup). When the connection is gone (the client
// closed it, or its sending side, while waiting; the server was destroyed), answering does
// nothing.
class Responder {
 public:
  Responder() = default;
  // Sends the response; for HEAD requests and statuses 1xx, 204 and 304 without a body. A
  // response with a status outside 200-599 or a header field that is not a token name and a
  // value free of CR, LF and NUL is replaced by 500 "invalid response", and the connection
  // closed: bytes of the caller's never forge a second response.
  void Send(Response response) const;
  // Whether an answer is still awaited: the connection is open and nothing was sent yet.
  bool Open() const;
  // Calls gone, from the loop, when the connection closes while this request still awaits its
  // answer (the client left); not when the server is destroyed. A later call replaces an
  // earlier one; nothing is called once the answer is given.
  void OnGone(std::function<void()> gone) const;

 private:
  friend struct detail::Conn;
  Responder(std::weak_ptr<detail::Conn> conn, uint64_t request) : conn_(std::move(conn)), request_(request) {}
  std::weak_ptr<detail::Conn> conn_;
  uint64_t request_ = 0;
};

// Gets each request; answers through the responder, at once or later. The connection reads
// no further request until it is answered, so pipelined requests are answered in order.
using Handler = std::function<void(const Request&, Responder)>;

// A handler for resources that know only GET: HEAD goes to handler as well (the server drops
// the body), any other method is answered 405 with "Allow: GET, HEAD".
Handler GetOnly(Handler handler);

// What the bytes at the start of a connection's input make.
struct Parsed {
  enum class State { Incomplete, Complete, Refused };
  State state = State::Incomplete;
  // Complete: the request (all but peer) and the bytes of head and body it took.
  Request request;
  std::size_t size = 0;
  // Incomplete: parse again once input has this many bytes, or one more line feed; only then
  // can the verdict change.
  std::size_t need = 0;
  // Refused: the status to answer with before closing (400, 411, 413, 414, 431, 501 or
  // 505), and why, in words: "malformed request line".
  int status = 0;
  std::string reason;
};

// Reads one request from the start of input: a request line "METHOD SP target SP HTTP/1.x",
// header lines "name: value" ended by CRLF or LF, an empty line, then Content-Length bytes of
// body. Empty lines before the request line are skipped. The target is origin-form ("/p?q"),
// or absolute-form ("http://host/p?q", whose path and query are taken). HTTP/1.1 requests
// need exactly one Host field. A method this server does not know is 501; Transfer-Encoding
// is 411 when it ends in chunked, else 501. Refused input is not read further.
Parsed ParseRequest(std::string_view input, const Limits& limits);

// Percent-decodes s; with plusIsSpace "+" becomes " ". Errors: "invalid percent escape at
// byte 3" (counted from 1) for "%" not followed by two hexadecimal digits.
errors::Expected<std::string> PercentDecode(std::string_view s, bool plusIsSpace);
// The parameters of a query (the text after "?"), split at "&", each name=value decoded as
// PercentDecode does with plusIsSpace; empty pieces are skipped. Errors as PercentDecode's.
errors::Expected<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

// A listening socket and its connections on one loop, used from that loop's thread only;
// handlers and responders run there too. The loop outlives the server, and the server is not
// destroyed from within its own handler.
class Server {
 public:
  // Listens on address, "IP:PORT" or "[IPv6]:PORT" ("[::]" takes IPv4 too; port 0 lets the
  // kernel choose one), or ":PORT" for every address of both families. The socket is
  // non-blocking, close-on-exec and has SO_REUSEADDR. Errors: "listen on 127.0.0.1:80: bind:
  // permission denied", "listen on localhost:80: want an IP address, not \"localhost\"".
  static errors::Expected<std::unique_ptr<Server>> Listen(eventloop::Loop& loop, std::string_view address,
                                                          Handler handler, Options options = {});
  // Closes the listener and every connection; responders still held answer nothing.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address and port bound; the port the kernel chose for port 0.
  ipaddr::Endpoint Address() const;
  uint16_t Port() const { return Address().port; }
  // Stops accepting (the listener is closed) and closes idle connections; requests in flight
  // are answered, with "Connection: close", and then their connections close too.
  void Stop();
  // Connections open now; zero after Stop once the requests in flight are answered.
  std::size_t Connections() const;

 private:
  explicit Server(std::unique_ptr<detail::ServerState> state);
  std::unique_ptr<detail::ServerState> state_;
};

}  // namespace httpserver
