// A real Prometheus scraping quorvane-check's exporter, which checks a coturn on loopback: the
// relabelling that puts each target into the probe's URL, and the samples as Prometheus stores
// them, read back through its HTTP API.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* prometheusBinary = "/usr/bin/prometheus";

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
    auto r = testsupport::HTTPGet(port_, "/api/v1/query?query=" + testsupport::QueryEscape(promQL));
    auto doc = testsupport::ParseJson(r.body);
    if (r.status != 200 || !doc || (*doc)["status"].text != "success") return {};
    return (*doc)["data"]["result"].items;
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

}  // namespace
