// quorvane-check's exporter behind its web config: TLS with a certificate the test makes, basic
// authentication with bcrypt hashes of the system's crypt, the password worker's full queue;
// secret files that would block (named pipes) refused at load, at reload and on the command
// line; and no core file of a check that holds a password.
#include <crypt.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/checkrun.h"
#include "tests/support/exporter.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/tlsfixtures.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HTTPResponse;
using testsupport::RunResult;

constexpr char user[] = "prometheus";
constexpr char password[] = "scrape-8c1e52";
constexpr char fifoText[] = "is a named pipe, not a regular file";

// A bcrypt hash of pw by the system's crypt, 2^cost rounds.
std::string bcrypt(const std::string& pw, unsigned long cost) {
  crypt_data data{};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2y$", cost, nullptr, 0, setting, sizeof setting)) return "";
  const char* out = crypt_rn(pw.c_str(), setting, &data, sizeof data);
  return out ? out : "";
}

// A run of a program, here curl or gnutls-cli, with what it wrote.
RunResult run(const std::string& program, const std::vector<std::string>& args) {
  testsupport::RunOptions o;
  o.limit = 20s;
  return testsupport::RunWith(program, args, o);
}

class ExporterWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files_.Made());
    if (!certs_.Ready()) GTEST_SKIP() << certs_.Why();
    config_ = files_.Write("modules:\n  stun:\n    timeout: 2s\n");
  }

  std::string webConfig(const std::string& tls, const std::string& users) {
    return files_.Write((tls.empty() ? "" : "tls_server_config:\n" + tls) +
                        (users.empty() ? "" : "basic_auth_users:\n" + users));
  }
  std::string tlsSection(const std::string& more = "") const {
    return "  cert_file: " + certs_.FullChain() + "\n  key_file: " + certs_.KeyFile() + "\n" + more;
  }

  // curl's answer to GET url: the status, or 0 with curl's exit code in error.
  static std::pair<int, int> curl(const std::string& url, const std::vector<std::string>& more) {
    std::vector<std::string> args{"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(url);
    const auto r = run("/usr/bin/curl", args);
    return {std::atoi(r.out.c_str()), r.status};
  }

  testsupport::SecretFiles files_{"quorvane-exporter-web"};
  testsupport::TestCertificates certs_;
  std::string config_;
};

TEST_F(ExporterWebTest, ServesHTTPSWithBasicAuthentication) {
  const std::string web = webConfig(tlsSection(), std::string("  ") + user + ": " + bcrypt(password, 6) + "\n");
  testsupport::Exporter exporter(config_, {}, {"--web-config", web});
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const std::string url = "https://127.0.0.1:" + std::to_string(exporter.Port()) + "/metrics";
  const std::vector<std::string> ca{"--cacert", certs_.CAFile()};
  const std::string right = std::string(user) + ":" + password;
  auto with = [&ca](const std::string& pair) {
    std::vector<std::string> args = ca;
    if (!pair.empty()) args.insert(args.end(), {"--user", pair});
    return args;
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    int wantStatus;
    int wantCurlExit;
  } cases[] = {
      {"the right password", with(right), 200, 0},
      {"again, from the verified pairs", with(right), 200, 0},
      {"no password", with(""), 401, 0},
      {"a wrong password", with(std::string(user) + ":not-it"), 401, 0},
      {"an unknown user", with(std::string("grafana:") + password), 401, 0},
      {"without the CA", {"--user", right}, 0, 60},  // curl: the peer's certificate cannot be verified
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, exit] = curl(url, c.args);
    EXPECT_EQ(status, c.wantStatus);
    EXPECT_EQ(exit, c.wantCurlExit);
  }
  // A request in the clear gets no answer: the port speaks TLS only.
  EXPECT_EQ(curl("http" + url.substr(5), with(right)).first, 0);
  const auto r = exporter.Stop();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("exporter on https://127.0.0.1:"), std::string::npos) << r.err;
}

