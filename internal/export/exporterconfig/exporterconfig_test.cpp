/*
 * Tests the exporter's configuration loader through LoadText and Load, ParseDuration and
 * AllowsURI, mostly as tables of cases whose results or whole error texts are compared exactly.
 * The Config fixture gives each test a fresh temporary folder with the secret files beside the
 * configuration path. It also gives a map that env() serves as the environment lookup, so no test
 * reads the process environment. A test may rewrite a file or edit the map before it calls load;
 * each load reads them again at that call. Expected texts may hold the markers "<path>" and
 * "<dir>", which fill swaps for the fixture's paths before comparing.
 */
#include "internal/export/exporterconfig/exporterconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace exporterconfig {
namespace {

using namespace std::chrono_literals;

// Replaces every "<path>" and "<dir>" in text.
std::string fill(std::string text, const std::string& path, const std::string& dir) {
  // Each marker is replaced in turn, and the search resumes past the inserted text (at +=
  // by.size()), so a replacement that itself held a marker would not be scanned again; for example
  // fill("<path>:3:5", "/t/q.yml", "/t") gives "/t/q.yml:3:5".
  for (auto [word, by] : {std::pair<std::string, std::string>{"<path>", path}, {"<dir>", dir}}) {
    for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += by.size())
      text.replace(at, word.size(), by);
  }
  return text;
}

// Turns parsed targets into their canonical texts, in the same order, so an expectation compares
// plain strings and also checks that allowed_targets keeps the file's order.
std::vector<std::string> canonical(const std::vector<targeturi::Target>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.Canonical());
  return out;
}

// A fresh folder of secret files for each test, with the configuration beside them, and an
// environment of its own.
class Config : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX of the pattern in place, hence pattern.data(); the secret files
  // end in "\n" or "\r\n", and the tests expect values without them, while empty.password holds
  // only a line end and so counts as empty. The ca.pem body is not a real certificate, yet it
  // passes the loader's check for a PEM certificate.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "exporterconfig_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
    dir_ = pattern;
    path_ = dir_ + "/q.yml";
    write("demo.password", "pw-value-1\n");
    write("turn.secret", "shared-secret-1\r\n");
    write("empty.password", "\n");
    write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", 0644);
    // CREDENTIALS_DIRECTORY points at the test folder, so "${CREDENTIALS_DIRECTORY}/x" names a
    // file written here; EMPTY_VAR is set but empty, so the loader's empty case is tested apart
    // from the unset one.
    env_ = {{"CREDENTIALS_DIRECTORY", dir_}, {"TURN_PASSWORD", "env-password-1"}, {"EMPTY_VAR", ""}};
  }
  // The error_code overload keeps a failed removal from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The default mode 0600 keeps secret files unreadable by others, so that only tests which pass a
  // wider mode see warnings. Writing an existing name replaces its contents, which tests use to
  // rotate a secret or change its mode. The temporary ofstream is flushed and closed at the end of
  // its statement, before chmod runs.
  std::string write(const std::string& name, const std::string& contents, mode_t mode = 0600) const {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << contents;
    EXPECT_EQ(chmod(p.c_str(), mode), 0) << p;
    return p;
  }

  // The lambda captures this, so a load sees every edit made to env_ before it; a name absent from
  // env_ gives nullptr, which is how the loader tells unset from empty, and the returned pointer
  // lives as long as that map entry.
  credentials::Lookup env() const {
    return [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
  }

  // Every text test uses path_ as the configuration's path, although no file stands there:
  // relative secret paths then resolve to dir_, and errors begin with path_.
  errors::Expected<exporterconfig::Config> load(const std::string& text) const { return LoadText(text, path_, env()); }

  std::string dir_;
  std::string path_;
  std::map<std::string, std::string> env_;
};

