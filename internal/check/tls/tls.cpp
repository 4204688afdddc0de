#include "internal/check/tls/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "internal/base/text/text.h"
#include "internal/check/tls/library.h"

namespace tls {
namespace {

using deadline::TimePoint;
using errors::Expected;
using errors::NewError;
using errors::WrapError;
using library::Functions;

// The largest datagram a DTLS session sends: a handshake flight is cut into fragments that fit,
// and a message must fit whole. It passes every IPv6 path (1280 bytes), IP and UDP headers
// included, and so the Internet as well as the loopback.
constexpr unsigned DatagramMTU = 1200;
// The most plaintext one record carries.
constexpr size_t MaxRecordPlaintext = 16384;
// Every TLS and DTLS record begins with its content type, 20 to 24 (the cipher change to heartbeat).
constexpr int FirstContentType = 20;
constexpr int LastContentType = 24;
// A wait for the DTLS retransmission timer lasts at least this, so that a timer the library
// reports as due at once does not spin the loop.
constexpr std::chrono::milliseconds MinRetransmitWait{1};

// The texts that name a cause to the user.
constexpr std::string_view noListenerText = "no TLS listener";
constexpr std::string_view unknownIssuerText = "unknown issuer";
// After "unknown issuer \"ISSUER\"": a certificate sent alone whose issuer is not trusted. From the
// client's side a private CA that signed it directly and a missing intermediate look the same,
// so both ways out are named.
constexpr std::string_view loneCertificateText =
    ": the server sent its certificate alone; if that issuer is a private CA, trust its certificate "
    "(--ca-file), else have the server send the full chain (its certificate and the intermediates)";
// After "no TLS listener: ": a TCP peer that took the connection and never answered the hello.
constexpr std::string_view silentListenerText =
    "the server accepted the connection but never answered the TLS hello (a plain TCP port?)";
constexpr std::string_view expiredHead = "certificate expired on ";
constexpr std::string_view notYetValidHead = "certificate not valid before ";
constexpr std::string_view nameMismatchHead = "name mismatch: the certificate covers ";
constexpr std::string_view handshakeFailureHead = "handshake failure: ";
constexpr std::string_view invalidHead = "invalid certificate: ";
// What gnutls puts before every reason a chain does not verify.
constexpr std::string_view notTrustedHead = "The certificate is NOT trusted.";

std::string lowerFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out.front() >= 'A' && out.front() <= 'Z') out.front() = static_cast<char>(out.front() - 'A' + 'a');
  return out;
}

// A library text in the program's style: lower case at the start, no final period or space.
std::string reasonText(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return lowerFirst(s);
}

// The operation of a session's reads, in error texts: "read tls 127.0.0.1:40000->...".
constexpr std::string_view readOp = "read";

std::string libraryText(const Functions& fn, int rc) {
  const char* text = fn.gnutls_strerror(rc);
  return reasonText(text ? text : "error " + std::to_string(rc));
}

// --- Trust -----------------------------------------------------------------------------------

// The certificates a client trusts, shared by the sessions that use them and freed with the
// last one.
class credentials {
 public:
  credentials(const Functions& fn, gnutls_certificate_credentials_t creds) : fn_(fn), creds_(creds) {}
  ~credentials() { fn_.gnutls_certificate_free_credentials(creds_); }
  credentials(const credentials&) = delete;
  credentials& operator=(const credentials&) = delete;
  gnutls_certificate_credentials_t get() const { return creds_; }

 private:
  const Functions& fn_;
  gnutls_certificate_credentials_t creds_;
};

// One version of a file: where it lives, its size and its times to the nanosecond. A file
// written again, or replaced by another, is another version.
struct fileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0;  // ns since the epoch
  int64_t changed = 0;   // ns since the epoch
  friend bool operator==(const fileVersion&, const fileVersion&) = default;
};

