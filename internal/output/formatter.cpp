/*
 * Turns STUN and TURN test records and batch reports into text, JSON or XML, and hands each
 * finished report to a Writer. Formatter picks one of three private paths by exact comparison of
 * its format string. The text path composes lines with field values passed through
 * text::EscapeControls, while the JSON and XML paths build a jsonxml tree and render it.
 * NewSTUNResult and NewTURNResult stamp records through TimestampText, and DurationText writes
 * spans in h/m/s units. FDWriter is the Writer for a file descriptor: it loops over write(2) and
 * waits with poll when the descriptor would block.
 */
#include "internal/output/formatter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "internal/base/jsonxml/jsonxml.h"
#include "internal/base/text/text.h"

namespace output {

namespace {

using errors::Expected;
using jsonxml::Element;
using jsonxml::Value;

// The largest piece writeXML passes to one Write call. A document of 9300 bytes goes out as 4096,
// 4096 and 1108 bytes, followed by the line feed.
constexpr size_t xmlBufferSize = 4096;
// DurationText divides by this to split whole seconds from the nanosecond fraction.
constexpr uint64_t nanosPerSecond = 1'000'000'000;

// ---- time texts ----

// "." and the digits of frac, padded to width and without trailing zeros; nothing when frac is 0.
std::string fractionText(uint64_t frac, int width) {
  // The early return is needed: with all zeros, find_last_not_of gives npos, npos + 1 wraps to 0,
  // and the erase would leave a lone ".".
  if (frac == 0) return "";
  // The string is pre-filled with zeros so that leading zeros of a small fraction stay. With frac
  // 5 and width 3 it gives "005", so the result is ".005". With frac 500 it gives "500", which
  // trims to ".5".
  std::string digits(static_cast<size_t>(width), '0');
  // Fills from the rightmost digit. Callers pass frac below 10^width, so every digit fits.
  for (int i = width - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

// ---- text reports ----

void appendLine(std::string& out, std::string_view label, std::string_view value) {
  // The label is fixed text and goes in unescaped; only the value passes through EscapeControls.
  out += label;
  out += text::EscapeControls(value);
  out += '\n';
}

// Composed whole, then written in one write.
Expected<void> writeSTUNText(Writer& w, const STUNResult& r) {
  std::string out;
  // A capacity hint only: a longer report simply grows the string.
  out.reserve(512);
  out += "=== STUN Test Result ===\n";
  appendLine(out, "Timestamp:  ", r.Timestamp);
  appendLine(out, "Server:     ", r.Server);
  appendLine(out, "Duration:   ", r.Duration);
  // Success decides which fields print. A failed record shows only Error even when its address
  // fields are set, and a successful one never shows Error.
  if (r.Success) {
    out += "Status:     SUCCESS\n";
    appendLine(out, "Public IP:  ", r.PublicIP);
    // The label has no trailing space, so the line reads "Public Port:50123".
    appendLine(out, "Public Port:", text::Decimal(r.PublicPort));
    appendLine(out, "Local IP:   ", r.LocalIP);
    appendLine(out, "NAT Type:   ", r.NATType);
  } else {
    out += "Status:     FAILED\n";
    appendLine(out, "Error:      ", r.Error);
  }
  out += "------------------------\n";
  return w.Write(out);
}

// Composed whole, then written in one write.
Expected<void> writeTURNText(Writer& w, const TURNResult& r) {
  std::string out;
  out.reserve(512);
  out += "=== TURN Test Result ===\n";
  appendLine(out, "Timestamp:    ", r.Timestamp);
  appendLine(out, "Server:       ", r.Server);
  appendLine(out, "Protocol:     ", r.Protocol);
  appendLine(out, "Duration:     ", r.Duration);
  if (r.Success) {
    out += "Status:       SUCCESS\n";
    appendLine(out, "Relayed IP:   ", r.RelayedIP);
    appendLine(out, "Relayed Port: ", text::Decimal(r.RelayedPort));
    appendLine(out, "Lifetime:     ", r.Lifetime);
    appendLine(out, "Local IP:     ", r.LocalIP);
  } else {
    out += "Status:       FAILED\n";
    appendLine(out, "Error:        ", r.Error);
  }
  out += "--------------------------\n";
  return w.Write(out);
}

// Composed whole, then written in one write.
Expected<void> writeBatchText(Writer& w, const BatchReport& r) {
  std::string out = "=== Quorvane Batch Report ===\n";
  appendLine(out, "Generated: ", r.GeneratedAt);
  // The totals are printed from r.Summary as given; they are not recounted from the lists.
  out += "Total: " + text::Decimal(r.Summary.TotalTests) + " | Successful: " + text::Decimal(r.Summary.Successful) +
         " | Failed: " + text::Decimal(r.Summary.Failed) + "\n\n";
  // An empty list prints no section header at all.
  if (!r.STUN.empty()) {
    out += "--- STUN Results ---\n";
    // The counter restarts for each section, so both STUN and TURN entries begin at [1].
    int64_t n = 0;
    for (const auto& s : r.STUN) {
      out += "[" + text::Decimal(++n) + "] Server: " + text::EscapeControls(s.Server) +
             " | Duration: " + text::EscapeControls(s.Duration) + "\n";
      if (s.Success) {
        // IP and port are joined by a bare ":". An IPv6 address therefore reads
        // "2001:db8::1:3478", with no brackets.
        out += "    Public: " + text::EscapeControls(s.PublicIP) + ":" + text::Decimal(s.PublicPort) +
               " | NAT: " + text::EscapeControls(s.NATType) + " | Local: " + text::EscapeControls(s.LocalIP) + "\n";
      } else {
        out += "    FAILED: " + text::EscapeControls(s.Error) + "\n";
      }
    }
    // Only the STUN section ends with a blank line; the TURN section runs straight into the
    // closing rule.
    out += "\n";
  }
  if (!r.TURN.empty()) {
    out += "--- TURN Results ---\n";
    int64_t n = 0;
    for (const auto& t : r.TURN) {
      out += "[" + text::Decimal(++n) + "] Server: " + text::EscapeControls(t.Server) +
             " | Protocol: " + text::EscapeControls(t.Protocol) + " | Duration: " + text::EscapeControls(t.Duration) +
             "\n";
      if (t.Success) {
        out += "    Relay: " + text::EscapeControls(t.RelayedIP) + ":" + text::Decimal(t.RelayedPort) +
               " | Lifetime: " + text::EscapeControls(t.Lifetime) + " | Local: " + text::EscapeControls(t.LocalIP) +
               "\n";
      } else {
        out += "    FAILED: " + text::EscapeControls(t.Error) + "\n";
      }
    }
  }
  out += "-----------------------------\n";
  return w.Write(out);
}

// ---- JSON ----

// Members marked as omitted when empty are left out for "" and 0.
void setOptional(Value& obj, std::string key, const std::string& v) {
  // An empty string leaves the key out entirely rather than writing "".
  if (!v.empty()) obj.Set(std::move(key), Value::String(v));
}

void setOptional(Value& obj, std::string key, int64_t v) {
  // A zero integer leaves the key out, so a port of 0 never appears in JSON.
  if (v != 0) obj.Set(std::move(key), Value::Integer(v));
}

Value stunJSON(const STUNResult& r) {
  auto obj = Value::Object();
  // The JSON tests expect members in the order of these Set calls. success, server, duration and
  // timestamp are written even when empty.
  obj.Set("success", Value::Bool(r.Success));
  obj.Set("server", Value::String(r.Server));
  obj.Set("duration", Value::String(r.Duration));
  setOptional(obj, "public_ip", r.PublicIP);
  setOptional(obj, "public_port", r.PublicPort);
  setOptional(obj, "nat_type", r.NATType);
  setOptional(obj, "local_ip", r.LocalIP);
  setOptional(obj, "error", r.Error);
  obj.Set("timestamp", Value::String(r.Timestamp));
  return obj;
}

Value turnJSON(const TURNResult& r) {
  auto obj = Value::Object();
  obj.Set("success", Value::Bool(r.Success));
  obj.Set("server", Value::String(r.Server));
  obj.Set("duration", Value::String(r.Duration));
  setOptional(obj, "relayed_ip", r.RelayedIP);
  setOptional(obj, "relayed_port", r.RelayedPort);
  setOptional(obj, "lifetime", r.Lifetime);
  setOptional(obj, "local_ip", r.LocalIP);
  // protocol is unconditional and sits between local_ip and error.
  obj.Set("protocol", Value::String(r.Protocol));
  setOptional(obj, "error", r.Error);
  obj.Set("timestamp", Value::String(r.Timestamp));
  return obj;
}

Value batchJSON(const BatchReport& r) {
  auto obj = Value::Object();
  obj.Set("generated_at", Value::String(r.GeneratedAt));
  // Either list is omitted when empty, but summary is always present.
  if (!r.STUN.empty()) {
    auto list = Value::Array();
    for (const auto& s : r.STUN) list.Append(stunJSON(s));
    obj.Set("stun_results", std::move(list));
  }
  if (!r.TURN.empty()) {
    auto list = Value::Array();
    for (const auto& t : r.TURN) list.Append(turnJSON(t));
    obj.Set("turn_results", std::move(list));
  }
  auto summary = Value::Object();
  summary.Set("total_tests", Value::Integer(r.Summary.TotalTests));
  summary.Set("successful", Value::Integer(r.Summary.Successful));
  summary.Set("failed", Value::Integer(r.Summary.Failed));
  obj.Set("summary", std::move(summary));
  return obj;
}

// The whole document and its line feed go out in one write.
Expected<void> writeJSON(Writer& w, const Value& doc) { return w.Write(jsonxml::Render(doc) + "\n"); }

// ---- XML ----

void addOptional(Element& parent, std::string name, const std::string& v) {
  // Same omission rule as setOptional, applied to child elements.
  if (!v.empty()) parent.Add(Element(std::move(name), v));
}

void addOptional(Element& parent, std::string name, int64_t v) {
  // Element content is text, so the integer is converted with text::Decimal.
  if (v != 0) parent.Add(Element(std::move(name), text::Decimal(v)));
}

// Booleans become the literal texts "true" and "false".
Element boolElement(std::string name, bool v) { return Element(std::move(name), v ? "true" : "false"); }

Element stunXML(const STUNResult& r) {
  // Children are added in the same order as the stunJSON members, so both formats list fields
  // alike.
  Element e("STUNResult");
  e.Add(boolElement("success", r.Success));
  e.Add(Element("server", r.Server));
  e.Add(Element("duration", r.Duration));
  addOptional(e, "PublicIP", r.PublicIP);
  addOptional(e, "PublicPort", r.PublicPort);
  addOptional(e, "NATType", r.NATType);
  addOptional(e, "LocalIP", r.LocalIP);
  addOptional(e, "Error", r.Error);
  e.Add(Element("timestamp", r.Timestamp));
  return e;
}

Element turnXML(const TURNResult& r) {
  Element e("TURNResult");
  e.Add(boolElement("success", r.Success));
  e.Add(Element("server", r.Server));
  e.Add(Element("duration", r.Duration));
  addOptional(e, "RelayedIP", r.RelayedIP);
  addOptional(e, "RelayedPort", r.RelayedPort);
  addOptional(e, "Lifetime", r.Lifetime);
  addOptional(e, "LocalIP", r.LocalIP);
  e.Add(Element("protocol", r.Protocol));
  addOptional(e, "Error", r.Error);
  e.Add(Element("timestamp", r.Timestamp));
  return e;
}

// An empty list still writes its parent element, empty.
Element batchXML(const BatchReport& r) {
  Element e("BatchReport");
  e.Add(Element("generated_at", r.GeneratedAt));
  Element stun("STUNResults");
  for (const auto& s : r.STUN) stun.Add(stunXML(s));
  e.Add(std::move(stun));
  Element turn("TURNResults");
  for (const auto& t : r.TURN) turn.Add(turnXML(t));
  e.Add(std::move(turn));
  Element summary("Summary");
  // The summary counts are printed as given in r.Summary.
  summary.Add(Element("TotalTests", text::Decimal(r.Summary.TotalTests)));
  summary.Add(Element("Successful", text::Decimal(r.Summary.Successful)));
  summary.Add(Element("Failed", text::Decimal(r.Summary.Failed)));
  e.Add(std::move(summary));
  return e;
}

// The document passes through a buffer of xmlBufferSize bytes: each time the buffer fills it goes
// out whole, and the rest is flushed after the root's end tag. The closing line feed follows in
// a write of its own, and only when everything before it was taken.
Expected<void> writeXML(Writer& w, const Element& root) {
  // The whole document is rendered first; chunking only splits the finished string.
  std::string doc = jsonxml::Render(root);
  std::string_view rest = doc;
  while (!rest.empty()) {
    // substr clamps at the end of the string, so the last chunk is simply shorter.
    auto chunk = rest.substr(0, xmlBufferSize);
    // Returns the first failing Write's error unchanged. No later chunk and no line feed is
    // attempted after it.
    if (auto written = w.Write(chunk); !written) return written;
    rest.remove_prefix(chunk.size());
  }
  return w.Write("\n");
}

}  // namespace

// The string arguments are moved in. Only Timestamp is computed here, so it depends on TZ at the
// moment of the call.
STUNResult NewSTUNResult(bool success, std::string server, std::string duration, std::string publicIP,
                         std::string natType, std::string localIP, std::string error, int64_t publicPort) {
  STUNResult r;
  r.Success = success;
  r.Server = std::move(server);
  r.Duration = std::move(duration);
  r.PublicIP = std::move(publicIP);
  r.PublicPort = publicPort;
  r.NATType = std::move(natType);
  r.LocalIP = std::move(localIP);
  r.Error = std::move(error);
  // The clock is read once per record, as whole seconds in the local zone.
  r.Timestamp = TimestampText(std::chrono::system_clock::now());
  return r;
}

TURNResult NewTURNResult(bool success, std::string server, std::string duration, std::string relayedIP,
                         std::string lifetime, std::string localIP, std::string protocol, std::string error,
                         int64_t relayedPort) {
  TURNResult r;
  r.Success = success;
  r.Server = std::move(server);
  r.Duration = std::move(duration);
  r.RelayedIP = std::move(relayedIP);
  r.RelayedPort = relayedPort;
  r.Lifetime = std::move(lifetime);
  r.LocalIP = std::move(localIP);
  r.Protocol = std::move(protocol);
  r.Error = std::move(error);
  r.Timestamp = TimestampText(std::chrono::system_clock::now());
  return r;
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  // Negating in unsigned arithmetic keeps the most negative count, whose magnitude is 2^63.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string s;
  // Below one second the unit is chosen by size, and each unit's scale is 10^width, so
  // fractionText gets exactly width digits. For example, 23,456,789 ns takes scale 10^6, giving
  // "23" + ".456789" + "ms".
  if (u < nanosPerSecond) {
    // Zero prints "0s", not "0ns".
    if (u == 0) return "0s";
    uint64_t scale = 1;
    int width = 0;
    const char* unit = "ns";
    if (u >= 1'000'000) {
      scale = 1'000'000, width = 6, unit = "ms";
    } else if (u >= 1'000) {
      scale = 1'000, width = 3, unit = "\xC2\xB5s";  // U+00B5 MICRO SIGN
    }
    s = std::to_string(u / scale) + fractionText(u % scale, width) + unit;
  } else {
    // From one second up, seconds carry up to nine fraction digits; hours never roll into days.
    // For example, 3,723,500,000,000 ns is 3723 s, which gives "3.5s", then 62 minutes, which
    // gives "2m", then 1 hour, for "1h2m3.5s".
    uint64_t secs = u / nanosPerSecond;
    s = std::to_string(secs % 60) + fractionText(u % nanosPerSecond, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      // Once minutes show, seconds always show too, so 60 s reads "1m0s".
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
  }
  // The sign is put in front of the finished text once, using the original signed count.
  return n < 0 ? "-" + s : s;
}

std::string TimestampText(std::chrono::system_clock::time_point t) {
  // floor rather than truncation moves a pre-epoch moment with a fraction to the earlier second,
  // so 23:59:59.5 on the last day of 1969 prints as 23:59:59.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  auto when = static_cast<time_t>(secs);
  // localtime_r may keep a zone read earlier; tzset picks up a changed TZ first.
  tzset();
  struct tm local {};
  long offset = 0;
  // The offset comes from tm_gmtoff. If localtime_r fails, gmtime_r is tried with offset 0. If
  // that fails too, the fields are reset so the output is "1970-01-01T00:00:00Z".
  if (localtime_r(&when, &local) != nullptr) {
    offset = local.tm_gmtoff;
  } else if (gmtime_r(&when, &local) == nullptr) {
    local = tm{};
    local.tm_mday = 1;
    local.tm_year = 70;
  }
  // Composed in place: a report takes one or two of these, and each piece as a string of its
  // own would cost an allocation.
  char buf[40];
  // n is the write position in buf, shared by put and sep.
  size_t n = 0;
  // Writes v in decimal, zero-padded to width after any minus sign. Digits are collected
  // least-significant first and then copied in reverse, so put(3, 2) gives "03".
  auto put = [&buf, &n](int64_t v, int width) {
    char digits[24];
    int len = 0;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      digits[len++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0 && len < 20);
    if (v < 0) buf[n++] = '-';
    for (int i = len; i < width; ++i) buf[n++] = '0';
    while (len > 0) buf[n++] = digits[--len];
  };
  auto sep = [&buf, &n](char c) { buf[n++] = c; };
  // tm_year counts from 1900 and tm_mon from 0. The year is widened to int64_t before the
  // addition.
  put(static_cast<int64_t>(local.tm_year) + 1900, 4), sep('-'), put(local.tm_mon + 1, 2), sep('-');
  put(local.tm_mday, 2), sep('T'), put(local.tm_hour, 2), sep(':'), put(local.tm_min, 2), sep(':');
  put(local.tm_sec, 2);
  // Only an exact zero prints "Z". An offset of -30 s truncates to 0 minutes and, not being below
  // zero, prints "+00:00".
  if (offset == 0) {
    sep('Z');
    return std::string(buf, n);
  }
  long minutes = offset / 60;  // truncates towards zero: seconds of the offset are dropped
  sep(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  // An offset of 19800 s is 330 minutes, which prints as "+05:30". An offset of -561 s is -9
  // minutes, which prints as "-00:09".
  put(minutes / 60, 2), sep(':'), put(minutes % 60, 2);
  return std::string(buf, n);
}

FDWriter::FDWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

Expected<void> FDWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    // A partial write drops the bytes taken and loops for the rest.
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A return of zero with bytes left counts as an error rather than looping forever.
    if (n == 0) return errors::NewError("write " + name_ + ": unexpected EOF");
    int err = errno;
    if (err == EINTR) continue;
    // A descriptor inherited in non-blocking mode: wait until it takes bytes again.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      // poll waits with no timeout for POLLOUT. An interrupted poll also retries; any other poll
      // failure reports poll's errno.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      err = errno;
    }
    return errors::NewError("write " + name_ + ": " + errors::SystemText(err));
  }
  // An empty view returns success without any system call.
  return {};
}

std::string ParseFormat(std::string_view name) {
  // Comparison happens after lowering, but nothing is trimmed, so "json " falls back to "text".
  std::string lower = text::ToLower(name);
  if (lower == "json" || lower == "xml") return lower;
  return "text";
}

// Keeps only the writer's address, so the writer must outlive the Formatter.
Formatter::Formatter(std::string format, Writer& writer) : format_(std::move(format)), writer_(&writer) {}

// The format is compared exactly: "Xml" takes the text path. Lowercase names from ParseFormat
// match.
Expected<void> Formatter::FormatSTUN(const STUNResult& r) {
  if (format_ == "xml") return writeXML(*writer_, stunXML(r));
  if (format_ == "json") return writeJSON(*writer_, stunJSON(r));
  return writeSTUNText(*writer_, r);
}

Expected<void> Formatter::FormatTURN(const TURNResult& r) {
  if (format_ == "xml") return writeXML(*writer_, turnXML(r));
  if (format_ == "json") return writeJSON(*writer_, turnJSON(r));
  return writeTURNText(*writer_, r);
}

Expected<void> Formatter::FormatBatch(const BatchReport& r) {
  if (format_ == "xml") return writeXML(*writer_, batchXML(r));
  if (format_ == "json") return writeJSON(*writer_, batchJSON(r));
  return writeBatchText(*writer_, r);
}

// The format is not normalised here; pass it through ParseFormat first for case-insensitive names.
Formatter NewFormatter(std::string format, Writer& writer) { return Formatter(std::move(format), writer); }

}  // namespace output
