// The reports of quorvane-check: each target's stages, figures and cause, as text or JSON, and
// for monitoring systems as a Monitoring Plugins (Nagios) result or an OpenMetrics exposition.
// Waiting: nothing here waits; reports are composed into strings, or handed piece by piece to
// a sink as they are made.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/check/audit/audit.h"
#include "internal/check/diagnosis/diagnosis.h"
#include "internal/base/errors/errors.h"
#include "internal/check/turncheck/turncheck.h"
#include "internal/check/stuncheck/stuncheck.h"
#include "internal/check/targetcheck/targetcheck.h"
#include "internal/check/targeturi/targeturi.h"

namespace checkreport {

// The report's lines for one target: a heading with the canonical URI and PASS or FAIL, for a
// target of an ICE servers list "  advertised   by entry 2 of the list, user \"NAME\"", a line
// per stage (name, outcome, time, what it found or its error), for a TURN check whose clients
// dropped messages "  dropped      2 stray messages from the server: ...", then
// "  cause: ..." on failure.
std::string Text(const targetcheck::Result& t);
// The closing line: "1 target: 1 passed, 0 failed", "3 targets: 2 passed, 1 failed".
std::string TextSummary(const std::vector<targetcheck::Result>& all);

// The audit's lines: a row per address ("  audit        link-local  169.254.169.254 ipv4 ipv4
// granted  FINDING high"), the TCP relay's, then each finding with its change.
std::string AuditText(const audit::Report& a);
// A row's outcome: "granted", "refused", "not tested (440)", "no answer".
std::string AuditOutcomeText(const audit::Row& r);
// Whether a finding of at least fail stands in one of all's audits.
bool AuditFails(const std::vector<targetcheck::Result>& all, audit::Severity fail);
// The whole run as one JSON document: {"targets": [...], "passed": n, "failed": m}.
std::string JSON(const std::vector<targetcheck::Result>& all);

// Where a report written as it is made goes, piece by piece, each piece whole lines.
using Sink = std::function<void(std::string_view piece)>;

// The JSON document of a run written target by target, byte for byte as JSON writes it whole:
// Add writes the next target's object (the first opens the document), Close writes the counts
// and ends the document. Only the counts are kept between calls.
class JSONStream {
 public:
  explicit JSONStream(Sink sink);
  void Add(const targetcheck::Result& t);
  // Ends the document; once, after the last Add.
  void Close();

