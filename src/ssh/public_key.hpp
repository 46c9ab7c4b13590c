// SSH public keys and OpenSSH certificates: parsing the wire form (RFC 4253 6.6, RFC 5656,
// RFC 8709, OpenSSH certificate and security-key formats) with exact failure reasons,
// rebuilding the canonical wire form, and verifying signatures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::ssh {

// An SSH signature (RFC 4253 6.6): format name and blob.
struct Signature {
  std::string format;
  Bytes blob;
  Bytes rest;  // trailing fields (security-key flags and counter), kept for verification
};
// Parses "string format, string blob" (plus security-key trailers); error "ssh: signature parse error".
Result<Signature> parseSignature(ByteView wire);
Bytes marshalSignature(const Signature& sig);

class Certificate;

class PublicKey {
 public:
  virtual ~PublicKey() = default;
  // The format name carried by the canonical wire form.
  virtual std::string type() const = 0;
  // Canonical wire form: shortest integers, uncompressed points.
  virtual Bytes marshal() const = 0;
  // Verifies a signature over data; the signature's format must be one this key signs with.
  virtual Result<void> verify(ByteView data, const Signature& sig) const = 0;
  virtual const Certificate* asCertificate() const { return nullptr; }
};
using PublicKeyPtr = std::shared_ptr<const PublicKey>;

// Parses a key's wire form. Reasons: "ssh: short read", "ssh: unknown key algorithm: %v",
// "ssh: signature algorithm %q isn't a key format; ...", "ssh: parse error in message type 0",
// "ssh: trailing junk in public key", "ssh: exponent too large", "ssh: incorrect exponent",
// "ssh: unsupported DSA key size %d", "ssh: unsupported curve", "ssh: invalid curve point",
// "invalid size %d for Ed25519 public key", certificate reasons.
Result<PublicKeyPtr> parsePublicKey(ByteView wire);

inline bool sameKey(const PublicKey& a, const PublicKey& b) { return a.marshal() == b.marshal(); }

// OpenSSH certificate (PROTOCOL.certkeys).
class Certificate : public PublicKey {
 public:
  static constexpr uint32_t kUserCert = 1;
  static constexpr uint32_t kHostCert = 2;

  std::string format;  // e.g. "ssh-ed25519-cert-v01@openssh.com"
  Bytes nonce;
  PublicKeyPtr key;  // the certified plain key
  uint64_t serial = 0;
  uint32_t certType = 0;
  std::string keyId;
  std::vector<std::string> validPrincipals;
  uint64_t validAfter = 0;
  uint64_t validBefore = 0;
  std::vector<std::pair<std::string, Bytes>> criticalOptions;
  std::vector<std::pair<std::string, Bytes>> extensions;
  Bytes reserved;
  PublicKeyPtr signatureKey;
  Signature signature;

  std::string type() const override { return format; }
  Bytes marshal() const override;
  // Signatures made by the certified key (the certificate's own signature is checked by
  // verifySignature).
  Result<void> verify(ByteView data, const Signature& sig) const override;
  const Certificate* asCertificate() const override { return this; }

  // The wire form without the trailing signature field: what the authority signed.
  Bytes signedPart() const;
  // "ssh: certificate signature does not verify" on failure.
  Result<void> verifySignature() const;
};

// The key format that a host key algorithm name uses ("rsa-sha2-256" -> "ssh-rsa",
// "rsa-sha2-512-cert-v01@openssh.com" -> "ssh-rsa-cert-v01@openssh.com"), and the signature
// format it requires ("rsa-sha2-256-cert-v01@openssh.com" -> "rsa-sha2-256").
std::string keyFormatForAlgorithm(std::string_view algorithm);
std::string signatureFormatForAlgorithm(std::string_view algorithm);

// Verifies the server's signature over the exchange hash with the negotiated host key
// algorithm: the key's format must match the algorithm and the signature's format must be
// the one the algorithm names.
Result<void> verifyHostSignature(const PublicKey& key, std::string_view algorithm, ByteView data,
                                 ByteView signatureWire);

}  // namespace vx::ssh
