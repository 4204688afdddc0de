// Certificates and canned records for the TLS and DTLS tests: a test CA with an intermediate,
// server certificates good and bad, made with GnuTLS's certtool in a temporary directory.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "tests/support/coturn.h"

namespace testsupport {

// The dates of the certificates out of their time, in RFC 3339 as the program writes them.
inline constexpr const char* ExpiredNotAfter = "2021-01-02T03:04:05Z";
inline constexpr const char* NotYetValidNotBefore = "2090-01-02T03:04:05Z";
// The only name of the certificate made for another server.
inline constexpr const char* OtherName = "other.example";

// A test CA, an intermediate CA under it, and server certificates signed by the intermediate,
// each as a chain file (PEM, the server's certificate first) with one key for all. The
// directory goes away with this. Ready() tells whether certtool made them; Why() says why not.
class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }

  // The test CA alone: the file to trust.
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  // Another CA that signed none of these.
  std::string OtherCAFile() const { return dir_ + "/other-ca.pem"; }
  // The key of every server certificate.
  std::string KeyFile() const { return dir_ + "/server.key"; }
  // "localhost" and 127.0.0.1, valid now, with the intermediate.
  std::string FullChain() const { return dir_ + "/fullchain.pem"; }
  // The same certificate without the intermediate.
  std::string LeafOnly() const { return dir_ + "/cert.pem"; }
  // "localhost" and 127.0.0.1, valid now, signed by the test CA itself: a private CA's
  // certificate, which has no intermediate to send.
  std::string DirectlySigned() const { return dir_ + "/direct-cert.pem"; }
  // "localhost" and 127.0.0.1, expired at ExpiredNotAfter, with the intermediate.
  std::string ExpiredChain() const { return dir_ + "/expired.pem"; }
  // "localhost" and 127.0.0.1, valid from NotYetValidNotBefore, with the intermediate.
  std::string NotYetValidChain() const { return dir_ + "/notyet.pem"; }
  // OtherName only, valid now, with the intermediate.
  std::string OtherNameChain() const { return dir_ + "/othername.pem"; }

  // The subject and issuer of the server certificates, as RFC 4514 writes them.
  static constexpr const char* ServerSubject = "CN=localhost,O=Quorvane Tests";
  static constexpr const char* ServerIssuer = "CN=Quorvane Test Intermediate,O=Quorvane Tests";
  // The issuer of DirectlySigned(): the test CA.
  static constexpr const char* CAName = "CN=Quorvane Test CA,O=Quorvane Tests";

 private:
  bool make();

  std::string dir_;
  bool ready_ = false;
  std::string why_;
};

// A fatal alert as a server sends it before any key is agreed: one plaintext record of TLS 1.2,
// or of DTLS 1.2 (epoch 0, sequence number 0) when datagram is set.
std::vector<uint8_t> FatalAlertRecord(uint8_t description, bool datagram);

// Reads one whole TLS record from a stream: its 5-byte header, then the length it states. Empty
// at the end of the stream, or once stop is set.
std::vector<uint8_t> ReadTLSRecord(int fd, std::stop_token stop);
// Reads and drops whatever arrives until the peer closes or stop is set, so that a fake server
// that has answered closes only after its peer has read the answer.
void DrainUntilClosed(int fd, std::stop_token stop);

// The test certificates and a coturn serving each chain on its TLS and DTLS port, started side
// by side; with plain, one more without TLS or DTLS.
class CertifiedCoturns {
 public:
  enum Server { Good, Expired, NotYetValid, OtherName, LeafOnly, DirectlySigned, Plain };
  explicit CertifiedCoturns(bool plain);

  // Whether the certificates were made and every server answers; Why() says what failed.
  bool Ready() const;
  std::string Why() const;
  const TestCertificates& Certs() const { return certs_; }
  const Coturn& Get(Server s) const { return *servers_.at(s); }

 private:
  TestCertificates certs_;
  std::vector<std::unique_ptr<Coturn>> servers_;
};

}  // namespace testsupport
