// ML-KEM-768 against the known-answer vectors in tests/data/mlkem768-vectors.json (key
// generation from the seed, encapsulation from m, decapsulation, implicit rejection), the
// input checks, and random round trips.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/mlkem768.hpp"
#include "util/hex.hpp"

using namespace vx;
namespace mlkem = vx::crypto::mlkem768;

namespace {

using Vector = std::map<std::string, std::string>;

// Just enough JSON for the vector file: the objects of the "vectors" array, each a flat map
// of names to strings or integers.
std::vector<Vector> loadVectors() {
  // VX_TESTDATA_DIR is supplied by the build. A missing file reads as empty text, giving no
  // vectors, which fails the count check in the test.
  std::ifstream in(std::string(VX_TESTDATA_DIR) + "/mlkem768-vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<Vector> out;
  // Parsing goes from the "vectors" key to its '[', then takes each '{' found before the next ']'.
  // Each object ends at the first '}', so objects must not nest, and a ']' inside a value would
  // end the list early.
  size_t pos = text.find("\"vectors\"");
  if (pos == std::string::npos) return out;
  pos = text.find('[', pos);
  for (;;) {
    size_t open = text.find('{', pos), end = text.find(']', pos);
    if (open == std::string::npos || end < open) break;
    size_t close = text.find('}', open);
    Vector v;
    size_t at = open + 1;
    // Each pair is a quoted key, a colon, and either a quoted string with no escapes or a bare
    // token up to ',' or '}'. Integers are kept as text, e.g. "i" holds "0".
    while (at < close) {
      size_t k0 = text.find('"', at);
      if (k0 == std::string::npos || k0 > close) break;
      size_t k1 = text.find('"', k0 + 1);
      std::string key = text.substr(k0 + 1, k1 - k0 - 1);
      size_t colon = text.find(':', k1);
      size_t v0 = text.find_first_not_of(" \t\r\n", colon + 1);
      std::string value;
      if (text[v0] == '"') {
        size_t v1 = text.find('"', v0 + 1);
        value = text.substr(v0 + 1, v1 - v0 - 1);
        at = v1 + 1;
      } else {
        size_t v1 = text.find_first_of(",}", v0);
        value = text.substr(v0, v1 - v0);
        at = v1;
      }
      v[key] = value;
      // After a value, the scan moves to the next ',' or '}'. A '}' or the end of the text closes
      // the object, and a ',' is stepped over to the next key.
      at = text.find_first_of(",}", at);
      if (at == std::string::npos || text[at] == '}') break;
      ++at;
    }
    out.push_back(v);
    // The search for the next object resumes after this one's '}'.
    pos = close + 1;
  }
  return out;
}

// Bad hex records a failure showing the first 16 characters and returns empty bytes, so the size
// checks that follow also fail.
Bytes h(const std::string& s) {
  auto b = hex::decode(s);
  EXPECT_TRUE(b) << s.substr(0, 16);
  return b ? *b : Bytes{};
}

}  // namespace

TEST(MlKem768, KnownAnswerVectors) {
  auto vectors = loadVectors();
  ASSERT_EQ(vectors.size(), 4u);
  for (const auto& v : vectors) {
    SCOPED_TRACE("vector " + v.at("i"));
    Bytes seed = h(v.at("seed"));
    ASSERT_EQ(seed.size(), 64u);
    // The 64-byte seed's first and last 32 bytes are passed as keyGenInternal's two seeds.
    auto kp = mlkem::keyGenInternal(ByteView(seed).first(32), ByteView(seed).subspan(32));
    EXPECT_EQ(hex::encode(kp.encapsKey), v.at("ek"));
    ASSERT_EQ(kp.decapsKey.size(), mlkem::kDecapsKeySize);
    // The decapsulation key is compared through its SHA-256 digest, which is what the vector
    // stores.
    EXPECT_EQ(hex::encode(crypto::sha256(kp.decapsKey)), v.at("dk_sha256"));

    // Encapsulation starts from the file's ek, not the generated one, so it is checked on its own
    // even if key generation disagrees.
    auto enc = mlkem::encapsInternal(h(v.at("ek")), h(v.at("m")));
    ASSERT_TRUE(enc) << enc.error().text();
    EXPECT_EQ(hex::encode(enc->ciphertext), v.at("ct"));
    EXPECT_EQ(hex::encode(enc->sharedSecret), v.at("ss"));

    auto ss = mlkem::decaps(kp.decapsKey, h(v.at("ct")));
    ASSERT_TRUE(ss);
    EXPECT_EQ(hex::encode(*ss), v.at("ss"));
    // A tampered ciphertext is not an error. decaps still succeeds and returns the
    // implicit-rejection secret recorded as ss_bad.
    auto bad = mlkem::decaps(kp.decapsKey, h(v.at("ct_bad")));
    ASSERT_TRUE(bad);
    EXPECT_EQ(hex::encode(*bad), v.at("ss_bad"));
  }
}

TEST(MlKem768, RandomRoundTripsAndRejection) {
  for (int i = 0; i < 5; ++i) {
    auto kp = mlkem::keyGen();
    auto enc = mlkem::encaps(kp.encapsKey);
    ASSERT_TRUE(enc);
    auto ss = mlkem::decaps(kp.decapsKey, enc->ciphertext);
    ASSERT_TRUE(ss);
    EXPECT_EQ(hex::encode(*ss), hex::encode(enc->sharedSecret));
    // Any changed byte, in the u part or the v part, gives the rejection key J(z || c).
    for (size_t at : {size_t(0), size_t(500), mlkem::kCiphertextSize - 1}) {
      // The flipped positions are the first byte, one in the middle and the last byte.
      Bytes ct = enc->ciphertext;
      ct[at] ^= 0x10;
      auto rejected = mlkem::decaps(kp.decapsKey, ct);
      ASSERT_TRUE(rejected);
      // z is the last 32 bytes of the decapsulation key, and it is concatenated with the altered
      // ciphertext to form the input for SHAKE256.
      Bytes zc(kp.decapsKey.end() - 32, kp.decapsKey.end());
      append(zc, ct);
      EXPECT_EQ(hex::encode(*rejected), hex::encode(crypto::shake256(zc, 32)));
    }
  }
}

TEST(MlKem768, InputChecks) {
  auto kp = mlkem::keyGen();
  Bytes m(32, 7);
  // An ek coefficient of q or more fails the modulus check: set the first 12-bit value to
  // 0xfff.
  Bytes unreduced = kp.encapsKey;
  // The first coefficient is byte 0 plus the low nibble of byte 1 shifted left by 8. Here that is
  // 0xff | 0xf00 = 4095, above q = 3329.
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;
  // Each case breaks one input: an ek one byte short, an unreduced coefficient, or 31 bytes of
  // randomness where 32 are needed.
  struct Case { Bytes ek; Bytes m; std::string error; } cases[] = {
      {Bytes(kp.encapsKey.begin(), kp.encapsKey.end() - 1), m,
       "mlkem768: invalid encapsulation key size"},
      {unreduced, m, "mlkem768: encapsulation key not reduced"},
      {kp.encapsKey, Bytes(31, 7), "mlkem768: invalid randomness size"},
  };
  for (const auto& c : cases) {
    auto enc = mlkem::encapsInternal(c.ek, c.m);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().text(), c.error);
  }
  // The largest reduced value, q - 1, passes.
  Bytes edge = kp.encapsKey;
  // Only the first coefficient changes. The other nibble of byte 1 belongs to the second
  // coefficient and is kept.
  edge[0] = 0x00;
  edge[1] = uint8_t((edge[1] & 0xf0) | 0x0d);  // 0xd00 = 3328
  EXPECT_TRUE(mlkem::encapsInternal(edge, m));

  auto enc = mlkem::encaps(kp.encapsKey);
  ASSERT_TRUE(enc);
  // 1087 bytes is one short of ML-KEM-768's 1088-byte ciphertext.
  auto shortCt = mlkem::decaps(kp.decapsKey, ByteView(enc->ciphertext).first(1087));
  ASSERT_FALSE(shortCt);
  EXPECT_EQ(shortCt.error().text(), "mlkem768: invalid ciphertext size");
  SecretBytes badDk = kp.decapsKey;
  // In the decapsulation key, the 1152-byte secret part comes first and the encapsulation key
  // starts at offset 1152.
  badDk[1200] ^= 1;  // inside the embedded ek: H(ek) no longer matches
  auto badKey = mlkem::decaps(badDk, enc->ciphertext);
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().text(), "mlkem768: invalid decapsulation key");
  // A wrong length gives the same error text as a failed hash check.
  auto shortDk = mlkem::decaps(SecretBytes(kp.decapsKey.begin(), kp.decapsKey.end() - 1),
                               enc->ciphertext);
  ASSERT_FALSE(shortDk);
  EXPECT_EQ(shortDk.error().text(), "mlkem768: invalid decapsulation key");
}
