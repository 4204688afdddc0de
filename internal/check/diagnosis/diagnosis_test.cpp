/*
 * Builds check results by hand, feeds them to ForTURN, ForSTUN and ForCertificate, and compares
 * the cause id and its text, or a part of it, with what an operator should read. The helpers
 * failedAt, asking and passed make TURN results whose stages passed up to the one that failed.
 * Each TURN cause found is then looked up in the catalogue and checked again with decoy error
 * texts, which shows that an error's kind and code, not its words, choose the cause. The catalogue
 * tests require every entry to be whole, every id to be held once, and a README anchor for each
 * id.
 */
#include "internal/check/diagnosis/diagnosis.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace diagnosis {
namespace {

using namespace std::chrono_literals;
using turncheck::Outcome;
using turncheck::Stage;

// Dereferences the parse result unchecked, so every address literal passed in this file is written
// to parse.
ipaddr::Endpoint ep(const char* ip, uint16_t port) { return ipaddr::Endpoint{*ipaddr::Parse(ip), port}; }

using errors::Kind;

// A server's error response: the STUN code travels with the error, and the cause tables read that
// code.
errors::Error response(int code, std::string text) { return errors::Error::Response(code, std::move(text)); }
// An error with a kind and no STUN code, as a timeout, a refusal or a closed stream would give.
errors::Error ofKind(Kind kind, std::string text) { return errors::NewError(kind, std::move(text)); }

// The same error with another text: the kind and code are kept.
errors::Error withText(const errors::Error& e, std::string text) {
  // Rebuilding from the code alone keeps a response a response, so a decoy text can never turn it
  // into an error of another kind.
  if (e.stunCode()) return errors::Error::Response(*e.stunCode(), std::move(text));
  // Any other error keeps its kind, so the decoy loop changes nothing but the text the diagnosis
  // sees.
  return errors::NewError(e.kind(), std::move(text));
}

// Texts that name other causes than their errors' kinds and codes: the diagnosis must not
// read them.
const std::string decoys[] = {
    "connection refused",
    "context deadline exceeded",
    "all retransmissions failed for 0L718oZrqwNpTXZX",
    std::string(turnclient::NoCredentialsText),
    std::string(turnclient::UnsignedGrantText),
    "Allocate error response (error 401: Unauthorized)",
};

// A result whose stages passed up to failed, which failed with error.
turncheck::Result failedAt(Stage failed, errors::Error error) {
  turncheck::Result r;
  r.server = ep("127.0.0.1", 3478);
  // Uses the order of Stage: every stage declared before failed is marked OK, and the ones after
  // keep their default outcome.
  for (size_t i = 0; i < static_cast<size_t>(failed); ++i) r.stages[i].outcome = Outcome::OK;
  // The failed stage gets a 1 ms duration and the error, and r.failed names it so the decoy loop
  // can find the stage again.
  r.stages[static_cast<size_t>(failed)] = {Outcome::Failed, 1ms, std::move(error)};
  r.failed = failed;
  // The relayed addresses are set only for failures after the allocation that would have given
  // them, so a failure at Permissions or later has both addresses and a failure at AllocateA has
  // neither.
  if (failed > Stage::AllocateA) r.relayedA = ep("127.0.0.1", 50000);
  if (failed > Stage::AllocateB) r.relayedB = ep("127.0.0.1", 50002);
  return r;
}

// r, whose Allocates asked for relays of family.
turncheck::Result asking(turncheck::Result r, std::optional<ipaddr::Family> family) {
  // nullopt stands for Allocates that asked for no family, which the 440 texts treat differently
  // from an explicit IPv4 or IPv6 request.
  r.relayFamily = family;
  return r;
}

// A result in which every stage passed; r.failed stays unset, so the table's decoy loop skips it,
// and any cause it gets comes from the addresses, the loss or the peer's view.
turncheck::Result passed(const char* server, const char* relayed) {
  turncheck::Result r;
  for (auto& s : r.stages) s.outcome = Outcome::OK;
  r.server = ep(server, 3478);
  // Both relays share one address on two ports, as the two clients' allocations would.
  r.relayedA = ep(relayed, 50000);
  r.relayedB = ep(relayed, 50002);
  r.ok = true;
  return r;
}

// Each case gives one cause id and a part of its text; the loop then proves the id is catalogued
// and does not move under the decoy texts.
TEST(ForTURN, NamesTheCauseOfEachFailure) {
  // The expiry is 86400 s after now, one day ahead, so the rest credentials are still valid at
  // now.
  const auto expiry = std::chrono::sys_seconds(1797422400s);  // 2026-12-16T12:00:00Z
  const auto now = std::chrono::system_clock::time_point(1797336000s);
  const Credentials none;
  const Credentials staticUser{"demo", std::nullopt};
  const Credentials rest{"1797422400:demo", expiry};
  // Same user name as rest, but restExpiry is 36000 s before now; only this field differs, so the
  // "which has passed" text must come from restExpiry and not from the name.
  const Credentials expired{"1797422400:demo", std::chrono::sys_seconds(1797300000s)};
  // The open relay is marked both by its text and by the flag; the decoy loop swaps the text, so
  // the flag alone must keep the id open_relay.
  turncheck::Result open = failedAt(Stage::AllocateA, ofKind(Kind::Other, std::string(turncheck::OpenRelayText)));
  open.openRelay = true;
  // No datagram back at the round trip is no_data whatever the kind: a plain error here, a timeout
  // in lateEcho, never no_answer.
  turncheck::Result noEcho = failedAt(Stage::RoundTrip, ofKind(Kind::Other, "no datagram came back"));
  noEcho.sent = 5;
  turncheck::Result lateEcho = failedAt(Stage::RoundTrip, ofKind(Kind::TimedOut, "context deadline exceeded"));
  lateEcho.sent = 3;
  const std::string tryAlternate = "Allocate error response (error 300: Try Alternate)";
  // A 300 with an alternate server becomes alternate_server; the later case without
  // alternateServer shows the same 300 falls back to "failed".
  turncheck::Result redirected = failedAt(Stage::AllocateA, response(300, tryAlternate));
  redirected.alternateServer = ep("192.0.2.7", 3478);
  turncheck::Result redirectedTo6 = failedAt(Stage::AllocateB, response(300, tryAlternate));
  // An IPv6 alternate is written in brackets before its port in the text.
  redirectedTo6.alternateServer = ep("2001:db8::7", 3478);
  const std::string quota486 = "Allocate error response (error 486: Allocation Quota Reached)";
  turncheck::Result quotaWithOthers = failedAt(Stage::AllocateB, response(486, quota486));
  // Counts held at the time of the 486: 1 of this check and 3 of the run's other checks, which the
  // text quotes as figures.
  quotaWithOthers.quotaHeld = turncheck::QuotaHeld{1, 3};
  turncheck::Result quotaAlone = failedAt(Stage::AllocateA, response(486, quota486));
  // Both counts zero make the text say no other allocation was held instead of quoting counts.
  quotaAlone.quotaHeld = turncheck::QuotaHeld{0, 0};
  turncheck::Result refusedPeer =
      failedAt(Stage::Permissions, response(403, "client A: CreatePermission error response (error 403: Forbidden IP)"));
  // The refused peer's address is named in the text without its port.
  refusedPeer.refusedPeer = ep("127.0.0.1", 50002);
  turncheck::Result noEchoElsewhere = noEcho;
  // Relayed addresses unlike the server's address add the remark that they are not the server's
  // address to the no_data text.
  noEchoElsewhere.relayedA = ep("127.0.0.2", 50000);
  noEchoElsewhere.relayedB = ep("127.0.0.2", 50002);
  turncheck::Result noEchoFromPeer = noEcho;
  // Clearing the second relay and setting an echo peer turns the round trip into echo-peer mode,
  // whose text names the peer and one relayed address.
  noEchoFromPeer.relayedB = {};
  noEchoFromPeer.peer = ep("192.0.2.7", 7000);
  turncheck::Result turnDisabled =
      failedAt(Stage::AllocateA, ofKind(Kind::Other, std::string(turncheck::TURNDisabledText)));
  turnDisabled.turnDisabled = true;
  // A passed result still fails on loss: 5 sent, 3 back is 2 lost, 2 of 5 is 40% above the default
  // 10%, and 2 reaches MinLostToFail.
  turncheck::Result lossy = passed("11.0.0.1", "11.0.0.1");
  lossy.sent = 5;
  lossy.received = 3;
  turncheck::Result mismatch = passed("11.0.0.1", "11.0.0.1");
  // A passed result whose echo peer saw the datagrams come from another address than relayedA,
  // with both public, fails as external_ip_mismatch.
  mismatch.relayedB = {};
  mismatch.peer = ep("198.51.100.7", 7000);
  mismatch.peerView = turncheck::PeerView::Seen;
  mismatch.peerSaw = ep("11.0.0.9", 50000);
  // Server, relay and what the peer saw are all private, and a mismatch still fails here; compare
  // the inside case below, where a public relay seen from a private source only warns.
  turncheck::Result privateMismatch = passed("10.0.0.1", "10.99.0.1");
  privateMismatch.peer = ep("10.0.0.2", 7000);
  privateMismatch.peerView = turncheck::PeerView::Seen;
  privateMismatch.peerSaw = ep("10.0.0.1", 50000);

  struct Case {
    const char* name;
    turncheck::Result result;
    Credentials creds;
    std::string wantID;
    // Compared with find, so the case need hold only the part of the text that matters.
    std::string wantText;  // a part of the text
  };
  const Case cases[] = {
      {"open relay", open, staticUser, "open_relay", "\"open relay\": anyone can use this server"},
      {"wrong password", failedAt(Stage::AllocateA, response(401, "Allocate error response (error 401: Unauthorized)")),
       staticUser, "wrong_credentials", "wrong password or realm"},
      {"wrong secret", failedAt(Stage::AllocateA, response(401, "Allocate error response (error 401: Unauthorized)")), rest,
       "rest_credentials_refused",
       "wrong shared secret or clock skew: the server refused the time-limited credentials (401) of user "
       "\"1797422400:demo\", whose expiry is 2026-12-16T12:00:00Z (1797422400)"},
      {"expired", failedAt(Stage::AllocateA, response(401, "Allocate error response (error 401: Unauthorized)")), expired,
       "rest_credentials_refused", "which has passed"},
      {"no credentials", failedAt(Stage::AllocateA, response(401, std::string(turnclient::NoCredentialsText))), none,
       "credentials_required", "none were given"},
      {"quota on the peer's allocation",
       failedAt(Stage::AllocateB, response(486, "Allocate error response (error 486: Allocation Quota Reached)")), staticUser,
       "quota",
       "the server refused the second allocation (486 Allocation Quota Reached): the user's quota (coturn "
       "user-quota) or the server's total (total-quota) is reached, the answer does not say which"},
      {"quota with the run's other allocations", quotaWithOthers, staticUser, "quota",
       "the server refused the second allocation (486 Allocation Quota Reached); at the time this run held 1 "
       "allocation of this check and 3 allocations of this run's other checks on 127.0.0.1:3478: the user's quota"},
      {"quota with nothing else held", quotaAlone, staticUser, "quota",
       "the server refused an allocation (486 Allocation Quota Reached); this run held no other allocation on "
       "127.0.0.1:3478 at the time"},
      {"peer refused", refusedPeer, staticUser, "peer_refused",
       "the server refuses to relay to 127.0.0.1 (403 Forbidden to CreatePermission): its denied peer ranges (coturn "
       "denied-peer-ip) include it"},
      {"nothing back", noEcho, staticUser, "no_data",
       "no data came back through the relays (relayed 127.0.0.1:50000 and 127.0.0.1:50002, server 127.0.0.1:3478): "
       "the datagrams went out to the server and none came back; the server's relay ports may be closed"},
      {"nothing back in time", lateEcho, staticUser, "no_data", "(relayed 127.0.0.1:50000 and 127.0.0.1:50002, server"},
      {"nothing back from relayed addresses elsewhere", noEchoElsewhere, staticUser, "no_data",
       "(relayed 127.0.0.2:50000 and 127.0.0.2:50002, server 127.0.0.1:3478): the datagrams went out to the server "
       "and none came back; the relayed addresses are not the server's address"},
      {"nothing back from the echo peer", noEchoFromPeer, staticUser, "no_data",
       "no data came back from the echo peer 192.0.2.7:7000 through the relayed address 127.0.0.1:50000 (server "
       "127.0.0.1:3478): the peer may not be running"},
      {"TURN disabled", turnDisabled, staticUser, "turn_disabled",
       "the server answers STUN but TURN is disabled here: no answer to the Allocate from 127.0.0.1:3478, while a "
       "Binding request on the same transport was answered"},
      {"two of five lost", lossy, staticUser, "relay_loss",
       "2 datagrams of 5 relayed did not come back (40% loss, above --max-loss 10%) through relayed "
       "11.0.0.1:50000 and 11.0.0.1:50002, server 11.0.0.1:3478"},
      {"the peer saw another public address", mismatch, staticUser, "external_ip_mismatch",
       "the echo peer 198.51.100.7:7000 saw the relayed datagrams come from 11.0.0.9:50000, but the server hands out "
       "11.0.0.1:50000 as the relayed address: peers send to 11.0.0.1 and never reach the relay; the server's "
       "external-ip should be 11.0.0.9 (coturn external-ip=11.0.0.9/PRIVATE, PRIVATE its relay address)"},
      {"the peer saw another private address", privateMismatch, staticUser, "external_ip_mismatch",
       "saw the relayed datagrams come from 10.0.0.1:50000, but the server hands out 10.99.0.1:50000"},
      {"silent server", failedAt(Stage::AllocateA, ofKind(Kind::TimedOut, "context deadline exceeded")), staticUser, "no_answer",
       "no answer from the server in time (allocate)"},
      {"given up after retransmissions", failedAt(Stage::AllocateA, ofKind(Kind::TimedOut, "all retransmissions failed for 0L718oZrqwNpTXZX")),
       staticUser, "no_answer", "no answer from the server in time"},
      {"refused stream", failedAt(Stage::Connect, ofKind(Kind::Refused, "client A: dial tcp 127.0.0.1:1: connection refused")), staticUser,
       "connection_refused", "refused the connection"},
      {"anything else", failedAt(Stage::ChannelBind, response(400, "ChannelBind error response (error 400: Bad Request)")),
       staticUser, "failed", "relay check, channel bind: ChannelBind error response (error 400: Bad Request)"},
      {"redirected", redirected, staticUser, "alternate_server",
       "the server redirects to 192.0.2.7:3478 (300 Try Alternate to Allocate)"},
      {"redirected to IPv6", redirectedTo6, staticUser, "alternate_server", "redirects to [2001:db8::7]:3478"},
      {"300 without an address", failedAt(Stage::AllocateA, response(300, tryAlternate)), staticUser, "failed",
       "allocate: " + tryAlternate},
      {"allocation forbidden", failedAt(Stage::AllocateA, response(403, "Allocate error response (error 403: Forbidden)")),
       staticUser, "allocation_forbidden", "refuses allocations to this client's address (403 to Allocate)"},
      {"allocation mismatch after the retry",
       failedAt(Stage::AllocateB, response(437, "Allocate error response (error 437: Allocation Mismatch)")), staticUser,
       "allocation_mismatch", "(437 Allocation Mismatch), also on a retry from a new local port"},
      {"stale nonce to the signed Allocate",
       failedAt(Stage::AllocateA, response(438, "Allocate error response (error 438: Stale Nonce)")), staticUser, "stale_nonce",
       "keeps refusing its own nonces (438 Stale Nonce)"},
      {"stale nonce twice to CreatePermission",
       failedAt(Stage::Permissions, response(438, "client B: CreatePermission error response (error 438: Stale Nonce)")),
       staticUser, "stale_nonce", "check its clock"},
      {"wrong credentials for the allocation",
       failedAt(Stage::Permissions, response(441, "client A: CreatePermission error response (error 441: Wrong Credentials)")),
       staticUser, "wrong_credentials_for_allocation", "credentials differ from those of the allocation (441"},
      {"no UDP relaying",
       failedAt(Stage::AllocateA, response(442, "Allocate error response (error 442: Unsupported Transport Protocol)")),
       staticUser, "unsupported_transport", "does not relay UDP (442 Unsupported Transport Protocol)"},
      {"no relays of the family asked for",
       asking(failedAt(Stage::AllocateA,
                       response(440, "Allocate error response (error 440: Address Family not Supported)")),
              ipaddr::Family::V6),
       staticUser, "address_family_unsupported",
       "does not relay the address family asked for (440 Address Family not Supported to Allocate): IPv6 relays, "
       "from a server without an IPv6 relay address; ask for IPv4 relays, or give the server an IPv6 relay address"},
      {"no IPv4 relays, asked for",
       asking(failedAt(Stage::AllocateB,
                       response(440, "Allocate error response (error 440: Address Family not Supported)")),
              ipaddr::Family::V4),
       staticUser, "address_family_unsupported",
       "(440 Address Family not Supported to Allocate): IPv4 relays, from a server without an IPv4 relay address; "
       "ask for IPv6 relays"},
      {"no relays of the default family, nothing asked for",
       failedAt(Stage::AllocateA, response(440, "Allocate error response (error 440: Address Family not Supported)")),
       staticUser, "address_family_unsupported",
       "the server has no relay address of its default family, IPv4 (440 Address Family not Supported to an "
       "Allocate that asked for no family): give the server an IPv4 relay address, or ask for IPv6 relays "
       "(--family ipv6)"},
      {"the server closed the stream", failedAt(Stage::AllocateA, ofKind(Kind::Closed, "receive: EOF")), staticUser,
       "stream_closed", "the server closed the connection (allocate): receive: EOF"},
      {"a TLS alert in the relay check",
       failedAt(Stage::ChannelBind,
                ofKind(Kind::Closed, "receive: read tls 127.0.0.1:1->127.0.0.1:2: the server sent the fatal alert "
                                     "\"internal error\"")),
       staticUser, "stream_closed",
       "the server closed the connection (relay check, channel bind): receive: read tls 127.0.0.1:1->127.0.0.1:2: "
       "the server sent the fatal alert \"internal error\""},
      {"bytes that begin no frame",
       failedAt(Stage::Permissions, ofKind(Kind::Framing, "client B: receive: data is not a valid TURN frame")),
       staticUser, "invalid_frame",
       "the server sent what is not a STUN or ChannelData message (relay check, permissions): client B: receive: "
       "data is not a valid TURN frame"},
      {"refused by ICMP", failedAt(Stage::AllocateA, ofKind(Kind::Refused, "receive: read udp: connection refused")),
       staticUser, "connection_refused", "the server refused the connection: nothing listens on that port"},
      {"out of relay ports",
       failedAt(Stage::AllocateB, response(508, "Allocate error response (error 508: Insufficient Capacity)")), staticUser,
       "insufficient_capacity", "(508 Insufficient Capacity to Allocate)"},
      {"out of permissions",
       failedAt(Stage::Permissions, response(508, "client A: CreatePermission error response (error 508: Insufficient Capacity)")),
       staticUser, "insufficient_capacity", "(508 Insufficient Capacity to CreatePermission)"},
      {"out of channels",
       failedAt(Stage::ChannelBind, response(508, "ChannelBind error response (error 508: Insufficient Capacity)")), staticUser,
       "insufficient_capacity", "(508 Insufficient Capacity to ChannelBind)"},
      {"private relay of a public server", passed("11.0.0.1", "10.0.0.5"), staticUser, "external_ip_unset",
       "the relayed address 10.0.0.5:50000 is private while the server's address 11.0.0.1:3478 is public: peers "
       "outside the server's network cannot send to it; the server's external-ip is unset or names a private "
       "address"},
  };
  // Every case runs with the same now, so the credential cases are judged against one fixed
  // instant.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cause = ForTURN(c.result, c.creds, now);
    // ASSERT stops this case only, since the lines below dereference the cause.
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->id, c.wantID);
    EXPECT_NE(cause->text.find(c.wantText), std::string::npos) << cause->text;
    // Any id the diagnosis produces must be one the catalogue knows, or reports could show no
    // change beside it.
    EXPECT_NE(Find(cause->id), nullptr) << "not in the catalogue";
    // Whatever the failure's text says, its kind and code decide.
    if (!c.result.failed) continue;
    // Reached only for results with a failed stage; the passed results above are judged on loss
    // and addresses, not on an error's text.
    for (const auto& decoy : decoys) {
      SCOPED_TRACE("decoy text \"" + decoy + "\"");
      // A copy per decoy, so each decoy starts from the case's own error and the case table stays
      // unchanged.
      turncheck::Result r = c.result;
      auto& failed = r.stages[static_cast<size_t>(*r.failed)];
      // Keeps the failed stage's kind and STUN code and puts the decoy text in place of its text.
      failed.error = withText(*failed.error, decoy);
      auto decoyed = ForTURN(r, c.creds, now);
      ASSERT_TRUE(decoyed);
      // Only the id is compared: the text may quote the decoy, but the cause must not change.
      EXPECT_EQ(decoyed->id, c.wantID);
    }
  }
  // A credential still valid is not called expired.
  EXPECT_EQ(ForTURN(failedAt(Stage::AllocateA, response(401, "x")), rest, now)->text.find("has passed"), std::string::npos);
}

