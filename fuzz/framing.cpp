// Fuzz target: the TCP framing adapter (relayclient::NewFramedConn) fed an arbitrary byte stream in
// arbitrary pieces, with receive buffers of arbitrary sizes. Each receive is compared with a
// model of the framing rules that sees the same stream reads; every delivered frame must be a
// whole STUN or ChannelData message cut from the stream in order, and once the stream holds an
// invalid frame every later receive fails the same way without reading.
//
// Input: one byte n, then n plan bytes, then the stream. Plan bytes are used in turn, cyclically,
// for the stream reads (0: the read fails, k: at most k bytes) and, from the other end, for the
// receive buffer sizes.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "internal/relayclient/relayclient.h"

namespace {

using fuzzcheck::Show;

constexpr std::string_view readFailedText = "fake stream read failed";

// The read plan and the stream, shared by the fake stream and the model.
struct Plan {
  std::vector<uint8_t> steps;
  std::span<const uint8_t> stream;
  size_t readCalls = 0;

  // The outcome of read number i of at most want bytes from offset at: nullopt for a failed read.
  std::optional<size_t> Read(size_t i, size_t at, size_t want) const {
    uint8_t step = steps.empty() ? 255 : steps[i % steps.size()];
    if (step == 0) return std::nullopt;
    return std::min({size_t{step}, want, stream.size() - at});
  }

  size_t BufferSize(size_t receive) const {
    if (steps.empty()) return 65535;
    uint8_t b = steps[steps.size() - 1 - receive % steps.size()];
    // Mostly large buffers, sometimes tiny ones and the empty one.
    if (b >= 0x80) return 65535;
    if (b >= 0x40) return size_t{b} * 8;
    return b;
  }
};

class FakeStream final : public relayclient::Stream {
 public:
  FakeStream(Plan& plan, std::vector<uint8_t>& written) : plan_(plan), written_(written) {}

