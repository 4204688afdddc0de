#include "internal/base/sockets/sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>

// Endpoints in failure messages as the program prints them, with the zone when there is one.
namespace ipaddr {
static void PrintTo(const Endpoint& e, std::ostream* os) {
  *os << FormatEndpoint(e);
  if (e.zone != 0) *os << " zone " << e.zone;
}
}  // namespace ipaddr

namespace sockets {
namespace {

using namespace std::chrono_literals;
using deadline::Clock;
using ipaddr::FormatEndpoint;
using ipaddr::V4;

const ipaddr::Addr loopback4 = V4(127, 0, 0, 1);
const ipaddr::Addr loopback6 = *ipaddr::Parse("::1");

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string textOf(std::span<const uint8_t> b, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

// The error message of a call, or "no error".
template <class T>
std::string errorOf(const Expected<T>& r) {
  return r ? "no error" : r.Err().Message();
}

// A bound on every call that waits on the steady clock, so that a fault fails the test
// instead of hanging it.
TimePoint safety() { return Clock::now() + 10s; }

int countOpenFDs() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (readdir(dir)) ++n;
  closedir(dir);
  return n;
}

std::unique_ptr<Conn> listen4(eventloop::Loop& loop) {
  auto conn = ListenUDP(loop, "udp4", {loopback4, 0});
  EXPECT_TRUE(conn) << conn.Err().Message();
  return conn ? std::move(*conn) : nullptr;
}

// A loopback UDP port with no socket behind it.
uint16_t closedUDPPort(eventloop::Loop& loop) { return listen4(loop)->LocalAddr().port; }

// A plain TCP socket on 127.0.0.1, listening or only bound (which refuses connections).
class TCPPort {
 public:
  explicit TCPPort(bool listening, int backlog = 4) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, backlog), 0);
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~TCPPort() { close(fd_); }
  int fd() const { return fd_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Moves a hand-set clock by step at every round of the loop: it watches a descriptor that is
// always ready. A socket call can then wait on the hand-set clock without real time passing.
class Ticker {
 public:
  Ticker(eventloop::Loop& loop, eventloop::ManualTime& time, std::chrono::nanoseconds step)
      : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    watch_.Start(loop, fd_, POLLOUT, [&time, step](short) { time.Advance(step); });
  }
  ~Ticker() {
    watch_.Stop();
    close(fd_);
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  int fd_;
  eventloop::Watch watch_;
};

// --- Processes, as /proc shows them ---------------------------------------------------------

// The fields of /proc/<pid>/stat after the command name: state, then the parent's pid.
struct ProcStat {
  char state = '?';
  pid_t parent = 0;
};

std::optional<ProcStat> procStat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  // The command name is in parentheses and may hold anything, parentheses included.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat s;
  if (!(rest >> s.state >> s.parent)) return std::nullopt;
  return s;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = readdir(dir)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    pid_t pid = static_cast<pid_t>(std::stol(e->d_name));
    auto s = procStat(pid);  // nullopt when it has gone meanwhile
    if (s && s->parent == parent) out.push_back(pid);
  }
  closedir(dir);
  return out;
}

// The only child of this process once it sleeps, which a hanging lookup process does as soon
// as it is ready to ask the resolver.
std::optional<pid_t> sleepingOnlyChild() {
  auto kids = childrenOf(getpid());
  if (kids.size() != 1) return std::nullopt;
  auto s = procStat(kids[0]);
  if (!s || s->state != 'S') return std::nullopt;
  return kids[0];
}

// Each open descriptor of pid and what it refers to ("/dev/null", "pipe:[1234]").
std::map<int, std::string> openFDs(pid_t pid) {
  std::map<int, std::string> out;
  const std::string dirName = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(dirName.c_str());
  if (!dir) return out;
  while (const dirent* e = readdir(dir)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    char target[256];
    ssize_t n = readlink((dirName + "/" + e->d_name).c_str(), target, sizeof target);
    if (n < 0) continue;  // the directory's own descriptor, closed by now
    out[std::stoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
  }
  closedir(dir);
  return out;
}

// A field of /proc/<pid>/status ("SigBlk"), without its name.
std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// What this thread has used of the processor so far, and how often it went to sleep.
struct ThreadUse {
  std::chrono::microseconds cpu{0};
  long sleeps = 0;
};

ThreadUse threadUse() {
  rusage u{};
  EXPECT_EQ(getrusage(RUSAGE_THREAD, &u), 0);
  return ThreadUse{std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec),
                   u.ru_nvcsw};
}

// Reaped: no child process of ours is left, running or as a zombie.
bool noChildren() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// --- UDP ------------------------------------------------------------------------------------

