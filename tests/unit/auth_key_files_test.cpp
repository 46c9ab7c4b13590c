// Private key files made at test time by ssh-keygen and openssl: every format and key type
// loads (or is refused) as the tools wrote it, encrypted files ask for and check the
// passphrase, and the loaded key's public half is the one ssh-keygen reads from the file.
#include <gtest/gtest.h>

#include "auth/private_key.hpp"
#include "auth_test_support.hpp"
#include "util/hex.hpp"

using namespace vx;
using namespace vx::auth;
using namespace authtest;

namespace {

// The same passphrase encrypts every tool file here, and the tests pass it back to the parser.
const std::string kPass = "pass phrase";
const std::string kKeygen = "ssh-keygen -q -C '' -f \"$K\" ";
const std::string kKeygenPlain = kKeygen + "-N '' ";
// -a 4 sets the bcrypt KDF rounds for the encrypted OpenSSH files to four.
const std::string kKeygenEnc = kKeygen + "-a 4 -N '" + kPass + "' ";
const std::string kOpensslPass = " -passout pass:'" + kPass + "' ";
// Loads OpenSSL's legacy provider alongside the default one, for the single-DES cases.
const std::string kLegacyProviders = " -provider legacy -provider default ";

struct LoadCase {
  const char* name;
  std::string command;
  bool encrypted;
  const char* type;      // the loaded key's type
  // When this is false the file is only loaded and its type checked. The public blob is not
  // compared with ssh-keygen's.
  bool keygenReadable;   // ssh-keygen -y can read the file for comparison
  // When this is false the key must load, but it is not asked to sign.
  bool canSign = true;
};

// The vector is built once on first call and shared by both load tests, so they work on the same
// cases and file names.
const std::vector<LoadCase>& loadCases() {
  static const std::vector<LoadCase> cases = {
      // OpenSSH format
      {"openssh-ed25519", kKeygenPlain + "-t ed25519", false, "ssh-ed25519", true},
      {"openssh-rsa", kKeygenPlain + "-t rsa -b 2048", false, "ssh-rsa", true},
      {"openssh-ecdsa256", kKeygenPlain + "-t ecdsa -b 256", false, "ecdsa-sha2-nistp256", true},
      {"openssh-ecdsa384", kKeygenPlain + "-t ecdsa -b 384", false, "ecdsa-sha2-nistp384", true},
      {"openssh-ecdsa521", kKeygenPlain + "-t ecdsa -b 521", false, "ecdsa-sha2-nistp521", true},
      {"openssh-ed25519-ctr", kKeygenEnc + "-t ed25519", true, "ssh-ed25519", true},
      {"openssh-rsa-cbc", kKeygenEnc + "-t rsa -b 2048 -Z aes256-cbc", true, "ssh-rsa", true},
      {"openssh-ecdsa384-ctr", kKeygenEnc + "-t ecdsa -b 384", true, "ecdsa-sha2-nistp384", true},
      {"openssh-ecdsa521-cbc", kKeygenEnc + "-t ecdsa -b 521 -Z aes256-cbc", true,
       "ecdsa-sha2-nistp521", true},
      // PEM written by ssh-keygen: PKCS#1, SEC 1, PKCS#8, DSA
      {"pem-rsa", kKeygenPlain + "-m PEM -t rsa -b 2048", false, "ssh-rsa", true},
      {"pem-rsa-aes128", kKeygenEnc + "-m PEM -t rsa -b 2048", true, "ssh-rsa", true},
      {"pem-ecdsa256", kKeygenPlain + "-m PEM -t ecdsa -b 256", false, "ecdsa-sha2-nistp256", true},
      {"pem-ecdsa521-aes128", kKeygenEnc + "-m PEM -t ecdsa -b 521", true, "ecdsa-sha2-nistp521",
       true},
      {"pkcs8-rsa", kKeygenPlain + "-m PKCS8 -t rsa -b 2048", false, "ssh-rsa", true},
      {"pkcs8-ecdsa384", kKeygenPlain + "-m PKCS8 -t ecdsa -b 384", false, "ecdsa-sha2-nistp384",
       true},
      {"pkcs8-ecdsa521", kKeygenPlain + "-m PKCS8 -t ecdsa -b 521", false, "ecdsa-sha2-nistp521",
       true},
      {"pem-dsa", kKeygenPlain + "-m PEM -t dsa", false, "ssh-dss", true},
      // PEM written by openssl, with every legacy cipher
      {"openssl-rsa-aes128", "openssl genrsa -traditional -aes128" + kOpensslPass + "-out \"$K\" 1024",
       true, "ssh-rsa", true},
      {"openssl-rsa-aes192", "openssl genrsa -traditional -aes192" + kOpensslPass + "-out \"$K\" 1024",
       true, "ssh-rsa", true},
      {"openssl-rsa-aes256", "openssl genrsa -traditional -aes256" + kOpensslPass + "-out \"$K\" 1024",
       true, "ssh-rsa", true},
      {"openssl-rsa-des", "openssl genrsa -traditional -des" + kLegacyProviders + kOpensslPass +
       "-out \"$K\" 1024", true, "ssh-rsa", false},
      {"openssl-rsa-des3", "openssl genrsa -traditional -des3" + kOpensslPass + "-out \"$K\" 1024",
       true, "ssh-rsa", true},
      {"openssl-ec256-aes256", "openssl ecparam -genkey -name prime256v1 -noout | openssl ec -aes256" +
       kOpensslPass + "-out \"$K\" 2>/dev/null", true, "ecdsa-sha2-nistp256", true},
      {"openssl-ec384-des3", "openssl ecparam -genkey -name secp384r1 -noout | openssl ec -des3" +
       kOpensslPass + "-out \"$K\" 2>/dev/null", true, "ecdsa-sha2-nistp384", true},
      {"openssl-ec521-des", "openssl ecparam -genkey -name secp521r1 -noout | openssl ec -des" +
       kLegacyProviders + kOpensslPass + "-out \"$K\" 2>/dev/null", true, "ecdsa-sha2-nistp521", false},
      {"openssl-ec521", "openssl ecparam -genkey -name secp521r1 -noout -out \"$K\"", false,
       "ecdsa-sha2-nistp521", true},
      // OpenSSL's 1024-bit DSA keys have a 224-bit q: they load, but cannot make ssh-dss
      // signatures.
      {"openssl-dsa1024-des3", "openssl dsaparam -genkey 1024 2>/dev/null | openssl dsa -des3" +
       kOpensslPass + "-out \"$K\" 2>/dev/null", true, "ssh-dss", false, false},
      {"openssl-ed25519", "openssl genpkey -algorithm ed25519 -out \"$K\"", false, "ssh-ed25519",
       false},
  };
  return cases;
}

// Name and command both go to toolKey, so every test that uses the same case reads the same file.
std::string keyPath(const LoadCase& c) { return toolKey(c.name, c.command); }

}  // namespace

