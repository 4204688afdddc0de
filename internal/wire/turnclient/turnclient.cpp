#include "internal/wire/turnclient/turnclient.h"

#include <algorithm>
#include <net/if.h>

#include <charconv>
#include <cstdio>
#include <map>

#include "internal/wire/stunmsg/stunmsg.h"
#include "internal/base/text/text.h"

namespace turnclient {

using errors::NewError;

// The largest message the receive loop takes in one read.
constexpr size_t ReceiveBufferSize = 65535;
// REQUESTED-TRANSPORT: the protocol number of UDP, then three reserved bytes.
constexpr uint8_t ProtocolUDP = 17;
constexpr std::array<uint8_t, 4> RequestedTransportUDP = {ProtocolUDP, 0, 0, 0};
constexpr size_t LifetimeSize = 4;
constexpr uint8_t MinChannelDataByte = 0x40;
constexpr uint8_t MaxChannelDataByte = 0x7F;
constexpr uint8_t MaxNarrowChannelDataByte = MaxNarrowChannel >> 8;
constexpr size_t ChannelDataHeaderSize = 4;
constexpr size_t MaxChannelDataLength = 0xFFFF;
// CHANNEL-NUMBER: the number, then two reserved bytes.
constexpr size_t ChannelNumberSize = 4;
// A stream carries ChannelData padded to this.
constexpr size_t StreamPadding = 4;
// ALTERNATE-SERVER: a reserved byte, the family, the port, then the address of the family's
// size, none of it XOR'd.
constexpr uint16_t AttrAlternateServer = 0x8023;
constexpr uint8_t FamilyIPv4 = 1;
constexpr uint8_t FamilyIPv6 = 2;
constexpr size_t IPv4Size = 4;
constexpr size_t IPv6Size = 16;

using Key = stunmsg::IntegrityKey;

namespace {

errors::Error closedError() { return NewError(errors::Kind::Cancelled, std::string(TransactionClosedText)); }

// A response as it arrived: decoded, and the raw bytes for integrity checks.
struct Response {
  stunmsg::Message msg;
  std::vector<uint8_t> raw;
};

// LIFETIME, when its value has the size of one.
std::optional<std::chrono::seconds> readLifetime(const stunmsg::Attribute& a) {
  if (a.value.size() != LifetimeSize) return std::nullopt;
  stunmsg::Reader r(a.value);
  return std::chrono::seconds(*r.U32());
}

std::string describeAttribute(const stunmsg::Attribute& a, const stunmsg::TransactionID& id) {
  std::string out = stunmsg::AttrName(a.type);
  auto str = [&] { return std::string(a.value.begin(), a.value.end()); };
  switch (a.type) {
    case stunmsg::AttrUsername:
    case stunmsg::AttrRealm:
    case stunmsg::AttrNonce:
    case stunmsg::AttrSoftware:
      return out + " " + text::Quote(str());
    case stunmsg::AttrErrorCode:
      if (auto ec = stunmsg::ReadErrorCode(a))
        return out + " " + std::to_string(ec->code) + " " + text::Quote(ec->reason);
      return out + " (" + std::to_string(a.value.size()) + " bytes)";
    case stunmsg::AttrLifetime:
      if (auto v = readLifetime(a)) return out + " " + std::to_string(v->count()) + "s";
      return out + " (" + std::to_string(a.value.size()) + " bytes)";
    case stunmsg::AttrRequestedTransport:
      if (!a.value.empty()) return out + " " + std::to_string(a.value[0]);
      return out;
    case AttrRequestedAddressFamily:
      if (a.value.empty()) return "REQUESTED-ADDRESS-FAMILY";
      return std::string("REQUESTED-ADDRESS-FAMILY ") +
             (a.value[0] == RequestedFamilyIPv4   ? "IPv4"
              : a.value[0] == RequestedFamilyIPv6 ? "IPv6"
                                                  : std::to_string(a.value[0]));
    case stunmsg::AttrXORRelayedAddress:
    case stunmsg::AttrXORMappedAddress:
      if (auto ep = stunmsg::DecodeXORAddress(a.value, id)) return out + " " + ipaddr::FormatEndpoint(*ep);
      return out + " (undecodable)";
    default:
      // MESSAGE-INTEGRITY and FINGERPRINT by name only: their values are of no use to an operator.
      return out;
  }
}

// "Allocate request 2Q1fAa7b+0Cq5o3Q (28 bytes): REQUESTED-TRANSPORT 17, FINGERPRINT"
std::string describe(const stunmsg::Message& msg, size_t size) {
  std::string out =
      stunmsg::TypeText(msg.type) + " " + stunmsg::Base64(msg.transactionID) + " (" + std::to_string(size) + " bytes)";
  const char* sep = ": ";
  for (const auto& a : msg.attributes) {
    out += sep;
    out += describeAttribute(a, msg.transactionID);
    sep = ", ";
  }
  return out;
}

// A numeric IPv4 or IPv6 endpoint: an IPv4-mapped address is the IPv4 one, and an IPv6 host
// may carry a zone, an interface name or index ("fe80::1%eth0", "fe80::1%2").
Expected<ipaddr::Endpoint> resolveUDP(const std::string& addr) {
  ipaddr::SplitError splitErr;
  auto hp = ipaddr::SplitHostPort(addr, &splitErr);
  if (!hp) return NewError("address " + addr + ": " + splitErr.message);
  std::string_view host = hp->host;
  std::string zone;
  if (auto pct = host.find('%'); pct != std::string_view::npos) {
    zone = std::string(host.substr(pct + 1));
    host = host.substr(0, pct);
  }
  auto ip = ipaddr::Parse(host);
  if (ip && !zone.empty() && !ip->Is6()) ip.reset();
  if (ip && zone.empty()) {
    if (auto v4 = ip->Unmap4()) ip = v4;
  }
  if (!ip) return NewError("address " + addr + ": not a numeric IP address");
  uint32_t zoneIndex = 0;
  if (!zone.empty()) {
    zoneIndex = if_nametoindex(zone.c_str());
    if (zoneIndex == 0) {
      auto [zptr, zec] = std::from_chars(zone.data(), zone.data() + zone.size(), zoneIndex);
      if (zec != std::errc() || zptr != zone.data() + zone.size()) zoneIndex = 0;
    }
    if (zoneIndex == 0) return NewError("address " + addr + ": unknown zone " + zone);
  }
  unsigned port = 0;
  const char* end = hp->port.data() + hp->port.size();
  auto [ptr, ec] = std::from_chars(hp->port.data(), end, port);
  if (hp->port.empty() || ec != std::errc() || ptr != end || port > 65535) {
    return NewError("address " + addr + ": invalid port");
  }
  return ipaddr::Endpoint{*ip, static_cast<uint16_t>(port), zoneIndex};
}

bool sameEndpoint(const ipaddr::Endpoint& a, const ipaddr::Endpoint& b) {
  if (a.port != b.port) return false;
  auto a4 = a.ip.Unmap4(), b4 = b.ip.Unmap4();
  if (a4 || b4) return a4 && b4 && *a4 == *b4;
  return a.ip == b.ip;
}

std::string channelText(uint16_t channel) { return "0x" + text::Hex(channel); }

// The address of msg's ALTERNATE-SERVER; nullopt without one, or when its family is unknown
// or its address is not of the family's size.
std::optional<ipaddr::Endpoint> alternateServer(const stunmsg::Message& msg) {
  const auto* attr = msg.Find(AttrAlternateServer);
  if (!attr) return std::nullopt;
  stunmsg::Reader r(attr->value);
  auto reserved = r.U8();
  auto family = r.U8();
  auto port = r.U16();
  if (!reserved || !family || !port) return std::nullopt;
  const size_t size = *family == FamilyIPv4 ? IPv4Size : *family == FamilyIPv6 ? IPv6Size : 0;
  if (size == 0 || r.Remaining() != size) return std::nullopt;
  auto address = r.Rest();
  ipaddr::Endpoint ep;
  ep.ip.size = static_cast<uint8_t>(size);
  std::copy(address.begin(), address.end(), ep.ip.bytes.begin());
  ep.port = *port;
  return ep;
}

// REQUESTED-ADDRESS-FAMILY: the family byte, then three reserved bytes.
std::array<uint8_t, 4> requestedFamily(ipaddr::Family f) {
  return {f == ipaddr::Family::V6 ? RequestedFamilyIPv6 : RequestedFamilyIPv4, 0, 0, 0};
}

// "39.5 s", "1 s": a time in seconds, as short as it goes.
std::string secondsText(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(d.count()) / 1000);
  return buf;
}

// A peer through a relay: an IPv4-mapped address is sent as the IPv4 one, an IPv6 one as it is.
ipaddr::Endpoint peerEndpoint(const ipaddr::Endpoint& peer) {
  ipaddr::Endpoint out = peer;
  if (auto v4 = peer.ip.Unmap4()) out.ip = *v4;
  out.zone = 0;
  return out;
}

}  // namespace

