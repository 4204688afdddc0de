// Small fake servers on loopback for answers that no real server sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// A UDP server on 127.0.0.1 (or ::1), or on a socket given to it, that answers each datagram
// through a handler.
class FakeUDPServer {
 public:
  struct Reply {
    Bytes bytes;
    bool fromOtherPort = false;  // sent from a second socket with another port
  };
  struct Datagram {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;
  };
  // index counts the datagrams received so far, from 0.
  using Handler = std::function<std::vector<Reply>(const Bytes& request, int index)>;

  explicit FakeUDPServer(Handler handler, bool ipv6 = false);
  // Serves on boundFD, a UDP socket already bound (e.g. one of a network namespace), which it
  // takes over and closes. Replies fromOtherPort are not sent: there is no second socket.
  FakeUDPServer(int boundFD, Handler handler);
  ~FakeUDPServer();
  FakeUDPServer(const FakeUDPServer&) = delete;
  FakeUDPServer& operator=(const FakeUDPServer&) = delete;

  int Port() const { return port_; }
  std::vector<Datagram> Received() const;

 private:
  void serve(std::stop_token stop);

  Handler handler_;
  int fd_ = -1;
  int otherFD_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Datagram> received_;
  std::jthread thread_;
};

// A TCP server on 127.0.0.1 that hands each accepted connection to a handler on its own
// thread. The handler gets the connected descriptor (closed after it returns) and a stop
// token that is set when the server goes away.
class FakeTCPServer {
 public:
  using Handler = std::function<void(int fd, std::stop_token stop)>;
  explicit FakeTCPServer(Handler handler);
  ~FakeTCPServer();
  FakeTCPServer(const FakeTCPServer&) = delete;
  FakeTCPServer& operator=(const FakeTCPServer&) = delete;

  int Port() const { return port_; }

 private:
  void serve(std::stop_token stop);

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::jthread> conns_;
  std::jthread thread_;
};

// Reads one whole STUN message from a stream (header, then its length); empty at EOF or stop.
Bytes ReadSTUNFrame(int fd, std::stop_token stop);
// Writes all bytes; false on failure, also when the peer has gone (no SIGPIPE).
bool WriteAll(int fd, const Bytes& bytes);

}  // namespace testsupport
