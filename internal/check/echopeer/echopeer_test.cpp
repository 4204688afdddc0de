#include "internal/check/echopeer/echopeer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Endpoints in failure messages as the program prints them.
namespace ipaddr {
static void PrintTo(const Endpoint& e, std::ostream* os) { *os << FormatEndpoint(e); }
}  // namespace ipaddr

namespace echopeer {
namespace {

using namespace std::chrono_literals;
using eventloop::ManualTime;
using ipaddr::Addr;
using ipaddr::Endpoint;

const Addr loopback4 = ipaddr::V4(127, 0, 0, 1);
const Addr sourceA = ipaddr::V4(192, 0, 2, 1);
const Addr sourceB = ipaddr::V4(192, 0, 2, 2);
const Addr sourceC = ipaddr::V4(192, 0, 2, 3);

Addr parse(const char* text) {
  auto a = ipaddr::Parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(Addr{});
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

int countOpenFDs() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (readdir(dir)) ++n;
  closedir(dir);
  return n;
}

// A client socket on the loop, bound to ip:port (port 0 lets the system choose).
std::unique_ptr<sockets::Conn> client(eventloop::Loop& loop, const Addr& ip, uint16_t port = 0) {
  auto conn = sockets::ListenUDP(loop, ip.Is4() ? "udp4" : "udp6", Endpoint{ip, port});
  if (!conn) return nullptr;
  return std::move(*conn);
}

std::unique_ptr<Server> start(eventloop::Loop& loop, Options o) {
  auto s = Server::Start(loop, o);
  EXPECT_TRUE(s) << s.Err().Message();
  return s ? std::move(*s) : nullptr;
}

// Runs a loop on a hand-set clock until the server has read want datagrams. Loopback delivery
// is immediate, so what was sent is there to read at the next poll.
void runUntilReceived(eventloop::Loop& loop, const Server& s, uint64_t want) {
  for (int round = 0; round < 100 && s.Stats().received < want; ++round) {
    ASSERT_TRUE(loop.RunOnce());
  }
  ASSERT_EQ(s.Stats().received, want);
}

// The answers waiting at c, without waiting for more.
std::vector<std::string> answersAt(sockets::Conn& c) {
  std::vector<std::string> got;
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = c.TryReadFrom(buf);
    EXPECT_TRUE(r) << r.Err().Message();
    if (!r || !*r) return got;
    got.emplace_back(buf.begin(), buf.begin() + static_cast<long>((*r)->size));
  }
}

// --- The fixed rules ----------------------------------------------------------------------------

TEST(Screen, JudgesSizeAndSourcePort) {
  struct Case {
    const char* name;
    uint16_t port;
    size_t size;
    Verdict want;
  };
  constexpr uint16_t localPort = 40000;
  const Case cases[] = {
      {"ordinary source", 51000, 100, Verdict::Answer},
      {"empty datagram", 51000, 0, Verdict::Answer},
      {"largest answered size", 51000, MaxDatagram, Verdict::Answer},
      {"one byte over", 51000, MaxDatagram + 1, Verdict::DropSize},
      {"size is judged first", 7, MaxDatagram + 1, Verdict::DropSize},
      {"port 0", 0, 10, Verdict::DropSource},
      {"echo", 7, 10, Verdict::DropSource},
      {"chargen", 19, 10, Verdict::DropSource},
      {"DNS", 53, 10, Verdict::DropSource},
      {"NTP", 123, 10, Verdict::DropSource},
      {"SNMP", 161, 10, Verdict::DropSource},
      {"SSDP", 1900, 10, Verdict::DropSource},
      {"memcached", 11211, 10, Verdict::DropSource},
      {"another echo peer on our port", localPort, 10, Verdict::DropSource},
      {"STUN port is an ordinary source", 3478, 10, Verdict::Answer},
      {"port next to a reflection port", 54, 10, Verdict::Answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Screen(Endpoint{sourceA, c.port}, c.size, localPort), c.want);
  }
}

// A Binding request is answered with the address it came from, never with more bytes than it
// had; anything else is echoed.
TEST(BindingAnswer, TellsTheSourceWithinTheRequestsSize) {
  // clang-format off
  constexpr uint8_t padded[] = {
      0x00, 0x01, 0x00, 0x1c,  // Binding request, 28 bytes of attributes
      0x21, 0x12, 0xa4, 0x42,  // cookie
      0x01, 0x02, 0x03, 0x04,  // transaction ID
      0x05, 0x06, 0x07, 0x08,
      0x09, 0x0a, 0x0b, 0x0c,
      0x00, 0x26, 0x00, 0x18,  // PADDING, 24 bytes
      0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,
  };
  constexpr uint8_t answer[] = {
      0x01, 0x01, 0x00, 0x0c,  // Binding success, 12 bytes of attributes
      0x21, 0x12, 0xa4, 0x42,  // cookie
      0x01, 0x02, 0x03, 0x04,  // transaction ID
      0x05, 0x06, 0x07, 0x08,
      0x09, 0x0a, 0x0b, 0x0c,
      0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS, 8 bytes
      0x00, 0x01, 0xa1, 0x47,  // IPv4, port 32853
      0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1
  };
  // clang-format on
  const ipaddr::Endpoint from{ipaddr::V4(192, 0, 2, 1), 32853};
  auto got = BindingAnswer(padded, from);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<uint8_t>(std::begin(answer), std::end(answer)));

