// Signers: every algorithm signs and verifies, ssh-keygen -Y verify accepts our signatures,
// and the checks that make a loaded key usable (texts exact).
#include <gtest/gtest.h>

#include <map>

#include "crypto/hash.hpp"
#include "ssh/public_key.hpp"
#include "ssh/signer.hpp"
#include "ssh/wire.hpp"
#include "ssh_keys_test_support.hpp"
#include "util/hex.hpp"

using namespace vx;
using namespace vx::ssh;
using namespace vx::ssh::testing;

namespace {

// The fixture's key files are made once per suite in a shared scratch directory, one per entry of
// allKeyKinds(), each named by its tag. The helpers below turn a tag into a loaded signer or into
// the reference public blob.
class SignerTest : public ::testing::Test {
 protected:
  // An ASSERT in a static set-up stops the set-up at the first keygen that fails and reports that
  // key's arguments.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    for (const auto& k : allKeyKinds()) ASSERT_TRUE(keygen(*dir_ / k.tag, k.args)) << k.args;
  }
  static void TearDownTestSuite() {
    // The pointer is reset so nothing keeps a dangling directory between suites.
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& tag) { return *dir_ / tag; }
  // On a load failure it records a non-fatal failure carrying the tag and the error text, then
  // returns nullptr.
  static SignerPtr signer(const std::string& tag) {
    auto s = loadTestSigner(path(tag));
    EXPECT_TRUE(s.has_value()) << tag << ": " << (s ? "" : s.error().text());
    return s ? *s : nullptr;
  }
  // The reference blob comes from the key's .pub file, which sits next to the private key, so
  // every marshalled key can be compared with what keygen wrote.
  static Bytes pubBlob(const std::string& tag) { return publicBlob(readText(path(tag) + ".pub")); }

  static ScratchDir* dir_;
};
ScratchDir* SignerTest::dir_ = nullptr;

// This copies the viewed bytes into SecretBytes, the form every key-part field below takes.
SecretBytes secret(ByteView v) { return SecretBytes(v.begin(), v.end()); }

// The integer fields of `openssl pkey -text -noout` output, by name.
std::map<std::string, Bytes> opensslFields(const std::string& text) {
  // A line that starts with a non-space character begins a new field. Indented lines feed their
  // hex digits to the current field, and flush stores the field once the next heading or the end
  // of input is reached.
  std::map<std::string, Bytes> out;
  std::istringstream in(text);
  std::string line, name, hexDigits;
  // A field is stored only when it has both a name and digits, so headings that carry no value are
  // dropped.
  auto flush = [&] {
    if (!name.empty() && !hexDigits.empty()) out[name] = *hex::decode(hexDigits);
    name.clear();
    hexDigits.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      flush();
      size_t colon = line.find(':');
      // A heading without a colon leaves the name cleared by flush, so the indented digits under
      // it are discarded.
      if (colon == std::string::npos) continue;
      name = line.substr(0, colon);
      size_t paren = line.find("(0x");
      // This covers inline values. "publicExponent: 65537 (0x10001)" gives "10001", which is
      // padded to "010001" because its length is odd, and decodes to bytes 01 00 01. It is stored
      // at once.
      if (paren != std::string::npos) {  // "publicExponent: 65537 (0x10001)"
        hexDigits = line.substr(paren + 3, line.find(')') - paren - 3);
        if (hexDigits.size() % 2) hexDigits = "0" + hexDigits;
        flush();
      }
      continue;
    }
    // Only hex digits are kept, so "    00:c3:1f" appends "00c31f" and the colons drop out.
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) hexDigits += c;
  }
  // This stores the last field, which no later heading flushes.
  flush();
  return out;
}

}  // namespace

