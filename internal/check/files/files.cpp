#include "internal/check/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace files {
namespace {

// Closes the descriptor it was given, on every way out.
class ownedDescriptor {
 public:
  explicit ownedDescriptor(int fd) : fd_(fd) {}
  ~ownedDescriptor() { ::close(fd_); }
  ownedDescriptor(const ownedDescriptor&) = delete;
  ownedDescriptor& operator=(const ownedDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// What a file that is not a regular one is, for the refusal; empty for a regular file.
std::string_view notRegular(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return NotRegularDirectory;
  if (S_ISFIFO(mode)) return NotRegularFIFO;
  if (S_ISSOCK(mode)) return NotRegularSocket;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return NotRegularDevice;
  return NotRegularOther;
}

}  // namespace

errors::Expected<std::size_t> ReadInto(const std::string& path, std::span<char> buf) {
  int fd;
  do {
    // Non-blocking, so that opening a named pipe without a writer (or a device that waits for
    // a carrier) comes back at once; such files are then refused below.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // A socket in the file system cannot be opened at all; say what it is rather than ENXIO.
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return errors::NewError(std::string(NotRegularSocket));
    }
    return errors::SystemError(err);
  }
  const ownedDescriptor owned(fd);
  struct stat st {};
  if (::fstat(owned.Get(), &st) < 0) return errors::SystemError(errno);
  if (auto what = notRegular(st.st_mode); !what.empty()) return errors::NewError(std::string(what));
  std::size_t have = 0;
  while (have < buf.size()) {
    const ssize_t n = ::read(owned.Get(), buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::SystemError(errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have;
}

}  // namespace files
