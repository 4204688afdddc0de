// The process around the probes, under the real binary: readers that go away, limits on file
// size, descriptors and memory, standard descriptors missing at the start, a kill in the middle
// of a name lookup, server addresses that the kernel treats in its own way (the wildcard
// address, a link-local address with its zone), and how many threads a run takes.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/coturn.h"
#include "tests/support/fakeserver.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/report.h"
#include "tests/support/turnreplies.h"

namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::Bytes;
using testsupport::RunOptions;

const std::string redCross = "\x1b[31m\u2717\x1b[0m ";

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// ---- STUN answers ----

const uint16_t bindingRequestType = stunmsg::MessageType(stunmsg::MethodBinding, stunmsg::Class::Request);

// XOR-MAPPED-ADDRESS value of an IPv6 endpoint: the port XOR'd with the top half of the
// cookie, the address with the cookie and then the transaction ID.
Bytes xorMappedIPv6(const in6_addr& addr, uint16_t port, const stunmsg::TransactionID& id) {
  const uint16_t xport = port ^ static_cast<uint16_t>(stunmsg::MagicCookie >> 16);
  Bytes v = {0x00, 0x02, static_cast<uint8_t>(xport >> 8), static_cast<uint8_t>(xport)};
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t mask = i < 4 ? static_cast<uint8_t>(stunmsg::MagicCookie >> (24 - 8 * i)) : id[i - 4];
    v.push_back(addr.s6_addr[i] ^ mask);
  }
  return v;
}

// The Binding success to a request, with the XOR-MAPPED-ADDRESS value that mapped gives for
// its transaction ID; nullopt for anything that is not a Binding request.
std::optional<Bytes> bindingAnswer(const Bytes& request,
                                   const std::function<Bytes(const stunmsg::TransactionID&)>& mapped) {
  const auto r = testsupport::ParseRequest(request);
  if (r.msg.type != bindingRequestType) return std::nullopt;
  return testsupport::BindingSuccess(r.msg.transactionID, mapped(r.msg.transactionID));
}

// A STUN server on 127.0.0.1 that maps every client to 192.0.2.1:3478.
class STUNServer {
 public:
  STUNServer()
      : server_([](const Bytes& request, int) {
          auto answer = bindingAnswer(request, [](const stunmsg::TransactionID&) { return testsupport::XORMapped192; });
          return answer ? std::vector<testsupport::FakeUDPServer::Reply>{{*answer}}
                        : std::vector<testsupport::FakeUDPServer::Reply>{};
        }) {}
  std::string Address() const { return loopback(server_.Port()); }

 private:
  testsupport::FakeUDPServer server_;
};

// ---- Output that cannot be written ----

// A pipe whose reading end is closed before any child starts: every write to it fails.
class GonePipe {
 public:
  GonePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    close(fds[0]);
    write_ = fds[1];
  }
  ~GonePipe() {
    if (write_ >= 0) close(write_);
  }
  GonePipe(const GonePipe&) = delete;
  GonePipe& operator=(const GonePipe&) = delete;
  int WriteEnd() const { return write_; }

 private:
  int write_ = -1;
};

