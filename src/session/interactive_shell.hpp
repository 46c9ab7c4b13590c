// Runs the remote login shell on a pseudo-terminal, with raw console input on a console.
#pragma once

#include "platform/stdio.hpp"
#include "ssh/session_channel.hpp"
#include "util/error.hpp"

namespace vx::session {

Result<void> interactiveShell(ssh::Session& session, platform::StdinFile& in,
                              platform::OutputStream& out, platform::OutputStream& err);

}  // namespace vx::session
