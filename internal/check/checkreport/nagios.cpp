// The Monitoring Plugins result: threshold ranges, the states and the plugin output.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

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

// "120.00 ms": a time for people, in milliseconds as the text report gives them.
std::string millisText(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f ms", seconds * 1000);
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
// that crossed a range ("relay rtt 120.00 ms above the warning range").
struct Verdict {
  int status = NagiosOK;
  std::string finding;
};

// A metric that thresholds rate, and how its values and ranges read for people.
struct Metric {
  std::string_view what;  // "relay rtt", "total", "loss"
  double scale;           // from the perfdata's unit to the unit people read
  std::string_view unit;  // " ms", "%"
};
constexpr Metric rttMetric{"relay rtt", 1000, " ms"};
constexpr Metric totalMetric{"total", 1000, " ms"};
constexpr Metric lossMetric{"loss", 1, "%"};

// "12.35 ms", "40%".
std::string valueText(const Metric& m, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, m.unit == "%" ? "%.0f" : "%.2f", value * m.scale);
  return buf + std::string(m.unit);
}

// The range compared against, in the unit people read: "0 to 100 ms", "up to 100 ms", "8000 ms
// and more", "any value".
std::string rangeWords(const Metric& m, const Range& r) {
  const auto n = [&m](double v) { return plainDecimal(v * m.scale); };
  const std::string unit(m.unit);
  if (r.startInfinite && r.endInfinite) return "any value";
  if (r.startInfinite) return "up to " + n(r.end) + unit;
  if (r.endInfinite) return n(r.start) + unit + " and more";
  return n(r.start) + " to " + n(r.end) + unit;
}

// Adds to v the alert, if any, that value raises: the critical range first, then the warning
// range. The finding names the value and the range it was compared against.
void rate(Verdict& v, const Metric& m, double value, const std::optional<Range>& warn, const std::optional<Range>& crit) {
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
  v.finding += std::string(m.what) + " " + valueText(m, value) + " " + std::string(where) + " the " +
               std::string(level) + " range (" + rangeWords(m, *hit) + ")";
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
    if (auto rtt = relayRTT(t)) rate(v, rttMetric, *rtt, th.warnRTT, th.critRTT);
    if (auto loss = lossPercent(t)) rate(v, lossMetric, *loss, th.warnLoss, th.critLoss);
    rate(v, totalMetric, seconds(t.total), th.warnTotal, th.critTotal);
  }
  // Warnings come after a failure's cause too: a certificate close to its expiry is news even
  // when the check failed for another reason.
  for (const auto& w : t.warnings) {
    if (!v.finding.empty()) v.finding += ", ";
    v.finding += plainText(w.text);
    v.status = std::max(v.status, NagiosWarning);
  }
  // The audit's findings: a high one is critical, a medium one a warning; the lower ones are
  // only counted in the text.
  if (t.audit && t.audit->Worst() && *t.audit->Worst() >= audit::Severity::Medium) {
    const int high = t.audit->Count(audit::Severity::High), medium = t.audit->Count(audit::Severity::Medium);
    if (!v.finding.empty()) v.finding += ", ";
    v.finding += "peer-policy audit: " + std::to_string(high) + " high, " + std::to_string(medium) + " medium findings";
    v.status = std::max(v.status, high > 0 ? NagiosCritical : NagiosWarning);
  }
  return v;
}

// The long output's line for a target: "[OK] <URI>: passed in 5.00 ms, relay rtt 1.00 ms, 0% loss".
std::string targetLine(const targetcheck::Result& t, const Verdict& v) {
  std::string line = "[" + std::string(stateWords[v.status]) + "] " + targetcheck::Label(t) +
                     (t.origin ? " (entry " + std::to_string(t.origin->entry) + ")" : "") + ": ";
  line += (t.ok ? "passed in " : "failed in ") + millisText(seconds(t.total));
  if (auto rtt = relayRTT(t)) line += ", relay rtt " + millisText(*rtt);
  if (auto loss = lossPercent(t)) line += ", " + percentText(*loss) + " loss";
  if (!v.finding.empty()) line += (t.ok ? "; " : ": ") + v.finding;
  return line + "\n";
}

// How much of a target's performance data goes out.
enum class Detail { Full, Figures, None };

