// The layer against real coturn servers on loopback, each with a certificate of its own.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/check/tls/testloop.h"
#include "internal/check/tls/tls.h"
#include "tests/support/coturn.h"
#include "tests/support/tlsfixtures.h"

namespace tls {
namespace {

using namespace std::chrono_literals;
using testsupport::TestCertificates;

// The servers the tests share, one for each certificate, and one without TLS.
using Server = testsupport::CertifiedCoturns::Server;
using enum testsupport::CertifiedCoturns::Server;

class Loopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new testsupport::CertifiedCoturns(true); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    if (!servers_->Ready()) GTEST_SKIP() << servers_->Why();
  }

  static std::string TLSAddr(Server s) { return "127.0.0.1:" + std::to_string(servers_->Get(s).TLSPort()); }

  // Trusts the test CA; SNI and the name to verify are "localhost".
  static Options Trusting() {
    Options o = ForHost("localhost");
    o.caFile = servers_->Certs().CAFile();
    return o;
  }

  static inline testsupport::CertifiedCoturns* servers_ = nullptr;
};

std::string faultTexts(const Result& r) {
  std::string out;
  for (const auto& f : r.faults) out += (out.empty() ? "" : "; ") + f.text;
  return out.empty() ? "no fault" : out;
}

struct Transport {
  const char* network;
  const char* version;
};
constexpr Transport transports[] = {{"tcp", "TLS1.2"}, {"udp", "DTLS1.2"}};

TEST_F(Loopback, VerifiesAndCarriesBindingOverTLSAndDTLS) {
  for (const auto& tr : transports) {
    SCOPED_TRACE(tr.network);
    testing::TestLoop t;
    auto got = t.Dial(tr.network, TLSAddr(Good), Trusting());
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_TRUE(got->Verified()) << faultTexts(*got);
    const Facts& facts = got->facts;
    ASSERT_TRUE(facts.certificate);
    EXPECT_EQ(facts.certificate->subject, TestCertificates::ServerSubject);
    EXPECT_EQ(facts.certificate->issuer, TestCertificates::ServerIssuer);
    EXPECT_EQ(facts.certificate->names, (std::vector<std::string>{"localhost", "127.0.0.1"}));
    EXPECT_EQ(FormatTime(facts.certificate->notBefore), "2000-01-01T00:00:00Z");
    EXPECT_EQ(FormatTime(facts.certificate->notAfter), "2099-12-31T23:59:59Z");
    EXPECT_EQ(facts.chainLength, 2);
    EXPECT_EQ(facts.version, tr.version);
    EXPECT_TRUE(facts.cipher.starts_with("TLS_ECDHE_ECDSA_WITH_")) << facts.cipher;
    EXPECT_EQ(facts.alpn, "");
    EXPECT_GT(facts.handshakeTime, 0ns);
    EXPECT_GT(facts.connectTime, 0ns);

    auto conn = got->TakePacketConn();
    ASSERT_TRUE(conn);
    auto mapped = t.Binding(*conn);
    ASSERT_TRUE(mapped) << mapped.Err().Message();
    EXPECT_EQ(ipaddr::FormatEndpoint(*mapped), ipaddr::FormatEndpoint(conn->LocalAddr()));
  }
}

TEST_F(Loopback, VerifiesAnAddressAgainstTheCertificatesAddresses) {
  for (const auto& tr : transports) {
    SCOPED_TRACE(tr.network);
    testing::TestLoop t;
    Options o = ForHost("127.0.0.1");
    o.caFile = servers_->Certs().CAFile();
    auto got = t.Dial(tr.network, TLSAddr(Good), o);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_TRUE(got->Verified()) << faultTexts(*got);
    EXPECT_TRUE(got->TakePacketConn());
  }
}

