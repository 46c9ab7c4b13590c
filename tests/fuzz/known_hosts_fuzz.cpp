// Known-hosts file content: line reading, markers, patterns, hashed names, keys.
#include "hostkeys/known_hosts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vx::hostkeys::parseKnownHosts(vx::ByteView(data, size), "fuzz");
  return 0;
}