// The performance data of a target under its key: with Figures, only rtt, jitter, loss and total.
std::string perfdata(const targetcheck::Result& t, const std::string& key, const Thresholds& th, Detail detail) {
  std::string out;
  if (detail == Detail::None) return out;
  const auto add = [&out, &key](std::string_view metric, const std::string& rest) {
    if (!out.empty()) out += ' ';
    out += label(key + "_" + std::string(metric)) + "=" + rest;
  };
  if (detail == Detail::Full) {
    for (const auto& st : StageTimes(t)) add(st.stage, plainDecimal(seconds(st.duration)) + "s;;;0");
  }
  if (auto rtt = relayRTT(t)) add("rtt", plainDecimal(*rtt) + "s;" + rangeText(th.warnRTT) + ";" + rangeText(th.critRTT) + ";0");
  if (t.turn && t.turn->jitter) add("jitter", plainDecimal(seconds(*t.turn->jitter)) + "s;;;0");
  if (auto loss = lossPercent(t)) {
    add("loss", plainDecimal(*loss) + "%;" + rangeText(th.warnLoss) + ";" + rangeText(th.critLoss) + ";0;100");
  }
  // Fewer days than a window's raise its alert: the ranges are "14:" and "3:".
  if (t.certDaysLeft && detail == Detail::Full) {
    add("cert_days", std::to_string(*t.certDaysLeft) + ";" + std::to_string(th.certificate.warnDays) + ":;" +
                         std::to_string(th.certificate.criticalDays) + ":");
  }
  add("total", plainDecimal(seconds(t.total)) + "s;" + rangeText(th.warnTotal) + ";" + rangeText(th.critTotal) + ";0");
  return out;
}

// A target's perfdata key before it is made unique: the canonical URI with its transport as a
// last part, every run of other characters than letters, digits, "." and "-" one "_".
std::string baseKey(const targeturi::Target& target) {
  std::string uri = target.Canonical();
  constexpr std::string_view transportQuery = "?transport=";
  if (const auto at = uri.find(transportQuery); at != std::string::npos) uri.replace(at, transportQuery.size(), ":");
  std::string out;
  for (char c : uri) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (kept) {
      out += c;
    } else if (out.empty() || out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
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

errors::Expected<ThresholdRanges> ParseThresholds(std::string_view text) {
  const auto bad = [&text](const std::string& reason) {
    return errors::NewError("invalid thresholds " + text::Quote(text) + ": " + reason);
  };
  std::vector<std::string_view> parts;
  for (std::string_view rest = text;;) {
    const auto comma = rest.find(',');
    parts.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const bool named = std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.find('=') != p.npos; });
  ThresholdRanges out;
  if (!named) {
    if (parts.size() > 2) return bad("more than two ranges");
    // Positional ranges are in seconds, as the perfdata is.
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      auto r = ParseRange(parts[i]);
      if (!r) return r.Err();
      (i == 0 ? out.rtt : out.total) = *r;
    }
    return out;
  }
  for (const auto part : parts) {
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) return bad("named and positional ranges mixed");
    const auto name = part.substr(0, eq);
    std::optional<Range>* slot = name == "rtt" ? &out.rtt : name == "total" ? &out.total : name == "loss" ? &out.loss : nullptr;
    if (!slot) return bad("unknown metric " + text::Quote(name) + " (want rtt, total or loss)");
    if (*slot) return bad(std::string(name) + " given twice");
    auto r = ParseRange(part.substr(eq + 1));
    if (!r) return r.Err();
    // Times are given in milliseconds and kept in seconds, the perfdata's unit.
    if (name != "loss") {
      r->start /= 1000;
      r->end /= 1000;
    }
    *slot = *r;
  }
  return out;
}

std::vector<std::string> PerfdataKeys(const std::vector<targetcheck::Result>& all) {
  std::vector<std::string> keys;
  for (const auto& t : all) keys.push_back(baseKey(t.target));
  // Targets that share a key are numbered in the order of their URIs, then of their places, so
  // that reordering the list leaves each its number.
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::pair(keys[a], all[a].target.Canonical()) < std::pair(keys[b], all[b].target.Canonical());
  });
  std::vector<std::string> out = keys;
  std::set<std::string> taken(keys.begin(), keys.end());
  for (size_t k = 1; k < order.size(); ++k) {
    const size_t i = order[k];
    if (keys[i] != keys[order[k - 1]]) continue;
    // The first of a run keeps the key; the others take the next free number.
    size_t first = k;
    while (first > 0 && keys[order[first - 1]] == keys[i]) --first;
    for (size_t n = k - first + 1;; ++n) {
      std::string candidate = keys[i] + "_" + std::to_string(n);
      if (taken.insert(candidate).second) {
        out[i] = std::move(candidate);
        break;
      }
    }
  }
  return out;
}

