// UDP and TCP sockets on the event loop, with one absolute deadline, and name resolution
// bounded by a deadline scope.
// Waiting: Read, Write, ReadFrom, WriteTo, Resolve, DialUDP and DialTCP run the loop until they are
// done (quorvane's blocking forms); with SetQueuedWrites, Write and WriteTo never wait; TryReadFrom
// and the Async* tasks never run the loop, they return to it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/deadline/deadline.h"
#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/task/task.h"

namespace sockets {

using deadline::TimePoint;
using errors::Expected;
using ipaddr::Endpoint;

// The error text of a call on a closed socket.
inline constexpr std::string_view ClosedText = "use of closed network connection";
// The error text of a call whose deadline passed.
inline constexpr std::string_view TimeoutText = "i/o timeout";
// The error of a read at the end of a stream, of kind Closed.
inline constexpr std::string_view EOFText = "EOF";

// The address family a dial or lookup may use; as a std::optional, nullopt allows both.
using ipaddr::Family;

// A message or some bytes that arrived, and where from.
struct Received {
  size_t size;
  Endpoint from;
};

// One non-blocking socket, UDP or TCP, on an event loop; used from the loop's thread.
// The calls that wait (Read, Write, ReadFrom, WriteTo) run the loop until the socket is
// ready, its deadline passes or Close() is called, so timers and other sockets go on
// meanwhile: the blocking form, for quorvane's probes, which run one at a time. With
// SetQueuedWrites, Write and WriteTo never wait, which is what many checks sharing one loop
// need. The descriptor is released by the destructor, never by Close().
class Conn {
 public:
  Conn(eventloop::Loop& loop, int fd, bool stream, Endpoint local, Endpoint remote, std::string network);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connected sockets: one datagram, or bytes of the stream. A stream write goes on until
  // every byte is out.
  Expected<size_t> Write(std::span<const uint8_t> data);
  Expected<size_t> Read(std::span<uint8_t> buf);
  Expected<size_t> WriteTo(std::span<const uint8_t> msg, const Endpoint& to);
  Expected<Received> ReadFrom(std::span<uint8_t> buf);
  // Reads what has arrived without waiting: nullopt when nothing has. A stream at its end
  // fails with "EOF".
  Expected<std::optional<Received>> TryReadFrom(std::span<uint8_t> buf);

  // Ends the sending side of a stream (the peer reads its end), keeping the receiving side;
  // with writes queued, once the queue has gone out.
  Expected<void> CloseWrite();

  // From now on Write and WriteTo never run the loop: what the socket cannot take at once is
  // kept, in order, and written from the loop as the socket becomes writable. At most
  // MaxQueuedBytes wait; a write beyond fails with kind Exhausted. An error that a queued write
  // meets fails the next write and CloseWrite. Returns the bytes taken, all of them.
  void SetQueuedWrites();
  // The bytes waiting to be written.
  size_t QueuedBytes() const { return queuedBytes_; }

  int FD() const { return fd_; }
  eventloop::Loop& Loop() const { return loop_; }
  Endpoint LocalAddr() const { return local_; }
  // The peer of a connected socket, as the kernel has it; an empty endpoint otherwise.
  Endpoint RemoteAddr() const { return remote_; }
  // One deadline for sends and receives; nullopt clears it.
  Expected<void> SetDeadline(std::optional<TimePoint> t);
  // A deadline for receives only; nullopt clears it.
  Expected<void> SetReadDeadline(std::optional<TimePoint> t);
  // Every call from now on fails with ClosedText, and a call that waits ends at once.
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }

 private:
  enum class Wait { Read, Write };
  // Fails when the socket is closed or the deadline of the direction has passed.
  Expected<void> usable(Wait w) const;
  // Runs the loop until the descriptor is ready in direction w, the deadline passes or Close().
  Expected<void> waitReady(Wait w);
  // "read udp 127.0.0.1:5000->127.0.0.1:3478", the head of an error text.
  std::string describe(std::string_view op, const Endpoint* peer) const;
  // Write and WriteTo with writes queued.
  Expected<size_t> queueWrite(std::span<const uint8_t> data, const Endpoint* to);
  // One send or sendto of data without waiting: the bytes taken (0 when the socket has no
  // room), or the socket's error.
  Expected<size_t> sendNow(std::span<const uint8_t> data, const Endpoint* to);
  // Writes what is queued while the socket takes it; from the loop.
  void flush();

  eventloop::Loop& loop_;
  int fd_;
  bool stream_;
  Endpoint local_;
  Endpoint remote_;
  std::string network_;
  int domain_;  // AF_INET or AF_INET6: how destinations are given to the kernel
  bool closed_ = false;
  std::optional<TimePoint> readDeadline_;
  std::optional<TimePoint> writeDeadline_;
  // Queued writes: each a message (a datagram and its destination, or stream bytes) and how
  // much of it has gone out.
  struct Queued {
    std::vector<uint8_t> bytes;
    std::optional<Endpoint> to;
    size_t sent = 0;
  };
  bool queueWrites_ = false;
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;
  bool shutdownQueued_ = false;
  std::optional<errors::Error> queueErr_;
  eventloop::Watch writable_;  // armed while something is queued
};

