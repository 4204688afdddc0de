/*
 * Runs the sockets library against real loopback sockets: UDP dial, listen and exchange, choice of
 * local address and family, the exact error texts, deadlines, Close from another thread, TCP
 * connects bounded by a scope, and Resolve, including abandoning a hung lookup. The helpers make
 * loopback listeners, give each blocking call a ten-second safety deadline, and count open
 * descriptors for leak checks. SetLookupHangsForTesting is a switch for the whole process, so the
 * test that turns it on turns it off right after its one call, before any assertion can return.
 */
#include "internal/sockets/sockets.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace sockets {
namespace {

using namespace std::chrono_literals;
using deadline::Clock;
using ipaddr::FormatEndpoint;
using ipaddr::V4;

const ipaddr::Addr loopback4 = V4(127, 0, 0, 1);
const ipaddr::Addr loopback6 = *ipaddr::Parse("::1");

// The span views the string's bytes without copying, so it is valid only while s's storage lives;
// the callers pass literals.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// n comes from a reported receive size, so b must hold at least n bytes.
std::string textOf(std::span<const uint8_t> b, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

// A bound on every blocking call, so that a fault fails the test instead of hanging it.
TimePoint safety() { return Clock::now() + 10s; }

// Counts entries of /proc/self/fd, including "." and ".." and the descriptor opendir holds. These
// extras are the same on every call, so two counts still differ only by leaked descriptors.
// Without /proc both counts are -1 and the comparison proves nothing.
int countOpenFDs() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (readdir(dir)) ++n;
  closedir(dir);
  return n;
}

// Port 0 lets the system choose a free port. A failure is recorded without stopping the test, and
// nullptr is returned.
std::unique_ptr<Conn> listen4() {
  auto conn = ListenUDP("udp4", {loopback4, 0});
  EXPECT_TRUE(conn) << conn.Err().Message();
  return conn ? std::move(*conn) : nullptr;
}

// A loopback UDP port with no socket behind it.
uint16_t closedUDPPort() { return listen4()->LocalAddr().port; }

// A plain TCP socket on 127.0.0.1, listening or only bound (which refuses connections).
class TCPPort {
 public:
  // Binds port 0 on 127.0.0.1. Without listen(), connects to it are refused; backlog 0 is used to
  // fill the queue quickly.
  explicit TCPPort(bool listening, int backlog = 4) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, backlog), 0);
    }
    // Reuses sa and len to read back the port the kernel chose.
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

// Both sides get the safety deadline, so a lost datagram fails the test rather than hanging it.
TEST(UDP, DialedSocketExchangesDatagramsWithListener) {
  deadline::Scope root;
  auto server = listen4();
  auto client = DialUDP("udp", FormatEndpoint(server->LocalAddr()), std::nullopt, Family::Any, root);
  ASSERT_TRUE(client) << client.Err().Message();
  Conn& c = **client;
  ASSERT_TRUE(c.SetDeadline(safety()));
  ASSERT_TRUE(server->SetDeadline(safety()));
  EXPECT_EQ(c.RemoteAddr(), server->LocalAddr());
  EXPECT_EQ(c.LocalAddr().ip, loopback4);
  EXPECT_NE(c.LocalAddr().port, 0);

  auto sent = c.Write(bytesOf("ping"));
  ASSERT_TRUE(sent) << sent.Err().Message();
  EXPECT_EQ(*sent, 4u);
  uint8_t buf[64];
  // The listener is unconnected, so ReadFrom names the sender; the reply is sent back to that
  // endpoint.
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
  // A 10-byte datagram read into 4 bytes yields "0123" with size 4, and the rest of the datagram
  // is dropped.
  uint8_t small[4];
  auto from = c.ReadFrom(small);
  ASSERT_TRUE(from) << from.Err().Message();
  EXPECT_EQ(textOf(small, from->size), "0123");
  EXPECT_EQ(from->from, server->LocalAddr());
}

TEST(UDP, IPv6LoopbackAndLocalAddresses) {
  deadline::Scope root;
  auto server6 = ListenUDP("udp", {loopback6, 0});
  ASSERT_TRUE(server6) << server6.Err().Message();
  auto server4 = listen4();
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
    auto conn = DialUDP("udp", c.server, c.local, Family::Any, root);
    ASSERT_TRUE(conn) << conn.Err().Message();
    EXPECT_EQ((*conn)->LocalAddr().ip, c.wantLocal);
    // RemoteAddr formats back to exactly the dialed text, brackets included for IPv6.
    EXPECT_EQ(FormatEndpoint((*conn)->RemoteAddr()), c.server);
  }
}

