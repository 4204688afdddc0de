/*
 * Runs a TURN client that allocates a UDP relay over a packet transport and matches the server's
 * answers to its requests. perform registers each request in the shared pending map under mu and
 * sends it. The timer thread resends it on a doubling schedule until MaxRetransmissions is
 * reached, and the receive loop started by Listen passes answers through handlePacket to
 * handleResponse. A promise is set only by code that has just removed its transaction from pending
 * under mu, so it is set at most once. Allocate needs Listen first, because its awaited requests
 * are answered only through the receive loop.
 */
#include "internal/relayclient/relayclient.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <system_error>

#include "internal/stunmsg/stunmsg.h"
#include "internal/text/text.h"

namespace relayclient {

using Clock = std::chrono::steady_clock;
using errors::NewError;

// The largest message the receive loop takes in one read.
constexpr size_t ReceiveBufferSize = 65535;
// REQUESTED-TRANSPORT: the protocol number of UDP, then three reserved bytes.
constexpr uint8_t ProtocolUDP = 17;
constexpr std::array<uint8_t, 4> RequestedTransportUDP = {ProtocolUDP, 0, 0, 0};
// LIFETIME carries a 32-bit big-endian count of seconds.
constexpr size_t LifetimeSize = 4;
// ChannelData channel numbers 0x4000–0x7FFF put their first byte in this range.
constexpr uint8_t MinChannelDataByte = 0x40;
constexpr uint8_t MaxChannelDataByte = 0x7F;

using Key = std::array<uint8_t, 16>;

namespace {

// A response as it arrived: decoded, and the raw bytes for integrity checks.
struct Response {
  stunmsg::Message msg;
  std::vector<uint8_t> raw;
};

}  // namespace

// One request in flight, retransmitted by the timer thread until it is answered or fails.
struct Transaction {
  stunmsg::TransactionID id;
  std::string key;   // Base64 of id
  std::string what;  // type text, for the log
  std::vector<uint8_t> raw;
  std::optional<Key> integrityKey;  // set for authenticated requests
  int count = 0;
  // max means not yet scheduled: perform sets it only after the first send succeeds, and the timer
  // thread finds no deadline in such entries.
  Clock::time_point nextAt = Clock::time_point::max();
  // Set at most once, by whichever of handleResponse, fail or close removes the transaction from
  // pending.
  std::promise<Expected<Response>> done;
};

// What the Client, its threads and its Relays share. Relays keep it alive; once closed,
// nothing in it touches the transport again.
struct ClientState {
  Config cfg;
  ipaddr::Endpoint server;
  std::shared_ptr<const logging::Logger> log;

  std::mutex mu;
  std::condition_variable_any cv;  // wakes the timer thread
  // Makes the timer thread recompute its earliest deadline; perform and close set it, and the
  // timer thread clears it.
  bool wake = false;
  bool closed = false;
  // Keyed by transaction ID; entries are removed only under mu, by the code that completes or
  // abandons them.
  std::map<stunmsg::TransactionID, std::shared_ptr<Transaction>> pending;

