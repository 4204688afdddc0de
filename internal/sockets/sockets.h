// UDP and TCP sockets with one absolute deadline, a close that wakes a blocked call from
// another thread, and name resolution bounded by a deadline scope.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/deadline/deadline.h"
#include "internal/errors/errors.h"
#include "internal/ipaddr/ipaddr.h"

namespace sockets {

using deadline::TimePoint;
using errors::Expected;
using ipaddr::Endpoint;

// The error text of a call on a closed socket.
inline constexpr std::string_view ClosedText = "use of closed network connection";
// The error text of a call whose deadline passed.
inline constexpr std::string_view TimeoutText = "i/o timeout";

// Which address families a dial may use.
enum class Family { Any, V4, V6 };

// A transport that sends and receives whole messages, each to or from an endpoint.
// Close() may be called from any thread; it wakes a blocked receive, which then fails.
// Sends and receives may run on different threads at the same time.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Expected<size_t> WriteTo(std::span<const uint8_t> msg, const Endpoint& to) = 0;
  struct Received {
    size_t size;
    Endpoint from;
  };
  virtual Expected<Received> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual Endpoint LocalAddr() const = 0;
  // One deadline for sends and receives; nullopt clears it.
  virtual Expected<void> SetDeadline(std::optional<TimePoint> t) = 0;
  // A deadline for receives only; nullopt clears it.
  virtual Expected<void> SetReadDeadline(std::optional<TimePoint> t) = 0;
  virtual void Close() = 0;
};

// One socket, UDP or TCP. Owned by one thread; Close() alone may be called from any thread.
// The descriptor is released by the destructor, never by Close(), so a call blocked in
// another thread never sees its descriptor reused.
class Conn : public PacketConn {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connected sockets: one datagram, or bytes of the stream.
  Expected<size_t> Write(std::span<const uint8_t> data);
  Expected<size_t> Read(std::span<uint8_t> buf);

  Expected<size_t> WriteTo(std::span<const uint8_t> msg, const Endpoint& to) override;
  Expected<Received> ReadFrom(std::span<uint8_t> buf) override;
  Endpoint LocalAddr() const override;
  // The peer of a connected socket; an empty endpoint otherwise.
  Endpoint RemoteAddr() const;
  Expected<void> SetDeadline(std::optional<TimePoint> t) override;
  Expected<void> SetReadDeadline(std::optional<TimePoint> t) override;
  void Close() override;

  // Used by the factories below; takes ownership of fd. network names the socket in error
  // texts ("udp4", "tcp4"); empty means "udp" or "tcp".
  Conn(int fd, bool stream, Endpoint local, Endpoint remote, std::string network = "");

 private:
  enum class Wait { Read, Write };
  // Fails when the socket is closed or the deadline of the direction has passed.
  Expected<void> usable(Wait w) const;
  // Blocks until the descriptor is ready in direction w, the deadline passes or Close().
  Expected<void> waitReady(Wait w);
  // "read udp 127.0.0.1:5000->127.0.0.1:3478", the head of an error text.
  std::string describe(std::string_view op, const Endpoint* peer) const;

  int fd_;
  int wakeFD_;  // eventfd that Close() signals
  bool stream_;
  Endpoint local_;
  Endpoint remote_;
  std::string network_;
  int domain_;  // AF_INET or AF_INET6: how destinations are given to the kernel
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0};  // steady clock ns; 0 means none
  std::atomic<int64_t> writeDeadline_{0};
};

// Resolves "host:port" to endpoints in the resolver's order, keeping only the families that
// family allows. A numeric host needs no lookup; a host name goes to the system resolver,
// which is abandoned (its lookup process killed) when the scope ends first.
Expected<std::vector<Endpoint>> Resolve(const std::string& hostport, Family family, const deadline::Scope& scope);

// Opens a UDP socket connected to hostport, bound to local (port 0 lets the system choose)
// when given. Addresses are tried in order until one connects; with a local address only
// addresses of its family are tried (a wildcard local address restricts nothing).
// network names the dial in error texts ("udp", "udp4").
Expected<std::unique_ptr<Conn>> DialUDP(const std::string& network, const std::string& hostport,
                                        std::optional<ipaddr::Addr> local, Family family, const deadline::Scope& scope);

// Opens a TCP stream to hostport, bound to local when given; the connect is bounded by scope.
Expected<std::unique_ptr<Conn>> DialTCP(const std::string& network, const std::string& hostport,
                                        std::optional<ipaddr::Addr> local, Family family, const deadline::Scope& scope);

// Opens an unconnected UDP socket bound to local (port 0 lets the system choose). An empty
// address binds the wildcard address: :: for "udp6", 0.0.0.0 otherwise.
Expected<std::unique_ptr<Conn>> ListenUDP(const std::string& network, const Endpoint& local);

// For tests only: while set, the lookup process of Resolve hangs instead of asking the
// resolver, so that its abandonment at the end of the scope can be observed.
void SetLookupHangsForTesting(bool hangs);

}  // namespace sockets