TEST(UDP, DialErrors) {
  deadline::Scope root;
  auto server = listen4();
  std::string v4Server = FormatEndpoint(server->LocalAddr());
  struct Case {
    const char* name;
    std::string network;
    std::string hostport;
    std::optional<ipaddr::Addr> local;
    Family family;
    std::string want;
  };
  const Case cases[] = {
      {"v6 local, v4 server", "udp", v4Server, loopback6, Family::Any,
       "dial udp: address [::1]:0: no suitable address found"},
      {"v6 server, v4 only", "udp4", "[::1]:3478", std::nullopt, Family::V4,
       "dial udp4: address ::1: no suitable address found"},
      {"missing port", "udp", "127.0.0.1", std::nullopt, Family::Any,
       "dial udp: address 127.0.0.1: missing port in address"},
      {"port out of range", "udp", "127.0.0.1:65536", std::nullopt, Family::Any,
       "dial udp: address 65536: invalid port"},
      {"unknown service", "udp", "127.0.0.1:no-such-service", std::nullopt, Family::Any,
       "dial udp: lookup udp/no-such-service: unknown port"},
      {"unassignable local", "udp", v4Server, V4(192, 0, 2, 99), Family::Any,
       "dial udp 192.0.2.99:0->" + v4Server + ": bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialUDP(c.network, c.hostport, c.local, c.family, root);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.Err().Message(), c.want);
  }
}

TEST(UDP, ConnectedSocketReportsRefusal) {
  deadline::Scope root;
  // closedUDPPort's listener is destroyed at once, so nothing is bound to that port. The write
  // succeeds, and the refusal only shows on the next Read of the connected socket.
  auto conn = DialUDP("udp", "127.0.0.1:" + std::to_string(closedUDPPort()), std::nullopt, Family::Any, root);
  ASSERT_TRUE(conn) << conn.Err().Message();
  Conn& c = **conn;
  ASSERT_TRUE(c.SetDeadline(safety()));
  ASSERT_TRUE(c.Write(bytesOf("x")));
  uint8_t buf[16];
  auto n = c.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.Err().Message(), "read udp " + FormatEndpoint(c.LocalAddr()) + "->" + FormatEndpoint(c.RemoteAddr()) +
                                   ": connection refused");
}

TEST(Conn, DeadlinesFailWithTimeout) {
  deadline::Scope root;
  auto server = listen4();
  auto conn = DialUDP("udp4", FormatEndpoint(server->LocalAddr()), std::nullopt, Family::V4, root);
  ASSERT_TRUE(conn) << conn.Err().Message();
  Conn& c = **conn;
  // The network given to the dial ("udp4") appears in every error text of the socket.
  std::string head = "udp4 " + FormatEndpoint(c.LocalAddr()) + "->" + FormatEndpoint(c.RemoteAddr());
  uint8_t buf[16];

  // A deadline in the past fails at once, even in the direction that could proceed.
  ASSERT_TRUE(c.SetDeadline(Clock::now() - 1s));
  // A deadline in the past fails even though the socket could accept the datagram.
  auto w = c.Write(bytesOf("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.Err().Message(), "write " + head + ": i/o timeout");

  // A read deadline leaves writes alone.
  ASSERT_TRUE(c.SetDeadline(std::nullopt));
  ASSERT_TRUE(c.SetReadDeadline(Clock::now() - 1s));
  EXPECT_TRUE(c.Write(bytesOf("x")));

  // A blocked read ends at its deadline, not before.
  TimePoint readDeadline = Clock::now() + 30ms;
  // A read deadline 30ms ahead; with no reply coming, the Read must block until then.
  ASSERT_TRUE(c.SetReadDeadline(readDeadline));
  auto r = c.Read(buf);
  EXPECT_GE(Clock::now(), readDeadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "read " + head + ": i/o timeout");
  // The cause holds the bare TimeoutText, so a caller can detect a timeout without parsing the
  // full message.
  ASSERT_NE(r.Err().Cause(), nullptr);
  EXPECT_EQ(r.Err().Cause()->Text(), TimeoutText);

  // The listener's text has no peer.
  ASSERT_TRUE(server->SetReadDeadline(Clock::now()));
  // A deadline of "now" has already passed when the read checks it.
  auto rf = server->ReadFrom(buf);
  ASSERT_FALSE(rf);
  EXPECT_EQ(rf.Err().Message(), "read udp4 " + FormatEndpoint(server->LocalAddr()) + ": i/o timeout");
}

TEST(Conn, CloseFromAnotherThreadWakesBlockedRead) {
  deadline::Scope root;
  auto server = listen4();
  auto conn = DialUDP("udp", FormatEndpoint(server->LocalAddr()), std::nullopt, Family::Any, root);
  ASSERT_TRUE(conn) << conn.Err().Message();
  Conn& c = **conn;
  std::string closedText = "read udp " + FormatEndpoint(c.LocalAddr()) + "->" + FormatEndpoint(c.RemoteAddr()) +
                           ": use of closed network connection";

  // The scope's timer closes the socket while this thread is blocked without a deadline.
  {
    // The scope's timer runs Close on another thread while this Read blocks with no deadline.
    deadline::Scope scope(root, 30ms);
    scope.OnEnd([&c] { c.Close(); });
    uint8_t buf[16];
    auto n = c.Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.Err().Message(), closedText);
  }
  // Once closed, every call fails the same way at once.
  uint8_t buf[16];
  // ReadFrom reports as "read", with the same head as Read.
  auto again = c.ReadFrom(buf);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.Err().Message(), closedText);
  auto w = c.Write(bytesOf("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.Err().Cause()->Text(), ClosedText);
  c.Close();  // twice is harmless

  // A reader on another thread returns promptly after Close from this one.
  auto other = DialUDP("udp", FormatEndpoint(server->LocalAddr()), std::nullopt, Family::Any, root);
  ASSERT_TRUE(other);
  // Whether the reader blocks before or after Close, it must fail with ClosedText.
  auto reader = std::async(std::launch::async, [&other] {
    uint8_t b[16];
    auto n = (*other)->Read(b);
    return n ? std::string("no error") : std::string(n.Err().Cause()->Text());
  });
  (*other)->Close();
  // Five seconds bounds a missed wake-up, so it fails the test instead of hanging it.
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), ClosedText);
}

