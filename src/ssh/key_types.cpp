// Plain public key formats: RSA (RFC 4253, RFC 8332), DSA (RFC 4253), ECDSA (RFC 5656),
// Ed25519 (RFC 8709), and the OpenSSH security-key forms of ECDSA P-256 and Ed25519, whose
// signatures cover SHA-256(application) || flags || counter || SHA-256(data).
#include "ssh/key_types.hpp"

#include <array>

#include "crypto/signature.hpp"
#include "util/text.hpp"

namespace vx::ssh::keys {

using crypto::NistCurve;

// Failure texts shared with the rest of the key code, so that every caller reports the same
// wording.
Error shortRead() { return Error("ssh: short read"); }
Error signatureDidNotVerify() { return Error("ssh: signature did not verify"); }

namespace {

struct CertName {
  std::string_view cert, plain;
};
// Maps each certificate format name to the plain format it certifies. It holds eight pairs, one
// for each of the eight names isPlainFormat accepts.
constexpr std::array<CertName, 8> kCertNames{{
    {"ssh-rsa-cert-v01@openssh.com", kRsa},
    {"ssh-dss-cert-v01@openssh.com", kDss},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", kEcdsaP256},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", kEcdsaP384},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", kEcdsaP521},
    {"ssh-ed25519-cert-v01@openssh.com", kEd25519},
    {"sk-ssh-ed25519-cert-v01@openssh.com", kSkEd25519},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", kSkEcdsa},
}};

// Drops leading zero bytes, such as an mpint's sign byte: 00 80 01 becomes 80 01. An empty or
// all-zero input gives an empty result.
Bytes stripZeros(ByteView v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return Bytes(v.begin() + i, v.end());
}
// mpints are two's complement, so a set top bit in the first byte means negative. An empty mpint
// is zero, not negative.
bool isNegative(ByteView mpint) { return !mpint.empty() && (mpint[0] & 0x80); }

Error wrongSignatureFormat(const std::string& sigFormat, const std::string& keyType) {
  return Error(format("ssh: signature type %s does not match key type %s", sigFormat.c_str(),
                      keyType.c_str()));
}

// The two ECDSA integers of a signature blob.
bool readEcdsaBlob(ByteView blob, ByteView& r, ByteView& s) {
  // Both integers must be positive mpints, and done() refuses a blob with bytes left over after s.
  Reader rd(blob);
  r = rd.positiveMpint();
  s = rd.positiveMpint();
  return rd.done();
}

// What a security key actually signs.
Bytes securityKeyMessage(std::string_view application, ByteView trailer, ByteView data) {
  // The result is the 32-byte SHA-256 of the application, then the trailer, then the 32-byte
  // SHA-256 of the data. With the 5-byte trailer the verifiers demand, that is 69 bytes.
  Bytes m = crypto::sha256(asBytes(application));
  append(m, trailer);  // flags, counter
  append(m, crypto::sha256(data));
  return m;
}

class RsaKey final : public PublicKey {
 public:
  RsaKey(Bytes e, Bytes n) : e_(std::move(e)), n_(std::move(n)) {}
  std::string type() const override { return std::string(kRsa); }
  Bytes marshal() const override {
    Writer w;
    w.string(kRsa).mpint(e_).mpint(n_);
    return w.take();
  }
  // The signature format picks the hash: rsa-sha2-256 gives SHA-256, rsa-sha2-512 gives SHA-512
  // and ssh-rsa gives SHA-1. Any other format is reported as a mismatch, not as a failed
  // signature.
  Result<void> verify(ByteView data, const Signature& sig) const override {
    crypto::HashAlg hash;
    if (sig.format == kRsaSha256) hash = crypto::HashAlg::Sha256;
    else if (sig.format == kRsaSha512) hash = crypto::HashAlg::Sha512;
    else if (sig.format == kRsa) hash = crypto::HashAlg::Sha1;
    else return std::unexpected(wrongSignatureFormat(sig.format, type()));
    if (!crypto::verifyRsa(n_, e_, hash, data, sig.blob))
      return std::unexpected(signatureDidNotVerify());
    return {};
  }

