// Private keys able to sign in their SSH wire forms, and the raw key material that the
// key-file parsers hand over to make them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/public_key.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::ssh {

class Signer {
 public:
  virtual ~Signer() = default;
  virtual PublicKeyPtr publicKey() const = 0;
  // The key's own signature algorithms in preference order: RSA "rsa-sha2-256",
  // "rsa-sha2-512", "ssh-rsa"; any other key just its type name.
  virtual std::vector<std::string> algorithms() const = 0;
  // The SSH signature wire form (string format, string blob) over data.
  virtual Result<Bytes> sign(std::string_view algorithm, ByteView data) const = 0;
};
using SignerPtr = std::shared_ptr<const Signer>;

// Integers are unsigned big-endian magnitudes.
struct RsaKeyParts {
  SecretBytes n, e, d, p, q;
};
struct DsaKeyParts {
  SecretBytes p, q, g, y, x;
};
struct EcdsaKeyParts {
  std::string curve;  // "nistp256", "nistp384" or "nistp521"
  SecretBytes d;      // private scalar
  std::optional<Bytes> point;  // uncompressed public point when the file carries it
};
struct Ed25519KeyParts {
  SecretBytes seed;  // 32-byte private seed
  Bytes publicKey;   // 32 bytes; empty: derived from the seed (files that carry only the seed)
};

// RSA: passes the library's consistency check (its message on failure), then is completed
// for fast use.
Result<SignerPtr> makeRsaSigner(RsaKeyParts parts);
// DSA: p must have 1024 bits ("ssh: unsupported DSA key size %d"). Signing needs a 160-bit q
// (the ssh-dss blob holds two 20-byte integers); other keys load but fail when signing.
Result<SignerPtr> makeDsaSigner(DsaKeyParts parts);
// ECDSA, checks in order: "ssh: failed to unmarshal public key", "ssh: scalar is out of range",
// "ssh: public key does not match private key". Without a point it is computed.
Result<SignerPtr> makeEcdsaSigner(EcdsaKeyParts parts);
// Ed25519: "ssh: invalid size %d for Ed25519 public key" when the public half is not 32 bytes.
Result<SignerPtr> makeEd25519Signer(Ed25519KeyParts parts);

}  // namespace vx::ssh
