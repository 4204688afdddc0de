// Basic authentication for the exporter's port: bcrypt hashes checked by the system's crypt on
// one worker thread, so that hashing never holds up the loop, and pairs once verified
// answered from memory.
// Waiting: Check answers at once from the cache, or later from the loop once the worker has
// hashed; the worker is the only other thread, and it touches nothing of the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/export/httpserver/httpserver.h"

namespace basicauth {

// Checks waiting for the worker; one more is answered Busy.
inline constexpr std::size_t DefaultMaxQueued = 16;

enum class Verdict {
  Allowed,  // a user of the configuration with its password
  Denied,   // no credentials, malformed ones, an unknown user or a wrong password
  Busy,     // the worker's queue is full: try again later
};

struct State;

// The users of the web configuration in use and the pairs verified under it. Used from the
// loop's thread only.
class Checker {
 public:
  static errors::Expected<std::unique_ptr<Checker>> New(eventloop::Loop& loop,
                                                        std::size_t maxQueued = DefaultMaxQueued);
  // Stops the worker after the hash it is doing; checks not answered yet are never answered.
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The users (name to bcrypt hash) from now on; empty lets every request in. Forgets the
  // pairs verified under the previous ones, and checks still queued are judged but not kept.
  void SetUsers(std::map<std::string, std::string> users);
  // Whether requests need credentials.
  bool Enabled() const;

  // Judges an Authorization field ("Basic BASE64(user:password)"); done runs once, from within
  // this call for a verified pair, a malformed field or a full queue, else later from the loop.
  // Only verified pairs are kept, and as a keyed hash of the pair, never the password itself.
  void Check(std::optional<std::string_view> authorization, std::function<void(Verdict)> done);

  // How many passwords the worker has hashed.
  uint64_t Hashed() const;

 private:
  explicit Checker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// handler behind checker: a request without allowed credentials gets 401 with
// "WWW-Authenticate: Basic", one that finds the queue full 503; the others reach handler,
// at once or once their password is verified.
httpserver::Handler Protect(Checker& checker, httpserver::Handler handler);

}  // namespace basicauth
