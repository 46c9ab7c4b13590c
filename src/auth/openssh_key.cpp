// OpenSSH private key reader; see openssh_key.hpp. The private section and everything read
// from it are secrets: the section is decrypted in a wiped buffer and key fields leave as
// wiped copies.
#include "auth/openssh_key.hpp"

#include <string_view>

#include "crypto/bcrypt_pbkdf.hpp"
#include "crypto/block_cipher.hpp"
#include "crypto/cipher.hpp"
#include "ssh/public_key.hpp"
#include "ssh/wire.hpp"
#include "util/text.hpp"

namespace vx::auth {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr size_t kAesKeySize = 32, kAesBlockSize = 16;

// The wire decoder's verdict on a reader that was meant to be used up.
Error wireError(const ssh::Reader& r) {
  return Error(r.ok() ? "ssh: unexpected trailing data" : "ssh: short read");
}

SecretBytes secret(ByteView v) { return SecretBytes(v.begin(), v.end()); }

// Reads key fields; remembers a negative integer so the failure can say so.
struct FieldReader {
  ssh::Reader& r;
  bool negative = false;

  SecretBytes unsignedMpint() {
    ByteView v = r.mpint();
    if (r.ok() && !v.empty() && (v[0] & 0x80)) {
      negative = true;
      r.setFailed();
    }
    if (!r.ok()) return {};
    size_t i = 0;
    while (i < v.size() && v[i] == 0) ++i;
    return secret(v.subspan(i));
  }
  Error error() const { return negative ? Error("ssh: negative integer in private key") : wireError(r); }
};

// Padding after the comment: 1, 2, 3, ... up to the end, possibly nothing.
Result<void> checkPadding(ByteView padding) {
  for (size_t i = 0; i < padding.size(); ++i)
    if (padding[i] != uint8_t(i + 1)) return fail("ssh: padding not as expected");
  return {};
}

// Decrypts the private section in place with a key derived from the passphrase.
Result<void> decryptSection(std::string_view cipher, ByteView kdfOptions, ByteView passphrase,
                            SecretBytes& section) {
  ssh::Reader opts(kdfOptions);
  ByteView salt = opts.string();
  uint32_t rounds = opts.uint32();
  if (!opts.done()) return fail(wireError(opts));
  VX_TRY(SecretBytes derived,
         crypto::bcryptPbkdf(passphrase, salt, rounds, kAesKeySize + kAesBlockSize));
  ByteView key = ByteView(derived).first(kAesKeySize);
  ByteView iv = ByteView(derived).subspan(kAesKeySize, kAesBlockSize);
  if (cipher == "aes256-ctr") {
    VX_TRY(crypto::AesCtr ctr, crypto::AesCtr::make(key, iv));
    ctr.apply(section.data(), section.size());
    return {};
  }
  if (cipher == "aes256-cbc") {
    if (section.size() % kAesBlockSize != 0)
      return fail("ssh: invalid encrypted private key length, not a multiple of the block size");
    return crypto::cbcDecrypt(crypto::CbcCipher::Aes256, key, iv, section);
  }
  return fail(format("ssh: unknown cipher %s, only supports %s or %s", quote(cipher).c_str(),
                     quote("aes256-ctr").c_str(), quote("aes256-cbc").c_str()));
}

Result<KeyParts> readRsa(ssh::Reader& r) {
  FieldReader f{r};
  ssh::RsaKeyParts parts;
  parts.n = f.unsignedMpint();
  parts.e = f.unsignedMpint();
  parts.d = f.unsignedMpint();
  f.unsignedMpint();  // iqmp, read for the layout only: the key is completed from the primes
  parts.p = f.unsignedMpint();
  parts.q = f.unsignedMpint();
  r.string();  // comment
  if (!r.ok()) return fail(f.error());
  VX_TRY_VOID(checkPadding(r.rest()));
  return KeyParts(std::move(parts));
}

Result<KeyParts> readEd25519(ssh::Reader& r) {
  r.string();  // the public key again; the private field carries it too
  ByteView priv = r.string();
  r.string();  // comment
  if (!r.ok()) return fail(wireError(r));
  if (priv.size() != 64) return fail("ssh: private key unexpected length");
  VX_TRY_VOID(checkPadding(r.rest()));
  ssh::Ed25519KeyParts parts;
  parts.seed = secret(priv.first(32));
  parts.publicKey.assign(priv.begin() + 32, priv.end());
  return KeyParts(std::move(parts));
}

Result<KeyParts> readEcdsa(ssh::Reader& r) {
  std::string_view curve = r.text();
  ByteView point = r.string();
  FieldReader f{r};
  SecretBytes scalar = f.unsignedMpint();
  r.string();  // comment
  if (!r.ok()) return fail(f.error());
  VX_TRY_VOID(checkPadding(r.rest()));
  if (curve != "nistp256" && curve != "nistp384" && curve != "nistp521")
    return fail("ssh: unhandled elliptic curve: " + std::string(curve));
  EcKeyParts parts;
  parts.key.curve = std::string(curve);
  parts.key.d = std::move(scalar);
  parts.key.point = Bytes(point.begin(), point.end());
  return KeyParts(std::move(parts));
}

}  // namespace

