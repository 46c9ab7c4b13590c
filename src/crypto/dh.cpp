// Modular exponentiation on libgcrypt MPIs. The private exponent carries libgcrypt's "secure"
// flag so that it is handled as secret material.
#include "crypto/dh.hpp"

#include <array>

#include "crypto/gcrypt_handles.hpp"
#include "crypto/library.hpp"
#include "util/hex.hpp"

namespace vx::crypto {

namespace {

// RFC 3526 section 3: p = 2^2048 - 2^1984 - 1 + 2^64 * ( [2^1918 pi] + 124476 ).
constexpr const char* kGroup14PrimeHex =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74"
    "020bbea63b139b22514a08798e3404ddef9519b3cd3a431b302b0a6df25f1437"
    "4fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf05"
    "98da48361c55d39a69163fa8fd24cf5f83655d23dca3ad961c62f356208552bb"
    "9ed529077096966d670c354e4abc9804f1746c08ca18217c32905e462e36ce3b"
    "e39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9de2bcbf695581718"
    "3995497cea956ae515d2261898fa051015728e5a8aacaa68ffffffffffffffff";

struct Group {
  Bytes prime;
  unsigned generator;
};

// Maps a group id to its constants. The table is a function-local static, so the hex prime is
// decoded once, on the first call, and later calls return the same object. The return after the
// switch only covers a value outside the enum.
const Group& group(DhGroup g) {
  static const Group group14{*hex::decode(kGroup14PrimeHex), 2};
  switch (g) {
    case DhGroup::Group14: return group14;
  }
  return group14;
}

}  // namespace

ByteView dhPrime(DhGroup g) { return group(g).prime; }

DhKeyPair dhGenerate(DhGroup g) {
  ensureLibrary();
  const Group& grp = group(g);
  gc::Mpi p = gc::mpiFromBytes(grp.prime);
  gc::Mpi q = gc::newMpi();
  // Dividing by two by shifting drops the low bit, which is the only difference between p and p-1
  // when p is odd.
  gcry_mpi_rshift(q.get(), p.get(), 1);  // (p-1)/2, p being odd
  // q's bit count sets the size of each random draw, so a draw lies in [0, 2^qbits). Because q's
  // top bit is that last bit, at least about half of all draws pass the loop test below.
  const unsigned qbits = gcry_mpi_get_nbits(q.get());
  gc::Mpi x(gcry_mpi_snew(qbits));
  do {
    gcry_mpi_randomize(x.get(), qbits, GCRY_STRONG_RANDOM);
  } while (gcry_mpi_cmp_ui(x.get(), 2) < 0 || gcry_mpi_cmp(x.get(), q.get()) >= 0);
  gc::Mpi gen(gcry_mpi_set_ui(nullptr, grp.generator));
  gc::Mpi e = gc::newMpi();
  // e = g^x mod p is the public value sent to the peer.
  gcry_mpi_powm(e.get(), gen.get(), x.get(), p.get());
  return DhKeyPair{gc::mpiToSecret(x.get()), gc::mpiToBytes(e.get())};
}

Result<SecretBytes> dhSharedSecret(DhGroup g, const SecretBytes& privateKey,
                                   ByteView peerPublic) {
  ensureLibrary();
  const Group& grp = group(g);
  gc::Mpi p = gc::mpiFromBytes(grp.prime);
  gc::Mpi f = gc::mpiFromBytes(peerPublic);
  gc::Mpi pMinus2 = gc::newMpi();
  gcry_mpi_sub_ui(pMinus2.get(), p.get(), 2);
  // Refuses 0, 1, p-1 and anything at or above p before any exponentiation. With f = 1 or f = p-1
  // the shared value could only be 1 or p-1, whatever x is.
  if (gcry_mpi_cmp_ui(f.get(), 2) < 0 || gcry_mpi_cmp(f.get(), pMinus2.get()) > 0)
    return fail("dh: public value out of range");
  gc::Mpi x = gc::mpiFromBytes(privateKey);
  gcry_mpi_set_flag(x.get(), GCRYMPI_FLAG_SECURE);
  // This accepts [2, p-1], a wider range than dhGenerate draws from, so every key dhGenerate makes
  // passes.
  if (gcry_mpi_cmp_ui(x.get(), 2) < 0 || gcry_mpi_cmp(x.get(), p.get()) >= 0)
    return fail("dh: invalid private key");
  gc::Mpi k(gcry_mpi_snew(gcry_mpi_get_nbits(p.get())));
  gcry_mpi_powm(k.get(), f.get(), x.get(), p.get());
  // mpiToSecret pads nothing, so a result with leading zero bytes comes back shorter than 256
  // bytes.
  return gc::mpiToSecret(k.get());
}

}  // namespace vx::crypto
