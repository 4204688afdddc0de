/*
 * Wraps each accepted socket in a non-blocking GnuTLS server session that the HTTP server drives
 * as an httpserver::Stream. Context::New loads the library, credentials and priority string from a
 * web configuration into a State. The Context and every session share that State through
 * shared_ptr, so it lives on while connections remain after the Context is gone. Accept builds one
 * session per fd; its first Read runs the handshake, resuming it across calls while GnuTLS would
 * block, and then checks the client certificate against the configured policy. GnuTLS errors come
 * back as errno values in the way recv and send report them, so the caller's loop can treat TLS
 * and plain sockets alike.
 */
#include "internal/export/tlsserver/tlsserver.h"

#include <poll.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/check/tls/library.h"

namespace tlsserver {

using errors::NewError;
using errors::WrapError;

// What the sessions of one configuration share. Freed when the context and the last of its
// sessions have gone.
struct State {
  const tls::library::Functions* fn = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  gnutls_certificate_request_t request = GNUTLS_CERT_IGNORE;
  bool verify = false;         // client certificates shown are verified against the client CAs
  bool needCertificate = false;

  // fn is set in New before either handle is allocated, so a State abandoned half-built still
  // frees whatever it got.
  ~State() {
    if (priority) fn->gnutls_priority_deinit(priority);
    if (credentials) fn->gnutls_certificate_free_credentials(credentials);
  }
};

namespace {

// A connection whose session could not be made: it ends at its first read.
class refusedStream : public httpserver::Stream {
 public:
  long Read(char*, std::size_t) override { return fail(); }
  long Write(const char*, std::size_t) override { return fail(); }
  // POLLIN wakes the loop on the peer's data or hangup; the loop then calls Read, which fails and
  // ends the connection.
  short Wants() const override { return POLLIN; }
  bool Pending() const override { return false; }
  void CloseWrite() override {}

 private:
  static long fail() {
    errno = ECONNABORTED;
    return -1;
  }
};

class session : public httpserver::Stream {
 public:
  // Takes ownership of s: the destructor deinits it, so once this object exists any early return
  // frees the GnuTLS session.
  session(std::shared_ptr<State> state, gnutls_session_t s) : state_(std::move(state)), s_(s) {}
  ~session() override { state_->fn->gnutls_deinit(s_); }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  long Read(char* buf, std::size_t size) override {
    // The handshake does not block: GNUTLS_E_AGAIN comes back as EAGAIN with handshaken_ still
    // false, so the next Read resumes the handshake where it stopped.
    if (!handshaken_) {
      const int rc = state_->fn->gnutls_handshake(s_);
      if (rc < 0) return failWith(rc);
      // Checked once, right after the handshake succeeds; a refusal sends a fatal bad-certificate
      // alert as a best effort, and ECONNABORTED then closes the connection.
      if (!clientCertificateOK()) {
        (void)state_->fn->gnutls_alert_send(s_, GNUTLS_AL_FATAL, GNUTLS_A_BAD_CERTIFICATE);
        errno = ECONNABORTED;
        return -1;
      }
      handshaken_ = true;
    }
    const ssize_t n = state_->fn->gnutls_record_recv(s_, buf, size);
    if (n < 0) return failWith(static_cast<int>(n));
    return n;
  }

  long Write(const char* buf, std::size_t size) override {
    const ssize_t n = state_->fn->gnutls_record_send(s_, buf, size);
    if (n < 0) return failWith(static_cast<int>(n));
    return n;
  }

  short Wants() const override {
    // A direction of 1 means the last interrupted call was sending, so a blocked handshake or
    // record waits until the socket is writable; otherwise it waits for input.
    return state_->fn->gnutls_record_get_direction(s_) == 1 ? static_cast<short>(POLLOUT) : static_cast<short>(POLLIN);
  }

  // Records already decrypted inside GnuTLS are invisible to poll, so this lets the loop read
  // again without waiting; it stays false until the handshake is done.
  bool Pending() const override { return handshaken_ && state_->fn->gnutls_record_check_pending(s_) > 0; }

  void CloseWrite() override {
    // No close_notify is sent before the handshake has finished; GNUTLS_SHUT_WR closes only the
    // sending direction, and its result is ignored.
    if (handshaken_) (void)state_->fn->gnutls_bye(s_, GNUTLS_SHUT_WR);
  }

 private:
  // Maps GnuTLS's answer to what recv and send would say.
  static long failWith(int rc) {
    // E_AGAIN becomes EAGAIN and E_INTERRUPTED becomes EINTR, so the caller retries; every other
    // GnuTLS code reads as ECONNRESET.
    if (rc == GNUTLS_E_AGAIN) {
      errno = EAGAIN;
    } else if (rc == GNUTLS_E_INTERRUPTED) {
      errno = EINTR;
    } else {
      errno = ECONNRESET;
    }
    return -1;
  }