TEST_F(Loopback, NegotiatesSTUNByALPNWhenOffered) {
  for (const auto& tr : transports) {
    for (const std::string_view protocol : {ALPNTURN, ALPNSTUN}) {
      SCOPED_TRACE(std::string(tr.network) + " " + std::string(protocol));
      testing::TestLoop t;
      Options o = Trusting();
      o.alpn = protocol;
      auto got = t.Dial(tr.network, TLSAddr(Good), o);
      ASSERT_TRUE(got) << got.Err().Message();
      EXPECT_TRUE(got->Verified());
      EXPECT_EQ(got->facts.alpn, protocol);
    }
  }
}

// Each certificate fault as a real server shows it, over TLS and over DTLS: reported with the
// certificate's facts, and no session handed over.
// What follows the issuer's name when a certificate comes alone.
const std::string loneCertificate =
    ": the server sent its certificate alone; if that issuer is a private CA, trust its certificate (--ca-file), else "
    "have the server send the full chain (its certificate and the intermediates)";

TEST_F(Loopback, NamesEachCertificateFault) {
  struct Case {
    const char* name;
    Server server;
    std::function<void(Options&)> adjust;
    Cause cause;
    std::string text;
    int chainLength;
  } cases[] = {
      {"expired", Expired, nullptr, Cause::CertExpired,
       std::string("certificate expired on ") + testsupport::ExpiredNotAfter, 2},
      {"not yet valid", NotYetValid, nullptr, Cause::CertNotYetValid,
       std::string("certificate not valid before ") + testsupport::NotYetValidNotBefore, 2},
      {"another name", OtherName, nullptr, Cause::NameMismatch, "name mismatch: the certificate covers other.example",
       2},
      {"another address", Good, [](Options& o) { o.verifyName = "127.0.0.2"; }, Cause::NameMismatch,
       "name mismatch: the certificate covers localhost, 127.0.0.1", 2},
      {"no intermediate", LeafOnly, nullptr, Cause::NoIntermediate,
       std::string("unknown issuer \"") + TestCertificates::ServerIssuer + "\"" + loneCertificate, 1},
      {"a private CA not trusted", DirectlySigned, [](Options& o) { o.caFile = ""; }, Cause::NoIntermediate,
       std::string("unknown issuer \"") + TestCertificates::CAName + "\"" + loneCertificate, 1},
      {"the system's store", Good, [](Options& o) { o.caFile = ""; }, Cause::UnknownIssuer, "unknown issuer", 2},
      {"another CA", Good, [](Options& o) { o.caFile = servers_->Certs().OtherCAFile(); }, Cause::UnknownIssuer, "unknown issuer",
       2},
  };
  for (const auto& c : cases) {
    for (const auto& tr : transports) {
      SCOPED_TRACE(std::string(c.name) + " over " + tr.network);
      testing::TestLoop t;
      Options o = Trusting();
      if (c.adjust) c.adjust(o);
      auto got = t.Dial(tr.network, TLSAddr(c.server), o);
      ASSERT_TRUE(got) << got.Err().Message();
      ASSERT_EQ(got->faults.size(), 1u) << faultTexts(*got);
      EXPECT_EQ(got->faults[0].cause, c.cause);
      EXPECT_EQ(got->faults[0].text, c.text);
      EXPECT_FALSE(got->TakePacketConn());
      ASSERT_TRUE(got->facts.certificate);
      EXPECT_EQ(got->facts.certificate->subject,
                c.server == OtherName ? "CN=other.example,O=Quorvane Tests" : TestCertificates::ServerSubject);
      EXPECT_EQ(got->facts.chainLength, c.chainLength);
      EXPECT_EQ(got->facts.version, tr.version);
    }
  }
}

// With insecure, a certificate for another name is reported and the session handed over all
// the same, and STUN goes through it.
TEST_F(Loopback, InsecureHandsOverASessionDespiteItsFaults) {
  for (const auto& tr : transports) {
    SCOPED_TRACE(tr.network);
    testing::TestLoop t;
    Options o = Trusting();
    o.insecure = true;
    auto got = t.Dial(tr.network, TLSAddr(OtherName), o);
    ASSERT_TRUE(got) << got.Err().Message();
    ASSERT_EQ(got->faults.size(), 1u);
    EXPECT_EQ(got->faults[0].text, "name mismatch: the certificate covers other.example");
    auto conn = got->TakePacketConn();
    ASSERT_TRUE(conn);
    auto mapped = t.Binding(*conn);
    ASSERT_TRUE(mapped) << mapped.Err().Message();
  }
}

