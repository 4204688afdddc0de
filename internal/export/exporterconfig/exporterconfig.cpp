#include "internal/export/exporterconfig/exporterconfig.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <set>
#include <utility>

#include "internal/check/files/files.h"
#include "internal/base/text/text.h"
#include "internal/check/turncheck/turncheck.h"

namespace exporterconfig {

using errors::Error;
using errors::Expected;
using errors::NewError;
using errors::WrapError;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view durationWant = "want whole numbers with units, largest first, such as 5s, 1m30s or 500ms";
// The largest CA file read, in bytes: far above a system's whole store.
constexpr std::size_t maxCAFileSize = 4 << 20;
// What a PEM file of certificates holds, as the TLS library reads it.
constexpr std::string_view pemCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view allowedTargetsNeeded =
    "credentials need allowed_targets, so that no one who reaches the exporter can aim them at a server of their own";

// The settings of a module, in the order the header lists them.
enum class Key {
  User,
  PasswordFile,
  PasswordEnv,
  SecretFile,
  SecretEnv,
  RelayCheck,
  Count,
  Size,
  Rate,
  Interval,
  Burst,
  Duration,
  DontFragment,
  MaxLoss,
  Timeout,
  TTL,
  RestSeparator,
  Family,
  CAFile,
  Insecure,
  ServerName,
  ALPN,
  Software,
  HealthMaxAge,
  AllowedTargets,
  ICEServersFile,
};

struct KeyName {
  std::string_view name;
  Key key;
};
constexpr KeyName keyNames[] = {
    {"user", Key::User},
    {"password_file", Key::PasswordFile},
    {"password_env", Key::PasswordEnv},
    {"secret_file", Key::SecretFile},
    {"secret_env", Key::SecretEnv},
    {"relay_check", Key::RelayCheck},
    {"count", Key::Count},
    {"size", Key::Size},
    {"rate", Key::Rate},
    {"interval", Key::Interval},
    {"burst", Key::Burst},
    {"duration", Key::Duration},
    {"dont_fragment", Key::DontFragment},
    {"max_loss", Key::MaxLoss},
    {"timeout", Key::Timeout},
    {"ttl", Key::TTL},
    {"rest_separator", Key::RestSeparator},
    {"family", Key::Family},
    {"ca_file", Key::CAFile},
    {"insecure", Key::Insecure},
    {"server_name", Key::ServerName},
    {"alpn", Key::ALPN},
    {"software", Key::Software},
    {"health_max_age", Key::HealthMaxAge},
    {"allowed_targets", Key::AllowedTargets},
    {"ice_servers_file", Key::ICEServersFile},
};

// Secrets written into the file itself, and where they belong instead.
struct InlineSecret {
  std::string_view key;
  std::string_view reason;
};
constexpr InlineSecret inlineSecrets[] = {
    {"password", "password is not accepted inline; use password_file or password_env"},
    {"secret", "secret is not accepted inline; use secret_file or secret_env"},
};

constexpr std::string_view wantModules = "want a map with the key \"modules\"";
constexpr std::string_view wantOneDocument = "want one YAML document";

// A place in the file, counted from 1.
struct Where {
  int line = 1;
  int column = 1;
};

Where whereOf(const YAML::Mark& m) {
  if (m.is_null()) return Where{};
  return Where{m.line + 1, m.column + 1};
}

// What errors and warnings need to know: the file, and where its modules' texts go.
struct Context {
  const std::string& path;
  const credentials::Lookup& env;
  std::vector<std::string>& warnings;
  std::set<std::string>& toldFiles;  // the secret files already warned of

  Error at(Where w, Error cause) const {
    return WrapError(path + ":" + std::to_string(w.line) + ":" + std::to_string(w.column), std::move(cause));
  }
  Error at(Where w, std::string reason) const { return at(w, NewError(std::move(reason))); }
  Error inModule(Where w, const std::string& module, Error cause) const {
    return at(w, WrapError("module " + module, std::move(cause)));
  }
  Error inModule(Where w, const std::string& module, std::string reason) const {
    return inModule(w, module, NewError(std::move(reason)));
  }
};

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

bool isVariableName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The text of a scalar that is not empty.
Expected<std::string> nonEmptyText(const YAML::Node& v, std::string_view key) {
  if (!v.IsScalar() || v.Scalar().empty()) return NewError(std::string(key) + ": want a non-empty text");
  return v.Scalar();
}

// value with every "${CREDENTIALS_DIRECTORY}" replaced from env; any other "${" is refused.
Expected<std::string> expandPath(std::string_view value, const credentials::Lookup& env) {
  std::string out;
  for (;;) {
    const std::size_t open = value.find("${");
    if (open == std::string_view::npos) break;
    out += value.substr(0, open);
    const std::size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) return NewError("unterminated \"${\"");
    const std::string_view name = value.substr(open + 2, close - open - 2);
    if (name != CredentialsDirectoryVariable) {
      return NewError(std::string("only ${") + CredentialsDirectoryVariable + "} is expanded, not " +
                      text::Quote("${" + std::string(name) + "}"));
    }
    const char* dir = env(CredentialsDirectoryVariable);
    if (dir == nullptr || *dir == '\0') {
      return NewError(std::string("${") + CredentialsDirectoryVariable +
                      "} is not set (systemd sets it for LoadCredential=)");
    }
    out += dir;
    value.remove_prefix(close + 1);
  }
  out += value;
  return out;
}

