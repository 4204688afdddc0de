// Packet transports towards a server: a UDP socket as it is, or a TCP stream framed into the
// STUN and ChannelData messages that travel on it.
// Waiting: receiving never waits; a send waits only as the socket under it does (never with
// queued writes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/base/sockets/sockets.h"

namespace transport {

using errors::Expected;
using sockets::Received;
using sockets::TimePoint;

inline constexpr std::string_view InvalidFrameText = "data is not a valid TURN frame, no STUN or ChannelData found";

// A transport that sends and receives whole messages, each to or from an endpoint. Used from
// its event loop's thread. Receiving never waits: the owner watches FD() on the loop and takes
// messages with TryReadFrom until it answers nullopt.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Expected<size_t> WriteTo(std::span<const uint8_t> msg, const ipaddr::Endpoint& to) = 0;
  // The next whole message, or nullopt when none has arrived yet.
  virtual Expected<std::optional<Received>> TryReadFrom(std::span<uint8_t> buf) = 0;
  // Becomes readable when more may have arrived.
  virtual int FD() const = 0;
  virtual ipaddr::Endpoint LocalAddr() const = 0;
  // One deadline for sends and receives; nullopt clears it.
  virtual Expected<void> SetDeadline(std::optional<TimePoint> t) = 0;
  // Ends the sending side of a stream so that the peer sees an orderly close; nothing for
  // datagrams.
  virtual Expected<void> CloseWrite() = 0;
  // Every call from now on fails; the descriptor is released by the destructor.
  virtual void Close() = 0;
};

// A UDP socket as a packet transport.
std::unique_ptr<PacketConn> NewDatagramConn(std::unique_ptr<sockets::Conn> conn);

// The byte stream under the framing adapter. sockets::Conn serves through NewStreamConn;
// tests may give their own.
class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes that have arrived, without waiting: nullopt when none have; "EOF" at the end.
  virtual Expected<std::optional<size_t>> TryRead(std::span<uint8_t> buf) = 0;
  // Writes every byte.
  virtual Expected<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual int FD() const = 0;
  virtual ipaddr::Endpoint LocalAddr() const = 0;
  virtual ipaddr::Endpoint RemoteAddr() const = 0;
  virtual Expected<void> SetDeadline(std::optional<TimePoint> t) = 0;
  virtual Expected<void> CloseWrite() = 0;
  virtual void Close() = 0;
};

// Which first two bytes make ChannelData: the channel numbers.
enum class ChannelRange {
  // 0x4000-0x7FFF: every number whose first two bits are 01, as RFC 5766 framed them.
  Wide,
  // 0x4000-0x4FFF, the numbers a client may bind under RFC 8656; 0x5000-0x7FFF begin no frame.
  // The first byte then tells every frame at once, whatever ShortFrames says: see FrameLength.
  Narrow,
};

// How the framing tells the frames apart at the front of the stream.
enum class ShortFrames {
  // Fewer than 9 bytes always wait for more, so a ChannelData frame of 8 bytes or fewer (up to
  // 4 bytes of data) comes out only once bytes after it have arrived; with 20 bytes, the cookie
  // makes a STUN message whatever the first two bits say.
  Wait,
  // The first two bits 01 make ChannelData, and its 4-byte header gives the frame's length at
  // once, so short ChannelData comes out as soon as it is whole. STUN as with Wait.
  ChannelHeader,
};

// A packet transport over a connected TCP stream, which it owns: STUN messages and ChannelData
// messages back to back, as RFC 5766 frames them on a stream. Received messages come from the
// stream's remote endpoint; sends ignore the endpoint and write each message whole. A frame
// longer than the caller's buffer is cut to the buffer's size and its rest dropped, as a
// datagram socket does. Bytes that begin no frame fail every later receive with
// InvalidFrameText, of kind Framing. Frames are found by FrameLength with shortFrames and channels.
std::unique_ptr<PacketConn> NewStreamConn(std::unique_ptr<sockets::Conn> stream,
                                          ShortFrames shortFrames = ShortFrames::Wait,
                                          ChannelRange channels = ChannelRange::Wide);
std::unique_ptr<PacketConn> NewFramedConn(std::unique_ptr<Stream> stream, ShortFrames shortFrames = ShortFrames::Wait,
                                          ChannelRange channels = ChannelRange::Wide);

// The length of the frame that begins buffered: nullopt while too few bytes are there to tell,
// InvalidFrameText (of kind Framing) when they begin neither a STUN nor a ChannelData message.
// The frame may be longer than buffered; ChannelData counts its padding to 4 bytes. With
// ChannelRange::Narrow the first byte decides: 0x40-0x4F begins ChannelData, whose 4-byte
// header gives its length; 0x00-0x3F begins STUN once its first 8 bytes hold the cookie; any
// other byte, and STUN without the cookie, begin no frame, and the text goes on with those
// bytes: "...: it begins 53 53 48 2d 32 2e 30 2d" (at most 8 of them).
Expected<std::optional<size_t>> FrameLength(std::span<const uint8_t> buffered,
                                            ShortFrames shortFrames = ShortFrames::Wait,
                                            ChannelRange channels = ChannelRange::Wide);

}  // namespace transport
