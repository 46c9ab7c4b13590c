// Private key bodies behind valid PEM framing, so mutations reach the DER readers and the
// OpenSSH format reader instead of breaking the base64: the first byte picks the label.
#include <string>

#include "auth/private_key.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* labels[] = {"OPENSSH PRIVATE KEY", "RSA PRIVATE KEY", "PRIVATE KEY",
                                 "EC PRIVATE KEY", "DSA PRIVATE KEY"};
  std::string label = labels[data[0] % 5];
  std::string file = "-----BEGIN " + label + "-----\n" +
                     vx::base64::encode(vx::ByteView(data + 1, size - 1)) + "\n-----END " +
                     label + "-----\n";
  (void)vx::auth::parsePrivateKey(vx::asBytes(file));
  return 0;
}