// One request in flight, retransmitted by its timer until it is answered or fails.
struct Transaction {
  stunmsg::TransactionID id;
  uint16_t type = 0;  // the request's message type, for the log
  std::vector<uint8_t> raw;
  std::optional<Key> integrityKey;  // set for authenticated requests
  int count = 0;
  eventloop::TimePoint nextAt;
  eventloop::Timer timer;
  std::function<void(Expected<Response>)> done;

  // Base64 of id, composed only for a text that is written.
  std::string key() const { return stunmsg::Base64(id); }
};

// The long-term credentials of a signed Allocate, which its release and the requests through
// its allocation use too.
struct Credentials {
  std::string username, realm, nonce;
  Key key;
};

// What the Client and its Relays share. Relays keep it alive; once closed, nothing in it
// touches the transport again.
struct ClientState : std::enable_shared_from_this<ClientState> {
  Config cfg;
  eventloop::Loop& loop;
  ipaddr::Endpoint server;
  std::shared_ptr<const logging::Logger> log;
  bool closed = false;
  std::map<stunmsg::TransactionID, std::shared_ptr<Transaction>> pending;
  eventloop::Watch receiving;
  std::unique_ptr<uint8_t[]> buf;
  // The allocation the server may hold, and how to sign its release (nullopt: unsigned grant).
  bool mayHold = false;
  bool unsignedGrant = false;  // the unsigned Allocate was granted
  std::optional<Credentials> creds;
  // The credentials of the granted signed Allocate, for the requests through its allocation.
  std::optional<Credentials> granted;
  // Bound channels and their peers.
  std::map<uint16_t, ipaddr::Endpoint> channels;
  Client::DataHandler onData;
  // The Refresh that releases it, while its answer is awaited.
  std::optional<stunmsg::TransactionID> releaseID;
  std::function<void(const stunmsg::Message&)> releaseAnswered;
  // Ends the wait for that answer with its outcome; empty when nobody waits.
  std::function<void(Expected<void>)> releaseDone;
  eventloop::Timer releaseBound;  // the end of that wait
  ReleaseReport lastRelease;
  std::optional<int> lastErrorCode;
  std::optional<ipaddr::Endpoint> lastAlternateServer;  // of the same error response
  // Messages from the server dropped so far.
  int strays = 0;
  // With Config::failOnReceiveError, the error that every request fails with once a receive
  // has failed.
  std::optional<errors::Error> receiveError;

  explicit ClientState(Config c) : cfg(std::move(c)), loop(*cfg.loop) {}

