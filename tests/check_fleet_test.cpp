// quorvane-check with many targets: a target that only waited for a place is never the server's
// fault, the run ends on time, a signal still closes the JSON document, and a shortage of our
// own descriptors is named as ours. The servers are UDP sockets of the test's own that never
// answer: nothing is read from them, and what arrives is dropped once their buffers are full.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/checkrun.h"
#include "tests/support/coturn.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Json;
using testsupport::ParsedJson;
using testsupport::Plus;
using Clock = std::chrono::steady_clock;

// A UDP socket on 127.0.0.1 that is never read: a server that never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // "127.0.0.1:PORT"; empty when the socket could not be made.
  const std::string& Address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// A targets file of n copies of uri, removed with this.
class TargetsFile {
 public:
  TargetsFile(const std::string& uri, int n) {
    char name[] = "/tmp/quorvane-fleet-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return;
    ::close(fd);
    path_ = name;
    std::ofstream out(path_);
    for (int i = 0; i < n; ++i) out << uri << "\n";
  }
  ~TargetsFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TargetsFile(const TargetsFile&) = delete;
  TargetsFile& operator=(const TargetsFile&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// How many targets of a JSON report have each cause id.
std::map<std::string, int> causeCounts(const Json& doc) {
  std::map<std::string, int> counts;
  for (const auto& t : doc["targets"].items) ++counts[t["cause"].IsNull() ? "none" : t["cause"]["id"].text];
  return counts;
}

// TURN checks towards one server wait for one of its places; at the run's limit those that
// never started are not run, and say so, in every format: the server was never sent anything.
TEST(Queued, TargetsThatOnlyWaitedAreNotRunQueued) {
  SilentServer server;
  ASSERT_FALSE(server.Address().empty());
  const std::string uri = "turn:" + server.Address();
  // One place towards the server, each check 5 s, the run 1 s: the first starts at once and is
  // cut by the run's limit, the other two wait, and never start, as their limit cannot fit.
  const std::vector<std::string> args = {"-t", "5", "--run-timeout", "1", "--per-server", "1", uri, uri, uri};

  const auto start = Clock::now();
  auto r = testsupport::Check(Plus({"--format", "json"}, args));
  EXPECT_LT(Clock::now() - start, 2500ms) << "the run went past its limit";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc, 3));
  const Json& first = doc["targets"][0];
  EXPECT_EQ(first["cause"]["id"].text, "no_answer") << r.out;
  EXPECT_EQ(testsupport::StageOf(first, "allocate")["error"].text, "the run's limit passed") << r.out;
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    const Json& t = doc["targets"][i];
    EXPECT_EQ(t["cause"]["id"].text, "not_run_queued");
    EXPECT_EQ(t["cause"]["text"].text,
              "not run: waited for a free slot towards " + server.Address() + " past the run's limit");
    EXPECT_TRUE(t["stages"].items.empty()) << "a queued target ran a stage:\n" << r.out;
  }

}

// Beside targets that passed, targets that only waited leave a monitoring system's state
// unknown: no server failed.
TEST(Queued, BesidePassedTargetsTheStateIsUnknown) {
  testsupport::Coturn server(testsupport::CoturnOptions{});
  if (!server.Ready()) GTEST_SKIP() << server.Why();
  testsupport::SecretFiles files;
  ASSERT_TRUE(files.Made());
  const std::string address = "127.0.0.1:" + std::to_string(server.Port());
  const std::string uri = "turn:" + address;
  // The first holds the only place with a relay check of about 2 s and passes; the second's
  // 5 s can no longer fit in the run's 5.5 s once it has waited half a second.
  auto r = testsupport::Check({"--format", "nagios", "-t", "5", "--run-timeout", "5.5", "--per-server", "1",
                               "--count", "100", "--user", testsupport::TurnUser, "--password-file",
                               files.Write(testsupport::TurnPassword() + "\n"), uri, uri});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_TRUE(testsupport::StartsWith(r.out, "TURN UNKNOWN - 1 of 2 targets failed: " + uri +
                                                 "?transport=udp: not run: waited for a free slot towards " +
                                                 address + " past the run's limit | "))
      << r.out;
  EXPECT_TRUE(testsupport::StartsWith(testsupport::Lines(r.out).at(1), "[OK] " + uri)) << r.out;
  EXPECT_EQ(testsupport::Lines(r.out).at(2), "[UNKNOWN] " + uri +
                                                 "?transport=udp: failed in 0.00 ms: not run: waited for a free slot "
                                                 "towards " + address + " past the run's limit")
      << r.out;
}

