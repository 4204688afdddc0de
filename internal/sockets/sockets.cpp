/*
 * Dials UDP and TCP connections and opens UDP listeners over IPv4 and IPv6, each bounded by a
 * deadline scope. A dial splits host:port and resolves the host, either as a numeric literal or
 * through getaddrinfo in a forked child that can be killed at the deadline. It drops addresses the
 * requested family rules out, then tries each remaining endpoint in order with a non-blocking
 * connect, returning the first success or else the first error. Conn wraps a non-blocking
 * descriptor plus an eventfd: Read and Write try the syscall and, on EAGAIN, ppoll both
 * descriptors, so Close wakes any waiter. Per-direction deadlines are atomic nanosecond counts
 * where 0 means none, checked before every attempt.
 */
#include "internal/sockets/sockets.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace sockets {

using errors::NewError;
using errors::WrapError;
using ipaddr::Addr;

namespace {

// When set, each lookup child sits in pause() before calling the resolver, so it never answers and
// the parent must reach its deadline and kill it. The child reads the copy it inherited at fork.
std::atomic<bool> lookupHangs{false};

// Caps the records one lookup returns; later getaddrinfo results are dropped, which keeps the
// child's record array a fixed size.
constexpr int maxLookupAddrs = 64;

// System error texts, lower-cased at the start like the rest of our texts.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Relies on the GNU strerror_r, which returns a pointer to either buf or a static text; both are
// copied into the result before buf goes out of scope.
std::string errnoText(int err) {
  char buf[256];
  return lowerFirst(strerror_r(err, buf, sizeof buf));
}

// Puts the call name in front of the lower-cased errno text, as in "connect" over "connection
// refused".
errors::Error syscallError(const char* call, int err) { return WrapError(call, NewError(errnoText(err))); }

// Counts from the clock's epoch, so values compare only with other values from deadline::Clock, as
// nowNanos gives.
int64_t toNanos(TimePoint t) { return std::chrono::nanoseconds(t.time_since_epoch()).count(); }

int64_t nowNanos() { return toNanos(deadline::Clock::now()); }

// The time left until an absolute deadline in steady-clock nanoseconds, or nullopt when the
// deadline has passed.
std::optional<timespec> remaining(int64_t deadlineNanos) {
  int64_t left = deadlineNanos - nowNanos();
  if (left <= 0) return std::nullopt;
  // Since left is positive, both fields are non-negative as ppoll requires; left = 2500000000
  // gives {2, 500000000}.
  return timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
}

// An owned descriptor, closed unless released.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  // Closing here covers every early return in lookupHost, dialOne and ListenUDP.
  ~FD() {
    if (fd_ >= 0) close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind so the destructor skips close once a Conn or an explicit close has taken the
  // descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An IPv4-mapped IPv6 address becomes the 4-byte IPv4 form; value_or returns any other address as
// it is.
Addr unmapped(const Addr& a) { return a.Unmap4().value_or(a); }

// Any domain but AF_INET gets a default Addr widened to 16 bytes, used as the IPv6 wildcard.
Addr unspecified(int domain) {
  if (domain == AF_INET) return ipaddr::V4(0, 0, 0, 0);
  Addr a;
  a.size = 16;
  return a;
}

// Fills sa with e as the kernel expects it on a socket of the given domain: an IPv4 address
// goes to an IPv6 socket in its mapped form.
socklen_t toSockaddr(const Endpoint& e, int domain, sockaddr_storage* sa) {
  std::memset(sa, 0, sizeof *sa);
  Addr ip = unmapped(e.ip);
  if (domain == AF_INET && ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(e.port);
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(e.port);
  if (ip.Is4()) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(in6->sin6_addr.s6_addr, mapped, 12);
    std::memcpy(in6->sin6_addr.s6_addr + 12, ip.bytes.data(), 4);
  } else {
    std::memcpy(in6->sin6_addr.s6_addr, ip.bytes.data(), 16);
  }
  return sizeof *in6;
}

// The endpoint in sa; an IPv4-mapped address from an IPv6 socket becomes the IPv4 address.
Endpoint fromSockaddr(const sockaddr_storage& sa) {
  // A family other than AF_INET or AF_INET6 yields a default-constructed Endpoint.
  Endpoint e;
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    e.ip.size = 4;
    std::memcpy(e.ip.bytes.data(), &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    e.ip.size = 16;
    std::memcpy(e.ip.bytes.data(), in6->sin6_addr.s6_addr, 16);
    e.ip = unmapped(e.ip);
    e.port = ntohs(in6->sin6_port);
  }
  return e;
}

Endpoint localEndpoint(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // A failed getsockname yields a default Endpoint rather than an error.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return {};
  return fromSockaddr(sa);
}

errors::Error scopeError(const deadline::Scope& scope) {
  std::string err = scope.Err();
  // The timer may mark the scope a moment after its deadline has been seen to pass.
  return NewError(err.empty() ? std::string(deadline::ExceededText) : err);
}

std::optional<int64_t> scopeDeadline(const deadline::Scope& scope) {
  auto d = scope.Deadline();
  // TimePoint::max counts as no deadline, so the waits below pass a null timeout and block until
  // ready.
  if (!d || *d == TimePoint::max()) return std::nullopt;
  return toNanos(*d);
}

// --- Name lookup in a child process -------------------------------------------------------

// What the lookup process writes to its pipe: a header, then count records.
struct LookupHeader {
  // The child writes these structs as raw bytes and the parent reads them back. This holds because
  // both sides are the same program image after fork.
  int32_t gaiError;  // 0, or the getaddrinfo error
  int32_t sysErrno;  // errno, for EAI_SYSTEM
  int32_t count;
};
// addr holds 4 or 16 meaningful bytes according to family; the rest stay zero.
struct LookupRecord {
  int32_t family;
  uint8_t addr[16];
};

// Loops over partial writes and retries EINTR; an error or a zero-byte write returns false.
bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs in the lookup process: asks the system resolver and writes the answer to fd.
[[noreturn]] void lookupChild(const char* host, int family, int socktype, int fd) {
  while (lookupHangs.load()) pause();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  // Zero-initialised so count starts at 0 and both error fields read 0 on success.
  LookupHeader header{};
  header.gaiError = getaddrinfo(host, nullptr, &hints, &res);
  // errno is captured straight after getaddrinfo, before any later call can overwrite it.
  header.sysErrno = header.gaiError == EAI_SYSTEM ? errno : 0;
  LookupRecord records[maxLookupAddrs];
  // Walks the results only when getaddrinfo succeeded, stopping at maxLookupAddrs.
  for (addrinfo* ai = header.gaiError == 0 ? res : nullptr; ai && header.count < maxLookupAddrs; ai = ai->ai_next) {
    LookupRecord& r = records[header.count];
    std::memset(&r, 0, sizeof r);
    if (ai->ai_family == AF_INET) {
      std::memcpy(r.addr, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(r.addr, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      // A non-IP family is skipped without counting, so its zeroed slot is reused by the next
      // result.
      continue;
    }
    r.family = ai->ai_family;
    ++header.count;
  }
  bool ok = writeAll(fd, &header, sizeof header) &&
            writeAll(fd, records, sizeof(LookupRecord) * static_cast<size_t>(header.count));
  // _exit ends the child without running destructors or exit handlers copied from the parent. The
  // status is not examined, since waitpid passes no status pointer.
  _exit(ok ? 0 : 1);
}

// Resolves host in a child process, so that a resolver that hangs can be abandoned at the
// scope's deadline: the child is killed and reaped, and nothing is left behind. scopeEnded
// is set when the scope's deadline cut the lookup short.
Expected<std::vector<Addr>> lookupHost(const std::string& host, int family, int socktype, const deadline::Scope& scope,
                                       bool* scopeEnded) {
  // Prefixes every failure with "lookup <host>: ".
  auto fail = [&host](const std::string& why) { return NewError("lookup " + host + ": " + why); };
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return fail(errnoText(errno));
  FD readEnd(fds[0]);
  FD writeEnd(fds[1]);
  pid_t pid = fork();
  if (pid < 0) return fail(errnoText(errno));
  // lookupChild never returns, so only the parent runs past this line.
  if (pid == 0) lookupChild(host.c_str(), family, socktype, writeEnd.get());
  // The parent drops its write end so that once the child exits, read returns 0 instead of
  // blocking; the failed path relies on this.
  close(writeEnd.release());

  std::vector<uint8_t> got;
  // The answer is complete once the header and count records have arrived. With a 12-byte header
  // and 20-byte records, count 2 needs 12 + 2*20 = 52 bytes.
  auto complete = [&got] {
    if (got.size() < sizeof(LookupHeader)) return false;
    LookupHeader h;
    std::memcpy(&h, got.data(), sizeof h);
    return got.size() >= sizeof h + sizeof(LookupRecord) * static_cast<size_t>(h.count);
  };
  auto deadline = scopeDeadline(scope);
  bool timedOut = false, failed = false;
  int readErr = 0;
  while (!complete()) {
    std::optional<timespec> left;
    if (deadline) {
      left = remaining(*deadline);
      if (!left) {
        timedOut = true;
        break;
      }
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    // With no deadline the timeout is null and ppoll waits until the child writes or exits.
    int rc = ppoll(&p, 1, left ? &*left : nullptr, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      readErr = errno;
      failed = true;
      break;
    }
    // A ppoll timeout loops back, where remaining() now reports the deadline and sets timedOut.
    if (rc == 0) continue;
    uint8_t buf[512];
    ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EOF before a complete answer leaves readErr at 0, which picks the "ended without an answer"
    // text below.
    if (n <= 0) {
      readErr = n < 0 ? errno : 0;
      failed = true;
      break;
    }
    got.insert(got.end(), buf, buf + n);
  }

  // Only a child abandoned early is killed. Every path then reaps it, retrying EINTR, so no zombie
  // is left.
  if (timedOut || failed) kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    *scopeEnded = true;
    // scopeEnded tells callers to return this error as is, without adding dial context.
    return scopeError(scope);
  }
  if (failed) return fail(readErr ? errnoText(readErr) : "lookup process ended without an answer");

  LookupHeader h;
  std::memcpy(&h, got.data(), sizeof h);
  if (h.gaiError == EAI_SYSTEM) return fail(errnoText(h.sysErrno));
  // gai_strerror gives the resolver's text, lower-cased at the start like the other messages.
  if (h.gaiError != 0) return fail(lowerFirst(gai_strerror(h.gaiError)));
  std::vector<Addr> addrs;
  for (int32_t i = 0; i < h.count; ++i) {
    LookupRecord r;
    std::memcpy(&r, got.data() + sizeof h + sizeof r * static_cast<size_t>(i), sizeof r);
    Addr a;
    // Any record family other than AF_INET is read as a 16-byte address.
    a.size = r.family == AF_INET ? 4 : 16;
    std::memcpy(a.bytes.data(), r.addr, a.size);
    addrs.push_back(unmapped(a));
  }
  return addrs;
}

// A value outside the three enumerators admits nothing.
bool familyAllows(Family family, const Addr& a) {
  switch (family) {
    case Family::V4:
      return a.Is4();
    case Family::V6:
      return a.Is6();
    case Family::Any:
      return true;
  }
  return false;
}

// An all-digit string is read as a decimal number and checked after each digit, so "65536" fails
// at its last digit, "080" gives 80 and "" gives 0. Anything else is looked up as a service name
// under tcp or udp, whose s_port is in network byte order.
Expected<uint16_t> parsePort(const std::string& port, bool stream) {
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Like a dialler, an empty port means port 0.
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return NewError("address " + port + ": invalid port");
    }
    return static_cast<uint16_t>(value);
  }
  const char* proto = stream ? "tcp" : "udp";
  servent entry{}, *found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), proto, &entry, buf, sizeof buf, &found) != 0 || !found) {
    return NewError(std::string("lookup ") + proto + "/" + port + ": unknown port");
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

Expected<std::vector<Endpoint>> resolve(const std::string& hostport, Family family, const deadline::Scope& scope,
                                        bool stream, bool* scopeEnded) {
  // A scope that has already ended fails before any parsing or lookup.
  if (scope.Ended()) {
    *scopeEnded = true;
    return scopeError(scope);
  }
  ipaddr::SplitError splitErr;
  auto hp = ipaddr::SplitHostPort(hostport, &splitErr);
  if (!hp) return NewError("address " + hostport + ": " + splitErr.message);
  auto port = parsePort(hp->port, stream);
  if (!port) return port.Err();

  std::vector<Addr> addrs;
  // With Family::Any an empty host takes the IPv4 wildcard; only Family::V6 picks the IPv6 one.
  if (hp->host.empty()) {
    // No host: the local system, reached through the unspecified address.
    addrs.push_back(unspecified(family == Family::V6 ? AF_INET6 : AF_INET));
  } else if (auto ip = ipaddr::Parse(hp->host)) {
    addrs.push_back(unmapped(*ip));  // a numeric host needs no lookup
  } else {
    // Family::Any lets the resolver return both families (AF_UNSPEC); the filter below narrows the
    // result.
    int af = family == Family::V4 ? AF_INET : family == Family::V6 ? AF_INET6 : AF_UNSPEC;
    auto found = lookupHost(hp->host, af, stream ? SOCK_STREAM : SOCK_DGRAM, scope, scopeEnded);
    if (!found) return found.Err();
    addrs = std::move(*found);
  }

  std::vector<Endpoint> out;
  for (const Addr& a : addrs) {
    // Every resolved address gets the same port; addresses the family rules out are dropped.
    if (familyAllows(family, a)) out.push_back(Endpoint{a, *port});
  }
  // Reached when the lookup returned nothing or the filter dropped every address.
  if (out.empty()) return NewError("address " + hp->host + ": no suitable address found");
  return out;
}

// Waits for a non-blocking connect on fd to finish, until the scope's deadline.
Expected<void> finishConnect(int fd, const deadline::Scope& scope, bool* scopeEnded) {
  auto deadline = scopeDeadline(scope);
  for (;;) {
    std::optional<timespec> left;
    if (deadline) {
      left = remaining(*deadline);
      if (!left) {
        *scopeEnded = true;
        return scopeError(scope);
      }
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = ppoll(&p, 1, left ? &*left : nullptr, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return syscallError("connect", errno);
    // A timeout loops back so remaining() can report the passed deadline.
    if (rc == 0) continue;
    // After POLLOUT, SO_ERROR holds the outcome of the connect: 0 on success, else the errno it
    // failed with.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) {
      return syscallError("connect", errno);
    }
    if (soErr != 0) return syscallError("connect", soErr);
    return {};
  }
}

// Opens one socket to remote, bound to local when given.
Expected<std::unique_ptr<Conn>> dialOne(const std::string& network, bool stream, const Endpoint& remote,
                                        std::optional<Addr> local, const deadline::Scope& scope, bool* scopeEnded) {
  // The socket's domain follows the remote address, which unmapped resolution has already reduced
  // to plain IPv4 where possible.
  int domain = remote.ip.Is4() ? AF_INET : AF_INET6;
  FD fd(socket(domain, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return syscallError("socket", errno);
  sockaddr_storage sa;
  if (local) {
    // A wildcard local address binds the wildcard of the remote's family.
    Endpoint bindTo{local->IsUnspecified() ? unspecified(domain) : *local, 0};
    // Port 0 lets the kernel choose the local port.
    socklen_t len = toSockaddr(bindTo, domain, &sa);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) < 0) {
      return syscallError("bind", errno);
    }
  }
  socklen_t len = toSockaddr(remote, domain, &sa);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) < 0) {
    // EINTR is treated like EINPROGRESS, since the connect carries on in the background either
    // way.
    if (errno != EINPROGRESS && errno != EINTR) return syscallError("connect", errno);
    auto done = finishConnect(fd.get(), scope, scopeEnded);
    if (!done) return done.Err();
  }
  // Read after connect, when the kernel has assigned the local address and port.
  Endpoint localEP = localEndpoint(fd.get());
  return std::make_unique<Conn>(fd.release(), stream, localEP, remote, network);
}

