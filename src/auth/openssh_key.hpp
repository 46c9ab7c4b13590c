// The OpenSSH private key format ("openssh-key-v1": PROTOCOL.key): one key, ciphers "none",
// "aes256-ctr" and "aes256-cbc", KDF "none" or "bcrypt"; RSA, Ed25519 and ECDSA keys.
#pragma once

#include <optional>

#include "auth/key_parts.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::auth {

// Reads the decoded body of an "OPENSSH PRIVATE KEY" block. Without a passphrase an encrypted
// key fails with kind PassphraseMissing (after its public key has been checked); with one, a
// key that is not encrypted is refused. Checks and texts run in a fixed order.
Result<KeyParts> parseOpenSshKey(ByteView body, std::optional<ByteView> passphrase);

}  // namespace vx::auth
