/*
 * Helpers for the integration tests that run the check binary, read its JSON and text reports,
 * keep secret files and ask a UDP echo peer. Check puts TZ=UTC ahead of the caller's environment
 * and passes CheckRunLimit to RunCheck. ParsedJson checks the report's shape before handing it
 * over, and StageOf and StageNames read stages from the targets it yields. SecretFiles owns a
 * temporary directory from construction to destruction, and Write is meant to be used only while
 * Made() is true.
 */
#include "tests/support/checkrun.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace testsupport {

RunResult Check(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // TZ=UTC goes first, so every run gets it, with the caller's entries placed after it.
  std::vector<std::string> all = {"TZ=UTC"};
  all.insert(all.end(), env.begin(), env.end());
  return RunCheck(args, all, CheckRunLimit);
}

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

::testing::AssertionResult ParsedJson(const RunResult& r, Json& doc, int targets) {
  auto parsed = ParseJson(r.out);
  // A report must be a JSON object whose "targets" is an array; with targets 2, an array of three
  // items fails as well.
  const bool fits = parsed && parsed->kind == Json::Kind::Object &&
                    (*parsed)["targets"].kind == Json::Kind::Array &&
                    (targets < 0 || (*parsed)["targets"].items.size() == static_cast<size_t>(targets));
  // On failure doc is left untouched, and the message carries the exit status, stdout and stderr,
  // so the run can be read from the test log.
  if (!fits) {
    auto failure = ::testing::AssertionFailure();
    if (targets < 0) {
      failure << "stdout is not a report document";
    } else {
      failure << "stdout is not a report of " << targets << (targets == 1 ? " target" : " targets");
    }
    return failure << "; status " << r.status << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
  }
  // The parsed document is moved into doc only once the whole shape check has passed.
  doc = std::move(*parsed);
  return ::testing::AssertionSuccess();
}

const Json& StageOf(const Json& target, std::string_view name) {
  // A single default-constructed Json shared by every miss, so callers can index into the result
  // without checking for a missing stage.
  static const Json missing;
  for (const auto& s : target["stages"].items) {
    if (s["name"].text == name) return s;
  }
  return missing;
}

std::vector<std::string> StageNames(const Json& target) {
  std::vector<std::string> names;
  for (const auto& s : target["stages"].items) names.push_back(s["name"].text);
  return names;
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  // getline drops each '\n', and a final newline adds no empty line: "a\nb\n" gives {"a", "b"}.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string LineStartingWith(const std::string& out, const std::string& prefix) {
  for (const auto& l : Lines(out)) {
    if (l.rfind(prefix, 0) == 0) return l;
  }
  // A sentinel rather than an empty string, so a failed EXPECT_EQ shows plainly that no line had
  // the prefix.
  return "<missing>";
}

bool StartsWith(const std::string& s, std::string_view head) { return s.rfind(head, 0) == 0; }

bool EndsWith(const std::string& s, std::string_view tail) {
  // The size check comes first, so a tail longer than s is never compared out of range.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

SecretFiles::SecretFiles(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp fills in the XXXXXX in place and makes the directory with mode 0700; on failure dir_
  // stays empty and Made() is false.
  if (mkdtemp(tmpl.data())) dir_ = tmpl;
}

SecretFiles::~SecretFiles() {
  std::error_code ec;
  // error_code overload, so a failed removal in a destructor does not throw.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string SecretFiles::Write(const std::string& content) {
  // Pre-increment names the files f1, f2 and so on, so no two writes share a path.
  const std::string path = dir_ + "/f" + std::to_string(++n_);
  {
    // The stream is closed at the end of this block, so the content is flushed before the mode is
    // changed.
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  ::chmod(path.c_str(), 0600);
  return path;
}

std::string EchoOf(int port, const std::string& ping) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each recv waits at most 200 ms, so the loop resends about every 200 ms until the 3 s deadline.
  timeval wait{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  // The loop ends at the first non-empty reply or at the deadline; a failed or timed-out recv just
  // leads to another send.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3); got.empty() && std::chrono::steady_clock::now() < until;) {
    ::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Replies longer than the 64-byte buffer are cut to 64 bytes.
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace testsupport
