// The TURN probe releases every allocation that the server may hold, whatever ends the test.
// The proof is a coturn that lets a user hold one allocation at a time: once a run is over,
// a fresh allocation for the same user succeeds within a moment. These tests measure times
// and send signals, so they run alone (RUN_SERIAL).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/coturn.h"
#include "tests/support/fakeserver.h"
#include "tests/support/process.h"
#include "tests/support/report.h"
#include "tests/support/turnreplies.h"
#include "tests/support/udpproxy.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Bytes;
using testsupport::Coturn;
using testsupport::DelayingUDPProxy;
using testsupport::FakeUDPServer;
using testsupport::RunResult;
using Reply = FakeUDPServer::Reply;
using Datagram = FakeUDPServer::Datagram;

constexpr std::string_view quotaReached =
    "failed to allocate relay address: Allocate error response (error 486: Allocation Quota Reached)";
constexpr std::string_view deadlineExceeded = "failed to allocate relay address: context deadline exceeded";
constexpr std::string_view attributeNotFound = "failed to allocate relay address: attribute not found";
// What coturn logs when a client's TCP connection ends with a reset instead of an orderly close.
constexpr std::string_view resetLine = "Connection reset by peer";

const uint16_t allocateRequest = stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Request);
const uint16_t allocateSuccess = stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Success);

// clang-format off
const Bytes zeroLifetime = {
    0x00, 0x00, 0x00, 0x00,  // LIFETIME 0: release
};
const Bytes requestedUDP = {
    0x11, 0x00, 0x00, 0x00,  // REQUESTED-TRANSPORT value: UDP, 3 reserved bytes
};
// clang-format on

// How long the relay holds back the server's Allocate successes: past a time limit of 1 s
// and well past the moment a signal comes.
constexpr auto holdBack = 1500ms;
// When a signal comes, counted from the start of the run.
constexpr auto signalAt = 300ms;
// coturn frees a released allocation at its next one-second tick; one left behind lives 600 s.
constexpr auto freedWithin = 2500ms;

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<std::string> turnArgs(int port, const std::string& protocol, const std::string& limit) {
  std::vector<std::string> args = {
      "-t", loopback(port), "-u", testsupport::TurnUser, "-p", testsupport::TurnPassword()};
  args.insert(args.end(), {"-P", protocol, "-T", limit});
  return args;
}

bool waitUntil(const std::function<bool()>& done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A request as it was received: decoded, and its bytes for integrity checks.
struct SentRequest {
  stunmsg::Message msg;
  Bytes raw;
};

// The requests of one method among what was received, in order.
std::vector<SentRequest> requestsOf(const std::vector<Datagram>& got, uint16_t method) {
  std::vector<SentRequest> out;
  for (const auto& d : got) {
    auto m = stunmsg::Decode(d.bytes);
    if (m && stunmsg::MethodOf(m->type) == method && stunmsg::ClassOf(m->type) == stunmsg::Class::Request) {
      out.push_back({*m, d.bytes});
    }
  }
  return out;
}

// The value of LIFETIME, or none.
std::optional<Bytes> lifetimeOf(const stunmsg::Message& m) {
  const auto* a = m.Find(stunmsg::AttrLifetime);
  if (!a) return std::nullopt;
  return Bytes(a->value.begin(), a->value.end());
}

std::string textOf(const stunmsg::Attribute* a) { return a ? std::string(a->value.begin(), a->value.end()) : ""; }

std::vector<uint16_t> attributeTypes(const stunmsg::Message& m) {
  std::vector<uint16_t> types;
  for (const auto& a : m.attributes) types.push_back(a.type);
  return types;
}

// While it lives, a child starts with the signal's default action, also when the test itself
// runs with the signal ignored (under nohup, or as a background job of a shell, which ignores
// SIGINT): the child would inherit that.
class DefaultActionForChildren {
 public:
  explicit DefaultActionForChildren(int signo) : signo_(signo) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    saved_ = ::sigaction(signo_, &dfl, &previous_) == 0;
  }
  ~DefaultActionForChildren() {
    if (saved_) ::sigaction(signo_, &previous_, nullptr);
  }
  DefaultActionForChildren(const DefaultActionForChildren&) = delete;
  DefaultActionForChildren& operator=(const DefaultActionForChildren&) = delete;

 private:
  int signo_;
  struct sigaction previous_ {};
  bool saved_ = false;
};

// A coturn with a quota of one allocation per user, fresh for each case: an allocation that an
// earlier case released may be there for up to a second more.
class AgainstCoturn : public ::testing::Test {
 protected:
  // False when coturn cannot run here; Why() then says why.
  bool startServer(int userQuota = 1) {
    server_.reset();
    server_ = std::make_unique<Coturn>(userQuota);
    return server_->Ready();
  }
  int port() const { return server_->Port(); }

