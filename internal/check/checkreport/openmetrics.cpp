// The run as an OpenMetrics text exposition.
#include <charconv>

#include "internal/check/checkreport/checkreport.h"

namespace checkreport {
namespace {

// One metric family: its metadata and its sample lines, each ending in a line feed.
struct Family {
  std::string_view name;
  std::string_view help;
  std::string_view unit;  // empty for a family without a unit
  std::string samples;
};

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
         ",transport=" + QuotedLabelValue(targeturi::TransportName(t.target.transport));
}

// The labels every sample of a target carries: in a run's report its URI, position and kind;
// in a probe's none, as the scrape names the target.
std::string targetLabels(const targetcheck::Result& t, size_t position, MetricLabels set) {
  if (set == MetricLabels::Probe) return "";
  return "target=" + QuotedLabelValue(t.target.Canonical()) +
         ",position=" + QuotedLabelValue(std::to_string(position)) + "," + kindLabels(t);
}

void addSample(Family& f, const std::string& labels, std::string_view extraName, std::string_view extraValue,
               double value) {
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

std::string OpenMetrics(const std::vector<targetcheck::Result>& all, MetricLabels set) {
  Family success{"probe_success", "whether the check of the target passed (1) or failed (0)", "", ""};
  Family duration{"probe_duration_seconds", "the wall time of the whole check of the target", "seconds", ""};
  Family stages{"probe_stage_duration_seconds", "the time of each stage of the check that ran", "seconds", ""};
  Family rtt{"probe_relay_rtt_seconds", "the round-trip times of the datagrams relayed and echoed back", "seconds", ""};
  Family loss{"probe_relay_loss_ratio", "the share of the relayed datagrams that did not come back", "ratio", ""};
  Family expiry{"probe_tls_cert_expiry_timestamp_seconds",
                "when the certificate the server showed expires, in seconds since the Unix epoch", "seconds", ""};
  Family version{"probe_tls_version_info", "the TLS or DTLS version and cipher suite the handshake agreed on", "", ""};
  Family cause{"probe_failure_cause", "the likely cause of a failed check, named by the cause label", "", ""};
  Family warning{"probe_warning", "what is wrong with a check that passed, named by the warning label", "", ""};
  Family info{"probe_target_info", "what the target is: its kind (stun or turn) and transport", "", ""};

  for (size_t i = 0; i < all.size(); ++i) {
    const auto& t = all[i];
    const std::string labels = targetLabels(t, i + 1, set);
    if (set == MetricLabels::Probe) info.samples += std::string(info.name) + "{" + kindLabels(t) + "} 1\n";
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
    const tls::Facts* facts = t.turn && t.turn->tls ? &*t.turn->tls : t.stun && t.stun->tls ? &*t.stun->tls : nullptr;
    if (facts && facts->certificate) {
      addSample(expiry, labels, "", "",
                static_cast<double>(facts->certificate->notAfter.time_since_epoch().count()));
    }
    if (facts && !facts->version.empty()) {
      version.samples += std::string(version.name) + "{" + labels + (labels.empty() ? "" : ",") +
                         "version=" + QuotedLabelValue(facts->version) +
                         ",cipher=" + QuotedLabelValue(facts->cipher) + "} 1\n";
    }
    if (!t.ok && t.cause) addSample(cause, labels, "cause", t.cause->id, 1);
    for (const auto& w : t.warnings) addSample(warning, labels, "warning", w.id, 1);
  }

  std::string out;
  for (const Family* f : {&success, &duration, &stages, &rtt, &loss, &expiry, &version, &cause, &warning, &info}) {
    if (f->samples.empty()) continue;
    out += "# HELP " + std::string(f->name) + " " + std::string(f->help) + "\n";
    out += "# TYPE " + std::string(f->name) + " gauge\n";
    if (!f->unit.empty()) out += "# UNIT " + std::string(f->name) + " " + std::string(f->unit) + "\n";
    out += f->samples;
  }
  return out + "# EOF\n";
}

}  // namespace checkreport
