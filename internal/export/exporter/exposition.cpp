// The pure parts of the exporter: time limits, content negotiation, the exposition formats,
// HTML text, the parameters of a probe and the TLS settings of a check.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "internal/export/exporter/exporter.h"
#include "internal/base/text/text.h"

namespace exporter {
namespace {

using errors::NewError;

// Strips only spaces and tabs. A carriage return or other white space stays, so "1\r" keeps its
// "\r" and later fails as a number.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The pieces of s between separators, each trimmed.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // The result is never empty: an empty s, or one without sep, gives one piece. Adjacent
  // separators give an empty piece, so "a,,b" gives "a", "", "b".
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    // When at is npos, substr takes the whole rest, which becomes the last piece before the
    // return.
    out.push_back(trim(s.substr(0, at)));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Case folding covers ASCII letters only, and every other byte compares as it is, so the result
// does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A plain decimal number: digits, optionally a point and more digits; nullopt for anything else.
std::optional<double> decimal(std::string_view s) {
  // Signs, exponents and empty parts are all refused: "2." has an empty fraction, ".5" an empty
  // whole and "1e1" a letter, so each gives nullopt, while "1.75" reaches strtod and gives 1.75.
  const size_t point = s.find('.');
  const std::string_view whole = s.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(whole) || (point != std::string_view::npos && !digits(fraction)) || s.size() > 32) return std::nullopt;
  // strtod needs a NUL-terminated string, which a string_view does not promise, hence the owned
  // copy, bounded to 32 bytes by the check above.
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

// The weight of a media range's parameters ("q=0.5"), 1 without one, 0 when it is malformed;
// and the version parameter, quotes removed.
struct MediaParams {
  double q = 1;
  // A view into the header text, so it is valid only while that text lives.
  std::string_view version;
};
MediaParams mediaParams(const std::vector<std::string_view>& pieces) {
  MediaParams p;
  // Starts at 1 because pieces[0] is the media type itself.
  for (size_t i = 1; i < pieces.size(); ++i) {
    const size_t eq = pieces[i].find('=');
    const std::string_view name = trim(pieces[i].substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(pieces[i].substr(eq + 1));
    // Drops one pair of surrounding double quotes, so version="1.0.0" compares equal to
    // version=1.0.0.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (equalFold(name, "q")) {
      auto q = decimal(value);
      // A weight above 1, or one that is not a plain decimal, counts as 0, the same as refusing
      // the type: "q=bogus" and "q=1.5" give 0, and "q=0.75" gives 0.75.
      p.q = q && *q <= 1 ? *q : 0;
    } else if (equalFold(name, "version")) {
      p.version = value;
    }
  }
  return p;
}

bool metricNameChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':') return true;
  // Digits are allowed anywhere but first, so "1g" is refused and "g1" is accepted.
  return !first && c >= '0' && c <= '9';
}
bool validMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!metricNameChar(s[i], i == 0)) return false;
  }
  return true;
}
// Label names follow the metric name rule but may not contain a colon, so "a:b" is refused.
bool validLabelName(std::string_view s) { return validMetricName(s) && s.find(':') == std::string_view::npos; }

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto r = text::DecodeRune(s);
    // Only a decode that reports Invalid with a size of 1 counts as a bad byte. Any other result
    // is accepted and skipped by its size.
    if (r.value == text::Invalid && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// Whether every backslash in s starts one of the escapes \\, \" and \n.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') continue;
    // A backslash at the end, or one followed by anything other than a backslash, a quote or n,
    // fails. The ++i skips the escaped character, so an escaped backslash followed by n reads as
    // that escape plus a plain n.
    if (i + 1 >= s.size() || std::string_view("\\\"n").find(s[i + 1]) == std::string_view::npos) return false;
    ++i;
  }
  return true;
}