  // Sends a request and registers it as pending. When awaited, blocks until its outcome.
  Expected<Response> perform(stunmsg::Builder& b, const stunmsg::TransactionID& id, std::optional<Key> integrityKey,
                             bool awaited);
  void timerLoop(std::stop_token stop);
  void receiveLoop();
  bool handlePacket(std::span<const uint8_t> data, const ipaddr::Endpoint& from);
  void handleResponse(stunmsg::Message msg, std::span<const uint8_t> raw);
  void close();
  // Completes tr if it is still pending; the caller must not hold mu.
  void fail(const std::shared_ptr<Transaction>& tr, std::string why);
};

namespace {

// Formats one attribute for the debug log: text attributes are quoted, numbers decoded, and
// malformed values shown only by their size.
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
      if (a.value.size() == LifetimeSize) {
        // Big-endian: bytes 00 00 02 58 give 600, logged as "600s".
        uint32_t v = static_cast<uint32_t>(a.value[0]) << 24 | static_cast<uint32_t>(a.value[1]) << 16 |
                     static_cast<uint32_t>(a.value[2]) << 8 | a.value[3];
        return out + " " + std::to_string(v) + "s";
      }
      return out + " (" + std::to_string(a.value.size()) + " bytes)";
    case stunmsg::AttrRequestedTransport:
      if (!a.value.empty()) return out + " " + std::to_string(a.value[0]);
      return out;
    case stunmsg::AttrXORRelayedAddress:
    case stunmsg::AttrXORMappedAddress:
      // The value is XOR-masked, so decoding needs the message's transaction ID.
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

// Accepts only a numeric IPv4 host, with the IPv4-mapped IPv6 form unmapped, and a decimal port;
// no name is resolved. Port "3478" passes; an empty port, "70000" or "34x" fails.
Expected<ipaddr::Endpoint> resolveUDP4(const std::string& addr) {
  ipaddr::SplitError splitErr;
  auto hp = ipaddr::SplitHostPort(addr, &splitErr);
  if (!hp) return NewError("address " + addr + ": " + splitErr.message);
  auto ip = ipaddr::Parse(hp->host);
  if (ip) ip = ip->Unmap4();
  if (!ip) return NewError("address " + addr + ": not a numeric IPv4 address");
  unsigned port = 0;
  const char* end = hp->port.data() + hp->port.size();
  auto [ptr, ec] = std::from_chars(hp->port.data(), end, port);
  // ptr != end rejects trailing characters where from_chars stopped.
  if (hp->port.empty() || ec != std::errc() || ptr != end || port > 65535) {
    return NewError("address " + addr + ": invalid port");
  }
  return ipaddr::Endpoint{*ip, static_cast<uint16_t>(port)};
}

// An IPv4 address equals its IPv4-mapped IPv6 form; when only one side unmaps to IPv4, the two
// differ.
bool sameEndpoint(const ipaddr::Endpoint& a, const ipaddr::Endpoint& b) {
  if (a.port != b.port) return false;
  auto a4 = a.ip.Unmap4(), b4 = b.ip.Unmap4();
  if (a4 || b4) return a4 && b4 && *a4 == *b4;
  return a.ip == b.ip;
}

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// "Allocate error response (error 401: Unauthorized)", or the type text alone.
std::string errorResponseText(const stunmsg::Message& msg) {
  std::string typeText = stunmsg::TypeText(msg.type);
  const auto* attr = msg.Find(stunmsg::AttrErrorCode);
  if (!attr) return typeText;
  auto ec = stunmsg::ReadErrorCode(*attr);
  if (!ec) return typeText;
  return typeText + " (error " + std::to_string(ec->code) + ": " + ec->reason + ")";
}

}  // namespace

// Doubles rto once per earlier retransmission, capped at MaxRetransmitInterval: with rto 500ms,
// count 3 gives 4000ms unless the cap is lower.
std::chrono::milliseconds RetransmitInterval(int count, std::chrono::milliseconds rto) {
  auto interval = rto;
  for (int i = 0; i < count; ++i) {
    interval = std::min(interval * 2, MaxRetransmitInterval);
  }
  return interval;
}

// Lays out what timerLoop does as a timeline: the first send at 0, each later send one
// RetransmitInterval after the previous one, and failure one interval after the last send. With
// rto 500ms and the cap not reached, sends fall at 0, 500, 1500 and 3500ms, and so on.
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

Expected<Response> ClientState::perform(stunmsg::Builder& b, const stunmsg::TransactionID& id,
                                        std::optional<Key> integrityKey, bool awaited) {
  auto tr = std::make_shared<Transaction>();
  tr->id = id;
  tr->key = stunmsg::Base64(id);
  tr->raw = b.Bytes();
  tr->integrityKey = integrityKey;
  // Decoded only to name the request in logs; what stays empty if decoding fails.
  auto decoded = stunmsg::Decode(tr->raw);
  if (decoded) tr->what = stunmsg::TypeText(decoded->type);
  auto outcome = tr->done.get_future();
  bool wasClosed = false;
  {
    std::lock_guard lock(mu);
    wasClosed = closed;
    // Registered before sending, so an answer that arrives before WriteTo returns still finds its
    // transaction.
    if (!closed) pending[id] = tr;
  }
  if (wasClosed) {
    log->Debug("not sending ", tr->what, " ", tr->key, ": client closed");
    return NewError(std::string(TransactionClosedText));
  }
  if (log->Enabled(logging::Level::Debug) && decoded) {
    log->Debug("sending to ", ipaddr::FormatEndpoint(server), ": ", describe(*decoded, tr->raw.size()));
  }
  // Sent without holding mu, so the receive and timer threads are not held up by the transport.
  auto sent = cfg.conn->WriteTo(tr->raw, server);
  {
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (!sent) {
      // If close or an answer already took the entry, the send error is dropped, and the outcome
      // they set is returned below.
      if (it != pending.end()) {
        pending.erase(it);
        return sent.Err();
      }
    } else if (it != pending.end()) {
      // The first retransmission is due one rto after sending; an entry that is already taken is
      // not rescheduled.
      tr->nextAt = Clock::now() + cfg.rto;
      wake = true;
    }
  }
  cv.notify_all();
  // Whoever later removes the entry still sets the promise, but nothing reads the value.
  if (!awaited) return Response{};
  // Blocks until handleResponse, fail or close sets the promise.
  return outcome.get();
}

void ClientState::fail(const std::shared_ptr<Transaction>& tr, std::string why) {
  {
    std::lock_guard lock(mu);
    auto it = pending.find(tr->id);
    // Only this exact transaction, if still pending, is failed; if an answer or close took it
    // first, nothing happens, so the promise is set once.
    if (it == pending.end() || it->second != tr) return;
    pending.erase(it);
  }
  log->Debug(tr->what, " ", tr->key, " failed: ", why);
  tr->done.set_value(NewError(std::move(why)));
}

// Holds mu except while sending and failing, and sleeps until the earliest nextAt, a wake, or a
// stop request.
void ClientState::timerLoop(std::stop_token stop) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    auto next = Clock::time_point::max();
    for (const auto& [id, tr] : pending) next = std::min(next, tr->nextAt);
    if (next == Clock::time_point::max()) {
      // With no deadline pending, it sleeps until perform or close sets wake, or a stop is
      // requested.
      cv.wait(lock, stop, [&] { return wake; });
      wake = false;
      continue;
    }
    if (Clock::now() < next) {
      // When woken early, the loop recomputes next, since a new request may be due sooner.
      cv.wait_until(lock, stop, next, [&] { return wake; });
      wake = false;
      continue;
    }
    auto now = Clock::now();
    std::vector<std::shared_ptr<Transaction>> expired, resend;
    for (auto& [id, tr] : pending) {
      if (tr->nextAt > now) continue;
      ++tr->count;
      // Reaching MaxRetransmissions ends the transaction instead of resending it.
      if (tr->count >= MaxRetransmissions) {
        expired.push_back(tr);
        continue;
      }
      // From the planned expiry, not from now, so a late wake-up does not shift the schedule.
      tr->nextAt += RetransmitInterval(tr->count, cfg.rto);
      resend.push_back(tr);
    }
    // mu is released because fail locks it and WriteTo may block.
    lock.unlock();
    for (const auto& tr : expired) fail(tr, std::string(RetransmissionsFailedText) + " " + tr->key);
    for (const auto& tr : resend) {
      log->Debug("retransmitting ", tr->what, " ", tr->key, " (retransmission ", tr->count, ")");
      auto sent = cfg.conn->WriteTo(tr->raw, server);
      if (!sent) {
        log->Debug("retransmission of ", tr->key, " failed: ", sent.Err().Message());
        // A failed retransmission ends the request instead of waiting for the next one.
        fail(tr, std::string(RetransmitFailedText) + " " + tr->key);
      }
    }
    lock.lock();
  }
}