  // The same request without its padding is smaller than the answer: echoed.
  std::vector<uint8_t> bare(std::begin(padded), std::begin(padded) + 20);
  bare[3] = 0x00;
  EXPECT_FALSE(BindingAnswer(bare, from));
  // An IPv6 source needs 44 bytes: the 48 of the padded request hold it.
  const ipaddr::Endpoint from6{*ipaddr::Parse("2001:db8::1"), 32853};
  got = BindingAnswer(padded, from6);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 44u);
  // An IPv4-mapped source is told as IPv4.
  const ipaddr::Endpoint mapped{*ipaddr::Parse("::ffff:192.0.2.1"), 32853};
  EXPECT_EQ(BindingAnswer(padded, mapped), std::vector<uint8_t>(std::begin(answer), std::end(answer)));
  // A success, a probe of the check and plain bytes are echoed.
  std::vector<uint8_t> success(std::begin(padded), std::end(padded));
  success[1] = 0x01;
  success[0] = 0x01;
  for (const auto& other : {success, std::vector<uint8_t>{'p', 'i', 'n', 'g'}}) {
    EXPECT_FALSE(BindingAnswer(other, from));
  }
}

TEST(FormatCounters, ListsEveryCounter) {
  Counters c;
  c.received = 12;
  c.answered = 7;
  c.droppedRate = 1;
  c.droppedSize = 2;
  c.droppedSource = 1;
  c.droppedSend = 1;
  EXPECT_EQ(FormatCounters(c), "echo peer: received 12, answered 7, dropped 5 (rate 1, size 2, source 1, send 1)");
}

// --- RateLimiter --------------------------------------------------------------------------------

TEST(RateLimiter, LimitsEachSourceToItsRate) {
  ManualTime clock;
  RateLimiter r(3, 1000, 16);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Allow(sourceA, clock.Now())) << i;
  EXPECT_FALSE(r.Allow(sourceA, clock.Now()));
  EXPECT_TRUE(r.Allow(sourceB, clock.Now()));  // another source has its own bucket
}

TEST(RateLimiter, RefillsAtTheRate) {
  struct Step {
    std::chrono::milliseconds after;  // since the previous step
    bool want;
  };
  // Rate 2: a burst of two, then one token every 500ms.
  // clang-format off
  const Step steps[] = {
      {0ms, true}, {0ms, true}, {0ms, false},    // the burst, then empty
      {499ms, false},                            // not yet a whole token
      {1ms, true},  {0ms, false},                // the first token back at 500ms
      {500ms, true},                             // the next at 1000ms
      {10s, true},  {0ms, true},  {0ms, false},  // a long pause refills one second's worth only
  };
  // clang-format on
  ManualTime clock;
  RateLimiter r(2, 1000, 16);
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    clock.Advance(s.after);
    EXPECT_EQ(r.Allow(sourceA, clock.Now()), s.want);
  }
}

