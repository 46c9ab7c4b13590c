// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation with implicit
// rejection, on SHA3-256, SHA3-512, SHAKE128 and SHAKE256. The *Internal functions take their
// randomness as arguments (for known-answer tests); the others draw it from the strong
// random generator. Secret arithmetic runs in constant time (no secret-dependent branches,
// table lookups or divisions).
#pragma once

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::crypto::mlkem768 {

inline constexpr size_t kEncapsKeySize = 1184;
inline constexpr size_t kDecapsKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;  // each of d, z and m

struct KeyPair {
  Bytes encapsKey;        // ek, 1184 bytes
  SecretBytes decapsKey;  // dk, 2400 bytes: dk_PKE || ek || H(ek) || z
};

struct Encapsulation {
  Bytes ciphertext;          // 1088 bytes
  SecretBytes sharedSecret;  // 32 bytes
};

// ML-KEM.KeyGen_internal(d, z); d and z are 32 bytes each.
KeyPair keyGenInternal(ByteView d, ByteView z);
KeyPair keyGen();

// ML-KEM.Encaps_internal(ek, m) after the input check on ek (size, and every coefficient
// reduced modulo q). Errors: "mlkem768: invalid encapsulation key size",
// "mlkem768: encapsulation key not reduced", "mlkem768: invalid randomness size".
Result<Encapsulation> encapsInternal(ByteView ek, ByteView m);
Result<Encapsulation> encaps(ByteView ek);

// ML-KEM.Decaps(dk, c) after the input checks on dk and c; a ciphertext that does not
// re-encrypt to itself yields the implicit-rejection key, never an error.
// Errors: "mlkem768: invalid ciphertext size", "mlkem768: invalid decapsulation key".
Result<SecretBytes> decaps(const SecretBytes& dk, ByteView ciphertext);

}  // namespace vx::crypto::mlkem768
