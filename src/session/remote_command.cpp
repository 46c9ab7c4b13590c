// Remote command (being built).
#include "session/remote_command.hpp"

namespace vx::session {

Result<void> runCommand(ssh::Session&, const std::string&, platform::StdinFile&,
                        platform::OutputStream&, platform::OutputStream&) {
  return fail("remote command is not built yet");
}

}  // namespace vx::session
