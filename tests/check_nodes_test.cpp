// The check program against every node behind one name: two coturns on two addresses of a
// namespace of the test's own, whose resolver is the test's dnsmasq on the namespace's loopback
// serving names under .test only. The namespace has no route out, so no query can escape.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/checkrun.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace {

using testsupport::Coturn;
using testsupport::CoturnOptions;
using testsupport::Netns;
using testsupport::RunResult;
using testsupport::SecretFiles;

constexpr const char* dnsmasqPath = "/usr/sbin/dnsmasq";
// Both nodes take the port the URIs default to: the name carries no port.
constexpr int nodePort = 3478;
const std::vector<std::string> nodeV4 = {"127.0.0.2", "127.0.0.3"};
const std::vector<std::string> nodeV6 = {"fd00::2", "fd00::3"};

// A namespace whose names come from the test's own dnsmasq, and two coturns in it, each
// listening and relaying on one IPv4 and one IPv6 address of the namespace's loopback.
class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(dnsmasqPath, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    ns_ = std::make_unique<Netns>("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    if (!ns_->Ready()) GTEST_SKIP() << ns_->Why();
    // Nothing leaves the namespace: it has no route but its loopback's.
    auto out = ns_->Run("ip", {"route", "get", "192.0.2.1"});
    ASSERT_NE(out.status, 0) << out.out;
    for (const auto& a : nodeV6) {
      auto added = ns_->Run("ip", {"-6", "addr", "add", a + "/128", "dev", "lo", "nodad"});
      ASSERT_EQ(added.status, 0) << added.err;
    }
    ASSERT_TRUE(files_.Made());
  }

  // Starts the namespace's dnsmasq with these hosts lines (ADDRESS NAME) and options.
  void StartDNS(const std::vector<std::string>& hosts, const std::vector<std::string>& options = {}) {
    std::string text;
    for (const auto& h : hosts) text += h + "\n";
    const std::string hostsFile = files_.Write(text);
    std::vector<std::string> args = {dnsmasqPath,       "--no-daemon",  "--no-resolv",
                                     "--no-hosts",      "--port=53",    "--listen-address=127.0.0.1",
                                     "--bind-interfaces", "--user=root", "--pid-file=",
                                     "--local=/test/", "--addn-hosts=" + hostsFile};
    args.insert(args.end(), options.begin(), options.end());
    auto cmd = ns_->Command(args);
    testsupport::RunOptions o;
    o.limit = std::chrono::seconds(120);
    dns_ = std::make_unique<testsupport::Started>(cmd.front(), std::vector<std::string>(cmd.begin() + 1, cmd.end()), o);
    // Ready once it answers.
    for (int i = 0; i < 50; ++i) {
      if (ns_->Run("getent", {"hosts", "ready.test"}).status == 0) return;
      ::usleep(100000);
    }
    FAIL() << "dnsmasq did not answer";
  }

  // Starts the two coturns; false (with a skip) when one cannot start.
  bool StartNodes() {
    for (size_t i = 0; i < 2; ++i) {
      CoturnOptions o;
      o.netns = ns_.get();
      o.listenIP = nodeV4[i];
      o.relayIP = nodeV4[i];
      o.port = nodePort;
      o.extra = {"--listening-ip", nodeV6[i], "--relay-ip", nodeV6[i]};
      nodes_[i] = std::make_unique<Coturn>(o);
      if (!nodes_[i]->Ready()) return false;
    }
    return true;
  }

  RunResult Check(std::vector<std::string> args) {
    args.insert(args.begin(), {"--user", testsupport::TurnUser, "--password-file",
                               files_.Write(testsupport::TurnPassword() + "\n"), "-t", "5"});
    return ns_->Run(testsupport::CheckBinary(), args, {}, std::chrono::seconds(90));
  }

  // The two nodes' names and both their A and AAAA records.
  static std::vector<std::string> nodeHosts() {
    return {"127.0.0.1 ready.test",       "127.0.0.2 turn.nodes.test", "127.0.0.3 turn.nodes.test",
            "fd00::2 turn.nodes.test",    "fd00::3 turn.nodes.test"};
  }

  SecretFiles files_{"quorvane-nodes-test"};
  std::unique_ptr<Netns> ns_;
  std::unique_ptr<testsupport::Started> dns_;
  std::unique_ptr<Coturn> nodes_[2];
};

std::string line(const std::string& uri, const std::string& node, bool pass) {
  return uri + " (" + node + ")" + (pass ? "  PASS\n" : "  FAIL\n");
}

constexpr const char* nodesURI = "turn:turn.nodes.test:3478?transport=udp";

