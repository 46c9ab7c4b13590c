// bcrypt_pbkdf: the password-based key derivation of OpenBSD that encrypted OpenSSH private
// keys name "bcrypt" (SHA-512 of the password and salt fed to bcrypt's Blowfish key schedule,
// iterated, output bytes spread across the blocks).
#pragma once

#include <cstdint>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::crypto {

// Refuses before any work: rounds < 1 ("bcrypt_pbkdf: number of rounds is too small"), an
// empty password ("bcrypt_pbkdf: empty password"), a salt that is empty or over 1 MiB
// ("bcrypt_pbkdf: bad salt length"), keyLen over 1024 ("bcrypt_pbkdf: keyLen is too large").
// The cost grows linearly with rounds, which have no upper limit.
Result<SecretBytes> bcryptPbkdf(ByteView password, ByteView salt, uint32_t rounds, size_t keyLen);

}  // namespace vx::crypto