  // A plain TURN run straight to the server.
  RunResult direct() { return testsupport::RunQuorvane(turnArgs(port(), "udp", "2")); }

  // Whether a fresh allocation for the same user succeeds within freedWithin, trying every
  // 100 ms. The allocation it makes is released again, and freed within a second.
  ::testing::AssertionResult allocatesAgain() {
    const auto start = Clock::now();
    RunResult last;
    do {
      last = direct();
      if (last.status == 0) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() - start < freedWithin);
    return ::testing::AssertionFailure() << "the allocation is still held after " << freedWithin.count()
                                         << " ms; last run:\n"
                                         << last.out << last.err;
  }

  std::unique_ptr<Coturn> server_;
};

// The Refreshes that went through the relay: exactly one, with LIFETIME 0.
void expectOneRelease(const DelayingUDPProxy& proxy) {
  auto refreshes = requestsOf(proxy.FromClients(), stunmsg::MethodRefresh);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(lifetimeOf(refreshes[0].msg), zeroLifetime);
}

TEST_F(AgainstCoturn, SuccessfulRunReleasesOverUDPAndTCP) {
  for (const std::string protocol : {"udp", "tcp"}) {
    SCOPED_TRACE(protocol);
    if (!startServer()) GTEST_SKIP() << server_->Why();
    auto r = testsupport::RunQuorvane(turnArgs(port(), protocol, "5"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testsupport::Field(r.out, "Status"), "SUCCESS");
    EXPECT_TRUE(allocatesAgain());
  }
}

// The time limit passes after the signed Allocate went out and before its answer came: the
// server holds an allocation that the probe never heard of.
TEST_F(AgainstCoturn, TimeLimitBeforeTheGrantArrives) {
  if (!startServer()) GTEST_SKIP() << server_->Why();
  DelayingUDPProxy proxy(port(), allocateSuccess, holdBack);
  ASSERT_GT(proxy.Port(), 0);
  testsupport::RunOptions options;
  options.limit = 10s;
  testsupport::Started run(testsupport::QuorvaneBinary(), turnArgs(proxy.Port(), "udp", "1"), options);
  ASSERT_GT(run.Pid(), 0) << run.Finish().err;

  ASSERT_TRUE(waitUntil([&] { return proxy.Held() > 0; }, 900ms)) << "the server did not grant in time";
  EXPECT_EQ(testsupport::Field(direct().out, "Error"), quotaReached) << "the allocation exists while the run waits";

  auto r = run.Finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testsupport::Field(r.out, "Error"), deadlineExceeded) << r.out << r.err;
  EXPECT_LT(r.elapsed, holdBack) << "the run waited for the held-back answer";
  EXPECT_TRUE(allocatesAgain());
  expectOneRelease(proxy);
}

TEST_F(AgainstCoturn, SignalWhileTheGrantIsHeldBack) {
  struct Case {
    std::string name;
    int signo;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!startServer()) GTEST_SKIP() << server_->Why();
    DelayingUDPProxy proxy(port(), allocateSuccess, holdBack);
    ASSERT_GT(proxy.Port(), 0);
    testsupport::RunOptions options;
    options.limit = 10s;
    const auto start = Clock::now();
    std::optional<testsupport::Started> run;
    {
      DefaultActionForChildren dfl(c.signo);
      run.emplace(testsupport::QuorvaneBinary(), turnArgs(proxy.Port(), "udp", "5"), options);
    }
    ASSERT_GT(run->Pid(), 0) << run->Finish().err;

    ASSERT_TRUE(waitUntil([&] { return proxy.Held() > 0; }, signalAt)) << "the server did not grant in time";
    EXPECT_EQ(testsupport::Field(direct().out, "Error"), quotaReached) << "the allocation exists while the run waits";
    std::this_thread::sleep_until(start + signalAt);
    ASSERT_EQ(::kill(run->Pid(), c.signo), 0);
    const auto signalled = Clock::now();

    auto r = run->Finish();
    const auto ended = Clock::now();
    EXPECT_EQ(r.status, 128 + c.signo) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_LT(ended - signalled, 500ms) << "the run waited after the signal";
    EXPECT_TRUE(allocatesAgain());
    expectOneRelease(proxy);
  }
}

