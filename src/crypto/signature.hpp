// Public-key signatures on libgcrypt: verification with RSA (PKCS#1 v1.5), DSA, ECDSA on the
// NIST curves and Ed25519, and private signing keys of the same kinds. Integers are unsigned
// big-endian magnitudes. Verification answers only yes or no: malformed input is simply an
// invalid signature. Private material enters from wiped buffers and the library objects that
// hold it are released with the key.
#pragma once

#include <memory>

#include "crypto/ecc.hpp"
#include "crypto/hash.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::crypto {

// Number of significant bits of an unsigned big-endian magnitude.
size_t bitLength(ByteView magnitude);

struct DsaPublic {
  ByteView p, q, g, y;
};

// s is the signature integer (any length up to the modulus length).
bool verifyRsa(ByteView n, ByteView e, HashAlg hash, ByteView message, ByteView s);
// DSA over the SHA-1 digest of message.
bool verifyDsa(const DsaPublic& key, ByteView message, ByteView r, ByteView s);
bool verifyEcdsa(NistCurve curve, ByteView point, HashAlg hash, ByteView message, ByteView r,
                 ByteView s);
bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature);

// A signature as the algorithm produces it: RSA fills only s (padded to the modulus length);
// DSA r and s of 20 bytes each; ECDSA r and s as magnitudes; Ed25519 R and S of 32 bytes each.
struct SignatureValue {
  Bytes r;
  Bytes s;
};

class SigningKey {
 public:
  // RSA: the library's consistency check must pass (its message on failure); p and q are
  // ordered and the CRT coefficient computed for the library.
  static Result<SigningKey> rsa(const SecretBytes& n, const SecretBytes& e, const SecretBytes& d,
                                const SecretBytes& p, const SecretBytes& q);
  static Result<SigningKey> dsa(const SecretBytes& p, const SecretBytes& q, const SecretBytes& g,
                                const SecretBytes& y, const SecretBytes& x);
  // point must be valid and match the scalar (callers check; see ecc.hpp).
  static Result<SigningKey> ecdsa(NistCurve curve, ByteView point, const SecretBytes& d);
  static Result<SigningKey> ed25519(const SecretBytes& seed, ByteView publicKey);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  // Signs message, hashed with hash (ignored for Ed25519, which hashes internally). DSA and
  // ECDSA nonces are deterministic (RFC 6979).
  Result<SignatureValue> sign(HashAlg hash, ByteView message) const;

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::crypto
