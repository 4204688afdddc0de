/*
 * Looks up DNS SRV records without blocking the event loop. A forked helper runs the resolver's
 * blocking query and writes a Header, then the raw answer, into a pipe. The coroutine reads that
 * pipe as the loop reports it readable, until the length stated in the header has arrived, the
 * pipe ends, or the scope ends. The header's h_errno chooses between an empty answer, a timeout, a
 * failure and decoding. Decode parses the SRV records, drops "." targets, lowercases names and
 * sorts them with Order. helper kills and reaps the child and fdOwner closes pipe ends on every
 * exit path.
 */
#include "internal/check/srvlookup/srvlookup.h"

#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace srvlookup {
namespace {

using errors::Expected;
using errors::NewError;

// What the helper writes: its status, the length of the answer, then the answer message.
struct Header {
  int32_t herrno;  // 0, or the resolver's h_errno
  int32_t size;
};
// Caps both the helper's buffer and how much the parent reads past the header.
constexpr size_t maxMessage = 65535;

// Retries after EINTR and partial writes; any other error, or a zero-byte write, returns false.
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

// Runs in the helper: dies with the program, keeps only its answer pipe, asks and writes.
[[noreturn]] void answer(pid_t parent, int fd, const char* name) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Had the parent died before prctl, the death signal would never come; a changed parent pid
  // shows that.
  if (getppid() != parent) _exit(1);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  static uint8_t buf[maxMessage];
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  Header h{};
  int n = -1;
  // A failure without its own h_errno is sent as NO_RECOVERY, so the parent always sees a non-zero
  // status.
  if (res_ninit(&state) != 0) {
    h.herrno = NO_RECOVERY;
  } else {
    n = res_nquery(&state, name, ns_c_in, ns_t_srv, buf, sizeof buf);
    if (n < 0) h.herrno = state.res_h_errno != 0 ? state.res_h_errno : NO_RECOVERY;
  }
  h.size = n < 0 ? 0 : std::min(n, static_cast<int>(sizeof buf));
  const bool ok = writeAll(fd, &h, sizeof h) && writeAll(fd, buf, static_cast<size_t>(h.size));
  // _exit skips the atexit handlers and stdio buffers copied from the parent at fork.
  _exit(ok ? 0 : 1);
}

// The helper, killed (when it has not ended) and reaped when this goes away.
class helper {
 public:
  explicit helper(pid_t pid) : pid_(pid) {}
  // An exited but unreaped child still holds its pid, so the kill cannot reach another process.
  // waitpid then retries through EINTR.
  ~helper() {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  helper(const helper&) = delete;
  helper& operator=(const helper&) = delete;

 private:
  pid_t pid_;
};

// A descriptor closed when this goes away.
class fdOwner {
 public:
  explicit fdOwner(int fd) : fd_(fd) {}
  ~fdOwner() {
    if (fd_ >= 0) close(fd_);
  }
  fdOwner(const fdOwner&) = delete;
  fdOwner& operator=(const fdOwner&) = delete;
  int get() const { return fd_; }
  // Closes early and marks -1, so the destructor does not close again.
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

std::string ServiceName(std::string_view service, std::string_view protocol, std::string_view host) {
  return "_" + std::string(service) + "._" + std::string(protocol) + "." + std::string(host);
}

// Weight is negated to sort higher weights first, so (10, 60) comes before (10, 10). Target and
// port break the remaining ties.
void Order(std::vector<Record>& records) {
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tuple(a.priority, -static_cast<int>(a.weight), a.target, a.port) <
           std::tuple(b.priority, -static_cast<int>(b.weight), b.target, b.port);
  });
}

