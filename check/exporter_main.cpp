// quorvane-check-exporter: quorvane-check as a Prometheus exporter. quorvane-check runs it in
// its own place for --config, with the settings it has checked: --config FILE, --parallel N,
// and --listen ADDR:PORT, --web-config FILE or --config-check when given. It is a program of its own so that the
// YAML parser and what it brings stay out of every check's start-up.

#include <signal.h>
#include <sys/resource.h>
#include <string.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check/cli.h"
#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/export/exporter/exporter.h"
#include "internal/export/exporterconfig/exporterconfig.h"
#include "internal/base/flags/flags.h"
#include "internal/base/text/text.h"
#include "internal/export/httpserver/httpserver.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/logging/logging.h"
#include "internal/base/secret/secret.h"
#include "internal/export/basicauth/basicauth.h"
#include "internal/export/tlsserver/tlsserver.h"
#include "internal/export/webconfig/webconfig.h"

namespace {

using errors::Expected;

constexpr std::string_view programName = cli::ProgramName;
constexpr std::string_view version = QUORVANE_VERSION;
constexpr std::string_view commit = QUORVANE_COMMIT;
constexpr std::string_view buildDate = QUORVANE_BUILD_DATE;

constexpr int exitPassed = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

// How long the exporter goes on answering after SIGTERM: its checks have been told to stop and
// release what they hold at once, so this only bounds a client that does not read its answer.
constexpr auto exporterStopLimit = std::chrono::seconds(2);

struct Settings {
  std::string configFile;
  std::string listen;
  std::string webConfig;
  int64_t parallel = exporter::DefaultParallel;
  int64_t maxConnections = static_cast<int64_t>(httpserver::DefaultMaxConnections);
  bool configCheck = false;
};

const char* environmentVariable(const char* name) { return std::getenv(name); }

// Loads the exporter's config and writes its warnings to standard error.
Expected<exporterconfig::Config> loadConfig(const std::string& path) {
  auto loaded = exporterconfig::Load(path, environmentVariable);
  if (!loaded) return loaded.Err();
  for (const auto& w : text::FoldRepeats(loaded->warnings)) cli::WriteError("warning: " + w);
  return loaded;
}

// A web configuration ready to serve with: its users, and its TLS loaded (null: plain HTTP).
struct Web {
  std::map<std::string, std::string> users;
  std::shared_ptr<const tlsserver::Context> tls;
};

// Reads the web configuration at path and loads its certificate, key and client CAs; without
// a path, plain HTTP for everyone.
Expected<Web> loadWeb(const std::string& path) {
  if (path.empty()) return Web{};
  auto cfg = webconfig::Load(path);
  if (!cfg) return cfg.Err();
  Web web;
  web.users = std::move(cfg->users);
  if (cfg->tls) {
    auto tls = tlsserver::Context::New(*cfg->tls);
    if (!tls) return errors::WrapError("web config file " + path, tls.Err());
    web.tls = std::move(*tls);
  }
  return web;
}

// Descriptors beyond the connections: each check in flight holds a few sockets and timers, and
// the loop, listener, signals and files a few more.
constexpr size_t descriptorsPerCheck = 8;
constexpr size_t descriptorReserve = 64;

// Raises the soft descriptor limit as far as the hard one allows, and warns when that falls
// short of want: the connections beyond it would wait in the kernel's backlog.
void raiseDescriptorLimit(size_t want) {
  cli::RaiseDescriptorLimit();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return;
  cli::WriteError("warning: descriptor limit " + std::to_string(lim.rlim_cur) + " is below the " +
                  std::to_string(want) + " that --max-connections and --parallel need; raise LimitNOFILE");
}

// --config-check: whether the config (and the web config, when given) loads, with its warnings.
int runConfigCheck(const std::string& path, const std::string& webPath) {
  auto loaded = loadConfig(path);
  if (!loaded) {
    cli::WriteError(loaded.Err().Message());
    return exitUsage;
  }
  if (auto web = loadWeb(webPath); !web) {
    cli::WriteError(web.Err().Message());
    return exitUsage;
  }
  std::string names;
  for (const auto& [name, m] : loaded->modules) names += (names.empty() ? "" : ", ") + name;
  const size_t n = loaded->modules.size();
  (void)cli::WriteAll(1, path + ": valid, " + std::to_string(n) + (n == 1 ? " module" : " modules") +
                        (names.empty() ? "" : ": " + names) + "\n");
  return exitPassed;
}

// Serves as a Prometheus exporter until SIGTERM or SIGINT; SIGHUP reloads the config.
int runExporter(const Settings& cfg) {
  auto loaded = loadConfig(cfg.configFile);
  if (!loaded) {
    cli::WriteError(loaded.Err().Message());
    return exitUsage;
  }
  auto web = loadWeb(cfg.webConfig);
  if (!web) {
    cli::WriteError(web.Err().Message());
    return exitUsage;
  }
  const size_t modules = loaded->modules.size();
  const auto maxConnections = static_cast<size_t>(cfg.maxConnections);
  raiseDescriptorLimit(maxConnections + static_cast<size_t>(cfg.parallel) * descriptorsPerCheck + descriptorReserve);
  eventloop::Loop loop;
  exporter::Options options;
  options.configPath = cfg.configFile;
  options.env = environmentVariable;
  options.parallel = static_cast<size_t>(cfg.parallel);
  options.perServer = exporter::DefaultPerServer;
  options.version = std::string(version);
  options.software = std::string(programName) + " " + std::string(version);
  options.commit = std::string(commit);
  options.buildDate = std::string(buildDate);
  auto exp = exporter::Exporter::New(loop, std::move(options), std::move(loaded.Value()));
  if (!exp) {
    cli::WriteError(exp.Err().Message());
    return exitFailed;
  }
  // Passwords are checked off the loop; the checker outlives the server, whose handler calls it.
  auto checker = basicauth::Checker::New(loop);
  if (!checker) {
    cli::WriteError(checker.Err().Message());
    return exitFailed;
  }
  (*checker)->SetUsers(std::move(web->users));
  // Each connection takes the TLS of the web configuration in use when it arrives.
  auto tls = std::make_shared<std::shared_ptr<const tlsserver::Context>>(std::move(web->tls));
  httpserver::Options serverOptions;
  serverOptions.maxConnections = maxConnections;
  serverOptions.streams = [tls](int fd) -> std::unique_ptr<httpserver::Stream> {
    return *tls ? (*tls)->Accept(fd) : nullptr;
  };
  logging::Logger log("exporter", logging::Level::Info);
  const std::string listen = cfg.listen.empty() ? std::string(exporter::DefaultListen) : cfg.listen;
  // Declared after the exporter, whose handler it calls, so that it goes first.
  auto server = httpserver::Server::Listen(loop, listen, basicauth::Protect(**checker, (*exp)->Handler()),
                                           std::move(serverOptions));
  if (!server) {
    cli::WriteError(server.Err().Message());
    return exitFailed;
  }
  (*exp)->SetReady(true);
  int caught = 0;
  auto signals = eventloop::Signals::Catch(loop, {SIGINT, SIGTERM, SIGHUP}, [&](int signo) {
    // A reload logs its outcome itself; a refused config leaves the one in use.
    if (signo == SIGHUP) {
      (void)(*exp)->Reload();
      if (cfg.webConfig.empty()) return;
      auto reloaded = loadWeb(cfg.webConfig);
      if (!reloaded) {
        log.Error("reload web config: ", reloaded.Err().Message(), "; the web config loaded before stays in use");
        return;
      }
      (*checker)->SetUsers(std::move(reloaded->users));
      *tls = std::move(reloaded->tls);
      log.Info("web config ", cfg.webConfig, " reloaded");
      return;
    }
    if (caught == 0) caught = signo;
  });
  if (!signals) {
    cli::WriteError(signals.Err().Message());
    return exitFailed;
  }
  (void)cli::WriteAll(2, std::string(programName) + ": exporter on " + (*tls ? "https://" : "http://") + ipaddr::FormatEndpoint((*server)->Address()) +
                        "/ with " + std::to_string(modules) + (modules == 1 ? " module" : " modules") + " of " +
                        cfg.configFile + "; SIGHUP reloads the config, SIGTERM stops\n");
  auto ran = loop.RunUntil([&caught] { return caught != 0; });
  if (!ran) {
    cli::WriteError(ran.Err().Message());
    return exitFailed;
  }

  // Accept nothing more, tell every check to stop (each releases what it holds), and answer
  // the probes waiting for them with what they found.
  const std::string signal = "SIG" + std::string(sigabbrev_np(caught) ? sigabbrev_np(caught) : "?");
  (*exp)->SetReady(false);
  (*server)->Stop();
  (*exp)->Cancel("interrupted by " + signal);
  bool late = false;
  eventloop::Timer limit;
  limit.Start(loop, loop.Now() + exporterStopLimit, [&late] { late = true; });
  ran = loop.RunUntil([&] { return late || ((*exp)->InFlight() == 0 && (*server)->Connections() == 0); });
  server->reset();
  exp->reset();
  if (!ran) {
    cli::WriteError(ran.Err().Message());
    return exitFailed;
  }
  (void)cli::WriteAll(2, std::string(programName) + ": exporter stopped by " + signal + "\n");
  return exitPassed;
}

int run(int argc, char** argv) {
  Settings cfg;
  flags::Set set;
  set.Text(&cfg.configFile, {"config"});
  set.Text(&cfg.listen, {"listen"});
  set.Text(&cfg.webConfig, {"web-config"});
  set.Int(&cfg.parallel, {"parallel"});
  set.Int(&cfg.maxConnections, {"max-connections"});
  set.Bool(&cfg.configCheck, {"config-check"});
  auto left = set.Parse(std::vector<std::string>(argc > 0 ? argv + 1 : argv, argv + argc));
  if (!left || !left->empty() || cfg.configFile.empty() || cfg.parallel < 1 || cfg.maxConnections < 1) {
    cli::WriteError("the exporter is run by quorvane-check --config FILE (see quorvane-check --help)");
    return exitUsage;
  }
  // The config's passwords and secrets, and the web config's key, stay out of core files.
  secret::KeepOutOfCoreFiles();
  return cfg.configCheck ? runConfigCheck(cfg.configFile, cfg.webConfig) : runExporter(cfg);
}

}  // namespace

int main(int argc, char** argv) { return cli::Main(run, argc, argv); }