// Runs until ReadFrom returns an error or handlePacket returns false; a single buffer serves every
// read, so handlers copy whatever they keep.
void ClientState::receiveLoop() {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(ReceiveBufferSize);  // unzeroed: zeroing touches all 16 pages
  for (;;) {
    auto got = cfg.conn->ReadFrom(std::span<uint8_t>(buf.get(), ReceiveBufferSize));
    if (!got) {
      log->Debug("receive loop ended: ", got.Err().Message());
      return;
    }
    if (!handlePacket(std::span<const uint8_t>(buf.get(), got->size), got->from)) return;
  }
}

// Returns false when the packet ends the receive loop.
bool ClientState::handlePacket(std::span<const uint8_t> data, const ipaddr::Endpoint& from) {
  log->Trace("received ", data.size(), " bytes from ", ipaddr::FormatEndpoint(from));
  if (!sameEndpoint(from, server)) {
    // Over UDP anyone can send to the transport; only the server's packets count.
    log->Debug("ignored ", data.size(), " bytes from ", ipaddr::FormatEndpoint(from), ": not the TURN server ",
               ipaddr::FormatEndpoint(server));
    return true;
  }
  // STUN is recognised by the magic cookie in bytes 4–7; any other data is tried as ChannelData
  // below.
  if (data.size() >= stunmsg::HeaderSize && be32(data, 4) == stunmsg::MagicCookie) {
    auto msg = stunmsg::Decode(data);
    if (!msg) {
      log->Debug("receive loop ended: undecodable STUN message from the server: ", msg.Err().Message());
      return false;
    }
    if (log->Enabled(logging::Level::Debug)) log->Debug("received ", describe(*msg, data.size()));
    switch (stunmsg::ClassOf(msg->type)) {
      case stunmsg::Class::Request:
        log->Debug("receive loop ended: the server sent a request");
        return false;
      case stunmsg::Class::Indication:
        log->Debug("ignored indication: no relayed traffic is set up");
        return true;
      case stunmsg::Class::Success:
      case stunmsg::Class::Error:
        handleResponse(std::move(*msg), data);
        return true;
    }
  }
  // ChannelData is recognised by its first byte, which is the high byte of a channel number.
  if (!data.empty() && data[0] >= MinChannelDataByte && data[0] <= MaxChannelDataByte) {
    log->Debug("ignored ChannelData of ", data.size(), " bytes: no channel is bound");
    return true;
  }
  log->Debug("receive loop ended: ", data.size(), " bytes from the server are neither STUN nor ChannelData");
  return false;
}

