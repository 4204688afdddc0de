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
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int Main(int (*run)(int, char**), int argc, char** argv) {
  startup::PrepareProcess();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    WriteError("out of memory");
  } catch (const std::exception& e) {
    WriteError(e.what());
  }
  return 1;
}

}  // namespace cli
