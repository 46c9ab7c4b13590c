// ML-KEM-768 after FIPS 203 (k = 3, eta1 = eta2 = 2, du = 10, dv = 4). Coefficients are kept
// fully reduced in [0, q) as uint16_t; every reduction is a multiply-and-shift followed by a
// masked conditional subtraction, so nothing secret steers a branch or a division. Sampling
// the public matrix is rejection sampling on public data and may take variable time.
#include "crypto/mlkem768.hpp"

#include <array>
#include <cassert>
#include <cstring>

#include "crypto/hash.hpp"
#include "crypto/random.hpp"

namespace vx::crypto::mlkem768 {

namespace {

constexpr uint32_t kQ = 3329;
constexpr int kN = 256;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 = eta2 for ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;                        // 256 coefficients of 12 bits
constexpr size_t kPkeKeyBytes = kK * kPolyBytes;          // 1152
constexpr size_t kC1Bytes = kK * 32 * kDu;                // 960
constexpr size_t kC2Bytes = 32 * kDv;                     // 128

static_assert(kPkeKeyBytes + 32 == kEncapsKeySize);
static_assert(2 * kPkeKeyBytes + 96 == kDecapsKeySize);
static_assert(kC1Bytes + kC2Bytes == kCiphertextSize);

// ---- arithmetic modulo q -------------------------------------------------------------------

// r - q when r >= q, else r; for r < 2q.
constexpr uint16_t condSubQ(uint32_t r) {
  uint32_t d = r - kQ;
  return static_cast<uint16_t>(d + (kQ & (0u - (d >> 31))));
}

// a mod q for any 32-bit a: t approximates a / q from below by at most one.
constexpr uint16_t reduce(uint32_t a) {
  constexpr uint64_t kM = (uint64_t(1) << 32) / kQ;
  uint32_t t = static_cast<uint32_t>((uint64_t(a) * kM) >> 32);
  return condSubQ(a - t * kQ);
}

constexpr uint16_t addq(uint16_t a, uint16_t b) { return condSubQ(uint32_t(a) + b); }
constexpr uint16_t subq(uint16_t a, uint16_t b) { return condSubQ(uint32_t(a) + kQ - b); }
constexpr uint16_t mulq(uint16_t a, uint16_t b) { return reduce(uint32_t(a) * b); }

// floor(n / q) for n < 2^23 without a division instruction: with a 40-bit shift the error of
// the multiplier stays below 2^-17, less than the 1/q gap below the next integer.
constexpr uint32_t divq(uint32_t n) {
  constexpr uint64_t kM = (uint64_t(1) << 40) / kQ + 1;
  return static_cast<uint32_t>((uint64_t(n) * kM) >> 40);
}

constexpr uint16_t powq(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (; e; e >>= 1, base = base * base % kQ)
    if (e & 1) r = r * base % kQ;
  return static_cast<uint16_t>(r);
}

constexpr uint32_t bitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) for the NTT, and zeta^(2 BitRev7(i) + 1) for the base-case products,
// with zeta = 17, a primitive 256th root of unity modulo q.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = powq(17, bitRev7(i));
  return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = powq(17, 2 * bitRev7(i) + 1);
  return g;
}();

static_assert(divq(3329 * 2047 + 3328) == 2047 && divq(3329 * 2048 - 1) == 2047);
static_assert(reduce(0xffffffffu) == 0xffffffffu % kQ);

// ---- polynomials ---------------------------------------------------------------------------

struct Poly {
  std::array<uint16_t, kN> c{};
  Poly() = default;
  Poly(const Poly&) = default;
  Poly& operator=(const Poly&) = default;
  ~Poly() { secureWipe(c.data(), sizeof c); }
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

void ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = mulq(zeta, f.c[j + len]);
        f.c[j + len] = subq(f.c[j], t);
        f.c[j] = addq(f.c[j], t);
      }
    }
  }
}

void inverseNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f.c[j];
        f.c[j] = addq(t, f.c[j + len]);
        f.c[j + len] = mulq(zeta, subq(f.c[j + len], t));
      }
    }
  }
  for (auto& x : f.c) x = mulq(x, 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain (pairs of degree-one products modulo X^2 - gamma).
void multiplyAddNtt(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    uint16_t a0 = f.c[2 * i], a1 = f.c[2 * i + 1], b0 = g.c[2 * i], b1 = g.c[2 * i + 1];
    uint16_t c0 = addq(mulq(a0, b0), mulq(mulq(a1, b1), kGammas[i]));
    uint16_t c1 = addq(mulq(a0, b1), mulq(a1, b0));
    acc.c[2 * i] = addq(acc.c[2 * i], c0);
    acc.c[2 * i + 1] = addq(acc.c[2 * i + 1], c1);
  }
}

void addTo(Poly& acc, const Poly& f) {
  for (int i = 0; i < kN; ++i) acc.c[i] = addq(acc.c[i], f.c[i]);
}

// ---- encoding and compression --------------------------------------------------------------

// ByteEncode_d: d-bit little-endian packing, 32 * d bytes.
template <typename Vec>
void byteEncode(Vec& out, const Poly& f, int d) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t(f.c[i]) << bits;
    bits += d;
    while (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d of 32 * d bytes; values stay below 2^d (the caller reduces when d = 12).
void byteDecode(Poly& f, const uint8_t* in, int d) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t(*in++) << bits;
      bits += 8;
    }
    f.c[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// ByteDecode_12 followed by reduction modulo q.
void decodeReduced(Poly& f, const uint8_t* in) {
  byteDecode(f, in, 12);
  for (auto& x : f.c) x = condSubQ(x);
}

// Compress_d(x) = round(2^d x / q) mod 2^d.
void compress(Poly& f, int d) {
  for (auto& x : f.c) x = static_cast<uint16_t>(divq((uint32_t(x) << d) + kQ / 2) & ((1u << d) - 1));
}

// Decompress_d(y) = round(q y / 2^d).
void decompress(Poly& f, int d) {
  for (auto& x : f.c) x = static_cast<uint16_t>((uint32_t(x) * kQ + (1u << (d - 1))) >> d);
}

// ---- sampling ------------------------------------------------------------------------------

// SampleNTT: uniform coefficients from SHAKE128(rho || j || i) by rejection.
void sampleNtt(Poly& f, ByteView rho, uint8_t j, uint8_t i) {
  uint8_t seed[34];
  std::memcpy(seed, rho.data(), 32);
  seed[32] = j;
  seed[33] = i;
  Xof xof(Xof::Kind::Shake128, ByteView(seed, sizeof seed));
  uint8_t buf[168];  // one SHAKE128 block at a time
  size_t pos = sizeof buf;
  int n = 0;
  while (n < kN) {
    if (pos + 3 > sizeof buf) {
      xof.read(buf, sizeof buf);
      pos = 0;
    }
    uint16_t d1 = uint16_t(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    uint16_t d2 = uint16_t((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) f.c[n++] = d1;
    if (d2 < kQ && n < kN) f.c[n++] = d2;
  }
}

// SamplePolyCBD_2 on PRF_2(s, b) = SHAKE256(s || b, 128 bytes).
void sampleCbd(Poly& f, ByteView s, uint8_t b) {
  SecretBytes input(s.begin(), s.end());
  input.push_back(b);
  SecretBytes bytes(64 * kEta);
  Xof(Xof::Kind::Shake256, input).read(bytes.data(), bytes.size());
  for (int i = 0; i < kN; ++i) {
    uint8_t nibble = (bytes[i / 2] >> (4 * (i & 1))) & 0x0f;
    uint32_t x = (nibble & 1) + ((nibble >> 1) & 1);
    uint32_t y = ((nibble >> 2) & 1) + ((nibble >> 3) & 1);
    f.c[i] = condSubQ(x + kQ - y);
  }
}

void sampleMatrix(Matrix& a, ByteView rho) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) sampleNtt(a[i][j], rho, uint8_t(j), uint8_t(i));
}

// ---- K-PKE ---------------------------------------------------------------------------------

// K-PKE.KeyGen(d): ek_PKE into ek, dk_PKE into dk.
void pkeKeyGen(ByteView d, Bytes& ek, SecretBytes& dk) {
  SecretBytes seed(d.begin(), d.end());
  seed.push_back(kK);
  Bytes g = digest(HashAlg::Sha3_512, seed);
  SecretBytes rhoSigma(g.begin(), g.end());
  secureWipe(g.data(), g.size());
  ByteView rho(rhoSigma.data(), 32), sigma(rhoSigma.data() + 32, 32);

  Matrix a;
  sampleMatrix(a, rho);
  PolyVec s, e;
  uint8_t n = 0;
  for (auto& p : s) sampleCbd(p, sigma, n++);
  for (auto& p : e) sampleCbd(p, sigma, n++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) multiplyAddNtt(t, a[i][j], s[j]);
    byteEncode(ek, t, 12);
  }
  ek.insert(ek.end(), rho.begin(), rho.end());
  for (const auto& p : s) byteEncode(dk, p, 12);
}

