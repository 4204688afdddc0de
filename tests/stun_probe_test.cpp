// The STUN probe run through the binary against fake servers that answer in every way a
// server can go wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/coturn.h"
#include "tests/support/fakeserver.h"
#include "tests/support/process.h"
#include "tests/support/report.h"
#include "tests/support/turnreplies.h"

namespace {

using testsupport::Bytes;
using testsupport::FakeUDPServer;
using testsupport::TransactionIDOf;
using testsupport::XORMapped192;
using Reply = FakeUDPServer::Reply;

// Default message type for success(); the other cases override it to send error, odd or unknown
// types.
const uint16_t bindingSuccess = stunmsg::MessageType(stunmsg::MethodBinding, stunmsg::Class::Success);

// clang-format off
const Bytes mappedAddress9999 = {
    0x00, 0x01, 0x00, 0x01,  // MAPPED-ADDRESS value: IPv4, port 1
    0x09, 0x09, 0x09, 0x09,  // 9.9.9.9
};
const Bytes mappedAddress1234 = {
    0x00, 0x01, 0x00, 0x01,  // MAPPED-ADDRESS value: IPv4, port 1
    0x01, 0x02, 0x03, 0x04,  // 1.2.3.4
};
// Placed after the 0x8020 attribute in the three-attribute case, so the test can tell which of two
// XOR addresses the probe reports.
const Bytes xorMappedSecond = {
    0x00, 0x01, 0x00, 0x00,  // XOR-MAPPED-ADDRESS value: IPv4, port 8466
    0x5e, 0x12, 0xa4, 0x43,  // 127.0.0.1
};
// Value cut short after two address bytes; the probe is expected to report the missing bytes as
// zero.
const Bytes xorMappedTwoAddressBytes = {
    0x00, 0x01, 0x2c, 0x84,  // IPv4, port 3478
    0xe1, 0x12,              // 192.0, the rest left out
};
// A family the probe must reject, with a full four-byte address so the failure rests on the family
// alone.
const Bytes xorMappedFamily3 = {
    0x00, 0x03, 0x2c, 0x84,  // family 3, port 3478
    0x01, 0x02, 0x03, 0x04,  // 4 address bytes
};
// Too long for its family; the probe is expected to fail with "attribute size overflow".
const Bytes xorMappedEightAddressBytes = {
    0x00, 0x01, 0x2c, 0x84,  // IPv4, port 3478
    0x01, 0x02, 0x03, 0x04,  // 4 address bytes
    0x05, 0x06, 0x07, 0x08,  // and 4 too many
};
// Family and port only; reading the address must hit the end of the value.
const Bytes xorMappedNoAddress = {
    0x00, 0x01, 0x2c, 0x84,  // IPv4, port 3478, no address
};
// Appended after a complete message; the header's length field marks where the message ends, so
// the probe must ignore these bytes.
const Bytes fiveBytesAfterTheMessage = {
    0xde, 0xad, 0xbe, 0xef,  // not part of the message
    0x01,                    // and one byte more
};
// Plain address bytes that xorIPv6 encodes; the probe must print this kind of address dotted.
const Bytes mappedIPv4Address = {
    0x00, 0x00, 0x00, 0x00,  // ::ffff:192.0.2.7
    0x00, 0x00, 0x00, 0x00,  // address, continued
    0x00, 0x00, 0xff, 0xff,  // address, continued
    0xc0, 0x00, 0x02, 0x07,  // address, continued
};
const Bytes ipv6Address = {
    0x20, 0x01, 0x0d, 0xb8,  // 2001:db8::1:0:0:1
    0x00, 0x00, 0x00, 0x00,  // address, continued
    0x00, 0x01, 0x00, 0x00,  // address, continued
    0x00, 0x00, 0x00, 0x01,  // address, continued
};
// The first eight bytes every probe request must carry, checked for each case below.
const Bytes bindingRequestStart = {
    0x00, 0x01, 0x00, 0x00,  // Binding request, no attributes
    0x21, 0x12, 0xa4, 0x42,  // cookie
};
// clang-format on

// XOR-MAPPED-ADDRESS family 2, port 3478, for a 16-byte address.
Bytes xorIPv6(const Bytes& req, const Bytes& addr) {
  // The request's transaction ID, which supplies the XOR key for the last 12 address bytes.
  auto id = TransactionIDOf(req);
  // clang-format off
  Bytes v = {
      0x00, 0x02, 0x2c, 0x84,  // IPv6, port 3478
  };
  const uint8_t cookie[4] = {
      0x21, 0x12, 0xa4, 0x42,  // the address is XOR'd with the cookie, then the transaction ID
  };
  // clang-format on
  for (size_t i = 0; i < 16; ++i) v.push_back(addr[i] ^ (i < 4 ? cookie[i] : id[i - 4]));
  return v;
}

// Builds a response that carries the request's transaction ID, with the attributes in the given
// order, so the probe sees a matching reply unless a case changes that.
Bytes success(const Bytes& req, std::vector<std::pair<uint16_t, Bytes>> attrs, uint16_t type = bindingSuccess) {
  stunmsg::Builder b(type, TransactionIDOf(req));
  for (const auto& [t, v] : attrs) b.Add(t, std::span<const uint8_t>(v));
  return b.Bytes();
}

// The parsed result of one probe run; publicIP and publicPort stay empty on failure.
struct Outcome {
  std::string status;  // "SUCCESS" or the error text
  std::string publicIP = "";
  std::string publicPort = "";
};

Outcome probe(int port, const std::string& host = "127.0.0.1", std::vector<std::string> extra = {}) {
  // The server is given as host:port; extra arguments come after these.
  std::vector<std::string> args = {"-s", host + ":" + std::to_string(port), "-T", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = testsupport::RunQuorvane(args);
  // The "Status" field decides the branch; a success must also exit 0, and anything else must exit
  // 1, with the "Error" field as its text.
  if (testsupport::Field(r.out, "Status") == "SUCCESS") {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return {"SUCCESS", testsupport::Field(r.out, "Public IP"), testsupport::Field(r.out, "Public Port")};
  }
  // EXPECT rather than ASSERT, so a wrong exit code is recorded and the outcome is still returned
  // for comparison.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  return {testsupport::Field(r.out, "Error"), "", ""};
}

TEST(STUNProbe, ReportsEachKindOfAnswerExactly) {
  struct Case {
    std::string name;
    FakeUDPServer::Handler handler;
    Outcome want;
  };
  // Each case gives a fake server's answer and the exact report the probe must make from it.
  const Case cases[] = {
      {"mapped address",
       [](const Bytes& req, int) {
         return std::vector<Reply>{{success(req, {{stunmsg::AttrXORMappedAddress, XORMapped192}})}};
       },
       {"SUCCESS", "192.0.2.1", "3478"}},
      {"type with its two top bits set",
       [](const Bytes& req, int) {
         // OR-ing 0xC000 sets the type's two top bits; the probe must still accept the reply as a
         // Binding success.
         return std::vector<Reply>{
             {success(req, {{stunmsg::AttrXORMappedAddress, XORMapped192}}, bindingSuccess | 0xC000)}};
       },
       {"SUCCESS", "192.0.2.1", "3478"}},
      {"bytes after the message are ignored",
       [](const Bytes& req, int) {
         Bytes b = success(req, {{stunmsg::AttrXORMappedAddress, XORMapped192}});
         b.insert(b.end(), fiveBytesAfterTheMessage.begin(), fiveBytesAfterTheMessage.end());
         return std::vector<Reply>{{b}};
       },
       {"SUCCESS", "192.0.2.1", "3478"}},
      {"0x8020 counts, and the first of two is used",
       [](const Bytes& req, int) {
         // MAPPED-ADDRESS is skipped, and the 0x8020 attribute is the first XOR address, so its
         // address is reported, not the later one's.
         return std::vector<Reply>{{success(req, {{stunmsg::AttrMappedAddress, mappedAddress9999},
                                                  {stunmsg::AttrXORMappedAddressAlt, XORMapped192},
                                                  {stunmsg::AttrXORMappedAddress, xorMappedSecond}})}};
       },
       {"SUCCESS", "192.0.2.1", "3478"}},
      {"two address bytes lead, the rest is zero",
       [](const Bytes& req, int) {
         return std::vector<Reply>{{success(req, {{stunmsg::AttrXORMappedAddress, xorMappedTwoAddressBytes}})}};
       },
       {"SUCCESS", "192.0.0.0", "3478"}},
      {"IPv4-mapped IPv6 prints dotted",
       [](const Bytes& req, int) {
         return std::vector<Reply>{{success(req, {{stunmsg::AttrXORMappedAddress, xorIPv6(req, mappedIPv4Address)}})}};
       },
       {"SUCCESS", "192.0.2.7", "3478"}},
      {"IPv6 prints in its short form",
       [](const Bytes& req, int) {
         return std::vector<Reply>{{success(req, {{stunmsg::AttrXORMappedAddress, xorIPv6(req, ipv6Address)}})}};
       },
       {"SUCCESS", "2001:db8::1:0:0:1", "3478"}},
      {"another transaction, even when the right answer follows",
       [](const Bytes& req, int) {
         // A copy of the request with its last transaction ID byte flipped, so the first reply
         // belongs to another transaction.
         Bytes other = req;
         other[19] ^= 0xff;
         // The matching reply comes second; the probe must fail on the first reply and not wait
         // for the right one.
         return std::vector<Reply>{{success(other, {{stunmsg::AttrXORMappedAddress, XORMapped192}})},
                                   {success(req, {{stunmsg::AttrXORMappedAddress, XORMapped192}})}};
       },
       {"response transaction ID does not match the binding request"}},
      {"error response",
       [](const Bytes& req, int) {
         Bytes ec = testsupport::ErrorCodeValue(400, "Bad Request");
         // Same transaction but an error response type, which the probe reports as an unexpected
         // type, not as a result.
         return std::vector<Reply>{{success(req, {{stunmsg::AttrErrorCode, ec}}, 0x0111)}};
       },
       {"unexpected response type: Binding error response"}},
      {"unknown method",
       [](const Bytes& req, int) { return std::vector<Reply>{{success(req, {}, 0x0102)}}; },
       {"unexpected response type: 0x2 success response"}},
      {"19 bytes",
       [](const Bytes& req, int) { return std::vector<Reply>{{Bytes(req.begin(), req.begin() + 19)}}; },
       {"failed to decode response: unexpected EOF: not enough bytes to read header"}},
      {"empty datagram",
       [](const Bytes&, int) { return std::vector<Reply>{{Bytes{}}}; },
       {"failed to decode response: unexpected EOF: not enough bytes to read header"}},
      {"20 zero bytes",
       [](const Bytes&, int) { return std::vector<Reply>{{Bytes(20, 0)}}; },
       {"failed to decode response: BadFormat for message/cookie: 0 is invalid magic cookie (should be 2112a442)"}},
      {"datagram longer than the receive buffer",
       [](const Bytes& req, int) {
         // The message is 2000 bytes, but the expected error shows the probe reads at most 1500
         // bytes and then finds the header's length longer than what it read.
         Bytes b = success(req, {{0x8055, Bytes(1976, 0x41)}});  // 20 + 4 + 1976 = 2000 bytes
         return std::vector<Reply>{{b}};
       },
       {"failed to decode response: BadFormat for attribute/message: buffer length 1500 is less than 2000 (expected "
        "message size)"}},
      {"message length 3",
       [](const Bytes& req, int) {
         Bytes b = success(req, {{stunmsg::AttrXORMappedAddress, XORMapped192}});
         // Header bytes 2 and 3 are the message length; 3 is less than the 4-byte attribute
         // header.
         b[2] = 0;
         b[3] = 3;
         return std::vector<Reply>{{b}};
       },
       {"failed to decode response: BadFormat for attribute/header: buffer length 3 is less than 4 (expected header "
        "size)"}},
      {"attribute value runs past the message",
       [](const Bytes& req, int) {
         Bytes b = success(req, {{stunmsg::AttrXORMappedAddress, XORMapped192}});
         // Byte 23 is the low byte of the first attribute's length, right after its two type bytes
         // and high length byte.
         b[23] = 12;  // claims 12 value bytes, 8 remain
         return std::vector<Reply>{{b}};
       },
       {"failed to decode response: BadFormat for attribute/value: buffer length 8 is less than 12 (expected value "
        "size for XOR-MAPPED-ADDRESS)"}},
      {"only MAPPED-ADDRESS",
       [](const Bytes& req, int) {
         // Only the plain MAPPED-ADDRESS is present, and the probe accepts nothing but the XOR
         // form.
         return std::vector<Reply>{{success(req, {{stunmsg::AttrMappedAddress, mappedAddress1234}})}};
       },
       {"failed to get XOR-MAPPED-ADDRESS: attribute not found"}},
      {"family 3",
       [](const Bytes& req, int) {
         return std::vector<Reply>{{success(req, {{stunmsg::AttrXORMappedAddress, xorMappedFamily3}})}};
       },
       {"failed to get XOR-MAPPED-ADDRESS: BadFormat for xor-mapped address/family: bad value 3"}},
      {"family 1 with eight address bytes",
       [](const Bytes& req, int) {
         return std::vector<Reply>{{success(req, {{stunmsg::AttrXORMappedAddress, xorMappedEightAddressBytes}})}};
       },
       {"failed to get XOR-MAPPED-ADDRESS: attribute size overflow"}},
      {"value of four bytes",
       [](const Bytes& req, int) {
         return std::vector<Reply>{{success(req, {{stunmsg::AttrXORMappedAddress, xorMappedNoAddress}})}};
       },
       {"failed to get XOR-MAPPED-ADDRESS: unexpected EOF"}},
  };
  for (const auto& c : cases) {
    // Labels any failure below with the case name.
    SCOPED_TRACE(c.name);
    // A new server for each case, so Received() holds only this case's request.
    FakeUDPServer server(c.handler);
    Outcome got = probe(server.Port());
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.publicIP, c.want.publicIP);
    EXPECT_EQ(got.publicPort, c.want.publicPort);
    auto received = server.Received();
    // Exactly one request per run; an ASSERT here leaves the whole test, so the remaining cases do
    // not run.
    ASSERT_EQ(received.size(), 1u);
    const Bytes& req = received[0].bytes;
    // 20 bytes means a bare header with no attributes.
    ASSERT_EQ(req.size(), 20u);
    EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), bindingRequestStart);
  }
}

