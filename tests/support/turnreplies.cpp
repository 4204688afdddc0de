/*
 * Builds canned STUN and TURN replies for fake servers: each function starts a stunmsg::Builder
 * with a message type and a transaction ID, adds attributes, and returns the encoded bytes. The
 * signed replies use FakeKey, the long-term key made from FakeUser, FakeRealm and FakePassword,
 * and challenges carry FakeNonce and FakeRealm. PadTo lets a test grow a message to an exact total
 * size. WellBehavedAnswer strings these together into a minimal Allocate exchange.
 */
#include "tests/support/turnreplies.h"

#include <algorithm>

namespace testsupport {
namespace {

// Unknown to every server, and above 0x7fff, so that a receiver may skip it.
constexpr uint16_t AttrUnknownOptional = 0x8055;
constexpr size_t IntegrityAttrSize = stunmsg::AttrHeaderSize + 20;  // header and HMAC-SHA1
constexpr uint8_t PaddingByte = 0x41;
constexpr size_t ErrorCodeHeaderSize = 4;  // reserved, class and number

// Worked out once, at static initialisation, from each method and class.
const uint16_t bindingSuccessType = stunmsg::MessageType(stunmsg::MethodBinding, stunmsg::Class::Success);
const uint16_t allocateSuccessType = stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Success);
const uint16_t allocateErrorType = stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Error);
const uint16_t refreshSuccessType = stunmsg::MessageType(stunmsg::MethodRefresh, stunmsg::Class::Success);
const uint16_t refreshErrorType = stunmsg::MessageType(stunmsg::MethodRefresh, stunmsg::Class::Error);

// clang-format off
const Bytes lifetime0 = {
    0x00, 0x00, 0x00, 0x00,  // 0 s: release
};
// clang-format on

}  // namespace

// clang-format off
const Bytes XORMapped192 = {
    0x00, 0x01, 0x2c, 0x84,  // IPv4, port 3478
    0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1
};

const Bytes Lifetime600 = {
    0x00, 0x00, 0x02, 0x58,  // 600 s
};
// clang-format on

std::array<uint8_t, 16> FakeKey() { return stunmsg::LongTermKey(FakeUser, FakeRealm, FakePassword); }

Request ParseRequest(const Bytes& bytes) {
  auto m = stunmsg::Decode(bytes);
  // Bytes that do not decode give a value-initialised Request.
  if (!m) return {};
  // authenticated only means that a USERNAME attribute is present; no integrity is checked here.
  return {*m, m->Find(stunmsg::AttrUsername) != nullptr};
}

stunmsg::TransactionID TransactionIDOf(const Bytes& request) {
  // The transaction ID is the last part of the header; a request shorter than the header leaves
  // the ID zeroed.
  constexpr size_t idOffset = stunmsg::HeaderSize - stunmsg::TransactionIDSize;
  stunmsg::TransactionID id{};
  if (request.size() >= stunmsg::HeaderSize) std::copy_n(request.begin() + idOffset, id.size(), id.begin());
  return id;
}

Bytes XORRelayedAddress(uint16_t port, uint8_t family) {
  // The port is XORed with the cookie's top 16 bits: 3478 is 0x0D96, and 0x0D96 XOR 0x2112 gives
  // 0x2C84.
  const auto xport = static_cast<uint16_t>(port ^ (stunmsg::MagicCookie >> 16));
  const auto portHigh = static_cast<uint8_t>(xport >> 8);
  const auto portLow = static_cast<uint8_t>(xport);
  // clang-format off
  return {
      0x00, family, portHigh, portLow,                      // reserved, family, port XOR 0x2112
      0x7f ^ 0x21, 0x00 ^ 0x12, 0x00 ^ 0xa4, 0x01 ^ 0x42,  // 127.0.0.1 XOR the cookie
  };
  // clang-format on
}

Bytes ErrorCodeValue(int code, std::string_view reason) {
  // Two reserved bytes stay zero; the class byte and the number byte follow.
  Bytes v(ErrorCodeHeaderSize + reason.size(), 0);
  // The code is split into class and number: 401 gives 4 and 1, and 438 gives 4 and 38.
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  std::copy(reason.begin(), reason.end(), v.begin() + ErrorCodeHeaderSize);
  return v;
}

void PadTo(stunmsg::Builder& b, size_t total, size_t after) {
  // The padding value fills what remains: total, less the bytes built so far, less this
  // attribute's own header, less after, which is kept for attributes still to come; total must
  // leave room for all of these, since the arithmetic is unsigned.
  b.Add(AttrUnknownOptional, Bytes(total - b.Bytes().size() - stunmsg::AttrHeaderSize - after, PaddingByte));
}

Bytes Unauthorized(const stunmsg::TransactionID& id, const Challenge& challenge) {
  stunmsg::Builder b(allocateErrorType, id);
  b.Add(stunmsg::AttrErrorCode, ErrorCodeValue(401, "Unauthorized"));
  if (challenge.withNonce) b.Add(stunmsg::AttrNonce, std::string_view(FakeNonce));
  b.Add(stunmsg::AttrRealm, std::string_view(FakeRealm));
  if (challenge.padTo > 0) PadTo(b, challenge.padTo);
  return b.Bytes();
}

Bytes BindingSuccess(const stunmsg::TransactionID& id, std::span<const uint8_t> xorMapped, size_t padTo) {
  stunmsg::Builder b(bindingSuccessType, id);
  b.Add(stunmsg::AttrXORMappedAddress, xorMapped);
  if (padTo > 0) PadTo(b, padTo);
  return b.Bytes();
}

