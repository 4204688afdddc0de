// Fuzz target: the TURN client's handling of what a server sends back. A fake packet transport
// hands the client datagrams taken from the input while Allocate runs, and records what the
// client sends. The outcome of Allocate is compared with what the answers it accepted call for,
// the requests on the wire are checked attribute by attribute, the diagnostic log must never
// carry raw server bytes or the password, and every input ends quickly without leaving a thread.
//
// Input: one byte of settings (bit 0: a SOFTWARE text, bit 1: a realm given in advance), then
// datagrams, each as one flag byte, a 16-bit big-endian length and the bytes. Flag bits:
//   0     patch in the transaction ID of the request the datagram answers;
//   1     the datagram answers the second request (else the first); it is not handed over before
//         that request went out, unless the first is still unanswered, when it answers the first;
//   2-3   source: the server, the server as an IPv4-mapped IPv6 address, another port, another host;
//   4     sign: replace MESSAGE-INTEGRITY and FINGERPRINT by a valid MESSAGE-INTEGRITY under the
//         key of the second request.
// When the datagrams are used up the client is closed, so every pending request ends at once.
// With QUORVANE_FUZZ_VERBOSE set, the outcome of Allocate is printed (for reading seeds).
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "internal/stunmsg/stunmsg.h"
#include "internal/logging/logging.h"
#include "internal/relayclient/relayclient.h"

namespace {

using fuzzcheck::Show;

constexpr std::string_view username = "demo";
constexpr std::string_view password = "pw-Sekr3t-\xc3\xa9-fuzz";
constexpr std::string_view software = "quorvane-fuzz";
constexpr std::string_view presetRealm = "preset.example.org";
const ipaddr::Endpoint serverEndpoint{ipaddr::V4(127, 0, 0, 1), 3478};
constexpr size_t maxRecordedSends = 64;

struct Datagram {
  uint8_t flags;
  std::vector<uint8_t> bytes;  // as delivered, after patching and signing
  ipaddr::Endpoint from;
  size_t target() const { return flags >> 1 & 1; }
};

ipaddr::Endpoint sourceOf(uint8_t flags) {
  switch (flags >> 2 & 3) {
    case 0:
      return serverEndpoint;
    case 1: {
      ipaddr::Addr mapped;
      mapped.size = 16;
      mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
      return {mapped, 3478};
    }
    case 2:
      return {ipaddr::V4(127, 0, 0, 1), 3479};
    default:
      return {ipaddr::V4(127, 0, 0, 2), 3478};
  }
}

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

bool contains(std::span<const uint8_t> hay, std::string_view needle) {
  std::string_view h(reinterpret_cast<const char*>(hay.data()), hay.size());
  return h.find(needle) != std::string_view::npos;
}

// The realm that a recorded request carries, for signing answers to it.
std::optional<std::string> realmOf(std::span<const uint8_t> request) {
  auto msg = stunmsg::Decode(request);
  if (!msg) return std::nullopt;
  const auto* realm = msg->Find(stunmsg::AttrRealm);
  if (!realm) return std::nullopt;
  return str(realm->value);
}

bool fromServer(const Datagram& d) {
  auto from4 = d.from.ip.Unmap4();
  return from4 && *from4 == serverEndpoint.ip && d.from.port == serverEndpoint.port;
}

// Whether the receive loop ends at this datagram: from the server, a STUN message that does
// not decode or is a request, or neither STUN nor ChannelData.
bool EndsLoop(const Datagram& d) {
  if (!fromServer(d)) return false;
  if (d.bytes.size() >= stunmsg::HeaderSize && be32(d.bytes, 4) == stunmsg::MagicCookie) {
    auto msg = stunmsg::Decode(d.bytes);
    return !msg || stunmsg::ClassOf(msg->type) == stunmsg::Class::Request;
  }
  return d.bytes.empty() || d.bytes[0] < 0x40 || d.bytes[0] > 0x7F;
}

// The first delivered datagram that the client takes as the answer to the request with id:
// from the server, STUN, a response, and, when key is given, without a MESSAGE-INTEGRITY that
// fails under it.
const Datagram* answerTo(const std::vector<Datagram>& delivered, const stunmsg::TransactionID& id,
                         std::optional<std::array<uint8_t, 16>> key, stunmsg::Message* out) {
  for (const auto& d : delivered) {
    if (!fromServer(d)) continue;
    if (d.bytes.size() < stunmsg::HeaderSize || be32(d.bytes, 4) != stunmsg::MagicCookie) continue;
    auto msg = stunmsg::Decode(d.bytes);
    if (!msg) return nullptr;  // ends the receive loop
    auto cls = stunmsg::ClassOf(msg->type);
    if (cls == stunmsg::Class::Request) return nullptr;  // ends the receive loop
    if (cls == stunmsg::Class::Indication || msg->transactionID != id) continue;
    if (key && stunmsg::VerifyMessageIntegrity(d.bytes, *msg, *key) == std::optional<bool>(false)) continue;
    *out = std::move(*msg);
    return &d;
  }
  return nullptr;
}

// The packet transport: datagrams from the input, sends recorded.
class FakeConn final : public sockets::PacketConn {
 public:
  explicit FakeConn(std::vector<Datagram> script) : script_(std::move(script)) {}

