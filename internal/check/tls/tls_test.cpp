/*
 * Tests the TLS layer without real TLS servers. It covers loading the shared library lazily, seen
 * through the process's own memory map, and the error texts when loading fails. It covers the time
 * and day-count helpers, how ForHost splits a host into SNI and the name to verify, and the stable
 * cause ids. Fake TCP and UDP servers refuse, close, reset, answer non-TLS, send fatal alerts or
 * stay silent, and each handshake outcome is checked against its cause and text. A handshake ends
 * either as a Result carrying exactly one fault, or as a plain error when nothing was learned (an
 * unreadable CA file, or UDP silence until the deadline).
 */
#include "internal/check/tls/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "internal/check/tls/library.h"
#include "internal/check/tls/testloop.h"
#include "tests/support/coturn.h"
#include "tests/support/fakeserver.h"
#include "tests/support/tlsfixtures.h"

namespace tls {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Whether GnuTLS is mapped into this process.
bool gnutlsMapped() {
  // Reads the whole map and matches a substring, so any versioned soname that starts with
  // libgnutls.so counts as mapped.
  std::ifstream maps("/proc/self/maps");
  std::stringstream s;
  s << maps.rdbuf();
  return s.str().find("libgnutls.so") != std::string::npos;
}

// Read before main runs, before any test: the program as linked, before the layer is used.
const bool mappedAtStart = gnutlsMapped();

// mappedAtStart is captured during static initialisation, so this holds whatever order the tests
// run in, provided nothing in the binary loads the library before main.
TEST(Load, MapsTheLibraryOnlyOnFirstUse) {
  EXPECT_FALSE(mappedAtStart);
  auto lib = library::Get();
  ASSERT_TRUE(lib) << lib.Err().Message();
  EXPECT_TRUE(gnutlsMapped());
  EXPECT_GT(LoadTime(), 0ns);
  auto again = library::Get();
  ASSERT_TRUE(again);
  // Get hands back the same handle on the second call, so the library is opened once per process.
  EXPECT_EQ(*again, *lib);
}

// Open takes an explicit soname. A missing file gives the loader's own message, and a library
// without the functions gives the name of the missing symbol.
TEST(Load, NamesWhatIsMissing) {
  struct Case {
    const char* name;
    const char* soname;
    std::string want;
  } cases[] = {
      {"no library", "libquorvane-absent.so.1",
       "load tls library: libquorvane-absent.so.1: cannot open shared object file: No such file or directory"},
      // zlib is there, and has none of GnuTLS's functions.
      {"no function", "libz.so.1", "load tls library: libz.so.1 has no symbol gnutls_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = library::Open(c.soname);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.want);
  }
}

// The cases cover the epoch, a leap day, and the last second of 2099, the notAfter the loopback
// fixtures use.
TEST(FormatTime, WritesRFC3339InUTC) {
  struct Case {
    sys_seconds t;
    const char* want;
  } cases[] = {
      {sys_seconds{}, "1970-01-01T00:00:00Z"},
      {sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s, "2026-01-02T03:04:05Z"},
      {sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
      {sys_days{std::chrono::year{2099} / 12 / 31} + 23h + 59min + 59s, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTime(c.t), c.want);
  }
}

// DaysLeft rounds down, not toward zero. With 36 h left it gives 1, with 5 h left 0, and one
// second past notAfter already gives -1.
TEST(DaysLeft, CountsWholeDaysDown) {
  const sys_seconds notAfter = sys_days{std::chrono::year{2026} / 3 / 1};
  struct Case {
    const char* name;
    std::chrono::system_clock::duration before;  // now is this long before notAfter
    int64_t want;
  } cases[] = {
      {"fourteen days", 14 * 24h, 14}, {"a day and a half", 36h, 1}, {"the last hours", 5h, 0},
      {"at the moment", 0s, 0},        {"a second past", -1s, -1},   {"three days past", -3 * 24h, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DaysLeft(notAfter, notAfter - c.before), c.want);
  }
}

// A trailing dot is dropped from names. An address literal sends no SNI, loses its brackets, and
// loses its zone ("%eth0") in the name to verify.
TEST(ForHost, SendsNamesAndVerifiesAddresses) {
  struct Case {
    const char* host;
    const char* sni;
    const char* verifyName;
  } cases[] = {
      {"turn.example.org", "turn.example.org", "turn.example.org"},
      {"turn.example.org.", "turn.example.org", "turn.example.org"},
      {"192.0.2.1", "", "192.0.2.1"},
      {"2001:db8::1", "", "2001:db8::1"},
      {"[2001:db8::1]", "", "2001:db8::1"},
      {"fe80::1%eth0", "", "fe80::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Options o = ForHost(c.host);
    EXPECT_EQ(o.sni, c.sni);
    EXPECT_EQ(o.verifyName, c.verifyName);
    EXPECT_TRUE(o.caFile.empty());
    EXPECT_TRUE(o.alpn.empty());
    EXPECT_FALSE(o.insecure);
  }
}

// Only the last two causes are not about the certificate.
TEST(CauseID, IsStableAndTellsCertificateFaults) {
  struct Case {
    Cause cause;
    const char* id;
    bool certificate;
  } cases[] = {
      {Cause::CertExpired, "cert_expired", true},
      {Cause::CertNotYetValid, "cert_not_yet_valid", true},
      {Cause::UnknownIssuer, "unknown_issuer", true},
      {Cause::NoIntermediate, "no_intermediate", true},
      {Cause::NameMismatch, "name_mismatch", true},
      {Cause::CertInvalid, "cert_invalid", true},
      {Cause::HandshakeFailure, "handshake_failure", false},
      {Cause::NoTLSListener, "no_tls_listener", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(CauseID(c.cause), c.id);
    EXPECT_EQ(IsCertificateCause(c.cause), c.certificate);
  }
}

// An unreadable CA file fails the dial with an error, not with a fault in a Result. The server
// only drains what it gets.
TEST(Handshake, FailsWhenTheCAFileCannotBeRead) {
  testing::TestLoop t;
  testsupport::FakeTCPServer server([](int fd, std::stop_token stop) { testsupport::DrainUntilClosed(fd, stop); });
  Options o = ForHost("localhost");
  o.caFile = "/nonexistent/ca.pem";
  auto got = t.Dial("tcp", "127.0.0.1:" + std::to_string(server.Port()), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.Err().Message(), "read CA file /nonexistent/ca.pem: no such file or directory");
}

// The alerts of the fake servers below, by their numbers.
constexpr uint8_t handshakeFailureAlert = 40;
constexpr uint8_t protocolVersionAlert = 70;
constexpr uint8_t noApplicationProtocolAlert = 120;

// A TLS server that reads the client's hello and answers it with a fatal alert.
testsupport::FakeTCPServer::Handler alertingTCP(uint8_t alert) {
  // One record is read first so that the alert answers the hello. If the client sends nothing,
  // nothing is written.
  return [alert](int fd, std::stop_token stop) {
    if (testsupport::ReadTLSRecord(fd, stop).empty()) return;
    testsupport::WriteAll(fd, testsupport::FatalAlertRecord(alert, false));
    // Draining keeps the connection open until the client closes it, so the alert, and not a
    // close, is what the client meets.
    testsupport::DrainUntilClosed(fd, stop);
  };
}

// Servers that are no TLS listener, or that fail the handshake, each one way; over TCP for TLS
// and UDP for DTLS.
TEST(Handshake, NamesWhyTheServerFailedIt) {
  using testsupport::FakeTCPServer;
  using testsupport::FakeUDPServer;
  struct Case {
    const char* name;
    std::function<int()> start;  // starts the server and gives its port
    const char* network;
    bool offerALPN;
    Cause cause;
    const char* text;
  };
  // The servers are kept here so that each one outlives its case. The start lambdas create a
  // server only when its case runs, and return its port.
  std::vector<std::unique_ptr<FakeTCPServer>> tcp;
  std::vector<std::unique_ptr<FakeUDPServer>> udp;
  auto tcpServer = [&tcp](FakeTCPServer::Handler h) {
    return [&tcp, h] {
      tcp.push_back(std::make_unique<FakeTCPServer>(h));
      return tcp.back()->Port();
    };
  };
  auto udpAlert = [&udp](uint8_t alert) {
    return [&udp, alert] {
      // Every datagram that arrives is answered with a single fatal alert in DTLS framing.
      udp.push_back(std::make_unique<FakeUDPServer>([alert](const testsupport::Bytes&, int) {
        return std::vector<FakeUDPServer::Reply>{{testsupport::FatalAlertRecord(alert, true)}};
      }));
      return udp.back()->Port();
    };
  };
  const Case cases[] = {
      {"refused", testsupport::ClosedTCPPort, "tcp", false, Cause::NoTLSListener,
       "no TLS listener: the server refused the connection"},
      {"refused datagrams", testsupport::ClosedUDPPort, "udp", false, Cause::NoTLSListener,
       "no TLS listener: the port is unreachable (ICMP)"},
      {"closed at once", tcpServer([](int, std::stop_token) {}), "tcp", false, Cause::NoTLSListener,
       "no TLS listener: the server closed the connection at once"},
      {"reset at once", tcpServer([](int fd, std::stop_token) {
         // A linger time of zero makes the close send a reset instead of an orderly end. It is
         // expected to read the same as an orderly close: closed at once.
         const linger abort{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
       }),
       "tcp", false, Cause::NoTLSListener, "no TLS listener: the server closed the connection at once"},
      {"answers something else", tcpServer([](int fd, std::stop_token stop) {
         // Bytes that are not TLS, given in answer to the hello, are told apart from silence and
         // from a close.
         if (testsupport::ReadTLSRecord(fd, stop).empty()) return;
         const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
         testsupport::WriteAll(fd, testsupport::Bytes(answer.begin(), answer.end()));
         testsupport::DrainUntilClosed(fd, stop);
       }),
       "tcp", false, Cause::NoTLSListener,
       "no TLS listener: the server answered something other than TLS"},
      {"handshake_failure alert", tcpServer(alertingTCP(handshakeFailureAlert)), "tcp", false, Cause::HandshakeFailure,
       "handshake failure: handshake failed"},
      {"protocol_version alert", tcpServer(alertingTCP(protocolVersionAlert)), "tcp", false, Cause::HandshakeFailure,
       "handshake failure: error in protocol version"},
      {"no_application_protocol alert", tcpServer(alertingTCP(noApplicationProtocolAlert)), "tcp", true,
       Cause::HandshakeFailure, "handshake failure: no supported application protocol could be negotiated"},
      {"handshake_failure alert over DTLS", udpAlert(handshakeFailureAlert), "udp", false, Cause::HandshakeFailure,
       "handshake failure: handshake failed"},
      {"closed in the middle of a record", tcpServer([](int fd, std::stop_token stop) {
         // The header promises a 64-byte record, then the handler returns and the connection
         // closes. The client therefore meets the close inside a record, which counts as a
         // handshake failure, not as a missing listener.
         if (testsupport::ReadTLSRecord(fd, stop).empty()) return;
         // clang-format off
         testsupport::WriteAll(fd, {
             0x16, 0x03, 0x03,  // handshake, TLS 1.2
             0x00, 0x40,        // 64 bytes, which never come
         });
         // clang-format on
       }),
       "tcp", false, Cause::HandshakeFailure, "handshake failure: the server closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestLoop t;
    Options o = ForHost("localhost");
    // ALPN is offered only in the case whose alert says that no protocol could be agreed.
    if (c.offerALPN) o.alpn = ALPNTURN;
    // start() runs here, so each server starts when its case does.
    auto got = t.Dial(c.network, "127.0.0.1:" + std::to_string(c.start()), o, 3s);
    ASSERT_TRUE(got) << got.Err().Message();
    ASSERT_EQ(got->faults.size(), 1u);
    EXPECT_EQ(got->faults[0].cause, c.cause);
    EXPECT_EQ(got->faults[0].text, c.text);
    // A failed handshake hands over no stream, no datagrams and no certificate facts.
    EXPECT_FALSE(got->stream);
    EXPECT_FALSE(got->datagrams);
    EXPECT_FALSE(got->facts.certificate);
  }
}

// What the hello carries: the server name by SNI and the protocol by ALPN, only when asked.
TEST(Handshake, SendsTheNameAndProtocolAsked) {
  // The handler runs apart from the test body, so the hello it captures is shared under a lock.
  std::mutex mu;
  std::string hello;
  testsupport::FakeTCPServer server([&mu, &hello](int fd, std::stop_token stop) {
    auto record = testsupport::ReadTLSRecord(fd, stop);
    {
      std::lock_guard lock(mu);
      hello.assign(record.begin(), record.end());
    }
    // The alert ends every handshake at once, so each Dial returns and its hello can be searched.
    testsupport::WriteAll(fd, testsupport::FatalAlertRecord(handshakeFailureAlert, false));
    testsupport::DrainUntilClosed(fd, stop);
  });
  // Both helpers take Options by value and return an altered copy, so a case can be built inline.
  auto renamed = [](Options o) {
    o.sni = "edge.example.net";
    return o;
  };
  auto alpn = [](Options o, std::string_view protocol) {
    o.alpn = protocol;
    return o;
  };
  struct Case {
    const char* name;
    Options options;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"a host name", ForHost("turn.example.org"), {"turn.example.org"}, {"stun.turn"}},
      {"an address", ForHost("127.0.0.1"), {}, {"127.0.0.1"}},
      {"another name by SNI", renamed(ForHost("turn.example.org")), {"edge.example.net"}, {"turn.example.org"}},
      {"ALPN for TURN", alpn(ForHost("turn.example.org"), ALPNTURN), {"turn.example.org", "stun.turn"},
       {"stun.nat-discovery"}},
      {"ALPN for STUN", alpn(ForHost("turn.example.org"), ALPNSTUN), {"turn.example.org", "stun.nat-discovery"},
       {"stun.turn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestLoop t;
    auto got = t.Dial("tcp", "127.0.0.1:" + std::to_string(server.Port()), c.options, 3s);
    ASSERT_TRUE(got) << got.Err().Message();
    // The hello is recorded before the alert is sent, so it is already set once Dial returns.
    std::lock_guard lock(mu);
    ASSERT_FALSE(hello.empty());
    for (const auto& p : c.present) EXPECT_NE(hello.find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(hello.find(a), std::string::npos) << a;
    // Cleared so that a case never searches the hello of the case before it.
    hello.clear();
  }
}

// A server that takes the hello and never answers: the scope's deadline ends the handshake, on
// time, while DTLS has retransmitted its hello by the library's timer meanwhile. Over TCP the
// peer took the connection, so it is there and no TLS server; over UDP silence may be a firewall.
TEST(Handshake, EndsAtTheDeadlineOfASilentServer) {
  // The TCP server takes the connection and never answers. The UDP server records each datagram
  // and replies with nothing.
  testsupport::FakeTCPServer tcp([](int fd, std::stop_token stop) { testsupport::DrainUntilClosed(fd, stop); });
  testsupport::FakeUDPServer udp(
      [](const testsupport::Bytes&, int) { return std::vector<testsupport::FakeUDPServer::Reply>{}; });
  struct Case {
    const char* network;
    int port;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"tcp", tcp.Port(), 300ms},
      // Past the first retransmission, which comes after a second.
      {"udp", udp.Port(), 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    testing::TestLoop t;
    const auto start = std::chrono::steady_clock::now();
    auto got = t.Dial(c.network, "127.0.0.1:" + std::to_string(c.port), ForHost("localhost"), c.limit);
    const auto took = std::chrono::steady_clock::now() - start;
    // Over TCP an accepted connection with no answer is a fault, NoTLSListener. Over UDP the
    // silence proves nothing, so the dial ends with the deadline's error.
    if (c.network == std::string("tcp")) {
      ASSERT_TRUE(got) << got.Err().Message();
      ASSERT_EQ(got->faults.size(), 1u);
      EXPECT_EQ(got->faults[0].cause, Cause::NoTLSListener);
      EXPECT_EQ(got->faults[0].text,
                "no TLS listener: the server accepted the connection but never answered the TLS hello (a plain TCP "
                "port?)");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), "context deadline exceeded");
    }
    // The deadline is kept, and nothing lingers more than 500 ms past it.
    EXPECT_GE(took, c.limit);
    EXPECT_LT(took, c.limit + 500ms);
  }
  // Received keeps each datagram with its arrival time. Two hellos about a second apart show the
  // library's retransmission timer at work, and the second hello has the size of the first.
  const auto hellos = udp.Received();
  ASSERT_GE(hellos.size(), 2u);
  const auto gap = hellos[1].at - hellos[0].at;
  EXPECT_GE(gap, 900ms);
  EXPECT_LE(gap, 1300ms);
  EXPECT_EQ(hellos[1].bytes.size(), hellos[0].bytes.size());
}

}  // namespace
}  // namespace tls
