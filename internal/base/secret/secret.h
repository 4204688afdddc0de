// Secrets in memory: a byte string that never prints itself and is wiped when it goes, and the
// wiping of buffers that held secret bytes.
// Waiting: nothing here waits.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace secret {

// A password, shared secret or derived password. It has no way to print itself, wipes its bytes
// when destroyed or overwritten, and is moved, never copied: the moved-from one is left empty.
// Not synchronised; one thread at a time.
class Secret {
 public:
  // An empty secret.
  Secret() = default;
  // A secret holding a copy of bytes; wiping the caller's own copy is up to the caller.
  explicit Secret(std::string_view bytes);
  // Wipes the bytes.
  ~Secret();

  Secret(Secret&& other) noexcept;
  // Wipes this secret's bytes, then takes other's.
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // The bytes, for the few places that must use them (keying a hash); valid while this secret
  // lives and is not assigned to. Never put them in a text.
  std::string_view View() const { return {bytes_.get(), size_}; }
  bool Empty() const { return size_ == 0; }

 private:
  void wipe() noexcept;

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Marks the process undumpable for the rest of its life: no core file is written of it, and
// other processes of the user may not read its memory. Called before the first secret is read,
// by programs that hold secrets; a program that holds none keeps its core files.
void KeepOutOfCoreFiles() noexcept;

// Overwrites n bytes at p with zeros in a way the compiler does not drop.
void Wipe(void* p, std::size_t n) noexcept;

// Wipes a buffer that held secret bytes when it goes out of scope, whichever way that happens.
class WipeOnExit {
 public:
  WipeOnExit(void* p, std::size_t n) : p_(p), n_(n) {}
  ~WipeOnExit() { Wipe(p_, n_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  void* p_;
  std::size_t n_;
};

}  // namespace secret