 private:
  Bytes e_, n_;
};

class DsaKey final : public PublicKey {
 public:
  DsaKey(Bytes p, Bytes q, Bytes g, Bytes y)
      : p_(std::move(p)), q_(std::move(q)), g_(std::move(g)), y_(std::move(y)) {}
  std::string type() const override { return std::string(kDss); }
  Bytes marshal() const override {
    Writer w;
    w.string(kDss).mpint(p_).mpint(q_).mpint(g_).mpint(y_);
    return w.take();
  }
  Result<void> verify(ByteView data, const Signature& sig) const override {
    if (sig.format != kDss) return std::unexpected(wrongSignatureFormat(sig.format, type()));
    // r and s of 160 bits each, side by side.
    ByteView blob = sig.blob;
    // The blob must be exactly 40 bytes: r is the first 20 and s the last 20.
    if (blob.size() != 40 ||
        !crypto::verifyDsa({p_, q_, g_, y_}, data, blob.first(20), blob.subspan(20)))
      return std::unexpected(signatureDidNotVerify());
    return {};
  }

 private:
  Bytes p_, q_, g_, y_;
};

class EcdsaKey final : public PublicKey {
 public:
  EcdsaKey(NistCurve curve, Bytes point) : curve_(curve), point_(std::move(point)) {}
  std::string type() const override { return std::string(ecdsaFormat(curve_)); }
  Bytes marshal() const override {
    Writer w;
    w.string(ecdsaFormat(curve_)).string(curveName(curve_)).string(point_);
    return w.take();
  }
  Result<void> verify(ByteView data, const Signature& sig) const override {
    // The format must be this key's own curve format, so an ecdsa-sha2-nistp256 signature is
    // refused on a P-384 key. The curve alone then fixes the hash through curveHash.
    if (sig.format != type()) return std::unexpected(wrongSignatureFormat(sig.format, type()));
    ByteView r, s;
    if (!readEcdsaBlob(sig.blob, r, s) ||
        !crypto::verifyEcdsa(curve_, point_, crypto::curveHash(curve_), data, r, s))
      return std::unexpected(signatureDidNotVerify());
    return {};
  }

 private:
  NistCurve curve_;
  Bytes point_;
};

class Ed25519Key final : public PublicKey {
 public:
  explicit Ed25519Key(Bytes key) : key_(std::move(key)) {}
  std::string type() const override { return std::string(kEd25519); }
  Bytes marshal() const override {
    Writer w;
    w.string(kEd25519).string(key_);
    return w.take();
  }
  Result<void> verify(ByteView data, const Signature& sig) const override {
    if (sig.format != kEd25519) return std::unexpected(wrongSignatureFormat(sig.format, type()));
    if (!crypto::verifyEd25519(key_, data, sig.blob))
      return std::unexpected(signatureDidNotVerify());
    return {};
  }

 private:
  Bytes key_;
};

class SkEcdsaKey final : public PublicKey {
 public:
  SkEcdsaKey(Bytes point, std::string application)
      : point_(std::move(point)), application_(std::move(application)) {}
  std::string type() const override { return std::string(kSkEcdsa); }
  Bytes marshal() const override {
    Writer w;
    w.string(kSkEcdsa).string(curveName(NistCurve::P256)).string(point_).string(application_);
    return w.take();
  }
  Result<void> verify(ByteView data, const Signature& sig) const override {
    if (sig.format != kSkEcdsa) return std::unexpected(wrongSignatureFormat(sig.format, type()));
    ByteView r, s;
    // rest must be exactly 5 bytes (flags and counter). The signature covers securityKeyMessage,
    // not data itself, and always uses P-256 with SHA-256.
    if (sig.rest.size() != 5 || !readEcdsaBlob(sig.blob, r, s) ||
        !crypto::verifyEcdsa(NistCurve::P256, point_, crypto::HashAlg::Sha256,
                             securityKeyMessage(application_, sig.rest, data), r, s))
      return std::unexpected(signatureDidNotVerify());
    return {};
  }