TEST_F(Loopback, FindsNoTLSListenerWhereNoneListens) {
  testing::TestLoop t;
  auto got = t.Dial("tcp", "127.0.0.1:" + std::to_string(testsupport::ClosedTCPPort()), Trusting());
  ASSERT_TRUE(got) << got.Err().Message();
  ASSERT_EQ(got->faults.size(), 1u);
  EXPECT_EQ(got->faults[0].cause, Cause::NoTLSListener);
  EXPECT_EQ(got->faults[0].text, "no TLS listener: the server refused the connection");
}

// A STUN listener without TLS either resets a connection at the hello or keeps it and never
// answers; coturn does one or the other, connection by connection. Over TCP both are no TLS
// listener, every time. A datagram it does not understand it ignores, as a firewall would.
TEST_F(Loopback, ThePlainListenerIsNoTLSListenerEveryTime) {
  const std::string plain = "127.0.0.1:" + std::to_string(servers_->Get(Plain).Port());
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    testing::TestLoop t;
    auto got = t.Dial("tcp", plain, Trusting(), 300ms);
    ASSERT_TRUE(got) << got.Err().Message();
    ASSERT_EQ(got->faults.size(), 1u) << faultTexts(*got);
    EXPECT_EQ(got->faults[0].cause, Cause::NoTLSListener);
    EXPECT_TRUE(got->faults[0].text == "no TLS listener: the server closed the connection at once" ||
                got->faults[0].text ==
                    "no TLS listener: the server accepted the connection but never answered the TLS hello (a plain "
                    "TCP port?)")
        << got->faults[0].text;
  }
  testing::TestLoop t;
  auto got = t.Dial("udp", plain, Trusting(), 300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.Err().Message(), "context deadline exceeded");
}