// The most bytes a socket with queued writes keeps waiting.
inline constexpr size_t MaxQueuedBytes = 1 << 20;

// Resolves "host:port" to endpoints in the resolver's order, keeping only the families that
// family allows. A numeric host needs no lookup (an IPv6 one may carry a zone, "fe80::1%eth0");
// a host name goes to the system resolver in a helper process, which is killed when the scope
// ends first, and in any case before this returns.
Expected<std::vector<Endpoint>> Resolve(const std::string& hostport, std::optional<Family> family, const deadline::Scope& scope);

// Opens a UDP socket connected to hostport, bound to local (port 0 lets the system choose)
// when given. Addresses are tried in order until one connects; with a local address only
// addresses of its family are tried (a wildcard local address restricts nothing).
// network names the dial in error texts ("udp", "udp4").
Expected<std::unique_ptr<Conn>> DialUDP(const std::string& network, const std::string& hostport,
                                        std::optional<ipaddr::Addr> local, std::optional<Family> family, const deadline::Scope& scope);

// Opens a TCP stream to hostport, bound to local when given; the connect is bounded by scope.
Expected<std::unique_ptr<Conn>> DialTCP(const std::string& network, const std::string& hostport,
                                        std::optional<ipaddr::Addr> local, std::optional<Family> family, const deadline::Scope& scope);

// Opens an unconnected UDP socket bound to local (port 0 lets the system choose). An empty
// address binds the wildcard address: :: for "udp6", 0.0.0.0 otherwise.
Expected<std::unique_ptr<Conn>> ListenUDP(eventloop::Loop& loop, const std::string& network, const Endpoint& local);

// The endpoint in a socket address as the kernel gives it (AF_INET or AF_INET6; another family
// gives an empty endpoint); an IPv4-mapped address becomes the IPv4 address. The zone is not kept.
Endpoint FromSockaddr(const sockaddr_storage& sa);

// The same three as tasks, for callers that run many at once on one loop: each goes on from
// the loop while it waits, and ends when its scope ends. Their texts are the same.
task::Task<Expected<std::vector<Endpoint>>> AsyncResolve(std::string hostport, std::optional<Family> family,
                                                         const deadline::Scope& scope);
task::Task<Expected<std::unique_ptr<Conn>>> AsyncDialUDP(std::string network, std::string hostport,
                                                         std::optional<ipaddr::Addr> local, std::optional<Family> family,
                                                         const deadline::Scope& scope);
task::Task<Expected<std::unique_ptr<Conn>>> AsyncDialTCP(std::string network, std::string hostport,
                                                         std::optional<ipaddr::Addr> local, std::optional<Family> family,
                                                         const deadline::Scope& scope);

// For tests only: while set, the lookup process of Resolve hangs instead of asking the
// resolver, so that its abandonment at the end of the scope can be observed.
void SetLookupHangsForTesting(bool hangs);

// --- The lookup process -----------------------------------------------------------------------
// A host name is looked up in a process of its own: forked from the program, which asks the
// system resolver itself, or, when the program is linked statically and so cannot load the
// resolver's modules, a dynamically linked lookup program that the fork runs
// ("PROGRAM HOST FAMILY SOCKTYPE", the last two as getaddrinfo's numbers). Either writes its
// answer on LookupAnswerFD: a LookupHeader, then count LookupRecords, in the host's byte order.
struct LookupHeader {
  int32_t gaiError;  // 0, or the getaddrinfo error
  int32_t sysErrno;  // errno, for EAI_SYSTEM
  int32_t count;
};
struct LookupRecord {
  int32_t family;  // AF_INET or AF_INET6
  uint8_t addr[16];
};
inline constexpr int LookupAnswerFD = 3;
inline constexpr int MaxLookupRecords = 64;

// Asks the system resolver for host (family and socktype as getaddrinfo's hints), writes the
// answer to fd and ends the process: status 0 when the answer was written whole.
[[noreturn]] void AnswerLookup(const char* host, int family, int socktype, int fd);

// Whether an nsswitch.conf with this text has the resolver ask only the sources that the C
// library has built in, also when linked statically: a hosts line of files and dns (with any
// action items), or none. A statically linked program asks the resolver itself then.
bool HostsUseBuiltinSources(std::string_view nsswitchConf);

// Runs lookups through the first of candidates (paths relative to the program's own folder)
// that can be run, from now on, unless HostsUseBuiltinSources holds for /etc/nsswitch.conf (or
// there is none); candidates must outlive every lookup.
void UseLookupProgram(std::span<const std::string_view> candidates);

}  // namespace sockets
