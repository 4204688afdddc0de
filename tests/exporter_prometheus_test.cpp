// A real Prometheus scraping quorvane-check's exporter, which checks a coturn on loopback: the
// relabelling that puts each target into the probe's URL, the samples as Prometheus stores
// them, read back through its HTTP API, and the queries of the monitoring pack's dashboard.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/checkrun.h"
#include "tests/support/coturn.h"
#include "tests/support/exporter.h"
#include "tests/support/http.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/tlsfixtures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* prometheusBinary = "/usr/bin/prometheus";

// The body of a chunked answer, its chunks joined; what cannot be read ends it.
std::string unchunk(std::string_view in) {
  std::string out;
  for (;;) {
    const size_t line = in.find("\r\n");
    if (line == std::string_view::npos) return out;
    const size_t size = std::strtoul(std::string(in.substr(0, line)).c_str(), nullptr, 16);
    if (size == 0 || in.size() < line + 2 + size) return out;
    out += in.substr(line + 2, size);
    in.remove_prefix(std::min(in.size(), line + 2 + size + 2));
  }
}

// A Prometheus of the test's own: a free loopback port, its storage in a temporary folder that
// goes with it, stopped by its PID.
class Prometheus {
 public:
  explicit Prometheus(const std::string& config) {
    char dir[] = "/tmp/quorvane-prometheus-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::ofstream(dir_ + "/prometheus.yml") << config;
    port_ = testsupport::FreePortPair();
    testsupport::RunOptions options;
    options.limit = 120s;
    run_ = std::make_unique<testsupport::Started>(
        prometheusBinary,
        std::vector<std::string>{"--config.file=" + dir_ + "/prometheus.yml",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                 "--storage.tsdb.path=" + dir_ + "/data", "--log.level=warn"},
        options);
    ready_ = port_ != 0 && run_->Pid() > 0 && testsupport::WaitForListener(port_, 30s);
  }
  ~Prometheus() {
    if (run_) {
      if (run_->Pid() > 0) ::kill(run_->Pid(), SIGTERM);
      (void)run_->Finish();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  bool Ready() const { return ready_; }
  // The result of an instant query: each series' labels and value; empty when the query fails.
  std::vector<testsupport::Json> Query(const std::string& promQL) const {
    return Get("/api/v1/query?query=" + testsupport::QueryEscape(promQL)).value_or(std::vector<testsupport::Json>{});
  }
  // The items of data (or data.result) of an API answer; nullopt when Prometheus refused the
  // request (a query that is not valid PromQL).
  std::optional<std::vector<testsupport::Json>> Get(const std::string& target) const {
    auto r = testsupport::HTTPGet(port_, target);
    if (r.Header("Transfer-Encoding") == "chunked") r.body = unchunk(r.body);
    auto doc = testsupport::ParseJson(r.body);
    if (r.status != 200 || !doc || (*doc)["status"].text != "success") return std::nullopt;
    const auto& data = (*doc)["data"];
    return data.kind == testsupport::Json::Kind::Array ? data.items : data["result"].items;
  }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::Started> run_;
  bool ready_ = false;
};

// A scrape job that probes targets through the exporter's module, with the relabelling of a
// multi-target exporter: the target goes into the URL and becomes the instance, and the address
// scraped is the exporter's.
std::string probeJob(const std::string& job, const std::string& module, const std::vector<std::string>& targets,
                     int exporterPort) {
  std::string out = "  - job_name: " + job + "\n";
  out += "    metrics_path: /probe\n";
  out += "    params:\n";
  out += "      module: [" + module + "]\n";
  out += "    static_configs:\n";
  out += "      - targets:\n";
  for (const auto& t : targets) out += "          - \"" + t + "\"\n";
  out += "    relabel_configs:\n";
  out += "      - source_labels: [__address__]\n";
  out += "        target_label: __param_target\n";
  out += "      - source_labels: [__param_target]\n";
  out += "        target_label: instance\n";
  out += "      - source_labels: [__param_module]\n";
  out += "        target_label: module\n";
  out += "      - target_label: __address__\n";
  out += "        replacement: 127.0.0.1:" + std::to_string(exporterPort) + "\n";
  return out;
}

TEST(ExporterPrometheus, ScrapesEveryPathAndTheCauseOfAFailure) {
  if (access(prometheusBinary, X_OK) != 0) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  testsupport::Coturn coturn;
  if (!coturn.Ready()) GTEST_SKIP() << coturn.Why();
  const std::string server = "127.0.0.1:" + std::to_string(coturn.Port());
  const std::string turnUDP = "turn:" + server + "?transport=udp", turnTCP = "turn:" + server + "?transport=tcp";
  const std::string stunUDP = "stun:" + server + "?transport=udp";

  testsupport::SecretFiles files("quorvane-exporter-prometheus");
  ASSERT_TRUE(files.Made());
  const std::string password = files.Write(testsupport::TurnPassword() + "\n");
  const std::string wrong = files.Write("not-the-password\n");
  const std::string allowed = "[\"" + turnUDP + "\", \"" + turnTCP + "\"]";
  auto turn = [&allowed](const std::string& name, const std::string& passwordFile) {
    return "  " + name + ":\n    user: demo\n    password_file: " + passwordFile + "\n    allowed_targets: " + allowed +
           "\n";
  };
  const std::string config =
      files.Write("modules:\n  stun: {timeout: 2s}\n" + turn("turn", password) + turn("turn_wrong", wrong));
  testsupport::Exporter exporter(config);
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();

  const std::string prometheusConfig =
      "global:\n"
      "  scrape_interval: 1s\n"
      "  scrape_timeout: 1s\n"
      "scrape_configs:\n" +
      probeJob("stun", "stun", {stunUDP}, exporter.Port()) +
      probeJob("turn", "turn", {turnUDP, turnTCP}, exporter.Port()) +
      probeJob("turn_wrong", "turn_wrong", {turnUDP}, exporter.Port()) +
      "  - job_name: exporter\n"
      "    static_configs:\n"
      "      - targets: [\"127.0.0.1:" +
      std::to_string(exporter.Port()) + "\"]\n";
  Prometheus prometheus(prometheusConfig);
  ASSERT_TRUE(prometheus.Ready()) << "prometheus did not start";

  // job and instance of each series, and the value wanted for it.
  const std::map<std::pair<std::string, std::string>, std::string> want = {
      {{"stun", stunUDP}, "1"}, {{"turn", turnUDP}, "1"}, {{"turn", turnTCP}, "1"}, {{"turn_wrong", turnUDP}, "0"}};
  std::map<std::pair<std::string, std::string>, std::string> got;
  std::string cause, exporterUp;
  for (const auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(500ms)) {
    got.clear();
    for (const auto& s : prometheus.Query("probe_success")) {
      got[{s["metric"]["job"].text, s["metric"]["instance"].text}] = s["value"][1].text;
    }
    cause.clear();
    for (const auto& s : prometheus.Query("probe_failure_cause{job=\"turn_wrong\"} == 1")) {
      cause = s["metric"]["cause"].text;
    }
    exporterUp.clear();
    for (const auto& s : prometheus.Query("quorvane_check_probes_total{module=\"turn\"} > 0")) {
      exporterUp = s["value"][1].text;
    }
    if (got == want && cause == "wrong_credentials" && !exporterUp.empty()) break;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(cause, "wrong_credentials");
  EXPECT_FALSE(exporterUp.empty()) << "the exporter's own metrics were not scraped";
  EXPECT_EQ(exporter.Stop().status, 0);
}

// s with every "$name" of vars replaced by its value.
std::string expand(std::string s, const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    for (size_t at; (at = s.find(name)) != std::string::npos;) s.replace(at, name.size(), value);
  }
  return s;
}

// Every query of the dashboard, its variables set to match everything, against a Prometheus
// that has scraped the exporter checking a loopback coturn (a passing module over UDP and TLS,
// and a failing one) and evaluated the pack's rules: each is valid PromQL and finds data, and
// each variable has values.
TEST(ExporterPrometheus, DashboardQueriesFindTheirData) {
  if (access(prometheusBinary, X_OK) != 0) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  const std::string pack = std::string(QUORVANE_SOURCE_DIR) + "/monitoring";
  std::ifstream in(pack + "/dashboards/quorvane-check.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto dashboard = testsupport::ParseJson(text);
  ASSERT_TRUE(dashboard) << "the dashboard is not JSON";

  testsupport::TestCertificates certs;
  if (!certs.Ready()) GTEST_SKIP() << certs.Why();
  testsupport::CoturnOptions o;
  o.certFile = certs.FullChain();
  o.keyFile = certs.KeyFile();
  testsupport::Coturn coturn(o);
  if (!coturn.Ready()) GTEST_SKIP() << coturn.Why();
  const std::string turnUDP = "turn:127.0.0.1:" + std::to_string(coturn.Port()) + "?transport=udp";
  const std::string turnsTCP = "turns:localhost:" + std::to_string(coturn.TLSPort()) + "?transport=tcp";
  testsupport::SecretFiles files("quorvane-exporter-dashboard");
  ASSERT_TRUE(files.Made());
  auto turn = [&](const std::string& name, const std::string& password) {
    return "  " + name + ":\n    user: demo\n    password_file: " + files.Write(password + "\n") +
           "\n    ca_file: " + certs.CAFile() + "\n    allowed_targets: [\"" + turnUDP + "\", \"" + turnsTCP + "\"]\n";
  };
  testsupport::Exporter exporter(
      files.Write("modules:\n" + turn("turn", testsupport::TurnPassword()) + turn("turn_wrong", "not-the-password")));
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const std::string exporterAddress = "127.0.0.1:" + std::to_string(exporter.Port());
  Prometheus prometheus(
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
      "rule_files: [\"" + pack + "/alerts.yml\", \"" + pack + "/rules.yml\"]\n"
      "scrape_configs:\n" +
      probeJob("turn", "turn", {turnUDP, turnsTCP}, exporter.Port()) +
      probeJob("turn_wrong", "turn_wrong", {turnUDP}, exporter.Port()) +
      "  - job_name: quorvane-check\n    static_configs:\n      - targets: [\"" + exporterAddress + "\"]\n");
  ASSERT_TRUE(prometheus.Ready()) << "prometheus did not start";

  const std::map<std::string, std::string> vars = {
      {"$__rate_interval", "10s"}, {"$job", ".+"}, {"$instance", ".+"}, {"$module", ".+"}};
  // Each panel's query, and each variable's label_values(SELECTOR, LABEL) as the labels API.
  std::map<std::string, std::string> queries;  // by what it is, the API request
  for (const auto& p : (*dashboard)["panels"].items) {
    for (const auto& t : p["targets"].items) {
      queries[p["title"].text + " " + t["refId"].text] =
          "/api/v1/query?query=" + testsupport::QueryEscape(expand(t["expr"].text, vars));
    }
  }
  for (const auto& v : (*dashboard)["templating"]["list"].items) {
    if (v["type"].text != "query") continue;
    const std::string& q = v["query"]["query"].text;
    const size_t open = q.find('('), comma = q.rfind(','), close = q.rfind(')');
    ASSERT_TRUE(q.starts_with("label_values(") && comma != std::string::npos) << q;
    const std::string selector = expand(q.substr(open + 1, comma - open - 1), vars);
    const std::string label = q.substr(comma + 2, close - comma - 2);
    queries["variable " + v["name"].text] =
        "/api/v1/label/" + label + "/values?match[]=" + testsupport::QueryEscape(selector);
  }
  ASSERT_GE(queries.size(), 11u);

  std::map<std::string, size_t> found;  // by query, the series or values it found; absent: refused
  for (const auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(1s)) {
    found.clear();
    for (const auto& [what, request] : queries) {
      if (auto got = prometheus.Get(request)) found[what] = got->size();
    }
    if (std::all_of(found.begin(), found.end(), [](const auto& f) { return f.second > 0; }) &&
        found.size() == queries.size()) {
      break;
    }
  }
  for (const auto& [what, request] : queries) {
    SCOPED_TRACE(what + ": " + request);
    ASSERT_TRUE(found.contains(what)) << "refused by Prometheus";
    EXPECT_GT(found[what], 0u) << "no data";
  }
  // The probes' series: the scrape's job and instance, the module from the relabelling, and no
  // target or position of the exporter's.
  for (const auto& s : prometheus.Query("probe_success")) {
    std::set<std::string> labels;
    for (const auto& [name, value] : s["metric"].members) labels.insert(name);
    EXPECT_EQ(labels, (std::set<std::string>{"__name__", "job", "instance", "module"}));
  }
  EXPECT_EQ(prometheus.Query("probe_target_info{instance=\"" + turnsTCP + "\",kind=\"turn\",transport=\"tcp\"}").size(), 1u);
  EXPECT_EQ(exporter.Stop().status, 0);
}

}  // namespace

// Prometheus scrapes the exporter over TLS with basic authentication, by its own tls_config and
// basic_auth; the same job without the password is refused.
TEST(ExporterPrometheus, ScrapesOverTLSWithBasicAuthentication) {
  if (access(prometheusBinary, X_OK) != 0) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  testsupport::TestCertificates certs;
  if (!certs.Ready()) GTEST_SKIP() << certs.Why();
  testsupport::SecretFiles files("quorvane-exporter-prometheus");
  ASSERT_TRUE(files.Made());
  // The hash of "scrape-7d2a", as htpasswd -nbB prometheus scrape-7d2a writes it.
  const std::string web = files.Write("tls_server_config:\n  cert_file: " + certs.FullChain() +
                                      "\n  key_file: " + certs.KeyFile() +
                                      "\nbasic_auth_users:\n"
                                      "  prometheus: $2y$05$6x3EfSR1xnBbnBB/2k3Q4.2qH5dEs6wkTmLgc4kFQtbF6FGHWfTPW\n");
  const std::string passwordFile = files.Write("scrape-7d2a\n");
  testsupport::Exporter exporter(files.Write("modules:\n  stun: {timeout: 2s}\n"), {}, {"--web-config", web});
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  auto job = [&](const std::string& name, const std::string& auth) {
    return "  - job_name: " + name + "\n    scheme: https\n    tls_config:\n      ca_file: " + certs.CAFile() +
           "\n" + auth + "    static_configs:\n      - targets: [\"127.0.0.1:" + std::to_string(exporter.Port()) +
           "\"]\n";
  };
  Prometheus prometheus("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n" +
                        job("protected", "    basic_auth:\n      username: prometheus\n      password_file: " +
                                             passwordFile + "\n") +
                        job("anonymous", ""));
  ASSERT_TRUE(prometheus.Ready()) << "prometheus did not start";
  std::map<std::string, std::string> up;
  for (const auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(500ms)) {
    up.clear();
    for (const auto& s : prometheus.Query("up")) up[s["metric"]["job"].text] = s["value"][1].text;
    if (!prometheus.Query("quorvane_check_build_info{job=\"protected\"}").empty() && up.size() == 2) break;
  }
  EXPECT_EQ(up, (std::map<std::string, std::string>{{"protected", "1"}, {"anonymous", "0"}}));
  EXPECT_EQ(exporter.Stop().status, 0);
}
