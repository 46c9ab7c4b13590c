// The program's two ways of asking: readLine (one visible, trimmed answer) and readSecret
// (hidden read on a console, one plain trimmed line otherwise).
#pragma once

#include <string>
#include <string_view>

#include "console/line_reader.hpp"
#include "platform/stdio.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::console {

// One line, trimmed of Unicode white space; end of input is not an error.
Result<std::string> readLine(LineReader& reader);

// readLine for an answer that is shown as typed but is a secret all the same (an echoed
// keyboard-interactive answer): it never passes through a plain string.
Result<SecretString> readSecretLine(LineReader& reader);

// Writes the prompt, then reads a secret: hidden (echo off) when standard input is a console,
// else one line through a reader of its own. Errors of the hidden read are wrapped
// "read secret: %w".
Result<SecretString> readSecret(platform::StdinFile& in, platform::OutputStream& out,
                                std::string_view prompt);

}  // namespace vx::console
