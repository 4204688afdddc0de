// A UDP echo peer on the event loop: answers each datagram with its own bytes (a STUN Binding
// request with the address it came from), to its source only, within per-source and total rate limits, so that it can be neither an amplifier nor a
// flood source.
// Waiting: the server answers from the loop; nothing here runs the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/sockets/sockets.h"

namespace echopeer {

// The largest datagram that is answered; a larger one is dropped whole.
inline constexpr size_t MaxDatagram = 1500;

// What the server is told: where to listen, and its limits in answers per second.
struct Options {
  ipaddr::Endpoint listen;
  int perSourceRate = 50;
  int totalRate = 1000;
  size_t maxSources = 4096;
};

// What the server has done since it started; every datagram read is counted once in received
// and then in exactly one of the others.
struct Counters {
  uint64_t received = 0;
  uint64_t answered = 0;
  uint64_t droppedRate = 0;    // over the source's or the total rate
  uint64_t droppedSize = 0;    // larger than MaxDatagram
  uint64_t droppedSource = 0;  // from a port that may answer by itself
  uint64_t droppedSend = 0;    // the answer could not be sent (send buffer full, unreachable)
};

// "echo peer: received 12, answered 9, dropped 3 (rate 1, size 1, source 1, send 0)".
std::string FormatCounters(const Counters& c);

// True for source ports that are never answered: port 0, and services that answer datagrams
// by themselves (echo, chargen, DNS, NTP, SNMP, SSDP, memcached and the like), so that a
// forged source cannot set this peer and such a service bouncing datagrams at each other.
bool ReflectionPort(uint16_t port);

// The answer to a datagram that is a STUN Binding request: a Binding success with the request's
// transaction ID and the address the datagram came from, from, in XOR-MAPPED-ADDRESS, so that
// a check sending through a TURN relay learns the address peers see its relay at. nullopt for
// any other datagram, and for a request smaller than its answer would be (an answer never
// carries more bytes than its request, so the peer cannot amplify): those are echoed. Pure.
std::optional<std::vector<uint8_t>> BindingAnswer(std::span<const uint8_t> datagram, const ipaddr::Endpoint& from);

// The rules a datagram must pass before its rate is considered.
enum class Verdict { Answer, DropSize, DropSource };

// Judges a datagram of size bytes from `from` arriving on localPort: too large, from a
// reflection port, or from the port this peer listens on (another echo peer, most likely),
// is dropped. Pure.
Verdict Screen(const ipaddr::Endpoint& from, size_t size, uint16_t localPort);

// Token buckets, one per source address and one for all: each holds up to one second of its
// rate and refills continuously. The table of sources keeps at most maxSources addresses and
// forgets the one seen least recently to make room. Time comes from the caller, so a test can
// set it by hand. Used from one thread.
class RateLimiter {
 public:
  // Rates are answers per second and must be positive, as must maxSources.
  RateLimiter(int perSourceRate, int totalRate, size_t maxSources);

  // True when an answer to source may go out at now; it then takes one token from the source's
  // bucket and one from the total. A refusal takes none. An IPv4-mapped IPv6 address counts as
  // its IPv4 address.
  bool Allow(const ipaddr::Addr& source, eventloop::TimePoint now);

  // How many source addresses the table holds.
  size_t Sources() const { return table_.size(); }

 private:
  // Credit in billionths of a token, so that refill by the nanosecond stays exact.
  struct Bucket {
    int64_t credit;
    eventloop::TimePoint last;
  };
  struct Entry {
    ipaddr::Addr source;
    Bucket bucket;
  };
  struct AddrHash {
    size_t operator()(const ipaddr::Addr& a) const;
  };

  Bucket full(eventloop::TimePoint now, int rate) const;
  static void refill(Bucket& b, int rate, eventloop::TimePoint now);

  int perSourceRate_;
  int totalRate_;
  size_t maxSources_;
  bool started_ = false;
  Bucket total_{};
  std::list<Entry> recent_;  // most recently seen first
  std::unordered_map<ipaddr::Addr, std::list<Entry>::iterator, AddrHash> table_;
};

// The echo server: one UDP socket watched on a loop. Used from the loop's thread only; the
// loop must outlive it.
class Server {
 public:
  // Binds o.listen and starts answering from loop; fails with the bind error text, or when a
  // limit in o is not positive.
  static errors::Expected<std::unique_ptr<Server>> Start(eventloop::Loop& loop, const Options& o);
  // Stops watching and closes the socket.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address the socket is bound to, with the port the system chose for port 0.
  ipaddr::Endpoint LocalAddr() const { return conn_->LocalAddr(); }
  // The counters so far.
  const Counters& Stats() const { return counters_; }

 private:
  Server(std::unique_ptr<sockets::Conn> conn, const Options& o);
  // Reads and answers what has arrived, a bounded batch per round so other work goes on.
  void readable();

  std::unique_ptr<sockets::Conn> conn_;
  RateLimiter limiter_;
  Counters counters_;
  std::vector<uint8_t> buf_;
  eventloop::Watch watch_;  // last: removed before the socket is closed
};

}  // namespace echopeer
