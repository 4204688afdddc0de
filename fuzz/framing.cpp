// Fuzz target: the TCP framing adapter (transport::NewFramedConn) fed an arbitrary byte stream in
// arbitrary pieces, with pauses in which nothing has arrived, and with receive buffers of
// arbitrary sizes. Each receive is compared with a model of the framing rules that sees the same
// stream reads; every delivered frame must be a whole STUN or ChannelData message cut from the
// stream in order, a pause must leave the bytes already read in place for the next receive, and
// once the stream holds an invalid frame every later receive fails the same way without reading.
//
// Input: one byte n, then n plan bytes, then the stream. Plan bytes are used in turn, cyclically,
// for the stream reads (0: the read fails, 0x80: nothing has arrived yet, k: at most k bytes) and,
// from the other end, for the receive buffer sizes.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "internal/wire/transport/transport.h"

namespace {

using fuzzcheck::Show;

constexpr std::string_view readFailedText = "fake stream read failed";
constexpr std::string_view eofText = "EOF";
constexpr uint8_t stepFails = 0;
constexpr uint8_t stepNothingYet = 0x80;
// The stream's descriptor, only passed through: nothing polls it here.
constexpr int streamFD = 1000;
const ipaddr::Endpoint streamPeer{ipaddr::V4(127, 0, 0, 1), 3478};

// What one stream read gives.
struct ReadStep {
  enum class Kind { Fails, NothingYet, Bytes } kind;
  size_t n = 0;  // for Bytes; 0 at the end of the stream
};

// The read plan and the stream, shared by the fake stream and the model.
struct Plan {
  std::vector<uint8_t> steps;
  std::span<const uint8_t> stream;
  size_t readCalls = 0;