fileVersion versionOf(const struct stat& st) {
  const auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return fileVersion{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// Reads and parses the trust store (caFile empty: the system's); for a CA file, version is set
// to the version read.
Expected<std::shared_ptr<const credentials>> loadTrust(const Functions& fn, const std::string& caFile,
                                                       fileVersion* version = nullptr) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = fn.gnutls_certificate_allocate_credentials(&raw); rc < 0) {
    return WrapError("tls credentials", NewError(libraryText(fn, rc)));
  }
  auto creds = std::make_shared<const credentials>(fn, raw);
  if (caFile.empty()) {
    const std::string head = "load the system's trusted certificates";
    int rc = fn.gnutls_certificate_set_x509_system_trust(raw);
    if (rc < 0) return WrapError(head, NewError(libraryText(fn, rc)));
    if (rc == 0) return WrapError(head, NewError("none found"));
    return creds;
  }
  const std::string head = "read CA file " + caFile;
  // The library's own text for a file it cannot read does not say why; the system's does.
  int fd = open(caFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return WrapError(head, errors::SystemError(errno));
  struct stat st {};
  const bool statted = fstat(fd, &st) == 0;
  close(fd);
  if (statted && S_ISDIR(st.st_mode)) return WrapError(head, errors::SystemError(EISDIR));
  if (statted && version) *version = versionOf(st);
  int rc = fn.gnutls_certificate_set_x509_trust_file(raw, caFile.c_str(), GNUTLS_X509_FMT_PEM);
  if (rc < 0) return WrapError(head, NewError(libraryText(fn, rc)));
  if (rc == 0) return WrapError(head, NewError("no certificate found"));
  return creds;
}

// The trust of each CA file, parsed once per version of the file and shared by every handshake
// until the file changes; a changed file is read again by the next handshake. Sessions hold
// what they use, so a replaced version lives until the last handshake that uses it has ended.
// The system's store is large and read once per process.
struct trustCache {
  std::mutex mu;
  std::map<std::string, std::pair<fileVersion, std::shared_ptr<const credentials>>> files;
  std::shared_ptr<const credentials> system;
  uint64_t fileParses = 0;
};

trustCache& cache() {
  static trustCache c;
  return c;
}

Expected<std::shared_ptr<const credentials>> trustFor(const Functions& fn, const std::string& caFile) {
  trustCache& c = cache();
  std::lock_guard lock(c.mu);
  if (caFile.empty()) {
    if (!c.system) {
      auto loaded = loadTrust(fn, "");
      if (!loaded) return loaded.Err();
      c.system = std::move(loaded.Value());
    }
    return c.system;
  }
  struct stat st {};
  auto at = c.files.find(caFile);
  // A file that cannot be looked at now is read again, so that its error is today's.
  if (at != c.files.end() && ::stat(caFile.c_str(), &st) == 0 && at->second.first == versionOf(st)) {
    return at->second.second;
  }
  fileVersion version;
  auto loaded = loadTrust(fn, caFile, &version);
  ++c.fileParses;
  if (!loaded) {
    if (at != c.files.end()) c.files.erase(at);
    return loaded.Err();
  }
  c.files.insert_or_assign(caFile, std::pair{version, loaded.Value()});
  return loaded;
}

// --- Certificates ----------------------------------------------------------------------------

// One parsed certificate, released with this.
class x509Cert {
 public:
  explicit x509Cert(const Functions& fn) : fn_(&fn) {}
  x509Cert(x509Cert&& other) noexcept : fn_(other.fn_), crt_(std::exchange(other.crt_, nullptr)) {}
  x509Cert& operator=(x509Cert&&) = delete;
  x509Cert(const x509Cert&) = delete;
  ~x509Cert() {
    if (crt_) fn_->gnutls_x509_crt_deinit(crt_);
  }

  bool load(const gnutls_datum_t& der) {
    if (fn_->gnutls_x509_crt_init(&crt_) < 0) {
      crt_ = nullptr;
      return false;
    }
    return fn_->gnutls_x509_crt_import(crt_, &der, GNUTLS_X509_FMT_DER) >= 0;
  }

  Certificate facts() const {
    Certificate c;
    c.subject = dn(false);
    c.issuer = dn(true);
    c.names = names();
    c.notBefore = std::chrono::sys_seconds(std::chrono::seconds(fn_->gnutls_x509_crt_get_activation_time(crt_)));
    c.notAfter = std::chrono::sys_seconds(std::chrono::seconds(fn_->gnutls_x509_crt_get_expiration_time(crt_)));
    return c;
  }

  // Whether the certificate covers name: an IP address against its IP addresses, anything else
  // as a host name against its DNS names (wildcards as RFC 6125 allows them).
  bool covers(const std::string& name) const {
    if (auto ip = ipaddr::Parse(name)) {
      return fn_->gnutls_x509_crt_check_ip(crt_, ip->bytes.data(), ip->size, 0) != 0;
    }
    return fn_->gnutls_x509_crt_check_hostname2(crt_, name.c_str(), 0) != 0;
  }

 private:
  std::string dn(bool issuer) const {
    gnutls_datum_t d{};
    int rc = issuer ? fn_->gnutls_x509_crt_get_issuer_dn3(crt_, &d, 0) : fn_->gnutls_x509_crt_get_dn3(crt_, &d, 0);
    if (rc < 0) return "";
    std::string s(reinterpret_cast<const char*>(d.data), d.size);
    fn_->Free(d.data);
    return s;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::vector<char> buf(256);
    for (unsigned seq = 0;;) {
      size_t size = buf.size();
      unsigned critical = 0;
      int type = fn_->gnutls_x509_crt_get_subject_alt_name(crt_, seq, buf.data(), &size, &critical);
      if (type == GNUTLS_E_SHORT_MEMORY_BUFFER) {
        buf.resize(size + 1);
        continue;
      }
      if (type < 0) break;
      ++seq;
      if (type == GNUTLS_SAN_DNSNAME) {
        out.emplace_back(buf.data(), strnlen(buf.data(), size));
      } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
        ipaddr::Addr a;
        a.size = static_cast<uint8_t>(size);
        std::copy_n(reinterpret_cast<const uint8_t*>(buf.data()), size, a.bytes.begin());
        out.push_back(ipaddr::Format(a));
      }
    }
    if (!out.empty()) return out;
    // Without names, clients of old matched the common name; it is what the certificate names.
    size_t size = buf.size();
    if (fn_->gnutls_x509_crt_get_dn_by_oid(crt_, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf.data(), &size) >= 0) {
      out.emplace_back(buf.data(), strnlen(buf.data(), size));
    }
    return out;
  }

  const Functions* fn_;
  gnutls_x509_crt_t crt_ = nullptr;
};

