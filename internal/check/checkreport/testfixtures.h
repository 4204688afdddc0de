// Check results for the tests of the reports: a TURN check that passed with measured round trips,
// one that failed at its allocation, and a STUN check that passed. Times are round so that the
// figures in the reports read exactly.
#pragma once

#include "internal/check/checkreport/checkreport.h"

namespace checkreport::testfixtures {

using namespace std::chrono_literals;

inline ipaddr::Endpoint Endpoint(const char* ip, uint16_t port) { return ipaddr::Endpoint{*ipaddr::Parse(ip), port}; }

inline turncheck::StageResult Passed(std::chrono::nanoseconds d) { return {turncheck::Outcome::OK, d, std::nullopt}; }

// turn:127.0.0.1:3478?transport=udp: every stage passed, the relay check taking 102 ms; 4 of 5
// datagrams came back, rtt min/avg/max/mdev 10/12/15/1.5 ms; 120 ms in all.
inline targetcheck::Result PassingTURN() {
  using turncheck::Stage;
  targetcheck::Result t;
  t.target = *targeturi::Parse("turn:127.0.0.1");
  turncheck::Result r;
  r.server = Endpoint("127.0.0.1", 3478);
  r.localA = Endpoint("127.0.0.1", 40000);
  r.relayedA = Endpoint("127.0.0.1", 50000);
  r.relayedB = Endpoint("127.0.0.1", 50002);
  r.stages[static_cast<size_t>(Stage::Resolve)] = Passed(50us);
  r.stages[static_cast<size_t>(Stage::Connect)] = Passed(200us);
  r.stages[static_cast<size_t>(Stage::AllocateA)] = Passed(2750us);
  r.stages[static_cast<size_t>(Stage::AllocateB)] = Passed(1ms);
  r.stages[static_cast<size_t>(Stage::Permissions)] = Passed(500us);
  r.stages[static_cast<size_t>(Stage::ChannelBind)] = Passed(500us);
  r.stages[static_cast<size_t>(Stage::RoundTrip)] = Passed(100ms);
  r.stages[static_cast<size_t>(Stage::Release)] = Passed(250us);
  r.sent = 5;
  r.received = 4;
  r.rtt = turncheck::RTTStats{10ms, 12ms, 15ms, 1500us};
  r.releaseA = r.releaseB = turnclient::ReleaseReport{true, true, false, std::nullopt};
  r.ok = true;
  t.turn = r;
  t.ok = true;
  t.total = 120ms;
  return t;
}

// turn:127.0.0.1:3478?transport=tcp: the server refused the signed Allocate; 2 ms in all.
inline targetcheck::Result FailingTURN() {
  using turncheck::Stage;
  targetcheck::Result t;
  t.target = *targeturi::Parse("turn:127.0.0.1?transport=tcp");
  turncheck::Result r;
  r.server = Endpoint("127.0.0.1", 3478);
  r.localA = Endpoint("127.0.0.1", 40002);
  r.stages[static_cast<size_t>(Stage::Resolve)] = Passed(50us);
  r.stages[static_cast<size_t>(Stage::Connect)] = Passed(300us);
  r.stages[static_cast<size_t>(Stage::AllocateA)] = {
      turncheck::Outcome::Failed, 1ms, errors::Error::Response(401, "Allocate error response (error 401: Unauthorized)")};
  r.failed = Stage::AllocateA;
  t.turn = r;
  t.cause = diagnosis::Cause{"wrong_credentials", "wrong password or realm"};
  t.total = 2ms;
  return t;
}

// stun:127.0.0.1:3478?transport=udp: every stage passed; 1 ms in all.
inline targetcheck::Result PassingSTUN() {
  using stuncheck::Stage;
  targetcheck::Result t;
  t.target = *targeturi::Parse("stun:127.0.0.1");
  stuncheck::Result r;
  r.server = Endpoint("127.0.0.1", 3478);
  r.local = Endpoint("127.0.0.1", 40004);
  r.mapped = Endpoint("127.0.0.1", 40004);
  r.stages[static_cast<size_t>(Stage::Resolve)] = Passed(50us);
  r.stages[static_cast<size_t>(Stage::Connect)] = Passed(100us);
  r.stages[static_cast<size_t>(Stage::Binding)] = Passed(500us);
  r.ok = true;
  t.stun = r;
  t.ok = true;
  t.total = 1ms;
  return t;
}

// turns:localhost:5349?transport=tcp: every stage passed over TLS, the certificate 10 days from
// its expiry on 2027-01-01T00:00:00Z, which warns; 130 ms in all.
inline targetcheck::Result PassingTURNS() {
  using turncheck::Stage;
  targetcheck::Result t = PassingTURN();
  t.target = *targeturi::Parse("turns:localhost");
  turncheck::Result& r = *t.turn;
  r.server.port = 5349;
  r.secured = true;
  r.stages[static_cast<size_t>(Stage::Handshake)] = Passed(3ms);
  tls::Facts facts;
  facts.certificate = tls::Certificate{"CN=localhost,O=Example", "CN=Example CA,O=Example", {"localhost", "127.0.0.1"},
                                       std::chrono::sys_seconds(1767225600s), std::chrono::sys_seconds(1798761600s)};
  facts.chainLength = 2;
  facts.version = "TLS1.2";
  facts.cipher = "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
  r.tls = facts;
  t.certDaysLeft = 10;
  t.warnings = {diagnosis::Cause{"cert_expiring", "certificate expires in 10 days"}};
  t.total = 130ms;
  return t;
}

}  // namespace checkreport::testfixtures
