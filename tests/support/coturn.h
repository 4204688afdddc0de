// A real coturn on loopback for the tests: free ports, long-term credentials, stopped at the end.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The user and realm the server knows; the password comes from the environment
// (QUORVANE_TEST_TURN_PASSWORD) when set, else the test default below.
inline constexpr const char* TurnUser = "demo";
inline constexpr const char* TurnRealm = "example.org";
std::string TurnPassword();

class Netns;

// How to start a Coturn. A userQuota above 0 limits how many allocations one user may hold at
// once. An empty password means TurnPassword() (for the static user only). With a namespace,
// the server runs inside it, on its 127.0.0.1 only.
struct CoturnOptions {
  int userQuota = 0;
  std::string password;
  const Netns* netns = nullptr;
  // Whether peers on loopback may be relayed to; without, coturn refuses them with 403.
  bool allowLoopbackPeers = true;
  // When not empty, the server takes time-limited credentials derived from this shared secret
  // (user name "<expiry>:<user>", password base64(HMAC-SHA1(secret, user name))) instead of
  // the static user.
  std::string staticAuthSecret = "";
  // The server asks for no credentials at all: an open relay. Wins over staticAuthSecret.
  bool noAuth = false;
  // When not empty, the server advertises relayed addresses with this IP instead of the one
  // its relay sockets are bound to.
  std::string externalIP = "";
  // When both are set, the server also listens for TLS and DTLS on TLSPort(), with this chain
  // (PEM, its own certificate first) and key, and takes TLS and DTLS on Port() too, told from
  // plain STUN by their first bytes; without them it has no TLS or DTLS listener.
  std::string certFile = "";
  std::string keyFile = "";
  // Above 0, the seconds a nonce stays fresh; a request with an older one gets 438 Stale Nonce
  // and a new nonce. 0 keeps coturn's default.
  int staleNonce = 0;
  // The address the relay sockets are bound to (IPv4).
  std::string relayIP = "127.0.0.1";
  // The IPv4 address the server listens on, and its port (0: a free pair).
  std::string listenIP = "127.0.0.1";
  int port = 0;
  // More of coturn's options, as given ("--max-bps", "200").
  std::vector<std::string> extra = {};
  // false: the server answers no Binding (--no-stun), and is ready once it accepts TCP.
  bool stun = true;
};

class Coturn {
 public:
  // Starts turnserver on 127.0.0.1 (and ::1 when the loopback has it) at a free port whose
  // next port is free too (coturn also takes port+1). Waits until it answers a Binding on
  // UDP and accepts TCP. Ready() tells whether that worked; Why() says why not.
  explicit Coturn(int userQuota = 0);
  explicit Coturn(const CoturnOptions& options);
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }
  // The TLS and DTLS port (TCP and UDP), whose next port is the server's too; 0 without TLS.
  int TLSPort() const { return tlsPort_; }
  bool HasIPv6() const { return ipv6_; }
  // The server's log file, for tests that look at what it saw.
  std::string LogPath() const { return dir_ + "/turnserver.log"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int tlsPort_ = 0;
  bool ipv6_ = false;
  bool ready_ = false;
  std::string why_;
};

// A coturn for each of options, started side by side (each takes a second or two to answer).
// Two may pick the same free port at once, rarely: those, and any that did not start, start
// again one after another. Ready() of each says whether it runs.
std::vector<std::unique_ptr<Coturn>> StartCoturns(const std::vector<CoturnOptions>& options);

// A free loopback port p such that p and p+1 are free for UDP and TCP on 127.0.0.1.
int FreePortPair();
// A loopback TCP port with nothing listening (connections are refused).
int ClosedTCPPort();
// A loopback UDP port with nothing bound to it (datagrams bring back port unreachable).
int ClosedUDPPort();
// True when ::1 can be bound here.
bool LoopbackHasIPv6();

}  // namespace testsupport
