#include "internal/export/exporter/exporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/check/checkreport/testfixtures.h"

// The test binary's allocator, which a test may tell to fail: after allocationsUntilFailure more
// allocations (when zero or more), the next one throws std::bad_alloc, once.
std::atomic<int> allocationsUntilFailure{-1};

void* operator new(std::size_t n) {
  if (int left = allocationsUntilFailure.load(); left >= 0) {
    allocationsUntilFailure = left - 1;
    if (left == 0) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so free is its match; GCC sees only the
// names and would call it a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace exporter {
namespace {

using namespace std::chrono_literals;
using httpserver::Request;
using httpserver::Response;

constexpr std::string_view password = "not-to-be-shown";

constexpr std::string_view configText =
    "modules:\n"
    "  stun: {timeout: 10s}\n"
    "  turn_pw:\n"
    "    user: demo\n"
    "    password_env: TEST_PASSWORD\n"
    "    allowed_targets: [\"turn:127.0.0.1\"]\n";

const char* testEnv(const char* name) { return std::string_view(name) == "TEST_PASSWORD" ? password.data() : nullptr; }

// Checks that take a set time on the loop and pass, or end early when their scope ends; each
// is counted, with the time limit it was given.
struct FakeChecks {
  int calls = 0;
  std::chrono::nanoseconds lastTimeout{0};
  std::chrono::milliseconds takes = 50ms;
  std::optional<diagnosis::Cause> cause;  // when set, the checks fail with it
  // When set, what the checks find (for its target, the one asked for); else PassingSTUN's.
  std::optional<targetcheck::Result> finds;
  bool runOutOfMemory = false;            // when set, the next check's allocations fail
  int logLines = 0;                       // lines each check adds to its log
  std::string stoppedBy;                  // why the last check stopped early

  CheckFunc Func() {
    return [this](CheckRequest r, const deadline::Scope& s) { return run(std::move(r), s); };
  }
  task::Task<targetcheck::Result> run(CheckRequest r, const deadline::Scope& s) {
    ++calls;
    lastTimeout = r.timeout;
    r.log->Info("fake check under way");
    for (int i = 0; i < logLines; ++i) r.log->Debug("message ", i, " from the server");
    const bool slept = co_await task::Sleep(s, s.Loop().Now() + takes);
    if (std::exchange(runOutOfMemory, false)) allocationsUntilFailure = 0;
    auto result = finds.value_or(checkreport::testfixtures::PassingSTUN());
    result.target = r.target;
    if (!slept) {
      stoppedBy = s.Err().Message();
      result.ok = false;
      result.cause = diagnosis::Cause{"failed", s.Err().Message()};
    } else if (cause) {
      result.ok = false;
      result.cause = cause;
    }
    co_return result;
  }
};

// An exporter on its own loop with fake checks, and requests handled straight away.
class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quorvane-exporter-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    configPath_ = dir_ + "/q.yml";
    writeConfig(configText);
    startExporter(DefaultParallel);
  }
  // (Re)starts the exporter with the config file, fake checks and at most parallel of them.
  void startExporter(size_t parallel) {
    exporter_.reset();
    auto config = exporterconfig::Load(configPath_, testEnv);
    ASSERT_TRUE(config) << config.Err().Message();
    Options o;
    o.configPath = configPath_;
    o.env = testEnv;
    o.version = "1.2.3";
    o.commit = "abc";
    o.buildDate = "today";
    o.logSink = [this](std::string_view line) { log_ += line; };
    o.check = checks_.Func();
    o.parallel = parallel;
    auto e = Exporter::New(loop_, std::move(o), std::move(config.Value()));
    ASSERT_TRUE(e) << e.Err().Message();
    exporter_ = std::move(e.Value());
  }
  void TearDown() override {
    exporter_.reset();
    std::filesystem::remove_all(dir_);
  }

  void writeConfig(std::string_view text) { std::ofstream(configPath_, std::ios::trunc) << text; }

  // Starts a request; its answer lands in the slot returned.
  std::shared_ptr<std::optional<Response>> start(const std::string& method, const std::string& path,
                                                 std::vector<std::pair<std::string, std::string>> query = {},
                                                 std::vector<httpserver::Field> headers = {}) {
    Request r;
    r.method = method;
    r.path = path;
    r.query = std::move(query);
    r.headers = std::move(headers);
    auto slot = std::make_shared<std::optional<Response>>();
    exporter_->Handle(r, [slot](Response resp) {
      EXPECT_FALSE(slot->has_value()) << "answered twice";
      slot->emplace(std::move(resp));
    });
    return slot;
  }
  // Runs the loop until every slot has its answer, for at most 5 s.
  void await(const std::vector<std::shared_ptr<std::optional<Response>>>& slots) {
    eventloop::Timer guard;
    bool late = false;
    guard.Start(loop_, loop_.Now() + 5s, [&late] { late = true; });
    auto ran = loop_.RunUntil(
        [&] { return late || std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s->has_value(); }); });
    ASSERT_TRUE(ran) << ran.Err().Message();
    ASSERT_FALSE(late) << "no answer within 5 s";
  }
  Response get(const std::string& method, const std::string& path,
               std::vector<std::pair<std::string, std::string>> query = {},
               std::vector<httpserver::Field> headers = {}) {
    auto slot = start(method, path, std::move(query), std::move(headers));
    await({slot});
    return slot->value_or(Response{});
  }

  eventloop::Loop loop_;
  FakeChecks checks_;
  std::string dir_, configPath_, log_;
  std::unique_ptr<Exporter> exporter_;
};

