// Fuzz target: the TURN client's handling of what a server sends back. A fake packet transport
// hands the client datagrams taken from the input while the loop runs on a hand-moved clock, and
// records what the client sends and when. The outcome of the Allocate is compared with what the
// answers it accepted call for; the requests on the wire are checked attribute by attribute, and
// their resends against the retransmission schedule; the release that follows must be sent
// exactly when the server may hold an allocation, once, or twice after a stale nonce; the
// diagnostic log must never carry raw server bytes or the password; and once the client is gone
// no timer or watch of it is left on the loop.
//
// Input: one byte of settings, then datagrams, each as one flag byte, a 16-bit big-endian length
// and the bytes. Settings bits:
//   0     a SOFTWARE text;
//   1     a realm given in advance;
//   2     the client is closed before the release, and destroyed before the relay;
//   3     the release waits for its answer (up to 5 RTOs, the clock moving meanwhile);
//   4-5   the initial RTO: 200, 50, 1000 or 7 ms.
// Flag bits:
//   0     patch in the transaction ID of the request the datagram answers;
//   1     the datagram answers the latest request after the first (else the first); it is not
//         handed over before such a request went out, unless the first is still unanswered,
//         when it answers the first;
//   2-3   source: the server, the server as an IPv4-mapped IPv6 address, another port, another host;
//   4     sign: replace MESSAGE-INTEGRITY and FINGERPRINT by a valid MESSAGE-INTEGRITY under the
//         key of the second request;
//   5-7   not handed over before this many RTOs have passed since the datagram before it.
// The loop runs round by round, the clock moving one RTO between rounds while the Allocate is
// pending. When the datagrams are used up the client is closed, so every pending request ends
// at once. With QUORVANE_FUZZ_VERBOSE set, the outcome of Allocate and the number of Refresh
// requests are printed (for reading seeds).
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/base/logging/logging.h"
#include "internal/wire/turnclient/turnclient.h"
#include "internal/wire/stunmsg/stunmsg.h"
#include "internal/wire/transport/transport.h"

