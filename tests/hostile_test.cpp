// Servers that misbehave on purpose, run against the real binary: floods of garbage, giant
// datagrams, streams that stall, trickle, break off or never end, and answers to other
// transactions. Every run must end with its exact text within its time limit plus a small
// margin. These run alone (RUN_SERIAL): they measure how long the runs take.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/coturn.h"
#include "tests/support/fakeserver.h"
#include "tests/support/process.h"
#include "tests/support/report.h"
#include "tests/support/turnreplies.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AllocateError;
using testsupport::AllocateSuccess;
using testsupport::BindingSuccess;
using testsupport::Bytes;
using testsupport::ErrorCodeValue;
using testsupport::FakeTCPServer;
using testsupport::FakeUDPServer;
using testsupport::TransactionIDOf;
using testsupport::Unauthorized;
using testsupport::WellBehavedAnswer;
using testsupport::XORMapped192;
using testsupport::XORRelayedAddress;
using Reply = FakeUDPServer::Reply;

// Over the time limit, a run may take this long to start, to close its sockets and to end.
constexpr auto margin = 500ms;

// The largest UDP payload over IPv4, and the largest STUN message that fits in it (a STUN
// message is a whole number of 4-byte words).
constexpr size_t maxDatagram = 65507;
constexpr size_t maxSTUNDatagram = maxDatagram / 4 * 4;

stunmsg::TransactionID randomID(std::mt19937& rng) {
  stunmsg::TransactionID id;
  for (auto& b : id) b = static_cast<uint8_t>(rng());
  return id;
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// clang-format off
const Bytes fiveBytesOfGarbage = {
    0xde, 0xad, 0xbe, 0xef,  // neither STUN nor ChannelData
    0x00,                    // and a zero byte
};
// clang-format on

// A TURN run against the fake server at 127.0.0.1:port, with the TURN client's debug log on
// standard error.
testsupport::RunResult turnProbe(int port, const std::string& limit, std::vector<std::string> extra = {}) {
  const std::string server = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"-t", server, "-u", testsupport::FakeUser, "-p", testsupport::FakePassword,
                                   "-T", limit};
  args.insert(args.end(), extra.begin(), extra.end());
  return testsupport::RunQuorvane(args, {"QUORVANE_LOG_DEBUG=turnc"});
}

struct Outcome {
  std::string status;  // "SUCCESS" or the error text
  std::string relayedPort = "";
};