TEST(UDP, DialedSocketExchangesDatagramsWithListener) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto server = listen4(loop);
  auto client = DialUDP("udp", FormatEndpoint(server->LocalAddr()), std::nullopt, std::nullopt, root);
  ASSERT_TRUE(client) << client.Err().Message();
  Conn& c = **client;
  EXPECT_EQ(&c.Loop(), &loop);
  ASSERT_TRUE(c.SetDeadline(safety()));
  ASSERT_TRUE(server->SetDeadline(safety()));
  EXPECT_EQ(c.RemoteAddr(), server->LocalAddr());
  EXPECT_EQ(c.LocalAddr().ip, loopback4);
  EXPECT_NE(c.LocalAddr().port, 0);
  EXPECT_EQ(server->RemoteAddr(), Endpoint{});

  uint8_t buf[64];
  auto nothing = server->TryReadFrom(buf);
  ASSERT_TRUE(nothing) << nothing.Err().Message();
  EXPECT_FALSE(nothing->has_value());  // nothing has arrived, and TryReadFrom does not wait

  auto sent = c.Write(bytesOf("ping"));
  ASSERT_TRUE(sent) << sent.Err().Message();
  EXPECT_EQ(*sent, 4u);
  auto got = server->ReadFrom(buf);
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_EQ(textOf(buf, got->size), "ping");
  EXPECT_EQ(got->from, c.LocalAddr());  // the listener sees the sender

  ASSERT_TRUE(server->WriteTo(bytesOf("pong!"), got->from));
  auto n = c.Read(buf);
  ASSERT_TRUE(n) << n.Err().Message();
  EXPECT_EQ(textOf(buf, *n), "pong!");

  // ReadFrom on the connected socket names the peer; a long datagram is cut to the buffer.
  ASSERT_TRUE(server->WriteTo(bytesOf("0123456789"), c.LocalAddr()));
  uint8_t small[4];
  auto from = c.ReadFrom(small);
  ASSERT_TRUE(from) << from.Err().Message();
  EXPECT_EQ(textOf(small, from->size), "0123");
  EXPECT_EQ(from->from, server->LocalAddr());

  ASSERT_TRUE(server->WriteTo(bytesOf("late"), c.LocalAddr()));
  auto arrived = c.TryReadFrom(buf);
  ASSERT_TRUE(arrived) << arrived.Err().Message();
  ASSERT_TRUE(arrived->has_value());
  EXPECT_EQ(textOf(buf, (*arrived)->size), "late");
  EXPECT_EQ((*arrived)->from, server->LocalAddr());
}

TEST(UDP, IPv6LoopbackAndLocalAddresses) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto server6 = ListenUDP(loop, "udp", {loopback6, 0});
  ASSERT_TRUE(server6) << server6.Err().Message();
  auto server4 = listen4(loop);
  struct Case {
    const char* name;
    std::string server;
    std::optional<ipaddr::Addr> local;
    ipaddr::Addr wantLocal;
  };
  const Case cases[] = {
      {"v6 server", FormatEndpoint((*server6)->LocalAddr()), std::nullopt, loopback6},
      {"v4 local", FormatEndpoint(server4->LocalAddr()), loopback4, loopback4},
      {"mapped local", FormatEndpoint(server4->LocalAddr()), *ipaddr::Parse("::ffff:127.0.0.1"), loopback4},
      {"wildcard v4 local to v6 server", FormatEndpoint((*server6)->LocalAddr()), V4(0, 0, 0, 0), loopback6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialUDP("udp", c.server, c.local, std::nullopt, root);
    ASSERT_TRUE(conn) << conn.Err().Message();
    EXPECT_EQ((*conn)->LocalAddr().ip, c.wantLocal);
    EXPECT_EQ(FormatEndpoint((*conn)->RemoteAddr()), c.server);
  }
}

// The system routes the wildcard address (0.0.0.0, ::) to the loopback address, and the peer
// of the socket, where answers come from, is the loopback address.
TEST(UDP, DialToTheWildcardAddressTalksToLoopback) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto server4 = listen4(loop);
  auto server6 = ListenUDP(loop, "udp6", {loopback6, 0});
  ASSERT_TRUE(server6) << server6.Err().Message();
  const std::string port4 = std::to_string(server4->LocalAddr().port);
  const std::string port6 = std::to_string((*server6)->LocalAddr().port);
  struct Case {
    std::string network;
    std::string hostport;
    std::optional<Family> family;
    Conn& server;
  };
  const Case cases[] = {
      {"udp", "0.0.0.0:" + port4, std::nullopt, *server4},           // IPv4 wildcard
      {"udp", "[::ffff:0.0.0.0]:" + port4, std::nullopt, *server4},  // the same, mapped
      {"udp", ":" + port4, std::nullopt, *server4},                  // no host
      {"udp4", ":" + port4, Family::V4, *server4},                  // no host, IPv4 only
      {"udp", "[::]:" + port6, std::nullopt, **server6},             // IPv6 wildcard
      {"udp6", ":" + port6, Family::V6, **server6},                 // no host, IPv6 only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.hostport);
    auto conn = DialUDP(c.network, c.hostport, std::nullopt, c.family, root);
    ASSERT_TRUE(conn) << conn.Err().Message();
    Conn& client = **conn;
    EXPECT_EQ(client.RemoteAddr(), c.server.LocalAddr());
    ASSERT_TRUE(client.SetDeadline(safety()));
    ASSERT_TRUE(c.server.SetDeadline(safety()));

    ASSERT_TRUE(client.Write(bytesOf("ping")));
    uint8_t buf[16];
    auto got = c.server.ReadFrom(buf);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(got->from, client.LocalAddr());
    ASSERT_TRUE(c.server.WriteTo(bytesOf("pong"), got->from));
    auto answer = client.ReadFrom(buf);
    ASSERT_TRUE(answer) << answer.Err().Message();
    EXPECT_EQ(textOf(buf, answer->size), "pong");
    EXPECT_EQ(answer->from, client.RemoteAddr());
  }
}