// value as written when absolute, else joined to the directory of the configuration file.
std::string resolve(std::string_view configPath, std::string_view value) {
  if (value.starts_with('/')) return std::string(value);
  const std::size_t slash = configPath.rfind('/');
  if (slash == std::string_view::npos) return std::string(value);
  return std::string(configPath.substr(0, slash + 1)) + std::string(value);
}

// Reads the CA file at path as each handshake will, so that a wrong path, or a file of
// something other than certificates, is refused when the config loads rather than failing
// every probe of the module.
Expected<void> checkCAFile(const std::string& path) {
  const std::string head = "read CA file " + path;
  std::string contents(maxCAFileSize + 1, '\0');
  auto have = files::ReadInto(path, contents);
  if (!have) return WrapError(head, have.Err());
  if (*have > maxCAFileSize)
    return NewError("CA file " + path + " is larger than " + std::to_string(maxCAFileSize) + " bytes");
  contents.resize(*have);
  if (contents.find(pemCertificate) == std::string::npos) return WrapError(head, NewError("no PEM certificate found"));
  return {};
}

// A host name or an IP address, as a target's host may be one, in the form the target's would
// take: a name in lower case, IPv6 in its shortest form without brackets.
Expected<std::string> parseServerName(const YAML::Node& v) {
  const std::string s = v.IsScalar() ? v.Scalar() : "";
  const auto invalid = [&v, &s] {
    return NewError("server_name: want a host name or an IP address" + (v.IsScalar() ? ", not " + text::Quote(s) : ""));
  };
  std::string host = s;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find_first_of("[]?@/%") != std::string::npos) return invalid();
  const bool v6 = host.find(':') != std::string::npos;
  auto t = targeturi::Parse(v6 ? "stun:[" + host + "]" : "stun:" + host);
  // The host alone: nothing of it may have been read as a port or a parameter.
  if (!t || (!v6 && t->host != text::ToLower(host))) return invalid();
  return t->host;
}

Expected<bool> parseBool(const YAML::Node& v, std::string_view key) {
  const std::string s = v.IsScalar() ? v.Scalar() : "";
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return NewError(std::string(key) + ": want true or false" + (v.IsScalar() ? ", not " + text::Quote(s) : ""));
}

Expected<int64_t> parseCount(const YAML::Node& v) {
  const std::string s = v.IsScalar() ? v.Scalar() : "";
  int64_t n = 0;
  const bool digits = !s.empty() && s.size() <= 6 && s.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    for (char c : s) n = n * 10 + (c - '0');
  }
  if (!digits || n < 1 || n > MaxCount) {
    return NewError("count: want a whole number from 1 to " + std::to_string(MaxCount) +
                    (v.IsScalar() ? ", not " + text::Quote(s) : ""));
  }
  return n;
}

// A whole number from low to high for key.
Expected<int64_t> parseWhole(const YAML::Node& v, std::string_view key, int64_t low, int64_t high) {
  const std::string s = v.IsScalar() ? v.Scalar() : "";
  int64_t n = 0;
  const bool digits = !s.empty() && s.size() <= 6 && s.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    for (char c : s) n = n * 10 + (c - '0');
  }
  if (!digits || n < low || n > high) {
    return NewError(std::string(key) + ": want a whole number from " + std::to_string(low) + " to " +
                    std::to_string(high) + (v.IsScalar() ? ", not " + text::Quote(s) : ""));
  }
  return n;
}

// Datagrams a second, more than 0.
Expected<double> parseRate(const YAML::Node& v) {
  const std::string s = v.IsScalar() ? v.Scalar() : "";
  const bool number = !s.empty() && s.size() <= 12 && s.front() != '.' &&
                      s.find_first_not_of("0123456789.") == std::string::npos;
  char* end = nullptr;
  const double n = number ? std::strtod(s.c_str(), &end) : -1;
  if (!number || end != s.c_str() + s.size() || !(n > 0)) {
    return NewError("rate: want datagrams a second, more than 0" + (v.IsScalar() ? ", not " + text::Quote(s) : ""));
  }
  return n;
}

// A duration over 0 and at most a day for key.
Expected<std::chrono::milliseconds> parsePositive(const YAML::Node& v, std::string_view key) {
  if (!v.IsScalar()) return NewError(std::string(key) + ": " + std::string(durationWant));
  auto d = ParseDuration(v.Scalar());
  if (!d) return WrapError(std::string(key), d.Err());
  if (*d <= 0ms || *d > MaxTimeout) {
    return NewError(std::string(key) + ": want more than 0s and at most 1d, not " + text::Quote(v.Scalar()));
  }
  return *d;
}

