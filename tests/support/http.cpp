/*
 * Speaks HTTP/1.1 to a loopback port, over one TCP connection per request. HTTPDo builds a request
 * with Connection: close. HTTPExchange sends it and reads until the answer is whole by its
 * Content-Length, the peer closes, or the deadline passes. It then splits out the status, header
 * lines and body. Failures go into HTTPResponse::error, with status left at 0.
 */
#include "tests/support/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A TCP socket connected to 127.0.0.1:port, or -1.
int dialLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An ASCII case-insensitive compare. The unsigned char casts keep tolower defined for bytes above
// 127.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    const size_t colon = h.find(':');
    // Only the text before the first colon is compared to name.
    if (colon == std::string::npos || !equalFold(std::string_view(h).substr(0, colon), name)) continue;
    const size_t start = h.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? "" : h.substr(start);
  }
  return "<none>";
}

HTTPResponse HTTPExchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  HTTPResponse r;
  // The deadline is fixed here and covers sending and reading alike.
  const auto until = Clock::now() + limit;
  const int fd = dialLoopback(port);
  if (fd < 0) {
    r.error = std::string("connect: ") + std::strerror(errno);
    return r;
  }
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // The server may refuse the request before it is all sent; its answer is read below.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string in;
  // Whether in holds a whole answer: a head, and as many body bytes as its Content-Length says.
  // Read to the end of the connection when it has none.
  auto whole = [&in] {
    const size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    // The head keeps the last field's CRLF so the loop below finds the end of every field.
    const std::string head = in.substr(0, headEnd + 2);
    size_t at = 0;
    for (size_t line = head.find("\r\n"); line != std::string::npos; line = head.find("\r\n", at)) {
      const std::string field = head.substr(at, line - at);
      at = line + 2;
      // 15 is the length of "content-length:", and atoll skips the spaces after it. Without such a
      // field this returns false, so reading goes on until close or the deadline.
      if (field.size() > 15 && equalFold(std::string_view(field).substr(0, 15), "content-length:")) {
        // The left side counts the body bytes so far: with "Content-Length: 5", five bytes after
        // the blank line make the answer whole.
        return in.size() - headEnd - 4 >= static_cast<size_t>(std::atoll(field.c_str() + 15));
      }
    }
    return false;
  };
  for (;;) {
    if (whole()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      r.error = "no end of the answer in time";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout loops back, where the deadline check ends the wait.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[16384];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Close or error ends reading, and whatever has arrived is parsed.
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const size_t headEnd = in.find("\r\n\r\n");
  // Without a full head or an HTTP/1.1 status line, the raw bytes go into body for failure
  // messages, and status stays 0.
  if (headEnd == std::string::npos || in.compare(0, 9, "HTTP/1.1 ") != 0) {
    if (r.error.empty()) r.error = "no answer";
    r.body = in;
    return r;
  }
  r.status = std::atoi(in.c_str() + 9);
  size_t at = in.find("\r\n") + 2;
  // Collects each line between the status line and the blank line.
  while (at < headEnd) {
    const size_t end = in.find("\r\n", at);
    r.headers.push_back(in.substr(at, end - at));
    at = end + 2;
  }
  r.body = in.substr(headEnd + 4);
  return r;
}

HTTPResponse HTTPDo(int port, const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, std::chrono::milliseconds limit) {
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  // POST and PUT carry an explicit empty body, since these requests never send one.
  if (method == "POST" || method == "PUT") request += "Content-Length: 0\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  return HTTPExchange(port, request + "\r\n", limit);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // For example "a b/c" becomes "a%20b%2Fc": each other byte becomes its two upper-case hex
    // digits.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool WaitForListener(int port, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  // The do-while tries at least once, even with a zero limit; a successful connection is closed at
  // once.
  do {
    const int fd = dialLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < until);
  return false;
}

}  // namespace testsupport
