// libgcrypt initialisation: version check, no secure-memory pool (our own buffers are wiped),
// initialisation finished once.
#include "crypto/library.hpp"

#include <gcrypt.h>

#include <mutex>

namespace vx::crypto {

void ensureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace vx::crypto
