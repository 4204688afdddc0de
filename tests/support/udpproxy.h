// A UDP relay on loopback between clients and one server, which holds back the server's
// messages of one STUN type for a while, as a slow path would, and may add datagrams of its own
// after the server's first answer to each client.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/fakeserver.h"

namespace testsupport {

// What the relay does beside relaying.
struct UDPProxyOptions {
  // The server's messages whose type (their first two bytes) is heldType reach the client hold
  // after they arrived; 0 holds nothing.
  uint16_t heldType = 0;
  std::chrono::milliseconds hold{0};
  // Holds only the messages of heldType with the transaction ID of the first one of that type:
  // the answers to one request and its retransmissions.
  bool firstTransactionOnly = false;
  // Sent to each client, in order, right after the server's first message to it, from the
  // relay's own port, so that they come from the address the client sends to.
  std::vector<Bytes> strays;
  // Every message from the server reaches the client this much later, as over a path with this
  // round-trip time (a relayed echo, which crosses the path twice, twice as late).
  std::chrono::milliseconds roundTrip{0};
};

class DelayingUDPProxy {
 public:
  DelayingUDPProxy(int serverPort, UDPProxyOptions options);
  // Listens on 127.0.0.1 at a free port and relays to 127.0.0.1:serverPort. Each client gets
  // an upstream socket of its own, so the server tells the clients apart as it would without
  // the relay. A message from the server whose type (its first two bytes) is heldType reaches
  // the client hold after it arrived; every other message passes at once.
  DelayingUDPProxy(int serverPort, uint16_t heldType, std::chrono::milliseconds hold);
  ~DelayingUDPProxy();
  DelayingUDPProxy(const DelayingUDPProxy&) = delete;
  DelayingUDPProxy& operator=(const DelayingUDPProxy&) = delete;

  // The port clients send to; 0 when the relay could not be set up.
  int Port() const { return port_; }
  // How many messages of the held type have arrived from the server so far.
  int Held() const { return held_.load(); }
  // What the clients have sent, in order.
  std::vector<FakeUDPServer::Datagram> FromClients() const;

 private:
  struct Upstream {
    sockaddr_in client;
    int fd;
    bool answered = false;  // the server has sent this client something
  };
  struct Delayed {
    std::chrono::steady_clock::time_point at;
    sockaddr_in to;
    Bytes bytes;
  };

  void serve(std::stop_token stop);
  void fromClient(const Bytes& bytes, const sockaddr_in& client);
  void fromServer(Upstream& up, const Bytes& bytes);

  sockaddr_in server_{};
  UDPProxyOptions options_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> held_{0};
  mutable std::mutex mu_;
  std::vector<FakeUDPServer::Datagram> fromClients_;
  // Only the relay's thread touches these.
  std::vector<Upstream> upstreams_;
  std::vector<Delayed> delayed_;
  std::optional<Bytes> heldTransaction_;  // with firstTransactionOnly, once one was held
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace testsupport