// An OpenMetrics number: a decimal or exponent form as strtod reads it, or NaN, +Inf, -Inf.
bool validNumber(std::string_view s) {
  // The listed spellings are taken before the character filter, which would refuse their letters.
  if (s == "NaN" || s == "+Inf" || s == "-Inf" || s == "Inf" || s == "+inf" || s == "-inf") return true;
  // The filter keeps out white space, hex forms and other spellings of infinity or NaN that strtod
  // would read. The 64-byte cap bounds the copy.
  if (s.empty() || s.size() > 64 || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  const std::string copy(s);
  char* end = nullptr;
  (void)std::strtod(copy.c_str(), &end);
  // Only a full parse counts: with "1e" strtod stops after "1", and with "-" it reads nothing, so
  // end falls short in both cases.
  return end == copy.c_str() + copy.size();
}

// Reads name{labels} value [timestamp] and gives the name; nullopt when the line is malformed.
std::optional<std::string_view> sampleName(std::string_view line) {
  // The name runs up to the first brace or space.
  size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
  const std::string_view name = line.substr(0, i);
  if (!validMetricName(name)) return std::nullopt;
  if (i < line.size() && line[i] == '{') {
    ++i;
    // Holds views into line and refuses a repeated label name such as a="1",a="2".
    std::set<std::string_view> seen;
    while (i < line.size() && line[i] != '}') {
      // The label name is everything up to the next '=', so stray characters in it are refused by
      // validLabelName.
      const size_t eq = line.find('=', i);
      if (eq == std::string_view::npos) return std::nullopt;
      const std::string_view label = line.substr(i, eq - i);
      if (!validLabelName(label) || !seen.insert(label).second) return std::nullopt;
      i = eq + 1;
      if (i >= line.size() || line[i] != '"') return std::nullopt;
      ++i;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          // Applies the same escape rule as validEscapes inside the quotes. Because the escaped
          // character is skipped, an escaped quote does not end the value.
          if (i + 1 >= line.size() || std::string_view("\\\"n").find(line[i + 1]) == std::string_view::npos) {
            return std::nullopt;
          }
          ++i;
        }
        ++i;
      }
      ++i;  // the closing quote
      if (i < line.size() && line[i] == ',') {
        ++i;
        // A comma followed directly by the closing brace, that is a trailing comma, is refused.
        if (i < line.size() && line[i] == '}') return std::nullopt;
      } else if (i >= line.size() || line[i] != '}') {
        return std::nullopt;
      }
    }
    // The line ended inside the braces.
    if (i >= line.size()) return std::nullopt;
    ++i;  // the closing brace
  }
  // Exactly one space must follow the name or the closing brace.
  if (i >= line.size() || line[i] != ' ') return std::nullopt;
  auto rest = split(line.substr(i + 1), ' ');
  // After the space come one or two fields, the value and an optional timestamp, and each must be
  // a number. A doubled space anywhere after it is refused.
  if (rest.empty() || rest.size() > 2 || line.substr(i + 1).find("  ") != std::string_view::npos) return std::nullopt;
  for (auto part : rest) {
    if (!validNumber(part)) return std::nullopt;
  }
  return name;
}

// The suffixes a sample of a family of each type may add to the family's name.
bool belongs(std::string_view sample, std::string_view family, std::string_view type) {
  // Only types whose samples carry no suffix may use the bare family name.
  if (sample == family) return type == "gauge" || type == "unknown" || type == "stateset";
  if (!sample.starts_with(family)) return false;
  const std::string_view suffix = sample.substr(family.size());
  // For example, family c of type counter takes c_total and c_created but not c itself.
  if (type == "counter") return suffix == "_total" || suffix == "_created";
  if (type == "info") return suffix == "_info";
  if (type == "histogram") return suffix == "_bucket" || suffix == "_count" || suffix == "_sum" || suffix == "_created";
  if (type == "gaugehistogram") return suffix == "_bucket" || suffix == "_gcount" || suffix == "_gsum";
  if (type == "summary") return suffix == "_count" || suffix == "_sum" || suffix == "_created";
  return false;
}

// The only TYPE values ValidOpenMetrics accepts.
constexpr std::string_view knownTypes[] = {"counter",  "gauge", "histogram", "gaugehistogram",
                                           "stateset", "info",  "summary",   "unknown"};

}  // namespace