// The certificates a session's server sent, parsed, its own first.
std::vector<x509Cert> peerChain(const Functions& fn, gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = fn.gnutls_certificate_get_peers(session, &count);
  std::vector<x509Cert> chain;
  for (unsigned i = 0; certs && i < count; ++i) {
    x509Cert c(fn);
    if (!c.load(certs[i])) break;
    chain.push_back(std::move(c));
  }
  return chain;
}

std::string joinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "no name";
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The reasons besides dates and issuer that a chain does not verify, in gnutls's words.
std::string otherStatusText(const Functions& fn, unsigned status) {
  gnutls_datum_t out{};
  if (fn.gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) return "not trusted";
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  fn.Free(out.data);
  if (text.starts_with(notTrustedHead)) text.erase(0, notTrustedHead.size());
  text = reasonText(std::move(text));
  return text.empty() ? "not trusted" : text;
}

// The verdict on a chain that the handshake brought, in the order the faults are reported.
std::vector<Fault> judge(const Functions& fn, gnutls_session_t session, const Options& o,
                         const std::vector<x509Cert>& chain, std::chrono::system_clock::time_point now) {
  if (chain.empty()) return {Fault{Cause::CertInvalid, std::string(invalidHead) + "the server sent no certificate"}};
  unsigned status = 0;
  if (int rc = fn.gnutls_certificate_verify_peers2(session, &status); rc < 0) {
    return {Fault{Cause::CertInvalid, std::string(invalidHead) + libraryText(fn, rc)}};
  }
  std::vector<Certificate> facts;
  for (const auto& c : chain) facts.push_back(c.facts());
  const Certificate& leaf = facts.front();

  std::vector<Fault> faults;
  // The server's own certificate out of its dates is a fault whatever path the chain takes; for
  // the others the library's verdict counts, as a server may send an old certificate that the
  // path to a trusted one leaves out. The date named is the server's own when it is out of its
  // dates, else the first sent that is.
  auto firstOut = [&facts](auto isOut) -> std::optional<std::chrono::sys_seconds> {
    for (const auto& c : facts) {
      if (auto at = isOut(c)) return at;
    }
    return std::nullopt;
  };
  auto expiredAt = firstOut([now](const Certificate& c) -> std::optional<std::chrono::sys_seconds> {
    if (c.notAfter < now) return c.notAfter;
    return std::nullopt;
  });
  auto notYetAt = firstOut([now](const Certificate& c) -> std::optional<std::chrono::sys_seconds> {
    if (c.notBefore > now) return c.notBefore;
    return std::nullopt;
  });
  if ((status & GNUTLS_CERT_EXPIRED) || leaf.notAfter < now) {
    faults.push_back({Cause::CertExpired, std::string(expiredHead) + FormatTime(expiredAt.value_or(leaf.notAfter))});
  }
  if ((status & GNUTLS_CERT_NOT_ACTIVATED) || leaf.notBefore > now) {
    faults.push_back(
        {Cause::CertNotYetValid, std::string(notYetValidHead) + FormatTime(notYetAt.value_or(leaf.notBefore))});
  }
  if (status & GNUTLS_CERT_SIGNER_NOT_FOUND) {
    // A certificate sent alone that an authority issued needs either that authority trusted (a
    // private CA that signs its servers directly) or the intermediate between them (the usual
    // slip of serving cert.pem for fullchain.pem).
    if (chain.size() == 1 && leaf.issuer != leaf.subject) {
      faults.push_back({Cause::NoIntermediate,
                        std::string(unknownIssuerText) + " " + text::Quote(leaf.issuer) + std::string(loneCertificateText)});
    } else {
      faults.push_back({Cause::UnknownIssuer, std::string(unknownIssuerText)});
    }
  }
  const bool chainFault = !faults.empty();
  if (!o.verifyName.empty() && !chain.front().covers(o.verifyName)) {
    faults.push_back({Cause::NameMismatch, std::string(nameMismatchHead) + joinNames(leaf.names)});
  }
  const unsigned named =
      GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED | GNUTLS_CERT_SIGNER_NOT_FOUND;
  const unsigned other = status & ~named;
  if (other != 0 || ((status & GNUTLS_CERT_INVALID) && !chainFault)) {
    faults.push_back({Cause::CertInvalid, std::string(invalidHead) + otherStatusText(fn, other)});
  }
  return faults;
}

