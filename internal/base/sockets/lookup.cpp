// The lookup process's side of a name lookup, in a file of its own: the lookup program links
// this alone, and so stays a small program on the C library.
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/sockets/sockets.h"

namespace sockets {
namespace {

bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void AnswerLookup(const char* host, int family, int socktype, int fd) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  LookupHeader header{};
  header.gaiError = getaddrinfo(host, nullptr, &hints, &res);
  header.sysErrno = header.gaiError == EAI_SYSTEM ? errno : 0;
  LookupRecord records[MaxLookupRecords];
  for (addrinfo* ai = header.gaiError == 0 ? res : nullptr; ai && header.count < MaxLookupRecords; ai = ai->ai_next) {
    LookupRecord& r = records[header.count];
    std::memset(&r, 0, sizeof r);
    if (ai->ai_family == AF_INET) {
      std::memcpy(r.addr, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(r.addr, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    r.family = ai->ai_family;
    ++header.count;
  }
  bool ok = writeAll(fd, &header, sizeof header) &&
            writeAll(fd, records, sizeof(LookupRecord) * static_cast<size_t>(header.count));
  _exit(ok ? 0 : 1);
}

}  // namespace sockets
