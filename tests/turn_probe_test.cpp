// The TURN probe run through the binary against fake servers that do what coturn never does.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/wire/stunmsg/stunmsg.h"
#include "tests/support/fakeserver.h"
#include "tests/support/process.h"
#include "tests/support/report.h"
#include "tests/support/turnreplies.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AllocateError;
using testsupport::AllocateSuccess;
using testsupport::Bytes;
using testsupport::ErrorCodeValue;
using testsupport::FakeKey;
using testsupport::FakeUDPServer;
using testsupport::Integrity;
using testsupport::ParseRequest;
using testsupport::Unauthorized;
using testsupport::XORRelayedAddress;
using Reply = FakeUDPServer::Reply;

// Used to build an error response by hand, with REALM and NONCE, which AllocateError's
// ERROR-CODE-only shape cannot carry.
const uint16_t allocateError = stunmsg::MessageType(stunmsg::MethodAllocate, stunmsg::Class::Error);

// clang-format off
const Bytes threeStrayBytes = {
    0x01, 0x02, 0x03,  // neither STUN nor ChannelData
};
const Bytes twoByteLifetime = {
    0x00, 0x01,  // LIFETIME cut to two bytes
};
// An ERROR-CODE value needs at least four bytes (reserved, class, number). With two, no code can
// be read, so the expected error has no "(error …)" part.
const Bytes twoByteErrorCode = {
    0x00, 0x04,  // ERROR-CODE cut after its reserved bytes
};
// Compared with the LIFETIME of the Refresh the probe sends when it releases its allocation.
const Bytes zeroLifetime = {
    0x00, 0x00, 0x00, 0x00,  // LIFETIME 0: release
};
// clang-format on

// A server that answers the first Allocate with a 401 and the authenticated one through f.
FakeUDPServer::Handler twoStep(std::function<std::vector<Reply>(const stunmsg::Message&)> f) {
  // Requests other than Allocate, such as the releasing Refresh, get no answer. An Allocate
  // without a USERNAME gets the 401 with REALM and NONCE, so a client that retries correctly
  // reaches f with its second Allocate.
  return [f](const Bytes& b, int) -> std::vector<Reply> {
    testsupport::Request r = ParseRequest(b);
    if (stunmsg::MethodOf(r.msg.type) != stunmsg::MethodAllocate) return {};
    if (!r.authenticated) return {{Unauthorized(r.msg.transactionID)}};
    return f(r.msg);
  };
}

// The extra arguments go after the default ones; the cases add their own "-T" there.
testsupport::RunResult probe(int port, std::vector<std::string> extra = {}) {
  const std::string server = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"-t", server, "-u", testsupport::FakeUser, "-p", testsupport::FakePassword,
                                   "-T", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  return testsupport::RunQuorvane(args);
}

// Undecodable datagrams and other methods, such as the Refresh, are left out of the count.
std::vector<stunmsg::Message> allocates(const FakeUDPServer& server) {
  std::vector<stunmsg::Message> out;
  for (const auto& d : server.Received()) {
    auto m = stunmsg::Decode(d.bytes);
    if (m && stunmsg::MethodOf(m->type) == stunmsg::MethodAllocate) out.push_back(*m);
  }
  return out;
}

