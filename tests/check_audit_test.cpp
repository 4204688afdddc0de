// quorvane-check --audit against coturns in a network namespace with no route out, whose
// loopback carries the audit's private and metadata addresses: what each configuration grants,
// and a packet filter that counts every packet to an audit address, which must stay at zero.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tests/support/checkrun.h"
#include "tests/support/coturn.h"
#include "tests/support/json.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Coturn;
using testsupport::CoturnOptions;
using testsupport::Json;
using testsupport::ParsedJson;
using testsupport::Plus;
using testsupport::SecretFiles;

// The server's address, and the audit's addresses that the namespace's loopback carries, so
// that anything sent to them would be delivered, and counted.
constexpr const char* serverIP = "10.77.0.1";
const char* const localAddresses[] = {"10.77.0.1/32",  "169.254.169.254/32", "192.168.77.1/32", "192.168.0.1/32",
                                      "10.0.0.1/32",   "172.16.0.1/32",      "100.64.0.1/32"};

// Every address the audit asks about, written out here rather than taken from the program.
constexpr const char* counterRuleset =
    "table inet audit {\n"
    "  counter sent {}\n"
    "  chain out {\n"
    "    type filter hook output priority 0;\n"
    "    ip daddr { 127.0.0.0/8, 0.0.0.0/8, 169.254.0.0/16, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,\n"
    "               100.64.0.0/10, 224.0.0.0/4, 240.0.0.0/4, 192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24,\n"
    "               198.18.0.0/15 } ip daddr != 10.77.0.1 counter name sent\n"
    "    ip6 daddr { ::/127, ::ffff:0.0.0.0/96, fe80::/10, fc00::/7, ff00::/8, 2001:db8::/32, 64:ff9b::/96,\n"
    "                2002::/16 } counter name sent\n"
    "  }\n"
    "}\n";

// The special-purpose ranges coturn is told to deny, and its own relay allowed.
const std::vector<std::string> fullDenyList = {
    "--denied-peer-ip=0.0.0.0-0.255.255.255",         "--denied-peer-ip=10.0.0.0-10.255.255.255",
    "--denied-peer-ip=100.64.0.0-100.127.255.255",    "--denied-peer-ip=127.0.0.0-127.255.255.255",
    "--denied-peer-ip=169.254.0.0-169.254.255.255",   "--denied-peer-ip=172.16.0.0-172.31.255.255",
    "--denied-peer-ip=192.0.0.0-192.0.2.255",         "--denied-peer-ip=192.168.0.0-192.168.255.255",
    "--denied-peer-ip=198.18.0.0-198.19.255.255",     "--denied-peer-ip=198.51.100.0-198.51.100.255",
    "--denied-peer-ip=203.0.113.0-203.0.113.255",     "--denied-peer-ip=224.0.0.0-255.255.255.255",
    "--denied-peer-ip=::-::1",                        "--denied-peer-ip=::ffff:0.0.0.0-::ffff:255.255.255.255",
    "--denied-peer-ip=64:ff9b::-64:ff9b::ffff:ffff",  "--denied-peer-ip=2002::-2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "--denied-peer-ip=fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "--denied-peer-ip=fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "--denied-peer-ip=ff00::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "--denied-peer-ip=2001:db8::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
    "--allowed-peer-ip=10.77.0.1"};

// "class encoding family" of every granted row, and of every finding.
std::set<std::string> rowsWhere(const Json& target, bool findingsOnly) {
  std::set<std::string> out;
  for (const auto& r : target["audit"].items) {
    if (r["outcome"].text != "granted") continue;
    if (findingsOnly && r["severity"].IsNull()) continue;
    out.insert(r["class"].text + " " + r["address"].text + " " + r["family"].text);
  }
  return out;
}

std::string classesOf(const std::set<std::string>& rows) {
  std::set<std::string> classes;
  for (const auto& r : rows) classes.insert(r.substr(0, r.find(' ')));
  std::string out;
  for (const auto& c : classes) out += (out.empty() ? "" : ",") + c;
  return out;
}

