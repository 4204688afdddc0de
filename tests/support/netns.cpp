/*
 * Runs commands and opens sockets inside a Linux network namespace whose name is unique to the
 * test process, optionally with its own resolv.conf and nsswitch.conf under /etc/netns. The
 * constructor writes those files, adds the namespace with ip netns add and brings up its loopback.
 * Along the way it records in created_ and etcDir_ what the destructor must undo, and in why_ the
 * first step that failed. Commands go through Command, which prefixes ip netns exec NAME, and the
 * nft helpers run inside through Run; Socket instead enters the namespace from a throwaway thread.
 */
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// Process id plus a per-process counter, such as quorvane-4321-0 then quorvane-4321-1, so
// namespaces of one process and of parallel test processes get different names.
std::string uniqueName() {
  static std::atomic<int> next{0};
  return "quorvane-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

// Prefers stderr and falls back to stdout; when there is no newline, find returns npos and the
// whole text is kept.
std::string firstLine(const RunResult& r) {
  std::string s = r.err.empty() ? r.out : r.err;
  return s.substr(0, s.find('\n'));
}

}  // namespace

bool HaveNft() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (access(p, X_OK) == 0) return true;
  }
  return false;
}

Netns::Netns(const std::string& resolvConf, const std::string& nsswitchConf) : name_(uniqueName()) {
  if (geteuid() != 0) {
    why_ = "network namespaces need root";
    return;
  }
  // ip netns exec binds every file of /etc/netns/NAME over the one of the same name in /etc.
  for (const auto& [file, text] : {std::pair{"resolv.conf", &resolvConf}, std::pair{"nsswitch.conf", &nsswitchConf}}) {
    // An empty text writes no file, and etcDir_ stays empty when both texts are empty, so the
    // destructor then removes nothing.
    if (text->empty()) continue;
    etcDir_ = "/etc/netns/" + name_;
    std::error_code ec;
    std::filesystem::create_directories(etcDir_, ec);
    std::ofstream f(etcDir_ + "/" + file);
    f << *text;
    if (ec || !f) {
      why_ = "cannot write " + etcDir_ + "/" + file;
      return;
    }
  }
  // The global Run is needed here: the member Run would go through ip netns exec for a namespace
  // that does not exist yet.
  auto added = testsupport::Run("ip", {"netns", "add", name_}, {}, std::chrono::seconds(10));
  if (added.status != 0) {
    why_ = "ip netns add failed: " + firstLine(added);
    return;
  }
  // Set before the loopback step so that the destructor deletes the namespace even when that step
  // fails.
  created_ = true;
  // This is the member Run, so ip link runs inside the namespace and brings up its lo, not the
  // host's.
  auto up = Run("ip", {"link", "set", "lo", "up"}, {}, std::chrono::seconds(10));
  if (up.status != 0) {
    why_ = "cannot bring up the namespace's loopback: " + firstLine(up);
    return;
  }
  ready_ = true;
}

Netns::~Netns() {
  if (created_) testsupport::Run("ip", {"netns", "delete", name_}, {}, std::chrono::seconds(10));
  if (!etcDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(etcDir_, ec);
  }
}

std::vector<std::string> Netns::Command(const std::vector<std::string>& argv) const {
  std::vector<std::string> cmd = {"ip", "netns", "exec", name_};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

RunResult Netns::Run(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, std::chrono::seconds limit) const {
  std::vector<std::string> cmd = Command({program});
  cmd.insert(cmd.end(), args.begin(), args.end());
  return testsupport::Run(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), env, limit);
}

RunResult Netns::RunQuorvane(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             std::chrono::seconds limit) const {
  return Run(QuorvaneBinary(), args, env, limit);
}

std::string Netns::Nft(const std::string& ruleset) const {
  char path[] = "/tmp/quorvane-nft-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "cannot make a temporary file";
  close(fd);
  {
    std::ofstream f(path);
    f << ruleset;
  }
  auto r = Run("nft", {"-f", path}, {}, std::chrono::seconds(10));
  std::remove(path);
  if (r.status == 0) return "";
  return r.err.empty() ? "nft exited with " + std::to_string(r.status) : r.err;
}

int64_t Netns::NftCounter(const std::string& table, const std::string& counter) const {
  auto r = Run("nft", {"list", "counter", "inet", table, counter}, {}, std::chrono::seconds(10));
  if (r.status != 0) return -1;
  auto at = r.out.find("packets ");
  if (at == std::string::npos) return -1;
  // Reads the digits after the first "packets ": for "packets 42 bytes 3360" this gives 42.
  return std::strtoll(r.out.c_str() + at + 8, nullptr, 10);
}

int Netns::Socket(int domain, int type) const {
  int result = -1;
  // setns changes the namespace of the calling thread only; the socket keeps the namespace
  // it was made in after the thread has gone.
  std::thread([&] {
    int nsfd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) result = socket(domain, type | SOCK_CLOEXEC, 0);
    close(nsfd);
  }).join();
  return result;
}

int Netns::SilentDNSSocket() const {
  int fd = Socket(AF_INET, SOCK_DGRAM);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testsupport