TEST(KeyFiles, LoadAsTheToolsWroteThem) {
  for (const auto& c : loadCases()) {
    SCOPED_TRACE(c.name);
    Bytes file = readFile(keyPath(c));
    // An empty file means the tool command wrote nothing, and the load checks would be
    // meaningless.
    ASSERT_FALSE(file.empty());
    Result<ssh::SignerPtr> signer;
    if (c.encrypted) {
      // An encrypted file must first fail with PassphraseMissing rather than some other error,
      // before it is loaded with the passphrase.
      auto first = parsePrivateKey(file);
      ASSERT_FALSE(first);
      EXPECT_TRUE(first.error().is(ErrorKind::PassphraseMissing)) << first.error().text();
      signer = parsePrivateKeyWithPassphrase(file, asBytes(kPass));
    } else {
      signer = parsePrivateKey(file);
    }
    ASSERT_TRUE(signer) << signer.error().text();
    EXPECT_EQ((*signer)->publicKey()->type(), c.type);
    if (c.keygenReadable) {
      // The marshalled public key must equal the blob the tool reports. The passphrase is handed
      // over only for encrypted files.
      EXPECT_EQ((*signer)->publicKey()->marshal(),
                publicBlobFromTool(keyPath(c), c.encrypted ? kPass : ""));
    }
    if (c.canSign) expectSignsAndVerifies(**signer);
  }
}