TEST(UDP, DialErrors) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto server = listen4(loop);
  std::string v4Server = FormatEndpoint(server->LocalAddr());
  struct Case {
    const char* name;
    std::string network;
    std::string hostport;
    std::optional<ipaddr::Addr> local;
    std::optional<Family> family;
    std::string want;
  };
  const Case cases[] = {
      {"v6 local, v4 server", "udp", v4Server, loopback6, std::nullopt,
       "dial udp: address [::1]:0: no suitable address found"},
      {"v6 server, v4 only", "udp4", "[::1]:3478", std::nullopt, Family::V4,
       "dial udp4: address ::1: no suitable address found"},
      {"missing port", "udp", "127.0.0.1", std::nullopt, std::nullopt,
       "dial udp: address 127.0.0.1: missing port in address"},
      {"port out of range", "udp", "127.0.0.1:65536", std::nullopt, std::nullopt,
       "dial udp: address 65536: invalid port"},
      {"unknown service", "udp", "127.0.0.1:no-such-service", std::nullopt, std::nullopt,
       "dial udp: lookup udp/no-such-service: unknown port"},
      {"unassignable local", "udp", v4Server, V4(192, 0, 2, 99), std::nullopt,
       "dial udp 192.0.2.99:0->" + v4Server + ": bind: cannot assign requested address"},
      {"unknown zone name", "udp", "[fe80::1%no-such-if]:3478", std::nullopt, std::nullopt,
       "dial udp: address fe80::1%no-such-if: unknown zone no-such-if"},
      {"zone number out of range", "udp6", "[fe80::1%4294967296]:3478", std::nullopt, Family::V6,
       "dial udp6: address fe80::1%4294967296: unknown zone 4294967296"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialUDP(c.network, c.hostport, c.local, c.family, root);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.Err().Message(), c.want);
  }
}

TEST(UDP, ConnectedSocketReportsRefusal) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto conn = DialUDP("udp", "127.0.0.1:" + std::to_string(closedUDPPort(loop)), std::nullopt, std::nullopt, root);
  ASSERT_TRUE(conn) << conn.Err().Message();
  Conn& c = **conn;
  ASSERT_TRUE(c.SetDeadline(safety()));
  ASSERT_TRUE(c.Write(bytesOf("x")));
  uint8_t buf[16];
  auto n = c.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.Err().Message(), "read udp " + FormatEndpoint(c.LocalAddr()) + "->" + FormatEndpoint(c.RemoteAddr()) +
                                   ": connection refused");
  EXPECT_EQ(n.Err().kind(), errors::Kind::Refused);
}

TEST(ListenUDP, BindsTheGivenOrTheWildcardAddress) {
  eventloop::Loop loop;
  struct Case {
    std::string network;
    Endpoint local;
    ipaddr::Addr want;
  };
  const Case cases[] = {
      {"udp4", {loopback4, 0}, loopback4},                          // as given
      {"udp", {*ipaddr::Parse("::ffff:127.0.0.1"), 0}, loopback4},  // mapped: the IPv4 address
      {"udp6", {loopback6, 0}, loopback6},                          // as given
      {"udp", {}, V4(0, 0, 0, 0)},                                  // no address: IPv4 wildcard
      {"udp4", {}, V4(0, 0, 0, 0)},                                 // no address: IPv4 wildcard
      {"udp6", {}, *ipaddr::Parse("::")},                           // no address: IPv6 wildcard
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + FormatEndpoint(c.local));
    auto conn = ListenUDP(loop, c.network, c.local);
    ASSERT_TRUE(conn) << conn.Err().Message();
    EXPECT_EQ((*conn)->LocalAddr().ip, c.want);
    EXPECT_NE((*conn)->LocalAddr().port, 0);
    EXPECT_EQ(&(*conn)->Loop(), &loop);
  }
}

TEST(ListenUDP, Errors) {
  eventloop::Loop loop;
  struct Case {
    std::string network;
    Endpoint local;
    std::string want;
  };
  const Case cases[] = {
      {"udp4", {loopback6, 0}, "listen udp4 [::1]:0: address ::1: non-IPv4 address"},
      {"udp", {V4(192, 0, 2, 99), 0}, "listen udp 192.0.2.99:0: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + FormatEndpoint(c.local));
    auto conn = ListenUDP(loop, c.network, c.local);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.Err().Message(), c.want);
  }
}

// --- Deadlines and Close --------------------------------------------------------------------

TEST(Conn, DeadlineThatHasPassedFailsEveryCallAtOnce) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto server = listen4(loop);
  auto conn = DialUDP("udp4", FormatEndpoint(server->LocalAddr()), std::nullopt, Family::V4, root);
  ASSERT_TRUE(conn) << conn.Err().Message();
  Conn& c = **conn;
  const std::string head = "udp4 " + FormatEndpoint(c.LocalAddr()) + "->" + FormatEndpoint(c.RemoteAddr());
  uint8_t buf[16];

  struct Call {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  // The sends could go out at once, and are failed all the same.
  const Call calls[] = {
      {"Read", [&] { return errorOf(c.Read(buf)); }, "read " + head + ": i/o timeout"},
      {"ReadFrom", [&] { return errorOf(c.ReadFrom(buf)); }, "read " + head + ": i/o timeout"},
      {"TryReadFrom", [&] { return errorOf(c.TryReadFrom(buf)); }, "read " + head + ": i/o timeout"},
      {"Write", [&] { return errorOf(c.Write(bytesOf("x"))); }, "write " + head + ": i/o timeout"},
      {"WriteTo", [&] { return errorOf(c.WriteTo(bytesOf("x"), server->LocalAddr())); },
       "write " + head + ": i/o timeout"},
  };
  struct Deadline {
    const char* name;
    TimePoint at;
  };
  const Deadline deadlines[] = {
      {"a second ago", loop.Now() - 1s},
      {"now", loop.Now()},
      {"the start of the clock", TimePoint::min()},
  };
  for (const auto& d : deadlines) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(c.SetDeadline(d.at));
    for (const auto& call : calls) {
      SCOPED_TRACE(call.name);
      EXPECT_EQ(call.run(), call.want);
    }
  }
  EXPECT_FALSE(c.Closed());

  auto r = c.Read(buf);
  ASSERT_FALSE(r);
  ASSERT_NE(r.Err().Cause(), nullptr);
  EXPECT_EQ(r.Err().Cause()->Message(), TimeoutText);
  EXPECT_EQ(r.Err().kind(), errors::Kind::TimedOut);

  // A read deadline leaves writes alone.
  ASSERT_TRUE(c.SetDeadline(std::nullopt));
  ASSERT_TRUE(c.SetReadDeadline(TimePoint::min()));
  EXPECT_EQ(errorOf(c.Write(bytesOf("x"))), "no error");
  EXPECT_EQ(errorOf(c.Read(buf)), "read " + head + ": i/o timeout");

  // The listener's text has no peer.
  ASSERT_TRUE(server->SetReadDeadline(loop.Now()));
  EXPECT_EQ(errorOf(server->ReadFrom(buf)), "read udp4 " + FormatEndpoint(server->LocalAddr()) + ": i/o timeout");
}