std::chrono::milliseconds ProbeTimeout(std::chrono::milliseconds moduleTimeout,
                                       std::optional<std::string_view> scrapeTimeout) {
  // Without the header the module's timeout stands as it is.
  if (!scrapeTimeout) return moduleTimeout;
  auto seconds = decimal(trim(*scrapeTimeout));
  // Zero, and anything that decimal refuses, such as "-1" or "1e1", leaves the module's timeout.
  // The 1e9 cap keeps the product with 1000 within int64.
  if (!seconds || !(*seconds > 0) || *seconds > 1e9) return moduleTimeout;
  // Truncates to whole milliseconds before taking off the margin: "1.75" gives 1750 ms, less
  // ScrapeMargin.
  auto limit = std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000)) - ScrapeMargin;
  // The floor is applied before the minimum with the module's timeout, so the floor never raises a
  // module timeout that is shorter than it.
  limit = std::max(limit, MinProbeTimeout);
  return std::min(moduleTimeout, limit);
}

bool WantsOpenMetrics(std::optional<std::string_view> accept) {
  if (!accept) return false;
  double openMetrics = 0, textFormat = 0;
  for (auto range : split(*accept, ',')) {
    // pieces[0] always exists, because split never returns an empty vector.
    const auto pieces = split(range, ';');
    const auto p = mediaParams(pieces);
    if (equalFold(pieces[0], "application/openmetrics-text") && (p.version.empty() || p.version == "1.0.0")) {
      openMetrics = std::max(openMetrics, p.q);
    } else if (equalFold(pieces[0], "text/plain") && (p.version.empty() || p.version == "0.0.4")) {
      textFormat = std::max(textFormat, p.q);
    }
  }
  return openMetrics > 0 && openMetrics >= textFormat;
}

bool ValidOpenMetrics(std::string_view text) {
  constexpr std::string_view eof = "# EOF\n";
  // The marker must be the very last bytes, so anything after it fails, and the whole text, marker
  // included, must be UTF-8.
  if (!text.ends_with(eof) || !validUTF8(text)) return false;
  text.remove_suffix(eof.size());
  // Families whose lines are over. Meeting one of them again fails.
  std::set<std::string, std::less<>> done;  // families whose lines have ended
  std::string family, type;
  bool sampled = false;  // whether the current family has had a sample
  std::set<std::string, std::less<>> metadata;
  // Makes name the current family and closes the previous one. It returns false for a family
  // closed earlier, which refuses a family interrupted by another. Naming the current family again
  // changes nothing.
  auto enter = [&](std::string_view name) {
    if (name == family) return true;
    if (!family.empty()) done.insert(family);
    if (done.contains(name)) return false;
    family = std::string(name);
    type = "unknown";
    sampled = false;
    metadata.clear();
    return true;
  };
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Fails when the last line runs straight into the marker, as in "g 1# EOF\n".
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.starts_with("#")) {
      const auto words = split(line, ' ');
      // words[0] must be exactly "#", so "#HELP" fails, and a bare "#" or a free comment has too
      // few words or an unknown kind.
      if (words.size() < 3 || words[0] != "#") return false;
      const std::string_view kind = words[1], name = words[2];
      if (kind != "HELP" && kind != "TYPE" && kind != "UNIT") return false;
      // Metadata after a sample of its family, or a second line of the same kind, fails.
      if (!validMetricName(name) || !enter(name) || sampled || !metadata.insert(std::string(kind)).second) return false;
      // 8 is the length of "# HELP " plus the space after the name, and all three kinds are four
      // letters long. For "# TYPE g gauge" this takes the line from 9 on, which is "gauge".
      const std::string_view value = line.size() > 8 + name.size() ? line.substr(8 + name.size()) : std::string_view();
      if (kind == "TYPE") {
        if (std::find(std::begin(knownTypes), std::end(knownTypes), value) == std::end(knownTypes)) return false;
        type = std::string(value);
      } else if (kind == "UNIT") {
        // The name must end in "_" followed by the unit: a_seconds with unit seconds passes, and g
        // with unit seconds fails.
        if (value.empty() || !name.ends_with("_" + std::string(value))) return false;
      } else if (!validEscapes(value)) {
        return false;
      }
      continue;
    }
    auto name = sampleName(line);
    if (!name) return false;
    // A sample is matched to the current family through the suffixes its type allows.
    if (!family.empty() && belongs(*name, family, type)) {
      sampled = true;
      continue;
    }
    // A sample without metadata is a family of its own, of unknown type; one named as the
    // current family without belonging to it breaks that family's type.
    if (*name == family || !enter(*name)) return false;
    sampled = true;
  }
  return true;
}

