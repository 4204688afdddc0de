// The framing adapter: TURN messages over a TCP stream seen as a packet transport.
#include <algorithm>
#include <mutex>

#include "internal/stunmsg/stunmsg.h"
#include "internal/relayclient/relayclient.h"

namespace relayclient {
namespace {

// Fewer bytes than this cannot tell a ChannelData header from the start of a STUN message.
constexpr size_t MinFrameProbe = 9;
// A ChannelData header holds a 2-byte channel number, then a 2-byte data length.
constexpr size_t ChannelDataHeaderSize = 4;
// A STUN message type keeps its top two bits clear, so it never falls in this channel range.
constexpr uint16_t MinChannelNumber = 0x4000;
constexpr uint16_t MaxChannelNumber = 0x7FFF;

uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Adapts a sockets::Conn to Stream by forwarding each call; it owns the connection.
class ConnStream final : public Stream {
 public:
  explicit ConnStream(std::unique_ptr<sockets::Conn> conn) : conn_(std::move(conn)) {}
  Expected<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Expected<size_t> Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  ipaddr::Endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  ipaddr::Endpoint RemoteAddr() const override { return conn_->RemoteAddr(); }
  Expected<void> SetDeadline(std::optional<sockets::TimePoint> t) override { return conn_->SetDeadline(t); }
  Expected<void> SetReadDeadline(std::optional<sockets::TimePoint> t) override { return conn_->SetReadDeadline(t); }
  void Close() override { conn_->Close(); }

 private:
  std::unique_ptr<sockets::Conn> conn_;
};

class FramedConn final : public sockets::PacketConn {
 public:
  explicit FramedConn(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  // The endpoint is ignored because the stream has one peer. writeMu_ keeps concurrent messages
  // from interleaving across partial writes, and a zero-byte write fails instead of spinning.
  Expected<size_t> WriteTo(std::span<const uint8_t> msg, const ipaddr::Endpoint&) override {
    std::lock_guard lock(writeMu_);
    size_t done = 0;
    while (done < msg.size()) {
      auto n = stream_->Write(msg.subspan(done));
      if (!n) return n.Err();
      if (*n == 0) return errors::NewError("short write");
      done += *n;
    }
    return done;
  }

  // Only the receiving thread touches buffered_.
  Expected<Received> ReadFrom(std::span<uint8_t> buf) override {
    // Frames already buffered are served first, so when one read brought two frames, the next call
    // yields the second without touching the stream.
    for (;;) {
      auto length = frameLength(buffered_);
      if (!length) return length.Err();
      if (*length && **length <= buffered_.size()) return deliver(**length, buf);
      std::array<uint8_t, 4096> scratch;
      // An empty span would read 0 bytes and look like end of stream, so scratch is used instead;
      // reading into buf is harmless, since deliver overwrites it.
      std::span<uint8_t> into = buf.empty() ? std::span<uint8_t>(scratch) : buf;
      auto n = stream_->Read(into);
      if (!n) return n.Err();
      if (*n == 0) return errors::NewError("EOF");
      buffered_.insert(buffered_.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  ipaddr::Endpoint LocalAddr() const override { return stream_->LocalAddr(); }
  Expected<void> SetDeadline(std::optional<sockets::TimePoint> t) override { return stream_->SetDeadline(t); }
  Expected<void> SetReadDeadline(std::optional<sockets::TimePoint> t) override { return stream_->SetReadDeadline(t); }
  void Close() override { stream_->Close(); }

 private:
  // Drops the whole frame even when buf is shorter, so its tail is never parsed as a new frame: a
  // 100-byte frame read into a 60-byte buf returns 60.
  Expected<Received> deliver(size_t length, std::span<uint8_t> buf) {
    size_t n = std::min(length, buf.size());
    std::copy_n(buffered_.begin(), n, buf.begin());
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(length));
    return Received{n, stream_->RemoteAddr()};
  }

  std::unique_ptr<Stream> stream_;
  std::mutex writeMu_;
  std::vector<uint8_t> buffered_;
};

}  // namespace

// Returns the length of the frame at the front, nullopt when more bytes are needed, or an error
// for bytes that are neither STUN nor ChannelData. A ChannelData length is rounded up to a
// multiple of 4, because frames on a stream are padded: length 5 gives 4 + 8 = 12.
Expected<std::optional<size_t>> frameLength(std::span<const uint8_t> buffered) {
  if (buffered.size() < MinFrameProbe) return std::optional<size_t>();
  if (buffered.size() >= stunmsg::HeaderSize && be32(buffered, 4) == stunmsg::MagicCookie) {
    return std::optional<size_t>(stunmsg::HeaderSize + be16(buffered, 2));
  }
  if (uint16_t channel = be16(buffered, 0); channel >= MinChannelNumber && channel <= MaxChannelNumber) {
    size_t padded = (static_cast<size_t>(be16(buffered, 2)) + 3) / 4 * 4;
    return std::optional<size_t>(ChannelDataHeaderSize + padded);
  }
  // Until a full STUN header is buffered, unrecognised bytes might still turn out to be a STUN
  // message.
  if (buffered.size() < stunmsg::HeaderSize) return std::optional<size_t>();
  return errors::NewError(std::string(InvalidFrameText));
}

std::unique_ptr<sockets::PacketConn> NewFramedConn(std::unique_ptr<Stream> stream) {
  return std::make_unique<FramedConn>(std::move(stream));
}

std::unique_ptr<sockets::PacketConn> NewStreamConn(std::unique_ptr<sockets::Conn> stream) {
  return NewFramedConn(std::make_unique<ConnStream>(std::move(stream)));
}

}  // namespace relayclient