TEST(RateLimiter, LimitsAllSourcesTogether) {
  ManualTime clock;
  RateLimiter r(10, 4, 16);
  EXPECT_TRUE(r.Allow(sourceA, clock.Now()));
  EXPECT_TRUE(r.Allow(sourceB, clock.Now()));
  EXPECT_TRUE(r.Allow(sourceC, clock.Now()));
  EXPECT_TRUE(r.Allow(sourceA, clock.Now()));
  EXPECT_FALSE(r.Allow(sourceB, clock.Now()));
  EXPECT_FALSE(r.Allow(sourceC, clock.Now()));
  clock.Advance(250ms);  // one total token back
  EXPECT_TRUE(r.Allow(sourceC, clock.Now()));
  EXPECT_FALSE(r.Allow(sourceA, clock.Now()));
}

TEST(RateLimiter, RefusalTakesNoToken) {
  ManualTime clock;
  RateLimiter r(2, 2, 16);
  EXPECT_TRUE(r.Allow(sourceA, clock.Now()));
  EXPECT_TRUE(r.Allow(sourceB, clock.Now()));
  // Refused by the total: B's own bucket keeps its one token.
  EXPECT_FALSE(r.Allow(sourceB, clock.Now()));
  EXPECT_FALSE(r.Allow(sourceB, clock.Now()));
  clock.Advance(500ms);  // one total token back; B has its kept one plus one refilled
  EXPECT_TRUE(r.Allow(sourceB, clock.Now()));
  clock.Advance(500ms);
  EXPECT_TRUE(r.Allow(sourceB, clock.Now()));
}

TEST(RateLimiter, CountsMappedIPv4AsIPv4) {
  ManualTime clock;
  RateLimiter r(1, 1000, 16);
  EXPECT_TRUE(r.Allow(parse("192.0.2.1"), clock.Now()));
  EXPECT_FALSE(r.Allow(parse("::ffff:192.0.2.1"), clock.Now()));
  EXPECT_EQ(r.Sources(), 1u);
  EXPECT_TRUE(r.Allow(parse("2001:db8::1"), clock.Now()));
  EXPECT_EQ(r.Sources(), 2u);
}

TEST(RateLimiter, BoundsTheTableByForgettingTheLeastRecentSource) {
  ManualTime clock;
  RateLimiter r(1, 1000, 2);
  EXPECT_TRUE(r.Allow(sourceA, clock.Now()));
  EXPECT_TRUE(r.Allow(sourceB, clock.Now()));
  EXPECT_FALSE(r.Allow(sourceA, clock.Now()));  // A is now the most recently seen
  EXPECT_TRUE(r.Allow(sourceC, clock.Now()));   // makes room by forgetting B
  EXPECT_EQ(r.Sources(), 2u);
  EXPECT_FALSE(r.Allow(sourceA, clock.Now()));  // A was kept, still empty
  EXPECT_TRUE(r.Allow(sourceB, clock.Now()));   // B comes back with a fresh bucket
  EXPECT_EQ(r.Sources(), 2u);
}

