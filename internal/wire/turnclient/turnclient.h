// A small TURN client: RFC 5766 Allocate with long-term credentials over a packet transport,
// permissions, channels and relayed data through the allocation, driven by an event loop.
// Waiting: the Start* calls and the sends never wait: their answers come from the loop. Allocate,
// CreatePermission, ChannelBind and Release with a time run the loop until done: quorvane's
// blocking forms.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/logging/logging.h"
#include "internal/base/secret/secret.h"
#include "internal/wire/transport/transport.h"

namespace turnclient {

using errors::Expected;

// Error texts that reach the user.
inline constexpr std::string_view TransactionClosedText = "transaction closed";
inline constexpr std::string_view RetransmissionsFailedText = "all retransmissions failed for";     // + " " + key
inline constexpr std::string_view RetransmitFailedText = "turn: failed to retransmit transaction";  // + " " + key
inline constexpr std::string_view AttributeNotFoundText = "attribute not found";
inline constexpr std::string_view AttributeSizeInvalidText = "attribute size is invalid";
inline constexpr std::string_view RequestTooLongText =
    "request too long: the user name with the server's REALM and NONCE does not fit one message";
// Texts of the relayed traffic.
inline constexpr std::string_view NoAllocationText = "no allocation granted to this client";
inline constexpr std::string_view DataTooLongText = "data too long for one message";
inline constexpr std::string_view InvalidChannelText = "channel number outside 0x4000-0x7ffe:";  // + " 0x3fff"
inline constexpr std::string_view InvalidNarrowChannelText = "channel number outside 0x4000-0x4fff:";  // + " 0x5000"
inline constexpr std::string_view UnboundChannelText = "no peer bound to channel";               // + " 0x4001"
// Texts of an Allocate exchange that Config asks to stop early.
inline constexpr std::string_view UnsignedGrantText = "the Allocate request without credentials was granted";
inline constexpr std::string_view NoCredentialsText = "the server asks for credentials and none were given";
// Texts of the stricter ways that Config turns on.
inline constexpr std::string_view ReceiveFailedText = "receive";    // + ": " + the transport's error
inline constexpr std::string_view UnansweredText = "no answer to";  // + " " + key + " within 39.5 s"

// The channel numbers a client may bind: up to MaxChannel as RFC 5766 has it, up to
// MaxNarrowChannel under RFC 8656 (Config::channels Narrow).
inline constexpr uint16_t MinChannel = 0x4000;
inline constexpr uint16_t MaxChannel = 0x7FFE;
inline constexpr uint16_t MaxNarrowChannel = 0x4FFF;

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

// How long a request sent once over a reliable transport waits for its answer (Ti): the time
// that a request over UDP is given in all, 39.5 s.
inline constexpr std::chrono::milliseconds ReliableTimeout{39500};

// REQUESTED-ADDRESS-FAMILY: the attribute type, and the family byte of each family.
inline constexpr uint16_t AttrRequestedAddressFamily = 0x0017;
inline constexpr uint8_t RequestedFamilyIPv4 = 0x01;
inline constexpr uint8_t RequestedFamilyIPv6 = 0x02;
// DONT-FRAGMENT: asks the server to send relayed datagrams with the DF bit set; no value.
inline constexpr uint16_t AttrDontFragment = 0x001A;

struct Config {
  // "ip:port" of the server endpoint: IPv4 ("192.0.2.1:3478", an IPv4-mapped one counts as
  // IPv4) or IPv6 in brackets, with a zone as an interface name or index ("[fe80::1%2]:3478").
  std::string stunServerAddr;  // empty: none
  std::string turnServerAddr;
  std::string username;
  // The long-term password, kept in the wiping type down to the key derivation; empty: none.
  std::shared_ptr<const secret::Secret> password;
  std::string realm;     // empty: the server's realm is used; otherwise this one, which must still be sent
  std::string software;  // empty: no SOFTWARE attribute
  std::chrono::milliseconds rto = DefaultRTO;
  transport::PacketConn* conn = nullptr;  // not owned; must outlive the Client
  bool stream = false;                    // conn is a TCP stream: ChannelData sent is padded to 4 bytes
  eventloop::Loop* loop = nullptr;        // not owned; must outlive the Client and its Relays
  // The diagnostic log; empty: one for the scope "turnc" with its threshold from the environment.
  std::shared_ptr<const logging::Logger> logger;
  // Whether an unsigned Allocate that is granted ends the exchange (with UnsignedGrantText)
  // instead of being followed by the signed one: a check that must report an open relay.
  bool stopAtUnsignedGrant = false;
  // Runs from the loop when the unsigned Allocate has been answered with the server's realm and
  // nonce, before the signed request is sent; empty: nothing.
  std::function<void()> onChallenge;
  // When set, both Allocate requests carry REQUESTED-ADDRESS-FAMILY with this family, right
  // after REQUESTED-TRANSPORT; nullopt: they carry none, and the server relays on its default
  // family (IPv4).
  std::optional<ipaddr::Family> requestedAddressFamily;
  // When true, both Allocate requests carry DONT-FRAGMENT after REQUESTED-ADDRESS-FAMILY's
  // place; false (quorvane's): none.
  bool dontFragment = false;

