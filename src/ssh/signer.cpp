// Signers for RSA, DSA, ECDSA and Ed25519 private keys: the checks that make a loaded key
// usable, and signatures in their SSH wire forms (RFC 4253 6.6, RFC 8332, RFC 5656, RFC 8709).
#include "ssh/signer.hpp"

#include "crypto/ecc.hpp"
#include "crypto/signature.hpp"
#include "ssh/key_types.hpp"
#include "ssh/wire.hpp"
#include "util/text.hpp"

namespace vx::ssh {

namespace {

using crypto::HashAlg;
using crypto::NistCurve;

// Builds the SSH signature as two length-prefixed strings: the algorithm name, then the blob. The
// name written is the one the caller asked for, so an RSA key signing with rsa-sha2-512 is
// labelled "rsa-sha2-512" and not by its key type.
Bytes wireSignature(std::string_view format, ByteView blob) {
  Writer w;
  w.string(format).string(blob);
  return w.take();
}

// Every sign() returns this when the requested name is not one its algorithms() lists.
Error unsupportedAlgorithm(std::string_view algorithm, const PublicKey& key) {
  return Error(format("ssh: signature algorithm %s is not supported by key type %s",
                      quote(algorithm).c_str(), quote(key.type()).c_str()));
}

class RsaSigner final : public Signer {
 public:
  RsaSigner(PublicKeyPtr pub, crypto::SigningKey key)
      : pub_(std::move(pub)), key_(std::move(key)) {}
  PublicKeyPtr publicKey() const override { return pub_; }
  std::vector<std::string> algorithms() const override {
    return {std::string(keys::kRsaSha256), std::string(keys::kRsaSha512),
            std::string(keys::kRsa)};
  }
  // The hash comes from the requested name alone: rsa-sha2-256 gives SHA-256, rsa-sha2-512 gives
  // SHA-512, and ssh-rsa gives SHA-1.
  Result<Bytes> sign(std::string_view algorithm, ByteView data) const override {
    HashAlg hash;
    if (algorithm == keys::kRsaSha256) hash = HashAlg::Sha256;
    else if (algorithm == keys::kRsaSha512) hash = HashAlg::Sha512;
    else if (algorithm == keys::kRsa) hash = HashAlg::Sha1;
    else return std::unexpected(unsupportedAlgorithm(algorithm, *pub_));
    VX_TRY(crypto::SignatureValue v, key_.sign(hash, data));
    // For RSA the blob is the signature value s by itself; v.r plays no part.
    return wireSignature(algorithm, v.s);
  }

 private:
  PublicKeyPtr pub_;
  crypto::SigningKey key_;
};

class DsaSigner final : public Signer {
 public:
  DsaSigner(PublicKeyPtr pub, crypto::SigningKey key, size_t qBits)
      : pub_(std::move(pub)), key_(std::move(key)), qBits_(qBits) {}
  PublicKeyPtr publicKey() const override { return pub_; }
  std::vector<std::string> algorithms() const override { return {std::string(keys::kDss)}; }
  Result<Bytes> sign(std::string_view algorithm, ByteView data) const override {
    // The name check comes before the q check, so a wrong name reports the algorithm error even on
    // a key whose q is not 160 bits.
    if (algorithm != keys::kDss) return std::unexpected(unsupportedAlgorithm(algorithm, *pub_));
    // The signature blob holds r and s in 20 bytes each, so only a 160-bit subgroup fits.
    if (qBits_ != 160)
      return fail("ssh: ssh-dss signatures need a 160-bit q, this key has " +
                  std::to_string(qBits_) + " bits");
    VX_TRY(crypto::SignatureValue v, key_.sign(HashAlg::Sha1, data));
    // The blob is r followed directly by s with no length prefixes, so the peer splits it by
    // position. That is why q must be 160 bits.
    Bytes blob = v.r;
    append(blob, v.s);
    return wireSignature(algorithm, blob);
  }

 private:
  PublicKeyPtr pub_;
  crypto::SigningKey key_;
  // This is the bit length of q, measured once in makeDsaSigner. It is checked on each sign(), so
  // a key with a 256-bit q still loads, but every signature fails.
  size_t qBits_;
};

class EcdsaSigner final : public Signer {
 public:
  EcdsaSigner(PublicKeyPtr pub, crypto::SigningKey key, NistCurve curve)
      : pub_(std::move(pub)), key_(std::move(key)), curve_(curve) {}
  PublicKeyPtr publicKey() const override { return pub_; }
  // The single algorithm is the public key's own type name, which differs by curve.
  std::vector<std::string> algorithms() const override { return {pub_->type()}; }
  Result<Bytes> sign(std::string_view algorithm, ByteView data) const override {
    if (algorithm != pub_->type()) return std::unexpected(unsupportedAlgorithm(algorithm, *pub_));
    // The digest follows the curve through crypto::curveHash instead of being fixed as in the
    // other signers.
    VX_TRY(crypto::SignatureValue v, key_.sign(crypto::curveHash(curve_), data));
    Writer blob;
    // Unlike the DSA and Ed25519 blobs, r and s are each an mpint with its own length prefix
    // inside the blob.
    blob.mpint(v.r).mpint(v.s);
    return wireSignature(algorithm, blob.bytes());
  }

