// POSIX arguments are the bytes the program was started with.
#include "platform/arguments.hpp"

namespace vx::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace vx::platform
