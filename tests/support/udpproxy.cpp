/*
 * Relays UDP datagrams between loopback clients and one server on a background thread. The
 * constructor binds the listening socket, reads back its port and only then starts the thread. The
 * thread polls the listening socket together with one connected upstream socket per client, hands
 * client datagrams to fromClient and server datagrams to fromServer, and sends the delayed
 * datagrams whose time has come. fromClient records each datagram under mu_, so FromClients can
 * read the record from the test's thread. upstreams_, delayed_ and heldTransaction_ have no lock
 * because only the thread touches them, and the destructor joins the thread before closing any
 * descriptor.
 */
#include "tests/support/udpproxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "internal/wire/stunmsg/stunmsg.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// How often the relay looks at its stop token while nothing happens.
constexpr std::chrono::milliseconds idleWake{20};
// Larger than any UDP payload, so recvfrom never cuts a datagram short.
constexpr size_t maxDatagram = 65536;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket bound to 127.0.0.1 at a port the system picks; -1 on failure.
int boundUDP() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 lets the kernel pick a free port, which the constructor reads back with getsockname.
  sockaddr_in a = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Only address and port are compared, so a sockaddr filled in by recvfrom matches the stored one
// whatever its padding holds.
bool sameClient(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

DelayingUDPProxy::DelayingUDPProxy(int serverPort, uint16_t heldType, std::chrono::milliseconds hold)
    : DelayingUDPProxy(serverPort, UDPProxyOptions{heldType, hold, false, {}}) {}

DelayingUDPProxy::DelayingUDPProxy(int serverPort, UDPProxyOptions options)
    : server_(loopback(serverPort)), options_(std::move(options)) {
  fd_ = boundUDP();
  // On any failure port_ stays 0 and no thread starts; this is how Port() reports a relay that
  // could not be set up.
  if (fd_ < 0) return;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

DelayingUDPProxy::~DelayingUDPProxy() {
  // The thread uses the descriptors until it has ended.
  thread_.request_stop();
  // When setup failed, no thread was ever started, so there is nothing to join.
  if (thread_.joinable()) thread_.join();
  for (const auto& up : upstreams_) close(up.fd);
  if (fd_ >= 0) close(fd_);
}

std::vector<FakeUDPServer::Datagram> DelayingUDPProxy::FromClients() const {
  std::lock_guard lock(mu_);
  return fromClients_;
}

void DelayingUDPProxy::fromClient(const Bytes& bytes, const sockaddr_in& client) {
  {
    std::lock_guard lock(mu_);
    fromClients_.push_back({bytes, Clock::now()});
  }
  auto up = std::find_if(upstreams_.begin(), upstreams_.end(),
                         [&client](const Upstream& u) { return sameClient(u.client, client); });
  // The first datagram from a new client creates its upstream socket, connected to the server, so
  // the server sees one source port per client. New upstreams are appended at the end, so the fds
  // indexes that serve is walking stay valid. If creating the socket fails, the datagram is
  // dropped but stays recorded.
  if (up == upstreams_.end()) {
    int fd = boundUDP();
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) {
      close(fd);
      return;
    }
    upstreams_.push_back({client, fd});
    up = upstreams_.end() - 1;
  }
  (void)send(up->fd, bytes.data(), bytes.size(), 0);
}

void DelayingUDPProxy::fromServer(Upstream& up, const Bytes& bytes) {
  const auto send = [this, &up](const Bytes& b) {
    (void)sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&up.client), sizeof up.client);
  };
  stunmsg::Reader r(bytes);
  const auto type = r.U16();
  // U16 gives nothing for a datagram shorter than two bytes, so such a datagram is never held.
  bool heldBack = options_.heldType != 0 && type && *type == options_.heldType;
  // Bytes 8 to 20 are the transaction ID. The first held message latches its ID, and later
  // messages of the same type with another ID pass through. A message shorter than the header is
  // held on its type alone.
  if (heldBack && options_.firstTransactionOnly && bytes.size() >= stunmsg::HeaderSize) {
    const Bytes id(bytes.begin() + 8, bytes.begin() + stunmsg::HeaderSize);
    if (!heldTransaction_) heldTransaction_ = id;
    heldBack = *heldTransaction_ == id;
  }
  if (heldBack) {
    ++held_;
    // For example, hold 500 ms and roundTrip 100 ms release the message 600 ms after it arrived.
    delayed_.push_back({Clock::now() + options_.hold + options_.roundTrip, up.client, bytes});
  } else if (options_.roundTrip.count() > 0) {
    delayed_.push_back({Clock::now() + options_.roundTrip, up.client, bytes});
  } else {
    send(bytes);
  }
  // Strays go out right after the server's first message, even if that message was only queued.
  // With a hold or a round trip, they therefore reach the client before the answer.
  if (up.answered) return;
  up.answered = true;
  for (const auto& stray : options_.strays) send(stray);
}

void DelayingUDPProxy::serve(std::stop_token stop) {
  Bytes buf(maxDatagram);
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    for (const auto& up : upstreams_) fds.push_back({up.fd, POLLIN, 0});
    auto wakeAt = Clock::now() + idleWake;
    for (const auto& d : delayed_) wakeAt = std::min(wakeAt, d.at);
    // ceil keeps the loop from waking just before a deadline and spinning. The clamp to 0 turns an
    // overdue datagram into a poll that returns at once.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now());
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait.count(), 0)));

    // Index 0 is the listening socket; index i above 0 is upstreams_[i - 1], because fds was built
    // in that order.
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      Bytes got(buf.begin(), buf.begin() + n);
      if (i == 0) {
        fromClient(got, from);
      } else {
        fromServer(upstreams_[i - 1], got);
      }
    }

    const auto now = Clock::now();
    // stable_partition moves the due datagrams to the tail without reordering them, so datagrams
    // due together go out in the order they were queued.
    auto due = std::stable_partition(delayed_.begin(), delayed_.end(), [now](const Delayed& d) { return d.at > now; });
    for (auto d = due; d != delayed_.end(); ++d) {
      (void)sendto(fd_, d->bytes.data(), d->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d->to), sizeof d->to);
    }
    delayed_.erase(due, delayed_.end());
  }
}

}  // namespace testsupport