  errors::Expected<size_t> Read(std::span<uint8_t> buf) override {
    size_t call = plan_.readCalls++;
    auto n = plan_.Read(call, at_, buf.size());
    if (!n) return errors::NewError(std::string(readFailedText));
    std::copy_n(plan_.stream.begin() + static_cast<std::ptrdiff_t>(at_), *n, buf.begin());
    at_ += *n;
    return *n;
  }
  // Takes at most 7 bytes per call, so that the adapter must go on writing.
  errors::Expected<size_t> Write(std::span<const uint8_t> data) override {
    size_t n = std::min<size_t>(data.size(), 7);
    written_.insert(written_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  ipaddr::Endpoint LocalAddr() const override { return {ipaddr::V4(127, 0, 0, 1), 40000}; }
  ipaddr::Endpoint RemoteAddr() const override { return {ipaddr::V4(127, 0, 0, 1), 3478}; }
  errors::Expected<void> SetDeadline(std::optional<sockets::TimePoint>) override { return {}; }
  errors::Expected<void> SetReadDeadline(std::optional<sockets::TimePoint>) override { return {}; }
  void Close() override {}

 private:
  Plan& plan_;
  std::vector<uint8_t>& written_;
  size_t at_ = 0;
};

uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The framing rules on the buffered bytes: 0 while incomplete, the frame length, or nullopt
// for an invalid frame.
std::optional<size_t> ruleFrameLength(std::span<const uint8_t> b) {
  if (b.size() < 9) return 0;
  if (b.size() >= 20 && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42) return 20 + size_t{be16(b, 2)};
  if (uint16_t ch = be16(b, 0); ch >= 0x4000 && ch <= 0x7FFF) return 4 + (size_t{be16(b, 2)} + 3) / 4 * 4;
  if (b.size() < 20) return 0;
  return std::nullopt;
}

// The adapter as the rules describe it, reading from the same plan.
struct Model {
  const Plan& plan;
  size_t readCalls = 0;
  size_t delivered = 0;  // stream offset of the first undelivered byte
  size_t received = 0;   // stream bytes read so far

  struct Outcome {
    std::string error;  // empty: a frame
    size_t frameLength = 0;
  };

  Outcome Receive(size_t bufSize) {
    for (;;) {
      auto buffered = plan.stream.subspan(delivered, received - delivered);
      auto length = ruleFrameLength(buffered);
      if (!length) return {std::string(relayclient::InvalidFrameText)};
      if (*length != 0 && *length <= buffered.size()) {
        delivered += *length;
        return {"", *length};
      }
      // An empty caller's buffer is read through a scratch buffer of its own.
      size_t want = bufSize == 0 ? 4096 : bufSize;
      auto n = plan.Read(readCalls++, received, want);
      if (!n) return {std::string(readFailedText)};
      if (*n == 0) return {"EOF"};
      received += *n;
    }
  }
};

// A frame, whole, is a STUN message or a ChannelData message by its own length field.
void checkFrameShape(std::span<const uint8_t> f) {
  bool stun = f.size() >= 20 && f[4] == 0x21 && f[5] == 0x12 && f[6] == 0xA4 && f[7] == 0x42 &&
              f.size() == 20 + size_t{be16(f, 2)};
  bool channelData =
      f.size() >= 4 && be16(f, 0) >= 0x4000 && be16(f, 0) <= 0x7FFF && f.size() == 4 + (size_t{be16(f, 2)} + 3) / 4 * 4;
  FUZZ_CHECK(stun || channelData,
             "frame is neither STUN nor ChannelData: " + Show(f.first(std::min<size_t>(f.size(), 64))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcheck::Reader r(std::span<const uint8_t>(data, size));
  Plan plan;
  auto steps = r.Bytes(r.U8());
  plan.steps.assign(steps.begin(), steps.end());
  plan.stream = r.Rest();

  std::vector<uint8_t> written;
  auto conn = relayclient::NewFramedConn(std::make_unique<FakeStream>(plan, written));
  Model model{plan};

  std::vector<uint8_t> buf;
  size_t offset = 0;  // where the next frame must begin in the stream
  bool invalid = false;
  int finalSeen = 0;
  // Every receive consumes a frame, a read or a failed read, so the stream and the plan bound
  // the useful receives; a few more show that the end stays the end.
  size_t limit = plan.stream.size() * 2 + plan.steps.size() + 16;
  for (size_t receive = 0; receive < limit; ++receive) {
    size_t bufSize = plan.BufferSize(receive);
    buf.assign(bufSize, 0xEE);
    size_t readsBefore = plan.readCalls;
    auto got = conn->ReadFrom(buf);
    auto want = model.Receive(bufSize);
    FUZZ_CHECK(plan.readCalls == model.readCalls,
               "receive " + std::to_string(receive) + " made " + std::to_string(plan.readCalls - readsBefore) +
                   " stream reads, the rules " + std::to_string(model.readCalls - readsBefore));
    if (!got) {
      FUZZ_CHECK(!want.error.empty(), "receive failed with " + got.Err().Message() + ", want a frame of " +
                                          std::to_string(want.frameLength) + " bytes");
      FUZZ_CHECK(got.Err().Message() == want.error,
                 "error " + Show(got.Err().Message()) + ", want " + Show(want.error));
      if (invalid) FUZZ_CHECK(plan.readCalls == readsBefore, "a receive after the invalid frame read the stream");
      invalid = want.error == relayclient::InvalidFrameText;
      // The end of the stream and an invalid frame are final; a few receives show that they stay.
      if (want.error == "EOF" || invalid) ++finalSeen;
      if (finalSeen == 3) break;
      continue;
    }
    FUZZ_CHECK(!invalid, "a receive after the invalid frame delivered a frame");
    FUZZ_CHECK(want.error.empty(), "receive delivered " + std::to_string(got->size) + " bytes, want " + want.error);
    FUZZ_CHECK(got->from == ipaddr::Endpoint({ipaddr::V4(127, 0, 0, 1), 3478}), "source is not the stream's peer");
    size_t length = want.frameLength;
    FUZZ_CHECK(got->size == std::min(length, bufSize), "delivered " + std::to_string(got->size) + " bytes of a " +
                                                           std::to_string(length) + "-byte frame into " +
                                                           std::to_string(bufSize));
    FUZZ_CHECK(offset + length <= plan.stream.size(), "frame ends beyond the stream");
    auto frame = plan.stream.subspan(offset, length);
    checkFrameShape(frame);
    FUZZ_CHECK(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size), frame.begin()),
               "delivered bytes are not the stream's at " + std::to_string(offset));
    offset += length;
  }

  // A message sent through the adapter reaches the stream whole, however the stream takes it.
  auto msg = plan.stream.first(std::min<size_t>(plan.stream.size(), 300));
  auto sent = conn->WriteTo(msg, {});
  FUZZ_CHECK(sent.HasValue() && *sent == msg.size(), "send did not complete");
  FUZZ_CHECK(std::equal(written.begin(), written.end(), msg.begin(), msg.end()), "sent bytes differ");
  conn->Close();
  return 0;
}