Expected<std::unique_ptr<Conn>> dial(const std::string& network, bool stream, const std::string& hostport,
                                     std::optional<Addr> local, Family family, const deadline::Scope& scope) {
  // A network name that fixes the family ("udp4", "tcp6") narrows what family allows.
  if (!network.empty() && network.back() == '4') family = Family::V4;
  if (!network.empty() && network.back() == '6') family = Family::V6;
  bool scopeEnded = false;
  auto remotes = resolve(hostport, family, scope, stream, &scopeEnded);
  if (!remotes) {
    if (scopeEnded) return remotes.Err();
    return WrapError("dial " + network, remotes.Err());
  }
  std::optional<Addr> localIP;
  if (local) localIP = unmapped(*local);
  // A wildcard local address fits remotes of either family.
  bool wildcard = localIP && localIP->IsUnspecified();
  // The text names the local address as given, with port 0.
  std::string source = local ? ipaddr::FormatEndpoint(Endpoint{*local, 0}) : "";

  std::optional<errors::Error> firstErr;
  bool tried = false;
  for (const Endpoint& remote : *remotes) {
    // A specific local address only pairs with remotes of its own family; the others are skipped
    // without counting as tried.
    if (localIP && !wildcard && localIP->Is4() != remote.ip.Is4()) continue;
    tried = true;
    // Checked between attempts so a spent scope stops the loop before another connect.
    if (scope.Ended()) return scopeError(scope);
    auto conn = dialOne(network, stream, remote, localIP, scope, &scopeEnded);
    if (conn) return conn;
    // A deadline hit during an attempt ends the loop at once with the scope's error.
    if (scopeEnded) return conn.Err();
    // Only the first failure is kept; later ones are discarded.
    if (!firstErr) {
      std::string head = "dial " + network + " ";
      if (local) head += source + "->";
      firstErr = WrapError(head + ipaddr::FormatEndpoint(remote), conn.Err());
    }
  }
  // Every remote was skipped for family mismatch, so no connect was attempted.
  if (!tried) {
    return WrapError("dial " + network, NewError("address " + source + ": no suitable address found"));
  }
  return *firstErr;
}

}  // namespace