// Each check's limit counts from its own start, and with a place for every target the run ends
// within the limit and a fraction of a second, however many they are.
TEST(Fleet, TenThousandSilentTargetsEndWithinTheLimitAndASecond) {
  constexpr int n = 10000;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < n + 100) {
    GTEST_SKIP() << "the hard limit of open files is below " << n + 100;
  }
  SilentServer server;
  ASSERT_FALSE(server.Address().empty());
  TargetsFile targets("stun:" + server.Address(), n);
  ASSERT_FALSE(targets.Path().empty());

  const auto start = Clock::now();
  auto r = testsupport::RunCheck({"-t", "1", "--parallel", std::to_string(n), "--format", "json", "--targets",
                                  targets.Path()},
                                 {}, 30s);
  const auto took = Clock::now() - start;
  // A sanitizer's runtime makes every allocation and every descriptor many times dearer: there the
  // run is only checked for what it reports.
  if (!testsupport::SanitizedBuild) {
    EXPECT_LT(took, 2s) << "10000 silent targets with -t 1 took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  EXPECT_EQ(r.status, 1) << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc, n));
  EXPECT_EQ(causeCounts(doc), (std::map<std::string, int>{{"no_answer", n}}));
}

// A run ended by a signal writes what it has and closes the document: the targets that ran, and
// those that never started, as not run.
TEST(Interrupted, JSONDocumentStillParses) {
  SilentServer server;
  ASSERT_FALSE(server.Address().empty());
  testsupport::RunOptions options;
  options.limit = 15s;
  const std::string uri = "stun:" + server.Address();
  testsupport::Started run(testsupport::CheckBinary(),
                           {"--format", "json", "-t", "10", "--parallel", "2", uri, uri, uri, uri}, options);
  ASSERT_GT(run.Pid(), 0) << run.Finish().err;
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
  auto r = run.Finish();
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc, 4));
  EXPECT_EQ(doc["failed"].number, 4);
  for (size_t i : {2u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc["targets"][i]["cause"]["id"].text, "not_run");
    EXPECT_EQ(doc["targets"][i]["cause"]["text"].text, "not run: interrupted by SIGTERM");
  }
}

// Out of descriptors, a check is not run for want of our own resources, never a server's fault.
TEST(OwnResources, FewDescriptorsAreNotRunResources) {
  if (testsupport::SanitizedBuild) GTEST_SKIP() << "a sanitizer runtime needs descriptors of its own";
  SilentServer server;
  ASSERT_FALSE(server.Address().empty());
  TargetsFile targets("stun:" + server.Address(), 200);
  ASSERT_FALSE(targets.Path().empty());
  testsupport::RunOptions options;
  options.ulimit = "-n 20";
  options.limit = 20s;
  auto r = testsupport::RunWith(testsupport::CheckBinary(),
                                {"-t", "0.5", "--parallel", "200", "--format", "json", "--targets", targets.Path()},
                                options);
  EXPECT_EQ(r.status, 1) << r.err;
  Json doc;
  ASSERT_TRUE(ParsedJson(r, doc, 200));
  const auto counts = causeCounts(doc);
  // Those that got a socket waited for the silent server; every other one ran short of ours.
  EXPECT_GT(counts.count("not_run_resources") ? counts.at("not_run_resources") : 0, 150) << r.out;
  for (const auto& [cause, count] : counts) {
    EXPECT_TRUE(cause == "not_run_resources" || cause == "no_answer") << count << " targets with " << cause;
  }
  for (const auto& t : doc["targets"].items) {
    if (t["cause"]["id"].text != "not_run_resources") continue;
    EXPECT_EQ(t["cause"]["text"].text.rfind("not run: out of resources of this host (", 0), 0u) << t["cause"]["text"].text;
  }
}

}  // namespace
