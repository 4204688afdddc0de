// The relay round trip of one TURN server: two allocations, permissions, a channel, and
// datagrams relayed from one allocation to the other and back, each stage timed.
// Waiting: AsyncRun returns to the loop whenever it waits; Run runs the loop until done, the
// blocking form for tests and single checks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/check/credentials/credentials.h"
#include "internal/base/deadline/deadline.h"
#include "internal/base/errors/errors.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/logging/logging.h"
#include "internal/wire/turnclient/turnclient.h"
#include "internal/check/stagetimer/stagetimer.h"
#include "internal/base/task/task.h"
#include "internal/check/tls/tls.h"

namespace turncheck {

// The transport to the server.
using ipaddr::Transport;


// The stages of a check, in the order they run. Those from AllocateB to RoundTrip are the
// relay check proper, which Options::relayCheck may skip; the handshake is skipped unless the
// transport is secured (Options::tls).
enum class Stage { Resolve, Connect, Handshake, AllocateA, AllocateB, Permissions, ChannelBind, RoundTrip, Release };
inline constexpr size_t StageCount = 9;

// The stage's label in texts: "resolve", "connect", "handshake", "allocate A", "allocate B",
// "permissions", "channel bind", "round trip", "release".
std::string_view StageName(Stage stage);

// The channel that client A binds to client B's relayed address.
inline constexpr uint16_t Channel = 0x4000;

// The data of each relayed datagram: a marker, the sequence number and the send time.
inline constexpr uint32_t ProbeMagic = 0x51525643;  // "QRVC"
inline constexpr size_t ProbeSize = 16;
struct Probe {
  uint32_t seq = 0;
  uint64_t sentNanos = 0;  // the loop's clock, nanoseconds since its epoch
  friend bool operator==(const Probe&, const Probe&) = default;
};
// magic (4 bytes), seq (4), sentNanos (8), big-endian.
std::array<uint8_t, ProbeSize> EncodeProbe(const Probe& probe);
// The probe in data, a datagram of want bytes (the probe, then zeros); fails with "probe: need
// 16 bytes, have 3", "probe: bad marker 0x01020304" or "probe: 20 bytes, want 16".
errors::Expected<Probe> DecodeProbe(std::span<const uint8_t> data, size_t want = ProbeSize);

// The bounds of a relay check's datagrams, the same for every front end: per target at most
// MaxPacketRate datagrams a second and MaxBitRate bits a second each way, sent for at most
// MaxSendTime; per run at most MaxRunBitRate in all, checks beyond it waiting for their turn.
// A datagram is at most MaxSizeUDP bytes over UDP (it must cross a path of MTU 1,500 whole,
// headers included) and MaxSizeStream over TCP and TLS.
inline constexpr size_t MaxSizeUDP = 1400;
inline constexpr size_t MaxSizeStream = 8192;
inline constexpr double MaxPacketRate = 200;
inline constexpr double MaxBitRate = 2e6;
inline constexpr double MaxRunBitRate = 10e6;
inline constexpr std::chrono::hours MaxSendTime{1};

// The shape of the datagrams of a relay check: count datagrams of size bytes, burst of them
// back to back every interval.
struct Shape {
  int count = 5;
  size_t size = ProbeSize;
  int burst = 1;
  std::chrono::nanoseconds interval = std::chrono::milliseconds(20);
  // Datagrams a second, bits a second each way, and the time the sends take (the last burst
  // goes at (count / burst rounded up - 1) intervals, and is counted a whole interval).
  double PacketRate() const;
  double BitRate() const;
  std::chrono::nanoseconds SendTime() const;
};
// Whether shape keeps to the bounds; stream: over TCP or TLS. Errors: "datagram size 2000 is
// over 1400 bytes, the most over UDP" (8192 over TCP and TLS), "datagram size 8 is under 16
// bytes", "burst 0: want at least 1", "count 0: want at least 1", "interval 0 s: want more than 0",
// "rate 400 datagrams/s is over 200 a second", "rate 2.40 Mbit/s is over 2 Mbit/s each way",
// "sending for 2 h is over 1 h".
errors::Expected<void> CheckShape(const Shape& shape, bool stream);

// Error texts of the check itself.
inline constexpr std::string_view CredentialsText = "a TURN user name needs a password";
inline constexpr std::string_view LocalIPv4Text = "the local IP must be an IPv4 address";
inline constexpr std::string_view LocalIPv6Text = "the local IP must be an IPv6 address";
inline constexpr std::string_view CountText = "datagram count must be at least 1";
inline constexpr std::string_view NoEchoText = "no datagram came back";
// The allocate stage's failure when a Binding was answered and the Allocate was not.
inline constexpr std::string_view TURNDisabledText =
    "no answer to Allocate, while a Binding request on the same transport was answered";
// Prefixes naming the client a failure belongs to: "client B: Allocate error response (...)".
inline constexpr std::string_view ClientAText = "client A";
inline constexpr std::string_view ClientBText = "client B";
// The prefix of a failure to resolve the echo peer: "peer: lookup echo.example: ...".
inline constexpr std::string_view PeerText = "peer";

// The allocations one run holds on each server at a moment, counted by the checks that share it
// (every target of a run, on one loop), so that a 486 can say how many of them were the run's
// own. Used from the loop's thread only.
// It also shares the run's bandwidth: a check sends only while the bit rates of the checks
// sending with it stay within MaxRunBitRate.
class Ledger {
 public:
  // Takes bitRate of the run's bandwidth if it fits (or nothing else is taken), and says so.
  bool Take(double bitRate);
  // Gives back what Take took.
  void Give(double bitRate);

