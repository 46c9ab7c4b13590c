// Signature verification and signing keys over gcry_pk_verify / gcry_pk_sign S-expressions.
// RSA uses PKCS#1 v1.5 padding with the digest named in the data; DSA and ECDSA sign the digest
// with RFC 6979 nonces; Ed25519 is pure EdDSA over the whole message.
#include "crypto/signature.hpp"

#include "crypto/gcrypt_handles.hpp"
#include "crypto/library.hpp"

namespace vx::crypto {

// Skips leading zero bytes, then counts whole bytes after the first nonzero one plus that byte's
// bit width; e.g. {0x00, 0x01, 0x80} gives 8 + 1 = 9 bits, and an empty or all-zero input gives 0.
size_t bitLength(ByteView magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  if (i == magnitude.size()) return 0;
  size_t bits = (magnitude.size() - i - 1) * 8;
  for (uint8_t top = magnitude[i]; top; top >>= 1) ++bits;
  return bits;
}

// Maps the hash to the name libgcrypt expects in a (hash %s %b) clause; the trailing empty string
// is reached only for a value outside the listed enumerators.
static const char* hashName(HashAlg hash) {
  switch (hash) {
    case HashAlg::Md5: return "md5";
    case HashAlg::Sha1: return "sha1";
    case HashAlg::Sha256: return "sha256";
    case HashAlg::Sha384: return "sha384";
    case HashAlg::Sha512: return "sha512";
    case HashAlg::Sha3_256: return "sha3-256";
    case HashAlg::Sha3_512: return "sha3-512";
  }
  return "";
}

// Spells the curve as libgcrypt's (curve %s) token wants it, for both ECDSA verification and the
// ECDSA signing key.
static const char* gcryptCurve(NistCurve curve) {
  switch (curve) {
    case NistCurve::P256: return "NIST P-256";
    case NistCurve::P384: return "NIST P-384";
    case NistCurve::P521: return "NIST P-521";
  }
  return "";
}

// The %b format takes an int length followed by a pointer, so sizes are narrowed to int here.
static int len(ByteView b) { return static_cast<int>(b.size()); }

// gcry_sexp_build into an owning handle; null when the library refuses.
template <typename... Args>
static gc::Sexp build(const char* fmt, Args... args) {
  ensureLibrary();
  gcry_sexp_t s = nullptr;
  // When the library refuses the format or its arguments, a null handle comes back, which
  // verifyWith and the key factories treat as failure.
  if (gcry_sexp_build(&s, nullptr, fmt, args...)) return nullptr;
  return gc::Sexp(s);
}

// A null S-expression from a failed build counts as a failed verification rather than an error, so
// every verifier returns only true or false.
static bool verifyWith(const gc::Sexp& sig, const gc::Sexp& data, const gc::Sexp& key) {
  if (!sig || !data || !key) return false;
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

// The bytes needed for the significant bits, ignoring leading zero bytes; e.g. 9 bits gives (9 +
// 7) / 8 = 2.
static size_t byteLength(ByteView magnitude) { return (bitLength(magnitude) + 7) / 8; }

bool verifyRsa(ByteView n, ByteView e, HashAlg hash, ByteView message, ByteView s) {
  // A zero modulus, or a signature integer with more significant bytes than the modulus, is
  // rejected before any library call; leading zero bytes in s do not count.
  if (bitLength(n) == 0 || byteLength(s) > byteLength(n)) return false;
  gc::Mpi mn = gc::mpiFromBytes(n), me = gc::mpiFromBytes(e), ms = gc::mpiFromBytes(s);
  // The message is hashed here and handed over with its algorithm name, so the pkcs1 flag can
  // build the padded encoding from the digest.
  Bytes h = digest(hash, message);
  auto key = build("(public-key (rsa (n %m) (e %m)))", mn.get(), me.get());
  auto data = build("(data (flags pkcs1) (hash %s %b))", hashName(hash), len(h), h.data());
  auto sig = build("(sig-val (rsa (s %m)))", ms.get());
  return verifyWith(sig, data, key);
}

bool verifyDsa(const DsaPublic& k, ByteView message, ByteView r, ByteView s) {
  gc::Mpi p = gc::mpiFromBytes(k.p), q = gc::mpiFromBytes(k.q), g = gc::mpiFromBytes(k.g),
          y = gc::mpiFromBytes(k.y);
  gc::Mpi mr = gc::mpiFromBytes(r), ms = gc::mpiFromBytes(s);
  // DSA always uses the SHA-1 digest here, passed as a raw integer value rather than as a named
  // hash.
  gc::Mpi h = gc::mpiFromBytes(sha1(message));
  auto key = build("(public-key (dsa (p %m) (q %m) (g %m) (y %m)))", p.get(), q.get(), g.get(),
                   y.get());
  auto data = build("(data (flags raw) (value %m))", h.get());
  auto sig = build("(sig-val (dsa (r %m) (s %m)))", mr.get(), ms.get());
  return verifyWith(sig, data, key);
}

bool verifyEcdsa(NistCurve curve, ByteView point, HashAlg hash, ByteView message, ByteView r,
                 ByteView s) {
  if (!isValidPoint(curve, point)) return false;
  // The digest is at most as long as the group order for every pairing used here, so it
  // goes in as an integer without truncation.
  gc::Mpi h = gc::mpiFromBytes(digest(hash, message));
  gc::Mpi mr = gc::mpiFromBytes(r), ms = gc::mpiFromBytes(s);
  // The point goes in as the raw byte string q; the curve name selects the domain parameters.
  auto key = build("(public-key (ecc (curve %s) (q %b)))", gcryptCurve(curve), len(point),
                   point.data());
  auto data = build("(data (flags raw) (value %m))", h.get());
  auto sig = build("(sig-val (ecdsa (r %m) (s %m)))", mr.get(), ms.get());
  return verifyWith(sig, data, key);
}

bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature) {
  // Sizes are enforced here; the 64-byte signature is then split into its first 32 bytes as r and
  // its last 32 as s.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  auto key = build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", len(publicKey),
                   publicKey.data());
  // The whole message, not a digest, is passed with the eddsa flag, so the library does the
  // SHA-512 hashing itself.
  auto data = build("(data (flags eddsa) (hash-algo sha512) (value %b))", len(message),
                    message.data());
  auto sig = build("(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                   signature.data() + 32);
  return verifyWith(sig, data, key);
}

// ---- signing keys ----

enum class KeyKind { Rsa, Dsa, Ecdsa, Ed25519 };

// Holds the library's private-key S-expression plus the sizes sign needs to pad its output; fields
// a kind does not use stay at 0.
struct SigningKey::Impl {
  KeyKind kind;
  gc::Sexp key;
  size_t modulusBits = 0;  // RSA
  size_t partBytes = 0;    // RSA: modulus bytes; DSA: q bytes; Ed25519: 32
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted out of line because Impl is complete only in this file, which unique_ptr's destructor
// and move assignment require.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

// Turns a library error code into its message text for the error strings below.
static std::string libraryMessage(gcry_error_t err) { return gcry_strerror(err); }

Result<SigningKey> SigningKey::rsa(const SecretBytes& n, const SecretBytes& e,
                                   const SecretBytes& d, const SecretBytes& p,
                                   const SecretBytes& q) {
  gc::Mpi mn = gc::mpiFromBytes(n), me = gc::mpiFromBytes(e), md = gc::mpiFromBytes(d),
          mp = gc::mpiFromBytes(p), mq = gc::mpiFromBytes(q);
  // libgcrypt's CRT wants p < q and u = p^-1 mod q.
  if (gcry_mpi_cmp(mp.get(), mq.get()) > 0) std::swap(mp, mq);
  // u is filled by gcry_mpi_invm; a p of 0 or 1, or one with no inverse modulo q, is refused with
  // the library's bad-secret-key message.
  gc::Mpi u = gc::newMpi();
  if (gcry_mpi_cmp_ui(mp.get(), 1) <= 0 || !gcry_mpi_invm(u.get(), mp.get(), mq.get()))
    return fail("rsa: " + libraryMessage(GPG_ERR_BAD_SECKEY));
  auto key = build("(private-key (rsa (n %m) (e %m) (d %m) (p %m) (q %m) (u %m)))", mn.get(),
                   me.get(), md.get(), mp.get(), mq.get(), u.get());
  if (!key) return fail("rsa: " + libraryMessage(GPG_ERR_BAD_SECKEY));
  // When gcry_pk_testkey rejects the key, its own message is passed on.
  if (gcry_error_t err = gcry_pk_testkey(key.get())) return fail("rsa: " + libraryMessage(err));
  // The library's check covers n = p*q only; a private exponent that does not invert e
  // would make signatures that never verify, so it is refused here as well.
  for (const gc::Mpi* prime : {&mp, &mq}) {
    // For each prime, computes e*d mod (prime - 1) and requires 1; e.g. p = 11, e = 3, d = 7 gives
    // 21 mod 10 = 1, which passes.
    gc::Mpi pm1 = gc::newMpi(), t = gc::newMpi();
    gcry_mpi_sub_ui(pm1.get(), prime->get(), 1);
    gcry_mpi_mulm(t.get(), me.get(), md.get(), pm1.get());
    if (gcry_mpi_cmp_ui(t.get(), 1) != 0) return fail("rsa: " + libraryMessage(GPG_ERR_BAD_SECKEY));
  }
  auto impl = std::make_unique<Impl>();
  impl->kind = KeyKind::Rsa;
  impl->key = std::move(key);
  // modulusBits counts only n's significant bits, so leading zero bytes in n do not raise it; sign
  // uses it for the 1024-bit floor and partBytes to pad s.
  impl->modulusBits = bitLength(n);
  impl->partBytes = (impl->modulusBits + 7) / 8;
  return SigningKey(std::move(impl));
}

Result<SigningKey> SigningKey::dsa(const SecretBytes& p, const SecretBytes& q,
                                   const SecretBytes& g, const SecretBytes& y,
                                   const SecretBytes& x) {
  gc::Mpi mp = gc::mpiFromBytes(p), mq = gc::mpiFromBytes(q), mg = gc::mpiFromBytes(g),
          my = gc::mpiFromBytes(y), mx = gc::mpiFromBytes(x);
  // Only a failed S-expression build is refused here; unlike rsa, no gcry_pk_testkey call is made.
  auto key = build("(private-key (dsa (p %m) (q %m) (g %m) (y %m) (x %m)))", mp.get(), mq.get(),
                   mg.get(), my.get(), mx.get());
  if (!key) return fail("dsa: " + libraryMessage(GPG_ERR_BAD_SECKEY));
  auto impl = std::make_unique<Impl>();
  impl->kind = KeyKind::Dsa;
  impl->key = std::move(key);
  // partBytes is q's byte length, so r and s are left-padded to it; e.g. a 160-bit q gives 20
  // bytes.
  impl->partBytes = (bitLength(q) + 7) / 8;
  return SigningKey(std::move(impl));
}

Result<SigningKey> SigningKey::ecdsa(NistCurve curve, ByteView point, const SecretBytes& d) {
  gc::Mpi md = gc::mpiFromBytes(d);
  auto key = build("(private-key (ecc (curve %s) (q %b) (d %m)))", gcryptCurve(curve),
                   len(point), point.data(), md.get());
  if (!key) return fail("ecdsa: " + libraryMessage(GPG_ERR_BAD_SECKEY));
  // ECDSA leaves partBytes at 0, so its r and s come back as magnitudes, as SignatureValue
  // describes.
  auto impl = std::make_unique<Impl>();
  impl->kind = KeyKind::Ecdsa;
  impl->key = std::move(key);
  return SigningKey(std::move(impl));
}

Result<SigningKey> SigningKey::ed25519(const SecretBytes& seed, ByteView publicKey) {
  // The seed goes in as d and the public key as q, both as byte strings with their given lengths.
  auto key = build("(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                   len(publicKey), publicKey.data(), len(seed), seed.data());
  if (!key) return fail("ed25519: " + libraryMessage(GPG_ERR_BAD_SECKEY));
  auto impl = std::make_unique<Impl>();
  impl->kind = KeyKind::Ed25519;
  impl->key = std::move(key);
  impl->partBytes = 32;
  return SigningKey(std::move(impl));
}

// The raw bytes of an EdDSA signature part (kept as a byte string, not an integer).
static Bytes sexpBytes(gcry_sexp_t sexp, const char* token, size_t want) {
  // Takes the first data element after the token; an absent token, missing data or more than want
  // bytes yields an empty result, which sign reports as malformed.
  gc::Sexp part(gcry_sexp_find_token(sexp, token, 0));
  if (!part) return {};
  size_t n = 0;
  const char* d = gcry_sexp_nth_data(part.get(), 1, &n);
  if (!d || n > want) return {};
  // Shorter values are left-padded with zeros to want bytes; e.g. a 31-byte part becomes one zero
  // byte followed by those 31.
  Bytes out(want - n, 0);
  out.insert(out.end(), d, d + n);
  return out;
}

Result<SignatureValue> SigningKey::sign(HashAlg hash, ByteView message) const {
  // impl_ is dereferenced without a check, so a moved-from key must not be used to sign.
  const Impl& k = *impl_;
  gc::Sexp data;
  Bytes h;
  switch (k.kind) {
    case KeyKind::Rsa:
      // The minimum that current libraries accept for RSA signatures; smaller keys load but
      // cannot authenticate.
      if (k.modulusBits < 1024)
        return fail("rsa: " + std::to_string(k.modulusBits) +
                  "-bit keys are insecure, at least 1024 bits are required");
      // RSA data carries the hash name and digest with the pkcs1 flag, the same encoding verifyRsa
      // builds.
      h = digest(hash, message);
      data = build("(data (flags pkcs1) (hash %s %b))", hashName(hash), len(h), h.data());
      break;
    case KeyKind::Dsa:
    case KeyKind::Ecdsa:
      h = digest(hash, message);
      // The rfc6979 flag makes the library derive the nonce from the key and this digest, so
      // signing the same message twice gives the same r and s.
      data = build("(data (flags rfc6979) (hash %s %b))", hashName(hash), len(h), h.data());
      break;
    case KeyKind::Ed25519:
      // Ed25519 ignores hash and signs the raw message, matching what verifyEd25519 checks.
      data = build("(data (flags eddsa) (hash-algo sha512) (value %b))", len(message),
                   message.data());
      break;
  }
  // A null data handle from a failed build stops here before any signing call.
  if (!data) return fail("signing: cannot encode the data");
  gcry_sexp_t raw = nullptr;
  if (gcry_error_t err = gcry_pk_sign(&raw, data.get(), k.key.get()))
    return fail("signing: " + libraryMessage(err));
  // Taken into an owning handle so the library's signature is released on every return path below.
  gc::Sexp sig(raw);
  SignatureValue out;
  // EdDSA parts are read as fixed 32-byte strings rather than integers so their leading zero bytes
  // are kept.
  if (k.kind == KeyKind::Ed25519) {
    out.r = sexpBytes(sig.get(), "r", 32);
    out.s = sexpBytes(sig.get(), "s", 32);
    if (out.r.empty() || out.s.empty()) return fail("signing: malformed library signature");
    return out;
  }
  gc::Mpi s = gc::sexpMpi(sig.get(), "s");
  // RSA signatures carry only s, so r stays null and out.r stays empty.
  gc::Mpi r = k.kind == KeyKind::Rsa ? nullptr : gc::sexpMpi(sig.get(), "r");
  if (!s || (k.kind != KeyKind::Rsa && !r)) return fail("signing: malformed library signature");
  // Written big-endian with partBytes as the width; RSA's s is padded to the modulus byte length.
  out.s = gc::mpiToBytes(s.get(), k.partBytes);
  if (r) out.r = gc::mpiToBytes(r.get(), k.partBytes);
  return out;
}

}  // namespace vx::crypto