// A Read that waits is ended by its deadline, or by a Close() that a loop callback makes: a
// timer of the loop, or the end of a deadline scope. Each on a hand-set clock, where the end
// comes exactly when due, and on the steady clock.
TEST(Conn, WaitingReadEndsAtDeadlineOrCloseFromTheLoop) {
  enum class Ender { ReadDeadline, ScopeEnd, LoopTimer, EarlierOfTimerAndDeadline };
  struct Case {
    const char* name;
    Ender ender;
    std::string_view wantCause;
  };
  const Case cases[] = {
      {"read deadline", Ender::ReadDeadline, TimeoutText},
      {"OnEnd of a deadline scope closes", Ender::ScopeEnd, ClosedText},
      {"loop timer closes", Ender::LoopTimer, ClosedText},
      {"close before the read deadline", Ender::EarlierOfTimerAndDeadline, ClosedText},
  };
  for (bool handSet : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (handSet ? ", hand-set clock" : ", steady clock"));
      eventloop::ManualTime hand;
      eventloop::Loop loop(handSet ? static_cast<const eventloop::TimeSource&>(hand) : eventloop::SteadyTime());
      std::optional<Ticker> ticker;
      if (handSet) ticker.emplace(loop, hand, 1ms);
      deadline::Scope root(loop);
      auto server = listen4(loop);
      auto conn = DialUDP("udp", FormatEndpoint(server->LocalAddr()), std::nullopt, std::nullopt, root);
      ASSERT_TRUE(conn) << conn.Err().Message();
      Conn& client = **conn;
      const TimePoint start = loop.Now();
      // Closes the socket if nothing else ends the read, so that a fault fails instead of hanging.
      eventloop::Timer safetyClose;
      safetyClose.Start(loop, start + 10s, [&client] { client.Close(); });

      deadline::Scope scope(root, 30ms);
      eventloop::Timer closer;
      TimePoint want = start + 30ms;
      switch (c.ender) {
        case Ender::ReadDeadline:
          ASSERT_TRUE(client.SetReadDeadline(want));
          break;
        case Ender::ScopeEnd:
          scope.OnEnd([&client] { client.Close(); });
          want = *scope.Deadline();
          break;
        case Ender::LoopTimer:
          closer.Start(loop, want, [&client] { client.Close(); });
          break;
        case Ender::EarlierOfTimerAndDeadline:
          ASSERT_TRUE(client.SetReadDeadline(start + 50ms));
          closer.Start(loop, want, [&client] { client.Close(); });
          break;
      }
      uint8_t buf[16];
      auto n = client.Read(buf);
      const TimePoint ended = loop.Now();
      ASSERT_FALSE(n);
      EXPECT_EQ(n.Err().Message(), "read udp " + FormatEndpoint(client.LocalAddr()) + "->" +
                                       FormatEndpoint(client.RemoteAddr()) + ": " + std::string(c.wantCause));
      if (handSet) {
        EXPECT_EQ(ended, want);
      } else {
        EXPECT_GE(ended, want);
        EXPECT_LT(ended, start + 10s);
      }
    }
  }
}

// The read waits in the kernel with its deadline, at the far end of the clock, as the only
// timer: the datagram comes from a kernel timer, not from a timer of the loop.
TEST(Conn, DeadlineAtTheEndOfTheClockNeverFires) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto server = listen4(loop);
  auto conn = DialUDP("udp", FormatEndpoint(server->LocalAddr()), std::nullopt, std::nullopt, root);
  ASSERT_TRUE(conn) << conn.Err().Message();
  Conn& c = **conn;
  ASSERT_TRUE(c.SetDeadline(TimePoint::max()));

  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  ASSERT_GE(timer, 0);
  constexpr auto wait = 50ms;
  itimerspec in{};
  in.it_value.tv_nsec = std::chrono::nanoseconds(wait).count();
  ASSERT_EQ(timerfd_settime(timer, 0, &in, nullptr), 0);
  eventloop::Watch sender;
  sender.Start(loop, timer, POLLIN, [&](short) {
    sender.Stop();
    EXPECT_TRUE(server->WriteTo(bytesOf("late"), c.LocalAddr()));
  });

  const ThreadUse before = threadUse();
  const TimePoint start = Clock::now();
  uint8_t buf[16];
  auto n = c.Read(buf);
  const auto waited = Clock::now() - start;
  const ThreadUse after = threadUse();
  close(timer);
  ASSERT_TRUE(n) << n.Err().Message();
  EXPECT_EQ(textOf(buf, *n), "late");
  EXPECT_GE(waited, wait);
  // Asleep in the kernel, not polling in a loop that does not wait: such a loop never sleeps,
  // and takes much of the wait's processor time even on a busy machine.
  EXPECT_GE(after.sleeps - before.sleeps, 1);
  EXPECT_LT(after.cpu - before.cpu, wait / 5) << "the read used " << (after.cpu - before.cpu).count() << "us";
}