const std::vector<std::pair<std::string, std::string>> stunProbe = {{"module", "stun"}, {"target", "stun:127.0.0.1"}};

std::string headerValue(const Response& r, std::string_view name) {
  for (const auto& f : r.headers) {
    if (f.name == name) return f.value;
  }
  return "<none>";
}

TEST_F(ExporterTest, ConcurrentProbesOfOneModuleAndTargetShareOneCheck) {
  auto first = start("GET", "/probe", stunProbe);
  auto second = start("GET", "/probe", {{"target", "STUN:127.0.0.1:3478"}, {"module", "stun"}});
  auto otherTarget = start("GET", "/probe", {{"module", "stun"}, {"target", "stun:127.0.0.1?transport=tcp"}});
  EXPECT_EQ(exporter_->InFlight(), 2u);
  await({first, second, otherTarget});
  EXPECT_EQ(checks_.calls, 2);
  EXPECT_EQ((*first)->status, 200);
  EXPECT_EQ((*first)->body, (*second)->body);
  EXPECT_NE((*first)->body, (*otherTarget)->body);
  EXPECT_EQ(exporter_->InFlight(), 0u);

  // Once the check has ended, the next probe runs one of its own.
  auto later = get("GET", "/probe", stunProbe);
  EXPECT_EQ(checks_.calls, 3);
  const std::string metrics = get("GET", "/metrics").body;
  EXPECT_NE(metrics.find("quorvane_check_probes_total{module=\"stun\"} 3\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("quorvane_check_probes_shared_total{module=\"stun\"} 1\n"), std::string::npos) << metrics;
}

// A check that runs out of memory fails its probe with a server error, and the exporter goes
// on: the next probe of the same module and target is checked and answered as usual.
TEST_F(ExporterTest, ProbeThatRunsOutOfMemoryAnswers500AndTheNextSucceeds) {
  checks_.runOutOfMemory = true;
  const Response broken = get("GET", "/probe", stunProbe);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "probe failed: out of memory\n");
  EXPECT_EQ(allocationsUntilFailure.load(), -1);
  EXPECT_NE(log_.find("failed: out of memory"), std::string::npos) << log_;
  EXPECT_EQ(exporter_->InFlight(), 0u);

  const Response next = get("GET", "/probe", stunProbe);
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_NE(next.body.find("probe_success"), std::string::npos) << next.body;
  const std::string metrics = get("GET", "/metrics").body;
  EXPECT_NE(metrics.find("quorvane_check_probes_broken_total{module=\"stun\"} 1\n"), std::string::npos) << metrics;
}

TEST_F(ExporterTest, ScrapeTimeoutBoundsTheCheck) {
  struct Case {
    std::vector<httpserver::Field> headers;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {{}, 10s},
      {{{"X-Prometheus-Scrape-Timeout-Seconds", "4"}}, 3500ms},
      {{{"x-prometheus-scrape-timeout-seconds", "60"}}, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.count());
    (void)get("GET", "/probe", stunProbe, c.headers);
    // The request's time is counted from its arrival, so a little of it is gone.
    EXPECT_LE(checks_.lastTimeout, c.want);
    EXPECT_GT(checks_.lastTimeout, c.want - 100ms);
  }
}

