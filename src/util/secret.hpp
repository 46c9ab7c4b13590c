// Secret byte storage: memory is wiped whenever it is released, so a growing buffer never
// leaves a stale copy behind and a dropped one leaves nothing. Passwords, passphrases,
// private key material and derived keys live in these.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

inline void secureWipe(void* p, size_t n) {
  if (!p || !n) return;
  std::memset(p, 0, n);
  // Keep the compiler from dropping the store to memory that is about to be freed.
  asm volatile("" : : "r"(p) : "memory");
}

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    secureWipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline SecretBytes secretFrom(std::string_view s) { return SecretBytes(s.begin(), s.end()); }
inline std::string_view secretText(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace vx
