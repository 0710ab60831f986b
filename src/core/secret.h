// Memory for secrets (keys, shared secrets, key schedule values): wiped
// before it is given back, so no copy is left in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace sb {

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps.
inline void Wipe(void* p, size_t n) noexcept {
  if (p && n) explicit_bzero(p, n);
}

// An allocator that wipes every block it gives back: on destruction and
// whenever a vector moves to a larger block. `Base` does the allocating
// (tests put a recording one there).
template <class T, class Base = std::allocator<T>>
struct WipingAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  WipingAllocator() = default;
  template <class U, class B>
  WipingAllocator(const WipingAllocator<U, B>&) noexcept {}
  T* allocate(size_t n) { return Base().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    Base().deallocate(p, n);
  }
  template <class U, class B>
  bool operator==(const WipingAllocator<U, B>&) const noexcept {
    return true;
  }
};

// Bytes of key material.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline bool operator==(const SecretBytes& a, const std::vector<uint8_t>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace sb
