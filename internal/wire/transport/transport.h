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
// InvalidFrameText. Frames are found by FrameLength with shortFrames.
std::unique_ptr<PacketConn> NewStreamConn(std::unique_ptr<sockets::Conn> stream,
                                          ShortFrames shortFrames = ShortFrames::Wait);
std::unique_ptr<PacketConn> NewFramedConn(std::unique_ptr<Stream> stream, ShortFrames shortFrames = ShortFrames::Wait);

// The length of the frame that begins buffered: nullopt while too few bytes are there to tell,
// InvalidFrameText when they begin neither a STUN nor a ChannelData message. The frame may be
// longer than buffered; ChannelData counts its padding to 4 bytes.
Expected<std::optional<size_t>> FrameLength(std::span<const uint8_t> buffered,
                                            ShortFrames shortFrames = ShortFrames::Wait);

}  // namespace transport
