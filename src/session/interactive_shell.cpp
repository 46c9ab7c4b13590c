// Interactive shell (being built).
#include "session/interactive_shell.hpp"

namespace vx::session {

Result<void> interactiveShell(ssh::Session&, platform::StdinFile&, platform::OutputStream&,
                              platform::OutputStream&) {
  return fail("interactive shell is not built yet");
}

}  // namespace vx::session