  // Stricter ways, each off by default (quorvane's); quorvane-check turns them all on.
  // Which ChannelData the client takes and binds: Wide, first bytes 0x40-0x7F and channels up
  // to MaxChannel; Narrow, first bytes 0x40-0x4F and channels up to MaxNarrowChannel, so that a
  // message from the server beginning 0x50-0x7F is no ChannelData. A stream's framing should
  // say the same (transport::ChannelRange).
  transport::ChannelRange channels = transport::ChannelRange::Wide;
  // A message from the server that is neither STUN nor ChannelData, an undecodable STUN message
  // and a request from the server are dropped and counted (StrayCount) like every other message
  // the client cannot take, and the receive loop goes on; without, each of them ends the loop.
  bool dropStrays = false;
  // When a receive fails (the end of a stream, bytes that begin no frame, a TLS alert, the
  // refusal that an ICMP message brings), every pending request fails at once with
  // ReceiveFailedText and that error, keeping its kind, and so does each request started later;
  // without, they wait for their retransmissions to run out.
  bool failOnReceiveError = false;
  // Over a stream (stream set): when set, each request is sent once and fails (kind TimedOut,
  // UnansweredText) after this long without an answer, as a reliable transport asks
  // (ReliableTimeout); nullopt: it is retransmitted as over UDP.
  std::optional<std::chrono::milliseconds> streamTimeout;
  // A stale-nonce answer (438) with a NONCE to the signed Allocate leads to one more Allocate
  // with that nonce, as for the other signed requests; without, the 438 ends the Allocate.
  bool retryStaleAllocate = false;
  // An error response to the unsigned Allocate that is no challenge (a 300 or 437, say) fails
  // the Allocate as the signed one's do, "Allocate error response (error 437: ...)"; without,
  // with AttributeNotFoundText (the code kept either way).
  bool nameUnsignedErrors = false;
};

// Sets the ways of RFC 8489 and RFC 8656 that quorvane-check's clients keep (and quorvane's do
// not): channels 0x4000-0x4FFF only, strays dropped and counted, a receive failure failing what
// waits, requests over streams sent once, a stale nonce to the Allocate answered once, and the
// code of an unsigned request's error on its stage.
inline void KeepToTheRFCs(Config& cfg) {
  cfg.channels = transport::ChannelRange::Narrow;
  cfg.dropStrays = true;
  cfg.failOnReceiveError = true;
  cfg.streamTimeout = ReliableTimeout;
  cfg.retryStaleAllocate = true;
  cfg.nameUnsignedErrors = true;
}

// What became of the last release: whether it was sent and answered, and how.
struct ReleaseReport {
  bool sent = false;
  bool answered = false;
  bool staleNonceRetried = false;       // a 438 came first, and the Refresh went out once more
  std::optional<int> errorCode;         // the code of an error answer (after the retry, if any)
};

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
  // Releases the allocation without waiting for the answer: Client::Release(std::nullopt).
  void Close();

