// STUN message codec: build and decode messages, XOR addresses, integrity and fingerprint.
// Waiting: nothing here waits; pure functions on bytes (and the system's random source).
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/ipaddr/ipaddr.h"

namespace stunmsg {

using errors::Expected;

inline constexpr size_t HeaderSize = 20;
inline constexpr size_t AttrHeaderSize = 4;
inline constexpr uint32_t MagicCookie = 0x2112A442;
inline constexpr uint32_t FingerprintXOR = 0x5354554e;
inline constexpr size_t TransactionIDSize = 12;

using TransactionID = std::array<uint8_t, TransactionIDSize>;

// Reads big-endian fields front to back from bytes it does not own, never past their end.
// A read that wants more than remains fails with "need 4 bytes, have 3" and consumes nothing;
// the caller wraps that with the field's name. One thread at a time, like any plain value.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  Expected<uint8_t> U8();
  Expected<uint16_t> U16();
  Expected<uint32_t> U32();
  // The next n bytes, as a view into the reader's data.
  Expected<std::span<const uint8_t>> Bytes(size_t n);
  Expected<void> Skip(size_t n);
  // All that remains, possibly nothing; the reader is then at the end.
  std::span<const uint8_t> Rest();
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Methods and classes.
inline constexpr uint16_t MethodBinding = 0x001;
inline constexpr uint16_t MethodAllocate = 0x003;
inline constexpr uint16_t MethodRefresh = 0x004;
inline constexpr uint16_t MethodSend = 0x006;
inline constexpr uint16_t MethodData = 0x007;
inline constexpr uint16_t MethodCreatePermission = 0x008;
inline constexpr uint16_t MethodChannelBind = 0x009;
enum class Class : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

// Attribute types.
inline constexpr uint16_t AttrMappedAddress = 0x0001;
inline constexpr uint16_t AttrUsername = 0x0006;
inline constexpr uint16_t AttrMessageIntegrity = 0x0008;
inline constexpr uint16_t AttrErrorCode = 0x0009;
inline constexpr uint16_t AttrChannelNumber = 0x000C;
inline constexpr uint16_t AttrLifetime = 0x000D;
inline constexpr uint16_t AttrXORPeerAddress = 0x0012;
inline constexpr uint16_t AttrData = 0x0013;
inline constexpr uint16_t AttrRealm = 0x0014;
inline constexpr uint16_t AttrNonce = 0x0015;
inline constexpr uint16_t AttrXORRelayedAddress = 0x0016;
inline constexpr uint16_t AttrRequestedTransport = 0x0019;
inline constexpr uint16_t AttrXORMappedAddress = 0x0020;
inline constexpr uint16_t AttrXORMappedAddressAlt = 0x8020;  // read as 0x0020
inline constexpr uint16_t AttrSoftware = 0x8022;
inline constexpr uint16_t AttrFingerprint = 0x8028;

// The 16-bit message type of a method and class, by the RFC 5389 bit layout.
uint16_t MessageType(uint16_t method, Class cls);
// The method and class of a message type; the two top bits are ignored.
uint16_t MethodOf(uint16_t type);
Class ClassOf(uint16_t type);

// "Binding success response"; unknown methods as "0x%x" ("0x2 success response").
std::string TypeText(uint16_t type);
// "XOR-MAPPED-ADDRESS"; unknown types as "0x%x" ("0x802b").
std::string AttrName(uint16_t type);

// 12 bytes from getrandom(2).
Expected<TransactionID> NewTransactionID();

// The 20-byte Binding request: type 0x0001, length 0, cookie, transaction ID.
std::array<uint8_t, HeaderSize> BindingRequest(const TransactionID& id);

// The bytes of an attribute's value: a view that compares by content, with any contiguous bytes.
class Bytes : public std::span<const uint8_t> {
 public:
  using std::span<const uint8_t>::span;
  template <class R>
  requires std::convertible_to<const R&, std::span<const uint8_t>>
  friend bool operator==(Bytes a, const R& b) {
    const std::span<const uint8_t> other = b;
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin());
  }
};

struct Attribute {
  uint16_t type;  // 0x8020 already mapped to 0x0020
  Bytes value;    // exactly the stated length, padding dropped
  size_t offset;  // of the attribute header, from the start of the message
};

// A decoded message. It holds one copy of its attributes' bytes, shared by its copies, which
// the attributes' values view: decoding allocates the same whatever the number of attributes.
struct Message {
  uint16_t type = 0;
  uint16_t length = 0;  // the header's message length
  TransactionID transactionID{};
  std::vector<Attribute> attributes;  // wire order

  // The first attribute of the type, or nullptr.
  const Attribute* Find(uint16_t type) const;

 private:
  friend Expected<Message> Decode(std::span<const uint8_t> data);
  std::shared_ptr<const uint8_t[]> body_;
};

// Decodes a message with the program's checks and texts:
// "unexpected EOF: not enough bytes to read header",
// "BadFormat for message/cookie: %x is invalid magic cookie (should be %x)",
// "BadFormat for attribute/message: buffer length %d is less than %d (expected message size)",
// "BadFormat for attribute/header: buffer length %d is less than %d (expected header size)",
// "BadFormat for attribute/value: buffer length %d is less than %d (expected value size for %s)".
// Bytes beyond 20 + length are ignored.
Expected<Message> Decode(std::span<const uint8_t> data);