// Every address of the name is a target of its own, named with its address; with one node
// stopped, exactly that node's addresses fail.
TEST_F(Nodes, EachAddressChecksEveryNodeAndNamesTheOneThatFails) {
  StartDNS(nodeHosts());
  if (!StartNodes()) GTEST_SKIP() << nodes_[0]->Why();

  auto all = Check({"--each-address", "turn:turn.nodes.test"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  for (const auto& a : {nodeV4[0], nodeV4[1], nodeV6[0], nodeV6[1]}) {
    EXPECT_NE(all.out.find(line(nodesURI, a, true)), std::string::npos) << a << "\n" << all.out;
  }
  EXPECT_EQ(all.err.find("no AAAA"), std::string::npos) << all.err;

  nodes_[1].reset();
  auto one = Check({"--each-address", "turn:turn.nodes.test"});
  EXPECT_EQ(one.status, 1) << one.out << one.err;
  EXPECT_NE(one.out.find(line(nodesURI, nodeV4[0], true)), std::string::npos) << one.out;
  EXPECT_NE(one.out.find(line(nodesURI, nodeV6[0], true)), std::string::npos) << one.out;
  EXPECT_NE(one.out.find(line(nodesURI, nodeV4[1], false)), std::string::npos) << one.out;
  EXPECT_NE(one.out.find(line(nodesURI, nodeV6[1], false)), std::string::npos) << one.out;
}

// Twenty A records and no AAAA: the first sixteen are checked, the other four named as not
// checked, and the missing AAAA is a warning with --want-ipv6.
TEST_F(Nodes, ChecksSixteenAddressesAndReportsTheRest) {
  std::vector<std::string> hosts = {"127.0.0.1 ready.test"};
  for (int i = 1; i <= 20; ++i) hosts.push_back("127.0.1." + std::to_string(i) + " many.nodes.test");
  StartDNS(hosts);

  auto r = Check({"--each-address", "--want-ipv6", "--no-relay-check", "stun:many.nodes.test"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Which sixteen is the resolver's order; each address is either checked or named as not.
  const std::string head = "warning: stun:many.nodes.test:3478?transport=udp: 20 addresses, 4 not checked: ";
  const auto at = r.err.find(head);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string notChecked = r.err.substr(at + head.size(), r.err.find('\n', at) - at - head.size()) + ",";
  int checked = 0, named = 0;
  for (int i = 1; i <= 20; ++i) {
    const std::string node = "127.0.1." + std::to_string(i);
    const bool inReport = r.out.find("stun:many.nodes.test:3478?transport=udp (" + node + ")  FAIL\n") != std::string::npos;
    const bool inWarning = (" " + notChecked).find(" " + node + ",") != std::string::npos;
    EXPECT_NE(inReport, inWarning) << node << "\n" << r.out << r.err;
    checked += inReport;
    named += inWarning;
  }
  EXPECT_EQ(checked, 16);
  EXPECT_EQ(named, 4);
  EXPECT_NE(r.err.find("warning: stun:many.nodes.test:3478?transport=udp: many.nodes.test has no AAAA record"),
            std::string::npos)
      << r.err;
}

// With the relays of the two nodes unable to reach each other, each node alone passes, and
// --cross, which makes each node's second allocation on the other, fails both with no_data.
TEST_F(Nodes, CrossFailsWhenTheRelaysCannotReachEachOther) {
  if (!testsupport::HaveNft()) GTEST_SKIP() << "nft is not available";
  auto hosts = nodeHosts();
  hosts.insert(hosts.end(), {"127.0.0.2 v4.nodes.test", "127.0.0.3 v4.nodes.test"});
  StartDNS(hosts);
  if (!StartNodes()) GTEST_SKIP() << nodes_[0]->Why();

  auto crossed = Check({"--each-address", "--cross", "--format", "json", "turn:v4.nodes.test"});
  EXPECT_EQ(crossed.status, 0) << crossed.out << crossed.err;

  ASSERT_EQ(ns_->Nft("table inet relays {\n"
                     "  chain out {\n"
                     "    type filter hook output priority 0;\n"
                     "    ip saddr 127.0.0.2 ip daddr 127.0.0.3 drop\n"
                     "    ip saddr 127.0.0.3 ip daddr 127.0.0.2 drop\n"
                     "  }\n"
                     "}\n"),
            "");
  auto alone = Check({"--each-address", "turn:v4.nodes.test"});
  EXPECT_EQ(alone.status, 0) << alone.out << alone.err;
  auto blocked = Check({"--each-address", "--cross", "--format", "json", "turn:v4.nodes.test"});
  EXPECT_EQ(blocked.status, 1) << blocked.out << blocked.err;
  for (const auto& [a, b] : {std::pair{nodeV4[0], nodeV4[1]}, std::pair{nodeV4[1], nodeV4[0]}}) {
    EXPECT_NE(blocked.out.find("\"node\": \"" + a + ", crossed with " + b + "\""), std::string::npos) << blocked.out;
  }
  size_t noData = 0;
  for (auto at = blocked.out.find("\"no_data\""); at != std::string::npos; at = blocked.out.find("\"no_data\"", at + 1)) {
    ++noData;
  }
  EXPECT_EQ(noData, 2u) << blocked.out;
}

// Every SRV record of the service is checked, in priority order whatever the order of the
// names; the report names each node by the record's target and port.
TEST_F(Nodes, SRVChecksEveryRecordInPriorityOrder) {
  auto hosts = nodeHosts();
  hosts.insert(hosts.end(), {"127.0.0.2 a.nodes.test", "127.0.0.3 b.nodes.test"});
  StartDNS(hosts, {"--srv-host=_turn._udp.turn.nodes.test,a.nodes.test,3478,20,0",
                   "--srv-host=_turn._udp.turn.nodes.test,b.nodes.test,3478,10,0"});
  if (!StartNodes()) GTEST_SKIP() << nodes_[0]->Why();

  auto r = Check({"--srv", "turn:turn.nodes.test"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto first = r.out.find(line(nodesURI, "b.nodes.test:3478", true));
  const auto second = r.out.find(line(nodesURI, "a.nodes.test:3478", true));
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second) << r.out;

  // A service without records: the host itself is checked, and the run says so.
  auto none = Check({"--srv", "--no-relay-check", "turn:turn.nodes.test?transport=tcp"});
  EXPECT_NE(none.err.find("note: turn:turn.nodes.test:3478?transport=tcp: _turn._tcp.turn.nodes.test has no SRV "
                          "record: the host itself is checked\n"),
            std::string::npos)
      << none.err;
}

}  // namespace