TEST(TURNProbe, FailuresOfTheAllocateExchange) {
  struct Case {
    std::string name;
    FakeUDPServer::Handler handler;
    std::string error;
    size_t allocates;  // requests the server saw; 0 when retransmissions make it vary
  };
  // Each case expects 1 Allocate when the answer to the first request already fails the probe. It
  // expects 2 when the failure comes after the authenticated retry.
  const Case cases[] = {
      {"granted to the first request",
       [](const Bytes& b, int) {
         // A success to the unauthenticated request, without MESSAGE-INTEGRITY.
         return std::vector<Reply>{
             {AllocateSuccess(ParseRequest(b).msg.transactionID, {.integrity = Integrity::None})}};
       },
       "failed to allocate relay address: attribute not found", 1},
      {"401 without a nonce",
       [](const Bytes& b, int) {
         return std::vector<Reply>{{Unauthorized(ParseRequest(b).msg.transactionID, {.withNonce = false})}};
       },
       "failed to allocate relay address: attribute not found", 1},
      {"realm and nonce too long for the second request",
       [](const Bytes& b, int) {
         stunmsg::Builder r(allocateError, ParseRequest(b).msg.transactionID);
         // The largest answer UDP carries; the request adds its own attributes and overflows.
         r.Add(stunmsg::AttrNonce, std::string(40000, 'n')).Add(stunmsg::AttrRealm, std::string(25476, 'r'));
         return std::vector<Reply>{{r.Bytes()}};
       },
       "failed to allocate relay address: request too long: the user name with the server's REALM and NONCE does not "
       "fit one message",
       1},
      {"wrong password",
       twoStep([](const stunmsg::Message& m) { return std::vector<Reply>{{Unauthorized(m.transactionID)}}; }),
       "failed to allocate relay address: Allocate error response (error 401: Unauthorized)", 2},
      {"stale nonce is not retried", twoStep([](const stunmsg::Message& m) {
         return std::vector<Reply>{
             {AllocateError(m.transactionID, ErrorCodeValue(438, std::string_view("Stale nonce\0", 12)))}};
       }),
       "failed to allocate relay address: Allocate error response (error 438: Stale nonce)", 2},
      {"error without a usable code", twoStep([](const stunmsg::Message& m) {
         return std::vector<Reply>{{AllocateError(m.transactionID, twoByteErrorCode)}};
       }),
       "failed to allocate relay address: Allocate error response", 2},
      {"no lifetime", twoStep([](const stunmsg::Message& m) {
         return std::vector<Reply>{{AllocateSuccess(m.transactionID, {.lifetime = std::nullopt})}};
       }),
       "failed to allocate relay address: attribute not found", 2},
      {"lifetime of two bytes", twoStep([](const stunmsg::Message& m) {
         return std::vector<Reply>{{AllocateSuccess(m.transactionID, {.lifetime = twoByteLifetime})}};
       }),
       "failed to allocate relay address: attribute size is invalid", 2},
      {"relayed address of family 3", twoStep([](const stunmsg::Message& m) {
         // Family 3 is neither IPv4 (1) nor IPv6 (2).
         return std::vector<Reply>{{AllocateSuccess(m.transactionID, {.relayed = XORRelayedAddress(50000, 3)})}};
       }),
       "failed to allocate relay address: BadFormat for xor-mapped address/family: bad value 3", 2},
      {"answer with a wrong integrity is dropped", twoStep([](const stunmsg::Message& m) {
         // The client drops the answer and keeps retransmitting until the limit, so the number of
         // Allocates varies and the count check is skipped.
         return std::vector<Reply>{{AllocateSuccess(m.transactionID, {.integrity = Integrity::Wrong})}};
       }),
       "failed to allocate relay address: context deadline exceeded", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUDPServer server(c.handler);
    auto r = probe(server.Port(), {"-T", "1"});
    EXPECT_EQ(r.status, 1);
    // Printing the whole output and stderr shows why a case failed.
    EXPECT_EQ(testsupport::Field(r.out, "Error"), c.error) << r.out << r.err;
    if (c.allocates != 0) {
      EXPECT_EQ(allocates(server).size(), c.allocates);
    }
  }
}

TEST(TURNProbe, SucceedsAndReleasesWithTheRequestsOnTheWire) {
  FakeUDPServer server(twoStep([](const stunmsg::Message& m) {
    // A packet from another port comes first; it must be ignored, not taken as the answer.
    return std::vector<Reply>{{AllocateSuccess(m.transactionID, {.relayed = XORRelayedAddress(1111)}), true},
                              {threeStrayBytes, true},
                              {AllocateSuccess(m.transactionID)}};
  }));
  auto r = probe(server.Port());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::Field(r.out, "Relayed IP"), "127.0.0.1");
  EXPECT_EQ(testsupport::Field(r.out, "Relayed Port"), "50000");
  EXPECT_EQ(testsupport::Field(r.out, "Lifetime"), "unknown");
  EXPECT_EQ(testsupport::Field(r.out, "Local IP"), "127.0.0.1");
  EXPECT_EQ(testsupport::Field(r.out, "Protocol"), "udp");

  std::this_thread::sleep_for(100ms);  // the release is not awaited by the probe
  auto got = server.Received();
  // The three requests are the unauthenticated Allocate, the authenticated Allocate and the
  // releasing Refresh.
  ASSERT_EQ(got.size(), 3u);
  auto attrTypes = [](const Bytes& b) {
    std::vector<uint16_t> types;
    auto msg = stunmsg::Decode(b);
    for (const auto& a : msg->attributes) types.push_back(a.type);
    return types;
  };
  using V = std::vector<uint16_t>;
  // The first Allocate carries no credentials. The later requests add USERNAME, REALM, NONCE and
  // MESSAGE-INTEGRITY in that order, ahead of the closing FINGERPRINT.
  EXPECT_EQ(attrTypes(got[0].bytes), (V{stunmsg::AttrRequestedTransport, stunmsg::AttrFingerprint}));
  EXPECT_EQ(attrTypes(got[1].bytes), (V{stunmsg::AttrRequestedTransport, stunmsg::AttrUsername, stunmsg::AttrRealm,
                                        stunmsg::AttrNonce, stunmsg::AttrMessageIntegrity, stunmsg::AttrFingerprint}));
  EXPECT_EQ(attrTypes(got[2].bytes), (V{stunmsg::AttrLifetime, stunmsg::AttrUsername, stunmsg::AttrRealm,
                                        stunmsg::AttrNonce, stunmsg::AttrMessageIntegrity, stunmsg::AttrFingerprint}));
  auto refresh = *stunmsg::Decode(got[2].bytes);
  EXPECT_EQ(refresh.type, stunmsg::MessageType(stunmsg::MethodRefresh, stunmsg::Class::Request));
  EXPECT_EQ(refresh.Find(stunmsg::AttrLifetime)->value, zeroLifetime);
  // Verifying under FakeKey() shows that the client built its key from FakeUser, the 401's REALM
  // and FakePassword.
  EXPECT_EQ(stunmsg::VerifyMessageIntegrity(got[2].bytes, refresh, FakeKey()), true);
  auto second = *stunmsg::Decode(got[1].bytes);
  EXPECT_EQ(stunmsg::VerifyMessageIntegrity(got[1].bytes, second, FakeKey()), true);
  EXPECT_EQ(std::string(second.Find(stunmsg::AttrNonce)->value.begin(), second.Find(stunmsg::AttrNonce)->value.end()),
            testsupport::FakeNonce);
  // The password must never appear in the report.
  EXPECT_EQ(r.out.find(testsupport::FakePassword), std::string::npos);
}

