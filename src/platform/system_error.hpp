// Texts for operating-system errors: the system's own message for an error code
// (strerror; FormatMessageW without the trailing period and line break).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vx::platform {

// The system's message for an error code (errno on POSIX, GetLastError/WSA codes on Windows).
std::string systemMessage(unsigned long code);

// The calling thread's last error code (errno; GetLastError()).
unsigned long lastErrorCode();

// "<op> <subject>: <message>", e.g. "open /x/y: Permission denied".
Error systemError(std::string_view op, std::string_view subject, unsigned long code);

}  // namespace vx::platform