// --- The session ---------------------------------------------------------------------------

// A gnutls session over a socket, with what its transport saw. Used from the loop's thread.
class sessionState {
 public:
  sessionState(const Functions& library, std::unique_ptr<sockets::Conn> socket,
               std::shared_ptr<const credentials> trust, bool overDatagrams)
      : fn(library), conn(std::move(socket)), creds(std::move(trust)), datagram(overDatagrams) {}
  ~sessionState() {
    if (session) fn.gnutls_deinit(session);
  }
  sessionState(const sessionState&) = delete;
  sessionState& operator=(const sessionState&) = delete;

  Expected<void> init(const Options& o) {
    auto fail = [this](int rc) { return WrapError("tls session", NewError(libraryText(fn, rc))); };
    unsigned flags = GNUTLS_CLIENT | GNUTLS_NONBLOCK;
    if (datagram) flags |= GNUTLS_DATAGRAM;
    if (int rc = fn.gnutls_init(&session, flags); rc < 0) {
      session = nullptr;
      return fail(rc);
    }
    if (int rc = fn.gnutls_set_default_priority(session); rc < 0) return fail(rc);
    if (int rc = fn.gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds->get()); rc < 0) return fail(rc);
    if (!o.sni.empty()) {
      if (int rc = fn.gnutls_server_name_set(session, GNUTLS_NAME_DNS, o.sni.data(), o.sni.size()); rc < 0) {
        return fail(rc);
      }
    }
    if (!o.alpn.empty()) {
      // The library copies the protocol names; it only reads through the pointer.
      gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(o.alpn.data())),
                              static_cast<unsigned>(o.alpn.size())};
      if (int rc = fn.gnutls_alpn_set_protocols(session, &protocol, 1, 0); rc < 0) return fail(rc);
    }
    fn.gnutls_transport_set_ptr(session, this);
    fn.gnutls_transport_set_push_function(session, &sessionState::push);
    fn.gnutls_transport_set_pull_function(session, &sessionState::pull);
    fn.gnutls_transport_set_pull_timeout_function(session, &sessionState::pullTimeout);
    if (datagram) fn.gnutls_dtls_set_mtu(session, DatagramMTU);
    return {};
  }

  // "read tls 127.0.0.1:40000->127.0.0.1:5349", the head of an error text.
  std::string describe(std::string_view op) const {
    return std::string(op) + (datagram ? " dtls " : " tls ") + ipaddr::FormatEndpoint(conn->LocalAddr()) + "->" +
           ipaddr::FormatEndpoint(conn->RemoteAddr());
  }

  // Fails when the session is closed or its deadline has passed.
  Expected<void> usable(std::string_view op) const {
    if (conn->Closed()) return WrapError(describe(op), NewError(errors::Kind::Cancelled, std::string(sockets::ClosedText)));
    if (deadline && conn->Loop().Now() >= *deadline) {
      return WrapError(describe(op), NewError(errors::Kind::TimedOut, std::string(sockets::TimeoutText)));
    }
    return {};
  }

  // The deadline of the socket's waits and of the session's calls.
  Expected<void> setDeadline(std::optional<TimePoint> t) {
    if (auto set = conn->SetDeadline(t); !set) return set;
    deadline = t;
    return {};
  }

  // Sends close_notify.
  Expected<void> bye() {
    if (auto ok = usable("close"); !ok) return ok.Err();
    sendError.reset();
    if (int rc = fn.gnutls_bye(session, GNUTLS_SHUT_WR); rc < 0) return recordError("close", rc);
    return {};
  }

  // The error of a record call that failed with rc.
  errors::Error recordError(std::string_view op, ssize_t rc) const {
    if (rc == GNUTLS_E_PUSH_ERROR && sendError) return *sendError;
    if ((rc == GNUTLS_E_PUSH_ERROR || rc == GNUTLS_E_PULL_ERROR) && socketErrno != 0) {
      return WrapError(describe(op), errors::SystemError(socketErrno));
    }
    if (rc == GNUTLS_E_PREMATURE_TERMINATION) {
      return WrapError(describe(op), NewError(errors::Kind::Closed, "unexpected EOF"));
    }
    // A fatal alert ends the session: the server has closed it, and says why.
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      const char* name = fn.gnutls_alert_get_name(fn.gnutls_alert_get(session));
      return WrapError(describe(op), NewError(errors::Kind::Closed, "the server sent the fatal alert \"" +
                                                                        reasonText(name ? name : "unknown") + "\""));
    }
    // Any other failure of a read is a record the session cannot take, from the peer or from
    // whoever put it on the way: named by the alert that answers it, when one does.
    std::string text = libraryText(fn, static_cast<int>(rc));
    if (op != readOp) return WrapError(describe(op), NewError(errors::Kind::Protocol, text));
    int level = 0;
    if (const int alert = fn.gnutls_error_to_alert(static_cast<int>(rc), &level); alert >= 0) {
      if (const char* name = fn.gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert))) {
        text += " (" + reasonText(name) + ")";
      }
    }
    return WrapError(describe(op), NewError(errors::Kind::Framing, text));
  }

  // Why a handshake failed with rc, in the user's words.
  Fault handshakeFault(int rc) const {
    const bool nothingSent = received == 0;
    const bool notTLS = received > 0 && (firstByte < FirstContentType || firstByte > LastContentType);
    const bool closedAtOnce = nothingSent && (peerClosed || socketErrno == ECONNRESET || socketErrno == EPIPE);
    // Over UDP a refusal is the port's ICMP "unreachable" answer to the first flight.
    if (socketErrno == ECONNREFUSED) {
      return {Cause::NoTLSListener, std::string(noListenerText) + (datagram ? ": the port is unreachable (ICMP)"
                                                                            : ": the server refused the connection")};
    }
    if (closedAtOnce) return {Cause::NoTLSListener, std::string(noListenerText) + ": the server closed the connection at once"};
    if (notTLS) return {Cause::NoTLSListener, std::string(noListenerText) + ": the server answered something other than TLS"};
    std::string reason;
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      const auto alert = fn.gnutls_alert_get(session);
      const char* name = fn.gnutls_alert_get_name(alert);
      reason = name ? reasonText(name) : "alert " + std::to_string(static_cast<int>(alert));
    } else if (socketErrno != 0) {
      reason = errors::SystemText(socketErrno);
    } else if (rc == GNUTLS_E_PREMATURE_TERMINATION || peerClosed) {
      reason = "the server closed the connection";
    } else {
      reason = libraryText(fn, rc);
    }
    return {Cause::HandshakeFailure, std::string(handshakeFailureHead) + reason};
  }

  // Tells the server why the client gives up, when the socket takes it at once; a courtesy that
  // its logs show, never waited for.
  void sendAlert(gnutls_alert_description_t alert) { (void)fn.gnutls_alert_send(session, GNUTLS_AL_FATAL, alert); }

  const Functions& fn;
  std::unique_ptr<sockets::Conn> conn;
  std::shared_ptr<const credentials> creds;
  const bool datagram;
  gnutls_session_t session = nullptr;  // last: released first

  // What the socket showed during the handshake, to tell why it failed.
  size_t received = 0;
  int firstByte = -1;
  int socketErrno = 0;
  bool peerClosed = false;
  bool sendBlocked = false;  // the last send found no room in the socket
  // Set when a call of the handshake sent a DTLS flight. The library looks for the answer in the
  // same call when one has arrived already, and there it drops an alert (GnuTLS 3.7.9, with a
  // server that answers within microseconds): the answer is left for the next call, which reads
  // it as any other.
  bool flightSent = false;
  // Once the session is handed over, a send goes through the socket's own write, which with
  // queued writes (the checks') never waits on the loop; the error it met is kept for the caller.
  bool established = false;
  std::optional<errors::Error> sendError;
  std::optional<TimePoint> deadline;

 private:
  static sessionState& of(gnutls_transport_ptr_t p) { return *static_cast<sessionState*>(p); }

  // Fails the call in progress with err: EAGAIN becomes the library's "try again".
  ssize_t failWith(int err) {
    if (err != EAGAIN && err != EWOULDBLOCK) socketErrno = err;
    fn.gnutls_transport_set_errno(session, err);
    return -1;
  }

  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t size) {
    sessionState& st = of(p);
    if (st.established) {
      auto n = st.conn->Write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
      if (!n) {
        st.sendError = n.Err();
        return st.failWith(EIO);
      }
      return static_cast<ssize_t>(*n);
    }
    for (;;) {
      ssize_t n = send(st.conn->FD(), data, size, MSG_NOSIGNAL);
      st.sendBlocked = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (n >= 0) {
        st.flightSent = st.datagram;
        return n;
      }
      if (errno != EINTR) return st.failWith(errno);
    }
  }

  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size) {
    sessionState& st = of(p);
    for (;;) {
      ssize_t n = recv(st.conn->FD(), data, size, 0);
      if (n > 0) {
        if (st.received == 0) st.firstByte = static_cast<const uint8_t*>(data)[0];
        st.received += static_cast<size_t>(n);
        return n;
      }
      // An empty datagram carries no record; only a stream ends.
      if (n == 0 && st.datagram) continue;
      if (n == 0) {
        st.peerClosed = true;
        return 0;
      }
      if (errno != EINTR) return st.failWith(errno);
    }
  }

  // The library asks whether a record waits. The answer never waits: the loop does the waiting.
  static int pullTimeout(gnutls_transport_ptr_t p, unsigned int) {
    sessionState& st = of(p);
    if (st.flightSent && !st.established) return 0;
    pollfd pfd{st.conn->FD(), POLLIN, 0};
    for (;;) {
      int rc = poll(&pfd, 1, 0);
      if (rc >= 0) return rc > 0 ? 1 : 0;
      if (errno != EINTR) return static_cast<int>(st.failWith(errno));
    }
  }
};

