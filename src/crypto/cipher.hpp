// Symmetric primitives for the SSH packet layer: AES-CTR (keystream carried across calls),
// AES-GCM with a caller-given 12-byte nonce, ChaCha20 in its 64-bit-nonce form with the block
// counter starting at zero, one-shot Poly1305, and a keyed HMAC context reused per packet.
// Contexts are move-only and wipe their key schedules when destroyed.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/hash.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::crypto {

class AesCtr {
 public:
  // Key of 16, 24 or 32 bytes; iv is the 16-byte initial counter block.
  static Result<AesCtr> make(ByteView key, ByteView iv);
  ~AesCtr();
  AesCtr(AesCtr&&) noexcept;
  AesCtr& operator=(AesCtr&&) noexcept;

  // Encrypts or decrypts in place; the counter continues from the previous call.
  void apply(uint8_t* data, size_t n);

 private:
  struct Impl;
  explicit AesCtr(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class AesGcm {
 public:
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kNonceSize = 12;
  // Key of 16 or 32 bytes.
  static Result<AesGcm> make(ByteView key);
  ~AesGcm();
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;

  // Encrypts data in place and writes the 16-byte tag.
  void seal(ByteView nonce, ByteView aad, uint8_t* data, size_t n, uint8_t* tag);
  // Decrypts data in place; false when the tag does not match (data is then garbage).
  bool open(ByteView nonce, ByteView aad, uint8_t* data, size_t n, const uint8_t* tag);

 private:
  struct Impl;
  explicit AesGcm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ChaCha20 {
 public:
  // 32-byte key.
  static Result<ChaCha20> make(ByteView key);
  ~ChaCha20();
  ChaCha20(ChaCha20&&) noexcept;
  ChaCha20& operator=(ChaCha20&&) noexcept;

  // Selects the 64-bit nonce (big-endian bytes of n) and rewinds the block counter to zero.
  void setNonce(uint64_t n);
  // XORs the keystream into data; the stream continues from the previous call.
  void apply(uint8_t* data, size_t n);

 private:
  struct Impl;
  explicit ChaCha20(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Poly1305 {
 public:
  static constexpr size_t kTagSize = 16;
  Poly1305();
  ~Poly1305();
  Poly1305(Poly1305&&) noexcept;
  Poly1305& operator=(Poly1305&&) noexcept;

  // The tag of data under a 32-byte one-time key.
  void tag(ByteView key, ByteView data, uint8_t* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class HmacContext {
 public:
  static Result<HmacContext> make(HashAlg alg, ByteView key);
  ~HmacContext();
  HmacContext(HmacContext&&) noexcept;
  HmacContext& operator=(HmacContext&&) noexcept;

  size_t size() const;
  HmacContext& update(ByteView data);
  // Writes the full-size MAC and starts a new message under the same key.
  void finish(uint8_t* out);

 private:
  struct Impl;
  explicit HmacContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::crypto
