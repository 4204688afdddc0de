/*
 * Starts turnserver processes for the tests and finds loopback ports for them. The Coturn
 * constructor locates the binary, makes a temporary directory, picks an even port whose pair is
 * free, builds the command line from CoturnOptions and spawns the server. It then polls the STUN,
 * TCP and TLS ports until they answer. Any failure leaves a reason in why_ with ready_ false, and
 * the destructor stops the process and deletes the directory. StartCoturns starts several servers
 * in parallel and restarts those that failed or whose ports overlap.
 */
#include "tests/support/coturn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/process.h"

extern char** environ;

namespace testsupport {
namespace {

constexpr const char* defaultPassword = "secret";

// Tests whether a loopback port of this socket type can be bound; port 0 lets the kernel pick one,
// which makes this a probe for whether the family works at all.
bool bindable(int type, int port, bool v6 = false) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // With SO_REUSEADDR, a port held only by closed connections that are still lingering counts as
  // free.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  close(fd);
  return rc == 0;
}

// A socket of this process's network, or of the namespace when there is one.
int openSocket(const Netns* netns, int type) {
  return netns ? netns->Socket(AF_INET, type) : socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

// Sends a Binding request to ip:port and waits briefly for any answer.
bool answersBinding(const std::string& ip, int port, const Netns* netns) {
  int fd = openSocket(netns, SOCK_DGRAM);
  if (fd < 0) return false;
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // Header-only request with a fixed transaction ID; the reply is not parsed.
  const uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  bool ok = false;
  if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == sizeof req) {
    uint8_t buf[1500];
    // Any reply of at least 20 bytes, the size of a header, counts as an answer; the 100 ms
    // receive timeout keeps each poll short.
    ok = recv(fd, buf, sizeof buf, 0) >= 20;
  }
  close(fd);
  return ok;
}

bool acceptsTCP(const std::string& ip, int port, const Netns* netns) {
  int fd = openSocket(netns, SOCK_STREAM);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // A completed connect shows that the server is listening on TCP; the connection is closed at
  // once.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string findTurnserver() {
  for (const char* p : {"/usr/bin/turnserver", "/usr/sbin/turnserver"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

std::string TurnPassword() {
  const char* p = std::getenv("QUORVANE_TEST_TURN_PASSWORD");
  // An unset or empty variable both fall back to the default password.
  return p && *p ? p : defaultPassword;
}

bool LoopbackHasIPv6() { return bindable(SOCK_DGRAM, 0, true); }

int FreePortPair() {
  // The seed mixes the pid with the clock, so test processes running side by side draw different
  // ports.
  std::mt19937 rng(static_cast<unsigned>(getpid()) ^
                   static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> dist(20000, 40000);
  const bool v6 = LoopbackHasIPv6();
  for (int i = 0; i < 200; ++i) {
    // Clearing the low bit makes p even, so p and p+1 form the pair: 31337 becomes 31336, and
    // 31336 and 31337 are both checked.
    int p = dist(rng) & ~1;
    bool ok = true;
    for (int q : {p, p + 1}) {
      ok = ok && bindable(SOCK_DGRAM, q) && bindable(SOCK_STREAM, q);
      // Checked on ::1 too whenever it exists, since the constructor then also has the server
      // listen on ::1.
      if (v6) ok = ok && bindable(SOCK_DGRAM, q, true) && bindable(SOCK_STREAM, q, true);
    }
    if (ok) return p;
  }
  // 0 means that none of the 200 tries found a pair free for every family and type.
  return 0;
}

namespace {

// Binds a loopback socket of type, learns its port and closes it without listening: nothing
// answers there for a while.
int closedPort(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 makes the kernel assign a free ephemeral port, and getsockname reads it
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int ClosedTCPPort() { return closedPort(SOCK_STREAM); }

int ClosedUDPPort() { return closedPort(SOCK_DGRAM); }

Coturn::Coturn(int userQuota) : Coturn(CoturnOptions{userQuota, "", nullptr, true}) {}

Coturn::Coturn(const CoturnOptions& options) {
  const std::string bin = findTurnserver();
  if (bin.empty()) {
    why_ = "turnserver is not installed (Debian package coturn)";
    return;
  }
  char tmpl[] = "/tmp/quorvane-coturn-XXXXXX";
  if (!mkdtemp(tmpl)) {
    why_ = "cannot make a temporary directory";
    return;
  }
  dir_ = tmpl;
  // A port given in the options is used as it is, with no check that it is free.
  port_ = options.port > 0 ? options.port : FreePortPair();
  if (port_ == 0) {
    why_ = "no free loopback port pair";
    return;
  }
  // IPv6 listening is added only outside a network namespace, and only when this host's loopback
  // has ::1.
  ipv6_ = options.netns == nullptr && LoopbackHasIPv6();

  std::vector<std::string> args = {bin,
                                   "-n",
                                   "--listening-port",
                                   std::to_string(port_),
                                   "--listening-ip",
                                   options.listenIP,
                                   "--relay-ip",
                                   options.relayIP,
                                   "--realm",
                                   TurnRealm,
                                   "--userdb",
                                   dir_ + "/turndb",
                                   "--no-cli",
                                   "--no-multicast-peers",
                                   "--log-file",
                                   dir_ + "/turnserver.log",
                                   "--simple-log",
                                   "--no-stdout-log",
                                   "--pidfile",
                                   dir_ + "/turnserver.pid"};
  const bool tls = !options.certFile.empty() && !options.keyFile.empty();
  if (tls) {
    // A pair apart from the plain one: coturn also takes the port after each.
    for (int i = 0; i < 50 && (tlsPort_ == 0 || std::abs(tlsPort_ - port_) < 2); ++i) tlsPort_ = FreePortPair();
    if (tlsPort_ == 0 || std::abs(tlsPort_ - port_) < 2) {
      why_ = "no free loopback port pair for TLS";
      return;
    }
    for (const std::string& a : {std::string("--cert"), options.certFile, std::string("--pkey"), options.keyFile,
                                 std::string("--tls-listening-port"), std::to_string(tlsPort_)}) {
      args.push_back(a);
    }
  } else {
    args.emplace_back("--no-tls");
    args.emplace_back("--no-dtls");
  }
  // coturn refuses --no-auth beside any credential option, so exactly one scheme is given.
  if (options.noAuth) {
    args.emplace_back("--no-auth");
  } else if (!options.staticAuthSecret.empty()) {
    args.emplace_back("--use-auth-secret");
    args.push_back("--static-auth-secret=" + options.staticAuthSecret);
  } else {
    args.emplace_back("--lt-cred-mech");
    args.emplace_back("--user");
    args.push_back(std::string(TurnUser) + ":" + (options.password.empty() ? TurnPassword() : options.password));
  }
  if (!options.externalIP.empty()) {
    args.emplace_back("--external-ip");
    args.push_back(options.externalIP);
  }
  if (options.allowLoopbackPeers) args.emplace_back("--allow-loopback-peers");
  if (options.staleNonce > 0) args.push_back("--stale-nonce=" + std::to_string(options.staleNonce));
  if (options.userQuota > 0) {
    args.emplace_back("--user-quota");
    args.push_back(std::to_string(options.userQuota));
  }
  if (ipv6_) {
    for (const char* a : {"--listening-ip", "::1", "--relay-ip", "::1"}) args.emplace_back(a);
  }
  args.insert(args.end(), options.extra.begin(), options.extra.end());
  // With --no-stun the readiness loop below skips the Binding check, since the server would not
  // answer it.
  if (!options.stun) args.emplace_back("--no-stun");
  // ip netns exec enters the namespace and then executes turnserver in its own place, so the
  // process started here is the server itself.
  if (options.netns) args = options.netns->Command(args);
  // argv points into the strings of args, which outlive the spawn call below.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The server's stdin, stdout and stderr all go to /dev/null; its output goes to the log file in
  // dir_.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp looks argv[0] up in PATH when it has no slash, and the server inherits this
  // process's environment.
  int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // pid_ is reset so the destructor does not try to stop a process that never started.
    pid_ = -1;
    why_ = std::string("cannot start turnserver: ") + std::strerror(rc);
    return;
  }

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // WNOHANG turns this into a poll: an early exit is reaped here, and pid_ is cleared so the
    // destructor does not signal a reaped pid.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why_ = "turnserver exited during start-up; see " + LogPath();
      return;
    }
    const std::string& ip = options.listenIP;
    // Ready only when every port in use answers: Binding on UDP if STUN is on, TCP on the plain
    // port, and TCP on the TLS port if TLS is on.
    if ((!options.stun || answersBinding(ip, port_, options.netns)) && acceptsTCP(ip, port_, options.netns) &&
        (!tls || acceptsTCP(ip, tlsPort_, options.netns))) {
      ready_ = true;
      return;
    }
    // Polls every 50 ms until the 15 s deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_ = "turnserver did not answer within 15 s";
}

Coturn::~Coturn() {
  if (pid_ > 0) {
    // Only a process that was started and not yet reaped is stopped.
    StopProcess(pid_);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::unique_ptr<Coturn>> StartCoturns(const std::vector<CoturnOptions>& options) {
  const size_t n = options.size();
  std::vector<std::unique_ptr<Coturn>> servers(n);
  {
    // jthreads join when this block ends, so every slot in servers is filled before the checks
    // below run.
    std::vector<std::jthread> starting;
    for (size_t i = 0; i < n; ++i) {
      starting.emplace_back([i, &options, &servers] { servers[i] = std::make_unique<Coturn>(options[i]); });
    }
  }
  // Each server holds its port and the next one, and its TLS port and the next one when it has
  // one.
  auto ports = [](const Coturn& c) {
    std::set<int> p{c.Port(), c.Port() + 1};
    if (c.TLSPort()) p.insert({c.TLSPort(), c.TLSPort() + 1});
    return p;
  };
  std::vector<size_t> again;
  for (size_t i = 0; i < n; ++i) {
    // A server that is not ready is restarted as well; both servers of an overlapping pair are
    // flagged, since each sees the other.
    bool clash = !servers[i]->Ready();
    for (size_t j = 0; j < n && !clash; ++j) {
      if (j == i) continue;
      const auto a = ports(*servers[i]), b = ports(*servers[j]);
      clash = std::any_of(a.begin(), a.end(), [&b](int p) { return b.count(p) > 0; });
    }
    if (clash) again.push_back(i);
  }
  // All flagged servers are stopped before any restarts, so their ports are free again; restarting
  // one at a time lets each new FreePortPair see the ports that running servers already hold.
  for (size_t i : again) servers[i].reset();
  for (size_t i : again) servers[i] = std::make_unique<Coturn>(options[i]);
  return servers;
}

}  // namespace testsupport