TEST(RateLimiter, TableNeverExceedsItsBound) {
  ManualTime clock;
  RateLimiter r(1, 1'000'000, 4096);
  for (uint32_t i = 0; i < 10000; ++i) {
    Addr a = ipaddr::V4(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
    ASSERT_TRUE(r.Allow(a, clock.Now())) << i;
  }
  EXPECT_EQ(r.Sources(), 4096u);
}

// --- Server on loopback -------------------------------------------------------------------------

// Sends msg from c to the server and waits, on the real clock, for the answer.
std::optional<std::string> exchange(eventloop::Loop& loop, sockets::Conn& c, const Endpoint& to,
                                    const std::vector<uint8_t>& msg, Endpoint* from = nullptr) {
  auto sent = c.WriteTo(msg, to);
  EXPECT_TRUE(sent) << sent.Err().Message();
  EXPECT_TRUE(c.SetReadDeadline(loop.Now() + 5s));
  std::vector<uint8_t> buf(2048);
  auto got = c.ReadFrom(buf);
  if (!got) {
    ADD_FAILURE() << got.Err().Message();
    return std::nullopt;
  }
  if (from) *from = got->from;
  return std::string(buf.begin(), buf.begin() + static_cast<long>(got->size));
}

TEST(Server, EchoesToTheSourceOverIPv4) {
  eventloop::Loop loop;
  auto s = start(loop, Options{Endpoint{loopback4, 0}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LocalAddr().ip, loopback4);
  EXPECT_NE(s->LocalAddr().port, 0);
  auto c = client(loop, loopback4);
  ASSERT_TRUE(c);
  Endpoint from;
  EXPECT_EQ(exchange(loop, *c, s->LocalAddr(), bytesOf("hello relay"), &from), "hello relay");
  EXPECT_EQ(from, s->LocalAddr());
  EXPECT_EQ(exchange(loop, *c, s->LocalAddr(), bytesOf("second")), "second");
  EXPECT_EQ(s->Stats().received, 2u);
  EXPECT_EQ(s->Stats().answered, 2u);
}

TEST(Server, EchoesToTheSourceOverIPv6) {
  eventloop::Loop loop;
  const Addr loopback6 = parse("::1");
  auto probe = client(loop, loopback6);
  if (!probe) GTEST_SKIP() << "::1 cannot be bound here";
  auto s = start(loop, Options{Endpoint{loopback6, 0}});
  ASSERT_TRUE(s);
  Endpoint from;
  EXPECT_EQ(exchange(loop, *probe, s->LocalAddr(), bytesOf("over six"), &from), "over six");
  EXPECT_EQ(from, s->LocalAddr());
  EXPECT_EQ(s->Stats().answered, 1u);
}

TEST(Server, AnswersIPv4OnADualStackSocket) {
  eventloop::Loop loop;
  auto listened = Server::Start(loop, Options{Endpoint{parse("::"), 0}});
  if (!listened) GTEST_SKIP() << "cannot listen on ::: " << listened.Err().Message();
  auto& s = *listened;
  auto c = client(loop, loopback4);
  ASSERT_TRUE(c);
  Endpoint from;
  EXPECT_EQ(exchange(loop, *c, Endpoint{loopback4, s->LocalAddr().port}, bytesOf("mapped"), &from), "mapped");
  EXPECT_EQ(from, (Endpoint{loopback4, s->LocalAddr().port}));
}

TEST(Server, AnswersTheLargestSizeWholeAndDropsLarger) {
  eventloop::Loop loop;
  auto s = start(loop, Options{Endpoint{loopback4, 0}});
  ASSERT_TRUE(s);
  auto c = client(loop, loopback4);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteTo(std::vector<uint8_t>(MaxDatagram + 1, 'x'), s->LocalAddr()));
  ASSERT_TRUE(c->WriteTo(std::vector<uint8_t>(9000, 'y'), s->LocalAddr()));
  // Answers keep the order of the datagrams, so a larger answer would arrive first.
  std::vector<uint8_t> largest(MaxDatagram, 'z');
  EXPECT_EQ(exchange(loop, *c, s->LocalAddr(), largest), std::string(MaxDatagram, 'z'));
  EXPECT_EQ(s->Stats().received, 3u);
  EXPECT_EQ(s->Stats().droppedSize, 2u);
  EXPECT_EQ(s->Stats().answered, 1u);
}

TEST(Server, IgnoresReflectionPorts) {
  eventloop::Loop loop;
  auto s = start(loop, Options{Endpoint{loopback4, 0}});
  ASSERT_TRUE(s);
  // Binding a port below 1024 needs privilege; the first free one of these will do.
  std::unique_ptr<sockets::Conn> reflector;
  constexpr uint16_t reflectionPorts[] = {7, 19, 123, 161, 1900, 11211};
  for (uint16_t port : reflectionPorts) {
    if ((reflector = client(loop, loopback4, port))) break;
  }
  if (!reflector) GTEST_SKIP() << "no reflection port can be bound here";
  ASSERT_TRUE(reflector->WriteTo(bytesOf("ping"), s->LocalAddr()));
  auto c = client(loop, loopback4);
  ASSERT_TRUE(c);
  // Datagrams are handled in order, so by this answer the reflector's has been decided.
  EXPECT_EQ(exchange(loop, *c, s->LocalAddr(), bytesOf("after")), "after");
  EXPECT_TRUE(answersAt(*reflector).empty());
  EXPECT_EQ(s->Stats().droppedSource, 1u);
  EXPECT_EQ(s->Stats().answered, 1u);
}

TEST(Server, LimitsEachSourceOnTheLoopClock) {
  ManualTime clock;
  eventloop::Loop loop(clock);
  Options o{Endpoint{loopback4, 0}};
  o.perSourceRate = 3;
  auto s = start(loop, o);
  ASSERT_TRUE(s);
  auto c = client(loop, loopback4);
  ASSERT_TRUE(c);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->WriteTo(bytesOf("m" + std::to_string(i)), s->LocalAddr()));
  runUntilReceived(loop, *s, 5);
  EXPECT_EQ(answersAt(*c), (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_EQ(s->Stats().droppedRate, 2u);

  clock.Advance(1s);
  ASSERT_TRUE(c->WriteTo(bytesOf("later"), s->LocalAddr()));
  runUntilReceived(loop, *s, 6);
  EXPECT_EQ(answersAt(*c), (std::vector<std::string>{"later"}));
  EXPECT_EQ(s->Stats().answered, 4u);
}

TEST(Server, LimitsAllSourcesOnTheLoopClock) {
  ManualTime clock;
  eventloop::Loop loop(clock);
  Options o{Endpoint{loopback4, 0}};
  o.totalRate = 2;
  auto s = start(loop, o);
  ASSERT_TRUE(s);
  // Three sources on three loopback addresses, so that each has its own bucket.
  auto a = client(loop, ipaddr::V4(127, 0, 0, 1));
  auto b = client(loop, ipaddr::V4(127, 0, 0, 2));
  auto c = client(loop, ipaddr::V4(127, 0, 0, 3));
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->WriteTo(bytesOf("a"), s->LocalAddr()));
  ASSERT_TRUE(b->WriteTo(bytesOf("b"), s->LocalAddr()));
  ASSERT_TRUE(c->WriteTo(bytesOf("c"), s->LocalAddr()));
  runUntilReceived(loop, *s, 3);
  EXPECT_EQ(answersAt(*a), (std::vector<std::string>{"a"}));
  EXPECT_EQ(answersAt(*b), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(answersAt(*c).empty());
  EXPECT_EQ(s->Stats().droppedRate, 1u);
}

TEST(Server, AnswersABacklogOverSeveralRounds) {
  ManualTime clock;
  eventloop::Loop loop(clock);
  Options o{Endpoint{loopback4, 0}};
  o.perSourceRate = 1000;
  auto s = start(loop, o);
  ASSERT_TRUE(s);
  auto c = client(loop, loopback4);
  ASSERT_TRUE(c);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(c->WriteTo(bytesOf(std::to_string(i)), s->LocalAddr()));
  ASSERT_TRUE(loop.RunOnce());
  EXPECT_LT(s->Stats().received, 150u);  // one round takes a bounded batch
  runUntilReceived(loop, *s, 150);
  EXPECT_EQ(answersAt(*c).size(), 150u);
  EXPECT_EQ(s->Stats().answered, 150u);
}

TEST(Server, StartFailsWithTheBindError) {
  eventloop::Loop loop;
  auto taken = client(loop, loopback4);
  ASSERT_TRUE(taken);
  Endpoint at = taken->LocalAddr();
  auto s = Server::Start(loop, Options{at});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.Err().Message(), "listen udp4 " + ipaddr::FormatEndpoint(at) + ": bind: address already in use");
}

TEST(Server, StartRejectsLimitsThatAreNotPositive) {
  struct Case {
    const char* name;
    Options o;
    std::string wantError;
  };
  const Endpoint any{loopback4, 0};
  const Case cases[] = {
      {"per-source rate", Options{any, 0, 1000, 4096}, "echo peer: per-source rate must be positive"},
      {"total rate", Options{any, 50, -1, 4096}, "echo peer: total rate must be positive"},
      {"table size", Options{any, 50, 1000, 0}, "echo peer: source table size must be positive"},
  };
  eventloop::Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Server::Start(loop, c.o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.Err().Message(), c.wantError);
  }
}

TEST(Server, StopsCleanly) {
  eventloop::Loop loop;
  const int before = countOpenFDs();
  {
    auto s = start(loop, Options{Endpoint{loopback4, 0}});
    ASSERT_TRUE(s);
    auto c = client(loop, loopback4);
    ASSERT_TRUE(c);
    EXPECT_EQ(exchange(loop, *c, s->LocalAddr(), bytesOf("bye")), "bye");
    EXPECT_GT(countOpenFDs(), before);
  }
  EXPECT_EQ(countOpenFDs(), before);
  EXPECT_EQ(loop.Watches(), 0u);
  EXPECT_EQ(loop.Timers(), 0u);
}

}  // namespace
}  // namespace echopeer
