/*
 * Tests the web config reader on complete, empty and malformed text. The tests check resolved
 * paths, enum values, exact error messages with their positions, and the GnuTLS priority strings
 * built from the result. Load is also run on the example file whose path the macro names.
 */
#include "internal/export/webconfig/webconfig.h"

#include <gtest/gtest.h>

#include <string>

namespace webconfig {
namespace {

// Only the bcrypt form of this value matters, because readUsers checks its prefix and length and
// no test checks a password against it.
constexpr char hash[] = "$2y$10$3sKEnPXXe0rMYg4pxEvabec7Dzliauy5sOwHJteE8XXqmb/7N3rey";

TEST(LoadText, ReadsEveryKey) {
  auto got = LoadText(std::string("tls_server_config:\n"
                                  "  cert_file: /c.pem\n"
                                  "  key_file: k.pem\n"
                                  "  client_auth_type: RequireAndVerifyClientCert\n"
                                  "  client_ca_file: ca.pem\n"
                                  "  min_version: TLS13\n"
                                  "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]\n"
                                  "basic_auth_users:\n"
                                  "  prometheus: ") +
                          hash + "\n",
                      "/etc/q/web.yml");
  ASSERT_TRUE(got) << got.Err().Message();
  ASSERT_TRUE(got->tls);
  // An absolute path is kept as it is given.
  EXPECT_EQ(got->tls->certFile, "/c.pem");
  EXPECT_EQ(got->tls->keyFile, "/etc/q/k.pem");  // beside the web config
  EXPECT_EQ(got->tls->clientCAFile, "/etc/q/ca.pem");
  EXPECT_EQ(got->tls->clientAuth, ClientAuth::RequireAndVerifyClientCert);
  EXPECT_EQ(got->tls->minVersion, TLSVersion::TLS13);
  EXPECT_EQ(got->users.at("prometheus"), hash);
  // min_version TLS13 leaves only +VERS-TLS1.3, yet the TLS 1.2 suite that is named still limits
  // key exchange, cipher and MAC.
  EXPECT_EQ(Priority(*got->tls), "NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-128-GCM:-MAC-ALL:+AEAD");
}

TEST(LoadText, EmptyIsPlainHTTPForEveryone) {
  // Empty text has zero YAML documents, so check gets a null node.
  auto got = LoadText("", "web.yml");
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_FALSE(got->tls);
  EXPECT_TRUE(got->users.empty());
}

TEST(Priority, StartsAtTLS12) {
  TLSServer tls;
  // The default minVersion is TLS12, and with no suites no KX, CIPHER or MAC terms are added.
  EXPECT_EQ(Priority(tls), "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3");
  tls.minVersion = TLSVersion::TLS11;
  EXPECT_EQ(Priority(tls), "NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.2:+VERS-TLS1.3");
}

TEST(LoadText, RefusesWithFileAndLine) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"unknown top key", "http_server_config:\n  http2: false\n",
       "web.yml:1:1: unknown key \"http_server_config\""},
      {"unknown tls key", "tls_server_config:\n  cert_file: c\n  key_file: k\n  max_version: TLS13\n",
       "web.yml:4:3: tls_server_config: unknown key \"max_version\""},
      {"no key file", "tls_server_config:\n  cert_file: c\n", "web.yml:1:1: tls_server_config: missing key_file"},
      {"bad version", "tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS14\n",
       "web.yml:4:16: tls_server_config: unknown TLS version \"TLS14\""},
      {"bad client auth", "tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: Maybe\n",
       "web.yml:4:21: tls_server_config: invalid client_auth_type \"Maybe\""},
      {"verify without CA",
       "tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: RequireAndVerifyClientCert\n",
       "web.yml:1:1: tls_server_config: client_auth_type needs client_ca_file"},
      {"bad suite", "tls_server_config:\n  cert_file: c\n  key_file: k\n  cipher_suites: [TLS_NULL]\n",
       "web.yml:4:19: tls_server_config: unknown cipher suite \"TLS_NULL\""},
      {"not bcrypt", "basic_auth_users:\n  alice: $apr1$abc$def\n",
       "web.yml:2:10: basic_auth_users: user \"alice\": want a bcrypt hash"},
      {"clear password", "basic_auth_users:\n  alice: secret\n",
       "web.yml:2:10: basic_auth_users: user \"alice\": want a bcrypt hash"},
      {"not a map", "- a\n", "web.yml:1:1: want a map of tls_server_config and basic_auth_users"},
  };
  // Each message must match in full, so any change to wording or to the 1-based positions fails
  // here; for example, web.yml:4:16 is where TLS14 starts after "  min_version: ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadText(c.text, "web.yml");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.want);
  }
}

TEST(Load, ReadsTheExample) {
  // The example is expected to turn TLS on and to list exactly one user.
  auto got = Load(QUORVANE_EXAMPLE_WEB_CONFIG);
  ASSERT_TRUE(got) << got.Err().Message();
  ASSERT_TRUE(got->tls);
  EXPECT_EQ(got->users.size(), 1u);
}

}  // namespace
}  // namespace webconfig
