/*
 * Turns sockets into packet transports: a UDP socket is passed through as it is, and a TCP stream
 * is framed into whole STUN and ChannelData messages. NewStreamConn wraps a sockets::Conn in
 * connStream, and framedConn then reads from that Stream into its own buffer. On each receive,
 * framedConn asks FrameLength whether the front of the buffer holds a whole frame, and deliver
 * hands that frame out. FrameLength picks a frame by its first bytes, under the ShortFrames and
 * ChannelRange settings fixed at construction.
 */
#include "internal/wire/transport/transport.h"

#include <algorithm>
#include <array>
#include <vector>

#include "internal/wire/stunmsg/stunmsg.h"

namespace transport {
namespace {

// Fewer bytes than this cannot tell a ChannelData header from the start of a STUN message.
constexpr size_t MinFrameProbe = 9;
constexpr size_t ChannelDataHeaderSize = 4;
constexpr uint16_t MinChannelNumber = 0x4000;
constexpr uint16_t MaxChannelNumber = 0x7FFF;
constexpr uint16_t MaxNarrowChannelNumber = 0x4FFF;
// A STUN message's type leaves the first two bits 00.
constexpr uint8_t MaxSTUNFirstByte = 0x3F;
// The bytes that hold a STUN message's cookie: its first 8.
constexpr size_t CookieEnd = 8;
// The bytes of a failed frame that its error shows.
constexpr size_t ShownBytes = 8;

// InvalidFrameText, and with a Narrow range the bytes that begin no frame.
errors::Error invalidFrame(std::span<const uint8_t> buffered, ChannelRange channels) {
  // Only the Narrow range adds bytes to the text, each as two hex digits from its high and low
  // nibble (0x4f gives "4f"), and at most ShownBytes of them.
  std::string text(InvalidFrameText);
  if (channels == ChannelRange::Narrow) {
    static constexpr char hex[] = "0123456789abcdef";
    text += ": it begins";
    for (size_t i = 0; i < std::min(buffered.size(), ShownBytes); ++i) {
      text += ' ';
      text += hex[buffered[i] >> 4];
      text += hex[buffered[i] & 0xF];
    }
  }
  return errors::NewError(errors::Kind::Framing, std::move(text));
}

class datagramConn final : public PacketConn {
 public:
  explicit datagramConn(std::unique_ptr<sockets::Conn> conn) : conn_(std::move(conn)) {}
  Expected<size_t> WriteTo(std::span<const uint8_t> msg, const ipaddr::Endpoint& to) override {
    return conn_->WriteTo(msg, to);
  }
  Expected<std::optional<Received>> TryReadFrom(std::span<uint8_t> buf) override { return conn_->TryReadFrom(buf); }
  int FD() const override { return conn_->FD(); }
  ipaddr::Endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  Expected<void> SetDeadline(std::optional<TimePoint> t) override { return conn_->SetDeadline(t); }
  // A datagram socket has no sending side to end, so this succeeds without doing anything.
  Expected<void> CloseWrite() override { return {}; }
  void Close() override { conn_->Close(); }

 private:
  std::unique_ptr<sockets::Conn> conn_;
};

class connStream final : public Stream {
 public:
  explicit connStream(std::unique_ptr<sockets::Conn> conn) : conn_(std::move(conn)) {}
  // Keeps only the size of what the socket received; nullopt (nothing has arrived) and errors pass
  // through unchanged.
  Expected<std::optional<size_t>> TryRead(std::span<uint8_t> buf) override {
    auto got = conn_->TryReadFrom(buf);
    if (!got) return got.Err();
    if (!*got) return std::optional<size_t>();
    return std::optional<size_t>((*got)->size);
  }
  Expected<size_t> Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  int FD() const override { return conn_->FD(); }
  ipaddr::Endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  ipaddr::Endpoint RemoteAddr() const override { return conn_->RemoteAddr(); }
  Expected<void> SetDeadline(std::optional<TimePoint> t) override { return conn_->SetDeadline(t); }
  Expected<void> CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override { conn_->Close(); }

 private:
  std::unique_ptr<sockets::Conn> conn_;
};

class framedConn final : public PacketConn {
 public:
  framedConn(std::unique_ptr<Stream> stream, ShortFrames shortFrames, ChannelRange channels)
      : stream_(std::move(stream)), shortFrames_(shortFrames), channels_(channels) {}

  Expected<size_t> WriteTo(std::span<const uint8_t> msg, const ipaddr::Endpoint&) override {
    return stream_->Write(msg);
  }

  // Frames already buffered come out before any read, so a second frame from the same read needs
  // no further read. Bad bytes are never removed from buffered_, so once FrameLength fails, every
  // later call fails the same way.
  Expected<std::optional<Received>> TryReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      auto length = FrameLength(buffered_, shortFrames_, channels_);
      if (!length) return length.Err();
      if (*length && **length <= buffered_.size()) return std::optional<Received>(deliver(**length, buf));
      std::array<uint8_t, 4096> scratch;
      // Reading into an empty buffer would read nothing again and again, so scratch takes the
      // bytes instead. Reading into the caller's buf is harmless, because deliver later overwrites
      // it from buffered_.
      std::span<uint8_t> into = buf.empty() ? std::span<uint8_t>(scratch) : buf;
      auto n = stream_->TryRead(into);
      if (!n) return n.Err();
      // Nothing more has arrived: a partial frame stays in buffered_ for the next call.
      if (!*n) return std::optional<Received>();
      buffered_.insert(buffered_.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(**n));
    }
  }

