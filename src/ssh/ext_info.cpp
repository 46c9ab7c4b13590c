// Extension-information parsing; see ext_info.hpp.
#include "ssh/ext_info.hpp"

#include "ssh/wire.hpp"

namespace vx::ssh {

Result<std::optional<std::string>> parseServerSigAlgs(ByteView payload) {
  Reader r(payload);
  uint8_t type = r.byte();
  uint32_t count = r.uint32();
  std::optional<std::string> sigAlgs;
  // Reading stops at the first failed read. A later "server-sig-algs" pair replaces an earlier
  // one.
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    std::string_view name = r.text();
    std::string_view value = r.text();
    if (r.ok() && name == "server-sig-algs") sigAlgs = std::string(value);
  }
  // The type is checked only after the loop, so a wrong type, a short read and trailing bytes all
  // give the same error.
  if (!r.done() || type != kMsgExtInfo) return fail("ssh: parse error in message type 7");
  return sigAlgs;
}

}  // namespace vx::ssh