namespace {

using fuzzcheck::Show;
using ms = std::chrono::milliseconds;

constexpr std::string_view username = "demo";
constexpr std::string_view password = "pw-Sekr3t-\xc3\xa9-fuzz";
constexpr std::string_view software = "quorvane-fuzz";
constexpr std::string_view presetRealm = "preset.example.org";
const ipaddr::Endpoint serverEndpoint{ipaddr::V4(127, 0, 0, 1), 3478};
constexpr size_t maxRecordedSends = 64;
constexpr size_t maxDatagrams = 16;
constexpr ms rtos[] = {ms(200), ms(50), ms(1000), ms(7)};
// How long a waiting release may take, in RTOs, and how far the clock moves per round meanwhile.
constexpr int releaseWaitRTOs = 5;
constexpr int releaseRoundsPerRTO = 20;
// Far more rounds than two requests running out of retransmissions take.
constexpr int maxRounds = 2000;

struct Datagram {
  uint8_t flags;
  std::vector<uint8_t> bytes;  // as delivered, after patching and signing
  ipaddr::Endpoint from;
  bool latest() const { return flags >> 1 & 1; }
  int delayRTOs() const { return flags >> 5; }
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

std::string str(std::span<const uint8_t> v) { return std::string(v.begin(), v.end()); }

bool contains(std::span<const uint8_t> hay, std::string_view needle) {
  std::string_view h(reinterpret_cast<const char*>(hay.data()), hay.size());
  return h.find(needle) != std::string_view::npos;
}

stunmsg::TransactionID idOf(std::span<const uint8_t> msg) {
  stunmsg::TransactionID id{};
  if (msg.size() >= stunmsg::HeaderSize) std::copy_n(msg.begin() + 8, id.size(), id.begin());
  return id;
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

// A descriptor that is always readable: the loop then asks the transport at every round.
class alwaysReadable {
 public:
  alwaysReadable() {
    int fds[2];
    FUZZ_CHECK(pipe2(fds, O_CLOEXEC) == 0, std::string("pipe: ") + std::strerror(errno));
    read_ = fds[0];
    write_ = fds[1];
    uint8_t b = 0;
    FUZZ_CHECK(write(write_, &b, 1) == 1, std::string("write: ") + std::strerror(errno));
  }
  ~alwaysReadable() {
    close(read_);
    close(write_);
  }
  alwaysReadable(const alwaysReadable&) = delete;
  alwaysReadable& operator=(const alwaysReadable&) = delete;
  int FD() const { return read_; }

 private:
  int read_ = -1, write_ = -1;
};

// One send as the transport saw it.
struct Send {
  std::vector<uint8_t> bytes;
  eventloop::TimePoint at;
};

// The packet transport: datagrams from the input, sends recorded with the loop's time.
class FakeConn final : public transport::PacketConn {
 public:
  FakeConn(const eventloop::Loop& loop, std::vector<Datagram> script, ms rto)
      : loop_(loop), script_(std::move(script)), rto_(rto), lastDelivery_(loop.Now()) {}

  errors::Expected<size_t> WriteTo(std::span<const uint8_t> msg, const ipaddr::Endpoint& to) override {
    FUZZ_CHECK(to == serverEndpoint, "sent to " + ipaddr::FormatEndpoint(to));
    if (closed_) return errors::NewError(std::string(sockets::ClosedText));
    if (sends_.size() < maxRecordedSends) sends_.push_back(Send{{msg.begin(), msg.end()}, loop_.Now()});
    if (msg.size() >= stunmsg::HeaderSize) {
      auto id = idOf(msg);
      if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) {
        ids_.push_back(id);
        requests_.emplace_back(msg.begin(), msg.end());
      }
    }
    return msg.size();
  }

  errors::Expected<std::optional<transport::Received>> TryReadFrom(std::span<uint8_t> buf) override {
    if (closed_) return errors::NewError(std::string(sockets::ClosedText));
    if (next_ == script_.size()) {
      if (!exhausted_) {
        exhausted_ = true;
        if (onExhausted_) onExhausted_();
      }
      return errors::NewError(std::string(sockets::ClosedText));
    }
    Datagram& d = script_[next_];
    if (loop_.Now() < lastDelivery_ + d.delayRTOs() * rto_) return std::optional<transport::Received>();
    // The datagram waits for the request it answers. A later request comes only after an
    // answer to the first; without one the datagram answers the first instead.
    if (ids_.empty()) return std::optional<transport::Received>();
    stunmsg::TransactionID id = ids_[0];
    if (d.latest()) {
      stunmsg::Message answer;
      if (ids_.size() >= 2) {
        id = ids_.back();
      } else if (answerTo(delivered_, ids_[0], std::nullopt, &answer)) {
        return std::optional<transport::Received>();
      }
    }
    ++next_;
    lastDelivery_ = loop_.Now();
    if ((d.flags & 1) && d.bytes.size() >= stunmsg::HeaderSize) std::copy(id.begin(), id.end(), d.bytes.begin() + 8);
    if (d.flags & 0x10) sign(d);
    delivered_.push_back(d);
    size_t n = std::min(buf.size(), d.bytes.size());
    std::copy_n(d.bytes.begin(), n, buf.begin());
    return std::optional<transport::Received>(transport::Received{n, d.from});
  }

  int FD() const override { return readable_.FD(); }
  ipaddr::Endpoint LocalAddr() const override { return {ipaddr::V4(127, 0, 0, 1), 50000}; }
  errors::Expected<void> SetDeadline(std::optional<transport::TimePoint>) override { return {}; }
  errors::Expected<void> CloseWrite() override { return {}; }
  void Close() override { closed_ = true; }

  // Runs once, from a receive, when the datagrams are used up.
  void OnExhausted(std::function<void()> fn) { onExhausted_ = std::move(fn); }
  void StopExhaustion() { onExhausted_ = nullptr; }

  bool Exhausted() const { return exhausted_; }
  const std::vector<Datagram>& Delivered() const { return delivered_; }
  const std::vector<stunmsg::TransactionID>& IDs() const { return ids_; }
  const std::vector<std::vector<uint8_t>>& Requests() const { return requests_; }
  const std::vector<Send>& Sends() const { return sends_; }

 private:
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

  const eventloop::Loop& loop_;
  alwaysReadable readable_;
  std::vector<Datagram> script_;
  ms rto_;
  size_t next_ = 0;
  eventloop::TimePoint lastDelivery_;
  bool closed_ = false;
  bool exhausted_ = false;
  std::function<void()> onExhausted_;
  std::vector<Datagram> delivered_;
  std::vector<stunmsg::TransactionID> ids_;
  std::vector<std::vector<uint8_t>> requests_;  // the first send of each transaction ID
  std::vector<Send> sends_;
};

// Moves the clock at every round of the loop, while a call runs the loop itself.
class ticker {
 public:
  ticker(eventloop::Loop& loop, eventloop::ManualTime& clock, ms step) {
    watch_.Start(loop, always_.FD(), POLLIN, [&clock, step](short) { clock.Advance(step); });
  }

