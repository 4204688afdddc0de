#include "internal/base/sockets/sockets.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

namespace sockets {

using errors::NewError;
using errors::WrapError;
using ipaddr::Addr;

namespace {

bool lookupHangs = false;
std::span<const std::string_view> lookupProgram;

// The resolver's texts, lower-cased at the start like the rest of our texts.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

errors::Error syscallError(const char* call, int err) { return WrapError(call, errors::SystemError(err)); }

// An owned descriptor, closed unless released.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Addr unmapped(const Addr& a) { return a.Unmap4().value_or(a); }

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
  in6->sin6_scope_id = e.zone;
  if (ip.Is4()) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(in6->sin6_addr.s6_addr, mapped, 12);
    std::memcpy(in6->sin6_addr.s6_addr + 12, ip.bytes.data(), 4);
  } else {
    std::memcpy(in6->sin6_addr.s6_addr, ip.bytes.data(), 16);
  }
  return sizeof *in6;
}

}  // namespace

Endpoint FromSockaddr(const sockaddr_storage& sa) {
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

namespace {

Endpoint localEndpoint(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return {};
  return FromSockaddr(sa);
}

// The peer as the kernel has it: a socket connected to 0.0.0.0 talks to 127.0.0.1, and
// answers come from there.
std::optional<Endpoint> remoteEndpoint(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return std::nullopt;
  return FromSockaddr(sa);
}

// The timer may mark the scope a moment after its deadline has been seen to pass: Err() is
// the deadline's error then.
errors::Error scopeError(const deadline::Scope& scope) { return scope.Err(); }

errors::Error closedError() { return NewError(errors::Kind::Cancelled, std::string(ClosedText)); }

// --- Name lookup in a helper process -------------------------------------------------------

// Runs in the lookup process, first thing after fork: it dies with the program (also when the
// program is killed), holds none of the program's descriptors but its answer pipe, keeps no
// terminal or pipe of the caller's open, and blocks no signal.
void detachLookupChild(pid_t parent, int answerFD) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // the parent died before the request above took effect
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (answerFD != LookupAnswerFD && dup2(answerFD, LookupAnswerFD) < 0) _exit(1);
  if (close_range(LookupAnswerFD + 1, ~0U, 0) < 0) _exit(1);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) _exit(1);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd != null && dup2(null, fd) < 0) _exit(1);
  }
  if (null > 2) close(null);
}