Expected<Answer> Decode(std::span<const uint8_t> message) {
  ns_msg msg;
  // A cut message fails here: the test's answer less 4 bytes gives "answer of 77 bytes cannot be
  // read".
  if (ns_initparse(message.data(), static_cast<int>(message.size()), &msg) < 0) {
    return NewError(errors::Kind::Protocol, "answer of " + std::to_string(message.size()) + " bytes cannot be read");
  }
  Answer a;
  bool sawDot = false;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) {
      return NewError(errors::Kind::Protocol, "answer record " + std::to_string(i + 1) + " cannot be read");
    }
    // Answers of other types or classes, such as a CNAME, are skipped.
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
    // Priority, weight and port, two bytes each, then the target's name.
    constexpr size_t fixedSize = 6;
    // Six fixed bytes plus at least the one-byte root name.
    if (ns_rr_rdlen(rr) < fixedSize + 1) {
      return NewError(errors::Kind::Protocol, "SRV record " + std::to_string(i + 1) + " is too short");
    }
    const uint8_t* rd = ns_rr_rdata(rr);
    Record r;
    r.priority = static_cast<uint16_t>(ns_get16(rd));
    r.weight = static_cast<uint16_t>(ns_get16(rd + 2));
    r.port = static_cast<uint16_t>(ns_get16(rd + 4));
    char name[NS_MAXDNAME];
    // Compression pointers are followed against the whole message, such as 0xc0 0x17 to offset 23.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + fixedSize, name, sizeof name) < 0) {
      return NewError(errors::Kind::Protocol, "SRV record " + std::to_string(i + 1) + ": target cannot be read");
    }
    r.target = name;
    if (r.target.empty() || r.target == ".") {
      sawDot = true;
      continue;
    }
    if (r.target.back() == '.') r.target.pop_back();
    for (char& c : r.target) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.records.push_back(std::move(r));
  }
  // declined only when "." was seen and no real record was.
  a.declined = sawDot && a.records.empty();
  Order(a.records);
  return a;
}

task::Task<Expected<Answer>> AsyncLookup(std::string name, const deadline::Scope& scope) {
  const auto fail = [&name](errors::Error why) { return errors::WrapError("lookup SRV " + name, std::move(why)); };
  int fds[2];
  // O_CLOEXEC keeps the pipe out of programs other children exec.
  if (pipe2(fds, O_CLOEXEC) < 0) co_return fail(errors::SystemError(errno));
  fdOwner readEnd(fds[0]);
  fdOwner writeEnd(fds[1]);
  // Non-blocking, so a read after a readiness report cannot stall the loop.
  if (fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) < 0) co_return fail(errors::SystemError(errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) co_return fail(errors::SystemError(errno));
  if (pid == 0) answer(parent, writeEnd.get(), name.c_str());
  // Made straight after fork, so every later co_return kills and reaps the child.
  helper child(pid);
  // With the parent's copy of the write end closed, read returns 0 once the child exits.
  writeEnd.reset();

  std::vector<uint8_t> got;
  // Done when the header and its size bytes are in: with an 8-byte header and an 81-byte answer,
  // 89 bytes.
  const auto complete = [&got] {
    if (got.size() < sizeof(Header)) return false;
    Header h;
    std::memcpy(&h, got.data(), sizeof h);
    return h.size >= 0 && got.size() >= sizeof h + static_cast<size_t>(h.size);
  };
  bool ended = false;
  while (!ended && !complete()) {
    // When the scope ends, the coroutine returns its error and child's destructor kills the
    // helper.
    if (!co_await task::Ready(scope, readEnd.get(), POLLIN)) co_return fail(scope.Err());
    uint8_t buf[4096];
    const ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ended = true;
      continue;
    }
    got.insert(got.end(), buf, buf + n);
    // Stops reading more than a full answer could need; complete decides what was got.
    if (got.size() > sizeof(Header) + maxMessage) break;
  }
  if (!complete()) co_return fail(NewError("lookup process ended without an answer"));
  Header h;
  std::memcpy(&h, got.data(), sizeof h);
  switch (h.herrno) {
    case 0:
      break;
    case HOST_NOT_FOUND:
    case NO_DATA:
      co_return Answer{};
    case TRY_AGAIN:
      co_return fail(NewError(errors::Kind::TimedOut, "no answer from the name servers"));
    default:
      co_return fail(NewError("the name servers failed"));
  }
  // Bytes past the stated size are ignored.
  auto decoded = Decode(std::span<const uint8_t>(got.data() + sizeof h, static_cast<size_t>(h.size)));
  if (!decoded) co_return fail(decoded.Err());
  co_return std::move(*decoded);
}

}  // namespace srvlookup