// Reads an XOR'd address attribute value (XOR-MAPPED-ADDRESS, XOR-RELAYED-ADDRESS):
// "unexpected EOF", "BadFormat for xor-mapped address/family: bad value %d",
// "attribute size overflow". Short address bytes lead and the rest is zero.
Expected<ipaddr::Endpoint> DecodeXORAddress(std::span<const uint8_t> value, const TransactionID& id);

// The value of an XOR'd address attribute (XOR-PEER-ADDRESS, XOR-MAPPED-ADDRESS): family 1 for
// a 4-byte address, 2 for a 16-byte one (an IPv4-mapped address stays IPv6), 8 or 20 bytes; the
// zone is not carried. An endpoint without an address encodes as IPv4 0.0.0.0.
std::vector<uint8_t> EncodeXORAddress(const ipaddr::Endpoint& ep, const TransactionID& id);

// The first XOR-MAPPED-ADDRESS (0x0020 or 0x8020) of msg; "attribute not found" when none.
Expected<ipaddr::Endpoint> ReadXORMappedAddress(const Message& msg);

// ERROR-CODE: the code (the whole class byte * 100 + the number byte) and the reason phrase
// with trailing NUL bytes dropped; nullopt when the value is shorter than 4 bytes.
struct ErrorCode {
  int code;
  std::string reason;
};
std::optional<ErrorCode> ReadErrorCode(const Attribute& attr);
// The text of an error response: "Allocate error response (error 401: Unauthorized)", or the
// type's text alone when it carries no readable ERROR-CODE.
std::string ErrorResponseText(const Message& msg);
// The error response msg as an error: kind ErrorResponse, its code when ERROR-CODE is readable,
// ErrorResponseText as its text.
errors::Error ErrorResponseError(const Message& msg);

// The STUN and TURN error codes that decisions are made on.
struct Code {
  static constexpr int TryAlternate = 300;
  static constexpr int BadRequest = 400;
  static constexpr int Unauthorized = 401;
  static constexpr int Forbidden = 403;
  static constexpr int UnknownAttribute = 420;
  static constexpr int AllocationMismatch = 437;
  static constexpr int StaleNonce = 438;
  static constexpr int AddressFamilyNotSupported = 440;
  static constexpr int WrongCredentials = 441;
  static constexpr int UnsupportedTransportProtocol = 442;
  static constexpr int AllocationQuotaReached = 486;
  static constexpr int ServerError = 500;
  static constexpr int InsufficientCapacity = 508;
};

// Builds a message attribute by attribute. Attributes are padded to 4 bytes with zeros.
class Builder {
 public:
  Builder(uint16_t type, const TransactionID& id);
  Builder& Add(uint16_t type, std::span<const uint8_t> value);
  Builder& Add(uint16_t type, std::string_view value);
  Builder& AddUint32(uint16_t type, uint32_t value);
  // MESSAGE-INTEGRITY: HMAC-SHA1 under key over the message so far, length counting it.
  Builder& AddMessageIntegrity(std::span<const uint8_t> key);
  Builder& AddMessageIntegrity(const class IntegrityKey& key);
  // FINGERPRINT: CRC-32 of the message so far, length counting it, XOR 0x5354554e.
  Builder& AddFingerprint();
  const std::vector<uint8_t>& Bytes() const { return buf_; }
  // True when a value or the whole message did not fit its 16-bit length field; the bytes
  // are then not a valid message and must not be sent.
  bool TooLong() const { return tooLong_; }

 private:
  void setLength(size_t attrBytes);
  std::vector<uint8_t> buf_;
  bool tooLong_ = false;
};

// The long-term credential key: MD5 of "user:realm:password", bytes as given.
std::array<uint8_t, 16> LongTermKey(std::string_view user, std::string_view realm, std::string_view password);

// Verifies the first MESSAGE-INTEGRITY of msg (decoded from raw) under key: true when it
// is present and matches; false when it does not match; nullopt when there is none.
// A key for MESSAGE-INTEGRITY, keyed into HMAC-SHA1 once: a client signs and checks several
// messages under one long-term key. Its state is wiped when it goes away.
class IntegrityKey {
 public:
  explicit IntegrityKey(std::span<const uint8_t> key);
  ~IntegrityKey();
  IntegrityKey(const IntegrityKey& other);
  IntegrityKey& operator=(const IntegrityKey& other);
  // The HMAC-SHA1 of data under the key.
  std::array<uint8_t, 20> HMAC(std::span<const uint8_t> data) const;
  // The HMAC-SHA1 of head followed by tail, without joining them.
  std::array<uint8_t, 20> HMAC(std::span<const uint8_t> head, std::span<const uint8_t> tail) const;

 private:
  alignas(16) std::array<uint8_t, 320> state_;  // nettle's hmac_sha1_ctx after the key was set
};

std::optional<bool> VerifyMessageIntegrity(std::span<const uint8_t> raw, const Message& msg, const IntegrityKey& key);
std::optional<bool> VerifyMessageIntegrity(std::span<const uint8_t> raw, const Message& msg,
                                           std::span<const uint8_t> key);

// Standard Base64 (RFC 4648) of bytes, no line breaks.
std::string Base64(std::span<const uint8_t> data);

}  // namespace stunmsg
