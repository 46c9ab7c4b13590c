// Packet-layer symmetric primitives over libgcrypt's cipher, MAC and digest handles. Closing a
// handle wipes its key schedule, so destroying a context is how keys are cleared at re-keying.
#include "crypto/cipher.hpp"

#include <gcrypt.h>

#include <cassert>

#include "crypto/library.hpp"

namespace vx::crypto {

namespace {

// Owns one libgcrypt cipher handle. Closing it on destruction wipes its key schedule, also when a
// make function fails partway.
struct CipherHandle {
  gcry_cipher_hd_t hd = nullptr;
  ~CipherHandle() {
    if (hd) gcry_cipher_close(hd);
  }
};

// Opens the handle and sets the key. The what argument prefixes the error text, for example
// "aes-ctr: invalid key size". On failure the handle may already be open; it is closed when the
// owning Impl is destroyed.
Result<void> openCipher(CipherHandle& h, int algo, int mode, ByteView key, const char* what) {
  ensureLibrary();
  if (gcry_cipher_open(&h.hd, algo, mode, 0)) return fail(std::string(what) + ": cannot open cipher");
  if (gcry_cipher_setkey(h.hd, key.data(), key.size()))
    return fail(std::string(what) + ": invalid key size");
  return {};
}

// Chooses the AES variant from the key length alone. 0 marks any other length, and the make
// functions check for it before opening.
int aesAlgo(size_t keySize) {
  switch (keySize) {
    case 16: return GCRY_CIPHER_AES128;
    case 24: return GCRY_CIPHER_AES192;
    case 32: return GCRY_CIPHER_AES256;
    default: return 0;
  }
}

int mdAlgo(HashAlg alg) {
  switch (alg) {
    case HashAlg::Md5: return GCRY_MD_MD5;
    case HashAlg::Sha1: return GCRY_MD_SHA1;
    case HashAlg::Sha256: return GCRY_MD_SHA256;
    case HashAlg::Sha384: return GCRY_MD_SHA384;
    case HashAlg::Sha512: return GCRY_MD_SHA512;
    case HashAlg::Sha3_256: return GCRY_MD_SHA3_256;
    case HashAlg::Sha3_512: return GCRY_MD_SHA3_512;
  }
  return GCRY_MD_NONE;
}

}  // namespace

// ---- AES-CTR

struct AesCtr::Impl {
  CipherHandle c;
};

AesCtr::AesCtr(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AesCtr::~AesCtr() = default;
AesCtr::AesCtr(AesCtr&&) noexcept = default;
AesCtr& AesCtr::operator=(AesCtr&&) noexcept = default;

Result<AesCtr> AesCtr::make(ByteView key, ByteView iv) {
  // The counter block must be 16 bytes, the AES block size.
  int algo = aesAlgo(key.size());
  if (!algo || iv.size() != 16) return fail("aes-ctr: invalid key or counter size");
  auto impl = std::make_unique<Impl>();
  VX_TRY_VOID(openCipher(impl->c, algo, GCRY_CIPHER_MODE_CTR, key, "aes-ctr"));
  if (gcry_cipher_setctr(impl->c.hd, iv.data(), iv.size())) return fail("aes-ctr: invalid counter");
  return AesCtr(std::move(impl));
}

// Encryption and decryption are the same operation in CTR mode. The counter carries over between
// calls, so data must be passed in stream order.
void AesCtr::apply(uint8_t* data, size_t n) {
  gcry_error_t err = gcry_cipher_encrypt(impl_->c.hd, data, n, nullptr, 0);
  assert(!err);
  (void)err;
}

// ---- AES-GCM

struct AesGcm::Impl {
  CipherHandle c;
};

AesGcm::AesGcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;

Result<AesGcm> AesGcm::make(ByteView key) {
  // Only 16- or 32-byte keys are accepted. A 24-byte key gets a valid algorithm from aesAlgo but
  // is refused here.
  int algo = aesAlgo(key.size());
  if (algo != GCRY_CIPHER_AES128 && algo != GCRY_CIPHER_AES256)
    return fail("aes-gcm: invalid key size");
  auto impl = std::make_unique<Impl>();
  VX_TRY_VOID(openCipher(impl->c, algo, GCRY_CIPHER_MODE_GCM, key, "aes-gcm"));
  return AesGcm(std::move(impl));
}

// Per message: sets the IV to nonce, authenticates aad, marks the next encrypt as the final chunk,
// encrypts data in place and writes kTagSize bytes to tag. An error only trips the assert.
void AesGcm::seal(ByteView nonce, ByteView aad, uint8_t* data, size_t n, uint8_t* tag) {
  gcry_cipher_hd_t hd = impl_->c.hd;
  gcry_error_t err = gcry_cipher_setiv(hd, nonce.data(), nonce.size());
  if (!err) err = gcry_cipher_authenticate(hd, aad.data(), aad.size());
  if (!err) err = gcry_cipher_final(hd);
  if (!err) err = gcry_cipher_encrypt(hd, data, n, nullptr, 0);
  if (!err) err = gcry_cipher_gettag(hd, tag, kTagSize);
  assert(!err);
  (void)err;
}

// Same steps as seal, but any failing step returns false. Data is decrypted in place before the
// tag is checked, so after false its contents must not be used.
bool AesGcm::open(ByteView nonce, ByteView aad, uint8_t* data, size_t n, const uint8_t* tag) {
  gcry_cipher_hd_t hd = impl_->c.hd;
  if (gcry_cipher_setiv(hd, nonce.data(), nonce.size())) return false;
  if (gcry_cipher_authenticate(hd, aad.data(), aad.size())) return false;
  if (gcry_cipher_final(hd)) return false;
  if (gcry_cipher_decrypt(hd, data, n, nullptr, 0)) return false;
  return gcry_cipher_checktag(hd, tag, kTagSize) == 0;
}

// ---- ChaCha20

struct ChaCha20::Impl {
  CipherHandle c;
};

ChaCha20::ChaCha20(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChaCha20::~ChaCha20() = default;
ChaCha20::ChaCha20(ChaCha20&&) noexcept = default;
ChaCha20& ChaCha20::operator=(ChaCha20&&) noexcept = default;

Result<ChaCha20> ChaCha20::make(ByteView key) {
  if (key.size() != 32) return fail("chacha20: invalid key size");
  auto impl = std::make_unique<Impl>();
  VX_TRY_VOID(openCipher(impl->c, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, key, "chacha20"));
  return ChaCha20(std::move(impl));
}

// Writes the 64-bit nonce big-endian: n = 1 gives seven zero bytes, then 01. Setting the IV starts
// the keystream for that nonce before the next apply.
void ChaCha20::setNonce(uint64_t n) {
  uint8_t nonce[8];
  for (int i = 0; i < 8; ++i) nonce[i] = uint8_t(n >> (56 - 8 * i));
  gcry_error_t err = gcry_cipher_setiv(impl_->c.hd, nonce, sizeof nonce);
  assert(!err);
  (void)err;
}

void ChaCha20::apply(uint8_t* data, size_t n) {
  gcry_error_t err = gcry_cipher_encrypt(impl_->c.hd, data, n, nullptr, 0);
  assert(!err);
  (void)err;
}

// ---- Poly1305

struct Poly1305::Impl {
  gcry_mac_hd_t hd = nullptr;
  ~Impl() {
    if (hd) gcry_mac_close(hd);
  }
};

// The MAC handle is opened once here and keyed again on each call to tag. An open failure only
// trips the assert.
Poly1305::Poly1305() : impl_(std::make_unique<Impl>()) {
  ensureLibrary();
  gcry_error_t err = gcry_mac_open(&impl_->hd, GCRY_MAC_POLY1305, 0, nullptr);
  assert(!err);
  (void)err;
}
Poly1305::~Poly1305() = default;
Poly1305::Poly1305(Poly1305&&) noexcept = default;
Poly1305& Poly1305::operator=(Poly1305&&) noexcept = default;

// Takes a fresh key for every tag, writes the whole of data and reads exactly kTagSize bytes into
// out.
void Poly1305::tag(ByteView key, ByteView data, uint8_t* out) {
  assert(key.size() == 32);
  gcry_mac_hd_t hd = impl_->hd;
  gcry_error_t err = gcry_mac_setkey(hd, key.data(), key.size());
  if (!err) err = gcry_mac_write(hd, data.data(), data.size());
  size_t len = kTagSize;
  if (!err) err = gcry_mac_read(hd, out, &len);
  assert(!err && len == kTagSize);
  (void)err;
}

// ---- HMAC

struct HmacContext::Impl {
  gcry_md_hd_t hd = nullptr;
  int algo = 0;
  ~Impl() {
    if (hd) gcry_md_close(hd);
  }
};

HmacContext::HmacContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HmacContext::~HmacContext() = default;
HmacContext::HmacContext(HmacContext&&) noexcept = default;
HmacContext& HmacContext::operator=(HmacContext&&) noexcept = default;

// HMAC is a digest handle opened with the HMAC flag. The algo id is kept because reading the
// result and its length both need it.
Result<HmacContext> HmacContext::make(HashAlg alg, ByteView key) {
  ensureLibrary();
  auto impl = std::make_unique<Impl>();
  impl->algo = mdAlgo(alg);
  if (gcry_md_open(&impl->hd, impl->algo, GCRY_MD_FLAG_HMAC)) return fail("hmac: cannot open");
  if (gcry_md_setkey(impl->hd, key.data(), key.size())) return fail("hmac: invalid key");
  return HmacContext(std::move(impl));
}

// Digest length of the chosen algorithm, for example 32 for SHA-256.
size_t HmacContext::size() const { return gcry_md_get_algo_dlen(impl_->algo); }

HmacContext& HmacContext::update(ByteView data) {
  gcry_md_write(impl_->hd, data.data(), data.size());
  return *this;
}

// Copies size() bytes of the finished digest into out. It then resets the handle so a later update
// starts a new message.
void HmacContext::finish(uint8_t* out) {
  const unsigned char* d = gcry_md_read(impl_->hd, impl_->algo);
  std::copy(d, d + size(), out);
  gcry_md_reset(impl_->hd);
}

}  // namespace vx::crypto
