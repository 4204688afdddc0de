/*
 * Serves the exporter's HTTP paths and runs probes as checks on a job pool. A probe of a module
 * and target already being checked joins that check, called a flight, as one more waiter instead
 * of starting another. The pool reports each job's end to finished, which records counters, recent
 * probes and the /health cache, then answers every waiter. A reload swaps the shared
 * configuration, and flights already made keep the one they came from. New must build the pool
 * after the exporter, and the destructor drops it before any other member, because the pool's
 * callback points back at the exporter.
 */
#include "internal/export/exporter/exporter.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/check/diagnosis/diagnosis.h"
#include "internal/check/iceservers/iceservers.h"
#include "internal/base/text/text.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;
using httpserver::Field;
using httpserver::Request;
using httpserver::Response;

// A check gets this long beyond its own limit before it is told to stop: by then it has
// released what it holds, without waiting for answers.
constexpr auto stopMargin = 500ms;

// The upper bounds of the buckets of the probe duration histogram, in seconds.
constexpr double durationBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

constexpr std::string_view htmlType = "text/html; charset=utf-8";
constexpr std::string_view notFoundText = "not found";
constexpr std::string_view methodNotAllowedText = "method not allowed";
constexpr std::string_view reloadedText = "config reloaded";
constexpr std::string_view abandonedText = "cancelled: every client waiting for it has gone";

// Converts nanoseconds to seconds, for example 4'500'000'000 ns gives 4.5.
double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// The shortest decimal that reads back as v.
std::string number(double v) {
  if (v == 0) v = 0;  // no "-0"
  char buf[64];
  // to_chars with no format or precision writes the shortest text that reads back exactly, so 0.1
  // gives "0.1" and 10.0 gives "10".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// "4.5 s", "10 s".
std::string secondsText(std::chrono::nanoseconds d) { return number(seconds(d)) + " s"; }

// Writes a metric family's header. For example, family(out, "x", "counter", "h") appends "# HELP x
// h" and then "# TYPE x counter", each on its own line.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
  out += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
}

// Braces are written only for non-empty labels, so ("g", "", "3") gives "g 3" and ("g", "a=\"b\"",
// "3") gives g{a="b"} 3.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out += std::string(name);
  if (!labels.empty()) out += "{" + std::string(labels) + "}";
  out += " " + std::string(value) + "\n";
}

// The body gets a trailing newline, and the content type is left as the Response default.
Response textAnswer(int status, std::string_view body) {
  Response r;
  r.status = status;
  r.body = std::string(body) + "\n";
  return r;
}

// Answers 405 and names, in Allow, the methods the path does accept.
Response methodNotAllowed(std::string_view allow) {
  Response r = textAnswer(405, methodNotAllowedText);
  r.headers.push_back(Field{"Allow", std::string(allow)});
  return r;
}

// Each line of s as a comment line of the text format, its control characters escaped so that
// none can end the comment and start a sample.
std::string commentLines(std::string_view s) {
  std::string out;
  // Each pass takes text up to the next newline, or the rest when none is left. "a\nb" gives "# a"
  // and "# b", a trailing newline adds no empty comment, and an empty s gives an empty string.
  while (!s.empty()) {
    const size_t end = s.find('\n');
    out += "# " + text::EscapeControls(s.substr(0, end)) + "\n";
    s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
  }
  return out;
}

}  // namespace

// A failure with a cause reads "id: text", escaped so that the health body stays on one line.
std::string HealthLine(const targetcheck::Result& result) {
  if (result.ok) return std::string(PassedText);
  if (!result.cause) return std::string(FailedText);
  return text::EscapeControls(result.cause->id + ": " + result.cause->text);
}

