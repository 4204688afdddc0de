// quorvane-check serving as a Prometheus exporter for the tests: started on a free loopback
// port, asked over HTTP, stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http.h"
#include "tests/support/process.h"

namespace testsupport {

class Exporter {
 public:
  // Runs quorvane-check --config config --listen 127.0.0.1:PORT and args with TZ=UTC and env
  // added to its environment, and waits until it accepts connections. Ready() tells whether it
  // does.
  explicit Exporter(const std::string& config, const std::vector<std::string>& env = {},
                    const std::vector<std::string>& args = {});
  // Kills it (SIGKILL) unless Stop has ended it.
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  pid_t Pid() const { return run_->Pid(); }
  // GET /probe?module=M&target=T (and &debug=true), with the extra header lines given.
  HTTPResponse Probe(const std::string& module, const std::string& target, bool debug = false,
                     const std::vector<std::string>& headers = {}) const;
  // Sends SIGTERM and collects what it wrote and its status.
  RunResult Stop();
  // The output of a run that could not start, for failure messages.
  std::string Why();

 private:
  int port_ = 0;
  std::unique_ptr<Started> run_;
  bool ready_ = false;
  bool finished_ = false;
  RunResult result_;
};

// The value of the first sample of name (bare, or with labels) in a text exposition;
// "<missing>" when there is none.
std::string SampleValue(const std::string& exposition, std::string_view name);

}  // namespace testsupport