  // Sends a request and registers it as pending; done runs with its outcome. When the first
  // send fails, done runs before this returns.
  void perform(const stunmsg::Builder& b, const stunmsg::TransactionID& id, std::optional<Key> integrityKey,
               std::function<void(Expected<Response>)> done);
  void expire(const std::shared_ptr<Transaction>& tr);
  // Ends tr with outcome if it is still pending.
  void complete(const std::shared_ptr<Transaction>& tr, Expected<Response> outcome);
  void readable();
  // A receive failed with err: the loop ends, and with failOnReceiveError every pending
  // request fails with it.
  void receiveFailed(const errors::Error& err);
  bool handlePacket(std::span<const uint8_t> data, const ipaddr::Endpoint& from);
  // Whether a message from the server is ChannelData by its first byte.
  bool isChannelData(std::span<const uint8_t> data) const;
  // Drops a message from the server that the client cannot take, with a debug line.
  template <class... A>
  void drop(const A&... why) {
    ++strays;
    log->Debug(why...);
  }
  // A message that is no message for this client at all: dropped with dropStrays; otherwise it
  // ends the receive loop, and false says so.
  bool garbage(const std::string& why);
  void handleResponse(stunmsg::Message msg, std::span<const uint8_t> raw);
  void receiveChannelData(std::span<const uint8_t> data);
  void receiveIndication(const stunmsg::Message& msg);
  // The signed Allocate with auth; retried after a 438 that led to it.
  void signedAllocate(Credentials auth, bool retried, Client::AllocateDone done);
  void deliver(const ipaddr::Endpoint& peer, std::span<const uint8_t> data, bool viaChannel);
  void stopReceiving(const std::string& why);
  void close();
  // The credentials for requests through the allocation, while the server may hold one
  // granted to the signed Allocate; nullptr otherwise.
  const Credentials* allocation() const { return granted && mayHold ? &*granted : nullptr; }
  // A request of method through the allocation: addAttributes adds its own attributes, then
  // it is signed; a stale-nonce answer with a NONCE leads to one more unless retried.
  using AddAttributes = std::function<void(stunmsg::Builder&, const stunmsg::TransactionID&)>;
  void signedRequest(uint16_t method, AddAttributes addAttributes, bool retried, Client::RequestDone done);
  Expected<void> sendRelayed(std::span<const uint8_t> msg);
  Expected<void> sendRelease();
  void startRelease(std::optional<eventloop::TimePoint> waitUntil, Client::RequestDone done);
  void endRelease(Expected<void> outcome);
  Expected<void> release(std::optional<eventloop::TimePoint> waitUntil);
};

std::chrono::milliseconds RetransmitInterval(int count, std::chrono::milliseconds rto) {
  auto interval = rto;
  for (int i = 0; i < count; ++i) {
    interval = std::min(interval * 2, MaxRetransmitInterval);
  }
  return interval;
}

Schedule RetransmitSchedule(std::chrono::milliseconds rto) {
  Schedule s{{std::chrono::milliseconds(0)}, {}};
  auto at = std::chrono::milliseconds(0);
  for (int count = 0;; ++count) {
    at += RetransmitInterval(count, rto);
    if (count + 1 == MaxRetransmissions) break;
    s.sends.push_back(at);
  }
  s.failure = at;
  return s;
}

void ClientState::perform(const stunmsg::Builder& b, const stunmsg::TransactionID& id, std::optional<Key> integrityKey,
                          std::function<void(Expected<Response>)> done) {
  auto tr = std::make_shared<Transaction>();
  tr->id = id;
  tr->raw = b.Bytes();
  tr->integrityKey = integrityKey;
  tr->done = std::move(done);
  if (stunmsg::Reader r(tr->raw); auto type = r.U16()) tr->type = *type;
  if (closed) {
    log->Debug("not sending ", stunmsg::TypeText(tr->type), " ", tr->key(), ": client closed");
    tr->done(closedError());
    return;
  }
  if (receiveError) {
    log->Debug("not sending ", stunmsg::TypeText(tr->type), " ", tr->key(), ": no answer can be received");
    tr->done(*receiveError);
    return;
  }
  if (log->Enabled(logging::Level::Debug)) {
    if (auto decoded = stunmsg::Decode(tr->raw)) {
      log->Debug("sending to ", ipaddr::FormatEndpoint(server), ": ", describe(*decoded, tr->raw.size()));
    }
  }
  pending[id] = tr;
  auto sent = cfg.conn->WriteTo(tr->raw, server);
  if (!sent) {
    complete(tr, sent.Err());
    return;
  }
  if (cfg.stream && cfg.streamTimeout) {
    // A reliable transport delivers the request or fails: it goes out once.
    tr->timer.Start(loop, loop.Now() + *cfg.streamTimeout, [this, tr] {
      complete(tr, NewError(errors::Kind::TimedOut, std::string(UnansweredText) + " " + tr->key() + " within " +
                                                        secondsText(*cfg.streamTimeout)));
    });
    return;
  }
  tr->nextAt = loop.Now() + cfg.rto;
  tr->timer.Start(loop, tr->nextAt, [this, tr] { expire(tr); });
}

void ClientState::expire(const std::shared_ptr<Transaction>& tr) {
  ++tr->count;
  if (tr->count >= MaxRetransmissions) {
    complete(tr, NewError(errors::Kind::TimedOut, std::string(RetransmissionsFailedText) + " " + tr->key()));
    return;
  }
  // From the planned expiry, not from now, so a late wake-up does not shift the schedule.
  tr->nextAt += RetransmitInterval(tr->count, cfg.rto);
  if (log->Enabled(logging::Level::Debug)) {
    log->Debug("retransmitting ", stunmsg::TypeText(tr->type), " ", tr->key(), " (retransmission ", tr->count, ")");
  }
  auto sent = cfg.conn->WriteTo(tr->raw, server);
  if (!sent) {
    log->Debug("retransmission of ", tr->key(), " failed: ", sent.Err().Message());
    complete(tr, NewError(sent.Err().kind(), std::string(RetransmitFailedText) + " " + tr->key()));
    return;
  }
  tr->timer.Start(loop, tr->nextAt, [this, tr] { expire(tr); });
}

void ClientState::complete(const std::shared_ptr<Transaction>& tr, Expected<Response> outcome) {
  auto it = pending.find(tr->id);
  if (it == pending.end() || it->second != tr) return;
  pending.erase(it);
  tr->timer.Stop();
  if (!outcome && log->Enabled(logging::Level::Debug)) {
    log->Debug(stunmsg::TypeText(tr->type), " ", tr->key(), " failed: ", outcome.Err().Message());
  }
  auto done = std::move(tr->done);
  done(std::move(outcome));
}