TEST(HostileUDPServer, TURNProbeEndsWithItsTextWhateverComesBack) {
  struct Case {
    std::string name;
    FakeUDPServer::Handler handler;
    Outcome want;
    std::string logLine;  // what the TURN client's debug log must show
  };
  const Case cases[] = {
      {"garbage and forged answers from other ports, then the answer",
       [](const Bytes& req, int index) {
         std::mt19937 rng(static_cast<unsigned>(index));
         std::vector<Reply> out;
         auto m = stunmsg::Decode(req);
         // A forged grant with the right transaction ID and integrity, from the wrong port.
         if (m && m->Find(stunmsg::AttrUsername)) {
           out.push_back({AllocateSuccess(m->transactionID, {.relayed = XORRelayedAddress(1111)}), true});
         }
         for (int i = 0; i < 64; ++i) out.push_back({randomBytes(rng, rng() % 512), true});
         if (auto a = WellBehavedAnswer(req)) out.push_back({*a});
         return out;
       },
       {"SUCCESS", "50000"},
       "ignored "},
      {"from the server: ChannelData, indications and answers to other requests, then the answer",
       [](const Bytes& req, int index) {
         std::mt19937 rng(static_cast<unsigned>(index));
         std::vector<Reply> out;
         for (int i = 0; i < 16; ++i) {
           Bytes channelData = randomBytes(rng, 4 + rng() % 256);
           channelData[0] = static_cast<uint8_t>(0x40 + rng() % 0x40);
           out.push_back({channelData});
           // A Data indication (method 7).
           stunmsg::Builder indication(stunmsg::MessageType(0x007, stunmsg::Class::Indication), randomID(rng));
           out.push_back({indication.Bytes()});
           out.push_back({AllocateSuccess(randomID(rng))});
           out.push_back({Unauthorized(randomID(rng))});
         }
         if (auto a = WellBehavedAnswer(req)) out.push_back({*a});
         return out;
       },
       {"SUCCESS", "50000"},
       "no pending request with this transaction ID"},
      // The reason phrase is the server's own text: in the report its control characters and
      // stray bytes are escaped, so that it cannot forge a line or reach the terminal.
      {"a reason phrase that tries to forge a line",
       [](const Bytes& req, int) {
         auto m = stunmsg::Decode(req);
         if (!m) return std::vector<Reply>{};
         if (!m->Find(stunmsg::AttrUsername)) return std::vector<Reply>{{Unauthorized(m->transactionID)}};
         return std::vector<Reply>{
             {AllocateError(m->transactionID, ErrorCodeValue(400, "Bad\x1b[2J\r\nStatus:       SUCCESS\xff"))}};
       },
       {"failed to allocate relay address: Allocate error response (error 400: "
        "Bad\\x1b[2J\\r\\nStatus:       SUCCESS\\xff)"},
       "ERROR-CODE 400"},
      {"answers of 64 KiB",
       [](const Bytes& req, int) {
         auto m = stunmsg::Decode(req);
         if (!m) return std::vector<Reply>{};
         return std::vector<Reply>{{m->Find(stunmsg::AttrUsername)
                                        ? AllocateSuccess(m->transactionID, {.padTo = maxSTUNDatagram})
                                        : Unauthorized(m->transactionID, {.padTo = maxSTUNDatagram})}};
       },
       {"SUCCESS", "50000"},
       "(65504 bytes)"},
      {"only answers to other transactions",
       [](const Bytes&, int index) {
         std::mt19937 rng(static_cast<unsigned>(index));
         std::vector<Reply> out;
         for (int i = 0; i < 8; ++i) {
           out.push_back({i % 2 ? AllocateSuccess(randomID(rng)) : Unauthorized(randomID(rng))});
         }
         return out;
       },
       {"failed to allocate relay address: context deadline exceeded"},
       "no pending request with this transaction ID"},
      // Bytes that are neither STUN nor ChannelData from the server itself end the receive
      // loop; the answer that follows is never read, and only the deadline ends the test.
      {"garbage from the server before the answer",
       [](const Bytes& req, int) {
         std::vector<Reply> out = {{fiveBytesOfGarbage}};
         if (auto a = WellBehavedAnswer(req)) out.push_back({*a});
         return out;
       },
       {"failed to allocate relay address: context deadline exceeded"},
       "receive loop ended: 5 bytes from the server are neither STUN nor ChannelData"},
      {"64 KiB of garbage from the server before the answer",
       [](const Bytes& req, int) {
         std::vector<Reply> out = {{Bytes(maxDatagram, 0)}};
         if (auto a = WellBehavedAnswer(req)) out.push_back({*a});
         return out;
       },
       {"failed to allocate relay address: context deadline exceeded"},
       "receive loop ended: 65507 bytes from the server are neither STUN nor ChannelData"},
      {"a STUN message from the server that does not decode",
       [](const Bytes& req, int) {
         Bytes broken = Unauthorized(stunmsg::TransactionID{});
         broken[3] += 4;  // claims four bytes more than it has
         std::vector<Reply> out = {{broken}};
         if (auto a = WellBehavedAnswer(req)) out.push_back({*a});
         return out;
       },
       {"failed to allocate relay address: context deadline exceeded"},
       "receive loop ended: undecodable STUN message from the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUDPServer server(c.handler);
    auto r = turnProbe(server.Port(), "1");
    if (c.want.status == "SUCCESS") {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(testsupport::Field(r.out, "Status"), "SUCCESS") << r.out << r.err;
      EXPECT_EQ(testsupport::Field(r.out, "Relayed Port"), c.want.relayedPort);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(testsupport::Field(r.out, "Error"), c.want.status) << r.out << r.err;
      if (c.want.status.ends_with("context deadline exceeded")) {
        EXPECT_GE(r.elapsed, 1s);
      }
    }
    EXPECT_EQ(r.out.find("\nStatus:"), r.out.rfind("\nStatus:")) << "one status line only";
    EXPECT_LT(r.elapsed, 1s + margin);
    EXPECT_NE(r.err.find(c.logLine), std::string::npos) << r.err;
  }
}

TEST(HostileUDPServer, STUNProbeTakesOneDatagramOfTheServer) {
  struct Case {
    std::string name;
    FakeUDPServer::Handler handler;
    std::string want;  // "SUCCESS" or the error text
  };
  const Case cases[] = {
      // The socket is connected to the server, so datagrams from other ports never arrive.
      {"garbage from other ports, then the answer",
       [&](const Bytes& req, int) {
         std::mt19937 rng(1);
         std::vector<Reply> out;
         for (int i = 0; i < 64; ++i) out.push_back({randomBytes(rng, rng() % 512), true});
         out.push_back({BindingSuccess(TransactionIDOf(req), XORMapped192)});
         return out;
       },
       "SUCCESS"},
      // A datagram of 64 KiB is cut to the 1500 bytes of the receive buffer.
      {"an answer of 64 KiB",
       [&](const Bytes& req, int) {
         return std::vector<Reply>{{BindingSuccess(TransactionIDOf(req), XORMapped192, maxSTUNDatagram)}};
       },
       "failed to decode response: BadFormat for attribute/message: buffer length 1500 is less than 65504 (expected "
       "message size)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUDPServer server(c.handler);
    auto r = testsupport::RunQuorvane({"-s", "127.0.0.1:" + std::to_string(server.Port()), "-T", "1"});
    if (c.want == "SUCCESS") {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(testsupport::Field(r.out, "Public IP"), "192.0.2.1") << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(testsupport::Field(r.out, "Error"), c.want) << r.out;
    }
    EXPECT_LT(r.elapsed, 1s + margin);
  }
}

// What the kernel says about the memory of the quorvane process that this test started: the
// value of a field of /proc/PID/status in KiB, or nullopt while there is none.
std::optional<long> childMemoryKiB(const std::string& field) {
  DIR* proc = opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<long> found;
  while (dirent* e = readdir(proc)) {
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line, name;
    long ppid = -1, value = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) ppid = std::stol(line.substr(5));
      if (line.rfind(field + ":", 0) == 0) value = std::stol(line.substr(field.size() + 1));
    }
    if (ppid == getpid() && name == "quorvane" && value >= 0) found = value;
  }
  closedir(proc);
  return found;
}

