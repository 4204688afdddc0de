// Runs a program (usually the built quorvane binary) and collects its output and status.
#pragma once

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
struct RunOptions {
  std::vector<std::string> env;
  std::chrono::seconds limit{60};
  std::string stdoutPath;
};

// The path of the quorvane binary under test.
const char* QuorvaneBinary();

// Runs the quorvane binary with args (the program name excluded).
RunResult RunQuorvane(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                      std::chrono::seconds limit = std::chrono::seconds(60));

// Runs program (a path, or a name looked up in PATH) with args.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}, std::chrono::seconds limit = std::chrono::seconds(60));

// Runs program with args under the given options. Standard input is /dev/null.
RunResult RunWith(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

}  // namespace testsupport