TEST_F(AgainstCoturn, IgnoredTerminationChangesNothing) {
  if (!startServer()) GTEST_SKIP() << server_->Why();
  DelayingUDPProxy proxy(port(), allocateSuccess, holdBack);
  ASSERT_GT(proxy.Port(), 0);
  testsupport::RunOptions options;
  options.limit = 10s;
  std::vector<std::string> args = {"-c", "trap '' TERM; exec \"$0\" \"$@\"", testsupport::QuorvaneBinary()};
  for (const auto& a : turnArgs(proxy.Port(), "udp", "5")) args.push_back(a);
  const auto start = Clock::now();
  testsupport::Started run("/bin/sh", args, options);
  ASSERT_GT(run.Pid(), 0) << run.Finish().err;

  // The grant comes from the server only once the shell has become the probe.
  ASSERT_TRUE(waitUntil([&] { return proxy.Held() > 0; }, signalAt)) << "the server did not grant in time";
  std::this_thread::sleep_until(start + signalAt);
  ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);

  auto r = run.Finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::Field(r.out, "Status"), "SUCCESS");
  EXPECT_EQ(r.err, "");
  EXPECT_GE(r.elapsed, holdBack) << "the success came before the server's answer was let through";
  EXPECT_TRUE(allocatesAgain());
  expectOneRelease(proxy);
}

// Opens a TCP connection to the server, sends an Allocate, and once its answer is there, ends
// the connection with a reset.
bool abortConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto id = stunmsg::NewTransactionID();
  bool ok = id && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    ok = testsupport::WriteAll(
        fd, stunmsg::Builder(allocateRequest, *id).Add(stunmsg::AttrRequestedTransport, requestedUDP).Bytes());
  }
  pollfd p{fd, POLLIN, 0};
  ok = ok && ::poll(&p, 1, 1000) == 1;
  linger abort{1, 0};
  ok = ok && ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort) == 0;
  ::close(fd);
  return ok;
}

size_t countIn(const std::string& path, std::string_view what) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A stream that ends with a reset makes coturn log an error line; an orderly close leaves
// nothing. The runs succeed one after the other, so the server has no quota here.
TEST_F(AgainstCoturn, TCPRunsEndWithAnOrderlyClose) {
  if (!startServer(0)) GTEST_SKIP() << server_->Why();
  constexpr int runs = 20;
  for (int i = 0; i < runs; ++i) {
    auto r = testsupport::RunQuorvane(turnArgs(port(), "tcp", "5"));
    ASSERT_EQ(r.status, 0) << "run " << i << ":\n" << r.out << r.err;
  }
  // A reset of our own comes last: once its line is in the log, so would be any of the runs'.
  ASSERT_TRUE(abortConnection(port()));
  EXPECT_TRUE(waitUntil([&] { return countIn(server_->LogPath(), resetLine) > 0; }, 3s))
      << "coturn did not log the reset of the test's own connection";
  EXPECT_EQ(countIn(server_->LogPath(), resetLine), 1u) << "a run ended its connection with a reset";
}

// A fake server that answers Allocates as a well-behaved one does and each Refresh through
// answer, which may stay silent.
FakeUDPServer::Handler answeringRefreshes(std::function<std::optional<Bytes>(const stunmsg::Message&)> answer) {
  return [answer](const Bytes& b, int) -> std::vector<Reply> {
    auto r = testsupport::ParseRequest(b);
    std::optional<Bytes> out =
        stunmsg::MethodOf(r.msg.type) == stunmsg::MethodRefresh ? answer(r.msg) : testsupport::WellBehavedAnswer(b);
    if (!out) return {};
    return {{*out}};
  };
}

RunResult fakeProbe(int port, const std::string& limit) {
  return testsupport::RunQuorvane(
      {"-t", loopback(port), "-u", testsupport::FakeUser, "-p", testsupport::FakePassword, "-T", limit});
}

// What the server has read of a finished run: all of it is in its socket by now.
std::vector<Datagram> receivedAfterRun(const FakeUDPServer& server) {
  std::this_thread::sleep_for(100ms);
  return server.Received();
}

