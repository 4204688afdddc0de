// Fuzz target: STUN message decoding, XOR-MAPPED-ADDRESS reading and the type and attribute
// texts, on arbitrary bytes as a server could send them. Each outcome is compared with what the
// decoding rules give, computed here independently, and decoded messages are rebuilt, signed
// and printed to check that nothing is lost or made up on the way.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "internal/base/ipaddr/ipaddr.h"
#include "internal/wire/stunmsg/stunmsg.h"

namespace {

using fuzzcheck::Show;

// Big-endian 16-bit read of b[at] and b[at + 1]. std::span indexing does no bounds check, so
// callers must already know that both bytes exist.
uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Each byte is widened to uint32_t before it is shifted, so shifting the top byte by 24 cannot
// overflow a promoted int.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Writes lower-case hex with no prefix or padding, so 0x2112A442 gives "2112a442", the form the
// expected error texts use. Sixteen hex digits plus the terminator fit in the buffer.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Gives decimal text for the expected error messages and the check notes.
std::string dec(uint64_t v) { return std::to_string(v); }

// The names of the attribute types and methods that the program knows.
const char* knownAttrName(uint16_t type) {
  // Searched linearly, and the first entry whose type matches wins.
  static constexpr struct {
    uint16_t type;
    const char* name;
  } names[] = {
      {0x0001, "MAPPED-ADDRESS"},
      {0x0006, "USERNAME"},
      {0x0008, "MESSAGE-INTEGRITY"},
      {0x0009, "ERROR-CODE"},
      {0x000A, "UNKNOWN-ATTRIBUTES"},
      {0x000C, "CHANNEL-NUMBER"},
      {0x000D, "LIFETIME"},
      {0x0012, "XOR-PEER-ADDRESS"},
      {0x0013, "DATA"},
      {0x0014, "REALM"},
      {0x0015, "NONCE"},
      {0x0016, "XOR-RELAYED-ADDRESS"},
      {0x0017, "REQUESTED-ADDRESS-FAMILY"},
      {0x0018, "EVEN-PORT"},
      {0x0019, "REQUESTED-TRANSPORT"},
      {0x001A, "DONT-FRAGMENT"},
      {0x001C, "MESSAGE-INTEGRITY-SHA256"},
      {0x001D, "PASSWORD-ALGORITHM"},
      {0x001E, "USERHASH"},
      {0x0020, "XOR-MAPPED-ADDRESS"},
      {0x0022, "RESERVATION-TOKEN"},
      {0x0024, "PRIORITY"},
      {0x0025, "USE-CANDIDATE"},
      {0x002A, "CONNECTION-ID"},
      {0x8002, "PASSWORD-ALGORITHMS"},
      {0x8003, "ALTERNATE-DOMAIN"},
      {0x8022, "SOFTWARE"},
      {0x8023, "ALTERNATE-SERVER"},
      {0x8028, "FINGERPRINT"},
      {0x8029, "ICE-CONTROLLED"},
      {0x802A, "ICE-CONTROLLING"},
  };
  for (const auto& n : names) {
    if (n.type == type) return n.name;
  }
  // Any type missing from the table ends here, and attrName then writes it as hex.
  return nullptr;
}

// Gives the expected attribute name: the table's name, or else "0x" and lower-case hex. For
// example, 0x802B gives "0x802b".
std::string attrName(uint16_t type) {
  const char* name = knownAttrName(type);
  return name ? name : "0x" + hex(type);
}

// Builds the expected type text. Index 0 of methods is never read, because only methods 1 to 12
// are looked up.
std::string typeText(uint16_t type) {
  static constexpr const char* methods[] = {nullptr,
                                            "Binding",
                                            "0x2",
                                            "Allocate",
                                            "Refresh",
                                            "0x5",
                                            "Send",
                                            "Data",
                                            "CreatePermission",
                                            "ChannelBind",
                                            "Connect",
                                            "ConnectionBind",
                                            "ConnectionAttempt"};
  // The class value is two bits, so indexes 0 to 3 cover every type.
  static constexpr const char* classes[] = {"request", "indication", "success response", "error response"};
  // The method's twelve bits are M0-M3, M4-M6 and M7-M11 around the class bits C0 (4) and C1 (8).
  unsigned method = (type & 0x000F) | (type & 0x00E0) >> 1 | (type & 0x3E00) >> 2;
  // Bit 4 becomes class bit 0 and bit 8 becomes class bit 1. For example, type 0x0101 gives method
  // 1 and class 2, which reads "Binding success response".
  unsigned cls = (type >> 4 & 1) | (type >> 7 & 2);
  // Method 0 and methods above 12 print as hex, so method 0x1F reads "0x1f". Bits 14 and 15 affect
  // neither the method nor the class.
  std::string m = method >= 1 && method <= 12 ? methods[method] : "0x" + hex(method);
  return m + " " + classes[cls];
}

struct RefAttr {
  uint16_t type;
  // Position of the attribute's 4-byte header within the input.
  size_t offset;
  // The stated value length, without the padding.
  size_t length;
};

// What decoding in must give: the attributes, or the exact error text.
std::variant<std::vector<RefAttr>, std::string> referenceDecode(std::span<const uint8_t> in) {
  // The checks run in the decoder's order (header size, cookie, declared length, then each
  // attribute), so the first rule broken gives the expected text.
  if (in.size() < 20) return std::string("unexpected EOF: not enough bytes to read header");
  if (be32(in, 4) != 0x2112A442) {
    return "BadFormat for message/cookie: " + hex(be32(in, 4)) + " is invalid magic cookie (should be 2112a442)";
  }
  // The message ends after the 20-byte header plus the declared length, and any input past that is
  // ignored. A length of 8 gives end 28.
  size_t end = 20 + size_t{be16(in, 2)};
  if (in.size() < end) {
    return "BadFormat for attribute/message: buffer length " + dec(in.size()) + " is less than " + dec(end) +
           " (expected message size)";
  }
  std::vector<RefAttr> attrs;
  // Each attribute takes a 4-byte header and a value padded to a multiple of 4. A length of 5
  // rounds to 8, so pos moves on by 12.
  for (size_t pos = 20; pos < end;) {
    if (end - pos < 4) {
      return "BadFormat for attribute/header: buffer length " + dec(end - pos) +
             " is less than 4 (expected header size)";
    }
    uint16_t type = be16(in, pos);
    // The alternative XOR-MAPPED-ADDRESS type is stored as 0x0020, so lookup and naming see a
    // single type.
    if (type == 0x8020) type = 0x0020;
    size_t length = be16(in, pos + 2);
    size_t rounded = (length + 3) / 4 * 4;
    // This cannot wrap, because the check above guarantees that end - pos is at least 4. The
    // padding must also lie inside the message.
    if (end - pos - 4 < rounded) {
      return "BadFormat for attribute/value: buffer length " + dec(end - pos - 4) + " is less than " + dec(rounded) +
             " (expected value size for " + attrName(type) + ")";
    }
    attrs.push_back({type, pos, length});
    pos += 4 + rounded;
  }
  return attrs;
}

// What reading an XOR address value must give: the endpoint, or the exact error text.
std::variant<ipaddr::Endpoint, std::string> referenceXOR(std::span<const uint8_t> v, const stunmsg::TransactionID& id) {
  // The checks run in order: two bytes for the family, family 1 or 2, then at least one address
  // byte.
  if (v.size() < 2) return std::string("unexpected EOF");
  uint16_t family = be16(v, 0);
  if (family != 1 && family != 2) return "BadFormat for xor-mapped address/family: bad value " + dec(family);
  // A value of exactly 4 bytes has no address bytes and is refused. A value shorter than a full
  // address is accepted, and only the bytes present are written.
  if (v.size() <= 4) return std::string("unexpected EOF");
  size_t addrSize = family == 1 ? 4 : 16;
  // Family 1 allows at most 4 address bytes and family 2 at most 16. Anything longer is an
  // overflow.
  if (v.size() - 4 > addrSize) return std::string("attribute size overflow");
  // clang-format off
  std::array<uint8_t, 16> mask = {
      0x21, 0x12, 0xA4, 0x42,  // cookie, then the transaction ID copied below
  };
  // clang-format on
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  // The port is XORed with the cookie's top 16 bits. Address bytes are XORed with the cookie and
  // then with the transaction ID, so IPv4 byte 0 is XORed with 0x21.
  ipaddr::Endpoint ep;
  ep.port = static_cast<uint16_t>(be16(v, 2) ^ 0x2112);
  ep.ip.size = static_cast<uint8_t>(addrSize);
  for (size_t i = 4; i < v.size(); ++i) ep.ip.bytes[i - 4] = v[i] ^ mask[i - 4];
  return ep;
}

// A printed address reads back as the same address: the program prints what it decoded.
void checkPrinted(const ipaddr::Endpoint& ep) {
  // Prints the address and parses it back. A failed parse means the printed text is not an
  // address.
  std::string text = ipaddr::Format(ep.ip);
  auto back = ipaddr::Parse(text);
  FUZZ_CHECK(back.has_value(), "printed address does not parse: " + Show(text));
  // An IPv4-mapped address must print as plain IPv4, so it is compared after unmapping and must
  // parse back as a 4-byte address.
  auto mapped = ep.ip.Unmap4();
  FUZZ_CHECK(mapped ? back->Unmap4() == mapped && back->Is4() : *back == ep.ip,
             "printed address reads back differently: " + Show(text));
  // The text with the port must split back into exactly the host text and the decimal port.
  std::string withPort = ipaddr::FormatEndpoint(ep);
  auto split = ipaddr::SplitHostPort(withPort);
  FUZZ_CHECK(split && split->host == text && split->port == dec(ep.port),
             "printed endpoint does not split into its parts: " + Show(withPort));
}

// The same 16-bit value is checked as a type text, as a rebuilt type and as an attribute name,
// whether it came from a header or an attribute.
void checkTexts(uint16_t type) {
  FUZZ_CHECK(stunmsg::TypeText(type) == typeText(type), "type text of 0x" + hex(type) + ": " + stunmsg::TypeText(type));
  // Only the low 14 bits are compared, because the top two bits are in neither the method nor the
  // class.
  FUZZ_CHECK(stunmsg::MessageType(stunmsg::MethodOf(type), stunmsg::ClassOf(type)) == (type & 0x3FFF),
             "method and class do not rebuild type 0x" + hex(type));
  FUZZ_CHECK(stunmsg::AttrName(type) == attrName(type),
             "attribute name of 0x" + hex(type) + ": " + stunmsg::AttrName(type));
}

void checkErrorCode(const stunmsg::Attribute& a) {
  auto ec = stunmsg::ReadErrorCode(a);
  // Values under 4 bytes must be refused, and every longer value must be read.
  if (a.value.size() < 4) {
    FUZZ_CHECK(!ec, "ERROR-CODE of " + dec(a.value.size()) + " bytes was read");
    return;
  }
  FUZZ_CHECK(ec.has_value(), "ERROR-CODE of " + dec(a.value.size()) + " bytes was not read");
  // The whole class byte counts: 100 times it, plus the number byte.
  FUZZ_CHECK(ec->code == a.value[2] * 100 + a.value[3], "ERROR-CODE code " + dec(ec->code));
  // Trailing zero bytes after the first four are dropped from the expected reason, so "abc\0\0"
  // reads as "abc".
  size_t end = a.value.size();
  while (end > 4 && a.value[end - 1] == 0) --end;
  FUZZ_CHECK(ec->reason == std::string(a.value.begin() + 4, a.value.begin() + static_cast<std::ptrdiff_t>(end)),
             "ERROR-CODE reason " + Show(ec->reason));
}

// Rebuilding a decoded message attribute by attribute gives the same attributes at the same
// offsets, and the very same bytes when the original padding was zero and no attribute
// arrived under the alternative XOR-MAPPED-ADDRESS type.
void checkRebuild(std::span<const uint8_t> in, const stunmsg::Message& msg) {
  // The builder starts from the decoded header and re-adds each attribute in order.
  stunmsg::Builder b(msg.type, msg.transactionID);
  bool sameBytes = true;
  for (const auto& a : msg.attributes) {
    b.Add(a.type, a.value);
    // An attribute that arrived as 0x8020 is stored as 0x0020, so the rebuilt bytes cannot match
    // the input.
    if (be16(in, a.offset) != a.type) sameBytes = false;
    // Scans the padding between the value's end and the next 4-byte boundary. A 5-byte value at
    // offset 20 scans bytes 29 to 31, which decoding has already placed inside the input.
    for (size_t i = a.offset + 4 + a.value.size(); i < a.offset + 4 + (a.value.size() + 3) / 4 * 4; ++i) {
      if (in[i] != 0) sameBytes = false;
    }
  }
  const auto& bytes = b.Bytes();
  // The builder pads the same way, so the rebuilt message must decode to the same length and
  // offsets.
  auto again = stunmsg::Decode(bytes);
  FUZZ_CHECK(again.HasValue(), "rebuilt message does not decode: " + again.Err().Message());
  FUZZ_CHECK(again->type == msg.type && again->length == msg.length && again->transactionID == msg.transactionID,
             "rebuilt header differs: " + Show(bytes));
  FUZZ_CHECK(again->attributes.size() == msg.attributes.size(), "rebuilt attribute count differs");
  for (size_t i = 0; i < msg.attributes.size(); ++i) {
    const auto& x = msg.attributes[i];
    const auto& y = again->attributes[i];
    FUZZ_CHECK(x.type == y.type && x.value == y.value && x.offset == y.offset,
               "rebuilt attribute " + dec(i) + " differs: " + Show(bytes));
  }
  if (sameBytes) {
    // Only the first 20 + length input bytes form the message, and any later input is left out of
    // the comparison.
    FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), in.begin(), in.begin() + 20 + msg.length),
               "rebuilt bytes differ: " + Show(bytes) + " from " + Show(in.first(20 + msg.length)));
  }
}