// The example web config, with a certificate and key of the test's beside it, is what promtool
// and the exporter both accept; its user gets in with the password its comment names.
TEST_F(ExporterWebTest, TheExampleServes) {
  const std::string dir = std::filesystem::path(config_).parent_path();
  const std::string example = dir + "/web-config.yml";
  std::filesystem::copy_file(QUORVANE_SOURCE_DIR "/examples/web-config.yml", example);
  std::filesystem::copy_file(certs_.FullChain(), dir + "/exporter.crt");
  std::filesystem::copy_file(certs_.KeyFile(), dir + "/exporter.key");
  if (access("/usr/bin/promtool", X_OK) == 0) {
    const auto checked = run("/usr/bin/promtool", {"check", "web-config", example});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
  testsupport::Exporter exporter(config_, {}, {"--web-config", example});
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  const auto got = curl("https://127.0.0.1:" + std::to_string(exporter.Port()) + "/metrics",
                        {"--cacert", certs_.CAFile(), "--user", "prometheus:change-me"});
  EXPECT_EQ(got.first, 200);
}

// TLS 1.1 is refused unless min_version allows it; the same client gets in then, so the
// refusal is the server's.
TEST_F(ExporterWebTest, RefusesTLS11UnlessMinVersionAllowsIt) {
  if (access("/usr/bin/gnutls-cli", X_OK) != 0) GTEST_SKIP() << "gnutls-cli is not installed (gnutls-bin)";
  const struct {
    const char* minVersion;
    const char* client;
    int wantExit;
  } cases[] = {
      {"", "NORMAL:-VERS-ALL:+VERS-TLS1.1", 1},
      {"", "NORMAL:-VERS-ALL:+VERS-TLS1.2", 0},
      {"TLS11", "NORMAL:-VERS-ALL:+VERS-TLS1.1", 0},
      {"TLS13", "NORMAL:-VERS-ALL:+VERS-TLS1.2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.minVersion) + " " + c.client);
    const std::string more = *c.minVersion ? std::string("  min_version: ") + c.minVersion + "\n" : "";
    testsupport::Exporter exporter(config_, {}, {"--web-config", webConfig(tlsSection(more), "")});
    ASSERT_TRUE(exporter.Ready()) << exporter.Why();
    const auto r = run("/usr/bin/gnutls-cli", {"--x509cafile=" + certs_.CAFile(), "--priority=" + std::string(c.client),
                                               "--port=" + std::to_string(exporter.Port()), "127.0.0.1", "--logfile=/dev/null"});
    EXPECT_EQ(r.status, c.wantExit) << r.out << r.err;
  }
}

// Checks that find the worker's queue full are answered 503 at once; a pair verified before
// is answered from memory meanwhile.
TEST_F(ExporterWebTest, AFullPasswordQueueAnswers503WhileAVerifiedClientGetsIn) {
  // 2^11 rounds: each wrong password holds the worker long enough for the queue to fill.
  const std::string web = webConfig("", std::string("  ") + user + ": " + bcrypt(password, 11) + "\n");
  testsupport::Exporter exporter(config_, {}, {"--web-config", web});
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  auto basic = [](const std::string& pair) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < pair.size(); i += 3) {
      auto byte = [&pair](size_t at) { return at < pair.size() ? uint32_t{static_cast<uint8_t>(pair[at])} : 0u; };
      const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
      out += digits[(v >> 18) & 63];
      out += digits[(v >> 12) & 63];
      out += i + 1 < pair.size() ? digits[(v >> 6) & 63] : '=';
      out += i + 2 < pair.size() ? digits[v & 63] : '=';
    }
    return "Authorization: Basic " + out;
  };
  const std::string right = basic(std::string(user) + ":" + password);
  ASSERT_EQ(testsupport::HTTPGet(exporter.Port(), "/metrics", {right}).status, 200);

  std::vector<std::future<HTTPResponse>> flood;
  for (int i = 0; i < 30; ++i) {
    flood.push_back(std::async(std::launch::async, [&exporter, &basic, i] {
      return testsupport::HTTPGet(exporter.Port(), "/metrics", {basic(std::string(user) + ":wrong" + std::to_string(i))});
    }));
  }
  const HTTPResponse verified = testsupport::HTTPGet(exporter.Port(), "/metrics", {right});
  EXPECT_EQ(verified.status, 200);
  EXPECT_NE(verified.body.find("quorvane_check_build_info"), std::string::npos);
  int busy = 0, denied = 0;
  for (auto& f : flood) {
    const auto r = f.get();
    busy += r.status == 503;
    denied += r.status == 401;
  }
  EXPECT_GT(busy, 0);
  EXPECT_GT(denied, 0);
  EXPECT_EQ(busy + denied, 30);
}

