/*
 * Renders the results of target checks as an aligned text report, as a JSON document, and as a
 * list of per-stage timings. rowsOf turns a TURN or STUN result into the same rows for both the
 * text report and JSON, so the two list the same stages; note rows (certificate facts, dropped
 * messages) show only in text, where JSON carries those facts as their own fields. JSONStream
 * writes the JSON document in pieces through a sink as each target finishes, counting passes and
 * failures, and Close must come after the last Add to finish the document. JSON runs that stream
 * into a string, and AuditText lays out the address audit below a target's stages.
 */
#include "internal/check/checkreport/checkreport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "internal/base/jsonxml/jsonxml.h"
#include "internal/base/text/text.h"

namespace checkreport {
namespace {

using turncheck::Outcome;
using turncheck::Stage;

// One line of a target's report: a stage as the operator sees it.
struct Row {
  std::string name;
  // NotRun and Skipped rows get no time column in the text report; only OK and Failed ones are
  // timed.
  Outcome outcome = Outcome::NotRun;
  std::chrono::nanoseconds duration{0};
  std::string detail;  // what the stage found, when it passed
  std::string error;   // why it failed
  std::vector<std::pair<std::string, turncheck::StageResult>> steps;  // the parts of the relay check
  bool note = false;   // a line of facts under a stage, not a stage: only its name and detail show
};

// After "2 stray messages from the server" on the line of the messages the clients dropped.
constexpr std::string_view strayText = ": neither a STUN message for this client nor ChannelData of a bound channel";

// NotRun, and any value outside the four cases, falls through to "not run"; the text report spells
// a failure "FAILED" rather than using this word.
std::string_view outcomeWord(Outcome o) {
  switch (o) {
    case Outcome::OK:
      return "ok";
    case Outcome::Failed:
      return "failed";
    case Outcome::Skipped:
      return "skipped";
    case Outcome::NotRun:
      break;
  }
  return "not run";
}

// Fractional seconds for the JSON document, where every duration is given in seconds.
double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// Three decimals and no unit, for use inside the round-trip figures: 12345678 ns gives "12.346".
std::string millisValue(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(d.count()) / 1e6);
  return buf;
}

// Bits a second as kbit/s: "12.8".
std::string kbitValue(double bits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", bits / 1e3);
  return buf;
}

// Rounds to a whole percent, so a ratio of 0.125 gives "12%" or "13%" as printf rounds it.
std::string percent(double ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f%%", ratio * 100);
  return buf;
}

// What became of the releases, in a few words.
std::string releaseText(const turncheck::Result& r) {
  std::vector<turnclient::ReleaseReport> reports;
  for (const auto& rep : {r.releaseA, r.releaseB}) {
    if (rep) reports.push_back(*rep);
  }
  if (reports.empty()) return "nothing to release";
  // Gathered over the releases before any early return, though the first unsent one cuts the
  // gathering short.
  bool retried = false;
  for (const auto& rep : reports) {
    retried = retried || rep.staleNonceRetried;
    if (!rep.sent) return "not sent";
  }
  for (const auto& rep : reports) {
    if (rep.errorCode) return "answered with error " + std::to_string(*rep.errorCode);
  }
  for (const auto& rep : reports) {
    if (!rep.answered) return reports.size() > 1 ? "sent, not all answered in time" : "sent, not answered in time";
  }
  return retried ? "answered after a stale nonce (438)" : "answered";
}

// The separator goes only between parts; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// Singular only for 1 and -1, so 0 gives "0 days".
std::string daysText(int64_t days) { return std::to_string(days) + (days == 1 || days == -1 ? " day" : " days"); }

// The handshake's row and, once the server showed its certificate, a note with the certificate's
// facts. A passed handshake with faults is one that insecure let pass.
void addHandshakeRows(std::vector<Row>& rows, const turncheck::StageResult& st, const std::optional<tls::Facts>& facts,
                      const std::vector<tls::Fault>& faults, std::optional<int64_t> daysLeft) {
  // The error text is always taken; the text report and stageValue use it only when the stage
  // failed.
  Row row{"handshake", st.outcome, st.duration, "", st.Message(), {}};
  // Protocol details are added only to a passed handshake that produced facts.
  if (st.outcome == Outcome::OK && facts) {
    row.detail = facts->version + ", " + facts->cipher;
    if (!facts->alpn.empty()) row.detail += ", ALPN " + facts->alpn;
    if (!faults.empty()) row.detail += "; not verified: " + tls::FaultsText(faults);
  }
  rows.push_back(std::move(row));
  // The certificate note follows whenever a certificate was seen, even after a failed handshake.
  if (!facts || !facts->certificate) return;
  const auto& c = *facts->certificate;
  Row note{"certificate", Outcome::NotRun, {}, "", "", {}, true};
  note.detail = c.subject + " for " + joined(c.names, ", ") + "; issued by " + c.issuer + "; chain of " +
                std::to_string(facts->chainLength) + "; expires " + tls::FormatTime(c.notAfter);
  // A negative count means the certificate has already expired: -3 prints " (3 days ago)", 10
  // prints " (10 days left)".
  if (daysLeft) note.detail += *daysLeft < 0 ? " (" + daysText(-*daysLeft) + " ago)" : " (" + daysText(*daysLeft) + " left)";
  rows.push_back(std::move(note));
}

// What the echo peer said of the address it saw the relay at; empty without one.
std::string peerViewText(const turncheck::Result& r) {
  switch (r.peerView) {
    case turncheck::PeerView::Seen:
      return "the peer saw the relay at " + ipaddr::FormatEndpoint(r.peerSaw);
    case turncheck::PeerView::EchoOnly:
      return std::string(diagnosis::ExternalIPNotCheckedText);
    case turncheck::PeerView::NoAnswer:
      return "external-ip not checked: no answer to the peer's Binding request";
    case turncheck::PeerView::NotAsked:
      break;
  }
  return "";
}

std::vector<Row> turnRows(const turncheck::Result& r, std::optional<int64_t> daysLeft) {
  std::vector<Row> rows;
  // Appends a row for one stage and returns a pointer to it; the pointer is valid only until the
  // next push_back, so each caller uses it inside its own if statement.
  auto single = [&](std::string name, Stage s) {
    const auto& st = r.At(s);
    Row row{std::move(name), st.outcome, st.duration, "", st.Message(), {}};
    rows.push_back(std::move(row));
    return &rows.back();
  };
  if (auto* row = single("resolve", Stage::Resolve); row->outcome == Outcome::OK) {
    row->detail = ipaddr::FormatEndpoint(r.server);
  }
  if (auto* row = single("connect", Stage::Connect); row->outcome == Outcome::OK) {
    row->detail = "from " + ipaddr::FormatEndpoint(r.localA);
  }
  // Handshake rows appear only for secured targets, between connect and allocate.
  if (r.secured) addHandshakeRows(rows, r.At(Stage::Handshake), r.tls, r.tlsFaults, daysLeft);
  if (auto* row = single("allocate", Stage::AllocateA); row->outcome == Outcome::OK) {
    row->detail = "relayed " + ipaddr::FormatEndpoint(r.relayedA);
    // Both timings must be present before either is shown.
    if (r.challenge && r.signedRequest) {
      row->detail += " (challenge " + Millis(*r.challenge) + ", signed request " + Millis(*r.signedRequest) + ")";
    }
  }

  // The relay check folds four stages into one row, with their summed duration and each stage kept
  // as a step for JSON.
  Row check{"relay check", Outcome::NotRun, {}, "", "", {}};
  // A step skipped among steps that passed (allocate B, with an echo peer) takes nothing away.
  bool allOK = true, allSkipped = true, anyRun = false;
  for (Stage s : {Stage::AllocateB, Stage::Permissions, Stage::ChannelBind, Stage::RoundTrip}) {
    const auto& st = r.At(s);
    check.steps.emplace_back(std::string(turncheck::StageName(s)), st);
    check.duration += st.duration;
    // allOK counts skipped steps as fine, so a skipped allocate B with an echo peer still lets the
    // check pass.
    allOK = allOK && (st.outcome == Outcome::OK || st.outcome == Outcome::Skipped);
    allSkipped = allSkipped && st.outcome == Outcome::Skipped;
    anyRun = anyRun || st.outcome == Outcome::OK || st.outcome == Outcome::Failed;
    // With several failed steps, the error names the last one, since each overwrites the text.
    if (st.outcome == Outcome::Failed) {
      check.outcome = Outcome::Failed;
      check.error = std::string(turncheck::StageName(s)) + ": " + st.Message();
    }
  }
  if (check.outcome != Outcome::Failed) {
    // Without a failure: every step skipped gives Skipped; all OK or Skipped with at least one run
    // gives OK; some run but one never ran gives Failed with no error text; nothing run gives
    // NotRun. For example, Permissions OK and ChannelBind NotRun gives Failed.
    check.outcome = allSkipped ? Outcome::Skipped : allOK && anyRun ? Outcome::OK : anyRun ? Outcome::Failed : Outcome::NotRun;
  }
  // The figures appear only once datagrams were sent: in the detail of a passed check, otherwise
  // in parentheses after the error.
  if (r.sent > 0) {
    std::string figures = std::to_string(r.sent) + " sent, " + std::to_string(r.received) + " received, " +
                          percent(r.Loss()) + " loss";
    if (r.rtt) {
      figures += ", rtt min/avg/max/mdev = " + millisValue(r.rtt->min) + "/" + millisValue(r.rtt->avg) + "/" +
                 millisValue(r.rtt->max) + "/" + millisValue(r.rtt->mdev) + " ms";
    }
    if (r.jitter) figures += ", jitter " + millisValue(*r.jitter) + " ms";
    // The size is mentioned only when it differs upward from the default probe size.
    if (r.size > turncheck::ProbeSize) figures += ", " + std::to_string(r.size) + " bytes each";
    if (r.throughputOut && r.throughputBack) {
      figures += ", out/back " + kbitValue(*r.throughputOut) + "/" + kbitValue(*r.throughputBack) + " kbit/s";
    }
    // A wait under a millisecond is left out as noise.
    if (r.bandwidthWait >= std::chrono::milliseconds(1)) {
      figures += ", waited " + millisValue(r.bandwidthWait) + " ms for the run's bandwidth";
    }
    if (check.outcome == Outcome::OK) {
      // An IP size of zero means there was no echo peer, so the second allocation's relayed
      // address served as the peer.
      check.detail = (r.peer.ip.size != 0 ? "echo peer " + ipaddr::FormatEndpoint(r.peer)
                                          : "peer relayed " + ipaddr::FormatEndpoint(r.relayedB)) +
                     "; " + figures;
      if (auto seen = peerViewText(r); !seen.empty()) check.detail += "; " + seen;
    } else {
      check.error += " (" + figures + ")";
    }
  }
  rows.push_back(std::move(check));

  if (auto* row = single("release", Stage::Release); row->outcome == Outcome::OK) row->detail = releaseText(r);
  // Stray messages get a note row, after release, only when at least one arrived.
  if (r.strays > 0) {
    Row note{"dropped", Outcome::NotRun, {}, "", "", {}, true};
    note.detail = std::to_string(r.strays) + (r.strays == 1 ? " stray message" : " stray messages") +
                  " from the server" + std::string(strayText);
    rows.push_back(std::move(note));
  }
  return rows;
}

// Walks the STUN stages in enum order by index; the handshake stage becomes the handshake rows and
// certificate note when secured, and is left out entirely otherwise.
std::vector<Row> stunRows(const stuncheck::Result& r, std::optional<int64_t> daysLeft) {
  std::vector<Row> rows;
  for (size_t i = 0; i < stuncheck::StageCount; ++i) {
    const auto s = static_cast<stuncheck::Stage>(i);
    const auto& st = r.At(s);
    if (s == stuncheck::Stage::Handshake) {
      if (r.secured) addHandshakeRows(rows, st, r.tls, r.tlsFaults, daysLeft);
      continue;
    }
    Row row{std::string(stuncheck::StageName(s)), st.outcome, st.duration, "", st.Message(), {}};
    if (row.outcome == Outcome::OK) {
      if (s == stuncheck::Stage::Resolve) row.detail = ipaddr::FormatEndpoint(r.server);
      if (s == stuncheck::Stage::Connect) row.detail = "from " + ipaddr::FormatEndpoint(r.local);
      if (s == stuncheck::Stage::Binding) row.detail = "mapped " + ipaddr::FormatEndpoint(r.mapped);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A TURN result takes precedence over a STUN one; with neither, the target has no rows.
std::vector<Row> rowsOf(const targetcheck::Result& t) {
  if (t.turn) return turnRows(*t.turn, t.certDaysLeft);
  if (t.stun) return stunRows(*t.stun, t.certDaysLeft);
  return {};
}

// An endpoint never filled in has an IP size of zero and becomes JSON null rather than a formatted
// string.
jsonxml::Value endpointValue(const ipaddr::Endpoint& e) {
  return e.ip.size == 0 ? jsonxml::Value::Null() : jsonxml::Value::String(ipaddr::FormatEndpoint(e));
}

// detail appears only when non-empty and error only for a failed stage, so consumers must treat
// both as optional keys.
jsonxml::Value stageValue(const std::string& name, Outcome outcome, std::chrono::nanoseconds d, const std::string& detail,
                          const std::string& error) {
  auto v = jsonxml::Value::Object();
  v.Set("name", jsonxml::Value::String(name))
      .Set("outcome", jsonxml::Value::String(std::string(outcomeWord(outcome))))
      .Set("seconds", jsonxml::Value::Number(seconds(d)));
  if (!detail.empty()) v.Set("detail", jsonxml::Value::String(detail));
  if (outcome == Outcome::Failed) v.Set("error", jsonxml::Value::String(error));
  return v;
}

// The change key is present only when ChangeFor has text for the cause's id.
jsonxml::Value causeValue(const diagnosis::Cause& c) {
  auto v = jsonxml::Value::Object();
  v.Set("id", jsonxml::Value::String(c.id)).Set("text", jsonxml::Value::String(c.text));
  if (auto change = diagnosis::ChangeFor(c.id); !change.empty()) v.Set("change", jsonxml::Value::String(std::string(change)));
  return v;
}

jsonxml::Value stringOrNull(const std::string& s) {
  return s.empty() ? jsonxml::Value::Null() : jsonxml::Value::String(s);
}

// What a secured check's handshake showed; null when it never ran.
jsonxml::Value tlsValue(const std::optional<tls::Facts>& facts, const std::vector<tls::Fault>& faults,
                        std::optional<int64_t> daysLeft) {
  if (!facts) return jsonxml::Value::Null();
  auto v = jsonxml::Value::Object();
  const auto& c = facts->certificate;
  auto names = jsonxml::Value::Array();
  if (c) {
    for (const auto& n : c->names) names.Append(jsonxml::Value::String(n));
  }
  v.Set("subject", c ? jsonxml::Value::String(c->subject) : jsonxml::Value::Null())
      .Set("issuer", c ? jsonxml::Value::String(c->issuer) : jsonxml::Value::Null())
      .Set("names", std::move(names))
      .Set("not_before", c ? jsonxml::Value::String(tls::FormatTime(c->notBefore)) : jsonxml::Value::Null())
      .Set("not_after", c ? jsonxml::Value::String(tls::FormatTime(c->notAfter)) : jsonxml::Value::Null())
      .Set("days_left", daysLeft ? jsonxml::Value::Integer(*daysLeft) : jsonxml::Value::Null())
      .Set("chain_length", jsonxml::Value::Integer(facts->chainLength))
      .Set("tls_version", stringOrNull(facts->version))
      .Set("cipher", stringOrNull(facts->cipher))
      .Set("alpn", stringOrNull(facts->alpn))
      .Set("verified", jsonxml::Value::Bool(faults.empty()));
  auto list = jsonxml::Value::Array();
  // Each fault is shaped as a cause, so it may carry a suggested change like any other cause.
  for (const auto& f : faults) list.Append(causeValue({std::string(tls::CauseID(f.cause)), f.text}));
  v.Set("faults", std::move(list));
  return v;
}

// Builds one target's JSON object: identity, endpoints, TLS facts, stage list, datagram figures,
// diagnosis and audit. Keys for a protocol appear only when that protocol's result exists.
jsonxml::Value targetValue(const targetcheck::Result& t) {
  auto v = jsonxml::Value::Object();
  const bool turn = targetcheck::IsTURN(t.target);
  v.Set("uri", jsonxml::Value::String(t.target.original))
      .Set("target", jsonxml::Value::String(t.target.Canonical()))
      .Set("kind", jsonxml::Value::String(turn ? "turn" : "stun"))
      .Set("transport", jsonxml::Value::String(std::string(targeturi::TransportName(t.target.transport))))
      .Set("ok", jsonxml::Value::Bool(t.ok));
  if (!t.node.empty()) v.Set("node", jsonxml::Value::String(t.node));
  if (t.turn) {
    const auto& r = *t.turn;
    v.Set("server", endpointValue(r.server)).Set("local", endpointValue(r.localA));
    auto relayed = jsonxml::Value::Array();
    // Lists only the relayed addresses that were obtained, A before B, so the array may be empty
    // or hold one.
    for (const auto* e : {&r.relayedA, &r.relayedB}) {
      if (e->ip.size != 0) relayed.Append(jsonxml::Value::String(ipaddr::FormatEndpoint(*e)));
    }
    v.Set("relayed", std::move(relayed));
    if (r.peer.ip.size != 0) v.Set("peer", jsonxml::Value::String(ipaddr::FormatEndpoint(r.peer)));
  }
  if (t.stun) {
    v.Set("server", endpointValue(t.stun->server))
        .Set("local", endpointValue(t.stun->local))
        .Set("mapped", endpointValue(t.stun->mapped));
  }
  if (t.turn && t.turn->secured) v.Set("tls", tlsValue(t.turn->tls, t.turn->tlsFaults, t.certDaysLeft));
  if (t.stun && t.stun->secured) v.Set("tls", tlsValue(t.stun->tls, t.stun->tlsFaults, t.certDaysLeft));
  auto stages = jsonxml::Value::Array();
  // Note rows are skipped here; their facts are already in the tls object and the strays count.
  for (const auto& row : rowsOf(t)) {
    if (row.note) continue;
    auto s = stageValue(row.name, row.outcome, row.duration, row.detail, row.error);
    if (!row.steps.empty()) {
      auto steps = jsonxml::Value::Array();
      for (const auto& [name, st] : row.steps) steps.Append(stageValue(name, st.outcome, st.duration, "", st.Message()));
      s.Set("steps", std::move(steps));
    }
    stages.Append(std::move(s));
  }
  v.Set("stages", std::move(stages));
  if (t.turn) {
    const auto& r = *t.turn;
    // Datagram figures appear only when the round trip ran, whether it passed or failed.
    if (const auto o = r.At(Stage::RoundTrip).outcome; o == Outcome::OK || o == Outcome::Failed) {
      auto d = jsonxml::Value::Object();
      d.Set("sent", jsonxml::Value::Integer(r.sent))
          .Set("received", jsonxml::Value::Integer(r.received))
          .Set("loss_ratio", jsonxml::Value::Number(r.Loss()))
          .Set("size_bytes", jsonxml::Value::Integer(static_cast<int64_t>(r.size)))
          .Set("jitter_seconds", r.jitter ? jsonxml::Value::Number(seconds(*r.jitter)) : jsonxml::Value::Null())
          .Set("throughput_out_bits_per_second",
               r.throughputOut ? jsonxml::Value::Number(*r.throughputOut) : jsonxml::Value::Null())
          .Set("throughput_back_bits_per_second",
               r.throughputBack ? jsonxml::Value::Number(*r.throughputBack) : jsonxml::Value::Null())
          .Set("bandwidth_wait_seconds", jsonxml::Value::Number(seconds(r.bandwidthWait)));
      v.Set("datagrams", std::move(d));
    }
    if (r.rtt) {
      auto rtt = jsonxml::Value::Object();
      rtt.Set("min", jsonxml::Value::Number(seconds(r.rtt->min)))
          .Set("avg", jsonxml::Value::Number(seconds(r.rtt->avg)))
          .Set("max", jsonxml::Value::Number(seconds(r.rtt->max)))
          .Set("mdev", jsonxml::Value::Number(seconds(r.rtt->mdev)));
      v.Set("rtt_seconds", std::move(rtt));
    } else {
      v.Set("rtt_seconds", jsonxml::Value::Null());
    }
    // The release text is the same summary the text report prints.
    v.Set("release", jsonxml::Value::String(releaseText(r)));
    v.Set("strays", jsonxml::Value::Integer(r.strays));
  }
  if (t.origin) v.Set("entry", jsonxml::Value::Integer(t.origin->entry));
  if (t.restExpiry) v.Set("rest_expiry", jsonxml::Value::String(diagnosis::RFC3339(*t.restExpiry)));
  v.Set("cause", t.cause ? causeValue(*t.cause) : jsonxml::Value::Null());
  auto warnings = jsonxml::Value::Array();
  for (const auto& w : t.warnings) warnings.Append(causeValue(w));
  v.Set("warnings", std::move(warnings));
  if (!t.notes.empty()) {
    auto notes = jsonxml::Value::Array();
    for (const auto& n : t.notes) notes.Append(jsonxml::Value::String(n));
    v.Set("notes", std::move(notes));
  }
  // One object per audit row; the request is always written as CreatePermission, the only request
  // these rows carry.
  if (t.audit) {
    auto rows = jsonxml::Value::Array();
    for (const auto& r : t.audit->rows) {
      auto row = jsonxml::Value::Object();
      row.Set("class", jsonxml::Value::String(std::string(audit::ClassName(r.probe.cls))))
          .Set("address", jsonxml::Value::String(audit::Written(r.probe.address)))
          .Set("encoding", jsonxml::Value::String(std::string(audit::EncodingName(r.probe.encoding))))
          .Set("family", jsonxml::Value::String(r.probe.family == ipaddr::Family::V4 ? "ipv4" : "ipv6"))
          .Set("request", jsonxml::Value::String("CreatePermission"))
          .Set("outcome", jsonxml::Value::String(std::string(audit::OutcomeName(r.outcome))))
          .Set("code", r.code ? jsonxml::Value::Integer(*r.code) : jsonxml::Value::Null())
          .Set("expected", jsonxml::Value::String(std::string(audit::OutcomeName(r.expected))))
          .Set("severity", r.severity ? jsonxml::Value::String(std::string(audit::SeverityName(*r.severity)))
                                      : jsonxml::Value::Null())
          .Set("finding", stringOrNull(r.text))
          .Set("fix", stringOrNull(r.fix));
      rows.Append(std::move(row));
    }
    v.Set("audit", std::move(rows));
    v.Set("audit_tcp_relay", jsonxml::Value::String(t.audit->tcpRelay));
  }
  return v;
}

}  // namespace

// Two decimals with the unit, for the text report: 1500000 ns gives "1.50 ms".
std::string Millis(std::chrono::nanoseconds d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f ms", static_cast<double>(d.count()) / 1e6);
  return buf;
}

// Lays out one target: a PASS or FAIL header, where it was advertised, one line per row, then the
// cause (failed targets only), warnings, notes and any audit.
std::string Text(const targetcheck::Result& t) {
  std::string out = targetcheck::Label(t) + (t.ok ? "  PASS\n" : "  FAIL\n");
  if (t.origin) {
    out += "  advertised   by entry " + std::to_string(t.origin->entry) + " of the list" +
           (t.origin->user.empty() ? std::string(", without credentials") : ", user " + text::Quote(t.origin->user)) + "\n";
  }
  for (const auto& row : rowsOf(t)) {
    // A note shows only its name, padded to the stage column, and its detail, with no outcome or
    // time.
    if (row.note) {
      char head[32];
      std::snprintf(head, sizeof head, "  %-12s ", row.name.c_str());
      out += head + row.detail + "\n";
      continue;
    }
    char head[64];
    // Columns are name (12), outcome word (8) and time right-aligned in 11; rows that did not run
    // leave the time column blank.
    const std::string word = row.outcome == Outcome::Failed ? "FAILED" : std::string(outcomeWord(row.outcome));
    const bool timed = row.outcome == Outcome::OK || row.outcome == Outcome::Failed;
    std::snprintf(head, sizeof head, "  %-12s %-8s %11s", row.name.c_str(), word.c_str(),
                  timed ? Millis(row.duration).c_str() : "");
    std::string line = head;
    const std::string& what = row.outcome == Outcome::Failed ? row.error : row.detail;
    if (!what.empty()) line += "  " + what;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  if (!t.ok && t.cause) {
    out += "  cause: " + t.cause->text + "\n";
    if (auto change = diagnosis::ChangeFor(t.cause->id); !change.empty()) out += "  change: " + std::string(change) + "\n";
  }
  for (const auto& w : t.warnings) out += "  warning: " + w.text + "\n";
  for (const auto& n : t.notes) out += "  note: " + n + "\n";
  if (t.audit) out += AuditText(*t.audit);
  return out;
}

// A refusal is shown without its code, while any other outcome with a code, such as NotTested
// after 440, shows the code in parentheses.
std::string AuditOutcomeText(const audit::Row& r) {
  std::string out(audit::OutcomeName(r.outcome));
  if (r.code && r.outcome != audit::Outcome::Refused) out += " (" + std::to_string(*r.code) + ")";
  return out;
}

// True when any target's worst audit severity reaches the threshold, which depends on Severity's
// values being ordered by gravity; targets without an audit or without findings never count.
bool AuditFails(const std::vector<targetcheck::Result>& all, audit::Severity fail) {
  return std::any_of(all.begin(), all.end(), [fail](const targetcheck::Result& t) {
    return t.audit && t.audit->Worst() && *t.audit->Worst() >= fail;
  });
}

std::string AuditText(const audit::Report& a) {
  std::string out;
  for (const auto& r : a.rows) {
    char line[160];
    // Fields longer than their widths push the columns along, and the 160-byte buffer cuts off
    // anything past it.
    std::snprintf(line, sizeof line, "  audit        %-11s %-24s %-11s %s  %s", std::string(audit::ClassName(r.probe.cls)).c_str(),
                  audit::Written(r.probe.address).c_str(), std::string(audit::EncodingName(r.probe.encoding)).c_str(),
                  r.probe.family == ipaddr::Family::V4 ? "ipv4" : "ipv6", AuditOutcomeText(r).c_str());
    out += line;
    if (r.severity) out += "  FINDING " + std::string(audit::SeverityName(*r.severity));
    out += "\n";
  }
  out += "  audit        TCP relay: " + a.tcpRelay + "\n";
  // Findings of one class share their change: it is written once, after the first.
  std::vector<std::string> given;
  // Each finding is printed with its severity, and its change only when that exact text has not
  // already been printed.
  for (const auto& r : a.rows) {
    if (!r.severity) continue;
    out += "  finding (" + std::string(audit::SeverityName(*r.severity)) + "): " + r.text + "\n";
    if (std::find(given.begin(), given.end(), r.fix) != given.end()) continue;
    given.push_back(r.fix);
    out += "    change: " + r.fix + "\n";
  }
  return out;
}

// For example, three targets with two passing give "3 targets: 2 passed, 1 failed".
std::string TextSummary(const std::vector<targetcheck::Result>& all) {
  size_t passed = 0;
  for (const auto& t : all) passed += t.ok ? 1 : 0;
  return std::to_string(all.size()) + (all.size() == 1 ? " target: " : " targets: ") + std::to_string(passed) +
         " passed, " + std::to_string(all.size() - passed) + " failed\n";
}

// Lists only stages that ran (passed or failed), under stable ids. For TURN the four relay-check
// stages are summed into one entry, present only when at least one of them ran, and the STUN
// branch is not reached.
std::vector<StageTime> StageTimes(const targetcheck::Result& t) {
  std::vector<StageTime> out;
  const auto ran = [](Outcome o) { return o == Outcome::OK || o == Outcome::Failed; };
  if (t.turn) {
    const auto& r = *t.turn;
    const auto add = [&](std::string_view id, Stage s) {
      if (ran(r.At(s).outcome)) out.push_back({id, r.At(s).duration});
    };
    add(StageResolveID, Stage::Resolve);
    add(StageConnectID, Stage::Connect);
    add(StageHandshakeID, Stage::Handshake);
    add(StageAllocateID, Stage::AllocateA);
    StageTime check{StageRelayCheckID, {}};
    bool checked = false;
    for (Stage s : {Stage::AllocateB, Stage::Permissions, Stage::ChannelBind, Stage::RoundTrip}) {
      if (!ran(r.At(s).outcome)) continue;
      checked = true;
      check.duration += r.At(s).duration;
    }
    if (checked) out.push_back(check);
    add(StageReleaseID, Stage::Release);
    return out;
  }
  if (t.stun) {
    const auto& r = *t.stun;
    for (auto [id, s] :
         {std::pair{StageResolveID, stuncheck::Stage::Resolve}, std::pair{StageConnectID, stuncheck::Stage::Connect},
          std::pair{StageHandshakeID, stuncheck::Stage::Handshake}, std::pair{StageBindingID, stuncheck::Stage::Binding}}) {
      if (ran(r.At(s).outcome)) out.push_back({id, r.At(s).duration});
    }
  }
  return out;
}

namespace {

// The JSON document's pieces around its targets, as jsonxml::Render lays the document out: each
// target's object two levels in.
constexpr std::string_view jsonOpen = "{\n  \"targets\": [";
constexpr std::string_view jsonTargetIndent = "    ";

}  // namespace

JSONStream::JSONStream(Sink sink) : sink_(std::move(sink)) {}

void JSONStream::Add(const targetcheck::Result& t) {
  // Both counters at zero means this is the first target, so the piece opens the document; later
  // ones start with the comma that separates array elements.
  std::string piece(passed_ + failed_ == 0 ? jsonOpen : ",");
  piece += "\n";
  piece += jsonTargetIndent;
  // A rendered value's strings hold no raw line feed: every line feed starts a line of its own.
  for (char c : jsonxml::Render(targetValue(t))) {
    piece += c;
    // Indents each line of the rendered target by four spaces to sit two levels deep in the
    // document.
    if (c == '\n') piece += jsonTargetIndent;
  }
  (t.ok ? passed_ : failed_) += 1;
  // The sink receives each target whole as soon as it is added, so a caller can stream results as
  // they finish.
  sink_(piece);
}

void JSONStream::Close() {
  // Without any targets the document was never opened, so Close writes the opening and an empty
  // array itself.
  std::string piece = passed_ + failed_ == 0 ? std::string(jsonOpen) + "]" : "\n  ]";
  piece += ",\n  \"passed\": " + std::to_string(passed_) + ",\n  \"failed\": " + std::to_string(failed_) + "\n}\n";
  sink_(piece);
}

// Runs the stream into one string, so the whole document and the streamed one have the same
// layout.
std::string JSON(const std::vector<targetcheck::Result>& all) {
  std::string out;
  JSONStream stream([&out](std::string_view piece) { out += piece; });
  for (const auto& t : all) stream.Add(t);
  stream.Close();
  return out;
}

}  // namespace checkreport