// A file that is removed again at the end.
class TempFile {
 public:
  TempFile() {
    char path[] = "/tmp/quorvane-robustness-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    path_ = path;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

enum class Out { Collected, GonePipe, FileBeyondSizeLimit };
enum class Err { Collected, GonePipe };

TEST(BrokenOutput, ReportFailsWithItsFormatErrorAndOtherWritesAreDropped) {
  STUNServer stun;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Out out;
    Err err;
    int status;
    std::string wantErr;  // when standard error is collected
  };
  const Case cases[] = {
      {"report into a pipe whose reader has gone",
       {"-s", stun.Address(), "-T", "2"},
       Out::GonePipe,
       Err::Collected,
       1,
       redCross + "format error: write /dev/stdout: broken pipe\n"},
      {"batch report into a pipe whose reader has gone",
       {"-s", stun.Address(), "-T", "2", "-b", "-o", "json"},
       Out::GonePipe,
       Err::Collected,
       1,
       redCross + "format error: write /dev/stdout: broken pipe\n"},
      {"report into a file at its size limit",
       {"-s", stun.Address(), "-T", "2"},
       Out::FileBeyondSizeLimit,
       Err::Collected,
       1,
       redCross + "format error: write /dev/stdout: file too large\n"},
      {"version line into a pipe whose reader has gone", {"-v"}, Out::GonePipe, Err::Collected, 0, ""},
      {"version line into a file at its size limit", {"-v"}, Out::FileBeyondSizeLimit, Err::Collected, 0, ""},
      {"welcome screen into a pipe whose reader has gone", {}, Out::GonePipe, Err::Collected, 0, ""},
      {"help screen into a pipe whose reader has gone", {"--help"}, Out::Collected, Err::GonePipe, 0, ""},
      {"option error into a pipe whose reader has gone", {"---s"}, Out::Collected, Err::GonePipe, 1, ""},
      {"format error line into a pipe whose reader has gone",
       {"-s", stun.Address(), "-T", "2"},
       Out::GonePipe,
       Err::GonePipe,
       1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GonePipe gone;
    TempFile file;
    ASSERT_GE(gone.WriteEnd(), 0);
    RunOptions options;
    options.limit = 10s;
    if (c.out == Out::GonePipe) options.stdoutFD = gone.WriteEnd();
    if (c.out == Out::FileBeyondSizeLimit) {
      if (testsupport::SanitizedBuild) continue;  // the runtime writes before main under the limit
      options.stdoutPath = file.Path();
      options.ulimit = "-f 0";
    }
    if (c.err == Err::GonePipe) options.stderrFD = gone.WriteEnd();
    auto r = testsupport::RunWith(testsupport::QuorvaneBinary(), c.args, options);
    // 128 + 13 is death by SIGPIPE, 128 + 25 by SIGXFSZ.
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err == Err::Collected) {
      EXPECT_EQ(r.err, c.wantErr);
    }
    if (c.out == Out::Collected && c.err == Err::GonePipe) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// ---- Standard descriptors missing at the start ----

class WithCoturn : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::Coturn>();
    if (!server_->Ready()) GTEST_SKIP() << server_->Why();
  }
  int port() const { return server_->Port(); }
  std::vector<std::string> turnArgs(const std::string& server, const std::string& protocol = "udp") const {
    return {"-t", server, "-u", testsupport::TurnUser, "-p", testsupport::TurnPassword(), "-P", protocol};
  }

  std::unique_ptr<testsupport::Coturn> server_;
};

TEST_F(WithCoturn, StandardDescriptorsMissingAtTheStartAreNeverTakenBySockets) {
  struct Case {
    std::string name;
    std::vector<int> closed;
    std::vector<std::string> args;
    int status;
    std::string wantStatusLine;  // of the report, when standard output is collected
    std::string wantErr;         // when standard error is collected
  };
  auto tcp = turnArgs(loopback(port()), "tcp");
  tcp.insert(tcp.end(), {"-T", "2"});
  const Case cases[] = {
      // The TCP stream would get descriptor 2, and the diagnostic log would be written into it.
      {"standard error", {2}, tcp, 0, "SUCCESS", ""},
      // A report that goes nowhere still fails as it would on the closed descriptor.
      {"standard output",
       {1},
       {"-s", loopback(port()), "-T", "2"},
       1,
       "",
       redCross + "format error: write /dev/stdout: bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.env = {"QUORVANE_LOG_DEBUG=turnc"};
    options.limit = 10s;
    options.closed = c.closed;
    auto r = testsupport::RunWith(testsupport::QuorvaneBinary(), c.args, options);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.wantStatusLine.empty()) {
      EXPECT_EQ(testsupport::Field(r.out, "Status"), c.wantStatusLine) << r.out;
    }
    EXPECT_EQ(r.err, c.wantErr);
  }
}

// ---- A kill during a name lookup ----

// The fields of /proc/PID/stat that tell a process's state, parent and group.
struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

std::vector<ProcStat> allProcesses() {
  std::vector<ProcStat> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The command name stands in parentheses and may hold any byte: read after the last one.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    ProcStat s;
    s.pid = static_cast<pid_t>(std::atoi(e->d_name));
    rest >> s.state >> s.ppid >> s.pgrp;
    if (rest) out.push_back(s);
  }
  closedir(proc);
  return out;
}

