// The OpenMetrics report and the exporter's own metrics as Prometheus's own linter reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "internal/check/checkreport/checkreport.h"
#include "internal/check/checkreport/testfixtures.h"
#include "internal/export/exporter/exporter.h"
#include "tests/support/process.h"

namespace {

using namespace checkreport::testfixtures;

bool promtoolInstalled() { return testsupport::Run("/bin/sh", {"-c", "command -v promtool"}).status == 0; }

// What promtool check metrics says of exposition: its status and both outputs, joined.
testsupport::RunResult lint(const std::string& exposition) {
  // mkstemp rewrites the XXXXXX in place, so the name must sit in a writable array; it creates the
  // file, so two runs never share one.
  char path[] = "/tmp/quorvane-openmetrics-XXXXXX";
  const int fd = mkstemp(path);
  // Without a temporary file, promtool is not run and a default RunResult comes back.
  if (fd == -1) return {};
  close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // promtool reads the file.
  std::ofstream(path) << exposition;
  // The path reaches sh as $0 and is never spliced into the command text; exec lets promtool read
  // the file as its standard input.
  auto got = testsupport::Run("/bin/sh", {"-c", "exec promtool check metrics < \"$0\"", path});
  unlink(path);
  return got;
}

TEST(OpenMetricsPromtool, PassesCheckMetricsWithoutAFinding) {
  if (!promtoolInstalled()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  auto failing = FailingTURN();
  // A backslash, double quotes and a newline are the characters a label value must escape, so the
  // lint sees the report's escaping.
  failing.cause->id = "back\\slash \"quoted\"\nnext line";
  const auto got = lint(checkreport::OpenMetrics({PassingTURN(), failing, PassingSTUN(), PassingTURNS()}));
  EXPECT_EQ(got.status, 0) << got.err;
  // A clean pass means promtool printed nothing at all, not only that it exited with 0.
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
}

// A check that passes at once with the fixture's STUN result.
task::Task<targetcheck::Result> passingCheck(exporter::CheckRequest request, const deadline::Scope&) {
  auto r = PassingSTUN();
  r.target = request.target;
  co_return r;
}

// The exporter's /metrics after probes of two modules.
TEST(OpenMetricsPromtool, ExporterMetricsPassCheckMetricsWithoutAFinding) {
  if (!promtoolInstalled()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  // Two modules give the exporter's metrics more than one module label value.
  auto config = exporterconfig::LoadText("modules:\n  stun: {}\n  other: {}\n", "/q.yml", nullptr);
  ASSERT_TRUE(config) << config.Err().Message();
  eventloop::Loop loop;
  exporter::Options options;
  options.version = "1.0.1";
  options.check = passingCheck;
  auto e = exporter::Exporter::New(loop, std::move(options), std::move(config.Value()));
  ASSERT_TRUE(e) << e.Err().Message();
  auto ask = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> query) {
    httpserver::Request r;
    r.method = "GET";
    r.path = path;
    r.query = std::move(query);
    std::optional<httpserver::Response> answer;
    (*e)->Handle(r, [&answer](httpserver::Response a) { answer = std::move(a); });
    // If no answer comes, an empty Response is returned and the checks below fail on its body.
    EXPECT_TRUE(loop.RunUntil([&answer] { return answer.has_value(); }));
    return answer.value_or(httpserver::Response{});
  };
  (void)ask("/probe", {{"module", "stun"}, {"target", "stun:127.0.0.1"}});
  (void)ask("/probe", {{"module", "other"}, {"target", "stun:127.0.0.1?transport=tcp"}});
  const auto metrics = ask("/metrics", {});
  // A count of 1 for "other" shows the second probe was recorded before /metrics was read.
  EXPECT_NE(metrics.body.find("quorvane_check_probe_duration_seconds_count{module=\"other\"} 1\n"), std::string::npos)
      << metrics.body;
  const auto got = lint(metrics.body);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "") << metrics.body;
  EXPECT_EQ(got.err, "");
}

}  // namespace