// Whether the lookup process may ask the resolver itself when a lookup program is set: when
// nsswitch.conf's hosts line names no source but those built in, or there is no such file.
bool builtinHostSources() {
  int fd = open("/etc/nsswitch.conf", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  static char text[65536];
  size_t size = 0;
  for (ssize_t n; size < sizeof text && (n = read(fd, text + size, sizeof text - size)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    size += static_cast<size_t>(n);
  }
  close(fd);
  return size < sizeof text && HostsUseBuiltinSources(std::string_view(text, size));
}

// Runs in the lookup process: asks the system resolver, and writes the answer to
// LookupAnswerFD. With a lookup program set, only sources that the C library has built in are
// asked in this process; for any other, the program is run in its place.
[[noreturn]] void lookupChild(const char* host, int family, int socktype) {
  while (lookupHangs) pause();
  if (lookupProgram.empty() || builtinHostSources()) AnswerLookup(host, family, socktype, LookupAnswerFD);
  // The program's folder, from which the candidates are named.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) _exit(1);
  std::string_view dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/') + 1);
  char familyText[16], socktypeText[16];
  std::snprintf(familyText, sizeof familyText, "%d", family);
  std::snprintf(socktypeText, sizeof socktypeText, "%d", socktype);
  for (std::string_view candidate : lookupProgram) {
    char path[sizeof self + 256];
    if (dir.size() + candidate.size() >= sizeof path) continue;
    std::memcpy(path, dir.data(), dir.size());
    std::memcpy(path + dir.size(), candidate.data(), candidate.size());
    path[dir.size() + candidate.size()] = '\0';
    char* argv[] = {path, const_cast<char*>(host), familyText, socktypeText, nullptr};
    execv(path, argv);
  }
  _exit(1);
}

// A lookup process, killed (when it has not ended) and reaped when this goes away.
class LookupProcess {
 public:
  explicit LookupProcess(pid_t pid) : pid_(pid) {}
  ~LookupProcess() {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  LookupProcess(const LookupProcess&) = delete;
  LookupProcess& operator=(const LookupProcess&) = delete;

 private:
  pid_t pid_;
};

// Resolves host in a helper process, so that the system resolver (with /etc/hosts and
// nsswitch) is used while the lookup stays bounded by the scope: the loop goes on while it
// runs, and at the scope's end the process is killed and reaped. scopeEnded is set when the
// scope cut the lookup short.
task::Task<Expected<std::vector<Addr>>> lookupHost(std::string host, int family, int socktype,
                                                   const deadline::Scope& scope, bool* scopeEnded) {
  auto fail = [&host](errors::Error why) { return WrapError("lookup " + host, std::move(why)); };
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) co_return fail(errors::SystemError(errno));
  FD readEnd(fds[0]);
  FD writeEnd(fds[1]);
  // The loop reads what has arrived and never waits in read().
  if (fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) < 0) co_return fail(errors::SystemError(errno));
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) co_return fail(errors::SystemError(errno));
  if (pid == 0) {
    detachLookupChild(parent, writeEnd.get());
    lookupChild(host.c_str(), family, socktype);
  }
  LookupProcess child(pid);
  close(writeEnd.release());

  std::vector<uint8_t> got;
  auto complete = [&got] {
    if (got.size() < sizeof(LookupHeader)) return false;
    LookupHeader h;
    std::memcpy(&h, got.data(), sizeof h);
    return got.size() >= sizeof h + sizeof(LookupRecord) * static_cast<size_t>(h.count);
  };
  int readErr = 0;
  bool ended = false;
  while (!ended && !complete()) {
    // A cancelled scope ends the wait as its deadline would.
    if (!co_await task::Ready(scope, readEnd.get(), POLLIN)) {
      *scopeEnded = true;
      co_return scopeError(scope);
    }
    uint8_t buf[512];
    ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      readErr = n < 0 ? errno : 0;
      ended = true;
      continue;
    }
    got.insert(got.end(), buf, buf + n);
  }
  if (!complete()) {
    co_return fail(readErr ? errors::SystemError(readErr) : NewError("lookup process ended without an answer"));
  }

  LookupHeader h;
  std::memcpy(&h, got.data(), sizeof h);
  if (h.gaiError == EAI_SYSTEM) co_return fail(errors::SystemError(h.sysErrno));
  if (h.gaiError == EAI_MEMORY) co_return fail(NewError(errors::Kind::Exhausted, lowerFirst(gai_strerror(h.gaiError))));
  if (h.gaiError != 0) co_return fail(NewError(lowerFirst(gai_strerror(h.gaiError))));
  std::vector<Addr> addrs;
  for (int32_t i = 0; i < h.count; ++i) {
    LookupRecord r;
    std::memcpy(&r, got.data() + sizeof h + sizeof r * static_cast<size_t>(i), sizeof r);
    Addr a;
    a.size = r.family == AF_INET ? 4 : 16;
    std::memcpy(a.bytes.data(), r.addr, a.size);
    addrs.push_back(unmapped(a));
  }
  co_return addrs;
}

bool familyAllows(std::optional<Family> family, const Addr& a) {
  if (!family) return true;
  return *family == Family::V4 ? a.Is4() : a.Is6();
}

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

// A numeric IPv6 host with a zone, "fe80::1%eth0" or "fe80::1%2": the address and the index
// of the interface. nullopt when host is not of that form.
std::optional<Expected<Endpoint>> zonedHost(const std::string& host) {
  auto pct = host.find('%');
  if (pct == std::string::npos) return std::nullopt;
  auto ip = ipaddr::Parse(std::string_view(host).substr(0, pct));
  if (!ip || !ip->Is6()) return std::nullopt;
  std::string zone = host.substr(pct + 1);
  unsigned index = zone.empty() ? 0 : if_nametoindex(zone.c_str());
  if (index == 0 && !zone.empty() &&
      std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }) && zone.size() < 10) {
    index = static_cast<unsigned>(std::stoul(zone));
  }
  if (index == 0) return Expected<Endpoint>(NewError("address " + host + ": unknown zone " + zone));
  return Expected<Endpoint>(Endpoint{*ip, 0, index});
}

