// Builds the host key check: verification off (-insecure), or trust on first use with the
// known-hosts file, asking (default) or not (-accept-new) before saving an unknown host's key.
#pragma once

#include <string>

#include "platform/stdio.hpp"
#include "ssh/transport.hpp"
#include "util/error.hpp"

namespace vx::hostkeys {

Result<ssh::HostKeyCheck> hostKeyCallback(platform::StdinFile& in, platform::OutputStream& out,
                                          platform::OutputStream& err,
                                          const std::string& knownHosts, bool insecure,
                                          bool acceptNew);

}  // namespace vx::hostkeys