// Waits until fd is ready for events or until is reached; false when scope has ended first.
task::Task<bool> waitSocket(const deadline::Scope& scope, int fd, short events, std::optional<TimePoint> until) {
  task::Event woke(scope.Loop());
  eventloop::Watch watch;
  watch.Start(scope.Loop(), fd, events, [&woke](short) { woke.Set(); });
  eventloop::Timer timer;
  if (until) timer.Start(scope.Loop(), *until, [&woke] { woke.Set(); });
  co_await woke.Wait(&scope);
  co_return woke.IsSet();
}

// The TLS session as the byte stream under the framing.
class tlsStream final : public transport::Stream {
 public:
  explicit tlsStream(std::unique_ptr<sessionState> st) : st_(std::move(st)) {}

  // Takes what the library has decrypted and what the socket has brought, until the socket has
  // nothing more or buf is full. Nothing for the caller stays behind in the library once this
  // has answered nullopt, so a caller that reads until then may wait for the socket again:
  // plaintext the library still held would never make the socket readable.
  Expected<std::optional<size_t>> TryRead(std::span<uint8_t> buf) override {
    if (auto ok = st_->usable(readOp); !ok) return ok.Err();
    if (ended_) return *ended_;
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t rc = st_->fn.gnutls_record_recv(st_->session, buf.data() + got, buf.size() - got);
      if (rc > 0) {
        got += static_cast<size_t>(rc);
        continue;
      }
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) break;
      if (rc == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
      // The end, or an error: it comes with the next call when bytes came before it.
      ended_ = rc == 0 ? NewError(errors::Kind::Closed, std::string(sockets::EOFText)) : st_->recordError(readOp, rc);
      if (got == 0) return *ended_;
      break;
    }
    if (got == 0) return std::optional<size_t>();
    return std::optional<size_t>(got);
  }

  Expected<size_t> Write(std::span<const uint8_t> data) override {
    if (auto ok = st_->usable("write"); !ok) return ok.Err();
    // A session that a read found ended or broken takes nothing more: the write fails as the
    // read did, with what the server sent.
    if (ended_) return *ended_;
    size_t done = 0;
    while (done < data.size()) {
      st_->sendError.reset();
      ssize_t rc = st_->fn.gnutls_record_send(st_->session, data.data() + done, data.size() - done);
      if (rc < 0) return st_->recordError("write", rc);
      done += static_cast<size_t>(rc);
    }
    return done;
  }

  int FD() const override { return st_->conn->FD(); }
  ipaddr::Endpoint LocalAddr() const override { return st_->conn->LocalAddr(); }
  ipaddr::Endpoint RemoteAddr() const override { return st_->conn->RemoteAddr(); }

  Expected<void> SetDeadline(std::optional<TimePoint> t) override { return st_->setDeadline(t); }

  // Sends close_notify, then ends the socket's sending side, so that the server reads an
  // orderly end at both levels.
  Expected<void> CloseWrite() override {
    if (auto sent = st_->bye(); !sent) return sent;
    // A server may end the connection as soon as it reads close_notify; then there is no
    // sending side left to end.
    if (shutdown(st_->conn->FD(), SHUT_WR) < 0 && errno != ENOTCONN) {
      return WrapError(st_->describe("close"), errors::SystemError(errno));
    }
    return {};
  }

  void Close() override { st_->conn->Close(); }

 private:
  std::unique_ptr<sessionState> st_;
  std::optional<errors::Error> ended_;  // how the stream ended, once it has
};

