// The monitoring pack of monitoring/ as Prometheus's own tools and its users read it: the rules
// under promtool, a unit test for every alert, the example scrape configs, the Prometheus
// Operator Probe beside the static example, and the dashboard's rules. The dashboard's queries
// run against a real Prometheus in exporter_prometheus_test.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"

namespace {

const std::string source = QUORVANE_SOURCE_DIR;
const std::string pack = source + "/monitoring";
const std::string alertsFile = pack + "/alerts.yml";
const std::string dashboardFile = pack + "/dashboards/quorvane-check.json";
const std::string staticExample = pack + "/examples/prometheus-static.yml";

bool promtoolInstalled() { return testsupport::Run("/bin/sh", {"-c", "command -v promtool"}).status == 0; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// promtool with args, its status and both outputs.
testsupport::RunResult promtool(const std::vector<std::string>& args) { return testsupport::Run("promtool", args); }

TEST(Monitoring, RulesPassPromtoolCheckAndEveryAlertItsUnitTests) {
  if (!promtoolInstalled()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  auto checked = promtool({"check", "rules", alertsFile, pack + "/rules.yml"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  auto tested = promtool({"test", "rules", source + "/tests/monitoring/alerts_test.yml"});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;

  // Each alert has a case where it fires and one, earlier, where it does not yet.
  std::map<std::string, std::set<bool>> cases;  // by alert: whether its cases expect it to fire
  for (const auto& group : YAML::LoadFile(source + "/tests/monitoring/alerts_test.yml")["tests"]) {
    for (const auto& c : group["alert_rule_test"]) {
      cases[c["alertname"].as<std::string>()].insert(c["exp_alerts"].size() > 0);
    }
  }
  for (const auto& group : YAML::LoadFile(alertsFile)["groups"]) {
    for (const auto& rule : group["rules"]) {
      const auto name = rule["alert"].as<std::string>();
      SCOPED_TRACE(name);
      EXPECT_EQ(cases[name], (std::set<bool>{false, true}));
      for (const char* key : {"summary", "description", "runbook_url"}) EXPECT_TRUE(rule["annotations"][key]) << key;
      EXPECT_TRUE(rule["labels"]["severity"]);
      EXPECT_TRUE(rule["for"]);
    }
  }
}

// The runbooks of the alerts that stand for no cause are anchors of the README's exporter
// section; the causes' anchors are the causes table's.
TEST(Monitoring, RunbooksPointIntoTheReadmeUnderOneBase) {
  constexpr std::string_view base = "https://runbooks.example.org/quorvane/README.md#";
  const std::string readme = readFile(source + "/README.md");
  for (const auto& group : YAML::LoadFile(alertsFile)["groups"]) {
    for (const auto& rule : group["rules"]) {
      const auto url = rule["annotations"]["runbook_url"].as<std::string>();
      SCOPED_TRACE(url);
      ASSERT_EQ(url.substr(0, base.size()), base);
      const std::string anchor = url.substr(base.size());
      EXPECT_TRUE(anchor.starts_with("cause-") || anchor.starts_with("alert-"));
      if (anchor.starts_with("alert-")) {
        EXPECT_NE(readme.find("<a id=\"" + anchor + "\"></a>"), std::string::npos);
      }
    }
  }
}

TEST(Monitoring, ExampleScrapeConfigsPassPromtoolCheckConfig) {
  if (!promtoolInstalled()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  for (const char* example : {"prometheus-static.yml", "prometheus-locations.yml"}) {
    SCOPED_TRACE(example);
    auto got = promtool({"check", "config", pack + "/examples/" + example});
    EXPECT_EQ(got.status, 0) << got.out << got.err;
  }
}

// The Probe resource asks what the static example's probe job asks: the same module, targets,
// and path and port of the exporter (whose host differs: a Service in the cluster).
TEST(Monitoring, ProbeResourceMatchesTheStaticExample) {
  const YAML::Node probe = YAML::LoadFile(pack + "/examples/probe.yml");
  YAML::Node job;
  for (const auto& j : YAML::LoadFile(staticExample)["scrape_configs"]) {
    if (j["metrics_path"] && j["metrics_path"].as<std::string>() == "/probe") job.reset(j);
  }
  ASSERT_TRUE(job) << "no probe job in the static example";
  std::string exporter;
  for (const auto& r : job["relabel_configs"]) {
    if (r["target_label"].as<std::string>() == "__address__") exporter = r["replacement"].as<std::string>();
  }
  // The resource's settings: the map beside apiVersion, kind and metadata, the one with a prober.
  YAML::Node settings;
  for (const auto& entry : probe) {
    if (entry.second.IsMap() && entry.second["prober"]) settings.reset(entry.second);
  }
  ASSERT_TRUE(settings) << "no prober in the Probe";
  EXPECT_EQ(probe["apiVersion"].as<std::string>(), "monitoring.coreos.com/v1");
  EXPECT_EQ(probe["kind"].as<std::string>(), "Probe");
  EXPECT_EQ(settings["jobName"].as<std::string>(), job["job_name"].as<std::string>());
  EXPECT_EQ(settings["module"].as<std::string>(), job["params"]["module"][0].as<std::string>());
  EXPECT_EQ(settings["targets"]["staticConfig"]["labels"]["module"].as<std::string>(), settings["module"].as<std::string>());
  EXPECT_EQ(settings["targets"]["staticConfig"]["static"].as<std::vector<std::string>>(),
            job["static_configs"][0]["targets"].as<std::vector<std::string>>());
  EXPECT_EQ(settings["prober"]["path"].as<std::string>(), job["metrics_path"].as<std::string>());
  const auto prober = settings["prober"]["url"].as<std::string>();
  EXPECT_EQ(prober.substr(prober.rfind(':')), exporter.substr(exporter.rfind(':')));
  EXPECT_EQ(settings["scrapeTimeout"].as<std::string>(), job["scrape_timeout"].as<std::string>());
}

// Every object named "datasource" anywhere in v, for the data source each one names.
void datasources(const testsupport::Json& v, std::vector<const testsupport::Json*>& out) {
  for (const auto& [key, member] : v.members) {
    if (key == "datasource" && member.kind == testsupport::Json::Kind::Object) out.push_back(&member);
    datasources(member, out);
  }
  for (const auto& item : v.items) datasources(item, out);
}

TEST(Monitoring, DashboardHasUnitsUniqueIdsItsVariablesAndNoFixedDatasource) {
  auto dashboard = testsupport::ParseJson(readFile(dashboardFile));
  ASSERT_TRUE(dashboard) << "not JSON";
  std::vector<std::string> variables;
  for (const auto& v : (*dashboard)["templating"]["list"].items) variables.push_back(v["name"].text);
  EXPECT_EQ(variables, (std::vector<std::string>{"datasource", "job", "instance", "module"}));
  EXPECT_EQ((*dashboard)["templating"]["list"][0]["type"].text, "datasource");
  EXPECT_EQ((*dashboard)["templating"]["list"][0]["query"].text, "prometheus");

  std::set<double> ids;
  const auto& panels = (*dashboard)["panels"].items;
  EXPECT_GE(panels.size(), 7u);
  for (const auto& p : panels) {
    SCOPED_TRACE(p["title"].text);
    EXPECT_TRUE(ids.insert(p["id"].number).second) << "id " << p["id"].number << " twice";
    EXPECT_FALSE(p["fieldConfig"]["defaults"]["unit"].text.empty()) << "no unit";
    EXPECT_FALSE(p["targets"].items.empty());
    EXPECT_FALSE(p["description"].text.empty());
  }
  std::vector<const testsupport::Json*> all;
  datasources(*dashboard, all);
  EXPECT_GT(all.size(), panels.size());
  for (const auto* d : all) EXPECT_EQ((*d)["uid"].text, "${datasource}");
}

}  // namespace
