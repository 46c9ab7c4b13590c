// Public key parsing (every reason), canonical wire forms, signature verification against
// signatures made by ssh-keygen (SSHSIG), security-key signatures, host key signatures under
// negotiated algorithms, and certificates made by ssh-keygen.
#include <gtest/gtest.h>

#include <map>

#include "crypto/hash.hpp"
#include "ssh/public_key.hpp"
#include "ssh/signer.hpp"
#include "ssh/wire.hpp"
#include "ssh_keys_test_support.hpp"

using namespace vx;
using namespace vx::ssh;
using namespace vx::ssh::testing;

namespace {

// Keys made once for the whole file: kind tag -> private key path.
class KeysTest : public ::testing::Test {
 protected:
  // Runs once before any test of the suite: it makes one key pair per kind with ssh-keygen and
  // records each public blob by tag. A failed keygen stops the setup, and every test that uses
  // blob() or path() then depends on keys that were never made.
  static void SetUpTestSuite() {
    // The directory lives on the heap so it outlasts the individual tests; TearDownTestSuite
    // deletes it, which removes every key, signature and certificate file the tests wrote.
    dir_ = new ScratchDir;
    for (const auto& k : allKeyKinds()) {
      std::string path = *dir_ / k.tag;
      ASSERT_TRUE(keygen(path, k.args)) << k.args;
      blobs_[k.tag] = publicBlob(readText(path + ".pub"));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& tag) { return *dir_ / tag; }
  // at() throws for a tag that SetUpTestSuite never recorded.
  static const Bytes& blob(const std::string& tag) { return blobs_.at(tag); }
  // Parses afresh on each call; on a failure it records a test failure and returns nullptr, so
  // callers that dereference must check first.
  static PublicKeyPtr key(const std::string& tag) {
    auto k = parsePublicKey(blob(tag));
    EXPECT_TRUE(k.has_value()) << tag;
    return k ? *k : nullptr;
  }

  static ScratchDir* dir_;
  static std::map<std::string, Bytes> blobs_;
};
ScratchDir* KeysTest::dir_ = nullptr;
std::map<std::string, Bytes> KeysTest::blobs_;

// The fields of a key blob after its name.
Bytes fieldsOf(const Bytes& blob) {
  // The leading name string is skipped and the remaining fields are returned, so a key can be
  // rewrapped under another format name (security-key or certificate).
  Reader r(blob);
  r.string();
  ByteView rest = r.rest();
  return Bytes(rest.begin(), rest.end());
}

// A certificate blob around a certified Ed25519 key with the given signature key and
// signature fields.
Bytes certBlob(const Bytes& edFields, ByteView signatureKey, ByteView signature) {
  // Written in order: name, a 32-byte nonce, the certified key's fields, serial 1, type 2, key id
  // "id", a principals field holding "host", validity from 0 to the all-ones maximum, then three
  // empty strings before the signature key and signature.
  Writer w;
  w.string("ssh-ed25519-cert-v01@openssh.com").string(Bytes(32, 7)).raw(edFields);
  w.uint64(1).uint32(2).string("id").nested([](Writer& p) { p.string("host"); });
  w.uint64(0).uint64(~uint64_t(0)).string("").string("").string("");
  // The signature key and signature are written unchanged, so cases can put a certificate, garbage
  // or an unknown key type in either field.
  w.string(signatureKey).string(signature);
  return w.take();
}

}  // namespace

TEST_F(KeysTest, ParseReasons) {
  Bytes ed = blob("ed25519");
  Bytes edFields = fieldsOf(ed);
  Bytes p256 = fieldsOf(blob("ecdsa256"));
  Reader pr(p256);
  pr.string();
  ByteView point = pr.string();
  // Flipping the last bit of y leaves x unchanged but moves the point off P-256.
  Bytes offCurve(point.begin(), point.end());
  offCurve.back() ^= 1;
  // The first 33 bytes with a 0x02 prefix form a compressed point; the parser refuses it just as
  // it refuses points off the curve.
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02;
  Bytes bigX(point.begin(), point.end());
  // Setting every x byte to 0xff gives a coordinate above the field prime p.
  std::fill(bigX.begin() + 1, bigX.begin() + 33, 0xff);
  // 256 bytes with the top bit set form a 2048-bit modulus, so the RSA cases fail on the exponent
  // and not on the modulus.
  Bytes modulus(256, 0xc5);
  // Well-formed in shape only; certificate parsing inspects its form, and its content is never
  // verified here.
  Bytes validSig = Writer().string("ssh-ed25519").string(Bytes(64, 1)).take();

  auto rsa = [&](Bytes e) { return Writer().string("ssh-rsa").mpint(e).mpint(modulus).take(); };
  // The byte count and the top byte set the bit length of p: 128 bytes under 0x7f is 1024 − 1 =
  // 1023 bits, and 256 bytes under 0x80 is 2048 bits; both sizes are refused.
  auto dsa = [](size_t pBytes, uint8_t top) {
    Bytes p(pBytes, 0xab);
    p[0] = top;
    return Writer().string("ssh-dss").mpint(p).mpint(Bytes(20, 3)).mpint(Bytes(128, 2))
        .mpint(Bytes(128, 5)).take();
  };
  auto ecdsa = [](std::string_view format, std::string_view curve, ByteView pt) {
    return Writer().string(format).string(curve).string(pt).take();
  };
  Bytes withJunk = ed;
  withJunk.push_back(0);
  // Serves as the truncation source and as the positive control checked after the loop.
  Bytes goodCert = certBlob(edFields, ed, validSig);

  struct Case {
    const char* what;
    Bytes blob;
    std::string reason;
  };
  // Worked numbers: "name cut short" declares 9 bytes but supplies 2; exponent {1,0,0,1} is
  // 0x01000001 = 16777217, 25 bits, which is too large; {1}, {1,0,0} (65536, even) and the empty
  // exponent are all refused as incorrect; a P-256 point under nistp384 is refused as a point, not
  // as a curve.
  std::vector<Case> cases = {
      {"empty", {}, "ssh: short read"},
      {"name cut short", {0, 0, 0, 9, 's', 's'}, "ssh: short read"},
      {"unknown", Writer().string("ssh-foo").uint32(0).take(), "ssh: unknown key algorithm: ssh-foo"},
      {"signature name", Writer().string("rsa-sha2-256").take(),
       "ssh: signature algorithm \"rsa-sha2-256\" isn't a key format; key is malformed and should "
       "be re-encoded with type \"ssh-rsa\""},
      {"signature cert name", Writer().string("rsa-sha2-512-cert-v01@openssh.com").take(),
       "ssh: signature algorithm \"rsa-sha2-512-cert-v01@openssh.com\" isn't a key format; key is "
       "malformed and should be re-encoded with type \"ssh-rsa-cert-v01@openssh.com\""},
      {"no fields", Writer().string("ssh-ed25519").take(), "ssh: parse error in message type 0"},
      {"no fields rsa", Writer().string("ssh-rsa").take(), "ssh: parse error in message type 0"},
      {"field cut short", Writer().string("ssh-ed25519").uint32(32).raw(Bytes(5, 1)).take(),
       "ssh: short read"},
      {"rsa without modulus", Writer().string("ssh-rsa").mpint(Bytes{1, 0, 1}).take(),
       "ssh: short read"},
      {"trailing junk", withJunk, "ssh: trailing junk in public key"},
      {"ed25519 31 bytes", Writer().string("ssh-ed25519").string(Bytes(31, 1)).take(),
       "invalid size 31 for Ed25519 public key"},
      {"exponent 25 bits", rsa({1, 0, 0, 1}), "ssh: exponent too large"},
      {"exponent 1", rsa({1}), "ssh: incorrect exponent"},
      {"exponent even", rsa({1, 0, 0}), "ssh: incorrect exponent"},
      {"exponent zero", rsa({}), "ssh: incorrect exponent"},
      {"dsa 1023 bits", dsa(128, 0x7f), "ssh: unsupported DSA key size 1023"},
      {"dsa 2048 bits", dsa(256, 0x80), "ssh: unsupported DSA key size 2048"},
      {"unknown curve", ecdsa("ecdsa-sha2-nistp256", "nistp224", point), "ssh: unsupported curve"},
      {"point off curve", ecdsa("ecdsa-sha2-nistp256", "nistp256", offCurve),
       "ssh: invalid curve point"},
      {"compressed point", ecdsa("ecdsa-sha2-nistp256", "nistp256", compressed),
       "ssh: invalid curve point"},
      {"coordinate above p", ecdsa("ecdsa-sha2-nistp256", "nistp256", bigX),
       "ssh: invalid curve point"},
      {"point of another curve", ecdsa("ecdsa-sha2-nistp384", "nistp384", point),
       "ssh: invalid curve point"},
      {"sk-ecdsa on P-384",
       Writer().string("sk-ecdsa-sha2-nistp256@openssh.com").string("nistp384").string(point)
           .string("ssh:").take(),
       "ssh: unsupported curve"},
      {"sk-ecdsa without application",
       Writer().string("sk-ecdsa-sha2-nistp256@openssh.com").string("nistp256").string(point).take(),
       "ssh: short read"},
      {"sk-ed25519 33 bytes",
       Writer().string("sk-ssh-ed25519@openssh.com").string(Bytes(33, 1)).string("ssh:").take(),
       "invalid size 33 for Ed25519 public key"},
      {"certificate without fields", Writer().string("ssh-ed25519-cert-v01@openssh.com").take(),
       "ssh: short read"},
      {"certificate cut short",
       Bytes(goodCert.begin(), goodCert.end() - 3),
       "ssh: short read"},
      {"certificate with bad certified key",
       Writer().string("ssh-rsa-cert-v01@openssh.com").string("nonce").mpint(Bytes{1, 0, 0, 1})
           .mpint(modulus).take(),
       "ssh: exponent too large"},
      {"certificate signed by certificate",
       certBlob(edFields, certBlob(edFields, ed, validSig), validSig),
       "ssh: the signature key type \"ssh-ed25519-cert-v01@openssh.com\" is invalid for "
       "certificates"},
      {"certificate with bad signature", certBlob(edFields, ed, asBytes("garbage")),
       "ssh: signature parse error"},
      {"certificate with unknown signature key",
       certBlob(edFields, Writer().string("ssh-foo").take(), validSig),
       "ssh: unknown key algorithm: ssh-foo"},
  };
  // Each blob must fail, and with exactly the stated reason text, not just any error.
  for (const auto& c : cases) {
    auto k = parsePublicKey(c.blob);
    ASSERT_FALSE(k.has_value()) << c.what;
    EXPECT_EQ(k.error().text(), c.reason) << c.what;
  }
  // The well-formed certificate of the cases above parses.
  EXPECT_TRUE(parsePublicKey(goodCert).has_value());
}

// A parsed plain key must marshal back byte for byte to the blob ssh-keygen wrote, and it offers
// no certificate view.
TEST_F(KeysTest, RealKeysParseAndRoundTrip) {
  std::map<std::string, std::string> types = {
      {"ed25519", "ssh-ed25519"},         {"rsa", "ssh-rsa"},
      {"ecdsa256", "ecdsa-sha2-nistp256"}, {"ecdsa384", "ecdsa-sha2-nistp384"},
      {"ecdsa521", "ecdsa-sha2-nistp521"}, {"dsa", "ssh-dss"}};
  for (const auto& [tag, type] : types) {
    auto k = key(tag);
    ASSERT_TRUE(k) << tag;
    EXPECT_EQ(k->type(), type);
    EXPECT_EQ(k->marshal(), blob(tag)) << tag;
    EXPECT_EQ(k->asCertificate(), nullptr);
  }
}

TEST_F(KeysTest, NonCanonicalIntegersAreRebuiltShortest) {
  // The same RSA key with both integers carrying extra leading zero bytes.
  Reader r(blob("rsa"));
  r.string();
  // In an ssh-rsa blob the exponent comes before the modulus.
  ByteView e = r.positiveMpint(), n = r.positiveMpint();
  Bytes ePadded{0, 0};
  append(ePadded, e);
  Bytes nPadded{0, 0, 0};
  append(nPadded, n);
  // The integers are written with string so their leading zeros reach the parser exactly as given.
  Bytes odd = Writer().string("ssh-rsa").string(ePadded).string(nPadded).take();
  auto k = parsePublicKey(odd);
  ASSERT_TRUE(k.has_value()) << k.error().text();
  // The marshalled form equals ssh-keygen's original, so the extra zeros were dropped on parse.
  EXPECT_EQ((*k)->marshal(), blob("rsa"));
  EXPECT_TRUE(sameKey(**k, *key("rsa")));
}

// ssh-keygen -Y sign output verifies under our keys; a changed message or namespace does not.
TEST_F(KeysTest, VerifiesSignaturesMadeBySshKeygen) {
  // Signatures use namespace "file", which must match the namespace passed to sshsigSignedData
  // below.
  std::string msgPath = *dir_ / "message";
  std::string message = "the quick brown fox\n";
  writeText(msgPath, message);
  for (const auto& k : allKeyKinds()) {
    // The old signature file is removed so a failed sign cannot leave the previous kind's
    // signature to be parsed.
    std::filesystem::remove(msgPath + ".sig");
    ASSERT_EQ(shell("ssh-keygen -Y sign -f '" + path(k.tag) + "' -n file '" + msgPath + "'"), 0)
        << k.tag;
    SshSig s = parseSshSig(readText(msgPath + ".sig"));
    EXPECT_EQ(s.publicKey, blob(k.tag));
    auto pub = parsePublicKey(s.publicKey);
    ASSERT_TRUE(pub.has_value());
    auto sig = parseSignature(s.signature);
    ASSERT_TRUE(sig.has_value()) << k.tag;
    // ssh-keygen signs RSA SSHSIG files with rsa-sha2-512, not with the key's own format name.
    if (k.tag == "rsa") { EXPECT_EQ(sig->format, "rsa-sha2-512"); }

    // The signed data is rebuilt locally from the namespace and the SHA-512 of the message, so
    // this also checks sshsigSignedData against ssh-keygen.
    auto ok = (*pub)->verify(sshsigSignedData("file", message), *sig);
    EXPECT_TRUE(ok.has_value()) << k.tag << ": " << ok.error().text();
    auto changed = (*pub)->verify(sshsigSignedData("file", message + "x"), *sig);
    ASSERT_FALSE(changed.has_value()) << k.tag;
    EXPECT_EQ(changed.error().text(), "ssh: signature did not verify");
    // The namespace is part of the signed data, so the same signature under "email" fails.
    EXPECT_FALSE((*pub)->verify(sshsigSignedData("email", message), *sig).has_value());
    // Another key of the same kind does not verify it.
    EXPECT_FALSE(key(k.tag == "ed25519" ? "rsa" : "ed25519")->verify(
                     sshsigSignedData("file", message), *sig).has_value());
  }
}

TEST(Signature, ParseAndMarshal) {
  Bytes plain = Writer().string("ssh-ed25519").string(Bytes(64, 9)).take();
  auto s = parseSignature(plain);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->format, "ssh-ed25519");
  EXPECT_EQ(s->blob, Bytes(64, 9));
  EXPECT_TRUE(s->rest.empty());
  EXPECT_EQ(marshalSignature(*s), plain);

