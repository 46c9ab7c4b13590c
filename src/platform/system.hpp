// Facts about the build: the operating system and processor architecture names shown in
// the version line ("windows"/"amd64" for the Windows executable).
#pragma once

#include <string_view>

namespace vx::platform {

std::string_view osName();
std::string_view archName();

}  // namespace vx::platform