// Loss fails only above the limit and from two datagrams lost on; an echo peer inside the
// server's network warns instead of failing.
TEST(ForTURN, LossAndTheEchoPeersView) {
  // Wall-clock time is enough here, since none of these cases give credentials with an expiry.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    int sent, received;
    double maxLoss;
    bool fails;
  };
  // Loss fails when above the limit and at least 2 are lost: 20 sent, 18 back is 2 lost, exactly
  // 10%, not above, and passes; 17 back is 3 lost, 15%, and fails; 1 of 1 lost is 100% but under
  // MinLostToFail; 2 of 10 with limit 0 is 20% and fails.
  const Case cases[] = {
      {"one of five lost", 5, 4, 10, false},     {"two of five lost", 5, 3, 10, true},
      {"two of twenty lost", 20, 18, 10, false}, {"three of twenty lost", 20, 17, 10, true},
      {"two of five, limit 50", 5, 3, 50, false}, {"one of one lost, limit 0", 1, 0, 0, false},
      {"two of ten, limit 0", 10, 8, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    turncheck::Result r = passed("11.0.0.1", "11.0.0.1");
    r.sent = c.sent;
    r.received = c.received;
    // Empty credentials; Limits is built from the case's limit, so the default applies nowhere in
    // this loop.
    auto cause = ForTURN(r, {}, now, Limits{c.maxLoss});
    EXPECT_EQ(cause.has_value(), c.fails);
    if (cause) {
      EXPECT_EQ(cause->id, "relay_loss");
    }
  }

  // Public server and public relay, but the echo peer is private and saw a private source: it sits
  // inside the server's network and cannot judge the relayed address.
  turncheck::Result inside = passed("11.0.0.1", "11.0.0.1");
  inside.peer = ep("10.0.0.2", 7000);
  inside.peerView = turncheck::PeerView::Seen;
  inside.peerSaw = ep("10.0.0.1", 50000);
  // The check does not fail on this view; the doubt shows only as the warning below.
  EXPECT_FALSE(ForTURN(inside, {}, now));
  EXPECT_EQ(TURNWarnings(inside),
            (std::vector<Cause>{{"external_ip_unjudged",
                                 "the echo peer 10.0.0.2:7000 saw the relayed datagrams come from the private "
                                 "10.0.0.1:50000 while the server hands out the public 11.0.0.1:50000: the peer sits "
                                 "inside the server's network and cannot judge external-ip"}}));
  // With the peer seeing exactly the address the server hands out, there is nothing to warn about.
  inside.peerSaw = inside.relayedA;
  EXPECT_FALSE(ForTURN(inside, {}, now));
  EXPECT_TRUE(TURNWarnings(inside).empty());
  // An echo-only peer reports no view of its own, so TURNWarnings has nothing to judge.
  inside.peerView = turncheck::PeerView::EchoOnly;
  EXPECT_TRUE(TURNWarnings(inside).empty());
}

