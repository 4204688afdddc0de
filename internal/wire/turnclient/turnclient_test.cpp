#include "internal/wire/turnclient/turnclient.h"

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

#include "internal/base/eventloop/eventloop.h"
#include "internal/wire/stunmsg/stunmsg.h"
#include "internal/wire/transport/transport.h"

// The tables name only the fields that matter to a case and leave the rest at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace turnclient {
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
// readable while the queue holds any, or while a receive failure waits behind them.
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
    if (queue_.empty() && failure_) return *failure_;
    if (queue_.empty()) return std::optional<transport::Received>();
    auto p = std::move(queue_.front());
    queue_.pop_front();
    ready_.Set(!queue_.empty() || failure_);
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
  // Once the queue is read, every receive fails with err.
  void FailReceives(errors::Error err) {
    failure_ = std::move(err);
    ready_.Set(true);
  }
  const std::vector<Sent>& Sends() const { return sent_; }
  size_t Queued() const { return queue_.size(); }

 private:
  const eventloop::Loop& loop_;
  readyPipe ready_;
  bool closed_ = false;
  std::optional<size_t> failFrom_;
  std::optional<errors::Error> failure_;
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
  // Whether a line says exactly message, after its scope, level, time and source.
  bool Has(const std::string& message) const {
    const std::string end = ": " + message + "\n";
    for (const auto& l : lines) {
      if (l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0) return true;
    }
    return false;
  }
};

