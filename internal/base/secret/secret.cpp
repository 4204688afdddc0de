/*
 * Secret copies the caller's bytes into a heap buffer it owns alone. Destruction and move
 * assignment both pass through wipe, which zeroes the bytes before freeing them.
 */
#include "internal/base/secret/secret.h"

#include <sys/prctl.h>

#include <cstring>
#include <utility>

namespace secret {

void KeepOutOfCoreFiles() noexcept {
  // With 0, the call fails only for an argument the kernel does not know; there is none here.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

Secret::Secret(std::string_view bytes) : size_(bytes.size()) {
  // Empty input allocates nothing, so View returns an empty view.
  if (bytes.empty()) return;
  bytes_ = std::make_unique_for_overwrite<char[]>(bytes.size());
  std::memcpy(bytes_.get(), bytes.data(), bytes.size());
}

Secret::~Secret() { wipe(); }

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this check, wipe would erase the very bytes about to be taken.
  if (this == &other) return *this;
  wipe();
  bytes_ = std::move(other.bytes_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void Secret::wipe() noexcept {
  if (bytes_) Wipe(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

void Wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace secret