// The DTLS session as a packet transport: each message one record, from and to the server.
class dtlsConn final : public transport::PacketConn {
 public:
  explicit dtlsConn(std::unique_ptr<sessionState> st) : st_(std::move(st)) {}

  // Sends msg as one record to the session's server, its only peer: the endpoint given is not used.
  Expected<size_t> WriteTo(std::span<const uint8_t> msg, const ipaddr::Endpoint&) override {
    if (auto ok = st_->usable("write"); !ok) return ok.Err();
    st_->sendError.reset();
    ssize_t rc = st_->fn.gnutls_record_send(st_->session, msg.data(), msg.size());
    if (rc == GNUTLS_E_LARGE_PACKET) {
      return WrapError(st_->describe("write"),
                       NewError("message of " + std::to_string(msg.size()) + " bytes does not fit in one record"));
    }
    if (rc < 0) return st_->recordError("write", rc);
    return msg.size();
  }

  // The next record; one longer than buf is cut to its size and the rest dropped, as a datagram
  // socket does.
  Expected<std::optional<transport::Received>> TryReadFrom(std::span<uint8_t> buf) override {
    if (auto ok = st_->usable(readOp); !ok) return ok.Err();
    for (;;) {
      ssize_t rc = st_->fn.gnutls_record_recv(st_->session, record_.data(), record_.size());
      if (rc > 0) {
        const size_t n = std::min(static_cast<size_t>(rc), buf.size());
        std::copy_n(record_.begin(), n, buf.begin());
        return std::optional<transport::Received>(transport::Received{n, st_->conn->RemoteAddr()});
      }
      if (rc == 0) return NewError(errors::Kind::Closed, std::string(sockets::EOFText));
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return std::optional<transport::Received>();
      if (rc == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
      return st_->recordError(readOp, rc);
    }
  }

  int FD() const override { return st_->conn->FD(); }
  ipaddr::Endpoint LocalAddr() const override { return st_->conn->LocalAddr(); }

  Expected<void> SetDeadline(std::optional<TimePoint> t) override { return st_->setDeadline(t); }

  // Sends close_notify once, so that the server can drop the session at once; nothing waits
  // for an answer, as datagrams have no orderly end.
  Expected<void> CloseWrite() override { return st_->bye(); }

  void Close() override { st_->conn->Close(); }

 private:
  std::unique_ptr<sessionState> st_;
  std::vector<uint8_t> record_ = std::vector<uint8_t>(MaxRecordPlaintext);
};

// The alert that tells a server why its certificate was refused.
gnutls_alert_description_t refusalAlert(Cause cause) {
  switch (cause) {
    case Cause::CertExpired:
      return GNUTLS_A_CERTIFICATE_EXPIRED;
    case Cause::UnknownIssuer:
    case Cause::NoIntermediate:
      return GNUTLS_A_UNKNOWN_CA;
    default:
      return GNUTLS_A_BAD_CERTIFICATE;
  }
}

void readFacts(const Functions& fn, gnutls_session_t session, const std::vector<x509Cert>& chain, bool completed,
               Facts& facts) {
  facts.chainLength = static_cast<int>(chain.size());
  if (!chain.empty()) facts.certificate = chain.front().facts();
  if (!completed) return;
  if (const char* v = fn.gnutls_protocol_get_name(fn.gnutls_protocol_get_version(session))) facts.version = v;
  if (const char* c = fn.gnutls_ciphersuite_get(session)) facts.cipher = c;
  gnutls_datum_t alpn{};
  if (fn.gnutls_alpn_get_selected_protocol(session, &alpn) == 0) {
    facts.alpn.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  }
}

}  // namespace

