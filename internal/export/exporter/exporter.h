// quorvane-check as a Prometheus exporter: /probe checks one target and answers its metrics,
// /health answers a load balancer in one line, /metrics tells the exporter's own figures, /
// lists the recent probes, /-/reload reads the configuration again, /-/healthy and /-/ready
// tell whether it runs and serves.
// Waiting: Handle answers now or later from the loop; nothing here runs the loop but the
// destructor, until the checks it ended are over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/check/checkreport/checkreport.h"
#include "internal/check/credentials/credentials.h"
#include "internal/base/deadline/deadline.h"
#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/export/exporterconfig/exporterconfig.h"
#include "internal/export/httpserver/httpserver.h"
#include "internal/base/logging/logging.h"
#include "internal/check/targetcheck/targetcheck.h"
#include "internal/check/targeturi/targeturi.h"
#include "internal/base/task/task.h"
#include "internal/check/jobpool/jobpool.h"

namespace exporter {

// The content types of metrics: the Prometheus text format, and OpenMetrics for clients that
// ask for it.
inline constexpr std::string_view TextFormatType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view OpenMetricsType = "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The header in which Prometheus sends its scrape timeout, in seconds ("10", "0.5").
inline constexpr std::string_view ScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";
// What a probe leaves of the scrape timeout for the answer to travel, and the least time a
// probe gets however short the scrape timeout is.
inline constexpr std::chrono::milliseconds ScrapeMargin{500};
inline constexpr std::chrono::milliseconds MinProbeTimeout{250};

// The default listening address and bounds of the checks in flight: at most Parallel at once,
// and of the TURN checks at most PerServer against one server, so that the exporter does not
// itself use up a user quota it would then report.
inline constexpr std::string_view DefaultListen = "127.0.0.1:9799";
inline constexpr std::size_t DefaultParallel = 50;
inline constexpr std::size_t DefaultPerServer = 4;
// The probes the status page lists, newest first.
inline constexpr std::size_t RecentProbes = 100;
// What a probe keeps of its log, which debug=true shows: its first lines up to these bounds;
// the answer then says how many more were dropped ("# 2000 more lines dropped"). A server that
// floods the probe with messages costs it no more memory than this.
inline constexpr std::size_t ProbeLogLines = 1000;
inline constexpr std::size_t ProbeLogBytes = 128 * 1024;

// The probe's time limit: the module's timeout, or the scrape timeout (the header's value, a
// positive decimal number of seconds) less ScrapeMargin when that is shorter, but never below
// MinProbeTimeout. A header that is not such a number is ignored.
std::chrono::milliseconds ProbeTimeout(std::chrono::milliseconds moduleTimeout,
                                       std::optional<std::string_view> scrapeTimeout);

// Whether an Accept header asks for OpenMetrics 1.0.0 (application/openmetrics-text without a
// version or with version=1.0.0) with a weight above zero and at least that of the text format
// (text/plain without a version or with version=0.0.4). No header asks for the text format.
bool WantsOpenMetrics(std::optional<std::string_view> accept);

// Whether text is an OpenMetrics text exposition that a strict parser takes: valid UTF-8; lines
// of "# HELP", "# TYPE" (a known type) and "# UNIT" (the family's name ending in "_" and the
// unit) before the samples of their family; samples named [a-zA-Z_:][a-zA-Z0-9_:]* with labels
// name="value" (backslash, quote and line feed escaped, no name twice) and a number, NaN or
// +/-Inf as value; each family's lines together; and "# EOF" as the last line. Any other comment
// makes it invalid.
bool ValidOpenMetrics(std::string_view text);

// An OpenMetrics exposition of gauges, as checkreport::OpenMetrics writes one, in the
// Prometheus text format: without the "# UNIT" lines and "# EOF", HELP texts escaped as that
// format does (backslash and line feed only).
std::string TextFormat(std::string_view openMetrics);

// s for HTML text and attribute values: & < > " ' as character references, and control
// characters and bytes outside valid UTF-8 escaped as text::EscapeControls does.
std::string EscapeHTML(std::string_view s);

// The texts of the answers of /-/healthy and /-/ready, and of /health for a check that passed.
inline constexpr std::string_view HealthyText = "healthy";
inline constexpr std::string_view ReadyText = "ready";
inline constexpr std::string_view NotReadyText = "not ready";
inline constexpr std::string_view PassedText = "passed";
inline constexpr std::string_view FailedText = "failed";

// The one line /health answers for a check: PassedText when it passed, else the cause's id
// and text ("wrong_credentials: wrong password or realm: ..."), FailedText without a cause; its
// control characters escaped.
std::string HealthLine(const targetcheck::Result& result);

// The texts of the answers to bad /probe and /health requests (400).
inline constexpr std::string_view NoModuleText = "parameter \"module\" is missing";
inline constexpr std::string_view NoTargetText = "parameter \"target\" is missing";

// What a /probe request asks for, checked against config.
struct ProbeParams {
  const exporterconfig::Module* module = nullptr;  // config's
  targeturi::Target target;
  bool debug = false;
};
// Reads module, target and debug from the query (other parameters are ignored). Errors, each
// a 400's reason: NoModuleText, NoTargetText, "parameter \"module\" is given more than once"
// (likewise target and debug), "unknown module \"x\"", the target's parse error, "module
// \"turn_udp\" does not allow target \"turn:h:3478?transport=udp\"" (exporterconfig::Allows),
// "invalid debug value \"x\": want true or false".
errors::Expected<ProbeParams> ParseProbeParams(const httpserver::Request& request,
                                               const exporterconfig::Config& config);

// One check as a probe asks for it.
struct CheckRequest {
  targeturi::Target target;
  // The module at the time of the request; a reload does not change it.
  std::shared_ptr<const exporterconfig::Module> module;
  std::chrono::nanoseconds timeout{0};
  // The probe's own log, which debug=true shows.
  std::shared_ptr<const logging::Logger> log;
  // What its requests name as SOFTWARE (Options::software), unless the module leaves it out.
  std::string software;
  // For a module with an ICE servers list: the target as the list plans it, whose credentials
  // and origin the check takes instead of the module's.
  std::shared_ptr<const targetcheck::Settings> listed;
};

// Runs a check on scope's loop within request.timeout and scope; the result carries its
// diagnosis and verdict. The task keeps its own request; scope must outlive it.
using CheckFunc = std::function<task::Task<targetcheck::Result>(CheckRequest, const deadline::Scope&)>;

// The settings of a check with module's: its TLS settings (server_name, ca_file, alpn,
// insecure), its password or shared secret with user, ttl, rest_separator and where the secret
// came from, count, relay_check and family; no certificate expiry windows (alert rules on the
// expiry timestamp take their place); timeout, log as the check's log, and software as the
// requests' SOFTWARE unless the module says "software: false".
std::shared_ptr<const targetcheck::Settings> CheckSettings(const exporterconfig::Module& module,
                                                           std::chrono::nanoseconds timeout,
                                                           std::shared_ptr<const logging::Logger> log,
                                                           std::string_view software = {});

// targetcheck::Run of request.target with CheckSettings of request's module, timeout, log and
// software, and the credentials and origin of request.listed when set.
task::Task<targetcheck::Result> RunCheck(CheckRequest request, const deadline::Scope& scope);

struct Options {
  // The configuration file that Reload reads, and the environment its secrets may come from.
  std::string configPath;
  credentials::Lookup env;
  std::size_t parallel = DefaultParallel;
  std::size_t perServer = DefaultPerServer;
  // Shown by quorvane_check_build_info.
  std::string version, commit, buildDate;
  // The program's name and version for the SOFTWARE attribute of the checks' requests,
  // "quorvane-check 1.0.1"; empty: none.
  std::string software;
  // Where the exporter's own lines go (reloads and their failures); empty: standard error.
  logging::Logger::Sink logSink;
  // The check of each probe; empty: RunCheck.
  CheckFunc check;
};

// The answer to a request, given once, now or later.
using Answer = std::function<void(httpserver::Response)>;

// The exporter's resources on one event loop, used from that loop's thread only:
//   GET /probe?module=NAME&target=URI[&debug=true]  one check, answered with its metrics
//                                                   (checkreport::MetricLabels::Probe)
//   GET /health?module=NAME&target=URI              200 or 503 and HealthLine of the last
//                                                   check of that module and target when it
//                                                   is younger than the module's
//                                                   health_max_age, else of a new check
//   GET /metrics                                    the exporter's own metrics
//   GET /                                           a page of the recent probes
//   GET /-/healthy                                  200 while it runs
//   GET /-/ready                                    200 once SetReady(true), else 503
//   POST /-/reload                                  Reload
// Concurrent probes (and /health requests) of one module and target (by canonical form) share
// one check and get the same answer (the module holds every setting of the check, its TLS ones
// too); the check keeps the time limit of the probe that started it. Checks run through a jobpool::Pool bounded by Options::parallel and perServer
// (keyed by the TURN server's address); a probe's time counts from its request, so time spent
// waiting for a place comes out of its limit.
class Exporter {
 public:
  static errors::Expected<std::unique_ptr<Exporter>> New(eventloop::Loop& loop, Options options,
                                                         exporterconfig::Config config);
  // Ends the checks still running (their probes get no answer) and waits for them on the loop,
  // before anything their callbacks use goes.
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Answers request through answer. waiting tells whether its client still waits for the
  // answer (null: always); see Abandoned.
  void Handle(const httpserver::Request& request, Answer answer, std::function<bool()> waiting = nullptr);
  // Handle for an httpserver::Server, which calls Abandoned when a client leaves before its
  // answer; the exporter must outlive the server.
  httpserver::Handler Handler();
  // Cancels each check whose every probe's client has gone (none left waiting): it releases
  // what it holds and ends at once, counted in quorvane_check_probes_cancelled_total rather
  // than as a probe, and logged. A check that another probe still waits for runs on.
  void Abandoned();