Expected<double> parseMaxLoss(const YAML::Node& v) {
  const std::string s = v.IsScalar() ? v.Scalar() : "";
  const bool number = !s.empty() && s.size() <= 12 && s.front() != '.' &&
                      s.find_first_not_of("0123456789.") == std::string::npos;
  char* end = nullptr;
  const double n = number ? std::strtod(s.c_str(), &end) : -1;
  if (!number || end != s.c_str() + s.size() || n < 0 || n > 100) {
    return NewError("max_loss: want a percentage from 0 to 100" + (v.IsScalar() ? ", not " + text::Quote(s) : ""));
  }
  return n;
}

Expected<std::chrono::milliseconds> parseTimeout(const YAML::Node& v) {
  if (!v.IsScalar()) return NewError("timeout: " + std::string(durationWant));
  auto d = ParseDuration(v.Scalar());
  if (!d) return WrapError("timeout", d.Err());
  if (*d <= 0ms || *d > MaxTimeout)
    return NewError("timeout: want more than 0s and at most 1d, not " + text::Quote(v.Scalar()));
  return *d;
}

Expected<std::chrono::milliseconds> parseHealthMaxAge(const YAML::Node& v) {
  if (!v.IsScalar()) return NewError("health_max_age: " + std::string(durationWant));
  auto d = ParseDuration(v.Scalar());
  if (!d) return WrapError("health_max_age", d.Err());
  if (*d > MaxTimeout) return NewError("health_max_age: want at most 1d, not " + text::Quote(v.Scalar()));
  return *d;
}

Expected<std::chrono::seconds> parseTTL(const YAML::Node& v) {
  if (!v.IsScalar()) return NewError("ttl: " + std::string(durationWant));
  auto d = ParseDuration(v.Scalar());
  if (!d) return WrapError("ttl", d.Err());
  if (*d < 1s || d->count() % 1000 != 0)
    return NewError("ttl: want whole seconds, at least 1s, not " + text::Quote(v.Scalar()));
  return std::chrono::duration_cast<std::chrono::seconds>(*d);
}

Expected<Family> parseFamily(const YAML::Node& v) {
  const std::string s = v.IsScalar() ? v.Scalar() : "";
  if (s == "ipv4") return Family::V4;
  if (s == "ipv6") return Family::V6;
  return NewError("family: want ipv4 or ipv6" + (v.IsScalar() ? ", not " + text::Quote(s) : ""));
}

// Where a secret comes from, as the module's settings give it.
struct SecretSource {
  Key key;
  std::string_view keyName;
  std::string value;  // the path, expanded and resolved, or the variable's name
  Where valueAt;
};

// Reads a module's password or shared secret from its file or variable.
Expected<credentials::Secret> readSecret(const Context& ctx, const Module& m, const SecretSource& src,
                                         std::string& sourceText) {
  const bool isFile = src.key == Key::PasswordFile || src.key == Key::SecretFile;
  if (!isFile) {
    sourceText = "environment variable " + src.value;
    const char* value = ctx.env(src.value.c_str());
    if (value == nullptr)
      return ctx.inModule(src.valueAt, m.name, std::string(src.keyName) + ": " + sourceText + " is not set");
    if (*value == '\0')
      return ctx.inModule(src.valueAt, m.name, std::string(src.keyName) + ": " + sourceText + " is empty");
    return credentials::Secret(value);
  }
  const auto kind =
      src.key == Key::PasswordFile ? credentials::FileKind::Password : credentials::FileKind::SharedSecret;
  sourceText = (kind == credentials::FileKind::Password ? "password file " : "secret file ") + src.value;
  auto secret = credentials::ReadSecretFile(kind, src.value);
  if (!secret) return ctx.inModule(src.valueAt, m.name, secret.Err());
  // A file is told of once, however many modules name it.
  if (auto wide = credentials::ReadableByOthers(kind, src.value); wide && *wide && ctx.toldFiles.insert(src.value).second) {
    ctx.warnings.push_back(ctx.inModule(src.valueAt, m.name, credentials::ReadableWarning(kind, src.value)).Message());
  }
  return secret;
}

