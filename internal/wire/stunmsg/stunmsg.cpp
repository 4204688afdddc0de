/*
 * Encodes and decodes STUN messages. Decode checks the 20-byte header, copies the body once and
 * splits it into attributes whose values are views into that shared copy; every bounds-checked
 * big-endian read goes through Reader. Builder appends zero-padded attributes to one buffer and
 * rewrites the header length after each one, so MESSAGE-INTEGRITY and FINGERPRINT can be computed
 * over a header that already counts them. IntegrityKey keys HMAC-SHA1 once and restarts from that
 * keyed state for each digest; both signing and VerifyMessageIntegrity use it. Error texts are
 * built by the small helpers in the anonymous namespace.
 */
#include "internal/wire/stunmsg/stunmsg.h"

#include "internal/base/secret/secret.h"

#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace stunmsg {

using errors::NewError;
using errors::WrapError;

namespace {

constexpr size_t CookieOffset = 4;
constexpr size_t LengthOffset = 2;
constexpr size_t ErrorCodeReservedSize = 2;  // before the class and number bytes
constexpr size_t TransactionIDOffset = 8;
// 20 bytes, the SHA-1 digest, so the attribute takes 4 + 20 = 24 bytes.
constexpr size_t IntegritySize = SHA1_DIGEST_SIZE;
constexpr size_t IntegrityAttrSize = AttrHeaderSize + IntegritySize;
// A 4-byte header plus a 4-byte CRC gives 8 bytes.
constexpr size_t FingerprintAttrSize = AttrHeaderSize + 4;
constexpr uint16_t FamilyIPv4 = 1;
constexpr uint16_t FamilyIPv6 = 2;
// The largest value a 16-bit length field can state; Builder checks both single values and the
// whole body against it.
constexpr uint16_t MaxAttrLength = 0xFFFF;
static_assert(IntegrityAttrSize == 24);
// 8 + 12 = 20: the transaction ID fills the rest of the header exactly.
static_assert(HeaderSize == TransactionIDOffset + TransactionIDSize);
static_assert(MD5_DIGEST_SIZE == 16);

constexpr const char* UnexpectedEOF = "unexpected EOF";
constexpr const char* ShortHeader = "unexpected EOF: not enough bytes to read header";
constexpr const char* SizeOverflow = "attribute size overflow";
constexpr const char* NotFound = "attribute not found";

std::string decimal(uint64_t v) {
  // 24 bytes covers the 20 decimal digits of the largest uint64_t, so to_chars cannot run out of
  // room.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

std::string hex(uint64_t v) {
  char buf[24];
  // Base 16 in lower case with no prefix: the cookie prints as "2112a442". Callers add "0x" where
  // they want it.
  auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
  return std::string(buf, end);
}

// "BadFormat for parent/child: message".
errors::Error badFormat(std::string_view parent, std::string_view child, const std::string& message) {
  std::string text = "BadFormat for ";
  text.append(parent).append("/").append(child).append(": ").append(message);
  return NewError(errors::Kind::Protocol, std::move(text));
}

// For example, ("value", 3, 8, "value size for LIFETIME") gives "BadFormat for attribute/value:
// buffer length 3 is less than 8 (expected value size for LIFETIME)".
errors::Error bufferTooShort(std::string_view child, size_t have, size_t want, std::string_view expected) {
  std::string message = "buffer length " + decimal(have) + " is less than " + decimal(want) + " (expected ";
  message.append(expected).append(")");
  return badFormat("attribute", child, message);
}

// "need 4 bytes, have 3".
errors::Error shortRead(size_t want, size_t have) {
  // Uses the singular only for a single byte: "need 1 byte, have 0".
  return NewError(errors::Kind::Protocol, "need " + decimal(want) + (want == 1 ? " byte" : " bytes") + ", have " + decimal(have));
}

void put16(uint8_t* p, uint16_t v) {
  // Writes big-endian: put16(0xA442) stores A4 then 42. put32 writes the high half first.
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

const char* methodName(uint16_t method) {
  switch (method) {
    case 0x001:
      return "Binding";
    case 0x003:
      return "Allocate";
    case 0x004:
      return "Refresh";
    case 0x006:
      return "Send";
    case 0x007:
      return "Data";
    case 0x008:
      return "CreatePermission";
    case 0x009:
      return "ChannelBind";
    case 0x00A:
      return "Connect";
    case 0x00B:
      return "ConnectionBind";
    case 0x00C:
      return "ConnectionAttempt";
    default:
      // nullptr lets TypeText fall back to the method number in hex.
      return nullptr;
  }
}

const char* className(Class cls) {
  switch (cls) {
    case Class::Request:
      return "request";
    case Class::Indication:
      return "indication";
    case Class::Success:
      return "success response";
    case Class::Error:
      return "error response";
  }
  // Reached only by a value cast outside the four enumerators.
  return "";
}

const char* attrName(uint16_t type) {
  switch (type) {
    case 0x0001:
      return "MAPPED-ADDRESS";
    case 0x0006:
      return "USERNAME";
    case 0x0008:
      return "MESSAGE-INTEGRITY";
    case 0x0009:
      return "ERROR-CODE";
    case 0x000A:
      return "UNKNOWN-ATTRIBUTES";
    case 0x000C:
      return "CHANNEL-NUMBER";
    case 0x000D:
      return "LIFETIME";
    case 0x0012:
      return "XOR-PEER-ADDRESS";
    case 0x0013:
      return "DATA";
    case 0x0014:
      return "REALM";
    case 0x0015:
      return "NONCE";
    case 0x0016:
      return "XOR-RELAYED-ADDRESS";
    case 0x0017:
      return "REQUESTED-ADDRESS-FAMILY";
    case 0x0018:
      return "EVEN-PORT";
    case 0x0019:
      return "REQUESTED-TRANSPORT";
    case 0x001A:
      return "DONT-FRAGMENT";
    case 0x001C:
      return "MESSAGE-INTEGRITY-SHA256";
    case 0x001D:
      return "PASSWORD-ALGORITHM";
    case 0x001E:
      return "USERHASH";
    case 0x0020:
      return "XOR-MAPPED-ADDRESS";
    case 0x0022:
      return "RESERVATION-TOKEN";
    case 0x0024:
      return "PRIORITY";
    case 0x0025:
      return "USE-CANDIDATE";
    case 0x002A:
      return "CONNECTION-ID";
    case 0x8002:
      return "PASSWORD-ALGORITHMS";
    case 0x8003:
      return "ALTERNATE-DOMAIN";
    case 0x8022:
      return "SOFTWARE";
    case 0x8023:
      return "ALTERNATE-SERVER";
    case 0x8028:
      return "FINGERPRINT";
    case 0x8029:
      return "ICE-CONTROLLED";
    case 0x802A:
      return "ICE-CONTROLLING";
    default:
      // nullptr lets AttrName fall back to the type number in hex.
      return nullptr;
  }
}

}  // namespace

Expected<uint8_t> Reader::U8() {
  auto b = Bytes(1);
  if (!b) return b.Err();
  // Bytes has already advanced the position; on failure nothing has been consumed.
  return (*b)[0];
}

Expected<uint16_t> Reader::U16() {
  auto b = Bytes(2);
  if (!b) return b.Err();
  // Two bytes 0x01 0x02 give 0x0102.
  return static_cast<uint16_t>((*b)[0] << 8 | (*b)[1]);
}

Expected<uint32_t> Reader::U32() {
  auto b = Bytes(4);
  if (!b) return b.Err();
  // Each byte is widened to uint32_t before shifting, so a first byte of 0x80 or more is never
  // shifted inside a signed int.
  return uint32_t{(*b)[0]} << 24 | uint32_t{(*b)[1]} << 16 | uint32_t{(*b)[2]} << 8 | uint32_t{(*b)[3]};
}

Expected<std::span<const uint8_t>> Reader::Bytes(size_t n) {
  // The check comes before the position moves, so a failed read leaves the reader where it was and
  // callers can report it.
  if (n > Remaining()) return shortRead(n, Remaining());
  // A view into the caller's bytes, not a copy: it is valid only as long as they are.
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Expected<void> Reader::Skip(size_t n) {
  auto b = Bytes(n);
  if (!b) return b.Err();
  return {};
}

std::span<const uint8_t> Reader::Rest() {
  auto out = data_.subspan(pos_);
  // The reader is left at the end, so Remaining is then 0.
  pos_ = data_.size();
  return out;
}

// The method's twelve bits are split around the two class bits C0 (bit 4) and C1 (bit 8).
uint16_t MessageType(uint16_t method, Class cls) {
  // Allocate (0x003) as a success response (2) gives 0x0103: the method's low nibble stays, and
  // class bit 1 goes to bit 8. Binding as an error response gives 0x0111.
  auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((method & 0x000F) | (method & 0x0070) << 1 | (method & 0x0F80) << 2 | (c & 1) << 4 |
                               (c & 2) << 7);
}

uint16_t MethodOf(uint16_t type) {
  // The inverse of MessageType: 0x0103 gives 0x003. The two top bits land outside every mask and
  // are dropped.
  return static_cast<uint16_t>((type & 0x000F) | (type >> 1 & 0x0070) | (type >> 2 & 0x0F80));
}

// Bit 4 becomes class bit 0 and bit 8 becomes class bit 1: 0x0103 gives Success.
Class ClassOf(uint16_t type) { return static_cast<Class>((type >> 4 & 1) | (type >> 7 & 2)); }

std::string TypeText(uint16_t type) {
  auto method = MethodOf(type);
  const char* name = methodName(method);
  std::string out = name ? name : "0x" + hex(method);
  return out + " " + className(ClassOf(type));
}

std::string AttrName(uint16_t type) {
  const char* name = attrName(type);
  return name ? name : "0x" + hex(type);
}

Expected<TransactionID> NewTransactionID() {
  TransactionID id;
  size_t have = 0;
  while (have < id.size()) {
    // getrandom may fill fewer bytes than asked or be interrupted, so the loop keeps asking until
    // all 12 bytes are filled and retries on EINTR.
    ssize_t n = getrandom(id.data() + have, id.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WrapError("generate transaction ID", NewError(std::generic_category().message(errno)));
    }
    have += static_cast<size_t>(n);
  }
  return id;
}

std::array<uint8_t, HeaderSize> BindingRequest(const TransactionID& id) {
  // Zero-initialised, so the length field stays 0.
  std::array<uint8_t, HeaderSize> out{};
  put16(out.data(), MessageType(MethodBinding, Class::Request));
  put32(out.data() + CookieOffset, MagicCookie);
  std::copy(id.begin(), id.end(), out.begin() + TransactionIDOffset);
  return out;
}

const Attribute* Message::Find(uint16_t attrType) const {
  // A linear scan in wire order; a duplicate type yields its first occurrence.
  for (const auto& a : attributes) {
    if (a.type == attrType) return &a;
  }
  return nullptr;
}

Expected<Message> Decode(std::span<const uint8_t> data) {
  Reader r(data);
  auto type = r.U16();
  auto length = r.U16();
  auto cookie = r.U32();
  auto id = r.Bytes(TransactionIDSize);
  // All four reads are tried before this single check. A failed read consumes nothing, so any
  // input shorter than 20 bytes gives the one header text.
  if (!type || !length || !cookie || !id) return NewError(errors::Kind::Protocol, ShortHeader);
  if (*cookie != MagicCookie) {
    return badFormat("message", "cookie",
                     hex(*cookie) + " is invalid magic cookie (should be " + hex(MagicCookie) + ")");
  }
  Message msg;
  msg.type = *type;
  msg.length = *length;
  // Answers carry a handful of attributes; room for them up front saves regrowing the list.
  msg.attributes.reserve(8);
  std::copy(id->begin(), id->end(), msg.transactionID.begin());
  // Where the message ends, counted from its first byte; it is used both for the size error and
  // for attribute offsets.
  const size_t end = HeaderSize + msg.length;
  auto body = r.Bytes(msg.length);
  // Reports the whole input against the needed size: 30 bytes with a stated length of 16 give
  // "buffer length 30 is less than 36".
  if (!body) return bufferTooShort("message", data.size(), end, "message size");

  // One copy of the body, which the attributes' values view.
  std::shared_ptr<uint8_t[]> copy;
  // An empty body allocates nothing; the attribute reader then gets an empty span and the loop
  // does not run.
  if (!body->empty()) {
    copy = std::make_shared_for_overwrite<uint8_t[]>(body->size());
    std::copy(body->begin(), body->end(), copy.get());
  }
  // Stored in the message, so the attribute views stay valid for as long as any copy of the
  // message lives.
  msg.body_ = copy;
  Reader attrs(std::span<const uint8_t>(copy.get(), body->size()));
  while (attrs.Remaining() > 0) {
    // The attribute header's position from the start of the message: the first attribute sits at
    // 20. VerifyMessageIntegrity relies on this offset.
    const size_t offset = end - attrs.Remaining();
    const size_t left = attrs.Remaining();
    auto attrType = attrs.U16();
    auto attrLength = attrs.U16();
    // Fewer than 4 bytes left, for example 2 trailing bytes, cannot hold an attribute header.
    if (!attrType || !attrLength) return bufferTooShort("header", left, AttrHeaderSize, "header size");
    uint16_t t = *attrType == AttrXORMappedAddressAlt ? AttrXORMappedAddress : *attrType;
    // The value is padded to a multiple of 4 bytes, and the padding must be there too.
    size_t rounded = padded(*attrLength);
    auto value = attrs.Bytes(rounded);
    // Uses the bytes left after the header: a LIFETIME stating 4 bytes with only 3 left is
    // reported as 3 against 4.
    if (!value) return bufferTooShort("value", attrs.Remaining(), rounded, "value size for " + AttrName(t));
    auto stated = value->first(*attrLength);
    // The value views the shared copy without the padding.
    msg.attributes.push_back(Attribute{t, Bytes(stated.data(), stated.size()), offset});
  }
  return msg;
}

Expected<ipaddr::Endpoint> DecodeXORAddress(std::span<const uint8_t> value, const TransactionID& id) {
  Reader r(value);
  // The reserved byte is read with the family byte, so that a non-zero one makes a bad family.
  auto family = r.U16();
  if (!family) return NewError(errors::Kind::Protocol, UnexpectedEOF);
  if (*family != FamilyIPv4 && *family != FamilyIPv6) {
    return badFormat("xor-mapped address", "family", "bad value " + decimal(*family));
  }
  auto port = r.U16();
  // A value that stops after the port, with no address bytes at all, is rejected too.
  if (!port || r.Remaining() == 0) return NewError(errors::Kind::Protocol, UnexpectedEOF);
  // The address size follows the family, not the number of bytes present.
  size_t addrSize = *family == FamilyIPv4 ? 4 : 16;
  auto addrBytes = r.Rest();
  // More bytes than the family allows is an error; fewer are accepted.
  if (addrBytes.size() > addrSize) return NewError(errors::Kind::Protocol, SizeOverflow);

  // The port travels XOR'd with the top half of the cookie, the address with the cookie
  // followed by the transaction ID.
  std::array<uint8_t, 16> mask{};
  put32(mask.data(), MagicCookie);
  std::copy(id.begin(), id.end(), mask.begin() + 4);

  ipaddr::Endpoint ep;
  // Port 3478 (0x0D96) travels as 0x2C84: 0x0D96 XOR 0x2112.
  ep.port = static_cast<uint16_t>(*port ^ (MagicCookie >> 16));
  ep.ip.size = static_cast<uint8_t>(addrSize);
  // Only the bytes present are unmasked, each with the mask byte at its own position.
  for (size_t i = 0; i < addrBytes.size(); ++i) ep.ip.bytes[i] = addrBytes[i] ^ mask[i];
  return ep;
}

std::vector<uint8_t> EncodeXORAddress(const ipaddr::Endpoint& ep, const TransactionID& id) {
  // The family follows Is6, so an IPv4-mapped address is sent with family 2 and 16 bytes.
  const bool v6 = ep.ip.Is6();
  const size_t addrSize = v6 ? 16 : 4;
  // 4 bytes of family and port, then 4 or 16 address bytes: 8 or 20 in all.
  std::vector<uint8_t> out(4 + addrSize);
  put16(out.data(), v6 ? FamilyIPv6 : FamilyIPv4);
  put16(out.data() + 2, static_cast<uint16_t>(ep.port ^ (MagicCookie >> 16)));
  std::array<uint8_t, 16> mask{};
  put32(mask.data(), MagicCookie);
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  // An IPv4 address uses only the first 4 mask bytes, which are the cookie.
  for (size_t i = 0; i < addrSize; ++i) out[4 + i] = ep.ip.bytes[i] ^ mask[i];
  return out;
}

Expected<ipaddr::Endpoint> ReadXORMappedAddress(const Message& msg) {
  const Attribute* attr = msg.Find(AttrXORMappedAddress);
  if (!attr) return NewError(errors::Kind::Protocol, NotFound);
  return DecodeXORAddress(attr->value, msg.transactionID);
}

std::optional<ErrorCode> ReadErrorCode(const Attribute& attr) {
  Reader r(attr.value);
  // Skips the two reserved bytes that come before the class and number bytes.
  auto reserved = r.Skip(ErrorCodeReservedSize);
  auto cls = r.U8();
  auto number = r.U8();
  // All three reads are checked together; a value shorter than 4 bytes fails at least one of them.
  if (!reserved || !cls || !number) return std::nullopt;
  auto reason = r.Rest();
  // Some servers count the reason phrase's padding NULs inside the attribute length.
  while (!reason.empty() && reason.back() == 0) reason = reason.first(reason.size() - 1);
  // The whole class byte is used: class 4 and number 1 give 401.
  return ErrorCode{*cls * 100 + *number, std::string(reason.begin(), reason.end())};
}

std::string ErrorResponseText(const Message& msg) {
  std::string typeText = TypeText(msg.type);
  const auto* attr = msg.Find(AttrErrorCode);
  if (!attr) return typeText;
  auto ec = ReadErrorCode(*attr);
  if (!ec) return typeText;
  return typeText + " (error " + std::to_string(ec->code) + ": " + ec->reason + ")";
}

errors::Error ErrorResponseError(const Message& msg) {
  std::optional<ErrorCode> ec;
  if (const auto* attr = msg.Find(AttrErrorCode)) ec = ReadErrorCode(*attr);
  // Without a readable ERROR-CODE the error has the ErrorResponse kind but no code.
  if (!ec) return errors::NewError(errors::Kind::ErrorResponse, ErrorResponseText(msg));
  return errors::Error::Response(ec->code, ErrorResponseText(msg));
}

Builder::Builder(uint16_t type, const TransactionID& id) : buf_(HeaderSize, 0) {
  // The length is 0 until the first attribute is added.
  put16(buf_.data(), type);
  put32(buf_.data() + CookieOffset, MagicCookie);
  std::copy(id.begin(), id.end(), buf_.begin() + TransactionIDOffset);
}

void Builder::setLength(size_t attrBytes) {
  // The flag is set before the write, which keeps only the low 16 bits: 65540 bytes of attributes
  // show as 4.
  if (attrBytes > MaxAttrLength) tooLong_ = true;
  put16(buf_.data() + LengthOffset, static_cast<uint16_t>(attrBytes));
}

Builder& Builder::Add(uint16_t type, std::span<const uint8_t> value) {
  // A value longer than its 16-bit length field can describe is cut to fit, and the message
  // is marked as too long.
  if (value.size() > MaxAttrLength) {
    tooLong_ = true;
    value = value.first(MaxAttrLength);
  }
  size_t at = buf_.size();
  // resize zero-fills, which supplies the padding: a 5-byte value takes 4 + 8 bytes.
  buf_.resize(at + AttrHeaderSize + padded(value.size()), 0);
  put16(buf_.data() + at, type);
  // The stated length is the unpadded one.
  put16(buf_.data() + at + 2, static_cast<uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), buf_.begin() + static_cast<std::ptrdiff_t>(at + AttrHeaderSize));
  // Rewritten after every attribute, so the header always matches the buffer.
  setLength(buf_.size() - HeaderSize);
  return *this;
}

Builder& Builder::Add(uint16_t type, std::string_view value) {
  return Add(type, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

Builder& Builder::AddUint32(uint16_t type, uint32_t value) {
  // The four bytes are written big-endian.
  uint8_t bytes[4];
  put32(bytes, value);
  return Add(type, bytes);
}

// The length field must already count the MESSAGE-INTEGRITY attribute when the HMAC is taken.
Builder& Builder::AddMessageIntegrity(const IntegrityKey& key) {
  // For example, with 28 bytes already built, the length is set to 8 + 24 = 32 before the HMAC is
  // taken over those 28 bytes.
  setLength(buf_.size() - HeaderSize + IntegrityAttrSize);
  auto digest = key.HMAC(buf_);
  // Add sets the same length again once the digest is in.
  return Add(AttrMessageIntegrity, digest);
}

Builder& Builder::AddMessageIntegrity(std::span<const uint8_t> key) { return AddMessageIntegrity(IntegrityKey(key)); }

IntegrityKey::IntegrityKey(std::span<const uint8_t> key) {
  // The keyed nettle context is kept as raw bytes; the assert guarantees it fits state_.
  static_assert(sizeof(hmac_sha1_ctx) <= sizeof state_);
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, key.size(), key.data());
  std::memcpy(state_.data(), &ctx, sizeof ctx);
  // The stack copy holds key material, so it is wiped once it has been copied out.
  explicit_bzero(&ctx, sizeof ctx);
}

IntegrityKey::~IntegrityKey() { explicit_bzero(state_.data(), state_.size()); }

// A copy carries the keyed state, not the key, and is wiped in its own destructor.
IntegrityKey::IntegrityKey(const IntegrityKey& other) : state_(other.state_) {}

IntegrityKey& IntegrityKey::operator=(const IntegrityKey& other) {
  state_ = other.state_;
  return *this;
}

std::array<uint8_t, IntegritySize> IntegrityKey::HMAC(std::span<const uint8_t> data) const { return HMAC(data, {}); }

// Two updates give the same digest as hashing the two spans joined, so verification needs no
// joined buffer.
std::array<uint8_t, IntegritySize> IntegrityKey::HMAC(std::span<const uint8_t> head,
                                                      std::span<const uint8_t> tail) const {
  hmac_sha1_ctx ctx;
  // Each call works on a copy of the keyed state, so the key stays ready for the next message and
  // the method can stay const.
  std::memcpy(&ctx, state_.data(), sizeof ctx);
  hmac_sha1_update(&ctx, head.size(), head.data());
  hmac_sha1_update(&ctx, tail.size(), tail.data());
  std::array<uint8_t, IntegritySize> digest;
  hmac_sha1_digest(&ctx, digest.size(), digest.data());
  explicit_bzero(&ctx, sizeof ctx);
  return digest;
}

// The length field must already count the FINGERPRINT attribute when the CRC is taken.
Builder& Builder::AddFingerprint() {
  // The length counts the 8-byte FINGERPRINT attribute before the CRC is taken over the current
  // bytes.
  setLength(buf_.size() - HeaderSize + FingerprintAttrSize);
  // zlib's standard CRC-32 starting from 0, taken over the header and every attribute so far.
  uLong crc = crc32(0L, buf_.data(), static_cast<uInt>(buf_.size()));
  return AddUint32(AttrFingerprint, static_cast<uint32_t>(crc) ^ FingerprintXOR);
}

std::array<uint8_t, 16> LongTermKey(std::string_view user, std::string_view realm, std::string_view password) {
  // The input and the hash's state hold the password: both are wiped, whichever way this ends.
  std::string input;
  // +2 for the two colons: with this capacity reserved, the appends never reallocate, so the
  // region WipeOnExit holds is the one that receives the password.
  input.reserve(user.size() + realm.size() + password.size() + 2);
  secret::WipeOnExit wipeInput(input.data(), input.capacity());
  input.append(user).append(":").append(realm).append(":").append(password);
  md5_ctx ctx;
  // The MD5 state has absorbed the password, so it is wiped on exit as well.
  secret::WipeOnExit wipeCtx(&ctx, sizeof ctx);
  md5_init(&ctx);
  md5_update(&ctx, input.size(), reinterpret_cast<const uint8_t*>(input.data()));
  std::array<uint8_t, 16> key;
  md5_digest(&ctx, key.size(), key.data());
  return key;
}

std::optional<bool> VerifyMessageIntegrity(std::span<const uint8_t> raw, const Message& msg,
                                           std::span<const uint8_t> key) {
  // Keys a temporary IntegrityKey for this single check.
  return VerifyMessageIntegrity(raw, msg, IntegrityKey(key));
}

std::optional<bool> VerifyMessageIntegrity(std::span<const uint8_t> raw, const Message& msg, const IntegrityKey& key) {
  const Attribute* attr = msg.Find(AttrMessageIntegrity);
  if (!attr) return std::nullopt;
  // A digest of the wrong size, or an offset outside the header or past raw, is a mismatch rather
  // than an absence.
  if (attr->value.size() != IntegritySize || attr->offset < HeaderSize || attr->offset > raw.size()) return false;
  // The HMAC covers everything before the attribute, with the length field ending right
  // after it: attributes that follow (FINGERPRINT) are not counted.
  std::array<uint8_t, HeaderSize> header;
  // Works on a copy, so raw itself is never modified.
  std::copy(raw.begin(), raw.begin() + HeaderSize, header.begin());
  // For MESSAGE-INTEGRITY at offset 20, the length becomes 20 + 24 - 20 = 24, whatever follows the
  // attribute.
  put16(header.data() + LengthOffset, static_cast<uint16_t>(attr->offset + IntegrityAttrSize - HeaderSize));
  // The tail is the attribute bytes between the header and MESSAGE-INTEGRITY.
  auto digest = key.HMAC(header, raw.subspan(HeaderSize, attr->offset - HeaderSize));
  // memeql_sec compares all 20 bytes, whatever their contents.
  return memeql_sec(digest.data(), attr->value.data(), IntegritySize) != 0;
}

std::string Base64(std::span<const uint8_t> data) {
  // Sized with padding included: 16 bytes encode to 24 characters.
  std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
  base64_encode_raw(out.data(), data.size(), data.data());
  return out;
}

}  // namespace stunmsg
