// NIST-curve ECDH: shared secrets against keys and derivations made by the openssl tool at
// test time, agreement of our own key pairs, and refusal of invalid peer points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "crypto/ecdh.hpp"
#include "util/hex.hpp"

using namespace vx;
using crypto::NistCurve;

namespace {

// Only stdout is collected, which is why the commands below send stderr to /dev/null. A failed
// popen returns an empty string.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The hex bytes listed under "label:" in `openssl pkey -text` output.
Bytes textField(const std::string& text, const std::string& label) {
  // The text must hold the label alone on its own line, e.g. "\npriv:\n". Only hex digits are kept
  // from the indented lines that follow, up to the next unindented line. An absent label or
  // undecodable hex gives an empty result.
  size_t at = text.find("\n" + label + ":\n");
  if (at == std::string::npos) return {};
  std::string hexText;
  for (size_t i = at + label.size() + 3; i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != ' ') break;
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) hexText += text[i];
  }
  auto b = hex::decode(hexText);
  return b ? *b : Bytes{};
}

// The scalar is brought to exactly `len` bytes. Extra leading bytes are dropped and short input is
// left-padded with zeros. With len 32, a 33-byte "00 ..." dump loses its first byte, a 31-byte one
// gains a zero in front, and an empty input becomes 32 zeros.
SecretBytes padScalar(const Bytes& raw, size_t len) {
  size_t i = 0;
  while (i < raw.size() && raw.size() - i > len) ++i;  // drop a printed leading 00
  SecretBytes s(len - (raw.size() - i), 0);
  s.insert(s.end(), raw.begin() + i, raw.end());
  return s;
}

// The pair ties our curve enum to the name openssl takes in ec_paramgen_curve, which also labels
// the failures.
struct CurveCase {
  NistCurve curve;
  const char* opensslName;
};
const CurveCase kCurves[] = {
    {NistCurve::P256, "P-256"}, {NistCurve::P384, "P-384"}, {NistCurve::P521, "P-521"}};

// The scratch directory is owned by this object, so it is removed when the test body leaves,
// including by an early ASSERT return.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vx-ecdh-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace

TEST(Ecdh, MatchesOpensslDerivation) {
  if (run("command -v openssl").empty()) GTEST_SKIP() << "openssl not installed";
  TempDir dir;
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.opensslName);
    // The same three file names serve every curve, and each genpkey -out overwrites the previous
    // curve's files.
    const std::string a = dir.file("a.pem"), b = dir.file("b.pem"), bpub = dir.file("b.pub");
    run(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") +
        c.opensslName + " -out " + a + " 2>/dev/null");
    run(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") +
        c.opensslName + " -out " + b + " 2>/dev/null");
    run("openssl pkey -in " + b + " -pubout -out " + bpub + " 2>/dev/null");
    // pkeyutl -derive writes the raw shared x-coordinate, turned here into lowercase hex of 2 * fb
    // characters.
    std::string derived = run("openssl pkeyutl -derive -inkey " + a + " -peerkey " + bpub +
                              " 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'");
    std::string aText = run("openssl pkey -in " + a + " -text -noout 2>/dev/null");
    std::string bText = run("openssl pkey -in " + b + " -text -noout 2>/dev/null");
    const size_t fb = crypto::fieldBytes(c.curve);
    // openssl may print the private scalar with a leading sign byte or fewer bytes, so it is
    // normalised to the field length that ecdhSharedSecret is given.
    SecretBytes aPriv = padScalar(textField(aText, "priv"), fb);
    SecretBytes bPriv = padScalar(textField(bText, "priv"), fb);
    Bytes aPub = textField(aText, "pub"), bPub = textField(bText, "pub");
    // These checks make sure the dumps parsed. The public key must be the uncompressed 0x04 || x
    // || y form, of 1 + 2 * fb bytes.
    ASSERT_EQ(derived.size(), 2 * fb);
    ASSERT_EQ(aPub.size(), 1 + 2 * fb);

    // Both directions are computed from openssl's keys, so each side's scalar handling and point
    // parsing must agree with openssl's derivation.
    auto ab = crypto::ecdhSharedSecret(c.curve, aPriv, bPub);
    auto ba = crypto::ecdhSharedSecret(c.curve, bPriv, aPub);
    ASSERT_TRUE(ab) << ab.error().text();
    ASSERT_TRUE(ba) << ba.error().text();
    EXPECT_EQ(hex::encode(*ab), derived);
    EXPECT_EQ(hex::encode(*ba), derived);
  }
}