  int FD() const override { return stream_->FD(); }
  ipaddr::Endpoint LocalAddr() const override { return stream_->LocalAddr(); }
  Expected<void> SetDeadline(std::optional<TimePoint> t) override { return stream_->SetDeadline(t); }
  Expected<void> CloseWrite() override { return stream_->CloseWrite(); }
  void Close() override { stream_->Close(); }

 private:
  // Copies at most buf.size() bytes but erases the whole frame. A 28-byte Allocate request
  // received into a 16-byte buffer gives 16 bytes, and the other 12 are dropped.
  Received deliver(size_t length, std::span<uint8_t> buf) {
    size_t n = std::min(length, buf.size());
    std::copy_n(buffered_.begin(), n, buf.begin());
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(length));
    return Received{n, stream_->RemoteAddr()};
  }

  std::unique_ptr<Stream> stream_;
  const ShortFrames shortFrames_;
  const ChannelRange channels_;
  std::vector<uint8_t> buffered_;
};

// The size of a ChannelData frame with this length of data, padded to 4 bytes.
size_t channelFrameSize(uint16_t length) { return ChannelDataHeaderSize + (static_cast<size_t>(length) + 3) / 4 * 4; }

// With the narrow channel range the first byte tells the frame at once.
Expected<std::optional<size_t>> narrowFrameLength(std::span<const uint8_t> buffered) {
  if (buffered.empty()) return std::optional<size_t>();
  const uint8_t first = buffered[0];
  // The bytes 0x40 to 0x4F are the high bytes of the channel numbers 0x4000 to 0x4FFF.
  if (first >= (MinChannelNumber >> 8) && first <= (MaxNarrowChannelNumber >> 8)) {
    // The data length is in bytes 2 and 3, so the whole 4-byte header is needed first.
    if (buffered.size() < ChannelDataHeaderSize) return std::optional<size_t>();
    stunmsg::Reader r(buffered);
    (void)r.Skip(2);
    return std::optional<size_t>(channelFrameSize(*r.U16()));
  }
  // Fails at once, even with a single byte buffered.
  if (first > MaxSTUNFirstByte) return invalidFrame(buffered, ChannelRange::Narrow);
  // The cookie sits at bytes 4 to 7, so 8 bytes settle a STUN message without waiting for its
  // 20-byte header.
  if (buffered.size() < CookieEnd) return std::optional<size_t>();
  stunmsg::Reader r(buffered);
  (void)r.Skip(2);
  const uint16_t length = *r.U16();
  if (*r.U32() != stunmsg::MagicCookie) return invalidFrame(buffered, ChannelRange::Narrow);
  return std::optional<size_t>(stunmsg::HeaderSize + length);
}

}  // namespace

Expected<std::optional<size_t>> FrameLength(std::span<const uint8_t> buffered, ShortFrames shortFrames,
                                            ChannelRange channels) {
  if (channels == ChannelRange::Narrow) return narrowFrameLength(buffered);
  // The probe is always at least 4 bytes, which makes both U16 reads below valid.
  const size_t probe = shortFrames == ShortFrames::Wait ? MinFrameProbe : ChannelDataHeaderSize;
  if (buffered.size() < probe) return std::optional<size_t>();
  stunmsg::Reader r(buffered);
  const uint16_t first = *r.U16();
  const uint16_t length = *r.U16();
  const bool channel = first >= MinChannelNumber && first <= MaxChannelNumber;
  const size_t channelFrame = channelFrameSize(length);
  // No STUN message begins with the bits 01, so with ChannelHeader they decide before the cookie.
  if (channel && shortFrames == ShortFrames::ChannelHeader) return std::optional<size_t>(channelFrame);
  // With Wait, a channel-range prefix whose bytes 4 to 7 equal the cookie is read as STUN once 20
  // bytes are buffered. ChannelData of length 16 carrying the cookie then counts as 20 + 16 = 36
  // rather than 20.
  if (buffered.size() >= stunmsg::HeaderSize && *r.U32() == stunmsg::MagicCookie) {
    return std::optional<size_t>(stunmsg::HeaderSize + length);
  }
  // With Wait this is reached with 9 to 19 bytes, or with 20 or more bytes and no cookie.
  if (channel) return std::optional<size_t>(channelFrame);
  // Neither channel nor cookie yet: with fewer than 20 bytes, the cookie check cannot be made, so
  // wait.
  if (buffered.size() < stunmsg::HeaderSize) return std::optional<size_t>();
  return invalidFrame(buffered, channels);
}

std::unique_ptr<PacketConn> NewDatagramConn(std::unique_ptr<sockets::Conn> conn) {
  return std::make_unique<datagramConn>(std::move(conn));
}

std::unique_ptr<PacketConn> NewFramedConn(std::unique_ptr<Stream> stream, ShortFrames shortFrames,
                                          ChannelRange channels) {
  return std::make_unique<framedConn>(std::move(stream), shortFrames, channels);
}

// connStream adapts the socket's receive to the Stream interface, so the same framing serves both
// real sockets and other Stream implementations.
std::unique_ptr<PacketConn> NewStreamConn(std::unique_ptr<sockets::Conn> stream, ShortFrames shortFrames,
                                          ChannelRange channels) {
  return NewFramedConn(std::make_unique<connStream>(std::move(stream)), shortFrames, channels);
}

}  // namespace transport
