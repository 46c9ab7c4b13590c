// Message digests and HMAC over the cryptographic library.
#pragma once

#include <memory>

#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace vx::crypto {

enum class HashAlg { Md5, Sha1, Sha256, Sha384, Sha512, Sha3_256, Sha3_512 };

size_t digestSize(HashAlg alg);

// Incremental digest.
class Hash {
 public:
  explicit Hash(HashAlg alg);
  ~Hash();
  Hash(Hash&&) noexcept;
  Hash& operator=(Hash&&) noexcept;
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  Hash& update(ByteView data);
  Bytes finish();  // the digest; the object is then spent

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Bytes digest(HashAlg alg, ByteView data);
inline Bytes sha1(ByteView d) { return digest(HashAlg::Sha1, d); }
inline Bytes sha256(ByteView d) { return digest(HashAlg::Sha256, d); }
inline Bytes sha512(ByteView d) { return digest(HashAlg::Sha512, d); }
inline Bytes md5(ByteView d) { return digest(HashAlg::Md5, d); }

// One-shot HMAC.
Bytes hmac(HashAlg alg, ByteView key, ByteView data);

// SHAKE extendable-output functions.
Bytes shake128(ByteView data, size_t outLen);
Bytes shake256(ByteView data, size_t outLen);

// Incremental SHAKE output: the input is absorbed once, then successive reads continue one
// output stream (for rejection sampling, which does not know in advance how much it needs).
class Xof {
 public:
  enum class Kind { Shake128, Shake256 };
  Xof(Kind kind, ByteView input);
  ~Xof();
  Xof(Xof&&) noexcept;
  Xof& operator=(Xof&&) noexcept;
  Xof(const Xof&) = delete;
  Xof& operator=(const Xof&) = delete;

  void read(uint8_t* out, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Constant-time comparison of equal-length tags (false when lengths differ).
bool equalConstantTime(ByteView a, ByteView b);

}  // namespace vx::crypto