// Matches a response to its pending request by transaction ID, then completes the request with the
// message and a copy of its bytes.
void ClientState::handleResponse(stunmsg::Message msg, std::span<const uint8_t> raw) {
  std::string key = stunmsg::Base64(msg.transactionID);
  std::shared_ptr<Transaction> tr;
  bool integrityMismatch = false;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(msg.transactionID);
    if (it != pending.end()) {
      // Only an explicit false from the check counts as a mismatch; a request without integrityKey
      // is not checked.
      auto ok =
          it->second->integrityKey ? stunmsg::VerifyMessageIntegrity(raw, msg, *it->second->integrityKey) : std::nullopt;
      integrityMismatch = ok && !*ok;
      if (!integrityMismatch) {
        // Taken out under mu, so neither the timer nor close can also complete it.
        tr = it->second;
        pending.erase(it);
      }
    }
  }
  if (integrityMismatch) {
    // A forged or corrupted answer must not decide the request; the request goes on waiting.
    log->Debug("dropped response ", key, ": MESSAGE-INTEGRITY does not match the long-term key");
    return;
  }
  if (!tr) {
    log->Debug("dropped response ", key, ": no pending request with this transaction ID");
    return;
  }
  log->Debug("response ", key, " answers ", tr->what, " after ", tr->count, " retransmissions");
  // raw is copied because the receive buffer is reused for the next read.
  tr->done.set_value(Response{std::move(msg), std::vector<uint8_t>(raw.begin(), raw.end())});
}

