// A second, independent TURN server for the tests: ProcessOne's Erlang STUN/TURN library
// (Debian packages erlang-base and erlang-p1-stun) on loopback, on a free port, stopped at the end.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/coturn.h"

namespace testsupport {

// How to start a P1Stun.
struct P1StunOptions {
  // The one user the server knows, with long-term credentials in this realm.
  std::string user = TurnUser;
  std::string password = TurnPassword();
  std::string realm = TurnRealm;
  // The server grants allocations to anyone, without asking for credentials ({auth_type,
  // anonymous}).
  bool anonymous = false;
  // The value of p1-stun's turn_blacklist option: an Erlang list of address ranges, such as
  // "[{{127,0,0,2}, 32}]", that the server refuses both as clients (403 to their Allocate) and
  // as peers (403 to CreatePermission). The empty list admits every address, loopback
  // included; an empty string leaves the option out, so the server's own default applies.
  std::string turnBlacklist = "[]";
  // The address of the relay sockets (turn_ipv4_address), an IPv4 address on loopback.
  std::string relayIP = "127.0.0.1";
  // The ports the relay sockets are taken from.
  int minRelayPort = 49152;
  int maxRelayPort = 65535;
  // Further Erlang terms appended to the server's option list, comma-separated, such as
  // "{turn_max_allocations, 1}".
  std::string extra;
};

class P1Stun {
 public:
  // Writes an Erlang start script to a temporary directory and runs it with erl in a session
  // of its own: the library listens on 127.0.0.1 at a free port, UDP and TCP, STUN and TURN.
  // Waits until the server has its listeners and answers a Binding on UDP and on TCP. Ready()
  // tells whether that worked; Why() says why not.
  explicit P1Stun(const P1StunOptions& options = {});
  ~P1Stun();
  P1Stun(const P1Stun&) = delete;
  P1Stun& operator=(const P1Stun&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }
  // The library's own log (allocations, permissions, refusals), for tests that look at what
  // the server saw, and the Erlang VM's output.
  std::string LogPath() const { return dir_ + "/stun.log"; }
  std::string VMLogPath() const { return dir_ + "/erl.log"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::string why_;
};

}  // namespace testsupport