// The text mixes every form the loader must take: "stun:" with no value for all the defaults, flow
// and block lists, a relative secret path, a variable path, "TRUE" in capitals (while "yes" is
// refused below), and a bracketed IPv6 server name.
TEST_F(Config, ReadsEveryFieldAndTheDefaults) {
  auto cfg = load(R"y(modules:
  stun:
  turn_udp:
    user: demo
    password_file: ${CREDENTIALS_DIRECTORY}/demo.password
    relay_check: false
    software: false
    count: 12
    timeout: 1m30s
    health_max_age: 1m
    family: ipv6
    allowed_targets: ["turn:Turn1.Example.org:3478", "turn:[2001:DB8:0::1]?transport=TCP"]
  rest:
    user: monitoring
    secret_file: turn.secret
    ttl: 2h
    rest_separator: "-"
    timeout: 500ms
    health_max_age: 0
    family: ipv4
    allowed_targets:
      - turn:turn1.example.org
  from_env:
    user: demo
    password_env: TURN_PASSWORD
    relay_check: TRUE
    allowed_targets: [turn:turn1.example.org]
  secured:
    ca_file: ${CREDENTIALS_DIRECTORY}/ca.pem
    insecure: true
    server_name: Turn.Example.ORG
    alpn: TRUE
    allowed_targets: ["turn:turn1.example.org", "turns:turn1.example.org?transport=udp"]
  secured_any:
    ca_file: ca.pem
    server_name: "[2001:DB8:0::1]"
)y");
  ASSERT_TRUE(cfg) << cfg.Err().Message();
  // ca.pem is written with mode 0644, yet no warning is expected: as the tests show, only password
  // and secret files are checked for being readable by others.
  EXPECT_TRUE(cfg->warnings.empty());
  ASSERT_EQ(cfg->modules.size(), 6u);

  const Module& stun = cfg->modules.at("stun");
  EXPECT_EQ(stun.name, "stun");
  EXPECT_EQ(stun.line, 2);
  EXPECT_EQ(stun.column, 3);
  EXPECT_EQ(stun.user, "");
  EXPECT_FALSE(stun.HasCredentials());
  EXPECT_EQ(stun.secretSource, "");
  EXPECT_TRUE(stun.relayCheck);
  EXPECT_EQ(stun.count, 5);
  EXPECT_EQ(stun.timeout, 10s);
  EXPECT_EQ(stun.healthMaxAge, 30s);
  // 86400 seconds is one day, the credentials default TTL.
  EXPECT_EQ(stun.ttl, 86400s);
  EXPECT_EQ(stun.restSeparator, ":");
  EXPECT_EQ(stun.family, std::nullopt);
  EXPECT_EQ(stun.caFile, "");
  EXPECT_FALSE(stun.insecure);
  EXPECT_EQ(stun.serverName, "");
  EXPECT_FALSE(stun.alpn);
  EXPECT_TRUE(stun.software);
  EXPECT_TRUE(stun.allowedTargets.empty());

  const Module& udp = cfg->modules.at("turn_udp");
  EXPECT_EQ(udp.line, 3);
  EXPECT_EQ(udp.user, "demo");
  ASSERT_TRUE(udp.password);
  // The file held "pw-value-1\n"; the line end is gone from the value.
  EXPECT_EQ(udp.password->View(), "pw-value-1");
  EXPECT_FALSE(udp.sharedSecret);
  EXPECT_EQ(udp.secretSource, "password file " + dir_ + "/demo.password");
  EXPECT_FALSE(udp.relayCheck);
  EXPECT_FALSE(udp.software);
  EXPECT_EQ(udp.count, 12);
  EXPECT_EQ(udp.timeout, 90s);
  EXPECT_EQ(udp.healthMaxAge, 60s);
  EXPECT_EQ(udp.family, Family::V6);
  // The canonical form lowercases scheme and host, adds the default port 3478 and transport udp,
  // lowercases a given transport, and compresses IPv6: "turn:[2001:DB8:0::1]?transport=TCP"
  // becomes "turn:[2001:db8::1]:3478?transport=tcp".
  EXPECT_EQ(canonical(udp.allowedTargets), (std::vector<std::string>{"turn:turn1.example.org:3478?transport=udp",
                                                                     "turn:[2001:db8::1]:3478?transport=tcp"}));

  const Module& rest = cfg->modules.at("rest");
  EXPECT_EQ(rest.user, "monitoring");
  ASSERT_TRUE(rest.sharedSecret);
  EXPECT_EQ(rest.sharedSecret->View(), "shared-secret-1");
  EXPECT_FALSE(rest.password);
  EXPECT_EQ(rest.secretSource, "secret file " + dir_ + "/turn.secret");  // relative to the configuration
  EXPECT_EQ(rest.ttl, 2h);
  EXPECT_EQ(rest.restSeparator, "-");
  EXPECT_EQ(rest.timeout, 500ms);
  // health_max_age "0" alone is zero, which the header describes as always running a new check.
  EXPECT_EQ(rest.healthMaxAge, 0ms);
  EXPECT_EQ(rest.family, Family::V4);

  const Module& fromEnv = cfg->modules.at("from_env");
  ASSERT_TRUE(fromEnv.password);
  EXPECT_EQ(fromEnv.password->View(), "env-password-1");
  EXPECT_EQ(fromEnv.secretSource, "environment variable TURN_PASSWORD");
  EXPECT_TRUE(fromEnv.relayCheck);

  const Module& secured = cfg->modules.at("secured");
  EXPECT_EQ(secured.caFile, dir_ + "/ca.pem");
  EXPECT_TRUE(secured.insecure);
  // The server name is kept lowercased: "Turn.Example.ORG" becomes "turn.example.org".
  EXPECT_EQ(secured.serverName, "turn.example.org");
  EXPECT_TRUE(secured.alpn);
  // Without allowed_targets the settings wait for a secured target; relative paths start from
  // the configuration's folder, and an IPv6 name takes a target's form.
  const Module& securedAny = cfg->modules.at("secured_any");
  EXPECT_EQ(securedAny.caFile, dir_ + "/ca.pem");
  // "[2001:DB8:0::1]" loses its brackets and is compressed and lowercased to "2001:db8::1".
  EXPECT_EQ(securedAny.serverName, "2001:db8::1");
}

