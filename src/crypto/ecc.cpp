// NIST curve point and scalar checks and Ed25519 public keys over libgcrypt's EC context API.
#include "crypto/ecc.hpp"

#include "crypto/gcrypt_handles.hpp"
#include "crypto/library.hpp"

namespace vx::crypto {

// The strings select the curve parameters in libgcrypt. The empty string covers only a value
// outside the enum.
static const char* curveName(NistCurve curve) {
  switch (curve) {
    case NistCurve::P256: return "NIST P-256";
    case NistCurve::P384: return "NIST P-384";
    case NistCurve::P521: return "NIST P-521";
  }
  return "";
}

// 66 for P-521 because 521 bits round up to 66 whole bytes.
size_t fieldBytes(NistCurve curve) {
  switch (curve) {
    case NistCurve::P256: return 32;
    case NistCurve::P384: return 48;
    case NistCurve::P521: return 66;
  }
  return 0;
}

HashAlg curveHash(NistCurve curve) {
  switch (curve) {
    case NistCurve::P256: return HashAlg::Sha256;
    case NistCurve::P384: return HashAlg::Sha384;
    case NistCurve::P521: return HashAlg::Sha512;
  }
  return HashAlg::Sha256;
}

// ctx starts null, so a context that was not created shows up as a null handle. isValidPoint and
// isScalarInRange test for that null handle.
static gc::Ctx curveContext(NistCurve curve) {
  ensureLibrary();
  gcry_ctx_t ctx = nullptr;
  gcry_mpi_ec_new(&ctx, nullptr, curveName(curve));
  return gc::Ctx(ctx);
}

bool isValidPoint(NistCurve curve, ByteView point) {
  size_t fb = fieldBytes(curve);
  // The length and prefix are checked before any library work. For P-256 that means 65 bytes
  // starting with 0x04. Compressed encodings (0x02/0x03) and any other length are refused here.
  if (point.size() != 1 + 2 * fb || point[0] != 0x04) return false;
  gc::Ctx ctx = curveContext(curve);
  if (!ctx) return false;
  gc::Mpi p(gcry_mpi_ec_get_mpi("p", ctx.get(), 1));
  gc::Mpi x = gc::mpiFromBytes(point.subspan(1, fb));
  gc::Mpi y = gc::mpiFromBytes(point.subspan(1 + fb, fb));
  // Both coordinates must be below p. An unreduced coordinate could otherwise satisfy the curve
  // equation modulo p while encoding a different byte string.
  if (!p || gcry_mpi_cmp(x.get(), p.get()) >= 0 || gcry_mpi_cmp(y.get(), p.get()) >= 0)
    return false;
  // A Z coordinate of one turns the affine pair into a projective point, which is then tested
  // against the curve equation.
  gc::Point pt(gcry_mpi_point_set(nullptr, x.get(), y.get(), GCRYMPI_CONST_ONE));
  return gcry_mpi_ec_curve_point(pt.get(), ctx.get()) != 0;
}

bool isScalarInRange(NistCurve curve, ByteView scalar) {
  gc::Ctx ctx = curveContext(curve);
  if (!ctx) return false;
  gc::Mpi n(gcry_mpi_ec_get_mpi("n", ctx.get(), 1));
  gc::Mpi d = gc::mpiFromBytes(scalar);
  // The test is strict at both ends: both 0 and n itself are refused.
  return gcry_mpi_cmp_ui(d.get(), 0) > 0 && gcry_mpi_cmp(d.get(), n.get()) < 0;
}

Bytes publicPoint(NistCurve curve, const SecretBytes& scalar) {
  gc::Ctx ctx = curveContext(curve);
  gc::Point g(gcry_mpi_ec_get_point("g", ctx.get(), 1));
  gc::Mpi d = gc::mpiFromBytes(scalar);
  gc::Point q(gcry_mpi_point_new(0));
  gcry_mpi_ec_mul(q.get(), d.get(), g.get(), ctx.get());
  gc::Mpi x = gc::newMpi(), y = gc::newMpi();
  // Getting the affine form fails only for the point at infinity. In that case an empty byte
  // string is returned.
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), q.get(), ctx.get()) != 0) return {};
  size_t fb = fieldBytes(curve);
  Bytes out{0x04};
  // Each coordinate is padded to the full field width. An x that prints as 31 bytes on P-256 still
  // takes 32 bytes, so Y always starts at offset 1 + fb.
  append(out, gc::mpiToBytes(x.get(), fb));
  append(out, gc::mpiToBytes(y.get(), fb));
  return out;
}

Bytes ed25519PublicKey(const SecretBytes& seed) {
  ensureLibrary();
  gcry_sexp_t raw = nullptr;
  // %b takes a length and a pointer, so the seed goes into the key as raw bytes rather than a C
  // string.
  if (gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(seed.size()), seed.data()))
    return {};
  gc::Sexp key(raw);
  gcry_ctx_t rawCtx = nullptr;
  if (gcry_mpi_ec_new(&rawCtx, key.get(), nullptr)) return {};
  gc::Ctx ctx(rawCtx);
  gc::Mpi q(gcry_mpi_ec_get_mpi("q@eddsa", ctx.get(), 0));
  if (!q) return {};
  unsigned int bits = 0;
  const auto* p = static_cast<const uint8_t*>(gcry_mpi_get_opaque(q.get(), &bits));
  if (!p) return {};
  // The opaque MPI carries a bit length. Rounding up gives the byte count, for example 256 bits
  // gives 32 bytes.
  return Bytes(p, p + (bits + 7) / 8);
}

}  // namespace vx::crypto
