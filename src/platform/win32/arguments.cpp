// Windows arguments from the wide command line, converted to UTF-8.
#include "platform/arguments.hpp"

#include <windows.h>

#include "platform/wide_text.hpp"
#include "util/secret.hpp"

namespace vx::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  const wchar_t* wide = GetCommandLineW();
  if (!wide) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  std::string line = toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide)));
  auto args = splitWindowsCommandLine(line);
  secureWipe(line.data(), line.size());  // it may hold a -password value
  args.erase(args.begin());
  return args;
}

}  // namespace vx::platform