// The same text is loaded twice with the secret file rewritten between the loads; the first result
// still holds the old value, so each load takes in the file's contents at that moment and a reload
// picks up a rotated secret.
TEST_F(Config, ReadsSecretFilesAnewOnEachLoad) {
  const std::string text = "modules:\n  m:\n    secret_file: turn.secret\n    allowed_targets: [turn:h]\n";
  auto before = load(text);
  ASSERT_TRUE(before) << before.Err().Message();
  write("turn.secret", "rotated\n");
  auto after = load(text);
  ASSERT_TRUE(after) << after.Err().Message();
  EXPECT_EQ(before->modules.at("m").sharedSecret->View(), "shared-secret-1");
  EXPECT_EQ(after->modules.at("m").sharedSecret->View(), "rotated");
}

TEST_F(Config, RefusesBadConfigurationsWithFileLineAndReason) {
  struct Case {
    std::string name;
    std::string text;
    std::string wantError;  // <path>: the configuration, <dir>: its folder
    // Set only for the case that must run with CREDENTIALS_DIRECTORY removed from the environment.
    bool withoutCredentialsDirectory = false;
  };
  // Settings of one module "m", whose name stands at 2:3; the first setting is on line 3.
  auto m = [](const std::string& settings) { return "modules:\n  m:\n" + settings; };
  const std::string creds = "    user: demo\n    password_file: demo.password\n";
  const std::string targets = "    allowed_targets: [turn:h]\n";
  // Positions follow a pattern: a refused or duplicated key points at the key (column 5), a bad
  // value points at the value ("    count: 0" puts it at column 12), a conflict points at the
  // later of the two keys, and a rule about the module as a whole points at its name (2:3).
  const Case cases[] = {
      // Secrets inline, and keys that are no settings.
      {"inline password",
       "modules:\n  stun:\n    timeout: 2s\n  turn_relay:\n    user: demo\n" + targets + "    password: hunter2\n",
       "<path>:7:5: module turn_relay: password is not accepted inline; use password_file or password_env"},
      {"inline secret", m("    secret: s3\n"),
       "<path>:3:5: module m: secret is not accepted inline; use secret_file or secret_env"},
      {"misspelt key", m("    pasword_file: demo.password\n"), "<path>:3:5: module m: unknown key \"pasword_file\""},
      {"key given twice", m("    count: 3\n    count: 4\n"), "<path>:4:5: module m: key \"count\" given twice"},
      // Credentials that do not go together, or go nowhere.
      {"password and secret", m(creds + "    secret_file: turn.secret\n"),
       "<path>:5:5: module m: password_file and secret_file exclude each other"},
      {"password file and variable", m("    password_env: TURN_PASSWORD\n    password_file: demo.password\n"),
       "<path>:4:5: module m: password_env and password_file exclude each other"},
      {"credentials without allowed_targets", m(creds),
       "<path>:2:3: module m: credentials need allowed_targets, so that no one who reaches the exporter can aim them "
       "at "
       "a server of their own"},
      {"shared secret with an empty allowed_targets", m("    secret_file: turn.secret\n    allowed_targets: []\n"),
       "<path>:2:3: module m: credentials need allowed_targets, so that no one who reaches the exporter can aim them "
       "at "
       "a server of their own"},
      {"password without user", m("    password_file: demo.password\n" + targets),
       "<path>:2:3: module m: a password needs user"},
      {"user without password or secret", m("    user: demo\n"),
       "<path>:2:3: module m: user needs password_file, password_env, secret_file or secret_env"},
      {"ICE servers list with credentials", m(creds + "    ice_servers_file: ice.json\n" + targets),
       "<path>:5:5: module m: ice_servers_file goes without user, password_file, password_env, secret_file and "
       "secret_env: the list carries its credentials"},
      {"ICE servers list with allowed_targets", m("    ice_servers_file: ice.json\n" + targets),
       "<path>:3:5: module m: ice_servers_file and allowed_targets exclude each other: the list's URIs are the "
       "targets allowed"},
      {"ttl without shared secret", m("    ttl: 1h\n"),
       "<path>:3:5: module m: ttl goes with secret_file or secret_env"},
      {"rest_separator with a password", m(creds + "    rest_separator: \"-\"\n" + targets),
       "<path>:5:5: module m: rest_separator goes with secret_file or secret_env"},
      // Where secrets are read from.
      {"another variable in a path", m("    secret_file: ${HOME}/turn.secret\n"),
       "<path>:3:18: module m: secret_file: only ${CREDENTIALS_DIRECTORY} is expanded, not \"${HOME}\""},
      {"unterminated variable", m("    secret_file: ${CREDENTIALS_DIRECTORY/x\n"),
       "<path>:3:18: module m: secret_file: unterminated \"${\""},
      {"no CREDENTIALS_DIRECTORY",
       m("    user: demo\n    password_file: ${CREDENTIALS_DIRECTORY}/demo.password\n" + targets),
       "<path>:4:20: module m: password_file: ${CREDENTIALS_DIRECTORY} is not set (systemd sets it for "
       "LoadCredential=)",
       true},
      {"missing password file", m("    user: demo\n    password_file: missing.password\n" + targets),
       "<path>:4:20: module m: read password file <dir>/missing.password: no such file or directory"},
      {"empty password file", m("    user: demo\n    password_file: empty.password\n" + targets),
       "<path>:4:20: module m: password file <dir>/empty.password is empty"},
      {"unset variable", m("    user: demo\n    password_env: NOT_SET\n" + targets),
       "<path>:4:19: module m: password_env: environment variable NOT_SET is not set"},
      {"empty variable", m("    secret_env: EMPTY_VAR\n" + targets),
       "<path>:3:17: module m: secret_env: environment variable EMPTY_VAR is empty"},
      {"not a variable name", m("    secret_env: not a name\n"),
       "<path>:3:17: module m: secret_env: want the name of an environment variable (letters, digits and \"_\")"},
      // Values.
      {"user without value", m("    user:\n"), "<path>:3:5: module m: user: want a non-empty text"},
      {"count zero", m("    count: 0\n"),
       "<path>:3:12: module m: count: want a whole number from 1 to 100000, not \"0\""},
      {"count a list", m("    count: [1]\n"), "<path>:3:12: module m: count: want a whole number from 1 to 100000"},
      {"relay_check yes", m("    relay_check: yes\n"),
       "<path>:3:18: module m: relay_check: want true or false, not \"yes\""},
      {"timeout without unit", m("    timeout: 5\n"),
       "<path>:3:14: module m: timeout: invalid duration \"5\": want whole numbers with units, largest first, such as "
       "5s, "
       "1m30s or 500ms"},
      {"timeout zero", m("    timeout: 0s\n"),
       "<path>:3:14: module m: timeout: want more than 0s and at most 1d, not \"0s\""},
      {"timeout over a day", m("    timeout: 1d1ms\n"),
       "<path>:3:14: module m: timeout: want more than 0s and at most 1d, not \"1d1ms\""},
      {"health_max_age over a day", m("    health_max_age: 2d\n"),
       "<path>:3:21: module m: health_max_age: want at most 1d, not \"2d\""},
      {"ttl not whole seconds", m("    secret_file: turn.secret\n    ttl: 1500ms\n" + targets),
       "<path>:4:10: module m: ttl: want whole seconds, at least 1s, not \"1500ms\""},
      {"family in capitals", m("    family: IPv6\n"), "<path>:3:13: module m: family: want ipv4 or ipv6, not \"IPv6\""},
      {"allowed target that does not parse",
       m("    allowed_targets:\n      - turn:turn1.example.org\n      - turn://turn2.example.org\n"),
       "<path>:5:9: module m: allowed_targets: invalid target \"turn://turn2.example.org\": unexpected \"//\" after "
       "the "
       "scheme: write turn:host[:port]"},
      {"allowed_targets not a list", m("    allowed_targets: turn:h\n"),
       "<path>:3:22: module m: allowed_targets: want a list of target URIs"},
      // TLS settings.
      {"insecure yes", m("    insecure: yes\n"), "<path>:3:15: module m: insecure: want true or false, not \"yes\""},
      {"alpn a list", m("    alpn: [stun.turn]\n"), "<path>:3:11: module m: alpn: want true or false"},
      {"software yes", m("    software: yes\n"), "<path>:3:15: module m: software: want true or false, not \"yes\""},
      {"server_name with a port", m("    server_name: turn.example.org:5349\n"),
       "<path>:3:18: module m: server_name: want a host name or an IP address, not \"turn.example.org:5349\""},
      {"server_name with a parameter", m("    server_name: turn.example.org?transport=udp\n"),
       "<path>:3:18: module m: server_name: want a host name or an IP address, not "
       "\"turn.example.org?transport=udp\""},
      {"server_name with a space", m("    server_name: turn example\n"),
       "<path>:3:18: module m: server_name: want a host name or an IP address, not \"turn example\""},
      {"server_name empty", m("    server_name: \"\"\n"),
       "<path>:3:18: module m: server_name: want a host name or an IP address, not \"\""},
      {"missing CA file", m("    ca_file: missing.pem\n"),
       "<path>:3:14: module m: read CA file <dir>/missing.pem: no such file or directory"},
      {"CA file of no certificate", m("    ca_file: demo.password\n"),
       "<path>:3:14: module m: read CA file <dir>/demo.password: no PEM certificate found"},
      {"CA file a folder", m("    ca_file: ${CREDENTIALS_DIRECTORY}\n"),
       "<path>:3:14: module m: read CA file <dir>: is a directory"},
      {"another variable in the CA file", m("    ca_file: ${HOME}/ca.pem\n"),
       "<path>:3:14: module m: ca_file: only ${CREDENTIALS_DIRECTORY} is expanded, not \"${HOME}\""},
      {"TLS settings without a secured target", m("    alpn: true\n    server_name: h\n" + targets),
       "<path>:3:5: module m: alpn goes with stuns: and turns: targets, and allowed_targets has none"},
      // The frame around the modules.
      {"settings not a map", "modules:\n  m: 5\n", "<path>:2:6: module m: want a map of settings"},
      {"module name with a space", "modules:\n  turn relay:\n",
       "<path>:2:3: module name \"turn relay\": want letters, digits, \"_\", \"-\" and \".\""},
      {"module given twice", "modules:\n  m:\n  m:\n", "<path>:3:3: module \"m\" given twice"},
      {"empty file", "", "<path>:1:1: want a map with the key \"modules\""},
      // What yaml-cpp would never return from (a "," after a top level that is no block
      // collection, in any document) is refused before it reads the text.
      {"comma first", ",odules:\n  m:\n", "<path>:1:1: want a map with the key \"modules\""},
      {"comma after blanks and a comment", "# modules\n\n  \t,\n", "<path>:3:4: want a map with the key \"modules\""},
      {"comma after a byte order mark", "\xEF\xBB\xBF,\n", "<path>:1:1: want a map with the key \"modules\""},
      {"comma after a document marker", "--- ,\n", "<path>:1:5: want a map with the key \"modules\""},
      {"comma after a tag", "!t ,\n", "<path>:1:4: want a map with the key \"modules\""},
      {"comma after a quoted text", "\"modules\" ,\n", "<path>:1:1: want a map with the key \"modules\""},
      {"comma after a block text", "|\n a\n,\n", "<path>:1:1: want a map with the key \"modules\""},
      {"comma after a flow map", "{modules: {m: }}\n  ,\n", "<path>:2:3: want one YAML document"},
      {"comma beginning a second document", "modules:\n  m:\n---\n  , x\n", "<path>:4:3: want one YAML document"},
      {"comma after an end marker", "modules:\n  m:\n...\n,\n", "<path>:4:1: want one YAML document"},
      {"comma left of an indented map", "# modules\n  modules:\n    m:\n,\n",
       "<path>:4:1: unexpected \",\" left of the top-level map"},
      {"invalid UTF-8 in a tag", "!t\x92\n? \n", "<path>:1:3: invalid UTF-8"},
      {"invalid UTF-8 in a value", "modules:\n  m:\n    user: d\xc3\xa9mo\xff\n", "<path>:3:16: invalid UTF-8"},
      {"comma after a value", "modules:\n  m: ,x\n", "<path>:2:6: unexpected \",\" outside a flow collection"},
      {"comma after a quoted value", "modules:\n  m:\n    user: \"a\", b\n",
       "<path>:3:14: unexpected \",\" outside a flow collection"},
      {"comma after a tag", "modules:\n  m: !t,\n", "<path>:2:8: unexpected \",\" outside a flow collection"},
      {"comments only", "# nothing yet\n", "<path>:1:1: want a map with the key \"modules\""},
      {"a list at the top", "- modules\n", "<path>:1:1: want a map with the key \"modules\""},
      {"misspelt top-level key", "module:\n  m:\n", "<path>:1:1: unknown key \"module\""},
      {"no module", "modules: {}\n", "<path>:1:10: modules: want a map of module names to their settings"},
      {"modules without value", "modules:\n", "<path>:1:1: modules: want a map of module names to their settings"},
      {"unclosed list", "modules:\n  m:\n    allowed_targets: [turn:h\n", "<path>:4:1: end of sequence flow not found"},
      {"tab indentation", "modules:\n\tm:\n", "<path>:2:3: illegal map value"},
      {"two documents", "modules:\n  m:\n---\nmodules:\n  n:\n", "<path>:4:1: want one YAML document"},
  };
  // Each case runs alone; CREDENTIALS_DIRECTORY is put back right after the load, before any
  // assertion, so only the case that asked for it runs without the variable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.withoutCredentialsDirectory) env_.erase("CREDENTIALS_DIRECTORY");
    auto got = load(c.text);
    env_["CREDENTIALS_DIRECTORY"] = dir_;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), fill(c.wantError, path_, dir_));
  }
}

