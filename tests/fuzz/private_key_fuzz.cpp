// Private key files: PEM framing, DER structures and the OpenSSH format, without a passphrase
// (the key derivation's cost is set by the file and is not what is tested here).
#include "auth/private_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vx::auth::parsePrivateKey(vx::ByteView(data, size));
  return 0;
}
