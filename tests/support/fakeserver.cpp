/*
 * Runs UDP and TCP fake servers on loopback, each on a jthread that polls its socket every 20 ms,
 * so a stop request from the destructor is noticed quickly. The UDP server records each datagram
 * under mu_ and then passes it, with a running index, to the handler. It sends every reply back to
 * the sender, from its main socket or a second one. The TCP server starts one jthread per accepted
 * connection and keeps them in conns_. ReadSTUNFrame and WriteAll are the stream helpers those
 * handlers use.
 */
#include "tests/support/fakeserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "internal/wire/stunmsg/stunmsg.h"

namespace testsupport {
namespace {

// Binds to loopback with port 0 so the kernel picks a free port, then reads it back. Returns -1,
// leaving *port untouched, when socket or bind fails.
int boundSocket(int type, bool ipv6, int* port) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Waits until fd is readable or the stop token is set; true when readable.
bool waitReadable(int fd, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    // The 20 ms timeout bounds how long a stop request waits to be seen; timeouts and poll errors
    // both just loop again.
    int n = poll(&p, 1, 20);
    if (n > 0) return true;
  }
  return false;
}

// The whole size of the STUN message whose header is given: the header and the length it states.
size_t frameLength(std::span<const uint8_t> header) {
  stunmsg::Reader r(header);
  const auto type = r.U16();
  const auto length = r.U16();
  // If either field cannot be read, only the header size is returned, so ReadSTUNFrame stops with
  // the bare header; a stated length of 8 gives HeaderSize + 8.
  if (!type || !length) return stunmsg::HeaderSize;
  return stunmsg::HeaderSize + *length;
}

}  // namespace

FakeUDPServer::FakeUDPServer(Handler handler, bool ipv6) : handler_(std::move(handler)) {
  fd_ = boundSocket(SOCK_DGRAM, ipv6, &port_);
  // The second socket exists only to send replies from another port; that port is not kept.
  int otherPort = 0;
  otherFD_ = boundSocket(SOCK_DGRAM, ipv6, &otherPort);
  // The thread starts last, so fd_ and otherFD_ are already set when serve reads them.
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

FakeUDPServer::FakeUDPServer(int boundFD, Handler handler) : handler_(std::move(handler)), fd_(boundFD) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    // port_ stays 0 if getsockname fails.
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

FakeUDPServer::~FakeUDPServer() {
  // The thread is stopped and joined before the sockets are closed, so serve never touches a
  // closed descriptor.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (otherFD_ >= 0) close(otherFD_);
}

std::vector<FakeUDPServer::Datagram> FakeUDPServer::Received() const {
  // Returns a copy under the lock, because serve appends to received_ concurrently.
  std::lock_guard lock(mu_);
  return received_;
}

void FakeUDPServer::serve(std::stop_token stop) {
  int index = 0;
  // 65536 bytes holds any UDP datagram, so none is truncated.
  std::vector<uint8_t> buf(65536);
  while (waitReadable(fd_, stop)) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    Bytes req(buf.begin(), buf.begin() + n);
    {
      std::lock_guard lock(mu_);
      // The arrival is recorded before the handler runs, and its time is taken here.
      received_.push_back({req, std::chrono::steady_clock::now()});
    }
    for (const auto& r : handler_(req, index++)) {
      // With the boundFD constructor otherFD_ is -1, so sendto fails and such replies never leave.
      int fd = r.fromOtherPort ? otherFD_ : fd_;
      sendto(fd, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

FakeTCPServer::FakeTCPServer(Handler handler) : handler_(std::move(handler)) {
  fd_ = boundSocket(SOCK_STREAM, false, &port_);
  listen(fd_, 8);
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

FakeTCPServer::~FakeTCPServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    // Each connection's handler sees its token set; clear then destroys the jthreads, which join
    // them. The listener is already joined, so conns_ cannot grow meanwhile.
    for (auto& c : conns_) c.request_stop();
    conns_.clear();  // joins
  }
  if (fd_ >= 0) close(fd_);
}

void FakeTCPServer::serve(std::stop_token stop) {
  while (waitReadable(fd_, stop)) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The lock guards conns_ against the destructor.
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, c](std::stop_token st) {
      // The descriptor is closed only after the handler returns; the destructor's joins keep this
      // alive while handlers run.
      handler_(c, st);
      close(c);
    });
  }
}

Bytes ReadSTUNFrame(int fd, std::stop_token stop) {
  Bytes out;
  // The header is read first; once exactly HeaderSize bytes have arrived, want grows to the full
  // frame. Each read is capped at what is still wanted, so no byte of the next frame is consumed.
  size_t want = stunmsg::HeaderSize;
  uint8_t buf[4096];
  while (out.size() < want) {
    // Stop, EOF and errors all give an empty result, dropping any partial frame.
    if (!waitReadable(fd, stop)) return {};
    ssize_t n = read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) return {};
    out.insert(out.end(), buf, buf + n);
    if (out.size() == stunmsg::HeaderSize) want = frameLength(out);
  }
  return out;
}

bool WriteAll(int fd, const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A peer that has gone away makes the write fail instead of raising SIGPIPE, which would
    // end the whole test process.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // Descriptors that are not sockets, such as pipes, are written with write instead.
    if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace testsupport