// Load goes through the disk: good.yml holds one module with all defaults, and the failures below
// test only the reading of the file itself.
TEST_F(Config, ReadsFromAFileOrSaysWhyNot) {
  const std::string good = write("good.yml", "modules:\n  stun:\n");
  auto cfg = Load(good, env());
  ASSERT_TRUE(cfg) << cfg.Err().Message();
  EXPECT_TRUE(cfg->modules.contains("stun"));

  struct Case {
    std::string name;
    std::string path;
    std::string wantError;
  };
  const Case cases[] = {
      {"missing", dir_ + "/missing.yml", "read config file <dir>/missing.yml: no such file or directory"},
      {"too large", write("large.yml", "# " + std::string(MaxFileSize, 'x') + "\n"),
       "config file <dir>/large.yml is larger than 1048576 bytes"},
      {"a folder", dir_, "read config file <dir>: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Load(c.path, env());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), fill(c.wantError, path_, dir_));
  }
}

// Mode 0644 and 0604 both let others read, so both warn; 0640 lets only the group read, so module
// d does not warn. Modules a and c name the same demo.password, and its warning appears once, at
// a's place (4:20, the value's column), in the order of the file.
TEST_F(Config, WarnsOfSecretFilesOthersCanRead) {
  write("demo.password", "pw-value-1\n", 0644);
  write("turn.secret", "shared-secret-1\n", 0604);
  write("group.password", "pw-value-2\n", 0640);
  // A file named by two modules warns once; one its group may read, not at all.
  auto cfg = load(
      "modules:\n  a:\n    user: demo\n    password_file: demo.password\n    allowed_targets: [turn:h]\n"
      "  b:\n    secret_file: turn.secret\n    allowed_targets: [turn:h]\n"
      "  c:\n    user: demo\n    password_file: demo.password\n    allowed_targets: [turn:h]\n"
      "  d:\n    user: demo\n    password_file: group.password\n    allowed_targets: [turn:h]\n");
  ASSERT_TRUE(cfg) << cfg.Err().Message();
  EXPECT_EQ(cfg->warnings,
            (std::vector<std::string>{
                path_ + ":4:20: module a: password file " + dir_ + "/demo.password is readable by others",
                path_ + ":7:18: module b: secret file " + dir_ + "/turn.secret is readable by others",
            }));
}

TEST_F(Config, NoTextHoldsASecret) {
  const std::vector<std::string> secrets = {"pw-SECRET-file", "shared-SECRET-file", "env-SECRET-value",
                                            "inline-SECRET"};
  write("demo.password", secrets[0] + "\n", 0644);
  write("turn.secret", secrets[1] + "\n", 0644);
  write("large.password", std::string(MaxFileSize, 'S') + secrets[0]);
  env_["TURN_PASSWORD"] = secrets[2];
  const std::string targets = "    allowed_targets: [turn:h]\n";
  // The first text loads, and it warns because demo.password and turn.secret were rewritten with
  // mode 0644. The others hold a secret as an inline value, inside a list, under an unknown key,
  // as an invalid variable name, and as user information in a target.
  const std::string texts[] = {
      // Loads, with warnings.
      "modules:\n  a:\n    user: demo\n    password_file: demo.password\n" + targets +
          "  b:\n    secret_file: turn.secret\n" + targets + "  c:\n    user: demo\n    password_env: TURN_PASSWORD\n" +
          targets,
      // Fails, with a secret where it does not belong.
      "modules:\n  m:\n    password: " + secrets[3] + "\n",
      "modules:\n  m:\n    secret: [" + secrets[3] + "]\n",
      "modules:\n  m:\n    passwd: " + secrets[3] + "\n",
      "modules:\n  m:\n    user: demo\n    password_env: " + secrets[3] + " !\n" + targets,
      "modules:\n  m:\n    allowed_targets: [\"turn:demo:" + secrets[3] + "@h\"]\n",
      "modules:\n  m:\n    user: demo\n    password_file: large.password\n" + targets,
      // Fails after the secrets were read.
      "modules:\n  a:\n    user: demo\n    password_file: demo.password\n" + targets + "  b:\n    user: x\n",
  };
  // Counts the texts that loaded; only the first one should.
  int loaded = 0;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto got = load(text);
    std::vector<std::string> said;
    if (got) {
      ++loaded;
      said = got->warnings;
    } else {
      said.push_back(got.Err().Message());
    }
    // Every text must yield at least one warning or error, otherwise the check for secrets below
    // would pass without checking anything.
    ASSERT_FALSE(said.empty());
    for (const auto& s : said) {
      for (const auto& secret : secrets) EXPECT_EQ(s.find(secret), std::string::npos) << s;
    }
  }
  // Only the first text may load; the last fails at module b (a user without a password or secret)
  // after module a's file was read.
  EXPECT_EQ(loaded, 1);
}

