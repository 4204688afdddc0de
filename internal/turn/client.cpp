#include "internal/turn/client.h"

#include <signal.h>

#include <optional>
#include <utility>

#include "internal/base/ipaddr/ipaddr.h"
#include "internal/output/formatter.h"
#include "internal/wire/turnclient/turnclient.h"
#include "internal/base/text/text.h"
#include "internal/wire/transport/transport.h"

namespace turn {
namespace {

constexpr auto defaultTimeout = std::chrono::seconds(5);

constexpr std::string_view stageConnect = "failed to connect to TURN server";
constexpr std::string_view stageDeadline = "failed to set deadline";
constexpr std::string_view stageCreate = "failed to create TURN client";
constexpr std::string_view stageListen = "failed to listen for TURN responses";
constexpr std::string_view stageAllocate = "failed to allocate relay address";
constexpr std::string_view textCredentials = "TURN username and password are required";
constexpr std::string_view textLocalIPv4 = "TURN requires a valid IPv4 local IP, got ";
constexpr std::string_view textProtocol = "unsupported TURN protocol: ";
constexpr std::string_view lifetimeUnknown = "unknown";

}  // namespace

Client::Client(std::string serverAddr, std::string username, std::string password, std::string protocol,
               std::chrono::nanoseconds timeout, std::string localIP)
    : serverAddr_(std::move(serverAddr)),
      username_(std::move(username)),
      password_(std::move(password)),
      protocol_(std::move(protocol)),
      timeout_(timeout),
      localIP_(std::move(localIP)) {}

Client NewClient(std::string serverAddr, std::string username, std::string password, std::string protocol,
                 std::chrono::nanoseconds timeout, std::string localIP) {
  if (protocol.empty()) protocol = "udp";
  protocol = text::ToLower(protocol);
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = defaultTimeout;
  return Client(std::move(serverAddr), std::move(username), std::move(password), std::move(protocol), timeout,
                std::move(localIP));
}

errors::Expected<Client::Connection> Client::connect(const deadline::Scope& scope) const {
  std::optional<ipaddr::Addr> local;
  if (!localIP_.empty()) {
    auto parsed = ipaddr::Parse(localIP_);
    if (parsed) local = parsed->Unmap4();
    if (!local) return errors::NewError(std::string(textLocalIPv4) + text::Quote(localIP_));
  }
  if (protocol_ != "udp" && protocol_ != "tcp") {
    return errors::NewError(std::string(textProtocol) + text::Quote(protocol_));
  }

  if (protocol_ == "tcp") {
    auto stream = sockets::DialTCP("tcp4", serverAddr_, local, ipaddr::Family::V4, scope);
    if (!stream) return stream.Err();
    ipaddr::Endpoint server = (*stream)->RemoteAddr();
    return Connection{transport::NewStreamConn(std::move(stream.Value())), server};
  }

  // The connected socket only finds the server and the local address the system uses
  // towards it; the transport is a fresh unconnected socket on that address, so that it
  // can send to and receive from any endpoint.
  ipaddr::Endpoint server;
  ipaddr::Addr localAddr;
  {
    auto probe = sockets::DialUDP("udp4", serverAddr_, local, ipaddr::Family::V4, scope);
    if (!probe) return probe.Err();
    server = (*probe)->RemoteAddr();
    localAddr = (*probe)->LocalAddr().ip;
  }
  if (scope.Ended()) return scope.Err();
  auto bound = sockets::ListenUDP(scope.Loop(), "udp4", ipaddr::Endpoint{localAddr, 0});
  if (!bound) return bound.Err();
  return Connection{transport::NewDatagramConn(std::move(bound.Value())), server};
}

namespace {

// How long a release waits for its answer, at most.
constexpr auto releaseWait = std::chrono::milliseconds(200);

// Releases the allocation that the server may hold, whatever ended the test. In time, the
// Refresh's answer is awaited for a moment, so that the server has taken it; once the time
// limit has passed, or a signal asks the program to end, it is sent once with the transport's
// deadline lifted for that send, and nobody waits.
void release(const deadline::Scope& scope, turnclient::Client& client, transport::PacketConn& conn, bool interrupted) {
  // Its errors change nothing: the test's outcome is decided by now.
  if (scope.Ended() || interrupted) {
    if (conn.SetDeadline(std::nullopt)) (void)client.Release(std::nullopt);
    return;
  }
  auto until = scope.Loop().Now() + releaseWait;
  if (auto d = scope.Deadline(); d && *d < until) until = *d;
  (void)client.Release(until);
}

}  // namespace

Result Client::Test(const deadline::Scope& parent) const {
  Result res;
  res.Timestamp = std::chrono::system_clock::now();
  res.Server = serverAddr_;
  res.Protocol = protocol_;
  const auto start = std::chrono::steady_clock::now();

  // Declared before the scope: the close-on-end callback uses them, so they outlive its
  // registration.
  std::unique_ptr<transport::PacketConn> transport;
  std::unique_ptr<turnclient::Client> client;
  std::unique_ptr<turnclient::Relay> relay;
  std::optional<deadline::Scope> scope;
  std::optional<deadline::Scope::CallbackID> onEnd;
  // While the server may hold an allocation of this test, an interrupt or a termination
  // request first releases it; the signal then ends the process as it would have.
  std::unique_ptr<eventloop::Signals> signals;
  std::optional<int> caught;

  auto body = [&]() {
    scope.emplace(parent, timeout_);
    if (scope->Ended()) {
      res.Error = scope->Err().Message();
      return;
    }
    if (username_.empty() || password_.empty()) {
      res.Error = textCredentials;
      return;
    }

    auto conn = connect(*scope);
    if (!conn) {
      res.Error = deadline::FailureText(*scope, stageConnect, conn.Err());
      return;
    }
    transport = std::move(conn->transport);
    const ipaddr::Endpoint server = conn->server;

    if (auto set = transport->SetDeadline(scope->Deadline()); !set) {
      res.Error = deadline::FailureText(*scope, stageDeadline, set.Err());
      return;
    }
    res.LocalIP = ipaddr::Format(transport->LocalAddr().ip);

    turnclient::Config cfg;
    cfg.stunServerAddr = ipaddr::FormatEndpoint(server);
    cfg.turnServerAddr = cfg.stunServerAddr;
    cfg.username = username_;
    cfg.password = std::make_shared<const secret::Secret>(password_);
    cfg.conn = transport.get();
    cfg.loop = &scope->Loop();
    if (initialRTO_) cfg.rto = *initialRTO_;
    auto created = turnclient::Client::New(std::move(cfg));
    if (!created) {
      res.Error = deadline::FailureText(*scope, stageCreate, created.Err());
      return;
    }
    client = std::move(created.Value());

    // At the deadline the client's pending requests end. The transport stays open: the
    // allocation that the server may hold is still to be released through it.
    turnclient::Client* c = client.get();
    onEnd = scope->OnEnd([c] { c->Close(); });
    if (scope->Ended()) {
      res.Error = scope->Err().Message();
      return;
    }

    if (auto listening = client->Listen(); !listening) {
      res.Error = deadline::FailureText(*scope, stageListen, listening.Err());
      return;
    }
    auto catching = eventloop::Signals::Catch(scope->Loop(), {SIGINT, SIGTERM, SIGHUP}, [&caught, c](int signo) {
      if (!caught) caught = signo;
      c->Close();
    });
    if (!catching) {
      res.Error = deadline::FailureText(*scope, stageAllocate, catching.Err());
      return;
    }
    signals = std::move(catching.Value());
    auto allocated = client->Allocate();
    if (!allocated) {
      res.Error = deadline::FailureText(*scope, stageAllocate, allocated.Err());
      return;
    }
    relay = std::move(allocated.Value());

    const ipaddr::Endpoint relayed = relay->RelayedAddr();
    res.RelayedIP = ipaddr::Format(relayed.ip);
    res.RelayedPort = relayed.port;
    res.Lifetime = lifetimeUnknown;
    if (scope->Ended()) {
      res.Error = scope->Err().Message();
      return;
    }
    res.Success = true;
  };
  body();

  // Clean-ups in order: release the allocation while the transport is still open, withdraw
  // the callback, close the client, close the transport, release the scope, take the time.
  if (client && client->MayHoldAllocation()) release(*scope, *client, *transport, caught.has_value());
  if (onEnd) scope->Withdraw(*onEnd);
  if (client) client->Close();
  if (transport) {
    // An orderly end of a stream: the server reads its end instead of a reset.
    (void)transport->CloseWrite();
    transport->Close();
  }
  signals.reset();
  if (caught) eventloop::Reraise(*caught);
  scope.reset();
  relay.reset();
  client.reset();
  transport.reset();
  res.Duration = output::DurationText(std::chrono::steady_clock::now() - start);
  return res;
}

}  // namespace turn