// --- Conn -----------------------------------------------------------------------------------

Conn::Conn(int fd, bool stream, Endpoint local, Endpoint remote, std::string network)
    : fd_(fd),
      wakeFD_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stream_(stream),
      local_(local),
      remote_(remote),
      network_(network.empty() ? (stream ? "tcp" : "udp") : std::move(network)),
      domain_(local.ip.Is4() ? AF_INET : AF_INET6) {
  // domain_ starts from the local endpoint's family and is replaced by SO_DOMAIN when the kernel
  // reports it. WriteTo depends on it to encode destinations.
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0) domain_ = domain;
  int flags = fcntl(fd_, F_GETFL);
  // Forces non-blocking mode so Read and Write only ever block inside ppoll, where deadlines and
  // Close are honoured.
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

// Conn owns fd_ and closes it here; Close only marks the connection and wakes waiters, leaving
// both descriptors open until destruction.
Conn::~Conn() {
  close(fd_);
  if (wakeFD_ >= 0) close(wakeFD_);
}

void Conn::Close() {
  // The exchange lets only the first Close write to the eventfd; without an eventfd only the flag
  // is set.
  if (closed_.exchange(true) || wakeFD_ < 0) return;
  uint64_t one = 1;
  // The counter stays readable, so every wait from now on wakes at once.
  if (write(wakeFD_, &one, sizeof one) < 0) {
  }
}

