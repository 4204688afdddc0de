// Runs a program (usually the built quorvane binary) and collects its output and status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// What a finished child left behind. status is the exit code, or 128 plus the number of the
// signal that ended it, or -1 when it could not be started (err then says why).
struct RunResult {
  int status = -1;
  std::string out, err;
  std::chrono::nanoseconds elapsed{};
};

// How to run a child. env entries "K=V" are added to (or override) the current environment.
// A non-empty stdoutPath sends standard output to that file (e.g. /dev/full) instead of a pipe.
// A child still running after limit is killed with SIGKILL.
// The child starts with SIGPIPE and SIGXFSZ at their default actions, no signal blocked, and
// no descriptor above 2.
struct RunOptions {
  std::vector<std::string> env;
  std::chrono::seconds limit{60};
  std::string stdoutPath;
  // When not -1, the child's standard output or error is a copy of this descriptor, which the
  // caller keeps (e.g. the writing end of a pipe whose reader has gone); nothing is collected.
  int stdoutFD = -1;
  int stderrFD = -1;
  // Descriptors among 0, 1 and 2 that the child starts without; nothing is collected from them.
  std::vector<int> closed;
  // When not empty, the program runs as /bin/sh -c 'ulimit ULIMIT; exec "$0" "$@"' program
  // args..., e.g. with "-n 4" or "-v 20000".
  std::string ulimit;
  // The child leads a process group of its own, whose id is its pid, so that whatever it
  // starts can be found by that group.
  bool ownGroup = false;
};

// Whether the binary under test carries a sanitizer runtime. Such a runtime needs descriptors,
// files and address space of its own, so runs under tight resource limits say nothing there.
#ifdef QUORVANE_SANITIZED
inline constexpr bool SanitizedBuild = true;
#else
inline constexpr bool SanitizedBuild = false;
#endif

// Ends a server the test started: SIGTERM, then SIGKILL when it has not ended after grace;
// reaped in either case.
void StopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(3));

// The path of the quorvane binary under test.
const char* QuorvaneBinary();

// Runs the quorvane binary with args (the program name excluded).
RunResult RunQuorvane(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                      std::chrono::seconds limit = std::chrono::seconds(60));

// The path of the quorvane-check binary under test.
const char* CheckBinary();

// Runs the quorvane-check binary with args (the program name excluded).
RunResult RunCheck(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   std::chrono::seconds limit = std::chrono::seconds(60));

// Runs program (a path, or a name looked up in PATH) with args.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}, std::chrono::seconds limit = std::chrono::seconds(60));

// Runs program with args under the given options. Standard input is /dev/null.
RunResult RunWith(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

// A child started like RunWith that runs while the test looks at it. The destructor kills a
// child that Finish has not reaped (SIGKILL) and reaps it.
class Started {
 public:
  Started(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // The child's pid; -1 when it could not be started (Finish then says why).
  pid_t Pid() const { return pid_; }
  // The reading end of the pipe on the child's standard output; -1 when that goes elsewhere.
  // What the test reads from it is missing from Finish's out.
  int StdoutPipe() const { return out_; }
  // Collects the output until the pipes close, kills the child once the limit (counted from
  // the start) has passed, and reaps it. Once only.
  RunResult Finish();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point limitAt_;
  RunResult failed_;
  bool reaped_ = false;
};

// The quorvane binary run with args through /bin/sh under ulimit (e.g. "-n 4"), otherwise as
// RunQuorvane.
RunResult RunQuorvaneLimited(const std::string& ulimit, const std::vector<std::string>& args,
                             std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace testsupport
