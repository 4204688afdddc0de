#include "internal/wire/transport/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/deadline/deadline.h"
#include "internal/base/eventloop/eventloop.h"

// Endpoints in failure messages as the program prints them, with the zone when there is one.
namespace ipaddr {
static void PrintTo(const Endpoint& e, std::ostream* os) {
  *os << FormatEndpoint(e);
  if (e.zone != 0) *os << " zone " << e.zone;
}
}  // namespace ipaddr

namespace transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// clang-format off
// The first Allocate request as coturn's client captures show it, 28 bytes.
const Bytes allocateRequest = {
    0x00, 0x03, 0x00, 0x08,  // Allocate request, 8 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x45, 0x8f, 0x02, 0x8a,  // transaction ID
    0x92, 0x98, 0x92, 0xd4,  //
    0xf5, 0x43, 0x56, 0x8e,  //
    0x00, 0x19, 0x00, 0x04,  // REQUESTED-TRANSPORT, 4 bytes
    0x11, 0x00, 0x00, 0x00,  // UDP
};
// A Binding request, 20 bytes.
const Bytes bindingRequest = {
    0x00, 0x01, 0x00, 0x00,  // Binding request, no attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x3e, 0xe0, 0x04, 0xa9,  // transaction ID
    0x23, 0x2a, 0xb8, 0xf5,  //
    0x91, 0x58, 0xb3, 0xd2,  //
};
// ChannelData on channel 0x4001 with 5 bytes of data, padded to 12 bytes on a stream.
const Bytes channelData5 = {
    0x40, 0x01, 0x00, 0x05,  // channel 0x4001, length 5
    0x68, 0x65, 0x6c, 0x6c,  // "hello"
    0x6f, 0x00, 0x00, 0x00,  // and 3 bytes of padding
};
// ChannelData with 4 bytes of data: a whole frame of 8 bytes.
const Bytes channelData4 = {
    0x40, 0x02, 0x00, 0x04,  // channel 0x4002, length 4
    0x01, 0x02, 0x03, 0x04,  // data
};
// ChannelData on the highest channel, no data: a frame of its header alone.
const Bytes channelData0 = {
    0x7f, 0xff, 0x00, 0x00,  // channel 0x7fff, length 0
};
// ChannelData with 1 byte of data: a frame of 8 bytes on a stream.
const Bytes channelData1 = {
    0x40, 0x03, 0x00, 0x01,  // channel 0x4003, length 1
    0xaa, 0x00, 0x00, 0x00,  // data, and 3 bytes of padding
};
// ChannelData of 16 bytes whose data begins with the cookie, where a STUN header has it.
const Bytes channelDataCookie = {
    0x40, 0x00, 0x00, 0x10,  // channel 0x4000, length 16
    0x21, 0x12, 0xa4, 0x42,  // data: the cookie
    0x00, 0x00, 0x00, 0x00,  // and zeros
    0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00,  //
};
// 20 bytes that begin neither a STUN message nor ChannelData.
const Bytes garbage20 = {
    0x16, 0x03, 0x01, 0x00,  // a TLS record header, say
    0x00, 0x00, 0x00, 0x00,  // and zeros
    0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00,  //
};
// 20 bytes that begin with a number beyond the channels and have no cookie.
const Bytes beyondChannels = {
    0x80, 0x01, 0x00, 0x00,  // 0x8001, length 0
    0x00, 0x00, 0x00, 0x00,  // no cookie
    0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00,  //
};
// clang-format on

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
Bytes tail(const Bytes& b, size_t from) { return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.end()); }

const ipaddr::Endpoint remote{ipaddr::V4(192, 0, 2, 1), 3478};

// A stream that hands out prepared chunks, as much of one per TryRead as fits. An empty chunk
// is a TryRead at which nothing has arrived; after the last chunk, TryRead fails, and so does
// one into an empty buffer. Writes are recorded one by one.
class fakeStream : public Stream {
 public:
  explicit fakeStream(std::deque<Bytes> chunks) : chunks_(std::move(chunks)) {}