void ClientState::stopReceiving(const std::string& why) {
  log->Debug("receive loop ended: ", why);
  receiving.Stop();
  endRelease({});
}

void ClientState::readable() {
  // A request's done callback, run from here, may destroy the Client; the state stays until
  // this loop has seen that receiving stopped.
  auto self = shared_from_this();
  // Everything that has arrived, message by message; a stream may hold several.
  while (receiving.Active()) {
    auto got = cfg.conn->TryReadFrom(std::span<uint8_t>(buf.get(), ReceiveBufferSize));
    if (!got) {
      receiveFailed(got.Err());
      return;
    }
    if (!*got) return;
    if (!handlePacket(std::span<const uint8_t>(buf.get(), (*got)->size), (*got)->from)) return;
  }
}

void ClientState::receiveFailed(const errors::Error& err) {
  stopReceiving(err.Message());
  if (!cfg.failOnReceiveError) return;
  receiveError = errors::WrapError(std::string(ReceiveFailedText), err);
  auto taken = std::move(pending);
  pending.clear();
  if (!taken.empty()) log->Debug("no answer can be received: ", taken.size(), " pending requests fail");
  for (auto& [id, tr] : taken) {
    tr->timer.Stop();
    auto done = std::move(tr->done);
    done(*receiveError);
  }
}

bool ClientState::isChannelData(std::span<const uint8_t> data) const {
  const uint8_t last = cfg.channels == transport::ChannelRange::Narrow ? MaxNarrowChannelDataByte : MaxChannelDataByte;
  return !data.empty() && data[0] >= MinChannelDataByte && data[0] <= last;
}

bool ClientState::garbage(const std::string& why) {
  if (!cfg.dropStrays) {
    stopReceiving(why);
    return false;
  }
  drop("dropped: ", why);
  return true;
}

// Returns false when the packet ends the receive loop.
bool ClientState::handlePacket(std::span<const uint8_t> data, const ipaddr::Endpoint& from) {
  if (log->Enabled(logging::Level::Trace)) log->Trace("received ", data.size(), " bytes from ", ipaddr::FormatEndpoint(from));
  if (!sameEndpoint(from, server)) {
    // Over UDP anyone can send to the transport; only the server's packets count.
    log->Debug("ignored ", data.size(), " bytes from ", ipaddr::FormatEndpoint(from), ": not the TURN server ",
               ipaddr::FormatEndpoint(server));
    return true;
  }
  if (onData && isChannelData(data)) {
    // No STUN message begins with the bits 01: relayed data that holds the cookie where a STUN
    // header has it is ChannelData all the same.
    receiveChannelData(data);
    return true;
  }
  stunmsg::Reader header(data);
  if (data.size() >= stunmsg::HeaderSize && header.Skip(4) && *header.U32() == stunmsg::MagicCookie) {
    auto msg = stunmsg::Decode(data);
    if (!msg) return garbage("undecodable STUN message from the server: " + msg.Err().Message());
    if (log->Enabled(logging::Level::Debug)) log->Debug("received ", describe(*msg, data.size()));
    switch (stunmsg::ClassOf(msg->type)) {
      case stunmsg::Class::Request:
        return garbage("the server sent a request");
      case stunmsg::Class::Indication:
        if (onData) {
          receiveIndication(*msg);
          return true;
        }
        drop("ignored indication: no relayed traffic is set up");
        return true;
      case stunmsg::Class::Success:
      case stunmsg::Class::Error:
        handleResponse(std::move(*msg), data);
        return true;
    }
  }
  if (isChannelData(data)) {
    drop("ignored ChannelData of ", data.size(), " bytes: no channel is bound");
    return true;
  }
  return garbage(std::to_string(data.size()) + " bytes from the server are neither STUN nor ChannelData");
}

void ClientState::receiveChannelData(std::span<const uint8_t> data) {
  stunmsg::Reader r(data);
  auto channel = r.U16();
  auto length = r.U16();
  if (!channel || !length) {
    drop("dropped ChannelData of ", data.size(), " bytes: shorter than its header");
    return;
  }
  // Over UDP the data may be followed by padding, and on a stream it is.
  auto payload = r.Bytes(*length);
  if (!payload) {
    drop("dropped ChannelData on channel ", channelText(*channel), ": length ", *length, ", but ",
         data.size() - ChannelDataHeaderSize, " bytes follow the header");
    return;
  }
  auto it = channels.find(*channel);
  if (it == channels.end()) {
    drop("dropped ChannelData on channel ", channelText(*channel), ": no peer is bound to it");
    return;
  }
  deliver(it->second, *payload, true);
}

void ClientState::receiveIndication(const stunmsg::Message& msg) {
  if (stunmsg::MethodOf(msg.type) != stunmsg::MethodData) {
    drop("ignored ", stunmsg::TypeText(msg.type), ": not relayed data");
    return;
  }
  const auto* peerAttr = msg.Find(stunmsg::AttrXORPeerAddress);
  const auto* dataAttr = msg.Find(stunmsg::AttrData);
  if (!peerAttr || !dataAttr) {
    drop("dropped Data indication: ", peerAttr ? "no DATA" : "no XOR-PEER-ADDRESS");
    return;
  }
  auto peer = stunmsg::DecodeXORAddress(peerAttr->value, msg.transactionID);
  if (!peer) {
    drop("dropped Data indication: XOR-PEER-ADDRESS: ", peer.Err().Message());
    return;
  }
  deliver(*peer, dataAttr->value, false);
}

void ClientState::deliver(const ipaddr::Endpoint& peer, std::span<const uint8_t> data, bool viaChannel) {
  log->Trace("delivering ", data.size(), " bytes from ", ipaddr::FormatEndpoint(peer),
             viaChannel ? " through a channel" : " through a Data indication");
  // A copy: the handler may replace itself, or destroy the client.
  auto handler = onData;
  handler(peer, data, viaChannel);
}