Expected<Module> parseModule(const Context& ctx, const std::string& name, Where nameAt, const YAML::Node& settings) {
  Module m;
  m.name = name;
  m.line = nameAt.line;
  m.column = nameAt.column;
  if (!settings.IsNull() && !settings.IsMap())
    return ctx.inModule(whereOf(settings.Mark()), name, "want a map of settings");

  std::vector<std::string> seen;
  std::optional<SecretSource> source;
  std::optional<Where> ttlAt, separatorAt, caFileAt, listAt, countAt, rateAt, intervalAt;
  std::optional<double> rate;
  std::optional<std::chrono::milliseconds> duration;
  std::optional<Where> durationAt;
  // The first TLS setting given, and where.
  std::optional<std::pair<std::string, Where>> tlsKey;
  if (settings.IsMap()) {
    for (auto it = settings.begin(); it != settings.end(); ++it) {
      // Copies: the iterator hands out a temporary pair, gone at the end of the statement.
      const YAML::Node k = it->first;
      const YAML::Node v = it->second;
      const Where keyAt = whereOf(k.Mark());
      // A key with no value has its mark on the next line: the key's own place is the one to show.
      const Where valueAt = v.IsNull() ? keyAt : whereOf(v.Mark());
      if (!k.IsScalar()) return ctx.inModule(keyAt, name, "want a key that is a text");
      const std::string& key = k.Scalar();
      for (const auto& s : inlineSecrets) {
        if (key == s.key) return ctx.inModule(keyAt, name, std::string(s.reason));
      }
      const auto known =
          std::find_if(std::begin(keyNames), std::end(keyNames), [&key](const KeyName& n) { return n.name == key; });
      if (known == std::end(keyNames)) return ctx.inModule(keyAt, name, "unknown key " + text::Quote(key));
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        return ctx.inModule(keyAt, name, "key " + text::Quote(key) + " given twice");
      }
      seen.push_back(key);
      const bool tlsSetting = known->key == Key::CAFile || known->key == Key::Insecure ||
                              known->key == Key::ServerName || known->key == Key::ALPN;
      if (tlsSetting && !tlsKey) tlsKey = std::pair{key, keyAt};
      auto valueError = [&](const Error& e) { return ctx.inModule(valueAt, name, e); };

      switch (known->key) {
        case Key::User: {
          auto s = nonEmptyText(v, key);
          if (!s) return valueError(s.Err());
          m.user = std::move(*s);
          break;
        }
        case Key::PasswordFile:
        case Key::SecretFile:
        case Key::PasswordEnv:
        case Key::SecretEnv: {
          if (source)
            return ctx.inModule(keyAt, name, std::string(source->keyName) + " and " + key + " exclude each other");
          auto s = nonEmptyText(v, key);
          if (!s) return valueError(s.Err());
          std::string value = std::move(*s);
          if (known->key == Key::PasswordFile || known->key == Key::SecretFile) {
            auto expanded = expandPath(value, ctx.env);
            if (!expanded) return valueError(WrapError(key, expanded.Err()));
            value = resolve(ctx.path, *expanded);
          } else if (!isVariableName(value)) {
            // Not quoted: a value in the wrong place may be the secret itself.
            return valueError(NewError(key + ": want the name of an environment variable (letters, digits and \"_\")"));
          }
          source = SecretSource{known->key, known->name, std::move(value), valueAt};
          break;
        }
        case Key::RelayCheck:
        case Key::Software:
        case Key::DontFragment: {
          auto b = parseBool(v, key);
          if (!b) return valueError(b.Err());
          (known->key == Key::RelayCheck ? m.relayCheck : known->key == Key::Software ? m.software : m.dontFragment) = *b;
          break;
        }
        case Key::Count: {
          auto n = parseCount(v);
          if (!n) return valueError(n.Err());
          m.count = *n;
          countAt = keyAt;
          break;
        }
        case Key::Size:
        case Key::Burst: {
          auto n = known->key == Key::Size ? parseWhole(v, key, 16, 8192) : parseWhole(v, key, 1, 1000);
          if (!n) return valueError(n.Err());
          (known->key == Key::Size ? m.size : m.burst) = *n;
          break;
        }
        case Key::Rate: {
          auto r = parseRate(v);
          if (!r) return valueError(r.Err());
          rate = *r;
          rateAt = keyAt;
          break;
        }
        case Key::Interval:
        case Key::Duration: {
          auto d = parsePositive(v, key);
          if (!d) return valueError(d.Err());
          if (known->key == Key::Interval) {
            m.interval = *d;
            intervalAt = keyAt;
          } else {
            duration = *d;
            durationAt = keyAt;
          }
          break;
        }
        case Key::MaxLoss: {
          auto n = parseMaxLoss(v);
          if (!n) return valueError(n.Err());
          m.maxLoss = *n;
          break;
        }
        case Key::Timeout: {
          auto d = parseTimeout(v);
          if (!d) return valueError(d.Err());
          m.timeout = *d;
          break;
        }
        case Key::HealthMaxAge: {
          auto d = parseHealthMaxAge(v);
          if (!d) return valueError(d.Err());
          m.healthMaxAge = *d;
          break;
        }
        case Key::TTL: {
          auto d = parseTTL(v);
          if (!d) return valueError(d.Err());
          m.ttl = *d;
          ttlAt = keyAt;
          break;
        }
        case Key::RestSeparator: {
          auto s = nonEmptyText(v, key);
          if (!s) return valueError(s.Err());
          m.restSeparator = std::move(*s);
          separatorAt = keyAt;
          break;
        }
        case Key::Family: {
          auto f = parseFamily(v);
          if (!f) return valueError(f.Err());
          m.family = *f;
          break;
        }
        case Key::CAFile: {
          auto s = nonEmptyText(v, key);
          if (!s) return valueError(s.Err());
          auto expanded = expandPath(*s, ctx.env);
          if (!expanded) return valueError(WrapError(key, expanded.Err()));
          m.caFile = resolve(ctx.path, *expanded);
          caFileAt = valueAt;
          break;
        }
        case Key::Insecure:
        case Key::ALPN: {
          auto b = parseBool(v, key);
          if (!b) return valueError(b.Err());
          (known->key == Key::Insecure ? m.insecure : m.alpn) = *b;
          break;
        }
        case Key::ServerName: {
          auto host = parseServerName(v);
          if (!host) return valueError(host.Err());
          m.serverName = std::move(*host);
          break;
        }
        case Key::ICEServersFile: {
          auto s = nonEmptyText(v, key);
          if (!s) return valueError(s.Err());
          auto expanded = expandPath(*s, ctx.env);
          if (!expanded) return valueError(WrapError(key, expanded.Err()));
          m.iceServersFile = resolve(ctx.path, *expanded);
          listAt = keyAt;
          break;
        }
        case Key::AllowedTargets: {
          if (!v.IsSequence()) return valueError(NewError("allowed_targets: want a list of target URIs"));
          for (auto t = v.begin(); t != v.end(); ++t) {
            const Where targetAt = whereOf(t->Mark());
            if (!t->IsScalar()) return ctx.inModule(targetAt, name, "allowed_targets: want a list of target URIs");
            auto target = targeturi::Parse(t->Scalar());
            if (!target) return ctx.inModule(targetAt, name, WrapError("allowed_targets", target.Err()));
            m.allowedTargets.push_back(std::move(*target));
          }
          break;
        }
      }
    }
  }

  if (rateAt && intervalAt) return ctx.inModule(*rateAt, name, "rate and interval exclude each other");
  if (countAt && durationAt) return ctx.inModule(*durationAt, name, "count and duration exclude each other");
  // The rate counts datagrams: a burst of n goes every n datagrams' time.
  if (rate) {
    m.interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * static_cast<double>(m.burst) / *rate));
  }
  if (duration) {
    const int64_t bursts =
        std::max<int64_t>(1, (std::chrono::nanoseconds(*duration) + m.interval - std::chrono::nanoseconds(1)) / m.interval);
    m.count = std::min<int64_t>(bursts * m.burst, std::numeric_limits<int>::max());
  }
  const turncheck::Shape shape{static_cast<int>(m.count), static_cast<size_t>(m.size), static_cast<int>(m.burst),
                               m.interval};
  if (auto ok = turncheck::CheckShape(shape, true); !ok) {
    return ctx.inModule(durationAt.value_or(rateAt.value_or(intervalAt.value_or(nameAt))), name,
                        WrapError("relay check", ok.Err()));
  }

  const bool password = source && (source->key == Key::PasswordFile || source->key == Key::PasswordEnv);
  const bool sharedSecret = source && !password;
  // The list brings its own credentials, and names the targets they may be aimed at.
  if (listAt && (source || !m.user.empty())) {
    return ctx.inModule(*listAt, name, "ice_servers_file goes without user, password_file, password_env, secret_file "
                                       "and secret_env: the list carries its credentials");
  }
  if (listAt && !m.allowedTargets.empty()) {
    return ctx.inModule(*listAt, name, "ice_servers_file and allowed_targets exclude each other: the list's URIs are "
                                       "the targets allowed");
  }
  if (password && m.user.empty()) return ctx.inModule(nameAt, name, "a password needs user");
  if (!m.user.empty() && !source) {
    return ctx.inModule(nameAt, name, "user needs password_file, password_env, secret_file or secret_env");
  }
  if (ttlAt && !sharedSecret) return ctx.inModule(*ttlAt, name, "ttl goes with secret_file or secret_env");
  if (separatorAt && !sharedSecret) {
    return ctx.inModule(*separatorAt, name, "rest_separator goes with secret_file or secret_env");
  }
  if (source && m.allowedTargets.empty()) return ctx.inModule(nameAt, name, std::string(allowedTargetsNeeded));
  if (tlsKey && !m.allowedTargets.empty() &&
      std::none_of(m.allowedTargets.begin(), m.allowedTargets.end(),
                   [](const targeturi::Target& t) { return t.secure; })) {
    return ctx.inModule(tlsKey->second, name,
                        tlsKey->first + " goes with stuns: and turns: targets, and allowed_targets has none");
  }
  if (caFileAt) {
    if (auto ok = checkCAFile(m.caFile); !ok) return ctx.inModule(*caFileAt, name, ok.Err());
  }
  if (source) {
    auto secret = readSecret(ctx, m, *source, m.secretSource);
    if (!secret) return secret.Err();
    if (password) {
      m.password = std::move(*secret);
    } else {
      m.sharedSecret = std::move(*secret);
    }
  }
  return m;
}