 private:
  friend class Client;
  friend struct ClientState;
  Relay(std::shared_ptr<ClientState> state, ipaddr::Endpoint relayed, std::chrono::seconds lifetime);

  std::shared_ptr<ClientState> state_;
  ipaddr::Endpoint relayed_;
  std::chrono::seconds lifetime_;
};

// A TURN client bound to one packet transport and one event loop, used from the loop's thread.
// Each pending request has a timer on the loop that retransmits it; after Listen the loop
// hands every message that arrives to the client. Permissions and channels are not refreshed:
// they last as long as the server grants them (5 and 10 minutes).
class Client {
 public:
  // Resolves both addresses as numeric IPv4 or IPv6 UDP endpoints; creates the logger when none
  // is given.
  static Expected<std::unique_ptr<Client>> New(Config cfg);
  // Starts receiving: from now on the loop reads the transport whenever it is readable, until
  // the first failed receive.
  Expected<void> Listen();
  using AllocateDone = std::function<void(Expected<std::unique_ptr<Relay>>)>;
  // The whole Allocate exchange: an unauthenticated request, then one with the server's realm
  // and nonce; done runs from the loop (or at once, when the first send fails) with the relay
  // or the error. No error code leads to a retry. Without a user name the exchange ends at the
  // challenge with NoCredentialsText.
  void StartAllocate(AllocateDone done);
  // StartAllocate, running the loop until it is done.
  Expected<std::unique_ptr<Relay>> Allocate();
  using RequestDone = std::function<void(Expected<void>)>;
  // CreatePermission for the peer's address (XOR-PEER-ADDRESS with port 0, an IPv4-mapped
  // address as IPv4), then USERNAME, REALM, NONCE, SOFTWARE when set, MESSAGE-INTEGRITY and
  // FINGERPRINT with the credentials of the granted Allocate; retransmitted like Allocate. A
  // stale-nonce answer (438) with a NONCE leads to one more request with that nonce, which the
  // client keeps for its later requests and the release. done runs from the loop (or at once,
  // when nothing was sent) with nothing on success, or with the error response's text:
  // "CreatePermission error response (error 403: Forbidden)". Without an allocation granted to
  // the signed Allocate and not released: NoAllocationText.
  void StartCreatePermission(const ipaddr::Addr& peer, RequestDone done);
  // StartCreatePermission, running the loop until it is done.
  Expected<void> CreatePermission(const ipaddr::Addr& peer);
  // StartCreatePermission with peer sent exactly as written: an IPv4-mapped IPv6 address stays
  // a 16-byte IPv6 XOR-PEER-ADDRESS, as a policy audit must send it.
  void StartCreatePermissionAsWritten(const ipaddr::Addr& peer, RequestDone done);
  // ChannelBind of channel to peer: CHANNEL-NUMBER, XOR-PEER-ADDRESS, then as
  // StartCreatePermission. A channel outside MinChannel-MaxChannel fails at once with
  // InvalidChannelText and the number (with Config::channels Narrow, outside
  // MinChannel-MaxNarrowChannel with InvalidNarrowChannelText). Once granted, the channel
  // carries SendChannelData to peer, and the server's ChannelData on it are delivered as coming
  // from peer.
  void StartChannelBind(uint16_t channel, const ipaddr::Endpoint& peer, RequestDone done);
  // StartChannelBind, running the loop until it is done.
  Expected<void> ChannelBind(uint16_t channel, const ipaddr::Endpoint& peer);
  // Sends data to peer through the allocation in one Send indication: XOR-PEER-ADDRESS, DATA and
  // FINGERPRINT, which every message of this client ends with; unsigned, never resent.
  // NoAllocationText as for requests, DataTooLongText when it does not fit one message.
  Expected<void> SendIndication(const ipaddr::Endpoint& peer, std::span<const uint8_t> data);
  // Sends data on a bound channel in one ChannelData message: channel, length, data, and on a
  // stream (Config::stream) zeros up to a multiple of 4 bytes; never resent. UnboundChannelText
  // and the number when ChannelBind has not granted the channel, DataTooLongText above 65535 bytes.
  Expected<void> SendChannelData(uint16_t channel, std::span<const uint8_t> data);
  // Receives the relayed data: the data of each Data indication (XOR-PEER-ADDRESS and DATA) and
  // of each ChannelData on a bound channel (its padding dropped, peer the channel's), from the
  // server only; data is valid during the call. With a handler set, a message from the server
  // whose first two bits are 01 (with Config::channels Narrow, whose first byte is 0x40-0x4F)
  // is ChannelData whatever follows; ChannelData on an unbound channel, a malformed one and
  // indications of other methods are dropped with a debug line.
  // Without one (nullptr, the start), indications and ChannelData are ignored.
  using DataHandler = std::function<void(ipaddr::Endpoint peer, std::span<const uint8_t> data, bool viaChannel)>;
  void OnData(DataHandler handler);
  // Idempotent: every pending request fails at once with "transaction closed", and later
  // requests and sends fail the same way without being sent. The transport stays open.
  void Close();

