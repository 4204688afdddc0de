// Runs quorvane-check for the integration tests and reads its reports, JSON and text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"

namespace testsupport {

// How long any single run of quorvane-check may take before the test gives up on it.
inline constexpr std::chrono::seconds CheckRunLimit{20};

// Runs quorvane-check with args, TZ=UTC and then env in its environment, for at most CheckRunLimit.
RunResult Check(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// a followed by b.
std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b);

// Sets doc to the document of a --format json run (of exactly targets targets unless -1), or a failure showing the run.
::testing::AssertionResult ParsedJson(const RunResult& r, Json& doc, int targets = -1);

// The stage of that name in a target's report, or a null value.
const Json& StageOf(const Json& target, std::string_view name);

// The names of a target's stages, in order.
std::vector<std::string> StageNames(const Json& target);

// The lines of out, without their line ends.
std::vector<std::string> Lines(const std::string& out);

// The first line of out that starts with prefix, or "<missing>".
std::string LineStartingWith(const std::string& out, const std::string& prefix);

// Whether s starts with head.
bool StartsWith(const std::string& s, std::string_view head);

// Whether s ends with tail.
bool EndsWith(const std::string& s, std::string_view tail);

// Files holding passwords and secrets: mode 0600 in a directory of their own, removed with the object.
class SecretFiles {
 public:
  // Makes the directory /tmp/<prefix>-XXXXXX; Made() says whether that worked.
  explicit SecretFiles(const std::string& prefix = "quorvane-check-test");
  // Removes the directory and every file in it.
  ~SecretFiles();
  SecretFiles(const SecretFiles&) = delete;
  SecretFiles& operator=(const SecretFiles&) = delete;

  // Whether the directory was made.
  bool Made() const { return !dir_.empty(); }
  // The path of a new file, mode 0600, holding exactly content.
  std::string Write(const std::string& content);

 private:
  std::string dir_;
  int n_ = 0;
};

// What the UDP echo peer on 127.0.0.1:port sends back for ping, asked until it answers (it may
// still be starting) for up to 3 s; empty when nothing came.
std::string EchoOf(int port, const std::string& ping);

}  // namespace testsupport
