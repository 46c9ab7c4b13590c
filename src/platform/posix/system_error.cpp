// POSIX error texts: strerror_r for errno values.
#include "platform/system_error.hpp"

#include <cerrno>
#include <cstring>

namespace vx::platform {

std::string systemMessage(unsigned long code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return msg ? std::string(msg) : std::string("errno ") + std::to_string(code);
}

unsigned long lastErrorCode() { return static_cast<unsigned long>(errno); }

Error systemError(std::string_view op, std::string_view subject, unsigned long code) {
  std::string text(op);
  text += ' ';
  text.append(subject);
  text += ": ";
  text += systemMessage(code);
  return Error(std::move(text));
}

}  // namespace vx::platform