// A target split into its host and port, and its endpoint when the host needs no lookup: no
// host (the local system, through the unspecified address), an IP address or a zoned IPv6 one.
struct Target {
  std::string host;
  uint16_t port = 0;
  std::optional<Endpoint> fixed;
};

Expected<Target> parseTarget(const std::string& hostport, std::optional<Family> family, bool stream) {
  ipaddr::SplitError splitErr;
  auto hp = ipaddr::SplitHostPort(hostport, &splitErr);
  if (!hp) return NewError("address " + hostport + ": " + splitErr.message);
  auto port = parsePort(hp->port, stream);
  if (!port) return port.Err();
  Target t;
  t.port = *port;
  if (hp->host.empty()) {
    t.fixed = Endpoint{unspecified(family == Family::V6 ? AF_INET6 : AF_INET), 0};
  } else if (auto ip = ipaddr::Parse(hp->host)) {
    t.fixed = Endpoint{unmapped(*ip), 0};
  } else if (auto zoned = zonedHost(hp->host)) {
    if (!*zoned) return zoned->Err();
    t.fixed = **zoned;
  }
  t.host = std::move(hp->host);
  return t;
}

errors::Error noSuitableAddress(const std::string& host) {
  return NewError("address " + host + ": no suitable address found");
}

task::Task<Expected<std::vector<Endpoint>>> resolve(std::string hostport, std::optional<Family> family, const deadline::Scope& scope,
                                                    bool stream, bool* scopeEnded) {
  if (scope.Ended()) {
    *scopeEnded = true;
    co_return scopeError(scope);
  }
  auto target = parseTarget(hostport, family, stream);
  if (!target) co_return target.Err();

  std::vector<Endpoint> found;
  if (target->fixed) {
    found.push_back(*target->fixed);
  } else {
    int af = family == Family::V4 ? AF_INET : family == Family::V6 ? AF_INET6 : AF_UNSPEC;
    auto addrs = co_await lookupHost(target->host, af, stream ? SOCK_STREAM : SOCK_DGRAM, scope, scopeEnded);
    if (!addrs) co_return addrs.Err();
    for (const Addr& a : *addrs) found.push_back(Endpoint{a, 0});
  }

  std::vector<Endpoint> out;
  for (Endpoint e : found) {
    e.port = target->port;
    if (familyAllows(family, e.ip)) out.push_back(e);
  }
  if (out.empty()) co_return noSuitableAddress(target->host);
  co_return out;
}

// Runs the loop until fd is ready for events, the deadline passes or stop() holds. Returns
// true when it is ready.
Expected<bool> waitFor(eventloop::Loop& loop, int fd, short events, std::optional<TimePoint> deadline,
                       const std::function<bool()>& stop) {
  bool ready = false, timedOut = false;
  eventloop::Watch watch;
  watch.Start(loop, fd, events, [&ready](short) { ready = true; });
  eventloop::Timer timer;
  if (deadline) timer.Start(loop, *deadline, [&timedOut] { timedOut = true; });
  auto ran = loop.RunUntil([&] { return ready || timedOut || stop(); });
  if (!ran) return ran.Err();
  return ready;
}

// The outcome of a non-blocking connect on fd that has become writable.
Expected<void> connectOutcome(int fd) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) return syscallError("connect", errno);
  if (soErr != 0) return syscallError("connect", soErr);
  return {};
}

// Waits for a non-blocking connect on fd to finish, until the scope ends.
task::Task<Expected<void>> finishConnect(int fd, const deadline::Scope& scope, bool* scopeEnded) {
  if (!co_await task::Ready(scope, fd, POLLOUT)) {
    *scopeEnded = true;
    co_return scopeError(scope);
  }
  // Through a local: g++ 12 miscompiles this coroutine when it returns the call's value
  // directly (the awaiting task never enters it).
  auto outcome = connectOutcome(fd);
  co_return outcome;
}

// A socket to remote, bound to local when given, with its connect started: connected when
// the connect has finished (always so for a datagram socket), else still in progress.
struct Opened {
  int fd;  // owned by whoever receives it
  bool connected;
};

