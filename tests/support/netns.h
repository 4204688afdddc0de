// Network namespaces for the fault tests: a loopback of their own, where packet filters and
// a resolver configuration affect nothing outside, removed again at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// A resolver configuration that asks 127.0.0.1 and would let the system wait 30 s per try,
// five times over.
inline constexpr const char* SilentResolverConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";

class Netns {
 public:
  // Creates a namespace with a name unique to this process and brings its loopback up. A
  // non-empty resolvConf becomes /etc/resolv.conf, a non-empty nsswitchConf /etc/nsswitch.conf,
  // of every command run in the namespace.
  // Ready() tells whether that worked; Why() says why not (not root, no ip netns, ...).
  explicit Netns(const std::string& resolvConf = "", const std::string& nsswitchConf = "");
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  const std::string& Name() const { return name_; }

  // The command that runs argv inside the namespace: ip netns exec NAME argv...
  std::vector<std::string> Command(const std::vector<std::string>& argv) const;
  // Runs program with args inside the namespace; env as for testsupport::Run.
  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Runs the quorvane binary with args inside the namespace.
  RunResult RunQuorvane(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        std::chrono::seconds limit = std::chrono::seconds(60)) const;

  // Loads an nftables ruleset (nft -f syntax) into the namespace; empty on success, else
  // what nft said.
  std::string Nft(const std::string& ruleset) const;
  // The packet count of a named counter, or -1 when it cannot be read.
  int64_t NftCounter(const std::string& table, const std::string& counter) const;

  // A socket of the namespace, opened by a short-lived thread that enters it: the socket
  // stays in the namespace while the rest of the test process does not. The caller owns
  // it. -1 on failure.
  int Socket(int domain, int type) const;
  // A UDP socket of the namespace bound to its 127.0.0.1:53, where a namespace made with
  // SilentResolverConf sends its queries and nobody answers. The caller owns it; -1 on failure.
  int SilentDNSSocket() const;

 private:
  std::string name_;
  std::string etcDir_;
  bool created_ = false;
  bool ready_ = false;
  std::string why_;
};

// Whether nft can be run here.
bool HaveNft();

}  // namespace testsupport
