#include "internal/check/echopeer/echopeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/wire/stunmsg/stunmsg.h"

namespace echopeer {

using errors::NewError;
using ipaddr::Addr;
using ipaddr::Endpoint;

namespace {

// Nanosecond credit that makes one token.
constexpr int64_t tokenCredit = 1'000'000'000;

// A round answers at most this many datagrams, so that a busy socket does not hold the loop.
constexpr int datagramsPerRound = 64;

// Services that send a datagram back on their own; answering them could start a loop.
constexpr std::array<uint16_t, 17> reflectionPorts = {
    0,      // no port: cannot be a real sender
    7,      // echo
    13,     // daytime
    17,     // quote of the day
    19,     // chargen
    37,     // time
    53,     // DNS
    69,     // TFTP
    111,    // portmapper
    123,    // NTP
    137,    // NetBIOS name service
    161,    // SNMP
    389,    // CLDAP
    1900,   // SSDP
    3702,   // WS-Discovery
    5353,   // mDNS
    11211,  // memcached
};

Addr unmapped(const Addr& a) { return a.Unmap4().value_or(a); }

// The source the kernel reported, for the rules, with its zone; the answer goes to the raw
// address itself.
Endpoint fromSockaddr(const sockaddr_storage& sa) {
  Endpoint e = sockets::FromSockaddr(sa);
  if (sa.ss_family == AF_INET6) e.zone = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_scope_id;
  return e;
}

// The socket family ListenUDP uses for an address: "udp" binds 0.0.0.0 when none is given.
std::string networkFor(const Addr& a) {
  if (a.size == 0) return "udp";
  if (a.Is4In6OrIs4()) return "udp4";
  return "udp6";
}

}  // namespace

std::string FormatCounters(const Counters& c) {
  uint64_t dropped = c.droppedRate + c.droppedSize + c.droppedSource + c.droppedSend;
  return "echo peer: received " + std::to_string(c.received) + ", answered " + std::to_string(c.answered) +
         ", dropped " + std::to_string(dropped) + " (rate " + std::to_string(c.droppedRate) + ", size " +
         std::to_string(c.droppedSize) + ", source " + std::to_string(c.droppedSource) + ", send " +
         std::to_string(c.droppedSend) + ")";
}

bool ReflectionPort(uint16_t port) {
  return std::find(reflectionPorts.begin(), reflectionPorts.end(), port) != reflectionPorts.end();
}

std::optional<std::vector<uint8_t>> BindingAnswer(std::span<const uint8_t> datagram, const Endpoint& from) {
  if (datagram.size() < stunmsg::HeaderSize) return std::nullopt;
  auto msg = stunmsg::Decode(datagram);
  if (!msg || msg->type != stunmsg::MessageType(stunmsg::MethodBinding, stunmsg::Class::Request)) return std::nullopt;
  Endpoint seen = from;
  seen.ip = unmapped(from.ip);
  seen.zone = 0;
  stunmsg::Builder b(stunmsg::MessageType(stunmsg::MethodBinding, stunmsg::Class::Success), msg->transactionID);
  b.Add(stunmsg::AttrXORMappedAddress, stunmsg::EncodeXORAddress(seen, msg->transactionID));
  std::vector<uint8_t> answer = b.Bytes();
  if (answer.size() > datagram.size()) return std::nullopt;
  return answer;
}

Verdict Screen(const Endpoint& from, size_t size, uint16_t localPort) {
  if (size > MaxDatagram) return Verdict::DropSize;
  if (ReflectionPort(from.port) || from.port == localPort) return Verdict::DropSource;
  return Verdict::Answer;
}

// --- RateLimiter -----------------------------------------------------------------------------

size_t RateLimiter::AddrHash::operator()(const Addr& a) const {
  // FNV-1a over the address bytes and their count.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(a.size);
  for (size_t i = 0; i < a.size && i < a.bytes.size(); ++i) mix(a.bytes[i]);
  return static_cast<size_t>(h);
}

RateLimiter::RateLimiter(int perSourceRate, int totalRate, size_t maxSources)
    : perSourceRate_(std::max(perSourceRate, 1)),
      totalRate_(std::max(totalRate, 1)),
      maxSources_(std::max<size_t>(maxSources, 1)) {}

RateLimiter::Bucket RateLimiter::full(eventloop::TimePoint now, int rate) const {
  return Bucket{int64_t{rate} * tokenCredit, now};
}

void RateLimiter::refill(Bucket& b, int rate, eventloop::TimePoint now) {
  if (now <= b.last) return;  // a clock that stands still or was set back adds nothing
  // A bucket is full after one second, so a longer gap adds no more than that; capping the
  // gap first keeps the product in range.
  auto gap = std::min<std::chrono::nanoseconds>(now - b.last, std::chrono::seconds(1));
  b.credit = std::min(b.credit + gap.count() * rate, int64_t{rate} * tokenCredit);
  b.last = now;
}

bool RateLimiter::Allow(const Addr& source, eventloop::TimePoint now) {
  if (!started_) {
    total_ = full(now, totalRate_);
    started_ = true;
  }
  refill(total_, totalRate_, now);

  Addr key = unmapped(source);
  auto found = table_.find(key);
  if (found != table_.end()) {
    recent_.splice(recent_.begin(), recent_, found->second);
  } else {
    if (table_.size() >= maxSources_) {
      table_.erase(recent_.back().source);
      recent_.pop_back();
    }
    recent_.push_front(Entry{key, full(now, perSourceRate_)});
    table_.emplace(key, recent_.begin());
  }
  Bucket& own = recent_.front().bucket;
  refill(own, perSourceRate_, now);

  if (own.credit < tokenCredit || total_.credit < tokenCredit) return false;
  own.credit -= tokenCredit;
  total_.credit -= tokenCredit;
  return true;
}

// --- Server ----------------------------------------------------------------------------------

errors::Expected<std::unique_ptr<Server>> Server::Start(eventloop::Loop& loop, const Options& o) {
  if (o.perSourceRate <= 0) return NewError("echo peer: per-source rate must be positive");
  if (o.totalRate <= 0) return NewError("echo peer: total rate must be positive");
  if (o.maxSources == 0) return NewError("echo peer: source table size must be positive");
  auto conn = sockets::ListenUDP(loop, networkFor(o.listen.ip), o.listen);
  if (!conn) return conn.Err();
  std::unique_ptr<Server> s(new Server(std::move(*conn), o));
  s->watch_.Start(loop, s->conn_->FD(), POLLIN, [srv = s.get()](short) { srv->readable(); });
  return s;
}

Server::Server(std::unique_ptr<sockets::Conn> conn, const Options& o)
    : conn_(std::move(conn)), limiter_(o.perSourceRate, o.totalRate, o.maxSources), buf_(MaxDatagram) {}

Server::~Server() = default;

void Server::readable() {
  const int fd = conn_->FD();
  const uint16_t localPort = conn_->LocalAddr().port;
  for (int i = 0; i < datagramsPerRound; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // MSG_TRUNC reports the datagram's whole length, so one larger than the buffer is seen
    // as such rather than answered cut short.
    ssize_t n =
        recvfrom(fd, buf_.data(), buf_.size(), MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0 && errno == EINTR) continue;
    // Drained (EAGAIN), or an error the next round will meet again if it persists.
    if (n < 0) return;
    ++counters_.received;
    const auto size = static_cast<size_t>(n);
    const Endpoint from = fromSockaddr(sa);
    switch (Screen(from, size, localPort)) {
      case Verdict::DropSize:
        ++counters_.droppedSize;
        continue;
      case Verdict::DropSource:
        ++counters_.droppedSource;
        continue;
      case Verdict::Answer:
        break;
    }
    if (!limiter_.Allow(from.ip, conn_->Loop().Now())) {
      ++counters_.droppedRate;
      continue;
    }
    // The answer is the datagram itself, or the Binding answer no larger than it, and goes to
    // the address the kernel received it from, never to one taken from the data. It is not
    // retried: waiting for room in the send buffer would hold the loop, and a lost answer is
    // what UDP allows anyway.
    const auto binding = BindingAnswer(std::span<const uint8_t>(buf_.data(), size), from);
    const uint8_t* out = binding ? binding->data() : buf_.data();
    const size_t outSize = binding ? binding->size() : size;
    ssize_t sent = sendto(fd, out, outSize, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    if (sent < 0) {
      ++counters_.droppedSend;
      continue;
    }
    ++counters_.answered;
  }
}

}  // namespace echopeer
