// One remote command with the program's standard streams bound to the session channel.
#include "session/remote_command.hpp"

namespace vx::session {

Result<void> runCommand(ssh::Session& session, const std::string& command,
                        platform::StdinFile& in, platform::OutputStream& out,
                        platform::OutputStream& err) {
  session.bindStreams(&in, &out, &err);
  VX_TRY_VOID(session.start(command));
  return session.wait();
}

}  // namespace vx::session