Config config(transport::PacketConn* conn, eventloop::Loop* loop, ms rto, std::shared_ptr<const logging::Logger> log) {
  return Config{.stunServerAddr = "127.0.0.1:3478",
                .turnServerAddr = "127.0.0.1:3478",
                .username = user,
                .password = std::make_shared<const secret::Secret>(password),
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

  explicit harness(ms rto = DefaultRTO, const std::function<void(Config&)>& adjust = nullptr) {
    auto cfg = config(&conn, &loop, rto, log.Logger());
    if (adjust) adjust(cfg);
    auto c = Client::New(std::move(cfg));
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

// The ALTERNATE-SERVER of the error response that ends the Allocate is kept as MAPPED-ADDRESS
// is written (not XOR'd); one that does not decode counts as none. The client never turns to it:
// the fake transport takes sends to the server's address only, and nothing follows the answer.
TEST(Allocate, KeepsTheAlternateServerOfTheErrorResponse) {
  const auto tryAlternate = [](std::optional<Bytes> value, bool sign) -> Server {
    return [=](const stunmsg::Message& req) {
      stunmsg::Builder b(stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Error), req.transactionID);
      b.Add(stunmsg::AttrErrorCode, errorCode(300, "Try Alternate"));
      if (value) b.Add(0x8023, *value);
      if (sign) b.AddMessageIntegrity(goodKey);
      return std::vector<Packet>{{b.Bytes()}};
    };
  };
  // clang-format off
  const Bytes v4 = {
      0x00, 0x01, 0x0d, 0x96,  // IPv4, port 3478
      192, 0, 2, 7,
  };
  const Bytes v6 = {
      0x00, 0x02, 0x0d, 0x96,  // IPv6, port 3478
      0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
  };
  const Bytes family3 = {
      0x00, 0x03, 0x0d, 0x96,  // no such family
      192, 0, 2, 7,
  };
  const Bytes short6 = {
      0x00, 0x02, 0x0d, 0x96,  // IPv6, with 4 bytes of address
      192, 0, 2, 7,
  };
  // clang-format on
  const std::string refused = "Allocate error response (error 300: Try Alternate)";
  struct Case {
    const char* name;
    Server first, second;
    std::string wantError;
    size_t wantSent;
    std::optional<std::string> wantAlternate;
  };
  const Case cases[] = {
      {"to the signed Allocate", answer401, tryAlternate(v4, true), refused, 2, "192.0.2.7:3478"},
      {"to the unsigned Allocate", tryAlternate(v4, false), nullptr, "attribute not found", 1, "192.0.2.7:3478"},
      {"IPv6", answer401, tryAlternate(v6, true), refused, 2, "[2001:db8::7]:3478"},
      {"unknown family", answer401, tryAlternate(family3, true), refused, 2, std::nullopt},
      {"address short of its family", answer401, tryAlternate(short6, true), refused, 2, std::nullopt},
      {"none", answer401, tryAlternate(std::nullopt, true), refused, 2, std::nullopt},
      {"a granted Allocate has none", answer401, reply(granted(relayB)), "", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(serve(c.first, c.second));
    h.StartAllocate();
    h.RunUntilDone();
    ASSERT_TRUE(h.result);
    if (c.wantError.empty()) {
      EXPECT_TRUE(*h.result) << h.Failure();
      EXPECT_FALSE(h.client->LastErrorCode());
    } else {
      EXPECT_EQ(h.Failure(), c.wantError);
      EXPECT_EQ(h.client->LastErrorCode(), 300);
    }
    auto alternate = h.client->LastAlternateServer();
    EXPECT_EQ(alternate ? std::optional(ipaddr::FormatEndpoint(*alternate)) : std::nullopt, c.wantAlternate);
    h.RunTo(h.Elapsed() + 10s, 10ms);
    EXPECT_EQ(h.conn.Sends().size(), c.wantSent);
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

TEST(Client, NewRequiresNumericEndpoints) {
  eventloop::ManualTime clock;
  eventloop::Loop loop(clock);
  fakeConn conn(loop);
  struct Case {
    std::string addr;
    std::string wantError;
  };
  const Case cases[] = {
      {"localhost:3478", "address localhost:3478: not a numeric IP address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "address 127.0.0.1:70000: invalid port"},
      {"[127.0.0.1%1]:3478", "address [127.0.0.1%1]:3478: not a numeric IP address"},
      {"[fe80::1%nosuchif0]:3478", "address [fe80::1%nosuchif0]:3478: unknown zone nosuchif0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = Client::New(Config{.turnServerAddr = c.addr, .conn = &conn, .loop = &loop});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
  for (const char* addr : {"[::ffff:127.0.0.1]:3478", "[::1]:3478", "[2001:db8::1]:3478", "[fe80::1%1]:3478"}) {
    SCOPED_TRACE(addr);
    auto ok = Client::New(Config{.turnServerAddr = addr, .conn = &conn, .loop = &loop});
    EXPECT_TRUE(ok) << ok.Err().Message();
  }
}

// REQUESTED-ADDRESS-FAMILY goes in both Allocates, right after REQUESTED-TRANSPORT, exactly
// when the configuration asks for a family; without, the requests are those of any other
// client (the release never carries it).
TEST(Allocate, AsksForTheAddressFamilyOnlyWhenConfigured) {
  struct Case {
    const char* name;
    std::optional<ipaddr::Family> family;
    std::optional<Bytes> wantValue;  // nullopt: no attribute
  };
  const Case cases[] = {
      {"not configured", std::nullopt, std::nullopt},
      {"IPv4", ipaddr::Family::V4, Bytes{0x01, 0, 0, 0}},
      {"IPv6", ipaddr::Family::V6, Bytes{0x02, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(DefaultRTO, [&c](Config& cfg) { cfg.requestedAddressFamily = c.family; });
    h.conn.SetServer(serve(answer401, reply(granted(relayA))));
    auto relay = h.client->Allocate();
    ASSERT_TRUE(relay) << relay.Err().Message();
    (*relay)->Close();
    ASSERT_EQ(h.conn.Sends().size(), 3u);
    std::vector<uint16_t> wantFirst = {stunmsg::AttrRequestedTransport, stunmsg::AttrFingerprint};
    std::vector<uint16_t> wantSecond = {stunmsg::AttrRequestedTransport, stunmsg::AttrUsername,
                                        stunmsg::AttrRealm,             stunmsg::AttrNonce,
                                        stunmsg::AttrMessageIntegrity,  stunmsg::AttrFingerprint};
    if (c.wantValue) {
      wantFirst.insert(wantFirst.begin() + 1, AttrRequestedAddressFamily);
      wantSecond.insert(wantSecond.begin() + 1, AttrRequestedAddressFamily);
    }
    const auto first = h.Request(0), second = h.Request(1), release = h.Request(2);
    EXPECT_EQ(types(first), wantFirst);
    EXPECT_EQ(types(second), wantSecond);
    EXPECT_FALSE(release.Find(AttrRequestedAddressFamily));
    for (const auto* req : {&first, &second}) {
      const auto* attr = req->Find(AttrRequestedAddressFamily);
      if (c.wantValue) {
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->value, *c.wantValue);
      }
    }
    expectIntegrityAndFingerprint(h.conn.Sends()[0].bytes, first, nullptr);
    expectIntegrityAndFingerprint(h.conn.Sends()[1].bytes, second, &goodKey);
    if (c.wantValue) {
      const std::string want =
          std::string("REQUESTED-ADDRESS-FAMILY ") + (c.family == ipaddr::Family::V6 ? "IPv6" : "IPv4");
      EXPECT_NE(h.log.Text().find(want), std::string::npos) << h.log.Text();
    }
  }
}

// DONT-FRAGMENT, empty, goes in both Allocates after REQUESTED-ADDRESS-FAMILY exactly when the
// configuration asks for it; the release never carries it.
TEST(Allocate, AsksNotToFragmentOnlyWhenConfigured) {
  for (bool dontFragment : {false, true}) {
    SCOPED_TRACE(dontFragment ? "configured" : "not configured");
    harness h(DefaultRTO, [dontFragment](Config& cfg) {
      cfg.requestedAddressFamily = ipaddr::Family::V4;
      cfg.dontFragment = dontFragment;
    });
    h.conn.SetServer(serve(answer401, reply(granted(relayA))));
    auto relay = h.client->Allocate();
    ASSERT_TRUE(relay) << relay.Err().Message();
    (*relay)->Close();
    ASSERT_EQ(h.conn.Sends().size(), 3u);
    std::vector<uint16_t> wantFirst = {stunmsg::AttrRequestedTransport, AttrRequestedAddressFamily,
                                       stunmsg::AttrFingerprint};
    std::vector<uint16_t> wantSecond = {stunmsg::AttrRequestedTransport, AttrRequestedAddressFamily,
                                        stunmsg::AttrUsername,           stunmsg::AttrRealm,
                                        stunmsg::AttrNonce,              stunmsg::AttrMessageIntegrity,
                                        stunmsg::AttrFingerprint};
    if (dontFragment) {
      wantFirst.insert(wantFirst.begin() + 2, AttrDontFragment);
      wantSecond.insert(wantSecond.begin() + 2, AttrDontFragment);
    }
    const auto first = h.Request(0), second = h.Request(1), release = h.Request(2);
    EXPECT_EQ(types(first), wantFirst);
    EXPECT_EQ(types(second), wantSecond);
    EXPECT_FALSE(release.Find(AttrDontFragment));
    for (const auto* req : {&first, &second}) {
      if (const auto* attr = req->Find(AttrDontFragment)) {
        EXPECT_TRUE(attr->value.empty());
      }
    }
    expectIntegrityAndFingerprint(h.conn.Sends()[1].bytes, second, &goodKey);
  }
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

// ---- Permissions, channels and relayed data through the allocation ----

const ipaddr::Endpoint peerA{ipaddr::V4(192, 0, 2, 33), 49152};
const ipaddr::Endpoint peerB{ipaddr::V4(203, 0, 113, 9), 5000};
const std::string fresh = "fresh-nonce-0001";

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The server of a relay check: the Allocate answered with a 401 and then granted relayA, each
// CreatePermission answered by permission and each ChannelBind by channelBind (missing: silent).
Server turnServer(Server permission, Server channelBind = nullptr) {
  const Server allocate = serve(answer401, reply(granted(relayA)));
  return [=](const stunmsg::Message& req) -> std::vector<Packet> {
    Server answer;
    switch (stunmsg::MethodOf(req.type)) {
      case stunmsg::MethodAllocate:
        answer = allocate;
        break;
      case stunmsg::MethodCreatePermission:
        answer = permission;
        break;
      case stunmsg::MethodChannelBind:
        answer = channelBind;
        break;
      default:
        break;
    }
    return answer ? answer(req) : std::vector<Packet>{};
  };
}
const Server permitted = reply({.integrity = &goodKey});
Server refused(int code, std::string reason) {
  return reply({.cls = stunmsg::Class::Error, .errorCode = errorCode(code, std::move(reason)), .integrity = &goodKey});
}
const Reply staleNonce{.cls = stunmsg::Class::Error,
                       .errorCode = errorCode(438, "Stale Nonce"),
                       .nonce = fresh,
                       .realm = true,
                       .integrity = &goodKey};
// 438 to a request with the old nonce, success to one with the fresh one.
const Server staleThenPermitted = [](const stunmsg::Message& req) {
  bool renewed = str(req.Find(stunmsg::AttrNonce)) == fresh;
  return std::vector<Packet>{{build(req, renewed ? Reply{.integrity = &goodKey} : staleNonce)}};
};

// Allocates relayA at 0 ms: two sends.
void allocate(harness& h) {
  h.StartAllocate();
  h.RunTo(0ms);
  ASSERT_TRUE(h.result);
  ASSERT_TRUE(*h.result) << h.result->Err().Message();
  ASSERT_EQ(h.conn.Sends().size(), 2u);
}

// The outcome of one request, with the time it came.
struct requestOutcome {
  std::optional<Expected<void>> result;
  std::optional<ms> at;
  Client::RequestDone Done(const harness& h) {
    return [this, &h](Expected<void> r) {
      EXPECT_FALSE(result) << "done ran twice";
      result.emplace(std::move(r));
      at = h.Elapsed();
    };
  }
  std::string Text() const {
    if (!result) return "<not done>";
    if (*result) return "<done>";
    return result->Err().Message();
  }
};

enum class Method { CreatePermission, ChannelBind };
const char* nameOf(Method m) { return m == Method::CreatePermission ? "CreatePermission" : "ChannelBind"; }
void start(harness& h, Method m, Client::RequestDone done) {
  if (m == Method::CreatePermission) {
    h.client->StartCreatePermission(peerA.ip, std::move(done));
  } else {
    h.client->StartChannelBind(0x4000, peerA, std::move(done));
  }
}

// The bytes of the requests up to MESSAGE-INTEGRITY's value; the transaction ID is the request's.
// clang-format off
const Bytes createPermissionHead = {
    0x00, 0x08, 0x00, 0x58,  // CreatePermission request, 88 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x00, 0x00, 0x00, 0x00,  // transaction ID
    0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x12, 0x00, 0x08,  // XOR-PEER-ADDRESS, 8 bytes
    0x00, 0x01, 0x21, 0x12,  // IPv4, port 0
    0xe1, 0x12, 0xa6, 0x63,  // 192.0.2.33
    0x00, 0x06, 0x00, 0x04,  // USERNAME, 4 bytes
    0x64, 0x65, 0x6d, 0x6f,  // "demo"
    0x00, 0x14, 0x00, 0x0b,  // REALM, 11 bytes
    0x65, 0x78, 0x61, 0x6d,  // "example.org"
    0x70, 0x6c, 0x65, 0x2e,  //
    0x6f, 0x72, 0x67, 0x00,  // and 1 byte of padding
    0x00, 0x15, 0x00, 0x10,  // NONCE, 16 bytes
    0x33, 0x62, 0x38, 0x66,  // "3b8fe04791c21f81"
    0x65, 0x30, 0x34, 0x37,  //
    0x39, 0x31, 0x63, 0x32,  //
    0x31, 0x66, 0x38, 0x31,  //
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, 20 bytes
};
const Bytes channelBindHead = {
    0x00, 0x09, 0x00, 0x60,  // ChannelBind request, 96 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x00, 0x00, 0x00, 0x00,  // transaction ID
    0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x0c, 0x00, 0x04,  // CHANNEL-NUMBER, 4 bytes
    0x40, 0x00, 0x00, 0x00,  // channel 0x4000, reserved
    0x00, 0x12, 0x00, 0x08,  // XOR-PEER-ADDRESS, 8 bytes
    0x00, 0x01, 0xe1, 0x12,  // IPv4, port 49152
    0xe1, 0x12, 0xa6, 0x63,  // 192.0.2.33
    0x00, 0x06, 0x00, 0x04,  // USERNAME, 4 bytes
    0x64, 0x65, 0x6d, 0x6f,  // "demo"
    0x00, 0x14, 0x00, 0x0b,  // REALM, 11 bytes
    0x65, 0x78, 0x61, 0x6d,  // "example.org"
    0x70, 0x6c, 0x65, 0x2e,  //
    0x6f, 0x72, 0x67, 0x00,  // and 1 byte of padding
    0x00, 0x15, 0x00, 0x10,  // NONCE, 16 bytes
    0x33, 0x62, 0x38, 0x66,  // "3b8fe04791c21f81"
    0x65, 0x30, 0x34, 0x37,  //
    0x39, 0x31, 0x63, 0x32,  //
    0x31, 0x66, 0x38, 0x31,  //
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, 20 bytes
};
// clang-format on

std::string hexDump(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    out += "0123456789abcdef"[b[i] >> 4];
    out += "0123456789abcdef"[b[i] & 15];
    if (i % 4 == 3) out += i % 16 == 15 ? '\n' : ' ';
  }
  return out;
}

// The sent message begins with head, the sent transaction ID put in its place.
void expectHead(const Bytes& sent, Bytes head) {
  ASSERT_GE(sent.size(), head.size());
  std::copy_n(sent.begin() + 8, stunmsg::TransactionIDSize, head.begin() + 8);
  Bytes got(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(head.size()));
  EXPECT_EQ(got, head) << "got\n" << hexDump(got) << "\nwant\n" << hexDump(head);
}

TEST(CreatePermission, RequestOnTheWire) {
  ipaddr::Addr mappedPeer;
  mappedPeer.size = 16;
  mappedPeer.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 33};
  struct Case {
    const char* name;
    ipaddr::Addr peer;
  };
  const Case cases[] = {
      {"IPv4 peer", peerA.ip},
      {"IPv4-mapped peer goes as IPv4", mappedPeer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(turnServer(permitted));
    ASSERT_NO_FATAL_FAILURE(allocate(h));
    requestOutcome out;
    h.client->StartCreatePermission(c.peer, out.Done(h));
    h.RunTo(0ms);
    EXPECT_EQ(out.Text(), "<done>");
    ASSERT_EQ(h.conn.Sends().size(), 3u);
    const auto& sent = h.conn.Sends()[2].bytes;
    const auto req = h.Request(2);
    EXPECT_NE(req.transactionID, h.Request(1).transactionID);
    EXPECT_EQ(types(req),
              (std::vector<uint16_t>{stunmsg::AttrXORPeerAddress, stunmsg::AttrUsername, stunmsg::AttrRealm,
                                     stunmsg::AttrNonce, stunmsg::AttrMessageIntegrity, stunmsg::AttrFingerprint}));
    expectHead(sent, createPermissionHead);
    expectIntegrityAndFingerprint(sent, req, &goodKey);
  }
}

// The audit's form keeps an IPv4-mapped peer as a 16-byte IPv6 XOR-PEER-ADDRESS.
TEST(CreatePermission, AsWrittenKeepsTheMappedFormOnTheWire) {
  const ipaddr::Addr mapped = *ipaddr::Parse("::ffff:127.0.0.1");
  harness h;
  h.conn.SetServer(turnServer(permitted));
  ASSERT_NO_FATAL_FAILURE(allocate(h));
  requestOutcome out;
  h.client->StartCreatePermissionAsWritten(mapped, out.Done(h));
  h.RunTo(0ms);
  EXPECT_EQ(out.Text(), "<done>");
  ASSERT_EQ(h.conn.Sends().size(), 3u);
  const auto req = h.Request(2);
  const stunmsg::Attribute* peer = req.Find(stunmsg::AttrXORPeerAddress);
  ASSERT_NE(peer, nullptr);
  // clang-format off
  ASSERT_EQ(peer->value.size(), 20u);   // family and port (4 bytes), a 16-byte address
  EXPECT_EQ(peer->value[1], 0x02);       // family IPv6
  // clang-format on
  auto decoded = stunmsg::DecodeXORAddress(peer->value, req.transactionID);
  ASSERT_TRUE(decoded) << decoded.Err().Message();
  EXPECT_EQ(decoded->ip, mapped);
  EXPECT_TRUE(decoded->ip.Is6());
}

// SOFTWARE, when set, goes after the credentials as in Allocate.
TEST(ChannelBind, RequestOnTheWireWithSoftware) {
  harness h(DefaultRTO, [](Config& cfg) { cfg.software = "quorvane-check"; });
  h.conn.SetServer(turnServer(nullptr, permitted));
  ASSERT_NO_FATAL_FAILURE(allocate(h));
  requestOutcome out;
  h.client->StartChannelBind(0x4000, peerA, out.Done(h));
  h.RunTo(0ms);
  EXPECT_EQ(out.Text(), "<done>");
  ASSERT_EQ(h.conn.Sends().size(), 3u);
  const auto& sent = h.conn.Sends()[2].bytes;
  const auto req = h.Request(2);
  EXPECT_EQ(types(req),
            (std::vector<uint16_t>{stunmsg::AttrChannelNumber, stunmsg::AttrXORPeerAddress, stunmsg::AttrUsername,
                                   stunmsg::AttrRealm, stunmsg::AttrNonce, stunmsg::AttrSoftware,
                                   stunmsg::AttrMessageIntegrity, stunmsg::AttrFingerprint}));
  Bytes head = channelBindHead;
  head[3] = 0x74;                // 20 more bytes of attributes: SOFTWARE, 14 bytes and 2 of padding
  head.resize(head.size() - 4);  // MESSAGE-INTEGRITY comes after SOFTWARE
  expectHead(sent, head);
  EXPECT_EQ(str(req.Find(stunmsg::AttrSoftware)), "quorvane-check");
  expectIntegrityAndFingerprint(sent, req, &goodKey);
}

TEST(ChannelBind, RequestOnTheWire) {
  harness h;
  h.conn.SetServer(turnServer(nullptr, permitted));
  ASSERT_NO_FATAL_FAILURE(allocate(h));
  requestOutcome out;
  h.client->StartChannelBind(0x4000, peerA, out.Done(h));
  h.RunTo(0ms);
  EXPECT_EQ(out.Text(), "<done>");
  ASSERT_EQ(h.conn.Sends().size(), 3u);
  expectHead(h.conn.Sends()[2].bytes, channelBindHead);
  expectIntegrityAndFingerprint(h.conn.Sends()[2].bytes, h.Request(2), &goodKey);
}

// Unanswered, both requests are resent on the schedule of Allocate and fail at its end.
TEST(SignedRequests, UnansweredRequestIsResentOnScheduleThenFails) {
  struct Case {
    Method method;
    ms rto;
    std::vector<ms> wantSends;
    ms wantFailure;
  };
  const Case cases[] = {
      {Method::CreatePermission, DefaultRTO, {0ms, 200ms, 600ms, 1400ms, 3000ms, 4600ms, 6200ms}, 7800ms},
      {Method::CreatePermission, 50ms, {0ms, 50ms, 150ms, 350ms, 750ms, 1550ms, 3150ms}, 4750ms},
      {Method::ChannelBind, DefaultRTO, {0ms, 200ms, 600ms, 1400ms, 3000ms, 4600ms, 6200ms}, 7800ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.method)) + ", RTO " + std::to_string(c.rto.count()) + "ms");
    harness h(c.rto);
    h.conn.SetServer(turnServer(nullptr));
    ASSERT_NO_FATAL_FAILURE(allocate(h));
    requestOutcome out;
    start(h, c.method, out.Done(h));
    h.RunTo(c.wantFailure + 1s);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.at, c.wantFailure);
    EXPECT_EQ(h.SendTimes(2), c.wantSends);
    ASSERT_EQ(h.conn.Sends().size(), 2 + c.wantSends.size());
    for (size_t i = 3; i < h.conn.Sends().size(); ++i) {
      EXPECT_EQ(h.conn.Sends()[i].bytes, h.conn.Sends()[2].bytes) << "a retransmission differs from the request";
    }
    EXPECT_EQ(out.Text(), "all retransmissions failed for " + h.Key(2));
    EXPECT_EQ(h.loop.Timers(), 0u);
  }
}

// The cases differ in what the server answers. After the outcome ten more seconds pass with
// nothing sent, and then the release carries the nonce that the client kept.
TEST(SignedRequests, Outcomes) {
  struct Case {
    const char* name;
    Method method;
    Server answer;
    std::string wantError;                // empty: success
    std::vector<std::string> wantNonces;  // of each request sent
  };
  const Case cases[] = {
      {"granted", Method::CreatePermission, permitted, "", {nonce}},
      {"403",
       Method::CreatePermission,
       refused(403, "Forbidden"),
       "CreatePermission error response (error 403: Forbidden)",
       {nonce}},
      {"stale nonce: once more with the new one", Method::CreatePermission, staleThenPermitted, "", {nonce, fresh}},
      {"stale nonce again: no third request",
       Method::CreatePermission,
       reply(staleNonce),
       "CreatePermission error response (error 438: Stale Nonce)",
       {nonce, fresh}},
      {"stale without a NONCE: no retry",
       Method::CreatePermission,
       refused(438, "Stale Nonce"),
       "CreatePermission error response (error 438: Stale Nonce)",
       {nonce}},
      {"error response without ERROR-CODE",
       Method::CreatePermission,
       reply({.cls = stunmsg::Class::Error}),
       "CreatePermission error response",
       {nonce}},
      {"a forged refusal is dropped, the true answer taken",
       Method::CreatePermission,
       both(reply({.cls = stunmsg::Class::Error, .errorCode = errorCode(403, "Forbidden"), .integrity = &wrongKey}),
            permitted),
       "",
       {nonce}},
      {"granted", Method::ChannelBind, permitted, "", {nonce}},
      {"400",
       Method::ChannelBind,
       refused(400, "Bad Request"),
       "ChannelBind error response (error 400: Bad Request)",
       {nonce}},
      {"stale nonce: once more with the new one", Method::ChannelBind, staleThenPermitted, "", {nonce, fresh}},
      {"stale nonce again: no third request",
       Method::ChannelBind,
       reply(staleNonce),
       "ChannelBind error response (error 438: Stale Nonce)",
       {nonce, fresh}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.method)) + ": " + c.name);
    harness h;
    h.conn.SetServer(c.method == Method::CreatePermission ? turnServer(c.answer) : turnServer(nullptr, c.answer));
    ASSERT_NO_FATAL_FAILURE(allocate(h));
    requestOutcome out;
    start(h, c.method, out.Done(h));
    h.RunTo(0ms);
    EXPECT_EQ(out.Text(), c.wantError.empty() ? "<done>" : c.wantError);
    EXPECT_EQ(out.at, 0ms);
    const uint16_t wantType = c.method == Method::CreatePermission ? 0x0008 : 0x0009;
    ASSERT_EQ(h.conn.Sends().size(), 2 + c.wantNonces.size());
    for (size_t i = 0; i < c.wantNonces.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      const auto req = h.Request(2 + i);
      EXPECT_EQ(req.type, wantType);
      EXPECT_EQ(str(req.Find(stunmsg::AttrNonce)), c.wantNonces[i]);
      expectIntegrityAndFingerprint(h.conn.Sends()[2 + i].bytes, req, &goodKey);
      if (i > 0) {
        EXPECT_NE(req.transactionID, h.Request(1 + i).transactionID);
      }
    }
    // A channel carries data only once it is bound.
    const Bytes data = {1, 2, 3};
    auto sent = h.client->SendChannelData(0x4000, data);
    if (c.method == Method::ChannelBind && c.wantError.empty()) {
      EXPECT_TRUE(sent) << sent.Err().Message();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.Err().Message(), "no peer bound to channel 0x4000");
    }
    const size_t before = h.conn.Sends().size();
    h.RunTo(10s, 10ms);
    EXPECT_EQ(h.conn.Sends().size(), before) << "sent after the outcome";
    EXPECT_EQ(h.loop.Timers(), 0u);
    ASSERT_TRUE(h.client->Release(std::nullopt));
    expectRelease(h, before, c.wantNonces.back());
  }
}

// The blocking forms run the loop until the answer comes.
TEST(SignedRequests, BlockingFormsRunTheLoop) {
  harness h;
  h.conn.SetServer(turnServer(refused(403, "Forbidden"), staleThenPermitted));
  ASSERT_NO_FATAL_FAILURE(allocate(h));
  auto permission = h.client->CreatePermission(peerA.ip);
  ASSERT_FALSE(permission);
  EXPECT_EQ(permission.Err().Message(), "CreatePermission error response (error 403: Forbidden)");
  auto bound = h.client->ChannelBind(0x7ffe, peerB);
  EXPECT_TRUE(bound) << bound.Err().Message();
  ASSERT_EQ(h.conn.Sends().size(), 5u);
  EXPECT_EQ(h.Request(4).Find(stunmsg::AttrChannelNumber)->value, (Bytes{0x7f, 0xfe, 0, 0}));
  EXPECT_TRUE(h.client->SendChannelData(0x7ffe, Bytes{9}));
}

// What fails before anything is sent, for each request and send.
TEST(SignedRequests, NeedAnAllocation) {
  enum class State { New, Refused, Released, Closed };
  struct Case {
    const char* name;
    State state;
    std::string wantError;
    size_t wantSent;  // by the Allocate and the release
  };
  const Case cases[] = {
      {"before Allocate", State::New, "no allocation granted to this client", 0},
      {"Allocate refused", State::Refused, "no allocation granted to this client", 2},
      {"released", State::Released, "no allocation granted to this client", 3},
      {"client closed", State::Closed, "transaction closed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(c.state == State::Refused ? serve(answer401, answer401) : turnServer(permitted, permitted));
    if (c.state != State::New) {
      h.StartAllocate();
      h.RunTo(0ms);
      ASSERT_TRUE(h.result);
    }
    if (c.state == State::Released) {
      ASSERT_TRUE(h.client->Release(std::nullopt));
    }
    if (c.state == State::Closed) h.client->Close();
    ASSERT_EQ(h.conn.Sends().size(), c.wantSent);

    requestOutcome permission, channel;
    h.client->StartCreatePermission(peerA.ip, permission.Done(h));
    h.client->StartChannelBind(0x4000, peerA, channel.Done(h));
    EXPECT_EQ(permission.Text(), c.wantError) << "not at once";
    EXPECT_EQ(channel.Text(), c.wantError) << "not at once";
    auto indication = h.client->SendIndication(peerA, Bytes{1});
    ASSERT_FALSE(indication);
    EXPECT_EQ(indication.Err().Message(), c.wantError);
    auto channelData = h.client->SendChannelData(0x4000, Bytes{1});
    ASSERT_FALSE(channelData);
    EXPECT_EQ(channelData.Err().Message(), c.wantError);
    h.RunTo(1s);
    EXPECT_EQ(h.conn.Sends().size(), c.wantSent);
  }
}

TEST(ChannelBind, ChannelNumbersOfAClient) {
  struct Case {
    uint16_t channel;
    std::string wantError;  // empty: sent
  };
  const Case cases[] = {
      {0x0000, "channel number outside 0x4000-0x7ffe: 0x0"},
      {0x3fff, "channel number outside 0x4000-0x7ffe: 0x3fff"},
      {0x4000, ""},
      {0x7ffe, ""},
      {0x7fff, "channel number outside 0x4000-0x7ffe: 0x7fff"},
      {0x8000, "channel number outside 0x4000-0x7ffe: 0x8000"},
      {0xffff, "channel number outside 0x4000-0x7ffe: 0xffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    harness h;
    h.conn.SetServer(turnServer(nullptr, permitted));
    ASSERT_NO_FATAL_FAILURE(allocate(h));
    requestOutcome out;
    h.client->StartChannelBind(c.channel, peerA, out.Done(h));
    if (!c.wantError.empty()) {
      EXPECT_EQ(out.Text(), c.wantError) << "not at once";
      EXPECT_EQ(h.conn.Sends().size(), 2u);
      continue;
    }
    h.RunTo(0ms);
    EXPECT_EQ(out.Text(), "<done>");
    ASSERT_EQ(h.conn.Sends().size(), 3u);
    const Bytes want = {static_cast<uint8_t>(c.channel >> 8), static_cast<uint8_t>(c.channel), 0, 0};
    EXPECT_EQ(h.Request(2).Find(stunmsg::AttrChannelNumber)->value, want);
  }
}

// A Send indication: XOR-PEER-ADDRESS, DATA, FINGERPRINT; never signed and never resent.
TEST(SendIndication, BytesOnTheWire) {
  // clang-format off
  const Bytes hello = {
      0x00, 0x16, 0x00, 0x20,  // Send indication, 32 bytes of attributes
      0x21, 0x12, 0xa4, 0x42,  // cookie
      0x00, 0x00, 0x00, 0x00,  // transaction ID
      0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x12, 0x00, 0x08,  // XOR-PEER-ADDRESS, 8 bytes
      0x00, 0x01, 0xe1, 0x12,  // IPv4, port 49152
      0xe1, 0x12, 0xa6, 0x63,  // 192.0.2.33
      0x00, 0x13, 0x00, 0x05,  // DATA, 5 bytes
      0x68, 0x65, 0x6c, 0x6c,  // "hello"
      0x6f, 0x00, 0x00, 0x00,  // and 3 bytes of padding
      0x80, 0x28, 0x00, 0x04,  // FINGERPRINT, 4 bytes
  };
  const Bytes empty = {
      0x00, 0x16, 0x00, 0x18,  // Send indication, 24 bytes of attributes
      0x21, 0x12, 0xa4, 0x42,  // cookie
      0x00, 0x00, 0x00, 0x00,  // transaction ID
      0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x12, 0x00, 0x08,  // XOR-PEER-ADDRESS, 8 bytes
      0x00, 0x01, 0x32, 0x9a,  // IPv4, port 5000
      0xea, 0x12, 0xd5, 0x4b,  // 203.0.113.9
      0x00, 0x13, 0x00, 0x00,  // DATA, no bytes
      0x80, 0x28, 0x00, 0x04,  // FINGERPRINT, 4 bytes
  };
  // clang-format on
  struct Case {
    const char* name;
    ipaddr::Endpoint peer;
    Bytes data;
    Bytes wantHead;
  };
  const Case cases[] = {
      {"5 bytes", peerA, bytesOf("hello"), hello},
      {"no data", peerB, {}, empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(turnServer(nullptr));
    ASSERT_NO_FATAL_FAILURE(allocate(h));
    auto sent = h.client->SendIndication(c.peer, c.data);
    ASSERT_TRUE(sent) << sent.Err().Message();
    ASSERT_EQ(h.conn.Sends().size(), 3u);
    const auto& bytes = h.conn.Sends()[2].bytes;
    EXPECT_EQ(bytes.size(), c.wantHead.size() + 4);
    expectHead(bytes, c.wantHead);
    expectIntegrityAndFingerprint(bytes, h.Request(2), nullptr);
    h.RunTo(10s, 10ms);
    EXPECT_EQ(h.conn.Sends().size(), 3u) << "resent";
    EXPECT_EQ(h.loop.Timers(), 0u);
  }
}

// ChannelData: channel, length, data; padded with zeros to 4 bytes on a stream only.
TEST(SendChannelData, BytesOnTheWire) {
  struct Case {
    const char* name;
    bool stream;
    Bytes data;
    Bytes want;
  };
  // clang-format off
  const Case cases[] = {
      {"UDP, 5 bytes: no padding", false, bytesOf("hello"),
       {
           0x40, 0x00, 0x00, 0x05,  // channel 0x4000, length 5
           0x68, 0x65, 0x6c, 0x6c,  // "hello"
           0x6f,                    //
       }},
      {"TCP, 5 bytes: padded to 12", true, bytesOf("hello"),
       {
           0x40, 0x00, 0x00, 0x05,  // channel 0x4000, length 5
           0x68, 0x65, 0x6c, 0x6c,  // "hello"
           0x6f, 0x00, 0x00, 0x00,  // and 3 bytes of padding
       }},
      {"UDP, 4 bytes", false, {1, 2, 3, 4},
       {
           0x40, 0x00, 0x00, 0x04,  // channel 0x4000, length 4
           0x01, 0x02, 0x03, 0x04,  // data
       }},
      {"TCP, 4 bytes: nothing to pad", true, {1, 2, 3, 4},
       {
           0x40, 0x00, 0x00, 0x04,  // channel 0x4000, length 4
           0x01, 0x02, 0x03, 0x04,  // data
       }},
      {"UDP, 1 byte", false, {0xaa},
       {
           0x40, 0x00, 0x00, 0x01,  // channel 0x4000, length 1
           0xaa,                    // data
       }},
      {"TCP, 1 byte: padded to 8", true, {0xaa},
       {
           0x40, 0x00, 0x00, 0x01,  // channel 0x4000, length 1
           0xaa, 0x00, 0x00, 0x00,  // data, and 3 bytes of padding
       }},
      {"TCP, no data: the header alone", true, {},
       {
           0x40, 0x00, 0x00, 0x00,  // channel 0x4000, length 0
       }},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(DefaultRTO, [&](Config& cfg) { cfg.stream = c.stream; });
    h.conn.SetServer(turnServer(nullptr, permitted));
    ASSERT_NO_FATAL_FAILURE(allocate(h));
    ASSERT_TRUE(h.client->ChannelBind(0x4000, peerA));
    ASSERT_EQ(h.conn.Sends().size(), 3u);
    auto sent = h.client->SendChannelData(0x4000, c.data);
    ASSERT_TRUE(sent) << sent.Err().Message();
    ASSERT_EQ(h.conn.Sends().size(), 4u);
    EXPECT_EQ(h.conn.Sends()[3].bytes, c.want) << "got\n" << hexDump(h.conn.Sends()[3].bytes);
    h.RunTo(10s, 10ms);
    EXPECT_EQ(h.conn.Sends().size(), 4u) << "resent";
  }
}

TEST(RelayedData, TooLongForOneMessage) {
  harness h(DefaultRTO, [](Config& cfg) { cfg.stream = true; });
  h.conn.SetServer(turnServer(nullptr, permitted));
  ASSERT_NO_FATAL_FAILURE(allocate(h));
  ASSERT_TRUE(h.client->ChannelBind(0x4000, peerA));
  const Bytes most(65535, 7), tooMany(65536, 7);
  auto indication = h.client->SendIndication(peerA, most);
  ASSERT_FALSE(indication) << "a Send indication holds less than 65535 bytes of data";
  EXPECT_EQ(indication.Err().Message(), "data too long for one message");
  auto channelData = h.client->SendChannelData(0x4000, tooMany);
  ASSERT_FALSE(channelData);
  EXPECT_EQ(channelData.Err().Message(), "data too long for one message");
  EXPECT_EQ(h.conn.Sends().size(), 3u);
  auto largest = h.client->SendChannelData(0x4000, most);
  ASSERT_TRUE(largest) << largest.Err().Message();
  ASSERT_EQ(h.conn.Sends().size(), 4u);
  EXPECT_EQ(h.conn.Sends()[3].bytes.size(), 4u + 65536u);
  EXPECT_EQ(Bytes(h.conn.Sends()[3].bytes.begin(), h.conn.Sends()[3].bytes.begin() + 4),
            (Bytes{0x40, 0x00, 0xff, 0xff}));
}

// What reaches OnData: the server's relayed data, with its peer.
struct delivery {
  ipaddr::Endpoint peer;
  Bytes data;
  bool viaChannel;
  bool operator==(const delivery&) const = default;
};
void PrintTo(const delivery& d, std::ostream* os) {
  *os << ipaddr::FormatEndpoint(d.peer) << (d.viaChannel ? " via channel: " : " via Data indication: ")
      << hexDump(d.data);
}

// clang-format off
const Bytes dataIndication = {
    0x00, 0x17, 0x00, 0x18,  // Data indication, 24 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x5a, 0x11, 0x7e, 0x03,  // transaction ID
    0x9c, 0x40, 0x2d, 0x88,  //
    0x01, 0x6b, 0xf2, 0x17,  //
    0x00, 0x12, 0x00, 0x08,  // XOR-PEER-ADDRESS, 8 bytes
    0x00, 0x01, 0xe1, 0x12,  // IPv4, port 49152
    0xe1, 0x12, 0xa6, 0x63,  // 192.0.2.33
    0x00, 0x13, 0x00, 0x05,  // DATA, 5 bytes
    0x68, 0x65, 0x6c, 0x6c,  // "hello"
    0x6f, 0x00, 0x00, 0x00,  // and 3 bytes of padding
};
const Bytes dataIndicationNoData = {
    0x00, 0x17, 0x00, 0x0c,  // Data indication, 12 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x5a, 0x11, 0x7e, 0x03,  // transaction ID
    0x9c, 0x40, 0x2d, 0x88,  //
    0x01, 0x6b, 0xf2, 0x17,  //
    0x00, 0x12, 0x00, 0x08,  // XOR-PEER-ADDRESS, 8 bytes
    0x00, 0x01, 0xe1, 0x12,  // IPv4, port 49152
    0xe1, 0x12, 0xa6, 0x63,  // 192.0.2.33
};
const Bytes dataIndicationNoPeer = {
    0x00, 0x17, 0x00, 0x0c,  // Data indication, 12 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x5a, 0x11, 0x7e, 0x03,  // transaction ID
    0x9c, 0x40, 0x2d, 0x88,  //
    0x01, 0x6b, 0xf2, 0x17,  //
    0x00, 0x13, 0x00, 0x05,  // DATA, 5 bytes
    0x68, 0x65, 0x6c, 0x6c,  // "hello"
    0x6f, 0x00, 0x00, 0x00,  // and 3 bytes of padding
};
const Bytes dataIndicationFamily3 = {
    0x00, 0x17, 0x00, 0x18,  // Data indication, 24 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x5a, 0x11, 0x7e, 0x03,  // transaction ID
    0x9c, 0x40, 0x2d, 0x88,  //
    0x01, 0x6b, 0xf2, 0x17,  //
    0x00, 0x12, 0x00, 0x08,  // XOR-PEER-ADDRESS, 8 bytes
    0x00, 0x03, 0xe1, 0x12,  // family 3
    0xe1, 0x12, 0xa6, 0x63,  //
    0x00, 0x13, 0x00, 0x05,  // DATA, 5 bytes
    0x68, 0x65, 0x6c, 0x6c,  // "hello"
    0x6f, 0x00, 0x00, 0x00,  // and 3 bytes of padding
};
const Bytes channelData = {
    0x40, 0x00, 0x00, 0x05,  // channel 0x4000, length 5
    0x77, 0x6f, 0x72, 0x6c,  // "world"
    0x64,                    // no padding, as over UDP
};
const Bytes channelDataPadded = {
    0x40, 0x00, 0x00, 0x05,  // channel 0x4000, length 5
    0x77, 0x6f, 0x72, 0x6c,  // "world"
    0x64, 0x00, 0x00, 0x00,  // and 3 bytes of padding, as on a stream
};
const Bytes channelDataEmpty = {
    0x40, 0x00, 0x00, 0x00,  // channel 0x4000, no data
};
const Bytes channelDataUnbound = {
    0x40, 0x01, 0x00, 0x05,  // channel 0x4001, length 5
    0x77, 0x6f, 0x72, 0x6c,  // "world"
    0x64,                    //
};
const Bytes channelDataShort = {
    0x40, 0x00, 0x00, 0x08,  // channel 0x4000, length 8
    0x77, 0x6f, 0x72, 0x6c,  // 4 bytes only
};
const Bytes channelDataCookie = {
    0x40, 0x00, 0x00, 0x10,  // channel 0x4000, length 16
    0x21, 0x12, 0xa4, 0x42,  // data: the cookie, where a STUN header has it
    0x00, 0x01, 0x02, 0x03,  //
    0x04, 0x05, 0x06, 0x07,  //
    0x08, 0x09, 0x0a, 0x0b,  //
};
// clang-format on

// With a handler set, every packet here leaves the receive loop running: a Data indication
// queued behind it is delivered too.
TEST(OnData, DeliversRelayedData) {
  const Bytes bindingIndication = stunmsg::Builder(0x0011, stunmsg::TransactionID{9}).Bytes();
  const delivery hello{peerA, bytesOf("hello"), false};
  const delivery world{peerA, bytesOf("world"), true};
  struct Case {
    const char* name;
    Packet packet;
    std::vector<delivery> want;  // before the Data indication behind it
    std::string wantLog;         // a debug line, when nothing is delivered
  };
  const Case cases[] = {
      {"Data indication", {dataIndication}, {hello}, ""},
      {"ChannelData without padding", {channelData}, {world}, ""},
      {"ChannelData with padding", {channelDataPadded}, {world}, ""},
      {"ChannelData without data", {channelDataEmpty}, {{peerA, {}, true}}, ""},
      {"ChannelData holding the cookie",
       {channelDataCookie},
       {{peerA, Bytes(channelDataCookie.begin() + 4, channelDataCookie.end()), true}},
       ""},
      {"ChannelData on an unbound channel",
       {channelDataUnbound},
       {},
       "dropped ChannelData on channel 0x4001: no peer is bound to it"},
      {"ChannelData shorter than its length",
       {channelDataShort},
       {},
       "dropped ChannelData on channel 0x4000: length 8, but 4 bytes follow the header"},
      {"ChannelData shorter than its header",
       {Bytes{0x40, 0x00, 0x00}},
       {},
       "dropped ChannelData of 3 bytes: shorter than its header"},
      {"Data indication without DATA", {dataIndicationNoData}, {}, "dropped Data indication: no DATA"},
      {"Data indication without XOR-PEER-ADDRESS",
       {dataIndicationNoPeer},
       {},
       "dropped Data indication: no XOR-PEER-ADDRESS"},
      {"Data indication with family 3",
       {dataIndicationFamily3},
       {},
       "dropped Data indication: XOR-PEER-ADDRESS: BadFormat for xor-mapped address/family: bad value 3"},
      {"another indication", {bindingIndication}, {}, "ignored Binding indication: not relayed data"},
      {"Data indication from a foreign host",
       {dataIndication, foreignHost},
       {},
       "ignored 44 bytes from 127.0.0.2:3478: not the TURN server 127.0.0.1:3478"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(turnServer(nullptr, permitted));
    ASSERT_NO_FATAL_FAILURE(allocate(h));
    ASSERT_TRUE(h.client->ChannelBind(0x4000, peerA));
    std::vector<delivery> got;
    h.client->OnData([&](ipaddr::Endpoint peer, std::span<const uint8_t> data, bool viaChannel) {
      got.push_back({peer, Bytes(data.begin(), data.end()), viaChannel});
    });
    h.conn.Inject(c.packet);
    h.conn.Inject({dataIndication});
    h.RunTo(1ms);
    auto want = c.want;
    want.push_back(hello);
    EXPECT_EQ(got, want);
    EXPECT_EQ(h.loop.Watches(), 1u) << "the receive loop ended";
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(h.log.Has(c.wantLog)) << h.log.Text();
    }
    // What the server sent and nobody took is counted; a foreign host's packets are not.
    EXPECT_EQ(h.client->StrayCount(), c.want.empty() && c.packet.from == server ? 1 : 0);
  }
}

// Without a handler, relayed data is ignored as it always was, bound channel or not.
TEST(OnData, WithoutAHandlerRelayedDataIsIgnored) {
  struct Case {
    const char* name;
    bool handlerCleared;  // set, then set to nullptr
  };
  const Case cases[] = {{"never set", false}, {"cleared", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.conn.SetServer(turnServer(nullptr, permitted));
    ASSERT_NO_FATAL_FAILURE(allocate(h));
    ASSERT_TRUE(h.client->ChannelBind(0x4000, peerA));
    int delivered = 0;
    if (c.handlerCleared) {
      h.client->OnData([&](ipaddr::Endpoint, std::span<const uint8_t>, bool) { ++delivered; });
      h.client->OnData(nullptr);
    }
    h.log.lines.clear();
    h.conn.Inject({dataIndication});
    h.conn.Inject({channelData});
    h.conn.Inject({channelDataUnbound});
    h.RunTo(1ms);
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(h.conn.Queued(), 0u);
    EXPECT_EQ(h.loop.Watches(), 1u);
    EXPECT_TRUE(h.log.Has("ignored indication: no relayed traffic is set up")) << h.log.Text();
    EXPECT_TRUE(h.log.Has("ignored ChannelData of 9 bytes: no channel is bound")) << h.log.Text();
    EXPECT_EQ(h.log.Text().find("dropped"), std::string::npos) << h.log.Text();
  }
}

// The handler may end the client: what is queued behind stays unread, and nothing is left on
// the loop.
TEST(OnData, HandlerMayDestroyTheClient) {
  harness h;
  h.conn.SetServer(turnServer(nullptr, permitted));
  ASSERT_NO_FATAL_FAILURE(allocate(h));
  ASSERT_TRUE(h.client->ChannelBind(0x4000, peerA));
  std::vector<Bytes> got;
  h.client->OnData([&](ipaddr::Endpoint, std::span<const uint8_t> data, bool) {
    got.emplace_back(data.begin(), data.end());
    h.client.reset();
  });
  h.conn.Inject({channelData});
  h.conn.Inject({dataIndication});
  h.RunTo(1ms);
  EXPECT_FALSE(h.client);
  EXPECT_EQ(got, (std::vector<Bytes>{bytesOf("world")}));
  EXPECT_EQ(h.conn.Queued(), 1u);
  EXPECT_EQ(h.loop.Watches(), 0u);
  EXPECT_EQ(h.loop.Timers(), 0u);
}

// Two clients, each with its allocation, send to each other through the relays, as a relay
// check does.
TEST(RelayedData, TwoAllocationsExchangeThroughTheirRelays) {
  // Each fake server grants relay, takes every other request, and hands the data of a Send
  // indication for otherRelay to the other client in a Data indication from relay.
  auto relayServer = [](harness& other, ipaddr::Endpoint relay, ipaddr::Endpoint otherRelay) -> Server {
    const Server allocate = serve(answer401, reply(granted(relay)));
    return [&other, allocate, relay, otherRelay](const stunmsg::Message& req) -> std::vector<Packet> {
      switch (stunmsg::MethodOf(req.type)) {
        case stunmsg::MethodAllocate:
          return allocate(req);
        case stunmsg::MethodSend: {
          const auto* to = req.Find(stunmsg::AttrXORPeerAddress);
          const auto* data = req.Find(stunmsg::AttrData);
          EXPECT_TRUE(to && data);
          if (!to || !data) return {};
          auto toEndpoint = stunmsg::DecodeXORAddress(to->value, req.transactionID);
          EXPECT_TRUE(toEndpoint && *toEndpoint == otherRelay);
          stunmsg::Builder b(stunmsg::MessageType(stunmsg::MethodData, stunmsg::Class::Indication), req.transactionID);
          b.Add(stunmsg::AttrXORPeerAddress, stunmsg::EncodeXORAddress(relay, req.transactionID))
              .Add(stunmsg::AttrData, data->value);
          other.conn.Inject({b.Bytes()});
          return {};
        }
        default:
          return {{build(req, Reply{.integrity = &goodKey})}};
      }
    };
  };
  harness a, b;
  a.conn.SetServer(relayServer(b, relayA, relayB));
  b.conn.SetServer(relayServer(a, relayB, relayA));
  std::vector<delivery> atA, atB;
  for (auto [h, got] : {std::pair{&a, &atA}, std::pair{&b, &atB}}) {
    ASSERT_NO_FATAL_FAILURE(allocate(*h));
    h->client->OnData([got](ipaddr::Endpoint peer, std::span<const uint8_t> data, bool viaChannel) {
      got->push_back({peer, Bytes(data.begin(), data.end()), viaChannel});
    });
  }
  ASSERT_TRUE(a.client->CreatePermission(relayB.ip));
  ASSERT_TRUE(b.client->CreatePermission(relayA.ip));
  ASSERT_TRUE(a.client->SendIndication(relayB, bytesOf("ping")));
  b.RunTo(1ms);
  ASSERT_TRUE(b.client->SendIndication(relayA, bytesOf("pong")));
  a.RunTo(1ms);
  EXPECT_EQ(atB, (std::vector<delivery>{{relayA, bytesOf("ping"), false}}));
  EXPECT_EQ(atA, (std::vector<delivery>{{relayB, bytesOf("pong"), false}}));
}

// ---- The stricter ways that quorvane-check turns on ----

// Every stricter way of Config at once, as turncheck sets them.
void strict(Config& cfg) {
  cfg.channels = transport::ChannelRange::Narrow;
  cfg.dropStrays = true;
  cfg.failOnReceiveError = true;
  cfg.streamTimeout = ReliableTimeout;
  cfg.retryStaleAllocate = true;
}

// What the server's address sends before its 401, one kind at a time: each is dropped and
// counted, the answer behind it is read, and the Allocate ends at once. (Without dropStrays,
// the first three end the receive loop: Allocate.ReceiveLoopEnds.)
TEST(Strays, AreDroppedAndCountedWhileTheAnswersGoOn) {
  Bytes truncated = stunmsg::Builder(0x0101, stunmsg::TransactionID{9}).Add(stunmsg::AttrSoftware, "x").Bytes();
  truncated.resize(20);  // the header announces 8 bytes that never come
  // clang-format off
  const Bytes badCookie = {
      0x01, 0x01, 0x00, 0x00,  // Binding success response, no attributes
      0xde, 0xad, 0xbe, 0xef,  // not the cookie
      0x01, 0x02, 0x03, 0x04,  // transaction ID
      0x05, 0x06, 0x07, 0x08,
      0x09, 0x0a, 0x0b, 0x0c,
  };
  const Bytes channel5000 = {
      0x50, 0x00, 0x00, 0x04,  // "channel" 0x5000, beyond the numbers a client may bind
      0x01, 0x02, 0x03, 0x04,  // 4 bytes of data
  };
  // clang-format on
  const Server unmatched = [](const stunmsg::Message&) {
    return std::vector<Packet>{{build(stunmsg::TransactionID{7}, stunmsg::MethodAllocate, granted(relayA))}};
  };
  struct Case {
    const char* name;
    Server before;
    std::string wantLog;
  };
  const Case cases[] = {
      {"empty", raw({}), "dropped: 0 bytes from the server are neither STUN nor ChannelData"},
      {"one byte", raw({0x00}), "dropped: 1 bytes from the server are neither STUN nor ChannelData"},
      {"100 bytes", raw(Bytes(100, 0xab)), "dropped: 100 bytes from the server are neither STUN nor ChannelData"},
      {"bad cookie", raw(badCookie), "dropped: 20 bytes from the server are neither STUN nor ChannelData"},
      {"first byte 0x50", raw(channel5000), "dropped: 8 bytes from the server are neither STUN nor ChannelData"},
      {"a STUN request", raw(stunmsg::Builder(0x0001, stunmsg::TransactionID{9}).Bytes()),
       "dropped: the server sent a request"},
      {"an undecodable STUN message", raw(truncated),
       "dropped: undecodable STUN message from the server: BadFormat for attribute/message: buffer length 20 is less "
       "than 28 (expected message size)"},
      {"ChannelData with no channel bound", raw({0x40, 0x00, 0x00, 0x00}),
       "ignored ChannelData of 4 bytes: no channel is bound"},
      {"an answer to nothing in flight", unmatched,
       "dropped response " + stunmsg::Base64(stunmsg::TransactionID{7}) +
           ": no pending request with this transaction ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(DefaultRTO, strict);
    h.conn.SetServer(serve(both(c.before, answer401), reply(granted(relayB))));
    h.StartAllocate();
    h.RunUntilDone();
    ASSERT_TRUE(h.result);
    ASSERT_TRUE(*h.result) << h.Failure() << "\n" << h.log.Text();
    EXPECT_EQ(h.doneAt, 0ms);
    EXPECT_EQ(h.conn.Sends().size(), 2u);
    EXPECT_EQ(h.client->StrayCount(), 1);
    EXPECT_EQ(h.loop.Watches(), 1u) << "the receive loop ended";
    EXPECT_TRUE(h.log.Has(c.wantLog)) << h.log.Text();
  }
}

// With the narrow range, ChannelData is 0x4000-0x4FFF only: a bound 0x4FFF is delivered, 0x5000
// is no ChannelData (it is dropped and counted, the receive loop goes on), and only channels of
// the range are bound. The wide range, quorvane's, takes 0x5000 for an unbound channel.
TEST(Strays, ChannelDataOnlyInTheNarrowRange) {
  const Bytes on4fff = {0x4f, 0xff, 0x00, 0x02, 0x68, 0x69};  // channel 0x4fff, "hi"
  const Bytes on5000 = {0x50, 0x00, 0x00, 0x02, 0x68, 0x69};  // "channel" 0x5000, "hi"
  struct Case {
    const char* name;
    bool narrow;
    std::string wantLog;
  };
  const Case cases[] = {
      {"narrow", true, "dropped: 6 bytes from the server are neither STUN nor ChannelData"},
      {"wide", false, "dropped ChannelData on channel 0x5000: no peer is bound to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(DefaultRTO, [&c](Config& cfg) {
      if (c.narrow) strict(cfg);
    });
    h.conn.SetServer(turnServer(nullptr, permitted));
    ASSERT_NO_FATAL_FAILURE(allocate(h));
    ASSERT_TRUE(h.client->ChannelBind(0x4fff, peerA));
    auto refused = h.client->ChannelBind(0x5000, peerB);
    EXPECT_EQ(refused ? "<bound>" : refused.Err().Message(),
              c.narrow ? "channel number outside 0x4000-0x4fff: 0x5000" : "<bound>");
    std::vector<delivery> got;
    h.client->OnData([&](ipaddr::Endpoint peer, std::span<const uint8_t> data, bool viaChannel) {
      got.push_back({peer, Bytes(data.begin(), data.end()), viaChannel});
    });
    h.conn.Inject({c.narrow ? on5000 : Bytes{0x50, 0x01, 0x00, 0x02, 0x68, 0x69}});
    h.conn.Inject({on4fff});
    h.RunTo(1ms);
    EXPECT_EQ(got, (std::vector<delivery>{{peerA, bytesOf("hi"), true}}));
    EXPECT_EQ(h.client->StrayCount(), 1);
    EXPECT_EQ(h.loop.Watches(), 1u);
    if (!c.narrow) continue;
    EXPECT_TRUE(h.log.Has(c.wantLog)) << h.log.Text();
  }
}

// A receive that fails (a stream's end, bytes that begin no frame, an ICMP refusal) fails the
// pending request at once with that error, its kind kept, and each request started after it
// without sending anything. Without failOnReceiveError the request waits for its
// retransmissions to run out, as quorvane's does.
TEST(ReceiveErrors, FailEveryRequestAtOnce) {
  struct Case {
    const char* name;
    errors::Error error;
    bool failOnReceiveError;
    std::string wantError;  // empty: the retransmissions' text
    ms wantAt;
  };
  const Case cases[] = {
      {"the end of a stream", errors::NewError(errors::Kind::Closed, "EOF"), true, "receive: EOF", 100ms},
      {"bytes that begin no frame", errors::NewError(errors::Kind::Framing, "data is not a valid TURN frame"), true,
       "receive: data is not a valid TURN frame", 100ms},
      {"an ICMP refusal",
       errors::WrapError("read udp 127.0.0.1:50000->127.0.0.1:3478", errors::SystemError(ECONNREFUSED)), true,
       "receive: read udp 127.0.0.1:50000->127.0.0.1:3478: connection refused", 100ms},
      {"quorvane's way", errors::NewError(errors::Kind::Closed, "EOF"), false, "", 7800ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(DefaultRTO, [&c](Config& cfg) { cfg.failOnReceiveError = c.failOnReceiveError; });
    h.StartAllocate();
    h.RunTo(100ms);
    h.conn.FailReceives(c.error);
    h.RunUntilDone();
    ASSERT_TRUE(h.result);
    ASSERT_FALSE(*h.result);
    EXPECT_EQ(h.doneAt, c.wantAt);
    EXPECT_EQ(h.Failure(), c.wantError.empty() ? "all retransmissions failed for " + h.Key(0) : c.wantError);
    EXPECT_EQ(h.result->Err().kind(), c.wantError.empty() ? errors::Kind::TimedOut : c.error.kind());
    EXPECT_EQ(h.loop.Watches(), 0u);
    if (!c.failOnReceiveError) continue;
    EXPECT_EQ(h.conn.Sends().size(), 1u);
    // Nothing can be answered any more: the next request fails before it is sent.
    std::optional<Expected<std::unique_ptr<Relay>>> next;
    h.client->StartAllocate([&next](Expected<std::unique_ptr<Relay>>&& r) { next.emplace(std::move(r)); });
    ASSERT_TRUE(next);
    ASSERT_FALSE(*next);
    EXPECT_EQ(next->Err().Message(), c.wantError);
    EXPECT_EQ(h.conn.Sends().size(), 1u);
  }
}

// Over a stream with streamTimeout a request goes out once and fails after it, ReliableTimeout
// (Ti, 39.5 s) as turncheck sets it; without, a stream retransmits as quorvane's does, and over
// datagrams the setting changes nothing.
TEST(ReliableStream, ARequestGoesOutOnceAndFailsAfterTi) {
  const std::vector<ms> retransmitted = {0ms, 200ms, 600ms, 1400ms, 3000ms, 4600ms, 6200ms};
  struct Case {
    const char* name;
    bool stream;
    std::optional<ms> streamTimeout;
    std::vector<ms> wantSends;
    ms wantFailure;
    bool wantUnanswered;  // the text of an unanswered request, not of retransmissions run out
  };
  const Case cases[] = {
      {"a reliable stream", true, ReliableTimeout, {0ms}, 39500ms, true},
      {"a stream that retransmits", true, std::nullopt, retransmitted, 7800ms, false},
      {"datagrams", false, ReliableTimeout, retransmitted, 7800ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(DefaultRTO, [&c](Config& cfg) {
      cfg.stream = c.stream;
      cfg.streamTimeout = c.streamTimeout;
    });
    h.StartAllocate();
    h.RunUntilDone(10ms, 60s);
    ASSERT_TRUE(h.result);
    ASSERT_FALSE(*h.result);
    EXPECT_EQ(h.SendTimes(0), c.wantSends);
    EXPECT_EQ(h.doneAt, c.wantFailure);
    EXPECT_EQ(h.Failure(), c.wantUnanswered ? "no answer to " + h.Key(0) + " within 39.5 s"
                                            : "all retransmissions failed for " + h.Key(0));
    EXPECT_EQ(h.result->Err().kind(), errors::Kind::TimedOut);
    EXPECT_EQ(h.loop.Timers(), 0u);
  }
}

// A 438 with a NONCE to the signed Allocate is answered once with the new nonce, on a new
// transaction; the release then carries that nonce. A second 438 ends the Allocate with its code,
// as one without a NONCE does at once.
TEST(StaleNonce, TheSignedAllocateIsAnsweredOnceWithTheNewNonce) {
  const Server staleThenGranted = [](const stunmsg::Message& req) {
    const bool renewed = str(req.Find(stunmsg::AttrNonce)) == fresh;
    return std::vector<Packet>{{build(req, renewed ? granted(relayB) : staleNonce)}};
  };
  const Reply staleWithoutNonce{.cls = stunmsg::Class::Error, .errorCode = errorCode(438, "Stale Nonce")};
  struct Case {
    const char* name;
    Server second;
    std::string wantError;  // empty: granted
    size_t wantSends;
  };
  const Case cases[] = {
      {"granted with the new nonce", staleThenGranted, "", 3},
      {"stale twice", reply(staleNonce), "Allocate error response (error 438: Stale Nonce)", 3},
      {"stale without a NONCE", reply(staleWithoutNonce), "Allocate error response (error 438: Stale Nonce)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(DefaultRTO, [](Config& cfg) { cfg.retryStaleAllocate = true; });
    h.conn.SetServer(serve(answer401, c.second, reply({.integrity = &goodKey})));
    h.StartAllocate();
    h.RunUntilDone();
    ASSERT_TRUE(h.result);
    EXPECT_EQ(h.doneAt, 0ms);
    ASSERT_EQ(h.conn.Sends().size(), c.wantSends);
    if (c.wantSends == 3) {
      const auto retry = h.Request(2);
      EXPECT_NE(retry.transactionID, h.Request(1).transactionID);
      EXPECT_EQ(str(retry.Find(stunmsg::AttrNonce)), fresh);
      expectIntegrityAndFingerprint(h.SentBytes()[2], retry, &goodKey);
    }
    if (!c.wantError.empty()) {
      EXPECT_EQ(h.Failure(), c.wantError);
      EXPECT_EQ(h.client->LastErrorCode(), 438);
      EXPECT_FALSE(h.client->MayHoldAllocation());
      continue;
    }
    ASSERT_TRUE(*h.result) << h.Failure();
    EXPECT_EQ((**h.result)->RelayedAddr(), relayB);
    EXPECT_FALSE(h.client->LastErrorCode());
    ASSERT_TRUE(h.client->Release(std::nullopt));
    ASSERT_EQ(h.conn.Sends().size(), 4u);
    EXPECT_EQ(str(h.Request(3).Find(stunmsg::AttrNonce)), fresh);
  }
}

}  // namespace
}  // namespace turnclient
