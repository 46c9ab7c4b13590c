// X25519 against the RFC 7748 vectors, and refusal of small-order peer keys.
#include <gtest/gtest.h>

#include "crypto/x25519.hpp"
#include "util/hex.hpp"

using namespace vx;

// The literals must be valid hex, because the decoded result is dereferenced without a check.
static Bytes h(std::string_view s) { return *hex::decode(s); }
static std::string hx(ByteView b) { return hex::encode(b); }

TEST(X25519, Rfc7748ScalarMultVectors) {
  struct Case { const char *scalar, *u, *out; } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The top bit of this u is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto out = crypto::x25519(h(c.scalar), h(c.u));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(hx(*out), c.out);
  }
}

// Each round computes x25519(k, u), then u takes the old k and k takes the result. The value is
// checked after 1 and after 1000 rounds.
TEST(X25519, Rfc7748Iterated) {
  Bytes k = h("0900000000000000000000000000000000000000000000000000000000000000");
  Bytes u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto out = crypto::x25519(k, u);
    ASSERT_TRUE(out);
    u = k;
    k.assign(out->begin(), out->end());
    if (i == 1) {
      EXPECT_EQ(hx(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hx(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Public keys come from x25519PublicKey, and both directions must give RFC 7748's shared secret.
TEST(X25519, Rfc7748DiffieHellman) {
  Bytes alicePriv = h("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bobPriv = h("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = crypto::x25519PublicKey(alicePriv);
  auto bobPub = crypto::x25519PublicKey(bobPriv);
  ASSERT_TRUE(alicePub && bobPub);
  EXPECT_EQ(hx(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hx(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = crypto::x25519(alicePriv, *bobPub);
  auto k2 = crypto::x25519(bobPriv, *alicePub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hx(*k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hx(*k2), hx(*k1));
}

TEST(X25519, GeneratedPairsAgree) {
  auto a = crypto::x25519Generate();
  auto b = crypto::x25519Generate();
  EXPECT_NE(hx(a.publicKey), hx(b.publicKey));
  auto k1 = crypto::x25519(a.privateKey, b.publicKey);
  auto k2 = crypto::x25519(b.privateKey, a.publicKey);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hx(*k1), hx(*k2));
}

TEST(X25519, RefusesSmallOrderPointsAndBadSizes) {
  auto kp = crypto::x25519Generate();
  for (const char* u : {
           "0000000000000000000000000000000000000000000000000000000000000000",
           "0100000000000000000000000000000000000000000000000000000000000000",
           // a point of order 8
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
           // p itself, which reduces to 0
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       }) {
    // Each of these u values gives an all-zero output with any scalar, and every one is refused
    // with the zero-secret error.
    auto out = crypto::x25519(kp.privateKey, h(u));
    ASSERT_FALSE(out) << u;
    EXPECT_EQ(out.error().text(), "x25519: shared secret is zero");
  }
  // A 31-byte u is refused with a size error.
  auto shortKey = crypto::x25519(kp.privateKey, Bytes(31, 9));
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().text(), "x25519: invalid key size");
}