Expected<Opened> openSocket(bool stream, const Endpoint& remote, const std::optional<Addr>& local) {
  int domain = remote.ip.Is4() ? AF_INET : AF_INET6;
  FD fd(socket(domain, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return syscallError("socket", errno);
  sockaddr_storage sa;
  if (local) {
    // A wildcard local address binds the wildcard of the remote's family.
    Endpoint bindTo{local->IsUnspecified() ? unspecified(domain) : *local, 0};
    socklen_t len = toSockaddr(bindTo, domain, &sa);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) < 0) return syscallError("bind", errno);
  }
  socklen_t len = toSockaddr(remote, domain, &sa);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0) return Opened{fd.release(), true};
  if (errno != EINPROGRESS && errno != EINTR) return syscallError("connect", errno);
  return Opened{fd.release(), false};
}

// The Conn of fd, whose connect to remote has finished; it owns fd from here on.
std::unique_ptr<Conn> connected(const deadline::Scope& scope, int fd, bool stream, const Endpoint& remote,
                                std::string network) {
  Endpoint localEP = localEndpoint(fd);
  Endpoint remoteEP = remoteEndpoint(fd).value_or(remote);
  return std::make_unique<Conn>(scope.Loop(), fd, stream, localEP, remoteEP, std::move(network));
}

// Opens one socket to remote, bound to local when given.
task::Task<Expected<std::unique_ptr<Conn>>> dialOne(std::string network, bool stream, Endpoint remote,
                                                    std::optional<Addr> local, const deadline::Scope& scope,
                                                    bool* scopeEnded) {
  auto opened = openSocket(stream, remote, local);
  if (!opened) co_return opened.Err();
  FD fd(opened->fd);
  if (!opened->connected) {
    auto done = co_await finishConnect(fd.get(), scope, scopeEnded);
    if (!done) co_return done.Err();
  }
  co_return connected(scope, fd.release(), stream, remote, std::move(network));
}

// The family that a network name fixes ("udp4", "tcp6"), narrowing what family allows.
std::optional<Family> networkFamily(const std::string& network, std::optional<Family> family) {
  if (!network.empty() && network.back() == '4') return Family::V4;
  if (!network.empty() && network.back() == '6') return Family::V6;
  return family;
}

// The text that names the local address as given, with port 0.
std::string sourceText(const std::optional<Addr>& local) {
  return local ? ipaddr::FormatEndpoint(Endpoint{*local, 0}) : "";
}

errors::Error dialError(const std::string& network, const std::optional<Addr>& local, const Endpoint& remote,
                        errors::Error why) {
  std::string head = "dial " + network + " ";
  if (local) head += sourceText(local) + "->";
  return WrapError(head + ipaddr::FormatEndpoint(remote), std::move(why));
}

// Dials a target that needs no lookup without a task: the socket is opened here, and only a
// stream's connect waits, on the loop. The outcome and its texts are those of dial; nullopt
// when the host is a name for the resolver.
std::optional<Expected<std::unique_ptr<Conn>>> dialFixed(const std::string& network, bool stream,
                                                          const std::string& hostport, std::optional<Addr> local,
                                                          std::optional<Family> family, const deadline::Scope& scope) {
  using Result = Expected<std::unique_ptr<Conn>>;
  family = networkFamily(network, family);
  if (scope.Ended()) return Result(scopeError(scope));
  auto target = parseTarget(hostport, family, stream);
  if (!target) return Result(WrapError("dial " + network, target.Err()));
  if (!target->fixed) return std::nullopt;
  Endpoint remote = *target->fixed;
  remote.port = target->port;
  if (!familyAllows(family, remote.ip)) return Result(WrapError("dial " + network, noSuitableAddress(target->host)));
  std::optional<Addr> localIP;
  if (local) localIP = unmapped(*local);
  if (localIP && !localIP->IsUnspecified() && localIP->Is4() != remote.ip.Is4()) {
    return Result(WrapError("dial " + network, noSuitableAddress(sourceText(local))));
  }
  auto opened = openSocket(stream, remote, localIP);
  if (!opened) return Result(dialError(network, local, remote, opened.Err()));
  FD owned(opened->fd);
  if (!opened->connected) {
    const int fd = owned.get();
    auto ready = waitFor(scope.Loop(), fd, POLLOUT, scope.Deadline(), [&scope] { return scope.Ended(); });
    if (!ready) return Result(dialError(network, local, remote, ready.Err()));
    if (!*ready) return Result(scopeError(scope));
    if (auto done = connectOutcome(fd); !done) return Result(dialError(network, local, remote, done.Err()));
  }
  return Result(connected(scope, owned.release(), stream, remote, network));
}

