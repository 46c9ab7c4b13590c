// Elliptic-curve Diffie-Hellman on the NIST prime curves P-256, P-384 and P-521 (SEC 1).
// Public points travel in the uncompressed form 0x04 || X || Y; a peer's point must decode
// to a point on the curve (these curves have cofactor 1, so that also puts it in the
// prime-order group) and the product must not be the point at infinity.
#pragma once

#include "crypto/ecc.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::crypto {

struct EcdhKeyPair {
  SecretBytes privateKey;  // scalar in [1, n-1], big-endian, fieldBytes(curve) long
  Bytes publicKey;         // uncompressed point
};

// A fresh key pair from the strong random generator.
EcdhKeyPair ecdhGenerate(NistCurve curve);

// The x-coordinate of privateKey times the peer's point, fieldBytes(curve) long, big-endian.
// Errors: "ecdh: invalid public point", "ecdh: invalid private key",
// "ecdh: shared point is at infinity".
Result<SecretBytes> ecdhSharedSecret(NistCurve curve, const SecretBytes& privateKey,
                                     ByteView peerPoint);

}  // namespace vx::crypto
