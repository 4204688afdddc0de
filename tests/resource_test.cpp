// Every path of both probes gives back what it took: the open descriptors, the threads and
// the child processes of this process are the same before and after each test. The probes
// run in process here (the binary is a separate process whose insides cannot be counted
// from outside), against fake servers and a loopback coturn.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/deadline/deadline.h"
#include "internal/base/sockets/sockets.h"
#include "internal/stun/client.h"
#include "internal/turn/client.h"
#include "tests/support/coturn.h"
#include "tests/support/fakeserver.h"
#include "tests/support/turnreplies.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::FakeUDPServer;
using testsupport::TransactionIDOf;
using Reply = FakeUDPServer::Reply;

struct Usage {
  int fds = 0, threads = 0, children = 0;
  bool operator==(const Usage&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Usage& u) {
  return o << u.fds << " descriptors, " << u.threads << " threads, " << u.children << " child processes";
}

// Entries of a /proc directory, without . and .. (and, for /proc/self/fd, counting the
// descriptor of the listing itself, which is there every time).
int entries(const char* dir, const std::function<bool(const char*)>& keep = nullptr) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (!keep || keep(e->d_name)) ++n;
  }
  closedir(d);
  return n;
}

// A process whose parent is this one, running or not yet reaped.
bool isChild(const char* pid) {
  if (*pid < '0' || *pid > '9') return false;
  std::ifstream f(std::string("/proc/") + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  long ppid = 0;
  rest >> state >> ppid;
  return ppid == getpid();
}

Usage usage() { return {entries("/proc/self/fd"), entries("/proc/self/task"), entries("/proc", isChild)}; }

// A joined thread leaves /proc/self/task a moment after the join returns, and a thread of a
// fake server a moment after it closed its descriptor: wait briefly for the counts to settle.
Usage settledUsage(const Usage& want) {
  Usage u = usage();
  for (int i = 0; i < 100 && u != want; ++i) {
    std::this_thread::sleep_for(2ms);
    u = usage();
  }
  return u;
}

std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

// A TCP port that completes handshakes but never accepts: the connection waits in the backlog.
class Backlog {
 public:
  Backlog() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Backlog() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

eventloop::Loop loop;
const deadline::Scope root(loop);

class Resources : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    coturn_ = new testsupport::Coturn();
    // ThreadSanitizer starts a helper thread of its own with the first thread of the process,
    // and keeps it: let that happen before anything is counted.
    std::thread([] {}).join();
  }
  static void TearDownTestSuite() {
    delete coturn_;
    coturn_ = nullptr;
  }

  struct Case {
    std::string name;
    std::function<std::string()> run;  // one test with its servers; the result's Error
    std::string error;                 // how Error begins ("" for a success)
  };

  // Runs each case between two counts, the servers made and gone within them.
  static void expectBalanced(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Usage before = usage();
      const std::string err = c.run();
      EXPECT_EQ(err.substr(0, c.error.size()), c.error) << err;
      if (c.error.empty()) {
        EXPECT_EQ(err, "");
      }
      EXPECT_EQ(settledUsage(before), before);
      // Nothing of a test stays registered on the loop either.
      EXPECT_EQ(loop.Timers(), 0u);
      EXPECT_EQ(loop.Watches(), 0u);
    }
  }

  static testsupport::Coturn* coturn_;
};

testsupport::Coturn* Resources::coturn_ = nullptr;

std::string stunTest(const std::string& server, std::chrono::nanoseconds limit, const std::string& localIP = "") {
  return stun::NewClient(server, limit, localIP).Test(root).Error;
}

std::string turnTest(const std::string& server, const std::string& protocol, std::chrono::nanoseconds limit,
                     const std::string& password = testsupport::TurnPassword(), const std::string& localIP = "",
                     const std::string& user = testsupport::TurnUser) {
  return turn::NewClient(server, user, password, protocol, limit, localIP).Test(root).Error;
}

// A TURN test whose retransmissions start at initialRTO instead of the program's 200 ms: the
// same schedule of doublings, over in a fraction of the time.
std::string turnTestRetransmittingAfter(const std::string& server, std::chrono::milliseconds initialRTO,
                                        std::chrono::nanoseconds limit) {
  auto client = turn::NewClient(server, testsupport::TurnUser, testsupport::TurnPassword(), "udp", limit, "");
  client.SetInitialRTOForTesting(initialRTO);
  return client.Test(root).Error;
}

// Resolves names in a lookup process that never answers, for as long as it lives.
struct HangingLookups {
  HangingLookups() { sockets::SetLookupHangsForTesting(true); }
  ~HangingLookups() { sockets::SetLookupHangsForTesting(false); }
};