// Produces the op, the network and the local endpoint, then "->" and the peer. The peer defaults
// to remote_ when that has an address, so a listener with an empty remote shows no arrow.
std::string Conn::describe(std::string_view op, const Endpoint* peer) const {
  std::string s = std::string(op) + " " + network_ + " " + ipaddr::FormatEndpoint(local_);
  if (!peer && remote_.ip.size != 0) peer = &remote_;
  if (peer) s += "->" + ipaddr::FormatEndpoint(*peer);
  return s;
}

// Closing takes precedence over timeouts. A deadline of 0 means none; any other value that has
// passed is a timeout.
Expected<void> Conn::usable(Wait w) const {
  if (closed_.load()) return NewError(std::string(ClosedText));
  int64_t deadline = (w == Wait::Read ? readDeadline_ : writeDeadline_).load();
  if (deadline != 0 && !remaining(deadline)) return NewError(std::string(TimeoutText));
  return {};
}

Expected<void> Conn::waitReady(Wait w) {
  for (;;) {
    if (auto ok = usable(w); !ok) return ok;
    int64_t deadline = (w == Wait::Read ? readDeadline_ : writeDeadline_).load();
    std::optional<timespec> left;
    if (deadline != 0) {
      left = remaining(deadline);
      // Reaching here means the deadline just passed; the next usable() call returns the timeout.
      if (!left) continue;  // usable() reports the timeout
    }
    pollfd fds[2] = {{fd_, static_cast<short>(w == Wait::Read ? POLLIN : POLLOUT), 0}, {wakeFD_, POLLIN, 0}};
    int rc = ppoll(fds, 2, left ? &*left : nullptr, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return NewError(errnoText(errno));
    // The wake descriptor is checked first, so Close wins even when the socket is ready too.
    if (fds[1].revents != 0) return NewError(std::string(ClosedText));
    // With neither ready the ppoll timed out, and the loop lets usable() report it.
    if (fds[0].revents != 0) return {};
  }
}

Expected<size_t> Conn::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (auto ok = usable(Wait::Read); !ok) return WrapError(describe("read", nullptr), ok.Err());
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // A zero-byte recv is a real result for an empty datagram or an empty buffer. On a stream with
    // room to read it means the peer has closed.
    if (n > 0 || (n == 0 && (!stream_ || buf.empty()))) return static_cast<size_t>(n);
    // End of stream is returned as a bare "EOF", without the describe() context.
    if (n == 0) return NewError("EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return WrapError(describe("read", nullptr), NewError(errnoText(errno)));
    }
    if (auto ok = waitReady(Wait::Read); !ok) return WrapError(describe("read", nullptr), ok.Err());
  }
}

