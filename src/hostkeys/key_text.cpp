// Fingerprints and entry lines; see key_text.hpp.
#include "hostkeys/key_text.hpp"

#include "crypto/hash.hpp"
#include "hostkeys/address.hpp"
#include "util/base64.hpp"

namespace vx::hostkeys {

// Renders a key as its SHA-256 fingerprint and as a known_hosts entry line of normalized addresses
// and base64 wire form.
std::string keyFingerprint(const ssh::PublicKey& key) {
  return "SHA256:" + base64::encode(crypto::sha256(key.marshal()), false);
}

std::string knownHostsLine(const std::vector<std::string>& addresses, const ssh::PublicKey& key) {
  std::string line;
  for (size_t i = 0; i < addresses.size(); ++i) {
    // A comma precedes every address but the first: {"a","b"} gives "a,b".
    if (i) line += ',';
    line += normalizeAddress(addresses[i]);
  }
  return line + " " + key.type() + " " + base64::encode(key.marshal());
}

}  // namespace vx::hostkeys