// Each cause says what to change, naming the setting.
TEST(Catalogue, SaysWhatToChange) {
  // An id may appear more than once, one row for each setting its change text must name.
  const std::pair<const char*, const char*> cases[] = {
      {"open_relay", "lt-cred-mech"},
      {"quota", "user-quota"},
      {"quota", "total-quota"},
      {"peer_refused", "allowed-peer-ip"},
      {"peer_refused", "denied-peer-ip"},
      {"peer_refused", "--peer"},
      {"no_data", "min-port"},
      {"relay_loss", "max-bps"},
      {"relay_loss", "--max-loss"},
      {"external_ip_unset", "external-ip=PUBLIC/PRIVATE"},
      {"external_ip_mismatch", "external-ip=PUBLIC/PRIVATE"},
      {"external_ip_unjudged", "--echo"},
      {"turn_disabled", "stun-only"},
      {"stun_disabled", "no-stun"},
      {"stun_credentials_required", "secure-stun"},
      {"no_intermediate", "--ca-file"},
      {"no_tls_listener", "tls-listening-port"},
  };
  for (const auto& [id, part] : cases) {
    SCOPED_TRACE(id);
    // ASSERT keeps ChangeFor from being checked against an id that is not held.
    ASSERT_NE(Find(id), nullptr);
    // ChangeFor gives an empty view for an unknown id, so the ASSERT above is what tells a missing
    // id from a missing word.
    EXPECT_NE(ChangeFor(id).find(part), std::string_view::npos) << ChangeFor(id);
  }
  // Every entry is whole, and every id is there once.
  for (const auto& e : Catalogue()) {
    // Holds only for entries whose id is unique: if an id appeared twice, Find would return the
    // first entry for both and the address test below would fail on the second.
    SCOPED_TRACE(std::string(e.id));
    EXPECT_FALSE(e.happened.empty());
    EXPECT_FALSE(e.change.empty());
    // Compares addresses, so Find must return a pointer into the catalogue itself, not a copy.
    EXPECT_EQ(Find(e.id), &e);
  }
  // An unknown id gives nullptr from Find and an empty view from ChangeFor, never a guess.
  EXPECT_EQ(Find("no_such_cause"), nullptr);
  EXPECT_EQ(ChangeFor("no_such_cause"), "");
  // The TLS faults' ids are there too.
  for (auto c : {tls::Cause::CertExpired, tls::Cause::CertNotYetValid, tls::Cause::UnknownIssuer,
                 tls::Cause::NoIntermediate, tls::Cause::NameMismatch, tls::Cause::CertInvalid,
                 tls::Cause::HandshakeFailure, tls::Cause::NoTLSListener}) {
    // The TLS layer names its own causes; each of these must have a catalogue entry so its change
    // can be shown.
    EXPECT_NE(Find(tls::CauseID(c)), nullptr) << tls::CauseID(c);
  }
}