// Marks the client closed, empties pending and wakes the timer under mu, then fails each request
// it took outside the lock; a later perform returns TransactionClosedText.
void ClientState::close() {
  std::map<stunmsg::TransactionID, std::shared_ptr<Transaction>> taken;
  {
    std::lock_guard lock(mu);
    closed = true;
    taken.swap(pending);
    wake = true;
  }
  cv.notify_all();
  if (!taken.empty()) log->Debug("closing: ", taken.size(), " pending requests fail");
  for (auto& [id, tr] : taken) tr->done.set_value(NewError(std::string(TransactionClosedText)));
}

Client::Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}

// Checks stunServerAddr for form only, since its value is not kept. Then it resolves the TURN
// server and starts the timer thread, which holds its own reference to the state.
Expected<std::unique_ptr<Client>> Client::New(Config cfg) {
  if (cfg.conn == nullptr) return NewError("turnc: no packet transport given");
  if (!cfg.stunServerAddr.empty()) {
    auto stun = resolveUDP4(cfg.stunServerAddr);
    if (!stun) return stun.Err();
  }
  auto turn = resolveUDP4(cfg.turnServerAddr);
  if (!turn) return turn.Err();
  auto state = std::make_shared<ClientState>();
  state->log = cfg.logger ? cfg.logger : std::make_shared<const logging::Logger>("turnc");
  state->cfg = std::move(cfg);
  state->server = *turn;
  std::unique_ptr<Client> c(new Client(state));
  try {
    // std::jthread throws system_error when no thread can be started; that becomes an error
    // result.
    c->timer_ = std::jthread([state](std::stop_token stop) { state->timerLoop(stop); });
  } catch (const std::system_error& e) {
    return NewError(std::string("start retransmission timer: ") + e.what());
  }
  state->log->Debug("client for TURN server ", ipaddr::FormatEndpoint(state->server), ", initial RTO ",
                    state->cfg.rto.count(), "ms");
  return c;
}

Expected<void> Client::Listen() {
  if (loop_.joinable()) return NewError("turnc: already listening");
  try {
    loop_ = std::jthread([state = state_] { state->receiveLoop(); });
  } catch (const std::system_error& e) {
    return NewError(std::string("start receive loop: ") + e.what());
  }
  return {};
}

