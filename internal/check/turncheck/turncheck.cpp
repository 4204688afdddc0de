#include "internal/check/turncheck/turncheck.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "internal/base/eventloop/eventloop.h"
#include "internal/check/stuncheck/stuncheck.h"
#include "internal/wire/turnclient/turnclient.h"
#include "internal/base/sockets/sockets.h"
#include "internal/base/task/task.h"
#include "internal/wire/stunmsg/stunmsg.h"
#include "internal/wire/transport/transport.h"

namespace turncheck {
namespace {

constexpr std::array<std::string_view, StageCount> stageNames = {
    "resolve", "connect", "handshake", "allocate A", "allocate B", "permissions", "channel bind", "round trip", "release",
};

// How often a check waiting for the run's bandwidth looks again.
constexpr auto bandwidthPoll = std::chrono::milliseconds(50);

// How long the releases wait for their answers, at most, both together.
constexpr auto releaseWait = std::chrono::milliseconds(200);

constexpr std::string_view probeText = "probe";

// The answer to an Allocate from a 5-tuple that the server holds an allocation for already.
constexpr int allocationMismatchCode = 437;

// One client's way to the server and what it holds there. Members in acquisition order.
struct Side {
  // A secured transport's socket between its dial and its handshake.
  std::unique_ptr<sockets::Conn> socket;
  std::unique_ptr<transport::PacketConn> conn;
  std::unique_ptr<turnclient::Client> client;
  std::unique_ptr<turnclient::Relay> relay;
};

// A step's failure: the scope's error once the deadline has passed (whatever low-level error
// that caused), the step's own error before; who names the client when given. The kind and
// code stay those of what ended the step, whatever names it.
errors::Error failure(const deadline::Scope& scope, std::string_view who, const errors::Error& err) {
  if (!who.empty()) return deadline::Failure(scope, who, err);
  return scope.Ended() ? scope.Err() : err;
}

// The server as the dials and the TURN client take it: "192.0.2.1:3478", "[2001:db8::1]:3478",
// and a link-local IPv6 address with its zone's index, "[fe80::1%2]:3478".
std::string dialText(const ipaddr::Endpoint& server) {
  if (!server.ip.Is6() || server.zone == 0) return ipaddr::FormatEndpoint(server);
  return "[" + ipaddr::Format(server.ip) + "%" + std::to_string(server.zone) + "]:" + std::to_string(server.port);
}

// Opens the transport to server for one client, from local when given. The transport is of the
// server's family: "udp4" or "udp6", "tcp4" or "tcp6". A secured transport stops at its socket,
// connected over UDP too, for the handshake to take.
task::Task<errors::Expected<void>> dialSide(const Options& o, ipaddr::Endpoint server, std::optional<ipaddr::Addr> local,
                                            const deadline::Scope& scope, Side& side) {
  const std::string serverText = dialText(server);
  const bool v6 = server.ip.Is6();
  const ipaddr::Family family = v6 ? ipaddr::Family::V6 : ipaddr::Family::V4;
  if (o.transport == Transport::TCP) {
    auto stream = co_await sockets::AsyncDialTCP(v6 ? "tcp6" : "tcp4", serverText, local, family, scope);
    if (!stream) co_return stream.Err();
    // Writes never wait on the loop that other checks share: what the socket cannot take
    // waits in its queue.
    (*stream)->SetQueuedWrites();
    // Small messages go out at once: Nagle's wait for an acknowledgement would add the peer's
    // delayed-ACK time to round trips and releases.
    const int one = 1;
    (void)setsockopt((*stream)->FD(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (o.tls) {
      side.socket = std::move(stream.Value());
      co_return errors::Expected<void>();
    }
    side.conn = transport::NewStreamConn(std::move(stream.Value()), transport::ShortFrames::ChannelHeader,
                                         transport::ChannelRange::Narrow);
    co_return errors::Expected<void>();
  }
  const std::string network = v6 ? "udp6" : "udp4";
  auto connected = co_await sockets::AsyncDialUDP(network, serverText, local, family, scope);
  if (!connected) co_return connected.Err();
  (*connected)->SetQueuedWrites();
  // A DTLS session has one peer, the server, so its socket stays connected.
  if (o.tls) {
    side.socket = std::move(connected.Value());
    co_return errors::Expected<void>();
  }
  // A TURN client talks to its server alone, relayed data included, so its socket stays
  // connected too: the kernel then hands it the ICMP error that a datagram to a closed port
  // brings back, as a refused receive, and drops datagrams from anywhere else.
  side.conn = transport::NewDatagramConn(std::move(connected.Value()));
  co_return errors::Expected<void>();
}

// Runs the handshake on side's socket. The session becomes side's transport when the server
// passed (or insecure let its certificate's faults pass); else the handshake's text fails it.
// What the handshake showed goes to shown when given.
task::Task<errors::Expected<void>> secureSide(const Options& o, const deadline::Scope& scope, Side& side,
                                              tls::Result* shown) {
  auto done = co_await tls::AsyncHandshake(std::move(side.socket), *o.tls, scope);
  if (!done) co_return done.Err();
  if (shown) {
    shown->facts = done->facts;
    shown->faults = done->faults;
  }
  side.conn = done->TakePacketConn(transport::ShortFrames::ChannelHeader, transport::ChannelRange::Narrow);
  if (!side.conn) co_return errors::NewError(errors::Kind::Protocol, tls::FaultsText(done->faults));
  co_return errors::Expected<void>();
}

// Starts side's TURN client on its transport.
errors::Expected<void> startClient(const Options& o, ipaddr::Endpoint server, const deadline::Scope& scope, Side& side,
                                   std::function<void()> onChallenge) {
  if (auto set = side.conn->SetDeadline(scope.Deadline()); !set) return set.Err();
  const std::string serverText = dialText(server);
  turnclient::Config cfg;
  cfg.stunServerAddr = serverText;
  cfg.turnServerAddr = serverText;
  cfg.username = o.username;
  cfg.password = o.password;
  cfg.conn = side.conn.get();
  cfg.stream = o.transport == Transport::TCP;
  cfg.loop = &scope.Loop();
  cfg.stopAtUnsignedGrant = true;
  cfg.onChallenge = std::move(onChallenge);
  cfg.requestedAddressFamily = o.relayFamily;
  cfg.dontFragment = o.dontFragment;
  cfg.logger = o.logger;
  cfg.software = o.software;
  turnclient::KeepToTheRFCs(cfg);
  auto created = turnclient::Client::New(std::move(cfg));
  if (!created) return created.Err();
  side.client = std::move(created.Value());
  return side.client->Listen();
}

// A client's whole way in at once, its handshake included: for a client made again after a 437.
task::Task<errors::Expected<void>> connectSide(const Options& o, ipaddr::Endpoint server,
                                               std::optional<ipaddr::Addr> local, const deadline::Scope& scope,
                                               Side& side, std::function<void()> onChallenge) {
  if (auto dialled = co_await dialSide(o, server, local, scope, side); !dialled) co_return dialled;
  if (o.tls) {
    if (auto secured = co_await secureSide(o, scope, side, nullptr); !secured) co_return secured;
  }
  co_return startClient(o, server, scope, side, std::move(onChallenge));
}

using Granted = errors::Expected<std::unique_ptr<turnclient::Relay>>;

// The client's requests, awaited.
task::Task<Granted> allocate(eventloop::Loop& loop, turnclient::Client& client) {
  co_return co_await task::Callback<Granted>(loop, [&client](auto done) { client.StartAllocate(std::move(done)); });
}

task::Task<errors::Expected<void>> request(eventloop::Loop& loop,
                                           std::function<void(turnclient::Client::RequestDone)> start) {
  co_return co_await task::Callback<errors::Expected<void>>(loop, std::move(start));
}

// Closes what side holds, as the end of a check does: the client, then the transport (a
// stream with an orderly end), then frees it all. The messages its client dropped count in res.
void closeSide(Result& res, Side& side) {
  if (side.client) res.strays += side.client->StrayCount();
  if (side.client) side.client->Close();
  if (side.conn) {
    (void)side.conn->CloseWrite();
    side.conn->Close();
  }
  side.relay.reset();
  side.client.reset();
  side.conn.reset();
  side.socket.reset();
}

uint64_t nanosOf(eventloop::TimePoint t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// PADDING, whose bytes make the Binding request to the echo peer as large as any answer it
// may give: 20 bytes of header and an XOR-MAPPED-ADDRESS of up to 24.
constexpr uint16_t attrPadding = 0x0026;
constexpr size_t peerPaddingSize = 24;

// The Binding request that asks the echo peer which address the relayed datagrams come from.
std::vector<uint8_t> peerRequest(const stunmsg::TransactionID& id) {
  const std::array<uint8_t, peerPaddingSize> zeros{};
  stunmsg::Builder b(stunmsg::MessageType(stunmsg::MethodBinding, stunmsg::Class::Request), id);
  b.Add(attrPadding, zeros);
  return b.Bytes();
}

// What data from the echo peer says of the request id: the address it saw (saw set), the
// request itself sent back, or nothing yet.
PeerView peerAnswer(std::span<const uint8_t> data, const stunmsg::TransactionID& id, ipaddr::Endpoint& saw) {
  auto msg = stunmsg::Decode(data);
  if (!msg || msg->transactionID != id || stunmsg::MethodOf(msg->type) != stunmsg::MethodBinding) {
    return PeerView::NoAnswer;
  }
  if (stunmsg::ClassOf(msg->type) == stunmsg::Class::Request) return PeerView::EchoOnly;
  if (stunmsg::ClassOf(msg->type) != stunmsg::Class::Success) return PeerView::NoAnswer;
  auto mapped = stunmsg::ReadXORMappedAddress(*msg);
  if (!mapped) return PeerView::NoAnswer;
  saw = *mapped;
  return PeerView::Seen;
}

}  // namespace

std::string_view StageName(Stage stage) { return stageNames[static_cast<size_t>(stage)]; }

std::optional<int> Result::ErrorCode() const {
  if (!failed) return std::nullopt;
  const auto& error = At(*failed).error;
  if (!error || error->kind() != errors::Kind::ErrorResponse) return std::nullopt;
  return error->stunCode();
}

double Result::Loss() const {
  if (sent == 0) return 0;
  return 1.0 - static_cast<double>(received) / static_cast<double>(sent);
}

std::array<uint8_t, ProbeSize> EncodeProbe(const Probe& probe) {
  std::array<uint8_t, ProbeSize> out{};
  auto put = [&out](size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  };
  put(0, ProbeMagic, 4);
  put(4, probe.seq, 4);
  put(8, probe.sentNanos, 8);
  return out;
}

errors::Expected<Probe> DecodeProbe(std::span<const uint8_t> data, size_t want) {
  // The sizes of a short probe name the whole probe, not the field that ran out.
  if (data.size() < ProbeSize) {
    return errors::NewError(std::string(probeText) + ": need " + std::to_string(ProbeSize) + " bytes, have " +
                            std::to_string(data.size()));
  }
  stunmsg::Reader r(data);
  auto magic = r.U32();
  auto seq = r.U32();
  auto hi = r.U32();
  auto lo = r.U32();
  if (!magic || !seq || !hi || !lo) return errors::NewError(std::string(probeText) + ": truncated");
  if (*magic != ProbeMagic) {
    char hex[11];
    std::snprintf(hex, sizeof hex, "0x%08x", *magic);
    return errors::NewError(std::string(probeText) + ": bad marker " + hex);
  }
  if (data.size() != std::max(want, ProbeSize)) {
    return errors::NewError(std::string(probeText) + ": " + std::to_string(data.size()) + " bytes, want " +
                            std::to_string(std::max(want, ProbeSize)));
  }
  return Probe{*seq, (static_cast<uint64_t>(*hi) << 32) | *lo};
}

RTTStats Summarize(const std::vector<std::chrono::nanoseconds>& samples) {
  RTTStats s;
  if (samples.empty()) return s;
  s.min = *std::min_element(samples.begin(), samples.end());
  s.max = *std::max_element(samples.begin(), samples.end());
  double sum = 0;
  for (auto d : samples) sum += static_cast<double>(d.count());
  const double mean = sum / static_cast<double>(samples.size());
  double dev = 0;
  for (auto d : samples) dev += std::abs(static_cast<double>(d.count()) - mean);
  s.avg = std::chrono::nanoseconds(std::llround(mean));
  s.mdev = std::chrono::nanoseconds(std::llround(dev / static_cast<double>(samples.size())));
  return s;
}

double Shape::PacketRate() const {
  if (interval.count() <= 0) return 0;
  return static_cast<double>(burst) * 1e9 / static_cast<double>(interval.count());
}

double Shape::BitRate() const { return PacketRate() * static_cast<double>(size) * 8; }

std::chrono::nanoseconds Shape::SendTime() const {
  if (burst < 1 || count < 1) return std::chrono::nanoseconds(0);
  return interval * ((count + burst - 1) / burst);
}

namespace {

// "2.40": a figure for an error text.
std::string figure(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// "90 s", "2 h", "1.5 s".
std::string timeText(std::chrono::nanoseconds d) {
  if (d >= std::chrono::hours(1) && d % std::chrono::hours(1) == std::chrono::nanoseconds(0)) {
    return std::to_string(d / std::chrono::hours(1)) + " h";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(d.count()) / 1e9);
  return buf;
}

}  // namespace

errors::Expected<void> CheckShape(const Shape& shape, bool stream) {
  const size_t most = stream ? MaxSizeStream : MaxSizeUDP;
  if (shape.size > most) {
    return errors::NewError("datagram size " + std::to_string(shape.size) + " is over " + std::to_string(most) +
                            " bytes, the most over " + (stream ? "TCP and TLS" : "UDP"));
  }
  if (shape.size < ProbeSize) {
    return errors::NewError("datagram size " + std::to_string(shape.size) + " is under " + std::to_string(ProbeSize) +
                            " bytes");
  }
  if (shape.burst < 1) return errors::NewError("burst " + std::to_string(shape.burst) + ": want at least 1");
  if (shape.count < 1) return errors::NewError("count " + std::to_string(shape.count) + ": want at least 1");
  if (shape.interval.count() <= 0) return errors::NewError("interval " + timeText(shape.interval) + ": want more than 0");
  if (shape.PacketRate() > MaxPacketRate) {
    return errors::NewError("rate " + figure(shape.PacketRate()) + " datagrams/s is over " +
                            std::to_string(static_cast<int>(MaxPacketRate)) + " a second");
  }
  if (shape.BitRate() > MaxBitRate) {
    return errors::NewError("rate " + figure(shape.BitRate() / 1e6) + " Mbit/s is over " +
                            std::to_string(static_cast<int>(MaxBitRate / 1e6)) + " Mbit/s each way");
  }
  if (shape.SendTime() > MaxSendTime) {
    return errors::NewError("sending for " + timeText(shape.SendTime()) + " is over " + timeText(MaxSendTime));
  }
  return {};
}

bool Ledger::Take(double bitRate) {
  if (taken_ > 0 && taken_ + bitRate > MaxRunBitRate) return false;
  taken_ += bitRate;
  return true;
}

void Ledger::Give(double bitRate) { taken_ = std::max(0.0, taken_ - bitRate); }

void Ledger::Add(const ipaddr::Endpoint& server, int n) {
  for (auto& [s, held] : held_) {
    if (s == server) {
      held += n;
      return;
    }
  }
  held_.emplace_back(server, n);
}

int Ledger::Held(const ipaddr::Endpoint& server) const {
  for (const auto& [s, held] : held_) {
    if (s == server) return held;
  }
  return 0;
}

std::chrono::nanoseconds ListenWindow(std::chrono::nanoseconds pathRoundTrip, std::chrono::milliseconds grace) {
  return std::max<std::chrono::nanoseconds>(grace, 4 * pathRoundTrip);
}

namespace {

// The allocations a check holds, counted in the run's ledger while they are held.
struct Held {
  std::shared_ptr<Ledger> ledger;
  ipaddr::Endpoint server;
  int count = 0;
  void Add(const ipaddr::Endpoint& on) {
    server = on;
    ++count;
    if (ledger) ledger->Add(on, 1);
  }
  // The run's allocations on server besides these; nullopt without a ledger.
  std::optional<int> Others(const ipaddr::Endpoint& on) const {
    if (!ledger) return std::nullopt;
    return ledger->Held(on) - (on == server ? count : 0);
  }
  void Clear() {
    if (ledger && count > 0) ledger->Add(server, -count);
    count = 0;
  }
  ~Held() { Clear(); }
};

Shape shapeOf(const Options& o) { return Shape{o.count, o.size, o.burst, o.interval}; }

// The run's bandwidth a check has taken, given back when it goes.
struct Bandwidth {
  std::shared_ptr<Ledger> ledger;
  double taken = 0;
  ~Bandwidth() {
    if (ledger && taken > 0) ledger->Give(taken);
  }
};

// Everything one check holds, in the order in which it must outlive the rest: the scope goes
// first, then the timer, then the clients and transports.
struct Check {
  Check(const Options& options, const deadline::Scope& parent)
      : o(options),
        loop(parent.Loop()),
        stages(loop, res.stages, res.failed),
        scope(parent, o.timeout + (o.relayCheck ? shapeOf(o).SendTime() : std::chrono::nanoseconds(0))) {}

  const Options& o;
  Result res;
  eventloop::Loop& loop;
  stagetimer::Recorder<Stage, StageCount> stages;
  Side a, b;
  std::optional<deadline::Scope::CallbackID> onEnd;
  std::vector<std::optional<std::chrono::nanoseconds>> rtts;
  bool challenged = false;
  eventloop::TimePoint challengedAt{};
  Held held{o.ledger, {}, 0};
  // The round trip's figures as echoes arrive: the previous echo's transit time and the
  // jitter so far; the bytes each way and their last arrivals.
  std::optional<std::chrono::nanoseconds> lastTransit;
  double jitter = 0;
  int64_t bytesOut = 0, bytesBack = 0;
  eventloop::TimePoint firstSend{}, lastOut{}, lastBack{};
  deadline::Scope scope;
};

// The 486 an Allocate got, with the allocations held at that moment.
void noteQuota(Check& c, const Side& side) {
  if (side.client->LastErrorCode() != stunmsg::Code::AllocationQuotaReached) return;
  c.res.quotaHeld = QuotaHeld{c.held.count, c.held.Others(c.res.server)};
}

// What client A's Allocate and the request of the other service share while both may run.
struct Watched {
  std::optional<Granted> granted;
  task::Event* wake = nullptr;  // nullptr once the awaiting task has gone
  bool bindingDone = false;
  bool bindingAnswered = false;
};

// One Binding request to server on a new transport of the check's kind: answered (a success or
// an error response) or not.
task::Task<void> askBinding(Options o, ipaddr::Endpoint server, std::optional<ipaddr::Addr> local,
                            const deadline::Scope& scope, std::shared_ptr<Watched> watched) {
  stuncheck::Options so;
  so.server = dialText(server);
  so.transport = o.transport;
  so.tls = o.tls;
  so.localIP = local;
  so.timeout = o.timeout;
  so.software = o.software;
  so.otherServiceAfter = std::chrono::milliseconds(0);
  auto r = co_await stuncheck::AsyncRun(std::move(so), scope);
  const auto& b = r.At(stuncheck::Stage::Binding);
  watched->bindingAnswered =
      b.outcome == Outcome::OK || (b.error && b.error->kind() == errors::Kind::ErrorResponse && !scope.Ended());
}

// Client A's Allocate. When neither an answer nor the challenge has come after
// otherServiceAfter (at most half the time left), one Binding request goes to the server on a
// new transport of the same kind; when that was answered and the Allocate is still unanswered
// at the deadline, the server speaks STUN, not TURN, there (turnDisabled). The Binding's task
// has ended when this returns.
task::Task<Granted> allocateA(Check& c, ipaddr::Endpoint server, std::optional<ipaddr::Addr> local) {
  eventloop::Loop& loop = c.loop;
  auto watched = std::make_shared<Watched>();
  task::Event wake(loop);
  watched->wake = &wake;
  c.a.client->StartAllocate([watched](Granted g) {
    if (!watched->wake || watched->granted) return;
    watched->granted.emplace(std::move(g));
    watched->wake->Set();
  });
  std::unique_ptr<deadline::Scope> bindingScope;
  eventloop::Timer later;
  if (!watched->granted && c.o.otherServiceAfter.count() > 0) {
    auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(c.o.otherServiceAfter);
    if (auto d = c.scope.Deadline()) after = std::min(after, (*d - loop.Now()) / 2);
    later.Start(loop, loop.Now() + after, [&c, &bindingScope, watched, server, local] {
      if (watched->granted || c.challenged || c.scope.Ended()) return;
      bindingScope = std::make_unique<deadline::Scope>(c.scope, c.o.timeout);
      task::Start(askBinding(c.o, server, local, *bindingScope, watched), [watched](std::exception_ptr) {
        watched->bindingDone = true;
        if (watched->wake) watched->wake->Set();
      });
    });
  }
  // The Allocate keeps its whole time: a slow answer is an answer. The deadline ends it (the
  // client is closed then), or the server's end of the stream, and only then does an answered
  // Binding name the server.
  while (!watched->granted) {
    co_await wake.Wait();
    wake.Reset();
  }
  later.Stop();
  // Unanswered until the deadline, or until the server closed the stream on it.
  const Granted& allocated = *watched->granted;
  const bool unanswered = !allocated && !c.challenged &&
                          (c.scope.Ended() || allocated.Err().kind() == errors::Kind::Closed);
  if (unanswered && bindingScope) {
    while (!watched->bindingDone) {
      co_await wake.Wait();
      wake.Reset();
    }
  }
  if (unanswered && watched->bindingDone && watched->bindingAnswered) c.res.turnDisabled = true;
  if (bindingScope) {
    bindingScope->Cancel(errors::NewError(errors::Kind::Cancelled, "the Allocate was answered"));
    while (!watched->bindingDone) {
      co_await wake.Wait();
      wake.Reset();
    }
  }
  watched->wake = nullptr;
  Granted got = std::move(*watched->granted);
  co_return got;
}

// A 437 to an Allocate says that the server holds an allocation for this 5-tuple already
// (one left by an earlier run from the same port, say); only a new local port makes a new
// 5-tuple.
bool mismatched(const Check& c, const Side& side, const Granted& got) {
  return !got && side.client->LastErrorCode() == allocationMismatchCode && !c.scope.Ended() &&
         !side.client->MayHoldAllocation();
}

// Gives side a new transport and client. The new transport is opened before the old one
// closes, so that its port differs.
task::Task<errors::Expected<void>> renew(Check& c, ipaddr::Endpoint server, std::optional<ipaddr::Addr> local,
                                         Side& side, std::function<void()> challengeHook) {
  Side fresh;
  if (auto opened = co_await connectSide(c.o, server, local, c.scope, fresh, std::move(challengeHook)); !opened) {
    closeSide(c.res, fresh);
    co_return opened;
  }
  closeSide(c.res, side);
  side = std::move(fresh);
  if (c.scope.Ended()) co_return c.scope.Err();
  co_return errors::Expected<void>();
}

// The alternate server of the error answer that ended a request, for the diagnosis.
void keepAnswer(Result& res, const Side& side) {
  res.alternateServer = side.client->LastAlternateServer();
}

// Client B's allocation, the far end of a round trip between two allocations. Returns true when
// it failed, the stage recorded.
task::Task<bool> allocateB(Check& c, ipaddr::Endpoint server, std::optional<ipaddr::Addr> local) {
  c.stages.Begin();
  auto allocB = co_await allocate(c.loop, *c.b.client);
  if (mismatched(c, c.b, allocB)) {
    if (auto renewed = co_await renew(c, server, local, c.b, nullptr); !renewed) {
      c.stages.Fail(Stage::AllocateB, failure(c.scope, "", renewed.Err()));
      co_return true;
    }
    allocB = co_await allocate(c.loop, *c.b.client);
  }
  if (!allocB) {
    keepAnswer(c.res, c.b);
    noteQuota(c, c.b);
    c.stages.Fail(Stage::AllocateB, failure(c.scope, "", allocB.Err()));
    co_return true;
  }
  c.b.relay = std::move(allocB.Value());
  c.held.Add(c.res.server);
  c.res.relayedB = c.b.relay->RelayedAddr();
  c.stages.Pass(Stage::AllocateB);
  co_return false;
}

// The stages up to the round trip; the first failure ends them.
task::Task<void> runStages(Check& c) {
  const Options& o = c.o;
  Result& res = c.res;
  auto& stages = c.stages;
  const deadline::Scope& scope = c.scope;
  eventloop::Loop& loop = c.loop;
  Side& a = c.a;
  Side& b = c.b;

  stages.Begin();
  if (scope.Ended()) co_return stages.Fail(Stage::Resolve, scope.Err());
  if (!o.username.empty() && (!o.password || o.password->Empty())) co_return stages.Fail(Stage::Resolve, errors::NewError(std::string(CredentialsText)));
  if (o.count < 1) co_return stages.Fail(Stage::Resolve, errors::NewError(std::string(CountText)));
  if (o.relayCheck) {
    if (auto shaped = CheckShape(shapeOf(o), o.transport == Transport::TCP); !shaped) {
      co_return stages.Fail(Stage::Resolve, shaped.Err());
    }
  }
  // The family of the transport: the one asked for, else the local IP's, else whichever the
  // resolver gives first.
  std::optional<ipaddr::Addr> local;
  std::optional<ipaddr::Family> family = o.transportFamily;
  if (o.localIP) {
    local = o.localIP->Unmap4().value_or(*o.localIP);
    if (o.transportFamily == ipaddr::Family::V4 && !local->Is4()) {
      co_return stages.Fail(Stage::Resolve, errors::NewError(std::string(LocalIPv4Text)));
    }
    if (o.transportFamily == ipaddr::Family::V6 && !local->Is6()) {
      co_return stages.Fail(Stage::Resolve, errors::NewError(std::string(LocalIPv6Text)));
    }
    family = local->Is4() ? ipaddr::Family::V4 : ipaddr::Family::V6;
  }
  auto resolved = co_await sockets::AsyncResolve(o.server, family, scope);
  if (!resolved) co_return stages.Fail(Stage::Resolve, failure(scope, "", resolved.Err()));
  const ipaddr::Endpoint server = resolved->front();
  res.server = server;
  // An echo peer is reached from the relay, so it is of the relayed addresses' family.
  if (!o.peer.empty()) {
    const auto peerFamily = o.relayFamily.value_or(ipaddr::Family::V4);
    auto peer = co_await sockets::AsyncResolve(o.peer, peerFamily, scope);
    if (!peer) co_return stages.Fail(Stage::Resolve, failure(scope, PeerText, peer.Err()));
    res.peer = peer->front();
  }
  const bool toPeer = !o.peer.empty();
  // Client B's server: another node with crossServer, else the same one.
  ipaddr::Endpoint serverB = server;
  if (!o.crossServer.empty() && o.relayCheck && !toPeer) {
    auto cross = co_await sockets::AsyncResolve(o.crossServer, server.ip.Is4() ? ipaddr::Family::V4 : ipaddr::Family::V6,
                                                scope);
    if (!cross) co_return stages.Fail(Stage::Resolve, failure(scope, ClientBText, cross.Err()));
    serverB = cross->front();
    res.crossServer = serverB;
  }
  stages.Pass(Stage::Resolve);

  stages.Begin();
  auto onChallenge = [&c] {
    c.challenged = true;
    c.challengedAt = c.loop.Now();
  };
  const bool twoClients = o.relayCheck && !toPeer;
  if (auto opened = co_await dialSide(o, server, local, scope, a); !opened) {
    co_return stages.Fail(Stage::Connect, failure(scope, o.relayCheck ? ClientAText : "", opened.Err()));
  }
  res.localA = a.socket ? a.socket->LocalAddr() : a.conn->LocalAddr();
  if (twoClients) {
    if (auto opened = co_await dialSide(o, serverB, local, scope, b); !opened) {
      co_return stages.Fail(Stage::Connect, failure(scope, ClientBText, opened.Err()));
    }
  }
  // The TURN clients start on their transports, plain ones in the connect stage and secured
  // ones once their handshakes are done; a failure to start fails that stage.
  auto startClients = [&](Stage stage) -> std::optional<errors::Error> {
    for (Side* side : {&a, &b}) {
      if (!side->conn) continue;
      std::function<void()> hook;
      if (side == &a) hook = onChallenge;
      if (auto started = startClient(o, side == &a ? server : serverB, scope, *side, std::move(hook)); !started) {
        return failure(scope, !twoClients ? "" : side == &a ? ClientAText : ClientBText, started.Err());
      }
    }
    if (scope.Ended()) return scope.Err();
    stages.Pass(stage);
    return std::nullopt;
  };
  if (!o.tls) {
    if (auto failed = startClients(Stage::Connect)) co_return stages.Fail(Stage::Connect, *failed);
    res.stages[static_cast<size_t>(Stage::Handshake)].outcome = Outcome::Skipped;
  } else {
    if (scope.Ended()) co_return stages.Fail(Stage::Connect, scope.Err());
    stages.Pass(Stage::Connect);
    stages.Begin();
    tls::Result shown;
    auto secured = co_await secureSide(o, scope, a, &shown);
    res.tls = shown.facts;
    res.tlsFaults = shown.faults;
    if (!secured) {
      // Without a handshake there are no facts to show.
      if (shown.faults.empty()) res.tls.reset();
      co_return stages.Fail(Stage::Handshake, failure(scope, "", secured.Err()));
    }
    // The stage's time covers client B's handshake too.
    if (twoClients) {
      if (auto securedB = co_await secureSide(o, scope, b, nullptr); !securedB) {
        co_return stages.Fail(Stage::Handshake, failure(scope, ClientBText, securedB.Err()));
      }
    }
    if (auto failed = startClients(Stage::Handshake)) co_return stages.Fail(Stage::Handshake, *failed);
  }
  // At the deadline the pending requests end; the transports stay open for the releases.
  // The sides' clients are looked up then: an Allocate retried from a new port replaces one.
  c.onEnd = scope.OnEnd([&a, &b] {
    for (Side* s : {&a, &b}) {
      if (s->client) s->client->Close();
    }
  });

  stages.Begin();
  eventloop::TimePoint allocateStart = loop.Now();
  auto allocA = co_await allocateA(c, server, local);
  if (mismatched(c, a, allocA)) {
    if (auto renewed = co_await renew(c, server, local, a, onChallenge); !renewed) {
      co_return stages.Fail(Stage::AllocateA, failure(scope, "", renewed.Err()));
    }
    res.localA = a.conn->LocalAddr();
    // The halves of the Allocate are those of the one that counts.
    c.challenged = false;
    allocateStart = loop.Now();
    allocA = co_await allocateA(c, server, local);
  }
  if (c.challenged) {
    res.challenge = c.challengedAt - allocateStart;
    res.signedRequest = loop.Now() - c.challengedAt;
  }
  if (!allocA) {
    keepAnswer(res, a);
    if (!scope.Ended() && a.client->GrantedUnsigned()) {
      res.openRelay = true;
      co_return stages.Fail(Stage::AllocateA, errors::NewError(std::string(OpenRelayText)));
    }
    if (res.turnDisabled) co_return stages.Fail(Stage::AllocateA, errors::NewError(std::string(TURNDisabledText)));
    noteQuota(c, a);
    co_return stages.Fail(Stage::AllocateA, failure(scope, "", allocA.Err()));
  }
  a.relay = std::move(allocA.Value());
  c.held.Add(res.server);
  res.relayedA = a.relay->RelayedAddr();
  stages.Pass(Stage::AllocateA);
  if (!o.relayCheck) {
    for (Stage st : {Stage::AllocateB, Stage::Permissions, Stage::ChannelBind, Stage::RoundTrip}) {
      res.stages[static_cast<size_t>(st)].outcome = Outcome::Skipped;
    }
    co_return;
  }

  // The far end of the round trip: client B's relayed address, or the echo peer.
  ipaddr::Endpoint far = res.peer;
  if (toPeer) {
    res.stages[static_cast<size_t>(Stage::AllocateB)].outcome = Outcome::Skipped;
  } else if (auto failed = co_await allocateB(c, serverB, local); failed) {
    co_return;
  } else {
    far = res.relayedB;
  }
  const ipaddr::Endpoint relayedA = res.relayedA;

  stages.Begin();
  if (auto p = co_await request(loop, [&](auto done) { a.client->StartCreatePermission(far.ip, done); }); !p) {
    keepAnswer(res, a);
    res.refusedPeer = far;
    co_return stages.Fail(Stage::Permissions, failure(scope, toPeer ? "" : ClientAText, p.Err()));
  }
  if (!toPeer) {
    if (auto p = co_await request(loop, [&](auto done) { b.client->StartCreatePermission(relayedA.ip, done); }); !p) {
      keepAnswer(res, b);
      res.refusedPeer = relayedA;
      co_return stages.Fail(Stage::Permissions, failure(scope, ClientBText, p.Err()));
    }
  }
  stages.Pass(Stage::Permissions);

  stages.Begin();
  if (auto bound = co_await request(loop, [&](auto done) { a.client->StartChannelBind(Channel, far, done); });
      !bound) {
    keepAnswer(res, a);
    co_return stages.Fail(Stage::ChannelBind, failure(scope, "", bound.Err()));
  }
  stages.Pass(Stage::ChannelBind);

  stages.Begin();
  c.rtts.assign(static_cast<size_t>(o.count), std::nullopt);
  const size_t size = std::max(o.size, ProbeSize);
  res.size = size;
  std::optional<errors::Error> sendErr;
  bool graceOver = false;
  // Set once the round trip is over: every echo back, the grace after the last send over, or
  // a send failed.
  task::Event over(loop);
  // The data handlers refer to this stage's own state: whichever way the stage ends, they go
  // before it does.
  struct Unhook {
    Side& a;
    Side& b;
    ~Unhook() {
      if (a.client) a.client->OnData(nullptr);
      if (b.client) b.client->OnData(nullptr);
    }
  } unhook{a, b};
  if (!toPeer) {
    b.client->OnData([&c, &b, relayedA, size](ipaddr::Endpoint peer, std::span<const uint8_t> data, bool) {
      if (peer != relayedA || !DecodeProbe(data, size)) return;
      c.bytesOut += static_cast<int64_t>(data.size());
      c.lastOut = c.loop.Now();
      // A lost echo is counted as loss; the send's own failure changes nothing else.
      (void)b.client->SendIndication(relayedA, data);
    });
  }
  // With an echo peer, a Binding request goes first, for the address the peer sees.
  std::optional<stunmsg::TransactionID> askID;
  if (toPeer) {
    auto id = stunmsg::NewTransactionID();
    if (id) askID = *id;
  }
  const auto done = [&c, &askID] {
    return c.res.received == c.o.count && (!askID || c.res.peerView != PeerView::NoAnswer);
  };
  a.client->OnData([&c, &over, &askID, &done, far, size](ipaddr::Endpoint peer, std::span<const uint8_t> data, bool) {
    if (peer != far) return;
    auto p = DecodeProbe(data, size);
    if (!p) {
      if (askID && c.res.peerView == PeerView::NoAnswer) {
        c.res.peerView = peerAnswer(data, *askID, c.res.peerSaw);
        if (done()) over.Set();
      }
      return;
    }
    if (p->seq >= c.rtts.size() || c.rtts[p->seq]) return;
    const uint64_t now = nanosOf(c.loop.Now());
    if (p->sentNanos > now) return;
    const std::chrono::nanoseconds transit(now - p->sentNanos);
    c.rtts[p->seq] = transit;
    ++c.res.received;
    if (c.lastTransit) {
      const double d = std::abs(static_cast<double>((transit - *c.lastTransit).count()));
      c.jitter += (d - c.jitter) / 16;
    }
    c.lastTransit = transit;
    c.bytesBack += static_cast<int64_t>(data.size());
    c.lastBack = c.loop.Now();
    if (done()) over.Set();
  });
  if (askID) {
    c.res.peerView = PeerView::NoAnswer;
    // A lost request is only a question unanswered.
    (void)a.client->SendChannelData(Channel, peerRequest(*askID));
  }
  // The wait for echoes after the last send follows the path's round trip, and leaves the
  // releases their time before the deadline.
  std::chrono::nanoseconds path = res.At(Stage::ChannelBind).duration;
  for (const auto& t : {res.challenge, res.signedRequest}) {
    if (t) path = std::min(path, *t);
  }
  const auto window = ListenWindow(path, o.grace);
  const eventloop::TimePoint first = loop.Now();
  c.firstSend = first;
  // The stage's own timer, stopped with it.
  eventloop::Timer sendTimer;
  std::vector<uint8_t> datagram(size, 0);
  const int burst = std::max(o.burst, 1);
  // Sends the next burst: its datagrams back to back, each with its own send time.
  std::function<void()> sendNext = [&]() {
    for (int i = 0; i < burst && res.sent < o.count; ++i) {
      const auto seq = static_cast<uint32_t>(res.sent);
      auto probe = EncodeProbe(Probe{seq, nanosOf(loop.Now())});
      std::copy(probe.begin(), probe.end(), datagram.begin());
      if (auto sent = a.client->SendChannelData(Channel, datagram); !sent) {
        sendErr = sent.Err();
        over.Set();
        return;
      }
      ++res.sent;
    }
    if (res.sent < o.count) {
      sendTimer.Start(loop, first + o.interval * (res.sent / burst), sendNext);
      return;
    }
    auto until = loop.Now() + window;
    if (auto d = scope.Deadline(); d && *d - releaseWait < until) until = std::max(loop.Now(), *d - releaseWait);
    sendTimer.Start(loop, until, [&graceOver, &over] {
      graceOver = true;
      over.Set();
    });
  };
  sendNext();
  co_await over.Wait(&scope);
  sendTimer.Stop();
  // A send that failed because the deadline passed is the deadline, whichever client sent.
  if (sendErr) {
    co_return stages.Fail(Stage::RoundTrip,
                          scope.Ended() ? scope.Err() : failure(scope, ClientAText, *sendErr));
  }
  if (res.sent < o.count || res.received == 0) {
    co_return stages.Fail(Stage::RoundTrip, scope.Ended() ? scope.Err() : errors::NewError(std::string(NoEchoText)));
  }
  stages.Pass(Stage::RoundTrip);
}

// Releases both allocations while the transports are open. In time, the answers are awaited
// for a moment so that the server has taken them; past the deadline each Refresh is sent once
// with the transport's deadline lifted, and nobody waits.
task::Task<void> release(Check& c) {
  const bool holdA = c.a.client && c.a.client->MayHoldAllocation();
  const bool holdB = c.b.client && c.b.client->MayHoldAllocation();
  if (!holdA && !holdB) co_return;
  c.stages.Begin();
  auto until = c.loop.Now() + releaseWait;
  if (auto d = c.scope.Deadline(); d && *d < until) until = *d;
  std::optional<errors::Error> releaseErr;
  for (auto [side, who, holds] : {std::tuple{&c.a, ClientAText, holdA}, std::tuple{&c.b, ClientBText, holdB}}) {
    if (!holds) continue;
    errors::Expected<void> released;
    if (c.scope.Ended()) {
      released = side->conn->SetDeadline(std::nullopt);
      if (released) released = side->client->Release(std::nullopt);
    } else {
      turnclient::Client& client = *side->client;
      released = co_await request(c.loop, [&](auto done) { client.StartRelease(until, done); });
    }
    if (!released && !releaseErr) releaseErr = deadline::Failure(c.scope, who, released.Err());
    (side == &c.a ? c.res.releaseA : c.res.releaseB) = side->client->LastRelease();
  }
  c.held.Clear();
  if (releaseErr) {
    c.stages.Fail(Stage::Release, *releaseErr);
  } else {
    c.stages.Pass(Stage::Release);
  }
}

}  // namespace

task::Task<Result> AsyncRun(Options options, const deadline::Scope& parent) {
  // The run's bandwidth: the check starts once the checks sending now leave room for its bit
  // rate. The wait counts against the run's time, not the check's own.
  Bandwidth bandwidth;
  const auto waitStart = parent.Loop().Now();
  if (options.relayCheck && options.ledger && CheckShape(shapeOf(options), true)) {
    const double bitRate = shapeOf(options).BitRate();
    while (true) {
      if (options.ledger->Take(bitRate)) {
        bandwidth.ledger = options.ledger;
        bandwidth.taken = bitRate;
        break;
      }
      if (!co_await task::Sleep(parent, parent.Loop().Now() + bandwidthPoll)) break;
    }
  }
  const auto waited = parent.Loop().Now() - waitStart;
  Check c(options, parent);
  c.res.bandwidthWait = waited;
  c.res.secured = options.tls.has_value();
  c.res.relayFamily = options.relayFamily;
  // An exception (out of memory, say) ends the stages, but never before every allocation the
  // server may hold has been released; it goes on to the caller after that.
  std::exception_ptr failure;
  try {
    co_await runStages(c);
    std::vector<std::chrono::nanoseconds> samples;
    for (const auto& r : c.rtts) {
      if (r) samples.push_back(*r);
    }
    if (!samples.empty()) {
      c.res.rtt = Summarize(samples);
      c.res.jitter = std::chrono::nanoseconds(std::llround(c.jitter));
      // Bits a second over the time from the first send to the way's last arrival, and at
      // least the time the sends were to take (a burst's echoes arrive at once); with an echo
      // peer the far end is not ours to count, and the echoes stand for both ways.
      const auto rate = [&c](int64_t bytes, eventloop::TimePoint last) -> std::optional<double> {
        const auto span = std::chrono::duration<double>(
                              std::max<std::chrono::nanoseconds>(last - c.firstSend, shapeOf(c.o).SendTime()))
                              .count();
        if (bytes <= 0 || span <= 0) return std::nullopt;
        return static_cast<double>(bytes) * 8 / span;
      };
      c.res.throughputBack = rate(c.bytesBack, c.lastBack);
      c.res.throughputOut = c.o.peer.empty() ? rate(c.bytesOut, c.lastOut) : c.res.throughputBack;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await release(c);
  } catch (...) {
    if (!failure) failure = std::current_exception();
    // The Refresh goes out once, unwaited, as at the deadline.
    for (Side* s : {&c.a, &c.b}) {
      try {
        if (s->client && s->client->MayHoldAllocation()) (void)s->client->Release(std::nullopt);
      } catch (...) {
      }
    }
  }

  // Then in order: withdraw the callback, close the clients, close the transports (a stream
  // with an orderly end, so the server reads its end rather than a reset), free everything.
  if (c.onEnd) c.scope.Withdraw(*c.onEnd);
  for (Side* s : {&c.a, &c.b}) {
    if (s->client) s->client->Close();
  }
  for (Side* s : {&c.a, &c.b}) {
    if (!s->conn) continue;
    (void)s->conn->CloseWrite();
    s->conn->Close();
  }
  for (Side* s : {&c.b, &c.a}) {
    if (s->client) c.res.strays += s->client->StrayCount();
    s->relay.reset();
    s->client.reset();
    s->conn.reset();
  }

  if (failure) std::rethrow_exception(failure);
  Result& res = c.res;
  res.ok = !res.failed;
  for (size_t i = 0; i + 1 < StageCount; ++i) {
    res.ok = res.ok && (res.stages[i].outcome == Outcome::OK || res.stages[i].outcome == Outcome::Skipped);
  }
  co_return std::move(res);
}

Result Run(const Options& options, const deadline::Scope& parent) {
  auto ran = task::Run(parent.Loop(), AsyncRun(options, parent));
  if (ran) return std::move(ran.Value());
  Result res;
  res.stages[static_cast<size_t>(Stage::Resolve)] = StageResult{Outcome::Failed, {}, ran.Err()};
  res.failed = Stage::Resolve;
  return res;
}

}  // namespace turncheck