// The README's causes table has an anchor for every cause of the catalogue, which the reports
// link to.
TEST(Catalogue, EveryCauseHasItsREADMEAnchor) {
  // The source directory comes from a build-defined macro, so the test reads the README of the
  // tree it was built from.
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/README.md");
  // Without the README the anchors cannot be checked at all, so the test stops here.
  ASSERT_TRUE(in) << "cannot read README.md";
  // Reads the whole file into one string; the extra parentheses keep the declaration from being
  // parsed as a function.
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& e : Catalogue()) {
    // The anchor form reports link to; an id added to the catalogue without its anchor fails here.
    const std::string anchor = "<a id=\"cause-" + std::string(e.id) + "\"></a>";
    EXPECT_NE(readme.find(anchor), std::string::npos) << anchor;
  }
}

// Same family for server and relay: private with private, public with public, and loopback, none
// of which is a fault.
TEST(ForTURN, SoundResultsHaveNoCause) {
  const auto now = std::chrono::system_clock::now();
  // Private relays of a private server, public relays of a public one, and a loopback test.
  for (auto [server, relayed] : {std::pair{"10.0.0.1", "10.0.0.1"}, std::pair{"11.0.0.1", "11.0.0.1"},
                                 std::pair{"127.0.0.1", "127.0.0.1"}}) {
    // The server and relayed address are printed on failure, since all three cases share one
    // assertion.
    EXPECT_FALSE(ForTURN(passed(server, relayed), {}, now)) << server << " " << relayed;
  }
}

