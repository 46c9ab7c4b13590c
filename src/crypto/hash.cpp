// Digests and HMAC over libgcrypt's message digest API.
#include "crypto/hash.hpp"

#include <gcrypt.h>

#include <cassert>

#include "crypto/library.hpp"

namespace vx::crypto {

static int algoId(HashAlg alg) {
  switch (alg) {
    case HashAlg::Md5: return GCRY_MD_MD5;
    case HashAlg::Sha1: return GCRY_MD_SHA1;
    case HashAlg::Sha256: return GCRY_MD_SHA256;
    case HashAlg::Sha384: return GCRY_MD_SHA384;
    case HashAlg::Sha512: return GCRY_MD_SHA512;
    case HashAlg::Sha3_256: return GCRY_MD_SHA3_256;
    case HashAlg::Sha3_512: return GCRY_MD_SHA3_512;
  }
  // GCRY_MD_NONE is reached only for a value outside the enum.
  return GCRY_MD_NONE;
}

size_t digestSize(HashAlg alg) {
  ensureLibrary();
  return gcry_md_get_algo_dlen(algoId(alg));
}

// algo is kept because both gcry_md_read and the digest length need it again in finish.
struct Hash::Impl {
  gcry_md_hd_t hd = nullptr;
  int algo = 0;
};

Hash::Hash(HashAlg alg) : impl_(std::make_unique<Impl>()) {
  ensureLibrary();
  impl_->algo = algoId(alg);
  gcry_error_t err = gcry_md_open(&impl_->hd, impl_->algo, 0);
  assert(!err);
  (void)err;
}

// finish closes the handle and nulls hd, and a moved-from object has no impl_. Both cases skip the
// close here, so a handle is never closed twice.
Hash::~Hash() {
  if (impl_ && impl_->hd) gcry_md_close(impl_->hd);
}
Hash::Hash(Hash&&) noexcept = default;
Hash& Hash::operator=(Hash&&) noexcept = default;

Hash& Hash::update(ByteView data) {
  gcry_md_write(impl_->hd, data.data(), data.size());
  return *this;
}

Bytes Hash::finish() {
  // The returned pointer lies in the handle's own memory. The digest is therefore copied before
  // the handle is closed.
  const unsigned char* d = gcry_md_read(impl_->hd, impl_->algo);
  Bytes out(d, d + gcry_md_get_algo_dlen(impl_->algo));
  gcry_md_close(impl_->hd);
  impl_->hd = nullptr;
  return out;
}

Bytes digest(HashAlg alg, ByteView data) {
  ensureLibrary();
  int algo = algoId(alg);
  Bytes out(gcry_md_get_algo_dlen(algo));
  gcry_md_hash_buffer(algo, out.data(), data.data(), data.size());
  return out;
}

Bytes hmac(HashAlg alg, ByteView key, ByteView data) {
  ensureLibrary();
  int algo = algoId(alg);
  gcry_md_hd_t hd;
  // The HMAC flag makes the handle keyed. The key is set before any data is written.
  gcry_error_t err = gcry_md_open(&hd, algo, GCRY_MD_FLAG_HMAC);
  assert(!err);
  gcry_md_setkey(hd, key.data(), key.size());
  gcry_md_write(hd, data.data(), data.size());
  const unsigned char* d = gcry_md_read(hd, algo);
  // The MAC is copied out before gcry_md_close, for the same reason as in Hash::finish.
  Bytes out(d, d + gcry_md_get_algo_dlen(algo));
  gcry_md_close(hd);
  (void)err;
  return out;
}

static Bytes shake(int algo, ByteView data, size_t outLen) {
  ensureLibrary();
  gcry_md_hd_t hd;
  gcry_md_open(&hd, algo, 0);
  gcry_md_write(hd, data.data(), data.size());
  Bytes out(outLen);
  // For SHAKE, outLen is free: the output is squeezed to exactly the requested length.
  gcry_md_extract(hd, algo, out.data(), out.size());
  gcry_md_close(hd);
  return out;
}

Bytes shake128(ByteView data, size_t outLen) { return shake(GCRY_MD_SHAKE128, data, outLen); }
Bytes shake256(ByteView data, size_t outLen) { return shake(GCRY_MD_SHAKE256, data, outLen); }

struct Xof::Impl {
  gcry_md_hd_t hd = nullptr;
  int algo = 0;
  // Unlike Hash::Impl, this struct closes the handle itself, which is why the defaulted destructor
  // and moves of Xof are enough.
  ~Impl() {
    if (hd) gcry_md_close(hd);
  }
};

Xof::Xof(Kind kind, ByteView input) : impl_(std::make_unique<Impl>()) {
  ensureLibrary();
  impl_->algo = kind == Kind::Shake128 ? GCRY_MD_SHAKE128 : GCRY_MD_SHAKE256;
  gcry_error_t err = gcry_md_open(&impl_->hd, impl_->algo, 0);
  assert(!err);
  (void)err;
  // The input is absorbed once, here. After this, read only extracts.
  gcry_md_write(impl_->hd, input.data(), input.size());
}

Xof::~Xof() = default;
Xof::Xof(Xof&&) noexcept = default;
Xof& Xof::operator=(Xof&&) noexcept = default;

// Each read continues the same output stream. Two reads of 168 bytes give the same bytes as one
// read of 336 bytes.
void Xof::read(uint8_t* out, size_t n) { gcry_md_extract(impl_->hd, impl_->algo, out, n); }

bool equalConstantTime(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  // The loop has no early exit, so its time depends only on the length. For example, {1,2} against
  // {1,3} gives diff = 1, so the result is false.
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace vx::crypto