// "pass phrasE" differs from kPass only in its last letter. Every encrypted format must report
// that with the same text.
TEST(KeyFiles, WrongPassphraseIsRefused) {
  for (const auto& c : loadCases()) {
    if (!c.encrypted) continue;
    SCOPED_TRACE(c.name);
    Bytes file = readFile(keyPath(c));
    auto r = parsePrivateKeyWithPassphrase(file, asBytes("pass phrasE"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "x509: decryption password incorrect");
  }
  // The OpenSSH format's key derivation refuses an empty passphrase outright.
  auto empty = parsePrivateKeyWithPassphrase(
      readFile(toolKey("openssh-ed25519-ctr", kKeygenEnc + "-t ed25519")), ByteView());
  // Where the wrong passphrase gives the password-incorrect text, an empty passphrase is refused
  // earlier, by the KDF itself.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "bcrypt_pbkdf: empty password");
}

// The public half of a PKCS#8 Ed25519 key is computed from the seed; openssl's must agree.
TEST(KeyFiles, Ed25519FromPkcs8MatchesOpenssl) {
  const std::string& path = toolKey("openssl-ed25519", "openssl genpkey -algorithm ed25519 -out \"$K\"");
  // The DER public key ends with the 32 raw Ed25519 key bytes. tail takes them, and od with tr
  // turns them into hex without spaces.
  std::string pubHex = shell("openssl pkey -in '" + path + "' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
  auto signer = parsePrivateKey(readFile(path));
  ASSERT_TRUE(signer) << signer.error().text();
  Bytes blob = (*signer)->publicKey()->marshal();
  ASSERT_GE(blob.size(), 32u);
  // The SSH public blob ends with the 32 key bytes, so its last 32 bytes are compared as hex with
  // openssl's.
  EXPECT_EQ(hex::encode(ByteView(blob).last(32)), pubHex);
}

// Each tool file must be refused. Either a concrete error comes without a passphrase, or the parse
// asks for one and the passphrase parse then names the refusal.
TEST(KeyFiles, RefusedKindsAndFormats) {
  struct Case {
    const char* name;
    std::string command;
    const char* withoutPassphrase;  // the error of the first parse
    const char* withPassphrase;     // the error with the passphrase, when asked for
  } cases[] = {
      {"pkcs8-encrypted", kKeygenEnc + "-m PKCS8 -t ecdsa -b 256",
       "ssh: unsupported key type \"ENCRYPTED PRIVATE KEY\"", nullptr},
      {"openssl-x25519", "openssl genpkey -algorithm x25519 -out \"$K\"",
       "ssh: unsupported key type X25519", nullptr},
      {"openssl-p224-sec1", "openssl ecparam -genkey -name secp224r1 -noout -out \"$K\"",
       "ssh: only P-256, P-384 and P-521 EC keys are supported", nullptr},
      {"openssl-p224-pkcs8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-224 -out \"$K\"",
       "ssh: only P-256, P-384 and P-521 EC keys are supported", nullptr},
      {"openssl-dsa2048", "openssl dsaparam -genkey 2048 2>/dev/null | openssl dsa -out \"$K\" 2>/dev/null",
       "ssh: unsupported DSA key size 2048", nullptr},
      // Only the first block counts, even when a key follows it.
      {"openssl-ec-with-parameters", "openssl ecparam -genkey -name prime256v1 -out \"$K\"",
       "ssh: unsupported key type \"EC PARAMETERS\"", nullptr},
      {"openssh-dsa", kKeygenPlain + "-t dsa", "ssh: unhandled key type", nullptr},
      {"openssh-gcm", kKeygenEnc + "-t ed25519 -Z aes256-gcm@openssh.com", nullptr,
       "ssh: unknown cipher \"aes256-gcm@openssh.com\", only supports \"aes256-ctr\" or \"aes256-cbc\""},
      {"openssh-chacha", kKeygenEnc + "-t ed25519 -Z chacha20-poly1305@openssh.com", nullptr,
       "ssh: unknown cipher \"chacha20-poly1305@openssh.com\", only supports \"aes256-ctr\" or \"aes256-cbc\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = readFile(toolKey(c.name, c.command));
    auto first = parsePrivateKey(file);
    ASSERT_FALSE(first);
    if (c.withoutPassphrase) {
      EXPECT_EQ(first.error().text(), c.withoutPassphrase);
      EXPECT_FALSE(first.error().is(ErrorKind::PassphraseMissing));
    } else {
      // A null withoutPassphrase means the file looks encrypted, so the first parse must ask for a
      // passphrase.
      EXPECT_TRUE(first.error().is(ErrorKind::PassphraseMissing)) << first.error().text();
    }
    if (c.withPassphrase) {
      // The second parse runs only when withPassphrase is set; with the correct passphrase, the
      // error names the unsupported cipher.
      auto second = parsePrivateKeyWithPassphrase(file, asBytes(kPass));
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().text(), c.withPassphrase);
    }
  }
}

// A DSA key with a 1024-bit p from OpenSSL loads; signing is what its 224-bit q rules out.
TEST(KeyFiles, OpensslDsa1024Loads) {
  // Without -des3 the key is written unencrypted, so it loads with no passphrase.
  const std::string& path = toolKey("openssl-dsa1024", "openssl dsaparam -genkey 1024 2>/dev/null | openssl dsa -out \"$K\" 2>/dev/null");
  auto signer = parsePrivateKey(readFile(path));
  ASSERT_TRUE(signer) << signer.error().text();
  // Only the type is checked. No signing is attempted, since the comment above says this key's q
  // rules it out.
  EXPECT_EQ((*signer)->publicKey()->type(), "ssh-dss");
}