task::Task<Expected<std::unique_ptr<Conn>>> dial(std::string network, bool stream, std::string hostport,
                                                 std::optional<Addr> local, std::optional<Family> family,
                                                 const deadline::Scope& scope) {
  family = networkFamily(network, family);
  bool scopeEnded = false;
  auto remotes = co_await resolve(hostport, family, scope, stream, &scopeEnded);
  if (!remotes) {
    if (scopeEnded) co_return remotes.Err();
    co_return WrapError("dial " + network, remotes.Err());
  }
  std::optional<Addr> localIP;
  if (local) localIP = unmapped(*local);
  bool wildcard = localIP && localIP->IsUnspecified();

  std::optional<errors::Error> firstErr;
  bool tried = false;
  for (const Endpoint& remote : *remotes) {
    if (localIP && !wildcard && localIP->Is4() != remote.ip.Is4()) continue;
    tried = true;
    if (scope.Ended()) co_return scopeError(scope);
    auto conn = co_await dialOne(network, stream, remote, localIP, scope, &scopeEnded);
    if (conn) co_return conn;
    if (scopeEnded) co_return conn.Err();
    if (!firstErr) firstErr = dialError(network, local, remote, conn.Err());
  }
  if (!tried) co_return WrapError("dial " + network, noSuitableAddress(sourceText(local)));
  co_return *firstErr;
}

}  // namespace

// --- Conn -----------------------------------------------------------------------------------

Conn::Conn(eventloop::Loop& loop, int fd, bool stream, Endpoint local, Endpoint remote, std::string network)
    : loop_(loop),
      fd_(fd),
      stream_(stream),
      local_(local),
      remote_(remote),
      network_(network.empty() ? (stream ? "tcp" : "udp") : std::move(network)),
      domain_(local.ip.Is4() ? AF_INET : AF_INET6) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0) domain_ = domain;
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Conn::~Conn() {
  writable_.Stop();
  close(fd_);
}

void Conn::SetQueuedWrites() { queueWrites_ = true; }

Expected<size_t> Conn::sendNow(std::span<const uint8_t> data, const Endpoint* to) {
  for (;;) {
    ssize_t n;
    if (to && !stream_) {
      sockaddr_storage sa;
      socklen_t len = toSockaddr(*to, domain_, &sa);
      n = sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    } else {
      n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return WrapError(describe("write", to), errors::SystemError(errno));
  }
}

Expected<size_t> Conn::queueWrite(std::span<const uint8_t> data, const Endpoint* to) {
  if (auto ok = usable(Wait::Write); !ok) return WrapError(describe("write", to), ok.Err());
  if (queueErr_) return *queueErr_;
  std::span<const uint8_t> rest = data;
  if (queue_.empty()) {
    auto n = sendNow(data, to);
    if (!n) return n.Err();
    // A datagram goes whole or not at all.
    if (*n == data.size() || (!stream_ && *n > 0)) return data.size();
    rest = data.subspan(*n);
  }
  if (queuedBytes_ + rest.size() > MaxQueuedBytes) {
    return WrapError(describe("write", to),
                     errors::NewError(errors::Kind::Exhausted, "send queue full: " + std::to_string(queuedBytes_) +
                                                                   " bytes wait for the peer"));
  }
  queue_.push_back(Queued{std::vector<uint8_t>(rest.begin(), rest.end()),
                          to && !stream_ ? std::optional<Endpoint>(*to) : std::nullopt, 0});
  queuedBytes_ += rest.size();
  if (!writable_.Active()) writable_.Start(loop_, fd_, POLLOUT, [this](short) { flush(); });
  return data.size();
}

void Conn::flush() {
  while (!queue_.empty() && !closed_) {
    Queued& q = queue_.front();
    const std::span<const uint8_t> left = std::span<const uint8_t>(q.bytes).subspan(q.sent);
    auto n = sendNow(left, q.to ? &*q.to : nullptr);
    if (!n) {
      queueErr_ = n.Err();
      break;
    }
    if (*n == 0 && !left.empty()) return;  // no room yet: the watch wakes us again
    q.sent = stream_ ? q.sent + *n : q.bytes.size();
    if (q.sent < q.bytes.size()) continue;
    queuedBytes_ -= q.bytes.size();
    queue_.pop_front();
  }
  // Done, failed or closed: nothing more to wait for.
  queue_.clear();
  queuedBytes_ = 0;
  writable_.Stop();
  if (shutdownQueued_ && !queueErr_ && !closed_) (void)shutdown(fd_, SHUT_WR);
  shutdownQueued_ = false;
}

std::string Conn::describe(std::string_view op, const Endpoint* peer) const {
  std::string s = std::string(op) + " " + network_ + " " + ipaddr::FormatEndpoint(local_);
  if (!peer && remote_.ip.size != 0) peer = &remote_;
  if (peer) s += "->" + ipaddr::FormatEndpoint(*peer);
  return s;
}

Expected<void> Conn::usable(Wait w) const {
  if (closed_) return closedError();
  const auto& deadline = w == Wait::Read ? readDeadline_ : writeDeadline_;
  if (deadline && loop_.Now() >= *deadline) return NewError(errors::Kind::TimedOut, std::string(TimeoutText));
  return {};
}

Expected<void> Conn::waitReady(Wait w) {
  if (auto ok = usable(w); !ok) return ok;
  auto ready = waitFor(loop_, fd_, w == Wait::Read ? POLLIN : POLLOUT, w == Wait::Read ? readDeadline_ : writeDeadline_,
                       [this] { return closed_; });
  if (!ready) return ready.Err();
  return usable(w);
}

Expected<size_t> Conn::Read(std::span<uint8_t> buf) {
  for (;;) {
    auto got = TryReadFrom(buf);
    if (!got) return got.Err();
    if (*got) return (*got)->size;
    if (auto ok = waitReady(Wait::Read); !ok) return WrapError(describe("read", nullptr), ok.Err());
  }
}

Expected<size_t> Conn::Write(std::span<const uint8_t> data) {
  if (queueWrites_) return queueWrite(data, nullptr);
  size_t done = 0;
  for (;;) {
    if (auto ok = usable(Wait::Write); !ok) return WrapError(describe("write", nullptr), ok.Err());
    ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // A datagram goes whole; a stream write goes on until every byte is out.
      if (!stream_ || done == data.size()) return done;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return WrapError(describe("write", nullptr), errors::SystemError(errno));
    }
    if (auto ok = waitReady(Wait::Write); !ok) return WrapError(describe("write", nullptr), ok.Err());
  }
}

