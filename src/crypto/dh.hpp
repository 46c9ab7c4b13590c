// Finite-field Diffie-Hellman in a fixed safe-prime group; today only the 2048-bit MODP group
// 14 of RFC 3526 (generator 2). Private exponents are uniform in [2, q-1] with q = (p-1)/2,
// and a peer's public value must lie in [2, p-2], which keeps out 0, 1, p-1 and anything
// unreduced.
#pragma once

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::crypto {

enum class DhGroup { Group14 };

// The group's prime p as a big-endian magnitude (256 bytes for group 14).
ByteView dhPrime(DhGroup group);

struct DhKeyPair {
  SecretBytes privateKey;  // x, big-endian magnitude
  Bytes publicKey;         // g^x mod p, big-endian magnitude without leading zeros
};

// A fresh key pair from the strong random generator.
DhKeyPair dhGenerate(DhGroup group);

// peer^x mod p as a big-endian magnitude without leading zeros.
// Errors: "dh: public value out of range", "dh: invalid private key".
Result<SecretBytes> dhSharedSecret(DhGroup group, const SecretBytes& privateKey,
                                   ByteView peerPublic);

}  // namespace vx::crypto