 private:
  Sink sink_;
  int64_t passed_ = 0, failed_ = 0;
};

// "0.25 ms", "1043.12 ms": milliseconds with two decimals.
std::string Millis(std::chrono::nanoseconds d);

// A stage's time, under the name the monitoring formats give the stage.
struct StageTime {
  std::string_view stage;  // one of the Stage*ID names below
  std::chrono::nanoseconds duration{0};
  friend bool operator==(const StageTime&, const StageTime&) = default;
};
inline constexpr std::string_view StageResolveID = "resolve";
inline constexpr std::string_view StageConnectID = "connect";
inline constexpr std::string_view StageHandshakeID = "handshake";
inline constexpr std::string_view StageAllocateID = "allocate";
inline constexpr std::string_view StageRelayCheckID = "relay_check";
inline constexpr std::string_view StageReleaseID = "release";
inline constexpr std::string_view StageBindingID = "binding";
// The stages of t that ran (passed or failed), in order: resolve, connect, handshake (TLS and
// DTLS only), allocate (client A's), relay_check (the second allocation, permissions, channel and
// round trip, summed) and release for a TURN check; resolve, connect, handshake and binding for a
// STUN check; none for a check not run.
std::vector<StageTime> StageTimes(const targetcheck::Result& t);

// Monitoring Plugins (Nagios) results.

// The plugin states, which are also the exit codes.
inline constexpr int NagiosOK = 0;
inline constexpr int NagiosWarning = 1;
inline constexpr int NagiosCritical = 2;
inline constexpr int NagiosUnknown = 3;

// A threshold range, [@]start:end: a value outside [start, end] raises an alert, or, with "@",
// a value inside it. Both ends belong to the range.
struct Range {
  double start = 0;
  double end = 0;
  bool startInfinite = false;  // "~": no lower end
  bool endInfinite = false;    // "10:": no upper end
  bool inside = false;         // "@": alert inside the range rather than outside
  // Whether value raises an alert.
  bool Alerts(double value) const;
  // The range written back in its shortest form: "10", "10:", "~:10", "10:20", "@10:20".
  std::string Text() const;
  friend bool operator==(const Range&, const Range&) = default;
};
// Reads "10" (0 to 10), "10:" (10 to infinity), "~:10" (minus infinity to 10), "10:20",
// "@10:20"; numbers are decimal ("-1.5", "0.05"). A failure reads
// "invalid range \"20:10\": the start is above the end", the reason kept as the cause.
errors::Expected<Range> ParseRange(std::string_view text);

// Warning and critical ranges for the relay round-trip time (the average, in seconds), for the
// total time of a target's check (seconds) and for the relay check's loss (percent); an absent
// range never alerts. The certificate's windows, in days, show in the perfdata of its days left.
struct Thresholds {
  std::optional<Range> warnRTT, critRTT, warnTotal, critTotal;
  diagnosis::CertificateWindows certificate;
  std::optional<Range> warnLoss, critLoss;
};

// The ranges of one of -w and -c, in the units of the perfdata: seconds and percent.
struct ThresholdRanges {
  std::optional<Range> rtt, total, loss;
};
// Reads the ranges of -w or -c in either form:
// - named, "rtt=100,loss=5", "total=@8000:,rtt=~:250": rtt and total in milliseconds, loss in
//   percent, each name once, in any order;
// - positional, "RTT[,TOTAL]" in seconds, either part possibly empty (",5", "0.05", "0.05,8", "").
// Fails with "invalid thresholds \"1,2,3\": more than two ranges", "invalid thresholds
// \"jitter=5\": unknown metric \"jitter\" (want rtt, total or loss)", "invalid thresholds
// \"rtt=1,rtt=2\": rtt given twice", "invalid thresholds \"rtt=1,5\": named and positional
// ranges mixed"; a bad range fails as ParseRange does.
errors::Expected<ThresholdRanges> ParseThresholds(std::string_view text);

// Nagios Core keeps fewer bytes than this of a plugin's output, long output and perfdata
// included; NRPE before version 3 passes only 1 KB.
inline constexpr size_t NagiosOutputLimit = 8192;

// A plugin's output and its exit status.
struct NagiosReport {
  std::string text;
  int status = NagiosUnknown;
};
// The result of a run. A failed target is CRITICAL; a passed one is CRITICAL or WARNING when its
// relay RTT average, its loss or its total time alerts in the critical or warning range, WARNING
// when it has warnings (a certificate close to its expiry, say), else OK; a target's warnings
// follow its findings or its cause; the worst target decides, and no targets at all is UNKNOWN.
// The first line is "<service> <STATE> - <summary> | <perfdata>", the service "STUN" when every
// target is stun: or stuns:, else "TURN": "TURN OK - 3 targets passed", "TURN CRITICAL - 1 of 3
// targets failed: <URI>: <cause text>", "TURN WARNING - 3 targets passed; <URI>: relay rtt
// 120.00 ms above the warning range (0 to 100 ms)". Then the run's notes, each "warning: <note>",
// then one line per target: "[OK] <URI>: passed in 0.005 s, relay rtt 0.001 s, 0% loss", for a
// target of an ICE servers list "[OK] <URI> (entry 2): ...".
// The perfdata has, per target, '<key>_<stage>' for each of StageTimes, '<key>_rtt' (the
// average, when measured), '<key>_loss' (in %, when datagrams were sent), '<key>_cert_days' (the
// certificate's days left, when one was shown, its windows as "14:" and "3:") and
// '<key>_total', times in seconds, the thresholds' ranges in the warn and crit fields of rtt,
// loss and total. The key is the target's (PerfdataKeys), so that a label keeps its meaning
// when the targets are reordered. A cause's control characters are escaped and its "|" written
// "/", so that it cannot add a line or perfdata. Output that would reach NagiosOutputLimit is
// shortened, passing targets first: their stage times leave the perfdata, then their lines
// fold into one "[OK] N more targets passed", then their perfdata goes; failures and warnings
// stay whole while they fit. Beyond that the others' perfdata keeps rtt, loss and total, then
// goes; the status line lists what fits in a quarter of the limit ("; 12 more below"), and the
// long output ends, at the last whole line that fits, with "(lines left out: Nagios keeps 8 KB)".
NagiosReport Nagios(const std::vector<targetcheck::Result>& all, const Thresholds& t,
                    const std::vector<std::string>& notes = {});
// The perfdata key of each target, in all's order: its canonical URI with the transport
// query as a last part, every run of characters other than letters, digits, "." and "-" written
// "_" ("turn_127.0.0.1_3478_udp"); a key that more than one target would get is numbered
// "_2", "_3", ... in the order of their URIs and then their places.
std::vector<std::string> PerfdataKeys(const std::vector<targetcheck::Result>& all);
// The output for a usage error: "<service> UNKNOWN - <message>" and a line feed, the message
// escaped as a cause is in Nagios; its status is NagiosUnknown.
std::string NagiosUsageError(std::string_view service, std::string_view message);

// OpenMetrics.

// The run as a whole OpenMetrics text exposition, ending in "# EOF": gauges probe_success,
// probe_duration_seconds, probe_stage_duration_seconds{stage} (StageTimes),
// probe_relay_rtt_seconds{stat="min|avg|max|mdev"} (when measured), probe_relay_loss_ratio (when
// datagrams were sent), probe_tls_cert_expiry_timestamp_seconds (the certificate's notAfter as
// Unix seconds, when one was shown), probe_tls_version_info{version,cipher} 1 (a completed
// handshake), probe_failure_cause{cause="<cause id>"} 1 (failed targets) and
// probe_warning{warning="<cause id>"} 1 (each target's warnings), each
// sample labelled target (canonical URI), position (from 1), kind (stun or turn), transport and,
// for a target of an ICE servers list, entry (from 1).
// A family without samples is left out.
// With MetricLabels::Probe (the exporter's answer to one probe, whose scrape names the target)
// the samples carry only their own labels (stage, stat, cause, ...), and the target's kind and
// transport stand once in probe_target_info{kind,transport} 1.
enum class MetricLabels { Run, Probe };
std::string OpenMetrics(const std::vector<targetcheck::Result>& all, MetricLabels set = MetricLabels::Run);

// The exposition of OpenMetrics written as the run goes, byte for byte the same. A family's
// samples stand together, so only the first family (probe_success) can follow the targets as
// they end: Add writes the next target's sample of it. Close writes every other family from the
// results the caller kept (the same, in the same order), one family at a time in pieces of
// about 64 KiB, and "# EOF": the text of the whole exposition is never held.
class OpenMetricsStream {
 public:
  explicit OpenMetricsStream(Sink sink, MetricLabels set = MetricLabels::Run);
  void Add(const targetcheck::Result& t);
  // Once, after the last Add, with the results added.
  void Close(const std::vector<targetcheck::Result>& all);

 private:
  Sink sink_;
  MetricLabels set_;
  size_t added_ = 0;
};

// A label value of the metric text formats between double quotes, with backslash, double quote
// and line feed escaped: "turn:host?transport=udp" as \"turn:host?transport=udp\".
std::string QuotedLabelValue(std::string_view s);

}  // namespace checkreport
