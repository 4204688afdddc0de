// One target's check as every front end runs it: its options, the check, its diagnosis, the
// verdict on the certificate and whether the target passed.
// Waiting: Run returns to the loop whenever it waits; nothing here runs the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/deadline/deadline.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/logging/logging.h"
#include "internal/base/task/task.h"
#include "internal/check/audit/audit.h"
#include "internal/check/credentials/credentials.h"
#include "internal/check/diagnosis/diagnosis.h"
#include "internal/check/stuncheck/stuncheck.h"
#include "internal/check/targeturi/targeturi.h"
#include "internal/check/tls/tls.h"
#include "internal/check/turncheck/turncheck.h"

namespace targetcheck {

// Where a TURN check's credentials come from: a user's password, or a TURN REST API shared
// secret from which each check makes its own credentials when it starts. Set one of the two.
struct Credentials {
  std::string user;  // with a shared secret: the part after the expiry, possibly empty
  std::optional<credentials::Secret> password;
  std::optional<credentials::Secret> sharedSecret;
  std::chrono::seconds ttl = credentials::DefaultTTL;                  // of REST API credentials
  std::string separator = std::string(credentials::DefaultSeparator);  // of REST API user names
  // Where the password or secret came from, for the log: "password file /run/q/demo.password".
  std::string source;
};

// How stuns: and turns: targets are reached and judged over TLS or DTLS.
struct TLSSettings {
  std::string serverName;  // sent by SNI and verified; empty: the target's host
  std::string caFile;      // the certificates to trust; empty: the system's store
  bool alpn = false;       // offers the usage's protocol: tls::ALPNSTUN or tls::ALPNTURN
  bool insecure = false;   // certificate faults are warnings, not failures
};

// Where a target came from when a list of ICE servers advertised it, and what the list's own
// review found for it.
struct Origin {
  int entry = 0;     // the list's entry that advertised the target, from 1
  std::string user;  // the user name of the entry's credentials; empty: none
  // The expiry that the user name carries in the TURN REST API form, for the diagnosis of a
  // refusal.
  std::optional<std::chrono::sys_seconds> restExpiry;
  std::vector<diagnosis::Cause> warnings;   // the target passes with these
  std::optional<diagnosis::Cause> failure;  // fails the target: the list itself is at fault
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Everything of a check but its target.
struct Settings {
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);  // of the whole check
  std::optional<ipaddr::Addr> localIP;                          // nullopt: the system chooses
  // HOST[:PORT] dialled instead of the target's host (and port, when it names one); names and
  // certificates stay the target's. Empty: the target's own.
  std::string connectTo;
  // The node this target stands for, when its name stands for several (an address of the
  // host, or an SRV record's target and port): the report names the target "URI (NODE)".
  std::string node;
  // HOST[:PORT] of another node of the same name, where the relay check's second allocation
  // is made (turncheck::Options::crossServer); empty: on the node checked.
  std::string cross;
  TLSSettings tls;
  // {0, 0} never warns nor fails on the expiry: only the faults insecure let pass remain.
  diagnosis::CertificateWindows windows;
  // TURN only. credentials nullptr: the check asks without any.
  std::shared_ptr<const Credentials> credentials;
  int count = 5;  // datagrams each way in the relay check
  // Their shape (turncheck::CheckShape): size bytes each, burst back to back every interval.
  size_t size = turncheck::ProbeSize;
  int burst = 1;
  std::chrono::nanoseconds interval = std::chrono::milliseconds(20);
  bool dontFragment = false;  // DONT-FRAGMENT in every Allocate
  // The relay check's loss limit (diagnosis::Limits): more loss fails it (relay_loss).
  double maxLossPercent = diagnosis::DefaultMaxLossPercent;
  // The allocations the run's TURN checks hold, shared by the checks of one run on one loop,
  // so that a 486 can say how many were the run's own; nullptr: each check knows its own only.
  std::shared_ptr<turncheck::Ledger> ledger;
  bool relayCheck = true;
  std::string peer;  // "host:port" of a UDP echo peer; empty: two allocations
  std::optional<ipaddr::Family> relayFamily;
  // Where the check says what it does (never a secret), and the TURN clients their exchanges;
  // nullptr: the check says nothing, and the TURN clients log as turncheck does by default.
  std::shared_ptr<const logging::Logger> log;
  // The SOFTWARE attribute of every request the check sends: the program's name and version,
  // "quorvane-check 1.0.1", which the front end knows; empty: none.
  std::string software;
  // Set for a target that a list of ICE servers advertised.
  std::optional<Origin> origin;
  // TURN only: when set, the peer-policy audit runs after the check with these rules of the
  // site's policy, within a timeout of its own; nullopt: no audit.
  std::optional<std::vector<audit::Rule>> audit;
};

// One target's check: the result of the check its scheme calls for, and its verdict.
struct Result {
  targeturi::Target target;
  std::optional<turncheck::Result> turn;  // set for turn: targets that ran
  std::optional<stuncheck::Result> stun;  // set for stun: targets that ran
  // The expiry of TURN REST API credentials, when the check used them.
  std::optional<std::chrono::sys_seconds> restExpiry;
  // Why it failed; set whenever ok is false.
  std::optional<diagnosis::Cause> cause;
  // What is wrong without failing it: a certificate close to its expiry, the faults of a
  // certificate that --insecure let pass. A failed check has them too, beside its cause.
  std::vector<diagnosis::Cause> warnings;
  // Whole days the server's certificate had left when the check ended, once one was shown.
  std::optional<int64_t> certDaysLeft;
  bool ok = false;
  // The wall time of the target's whole check.
  std::chrono::nanoseconds total{0};
  // The settings' node: empty unless the target's name stands for several nodes.
  std::string node;
  // The settings' origin, for a target that a list of ICE servers advertised.
  std::optional<Origin> origin;
  // The peer-policy audit, when the settings asked for one and the server's address was found.
  std::optional<audit::Report> audit;
  // What is worth knowing without being wrong: a --peer on loopback or in a private range,
  // which the relay reached.
  std::vector<std::string> notes;
};

// The cause of a target whose check could not run at all.
inline constexpr std::string_view NotRunID = "not_run";
inline constexpr std::string_view NotRunText = "the check could not be started";
// The cause of a target that waited for a place among the checks towards its server until the
// run's limit, and was never started: "not run: waited for a free slot towards SERVER past the
// run's limit".
inline constexpr std::string_view NotRunQueuedID = "not_run_queued";
inline constexpr std::string_view NotRunQueuedHead = "not run: waited for a free slot towards ";
inline constexpr std::string_view NotRunQueuedTail = " past the run's limit";
// The cause of a check that failed for want of this host's own resources (descriptors, memory,
// buffers), which says nothing about the server: "not run: out of resources of this host
// (STAGE: ERROR)".
inline constexpr std::string_view NotRunResourcesID = "not_run_resources";
inline constexpr std::string_view NotRunResourcesHead = "not run: out of resources of this host (";
// Before the error of a shared secret that no credentials could be made from.
inline constexpr std::string_view MakeRESTText = "make REST API credentials";

// Whether target is a TURN server's (turn: and turns:), which turncheck checks; else stuncheck.
bool IsTURN(const targeturi::Target& target);

// The target's name in reports: its canonical URI, followed by " (NODE)" for one node of several.
std::string Label(const Result& r);

// The address to dial for target: its own HostPort(), or connectTo's HOST[:PORT] (with the
// target's port when it names none) as "host:port" or "[v6]:port".
std::string DialAddress(const targeturi::Target& target, std::string_view connectTo);

// How a check of target reaches and judges the server; nullopt unless target is stuns: or
// turns:. The name sent by SNI and verified is settings.serverName, or else the target's host
// (tls::ForHost: an IP address is verified and sent by no SNI).
std::optional<tls::Options> TLSFor(const targeturi::Target& target, const TLSSettings& settings);

// Judges the certificate that a secured check's handshake showed, once its cause and ok are
// set: its whole days left at now; as warnings, the faults that insecure let pass and an expiry
// within windows.warnDays; an expiry within windows.criticalDays (a warning under insecure)
// fails a check that passed and is a warning of one that failed for another reason, whose
// cause stays. Nothing for a check without a handshake.
void JudgeCertificate(Result& r, bool insecure, const diagnosis::CertificateWindows& windows,
                      std::chrono::system_clock::time_point now);

// The verdict on r once its check has ended, the one rule for every target: a TURN check passes
// when it passed and diagnosis::ForTURN (with used and limits) finds no cause, a STUN check when
// it passed, a check that did not run (neither set) never, keeping a cause already given; a check
// whose failed stage failed for want of our own resources (an error of kind Exhausted:
// descriptors, memory) has NotRunResourcesID's cause instead of a server's; then
// JudgeCertificate, after which a TURN check's diagnosis::TURNWarnings are added; and a failure
// without a cause gets NotRunID's.
void Judge(Result& r, const diagnosis::Credentials& used, bool insecure, const diagnosis::CertificateWindows& windows,
           std::chrono::system_clock::time_point now, const diagnosis::Limits& limits = diagnosis::Limits{});

// Checks target with settings on scope's loop within settings->timeout and scope, and judges
// it (Judge), then adds what settings->origin holds (WithOrigin). GnuTLS is loaded before a secured check's time starts; REST API credentials are
// made from the shared secret when the check starts, and when they cannot be, the check does not
// run and its cause is NotRunID's with "make REST API credentials: <error>". total is the time
// of the check itself. Messages that a TURN check's clients dropped are counted on
// settings->log: "dropped 2 stray messages from the server". Only scope must outlive the task.
task::Task<Result> Run(targeturi::Target target, std::shared_ptr<const Settings> settings,
                       const deadline::Scope& scope);

// r with origin: its warnings added to r's, and its failure as r's cause when r passed, else
// as a warning beside r's own cause.
void WithOrigin(Result& r, const std::optional<Origin>& origin);

// The result of a target whose check never ran (cancelled before it started), judged by Judge.
Result NotRun(targeturi::Target target);
// The result of a target that waited for a place towards server (the address dialled) until
// the run's limit: failed, with NotRunQueuedID's cause.
Result NotRunQueued(targeturi::Target target, std::string_view server);

}  // namespace targetcheck
