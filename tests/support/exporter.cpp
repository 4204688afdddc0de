/*
 * Runs the check binary as an exporter on a port chosen by FreePortPair, with TZ=UTC placed ahead
 * of the caller's environment entries. It counts as ready once that port accepts a TCP connection.
 * Probe builds a GET query through QueryEscape. Stop sends SIGTERM once and caches the run result,
 * so later Stop or Why calls return that same result.
 */
#include "tests/support/exporter.h"

#include <signal.h>

#include <chrono>
#include <sstream>

#include "tests/support/coturn.h"

namespace testsupport {

Exporter::Exporter(const std::string& config, const std::vector<std::string>& env,
                   const std::vector<std::string>& args) {
  // FreePortPair can give 0; the readiness check below tests for that first.
  port_ = FreePortPair();
  RunOptions options;
  options.env = {"TZ=UTC"};
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.limit = std::chrono::seconds(120);
  std::vector<std::string> all{"--config", config, "--listen", "127.0.0.1:" + std::to_string(port_)};
  all.insert(all.end(), args.begin(), args.end());
  run_ = std::make_unique<Started>(CheckBinary(), all, options);
  // The short-circuit order keeps WaitForListener from dialling port 0 and from waiting on a
  // process that never started.
  ready_ = port_ != 0 && run_->Pid() > 0 && WaitForListener(port_);
}

Exporter::~Exporter() = default;

HTTPResponse Exporter::Probe(const std::string& module, const std::string& target, bool debug,
                             const std::vector<std::string>& headers) const {
  return HTTPGet(
      port_, "/probe?module=" + QueryEscape(module) + "&target=" + QueryEscape(target) + (debug ? "&debug=true" : ""),
      headers);
}

RunResult Exporter::Stop() {
  // Later calls return the cached result without sending another signal or finishing the run
  // again.
  if (finished_) return result_;
  if (run_->Pid() > 0) ::kill(run_->Pid(), SIGTERM);
  result_ = run_->Finish();
  finished_ = true;
  return result_;
}

std::string Exporter::Why() {
  // Stopping is needed to collect the output, so the exporter cannot be probed after Why.
  auto r = Stop();
  return "exporter not ready; status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

std::string SampleValue(const std::string& exposition, std::string_view name) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    // The name must be followed by '{' or a space, so "up" does not match a line for "up_total",
    // and "# HELP" lines never match.
    if (line.rfind(name, 0) != 0 || line.size() <= name.size()) continue;
    const char next = line[name.size()];
    if (next != '{' && next != ' ') continue;
    // The value is the text after the last space: "x{a=\"b c\"} 3" gives "3" even with a space
    // inside a label.
    return line.substr(line.rfind(' ') + 1);
  }
  return "<missing>";
}

}  // namespace testsupport
