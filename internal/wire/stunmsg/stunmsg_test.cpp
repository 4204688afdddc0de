#include "internal/wire/stunmsg/stunmsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

namespace stunmsg {
namespace {

using Bytes = std::vector<uint8_t>;

// clang-format off
// Captured from coturn 4.6.1 on loopback.
constexpr TransactionID bindingID = {
    0x3e, 0xe0, 0x04, 0xa9,  // transaction ID
    0x23, 0x2a, 0xb8, 0xf5,  // transaction ID, continued
    0x91, 0x58, 0xb3, 0xd2,  // transaction ID, continued
};
constexpr uint8_t bindingRequest[] = {
    0x00, 0x01, 0x00, 0x00,  // Binding request, no attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x3e, 0xe0, 0x04, 0xa9,  // transaction ID
    0x23, 0x2a, 0xb8, 0xf5,  // transaction ID, continued
    0x91, 0x58, 0xb3, 0xd2,  // transaction ID, continued
};
constexpr uint8_t bindingSuccess[] = {
    0x01, 0x01, 0x00, 0x48,  // Binding success response, 72 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x3e, 0xe0, 0x04, 0xa9,  // transaction ID
    0x23, 0x2a, 0xb8, 0xf5,  // transaction ID, continued
    0x91, 0x58, 0xb3, 0xd2,  // transaction ID, continued
    0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS, 8 bytes
    0x00, 0x01, 0xc2, 0xa6,  // IPv4, port 58292
    0x5e, 0x12, 0xa4, 0x43,  // 127.0.0.1
    0x00, 0x01, 0x00, 0x08,  // MAPPED-ADDRESS, 8 bytes
    0x00, 0x01, 0xe3, 0xb4,  // IPv4, port 58292
    0x7f, 0x00, 0x00, 0x01,  // 127.0.0.1
    0x80, 0x2b, 0x00, 0x08,  // RESPONSE-ORIGIN, 8 bytes
    0x00, 0x01, 0x0d, 0x96,  // IPv4, port 3478
    0x7f, 0x00, 0x00, 0x01,  // 127.0.0.1
    0x80, 0x2c, 0x00, 0x08,  // OTHER-ADDRESS, 8 bytes
    0x00, 0x01, 0x0d, 0x97,  // IPv4, port 3479
    0x7f, 0x00, 0x00, 0x01,  // 127.0.0.1
    0x80, 0x22, 0x00, 0x14,  // SOFTWARE, 20 bytes
    0x43, 0x6f, 0x74, 0x75,  // "Cotu"
    0x72, 0x6e, 0x2d, 0x34,  // "rn-4"
    0x2e, 0x36, 0x2e, 0x31,  // ".6.1"
    0x20, 0x27, 0x47, 0x6f,  // " 'Go"
    0x72, 0x73, 0x74, 0x27,  // "rst'"
};

constexpr TransactionID allocate1ID = {
    0x45, 0x8f, 0x02, 0x8a,  // transaction ID
    0x92, 0x98, 0x92, 0xd4,  // transaction ID, continued
    0xf5, 0x43, 0x56, 0x8e,  // transaction ID, continued
};
// The captured first Allocate, with the FINGERPRINT that we add.
constexpr uint8_t allocate1[] = {
    0x00, 0x03, 0x00, 0x10,  // Allocate request, 16 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x45, 0x8f, 0x02, 0x8a,  // transaction ID
    0x92, 0x98, 0x92, 0xd4,  // transaction ID, continued
    0xf5, 0x43, 0x56, 0x8e,  // transaction ID, continued
    0x00, 0x19, 0x00, 0x04,  // REQUESTED-TRANSPORT, 4 bytes
    0x11, 0x00, 0x00, 0x00,  // UDP
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT, 4 bytes
    0x99, 0x54, 0x15, 0x61,  // CRC-32 XOR 0x5354554e
};

constexpr TransactionID allocate2ID = {
    0x65, 0x7f, 0x7b, 0x5f,  // transaction ID
    0x6f, 0xe3, 0x34, 0x76,  // transaction ID, continued
    0x99, 0xed, 0x62, 0xfa,  // transaction ID, continued
};
constexpr uint8_t allocate2[] = {
    0x00, 0x03, 0x00, 0x4c,  // Allocate request, 76 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x65, 0x7f, 0x7b, 0x5f,  // transaction ID
    0x6f, 0xe3, 0x34, 0x76,  // transaction ID, continued
    0x99, 0xed, 0x62, 0xfa,  // transaction ID, continued
    0x00, 0x19, 0x00, 0x04,  // REQUESTED-TRANSPORT, 4 bytes
    0x11, 0x00, 0x00, 0x00,  // UDP
    0x00, 0x06, 0x00, 0x04,  // USERNAME, 4 bytes
    0x64, 0x65, 0x6d, 0x6f,  // "demo"
    0x00, 0x14, 0x00, 0x0b,  // REALM, 11 bytes
    0x65, 0x78, 0x61, 0x6d,  // "exam"
    0x70, 0x6c, 0x65, 0x2e,  // "ple."
    0x6f, 0x72, 0x67, 0x00,  // "org" and 1 padding byte
    0x00, 0x15, 0x00, 0x10,  // NONCE, 16 bytes
    0x33, 0x62, 0x38, 0x66,  // "3b8f"
    0x65, 0x30, 0x34, 0x37,  // "e047"
    0x39, 0x31, 0x63, 0x32,  // "91c2"
    0x31, 0x66, 0x38, 0x31,  // "1f81"
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, 20 bytes
    0x4c, 0xc3, 0x63, 0x74,  // HMAC-SHA1 under MD5("demo:example.org:secret")
    0xea, 0x7e, 0xb8, 0xc2,  // HMAC-SHA1, continued
    0x9a, 0xd9, 0xc3, 0x4b,  // HMAC-SHA1, continued
    0x93, 0xc5, 0x70, 0xa6,  // HMAC-SHA1, continued
    0x00, 0x64, 0x4c, 0xd8,  // HMAC-SHA1, continued
};

constexpr uint8_t allocateSuccess[] = {
    0x01, 0x03, 0x00, 0x50,  // Allocate success response, 80 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x65, 0x7f, 0x7b, 0x5f,  // transaction ID
    0x6f, 0xe3, 0x34, 0x76,  // transaction ID, continued
    0x99, 0xed, 0x62, 0xfa,  // transaction ID, continued
    0x00, 0x16, 0x00, 0x08,  // XOR-RELAYED-ADDRESS, 8 bytes
    0x00, 0x01, 0xd7, 0x81,  // IPv4, port 63123
    0x5e, 0x12, 0xa4, 0x43,  // 127.0.0.1
    0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS, 8 bytes
    0x00, 0x01, 0x91, 0xad,  // IPv4, port 45247
    0x5e, 0x12, 0xa4, 0x43,  // 127.0.0.1
    0x00, 0x0d, 0x00, 0x04,  // LIFETIME, 4 bytes
    0x00, 0x00, 0x02, 0x58,  // 600
    0x80, 0x22, 0x00, 0x14,  // SOFTWARE, 20 bytes
    0x43, 0x6f, 0x74, 0x75,  // "Cotu"
    0x72, 0x6e, 0x2d, 0x34,  // "rn-4"
    0x2e, 0x36, 0x2e, 0x31,  // ".6.1"
    0x20, 0x27, 0x47, 0x6f,  // " 'Go"
    0x72, 0x73, 0x74, 0x27,  // "rst'"
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, 20 bytes
    0x33, 0x61, 0x6d, 0x1f,  // HMAC-SHA1 under the same key
    0x63, 0x7f, 0x39, 0x08,  // HMAC-SHA1, continued
    0x08, 0xea, 0x86, 0x0b,  // HMAC-SHA1, continued
    0x71, 0xdc, 0xd2, 0x69,  // HMAC-SHA1, continued
    0xd9, 0x58, 0xaa, 0xa4,  // HMAC-SHA1, continued
};

constexpr uint8_t refreshSuccess[] = {
    0x01, 0x04, 0x00, 0x38,  // Refresh success response, 56 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0x68, 0xc9, 0xf2, 0x54,  // transaction ID
    0xaf, 0x23, 0x28, 0x99,  // transaction ID, continued
    0x16, 0x05, 0x0e, 0xa0,  // transaction ID, continued
    0x00, 0x0d, 0x00, 0x04,  // LIFETIME, 4 bytes
    0x00, 0x00, 0x00, 0x00,  // 0
    0x80, 0x22, 0x00, 0x14,  // SOFTWARE, 20 bytes
    0x43, 0x6f, 0x74, 0x75,  // "Cotu"
    0x72, 0x6e, 0x2d, 0x34,  // "rn-4"
    0x2e, 0x36, 0x2e, 0x31,  // ".6.1"
    0x20, 0x27, 0x47, 0x6f,  // " 'Go"
    0x72, 0x73, 0x74, 0x27,  // "rst'"
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, 20 bytes
    0xb8, 0x22, 0xf1, 0x50,  // HMAC-SHA1 under the same key
    0x35, 0x16, 0x95, 0xab,  // HMAC-SHA1, continued
    0xa4, 0x57, 0x44, 0x35,  // HMAC-SHA1, continued
    0xb1, 0x27, 0x78, 0x33,  // HMAC-SHA1, continued
    0x8d, 0x11, 0x00, 0x59,  // HMAC-SHA1, continued
};

// The sample request of RFC 5769: short-term key, FINGERPRINT after MESSAGE-INTEGRITY.
constexpr uint8_t rfc5769Request[] = {
    0x00, 0x01, 0x00, 0x58,  // Binding request, 88 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
    0xb7, 0xe7, 0xa7, 0x01,  // transaction ID
    0xbc, 0x34, 0xd6, 0x86,  // transaction ID, continued
    0xfa, 0x87, 0xdf, 0xae,  // transaction ID, continued
    0x80, 0x22, 0x00, 0x10,  // SOFTWARE, 16 bytes
    0x53, 0x54, 0x55, 0x4e,  // "STUN"
    0x20, 0x74, 0x65, 0x73,  // " tes"
    0x74, 0x20, 0x63, 0x6c,  // "t cl"
    0x69, 0x65, 0x6e, 0x74,  // "ient"
    0x00, 0x24, 0x00, 0x04,  // PRIORITY, 4 bytes
    0x6e, 0x00, 0x01, 0xff,  // 0x6e0001ff
    0x80, 0x29, 0x00, 0x08,  // ICE-CONTROLLED, 8 bytes
    0x93, 0x2f, 0xf9, 0xb1,  // tie-breaker
    0x51, 0x26, 0x3b, 0x36,  // tie-breaker, continued
    0x00, 0x06, 0x00, 0x09,  // USERNAME, 9 bytes
    0x65, 0x76, 0x74, 0x6a,  // "evtj"
    0x3a, 0x68, 0x36, 0x76,  // ":h6v"
    0x59, 0x20, 0x20, 0x20,  // "Y" and 3 padding bytes (spaces)
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, 20 bytes
    0x9a, 0xea, 0xa7, 0x0c,  // HMAC-SHA1 under the password "VOkJxbRl1RmTxUk/WvJxBt"
    0xbf, 0xd8, 0xcb, 0x56,  // HMAC-SHA1, continued
    0x78, 0x1e, 0xf2, 0xb5,  // HMAC-SHA1, continued
    0xb2, 0xd3, 0xf2, 0x49,  // HMAC-SHA1, continued
    0xc1, 0xb5, 0x71, 0xa2,  // HMAC-SHA1, continued
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT, 4 bytes
    0xe5, 0x7a, 0x3b, 0xcf,  // CRC-32 XOR 0x5354554e
};
// clang-format on

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hexDump(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    out += buf;
    if (i % 4 == 3) out += i % 16 == 15 ? '\n' : ' ';
  }
  return out;
}

ipaddr::Endpoint endpoint(std::initializer_list<uint8_t> ip, uint16_t port) {
  ipaddr::Endpoint e;
  std::copy(ip.begin(), ip.end(), e.ip.bytes.begin());
  e.ip.size = static_cast<uint8_t>(ip.size());
  e.port = port;
  return e;
}

std::array<uint8_t, 16> demoKey() { return LongTermKey("demo", "example.org", "secret"); }

// One read through r, as text: the value in hex (a number, or the bytes taken), "" for a
// skip, or the error message.
enum class Read { U8, U16, U32, Span, Skip, Rest };
std::string readOnce(Reader& r, Read op, size_t n) {
  auto text = [](const auto& got, auto show) { return got ? show(*got) : got.Err().Message(); };
  auto number = [](uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  auto bytes = [](std::span<const uint8_t> b) {
    std::string out;
    for (uint8_t x : b) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02x", x);
      out += buf;
    }
    return out;
  };
  switch (op) {
    case Read::U8:
      return text(r.U8(), number);
    case Read::U16:
      return text(r.U16(), number);
    case Read::U32:
      return text(r.U32(), number);
    case Read::Span:
      return text(r.Bytes(n), bytes);
    case Read::Skip: {
      auto got = r.Skip(n);
      return got ? "" : got.Err().Message();
    }
    case Read::Rest:
      return bytes(r.Rest());
  }
  return "?";
}

TEST(Reader, ReadsBigEndianFieldsAndFailsShortWithoutConsuming) {
  // clang-format off
  constexpr uint8_t data[] = {
      0xfe, 0xdc, 0xba, 0x98,  // a U32 with the top bit set
      0x80, 0x01, 0xff, 0x7f,  // a U16 with the top bit set, a U8, then bytes
      0x01, 0x02, 0x03,        // 3 bytes left for the short reads
  };
  // clang-format on
  struct Step {
    Read op;
    size_t n;
    const char* want;  // the value, or the error text
    size_t remaining;  // after the read
  };
  const Step steps[] = {
      {Read::U32, 0, "fedcba98", 7},
      {Read::U16, 0, "8001", 5},
      {Read::U8, 0, "ff", 4},
      {Read::Span, 0, "", 4},
      {Read::Skip, 1, "", 3},
      {Read::U32, 0, "need 4 bytes, have 3", 3},
      {Read::Span, std::numeric_limits<size_t>::max(), "need 18446744073709551615 bytes, have 3", 3},
      {Read::Skip, 4, "need 4 bytes, have 3", 3},
      {Read::U16, 0, "102", 1},
      {Read::U16, 0, "need 2 bytes, have 1", 1},
      {Read::Span, 2, "need 2 bytes, have 1", 1},
      {Read::Rest, 0, "03", 0},
      {Read::U8, 0, "need 1 byte, have 0", 0},
      {Read::Span, 0, "", 0},
      {Read::Skip, 0, "", 0},
      {Read::Rest, 0, "", 0},
  };
  Reader r(data);
  EXPECT_EQ(r.Remaining(), sizeof data);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(readOnce(r, steps[i].op, steps[i].n), steps[i].want);
    EXPECT_EQ(r.Remaining(), steps[i].remaining);
  }
}