// K-PKE.Encrypt(ek_PKE, m, r); ek has been checked.
Bytes pkeEncrypt(ByteView ek, ByteView m, ByteView r) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) decodeReduced(t[i], ek.data() + i * kPolyBytes);
  Matrix a;
  sampleMatrix(a, ek.subspan(kPkeKeyBytes, 32));

  PolyVec y, e1;
  Poly e2;
  uint8_t n = 0;
  for (auto& p : y) sampleCbd(p, r, n++);
  for (auto& p : e1) sampleCbd(p, r, n++);
  sampleCbd(e2, r, n++);
  for (auto& p : y) ntt(p);

  Bytes c;
  c.reserve(kCiphertextSize);
  for (int i = 0; i < kK; ++i) {
    Poly u;
    for (int j = 0; j < kK; ++j) multiplyAddNtt(u, a[j][i], y[j]);  // A transposed
    inverseNtt(u);
    addTo(u, e1[i]);
    compress(u, kDu);
    byteEncode(c, u, kDu);
  }
  Poly v, mu;
  for (int j = 0; j < kK; ++j) multiplyAddNtt(v, t[j], y[j]);
  inverseNtt(v);
  addTo(v, e2);
  byteDecode(mu, m.data(), 1);
  decompress(mu, 1);
  addTo(v, mu);
  compress(v, kDv);
  byteEncode(c, v, kDv);
  return c;
}

// K-PKE.Decrypt(dk_PKE, c): the 32-byte message.
SecretBytes pkeDecrypt(ByteView dk, ByteView c) {
  PolyVec u;
  for (int i = 0; i < kK; ++i) {
    byteDecode(u[i], c.data() + i * 32 * kDu, kDu);
    decompress(u[i], kDu);
    ntt(u[i]);
  }
  Poly v;
  byteDecode(v, c.data() + kC1Bytes, kDv);
  decompress(v, kDv);

  Poly w;
  for (int i = 0; i < kK; ++i) {
    Poly s;
    decodeReduced(s, dk.data() + i * kPolyBytes);
    multiplyAddNtt(w, s, u[i]);
  }
  inverseNtt(w);
  for (int i = 0; i < kN; ++i) w.c[i] = subq(v.c[i], w.c[i]);
  compress(w, 1);
  SecretBytes m;
  m.reserve(32);
  byteEncode(m, w, 1);
  return m;
}

// ---- checks --------------------------------------------------------------------------------

// The modulus check of FIPS 203 7.2: every 12-bit value of ek's t-part is below q.
bool isReduced(ByteView ek) {
  for (int i = 0; i < kK; ++i) {
    Poly t;
    byteDecode(t, ek.data() + i * kPolyBytes, 12);
    for (uint16_t x : t.c)
      if (x >= kQ) return false;
  }
  return true;
}