 private:
  alwaysReadable always_;
  eventloop::Watch watch_;  // removed before the pipe is closed
};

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

// What the run ended with.
struct Outcome {
  std::string failure;  // empty on success
  std::optional<ipaddr::Endpoint> relayed;
  std::chrono::seconds lifetime{};
  eventloop::TimePoint finishedAt;
  size_t allocateIDs = 0;      // requests sent by the Allocate exchange
  size_t deliveredBefore = 0;  // datagrams handed over before it ended
  bool mayHold = false;        // the client's word, when the Allocate ended
  bool releaseWaited = false;
  bool closedBeforeRelease = false;
};

struct Settings {
  turnclient::Config cfg;
  ms rto;
};

// Rounds a delay up to the next round of a loop whose rounds come step apart.
ms roundUp(ms d, ms step) { return (d + step - ms(1)) / step * step; }

// Checks the requests on the wire and the outcome against the answers that the client took.
void checkExchange(const FakeConn& conn, const Settings& s, const Outcome& out, bool passwordFromServer) {
  const auto& cfg = s.cfg;
  const std::string& failure = out.failure;
  // ---- what the client sent ----
  const auto& delivered = conn.Delivered();
  for (size_t i = 0; i + 1 < delivered.size(); ++i) {
    FUZZ_CHECK(!EndsLoop(delivered[i]), "datagram " + std::to_string(i) + " should have ended the receive loop");
  }
  const auto& ids = conn.IDs();
  const auto& requests = conn.Requests();
  const std::string closedText(turnclient::TransactionClosedText);
  FUZZ_CHECK(!ids.empty(), "the first Allocate was not sent");
  FUZZ_CHECK(ids.size() <= 4, std::to_string(ids.size()) + " transactions");
  FUZZ_CHECK(out.allocateIDs >= 1 && out.allocateIDs <= 2 && out.allocateIDs <= ids.size(),
             std::to_string(out.allocateIDs) + " Allocate requests");
  for (const auto& sent : conn.Sends()) {
    FUZZ_CHECK(sent.bytes.size() >= stunmsg::HeaderSize, "short send");
    auto it = std::find(ids.begin(), ids.end(), idOf(sent.bytes));
    FUZZ_CHECK(sent.bytes == requests[static_cast<size_t>(it - ids.begin())],
               "a retransmission differs from the request");
  }
  if (!passwordFromServer) {
    for (const auto& req : requests) FUZZ_CHECK(!contains(req, password), "the password went out: " + Show(req));
  }

  // ---- the resends of each Allocate against the schedule ----
  const auto schedule = turnclient::RetransmitSchedule(s.rto);
  auto ranOut = [&](size_t i) {
    return std::string(turnclient::RetransmissionsFailedText) + " " + stunmsg::Base64(ids[i]);
  };
  for (size_t i = 0; i < out.allocateIDs; ++i) {
    std::vector<ms> times;
    for (const auto& sent : conn.Sends()) {
      if (idOf(sent.bytes) == ids[i]) times.push_back(std::chrono::duration_cast<ms>(sent.at - conn.Sends()[0].at));
    }
    const std::string what = "Allocate " + std::to_string(i + 1);
    FUZZ_CHECK(!times.empty() && times.size() <= schedule.sends.size(), what + " sent " + std::to_string(times.size()));
    for (size_t k = 0; k < times.size(); ++k) {
      FUZZ_CHECK(times[k] - times[0] == roundUp(schedule.sends[k], s.rto),
                 what + " send " + std::to_string(k) + " at " + std::to_string((times[k] - times[0]).count()) + "ms");
    }
    if (failure == ranOut(i)) {
      auto failedAfter = std::chrono::duration_cast<ms>(out.finishedAt - conn.Sends()[0].at) - times[0];
      FUZZ_CHECK(times.size() == schedule.sends.size() && failedAfter == roundUp(schedule.failure, s.rto),
                 what + " ran out after " + std::to_string(times.size()) + " sends, " +
                     std::to_string(failedAfter.count()) + "ms");
    }
  }

  const uint16_t allocateRequest = stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Request);
  const std::string transport = std::string("\x11\x00\x00\x00", 4);
  std::vector<Want> first = {{stunmsg::AttrRequestedTransport, transport}};
  if (!cfg.software.empty()) first.push_back({stunmsg::AttrSoftware, cfg.software});
  checkRequest(requests[0], allocateRequest, first, "first Allocate");

