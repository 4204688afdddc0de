#include "internal/check/files/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

errors::Expected<std::size_t> ReadInto(const std::string& path, std::span<char> buf) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::SystemError(errno);
  const ownedDescriptor owned(fd);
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
