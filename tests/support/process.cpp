#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Once the child has been killed, pipes still held open by anything it started are read for
// at most this long.
constexpr std::chrono::seconds drainAfterKill{1};

// Owns a file descriptor.
class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  FD(FD&& o) noexcept : fd_(o.release()) {}
  FD& operator=(FD&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~FD() { reset(); }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  FD read, write;
};

bool makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = FD(fds[0]);
  p.write = FD(fds[1]);
  return true;
}

std::string keyOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The current environment with the given entries added or overriding.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool overridden = false;
    for (const auto& x : extra) overridden = overridden || keyOf(x) == keyOf(entry);
    if (!overridden) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

RunResult failure(const std::string& what, int err) {
  RunResult r;
  r.err = what + ": " + std::strerror(err);
  return r;
}

// Reads both pipes until they close, killing the child once the limit has passed.
void collect(pid_t pid, FD& out, FD& err, RunResult& r, Clock::time_point limitAt) {
  bool killed = false;
  Clock::time_point giveUpAt = Clock::time_point::max();
  std::array<char, 65536> buf;
  while (out.get() >= 0 || err.get() >= 0) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    std::string* sinks[2];
    FD* owners[2];
    for (auto [fd, sink] : {std::pair{&out, &r.out}, std::pair{&err, &r.err}}) {
      if (fd->get() < 0) continue;
      fds[n] = pollfd{fd->get(), POLLIN, 0};
      sinks[n] = sink;
      owners[n] = fd;
      ++n;
    }
    auto now = Clock::now();
    if (!killed && now >= limitAt) {
      ::kill(pid, SIGKILL);
      killed = true;
      giveUpAt = now + drainAfterKill;
    }
    if (killed && now >= giveUpAt) break;
    auto wakeAt = killed ? giveUpAt : limitAt;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
    int ready = ::poll(fds.data(), n, static_cast<int>(std::min<long long>(wait, 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
}

// Waits for the child to end, killing it once the limit has passed.
int waitFor(pid_t pid, Clock::time_point limitAt) {
  int ws = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &ws, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return -1;
    if (Clock::now() >= limitAt) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &ws, 0) < 0) {
        if (errno != EINTR) return -1;
      }
      break;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

}  // namespace

const char* QuorvaneBinary() { return QUORVANE_BINARY; }

RunResult RunQuorvane(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      std::chrono::seconds limit) {
  return Run(QuorvaneBinary(), args, env, limit);
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
              std::chrono::seconds limit) {
  return RunWith(program, args, RunOptions{env, limit, ""});
}

RunResult RunWith(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  Pipe out, err;
  bool pipeOut = options.stdoutPath.empty();
  if ((pipeOut && !makePipe(out)) || !makePipe(err)) return failure("pipe", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipeOut) {
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = mergedEnvironment(options.env);
  auto argvp = pointers(argv);
  auto envpp = pointers(envp);

  auto start = Clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argvp.data(), envpp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return failure("spawn " + program, rc);

  // Only the child keeps the writing ends, so the pipes close when it ends.
  out.write.reset();
  err.write.reset();

  RunResult r;
  collect(pid, out.read, err.read, r, start + options.limit);
  r.status = waitFor(pid, start + options.limit);
  r.elapsed = Clock::now() - start;
  return r;
}

}  // namespace testsupport
