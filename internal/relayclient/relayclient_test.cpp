#include "internal/relayclient/relayclient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/eventloop/eventloop.h"
#include "internal/stunmsg/stunmsg.h"
#include "internal/transport/transport.h"

// The tables name only the fields that matter to a case and leave the rest at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace relayclient {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using ms = std::chrono::milliseconds;

const ipaddr::Endpoint server{ipaddr::V4(127, 0, 0, 1), 3478};
const ipaddr::Endpoint foreignPort{ipaddr::V4(127, 0, 0, 1), 3479};
const ipaddr::Endpoint foreignHost{ipaddr::V4(127, 0, 0, 2), 3478};
const ipaddr::Endpoint relayA{ipaddr::V4(192, 0, 2, 15), 50000};
const ipaddr::Endpoint relayB{ipaddr::V4(198, 51, 100, 7), 61000};

// The server's address as a dual-stack socket reports it: ::ffff:127.0.0.1.
ipaddr::Endpoint mappedServer() {
  ipaddr::Addr mapped;
  mapped.size = 16;
  mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return {mapped, server.port};
}

const std::string user = "demo", realm = "example.org", password = "s3cret-Pa55word", nonce = "3b8fe04791c21f81";
constexpr std::string_view sendErrorText = "fake send error";

// coturn's answer to an unauthenticated Allocate; the transaction ID is replaced per request.
// clang-format off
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
// clang-format on

Bytes unauthorized(const stunmsg::Message& req) {
  Bytes b = coturnUnauthorized;
  std::copy(req.transactionID.begin(), req.transactionID.end(), b.begin() + 8);
  return b;
}

// The long-term key worked out here with nettle, apart from the code under test.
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
  std::optional<std::string> nonce;
  bool realm = false;
  std::optional<Bytes> relayed;                        // XOR-RELAYED-ADDRESS value
  std::optional<Bytes> lifetime;                       // LIFETIME value
  const std::array<uint8_t, 16>* integrity = nullptr;  // MESSAGE-INTEGRITY under this key
};
Bytes build(const stunmsg::TransactionID& id, uint16_t method, const Reply& r) {
  stunmsg::Builder b(stunmsg::MessageType(method, r.cls), id);
  if (r.errorCode) b.Add(stunmsg::AttrErrorCode, *r.errorCode);
  if (r.relayed) b.Add(stunmsg::AttrXORRelayedAddress, *r.relayed);
  if (r.lifetime) b.Add(stunmsg::AttrLifetime, *r.lifetime);
  if (r.nonce) b.Add(stunmsg::AttrNonce, *r.nonce);
  if (r.realm) b.Add(stunmsg::AttrRealm, realm);
  if (r.integrity) b.AddMessageIntegrity(*r.integrity);
  return b.Bytes();
}
Bytes build(const stunmsg::Message& req, const Reply& r) {
  return build(req.transactionID, stunmsg::MethodOf(req.type), r);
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

// What a fake server answers to one request.
using Server = std::function<std::vector<Packet>(const stunmsg::Message& req)>;

// A pipe whose read end is readable exactly while its owner holds something to be read.
class readyPipe {
 public:
  readyPipe() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    read_ = fds[0];
    write_ = fds[1];
  }
  ~readyPipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  readyPipe(const readyPipe&) = delete;
  readyPipe& operator=(const readyPipe&) = delete;

  int FD() const { return read_; }
  void Set(bool ready) {
    if (ready == ready_) return;
    ready_ = ready;
    uint8_t b = 0;
    ssize_t n = ready ? ::write(write_, &b, 1) : ::read(read_, &b, 1);
    EXPECT_EQ(n, 1) << (ready ? "write" : "read") << " on the pipe: " << std::strerror(errno);
  }

 private:
  int read_ = -1, write_ = -1;
  bool ready_ = false;
};

// One send as the transport saw it, with the loop's clock at that moment.
struct Sent {
  Bytes bytes;
  eventloop::TimePoint at;
};

// A datagram transport in memory. Every send is recorded with the loop's time and shown to the
// server function; its answers, and the packets a test injects, wait in a queue, and FD() is
// readable while the queue holds any.
class fakeConn final : public transport::PacketConn {
 public:
  explicit fakeConn(const eventloop::Loop& loop) : loop_(loop) {}

  Expected<size_t> WriteTo(std::span<const uint8_t> msg, const ipaddr::Endpoint& to) override {
    EXPECT_EQ(to, server);
    if (closed_) return errors::NewError(std::string(sockets::ClosedText));
    if (failFrom_ && sent_.size() >= *failFrom_) return errors::NewError(std::string(sendErrorText));
    sent_.push_back(Sent{Bytes(msg.begin(), msg.end()), loop_.Now()});
    auto req = stunmsg::Decode(msg);
    if (server_ && req) {
      for (auto& p : server_(*req)) Inject(std::move(p));
    }
    return msg.size();
  }
  Expected<std::optional<transport::Received>> TryReadFrom(std::span<uint8_t> buf) override {
    if (closed_) return errors::NewError(std::string(sockets::ClosedText));
    if (queue_.empty()) return std::optional<transport::Received>();
    auto p = std::move(queue_.front());
    queue_.pop_front();
    ready_.Set(!queue_.empty());
    size_t n = std::min(p.bytes.size(), buf.size());
    std::copy_n(p.bytes.begin(), n, buf.begin());
    return std::optional<transport::Received>(transport::Received{n, p.from});
  }
  int FD() const override { return ready_.FD(); }
  ipaddr::Endpoint LocalAddr() const override { return {ipaddr::V4(127, 0, 0, 1), 50000}; }
  Expected<void> SetDeadline(std::optional<transport::TimePoint>) override { return {}; }
  Expected<void> CloseWrite() override { return {}; }
  void Close() override { closed_ = true; }

