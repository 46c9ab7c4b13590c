// DER private key structures; see der_keys.hpp. Integers leave here as wiped magnitudes; the
// key checks proper (RSA consistency, EC point and scalar, DSA size) happen when the signer
// is made.
#include "auth/der_keys.hpp"

#include <optional>
#include <string_view>

#include "auth/der.hpp"
#include "crypto/ecc.hpp"
#include "util/text.hpp"

namespace vx::auth {

namespace {

// Compared with the dotted text that Reader::objectIdentifier produces.
constexpr std::string_view kOidRsa = "1.2.840.113549.1.1.1";
constexpr std::string_view kOidEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kOidEd25519 = "1.3.101.112";
constexpr std::string_view kOidX25519 = "1.3.101.110";

// name goes into the key parts as the curve; bytes caps the scalar length checked in readSec1.
struct NamedCurve {
  std::string_view oid;
  const char* name;
  size_t bytes;  // length of a private scalar
};
constexpr NamedCurve kCurves[] = {
    {"1.3.132.0.33", "nistp224", 28},
    {"1.2.840.10045.3.1.7", "nistp256", 32},
    {"1.3.132.0.34", "nistp384", 48},
    {"1.3.132.0.35", "nistp521", 66},
};

// Linear search; it returns nullptr for an OID not listed, which callers report as an unsupported
// curve.
const NamedCurve* curveByOid(std::string_view oid) {
  for (const auto& c : kCurves)
    if (c.oid == oid) return &c;
  return nullptr;
}

SecretBytes secret(ByteView v) { return SecretBytes(v.begin(), v.end()); }

// Names the structure in front of a bare decoding fault (its kind stays reachable); errors
// that already say what they concern pass unchanged.
template <typename T>
Result<T> malformed(const char* what, Result<T> r) {
  // Successes and semantic refusals pass untouched, so only a bare Asn1Structure fault gets the
  // "x509: malformed ..." prefix.
  if (r || r.error().kind() != ErrorKind::Asn1Structure) return r;
  return failWrap(format("x509: malformed %s", what), std::move(r).error());
}

Result<KeyParts> readPkcs1(ByteView der) {
  der::Reader outer(der);
  VX_TRY(auto seq, outer.sequence());
  // Bytes after the outer SEQUENCE are refused before any field is read.
  VX_TRY_VOID(outer.finish());
  VX_TRY(uint32_t version, seq.smallInteger());
  if (version == 1) return fail("x509: multi-prime RSA keys are not supported");
  if (version != 0) return fail(format("x509: unsupported RSA private key version %u", version));
  ssh::RsaKeyParts parts;
  // Fields must come in the order n, e, d, p, q, then the three CRT values; any failure ends the
  // parse with nothing copied.
  VX_TRY(ByteView n, seq.unsignedInteger());
  VX_TRY(ByteView e, seq.unsignedInteger());
  VX_TRY(ByteView d, seq.unsignedInteger());
  VX_TRY(ByteView p, seq.unsignedInteger());
  VX_TRY(ByteView q, seq.unsignedInteger());
  // The CRT values are checked for form only: the key is completed from n, e, d, p, q.
  for (int i = 0; i < 3; ++i) VX_TRY_VOID(seq.unsignedInteger());
  VX_TRY_VOID(seq.finish());
  // Copied into wiped storage only after the sequence has been read to its end.
  parts.n = secret(n);
  parts.e = secret(e);
  parts.d = secret(d);
  parts.p = secret(p);
  parts.q = secret(q);
  return KeyParts(std::move(parts));
}

// ECPrivateKey; `curve` is the one named outside (PKCS#8), if any.
Result<KeyParts> readSec1(ByteView der, const NamedCurve* curve) {
  der::Reader outer(der);
  VX_TRY(auto seq, outer.sequence());
  VX_TRY_VOID(outer.finish());
  VX_TRY(uint32_t version, seq.smallInteger());
  if (version != 1) return fail(format("x509: unknown EC private key version %u", version));
  VX_TRY(ByteView scalar, seq.octetString());
  // An absent [0] keeps the curve named outside; parseSec1EcKey passes none, so a standalone key
  // without [0] fails at the check after this block.
  VX_TRY(auto params, seq.optionalContext(0));
  if (params) {
    // Anything but an OID here, such as explicit curve parameters, is refused.
    if (!params->peek(der::kOid)) return fail("x509: unsupported elliptic curve parameters");
    VX_TRY(std::string oid, params->objectIdentifier());
    VX_TRY_VOID(params->finish());
    const NamedCurve* inner = curveByOid(oid);
    if (!inner) return fail("x509: unsupported elliptic curve " + oid);
    // Both pointers come from kCurves, so comparing pointers compares curves.
    if (curve && curve != inner) return fail("x509: EC private key curve does not match its algorithm");
    curve = inner;
  }
  if (!curve) return fail("x509: EC private key names no curve");
  std::optional<Bytes> point;
  VX_TRY(auto pub, seq.optionalContext(1));
  if (pub) {
    VX_TRY(ByteView bits, pub->bitString());
    VX_TRY_VOID(pub->finish());
    point = Bytes(bits.begin(), bits.end());
  }
  VX_TRY_VOID(seq.finish());
  // A scalar may be shorter than the curve size but not longer: for nistp256, 32 bytes pass and 33
  // fail.
  if (scalar.size() > curve->bytes) return fail("x509: invalid EC private key length");
  EcKeyParts parts;
  parts.key.curve = curve->name;
  parts.key.d = secret(scalar);
  parts.key.point = std::move(point);
  return KeyParts(std::move(parts));
}

// CurvePrivateKey of RFC 8410: an OCTET STRING of 32 bytes inside the privateKey field.
Result<SecretBytes> readCurvePrivateKey(ByteView der, const char* kind) {
  // The privateKey OCTET STRING holds a second DER OCTET STRING, which must be its whole content.
  der::Reader r(der);
  VX_TRY(ByteView key, r.octetString());
  VX_TRY_VOID(r.finish());
  if (key.size() != 32)
    return fail(format("x509: invalid %s private key size ", kind) + std::to_string(key.size()));
  return secret(key);
}

Result<KeyParts> readPkcs8(ByteView der) {
  der::Reader outer(der);
  VX_TRY(auto seq, outer.sequence());
  VX_TRY_VOID(outer.finish());
  VX_TRY(uint32_t version, seq.smallInteger());
  // Version 1 is the OneAsymmetricKey of RFC 5958, which may append the public key.
  if (version > 1) return fail(format("x509: unsupported PKCS#8 version %u", version));
  VX_TRY(auto algorithm, seq.sequence());
  VX_TRY(std::string oid, algorithm.objectIdentifier());
  VX_TRY(ByteView privateKey, seq.octetString());
  // Attributes are skipped unread; the optional public key (tag 0x81) is taken only in version 1,
  // and only after any attributes.
  if (seq.peek(der::contextTag(0))) VX_TRY_VOID(seq.element(der::contextTag(0)));  // attributes
  if (version == 1 && seq.peek(0x81)) VX_TRY_VOID(seq.element(0x81));  // public key
  VX_TRY_VOID(seq.finish());

  if (oid == kOidRsa) {
    // The RSA algorithm parameters may be NULL or absent; anything else fails finish.
    if (algorithm.peek(der::kNull)) VX_TRY_VOID(algorithm.null());
    VX_TRY_VOID(algorithm.finish());
    return malformed("PKCS#1 private key", readPkcs1(privateKey));
  }
  if (oid == kOidEcPublicKey) {
    // The curve comes from the algorithm parameters and is handed to readSec1, which checks it
    // against the inner one.
    if (!algorithm.peek(der::kOid)) return fail("x509: unsupported elliptic curve parameters");
    VX_TRY(std::string curveOid, algorithm.objectIdentifier());
    VX_TRY_VOID(algorithm.finish());
    const NamedCurve* curve = curveByOid(curveOid);
    if (!curve) return fail("x509: unsupported elliptic curve " + curveOid);
    return malformed("EC private key", readSec1(privateKey, curve));
  }
  if (oid == kOidEd25519 || oid == kOidX25519) {
    bool ed = oid == kOidEd25519;
    if (!algorithm.empty()) return fail("x509: unexpected parameters for an RFC 8410 key");
    VX_TRY(SecretBytes key, malformed(ed ? "Ed25519 private key" : "X25519 private key",
                                      readCurvePrivateKey(privateKey, ed ? "Ed25519" : "X25519")));
    // An X25519 key is checked fully, then returned as a kind that cannot sign.
    if (!ed) return KeyParts(UnsupportedKeyParts{"X25519"});
    ssh::Ed25519KeyParts parts;
    // Only the 32-byte seed is read from the file, so the public key is derived from it.
    parts.publicKey = crypto::ed25519PublicKey(key);
    parts.seed = std::move(key);
    return KeyParts(std::move(parts));
  }
  return fail("x509: unknown private key algorithm " + oid);
}

}  // namespace

Result<KeyParts> parsePkcs1RsaKey(ByteView der) {
  return malformed("PKCS#1 private key", readPkcs1(der));
}

Result<KeyParts> parsePkcs8Key(ByteView der) {
  return malformed("PKCS#8 private key", readPkcs8(der));
}

Result<KeyParts> parseSec1EcKey(ByteView der) {
  return malformed("EC private key", readSec1(der, nullptr));
}

// Not passed through malformed: every decoding fault here gets the DSA prefix instead of the x509
// one.
Result<KeyParts> parseDsaKey(ByteView der) {
  der::Reader outer(der);
  auto seq = outer.sequence();
  if (!seq) return failWrap("ssh: failed to parse DSA key", std::move(seq).error());
  ByteView v[6];
  // Six integers are read in turn, the version first; the first failure stops the loop.
  for (auto& x : v) {
    auto i = seq->unsignedInteger();
    if (!i) return failWrap("ssh: failed to parse DSA key", std::move(i).error());
    x = *i;
  }
  if (auto end = seq->finish(); !end)
    return failWrap("ssh: failed to parse DSA key", std::move(end).error());
  // Checked after the inner finish, so bytes after the sequence get their own message rather than
  // a wrapped asn1 one.
  if (!outer.empty()) return fail("ssh: garbage after DSA key");
  // v[0] is the version, which no tool sets to anything but 0 and nothing depends on.
  ssh::DsaKeyParts parts{secret(v[1]), secret(v[2]), secret(v[3]), secret(v[4]), secret(v[5])};
  return KeyParts(std::move(parts));
}

}  // namespace vx::auth