  errors::Expected<size_t> WriteTo(std::span<const uint8_t> msg, const ipaddr::Endpoint& to) override {
    FUZZ_CHECK(to == serverEndpoint, "sent to " + ipaddr::FormatEndpoint(to));
    std::unique_lock lock(mu_);
    if (closed_) return errors::NewError(std::string(sockets::ClosedText));
    if (sends_.size() < maxRecordedSends) sends_.emplace_back(msg.begin(), msg.end());
    if (msg.size() >= stunmsg::HeaderSize) {
      stunmsg::TransactionID id;
      std::copy_n(msg.begin() + 8, id.size(), id.begin());
      if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) {
        ids_.push_back(id);
        requests_.emplace_back(msg.begin(), msg.end());
      }
    }
    cv_.notify_all();
    bool loopEnded = loopEnded_;
    lock.unlock();
    // Nothing answers any more once the receive loop has ended: close at the next send (a
    // retransmission comes within the first interval) rather than wait for the last one.
    if (loopEnded) exhausted();
    return msg.size();
  }

  errors::Expected<Received> ReadFrom(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    if (next_ == script_.size()) {
      lock.unlock();
      exhausted();
      return errors::NewError(std::string(sockets::ClosedText));
    }
    Datagram& d = script_[next_];
    // The datagram waits for the request it answers. A second request comes only after an
    // answer to the first; without one the datagram answers the first instead.
    stunmsg::TransactionID id;
    for (;;) {
      if (closed_ || done_) return errors::NewError(std::string(sockets::ClosedText));
      if (ids_.size() > d.target()) {
        id = ids_[d.target()];
        break;
      }
      stunmsg::Message answer;
      if (!ids_.empty() && !answerTo(delivered_, ids_.back(), std::nullopt, &answer)) {
        id = ids_.back();
        break;
      }
      cv_.wait(lock);
    }
    ++next_;
    if ((d.flags & 1) && d.bytes.size() >= stunmsg::HeaderSize) std::copy(id.begin(), id.end(), d.bytes.begin() + 8);
    if (d.flags & 0x10) sign(d);
    delivered_.push_back(d);
    loopEnded_ = EndsLoop(d);
    size_t n = std::min(buf.size(), d.bytes.size());
    std::copy_n(d.bytes.begin(), n, buf.begin());
    return Received{n, d.from};
  }