  // Reads the configuration file again. A valid one replaces the current one, for the probes
  // that come after (those in flight keep their module); its warnings are logged. An invalid
  // one is refused, and its error ("/etc/q.yml:7:5: module x: ...") logged and returned; the
  // current one stays.
  errors::Expected<void> Reload();

  // Whether /-/ready answers 200: the front end says so once its listener is up (the
  // configuration is loaded before the exporter exists), and no longer when it stops.
  void SetReady(bool ready) { ready_ = ready; }

  // Cancels every check in flight, and any check started later, with text as the cause
  // ("interrupted by SIGTERM"): they release what they hold and end, and their probes are
  // answered with the results. For shutting down.
  void Cancel(const std::string& text);
  // The checks running or waiting for a place.
  std::size_t InFlight() const { return flights_.size(); }

 private:
  struct Waiter {
    bool health = false;  // a /health request rather than a probe
    bool debug = false;
    bool openMetrics = false;
    Answer answer;
    std::function<bool()> waiting;  // null: always
  };
  // The outcome of the last check of a module and target, for /health.
  struct Health {
    eventloop::TimePoint at;
    std::chrono::milliseconds maxAge{0};
    bool ok = false;
    std::string line;
  };
  // The first lines of a probe's log, within ProbeLogLines and ProbeLogBytes.
  struct ProbeLog {
    std::string text;
    std::size_t lines = 0;
    uint64_t dropped = 0;  // the lines past the bounds
    void Add(std::string_view line);
  };
  // One check and the probes waiting for it.
  struct Flight {
    std::string key;
    std::string moduleName;
    CheckRequest request;
    eventloop::TimePoint deadline;
    // The lines of request.log, shared with the log's sink, which may outlive the flight.
    std::shared_ptr<ProbeLog> log = std::make_shared<ProbeLog>();
    std::vector<Waiter> waiters;
    targetcheck::Result result;
    bool abandoned = false;                 // every client left: cancelled, not counted
    deadline::Scope* scope = nullptr;  // the check's, while it runs
  };
  // A probe for the status page.
  struct Record {
    std::chrono::system_clock::time_point at;
    std::string module;
    std::string target;
    bool ok = false;
    std::optional<diagnosis::Cause> cause;
    std::chrono::nanoseconds duration{0};
  };
  // The figures of one module's checks.
  struct ModuleStats {
    uint64_t probes = 0, failed = 0, shared = 0;
    uint64_t broken = 0;  // probes whose check broke off with an exception (answered 500)
    uint64_t cancelled = 0;  // checks cancelled because every client waiting for them left
    std::vector<uint64_t> buckets;  // counts of durations up to each bound of durationBounds
    double sum = 0;
  };