  void SetServer(Server s) { server_ = std::move(s); }
  void Inject(Packet p) {
    queue_.push_back(std::move(p));
    ready_.Set(true);
  }
  // Sends fail from the n-th on (0: the first).
  void FailSendsFrom(size_t n) { failFrom_ = n; }
  const std::vector<Sent>& Sends() const { return sent_; }
  size_t Queued() const { return queue_.size(); }

 private:
  const eventloop::Loop& loop_;
  readyPipe ready_;
  bool closed_ = false;
  std::optional<size_t> failFrom_;
  std::vector<Sent> sent_;
  std::deque<Packet> queue_;
  Server server_;
};

// Collects the log lines.
struct logCapture {
  std::vector<std::string> lines;
  std::shared_ptr<const logging::Logger> Logger() {
    return std::make_shared<const logging::Logger>("turnc", logging::Level::Trace,
                                                   [this](std::string_view line) { lines.emplace_back(line); });
  }
  std::string Text() const {
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
  }
};

Config config(transport::PacketConn* conn, eventloop::Loop* loop, ms rto, std::shared_ptr<const logging::Logger> log) {
  return Config{.stunServerAddr = "127.0.0.1:3478",
                .turnServerAddr = "127.0.0.1:3478",
                .username = user,
                .password = password,
                .rto = rto,
                .conn = conn,
                .loop = loop,
                .logger = std::move(log)};
}

// A listening client on a fake transport and a loop on a hand-moved clock. The outcome of an
// Allocate is kept with the time it came, and outlives the client, whose destructor may still
// deliver one.
struct harness {
  eventloop::ManualTime clock;
  eventloop::Loop loop{clock};
  const eventloop::TimePoint start = clock.Now();
  fakeConn conn{loop};
  logCapture log;
  std::optional<Expected<std::unique_ptr<Relay>>> result;
  std::optional<ms> doneAt;
  std::unique_ptr<Client> client;

  explicit harness(ms rto = DefaultRTO) {
    auto c = Client::New(config(&conn, &loop, rto, log.Logger()));
    if (!c) {
      ADD_FAILURE() << c.Err().Message();
      return;
    }
    client = std::move(*c);
    auto listening = client->Listen();
    EXPECT_TRUE(listening) << listening.Err().Message();
  }

  ms Elapsed() const { return std::chrono::duration_cast<ms>(clock.Now() - start); }

  void StartAllocate() {
    client->StartAllocate([this](Expected<std::unique_ptr<Relay>>&& r) {
      EXPECT_FALSE(result) << "done ran twice";
      result.emplace(std::move(r));
      doneAt = Elapsed();
    });
  }

  // Rounds of the loop, the clock moved by step after each, until the clock reaches at (from
  // the start). A loop with nothing left to wait for only lets the time pass.
  void RunTo(ms at, ms step = 1ms) {
    run(at, step, [] { return false; });
  }
  // The same until the Allocate has ended, or limit.
  void RunUntilDone(ms step = 1ms, ms limit = 20s) {
    run(limit, step, [this] { return result.has_value(); });
  }

  // The bytes of each send.
  std::vector<Bytes> SentBytes() const {
    std::vector<Bytes> out;
    for (const auto& s : conn.Sends()) out.push_back(s.bytes);
    return out;
  }
  // When each send with the transaction ID of send i went out, from the start.
  std::vector<ms> SendTimes(size_t i) const {
    const auto& sends = conn.Sends();
    std::vector<ms> out;
    if (i >= sends.size()) return out;
    auto id = stunmsg::Decode(sends[i].bytes)->transactionID;
    for (const auto& s : sends) {
      auto m = stunmsg::Decode(s.bytes);
      if (m && m->transactionID == id) out.push_back(std::chrono::duration_cast<ms>(s.at - start));
    }
    return out;
  }
  std::string Key(size_t i) const { return stunmsg::Base64(stunmsg::Decode(conn.Sends().at(i).bytes)->transactionID); }
  stunmsg::Message Request(size_t i) const {
    auto m = stunmsg::Decode(conn.Sends().at(i).bytes);
    EXPECT_TRUE(m) << m.Err().Message();
    return m ? *m : stunmsg::Message{};
  }
  std::string Failure() const {
    if (!result) return "<not done>";
    if (*result) return "<allocated>";
    return result->Err().Message();
  }

 private:
  void run(ms until, ms step, const std::function<bool()>& stop) {
    for (;;) {
      if (loop.Timers() + loop.Watches() > 0) {
        auto ran = loop.RunOnce();
        ASSERT_TRUE(ran) << ran.Err().Message();
      }
      if (stop() || Elapsed() >= until) return;
      clock.Advance(step);
    }
  }
};

bool authenticated(const stunmsg::Message& req) { return req.Find(stunmsg::AttrUsername) != nullptr; }