TEST_F(Resources, STUNProbeOnEveryPath) {
  expectBalanced({
      {"success",
       [] {
         FakeUDPServer s([](const Bytes& req, int) {
           return std::vector<Reply>{{testsupport::BindingSuccess(TransactionIDOf(req), testsupport::XORMapped192)}};
         });
         return stunTest(at(s.Port()), 2s);
       },
       ""},
      {"undecodable answer",
       [] {
         FakeUDPServer s([](const Bytes&, int) { return std::vector<Reply>{{Bytes(20, 0)}}; });
         return stunTest(at(s.Port()), 2s);
       },
       "failed to decode response: "},
      {"deadline",
       [] {
         FakeUDPServer s([](const Bytes&, int) { return std::vector<Reply>{}; });
         return stunTest(at(s.Port()), 300ms);
       },
       "failed to read response: context deadline exceeded"},
      {"refused", [] { return stunTest(at(testsupport::ClosedTCPPort()), 2s); }, "failed to read response: "},
      {"invalid local IP", [] { return stunTest("127.0.0.1:1", 2s, "x"); }, "invalid local IP: "},
      {"local IP not on this machine", [] { return stunTest("127.0.0.1:1", 2s, "192.0.2.1"); }, "failed to dial UDP: "},
      {"name looked up", [] { return stunTest("localhost:1", 300ms, "192.0.2.1"); }, "failed to dial UDP: "},
      {"name lookup that never ends",
       [] {
         HangingLookups hang;
         return stunTest("localhost:1", 300ms);
       },
       "failed to dial UDP: context deadline exceeded"},
  });
}

TEST_F(Resources, TURNProbeOnEveryPath) {
  ASSERT_TRUE(coturn_->Ready()) << coturn_->Why();
  const std::string server = at(coturn_->Port());
  expectBalanced({
      {"success over UDP", [&] { return turnTest(server, "udp", 2s); }, ""},
      {"success over TCP", [&] { return turnTest(server, "tcp", 2s); }, ""},
      {"wrong password over UDP", [&] { return turnTest(server, "udp", 2s, "wrong"); },
       "failed to allocate relay address: Allocate error response (error 401: Unauthorized)"},
      {"wrong password over TCP", [&] { return turnTest(server, "tcp", 2s, "wrong"); },
       "failed to allocate relay address: Allocate error response (error 401: Unauthorized)"},
      {"no credentials", [&] { return turnTest(server, "udp", 2s, ""); }, "TURN username and password are required"},
      {"IPv6 local IP", [&] { return turnTest(server, "udp", 2s, "x", "::1"); },
       "failed to connect to TURN server: TURN requires a valid IPv4 local IP"},
      {"refused over TCP", [] { return turnTest(at(testsupport::ClosedTCPPort()), "tcp", 2s); },
       "failed to connect to TURN server: "},
      {"deadline over UDP",
       [] {
         FakeUDPServer s([](const Bytes&, int) { return std::vector<Reply>{}; });
         return turnTest(at(s.Port()), "udp", 300ms);
       },
       "failed to allocate relay address: context deadline exceeded"},
      {"deadline over TCP, never accepted",
       [] {
         Backlog b;
         return turnTest(at(b.Port()), "tcp", 300ms);
       },
       "failed to allocate relay address: context deadline exceeded"},
      {"receive loop ended by garbage from the server",
       [] {
         FakeUDPServer s([](const Bytes&, int) { return std::vector<Reply>{{Bytes{0xde, 0xad, 0xbe, 0xef}}}; });
         return turnTest(at(s.Port()), "udp", 300ms);
       },
       "failed to allocate relay address: context deadline exceeded"},
      {"stream closed inside a frame",
       [] {
         testsupport::FakeTCPServer s([](int fd, std::stop_token stop) {
           Bytes a = testsupport::Unauthorized(TransactionIDOf(testsupport::ReadSTUNFrame(fd, stop)));
           testsupport::WriteAll(fd, Bytes(a.begin(), a.begin() + 30));
         });
         return turnTest(at(s.Port()), "tcp", 2s);
       },
       "failed to allocate relay address: turn: failed to retransmit transaction "},
      {"name lookup that never ends",
       [] {
         HangingLookups hang;
         return turnTest("localhost:1", "udp", 300ms);
       },
       "failed to connect to TURN server: context deadline exceeded"},
      {"all retransmissions failed",
       [] {
         FakeUDPServer s([](const Bytes&, int) { return std::vector<Reply>{}; });
         return turnTestRetransmittingAfter(at(s.Port()), 5ms, 10s);
       },
       "failed to allocate relay address: all retransmissions failed for "},
  });
}

}  // namespace