TEST(Conn, ClosedConnFailsEveryCall) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto server = listen4(loop);
  auto conn = DialUDP("udp", FormatEndpoint(server->LocalAddr()), std::nullopt, std::nullopt, root);
  ASSERT_TRUE(conn) << conn.Err().Message();
  Conn& c = **conn;
  const std::string head = "udp " + FormatEndpoint(c.LocalAddr()) + "->" + FormatEndpoint(c.RemoteAddr());
  const std::string closed = ": use of closed network connection";
  const Endpoint elsewhere{loopback4, 9};
  // Something has arrived, and a send could go out, yet the calls fail.
  ASSERT_TRUE(server->WriteTo(bytesOf("x"), c.LocalAddr()));
  EXPECT_FALSE(c.Closed());
  c.Close();
  EXPECT_TRUE(c.Closed());
  c.Close();  // twice is harmless

  uint8_t buf[16];
  struct Call {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  const Call calls[] = {
      {"Read", [&] { return errorOf(c.Read(buf)); }, "read " + head + closed},
      {"ReadFrom", [&] { return errorOf(c.ReadFrom(buf)); }, "read " + head + closed},
      {"TryReadFrom", [&] { return errorOf(c.TryReadFrom(buf)); }, "read " + head + closed},
      {"Write", [&] { return errorOf(c.Write(bytesOf("x"))); }, "write " + head + closed},
      {"WriteTo", [&] { return errorOf(c.WriteTo(bytesOf("x"), elsewhere)); },
       "write udp " + FormatEndpoint(c.LocalAddr()) + "->127.0.0.1:9" + closed},
      {"SetDeadline", [&] { return errorOf(c.SetDeadline(safety())); }, "set " + head + closed},
      {"SetReadDeadline", [&] { return errorOf(c.SetReadDeadline(safety())); }, "set " + head + closed},
      {"CloseWrite", [&] { return errorOf(c.CloseWrite()); }, "close " + head + closed},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(call.run(), call.want);
  }
  auto w = c.Write(bytesOf("x"));
  ASSERT_FALSE(w);
  ASSERT_NE(w.Err().Cause(), nullptr);
  EXPECT_EQ(w.Err().Cause()->Message(), ClosedText);
  EXPECT_EQ(w.Err().kind(), errors::Kind::Cancelled);
}

// A call that waits runs the loop from inside a callback of the loop; the round that ran the
// callback must go on with its own view of which descriptors were ready.
TEST(Conn, WaitingCallInsideALoopCallback) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto server = listen4(loop);
  auto outer = DialUDP("udp", FormatEndpoint(server->LocalAddr()), std::nullopt, std::nullopt, root);
  auto inner = DialUDP("udp", FormatEndpoint(server->LocalAddr()), std::nullopt, std::nullopt, root);
  ASSERT_TRUE(outer && inner);
  ASSERT_TRUE((*outer)->SetDeadline(safety()));
  ASSERT_TRUE((*inner)->SetDeadline(safety()));

  int trigger[2], idle[2];
  ASSERT_EQ(pipe2(trigger, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(idle, O_CLOEXEC | O_NONBLOCK), 0);
  std::string innerGot;
  std::vector<short> idleSeen;
  eventloop::Watch onTrigger, onIdle;
  onTrigger.Start(loop, trigger[0], POLLIN, [&](short) {
    onTrigger.Stop();
    // The answers come a little later, from a timer that the inner wait runs, so that both
    // sockets are ready in the last round of the inner wait.
    eventloop::Timer answer;
    answer.Start(loop, loop.Now() + 5ms, [&] {
      EXPECT_TRUE(server->WriteTo(bytesOf("outer"), (*outer)->LocalAddr()));
      EXPECT_TRUE(server->WriteTo(bytesOf("inner"), (*inner)->LocalAddr()));
    });
    uint8_t buf[16];
    auto n = (*inner)->Read(buf);
    innerGot = n ? textOf(buf, *n) : n.Err().Message();
  });
  onIdle.Start(loop, idle[0], POLLIN, [&](short revents) { idleSeen.push_back(revents); });
  ASSERT_EQ(write(trigger[1], "t", 1), 1);

  uint8_t buf[16];
  auto n = (*outer)->Read(buf);
  ASSERT_TRUE(n) << n.Err().Message();
  EXPECT_EQ(textOf(buf, *n), "outer");
  EXPECT_EQ(innerGot, "inner");
  EXPECT_TRUE(idleSeen.empty()) << "a watch on a descriptor that never became ready ran";
  onIdle.Stop();
  for (int fd : {trigger[0], trigger[1], idle[0], idle[1]}) close(fd);
}

// --- TCP ------------------------------------------------------------------------------------

