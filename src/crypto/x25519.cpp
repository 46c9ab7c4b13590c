// X25519 over libgcrypt's Montgomery-ladder scalar multiplication (which clamps the scalar
// and masks the peer's top bit itself).
#include "crypto/x25519.hpp"

#include <gcrypt.h>

#include "crypto/library.hpp"
#include "crypto/random.hpp"

namespace vx::crypto {

// ORs every byte together without an early exit, so the time taken does not depend on where a
// nonzero byte sits.
static bool isAllZero(ByteView b) {
  uint8_t acc = 0;
  for (uint8_t v : b) acc |= v;
  return acc == 0;
}

X25519KeyPair x25519Generate() {
  X25519KeyPair kp;
  // The dereference relies on x25519PublicKey succeeding, which a scalar of exactly kX25519Size
  // bytes satisfies.
  kp.privateKey = randomSecret(kX25519Size);
  kp.publicKey = *x25519PublicKey(kp.privateKey);
  return kp;
}

Result<Bytes> x25519PublicKey(ByteView privateKey) {
  ensureLibrary();
  if (privateKey.size() != kX25519Size) return fail("x25519: invalid key size");
  Bytes out(kX25519Size);
  // A null point argument asks for multiplication by the curve's base point, giving the public
  // u-coordinate.
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), privateKey.data(), nullptr))
    return fail("x25519: scalar multiplication failed");
  return out;
}

Result<SecretBytes> x25519(ByteView privateKey, ByteView peerPublic) {
  ensureLibrary();
  // Both inputs must be exactly 32 bytes; no other length is padded or truncated.
  if (privateKey.size() != kX25519Size || peerPublic.size() != kX25519Size)
    return fail("x25519: invalid key size");
  SecretBytes out(kX25519Size);
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), privateKey.data(), peerPublic.data()))
    return fail("x25519: scalar multiplication failed");
  if (isAllZero(out)) return fail("x25519: shared secret is zero");
  return out;
}

}  // namespace vx::crypto
