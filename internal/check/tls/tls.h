// TLS over TCP and DTLS over UDP towards a STUN or TURN server, on the event loop: the client's
// handshake, what it showed about the server and its certificate, and the session as a transport
// that STUN and ChannelData messages travel on. GnuTLS is loaded on the first handshake only.
// Waiting: AsyncHandshake and AsyncDial return to the loop whenever they wait; a session's sends go
// through the socket's own writes (queued on the check path), its receives never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/deadline/deadline.h"
#include "internal/base/errors/errors.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/sockets/sockets.h"
#include "internal/base/task/task.h"
#include "internal/wire/transport/transport.h"

namespace tls {

// The application protocols a client offers by ALPN (RFC 7443): one for each usage, STUN's
// NAT discovery and TURN.
inline constexpr std::string_view ALPNSTUN = "stun.nat-discovery";
inline constexpr std::string_view ALPNTURN = "stun.turn";

// How to reach and judge one server. The handshake does not change it.
struct Options {
  // The server name sent by SNI; empty sends none.
  std::string sni;
  // The name the certificate must cover: a host name, or an IP address, which is checked against
  // the certificate's IP addresses; empty checks no name.
  std::string verifyName;
  // A PEM file of the certificates to trust; empty trusts the system's store.
  std::string caFile;
  // The application protocol offered by ALPN (ALPNSTUN, ALPNTURN); empty offers none.
  std::string alpn;
  // Hands the session over despite faults of the certificate, which are reported all the same.
  bool insecure = false;
};

// The options for a server named host, as a URI gives it (brackets around an IPv6 address are
// dropped): SNI and the name to verify are host, except that an IP address is sent by no SNI.
Options ForHost(std::string_view host);

// Why a handshake or its verdict failed. Each cause has a stable id for reports and metrics.
enum class Cause {
  CertExpired,      // cert_expired: "certificate expired on DATE"
  CertNotYetValid,  // cert_not_yet_valid: "certificate not valid before DATE"
  UnknownIssuer,    // unknown_issuer: "unknown issuer"
  // no_intermediate: the issuer is unknown and the server sent its certificate alone, which a
  // private CA's certificate and one missing its intermediate both do: "unknown issuer
  // \"ISSUER\": the server sent its certificate alone; if that issuer is a private CA, trust its
  // certificate (--ca-file), else have the server send the full chain (...)"
  NoIntermediate,
  NameMismatch,      // name_mismatch: "name mismatch: the certificate covers NAMES"
  CertInvalid,       // cert_invalid: any other reason the chain does not verify
  HandshakeFailure,  // handshake_failure: "handshake failure: ALERT" or a short reason
  // no_tls_listener: refused, closed without a TLS record, answered with something else, or
  // over TCP the hello unanswered until the scope's deadline
  NoTLSListener,
};

// The stable id of a cause: "cert_expired", "no_tls_listener", ...
std::string_view CauseID(Cause cause);
// True for the causes that concern the certificate, which insecure lets pass.
bool IsCertificateCause(Cause cause);

// One cause with the text that names it to the user.
struct Fault {
  Cause cause;
  std::string text;
};

// The faults' texts in their order as one: "certificate expired on ...; name mismatch: ...".
std::string FaultsText(const std::vector<Fault>& faults);

// The facts of the server's certificate, the first one it sent.
struct Certificate {
  std::string subject;  // distinguished name, RFC 4514: "CN=turn.example.org,O=Example"
  std::string issuer;
  // The DNS names and IP addresses it covers, in its order; its common name when it has none.
  std::vector<std::string> names;
  std::chrono::sys_seconds notBefore;
  std::chrono::sys_seconds notAfter;
};

// What a handshake showed, as far as it went.
struct Facts {
  std::optional<Certificate> certificate;  // once the server has sent one
  int chainLength = 0;                     // the certificates the server sent, its own included
  std::string version;                     // "TLS1.2", "DTLS1.2"; empty until negotiated
  std::string cipher;                      // "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"
  std::string alpn;                        // the protocol negotiated by ALPN; empty for none
  std::chrono::nanoseconds connectTime{};  // the dial before it, when AsyncDial made one
  std::chrono::nanoseconds handshakeTime{};
};

// The outcome of a handshake. The session is there when the handshake completed and the server
// passed, or when insecure let the faults of its certificate pass; it owns the socket and is used
// from the loop's thread. A certificate refused ends the session with a fatal alert to the server.
struct Result {
  Facts facts;
  // Empty when the server passed. A failed handshake has its one fault; a completed one has a
  // fault for each thing wrong with the certificate: its dates, its issuer, its names, the rest.
  std::vector<Fault> faults;
  // TLS: the session as a byte stream, to frame with transport::NewFramedConn. Reads never wait;
  // writes wait on the loop for room in the socket, up to the deadline, as sockets::Conn's do.
  // A read that fails ends the session, and every later read and write fails the same way: the
  // end of the stream and a fatal alert from the server are of kind Closed ("the server sent the
  // fatal alert \"bad record MAC\""), a record the session cannot take of kind Framing, named by
  // the alert that answers it ("decryption has failed (bad record MAC)").
  std::unique_ptr<transport::Stream> stream;
  // DTLS: the session as a packet transport; one message travels as one record.
  std::unique_ptr<transport::PacketConn> datagrams;

