// The help text (for -help, on standard output) and the version line (for -version).
#pragma once

#include <string>

namespace vx::cli {

inline constexpr const char* kVersion = "1.0.0";

std::string helpText();
// "Vexlo SSH 1.0.0 (<os>/<arch>)" and a line feed, with the build's system and processor.
std::string versionLine();

}  // namespace vx::cli