  ipaddr::Endpoint LocalAddr() const override { return {ipaddr::V4(127, 0, 0, 1), 50000}; }
  errors::Expected<void> SetDeadline(std::optional<sockets::TimePoint>) override { return {}; }
  errors::Expected<void> SetReadDeadline(std::optional<sockets::TimePoint>) override { return {}; }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Called once from the receive loop when the datagrams are used up, unless Finish came first.
  void OnExhausted(std::function<void()> fn) { onExhausted_ = std::move(fn); }
  // Ends the use of the datagrams; after it returns the exhaustion callback neither runs nor will.
  void Finish() {
    std::lock_guard callbackLock(callbackMu_);
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  // Read after the client has stopped.
  bool ClosedClient() const { return closedClient_; }
  const std::vector<Datagram>& Delivered() const { return delivered_; }
  const std::vector<stunmsg::TransactionID>& IDs() const { return ids_; }
  const std::vector<std::vector<uint8_t>>& Requests() const { return requests_; }
  const std::vector<std::vector<uint8_t>>& Sends() const { return sends_; }

 private:
  void exhausted() {
    std::lock_guard callbackLock(callbackMu_);
    {
      std::lock_guard lock(mu_);
      if (done_) return;
    }
    if (onExhausted_) onExhausted_();
    closedClient_ = true;
  }

  // Re-signs the datagram under the key of the second request, as a server that knows the
  // password would.
  void sign(Datagram& d) {
    if (requests_.size() < 2) return;
    auto realm = realmOf(requests_[1]);
    auto msg = stunmsg::Decode(d.bytes);
    if (!realm || !msg) return;
    stunmsg::Builder b(msg->type, msg->transactionID);
    size_t attrBytes = 0;
    for (const auto& a : msg->attributes) {
      if (a.type == stunmsg::AttrMessageIntegrity || a.type == stunmsg::AttrFingerprint) continue;
      attrBytes += 4 + (a.value.size() + 3) / 4 * 4;
      b.Add(a.type, a.value);
    }
    if (attrBytes + 24 > 0xFFFF) return;
    b.AddMessageIntegrity(stunmsg::LongTermKey(username, *realm, password));
    d.bytes = b.Bytes();
  }

  std::mutex callbackMu_;  // held while the exhaustion callback runs
  bool closedClient_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> script_;
  size_t next_ = 0;
  bool done_ = false;
  bool closed_ = false;
  std::function<void()> onExhausted_;
  std::vector<Datagram> delivered_;
  bool loopEnded_ = false;  // the last datagram delivered ends the receive loop
  std::vector<stunmsg::TransactionID> ids_;
  std::vector<std::vector<uint8_t>> requests_;  // the first send of each transaction ID
  std::vector<std::vector<uint8_t>> sends_;
};

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Checks a request on the wire: its type and its attributes in order, each with a value or
// checked by a function, then a valid FINGERPRINT last.
struct Want {
  uint16_t type;
  std::string value;  // compared when check is empty
  std::function<bool(const stunmsg::Attribute&)> check = nullptr;
};

void checkRequest(std::span<const uint8_t> raw, uint16_t type, const std::vector<Want>& attrs, const char* what) {
  auto msg = stunmsg::Decode(raw);
  FUZZ_CHECK(msg.HasValue(), std::string(what) + " does not decode: " + msg.Err().Message());
  FUZZ_CHECK(size_t{20} + msg->length == raw.size(), std::string(what) + " length field is wrong: " + Show(raw));
  FUZZ_CHECK(msg->type == type, std::string(what) + " has type " + stunmsg::TypeText(msg->type));
  FUZZ_CHECK(msg->attributes.size() == attrs.size() + 1,
             std::string(what) + " has " + std::to_string(msg->attributes.size()) + " attributes: " + Show(raw));
  for (size_t i = 0; i < attrs.size(); ++i) {
    const auto& a = msg->attributes[i];
    bool ok = a.type == attrs[i].type && (attrs[i].check ? attrs[i].check(a) : str(a.value) == attrs[i].value);
    FUZZ_CHECK(ok, std::string(what) + " attribute " + std::to_string(i) + " is " + stunmsg::AttrName(a.type) + " " +
                       Show(a.value));
  }
  const auto& fp = msg->attributes.back();
  FUZZ_CHECK(fp.type == stunmsg::AttrFingerprint && fp.value.size() == 4 && fp.offset + 8 == raw.size(),
             std::string(what) + " does not end in FINGERPRINT");
  // The CRC covers the message up to the FINGERPRINT, with the length already counting it.
  uint32_t crc = static_cast<uint32_t>(crc32(0L, raw.data(), static_cast<uInt>(raw.size() - 8))) ^ 0x5354554e;
  FUZZ_CHECK(be32(fp.value, 0) == crc, std::string(what) + " has a wrong FINGERPRINT");
}

// What Allocate ended with.
struct Outcome {
  std::string failure;  // empty on success
  std::optional<ipaddr::Endpoint> relayed;
  std::chrono::seconds lifetime{};
};

// Checks the requests on the wire and the outcome against the answers that the client took.
void checkExchange(const FakeConn& conn, const relayclient::Config& cfg, const Outcome& out, bool passwordFromServer) {
  const std::string& failure = out.failure;
  const auto& relayed = out.relayed;
  const auto lifetime = out.lifetime;
  // ---- what the client sent ----
  const auto& delivered = conn.Delivered();
  for (size_t i = 0; i + 1 < delivered.size(); ++i) {
    FUZZ_CHECK(!EndsLoop(delivered[i]), "datagram " + std::to_string(i) + " should have ended the receive loop");
  }
  const auto& ids = conn.IDs();
  const auto& requests = conn.Requests();
  const std::string closedText(relayclient::TransactionClosedText);
  if (ids.empty()) {
    // With no datagrams the client is closed at once, possibly before its first send.
    FUZZ_CHECK(failure == closedText, "nothing sent, failure " + Show(failure));
    return;
  }
  FUZZ_CHECK(ids.size() <= 3, std::to_string(ids.size()) + " transactions");
  for (const auto& sent : conn.Sends()) {
    FUZZ_CHECK(sent.size() >= stunmsg::HeaderSize, "short send");
    auto it = std::find(ids.begin(), ids.end(), [&] {
      stunmsg::TransactionID id;
      std::copy_n(sent.begin() + 8, id.size(), id.begin());
      return id;
    }());
    FUZZ_CHECK(sent == requests[static_cast<size_t>(it - ids.begin())], "a retransmission differs from the request");
  }
  if (!passwordFromServer) {
    for (const auto& req : requests) FUZZ_CHECK(!contains(req, password), "the password went out: " + Show(req));
  }

  const uint16_t allocateRequest = stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Request);
  const std::string transport = std::string("\x11\x00\x00\x00", 4);
  std::vector<Want> first = {{stunmsg::AttrRequestedTransport, transport}};
  if (!cfg.software.empty()) first.push_back({stunmsg::AttrSoftware, cfg.software});
  checkRequest(requests[0], allocateRequest, first, "first Allocate");