  // ---- the outcome against the answers the client took before it ended ----
  const std::vector<Datagram> beforeOutcome(delivered.begin(),
                                            delivered.begin() + static_cast<std::ptrdiff_t>(out.deliveredBefore));
  // The server may hold an allocation once it granted the unsigned request, or took the signed
  // one without refusing it.
  bool wantMayHold = false;
  std::optional<std::string> releaseRealm, releaseNonce;  // set when the release is signed
  std::optional<std::array<uint8_t, 16>> key;
  auto checkOutcome = [&]() {
    stunmsg::Message answer1;
    const Datagram* a1 = answerTo(beforeOutcome, ids[0], std::nullopt, &answer1);
    if (!a1) {
      FUZZ_CHECK(out.allocateIDs == 1, "second request without an answer to the first");
      FUZZ_CHECK(failure == closedText || failure == ranOut(0),
                 "unanswered first request failed with " + Show(failure));
      return;
    }
    // A grant of the unsigned request stays held whatever the signed one gets, and its release
    // is unsigned.
    const bool unsignedGrant = stunmsg::ClassOf(answer1.type) == stunmsg::Class::Success;
    if (unsignedGrant) wantMayHold = true;
    const auto* nonce = answer1.Find(stunmsg::AttrNonce);
    const auto* realmAttr = answer1.Find(stunmsg::AttrRealm);
    if (!nonce || !realmAttr) {
      FUZZ_CHECK(failure == turnclient::AttributeNotFoundText, "answer without NONCE or REALM gave " + Show(failure));
      FUZZ_CHECK(out.allocateIDs == 1, "second request after an answer without NONCE or REALM");
      return;
    }
    std::string realm = cfg.realm.empty() ? str(realmAttr->value) : cfg.realm;
    key = stunmsg::LongTermKey(username, realm, password);
    if (out.allocateIDs < 2) {
      // The second request is sent as soon as the answer is taken, unless it cannot be built.
      FUZZ_CHECK(failure == turnclient::RequestTooLongText, "no second request, failure " + Show(failure));
      key.reset();
      return;
    }
    wantMayHold = true;
    const std::string nonceText = str(nonce->value);
    if (!unsignedGrant) {
      releaseRealm = realm;
      releaseNonce = nonceText;
    }
    auto integrity = [&](const stunmsg::Attribute&) { return true; };
    std::vector<Want> second = {{stunmsg::AttrRequestedTransport, transport},
                                {stunmsg::AttrUsername, std::string(username)},
                                {stunmsg::AttrRealm, realm},
                                {stunmsg::AttrNonce, nonceText}};
    if (!cfg.software.empty()) second.push_back({stunmsg::AttrSoftware, cfg.software});
    second.push_back({stunmsg::AttrMessageIntegrity, "", integrity});
    checkRequest(requests[1], allocateRequest, second, "second Allocate");
    {
      auto msg = stunmsg::Decode(requests[1]);
      FUZZ_CHECK(stunmsg::VerifyMessageIntegrity(requests[1], *msg, *key) == std::optional<bool>(true),
                 "second Allocate is not signed with the long-term key");
    }

    stunmsg::Message answer2;
    const Datagram* a2 = answerTo(beforeOutcome, ids[1], key, &answer2);
    if (!a2) {
      FUZZ_CHECK(failure == closedText || failure == ranOut(1),
                 "unanswered second request failed with " + Show(failure));
      return;
    }
    std::string want;
    std::optional<ipaddr::Endpoint> wantRelayed;
    if (stunmsg::ClassOf(answer2.type) == stunmsg::Class::Error) {
      if (!unsignedGrant) wantMayHold = false;
      want = stunmsg::TypeText(answer2.type);
      if (const auto* ecAttr = answer2.Find(stunmsg::AttrErrorCode)) {
        if (auto ec = stunmsg::ReadErrorCode(*ecAttr)) {
          want += " (error " + std::to_string(ec->code) + ": " + ec->reason + ")";
        }
      }
    } else if (const auto* relayedAttr = answer2.Find(stunmsg::AttrXORRelayedAddress); !relayedAttr) {
      want = turnclient::AttributeNotFoundText;
    } else if (auto addr = stunmsg::DecodeXORAddress(relayedAttr->value, answer2.transactionID); !addr) {
      want = addr.Err().Message();
    } else if (const auto* life = answer2.Find(stunmsg::AttrLifetime); !life) {
      want = turnclient::AttributeNotFoundText;
    } else if (life->value.size() != 4) {
      want = turnclient::AttributeSizeInvalidText;
    } else {
      wantRelayed = *addr;
      FUZZ_CHECK(out.lifetime.count() == be32(life->value, 0), "lifetime " + std::to_string(out.lifetime.count()));
    }
    FUZZ_CHECK(failure == want, "Allocate failed with " + Show(failure) + ", want " + Show(want));
    FUZZ_CHECK(out.relayed == wantRelayed, "relayed address differs");
  };
  checkOutcome();