TEST(Reader, BytesViewTheReadersData) {
  // clang-format off
  const uint8_t data[] = {
      0x01, 0x02, 0x03, 0x04,  // any four bytes
  };
  // clang-format on
  Reader r(data);
  auto first = r.Bytes(2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data(), data);
  EXPECT_EQ(r.Rest().data(), data + 2);
}

TEST(BindingRequest, IsTheBareHeader) {
  auto got = BindingRequest(bindingID);
  EXPECT_EQ(hexDump(got), hexDump(bindingRequest));
}

TEST(NewTransactionID, DrawsFreshBytes) {
  auto a = NewTransactionID();
  auto b = NewTransactionID();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
}

TEST(Decode, ReadsCoturnBindingSuccess) {
  auto msg = Decode(bindingSuccess);
  ASSERT_TRUE(msg) << msg.Err().Message();
  EXPECT_EQ(msg->type, 0x0101);
  EXPECT_EQ(msg->length, 72);
  EXPECT_EQ(msg->transactionID, bindingID);
  std::vector<std::pair<uint16_t, size_t>> got;
  for (const auto& a : msg->attributes) got.emplace_back(a.type, a.offset);
  std::vector<std::pair<uint16_t, size_t>> want = {
      {0x0020, 20}, {0x0001, 32}, {0x802b, 44}, {0x802c, 56}, {0x8022, 68}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(msg->attributes[4].value.size(), 20u);

  auto addr = ReadXORMappedAddress(*msg);
  ASSERT_TRUE(addr) << addr.Err().Message();
  EXPECT_EQ(*addr, endpoint({127, 0, 0, 1}, 58292));
}

TEST(Decode, KeepsStatedLengthAndIgnoresTrailingBytes) {
  // clang-format off
  constexpr uint8_t bytes[] = {
      0x01, 0x13, 0x00, 0x10,  // Allocate error response, 16 bytes of attributes
      0x21, 0x12, 0xa4, 0x42,  // cookie
      0x01, 0x02, 0x03, 0x04,  // transaction ID
      0x05, 0x06, 0x07, 0x08,  // transaction ID, continued
      0x09, 0x0a, 0x0b, 0x0c,  // transaction ID, continued
      0x00, 0x14, 0x00, 0x0b,  // REALM, 11 bytes
      0x65, 0x78, 0x61, 0x6d,  // "exam"
      0x70, 0x6c, 0x65, 0x2e,  // "ple."
      0x6f, 0x72, 0x67, 0x00,  // "org" and 1 padding byte
      0xde, 0xad, 0xbe, 0xef,  // beyond the message
  };
  // clang-format on
  auto msg = Decode(bytes);
  ASSERT_TRUE(msg) << msg.Err().Message();
  ASSERT_EQ(msg->attributes.size(), 1u);
  const Attribute* realm = msg->Find(AttrRealm);
  ASSERT_NE(realm, nullptr);
  EXPECT_EQ(std::string(realm->value.begin(), realm->value.end()), "example.org");
  EXPECT_EQ(msg->Find(AttrNonce), nullptr);
}

TEST(Decode, RejectsMalformedMessages) {
  Bytes oversize(1500, 0);  // a datagram cut to 1500 bytes whose length counts 2020
  // clang-format off
  const uint8_t oversizeHeader[] = {
      0x01, 0x01, 0x07, 0xe4,  // Binding success response, 2020 bytes of attributes
      0x21, 0x12, 0xa4, 0x42,  // cookie
  };
  // clang-format on
  std::copy(std::begin(oversizeHeader), std::end(oversizeHeader), oversize.begin());

  struct Case {
    const char* name;
    Bytes bytes;
    const char* wantError;
  };
  // clang-format off
  const Case cases[] = {
      {"empty", {}, "unexpected EOF: not enough bytes to read header"},
      {"19 bytes", Bytes(bindingRequest, bindingRequest + 19), "unexpected EOF: not enough bytes to read header"},
      {"20 zero bytes", Bytes(20, 0), "BadFormat for message/cookie: 0 is invalid magic cookie (should be 2112a442)"},
      {"message longer than datagram", oversize,
       "BadFormat for attribute/message: buffer length 1500 is less than 2040 (expected message size)"},
      {"length 3",
       {
           0x01, 0x01, 0x00, 0x03,  // Binding success response, 3 bytes of attributes
           0x21, 0x12, 0xa4, 0x42,  // cookie
           0x01, 0x02, 0x03, 0x04,  // transaction ID
           0x05, 0x06, 0x07, 0x08,  // transaction ID, continued
           0x09, 0x0a, 0x0b, 0x0c,  // transaction ID, continued
           0x00, 0x20, 0x00,        // 3 bytes of an attribute header
       },
       "BadFormat for attribute/header: buffer length 3 is less than 4 (expected header size)"},
      {"truncated XOR-MAPPED-ADDRESS sent as 0x8020",
       {
           0x01, 0x01, 0x00, 0x08,  // Binding success response, 8 bytes of attributes
           0x21, 0x12, 0xa4, 0x42,  // cookie
           0x01, 0x02, 0x03, 0x04,  // transaction ID
           0x05, 0x06, 0x07, 0x08,  // transaction ID, continued
           0x09, 0x0a, 0x0b, 0x0c,  // transaction ID, continued
           0x80, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS, 8 bytes
           0x00, 0x01, 0xa1, 0x47,  // only 4 of them
       },
       "BadFormat for attribute/value: buffer length 4 is less than 8 "
       "(expected value size for XOR-MAPPED-ADDRESS)"},
      {"unnamed attribute whose padding runs past the message",
       {
           0x01, 0x01, 0x00, 0x09,  // Binding success response, 9 bytes of attributes
           0x21, 0x12, 0xa4, 0x42,  // cookie
           0x01, 0x02, 0x03, 0x04,  // transaction ID
           0x05, 0x06, 0x07, 0x08,  // transaction ID, continued
           0x09, 0x0a, 0x0b, 0x0c,  // transaction ID, continued
           0x80, 0x2b, 0x00, 0x05,  // RESPONSE-ORIGIN, 5 bytes, padded to 8
           0x00, 0x01, 0x0d, 0x96,  // IPv4, port 3478
           0x7f,                    // one address byte, no padding
       },
       "BadFormat for attribute/value: buffer length 5 is less than 8 (expected value size for 0x802b)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
}

TEST(DecodeXORAddress, DecodesAndRejectsValues) {
  // clang-format off
  // Transaction ID of the RFC 5769 IPv6 sample response.
  constexpr TransactionID id = {
      0xb7, 0xe7, 0xa7, 0x01,  // transaction ID
      0xbc, 0x34, 0xd6, 0x86,  // transaction ID, continued
      0xfa, 0x87, 0xdf, 0xae,  // transaction ID, continued
  };
  // clang-format on
  struct Case {
    const char* name;
    Bytes value;
    std::optional<ipaddr::Endpoint> want;
    const char* wantError;
  };
  // clang-format off
  const Case cases[] = {
      {"IPv4",
       {
           0x00, 0x01, 0x2c, 0x84,  // IPv4, port 3478
           0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1
       },
       endpoint({192, 0, 2, 1}, 3478), ""},
      {"IPv4 with 2 address bytes",
       {
           0x00, 0x01, 0x2c, 0x84,  // IPv4, port 3478
           0x5e, 0x13,              // 127.1, the rest left out
       },
       endpoint({127, 1, 0, 0}, 3478), ""},
      {"IPv6 from RFC 5769",
       {
           0x00, 0x02, 0xa1, 0x47,  // IPv6, port 32853
           0x01, 0x13, 0xa9, 0xfa,  // 2001:db8:1234:5678:11:2233:4455:6677
           0xa5, 0xd3, 0xf1, 0x79,  // address, continued
           0xbc, 0x25, 0xf4, 0xb5,  // address, continued
           0xbe, 0xd2, 0xb9, 0xd9,  // address, continued
       },
       endpoint({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
                32853),
       ""},
      {"IPv4-mapped IPv6",
       {
           0x00, 0x02, 0x2c, 0x84,  // IPv6, port 3478
           0x21, 0x12, 0xa4, 0x42,  // ::ffff:192.0.2.1
           0xb7, 0xe7, 0xa7, 0x01,  // address, continued
           0xbc, 0x34, 0x29, 0x79,  // address, continued
           0x3a, 0x87, 0xdd, 0xaf,  // address, continued
       },
       endpoint({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 3478), ""},
      {"1 byte",
       {
           0x00,  // half a family
       },
       std::nullopt, "unexpected EOF"},
      {"family 3",
       {
           0x00, 0x03, 0x2c, 0x84,  // family 3, port 3478
           0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1
       },
       std::nullopt, "BadFormat for xor-mapped address/family: bad value 3"},
      {"non-zero first byte",
       {
           0x01, 0x01, 0x2c, 0x84,  // reserved byte 1, IPv4, port 3478
           0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1
       },
       std::nullopt, "BadFormat for xor-mapped address/family: bad value 257"},
      {"family 3 in 2 bytes",
       {
           0x00, 0x03,  // family 3, nothing more
       },
       std::nullopt, "BadFormat for xor-mapped address/family: bad value 3"},
      {"IPv4 in 3 bytes",
       {
           0x00, 0x01, 0x2c,  // IPv4, half a port
       },
       std::nullopt, "unexpected EOF"},
      {"no address bytes",
       {
           0x00, 0x01, 0x2c, 0x84,  // IPv4, port 3478, no address
       },
       std::nullopt, "unexpected EOF"},
      {"IPv4 with 8 address bytes",
       {
           0x00, 0x01, 0x2c, 0x84,  // IPv4, port 3478
           0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1
           0xe1, 0x12, 0xa6, 0x43,  // 4 bytes too many
       },
       std::nullopt, "attribute size overflow"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeXORAddress(c.value, id);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

// The values of the RFC 5769 sample responses, and the same address as TURN's peers carry it.
TEST(EncodeXORAddress, WritesWhatDecodeReads) {
  // clang-format off
  constexpr TransactionID id = {
      0xb7, 0xe7, 0xa7, 0x01,  // transaction ID
      0xbc, 0x34, 0xd6, 0x86,  // transaction ID, continued
      0xfa, 0x87, 0xdf, 0xae,  // transaction ID, continued
  };
  // clang-format on
  struct Case {
    const char* name;
    ipaddr::Endpoint ep;
    Bytes want;
  };
  // clang-format off
  const Case cases[] = {
      {"IPv4 from RFC 5769", endpoint({192, 0, 2, 1}, 32853),
       {
           0x00, 0x01, 0xa1, 0x47,  // IPv4, port 32853
           0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1
       }},
      {"IPv4 peer without a port", endpoint({192, 0, 2, 33}, 0),
       {
           0x00, 0x01, 0x21, 0x12,  // IPv4, port 0
           0xe1, 0x12, 0xa6, 0x63,  // 192.0.2.33
       }},
      {"IPv6 from RFC 5769",
       endpoint({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
                32853),
       {
           0x00, 0x02, 0xa1, 0x47,  // IPv6, port 32853
           0x01, 0x13, 0xa9, 0xfa,  // 2001:db8:1234:5678:11:2233:4455:6677
           0xa5, 0xd3, 0xf1, 0x79,  // address, continued
           0xbc, 0x25, 0xf4, 0xb5,  // address, continued
           0xbe, 0xd2, 0xb9, 0xd9,  // address, continued
       }},
      {"IPv4-mapped stays IPv6", endpoint({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 3478),
       {
           0x00, 0x02, 0x2c, 0x84,  // IPv6, port 3478
           0x21, 0x12, 0xa4, 0x42,  // ::ffff:192.0.2.1
           0xb7, 0xe7, 0xa7, 0x01,  // address, continued
           0xbc, 0x34, 0x29, 0x79,  // address, continued
           0x3a, 0x87, 0xdd, 0xaf,  // address, continued
       }},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodeXORAddress(c.ep, id);
    EXPECT_EQ(got, c.want) << "got\n" << hexDump(got) << "\nwant\n" << hexDump(c.want);
    auto back = DecodeXORAddress(got, id);
    ASSERT_TRUE(back) << back.Err().Message();
    EXPECT_EQ(*back, c.ep);
  }
}

TEST(ReadXORMappedAddress, TakesTheFirstIncluding0x8020) {
  // clang-format off
  constexpr uint8_t bytes[] = {
      0x01, 0x01, 0x00, 0x24,  // Binding success response, 36 bytes of attributes
      0x21, 0x12, 0xa4, 0x42,  // cookie
      0x01, 0x02, 0x03, 0x04,  // transaction ID
      0x05, 0x06, 0x07, 0x08,  // transaction ID, continued
      0x09, 0x0a, 0x0b, 0x0c,  // transaction ID, continued
      0x00, 0x01, 0x00, 0x08,  // MAPPED-ADDRESS, 8 bytes
      0x00, 0x01, 0x0d, 0x96,  // IPv4, port 3478
      0x7f, 0x00, 0x00, 0x01,  // 127.0.0.1
      0x80, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS under its old type, 8 bytes
      0x00, 0x01, 0x2c, 0x84,  // IPv4, port 3478
      0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1
      0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS, 8 bytes
      0x00, 0x01, 0xc2, 0xa6,  // IPv4, port 58292
      0x5e, 0x12, 0xa4, 0x43,  // 127.0.0.1
  };
  // clang-format on
  auto msg = Decode(bytes);
  ASSERT_TRUE(msg) << msg.Err().Message();
  EXPECT_EQ(msg->attributes[1].type, AttrXORMappedAddress);
  auto addr = ReadXORMappedAddress(*msg);
  ASSERT_TRUE(addr) << addr.Err().Message();
  EXPECT_EQ(*addr, endpoint({192, 0, 2, 1}, 3478));

  // MAPPED-ADDRESS alone does not stand in for it.
  msg->attributes.resize(1);
  auto missing = ReadXORMappedAddress(*msg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Err().Message(), "attribute not found");
}

TEST(MessageType, NamesMethodAndClass) {
  struct Case {
    uint16_t type;
    const char* want;
  };
  const Case cases[] = {
      {0x0001, "Binding request"},          {0x0101, "Binding success response"},
      {0xc101, "Binding success response"},  // the two top bits are not part of the type
      {0x0111, "Binding error response"},   {0x0102, "0x2 success response"},
      {0x0113, "Allocate error response"},  {0x0104, "Refresh success response"},
      {0x0017, "Data indication"},          {0x001c, "ConnectionAttempt indication"},
      {0x3fff, "0xfff error response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(TypeText(c.type), c.want);
    EXPECT_EQ(MessageType(MethodOf(c.type), ClassOf(c.type)), c.type & 0x3fff);
  }
  EXPECT_EQ(MessageType(MethodAllocate, Class::Error), 0x0113);
}

TEST(AttrName, NamesKnownTypesAndHexForOthers) {
  EXPECT_EQ(AttrName(0x0020), "XOR-MAPPED-ADDRESS");
  EXPECT_EQ(AttrName(0x001c), "MESSAGE-INTEGRITY-SHA256");
  EXPECT_EQ(AttrName(0x802a), "ICE-CONTROLLING");
  EXPECT_EQ(AttrName(0x802b), "0x802b");
  EXPECT_EQ(AttrName(0x0002), "0x2");
}

TEST(ReadErrorCode, ReadsCodeAndReason) {
  struct Case {
    const char* name;
    Bytes value;
    std::optional<int> code;
    std::string reason;
  };
  // clang-format off
  const Case cases[] = {
      {"401",
       {
           0x00, 0x00, 0x04, 0x01,  // class 4, number 1
           0x55, 0x6e, 0x61, 0x75,  // "Unau"
           0x74, 0x68, 0x6f, 0x72,  // "thor"
           0x69, 0x7a, 0x65, 0x64,  // "ized"
       },
       401, "Unauthorized"},
      {"438 with NUL inside the length",
       {
           0x00, 0x00, 0x04, 0x26,  // class 4, number 38
           0x53, 0x74, 0x61, 0x6c,  // "Stal"
           0x65, 0x20, 0x6e, 0x6f,  // "e no"
           0x6e, 0x63, 0x65, 0x00,  // "nce" and a NUL
       },
       438, "Stale nonce"},
      {"only NULs after the code",
       {
           0x00, 0x00, 0x04, 0x01,  // class 4, number 1
           0x00, 0x00, 0x00, 0x00,  // NULs
       },
       401, ""},
      {"NUL inside the reason stays",
       {
           0x00, 0x00, 0x04, 0x00,  // class 4, number 0
           0x61, 0x00, 0x62, 0x00,  // "a", NUL, "b", NUL
       },
       400, std::string("a\0b", 3)},
      {"no reason, reserved bytes set",
       {
           0xff, 0xff, 0x05, 0x00,  // reserved bytes set, class 5, number 0
       },
       500, ""},
      {"class byte with bits above the low three",
       {
           0x00, 0x00, 0x0c, 0x05,  // class 12, number 5
       },
       1205, ""},
      {"class byte 0xfd",
       {
           0x00, 0x00, 0xfd, 0x63,  // class 253, number 99
       },
       25399, ""},
      {"3 bytes",
       {
           0x00, 0x00, 0x04,  // no number byte
       },
       std::nullopt, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadErrorCode(Attribute{AttrErrorCode, c.value, 20});
    ASSERT_EQ(got.has_value(), c.code.has_value());
    if (!got) continue;
    EXPECT_EQ(got->code, *c.code);
    EXPECT_EQ(got->reason, c.reason);
  }
}

TEST(Builder, MarksMessagesThatOverflowTheLengthField) {
  const stunmsg::TransactionID id{};
  EXPECT_FALSE(Builder(0x0003, id).Add(AttrNonce, std::string(40000, 'n')).TooLong());
  EXPECT_TRUE(Builder(0x0003, id).Add(AttrNonce, std::string(70000, 'n')).TooLong());
  EXPECT_TRUE(
      Builder(0x0003, id).Add(AttrNonce, std::string(40000, 'n')).Add(AttrRealm, std::string(25600, 'r')).TooLong());
}

TEST(Builder, AddsFingerprintToAllocate) {
  auto got = Builder(MessageType(MethodAllocate, Class::Request), allocate1ID)
                 .AddUint32(AttrRequestedTransport, 17u << 24)
                 .AddFingerprint()
                 .Bytes();
  EXPECT_EQ(hexDump(got), hexDump(allocate1));
}

TEST(Builder, RebuildsAuthenticatedAllocate) {
  auto key = demoKey();
  constexpr uint8_t wantKey[] = {0x61, 0x57, 0x00, 0xf0, 0x25, 0x90, 0xf9, 0xc8,
                                 0x01, 0x57, 0x24, 0x40, 0x15, 0xb7, 0x0a, 0x77};
  EXPECT_EQ(hexDump(key), hexDump(wantKey));

  // clang-format off
  const uint8_t transport[] = {
      0x11, 0x00, 0x00, 0x00,  // UDP, 3 reserved bytes
  };
  // clang-format on
  auto got = Builder(MessageType(MethodAllocate, Class::Request), allocate2ID)
                 .Add(AttrRequestedTransport, transport)
                 .Add(AttrUsername, "demo")
                 .Add(AttrRealm, "example.org")
                 .Add(AttrNonce, "3b8fe04791c21f81")
                 .AddMessageIntegrity(key)
                 .Bytes();
  EXPECT_EQ(hexDump(got), hexDump(allocate2));
}

TEST(VerifyMessageIntegrity, ChecksCapturedMessages) {
  auto key = demoKey();
  auto wrongKey = LongTermKey("demo", "example.org", "wrong");
  struct Case {
    const char* name;
    std::span<const uint8_t> raw;
    std::vector<uint8_t> key;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"Allocate request", allocate2, {key.begin(), key.end()}, true},
      {"Allocate success", allocateSuccess, {key.begin(), key.end()}, true},
      {"Refresh success", refreshSuccess, {key.begin(), key.end()}, true},
      {"Allocate success, wrong key", allocateSuccess, {wrongKey.begin(), wrongKey.end()}, false},
      {"Refresh success, wrong key", refreshSuccess, {wrongKey.begin(), wrongKey.end()}, false},
      {"RFC 5769 request, FINGERPRINT after", rfc5769Request, bytesOf("VOkJxbRl1RmTxUk/WvJxBt"), true},
      {"no MESSAGE-INTEGRITY", bindingSuccess, {key.begin(), key.end()}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = Decode(c.raw);
    ASSERT_TRUE(msg) << msg.Err().Message();
    EXPECT_EQ(VerifyMessageIntegrity(c.raw, *msg, c.key), c.want);
  }

  // One flipped bit in the covered bytes breaks it.
  Bytes tampered(std::begin(allocateSuccess), std::end(allocateSuccess));
  tampered[30] ^= 1;
  auto msg = Decode(tampered);
  ASSERT_TRUE(msg);
  EXPECT_EQ(VerifyMessageIntegrity(tampered, *msg, key), false);
}

TEST(Base64, EncodesTransactionIDInSixteenCharacters) {
  EXPECT_EQ(Base64(allocate1ID), "RY8CipKYktT1Q1aO");
  const uint8_t two[] = {0xff, 0xfe};
  EXPECT_EQ(Base64(two), "//4=");
}

}  // namespace
}  // namespace stunmsg
