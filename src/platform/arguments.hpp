// The program's command-line arguments after the program name, as UTF-8 text. On Windows
// they are taken from the wide command line (GetCommandLineW), since the narrow argv of the C
// runtime only holds what the ANSI code page can show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vx::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv);

// Splits a Windows command line by the C runtime's rules (program name first): blanks and
// tabs separate arguments outside double quotes; 2n backslashes before a quote give n
// backslashes and the quote toggles quoting, 2n+1 give n backslashes and a literal quote;
// two quotes inside quotes give a literal quote; other backslashes are literal.
std::vector<std::string> splitWindowsCommandLine(std::string_view line);

}  // namespace vx::platform