Expected<Config> check(const Context& ctx, const std::vector<YAML::Node>& docs) {
  if (docs.size() > 1) return ctx.at(whereOf(docs[1].Mark()), std::string(wantOneDocument));
  if (docs.empty() || !docs[0].IsMap()) {
    return ctx.at(docs.empty() ? Where{} : whereOf(docs[0].Mark()), std::string(wantModules));
  }
  std::optional<YAML::Node> modules;
  Where modulesAt;
  for (auto it = docs[0].begin(); it != docs[0].end(); ++it) {
    const Where keyAt = whereOf(it->first.Mark());
    const std::string key = it->first.IsScalar() ? it->first.Scalar() : "";
    if (key != "modules") return ctx.at(keyAt, "unknown key " + text::Quote(key));
    if (modules) return ctx.at(keyAt, "key \"modules\" given twice");
    modules = it->second;
    modulesAt = it->second.IsNull() ? keyAt : whereOf(it->second.Mark());
  }
  if (!modules) return ctx.at(Where{}, std::string(wantModules));
  if (!modules->IsMap() || modules->size() == 0) {
    return ctx.at(modulesAt, "modules: want a map of module names to their settings");
  }

  Config cfg;
  for (auto it = modules->begin(); it != modules->end(); ++it) {
    const Where nameAt = whereOf(it->first.Mark());
    const std::string name = it->first.IsScalar() ? it->first.Scalar() : "";
    if (name.empty() || !std::all_of(name.begin(), name.end(), isNameByte)) {
      return ctx.at(nameAt, "module name " + text::Quote(name) + ": want letters, digits, \"_\", \"-\" and \".\"");
    }
    if (cfg.modules.contains(name)) return ctx.at(nameAt, "module " + text::Quote(name) + " given twice");
    auto m = parseModule(ctx, name, nameAt, it->second);
    if (!m) return m.Err();
    cfg.modules.emplace(name, std::move(*m));
  }
  cfg.warnings = std::move(ctx.warnings);
  return cfg;
}

}  // namespace

