// Runs one remote command on the session channel with the standard streams bound to it.
#pragma once

#include <string>

#include "platform/stdio.hpp"
#include "ssh/session_channel.hpp"
#include "util/error.hpp"

namespace vx::session {

// Unwrapped errors; the driver wraps them "remote command failed: %w".
Result<void> runCommand(ssh::Session& session, const std::string& command,
                        platform::StdinFile& in, platform::OutputStream& out,
                        platform::OutputStream& err);

}  // namespace vx::session