 private:
  PublicKeyPtr pub_;
  crypto::SigningKey key_;
  NistCurve curve_;
};

class Ed25519Signer final : public Signer {
 public:
  Ed25519Signer(PublicKeyPtr pub, crypto::SigningKey key)
      : pub_(std::move(pub)), key_(std::move(key)) {}
  PublicKeyPtr publicKey() const override { return pub_; }
  std::vector<std::string> algorithms() const override { return {std::string(keys::kEd25519)}; }
  Result<Bytes> sign(std::string_view algorithm, ByteView data) const override {
    if (algorithm != keys::kEd25519)
      return std::unexpected(unsupportedAlgorithm(algorithm, *pub_));
    // SHA-512 is what gets passed as the hash argument for Ed25519 keys.
    VX_TRY(crypto::SignatureValue v, key_.sign(HashAlg::Sha512, data));
    Bytes blob = v.r;
    append(blob, v.s);
    return wireSignature(algorithm, blob);
  }

 private:
  PublicKeyPtr pub_;
  crypto::SigningKey key_;
};

}  // namespace

Result<SignerPtr> makeRsaSigner(RsaKeyParts parts) {
  VX_TRY(crypto::SigningKey key, crypto::SigningKey::rsa(parts.n, parts.e, parts.d, parts.p,
                                                         parts.q));
  // The public key is built from e and n only. A failed library consistency check returns here
  // before any signer exists.
  return std::make_shared<RsaSigner>(keys::makeRsaKey(parts.e, parts.n), std::move(key));
}

Result<SignerPtr> makeDsaSigner(DsaKeyParts parts) {
  // p must be exactly 1024 bits, so a 2048-bit p fails here. The width of q is not checked; it is
  // carried into the signer and checked at signing time.
  size_t bits = crypto::bitLength(parts.p);
  if (bits != 1024) return fail("ssh: unsupported DSA key size " + std::to_string(bits));
  VX_TRY(crypto::SigningKey key, crypto::SigningKey::dsa(parts.p, parts.q, parts.g, parts.y,
                                                         parts.x));
  return std::make_shared<DsaSigner>(keys::makeDsaKey(parts.p, parts.q, parts.g, parts.y),
                                     std::move(key), crypto::bitLength(parts.q));
}

Result<SignerPtr> makeEcdsaSigner(EcdsaKeyParts parts) {
  NistCurve curve;
  if (!keys::curveFromName(parts.curve, curve))
    return fail("ssh: only P-256, P-384 and P-521 EC keys are supported");
  // The checks run in a set order: the supplied point must lie on the curve, then d must be in
  // range, then the point computed from d must equal the supplied one. When the file has no point,
  // only the range check applies. The computed point is the one always used afterwards.
  if (parts.point && !crypto::isValidPoint(curve, *parts.point))
    return fail("ssh: failed to unmarshal public key");
  if (!crypto::isScalarInRange(curve, parts.d)) return fail("ssh: scalar is out of range");
  Bytes computed = crypto::publicPoint(curve, parts.d);
  if (parts.point && *parts.point != computed)
    return fail("ssh: public key does not match private key");
  VX_TRY(crypto::SigningKey key, crypto::SigningKey::ecdsa(curve, computed, parts.d));
  return std::make_shared<EcdsaSigner>(keys::makeEcdsaKey(curve, computed), std::move(key),
                                       curve);
}

Result<SignerPtr> makeEd25519Signer(Ed25519KeyParts parts) {
  if (parts.seed.size() != 32)
    return fail("ed25519: bad private key length: " + std::to_string(parts.seed.size()));
  // An empty public half is derived from the seed. A supplied one is kept as it is and only its
  // length is checked.
  if (parts.publicKey.empty()) parts.publicKey = crypto::ed25519PublicKey(parts.seed);
  if (parts.publicKey.size() != 32)
    return fail("ssh: invalid size " + std::to_string(parts.publicKey.size()) +
                " for Ed25519 public key");
  VX_TRY(crypto::SigningKey key, crypto::SigningKey::ed25519(parts.seed, parts.publicKey));
  return std::make_shared<Ed25519Signer>(keys::makeEd25519Key(parts.publicKey), std::move(key));
}

}  // namespace vx::ssh