// "01s" shows that a leading zero is taken, "1d1ms" that the largest and smallest units can go
// together, and "0s" that a zero with its unit is also zero.
TEST(ParseDuration, ReadsPrometheusDurations) {
  struct Case {
    std::string in;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"0", 0ms},  {"500ms", 500ms}, {"5s", 5s},        {"1m30s", 90s},       {"1h", 1h},  {"2h45m", 165min},
      {"1d", 24h}, {"1w", 168h},     {"1y", 365 * 24h}, {"1d1ms", 24h + 1ms}, {"01s", 1s}, {"0s", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }

  // The shared tail of every format error; the range errors below have their own text.
  const std::string want = ": want whole numbers with units, largest first, such as 5s, 1m30s or 500ms";
  struct Bad {
    std::string in;
    std::string wantError;
  };
  // Each bad input breaks one rule: empty, no unit, fraction, sign, space, capital unit, unit
  // without number, units out of order, a unit given twice. "300000000y" is 300000000 ×
  // 31536000000 ms, about 9.46e18, above the int64 maximum of about 9.22e18; the last number is
  // already too big for int64 alone.
  const Bad bad[] = {
      {"", "invalid duration \"\"" + want},
      {"5", "invalid duration \"5\"" + want},
      {"1.5s", "invalid duration \"1.5s\"" + want},
      {"-5s", "invalid duration \"-5s\"" + want},
      {"5 s", "invalid duration \"5 s\"" + want},
      {"5S", "invalid duration \"5S\"" + want},
      {"s", "invalid duration \"s\"" + want},
      {"30s1m", "invalid duration \"30s1m\"" + want},
      {"1ms1s", "invalid duration \"1ms1s\"" + want},
      {"1s1s", "invalid duration \"1s1s\"" + want},
      {"300000000y", "duration \"300000000y\" is out of range"},
      {"99999999999999999999ms", "duration \"99999999999999999999ms\" is out of range"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
}

// The four modules cover every branch of Allows: a list with credentials, neither, a list without
// credentials, and credentials without a list. targeturi::Parse is dereferenced directly, so these
// URIs have to parse.
TEST(Allows, ComparesTargetsInCanonicalForm) {
  Module listed;
  for (const char* uri : {"turn:turn1.example.org", "turn:[2001:DB8::1]:3478?transport=TCP"}) {
    listed.allowedTargets.push_back(*targeturi::Parse(uri));
  }
  listed.password = credentials::Secret("pw");
  Module open;        // no credentials, no list
  Module listedOpen;  // no credentials, with a list
  listedOpen.allowedTargets.push_back(*targeturi::Parse("stun:stun.example.org"));
  Module unlisted;  // credentials and no list: never made by the loader, and refused here too
  unlisted.sharedSecret = credentials::Secret("s");

  struct Case {
    std::string uri;
    bool listed, open, listedOpen, unlisted;
  };
  // The listed module matches only whole canonical forms: a default port or transport, a leading
  // zero in the port and IPv6 zero groups all canonicalise to a listed entry. A different
  // transport, port or scheme, or a longer host that begins with a listed one, do not match. The
  // open module allows every URI that parses; the last URI carries user information, so it does
  // not parse and is refused by all four.
  const Case cases[] = {
      {"turn:turn1.example.org", true, true, false, false},
      {"TURN:Turn1.Example.ORG:3478", true, true, false, false},
      {"turn:turn1.example.org:03478?transport=udp", true, true, false, false},
      {"turn:turn1.example.org?transport=tcp", false, true, false, false},
      {"turn:turn1.example.org:3479", false, true, false, false},
      {"stun:turn1.example.org", false, true, false, false},
      {"turn:turn1.example.org.evil.example", false, true, false, false},
      {"turn:[2001:db8:0:0::1]?transport=tcp", true, true, false, false},
      {"stun:STUN.example.org", false, true, true, false},
      {"turn:alice@turn1.example.org", false, false, false, false},  // does not parse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(AllowsURI(listed, c.uri), c.listed);
    EXPECT_EQ(AllowsURI(open, c.uri), c.open);
    EXPECT_EQ(AllowsURI(listedOpen, c.uri), c.listedOpen);
    EXPECT_EQ(AllowsURI(unlisted, c.uri), c.unlisted);
  }
}

TEST_F(Config, TheExampleLoads) {
  write("turn-password", "example-password\n");
  write("turn-secret", "example-secret\n");
  env_["QUORVANE_TURN_PASSWORD"] = "example-env-password";
  // The example file names secret files and an environment variable, which the lines above provide
  // in the fixture's folder and map before it is loaded.
  auto cfg = Load(QUORVANE_EXAMPLE_CONFIG, env());
  ASSERT_TRUE(cfg) << cfg.Err().Message();
  EXPECT_TRUE(cfg->warnings.empty());
  std::vector<std::string> names;
  for (const auto& [name, m] : cfg->modules) names.push_back(name);
  // Module names come out sorted, as std::map orders its keys.
  EXPECT_EQ(names, (std::vector<std::string>{"stun", "turn_allocate", "turn_tcp", "turn_udp"}));
  EXPECT_EQ(cfg->modules.at("turn_udp").password->View(), "example-password");
  // turn_tcp allows the tcp transport only; the same host with the default udp transport is
  // refused.
  EXPECT_TRUE(AllowsURI(cfg->modules.at("turn_tcp"), "turn:turn1.example.org?transport=tcp"));
  EXPECT_FALSE(AllowsURI(cfg->modules.at("turn_tcp"), "turn:turn1.example.org"));

  // The commented modules are valid once the "# " before their lines is removed: a module's
  // name ("  # turn_rest:") and the settings under it, not the comments around them.
  std::ifstream in(QUORVANE_EXAMPLE_CONFIG);
  std::stringstream text;
  bool inModule = false;
  for (std::string line; std::getline(in, line);) {
    // A module name is "  # " followed by a name, ending in ":" and with no space after column 4,
    // so prose comments are not taken as names. Its settings lines begin with "  #   ", and any
    // other line ends the module. Dropping "# " keeps the indentation: "  #   user: x" becomes "
    // user: x".
    const bool name = line.starts_with("  # ") && line.ends_with(":") && line.find(' ', 4) == std::string::npos;
    inModule = name || (inModule && line.starts_with("  #   "));
    if (inModule) line = "  " + line.substr(4);
    text << line << "\n";
  }
  // The example's own path is passed, so errors name it and relative paths resolve from its
  // folder, as in Load.
  auto uncommented = LoadText(text.str(), QUORVANE_EXAMPLE_CONFIG, env());
  ASSERT_TRUE(uncommented) << uncommented.Err().Message();
  const Module& rest = uncommented->modules.at("turn_rest");
  EXPECT_EQ(rest.sharedSecret->View(), "example-secret");
  EXPECT_EQ(rest.ttl, 1h);
  const Module& secured = uncommented->modules.at("turn_tls");
  EXPECT_EQ(secured.serverName, "turn.example.org");
  EXPECT_TRUE(secured.alpn);
  // The secured module allows a turns: target over udp on port 5349, which its allowed_targets
  // must name, since it uses alpn and server_name.
  EXPECT_TRUE(AllowsURI(secured, "turns:turn1.example.org:5349?transport=udp"));
}

}  // namespace
}  // namespace exporterconfig
