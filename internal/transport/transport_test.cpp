/*
 * Tests how STUN messages and ChannelData are framed on a byte stream. frameLength is checked on
 * buffered prefixes to see when it reports a length, waits or fails. FramedConn is driven by a
 * fake stream whose chunk boundaries fix what each Read returns. Concurrent writes are checked to
 * come out as whole, unmixed messages. StreamConn is checked over a real loopback TCP connection,
 * including the EOF after the peer closes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/deadline/deadline.h"
#include "internal/relayclient/relayclient.h"

namespace relayclient {
namespace {

using Bytes = std::vector<uint8_t>;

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
// 20 bytes that begin neither a STUN message nor ChannelData.
const Bytes garbage20 = {
    0x16, 0x03, 0x01, 0x00,  // a TLS record header, say
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Joins byte sequences in order, so that several frames arrive in one fake-stream chunk and thus
// in one Read.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The fake stream's peer address; every frame read through FramedConn must report it as the
// sender.
const ipaddr::Endpoint remote{ipaddr::V4(192, 0, 2, 1), 3478};

// A stream that hands out prepared chunks, one per Read, and records what is written.
class fakeStream : public Stream {
 public:
  // maxWrite caps how many bytes each Write accepts, which forces callers to loop over short
  // writes.
  explicit fakeStream(std::deque<Bytes> chunks, size_t maxWrite = SIZE_MAX)
      : chunks_(std::move(chunks)), maxWrite_(maxWrite) {}

  // Each Read returns bytes from the front chunk only, never from two chunks at once. This lets a
  // test fix how many reads a frame needs. reads is counted even when the stream has run dry.
  Expected<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    if (chunks_.empty()) return errors::NewError("fake stream: nothing left");
    auto& c = chunks_.front();
    size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.begin(), n, buf.begin());
    // A partly consumed chunk keeps its remainder at the front for the next Read.
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  // Locked because the interleaving test writes from two threads at once; the count returned tells
  // the caller how much more to send.
  Expected<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    size_t n = std::min(data.size(), maxWrite_);
    written.insert(written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  ipaddr::Endpoint LocalAddr() const override { return {}; }
  ipaddr::Endpoint RemoteAddr() const override { return remote; }
  Expected<void> SetDeadline(std::optional<sockets::TimePoint>) override { return {}; }
  Expected<void> SetReadDeadline(std::optional<sockets::TimePoint>) override { return {}; }
  void Close() override {}

  int reads = 0;
  Bytes written;

 private:
  std::deque<Bytes> chunks_;
  size_t maxWrite_;
  std::mutex mu_;
};

TEST(FrameLength, RecognisesFrames) {
  struct Case {
    const char* name;
    Bytes buffered;
    std::optional<size_t> want;  // nullopt: incomplete
    std::string wantError;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt, ""},
      {"8 bytes of ChannelData wait", channelData4, std::nullopt, ""},
      {"9 bytes of ChannelData suffice", cat({channelData4, {0}}), 8, ""},
      {"ChannelData length 5 takes 12", Bytes(channelData5.begin(), channelData5.begin() + 9), 12, ""},
      {"STUN header gives 20 + length", Bytes(allocateRequest.begin(), allocateRequest.begin() + 20), 28, ""},
      {"19 bytes of STUN wait", Bytes(allocateRequest.begin(), allocateRequest.begin() + 19), std::nullopt, ""},
      {"19 bytes of neither wait", Bytes(garbage20.begin(), garbage20.end() - 1), std::nullopt, ""},
      {"20 bytes of neither fail", garbage20, std::nullopt, std::string(InvalidFrameText)},
  };
  // A case with wantError expects failure, while any other case expects success with the given
  // length, where nullopt means "need more bytes".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = frameLength(c.buffered);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FramedConn, DeliversWholeFrames) {
  struct Receive {
    Bytes want;     // empty: the receive fails with wantError
    int wantReads;  // stream reads done so far
    std::string wantError = "";
  };
  struct Case {
    const char* name;
    std::deque<Bytes> chunks;
    std::vector<Receive> receives;
    size_t bufSize = 65535;
  };
  const Case cases[] = {
      {"STUN message in three reads",
       {Bytes(allocateRequest.begin(), allocateRequest.begin() + 3),
        Bytes(allocateRequest.begin() + 3, allocateRequest.begin() + 21),
        Bytes(allocateRequest.begin() + 21, allocateRequest.end())},
       {{allocateRequest, 3}}},
      {"two messages in one read, the second without a read",
       {cat({allocateRequest, bindingRequest})},
       {{allocateRequest, 1}, {bindingRequest, 1}}},
      {"ChannelData length 5 occupies 12 bytes",
       {cat({channelData5, bindingRequest})},
       {{channelData5, 1}, {bindingRequest, 1}}},
      {"8 bytes wait for more", {channelData4, bindingRequest}, {{channelData4, 2}, {bindingRequest, 2}}},
      {"neither STUN nor ChannelData fails and stays failing",
       {garbage20, bindingRequest},
       {{{}, 1, std::string(InvalidFrameText)}, {{}, 1, std::string(InvalidFrameText)}}},
      {"a failed read is returned unchanged", {}, {{{}, 1, "fake stream: nothing left"}}},
      {"a frame longer than the buffer is cut, the next one kept",
       {cat({allocateRequest, bindingRequest})},
       {{Bytes(allocateRequest.begin(), allocateRequest.begin() + 16), 2},
        {Bytes(bindingRequest.begin(), bindingRequest.begin() + 16), 3}},
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // stream keeps a raw pointer to inspect reads and writes after ownership passes to the
    // connection.
    auto owned = std::make_unique<fakeStream>(c.chunks);
    auto* stream = owned.get();
    auto conn = NewFramedConn(std::move(owned));
    for (size_t i = 0; i < c.receives.size(); ++i) {
      SCOPED_TRACE("receive " + std::to_string(i));
      const auto& r = c.receives[i];
      Bytes buf(c.bufSize);
      auto got = conn->ReadFrom(buf);
      EXPECT_EQ(stream->reads, r.wantReads);
      if (!r.wantError.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.Err().Message(), r.wantError);
        continue;
      }
      ASSERT_TRUE(got) << got.Err().Message();
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size)), r.want);
      EXPECT_EQ(got->from, remote);
    }
  }
}

TEST(FramedConn, WritesWholeMessagesNeverInterleaved) {
  // The stream takes 3 bytes per write, so a message needs several writes.
  auto owned = std::make_unique<fakeStream>(std::deque<Bytes>{}, 3);
  auto* stream = owned.get();
  auto conn = NewFramedConn(std::move(owned));
  constexpr int perThread = 50;
  auto sender = [&](const Bytes& msg) {
    for (int i = 0; i < perThread; ++i) {
      auto n = conn->WriteTo(msg, ipaddr::Endpoint{});
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, msg.size());
    }
  };
  {
    std::jthread a(sender, allocateRequest);
    std::jthread b(sender, bindingRequest);
  }
  // Slice the stream into frames: each must be one of the two messages.
  std::span<const uint8_t> rest = stream->written;
  int allocates = 0, bindings = 0;
  while (!rest.empty()) {
    auto len = frameLength(rest);
    // Each step requires a known, complete frame that fits in what remains. The last frame is a
    // STUN message, whose 20-byte header alone gives its full length.
    ASSERT_TRUE(len && *len && **len <= rest.size());
    Bytes frame(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(**len));
    if (frame == allocateRequest)
      ++allocates;
    else if (frame == bindingRequest)
      ++bindings;
    else
      FAIL() << "interleaved bytes on the stream";
    rest = rest.subspan(**len);
  }
  // Exactly perThread frames of each kind prove that no write was lost or split between messages.
  EXPECT_EQ(allocates, perThread);
  EXPECT_EQ(bindings, perThread);
}

// Over a real TCP stream on loopback: whole messages out, frames in, from the stream's peer.
TEST(StreamConn, CarriesFramesOverTCP) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // A zeroed address leaves the port 0, so bind lets the system pick a free port, which
  // getsockname then reads back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const uint16_t port = ntohs(sa.sin_port);

  deadline::Scope root;
  auto stream = sockets::DialTCP("tcp4", "127.0.0.1:" + std::to_string(port), std::nullopt, sockets::Family::V4, root);
  ASSERT_TRUE(stream) << stream.Err().Message();
  // Accepted after the dial so the peer socket is the other end of this exact connection; the
  // listener is no longer needed.
  int peer = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(peer, 0);
  auto conn = NewStreamConn(std::move(*stream));

  auto sent = conn->WriteTo(bindingRequest, ipaddr::Endpoint{});
  ASSERT_TRUE(sent) << sent.Err().Message();
  Bytes got(bindingRequest.size());
  // MSG_WAITALL makes recv wait until all 20 bytes have arrived, so a split TCP delivery cannot
  // fail the check.
  ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, bindingRequest);

  Bytes reply = cat({allocateRequest, channelData5});
  ASSERT_EQ(::send(peer, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  ::close(peer);
  const ipaddr::Endpoint server{ipaddr::V4(127, 0, 0, 1), port};
  Bytes buf(65535);
  for (const Bytes& want : {allocateRequest, channelData5}) {
    auto r = conn->ReadFrom(buf);
    ASSERT_TRUE(r) << r.Err().Message();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size)), want);
    // On a stream, every frame is reported as coming from the connected server endpoint.
    EXPECT_EQ(r->from, server);
  }
  auto eof = conn->ReadFrom(buf);
  ASSERT_FALSE(eof);
  // Once the peer has closed and both frames are consumed, the next read fails with "EOF" rather
  // than blocking.
  EXPECT_EQ(eof.Err().Message(), "EOF");
  conn->Close();
}

}  // namespace
}  // namespace relayclient