  // Counts n more (or, negative, fewer) allocations held on server.
  void Add(const ipaddr::Endpoint& server, int n);
  // The allocations held on server now.
  int Held(const ipaddr::Endpoint& server) const;

 private:
  std::vector<std::pair<ipaddr::Endpoint, int>> held_;
  double taken_ = 0;
};

// What to check. The password is used for both clients' long-term credentials. Without a user
// name the check asks without credentials and stops at the server's challenge.
struct Options {
  // "host:port", "[v6]:port" or "[v6%zone]:port"; a host name is resolved to the addresses of
  // transportFamily.
  std::string server;
  Transport transport = Transport::UDP;
  // When set, each client's transport is secured: TLS over TCP, DTLS over UDP, judged by these
  // options in a handshake stage of its own after the connect stage.
  std::optional<tls::Options> tls;
  // The address family of the transport to the server; nullopt takes the first address the
  // resolver gives (of the local IP's family, when one is given).
  std::optional<ipaddr::Family> transportFamily;
  // When set, every Allocate asks for relayed addresses of this family; nullopt: none is asked
  // for, and the server relays on its default (IPv4).
  std::optional<ipaddr::Family> relayFamily;
  std::string username;
  // Shared by both clients, never copied out of the wiping type; null or empty: none.
  std::shared_ptr<const credentials::Secret> password;
  // Of transportFamily's family (an IPv4-mapped address is IPv4); nullopt: the system chooses.
  std::optional<ipaddr::Addr> localIP;
  int count = 5;
  // Between bursts; burst datagrams go back to back at each, of size bytes each (CheckShape).
  std::chrono::nanoseconds interval = std::chrono::milliseconds(20);
  size_t size = ProbeSize;
  int burst = 1;
  // Whether every Allocate carries DONT-FRAGMENT: the server then sends relayed datagrams with
  // the DF bit set, and one too large for the path is lost (or refused) instead of split.
  bool dontFragment = false;
  // How long to wait for echoes after the last datagram is sent at least; the wait grows with
  // the round-trip times the check has measured (ListenWindow), within the deadline.
  std::chrono::milliseconds grace{500};
  // The whole check's time, releases included, bounded by the caller's scope as well.
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  // Whether to run the relay check proper; without, one allocation is made and released.
  bool relayCheck = true;
  // "host:port" of a UDP echo peer (one that sends each datagram back to its source), resolved
  // in the relayed addresses' family. When set, the relay check makes one allocation and sends
  // through it to the peer and back, instead of to a second allocation; empty: two allocations.
  std::string peer;
  // "host:port" of another node of the same service, where client B makes its allocation
  // instead of on server, so that the round trip crosses from one node's relay to the other's;
  // resolved in the family of server's address. Empty: both allocations on server.
  std::string crossServer;
  // Where both TURN clients write their diagnostic lines; empty: a log of their own for the
  // scope "turnc", with its threshold from the environment.
  std::shared_ptr<const logging::Logger> logger;
  // The SOFTWARE attribute of every request, "quorvane-check 1.0.1"; empty: none.
  std::string software;
  // The allocations of the run this check belongs to, shared by its checks; nullptr: this
  // check's own are all it knows of.
  std::shared_ptr<Ledger> ledger;
  // How long an Allocate (or the Binding of a STUN check) goes unanswered before one request of
  // the other service is sent on the same transport, to tell a server without TURN from a
  // silent one; at most half the time left.
  std::chrono::milliseconds otherServiceAfter{1000};
};

// The wait for echoes after the last datagram is sent: four times the path's round trip (an
// echo crosses the path to the server twice each way; the rest is margin for jitter), and never
// less than grace. The path's round trip is the quickest request round trip the check measured
// (the challenge, the signed Allocate, the ChannelBind): a retransmission after a loss only
// lengthens a request, so the quickest is the closest to the path itself.
std::chrono::nanoseconds ListenWindow(std::chrono::nanoseconds pathRoundTrip, std::chrono::milliseconds grace);

// What the echo peer said about the address it saw the relayed datagrams come from, asked by
// a STUN Binding request sent through the relay with the datagrams.
enum class PeerView {
  NotAsked,  // no echo peer, or the round trip never ran
  Seen,      // it answered with XOR-MAPPED-ADDRESS (Result::peerSaw)
  EchoOnly,  // it sent the request back: an echo peer that only echoes
  NoAnswer,  // nothing came back for the request
};

// The allocations held when an Allocate got 486 (Allocation Quota Reached).
struct QuotaHeld {
  int own = 0;  // this check's own (its first allocation, when the second was refused)
  // The run's other checks' on the same server; nullopt without a ledger.
  std::optional<int> others;
  friend bool operator==(const QuotaHeld&, const QuotaHeld&) = default;
};

// How each stage ended, and its time.
using Outcome = stagetimer::Outcome;
using StageResult = stagetimer::StageResult;

// Round-trip times of the echoes that came back.
struct RTTStats {
  std::chrono::nanoseconds min{0}, avg{0}, max{0};
  std::chrono::nanoseconds mdev{0};  // mean absolute deviation from avg
};

struct Result {
  std::array<StageResult, StageCount> stages;
  ipaddr::Endpoint server;              // the address dialled; empty until resolved
  ipaddr::Endpoint localA;              // client A's end of its transport; empty until connected
  ipaddr::Endpoint relayedA, relayedB;  // empty until the allocation is granted
  ipaddr::Endpoint peer;                // the echo peer, once resolved; empty without one
  ipaddr::Endpoint crossServer;         // client B's server with Options::crossServer, once resolved
  // Whether the transport was to be secured (Options::tls).
  bool secured = false;
  // Client A's handshake, once it ran: what it showed, and what was wrong with the server's
  // certificate or the handshake. With tls::Options::insecure, certificate faults are here
  // although the handshake stage passed.
  std::optional<tls::Facts> tls;
  std::vector<tls::Fault> tlsFaults;
  // Client A's Allocate in two: until the server's challenge, and the signed request after it.
  std::optional<std::chrono::nanoseconds> challenge, signedRequest;
  // The server granted client A's Allocate without credentials: anyone may relay through it.
  // The check stops there and fails.
  bool openRelay = false;
  // The ALTERNATE-SERVER address of that error response (a 300 Try Alternate names one), when
  // it carried one. Only reported: the check never turns to it.
  std::optional<ipaddr::Endpoint> alternateServer;
  // The family of relayed addresses the Allocates asked for (Options::relayFamily); nullopt:
  // none, the server's default.
  std::optional<ipaddr::Family> relayFamily;
  // Messages from the server that the clients dropped, all of them together: neither a STUN
  // message a client could take nor ChannelData of a bound channel (turnclient::StrayCount).
  int strays = 0;
  // How each client's release went: A's and B's, nullopt for one that held nothing.
  std::optional<turnclient::ReleaseReport> releaseA, releaseB;
  // The peer address of a CreatePermission that failed: B's relayed address, A's, or the echo
  // peer's; empty otherwise.
  ipaddr::Endpoint refusedPeer;
  // Set when an Allocate got 486.
  std::optional<QuotaHeld> quotaHeld;
  // Client A's Allocate went unanswered until the deadline (or until the server closed the
  // stream) while one Binding request on the same transport, sent after Options::otherServiceAfter, was answered: the server speaks STUN,
  // not TURN, there.
  bool turnDisabled = false;
  // What the echo peer saw, and the address it saw (set with PeerView::Seen).
  PeerView peerView = PeerView::NotAsked;
  ipaddr::Endpoint peerSaw;
  int sent = 0;
  int received = 0;             // distinct echoes that came back in time
  std::optional<RTTStats> rtt;  // nullopt when nothing came back
  size_t size = 0;              // of each datagram
  // The interarrival jitter of the echoes as RTP computes it: for each echo in the order they
  // arrive, D = its transit time minus the previous echo's, J += (|D| - J) / 16, with the send
  // and arrival times on the check's own clock. nullopt when nothing came back.
  std::optional<std::chrono::nanoseconds> jitter;
  // Bits a second that arrived each way: at the far end (client B; the echoes with an echo
  // peer) and back at client A, each over the time from the first send to its last arrival.
  std::optional<double> throughputOut, throughputBack;
  // How long the round trip waited for the run's bandwidth (MaxRunBitRate) before it sent.
  std::chrono::nanoseconds bandwidthWait{0};
  bool ok = false;
  std::optional<Stage> failed;  // the first stage that failed

