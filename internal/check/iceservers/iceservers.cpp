/*
 * Reads an ICE servers list from a file or standard input, checks it and turns it into planned
 * checks with their settings. Parse accepts a JSON array of entries, an object holding an
 * "iceServers" array, or a single entry object, and numbers the entries from 1. Review parses
 * every URI into a target and attaches its entry's credential findings, repeat warnings and, on
 * the first target, findings about the whole list. Plan gives each target its own copy of the base
 * settings and its entry's credentials, found by the target's entry index. That index is into the
 * vector given to Review, so Plan must get that same vector.
 */
#include "internal/check/iceservers/iceservers.h"

#include <array>
#include <cmath>
#include <utility>

#include "internal/base/text/text.h"
#include "internal/check/files/files.h"
#include "internal/check/jsonread/jsonread.h"

namespace iceservers {
namespace {

using jsonread::Value;
using Kind = jsonread::Value::Kind;

errors::Error listError(std::string_view name, const std::string& what) {
  return errors::NewError(errors::Kind::Other, "ICE servers list " + std::string(name) + ": " + what);
}

std::string entryHead(int number) { return "entry " + std::to_string(number); }

// A string member of an entry; nullopt when absent; an error when of another kind.
errors::Expected<std::optional<std::string>> stringMember(const Value& e, std::string_view key, int number) {
  // A JSON null counts as absent, so "username": null reads the same as no username.
  const Value* v = e.Find(key);
  if (!v || v->kind == Kind::Null) return std::optional<std::string>();
  if (v->kind != Kind::String) {
    return errors::NewError(entryHead(number) + ": " + std::string(key) + ": want a string");
  }
  return std::optional<std::string>(v->text);
}

errors::Expected<Entry> entryOf(const Value& e, int number) {
  if (e.kind != Kind::Object) return errors::NewError(entryHead(number) + ": want an object");
  Entry out;
  out.number = number;
  // "urls" wins. "uris" is read only when "urls" is missing, so a wrongly typed "urls" fails even
  // when "uris" is valid.
  const Value* urls = e.Find("urls");
  std::string_view urlsKey = "urls";
  if (!urls) {
    urls = e.Find("uris");
    urlsKey = "uris";
  }
  if (!urls) return errors::NewError(entryHead(number) + ": no urls");
  const std::string wantURLs = entryHead(number) + ": " + std::string(urlsKey) + ": want a string or an array of strings";
  if (urls->kind == Kind::String) {
    // A single string gives one URI. An empty array gives an entry with no URIs, without an error.
    out.uris.push_back(urls->text);
  } else if (urls->kind == Kind::Array) {
    for (const auto& u : urls->items) {
      if (u.kind != Kind::String) return errors::NewError(wantURLs);
      out.uris.push_back(u.text);
    }
  } else {
    return errors::NewError(wantURLs);
  }
  auto user = stringMember(e, "username", number);
  if (!user) return user.Err();
  if (*user) out.user = **user;
  // Both keys are type-checked, so a non-string "password" fails even beside a valid "credential".
  // When both are strings, "credential" is kept because it is read first.
  for (std::string_view key : {"credential", "password"}) {
    auto c = stringMember(e, key, number);
    if (!c) return c.Err();
    if (*c && !out.credential) out.credential.emplace(**c);
  }
  if (const Value* ttl = e.Find("ttl"); ttl && ttl->kind != Kind::Null) {
    // Finite, whole and under 1e15 in magnitude, so the cast below is exact. 86400 passes and 1.5
    // fails. Negative values pass here and are reported later as already expired.
    const bool whole = ttl->kind == Kind::Number && std::isfinite(ttl->number) && std::trunc(ttl->number) == ttl->number &&
                       std::fabs(ttl->number) < 1e15;
    if (!whole) return errors::NewError(entryHead(number) + ": ttl: want a whole number of seconds");
    out.ttl = static_cast<int64_t>(ttl->number);
  }
  return out;
}

// "3 minutes", "2 hours": a duration in the largest whole unit that fits.
std::string roughly(std::chrono::seconds d) {
  const int64_t s = d.count();
  const auto unit = [](int64_t n, std::string_view one) {
    return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
  };
  // Each unit starts at two of itself, so the count is never 1 except for "1 second". For example,
  // 7199 s gives "119 minutes", 7200 s gives "2 hours", and 90 s gives "90 seconds". The count
  // rounds down, so 3 days and 23 hours gives "3 days".
  if (s >= 2 * 86400) return unit(s / 86400, "day");
  if (s >= 2 * 3600) return unit(s / 3600, "hour");
  if (s >= 120) return unit(s / 60, "minute");
  return unit(s, "second");
}

bool isTCPRelay(const targeturi::Target& t) {
  return (t.scheme == targeturi::Scheme::TURN || t.scheme == targeturi::Scheme::TURNS) &&
         (t.transport == ipaddr::Transport::TCP);
}

// What the review finds about one entry's credentials.
struct entryFindings {
  std::optional<std::chrono::sys_seconds> expiry;
  std::vector<diagnosis::Cause> warnings;
  std::optional<diagnosis::Cause> failure;
};

entryFindings reviewEntry(const Entry& e, std::string_view separator, std::chrono::system_clock::time_point now) {
  entryFindings out;
  const std::string head = "the credentials of " + entryHead(e.number);
  out.expiry = RESTExpiry(e.user, separator);
  // Flooring gives whole seconds, so the sums below stay in sys_seconds and match the seconds in
  // the user name.
  const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
  if (out.expiry) {
    const auto left = *out.expiry - nowSeconds;
    // An expiry equal to now counts as expired. left is then zero or negative, so it is negated
    // for the "ago" text.
    if (left <= std::chrono::seconds(0)) {
      out.failure = diagnosis::Cause{std::string(ExpiredID), head + " expired at " + diagnosis::RFC3339(*out.expiry) +
                                                                 ", " + roughly(-left) + " ago"};
    } else if (left < ExpiryWarning) {
      out.warnings.push_back({std::string(ExpiringID),
                              head + " expire at " + diagnosis::RFC3339(*out.expiry) + ", in " + roughly(left)});
    }
  }
  if (e.ttl) {
    const std::chrono::seconds ttl(*e.ttl);
    if (ttl <= std::chrono::seconds(0)) {
      out.warnings.push_back({std::string(TTLMismatchID), entryHead(e.number) + " has ttl " + std::to_string(*e.ttl) +
                                                              ": the list says its credentials have expired"});
    } else if (out.expiry) {
      // Compares the expiry implied by ttl with the one in the user name. With now 1000, ttl 600
      // and user "1900:bob", said is 1600 and apart is 300 s; this warns only if 300 s exceeds
      // TTLTolerance.
      const auto said = nowSeconds + ttl;
      const auto apart = said > *out.expiry ? said - *out.expiry : *out.expiry - said;
      if (apart > TTLTolerance) {
        out.warnings.push_back({std::string(TTLMismatchID),
                                entryHead(e.number) + " has ttl " + std::to_string(*e.ttl) + ", which ends at " +
                                    diagnosis::RFC3339(said) + ", but its user name expires at " +
                                    diagnosis::RFC3339(*out.expiry)});
      }
    }
  }
  return out;
}

}  // namespace

errors::Expected<std::vector<Entry>> Parse(std::string_view name, std::string_view text) {
  auto doc = jsonread::Parse(text);
  // Every failure in this function is prefixed with the list's name through listError.
  if (!doc) return listError(name, doc.Err().Message());
  const Value* list = nullptr;
  std::vector<const Value*> raw;
  if (doc->kind == Kind::Array) {
    list = &*doc;
  } else if (doc->kind == Kind::Object) {
    list = doc->Find("iceServers");
    if (list && list->kind != Kind::Array) return listError(name, "iceServers: want an array");
    // An object without "iceServers" is taken as one entry.
    if (!list) raw.push_back(&*doc);
  } else {
    return listError(name, "want an object or an array");
  }
  if (list) {
    for (const auto& item : list->items) raw.push_back(&item);
  }
  std::vector<Entry> out;
  for (const Value* item : raw) {
    // The number is the entry's 1-based place in the list, because any failing entry returns at
    // once and nothing is skipped.
    auto e = entryOf(*item, static_cast<int>(out.size()) + 1);
    if (!e) return listError(name, e.Err().Message());
    out.push_back(std::move(*e));
  }
  if (out.empty()) return listError(name, "no entries");
  return out;
}

errors::Expected<std::vector<Entry>> Read(const std::string& path) {
  const bool standardInput = path == "-";
  // One byte more than jsonread::MaxSize, so a file longer than the limit reaches Parse with more
  // than MaxSize bytes. For "-", "/dev/stdin" is read; if standard input is a pipe, ReadInto
  // refuses it as a named pipe.
  std::string buf(jsonread::MaxSize + 1, '\0');
  auto n = files::ReadInto(standardInput ? "/dev/stdin" : path, buf);
  if (!n) {
    // The system's text gets a lower-case first letter to follow the colon. An empty message gives
    // an empty first letter.
    return errors::NewError("read ICE servers list " + (standardInput ? std::string("from standard input") : path) +
                            ": " + text::ToLower(n.Err().Message().substr(0, 1)) + n.Err().Message().substr(1));
  }
  buf.resize(*n);
  return Parse(standardInput ? "standard input" : path, buf);
}

// Takes the leading decimal digits of the user name as Unix seconds. With separator ":",
// "1700000000:alice" gives 1700000000 s, while "1700000000alice" and "alice" give nullopt. With an
// empty separator, only user names made of digits alone qualify.
std::optional<std::chrono::sys_seconds> RESTExpiry(std::string_view user, std::string_view separator) {
  size_t digits = 0;
  while (digits < user.size() && user[digits] >= '0' && user[digits] <= '9') ++digits;
  // Twelve digits reach far past any expiry in use, and keep the number within int64_t.
  if (digits == 0 || digits > 12) return std::nullopt;
  const std::string_view rest = user.substr(digits);
  if (!rest.empty() && (separator.empty() || !rest.starts_with(separator))) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < digits; ++i) v = v * 10 + (user[i] - '0');
  return std::chrono::sys_seconds(std::chrono::seconds(v));
}