// Processes other than leader that are in its group or are its children, and still run:
// a zombie holds no descriptor and waits only for its new parent to reap it.
std::set<pid_t> liveFollowers(pid_t leader, const std::set<pid_t>& known = {}) {
  std::set<pid_t> out;
  for (const auto& p : allProcesses()) {
    if (p.pid == leader || p.state == 'Z' || p.state == 'X') continue;
    if (p.pgrp == leader || p.ppid == leader || known.count(p.pid)) out.insert(p.pid);
  }
  return out;
}

// Reads fd until its end; true when that came before the deadline.
bool endsBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

// The resolver takes every query and never answers, and its configuration would let the
// system wait 30 s per try, five times over: the lookup is under way when the program is
// killed, and whatever does the lookup must go with it.
TEST(KilledDuringALookup, LeavesNoProcessAndNoOpenOutputBehind) {
  testsupport::Netns ns(testsupport::SilentResolverConf);
  if (!ns.Ready()) GTEST_SKIP() << "no network namespace here: " << ns.Why();
  int dns = ns.SilentDNSSocket();
  ASSERT_GE(dns, 0);

  RunOptions options;
  options.limit = 20s;
  options.ownGroup = true;
  // ip netns exec enters the namespace and then executes the binary in its own place.
  auto cmd = ns.Command({testsupport::QuorvaneBinary(), "-s", "probe.invalid:3478", "-T", "30"});
  testsupport::Started run(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), options);
  const pid_t pid = run.Pid();
  ASSERT_GT(pid, 0) << run.Finish().err;

  pollfd query{dns, POLLIN, 0};
  ASSERT_EQ(poll(&query, 1, 5000), 1) << "no query reached the resolver";
  std::this_thread::sleep_for(300ms);
  const std::set<pid_t> before = liveFollowers(pid);
  ASSERT_EQ(kill(pid, SIGKILL), 0);

  const auto deadline = std::chrono::steady_clock::now() + 1s;
  EXPECT_TRUE(endsBefore(run.StdoutPipe(), deadline)) << "standard output is still open 1 s after the kill";
  std::set<pid_t> left = liveFollowers(pid, before);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    left = liveFollowers(pid, before);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the killed run still live, e.g. pid " << *left.begin();
  for (pid_t p : left) kill(p, SIGKILL);

  auto r = run.Finish();
  EXPECT_EQ(r.status, 128 + SIGKILL);
  close(dns);
}

// ---- Limits on descriptors and memory ----

// The whole batch report of a STUN and a TURN test in JSON, whatever their results.
const std::regex wholeJSONBatch(
    "\\{\n"
    "  \"generated_at\": \"[^\"\n]+\",\n"
    "  \"stun_results\": \\[\n[\\s\\S]*\n  \\],\n"
    "  \"turn_results\": \\[\n[\\s\\S]*\n  \\],\n"
    "  \"summary\": \\{\n"
    "    \"total_tests\": 2,\n"
    "    \"successful\": [0-2],\n"
    "    \"failed\": [0-2]\n"
    "  \\}\n"
    "\\}\n");