TEST(HostileTCPServer, StalledStreamEndsAtTheDeadline) {
  struct Case {
    std::string name;
    FakeTCPServer::Handler handler;
  };
  const Case cases[] = {
      {"accepts and never answers",
       [](int fd, std::stop_token stop) {
         while (!testsupport::ReadSTUNFrame(fd, stop).empty()) {
         }
       }},
      // One byte every 50 ms: the 76 bytes of the 401 would take almost 4 s.
      {"trickles the answer too slowly",
       [](int fd, std::stop_token stop) {
         auto a = WellBehavedAnswer(testsupport::ReadSTUNFrame(fd, stop));
         for (size_t i = 0; a && i < a->size() && !stop.stop_requested(); ++i) {
           if (!testsupport::WriteAll(fd, {(*a)[i]})) return;
           std::this_thread::sleep_for(50ms);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTCPServer server(c.handler);
    auto r = turnProbe(server.Port(), "1", {"-P", "tcp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::Field(r.out, "Error"), "failed to allocate relay address: context deadline exceeded")
        << r.out << r.err;
    EXPECT_GE(r.elapsed, 1s);
    EXPECT_LT(r.elapsed, 1s + margin);
  }
}

// The stream ends, inside a frame or between frames, while the first Allocate waits for its
// answer. That ends the receive loop; the request stays pending, and retransmitting it to the
// broken stream fails, which ends the test before its deadline.
TEST(HostileTCPServer, StreamThatEndsFailsTheRetransmission) {
  const size_t cuts[] = {0, 9, 30};
  for (size_t cut : cuts) {
    SCOPED_TRACE("closed after " + std::to_string(cut) + " bytes of the answer");
    std::mutex mu;
    std::string key;
    FakeTCPServer server([&](int fd, std::stop_token stop) {
      Bytes req = testsupport::ReadSTUNFrame(fd, stop);
      auto m = stunmsg::Decode(req);
      if (!m) return;
      {
        std::lock_guard lock(mu);
        key = stunmsg::Base64(m->transactionID);
      }
      Bytes a = Unauthorized(m->transactionID);
      testsupport::WriteAll(fd, Bytes(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(cut)));
    });
    auto r = turnProbe(server.Port(), "5", {"-P", "tcp"});
    std::lock_guard lock(mu);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::Field(r.out, "Error"),
              "failed to allocate relay address: turn: failed to retransmit transaction " + key)
        << r.out << r.err;
    // The first retransmission meets the closed stream, the second the reset one.
    EXPECT_GE(r.elapsed, 600ms);
    EXPECT_LT(r.elapsed, 600ms + margin) << r.err;
  }
}

TEST(HostileTCPServer, EndlessStreamOfOtherAnswersEndsAtTheDeadlineInBoundedMemory) {
  std::atomic<uint64_t> written{0};
  std::atomic<long> rssAtStart{-1}, peakAtEnd{-1};
  FakeTCPServer server([&](int fd, std::stop_token stop) {
    if (testsupport::ReadSTUNFrame(fd, stop).empty()) return;
    std::mt19937 rng(7);
    // Answers of 16 KiB to transactions that were never started, as fast as they are read.
    const auto start = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      Bytes b = Unauthorized(randomID(rng), {.padTo = 16384});
      if (!testsupport::WriteAll(fd, b)) break;
      written += b.size();
      auto t = std::chrono::steady_clock::now() - start;
      if (rssAtStart < 0 && t > 200ms) rssAtStart = childMemoryKiB("VmRSS").value_or(-1);
      if (t > 1800ms && peakAtEnd < 0) peakAtEnd = childMemoryKiB("VmHWM").value_or(-1);
    }
  });
  // AddressSanitizer keeps freed memory in quarantine, which would count as growth here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto r = testsupport::RunQuorvane(
      {"-t", "127.0.0.1:" + std::to_string(server.Port()), "-u", testsupport::FakeUser, "-p", testsupport::FakePassword,
       "-P", "tcp", "-T", "2"},
      {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testsupport::Field(r.out, "Error"), "failed to allocate relay address: context deadline exceeded") << r.out;
  EXPECT_GE(r.elapsed, 2s);
  EXPECT_LT(r.elapsed, 2s + margin);
  ASSERT_GT(rssAtStart, 0);
  ASSERT_GT(peakAtEnd, 0);
  // The stream is many times larger than the growth allowed: nothing of it is kept.
  const long allowedGrowthKiB = 4 * 1024;
  EXPECT_GT(written / 1024, 4u * allowedGrowthKiB) << "too little was streamed for the check to mean anything";
  EXPECT_LT(peakAtEnd - rssAtStart, allowedGrowthKiB) << written << " bytes streamed";
}

// ---- Hostile arguments ----

// Bytes that must never reach a terminal as they are: C0 controls (escape sequences that clear
// the screen or set the window title, a carriage return), DEL, the C1 controls NEL and CSI
// in UTF-8, and bytes that are no UTF-8 at all (a stray byte, an overlong form, a surrogate,
// a code point above U+10FFFF, a cut sequence).
const std::string controls = "\x01\x07\b\x1b[2J\x1b]0;title\x07\r\t\x7f\xc2\x85\xc2\x9b";
const std::string invalid = "\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82";

// The kernel passes no single argument longer than 128 KiB (with its NUL), so this, with the
// few bytes that the placements below put in front, is about the longest value a command line
// can carry.
std::string longValue() {
  std::string v;
  while (v.size() < 131060) v += controls + invalid + "x";
  v.resize(131060);
  return v;
}

const std::string redCross = "\x1b[31m\u2717\x1b[0m ";

// Decodes one UTF-8 sequence strictly: shortest form, no surrogates, at most U+10FFFF.
// Returns the code point and its length, or -1 for a byte that starts no valid sequence.
std::pair<long, size_t> decodeUTF8(const std::string& s, size_t at) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (n == 0 || at + n > s.size()) return {-1, 1};
  long v = c & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return {-1, 1};
    v = v << 6 | (b(i) & 0x3f);
  }
  const long least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < least[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return {-1, 1};
  return {v, n};
}

// What is wrong with an output, or "" when it is valid UTF-8 without raw control characters
// other than line feeds and the red cross's colour codes. JSON and XML keep DEL and the C1
// controls as their formats' escaping rules say; text reports and error lines escape them.
std::string unsafeByte(std::string s, bool machineFormat) {
  for (auto at = s.find(redCross); at != std::string::npos; at = s.find(redCross)) s.erase(at, redCross.size());
  for (size_t at = 0; at < s.size();) {
    auto [c, n] = decodeUTF8(s, at);
    const bool control = (c < 0x20 && c != '\n') || (!machineFormat && (c == 0x7f || (c >= 0x80 && c <= 0x9f)));
    if (c < 0 || control) {
      return "byte " + std::to_string(static_cast<unsigned char>(s[at])) + " at " + std::to_string(at) + " in \"" +
             s.substr(at < 40 ? 0 : at - 40, 80) + "\"";
    }
    at += n;
  }
  return "";
}

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("turnc ", 0) != 0) out.push_back(line);  // the diagnostic log varies by run
  }
  return out;
}