TEST(TCP, ConnectsAndExchangesBytes) {
  deadline::Scope root;
  deadline::Scope scope(root, 10s);
  TCPPort listener(true);
  auto conn = DialTCP("tcp4", listener.HostPort(), loopback4, Family::V4, scope);
  ASSERT_TRUE(conn) << conn.Err().Message();
  Conn& c = **conn;
  ASSERT_TRUE(c.SetDeadline(safety()));
  // The handshake finished during the dial, so the connection is already queued when accept runs.
  int peer = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(c.RemoteAddr(), (Endpoint{loopback4, listener.port()}));
  EXPECT_EQ(c.LocalAddr().ip, loopback4);

  ASSERT_TRUE(c.Write(bytesOf("hello")));
  char got[16];
  ASSERT_EQ(recv(peer, got, sizeof got, 0), 5);
  EXPECT_EQ(std::string(got, 5), "hello");

  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  uint8_t buf[16];
  // A stream has no per-message source, so ReadFrom reports the connected peer.
  auto from = c.ReadFrom(buf);  // a stream's source is its peer
  ASSERT_TRUE(from) << from.Err().Message();
  EXPECT_EQ(textOf(buf, from->size), "abc");
  EXPECT_EQ(from->from, c.RemoteAddr());

  close(peer);
  // After the peer closes, Read fails with the message "EOF" instead of returning zero bytes.
  auto eof = c.Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.Err().Message(), "EOF");
}

TEST(TCP, DialErrors) {
  deadline::Scope root;
  TCPPort refusing(false);
  std::string target = refusing.HostPort();
  struct Case {
    const char* name;
    std::optional<ipaddr::Addr> local;
    std::string want;
  };
  // With a local address the text names local->target, the local port still 0.
  const Case cases[] = {
      {"refused", std::nullopt, "dial tcp4 " + target + ": connect: connection refused"},
      {"refused from local", loopback4, "dial tcp4 127.0.0.1:0->" + target + ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialTCP("tcp4", target, c.local, Family::V4, root);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.Err().Message(), c.want);
  }
}