// Builds a STUN result whose Binding stage timed out, then changes its error or flags to pass
// through the other causes.
TEST(ForSTUN, NamesSilenceAndPassesOtherErrorsOn) {
  stuncheck::Result silent;
  silent.stages[static_cast<size_t>(stuncheck::Stage::Binding)] = {
      stuncheck::Outcome::Failed, 1s, ofKind(Kind::TimedOut, "context deadline exceeded")};
  silent.failed = stuncheck::Stage::Binding;
  // A timed-out Binding is no_answer, as in the TURN table.
  EXPECT_EQ(ForSTUN(silent)->id, "no_answer");
  stuncheck::Result refused = silent;
  refused.stages[static_cast<size_t>(stuncheck::Stage::Binding)].error =
      response(400, "Binding error response (error 400: Bad Request)");
  // Any other error response is "failed", with the stage's name and the error text joined by ": ".
  EXPECT_EQ(ForSTUN(refused), (Cause{"failed", "binding: Binding error response (error 400: Bad Request)"}));
  // A default result has no failed stage and so no cause.
  EXPECT_FALSE(ForSTUN(stuncheck::Result{}));
  stuncheck::Result turnOnly = silent;
  turnOnly.server = ep("127.0.0.1", 3478);
  // The stunDisabled flag outranks the timeout's kind: the same silent Binding becomes
  // stun_disabled, whose text names the server.
  turnOnly.stunDisabled = true;
  EXPECT_EQ(ForSTUN(turnOnly), (Cause{"stun_disabled",
                                      "the server answers TURN but STUN is disabled here: no answer to the Binding "
                                      "request to 127.0.0.1:3478, while an Allocate on the same transport was "
                                      "answered"}));
  stuncheck::Result secure = silent;
  secure.stages[static_cast<size_t>(stuncheck::Stage::Binding)].error =
      response(401, "Binding error response (error 401: Unauthorized)");
  // A 401 to the Binding means the server wants credentials for STUN.
  EXPECT_EQ(ForSTUN(secure)->id, "stun_credentials_required");
  // A server's reason phrase names no cause: a 500 "connection refused" is an answer, not a
  // refused connection, and the decoys of the TURN table choose nothing either.
  for (const auto& decoy : decoys) {
    SCOPED_TRACE(decoy);
    stuncheck::Result answered = silent;
    // Code 500 with decoy text: the response's kind decides, so texts that read like a refusal or
    // a timeout stay a plain "failed".
    answered.stages[static_cast<size_t>(stuncheck::Stage::Binding)].error = response(500, decoy);
    // The decoy is passed through unchanged after the stage name.
    EXPECT_EQ(ForSTUN(answered), (Cause{"failed", "binding: " + decoy}));
  }
}