Expected<size_t> Conn::WriteTo(std::span<const uint8_t> msg, const Endpoint& to) {
  if (stream_) return Write(msg);  // a stream has one peer
  if (queueWrites_) return queueWrite(msg, &to);
  sockaddr_storage sa;
  socklen_t len = toSockaddr(to, domain_, &sa);
  for (;;) {
    if (auto ok = usable(Wait::Write); !ok) return WrapError(describe("write", &to), ok.Err());
    ssize_t n = sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return WrapError(describe("write", &to), errors::SystemError(errno));
    }
    if (auto ok = waitReady(Wait::Write); !ok) return WrapError(describe("write", &to), ok.Err());
  }
}

Expected<Received> Conn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    auto got = TryReadFrom(buf);
    if (!got) return got.Err();
    if (*got) return **got;
    if (auto ok = waitReady(Wait::Read); !ok) return WrapError(describe("read", nullptr), ok.Err());
  }
}

Expected<std::optional<Received>> Conn::TryReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    if (auto ok = usable(Wait::Read); !ok) return WrapError(describe("read", nullptr), ok.Err());
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n == 0 && stream_ && !buf.empty()) return NewError(errors::Kind::Closed, std::string(EOFText));
    if (n >= 0) {
      Endpoint from = !stream_ && len > 0 ? FromSockaddr(sa) : remote_;
      return std::optional<Received>(Received{static_cast<size_t>(n), from});
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Received>();
    return WrapError(describe("read", nullptr), errors::SystemError(errno));
  }
}

Expected<void> Conn::CloseWrite() {
  if (closed_) return WrapError(describe("close", nullptr), closedError());
  if (queueErr_) return *queueErr_;
  if (!queue_.empty()) {
    shutdownQueued_ = true;
    return {};
  }
  if (shutdown(fd_, SHUT_WR) < 0) return WrapError(describe("close", nullptr), errors::SystemError(errno));
  return {};
}