void ClientState::signedRequest(uint16_t method, AddAttributes addAttributes, bool retried, Client::RequestDone done) {
  if (closed) return done(closedError());
  const Credentials* auth = allocation();
  if (!auth) return done(NewError(std::string(NoAllocationText)));
  auto id = stunmsg::NewTransactionID();
  if (!id) return done(id.Err());
  stunmsg::Builder b(stunmsg::MessageType(method, stunmsg::Class::Request), *id);
  addAttributes(b, *id);
  b.Add(stunmsg::AttrUsername, auth->username)
      .Add(stunmsg::AttrRealm, auth->realm)
      .Add(stunmsg::AttrNonce, auth->nonce);
  if (!cfg.software.empty()) b.Add(stunmsg::AttrSoftware, cfg.software);
  b.AddMessageIntegrity(auth->key).AddFingerprint();
  if (b.TooLong()) return done(NewError(errors::Kind::Protocol, std::string(RequestTooLongText)));
  // The state is alive when done runs: from its own pending table.
  perform(b, *id, auth->key,
          [this, method, addAttributes = std::move(addAttributes), retried, done](Expected<Response> res) {
            if (!res) return done(res.Err());
            const auto& msg = res->msg;
            if (stunmsg::ClassOf(msg.type) != stunmsg::Class::Error) return done({});
            const auto* ec = msg.Find(stunmsg::AttrErrorCode);
            const auto code = ec ? stunmsg::ReadErrorCode(*ec) : std::nullopt;
            const auto* nonce = msg.Find(stunmsg::AttrNonce);
            if (code && code->code == stunmsg::Code::StaleNonce && nonce && !retried && granted) {
              granted->nonce.assign(nonce->value.begin(), nonce->value.end());
              if (creds) creds->nonce = granted->nonce;
              log->Debug(stunmsg::TypeText(stunmsg::MessageType(method, stunmsg::Class::Request)),
                         ": stale nonce, once more with the new one");
              return signedRequest(method, addAttributes, true, done);
            }
            if (code) lastErrorCode = code->code;
            lastAlternateServer = alternateServer(msg);
            done(stunmsg::ErrorResponseError(msg));
          });
}

Expected<void> ClientState::sendRelayed(std::span<const uint8_t> msg) {
  if (closed) return closedError();
  auto sent = cfg.conn->WriteTo(msg, server);
  if (!sent) return sent.Err();
  return {};
}

void ClientState::handleResponse(stunmsg::Message msg, std::span<const uint8_t> raw) {
  auto key = [&msg] { return stunmsg::Base64(msg.transactionID); };
  if (releaseID && msg.transactionID == *releaseID) {
    if (creds && stunmsg::VerifyMessageIntegrity(raw, msg, creds->key) == std::optional<bool>(false)) {
      drop("dropped response ", key(), ": MESSAGE-INTEGRITY does not match the long-term key");
      return;
    }
    if (log->Enabled(logging::Level::Debug)) log->Debug("response ", key(), " answers the release");
    // A copy runs, as the answer may end the wait and clear the member.
    if (auto answered = releaseAnswered) answered(msg);
    return;
  }
  auto it = pending.find(msg.transactionID);
  if (it == pending.end()) {
    drop("dropped response ", key(), ": no pending request with this transaction ID");
    return;
  }
  auto tr = it->second;
  if (tr->integrityKey) {
    auto ok = stunmsg::VerifyMessageIntegrity(raw, msg, *tr->integrityKey);
    if (ok && !*ok) {
      // A forged or corrupted answer must not decide the request; the request goes on waiting.
      drop("dropped response ", key(), ": MESSAGE-INTEGRITY does not match the long-term key");
      return;
    }
  }
  if (log->Enabled(logging::Level::Debug)) {
    log->Debug("response ", key(), " answers ", stunmsg::TypeText(tr->type), " after ", tr->count, " retransmissions");
  }
  complete(tr, Response{std::move(msg), std::vector<uint8_t>(raw.begin(), raw.end())});
}

void ClientState::close() {
  if (closed) return;
  closed = true;
  auto taken = std::move(pending);
  pending.clear();
  if (!taken.empty()) log->Debug("closing: ", taken.size(), " pending requests fail");
  for (auto& [id, tr] : taken) {
    tr->timer.Stop();
    auto done = std::move(tr->done);
    done(closedError());
  }
  endRelease({});
}

Client::Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}