// The end of a stream and bytes that begin no frame, in the binding stage and the handshake's
// time, whose own faults come first.
TEST(ForSTUN, NamesWhatEndedTheStream) {
  // Each case sets the failing stage, its error, whether the connection was secured and the whole
  // cause expected.
  const struct {
    const char* name;
    stuncheck::Stage stage;
    errors::Error error;
    bool secured;
    Cause want;
  } cases[] = {
      {"closed", stuncheck::Stage::Binding, ofKind(Kind::Closed, "EOF"), false,
       {"stream_closed", "the server closed the connection (binding): EOF"}},
      {"garbage", stuncheck::Stage::Binding, ofKind(Kind::Framing, "data is not a valid TURN frame"), true,
       {"invalid_frame", "the server sent what is not a STUN or ChannelData message (binding): data is not a valid TURN "
                         "frame"}},
      {"a failed handshake is the handshake's", stuncheck::Stage::Handshake,
       ofKind(Kind::Closed, "handshake failure: the server closed the connection"), true,
       {"handshake_failure", "handshake failure: the server closed the connection"}},
  };
  // The expected Cause is compared whole, id and text, through its defaulted equality.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stuncheck::Result r;
    // The garbage case is secured yet still invalid_frame: a framing fault after the handshake is
    // not a TLS fault.
    r.secured = c.secured;
    r.stages[static_cast<size_t>(c.stage)] = {stuncheck::Outcome::Failed, 1ms, c.error};
    r.failed = c.stage;
    // A handshake failure carries a TLS fault of its own, which outranks the Closed kind:
    // handshake_failure, not stream_closed.
    if (c.stage == stuncheck::Stage::Handshake) {
      r.tlsFaults = {{tls::Cause::HandshakeFailure, "handshake failure: the server closed the connection"}};
    }
    EXPECT_EQ(ForSTUN(r), c.want);
  }
}

