// Fuzz target: what the exporter reads from a /probe request besides its bytes: the Accept
// header's choice between OpenMetrics and the Prometheus text format
// (exporter::WantsOpenMetrics), and the module, target and debug parameters
// (exporter::ParseProbeParams).
//
// Accept headers are built here from the input's choices of media ranges (the two formats with
// and without their versions, others, wildcards), weights written in several ways, and case and
// spaces; the answer is worked out from the weights chosen, as RFC 9110 ranks them: OpenMetrics
// when its best weight is above zero and not below the text format's. Raw Accept bytes must be
// answered the same way twice.
//
// Probe parameters are a list of the input's choosing, names and values from small sets (known
// and unknown modules, allowed, refused and malformed targets, debug words, other parameters)
// and free bytes. The outcome is judged by the rules of a probe: each of module, target and debug
// given at most once; a module that the config has; a target that parses and that the module
// allows; debug true or false; with the error text for the first rule broken, in that order.
//
// Input: one byte choosing Accept (even) or parameters (odd), then the choices.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "internal/base/text/text.h"
#include "internal/check/targeturi/targeturi.h"
#include "internal/export/exporter/exporter.h"
#include "internal/export/exporterconfig/exporterconfig.h"
#include "internal/export/httpserver/httpserver.h"

namespace {

using fuzzcheck::Reader;
using fuzzcheck::Show;

std::string textOf(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// ---- Accept ----

struct Range {
  std::string_view type;
  bool openMetrics, textFormat;  // which format the range names, versions aside
};
constexpr Range ranges[] = {
    {"application/openmetrics-text", true, false},
    {"text/plain", false, true},
    {"application/json", false, false},
    {"*/*", false, false},
    {"text/*", false, false},
    {"application/*", false, false},
};

// A version parameter: the text written, and which format it fits.
struct Version {
  std::string_view text;  // "" for none
  bool fitsOpenMetrics, fitsTextFormat;
};
constexpr Version versions[] = {
    {"", true, true},          {"1.0.0", true, false}, {"\"1.0.0\"", true, false},
    {"0.0.4", false, true},    {"\"0.0.4\"", false, true}, {"2.0.0", false, false},
    {"0.0.1", false, false},
};

// A weight: how it is written, and its value in thousandths.
struct Weight {
  std::string_view text;  // "" for none, which is 1
  int thousandths;
};
constexpr Weight weights[] = {
    {"", 1000},    {"1", 1000},    {"1.0", 1000}, {"1.000", 1000}, {"0", 0},       {"0.0", 0},
    {"0.000", 0},  {"0.5", 500},   {"0.50", 500}, {"0.001", 1},    {"0.999", 999}, {"0.1", 100},
    {"0.9", 900},  {"0.25", 250},  {"0.75", 750},
};

std::string withCase(std::string_view s, uint8_t how) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    if ((how >> (i % 8) & 1) && out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

void checkAccept(Reader& in) {
  const size_t n = in.U8() % 6;
  std::string header;
  int openMetrics = 0, textFormat = 0;
  for (size_t i = 0; i < n; ++i) {
    const Range& r = ranges[in.U8() % std::size(ranges)];
    const Version& v = versions[in.U8() % std::size(versions)];
    const Weight& w = weights[in.U8() % std::size(weights)];
    const uint8_t style = in.U8();
    const std::string space = style & 1 ? " " : "";
    std::string range = withCase(r.type, in.U8());
    // Versions before or after the weight, as a client may write them.
    std::string params;
    const std::string version = v.text.empty() ? "" : ";" + space + withCase("version", style) + "=" + std::string(v.text);
    const std::string weight = w.text.empty() ? "" : ";" + space + (style & 2 ? "Q" : "q") + "=" + std::string(w.text);
    params = style & 4 ? weight + version : version + weight;
    header += (i ? "," + space : "") + range + params;
    if (r.openMetrics && v.fitsOpenMetrics) openMetrics = std::max(openMetrics, w.thousandths);
    if (r.textFormat && v.fitsTextFormat) textFormat = std::max(textFormat, w.thousandths);
  }
  const bool want = openMetrics > 0 && openMetrics >= textFormat;
  FUZZ_CHECK(exporter::WantsOpenMetrics(header) == want,
             "Accept: " + Show(header) + (want ? " asks for OpenMetrics" : " does not ask for OpenMetrics"));
  FUZZ_CHECK(!exporter::WantsOpenMetrics(std::nullopt), "no Accept header asks for OpenMetrics");

  const std::string raw = textOf(in.Rest());
  FUZZ_CHECK(exporter::WantsOpenMetrics(raw) == exporter::WantsOpenMetrics(raw), "two answers to " + Show(raw));
}

// ---- probe parameters ----

// The exporter's config for every input: a module without credentials that allows any target,
// and one with credentials that allows one.
const exporterconfig::Config& config() {
  static const exporterconfig::Config loaded = [] {
    constexpr std::string_view yaml =
        "modules:\n"
        "  stun:\n"
        "  turn_udp:\n"
        "    user: demo\n"
        "    password_env: FUZZ_PASSWORD\n"
        "    allowed_targets: [\"turn:127.0.0.1:3478?transport=udp\"]\n";
    auto got = exporterconfig::LoadText(yaml, "/fuzz/probe.yml", [](const char* name) -> const char* {
      return std::string_view(name) == "FUZZ_PASSWORD" ? "password" : nullptr;
    });
    FUZZ_CHECK(got.HasValue(), got.Err().Message());
    return std::move(got.Value());
  }();
  return loaded;
}

constexpr std::string_view names[] = {"module", "target", "debug", "other", "Module", "target "};
constexpr std::string_view modules[] = {"stun", "turn_udp", "turn", "", "STUN"};
constexpr std::string_view targets[] = {
    "turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1?transport=UDP", "TURN:127.0.0.1:03478", "stun:example.org",
    "turn:127.0.0.1:3478?transport=tcp", "stun:[::1]:1", "turn:", "stun:user@host", "", "stun:host:0"};
constexpr std::string_view debugWords[] = {"true", "false", "TRUE", "1", "", "yes"};

void checkParams(Reader& in) {
  httpserver::Request request;
  const size_t n = in.U8() % 7;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t pick = in.U8();
    const std::string_view name = names[pick % std::size(names)];
    std::string value;
    if (pick & 0x80) {
      value = textOf(in.Bytes(in.U8() % 40));
    } else if (name == "module") {
      value = modules[in.U8() % std::size(modules)];
    } else if (name == "target") {
      value = targets[in.U8() % std::size(targets)];
    } else {
      value = debugWords[in.U8() % std::size(debugWords)];
    }
    request.query.emplace_back(std::string(name), value);
  }

  // The rules, in order.
  auto values = [&](std::string_view name) {
    std::vector<std::string> found;
    for (const auto& [k, v] : request.query) {
      if (k == name) found.push_back(v);
    }
    return found;
  };
  auto twice = [](std::string_view name) { return "parameter " + text::Quote(name) + " is given more than once"; };
  const auto module = values("module"), target = values("target"), debug = values("debug");
  std::string wantError;
  std::optional<targeturi::Target> parsed;
  const exporterconfig::Module* wantModule = nullptr;
  if (module.size() > 1) {
    wantError = twice("module");
  } else if (module.empty()) {
    wantError = std::string(exporter::NoModuleText);
  } else if (auto m = config().modules.find(module[0]); m == config().modules.end()) {
    wantError = "unknown module " + text::Quote(module[0]);
  } else if (wantModule = &m->second; target.size() > 1) {
    wantError = twice("target");
  } else if (target.empty()) {
    wantError = std::string(exporter::NoTargetText);
  } else if (auto t = targeturi::Parse(target[0]); !t) {
    wantError = t.Err().Message();
  } else if (parsed = *t; !exporterconfig::Allows(*wantModule, *t)) {
    wantError = "module " + text::Quote(module[0]) + " does not allow target " + text::Quote(t->Canonical());
  } else if (debug.size() > 1) {
    wantError = twice("debug");
  } else if (!debug.empty() && debug[0] != "true" && debug[0] != "false") {
    wantError = "invalid debug value " + text::Quote(debug[0]) + ": want true or false";
  }

  auto got = exporter::ParseProbeParams(request, config());
  std::string query;
  for (const auto& [k, v] : request.query) query += Show(k) + "=" + Show(v) + " ";
  if (!wantError.empty()) {
    FUZZ_CHECK(!got && got.Err().Message() == wantError,
               query + "gave " + (got ? std::string("a probe") : Show(got.Err().Message())) + ", want " +
                   Show(wantError));
    return;
  }
  FUZZ_CHECK(got.HasValue(), query + "gave " + Show(got.Err().Message()));
  FUZZ_CHECK(got->module == wantModule && got->target == *parsed && got->debug == (!debug.empty() && debug[0] == "true"),
             query + "gave another probe");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(std::span<const uint8_t>(data, size));
  if (in.U8() % 2 == 0) {
    checkAccept(in);
  } else {
    checkParams(in);
  }
  return 0;
}
