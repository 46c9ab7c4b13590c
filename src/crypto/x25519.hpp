// X25519 Diffie-Hellman on Curve25519 (RFC 7748). Scalars are clamped and the top bit of a
// peer's u-coordinate is ignored, as the function is defined; a result of all zeros (the peer
// sent a point of small order) is refused, since it would make the shared secret public.
#pragma once

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::crypto {

inline constexpr size_t kX25519Size = 32;

struct X25519KeyPair {
  SecretBytes privateKey;  // 32-byte scalar
  Bytes publicKey;         // 32-byte u-coordinate
};

// A fresh key pair from the strong random generator.
X25519KeyPair x25519Generate();

// X25519(scalar, 9): the public key of a 32-byte private scalar.
Result<Bytes> x25519PublicKey(ByteView privateKey);

// X25519(scalar, u): the shared secret with a peer's 32-byte public key.
// Errors: "x25519: invalid key size", "x25519: shared secret is zero".
Result<SecretBytes> x25519(ByteView privateKey, ByteView peerPublic);

}  // namespace vx::crypto
