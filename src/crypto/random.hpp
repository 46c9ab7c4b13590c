// Cryptographically strong random bytes.
#pragma once

#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace vx::crypto {

void randomBytes(uint8_t* out, size_t n);
// Both wrappers allocate exactly n bytes and fill them in place through the pointer overload
// above.
inline Bytes randomBytes(size_t n) {
  Bytes b(n);
  randomBytes(b.data(), n);
  return b;
}
inline SecretBytes randomSecret(size_t n) {
  SecretBytes b(n);
  randomBytes(b.data(), n);
  return b;
}

}  // namespace vx::crypto