// A grant of the unsigned Allocate is released unsigned, also when the grant carries a REALM
// and NONCE, so that the signed Allocate follows and is refused.
TEST(AgainstFakeServer, UnsignedGrantIsReleasedUnsigned) {
  struct Case {
    std::string name;
    bool grantCarriesChallenge;
    std::string wantError;
    size_t wantAllocates;
  };
  const Case cases[] = {
      {"plain grant", false, std::string(attributeNotFound), 1},
      {"grant with REALM and NONCE, signed request refused", true,
       "failed to allocate relay address: Allocate error response (error 437: Allocation Mismatch)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUDPServer server([&c](const Bytes& b, int) -> std::vector<Reply> {
      auto r = testsupport::ParseRequest(b);
      const auto& id = r.msg.transactionID;
      if (stunmsg::MethodOf(r.msg.type) == stunmsg::MethodRefresh) return {{testsupport::RefreshSuccess(id)}};
      if (r.authenticated) {
        const Bytes mismatch = testsupport::ErrorCodeValue(437, "Allocation Mismatch");
        return {{testsupport::AllocateError(id, mismatch)}};
      }
      return {{testsupport::AllocateSuccess(
          id, {.integrity = testsupport::Integrity::None, .withRealmAndNonce = c.grantCarriesChallenge})}};
    });
    auto r = fakeProbe(server.Port(), "2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::Field(r.out, "Error"), c.wantError) << r.out << r.err;

    auto got = receivedAfterRun(server);
    EXPECT_EQ(requestsOf(got, stunmsg::MethodAllocate).size(), c.wantAllocates);
    auto refreshes = requestsOf(got, stunmsg::MethodRefresh);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(attributeTypes(refreshes[0].msg),
              (std::vector<uint16_t>{stunmsg::AttrLifetime, stunmsg::AttrFingerprint}));
    EXPECT_EQ(lifetimeOf(refreshes[0].msg), zeroLifetime);
  }
}

TEST(AgainstFakeServer, StaleNonceGetsOneMoreRefresh) {
  const std::string firstNew = "fresh-nonce-1", secondNew = "fresh-nonce-2";
  struct Case {
    std::string name;
    // The answer to a Refresh that carries the given NONCE.
    std::function<std::optional<Bytes>(const stunmsg::TransactionID&, const std::string& nonce)> answer;
    std::vector<std::string> wantNonces;  // of the Refreshes sent, in order
  };
  const Case cases[] = {
      {"stale, then stale again",
       [&](const stunmsg::TransactionID& id, const std::string& nonce) {
         return testsupport::RefreshError(id, 438, "Stale Nonce",
                                          nonce == testsupport::FakeNonce ? firstNew : secondNew);
       },
       {testsupport::FakeNonce, firstNew}},
      {"stale, then released",
       [&](const stunmsg::TransactionID& id, const std::string& nonce) {
         if (nonce == testsupport::FakeNonce) return testsupport::RefreshError(id, 438, "Stale Nonce", firstNew);
         return testsupport::RefreshSuccess(id);
       },
       {testsupport::FakeNonce, firstNew}},
      {"stale without a nonce",
       [](const stunmsg::TransactionID& id, const std::string&) {
         return testsupport::RefreshError(id, 438, "Stale Nonce", std::nullopt);
       },
       {testsupport::FakeNonce}},
      {"another error with a nonce",
       [&](const stunmsg::TransactionID& id, const std::string&) {
         return testsupport::RefreshError(id, 401, "Unauthorized", firstNew);
       },
       {testsupport::FakeNonce}},
      {"released at once",
       [](const stunmsg::TransactionID& id, const std::string&) { return testsupport::RefreshSuccess(id); },
       {testsupport::FakeNonce}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUDPServer server(answeringRefreshes([&c](const stunmsg::Message& m) -> std::optional<Bytes> {
      return c.answer(m.transactionID, textOf(m.Find(stunmsg::AttrNonce)));
    }));
    auto r = fakeProbe(server.Port(), "2");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testsupport::Field(r.out, "Status"), "SUCCESS");

    auto got = receivedAfterRun(server);
    auto refreshes = requestsOf(got, stunmsg::MethodRefresh);
    std::vector<std::string> nonces;
    for (const auto& m : refreshes) nonces.push_back(textOf(m.msg.Find(stunmsg::AttrNonce)));
    EXPECT_EQ(nonces, c.wantNonces);
    for (size_t i = 0; i < refreshes.size(); ++i) {
      SCOPED_TRACE("Refresh " + std::to_string(i));
      const auto& sent = refreshes[i];
      EXPECT_EQ(lifetimeOf(sent.msg), zeroLifetime);
      EXPECT_EQ(stunmsg::VerifyMessageIntegrity(sent.raw, sent.msg, testsupport::FakeKey()), true);
      if (i > 0) {
        EXPECT_NE(sent.msg.transactionID, refreshes[i - 1].msg.transactionID);
      }
    }
  }
}

TEST(AgainstFakeServer, UnansweredRefreshIsSentOnce) {
  FakeUDPServer server(answeringRefreshes([](const stunmsg::Message&) { return std::nullopt; }));
  auto r = fakeProbe(server.Port(), "3");
  const auto ended = Clock::now();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::Field(r.out, "Status"), "SUCCESS");

  auto got = receivedAfterRun(server);
  ASSERT_EQ(requestsOf(got, stunmsg::MethodRefresh).size(), 1u);
  ASSERT_EQ(got.size(), 3u);
  // The answer is awaited for a moment, not through retransmissions up to the time limit.
  const auto waited = ended - got.back().at;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 600ms);
}

}  // namespace
