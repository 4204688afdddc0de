#include "internal/export/basicauth/basicauth.h"

#include <crypt.h>
#include <pthread.h>
#include <signal.h>
#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/secret/secret.h"

namespace basicauth {
namespace {

constexpr std::string_view basicScheme = "basic ";
// Checked for users the configuration does not know, so that they cost what a known one does;
// the hash of no password anyone has.
constexpr std::string_view unknownUserHash = "$2y$10$aaaaaaaaaaaaaaaaaaaaaO2e0gYVcjnFKqzKlQ8c9tdifPHn4kC2u";

using Key = std::array<uint8_t, SHA256_DIGEST_SIZE>;

// A hash of a pair under the key of one configuration: what the cache keeps.
Key pairHash(const Key& key, std::string_view user, std::string_view password) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  const uint8_t separator = 0;
  hmac_sha256_update(&ctx, user.size(), reinterpret_cast<const uint8_t*>(user.data()));
  hmac_sha256_update(&ctx, 1, &separator);
  hmac_sha256_update(&ctx, password.size(), reinterpret_cast<const uint8_t*>(password.data()));
  Key out;
  hmac_sha256_digest(&ctx, out.size(), out.data());
  secret::Wipe(&ctx, sizeof ctx);
  return out;
}

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// The user and password of an Authorization field, or nullopt when it is not one of Basic.
struct Credentials {
  std::string user;
  secret::Secret password;
};
std::optional<Credentials> parse(std::string_view field) {
  if (field.size() < basicScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < basicScheme.size(); ++i) {
    const char c = field[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != basicScheme[i]) return std::nullopt;
  }
  field.remove_prefix(basicScheme.size());
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  std::vector<char> decoded(BASE64_DECODE_LENGTH(field.size()) + 1);
  secret::WipeOnExit wipe(decoded.data(), decoded.size());
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t size = decoded.size();
  if (!base64_decode_update(&ctx, &size, reinterpret_cast<uint8_t*>(decoded.data()), field.size(), field.data()) ||
      !base64_decode_final(&ctx)) {
    return std::nullopt;
  }
  const std::string_view pair(decoded.data(), size);
  const auto colon = pair.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // crypt takes a C string: a password with a NUL in it matches no hash.
  if (pair.find('\0') != std::string_view::npos) return std::nullopt;
  return Credentials{std::string(pair.substr(0, colon)), secret::Secret(pair.substr(colon + 1))};
}

}  // namespace

struct State {
  struct Job {
    uint64_t id;
    std::string hash;
    secret::Secret password;
  };
  struct Waiting {
    std::function<void(Verdict)> done;
    uint64_t generation;
    Key pair;
  };

  eventloop::Loop& loop;
  std::size_t maxQueued;
  // The loop's side.
  std::map<std::string, std::string> users;
  uint64_t generation = 0;
  Key key{};
  std::set<Key> verified;
  uint64_t nextJob = 1;
  std::map<uint64_t, Waiting> waiting;
  // Between the threads, under mu.
  std::mutex mu;
  std::condition_variable work;
  std::deque<Job> queue;
  std::vector<std::pair<uint64_t, bool>> answers;
  bool stopping = false;
  std::atomic<uint64_t> hashed{0};
  // Last: the worker ends before the rest goes, and the wakeup it notifies lives while it runs.
  std::unique_ptr<eventloop::Wakeup> wakeup;
  std::thread worker;

  State(eventloop::Loop& on, std::size_t limit) : loop(on), maxQueued(limit) {}

  void run() {
    auto data = std::make_unique<crypt_data>();
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      std::memset(data.get(), 0, sizeof *data);
      const std::string password(job.password.View());
      const char* out = crypt_rn(password.c_str(), job.hash.c_str(), data.get(), sizeof *data);
      const bool ok = out != nullptr && sameText(out, job.hash);
      secret::Wipe(const_cast<char*>(password.data()), password.size());
      secret::Wipe(data.get(), sizeof *data);
      hashed.fetch_add(1);
      lock.lock();
      answers.emplace_back(job.id, ok);
      wakeup->Notify();
    }
  }

  // From the loop, once the worker has answered.
  void collect() {
    std::vector<std::pair<uint64_t, bool>> got;
    {
      std::lock_guard lock(mu);
      got.swap(answers);
    }
    for (const auto& [id, ok] : got) {
      auto it = waiting.find(id);
      if (it == waiting.end()) continue;
      Waiting w = std::move(it->second);
      waiting.erase(it);
      if (ok && w.generation == generation) verified.insert(w.pair);
      w.done(ok ? Verdict::Allowed : Verdict::Denied);
    }
  }
};