  Exporter(eventloop::Loop& loop, Options options, exporterconfig::Config config);
  void probe(const httpserver::Request& request, Answer answer, std::function<bool()> waiting);
  void health(const httpserver::Request& request, Answer answer, std::function<bool()> waiting);
  // Adds waiter to the check of params in flight, or starts one.
  void join(const ProbeParams& params, std::optional<std::string_view> scrapeTimeout, Waiter waiter);
  void abandon(const std::shared_ptr<Flight>& flight);
  void remember(const Flight& flight);
  void reloadRequest(Answer answer);
  task::Task<void> runFlight(std::shared_ptr<Flight> flight, const deadline::Scope& scope);
  void finished(size_t index, std::exception_ptr failure);
  httpserver::Response probeAnswer(const Flight& flight, const Waiter& waiter) const;
  std::string metricsText() const;
  std::string statusPage() const;

  eventloop::Loop& loop_;
  Options options_;
  logging::Logger log_;
  std::shared_ptr<const exporterconfig::Config> config_;
  uint64_t reloads_ = 0, reloadFailures_ = 0;
  bool lastReloadOK_ = true;
  bool ready_ = false;
  std::map<std::string, Health> health_;  // by module name and canonical target
  std::chrono::system_clock::time_point loadedAt_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // by key: module and canonical target
  std::map<size_t, std::shared_ptr<Flight>> byIndex_;       // by the pool's job index
  size_t added_ = 0;
  std::map<std::string, ModuleStats> stats_;
  std::deque<Record> recent_;
  std::unique_ptr<jobpool::Pool> pool_;  // last: ended first, while what its jobs use lives
};

}  // namespace exporter