TEST_F(SignerTest, AlgorithmsOfEachKeyType) {
  // An RSA key offers three algorithms in this order. Every other type offers exactly one.
  EXPECT_EQ(signer("rsa")->algorithms(),
            (std::vector<std::string>{"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}));
  EXPECT_EQ(signer("dsa")->algorithms(), std::vector<std::string>{"ssh-dss"});
  EXPECT_EQ(signer("ecdsa384")->algorithms(), std::vector<std::string>{"ecdsa-sha2-nistp384"});
  EXPECT_EQ(signer("ed25519")->algorithms(), std::vector<std::string>{"ssh-ed25519"});
  // Every key kind's marshalled public key must equal the blob in its .pub file.
  for (const auto& k : allKeyKinds()) EXPECT_EQ(signer(k.tag)->publicKey()->marshal(), pubBlob(k.tag));
}

// Every algorithm of every key type: the wire form carries the algorithm, the blob has its
// standard shape, and the signature verifies over the data and nothing else.
TEST_F(SignerTest, SignsAndVerifiesEveryAlgorithm) {
  Bytes data = toBytes("user authentication data");
  for (const auto& k : allKeyKinds()) {
    auto s = signer(k.tag);
    ASSERT_TRUE(s);
    for (const auto& alg : s->algorithms()) {
      SCOPED_TRACE(k.tag + " " + alg);
      auto wire = s->sign(alg, data);
      ASSERT_TRUE(wire.has_value()) << wire.error().text();
      auto sig = parseSignature(*wire);
      ASSERT_TRUE(sig.has_value());
      EXPECT_EQ(sig->format, alg);
      // RSA signatures are as long as the modulus, so 256 bytes means a 2048-bit key. DSA's 40
      // bytes are r and s of 20 bytes each, and Ed25519's 64 bytes are fixed.
      if (k.tag == "rsa") { EXPECT_EQ(sig->blob.size(), 256u); }
      if (k.tag == "dsa") { EXPECT_EQ(sig->blob.size(), 40u); }
      if (k.tag == "ed25519") { EXPECT_EQ(sig->blob.size(), 64u); }
      // ECDSA's r and s vary in length, so only the shape is checked: two positive mpints and
      // nothing after them.
      if (k.tag.starts_with("ecdsa")) {
        Reader r(sig->blob);
        r.positiveMpint();
        r.positiveMpint();
        EXPECT_TRUE(r.done());
      }
      EXPECT_TRUE(s->publicKey()->verify(data, *sig).has_value());
      EXPECT_TRUE(verifyHostSignature(*s->publicKey(), alg, data, *wire).has_value());
      Bytes other = data;
      // Flipping one bit of the data must make verification fail, which shows the signature covers
      // the data.
      other[0] ^= 1;
      EXPECT_FALSE(s->publicKey()->verify(other, *sig).has_value());
    }
    auto wrong = s->sign("ssh-foo", data);
    ASSERT_FALSE(wrong.has_value());
    // The message names both the requested algorithm and the key's own type.
    EXPECT_EQ(wrong.error().text(), "ssh: signature algorithm \"ssh-foo\" is not supported by key type \"" +
                                        s->publicKey()->type() + "\"");
  }
}

// ssh-keygen -Y verify accepts SSHSIG files whose signature we made.
TEST_F(SignerTest, SshKeygenAcceptsOurSignatures) {
  std::string message = "signed by vexlo\n";
  std::string msgPath = path("message");
  writeText(msgPath, message);
  // This builds the bytes an SSHSIG in the "file" namespace signs over the message.
  Bytes toSign = sshsigSignedData("file", message);
  for (const auto& k : allKeyKinds()) {
    SCOPED_TRACE(k.tag);
    auto s = signer(k.tag);
    ASSERT_TRUE(s);
    // SSHSIG refuses SHA-1 RSA signatures; it takes rsa-sha2-512.
    std::string alg = k.tag == "rsa" ? "rsa-sha2-512" : s->algorithms()[0];
    auto sig = s->sign(alg, toSign);
    ASSERT_TRUE(sig.has_value());
    Bytes pub = s->publicKey()->marshal();
    writeText(msgPath + ".sig", armorSshSig(pub, "file", *sig));
    // An allowed-signers line has a principal, a key type and the base64 of the blob. The -I
    // option in the command below selects that principal.
    writeText(path("allowed"), "signer@test " + s->publicKey()->type() + " " + base64::encode(pub) + "\n");
    std::string verify = "ssh-keygen -Y verify -f '" + path("allowed") +
                         "' -I signer@test -n file -s '" + msgPath + ".sig' < '" + msgPath + "'";
    EXPECT_EQ(shell(verify), 0);
    // The same signature over another message is refused: the check is real.
    writeText(msgPath + ".other", message + "!");
    // Adding "!" to the message must make the same signature file fail.
    EXPECT_NE(shell("ssh-keygen -Y verify -f '" + path("allowed") + "' -I signer@test -n file -s '" +
                    msgPath + ".sig' < '" + msgPath + ".other'"), 0);
  }
}

TEST_F(SignerTest, EcdsaChecks) {
  Bytes body = dearmor(readText(path("ecdsa256")));
  // Fresh parts are rebuilt for each case, because every case below is moved into makeEcdsaSigner.
  auto good = [&] {
    // Re-read the parts each time: the signer takes them by value.
    Reader r(body);
    // This skips the 15-byte magic, the cipher name, the KDF name, the KDF options, the key count
    // and the public key. It then opens the private section, where the two check integers and the
    // key type come before the curve, point and scalar.
    r.raw(15); r.string(); r.string(); r.string(); r.uint32(); r.string();
    Reader p(r.string());
    p.uint32(); p.uint32(); p.string();
    EcdsaKeyParts k;
    k.curve = std::string(p.text());
    ByteView pt = p.string();
    k.point = Bytes(pt.begin(), pt.end());
    k.d = secret(p.positiveMpint());
    return k;
  };
  ASSERT_TRUE(makeEcdsaSigner(good()).has_value());

  // Without a point the public key is computed from the scalar.
  EcdsaKeyParts noPoint = good();
  noPoint.point.reset();
  auto computed = makeEcdsaSigner(std::move(noPoint));
  ASSERT_TRUE(computed.has_value());
  EXPECT_EQ((*computed)->publicKey()->marshal(), pubBlob("ecdsa256"));

  EcdsaKeyParts badPoint = good();
  // Flipping the last byte of the point moves it off the curve.
  badPoint.point->back() ^= 1;
  EcdsaKeyParts zero = good();
  zero.d = SecretBytes(32, 0);
  EcdsaKeyParts huge = good();
  // A value of all 0xff bytes is larger than the P-256 group order.
  huge.d = SecretBytes(32, 0xff);
  EcdsaKeyParts mismatch = good();
  // This scalar is still in range but no longer yields the stored point.
  mismatch.d.back() ^= 1;
  EcdsaKeyParts curve = good();
  curve.curve = "nistp224";
  struct Case {
    const char* what;
    EcdsaKeyParts parts;
    const char* text;
  } cases[] = {
      {"point off curve", std::move(badPoint), "ssh: failed to unmarshal public key"},
      {"zero scalar", std::move(zero), "ssh: scalar is out of range"},
      {"scalar above order", std::move(huge), "ssh: scalar is out of range"},
      {"other scalar", std::move(mismatch), "ssh: public key does not match private key"},
      {"unknown curve", std::move(curve), "ssh: only P-256, P-384 and P-521 EC keys are supported"},
  };
  for (auto& c : cases) {
    auto s = makeEcdsaSigner(std::move(c.parts));
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().text(), c.text) << c.what;
  }
}

TEST_F(SignerTest, Ed25519PublicHalf) {
  Bytes body = dearmor(readText(path("ed25519")));
  Reader r(body);
  r.raw(15); r.string(); r.string(); r.string(); r.uint32(); r.string();
  Reader p(r.string());
  // This skips the check integers, the key type and the public key, leaving the 64-byte private
  // field: a 32-byte seed followed by a 32-byte public key.
  p.uint32(); p.uint32(); p.string(); p.string();
  ByteView priv = p.string();
  ASSERT_EQ(priv.size(), 64u);

  // A seed alone (as PKCS#8 files carry it) gets its public key derived.
  auto derived = makeEd25519Signer({secret(priv.first(32)), {}});
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ((*derived)->publicKey()->marshal(), pubBlob("ed25519"));

  // Dropping the last byte of the public half leaves 31 bytes.
  auto shortKey = makeEd25519Signer({secret(priv.first(32)), Bytes(priv.begin() + 32, priv.end() - 1)});
  ASSERT_FALSE(shortKey.has_value());
  EXPECT_EQ(shortKey.error().text(), "ssh: invalid size 31 for Ed25519 public key");
}

TEST(Signer, RsaConsistencyAndSize) {
  ScratchDir dir;
  // A 768-bit key lets the test show that loading succeeds while signing refuses.
  ASSERT_EQ(shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:768 -out '" + (dir / "r.pem") + "'"), 0);
  ASSERT_EQ(shell("openssl pkey -in '" + (dir / "r.pem") + "' -text -noout -out '" + (dir / "r.txt") + "'"), 0);
  auto f = opensslFields(readText(dir / "r.txt"));
  ASSERT_TRUE(f.count("modulus") && f.count("prime1") && f.count("publicExponent"));
  auto parts = [&](bool swapPrimes) {
    // The fields are passed in the order n, e, d, p, q. Every name that is looked up must have
    // been parsed, or an empty value is used.
    RsaKeyParts k{secret(f["modulus"]), secret(f["publicExponent"]), secret(f["privateExponent"]),
                  secret(f["prime1"]), secret(f["prime2"])};
    if (swapPrimes) std::swap(k.p, k.q);
    return k;
  };
  // Either order of the primes loads; a key under 1024 bits loads but cannot sign.
  for (bool swapPrimes : {false, true}) {
    auto s = makeRsaSigner(parts(swapPrimes));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto sig = (*s)->sign("rsa-sha2-256", toBytes("data"));
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().text(), "rsa: 768-bit keys are insecure, at least 1024 bits are required");
  }
  // A private exponent that does not belong to the modulus fails the library's check.
  RsaKeyParts broken = parts(false);
  // XOR with 2 flips the second-lowest bit of d.
  broken.d.back() ^= 2;
  auto bad = makeRsaSigner(std::move(broken));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "rsa: Bad secret key");
  RsaKeyParts wrongPrime = parts(false);
  wrongPrime.p.back() ^= 2;
  auto badPrime = makeRsaSigner(std::move(wrongPrime));
  ASSERT_FALSE(badPrime.has_value());
  EXPECT_EQ(badPrime.error().text(), "rsa: Bad secret key");
}

TEST(Signer, DsaSizes) {
  ScratchDir dir;
  // OpenSSL 3 gives a 1024-bit DSA key a 224-bit q: it loads, but ssh-dss cannot carry its
  // signatures.
  ASSERT_EQ(shell("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out '" +
                  (dir / "p.pem") + "' && openssl genpkey -paramfile '" + (dir / "p.pem") + "' -out '" +
                  (dir / "d.pem") + "' && openssl pkey -in '" + (dir / "d.pem") +
                  "' -text -noout -out '" + (dir / "d.txt") + "'"), 0);
  auto f = opensslFields(readText(dir / "d.txt"));
  ASSERT_TRUE(f.count("P") && f.count("Q") && f.count("priv"));
  // The fields are passed in the order p, q, g, public value, private value.
  auto s = makeDsaSigner({secret(f["P"]), secret(f["Q"]), secret(f["G"]), secret(f["pub"]), secret(f["priv"])});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto sig = (*s)->sign("ssh-dss", toBytes("data"));
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().text(), "ssh: ssh-dss signatures need a 160-bit q, this key has 224 bits");

  // The first byte of these 256 bytes has its top bit set, so p is exactly 2048 bits. Every other
  // part comes from the 1024-bit key.
  Bytes p2048(256, 0x9d);
  auto big = makeDsaSigner({secret(p2048), secret(f["Q"]), secret(f["G"]), secret(f["pub"]), secret(f["priv"])});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "ssh: unsupported DSA key size 2048");
}