// The "error" values of a JSON report, in order.
std::vector<std::string> errorsOf(const std::string& json) {
  static const std::regex error("\"error\": \"([^\"]*)\"");
  std::vector<std::string> out;
  for (std::sregex_iterator it(json.begin(), json.end(), error), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// The lowest descriptor limit under which the binary starts and prints its version line. The
// dynamic loader needs one descriptor above 0-2 to open the C library, and gives it back.
int lowestStartingDescriptorLimit() {
  for (int n = 3; n <= 16; ++n) {
    auto r = testsupport::RunQuorvaneLimited("-n " + std::to_string(n), {"-v"}, 10s);
    if (r.status == 0 && r.out.rfind("quorvane v", 0) == 0) return n;
  }
  return 0;
}

// The batch of both tests to server, in JSON.
std::vector<std::string> batchArgs(const std::string& stunServer, const std::string& turnServer) {
  return {"-s", stunServer, "-t", turnServer, "-u", "demo", "-p", "x", "-b", "-o", "json", "-T", "1"};
}

// Under the lowest limit one descriptor is left, as the loader left it; a name lookup needs
// more than that.
TEST(DescriptorLimit, NameLookupWithoutDescriptorsNamesTheShortage) {
  if (testsupport::SanitizedBuild) GTEST_SKIP() << "a sanitizer runtime needs descriptors of its own";
  const int limit = lowestStartingDescriptorLimit();
  ASSERT_GT(limit, 0) << "the binary starts under no descriptor limit up to 16";
  const std::string server = "localhost:" + std::to_string(testsupport::ClosedTCPPort());
  auto r = testsupport::RunQuorvaneLimited("-n " + std::to_string(limit), batchArgs(server, server), 10s);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(r.out, wholeJSONBatch)) << r.out;
  EXPECT_THAT(r.out, HasSubstr("    \"successful\": 0,\n    \"failed\": 2\n"));
  auto errors = errorsOf(r.out);
  ASSERT_EQ(errors.size(), 2u) << r.out;
  EXPECT_THAT(errors[0], AllOf(StartsWith("failed to dial UDP: "), HasSubstr("too many open files"),
                               Not(HasSubstr("name or service not known"))));
  EXPECT_THAT(errors[1], AllOf(StartsWith("failed to connect to TURN server: "), HasSubstr("too many open files"),
                               Not(HasSubstr("name or service not known"))));
}

// A limit set from outside while the STUN test holds its socket: the run keeps what it has
// open, and the TURN test that follows can open nothing at all.
TEST(DescriptorLimit, TURNTestWithoutDescriptorsNamesTheShortage) {
  if (testsupport::SanitizedBuild) GTEST_SKIP() << "a sanitizer runtime needs descriptors of its own";
  std::atomic<pid_t> child{0};
  std::atomic<int> limited{-1};
  testsupport::FakeUDPServer stun([&](const Bytes& request, int) {
    for (int i = 0; i < 1000 && child == 0; ++i) std::this_thread::sleep_for(1ms);
    const rlimit none{3, 1024};  // no descriptor above 0-2 can be opened
    limited = prlimit(child, RLIMIT_NOFILE, &none, nullptr) == 0 ? 0 : errno;
    auto answer = bindingAnswer(request, [](const stunmsg::TransactionID&) { return testsupport::XORMapped192; });
    return answer ? std::vector<testsupport::FakeUDPServer::Reply>{{*answer}}
                  : std::vector<testsupport::FakeUDPServer::Reply>{};
  });
  RunOptions options;
  options.limit = 10s;
  testsupport::Started run(testsupport::QuorvaneBinary(),
                           batchArgs(loopback(stun.Port()), loopback(testsupport::ClosedTCPPort())), options);
  child = run.Pid();
  auto r = run.Finish();
  ASSERT_EQ(limited, 0) << "the limit could not be set: " << std::strerror(limited);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(r.out, wholeJSONBatch)) << r.out;
  EXPECT_THAT(r.out, HasSubstr("      \"public_ip\": \"192.0.2.1\",\n"));
  EXPECT_THAT(r.out, HasSubstr("    \"successful\": 1,\n    \"failed\": 1\n"));
  auto errors = errorsOf(r.out);
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_THAT(errors[0], AllOf(StartsWith("failed to connect to TURN server: "), HasSubstr("too many open files")))
      << r.out;
}

// Each limit from the lowest under which the binary starts up to four more: whatever found
// no descriptor, the batch ends with its whole report, and a shortage is named in lower case
// like every other system error.
TEST_F(WithCoturn, DescriptorLimitsNeverAbortABatch) {
  if (testsupport::SanitizedBuild) GTEST_SKIP() << "a sanitizer runtime needs descriptors of its own";
  const int lowest = lowestStartingDescriptorLimit();
  ASSERT_GT(lowest, 0) << "the binary starts under no descriptor limit up to 16";
  for (int limit = lowest; limit <= lowest + 4; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    auto r = testsupport::RunQuorvaneLimited("-n " + std::to_string(limit),
                                             batchArgs(loopback(port()), loopback(port())), 10s);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, wholeJSONBatch)) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("Too many open files")));
  }
}

