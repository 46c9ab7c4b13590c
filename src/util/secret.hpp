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

// Secret text. A plain string keeps short texts (most passwords) in a buffer inside the
// object, which no allocator sees: nothing would wipe it on destruction, and a move or a
// growth would leave the characters behind. This one always holds its characters in storage
// from the wiping allocator, reserved before the first character is stored; moves swap that
// storage, so both sides keep it.
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  static constexpr size_t kMinCapacity = 32;  // beyond what fits inside the object

 public:
  SecretString() { Base::reserve(kMinCapacity); }
  SecretString(const char* p, size_t n) : SecretString() { Base::append(p, n); }
  explicit SecretString(const char* s) : SecretString(s, std::strlen(s)) {}
  explicit SecretString(std::string_view s) : SecretString(s.data(), s.size()) {}
  template <typename It>
  SecretString(It first, It last) : SecretString() {
    Base::append(first, last);
  }
  SecretString(const SecretString& o) : SecretString(o.data(), o.size()) {}
  SecretString(SecretString&& o) noexcept : SecretString() { Base::swap(o); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) Base::assign(o.data(), o.size());
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    Base::swap(o);  // our old text goes to o, which wipes it when it goes
    return *this;
  }
  ~SecretString() = default;  // the allocator wipes the whole storage when it is released

  void shrink_to_fit() = delete;  // could move the text into the object
};

inline SecretBytes secretFrom(std::string_view s) { return SecretBytes(s.begin(), s.end()); }
inline std::string_view secretText(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace vx