TEST(Ecdh, GeneratedPairsAgree) {
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.opensslName);
    auto a = crypto::ecdhGenerate(c.curve), b = crypto::ecdhGenerate(c.curve);
    const size_t fb = crypto::fieldBytes(c.curve);
    // Generated scalars have exactly the field length, with no trimmed leading zeros, and must lie
    // in the curve's scalar range.
    EXPECT_EQ(a.privateKey.size(), fb);
    EXPECT_TRUE(crypto::isValidPoint(c.curve, a.publicKey));
    EXPECT_TRUE(crypto::isScalarInRange(c.curve, a.privateKey));
    auto ab = crypto::ecdhSharedSecret(c.curve, a.privateKey, b.publicKey);
    auto ba = crypto::ecdhSharedSecret(c.curve, b.privateKey, a.publicKey);
    ASSERT_TRUE(ab && ba);
    // The shared secret is the field-length x-coordinate, so it is fb bytes whatever its leading
    // bytes.
    EXPECT_EQ(ab->size(), fb);
    EXPECT_EQ(hex::encode(*ab), hex::encode(*ba));
  }
}

TEST(Ecdh, RefusesInvalidPoints) {
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.opensslName);
    auto kp = crypto::ecdhGenerate(c.curve);
    const size_t fb = crypto::fieldBytes(c.curve);
    Bytes good = crypto::ecdhGenerate(c.curve).publicKey;
    Bytes offCurve = good;
    // Flipping the low bit of y changes y by one, which moves the point off the curve for these
    // keys.
    offCurve.back() ^= 1;
    Bytes compressed(good.begin(), good.begin() + 1 + fb);
    // The compressed encoding carries only x, with a tag of 0x02 or 0x03 giving y's parity. It
    // must be refused because only the uncompressed form is accepted.
    compressed[0] = 0x02 | (good.back() & 1);
    Bytes xTooBig = good;  // x = p + x' for a small x' is not reduced
    // An all-0xff x is larger than the field prime on each of the three curves.
    std::fill(xTooBig.begin() + 1, xTooBig.begin() + 1 + fb, 0xff);
    // 0x04 followed by zero coordinates encodes (0, 0), which is not a point on any of these
    // curves.
    Bytes zeros(1 + 2 * fb, 0);
    zeros[0] = 0x04;
    Bytes wrongTag = good;
    wrongTag[0] = 0x06;
    // The list also covers a lone 0x00 byte, an empty value and a point one byte short. Every
    // refusal must carry the same error text.
    for (const Bytes& bad : {offCurve, compressed, xTooBig, zeros, wrongTag, Bytes{0x00},
                             Bytes{}, Bytes(good.begin(), good.end() - 1)}) {
      auto out = crypto::ecdhSharedSecret(c.curve, kp.privateKey, bad);
      ASSERT_FALSE(out) << hex::encode(bad);
      EXPECT_EQ(out.error().text(), "ecdh: invalid public point");
    }
    // A point of another curve does not pass either.
    NistCurve other = c.curve == NistCurve::P256 ? NistCurve::P384 : NistCurve::P256;
    // A point from the other curve has a different length, so it is refused without its
    // coordinates being checked.
    EXPECT_FALSE(crypto::ecdhSharedSecret(c.curve, kp.privateKey,
                                          crypto::ecdhGenerate(other).publicKey));
  }
}