  const StageResult& At(Stage s) const { return stages[static_cast<size_t>(s)]; }
  // The code of the error response that failed the check, when one did: the STUN code of the
  // failed stage's error.
  std::optional<int> ErrorCode() const;
  // 1 - received/sent; 0 when nothing was sent.
  double Loss() const;
};

// The RTT figures of samples: min, mean, max and the mean absolute deviation; zeros for none.
RTTStats Summarize(const std::vector<std::chrono::nanoseconds>& samples);

// Text for open relays, in the allocate A stage.
inline constexpr std::string_view OpenRelayText = "the server granted an allocation without credentials";

// Runs one check on parent's loop, from that loop's thread, until it is done, within
// options.timeout and parent's deadline. Everything it opens is closed before it returns, and
// nothing of it stays on the loop, so checks on separate loops may run on separate threads.
// The TURN clients keep to RFC 8489 and 8656 where quorvane's do not: each UDP transport is
// connected to the server, so that an ICMP refusal ends the stage at once as a refusal; a
// message from the server that a client cannot take is dropped and counted (strays); the end
// of a stream, bytes that begin no frame and a TLS alert end the stage at once with that error;
// over TCP and TLS nothing is retransmitted, and a request fails after
// turnclient::ReliableTimeout; a 438 to the signed Allocate is answered once with the new
// nonce, as for every signed request; ChannelData is only 0x4000-0x4FFF.
// Client A sends count datagrams on channel Channel, burst of them at every interval, each of
// size bytes (the probe, then zeros), to B's relayed address;
// B answers each with a Send indication to A's relayed address, so the way out uses a channel
// and the way back an indication. With an echo peer (Options::peer), allocate B is skipped and
// the channel goes to the peer, whose answers come back on the channel. Each datagram carries its sequence number and its send time
// on the loop's clock; an echo's RTT is the loop's time at arrival minus that send time, and a
// repeated echo counts once. The round trip fails when no echo comes back (NoEchoText) or the
// deadline passes before the last datagram is sent; partial loss is only in sent/received.
// The shape is checked first (CheckShape, a failure of the resolve stage); the check's timeout
// runs on top of the time the sends take (Shape::SendTime). Before sending, the round trip
// waits until the run's ledger has room for its bit rate (bandwidthWait).
// An Allocate refused with 437 (Allocation Mismatch: the server holds an allocation for the
// client's address and port already) is made once more by a new client on a new transport,
// whose local port differs, and fails the stage only when that one gets a 437 too; localA is
// then the new transport's end.
// Whatever happens, every allocation the server may hold is released (the release stage stays
// NotRun when there is none): the answers are awaited for up to 200 ms in all while the deadline
// has not passed, and not at all once it has; then the transports are closed. Never throws; a
// failure is in the result.
Result Run(const Options& options, const deadline::Scope& parent);

// Run as a task, for callers that run many checks at once on one loop: it waits only by
// returning to the loop. It keeps its own options; parent must outlive it.
task::Task<Result> AsyncRun(Options options, const deadline::Scope& parent);

}  // namespace turncheck