// Builds fresh settings from the module. The software name is set only when the module asks for
// it, and credentials only when it has some, each secret copied into a new Secret.
std::shared_ptr<const targetcheck::Settings> CheckSettings(const exporterconfig::Module& module,
                                                           std::chrono::nanoseconds timeout,
                                                           std::shared_ptr<const logging::Logger> log,
                                                           std::string_view software) {
  auto settings = std::make_shared<targetcheck::Settings>();
  if (module.software) settings->software = software;
  settings->timeout = timeout;
  settings->tls = targetcheck::TLSSettings{module.serverName, module.caFile, module.alpn, module.insecure};
  // A certificate still valid has at least 0 days left, so windows of 0 days never warn nor
  // fail: the verdict is only the faults that insecure let pass, as warnings.
  settings->windows = diagnosis::CertificateWindows{0, 0};
  if (module.HasCredentials()) {
    auto creds = std::make_shared<targetcheck::Credentials>();
    creds->user = module.user;
    if (module.password) creds->password = credentials::Secret(module.password->View());
    if (module.sharedSecret) creds->sharedSecret = credentials::Secret(module.sharedSecret->View());
    creds->ttl = module.ttl;
    creds->separator = module.restSeparator;
    creds->source = module.secretSource;
    settings->credentials = std::move(creds);
  }
  settings->count = static_cast<int>(module.count);
  settings->size = static_cast<size_t>(module.size);
  settings->burst = static_cast<int>(module.burst);
  settings->interval = module.interval;
  settings->dontFragment = module.dontFragment;
  settings->maxLossPercent = module.maxLoss;
  settings->relayCheck = module.relayCheck;
  settings->relayFamily = module.family;
  settings->log = std::move(log);
  return settings;
}

task::Task<targetcheck::Result> RunCheck(CheckRequest request, const deadline::Scope& scope) {
  // What the check does, and the TURN clients' exchanges, go to the probe's log, which
  // debug=true shows.
  auto settings = CheckSettings(*request.module, request.timeout, request.log, request.software);
  if (request.listed) {
    // The settings are shared as const, so a copy takes the ICE servers list's credentials and
    // origin in place of the module's.
    auto own = std::make_shared<targetcheck::Settings>(*settings);
    own->credentials = request.listed->credentials;
    own->origin = request.listed->origin;
    settings = std::move(own);
  }
  return targetcheck::Run(request.target, std::move(settings), scope);
}

errors::Expected<std::unique_ptr<Exporter>> Exporter::New(eventloop::Loop& loop, Options options,
                                                          exporterconfig::Config config) {
  // The exporter is built first so that the pool's callback can capture its address. If the pool
  // cannot be made, the unique_ptr frees the exporter and the error is returned.
  std::unique_ptr<Exporter> e(new Exporter(loop, std::move(options), std::move(config)));
  // The pool limits checks in flight overall and per server key, and reports each job's index and
  // any exception to finished.
  auto pool = jobpool::Pool::New(
      loop, e->options_.parallel, [raw = e.get()](size_t index, std::exception_ptr failure) { raw->finished(index, failure); }, e->options_.perServer);
  if (!pool) return pool.Err();
  e->pool_ = std::move(pool.Value());
  return e;
}

Exporter::Exporter(eventloop::Loop& loop, Options options, exporterconfig::Config config)
    : loop_(loop),
      options_(std::move(options)),
      log_("exporter", logging::Level::Info, options_.logSink),
      config_(std::make_shared<const exporterconfig::Config>(std::move(config))),
      loadedAt_(std::chrono::system_clock::now()) {
  // With no check supplied in the options, RunCheck does the work.
  if (!options_.check) options_.check = RunCheck;
}

Exporter::~Exporter() {
  // The pool's jobs and its done callback refer to this exporter: they end first, whatever the
  // order of the members.
  pool_.reset();
}

httpserver::Handler Exporter::Handler() {
  return [this](const Request& request, httpserver::Responder responder) {
    // A client going away sweeps all flights, not just this request's, and abandons those with no
    // one left waiting.
    responder.OnGone([this] { Abandoned(); });
    Handle(
        request, [responder](Response r) { responder.Send(std::move(r)); }, [responder] { return responder.Open(); });
  };
}

void Exporter::Abandoned() {
  // Copied first: abandoning a flight takes it out of the map.
  std::vector<std::shared_ptr<Flight>> left;
  // A waiter without a waiting function counts as still waiting.
  for (const auto& [key, flight] : flights_) {
    const bool someoneWaits = std::any_of(flight->waiters.begin(), flight->waiters.end(),
                                          [](const Waiter& w) { return !w.waiting || w.waiting(); });
    if (!someoneWaits) left.push_back(flight);
  }
  for (const auto& flight : left) abandon(flight);
}