 private:
  Bytes point_;
  std::string application_;
};

class SkEd25519Key final : public PublicKey {
 public:
  SkEd25519Key(Bytes key, std::string application)
      : key_(std::move(key)), application_(std::move(application)) {}
  std::string type() const override { return std::string(kSkEd25519); }
  Bytes marshal() const override {
    Writer w;
    w.string(kSkEd25519).string(key_).string(application_);
    return w.take();
  }
  Result<void> verify(ByteView data, const Signature& sig) const override {
    if (sig.format != kSkEd25519)
      return std::unexpected(wrongSignatureFormat(sig.format, type()));
    // As for security-key ECDSA: a 5-byte rest, and Ed25519 is verified over securityKeyMessage
    // instead of data.
    if (sig.rest.size() != 5 ||
        !crypto::verifyEd25519(key_, securityKeyMessage(application_, sig.rest, data), sig.blob))
      return std::unexpected(signatureDidNotVerify());
    return {};
  }

 private:
  Bytes key_;
  std::string application_;
};

// ok() is checked once, after both reads, so a short read anywhere is reported as shortRead.
Result<PublicKeyPtr> readRsa(Reader& r) {
  ByteView e = r.mpint(), n = r.mpint();
  if (!r.ok()) return std::unexpected(shortRead());
  if (isNegative(e)) return fail("ssh: incorrect exponent");
  // At most 24 bits, so 65537 (17 bits) passes. The bit length is taken before the leading zeros
  // are stripped.
  if (crypto::bitLength(e) > 24) return fail("ssh: exponent too large");
  Bytes ev = stripZeros(e);
  // After stripping, the exponent must be nonzero, odd and at least 3. An exponent of 0 strips to
  // empty, 2 is even, and 1 is a single byte below 3; all three are refused.
  if (ev.empty() || (ev.back() & 1) == 0 || (ev.size() == 1 && ev[0] < 3))
    return fail("ssh: incorrect exponent");
  // The modulus is only checked for sign here; its leading zero bytes are dropped before it is
  // stored.
  if (isNegative(n)) return fail("ssh: negative RSA modulus");
  return std::make_shared<RsaKey>(std::move(ev), stripZeros(n));
}

Result<PublicKeyPtr> readDsa(Reader& r) {
  ByteView p = r.mpint(), q = r.mpint(), g = r.mpint(), y = r.mpint();
  if (!r.ok()) return std::unexpected(shortRead());
  if (isNegative(p) || isNegative(q) || isNegative(g) || isNegative(y))
    return fail("ssh: negative DSA parameter");
  // Only a p of exactly 1024 bits is accepted, and the error text names the size that was found.
  size_t bits = crypto::bitLength(p);
  if (bits != 1024) return fail("ssh: unsupported DSA key size " + std::to_string(bits));
  return std::make_shared<DsaKey>(stripZeros(p), stripZeros(q), stripZeros(g), stripZeros(y));
}

Result<PublicKeyPtr> readEcdsa(Reader& r, bool securityKey) {
  std::string_view name = r.text();
  ByteView point = r.string();
  // The field order is curve name, point and then, for security keys only, the application. Stream
  // errors are checked once, after all reads.
  std::string_view application = securityKey ? r.text() : std::string_view();
  if (!r.ok()) return std::unexpected(shortRead());
  NistCurve curve;
  // curveFromName accepts only nistp256, nistp384 and nistp521, and the security-key form allows
  // P-256 alone.
  if (!curveFromName(name, curve) || (securityKey && curve != NistCurve::P256))
    return fail("ssh: unsupported curve");
  // The point must lie on the named curve before a key object is built from it.
  if (!crypto::isValidPoint(curve, point)) return fail("ssh: invalid curve point");
  Bytes pt(point.begin(), point.end());
  if (securityKey) return std::make_shared<SkEcdsaKey>(std::move(pt), std::string(application));
  return std::make_shared<EcdsaKey>(curve, std::move(pt));
}

Result<PublicKeyPtr> readEd25519(Reader& r, bool securityKey) {
  ByteView key = r.string();
  std::string_view application = securityKey ? r.text() : std::string_view();
  if (!r.ok()) return std::unexpected(shortRead());
  // An Ed25519 public key must be exactly 32 bytes; the error text gives the size that was found.
  if (key.size() != 32) return fail("invalid size " + std::to_string(key.size()) + " for Ed25519 public key");
  Bytes k(key.begin(), key.end());
  if (securityKey) return std::make_shared<SkEd25519Key>(std::move(k), std::string(application));
  return std::make_shared<Ed25519Key>(std::move(k));
}

}  // namespace

