#include "internal/relayclient/relayclient.h"

#include <gtest/gtest.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/stunmsg/stunmsg.h"

// The tables name only the fields that matter to a case and leave the rest at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace relayclient {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const ipaddr::Endpoint server{ipaddr::V4(127, 0, 0, 1), 3478};
const ipaddr::Endpoint foreign{ipaddr::V4(127, 0, 0, 1), 3479};
const ipaddr::Endpoint relayA{ipaddr::V4(192, 0, 2, 15), 50000};
const ipaddr::Endpoint relayB{ipaddr::V4(198, 51, 100, 7), 61000};

const std::string user = "demo", realm = "example.org", password = "s3cret-Pa55word", nonce = "3b8fe04791c21f81";

// coturn's answer to an unauthenticated Allocate; the transaction ID is replaced per request.
const Bytes coturnUnauthorized = {
    0x01, 0x13, 0x00, 0x50,  // Allocate error response, 80 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x45, 0x8f, 0x02, 0x8a,  // transaction ID
    0x92, 0x98, 0x92, 0xd4,  //
    0xf5, 0x43, 0x56, 0x8e,  //
    0x00, 0x09, 0x00, 0x10,  // ERROR-CODE, 16 bytes
    0x00, 0x00, 0x04, 0x01,  // 401
    0x55, 0x6e, 0x61, 0x75,  // "Unauthorized"
    0x74, 0x68, 0x6f, 0x72,  //
    0x69, 0x7a, 0x65, 0x64,  //
    0x00, 0x15, 0x00, 0x10,  // NONCE, 16 bytes
    0x33, 0x62, 0x38, 0x66,  // "3b8fe04791c21f81"
    0x65, 0x30, 0x34, 0x37,  //
    0x39, 0x31, 0x63, 0x32,  //
    0x31, 0x66, 0x38, 0x31,  //
    0x00, 0x14, 0x00, 0x0b,  // REALM, 11 bytes
    0x65, 0x78, 0x61, 0x6d,  // "example.org"
    0x70, 0x6c, 0x65, 0x2e,  //
    0x6f, 0x72, 0x67, 0x00,  // and 1 byte of padding
    0x80, 0x22, 0x00, 0x14,  // SOFTWARE, 20 bytes
    0x43, 0x6f, 0x74, 0x75,  // "Coturn-4.6.1 'Gorst'"
    0x72, 0x6e, 0x2d, 0x34,  //
    0x2e, 0x36, 0x2e, 0x31,  //
    0x20, 0x27, 0x47, 0x6f,  //
    0x72, 0x73, 0x74, 0x27,  //
};

Bytes unauthorized(const stunmsg::Message& req) {
  Bytes b = coturnUnauthorized;
  std::copy(req.transactionID.begin(), req.transactionID.end(), b.begin() + 8);
  return b;
}

std::array<uint8_t, 16> md5Key(const std::string& u, const std::string& r, const std::string& p) {
  std::string s = u + ":" + r + ":" + p;
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, s.size(), reinterpret_cast<const uint8_t*>(s.data()));
  std::array<uint8_t, 16> out;
  md5_digest(&ctx, out.size(), out.data());
  return out;
}
const auto goodKey = md5Key(user, realm, password);
const auto wrongKey = md5Key(user, realm, "not the password");

Bytes xorAddress(uint8_t family, const ipaddr::Endpoint& ep) {
  uint16_t port = ep.port ^ 0x2112;
  return {0,
          family,
          static_cast<uint8_t>(port >> 8),
          static_cast<uint8_t>(port),
          static_cast<uint8_t>(ep.ip.bytes[0] ^ 0x21),
          static_cast<uint8_t>(ep.ip.bytes[1] ^ 0x12),
          static_cast<uint8_t>(ep.ip.bytes[2] ^ 0xa4),
          static_cast<uint8_t>(ep.ip.bytes[3] ^ 0x42)};
}