Expected<void> Conn::SetDeadline(std::optional<TimePoint> t) {
  if (closed_) return WrapError(describe("set", nullptr), closedError());
  readDeadline_ = t;
  writeDeadline_ = t;
  return {};
}

Expected<void> Conn::SetReadDeadline(std::optional<TimePoint> t) {
  if (closed_) return WrapError(describe("set", nullptr), closedError());
  readDeadline_ = t;
  return {};
}

// --- Factories ------------------------------------------------------------------------------

task::Task<Expected<std::vector<Endpoint>>> AsyncResolve(std::string hostport, std::optional<Family> family,
                                                         const deadline::Scope& scope) {
  bool scopeEnded = false;
  co_return co_await resolve(std::move(hostport), family, scope, false, &scopeEnded);
}

task::Task<Expected<std::unique_ptr<Conn>>> AsyncDialUDP(std::string network, std::string hostport,
                                                         std::optional<ipaddr::Addr> local, std::optional<Family> family,
                                                         const deadline::Scope& scope) {
  return dial(std::move(network), false, std::move(hostport), local, family, scope);
}

task::Task<Expected<std::unique_ptr<Conn>>> AsyncDialTCP(std::string network, std::string hostport,
                                                         std::optional<ipaddr::Addr> local, std::optional<Family> family,
                                                         const deadline::Scope& scope) {
  return dial(std::move(network), true, std::move(hostport), local, family, scope);
}

namespace {

// The outcome of a task that the loop ran to its end; the loop's own failure otherwise.
template <class T>
Expected<T> flatten(Expected<Expected<T>> ran) {
  if (!ran) return ran.Err();
  return std::move(ran.Value());
}

}  // namespace

Expected<std::vector<Endpoint>> Resolve(const std::string& hostport, std::optional<Family> family, const deadline::Scope& scope) {
  return flatten(task::Run(scope.Loop(), AsyncResolve(hostport, family, scope)));
}

Expected<std::unique_ptr<Conn>> DialUDP(const std::string& network, const std::string& hostport,
                                        std::optional<ipaddr::Addr> local, std::optional<Family> family, const deadline::Scope& scope) {
  if (auto now = dialFixed(network, false, hostport, local, family, scope)) return std::move(*now);
  return flatten(task::Run(scope.Loop(), AsyncDialUDP(network, hostport, local, family, scope)));
}

Expected<std::unique_ptr<Conn>> DialTCP(const std::string& network, const std::string& hostport,
                                        std::optional<ipaddr::Addr> local, std::optional<Family> family, const deadline::Scope& scope) {
  if (auto now = dialFixed(network, true, hostport, local, family, scope)) return std::move(*now);
  return flatten(task::Run(scope.Loop(), AsyncDialTCP(network, hostport, local, family, scope)));
}

Expected<std::unique_ptr<Conn>> ListenUDP(eventloop::Loop& loop, const std::string& network, const Endpoint& local) {
  Endpoint bindTo = local;
  bool wants6 = !network.empty() && network.back() == '6';
  bool wants4 = !network.empty() && network.back() == '4';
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
  Endpoint localEP = localEndpoint(fd.get());
  return std::make_unique<Conn>(loop, fd.release(), false, localEP, Endpoint{}, network);
}

void SetLookupHangsForTesting(bool hangs) { lookupHangs = hangs; }

bool HostsUseBuiltinSources(std::string_view nsswitchConf) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::string_view rest = nsswitchConf;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    line = line.substr(0, line.find('#'));
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    if (line.substr(0, 6) != "hosts:") continue;
    line.remove_prefix(6);
    // Sources, with action items in brackets after them.
    int depth = 0;
    bool any = false;
    while (!line.empty()) {
      const char c = line.front();
      if (c == '[' || c == ']') depth += c == '[' ? 1 : -1;
      if (c == '[' || c == ']' || space(c)) {
        line.remove_prefix(1);
        continue;
      }
      size_t end = 0;
      while (end < line.size() && !space(line[end]) && line[end] != '[' && line[end] != ']') ++end;
      std::string_view word = line.substr(0, end);
      line.remove_prefix(end);
      if (depth > 0) continue;
      if (word != "files" && word != "dns") return false;
      any = true;
    }
    return any;
  }
  // Without a hosts line the C library asks dns, then files.
  return true;
}

void UseLookupProgram(std::span<const std::string_view> candidates) { lookupProgram = candidates; }

}  // namespace sockets
