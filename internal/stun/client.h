// The STUN probe: one Binding transaction over UDP against one server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/deadline/deadline.h"

namespace stun {

// The outcome of one test; a failure is a text in Error, never a program error.
struct Result {
  bool Success = false;
  std::string Server;
  std::string Duration;
  std::string PublicIP;
  int64_t PublicPort = 0;
  std::string NATType;
  std::string LocalIP;
  std::string Error;
  std::chrono::system_clock::time_point Timestamp;
};

// The probe's settings; Test does not change them.
class Client {
 public:
  Client(std::string serverAddr, std::chrono::nanoseconds timeout, std::string localIP);
  // Runs one test under a scope derived from parent and the time limit.
  Result Test(const deadline::Scope& parent) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::string serverAddr_;
  std::chrono::nanoseconds timeout_;
  std::string localIP_;
};

// A client for serverAddr ("host:port"); a time limit of zero or less becomes 3 seconds.
Client NewClient(std::string serverAddr, std::chrono::nanoseconds timeout, std::string localIP);

}  // namespace stun