errors::Expected<std::vector<Advertised>> Review(const std::vector<Entry>& entries, std::string_view separator,
                                                 std::chrono::system_clock::time_point now) {
  std::vector<Advertised> out;
  std::vector<diagnosis::Cause> listWide;
  std::vector<entryFindings> found;
  // Findings are computed once per entry, and found[i] lines up with entries[i].
  for (const auto& e : entries) found.push_back(reviewEntry(e, separator, now));
  std::vector<std::pair<std::string, int>> firstBy;  // canonical URI, entry that gave it first
  size_t beyond = 0, total = 0;
  bool tcpRoute = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    for (const auto& uri : e.uris) {
      auto t = targeturi::Parse(uri);
      // A URI that fails to parse is skipped and counted in neither total nor the cap. Its warning
      // depends on whether the scheme, lower-cased, is one of the four known ones.
      if (!t) {
        const auto colon = uri.find(':');
        const std::string scheme = text::ToLower(uri.substr(0, colon == std::string::npos ? 0 : colon));
        const bool known = scheme == "stun" || scheme == "stuns" || scheme == "turn" || scheme == "turns";
        if (known) {
          listWide.push_back({std::string(InvalidURIID), entryHead(e.number) + ": " + t.Err().Message() + ": not checked"});
        } else {
          listWide.push_back({std::string(UnknownSchemeID),
                              entryHead(e.number) + ": " + text::Quote(uri) +
                                  " is not a stun:, stuns:, turn: or turns: URI: not checked"});
        }
        continue;
      }
      // total and tcpRoute also count targets beyond MaxTargets, so the "not checked" count and
      // the TCP finding cover the whole list.
      ++total;
      tcpRoute = tcpRoute || isTCPRelay(*t);
      if (out.size() == MaxTargets) {
        ++beyond;
        continue;
      }
      Advertised a;
      a.target = std::move(*t);
      // The index into entries, which Plan uses to pick credentials, differs from e.number, which
      // is 1-based and used in messages.
      a.entry = i;
      a.origin.entry = e.number;
      a.origin.user = e.user;
      a.origin.restExpiry = found[i].expiry;
      a.origin.warnings = found[i].warnings;
      a.origin.failure = found[i].failure;
      const std::string canonical = a.target.Canonical();
      bool repeated = false;
      // A repeat is still checked and only gets a warning. firstBy keeps only the first giver, so
      // later repeats all name the earliest entry, which can be the same entry.
      for (const auto& [uriSeen, by] : firstBy) {
        if (uriSeen != canonical) continue;
        a.origin.warnings.push_back(
            {std::string(DuplicateID), entryHead(e.number) + " repeats " + canonical + ", given first by " + entryHead(by)});
        repeated = true;
        break;
      }
      if (!repeated) firstBy.emplace_back(canonical, e.number);
      out.push_back(std::move(a));
    }
  }
  if (out.empty()) return errors::NewError("no stun:, stuns:, turn: or turns: URI to check");
  if (!tcpRoute) {
    listWide.push_back({std::string(NoTCPRouteID),
                        "the list has no TURN relay over TCP or TLS (turns: or transport=tcp): clients behind "
                        "firewalls that block UDP get no relay"});
  }
  if (beyond > 0) {
    listWide.push_back({std::string(NotCheckedID), std::to_string(beyond) + " of the list's " + std::to_string(total) +
                                                       " URIs not checked: at most " + std::to_string(MaxTargets) +
                                                       " are checked from one list"});
  }
  // List-wide findings go on the first target only, so they are reported once. out is not empty
  // here because of the check above.
  auto& first = out.front().origin.warnings;
  first.insert(first.end(), listWide.begin(), listWide.end());
  return out;
}