  // ---- the outcome against the answers the client took ----
  auto ranOut = [&](size_t i) { return std::string(relayclient::RetransmissionsFailedText) + " " + stunmsg::Base64(ids[i]); };
  stunmsg::Message answer1;
  const Datagram* a1 = answerTo(conn.Delivered(), ids[0], std::nullopt, &answer1);
  if (!a1) {
    FUZZ_CHECK(ids.size() == 1, "second request without an answer to the first");
    FUZZ_CHECK(failure == closedText || failure == ranOut(0), "unanswered first request failed with " + Show(failure));
    return;
  }
  const auto* nonce = answer1.Find(stunmsg::AttrNonce);
  const auto* realmAttr = answer1.Find(stunmsg::AttrRealm);
  if (!nonce || !realmAttr) {
    FUZZ_CHECK(failure == relayclient::AttributeNotFoundText, "answer without NONCE or REALM gave " + Show(failure));
    FUZZ_CHECK(ids.size() == 1, "second request after an answer without NONCE or REALM");
    return;
  }
  std::string realm = cfg.realm.empty() ? str(realmAttr->value) : cfg.realm;
  auto key = stunmsg::LongTermKey(username, realm, password);
  if (ids.size() < 2) {
    // The client was closed before the second request went out.
    FUZZ_CHECK(failure == closedText, "no second request, failure " + Show(failure));
    return;
  }
  auto integrity = [&](const stunmsg::Attribute&) { return true; };
  std::vector<Want> second = {{stunmsg::AttrRequestedTransport, transport},
                              {stunmsg::AttrUsername, std::string(username)},
                              {stunmsg::AttrRealm, realm},
                              {stunmsg::AttrNonce, str(nonce->value)}};
  if (!cfg.software.empty()) second.push_back({stunmsg::AttrSoftware, cfg.software});
  second.push_back({stunmsg::AttrMessageIntegrity, "", integrity});
  checkRequest(requests[1], allocateRequest, second, "second Allocate");
  {
    auto msg = stunmsg::Decode(requests[1]);
    FUZZ_CHECK(stunmsg::VerifyMessageIntegrity(requests[1], *msg, key) == std::optional<bool>(true),
               "second Allocate is not signed with the long-term key");
  }