Expected<size_t> Conn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  for (;;) {
    if (auto ok = usable(Wait::Write); !ok) return WrapError(describe("write", nullptr), ok.Err());
    // Resumes from done, so a partial stream send continues with the rest; MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE.
    ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // A datagram goes whole; a stream write goes on until every byte is out.
      if (!stream_ || done == data.size()) return done;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return WrapError(describe("write", nullptr), NewError(errnoText(errno)));
    }
    if (auto ok = waitReady(Wait::Write); !ok) {
      return WrapError(describe("write", nullptr), ok.Err());
    }
  }
}

Expected<size_t> Conn::WriteTo(std::span<const uint8_t> msg, const Endpoint& to) {
  if (stream_) return Write(msg);  // a stream has one peer
  sockaddr_storage sa;
  // Encoded against domain_, so an IPv4 target on an IPv6 socket is sent in mapped form.
  socklen_t len = toSockaddr(to, domain_, &sa);
  for (;;) {
    if (auto ok = usable(Wait::Write); !ok) return WrapError(describe("write", &to), ok.Err());
    ssize_t n = sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return WrapError(describe("write", &to), NewError(errnoText(errno)));
    }
    if (auto ok = waitReady(Wait::Write); !ok) return WrapError(describe("write", &to), ok.Err());
  }
}

