// Canned answers of fake STUN and TURN servers, and reading the requests they get.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/fakeserver.h"

namespace testsupport {

// The credentials the fake TURN servers take, and the REALM and NONCE they hand out.
inline constexpr const char* FakeUser = "alice";
inline constexpr const char* FakePassword = "not-the-real-one";
inline constexpr const char* FakeRealm = "fake.example";
inline constexpr const char* FakeNonce = "0123456789abcdef";

// The long-term key of FakeUser, FakeRealm and FakePassword.
std::array<uint8_t, 16> FakeKey();

// A request as a fake server sees it. Bytes that do not decode give an empty message (type 0).
struct Request {
  stunmsg::Message msg;
  bool authenticated = false;  // it carries a USERNAME
};
Request ParseRequest(const Bytes& bytes);

// The transaction ID of raw request bytes, without decoding them; zeros below 20 bytes.
stunmsg::TransactionID TransactionIDOf(const Bytes& request);

// XOR-RELAYED-ADDRESS value of 127.0.0.1:port, with the family byte as given (1 is IPv4).
Bytes XORRelayedAddress(uint16_t port, uint8_t family = 1);
// XOR-MAPPED-ADDRESS value of 192.0.2.1:3478, the address of RFC 5769's sample.
extern const Bytes XORMapped192;
// LIFETIME value of 600 s.
extern const Bytes Lifetime600;
// ERROR-CODE value: code / 100 in the class byte, code % 100 in the number byte, then the
// reason as given (a NUL in it stays).
Bytes ErrorCodeValue(int code, std::string_view reason);

// Adds an unknown comprehension-optional attribute to b, sized so that the message is total
// bytes long once after more bytes have been added behind it.
void PadTo(stunmsg::Builder& b, size_t total, size_t after = 0);

// The 401 to an Allocate: ERROR-CODE, NONCE unless left out, REALM, then padding when padTo
// is above 0.
struct Challenge {
  bool withNonce = true;
  size_t padTo = 0;
};
Bytes Unauthorized(const stunmsg::TransactionID& id, const Challenge& challenge = {});

// The Binding success: XOR-MAPPED-ADDRESS of the value as given, then padding when padTo is
// above 0.
Bytes BindingSuccess(const stunmsg::TransactionID& id, std::span<const uint8_t> xorMapped, size_t padTo = 0);

// The Allocate success: XOR-RELAYED-ADDRESS, LIFETIME unless left out, REALM and NONCE when
// asked for, padding when padTo is above 0, and MESSAGE-INTEGRITY under FakeKey(), under a key
// with one bit flipped, or none.
enum class Integrity { Right, Wrong, None };
struct Grant {
  Bytes relayed = XORRelayedAddress(50000);
  std::optional<Bytes> lifetime = Lifetime600;
  Integrity integrity = Integrity::Right;
  size_t padTo = 0;
  bool withRealmAndNonce = false;  // FakeRealm and FakeNonce, as a 401 would hand them out
};
Bytes AllocateSuccess(const stunmsg::TransactionID& id, const Grant& grant = {});

// An Allocate error response whose only attribute is an ERROR-CODE of the given value bytes.
Bytes AllocateError(const stunmsg::TransactionID& id, std::span<const uint8_t> errorCode);

// The Refresh success: a LIFETIME of 0, as to a release.
Bytes RefreshSuccess(const stunmsg::TransactionID& id);

// A success response of method (CreatePermission, ChannelBind) signed with FakeKey(), then
// FINGERPRINT.
Bytes SignedSuccess(uint16_t method, const stunmsg::TransactionID& id);

// An error response of method with the ERROR-CODE of code and reason alone.
Bytes ErrorResponse(uint16_t method, const stunmsg::TransactionID& id, int code, std::string_view reason);

// A Refresh error response: ERROR-CODE of code and reason, then, when a nonce is given, that
// NONCE and FakeRealm's REALM.
Bytes RefreshError(const stunmsg::TransactionID& id, int code, std::string_view reason,
                   std::optional<std::string_view> nonce);

// ALTERNATE-SERVER (0x8023) value of ep: a reserved byte, the family (1 or 2), the port and the
// address, not XOR'd, as MAPPED-ADDRESS is written.
inline constexpr uint16_t AttrAlternateServer = 0x8023;
Bytes AlternateServerValue(const ipaddr::Endpoint& ep);

// The 300 (Try Alternate) to an Allocate: ERROR-CODE, ALTERNATE-SERVER of alternate, then
// MESSAGE-INTEGRITY under FakeKey(), as the answer to a signed request carries it.
Bytes TryAlternate(const stunmsg::TransactionID& id, const ipaddr::Endpoint& alternate);

// A 438 (Stale Nonce) error response of method with a new NONCE and FakeRealm's REALM, which
// a client retries with.
Bytes StaleNonce(uint16_t method, const stunmsg::TransactionID& id, std::string_view nonce);

// A Data indication: XOR-PEER-ADDRESS of peer and DATA, as a server relays what peer sent.
Bytes DataIndication(const ipaddr::Endpoint& peer, std::span<const uint8_t> data);

// What a well-behaved TURN server answers to an Allocate: the 401 without a USERNAME, the
// default grant with one. nullopt for anything that is not an Allocate.
std::optional<Bytes> WellBehavedAnswer(const Bytes& request);

}  // namespace testsupport