Expected<std::unique_ptr<Client>> Client::New(Config cfg) {
  if (cfg.conn == nullptr) return NewError("turnc: no packet transport given");
  if (cfg.loop == nullptr) return NewError("turnc: no event loop given");
  if (!cfg.stunServerAddr.empty()) {
    auto stun = resolveUDP(cfg.stunServerAddr);
    if (!stun) return stun.Err();
  }
  auto turn = resolveUDP(cfg.turnServerAddr);
  if (!turn) return turn.Err();
  auto state = std::make_shared<ClientState>(std::move(cfg));
  state->log = state->cfg.logger ? state->cfg.logger : std::make_shared<const logging::Logger>("turnc");
  state->server = *turn;
  if (state->log->Enabled(logging::Level::Debug)) {
    state->log->Debug("client for TURN server ", ipaddr::FormatEndpoint(state->server), ", initial RTO ",
                      state->cfg.rto.count(), "ms");
  }
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

Expected<void> Client::Listen() {
  auto& st = *state_;
  if (st.receiving.Active()) return NewError("turnc: already listening");
  // Left unzeroed: zeroing would touch all 16 pages for nothing.
  st.buf.reset(new (std::nothrow) uint8_t[ReceiveBufferSize]);
  if (!st.buf) return NewError("receive buffer: cannot allocate memory");
  st.receiving.Start(st.loop, st.cfg.conn->FD(), POLLIN, [&st](short) { st.readable(); });
  return {};
}

void Client::StartAllocate(AllocateDone done) {
  auto st = state_;
  const uint16_t allocateType = stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Request);

  auto id1 = stunmsg::NewTransactionID();
  if (!id1) return done(id1.Err());
  stunmsg::Builder first(allocateType, *id1);
  first.Add(stunmsg::AttrRequestedTransport, RequestedTransportUDP);
  if (st->cfg.requestedAddressFamily) {
    first.Add(AttrRequestedAddressFamily, requestedFamily(*st->cfg.requestedAddressFamily));
  }
  if (st->cfg.dontFragment) first.Add(AttrDontFragment, std::span<const uint8_t>());
  if (!st->cfg.software.empty()) first.Add(stunmsg::AttrSoftware, st->cfg.software);
  first.AddFingerprint();
  ClientState* s = st.get();
  s->perform(first, *id1, std::nullopt, [s, done](Expected<Response> answer) {
    if (!answer) return done(answer.Err());
    // A server that grants the unsigned request holds an allocation all the same.
    if (stunmsg::ClassOf(answer->msg.type) == stunmsg::Class::Success) {
      s->mayHold = s->unsignedGrant = true;
      if (s->cfg.stopAtUnsignedGrant) return done(NewError(std::string(UnsignedGrantText)));
    } else {
      if (const auto* ec = answer->msg.Find(stunmsg::AttrErrorCode)) {
        if (auto code = stunmsg::ReadErrorCode(*ec)) s->lastErrorCode = code->code;
      }
      s->lastAlternateServer = alternateServer(answer->msg);
    }
    const auto* nonceAttr = answer->msg.Find(stunmsg::AttrNonce);
    const auto* realmAttr = answer->msg.Find(stunmsg::AttrRealm);
    // The answer to the unsigned request is an error response, the challenge or another: what
    // ends the exchange here keeps its code.
    const auto answerCode = s->lastErrorCode;
    auto answered = [&answerCode](errors::Kind kind, std::string_view text) {
      return answerCode ? errors::Error::Response(*answerCode, std::string(text)) : NewError(kind, std::string(text));
    };
    if ((!nonceAttr || !realmAttr) && answerCode && s->cfg.nameUnsignedErrors) {
      return done(stunmsg::ErrorResponseError(answer->msg));
    }
    if (!nonceAttr || !realmAttr) return done(answered(errors::Kind::Protocol, AttributeNotFoundText));
    if (s->cfg.username.empty()) return done(answered(errors::Kind::Protocol, NoCredentialsText));
    // The challenge is not a failure.
    s->lastErrorCode.reset();
    s->lastAlternateServer.reset();
    if (s->cfg.onChallenge) s->cfg.onChallenge();
    const std::string realm =
        s->cfg.realm.empty() ? std::string(realmAttr->value.begin(), realmAttr->value.end()) : s->cfg.realm;
    Credentials auth{s->cfg.username, realm, std::string(nonceAttr->value.begin(), nonceAttr->value.end()),
                     Key(stunmsg::LongTermKey(s->cfg.username, realm, s->cfg.password ? s->cfg.password->View() : std::string_view()))};
    s->signedAllocate(std::move(auth), false, done);
  });
}

void ClientState::signedAllocate(Credentials auth, bool retried, Client::AllocateDone done) {
  const uint16_t allocateType = stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Request);
  auto id = stunmsg::NewTransactionID();
  if (!id) return done(id.Err());
  stunmsg::Builder second(allocateType, *id);
  second.Add(stunmsg::AttrRequestedTransport, RequestedTransportUDP);
  if (cfg.requestedAddressFamily) second.Add(AttrRequestedAddressFamily, requestedFamily(*cfg.requestedAddressFamily));
  if (cfg.dontFragment) second.Add(AttrDontFragment, std::span<const uint8_t>());
  second.Add(stunmsg::AttrUsername, auth.username)
      .Add(stunmsg::AttrRealm, auth.realm)
      .Add(stunmsg::AttrNonce, auth.nonce);
  if (!cfg.software.empty()) second.Add(stunmsg::AttrSoftware, cfg.software);
  second.AddMessageIntegrity(auth.key).AddFingerprint();
  // A hostile server can send a REALM and NONCE too long for one message (a very long user
  // name can do the same); a wrapped-around length would put a malformed request on the wire.
  if (second.TooLong()) return done(NewError(errors::Kind::Protocol, std::string(RequestTooLongText)));
  // From the signed request on, the server may hold an allocation until it says otherwise.
  // One granted unsigned stays so, whatever the signed request gets, and is released unsigned.
  if (!unsignedGrant) creds = auth;
  mayHold = true;
  // The state is alive when the answer comes: from its own pending table.
  perform(second, *id, auth.key, [this, done, auth, retried](Expected<Response> res) mutable {
    if (!res) return done(res.Err());
    const auto& msg = res->msg;
    if (stunmsg::ClassOf(msg.type) == stunmsg::Class::Error) {
      if (!unsignedGrant) mayHold = false;
      const auto* ec = msg.Find(stunmsg::AttrErrorCode);
      const auto code = ec ? stunmsg::ReadErrorCode(*ec) : std::nullopt;
      const auto* nonce = msg.Find(stunmsg::AttrNonce);
      if (cfg.retryStaleAllocate && !retried && code && code->code == stunmsg::Code::StaleNonce && nonce) {
        auth.nonce.assign(nonce->value.begin(), nonce->value.end());
        log->Debug("Allocate: stale nonce, once more with the new one");
        return signedAllocate(std::move(auth), true, std::move(done));
      }
      if (code) lastErrorCode = code->code;
      lastAlternateServer = alternateServer(msg);
      return done(stunmsg::ErrorResponseError(msg));
    }
    const auto* relayedAttr = msg.Find(stunmsg::AttrXORRelayedAddress);
    if (!relayedAttr) return done(NewError(errors::Kind::Protocol, std::string(AttributeNotFoundText)));
    auto relayed = stunmsg::DecodeXORAddress(relayedAttr->value, msg.transactionID);
    if (!relayed) return done(relayed.Err());
    const auto* lifetimeAttr = msg.Find(stunmsg::AttrLifetime);
    if (!lifetimeAttr) return done(NewError(errors::Kind::Protocol, std::string(AttributeNotFoundText)));
    auto lifetime = readLifetime(*lifetimeAttr);
    if (!lifetime) return done(NewError(errors::Kind::Protocol, std::string(AttributeSizeInvalidText)));
    if (log->Enabled(logging::Level::Debug)) {
      log->Debug("allocated relay ", ipaddr::FormatEndpoint(*relayed), " for ", lifetime->count(), "s");
    }
    granted = auth;
    // The state is alive here: this runs from its own pending table.
    done(std::unique_ptr<Relay>(new Relay(shared_from_this(), *relayed, *lifetime)));
  });
}