// Each line is read on its own. UNIT lines and the end marker are dropped, HELP texts lose the
// backslash before a quote, and every other line is copied unchanged. Each output line ends in a
// line feed even when the last input line had none.
std::string TextFormat(std::string_view openMetrics) {
  std::string out;
  while (!openMetrics.empty()) {
    const size_t end = openMetrics.find('\n');
    std::string_view line = openMetrics.substr(0, end);
    // A last line without a line feed takes the rest of the input.
    openMetrics.remove_prefix(end == std::string_view::npos ? openMetrics.size() : end + 1);
    if (line.starts_with("# UNIT ") || line == "# EOF") continue;
    if (line.starts_with("# HELP ")) {
      // OpenMetrics escapes the double quote in HELP texts as well; this format does not.
      const size_t textAt = line.find(' ', 7);
      if (textAt != std::string_view::npos) {
        out += line.substr(0, textAt + 1);
        for (size_t i = textAt + 1; i < line.size(); ++i) {
          // Escapes are copied as pairs, so the second backslash of an escaped backslash is never
          // read as starting an escape. A lone backslash at the end is copied as it is.
          if (line[i] == '\\' && i + 1 < line.size()) {
            if (line[i + 1] != '"') out += '\\';
            out += line[++i];
            continue;
          }
          out += line[i];
        }
        out += '\n';
        continue;
      }
    }
    // A HELP line without text after its name is copied unchanged here.
    out += line;
    out += '\n';
  }
  return out;
}

// Control characters and bad bytes first become visible escapes through text::EscapeControls: the
// tests show a line feed turned into the two characters \n. Then the two characters that open
// markup, the ampersand and both quote characters become entities.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : text::EscapeControls(s)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Checks the module first, then the target, then the debug flag, so a request with several
// problems reports the first of these. The target must parse, and the module's allowed targets
// must admit it.
errors::Expected<ProbeParams> ParseProbeParams(const httpserver::Request& request,
                                               const exporterconfig::Config& config) {
  // The one value of a parameter; a second one is refused, so that the check and whatever
  // else reads the query (a proxy's logs) cannot take different values.
  auto single = [&request](std::string_view name) -> errors::Expected<std::optional<std::string>> {
    std::optional<std::string> value;
    for (const auto& [n, v] : request.query) {
      if (n != name) continue;
      if (value) return NewError("parameter " + text::Quote(name) + " is given more than once");
      value = v;
    }
    return value;
  };
  auto moduleName = single("module");
  if (!moduleName) return moduleName.Err();
  if (!*moduleName) return NewError(std::string(NoModuleText));
  // An empty module name is looked up like any other and reported as unknown.
  auto module = config.modules.find(**moduleName);
  if (module == config.modules.end()) return NewError("unknown module " + text::Quote(**moduleName));
  auto uri = single("target");
  if (!uri) return uri.Err();
  if (!*uri) return NewError(std::string(NoTargetText));
  auto target = targeturi::Parse(**uri);
  if (!target) return target.Err();
  if (!exporterconfig::Allows(module->second, *target)) {
    return NewError("module " + text::Quote(module->first) + " does not allow target " +
                    text::Quote(target->Canonical()));
  }
  auto debug = single("debug");
  if (!debug) return debug.Err();
  bool debugOn = false;
  // An absent debug flag means off. Only the exact lowercase words are accepted, so "True", "1" or
  // "yes" fail.
  if (*debug) {
    if (**debug == "true") {
      debugOn = true;
    } else if (**debug != "false") {
      return NewError("invalid debug value " + text::Quote(**debug) + ": want true or false");
    }
  }
  // Holds a pointer into config.modules, so the config must outlive the result.
  return ProbeParams{&module->second, std::move(target.Value()), debugOn};
}

}  // namespace exporter