// A response to req of the given class, built from its parts.
struct Reply {
  stunmsg::Class cls = stunmsg::Class::Success;
  std::optional<Bytes> errorCode;  // ERROR-CODE value
  bool nonce = false, realm = false;
  std::optional<Bytes> relayed;                        // XOR-RELAYED-ADDRESS value
  std::optional<Bytes> lifetime;                       // LIFETIME value
  const std::array<uint8_t, 16>* integrity = nullptr;  // MESSAGE-INTEGRITY under this key
};
Bytes build(const stunmsg::Message& req, const Reply& r) {
  stunmsg::Builder b(stunmsg::MessageType(stunmsg::MethodOf(req.type), r.cls), req.transactionID);
  if (r.errorCode) b.Add(stunmsg::AttrErrorCode, *r.errorCode);
  if (r.relayed) b.Add(stunmsg::AttrXORRelayedAddress, *r.relayed);
  if (r.lifetime) b.Add(stunmsg::AttrLifetime, *r.lifetime);
  if (r.nonce) b.Add(stunmsg::AttrNonce, nonce);
  if (r.realm) b.Add(stunmsg::AttrRealm, realm);
  if (r.integrity) b.AddMessageIntegrity(*r.integrity);
  return b.Bytes();
}
Bytes errorCode(int code, std::string reason) {
  Bytes b(4 + reason.size());
  b[2] = static_cast<uint8_t>(code / 100);
  b[3] = static_cast<uint8_t>(code % 100);
  std::copy(reason.begin(), reason.end(), b.begin() + 4);
  return b;
}
const Bytes lifetime600 = {0, 0, 0x02, 0x58};
Reply granted(const ipaddr::Endpoint& relayed, const std::array<uint8_t, 16>* key = &goodKey) {
  return Reply{.relayed = xorAddress(1, relayed), .lifetime = lifetime600, .integrity = key};
}

struct Packet {
  Bytes bytes;
  ipaddr::Endpoint from = server;
};

// A packet transport in memory. Every send is recorded and shown to the server function,
// whose packets are queued for receiving.
class fakeConn : public sockets::PacketConn {
 public:
  using Server = std::function<std::vector<Packet>(const stunmsg::Message& req)>;

  Expected<size_t> WriteTo(std::span<const uint8_t> msg, const ipaddr::Endpoint& to) override {
    Server answer;
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(to, server);
      if (closed_) return errors::NewError(std::string(sockets::ClosedText));
      if (failFrom_ && sent_.size() >= *failFrom_) return errors::NewError("fake send error");
      sent_.emplace_back(msg.begin(), msg.end());
      answer = server_;
    }
    cv_.notify_all();
    auto req = stunmsg::Decode(msg);
    if (answer && req) {
      auto packets = answer(*req);
      std::lock_guard lock(mu_);
      for (auto& p : packets) queue_.push_back(std::move(p));
    }
    cv_.notify_all();
    return msg.size();
  }
  Expected<Received> ReadFrom(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return errors::NewError(std::string(sockets::ClosedText));
    auto p = std::move(queue_.front());
    queue_.pop_front();
    size_t n = std::min(p.bytes.size(), buf.size());
    std::copy_n(p.bytes.begin(), n, buf.begin());
    return Received{n, p.from};
  }
  ipaddr::Endpoint LocalAddr() const override { return {}; }
  Expected<void> SetDeadline(std::optional<sockets::TimePoint>) override { return {}; }
  Expected<void> SetReadDeadline(std::optional<sockets::TimePoint>) override { return {}; }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void SetServer(Server s) {
    std::lock_guard lock(mu_);
    server_ = std::move(s);
  }
  void FailSendsFrom(size_t n) {
    std::lock_guard lock(mu_);
    failFrom_ = n;
  }
  std::vector<Bytes> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void WaitSent(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sent_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<size_t> failFrom_;
  std::vector<Bytes> sent_;
  std::deque<Packet> queue_;
  Server server_;
};

// Collects log lines from every thread.
struct logCapture {
  std::mutex mu;
  std::string all;
  std::shared_ptr<const logging::Logger> Logger() {
    return std::make_shared<const logging::Logger>("turnc", logging::Level::Trace, [this](std::string_view line) {
      std::lock_guard lock(mu);
      all += line;
    });
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return all;
  }
};