TEST_F(ExporterTest, AnswersOpenMetricsOnlyWhenAskedAndValid) {
  const httpserver::Field prometheus{"Accept",
                                     "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5"};
  struct Case {
    std::string name;
    std::vector<httpserver::Field> headers;
    bool debug;
    std::string_view wantType;
  };
  const Case cases[] = {
      {"no Accept", {}, false, TextFormatType},
      {"OpenMetrics asked for", {prometheus}, false, OpenMetricsType},
      {"the text format preferred",
       {{"Accept", "text/plain;version=0.0.4,application/openmetrics-text;q=0.5"}},
       false,
       TextFormatType},
      {"debug comments are not OpenMetrics", {prometheus}, true, TextFormatType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = stunProbe;
    if (c.debug) query.emplace_back("debug", "true");
    const Response r = get("GET", "/probe", query, c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, c.wantType);
    EXPECT_NE(r.body.find("\nprobe_success 1\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nprobe_duration_seconds 0.001\n"), std::string::npos) << r.body;
    if (c.wantType == OpenMetricsType) {
      EXPECT_TRUE(ValidOpenMetrics(r.body)) << r.body;
      continue;
    }
    EXPECT_EQ(r.body.find("# EOF"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("# UNIT"), std::string::npos) << r.body;
    const bool hasReport = r.body.find("\n# stun:127.0.0.1:3478?transport=udp  PASS\n") != std::string::npos;
    const bool hasLog = r.body.find("fake check under way\n") != std::string::npos;
    EXPECT_EQ(hasReport, c.debug) << r.body;
    EXPECT_EQ(hasLog, c.debug) << r.body;
  }
}

TEST_F(ExporterTest, RefusesBadRequestsWithTheReason) {
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> query;
    int wantStatus;
    std::string wantBody;
    std::string wantAllow;
  };
  const Case cases[] = {
      {"GET", "/probe", {{"target", "stun:127.0.0.1"}}, 400, "parameter \"module\" is missing\n", "<none>"},
      {"GET",
       "/probe",
       {{"module", "turn_pw"}, {"target", "turn:192.0.2.1"}},
       400,
       "module \"turn_pw\" does not allow target \"turn:192.0.2.1:3478?transport=udp\"\n",
       "<none>"},
      {"POST", "/probe", stunProbe, 405, "method not allowed\n", "GET, HEAD"},
      {"GET", "/-/reload", {}, 405, "method not allowed\n", "POST"},
      {"GET", "/nothing", {}, 404, "not found\n", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Response r = get(c.method, c.path, c.query);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(headerValue(r, "Allow"), c.wantAllow);
  }
  EXPECT_EQ(checks_.calls, 0);
}

TEST_F(ExporterTest, StatusPageEscapesWhatServersSay) {
  // A cause's text carries the reason phrase a server sent, which is the server's to choose.
  checks_.cause = diagnosis::Cause{"failed", "allocate: error 500: <script>alert(\"x\")</script> & 'more'"};
  (void)get("GET", "/probe", {{"module", "turn_pw"}, {"target", "turn:127.0.0.1"}});
  const Response page = get("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(page.body.find("<script>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;more&#39;"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<td>turn_pw</td><td>turn:127.0.0.1:3478?transport=udp</td><td>FAIL</td>"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<a href=\"/metrics\">"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find(password), std::string::npos) << page.body;
}

TEST_F(ExporterTest, ReloadRefusesABrokenConfigAndKeepsTheOldOne) {
  writeConfig("modules:\n  stun:\n    timeout: 2s\n    password: inline\n");
  const Response refused = get("POST", "/-/reload");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body.rfind("reload config: " + configPath_ + ":4:5: module stun: ", 0), 0u) << refused.body;
  EXPECT_NE(log_.find(configPath_ + ":4:5"), std::string::npos) << log_;
  EXPECT_EQ(get("GET", "/probe", {{"module", "turn_pw"}, {"target", "turn:127.0.0.1"}}).status, 200);
  std::string metrics = get("GET", "/metrics").body;
  EXPECT_NE(metrics.find("quorvane_check_config_last_reload_successful 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("quorvane_check_config_reloads_total{result=\"failure\"} 1\n"), std::string::npos) << metrics;

  writeConfig("modules:\n  other: {}\n");
  const Response reloaded = get("POST", "/-/reload");
  EXPECT_EQ(reloaded.status, 200) << reloaded.body;
  EXPECT_EQ(get("GET", "/probe", stunProbe).body, "unknown module \"stun\"\n");
  metrics = get("GET", "/metrics").body;
  EXPECT_NE(metrics.find("quorvane_check_config_last_reload_successful 1\n"), std::string::npos) << metrics;
}

TEST_F(ExporterTest, ProbeInFlightKeepsItsModuleAcrossAReload) {
  checks_.takes = 200ms;
  auto during = start("GET", "/probe", {{"module", "turn_pw"}, {"target", "turn:127.0.0.1"}, {"debug", "true"}});
  writeConfig("modules:\n  other: {}\n");
  ASSERT_TRUE(exporter_->Reload());
  await({during});
  EXPECT_EQ((*during)->status, 200);
  EXPECT_NE((*during)->body.find("module turn_pw, target turn:127.0.0.1:3478?transport=udp"), std::string::npos)
      << (*during)->body;
}

TEST_F(ExporterTest, CancelEndsTheChecksAndAnswersTheirProbes) {
  checks_.takes = 60s;
  auto slot = start("GET", "/probe", stunProbe);
  exporter_->Cancel("interrupted by SIGTERM");
  await({slot});
  EXPECT_NE((*slot)->body.find("\nprobe_success 0\n"), std::string::npos) << (*slot)->body;
  EXPECT_EQ(exporter_->InFlight(), 0u);
}

// A check whose server floods it leaves a debug answer within the log's bounds, saying how much
// it dropped.
TEST_F(ExporterTest, DebugAnswerKeepsTheLogWithinItsBounds) {
  checks_.takes = 1ms;
  checks_.logLines = 100'000;
  auto debug = stunProbe;
  debug.emplace_back("debug", "true");
  const Response r = get("GET", "/probe", debug);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), ProbeLogBytes + 16 * 1024);
  // The first lines are kept, then messages up to the bound; the last line is dropped too.
  EXPECT_NE(r.body.find(" fake check under way\n"), std::string::npos) << r.body.substr(0, 2000);
  EXPECT_NE(r.body.find("\n# " + std::to_string(100'000 + 3 - ProbeLogLines) + " more lines dropped\n"),
            std::string::npos)
      << r.body.substr(r.body.size() - 500);
}

// A check whose every client has gone stops at once and is not counted as a probe; one that
// another client still waits for runs on.
TEST_F(ExporterTest, CheckWhoseClientsLeftIsCancelled) {
  checks_.takes = 60s;
  bool firstWaits = true, secondWaits = true;
  Request r;
  r.method = "GET";
  r.path = "/probe";
  r.query = stunProbe;
  exporter_->Handle(r, [](Response) {}, [&firstWaits] { return firstWaits; });
  exporter_->Handle(r, [](Response) {}, [&secondWaits] { return secondWaits; });
  firstWaits = false;
  exporter_->Abandoned();
  EXPECT_EQ(exporter_->InFlight(), 1u);
  secondWaits = false;
  exporter_->Abandoned();
  EXPECT_EQ(exporter_->InFlight(), 0u);
  eventloop::Timer guard;
  bool late = false;
  guard.Start(loop_, loop_.Now() + 5s, [&late] { late = true; });
  ASSERT_TRUE(loop_.RunUntil([&] { return late || !checks_.stoppedBy.empty(); }));
  EXPECT_EQ(checks_.stoppedBy, "cancelled: every client waiting for it has gone");
  EXPECT_NE(log_.find("probe of stun:127.0.0.1:3478?transport=udp with module stun cancelled: every client waiting for it has gone"),
            std::string::npos)
      << log_;
  const std::string metrics = get("GET", "/metrics").body;
  EXPECT_NE(metrics.find("quorvane_check_probes_cancelled_total{module=\"stun\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("quorvane_check_probes_total{module=\"stun\"} 0\n"), std::string::npos) << metrics;
}

// The label names of each metric's samples in a text exposition.
std::map<std::string, std::set<std::set<std::string>>> labelSets(const std::string& exposition) {
  std::map<std::string, std::set<std::set<std::string>>> out;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t brace = line.find('{'), space = line.find(' ');
    const std::string name = line.substr(0, std::min(brace, space));
    std::set<std::string> labels;
    for (size_t at = brace; brace < space && at != std::string::npos && line[at] != '}';) {
      const size_t eq = line.find('=', at + 1);
      labels.insert(line.substr(at + 1, eq - at - 1));
      at = line.find_first_of(",}", line.find('"', line.find('"', eq) + 1));
    }
    out[name].insert(labels);
  }
  return out;
}

// A probe's samples carry what varies within the probe and nothing the scrape already names:
// no target, no position; the kind and transport once, in probe_target_info.
TEST_F(ExporterTest, ProbeSamplesCarryOnlyWhatVariesWithinTheProbe) {
  using namespace checkreport::testfixtures;
  using Sets = std::set<std::set<std::string>>;
  const Sets none = {{}};
  struct Case {
    std::string name;
    targetcheck::Result finds;
    std::string target;
    std::map<std::string, Sets> want;
    std::string info;
  };
  const Case cases[] = {
      {"a TURN check over TLS",
       PassingTURNS(),
       "turns:127.0.0.1",
       {{"probe_success", none},
        {"probe_duration_seconds", none},
        {"probe_stage_duration_seconds", {{"stage"}}},
        {"probe_relay_rtt_seconds", {{"stat"}}},
        {"probe_relay_loss_ratio", none},
        {"probe_tls_cert_expiry_timestamp_seconds", none},
        {"probe_tls_version_info", {{"version", "cipher"}}},
        {"probe_warning", {{"warning"}}},
        {"probe_target_info", {{"kind", "transport"}}}},
       "probe_target_info{kind=\"turn\",transport=\"tcp\"} 1\n"},
      {"a failed TURN check",
       FailingTURN(),
       "turn:127.0.0.1",
       {{"probe_success", none},
        {"probe_duration_seconds", none},
        {"probe_stage_duration_seconds", {{"stage"}}},
        {"probe_failure_cause", {{"cause"}}},
        {"probe_target_info", {{"kind", "transport"}}}},
       "probe_target_info{kind=\"turn\",transport=\"udp\"} 1\n"},
  };
  writeConfig("modules:\n  any: {}\n");
  ASSERT_TRUE(exporter_->Reload());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checks_.finds = c.finds;
    const Response r = get("GET", "/probe", {{"module", "any"}, {"target", c.target}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(labelSets(r.body), c.want) << r.body;
    EXPECT_NE(r.body.find("\n" + c.info), std::string::npos) << r.body;
  }
}

TEST_F(ExporterTest, HealthyAlwaysAndReadyOnceTheFrontEndSaysSo) {
  struct Case {
    std::string path;
    bool ready;
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"/-/healthy", false, 200, "healthy\n"}, {"/-/ready", false, 503, "not ready\n"},
      {"/-/healthy", true, 200, "healthy\n"},  {"/-/ready", true, 200, "ready\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.ready ? " when ready" : " before"));
    exporter_->SetReady(c.ready);
    const Response r = get("GET", c.path);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(get("POST", c.path).status, 405);
  }
}

// /health answers in one line from the last check while it is younger than the module's
// health_max_age (a probe's check counts), and by a check of its own otherwise.
TEST_F(ExporterTest, HealthAnswersFromARecentCheckOrANewOne) {
  writeConfig(
      "modules:\n"
      "  cached: {}\n"
      "  fresh: {health_max_age: 0s}\n");
  ASSERT_TRUE(exporter_->Reload());
  struct Case {
    std::string name;
    std::string module;
    std::optional<diagnosis::Cause> cause;
    int wantChecks;  // after a probe and two /health requests
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"cached, passing", "cached", std::nullopt, 1, 200, "passed\n"},
      {"always new, failing", "fresh", diagnosis::Cause{"no_answer", "no answer\nin time"}, 3, 503,
       "no_answer: no answer\\nin time\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checks_.calls = 0;
    checks_.cause = c.cause;
    const std::vector<std::pair<std::string, std::string>> query = {{"module", c.module}, {"target", "stun:127.0.0.1"}};
    EXPECT_EQ(get("GET", "/probe", query).status, 200);
    for (int i = 0; i < 2; ++i) {
      const Response r = get("GET", "/health", query);
      EXPECT_EQ(r.status, c.wantStatus);
      EXPECT_EQ(r.body, c.wantBody);
    }
    EXPECT_EQ(checks_.calls, c.wantChecks);
  }
  // A reload forgets what the old modules found.
  ASSERT_TRUE(exporter_->Reload());
  checks_.calls = 0;
  EXPECT_EQ(get("GET", "/health", {{"module", "cached"}, {"target", "stun:127.0.0.1"}}).status, 503);
  EXPECT_EQ(checks_.calls, 1);
  EXPECT_EQ(get("GET", "/health", {{"module", "cached"}}).body, "parameter \"target\" is missing\n");
}

// A probe that waited for a place until its time was up is answered as not run, never as a
// server that did not answer: no check is made for it.
TEST_F(ExporterTest, ProbeThatOnlyWaitedIsNotRunQueued) {
  startExporter(1);

  checks_.takes = 600ms;
  auto holding = start("GET", "/probe", stunProbe);
  // 0.25 s at the least, from a scrape timeout of half a second: gone while the first holds the place.
  auto waiting = start("GET", "/probe", {{"module", "stun"}, {"target", "stun:127.0.0.2"}},
                       {{"X-Prometheus-Scrape-Timeout-Seconds", "0.5"}});
  await({holding, waiting});
  EXPECT_EQ(checks_.calls, 1);
  EXPECT_NE((*waiting)->body.find("\nprobe_failure_cause{cause=\"not_run_queued\"} 1\n"), std::string::npos)
      << (*waiting)->body;
}

}  // namespace
}  // namespace exporter
