#include "tests/support/p1stun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/fakeserver.h"
#include "tests/support/process.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::string findErl() {
  for (const char* p : {"/usr/bin/erl", "/usr/lib/erlang/bin/erl"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

bool haveP1Stun() {
  glob_t g{};
  const bool found = glob("/usr/lib/erlang/lib/p1_stun-*/ebin", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  globfree(&g);
  return found;
}

// An Erlang binary of exactly these bytes, written as integers: no quoting or encoding can
// change what the server compares.
std::string erlBinary(const std::string& s) {
  std::string out = "<<";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(static_cast<unsigned char>(s[i]));
  }
  return out + ">>";
}

// An Erlang string literal of s.
std::string erlString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// An IPv4 address as an Erlang tuple, "{127,0,0,1}"; empty when ip is not IPv4.
std::string erlIPv4(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return "";
  const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return "{" + std::to_string(b[0]) + "," + std::to_string(b[1]) + "," + std::to_string(b[2]) + "," +
         std::to_string(b[3]) + "}";
}

std::string startScript(const P1StunOptions& o, const std::string& dir, int port, const std::string& relayIP) {
  std::ostringstream s;
  s << "%% Written by testsupport::P1Stun: p1-stun's listeners on 127.0.0.1:" << port << ", UDP and TCP.\n"
    << "fun() ->\n"
    // The library logs under the domain [stun], which the default handler drops: it gets a
    // file of its own. The default handler (the VM's output) keeps to notices and worse.
    << "  logger:set_primary_config(level, info),\n"
    << "  ok = logger:set_handler_config(default, level, notice),\n"
    << "  ok = logger:add_handler(p1stun, logger_std_h,\n"
    << "         #{level => all, config => #{file => " << erlString(dir + "/stun.log") << "},\n"
    << "           filter_default => stop,\n"
    << "           filters => [{stun, {fun logger_filters:domain/2, {log, sub, [stun]}}}],\n"
    << "           formatter => {logger_formatter, #{single_line => true,\n"
    << "                          template => [time, \" \", level, \" \", msg, \"\\n\"]}}}),\n"
    << "  {ok, _} = application:ensure_all_started(stun),\n"
    << "  Opts = [{use_turn, true},\n"
    << "          {turn_ipv4_address, " << relayIP << "},\n"
    << "          {turn_min_port, " << o.minRelayPort << "}, {turn_max_port, " << o.maxRelayPort << "},\n"
    << "          {auth_type, " << (o.anonymous ? "anonymous" : "user") << "},\n"
    << "          {auth_realm, " << erlBinary(o.realm) << "},\n"
    << "          {auth_fun, fun(" << erlBinary(o.user) << ", _Realm) -> " << erlBinary(o.password) << ";\n"
    << "                        (_User, _Realm) -> <<>> end}";
  if (!o.turnBlacklist.empty()) s << ",\n          {turn_blacklist, " << o.turnBlacklist << "}";
  if (!o.extra.empty()) s << ",\n          " << o.extra;
  s << "],\n"
    << "  ok = stun_listener:add_listener({127,0,0,1}, " << port << ", udp, Opts),\n"
    << "  ok = stun_listener:add_listener({127,0,0,1}, " << port
    << ", tcp, [{tls, false} | Opts]),\n"
    // SIGTERM at the operating system's default: the VM ends at once instead of shutting its
    // applications down one by one, which takes a second and saves nothing worth keeping here.
    << "  ok = os:set_signal(sigterm, default),\n"
    // Both listeners are up: the TCP one holds its port alone, so whatever answers on TCP
    // from now on is this server.
    << "  ok = file:write_file(" << erlString(dir + "/ready") << ", os:getpid())\n"
    << "end().\n";
  return s.str();
}

// Reads one STUN message from a stream within limit; empty when none came whole.
Bytes readFrameWithin(int fd, std::chrono::milliseconds limit) {
  std::stop_source expired;
  std::jthread timer([&expired, limit](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, done, limit, [] { return false; });
    if (!done.stop_requested()) expired.request_stop();
  });
  return ReadSTUNFrame(fd, expired.get_token());
}

// Whether the answer is the Binding success response to the request of id.
bool isBindingSuccess(const Bytes& answer, const stunmsg::TransactionID& id) {
  auto msg = stunmsg::Decode(answer);
  return msg && msg->type == stunmsg::MessageType(stunmsg::MethodBinding, stunmsg::Class::Success) &&
         msg->transactionID == id && stunmsg::ReadXORMappedAddress(*msg).HasValue();
}

// Sends a Binding request to 127.0.0.1:port over UDP (SOCK_DGRAM) or TCP (SOCK_STREAM) and
// waits briefly for its success response.
bool answersBinding(int type, int port) {
  auto id = stunmsg::NewTransactionID();
  if (!id) return false;
  const auto request = stunmsg::BindingRequest(*id);
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    if (type == SOCK_DGRAM) {
      timeval tv{0, 200000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      uint8_t buf[1500];
      if (send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        ok = n > 0 && isBindingSuccess(Bytes(buf, buf + n), *id);
      }
    } else {
      ok = WriteAll(fd, Bytes(request.begin(), request.end())) &&
           isBindingSuccess(readFrameWithin(fd, std::chrono::milliseconds(500)), *id);
    }
  }
  close(fd);
  return ok;
}

// The last lines of a file, for saying why the server did not come up.
std::string tail(const std::string& path, size_t lines = 8) {
  std::ifstream f(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(f, line);) all.push_back(line);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

}  // namespace

P1Stun::P1Stun(const P1StunOptions& options) {
  const std::string erl = findErl();
  if (erl.empty() || !haveP1Stun()) {
    why_ = "erl or p1_stun is not installed (Debian packages erlang-base erlang-p1-stun)";
    return;
  }
  const std::string relayIP = erlIPv4(options.relayIP);
  if (relayIP.empty()) {
    why_ = "relay address " + options.relayIP + " is not IPv4";
    return;
  }
  char tmpl[] = "/tmp/quorvane-p1stun-XXXXXX";
  if (!mkdtemp(tmpl)) {
    why_ = "cannot make a temporary directory";
    return;
  }
  dir_ = tmpl;
  port_ = FreePortPair();
  if (port_ == 0) {
    why_ = "no free loopback port";
    return;
  }
  const std::string script = dir_ + "/start.erl";
  {
    std::ofstream f(script);
    f << startScript(options, dir_, port_, relayIP);
    if (!f) {
      why_ = "cannot write " + script;
      return;
    }
  }

  // erl is a shell script that executes the VM (beam.smp) in its own place, so the process
  // started here is the server. Without -name or -sname the VM starts no epmd.
  std::vector<std::string> args = {
      erl,
      "-noshell",
      "-noinput",
      "-hidden",
      "-eval",
      "case file:script(" + erlString(script) +
          ") of {ok, _} -> ok; E -> io:format(\"p1stun start failed: ~p~n\", [E]), halt(1) end."};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, VMLogPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // A session of its own: a terminal's Ctrl-C or a signal to the test's process group does not
  // reach the VM.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    why_ = std::string("cannot start erl: ") + std::strerror(rc);
    return;
  }

  // The VM takes a second or two to start; a loaded machine may take much longer.
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why_ = "erl exited during start-up:\n" + tail(VMLogPath());
      return;
    }
    if (access((dir_ + "/ready").c_str(), F_OK) == 0 && answersBinding(SOCK_DGRAM, port_) &&
        answersBinding(SOCK_STREAM, port_)) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_ = "p1-stun did not answer within 20 s:\n" + tail(VMLogPath());
}

P1Stun::~P1Stun() {
  if (pid_ > 0) {
    StopProcess(pid_);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace testsupport