  Expected<std::optional<size_t>> TryRead(std::span<uint8_t> buf) override {
    ++reads;
    // A real stream reads nothing into nothing, over and over.
    if (buf.empty()) return errors::NewError("fake stream: read into an empty buffer");
    if (chunks_.empty()) return errors::NewError("fake stream: nothing left");
    auto& c = chunks_.front();
    if (c.empty()) {
      chunks_.pop_front();
      return std::optional<size_t>();
    }
    size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) chunks_.pop_front();
    return std::optional<size_t>(n);
  }
  Expected<size_t> Write(std::span<const uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
    return data.size();
  }
  int FD() const override { return -1; }
  ipaddr::Endpoint LocalAddr() const override { return {}; }
  ipaddr::Endpoint RemoteAddr() const override { return remote; }
  Expected<void> SetDeadline(std::optional<TimePoint>) override { return {}; }
  Expected<void> CloseWrite() override { return {}; }
  void Close() override {}

  int reads = 0;
  std::vector<Bytes> writes;

 private:
  std::deque<Bytes> chunks_;
};

TEST(FrameLength, RecognisesFrames) {
  struct Case {
    const char* name;
    Bytes buffered;
    std::optional<size_t> want;  // nullopt: too few bytes to tell
    std::string wantError;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt, ""},
      {"8 bytes of ChannelData wait", channelData4, std::nullopt, ""},
      {"9 bytes of ChannelData suffice", cat({channelData4, {0}}), 8, ""},
      {"ChannelData length 5 takes 12", head(channelData5, 9), 12, ""},
      {"ChannelData without data takes its header", cat({channelData0, bindingRequest}), 4, ""},
      {"STUN header gives 20 + length", head(allocateRequest, 20), 28, ""},
      {"STUN without attributes", bindingRequest, 20, ""},
      {"19 bytes of STUN wait", head(allocateRequest, 19), std::nullopt, ""},
      {"19 bytes of neither wait", head(garbage20, 19), std::nullopt, ""},
      {"20 bytes of neither fail", garbage20, std::nullopt, std::string(InvalidFrameText)},
      {"beyond the channel numbers fails", beyondChannels, std::nullopt, std::string(InvalidFrameText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FrameLength(c.buffered);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The same bytes under both settings: they differ only for ChannelData, which ChannelHeader
// reads from its first 4 bytes and never takes for STUN.
TEST(FrameLength, ShortFramesSetting) {
  struct Case {
    const char* name;
    Bytes buffered;
    std::optional<size_t> wantWait, wantChannelHeader;  // nullopt: too few bytes to tell
    std::string wantError = "";                         // under both
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt, std::nullopt},
      {"3 bytes of a ChannelData header", head(channelData0, 3), std::nullopt, std::nullopt},
      {"ChannelData header alone, no data", channelData0, std::nullopt, 4},
      {"ChannelData of 1 byte, padded", channelData1, std::nullopt, 8},
      {"ChannelData of 4 bytes", channelData4, std::nullopt, 8},
      {"a ChannelData header announcing 5 bytes", head(channelData5, 4), std::nullopt, 12},
      {"9 bytes of ChannelData", cat({channelData4, {0}}), 8, 8},
      {"ChannelData whose data holds the cookie", channelDataCookie, 36, 20},
      {"8 bytes of STUN", head(allocateRequest, 8), std::nullopt, std::nullopt},
      {"19 bytes of STUN", head(allocateRequest, 19), std::nullopt, std::nullopt},
      {"a STUN header", head(allocateRequest, 20), 28, 28},
      {"19 bytes of neither", head(garbage20, 19), std::nullopt, std::nullopt},
      {"20 bytes of neither", garbage20, std::nullopt, std::nullopt, std::string(InvalidFrameText)},
      {"beyond the channel numbers", beyondChannels, std::nullopt, std::nullopt, std::string(InvalidFrameText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [rule, want] :
         {std::pair{ShortFrames::Wait, c.wantWait}, std::pair{ShortFrames::ChannelHeader, c.wantChannelHeader}}) {
      SCOPED_TRACE(rule == ShortFrames::Wait ? "Wait" : "ChannelHeader");
      auto got = FrameLength(c.buffered, rule);
      if (!c.wantError.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.Err().Message(), c.wantError);
        continue;
      }
      ASSERT_TRUE(got) << got.Err().Message();
      EXPECT_EQ(*got, want);
    }
  }
  // The default is Wait.
  for (const auto& b : {channelData0, channelData4, channelDataCookie}) {
    auto byDefault = FrameLength(b);
    auto wait = FrameLength(b, ShortFrames::Wait);
    ASSERT_TRUE(byDefault && wait);
    EXPECT_EQ(*byDefault, *wait);
  }
}

// clang-format off
// ChannelData on 0x5000, a number RFC 5766 allowed and RFC 8656 does not.
const Bytes channel5000 = {
    0x50, 0x00, 0x00, 0x04,  // "channel" 0x5000, length 4
    0x01, 0x02, 0x03, 0x04,  // data
};
// ChannelData on the highest channel of the narrow range.
const Bytes channel4fff = {
    0x4f, 0xff, 0x00, 0x01,  // channel 0x4fff, length 1
    0xaa, 0x00, 0x00, 0x00,  // data, and 3 bytes of padding
};
// What an SSH server says first: its first byte, 'S', begins neither message.
const Bytes sshBanner = {
    0x53, 0x53, 0x48, 0x2d,  // "SSH-"
    0x32, 0x2e, 0x30, 0x2d,  // "2.0-"
};
// clang-format on

// Under the narrow range the first byte decides at once, under either ShortFrames setting, and
// a failure shows the bytes that begin no frame.
TEST(FrameLength, NarrowRangeDecidesByTheFirstByte) {
  const std::string invalid(InvalidFrameText);
  struct Case {
    const char* name;
    Bytes buffered;
    std::optional<size_t> want;  // nullopt: too few bytes to tell
    std::string wantError = "";
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"3 bytes of a ChannelData header", head(channelData1, 3), std::nullopt},
      {"a ChannelData header announcing 5 bytes", head(channelData5, 4), 12},
      {"ChannelData of 4 bytes", channelData4, 8},
      {"the highest channel", channel4fff, 8},
      {"ChannelData whose data holds the cookie", channelDataCookie, 20},
      {"7 bytes of STUN", head(allocateRequest, 7), std::nullopt},
      {"8 bytes of STUN, the cookie among them", head(allocateRequest, 8), 28},
      {"a Binding request", bindingRequest, 20},
      {"channel 0x5000 at its first byte", head(channel5000, 1), std::nullopt, invalid + ": it begins 50"},
      {"channel 0x5000", channel5000, std::nullopt, invalid + ": it begins 50 00 00 04 01 02 03 04"},
      {"channel 0x7fff", channelData0, std::nullopt, invalid + ": it begins 7f ff 00 00"},
      {"a first byte of 0x80", head(beyondChannels, 2), std::nullopt, invalid + ": it begins 80 01"},
      {"an SSH banner", sshBanner, std::nullopt, invalid + ": it begins 53 53 48 2d 32 2e 30 2d"},
      {"8 bytes of STUN without the cookie", head(garbage20, 8), std::nullopt,
       invalid + ": it begins 16 03 01 00 00 00 00 00"},
      {"20 bytes without the cookie, 8 of them shown", garbage20, std::nullopt,
       invalid + ": it begins 16 03 01 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto rule : {ShortFrames::Wait, ShortFrames::ChannelHeader}) {
      SCOPED_TRACE(rule == ShortFrames::Wait ? "Wait" : "ChannelHeader");
      auto got = FrameLength(c.buffered, rule, ChannelRange::Narrow);
      if (!c.wantError.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.Err().Message(), c.wantError);
        EXPECT_EQ(got.Err().kind(), errors::Kind::Framing);
        continue;
      }
      ASSERT_TRUE(got) << got.Err().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The wide range, the default, takes 0x5000 for a channel and fails the same bytes as Framing.
  auto wide = FrameLength(cat({channel5000, {0}}));
  ASSERT_TRUE(wide) << wide.Err().Message();
  EXPECT_EQ(*wide, 8u);
  auto garbage = FrameLength(garbage20);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.Err().kind(), errors::Kind::Framing);
}

// A framed stream under the narrow range: frames before the fault come out, the fault fails
// the receive at once and every receive after it.
TEST(FramedConn, NarrowRangeFailsAtTheFirstBadByte) {
  auto owned = std::make_unique<fakeStream>(std::deque<Bytes>{cat({channelData4, bindingRequest, channel5000})});
  auto conn = NewFramedConn(std::move(owned), ShortFrames::ChannelHeader, ChannelRange::Narrow);
  Bytes buf(65535);
  for (const auto& want : {channelData4, bindingRequest}) {
    auto got = conn->TryReadFrom(buf);
    ASSERT_TRUE(got && *got) << (got ? "nothing" : got.Err().Message());
    EXPECT_EQ(head(buf, (*got)->size), want);
  }
  for (int i = 0; i < 2; ++i) {
    auto got = conn->TryReadFrom(buf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), std::string(InvalidFrameText) + ": it begins 50 00 00 04 01 02 03 04");
  }
}