Expected<std::unique_ptr<Relay>> Client::Allocate() {
  bool finished = false;
  std::unique_ptr<Relay> relay;
  std::optional<errors::Error> failure;
  StartAllocate([&](Expected<std::unique_ptr<Relay>>&& r) {
    finished = true;
    if (r)
      relay = std::move(r.Value());
    else
      failure = r.Err();
  });
  auto ran = state_->loop.RunUntil([&finished] { return finished; });
  if (!ran) return ran.Err();
  if (failure) return *failure;
  return relay;
}

Expected<void> Client::wait(const std::function<void(RequestDone)>& start) {
  bool finished = false;
  Expected<void> outcome;
  start([&](Expected<void> r) {
    finished = true;
    outcome = std::move(r);
  });
  auto ran = state_->loop.RunUntil([&finished] { return finished; });
  if (!ran) return ran.Err();
  return outcome;
}

void Client::StartCreatePermission(const ipaddr::Addr& peer, RequestDone done) {
  const ipaddr::Endpoint ep = peerEndpoint(ipaddr::Endpoint{peer, 0});
  state_->log->Debug("permission for ", ipaddr::Format(ep.ip));
  state_->signedRequest(
      stunmsg::MethodCreatePermission,
      [ep](stunmsg::Builder& b, const stunmsg::TransactionID& id) {
        b.Add(stunmsg::AttrXORPeerAddress, stunmsg::EncodeXORAddress(ep, id));
      },
      false, std::move(done));
}

void Client::StartCreatePermissionAsWritten(const ipaddr::Addr& peer, RequestDone done) {
  const ipaddr::Endpoint ep{peer, 0, 0};
  state_->log->Debug("permission for ", ipaddr::Format(ep.ip), " as written");
  state_->signedRequest(
      stunmsg::MethodCreatePermission,
      [ep](stunmsg::Builder& b, const stunmsg::TransactionID& id) {
        b.Add(stunmsg::AttrXORPeerAddress, stunmsg::EncodeXORAddress(ep, id));
      },
      false, std::move(done));
}

Expected<void> Client::CreatePermission(const ipaddr::Addr& peer) {
  return wait([&](RequestDone done) { StartCreatePermission(peer, std::move(done)); });
}

void Client::StartChannelBind(uint16_t channel, const ipaddr::Endpoint& peer, RequestDone done) {
  const bool narrow = state_->cfg.channels == transport::ChannelRange::Narrow;
  if (channel < MinChannel || channel > (narrow ? MaxNarrowChannel : MaxChannel)) {
    return done(
        NewError(std::string(narrow ? InvalidNarrowChannelText : InvalidChannelText) + " " + channelText(channel)));
  }
  const ipaddr::Endpoint ep = peerEndpoint(peer);
  state_->log->Debug("channel ", channelText(channel), " for ", ipaddr::FormatEndpoint(ep));
  ClientState* s = state_.get();
  s->signedRequest(
      stunmsg::MethodChannelBind,
      [channel, ep](stunmsg::Builder& b, const stunmsg::TransactionID& id) {
        std::array<uint8_t, ChannelNumberSize> number = {static_cast<uint8_t>(channel >> 8),
                                                         static_cast<uint8_t>(channel), 0, 0};
        b.Add(stunmsg::AttrChannelNumber, number).Add(stunmsg::AttrXORPeerAddress, stunmsg::EncodeXORAddress(ep, id));
      },
      false,
      [s, channel, ep, done = std::move(done)](Expected<void> r) {
        if (r) s->channels[channel] = ep;
        done(std::move(r));
      });
}

Expected<void> Client::ChannelBind(uint16_t channel, const ipaddr::Endpoint& peer) {
  return wait([&](RequestDone done) { StartChannelBind(channel, peer, std::move(done)); });
}

Expected<void> Client::SendIndication(const ipaddr::Endpoint& peer, std::span<const uint8_t> data) {
  auto& st = *state_;
  if (st.closed) return closedError();
  if (!st.allocation()) return NewError(std::string(NoAllocationText));
  auto id = stunmsg::NewTransactionID();
  if (!id) return id.Err();
  const ipaddr::Endpoint ep = peerEndpoint(peer);
  stunmsg::Builder b(stunmsg::MessageType(stunmsg::MethodSend, stunmsg::Class::Indication), *id);
  b.Add(stunmsg::AttrXORPeerAddress, stunmsg::EncodeXORAddress(ep, *id)).Add(stunmsg::AttrData, data).AddFingerprint();
  if (b.TooLong()) return NewError(std::string(DataTooLongText));
  st.log->Trace("sending ", data.size(), " bytes to ", ipaddr::FormatEndpoint(ep), " in a Send indication");
  return st.sendRelayed(b.Bytes());
}