Expected<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  struct Unit {
    std::string_view suffix;
    int64_t ms;
  };
  static constexpr Unit units[] = {
      {"y", 365 * 86'400'000LL}, {"w", 7 * 86'400'000LL}, {"d", 86'400'000LL}, {"h", 3'600'000LL},
      {"m", 60'000LL},           {"s", 1'000LL},          {"ms", 1LL},
  };
  const auto invalid = [s] {
    return NewError("invalid duration " + text::Quote(s) + ": " + std::string(durationWant));
  };
  const auto outOfRange = [s] { return NewError("duration " + text::Quote(s) + " is out of range"); };
  if (s == "0") return std::chrono::milliseconds(0);
  if (s.empty()) return invalid();
  int64_t total = 0;
  std::size_t nextUnit = 0;  // units must come largest first, each once
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t digitsEnd = std::min(s.find_first_not_of("0123456789", at), s.size());
    if (digitsEnd == at) return invalid();
    const std::size_t unitEnd = std::min(s.find_first_of("0123456789", digitsEnd), s.size());
    const std::string_view suffix = s.substr(digitsEnd, unitEnd - digitsEnd);
    std::size_t u = nextUnit;
    while (u < std::size(units) && units[u].suffix != suffix) ++u;
    if (u == std::size(units)) return invalid();
    nextUnit = u + 1;
    int64_t value = 0;
    for (char c : s.substr(at, digitsEnd - at)) {
      if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
        return outOfRange();
    }
    int64_t part = 0;
    if (__builtin_mul_overflow(value, units[u].ms, &part) || __builtin_add_overflow(total, part, &total)) {
      return outOfRange();
    }
    at = unitEnd;
  }
  return std::chrono::milliseconds(total);
}

// Whether the text from the start of a line begins with a document marker ("---" or "...")
// that stands alone or before a blank.
bool documentMarker(std::string_view line, std::string_view marker) {
  return line.starts_with(marker) &&
         (line.size() == marker.size() || std::string_view(" \t\r\n").find(line[marker.size()]) != std::string_view::npos);
}

// The text of a YAML file read just far enough to know what its documents begin with.
class Outline {
 public:
  explicit Outline(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }

