// Lexical path rules for both platforms, so the Windows rules can be checked on any host:
// POSIX paths use '/', Windows paths accept '\\' and '/' and are written with '\\', and may
// begin with a volume ("C:" or "\\\\host\\share"). Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace vx::platform::pathtext {

enum class Style { Posix, Windows };

std::string clean(std::string_view path, Style style);
std::string join(std::string_view dir, std::string_view name, Style style);
std::string directoryOf(std::string_view path, Style style);
// Length of the leading volume name ("C:", "\\\\host\\share"); 0 for POSIX.
size_t volumeLength(std::string_view path, Style style);

}  // namespace vx::platform::pathtext
