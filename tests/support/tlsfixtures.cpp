/*
 * Makes a throwaway set of certificates by running certtool in a temporary directory, provides raw
 * TLS record helpers for fake servers, and starts one coturn for each chain file. The constructor
 * creates the directory first and then make, which runs each certtool step in turn, stops at the
 * first failure and leaves the reason in why_. The CA and intermediate files must exist before
 * anything is signed with them, and the chain files are built last by reading the issued PEM files
 * back from disk. CertifiedCoturns starts its servers only when the certificates were made.
 */
#include "tests/support/tlsfixtures.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace testsupport {
namespace {

// The validity of the certificates that are valid now: from long ago to far ahead.
constexpr const char* longAgo = "2000-01-01 00:00:00 UTC";
constexpr const char* farAhead = "2099-12-31 23:59:59 UTC";

// One certificate to issue: the stem that names its files, the template body, and its validity
// dates.
struct Issued {
  const char* name;   // file stem: NAME.tmpl, NAME.pem
  const char* body;   // the template's lines besides the dates
  const char* from;   // activation_date
  const char* until;  // expiration_date
};

// The body has no cn line of its own, so each CA gets its name from the text that tmpl puts in
// front of the body.
constexpr const char* caBody = "organization = \"Quorvane Tests\"\nca\ncert_signing_key\ncrl_signing_key\n";
constexpr const char* serverBody =
    "cn = \"localhost\"\norganization = \"Quorvane Tests\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\n"
    "tls_www_server\nsigning_key\nencryption_key\n";

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until fd is readable or the stop token is set; true when readable.
bool readable(int fd, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

constexpr size_t recordHeaderSize = 5;

}  // namespace

TestCertificates::TestCertificates() {
  char tmpl[] = "/tmp/quorvane-certs-XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl in place, so afterwards tmpl holds the directory's name;
  // on failure dir_ stays empty and the destructor has nothing to remove.
  if (!mkdtemp(tmpl)) {
    why_ = "cannot make a temporary directory";
    return;
  }
  dir_ = tmpl;
  ready_ = make();
}

TestCertificates::~TestCertificates() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps any exception out of the destructor; a failure to remove is
  // ignored.
  std::filesystem::remove_all(dir_, ec);
}

