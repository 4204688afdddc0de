/*
 * Tests targetcheck's helpers (IsTURN, DialAddress, TLSFor), its verdict functions
 * (JudgeCertificate, Judge, NotRun, NotRunQueued), and Run end to end against fake UDP servers.
 * The helpers build turncheck and stuncheck results by hand, so Judge's rules are exercised
 * without a network. The Run tests go through runOnLoop, which drives one Run to its end on a
 * fresh loop and root scope. Lines captures what the check logs, so the tests can assert on the
 * log's text and on what never reaches it.
 */
#include "internal/check/targetcheck/targetcheck.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/eventloop/eventloop.h"
#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/fakeserver.h"
#include "tests/support/turnreplies.h"

namespace targetcheck {
namespace {

using namespace std::chrono_literals;

// The parse is dereferenced unchecked, so only literals known to parse are passed; the same holds
// for target below.
ipaddr::Endpoint ep(const char* ip, uint16_t port) { return ipaddr::Endpoint{*ipaddr::Parse(ip), port}; }

targeturi::Target target(const char* uri) { return *targeturi::Parse(uri); }

// A TURN check whose every stage passed, from server to relays on relayedIP.
turncheck::Result passedTURN(const char* serverIP, const char* relayedIP) {
  turncheck::Result r;
  // Every stage passes and sent equals received, so no loss limit can trip.
  for (auto& s : r.stages) s.outcome = turncheck::Outcome::OK;
  r.server = ep(serverIP, 3478);
  // With a public serverIP and a private relayedIP, the diagnosis finds external_ip_unset, as the
  // Judge test expects.
  r.relayedA = ep(relayedIP, 50000);
  r.relayedB = ep(relayedIP, 50002);
  r.sent = r.received = 5;
  r.ok = true;
  return r;
}

// A TURN check whose signed Allocate the server refused with a 401.
turncheck::Result refusedTURN() {
  turncheck::Result r;
  r.server = ep("127.0.0.1", 3478);
  // Resolve and Connect pass and AllocateA fails. Later stages keep their default outcome, and ok
  // stays false.
  r.stages[static_cast<size_t>(turncheck::Stage::Resolve)].outcome = turncheck::Outcome::OK;
  r.stages[static_cast<size_t>(turncheck::Stage::Connect)].outcome = turncheck::Outcome::OK;
  r.stages[static_cast<size_t>(turncheck::Stage::AllocateA)] = {
      turncheck::Outcome::Failed, 1ms, errors::Error::Response(401, "Allocate error response (error 401: Unauthorized)")};
  r.failed = turncheck::Stage::AllocateA;
  return r;
}

// A STUN check whose every stage passed, or that ended before any stage failed (stopped).
stuncheck::Result stunCheck(bool ok) {
  stuncheck::Result r;
  // Stopped means stages at their defaults and ok false: no stage failed, so Judge falls back to
  // NotRunID.
  if (!ok) return r;
  for (auto& s : r.stages) s.outcome = stuncheck::Outcome::OK;
  r.ok = true;
  return r;
}

// turns:localhost over TLS: every stage passed, the certificate valid until 2027-01-01T00:00:00Z.
Result passedTURNS() {
  Result r;
  r.target = target("turns:localhost");
  r.turn = passedTURN("127.0.0.1", "127.0.0.1");
  r.turn->secured = true;
  tls::Facts facts;
  // The last time is the notAfter that the JudgeCertificate and Judge tests count their "now" back
  // from.
  facts.certificate = tls::Certificate{"CN=localhost",
                                       "CN=Example CA",
                                       {"localhost"},
                                       std::chrono::sys_seconds(1767225600s),
                                       std::chrono::sys_seconds(1798761600s)};
  facts.chainLength = 2;
  facts.version = "TLS1.3";
  r.turn->tls = facts;
  // Set by hand because these results go straight to JudgeCertificate, which reads r.ok without
  // running Judge.
  r.ok = true;
  return r;
}

TEST(IsTURN, FollowsTheScheme) {
  EXPECT_TRUE(IsTURN(target("turn:h")));
  EXPECT_TRUE(IsTURN(target("turns:h")));
  EXPECT_FALSE(IsTURN(target("stun:h")));
  EXPECT_FALSE(IsTURN(target("stuns:h")));
}

// The default ports come from the scheme (turn: 3478, turns: 5349). connectTo's own port wins, and
// a v6 host comes out bracketed whether given bare or bracketed.
TEST(DialAddress, TakesConnectToWithTheTargetsPortByDefault) {
  struct Case {
    std::string target, connectTo, want;
  };
  const Case cases[] = {
      {"turn:turn.example.org", "", "turn.example.org:3478"},
      {"turns:[2001:db8::1]", "", "[2001:db8::1]:5349"},
      {"turn:turn.example.org", "192.0.2.7", "192.0.2.7:3478"},
      {"turns:turn.example.org", "node1.example.org", "node1.example.org:5349"},
      {"turn:turn.example.org:3479", "192.0.2.7:4000", "192.0.2.7:4000"},
      {"stun:stun.example.org", "2001:db8::7", "[2001:db8::7]:3478"},
      {"stun:stun.example.org", "[2001:db8::7]", "[2001:db8::7]:3478"},
      {"stun:stun.example.org", "[2001:db8::7]:4000", "[2001:db8::7]:4000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.connectTo);
    EXPECT_EQ(DialAddress(target(c.target.c_str()), c.connectTo), c.want);
  }
}

TEST(TLSFor, FollowsTheSettingsAndTheTarget) {
  struct Case {
    std::string name;
    std::string target;
    TLSSettings settings;
    std::optional<tls::Options> want;
  };
  // The Options fields are, in order, sni, verifyName, caFile, alpn and insecure; the TLSSettings
  // fields are serverName, caFile, alpn and insecure. A plain target ignores every setting. With
  // serverName set, even an IP target sends SNI. The mixed-case host comes out lowercased.
  const Case cases[] = {
      {"plain", "turn:turn.example.org", {"", "", true, true}, std::nullopt},
      {"the target's host",
       "turns:Turn.Example.org",
       {},
       tls::Options{"turn.example.org", "turn.example.org", "", "", false}},
      {"an IP address is sent by no SNI",
       "stuns:[2001:db8::1]?transport=udp",
       {},
       tls::Options{"", "2001:db8::1", "", "", false}},
      {"the settings' name and the rest",
       "turns:192.0.2.1",
       {"turn.example.org", "/etc/ca.pem", true, true},
       tls::Options{"turn.example.org", "turn.example.org", "/etc/ca.pem", "stun.turn", true}},
      {"ALPN names the usage",
       "stuns:192.0.2.1",
       {"", "", true, false},
       tls::Options{"", "192.0.2.1", "", "stun.nat-discovery", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = TLSFor(target(c.target.c_str()), c.settings);
    // Asserted, so a case whose presence differs stops before it is dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->sni, c.want->sni);
    EXPECT_EQ(got->verifyName, c.want->verifyName);
    EXPECT_EQ(got->caFile, c.want->caFile);
    EXPECT_EQ(got->alpn, c.want->alpn);
    EXPECT_EQ(got->insecure, c.want->insecure);
  }
}

// The verdict on the certificate: its days left; the faults that insecure let pass and an
// expiry within the windows as warnings; a critical expiry as the cause of a check that passed,
// and a warning beside the cause of one that failed otherwise.
TEST(JudgeCertificate, WeighsTheCertificateAgainstTheWindows) {
  // Now is notAfter minus 5.5 days, and whole days left round down to 5.
  const auto now = std::chrono::system_clock::time_point(1798761600s - 5 * 24h - 12h);  // 5 days left
  const tls::Fault mismatch{tls::Cause::NameMismatch, "name mismatch: the certificate covers localhost"};
  // The windows are {warnDays, criticalDays}. With 5 days left, {14, 3} only warns, {14, 6} is
  // critical, and {0, 0} never weighs the expiry.
  const diagnosis::CertificateWindows none{0, 0}, warn{14, 3}, critical{14, 6};
  // Already failed by its handshake, it checks that a critical expiry becomes a warning and leaves
  // the name_mismatch cause in place.
  auto failedHandshake = passedTURNS();
  failedHandshake.ok = false;
  failedHandshake.cause = diagnosis::Cause{"name_mismatch", "handshake: name mismatch"};
  failedHandshake.turn->ok = false;
  Result plainSTUN;
  plainSTUN.target = target("stun:127.0.0.1");
  plainSTUN.stun = stunCheck(true);
  plainSTUN.ok = true;
  struct Case {
    std::string name;
    Result result;
    std::vector<tls::Fault> faults;
    bool insecure;
    diagnosis::CertificateWindows windows;
    std::optional<int64_t> wantDays;
    std::vector<std::string> wantWarnings;
    std::string wantCause;  // the cause's id; empty for a check that passes
  };
  // Under insecure, the critical expiry becomes a warning that follows the fault's warning, in
  // that order.
  const Case cases[] = {
      {"verified, no windows", passedTURNS(), {}, false, none, 5, {}, ""},
      {"a fault let pass", passedTURNS(), {mismatch}, true, none, 5, {"name_mismatch"}, ""},
      {"in the warning window", passedTURNS(), {}, false, warn, 5, {"cert_expiring"}, ""},
      {"in the critical window", passedTURNS(), {}, false, critical, 5, {}, "cert_expiring"},
      {"in the critical window, insecure",
       passedTURNS(),
       {mismatch},
       true,
       critical,
       5,
       {"name_mismatch", "cert_expiring"},
       ""},
      {"failed otherwise, in the critical window",
       failedHandshake,
       {mismatch},
       false,
       critical,
       5,
       {"cert_expiring"},
       "name_mismatch"},
      {"no handshake", plainSTUN, {}, true, critical, std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.result;
    // Faults are attached only to TURN results; plainSTUN has none and no handshake.
    if (r.turn) r.turn->tlsFaults = c.faults;
    JudgeCertificate(r, c.insecure, c.windows, now);
    EXPECT_EQ(r.certDaysLeft, c.wantDays);
    std::vector<std::string> warnings;
    for (const auto& w : r.warnings) warnings.push_back(w.id);
    EXPECT_EQ(warnings, c.wantWarnings);
    // A case passes exactly when no cause id is expected.
    EXPECT_EQ(r.ok, c.wantCause.empty());
    EXPECT_EQ(r.cause ? r.cause->id : "", c.wantCause);
  }
}

// One rule for every target: what the check found, what the diagnosis makes of it, the
// certificate, and a cause for every failure.
TEST(Judge, DecidesEveryTargetByOneRule) {
  const auto now = std::chrono::system_clock::time_point(1798761600s - 5 * 24h - 12h);  // 5 days left
  // The REST expiry the credentials carry lies a day before notAfter, which is 4.5 days after now
  // and so still ahead.
  const auto expiry = std::chrono::sys_seconds(1798761600s - 24h);
  const diagnosis::CertificateWindows critical{14, 6};
  struct Case {
    std::string name;
    Result result;
    diagnosis::Credentials used;
    diagnosis::CertificateWindows windows;
    bool wantOK;
    std::string wantCause;  // the cause's id; empty for none
  };
  const auto turnResult = [](turncheck::Result t) {
    Result r;
    r.target = target("turn:127.0.0.1");
    r.turn = std::move(t);
    return r;
  };
  const auto stunResult = [](bool ok) {
    Result r;
    r.target = target("stun:127.0.0.1");
    r.stun = stunCheck(ok);
    return r;
  };
  // The target never ran and carries a cause already, as Run leaves it when credentials cannot be
  // made.
  Result restFailed;
  restFailed.target = target("turn:127.0.0.1");
  restFailed.cause = diagnosis::Cause{"not_run", "make REST API credentials: separator is empty"};
  // A stage that failed for want of our own descriptors.
  const auto stunFailedAtConnect = [](errors::Error err) {
    Result r;
    r.target = target("stun:127.0.0.1");
    r.stun = stunCheck(false);
    // Stage 0 passes and stage 1 fails with a wrapped EMFILE. The expected not_run_resources shows
    // the wrapping still counts as Exhausted.
    r.stun->stages[0].outcome = stuncheck::Outcome::OK;
    r.stun->stages[1].outcome = stuncheck::Outcome::Failed;
    r.stun->stages[1].error = std::move(err);
    return r;
  };
  // A passed STUN result carrying an earlier failure: Judge must overwrite both ok and cause.
  Result stale = stunResult(true);
  stale.ok = false;
  stale.cause = diagnosis::Cause{"stale", "from before"};
  // The same 401 is diagnosed by the credentials used. A REST-form name with an expiry gives
  // rest_credentials_refused, and a plain name gives wrong_credentials.
  const Case cases[] = {
      {"TURN passed", turnResult(passedTURN("127.0.0.1", "127.0.0.1")), {}, {0, 0}, true, ""},
      {"TURN passed, its relays private behind a public address",
       turnResult(passedTURN("8.8.8.8", "10.0.0.1")),
       {},
       {0, 0},
       false,
       "external_ip_unset"},
      {"TURN refused the REST credentials",
       turnResult(refusedTURN()),
       {"1798675200:demo", expiry},
       {0, 0},
       false,
       "rest_credentials_refused"},
      {"TURN refused the password",
       turnResult(refusedTURN()),
       {"demo", std::nullopt},
       {0, 0},
       false,
       "wrong_credentials"},
      {"STUN passed", stunResult(true), {}, {0, 0}, true, ""},
      {"STUN passed, its certificate about to expire",
       [&] {
         // A stuns: target borrows the TURNS certificate facts, so the critical window fails a
         // STUN check too.
         auto r = stunResult(true);
         r.target = target("stuns:localhost");
         r.stun->secured = true;
         r.stun->tls = passedTURNS().turn->tls;
         return r;
       }(),
       {},
       critical,
       false,
       "cert_expiring"},
      {"STUN stopped before a stage failed", stunResult(false), {}, {0, 0}, false, "not_run"},
      {"a cause found earlier is replaced by the check's", stale, {}, {0, 0}, true, ""},
      {"never ran, with a cause of its own", restFailed, {}, {0, 0}, false, "not_run"},
      {"out of descriptors of our own",
       stunFailedAtConnect(errors::WrapError("dial", errors::SystemError(EMFILE))),
       {},
       {0, 0},
       false,
       "not_run_resources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.result;
    // insecure is false throughout, so a critical expiry fails the target rather than warning.
    Judge(r, c.used, false, c.windows, now);
    EXPECT_EQ(r.ok, c.wantOK);
    EXPECT_EQ(r.cause ? r.cause->id : "", c.wantCause);
  }
  // A cause given before the check ran stays as it was.
  auto r = restFailed;
  Judge(r, {}, false, {0, 0}, now);
  EXPECT_EQ(r.cause, restFailed.cause);
}

TEST(NotRunQueued, NamesTheServerItWaitedFor) {
  const Result r = NotRunQueued(target("turn:turn.example.org"), "turn.example.org:3478");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.cause, (diagnosis::Cause{"not_run_queued",
                                        "not run: waited for a free slot towards turn.example.org:3478 past the "
                                        "run's limit"}));
  EXPECT_FALSE(r.turn);
}

TEST(NotRun, FailsWithTheNotRunCause) {
  const Result r = NotRun(target("turns:turn.example.org"));
  EXPECT_EQ(r.target, target("turns:turn.example.org"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.cause, (diagnosis::Cause{"not_run", "the check could not be started"}));
  EXPECT_FALSE(r.turn);
  EXPECT_FALSE(r.stun);
  // Nothing ran and nothing was timed, so total stays zero.
  EXPECT_EQ(r.total, 0ns);
}

// The lines a check's log received.
struct Lines {
  std::string text;
  // Each logger appends every line to text through a captured this, so a Lines must outlive the
  // loggers it hands out.
  std::shared_ptr<const logging::Logger> Logger() {
    return std::make_shared<const logging::Logger>("probe", logging::Level::Debug,
                                                   [this](std::string_view line) { text += line; });
  }
};

// Each call gets a fresh loop and root scope. task::Run drives the loop until Run's task ends, and
// the scope outlives the task, as Run requires.
errors::Expected<Result> runOnLoop(const char* uri, std::shared_ptr<const Settings> settings) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  return task::Run(loop, Run(target(uri), std::move(settings), root));
}

// A STUN server named by its URI, reached at the address --connect-to gives.
TEST(Run, ChecksTheServerAtConnectTo) {
  // Answers every datagram with a Binding success that echoes its transaction ID.
  testsupport::FakeUDPServer server(
      [](const testsupport::Bytes& request, int) -> std::vector<testsupport::FakeUDPServer::Reply> {
        return {{testsupport::BindingSuccess(testsupport::TransactionIDOf(request), testsupport::XORMapped192)}};
      });
  Lines log;
  auto settings = std::make_shared<Settings>();
  settings->timeout = 2s;
  // The URI's host is under .invalid and cannot resolve, so the passing check shows that only
  // connectTo was dialled.
  settings->connectTo = "127.0.0.1:" + std::to_string(server.Port());
  settings->log = log.Logger();
  auto got = runOnLoop("stun:stun.example.invalid", settings);
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_EQ(got->target, target("stun:stun.example.invalid"));
  ASSERT_TRUE(got->stun);
  EXPECT_FALSE(got->turn);
  EXPECT_TRUE(got->ok);
  EXPECT_FALSE(got->cause);
  EXPECT_GT(got->total, 0ns);
  // The server saw exactly one request.
  EXPECT_EQ(server.Received().size(), 1u);
  // The log names the dialled address, not the URI's host.
  EXPECT_NE(log.text.find("STUN check of " + settings->connectTo + " over udp\n"), std::string::npos) << log.text;
}

// A shared secret becomes REST API credentials when the check starts, and the verdict knows
// them; a password is sent as it is. Neither reaches the log.
TEST(Run, SendsTheCredentialsItWasGiven) {
  // These distinct strings must appear in no log line.
  constexpr std::string_view secret = "shared-Secret-31c7";
  constexpr std::string_view password = "the-Password-9d2a";
  struct Case {
    std::string name;
    bool sharedSecret;
    std::string wantLog;
    std::string wantCause;
  };
  const Case cases[] = {
      {"shared secret", true,
       "credentials: TURN REST API credentials from the shared secret of secret file /s, expiring ",
       "rest_credentials_refused"},
      {"password", false, "credentials: a user name and its password, from the password file /p\n",
       "wrong_credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Challenges every Allocate, and refuses the signed ones as a wrong password.
    testsupport::FakeUDPServer server(
        [](const testsupport::Bytes& request, int) -> std::vector<testsupport::FakeUDPServer::Reply> {
          const auto r = testsupport::ParseRequest(request);
          // Requests other than Allocate get no reply.
          if (stunmsg::MethodOf(r.msg.type) != stunmsg::MethodAllocate) return {};
          // Every Allocate, signed or not, gets a 401. The check therefore fails at its signed
          // Allocate, and the cause depends only on which credentials were used.
          return {{testsupport::Unauthorized(r.msg.transactionID)}};
        });
    auto creds = std::make_shared<Credentials>();
    creds->user = "demo";
    if (c.sharedSecret) {
      creds->sharedSecret = credentials::Secret(secret);
      // With ttl 3600s and separator "/", the user name becomes "<expiry>/demo", where the expiry
      // is about an hour from now.
      creds->ttl = 3600s;
      creds->separator = "/";
      creds->source = "secret file /s";
    } else {
      creds->password = credentials::Secret(password);
      creds->source = "password file /p";
    }
    Lines log;
    auto settings = std::make_shared<Settings>();
    settings->timeout = 2s;
    settings->credentials = creds;
    settings->log = log.Logger();
    // before and after bracket the check to the second, so the made expiry must lie within
    // [before+3600s, after+3600s].
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto got = runOnLoop(("turn:127.0.0.1:" + std::to_string(server.Port())).c_str(), settings);
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(got) << got.Err().Message();
    ASSERT_TRUE(got->turn);
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->cause ? got->cause->id : "", c.wantCause);

    std::vector<std::string> users;
    // Collects the USERNAME of every request the server saw, skipping requests that carry none.
    for (const auto& d : server.Received()) {
      const auto r = testsupport::ParseRequest(d.bytes);
      if (const auto* u = r.msg.Find(stunmsg::AttrUsername)) users.emplace_back(u->value.begin(), u->value.end());
    }
    ASSERT_FALSE(users.empty());
    if (c.sharedSecret) {
      ASSERT_TRUE(got->restExpiry);
      EXPECT_GE(*got->restExpiry, before + 3600s);
      EXPECT_LE(*got->restExpiry, after + 3600s);
      // The expiry in the user name sent is the same one the Result reports.
      EXPECT_EQ(users.front(), std::to_string(got->restExpiry->time_since_epoch().count()) + "/demo");
    } else {
      EXPECT_FALSE(got->restExpiry);
      EXPECT_EQ(users.front(), "demo");
    }
    EXPECT_NE(log.text.find(c.wantLog), std::string::npos) << log.text;
    // Neither the secret nor the password may reach the log, whichever path made the credentials.
    EXPECT_EQ(log.text.find(secret), std::string::npos) << log.text;
    EXPECT_EQ(log.text.find(password), std::string::npos) << log.text;
  }
}

// Credentials that cannot be made leave the check unrun, with the reason as its cause.
TEST(Run, ShowsCredentialsThatCannotBeMadeAsNotRun) {
  auto creds = std::make_shared<Credentials>();
  creds->user = "demo";
  creds->sharedSecret = credentials::Secret("shared-Secret-31c7");
  // An empty separator makes credential making fail before anything is dialled.
  creds->separator = "";
  Lines log;
  auto settings = std::make_shared<Settings>();
  settings->credentials = creds;
  settings->log = log.Logger();
  // This port is never dialled, since the check stops at its credentials.
  auto got = runOnLoop("turn:127.0.0.1:9", settings);
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_FALSE(got->turn);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->cause, (diagnosis::Cause{"not_run", "make REST API credentials: separator is empty"}));
  // No check ran, so no time was counted.
  EXPECT_EQ(got->total, 0ns);
  // The error goes to the log at error level, under the logger's name.
  EXPECT_NE(log.text.find("probe ERROR: "), std::string::npos) << log.text;
  EXPECT_NE(log.text.find(" make REST API credentials: separator is empty\n"), std::string::npos) << log.text;
}

}  // namespace
}  // namespace targetcheck