TEST(FramedConn, DeliversWholeFrames) {
  struct Receive {
    std::optional<Bytes> want;  // nullopt: no whole frame yet, or the receive fails with wantError
    int wantReads;              // stream reads done so far
    std::string wantError = "";
  };
  struct Case {
    const char* name;
    std::deque<Bytes> chunks;
    std::vector<Receive> receives;
    size_t bufSize = 65535;
    ShortFrames shortFrames = ShortFrames::Wait;
  };
  const Case cases[] = {
      {"STUN message in three reads",
       {head(allocateRequest, 3), Bytes(allocateRequest.begin() + 3, allocateRequest.begin() + 21),
        tail(allocateRequest, 21)},
       {{allocateRequest, 3}}},
      {"a part kept while nothing more has arrived",
       {head(allocateRequest, 3), {}, tail(allocateRequest, 3), {}},
       {{std::nullopt, 2}, {allocateRequest, 3}, {std::nullopt, 4}}},
      {"two messages in one read, the second without a read",
       {cat({allocateRequest, bindingRequest})},
       {{allocateRequest, 1}, {bindingRequest, 1}}},
      {"ChannelData length 5 occupies 12 bytes",
       {cat({channelData5, bindingRequest})},
       {{channelData5, 1}, {bindingRequest, 1}}},
      {"8 bytes wait for more", {channelData4, bindingRequest}, {{channelData4, 2}, {bindingRequest, 2}}},
      {"neither STUN nor ChannelData fails and stays failing",
       {garbage20, bindingRequest},
       {{std::nullopt, 1, std::string(InvalidFrameText)}, {std::nullopt, 1, std::string(InvalidFrameText)}}},
      {"a failed read is returned unchanged", {}, {{std::nullopt, 1, "fake stream: nothing left"}}},
      {"a stream that ends inside a frame",
       {head(allocateRequest, 20)},
       {{std::nullopt, 2, "fake stream: nothing left"}}},
      {"a frame longer than the buffer is cut, the next one kept",
       {cat({allocateRequest, bindingRequest})},
       {{head(allocateRequest, 16), 2}, {head(bindingRequest, 16), 3}},
       16},
      {"an empty buffer takes a whole frame and keeps none of it",
       {cat({allocateRequest, bindingRequest})},
       {{Bytes{}, 1}, {Bytes{}, 1}, {std::nullopt, 2, "fake stream: nothing left"}},
       0},
      {"short ChannelData waits for the next bytes",
       {channelData4, channelData0, {}},
       {{channelData4, 2}, {std::nullopt, 3}, {std::nullopt, 4, "fake stream: nothing left"}}},
      {"ChannelHeader: short ChannelData comes out as soon as it is whole",
       {channelData4, channelData0, {}, channelData1},
       {{channelData4, 1}, {channelData0, 2}, {std::nullopt, 3}, {channelData1, 4}},
       65535,
       ShortFrames::ChannelHeader},
      {"ChannelHeader: a header in parts, then its data",
       {head(channelData5, 2),
        {},
        Bytes(channelData5.begin() + 2, channelData5.begin() + 4),
        {},
        tail(channelData5, 4)},
       {{std::nullopt, 2}, {std::nullopt, 4}, {channelData5, 5}},
       65535,
       ShortFrames::ChannelHeader},
      {"ChannelHeader: ChannelData holding the cookie stays ChannelData",
       {cat({channelDataCookie, channelData0})},
       {{channelDataCookie, 1}, {channelData0, 1}},
       65535,
       ShortFrames::ChannelHeader},
      {"ChannelHeader: STUN as before",
       {head(allocateRequest, 8), tail(allocateRequest, 8)},
       {{allocateRequest, 2}},
       65535,
       ShortFrames::ChannelHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<fakeStream>(c.chunks);
    auto* stream = owned.get();
    auto conn = NewFramedConn(std::move(owned), c.shortFrames);
    for (size_t i = 0; i < c.receives.size(); ++i) {
      SCOPED_TRACE("receive " + std::to_string(i));
      const auto& r = c.receives[i];
      Bytes buf(c.bufSize);
      auto got = conn->TryReadFrom(buf);
      EXPECT_EQ(stream->reads, r.wantReads);
      if (!r.wantError.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.Err().Message(), r.wantError);
        continue;
      }
      ASSERT_TRUE(got) << got.Err().Message();
      ASSERT_EQ(got->has_value(), r.want.has_value());
      if (!r.want) continue;
      EXPECT_EQ(head(buf, (*got)->size), *r.want);
      EXPECT_EQ((*got)->from, remote);
    }
  }
}