// A client on a fake transport. The transport is closed before the client goes, as its owner must.
struct harness {
  fakeConn conn;
  logCapture log;
  std::unique_ptr<Client> client;

  explicit harness(std::chrono::milliseconds rto = 10s) {
    auto c = Client::New(Config{.stunServerAddr = "127.0.0.1:3478",
                                .turnServerAddr = "127.0.0.1:3478",
                                .username = user,
                                .password = password,
                                .rto = rto,
                                .conn = &conn,
                                .logger = log.Logger()});
    EXPECT_TRUE(c) << c.Err().Message();
    client = std::move(*c);
    auto listening = client->Listen();
    EXPECT_TRUE(listening);
  }
  ~harness() {
    conn.Close();
    client.reset();
  }
};

bool authenticated(const stunmsg::Message& req) { return req.Find(stunmsg::AttrUsername) != nullptr; }

// The server: first answers the unauthenticated Allocate, second the authenticated one.
fakeConn::Server serve(std::function<std::vector<Packet>(const stunmsg::Message&)> first,
                       std::function<std::vector<Packet>(const stunmsg::Message&)> second) {
  return [=](const stunmsg::Message& req) -> std::vector<Packet> {
    if (stunmsg::MethodOf(req.type) != stunmsg::MethodAllocate) return {};
    return authenticated(req) ? second(req) : first(req);
  };
}
auto answer401 = [](const stunmsg::Message& req) { return std::vector<Packet>{{unauthorized(req)}}; };
auto reply(Reply r, ipaddr::Endpoint from = server) {
  return [=](const stunmsg::Message& req) { return std::vector<Packet>{{build(req, r), from}}; };
}

uint32_t crc32Of(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}
uint32_t be32(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

// Checks FINGERPRINT (last) and MESSAGE-INTEGRITY (before it) of a sent message independently.
void expectIntegrityAndFingerprint(const Bytes& raw, const stunmsg::Message& msg, const std::array<uint8_t, 16>* key) {
  ASSERT_FALSE(msg.attributes.empty());
  const auto& fp = msg.attributes.back();
  ASSERT_EQ(fp.type, stunmsg::AttrFingerprint);
  ASSERT_EQ(fp.offset + 8, raw.size());
  EXPECT_EQ(be32(fp.value), crc32Of(std::span(raw).first(fp.offset)) ^ 0x5354554e) << "FINGERPRINT";
  if (!key) return;
  ASSERT_GE(msg.attributes.size(), 2u);
  const auto& mi = msg.attributes[msg.attributes.size() - 2];
  ASSERT_EQ(mi.type, stunmsg::AttrMessageIntegrity);
  Bytes covered(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(mi.offset));
  size_t length = mi.offset + 24 - 20;  // the length field counts up to the end of MESSAGE-INTEGRITY
  covered[2] = static_cast<uint8_t>(length >> 8);
  covered[3] = static_cast<uint8_t>(length);
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, key->size(), key->data());
  hmac_sha1_update(&ctx, covered.size(), covered.data());
  std::array<uint8_t, 20> want;
  hmac_sha1_digest(&ctx, want.size(), want.data());
  EXPECT_EQ(mi.value, Bytes(want.begin(), want.end())) << "MESSAGE-INTEGRITY";
}

std::vector<uint16_t> types(const stunmsg::Message& msg) {
  std::vector<uint16_t> out;
  for (const auto& a : msg.attributes) out.push_back(a.type);
  return out;
}
std::string str(const stunmsg::Attribute* a) { return a ? std::string(a->value.begin(), a->value.end()) : "<none>"; }

TEST(RetransmitInterval, DoublesUpToCap) {
  struct Case {
    int count;
    std::chrono::milliseconds rto, want;
  };
  const Case cases[] = {{0, 200ms, 200ms},   {1, 200ms, 400ms},  {2, 200ms, 800ms},   {3, 200ms, 1600ms},
                        {4, 200ms, 1600ms},  {6, 200ms, 1600ms}, {0, 2000ms, 2000ms}, {1, 2000ms, 1600ms},
                        {1, 1000ms, 1600ms}, {5, 1ms, 32ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " after rto " + std::to_string(c.rto.count()));
    EXPECT_EQ(RetransmitInterval(c.count, c.rto), c.want);
  }
}