// Marks the flight so that neither runFlight nor finished acts on its result. It is taken out of
// flights_ only while the map still holds this very flight.
void Exporter::abandon(const std::shared_ptr<Flight>& flight) {
  flight->abandoned = true;
  // A probe that comes now gets a check of its own.
  if (auto it = flights_.find(flight->key); it != flights_.end() && it->second == flight) flights_.erase(it);
  ++stats_[flight->moduleName].cancelled;
  log_.Info("probe of ", flight->request.target.Canonical(), " with module ", flight->moduleName, " ",
            abandonedText);
  flight->request.log->Info(abandonedText);
  // A running check stops and releases what it holds; one still waiting for a place ends as
  // soon as it gets one, without a check.
  if (flight->scope) flight->scope->Cancel(std::string(abandonedText));
}

void Exporter::Handle(const Request& request, Answer answer, std::function<bool()> waiting) {
  // HEAD is accepted wherever GET is.
  const bool get = request.method == "GET" || request.method == "HEAD";
  // /-/reload is matched before the path list and takes only POST, so GET /-/reload gets 405 with
  // "Allow: POST".
  if (request.path == "/-/reload") {
    if (request.method != "POST") return answer(methodNotAllowed("POST"));
    return reloadRequest(std::move(answer));
  }
  constexpr std::string_view paths[] = {"/probe", "/health", "/metrics", "/", "/-/healthy", "/-/ready"};
  // Unknown paths get 404 before the method is looked at, so a POST to an unknown path is 404, not
  // 405.
  if (std::find(std::begin(paths), std::end(paths), request.path) == std::end(paths)) {
    return answer(textAnswer(404, notFoundText));
  }
  if (!get) return answer(methodNotAllowed("GET, HEAD"));
  if (request.path == "/probe") return probe(request, std::move(answer), std::move(waiting));
  if (request.path == "/health") return health(request, std::move(answer), std::move(waiting));
  if (request.path == "/-/healthy") return answer(textAnswer(200, HealthyText));
  // Whether ready_ is set decides between 200 and 503.
  if (request.path == "/-/ready") return answer(ready_ ? textAnswer(200, ReadyText) : textAnswer(503, NotReadyText));
  Response r;
  if (request.path == "/metrics") {
    r.contentType = std::string(TextFormatType);
    r.body = metricsText();
  } else {
    r.contentType = std::string(htmlType);
    r.body = statusPage();
  }
  answer(std::move(r));
}

void Exporter::probe(const Request& request, Answer answer, std::function<bool()> waiting) {
  // Parameters are checked against the configuration in use now; a bad one is answered 400 with
  // the parse error's message.
  auto params = ParseProbeParams(request, *config_);
  if (!params) return answer(textAnswer(400, params.Err().Message()));
  // The client's Accept field decides whether OpenMetrics is offered; the scrape timeout header
  // may shorten the time limit.
  join(*params, request.Header(ScrapeTimeoutHeader),
       Waiter{false, params->debug, WantsOpenMetrics(request.Header("Accept")), std::move(answer), std::move(waiting)});
}

void Exporter::health(const Request& request, Answer answer, std::function<bool()> waiting) {
  auto params = ParseProbeParams(request, *config_);
  if (!params) return answer(textAnswer(400, params.Err().Message()));
  // The key has the same "module target" form that remember writes. A cached entry answers only
  // while it is younger than the max age stored with it.
  if (auto it = health_.find(params->module->name + " " + params->target.Canonical());
      it != health_.end() && loop_.Now() - it->second.at < it->second.maxAge) {
    return answer(textAnswer(it->second.ok ? 200 : 503, it->second.line));
  }
  // No scrape timeout is passed for /health, and health waiters get a one-line answer, not an
  // exposition.
  join(*params, std::nullopt, Waiter{true, false, false, std::move(answer), std::move(waiting)});
}