  stunmsg::Message answer2;
  const Datagram* a2 = answerTo(conn.Delivered(), ids[1], key, &answer2);
  if (!a2) {
    FUZZ_CHECK(failure == closedText || failure == ranOut(1), "unanswered second request failed with " + Show(failure));
    FUZZ_CHECK(ids.size() == 2, "a third request without an allocation");
    return;
  }
  std::string want;
  std::optional<ipaddr::Endpoint> wantRelayed;
  if (stunmsg::ClassOf(answer2.type) == stunmsg::Class::Error) {
    want = stunmsg::TypeText(answer2.type);
    if (const auto* ecAttr = answer2.Find(stunmsg::AttrErrorCode)) {
      if (auto ec = stunmsg::ReadErrorCode(*ecAttr)) {
        want += " (error " + std::to_string(ec->code) + ": " + ec->reason + ")";
      }
    }
  } else if (const auto* relayedAttr = answer2.Find(stunmsg::AttrXORRelayedAddress); !relayedAttr) {
    want = relayclient::AttributeNotFoundText;
  } else if (auto addr = stunmsg::DecodeXORAddress(relayedAttr->value, answer2.transactionID); !addr) {
    want = addr.Err().Message();
  } else if (const auto* life = answer2.Find(stunmsg::AttrLifetime); !life) {
    want = relayclient::AttributeNotFoundText;
  } else if (life->value.size() != 4) {
    want = relayclient::AttributeSizeInvalidText;
  } else {
    wantRelayed = *addr;
    FUZZ_CHECK(lifetime.count() == be32(life->value, 0), "lifetime " + std::to_string(lifetime.count()));
  }
  FUZZ_CHECK(failure == want, "Allocate failed with " + Show(failure) + ", want " + Show(want));
  FUZZ_CHECK(relayed == wantRelayed, "relayed address differs");
  if (!relayed) {
    FUZZ_CHECK(ids.size() == 2, "a third request without an allocation");
    return;
  }
  // Once the client is closed the release is not sent.
  FUZZ_CHECK(ids.size() == 3 || (ids.size() == 2 && conn.ClosedClient()), "the allocation was not released");
  if (ids.size() == 2) return;
  std::vector<Want> refresh = {{stunmsg::AttrLifetime, std::string(4, '\0')},
                               {stunmsg::AttrUsername, std::string(username)},
                               {stunmsg::AttrRealm, realm},
                               {stunmsg::AttrNonce, str(nonce->value)}};
  if (!cfg.software.empty()) refresh.push_back({stunmsg::AttrSoftware, cfg.software});
  refresh.push_back({stunmsg::AttrMessageIntegrity, "", integrity});
  checkRequest(requests[2], stunmsg::MessageType(stunmsg::MethodRefresh, stunmsg::Class::Request), refresh, "Refresh");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int threadsBefore = threadCount();
  fuzzcheck::Reader r(std::span<const uint8_t>(data, size));
  uint8_t settings = r.U8();
  std::vector<Datagram> script;
  while (!r.Empty() && script.size() < 16) {
    Datagram d;
    d.flags = r.U8();
    auto bytes = r.Bytes(r.U16());
    d.bytes.assign(bytes.begin(), bytes.end());
    d.from = sourceOf(d.flags);
    script.push_back(std::move(d));
  }

