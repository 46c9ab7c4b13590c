// CBC over libgcrypt's cipher handles; the handle is closed (and its key schedule wiped) before
// returning.
#include "crypto/block_cipher.hpp"

#include <gcrypt.h>

#include "crypto/library.hpp"

namespace vx::crypto {

namespace {

// Maps each enum value to libgcrypt's cipher id. Triple DES is GCRY_CIPHER_3DES, which takes the
// 24-byte key that keySize demands.
int algoId(CbcCipher c) {
  switch (c) {
    case CbcCipher::Des: return GCRY_CIPHER_DES;
    case CbcCipher::TripleDes: return GCRY_CIPHER_3DES;
    case CbcCipher::Aes128: return GCRY_CIPHER_AES128;
    case CbcCipher::Aes192: return GCRY_CIPHER_AES192;
    case CbcCipher::Aes256: return GCRY_CIPHER_AES256;
  }
  return GCRY_CIPHER_NONE;
}

struct Handle {
  gcry_cipher_hd_t hd = nullptr;
  ~Handle() {
    if (hd) gcry_cipher_close(hd);
  }
};

// Shared body of cbcDecrypt and cbcEncrypt. Every size check runs before a handle is opened, so a
// bad call fails without touching data. For example, AES-128 with 40 bytes fails because 40 % 16
// is 8.
Result<void> runCbc(CbcCipher c, ByteView key, ByteView iv, std::span<uint8_t> data,
                    bool decrypt) {
  ensureLibrary();
  if (key.size() != keySize(c)) return fail("cbc: invalid key size");
  if (iv.size() != blockSize(c)) return fail("cbc: invalid IV size");
  if (data.size() % blockSize(c) != 0) return fail("cbc: input not full blocks");
  // The Handle destructor closes the cipher on every return below, failure paths included.
  Handle h;
  if (gcry_cipher_open(&h.hd, algoId(c), GCRY_CIPHER_MODE_CBC, 0))
    return fail("cbc: cannot open cipher");
  // A derived DES key may happen to be weak; refusing it would lock the user out of a file
  // that other tools open.
  gcry_cipher_ctl(h.hd, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
  // With weak keys allowed, setkey may still report GPG_ERR_WEAK_KEY. Only other errors count as
  // failures.
  gcry_error_t err = gcry_cipher_setkey(h.hd, key.data(), key.size());
  if (err && gcry_err_code(err) != GPG_ERR_WEAK_KEY) return fail("cbc: invalid key");
  if (gcry_cipher_setiv(h.hd, iv.data(), iv.size())) return fail("cbc: invalid IV");
  // Works in place: the null input pointer makes libgcrypt read from and write to data.
  err = decrypt ? gcry_cipher_decrypt(h.hd, data.data(), data.size(), nullptr, 0)
                : gcry_cipher_encrypt(h.hd, data.data(), data.size(), nullptr, 0);
  if (err) return fail(std::string("cbc: ") + gcry_strerror(err));
  return {};
}

}  // namespace

size_t keySize(CbcCipher c) {
  switch (c) {
    case CbcCipher::Des: return 8;
    case CbcCipher::TripleDes: return 24;
    case CbcCipher::Aes128: return 16;
    case CbcCipher::Aes192: return 24;
    case CbcCipher::Aes256: return 32;
  }
  // Reached only for a value outside the enum.
  return 0;
}

size_t blockSize(CbcCipher c) {
  return c == CbcCipher::Des || c == CbcCipher::TripleDes ? 8 : 16;
}

Result<void> cbcDecrypt(CbcCipher c, ByteView key, ByteView iv, std::span<uint8_t> data) {
  return runCbc(c, key, iv, data, true);
}

Result<void> cbcEncrypt(CbcCipher c, ByteView key, ByteView iv, std::span<uint8_t> data) {
  return runCbc(c, key, iv, data, false);
}

}  // namespace vx::crypto