TEST(TCP, ConnectEndsWithScope) {
  deadline::Scope root;
  int fdsBefore = countOpenFDs();
  {
    // Nobody accepts, so once the backlog is full the next handshake goes unanswered.
    TCPPort listener(true, 0);
    std::vector<std::unique_ptr<Conn>> queued;
    std::optional<errors::Error> failure;
    for (int i = 0; i < 8 && !failure; ++i) {
      deadline::Scope scope(root, 100ms);
      auto conn = DialTCP("tcp4", listener.HostPort(), std::nullopt, Family::V4, scope);
      if (conn) {
        queued.push_back(std::move(*conn));
        continue;
      }
      failure = conn.Err();
      // A dial that fails on an unanswered handshake returns no earlier than its scope's deadline.
      EXPECT_GE(Clock::now(), *scope.Deadline());
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Message(), "context deadline exceeded");
  }
  // Queued connections, the listener and the failed dial's socket are all released when the block
  // ends.
  EXPECT_EQ(countOpenFDs(), fdsBefore);
}

TEST(Resolve, NumericAndLocalhost) {
  deadline::Scope root;
  struct Case {
    std::string hostport;
    Family family;
    std::vector<Endpoint> want;
  };
  // A mapped IPv6 host with Family::V4 resolves to plain 127.0.0.1. Restricted to V4, localhost
  // yields only 127.0.0.1.
  const Case cases[] = {
      {"127.0.0.1:3478", Family::Any, {{loopback4, 3478}}},
      {"[::1]:80", Family::Any, {{loopback6, 80}}},
      {"[::ffff:127.0.0.1]:1", Family::V4, {{loopback4, 1}}},
      {"localhost:3478", Family::V4, {{loopback4, 3478}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostport);
    auto got = Resolve(c.hostport, c.family, root);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Either family: whatever the system lists for localhost, all of it loopback.
  auto any = Resolve("localhost:3478", Family::Any, root);
  ASSERT_TRUE(any) << any.Err().Message();
  ASSERT_FALSE(any->empty());
  for (const auto& e : *any) {
    EXPECT_TRUE(e.ip == loopback4 || e.ip == loopback6) << ipaddr::Format(e.ip);
    EXPECT_EQ(e.port, 3478);
  }
}

TEST(Resolve, EndedScopeFailsEveryOperation) {
  deadline::Scope root;
  // A zero-length scope has ended at creation, so even a numeric Resolve fails before doing any
  // work.
  deadline::Scope ended(root, 0ns);
  ASSERT_TRUE(ended.Ended());
  TCPPort listener(true);
  auto r = Resolve("127.0.0.1:3478", Family::Any, ended);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "context deadline exceeded");
  auto u = DialUDP("udp", "127.0.0.1:3478", std::nullopt, Family::Any, ended);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.Err().Message(), "context deadline exceeded");
  auto t = DialTCP("tcp4", listener.HostPort(), std::nullopt, Family::V4, ended);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.Err().Message(), "context deadline exceeded");
}

// Reaped: no child process of ours is left, running or as a zombie.
bool noChildren() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(Resolve, HangingLookupIsAbandonedAtDeadlineWithoutLeaks) {
  deadline::Scope root;
  int fdsBefore = countOpenFDs();
  {
    // A working lookup, a dial and a listener, all released again.
    auto r = Resolve("localhost:3478", Family::V4, root);
    ASSERT_TRUE(r) << r.Err().Message();
    auto server = listen4();
    auto conn = DialUDP("udp", "localhost:" + std::to_string(server->LocalAddr().port), std::nullopt, Family::V4, root);
    ASSERT_TRUE(conn) << conn.Err().Message();
    (*conn)->Close();
  }

  // Turned off again right after the hanging call, before any assertion can return.
  SetLookupHangsForTesting(true);
  // Numeric hosts need no lookup process, so the hang does not touch them.
  deadline::Scope generous(root, 10s);
  // A numeric host starts no lookup process, so it resolves despite the hang.
  auto numeric = Resolve("[::1]:3478", Family::Any, generous);
  EXPECT_TRUE(numeric) << numeric.Err().Message();

  deadline::Scope scope(root, 50ms);
  // localhost needs the lookup process, which now hangs. Resolve must return when the 50ms scope
  // ends, killing that process.
  auto r = Resolve("localhost:3478", Family::Any, scope);
  TimePoint returned = Clock::now();
  SetLookupHangsForTesting(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "context deadline exceeded");
  EXPECT_GE(returned, *scope.Deadline());
  // The killed lookup process was reaped, leaving no zombie.
  EXPECT_TRUE(noChildren());
  // No descriptor used for the lookup or the earlier dial and listener remains open.
  EXPECT_EQ(countOpenFDs(), fdsBefore);
}

}  // namespace
}  // namespace sockets