NagiosReport Nagios(const std::vector<targetcheck::Result>& all, const Thresholds& t,
                    const std::vector<std::string>& notes) {
  const bool stun = !all.empty() && std::all_of(all.begin(), all.end(), isSTUN);
  const std::string_view service = stun ? stunService : turnService;
  if (all.empty()) {
    std::string out = NagiosUsageError(service, noTargetsText);
    for (const auto& n : notes) out += "warning: " + plainText(n) + "\n";
    return {std::move(out), NagiosUnknown};
  }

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
  std::vector<std::string> findings;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].ok) findings.push_back(targetcheck::Label(all[i]) + ": " + verdicts[i].finding);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].ok && !verdicts[i].finding.empty()) findings.push_back(targetcheck::Label(all[i]) + ": " + verdicts[i].finding);
  }
  // The status line, with the findings that fit in room bytes and a count of the rest.
  const auto statusLine = [&](size_t room) {
    std::string summary = failed > 0 ? std::to_string(failed) + " of " + targetsText(all.size()) + " failed: "
                                     : targetsText(all.size()) + " passed";
    size_t listed = 0;
    for (const auto& f : findings) {
      const bool first = failed > 0 && listed == 0;
      if (listed > 0 && summary.size() + f.size() > room) break;
      summary += (first ? "" : "; ") + f;
      ++listed;
    }
    if (listed < findings.size()) summary += "; " + std::to_string(findings.size() - listed) + " more below";
    return std::string(service) + " " + std::string(stateWords[status]) + " - " + summary;
  };
  std::string noteLines;
  for (const auto& n : notes) noteLines += "warning: " + plainText(n) + "\n";

  const auto keys = PerfdataKeys(all);
  const auto quiet = [&verdicts](size_t i) { return verdicts[i].status == NagiosOK; };
  // One way to shorten the output: how much perfdata the quiet targets and the others keep,
  // whether the quiet targets' lines fold into one, and the room of the status line's findings.
  struct Step {
    Detail quietDetail, otherDetail;
    bool fold;
    size_t room;
  };
  const auto compose = [&](const Step& step) {
    std::string perf;
    for (size_t i = 0; i < all.size(); ++i) {
      const std::string p = perfdata(all[i], keys[i], t, quiet(i) ? step.quietDetail : step.otherDetail);
      if (!p.empty()) perf += (perf.empty() ? "" : " ") + p;
    }
    std::string out = statusLine(step.room) + (perf.empty() ? "" : " | " + perf) + "\n" + noteLines;
    size_t folded = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (step.fold && quiet(i)) {
        ++folded;
        continue;
      }
      out += targetLine(all[i], verdicts[i]);
    }
    if (folded > 0) out += "[OK] " + std::to_string(folded) + " more " + (folded == 1 ? "target" : "targets") + " passed\n";
    return out;
  };
  constexpr size_t whole = NagiosOutputLimit;
  const Step steps[] = {
      {Detail::Full, Detail::Full, false, whole},   {Detail::Figures, Detail::Full, false, whole},
      {Detail::Figures, Detail::Full, true, whole}, {Detail::None, Detail::Full, true, whole},
      {Detail::None, Detail::Figures, true, whole}, {Detail::None, Detail::None, true, NagiosOutputLimit / 4},
  };
  std::string out;
  for (const auto& step : steps) {
    out = compose(step);
    if (out.size() < NagiosOutputLimit) return {std::move(out), status};
  }
  // Failures alone too long: whole lines in order while they fit, then a line that says so.
  // The status line fits, its findings cut to a quarter of the room.
  const std::string tail = "(lines left out: Nagios keeps 8 KB)\n";
  std::string cut;
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    const size_t end = nl == std::string::npos ? out.size() : nl + 1;
    if (cut.size() + (end - at) + tail.size() >= NagiosOutputLimit) {
      cut += tail;
      break;
    }
    cut.append(out, at, end - at);
    at = end;
  }
  return {std::move(cut), status};
}

std::string NagiosUsageError(std::string_view service, std::string_view message) {
  return std::string(service) + " " + std::string(stateWords[NagiosUnknown]) + " - " + plainText(message) + "\n";
}

}  // namespace checkreport