// Exactly the eight plain key formats. Signature-only names such as rsa-sha2-256 and the
// certificate names return false.
bool isPlainFormat(std::string_view f) {
  return f == kRsa || f == kDss || f == kEcdsaP256 || f == kEcdsaP384 || f == kEcdsaP521 ||
         f == kEd25519 || f == kSkEcdsa || f == kSkEd25519;
}

// Linear scan of kCertNames. It returns an empty view when no pair matches; certificateFormat does
// the same in the other direction.
std::string_view certifiedFormat(std::string_view certFormat) {
  for (const auto& c : kCertNames)
    if (c.cert == certFormat) return c.plain;
  return {};
}

std::string_view certificateFormat(std::string_view plainFormat) {
  for (const auto& c : kCertNames)
    if (c.plain == plainFormat) return c.cert;
  return {};
}

// curve is written only when a name matches, so on false it keeps whatever value the caller gave
// it.
bool curveFromName(std::string_view name, NistCurve& curve) {
  for (NistCurve c : {NistCurve::P256, NistCurve::P384, NistCurve::P521})
    if (curveName(c) == name) {
      curve = c;
      return true;
    }
  return false;
}

// The switch covers all three enumerators; the trailing return is reached only for a value outside
// them.
std::string_view curveName(NistCurve curve) {
  switch (curve) {
    case NistCurve::P256: return "nistp256";
    case NistCurve::P384: return "nistp384";
    case NistCurve::P521: return "nistp521";
  }
  return {};
}

std::string_view ecdsaFormat(NistCurve curve) {
  switch (curve) {
    case NistCurve::P256: return kEcdsaP256;
    case NistCurve::P384: return kEcdsaP384;
    case NistCurve::P521: return kEcdsaP521;
  }
  return {};
}

// Dispatches on the exact format name. The security-key formats reuse the ECDSA and Ed25519
// readers with securityKey set, which makes them read the extra application field.
Result<PublicKeyPtr> readKeyFields(std::string_view format, Reader& r) {
  if (format == kRsa) return readRsa(r);
  if (format == kDss) return readDsa(r);
  if (format == kEcdsaP256 || format == kEcdsaP384 || format == kEcdsaP521)
    return readEcdsa(r, false);
  if (format == kEd25519) return readEd25519(r, false);
  if (format == kSkEcdsa) return readEcdsa(r, true);
  if (format == kSkEd25519) return readEd25519(r, true);
  return fail("ssh: unknown key algorithm: " + std::string(format));
}

// Marshals the key, then skips the leading format-name string and returns the rest. For Ed25519
// that rest is the key as a string: a 4-byte length and 32 bytes, 36 bytes in all.
Bytes keyFields(const PublicKey& key) {
  Bytes wire = key.marshal();
  Reader r(wire);
  r.string();
  ByteView rest = r.rest();
  return Bytes(rest.begin(), rest.end());
}

// Like the readers, these strip leading zeros from integers, but they run none of the readers'
// checks. There are no security-key variants.
PublicKeyPtr makeRsaKey(ByteView e, ByteView n) {
  return std::make_shared<RsaKey>(stripZeros(e), stripZeros(n));
}
PublicKeyPtr makeDsaKey(ByteView p, ByteView q, ByteView g, ByteView y) {
  return std::make_shared<DsaKey>(stripZeros(p), stripZeros(q), stripZeros(g), stripZeros(y));
}
PublicKeyPtr makeEcdsaKey(NistCurve curve, ByteView point) {
  return std::make_shared<EcdsaKey>(curve, Bytes(point.begin(), point.end()));
}
PublicKeyPtr makeEd25519Key(ByteView key) {
  return std::make_shared<Ed25519Key>(Bytes(key.begin(), key.end()));
}

}  // namespace vx::ssh::keys