// The server: first answers the unauthenticated Allocate, second the authenticated one, and
// refresh every Refresh; a missing one stays silent.
Server serve(Server first, Server second, Server refresh = nullptr) {
  return [=](const stunmsg::Message& req) -> std::vector<Packet> {
    Server answer;
    if (stunmsg::MethodOf(req.type) == stunmsg::MethodRefresh) answer = refresh;
    if (stunmsg::MethodOf(req.type) == stunmsg::MethodAllocate) answer = authenticated(req) ? second : first;
    return answer ? answer(req) : std::vector<Packet>{};
  };
}
const Server answer401 = [](const stunmsg::Message& req) { return std::vector<Packet>{{unauthorized(req)}}; };
Server reply(Reply r, ipaddr::Endpoint from = server) {
  return [=](const stunmsg::Message& req) { return std::vector<Packet>{{build(req, r), from}}; };
}
Server raw(Bytes bytes, ipaddr::Endpoint from = server) {
  return [=](const stunmsg::Message&) { return std::vector<Packet>{{bytes, from}}; };
}
Server both(Server a, Server b) {
  return [=](const stunmsg::Message& req) {
    auto out = a(req);
    for (auto& p : b(req)) out.push_back(std::move(p));
    return out;
  };
}

uint32_t crc32Of(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}
uint32_t be32(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

// Checks FINGERPRINT (last) and MESSAGE-INTEGRITY (before it) of a sent message, once worked
// out here with zlib and nettle and once through stunmsg::VerifyMessageIntegrity.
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
  EXPECT_EQ(stunmsg::VerifyMessageIntegrity(raw, msg, *key), std::optional<bool>(true));
  EXPECT_EQ(stunmsg::VerifyMessageIntegrity(raw, msg, wrongKey), std::optional<bool>(false));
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
    ms rto, want;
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
  struct Case {
    ms rto;
    std::vector<ms> wantSends;
    ms wantFailure;
  };
  const Case cases[] = {
      {200ms, {0ms, 200ms, 600ms, 1400ms, 3000ms, 4600ms, 6200ms}, 7800ms},
      {50ms, {0ms, 50ms, 150ms, 350ms, 750ms, 1550ms, 3150ms}, 4750ms},
      {2000ms, {0ms, 2000ms, 3600ms, 5200ms, 6800ms, 8400ms, 10000ms}, 11600ms},
      {1ms, {0ms, 1ms, 3ms, 7ms, 15ms, 31ms, 63ms}, 127ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("rto " + std::to_string(c.rto.count()));
    auto s = RetransmitSchedule(c.rto);
    EXPECT_EQ(s.sends, c.wantSends);
    EXPECT_EQ(s.failure, c.wantFailure);
  }
}

// The first Allocate, unanswered, goes out at the listed times by the loop's clock and fails at
// the last expiry, to the millisecond.
TEST(Allocate, UnansweredRequestIsResentOnScheduleThenFails) {
  struct Case {
    const char* name;
    ms rto;
    ms step;  // the loop's rounds come this far apart, so a timer may run late by less than this
    std::vector<ms> wantSends;
    ms wantFailure;
  };
  const Case cases[] = {
      {"default RTO", DefaultRTO, 1ms, {0ms, 200ms, 600ms, 1400ms, 3000ms, 4600ms, 6200ms}, 7800ms},
      {"RTO of 50 ms", 50ms, 1ms, {0ms, 50ms, 150ms, 350ms, 750ms, 1550ms, 3150ms}, 4750ms},
      {"RTO above the cap", 2000ms, 1ms, {0ms, 2000ms, 3600ms, 5200ms, 6800ms, 8400ms, 10000ms}, 11600ms},
      // Each resend is planned from the planned time of the one before, not from when it
      // went out, so lateness does not add up.
      {"default RTO, late wake-ups", DefaultRTO, 250ms, {0ms, 250ms, 750ms, 1500ms, 3000ms, 4750ms, 6250ms}, 8000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(c.rto);
    h.StartAllocate();
    h.RunUntilDone(c.step);
    ASSERT_TRUE(h.result);
    ASSERT_FALSE(*h.result);
    EXPECT_EQ(h.doneAt, c.wantFailure);
    EXPECT_EQ(h.SendTimes(0), c.wantSends);
    const auto sent = h.SentBytes();
    ASSERT_EQ(sent.size(), c.wantSends.size());
    for (const auto& s : sent) EXPECT_EQ(s, sent[0]) << "a retransmission differs from the request";
    const std::string key = h.Key(0);
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(h.result->Err().Message(), "all retransmissions failed for " + key);
    EXPECT_EQ(h.loop.Timers(), 0u);
  }
}

TEST(Allocate, ExchangeOnTheWire) {
  harness h;
  h.conn.SetServer(serve(answer401, reply(granted(relayA))));
  auto relay = h.client->Allocate();
  ASSERT_TRUE(relay) << relay.Err().Message();
  EXPECT_EQ((*relay)->RelayedAddr(), relayA);
  EXPECT_EQ((*relay)->Lifetime(), 600s);
  EXPECT_EQ(h.Elapsed(), 0ms) << "both answers came at once, so no time should have passed";
  (*relay)->Close();
  (*relay)->Close();  // idempotent: one Refresh only
  h.client->Close();

  const auto sent = h.SentBytes();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<stunmsg::Message> msgs;
  for (size_t i = 0; i < sent.size(); ++i) msgs.push_back(h.Request(i));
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
              (std::vector<uint16_t>{stunmsg::AttrLifetime, stunmsg::AttrUsername, stunmsg::AttrRealm,
                                     stunmsg::AttrNonce, stunmsg::AttrMessageIntegrity, stunmsg::AttrFingerprint}));
    EXPECT_EQ(msgs[2].attributes[0].value, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(str(msgs[2].Find(stunmsg::AttrUsername)), user);
    EXPECT_EQ(str(msgs[2].Find(stunmsg::AttrRealm)), realm);
    EXPECT_EQ(str(msgs[2].Find(stunmsg::AttrNonce)), nonce);
    expectIntegrityAndFingerprint(sent[2], msgs[2], &goodKey);
  }

  // The trace log, in the scope "turnc", helps an operator but never shows the password or the key.
  auto log = h.log.Text();
  for (const auto& line : h.log.lines) EXPECT_EQ(line.rfind("turnc ", 0), 0u) << line;
  EXPECT_NE(log.find("Allocate request"), std::string::npos) << log;
  EXPECT_NE(log.find("REALM \"example.org\""), std::string::npos) << log;
  EXPECT_NE(log.find("XOR-RELAYED-ADDRESS 192.0.2.15:50000"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  std::string keyHex;
  for (uint8_t b : goodKey) keyHex += "0123456789abcdef"[b >> 4], keyHex += "0123456789abcdef"[b & 15];
  EXPECT_EQ(log.find(keyHex), std::string::npos) << log;
  EXPECT_EQ(log.find(stunmsg::Base64(goodKey)), std::string::npos) << log;
}

// The cases differ only in what the server sends back. After the outcome, ten more seconds
// pass: nothing else may go out, so an answered request is neither resent nor followed.
TEST(Allocate, Outcomes) {
  const Bytes bindingIndication = stunmsg::Builder(0x0011, stunmsg::TransactionID{9}).Bytes();
  const Bytes channelData = {0x40, 0x00, 0x00, 0x04, 1, 2, 3, 4};
  const Bytes zeros(30, 0);
  const Bytes bindingRequest = stunmsg::Builder(0x0001, stunmsg::TransactionID{9}).Bytes();
  const Server unmatched = [](const stunmsg::Message&) {
    return std::vector<Packet>{{build(stunmsg::TransactionID{7}, stunmsg::MethodAllocate, granted(relayA))}};
  };

  // wantMayHold: the server may hold an allocation afterwards. It may once it granted the
  // unsigned request, or took the signed one without refusing it.
  struct Case {
    const char* name;
    Server first, second;
    std::string wantError;  // empty: allocated relayB
    size_t wantSent;
    bool wantMayHold;
  };
  const Case cases[] = {
      {"success", answer401, reply(granted(relayB)), "", 2, true},
      {"401 again is not retried", answer401, answer401, "Allocate error response (error 401: Unauthorized)", 2, false},
      {"438 is not retried, NUL padding dropped", answer401,
       reply({.cls = stunmsg::Class::Error,
              .errorCode = errorCode(438, std::string("Stale nonce\0", 12)),
              .nonce = nonce,
              .realm = true}),
       "Allocate error response (error 438: Stale nonce)", 2, false},
      {"error response without ERROR-CODE", answer401, reply({.cls = stunmsg::Class::Error}), "Allocate error response",
       2, false},
      {"ERROR-CODE of 3 bytes", answer401, reply({.cls = stunmsg::Class::Error, .errorCode = Bytes{0, 0, 4}}),
       "Allocate error response", 2, false},
      {"first answer without NONCE",
       reply({.cls = stunmsg::Class::Error, .errorCode = errorCode(401, "Unauthorized"), .realm = true}), answer401,
       "attribute not found", 1, false},
      {"first answer without REALM",
       reply({.cls = stunmsg::Class::Error, .errorCode = errorCode(401, "Unauthorized"), .nonce = nonce}), answer401,
       "attribute not found", 1, false},
      {"granted at first", reply(granted(relayA, nullptr)), answer401, "attribute not found", 1, true},
      {"success without XOR-RELAYED-ADDRESS", answer401, reply({.lifetime = lifetime600, .integrity = &goodKey}),
       "attribute not found", 2, true},
      {"success without LIFETIME", answer401, reply({.relayed = xorAddress(1, relayB), .integrity = &goodKey}),
       "attribute not found", 2, true},
      {"LIFETIME of 2 bytes", answer401,
       reply({.relayed = xorAddress(1, relayB), .lifetime = Bytes{0x02, 0x58}, .integrity = &goodKey}),
       "attribute size is invalid", 2, true},
      {"relayed address of family 3, checked before LIFETIME", answer401,
       reply({.relayed = xorAddress(3, relayB), .integrity = &goodKey}),
       "BadFormat for xor-mapped address/family: bad value 3", 2, true},
      {"success without MESSAGE-INTEGRITY is taken", answer401, reply(granted(relayB, nullptr)), "", 2, true},
      {"success with a wrong MESSAGE-INTEGRITY is dropped", answer401,
       both(reply(granted(relayA, &wrongKey)), reply(granted(relayB))), "", 2, true},
      {"packets from a foreign port are ignored", answer401,
       both(both(reply(granted(relayA), foreignPort), raw(zeros, foreignPort)), reply(granted(relayB))), "", 2, true},
      {"packets from a foreign host are ignored, a request among them", answer401,
       both(both(reply(granted(relayA), foreignHost), raw(bindingRequest, foreignHost)), reply(granted(relayB))), "", 2,
       true},
      {"the server's address IPv4-mapped is the server", answer401, reply(granted(relayB), mappedServer()), "", 2,
       true},
      {"indication, ChannelData and unmatched responses are ignored", answer401,
       both(both(raw(bindingIndication), raw(channelData)), both(unmatched, reply(granted(relayB)))), "", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(serve(c.first, c.second));
    h.StartAllocate();
    h.RunUntilDone();
    ASSERT_TRUE(h.result);
    EXPECT_EQ(h.doneAt, 0ms);
    if (c.wantError.empty()) {
      ASSERT_TRUE(*h.result) << h.result->Err().Message();
      EXPECT_EQ((**h.result)->RelayedAddr(), relayB);
      EXPECT_EQ((**h.result)->Lifetime(), 600s);
    } else {
      EXPECT_EQ(h.Failure(), c.wantError);
    }
    EXPECT_EQ(h.client->MayHoldAllocation(), c.wantMayHold);
    h.RunTo(h.Elapsed() + 10s, 10ms);
    EXPECT_EQ(h.conn.Sends().size(), c.wantSent);
    EXPECT_EQ(h.loop.Timers(), 0u);
  }
}

// An answer whose MESSAGE-INTEGRITY fails under the long-term key decides nothing: the second
// Allocate goes on being resent until a true answer comes.
TEST(Allocate, ForgedAnswerLeavesTheRequestPending) {
  harness h;
  h.conn.SetServer(serve(answer401, nullptr));
  h.StartAllocate();
  h.RunTo(0ms);
  ASSERT_EQ(h.conn.Sends().size(), 2u);
  const auto second = h.Request(1);
  ASSERT_TRUE(authenticated(second));

  h.conn.Inject({build(second, granted(relayA, &wrongKey))});
  h.RunTo(1000ms);
  EXPECT_FALSE(h.result) << h.Failure();
  EXPECT_EQ(h.conn.Queued(), 0u) << "the forged answer was not read";
  EXPECT_EQ(h.SendTimes(1), (std::vector<ms>{0ms, 200ms, 600ms}));

  h.conn.Inject({build(second, granted(relayB))});
  h.RunUntilDone();
  ASSERT_TRUE(h.result);
  ASSERT_TRUE(*h.result) << h.result->Err().Message();
  EXPECT_EQ((**h.result)->RelayedAddr(), relayB);
  EXPECT_EQ(h.doneAt, 1000ms);
  h.RunTo(10s, 10ms);
  EXPECT_EQ(h.SendTimes(1), (std::vector<ms>{0ms, 200ms, 600ms})) << "resent after the answer";
}

// Packets from the server that end the receive loop: the answer queued behind them is never
// read, so the first request runs out of retransmissions.
TEST(Allocate, ReceiveLoopEnds) {
  const Bytes bindingRequest = stunmsg::Builder(0x0001, stunmsg::TransactionID{9}).Bytes();
  Bytes truncated = stunmsg::Builder(0x0101, stunmsg::TransactionID{9}).Add(stunmsg::AttrSoftware, "x").Bytes();
  truncated.resize(20);  // the header announces 8 bytes that never come
  const Bytes zeros(30, 0);
  struct Case {
    const char* name;
    Bytes packet;
    std::string wantLog;
  };
  const Case cases[] = {
      {"a STUN request", bindingRequest, "receive loop ended: the server sent a request"},
      {"an undecodable STUN message", truncated, "receive loop ended: undecodable STUN message from the server"},
      {"neither STUN nor ChannelData", zeros,
       "receive loop ended: 30 bytes from the server are neither STUN nor ChannelData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer([&](const stunmsg::Message& req) { return std::vector<Packet>{{c.packet}, {unauthorized(req)}}; });
    h.StartAllocate();
    h.RunTo(0ms);
    EXPECT_EQ(h.loop.Watches(), 0u) << "still watching the transport";
    EXPECT_EQ(h.conn.Queued(), 1u) << "the 401 behind the packet was read";
    h.RunUntilDone();
    ASSERT_TRUE(h.result);
    EXPECT_EQ(h.doneAt, 7800ms);
    EXPECT_EQ(h.SendTimes(0), (std::vector<ms>{0ms, 200ms, 600ms, 1400ms, 3000ms, 4600ms, 6200ms}));
    EXPECT_EQ(h.conn.Sends().size(), 7u);
    EXPECT_EQ(h.Failure(), "all retransmissions failed for " + h.Key(0));
    EXPECT_NE(h.log.Text().find(c.wantLog), std::string::npos) << h.log.Text();
  }
}

TEST(Allocate, SendFailures) {
  struct Case {
    const char* name;
    size_t failFrom;         // the first send that fails
    bool closeTransport;     // instead, the transport is closed before the first send
    std::string wantPrefix;  // the key of the request follows when something was sent
    ms wantAt;
  };
  const Case cases[] = {
      {"first send", 0, false, "fake send error", 0ms},
      {"first send on a closed transport", 0, true, "use of closed network connection", 0ms},
      {"first retransmission", 1, false, "turn: failed to retransmit transaction ", 200ms},
      {"fourth retransmission", 4, false, "turn: failed to retransmit transaction ", 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    if (c.closeTransport) {
      h.conn.Close();
    } else {
      h.conn.FailSendsFrom(c.failFrom);
    }
    h.StartAllocate();
    if (c.failFrom == 0) {
      // The outcome of a first send that fails comes before StartAllocate returns.
      ASSERT_TRUE(h.result);
    }
    h.RunUntilDone();
    ASSERT_TRUE(h.result);
    EXPECT_EQ(h.doneAt, c.wantAt);
    ASSERT_EQ(h.conn.Sends().size(), c.failFrom);
    std::string want = c.wantPrefix;
    if (c.failFrom > 0) want += h.Key(0);
    EXPECT_EQ(h.Failure(), want);
    EXPECT_EQ(h.loop.Timers(), 0u);
  }

  // Allocate returns that outcome without running the loop at all.
  harness h;
  h.conn.FailSendsFrom(0);
  auto relay = h.client->Allocate();
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.Err().Message(), "fake send error");
}

// A stream may bring several messages in one read; the client takes each, although the
// transport's descriptor is no longer readable after the first.
TEST(Allocate, TakesEveryMessageOfOneStreamRead) {
  struct fakeStream final : transport::Stream {
    Server answer;
    Bytes pending;
    readyPipe ready;
    Expected<std::optional<size_t>> TryRead(std::span<uint8_t> buf) override {
      if (pending.empty()) return std::optional<size_t>();
      size_t n = std::min(buf.size(), pending.size());
      std::copy_n(pending.begin(), n, buf.begin());
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      ready.Set(!pending.empty());
      return std::optional<size_t>(n);
    }
    Expected<size_t> Write(std::span<const uint8_t> data) override {
      auto req = stunmsg::Decode(data);
      if (req) {
        for (const auto& p : answer(*req)) pending.insert(pending.end(), p.bytes.begin(), p.bytes.end());
      }
      ready.Set(!pending.empty());
      return data.size();
    }
    int FD() const override { return ready.FD(); }
    ipaddr::Endpoint LocalAddr() const override { return {ipaddr::V4(127, 0, 0, 1), 40000}; }
    ipaddr::Endpoint RemoteAddr() const override { return server; }
    Expected<void> SetDeadline(std::optional<transport::TimePoint>) override { return {}; }
    Expected<void> CloseWrite() override { return {}; }
    void Close() override {}
  };
  auto stream = std::make_unique<fakeStream>();
  const Bytes bindingIndication = stunmsg::Builder(0x0011, stunmsg::TransactionID{9}).Bytes();
  stream->answer = serve(both(raw(bindingIndication), answer401), both(raw(bindingIndication), reply(granted(relayB))));
  auto conn = transport::NewFramedConn(std::move(stream));

  eventloop::ManualTime clock;
  eventloop::Loop loop(clock);
  logCapture log;
  auto client = Client::New(config(conn.get(), &loop, DefaultRTO, log.Logger()));
  ASSERT_TRUE(client) << client.Err().Message();
  ASSERT_TRUE((*client)->Listen());
  std::optional<Expected<std::unique_ptr<Relay>>> result;
  (*client)->StartAllocate([&](Expected<std::unique_ptr<Relay>>&& r) { result.emplace(std::move(r)); });
  for (int round = 0; round < 3 && !result; ++round) ASSERT_TRUE(loop.RunOnce());
  ASSERT_TRUE(result) << "an answer was left in the framing buffer\n" << log.Text();
  ASSERT_TRUE(*result) << result->Err().Message();
  EXPECT_EQ((**result)->RelayedAddr(), relayB);
}

TEST(Client, CloseFailsPendingRequests) {
  struct Case {
    const char* name;
    Server server;
    size_t wantSent;
    bool wantMayHold;  // a signed Allocate went out unrefused
  };
  const Case cases[] = {
      {"first Allocate pending", nullptr, 1, false},
      {"second Allocate pending", serve(answer401, nullptr), 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(c.server);
    h.StartAllocate();
    h.RunTo(100ms);
    ASSERT_FALSE(h.result) << h.Failure();
    h.client->Close();
    ASSERT_TRUE(h.result) << "Close left the request pending";
    EXPECT_EQ(h.Failure(), "transaction closed");
    EXPECT_EQ(h.doneAt, 100ms);
    EXPECT_EQ(h.loop.Timers(), 0u);
    EXPECT_EQ(h.client->MayHoldAllocation(), c.wantMayHold);

    // Closed for good: nothing is resent, and a later request fails the same way at once and
    // sends nothing.
    h.RunTo(10s, 10ms);
    h.client->Close();
    h.result.reset();
    h.StartAllocate();
    ASSERT_TRUE(h.result);
    EXPECT_EQ(h.Failure(), "transaction closed");
    EXPECT_EQ(h.conn.Sends().size(), c.wantSent);
  }
}

// Moves the clock by step at every round of the loop, for calls that run the loop themselves
// (Allocate, Release): a descriptor that is always readable, watched.
class ticker {
 public:
  ticker(eventloop::Loop& loop, eventloop::ManualTime& clock, ms step) {
    always_.Set(true);
    watch_.Start(loop, always_.FD(), POLLIN, [&clock, step](short) { clock.Advance(step); });
  }

 private:
  readyPipe always_;
  eventloop::Watch watch_;  // removed before the pipe is closed
};

// The Refresh that releases the allocation, at send i: LIFETIME 0 and the credentials of the
// signed Allocate with the given nonce, signed under the long-term key.
void expectRelease(const harness& h, size_t i, const std::string& wantNonce) {
  SCOPED_TRACE("Refresh at send " + std::to_string(i));
  ASSERT_LT(i, h.conn.Sends().size());
  const auto refresh = h.Request(i);
  EXPECT_EQ(refresh.type, 0x0004);
  EXPECT_EQ(types(refresh),
            (std::vector<uint16_t>{stunmsg::AttrLifetime, stunmsg::AttrUsername, stunmsg::AttrRealm, stunmsg::AttrNonce,
                                   stunmsg::AttrMessageIntegrity, stunmsg::AttrFingerprint}));
  ASSERT_FALSE(refresh.attributes.empty());
  EXPECT_EQ(refresh.attributes[0].value, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(str(refresh.Find(stunmsg::AttrUsername)), user);
  EXPECT_EQ(str(refresh.Find(stunmsg::AttrRealm)), realm);
  EXPECT_EQ(str(refresh.Find(stunmsg::AttrNonce)), wantNonce);
  expectIntegrityAndFingerprint(h.conn.Sends()[i].bytes, refresh, &goodKey);
}

// The release is one Refresh, sent whether the client is open, closed or gone, and never resent.
TEST(Relay, CloseSendsOneRefreshNeverResent) {
  enum class Then { StayOpen, CloseClient, DestroyClient };
  struct Case {
    const char* name;
    Then before;
  };
  const Case cases[] = {
      {"client open", Then::StayOpen},
      {"client closed", Then::CloseClient},
      {"client destroyed, the relay outliving it", Then::DestroyClient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(serve(answer401, reply(granted(relayA))));
    h.StartAllocate();
    h.RunTo(0ms);
    ASSERT_TRUE(h.result);
    ASSERT_TRUE(*h.result) << h.result->Err().Message();
    auto& relay = **h.result;
    if (c.before == Then::CloseClient) h.client->Close();
    if (c.before == Then::DestroyClient) h.client.reset();

    h.RunTo(100ms);
    relay->Close();
    relay->Close();  // idempotent
    ASSERT_EQ(h.conn.Sends().size(), 3u);
    expectRelease(h, 2, nonce);
    if (h.client) {
      EXPECT_FALSE(h.client->MayHoldAllocation());
    }
    EXPECT_EQ(relay->RelayedAddr(), relayA);

    h.RunTo(10s, 10ms);
    EXPECT_EQ(h.SendTimes(2), std::vector<ms>{100ms}) << "the Refresh was resent";
    EXPECT_EQ(h.conn.Sends().size(), 3u);
    EXPECT_EQ(h.loop.Timers(), 0u);
    if (h.client) {
      auto again = h.client->Release(std::nullopt);
      EXPECT_TRUE(again);
      EXPECT_EQ(h.conn.Sends().size(), 3u) << "released twice";
    }
  }
}

// A server that granted the unsigned Allocate holds an allocation all the same; without
// credentials its release is LIFETIME 0 and FINGERPRINT alone.
TEST(Client, ReleasesAnUnsignedGrant) {
  harness h;
  h.conn.SetServer(serve(reply(granted(relayA, nullptr)), nullptr));
  h.StartAllocate();
  h.RunTo(0ms);
  ASSERT_TRUE(h.result);
  EXPECT_EQ(h.Failure(), "attribute not found");
  ASSERT_TRUE(h.client->MayHoldAllocation());
  auto released = h.client->Release(std::nullopt);
  ASSERT_TRUE(released) << released.Err().Message();
  EXPECT_FALSE(h.client->MayHoldAllocation());
  ASSERT_EQ(h.conn.Sends().size(), 2u);
  const auto refresh = h.Request(1);
  EXPECT_EQ(refresh.type, 0x0004);
  EXPECT_EQ(types(refresh), (std::vector<uint16_t>{stunmsg::AttrLifetime, stunmsg::AttrFingerprint}));
  EXPECT_EQ(refresh.attributes[0].value, (Bytes{0, 0, 0, 0}));
  expectIntegrityAndFingerprint(h.conn.Sends()[1].bytes, refresh, nullptr);
}

// Release with a bound runs the loop until the answer comes or the bound passes; every round
// here moves the clock by 1 ms, so an answer there at once is taken after 1 ms.
TEST(Client, ReleaseWaitsForTheAnswerWithinTheBound) {
  const std::string fresh = "fresh-nonce-0001";
  const Reply stale{.cls = stunmsg::Class::Error,
                    .errorCode = errorCode(438, "Stale Nonce"),
                    .nonce = fresh,
                    .realm = true,
                    .integrity = &goodKey};
  const Reply released{.lifetime = Bytes{0, 0, 0, 0}, .integrity = &goodKey};
  const Server staleThenReleased = [=](const stunmsg::Message& req) {
    bool renewed = str(req.Find(stunmsg::AttrNonce)) == fresh;
    return std::vector<Packet>{{build(req, renewed ? released : stale)}};
  };
  struct Case {
    const char* name;
    Server refresh;
    bool failSend;
    std::string wantError;                // empty: success
    std::vector<std::string> wantNonces;  // of each Refresh sent
    ms wantWaited;
  };
  const Case cases[] = {
      {"answered", reply(released), false, "", {nonce}, 1ms},
      {"refused with 400",
       reply({.cls = stunmsg::Class::Error, .errorCode = errorCode(400, "Bad Request")}),
       false,
       "",
       {nonce},
       1ms},
      {"no answer: waits for the bound", nullptr, false, "", {nonce}, 200ms},
      {"forged answer: waits for the bound",
       reply({.lifetime = Bytes{0, 0, 0, 0}, .integrity = &wrongKey}),
       false,
       "",
       {nonce},
       200ms},
      {"stale nonce: once more with the new one", staleThenReleased, false, "", {nonce, fresh}, 1ms},
      {"stale nonce again: no third Refresh", reply(stale), false, "", {nonce, fresh}, 1ms},
      {"stale without a NONCE: no retry",
       reply({.cls = stunmsg::Class::Error, .errorCode = errorCode(438, "Stale Nonce"), .integrity = &goodKey}),
       false,
       "",
       {nonce},
       1ms},
      {"send fails", nullptr, true, "fake send error", {}, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(serve(answer401, reply(granted(relayA)), c.refresh));
    h.StartAllocate();
    h.RunTo(0ms);
    ASSERT_TRUE(h.result);
    ASSERT_TRUE(*h.result) << h.result->Err().Message();
    if (c.failSend) h.conn.FailSendsFrom(2);

    ticker tick(h.loop, h.clock, 1ms);
    const auto before = h.Elapsed();
    auto got = h.client->Release(h.loop.Now() + 200ms);
    EXPECT_EQ(h.Elapsed() - before, c.wantWaited);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.Err().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), c.wantError);
    }
    EXPECT_FALSE(h.client->MayHoldAllocation());
    ASSERT_EQ(h.conn.Sends().size(), 2 + c.wantNonces.size());
    for (size_t i = 0; i < c.wantNonces.size(); ++i) expectRelease(h, 2 + i, c.wantNonces[i]);

    // Nothing more: no resend, and a second release has nothing to release.
    h.RunTo(h.Elapsed() + 10s, 10ms);
    auto again = h.client->Release(h.loop.Now() + 200ms);
    EXPECT_TRUE(again);
    EXPECT_EQ(h.conn.Sends().size(), 2 + c.wantNonces.size());
  }
}

// Allocate runs the loop until the exchange ends, however long that takes.
TEST(Allocate, RunsTheLoopUntilDone) {
  harness h;
  ticker tick(h.loop, h.clock, 1ms);
  auto relay = h.client->Allocate();
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.Err().Message(), "all retransmissions failed for " + h.Key(0));
  EXPECT_EQ(h.Elapsed(), 7800ms);
  EXPECT_EQ(h.conn.Sends().size(), 7u);
}

// Destroying the client ends what it started on the loop: the pending request fails, and no
// timer or watch is left.
TEST(Client, DestructorLeavesNothingOnTheLoop) {
  harness h;
  h.StartAllocate();
  h.RunTo(300ms);
  EXPECT_EQ(h.loop.Watches(), 1u);
  EXPECT_EQ(h.loop.Timers(), 1u);
  h.client.reset();
  ASSERT_TRUE(h.result);
  EXPECT_EQ(h.Failure(), "transaction closed");
  EXPECT_EQ(h.loop.Timers(), 0u);
  EXPECT_EQ(h.loop.Watches(), 0u);
}

// The outcome's callback may end the client whose loop callback delivered it.
TEST(Client, DoneMayDestroyTheClient) {
  struct Case {
    const char* name;
    Server server;
    ms wantAt;
  };
  const Case cases[] = {
      {"from an answer", serve(answer401, answer401), 0ms},
      {"from a retransmission timer", nullptr, 7800ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(c.server);
    // More than the answer waits, so that the receive loop would read on.
    h.client->StartAllocate([&](Expected<std::unique_ptr<Relay>>&& r) {
      h.result.emplace(std::move(r));
      h.doneAt = h.Elapsed();
      h.conn.Inject({Bytes{0x40, 0x00, 0x00, 0x00}});
      h.client.reset();
    });
    h.RunUntilDone();
    ASSERT_TRUE(h.result);
    EXPECT_FALSE(h.client);
    EXPECT_EQ(h.doneAt, c.wantAt);
    EXPECT_EQ(h.loop.Timers(), 0u);
    EXPECT_EQ(h.loop.Watches(), 0u);
  }
}

TEST(Client, ListenTwiceFails) {
  harness h;
  auto again = h.client->Listen();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.Err().Message(), "turnc: already listening");
  EXPECT_EQ(h.loop.Watches(), 1u);
}

TEST(Client, NewRequiresNumericIPv4Endpoints) {
  eventloop::ManualTime clock;
  eventloop::Loop loop(clock);
  fakeConn conn(loop);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = Client::New(Config{.turnServerAddr = c.addr, .conn = &conn, .loop = &loop});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
  auto ok = Client::New(Config{.turnServerAddr = "[::ffff:127.0.0.1]:3478", .conn = &conn, .loop = &loop});
  EXPECT_TRUE(ok);
}

TEST(Client, NewRequiresTransportAndLoop) {
  eventloop::ManualTime clock;
  eventloop::Loop loop(clock);
  fakeConn conn(loop);
  struct Case {
    const char* name;
    transport::PacketConn* conn;
    eventloop::Loop* loop;
    std::string wantError;
  };
  const Case cases[] = {
      {"no transport", nullptr, &loop, "turnc: no packet transport given"},
      {"no loop", &conn, nullptr, "turnc: no event loop given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Client::New(Config{.turnServerAddr = "127.0.0.1:3478", .conn = c.conn, .loop = c.loop});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
}

}  // namespace
}  // namespace relayclient
