// Public key and signature parsing: anything a server or a known-hosts line can carry.
// A key that parses must marshal to a form that parses to the same form again.
#include <cstdlib>

#include "ssh/public_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::ByteView in(data, size);
  if (auto key = vx::ssh::parsePublicKey(in)) {
    vx::Bytes wire = (*key)->marshal();
    auto again = vx::ssh::parsePublicKey(wire);
    if (!again || (*again)->marshal() != wire) std::abort();
  }
  if (auto sig = vx::ssh::parseSignature(in)) (void)vx::ssh::marshalSignature(*sig);
  return 0;
}