// Lines that tell the time, or an error that may depend on the value: a user name of 128 KiB
// makes a request too long for a datagram.
bool variableLine(const std::string& line) {
  for (const char* t : {"imestamp", "uration", "enerated", "rror", "FAILED"}) {
    if (line.find(t) != std::string::npos) return true;
  }
  return false;
}

// The run with a hostile value must give the same lines as the run with a plain value, but
// for the lines that carry the value or the error and those that tell the time.
void expectSameButTheMessage(const std::string& hostile, const std::string& plain, const std::string& plainValue) {
  auto h = linesOf(hostile), p = linesOf(plain);
  ASSERT_EQ(h.size(), p.size()) << plain;
  for (size_t i = 0; i < h.size(); ++i) {
    if (variableLine(p[i]) || p[i].find(plainValue) != std::string::npos) continue;
    EXPECT_EQ(h[i], p[i]);
  }
}

TEST(HostileArguments, NeverReachTheOutputRawAndChangeOnlyTheMessage) {
  // Answers every Allocate with a 401, so that the user name and the password go on the wire.
  FakeUDPServer server([](const Bytes& req, int) {
    auto m = stunmsg::Decode(req);
    return m ? std::vector<Reply>{{Unauthorized(m->transactionID)}} : std::vector<Reply>{};
  });
  const std::string fake = "127.0.0.1:" + std::to_string(server.Port());
  using Args = std::vector<std::string>;
  struct Placement {
    std::string name;
    std::function<Args(const std::string&)> args;
    bool machineFormat = false;
  };
  const Placement placements[] = {
      {"argument", [](const std::string& v) { return Args{v}; }},
      {"flag name", [](const std::string& v) { return Args{"--" + v}; }},
      {"flag syntax", [](const std::string& v) { return Args{"---" + v}; }},
      {"boolean", [](const std::string& v) { return Args{"-b=" + v}; }},
      {"timeout",
       [](const std::string& v) {
         return Args{"-s", "127.0.0.1:1", "-T", v};
       }},
      {"protocol", [](const std::string& v) { return Args{"-t", "127.0.0.1:1", "-u", "u", "-p", "p", "-P", v}; }},
      {"output format",
       [](const std::string& v) {
         return Args{"-s", "127.0.0.1:1", "-o", v};
       }},
      {"local IP",
       [](const std::string& v) {
         return Args{"-s", "127.0.0.1:1", "-l", v};
       }},
      // The port of a server reaches the report twice: as the server and in the error.
      {"STUN port",
       [](const std::string& v) {
         return Args{"-s", "127.0.0.1:" + v};
       }},
      {"TURN port in a batch",
       [](const std::string& v) { return Args{"-t", "127.0.0.1:" + v, "-u", "u", "-p", "p", "-b"}; }},
      {"ports in JSON",
       [](const std::string& v) {
         return Args{"-s", "127.0.0.1:" + v, "-t", "127.0.0.1:" + v, "-u", "u", "-p", "p", "-o", "json"};
       },
       true},
      {"ports in an XML batch",
       [](const std::string& v) {
         return Args{"-s", "127.0.0.1:" + v, "-t", "127.0.0.1:" + v, "-u", "u", "-p", "p", "-o", "xml", "-b"};
       },
       true},
      {"user name and password",
       [&fake](const std::string& v) { return Args{"-t", fake, "-u", v, "-p", v, "-T", "1"}; }},
  };
  const std::string plainValue = "plainvalue";
  const std::pair<std::string, std::string> values[] = {
      {"controls", controls}, {"invalid UTF-8", invalid}, {"128 KiB", longValue()}};
  const std::vector<std::string> env = {"QUORVANE_LOG_TRACE=all"};
  for (const auto& p : placements) {
    auto plain = testsupport::RunQuorvane(p.args(plainValue), env);
    for (const auto& [name, value] : values) {
      SCOPED_TRACE(p.name + " with " + name);
      auto r = testsupport::RunQuorvane(p.args(value), env);
      EXPECT_EQ(r.status, plain.status);
      EXPECT_EQ(unsafeByte(r.out, p.machineFormat), "");
      EXPECT_EQ(unsafeByte(r.err, false), "");
      expectSameButTheMessage(r.out, plain.out, plainValue);
      expectSameButTheMessage(r.err, plain.err, plainValue);
    }
  }
}

