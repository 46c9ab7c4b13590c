// ECDH over libgcrypt's EC context API. Secret scalars carry libgcrypt's "secure" flag, which
// is what selects its constant-time multiplication for Weierstrass curves.
#include "crypto/ecdh.hpp"

#include "crypto/gcrypt_handles.hpp"
#include "crypto/library.hpp"

namespace vx::crypto {

namespace {

const char* curveName(NistCurve curve) {
  switch (curve) {
    case NistCurve::P256: return "NIST P-256";
    case NistCurve::P384: return "NIST P-384";
    case NistCurve::P521: return "NIST P-521";
  }
  return "";
}

gc::Ctx curveContext(NistCurve curve) {
  ensureLibrary();
  gcry_ctx_t ctx = nullptr;
  gcry_mpi_ec_new(&ctx, nullptr, curveName(curve));
  return gc::Ctx(ctx);
}

gc::Mpi secretMpi(ByteView magnitude) {
  gc::Mpi m = gc::mpiFromBytes(magnitude);
  gcry_mpi_set_flag(m.get(), GCRYMPI_FLAG_SECURE);
  return m;
}

// scalar * point in affine coordinates, or false for the point at infinity.
bool multiply(gcry_ctx_t ctx, gcry_mpi_t scalar, gcry_mpi_point_t point, gc::Mpi& x,
              gc::Mpi& y) {
  gc::Point r(gcry_mpi_point_new(0));
  gcry_mpi_ec_mul(r.get(), scalar, point, ctx);
  x = gc::newMpi();
  y = gc::newMpi();
  return gcry_mpi_ec_get_affine(x.get(), y.get(), r.get(), ctx) == 0;
}

}  // namespace

EcdhKeyPair ecdhGenerate(NistCurve curve) {
  gc::Ctx ctx = curveContext(curve);
  gc::Mpi n(gcry_mpi_ec_get_mpi("n", ctx.get(), 1));
  gc::Point g(gcry_mpi_ec_get_point("g", ctx.get(), 1));
  const unsigned nbits = gcry_mpi_get_nbits(n.get());
  const size_t fb = fieldBytes(curve);
  gc::Mpi d(gcry_mpi_snew(nbits));
  // Uniform in [1, n-1] by rejection; n is close to a power of two for these curves.
  do {
    gcry_mpi_randomize(d.get(), nbits, GCRY_STRONG_RANDOM);
  } while (gcry_mpi_cmp_ui(d.get(), 0) == 0 || gcry_mpi_cmp(d.get(), n.get()) >= 0);
  gc::Mpi x, y;
  multiply(ctx.get(), d.get(), g.get(), x, y);  // d in [1, n-1] never gives infinity
  EcdhKeyPair kp;
  SecretBytes raw = gc::mpiToSecret(d.get());
  kp.privateKey.assign(fb - raw.size(), 0);
  kp.privateKey.insert(kp.privateKey.end(), raw.begin(), raw.end());
  kp.publicKey = {0x04};
  append(kp.publicKey, gc::mpiToBytes(x.get(), fb));
  append(kp.publicKey, gc::mpiToBytes(y.get(), fb));
  return kp;
}

Result<SecretBytes> ecdhSharedSecret(NistCurve curve, const SecretBytes& privateKey,
                                     ByteView peerPoint) {
  if (!isValidPoint(curve, peerPoint)) return fail("ecdh: invalid public point");
  if (!isScalarInRange(curve, privateKey)) return fail("ecdh: invalid private key");
  const size_t fb = fieldBytes(curve);
  gc::Ctx ctx = curveContext(curve);
  gc::Mpi px = gc::mpiFromBytes(peerPoint.subspan(1, fb));
  gc::Mpi py = gc::mpiFromBytes(peerPoint.subspan(1 + fb, fb));
  gc::Point q(gcry_mpi_point_set(nullptr, px.get(), py.get(), GCRYMPI_CONST_ONE));
  gc::Mpi d = secretMpi(privateKey);
  gc::Mpi x, y;
  if (!multiply(ctx.get(), d.get(), q.get(), x, y)) return fail("ecdh: shared point is at infinity");
  SecretBytes raw = gc::mpiToSecret(x.get());
  SecretBytes out(fb - raw.size(), 0);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

}  // namespace vx::crypto
