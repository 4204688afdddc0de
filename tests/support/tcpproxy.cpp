/*
 * Relays each accepted client to a loopback server on a thread of its own, cutting both directions
 * into whole STUN or TLS units so that the one fault falls on a unit boundary. Client bytes are
 * buffered, split and forwarded unit by unit. The first whole server unit that follows any client
 * request sets off the chosen fault, once per connection. The struck counter is shared by pointer
 * between the proxy and every connection handler, so Struck sees each handler's count.
 */
#include "tests/support/tcpproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace testsupport {
namespace {

constexpr size_t stunHeaderSize = 20;
constexpr size_t channelHeaderSize = 4;
constexpr size_t tlsHeaderSize = 5;
constexpr uint8_t tlsApplicationData = 0x17;

// The size of the unit at the front of buffered, once enough of it is there to tell.
std::optional<size_t> unitSize(const Bytes& buffered, Units units) {
  if (units == Units::TLSRecords) {
    if (buffered.size() < tlsHeaderSize) return std::nullopt;
    // Bytes 3 and 4 of a TLS header hold the payload length, high byte first; a header ending 00
    // 10 gives 5 + 16 = 21 bytes.
    return tlsHeaderSize + (static_cast<size_t>(buffered[3]) << 8 | buffered[4]);
  }
  if (buffered.size() < channelHeaderSize) return std::nullopt;
  // STUN and ChannelData both keep their length in bytes 2 and 3; a ChannelData length of 5 gives
  // 4 + 8 = 12 bytes, and a STUN length of 8 gives 20 + 8 = 28.
  const size_t length = static_cast<size_t>(buffered[2]) << 8 | buffered[3];
  // The first two bits 01 make ChannelData, padded to 4 bytes on a stream.
  if ((buffered[0] & 0xC0) == 0x40) return channelHeaderSize + (length + 3) / 4 * 4;
  return stunHeaderSize + length;
}

// A request of the client: any STUN message, or a TLS record of application data.
bool isRequest(const Bytes& unit, Units units) {
  // With STUN units every client message counts as a request, so the fault follows the server's
  // first unit after the client's first message.
  return units == Units::STUN || (!unit.empty() && unit[0] == tlsApplicationData);
}

int dialServer(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The whole units at the front of buffered, taken out of it.
std::vector<Bytes> takeUnits(Bytes& buffered, Units units) {
  std::vector<Bytes> out;
  for (;;) {
    auto size = unitSize(buffered, units);
    // A unit whose header or body is still incomplete stays in buffered until later reads complete
    // it.
    if (!size || *size > buffered.size()) return out;
    out.emplace_back(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(*size));
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(*size));
  }
}

}  // namespace

FaultyTCPProxy::FaultyTCPProxy(int serverPort, Units units, StreamFault fault, Bytes injected) {
  server_ = std::make_unique<FakeTCPServer>(
      [serverPort, units, fault, injected, struck = struck_](int client, std::stop_token stop) {
        const int upstream = dialServer(serverPort);
        if (upstream < 0) return;
        // requested records a client request seen, done records that this connection's fault has
        // been used, and corruptNext holds a flip that is still waiting for the next client unit.
        bool requested = false, done = false, corruptNext = false;
        Bytes fromClient, fromServer;
        uint8_t buf[16384];
        while (!stop.stop_requested()) {
          pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
          // The 20 ms timeout lets the loop see a stop request even when no traffic arrives; a
          // poll error just goes round again.
          if (poll(fds, 2, 20) <= 0) continue;
          bool ended = false;
          if (fds[0].revents != 0) {
            const ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) break;
            fromClient.insert(fromClient.end(), buf, buf + n);
            for (auto& unit : takeUnits(fromClient, units)) {
              if (corruptNext) {
                // Only one client unit is altered: the flag clears as soon as it has been used.
                unit.back() ^= 0xFF;
                corruptNext = false;
              }
              requested = requested || isRequest(unit, units);
              if (!WriteAll(upstream, unit)) ended = true;
            }
          }
          if (fds[1].revents != 0) {
            const ssize_t n = read(upstream, buf, sizeof buf);
            if (n <= 0) break;
            fromServer.insert(fromServer.end(), buf, buf + n);
            for (auto& unit : takeUnits(fromServer, units)) {
              if (!WriteAll(client, unit)) ended = true;
              // Server units sent before any request, and every unit after the fault, are relayed
              // and nothing more.
              if (!requested || done) continue;
              done = true;
              // The count goes up before the fault acts, so None is counted as well.
              ++*struck;
              switch (fault) {
                case StreamFault::None:
                  break;
                case StreamFault::Close:
                  ended = true;
                  break;
                case StreamFault::Inject:
                  if (!WriteAll(client, injected)) ended = true;
                  break;
                case StreamFault::CorruptNext:
                  corruptNext = true;
                  break;
              }
              // After Close, or after a write that failed, the units already taken from the buffer
              // are dropped.
              if (ended) break;
            }
          }
          if (ended) break;
        }
        // The client reads the end of its stream; the server, that of its own.
        shutdown(client, SHUT_RDWR);
        close(upstream);
      });
}

FaultyTCPProxy::~FaultyTCPProxy() = default;

}  // namespace testsupport
