// The run as an OpenMetrics text exposition.
#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "internal/check/checkreport/checkreport.h"

namespace checkreport {
namespace {

// One metric family: its metadata, and the sample lines of the target in hand, each ending in a
// line feed. A family not wanted takes no samples.
struct Family {
  std::string_view name;
  std::string_view help;
  std::string_view unit;  // empty for a family without a unit
  std::string samples;
  bool wanted = true;
};

// The families in the order they are written.
constexpr size_t familyCount = 15;
using Families = std::array<Family, familyCount>;
Families families() {
  return {{
      {"probe_success", "whether the check of the target passed (1) or failed (0)", "", ""},
      {"probe_duration_seconds", "the wall time of the whole check of the target", "seconds", ""},
      {"probe_stage_duration_seconds", "the time of each stage of the check that ran", "seconds", ""},
      {"probe_relay_rtt_seconds", "the round-trip times of the datagrams relayed and echoed back", "seconds", ""},
      {"probe_relay_loss_ratio", "the share of the relayed datagrams that did not come back", "ratio", ""},
      {"probe_relay_jitter_seconds", "the interarrival jitter of the echoed datagrams, as RTP computes it",
       "seconds", ""},
      {"probe_relay_throughput_bits_per_second", "the bits a second relayed each way (direction out or back)", "", ""},
      {"probe_tls_cert_expiry_timestamp_seconds",
       "when the certificate the server showed expires, in seconds since the Unix epoch", "seconds", ""},
      {"probe_tls_version_info", "the TLS or DTLS version and cipher suite the handshake agreed on", "", ""},
      {"probe_failure_cause", "the likely cause of a failed check, named by the cause label", "", ""},
      {"probe_warning", "what is wrong with a check that passed, named by the warning label", "", ""},
      {"probe_target_info", "what the target is: its kind (stun or turn) and transport", "", ""},
      {"probe_audit_peer_allowed",
       "whether the server granted a permission for an address of the class in the encoding (1) or for none (0)", "",
       ""},
      {"probe_audit_findings", "the peer-policy audit's findings of each severity", "", ""},
      {"probe_audit_timestamp_seconds", "when the peer-policy audit ran, in seconds since the Unix epoch", "seconds",
       ""},
  }};
}

// Pieces of a family written at once in a streamed exposition.
constexpr size_t chunkBytes = 64 * 1024;

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// The shortest decimal that reads back as v, without an exponent, so that "0.00005" reads as
// it does in the other reports.
std::string number(double v) {
  if (v == 0) v = 0;  // no "-0"
  char buf[512];      // the longest finite double in fixed notation needs about 330
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// What the target is: its kind (stun or turn) and transport.
std::string kindLabels(const targetcheck::Result& t) {
  const bool stun = !targetcheck::IsTURN(t.target);
  return "kind=" + QuotedLabelValue(stun ? "stun" : "turn") +
         ",transport=" + QuotedLabelValue(targeturi::TransportName(t.target.transport)) +
         (t.origin ? ",entry=" + QuotedLabelValue(std::to_string(t.origin->entry)) : "");
}

// The labels every sample of a target carries: in a run's report its URI, node (one of several
// behind its name), position and kind;
// in a probe's none, as the scrape names the target.
std::string targetLabels(const targetcheck::Result& t, size_t position, MetricLabels set) {
  if (set == MetricLabels::Probe) return "";
  return "target=" + QuotedLabelValue(t.target.Canonical()) +
         (t.node.empty() ? "" : ",node=" + QuotedLabelValue(t.node)) +
         ",position=" + QuotedLabelValue(std::to_string(position)) + "," + kindLabels(t);
}

void addSample(Family& f, const std::string& labels, std::string_view extraName, std::string_view extraValue,
               double value) {
  if (!f.wanted) return;
  std::string all = labels;
  if (!extraName.empty()) all += (all.empty() ? "" : ",") + std::string(extraName) + "=" + QuotedLabelValue(extraValue);
  f.samples += std::string(f.name) + (all.empty() ? "" : "{" + all + "}") + " " + number(value) + "\n";
}

}  // namespace

std::string QuotedLabelValue(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {

// One sample a class and encoding (granted on either family's allocation counts), one a
// severity, and the audit's time.
void addAuditSamples(Family& allowed, Family& findings, Family& audited, const std::string& labels,
                     const audit::Report& a) {
  std::vector<std::pair<std::string, bool>> seen;  // "class,encoding" labels, in the rows' order
  for (const auto& r : a.rows) {
    const std::string key = "class=" + QuotedLabelValue(audit::ClassName(r.probe.cls)) +
                            ",encoding=" + QuotedLabelValue(audit::EncodingName(r.probe.encoding));
    const bool granted = r.outcome == audit::Outcome::Granted;
    auto at = std::find_if(seen.begin(), seen.end(), [&key](const auto& e) { return e.first == key; });
    if (at == seen.end()) {
      seen.emplace_back(key, granted);
    } else {
      at->second = at->second || granted;
    }
  }
  if (allowed.wanted) {
    for (const auto& [key, granted] : seen) {
      allowed.samples += std::string(allowed.name) + "{" + labels + (labels.empty() ? "" : ",") + key + "} " +
                         (granted ? "1" : "0") + "\n";
    }
  }
  for (auto s : {audit::Severity::High, audit::Severity::Medium, audit::Severity::Low, audit::Severity::Info}) {
    addSample(findings, labels, "severity", audit::SeverityName(s), a.Count(s));
  }
  addSample(audited, labels, "", "",
            static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(a.at.time_since_epoch()).count()));
}

// Adds the samples of t, the target at position, to the families that want them.
void addTargetSamples(Families& f, const targetcheck::Result& t, size_t position, MetricLabels set) {
  auto& [success, duration, stages, rtt, loss, jitter, throughput, expiry, version, cause, warning, info, allowed, findings,
         audited] = f;
  const std::string labels = targetLabels(t, position, set);
  addSample(success, labels, "", "", t.ok ? 1 : 0);
  addSample(duration, labels, "", "", seconds(t.total));
  for (const auto& st : StageTimes(t)) addSample(stages, labels, "stage", st.stage, seconds(st.duration));
  if (t.turn && t.turn->rtt) {
    const auto& r = *t.turn->rtt;
    for (auto [stat, d] :
         {std::pair{"min", r.min}, std::pair{"avg", r.avg}, std::pair{"max", r.max}, std::pair{"mdev", r.mdev}}) {
      addSample(rtt, labels, "stat", stat, seconds(d));
    }
  }
  // Computed from the counts, so that 1 of 5 lost reads 0.2 exactly.
  if (t.turn && t.turn->sent > 0) {
    addSample(loss, labels, "", "",
              static_cast<double>(t.turn->sent - t.turn->received) / static_cast<double>(t.turn->sent));
  }
  if (t.turn && t.turn->jitter) addSample(jitter, labels, "", "", seconds(*t.turn->jitter));
  if (t.turn) {
    for (auto [direction, bits] : {std::pair{"out", t.turn->throughputOut}, std::pair{"back", t.turn->throughputBack}}) {
      if (bits) addSample(throughput, labels, "direction", direction, *bits);
    }
  }
  const tls::Facts* facts = t.turn && t.turn->tls ? &*t.turn->tls : t.stun && t.stun->tls ? &*t.stun->tls : nullptr;
  if (facts && facts->certificate) {
    addSample(expiry, labels, "", "", static_cast<double>(facts->certificate->notAfter.time_since_epoch().count()));
  }
  if (facts && !facts->version.empty() && version.wanted) {
    version.samples += std::string(version.name) + "{" + labels + (labels.empty() ? "" : ",") +
                       "version=" + QuotedLabelValue(facts->version) +
                       ",cipher=" + QuotedLabelValue(facts->cipher) + "} 1\n";
  }
  if (!t.ok && t.cause) addSample(cause, labels, "cause", t.cause->id, 1);
  for (const auto& w : t.warnings) addSample(warning, labels, "warning", w.id, 1);
  if (set == MetricLabels::Probe && info.wanted) info.samples += std::string(info.name) + "{" + kindLabels(t) + "} 1\n";
  if (t.audit) addAuditSamples(allowed, findings, audited, labels, *t.audit);
}

std::string familyHead(const Family& f) {
  std::string out = "# HELP " + std::string(f.name) + " " + std::string(f.help) + "\n";
  out += "# TYPE " + std::string(f.name) + " gauge\n";
  if (!f.unit.empty()) out += "# UNIT " + std::string(f.name) + " " + std::string(f.unit) + "\n";
  return out;
}

}  // namespace

OpenMetricsStream::OpenMetricsStream(Sink sink, MetricLabels set) : sink_(std::move(sink)), set_(set) {}

void OpenMetricsStream::Add(const targetcheck::Result& t) {
  Families f = families();
  for (auto& family : f) family.wanted = false;
  f[0].wanted = true;
  addTargetSamples(f, t, ++added_, set_);
  sink_(added_ == 1 ? familyHead(f[0]) + f[0].samples : f[0].samples);
}

void OpenMetricsStream::Close(const std::vector<targetcheck::Result>& all) {
  // A family's samples stand together: each family after the first is made from the results
  // kept, one family at a time, and written in pieces.
  Families f = families();
  for (size_t k = 1; k < familyCount; ++k) {
    for (auto& family : f) family.wanted = false;
    f[k].wanted = true;
    std::string piece;
    bool any = false;
    for (size_t i = 0; i < all.size() && i < added_; ++i) {
      addTargetSamples(f, all[i], i + 1, set_);
      if (f[k].samples.empty()) continue;
      if (!any) piece += familyHead(f[k]);
      any = true;
      piece += f[k].samples;
      f[k].samples.clear();
      if (piece.size() >= chunkBytes) {
        sink_(piece);
        piece.clear();
      }
    }
    if (!piece.empty()) sink_(piece);
  }
  sink_("# EOF\n");
}

std::string OpenMetrics(const std::vector<targetcheck::Result>& all, MetricLabels set) {
  std::string out;
  OpenMetricsStream stream([&out](std::string_view piece) { out += piece; }, set);
  for (const auto& t : all) stream.Add(t);
  stream.Close(all);
  return out;
}

}  // namespace checkreport