// Every address space limit, in steps of 1 MiB, under which the binary starts: a batch of
// both tests against a real server ends with its whole report, whatever failed for want of
// memory, and never with an abort.
TEST_F(WithCoturn, MemoryLimitNeverAbortsABatch) {
  auto args = turnArgs(loopback(port()));
  args.insert(args.end(), {"-s", loopback(port()), "-b", "-o", "json", "-T", "1"});
  int started = 0;
  for (int kib = 2048; kib <= 48 * 1024; kib += 1024) {
    const std::string ulimit = "-v " + std::to_string(kib);
    if (testsupport::RunQuorvaneLimited(ulimit, {"-v"}, 10s).status != 0) continue;
    ++started;
    SCOPED_TRACE("ulimit " + ulimit);
    auto r = testsupport::RunQuorvaneLimited(ulimit, args, 10s);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, wholeJSONBatch)) << r.out;
  }
  // A sanitizer reserves more address space than any of these limits allows.
  if (started == 0) GTEST_SKIP() << "the binary starts under none of these limits";
}

// quorvane-check under address space limits, in steps from where it starts to where 2,000
// targets fit: a run against a real server ends with its whole report, or with "out of memory"
// and status 1 once every check has been told to stop; never by a signal.
TEST_F(WithCoturn, CheckUnderAMemoryLimitEndsWithItsReportOrOutOfMemory) {
  if (testsupport::SanitizedBuild) GTEST_SKIP() << "a sanitizer reserves more address space than these limits allow";
  char dir[] = "/tmp/quorvane-check-oom-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string list = std::string(dir) + "/targets";
  {
    std::ofstream out(list);
    for (int i = 0; i < 2000; ++i) out << "stun:127.0.0.1:" << port() << "\n";
  }
  // The closing line of a whole report (std::regex recurses per character: only that line).
  const std::regex closingLine(R"(2000 targets: \d+ passed, \d+ failed)");
  const auto lastLine = [](const std::string& out) {
    if (out.size() < 2 || out.back() != '\n') return std::string();
    const size_t start = out.rfind('\n', out.size() - 2);
    return out.substr(start == std::string::npos ? 0 : start + 1, out.size() - 1 - (start == std::string::npos ? 0 : start + 1));
  };
  int started = 0, outOfMemory = 0, reports = 0;
  for (int mib = 6; mib <= 96; mib += mib < 24 ? 2 : 12) {
    testsupport::RunOptions options;
    options.ulimit = "-v " + std::to_string(mib * 1024);
    options.limit = 30s;
    if (testsupport::RunWith(testsupport::CheckBinary(), {"--version"}, options).status != 0) continue;
    ++started;
    SCOPED_TRACE("ulimit " + options.ulimit);
    auto r = testsupport::RunWith(testsupport::CheckBinary(), {"-t", "3", "--targets", list}, options);
    if (r.err.find("quorvane-check: out of memory\n") != std::string::npos) {
      ++outOfMemory;
      EXPECT_EQ(r.status, 1) << r.err;
      continue;
    }
    ++reports;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err;
    EXPECT_TRUE(std::regex_match(lastLine(r.out), closingLine)) << lastLine(r.out) << r.err;
  }
  std::remove(list.c_str());
  rmdir(dir);
  if (started == 0) GTEST_SKIP() << "the binary starts under none of these limits";
  // The table reaches both ends: limits too tight for 2,000 targets, and one where they fit.
  EXPECT_GT(reports, 0);
  RecordProperty("outOfMemory", outOfMemory);
}

// ---- Server addresses the kernel treats in its own way ----

// Linux sends to the wildcard address over loopback, so the answers come from 127.0.0.1.
TEST_F(WithCoturn, TURNOverUDPToTheWildcardAddressTakesTheAnswersOfLoopback) {
  const std::string p = std::to_string(port());
  for (const std::string& server : {"0.0.0.0:" + p, ":" + p, "[::ffff:0.0.0.0]:" + p}) {
    SCOPED_TRACE(server);
    auto args = turnArgs(server);
    args.insert(args.end(), {"-T", "1"});
    auto r = testsupport::RunQuorvane(args, {}, 10s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testsupport::Field(r.out, "Status"), "SUCCESS") << r.out;
    EXPECT_EQ(testsupport::Field(r.out, "Server"), server);
    EXPECT_EQ(testsupport::Field(r.out, "Relayed IP"), "127.0.0.1");
  }
}