TEST(TURNProbe, ErrorReasonIsEscapedInEveryFormat) {
  // Besides the characters both formats must escape, it holds three bytes that are not valid
  // UTF-8. The expected outputs have three replacement characters (EF BF BD), one per bad byte.
  const std::string reason = "Bad <x> & \"y\" \xff\xe2\x82!";
  FakeUDPServer server(twoStep([reason](const stunmsg::Message& m) {
    return std::vector<Reply>{{AllocateError(m.transactionID, ErrorCodeValue(400, reason))}};
  }));
  auto json = probe(server.Port(), {"-o", "json"});
  EXPECT_NE(json.out.find("  \"error\": \"failed to allocate relay address: Allocate error response (error 400: "
                          "Bad \\u003cx\\u003e \\u0026 \\\"y\\\" \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!)\",\n"),
            std::string::npos)
      << json.out;
  // Each run is a new process against the same server, and each makes its own two Allocates.
  auto xml = probe(server.Port(), {"-o", "xml"});
  EXPECT_NE(xml.out.find("  <Error>failed to allocate relay address: Allocate error response (error 400: "
                         "Bad &lt;x&gt; &amp; &#34;y&#34; \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!)</Error>\n"),
            std::string::npos)
      << xml.out;
}

TEST(TURNProbe, TCPResponseDeliveredOneByteAtATime) {
  // The server reads one whole STUN frame at a time and writes its answer one byte per
  // millisecond, so the client must put the response together from many reads. Requests that get
  // no answer are skipped, and an empty frame ends the handler.
  testsupport::FakeTCPServer server([](int fd, std::stop_token stop) {
    for (;;) {
      Bytes req = testsupport::ReadSTUNFrame(fd, stop);
      if (req.empty()) return;
      auto resp = testsupport::WellBehavedAnswer(req);
      if (!resp) continue;
      for (uint8_t byte : *resp) {
        if (!testsupport::WriteAll(fd, {byte})) return;
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  auto r = probe(server.Port(), {"-P", "tcp"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::Field(r.out, "Relayed Port"), "50000");
  EXPECT_EQ(testsupport::Field(r.out, "Protocol"), "tcp");
}

}  // namespace
