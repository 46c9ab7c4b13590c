// Builds the ordered list of authentication methods from the options, asking for the password
// or the key passphrase before any network traffic.
#pragma once

#include <string>

#include "platform/stdio.hpp"
#include "ssh/userauth.hpp"
#include "util/error.hpp"

namespace vx::auth {

// keyPath non-empty: "publickey" with the loaded key; otherwise "password" (the option's value
// or the "Password: " answer) then "keyboard-interactive".
Result<ssh::AuthMethods> authentication(platform::StdinFile& in, platform::OutputStream& out,
                                        const std::string& keyPath, const std::string& password);

}  // namespace vx::auth