// A message signed with a key verifies under that key and no other, and stops verifying when
// a byte under the signature changes; its FINGERPRINT is the CRC-32 of what precedes it.
void checkSigned(const stunmsg::Message& msg) {
  // The two keys are static, so they are derived once per process. They differ in one letter of
  // the last argument, so verification must tell them apart.
  static const auto key = stunmsg::LongTermKey("demo", "example.org", "secret");
  static const auto otherKey = stunmsg::LongTermKey("demo", "example.org", "secreT");
  stunmsg::Builder b(msg.type, msg.transactionID);
  size_t attrBytes = 0;
  for (const auto& a : msg.attributes) {
    // Existing MESSAGE-INTEGRITY attributes are dropped, so the new one is the only one in the
    // message.
    if (a.type == stunmsg::AttrMessageIntegrity) continue;
    attrBytes += 4 + (a.value.size() + 3) / 4 * 4;
    b.Add(a.type, a.value);
  }
  // Adds the 24 and 8 bytes that the two new attributes take. The message is skipped when the
  // length field could not hold the total.
  if (attrBytes + 24 + 8 > 0xFFFF) return;
  b.AddMessageIntegrity(key).AddFingerprint();
  std::vector<uint8_t> raw = b.Bytes();
  auto signedMsg = stunmsg::Decode(raw);
  FUZZ_CHECK(signedMsg.HasValue(), "signed message does not decode: " + signedMsg.Err().Message());
  FUZZ_CHECK(stunmsg::VerifyMessageIntegrity(raw, *signedMsg, key) == std::optional<bool>(true),
             "signed message does not verify: " + Show(raw));
  FUZZ_CHECK(stunmsg::VerifyMessageIntegrity(raw, *signedMsg, otherKey) == std::optional<bool>(false),
             "signed message verifies under another key: " + Show(raw));
  // FINGERPRINT must be the last attribute, with a 4-byte value whose header starts 8 bytes before
  // the end.
  const auto& last = signedMsg->attributes.back();
  FUZZ_CHECK(last.type == stunmsg::AttrFingerprint && last.value.size() == 4 && last.offset == raw.size() - 8,
             "FINGERPRINT is not last: " + Show(raw));
  // CRC-32 over everything before the FINGERPRINT header, XORed with the constant that the
  // FINGERPRINT rule uses.
  uint32_t crc = static_cast<uint32_t>(crc32(0L, raw.data(), static_cast<uInt>(raw.size() - 8))) ^ 0x5354554e;
  FUZZ_CHECK(be32(last.value, 0) == crc, "FINGERPRINT does not match: " + Show(raw));
  // The message still decodes after this change, so only the integrity check can notice it.
  raw[8] ^= 0x01;  // the first byte of the transaction ID
  auto changed = stunmsg::Decode(raw);
  FUZZ_CHECK(changed.HasValue(), "changed message does not decode");
  FUZZ_CHECK(stunmsg::VerifyMessageIntegrity(raw, *changed, key) == std::optional<bool>(false),
             "changed message still verifies: " + Show(raw));
}

}  // namespace

