// Build facts for the Windows executable.
#include "platform/system.hpp"

namespace vx::platform {

std::string_view osName() { return "windows"; }

std::string_view archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace vx::platform