  bool clientCertificateOK() const {
    unsigned int count = 0;
    // A certificate counts as shown only when the peer sent at least one. With none shown, the
    // check passes unless needCertificate is set. When one is shown and verify is off, it passes
    // as it is. With verify on, verify_peers2 must succeed and leave status 0.
    const bool shown = state_->fn->gnutls_certificate_get_peers(s_, &count) != nullptr && count > 0;
    if (!shown) return !state_->needCertificate;
    if (!state_->verify) return true;
    unsigned int status = 0;
    return state_->fn->gnutls_certificate_verify_peers2(s_, &status) == 0 && status == 0;
  }

  std::shared_ptr<State> state_;
  gnutls_session_t s_;
  bool handshaken_ = false;
};

std::string why(const tls::library::Functions& fn, int rc) { return fn.gnutls_strerror(rc); }

}  // namespace

Context::Context(std::unique_ptr<State> state) : state_(std::move(state)) {}
Context::~Context() = default;

errors::Expected<std::shared_ptr<const Context>> Context::New(const webconfig::TLSServer& config) {
  auto fn = tls::library::Get();
  if (!fn) return fn.Err();
  auto state = std::make_unique<State>();
  state->fn = *fn;
  const auto& f = **fn;
  // Each failure returns while state is still a unique_ptr, whose destructor frees what has been
  // allocated so far.
  if (int rc = f.gnutls_certificate_allocate_credentials(&state->credentials); rc < 0) {
    return WrapError("tls credentials", NewError(why(f, rc)));
  }
  if (int rc = f.gnutls_certificate_set_x509_key_file(state->credentials, config.certFile.c_str(),
                                                       config.keyFile.c_str(), GNUTLS_X509_FMT_PEM);
      rc < 0) {
    return WrapError("load certificate " + config.certFile + " and key " + config.keyFile, NewError(why(f, rc)));
  }
  if (!config.clientCAFile.empty()) {
    const int rc =
        f.gnutls_certificate_set_x509_trust_file(state->credentials, config.clientCAFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rc < 0) return WrapError("load client CA file " + config.clientCAFile, NewError(why(f, rc)));
    // A return of 0 means the file was read but held no certificate, so a CA file with nothing in
    // it is refused here rather than at the first client.
    if (rc == 0) return WrapError("load client CA file " + config.clientCAFile, NewError("no certificate found"));
  }
  const std::string priority = webconfig::Priority(config);
  const char* bad = nullptr;
  if (int rc = f.gnutls_priority_init(&state->priority, priority.c_str(), &bad); rc < 0) {
    return WrapError("tls priorities " + priority, NewError(why(f, rc)));
  }
  using webconfig::ClientAuth;
  // request decides what the handshake asks the client for, and clientCertificateOK applies
  // needCertificate and verify afterwards. For example, RequireAnyClientCert sets
  // GNUTLS_CERT_REQUIRE and needCertificate but not verify.
  switch (config.clientAuth) {
    case ClientAuth::NoClientCert:
      state->request = GNUTLS_CERT_IGNORE;
      break;
    case ClientAuth::RequestClientCert:
      state->request = GNUTLS_CERT_REQUEST;
      break;
    case ClientAuth::RequireAnyClientCert:
      state->request = GNUTLS_CERT_REQUIRE;
      state->needCertificate = true;
      break;
    case ClientAuth::VerifyClientCertIfGiven:
      state->request = GNUTLS_CERT_REQUEST;
      state->verify = true;
      break;
    case ClientAuth::RequireAndVerifyClientCert:
      state->request = GNUTLS_CERT_REQUIRE;
      state->needCertificate = true;
      state->verify = true;
      break;
  }
  // make_shared cannot reach the private constructor, hence the explicit new; the unique_ptr State
  // is turned into the shared one in the constructor.
  return std::shared_ptr<const Context>(new Context(std::move(state)));
}

std::unique_ptr<httpserver::Stream> Context::Accept(int fd) const {
  const auto& f = *state_->fn;
  gnutls_session_t s = nullptr;
  // A failed init leaves nothing to free; the refused stream ends the connection at its first read
  // instead of serving plain HTTP.
  if (f.gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NONBLOCK) < 0) return std::make_unique<refusedStream>();
  auto stream = std::make_unique<session>(state_, s);
  if (f.gnutls_priority_set(s, state_->priority) < 0 ||
      f.gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, state_->credentials) < 0) {
    return std::make_unique<refusedStream>();
  }
  f.gnutls_certificate_server_set_request(s, state_->request);
  // The same fd carries both receiving and sending; the session neither owns nor closes it.
  f.gnutls_transport_set_int2(s, fd, fd);
  return stream;
}

}  // namespace tlsserver