  // Skips blanks, line ends, comments, directives and document markers up to the next content;
  // counts the documents begun. False at the end of the text.
  bool nextContent() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\r') {
        advance(1);
      } else if (c == '\n') {
        advance(1);
      } else if (c == '#' || (column_ == 1 && c == '%' && !inDocument_)) {
        skipLine();
      } else if (column_ == 1 && documentMarker(text_.substr(at_), "---")) {
        ++documents_;
        inDocument_ = true;
        advance(3);
      } else if (column_ == 1 && documentMarker(text_.substr(at_), "...")) {
        inDocument_ = false;
        advance(3);
      } else {
        if (!inDocument_) ++documents_;
        inDocument_ = true;
        return true;
      }
    }
    return false;
  }
  // Skips a node property (a tag "!..." or an anchor "&..."), which ends at a blank or a flow
  // indicator.
  void skipProperty() {
    while (at_ < text_.size() && std::string_view(" \t\r\n,[]{}").find(text_[at_]) == std::string_view::npos) {
      advance(1);
    }
  }
  // Skips a quoted scalar that starts here; false when it does not end.
  bool skipQuoted() {
    const char quote = text_[at_];
    advance(1);
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (quote == '"' && c == '\\') {
        advance(std::min<size_t>(2, text_.size() - at_));
      } else if (c == quote && quote == '\'' && at_ + 1 < text_.size() && text_[at_ + 1] == '\'') {
        advance(2);
      } else if (c == quote) {
        advance(1);
        return true;
      } else {
        advance(1);
      }
    }
    return false;
  }
  // Skips the flow collection that starts here; false when it does not end.
  bool skipFlow() {
    int depth = 0;
    bool tokenStart = true;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if ((c == '"' || c == '\'') && tokenStart) {
        if (!skipQuoted()) return false;
        tokenStart = false;
        continue;
      }
      if (c == '#' && tokenStart) {
        skipLine();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) {
        advance(1);
        return true;
      }
      tokenStart = std::string_view(" \t\r\n,[]{}:").find(c) != std::string_view::npos;
      advance(1);
    }
    return false;
  }
  // Whether the rest of the line, past blanks, starts with ":" and a blank or the line's end.
  bool colonFollows() {
    size_t i = at_;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    return i < text_.size() && text_[i] == ':' &&
           (i + 1 == text_.size() || std::string_view(" \t\r\n").find(text_[i + 1]) != std::string_view::npos);
  }
  // Whether a plain scalar starting here is an implicit key: ": " or ":" at its line's end
  // before a comment.
  bool plainKey() const {
    for (size_t i = at_; i < text_.size() && text_[i] != '\n'; ++i) {
      if (text_[i] == '#' && i > at_ && (text_[i - 1] == ' ' || text_[i - 1] == '\t')) return false;
      if (text_[i] == ':' && (i + 1 == text_.size() || std::string_view(" \t\r\n").find(text_[i + 1]) !=
                                                            std::string_view::npos)) {
        return true;
      }
    }
    return false;
  }
  void skipLine() {
    while (at_ < text_.size() && text_[at_] != '\n') advance(1);
  }
  // Skips to the next document marker at the start of a line, or the end of the text; returns
  // the place of the first line on the way that begins with "," left of column, outside the
  // node that stands there.
  std::optional<Where> skipDocument(int column) {
    std::optional<Where> comma;
    while (at_ < text_.size()) {
      skipLine();
      if (at_ < text_.size()) advance(1);
      if (documentMarker(text_.substr(at_), "---") || documentMarker(text_.substr(at_), "...")) return comma;
      size_t i = at_;
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
      const int indent = static_cast<int>(i - at_) + 1;
      if (!comma && i < text_.size() && text_[i] == ',' && indent < column) comma = Where{line_, indent};
    }
    return comma;
  }

  char here() const { return text_[at_]; }
  char after() const { return at_ + 1 < text_.size() ? text_[at_ + 1] : '\n'; }
  int documents() const { return documents_; }
  Where where() const { return Where{line_, column_}; }

 private:
  void advance(size_t n) {
    for (size_t i = 0; i < n; ++i, ++at_) {
      if (text_[at_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  int line_ = 1, column_ = 1;
  int documents_ = 0;
  bool inDocument_ = false;
};

// yaml-cpp 0.7 never returns, allocating without end, from a document where a "," follows its
// top-level node outside any collection (",", "!t ,", "\"x\" ,", "{a: 1}\n,", "|\n a\n,", and
// "  a: 1\n,", left of an indented map), in any document of the file. The configuration is one
// document whose top level is a map, so the text is refused before yaml-cpp reads it when its
// first document begins with anything but a map, or with a flow map that more follows, or when a
// second document has content, with the error that yaml-cpp's reading would have led to; and
// when a line left of an indented top-level map begins with ",".
std::optional<Expected<Config>> refusedBeforeYAML(std::string_view text, const Context& ctx) {
  Outline o(text);
  if (!o.nextContent()) return std::nullopt;
  while (o.here() == '!' || o.here() == '&') {
    o.skipProperty();
    if (!o.nextContent()) return std::nullopt;
  }
  const Where node = o.where();
  const char c = o.here();
  const bool blankAfter = std::string_view(" \t\r\n").find(o.after()) != std::string_view::npos;
  if (c == '{') {
    // yaml-cpp reports a flow map that does not end. After one that does, any content makes a
    // second document, even on the same line.
    if (!o.skipFlow()) return std::nullopt;
  } else if ((c == '?' && blankAfter) || ((c == '"' || c == '\'') && o.skipQuoted() && o.colonFollows()) ||
             (c != '"' && c != '\'' && std::string_view(",[]{}|>*@`%").find(c) == std::string_view::npos &&
              !(c == '-' && blankAfter) && o.plainKey())) {
    // A block map: anything else at its level or within it is an error that yaml-cpp reports.
    if (auto comma = o.skipDocument(node.column)) {
      return Expected<Config>(ctx.at(*comma, "unexpected \",\" left of the top-level map"));
    }
  } else {
    return Expected<Config>(ctx.at(node, std::string(wantModules)));
  }
  // A later document with content.
  if (o.nextContent()) return Expected<Config>(ctx.at(o.where(), std::string(wantOneDocument)));
  return std::nullopt;
}

// The place of the first "," that begins a token outside every flow collection, quoted text,
// block text and comment: after a blank, at a line's start, or right after a quoted text, a
// closed collection or a tag, anchor or alias. No valid YAML has one (a plain text cannot begin
// with ","), and yaml-cpp 0.7 may never return from such a text, as with those above.
std::optional<Where> strayComma(std::string_view text) {
  Where w;
  int depth = 0;
  bool tokenStart = true;  // what comes next begins a token
  bool property = false;   // within a tag, anchor or alias
  int blockIndent = -1;    // within a block text: the indentation of the line that began it
  int lineIndent = 0;
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++w.line;
      w.column = 1;
      tokenStart = lineStart = true;
      property = false;
      lineIndent = 0;
      continue;
    }
    if (lineStart && c == ' ') {
      ++lineIndent;
      ++w.column;
      continue;
    }
    if (lineStart) {
      lineStart = false;
      // A block text goes on over the lines more indented than the one that began it.
      if (blockIndent >= 0 && (lineIndent > blockIndent || c == '\r')) {
        while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        continue;
      }
      blockIndent = -1;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      tokenStart = true;
      property = false;
    } else if (c == '#' && tokenStart) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    } else if ((c == '"' || c == '\'') && tokenStart && !property) {
      // Quoted text, over lines if need be.
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\n') {
          ++w.line;
          w.column = 0;
        }
        ++w.column;
        if (c == '"' && text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;
          ++w.column;
        } else if (text[i] == c && c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          ++i;
          ++w.column;
        } else if (text[i] == c) {
          break;
        }
      }
      tokenStart = true;  // a "," right after it begins a token
    } else if (c == ',' && depth == 0 && (tokenStart || property)) {
      return w;
    } else if (c == '[' || c == '{') {
      ++depth;
      tokenStart = true;
    } else if (c == ']' || c == '}') {
      depth = std::max(depth - 1, 0);
      tokenStart = true;
    } else if ((c == '|' || c == '>') && tokenStart && depth == 0) {
      blockIndent = lineIndent;
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    } else if ((c == '!' || c == '&' || c == '*') && tokenStart) {
      property = true;
      tokenStart = false;
    } else if (depth > 0 && (c == ',' || c == ':')) {
      tokenStart = true;
    } else {
      tokenStart = false;
    }
    ++w.column;
  }
  return std::nullopt;
}