std::vector<Planned> Plan(std::string_view name, const std::vector<Entry>& entries, std::vector<Advertised> targets,
                          const targetcheck::Settings& base) {
  // One Credentials per entry with a credential, shared by all of that entry's targets. Entries
  // without one get nullptr.
  std::vector<std::shared_ptr<const targetcheck::Credentials>> creds;
  for (const auto& e : entries) {
    if (!e.credential) {
      creds.push_back(nullptr);
      continue;
    }
    auto c = std::make_shared<targetcheck::Credentials>();
    c->user = e.user;
    c->password.emplace(e.credential->View());
    c->source = "ICE servers list " + std::string(name) + ", " + entryHead(e.number);
    creds.push_back(std::move(c));
  }
  std::vector<Planned> out;
  for (auto& a : targets) {
    // Each target gets its own Settings copied from base, so setting credentials and origin leaves
    // the others unchanged.
    auto s = std::make_shared<targetcheck::Settings>(base);
    s->credentials = creds[a.entry];
    s->origin = std::move(a.origin);
    out.push_back(Planned{std::move(a.target), std::move(s)});
  }
  return out;
}

errors::Expected<std::optional<Planned>> PlanTarget(const std::string& path, const targeturi::Target& target,
                                                    const targetcheck::Settings& base, std::string_view separator,
                                                    std::chrono::system_clock::time_point now) {
  auto entries = Read(path);
  if (!entries) return entries.Err();
  auto reviewed = Review(*entries, separator, now);
  if (!reviewed) return errors::NewError("ICE servers list " + path + ": " + reviewed.Err().Message());
  // Matches by canonical form and takes only the first match.
  const std::string want = target.Canonical();
  std::vector<Advertised> one;
  for (auto& a : *reviewed) {
    if (a.target.Canonical() != want) continue;
    one.push_back(std::move(a));
    break;
  }
  // nullopt when the list does not give the target, or gives it only beyond MaxTargets. List-wide
  // findings travel with the match only if the match is the list's first target.
  if (one.empty()) return std::optional<Planned>();
  return std::optional<Planned>(std::move(Plan(path, *entries, std::move(one), base).front()));
}

}  // namespace iceservers
