// Random bytes from libgcrypt's strong generator.
#include "crypto/random.hpp"

#include <gcrypt.h>

#include "crypto/library.hpp"

namespace vx::crypto {

void randomBytes(uint8_t* out, size_t n) {
  ensureLibrary();
  gcry_randomize(out, n, GCRY_STRONG_RANDOM);
}

}  // namespace vx::crypto
