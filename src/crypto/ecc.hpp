// Elliptic-curve key checks for signature keys: the NIST prime curves P-256, P-384 and P-521
// (points in the uncompressed SEC 1 form 0x04 || X || Y, the only form accepted), and the
// Ed25519 public key of a private seed.
#pragma once

#include <optional>
#include <string_view>

#include "crypto/hash.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace vx::crypto {

enum class NistCurve { P256, P384, P521 };

// Bytes of one field element: 32, 48, 66.
size_t fieldBytes(NistCurve curve);
// The digest that ECDSA pairs with the curve in SSH: SHA-256, SHA-384, SHA-512.
HashAlg curveHash(NistCurve curve);

// True when point is an uncompressed encoding of a point on the curve (coordinates reduced,
// not the point at infinity).
bool isValidPoint(NistCurve curve, ByteView point);
// True when 0 < scalar < order of the curve's base point.
bool isScalarInRange(NistCurve curve, ByteView scalar);
// scalar times the base point, uncompressed; the scalar must be in range.
Bytes publicPoint(NistCurve curve, const SecretBytes& scalar);

// The 32-byte Ed25519 public key of a 32-byte private seed (RFC 8032 5.1.5).
Bytes ed25519PublicKey(const SecretBytes& seed);

}  // namespace vx::crypto
