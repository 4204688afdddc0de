// Lists of ICE servers as applications hand them to their clients (WebRTC's iceServers, the
// Matrix turnServer answer): the entries read, the targets they advertise with their
// credentials, and what is wrong with the list itself.
// Waiting: reading a list is one bounded read of a local file or pipe; nothing here runs the
// loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/secret/secret.h"
#include "internal/check/diagnosis/diagnosis.h"
#include "internal/check/targetcheck/targetcheck.h"
#include "internal/check/targeturi/targeturi.h"

namespace iceservers {

// The most targets checked from one list; the rest are reported, not checked.
inline constexpr size_t MaxTargets = 64;
// Credentials with less than this left warn.
inline constexpr std::chrono::seconds ExpiryWarning{3600};
// How far a ttl may stray from the expiry that the user name carries before it warns.
inline constexpr std::chrono::seconds TTLTolerance{300};

// The ids of what the review finds.
inline constexpr std::string_view ExpiredID = "ice_credentials_expired";     // fails the entry's targets
inline constexpr std::string_view ExpiringID = "ice_credentials_expiring";   // warnings from here on
inline constexpr std::string_view TTLMismatchID = "ice_ttl_mismatch";
inline constexpr std::string_view NoTCPRouteID = "ice_no_tcp_route";
inline constexpr std::string_view DuplicateID = "ice_duplicate_uri";
inline constexpr std::string_view UnknownSchemeID = "ice_unknown_scheme";
inline constexpr std::string_view InvalidURIID = "ice_invalid_uri";
inline constexpr std::string_view NotCheckedID = "ice_not_checked";

// One entry of a list, as given.
struct Entry {
  int number = 0;  // its place in the list, from 1
  std::vector<std::string> uris;
  std::string user;                             // empty: none given
  std::optional<secret::Secret> credential;     // "credential" or "password"
  std::optional<int64_t> ttl;                   // seconds, when the entry has one
};

// The entries of a list: {"iceServers": [E...]}, a bare [E...], or one entry alone as the
// Matrix answer is, where E has "urls" (a string or a list of strings) or "uris" (a list),
// and optionally "username", "credential" or "password" (strings) and "ttl" (a whole number).
// Other members are ignored. Errors, after "ICE servers list NAME: ": the JSON reader's
// ("line 2, column 5: ..."), "want an object or an array", "iceServers: want an array",
// "entry 2: want an object", "entry 2: no urls", "entry 2: urls: want a string or an array of
// strings", "entry 2: username: want a string" (likewise credential, password),
// "entry 2: ttl: want a whole number of seconds", "no entries".
errors::Expected<std::vector<Entry>> Parse(std::string_view name, std::string_view text);

// Reads path ("-": standard input), at most jsonread::MaxSize bytes, and parses it as Parse
// does, the list named "-" as "standard input". A failed read reads
// "read ICE servers list /x: no such file or directory".
errors::Expected<std::vector<Entry>> Read(const std::string& path);

// The expiry that user carries in the TURN REST API form: leading decimal Unix seconds, then
// separator or the end ("1765800000:alice", "1765800000"); nullopt for any other user name.
std::optional<std::chrono::sys_seconds> RESTExpiry(std::string_view user, std::string_view separator);

// A target that a list advertises: the entry it came from (an index into the entries) and its
// origin for the check, with what the review found for it.
struct Advertised {
  targeturi::Target target;
  size_t entry = 0;
  targetcheck::Origin origin;
};

// The targets of entries in order, at most MaxTargets, judged at now: an entry's credentials
// past their REST expiry fail its targets (ExpiredID), and warn with less than ExpiryWarning
// left; a ttl of 0 or less, or one more than TTLTolerance away from the expiry, warns; a URI
// given again warns on its second target. Warnings about the whole list go to its first target,
// so that each is reported once: no TURN route over TCP or TLS, URIs of unknown schemes or
// invalid ones, URIs beyond MaxTargets.
// An error when no URI is left to check: "no stun:, stuns:, turn: or turns: URI to check".
errors::Expected<std::vector<Advertised>> Review(const std::vector<Entry>& entries, std::string_view separator,
                                                 std::chrono::system_clock::time_point now);

// A target of a list with how it is checked.
struct Planned {
  targeturi::Target target;
  std::shared_ptr<const targetcheck::Settings> settings;
};
// The targets of a review checked with base's settings, each with its origin and its entry's
// credentials: the user name with the credential as its password (source "ICE servers list
// NAME, entry N"), or none when the entry has no credential.
std::vector<Planned> Plan(std::string_view name, const std::vector<Entry>& entries, std::vector<Advertised> targets,
                          const targetcheck::Settings& base);

// The target of the list at path (read as Read reads it) whose canonical form is target's,
// reviewed and planned with the whole list as Review and Plan do; nullopt when the list does
// not hold it. Errors: Read's and Review's.
errors::Expected<std::optional<Planned>> PlanTarget(const std::string& path, const targeturi::Target& target,
                                                    const targetcheck::Settings& base, std::string_view separator,
                                                    std::chrono::system_clock::time_point now);

}  // namespace iceservers
