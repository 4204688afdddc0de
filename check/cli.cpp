/*
 * Shared front-end helpers: whole-buffer writes to descriptors, error lines prefixed with the
 * program name, raising the descriptor soft limit, and the frame around a run. Main prepares the
 * process and turns any exception escaping run into an error line and exit status 1. Allocation
 * failures go through WriteOutOfMemory, which writes a fixed line without allocating.
 */
#include "check/cli.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <string>

#include "internal/base/startup/startup.h"
#include "internal/base/text/text.h"

namespace cli {

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would otherwise loop forever; setting EIO gives the caller an errno that
    // explains the stop.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ErrorLine(std::string_view message) {
  return std::string(ProgramName) + ": " + text::EscapeControls(message) + "\n";
}

void WriteError(std::string_view message) { (void)WriteAll(2, ErrorLine(message)); }

void RaiseDescriptorLimit() {
  rlimit lim{};
  // The limit is raised only when the soft limit is below the hard one; a failed setrlimit leaves
  // the old limit in place.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void WriteOutOfMemory() {
  // Composed at compile time: there may be no memory left to compose it.
  static constexpr char line[] = "quorvane-check: out of memory\n";
  // Keeps the fixed text in step with ProgramName at compile time.
  static_assert(std::string_view(line).starts_with(ProgramName));
  size_t done = 0;
  while (done < sizeof line - 1) {
    const ssize_t n = ::write(2, line + done, sizeof line - 1 - done);
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently on a failing descriptor, since there is nowhere left to report.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int Main(int (*run)(int, char**), int argc, char** argv) {
  startup::PrepareProcess();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    WriteOutOfMemory();
  } catch (const std::exception& e) {
    // Building the error line allocates, so a bad_alloc here falls back to the fixed message.
    try {
      WriteError(e.what());
    } catch (...) {
      WriteOutOfMemory();
    }
  }
  return 1;
}

}  // namespace cli