TEST(ForTURN, NamesTheFaultOfASecuredConnection) {
  // Two TLS faults behind one handshake error: the id follows the first, cert_expired, and the
  // text keeps both.
  turncheck::Result expired = failedAt(Stage::Handshake, ofKind(Kind::Protocol, "certificate expired on 2021-01-02T03:04:05Z; name mismatch: x"));
  expired.secured = true;
  expired.tlsFaults = {{tls::Cause::CertExpired, "certificate expired on 2021-01-02T03:04:05Z"},
                       {tls::Cause::NameMismatch, "name mismatch: x"}};
  EXPECT_EQ(ForTURN(expired, {}, std::chrono::system_clock::now()),
            (Cause{"cert_expired", "certificate expired on 2021-01-02T03:04:05Z; name mismatch: x"}));

  turncheck::Result refused = failedAt(Stage::Connect, ofKind(Kind::Refused, "client A: dial tcp 127.0.0.1:5349: connection refused"));
  refused.secured = true;
  // Refused on a secured target means nothing serves TLS on that port.
  EXPECT_EQ(ForTURN(refused, {}, std::chrono::system_clock::now())->id, "no_tls_listener");
  // A plain connection refused is not about TLS.
  refused.secured = false;
  // The same refusal without TLS is a plain connection_refused.
  EXPECT_EQ(ForTURN(refused, {}, std::chrono::system_clock::now())->id, "connection_refused");

  // A handshake that never heard back is silence, as any other stage's.
  turncheck::Result silent = failedAt(Stage::Handshake, ofKind(Kind::TimedOut, "context deadline exceeded"));
  silent.secured = true;
  EXPECT_EQ(ForTURN(silent, {}, std::chrono::system_clock::now())->id, "no_answer");

  stuncheck::Result stun;
  stun.secured = true;
  stun.stages[static_cast<size_t>(stuncheck::Stage::Handshake)] = {
      stuncheck::Outcome::Failed, 1ms, ofKind(Kind::Protocol, "handshake failure: bad record mac")};
  stun.failed = stuncheck::Stage::Handshake;
  // The STUN check reads the same TLS faults as the TURN check and names the same cause.
  stun.tlsFaults = {{tls::Cause::HandshakeFailure, "handshake failure: bad record mac"}};
  EXPECT_EQ(ForSTUN(stun), (Cause{"handshake_failure", "handshake failure: bad record mac"}));
}