  // A security-key signature carries a flags byte and a 32-bit counter after the blob; rest keeps
  // those 5 bytes, here {1, 0, 0, 0, 77}.
  Bytes sk = Writer().string("sk-ssh-ed25519@openssh.com").string(Bytes(64, 9)).byte(1)
                 .uint32(77).take();
  auto t = parseSignature(sk);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->rest, (Bytes{1, 0, 0, 0, 77}));
  EXPECT_EQ(marshalSignature(*t), sk);

  Bytes junk = plain;
  junk.push_back(0);
  Bytes skShort(sk.begin(), sk.end() - 1);
  // The empty input, a blob short by one byte, one trailing byte, and a security-key signature
  // missing a counter byte all give the same text.
  for (const Bytes& bad : {Bytes{}, Bytes(plain.begin(), plain.end() - 1), junk, skShort}) {
    auto r = parseSignature(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "ssh: signature parse error");
  }
}

// The rsa-sha2 algorithms share the ssh-rsa key format; certificate algorithms keep the
// certificate key format but sign with the plain signature format of the key inside.
TEST(HostKeyAlgorithms, KeyAndSignatureFormats) {
  struct Case {
    const char* algorithm;
    const char* keyFormat;
    const char* sigFormat;
  } cases[] = {
      {"rsa-sha2-256", "ssh-rsa", "rsa-sha2-256"},
      {"rsa-sha2-512", "ssh-rsa", "rsa-sha2-512"},
      {"ssh-rsa", "ssh-rsa", "ssh-rsa"},
      {"ssh-dss", "ssh-dss", "ssh-dss"},
      {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
      {"ssh-ed25519", "ssh-ed25519", "ssh-ed25519"},
      {"rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-256"},
      {"rsa-sha2-512-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-512"},
      {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "ssh-rsa"},
      {"ssh-dss-cert-v01@openssh.com", "ssh-dss-cert-v01@openssh.com", "ssh-dss"},
      {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
       "ecdsa-sha2-nistp521"},
      {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"},
      {"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519-cert-v01@openssh.com",
       "sk-ssh-ed25519@openssh.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyFormatForAlgorithm(c.algorithm), c.keyFormat) << c.algorithm;
    EXPECT_EQ(signatureFormatForAlgorithm(c.algorithm), c.sigFormat) << c.algorithm;
  }
}

// The exchange hash signed with each of an RSA key's algorithms verifies only under the
// negotiated one; a key of another type is refused before any verification.
TEST_F(KeysTest, HostSignatureFollowsNegotiatedAlgorithm) {
  // The signer is read from the unencrypted private key file ssh-keygen wrote in setup.
  auto signer = loadTestSigner(path("rsa"));
  ASSERT_TRUE(signer.has_value()) << signer.error().text();
  Bytes hash = crypto::sha256(asBytes("exchange hash"));
  auto pub = (*signer)->publicKey();
  for (const std::string alg : {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}) {
    auto sig = (*signer)->sign(alg, hash);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(verifyHostSignature(*pub, alg, hash, *sig).has_value()) << alg;
    // The other algorithm is rsa-sha2-512 for rsa-sha2-256 and rsa-sha2-256 otherwise, so the
    // ssh-rsa signature is also checked against rsa-sha2-256.
    std::string other = alg == "rsa-sha2-256" ? "rsa-sha2-512" : "rsa-sha2-256";
    auto wrong = verifyHostSignature(*pub, other, hash, *sig);
    ASSERT_FALSE(wrong.has_value());
    // The refusal names the format the negotiated algorithm expects.
    EXPECT_NE(wrong.error().text().find("expected \"" + other + "\""), std::string::npos)
        << wrong.error().text();
    Bytes otherHash = crypto::sha256(asBytes("other hash"));
    EXPECT_FALSE(verifyHostSignature(*pub, alg, otherHash, *sig).has_value());
  }
  auto sig = (*signer)->sign("rsa-sha2-256", hash);
  // An Ed25519 algorithm over an RSA key is refused.
  EXPECT_FALSE(verifyHostSignature(*pub, "ssh-ed25519", hash, *sig).has_value());
  // Two bytes are not a parseable signature at all.
  EXPECT_FALSE(verifyHostSignature(*pub, "rsa-sha2-256", hash, Bytes{1, 2}).has_value());
}

// Security-key signatures cover SHA-256(application) || flags || counter || SHA-256(data).
// No authenticator is at hand, so the authenticator's part is played by an ordinary key of
// the same curve signing that message.
TEST_F(KeysTest, SecurityKeySignatures) {
  const std::string app = "ssh:";
  Bytes data = toBytes("session data");
  // The message is 32 + 1 + 4 + 32 = 69 bytes: the hash of the application, the flags byte, the
  // counter as Writer encodes a uint32, and the hash of the data.
  auto u2fMessage = [&](uint8_t flags, uint32_t counter) {
    Bytes m = crypto::sha256(asBytes(app));
    m.push_back(flags);
    Writer w;
    w.uint32(counter);
    append(m, w.bytes());
    append(m, crypto::sha256(data));
    return m;
  };
  struct Case {
    std::string tag, format;
  } cases[] = {{"ed25519", "sk-ssh-ed25519@openssh.com"},
               {"ecdsa256", "sk-ecdsa-sha2-nistp256@openssh.com"}};
  for (const auto& c : cases) {
    auto signer = loadTestSigner(path(c.tag));
    ASSERT_TRUE(signer.has_value());
    Bytes plainFields = fieldsOf(blob(c.tag));
    // The plain key's fields are rewrapped under the security-key format, with the application
    // string appended.
    Bytes skBlob = Writer().string(c.format).raw(plainFields).string(app).take();
    auto sk = parsePublicKey(skBlob);
    ASSERT_TRUE(sk.has_value()) << sk.error().text();
    EXPECT_EQ((*sk)->type(), c.format);
    EXPECT_EQ((*sk)->marshal(), skBlob);

    // The ordinary key signs the 69-byte message for flags 1 and counter 42, in the
    // authenticator's place.
    auto inner = (*signer)->sign((*signer)->algorithms()[0], u2fMessage(1, 42));
    ASSERT_TRUE(inner.has_value());
    auto innerSig = parseSignature(*inner);
    // Only the inner blob is kept; it is rewrapped under the security-key format with the same
    // flags and counter that went into the signed message.
    Bytes wire = Writer().string(c.format).string(innerSig->blob).byte(1).uint32(42).take();
    auto sig = parseSignature(wire);
    ASSERT_TRUE(sig.has_value());
    auto ok = (*sk)->verify(data, *sig);
    EXPECT_TRUE(ok.has_value()) << c.format << ": " << ok.error().text();
    // A different counter, or the plain signature format, does not verify.
    Bytes otherCounter = Writer().string(c.format).string(innerSig->blob).byte(1).uint32(43).take();
    // Counter 43 changes the message the verifier rebuilds, which no longer matches the 42 that
    // was signed.
    EXPECT_FALSE((*sk)->verify(data, *parseSignature(otherCounter)).has_value());
    // The inner signature has the plain format and no flags or counter, so the security-key key
    // refuses it.
    EXPECT_FALSE((*sk)->verify(data, *innerSig).has_value());
  }
}

// Certificates made by ssh-keygen for every key type, signed by authorities of three types.
TEST_F(KeysTest, CertificatesFromSshKeygen) {
  std::map<std::string, std::string> certFormats = {
      {"ed25519", "ssh-ed25519-cert-v01@openssh.com"},
      {"rsa", "ssh-rsa-cert-v01@openssh.com"},
      {"ecdsa256", "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
      {"ecdsa384", "ecdsa-sha2-nistp384-cert-v01@openssh.com"},
      {"ecdsa521", "ecdsa-sha2-nistp521-cert-v01@openssh.com"},
      {"dsa", "ssh-dss-cert-v01@openssh.com"}};
  // Each of the three authority keys signs a certificate for every key kind, so the certificate's
  // type and its signature key vary independently.
  for (const std::string ca : {"ed25519", "rsa", "ecdsa384"}) {
    for (const auto& [tag, format] : certFormats) {
      SCOPED_TRACE(tag + " signed by " + ca);
      std::string pubPath = path(tag) + ".pub";
      std::string certPath = path(tag) + "-cert.pub";
      // The stale certificate of the previous authority is removed first, so a failed signing
      // cannot be read as a success.
      std::filesystem::remove(certPath);
      // -h makes a host certificate; -I, -n, -z and -V set the key id, principals, serial and a
      // one-hour validity that the checks below read back.
      ASSERT_EQ(shell("ssh-keygen -q -s '" + path(ca) + "' -h -I host-id -n host.example,h2 "
                      "-z 4711 -V +1h '" + pubPath + "'"), 0);
      Bytes wire = publicBlob(readText(certPath));
      auto parsed = parsePublicKey(wire);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
      const Certificate* cert = (*parsed)->asCertificate();
      ASSERT_NE(cert, nullptr);
      EXPECT_EQ(cert->type(), format);
      EXPECT_EQ(cert->certType, Certificate::kHostCert);
      EXPECT_EQ(cert->serial, 4711u);
      EXPECT_EQ(cert->keyId, "host-id");
      EXPECT_EQ(cert->validPrincipals, (std::vector<std::string>{"host.example", "h2"}));
      EXPECT_GT(cert->validBefore, cert->validAfter);
      // The window may exceed one hour by at most 300 seconds.
      EXPECT_LE(cert->validBefore - cert->validAfter, 3600u + 300u);
      EXPECT_TRUE(cert->criticalOptions.empty());
      EXPECT_TRUE(cert->extensions.empty());
      EXPECT_EQ(cert->key->marshal(), blob(tag));
      EXPECT_EQ(cert->signatureKey->marshal(), blob(ca));
      // The certificate must re-marshal byte for byte, which the signature check below depends on.
      EXPECT_EQ(cert->marshal(), wire);
      EXPECT_TRUE(cert->verifySignature().has_value());

      // The signed part is the wire form up to the signature field.
      Bytes signedPart = cert->signedPart();
      // The signed part must be a strict prefix of the wire form, since the signature field
      // follows it.
      ASSERT_LT(signedPart.size(), wire.size());
      EXPECT_TRUE(std::equal(signedPart.begin(), signedPart.end(), wire.begin()));

      // One changed byte of the key id still parses but no longer verifies.
      Bytes tampered = wire;
      // std::end minus one drops the literal's terminating NUL, so the search matches the seven id
      // bytes only.
      auto at = std::search(tampered.begin(), tampered.end(), std::begin("host-id"),
                            std::end("host-id") - 1);
      ASSERT_NE(at, tampered.end());
      *at = 'H';
      auto t = parsePublicKey(tampered);
      ASSERT_TRUE(t.has_value());
      // The changed byte is read back as the new id, so the failure below comes from the signature
      // and not from parsing.
      EXPECT_EQ((*t)->asCertificate()->keyId, "Host-id");
      auto bad = (*t)->asCertificate()->verifySignature();
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().text(), "ssh: certificate signature does not verify");
    }
  }
}

// A user certificate carries critical options and extensions; signatures made by the
// certified key verify through the certificate.
TEST_F(KeysTest, CertificateOptionsAndDelegatedVerify) {
  std::string pubPath = path("ecdsa256") + ".pub";
  std::string certPath = path("ecdsa256") + "-cert.pub";
  std::filesystem::remove(certPath);
  // Without -h this is a user certificate; each -O adds a critical option.
  ASSERT_EQ(shell("ssh-keygen -q -s '" + path("ed25519") + "' -I user-id -n alice "
                  "-O force-command=/bin/true -O source-address=127.0.0.1/32 -V +1h '" +
                  pubPath + "'"), 0);
  Bytes wire = publicBlob(readText(certPath));
  auto parsed = parsePublicKey(wire);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  const Certificate* cert = (*parsed)->asCertificate();
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->certType, Certificate::kUserCert);
  std::vector<std::string> critical, extensions;
  for (const auto& o : cert->criticalOptions) critical.push_back(o.first);
  for (const auto& o : cert->extensions) extensions.push_back(o.first);
  // The two critical options must come back in this order.
  EXPECT_EQ(critical, (std::vector<std::string>{"force-command", "source-address"}));
  // Only the presence of permit-pty among the extensions is checked, not the whole list.
  EXPECT_NE(std::find(extensions.begin(), extensions.end(), "permit-pty"), extensions.end());
  // Option data is the option's own string.
  EXPECT_EQ(cert->criticalOptions[0].second, Writer().string("/bin/true").take());
  EXPECT_EQ(cert->marshal(), wire);
  EXPECT_TRUE(cert->verifySignature().has_value());

  auto signer = loadTestSigner(path("ecdsa256"));
  ASSERT_TRUE(signer.has_value());
  Bytes data = crypto::sha256(asBytes("exchange hash"));
  auto sig = (*signer)->sign("ecdsa-sha2-nistp256", data);
  ASSERT_TRUE(sig.has_value());
  // The certificate verifies by passing the signature to its certified key.
  EXPECT_TRUE(cert->verify(data, *parseSignature(*sig)).has_value());
  // The certificate algorithm maps to the plain ecdsa-sha2-nistp256 signature format that the
  // signer produced.
  EXPECT_TRUE(verifyHostSignature(*cert, "ecdsa-sha2-nistp256-cert-v01@openssh.com", data, *sig)
                  .has_value());
  // A certificate key is refused under the plain algorithm, whose key format does not match it.
  EXPECT_FALSE(verifyHostSignature(*cert, "ecdsa-sha2-nistp256", data, *sig).has_value());
}