TEST(STUNProbe, SendsAFreshTransactionIDEachTime) {
  // An empty reply makes each probe fail at once, so only the two requests matter here.
  FakeUDPServer server([](const Bytes&, int) { return std::vector<Reply>{{Bytes{}}}; });
  probe(server.Port());
  probe(server.Port());
  auto received = server.Received();
  ASSERT_EQ(received.size(), 2u);
  // Two runs must not reuse a transaction ID.
  EXPECT_NE(TransactionIDOf(received[0].bytes), TransactionIDOf(received[1].bytes));
}

TEST(STUNProbe, OverIPv6) {
  if (!testsupport::LoopbackHasIPv6()) GTEST_SKIP() << "no ::1 on this machine";
  // The true argument makes the fake server listen on IPv6, to match the [::1] address given to
  // the probe.
  FakeUDPServer server(
      [](const Bytes& req, int) {
        return std::vector<Reply>{{success(req, {{stunmsg::AttrXORMappedAddress, XORMapped192}})}};
      },
      true);
  auto r = testsupport::RunQuorvane({"-s", "[::1]:" + std::to_string(server.Port()), "-T", "2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::Field(r.out, "Local IP"), "::1");

  // An IPv4 local address with an IPv6 server must fail when the socket is dialed, before anything
  // is sent.
  auto mixed = testsupport::RunQuorvane({"-s", "[::1]:" + std::to_string(server.Port()), "-l", "127.0.0.1", "-T", "2"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(testsupport::Field(mixed.out, "Error").rfind("failed to dial UDP: ", 0), 0u) << mixed.out;
}

TEST(STUNProbe, RefusedPortFailsAtOnce) {
  // Nothing listens on this number, so a UDP datagram sent there draws a port-unreachable reply.
  const int port = testsupport::ClosedTCPPort();  // UDP on the same number is as good as closed
  auto r = testsupport::RunQuorvane({"-s", "127.0.0.1:" + std::to_string(port), "-T", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testsupport::Field(r.out, "Error").rfind("failed to read response: ", 0), 0u) << r.out;
  // A connected UDP socket reports that reply as connection refused on the next read.
  EXPECT_NE(testsupport::Field(r.out, "Error").find("connection refused"), std::string::npos) << r.out;
  // Well under the 3 given with -T, so the refusal must end the probe rather than a wait running
  // out.
  EXPECT_LT(r.elapsed, std::chrono::seconds(2));
}

}  // namespace