// (K, r) = G(m || H(ek)) and the ciphertext of m under ek.
Encapsulation encapsulate(ByteView ek, ByteView hEk, ByteView m) {
  SecretBytes input(m.begin(), m.end());
  input.insert(input.end(), hEk.begin(), hEk.end());
  Bytes g = digest(HashAlg::Sha3_512, input);
  SecretBytes kr(g.begin(), g.end());
  secureWipe(g.data(), g.size());
  Encapsulation out;
  out.ciphertext = pkeEncrypt(ek, m, ByteView(kr.data() + 32, 32));
  out.sharedSecret.assign(kr.begin(), kr.begin() + 32);
  return out;
}

}  // namespace

KeyPair keyGenInternal(ByteView d, ByteView z) {
  assert(d.size() == kSeedSize && z.size() == kSeedSize);
  KeyPair kp;
  kp.encapsKey.reserve(kEncapsKeySize);
  kp.decapsKey.reserve(kDecapsKeySize);
  pkeKeyGen(d.first(32), kp.encapsKey, kp.decapsKey);
  Bytes h = digest(HashAlg::Sha3_256, kp.encapsKey);
  kp.decapsKey.insert(kp.decapsKey.end(), kp.encapsKey.begin(), kp.encapsKey.end());
  kp.decapsKey.insert(kp.decapsKey.end(), h.begin(), h.end());
  kp.decapsKey.insert(kp.decapsKey.end(), z.begin(), z.begin() + 32);
  return kp;
}

KeyPair keyGen() {
  SecretBytes seed = randomSecret(2 * kSeedSize);
  return keyGenInternal(ByteView(seed.data(), 32), ByteView(seed.data() + 32, 32));
}

Result<Encapsulation> encapsInternal(ByteView ek, ByteView m) {
  if (ek.size() != kEncapsKeySize) return fail("mlkem768: invalid encapsulation key size");
  if (m.size() != kSeedSize) return fail("mlkem768: invalid randomness size");
  if (!isReduced(ek)) return fail("mlkem768: encapsulation key not reduced");
  return encapsulate(ek, digest(HashAlg::Sha3_256, ek), m);
}

Result<Encapsulation> encaps(ByteView ek) {
  SecretBytes m = randomSecret(kSeedSize);
  return encapsInternal(ek, m);
}

Result<SecretBytes> decaps(const SecretBytes& dk, ByteView ciphertext) {
  if (ciphertext.size() != kCiphertextSize) return fail("mlkem768: invalid ciphertext size");
  if (dk.size() != kDecapsKeySize) return fail("mlkem768: invalid decapsulation key");
  ByteView all(dk.data(), dk.size());
  ByteView dkPke = all.subspan(0, kPkeKeyBytes);
  ByteView ek = all.subspan(kPkeKeyBytes, kEncapsKeySize);
  ByteView h = all.subspan(kPkeKeyBytes + kEncapsKeySize, 32);
  ByteView z = all.subspan(kPkeKeyBytes + kEncapsKeySize + 32, 32);
  if (!equalConstantTime(digest(HashAlg::Sha3_256, ek), h))
    return fail("mlkem768: invalid decapsulation key");

  SecretBytes m = pkeDecrypt(dkPke, ciphertext);
  Encapsulation again = encapsulate(ek, h, m);

  SecretBytes rejectInput(z.begin(), z.end());
  rejectInput.insert(rejectInput.end(), ciphertext.begin(), ciphertext.end());
  SecretBytes rejected(kSharedSecretSize);
  Xof(Xof::Kind::Shake256, rejectInput).read(rejected.data(), rejected.size());

  // Pick K' or the rejection key without branching on which: mask is 0xff when the
  // ciphertexts are equal, 0 otherwise.
  uint8_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= again.ciphertext[i] ^ ciphertext[i];
  uint8_t mask = static_cast<uint8_t>((uint32_t(diff) - 1) >> 8);
  SecretBytes out(kSharedSecretSize);
  for (size_t i = 0; i < kSharedSecretSize; ++i)
    out[i] = uint8_t((again.sharedSecret[i] & mask) | (rejected[i] & ~mask));
  return out;
}

}  // namespace vx::crypto::mlkem768