Bytes AllocateSuccess(const stunmsg::TransactionID& id, const Grant& grant) {
  stunmsg::Builder b(allocateSuccessType, id);
  b.Add(stunmsg::AttrXORRelayedAddress, grant.relayed);
  if (grant.lifetime) b.Add(stunmsg::AttrLifetime, *grant.lifetime);
  if (grant.withRealmAndNonce) {
    b.Add(stunmsg::AttrRealm, std::string_view(FakeRealm)).Add(stunmsg::AttrNonce, std::string_view(FakeNonce));
  }
  // Room is kept for MESSAGE-INTEGRITY so that the finished message comes to padTo once it is
  // appended.
  if (grant.padTo > 0) PadTo(b, grant.padTo, grant.integrity == Integrity::None ? 0 : IntegrityAttrSize);
  if (grant.integrity == Integrity::None) return b.Bytes();
  auto key = FakeKey();
  // One flipped key bit yields an HMAC that fails against the real key.
  if (grant.integrity == Integrity::Wrong) key[0] ^= 1;
  return b.AddMessageIntegrity(key).Bytes();
}

Bytes AllocateError(const stunmsg::TransactionID& id, std::span<const uint8_t> errorCode) {
  stunmsg::Builder b(allocateErrorType, id);
  b.Add(stunmsg::AttrErrorCode, errorCode);
  return b.Bytes();
}

Bytes RefreshSuccess(const stunmsg::TransactionID& id) {
  // lifetime0 is the zero lifetime that answers a release.
  return stunmsg::Builder(refreshSuccessType, id).Add(stunmsg::AttrLifetime, lifetime0).Bytes();
}

Bytes RefreshError(const stunmsg::TransactionID& id, int code, std::string_view reason,
                   std::optional<std::string_view> nonce) {
  stunmsg::Builder b(refreshErrorType, id);
  b.Add(stunmsg::AttrErrorCode, ErrorCodeValue(code, reason));
  // NONCE and REALM are added together, or neither.
  if (nonce) b.Add(stunmsg::AttrNonce, *nonce).Add(stunmsg::AttrRealm, std::string_view(FakeRealm));
  return b.Bytes();
}

Bytes SignedSuccess(uint16_t method, const stunmsg::TransactionID& id) {
  stunmsg::Builder b(stunmsg::MessageType(method, stunmsg::Class::Success), id);
  // The fingerprint goes last so that it also covers the integrity attribute.
  b.AddMessageIntegrity(FakeKey()).AddFingerprint();
  return b.Bytes();
}

Bytes ErrorResponse(uint16_t method, const stunmsg::TransactionID& id, int code, std::string_view reason) {
  stunmsg::Builder b(stunmsg::MessageType(method, stunmsg::Class::Error), id);
  b.Add(stunmsg::AttrErrorCode, ErrorCodeValue(code, reason));
  return b.Bytes();
}

Bytes AlternateServerValue(const ipaddr::Endpoint& ep) {
  const bool v6 = ep.ip.Is6();
  const size_t size = v6 ? 16 : 4;
  // A plain, unXORed address: a reserved byte, family 1 for IPv4 or 2 for IPv6, the port with its
  // high byte first, then 4 or 16 address bytes.
  Bytes v(4 + size, 0);
  v[1] = v6 ? 2 : 1;
  v[2] = static_cast<uint8_t>(ep.port >> 8);
  v[3] = static_cast<uint8_t>(ep.port);
  std::copy_n(ep.ip.bytes.begin(), size, v.begin() + 4);
  return v;
}

Bytes TryAlternate(const stunmsg::TransactionID& id, const ipaddr::Endpoint& alternate) {
  stunmsg::Builder b(allocateErrorType, id);
  b.Add(stunmsg::AttrErrorCode, ErrorCodeValue(300, "Try Alternate"))
      .Add(AttrAlternateServer, AlternateServerValue(alternate))
      .AddMessageIntegrity(FakeKey());
  return b.Bytes();
}

Bytes StaleNonce(uint16_t method, const stunmsg::TransactionID& id, std::string_view nonce) {
  stunmsg::Builder b(stunmsg::MessageType(method, stunmsg::Class::Error), id);
  b.Add(stunmsg::AttrErrorCode, ErrorCodeValue(438, "Stale Nonce"))
      .Add(stunmsg::AttrNonce, nonce)
      .Add(stunmsg::AttrRealm, std::string_view(FakeRealm));
  return b.Bytes();
}

Bytes DataIndication(const ipaddr::Endpoint& peer, std::span<const uint8_t> data) {
  const stunmsg::TransactionID id{0x44};  // any: nobody answers an indication
  stunmsg::Builder b(stunmsg::MessageType(stunmsg::MethodData, stunmsg::Class::Indication), id);
  // The indication's own ID is passed to the XOR encoding of the peer address.
  b.Add(stunmsg::AttrXORPeerAddress, stunmsg::EncodeXORAddress(peer, id)).Add(stunmsg::AttrData, data);
  return b.Bytes();
}

std::optional<Bytes> WellBehavedAnswer(const Bytes& request) {
  Request r = ParseRequest(request);
  // Only Allocate requests get an answer; any other method gives nullopt.
  if (stunmsg::MethodOf(r.msg.type) != stunmsg::MethodAllocate) return std::nullopt;
  // A request without a USERNAME gets the 401 challenge, and the retry that carries one gets the
  // grant.
  return r.authenticated ? AllocateSuccess(r.msg.transactionID) : Unauthorized(r.msg.transactionID);
}

}  // namespace testsupport