// A STUN server on a socket it is given: answers every Binding request with a success that
// carries the sender's IPv6 address and port, and remembers the last sender's port.
class IPv6STUNServer {
 public:
  explicit IPv6STUNServer(int fd) : fd_(fd), thread_([this](std::stop_token stop) { serve(stop); }) {}
  ~IPv6STUNServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  IPv6STUNServer(const IPv6STUNServer&) = delete;
  IPv6STUNServer& operator=(const IPv6STUNServer&) = delete;
  int LastClientPort() const { return lastClientPort_; }

 private:
  void serve(const std::stop_token& stop) {
    Bytes buf(1500);
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto answer = bindingAnswer(Bytes(buf.begin(), buf.begin() + n), [&from](const stunmsg::TransactionID& id) {
        return xorMappedIPv6(from.sin6_addr, ntohs(from.sin6_port), id);
      });
      if (!answer) continue;
      lastClientPort_ = ntohs(from.sin6_port);
      sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_;
  std::atomic<int> lastClientPort_{0};
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// A link-local server address is only complete with its zone: without it the kernel cannot
// tell the interface, and connect() refuses the address.
TEST(LinkLocalServer, STUNTestKeepsTheZoneOfTheServerAddress) {
  testsupport::Netns ns;
  if (!ns.Ready()) GTEST_SKIP() << "no network namespace here: " << ns.Why();
  auto added = ns.Run("ip", {"addr", "add", "fe80::1/64", "dev", "lo", "nodad"}, {}, 10s);
  ASSERT_EQ(added.status, 0) << added.err;

  int fd = ns.Socket(AF_INET6, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  // The socket belongs to the namespace, so the interface index is the namespace's.
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(ioctl(fd, SIOCGIFINDEX, &ifr), 0) << std::strerror(errno);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &a.sin6_addr), 1);
  a.sin6_scope_id = static_cast<uint32_t>(ifr.ifr_ifindex);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  IPv6STUNServer server(fd);

  const std::string address = "[fe80::1%lo]:" + std::to_string(ntohs(a.sin6_port));
  auto r = ns.RunQuorvane({"-s", address, "-T", "2"}, {}, 10s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::Field(r.out, "Status"), "SUCCESS") << r.out;
  EXPECT_EQ(testsupport::Field(r.out, "Public IP"), "fe80::1");
  EXPECT_EQ(testsupport::Field(r.out, "Public Port"), std::to_string(server.LastClientPort()));
}

// ---- Threads ----

// The Threads: count of /proc/PID/status, or nullopt once the process has ended.
std::optional<int> threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::optional<int> threads;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return std::nullopt;
    if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
  }
  return threads;
}

// While a TURN test waits for a server that never answers, the whole run is one thread.
TEST(Threads, TURNTestRunsOnOneThread) {
  testsupport::FakeUDPServer udp([](const Bytes&, int) { return std::vector<testsupport::FakeUDPServer::Reply>{}; });
  testsupport::FakeTCPServer tcp([](int fd, std::stop_token stop) {
    while (!testsupport::ReadSTUNFrame(fd, stop).empty()) {
    }
  });
  struct Case {
    std::string protocol;
    int port;
  };
  const Case cases[] = {{"udp", udp.Port()}, {"tcp", tcp.Port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    RunOptions options;
    options.limit = 10s;
    testsupport::Started run(testsupport::QuorvaneBinary(),
                             {"-t", loopback(c.port), "-u", "alice", "-p", "secret", "-P", c.protocol, "-T", "1"},
                             options);
    ASSERT_GT(run.Pid(), 0) << run.Finish().err;
    std::vector<int> samples;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 6; ++i) {
      std::this_thread::sleep_until(start + i * 130ms);
      if (auto n = threadsOf(run.Pid())) samples.push_back(*n);
    }
    auto r = run.Finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::Field(r.out, "Error"), "failed to allocate relay address: context deadline exceeded")
        << r.out << r.err;
    EXPECT_GE(samples.size(), 5u);
    EXPECT_THAT(samples, testing::Each(1));
  }
}

}  // namespace
