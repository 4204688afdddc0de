/*
 * Starts child programs with posix_spawnp, captures their stdout and stderr through pipes, and
 * kills them with SIGKILL once a time limit counted from the spawn has passed. Started spawns in
 * its constructor and keeps the pid and the reading ends. Finish drains both pipes in collect,
 * then reaps the child in waitFor. The Run wrappers call Started and then Finish at once; a
 * Started destroyed unfinished kills and reaps its child.
 */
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
#include <thread>
#include <utility>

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
  // Both ends close on exec; the child gets the writing end only through the dup2 file actions,
  // which yield a descriptor without that flag.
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
    // An extra entry drops every inherited entry of the same key, and the extras are appended in
    // their own order: an inherited LANG=C with LANG=en given leaves only LANG=en, at the end.
    for (const auto& x : extra) overridden = overridden || keyOf(x) == keyOf(entry);
    if (!overridden) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers point into texts, so texts must stay alive and unresized until the spawn; the
// trailing nullptr ends the array as exec requires.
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
    // The child is killed only once; giveUpAt then ends the loop even if a process it started
    // keeps a pipe open.
    if (!killed && now >= limitAt) {
      ::kill(pid, SIGKILL);
      killed = true;
      giveUpAt = now + drainAfterKill;
    }
    if (killed && now >= giveUpAt) break;
    auto wakeAt = killed ? giveUpAt : limitAt;
    // One millisecond is added so that truncation cannot wake poll just before wakeAt and make it
    // spin, and each wait is capped at one second: a wakeAt 2.5 s away gives 2501, capped to 1000.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
    int ready = ::poll(fds.data(), n, static_cast<int>(std::min<long long>(wait, 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // A hang-up also sets revents; read then returns 0 and the pipe is closed, and the loop ends
      // once both pipes are closed.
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
    // Polls every 2 ms; after the limit it kills the child and blocks until it is reaped, retrying
    // only on EINTR.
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
  // A death by signal maps to 128 plus the signal number, as shells report it: SIGKILL, 9, gives
  // 137.
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

}  // namespace

// Sends SIGTERM and checks every 10 ms; after grace it sends SIGKILL and waits. The loop also ends
// when waitpid returns -1, as for a pid that is not a child.
void StopProcess(pid_t pid, std::chrono::milliseconds grace) {
  kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

const char* QuorvaneBinary() { return QUORVANE_BINARY; }

RunResult RunQuorvane(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      std::chrono::seconds limit) {
  return Run(QuorvaneBinary(), args, env, limit);
}

const char* CheckBinary() { return QUORVANE_CHECK_BINARY; }

RunResult RunCheck(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::chrono::seconds limit) {
  return Run(CheckBinary(), args, env, limit);
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
              std::chrono::seconds limit) {
  RunOptions options;
  options.env = env;
  options.limit = limit;
  return RunWith(program, args, options);
}

RunResult RunWith(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  return Started(program, args, options).Finish();
}

RunResult RunQuorvaneLimited(const std::string& ulimit, const std::vector<std::string>& args,
                             std::chrono::seconds limit) {
  RunOptions options;
  options.limit = limit;
  options.ulimit = ulimit;
  return RunWith(QuorvaneBinary(), args, options);
}

// The limit counts from construction, so time that passes before Finish is called uses up the same
// budget.
Started::Started(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
    : start_(Clock::now()), limitAt_(start_ + options.limit) {
  auto isClosed = [&options](int fd) {
    return std::find(options.closed.begin(), options.closed.end(), fd) != options.closed.end();
  };
  Pipe out, err;
  // stdout goes to a pipe only when no path, no descriptor and no closing is asked for; stderr has
  // no path option, so it is piped unless a descriptor is given or it is closed.
  const bool pipeOut = options.stdoutPath.empty() && options.stdoutFD < 0 && !isClosed(1);
  const bool pipeErr = options.stderrFD < 0 && !isClosed(2);
  if ((pipeOut && !makePipe(out)) || (pipeErr && !makePipe(err))) {
    failed_ = failure("pipe", errno);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (isClosed(0)) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (isClosed(1)) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (options.stdoutFD >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdoutFD, 1);
  } else if (pipeOut) {
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (isClosed(2)) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipeErr ? err.write.get() : options.stderrFD, 2);
  }
  // Whatever the test process holds open without close-on-exec stays out of the child, so
  // that a descriptor limit means the same in every run.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Ignored or blocked in the test process, these would stay so in the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  // With SIGPIPE and SIGXFSZ at their defaults, a write to a closed pipe or past a file size limit
  // ends the child by that signal, which waitFor reports as 128 plus its number.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv;
  // The shell applies the limit and then execs the program, passed as $0 with the args as $@, so
  // pid_ ends up being the program itself: ulimit "-n 64" runs ulimit -n 64 before the exec.
  if (!options.ulimit.empty()) argv = {"/bin/sh", "-c", "ulimit " + options.ulimit + "; exec \"$0\" \"$@\""};
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = mergedEnvironment(options.env);
  auto argvp = pointers(argv);
  auto envpp = pointers(envp);

  int rc = ::posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, argvp.data(), envpp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    failed_ = failure("spawn " + argv[0], rc);
    return;
  }

  // Only the child keeps the writing ends, so the pipes close when it ends.
  out_ = out.read.release();
  err_ = err.read.release();
}

Started::~Started() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

RunResult Started::Finish() {
  // A start that failed returns the error recorded in failed_; once the child has been reaped, a
  // later call also returns failed_.
  if (pid_ <= 0 || reaped_) return failed_;
  FD out(std::exchange(out_, -1));
  FD err(std::exchange(err_, -1));
  RunResult r;
  // The pipes are drained before waiting, so a child blocked writing to a full pipe cannot stall
  // the wait; both steps share limitAt_.
  collect(pid_, out, err, r, limitAt_);
  r.status = waitFor(pid_, limitAt_);
  reaped_ = true;
  r.elapsed = Clock::now() - start_;
  return r;
}

}  // namespace testsupport
