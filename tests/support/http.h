// A small HTTP/1.1 client over plain sockets, for the tests of the exporter and of Prometheus.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// An answer as it came: the status, the head's lines (status line excluded) and the body. A
// status of 0 means no answer could be read, and error says why.
struct HTTPResponse {
  int status = 0;
  std::vector<std::string> headers;  // "Name: value", as sent
  std::string body;
  std::string error;

  // The value of the first header field named name, in any case; "<none>" when there is none.
  std::string Header(std::string_view name) const;
};

// Sends request (whole bytes, as they are) to 127.0.0.1:port and reads until the server closes
// the connection or limit has passed since the start.
HTTPResponse HTTPExchange(int port, const std::string& request,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

// A request of method for target with "Connection: close" and the given extra header lines
// ("Accept: text/plain"), through HTTPExchange.
HTTPResponse HTTPDo(int port, const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
inline HTTPResponse HTTPGet(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
  return HTTPDo(port, "GET", target, headers);
}

// s percent-encoded for a query value: everything but letters, digits and -._~.
std::string QueryEscape(std::string_view s);

// Whether a TCP connection to 127.0.0.1:port is accepted within limit, tried every 20 ms.
bool WaitForListener(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
