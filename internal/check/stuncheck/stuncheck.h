// The STUN Binding check of one server over UDP or TCP: resolve, connect and one Binding
// transaction, each stage timed.
// Waiting: AsyncRun returns to the loop whenever it waits; Run runs the loop until done, the
// blocking form for tests and single checks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/deadline/deadline.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/check/stagetimer/stagetimer.h"
#include "internal/base/task/task.h"
#include "internal/check/tls/tls.h"

namespace stuncheck {

// The transport to the server.
using ipaddr::Transport;

// The stages of a check, in the order they run; the handshake is skipped unless the transport
// is secured (Options::tls).
enum class Stage { Resolve, Connect, Handshake, Binding };
inline constexpr size_t StageCount = 4;

// The stage's label in texts: "resolve", "connect", "handshake", "binding".
std::string_view StageName(Stage stage);

// The Binding failure when no answer came within the transaction's own time, 39.5 s, which
// only a later deadline lets happen.
inline constexpr std::string_view NoAnswerText = "no answer to the Binding request";

// What to check.
struct Options {
  std::string server;  // "host:port": a DNS name, dotted IPv4, or "[v6]:port" / "[v6%zone]:port"
  Transport transport = Transport::UDP;
  // When set, the transport is secured: TLS over TCP, DTLS over UDP, judged by these options in
  // a handshake stage of its own after the connect stage.
  std::optional<tls::Options> tls;
  // nullopt: the system chooses; its family decides which address of a name is used.
  std::optional<ipaddr::Addr> localIP;
  // The whole check's time, bounded by the caller's scope as well.
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  // The SOFTWARE attribute of the Binding request, "quorvane-check 1.0.1"; empty: a bare
  // header of 20 bytes.
  std::string software;
  // How long the Binding goes unanswered before one Allocate request (without
  // REQUESTED-TRANSPORT, so that no server can grant it) is sent on the same transport, to tell
  // a server without STUN from a silent one; at most half the time left. 0: never.
  std::chrono::milliseconds otherServiceAfter{1000};
};

// The binding stage's failure when an Allocate was answered and the Binding was not, by the
// deadline.
inline constexpr std::string_view STUNDisabledText =
    "no answer to the Binding request, while an Allocate on the same transport was answered";

// How each stage ended, and its time.
using Outcome = stagetimer::Outcome;
using StageResult = stagetimer::StageResult;

struct Result {
  std::array<StageResult, StageCount> stages;
  ipaddr::Endpoint server;  // the address dialled; empty until resolved
  ipaddr::Endpoint local;   // our end of the socket; empty until connected
  // XOR-MAPPED-ADDRESS, or MAPPED-ADDRESS when only that is present; empty until answered.
  ipaddr::Endpoint mapped;
  // Whether the transport was to be secured (Options::tls).
  bool secured = false;
  // The handshake, once it ran: what it showed, and what was wrong with the server's certificate
  // or the handshake. With tls::Options::insecure, certificate faults are here although the
  // handshake stage passed.
  std::optional<tls::Facts> tls;
  std::vector<tls::Fault> tlsFaults;
  // The Binding went unanswered until the deadline while the Allocate sent after
  // Options::otherServiceAfter was answered: the server speaks TURN, not STUN, there.
  bool stunDisabled = false;
  bool ok = false;              // every stage passed
  std::optional<Stage> failed;  // the stage that failed

  const StageResult& At(Stage s) const { return stages[static_cast<size_t>(s)]; }
};

// Runs one check on parent's loop, from that loop's thread, until it is done, within
// options.timeout and parent's deadline. Everything it opens is closed before it returns, and
// nothing of it stays on the loop. The server's name is resolved in the family of localIP
// (IPv4 for an IPv4-mapped one), any family without it, and its first address is dialled.
// Over UDP the request is sent again after 0.5 s, then at doubling intervals, seven sends in
// all; over TCP it is sent once. Unanswered, the transaction fails (NoAnswerText) 39.5 s after
// the first send. Only answers from the server with the request's transaction ID count:
// a Binding success gives the mapped address ("attribute not found" without one), a Binding
// error response fails with its code and reason ("Binding error response (error 400: Bad
// Request)"). An answer that does not decode is skipped over UDP and fails the check over TCP,
// where the stream cannot go on; an error of the socket itself (over UDP, the refusal an ICMP
// message brings) fails it too. Once the deadline has passed, a failure's text is the scope's
// ("context deadline exceeded"). Never throws; a failure is in the result.
Result Run(const Options& options, const deadline::Scope& parent);

// Run as a task, for callers that run many checks at once on one loop: it waits only by
// returning to the loop. It keeps its own options; parent must outlive it.
task::Task<Result> AsyncRun(Options options, const deadline::Scope& parent);

}  // namespace stuncheck
