/*
 * Tests for reading ICE server lists and judging them. Parse is fed the WebRTC, Matrix and
 * bare-array shapes, plus malformed input whose exact error text is checked. RESTExpiry is checked
 * on user names with and without the separator. Review is run on parsed entries at a fixed
 * instant, and its findings are compared as cause ids per target or as full texts. This covers
 * expiry, ttl, duplicates, warnings about the whole list, and the MaxTargets cap.
 */
#include "internal/check/iceservers/iceservers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace iceservers {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// Every expiry in these user names is set relative to this Unix second: 1799999000 is 1000 s past
// it, and 1800000600 is 600 s ahead.
const auto now = std::chrono::system_clock::time_point(seconds(1'800'000'000));

TEST(Parse, ReadsTheShapesInUse) {
  struct {
    std::string name, in;
    std::vector<std::vector<std::string>> wantURIs;
    std::vector<std::string> wantUsers;
    std::vector<std::optional<int64_t>> wantTTLs;
  } cases[] = {
      {"WebRTC",
       R"({"iceServers":[{"urls":"stun:a"},{"urls":["turn:a","turns:a"],"username":"u","credential":"c"}]})",
       {{"stun:a"}, {"turn:a", "turns:a"}},
       {"", "u"},
       {std::nullopt, std::nullopt}},
      {"Matrix", R"({"uris":["turn:a?transport=udp"],"username":"1800000000:u","password":"p","ttl":86400})",
       {{"turn:a?transport=udp"}},
       {"1800000000:u"},
       {86400}},
      {"bare list", R"([{"urls":"turn:b","username":"v","credential":"c"}])", {{"turn:b"}}, {"v"}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse("l.json", c.in);
    ASSERT_TRUE(got) << got.Err().Message();
    ASSERT_EQ(got->size(), c.wantURIs.size());
    for (size_t i = 0; i < got->size(); ++i) {
      // number counts from 1 in list order, so the i-th entry carries i + 1.
      EXPECT_EQ((*got)[i].number, static_cast<int>(i) + 1);
      EXPECT_EQ((*got)[i].uris, c.wantURIs[i]);
      EXPECT_EQ((*got)[i].user, c.wantUsers[i]);
      EXPECT_EQ((*got)[i].ttl, c.wantTTLs[i]);
      // In these cases an entry has a credential exactly when it has a user name, so the wanted
      // user doubles as the wanted credential flag.
      EXPECT_EQ((*got)[i].credential.has_value(), !c.wantUsers[i].empty());
    }
  }
}

TEST(Parse, NamesWhatIsWrong) {
  struct {
    std::string name, in, wantError;
  } cases[] = {
      {"not JSON", "{\"iceServers\": [}", "ICE servers list l.json: line 1, column 17: unexpected character '}'"},
      {"a string", "\"turn:a\"", "ICE servers list l.json: want an object or an array"},
      {"iceServers not a list", R"({"iceServers":{}})", "ICE servers list l.json: iceServers: want an array"},
      {"entry not an object", R"([{"urls":"stun:a"}, 3])", "ICE servers list l.json: entry 2: want an object"},
      {"no urls", R"([{"username":"u"}])", "ICE servers list l.json: entry 1: no urls"},
      {"urls a number", R"([{"urls":3}])", "ICE servers list l.json: entry 1: urls: want a string or an array of strings"},
      {"uris holding a number", R"({"uris":["turn:a",1]})",
       "ICE servers list l.json: entry 1: uris: want a string or an array of strings"},
      {"username a number", R"([{"urls":"turn:a","username":1}])", "ICE servers list l.json: entry 1: username: want a string"},
      {"password a list", R"({"uris":["turn:a"],"password":[]})", "ICE servers list l.json: entry 1: password: want a string"},
      {"ttl a fraction", R"({"uris":["turn:a"],"ttl":1.5})", "ICE servers list l.json: entry 1: ttl: want a whole number of seconds"},
      {"ttl a string", R"({"uris":["turn:a"],"ttl":"60"})", "ICE servers list l.json: entry 1: ttl: want a whole number of seconds"},
      {"empty list", R"({"iceServers":[]})", "ICE servers list l.json: no entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse("l.json", c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
}

TEST(RESTExpiry, ReadsTheLeadingUnixTime) {
  EXPECT_EQ(RESTExpiry("1800000000:alice", ":"), sys_seconds(seconds(1800000000)));
  EXPECT_EQ(RESTExpiry("1800000000", ":"), sys_seconds(seconds(1800000000)));
  EXPECT_EQ(RESTExpiry("1800000000-alice", "-"), sys_seconds(seconds(1800000000)));
  EXPECT_EQ(RESTExpiry("alice", ":"), std::nullopt);
  // The digits must be followed by the separator or end the name; a letter right after them yields
  // nullopt.
  EXPECT_EQ(RESTExpiry("1800000000alice", ":"), std::nullopt);
  EXPECT_EQ(RESTExpiry("", ":"), std::nullopt);
}

// The ids of the causes on each target, its failure first when it has one.
std::vector<std::vector<std::string>> idsOf(const std::vector<Advertised>& targets) {
  std::vector<std::vector<std::string>> out;
  for (const auto& a : targets) {
    std::vector<std::string> ids;
    // The "FAIL " prefix keeps a failure apart from a warning of the same id.
    if (a.origin.failure) ids.push_back("FAIL " + a.origin.failure->id);
    for (const auto& w : a.origin.warnings) ids.push_back(w.id);
    out.push_back(ids);
  }
  return out;
}

TEST(Review, JudgesTheListItself) {
  struct {
    std::string name, list;
    std::vector<std::vector<std::string>> wantIDs;
  } cases[] = {
      {"sound", R"({"uris":["turn:a?transport=udp","turns:a"],"username":"1800086400:u","password":"p","ttl":86400})",
       {{}, {}}},
      {"expired", R"({"uris":["turns:a"],"username":"1799999000:u","password":"p"})", {{"FAIL ice_credentials_expired"}}},
      {"expiring", R"({"uris":["turns:a"],"username":"1800000600:u","password":"p"})", {{"ice_credentials_expiring"}}},
      {"ttl past", R"({"uris":["turns:a"],"username":"1800086400:u","password":"p","ttl":0})", {{"ice_ttl_mismatch"}}},
      {"ttl apart", R"({"uris":["turns:a"],"username":"1800086400:u","password":"p","ttl":3600})", {{"ice_ttl_mismatch"}}},
      {"no TCP route", R"([{"urls":["stun:a","turn:a"]}])", {{"ice_no_tcp_route"}, {}}},
      {"duplicate", R"([{"urls":"turn:a:3478?transport=tcp"},{"urls":["turn:A?transport=tcp"]}])",
       {{}, {"ice_duplicate_uri"}}},
      {"unknown and invalid", R"([{"urls":["https://a","turn:a?transport=tcp","turn:a:0"]}])",
       {{"ice_unknown_scheme", "ice_invalid_uri"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = Parse("l", c.list);
    ASSERT_TRUE(entries) << entries.Err().Message();
    auto got = Review(*entries, ":", now);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(idsOf(*got), c.wantIDs);
  }
}

TEST(Review, SaysWhatItFound) {
  auto entries = Parse("l", R"([{"urls":"stun:a"},{"urls":["turn:a","stun:a:3478"],"username":"1799999880:u","credential":"c","ttl":3600}])");
  ASSERT_TRUE(entries);
  auto got = Review(*entries, ":", now);
  ASSERT_TRUE(got);
  // Entry 2 gives two URIs and entry 1 one, so three targets: the entry index is 0-based while
  // origin.entry is the 1-based number.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[1].entry, 1u);
  EXPECT_EQ((*got)[1].origin.entry, 2);
  EXPECT_EQ((*got)[1].origin.user, "1799999880:u");
  EXPECT_EQ((*got)[1].origin.restExpiry, sys_seconds(seconds(1799999880)));
  // The user name's expiry 1799999880 is 120 s before now, hence "2 minutes ago".
  EXPECT_EQ((*got)[1].origin.failure->text, "the credentials of entry 2 expired at 2027-01-15T07:58:00Z, 2 minutes ago");
  std::vector<std::string> texts;
  for (const auto& w : (*got)[2].origin.warnings) texts.push_back(w.text);
  // ttl 3600 ends at 1800003600, 3720 s after the expiry, which is more than TTLTolerance.
  // stun:a:3478 matches entry 1's stun:a once canonical.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "entry 2 has ttl 3600, which ends at 2027-01-15T09:00:00Z, but its user name expires at "
                       "2027-01-15T07:58:00Z",
                       "entry 2 repeats stun:a:3478?transport=udp, given first by entry 1",
                   }));
  EXPECT_EQ((*got)[0].origin.warnings.back().text,
            "the list has no TURN relay over TCP or TLS (turns: or transport=tcp): clients behind firewalls that block "
            "UDP get no relay");
}

TEST(Review, NamesCausesOfTheCatalogue) {
  for (auto id : {ExpiredID, ExpiringID, TTLMismatchID, NoTCPRouteID, DuplicateID, UnknownSchemeID, InvalidURIID,
                  NotCheckedID}) {
    EXPECT_NE(diagnosis::Find(id), nullptr) << id;
  }
}

TEST(Review, ChecksAtMostMaxTargets) {
  std::string list = "[{\"urls\":[\"turns:a\"";
  // With the leading turns:a, the list holds 100 URIs; 64 are checked, and the 36 left over are
  // reported on the first target.
  for (int i = 1; i < 100; ++i) list += ",\"turn:a:" + std::to_string(1000 + i) + "\"";
  list += "]}]";
  auto entries = Parse("l", list);
  ASSERT_TRUE(entries);
  auto got = Review(*entries, ":", now);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), MaxTargets);
  EXPECT_EQ(got->front().origin.warnings.back().text,
            "36 of the list's 100 URIs not checked: at most 64 are checked from one list");
  auto none = Parse("l", R"([{"urls":"http://a"}])");
  ASSERT_TRUE(none);
  auto empty = Review(*none, ":", now);
  ASSERT_FALSE(empty);
  // An unknown scheme alone leaves no URI to check, so Review fails instead of returning an empty
  // list.
  EXPECT_EQ(empty.Err().Message(), "no stun:, stuns:, turn: or turns: URI to check");
}

}  // namespace
}  // namespace iceservers
