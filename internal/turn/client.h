// The TURN probe: one authenticated allocation, obtained and released again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/deadline/deadline.h"
#include "internal/base/errors/errors.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/wire/transport/transport.h"

namespace turn {

// The outcome of one test; a failure is a text in Error, never a program error.
struct Result {
  bool Success = false;
  std::string Server;
  std::string Duration;
  std::string RelayedIP;
  int64_t RelayedPort = 0;
  std::string Lifetime;
  std::string LocalIP;
  std::string Protocol;
  std::string Error;
  std::chrono::system_clock::time_point Timestamp;
};

// Everything one TURN test needs; set once by NewClient.
class Client {
 public:
  Client(std::string serverAddr, std::string username, std::string password, std::string protocol,
         std::chrono::nanoseconds timeout, std::string localIP);
  // Runs one test under a scope derived from parent and the time limit.
  Result Test(const deadline::Scope& parent) const;

  // The transport towards the server and the server's endpoint; the caller owns the transport.
  struct Connection {
    std::unique_ptr<transport::PacketConn> transport;
    ipaddr::Endpoint server;
  };
  errors::Expected<Connection> connect(const deadline::Scope& scope) const;

  const std::string& protocol() const { return protocol_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

  // Sets the first retransmission interval of the test's requests, which is otherwise
  // turnclient::DefaultRTO: in-process tests shorten it, so that a server that never answers
  // uses up the retransmissions in a fraction of a second. The program keeps the default.
  void SetInitialRTOForTesting(std::chrono::milliseconds rto) { initialRTO_ = rto; }

 private:
  std::string serverAddr_;
  std::string username_;
  std::string password_;
  std::string protocol_;
  std::chrono::nanoseconds timeout_;
  std::string localIP_;
  std::optional<std::chrono::milliseconds> initialRTO_;
};

// An empty protocol becomes "udp", then lower case; a time limit of zero or less becomes 5 s.
Client NewClient(std::string serverAddr, std::string username, std::string password, std::string protocol,
                 std::chrono::nanoseconds timeout, std::string localIP);

}  // namespace turn