  // Read number i of at most want bytes from offset at.
  ReadStep Read(size_t i, size_t at, size_t want) const {
    uint8_t step = steps.empty() ? 255 : steps[i % steps.size()];
    if (step == stepFails) return {ReadStep::Kind::Fails};
    if (step == stepNothingYet) return {ReadStep::Kind::NothingYet};
    return {ReadStep::Kind::Bytes, std::min({size_t{step}, want, stream.size() - at})};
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

class FakeStream final : public transport::Stream {
 public:
  FakeStream(Plan& plan, std::vector<uint8_t>& written) : plan_(plan), written_(written) {}

  errors::Expected<std::optional<size_t>> TryRead(std::span<uint8_t> buf) override {
    FUZZ_CHECK(!buf.empty(), "the adapter read into an empty buffer");
    size_t call = plan_.readCalls++;
    auto step = plan_.Read(call, at_, buf.size());
    switch (step.kind) {
      case ReadStep::Kind::Fails:
        return errors::NewError(std::string(readFailedText));
      case ReadStep::Kind::NothingYet:
        return std::optional<size_t>();
      case ReadStep::Kind::Bytes:
        break;
    }
    if (step.n == 0) return errors::NewError(std::string(eofText));
    std::copy_n(plan_.stream.begin() + static_cast<std::ptrdiff_t>(at_), step.n, buf.begin());
    at_ += step.n;
    return std::optional<size_t>(step.n);
  }
  // Takes every byte, as the interface promises for a stream.
  errors::Expected<size_t> Write(std::span<const uint8_t> data) override {
    written_.insert(written_.end(), data.begin(), data.end());
    return data.size();
  }
  int FD() const override { return streamFD; }
  ipaddr::Endpoint LocalAddr() const override { return {ipaddr::V4(127, 0, 0, 1), 40000}; }
  ipaddr::Endpoint RemoteAddr() const override { return streamPeer; }
  errors::Expected<void> SetDeadline(std::optional<transport::TimePoint>) override { return {}; }
  errors::Expected<void> CloseWrite() override { return {}; }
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
    enum class Kind { Frame, NothingYet, Error } kind;
    std::string error;
    size_t frameLength = 0;
  };

  Outcome Receive(size_t bufSize) {
    for (;;) {
      auto buffered = plan.stream.subspan(delivered, received - delivered);
      auto length = ruleFrameLength(buffered);
      if (!length) return {Outcome::Kind::Error, std::string(transport::InvalidFrameText)};
      if (*length != 0 && *length <= buffered.size()) {
        delivered += *length;
        return {Outcome::Kind::Frame, "", *length};
      }
      // An empty caller's buffer is read through a scratch buffer of its own.
      size_t want = bufSize == 0 ? 4096 : bufSize;
      auto step = plan.Read(readCalls++, received, want);
      if (step.kind == ReadStep::Kind::Fails) return {Outcome::Kind::Error, std::string(readFailedText)};
      if (step.kind == ReadStep::Kind::NothingYet) return {Outcome::Kind::NothingYet, ""};
      if (step.n == 0) return {Outcome::Kind::Error, std::string(eofText)};
      received += step.n;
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
  auto conn = transport::NewFramedConn(std::make_unique<FakeStream>(plan, written));
  FUZZ_CHECK(conn->FD() == streamFD, "the adapter shows descriptor " + std::to_string(conn->FD()));
  Model model{plan};

  std::vector<uint8_t> buf;
  size_t offset = 0;  // where the next frame must begin in the stream
  bool invalid = false;
  int finalSeen = 0;
  // Every receive consumes a frame, a read, a failed read or a pause, so the stream and the plan
  // bound the useful receives; a few more show that the end stays the end.
  size_t limit = plan.stream.size() * 3 + plan.steps.size() * 2 + 16;
  for (size_t receive = 0; receive < limit; ++receive) {
    size_t bufSize = plan.BufferSize(receive);
    buf.assign(bufSize, 0xEE);
    size_t readsBefore = plan.readCalls;
    auto got = conn->TryReadFrom(buf);
    auto want = model.Receive(bufSize);
    const std::string at = "receive " + std::to_string(receive) + ": ";
    FUZZ_CHECK(plan.readCalls == model.readCalls, at + "made " + std::to_string(plan.readCalls - readsBefore) +
                                                      " stream reads, the rules " +
                                                      std::to_string(model.readCalls - readsBefore));
    if (!got) {
      FUZZ_CHECK(want.kind == Model::Outcome::Kind::Error,
                 at + "failed with " + got.Err().Message() + ", want a frame or nothing");
      FUZZ_CHECK(got.Err().Message() == want.error,
                 at + "error " + Show(got.Err().Message()) + ", want " + Show(want.error));
      if (invalid) FUZZ_CHECK(plan.readCalls == readsBefore, at + "a receive after the invalid frame read the stream");
      invalid = want.error == transport::InvalidFrameText;
      // The end of the stream and an invalid frame are final; a few receives show that they stay.
      if (want.error == eofText || invalid) ++finalSeen;
      if (finalSeen == 3) break;
      continue;
    }
    FUZZ_CHECK(!invalid, at + "a receive after the invalid frame did not fail");
    if (!*got) {
      FUZZ_CHECK(want.kind == Model::Outcome::Kind::NothingYet,
                 at + "nothing delivered, want " + (want.error.empty() ? "a frame" : want.error));
      continue;
    }
    const auto& frame = **got;
    FUZZ_CHECK(want.kind == Model::Outcome::Kind::Frame,
               at + "delivered " + std::to_string(frame.size) + " bytes, want " +
                   (want.kind == Model::Outcome::Kind::NothingYet ? std::string("nothing") : want.error));
    FUZZ_CHECK(frame.from == streamPeer, at + "source is not the stream's peer");
    size_t length = want.frameLength;
    FUZZ_CHECK(frame.size == std::min(length, bufSize), at + "delivered " + std::to_string(frame.size) +
                                                            " bytes of a " + std::to_string(length) +
                                                            "-byte frame into " + std::to_string(bufSize));
    FUZZ_CHECK(offset + length <= plan.stream.size(), at + "frame ends beyond the stream");
    auto expected = plan.stream.subspan(offset, length);
    checkFrameShape(expected);
    FUZZ_CHECK(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(frame.size), expected.begin()),
               at + "delivered bytes are not the stream's at " + std::to_string(offset));
    offset += length;
  }

  // A message sent through the adapter reaches the stream whole and unchanged.
  auto msg = plan.stream.first(std::min<size_t>(plan.stream.size(), 300));
  auto sent = conn->WriteTo(msg, {});
  FUZZ_CHECK(sent.HasValue() && *sent == msg.size(), "send did not complete");
  FUZZ_CHECK(std::equal(written.begin(), written.end(), msg.begin(), msg.end()), "sent bytes differ");
  conn->Close();
  return 0;
}
