// TLS for the exporter's port: GnuTLS sessions over accepted sockets, as httpserver streams.
// Waiting: a session reads and writes without blocking; the server waits on its loop.
#pragma once

#include <memory>

#include "internal/base/errors/errors.h"
#include "internal/export/httpserver/httpserver.h"
#include "internal/export/webconfig/webconfig.h"

namespace tlsserver {

struct State;

// The certificate, key, client CAs and priorities of one web configuration, loaded once and
// shared by every connection accepted while it is in use (each session holds it).
class Context {
 public:
  // Loads GnuTLS (on first use) and the files. Errors: "load certificate /etc/q/cert.pem and
  // key /etc/q/key.pem: WHY", "load client CA file /etc/q/ca.pem: WHY".
  static errors::Expected<std::shared_ptr<const Context>> New(const webconfig::TLSServer& config);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The server side of a TLS session over fd (not owned); its handshake runs within its first
  // reads. When no session can be made, the stream fails its first read, so the connection
  // closes rather than speaking plain HTTP.
  std::unique_ptr<httpserver::Stream> Accept(int fd) const;

 private:
  explicit Context(std::unique_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tlsserver
