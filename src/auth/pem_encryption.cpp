// Legacy PEM decryption; see pem_encryption.hpp. The derived key, the MD5 blocks it is made
// of and the plaintext are secrets and stay in wiped buffers.
#include "auth/pem_encryption.hpp"

#include <string_view>

#include "crypto/block_cipher.hpp"
#include "crypto/hash.hpp"
#include "util/hex.hpp"

namespace vx::auth {

namespace {

// Pairs the cipher name written before the comma of a DEK-Info header with the CBC cipher it
// selects; names match exactly, case included, so "aes-128-cbc" is an unknown mode.
struct DekCipher {
  std::string_view name;
  crypto::CbcCipher cipher;
};
constexpr DekCipher kCiphers[] = {
    {"DES-CBC", crypto::CbcCipher::Des},
    {"DES-EDE3-CBC", crypto::CbcCipher::TripleDes},
    {"AES-128-CBC", crypto::CbcCipher::Aes128},
    {"AES-192-CBC", crypto::CbcCipher::Aes192},
    {"AES-256-CBC", crypto::CbcCipher::Aes256},
};

// The one place this text is built: decryptLegacyPem compares error messages against it to decide
// whether to wrap, so returning the error and testing for it cannot drift apart.
Error incorrectPassword() { return Error("x509: decryption password incorrect"); }

// EVP_BytesToKey with MD5 and one iteration: D1 = MD5(pass, salt), Di = MD5(Di-1, pass, salt),
// concatenated and cut to the key length.
SecretBytes deriveKey(ByteView passphrase, ByteView salt, size_t keyLen) {
  SecretBytes key;
  SecretBytes previous;
  // Each round appends one 16-byte MD5 block: AES-128 needs one round, 3DES (24 bytes) and AES-256
  // (32 bytes) need two, and the resize drops the surplus; a key length of zero returns an empty
  // key.
  while (key.size() < keyLen) {
    crypto::Hash md5(crypto::HashAlg::Md5);
    md5.update(previous).update(passphrase).update(salt);
    Bytes block = md5.finish();
    // The block is moved into wiped storage at once because it is both key material and the next
    // round's first input.
    previous.assign(block.begin(), block.end());
    secureWipe(block.data(), block.size());
    key.insert(key.end(), previous.begin(), previous.end());
  }
  key.resize(keyLen);
  return key;
}

Result<SecretBytes> decrypt(const PemBlock& block, ByteView passphrase) {
  const std::string* dek = block.header("DEK-Info");
  if (!dek) return fail("x509: no DEK-Info header in block");
  size_t comma = dek->find(',');
  if (comma == std::string::npos) return fail("x509: malformed DEK-Info header");
  std::string_view mode = std::string_view(*dek).substr(0, comma);
  const DekCipher* cipher = nullptr;
  for (const auto& c : kCiphers)
    if (c.name == mode) cipher = &c;
  if (!cipher) return fail("x509: unknown encryption mode");
  VX_TRY(Bytes iv, hex::decode(std::string_view(*dek).substr(comma + 1)));
  size_t blockLen = crypto::blockSize(cipher->cipher);
  if (iv.size() != blockLen) return fail("x509: incorrect IV size");

  // The salt is the IV's first 8 bytes whatever the block size, so for AES only half the IV enters
  // the key derivation.
  SecretBytes key = deriveKey(passphrase, ByteView(iv).first(8), crypto::keySize(cipher->cipher));
  if (block.body.size() % blockLen != 0)
    return fail("x509: encrypted PEM data is not a multiple of the block size");
  // Decrypts a copy so the block keeps its ciphertext, and the plaintext lives only in a wiped
  // buffer.
  SecretBytes data = block.body;
  VX_TRY_VOID(crypto::cbcDecrypt(cipher->cipher, key, iv, data));

  if (data.empty()) return fail("x509: invalid padding");
  // The body is a nonempty multiple of blockLen, so pad never exceeds the data size and the loop
  // start cannot underflow. Example: with 16-byte blocks and a last byte of 4, the last four bytes
  // must all be 4 and are dropped.
  size_t pad = data.back();
  if (pad == 0 || pad > blockLen) return fail(incorrectPassword());
  for (size_t i = data.size() - pad; i < data.size(); ++i)
    if (data[i] != pad) return fail(incorrectPassword());
  data.resize(data.size() - pad);
  return data;
}

}  // namespace

bool isLegacyEncrypted(const PemBlock& block) {
  const std::string* procType = block.header("Proc-Type");
  return procType && procType->find("ENCRYPTED") != std::string::npos;
}

Result<SecretBytes> decryptLegacyPem(const PemBlock& block, ByteView passphrase) {
  auto plain = decrypt(block, passphrase);
  // A wrong-passphrase error is returned bare; every other failure, malformed headers included,
  // gets the ssh prefix.
  if (plain || plain.error().message() == incorrectPassword().message()) return plain;
  return failWrap("ssh: cannot decode encrypted private keys", std::move(plain).error());
}

}  // namespace vx::auth