// A stream socket reads normally and reports remote_ as the sender.
Expected<PacketConn::Received> Conn::ReadFrom(std::span<uint8_t> buf) {
  if (stream_) {
    auto n = Read(buf);
    if (!n) return n.Err();
    return Received{*n, remote_};
  }
  for (;;) {
    if (auto ok = usable(Wait::Read); !ok) return WrapError(describe("read", nullptr), ok.Err());
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      // A zero address length means recvfrom reported no sender, so remote_ stands in.
      Endpoint from = len > 0 ? fromSockaddr(sa) : remote_;
      return Received{static_cast<size_t>(n), from};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return WrapError(describe("read", nullptr), NewError(errnoText(errno)));
    }
    if (auto ok = waitReady(Wait::Read); !ok) return WrapError(describe("read", nullptr), ok.Err());
  }
}

Endpoint Conn::LocalAddr() const { return local_; }

Endpoint Conn::RemoteAddr() const { return remote_; }

namespace {

// 0 is reserved for no deadline, so a time point exactly at the clock's epoch is stored as 1 ns.
int64_t deadlineNanos(std::optional<TimePoint> t) {
  if (!t) return 0;
  int64_t ns = toNanos(*t);
  return ns == 0 ? 1 : ns;  // 0 means "no deadline"
}

}  // namespace