// The place of the first byte that is not part of valid UTF-8, which YAML requires: yaml-cpp
// 0.7 may never return from a text with one in a tag ("!t\x92\n? \n").
std::optional<Where> invalidUTF8(std::string_view text) {
  Where w;
  while (!text.empty()) {
    const auto r = text::DecodeRune(text);
    if (r.value == text::Invalid && r.size == 1) return w;
    if (text[0] == '\n') {
      ++w.line;
      w.column = 1;
    } else {
      w.column += static_cast<int>(r.size);
    }
    text.remove_prefix(r.size);
  }
  return std::nullopt;
}

Expected<Config> LoadText(std::string_view text, const std::string& path, const credentials::Lookup& env) {
  std::vector<std::string> warnings;
  std::set<std::string> toldFiles;
  const Context ctx{path, env, warnings, toldFiles};
  if (auto bad = invalidUTF8(text)) return ctx.at(*bad, "invalid UTF-8");
  if (auto refused = refusedBeforeYAML(text, ctx)) return std::move(*refused);
  if (auto comma = strayComma(text)) return ctx.at(*comma, "unexpected \",\" outside a flow collection");
  // yaml-cpp reports by throwing; nothing of it leaves this function.
  try {
    std::vector<YAML::Node> docs;
    try {
      docs = YAML::LoadAll(std::string(text));
    } catch (const YAML::ParserException& e) {
      return ctx.at(whereOf(e.mark), e.msg);
    }
    return check(ctx, docs);
  } catch (const YAML::Exception& e) {
    return ctx.at(whereOf(e.mark), e.msg);
  } catch (const std::exception& e) {
    return WrapError("config file " + path, NewError(e.what()));
  }
}

Expected<Config> Load(const std::string& path, const credentials::Lookup& env) {
  // One byte past the limit is enough to know the file is too large.
  std::string contents(MaxFileSize + 1, '\0');
  auto have = files::ReadInto(path, contents);
  if (!have) return WrapError("read config file " + path, have.Err());
  if (*have > MaxFileSize)
    return NewError("config file " + path + " is larger than " + std::to_string(MaxFileSize) + " bytes");
  contents.resize(*have);
  return LoadText(contents, path, env);
}

bool Allows(const Module& module, const targeturi::Target& target) {
  if (module.allowedTargets.empty()) return !module.HasCredentials();
  const std::string canonical = target.Canonical();
  return std::any_of(module.allowedTargets.begin(), module.allowedTargets.end(),
                     [&canonical](const targeturi::Target& t) { return t.Canonical() == canonical; });
}

bool AllowsURI(const Module& module, std::string_view uri) {
  auto target = targeturi::Parse(uri);
  return target && Allows(module, *target);
}

}  // namespace exporterconfig
