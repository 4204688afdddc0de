// The Monitoring Plugins result: threshold ranges, the states and the plugin output.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/check/checkreport/checkreport.h"
#include "internal/base/text/text.h"

namespace checkreport {
namespace {

constexpr std::string_view stateWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
constexpr std::string_view stunService = "STUN";
constexpr std::string_view turnService = "TURN";
constexpr std::string_view noTargetsText = "no targets";
constexpr std::string_view noCauseText = "the check failed";

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// The shortest decimal that reads back as v, without an exponent: performance data values and
// ranges are made of digits, "-" and "." only.
std::string plainDecimal(double v) {
  if (v == 0) v = 0;  // no "-0"
  char buf[512];      // the longest finite double in fixed notation needs about 330
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// "0.120 s": seconds for people, to the millisecond.
std::string secondsText(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f s", s);
  return buf;
}

std::string percentText(double percent) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f%%", percent);
  return buf;
}

// Text that comes from elsewhere (a server's reason phrase in a cause, a usage message) must not
// break the output: a line feed would start a line of its own and "|" would start perfdata.
std::string plainText(std::string_view s) {
  std::string out = text::EscapeControls(s);
  std::replace(out.begin(), out.end(), '|', '/');
  return out;
}

// A perfdata label in single quotes when it holds a space, "=" or "'", a quote written twice.
std::string label(std::string_view name) {
  if (name.find_first_of(" ='") == std::string_view::npos) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string rangeText(const std::optional<Range>& r) { return r ? r->Text() : ""; }

bool isSTUN(const targetcheck::Result& t) {
  return !targetcheck::IsTURN(t.target);
}

// The relay round-trip average in seconds, when the check measured one.
std::optional<double> relayRTT(const targetcheck::Result& t) {
  if (t.turn && t.turn->rtt) return seconds(t.turn->rtt->avg);
  return std::nullopt;
}

// The share of datagrams lost, in percent, when any were sent.
std::optional<double> lossPercent(const targetcheck::Result& t) {
  if (!t.turn || t.turn->sent <= 0) return std::nullopt;
  return 100.0 * static_cast<double>(t.turn->sent - t.turn->received) / static_cast<double>(t.turn->sent);
}

// A target's state and what the first line says of it: the cause of a failure, or the figures
// that crossed a range ("relay rtt 0.120 s above the warning range").
struct Verdict {
  int status = NagiosOK;
  std::string finding;
};

// Adds to v the alert, if any, that value raises: the critical range first, then the warning range.
void rate(Verdict& v, std::string_view what, double value, const std::optional<Range>& warn,
          const std::optional<Range>& crit) {
  const Range* hit = nullptr;
  std::string_view level;
  int status = NagiosOK;
  if (crit && crit->Alerts(value)) {
    hit = &*crit;
    level = "critical";
    status = NagiosCritical;
  } else if (warn && warn->Alerts(value)) {
    hit = &*warn;
    level = "warning";
    status = NagiosWarning;
  }
  if (!hit) return;
  // An alert outside the range is above or below it; one inside ("@") is in it.
  const std::string_view where = hit->inside ? "in" : (!hit->endInfinite && value > hit->end) ? "above" : "below";
  if (!v.finding.empty()) v.finding += ", ";
  v.finding +=
      std::string(what) + " " + secondsText(value) + " " + std::string(where) + " the " + std::string(level) + " range";
  v.status = std::max(v.status, status);
}

// Whether t failed without the server's part: it never started, or this host ran short.
bool notRun(const targetcheck::Result& t) {
  return !t.ok && t.cause &&
         (t.cause->id == targetcheck::NotRunQueuedID || t.cause->id == targetcheck::NotRunResourcesID);
}

Verdict verdictOf(const targetcheck::Result& t, const Thresholds& th) {
  Verdict v;
  if (!t.ok) {
    v.status = notRun(t) ? NagiosUnknown : NagiosCritical;
    v.finding = t.cause ? plainText(t.cause->text) : std::string(noCauseText);
  } else {
    if (auto rtt = relayRTT(t)) rate(v, "relay rtt", *rtt, th.warnRTT, th.critRTT);
    rate(v, "total", seconds(t.total), th.warnTotal, th.critTotal);
  }
  // Warnings come after a failure's cause too: a certificate close to its expiry is news even
  // when the check failed for another reason.
  for (const auto& w : t.warnings) {
    if (!v.finding.empty()) v.finding += ", ";
    v.finding += plainText(w.text);
    v.status = std::max(v.status, NagiosWarning);
  }
  return v;
}

// The long output's line for a target: "[OK] <URI>: passed in 0.005 s, relay rtt 0.001 s, 0% loss".
std::string targetLine(const targetcheck::Result& t, const Verdict& v) {
  std::string line = "[" + std::string(stateWords[v.status]) + "] " + t.target.Canonical() +
                     (t.origin ? " (entry " + std::to_string(t.origin->entry) + ")" : "") + ": ";
  line += (t.ok ? "passed in " : "failed in ") + secondsText(seconds(t.total));
  if (auto rtt = relayRTT(t)) line += ", relay rtt " + secondsText(*rtt);
  if (auto loss = lossPercent(t)) line += ", " + percentText(*loss) + " loss";
  if (!v.finding.empty()) line += (t.ok ? "; " : ": ") + v.finding;
  return line + "\n";
}

// The performance data of the target at position (from 1).
std::string perfdata(const targetcheck::Result& t, size_t position, const Thresholds& th) {
  const std::string prefix = "t" + std::to_string(position) + " ";
  std::string out;
  const auto add = [&out](std::string item) {
    if (!out.empty()) out += ' ';
    out += item;
  };
  for (const auto& st : StageTimes(t)) {
    add(label(prefix + std::string(st.stage)) + "=" + plainDecimal(seconds(st.duration)) + "s;;;0");
  }
  if (auto rtt = relayRTT(t)) {
    add(label(prefix + "rtt") + "=" + plainDecimal(*rtt) + "s;" + rangeText(th.warnRTT) + ";" + rangeText(th.critRTT) +
        ";0");
  }
  if (auto loss = lossPercent(t)) add(label(prefix + "loss") + "=" + plainDecimal(*loss) + "%;;;0;100");
  // Fewer days than a window's raise its alert: the ranges are "14:" and "3:".
  if (t.certDaysLeft) {
    add(label(prefix + "cert_days") + "=" + std::to_string(*t.certDaysLeft) + ";" +
        std::to_string(th.certificate.warnDays) + ":;" + std::to_string(th.certificate.criticalDays) + ":");
  }
  add(label(prefix + "total") + "=" + plainDecimal(seconds(t.total)) + "s;" + rangeText(th.warnTotal) + ";" +
      rangeText(th.critTotal) + ";0");
  return out;
}

std::string targetsText(size_t n) { return std::to_string(n) + (n == 1 ? " target" : " targets"); }

errors::Error rangeError(std::string_view text, std::string reason) {
  return errors::WrapError("invalid range " + text::Quote(text), errors::NewError(std::move(reason)));
}

// A decimal number: an optional "-", digits, and an optional "." with more digits.
std::optional<double> parseNumber(std::string_view s) {
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  const auto dot = digits.find('.');
  const auto whole = digits.substr(0, dot);
  const auto fraction = dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
  const auto allDigits = [](std::string_view p) {
    return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!allDigits(whole) || !allDigits(fraction)) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

bool Range::Alerts(double value) const {
  const bool within = (startInfinite || value >= start) && (endInfinite || value <= end);
  return inside ? within : !within;
}

std::string Range::Text() const {
  std::string out = inside ? "@" : "";
  if (startInfinite) {
    out += "~:";
  } else if (start != 0 || endInfinite) {
    out += plainDecimal(start) + ":";
  }
  if (!endInfinite) out += plainDecimal(end);
  return out;
}

errors::Expected<Range> ParseRange(std::string_view text) {
  Range r;
  std::string_view rest = text;
  if (rest.starts_with('@')) {
    r.inside = true;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return rangeError(text, "no end given");
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) {
    auto end = parseNumber(rest);
    if (!end) return rangeError(text, "not a number: " + text::Quote(rest));
    r.end = *end;
  } else {
    const auto startText = rest.substr(0, colon);
    const auto endText = rest.substr(colon + 1);
    if (startText == "~") {
      r.startInfinite = true;
    } else if (auto start = parseNumber(startText)) {
      r.start = *start;
    } else {
      return rangeError(text, "not a number: " + text::Quote(startText));
    }
    if (endText.empty()) {
      r.endInfinite = true;
    } else if (auto end = parseNumber(endText)) {
      r.end = *end;
    } else {
      return rangeError(text, "not a number: " + text::Quote(endText));
    }
  }
  if (!r.startInfinite && !r.endInfinite && r.start > r.end) return rangeError(text, "the start is above the end");
  return r;
}

errors::Expected<std::pair<std::optional<Range>, std::optional<Range>>> ParseThresholdPair(std::string_view text) {
  const auto comma = text.find(',');
  const auto first = text.substr(0, comma);
  const auto second = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  if (second.find(',') != std::string_view::npos) {
    return errors::NewError("invalid thresholds " + text::Quote(text) + ": more than two ranges");
  }
  std::pair<std::optional<Range>, std::optional<Range>> out;
  if (!first.empty()) {
    auto r = ParseRange(first);
    if (!r) return r.Err();
    out.first = *r;
  }
  if (!second.empty()) {
    auto r = ParseRange(second);
    if (!r) return r.Err();
    out.second = *r;
  }
  return out;
}

NagiosReport Nagios(const std::vector<targetcheck::Result>& all, const Thresholds& t) {
  const bool stun = !all.empty() && std::all_of(all.begin(), all.end(), isSTUN);
  const std::string_view service = stun ? stunService : turnService;
  if (all.empty()) return {NagiosUsageError(service, noTargetsText), NagiosUnknown};

  std::vector<Verdict> verdicts;
  int status = NagiosOK;
  size_t failed = 0;
  bool anyNotRun = false;
  for (const auto& target : all) {
    verdicts.push_back(verdictOf(target, t));
    failed += target.ok ? 0 : 1;
    // A target that could not be checked leaves the state unknown, unless another one failed.
    if (notRun(target)) {
      anyNotRun = true;
      continue;
    }
    status = std::max(status, verdicts.back().status);
  }
  if (anyNotRun && status < NagiosCritical) status = NagiosUnknown;

  // Failures first, then the passed targets whose figures crossed a range, each in list order.
  std::string summary;
  if (failed > 0) {
    summary = std::to_string(failed) + " of " + targetsText(all.size()) + " failed: ";
    std::string sep;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].ok) continue;
      summary += sep + all[i].target.Canonical() + ": " + verdicts[i].finding;
      sep = "; ";
    }
  } else {
    summary = targetsText(all.size()) + " passed";
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].ok && !verdicts[i].finding.empty()) {
      summary += "; " + all[i].target.Canonical() + ": " + verdicts[i].finding;
    }
  }

  std::string perf;
  for (size_t i = 0; i < all.size(); ++i) perf += (perf.empty() ? "" : " ") + perfdata(all[i], i + 1, t);

  std::string out =
      std::string(service) + " " + std::string(stateWords[status]) + " - " + summary + " | " + perf + "\n";
  for (size_t i = 0; i < all.size(); ++i) out += targetLine(all[i], verdicts[i]);
  return {std::move(out), status};
}

std::string NagiosUsageError(std::string_view service, std::string_view message) {
  return std::string(service) + " " + std::string(stateWords[NagiosUnknown]) + " - " + plainText(message) + "\n";
}

}  // namespace checkreport