TEST(TCP, ConnectsAndExchangesBytes) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  deadline::Scope scope(root, 10s);
  TCPPort listener(true);
  auto conn = DialTCP("tcp4", listener.HostPort(), loopback4, Family::V4, scope);
  ASSERT_TRUE(conn) << conn.Err().Message();
  Conn& c = **conn;
  ASSERT_TRUE(c.SetDeadline(safety()));
  int peer = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(c.RemoteAddr(), (Endpoint{loopback4, listener.port()}));
  EXPECT_EQ(c.LocalAddr().ip, loopback4);

  ASSERT_TRUE(c.Write(bytesOf("hello")));
  char got[16];
  ASSERT_EQ(recv(peer, got, sizeof got, 0), 5);
  EXPECT_EQ(std::string(got, 5), "hello");

  uint8_t buf[16];
  auto nothing = c.TryReadFrom(buf);
  ASSERT_TRUE(nothing) << nothing.Err().Message();
  EXPECT_FALSE(nothing->has_value());

  // Our end of sending: the peer reads its end, and can still send to us.
  ASSERT_TRUE(c.CloseWrite());
  ASSERT_EQ(recv(peer, got, sizeof got, 0), 0);
  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  auto from = c.ReadFrom(buf);  // a stream's source is its peer
  ASSERT_TRUE(from) << from.Err().Message();
  EXPECT_EQ(textOf(buf, from->size), "abc");
  EXPECT_EQ(from->from, c.RemoteAddr());

  close(peer);
  auto eof = c.Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.Err().Message(), "EOF");
  auto eofAgain = c.TryReadFrom(buf);
  ASSERT_FALSE(eofAgain);
  EXPECT_EQ(eofAgain.Err().Message(), "EOF");
  EXPECT_EQ(eofAgain.Err().kind(), errors::Kind::Closed);
}

// With queued writes, a peer that does not read never makes a write wait: the loop, which
// other checks share, is not run from inside the call (a timer already due stays unfired),
// the queue is bounded, and once the peer reads, everything taken arrives in order, followed
// by the end of the stream that CloseWrite asked for.
TEST(TCP, QueuedWritesNeverWaitForAPeerThatDoesNotRead) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  deadline::Scope scope(root, 10s);
  TCPPort listener(true);
  auto conn = DialTCP("tcp4", listener.HostPort(), loopback4, Family::V4, scope);
  ASSERT_TRUE(conn) << conn.Err().Message();
  Conn& c = **conn;
  ASSERT_TRUE(c.SetDeadline(safety()));
  c.SetQueuedWrites();
  int peer = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  bool timerRan = false;
  eventloop::Timer due;
  due.Start(loop, loop.Now(), [&timerRan] { timerRan = true; });

  std::vector<uint8_t> chunk(64 * 1024);
  size_t taken = 0;
  std::optional<errors::Error> full;
  for (int i = 0; i < 1000 && !full; ++i) {
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<uint8_t>((taken + j) % 251);
    auto n = c.Write(chunk);
    if (!n) {
      full = n.Err();
      break;
    }
    ASSERT_EQ(*n, chunk.size());
    taken += *n;
  }
  ASSERT_TRUE(full) << "the queue took " << taken << " bytes without a bound";
  EXPECT_EQ(full->kind(), errors::Kind::Exhausted) << full->Message();
  EXPECT_FALSE(timerRan) << "a write ran the loop";
  EXPECT_GT(c.QueuedBytes(), 0u);
  EXPECT_LE(c.QueuedBytes(), MaxQueuedBytes);
  ASSERT_TRUE(c.CloseWrite());

  // The peer reads now; the loop sends the rest.
  size_t received = 0;
  bool inOrder = true, ended = false;
  fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
  bool late = false;
  eventloop::Timer guard;
  guard.Start(loop, loop.Now() + 10s, [&late] { late = true; });
  ASSERT_TRUE(loop.RunUntil([&] {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = recv(peer, buf, sizeof buf, 0);
      if (n == 0) ended = true;
      if (n <= 0) break;
      for (ssize_t k = 0; k < n; ++k) inOrder = inOrder && buf[k] == static_cast<uint8_t>((received + static_cast<size_t>(k)) % 251);
      received += static_cast<size_t>(n);
    }
    return ended || late;
  }));
  EXPECT_FALSE(late);
  EXPECT_TRUE(timerRan);
  EXPECT_TRUE(ended);
  EXPECT_EQ(received, taken);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(c.QueuedBytes(), 0u);
  close(peer);
}

TEST(TCP, DialErrors) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  TCPPort refusing(false);
  std::string target = refusing.HostPort();
  struct Case {
    const char* name;
    std::string hostport;
    std::optional<ipaddr::Addr> local;
    std::string want;
  };
  const Case cases[] = {
      {"refused", target, std::nullopt, "dial tcp4 " + target + ": connect: connection refused"},
      {"refused from local", target, loopback4, "dial tcp4 127.0.0.1:0->" + target + ": connect: connection refused"},
      {"unknown zone name", "[fe80::1%no-such-if]:3478", std::nullopt,
       "dial tcp4: address fe80::1%no-such-if: unknown zone no-such-if"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialTCP("tcp4", c.hostport, c.local, Family::V4, root);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.Err().Message(), c.want);
  }
}

// Through a name the connect is awaited by the dial's task, as with a literal address it is
// awaited on the loop: both end connected to the listener.
TEST(TCP, DialsByNameAndByAddress) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  deadline::Scope scope(root, 5s);
  TCPPort listener(true);
  for (const std::string& host : {std::string("localhost"), std::string("127.0.0.1")}) {
    SCOPED_TRACE(host);
    auto conn = DialTCP("tcp4", host + ":" + std::to_string(listener.port()), std::nullopt, Family::V4, scope);
    ASSERT_TRUE(conn) << conn.Err().Message();
    EXPECT_EQ(FormatEndpoint((*conn)->RemoteAddr()), listener.HostPort());
  }
}

