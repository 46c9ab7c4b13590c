// Signature primitives: Ed25519 against RFC 8032 vectors, NIST curve point and scalar checks,
// ECDSA sign/verify on every curve, and bit lengths.
#include <gtest/gtest.h>

#include "crypto/ecc.hpp"
#include "crypto/random.hpp"
#include "crypto/signature.hpp"
#include "util/hex.hpp"

using namespace vx;
using namespace vx::crypto;

namespace {
// The literals must be valid hex, because the decoded result is dereferenced without a check.
Bytes h(std::string_view s) { return *hex::decode(s); }
SecretBytes sh(std::string_view s) {
  Bytes b = h(s);
  return SecretBytes(b.begin(), b.end());
}
}  // namespace

// These are RFC 8032's first two Ed25519 cases: an empty message and the one-byte message 0x72.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SecretBytes seed = sh(c.seed);
    EXPECT_EQ(ed25519PublicKey(seed), h(c.pub));
    auto key = SigningKey::ed25519(seed, h(c.pub));
    ASSERT_TRUE(key.has_value());
    auto sig = key->sign(HashAlg::Sha512, h(c.msg));
    ASSERT_TRUE(sig.has_value());
    // r followed by s forms the 64-byte Ed25519 signature.
    Bytes rs = sig->r;
    append(rs, sig->s);
    EXPECT_EQ(hex::encode(rs), c.sig);
    EXPECT_TRUE(verifyEd25519(h(c.pub), h(c.msg), h(c.sig)));
    Bytes bad = h(c.sig);
    // Both a flipped bit inside R and a 63-byte signature must fail verification.
    bad[10] ^= 1;
    EXPECT_FALSE(verifyEd25519(h(c.pub), h(c.msg), bad));
    bad = h(c.sig);
    bad.pop_back();
    EXPECT_FALSE(verifyEd25519(h(c.pub), h(c.msg), bad));
  }
}

TEST(NistCurves, PointsScalarsAndEcdsa) {
  for (NistCurve curve : {NistCurve::P256, NistCurve::P384, NistCurve::P521}) {
    SCOPED_TRACE(fieldBytes(curve));
    size_t fb = fieldBytes(curve);
    SecretBytes d = randomSecret(fb);
    // Every byte after the first stays random, so each run exercises a different scalar.
    d[0] = 1;  // below the order on every curve (P-521's order starts with 0x01ff)
    ASSERT_TRUE(isScalarInRange(curve, d));
    Bytes q = publicPoint(curve, d);
    ASSERT_EQ(q.size(), 1 + 2 * fb);
    EXPECT_TRUE(isValidPoint(curve, q));

    Bytes offCurve = q;
    offCurve.back() ^= 1;
    Bytes compressed(q.begin(), q.begin() + 1 + fb);
    compressed[0] = 0x02 | (q.back() & 1);
    Bytes wrongTag = q;
    wrongTag[0] = 0x05;
    // The bad encodings are a point off the curve, a compressed point, a wrong tag, the all-zero
    // coordinates and a point one byte short.
    Bytes zero(1 + 2 * fb, 0);
    zero[0] = 0x04;
    for (const Bytes& bad : {offCurve, compressed, wrongTag, zero, Bytes(q.begin(), q.end() - 1)})
      EXPECT_FALSE(isValidPoint(curve, bad));

    // Zero and an all-0xff scalar are both outside the range. A one-byte {1} is accepted, so
    // shorter input is read by its value.
    EXPECT_FALSE(isScalarInRange(curve, SecretBytes(fb, 0)));
    EXPECT_FALSE(isScalarInRange(curve, SecretBytes(fb, 0xff)));
    EXPECT_TRUE(isScalarInRange(curve, SecretBytes{1}));

    auto key = SigningKey::ecdsa(curve, q, d);
    ASSERT_TRUE(key.has_value());
    Bytes msg = toBytes("message");
    // curveHash picks the hash that goes with each curve, and signing and verifying must use the
    // same one.
    auto sig = key->sign(curveHash(curve), msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(verifyEcdsa(curve, q, curveHash(curve), msg, sig->r, sig->s));
    // RFC 6979 nonces: the same message gives the same signature.
    auto again = key->sign(curveHash(curve), msg);
    // Only r is compared, since a deterministic nonce fixes r for a given key and message.
    EXPECT_EQ(again->r, sig->r);
    EXPECT_FALSE(verifyEcdsa(curve, q, curveHash(curve), toBytes("massage"), sig->r, sig->s));
    // Swapping r and s, or verifying against an off-curve key, must also fail.
    EXPECT_FALSE(verifyEcdsa(curve, q, curveHash(curve), msg, sig->s, sig->r));
    EXPECT_FALSE(verifyEcdsa(curve, offCurve, curveHash(curve), msg, sig->r, sig->s));
  }
}

// bitLength reads big-endian bytes and ignores leading zeros. {1, 0, 1} is 0x010001 = 65537, which
// needs 17 bits.
TEST(BitLength, Magnitudes) {
  EXPECT_EQ(bitLength(Bytes{}), 0u);
  EXPECT_EQ(bitLength(Bytes{0, 0}), 0u);
  EXPECT_EQ(bitLength(Bytes{1}), 1u);
  EXPECT_EQ(bitLength(Bytes{0, 0x80}), 8u);
  EXPECT_EQ(bitLength(Bytes{1, 0, 1}), 17u);
  EXPECT_EQ(bitLength(Bytes(128, 0xff)), 1024u);
}
