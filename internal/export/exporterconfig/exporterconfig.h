// The exporter's configuration: named modules of check settings and credentials, read from YAML.
// Waiting: loading is one bounded read of the file and its secret files; nothing here runs the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/check/credentials/credentials.h"
#include "internal/base/errors/errors.h"
#include "internal/check/targeturi/targeturi.h"

namespace exporterconfig {

// The largest configuration file read, in bytes.
inline constexpr std::size_t MaxFileSize = 1 << 20;
// The one variable that secret file paths may name, as "${CREDENTIALS_DIRECTORY}": where
// systemd puts the files of LoadCredential=.
inline constexpr char CredentialsDirectoryVariable[] = "CREDENTIALS_DIRECTORY";

inline constexpr int64_t DefaultCount = 5;
inline constexpr int64_t MaxCount = 100000;
inline constexpr double DefaultMaxLoss = 10;  // percent, as diagnosis::DefaultMaxLossPercent
inline constexpr std::chrono::milliseconds DefaultTimeout{10'000};
inline constexpr std::chrono::milliseconds MaxTimeout{86'400'000};
inline constexpr std::chrono::milliseconds DefaultHealthMaxAge{30'000};

// The family of relayed addresses a module asks TURN servers for.
using ipaddr::Family;

// One module: how a target is checked, and with which credentials. It holds secrets, so it is
// moved, never copied.
struct Module {
  std::string name;
  int line = 0;  // where the module's name stands in the file, counted from 1
  int column = 0;
  std::string user;  // empty: none
  // At most one of the two is set: a TURN password (password_file or password_env) or a
  // TURN REST API shared secret (secret_file or secret_env).
  std::optional<credentials::Secret> password;
  std::optional<credentials::Secret> sharedSecret;
  // Where the password or secret came from, for logs: "password file /run/q/demo.password",
  // "environment variable TURN_SECRET"; empty without one.
  std::string secretSource;
  bool relayCheck = true;
  int64_t count = DefaultCount;  // datagrams each way in the relay check
  // Their shape, within turncheck::CheckShape's bounds: bytes each, datagrams back to back
  // every interval (rate and duration are read into interval and count).
  int64_t size = 16;
  int64_t burst = 1;
  std::chrono::nanoseconds interval = std::chrono::milliseconds(20);
  bool dontFragment = false;  // DONT-FRAGMENT in every Allocate
  double maxLoss = DefaultMaxLoss;  // the relay check's loss limit, in percent
  std::chrono::milliseconds timeout = DefaultTimeout;
  std::chrono::seconds ttl = credentials::DefaultTTL;  // of REST API credentials
  std::string restSeparator = std::string(credentials::DefaultSeparator);
  std::optional<Family> family;  // nullopt: the server's own
  // How stuns: and turns: targets are reached and judged, over TLS or DTLS.
  std::string caFile;      // a PEM file of the certificates to trust; empty: the system's store
  bool insecure = false;   // faults of the certificate are reported (as warnings), not failing
  std::string serverName;  // sent by SNI and verified; empty: the target's host
  bool alpn = false;       // offers the usage's protocol by ALPN: "stun.turn", "stun.nat-discovery"
  bool software = true;    // requests name the program and its version in SOFTWARE
  // How old the last check of a target may be to answer /health; older, a new check answers.
  std::chrono::milliseconds healthMaxAge = DefaultHealthMaxAge;
  std::vector<targeturi::Target> allowedTargets;
  // A list of ICE servers (iceservers::Read), read again at each probe: its URIs are the targets
  // the module allows, each checked with its entry's credentials. Empty: none.
  std::string iceServersFile;

  bool HasCredentials() const { return password.has_value() || sharedSecret.has_value(); }
};

struct Config {
  std::map<std::string, Module, std::less<>> modules;
  // What is allowed but unwise, each with its place: ".../q.yml:5:20: module turn_relay:
  // password file /x is readable by others", once per file).
  std::vector<std::string> warnings;
};

// Reads and checks the configuration file at path (at most MaxFileSize bytes), as LoadText
// does. Errors also "read config file /x: no such file or directory" and "config file /x is
// larger than 1048576 bytes".
errors::Expected<Config> Load(const std::string& path, const credentials::Lookup& env);

// Checks the configuration text of the file path, and reads the secrets it names: files
// (relative ones from path's directory) and environment variables, looked up through env.
// The top level holds only "modules", a map of module names (letters, digits, "_", "-", ".")
// to their settings (a map, or nothing for the defaults):
//   user            the TURN user name (with a shared secret: the part after the expiry)
//   password_file   a file holding the password; password_env: a variable holding it
//   secret_file     a file holding a REST API shared secret; secret_env: a variable holding it
//   relay_check     true or false (default true)
//   count           1 to 100000 (default 5)
//   max_loss        a percentage from 0 to 100 (default 10): more loss fails the relay check
//   size            bytes of each datagram, 16 to 8192 (default 16; at most 1400 over UDP,
//                   which the check itself enforces at a probe)
//   interval        a duration between bursts (default 20ms); rate: datagrams a second instead
//   burst           datagrams back to back at each interval, 1 to 1000 (default 1)
//   dont_fragment   true or false (default false): DONT-FRAGMENT in every Allocate
//   duration        a duration to send for instead of count, at most 1h
//                   Together at most 200 datagrams/s and 2 Mbit/s each way (turncheck::CheckShape):
//                   "module m: relay check: rate 400.00 datagrams/s is over 200 a second".
//                   "hold" is not a key: a scrape is no place for a long hold.
//   timeout         a duration as ParseDuration reads it, over 0 and at most 1d (default 10s)
//   ttl             whole seconds, at least 1s (default 1d); with a shared secret only
//   rest_separator  a non-empty text (default ":"); with a shared secret only
//   family          ipv4 or ipv6
//   ca_file         a PEM file of the CA certificates to trust for stuns: and turns: targets
//                   (default: the system's store); it must be readable and hold a certificate
//   insecure        true or false (default false): certificate faults do not fail the check
//   server_name     a host name or IP address to send by SNI and verify the certificate
//                   against (default: the target's host); brackets around IPv6 are dropped
//   alpn            true or false (default false): offer the usage's protocol by ALPN,
//                   "stun.turn" for turns: targets and "stun.nat-discovery" for stuns:
//   software        true or false (default true): requests carry SOFTWARE, the program's name
//                   and version
//   health_max_age  a duration, at most 1d (default 30s; 0: always a new check): how old the
//                   last check of a target may be to answer /health
//   allowed_targets a list of target URIs
//   ice_servers_file a list of ICE servers as an application hands it out (JSON), read at each
//                   probe: the module allows the list's URIs and checks each with its entry's
//                   credentials; it goes without credentials and allowed_targets of its own
// Secrets never stand in the file: "password" and "secret" are refused. A password needs a
// user; a user needs a password or secret; only one password or secret source may be given;
// a module with credentials needs allowed_targets; the TLS settings (ca_file, insecure,
// server_name, alpn) need a stuns: or turns: target among allowed_targets when the module has
// that list. Secret and CA file paths may use "${CREDENTIALS_DIRECTORY}" and no other variable,
// and relative ones start from path's directory. Every key is known, and given once.
// An error is one text: the file, line and column (from 1), the module, the reason, such as
// "/etc/q.yml:7:5: module turn_relay: password is not accepted inline; use password_file or
// password_env". No error or warning holds a secret. A "," that begins a document, past blanks,
// comments and directives, is refused before the YAML is read, as yaml-cpp would never return
// from it: "/etc/q.yml:1:1: unexpected \",\" at the start of a document".
errors::Expected<Config> LoadText(std::string_view text, const std::string& path, const credentials::Lookup& env);

// Reads a duration as Prometheus writes them: whole numbers, each with a unit, largest first
// and each unit once, from y (365d), w, d, h, m, s to ms: "5s", "1m30s", "500ms", "1d"; "0"
// alone is zero. Fractions ("1.5s") are not durations: write "1500ms". Errors:
// "invalid duration \"1.5s\": want whole numbers with units, largest first, such as 5s,
// 1m30s or 500ms", "duration \"999999999999y\" is out of range".
errors::Expected<std::chrono::milliseconds> ParseDuration(std::string_view s);

// Whether the module may check target: a module with allowed_targets allows the targets whose
// canonical forms are among theirs ("turn:Host:3478" is "turn:host"), whether it has
// credentials or not; one without the list allows any target when it has no credentials, and
// none when it has (LoadText refuses such a module).
bool Allows(const Module& module, const targeturi::Target& target);
// As Allows, for a URI as given; one that does not parse is not allowed.
bool AllowsURI(const Module& module, std::string_view uri);

}  // namespace exporterconfig
