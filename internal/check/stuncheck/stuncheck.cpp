#include "internal/check/stuncheck/stuncheck.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/base/sockets/sockets.h"
#include "internal/base/task/task.h"
#include "internal/wire/stunmsg/stunmsg.h"
#include "internal/wire/transport/transport.h"

namespace stuncheck {
namespace {

using errors::Expected;
using errors::NewError;

constexpr std::array<std::string_view, StageCount> stageNames = {"resolve", "connect", "handshake", "binding"};

// Retransmission over UDP: the first interval, how many sends in all, and how many first
// intervals the last send is given before the transaction fails. A stream gets the same time
// for its single send.
constexpr std::chrono::milliseconds initialRTO{500};
constexpr int maxSends = 7;
constexpr int lastWaitRTOs = 16;

// The largest message one read takes.
constexpr size_t receiveBufferSize = 65535;

// The buffer every check of this thread reads into, made at the first read: a message is read
// and judged within one callback, never across a wait, so one serves them all, and a fleet of
// checks holds one rather than one each. Left uninitialised: zeroing 64 KiB is a good part of
// a one-target run's own work.
std::span<uint8_t> receiveBuffer() {
  thread_local std::unique_ptr<uint8_t[]> storage;
  if (!storage) storage.reset(new uint8_t[receiveBufferSize]);
  return {storage.get(), receiveBufferSize};
}

// MAPPED-ADDRESS families.
constexpr uint16_t familyIPv4 = 1;
constexpr uint16_t familyIPv6 = 2;

// When the send numbered attempt (from 0) goes out, from the first send: the interval starts
// at initialRTO and doubles after each send.
constexpr std::chrono::milliseconds sendOffset(int attempt) { return initialRTO * ((1 << attempt) - 1); }

// When an unanswered transaction fails, from the first send.
constexpr std::chrono::milliseconds giveUpAfter = sendOffset(maxSends - 1) + initialRTO * lastWaitRTOs;
static_assert(sendOffset(maxSends - 1) == std::chrono::milliseconds(31500));
static_assert(giveUpAfter == std::chrono::milliseconds(39500));

// A step's failure: the scope's error once the deadline has passed (whatever low-level error
// that caused), the step's own error before.
errors::Error failure(const deadline::Scope& scope, const errors::Error& err) {
  return scope.Ended() ? scope.Err() : err;
}

// The family of the server's address that a local address can reach; any without one.
std::optional<ipaddr::Family> familyOf(const std::optional<ipaddr::Addr>& local) {
  if (!local) return std::nullopt;
  if (local->Unmap4()) return ipaddr::Family::V4;
  if (local->Is6()) return ipaddr::Family::V6;
  return std::nullopt;
}

// The resolved endpoint as a dial takes it: numeric, so nothing is looked up again, and with
// the interface of a link-local address by its index, which FormatEndpoint leaves out.
std::string dialText(const ipaddr::Endpoint& ep) {
  if (ep.zone == 0) return ipaddr::FormatEndpoint(ep);
  return "[" + ipaddr::Format(ep.ip) + "%" + std::to_string(ep.zone) + "]:" + std::to_string(ep.port);
}

bool sameEndpoint(const ipaddr::Endpoint& a, const ipaddr::Endpoint& b) {
  return a.port == b.port && a.ip.Unmap4().value_or(a.ip) == b.ip.Unmap4().value_or(b.ip);
}

// Dials server from localIP when given: a connected UDP or TCP socket, whose writes never wait
// on the loop that other checks share.
task::Task<Expected<std::unique_ptr<sockets::Conn>>> dial(const Options& o, ipaddr::Endpoint server,
                                                          std::optional<ipaddr::Family> family, const deadline::Scope& scope) {
  const std::string target = dialText(server);
  if (o.transport == Transport::UDP) {
    auto datagrams = co_await sockets::AsyncDialUDP("udp", target, o.localIP, family, scope);
    if (datagrams) (*datagrams)->SetQueuedWrites();
    co_return datagrams;
  }
  auto stream = co_await sockets::AsyncDialTCP("tcp", target, o.localIP, family, scope);
  if (!stream) co_return stream.Err();
  (*stream)->SetQueuedWrites();
  // A handshake's flights are small writes: Nagle's wait for an acknowledgement would add the
  // server's delayed-ACK time to the handshake.
  const int one = 1;
  (void)setsockopt((*stream)->FD(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  co_return std::move(stream.Value());
}

// The socket as the transport of STUN messages: a datagram socket as it is, a stream framed.
std::unique_ptr<transport::PacketConn> plainTransport(const Options& o, std::unique_ptr<sockets::Conn> socket) {
  if (o.transport == Transport::TCP) {
    return transport::NewStreamConn(std::move(socket), transport::ShortFrames::Wait, transport::ChannelRange::Narrow);
  }
  return transport::NewDatagramConn(std::move(socket));
}

// A MAPPED-ADDRESS value: a zero byte, the family, the port and the address, in the clear.
Expected<ipaddr::Endpoint> decodeMappedAddress(std::span<const uint8_t> value) {
  stunmsg::Reader r(value);
  // The reserved byte is read with the family byte, so that a non-zero one makes a bad family.
  auto family = r.U16();
  auto port = r.U16();
  if (!family || !port) return NewError(errors::Kind::Protocol, "unexpected EOF");
  if (*family != familyIPv4 && *family != familyIPv6) {
    return NewError(errors::Kind::Protocol, "BadFormat for mapped address/family: bad value " + std::to_string(*family));
  }
  const size_t size = *family == familyIPv4 ? 4 : 16;
  if (r.Remaining() < size) return NewError(errors::Kind::Protocol, "unexpected EOF");
  if (r.Remaining() > size) return NewError(errors::Kind::Protocol, "attribute size overflow");
  ipaddr::Endpoint ep;
  ep.port = *port;
  ep.ip.size = static_cast<uint8_t>(size);
  auto addr = r.Rest();
  std::copy(addr.begin(), addr.end(), ep.ip.bytes.begin());
  return ep;
}

// The address a success response reports: XOR-MAPPED-ADDRESS, else the MAPPED-ADDRESS of
// servers that predate it.
Expected<ipaddr::Endpoint> mappedAddress(const stunmsg::Message& msg) {
  const stunmsg::Attribute* plain = msg.Find(stunmsg::AttrMappedAddress);
  // With neither attribute, the XOR reader says "attribute not found".
  if (msg.Find(stunmsg::AttrXORMappedAddress) || !plain) return stunmsg::ReadXORMappedAddress(msg);
  return decodeMappedAddress(plain->value);
}

// What an arrived message means for the transaction id: its outcome, or nullopt to keep
// waiting. Bytes that do not decode end a stream, whose framing is then lost, and are skipped
// on a datagram socket, where the next datagram stands on its own.
std::optional<Expected<ipaddr::Endpoint>> judge(std::span<const uint8_t> data, const sockets::Received& got,
                                                const ipaddr::Endpoint& server, const stunmsg::TransactionID& id,
                                                bool stream) {
  if (!sameEndpoint(got.from, server)) return std::nullopt;
  auto msg = stunmsg::Decode(data.first(got.size));
  if (!msg) {
    if (stream) return Expected<ipaddr::Endpoint>(msg.Err());
    return std::nullopt;
  }
  if (msg->transactionID != id || stunmsg::MethodOf(msg->type) != stunmsg::MethodBinding) return std::nullopt;
  switch (stunmsg::ClassOf(msg->type)) {
    case stunmsg::Class::Success:
      return mappedAddress(*msg);
    case stunmsg::Class::Error:
      return Expected<ipaddr::Endpoint>(stunmsg::ErrorResponseError(*msg));
    default:
      return std::nullopt;
  }
}

// The Binding request: the bare header, or with SOFTWARE when software is given.
std::vector<uint8_t> bindingRequest(const stunmsg::TransactionID& id, const std::string& software) {
  if (software.empty()) {
    const auto bare = stunmsg::BindingRequest(id);
    return std::vector<uint8_t>(bare.begin(), bare.end());
  }
  stunmsg::Builder b(stunmsg::MessageType(stunmsg::MethodBinding, stunmsg::Class::Request), id);
  b.Add(stunmsg::AttrSoftware, software);
  return b.Bytes();
}

// The Allocate that asks whether the server speaks TURN: no REQUESTED-TRANSPORT, so that no
// server grants it; any answer says that it does.
std::vector<uint8_t> allocateRequest(const stunmsg::TransactionID& id, const std::string& software) {
  stunmsg::Builder b(stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Request), id);
  if (!software.empty()) b.Add(stunmsg::AttrSoftware, software);
  return b.Bytes();
}

// Whether data from from answers the Allocate id, with a success or an error response.
bool answersAllocate(std::span<const uint8_t> data, const ipaddr::Endpoint& from, const ipaddr::Endpoint& server,
                     const stunmsg::TransactionID& id) {
  if (!sameEndpoint(from, server)) return false;
  auto msg = stunmsg::Decode(data);
  if (!msg || msg->transactionID != id || stunmsg::MethodOf(msg->type) != stunmsg::MethodAllocate) return false;
  const auto cls = stunmsg::ClassOf(msg->type);
  return cls == stunmsg::Class::Success || cls == stunmsg::Class::Error;
}

// One Binding transaction with server on conn, within scope: sent again on the schedule over
// a datagram socket, once on a stream. The mapped address, or why there is none. After
// otherServiceAfter unanswered, one Allocate goes out too; when the Binding is still unanswered
// at the deadline and the Allocate was answered, the transaction fails with STUNDisabledText and
// stunDisabled set.
task::Task<Expected<ipaddr::Endpoint>> binding(transport::PacketConn& conn, ipaddr::Endpoint server, bool stream,
                                               std::string software, std::chrono::milliseconds otherServiceAfter,
                                               const deadline::Scope& scope, bool& stunDisabled) {
  auto id = stunmsg::NewTransactionID();
  if (!id) co_return id.Err();
  const std::vector<uint8_t> request = bindingRequest(*id, software);
  std::optional<stunmsg::TransactionID> allocateID;
  bool allocateAnswered = false;
  eventloop::Loop& loop = scope.Loop();
  const int sends = stream ? 1 : maxSends;
  const eventloop::TimePoint first = loop.Now();

  // Declared before the watch and timer whose callbacks refer to them, so they outlive them.
  std::optional<Expected<ipaddr::Endpoint>> outcome;
  task::Event decided(loop);
  int sent = 0;
  std::function<void()> sendNext;
  eventloop::Watch watch;
  eventloop::Timer retransmit;
  eventloop::Timer other;

  auto decide = [&](Expected<ipaddr::Endpoint> r) {
    outcome = std::move(r);
    decided.Set();
  };
  sendNext = [&] {
    if (auto w = conn.WriteTo(request, server); !w) return decide(w.Err());
    ++sent;
    if (sent < sends) {
      retransmit.Start(loop, first + sendOffset(sent), sendNext);
      return;
    }
    retransmit.Start(loop, first + giveUpAfter, [&] { decide(NewError(errors::Kind::TimedOut, std::string(NoAnswerText))); });
  };
  watch.Start(loop, conn.FD(), POLLIN, [&](short) {
    const std::span<uint8_t> buf = receiveBuffer();
    while (!outcome) {
      auto got = conn.TryReadFrom(buf);
      if (!got) return decide(got.Err());
      if (!*got) return;
      if (allocateID && answersAllocate(buf.first((*got)->size), (*got)->from, server, *allocateID)) {
        allocateID.reset();
        allocateAnswered = true;
        continue;
      }
      if (auto judged = judge(buf, **got, server, *id, stream)) decide(std::move(*judged));
    }
  });

  sendNext();
  if (otherServiceAfter.count() > 0) {
    auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(otherServiceAfter);
    if (auto d = scope.Deadline()) after = std::min(after, (*d - first) / 2);
    other.Start(loop, first + after, [&] {
      if (outcome) return;
      auto aid = stunmsg::NewTransactionID();
      if (!aid) return;
      allocateID = *aid;
      // Unsent, the question stays unasked: the Binding goes on as before.
      (void)conn.WriteTo(allocateRequest(*aid, software), server);
    });
  }
  co_await decided.Wait(&scope);
  if (!outcome && allocateAnswered) {
    stunDisabled = true;
    co_return NewError(std::string(STUNDisabledText));
  }
  if (!outcome) co_return scope.Err();
  co_return std::move(*outcome);
}

}  // namespace

std::string_view StageName(Stage stage) { return stageNames[static_cast<size_t>(stage)]; }

namespace {

// The stages in order; the first failure ends them. conn is left open for the caller to close.
task::Task<void> runStages(const Options& o, const deadline::Scope& scope, Result& res,
                           stagetimer::Recorder<Stage, StageCount>& stages,
                           std::unique_ptr<transport::PacketConn>& conn) {
  stages.Begin();
  const std::optional<ipaddr::Family> family = familyOf(o.localIP);
  auto resolved = co_await sockets::AsyncResolve(o.server, family, scope);
  if (!resolved) co_return stages.Fail(Stage::Resolve, failure(scope, resolved.Err()));
  res.server = resolved->front();
  stages.Pass(Stage::Resolve);

  stages.Begin();
  auto dialled = co_await dial(o, res.server, family, scope);
  if (!dialled) co_return stages.Fail(Stage::Connect, failure(scope, dialled.Err()));
  res.local = (*dialled)->LocalAddr();
  if (!o.tls) {
    conn = plainTransport(o, std::move(dialled.Value()));
  } else {
    stages.Pass(Stage::Connect);
    stages.Begin();
    auto done = co_await tls::AsyncHandshake(std::move(dialled.Value()), *o.tls, scope);
    if (!done) co_return stages.Fail(Stage::Handshake, failure(scope, done.Err()));
    res.tls = done->facts;
    res.tlsFaults = done->faults;
    conn = done->TakePacketConn(transport::ShortFrames::Wait, transport::ChannelRange::Narrow);
    if (!conn) co_return stages.Fail(Stage::Handshake, NewError(errors::Kind::Protocol, tls::FaultsText(done->faults)));
  }
  const Stage opening = o.tls ? Stage::Handshake : Stage::Connect;
  // A send that waits, on a full stream, ends at the deadline too.
  if (auto set = conn->SetDeadline(scope.Deadline()); !set) {
    co_return stages.Fail(opening, failure(scope, set.Err()));
  }
  if (!o.tls) res.stages[static_cast<size_t>(Stage::Handshake)].outcome = Outcome::Skipped;
  stages.Pass(opening);

  stages.Begin();
  auto mapped = co_await binding(*conn, res.server, o.transport == Transport::TCP, o.software, o.otherServiceAfter,
                                 scope, res.stunDisabled);
  if (!mapped) co_return stages.Fail(Stage::Binding, res.stunDisabled ? mapped.Err() : failure(scope, mapped.Err()));
  res.mapped = *mapped;
  stages.Pass(Stage::Binding);
}

}  // namespace

task::Task<Result> AsyncRun(Options o, const deadline::Scope& parent) {
  Result res;
  res.secured = o.tls.has_value();
  stagetimer::Recorder<Stage, StageCount> stages(parent.Loop(), res.stages, res.failed);
  std::unique_ptr<transport::PacketConn> conn;
  {
    deadline::Scope scope(parent, o.timeout);
    co_await runStages(o, scope, res, stages, conn);
  }

  // A stream ends in order, so that the server reads its end rather than a reset.
  if (conn) {
    (void)conn->CloseWrite();
    conn->Close();
    conn.reset();
  }

  res.ok = !res.failed;
  for (const auto& s : res.stages) res.ok = res.ok && (s.outcome == Outcome::OK || s.outcome == Outcome::Skipped);
  co_return res;
}

Result Run(const Options& o, const deadline::Scope& parent) {
  auto ran = task::Run(parent.Loop(), AsyncRun(o, parent));
  if (ran) return std::move(ran.Value());
  Result res;
  res.stages[static_cast<size_t>(Stage::Resolve)] = StageResult{Outcome::Failed, {}, ran.Err()};
  res.failed = Stage::Resolve;
  return res;
}

}  // namespace stuncheck