Options ForHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A name is sent and matched without the final dot of its absolute form.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  Options o;
  // An IPv6 address may carry its zone, which names an interface here and nothing to the server.
  std::string_view address = host.substr(0, host.find('%'));
  if (auto ip = ipaddr::Parse(address)) {
    o.verifyName = std::string(address);
    return o;
  }
  o.sni = std::string(host);
  o.verifyName = std::string(host);
  return o;
}

std::string_view CauseID(Cause cause) {
  switch (cause) {
    case Cause::CertExpired:
      return "cert_expired";
    case Cause::CertNotYetValid:
      return "cert_not_yet_valid";
    case Cause::UnknownIssuer:
      return "unknown_issuer";
    case Cause::NoIntermediate:
      return "no_intermediate";
    case Cause::NameMismatch:
      return "name_mismatch";
    case Cause::CertInvalid:
      return "cert_invalid";
    case Cause::HandshakeFailure:
      return "handshake_failure";
    case Cause::NoTLSListener:
      return "no_tls_listener";
  }
  return "unknown";
}

bool IsCertificateCause(Cause cause) { return cause != Cause::HandshakeFailure && cause != Cause::NoTLSListener; }

std::string FaultsText(const std::vector<Fault>& faults) {
  std::string out;
  for (const auto& f : faults) out += (out.empty() ? "" : "; ") + f.text;
  return out;
}

std::unique_ptr<transport::PacketConn> Result::TakePacketConn(transport::ShortFrames shortFrames,
                                                              transport::ChannelRange channels) {
  if (stream) return transport::NewFramedConn(std::move(stream), shortFrames, channels);
  return std::move(datagrams);
}

