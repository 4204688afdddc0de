// A small TURN client (RFC 5766 Allocate with long-term credentials) over a packet transport,
// and the framing adapter that carries TURN messages over a TCP stream.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/ipaddr/ipaddr.h"
#include "internal/logging/logging.h"
#include "internal/sockets/sockets.h"

namespace relayclient {

using errors::Expected;

// Error texts that reach the user.
inline constexpr std::string_view TransactionClosedText = "transaction closed";
inline constexpr std::string_view RetransmissionsFailedText = "all retransmissions failed for";     // + " " + key
inline constexpr std::string_view RetransmitFailedText = "turn: failed to retransmit transaction";  // + " " + key
inline constexpr std::string_view AttributeNotFoundText = "attribute not found";
inline constexpr std::string_view AttributeSizeInvalidText = "attribute size is invalid";
inline constexpr std::string_view RequestTooLongText =
    "request too long: the user name with the server's REALM and NONCE does not fit one message";
inline constexpr std::string_view InvalidFrameText = "data is not a valid TURN frame, no STUN or ChannelData found";

// Retransmission: the interval doubles at each expiry up to MaxRetransmitInterval, and a request
// fails at the expiry that brings the count to MaxRetransmissions.
inline constexpr std::chrono::milliseconds DefaultRTO{200};
inline constexpr std::chrono::milliseconds MaxRetransmitInterval{1600};
inline constexpr int MaxRetransmissions = 7;

// The timer interval after count expiries: rto for a new request, then doubled at each
// expiry and capped at MaxRetransmitInterval.
std::chrono::milliseconds RetransmitInterval(int count, std::chrono::milliseconds rto);

// When an unanswered request is sent (the first at 0) and when it fails, from its first send.
struct Schedule {
  std::vector<std::chrono::milliseconds> sends;
  std::chrono::milliseconds failure;
};
Schedule RetransmitSchedule(std::chrono::milliseconds rto);

struct Config {
  std::string stunServerAddr;  // "ip:port" of the server endpoint; empty: none
  std::string turnServerAddr;  // "ip:port" of the server endpoint
  std::string username, password;
  std::string realm;     // empty: the server's realm is used; otherwise this one, which must still be sent
  std::string software;  // empty: no SOFTWARE attribute
  std::chrono::milliseconds rto = DefaultRTO;
  sockets::PacketConn* conn = nullptr;  // not owned; must outlive the Client
  // The diagnostic log; empty: one for the scope "turnc" with its threshold from the environment.
  std::shared_ptr<const logging::Logger> logger;
};

class Client;
struct ClientState;

// An allocation obtained by Client::Allocate.
class Relay {
 public:
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The relayed transport address that the server assigned.
  ipaddr::Endpoint RelayedAddr() const { return relayed_; }
  // The lifetime that the server granted.
  std::chrono::seconds Lifetime() const { return lifetime_; }
  // Releases the allocation: sends one Refresh with LIFETIME 0 (then USERNAME, REALM, NONCE,
  // MESSAGE-INTEGRITY, FINGERPRINT) as a pending request and does not wait for its answer.
  // Idempotent; does nothing once the Client is closed. Called from the Client's owner thread.
  void Close();

 private:
  friend class Client;
  struct Auth {
    std::string username, realm, nonce;
    std::array<uint8_t, 16> key;
  };
  Relay(std::shared_ptr<ClientState> state, ipaddr::Endpoint relayed, std::chrono::seconds lifetime, Auth auth);

  std::shared_ptr<ClientState> state_;
  ipaddr::Endpoint relayed_;
  std::chrono::seconds lifetime_;
  Auth auth_;
  std::atomic<bool> closed_{false};
};

// A TURN client bound to one packet transport. It runs a receive loop (after Listen) and one
// timer thread that retransmits every pending request.
class Client {
 public:
  // Resolves both addresses as numeric IPv4 UDP endpoints; creates the logger when none is given.
  static Expected<std::unique_ptr<Client>> New(Config cfg);
  // Starts the receive loop thread; it ends at the first failed receive.
  Expected<void> Listen();
  // The whole Allocate exchange: an unauthenticated request, then one with the server's realm
  // and nonce. Blocks until it succeeds or fails; no error code leads to a retry.
  Expected<std::unique_ptr<Relay>> Allocate();
  // Thread-safe, idempotent: every pending request fails at once with "transaction closed",
  // and later requests fail the same way without being sent. The transport stays open.
  void Close();
  // Closes, then joins the receive loop and the timer thread. The owner must close the
  // transport first, so that a blocked receive has ended.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  explicit Client(std::shared_ptr<ClientState> state);

  std::shared_ptr<ClientState> state_;
  std::jthread timer_;
  std::jthread loop_;
};

// The byte stream under the framing adapter. sockets::Conn serves through NewStreamConn; tests
// may give their own.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Expected<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Expected<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual ipaddr::Endpoint LocalAddr() const = 0;
  virtual ipaddr::Endpoint RemoteAddr() const = 0;
  virtual Expected<void> SetDeadline(std::optional<sockets::TimePoint> t) = 0;
  virtual Expected<void> SetReadDeadline(std::optional<sockets::TimePoint> t) = 0;
  virtual void Close() = 0;
};

// A packet transport over a connected TCP stream, which it owns: STUN messages and ChannelData
// messages back to back, as RFC 5766 frames them on a stream. Received messages come from the
// stream's remote endpoint; sends ignore the endpoint and write each message whole, never
// interleaved with another. A frame longer than the caller's buffer is cut to the buffer's size
// and its rest dropped, as a datagram socket does.
std::unique_ptr<sockets::PacketConn> NewStreamConn(std::unique_ptr<sockets::Conn> stream);
std::unique_ptr<sockets::PacketConn> NewFramedConn(std::unique_ptr<Stream> stream);

// The length of the frame that begins buffered: nullopt while too few bytes are there to tell,
// InvalidFrameText when they begin neither a STUN nor a ChannelData message. The frame may be
// longer than buffered.
Expected<std::optional<size_t>> frameLength(std::span<const uint8_t> buffered);

}  // namespace relayclient