// The password, the long-term key made from it, and the wrong password tried, in no output
// of any run, at the lowest log threshold: success and failure against coturn over both
// transports, the deadline against a silent server, reports in every format, option errors.
TEST(Password, NeverAppearsInAnyOutput) {
  const std::string secret = "Pw-7f3c9a-\xe2\x9c\x93-quorvane";
  const std::string wrong = "Wrong-51d2e8-quorvane";
  testsupport::Coturn coturn(testsupport::CoturnOptions{0, secret, nullptr, true});
  ASSERT_TRUE(coturn.Ready()) << coturn.Why();
  FakeUDPServer silent([](const Bytes&, int) { return std::vector<Reply>{}; });
  const std::string server = "127.0.0.1:" + std::to_string(coturn.Port());
  const std::string silentServer = "127.0.0.1:" + std::to_string(silent.Port());

  std::vector<std::string> forbidden = {secret, wrong};
  for (const auto& pw : {secret, wrong}) {
    auto key = stunmsg::LongTermKey(testsupport::TurnUser, testsupport::TurnRealm, pw);
    std::string hex;
    for (uint8_t b : key) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    forbidden.push_back(hex);
    forbidden.push_back(stunmsg::Base64(key));
    forbidden.push_back(std::string(key.begin(), key.end()));
  }

  using Args = std::vector<std::string>;
  struct Case {
    std::string name;
    Args args;
    int status;
  };
  const Case cases[] = {
      {"success over UDP", {"-t", server, "-u", testsupport::TurnUser, "-p", secret}, 0},
      {"success over TCP in JSON",
       {"-t", server, "-u", testsupport::TurnUser, "-p", secret, "-P", "tcp", "-o", "json"},
       0},
      {"wrong password in an XML batch",
       {"-t", server, "-u", testsupport::TurnUser, "-p", wrong, "-o", "xml", "-b"},
       1},
      {"wrong password over TCP", {"-t", server, "-u", testsupport::TurnUser, "-p", wrong, "-P", "tcp"}, 1},
      {"deadline", {"-t", silentServer, "-u", testsupport::TurnUser, "-p", secret, "-T", "1"}, 1},
      {"no user name", {"-t", server, "-p", secret}, 1},
      {"bad protocol", {"-t", server, "-u", testsupport::TurnUser, "-p", secret, "-P", "sctp"}, 1},
      {"bad flag after the password", {"-p", secret, "--no-such-flag"}, 1},
      {"argument after the password", {"-t", server, "-u", testsupport::TurnUser, "-p", secret, "extra"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::RunQuorvane(c.args, {"QUORVANE_LOG_TRACE=all"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& f : forbidden) {
      EXPECT_EQ(r.out.find(f), std::string::npos);
      EXPECT_EQ(r.err.find(f), std::string::npos);
    }
  }
}

}  // namespace