TEST(TCP, ConnectEndsWithScope) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  int fdsBefore = countOpenFDs();
  {
    // Nobody accepts, so once the backlog is full the next handshake goes unanswered.
    TCPPort listener(true, 0);
    std::vector<std::unique_ptr<Conn>> queued;
    std::optional<errors::Error> failure;
    for (int i = 0; i < 8 && !failure; ++i) {
      deadline::Scope scope(root, 50ms);
      auto conn = DialTCP("tcp4", listener.HostPort(), std::nullopt, Family::V4, scope);
      if (conn) {
        queued.push_back(std::move(*conn));
        continue;
      }
      failure = conn.Err();
      EXPECT_GE(Clock::now(), *scope.Deadline());
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Message(), "context deadline exceeded");
  }
  EXPECT_EQ(countOpenFDs(), fdsBefore);
  EXPECT_EQ(loop.Timers(), 0u);
  EXPECT_EQ(loop.Watches(), 0u);
}

// --- Resolve --------------------------------------------------------------------------------

TEST(Resolve, NumericAndLocalhost) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  const ipaddr::Addr linkLocal = *ipaddr::Parse("fe80::1");
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    std::string hostport;
    std::optional<Family> family;
    std::vector<Endpoint> want;
  };
  const Case cases[] = {
      {"127.0.0.1:3478", std::nullopt, {{loopback4, 3478}}},
      {"[::1]:80", std::nullopt, {{loopback6, 80}}},
      {"[::ffff:127.0.0.1]:1", Family::V4, {{loopback4, 1}}},
      {"localhost:3478", Family::V4, {{loopback4, 3478}}},
      {":3478", std::nullopt, {{V4(0, 0, 0, 0), 3478}}},
      {":3478", Family::V6, {{*ipaddr::Parse("::"), 3478}}},
      {"127.0.0.1:", std::nullopt, {{loopback4, 0}}},
      {"[fe80::1%lo]:3478", std::nullopt, {{linkLocal, 3478, lo}}},
      {"[fe80::1%7]:3478", Family::V6, {{linkLocal, 3478, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostport);
    auto got = Resolve(c.hostport, c.family, root);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Either family: whatever the system lists for localhost, all of it loopback.
  auto any = Resolve("localhost:3478", std::nullopt, root);
  ASSERT_TRUE(any) << any.Err().Message();
  ASSERT_FALSE(any->empty());
  for (const auto& e : *any) {
    EXPECT_TRUE(e.ip == loopback4 || e.ip == loopback6) << ipaddr::Format(e.ip);
    EXPECT_EQ(e.port, 3478);
  }
  EXPECT_TRUE(noChildren());
}

TEST(Resolve, Errors) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  struct Case {
    std::string hostport;
    std::optional<Family> family;
    std::string want;
  };
  const Case cases[] = {
      {"[fe80::1%no-such-if]:3478", std::nullopt, "address fe80::1%no-such-if: unknown zone no-such-if"},
      {"[fe80::1%lo]:3478", Family::V4, "address fe80::1%lo: no suitable address found"},
      {"[::1]:3478", Family::V4, "address ::1: no suitable address found"},
      {"localhost", std::nullopt, "address localhost: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostport);
    auto got = Resolve(c.hostport, c.family, root);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.want);
  }
}

TEST(Resolve, EndedScopeFailsEveryOperation) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  deadline::Scope ended(root, 0ns);
  ASSERT_TRUE(ended.Ended());
  TCPPort listener(true);
  auto r = Resolve("127.0.0.1:3478", std::nullopt, ended);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "context deadline exceeded");
  auto u = DialUDP("udp", "127.0.0.1:3478", std::nullopt, std::nullopt, ended);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.Err().Message(), "context deadline exceeded");
  auto t = DialTCP("tcp4", listener.HostPort(), std::nullopt, Family::V4, ended);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.Err().Message(), "context deadline exceeded");
}

TEST(Lookup, BuiltinSourcesFromNsswitchConf) {
  struct Case {
    const char* name;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"files and dns", "passwd: files\nhosts:          files dns\nnetworks: files\n", true},
      {"action items", "hosts: files [NOTFOUND=return] dns\n", true},
      {"spaced action items", "hosts: dns [ !UNAVAIL=return ] files\n", true},
      {"files alone, tabs, comment", "# hosts: mdns\n\thosts:\tfiles # and nothing else\n", true},
      {"no hosts line", "passwd: files\n", true},
      {"mdns", "hosts: files mdns4_minimal [NOTFOUND=return] dns\n", false},
      {"myhostname", "hosts: files dns myhostname", false},
      {"systemd-resolved", "hosts: resolve [!UNAVAIL=return] files\n", false},
      {"empty hosts line", "hosts:\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostsUseBuiltinSources(c.text), c.want);
  }
}

TEST(Lookup, AnswerLookupWritesTheProtocol) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    AnswerLookup("localhost", AF_INET, SOCK_DGRAM, fds[1]);
  }
  close(fds[1]);
  std::vector<uint8_t> got;
  uint8_t buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GE(got.size(), sizeof(LookupHeader));
  LookupHeader h;
  std::memcpy(&h, got.data(), sizeof h);
  EXPECT_EQ(h.gaiError, 0);
  ASSERT_GE(h.count, 1);
  ASSERT_EQ(got.size(), sizeof h + sizeof(LookupRecord) * static_cast<size_t>(h.count));
  LookupRecord r;
  std::memcpy(&r, got.data() + sizeof h, sizeof r);
  EXPECT_EQ(r.family, AF_INET);
  EXPECT_EQ(r.addr[0], 127);
}

