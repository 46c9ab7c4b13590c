// Target text and command-line option parsing.
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/target.hpp"
#include "platform/stdio.hpp"

// Tries the same text as a target twice, once with an empty default user and port 22 and once with
// "bob" and port 2222.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)vx::cli::parseTarget(text, "", 22);
  (void)vx::cli::parseTarget(text, "bob", 2222);
  std::vector<std::string> args;
  size_t start = 0;
  // NUL bytes separate arguments. "a\0b\0" gives "a", "b" and a final empty argument.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  vx::platform::StringOutput sink;
  (void)vx::cli::parseFlags(args, sink);
  return 0;
}