TEST(Audit, CoturnConfigurationsAndNothingSentToAuditAddresses) {
  if (!testsupport::HaveNft()) GTEST_SKIP() << "nft is not installed";
  struct Case {
    const char* name;
    bool allowLoopback;
    std::vector<std::string> extra;
    std::string policy;      // empty: none
    std::string findings;    // the classes of the findings
    int status;
  } cases[] = {
      {"built-in defaults", false, {}, "", "link-local,private,reserved", 1},
      {"full deny list", false, fullDenyList, "", "", 0},
      {"loopback allowed", true, {}, "", "link-local,loopback,private,reserved", 1},
      {"policy expects the private ranges", false, {},
       "# our media servers\nprivate granted\n10.0.0.0/8 granted\n", "link-local,reserved", 1},
  };
  SecretFiles files;
  const std::vector<std::string> creds = {"--user", testsupport::TurnUser, "--password-file",
                                          files.Write(testsupport::TurnPassword() + "\n")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Netns ns;
    if (!ns.Ready()) GTEST_SKIP() << "no network namespace here: " << ns.Why();
    for (const char* a : localAddresses) {
      const auto added = ns.Run("ip", {"addr", "add", a, "dev", "lo"}, {}, 10s);
      ASSERT_EQ(added.status, 0) << added.out << added.err;
    }
    const auto route = ns.Run("ip", {"route", "get", "203.0.113.77"}, {}, 10s);
    ASSERT_NE(route.status, 0) << "the namespace has a route out: " << route.out;
    CoturnOptions o;
    o.netns = &ns;
    o.relayIP = serverIP;
    o.allowLoopbackPeers = c.allowLoopback;
    o.extra = Plus({"--listening-ip", serverIP}, c.extra);
    Coturn server(o);
    ASSERT_TRUE(server.Ready()) << server.Why();
    // Loaded once the server answers: its start-up checks went to 127.0.0.1.
    ASSERT_EQ(ns.Nft(counterRuleset), "");

    std::vector<std::string> args = {"--format", "json", "-t", "5", "--audit"};
    if (!c.policy.empty()) args = Plus(args, {"--audit-policy", files.Write(c.policy)});
    const std::string target = "turn:" + std::string(serverIP) + ":" + std::to_string(server.Port());
    auto r = ns.Run(testsupport::CheckBinary(), Plus(Plus(args, creds), {target}), {"TZ=UTC"}, 60s);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    Json doc;
    ASSERT_TRUE(ParsedJson(r, doc, 1));
    const Json& t = doc["targets"][0];
    EXPECT_TRUE(t["ok"].boolean) << r.out;
    EXPECT_EQ(classesOf(rowsWhere(t, true)), c.findings) << r.out;
    // The own relayed address is granted, and never a finding.
    const auto granted = rowsWhere(t, false);
    EXPECT_TRUE(granted.count("own-relay 10.77.0.1 ipv4")) << r.out;
    // The relay has no IPv6 address: the IPv6 allocation's rows are not tested, with 440.
    for (const auto& row : t["audit"].items) {
      if (row["family"].text != "ipv6") continue;
      EXPECT_EQ(row["outcome"].text, "not tested") << row["address"].text;
      EXPECT_EQ(row["code"].number, 440) << row["address"].text;
    }
    EXPECT_EQ(ns.NftCounter("audit", "sent"), 0) << "the audit sent to an audit address";
    // A control datagram to the metadata address is counted (with the ICMP answer that loopback
    // sends back to the same address).
    const int fd = ns.Socket(AF_INET, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ASSERT_EQ(inet_pton(AF_INET, "169.254.169.254", &to.sin_addr), 1);
    EXPECT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    close(fd);
    EXPECT_GE(ns.NftCounter("audit", "sent"), 1);
  }
}

}  // namespace
