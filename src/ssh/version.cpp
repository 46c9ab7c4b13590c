// Reading the server's identification; see version.hpp. Reading one byte at a time keeps the
// first binary packet, which may follow in the same segment, in the source.
#include "ssh/version.hpp"

namespace vx::ssh {

Result<std::string> readServerVersion(ByteSource& src) {
  std::string line;
  for (size_t total = 0; total < kMaxVersionBytes; ++total) {
    uint8_t b;
    VX_TRY_VOID(src.readFull(&b, 1));
    if (b != '\n') {
      line.push_back(static_cast<char>(b));
      continue;
    }
    if (line.starts_with("SSH-")) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.clear();
  }
  return fail("ssh: overflow reading version string");
}

}  // namespace vx::ssh
