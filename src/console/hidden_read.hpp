// The byte rules of a hidden read on a console stream: backspace (0x08) removes the last byte
// held, line feed is ignored, carriage return completes the read, end of input completes it
// only when something is held ("EOF" otherwise), every other byte is kept.
#pragma once

#include "platform/stdio.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::console {

// Reads one byte per call until the read is complete.
Result<SecretString> readHiddenBytes(platform::InputStream& console);

}  // namespace vx::console