void Exporter::join(const ProbeParams& params, std::optional<std::string_view> scrapeTimeout, Waiter waiter) {
  const auto* module = params.module;
  // A module with an ICE servers list checks only what the list holds now, as the list says.
  std::shared_ptr<const targetcheck::Settings> listed;
  if (!module->iceServersFile.empty()) {
    // A list that cannot be read or planned gives 500, and a list without the target gives 400.
    // Either way no flight is made.
    auto planned = iceservers::PlanTarget(module->iceServersFile, params.target, targetcheck::Settings{},
                                          module->restSeparator, std::chrono::system_clock::now());
    if (!planned) return waiter.answer(textAnswer(500, planned.Err().Message()));
    if (!*planned) {
      return waiter.answer(textAnswer(400, "ICE servers list " + module->iceServersFile + " of module " +
                                               text::Quote(module->name) + " does not hold target " +
                                               text::Quote(params.target.Canonical())));
    }
    listed = std::move((*planned)->settings);
  }
  // The module's address stands for the configuration it belongs to: after a reload, a probe
  // of the same name and target gets a check of the new module rather than joining one of the
  // old. The address cannot be reused while a check of the old module holds its configuration.
  const std::string key =
      std::to_string(reinterpret_cast<uintptr_t>(module)) + " " + module->name + " " + params.target.Canonical();
  // A probe that joins adds only a waiter: it keeps the first probe's time limit and log, and is
  // answered with the same result.
  if (auto it = flights_.find(key); it != flights_.end()) {
    ++stats_[module->name].shared;
    it->second->request.log->Info("a further probe shares this check");
    it->second->waiters.push_back(std::move(waiter));
    return;
  }

  // The limit may come out shorter than the module's when the scrape timeout header asks for less.
  // The log line below says which one applied.
  const auto timeout = ProbeTimeout(module->timeout, scrapeTimeout);
  auto flight = std::make_shared<Flight>();
  flight->key = key;
  flight->moduleName = module->name;
  flight->request.target = params.target;
  // The module lives in the configuration it came from, which the flight keeps.
  flight->request.module = std::shared_ptr<const exporterconfig::Module>(config_, module);
  // The deadline starts now, so time spent queued for a pool place counts against it.
  flight->deadline = loop_.Now() + timeout;
  flight->request.software = options_.software;
  flight->request.listed = std::move(listed);
  // The probe's log feeds the flight's line buffer, which ProbeLog::Add caps; debug answers show
  // it.
  flight->request.log = std::make_shared<const logging::Logger>(
      "probe", logging::Level::Debug, [lines = flight->log](std::string_view line) { lines->Add(line); });
  flight->waiters.push_back(std::move(waiter));
  flight->request.log->Info(
      "module ", module->name, ", target ", params.target.Canonical(), ", time limit ", secondsText(timeout),
      timeout < module->timeout ? " (from the scrape timeout, " + text::EscapeControls(*scrapeTimeout) + " s)"
                                : " (the module's)");
  flights_.emplace(key, flight);
  // added_ counts jobs handed to the pool, and byIndex_ lets finished find the flight from the
  // index the pool reports.
  const size_t index = added_++;
  byIndex_.emplace(index, flight);
  // TURN targets share a key per host:port, so the pool's per-server limit applies to them; other
  // targets pass an empty key.
  const std::string serverKey = targetcheck::IsTURN(params.target) ? params.target.HostPort() : std::string();
  pool_->Add([this, flight](const deadline::Scope& scope) { return runFlight(flight, scope); }, serverKey);
}

task::Task<void> Exporter::runFlight(std::shared_ptr<Flight> flight, const deadline::Scope& scope) {
  // Time spent waiting for a place among the checks in flight comes out of the probe's.
  const auto now = loop_.Now();
  if (flight->abandoned) co_return;
  if (flight->deadline <= now) {
    // It waited for a place until its time was up: nothing was sent, and the server is not
    // to blame.
    flight->result = targetcheck::NotRunQueued(flight->request.target, flight->request.target.HostPort());
    flight->request.log->Info("not run: no place among the checks in flight before the time limit");
    co_return;
  }
  // At least 1 ms is granted, so a deadline 0.4 ms away still gives the check 1 ms rather than
  // zero.
  const auto left = std::max<std::chrono::nanoseconds>(flight->deadline - now, 1ms);
  flight->request.timeout = left;
  // The bounded scope is a child of the pool's scope and ends stopMargin after the check's own
  // limit.
  deadline::Scope bounded(scope, left + stopMargin);
  // A pointer to this local scope, for abandon to cancel; it is cleared once the check returns.
  flight->scope = &bounded;
  flight->result = co_await options_.check(flight->request, bounded);
  flight->scope = nullptr;
  // The pool's scope ends when Cancel is called on the exporter, and the reason is logged.
  if (scope.Ended()) flight->request.log->Info("stopped: ", scope.Err().Message());
  flight->request.log->Info("check ended: ", flight->result.ok ? "passed" : "failed", " in ",
                            checkreport::Millis(flight->result.total),
                            flight->result.cause ? " (" + flight->result.cause->id + ")" : "");
}