// A named pipe with no writer would block the open; it is refused at once, as the config loads,
// as it reloads (the exporter serving on with the config it had), and on the command line.
TEST_F(ExporterWebTest, NamedPipeSecretsAreRefusedWithoutWaiting) {
  const std::string dir = std::filesystem::path(config_).parent_path();
  const std::string fifo = dir + "/password.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string piped = files_.Write("modules:\n  turn:\n    user: demo\n    password_file: " + fifo +
                                        "\n    allowed_targets: [\"turn:127.0.0.1:9\"]\n");

  const auto load = testsupport::RunCheck({"--config", piped, "--listen", "127.0.0.1:0"});
  EXPECT_EQ(load.status, 2);
  EXPECT_EQ(load.err, "quorvane-check: " + piped + ":4:20: module turn: read password file " + fifo + ": " + fifoText + "\n");

  testsupport::Exporter exporter(config_);
  ASSERT_TRUE(exporter.Ready()) << exporter.Why();
  ASSERT_EQ(::rename(piped.c_str(), config_.c_str()), 0);
  const HTTPResponse reload = testsupport::HTTPDo(exporter.Port(), "POST", "/-/reload");
  EXPECT_EQ(reload.status, 500);
  EXPECT_NE(reload.body.find(fifoText), std::string::npos) << reload.body;
  EXPECT_EQ(testsupport::HTTPGet(exporter.Port(), "/-/ready").status, 200);
  EXPECT_EQ(testsupport::HTTPGet(exporter.Port(), "/metrics").status, 200);

  const auto cli = testsupport::RunCheck({"--user", "demo", "--password-file", fifo, "-t", "30", "turn:127.0.0.1:9"});
  EXPECT_EQ(cli.status, 2);
  EXPECT_LT(cli.elapsed, 10s);
  EXPECT_NE(cli.err.find(fifoText), std::string::npos) << cli.err;
}

// The files whose names begin with "core" in dir.
std::vector<std::string> coreFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("core", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// Whether pid has a socket open: the check has read its password and is under way.
bool hasSocket(pid_t pid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code readErr;
    if (std::filesystem::read_symlink(e.path(), readErr).string().rfind("socket:", 0) == 0) return true;
  }
  return false;
}

TEST_F(ExporterWebTest, ACheckHoldingAPasswordLeavesNoCoreFile) {
  std::ifstream pattern("/proc/sys/kernel/core_pattern");
  std::string corePattern;
  std::getline(pattern, corePattern);
  if (corePattern.empty() || corePattern[0] == '|' || corePattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "core files go to " << corePattern << ", not to the process's folder";
  }
  char made[] = "/tmp/quorvane-core-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  testsupport::RunOptions o;
  o.limit = 30s;
  // A shell of the same limits writes a core file here: the folder and the limit allow one.
  auto control = testsupport::RunWith("/bin/sh", {"-c", "cd " + dir + " && ulimit -c unlimited && kill -ABRT $$"}, o);
  const auto controlCores = coreFiles(dir);
  for (const auto& f : controlCores) std::filesystem::remove(f);
  if (controlCores.empty()) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no core file is written here even without the program (status " << control.status << ")";
  }

  const std::string secret = "core-secret-" + std::to_string(getpid());
  const std::string passwordFile = files_.Write(secret + "\n");
  // A socket that never reads: the check waits for its server until it is ended.
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t atLen = sizeof at;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), atLen), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&at), &atLen), 0);
  const std::string target = "turn:127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  testsupport::Started check("/bin/sh",
                             {"-c", "cd " + dir + " && ulimit -c unlimited && exec \"$0\" \"$@\"", testsupport::CheckBinary(),
                              "--user", "demo", "--password-file", passwordFile, "-t", "20", target},
                             o);
  ASSERT_GT(check.Pid(), 0);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !hasSocket(check.Pid()) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(hasSocket(check.Pid()));
  ASSERT_EQ(::kill(check.Pid(), SIGABRT), 0);
  const auto r = check.Finish();
  EXPECT_EQ(r.status, 128 + SIGABRT);
  for (const auto& f : coreFiles(dir)) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find(secret), std::string::npos) << f << " holds the password";
    ADD_FAILURE() << "a core file was written: " << f;
  }
  close(silent);
  std::filesystem::remove_all(dir);
}

}  // namespace
