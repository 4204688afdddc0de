/*
 * Parses and checks a YAML web configuration into a Config, and turns its TLS part into a GnuTLS
 * priority string. Load reads at most MaxFileSize bytes and hands the text to LoadText, which
 * catches every yaml-cpp exception and passes the single document to check. check sends the two
 * top-level keys to readTLS and readUsers and resolves relative file paths with besideConfig.
 * Every refusal goes through Context, so it carries the path:line:column of the node at fault.
 * Fixed tables map the file's names to enum values and GnuTLS names, and both the parser and
 * Priority look names up in them.
 */
#include "internal/export/webconfig/webconfig.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <exception>
#include <utility>

#include "internal/base/text/text.h"
#include "internal/check/files/files.h"

namespace webconfig {
namespace {

using errors::Error;
using errors::Expected;
using errors::NewError;
using errors::WrapError;

// These are the only two top-level keys accepted, and they also appear in error messages as
// section names.
constexpr std::string_view tlsKey = "tls_server_config";
constexpr std::string_view usersKey = "basic_auth_users";

struct NamedClientAuth {
  std::string_view name;
  ClientAuth value;
};
// Names are matched exactly as the file spells them, case included.
constexpr std::array<NamedClientAuth, 5> clientAuths{{
    {"NoClientCert", ClientAuth::NoClientCert},
    {"RequestClientCert", ClientAuth::RequestClientCert},
    {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
}};

struct NamedVersion {
  std::string_view name;
  TLSVersion value;
  std::string_view priority;  // GnuTLS's name of the version
};
// The entries run in ascending order like the enum, which Priority relies on when it adds every
// version at or above minVersion.
constexpr std::array<NamedVersion, 4> versions{{
    {"TLS10", TLSVersion::TLS10, "VERS-TLS1.0"},
    {"TLS11", TLSVersion::TLS11, "VERS-TLS1.1"},
    {"TLS12", TLSVersion::TLS12, "VERS-TLS1.2"},
    {"TLS13", TLSVersion::TLS13, "VERS-TLS1.3"},
}};

// A TLS 1.2 suite by its IANA name, and what GnuTLS calls its parts.
struct Suite {
  std::string_view name;
  std::string_view kx, cipher, mac;
};
// An empty kx marks a TLS 1.3 suite, and Priority skips empty parts; each AEAD cipher carries the
// MAC name AEAD.
constexpr std::array<Suite, 20> suites{{
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "RSA", "AES-128-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "RSA", "AES-256-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "RSA", "AES-128-CBC", "SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "RSA", "AES-128-GCM", "AEAD"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA", "AES-128-CBC", "SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA", "AES-128-CBC", "SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA", "CHACHA20-POLY1305", "AEAD"},
    // The TLS 1.3 suites: named in such files, never configurable there.
    {"TLS_AES_128_GCM_SHA256", "", "AES-128-GCM", "AEAD"},
    {"TLS_AES_256_GCM_SHA384", "", "AES-256-GCM", "AEAD"},
    {"TLS_CHACHA20_POLY1305_SHA256", "", "CHACHA20-POLY1305", "AEAD"},
}};

// A linear search over the 20 entries that returns nullptr for any name not in the table,
// including one that differs only in case.
const Suite* findSuite(std::string_view name) {
  for (const auto& s : suites) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The place of a node, "path:line:column", counted from 1.
struct Context {
  // This is a reference, not a copy, so a Context must not outlive the path string given to
  // LoadText.
  const std::string& path;

  Error at(const YAML::Mark& m, Error cause) const {
    // yaml-cpp counts marks from 0, so 1 is added to each; a null mark reports 1:1.
    const int line = m.is_null() ? 1 : m.line + 1;
    const int column = m.is_null() ? 1 : m.column + 1;
    return WrapError(path + ":" + std::to_string(line) + ":" + std::to_string(column), std::move(cause));
  }
  Error at(const YAML::Mark& m, std::string reason) const { return at(m, NewError(std::move(reason))); }
  Error in(const YAML::Mark& m, std::string_view section, std::string reason) const {
    // The section sits between the place and the reason, e.g. web.yml:4:16: tls_server_config:
    // unknown TLS version "TLS14".
    return at(m, WrapError(std::string(section), NewError(std::move(reason))));
  }
};

// The place to name for a key's value: a key with no value has its mark on the next line.
YAML::Mark valueMark(const YAML::Node& key, const YAML::Node& value) {
  return value.IsNull() ? key.Mark() : value.Mark();
}

Expected<std::string> scalar(const Context& ctx, const YAML::Node& key, const YAML::Node& value,
                             std::string_view section) {
  // Sequences, maps and null values are all refused; a null value such as a key_file left empty is
  // reported at its key.
  if (!value.IsScalar()) {
    return ctx.in(valueMark(key, value), section, key.Scalar() + ": want a text");
  }
  return value.Scalar();
}

Expected<TLSServer> readTLS(const Context& ctx, const YAML::Node& key, const YAML::Node& node) {
  TLSServer tls;
  // A null section never reaches this point, because check skips it and so leaves TLS off.
  if (!node.IsMap()) return ctx.at(valueMark(key, node), std::string(tlsKey) + ": want a map");
  // Set only for a non-empty client_ca_file, since an empty string counts as not given in the
  // cross-checks after the loop.
  bool clientCAGiven = false;
  for (auto it = node.begin(); it != node.end(); ++it) {
    // Copies: the iterator hands out a temporary pair, gone at the end of the statement.
    const YAML::Node k = it->first;
    const YAML::Node v = it->second;
    const std::string name = k.Scalar();
    // The five single-text keys share the scalar check, and then each name picks its own field.
    if (name == "cert_file" || name == "key_file" || name == "client_ca_file" || name == "client_auth_type" ||
        name == "min_version") {
      auto value = scalar(ctx, k, v, tlsKey);
      if (!value) return value.Err();
      if (name == "cert_file") tls.certFile = *value;
      if (name == "key_file") tls.keyFile = *value;
      if (name == "client_ca_file") {
        tls.clientCAFile = *value;
        clientCAGiven = !value->empty();
      }
      if (name == "client_auth_type") {
        const NamedClientAuth* found = nullptr;
        for (const auto& a : clientAuths) {
          // When nothing matches, found stays nullptr and the error points at the value: in "
          // client_auth_type: Maybe" that is column 21.
          if (a.name == *value) found = &a;
        }
        if (!found) return ctx.in(v.Mark(), tlsKey, "invalid client_auth_type " + text::Quote(*value));
        tls.clientAuth = found->value;
      }
      if (name == "min_version") {
        const NamedVersion* found = nullptr;
        for (const auto& ver : versions) {
          if (ver.name == *value) found = &ver;
        }
        if (!found) return ctx.in(v.Mark(), tlsKey, "unknown TLS version " + text::Quote(*value));
        tls.minVersion = found->value;
      }
      continue;
    }
    if (name == "cipher_suites") {
      if (!v.IsSequence()) return ctx.in(valueMark(k, v), tlsKey, "cipher_suites: want a list");
      for (const auto& c : v) {
        // Each entry must be text and must appear in the suites table; an entry that is not text
        // is quoted as an empty name.
        if (!c.IsScalar() || !findSuite(c.Scalar())) {
          return ctx.in(c.Mark(), tlsKey, "unknown cipher suite " + text::Quote(c.IsScalar() ? c.Scalar() : ""));
        }
        // Suites are kept in file order under their IANA names; Priority does the translation to
        // GnuTLS names later.
        tls.cipherSuites.push_back(c.Scalar());
      }
      continue;
    }
    // Any other key, such as max_version, is refused at the key's own position.
    return ctx.in(k.Mark(), tlsKey, "unknown key " + text::Quote(name));
  }
  // Missing fields have no node of their own, so they are reported at the tls_server_config key,
  // which gives 1:1 when it opens the file.
  if (tls.certFile.empty()) return ctx.in(key.Mark(), tlsKey, "missing cert_file");
  if (tls.keyFile.empty()) return ctx.in(key.Mark(), tlsKey, "missing key_file");
  // A CA file and a verifying mode must come together, and either one without the other is
  // refused. So verification never runs without trusted CAs, and no CA file is loaded only to go
  // unused.
  const bool verifies = tls.clientAuth == ClientAuth::VerifyClientCertIfGiven ||
                        tls.clientAuth == ClientAuth::RequireAndVerifyClientCert;
  if (verifies && !clientCAGiven) return ctx.in(key.Mark(), tlsKey, "client_auth_type needs client_ca_file");
  if (clientCAGiven && !verifies) {
    return ctx.in(key.Mark(), tlsKey, "client_ca_file needs client_auth_type VerifyClientCertIfGiven or "
                                      "RequireAndVerifyClientCert");
  }
  return tls;
}

bool bcryptHash(std::string_view hash) {
  // Only the form is checked: one of the three prefixes and the 60-character length of a bcrypt
  // hash. No password is compared here.
  return (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$")) && hash.size() == 60;
}

Expected<std::map<std::string, std::string>> readUsers(const Context& ctx, const YAML::Node& key,
                                                       const YAML::Node& node) {
  std::map<std::string, std::string> users;
  // A basic_auth_users key with no value yields an empty map, which means no authentication.
  if (node.IsNull()) return users;
  if (!node.IsMap()) return ctx.at(valueMark(key, node), std::string(usersKey) + ": want a map of users to hashes");
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node k = it->first;
    const YAML::Node v = it->second;
    const std::string user = k.Scalar();
    // Basic authentication splits user and password at the first colon, so a name that contains
    // one could never match; empty names are refused too.
    if (user.empty() || user.find(':') != std::string::npos) {
      return ctx.in(k.Mark(), usersKey, "invalid user name " + text::Quote(user));
    }
    if (!v.IsScalar() || !bcryptHash(v.Scalar())) {
      return ctx.in(valueMark(k, v), usersKey, "user " + text::Quote(user) + ": want a bcrypt hash");
    }
    users[user] = v.Scalar();
  }
  return users;
}

// A file named relative to the web config's own folder, as other exporters read it.
std::string besideConfig(const std::string& configPath, const std::string& file) {
  // Absolute and empty paths come back as they are, so an unset client_ca_file stays empty. For
  // example, config /etc/q/web.yml with k.pem gives /etc/q/k.pem, while config web.yml has no
  // slash and leaves k.pem as it is.
  if (file.empty() || file.front() == '/') return file;
  const auto slash = configPath.rfind('/');
  if (slash == std::string::npos) return file;
  return configPath.substr(0, slash + 1) + file;
}

Expected<Config> check(const Context& ctx, const YAML::Node& root) {
  Config cfg;
  // A document with no content yields a Config with neither TLS nor users.
  if (root.IsNull()) return cfg;
  if (!root.IsMap()) return ctx.at(root.Mark(), "want a map of " + std::string(tlsKey) + " and " + std::string(usersKey));
  for (auto it = root.begin(); it != root.end(); ++it) {
    const YAML::Node k = it->first;
    const YAML::Node v = it->second;
    const std::string key = k.Scalar();
    if (key == tlsKey) {
      // A null tls_server_config leaves cfg.tls unset, which means plain HTTP.
      if (v.IsNull()) continue;
      auto tls = readTLS(ctx, k, v);
      if (!tls) return tls.Err();
      // Paths are resolved only after readTLS has checked them, so its empty-path checks see the
      // file's own values.
      tls->certFile = besideConfig(ctx.path, tls->certFile);
      tls->keyFile = besideConfig(ctx.path, tls->keyFile);
      tls->clientCAFile = besideConfig(ctx.path, tls->clientCAFile);
      cfg.tls = std::move(*tls);
      continue;
    }
    if (key == usersKey) {
      auto users = readUsers(ctx, k, v);
      if (!users) return users.Err();
      cfg.users = std::move(*users);
      continue;
    }
    return ctx.at(k.Mark(), "unknown key " + text::Quote(key));
  }
  return cfg;
}

}  // namespace

Expected<Config> LoadText(std::string_view text, const std::string& path) {
  const Context ctx{path};
  // yaml-cpp reports by throwing; nothing of it leaves this function.
  try {
    // LoadAll returns one node per YAML document, and empty text gives none.
    const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    // A second document is refused at its own start instead of being ignored.
    if (docs.size() > 1) return ctx.at(docs[1].Mark(), "want one YAML document");
    return check(ctx, docs.empty() ? YAML::Node() : docs[0]);
  } catch (const YAML::Exception& e) {
    // Parse errors keep yaml-cpp's own mark and message, so they get the same path:line:column
    // prefix.
    return ctx.at(e.mark, e.msg);
  } catch (const std::exception& e) {
    // Any other exception is reported against the whole file, without a position.
    return WrapError("web config file " + path, NewError(e.what()));
  }
}

Expected<Config> Load(const std::string& path) {
  // One byte past the limit is enough to know the file is too large.
  std::string contents(MaxFileSize + 1, '\0');
  // Because the buffer is one byte longer than the limit, a count above MaxFileSize (65536) shows
  // that the file is larger than the limit.
  auto have = files::ReadInto(path, contents);
  if (!have) return WrapError("read web config file " + path, have.Err());
  if (*have > MaxFileSize) {
    return NewError("web config file " + path + " is larger than " + std::to_string(MaxFileSize) + " bytes");
  }
  // The buffer is trimmed to the bytes actually read before parsing.
  contents.resize(*have);
  return LoadText(contents, path);
}

std::string Priority(const TLSServer& tls) {
  // Starts from GnuTLS's NORMAL defaults with every version removed, then adds the allowed
  // versions back.
  std::string p = "NORMAL:-VERS-ALL";
  for (const auto& v : versions) {
    // For example, minVersion TLS11 appends :+VERS-TLS1.1:+VERS-TLS1.2:+VERS-TLS1.3 in table
    // order.
    if (v.value >= tls.minVersion) p += ":+" + std::string(v.priority);
  }
  // When no suites are named, key exchange, cipher and MAC stay at NORMAL's defaults.
  if (tls.cipherSuites.empty()) return p;
  std::vector<std::string_view> kxs, ciphers, macs;
  // Adds each part once, keeps the order in which parts are first seen, and drops the empty kx of
  // TLS 1.3 suites.
  auto add = [](std::vector<std::string_view>& to, std::string_view what) {
    if (what.empty()) return;
    for (auto have : to) {
      if (have == what) return;
    }
    to.push_back(what);
  };
  for (const auto& name : tls.cipherSuites) {
    const Suite* s = findSuite(name);
    // readTLS has already checked the names; a name not in the table, which only a TLSServer built
    // in code can hold, is skipped.
    if (!s) continue;
    add(kxs, s->kx);
    add(ciphers, s->cipher);
    add(macs, s->mac);
  }
  auto list = [&p](std::string_view all, const std::vector<std::string_view>& names) {
    // A category with nothing to add keeps its defaults, so naming only TLS 1.3 suites, whose kx
    // is empty, emits no -KX-ALL.
    if (names.empty()) return;
    p += ":-" + std::string(all);
    for (auto n : names) p += ":+" + std::string(n);
  };
  // For example, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 alone appends
  // :-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-128-GCM:-MAC-ALL:+AEAD.
  list("KX-ALL", kxs);
  list("CIPHER-ALL", ciphers);
  list("MAC-ALL", macs);
  return p;
}

}  // namespace webconfig
