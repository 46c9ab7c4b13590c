// Host key check (being built).
#include "hostkeys/host_key_callback.hpp"

namespace vx::hostkeys {

Result<ssh::HostKeyCheck> hostKeyCallback(platform::StdinFile&, platform::OutputStream&,
                                          platform::OutputStream&, const std::string&, bool,
                                          bool) {
  return fail("host key verification is not built yet");
}

}  // namespace vx::hostkeys
