// A TCP relay on loopback between each client and one server, which breaks the stream once, in
// one way, after the server has answered the client's first request: the faults of a middlebox
// or a server that a real coturn never shows by itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/fakeserver.h"

namespace testsupport {

// What the relay does once the server has answered.
enum class StreamFault {
  None,         // relays everything as it is
  Close,        // closes the client's connection (and the server's), nothing more relayed
  Inject,       // sends the client the injected bytes, then relays on
  CorruptNext,  // flips the last byte of the client's next unit before it reaches the server
};

// How the relay tells the units of each direction apart: STUN messages (a plain stream), or
// TLS records, in which the client's first request is its first application-data record.
enum class Units { STUN, TLSRecords };

class FaultyTCPProxy {
 public:
  // Listens on 127.0.0.1 at a free port and relays each connection to 127.0.0.1:serverPort on
  // a thread of its own. The fault comes after the first whole unit the server sends once the
  // client has sent its first request; injected is what Inject sends.
  FaultyTCPProxy(int serverPort, Units units, StreamFault fault, Bytes injected = {});
  ~FaultyTCPProxy();
  FaultyTCPProxy(const FaultyTCPProxy&) = delete;
  FaultyTCPProxy& operator=(const FaultyTCPProxy&) = delete;

  int Port() const { return server_->Port(); }
  // How many connections the fault has struck so far.
  int Struck() const { return struck_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> struck_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<FakeTCPServer> server_;
};

}  // namespace testsupport
