// The OpenMetrics report as Prometheus's own linter reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/checkreport/checkreport.h"
#include "internal/checkreport/testfixtures.h"
#include "tests/support/process.h"

namespace {

using namespace checkreport::testfixtures;

TEST(OpenMetricsPromtool, PassesCheckMetricsWithoutAFinding) {
  if (testsupport::Run("/bin/sh", {"-c", "command -v promtool"}).status != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  auto failing = FailingTURN();
  failing.cause->id = "back\\slash \"quoted\"\nnext line";
  const std::string exposition = checkreport::OpenMetrics({PassingTURN(), failing, PassingSTUN()});

  char path[] = "/tmp/quorvane-openmetrics-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_NE(fd, -1);
  close(fd);
  std::ofstream(path) << exposition;
  const auto got = testsupport::Run("/bin/sh", {"-c", "exec promtool check metrics < \"$0\"", path});
  unlink(path);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
}

}  // namespace