Checker::Checker(std::unique_ptr<State> state) : state_(std::move(state)) {}

Checker::~Checker() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->work.notify_one();
  if (state_->worker.joinable()) state_->worker.join();
}

errors::Expected<std::unique_ptr<Checker>> Checker::New(eventloop::Loop& loop, std::size_t maxQueued) {
  auto state = std::make_unique<State>(loop, maxQueued);
  State* s = state.get();
  auto wakeup = eventloop::Wakeup::New(loop, [s] { s->collect(); });
  if (!wakeup) return wakeup.Err();
  state->wakeup = std::move(*wakeup);
  // The worker starts with every signal blocked, so that the signals the loop catches (which
  // it blocks only in its own thread, perhaps later) are never delivered to the worker, whose
  // default action would end the process.
  sigset_t all, previous;
  sigfillset(&all);
  if (int rc = pthread_sigmask(SIG_BLOCK, &all, &previous); rc != 0) return errors::SystemError(rc);
  std::optional<errors::Error> failed;
  try {
    state->worker = std::thread([s] { s->run(); });
  } catch (const std::system_error& e) {
    failed = errors::WrapError("start the password worker", errors::NewError(e.code().message()));
  }
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failed) return *failed;
  return std::unique_ptr<Checker>(new Checker(std::move(state)));
}

void Checker::SetUsers(std::map<std::string, std::string> users) {
  state_->users = std::move(users);
  state_->verified.clear();
  ++state_->generation;
  // A fresh key, so that nothing kept under the previous users could match again.
  std::size_t have = 0;
  while (have < state_->key.size()) {
    const ssize_t n = getrandom(state_->key.data() + have, state_->key.size() - have, 0);
    if (n > 0) have += static_cast<std::size_t>(n);
  }
}

bool Checker::Enabled() const { return !state_->users.empty(); }

uint64_t Checker::Hashed() const { return state_->hashed.load(); }

void Checker::Check(std::optional<std::string_view> authorization, std::function<void(Verdict)> done) {
  State& s = *state_;
  if (s.users.empty()) return done(Verdict::Allowed);
  if (!authorization) return done(Verdict::Denied);
  auto creds = parse(*authorization);
  if (!creds) return done(Verdict::Denied);
  const Key pair = pairHash(s.key, creds->user, creds->password.View());
  if (s.verified.contains(pair)) return done(Verdict::Allowed);
  auto user = s.users.find(creds->user);
  const std::string hash = user == s.users.end() ? std::string(unknownUserHash) : user->second;
  const uint64_t id = s.nextJob++;
  bool full = false;
  {
    std::lock_guard lock(s.mu);
    full = s.queue.size() >= s.maxQueued;
    if (!full) s.queue.push_back(State::Job{id, hash, std::move(creds->password)});
  }
  if (full) return done(Verdict::Busy);
  // An unknown user is hashed too, but never allowed.
  const bool known = user != s.users.end();
  s.waiting.emplace(id, State::Waiting{[known, done = std::move(done)](Verdict v) {
                                         done(known || v != Verdict::Allowed ? v : Verdict::Denied);
                                       },
                                       s.generation, pair});
  s.work.notify_one();
}

httpserver::Handler Protect(Checker& checker, httpserver::Handler handler) {
  return [&checker, handler = std::move(handler)](const httpserver::Request& request, httpserver::Responder responder) {
    if (!checker.Enabled()) return handler(request, std::move(responder));
    // The request is valid during this call only; a verdict given later needs a copy.
    auto kept = std::make_shared<httpserver::Request>(request);
    checker.Check(request.Header("Authorization"), [handler, kept, responder](Verdict v) {
      if (!responder.Open()) return;
      if (v == Verdict::Allowed) return handler(*kept, responder);
      httpserver::Response r;
      if (v == Verdict::Busy) {
        r.status = 503;
        r.body = "too many password checks waiting; try again\n";
      } else {
        r.status = 401;
        r.headers.push_back({"WWW-Authenticate", "Basic"});
        r.body = "unauthorized\n";
      }
      responder.Send(std::move(r));
    });
  };
}

}  // namespace basicauth