TEST(RetransmitSchedule, SendsSevenTimesThenFails) {
  auto s = RetransmitSchedule(200ms);
  EXPECT_EQ(s.sends, (std::vector<std::chrono::milliseconds>{0ms, 200ms, 600ms, 1400ms, 3000ms, 4600ms, 6200ms}));
  EXPECT_EQ(s.failure, 7800ms);
}

TEST(Allocate, ExchangeOnTheWire) {
  harness h;
  h.conn.SetServer(serve(answer401, reply(granted(relayA))));
  auto relay = h.client->Allocate();
  ASSERT_TRUE(relay) << relay.Err().Message();
  EXPECT_EQ((*relay)->RelayedAddr(), relayA);
  EXPECT_EQ((*relay)->Lifetime(), 600s);
  (*relay)->Close();
  (*relay)->Close();  // idempotent: one Refresh only
  h.client->Close();

  auto sent = h.conn.Sent();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<stunmsg::Message> msgs;
  for (const auto& raw : sent) {
    auto m = stunmsg::Decode(raw);
    ASSERT_TRUE(m) << m.Err().Message();
    msgs.push_back(*m);
  }
  {
    SCOPED_TRACE("first Allocate: REQUESTED-TRANSPORT and FINGERPRINT only");
    EXPECT_EQ(msgs[0].type, 0x0003);
    EXPECT_EQ(types(msgs[0]), (std::vector<uint16_t>{stunmsg::AttrRequestedTransport, stunmsg::AttrFingerprint}));
    EXPECT_EQ(msgs[0].attributes[0].value, (Bytes{17, 0, 0, 0}));
    expectIntegrityAndFingerprint(sent[0], msgs[0], nullptr);
  }
  {
    SCOPED_TRACE("second Allocate: credentials from the 401");
    EXPECT_EQ(msgs[1].type, 0x0003);
    EXPECT_NE(msgs[1].transactionID, msgs[0].transactionID);
    EXPECT_EQ(types(msgs[1]),
              (std::vector<uint16_t>{stunmsg::AttrRequestedTransport, stunmsg::AttrUsername, stunmsg::AttrRealm,
                                     stunmsg::AttrNonce, stunmsg::AttrMessageIntegrity, stunmsg::AttrFingerprint}));
    EXPECT_EQ(msgs[1].attributes[0].value, (Bytes{17, 0, 0, 0}));
    EXPECT_EQ(str(msgs[1].Find(stunmsg::AttrUsername)), user);
    EXPECT_EQ(str(msgs[1].Find(stunmsg::AttrRealm)), realm);
    EXPECT_EQ(str(msgs[1].Find(stunmsg::AttrNonce)), nonce);
    expectIntegrityAndFingerprint(sent[1], msgs[1], &goodKey);
  }
  {
    SCOPED_TRACE("Refresh releasing the allocation");
    EXPECT_EQ(msgs[2].type, 0x0004);
    EXPECT_EQ(types(msgs[2]),
              (std::vector<uint16_t>{stunmsg::AttrLifetime, stunmsg::AttrUsername, stunmsg::AttrRealm, stunmsg::AttrNonce,
                                     stunmsg::AttrMessageIntegrity, stunmsg::AttrFingerprint}));
    EXPECT_EQ(msgs[2].attributes[0].value, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(str(msgs[2].Find(stunmsg::AttrNonce)), nonce);
    expectIntegrityAndFingerprint(sent[2], msgs[2], &goodKey);
  }

  // The trace log helps an operator but never shows the password or the key.
  auto log = h.log.Text();
  EXPECT_NE(log.find("Allocate request"), std::string::npos) << log;
  EXPECT_NE(log.find("REALM \"example.org\""), std::string::npos) << log;
  EXPECT_NE(log.find("XOR-RELAYED-ADDRESS 192.0.2.15:50000"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  std::string keyHex;
  for (uint8_t b : goodKey) keyHex += "0123456789abcdef"[b >> 4], keyHex += "0123456789abcdef"[b & 15];
  EXPECT_EQ(log.find(keyHex), std::string::npos) << log;
  EXPECT_EQ(log.find(stunmsg::Base64(goodKey)), std::string::npos) << log;
}

TEST(Allocate, Outcomes) {
  using Answer = std::function<std::vector<Packet>(const stunmsg::Message&)>;
  auto both = [](Answer a, Answer b) {
    return [=](const stunmsg::Message& req) {
      auto out = a(req);
      for (auto& p : b(req)) out.push_back(std::move(p));
      return out;
    };
  };
  auto raw = [](Bytes bytes, ipaddr::Endpoint from = server) {
    return [=](const stunmsg::Message&) { return std::vector<Packet>{{bytes, from}}; };
  };
  const Bytes bindingRequest = stunmsg::Builder(0x0001, stunmsg::TransactionID{9}).Bytes();
  const Bytes bindingIndication = stunmsg::Builder(0x0011, stunmsg::TransactionID{9}).Bytes();
  const Bytes channelData = {0x40, 0x00, 0x00, 0x04, 1, 2, 3, 4};
  const Bytes zeros(30, 0);

  struct Case {
    const char* name;
    Answer first, second;
    std::string wantError;  // empty: allocated relayB
    size_t wantSent;
  };
  const Case cases[] = {
      {"success", answer401, reply(granted(relayB)), "", 2},
      {"401 again is not retried", answer401, answer401, "Allocate error response (error 401: Unauthorized)", 2},
      {"438 is not retried, NUL padding dropped", answer401,
       reply({.cls = stunmsg::Class::Error,
              .errorCode = errorCode(438, std::string("Stale nonce\0", 12)),
              .nonce = true,
              .realm = true}),
       "Allocate error response (error 438: Stale nonce)", 2},
      {"error response without ERROR-CODE", answer401, reply({.cls = stunmsg::Class::Error}), "Allocate error response",
       2},
      {"ERROR-CODE of 3 bytes", answer401, reply({.cls = stunmsg::Class::Error, .errorCode = Bytes{0, 0, 4}}),
       "Allocate error response", 2},
      {"first answer without NONCE",
       reply({.cls = stunmsg::Class::Error, .errorCode = errorCode(401, "Unauthorized"), .realm = true}), answer401,
       "attribute not found", 1},
      {"first answer without REALM",
       reply({.cls = stunmsg::Class::Error, .errorCode = errorCode(401, "Unauthorized"), .nonce = true}), answer401,
       "attribute not found", 1},
      {"granted at first", reply(granted(relayA, nullptr)), answer401, "attribute not found", 1},
      {"success without XOR-RELAYED-ADDRESS", answer401, reply({.lifetime = lifetime600, .integrity = &goodKey}),
       "attribute not found", 2},
      {"success without LIFETIME", answer401, reply({.relayed = xorAddress(1, relayB), .integrity = &goodKey}),
       "attribute not found", 2},
      {"LIFETIME of 2 bytes", answer401,
       reply({.relayed = xorAddress(1, relayB), .lifetime = Bytes{0x02, 0x58}, .integrity = &goodKey}),
       "attribute size is invalid", 2},
      {"relayed address of family 3, checked before LIFETIME", answer401,
       reply({.relayed = xorAddress(3, relayB), .integrity = &goodKey}),
       "BadFormat for xor-mapped address/family: bad value 3", 2},
      {"success without MESSAGE-INTEGRITY is taken", answer401, reply(granted(relayB, nullptr)), "", 2},
      {"success with a wrong MESSAGE-INTEGRITY is dropped", answer401,
       both(reply(granted(relayA, &wrongKey)), reply(granted(relayB))), "", 2},
      {"packets from a foreign port are ignored", answer401,
       both(both(reply(granted(relayA), foreign), raw(zeros, foreign)), reply(granted(relayB))), "", 2},
      {"indication, ChannelData and unmatched responses are ignored", answer401,
       both(both(raw(bindingIndication), raw(channelData)),
            both(
                [](const stunmsg::Message&) {
                  return std::vector<Packet>{{build(stunmsg::Message{.type = 0x0003}, granted(relayA))}};
                },
                reply(granted(relayB)))),
       "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(serve(c.first, c.second));
    auto relay = h.client->Allocate();
    if (c.wantError.empty()) {
      ASSERT_TRUE(relay) << relay.Err().Message();
      EXPECT_EQ((*relay)->RelayedAddr(), relayB);
    } else {
      ASSERT_FALSE(relay);
      EXPECT_EQ(relay.Err().Message(), c.wantError);
    }
    EXPECT_EQ(h.conn.Sent().size(), c.wantSent);
  }
}

// Packets from the server that end the receive loop: the answer queued behind them is never
// read, so the first request runs out of retransmissions (quickly, with a 1 ms interval).
TEST(Allocate, ReceiveLoopEnds) {
  const Bytes bindingRequest = stunmsg::Builder(0x0001, stunmsg::TransactionID{9}).Bytes();
  Bytes truncated = stunmsg::Builder(0x0101, stunmsg::TransactionID{9}).Add(stunmsg::AttrSoftware, "x").Bytes();
  truncated.resize(20);  // the header announces 8 bytes that never come
  const Bytes zeros(30, 0);
  struct Case {
    const char* name;
    Bytes packet;
  };
  const Case cases[] = {
      {"a STUN request", bindingRequest},
      {"an undecodable STUN message", truncated},
      {"neither STUN nor ChannelData", zeros},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(1ms);
    h.conn.SetServer([&](const stunmsg::Message& req) { return std::vector<Packet>{{c.packet}, {unauthorized(req)}}; });
    auto relay = h.client->Allocate();
    ASSERT_FALSE(relay);
    auto sent = h.conn.Sent();
    ASSERT_EQ(sent.size(), 7u);
    for (const auto& s : sent) EXPECT_EQ(s, sent[0]);
    auto first = stunmsg::Decode(sent[0]);
    ASSERT_TRUE(first);
    auto key = stunmsg::Base64(first->transactionID);
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(relay.Err().Message(), "all retransmissions failed for " + key);
  }
}

TEST(Allocate, SendFailures) {
  struct Case {
    const char* name;
    size_t failFrom;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"first send", 0, "fake send error"},
      {"retransmission", 1, "turn: failed to retransmit transaction "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(1ms);
    h.conn.FailSendsFrom(c.failFrom);
    auto relay = h.client->Allocate();
    ASSERT_FALSE(relay);
    auto sent = h.conn.Sent();
    ASSERT_EQ(sent.size(), c.failFrom);
    std::string want = c.wantPrefix;
    if (c.failFrom > 0) want += stunmsg::Base64(stunmsg::Decode(sent[0])->transactionID);
    EXPECT_EQ(relay.Err().Message(), want);
  }
}

TEST(Client, CloseFailsPendingRequests) {
  harness h;
  Expected<std::unique_ptr<Relay>> relay = errors::NewError("not run");
  std::jthread allocating([&] { relay = h.client->Allocate(); });
  h.conn.WaitSent(1);
  h.client->Close();
  allocating.join();
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.Err().Message(), "transaction closed");

  // Closed for good: a later request fails the same way and sends nothing.
  h.client->Close();
  auto again = h.client->Allocate();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.Err().Message(), "transaction closed");
  EXPECT_EQ(h.conn.Sent().size(), 1u);
}

TEST(Client, NewRequiresNumericIPv4Endpoints) {
  struct Case {
    std::string addr;
    std::string wantError;
  };
  const Case cases[] = {
      {"localhost:3478", "address localhost:3478: not a numeric IPv4 address"},
      {"[::1]:3478", "address [::1]:3478: not a numeric IPv4 address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "address 127.0.0.1:70000: invalid port"},
  };
  fakeConn conn;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = Client::New(Config{.turnServerAddr = c.addr, .conn = &conn});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
  auto ok = Client::New(Config{.turnServerAddr = "[::ffff:127.0.0.1]:3478", .conn = &conn});
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace relayclient