bool TestCertificates::make() {
  auto certtool = [this](const std::vector<std::string>& args) {
    RunResult r = Run("certtool", args, {}, std::chrono::seconds(20));
    if (r.status == 0) return true;
    // A negative status means certtool never started, so only err explains it; otherwise both of
    // its output streams are kept.
    why_ = "certtool " + args.front() + ": " + (r.status < 0 ? r.err : r.err + r.out);
    return false;
  };
  auto key = [&](const std::string& name) {
    // ECDSA keys are made at once, where RSA keys take a while.
    return certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", dir_ + "/" + name + ".key"});
  };
  auto tmpl = [this](const Issued& c, const std::string& extra) {
    return writeFile(dir_ + "/" + c.name + ".tmpl",
                     extra + c.body + "activation_date = \"" + c.from + "\"\nexpiration_date = \"" + c.until + "\"\n");
  };
  auto selfSigned = [&](const Issued& c, const std::string& cn) {
    if (!key(c.name) || !tmpl(c, "cn = \"" + cn + "\"\n")) return false;
    return certtool({"--generate-self-signed", "--load-privkey", dir_ + "/" + c.name + ".key", "--template",
                     dir_ + "/" + c.name + ".tmpl", "--outfile", dir_ + "/" + c.name + ".pem"});
  };
  auto signedBy = [&](const Issued& c, const std::string& keyName, const std::string& issuer,
                      const std::string& extra) {
    if (!tmpl(c, extra)) return false;
    return certtool({"--generate-certificate", "--load-privkey", dir_ + "/" + keyName + ".key", "--load-ca-certificate",
                     dir_ + "/" + issuer + ".pem", "--load-ca-privkey", dir_ + "/" + issuer + ".key", "--template",
                     dir_ + "/" + c.name + ".tmpl", "--outfile", dir_ + "/" + c.name + ".pem"});
  };

  const Issued ca{"ca", caBody, longAgo, farAhead};
  const Issued otherCA{"other-ca", caBody, longAgo, farAhead};
  const Issued intermediate{"intermediate", caBody, longAgo, farAhead};
  const Issued server{"cert", serverBody, longAgo, farAhead};
  const Issued direct{"direct-cert", serverBody, longAgo, farAhead};
  const Issued expired{"expired-cert", serverBody, "2020-01-02 03:04:05 UTC", "2021-01-02 03:04:05 UTC"};
  const Issued notYet{"notyet-cert", serverBody, "2090-01-02 03:04:05 UTC", "2091-01-02 03:04:05 UTC"};
  const Issued otherName{"othername-cert",
                         "cn = \"other.example\"\norganization = \"Quorvane Tests\"\ndns_name = \"other.example\"\n"
                         "tls_www_server\nsigning_key\nencryption_key\n",
                         longAgo, farAhead};

  // Each CA gets a key of its own named after it; the intermediate is then signed by ca, whose PEM
  // and key exist only once this line has succeeded.
  if (!selfSigned(ca, "Quorvane Test CA") || !selfSigned(otherCA, "Quorvane Other CA")) return false;
  if (!key("intermediate") || !signedBy(intermediate, "intermediate", "ca", "cn = \"Quorvane Test Intermediate\"\n")) {
    return false;
  }
  // All server certificates share server.key, the file KeyFile names, and they differ only in
  // names and dates.
  if (!key("server")) return false;
  for (const Issued* c : {&server, &expired, &notYet, &otherName}) {
    if (!signedBy(*c, "server", "intermediate", "")) return false;
  }
  if (!signedBy(direct, "server", "ca", "")) return false;
  // Each chain is the leaf's PEM followed by the intermediate's PEM, leaf first; cert.pem and
  // direct-cert.pem are left without a chain.
  const std::string inter = readFile(dir_ + "/intermediate.pem");
  const std::pair<const char*, const char*> chains[] = {
      {"cert", "fullchain"}, {"expired-cert", "expired"}, {"notyet-cert", "notyet"}, {"othername-cert", "othername"}};
  for (const auto& [cert, chain] : chains) {
    if (!writeFile(dir_ + "/" + chain + ".pem", readFile(dir_ + "/" + cert + ".pem") + inter)) {
      why_ = "cannot write " + std::string(chain) + ".pem";
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> FatalAlertRecord(uint8_t description, bool datagram) {
  constexpr uint8_t alertType = 21;  // the alert content type
  constexpr uint8_t fatal = 2;
  // The TLS form has 7 bytes: type, version, a two-byte length of 2, then level and description.
  // The DTLS form adds a two-byte epoch and a six-byte sequence number, for 15.
  if (!datagram) {
    // clang-format off
    return {
        alertType, 0x03, 0x03,  // alert, TLS 1.2
        0x00, 0x02,             // 2 bytes
        fatal, description,
    };
    // clang-format on
  }
  // clang-format off
  return {
      alertType, 0xfe, 0xfd,               // alert, DTLS 1.2
      0x00, 0x00,                          // epoch 0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // sequence number 0
      0x00, 0x02,                          // 2 bytes
      fatal, description,
  };
  // clang-format on
}

std::vector<uint8_t> ReadTLSRecord(int fd, std::stop_token stop) {
  std::vector<uint8_t> out;
  // want starts at the header size and grows once the header is complete; a header ending 00 20
  // makes want 5 + 32 = 37.
  size_t want = recordHeaderSize;
  uint8_t buf[4096];
  while (out.size() < want) {
    // A stop, end of stream or read error returns empty, and any partial record is dropped.
    if (!readable(fd, stop)) return {};
    // No read asks for more than is still missing, so no byte of the next record is consumed.
    ssize_t n = read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) return {};
    out.insert(out.end(), buf, buf + n);
    // out always passes through exactly five bytes, because reads never go past want, so the
    // length is worked out once.
    if (out.size() == recordHeaderSize) want = recordHeaderSize + (size_t{out[3]} << 8 | out[4]);
  }
  return out;
}

void DrainUntilClosed(int fd, std::stop_token stop) {
  uint8_t buf[4096];
  while (readable(fd, stop)) {
    // End of stream or a read error ends the drain.
    if (read(fd, buf, sizeof buf) <= 0) return;
  }
}

CertifiedCoturns::CertifiedCoturns(bool plain) {
  if (!certs_.Ready()) return;
  std::vector<CoturnOptions> options;
  // The order of these chains follows the Server enum, so Get(Good) is the full chain and
  // Get(DirectlySigned) the last of them; plain appends a server with default options, which takes
  // the Plain index.
  for (const std::string& chain : {certs_.FullChain(), certs_.ExpiredChain(), certs_.NotYetValidChain(),
                                   certs_.OtherNameChain(), certs_.LeafOnly(), certs_.DirectlySigned()}) {
    CoturnOptions o;
    o.certFile = chain;
    o.keyFile = certs_.KeyFile();
    options.push_back(o);
  }
  if (plain) options.emplace_back();
  servers_ = StartCoturns(options);
}

bool CertifiedCoturns::Ready() const {
  // An empty server list counts as not ready, which covers the case where the certificates failed
  // and nothing was started.
  return certs_.Ready() && !servers_.empty() &&
         std::all_of(servers_.begin(), servers_.end(), [](const auto& s) { return s->Ready(); });
}

std::string CertifiedCoturns::Why() const {
  if (!certs_.Ready()) return certs_.Why();
  for (const auto& s : servers_) {
    if (!s->Ready()) return s->Why();
  }
  // Empty only when every part is ready.
  return "";
}

}  // namespace testsupport