// A completed handshake, then no STUN answer to the first request: another service holds the
// TLS port. An error response or a challenge is STUN, and keeps its own cause.
TEST(ForTURN, NamesATLSPortThatDoesNotSpeakSTUN) {
  // Each case fails the first Allocate after a completed handshake; challenged marks whether a
  // STUN challenge came back first.
  struct Case {
    std::string name;
    errors::Error error;
    bool challenged;
    std::string wantID, wantText;
  };
  // Repeats TLSNotSTUNHead by hand, so a change to that constant shows up here.
  const std::string head = "the TLS port answers, but not with STUN: ";
  // Silence, a closed stream and bytes that begin no STUN message each become tls_not_stun with
  // their own ending; once a challenge came back the server spoke STUN, so silence is no_answer
  // and a 403 keeps its cause.
  const Case cases[] = {
      {"silence", ofKind(Kind::TimedOut, "context deadline exceeded"), false, "tls_not_stun",
       head + "nothing came back to the STUN request in time"},
      {"closed", ofKind(Kind::Closed, "read tls a->b: EOF"), false, "tls_not_stun",
       head + "the server closed the connection at the STUN request (read tls a->b: EOF)"},
      {"not STUN", ofKind(Kind::Framing, "bytes 48 54 54 50 begin no message"), false, "tls_not_stun",
       head + "it answered what is not STUN (bytes 48 54 54 50 begin no message)"},
      {"silence after a challenge is STUN", ofKind(Kind::TimedOut, "context deadline exceeded"), true, "no_answer", ""},
      {"an error response is STUN", response(403, "Forbidden"), false, "allocation_forbidden", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AllocateA is the first request after the handshake here, the one whose answer tells STUN
    // from another service.
    turncheck::Result r = failedAt(Stage::AllocateA, c.error);
    r.secured = true;
    // The handshake is set as completed with a duration and no error, the condition for
    // tls_not_stun.
    r.stages[static_cast<size_t>(Stage::Handshake)] = {turncheck::Outcome::OK, 1ms, std::nullopt};
    // A set challenge time records that the server answered the first request with a challenge.
    if (c.challenged) r.challenge = 1ms;
    // Static credentials, no expiry, so nothing about the credentials can become the cause.
    const auto got = ForTURN(r, {"demo", std::nullopt}, std::chrono::system_clock::now());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, c.wantID);
    // An empty wantText leaves the text unchecked; those cases only pin the id.
    if (!c.wantText.empty()) {
      EXPECT_EQ(got->text, c.wantText);
    }
  }
  // Each of these TLS-related causes has a change text for the reports.
  EXPECT_NE(ChangeFor("tls_not_stun"), "");
  EXPECT_NE(ChangeFor("no_tls_listener"), "");
  EXPECT_NE(ChangeFor("no_intermediate"), "");
  EXPECT_EQ(ChangeFor("no_such_cause"), "");
}

TEST(ForCertificate, WarnsAndFailsByTheDaysLeft) {
  // A fixed now, so the expected texts can quote exact expiry times.
  const auto now = std::chrono::system_clock::time_point(1797336000s);  // 2026-12-15T12:00:00Z
  // A certificate valid from the epoch until now plus left, floored to whole seconds, the
  // precision of its times.
  const auto facts = [now](std::chrono::seconds left) {
    tls::Facts f;
    f.certificate = tls::Certificate{"CN=a", "CN=b", {"a"}, std::chrono::sys_seconds(0s),
                                     std::chrono::floor<std::chrono::seconds>(now) + left};
    return std::optional<tls::Facts>(f);
  };
  // Warn below 14 whole days left, fail below 3.
  const CertificateWindows windows{14, 3};
  const tls::Fault mismatch{tls::Cause::NameMismatch, "name mismatch: the certificate covers a"};
  struct Case {
    const char* name;
    std::optional<tls::Facts> facts;
    std::vector<tls::Fault> faults;
    bool insecure;
    std::optional<Cause> wantFailure;
    std::vector<Cause> wantWarnings;
  };
  // 13 days left gives a warning and names the warning window.
  const Cause in13{"cert_expiring", "certificate expires in 13 days, on 2026-12-28T12:00:00Z (warning below 14 days)"};
  // Days are whole and rounded down: 14 days less a second is 1209599 s, which floors to 13 and
  // warns; 3600 s is 0 days, below 3, and fails; with insecure the same 2 days only warn.
  const Case cases[] = {
      {"14 days left", facts(14 * 86400s), {}, false, std::nullopt, {}},
      {"a second short of 14 days", facts(14 * 86400s - 1s), {}, false, std::nullopt,
       {{"cert_expiring", "certificate expires in 13 days, on 2026-12-29T11:59:59Z (warning below 14 days)"}}},
      {"13 days", facts(13 * 86400s), {}, false, std::nullopt, {in13}},
      {"2 days", facts(2 * 86400s), {}, false,
       Cause{"cert_expiring", "certificate expires in 2 days, on 2026-12-17T12:00:00Z (critical below 3 days)"}, {}},
      {"on its last day", facts(3600s), {}, false,
       Cause{"cert_expiring", "certificate expires in 0 days, on 2026-12-15T13:00:00Z (critical below 3 days)"}, {}},
      {"2 days, insecure", facts(2 * 86400s), {}, true, std::nullopt,
       {{"cert_expiring", "certificate expires in 2 days, on 2026-12-17T12:00:00Z (critical below 3 days)"}}},
      {"a fault let pass", facts(100 * 86400s), {mismatch}, true, std::nullopt, {{"name_mismatch", mismatch.text}}},
      {"a fault that failed", facts(100 * 86400s), {mismatch}, false, std::nullopt, {}},
      {"expired: a fault of its own", facts(-86400s), {}, false, std::nullopt, {}},
      {"no certificate", std::nullopt, {}, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure and the warnings are compared separately, so a case cannot pass by reporting the
    // right cause in the wrong place.
    const auto got = ForCertificate(c.facts, c.faults, c.insecure, windows, now);
    EXPECT_EQ(got.failure, c.wantFailure);
    EXPECT_EQ(got.warnings, c.wantWarnings);
  }
}

TEST(RFC3339, WritesUTCWithSeconds) {
  // Second zero of the epoch, written with seconds and a trailing Z.
  EXPECT_EQ(RFC3339(std::chrono::sys_seconds(0s)), "1970-01-01T00:00:00Z");
  // The same instant as the rest expiry above, written as its texts quote it.
  EXPECT_EQ(RFC3339(std::chrono::sys_seconds(1797422400s)), "2026-12-16T12:00:00Z");
}

}  // namespace
}  // namespace diagnosis