  // ---- the release ----
  FUZZ_CHECK(out.mayHold == wantMayHold,
             std::string("the client says it ") + (out.mayHold ? "may" : "cannot") + " hold an allocation");
  const size_t released = ids.size() - out.allocateIDs;
  if (!wantMayHold) {
    FUZZ_CHECK(released == 0, "a release without an allocation");
    return;
  }
  // A stale-nonce answer to the first Refresh, taken while the release waits, brings one more
  // with the new nonce.
  size_t wantReleased = 1;
  std::optional<std::string> renewedNonce;
  if (out.releaseWaited && !out.closedBeforeRelease && releaseNonce && ids.size() > out.allocateIDs) {
    stunmsg::Message answer;
    if (answerTo(delivered, ids[out.allocateIDs], key, &answer) &&
        stunmsg::ClassOf(answer.type) == stunmsg::Class::Error) {
      const auto* ec = answer.Find(stunmsg::AttrErrorCode);
      const auto code = ec ? stunmsg::ReadErrorCode(*ec) : std::nullopt;
      const auto* nonce = answer.Find(stunmsg::AttrNonce);
      if (code && code->code == 438 && nonce) {
        wantReleased = 2;
        renewedNonce = str(nonce->value);
      }
    }
  }
  FUZZ_CHECK(released == wantReleased,
             std::to_string(released) + " Refresh requests, want " + std::to_string(wantReleased));
  for (size_t i = out.allocateIDs; i < ids.size(); ++i) {
    const std::string what = "Refresh " + std::to_string(i - out.allocateIDs + 1);
    size_t times = 0;
    for (const auto& sent : conn.Sends()) times += idOf(sent.bytes) == ids[i];
    FUZZ_CHECK(times == 1, what + " was sent " + std::to_string(times) + " times");
    std::vector<Want> refresh = {{stunmsg::AttrLifetime, std::string(4, '\0')}};
    if (releaseNonce) {
      refresh.push_back({stunmsg::AttrUsername, std::string(username)});
      refresh.push_back({stunmsg::AttrRealm, *releaseRealm});
      refresh.push_back({stunmsg::AttrNonce, i == out.allocateIDs ? *releaseNonce : *renewedNonce});
    }
    if (!cfg.software.empty()) refresh.push_back({stunmsg::AttrSoftware, cfg.software});
    if (releaseNonce)
      refresh.push_back({stunmsg::AttrMessageIntegrity, "", [](const stunmsg::Attribute&) { return true; }});
    checkRequest(requests[i], stunmsg::MessageType(stunmsg::MethodRefresh, stunmsg::Class::Request), refresh,
                 what.c_str());
    if (releaseNonce) {
      auto msg = stunmsg::Decode(requests[i]);
      FUZZ_CHECK(stunmsg::VerifyMessageIntegrity(requests[i], *msg, *key) == std::optional<bool>(true),
                 what + " is not signed with the long-term key");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcheck::Reader r(std::span<const uint8_t>(data, size));
  const uint8_t settingsByte = r.U8();
  std::vector<Datagram> script;
  while (!r.Empty() && script.size() < maxDatagrams) {
    Datagram d;
    d.flags = r.U8();
    auto bytes = r.Bytes(r.U16());
    d.bytes.assign(bytes.begin(), bytes.end());
    d.from = sourceOf(d.flags);
    script.push_back(std::move(d));
  }

  std::vector<std::string> logLines;
  Settings s;
  s.rto = rtos[settingsByte >> 4 & 3];
  const bool closeBeforeRelease = settingsByte & 4;
  const bool releaseWaits = settingsByte & 8;
  eventloop::ManualTime clock;
  eventloop::Loop loop(clock);
  FakeConn conn(loop, std::move(script), s.rto);
  s.cfg.turnServerAddr = "127.0.0.1:3478";
  s.cfg.username = username;
  s.cfg.password = std::make_shared<const secret::Secret>(password);
  if (settingsByte & 1) s.cfg.software = software;
  if (settingsByte & 2) s.cfg.realm = presetRealm;
  s.cfg.rto = s.rto;
  s.cfg.conn = &conn;
  s.cfg.loop = &loop;
  s.cfg.logger = std::make_shared<const logging::Logger>(
      "turnc", logging::Level::Trace, [&logLines](std::string_view line) { logLines.emplace_back(line); });

  auto created = turnclient::Client::New(s.cfg);
  FUZZ_CHECK(created.HasValue(), "client not created: " + created.Err().Message());
  std::unique_ptr<turnclient::Client> client = std::move(created.Value());
  turnclient::Client* c = client.get();
  conn.OnExhausted([c] { c->Close(); });
  auto listening = client->Listen();
  FUZZ_CHECK(listening.HasValue(), "not listening: " + listening.Err().Message());

  // ---- the Allocate, the clock moving one RTO between rounds ----
  std::optional<errors::Expected<std::unique_ptr<turnclient::Relay>>> allocated;
  Outcome out;
  client->StartAllocate([&](errors::Expected<std::unique_ptr<turnclient::Relay>>&& got) {
    FUZZ_CHECK(!allocated, "the Allocate ended twice");
    allocated.emplace(std::move(got));
    out.finishedAt = loop.Now();
    out.deliveredBefore = conn.Delivered().size();
  });
  for (int round = 0; !allocated; ++round) {
    FUZZ_CHECK(round < maxRounds, "the Allocate did not end");
    auto ran = loop.RunOnce();
    FUZZ_CHECK(ran.HasValue(), "loop: " + ran.Err().Message());
    if (!allocated) clock.Advance(s.rto);
  }
  std::unique_ptr<turnclient::Relay> relay;
  if (*allocated) {
    relay = std::move(allocated->Value());
    out.relayed = relay->RelayedAddr();
    out.lifetime = relay->Lifetime();
  } else {
    out.failure = allocated->Err().Message();
  }
  FUZZ_CHECK(loop.Timers() == 0, std::to_string(loop.Timers()) + " timers left after the Allocate ended");
  out.allocateIDs = conn.IDs().size();
  out.mayHold = client->MayHoldAllocation();

  // ---- the release ----
  out.closedBeforeRelease = closeBeforeRelease;
  out.releaseWaited = releaseWaits;
  if (closeBeforeRelease) client->Close();
  if (releaseWaits) {
    ticker tick(loop, clock, s.rto / releaseRoundsPerRTO + ms(1));
    auto released = client->Release(loop.Now() + releaseWaitRTOs * s.rto);
    FUZZ_CHECK(released.HasValue(), "release: " + released.Err().Message());
  } else if (relay) {
    relay->Close();
  } else {
    auto released = client->Release(std::nullopt);
    FUZZ_CHECK(released.HasValue(), "release: " + released.Err().Message());
  }
  if (std::getenv("QUORVANE_FUZZ_VERBOSE")) {
    std::fprintf(stderr, "Allocate: %s; %zu Refresh requests\n",
                 out.relayed ? ipaddr::FormatEndpoint(*out.relayed).c_str() : Show(out.failure).c_str(),
                 conn.IDs().size() - out.allocateIDs);
  }
  FUZZ_CHECK(!client->MayHoldAllocation(), "still may hold an allocation after the release");
  FUZZ_CHECK(loop.Timers() == 0, std::to_string(loop.Timers()) + " timers left after the release");

  // ---- nothing of the client stays on the loop ----
  conn.StopExhaustion();
  if (closeBeforeRelease) {
    client.reset();
    FUZZ_CHECK(loop.Timers() == 0 && loop.Watches() == 0, "the client left something on the loop");
    relay.reset();
  } else {
    relay.reset();
    client.reset();
  }
  FUZZ_CHECK(loop.Timers() == 0 && loop.Watches() == 0,
             std::to_string(loop.Timers()) + " timers and " + std::to_string(loop.Watches()) + " watches left");

  bool passwordFromServer = false;
  for (const auto& d : conn.Delivered()) passwordFromServer = passwordFromServer || contains(d.bytes, password);
  checkExchange(conn, s, out, passwordFromServer);

  // The log shows what the server sent only through quoting and names: no raw bytes, no
  // control characters but the line end, and never the password.
  for (const auto& line : logLines) {
    FUZZ_CHECK(!line.empty() && line.back() == '\n', "log line without line end: " + Show(line));
    FUZZ_CHECK(line.rfind("turnc ", 0) == 0, "log line outside the scope turnc: " + Show(line));
    FUZZ_CHECK(fuzzcheck::ValidUTF8(line), "log line is not UTF-8: " + Show(line));
    FUZZ_CHECK(std::none_of(line.begin(), line.end() - 1,
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; }),
               "log line with a control character: " + Show(line));
    if (!passwordFromServer) FUZZ_CHECK(line.find(password) == std::string::npos, "password in the log: " + Show(line));
  }
  return 0;
}
