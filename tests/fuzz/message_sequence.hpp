// Inputs that stand for several messages from a server: a sequence of SSH strings (uint32
// length, then that many bytes), each one message payload starting with its number. A
// truncated last string ends the sequence; empty strings are skipped, as the packet layer
// never delivers an empty payload.
#pragma once

#include <vector>

#include "ssh/wire.hpp"

namespace vx::fuzz {

inline std::vector<ByteView> messageSequence(ByteView input, size_t limit = 64) {
  std::vector<ByteView> out;
  ssh::Reader r(input);
  while (out.size() < limit && !r.empty()) {
    ByteView m = r.string();
    if (!r.ok()) break;
    if (!m.empty()) out.push_back(m);
  }
  return out;
}

}  // namespace vx::fuzz