// Several messages in one write come back as several frames; read a few bytes at a time, the
// decrypted bytes the library holds are handed over without the socket signalling them again.
TEST_F(Loopback, StreamHandsOverWhatTheLibraryHolds) {
  testing::TestLoop t;
  auto got = t.Dial("tcp", TLSAddr(Good), Trusting());
  ASSERT_TRUE(got) << got.Err().Message();
  ASSERT_TRUE(got->stream);
  auto& stream = *got->stream;
  std::vector<uint8_t> requests;
  for (int i = 0; i < 3; ++i) {
    auto id = stunmsg::NewTransactionID();
    ASSERT_TRUE(id);
    auto req = stunmsg::BindingRequest(*id);
    requests.insert(requests.end(), req.begin(), req.end());
  }
  auto wrote = stream.Write(requests);
  ASSERT_TRUE(wrote) << wrote.Err().Message();
  EXPECT_EQ(*wrote, requests.size());

  // Waits for the first bytes, then reads everything that has come by then four bytes at a time.
  std::vector<uint8_t> answers;
  deadline::Scope scope(t.Root(), 3s);
  while (answers.size() < 3 * stunmsg::HeaderSize) {
    auto ready = task::Run(t.Loop(), task::Ready(scope, stream.FD(), POLLIN));
    ASSERT_TRUE(ready && *ready) << "no answer";
    for (;;) {
      std::array<uint8_t, 4> buf;
      auto n = stream.TryRead(buf);
      ASSERT_TRUE(n) << n.Err().Message();
      if (!*n) break;
      answers.insert(answers.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
    }
  }
  // Every answer read holds whole: the framing cuts them apart.
  size_t frames = 0;
  std::span<const uint8_t> rest(answers);
  for (;;) {
    auto length = transport::FrameLength(rest);
    ASSERT_TRUE(length) << length.Err().Message();
    if (!*length || **length > rest.size()) break;
    auto msg = stunmsg::Decode(rest.subspan(0, **length));
    ASSERT_TRUE(msg) << msg.Err().Message();
    EXPECT_EQ(msg->type, 0x0101);
    rest = rest.subspan(**length);
    ++frames;
  }
  EXPECT_TRUE(rest.empty()) << rest.size() << " bytes of a frame left after " << frames;
}

// close_notify and the socket's end reach the server, which ends the session in turn.
TEST_F(Loopback, CloseWriteEndsTheSessionInOrder) {
  testing::TestLoop t;
  auto got = t.Dial("tcp", TLSAddr(Good), Trusting());
  ASSERT_TRUE(got) << got.Err().Message();
  auto conn = got->TakePacketConn();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(t.Binding(*conn));
  auto closed = conn->CloseWrite();
  ASSERT_TRUE(closed) << closed.Err().Message();
  deadline::Scope scope(t.Root(), 3s);
  for (;;) {
    std::array<uint8_t, 2048> buf;
    auto n = conn->TryReadFrom(buf);
    if (!n) {
      EXPECT_EQ(n.Err().Message(), "EOF");
      break;
    }
    ASSERT_FALSE(*n) << "unexpected message";
    auto ready = task::Run(t.Loop(), task::Ready(scope, conn->FD(), POLLIN));
    ASSERT_TRUE(ready && *ready) << "the server kept the session open";
  }
}

// A CA file is parsed once for each version of it: handshakes share what was parsed while the
// file stays as it is, a file written anew or replaced counts from the next handshake on, and a
// session made with the old version goes on working.
TEST_F(Loopback, ParsesACAFileOncePerVersion) {
  namespace fs = std::filesystem;
  char dir[] = "/tmp/quorvane-cafile-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/ca.pem";
  fs::copy_file(servers_->Certs().CAFile(), path);
  Options o = Trusting();
  o.caFile = path;

  testing::TestLoop t;
  const uint64_t before = CAFileParses();
  ASSERT_TRUE(CheckCAFile(path));
  auto first = t.Dial("tcp", TLSAddr(Good), o);
  ASSERT_TRUE(first) << first.Err().Message();
  EXPECT_TRUE(first->Verified()) << faultTexts(*first);
  auto second = t.Dial("udp", TLSAddr(Good), o);
  ASSERT_TRUE(second) << second.Err().Message();
  EXPECT_TRUE(second->Verified()) << faultTexts(*second);
  EXPECT_EQ(CAFileParses() - before, 1u);

  // Written anew in place (same inode): another CA, trusted from the next handshake on. A line
  // after it changes the size too, should the clock not have moved since the copy.
  {
    std::ifstream in(servers_->Certs().OtherCAFile());
    std::stringstream other;
    other << in.rdbuf() << "# written again, a little longer\n";
    std::ofstream out(path, std::ios::trunc);
    out << other.str();
  }
  ASSERT_NE(fs::file_size(path), fs::file_size(servers_->Certs().CAFile()));
  auto other = t.Dial("tcp", TLSAddr(Good), o);
  ASSERT_TRUE(other) << other.Err().Message();
  ASSERT_EQ(other->faults.size(), 1u) << faultTexts(*other);
  EXPECT_EQ(other->faults.front().cause, Cause::UnknownIssuer);
  EXPECT_EQ(CAFileParses() - before, 2u);

  // Replaced by another file: the test CA again.
  const std::string next = std::string(dir) + "/next.pem";
  fs::copy_file(servers_->Certs().CAFile(), next);
  fs::rename(next, path);
  auto again = t.Dial("tcp", TLSAddr(Good), o);
  ASSERT_TRUE(again) << again.Err().Message();
  EXPECT_TRUE(again->Verified()) << faultTexts(*again);
  EXPECT_EQ(CAFileParses() - before, 3u);

  // The first session still holds the version it was made with.
  auto conn = first->TakePacketConn();
  ASSERT_TRUE(conn);
  auto mapped = t.Binding(*conn);
  EXPECT_TRUE(mapped) << mapped.Err().Message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tls
