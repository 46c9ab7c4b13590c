// The table of key exchange methods, in the client's order of preference.
#include "ssh/kex_common.hpp"

namespace vx::ssh {

// Built once, on the first call, by the lambda; C++ guarantees that a function-local static is
// initialised only once, even across threads. Each entry pairs a method name with a hash algorithm
// and a factory, and both curve25519 names share makeCurve25519Kex.
const std::vector<KexAlgorithm>& kexAlgorithms() {
  static const std::vector<KexAlgorithm> table = [] {
    std::vector<KexAlgorithm> t;
    t.push_back({"mlkem768x25519-sha256", crypto::HashAlg::Sha256, makeMlkem768X25519Kex});
    t.push_back({"curve25519-sha256", crypto::HashAlg::Sha256, makeCurve25519Kex});
    t.push_back({"curve25519-sha256@libssh.org", crypto::HashAlg::Sha256, makeCurve25519Kex});
    t.push_back({"ecdh-sha2-nistp256", crypto::HashAlg::Sha256, makeEcdhP256Kex});
    t.push_back({"ecdh-sha2-nistp384", crypto::HashAlg::Sha384, makeEcdhP384Kex});
    t.push_back({"ecdh-sha2-nistp521", crypto::HashAlg::Sha512, makeEcdhP521Kex});
    t.push_back({"diffie-hellman-group14-sha256", crypto::HashAlg::Sha256, makeDhGroup14Kex});
    t.push_back({"diffie-hellman-group14-sha1", crypto::HashAlg::Sha1, makeDhGroup14Kex});
    return t;
  }();
  return table;
}

// Linear scan comparing exact names. It returns a pointer into the static table, which stays valid
// for the whole program, or nullptr when the name is unknown.
const KexAlgorithm* findKexAlgorithm(std::string_view name) {
  for (const auto& alg : kexAlgorithms())
    if (alg.name == name) return &alg;
  return nullptr;
}

}  // namespace vx::ssh