TEST(FramedConn, WritesEachMessageWholeInOrder) {
  auto owned = std::make_unique<fakeStream>(std::deque<Bytes>{});
  auto* stream = owned.get();
  auto conn = NewFramedConn(std::move(owned));
  // The endpoint is the stream's business: whatever is given, the message goes to its peer.
  for (const auto& [msg, to] : {std::pair{allocateRequest, ipaddr::Endpoint{}}, std::pair{bindingRequest, remote}}) {
    auto n = conn->WriteTo(msg, to);
    ASSERT_TRUE(n) << n.Err().Message();
    EXPECT_EQ(*n, msg.size());
  }
  EXPECT_EQ(stream->writes, (std::vector<Bytes>{allocateRequest, bindingRequest}));
}

// The next message from conn, waiting on the loop for its descriptor as its owner does.
Expected<std::optional<Received>> receive(eventloop::Loop& loop, PacketConn& conn, std::span<uint8_t> buf) {
  const TimePoint bound = loop.Now() + 10s;  // a fault fails the test instead of hanging it
  for (;;) {
    auto got = conn.TryReadFrom(buf);
    if (!got || *got || loop.Now() >= bound) return got;
    bool readable = false;
    eventloop::Watch watch;
    watch.Start(loop, conn.FD(), POLLIN, [&readable](short) { readable = true; });
    eventloop::Timer timer;
    timer.Start(loop, bound, [] {});
    auto ran = loop.RunUntil([&] { return readable || loop.Now() >= bound; });
    if (!ran) return ran.Err();
  }
}