void Exporter::finished(size_t index, std::exception_ptr failure) {
  auto at = byIndex_.find(index);
  // Indexes with no flight are ignored.
  if (at == byIndex_.end()) return;
  const std::shared_ptr<Flight> flight = std::move(at->second);
  byIndex_.erase(at);
  // Taking the flight out of flights_ first means any probe that comes after this starts a fresh
  // check.
  if (auto it = flights_.find(flight->key); it != flights_.end() && it->second == flight) flights_.erase(it);
  if (failure) {
    // The check broke off (out of memory, say) after releasing what it held: its probes get a
    // server error, and the exporter goes on serving.
    const std::string why = task::FailureError(failure).Message();
    // Logging or counting may throw. The catch makes sure the waiters below are still answered.
    try {
      log_.Error("probe of ", flight->request.target.Canonical(), " with module ", flight->moduleName, " failed: ", why);
      ++stats_[flight->moduleName].broken;
    } catch (...) {
    }
    // Health waiters get 503 and probe waiters 500.
    for (const auto& w : flight->waiters) w.answer(textAnswer(w.health ? 503 : 500, "probe failed: " + why));
    return;
  }

  // Nobody waits for what a cancelled check found, and it says nothing of the server.
  if (flight->abandoned) return;
  const auto& r = flight->result;
  auto& st = stats_[flight->moduleName];
  ++st.probes;
  if (!r.ok) ++st.failed;
  // The buckets are cumulative. The first result sizes them to 13 zeros, and a 0.3 s check adds
  // one to each of the 7 buckets from 0.5 to 60.
  st.buckets.resize(std::size(durationBounds));
  const double took = seconds(r.total);
  for (size_t i = 0; i < std::size(durationBounds); ++i) {
    if (took <= durationBounds[i]) ++st.buckets[i];
  }
  st.sum += took;

  // Newest first, and the oldest goes once there are more than RecentProbes.
  recent_.push_front(
      Record{std::chrono::system_clock::now(), flight->moduleName, r.target.Canonical(), r.ok, r.cause, r.total});
  if (recent_.size() > RecentProbes) recent_.pop_back();

  remember(*flight);
  for (const auto& w : flight->waiters) w.answer(probeAnswer(*flight, w));
}

void Exporter::remember(const Flight& flight) {
  // Only a check of the module in use speaks for it: one of a module a reload replaced does not.
  auto module = config_->modules.find(flight.moduleName);
  // The module is compared by address, so a module of the same name from a newer reload does not
  // match.
  if (module == config_->modules.end() || &module->second != flight.request.module.get()) return;
  const auto now = loop_.Now();
  // What has grown too old to answer goes, so that the table holds only recent targets.
  std::erase_if(health_, [now](const auto& entry) { return now - entry.second.at >= entry.second.maxAge; });
  // A max age of zero or less turns off the cache for this module; the sweep above still runs.
  if (module->second.healthMaxAge <= std::chrono::milliseconds::zero()) return;
  health_[flight.moduleName + " " + flight.request.target.Canonical()] =
      Health{now, module->second.healthMaxAge, flight.result.ok, HealthLine(flight.result)};
}

void Exporter::ProbeLog::Add(std::string_view line) {
  // A line that would pass the byte limit is dropped and counted, while a later, shorter line may
  // still fit.
  if (lines >= ProbeLogLines || text.size() + line.size() > ProbeLogBytes) {
    ++dropped;
    return;
  }
  text += line;
  ++lines;
}

