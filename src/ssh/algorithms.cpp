// Algorithm tables; see algorithms.hpp. Table order is preference order.
#include "ssh/algorithms.hpp"

#include "ssh/kex.hpp"

namespace vx::ssh {

using crypto::HashAlg;

// Each row gives name, kind, key bytes, IV bytes and padding alignment. The function-local static
// is built once, on first call, and never changed afterwards, so the pointers findCipher returns
// stay valid for the rest of the run.
const std::vector<CipherAlgorithm>& cipherAlgorithms() {
  static const std::vector<CipherAlgorithm> table = {
      {"aes128-gcm@openssh.com", CipherKind::AesGcm, 16, 12, 16},
      {"aes256-gcm@openssh.com", CipherKind::AesGcm, 32, 12, 16},
      // Two ChaCha20 keys: the payload key followed by the length key.
      {"chacha20-poly1305@openssh.com", CipherKind::ChaCha20Poly1305, 64, 0, 8},
      {"aes128-ctr", CipherKind::AesCtr, 16, 16, 16},
      {"aes192-ctr", CipherKind::AesCtr, 24, 16, 16},
      {"aes256-ctr", CipherKind::AesCtr, 32, 16, 16},
  };
  return table;
}

// Each row gives name, hash, key bytes, tag bytes and whether the MAC covers the ciphertext.
// hmac-sha1-96 keeps SHA-1's 20-byte key but cuts the tag to 12 bytes.
const std::vector<MacAlgorithm>& macAlgorithms() {
  static const std::vector<MacAlgorithm> table = {
      {"hmac-sha2-256-etm@openssh.com", HashAlg::Sha256, 32, 32, true},
      {"hmac-sha2-512-etm@openssh.com", HashAlg::Sha512, 64, 64, true},
      {"hmac-sha2-256", HashAlg::Sha256, 32, 32, false},
      {"hmac-sha2-512", HashAlg::Sha512, 64, 64, false},
      {"hmac-sha1", HashAlg::Sha1, 20, 20, false},
      {"hmac-sha1-96", HashAlg::Sha1, 20, 12, false},
  };
  return table;
}

// A linear search for an exact name match. Returns nullptr when no row matches, so callers must
// check before using the result.
const CipherAlgorithm* findCipher(std::string_view name) {
  for (const auto& c : cipherAlgorithms())
    if (c.name == name) return &c;
  return nullptr;
}

const MacAlgorithm* findMac(std::string_view name) {
  for (const auto& m : macAlgorithms())
    if (m.name == name) return &m;
  return nullptr;
}

// The certificate forms come ahead of the plain key forms, so a server holding both is asked for
// its certificate first.
const std::vector<std::string>& hostKeyAlgorithms() {
  static const std::vector<std::string> table = {
      "rsa-sha2-256-cert-v01@openssh.com",
      "rsa-sha2-512-cert-v01@openssh.com",
      "ssh-rsa-cert-v01@openssh.com",
      "ssh-dss-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com",
      "ssh-ed25519-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "rsa-sha2-256",
      "rsa-sha2-512",
      "ssh-rsa",
      "ssh-dss",
      "ssh-ed25519",
  };
  return table;
}

// Real methods keep the order of kexAlgorithms, and the two markers go last so they never outrank
// a method. With four methods, the first exchange offers six names and each later exchange offers
// four.
std::vector<std::string> kexOffer(bool firstExchange) {
  std::vector<std::string> names;
  for (const auto& k : kexAlgorithms()) names.push_back(k.name);
  if (firstExchange) {
    names.emplace_back(kExtInfoClient);
    names.emplace_back(kStrictKexClient);
  }
  return names;
}

// The names are copied in table order, so the offer matches the preference order.
std::vector<std::string> cipherOffer() {
  std::vector<std::string> names;
  for (const auto& c : cipherAlgorithms()) names.emplace_back(c.name);
  return names;
}

std::vector<std::string> macOffer() {
  std::vector<std::string> names;
  for (const auto& m : macAlgorithms()) names.emplace_back(m.name);
  return names;
}

// Compression is never offered.
std::vector<std::string> compressionOffer() { return {"none"}; }

}  // namespace vx::ssh
