#include "internal/check/tls/library.h"

#include <dlfcn.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

namespace tls::library {
namespace {

using errors::NewError;
using errors::WrapError;

constexpr std::string_view loadText = "load tls library";

std::atomic<int64_t> loadNanos{0};

// Looks name up in handle as a pointer of f's type; false when the library has no such symbol.
template <class F>
bool lookup(void* handle, const char* name, F& f) {
  void* sym = dlsym(handle, name);
  if (!sym) return false;
  f = reinterpret_cast<F>(sym);
  return true;
}

// What the loader says about the last failure, or a text of our own when it says nothing.
std::string loaderText() {
  const char* why = dlerror();
  return why ? why : "the loader gave no reason";
}

}  // namespace

errors::Expected<std::unique_ptr<const Functions>> Open(const char* soname) {
  // RTLD_NOW resolves the library's own dependencies here, so that a broken installation fails
  // now with the loader's text rather than at the first call. RTLD_LOCAL keeps its symbols out
  // of the lookups of the rest of the program.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return WrapError(std::string(loadText), NewError(loaderText()));
  auto fns = std::make_unique<Functions>();
  const char* missing = nullptr;
#define QUORVANE_GNUTLS_LOOKUP(name) \
  if (!missing && !lookup(handle, #name, fns->name)) missing = #name;
  QUORVANE_GNUTLS_FUNCTIONS(QUORVANE_GNUTLS_LOOKUP)
#undef QUORVANE_GNUTLS_LOOKUP
  if (!missing && !lookup(handle, "gnutls_free", fns->freeFunction)) missing = "gnutls_free";
  if (missing) {
    dlclose(handle);
    return WrapError(std::string(loadText), NewError(std::string(soname) + " has no symbol " + missing));
  }
  return std::unique_ptr<const Functions>(std::move(fns));
}

errors::Expected<const Functions*> Get() {
  // A function-local static: the first caller loads, concurrent callers wait for it, and the
  // table lives until the process ends (the library is never unloaded).
  static const auto loaded = []() -> std::pair<std::unique_ptr<const Functions>, std::optional<errors::Error>> {
    const auto start = std::chrono::steady_clock::now();
    auto opened = Open(SOName);
    if (!opened) return {nullptr, opened.Err()};
    std::unique_ptr<const Functions> fns = std::move(opened.Value());
    if (int rc = fns->gnutls_global_init(); rc < 0) {
      std::string why = fns->gnutls_strerror(rc);
      return {nullptr, WrapError("initialise tls library", NewError(why))};
    }
    loadNanos.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    return {std::move(fns), std::nullopt};
  }();
  if (loaded.second) return *loaded.second;
  return loaded.first.get();
}

std::chrono::nanoseconds LoadTime() { return std::chrono::nanoseconds(loadNanos.load()); }

}  // namespace tls::library