Response Exporter::probeAnswer(const Flight& flight, const Waiter& waiter) const {
  // A health waiter gets the health line, with 200 for a pass and 503 for a fail.
  if (waiter.health) return textAnswer(flight.result.ok ? 200 : 503, HealthLine(flight.result));
  const std::string exposition = checkreport::OpenMetrics({flight.result}, checkreport::MetricLabels::Probe);
  Response r;
  // OpenMetrics is sent only when the client asked for it, debug is off and the exposition
  // validates; every other case gets the text format.
  if (waiter.openMetrics && !waiter.debug && ValidOpenMetrics(exposition)) {
    r.contentType = std::string(OpenMetricsType);
    r.body = exposition;
    return r;
  }
  r.contentType = std::string(TextFormatType);
  r.body = TextFormat(exposition);
  if (waiter.debug) {
    // Debug answers add the check's report and its log as comment lines, so scrapers still read
    // the samples.
    r.body += "#\n# the check\n" + commentLines(checkreport::Text(flight.result));
    r.body += "#\n# its log\n" + commentLines(flight.log->text);
    if (flight.log->dropped > 0) r.body += "# " + std::to_string(flight.log->dropped) + " more lines dropped\n";
  }
  return r;
}

errors::Expected<void> Exporter::Reload() {
  // Every attempt is counted, and a failed one is also counted in reloadFailures_.
  ++reloads_;
  auto loaded = exporterconfig::Load(options_.configPath, options_.env);
  if (!loaded) {
    ++reloadFailures_;
    lastReloadOK_ = false;
    const auto err = errors::WrapError("reload config", loaded.Err());
    log_.Error(err.Message(), "; the config loaded before stays in use");
    return err;
  }
  for (const auto& w : text::FoldRepeats(loaded->warnings)) log_.Warning(w);
  const size_t modules = loaded->modules.size();
  // Flights made before the reload keep the old configuration alive through their module pointer
  // until they end.
  config_ = std::make_shared<const exporterconfig::Config>(std::move(loaded.Value()));
  lastReloadOK_ = true;
  loadedAt_ = std::chrono::system_clock::now();
  // The new modules may check otherwise: /health asks them anew.
  health_.clear();
  log_.Info("config ", options_.configPath, " reloaded: ", modules, modules == 1 ? " module" : " modules");
  return {};
}

void Exporter::reloadRequest(Answer answer) {
  auto reloaded = Reload();
  if (!reloaded) return answer(textAnswer(500, reloaded.Err().Message()));
  answer(textAnswer(200, reloadedText));
}

// Cancels through the pool; runFlight then logs the reason.
void Exporter::Cancel(const std::string& text) { pool_->Cancel(text); }