task::Task<Expected<Result>> AsyncHandshake(std::unique_ptr<sockets::Conn> conn, Options options,
                                            const deadline::Scope& scope) {
  if (!conn) co_return NewError("tls handshake: no connection");
  auto lib = library::Get();
  if (!lib) co_return lib.Err();
  const Functions& fn = **lib;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(conn->FD(), SOL_SOCKET, SO_TYPE, &type, &len) < 0) {
    co_return WrapError("tls handshake", errors::SystemError(errno));
  }
  const bool datagram = type == SOCK_DGRAM;
  auto creds = trustFor(fn, options.caFile);
  if (!creds) co_return creds.Err();
  auto st = std::make_unique<sessionState>(fn, std::move(conn), std::move(creds.Value()), datagram);
  if (auto ok = st->init(options); !ok) co_return ok.Err();

  Result result;
  eventloop::Loop& loop = scope.Loop();
  const TimePoint start = loop.Now();
  for (;;) {
    if (scope.Ended()) {
      // A TLS server answers the hello at once. A TCP peer that took the connection and said
      // nothing until the time ran out is no TLS server, whatever it serves.
      if (!datagram && st->received == 0 && scope.Err().kind() == errors::Kind::TimedOut) {
        result.facts.handshakeTime = loop.Now() - start;
        result.faults.push_back({Cause::NoTLSListener, std::string(noListenerText) + ": " + std::string(silentListenerText)});
        co_return result;
      }
      co_return scope.Err();
    }
    st->flightSent = false;
    const int rc = fn.gnutls_handshake(st->session);
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      if (!datagram) {
        const bool sending = fn.gnutls_record_get_direction(st->session) == 1;
        co_await waitSocket(scope, st->conn->FD(), sending ? POLLOUT : POLLIN, std::nullopt);
        continue;
      }
      // A DTLS handshake waits for the server's next datagram or for the time to send its own
      // flight again, whichever comes first, and for room in the socket when a send found none.
      // The library says "write" whenever it last sent, so its direction tells nothing here.
      const auto retransmit = std::chrono::milliseconds(fn.gnutls_dtls_get_timeout(st->session));
      const short events = st->sendBlocked ? POLLIN | POLLOUT : POLLIN;
      co_await waitSocket(scope, st->conn->FD(), events, loop.Now() + std::max(MinRetransmitWait, retransmit));
      continue;
    }
    // A warning (a server that does not know the name sent by SNI, say) lets the handshake go on.
    if (rc == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
    result.facts.handshakeTime = loop.Now() - start;
    readFacts(fn, st->session, peerChain(fn, st->session), false, result.facts);
    result.faults.push_back(st->handshakeFault(rc));
    co_return result;
  }
  result.facts.handshakeTime = loop.Now() - start;
  const auto chain = peerChain(fn, st->session);
  readFacts(fn, st->session, chain, true, result.facts);
  result.faults = judge(fn, st->session, options, chain, std::chrono::system_clock::now());
  const bool pass = std::all_of(result.faults.begin(), result.faults.end(),
                                [&options](const Fault& f) { return options.insecure && IsCertificateCause(f.cause); });
  if (!pass) {
    st->sendAlert(refusalAlert(result.faults.front().cause));
    co_return result;
  }
  st->established = true;
  if (datagram) {
    result.datagrams = std::make_unique<dtlsConn>(std::move(st));
  } else {
    result.stream = std::make_unique<tlsStream>(std::move(st));
  }
  co_return result;
}

task::Task<Expected<Result>> AsyncDial(std::string network, std::string hostport, std::optional<ipaddr::Addr> local,
                                       std::optional<ipaddr::Family> family, Options options, const deadline::Scope& scope) {
  const bool datagram = network.starts_with("udp");
  if (!datagram && !network.starts_with("tcp")) co_return NewError("dial " + network + ": unknown network");
  const TimePoint start = scope.Loop().Now();
  auto dial = datagram ? sockets::AsyncDialUDP(network, hostport, local, family, scope)
                       : sockets::AsyncDialTCP(network, hostport, local, family, scope);
  auto conn = co_await dial;
  const auto connectTime = scope.Loop().Now() - start;
  if (!conn) {
    if (!scope.Ended() && conn.Err().kind() == errors::Kind::Refused) {
      Result r;
      r.facts.connectTime = connectTime;
      r.faults.push_back({Cause::NoTLSListener, std::string(noListenerText) + ": the server refused the connection"});
      co_return r;
    }
    co_return conn.Err();
  }
  if (!datagram) {
    // A handshake flight and a STUN message are small: Nagle's wait would add a round trip.
    const int one = 1;
    (void)setsockopt((*conn)->FD(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  auto result = co_await AsyncHandshake(std::move(conn.Value()), std::move(options), scope);
  if (result) result->facts.connectTime = connectTime;
  co_return result;
}

std::string FormatTime(std::chrono::sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

int64_t DaysLeft(std::chrono::sys_seconds notAfter, std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::days>(notAfter - now).count();
}

Expected<void> Prepare(const std::string& caFile) {
  auto lib = library::Get();
  if (!lib) return lib.Err();
  if (caFile.empty()) {
    if (auto trust = trustFor(**lib, caFile); !trust) return trust.Err();
  }
  return {};
}

Expected<void> CheckCAFile(const std::string& path) {
  auto lib = library::Get();
  if (!lib) return lib.Err();
  if (auto trust = trustFor(**lib, path); !trust) return trust.Err();
  return {};
}

uint64_t CAFileParses() {
  trustCache& c = cache();
  std::lock_guard lock(c.mu);
  return c.fileParses;
}

std::chrono::nanoseconds LoadTime() { return library::LoadTime(); }

}  // namespace tls