TEST(Resolve, HangingLookupIsAbandonedAtDeadlineWithoutLeaks) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  int fdsBefore = countOpenFDs();
  {
    // A working lookup, a dial and a listener, all released again.
    auto r = Resolve("localhost:3478", Family::V4, root);
    ASSERT_TRUE(r) << r.Err().Message();
    auto server = listen4(loop);
    auto conn = DialUDP("udp", "localhost:" + std::to_string(server->LocalAddr().port), std::nullopt, Family::V4, root);
    ASSERT_TRUE(conn) << conn.Err().Message();
    (*conn)->Close();
  }

  SetLookupHangsForTesting(true);
  // Numeric hosts need no lookup process, so the hang does not touch them.
  deadline::Scope generous(root, 10s);
  auto numeric = Resolve("[::1]:3478", std::nullopt, generous);
  EXPECT_TRUE(numeric) << numeric.Err().Message();

  // Other work of the loop goes on while the lookup waits.
  bool timerRan = false;
  eventloop::Timer other;
  other.Start(loop, loop.Now() + 10ms, [&timerRan] { timerRan = true; });
  deadline::Scope scope(root, 50ms);
  auto r = Resolve("localhost:3478", std::nullopt, scope);
  TimePoint returned = Clock::now();
  SetLookupHangsForTesting(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "context deadline exceeded");
  EXPECT_GE(returned, *scope.Deadline());
  EXPECT_TRUE(timerRan);
  EXPECT_TRUE(noChildren());
  EXPECT_EQ(countOpenFDs(), fdsBefore);
  EXPECT_EQ(loop.Watches(), 0u);
}

// While it hangs, the lookup process is looked at from a loop timer of the lookup's own wait,
// then killed; the lookup fails, and the process is reaped.
TEST(Resolve, LookupProcessHoldsOnlyItsAnswerPipe) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  // A descriptor of ours, and a signal we block, that the lookup process must not keep.
  auto held = listen4(loop);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, &oldMask), 0);
  SetLookupHangsForTesting(true);

  std::optional<pid_t> child;
  std::map<int, std::string> childFDs, ourFDs;
  std::string childSigBlk;
  eventloop::Timer look;
  std::function<void()> check = [&] {
    child = sleepingOnlyChild();
    if (!child) {
      look.Start(loop, loop.Now() + 1ms, check);
      return;
    }
    childFDs = openFDs(*child);
    childSigBlk = statusField(*child, "SigBlk");
    ourFDs = openFDs(getpid());
    kill(*child, SIGKILL);
  };
  look.Start(loop, loop.Now(), check);
  deadline::Scope bound(root, 10s);
  auto r = Resolve("localhost:3478", std::nullopt, bound);
  SetLookupHangsForTesting(false);
  ASSERT_EQ(sigprocmask(SIG_SETMASK, &oldMask, nullptr), 0);

  ASSERT_TRUE(child.has_value()) << "no lookup process seen: " << errorOf(r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "lookup localhost: lookup process ended without an answer");
  EXPECT_TRUE(noChildren());

  ASSERT_EQ(childFDs.size(), 4u) << "descriptors of the lookup process: " << [&] {
    std::string s;
    for (const auto& [fd, target] : childFDs) s += std::to_string(fd) + " -> " + target + "; ";
    return s;
  }();
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(childFDs[fd], "/dev/null");
  }
  // Descriptor 3 is the pipe whose other end we read.
  EXPECT_EQ(childFDs[3].rfind("pipe:", 0), 0u) << childFDs[3];
  bool ours = false;
  for (const auto& [fd, target] : ourFDs) ours = ours || target == childFDs[3];
  EXPECT_TRUE(ours) << childFDs[3] << " is not a pipe of ours";
  EXPECT_EQ(childSigBlk, "0000000000000000");
}

// A program killed while its lookup hangs leaves no lookup process behind: the kernel kills it
// with its parent. The program here is a child of the test that resolves and tells the test
// which process looks up.
TEST(Resolve, LookupProcessDiesWithTheProgram) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    close(report[0]);
    SetLookupHangsForTesting(true);
    eventloop::Loop loop;
    deadline::Scope root(loop);
    deadline::Scope scope(root, 30s);
    eventloop::Timer look;
    std::function<void()> check = [&] {
      if (auto child = sleepingOnlyChild()) {
        [[maybe_unused]] ssize_t n = write(report[1], &*child, sizeof *child);
        return;
      }
      look.Start(loop, loop.Now() + 1ms, check);
    };
    look.Start(loop, loop.Now(), check);
    [[maybe_unused]] auto r = Resolve("localhost:3478", std::nullopt, scope);
    _exit(3);
  }
  close(report[1]);
  // The program goes, whatever happens below.
  struct Reaper {
    pid_t pid;
    int status = -1;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  } reaper{program};

  pollfd reported{report[0], POLLIN, 0};
  ASSERT_EQ(poll(&reported, 1, 10'000), 1) << "the program did not report its lookup process";
  pid_t lookup = 0;
  ASSERT_EQ(read(report[0], &lookup, sizeof lookup), static_cast<ssize_t>(sizeof lookup));
  close(report[0]);
  // glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.
  int exited = static_cast<int>(syscall(SYS_pidfd_open, lookup, 0));
  ASSERT_GE(exited, 0) << strerror(errno);

  ASSERT_EQ(kill(program, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  reaper.pid = 0;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the program ended by itself: " << status;

  pollfd gone{exited, POLLIN, 0};
  int ready = poll(&gone, 1, 10'000);
  if (ready != 1) syscall(SYS_pidfd_send_signal, exited, SIGKILL, nullptr, 0);
  close(exited);
  EXPECT_EQ(ready, 1) << "the lookup process outlived its program";
  EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace sockets
