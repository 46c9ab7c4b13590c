// Internal to src/crypto: owning handles for libgcrypt objects (S-expressions, MPIs, EC points,
// contexts) and conversions between MPIs and big-endian byte strings. MPIs are wiped by the
// library when released; callers build secret MPIs only from wiped buffers.
#pragma once

#include <gcrypt.h>

#include <memory>

#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace vx::crypto::gc {

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
struct PointFree {
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
struct CtxFree {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};

using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;
using Mpi = std::unique_ptr<gcry_mpi, MpiFree>;
using Point = std::unique_ptr<gcry_mpi_point, PointFree>;
using Ctx = std::unique_ptr<gcry_context, CtxFree>;

// An MPI from an unsigned big-endian magnitude (empty means zero).
Mpi mpiFromBytes(ByteView magnitude);
inline Mpi newMpi() { return Mpi(gcry_mpi_new(0)); }

// The unsigned big-endian magnitude of a non-negative MPI, left-padded with zeros to padTo
// bytes when it is shorter (an empty result stands for zero).
Bytes mpiToBytes(gcry_mpi_t m, size_t padTo = 0);
SecretBytes mpiToSecret(gcry_mpi_t m);

// The MPI value of the sub-expression named token (e.g. "s" in (sig-val (rsa (s ...)))).
Mpi sexpMpi(gcry_sexp_t sexp, const char* token);

}  // namespace vx::crypto::gc
