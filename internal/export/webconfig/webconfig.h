// The exporter's web configuration, in the file format Prometheus exporters share: TLS for its
// port and the users that basic authentication lets in, read from YAML.
// Waiting: loading is one bounded read of the file; nothing here runs the loop.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace webconfig {

// The largest web configuration file read, in bytes.
inline constexpr std::size_t MaxFileSize = 64 * 1024;

// Whether and how clients show certificates, by the names the file uses.
enum class ClientAuth {
  NoClientCert,                // none is asked for
  RequestClientCert,           // asked for, not needed, not verified
  RequireAnyClientCert,        // needed, not verified
  VerifyClientCertIfGiven,     // not needed; verified against client_ca_file when shown
  RequireAndVerifyClientCert,  // needed and verified against client_ca_file
};

enum class TLSVersion { TLS10, TLS11, TLS12, TLS13 };

// tls_server_config: the port speaks TLS only. Files named by a relative path are taken from
// the web config file's folder.
struct TLSServer {
  std::string certFile;  // PEM: the server's certificate, then its chain
  std::string keyFile;   // PEM: its private key
  ClientAuth clientAuth = ClientAuth::NoClientCert;
  std::string clientCAFile;  // PEM: the CAs that client certificates must chain to
  TLSVersion minVersion = TLSVersion::TLS12;
  std::vector<std::string> cipherSuites;  // by the IANA names the file uses; empty: GnuTLS's own
};

struct Config {
  std::optional<TLSServer> tls;             // nullopt: plain HTTP
  std::map<std::string, std::string> users;  // user name to bcrypt hash; empty: no authentication
};

// Reads and checks the file at path: only the keys above (tls_server_config: cert_file,
// key_file, client_auth_type, client_ca_file, min_version, cipher_suites; basic_auth_users),
// hashes that are bcrypt ("$2a$", "$2b$", "$2y$"). Errors name the place:
// "web.yml:3:5: tls_server_config: unknown key \"max_version\"". An empty file is a config with
// neither TLS nor users. Whether the certificate and key load is for the TLS server to say.
errors::Expected<Config> Load(const std::string& path);
// The same for the text of a file at path.
errors::Expected<Config> LoadText(std::string_view text, const std::string& path);

// The GnuTLS priority string of a TLS configuration: the versions from min_version up, and the
// key exchanges, ciphers and MACs of the suites named (TLS 1.3 keeps its own).
std::string Priority(const TLSServer& tls);

}  // namespace webconfig