  std::mutex logMu;
  std::vector<std::string> logLines;
  FakeConn conn(std::move(script));
  relayclient::Config cfg;
  cfg.turnServerAddr = "127.0.0.1:3478";
  cfg.username = username;
  cfg.password = password;
  if (settings & 1) cfg.software = software;
  if (settings & 2) cfg.realm = presetRealm;
  cfg.rto = std::chrono::milliseconds(1);
  cfg.conn = &conn;
  cfg.logger = std::make_shared<const logging::Logger>("turnc", logging::Level::Trace, [&](std::string_view line) {
    std::lock_guard lock(logMu);
    logLines.emplace_back(line);
  });

  auto created = relayclient::Client::New(cfg);
  FUZZ_CHECK(created.HasValue(), "client not created: " + created.Err().Message());
  std::unique_ptr<relayclient::Client> client = std::move(created.Value());
  relayclient::Client* c = client.get();
  conn.OnExhausted([c] { c->Close(); });
  auto listening = client->Listen();
  FUZZ_CHECK(listening.HasValue(), "not listening: " + listening.Err().Message());

  auto relay = client->Allocate();
  std::optional<ipaddr::Endpoint> relayed;
  std::chrono::seconds lifetime{};
  if (relay) {
    relayed = (*relay)->RelayedAddr();
    lifetime = (*relay)->Lifetime();
    (*relay)->Close();
  }
  std::string failure = relay ? "" : relay.Err().Message();
  if (std::getenv("QUORVANE_FUZZ_VERBOSE")) {
    std::fprintf(stderr, "Allocate: %s\n", relay ? ipaddr::FormatEndpoint(*relayed).c_str() : Show(failure).c_str());
  }
  conn.Finish();
  if (relay) relay.Value().reset();
  conn.Close();
  client.reset();

  bool passwordFromServer = false;
  for (const auto& d : conn.Delivered()) passwordFromServer = passwordFromServer || contains(d.bytes, password);
  checkExchange(conn, cfg, Outcome{failure, relayed, lifetime}, passwordFromServer);

  // The log shows what the server sent only through quoting and names: no raw bytes, no
  // control characters but the line end, and never the password.
  for (const auto& line : logLines) {
    FUZZ_CHECK(!line.empty() && line.back() == '\n', "log line without line end: " + Show(line));
    FUZZ_CHECK(fuzzcheck::ValidUTF8(line), "log line is not UTF-8: " + Show(line));
    FUZZ_CHECK(std::none_of(line.begin(), line.end() - 1,
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; }),
               "log line with a control character: " + Show(line));
    if (!passwordFromServer) FUZZ_CHECK(line.find(password) == std::string::npos, "password in the log: " + Show(line));
  }

  // Every thread of the client has ended. A joined thread may still be counted for a moment.
  int threads = threadCount();
  for (int i = 0; i < 100 && threads != threadsBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    threads = threadCount();
  }
  FUZZ_CHECK(threads == threadsBefore,
             std::to_string(threads) + " threads after the input, " + std::to_string(threadsBefore) + " before");
  return 0;
}