  bool Verified() const { return faults.empty(); }
  // The session as one packet transport, whichever it is: the stream framed with shortFrames and
  // channels, or the datagrams. Takes it out of this result; nullptr when there is none.
  std::unique_ptr<transport::PacketConn> TakePacketConn(
      transport::ShortFrames shortFrames = transport::ShortFrames::Wait,
      transport::ChannelRange channels = transport::ChannelRange::Wide);
};

// Runs the client's handshake over conn, a connected TCP socket (TLS) or UDP socket (DTLS),
// without blocking: it waits on the loop for the socket and, for DTLS, for the library's
// retransmission timer. Then it judges the server's certificate against options. What the server
// did wrong comes back as faults; the task fails only when it could not try (the library is
// missing, the CA file cannot be read) or when scope ends first (with the scope's error text),
// except over TCP when the deadline passes before the server sent a byte: a peer that took the
// connection and never answered the hello is the fault NoTLSListener.
// The session made takes conn and uses it from the loop's thread.
task::Task<errors::Expected<Result>> AsyncHandshake(std::unique_ptr<sockets::Conn> conn, Options options,
                                                    const deadline::Scope& scope);

// Dials hostport as sockets::AsyncDialTCP and AsyncDialUDP do, on network "tcp", "tcp4" or "tcp6"
// for TLS and "udp", "udp4" or "udp6" for DTLS, then runs AsyncHandshake. A refused connection
// is the fault NoTLSListener; other failures to dial fail the task with the dial's text.
task::Task<errors::Expected<Result>> AsyncDial(std::string network, std::string hostport,
                                               std::optional<ipaddr::Addr> local, std::optional<ipaddr::Family> family,
                                               Options options, const deadline::Scope& scope);

// A time as RFC 3339 gives it in UTC: "2026-01-02T03:04:05Z".
std::string FormatTime(std::chrono::sys_seconds t);

// Whole days from now until notAfter, rounded down: 0 on the last day, negative once past.
int64_t DaysLeft(std::chrono::sys_seconds notAfter, std::chrono::system_clock::time_point now);

// Loads GnuTLS, and the system's trust store when caFile is empty, ahead of the first handshake,
// so that the handshakes' times are the servers' alone. A failure here comes again from each
// handshake, which reports it.
errors::Expected<void> Prepare(const std::string& caFile);

// Reads the CA file at path as each handshake will: fails with "read CA file PATH: REASON" when
// it cannot be read or holds no certificate, and when GnuTLS cannot be loaded. What it parsed is
// kept for the handshakes, as theirs is.
errors::Expected<void> CheckCAFile(const std::string& path);

// How many times this process has read and parsed a CA file. Each version of a file (its path,
// device, inode, size, modification and change times to the nanosecond) is parsed once and
// shared by every handshake after, until the file changes.
uint64_t CAFileParses();

// How long loading and initialising GnuTLS took in this process; zero before the first handshake.
std::chrono::nanoseconds LoadTime();

}  // namespace tls