Expected<void> Client::SendChannelData(uint16_t channel, std::span<const uint8_t> data) {
  auto& st = *state_;
  if (st.closed) return closedError();
  if (!st.allocation()) return NewError(std::string(NoAllocationText));
  auto it = st.channels.find(channel);
  if (it == st.channels.end()) return NewError(std::string(UnboundChannelText) + " " + channelText(channel));
  if (data.size() > MaxChannelDataLength) return NewError(std::string(DataTooLongText));
  size_t size = ChannelDataHeaderSize + data.size();
  if (st.cfg.stream) size = (size + StreamPadding - 1) / StreamPadding * StreamPadding;
  std::vector<uint8_t> msg(size);
  msg[0] = static_cast<uint8_t>(channel >> 8);
  msg[1] = static_cast<uint8_t>(channel);
  msg[2] = static_cast<uint8_t>(data.size() >> 8);
  msg[3] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), msg.begin() + ChannelDataHeaderSize);
  st.log->Trace("sending ", data.size(), " bytes to ", ipaddr::FormatEndpoint(it->second), " on channel ",
                channelText(channel));
  return st.sendRelayed(msg);
}

void Client::OnData(DataHandler handler) { state_->onData = std::move(handler); }

void Client::Close() { state_->close(); }

Client::~Client() {
  state_->close();
  state_->receiving.Stop();
  state_->onData = nullptr;
}

Relay::Relay(std::shared_ptr<ClientState> state, ipaddr::Endpoint relayed, std::chrono::seconds lifetime)
    : state_(std::move(state)), relayed_(relayed), lifetime_(lifetime) {}

Relay::~Relay() = default;

void Relay::Close() {
  if (auto released = state_->release(std::nullopt); !released) {
    state_->log->Debug("release of relay ", ipaddr::FormatEndpoint(relayed_), " not sent: ", released.Err().Message());
  }
}

bool Client::MayHoldAllocation() const { return state_->mayHold; }

Expected<void> Client::Release(std::optional<eventloop::TimePoint> waitUntil) { return state_->release(waitUntil); }

void Client::StartRelease(std::optional<eventloop::TimePoint> waitUntil, RequestDone done) {
  state_->startRelease(waitUntil, std::move(done));
}

ReleaseReport Client::LastRelease() const { return state_->lastRelease; }

bool Client::GrantedUnsigned() const { return state_->unsignedGrant; }

std::optional<int> Client::LastErrorCode() const { return state_->lastErrorCode; }

std::optional<ipaddr::Endpoint> Client::LastAlternateServer() const { return state_->lastAlternateServer; }

int Client::StrayCount() const { return state_->strays; }

Expected<void> ClientState::sendRelease() {
  auto id = stunmsg::NewTransactionID();
  if (!id) return id.Err();
  stunmsg::Builder refresh(stunmsg::MessageType(stunmsg::MethodRefresh, stunmsg::Class::Request), *id);
  refresh.AddUint32(stunmsg::AttrLifetime, 0);
  if (creds) {
    refresh.Add(stunmsg::AttrUsername, creds->username)
        .Add(stunmsg::AttrRealm, creds->realm)
        .Add(stunmsg::AttrNonce, creds->nonce);
  }
  if (!cfg.software.empty()) refresh.Add(stunmsg::AttrSoftware, cfg.software);
  if (creds) refresh.AddMessageIntegrity(creds->key);
  refresh.AddFingerprint();
  if (refresh.TooLong()) return NewError(errors::Kind::Protocol, std::string(RequestTooLongText));
  if (log->Enabled(logging::Level::Debug)) {
    if (auto decoded = stunmsg::Decode(refresh.Bytes())) {
      log->Debug("sending to ", ipaddr::FormatEndpoint(server), ": ", describe(*decoded, refresh.Bytes().size()));
    }
  }
  releaseID = *id;
  auto sent = cfg.conn->WriteTo(refresh.Bytes(), server);
  if (!sent) return sent.Err();
  return {};
}

void ClientState::startRelease(std::optional<eventloop::TimePoint> waitUntil, Client::RequestDone done) {
  if (!mayHold) return done({});
  mayHold = false;
  lastRelease = ReleaseReport{};
  if (auto sent = sendRelease(); !sent) {
    releaseID.reset();
    return done(sent);
  }
  lastRelease.sent = true;
  if (!waitUntil) {
    releaseID.reset();
    return done({});
  }
  // The wait ends at the answer, at waitUntil, or when the client closes or stops receiving;
  // whichever comes first ends it, once.
  auto retried = std::make_shared<bool>(false);
  releaseDone = std::move(done);
  releaseAnswered = [this, retried](const stunmsg::Message& msg) {
    const auto* ec = msg.Find(stunmsg::AttrErrorCode);
    const auto code = ec ? stunmsg::ReadErrorCode(*ec) : std::nullopt;
    const auto* nonce = msg.Find(stunmsg::AttrNonce);
    if (stunmsg::ClassOf(msg.type) == stunmsg::Class::Error && code && code->code == stunmsg::Code::StaleNonce && nonce && creds &&
        !*retried) {
      *retried = true;
      lastRelease.staleNonceRetried = true;
      creds->nonce.assign(nonce->value.begin(), nonce->value.end());
      log->Debug("release: stale nonce, once more with the new one");
      if (auto sent = sendRelease(); !sent) endRelease(sent);
      return;
    }
    lastRelease.answered = true;
    if (stunmsg::ClassOf(msg.type) == stunmsg::Class::Error) lastRelease.errorCode = code ? code->code : 0;
    endRelease({});
  };
  releaseBound.Start(loop, *waitUntil, [this] {
    log->Debug("release: no answer in time");
    endRelease({});
  });
  if (closed || !receiving.Active()) endRelease({});
}

void ClientState::endRelease(Expected<void> outcome) {
  if (!releaseDone) return;
  auto done = std::move(releaseDone);
  releaseDone = nullptr;
  releaseID.reset();
  releaseAnswered = nullptr;
  releaseBound.Stop();
  done(std::move(outcome));
}

Expected<void> ClientState::release(std::optional<eventloop::TimePoint> waitUntil) {
  bool finished = false;
  Expected<void> outcome;
  startRelease(waitUntil, [&](Expected<void> r) {
    finished = true;
    outcome = std::move(r);
  });
  auto ran = loop.RunUntil([&finished] { return finished; });
  if (!ran) return ran.Err();
  return outcome;
}

}  // namespace turnclient