Result<KeyParts> parseOpenSshKey(ByteView body, std::optional<ByteView> passphrase) {
  if (body.size() < kMagic.size() || asText(body.first(kMagic.size())) != kMagic)
    return fail("ssh: invalid openssh private key format");
  ssh::Reader r(body.subspan(kMagic.size()));
  std::string_view cipher = r.text();
  std::string_view kdf = r.text();
  ByteView kdfOptions = r.string();
  uint32_t keyCount = r.uint32();
  if (!r.ok()) return fail(wireError(r));
  // Checked before the key fields are read: a real file with several keys has several public
  // keys here, which would otherwise read as a layout fault.
  if (keyCount != 1) return fail("ssh: multi-key files are not supported");
  ByteView publicKey = r.string();
  ByteView privateSection = r.string();
  // Authenticated ciphers append their tag after the private section. Those ciphers are
  // refused by name further on, with a message that says so; failing here on the tag's
  // bytes would hide that.
  bool knownCipher = cipher == "none" || cipher == "aes256-ctr" || cipher == "aes256-cbc";
  if (!r.ok() || (knownCipher && !r.done())) return fail(wireError(r));

  SecretBytes section = secret(privateSection);
  if (!passphrase) {
    if (cipher != "none" || kdf != "none") {
      if (auto pub = ssh::parsePublicKey(publicKey); !pub)
        return failWrap("ssh: failed to parse embedded public key", std::move(pub).error());
      return fail("ssh: this private key is passphrase protected", ErrorKind::PassphraseMissing);
    }
    if (!kdfOptions.empty()) return fail("ssh: invalid openssh private key");
  } else {
    if (kdf == "none" || cipher == "none") return fail("ssh: key is not password protected");
    if (kdf != "bcrypt")
      return fail(format("ssh: unknown KDF %s, only supports %s", quote(kdf).c_str(),
                         quote("bcrypt").c_str()));
    VX_TRY_VOID(decryptSection(cipher, kdfOptions, *passphrase, section));
  }

  ssh::Reader priv(section);
  uint32_t check1 = priv.uint32();
  uint32_t check2 = priv.uint32();
  std::string_view keyType = priv.text();
  if (!priv.ok() || check1 != check2)
    return fail(cipher != "none" ? "x509: decryption password incorrect"
                                 : "ssh: malformed OpenSSH key");
  if (keyType == "ssh-rsa") return readRsa(priv);
  if (keyType == "ssh-ed25519") return readEd25519(priv);
  if (keyType == "ecdsa-sha2-nistp256" || keyType == "ecdsa-sha2-nistp384" ||
      keyType == "ecdsa-sha2-nistp521")
    return readEcdsa(priv);
  return fail("ssh: unhandled key type");
}

}  // namespace vx::auth
