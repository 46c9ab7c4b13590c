// Blowfish core and bcrypt_pbkdf: the initial constants against pi computed here, Blowfish
// known-answer blocks, the derivation's refusals and the agreement of its output blocks.
// Keys encrypted by ssh-keygen are checked in the private key tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/bcrypt_pbkdf.hpp"
#include "crypto/blowfish.hpp"
#include "util/hex.hpp"

using namespace vx;
using namespace vx::crypto;

namespace {

// Fixed-point number: limb 0 is the integer part, then `frac` 32-bit fraction limbs.
using Fixed = std::vector<uint32_t>;

void divideSmall(Fixed& x, uint32_t d) {
  uint64_t rem = 0;
  for (uint32_t& limb : x) {
    uint64_t cur = (rem << 32) | limb;
    limb = uint32_t(cur / d);
    rem = cur % d;
  }
}
void addInto(Fixed& acc, const Fixed& x, bool subtract) {
  int64_t carry = 0;
  for (size_t i = acc.size(); i-- > 0;) {
    int64_t v = int64_t(acc[i]) + (subtract ? -int64_t(x[i]) : int64_t(x[i])) + carry;
    carry = v < 0 ? -1 : (v >> 32);
    acc[i] = uint32_t(v);
  }
}
void multiplySmall(Fixed& x, uint32_t m) {
  uint64_t carry = 0;
  for (size_t i = x.size(); i-- > 0;) {
    uint64_t v = uint64_t(x[i]) * m + carry;
    x[i] = uint32_t(v);
    carry = v >> 32;
  }
}
bool isZero(const Fixed& x) {
  for (uint32_t l : x)
    if (l) return false;
  return true;
}
// arctan(1/n) by its Taylor series.
Fixed arctanInverse(uint32_t n, size_t limbs) {
  Fixed power(limbs, 0), sum(limbs, 0);
  power[0] = 1;
  divideSmall(power, n);  // 1/n
  sum = power;
  for (uint32_t k = 1; !isZero(power); ++k) {
    divideSmall(power, n);
    divideSmall(power, n);
    Fixed term = power;
    divideSmall(term, 2 * k + 1);
    addInto(sum, term, k % 2 == 1);
  }
  return sum;
}

// The first `words` 32-bit words of pi's fractional part, by Machin's formula
// pi = 16 arctan(1/5) - 4 arctan(1/239), with guard limbs against rounding.
std::vector<uint32_t> piFractionWords(size_t words) {
  size_t limbs = 1 + words + 4;
  Fixed a = arctanInverse(5, limbs), b = arctanInverse(239, limbs);
  multiplySmall(a, 16);
  multiplySmall(b, 4);
  addInto(a, b, true);
  EXPECT_EQ(a[0], 3u);
  return std::vector<uint32_t>(a.begin() + 1, a.begin() + 1 + words);
}

}  // namespace

TEST(Blowfish, InitialConstantsAreThePiDigits) {
  std::vector<uint32_t> pi = piFractionWords(18 + 4 * 256);
  EXPECT_EQ(pi[0], 0x243f6a88u);  // the well-known start, to catch a broken computation
  BlowfishState st;
  blowfishInit(st);
  for (int i = 0; i < 18; ++i) ASSERT_EQ(st.p[i], pi[i]) << "subkey " << i;
  for (int b = 0; b < 4; ++b)
    for (int k = 0; k < 256; ++k)
      ASSERT_EQ(st.s[b][k], pi[18 + 256 * b + k]) << "S-box " << b << " entry " << k;
}

TEST(Blowfish, KnownAnswerBlocks) {
  struct Case { const char *key, *plain, *cipher; } cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
  };
  for (const auto& c : cases) {
    Bytes key = *hex::decode(c.key), plain = *hex::decode(c.plain);
    BlowfishState st;
    blowfishInit(st);
    blowfishExpand0State(st, key);
    uint32_t l = uint32_t(plain[0]) << 24 | uint32_t(plain[1]) << 16 | uint32_t(plain[2]) << 8 | plain[3];
    uint32_t r = uint32_t(plain[4]) << 24 | uint32_t(plain[5]) << 16 | uint32_t(plain[6]) << 8 | plain[7];
    blowfishEncipher(st, l, r);
    Bytes out = {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l),
                 uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)};
    EXPECT_EQ(hex::encode(out), c.cipher) << c.key;
  }
}

TEST(BcryptPbkdf, RefusesBadParametersBeforeWork) {
  Bytes salt(16, 7), big(1024 * 1024 + 1, 1);
  struct Case { std::string pass; ByteView salt; uint32_t rounds; size_t keyLen; const char* msg; } cases[] = {
      {"pw", salt, 0, 48, "bcrypt_pbkdf: number of rounds is too small"},
      {"", salt, 16, 48, "bcrypt_pbkdf: empty password"},
      {"pw", ByteView(), 16, 48, "bcrypt_pbkdf: bad salt length"},
      {"pw", big, 16, 48, "bcrypt_pbkdf: bad salt length"},
      {"pw", salt, 16, 1025, "bcrypt_pbkdf: keyLen is too large"},
      {"", ByteView(), 0, 2000, "bcrypt_pbkdf: number of rounds is too small"},  // order
  };
  for (const auto& c : cases) {
    auto r = bcryptPbkdf(asBytes(c.pass), c.salt, c.rounds, c.keyLen);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().text(), c.msg);
  }
  Bytes maxSalt(1024 * 1024, 1);
  EXPECT_TRUE(bcryptPbkdf(asBytes("pw"), maxSalt, 1, 16));
}

// Block b of the output lands at positions b, b + stride, ...; a one-block derivation is
// block 1 alone, so it must reappear at the even positions of a two-block one.
TEST(BcryptPbkdf, OutputBlocksInterleave) {
  Bytes salt = *hex::decode("0102030405060708090a0b0c0d0e0f10");
  auto one = bcryptPbkdf(asBytes("secret"), salt, 4, 32);
  auto two = bcryptPbkdf(asBytes("secret"), salt, 4, 64);
  auto three = bcryptPbkdf(asBytes("secret"), salt, 4, 96);
  ASSERT_TRUE(one && two && three);
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ((*two)[2 * i], (*one)[i]) << i;
    EXPECT_EQ((*three)[3 * i], (*one)[i]) << i;
    EXPECT_EQ((*three)[3 * i + 1], (*two)[2 * i + 1]) << i;
  }
  // A prefix of a longer key is not the shorter key: the stride changes the layout.
  auto forty = bcryptPbkdf(asBytes("secret"), salt, 4, 40);
  ASSERT_TRUE(forty);
  EXPECT_NE(Bytes(forty->begin(), forty->begin() + 32), Bytes(one->begin(), one->end()));
  // Rounds, password and salt all change the result.
  auto moreRounds = bcryptPbkdf(asBytes("secret"), salt, 5, 32);
  auto otherPass = bcryptPbkdf(asBytes("secreT"), salt, 4, 32);
  salt[0] ^= 1;
  auto otherSalt = bcryptPbkdf(asBytes("secret"), salt, 4, 32);
  EXPECT_NE(*moreRounds, *one);
  EXPECT_NE(*otherPass, *one);
  EXPECT_NE(*otherSalt, *one);
}