// A TCP listener on 127.0.0.1 that accepts one connection.
class TCPListener {
 public:
  TCPListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
  }
  ~TCPListener() { ::close(fd_); }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Over a real TCP stream on loopback: whole messages out, frames in from the stream's peer,
// also when a frame arrives in parts, then the end of the stream.
TEST(StreamConn, CarriesFramesOverTCP) {
  TCPListener listener;
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto stream =
      sockets::DialTCP("tcp4", "127.0.0.1:" + std::to_string(listener.port()), std::nullopt, ipaddr::Family::V4, root);
  ASSERT_TRUE(stream) << stream.Err().Message();
  const ipaddr::Endpoint local = (*stream)->LocalAddr();
  const int fd = (*stream)->FD();
  int peer = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  auto conn = NewStreamConn(std::move(*stream));
  EXPECT_EQ(conn->FD(), fd);
  EXPECT_EQ(conn->LocalAddr(), local);
  ASSERT_TRUE(conn->SetDeadline(loop.Now() + 10s));

  auto sent = conn->WriteTo(bindingRequest, ipaddr::Endpoint{});
  ASSERT_TRUE(sent) << sent.Err().Message();
  EXPECT_EQ(*sent, bindingRequest.size());
  Bytes got(bindingRequest.size());
  ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, bindingRequest);

  // The Allocate request whole, then ChannelData in two parts, the second from a loop timer
  // while the receive waits.
  const Bytes first = cat({allocateRequest, head(channelData5, 6)});
  const Bytes second = tail(channelData5, 6);
  ASSERT_EQ(::send(peer, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  eventloop::Timer later;
  later.Start(loop, loop.Now() + 10ms, [&] {
    EXPECT_EQ(::send(peer, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    ::close(peer);
  });
  const ipaddr::Endpoint server{ipaddr::V4(127, 0, 0, 1), listener.port()};
  Bytes buf(65535);
  for (const Bytes& want : {allocateRequest, channelData5}) {
    auto r = receive(loop, *conn, buf);
    ASSERT_TRUE(r) << r.Err().Message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(head(buf, (*r)->size), want);
    EXPECT_EQ((*r)->from, server);
  }
  auto eof = receive(loop, *conn, buf);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.Err().Message(), "EOF");
  conn->Close();
  auto closed = conn->TryReadFrom(buf);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.Err().Message(), "read tcp4 " + ipaddr::FormatEndpoint(local) + "->" +
                                        ipaddr::FormatEndpoint(server) + ": use of closed network connection");
}

// Over a real TCP stream: ChannelData of 8 bytes and of 4 bytes, the last bytes on the stream,
// come out under ChannelHeader and stay buffered under the default.
TEST(StreamConn, ShortChannelDataOverTCP) {
  for (bool channelHeader : {false, true}) {
    SCOPED_TRACE(channelHeader ? "ChannelHeader" : "default");
    TCPListener listener;
    eventloop::Loop loop;
    deadline::Scope root(loop);
    auto stream = sockets::DialTCP("tcp4", "127.0.0.1:" + std::to_string(listener.port()), std::nullopt,
                                   ipaddr::Family::V4, root);
    ASSERT_TRUE(stream) << stream.Err().Message();
    int peer = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    auto conn = channelHeader ? NewStreamConn(std::move(*stream), ShortFrames::ChannelHeader)
                              : NewStreamConn(std::move(*stream));
    const Bytes both = cat({channelData4, channelData0});
    ASSERT_EQ(::send(peer, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
    Bytes buf(64);
    auto first = receive(loop, *conn, buf);
    ASSERT_TRUE(first) << first.Err().Message();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(head(buf, (*first)->size), channelData4);
    if (channelHeader) {
      auto second = receive(loop, *conn, buf);
      ASSERT_TRUE(second) << second.Err().Message();
      ASSERT_TRUE(second->has_value());
      EXPECT_EQ(head(buf, (*second)->size), channelData0);
    } else {
      auto r = conn->TryReadFrom(buf);
      ASSERT_TRUE(r) << r.Err().Message();
      EXPECT_FALSE(r->has_value()) << "4 bytes came out under the default";
    }
    ::close(peer);
  }
}

TEST(StreamConn, CloseWriteEndsTheStreamForThePeer) {
  TCPListener listener;
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto stream =
      sockets::DialTCP("tcp4", "127.0.0.1:" + std::to_string(listener.port()), std::nullopt, ipaddr::Family::V4, root);
  ASSERT_TRUE(stream) << stream.Err().Message();
  int peer = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  auto conn = NewStreamConn(std::move(*stream));
  ASSERT_TRUE(conn->WriteTo(bindingRequest, ipaddr::Endpoint{}));
  ASSERT_TRUE(conn->CloseWrite());
  Bytes got(64);
  ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(bindingRequest.size()));
  EXPECT_EQ(head(got, bindingRequest.size()), bindingRequest);
  // The receiving side stays open.
  ASSERT_EQ(::send(peer, allocateRequest.data(), allocateRequest.size(), 0),
            static_cast<ssize_t>(allocateRequest.size()));
  Bytes buf(64);
  auto r = receive(loop, *conn, buf);
  ASSERT_TRUE(r) << r.Err().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(head(buf, (*r)->size), allocateRequest);
  ::close(peer);
}

TEST(DatagramConn, CarriesMessagesOverUDP) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto server = sockets::ListenUDP(loop, "udp4", {ipaddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(server) << server.Err().Message();
  auto dialed =
      sockets::DialUDP("udp4", ipaddr::FormatEndpoint((*server)->LocalAddr()), std::nullopt, ipaddr::Family::V4, root);
  ASSERT_TRUE(dialed) << dialed.Err().Message();
  const int fd = (*dialed)->FD();
  auto conn = NewDatagramConn(std::move(*dialed));
  EXPECT_EQ(conn->FD(), fd);
  ASSERT_TRUE(conn->SetDeadline(loop.Now() + 10s));
  ASSERT_TRUE(conn->CloseWrite());  // nothing to end on a datagram socket

  Bytes buf(64);
  auto nothing = conn->TryReadFrom(buf);
  ASSERT_TRUE(nothing) << nothing.Err().Message();
  EXPECT_FALSE(nothing->has_value());

  ASSERT_TRUE(conn->WriteTo(bindingRequest, (*server)->LocalAddr()));
  auto request = (*server)->ReadFrom(buf);
  ASSERT_TRUE(request) << request.Err().Message();
  EXPECT_EQ(head(buf, request->size), bindingRequest);
  EXPECT_EQ(request->from, conn->LocalAddr());

  // Datagrams are messages as they are: no framing, even for bytes that begin no frame.
  for (const Bytes& msg : {garbage20, allocateRequest}) {
    ASSERT_TRUE((*server)->WriteTo(msg, conn->LocalAddr()));
    auto r = receive(loop, *conn, buf);
    ASSERT_TRUE(r) << r.Err().Message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(head(buf, (*r)->size), msg);
    EXPECT_EQ((*r)->from, (*server)->LocalAddr());
  }
  conn->Close();
  auto closed = conn->WriteTo(bindingRequest, (*server)->LocalAddr());
  ASSERT_FALSE(closed);
  ASSERT_NE(closed.Err().Cause(), nullptr);
  EXPECT_EQ(closed.Err().Cause()->Message(), sockets::ClosedText);
}

}  // namespace
}  // namespace transport