// Allocates in two rounds. First comes an unauthenticated Allocate whose answer, of any class,
// must carry NONCE and REALM. Then an Allocate signed with the long-term key built from them is
// sent, and the relayed address and lifetime are taken from its success response.
Expected<std::unique_ptr<Relay>> Client::Allocate() {
  auto& st = *state_;
  const uint16_t allocateType = stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Request);

  auto id1 = stunmsg::NewTransactionID();
  if (!id1) return id1.Err();
  stunmsg::Builder first(allocateType, *id1);
  first.Add(stunmsg::AttrRequestedTransport, RequestedTransportUDP);
  if (!st.cfg.software.empty()) first.Add(stunmsg::AttrSoftware, st.cfg.software);
  first.AddFingerprint();
  auto answer = st.perform(first, *id1, std::nullopt, true);
  if (!answer) return answer.Err();

  const auto* nonceAttr = answer->msg.Find(stunmsg::AttrNonce);
  const auto* realmAttr = answer->msg.Find(stunmsg::AttrRealm);
  if (!nonceAttr || !realmAttr) return NewError(std::string(AttributeNotFoundText));
  Relay::Auth auth;
  auth.username = st.cfg.username;
  auth.nonce.assign(nonceAttr->value.begin(), nonceAttr->value.end());
  // A configured realm takes precedence over the server's, and the key is derived from whichever
  // realm is used.
  auth.realm = st.cfg.realm.empty() ? std::string(realmAttr->value.begin(), realmAttr->value.end()) : st.cfg.realm;
  auth.key = stunmsg::LongTermKey(auth.username, auth.realm, st.cfg.password);

  auto id2 = stunmsg::NewTransactionID();
  if (!id2) return id2.Err();
  stunmsg::Builder second(allocateType, *id2);
  second.Add(stunmsg::AttrRequestedTransport, RequestedTransportUDP)
      .Add(stunmsg::AttrUsername, auth.username)
      .Add(stunmsg::AttrRealm, auth.realm)
      .Add(stunmsg::AttrNonce, auth.nonce);
  if (!st.cfg.software.empty()) second.Add(stunmsg::AttrSoftware, st.cfg.software);
  // FINGERPRINT goes after MESSAGE-INTEGRITY, because STUN requires it to be the last attribute.
  second.AddMessageIntegrity(auth.key).AddFingerprint();
  // A hostile server can send a REALM and NONCE too long for one message (a very long user
  // name can do the same); a wrapped-around length would put a malformed request on the wire.
  if (second.TooLong()) return NewError(std::string(RequestTooLongText));
  // Passing the key makes handleResponse drop answers whose MESSAGE-INTEGRITY does not match.
  auto res = st.perform(second, *id2, auth.key, true);
  if (!res) return res.Err();

  const auto& msg = res->msg;
  // An error answer to the signed request ends the call and is reported with its code and reason;
  // no second try is made.
  if (stunmsg::ClassOf(msg.type) == stunmsg::Class::Error) return NewError(errorResponseText(msg));
  const auto* relayedAttr = msg.Find(stunmsg::AttrXORRelayedAddress);
  if (!relayedAttr) return NewError(std::string(AttributeNotFoundText));
  auto relayed = stunmsg::DecodeXORAddress(relayedAttr->value, msg.transactionID);
  if (!relayed) return relayed.Err();
  const auto* lifetimeAttr = msg.Find(stunmsg::AttrLifetime);
  if (!lifetimeAttr) return NewError(std::string(AttributeNotFoundText));
  if (lifetimeAttr->value.size() != LifetimeSize) return NewError(std::string(AttributeSizeInvalidText));
  std::chrono::seconds lifetime(be32(lifetimeAttr->value, 0));
  st.log->Debug("allocated relay ", ipaddr::FormatEndpoint(*relayed), " for ", lifetime.count(), "s");
  return std::unique_ptr<Relay>(new Relay(state_, *relayed, lifetime, std::move(auth)));
}

void Client::Close() { state_->close(); }

// close runs first, so threads blocked in perform return; then the timer is stopped and joined.
// Joining loop_ waits until ReadFrom fails or handlePacket ends the loop, because close does not
// touch the transport.
Client::~Client() {
  state_->close();
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
  if (loop_.joinable()) loop_.join();
}

Relay::Relay(std::shared_ptr<ClientState> state, ipaddr::Endpoint relayed, std::chrono::seconds lifetime, Auth auth)
    : state_(std::move(state)), relayed_(relayed), lifetime_(lifetime), auth_(std::move(auth)) {}

Relay::~Relay() = default;

// Releases the allocation with a Refresh of LIFETIME 0, signed with the stored nonce and key. The
// exchange lets only the first call send; the timer retransmits the request like any other, but
// nothing awaits it.
void Relay::Close() {
  if (closed_.exchange(true)) return;
  auto id = stunmsg::NewTransactionID();
  if (!id) {
    state_->log->Debug("release of relay ", ipaddr::FormatEndpoint(relayed_), " skipped: ", id.Err().Message());
    return;
  }
  stunmsg::Builder refresh(stunmsg::MessageType(stunmsg::MethodRefresh, stunmsg::Class::Request), *id);
  refresh.AddUint32(stunmsg::AttrLifetime, 0)
      .Add(stunmsg::AttrUsername, auth_.username)
      .Add(stunmsg::AttrRealm, auth_.realm)
      .Add(stunmsg::AttrNonce, auth_.nonce);
  if (!state_->cfg.software.empty()) refresh.Add(stunmsg::AttrSoftware, state_->cfg.software);
  refresh.AddMessageIntegrity(auth_.key).AddFingerprint();
  auto sent = state_->perform(refresh, *id, auth_.key, false);
  if (!sent)
    state_->log->Debug("release of relay ", ipaddr::FormatEndpoint(relayed_), " not sent: ", sent.Err().Message());
}

}  // namespace relayclient