// Sets read and write deadlines to the same value; passing nullopt clears both.
Expected<void> Conn::SetDeadline(std::optional<TimePoint> t) {
  if (closed_.load()) return WrapError(describe("set", nullptr), NewError(std::string(ClosedText)));
  readDeadline_ = deadlineNanos(t);
  writeDeadline_ = deadlineNanos(t);
  return {};
}

// Only the read deadline changes; the write deadline is left as it was.
Expected<void> Conn::SetReadDeadline(std::optional<TimePoint> t) {
  if (closed_.load()) return WrapError(describe("set", nullptr), NewError(std::string(ClosedText)));
  readDeadline_ = deadlineNanos(t);
  return {};
}

// --- Factories ------------------------------------------------------------------------------

Expected<std::vector<Endpoint>> Resolve(const std::string& hostport, Family family, const deadline::Scope& scope) {
  // Resolves as if for datagrams, so named ports are looked up under "udp".
  bool scopeEnded = false;
  return resolve(hostport, family, scope, false, &scopeEnded);
}

Expected<std::unique_ptr<Conn>> DialUDP(const std::string& network, const std::string& hostport,
                                        std::optional<ipaddr::Addr> local, Family family,
                                        const deadline::Scope& scope) {
  // Takes the shared dial path with stream false, giving a connected datagram socket.
  return dial(network, false, hostport, local, family, scope);
}

Expected<std::unique_ptr<Conn>> DialTCP(const std::string& network, const std::string& hostport,
                                        std::optional<ipaddr::Addr> local, Family family,
                                        const deadline::Scope& scope) {
  // Takes the shared dial path with stream true, waiting for the connect within the scope.
  return dial(network, true, hostport, local, family, scope);
}

Expected<std::unique_ptr<Conn>> ListenUDP(const std::string& network, const Endpoint& local) {
  Endpoint bindTo = local;
  bool wants6 = !network.empty() && network.back() == '6';
  bool wants4 = !network.empty() && network.back() == '4';
  // An endpoint with no IP listens on a wildcard: IPv6 for networks ending in 6, else IPv4.
  if (bindTo.ip.size == 0) bindTo.ip = unspecified(wants6 ? AF_INET6 : AF_INET);
  bindTo.ip = unmapped(bindTo.ip);
  std::string head = "listen " + network + " " + ipaddr::FormatEndpoint(local);
  if (wants4 && !bindTo.ip.Is4()) {
    return WrapError(head, NewError("address " + ipaddr::Format(bindTo.ip) + ": non-IPv4 address"));
  }
  int domain = bindTo.ip.Is4() && !wants6 ? AF_INET : AF_INET6;
  FD fd(socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return WrapError(head, syscallError("socket", errno));
  sockaddr_storage sa;
  socklen_t len = toSockaddr(bindTo, domain, &sa);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) < 0) {
    return WrapError(head, syscallError("bind", errno));
  }
  // Reads back the bound endpoint, so a requested port 0 reports the port the kernel picked.
  Endpoint localEP = localEndpoint(fd.get());
  // A listener has no peer, so its remote endpoint is empty.
  return std::make_unique<Conn>(fd.release(), false, localEP, Endpoint{}, network);
}

// Affects lookups forked after the call; children already running keep the value they inherited.
void SetLookupHangsForTesting(bool hangs) { lookupHangs = hangs; }

}  // namespace sockets
