// Reads a private key file whole into a wiped buffer. The only step of key loading that
// touches the file system; failures carry the system's text ("open <path>: <message>").
#pragma once

#include <string_view>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::auth {

Result<SecretBytes> readKeyFile(std::string_view path);

}  // namespace vx::auth
