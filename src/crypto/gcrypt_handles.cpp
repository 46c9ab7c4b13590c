// Owning libgcrypt handles and MPI conversions; see gcrypt_handles.hpp.
#include "crypto/gcrypt_handles.hpp"

#include "crypto/library.hpp"

namespace vx::crypto::gc {

Mpi mpiFromBytes(ByteView magnitude) {
  ensureLibrary();
  gcry_mpi_t m = nullptr;
  // An empty view is turned into an explicit zero and never reaches gcry_mpi_scan.
  if (magnitude.empty()) return Mpi(gcry_mpi_set_ui(nullptr, 0));
  gcry_mpi_scan(&m, GCRYMPI_FMT_USG, magnitude.data(), magnitude.size(), nullptr);
  return Mpi(m);
}

template <typename Vec>
static Vec toVec(gcry_mpi_t m, size_t padTo) {
  size_t n = 0;
  // A print with a null buffer only measures the length, storing it in n.
  gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m);
  // libgcrypt prints zero as an empty string.
  size_t out = n < padTo ? padTo : n;
  Vec v(out, 0);
  // The vector starts zeroed and the number is written at its tail. A 31-byte value with padTo 32
  // gets one leading zero byte, and with padTo 0 nothing is added.
  if (n) gcry_mpi_print(GCRYMPI_FMT_USG, v.data() + (out - n), n, &n, m);
  return v;
}

Bytes mpiToBytes(gcry_mpi_t m, size_t padTo) { return toVec<Bytes>(m, padTo); }
SecretBytes mpiToSecret(gcry_mpi_t m) { return toVec<SecretBytes>(m, 0); }

Mpi sexpMpi(gcry_sexp_t sexp, const char* token) {
  Sexp part(gcry_sexp_find_token(sexp, token, 0));
  // A missing token yields a null Mpi. Element 1 is the value that follows the token's name.
  if (!part) return nullptr;
  return Mpi(gcry_sexp_nth_mpi(part.get(), 1, GCRYMPI_FMT_USG));
}

}  // namespace vx::crypto::gc