  // Whether the server may hold an allocation of this client: a signed Allocate went out and
  // was not refused, or the unsigned one was granted; until the release has been sent.
  bool MayHoldAllocation() const;
  // Releases that allocation with one Refresh with LIFETIME 0 (then USERNAME, REALM, NONCE,
  // MESSAGE-INTEGRITY, FINGERPRINT; LIFETIME and FINGERPRINT alone for an unsigned grant), also
  // once the client is closed. It is never retransmitted. With waitUntil, runs the loop until its
  // answer arrives, waitUntil passes or the client is closed; a stale-nonce answer (438) with a NONCE leads to one more
  // Refresh with that nonce within the same bound. Without, returns once it is sent. Does
  // nothing when no allocation may exist; fails only when the Refresh cannot be sent.
  Expected<void> Release(std::optional<eventloop::TimePoint> waitUntil);
  // Release, with done run once it is over instead of running the loop: from the loop when it
  // waits for the answer, at once otherwise.
  void StartRelease(std::optional<eventloop::TimePoint> waitUntil, RequestDone done);
  // What the last Release got; all false before one was sent.
  ReleaseReport LastRelease() const;
  // Whether the server granted the unsigned Allocate: anyone may relay through it.
  bool GrantedUnsigned() const;
  // The ERROR-CODE of the last error response that ended a request of this client (the 401
  // that challenges the unsigned Allocate does not), or nullopt.
  std::optional<int> LastErrorCode() const;
  // The address in the ALTERNATE-SERVER (0x8023) of that same error response, or nullopt: it
  // had none, or one that does not decode. Written as MAPPED-ADDRESS is (family, port, address,
  // not XOR'd), as a 300 (Try Alternate) carries it. The client never turns to it: a 300 ends
  // the request like any other error response.
  std::optional<ipaddr::Endpoint> LastAlternateServer() const;
  // How many messages from the server's address the client has dropped: neither a STUN message
  // it could take (an answer to a request in flight or to the release, a Data indication while a
  // handler is set) nor ChannelData of a bound channel. Messages that end the receive loop
  // (without Config::dropStrays) are not counted.
  int StrayCount() const;

  // Closes, and stops receiving.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  explicit Client(std::shared_ptr<ClientState> state);
  // Runs the loop until the request that start begins is done.
  Expected<void> wait(const std::function<void(RequestDone)>& start);

  std::shared_ptr<ClientState> state_;
};

}  // namespace turnclient