std::string Exporter::metricsText() const {
  std::string out;
  // A pointer to member lets one lambda print each per-module counter.
  auto perModule = [&](std::string_view name, std::string_view help, uint64_t ModuleStats::*field) {
    family(out, name, "counter", help);
    for (const auto& [module, st] : stats_)
      sample(out, name, "module=" + checkreport::QuotedLabelValue(module), std::to_string(st.*field));
  };
  perModule("quorvane_check_probes_total", "checks run, by module", &ModuleStats::probes);
  perModule("quorvane_check_probes_failed_total", "checks that failed, by module", &ModuleStats::failed);
  perModule("quorvane_check_probes_shared_total",
            "probes answered by the check of another probe of the same module and target, by module",
            &ModuleStats::shared);
  perModule("quorvane_check_probes_cancelled_total",
            "checks cancelled because every client waiting for them had gone, by module", &ModuleStats::cancelled);
  perModule("quorvane_check_probes_broken_total",
            "checks that broke off with an internal error (out of memory) and were answered 500, by module",
            &ModuleStats::broken);

  family(out, "quorvane_check_probes_in_flight", "gauge", "checks running or waiting for a place");
  // Counts flights running or queued; abandoned and finished ones have already left flights_.
  sample(out, "quorvane_check_probes_in_flight", "", std::to_string(flights_.size()));

  constexpr std::string_view durations = "quorvane_check_probe_duration_seconds";
  family(out, durations, "histogram", "the wall time of the checks, by module");
  for (const auto& [module, st] : stats_) {
    const std::string labels = "module=" + checkreport::QuotedLabelValue(module);
    // A module whose stats came only from shared, cancelled or broken probes has empty buckets, so
    // it shows just +Inf, _sum and _count, all 0.
    for (size_t i = 0; i < st.buckets.size(); ++i) {
      sample(out, std::string(durations) + "_bucket",
             labels + ",le=" + checkreport::QuotedLabelValue(number(durationBounds[i])), std::to_string(st.buckets[i]));
    }
    // Every counted probe falls under +Inf, so its count equals probes.
    sample(out, std::string(durations) + "_bucket", labels + ",le=\"+Inf\"", std::to_string(st.probes));
    sample(out, std::string(durations) + "_sum", labels, number(st.sum));
    sample(out, std::string(durations) + "_count", labels, std::to_string(st.probes));
  }

  family(out, "quorvane_check_config_reloads_total", "counter", "reloads of the config, by result");
  // Successes are the attempts minus the failures.
  sample(out, "quorvane_check_config_reloads_total", "result=\"success\"", std::to_string(reloads_ - reloadFailures_));
  sample(out, "quorvane_check_config_reloads_total", "result=\"failure\"", std::to_string(reloadFailures_));
  family(out, "quorvane_check_config_last_reload_successful", "gauge",
         "whether the last reload of the config succeeded (1) or was refused (0)");
  sample(out, "quorvane_check_config_last_reload_successful", "", lastReloadOK_ ? "1" : "0");
  family(out, "quorvane_check_config_last_reload_success_timestamp_seconds", "gauge",
         "when the config in use was loaded, in seconds since the Unix epoch");
  sample(out, "quorvane_check_config_last_reload_success_timestamp_seconds", "",
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(loadedAt_.time_since_epoch()).count()));

  family(out, "quorvane_check_build_info", "gauge", "the version of quorvane-check, always 1");
  sample(out, "quorvane_check_build_info",
         "version=" + checkreport::QuotedLabelValue(options_.version) +
             ",commit=" + checkreport::QuotedLabelValue(options_.commit) +
             ",build_date=" + checkreport::QuotedLabelValue(options_.buildDate),
         "1");
  return out;
}

std::string Exporter::statusPage() const {
  std::string modules;
  // Module names are HTML-escaped and joined with ", ".
  for (const auto& [name, m] : config_->modules) modules += (modules.empty() ? "" : ", ") + EscapeHTML(name);
  std::string out =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head><meta charset=\"utf-8\"><title>quorvane-check exporter</title>\n"
      "<style>body{font-family:sans-serif}td,th{padding:0 .6em;text-align:left}.fail{color:#b00}</style></head>\n"
      "<body>\n"
      "<h1>quorvane-check exporter</h1>\n"
      "<p><a href=\"/metrics\">Metrics</a> of the exporter itself.</p>\n"
      "<p>Probe with <code>/probe?module=NAME&amp;target=URI</code> (add <code>&amp;debug=true</code> for the "
      "check's report and log). Modules: " +
      (modules.empty() ? "none" : modules) +
      ".</p>\n"
      "<h2>Recent probes</h2>\n";
  // With no probe recorded yet, the page ends without a table.
  if (recent_.empty()) return out + "<p>None yet.</p>\n</body>\n</html>\n";
  out +=
      "<table>\n"
      "<tr><th>time</th><th>module</th><th>target</th><th>verdict</th><th>cause</th><th>duration</th></tr>\n";
  for (const auto& r : recent_) {
    // Times are cut to whole seconds before formatting.
    const auto at = std::chrono::floor<std::chrono::seconds>(r.at);
    out += "<tr" + std::string(r.ok ? "" : " class=\"fail\"") + "><td>" + EscapeHTML(diagnosis::RFC3339(at)) +
           "</td><td>" + EscapeHTML(r.module) + "</td><td>" + EscapeHTML(r.target) + "</td><td>" +
           (r.ok ? "PASS" : "FAIL") + "</td><td>" +
           (r.cause ? "<span title=\"" + EscapeHTML(r.cause->text) + "\">" + EscapeHTML(r.cause->id) + "</span>" : "") +
           "</td><td>" + EscapeHTML(checkreport::Millis(r.duration)) + "</td></tr>\n";
  }
  return out + "</table>\n</body>\n</html>\n";
}

}  // namespace exporter