// Runs the reference rules and the real decoder on the same bytes. Their outcomes must agree,
// either as the same error text or as the same attributes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto want = referenceDecode(in);
  auto msg = stunmsg::Decode(in);
  if (auto* text = std::get_if<std::string>(&want)) {
    FUZZ_CHECK(!msg.HasValue(), "decoded although the rules say " + *text);
    FUZZ_CHECK(msg.Err().Message() == *text, "error " + Show(msg.Err().Message()) + ", want " + Show(*text));
    // Type texts are checked even when decoding fails, as long as two bytes exist.
    if (size >= 2) checkTexts(be16(in, 0));
    return 0;
  }
  const auto& attrs = std::get<std::vector<RefAttr>>(want);
  FUZZ_CHECK(msg.HasValue(), "failed with " + msg.Err().Message());
  FUZZ_CHECK(msg->type == be16(in, 0) && msg->length == be16(in, 2), "header fields differ");
  // The transaction ID follows the type, the length and the 4-byte cookie, at offset 8.
  FUZZ_CHECK(std::equal(msg->transactionID.begin(), msg->transactionID.end(), in.begin() + 8),
             "transaction ID differs");
  FUZZ_CHECK(msg->attributes.size() == attrs.size(),
             "attribute count " + dec(msg->attributes.size()) + ", want " + dec(attrs.size()));
  for (size_t i = 0; i < attrs.size(); ++i) {
    const auto& got = msg->attributes[i];
    const auto& ref = attrs[i];
    FUZZ_CHECK(got.type == ref.type && got.offset == ref.offset && got.value.size() == ref.length,
               "attribute " + dec(i) + " is 0x" + hex(got.type) + " at " + dec(got.offset));
    // The value lies inside the message and is exactly the stated bytes.
    FUZZ_CHECK(ref.offset + 4 + ref.length <= size_t{20} + msg->length, "attribute " + dec(i) + " ends outside");
    FUZZ_CHECK(std::equal(got.value.begin(), got.value.end(), in.begin() + static_cast<std::ptrdiff_t>(ref.offset + 4)),
               "attribute " + dec(i) + " value differs");
    checkTexts(got.type);
    if (got.type == stunmsg::AttrErrorCode) checkErrorCode(got);
  }
  checkTexts(msg->type);

  // Find gives the first XOR-MAPPED-ADDRESS, and the reader must give that attribute's outcome,
  // error text included.
  const stunmsg::Attribute* first = msg->Find(stunmsg::AttrXORMappedAddress);
  auto mapped = stunmsg::ReadXORMappedAddress(*msg);
  if (!first) {
    FUZZ_CHECK(!mapped.HasValue() && mapped.Err().Message() == "attribute not found", "address without attribute");
  } else {
    auto wantAddr = referenceXOR(first->value, msg->transactionID);
    if (auto* text = std::get_if<std::string>(&wantAddr)) {
      FUZZ_CHECK(!mapped.HasValue() && mapped.Err().Message() == *text, "XOR address: want error " + Show(*text));
    } else {
      FUZZ_CHECK(mapped.HasValue(), "XOR address failed: " + mapped.Err().Message());
      FUZZ_CHECK(*mapped == std::get<ipaddr::Endpoint>(wantAddr),
                 "XOR address differs: " + ipaddr::FormatEndpoint(*mapped));
      checkPrinted(*mapped);
    }
  }
  // XOR-RELAYED-ADDRESS values are only printed and read back. Values that fail to decode are
  // skipped.
  for (const auto& a : msg->attributes) {
    if (a.type != stunmsg::AttrXORRelayedAddress) continue;
    auto relayed = stunmsg::DecodeXORAddress(a.value, msg->transactionID);
    if (relayed) checkPrinted(*relayed);
  }

  // Rebuilding runs before signing, and both work from the same decoded message.
  checkRebuild(in, *msg);
  checkSigned(*msg);
  return 0;
}
